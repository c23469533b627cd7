// Starting the window and running the per-frame sequence on the synthetic front end.

#include <cmath>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"
#include "perception/odometry/visual_inertial_odometry/src/odometry_test_support.h"
#include "replay/synthetic/generator.h"
#include "testing/log_lines.h"
#include "testing/motion_track_emulator.h"
#include "testing/trajectory_evaluation.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ImuMeasurement;
using testing_vio::MotionTrackEmulator;
using testing_vio::MotionTrackEmulatorOptions;

constexpr int kLogInfo = 4;

// The truth of the first frames as the bundle-adjustment initialiser would hand them over.
struct WindowStart {
  BaStateVectors states;
  std::vector<std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>> images;
  std::vector<engine_data::ImuMeasurementVector> imu_between;
  std::deque<ImuMeasurement> imu_buffer;  // the data manager's: from the last image on
};

WindowStart TruthStart(const MotionTrackEmulator& emulator, size_t frames) {
  WindowStart start;
  const std::vector<double>& t = emulator.frame_times();
  for (size_t k = 0; k < frames; ++k) {
    const testing_vio::TruthSample truth = emulator.TruthAt(t[k]);
    imu_integrator::StateVector x;
    x.segment<4>(imu_integrator::kStateQ) = truth.I_q_G;
    x.segment<3>(imu_integrator::kStateBg) = emulator.GyroBiasAt(t[k]);
    x.segment<3>(imu_integrator::kStateV) = truth.G_v_I;
    x.segment<3>(imu_integrator::kStateBa) = emulator.AccelBiasAt(t[k]);
    x.segment<3>(imu_integrator::kStateP) = truth.G_p_I;
    start.states.push_back(x);
    start.images.push_back(emulator.Frame(k));
    start.imu_between.push_back(k == 0 ? engine_data::ImuMeasurementVector()
                                       : emulator.ImuBetween(t[k - 1], t[k]));
  }
  for (const ImuMeasurement& m : emulator.imu()) {
    if (m.timestamp > t[frames - 1]) start.imu_buffer.push_back(m);
  }
  return start;
}

std::unique_ptr<VisualInertialFilter> StartedFilter(const MotionTrackEmulator& emulator,
                                                    size_t frames, bool map_based,
                                                    WindowStart* start) {
  FilterConfig config = CreateFilterConfigFromFlags();
  auto filter = std::make_unique<VisualInertialFilter>(emulator.calibration_provider(), config,
                                                       DefaultInitializationConfig(),
                                                       std::vector<int>{0});
  *start = TruthStart(emulator, frames);
  filter->InitializeSlidingWindow(map_based, start->states, {emulator.I_T_C()}, start->images,
                                  start->imu_between, &start->imu_buffer);
  return filter;
}

TEST(FilterSequenceTest, WindowStartReplaysTheLastFrames) {
  const MotionTrackEmulator emulator{MotionTrackEmulatorOptions()};
  struct Case {
    size_t frames;
    uint64_t clones;
  };
  for (const Case& c : {Case{8, 4}, Case{3, 2}}) {
    SCOPED_TRACE(c.frames);
    WindowStart start, map_start;
    android_stand_in::ScopedLogCapture capture;
    auto filter = StartedFilter(emulator, c.frames, false, &start);
    EXPECT_EQ(filter->local_loop_closure().size(), 0);
    EXPECT_TRUE(testing::LoggedExactly(
        &capture, kLogInfo,
        "VIO sliding window is initialized, with sliding window size " +
            std::to_string(c.clones)));
    EXPECT_EQ(filter->clone_number(), c.clones);
    EXPECT_EQ(filter->status(), VisualInertialFilter::kStatusInitialized);
    EXPECT_EQ(filter->active_image_measurements().size(), c.clones);
    // The stamped clones are the replayed frames, in order.
    const std::vector<double>& t = emulator.frame_times();
    for (uint64_t k = 0; k < c.clones; ++k) {
      Eigen::Vector4d q;
      Eigen::Vector3d p;
      int index = -1;
      const size_t frame = c.frames - c.clones + k;
      ASSERT_TRUE(filter->GetClonePose(start.images[frame]->feature_measurements[0].id, &q, &p,
                                       &index));
      EXPECT_EQ(index, static_cast<int>(k));
      EXPECT_NEAR(filter->vio_state().keyframes[index].timestamp, t[frame], 1e-9);
    }

    // Not map-based: the newest pose's first two orientation variances are widened.
    auto map_based = StartedFilter(emulator, c.frames, true, &map_start);
    const engine_data::VioState& a = filter->vio_state();
    const engine_data::VioState& b = map_based->vio_state();
    const int i = a.keyframes.CovarianceIndex(a.keyframes.newest_index());
    EXPECT_DOUBLE_EQ((*a.covariance)(i, i) - (*b.covariance)(i, i), 4.873878716587338e-05);
    EXPECT_DOUBLE_EQ((*a.covariance)(i + 1, i + 1) - (*b.covariance)(i + 1, i + 1),
                     4.873878716587338e-05);
    EXPECT_DOUBLE_EQ((*a.covariance)(i + 2, i + 2), (*b.covariance)(i + 2, i + 2));
  }
}

