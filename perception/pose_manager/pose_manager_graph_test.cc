/*
 * Checks the pose manager's wiring from both ends. A recording double shows what each channel
 * delivers and in what order, while real pose managers show world node changes coming back out and
 * take concurrent load. Queued deliveries are read only after the scheduler is idle; the IMU
 * delivery is read straight after publishing. What the subscribers touch is declared before the
 * graph, so it is destroyed after it.
 */
#include "perception/pose_manager/pose_manager_graph.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_priority.h"
#include "perception/pose_manager/pose_manager.h"
#include "perception/pose_manager/testing/pose_manager_test_util.h"
#include "testing/latch.h"

namespace pose_manager {
namespace {

namespace channels = named_channel_graph::channels;
using geometry_toolbox::TypedTransformation;
using named_channel_graph::NamedChannelGraph;
using quarlo_channel_graph::SchedulerPriority;
using testing_util::MakeImu;
using testing_util::MakeStatus;
using testing_util::Pose;
using ::testing::Latch;

// Records what reaches it, and on which thread.
class RecordingPoseManager : public PoseManagerInterface {
 public:
  // Drops the callback and keeps only whether one was passed, so this double never reports a world
  // node.
  void SetWorldPoseNodeChangedCallback(std::function<void(const PoseNode*)> callback) override {
    callback_set = static_cast<bool>(callback);
  }
  bool GetDevicePose(const PoseNode*, TypedTransformation<double>*, double) override { return false; }
  bool GetAnchorPose(const AnchorNode*, const PoseNode*, TypedTransformation<double>*) override {
    return false;
  }
  bool GetPoseNodePose(const PoseNode*, const PoseNode*, TypedTransformation<double>*) override {
    return false;
  }
  AnchorNode* CreateAnchorNode(double) override { return nullptr; }
  void RemoveAnchorNode(AnchorNode*) override {}
  void OnImuMeasurement(const engine_data::ImuMeasurement& m) override {
    // Every recorder takes the mutex because the queued messages arrive on workers while the test
    // thread publishes.
    std::lock_guard<std::mutex> lock(mutex);
    imu_times.push_back(m.timestamp);
    imu_thread = std::this_thread::get_id();
  }
  void OnVioStatus(const std::shared_ptr<const engine_data::VioStatus>& status) override {
    std::lock_guard<std::mutex> lock(mutex);
    status_times.push_back(status->state.timestamp);
  }
  void OnSparseMappingState(const engine_data::SparseMappingState& state) override {
    std::lock_guard<std::mutex> lock(mutex);
    mapping_revisions.push_back(state.map_revision);
  }

