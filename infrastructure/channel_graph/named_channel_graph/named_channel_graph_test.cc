/*
 * Checks how schedulers are sized, then how a graph wires and delivers messages without workers,
 * with one exclusive worker and with two priority pools. Worker-less graphs deliver inside the
 * publish call, so those tests can check results straight away. Tests with workers must call
 * WaitForIdle before reading what the callbacks recorded. Callbacks write into the tests' local
 * variables, which therefore have to outlive every delivery. The death tests match the message of
 * the failed check.
 */
#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_exclusive.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_priority.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/thread_util.h"

namespace named_channel_graph {
namespace {

using quarlo_channel_graph::SchedulerExclusive;
using quarlo_channel_graph::SchedulerPriority;

// A channel tag: the graph takes the payload type from `type` and finds the subscriber list by
// `kName`, so tags used together need distinct names.
struct Text {
  using type = std::string;
  static constexpr const char kName[] = "TEXT";
};
struct Other {
  using type = int;
  static constexpr const char kName[] = "OTHER";
};

using TextCallback = std::function<void(const std::string&)>;
// Queue mode 0, low priority. On a worker-less scheduler this means delivery inside the
// publisher's call.
constexpr SubscribeOptions kQueueLow = {0, 1};
constexpr SubscribeOptions kNewestOnly = {1, 1};

TEST(CreateSchedulerTest, WorkerCountsByProcessorCount) {
  struct Case {
    bool synchronous;
    unsigned processors;
    bool exclusive;
    size_t first_group;   // exclusive workers, or low-priority workers
    size_t second_group;  // high-priority workers
  };
  // Processor count 0 falls through to the priority scheduler with 0/2 = 0 and 1/2 = 0 workers.
  // The synchronous row shows that the flag wins over 8 processors.
  const Case cases[] = {
      {true, 8, true, 0, 0},   {false, 0, false, 0, 0}, {false, 1, true, 1, 0},
      {false, 2, false, 1, 1}, {false, 3, false, 1, 2}, {false, 8, false, 4, 4},
  };
  for (const Case& c : cases) {
    std::shared_ptr<quarlo_channel_graph::SchedulerBase> scheduler =
        CreateScheduler(c.synchronous, c.processors);
    SCOPED_TRACE(c.processors);
    EXPECT_EQ(dynamic_cast<SchedulerExclusive*>(scheduler.get()) != nullptr, c.exclusive);
    EXPECT_EQ(scheduler->thread_ids().size(), c.first_group);
    EXPECT_EQ(scheduler->second_group_thread_ids().size(), c.second_group);
    EXPECT_EQ(scheduler->num_threads(), static_cast<int32_t>(c.first_group + c.second_group));
  }
}

// With no workers every queue-mode-0 subscriber runs inside the publisher's call, in subscription
// order, each seeing the publisher's own object.
TEST(NamedChannelGraphTest, SynchronousSubscribersRunInOrderOnThePublishersObject) {
  NamedChannelGraph graph(/*synchronous=*/true);
  std::vector<std::string> calls;
  std::vector<const std::string*> objects;
  for (const char* name : {"a", "b", "c"}) {
    graph.Subscribe("node_" + std::string(name), Text(),
                    TextCallback([&, name](const std::string& m) {
                      // `name` is captured by value because the loop variable changes with each
                      // iteration, while the callbacks run only after the loop.
                      calls.push_back(name + m);
                      objects.push_back(&m);
                    }),
                    kQueueLow);
  }
  auto publish = graph.GetPublisher("p", Text());
  // A named string gives the test an address to compare; publishing a literal would build a
  // temporary inside the call.
  const std::string message = "1";
  publish(message);
  EXPECT_EQ(calls, std::vector<std::string>({"a1", "b1", "c1"}));
  EXPECT_EQ(objects, std::vector<const std::string*>(3, &message));
}

TEST(NamedChannelGraphTest, WiringEdgeCases) {
  NamedChannelGraph graph(/*synchronous=*/true);
  std::vector<std::string> calls;
  // A publisher made before any subscriber meets later subscribers in the same list; nothing is
  // replayed.
  auto early = graph.GetPublisher("p", Text());
  // The list exists since GetPublisher created it, but it is still empty, so this message reaches
  // nobody.
  early("lost");
  TextCallback record = [&](const std::string& m) { calls.push_back(m); };
  // The same name subscribed twice makes two list entries, so each message is recorded twice. The
  // per-node bookkeeping is a set and holds the channel once.
  graph.Subscribe("twice", Text(), record, kQueueLow);
  graph.Subscribe("twice", Text(), record, kQueueLow);
  graph.Subscribe("ignored", Text(), record, SubscribeOptions{2, 0});  // Unknown mode: no-op.
  early("x");
  graph.GetPublishNodeHandle("handle", Text())->Publish("y");
  EXPECT_EQ(calls, std::vector<std::string>({"x", "x", "y", "y"}));

  const auto& nodes = graph.GetScheduler()->channel_registry()->node_channels();
  EXPECT_EQ(nodes.at("twice").subscribed_channels, std::set<std::string>({"TEXT"}));
  EXPECT_EQ(nodes.at("p").published_channels, std::set<std::string>({"TEXT"}));
  // Mode 2 matches no branch in Subscribe, so the registry is never touched and the node gets no
  // entry.
  EXPECT_EQ(nodes.count("ignored"), 0u);
}

// Without workers a newest-only subscription would file a queue that nothing drains; it is
// delivered on the publisher's thread instead, like queue mode 0.
TEST(NamedChannelGraphTest, NewestOnlyWithoutWorkersIsSynchronous) {
  NamedChannelGraph graph(/*synchronous=*/true);
  std::vector<std::string> calls;
  graph.Subscribe("newest", Text(), TextCallback([&](const std::string& m) { calls.push_back(m); }),
                  kNewestOnly);
  auto publish = graph.GetPublisher("p", Text());
  publish("1");
  publish("2");
  // Both messages arrive because each runs the callback at once; a newest-only queue could have
  // replaced "1" with "2".
  EXPECT_EQ(calls, std::vector<std::string>({"1", "2"}));
  EXPECT_EQ(graph.GetScheduler()->schedule_queues().count("newest"), 0u);
}

// The publisher holds only a weak reference to the channel's list. `calls` is declared outside the
// inner scope, so the callback's reference would still be valid if it did run.
TEST(NamedChannelGraphTest, PublisherOutlivingTheSchedulerPublishesIntoNothing) {
  std::function<void(const std::string&)> publish;
  int calls = 0;
  {
    NamedChannelGraph graph(/*synchronous=*/true);
    graph.Subscribe("s", Text(), TextCallback([&](const std::string&) { ++calls; }), kQueueLow);
    publish = graph.GetPublisher("p", Text());
  }
  // The list went away with the graph's scheduler, so locking the weak pointer fails and Publish
  // returns without a call.
  publish("late");
  EXPECT_EQ(calls, 0);
}

// Does not own `seen`, which must outlive every call to OnOther. A null pointer is acceptable as
// long as OnOther is never called.
class Node {
 public:
  explicit Node(std::vector<int>* seen) : seen_(seen) {}
  void OnOther(const int& m) { seen_->push_back(m); }

