#include "base/generic/ring_deque.h"

#include <memory>
#include <string>

#include "base/generic/block_deque.h"
#include "gtest/gtest.h"

namespace generic {
namespace {

// Both containers against one model: a long run of pushes and pops that wraps the ring and
// crosses block boundaries at several lengths, with elements that own memory (a leak or a double
// destruction shows up under the sanitizers, a misplaced element as a wrong value).
template <typename Deque>
void CheckAgainstFifo() {
  Deque deque;
  int64_t next_in = 0;
  int64_t next_out = 0;
  for (int round = 0; round < 40; ++round) {
    const int pushes = (round * 37) % 101;
    const int pops = (round * 53) % 97;
    for (int i = 0; i < pushes; ++i) {
      deque.emplace_back(std::make_unique<int64_t>(next_in++));
    }
    for (int i = 0; i < pops && !deque.empty(); ++i) {
      ASSERT_EQ(*deque.front(), next_out);
      deque.pop_front();
      ++next_out;
    }
    ASSERT_EQ(deque.size(), static_cast<size_t>(next_in - next_out));
    for (size_t i = 0; i < deque.size(); ++i) {
      ASSERT_EQ(*deque[i], next_out + static_cast<int64_t>(i));
    }
    if (!deque.empty()) {
      EXPECT_EQ(*deque.back(), next_in - 1);
    }
  }
  deque.clear();
  EXPECT_TRUE(deque.empty());
  deque.emplace_back(std::make_unique<int64_t>(7));
  EXPECT_EQ(*deque.front(), 7);
}

TEST(RingDequeTest, KeepsFirstInFirstOutOrderAcrossGrowthAndWrapAround) {
  CheckAgainstFifo<RingDeque<std::unique_ptr<int64_t>>>();
}

TEST(BlockDequeTest, KeepsFirstInFirstOutOrderAcrossBlocks) {
  CheckAgainstFifo<BlockDeque<std::unique_ptr<int64_t>, 8>>();
}

// Deques of two block sizes living and dying side by side share the process's block pool: a block
// handed out twice, or to a deque of the other size, shows up as an overwritten value.
TEST(BlockDequeTest, DequesOfDifferentBlockSizesKeepTheirElementsThroughThePool) {
  for (int generation = 0; generation < 3; ++generation) {
    auto small = std::make_unique<BlockDeque<int64_t, 16>>();
    auto large = std::make_unique<BlockDeque<int64_t, 64>>();
    auto other_small = std::make_unique<BlockDeque<int64_t, 16>>();
    for (int64_t i = 0; i < 1000; ++i) {
      small->emplace_back(i);
      large->emplace_back(-i);
      other_small->emplace_back(i + 1000000);
      // The small deque hands its emptied front blocks back while the others keep growing.
      if (i % 3 == 0) small->pop_front();
    }
    for (size_t i = 0; i < small->size(); ++i) {
      ASSERT_EQ((*small)[i], static_cast<int64_t>(1000 - small->size() + i));
    }
    for (int64_t i = 0; i < 1000; ++i) {
      ASSERT_EQ((*large)[i], -i);
      ASSERT_EQ((*other_small)[i], i + 1000000);
    }
    // Freed in another order in one generation, so the next one gets blocks in another order.
    if (generation == 1) {
      large.reset();
      other_small.reset();
    }
  }
}

TEST(RingDequeTest, PushingOwnElementWhileGrowingCopiesIt) {
  RingDeque<std::string> deque;
  for (int i = 0; i < 16; ++i) deque.push_back("element " + std::to_string(i));
  // Full: this push grows the buffer while its argument lives in the old one.
  deque.push_back(deque.front());
  EXPECT_EQ(deque.back(), "element 0");
  EXPECT_EQ(deque.size(), 17u);
}

}  // namespace
}  // namespace generic
