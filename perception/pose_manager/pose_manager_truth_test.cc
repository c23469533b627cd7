// The pose manager on the synthetic world's noise-free IMU, with odometry statuses made from its
// ground truth at the camera rate.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "perception/pose_manager/pose_manager.h"
#include "perception/pose_manager/testing/pose_manager_test_util.h"
#include "testing/synthetic/generator.h"

namespace pose_manager {
namespace {

using geometry_toolbox::TypedTransformation;
using testing_util::RotationError;

// Added to each scene time, so the manager sees 100.0 at the sequence start.
constexpr double kClockOffset = 100.0;  // seconds on the IMU clock at the sequence start

// Replays one synthetic scene into a pose manager. The statuses carry the scene's true poses, so
// the odometry frame coincides with the scene's global frame and answers compare directly with
// Truth.
class PoseManagerTruthTest : public testing::Test {
 protected:
  PoseManagerTruthTest() : scene_(Options()) {
    scene_.SimulateImu(&samples_, &truth_);
    frames_ = scene_.FrameTimes();
    testing_util::StandInProvider provider;
    // The magnitude the scene simulates, along negative z; a mismatch would make the forward
    // integration drift.
    provider.gravity = Eigen::Vector3d(0, 0, -Options().gravity);
    pose_manager_ = CreatePoseManager(provider);
    pose_manager_->SetWorldPoseNodeChangedCallback(
        [this](const PoseNode* node) { world_ = node; });
  }

  static replay::SyntheticOptions Options() {
    replay::SyntheticOptions options;
    options.noise = replay::NoisePreset::kClean;
    options.imu_rate_hz = 200;
    options.camera_rate_hz = 30;
    options.duration_s = 3.0;
    return options;
  }

  // Subtracts in integer nanoseconds first; 5 ms after the start becomes 100.005.
  double Seconds(int64_t t_ns) const {
    return replay::NanosecondsToSeconds(t_ns - scene_.options().start_ns) + kClockOffset;
  }
  TypedTransformation<double> Truth(int64_t t_ns) const {
    const replay::TrajectoryState s = scene_.StateAt(t_ns);
    return TypedTransformation<double>(geometry_toolbox::QuaternionInverse(s.I_q_G), s.G_p_I);
  }
  std::shared_ptr<engine_data::VioStatus> StatusAt(int64_t t_ns) const {
    const replay::TrajectoryState s = scene_.StateAt(t_ns);
    auto status = testing_util::MakeStatus(Seconds(t_ns), Truth(t_ns));
    // Forward integration starts from this velocity, so it has to be the true one at the frame's
    // instant.
    status->state.imu_biases_and_velocity.segment<3>(3) = s.G_v_I;
    return status;
  }

  // Feeds IMU samples up to `until_ns` and every frame's status once the IMU is `latency_ns` past
  // it, up to the last frame at or before `last_frame_ns`.
  void Feed(int64_t until_ns, int64_t last_frame_ns, int64_t latency_ns) {
    // Both cursors persist, so a later call resumes where the last one stopped.
    for (; next_sample_ < samples_.size() && samples_[next_sample_].t_ns <= until_ns;
         ++next_sample_) {
      const replay::ImuSample& s = samples_[next_sample_];
      pose_manager_->OnImuMeasurement(testing_util::MakeImu(Seconds(s.t_ns), s.gyro, s.accel));
      // The sample goes in before the statuses it releases. With samples every 5 ms and 40 ms
      // latency, a frame at 33 ms waits for the 75 ms sample.
      while (next_frame_ < frames_.size() && frames_[next_frame_] <= last_frame_ns &&
             frames_[next_frame_] + latency_ns <= s.t_ns) {
        pose_manager_->OnVioStatus(StatusAt(frames_[next_frame_++]));
      }
    }
  }

  replay::SyntheticScene scene_;
  replay::AlignedVector<replay::ImuSample> samples_;
  replay::AlignedVector<replay::GroundTruthState> truth_;
  std::vector<int64_t> frames_;
  size_t next_sample_ = 0, next_frame_ = 0;
  std::unique_ptr<PoseManager> pose_manager_;
  const PoseNode* world_ = nullptr;
};

TEST_F(PoseManagerTruthTest, FollowsTheTruthBetweenKeyframesAndForwardIntegrated) {
  const int64_t kMs = 1000000;
  const int64_t last_frame = frames_[frames_.size() / 2];
  // The 20 ms beyond the latency leave room for the sample that releases the last frame's status.
  Feed(last_frame + 60 * kMs, last_frame, 40 * kMs);
  ASSERT_NE(world_, nullptr);
  ASSERT_EQ(frames_[next_frame_ - 1], last_frame);

  // Between keyframes: the chord error of interpolating a smooth path, max|p''| dt^2 / 8.
  const double dt = 1.0 / Options().camera_rate_hz;
  double max_acceleration = 0.0;
  for (int64_t t = frames_.front(); t <= frames_.back(); t += kMs) {
    max_acceleration = std::max(max_acceleration, scene_.StateAt(t).G_a_I.norm());
  }
  // At 1 m/s^2 and 30 Hz this is 1 / 900 / 8, about 0.14 mm.
  const double bound = max_acceleration * dt * dt / 8;
  int checked = 0;
  // The newest sample is at most 60 ms past the last frame, so the oldest query lies at most 960
  // ms back, within the answered second. Steps of 7 ms give 129 instants.
  for (int64_t t = last_frame - 900 * kMs; t <= last_frame; t += 7 * kMs) {
    TypedTransformation<double> world_T_device;
    ASSERT_TRUE(pose_manager_->GetDevicePose(world_, &world_T_device, Seconds(t))) << t;
    EXPECT_LT((world_T_device.translation() - Truth(t).translation()).norm(), bound) << t;
    ++checked;
  }
  EXPECT_GT(checked, 100);

  // After the newest keyframe, integrated forward for up to a second.
  Feed(last_frame + 1000 * kMs, last_frame, 40 * kMs);
  double worst_position = 0.0, worst_rotation = 0.0;
  // No status has followed the last frame, so one keyframe's state is integrated throughout.
  // Starting 1 ms after it keeps the first query at most 999 ms behind the newest sample.
  for (int64_t t = last_frame + kMs; t <= samples_[next_sample_ - 1].t_ns; t += 3 * kMs) {
    TypedTransformation<double> world_T_device;
    ASSERT_TRUE(pose_manager_->GetDevicePose(world_, &world_T_device, Seconds(t))) << t;
    worst_position = std::max(worst_position,
                              (world_T_device.translation() - Truth(t).translation()).norm());
    worst_rotation = std::max(worst_rotation, RotationError(world_T_device, Truth(t)));
  }
  // Stored in whole micrometres and microradians; the limits below are 1000 and 200 in these
  // units.
  RecordProperty("worst_position_um", static_cast<int>(worst_position * 1e6));
  RecordProperty("worst_rotation_urad", static_cast<int>(worst_rotation * 1e6));
  RecordProperty("chord_bound_um", static_cast<int>(bound * 1e6));
  EXPECT_LT(worst_position, 1e-3);
  EXPECT_LT(worst_rotation, 2e-4);
  // A sample stream that ended early would shorten the loop above and let the limits pass on less
  // integration.
  EXPECT_GT(samples_[next_sample_ - 1].t_ns, last_frame + 990 * kMs);
}

}  // namespace
}  // namespace pose_manager
