/*
 * Checks the camera helpers against a calibration built in memory, with ids 0 and 4 so that a
 * camera's id and its position in the list differ. Provider makes that calibration, and the tests
 * vary the presence of the second camera and the readout. The state tests run
 * InitializeCameraParameters and read the results back from VioState; the pose test goes on from
 * such a state, adding keyframes and IMU samples before it asks for scan line poses. Fatal paths
 * are a missing camera, unequal heights and absent IMU data.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"
#include "perception/odometry/visual_inertial_odometry/testing/odometry_test_support.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::VioState;
using geometry_toolbox::TypedTransformation;

// Cameras 0 and 4 on the IMU; camera 4's readout and height as given.
std::unique_ptr<calibration_provider::CalibrationProvider> Provider(bool second_camera,
                                                                    double readout0,
                                                                    int second_height) {
  camera_models::CameraModelFactory<double> factory;
  Eigen::VectorXd fov(5), poly(7);
  fov << 250, 251, 160, 120, 0.9;
  poly << 400, 401, 320, 240, 0.1, -0.02, 0.003;
  brenvik::QuarloCalibrationConfig<double> config;
  // The two cameras differ in model, parameter count (5 and 7) and width, so a mix-up of the two
  // shows up in the tests.
  config.id_to_camera[0] = factory.BuildCameraModel("calibu_fu_fv_u0_v0_w", fov, 320, 240);
  // The readout is set on camera 0 alone, which is enough to trigger the height check for a pair.
  config.id_to_camera[0]->set_shutter_readout_time(readout0);
  config.id_to_imu[100] = imu_toolbox::LinearImuModel();
  // Both cameras have the same rotation; their positions differ only in x, 0.01 against -0.05, a 6
  // cm baseline.
  config.a_T_b_map[100][0] = TypedTransformation<double>(Eigen::Vector4d(0.5, -0.5, 0.5, 0.5),
                                                         Eigen::Vector3d(0.01, 0.02, 0.0));
  if (second_camera) {
    config.id_to_camera[4] =
        factory.BuildCameraModel("calibu_fu_fv_u0_v0_k1_k2_k3", poly, 640, second_height);
    config.a_T_b_map[100][4] = TypedTransformation<double>(Eigen::Vector4d(0.5, -0.5, 0.5, 0.5),
                                                           Eigen::Vector3d(-0.05, 0.02, 0.0));
  }
  return std::make_unique<calibration_provider::CalibrationProvider>("", config);
}

TEST(VioCameraHelpersTest, DistortionModelsFollowTheCalibration) {
  const auto provider = Provider(true, 0.0, 480);
  // Starts with three null entries; a final size of 2 shows that the list is replaced, not
  // extended.
  std::vector<std::shared_ptr<geometry_toolbox::DistortionLUTBase>> luts(3);
  BuildCameraModels(*provider, {0, 4}, &luts);
  ASSERT_EQ(luts.size(), 2u);
  const Eigen::Vector2d m(0.1, -0.05);
  for (int i = 0; i < 2; ++i) {
    const camera_models::CameraModel<double>& model = provider->GetCameraModel(i == 0 ? 0 : 4);
    Eigen::Vector2d expected, pixel;
    // At depth 1 the point's x and y are the normalized coordinates that Distort takes, so both
    // ways must reach the same pixel, here to within 0.01.
    ASSERT_TRUE(model.PointToPixel(Eigen::Vector3d(m.x(), m.y(), 1.0), &expected));
    ASSERT_TRUE(luts[i]->Distort(m, &pixel));
    EXPECT_LT((pixel - expected).norm(), 1e-2) << i;
  }
}

TEST(VioCameraHelpersDeathTest, MissingCameraIsFatal) {
  const auto provider = Provider(false, 0.0, 480);
  std::vector<std::shared_ptr<geometry_toolbox::DistortionLUTBase>> luts;
  // The message gives the position, not the id: camera 4 is entry 1 of {0, 4}.
  EXPECT_DEATH(BuildCameraModels(*provider, {0, 4}, &luts),
               "Cannot load camera intrinsics for camera 1");
}

TEST(VioCameraHelpersTest, CameraParametersOfTheState) {
  const auto provider = Provider(true, 0.0, 480);
  const TypedTransformation<double> I_T_C0(Eigen::Vector4d(0.1, 0.2, 0.3, 0.9).normalized(),
                                           Eigen::Vector3d(0.03, -0.01, 0.002));
  VioState state(false, 0.0);
  InitializeCameraParameters(*provider, I_T_C0, {0, 4}, &state);

  const Eigen::Matrix<double, 6, 6> P = state.GetExtrinsicsCovariance(0);
  // The variances must arrive unchanged, hence the exact comparison, with rotation in the first
  // three entries and translation in the last three.
  EXPECT_TRUE(P.diagonal().head<3>() == Eigen::Vector3d::Constant(7.615435494667714e-05));
  EXPECT_TRUE(P.diagonal().tail<3>() == Eigen::Vector3d::Constant(9e-06));
  // The expected pose is chained through camera 0, as in the function. The two named ids have to
  // stand for cameras 0 and 4, the only ones in this calibration.
  const TypedTransformation<double> I_T_C1 =
      I_T_C0 * provider->GetExtrinsics(brenvik::kCameraIDMotionTrackingPrimary,
                                       brenvik::kCameraIDMotionTrackingSecondary);
  EXPECT_TRUE(state.GetCameraImuPosition(1).isApprox(I_T_C1.translation(), 1e-12));
  EXPECT_TRUE(state.GetCameraImuOrientation(0) == I_T_C0.quaternion());
  // The second camera's prior is wider than the first's.
  EXPECT_GT(state.GetExtrinsicsCovariance(1).trace(), P.trace());

  ASSERT_EQ(state.camera_intrinsics.camera_intrinsics.size(), 2u);
  EXPECT_EQ(state.camera_intrinsics.camera_intrinsics[1].size(), 7);
  EXPECT_EQ(state.camera_intrinsics.mode, 1);
  // The record's size is the first camera's; the second one is 640 wide.
  EXPECT_EQ(state.camera_intrinsics.image_width, 320);
  EXPECT_FALSE(state.camera_intrinsics.rolling_shutter);
  EXPECT_FALSE(state.time_interpolation);
  EXPECT_TRUE(state.gravity == provider->GetGravity());

  // An estimated time offset turns them on and hands its buffer to the record.
  VioState offset(false, 0.01);
  // The readout is zero in this calibration, so interpolation can come only from the offset
  // estimation that the state was created with.
  InitializeCameraParameters(*provider, I_T_C0, {0}, &offset);
  EXPECT_TRUE(offset.time_interpolation);
  EXPECT_EQ(offset.camera_intrinsics.time_sync_integration_buffer, 0.01);

  // A rolling shutter turns the time-related terms on.
  VioState rolling(false, 0.0);
  // Offset estimation is off here, so the readout of 0.02 sets time_interpolation by itself.
  InitializeCameraParameters(*Provider(false, 0.02, 480), I_T_C0, {0}, &rolling);
  EXPECT_TRUE(rolling.camera_intrinsics.rolling_shutter);
  EXPECT_TRUE(rolling.time_interpolation);
  EXPECT_DOUBLE_EQ(rolling.camera_intrinsics.max_readout_time, 0.02);
}

// The heights are 240 and 480 in both halves. With zero readouts the state is filled as usual;
// 0.02 on camera 0 alone makes the largest readout positive and the height check fatal.
TEST(VioCameraHelpersDeathTest, UnequalHeightsFatalOnlyWithReadout) {
  const TypedTransformation<double> I_T_C0;
  VioState global(false, 0.0);
  InitializeCameraParameters(*Provider(true, 0.0, 480), I_T_C0, {0, 4}, &global);
  EXPECT_EQ(global.camera_intrinsics.camera_intrinsics.size(), 2u);
  EXPECT_DEATH(
      {
        VioState state(false, 0.0);
        InitializeCameraParameters(*Provider(true, 0.02, 480), I_T_C0, {0, 4}, &state);
      },
      "camera1.image_height\\(\\) == camera2.image_height\\(\\).*Currently we only support the "
      "case that both camera have the same image height.");
}

TEST(VioCameraHelpersTest, RollingShutterPosesPerKeyframe) {
  VioState state(false, 0.0);
  InitializeCameraParameters(*Provider(false, 0.03, 480), TypedTransformation<double>(), {0},
                             &state);
  engine_data::KeyframeState keyframe;
  keyframe.orientation = Eigen::Vector4d(0.1, -0.2, 0.1, 0.95).normalized();
  keyframe.position = Eigen::Vector3d(1, 2, 3);
  keyframe.velocity = Eigen::Vector3d(0.5, 0, 0);
  keyframe.timestamp = 1.0;
  // A valid id is what marks the slot as used; without one this keyframe would be skipped too.
  generic::GenerateUniqueId(&keyframe.frame_id);
  ASSERT_TRUE(state.keyframes.AddNewBlock(keyframe, Eigen::Matrix<double, 6, 6>::Identity()));
  // A second slot that was never stamped is skipped.
  ASSERT_TRUE(state.keyframes.AddNewBlock(engine_data::KeyframeState(),
                                          Eigen::Matrix<double, 6, 6>::Identity()));

  // At rest in the IMU frame against gravity: specific force straight up.
  const Eigen::Matrix3d I_R_G = geometry_toolbox::QuaternionToRotationMatrix(keyframe.orientation);
  ImuBufferPerKeyframe imu;
  // 21 samples, 5 ms apart, from 0.95 to 1.05. The readout of 0.03 centred on 1.0 needs 0.985 to
  // 1.015, so there is room on both sides.
  for (int i = 0; i <= 20; ++i) {
    engine_data::ImuMeasurement m;
    m.timestamp = 0.95 + 0.005 * i;
    m.gyro.measurement.setZero();
    m.accel.measurement = I_R_G * -state.gravity;
    imu[keyframe.frame_id].push_back(m);
  }
  // One map for one camera: the function takes the camera count from this size.
  std::vector<RollingShutterPoseIntegratorMap> integrators(1);
  ComputeRollingShutterPoseIntegrators(state, PhoneImuParameters(9.81), imu, state.gravity,
                                       &integrators);
  // Two slots but one entry: the unstamped slot was passed over before the IMU lookup, which would
  // have ended the process.
  ASSERT_EQ(integrators[0].size(), 1u);
  const auto& rs = *integrators[0].at(keyframe.frame_id);
  // Constant velocity: the last row is half a readout after the central one.
  const rolling_shutter_pose_integrator::Pose last = rs.GetPoseAtScanLine(239.0);
  const rolling_shutter_pose_integrator::Pose central = rs.GetPoseAtTime(1.0);
  EXPECT_TRUE(central.tail<3>().isApprox(keyframe.position, 1e-12));
  // Row 239 is 119 rows past the middle of 240, so it is read 0.03 * 119 / 240 = 0.014875 s after
  // the timestamp. At 0.5 m/s that is about 7.4 mm along x.
  EXPECT_NEAR((last.tail<3>() - keyframe.position).x(), 0.5 * 0.03 * 119.0 / 240.0, 1e-4);

  ImuBufferPerKeyframe none;
  EXPECT_DEATH(ComputeRollingShutterPoseIntegrators(state, PhoneImuParameters(9.81), none,
                                                    state.gravity, &integrators),
               "Cannot find imu data for a keyframe.");
}

}  // namespace
}  // namespace visual_inertial_odometry
