#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULE_QUEUE_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULE_QUEUE_H_

// The queue between a channel and one subscriber callback.
//
// The publisher's thread pushes a copy of each message (Push) and then tells the scheduler that
// the queue has work; a worker later takes one message out and runs the callback with it
// (ProcessNext), recording how long the message waited, how many were behind it and how long the
// callback took. One queue never runs its callback on two threads at once.
//
//   ScheduleQueue<T>              unbounded
//   ScheduleQueueSizeLimited<T>   keeps only the newest `max_size` waiting messages
//
// Lock order: processing_mutex_ before mutex_; mutex_ is never held while the callback runs, so
// publishers only wait for the deque operation and a callback may publish on its own channel.
// Both sides hold mutex_ for a few instructions: it is a spin lock, on one cache line with the
// deque it guards, so a hand-off moves as few lines between the publisher and the worker as it
// can.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/generic/mutex.h"
#include "base/generic/ring_deque.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/thread_util.h"
#include "infrastructure/channel_graph/scheduler_statistics/schedule_queue_task_data_holder.h"

namespace quarlo_channel_graph {

struct ScheduleQueueOptions {
  // The default record: a low-priority queue without exclusion token.
  explicit ScheduleQueueOptions(const std::string& subscriber_name);
  ScheduleQueueOptions(const std::string& subscriber_name,
                       std::shared_ptr<std::atomic<bool>> exclusion_token, int32_t use_queue);
  ScheduleQueueOptions(const std::string& subscriber_name,
                       std::shared_ptr<std::atomic<bool>> exclusion_token, int32_t use_queue,
                       int32_t low_priority);

  std::string subscriber_name;
  // Queues sharing a token never run at the same time on the exclusive scheduler.
  std::shared_ptr<std::atomic<bool>> exclusion_token;
  // False asks for synchronous delivery instead of a queue.
  int32_t use_queue;
  // Non-zero: served by the low-priority workers of the priority scheduler.
  int32_t low_priority;
};

// Microseconds of the monotonic clock, truncated.
int64_t NowMicroseconds();

class SchedulerPriority;

class ScheduleQueueBase {
 public:
  explicit ScheduleQueueBase(const ScheduleQueueOptions& options);
  virtual ~ScheduleQueueBase();
  ScheduleQueueBase(const ScheduleQueueBase&) = delete;
  ScheduleQueueBase& operator=(const ScheduleQueueBase&) = delete;

  // Runs the callback on at most one waiting message.
  virtual void ProcessNext() = 0;
  // True while messages wait or one is being processed.
  virtual bool HasPendingWork() = 0;
  // Ends a queue's own thread; nothing for queues drained by the scheduler.
  virtual void Stop() {}
  // Messages waiting (not counting one being processed).
  virtual size_t NumPendingMessages() = 0;

  const ScheduleQueueOptions& options() const { return options_; }
  // False for queues that drain themselves on a thread of their own.
  bool managed_by_scheduler() const { return managed_by_scheduler_; }

  bool TryAcquireExclusion();
  void ReleaseExclusion();

  // The data points of the last 60 seconds, at most kScheduleQueueStatisticsMaxPoints of them.
  timeseries_gatherer::RealTimeStatisticsAccessor<
      scheduler_statistics::ScheduleQueueTaskDataHolder>*
  statistics() {
    return &statistics_;
  }

  // Cache lines: the waiting messages with their lock (derived classes) share one; the worker's
  // own bookkeeping and what is only read lie apart.
 protected:
  alignas(64) ScheduleQueueStatisticsGatherer statistics_;
  bool managed_by_scheduler_ = true;
  // Held while a message is processed (lock order: before the derived classes' mutex_).
  alignas(64) generic::Mutex processing_mutex_;
  std::atomic<bool> processing_{false};

 private:
  friend class SchedulerPriority;

