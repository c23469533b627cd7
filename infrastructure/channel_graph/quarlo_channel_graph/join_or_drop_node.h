#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_JOIN_OR_DROP_NODE_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_JOIN_OR_DROP_NODE_H_

// A graph node that pairs the messages of two channels by tag and publishes each pair.
//
//   struct StampOf { double operator()(const std::shared_ptr<const Frame>& f) const; };
//   auto node = JoinOrDropNode<FRAMES, STATUS, FRAMES_AND_STATUS, StampOf, StatusStamp>::Create(
//       "joinframesandstatus", scheduler);
//
// Both inputs carry shared pointers to const records; the output carries
// std::tuple<In1::type, In2::type> holding those same records. A message whose tag is below the
// other input's oldest pending tag can never find a partner and is dropped; an input that runs
// ahead keeps at most its newest kMaxQueueSize messages. Dropping is silent.
//
// Each input's tags must increase strictly. A repeated, older or NaN tag (usually two nodes
// publishing on one channel) is logged as a WARNING and that message is dropped.
//
// Lock order: the node's mutex, then the output channel's subscriber list, then a receiving
// queue. A synchronous subscriber of the output runs under the node's mutex.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "base/generic/mutex.h"
#include "base/logging/logging.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/channel_registry.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/schedule_queue.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_base.h"

namespace quarlo_channel_graph {

template <typename In1, typename In2, typename Out, typename Tag1, typename Tag2>
class JoinOrDropNode {
 public:
  using Input1 = typename In1::type;
  using Input2 = typename In2::type;
  using Output = typename Out::type;
  static_assert(std::is_same<Output, std::tuple<Input1, Input2>>::value,
                "the output carries the tuple of the two inputs");

  static constexpr int32_t kMaxQueueSize = 128;

  explicit JoinOrDropNode(const std::string& name) : name_(name) {}
  JoinOrDropNode(const JoinOrDropNode&) = delete;
  JoinOrDropNode& operator=(const JoinOrDropNode&) = delete;

  // Creates the node and wires it into `scheduler`'s graph: each input is subscribed under the
  // node's name with a low-priority queue named "<name>_input1" / "<name>_input2" (synchronous
  // when the scheduler has no workers), then the node registers as the output's publisher. The
  // subscriptions keep the node alive.
  static std::shared_ptr<JoinOrDropNode> Create(const std::string& name,
                                                SchedulerBase* scheduler) {
    CHECK(scheduler != nullptr);
    auto node = std::make_shared<JoinOrDropNode>(name);
    scheduler->Subscribe<In1>(
        std::function<void(const Input1&)>(
            [node](const Input1& message) { node->OnInput1(message); }),
        ScheduleQueueOptions(name + "_input1"), name);
    scheduler->Subscribe<In2>(
        std::function<void(const Input2&)>(
            [node](const Input2& message) { node->OnInput2(message); }),
        ScheduleQueueOptions(name + "_input2"), name);
    node->publisher_ = scheduler->channel_registry()->template GetPublisher<Out>(name);
    return node;
  }

  void OnInput1(const Input1& message) {
    generic::MutexLock lock(&mutex_);
    if (!Accept(1, Tag1()(message), &has_last_tag1_, &last_tag1_)) return;
    input1_queue_.push_back(message);
    Join();
  }

  void OnInput2(const Input2& message) {
    generic::MutexLock lock(&mutex_);
    if (!Accept(2, Tag2()(message), &has_last_tag2_, &last_tag2_)) return;
    input2_queue_.push_back(message);
    Join();
  }

  const std::string& name() const { return name_; }

 private:
  // Records `tag` as the input's newest one, or refuses it when it does not increase.
  bool Accept(int input, double tag, bool* has_last_tag, double* last_tag) {
    if (*has_last_tag && !(tag > *last_tag)) {
      LOG(WARNING) << name_ << ": Input " << input << " tag must be monotonically increasing. "
                   << "(current, previous) = (" << tag << ", " << *last_tag
                   << "). It's likely that you have two "
                   << "nodes publishing on the same channel.";
      return false;
    }
    *last_tag = tag;
    *has_last_tag = true;
    return true;
  }

  // With mutex_ held.
  void Join() {
    while (!input1_queue_.empty() && !input2_queue_.empty()) {
      const double t1 = Tag1()(input1_queue_.front());
      const double t2 = Tag2()(input2_queue_.front());
      if (t1 < t2) {
        // Every later input-2 tag is larger still: no partner can come.
        input1_queue_.pop_front();
      } else if (t1 > t2) {
        input2_queue_.pop_front();
      } else {
        Output joined(input1_queue_.front(), input2_queue_.front());
        input1_queue_.pop_front();
        input2_queue_.pop_front();
        if (publisher_) publisher_->Publish(joined);
      }
    }
    while (input1_queue_.size() > static_cast<size_t>(kMaxQueueSize)) input1_queue_.pop_front();
    while (input2_queue_.size() > static_cast<size_t>(kMaxQueueSize)) input2_queue_.pop_front();
  }

  generic::Mutex mutex_;
  const std::string name_;
  std::deque<Input1> input1_queue_;
  std::deque<Input2> input2_queue_;
  std::shared_ptr<Publisher<Output>> publisher_;
  double last_tag1_ = 0.0;
  double last_tag2_ = 0.0;
  bool has_last_tag1_ = false;
  bool has_last_tag2_ = false;
};

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_JOIN_OR_DROP_NODE_H_
