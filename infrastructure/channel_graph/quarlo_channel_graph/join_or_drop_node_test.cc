/*
 * Checks a node that joins two input channels by equal tag and publishes each matching pair as one
 * tuple. The first two tests use Harness, where Publish runs the node and the sink before it
 * returns, so JoinedTags can be compared right after a Send. The other two build their own
 * scheduler: one has workers and must wait for idle before reading results, the other is fed from
 * two threads. The sink subscribes before the first publish, so no tuple goes by unrecorded.
 */
#include "infrastructure/channel_graph/quarlo_channel_graph/join_or_drop_node.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_exclusive.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_priority.h"
#include "testing/log_lines.h"

namespace quarlo_channel_graph {
namespace {

struct Record {
  int input;
  double tag;
};
using RecordPtr = std::shared_ptr<const Record>;

struct In1 {
  using type = RecordPtr;
  static constexpr const char kName[] = "IN1";
};
struct In2 {
  using type = RecordPtr;
  static constexpr const char kName[] = "IN2";
};
struct Joined {
  using type = std::tuple<RecordPtr, RecordPtr>;
  static constexpr const char kName[] = "JOINED";
};
// Gives the join key, for both inputs alike. The pointer is dereferenced unchecked, so a published
// record must not be null.
struct TagOf {
  double operator()(const RecordPtr& record) const { return record->tag; }
};
using Node = JoinOrDropNode<In1, In2, Joined, TagOf, TagOf>;

constexpr int kAndroidLogWarn = 5;

// A thread-less graph: the node's inputs and the output's subscriber run on the caller's thread.
class Harness {
 public:
  Harness() : scheduler_(std::make_shared<SchedulerExclusive>(0)) {
    node_ = Node::Create("join", scheduler_.get());
    // The lambda captures this, so a Harness must stay at one address once it is built.
    scheduler_->channel_registry()->Subscribe<Joined>(
        [this](const Joined::type& joined) { joined_.push_back(joined); }, "sink");
    publish1_ = scheduler_->channel_registry()->GetPublisher<In1>("source1");
    publish2_ = scheduler_->channel_registry()->GetPublisher<In2>("source2");
  }

  // Publishes on input `input` and keeps the record to compare identities later.
  void Send(int input, double tag) {
    auto record = std::make_shared<const Record>(Record{input, tag});
    // Holding a reference keeps the record alive, so its address cannot be reused and comparing
    // pointers later stays meaningful.
    sent_.push_back(record);
    (input == 1 ? publish1_ : publish2_)->Publish(record);
  }

  // The joined tags, one entry per published tuple.
  std::vector<double> JoinedTags() const {
    std::vector<double> tags;
    for (const auto& joined : joined_) {
      // Input 1's record must come first and input 2's second. Their tags must agree, so returning
      // one of them is enough.
      EXPECT_EQ(std::get<0>(joined)->input, 1);
      EXPECT_EQ(std::get<1>(joined)->input, 2);
      EXPECT_EQ(std::get<0>(joined)->tag, std::get<1>(joined)->tag);
      tags.push_back(std::get<0>(joined)->tag);
    }
    return tags;
  }

