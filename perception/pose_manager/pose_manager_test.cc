#include "perception/pose_manager/pose_manager.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perception/pose_manager/testing/pose_manager_test_util.h"

namespace pose_manager {
namespace {

using geometry_toolbox::TypedTransformation;
using testing_util::ExpectSamePose;
using testing_util::MakeImu;
using testing_util::MakePoseManager;
using testing_util::MakeStatus;
using testing_util::Pose;
using testing_util::RunId;

constexpr int kInfo = 4;
constexpr int kWarning = 5;
constexpr int kError = 6;
const generic::UniqueId kMapId(77, 78);

bool Logged(android_stand_in::ScopedLogCapture* capture, int priority, const std::string& text) {
  return capture->Contains(priority, text);
}

engine_data::SparseMappingState MappingState(int32_t status, const std::vector<double>& times,
                                             const std::vector<TypedTransformation<double>>& poses,
                                             int32_t selected = 1) {
  engine_data::SparseMappingState state;
  state.status = status;
  state.map_id = kMapId;
  state.map_revision = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    engine_data::SparseMappingState::MapKeyframe keyframe;
    keyframe.timestamp = times[i];
    keyframe.base_frame_id = selected;
    keyframe.target_frame_id = 5;
    keyframe.pose = poses[i];
    state.map_keyframes.push_back(keyframe);
  }
  return state;
}

// Records the world nodes announced.
struct WorldNodes {
  std::vector<const PoseNode*> nodes;
  void Attach(PoseManager* pose_manager) {
    pose_manager->SetWorldPoseNodeChangedCallback(
        [this](const PoseNode* node) { nodes.push_back(node); });
  }
};

TEST(PoseManagerTest, QueriesReachOnlyTheLastSecondOfImuTime) {
  struct Case {
    bool imu;  // the latest sample at 10.0 s
    double t;
    bool valid;
  };
  const std::vector<Case> cases = {{false, 0.0, false},     {false, 10.0, false},
                                   {true, 10.0, true},      {true, 9.0000001, true},
                                   {true, 9.0, false},      {true, 10.0001, true},
                                   {true, 10.019, true},    {true, 10.021, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t << (c.imu ? " after IMU" : " before IMU"));
    std::unique_ptr<PoseManager> pose_manager = MakePoseManager();
    if (c.imu) pose_manager->OnImuMeasurement(MakeImu(10.0));
    PoseNode base(PoseNode::kVioFrame);
    android_stand_in::ScopedLogCapture capture;
    TypedTransformation<double> result = Pose(1);
    // Before the first running status: a valid instant says why, an invalid one is silent.
    EXPECT_FALSE(pose_manager->GetDevicePose(&base, &result, c.t));
    ExpectSamePose(result, Pose(1));
    EXPECT_EQ(Logged(&capture, kWarning, "VIO is not tracking."), c.valid);
    capture.Entries();
    android_stand_in::ScopedLogCapture anchor_capture;
    EXPECT_EQ(pose_manager->CreateAnchorNode(c.t), nullptr);
    EXPECT_EQ(Logged(&anchor_capture, kError, "query_timestamp_s is not in the valid range."),
              !c.valid);
    EXPECT_FALSE(Logged(&anchor_capture, kWarning, "VIO is not tracking."));
  }
}

TEST(PoseManagerTest, AnnouncesEachNewWorldNodeOnce) {
  std::unique_ptr<PoseManager> pose_manager = MakePoseManager();
  WorldNodes world;
  world.Attach(pose_manager.get());
  pose_manager->OnVioStatus(MakeStatus(1.0, Pose(1)));
  ASSERT_EQ(world.nodes.size(), 1u);
  const PoseNode* first_vio = world.nodes[0];
  EXPECT_EQ(first_vio->kind(), PoseNode::kVioFrame);
  pose_manager->OnVioStatus(MakeStatus(1.1, Pose(2)));
  EXPECT_EQ(world.nodes.size(), 1u);

  // Localised on the mapping's current frame: that frame becomes the world, once.
  pose_manager->OnSparseMappingState(MappingState(2, {}, {}));
  auto localized = MakeStatus(1.2, Pose(3));
  localized->localization_result.status = 2;
  localized->localization_result.map_id = kMapId;
  localized->localization_result.tag = 0;
  localized->localization_result.tarnel_T_vio = Pose(4);
  {
    android_stand_in::ScopedLogCapture capture;
    pose_manager->OnVioStatus(localized);
    // What moves the reported world is told with its source and instant (the newest keyframe
    // before the status).
    EXPECT_TRUE(Logged(&capture, kInfo, "World frame moved at 1.1 s by "));
    EXPECT_TRUE(Logged(&capture, kInfo, " deg: the world node changed"));
  }
  ASSERT_EQ(world.nodes.size(), 2u);
  const PoseNode* map_frame = world.nodes[1];
  EXPECT_EQ(map_frame->kind(), PoseNode::kPersistentFrame);
  TypedTransformation<double> map_T_vio;
  ASSERT_TRUE(pose_manager->GetPoseNodePose(first_vio, map_frame, &map_T_vio));
  ExpectSamePose(map_T_vio, Pose(4));
  localized = std::make_shared<engine_data::VioStatus>(*localized);
  localized->state.timestamp = 1.3;
  android_stand_in::ScopedLogCapture capture;
  pose_manager->OnVioStatus(localized);
  EXPECT_EQ(world.nodes.size(), 2u);
  EXPECT_FALSE(Logged(&capture, kInfo, "World frame moved"));

  // A new run: nothing until it runs, then its own odometry frame.
  pose_manager->OnVioStatus(MakeStatus(1.4, Pose(5), RunId(2), engine_data::kInitializing));
  EXPECT_EQ(world.nodes.size(), 2u);
  pose_manager->OnVioStatus(MakeStatus(1.5, Pose(6), RunId(2)));
  ASSERT_EQ(world.nodes.size(), 3u);
  EXPECT_EQ(world.nodes[2]->kind(), PoseNode::kVioFrame);
  EXPECT_NE(world.nodes[2], first_vio);
  EXPECT_EQ(pose_manager->NumVioNodes(), 2u);
}

// Once the odometry stops running (lost, or starting again), no instant past its last running
// state is answered: integrated on from that state without corrections, the pose would run away
// while reported as tracked. Instants between its keyframes still are, and so is every instant
// again from its next running status on.
TEST(PoseManagerTest, NoExtrapolationOnceTheOdometryStopsRunning) {
  for (int32_t stopped :
       {engine_data::kInitializing, engine_data::kTrackingLost, engine_data::kRecovering}) {
    SCOPED_TRACE(stopped);
    std::unique_ptr<PoseManager> pose_manager = MakePoseManager();
    WorldNodes world;
    world.Attach(pose_manager.get());
    for (int i = 0; i <= 10; ++i) pose_manager->OnImuMeasurement(MakeImu(1.0 + 0.01 * i));
    pose_manager->OnVioStatus(MakeStatus(1.0, Pose(1)));
    pose_manager->OnVioStatus(MakeStatus(1.1, Pose(2)));
    for (int i = 11; i <= 40; ++i) pose_manager->OnImuMeasurement(MakeImu(1.0 + 0.01 * i));
    ASSERT_EQ(world.nodes.size(), 1u);
    const PoseNode* vio = world.nodes[0];
    TypedTransformation<double> pose;
    EXPECT_TRUE(pose_manager->GetDevicePose(vio, &pose, 1.2));
    pose_manager->OnVioStatus(MakeStatus(1.2, Pose(3), RunId(1), stopped));
    EXPECT_FALSE(pose_manager->GetDevicePose(vio, &pose, 1.2));
    EXPECT_FALSE(pose_manager->GetDevicePose(vio, &pose, 1.35));
    EXPECT_TRUE(pose_manager->GetDevicePose(vio, &pose, 1.05));
    pose_manager->OnVioStatus(MakeStatus(1.3, Pose(4)));
    EXPECT_TRUE(pose_manager->GetDevicePose(vio, &pose, 1.35));
  }
}

// A frame is queried a few milliseconds after its instant, when the IMU sample at or after it may
// not have arrived: a 100 Hz sensor's next sample, or samples that reach the runtime 10 ms late.
// Every 30 Hz frame gets a pose, the one its samples give once they are in.
TEST(PoseManagerTest, FramesAheadOfTheNewestSampleAreAnswered) {
  struct Case {
    double rate_hz;
    double delay_s;  // a sample reaches the pose manager this long after its instant
  };
  for (const Case& c : {Case{100, 0.0}, Case{100, 0.01}, Case{200, 0.01}}) {
    SCOPED_TRACE(testing::Message() << c.rate_hz << " Hz, " << c.delay_s << " s late");
    // Turning about the vertical at a varying rate while moving at 0.4 m/s.
    const auto sample = [&](int i) {
      const double t = i / c.rate_hz;
      return MakeImu(t, Eigen::Vector3d(0, 0, 0.5 + 0.3 * std::sin(2 * M_PI * t)),
                     Eigen::Vector3d(0, 0, 9.81));
    };
    auto status = MakeStatus(0.0, TypedTransformation<double>());
    status->state.imu_biases_and_velocity.segment<3>(3) << 0.4, 0.0, 0.0;
    std::unique_ptr<PoseManager> live = MakePoseManager(), complete = MakePoseManager();
    WorldNodes live_world, complete_world;
    live_world.Attach(live.get());
    complete_world.Attach(complete.get());
    int next = -2;
    for (; next <= 0; ++next) live->OnImuMeasurement(sample(next));
    live->OnVioStatus(status);
    for (int i = -2; i <= c.rate_hz; ++i) complete->OnImuMeasurement(sample(i));
    complete->OnVioStatus(status);

    for (int frame = 1; frame <= 28; ++frame) {
      const double t = frame / 30.0;
      const double queried_at = t + 0.005;
      while (sample(next).timestamp + c.delay_s <= queried_at) live->OnImuMeasurement(sample(next++));
      TypedTransformation<double> got, expected;
      ASSERT_TRUE(live->GetDevicePose(live_world.nodes[0], &got, t)) << t;
      ASSERT_TRUE(complete->GetDevicePose(complete_world.nodes[0], &expected, t));
      ExpectSamePose(got, expected, 1e-3);
      EXPECT_NE(live->CreateAnchorNode(t), nullptr);
    }
    // Beyond 20 ms past the newest sample nothing is answered.
    TypedTransformation<double> pose;
    EXPECT_FALSE(live->GetDevicePose(live_world.nodes[0], &pose,
                                     sample(next - 1).timestamp + 0.021));
  }
}

// The first correction can be handled before the first status it was made from.
TEST(PoseManagerTest, CorrectionBeforeAnyStatusIsSkipped) {
  std::unique_ptr<PoseManager> pose_manager = MakePoseManager();
  android_stand_in::ScopedLogCapture capture;
  pose_manager->OnSparseMappingState(MappingState(2, {1.0}, {Pose(1)}));
  EXPECT_TRUE(Logged(&capture, kWarning, "No keyframe nodes yet; the map keyframes are skipped."));
  pose_manager->OnVioStatus(MakeStatus(1.0, Pose(1)));
  EXPECT_EQ(pose_manager->NumKeyframeNodes(), 1u);
}

TEST(PoseManagerTest, CallbackMayQueryThePoseManager) {
  std::unique_ptr<PoseManager> pose_manager = MakePoseManager();
  pose_manager->OnImuMeasurement(MakeImu(1.0));
  bool queried = false;
  pose_manager->SetWorldPoseNodeChangedCallback([&](const PoseNode* node) {
    TypedTransformation<double> world_T_device;
    queried = pose_manager->GetDevicePose(node, &world_T_device, 1.0);
    pose_manager->NumKeyframeNodes();
  });
  pose_manager->OnVioStatus(MakeStatus(1.0, Pose(1)));
  EXPECT_TRUE(queried);
}

// Keyframes at 2.6, 2.7 and 3.0 s, the last one localised on the mapping's current frame.
class PoseManagerMapTest : public testing::Test {
 protected:
  void SetUp() override {
    world_.Attach(pose_manager_.get());
    pose_manager_->OnImuMeasurement(MakeImu(3.05));
    pose_manager_->OnSparseMappingState(MappingState(2, {}, {}));
    for (double t : {2.6, 2.7, 3.0}) {
      auto status = MakeStatus(t, VioPose(t));
      if (t == 3.0) {
        status->localization_result.status = 2;
        status->localization_result.map_id = kMapId;
        status->localization_result.tarnel_T_vio = tarnel_T_vio_;
      }
      pose_manager_->OnVioStatus(status);
    }
    ASSERT_EQ(world_.nodes.size(), 2u);
  }
  static TypedTransformation<double> VioPose(double t) { return Pose(static_cast<int>(t * 10)); }
  const PoseNode* world() const { return world_.nodes.back(); }
  // The mapping's poses of the keyframes at 2.6 and 3.0 s, moved by `correction`.
  engine_data::SparseMappingState Corrected(const TypedTransformation<double>& correction,
                                            int32_t status = 2, int32_t selected = 1) {
    return MappingState(status, {2.6, 3.0},
                        {correction * tarnel_T_vio_ * VioPose(2.6),
                         correction * tarnel_T_vio_ * VioPose(3.0)},
                        selected);
  }

