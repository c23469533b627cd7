// The dataset identifiers of session creation: seeded once per process from the flags.

#include <unistd.h>

#include <cstdint>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/generic/unique_id.h"
#include "gtest/gtest.h"
#include "kx/core/session_creation.h"

namespace kx {
namespace core {
namespace {

// Drawn by main, before anything else could use the generator.
std::vector<engine_data::DatasetId> first_ids;

// The identifier formula, evaluated here on its own: counter c, draws r1 and r2, with a kept
// clock value and process id of 0.
std::vector<std::pair<uint64_t, uint64_t>> ExpectedFromSeed(uint64_t seed, int count) {
  std::mt19937_64 twister(seed);
  std::vector<std::pair<uint64_t, uint64_t>> ids;
  for (uint64_t c = 0; c < static_cast<uint64_t>(count); ++c) {
    const uint64_t r1 = twister();
    const uint64_t r2 = twister();
    const uint64_t high = (r1 << 16) | (r2 & 0x3ff) | 0x8000;
    const uint64_t low = 0x2000000000000000ULL | (c & 0xffffffffffffULL);
    ids.emplace_back(high, low);
  }
  return ids;
}

TEST(DatasetIdTest, AFixedSeedGivesTheFormulasSequenceFromCounterZero) {
  ASSERT_EQ(first_ids.size(), 3u);
  const auto expected = ExpectedFromSeed(1, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(first_ids[i].word(0), expected[i].first) << i;
    EXPECT_EQ(first_ids[i].word(1), expected[i].second) << i;
  }
  EXPECT_EQ(first_ids[0].word(1), 0x2000000000000000ULL);
  EXPECT_EQ(first_ids[1].word(1), 0x2000000000000001ULL);
}

TEST(DatasetIdTest, SeedMinusOneIsRandomEvenWithTheRandomFlagOff) {
  FLAGS_unique_id_seed = -1;
  generic::UniqueIdGenerator generator;  // seeded from the flags, as the process-wide one
  FLAGS_unique_id_seed = 1;
  const generic::UniqueId id = generator.Generate();
  // The clock reading and the process id enter the identifier.
  EXPECT_NE(id.word(1) & 0xffffffffffffULL, 0u);
  EXPECT_EQ((id.word(1) >> 48) & 0xfff, static_cast<uint64_t>(getpid()) & 0xfff);
  EXPECT_NE(id.word(0), ExpectedFromSeed(1, 1)[0].first);
}

TEST(DatasetIdTest, IdsFromEightThreadsAllDifferAndCarryTheirMarks) {
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::vector<engine_data::DatasetId>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(NextDatasetId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::pair<uint64_t, uint64_t>> distinct;
  for (const auto& ids : drawn) {
    for (const auto& id : ids) {
      EXPECT_TRUE(id.word(0) & (1ULL << 15));
      EXPECT_TRUE(id.word(1) & (1ULL << 61));
      distinct.emplace(id.word(0), id.word(1));
    }
  }
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
}

}  // namespace
}  // namespace core
}  // namespace kx

int main(int argc, char** argv) {
  FLAGS_unique_id_use_random_seed = false;
  FLAGS_unique_id_seed = 1;
  for (int i = 0; i < 3; ++i) kx::core::first_ids.push_back(kx::core::NextDatasetId());
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
