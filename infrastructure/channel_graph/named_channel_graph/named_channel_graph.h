#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_NAMED_CHANNEL_GRAPH_NAMED_CHANNEL_GRAPH_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_NAMED_CHANNEL_GRAPH_NAMED_CHANNEL_GRAPH_H_

// The publish/subscribe graph that processing nodes are wired into.
//
//   NamedChannelGraph graph(/*synchronous=*/false);
//   graph.Subscribe("PoseManager World Update", channels::WORLD_POSE_NODE_CHANGED(),
//                   std::function<void(const pose_manager::PoseNode* const&)>(OnWorld), {0, 1});
//   auto publish = graph.GetPublisher("PoseManagerGraph", channels::WORLD_POSE_NODE_CHANGED());
//   publish(node);
//
// A subscriber is served synchronously on the publisher's thread, or through a schedule queue of
// its own that the graph's scheduler drains on its workers. There is no unsubscription: callbacks
// and the objects bound into them live as long as the scheduler.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "base/logging/logging.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/channel_registry.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/schedule_queue.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_base.h"

namespace named_channel_graph {

// The payload of signal channels.
struct Empty {};

struct SubscribeOptions {
  // 0: unbounded queue; 1: a queue that keeps only the newest message. Both are synchronous
  // when the scheduler has no workers. Any other value makes the subscription a no-op.
  int32_t queue_mode;
  // Non-zero: served by the low-priority workers.
  int32_t low_priority;
};

// The publishing end a node keeps for one output channel.
template <typename T>
class PublishNodeHandle {
 public:
  explicit PublishNodeHandle(std::shared_ptr<quarlo_channel_graph::Publisher<T>> publisher)
      : publisher_(std::move(publisher)) {}
  void Publish(const T& message) const { publisher_->Publish(message); }

 private:
  std::shared_ptr<quarlo_channel_graph::Publisher<T>> publisher_;
};

// The publishing ends of one node for a fixed tuple of output channels, e.g.
//
//   MultiNodeHandle<std::tuple<channels::VIO_STATUS, channels::ESTIMATED_LANDMARKS>> handle;
//   handle.Publish<0>(status);
//
// Copies share the same publish node handles.
template <typename ChannelTuple>
class MultiNodeHandle;

template <typename... CH>
class MultiNodeHandle<std::tuple<CH...>> {
 public:
  using Handles = std::tuple<std::shared_ptr<PublishNodeHandle<typename CH::type>>...>;

  MultiNodeHandle() = default;
  explicit MultiNodeHandle(Handles handles) : publish_handles_(std::move(handles)) {}

  // Publishes on the I-th output channel; a position without a handle is fatal.
  template <size_t I>
  void Publish(
      const typename std::tuple_element<I, std::tuple<CH...>>::type::type& message) const {
    const auto& publish_handle_ = std::get<I>(publish_handles_);
    CHECK(publish_handle_);
    publish_handle_->Publish(message);
  }

  template <size_t I>
  const auto& handle() const {
    return std::get<I>(publish_handles_);
  }

 private:
  Handles publish_handles_;
};

// The scheduler a graph gets on a device with `num_processors` online processors (0 when the
// count is unknown): with `synchronous` an exclusive scheduler without workers; else one
// exclusive worker on one processor, else a priority scheduler with n/2 low-priority and
// (n+1)/2 high-priority workers.
std::shared_ptr<quarlo_channel_graph::SchedulerBase> CreateScheduler(bool synchronous,
                                                                     unsigned num_processors);

class NamedChannelGraph {
 public:
  // Sizes the scheduler by std::thread::hardware_concurrency().
  explicit NamedChannelGraph(bool synchronous);
  // Runs on a given scheduler.
  explicit NamedChannelGraph(std::shared_ptr<quarlo_channel_graph::SchedulerBase> scheduler);