  std::unique_ptr<PoseManager> pose_manager_ = MakePoseManager();
  WorldNodes world_;
  const TypedTransformation<double> tarnel_T_vio_ = Pose(9);
};

TEST_F(PoseManagerMapTest, AnchorsMoveByTheirKeyframesCorrection) {
  AnchorNode* relinked = pose_manager_->CreateAnchorNode(2.7);  // a keyframe the map drops
  AnchorNode* matched = pose_manager_->CreateAnchorNode(2.95);  // on the 3.0 s keyframe
  ASSERT_NE(relinked, nullptr);
  ASSERT_NE(matched, nullptr);
  EXPECT_EQ(matched->keyframe()->timestamp_s, 3.0);
  TypedTransformation<double> before[2], after;
  ASSERT_TRUE(pose_manager_->GetAnchorPose(relinked, world(), &before[0]));
  ASSERT_TRUE(pose_manager_->GetAnchorPose(matched, world(), &before[1]));
  ExpectSamePose(before[0], tarnel_T_vio_ * VioPose(2.7));

  // Corrections that carry no new keyframe poses change nothing.
  pose_manager_->OnSparseMappingState(Corrected(Pose(20), /*status=*/3));
  pose_manager_->OnSparseMappingState(Corrected(Pose(20), 2, /*selected=*/0));
  ASSERT_TRUE(pose_manager_->GetAnchorPose(relinked, world(), &after));
  ExpectSamePose(after, before[0]);
  EXPECT_EQ(pose_manager_->NumKeyframeNodes(), 3u);

  // Each correction moves both anchors by exactly that correction, the later one replacing the
  // earlier.
  for (int correction : {21, 22}) {
    SCOPED_TRACE(correction);
    pose_manager_->OnSparseMappingState(Corrected(Pose(correction)));
    EXPECT_EQ(pose_manager_->NumKeyframeNodes(), 3u);  // the anchored keyframe stays
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pose_manager_->GetAnchorPose(i == 0 ? relinked : matched, world(), &after));
      ExpectSamePose(after, Pose(correction) * before[i], 1e-9);
    }
  }
  pose_manager_->RemoveAnchorNode(relinked);
  pose_manager_->RemoveAnchorNode(matched);
  EXPECT_EQ(pose_manager_->NumAnchors(), 0u);
}

