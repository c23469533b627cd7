/*
 * Checks both seed sources: the flag's value through the engine's first draw, and the clock's by
 * bracketing it between two readings.
 */
#include "base/generic/random_generator.h"

#include "base/generic/timer.h"
#include "gtest/gtest.h"

namespace {

class RandomGeneratorTest : public ::testing::Test {
 protected:
  // The flags are global to the process, so values left by one test would change the generators of
  // the next.
  void TearDown() override {
    FLAGS_random_generator_use_random_seed = true;
    FLAGS_random_generator_seed = 1;
  }
};

TEST_F(RandomGeneratorTest, FixedSeedGivesTheEngineState) {
  struct Case {
    int32_t seed;
    uint64_t state;
  };
  // Seeds 0 and 2147483647 both reduce to 0 and become 1, while -1 reaches 1 by reduction alone:
  // 4294967295 - 2 * 2147483647.
  const Case cases[] = {
      {0, 1},           {2147483647, 1}, {1, 1}, {5, 5}, {-1, 1},  // -1 is 4294967295 as unsigned
      {-3, 2147483646},                                            // 4294967293 - 2147483647
  };
  FLAGS_random_generator_use_random_seed = false;
  for (const Case& c : cases) {
    // The constructor reads the flag, so it has to be set before the generator is made.
    FLAGS_random_generator_seed = c.seed;
    generic::RandomGenerator random;
    EXPECT_EQ(random.seed(), c.seed);
    // The first draw is state * 48271 mod 2147483647.
    EXPECT_EQ((*random.engine())(), c.state * 48271 % 2147483647) << c.seed;
  }
}

TEST_F(RandomGeneratorTest, RandomSeedIsTheWallClockMicroseconds) {
  // The cast keeps the same low 32 bits as the constructor does, which makes the readings
  // comparable with the seed.
  const uint32_t before = static_cast<uint32_t>(generic::WallClockMicros());
  generic::RandomGenerator random;
  const uint32_t after = static_cast<uint32_t>(generic::WallClockMicros());
  // Unsigned arithmetic keeps the bracket valid across a wrap of the low 32 bits.
  EXPECT_LE(static_cast<uint32_t>(random.seed()) - before, after - before);
}

}  // namespace
