// The camera side of the odometry's helpers: distortion models, the state's camera record and the
// per-keyframe rolling-shutter poses.

#include <algorithm>

#include "base/logging/logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"

namespace visual_inertial_odometry {
namespace {

// Variances, in rad^2 and m^2: 0.5 deg is 0.0087266 rad, squared 7.6154e-05. The stereo constants
// below are plain sigmas, so the two kinds must not be mixed.
constexpr double kExtrinsicRotationVariance = 7.615435494667714e-05;  // (0.5 deg)^2
constexpr double kExtrinsicTranslationVariance = 9e-06;               // (3 mm)^2
// Uncertainty of the calibrated camera-to-camera transform.
constexpr double kStereoRotationSigma = 0.0017453292519943296;  // 0.1 deg
constexpr double kStereoTranslationSigma = 0.005;               // m
constexpr int kScanAxisImageY = 1;

engine_data::CameraImuExtrinsicsState ExtrinsicsOf(
    const geometry_toolbox::TypedTransformation<double>& I_T_C) {
  engine_data::CameraImuExtrinsicsState state;
  state.orientation = I_T_C.quaternion();
  state.position = I_T_C.translation();
  return state;
}

}  // namespace

// Entry i of the result belongs to camera_ids[i], so it is found by position and not by camera id.
// Old entries are dropped first, and a camera without intrinsics ends the process.
void BuildCameraModels(
    const calibration_provider::CalibrationProvider& provider, const std::vector<int>& camera_ids,
    std::vector<std::shared_ptr<geometry_toolbox::DistortionLUTBase>>* distortion_lut) {
  CHECK_NOTNULL(distortion_lut);
  distortion_lut->clear();
  distortion_lut->reserve(2);
  for (size_t i = 0; i < camera_ids.size(); ++i) {
    const auto id = static_cast<brenvik::SensorFrameId>(camera_ids[i]);
    if (!provider.CheckIntrinsicsAvailable(id)) {
      LOG(FATAL) << "Cannot load camera intrinsics for camera " << i;
    }
    const Eigen::VectorXd intrinsics = provider.GetCameraModel(camera_ids[i]).params();
    distortion_lut->push_back(geometry_toolbox::MakeDistortionLUT(intrinsics));
  }
}

// Reads estimate_time_offset and time_sync_integration_buffer from the state, so both must be set
// before the call. At least one camera id is required, and ids past the second are not looked at.
void InitializeCameraParameters(const calibration_provider::CalibrationProvider& provider,
                                const geometry_toolbox::TypedTransformation<double>& I_T_C0,
                                const std::vector<int>& camera_ids,
                                engine_data::VioState* vio_state) {
  CHECK_NOTNULL(vio_state);
  CHECK(!camera_ids.empty());
  Eigen::Matrix<double, 6, 1> diagonal;
  // Rotation takes the first three entries and translation the last three; readers of the
  // covariance depend on this order.
  diagonal << Eigen::Vector3d::Constant(kExtrinsicRotationVariance),
      Eigen::Vector3d::Constant(kExtrinsicTranslationVariance);
  const Eigen::Matrix<double, 6, 6> P_extrinsics = diagonal.asDiagonal();

  const camera_models::CameraModel<double>& camera1 = provider.GetCameraModel(camera_ids[0]);
  std::vector<Eigen::VectorXd> intrinsics = {camera1.params()};
  std::vector<double> readout_times = {camera1.shutter_readout_time()};
  const engine_data::CameraImuExtrinsicsState first = ExtrinsicsOf(I_T_C0);
  // With one camera the second pose stays a copy of the first, so the state still gets a valid
  // pose, and two_cameras tells it whether the second is real.
  engine_data::CameraImuExtrinsicsState second = first;
  const bool two_cameras = camera_ids.size() >= 2;
  if (two_cameras) {
    const camera_models::CameraModel<double>& camera2 = provider.GetCameraModel(camera_ids[1]);
    const geometry_toolbox::TypedTransformation<double> C0_T_C1 =
        provider.GetExtrinsics(static_cast<brenvik::SensorFrameId>(camera_ids[0]),
                               static_cast<brenvik::SensorFrameId>(camera_ids[1]));
    second = ExtrinsicsOf(I_T_C0 * C0_T_C1);
    intrinsics.push_back(camera2.params());
    readout_times.push_back(camera2.shutter_readout_time());
    // One positive readout is enough to require equal heights: the record keeps a single image
    // height, the first camera's, and the pose integrators use it as the scan line count for each
    // camera. With zero readouts, heights such as 240 and 480 may differ.
    if (*std::max_element(readout_times.begin(), readout_times.end()) > 0.0) {
      CHECK(camera1.image_height() == camera2.image_height())
          << "Currently we only support the case that both camera have the same image height.";
    }
  }
  vio_state->SetCameraImuExtrinsics(first, second, P_extrinsics, two_cameras, kStereoRotationSigma,
                                    kStereoTranslationSigma);

  engine_data::VioCameraIntrinsics record(intrinsics, kScanAxisImageY, readout_times,
                                          camera1.image_width(), camera1.image_height());
  if (vio_state->estimate_time_offset) {
    record.time_sync_integration_buffer = vio_state->time_sync_integration_buffer;
  }
  // In either case a measurement's time can differ from its keyframe's timestamp.
  vio_state->time_interpolation = record.rolling_shutter || vio_state->estimate_time_offset;
  vio_state->camera_intrinsics = record;
  vio_state->gravity = provider.GetGravity();
}

// Rebuilds, for each camera, a map from keyframe id to the poses during that image's readout. The
// caller sets the number of cameras by the size of rs_pose_integrators, which may not exceed the
// cameras in the state.
void ComputeRollingShutterPoseIntegrators(
    const engine_data::VioState& vio_state, const imu_integrator::ImuIntegratorParameters& noise,
    const ImuBufferPerKeyframe& imu_buffer_per_keyframe, const Eigen::Vector3d& gravity,
    std::vector<RollingShutterPoseIntegratorMap>* rs_pose_integrators) {
  CHECK_NOTNULL(rs_pose_integrators);
  const int num_cameras = static_cast<int>(rs_pose_integrators->size());
  CHECK(num_cameras <= static_cast<int>(vio_state.camera_intrinsics.camera_intrinsics.size()));
  imu_integrator::ImuIntegratorParameters parameters = noise;
  // The gravity argument replaces the one in the noise parameters; the caller's copy is left
  // unchanged.
  parameters.gravity = gravity;
  const imu_toolbox::ImuIntrinsics& intrinsics = vio_state.inertial_state.imu_intrinsics;
  const imu_integrator::ImuIntegrator integrator(parameters, intrinsics.gyro_matrix,
                                                 intrinsics.accel_matrix);
  const int scan_lines = static_cast<int>(vio_state.camera_intrinsics.image_height);
  for (int c = 0; c < num_cameras; ++c) {
    RollingShutterPoseIntegratorMap& integrators = (*rs_pose_integrators)[c];
    integrators.clear();
    const double readout = vio_state.camera_intrinsics.readout_times[c];
    for (int slot = 0; slot < static_cast<int>(vio_state.keyframes.size()); ++slot) {
      const engine_data::KeyframeState& keyframe = vio_state.keyframes[slot];
      // Must come before the IMU lookup, which is fatal for a slot without samples.
      if (!keyframe.frame_id.IsValid()) continue;
      const auto samples = imu_buffer_per_keyframe.find(keyframe.frame_id);
      CHECK(samples != imu_buffer_per_keyframe.end()) << "Cannot find imu data for a keyframe.";
      if (integrators.count(keyframe.frame_id) > 0) continue;
      // The state at the keyframe's timestamp, the middle of the readout. Orientation, velocity
      // and position are the keyframe's own, but the biases are the current ones of the inertial
      // state. An Eigen vector starts uninitialized, so each segment has to be written.
      imu_integrator::StateVector central;
      central.segment<4>(imu_integrator::kStateQ) = keyframe.orientation;
      central.segment<3>(imu_integrator::kStateBg) = vio_state.inertial_state.gyro_bias;
      central.segment<3>(imu_integrator::kStateV) = keyframe.velocity;
      central.segment<3>(imu_integrator::kStateBa) = vio_state.inertial_state.accel_bias;
      central.segment<3>(imu_integrator::kStateP) = keyframe.position;
      integrators.emplace(
          keyframe.frame_id,
          std::make_shared<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>(
              integrator, central, samples->second, keyframe.timestamp, readout, scan_lines,
              vio_state.time_sync_integration_buffer));
    }
  }
}

// The samples must span the readout centred on t, with half the buffer added at the late end. For
// t = 10, readout 0.03 and buffer 0.01 they have to reach from 9.985 to 10.02. A zero readout
// gives true whatever the other values are.
bool ImuCoversReadout(double t, double readout, double buffer, double earliest, double latest) {
  if (readout <= 0.0) return true;
  // The same sums as the integrators' own coverage checks.
  return earliest <= t - 0.5 * readout && latest >= t + 0.5 * (readout + buffer);
}

// Expects imu in time order. For t = 1.0 and half_width 0.02, samples at 0.97, 0.975, 0.985,
// 1.015, 1.025 and 1.03 give the run 0.975 to 1.025: the last one at or before 0.98 through the
// first at or after 1.02. If the data stops short on one side, the shorter run is returned, so the
// result alone does not prove coverage.
engine_data::ImuMeasurementVector SamplesAroundImage(
    double t, double half_width, const std::deque<engine_data::ImuMeasurement>& imu,
    const engine_data::ImuMeasurement* earlier) {
  engine_data::ImuMeasurementVector samples;
  // earlier may be null. Requiring it to be older than the front keeps the result in time order
  // and free of a repeated sample.
  if (earlier != nullptr && (imu.empty() || earlier->timestamp < imu.front().timestamp)) {
    samples.push_back(*earlier);
  }
  for (const engine_data::ImuMeasurement& m : imu) {
    if (m.timestamp <= t - half_width) samples.clear();  // a later one is still at or before
    samples.push_back(m);
    if (m.timestamp >= t + half_width) break;
  }
  // Drops a run that lies wholly on one side of the interval, such as a lone sample at 0.9 in the
  // example above. A sample exactly on a border is kept.
  if (!samples.empty() &&
      (samples.back().timestamp < t - half_width || samples.front().timestamp > t + half_width)) {
    samples.clear();
  }
  return samples;
}

}  // namespace visual_inertial_odometry