  // Written without the mutex: setup sets it on the test's own thread before anything is
  // published.
  bool callback_set = false;
  std::mutex mutex;
  std::vector<double> imu_times, status_times;
  std::vector<uint32_t> mapping_revisions;
  std::thread::id imu_thread;
};

TEST(PoseManagerGraphTest, DeliversImuAtOnceAndQueuedMessagesInOrder) {
  RecordingPoseManager pose_manager;
  auto scheduler = std::make_shared<SchedulerPriority>(1, 1);
  NamedChannelGraph graph(scheduler);
  SetupPoseManagerGraph(&graph, &pose_manager);
  EXPECT_TRUE(pose_manager.callback_set);

  auto publish_imu = graph.GetPublisher("test", channels::IMU_MEASUREMENTS());
  publish_imu(MakeImu(1.0));
  {
    // The inner scope frees the mutex before statuses go out. Held any longer, it would block the
    // workers' handlers and WaitForIdle could not finish.
    std::lock_guard<std::mutex> lock(pose_manager.mutex);
    // There is no wait before this check, so a sample that went through a queue could be missed
    // here.
    EXPECT_EQ(pose_manager.imu_times, std::vector<double>{1.0});
    EXPECT_EQ(pose_manager.imu_thread, std::this_thread::get_id());
  }

  auto publish_status = graph.GetPublisher("test", channels::VIO_STATUS());
  auto publish_mapping = graph.GetPublisher("test", channels::SPARSE_MAPPING_STATUS());
  std::vector<double> expected_times;
  std::vector<uint32_t> expected_revisions;
  for (int i = 0; i < 500; ++i) {
    publish_status(MakeStatus(0.01 * i, Pose(1)));
    // The same expression as in the published status, so the doubles can be compared exactly.
    expected_times.push_back(0.01 * i);
    // True for i = 0, 50, ..., 450, which gives 10 mapping states among 500 statuses. The two
    // kinds are compared separately, so their order relative to each other is left open.
    if (i % 50 == 0) {
      engine_data::SparseMappingState state;
      state.map_revision = i;
      publish_mapping(state);
      expected_revisions.push_back(i);
    }
  }
  scheduler->WaitForIdle();
  std::lock_guard<std::mutex> lock(pose_manager.mutex);
  EXPECT_EQ(pose_manager.status_times, expected_times);
  EXPECT_EQ(pose_manager.mapping_revisions, expected_revisions);
}

TEST(PoseManagerGraphTest, WorldNodeChangesArePublished) {
  // Everything the subscribers touch outlives the graph and its workers.
  std::unique_ptr<PoseManager> pose_manager = testing_util::MakePoseManager();
  std::mutex mutex;
  std::vector<const PoseNode*> received;
  auto scheduler = std::make_shared<SchedulerPriority>(1, 1);
  NamedChannelGraph graph(scheduler);
  SetupPoseManagerGraph(&graph, pose_manager.get());
  graph.Subscribe("PoseManager World Update", channels::WORLD_POSE_NODE_CHANGED(),
                  std::function<void(const PoseNode* const&)>([&](const PoseNode* const& node) {
                    std::lock_guard<std::mutex> lock(mutex);
                    received.push_back(node);
                  }),
                  {0, 1});
  // The first running status finds no world node, creates the odometry node and reports it. The
  // second finds one already set and reports nothing, so two statuses give one message.
  graph.GetPublisher("test", channels::VIO_STATUS())(MakeStatus(1.0, Pose(1)));
  graph.GetPublisher("test", channels::VIO_STATUS())(MakeStatus(1.1, Pose(2)));
  scheduler->WaitForIdle();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->kind(), PoseNode::kVioFrame);
  EXPECT_EQ(pose_manager->NumVioNodes(), 1u);
}

TEST(PoseManagerGraphDeathTest, NullGraphOrPoseManagerIsFatal) {
  RecordingPoseManager pose_manager;
  // The pattern is matched against the dying child process's error output. Its middle part is the
  // text of the CHECK condition, so renaming the parameter breaks the match.
  EXPECT_DEATH(SetupPoseManagerGraph(nullptr, &pose_manager),
               "Check failed: named_channel_graph Passed NamedChannelGraph is not valid!");
  NamedChannelGraph graph(/*synchronous=*/true);
  EXPECT_DEATH(SetupPoseManagerGraph(&graph, nullptr),
               "Check failed: pose_manager Passed PoseManager is not valid!");
}

// IMU samples on one thread, statuses and map corrections through the scheduler's workers,
// queries and anchors on a third; run under ThreadSanitizer it shows no race and no deadlock.
TEST(PoseManagerGraphTest, ThreeThreadsShareThePoseManager) {
  constexpr int kSamples = 2000;        // 10 s at 200 Hz
  constexpr int kSamplesPerStatus = 7;  // about 30 Hz
  std::unique_ptr<PoseManager> pose_manager = testing_util::MakePoseManager();
  // Atomic because a worker stores it while the session thread reads it.
  std::atomic<const PoseNode*> world{nullptr};
  Latch world_known(1);
  auto scheduler = std::make_shared<SchedulerPriority>(1, 1);
  NamedChannelGraph graph(scheduler);
  SetupPoseManagerGraph(&graph, pose_manager.get());
  graph.Subscribe("PoseManager World Update", channels::WORLD_POSE_NODE_CHANGED(),
                  std::function<void(const PoseNode* const&)>([&](const PoseNode* const& node) {
                    // Stored before the count down, so the session thread never wakes to a null
                    // world; GetDevicePose and GetPoseNodePose abort on a null base.
                    world.store(node);
                    world_known.CountDown();
                  }),
                  {0, 1});
  auto publish_imu = graph.GetPublisher("imu", channels::IMU_MEASUREMENTS());
  auto publish_status = graph.GetPublisher("odometry", channels::VIO_STATUS());
  auto publish_mapping = graph.GetPublisher("mapping", channels::SPARSE_MAPPING_STATUS());

  std::atomic<int> samples_published{0};
  // The latches chain the start: 11 samples, then the first status, then the world node, and only
  // then the queries.
  Latch imu_started(1);
  std::thread imu([&] {
    for (int i = 0; i < kSamples; ++i) {
      publish_imu(MakeImu(0.005 * i, Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(0, 0, 9.81)));
      // Counted after publishing. IMU delivery is synchronous, so a reader that sees n knows the
      // pose manager already has sample n - 1.
      samples_published.store(i + 1);
      if (i == 10) imu_started.CountDown();
    }
  });

  const generic::UniqueId map_id(5, 6);
  std::thread odometry([&] {
    imu_started.Wait();
    int revision = 0;
    // The last k is 285 (285 * 7 = 1995), so 286 statuses go out, 35 ms apart in message time.
    for (int k = 0; k * kSamplesPerStatus < kSamples; ++k) {
      const double t = 0.005 * k * kSamplesPerStatus;
      auto status = MakeStatus(t, Pose(k % 20));
      // The revision stays 0 until the first mapping state at k = 9, so statuses 0 to 9 carry no
      // localization. From k = 10 on, status 2 makes the pose manager connect the odometry node to
      // the map, which can change the world node while the session thread is querying.
      if (revision > 0) {
        status->localization_result.status = 2;
        status->localization_result.map_id = map_id;
        status->localization_result.tarnel_T_vio = Pose(3);
      }
      publish_status(status);
      if (k % 10 == 9) {
        // Keyframes a few statuses back; some may not have reached the pose manager yet.
        engine_data::SparseMappingState state;
        // Status 2 together with base_frame_id 1 gets the keyframes past the filters in
        // OnSparseMappingState; otherwise it would return before updating them.
        state.status = 2;
        state.map_id = map_id;
        state.map_revision = revision++;
        // At k = 9 these are statuses 1, 5 and 8, at 0.035, 0.175 and 0.28 s.
        for (int j : {k - 8, k - 4, k - 1}) {
          engine_data::SparseMappingState::MapKeyframe keyframe;
          // The same product in the same order as the status time, so both round to the same
          // double.
          keyframe.timestamp = 0.005 * j * kSamplesPerStatus;
          keyframe.base_frame_id = 1;
          keyframe.target_frame_id = 5;
          keyframe.pose = Pose(j % 20);
          state.map_keyframes.push_back(keyframe);
        }
        publish_mapping(state);
      }
    }
  });

  std::thread session([&] {
    world_known.Wait();
    std::vector<AnchorNode*> anchors;
    for (int i = 0; i < 400; ++i) {
      // 50 ms behind the newest sample, well inside the one-second window even if more samples
      // arrive before the query. At least 11 samples are out by now, so the earliest t is about
      // 0.05 - 0.05 = 0 s.
      const double t = 0.005 * (samples_published.load() - 1) - 0.05;
      TypedTransformation<double> world_T_device, world_T_anchor;
      const PoseNode* base = world.load();
      // The result is ignored: a query may fail if the IMU thread has run far ahead, and this test
      // is about threading, not pose values.
      pose_manager->GetDevicePose(base, &world_T_device, t);
      if (AnchorNode* anchor = pose_manager->CreateAnchorNode(t)) anchors.push_back(anchor);
      for (AnchorNode* anchor : anchors) pose_manager->GetAnchorPose(anchor, base, &world_T_anchor);
      pose_manager->GetPoseNodePose(base, base, &world_T_device);
      // The sixth anchor pushes out the oldest. Its pointer leaves the list at once, so no later
      // pass queries a removed anchor.
      if (anchors.size() > 5) {
        pose_manager->RemoveAnchorNode(anchors.front());
        anchors.erase(anchors.begin());
      }
    }
    for (AnchorNode* anchor : anchors) pose_manager->RemoveAnchorNode(anchor);
  });

  imu.join();
  odometry.join();
  session.join();
  // Waits only after the publishing threads have joined, as they could otherwise still add work.
  scheduler->WaitForIdle();
  // Each anchor created was also removed, either in the loop or after it.
  EXPECT_EQ(pose_manager->NumAnchors(), 0u);
  EXPECT_GT(pose_manager->NumKeyframeNodes(), 0u);
}

}  // namespace
}  // namespace pose_manager
