/*
 * Turns a map's stored calibration into solver parameter blocks and an IMU integrator, and gives
 * keyframes their rolling-shutter pose integrators. AddSensorCalibrationStates settles the
 * geo-location first because gravity follows from it, then noise and correction matrices, and
 * builds the integrator from these. CreateRollingShutterPoseIntegrator runs it on a scratch buffer
 * just to obtain that integrator; UpdateRollingShutterPoseIntegrators later moves existing ones to
 * new keyframe states. Missing prerequisites end the process through CHECK, while implausible
 * location, noise or scale values are logged and replaced.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/sensor_calibration.h"

#include <atomic>
#include <cmath>
#include <memory>

#include "base/engine_data/geo_location.h"
#include "base/engine_data/normal_gravity.h"
#include "base/engine_data/scale_misalignment.h"
#include "base/generic/map_util.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"

namespace visual_inertial_optimization {
namespace {

const Eigen::Vector3d kDefaultSiteEcef(6378137.0, 0.0, 0.0);

std::shared_ptr<engine_data::GeoLocation> MapGeoLocation(const map_structure::Map& map) {
  geometry_toolbox::TypedTransformation<double> ecef_T_tarnel;
  // The getter must succeed before the transform is read. An identity counts as unset, since its
  // zero translation would put the map at the earth's centre.
  if (map.GetEcefToTarnel(&ecef_T_tarnel) && !ecef_T_tarnel.IsIdentity() &&
      engine_data::GeoLocation::IsSaneEcefPosition(ecef_T_tarnel.translation())) {
    return engine_data::GeoLocation::FromEcef(ecef_T_tarnel.translation());
  }
  LOG(ERROR) << "No geo-location in map, defaulting to " << "equator" << ".";
  return engine_data::GeoLocation::FromEcef(kDefaultSiteEcef);
}

// The comparison alone rejects NaN but would let infinity through, hence isfinite.
bool IsUsableSigma(double sigma) { return std::isfinite(sigma) && sigma > 0.0; }

}  // namespace

void AddSensorCalibrationStates(const map_structure::Map& map, StateBuffers* state_buffer_ptr) {
  CHECK_NOTNULL(state_buffer_ptr);
  // The first call creates the entry. A later one rewrites the same node, so the fixed arrays in
  // it keep their addresses.
  SensorCalibrationStates& sensor_calibration_states =
      state_buffer_ptr->sensor_calibration_states[map.GetId()];
  sensor_calibration_states.camera_states.max_load_factor(1.0f);

  sensor_calibration_states.geo_location = MapGeoLocation(map);
  // Held along +z here and negated for the integrator: at the equatorial fallback,
  // parameters.gravity becomes (0, 0, -9.780327).
  const Eigen::Vector3d gravity(
      0.0, 0.0, engine_data::NormalGravityMagnitude(*sensor_calibration_states.geo_location));
  CHECK_LT(gravity.norm(), 11) << "The magnitude of the gravity vector is out of the reasonable range.";
  CHECK_GT(gravity.norm(), 8) << "The magnitude of the gravity vector is out of the reasonable range.";

  CHECK_NE(map.GetNumImus(), 0u);
  // The first IMU in the container stands for the whole map. The count check above keeps begin()
  // from being dereferenced on an empty one.
  sensor_calibration_states.imu = map.imus().begin()->second;
  CHECK(sensor_calibration_states.imu.IsResident());

  // In this branch a fresh entry keeps zero calibration matrices and a null imu_integrator, so
  // users of the record must test the pointer, as CreateRollingShutterPoseIntegrator does.
  if (map.GetLocalizationSummaryMap() != nullptr) {
    LOG(WARNING) << "Adding states for a localization summary map and thus "
                 << "skipping IMU intrinsic calibration states.";
  } else {
    const imu_toolbox::LinearImuModel& imu = *sensor_calibration_states.imu;
    imu_integrator::ImuIntegratorParameters parameters;
    // Both integration switches on: the closed-form schemes.
    parameters.closed_form_quaternion_integration = true;
    parameters.closed_form_state_integration = true;
    // The four sigmas are taken or replaced as a set: one bad value discards the other three too.
    if (!(IsUsableSigma(imu.gyro_noise_sigma()) && IsUsableSigma(imu.gyro_bias_sigma()) &&
          IsUsableSigma(imu.accel_noise_sigma()) && IsUsableSigma(imu.accel_bias_sigma()))) {
      // A zero or non-finite sigma would make every IMU term's noise singular.
      LOG(ERROR) << "Using CAD IMU noise parameters.";
      parameters.gyro_noise_sigma = kDefaultGyroNoiseSigma;
      parameters.gyro_bias_sigma = kDefaultGyroBiasSigma;
      parameters.accel_noise_sigma = kDefaultAccelNoiseSigma;
      parameters.accel_bias_sigma = kDefaultAccelBiasSigma;
    } else {
      parameters.gyro_noise_sigma = imu.gyro_noise_sigma();
      parameters.gyro_bias_sigma = imu.gyro_bias_sigma();
      parameters.accel_noise_sigma = imu.accel_noise_sigma();
      parameters.accel_bias_sigma = imu.accel_bias_sigma();
    }
    parameters.gravity = -gravity;

    Eigen::Map<Eigen::Matrix<double, 16, 1>> intrinsics(
        sensor_calibration_states.inertial_intrinsics_state);
    // Fills 3 + 3 + 3 + 3 + 4 = 16 values in place, with the quaternion at 12 to 15. These are the
    // stored scales, even when the matrices below are computed with ones in their place.
    intrinsics << imu.gyro_scale(), imu.gyro_misalignment(), imu.accel_scale(),
        imu.accel_misalignment(), imu.gyro_q_accel();
    sensor_calibration_states.gyro_calibration_matrix =
        InverseScaleMisalignmentMatrix(imu.gyro_scale(), imu.gyro_misalignment());
    sensor_calibration_states.accel_calibration_matrix = AccelIntrinsicsMatrix(
        imu.accel_scale(), imu.accel_misalignment(), imu.gyro_q_accel());
    sensor_calibration_states.imu_integrator = std::make_shared<imu_integrator::ImuIntegrator>(
        parameters, sensor_calibration_states.gyro_calibration_matrix,
        sensor_calibration_states.accel_calibration_matrix);
  }

  CHECK_NE(map.GetNumCameras(), 0u);
  for (const auto& [camera_id, camera] : map.cameras()) {
    CHECK(camera.IsResident());
    CameraCalibrationState& state = sensor_calibration_states.camera_states[camera_id];
    Eigen::Map<Eigen::Vector4d>(state.I_q_C) = camera->I_T_C.quaternion();
    Eigen::Map<Eigen::Vector3d>(state.I_p_C) = camera->I_T_C.translation();
    // Held in one variable so that the begin and end pointers below belong to the same object.
    const auto params = camera->params();
    state.intrinsics.assign(params.data(), params.data() + params.size());
  }
}

double GetMaxRollingShutterReadoutTime(const map_structure::Map& map) {
  // Stays exactly 0.0 when no camera rolls, which is why the callers can compare with == to detect
  // that case.
  double readout_time = 0.0;
  for (const auto& entry : map.cameras()) {
    const auto& model = entry.second->camera_model();
    if (model.has_rolling_shutter()) {
      readout_time = std::max(readout_time, model.shutter_readout_time());
    }
  }
  return readout_time;
}

Eigen::Matrix<double, 16, 1> RollingShutterStartState(const map_structure::Keyframe& keyframe) {
  Eigen::Matrix<double, 16, 1> state;
  // bw_v_ba supplies the nine middle values, so the layout is 4 + 9 + 3: rotation at 0, position
  // at 13. InertialState differs, keeping position right after the rotation in its pose block.
  state << geometry_toolbox::QuaternionInverse(keyframe.G_T_I.quaternion()), keyframe.bw_v_ba,
      keyframe.G_T_I.translation();
  return state;
}

void CreateRollingShutterPoseIntegrator(const engine_data::ImuMeasurementVector& imu_measurements,
                                        const map_structure::Map& map,
                                        map_structure::Keyframe* keyframe) {
  CHECK_NOTNULL(keyframe);
  const double rolling_shutter_readout_time = GetMaxRollingShutterReadoutTime(map);
  // Returns before the samples are looked at, so they may be empty here, and an existing
  // rs_interpolator is left alone.
  if (rolling_shutter_readout_time == 0.0) return;
  const double central_state_timestamp = keyframe->timestamp;
  CHECK(!imu_measurements.empty());
  // With t = 10 s and a readout of 0.03 s, samples must reach from 9.985 to 10.015. Just the two
  // ends are compared, so the vector has to be in time order.
  CHECK_LE(imu_measurements.front().timestamp,
           central_state_timestamp - rolling_shutter_readout_time / 2.);
  CHECK_GE(imu_measurements.back().timestamp,
           central_state_timestamp + rolling_shutter_readout_time / 2.);
  CHECK_NE(map.GetNumKeyframes(), 0u);
  const int scan_lines =
      map.keyframes().begin()->second->GetCamera(0)->image_height();

  // A local buffer keeps this call away from any buffers a solver is using. No keyframe state is
  // put into it.
  StateBuffers scratch(1500);
  AddSensorCalibrationStates(map, &scratch);
  const SensorCalibrationStates& sensor_calibration_states =
      generic::GetValueOrDie(scratch.sensor_calibration_states, map.GetId());
  // Fatal for a localization summary map, for which no integrator is built.
  CHECK_NOTNULL(sensor_calibration_states.imu_integrator.get());
  keyframe->rs_interpolator =
      std::make_shared<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>(
          *sensor_calibration_states.imu_integrator, RollingShutterStartState(*keyframe),
          imu_measurements, central_state_timestamp, rolling_shutter_readout_time, scan_lines,
          0.0);
}

void UpdateRollingShutterPoseIntegrators(
    map_structure::Map* map_ptr,
    const std::vector<map_structure::DPtr<map_structure::Keyframe>>* keyframes) {
  CHECK_NOTNULL(map_ptr);
  if (GetMaxRollingShutterReadoutTime(*map_ptr) == 0.0) return;
  auto update = [](const map_structure::DPtr<map_structure::Keyframe>& current_keyframe) {
    CHECK(current_keyframe.IsResident());
    // Keyframes not added through the front end may have none; they have nothing to re-anchor.
    if (current_keyframe->rs_interpolator == nullptr) return;
    // Only the state is passed: IMU samples, central time and line count are not given again.
    current_keyframe->rs_interpolator->SetCentralState(
        RollingShutterStartState(*current_keyframe));
  };
  // Null and empty differ: an empty list updates nothing.
  if (keyframes != nullptr) {
    for (const auto& keyframe : *keyframes) update(keyframe);
  } else {
    for (const auto& entry : map_ptr->keyframes()) update(entry.second);
  }
}

Eigen::Matrix3d InverseScaleMisalignmentMatrix(const Eigen::Vector3d& scale,
                                               const Eigen::Vector3d& misalignment) {
  // The mapping and the merge threads both get here.
  static std::atomic<bool> logged{false};
  Eigen::Vector3d used_scale = scale;
  // Written as a negated "within range" so that NaN, which fails every comparison, is also caught.
  // A scale of (1.0, 1.8, 1.0) is off by 0.8 on one axis, and all three axes become 1.
  if (!((scale.array() - 1.0).abs() <= 0.7).all()) {
    // exchange returns the previous value, so exactly one thread sees false and logs.
    if (!logged.exchange(true)) LOG(ERROR) << "Scale factor is wrong, current value " << scale;
    used_scale.setOnes();
  }
  // The accepted scales are all positive, so the triangular matrix, whose determinant is their
  // product, can be inverted.
  return imu_toolbox::GyroIntrinsicMatrix(used_scale, misalignment);
}

Eigen::Matrix3d AccelIntrinsicsMatrix(const Eigen::Vector3d& scale,
                                      const Eigen::Vector3d& misalignment,
                                      const Eigen::Vector4d& gyro_q_accel) {
  // Applied to a vector, the right factor acts first: scale and misalignment are removed in the
  // accelerometer's axes before the rotation.
  return geometry_toolbox::QuaternionToRotationMatrix(gyro_q_accel) *
         InverseScaleMisalignmentMatrix(scale, misalignment);
}

}  // namespace visual_inertial_optimization