 private:
  std::vector<int>* seen_;
};

TEST(NamedChannelGraphTest, MemberSubscriptionKeepsItsObjectAlive) {
  NamedChannelGraph graph(/*synchronous=*/true);
  std::vector<int> seen;
  auto node = std::make_shared<Node>(&seen);
  std::weak_ptr<Node> weak = node;
  graph.Subscribe("node", Other(), &Node::OnOther, node, kQueueLow);
  // Drops the test's own reference. What remains is the shared pointer copied into the bound
  // function, so the weak pointer expires if the subscription does not own the node.
  node.reset();
  EXPECT_FALSE(weak.expired());
  graph.GetPublisher("p", Other())(7);
  EXPECT_EQ(seen, std::vector<int>({7}));
}

// A newest-only queue given three messages while its worker is busy runs exactly one more
// callback, with the last message; the publisher never waits for the subscriber.
TEST(NamedChannelGraphTest, NewestOnlyQueueKeepsTheLastMessageWhileBusy) {
  NamedChannelGraph graph(std::make_shared<SchedulerExclusive>(1));
  absl::Notification entered;
  absl::Notification release;
  std::vector<std::string> seen;  // Written by the single worker only.
  graph.Subscribe("newest", Text(), TextCallback([&](const std::string& m) {
                    seen.push_back(m);
                    // The first message parks the only worker inside the callback, so the queue
                    // cannot be drained until `release` is notified.
                    if (m == "0") {
                      entered.Notify();
                      release.WaitForNotification();
                    }
                  }),
                  kNewestOnly);
  auto publish = graph.GetPublisher("p", Text());
  publish("0");
  // Ensures "0" has already left the queue. Without this wait, "1" could replace it before the
  // worker picked it up, and "0" would never be seen.
  entered.WaitForNotification();
  // The worker is still blocked here, so each push replaces the one before it and only "3"
  // remains. If publishing waited for the subscriber, this loop would hang, since `release` comes
  // after it.
  for (const char* m : {"1", "2", "3"}) publish(m);
  release.Notify();
  // `seen` is written on the worker's thread, so it may be read only once the scheduler is idle.
  graph.GetScheduler()->WaitForIdle();
  EXPECT_EQ(seen, std::vector<std::string>({"0", "3"}));
}

// On a priority scheduler, subscriptions run on the pool their options name.
TEST(NamedChannelGraphTest, QueuedSubscribersRunOnTheirPool) {
  // One worker per pool makes index 0 the sole thread id of each group, so a callback's thread
  // identifies its pool exactly.
  NamedChannelGraph graph(std::make_shared<SchedulerPriority>(1, 1));
  // Atomic because workers store the ids while the test thread reads them.
  std::atomic<int32_t> low_thread{0};
  std::atomic<int32_t> high_thread{0};
  graph.Subscribe("low", Other(), std::function<void(const int&)>([&](const int&) {
                    low_thread = quarlo_channel_graph::CurrentKernelThreadId();
                  }),
                  SubscribeOptions{0, 1});
  graph.Subscribe("high", Other(), std::function<void(const int&)>([&](const int&) {
                    high_thread = quarlo_channel_graph::CurrentKernelThreadId();
                  }),
                  SubscribeOptions{0, 0});
  graph.GetPublisher("p", Other())(1);
  auto scheduler = graph.GetScheduler();
  scheduler->WaitForIdle();
  EXPECT_EQ(low_thread.load(), scheduler->thread_ids()[0]);
  EXPECT_EQ(high_thread.load(), scheduler->second_group_thread_ids()[0]);
}

struct Number {
  using type = double;
  static constexpr const char kName[] = "NUMBER";
};
struct Flag {
  using type = bool;
  static constexpr const char kName[] = "FLAG";
};
using Outputs = std::tuple<Text, Number, Flag>;
using MultiCallback = std::function<void(const int&, MultiNodeHandle<Outputs>*)>;

// One input message fans out to every output in the order the callback publishes; the node is
// recorded as the publisher of each output even when its options subscribe nothing.
TEST(NamedChannelGraphTest, MultiOutputSubscriptionPublishesOnEachOutput) {
  NamedChannelGraph graph(/*synchronous=*/true);
  std::vector<std::string> seen;
  graph.Subscribe("text", Text(), TextCallback([&](const std::string& m) { seen.push_back(m); }),
                  kQueueLow);
  graph.Subscribe("number", Number(), std::function<void(const double&)>([&](const double& m) {
                    // Scales back and truncates to get a readable text: input 1 is published as
                    // 0.1 and recorded as "number1".
                    seen.push_back("number" + std::to_string(static_cast<int>(m * 10)));
                  }),
                  kQueueLow);
  graph.Subscribe("flag", Flag(), std::function<void(const bool&)>([&](const bool& m) {
                    seen.push_back(m ? "true" : "false");
                  }),
                  kQueueLow);
  std::vector<const MultiNodeHandle<Outputs>*> handles;
  graph.SubscribeAndPublishMulti("multi", Other(), Outputs(),
                                 MultiCallback([&](const int& m, MultiNodeHandle<Outputs>* out) {
                                   handles.push_back(out);
                                   // Publishes in the order 1, 0, 2 so that the recorded order can
                                   // only come from the calls, not from tuple positions. This runs
                                   // while the input channel's list is locked, which works because
                                   // the outputs are different channels.
                                   out->Publish<1>(m / 10.0);
                                   out->Publish<0>("status");
                                   out->Publish<2>(m > 1);
                                 }),
                                 kQueueLow);
  using SilentHandle = MultiNodeHandle<std::tuple<Number>>;
  // Output publishers are registered before the subscription is attempted, so mode 2 still leaves
  // "silent" recorded as publisher of NUMBER, with no subscribed channel.
  graph.SubscribeAndPublishMulti(
      "silent", Text(), std::tuple<Number>(),
      std::function<void(const std::string&, SilentHandle*)>(
          [&](const std::string&, SilentHandle*) { seen.push_back("silent called"); }),
      SubscribeOptions{2, 0});
  auto publish = graph.GetPublisher("p", Other());
  publish(1);
  publish(2);
  // Input 1 gives 1 > 1, hence "false"; input 2 gives 2 > 1, hence "true". Each input's three
  // outputs are complete before the next publish begins.
  EXPECT_EQ(seen, std::vector<std::string>(
                      {"number1", "status", "false", "number2", "status", "true"}));
  // Stops the test on a wrong size, since the next check indexes both elements.
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0], handles[1]);  // The wrapper hands out its one handle.