  template <typename CH>
  void Subscribe(const std::string& subscriber_name, CH /*channel*/,
                 const std::function<void(const typename CH::type&)>& callback,
                 const SubscribeOptions& options) {
    using T = typename CH::type;
    CHECK(callback) << "Callback must point to a valid function object.";
    const quarlo_channel_graph::ScheduleQueueOptions queue_options(
        subscriber_name, nullptr, /*use_queue=*/true, options.low_priority != 0);
    if (options.queue_mode == 1 && scheduler_->num_threads() == 0) {
      // No worker would ever drain a newest-only queue: deliver as queue mode 0 does.
      scheduler_->Subscribe<CH>(callback, queue_options, subscriber_name);
    } else if (options.queue_mode == 1) {
      scheduler_->AddSubscriber<CH>(
          std::make_shared<quarlo_channel_graph::ScheduleQueueSizeLimited<T>>(queue_options,
                                                                              callback, 1),
          subscriber_name);
    } else if (options.queue_mode == 0) {
      scheduler_->Subscribe<CH>(callback, queue_options, subscriber_name);
    }
  }

  // Binds `method` to `object`; the subscription keeps `object` alive.
  template <typename CH, typename C>
  void Subscribe(const std::string& subscriber_name, CH channel,
                 void (C::*method)(const typename CH::type&), const std::shared_ptr<C>& object,
                 const SubscribeOptions& options) {
    CHECK(method != NULL) << "Function pointer must point to a valid object member.";
    CHECK(object.get() != NULL) << "Object pointer must point to a valid object.";
    Subscribe(subscriber_name, channel,
              std::function<void(const typename CH::type&)>(
                  std::bind(method, object, std::placeholders::_1)),
              options);
  }

  template <typename CH>
  std::function<void(const typename CH::type&)> GetPublisher(const std::string& publisher_name,
                                                             CH /*channel*/) {
    std::shared_ptr<quarlo_channel_graph::Publisher<typename CH::type>> publisher =
        scheduler_->channel_registry()->GetPublisher<CH>(publisher_name);
    return [publisher](const typename CH::type& message) { publisher->Publish(message); };
  }

  template <typename CH>
  std::shared_ptr<PublishNodeHandle<typename CH::type>> GetPublishNodeHandle(
      const std::string& publisher_name, CH /*channel*/) {
    return std::make_shared<PublishNodeHandle<typename CH::type>>(
        scheduler_->channel_registry()->GetPublisher<CH>(publisher_name));
  }

  // Subscribes `callback` to `input` and hands it, with every message, the publishing ends of
  // `outputs` (each registered under `node_name`, last first). The output publishers exist even
  // when the options subscribe nothing.
  template <typename IN, typename... OUT>
  void SubscribeAndPublishMulti(
      const std::string& node_name, IN input, std::tuple<OUT...> /*outputs*/,
      const std::function<void(const typename IN::type&, MultiNodeHandle<std::tuple<OUT...>>*)>&
          callback,
      const SubscribeOptions& options) {
    CHECK(callback) << "Callback must point to a valid function object.";
    typename MultiNodeHandle<std::tuple<OUT...>>::Handles handles;
    FillPublishHandles<sizeof...(OUT)>(node_name, std::tuple<OUT...>(), &handles);
    MultiNodeHandle<std::tuple<OUT...>> handle(std::move(handles));
    Subscribe(node_name, input,
              std::function<void(const typename IN::type&)>(
                  [callback, handle](const typename IN::type& message) mutable {
                    callback(message, &handle);
                  }),
              options);
  }

  std::shared_ptr<quarlo_channel_graph::SchedulerBase> GetScheduler() const { return scheduler_; }

 private:
  // Fills positions N-1 down to 0.
  template <size_t N, typename Channels, typename Handles>
  void FillPublishHandles(const std::string& node_name, Channels channels, Handles* handles) {
    if constexpr (N > 0) {
      std::get<N - 1>(*handles) =
          GetPublishNodeHandle(node_name, std::get<N - 1>(channels));
      FillPublishHandles<N - 1>(node_name, channels, handles);
    }
  }

  std::shared_ptr<quarlo_channel_graph::SchedulerBase> scheduler_;
};

}  // namespace named_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_NAMED_CHANNEL_GRAPH_NAMED_CHANNEL_GRAPH_H_
