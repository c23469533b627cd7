#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TESTING_FILTER_RUN_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TESTING_FILTER_RUN_H_

// The filter's tests on the synthetic front end: a window started from the true states of the
// first frames (handed over as the bundle-adjustment initialiser does), then every later frame
// with its IMU samples buffered as the data manager does, with errors against the truth in the
// filter's gauge.

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include <Eigen/Cholesky>

#include "base/geometry_toolbox/quaternion.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"
#include "perception/odometry/visual_inertial_odometry/testing/odometry_test_support.h"
#include "testing/motion_track_emulator.h"
#include "testing/trajectory_evaluation.h"
#include "testing/trajectory_measures.h"

namespace visual_inertial_odometry {

using engine_data::ImuMeasurement;
using testing_vio::MotionTrackEmulator;
using testing_vio::MotionTrackEmulatorOptions;

using FramePtr = std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>;

// The truth of the first frames as the bundle-adjustment initialiser hands them over, and the
// data manager's IMU buffer.
struct WindowStart {
  BaStateVectors states;
  std::vector<FramePtr> images;
  // One fewer than the images: interval j from image j to image j + 1.
  std::vector<engine_data::ImuMeasurementVector> imu_between;
  std::deque<ImuMeasurement> imu_buffer;
  double newest_buffered = -1.0;

  // The data manager's buffering: the frame's samples newer than any buffered before.
  void Buffer(const engine_data::FeatureTracksAndIMUMeasurements& frame) {
    if (frame.imu_measurements == nullptr) return;
    for (const ImuMeasurement& m : *frame.imu_measurements) {
      if (m.timestamp <= newest_buffered) continue;
      imu_buffer.push_back(m);
      newest_buffered = m.timestamp;
    }
  }
  // A frame as the data manager hands it to the running filter.
  void Process(VisualInertialFilter* filter, const FramePtr& frame) {
    Buffer(*frame);
    filter->ProcessImuAndFeatures(frame, &imu_buffer);
  }
};

inline WindowStart TruthStart(const MotionTrackEmulator& emulator, size_t frames) {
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
    if (k + 1 < frames) start.imu_between.push_back(emulator.ImuBetween(t[k], t[k + 1]));
  }
  // While the initialiser collects, the data manager keeps only what lies past the newest image.
  for (const FramePtr& image : start.images) start.Buffer(*image);
  while (!start.imu_buffer.empty() && start.imu_buffer.front().timestamp <= t[frames - 1]) {
    start.imu_buffer.pop_front();
  }
  return start;
}

inline std::unique_ptr<VisualInertialFilter> StartedFilter(const MotionTrackEmulator& emulator,
                                                    size_t frames, bool map_based,
                                                    WindowStart* start,
                                                    const FilterConfig& config =
                                                        CreateFilterConfigFromFlags()) {
  auto filter = std::make_unique<VisualInertialFilter>(emulator.calibration_provider(), config,
                                                       DefaultInitializationConfig(),
                                                       std::vector<int>{0});
  *start = TruthStart(emulator, frames);
  filter->InitializeSlidingWindow(map_based, start->states, {emulator.I_T_C()}, start->images,
                                  start->imu_between, &start->imu_buffer);
  return filter;
}

struct RunResult {
  double ate = 0.0;           // m, RMS of the newest clone's position
  double final_error = 0.0;   // m
  double travel = 0.0;        // m
  double yaw_drift_deg = 0.0;       // at the end
  double roll_pitch_rms_deg = 0.0;  // gravity direction
  double gyro_bias_error = 0.0;     // rad/s, largest after `settle_s`
  double accel_bias_error = 0.0;    // m/s^2, largest after `settle_s`
  int frames = 0;
  int temporal_updates = 0;  // frames whose temporal update succeeded
  // 6-DoF NEES of the newest pose (orientation error as dq (x) q_hat, then position).
  double nees_mean = 0.0;
  double nees_first_half = 0.0;
  double nees_second_half = 0.0;
  double ate_se3 = 0.0;  // m, after the best rigid alignment
  testing_odometry::RelativePoseErrors rpe_1m;
  testing_odometry::RelativePoseErrors rpe_10m;
  int max_slam_landmarks = 0;
};

