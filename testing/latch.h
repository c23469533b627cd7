#ifndef TESTING_LATCH_H_
#define TESTING_LATCH_H_

// A count-down latch for concurrency tests: threads meet at it instead of sleeping. Built on the
// standard mutex (pthread), so that ThreadSanitizer sees the order it gives.
//
//   testing::Latch both_inside(2);
//   ...on each of two threads: both_inside.ArriveAndWait();
//
//   testing::Latch ready(1);
//   ...one thread: ready.CountDown();   another: ready.Wait();

#include <condition_variable>
#include <mutex>

namespace testing {

class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void CountDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0 && --count_ == 0) opened_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return count_ == 0; });
  }
  void ArriveAndWait() {
    CountDown();
    Wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int count_;
};

}  // namespace testing

#endif  // TESTING_LATCH_H_
