#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_BASE_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_BASE_H_

// The common base of the schedulers that run queued subscribers on worker threads.
//
// It owns the channel registry of its graph, the record of every queue bound to a channel, the
// counts of workers and idle workers, the scheduler state with its idle and active callbacks, the
// workers' kernel thread ids, and the orderly shutdown (Quit, which subclass destructors call).
// Subclasses add the ready structures, the worker loops and the wake-up policy.
//
// States: kInitial until something is scheduled; kTaskPending from a Schedule until a worker takes
// the work; kRunning while workers run queues; kIdle once every worker is idle, nothing is pending
// and the subclass agrees. Active callbacks run on leaving kInitial or kIdle for kTaskPending;
// idle callbacks on entering kIdle. Both run under the scheduler's mutex and therefore must not
// call back into the scheduler.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/generic/mutex.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/channel_registry.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/schedule_queue.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/thread_util.h"

namespace scheduler_statistics {
class SchedulerMetadata;
}  // namespace scheduler_statistics

namespace quarlo_channel_graph {

enum class SchedulerState : int32_t {
  kInitial = 0,
  kRunning = 1,
  kIdle = 2,
  kTaskPending = 3,
};

class QuarloChannelGraphCallbackManager {
 public:
  using Callback = std::function<void()>;

  // Each returns an id, unique over both kinds for the scheduler's life.
  virtual int32_t AddIdleCallback(const Callback& callback) = 0;
  virtual void RemoveIdleCallback(int32_t id) = 0;
  virtual int32_t AddActiveCallback(const Callback& callback) = 0;
  virtual void RemoveActiveCallback(int32_t id) = 0;
  virtual ~QuarloChannelGraphCallbackManager() = default;
};

class SchedulerBase : public QuarloChannelGraphCallbackManager, public QueueScheduler {
 public:
  explicit SchedulerBase(int32_t num_threads);
  // Quit must have run (subclass destructors call it first).
  ~SchedulerBase() override;
  SchedulerBase(const SchedulerBase&) = delete;
  SchedulerBase& operator=(const SchedulerBase&) = delete;

  // Runs `callback` at once, under the lock, when the scheduler is idle already.
  int32_t AddIdleCallback(const Callback& callback) override;
  void RemoveIdleCallback(int32_t id) override;
  // Runs `callback` at once when the scheduler is not idle (kInitial included).
  int32_t AddActiveCallback(const Callback& callback) override;
  void RemoveActiveCallback(int32_t id) override;

  // Forgets the queues that are scheduled but not yet taken by a worker.
  virtual void ResetScheduledQueues() = 0;
  virtual void WakeAllThreads() = 0;
  // `queue` has a new message.
  void Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) override = 0;
  virtual void FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata* metadata) = 0;
  virtual bool CanBecomeIdle();

  // Subscribes `callback` to CH: synchronously when the scheduler has no workers or the options
  // ask for no queue, else through a new unbounded queue.
  template <typename CH>
  void Subscribe(const std::function<void(const typename CH::type&)>& callback,
                 const ScheduleQueueOptions& options, const std::string& subscriber_name) {
    if (num_threads_ == 0 || !options.use_queue) {
      channel_registry_->Subscribe<CH>(callback, subscriber_name);
      return;
    }
    AddSubscriber<CH>(std::make_shared<ScheduleQueue<typename CH::type>>(options, callback),
                      subscriber_name);
  }

  // Binds `queue` to CH: every message is pushed into it and, for a queue drained by the workers,
  // handed to Schedule. The queue is recorded under its options' subscriber name.
  template <typename CH>
  void AddSubscriber(const std::shared_ptr<ScheduleQueue<typename CH::type>>& queue,
                     const std::string& subscriber_name) {
    channel_registry_->SubscribeQueue<CH>(queue, queue->managed_by_scheduler() ? this : nullptr,
                                          subscriber_name);
    schedule_queues_.emplace(queue->options().subscriber_name, queue);
  }

  ChannelRegistry* channel_registry() { return channel_registry_.get(); }
  // Every queue bound to a channel, under its options' subscriber name. Wiring only.
  const std::unordered_multimap<std::string, std::shared_ptr<ScheduleQueueBase>>& schedule_queues()
      const {
    return schedule_queues_;
  }

  // Blocks until the scheduler has been idle once since the call.
  void WaitForManagedScheduleQueueIdle();
  // Polls (every 10 ms) until no self-threaded queue has work.
  void WaitForSelfThreadedQueues();
  // Waits until the workers and the self-threaded queues have nothing left; returns at once after
  // Quit.
  void WaitForIdle();
  void StopSelfThreadedQueues();
  // Drains, stops and joins the workers, then stops the self-threaded queues. Idempotent.
  void Quit();

  int32_t num_threads() const { return num_threads_; }
  // Kernel thread ids of the first worker group (all workers of the exclusive scheduler, the
  // low-priority workers of the priority scheduler) and of the second group.
  const std::vector<int32_t>& thread_ids() const { return thread_ids_; }
  const std::vector<int32_t>& second_group_thread_ids() const { return second_group_thread_ids_; }
  SchedulerState scheduler_state();
  int64_t end_time_us();

 protected:
  // Called with mutex_ held.
  void MarkThreadIdle();
  // The same with the caller's own answer to CanBecomeIdle, for workers: they start in a
  // scheduler's constructor, and a virtual call of theirs would race with the construction of a
  // subclass still under way.
  void MarkThreadIdle(bool can_become_idle);
  void MarkThreadActive();
  void MarkTaskPending();

  generic::Mutex mutex_;
  std::unique_ptr<ChannelRegistry> channel_registry_;
  std::vector<std::thread> threads_;
  const int32_t num_threads_;
  std::vector<std::promise<int32_t>> thread_id_promises_;
  std::vector<std::promise<int32_t>> second_group_thread_id_promises_;
  std::vector<int32_t> thread_ids_;
  std::vector<int32_t> second_group_thread_ids_;
  std::atomic<bool> quit_{false};
  std::unordered_map<int32_t, Callback> idle_callbacks_;
  std::unordered_map<int32_t, Callback> active_callbacks_;
  int32_t next_callback_id_ = 0;
  int32_t num_idle_threads_ = 0;
  bool reset_requested_ = false;
  SchedulerState scheduler_state_ = SchedulerState::kInitial;
  std::unordered_multimap<std::string, std::shared_ptr<ScheduleQueueBase>> schedule_queues_;
  generic::Mutex statistics_mutex_;
  int64_t start_time_us_;
  int64_t end_time_us_;
};

// Waits for every promise in order and collects the values into `thread_ids`.
void GetThreadIds(std::vector<std::promise<int32_t>>* thread_promises,
                  std::vector<int32_t>* thread_ids);

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_SCHEDULER_BASE_H_