// Yaw (degrees) of the estimate's world relative to the truth's, expressed in the estimate.
inline double YawErrorDeg(const Eigen::Vector4d& I_q_G_estimate,
                          const Eigen::Vector4d& I_q_G_truth_in_estimate) {
  const Eigen::Matrix3d m =
      geometry_toolbox::QuaternionToRotationMatrix(I_q_G_estimate).transpose() *
      geometry_toolbox::QuaternionToRotationMatrix(I_q_G_truth_in_estimate);
  return std::atan2(m(1, 0), m(0, 0)) * 180.0 / M_PI;
}

inline RunResult RunFilter(const MotionTrackEmulatorOptions& options, double settle_s = 20.0,
                           const FilterConfig& config = CreateFilterConfigFromFlags()) {
  const MotionTrackEmulator emulator(options);
  WindowStart start;
  auto filter = StartedFilter(emulator, 8, false, &start, config);
  const std::vector<double>& t = emulator.frame_times();
  const engine_data::KeyframeState& first = filter->vio_state().keyframes[0];
  const testing_vio::TruthSample first_truth = emulator.TruthAt(t[4]);
  const testing_vio::YawGauge gauge =
      testing_vio::GaugeOf(first.orientation, first.position, first_truth.I_q_G,
                           first_truth.G_p_I);
  RunResult result;
  double sum = 0.0, tilt_sum = 0.0;
  std::vector<double> nees;
  testing_odometry::Trajectory estimated, true_path;
  for (size_t k = 8; k < t.size(); ++k) {
    start.Process(filter.get(), emulator.Frame(k));
    result.max_slam_landmarks =
        std::max(result.max_slam_landmarks, filter->GetNumActiveSlamLandmarks());
    ++result.frames;
    result.temporal_updates += filter->temporal_update_succeeded();
    const engine_data::VioState& state = filter->vio_state();
    const engine_data::KeyframeState& newest = state.keyframes.newest();
    const testing_vio::TruthSample truth = emulator.TruthAt(t[k]);
    estimated.I_q_G.push_back(newest.orientation);
    estimated.G_p_I.push_back(newest.position);
    true_path.I_q_G.push_back(truth.I_q_G);
    true_path.G_p_I.push_back(truth.G_p_I);
    const double e = (newest.position - gauge.Position(truth.G_p_I)).norm();
    sum += e * e;
    const double tilt = testing_vio::GravityDirectionErrorDeg(newest.orientation, truth.I_q_G);
    tilt_sum += tilt * tilt;
    result.final_error = e;
    {
      Eigen::Vector4d dq = geometry_toolbox::QuaternionMultiplication(
          gauge.Orientation(truth.I_q_G), geometry_toolbox::QuaternionInverse(newest.orientation));
      if (dq(3) < 0.0) dq = -dq;
      Eigen::Matrix<double, 6, 1> error;
      error << 2.0 * dq.head<3>(), gauge.Position(truth.G_p_I) - newest.position;
      const int index = state.keyframes.CovarianceIndex(state.keyframes.newest_index());
      const Eigen::Matrix<double, 6, 6> P = state.covariance->block<6, 6>(index, index);
      nees.push_back(error.dot(P.ldlt().solve(error)));
    }
    result.yaw_drift_deg = YawErrorDeg(newest.orientation, gauge.Orientation(truth.I_q_G));
    if (t[k] - t[0] >= settle_s) {
      result.gyro_bias_error = std::max(
          result.gyro_bias_error,
          (state.inertial_state.gyro_bias - emulator.GyroBiasAt(t[k])).cwiseAbs().maxCoeff());
      result.accel_bias_error = std::max(
          result.accel_bias_error,
          (state.inertial_state.accel_bias - emulator.AccelBiasAt(t[k])).cwiseAbs().maxCoeff());
    }
  }
  result.ate = std::sqrt(sum / result.frames);
  result.ate_se3 = testing_odometry::AbsoluteTrajectoryErrorSe3(estimated.G_p_I, true_path.G_p_I);
  result.rpe_1m = testing_odometry::RelativePoseError(estimated, true_path, 1.0);
  result.rpe_10m = testing_odometry::RelativePoseError(estimated, true_path, 10.0);
  auto mean = [&](size_t from, size_t to) {
    double total = 0.0;
    for (size_t i = from; i < to; ++i) total += nees[i];
    return total / static_cast<double>(to - from);
  };
  result.nees_mean = mean(0, nees.size());
  result.nees_first_half = mean(0, nees.size() / 2);
  result.nees_second_half = mean(nees.size() / 2, nees.size());
  result.roll_pitch_rms_deg = std::sqrt(tilt_sum / result.frames);
  result.travel = filter->travelled_distance();
  return result;
}

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TESTING_FILTER_RUN_H_
