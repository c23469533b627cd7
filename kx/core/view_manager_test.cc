/*
 * Checks the view geometry against results worked out independently: closed formulas for texture
 * coordinates, pinhole pixels for the projection, and Eigen transformations for the poses. Most
 * cases build a ViewManager from the small Calibration record, set a display geometry and read
 * back crops, frames or matrices. Refused arguments are checked by comparing the captured log
 * lines and then confirming that state and outputs did not change. The last part builds the
 * manager from a calibration provider and expects the same numbers as from an equivalent record.
 * Mountings or providers that cannot be used are covered by death tests.
 */
#include "kx/core/view_manager.h"

#include <functional>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "kx/core/pose_conversions.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace kx {
namespace core {
namespace {

constexpr float kS = 0.70710677f;

// The seven-float form takes the quaternion first, as x, y, z, w, and the translation after it.
KxPose_ Rotation(float x, float y, float z, float w) {
  const float raw[7] = {x, y, z, w, 0, 0, 0};
  return PoseFromFloatArray7(raw);
}

// 640x480, fu = fv; the camera-to-Android transformation is the given Hamilton rotation (180°
// about X: the sensor mounted without a quarter turn).
ColorCameraCalibration Calibration(const KxPose_& camera_T_android = Rotation(1, 0, 0, 0),
                                   float u0 = 320.0f, float v0 = 240.0f) {
  ColorCameraCalibration c;
  c.image_width = 640;
  c.image_height = 480;
  c.fu = c.fv = 500.0;
  c.u0 = u0;
  c.v0 = v0;
  c.camera_T_android = TransformationFromPose(camera_T_android);
  return c;
}

// Runs the call under a log capture and returns the messages without their source prefix and
// trailing newline. Priority 6 is Android's error level, so a message of another level fails the
// test. Comparing the whole returned list also shows that no extra line was logged.
std::vector<std::string> ErrorLines(const std::function<void()>& call) {
  android_stand_in::ScopedLogCapture capture;
  call();
  std::vector<std::string> lines;
  for (const auto& e : capture.Entries()) {
    EXPECT_EQ(e.priority, 6);
    // A text without a space is kept whole: find returns npos, and adding 1 wraps to 0.
    const size_t start = e.text.find(' ') + 1;  // after "file.cc:line "
    lines.push_back(e.text.substr(start, e.text.find_last_not_of('\n') + 1 - start));
  }
  return lines;
}

TEST(ViewManager, UvTransformFollowsTheDisplayRotation) {
  ViewManager view(Calibration());
  // Neither pair is symmetric about the centre, so each rotation gives a different result: the
  // first pair becomes (0.3, 0.2), (0.8, 0.3) and (0.7, 0.8) for rotations 1, 2 and 3.
  const float in[4] = {0.2f, 0.7f, 0.9f, 0.1f};
  struct Case {
    int32_t rotation;
    float width, height;
    std::function<Eigen::Vector2f(float, float)> expected;
  };
  const Case cases[] = {
      {0, 640, 480, [](float u, float v) { return Eigen::Vector2f(u, v); }},
      {1, 480, 640, [](float u, float v) { return Eigen::Vector2f(1 - v, u); }},
      {2, 640, 480, [](float u, float v) { return Eigen::Vector2f(1 - u, 1 - v); }},
      {3, 480, 640, [](float u, float v) { return Eigen::Vector2f(v, 1 - u); }},
  };
  for (const Case& c : cases) {
    // Each display has the shape of the turned camera image, 640 / 480 or 480 / 640, so both crops
    // are 1 and the mapping below is a pure rotation.
    view.SetDisplayGeometry(c.rotation, c.width, c.height);
    EXPECT_NEAR(view.crop_horizontal(), 1.0f, 1e-6f);
    EXPECT_NEAR(view.crop_vertical(), 1.0f, 1e-6f);
    KxFrame_ frame;
    view.UpdateFrame(&frame);
    EXPECT_EQ(frame.display_rotation, c.rotation);
    float out[4];
    view.TransformDisplayUvCoords(&frame, 4, in, out);
    for (int i = 0; i < 4; i += 2) {
      EXPECT_LT((Eigen::Vector2f(out[i], out[i + 1]) - c.expected(in[i], in[i + 1])).norm(), 1e-6f)
          << "rotation " << c.rotation;
    }
  }
}

TEST(ViewManager, CropFollowsTheMountedAspectRatio) {
  // A portrait display: the quarter-turn mounting swaps the image's sides (and fu, fv), so the
  // camera's aspect ratio is (480 / fv) / (640 / fu) = 0.75 and 1080 / 1920 = 0.5625 is narrower.
  ViewManager quarter_turn(Calibration(Rotation(kS, -kS, 0, 0)));  // 180° about X, 90° about Z
  quarter_turn.SetDisplayGeometry(0, 1080, 1920);
  EXPECT_NEAR(quarter_turn.crop_horizontal(), 0.5625f / 0.75f, 1e-6f);
  EXPECT_EQ(quarter_turn.crop_vertical(), 1.0f);
  // Without the quarter turn the camera is 640 / 480 wide.
  ViewManager upright(Calibration());
  upright.SetDisplayGeometry(0, 1080, 1920);
  // The display is 0.5625 wide for a height of 1 and the camera 1.333, so about 0.42 of the image
  // width remains.
  EXPECT_NEAR(upright.crop_horizontal(), 0.5625f / (640.0f / 480.0f), 1e-6f);
  // A display wider than the camera crops vertically.
  upright.SetDisplayGeometry(0, 2000, 1000);
  EXPECT_EQ(upright.crop_horizontal(), 1.0f);
  EXPECT_NEAR(upright.crop_vertical(), (640.0f / 480.0f) / 2.0f, 1e-6f);
  // The crop scales texture coordinates about the centre.
  KxFrame_ frame;
  upright.UpdateFrame(&frame);
  const float in[2] = {0.0f, 1.0f};
  float out[2];
  upright.TransformDisplayUvCoords(&frame, 2, in, out);
  EXPECT_NEAR(out[0], 0.0f, 1e-6f);
  // The vertical crop is 0.667, so the edge coordinate 1 moves in to about 0.833, while u keeps
  // its 0 because the width is not cropped.
  EXPECT_NEAR(out[1], 0.5f + 0.5f * upright.crop_vertical(), 1e-6f);
}

TEST(ViewManager, InvalidArgumentsAreLoggedAndChangeNothing) {
  ViewManager view(Calibration());
  // No size has been set yet, so both are 0; the call must return before dividing and leave the
  // crops at 1.
  EXPECT_EQ(ErrorLines([&] { view.UpdateDisplayCrop(); }),
            std::vector<std::string>{"Display geometry is not set."});
  EXPECT_EQ(view.crop_horizontal(), 1.0f);
  EXPECT_EQ(view.crop_vertical(), 1.0f);

  view.SetDisplayGeometry(1, 1080, 1920);
  KxFrame_ frame;
  // The first frame takes the flag that SetDisplayGeometry raised and clears it, so the second one
  // sees no change.
  view.UpdateFrame(&frame);
  EXPECT_TRUE(frame.display_geometry_changed);
  view.UpdateFrame(&frame);
  EXPECT_FALSE(frame.display_geometry_changed);  // reported once
  const float crop = view.crop_vertical();

  struct Case {
    int32_t rotation;
    float width, height;
    std::string line;
  };
  // Each case has one bad argument, so the logged line shows which check refused it. Rotation -1
  // covers the negative side of the range check.
  const Case cases[] = {
      {4, 640, 480, "ViewManager::SetDisplayGeometry: rotation is invalid, rotation: 4"},
      {-1, 640, 480, "ViewManager::SetDisplayGeometry: rotation is invalid, rotation: -1"},
      {0, 0, 480, "ViewManager::SetDisplayGeometry: width must be greater than zero, width: 0"},
      {0, 640, -2, "ViewManager::SetDisplayGeometry: height must be greater than zero, height:-2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorLines([&] { view.SetDisplayGeometry(c.rotation, c.width, c.height); }),
              std::vector<std::string>{c.line});
    view.UpdateFrame(&frame);
    // A refused call returns before the crop is recomputed, so the flag stays down and the
    // geometry set above is still reported.
    EXPECT_FALSE(frame.display_geometry_changed) << c.line;
    EXPECT_EQ(frame.display_rotation, 1);
    EXPECT_EQ(view.display_width(), 1080.0f);
    EXPECT_EQ(view.display_height(), 1920.0f);
    EXPECT_EQ(view.crop_vertical(), crop);
  }

  // Five elements: the count error, two pairs mapped, the fifth output zeroed.
  const float in[5] = {0.5f, 0.5f, 0.25f, 0.5f, 0.9f};
  float out[5] = {7, 7, 7, 7, 7};
  // The frame holds rotation 1 and the horizontal crop is 0.5625 / 0.75 = 0.75. The centre maps to
  // itself; (0.25, 0.5) is cropped to (0.3125, 0.5) and then turned to (0.5, 0.3125).
  EXPECT_EQ(ErrorLines([&] { view.TransformDisplayUvCoords(&frame, 5, in, out); }),
            std::vector<std::string>{"ViewManager::TransformDisplayUvCoords: num_elements must a "
                                     "multiple of 2, num_elements=5"});
  EXPECT_NEAR(out[0], 0.5f, 1e-6f);
  EXPECT_NEAR(out[1], 0.5f, 1e-6f);
  EXPECT_NE(out[3], 7.0f);
  EXPECT_EQ(out[4], 0.0f);
  float untouched[2] = {7, 7};
  EXPECT_EQ(ErrorLines([&] { view.TransformDisplayUvCoords(&frame, 0, in, untouched); }),
            std::vector<std::string>{"ViewManager::TransformDisplayUvCoords: num_elements must be "
                                     "positive, num_elements=0"});
  EXPECT_EQ(untouched[0], 7.0f);

  float m[16];
  // The value 7 marks entries nobody wrote; the comparison after the three refused calls expects
  // all sixteen still there.
  std::fill(m, m + 16, 7.0f);
  EXPECT_EQ(ErrorLines([&] { view.GetProjectionMatrix(m, 0.0f, 10.0f); }),
            std::vector<std::string>{
                "ViewManager::GetProjectionMatrix: near must be greater than zero; near=0"});
  EXPECT_EQ(ErrorLines([&] { view.GetProjectionMatrix(m, 0.1f, -1.0f); }),
            std::vector<std::string>{
                "ViewManager::GetProjectionMatrix: far must be greater than zero; far= -1"});
  EXPECT_EQ(ErrorLines([&] { view.GetProjectionMatrix(nullptr, 0.1f, 10.0f); }),
            std::vector<std::string>{"Destination matrix is null"});
  EXPECT_EQ(std::vector<float>(m, m + 16), std::vector<float>(16, 7.0f));
}

TEST(ViewManager, ProjectionMapsPointsOntoThePinholePixel) {
  // The principal point lies 20 pixels left of and 22 below the image centre, so a wrong sign on
  // either axis moves the projected pixel.
  const float fu = 500.0f, fv = 500.0f, u0 = 300.0f, v0 = 262.0f;
  ViewManager view(Calibration(Rotation(1, 0, 0, 0), u0, v0));
  float from_view[16], from_intrinsics[16];
  view.GetProjectionMatrix(from_view, 0.1f, 50.0f);  // rotation 0, crop 1
  ProjectionMatrixFromIntrinsics(from_intrinsics, u0, v0, 640, 480, fu, fv, 0.1f, 50.0f, 1, 1);
  for (const float* m : {from_view, from_intrinsics}) {
    const Eigen::Map<const Eigen::Matrix4f> P(m);
    for (const Eigen::Vector3f& p :
         {Eigen::Vector3f(0.3f, -0.2f, 2.0f), Eigen::Vector3f(-1.0f, 0.7f, 5.0f)}) {
      // The points are in the camera frame with Y down and Z forward, so y and z are negated for
      // OpenGL.
      const Eigen::Vector4f clip = P * Eigen::Vector4f(p.x(), -p.y(), -p.z(), 1.0f);
      // Scales the -1 to 1 range to 640x480 with the vertical axis flipped. The point (0.3, -0.2,
      // 2) must land on 500 * 0.15 + 300 = 375 and 500 * -0.1 + 262 = 212.
      const Eigen::Vector2f pixel((clip.x() / clip.w() + 1.0f) * 320.0f,
                                  (1.0f - clip.y() / clip.w()) * 240.0f);
      EXPECT_LT((pixel - Eigen::Vector2f(fu * p.x() / p.z() + u0, fv * p.y() / p.z() + v0)).norm(),
                1e-3f)
          << p.transpose();
    }
  }
}

TEST(ViewManager, CameraPoseLooksAlongTheCameraAxisInTheYUpWorld) {
  ColorCameraCalibration calibration = Calibration();
  calibration.imu_T_camera = geometry_toolbox::TypedTransformation<double>(
      Eigen::Vector4d(0.1, -0.3, 0.2, 0.9), Eigen::Vector3d(0.02, -0.01, 0.005));
  ViewManager view(calibration);
  KxPose_ device = Rotation(-0.2f, 0.4f, 0.1f, 0.888f);
  // The literals have a squared norm of about 0.9985, too far from a unit quaternion for the 1e-5
  // tolerances below.
  const float n = Eigen::Vector4f(device.quaternion).norm();
  for (float& q : device.quaternion) q /= n;
  device.translation[0] = 1.0f;
  device.translation[2] = 2.0f;

  KxPose_ camera;
  view.CameraPoseFromDevicePose(device, &camera);
  // Ground truth in the engine's Z-up world, turned into the API's Y-up world (-90° about X).
  const Eigen::Isometry3d engine_T_camera =
      Eigen::Isometry3d(TransformationFromPose(device).T()) *
      Eigen::Isometry3d(calibration.imu_T_camera.T());
  const Eigen::Matrix3d world_R_engine =
      Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix();
  // Z is the camera's viewing direction and Y points down in its image, before any OpenGL
  // convention is applied. The mounting needs no term here because the default calibration
  // quantises to no turn.
  const Eigen::Vector3d axis = world_R_engine * engine_T_camera.linear() * Eigen::Vector3d::UnitZ();
  const Eigen::Vector3d down = world_R_engine * engine_T_camera.linear() * Eigen::Vector3d::UnitY();
  const Eigen::Vector3d position = world_R_engine * engine_T_camera.translation();
  Eigen::Matrix4f m;
  PoseToMatrixColMajor4x4(camera, m.data());
  const Eigen::Matrix3d world_R_gl = m.topLeftCorner<3, 3>().cast<double>();
  // OpenGL cameras look along -Z with +Y up.
  EXPECT_LT((world_R_gl * -Eigen::Vector3d::UnitZ() - axis).norm(), 1e-5);
  EXPECT_LT((world_R_gl * -Eigen::Vector3d::UnitY() - down).norm(), 1e-5);
  EXPECT_LT((m.col(3).head<3>().cast<double>() - position).norm(), 1e-5);

  // The display-oriented pose turns the camera by the display rotation about its axis.
  view.SetDisplayGeometry(1, 480, 640);
  KxPose_ oriented;
  view.GetDisplayOrientedPose(camera, &oriented);
  Eigen::Matrix4f o;
  PoseToMatrixColMajor4x4(oriented, o.data());
  EXPECT_LT((o.col(2) - m.col(2)).norm(), 1e-5f);
  // Display rotation 1 is -90° about Z, which carries the X axis onto the old -Y axis and leaves
  // Z, checked above, where it was.
  EXPECT_LT((o.col(0) - -m.col(1)).norm(), 1e-5f);
}

using ViewManagerDeathTest = ::testing::Test;

// A mounting of 90° about X, combined with the half turn in MountingRotation, still leaves a
// quarter turn about X. Its squared x component is 0.5, far over the 0.05 limit.
TEST(ViewManagerDeathTest, MountingNotAboutTheViewingAxisIsFatal) {
  EXPECT_DEATH(ViewManager(Calibration(Rotation(kS, 0, 0, kS))),
               "Attempting to quantize Z rotation with non-trivial X/Y rotation");
}

}  // namespace
}  // namespace core
}  // namespace kx

