#ifndef INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_CHANNEL_REGISTRY_H_
#define INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_CHANNEL_REGISTRY_H_

// The map from channel names to subscriber lists, and the publishers that deliver into a list.
//
// A channel tag `CH` is a class with the payload type `CH::type` and the name `CH::kName`
// (named_channel_graph/channels.h). Subscribers are served on the publisher's thread, in
// subscription order, with the list's mutex held: a synchronous subscriber is called, a queued one
// gets the message pushed into its queue. The queues of one publish share one clock read for their
// enqueue time and are handed to their scheduler together after their pushes, so a fan-out takes
// the scheduler's hand-off once instead of once per subscriber; a synchronous subscriber only runs
// once every queue before it has been handed over.
//
// The maps have no lock of their own: a graph is wired from one thread at a time, and delivery
// never touches them.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/generic/mutex.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/schedule_queue.h"

namespace quarlo_channel_graph {

// What drains queues: takes the queues a publish has pushed a message into.
class QueueScheduler {
 public:
  // `queue` has a new message.
  virtual void Schedule(const std::shared_ptr<ScheduleQueueBase>& queue) = 0;
  // After a publish, for the queues it pushed into, in order: the same as Schedule for each, which
  // a scheduler may do at once.
  virtual void ScheduleEach(const std::shared_ptr<ScheduleQueueBase>* const* queues,
                            size_t count) {
    for (size_t i = 0; i < count; ++i) Schedule(*queues[i]);
  }

 protected:
  ~QueueScheduler() = default;
};

namespace internal {

// The queues of one publish waiting to be handed to their scheduler.
class ScheduleBatch {
 public:
  ScheduleBatch() = default;
  ScheduleBatch(const ScheduleBatch&) = delete;
  ScheduleBatch& operator=(const ScheduleBatch&) = delete;

  // `queue` must stay valid until the next Flush.
  void Add(QueueScheduler* scheduler, const std::shared_ptr<ScheduleQueueBase>* queue) {
    if (scheduler != scheduler_ || count_ == kCapacity) Flush();
    scheduler_ = scheduler;
    queues_[count_++] = queue;
  }
  void Flush() {
    if (count_ == 0) return;
    const size_t count = count_;
    count_ = 0;
    scheduler_->ScheduleEach(queues_, count);
  }

 private:
  static constexpr size_t kCapacity = 16;
  QueueScheduler* scheduler_ = nullptr;
  const std::shared_ptr<ScheduleQueueBase>* queues_[kCapacity];
  size_t count_ = 0;
};

class GraphSubscriberListBase {
 public:
  virtual ~GraphSubscriberListBase() = default;
  virtual void Clear() = 0;
};

template <typename T>
class GraphSubscriberList : public GraphSubscriberListBase {
 public:
  using Callback = std::function<void(const T&)>;

  ~GraphSubscriberList() override { Clear(); }

  void AddSubscriber(const Callback& callback) {
    generic::MutexLock lock(&mutex_);
    subscribers_.push_back({callback, nullptr, nullptr, nullptr});
  }

  // Every message is pushed into `queue` and, unless `scheduler` is null (a queue draining
  // itself), handed to `scheduler`.
  void AddQueue(const std::shared_ptr<ScheduleQueue<T>>& queue, QueueScheduler* scheduler) {
    generic::MutexLock lock(&mutex_);
    subscribers_.push_back({nullptr, queue, queue, scheduler});
  }

  // Serves every subscriber with the message; a synchronous subscriber must therefore not publish
  // on, or subscribe to, this same channel.
  void Publish(const T& message) {
    generic::MutexLock lock(&mutex_);
    ScheduleBatch batch;
    bool have_now = false;
    int64_t now_us = 0;
    for (const Subscriber& subscriber : subscribers_) {
      if (!subscriber.queue) {
        batch.Flush();
        subscriber.callback(message);
        // The callback's time is not the next queue's wait.
        have_now = false;
        continue;
      }
      if (!have_now) {
        now_us = NowMicroseconds();
        have_now = true;
      }
      subscriber.queue->PushAt(message, now_us);
      if (subscriber.scheduler == nullptr) continue;
      batch.Add(subscriber.scheduler, &subscriber.queue_base);
    }
    batch.Flush();
  }

  void Clear() override {
    generic::MutexLock lock(&mutex_);
    subscribers_.clear();
  }