// The device node of the last query hangs off a keyframe that a correction then discards; the
// next anchor must not read it (AddressSanitizer shows a use after free otherwise).
TEST_F(PoseManagerMapTest, CorrectionThatDiscardsTheQueriedKeyframeForgetsIt) {
  TypedTransformation<double> world_T_device;
  ASSERT_TRUE(pose_manager_->GetDevicePose(world(), &world_T_device, 2.7));
  pose_manager_->OnSparseMappingState(Corrected(TypedTransformation<double>()));
  EXPECT_EQ(pose_manager_->NumKeyframeNodes(), 2u);
  AnchorNode* anchor = pose_manager_->CreateAnchorNode(2.7);
  ASSERT_NE(anchor, nullptr);
  EXPECT_EQ(anchor->keyframe()->timestamp_s, 2.6);
  TypedTransformation<double> world_T_anchor;
  ASSERT_TRUE(pose_manager_->GetDevicePose(world(), &world_T_device, 2.7));
  ASSERT_TRUE(pose_manager_->GetAnchorPose(anchor, world(), &world_T_anchor));
  ExpectSamePose(world_T_anchor, world_T_device, 1e-9);
}

// A query at 2.68 s hangs off the 2.7 s keyframe; an anchor at exactly 2.7 s is the device at
// 2.7 s, not at 2.68 s.
TEST_F(PoseManagerMapTest, AnchorTakesTheDevicePoseOfItsOwnInstant) {
  TypedTransformation<double> world_T_device;
  ASSERT_TRUE(pose_manager_->GetDevicePose(world(), &world_T_device, 2.68));
  AnchorNode* anchor = pose_manager_->CreateAnchorNode(2.7);
  ASSERT_NE(anchor, nullptr);
  TypedTransformation<double> world_T_anchor;
  ASSERT_TRUE(pose_manager_->GetAnchorPose(anchor, world(), &world_T_anchor));
  ExpectSamePose(world_T_anchor, tarnel_T_vio_ * VioPose(2.7), 1e-9);
}

TEST(PoseManagerDeathTest, BrokenCallerContractsAreFatal) {
  std::unique_ptr<PoseManager> pose_manager = MakePoseManager();
  PoseNode node(PoseNode::kVioFrame);
  TypedTransformation<double> result;
  EXPECT_DEATH(pose_manager->GetDevicePose(&node, nullptr, 0.0), "Check failed: result ");
  EXPECT_DEATH(pose_manager->GetPoseNodePose(nullptr, &node, &result),
               "Check failed: target_pose_node ");
  EXPECT_DEATH(pose_manager->GetPoseNodePose(&node, nullptr, &result),
               "Check failed: base_pose_node ");
  EXPECT_DEATH(pose_manager->GetAnchorPose(nullptr, &node, &result),
               "Check failed: target_anchor_node ");
  EXPECT_DEATH(pose_manager->OnVioStatus(nullptr),
               "Check failed: vio_status.get\\(\\) Passed VioStatus is not valid");
  EXPECT_DEATH(pose_manager->RemoveAnchorNode(nullptr), "Passed AnchorNode pointer is invalid");
}

}  // namespace
}  // namespace pose_manager