namespace kx {
namespace core {
namespace {

// Builds a calibration whose only links run from the IMU (100) to the device frame (40) and, on
// request, to the colour camera (1). The camera and the device frame are thus related only through
// the IMU. Without the link the camera still has its intrinsics, so only the extrinsics are
// lacking.
brenvik::QuarloCalibrationConfig<double> ColorCameraConfig(bool with_imu_link) {
  brenvik::QuarloCalibrationConfig<double> config;
  camera_models::CameraModelFactory<double> factory;
  Eigen::VectorXd params(7);
  // In the order of the model's name: two focal lengths, the principal point, then three zero
  // distortion terms. The focal lengths differ, so mixing them up would change the projection.
  params << 500, 510, 319.5, 239.5, 0, 0, 0;
  config.id_to_camera[1] = factory.BuildCameraModel("calibu_fu_fv_u0_v0_k1_k2_k3", params, 640, 480);
  const geometry_toolbox::TypedTransformation<double> imu_T_device(Eigen::Vector4d(0, 0, 0, 1),
                                                                   Eigen::Vector3d::Zero());
  // Camera 1 turned half a turn about x against the device frame, a little off the IMU.
  const geometry_toolbox::TypedTransformation<double> imu_T_camera(Eigen::Vector4d(1, 0, 0, 0),
                                                                   Eigen::Vector3d(0.01, 0.02, 0));
  config.a_T_b_map[100].emplace(40, imu_T_device);
  if (with_imu_link) config.a_T_b_map[100].emplace(1, imu_T_camera);
  return config;
}

TEST(ViewManager, BuiltFromTheProviderLikeFromItsRecord) {
  const calibration_provider::CalibrationProvider provider("", ColorCameraConfig(true));
  // An assertion rather than an expectation, since the reads and constructors below depend on a
  // usable provider.
  ASSERT_TRUE(provider.IsValid());
  ColorCameraCalibration record;
  record.image_width = 640;
  record.image_height = 480;
  record.fu = 500;
  record.fv = 510;
  record.u0 = 319.5;
  record.v0 = 239.5;
  record.camera_T_android = provider.GetExtrinsics(brenvik::kCameraIDColorPrimary, brenvik::kDeviceFrame);
  record.imu_T_camera = provider.GetExtrinsics(brenvik::kIMUID0, brenvik::kCameraIDColorPrimary);
  ViewManager from_provider(provider), from_record(record);
  // Rotation 1 makes the projection swap the sides and the unequal focal lengths, so both managers
  // go through that path too.
  for (ViewManager* view : {&from_provider, &from_record}) view->SetDisplayGeometry(1, 1080, 1920);
  float a[16], b[16];
  from_provider.GetProjectionMatrix(a, 0.1f, 100.0f);
  from_record.GetProjectionMatrix(b, 0.1f, 100.0f);
  // Exact equality is fair here: the provider's constructor fills a record and delegates to the
  // other one, so both run the same arithmetic on the same inputs.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(a[i], b[i]) << i;
  KxPose_ device, camera_a, camera_b;
  from_provider.CameraPoseFromDevicePose(device, &camera_a);
  from_record.CameraPoseFromDevicePose(device, &camera_b);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(camera_a.translation[i], camera_b.translation[i]);
}

TEST(ViewManagerDeathTest, ProviderWithoutTheColourCameraLinkIsFatal) {
  // A death test matches its pattern against the child's standard error, so the log has to be
  // echoed there.
  android_stand_in::EchoLogTo(stderr);
  const calibration_provider::CalibrationProvider provider("", ColorCameraConfig(false));
  // The braces matter: with parentheses the statement would declare a new variable named provider
  // instead of building a manager from the existing one. The extrinsics check comes first in
  // ColorCameraOf, so its text is the one expected.
  EXPECT_DEATH(ViewManager{provider},
               "Check failed: calibration_provider.CheckExtrinsicsAvailable\\( "
               "SensorFrameId::kIMUID0, SensorFrameId::kCameraIDColorPrimary\\) ");
}

}  // namespace
}  // namespace core
}  // namespace kx
