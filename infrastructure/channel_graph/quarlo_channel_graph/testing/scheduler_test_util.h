#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_TESTING_SCHEDULER_TEST_UTIL_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_TESTING_SCHEDULER_TEST_UTIL_H_

// Channels and helpers for the scheduler tests.

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/notification.h"
#include "base/generic/mutex.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_base.h"

namespace quarlo_channel_graph {
namespace testing_util {

template <int N>
struct TestChannel {
  using type = int;
  static constexpr const char kName[] = {'T', static_cast<char>('0' + N), '\0'};
};

// Binds a new unbounded queue running `callback` to channel N and returns its publisher.
template <int N>
std::function<void(const int&)> AddQueue(SchedulerBase* scheduler, bool low_priority,
                                         std::function<void(const int&)> callback) {
  const std::string name = TestChannel<N>::kName;
  scheduler->AddSubscriber<TestChannel<N>>(
      std::make_shared<ScheduleQueue<int>>(ScheduleQueueOptions(name, nullptr, true, low_priority),
                                           std::move(callback)),
      name);
  auto publisher = scheduler->channel_registry()->GetPublisher<TestChannel<N>>(name);
  return [publisher](const int& m) { publisher->Publish(m); };
}

// A log of events appended from any thread.
class EventLog {
 public:
  void Add(const std::string& event) {
    generic::MutexLock lock(&mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    generic::MutexLock lock(&mutex_);
    return events_;
  }

 private:
  generic::Mutex mutex_;
  std::vector<std::string> events_;
};

// A callback that holds its worker until released.
struct Blocker {
  absl::Notification entered;
  absl::Notification release;
  void operator()(const int&) {
    entered.Notify();
    release.WaitForNotification();
  }
};

// The kernel's name of a thread of this process.
inline std::string ThreadName(int32_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace testing_util
}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_TESTING_SCHEDULER_TEST_UTIL_H_
