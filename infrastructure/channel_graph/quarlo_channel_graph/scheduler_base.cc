/*
 * Keeps the bookkeeping that worker-based schedulers share: how many workers are idle, the
 * scheduler state, and the callbacks fired when that state changes. Subclass workers report
 * through the Mark methods with mutex_ held, and the waiting functions build on the idle callbacks
 * that those reports trigger. Shutdown first waits for work to drain, then raises quit_, wakes and
 * joins the workers, and stops the self-threaded queues last. The end time has a mutex of its own,
 * statistics_mutex_.
 */
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_base.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "base/generic/mutex.h"
#include "base/logging/logging.h"

namespace quarlo_channel_graph {

// Blocks until each promise has been given its value. A promise hands out its future only once, so
// a second call on the same promises would throw.
void GetThreadIds(std::vector<std::promise<int32_t>>* thread_promises,
                  std::vector<int32_t>* thread_ids) {
  CHECK_NOTNULL(thread_promises);
  CHECK_NOTNULL(thread_ids);
  thread_ids->clear();
  for (std::promise<int32_t>& promise : *thread_promises) {
    thread_ids->push_back(promise.get_future().get());
  }
}

SchedulerBase::SchedulerBase(int32_t num_threads)
    : channel_registry_(new ChannelRegistry),
      num_threads_(num_threads),
      start_time_us_(std::numeric_limits<int64_t>::min()),
      end_time_us_(std::numeric_limits<int64_t>::min()) {
  idle_callbacks_.max_load_factor(1.0f);
  active_callbacks_.max_load_factor(1.0f);
  schedule_queues_.max_load_factor(1.0f);
  // With no workers nobody would ever report idle. Zero idle out of zero workers already matches,
  // so this one call moves the state to kIdle. The virtual CanBecomeIdle inside it resolves to the
  // base version during construction.
  if (num_threads_ == 0) {
    generic::MutexLock lock(&mutex_);
    MarkThreadIdle();
  }
}

// Quit has to run in the subclass destructor, because it calls WakeAllThreads, which is pure
// virtual here and no longer has an implementation once this destructor runs.
SchedulerBase::~SchedulerBase() { CHECK(quit_) << "Must call quit before SchedulerBase destructs"; }

bool SchedulerBase::CanBecomeIdle() { return true; }

int32_t SchedulerBase::AddIdleCallback(const Callback& callback) {
  generic::MutexLock lock(&mutex_);
  const int32_t id = next_callback_id_++;
  idle_callbacks_[id] = callback;
  // Registration and this check share one lock, so a change to kIdle cannot slip between them and
  // be missed.
  if (scheduler_state_ == SchedulerState::kIdle) callback();
  return id;
}

// Callbacks run under the same mutex, so once this returns the callback is neither running nor
// able to start, and whatever it captured may go away.
void SchedulerBase::RemoveIdleCallback(int32_t id) {
  generic::MutexLock lock(&mutex_);
  idle_callbacks_.erase(id);
}

int32_t SchedulerBase::AddActiveCallback(const Callback& callback) {
  generic::MutexLock lock(&mutex_);
  const int32_t id = next_callback_id_++;
  active_callbacks_[id] = callback;
  if (scheduler_state_ != SchedulerState::kIdle) callback();
  return id;
}

void SchedulerBase::RemoveActiveCallback(int32_t id) {
  generic::MutexLock lock(&mutex_);
  active_callbacks_.erase(id);
}

void SchedulerBase::MarkThreadIdle() { MarkThreadIdle(CanBecomeIdle()); }

void SchedulerBase::MarkThreadIdle(bool can_become_idle) {
  // A scheduler without workers has nobody to count, and an increment would break the check below.
  if (num_threads_ != 0) ++num_idle_threads_;
  CHECK_LE(num_idle_threads_, num_threads_)
      << "At least one thread has marked itself idle twice without "
      << "first going active";
  // With two workers the first report gives 1 of 2 and changes nothing; the second gives 2 of 2
  // and enters kIdle. kTaskPending blocks this, since a scheduled queue is still waiting to be
  // taken. If the state is kIdle already, as after a reset of an idle scheduler, the callbacks run
  // again.
  if (num_idle_threads_ == num_threads_ && scheduler_state_ != SchedulerState::kTaskPending &&
      can_become_idle) {
    scheduler_state_ = SchedulerState::kIdle;
    for (const auto& entry : idle_callbacks_) entry.second();
  }
}

// Changes the count only; the state is left to MarkTaskPending and to the worker that takes a
// queue.
void SchedulerBase::MarkThreadActive() {
  --num_idle_threads_;
  CHECK_GE(num_idle_threads_, 0) << "At least one thread marked itself active twice or an "
                                 << "active thread re-marked itself as active.";
}

void SchedulerBase::MarkTaskPending() {
  const SchedulerState old_state = scheduler_state_;
  scheduler_state_ = SchedulerState::kTaskPending;
  if (old_state == SchedulerState::kInitial || old_state == SchedulerState::kIdle) {
    for (const auto& entry : active_callbacks_) entry.second();
  }
}

SchedulerState SchedulerBase::scheduler_state() {
  generic::MutexLock lock(&mutex_);
  return scheduler_state_;
}

int64_t SchedulerBase::end_time_us() {
  generic::MutexLock lock(&statistics_mutex_);
  return end_time_us_;
}

void SchedulerBase::WaitForManagedScheduleQueueIdle() {
  bool became_idle = false;
  std::condition_variable_any idle_condition;
  // If the scheduler is idle already, the callback runs inside this call and the wait below is
  // skipped.
  const int32_t id = AddIdleCallback([&] {
    became_idle = true;
    idle_condition.notify_all();
  });
  {
    // The callback sets became_idle under mutex_, so testing it under the same lock loses no
    // wake-up. The scope ends before RemoveIdleCallback, which takes mutex_ itself.
    std::unique_lock<generic::Mutex> lock(mutex_);
    while (!became_idle) idle_condition.wait(lock);
  }
  // The lambda refers to locals of this function, so it must be unregistered before they are
  // destroyed.
  RemoveIdleCallback(id);
}

void SchedulerBase::WaitForSelfThreadedQueues() {
  for (const auto& entry : schedule_queues_) {
    const std::shared_ptr<ScheduleQueueBase>& queue = entry.second;
    if (queue->managed_by_scheduler()) continue;
    while (queue->HasPendingWork()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SchedulerBase::WaitForIdle() {
  if (quit_.load(std::memory_order_acquire)) return;
  if (num_threads_ == 0) {
    // This path returns without recording an end time, so end_time_us_ keeps its minimum value in
    // a scheduler without workers.
    WaitForSelfThreadedQueues();
    return;
  }
  WaitForManagedScheduleQueueIdle();
  WaitForSelfThreadedQueues();
  // A self-threaded queue may have published into worker-drained queues meanwhile.
  WaitForManagedScheduleQueueIdle();
  const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  generic::MutexLock lock(&statistics_mutex_);
  end_time_us_ = now_us;
}

void SchedulerBase::StopSelfThreadedQueues() {
  for (const auto& entry : schedule_queues_) {
    if (!entry.second->managed_by_scheduler()) entry.second->Stop();
  }
}

void SchedulerBase::Quit() {
  {
    generic::MutexLock lock(&mutex_);
    if (quit_.load(std::memory_order_acquire)) return;
  }
  // quit_ must still be false here: WaitForIdle returns at once when it is set, and workers leave
  // their loop on seeing it, so ready queues would be left undrained.
  WaitForIdle();
  {
    generic::MutexLock lock(&mutex_);
    // Storing and waking under mutex_ means that a worker which read quit_ as false under the lock
    // is already waiting when the wake-up arrives.
    quit_.store(true, std::memory_order_release);
    WakeAllThreads();
  }
  // Joined without mutex_, because a leaving worker may need it to mark itself idle.
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // Comes after the join, so a callback still running on a worker never finds these queues
  // stopped.
  StopSelfThreadedQueues();
  generic::MutexLock lock(&mutex_);
  // Holds only if each worker has counted itself idle exactly once on its way out.
  CHECK_EQ(num_idle_threads_, num_threads_)
      << "Current scheduler has bad exit logic about marking idle.";
}

}  // namespace quarlo_channel_graph
