/*
 * Checks mutual exclusion between threads, TryLock on held and free mutexes, and the guard's null
 * check.
 */
#include "base/generic/mutex.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(Mutex, GuardsAcrossThreads) {
  generic::Mutex mutex;
  long counter = 0;  // NOLINT
  constexpr int kWorkers = 4;
  constexpr int kIncrements = 20000;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        generic::MutexLock lock(&mutex);
        ++counter;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(counter, kWorkers * kIncrements);
}

TEST(Mutex, TryLockTakesOnlyAFreeMutex) {
  generic::Mutex mutex;
  ASSERT_TRUE(mutex.TryLock());
  bool taken = true;
  // Tried from another thread, because try_lock on a std::mutex the caller already holds is
  // undefined.
  std::thread([&] { taken = mutex.TryLock(); }).join();
  EXPECT_FALSE(taken);
  mutex.Unlock();
  std::thread([&] {
    taken = mutex.TryLock();
    // The thread that took the lock must also release it, so this happens before it ends.
    if (taken) mutex.Unlock();
  }).join();
  EXPECT_TRUE(taken);
}

TEST(MutexDeathTest, NullGuardIsFatal) {
  EXPECT_DEATH({ generic::MutexLock lock(nullptr); }, "'mutex_' Must be non NULL");
}

}  // namespace
