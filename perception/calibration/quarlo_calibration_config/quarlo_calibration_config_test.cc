/*
 * Checks how extrinsics are derived from transformations stored relative to the IMU, and that a
 * copied configuration is independent of its source. Derived transformations are compared by
 * applying them to a point, and independence is shown by changing the copy and reading the source.
 */
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"

#include <gtest/gtest.h>

#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace brenvik {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

// The cosine, the quaternion's scalar part, comes last: angle 0 gives (0, 0, 0, 1).
Transformation Pose(double angle, const Eigen::Vector3d& p) {
  return Transformation(Eigen::Vector4d(std::sin(angle / 2), 0.3 * std::sin(angle / 2), 0,
                                        std::cos(angle / 2)),
                        p);
}

TEST(QuarloCalibrationConfigTest, ExtrinsicsThroughTheImu) {
  QuarloCalibrationConfig<double> config;
  const Transformation imu_T_0 = Pose(0.3, {0.01, 0.02, 0.03});
  const Transformation imu_T_1 = Pose(-0.7, {-0.05, 0.0, 0.01});
  const Transformation imu_T_40 = Pose(1.2, {0, 0, 0});
  config.a_T_b_map[kImuId].emplace(0, imu_T_0);
  config.a_T_b_map[kImuId].emplace(1, imu_T_1);
  config.a_T_b_map[kImuId].emplace(40, imu_T_40);
  const Eigen::Vector3d x(1, 2, 3);
  // Neither (0, 1) nor (1, 0) is stored, so both this call and the reversed one below have to go
  // through the IMU.
  const Transformation c0_T_c1 = GetExtrinsics(config, kCameraIDMotionTrackingPrimary, kCameraIDColorPrimary);
  EXPECT_TRUE((c0_T_c1 * x).isApprox(imu_T_0.Inverse() * (imu_T_1 * x), 1e-14));
  EXPECT_TRUE((GetExtrinsics(config, kCameraIDColorPrimary, kCameraIDMotionTrackingPrimary) * x)
                  .isApprox(c0_T_c1.Inverse() * x, 1e-14));
  // Here only the reversed pair (100, 40) is stored, so the result is its inverse.
  EXPECT_TRUE((GetExtrinsics(config, kDeviceFrame, kIMUID0) * x).isApprox(imu_T_40.Inverse() * x, 1e-14));
  // Frame 7 has no stored transformation; the check says so quietly, while the getter must die
  // with both frame numbers in its message.
  EXPECT_FALSE(CheckExtrinsicsAvailable(config, kCameraIDMotionTrackingPrimary, static_cast<SensorFrameId>(7)));
  EXPECT_DEATH(GetExtrinsics(config, kCameraIDMotionTrackingPrimary, static_cast<SensorFrameId>(7)),
               "Failed to find extrinsic calibration for frame id: 0 to frame id: 7");
  EXPECT_DEATH(GetImuModel(config, 100), "Failed to find IMU calibration id: 100");
  // 5 is no listed frame, 40 is the device frame and 100 the IMU; the next line covers all six
  // camera numbers.
  for (int id : {5, 40, 100}) EXPECT_FALSE(IsCameraFrame(static_cast<SensorFrameId>(id)));
  for (int id : {0, 1, 2, 3, 4, 9}) EXPECT_TRUE(IsCameraFrame(static_cast<SensorFrameId>(id)));
}

TEST(QuarloCalibrationConfigTest, CopySharesNothing) {
  camera_models::CameraModelFactory<double> factory;
  QuarloCalibrationConfig<double> source;
  source.device_id = "rig-7";
  Eigen::VectorXd params(5);
  params << 500, 500, 320, 240, 0.9;
  source.id_to_camera[0] = factory.BuildCameraModel("calibu_fu_fv_u0_v0_w", params, 640, 480);
  source.id_to_imu.emplace(100, imu_toolbox::LinearImuModel());
  source.a_T_b_map[kImuId].emplace(0, Pose(0.1, {1, 0, 0}));
  source.id_to_camera_hal_parameters[0].camera_index = 2;
  QuarloCalibrationConfig<double> copy;
  CopyCalibrationConfig(source, &copy);
  // If the copy shared its camera model, the source would now report 320 instead of 640.
  copy.id_to_camera[0]->set_image_width(320);
  copy.id_to_imu.begin()->second.set_gyro_noise_sigma(1.0);
  EXPECT_EQ(source.id_to_camera[0]->image_width(), 640);
  EXPECT_EQ(source.id_to_imu.begin()->second.gyro_noise_sigma(), 0.0);
  EXPECT_EQ(copy.device_id, "rig-7");
  EXPECT_EQ(copy.id_to_camera_hal_parameters[0].camera_index, 2);
  EXPECT_TRUE(CheckExtrinsicsAvailable(copy, kIMUID0, kCameraIDMotionTrackingPrimary));
  EXPECT_TRUE(CheckIntrinsicsAvailable(copy, kCameraIDMotionTrackingPrimary));
  // Camera 1 was never added to the source, so the copy must not report it.
  EXPECT_FALSE(CheckIntrinsicsAvailable(copy, kCameraIDColorPrimary));
}

}  // namespace
}  // namespace brenvik
