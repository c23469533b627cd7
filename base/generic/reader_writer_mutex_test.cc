/*
 * Exercises sharing, exclusion and writer preference with real threads. A peer class reads the
 * lock's private counters, so a test can wait until another thread has really blocked before it
 * takes the next step. Results gathered by the threads are checked after they are joined.
 */
#include "base/generic/reader_writer_mutex.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace generic {

class ReaderWriterMutexTestPeer {
 public:
  explicit ReaderWriterMutexTestPeer(ReaderWriterMutex* rw) : rw_(rw) {}
  int waiting_writers() {
    // This takes the internal mutex, not the lock itself, so the counters can be read while a
    // reader or writer holds the lock.
    MutexLock lock(&rw_->mutex_);
    return rw_->num_waiting_writers_;
  }
  int blocked_readers() {
    MutexLock lock(&rw_->mutex_);
    return rw_->num_blocked_readers_;
  }
  int readers() {
    MutexLock lock(&rw_->mutex_);
    return rw_->num_readers_;
  }

 private:
  ReaderWriterMutex* rw_;
};

namespace {

// Waits for a state the other thread reaches by itself; the state is read under the lock's mutex.
template <typename Predicate>
void AwaitState(Predicate ready) {
  while (!ready()) std::this_thread::yield();
}

TEST(ReaderWriterMutex, ReadersShare) {
  ReaderWriterMutex rw;
  ReaderLock held(&rw);
  // Completes only because a second reader does not wait for the first.
  std::thread other([&] { ReaderLock lock(&rw); });
  other.join();
}

TEST(ReaderWriterMutex, WriterExcludesEveryone) {
  ReaderWriterMutex rw;
  // Threads raise these counts after acquiring the lock and lower them before releasing it, so an
  // overlap seen here is a real one.
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<bool> violation{false};
  long value = 0;  // NOLINT: written by writers only, under the lock
  constexpr int kReaders = 3;
  constexpr int kWriters = 2;
  constexpr int kRounds = 3000;
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ReaderLock lock(&rw);
        ++readers_inside;
        if (writers_inside.load() != 0) violation = true;
        --readers_inside;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        WriterLock lock(&rw);
        // The writer's own increment gives 1; a higher result means that another writer is inside.
        if (++writers_inside != 1 || readers_inside.load() != 0) violation = true;
        ++value;
        --writers_inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(violation);
  // The counter is not atomic, so writers that overlapped could lose updates and leave it below 2
  // * 3000 = 6000.
  EXPECT_EQ(value, kWriters * kRounds);
}

TEST(ReaderWriterMutex, ArrivingReaderWaitsBehindWaitingWriter) {
  ReaderWriterMutex rw;
  ReaderWriterMutexTestPeer peer(&rw);
  std::vector<int> order;
  Mutex order_mutex;
  auto record = [&](int event) {
    // Events are recorded while the lock is held, so their order is the order of acquisition; this
    // mutex guards the vector on its own account.
    MutexLock lock(&order_mutex);
    order.push_back(event);
  };
  constexpr int kWriterAcquired = 1;
  constexpr int kLateReaderAcquired = 2;

  // Locked by a direct call, not a guard, because the release has to come at a chosen point below.
  rw.ReaderLock();  // an early reader holds the lock
  std::thread writer([&] {
    WriterLock lock(&rw);
    record(kWriterAcquired);
  });
  // If the late reader started before the writer was counted as waiting, it would simply share the
  // lock with the early one.
  AwaitState([&] { return peer.waiting_writers() == 1; });
  std::thread late_reader([&] {
    ReaderLock lock(&rw);
    record(kLateReaderAcquired);
  });
  // Releasing earlier could let the writer finish before the late reader arrived, and the recorded
  // order would then prove nothing about preference.
  AwaitState([&] { return peer.blocked_readers() == 1; });
  // The late reader waits although only a reader holds the lock.
  EXPECT_EQ(peer.readers(), 1);
  rw.ReaderUnlock();
  writer.join();
  late_reader.join();
  EXPECT_EQ(order, (std::vector<int>{kWriterAcquired, kLateReaderAcquired}));
}

TEST(ReaderWriterMutexDeathTest, NullGuardsAreFatal) {
  // The message contains the text of the checked expression, so renaming the member breaks these
  // patterns.
  EXPECT_DEATH({ ReaderLock lock(nullptr); }, "'rw_lock_' Must be non NULL");
  EXPECT_DEATH({ WriterLock lock(nullptr); }, "'rw_lock_' Must be non NULL");
}

}  // namespace
}  // namespace generic