  const auto& nodes = graph.GetScheduler()->channel_registry()->node_channels();
  EXPECT_EQ(nodes.at("multi").subscribed_channels, std::set<std::string>({"OTHER"}));
  EXPECT_EQ(nodes.at("multi").published_channels,
            std::set<std::string>({"TEXT", "NUMBER", "FLAG"}));
  EXPECT_EQ(nodes.at("silent").published_channels, std::set<std::string>({"NUMBER"}));
  EXPECT_TRUE(nodes.at("silent").subscribed_channels.empty());
}

TEST(NamedChannelGraphTest, MultiNodeHandleCopiesShareTheirPublishHandles) {
  NamedChannelGraph graph(/*synchronous=*/true);
  MultiNodeHandle<std::tuple<Text, Other>> handle(std::make_tuple(
      graph.GetPublishNodeHandle("a", Text()), graph.GetPublishNodeHandle("a", Other())));
  // Copying the tuple copies shared pointers, so equality below means both handles point to the
  // same publish node handle objects.
  MultiNodeHandle<std::tuple<Text, Other>> copy = handle;
  EXPECT_EQ(copy.handle<0>(), handle.handle<0>());
  EXPECT_EQ(copy.handle<1>(), handle.handle<1>());
}

TEST(NamedChannelGraphDeathTest, MultiOutputMisuseIsFatal) {
  NamedChannelGraph graph(/*synchronous=*/true);
  EXPECT_DEATH(graph.SubscribeAndPublishMulti("m", Other(), Outputs(), MultiCallback(), kQueueLow),
               "Check failed: callback Callback must point to a valid function object.");
  // A default-constructed handle holds null pointers at each position, so Publish fails its check
  // before reaching a publisher.
  const MultiNodeHandle<Outputs> empty;
  EXPECT_DEATH(empty.Publish<1>(3), "Check failed: publish_handle_ ");
}

TEST(NamedChannelGraphDeathTest, InvalidCallbacksAreFatal) {
  NamedChannelGraph graph(/*synchronous=*/true);
  EXPECT_DEATH(graph.Subscribe("s", Text(), TextCallback(), kQueueLow),
               "Check failed: callback Callback must point to a valid function object.");
  // The pattern is a regular expression, so the parentheses of `get()` are escaped.
  EXPECT_DEATH(graph.Subscribe("s", Other(), &Node::OnOther, std::shared_ptr<Node>(), kQueueLow),
               "Check failed: object.get\\(\\) != NULL Object pointer must point to a valid "
               "object.");
  // A typed null is needed because the class cannot be deduced from a bare nullptr. The object
  // passed with it is valid, so only the method check can fail.
  void (Node::*method)(const int&) = nullptr;
  EXPECT_DEATH(graph.Subscribe("s", Other(), method, std::make_shared<Node>(nullptr), kQueueLow),
               "Check failed: method != NULL Function pointer must point to a valid object "
               "member.");
}

}  // namespace
}  // namespace named_channel_graph
