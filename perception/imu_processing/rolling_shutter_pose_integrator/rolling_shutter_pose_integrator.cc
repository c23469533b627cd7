/*
 * Integrates IMU samples outwards from a known state at the image's central time and answers pose
 * queries for any time or scan line inside the covered window. The constructor derives the row
 * timing and the window, then IntegratePoses runs one forward and one backward pass, leaving a
 * time-sorted list of states. Scan-line queries are turned into times, and GetPoseAtTime looks
 * these up in the list, interpolating between neighbours. The mapping variant can replace the
 * central state and integrate again over the same window.
 */
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace rolling_shutter_pose_integrator {

using imu_integrator::ImuMeasurementVector;
using imu_integrator::MeasurementVector;
using imu_integrator::StateVector;

namespace {

constexpr double kRoundingTolerance = 1e-15;

// A few units in the last place of t: at boot-clock times 1e-15 s is below one of them.
double Tolerance(double t) {
  // At t = 1 four units are about 8.9e-16, so the fixed 1e-15 applies; at t = 100000 one unit is
  // about 1.5e-11 and the result is about 5.8e-11.
  const double a = std::abs(t);
  const double ulp = std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
  return std::max(kRoundingTolerance, 4.0 * ulp);
}

Pose PoseOf(const StateVector& x) {
  Pose pose;
  pose << x.segment<4>(imu_integrator::kStateQ), x.segment<3>(imu_integrator::kStateP);
  return pose;
}

}  // namespace

RollingShutterPoseIntegrator::RollingShutterPoseIntegrator(
    const imu_integrator::ImuIntegrator& imu_integrator, const StateVector& central_state,
    const ImuMeasurementVector& imu_measurement_vector, double central_state_timestamp,
    double t_shutter_readout_time, int image_scan_line_number, double ts_integration_buffer_time)
    : central_state_(central_state),
      central_state_timestamp_(central_state_timestamp),
      imu_integrator_(imu_integrator),
      t_shutter_readout_time_(t_shutter_readout_time),
      ts_integration_buffer_time_(ts_integration_buffer_time),
      image_scan_line_number_(image_scan_line_number) {
  // It is the sum that must be positive: a readout time of zero is accepted with a positive buffer
  // time, and the window still has a width to integrate over.
  CHECK(t_shutter_readout_time_ + ts_integration_buffer_time_ > 0)
      << "Rolling shutter readout time should be positive.";
  CHECK(image_scan_line_number_ > 0) << "image_scan_line_number_ should be positive.";
  // One row has no readout between rows.
  scan_line_time_ = image_scan_line_number_ > 1
                        ? t_shutter_readout_time_ / (image_scan_line_number_ - 1)
                        : 0.0;
  // The buffer time is split between both sides: a readout of 0.03 and a buffer of 0.01 give a
  // window of 0.02 before and after the central time. The limits must be set before
  // IntegratePoses, which reads them.
  const double half_span = 0.5 * (t_shutter_readout_time_ + ts_integration_buffer_time_);
  max_integration_time_ = central_state_timestamp_ + half_span;
  min_integration_time_ = central_state_timestamp_ - half_span;
  // Rows count from 0, so the centre of an even number of rows falls between two of them: 1.5 for
  // four rows.
  central_scan_line_ = 0.5 * (image_scan_line_number_ - 1);
  IntegratePoses(imu_measurement_vector);
}

void RollingShutterPoseIntegrator::IntegratePoses(
    const ImuMeasurementVector& imu_measurement_vector) {
  // SetCentralState runs this again on a filled list, and states from the earlier central state
  // must not remain.
  integrated_poses_.clear();
  CHECK(!imu_measurement_vector.empty()) << "Input imu vector is empty.";
  if (imu_measurement_vector.size() == 1) {
    const engine_data::ImuMeasurement& only = imu_measurement_vector.front();
    CHECK(imu_measurement_vector.front().timestamp == central_state_timestamp_);
    integrated_poses_.push_back({central_state_, central_state_timestamp_});
    // A single sample is treated as a constant reading. A copy stamped with the window's end, then
    // with its start, gives each pass exactly one step from the central time to that limit.
    ImuMeasurementVector held(1, only);
    held[0].timestamp = max_integration_time_;
    IntegrateFromCentral(held, only, 0, /*forward=*/true);
    held[0].timestamp = min_integration_time_;
    IntegrateFromCentral(held, only, 0, /*forward=*/false);
    return;
  }
  // Coverage is stricter at the end than at the start: the samples must reach the end of the
  // window including its buffer, but at the start only the first row's time.
  const double min_integration_time_rs = central_state_timestamp_ - 0.5 * t_shutter_readout_time_;
  CHECK(imu_measurement_vector.front().timestamp <= min_integration_time_rs)
      << "Do no have enough imu coverage to the first image scan_line.";
  CHECK(imu_measurement_vector.back().timestamp >= max_integration_time_)
      << "Do no have enough imu coverage to the last image scan_line.";
  // Where the samples begin inside the leading buffer, the window shrinks to the first sample, so
  // the backward pass cannot run out of samples. Queries before that sample are then fatal.
  min_integration_time_ = std::max(min_integration_time_, imu_measurement_vector.front().timestamp);

  const auto imu_central_upper = std::lower_bound(
      imu_measurement_vector.begin(), imu_measurement_vector.end(), central_state_timestamp_,
      [](const engine_data::ImuMeasurement& m, double t) { return m.timestamp < t; });
  CHECK(imu_central_upper != imu_measurement_vector.end());
  // The backward pass needs at least one sample before the central time.
  CHECK(imu_central_upper != imu_measurement_vector.begin());
  const int upper = static_cast<int>(imu_central_upper - imu_measurement_vector.begin());
  engine_data::ImuMeasurement central_sample;
  int forward_start = upper;
  // With samples at 0.98, 1.00, 1.02 and a central time of 1.01, upper is 2: the forward pass
  // starts at index 2 and the backward pass at 1. With a central time of 1.00, upper is 1 and is
  // itself the central sample, so the passes start at 2 and 0; starting forward at 1 would add a
  // step of zero length.
  if (imu_central_upper->timestamp != central_state_timestamp_) {
    central_sample = engine_data::InterpolateImuMeasurement(*std::prev(imu_central_upper),
                                                            *imu_central_upper,
                                                            central_state_timestamp_);
  } else {
    central_sample = *imu_central_upper;
    CHECK(std::next(imu_central_upper) != imu_measurement_vector.end());
    forward_start = upper + 1;
  }
  // The central state goes in first; the forward pass appends and the backward pass prepends,
  // which keeps the list sorted for the binary search in GetPoseAtTime.
  integrated_poses_.push_back({central_state_, central_state_timestamp_});
  IntegrateFromCentral(imu_measurement_vector, central_sample, forward_start, /*forward=*/true);
  IntegrateFromCentral(imu_measurement_vector, central_sample, upper - 1, /*forward=*/false);
}

void RollingShutterPoseIntegrator::IntegrateFromCentral(
    const ImuMeasurementVector& imu_measurement_vector,
    const engine_data::ImuMeasurement& central_sample, int start_index, bool forward) {
  double t = central_state_timestamp_;
  StateVector state = central_state_;
  engine_data::ImuMeasurement previous = central_sample;
  // Both biases come from the central state and stay fixed for the whole pass, even though the
  // propagated state is replaced at each step.
  const Eigen::Vector3d b_g = central_state_.segment<3>(imu_integrator::kStateBg);
  const Eigen::Vector3d b_a = central_state_.segment<3>(imu_integrator::kStateBa);
  const Eigen::Matrix3d& T_g = imu_integrator_.T_g();
  const Eigen::Matrix3d& T_a = imu_integrator_.T_a();
  int imu_index_to = start_index;
  // Each step ends at a sample or, when that lies beyond the window, at a reading interpolated on
  // the limit. Reaching either limit ends the loop.
  while (min_integration_time_ < t && t < max_integration_time_) {
    CHECK(imu_index_to >= 0);
    CHECK(imu_index_to < static_cast<int>(imu_measurement_vector.size()));
    engine_data::ImuMeasurement next = imu_measurement_vector[imu_index_to];
    if (forward && next.timestamp > max_integration_time_) {
      next = engine_data::InterpolateImuMeasurement(previous, next, max_integration_time_);
    } else if (!forward && next.timestamp < min_integration_time_) {
      // Going backward, next is the older reading, so the arguments are swapped to keep the older
      // one first.
      next = engine_data::InterpolateImuMeasurement(next, previous, min_integration_time_);
    }
    MeasurementVector m;
    // The readings at both ends of the step are stacked in the direction of travel, each with its
    // bias removed before the correction matrix is applied. The time step is passed as a
    // magnitude, with the direction in the flag.
    m << T_g * (previous.gyro.measurement - b_g), T_a * (previous.accel.measurement - b_a),
        T_g * (next.gyro.measurement - b_g), T_a * (next.accel.measurement - b_a);
    StateVector out;
    imu_integrator_.PropagateClosedForm(state, m, forward, std::abs(t - next.timestamp), &out);
    state = out;
    t = next.timestamp;
    if (forward) {
      integrated_poses_.push_back({state, t});
      ++imu_index_to;
    } else {
      integrated_poses_.push_front({state, t});
      --imu_index_to;
    }
    previous = next;
  }
}

Pose RollingShutterPoseIntegrator::GetPoseAtTime(double query_timestamp) const {
  // Times computed along different paths, such as that of the last row and the window's end, can
  // differ in their last digits. Such a query is accepted and then clamped, so the search below
  // cannot run off the list; one further out is fatal.
  CHECK(query_timestamp >= min_integration_time_ - Tolerance(min_integration_time_));
  CHECK(query_timestamp <= max_integration_time_ + Tolerance(max_integration_time_));
  const double t = std::min(max_integration_time_, std::max(min_integration_time_, query_timestamp));
  const auto pose_iter =
      std::lower_bound(integrated_poses_.begin(), integrated_poses_.end(), t,
                       [](const TimedState& s, double time) { return s.timestamp < time; });
  if (pose_iter != integrated_poses_.end() && pose_iter->timestamp == t) {
    return PoseOf(pose_iter->state);
  }
  CHECK(std::distance(integrated_poses_.begin(), pose_iter) >= 1);
  CHECK(pose_iter != integrated_poses_.begin());
  CHECK(pose_iter != integrated_poses_.end());
  const TimedState& prev = *std::prev(pose_iter);
  // The fraction of the step: between states at 1.00 and 1.02, t = 1.005 gives 0.25, so the
  // position is three quarters of the earlier one plus a quarter of the later.
  const double s = (t - prev.timestamp) / (pose_iter->timestamp - prev.timestamp);
  Pose pose;
  pose.head<4>() = geometry_toolbox::QuaternionSlerp(
      s, Eigen::Vector4d(prev.state.segment<4>(imu_integrator::kStateQ)),
      Eigen::Vector4d(pose_iter->state.segment<4>(imu_integrator::kStateQ)));
  pose.tail<3>() = (1.0 - s) * prev.state.segment<3>(imu_integrator::kStateP) +
                   s * pose_iter->state.segment<3>(imu_integrator::kStateP);
  return pose;
}

Pose RollingShutterPoseIntegrator::GetPoseAtTimeOffset(double offset) const {
  return GetPoseAtTime(central_state_timestamp_ + offset);
}

double RollingShutterPoseIntegrator::ScanLineTime(double scan_line) const {
  // Sub-row positions within half a row of the image belong to its first or last row.
  if (scan_line >= -0.5 && scan_line < 0) scan_line = 0;
  // With four rows, 3.4 counts as row 3 and 3.5 is the last value accepted; 3.6 keeps its value
  // and fails the check below.
  if (scan_line > image_scan_line_number_ - 1 && scan_line <= image_scan_line_number_ - 0.5) {
    scan_line = image_scan_line_number_ - 1;
  }
  CHECK(scan_line >= 0);
  CHECK(scan_line <= image_scan_line_number_ - 1);
  // Four rows read out in 0.03 are 0.01 apart, so row 0 lies 0.015 before the central time and row
  // 3 lies 0.015 after it.
  return central_state_timestamp_ + (scan_line - central_scan_line_) * scan_line_time_;
}

Pose RollingShutterPoseIntegrator::GetPoseAtScanLine(double scan_line) const {
  return GetPoseAtTime(ScanLineTime(scan_line));
}

Pose RollingShutterPoseIntegrator::GetPoseAtScanLineWithOffset(double scan_line,
                                                               double offset) const {
  // The offset is added after the row has been limited to the image, so the shifted time may leave
  // the readout span as long as it stays in the window. The buffer time provides that room.
  return GetPoseAtTime(ScanLineTime(scan_line) + offset);
}

// The base constructor integrates the argument directly, because imu_measurement_vector_ is not
// initialised until the base is complete.
MappingRollingShutterPoseIntegrator::MappingRollingShutterPoseIntegrator(
    const imu_integrator::ImuIntegrator& imu_integrator, const StateVector& central_state,
    const ImuMeasurementVector& imu_measurement_vector, double central_state_timestamp,
    double t_shutter_readout_time, int image_scan_line_number, double ts_integration_buffer_time)
    : RollingShutterPoseIntegrator(imu_integrator, central_state, imu_measurement_vector,
                                   central_state_timestamp, t_shutter_readout_time,
                                   image_scan_line_number, ts_integration_buffer_time),
      imu_measurement_vector_(imu_measurement_vector) {}

// The central time and the window stay as they were, so the new state must belong to the same
// instant. Every stored pose is recomputed, and results of earlier queries no longer match.
void MappingRollingShutterPoseIntegrator::SetCentralState(const StateVector& state) {
  central_state_ = state;
  IntegratePoses(imu_measurement_vector_);
}

}  // namespace rolling_shutter_pose_integrator