  // Members are destroyed in reverse order: node_, created from a raw scheduler pointer, drops its
  // reference before scheduler_ does.
  std::shared_ptr<SchedulerExclusive> scheduler_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<Publisher<RecordPtr>> publish1_;
  std::shared_ptr<Publisher<RecordPtr>> publish2_;
  std::vector<RecordPtr> sent_;
  std::vector<Joined::type> joined_;
};

TEST(JoinOrDropNodeTest, PairsEqualTagsAndDropsTheUnmatchable) {
  struct Step {
    int input;
    double tag;
    std::vector<double> joined_after;  // every tuple published so far
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Step> ahead;
  // 130 tags against a limit of 128 leave 3 to 130 waiting.
  for (int t = 1; t <= 130; ++t) ahead.push_back({1, double(t), {}});
  // Tags 1 and 2 of input 1 were trimmed, so input 2's tag 1 finds nothing; 3 is still there.
  ahead.push_back({2, 1, {}});
  ahead.push_back({2, 3, {3}});
  ahead.push_back({2, 130, {3, 130}});

  // In the first case 1, 2 and 3 wait on input 1; input 2's tag 2 joins at once, and 1 never finds
  // a partner. In the fourth, 5 and 6 wait on input 2; input 1's 6 joins and 5 is left out, then
  // input 1's 7 waits until input 2 sends its own 7.
  const Case cases[] = {
      {"one input ahead",
       {{1, 1, {}}, {1, 2, {}}, {1, 3, {}}, {2, 2, {2}}, {2, 3, {2, 3}}}},
      {"input 1 first", {{1, 4, {}}, {2, 4, {4}}}},
      {"input 2 first", {{2, 4, {}}, {1, 4, {4}}}},
      {"older input 2 dropped", {{2, 5, {}}, {2, 6, {}}, {1, 6, {6}}, {1, 7, {6}}, {2, 7, {6, 7}}}},
      {"input 1 holds its newest 128", ahead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new node: its tags start low again, and a node that had seen higher ones
    // on that input would refuse them.
    auto fresh = std::make_unique<Harness>();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      fresh->Send(c.steps[i].input, c.steps[i].tag);
      EXPECT_EQ(fresh->JoinedTags(), c.steps[i].joined_after);
    }
    // The tuples hold the published records themselves.
    for (const auto& joined : fresh->joined_) {
      int found = 0;
      for (const RecordPtr& record : fresh->sent_) {
        // Compares pointers, not contents, so a copied record would not count. Each sent record
        // adds at most 1.
        found += record == std::get<0>(joined) || record == std::get<1>(joined);
      }
      EXPECT_EQ(found, 2);
    }
  }
}

TEST(JoinOrDropNodeTest, TagThatDoesNotIncreaseIsLoggedAndDropped) {
  Harness h;
  android_stand_in::ScopedLogCapture capture;
  h.Send(1, 1);
  h.Send(1, 1);  // repeated
  h.Send(1, 0.5);  // older
  h.Send(1, std::numeric_limits<double>::quiet_NaN());
  h.Send(2, 0.5);  // the other input's order is its own
  h.Send(2, 1);
  EXPECT_EQ(h.JoinedTags(), std::vector<double>({1}));
  const std::string tail =
      "). It's likely that you have two nodes publishing on the same channel.";
  // The previous tag is 1 in all three messages: a refused tag does not replace the last accepted
  // one.
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, kAndroidLogWarn,
      "join: Input 1 tag must be monotonically increasing. (current, previous) = (1, 1" + tail));
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, kAndroidLogWarn,
      "join: Input 1 tag must be monotonically increasing. (current, previous) = (0.5, 1" + tail));
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, kAndroidLogWarn,
      "join: Input 1 tag must be monotonically increasing. (current, previous) = (nan, 1" + tail));
  // Exactly three warnings also means that input 2's 0.5 and 1 raised none.
  int warnings = 0;
  for (const auto& entry : capture.Entries()) warnings += entry.priority == kAndroidLogWarn;
  EXPECT_EQ(warnings, 3);

  // The node goes on after the refused messages.
  h.Send(1, 2);
  h.Send(2, 2);
  // Tag 2 is accepted because the last tag kept is 1; had the NaN been kept, 2 > NaN would be
  // false.
  EXPECT_EQ(h.JoinedTags(), std::vector<double>({1, 2}));
}

