/*
 * Drives FakeMotionTracking from its script alone, with neither a pose manager nor a plane
 * detection manager to forward to. The first test walks one fake through a chain of states and
 * compares the code and text of each refusal. The others check that callbacks hear only what
 * happens after they are added, and that input functions can still be called once the fake is
 * destroyed.
 */
#include "kx/perception/testing/fake_motion_tracking.h"

#include <functional>
#include <string>

#include "gtest/gtest.h"

namespace kx {
namespace perception {
namespace testing {
namespace {

using pose_manager::PoseNode;

TEST(FakeMotionTracking, ResultsAndTexts) {
  FakeMotionTracking fake;
  MotionTrackingInterface::Transformation pose;
  struct Case {
    std::string name;
    std::function<util::Status()> call;
    int code;
    std::string message;
  };
  // The cases share one fake and run in list order, so each starts from the state the earlier ones
  // left. Moving "pose scripted" before "pose the engine has not", for instance, would give
  // timestamp 1 a pose too early.
  const std::vector<Case> cases = {
      {"pose before a world node", [&] { return fake.GetDevicePose(1, &pose); },
       util::error::UNAVAILABLE, "World node not available. Could not query pose."},
      {"pose under the root node",
       [&] {
         fake.AnnounceWorldNode(PoseNode::kEmpty);
         return fake.GetDevicePose(1, &pose);
       },
       util::error::UNAVAILABLE, "World node not available. Could not query pose."},
      {"pose the engine has not",
       [&] {
         fake.AnnounceWorldNode(PoseNode::kVioFrame);
         return fake.GetDevicePose(1, &pose);
       },
       util::error::UNAVAILABLE, "Could not get pose."},
      {"pose scripted",
       [&] {
         fake.SetDevicePose(1, MotionTrackingInterface::Transformation());
         return fake.GetDevicePose(1, &pose);
       },
       util::error::OK, ""},
      {"anchor node refused",
       [&] {
         fake.FailAnchorNodeCreation(true);
         return fake.CreateAnchorNode(1).status();
       },
       util::error::UNAVAILABLE, "Could not create AnchorNode."},
      {"anchor pose refused",
       [&] {
         // Lifts the refusal set by the previous case; otherwise ValueOrDie below would be called
         // on an error.
         fake.FailAnchorNodeCreation(false);
         auto node = fake.CreateAnchorNode(1);
         fake.FailAnchorPoses(true);
         return fake.GetAnchorPose(node.ValueOrDie(), fake.AnnounceWorldNode(1)).status();
       },
       util::error::UNAVAILABLE, "Could not get pose."},
      {"planes while off", [&] { return fake.GetPlanes().status(); }, util::error::INTERNAL,
       "Could not get planes."},
      {"attach to an unknown plane", [&] { return fake.SetPlaneAnchorAttached(7, true); },
       util::error::INTERNAL, "Can't attach anchor."},
  };
  for (const Case& c : cases) {
    const util::Status status = c.call();
    EXPECT_EQ(status.CanonicalCode(), c.code) << c.name;
    // The text is compared only for failures, so the empty message of the OK case is never looked
    // at.
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), c.message) << c.name;
    }
  }
}

TEST(FakeMotionTracking, CallbacksHearOnlyLaterEvents) {
  FakeMotionTracking fake;
  fake.AnnounceWorldNode(PoseNode::kVioFrame);
  std::vector<const PoseNode*> heard;
  fake.AddWorldPoseNodeChangedCallback([&](const PoseNode* node) { heard.push_back(node); });
  int clouds = 0;
  // Emitted before the callback is added: the count must stay 0 here and reach 1 with the second
  // emit.
  fake.EmitPointCloud(nullptr);
  fake.AddPointCloudCallback([&](const std::shared_ptr<const engine_data::PointCloud>&) { ++clouds; });
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(clouds, 0);
  const PoseNode* next = fake.AnnounceWorldNode(PoseNode::kPersistentFrame);
  fake.EmitPointCloud(nullptr);
  EXPECT_EQ(heard, std::vector<const PoseNode*>{next});
  EXPECT_EQ(clouds, 1);
}

TEST(FakeMotionTracking, InputsOutliveTheFake) {
  auto fake = std::make_unique<FakeMotionTracking>();
  auto imu = fake->RegisterImuInput();
  auto features = fake->RegisterFeaturesInput();
  imu(engine_data::ImuMeasurement());
  EXPECT_EQ(fake->num_imu_samples(), 1);
  // The sample sent above is counted but not logged; only the two registrations appear.
  EXPECT_EQ(fake->calls(),
            (std::vector<std::string>{"RegisterImuInput", "RegisterFeaturesInput"}));
  fake.reset();
  imu(engine_data::ImuMeasurement());
  features(nullptr);
}

}  // namespace
}  // namespace testing
}  // namespace perception
}  // namespace kx
