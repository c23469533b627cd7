#include "base/generic/ring_deque.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"

namespace generic {
namespace {

// The deque against a model: a long run of pushes and pops that wraps the ring and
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
