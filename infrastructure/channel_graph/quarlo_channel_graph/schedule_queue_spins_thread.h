#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULE_QUEUE_SPINS_THREAD_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULE_QUEUE_SPINS_THREAD_H_

// A schedule queue drained by a named thread of its own instead of the scheduler's workers.
//
//   auto queue = std::make_shared<ScheduleQueueSpinsThread<Empty>>("quarlo_com_pub", options, cb);
//   scheduler->AddSubscriber<channels::PUBLISH_MAPS_SIGNAL>(queue, "node");
//
// The scheduler never schedules it; it only waits for it (WaitForSelfThreadedQueues) and stops it
// (StopSelfThreadedQueues). Messages pushed after Stop are dropped; messages still waiting when
// the thread ends are logged at INFO and discarded.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "base/generic/mutex.h"
#include "base/logging/logging.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/schedule_queue.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/thread_util.h"

namespace quarlo_channel_graph {

template <typename T>
class ScheduleQueueSpinsThread : public ScheduleQueue<T> {
 public:
  // Returns once the thread runs and has reported its kernel id.
  ScheduleQueueSpinsThread(const std::string& thread_name, const ScheduleQueueOptions& options,
                           const typename ScheduleQueue<T>::Callback& callback)
      : ScheduleQueue<T>(options, callback) {
    this->managed_by_scheduler_ = false;
    std::promise<int32_t> thread_id_promise;
    std::future<int32_t> thread_id = thread_id_promise.get_future();
    thread_ = std::thread(&ScheduleQueueSpinsThread::ThreadLoop, this, &thread_id_promise);
    NameThread(&thread_, thread_name);
    thread_id_.store(thread_id.get(), std::memory_order_release);
  }

  ~ScheduleQueueSpinsThread() override { Stop(); }

  void PushAt(const T& message, int64_t now_us) override {
    if (!running_.load(std::memory_order_acquire)) return;
    std::lock_guard<SpinLock> lock(this->mutex_);
    // Stop may have run since the test above; a message appended after the thread ended would
    // never be processed, and waiting for this queue would never end.
    if (!running_.load(std::memory_order_acquire)) return;
    this->pending_.emplace_back(now_us, message);
    has_data_.store(true, std::memory_order_release);
    data_condition_.notify_one();
  }


  // Ends and joins the thread; the message being processed is finished first. Must not be called
  // from the queue's own callback.
  void Stop() override {
    {
      std::lock_guard<SpinLock> lock(this->mutex_);
      running_.store(false, std::memory_order_release);
      data_condition_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    thread_id_.store(0, std::memory_order_release);
  }

  // Kernel id of the queue's thread; 0 before it started and after Stop.
  int32_t thread_id() const { return thread_id_.load(std::memory_order_acquire); }
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  void ThreadLoop(std::promise<int32_t>* thread_id_promise) {
    CHECK_NOTNULL(thread_id_promise);
    thread_id_promise->set_value(CurrentKernelThreadId());
    while (running_.load(std::memory_order_acquire)) {
      {
        std::unique_lock<SpinLock> lock(this->mutex_);
        // Deciding to sleep under the queue's mutex: a Push or Stop cannot slip in unseen.
        while (!has_data_.load(std::memory_order_acquire) &&
               running_.load(std::memory_order_acquire)) {
          data_condition_.wait(lock);
        }
      }
      while (running_.load(std::memory_order_acquire)) {
        has_data_.store(false, std::memory_order_release);
        this->ProcessNext();
        if (has_data_.load(std::memory_order_acquire)) continue;
        if (this->NumPendingMessages() == 0) break;
      }
    }
    std::lock_guard<SpinLock> lock(this->mutex_);
    if (!this->pending_.empty()) {
      LOG(INFO) << "Schedule queue " << this->options().subscriber_name
                << " exiting with unprocessed data length " << this->pending_.size() << ".";
      this->pending_.clear();
    }
  }

  std::atomic<int32_t> thread_id_{0};
  std::thread thread_;
  std::atomic<bool> running_{true};
  std::atomic<bool> has_data_{false};
  std::condition_variable_any data_condition_;
};

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULE_QUEUE_SPINS_THREAD_H_