TEST(FilterSequenceTest, GravityStartWithoutHint) {
  const MotionTrackEmulator emulator{MotionTrackEmulatorOptions()};
  auto filter = MakeSyntheticFilter(CreateFilterConfigFromFlags());
  const Eigen::Vector3d accel(0.3, -0.2, 9.7);
  filter->InitializeFromGravity(accel);
  EXPECT_EQ(filter->status(), VisualInertialFilter::kStatusInitialized);
  EXPECT_EQ(filter->clone_number(), 0u);
  const engine_data::KeyframeState& newest = filter->vio_state().keyframes.newest();
  EXPECT_EQ(newest.position, Eigen::Vector3d::Zero());
  EXPECT_EQ(newest.orientation, GravityAlignedRotation(*SyntheticCalibrationProvider(), accel));
}

struct RunResult {
  double ate = 0.0;         // m, RMS
  double final_error = 0.0;  // m
  double travel = 0.0;       // m
  int frames = 0;
  int temporal_updates = 0;  // frames whose temporal update succeeded
};

RunResult RunFilter(const MotionTrackEmulatorOptions& options) {
  const MotionTrackEmulator emulator(options);
  WindowStart start;
  auto filter = StartedFilter(emulator, 8, false, &start);
  const std::vector<double>& t = emulator.frame_times();
  const engine_data::KeyframeState& first = filter->vio_state().keyframes[0];
  const testing_vio::TruthSample first_truth = emulator.TruthAt(t[4]);
  const testing_vio::YawGauge gauge =
      testing_vio::GaugeOf(first.orientation, first.position, first_truth.I_q_G,
                           first_truth.G_p_I);
  RunResult result;
  double sum = 0.0;
  int n = 0;
  for (size_t k = 8; k < t.size(); ++k) {
    filter->ProcessImuAndFeatures(emulator.Frame(k), &start.imu_buffer);
    ++result.frames;
    result.temporal_updates += filter->temporal_update_succeeded();
    const Eigen::Vector3d estimate = filter->vio_state().keyframes.newest().position;
    const Eigen::Vector3d truth = gauge.Position(emulator.TruthAt(t[k]).G_p_I);
    const double e = (estimate - truth).norm();
    sum += e * e;
    ++n;
    result.final_error = e;
  }
  result.ate = std::sqrt(sum / n);
  result.travel = filter->travelled_distance();
  return result;
}

TEST(FilterSequenceTest, FollowsTheNoiseFreeTrajectory) {
  MotionTrackEmulatorOptions options;
  options.duration_s = 10.0;
  options.imu_noise = replay::NoisePreset::kClean;
  options.pixel_sigma = 0.0;
  const RunResult run = RunFilter(options);
  std::cout << "noise-free: ATE " << run.ate << " m, final error " << run.final_error
            << " m over " << run.travel << " m; " << run.temporal_updates << " of " << run.frames
            << " frames with a temporal update\n";
  EXPECT_LT(run.ate, 0.01);
  EXPECT_GT(run.temporal_updates, run.frames * 9 / 10);
}

TEST(FilterSequenceTest, FollowsTheNoisyTrajectory) {
  MotionTrackEmulatorOptions options;
  options.duration_s = 10.0;
  const RunResult run = RunFilter(options);
  std::cout << "0.8 px, phone IMU: ATE " << run.ate << " m, final error " << run.final_error
            << " m over " << run.travel << " m; " << run.temporal_updates << " of " << run.frames
            << " frames with a temporal update\n";
  EXPECT_LT(run.ate, 0.01 * run.travel);
  EXPECT_GT(run.temporal_updates, run.frames * 9 / 10);
}

}  // namespace
}  // namespace visual_inertial_odometry
