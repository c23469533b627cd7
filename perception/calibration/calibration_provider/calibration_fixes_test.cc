/*
 * Checks the calibration repairs on small hand-built configs with frame 100 as the IMU, 40 as the
 * device and low numbers as cameras. Expected poses are composed from the same inputs as the code
 * under test, so they can be compared almost exactly. Where a branch shows mainly in its log line,
 * the test captures the log and looks for the text at priority 5 (warning) or 6 (error).
 */
#include "perception/calibration/calibration_provider/calibration_fixes.h"

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace calibration_provider {
namespace internal {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

Transformation Pose(double angle, const Eigen::Vector3d& p) {
  return Transformation(Eigen::Vector4d(0.2 * std::sin(angle / 2), std::sin(angle / 2), 0, std::cos(angle / 2)), p);
}

// Compares quaternions number by number, so q and -q count as different although they are the same
// rotation. The tolerance is relative, so a zero translation matches only an exact zero.
bool Same(const Transformation& a, const Transformation& b) {
  return a.quaternion().isApprox(b.quaternion(), 1e-12) && a.translation().isApprox(b.translation(), 1e-12);
}

// A repeated (a, b) keeps its first pose, because emplace does not overwrite.
ExtrinsicsMap Map(std::vector<std::tuple<int, int, Transformation>> entries) {
  ExtrinsicsMap map;
  for (const auto& [a, b, T] : entries) map[a].emplace(b, T);
  return map;
}

// Covers, in order: only the parent camera known to the IMU, only the child known, a child that is
// no camera, neither camera known, and a loop that closes.
TEST(CalibrationFixesTest, CamerasAreHungOffTheImu) {
  const Transformation imu_T_0 = Pose(0.3, {0.01, 0, 0}), imu_T_1 = Pose(-0.4, {0, 0.02, 0});
  const Transformation c0_T_1 = Pose(0.7, {0.05, 0.01, -0.02});
  {
    ExtrinsicsMap map = Map({{100, 0, imu_T_0}, {0, 1, c0_T_1}});
    EXPECT_TRUE(ConvertCameraToCameraTransforms(&map));
    EXPECT_TRUE(Same(map.at(100).at(1), imu_T_0 * c0_T_1));
    EXPECT_EQ(map.count(0), 0u);
  }
  {
    ExtrinsicsMap map = Map({{100, 1, imu_T_1}, {0, 1, c0_T_1}});
    EXPECT_TRUE(ConvertCameraToCameraTransforms(&map));
    EXPECT_TRUE(Same(map.at(100).at(0), imu_T_1 * c0_T_1.Inverse()));
    EXPECT_EQ(map.count(0), 0u);
  }
  {
    android_stand_in::ScopedLogCapture capture;
    ExtrinsicsMap map = Map({{0, 40, imu_T_0}});
    EXPECT_TRUE(ConvertCameraToCameraTransforms(&map));
    EXPECT_TRUE(capture.Contains(5, "Not adding extrinsics between 0 and 40. Camera frames require the IMU as parent."));
    EXPECT_TRUE(map.empty());
  }
  {
    // The pair cannot be resolved, yet the call returns true and leaves it in the map.
    android_stand_in::ScopedLogCapture capture;
    ExtrinsicsMap map = Map({{0, 1, c0_T_1}});
    EXPECT_TRUE(ConvertCameraToCameraTransforms(&map));
    EXPECT_TRUE(capture.Contains(6, "100_T_0 nor 100_T_1 could be found in the xml file."));
    EXPECT_EQ(map.at(0).count(1), 1u);
  }
  {
    android_stand_in::ScopedLogCapture capture;
    // Built from the other two poses, so the loop closes up to rounding. This takes the warning
    // path even for cameras 0 and 4, because closeness is tested before the special case.
    const Transformation imu_T_4 = imu_T_0 * c0_T_1;
    ExtrinsicsMap map = Map({{100, 0, imu_T_0}, {100, 4, imu_T_4}, {0, 4, c0_T_1}});
    EXPECT_TRUE(ConvertCameraToCameraTransforms(&map));
    EXPECT_TRUE(capture.Contains(5, "Transformation loop detected between frames 0, 4 and 100."));
    EXPECT_TRUE(Same(map.at(100).at(4), imu_T_4));
    EXPECT_EQ(map.count(0), 0u);
  }
}

// The same contradiction is tried twice. Between 0 and 4 the IMU pose of 4 is recomputed and the
// call succeeds; between 1 and 4 it makes the call return false.
TEST(CalibrationFixesTest, InconsistentLoops) {
  const Transformation imu_T_0 = Pose(0.3, {0.01, 0, 0}), wrong = Pose(1.0, {0.5, 0, 0});
  const Transformation c_T_4 = Pose(0.7, {0.05, 0.01, -0.02});
  android_stand_in::ScopedLogCapture capture;
  ExtrinsicsMap map = Map({{100, 0, imu_T_0}, {100, 4, wrong}, {0, 4, c_T_4}});
  EXPECT_TRUE(ConvertCameraToCameraTransforms(&map));
  EXPECT_TRUE(capture.Contains(
      6, "Invalid transformation loop detected between frames 0, 4 and 100. Ignoring 100_T_4 in xml file."));
  EXPECT_TRUE(Same(map.at(100).at(4), imu_T_0 * c_T_4));
  ExtrinsicsMap other = Map({{100, 1, imu_T_0}, {100, 4, wrong}, {1, 4, c_T_4}});
  EXPECT_FALSE(ConvertCameraToCameraTransforms(&other));
}

// Builds the seven-parameter lens that the resolution fix accepts. fu and fv differ by one so that
// a mix-up would show, and v0 is a parameter because it tells cameras apart in the merge test.
std::unique_ptr<camera_models::CameraModel<double>> Poly3(int width, int height, double v0) {
  camera_models::CameraModelFactory<double> factory;
  Eigen::VectorXd params(7);
  params << 500, 501, 319.5, v0, 0.1, 0.01, 0.001;
  return factory.BuildCameraModel("calibu_fu_fv_u0_v0_k1_k2_k3", params, width, height);
}

// Camera 0 is in both configs: v0 = 230 must come from active, but the readout time 0.02 and the
// direction from CAD. The two device poses have opposite pair order, so both survive.
TEST(CalibrationFixesTest, MergeKeepsActiveOverCad) {
  CalibrationConfig cad, active, out;
  cad.id_to_camera[0] = Poly3(640, 480, 239.5);
  cad.id_to_camera[0]->set_shutter_readout_time(0.02);
  cad.id_to_camera[0]->set_rolling_shutter_direction(camera_models::kHorizontal);
  cad.id_to_camera[1] = Poly3(640, 480, 200);
  active.id_to_camera[0] = Poly3(640, 480, 230);
  cad.a_T_b_map[100].emplace(40, Pose(0.1, {0, 0, 0}));
  active.a_T_b_map[40].emplace(100, Pose(0.2, {0, 0, 0}));
  active.device_id = "active";
  cad.id_to_camera_hal_parameters[1].camera_index = 5;
  active.id_to_camera_hal_parameters[1].camera_index = 6;
  MergeCalibrationConfigs(cad, active, &out);
  EXPECT_EQ(out.device_id, "active");
  EXPECT_EQ(out.id_to_camera.at(0)->pinhole_params()(3), 230);
  EXPECT_EQ(out.id_to_camera.at(0)->shutter_readout_time(), 0.02);
  EXPECT_EQ(out.id_to_camera.at(0)->rolling_shutter_direction(), camera_models::kHorizontal);
  EXPECT_EQ(out.id_to_camera.at(1)->pinhole_params()(3), 200);
  EXPECT_EQ(out.a_T_b_map.at(100).count(40), 1u);
  EXPECT_EQ(out.a_T_b_map.at(40).count(100), 1u);
  EXPECT_EQ(out.id_to_camera_hal_parameters.at(1).camera_index, 6);
}

TEST(CalibrationFixesTest, DeviceFrameIsComparedWithTheCad) {
  CalibrationConfig cad, active;
  cad.a_T_b_map[100].emplace(40, Transformation());
  for (auto [offset, logged] : {std::pair<double, bool>{0.02, true}, {0.005, false}}) {
    SCOPED_TRACE(offset);
    // Erased first because emplace would keep the pose of the previous round. The log capture is
    // also new in each round, so the first message cannot satisfy the second check.
    active.a_T_b_map[100].erase(40);
    active.a_T_b_map[100].emplace(40, Transformation(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(offset, 0, 0)));
    android_stand_in::ScopedLogCapture capture;
    CheckDeviceWrtIMUTransform(active, cad);
    EXPECT_EQ(capture.Contains(6, "The device_wrt_imu transformation is different from the one used when "
                                  "calibrating the device!"),
              logged);
  }
}

TEST(CalibrationFixesTest, DeviceSpecificFixes) {
  CalibrationConfig active;
  active.id_to_camera[1] = Poly3(640, 480, 239.5);
  active.id_to_imu.emplace(100, imu_toolbox::LinearImuModel());
  ApplyDeviceSpecificActiveCalibrationFixes(device_provider::kPhoneA1001, &active);
  // This reference dies when slot 1 is assigned again below.
  const auto& camera = *active.id_to_camera.at(1);
  EXPECT_EQ(camera.image_width(), 1920);
  EXPECT_EQ(camera.image_height(), 1080);
  EXPECT_DOUBLE_EQ(camera.pinhole_params()(0), 1500);
  EXPECT_DOUBLE_EQ(camera.pinhole_params()(1), 1503);
  // 3 * 240 - 0.5 - 180 = 539.5: scaled about pixel centres, then shifted by the rows cut at the
  // top.
  EXPECT_DOUBLE_EQ(camera.pinhole_params()(3), 3 * (239.5 + 0.5) - 0.5 - 180);
  // A wide colour camera is left alone.
  active.id_to_camera[1] = Poly3(1280, 960, 479.5);
  ApplyDeviceSpecificActiveCalibrationFixes(device_provider::kPhoneA1001, &active);
  EXPECT_EQ(active.id_to_camera.at(1)->image_width(), 1280);
  // Readout and IMU noise of their device types.
  ApplyDeviceSpecificActiveCalibrationFixes(device_provider::kPartnerPhoneB, &active);
  // Passes only because the new camera starts with a readout time of 0.0; the fix skips other
  // values.
  EXPECT_EQ(active.id_to_camera.at(1)->shutter_readout_time(), 0.03127333);
  ApplyDeviceSpecificActiveCalibrationFixes(device_provider::kDevDeviceA, &active);
  const auto& imu = active.id_to_imu.at(100);
  EXPECT_EQ(imu.gyro_noise_sigma(), 9.7e-05);
  EXPECT_EQ(imu.gyro_bias_sigma(), 5.6e-05);
  EXPECT_EQ(imu.accel_noise_sigma(), 0.0012);
  EXPECT_EQ(imu.accel_bias_sigma(), 0.001568);
}

TEST(CalibrationFixesTest, LegacyDepth) {
  CalibrationConfig config;
  const Transformation imu_T_9 = Pose(0.4, {0.1, 0, 0});
  config.a_T_b_map[100].emplace(9, imu_T_9);
  // A pose for camera 2 exists beforehand and one for camera 3 does not, so both overwriting and
  // adding are covered.
  config.a_T_b_map[100].emplace(2, Transformation());
  config.id_to_camera[9] = Poly3(224, 172, 85.5);
  LegacyDepthFixes(&config);
  EXPECT_TRUE(Same(config.a_T_b_map.at(100).at(3), imu_T_9));
  EXPECT_TRUE(Same(config.a_T_b_map.at(100).at(2), imu_T_9));
  EXPECT_TRUE(config.id_to_camera.at(3)->IsEqual(*config.id_to_camera.at(9), 0.0));
  EXPECT_EQ(config.a_T_b_map.at(100).count(9), 1u);
  // The death check runs the statement in a child process, so config stays as it was here.
  EXPECT_DEATH(AddOrReplaceExtrinsicsIntoCalibration(brenvik::kCameraIDColorPrimary, brenvik::kIMUID0,
                                                     Transformation(), &config),
               "Frames of the type camera_T_\\* are not allowed!");
}

}  // namespace
}  // namespace internal
}  // namespace calibration_provider