// With workers, each input gets a low-priority queue of its own, and the node is recorded as
// subscriber of both inputs and publisher of the output.
TEST(JoinOrDropNodeWiringTest, InputsGetLowPriorityQueuesOnWorkers) {
  auto scheduler = std::make_shared<SchedulerPriority>(1, 1);
  // The returned pointer is dropped, yet the join at the end must still happen: the creator need
  // not hold the node.
  Node::Create("join", scheduler.get());
  std::vector<double> tags;
  scheduler->channel_registry()->Subscribe<Joined>(
      [&](const Joined::type& joined) { tags.push_back(std::get<0>(joined)->tag); }, "sink");

  for (const char* name : {"join_input1", "join_input2"}) {
    SCOPED_TRACE(name);
    // ASSERT rather than EXPECT, because the result of find is dereferenced next.
    ASSERT_EQ(scheduler->schedule_queues().count(name), 1u);
    const ScheduleQueueBase& queue = *scheduler->schedule_queues().find(name)->second;
    EXPECT_TRUE(queue.options().low_priority);
    EXPECT_TRUE(queue.options().use_queue);
    EXPECT_TRUE(queue.managed_by_scheduler());
  }
  EXPECT_EQ(scheduler->schedule_queues().count("join"), 0u);
  const auto& node = scheduler->channel_registry()->node_channels().at("join");
  EXPECT_EQ(node.subscribed_channels, std::set<std::string>({"IN1", "IN2"}));
  EXPECT_EQ(node.published_channels, std::set<std::string>({"JOINED"}));

  auto publish1 = scheduler->channel_registry()->GetPublisher<In1>("source1");
  auto publish2 = scheduler->channel_registry()->GetPublisher<In2>("source2");
  publish1->Publish(std::make_shared<const Record>(Record{1, 1}));
  publish2->Publish(std::make_shared<const Record>(Record{2, 1}));
  // The messages are processed on workers, and tags has no lock, so it may be read only after this
  // wait.
  scheduler->WaitForIdle();
  EXPECT_EQ(tags, std::vector<double>({1}));
}

// Two publishers feed the two inputs at once; every equal pair is joined exactly once.
TEST(JoinOrDropNodeConcurrencyTest, TwoThreadsJoinEachPairOnce) {
  auto scheduler = std::make_shared<SchedulerExclusive>(0);
  Node::Create("join", scheduler.get());
  // Without workers the sink runs on the publishing thread that completes a pair, so both threads
  // can reach tags.
  std::mutex sink_mutex;
  std::vector<double> tags;
  scheduler->channel_registry()->Subscribe<Joined>(
      [&](const Joined::type& joined) {
        std::lock_guard<std::mutex> lock(sink_mutex);
        tags.push_back(std::get<0>(joined)->tag);
      },
      "sink");
  auto publish1 = scheduler->channel_registry()->GetPublisher<In1>("source1");
  auto publish2 = scheduler->channel_registry()->GetPublisher<In2>("source2");

  // Fewer than the pending limit, so however far one thread runs ahead nothing is trimmed.
  constexpr int kCount = 100;
  std::mutex gate_mutex;
  std::condition_variable gate;
  int waiting = 0;
  // The first thread to arrive waits at 1; the second raises the count to 2 and wakes it. The
  // predicate also covers spurious wakeups. The lock ends before the loop, so the two threads can
  // publish at the same time.
  auto feed = [&](int input, const std::shared_ptr<Publisher<RecordPtr>>& publisher) {
    {
      std::unique_lock<std::mutex> lock(gate_mutex);
      if (++waiting == 2) gate.notify_all();
      gate.wait(lock, [&] { return waiting == 2; });
    }
    for (int t = 1; t <= kCount; ++t) {
      publisher->Publish(std::make_shared<const Record>(Record{input, double(t)}));
    }
  };
  std::thread first(feed, 1, publish1);
  std::thread second(feed, 2, publish2);
  first.join();
  second.join();

  std::vector<double> expected;
  for (int t = 1; t <= kCount; ++t) expected.push_back(t);
  // Both threads have been joined, so no lock is needed here. Comparing vectors checks order too:
  // 1 to 100, ascending, without gaps or repeats.
  EXPECT_EQ(tags, expected);
}

}  // namespace
}  // namespace quarlo_channel_graph
