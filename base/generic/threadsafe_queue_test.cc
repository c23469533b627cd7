/*
 * Covers delivery order, stopping, leftover values and the null check, with consumers on threads
 * of their own. What those threads write is read only after they are joined, so it needs no lock.
 */
#include "base/generic/threadsafe_queue.h"

#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace generic {
namespace {

TEST(ThreadsafeQueue, ConsumersReceiveEveryValueInOrder) {
  ThreadsafeQueue<int> queue;
  std::vector<int> received;
  std::thread consumer([&] {
    int value;
    while (queue.WaitAndPop(&value)) {
      received.push_back(value);
      // 99 is the last value pushed. The consumer leaves by itself because calling Stop could
      // withhold values that are still queued.
      if (value == 99) break;
    }
  });
  for (int i = 0; i < 100; ++i) queue.Push(i);
  consumer.join();
  ASSERT_EQ(received.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(received[i], i);
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(ThreadsafeQueue, StopReleasesWaitersAndWithholdsValues) {
  ThreadsafeQueue<int> queue;
  constexpr int kWaiters = 3;
  std::vector<std::thread> waiters;
  // The -1 would reveal a waiter that never stored a result; each thread writes its own element.
  std::vector<int> results(kWaiters, -1);
  for (int w = 0; w < kWaiters; ++w) {
    // w is captured by value because the loop goes on changing it while the threads run.
    waiters.emplace_back([&, w] {
      int value;
      results[w] = queue.WaitAndPop(&value) ? 1 : 0;
    });
  }
  EXPECT_FALSE(queue.IsStopped());
  queue.Stop();  // whether the waiters wait already or not, none gets a value
  for (auto& t : waiters) t.join();
  EXPECT_EQ(results, std::vector<int>(kWaiters, 0));
  EXPECT_TRUE(queue.IsStopped());

  // A stopped queue still takes values in but hands none out, so the size becomes 1 and the output
  // stays 0.
  queue.Push(7);
  int value = 0;
  EXPECT_FALSE(queue.WaitAndPop(&value));
  EXPECT_EQ(value, 0);
  EXPECT_EQ(queue.Size(), 1u);
}

TEST(ThreadsafeQueue, DestructionDestroysRemainingValues) {
  auto shared = std::make_shared<int>(1);
  {
    ThreadsafeQueue<std::shared_ptr<int>> queue;
    queue.Push(shared);
    queue.Push(shared);
    // One owner here and two in the queue make 3; the queue moves its parameter, so no further
    // copy remains.
    EXPECT_EQ(shared.use_count(), 3);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(ThreadsafeQueueDeathTest, NullOutputIsFatal) {
  ThreadsafeQueue<int> queue;
  // With a value queued, a call that got past the null check would not wait forever.
  queue.Push(1);
  EXPECT_DEATH(queue.WaitAndPop(nullptr), "'value' Must be non NULL");
}

}  // namespace
}  // namespace generic
