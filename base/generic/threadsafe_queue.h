#ifndef BASE_GENERIC_THREADSAFE_QUEUE_H_
#define BASE_GENERIC_THREADSAFE_QUEUE_H_

// generic::ThreadsafeQueue<T>: an unbounded first-in-first-out queue for one or more consumers
// that wait for values, with a stop that releases them.
//
//   generic::ThreadsafeQueue<Event> queue;
//   // producer:                      // consumer thread:
//   queue.Push(event);                Event e;
//                                     while (queue.WaitAndPop(&e)) Send(e);
//   queue.Stop();                     // the consumer's WaitAndPop returns false
//
// Once stopped, WaitAndPop returns false at once, even while values are left; they are destroyed
// with the queue.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "base/logging/logging.h"

namespace generic {

template <typename T>
class ThreadsafeQueue {
 public:
  ThreadsafeQueue() = default;
  ~ThreadsafeQueue() { Stop(); }
  ThreadsafeQueue(const ThreadsafeQueue&) = delete;
  ThreadsafeQueue& operator=(const ThreadsafeQueue&) = delete;

  // Moves `value` to the back and wakes one waiting consumer.
  void Push(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(std::move(value));
    }
    value_or_stop_.notify_one();
  }

  // Waits until a value is there or the queue is stopped. Stopped: returns false. Otherwise moves
  // the front value into *value and returns true.
  bool WaitAndPop(T* value) {
    CHECK_NOTNULL(value);
    std::unique_lock<std::mutex> lock(mutex_);
    value_or_stop_.wait(lock, [this] { return stopped_ || !values_.empty(); });
    if (stopped_) return false;
    *value = std::move(values_.front());
    values_.pop_front();
    return true;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.size();
  }

  // Wakes every waiting consumer; no value is handed out afterwards.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    value_or_stop_.notify_all();
  }

  bool IsStopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable value_or_stop_;
  std::deque<T> values_;
  bool stopped_ = false;
};

}  // namespace generic

#endif  // BASE_GENERIC_THREADSAFE_QUEUE_H_