 private:
  struct Subscriber {
    // A synchronous subscriber; empty for a queued one.
    Callback callback;
    std::shared_ptr<ScheduleQueue<T>> queue;
    std::shared_ptr<ScheduleQueueBase> queue_base;
    QueueScheduler* scheduler;
  };

  generic::Mutex mutex_;
  std::vector<Subscriber> subscribers_;
};

}  // namespace internal

// The publishing end of one channel. It never keeps the channel's list alive: once the registry
// is gone, publishing does nothing.
template <typename T>
class Publisher {
 public:
  explicit Publisher(std::weak_ptr<internal::GraphSubscriberList<T>> subscriber_list)
      : subscriber_list_(std::move(subscriber_list)) {}

  void Publish(const T& message) const {
    if (std::shared_ptr<internal::GraphSubscriberList<T>> list = subscriber_list_.lock()) {
      list->Publish(message);
    }
  }

 private:
  std::weak_ptr<internal::GraphSubscriberList<T>> subscriber_list_;
};

class ChannelRegistry {
 public:
  struct NodeChannels {
    std::set<std::string> subscribed_channels;
    std::set<std::string> published_channels;
  };

  // The channel's list, created empty on first use of the name. The payload type is taken on
  // trust: one name is bound to one tag, and one tag to one type.
  template <typename T>
  std::shared_ptr<internal::GraphSubscriberList<T>> GetSubscriberList(const std::string& channel) {
    std::shared_ptr<internal::GraphSubscriberListBase>& entry = subscriber_lists_[channel];
    if (!entry) entry = std::make_shared<internal::GraphSubscriberList<T>>();
    return std::static_pointer_cast<internal::GraphSubscriberList<T>>(entry);
  }

  // One entry of a channel's subscriber list, for inspection.
  struct Subscription {
    std::string channel;
    std::string subscriber_name;
    // The queue `callback` pushes into; null for a synchronous subscriber.
    std::shared_ptr<ScheduleQueueBase> queue;
  };

  // `callback` runs on every publisher's thread; `queue` names the queue it feeds, if any.
  template <typename CH>
  void Subscribe(const std::function<void(const typename CH::type&)>& callback,
                 const std::string& subscriber_name,
                 std::shared_ptr<ScheduleQueueBase> queue = nullptr) {
    const std::string channel(CH::kName);
    GetSubscriberList<typename CH::type>(channel)->AddSubscriber(callback);
    AddSubscribedChannel(subscriber_name, channel);
    subscriptions_.push_back({channel, subscriber_name, std::move(queue)});
  }

  // Binds `queue` to CH: every message is pushed into it and, unless `scheduler` is null, handed
  // to `scheduler`.
  template <typename CH>
  void SubscribeQueue(const std::shared_ptr<ScheduleQueue<typename CH::type>>& queue,
                      QueueScheduler* scheduler, const std::string& subscriber_name) {
    const std::string channel(CH::kName);
    GetSubscriberList<typename CH::type>(channel)->AddQueue(queue, scheduler);
    AddSubscribedChannel(subscriber_name, channel);
    subscriptions_.push_back({channel, subscriber_name, queue});
  }

  template <typename CH>
  std::shared_ptr<Publisher<typename CH::type>> GetPublisher(const std::string& publisher_name) {
    const std::string channel(CH::kName);
    auto publisher = std::make_shared<Publisher<typename CH::type>>(
        GetSubscriberList<typename CH::type>(channel));
    AddPublishedChannel(publisher_name, channel);
    return publisher;
  }

  void AddSubscribedChannel(const std::string& node_name, const std::string& channel);
  void AddPublishedChannel(const std::string& node_name, const std::string& channel);

  // Which node uses which channel (bookkeeping only).
  const std::map<std::string, NodeChannels>& node_channels() const { return node_channels_; }
  // Every subscription, in the order made.
  const std::vector<Subscription>& subscriptions() const { return subscriptions_; }

  // Empties every channel's subscriber list, waiting for deliveries under way: from then on
  // publishing reaches nobody. Queues keep what they hold.
  void DisconnectAll();

 private:
  std::map<std::string, std::shared_ptr<internal::GraphSubscriberListBase>> subscriber_lists_;
  std::map<std::string, NodeChannels> node_channels_;
  std::vector<Subscription> subscriptions_;
};

}  // namespace quarlo_channel_graph

#endif  // INFRASTRUCTURE_CHANNEL_GRAPH_QUARLO_CHANNEL_GRAPH_CHANNEL_REGISTRY_H_
