#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_SENSOR_CALIBRATION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_SENSOR_CALIBRATION_H_

// The calibration record of a map in a problem (where on earth it lies, hence g; the IMU's noise
// and intrinsics and an integrator made with them; every camera's extrinsics and intrinsics), and
// the rolling-shutter pose integrators of its keyframes.
//
//   AddSensorCalibrationStates(map, &buffers);
//   const SensorCalibrationStates& calibration = buffers.sensor_calibration_states[map.GetId()];
//
// A map without a sane earth position (ecef_T_tarnel missing, the identity, or not near the
// earth's surface) is placed on the equator, ECEF (6378137, 0, 0), g = 9.780327, and logged.
// IMU noise sigmas that are not all positive and finite are replaced by the four defaults.

#include <vector>

#include <Eigen/Core>

#include "base/engine_data/imu_measurement.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"

namespace visual_inertial_optimization {

// Default IMU noise.
constexpr double kDefaultGyroNoiseSigma = 5.30884e-05;
constexpr double kDefaultGyroBiasSigma = 0.000141254;
constexpr double kDefaultAccelNoiseSigma = 0.00188365;
constexpr double kDefaultAccelBiasSigma = 0.0125893;

// Fills (or updates in place) state_buffers->sensor_calibration_states[map id].
void AddSensorCalibrationStates(const map_structure::Map& map, StateBuffers* state_buffer_ptr);

// The largest readout time of the map's camera models; 0 without rolling-shutter cameras.
double GetMaxRollingShutterReadoutTime(const map_structure::Map& map);

// Builds keyframe->rs_interpolator from samples that cover [t - r/2, t + r/2] (t the keyframe's
// time, r the map's readout time); nothing when the map has no rolling shutter.
void CreateRollingShutterPoseIntegrator(const engine_data::ImuMeasurementVector& imu_measurements,
                                        const map_structure::Map& map,
                                        map_structure::Keyframe* keyframe);

// Re-anchors the integrators of the listed keyframes (all of the map's when null) at their
// current states. A keyframe without an integrator is left as it is.
void UpdateRollingShutterPoseIntegrators(
    map_structure::Map* map_ptr,
    const std::vector<map_structure::DPtr<map_structure::Keyframe>>* keyframes);

// [q = stored rotation inverted, b_g, v, b_a, p]: the integrator's state of a keyframe.
Eigen::Matrix<double, 16, 1> RollingShutterStartState(const map_structure::Keyframe& keyframe);

// The inverse of T = [[s0, m0, m1], [0, s1, m2], [0, 0, s2]]. Scales farther than 0.7 from 1 are
// replaced by ones (the misalignment is kept), logged at ERROR the first time in the process.
Eigen::Matrix3d InverseScaleMisalignmentMatrix(const Eigen::Vector3d& scale,
                                               const Eigen::Vector3d& misalignment);
// C(gyro_q_accel) * InverseScaleMisalignmentMatrix(scale, misalignment).
Eigen::Matrix3d AccelIntrinsicsMatrix(const Eigen::Vector3d& scale,
                                      const Eigen::Vector3d& misalignment,
                                      const Eigen::Vector4d& gyro_q_accel);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_SENSOR_CALIBRATION_H_
