/*
 * Puts a mapping driver on top of a synthetic world and makes the records to feed it. A Rig takes
 * its world from the cache in World, turns that world's encoders into loop-closure files, and
 * creates the driver with a calibration built from the rig's own extrinsics and readout time.
 * Records then writes the same session, extrinsics and readout time into the caller's options, so
 * the simulated data agrees with what the driver was told.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/viwls_driver_rig.h"

#include <map>
#include <mutex>

#include "base/engine_data/normal_gravity.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/image_processing/camera_models/polynomial_models.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "testing/synthetic/generator.h"

namespace viwls_testing {

const testing::RevisitWorld& World(double pixel_noise) {
  static std::mutex mutex;
  // The map and its worlds are never deleted, so a returned reference stays valid until the
  // process ends.
  static std::map<double, const testing::RevisitWorld*>* worlds =
      new std::map<double, const testing::RevisitWorld*>();
  std::lock_guard<std::mutex> lock(mutex);
  // A noise value not seen before gets a null slot here, and the reference lets the assignment
  // below fill it. Keys compare exactly, so 0.5 and 0.5001 are two worlds. The lock is held during
  // construction, so two callers cannot build the same world twice.
  const testing::RevisitWorld*& world = (*worlds)[pixel_noise];
  if (world == nullptr) {
    testing::RevisitWorldOptions options;
    options.pixel_noise = pixel_noise;
    world = new testing::RevisitWorld(options);
  }
  return *world;
}

visual_inertial_wls::ViwlsConfig SessionConfig(bool incremental) {
  visual_inertial_wls::ViwlsConfig config = visual_inertial_wls::CreateOnlineMappingConfigFromFlags();
  config.online_mapping_config.enable_online_viwls = true;
  config.online_mapping_config.load_online_map_in_vio = true;
  config.online_mapping_config.incrementally_build_problem = incremental;
  // VisualInertialWLS::Create checks that both copies of this switch agree.
  config.wls_options.incrementally_build_problem = incremental;
  config.map_landmark_config.landmark_param = visual_inertial_optimization::k3DInverseDepth;
  return config;
}

geometry_toolbox::TypedTransformation<double> PhoneCameraExtrinsics() {
  Eigen::Vector4d axis_angle;
  // Angle first, then the unit axis. (1, 2, 0.5) has length about 2.29, hence the normalization.
  axis_angle << 3.0 * M_PI / 180.0, Eigen::Vector3d(1.0, 2.0, 0.5).normalized();
  return geometry_toolbox::TypedTransformation<double>(
      geometry_toolbox::AngleAxisToQuaternion(axis_angle), Eigen::Vector3d(0.04, -0.01, 0.02));
}

std::shared_ptr<calibration_provider::CalibrationProvider> WorldCalibration(
    const geometry_toolbox::TypedTransformation<double>& I_T_C, double readout_s) {
  brenvik::QuarloCalibrationConfig<double> config;
  // The radial model without distortion: the world's pinhole projection.
  Eigen::Matrix<double, 7, 1> params;
  // Focal lengths, then the image centre, then zero distortion: a ray with x/z = 0.2 lands at
  // column 500 * 0.2 + 400 = 500.
  params << 500, 500, 400, 300, 0, 0, 0;
  config.id_to_camera[0] = std::make_unique<camera_models::Poly3Model<double>>(800, 600, params);
  config.id_to_camera[0]->set_shutter_readout_time(readout_s);
  // The noise of the records' "phone" IMU.
  const replay::NoiseParameters noise = replay::NoiseOf(replay::NoisePreset::kPhone);
  imu_toolbox::LinearImuModel imu;
  imu.set_gyro_noise_sigma(noise.gyro_noise);
  imu.set_gyro_bias_sigma(noise.gyro_walk);
  imu.set_accel_noise_sigma(noise.accel_noise);
  imu.set_accel_bias_sigma(noise.accel_walk);
  config.id_to_imu[100] = imu;
  // The driver looks extrinsics up under the same IMU id, 100.
  config.a_T_b_map[100][0] = I_T_C;
  return std::make_shared<calibration_provider::CalibrationProvider>("", config);
}

testing::RevisitRecordOptions RecordOptions(int laps, double drift_percent_of_distance,
                                            double drift_degrees_per_minute) {
  testing::RevisitRecordOptions options;
  options.laps = laps;
  options.drift_percent_of_distance = drift_percent_of_distance;
  options.drift_degrees_per_minute = drift_degrees_per_minute;
  options.imu_from_motion = true;
  // The preset WorldCalibration uses, so the samples' noise matches the calibrated sigmas.
  const replay::NoiseParameters noise = replay::NoiseOf(replay::NoisePreset::kPhone);
  options.gyro_noise_density = noise.gyro_noise;
  options.accel_noise_density = noise.accel_noise;
  options.gyro_bias = noise.initial_gyro_bias;
  options.accel_bias = noise.initial_accel_bias;
  return options;
}

Rig::Rig(const visual_inertial_wls::ViwlsConfig& config, double pixel_noise)
    : Rig(config, RigOptions{pixel_noise}) {}

Rig::Rig(const visual_inertial_wls::ViwlsConfig& config, const RigOptions& rig_options)
    : pixel_noise(rig_options.pixel_noise),
      session(rig_options.session),
      I_T_C(rig_options.I_T_C),
      readout_s(rig_options.readout_s),
      calibration(WorldCalibration(rig_options.I_T_C, rig_options.readout_s)) {
  const loop_closure::encoder_trainer::Encoders& encoders = World(pixel_noise).encoders();
  loop_closure::LoopDetectorInitOptions options = loop_closure::MakeLoopDetectorInitOptions(
      "lens_invariant_ocvfreak", loop_closure::OptionsPreset::kFromFlags);
  loop_closure_files = localization::testing_util::MakeProvider(
      options, {encoders.projection_matrix, encoders.quantizer, encoders.product_quantizer});
  // The driver gets a raw pointer to files the rig owns. It is declared after them, so the rig
  // lets go of it first.
  driver = visual_inertial_wls::VisualInertialWLS::Create(
      {0}, false, config, calibration, loop_closure_files.get(),
      engine_data::DatasetId(World(pixel_noise).DatasetId(session)));
}

std::vector<testing::RevisitRecord> Rig::Records(
    const testing::RevisitRecordOptions& options) const {
  testing::RevisitRecordOptions with_gravity = options;
  // Gravity comes from the calibration's location, which the driver also uses to place its map.
  // The caller's values for these four fields are overwritten.
  with_gravity.gravity = engine_data::NormalGravityMagnitude(*calibration->GetGeoLocation());
  with_gravity.session = session;
  with_gravity.I_T_C = I_T_C;
  with_gravity.readout_s = readout_s;
  return testing::MakeRevisitRecords(World(pixel_noise), with_gravity);
}

}  // namespace viwls_testing
