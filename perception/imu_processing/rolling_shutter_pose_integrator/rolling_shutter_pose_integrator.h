#ifndef PERCEPTION_IMU_PROCESSING_ROLLING_SHUTTER_POSE_INTEGRATOR_ROLLING_SHUTTER_POSE_INTEGRATOR_H_
#define PERCEPTION_IMU_PROCESSING_ROLLING_SHUTTER_POSE_INTEGRATOR_ROLLING_SHUTTER_POSE_INTEGRATOR_H_

// Poses of the scan lines of a rolling-shutter image: the inertial state at the image's central
// time is integrated forward and backward over the readout (plus a buffer), and a pose at any
// time or row in that span is interpolated.
//
//   rolling_shutter_pose_integrator::RollingShutterPoseIntegrator rs(
//       integrator, central_state, samples, t_central, readout_s, rows, buffer_s);
//   Pose pose = rs.GetPoseAtScanLine(120.5);   // [I_q_G (JPL, w >= 0), G_p_I]
//
// The samples must cover the readout; the buffer is integrated where they reach. Queries outside
// the integrated span are fatal, up to a rounding tolerance of a few ULPs of its ends; rows
// within half a row of the image are clamped into it.

#include <deque>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdDeque>

#include "perception/imu_processing/imu_integrator/imu_integrator.h"

namespace rolling_shutter_pose_integrator {

using Pose = Eigen::Matrix<double, 7, 1>;

class RollingShutterPoseIntegrator {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  RollingShutterPoseIntegrator(const imu_integrator::ImuIntegrator& imu_integrator,
                               const imu_integrator::StateVector& central_state,
                               const imu_integrator::ImuMeasurementVector& imu_measurement_vector,
                               double central_state_timestamp, double t_shutter_readout_time,
                               int image_scan_line_number, double ts_integration_buffer_time);
  virtual ~RollingShutterPoseIntegrator() = default;

  Pose GetPoseAtTime(double query_timestamp) const;
  Pose GetPoseAtTimeOffset(double offset) const;
  Pose GetPoseAtScanLine(double scan_line) const;
  Pose GetPoseAtScanLineWithOffset(double scan_line, double offset) const;

  double min_integration_time() const { return min_integration_time_; }
  double max_integration_time() const { return max_integration_time_; }
  double central_state_timestamp() const { return central_state_timestamp_; }
  const imu_integrator::StateVector& central_state() const { return central_state_; }
  double shutter_readout_time() const { return t_shutter_readout_time_; }

 protected:
  struct TimedState {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    imu_integrator::StateVector state;
    double timestamp;
  };

  void IntegratePoses(const imu_integrator::ImuMeasurementVector& imu_measurement_vector);

  imu_integrator::StateVector central_state_;
  double central_state_timestamp_;

 private:
  void IntegrateFromCentral(const imu_integrator::ImuMeasurementVector& imu_measurement_vector,
                            const engine_data::ImuMeasurement& central_sample, int start_index,
                            bool forward);
  double ScanLineTime(double scan_line) const;

  imu_integrator::ImuIntegrator imu_integrator_;
  double t_shutter_readout_time_;
  double ts_integration_buffer_time_;
  double scan_line_time_;
  double max_integration_time_;
  double min_integration_time_;
  int image_scan_line_number_;
  double central_scan_line_;
  std::deque<TimedState, Eigen::aligned_allocator<TimedState>> integrated_poses_;
};

// Keeps its samples so that it can integrate again from a new central state.
class MappingRollingShutterPoseIntegrator : public RollingShutterPoseIntegrator {
 public:
  MappingRollingShutterPoseIntegrator(
      const imu_integrator::ImuIntegrator& imu_integrator,
      const imu_integrator::StateVector& central_state,
      const imu_integrator::ImuMeasurementVector& imu_measurement_vector,
      double central_state_timestamp, double t_shutter_readout_time, int image_scan_line_number,
      double ts_integration_buffer_time);

  void SetCentralState(const imu_integrator::StateVector& state);
  const imu_integrator::ImuMeasurementVector& imu_measurements() const {
    return imu_measurement_vector_;
  }

 private:
  imu_integrator::ImuMeasurementVector imu_measurement_vector_;
};

}  // namespace rolling_shutter_pose_integrator

#endif  // PERCEPTION_IMU_PROCESSING_ROLLING_SHUTTER_POSE_INTEGRATOR_ROLLING_SHUTTER_POSE_INTEGRATOR_H_
