/*
 * Pins down the identifier's two 64-bit words, its text form, hash and order, and then how a
 * generator fills those words. Expected values are worked out here independently, down to single
 * bit fields. The fixed-seed and clock tests set process-wide flags before they build a generator,
 * and the fixture puts the flags back afterwards.
 */
#include "base/generic/unique_id.h"

#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "base/generic/timer.h"
#include "gtest/gtest.h"

generic::UniqueIdGenerator* OtherSourceFileGenerator();
generic::UniqueId GenerateInOtherSourceFile();

namespace generic {
namespace {

constexpr uint64_t kLow48 = 0xffffffffffffULL;

TEST(UniqueId, TextFormRoundTrips) {
  const UniqueId id(0xfedcba9876543210ULL, 0x0123456789abcdefULL);
  // Text groups one to three are word 1 from its low end: bits 0-31, 32-47 and 48-63. Groups four
  // and five are word 0: its low 16 bits (3210), then its high 48 (fedcba987654).
  EXPECT_EQ(id.ToString(), "89abcdef-4567-0123-3210-fedcba987654");
  std::ostringstream out;
  out << id;
  EXPECT_EQ(out.str(), "89abcdef-4567-0123-3210-fedcba987654");
  UniqueId parsed;
  parsed.FromString(id.ToString());
  EXPECT_EQ(parsed.word(0), 0xfedcba9876543210ULL);
  EXPECT_EQ(parsed.word(1), 0x0123456789abcdefULL);
  EXPECT_EQ(UniqueId().ToString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(UniqueId().IsValid());
  EXPECT_TRUE(UniqueId(0, 1).IsValid());
  EXPECT_TRUE(UniqueId(1, 0).IsValid());
}

TEST(UniqueId, ParsingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"89ABCDEF-4567-0123-3210-FEDCBA987654", true},    // upper case
      {"89abcdef_4567_0123_3210_fedcba987654", true},    // separators are not examined
      {"89abcdef-4567-0123-3210-fedcba98765", false},    // 35 characters
      {"89abcdef-4567-0123-3210-fedcba9876540", false},  // 37 characters
      {"89abcdef04567-0123-3210-fedcba987654", false},   // first group of nine digits
      {"89abcdeg-4567-0123-3210-fedcba987654", false},   // short first group
      {"89abcdef-4567-0123-3210-fedcba98765x", false},   // short last group
      {"", false},
  };
  for (const Case& c : cases) {
    android_stand_in::ScopedLogCapture capture;
    // Starts valid, so the failing rows prove that a bad parse clears the identifier rather than
    // leaving its old value.
    UniqueId id(1, 1);
    id.FromString(c.text);
    EXPECT_EQ(id.IsValid(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(id, UniqueId(0xfedcba9876543210ULL, 0x0123456789abcdefULL)) << c.text;
      EXPECT_TRUE(capture.Entries().empty());
    } else {
      ASSERT_EQ(capture.Entries().size(), 1u) << c.text;
      EXPECT_EQ(capture.Entries()[0].priority, 6);
      EXPECT_NE(capture.Entries()[0].text.find(" Failed to parse UUID from " + c.text + "\n"),
                std::string::npos);
    }
  }
}

TEST(UniqueId, HashIsFnvStepOverWholeWords) {
  const UniqueId id(0xfedcba9876543210ULL, 0x0123456789abcdefULL);
  // FNV-1a order, xor before multiply, but with a whole word per step instead of a byte; the
  // products wrap modulo 2^64.
  uint64_t h = 0xfedcba9876543210ULL ^ 0xcbf29ce484222325ULL;
  h *= 0x100000001b3ULL;
  h ^= 0x0123456789abcdefULL;
  h *= 0x100000001b3ULL;
  EXPECT_EQ(UniqueIdHash()(id), h);
  EXPECT_NE(UniqueIdHash()(UniqueId(1, 2)), UniqueIdHash()(UniqueId(2, 1)));
}

TEST(UniqueId, OrderIsWordZeroThenWordOne) {
  EXPECT_LT(UniqueId(1, 9), UniqueId(2, 0));
  EXPECT_LT(UniqueId(1, 1), UniqueId(1, 2));
  EXPECT_LT(UniqueId(1, 0), UniqueId(~0ULL, 0));  // unsigned
  EXPECT_FALSE(UniqueId(1, 1) < UniqueId(1, 1));
}

class UniqueIdGeneratorTest : public ::testing::Test {
 protected:
  // The flags are globals that would leak into later tests; googletest runs this even when a test
  // stops at a fatal assertion.
  void TearDown() override {
    FLAGS_unique_id_use_random_seed = true;
    FLAGS_unique_id_seed = 1;
  }
};

TEST_F(UniqueIdGeneratorTest, FixedSeedSequence) {
  FLAGS_unique_id_use_random_seed = false;
  FLAGS_unique_id_seed = 7;
  UniqueIdGenerator a;
  UniqueIdGenerator b;
  std::mt19937_64 reference(7);
  for (uint64_t n = 0; n < 3; ++n) {
    const UniqueId id = a.Generate();
    EXPECT_EQ(id, b.Generate());
    // Each identifier consumes two draws. Named variables fix their order, which a single
    // expression would leave unspecified.
    const uint64_t r1 = reference();
    const uint64_t r2 = reference();
    EXPECT_EQ(id.word(0), ((r1 & kLow48) << 16) | 0x8000 | (r2 & 0x3ff));
    EXPECT_EQ(id.word(1), 0x2000000000000000ULL + n);  // time base 0, counter n, pid 0
  }
  UniqueId from_seed;
  UniqueIdFromSeed(7, &from_seed);
  UniqueIdGenerator c;
  EXPECT_EQ(from_seed, c.Generate());
  EXPECT_EQ(from_seed.ToString().substr(14, 4), "2000");
}

TEST_F(UniqueIdGeneratorTest, SeedMinusOneTakesClockAndProcessId) {
  FLAGS_unique_id_use_random_seed = false;
  FLAGS_unique_id_seed = -1;
  // The clock is read on both sides of the constructor, so the bounds below require a time base
  // taken during construction, not at the first Generate().
  const uint64_t before = static_cast<uint64_t>(MonotonicClockNanos());
  UniqueIdGenerator generator;
  const uint64_t after = static_cast<uint64_t>(MonotonicClockNanos());
  const UniqueId first = generator.Generate();
  const UniqueId second = generator.Generate();
  const uint64_t pid = static_cast<uint64_t>(getpid());
  // The process id is split over both words. With pid 0x1234, the top of word 1 is 0x2000 | 0x234
  // = 0x2234, and the six bits of word 0 read below are 0x20 | 0x1 = 0x21.
  EXPECT_EQ(first.word(1) >> 48, 0x2000 | (pid & 0xfff));
  EXPECT_EQ((first.word(0) >> 10) & 0x3f, 0x20 | ((pid >> 12) & 0xf));  // bit 15 and pid bits
  const uint64_t time_base = first.word(1) & kLow48;
  EXPECT_GE(time_base, before & kLow48);
  EXPECT_LE(time_base, after & kLow48);
  EXPECT_EQ((second.word(1) & kLow48) - (first.word(1) & kLow48), 1u);
  char group3[5];
  std::snprintf(group3, sizeof(group3), "2%03llx", static_cast<unsigned long long>(pid & 0xfff));
  EXPECT_EQ(first.ToString().substr(14, 4), group3);
}

TEST_F(UniqueIdGeneratorTest, EachSourceFileHasItsOwnGenerator) {
  EXPECT_NE(UniqueIdGenerator::Instance(), OtherSourceFileGenerator());
  EXPECT_EQ(UniqueIdGenerator::Instance(), UniqueIdGenerator::Instance());
  // Equal seeds put two distinct generators in the same state, so the next identifier from each
  // must match; a shared generator would have advanced between the two requests.
  UniqueIdGenerator::Instance()->Seed(7);
  OtherSourceFileGenerator()->Seed(7);
  UniqueId here;
  GenerateUniqueId(&here);
  EXPECT_EQ(here, GenerateInOtherSourceFile());
  EXPECT_TRUE(here.IsValid());
  UniqueId generated;
  generated.Generate();  // from the identifier module's own generator
  EXPECT_TRUE(generated.IsValid());
}

TEST_F(UniqueIdGeneratorTest, ConcurrentRequestsGetDistinctIdentifiers) {
  UniqueIdGenerator generator(3);
  constexpr int kWorkers = 4;
  constexpr int kPerWorker = 2000;
  std::vector<std::vector<UniqueId>> ids(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Each worker appends only to its own list, and the outer vector is already full size, so
      // the generator is the only object the workers contend for. w is captured by value since the
      // loop changes it.
      for (int i = 0; i < kPerWorker; ++i) ids[w].push_back(generator.Generate());
    });
  }
  for (auto& t : workers) t.join();
  std::set<uint64_t> counters;
  std::unordered_set<UniqueId, UniqueIdHash> all;
  for (const auto& list : ids) {
    for (const UniqueId& id : list) {
      counters.insert(id.word(1) & kLow48);
      all.insert(id);
    }
  }
  EXPECT_EQ(counters.size(), static_cast<size_t>(kWorkers * kPerWorker));
  // 8000 distinct counters whose largest is 7999 must be exactly 0 to 7999: no gap and no repeat.
  EXPECT_EQ(*counters.rbegin(), static_cast<uint64_t>(kWorkers * kPerWorker - 1));
  EXPECT_EQ(all.size(), static_cast<size_t>(kWorkers * kPerWorker));
}

TEST(UniqueIdDeathTest, NullPointersAreFatal) {
  EXPECT_DEATH({ GenerateUniqueId(nullptr); }, "'id' Must be non NULL");
  EXPECT_DEATH({ UniqueId().ToStream(nullptr); }, "'out' Must be non NULL");
}

}  // namespace
}  // namespace generic