  // The priority scheduler's hold on the queue: bit 0 while a worker runs it, and in steps of 2
  // the turns handed to that worker and not yet started. On a line of its own: publishers and
  // other workers hand turns to it while the worker processes.
  alignas(64) std::atomic<uint32_t> scheduler_turns_{0};
  // Read by every publish and every take, written once: apart from the lines workers write.
  alignas(64) const ScheduleQueueOptions options_;
  // The queue's place in the priority scheduler's record of its pool, guarded by that pool's
  // lock; -1 until the queue is first scheduled. A queue is scheduled by one scheduler.
  int32_t scheduler_slot_ = -1;
};

template <typename T>
class ScheduleQueue : public ScheduleQueueBase {
 public:
  using Callback = std::function<void(const T&)>;

  ScheduleQueue(const ScheduleQueueOptions& options, const Callback& callback)
      : ScheduleQueueBase(options), callback_(callback) {}

  void ProcessNext() override {
    generic::MutexLock processing(&processing_mutex_);
    processing_.store(true, std::memory_order_release);
    scheduler_statistics::ScheduleQueueTaskDataHolder data_point;
    std::unique_lock<SpinLock> lock(this->mutex_);
    if (pending_.empty()) {
      processing_.store(false, std::memory_order_release);
      return;
    }
    const int64_t enqueued_us = pending_.front().first;
    T message = std::move(pending_.front().second);
    pending_.pop_front();
    data_point.queue_length_at_execution = static_cast<int32_t>(pending_.size());
    lock.unlock();

    // One clock read ends the wait and starts the callback, one ends the callback and stamps
    // the data point (the statistics keep the same microsecond clock). Both outside the lock,
    // which publishers wait for.
    const int64_t start_us = NowMicroseconds();
    data_point.enqueued_latency_us = start_us - enqueued_us;

    callback_(message);
    const int64_t end_us = NowMicroseconds();
    data_point.data_processing_duration_us = end_us - start_us;
    statistics_.AddDataPointAt(data_point, end_us);
    processing_.store(false, std::memory_order_release);
  }

  bool HasPendingWork() override {
    std::lock_guard<SpinLock> lock(mutex_);
    return !pending_.empty() || processing_.load(std::memory_order_acquire);
  }

  size_t NumPendingMessages() override {
    std::lock_guard<SpinLock> lock(mutex_);
    return pending_.size();
  }

  void Push(const T& message) { PushAt(message, NowMicroseconds()); }
  // Push with the enqueue time read by the caller (NowMicroseconds), for a publisher pushing
  // into several queues.
  virtual void PushAt(const T& message, int64_t now_us) {
    std::lock_guard<SpinLock> lock(mutex_);
    pending_.emplace_back(now_us, message);
  }

 protected:
  // A publisher takes the lock and appends, a worker takes the lock and pops: one line for both.
  alignas(64) SpinLock mutex_;
  // Enqueue time (monotonic microseconds) and the message, oldest first. Guarded by mutex_.
  ::generic::RingDeque<std::pair<int64_t, T>> pending_;

 private:
  const Callback callback_;
};

template <typename T>
class ScheduleQueueSizeLimited : public ScheduleQueue<T> {
 public:
  // A limit of 0 or less behaves like 1: every push first empties the queue.
  ScheduleQueueSizeLimited(const ScheduleQueueOptions& options,
                           const typename ScheduleQueue<T>::Callback& callback, int32_t max_size)
      : ScheduleQueue<T>(options, callback), max_size_(max_size) {}

  // Drops the oldest waiting message when the queue is full; never blocks.
  void PushAt(const T& message, int64_t now_us) override {
    std::lock_guard<SpinLock> lock(this->mutex_);
    if (max_size_ <= 0) {
      this->pending_.clear();
    } else if (this->pending_.size() == static_cast<size_t>(max_size_)) {
      this->pending_.pop_front();
    }
    this->pending_.emplace_back(now_us, message);
  }

 private:
  const int32_t max_size_;
};

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULE_QUEUE_H_
