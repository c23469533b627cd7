/*
 * Turns the colour camera's calibration and the display's rotation and size into the camera poses,
 * projection matrix and texture coordinates a renderer needs. Construction reduces the sensor's
 * mounting to a quarter turn about Z, which DisplayRotationPose combines with a display rotation
 * for the projection and the texture mapping. SetDisplayGeometry stores the display state and
 * derives the crop factors those two then read; until it succeeds, the rotation is 0 and both
 * crops are 1. UpdateFrame copies the rotation into a frame, and TransformDisplayUvCoords reads it
 * back from there. A tilted mounting ends the process, while a refused size, rotation or clipping
 * distance is logged and ignored.
 */
#include "kx/core/view_manager.h"

#include "perception/calibration/calibration_provider/calibration_provider.h"

#include <cmath>
#include <utility>

#include "base/geometry_toolbox/typed_transformation.h"
#include "base/logging/logging.h"
#include "kx/core/pose_conversions.h"

namespace kx {
namespace core {
namespace {

// Sine and cosine of 45°: a quaternion holds half the angle, so this pair makes a 90° turn.
constexpr float kHalfSqrt2 = 0.70710677f;

constexpr KxPose_ Rotation(float x, float y, float z, float w) {
  return KxPose_{{0.0f, 0.0f, 0.0f}, {x, y, z, w}};
}

constexpr KxPose_ Translation(float x, float y, float z) {
  return KxPose_{{x, y, z}, {0.0f, 0.0f, 0.0f, 1.0f}};
}

// Camera frame (Y down, Z forward) to OpenGL camera frame (Y up, Z backward): 180° about X.
constexpr KxPose_ kGlTCamera = Rotation(1.0f, 0.0f, 0.0f, 0.0f);
// The engine's Z-up world to the API's Y-up world: -90° about X.
constexpr KxPose_ kWorldTEngineWorld = Rotation(-kHalfSqrt2, 0.0f, 0.0f, kHalfSqrt2);
// Indexed by display rotation: 0, -90°, 180°, +90° about Z.
constexpr KxPose_ kDisplayRotations[4] = {
    Rotation(0.0f, 0.0f, 0.0f, 1.0f), Rotation(0.0f, 0.0f, -kHalfSqrt2, kHalfSqrt2),
    Rotation(0.0f, 0.0f, 1.0f, 0.0f), Rotation(0.0f, 0.0f, kHalfSqrt2, kHalfSqrt2)};

KxPose_ Compose(const KxPose_& a, const KxPose_& b) {
  KxPose_ out;
  ComposePoses(a, b, &out);
  return out;
}

KxPose_ Inverse(const KxPose_& pose) {
  KxPose_ out;
  InvertPose(pose, &out);
  return out;
}

// Exchanges a and b when `rotation`, a rotation about Z, is a quarter turn.
void SwapIfRotated90(const KxPose_& rotation, float* a, float* b) {
  constexpr float kEpsilon = 0.0001f;
  CHECK(std::abs(rotation.quaternion[0]) < kEpsilon);
  CHECK(std::abs(rotation.quaternion[1]) < kEpsilon);
  // The squared z component is 0 for no turn, 0.5 for a quarter turn either way and 1 for a half
  // turn, so only quarter turns fall within 0.35 of 0.5.
  if (std::abs(rotation.quaternion[2] * rotation.quaternion[2] - 0.5f) < 0.35f) std::swap(*a, *b);
}

}  // namespace

namespace {

bool IsAboutZ(const KxPose_& pose) {
  // For a unit quaternion this sum is the squared sine of half the tilt away from Z, so the limit
  // admits a tilt of up to about 25.8°.
  return pose.quaternion[0] * pose.quaternion[0] + pose.quaternion[1] * pose.quaternion[1] < 0.05;
}

// Android device frame to OpenGL camera frame, before quantisation.
KxPose_ MountingRotation(const geometry_toolbox::TypedTransformation<double>& camera_T_android) {
  KxPose_ mounting = PoseFromTransformation(camera_T_android);
  // QuantizeZRotation keeps translations, so an offset left in here would shift the texture
  // coordinates, the principal point and the camera pose.
  for (float& t : mounting.translation) t = 0.0f;
  return Compose(Compose(Rotation(-1.0f, 0.0f, 0.0f, 0.0f), mounting), KxPose_());
}

}  // namespace

// Applies the same test to the same rotation as the constructor does, so a caller can ask first
// instead of ending the process.
bool IsColorCameraMountingSupported(
    const geometry_toolbox::TypedTransformation<double>& camera_T_android) {
  return IsAboutZ(MountingRotation(camera_T_android));
}

KxPose_ QuantizeZRotation(const KxPose_& pose_in) {
  CHECK(IsAboutZ(pose_in)) << "Attempting to quantize Z rotation with non-trivial X/Y rotation";
  // The turned X axis is (cos, sin) of the angle, so its larger part names the nearest quarter:
  // 80° gives about (0.17, 0.98) and becomes +90°. Equal parts count as a quarter turn.
  const float x_axis[3] = {1.0f, 0.0f, 0.0f};
  float v[3];
  TransformPoint(pose_in, x_axis, v);
  KxPose_ result;
  if (std::abs(v[0]) > std::abs(v[1])) {
    result = v[0] > 0.0f ? kDisplayRotations[0] : kDisplayRotations[2];
  } else {
    result = v[1] > 0.0f ? kDisplayRotations[3] : kDisplayRotations[1];
  }
  for (int i = 0; i < 3; ++i) result.translation[i] = pose_in.translation[i];
  return result;
}

namespace {

ColorCameraCalibration ColorCameraOf(const calibration_provider::CalibrationProvider& calibration_provider) {
  using brenvik::SensorFrameId;
  CHECK(calibration_provider.CheckExtrinsicsAvailable(
      SensorFrameId::kIMUID0, SensorFrameId::kCameraIDColorPrimary));
  CHECK(calibration_provider.CheckIntrinsicsAvailable(
      SensorFrameId::kCameraIDColorPrimary));
  const camera_models::CameraModel<double>& camera =
      calibration_provider.GetCameraModel(SensorFrameId::kCameraIDColorPrimary);
  const Eigen::Vector4d pinhole = camera.pinhole_params();
  ColorCameraCalibration calibration;
  calibration.image_width = camera.image_width();
  calibration.image_height = camera.image_height();
  calibration.fu = pinhole(0);
  calibration.fv = pinhole(1);
  calibration.u0 = pinhole(2);
  calibration.v0 = pinhole(3);
  calibration.camera_T_android = calibration_provider.GetExtrinsics(
      SensorFrameId::kCameraIDColorPrimary, SensorFrameId::kDeviceFrame);
  calibration.imu_T_camera = calibration_provider.GetExtrinsics(
      SensorFrameId::kIMUID0, SensorFrameId::kCameraIDColorPrimary);
  return calibration;
}

}  // namespace

ViewManager::ViewManager(const calibration_provider::CalibrationProvider& calibration_provider)
    : ViewManager(ColorCameraOf(calibration_provider)) {}

ViewManager::ViewManager(const ColorCameraCalibration& calibration)
    : image_width_(calibration.image_width),
      image_height_(calibration.image_height),
      fu_(static_cast<float>(calibration.fu)),
      fv_(static_cast<float>(calibration.fv)),
      u0_(static_cast<float>(calibration.u0)),
      v0_(static_cast<float>(calibration.v0)) {
  quantized_rotation_ = QuantizeZRotation(MountingRotation(calibration.camera_T_android));
  imu_T_camera_ = PoseFromTransformation(calibration.imu_T_camera);
}

KxPose_ ViewManager::DisplayRotationPose(int32_t rotation) const {
  return Compose(quantized_rotation_, kDisplayRotations[rotation]);
}

float ViewManager::CameraAspectRatio(int32_t rotation) const {
  const KxPose_ p = Inverse(DisplayRotationPose(rotation));
  float w = static_cast<float>(image_width_), h = static_cast<float>(image_height_);
  float fu = fu_, fv = fv_;
  SwapIfRotated90(p, &w, &h);
  SwapIfRotated90(p, &fu, &fv);
  return (std::round(w) / fu) / (std::round(h) / fv);
}

void ViewManager::UpdateDisplayCrop() {
  if (display_width_ == 0.0f || display_height_ == 0.0f) {
    LOG(ERROR) << "Display geometry is not set.";
    return;
  }
  // Cuts the axis on which the camera sees more than the display can show, so nothing is
  // stretched. With a = 1.333, a 1080x1920 display has d = 0.5625 and keeps 0.42 of the width; a
  // 2000x1000 one has d = 2 and keeps 0.67 of the height.
  const float a = CameraAspectRatio(display_rotation_);
  const float d = display_width_ / display_height_;
  if (d < a) {
    crop_horizontal_ = d / a;
    crop_vertical_ = 1.0f;
  } else {
    crop_horizontal_ = 1.0f;
    crop_vertical_ = a / d;
  }
  display_geometry_changed_ = true;
}

void ViewManager::SetDisplayGeometry(int32_t rotation, float width, float height) {
  // Written so that a size that is not a number is refused too.
  if (!(width > 0.0f)) {
    LOG(ERROR) << "ViewManager::SetDisplayGeometry: width must be greater than zero, width: "
               << width;
    return;
  }
  if (!(height > 0.0f)) {
    LOG(ERROR) << "ViewManager::SetDisplayGeometry: height must be greater than zero, height:"
               << height;
    return;
  }
  // The cast makes a negative rotation a large number, so one comparison refuses both -1 and 4.
  // Nothing has been stored yet at this point.
  if (static_cast<uint32_t>(rotation) > 3) {
    LOG(ERROR) << "ViewManager::SetDisplayGeometry: rotation is invalid, rotation: " << rotation;
    return;
  }
  display_rotation_ = rotation;
  display_width_ = width;
  display_height_ = height;
  UpdateDisplayCrop();
}

void ViewManager::GetProjectionMatrix(float* dest, float near, float far) const {
  if (!(near > 0.0f)) {
    LOG(ERROR) << "ViewManager::GetProjectionMatrix: near must be greater than zero; near="
               << near;
    return;
  }
  if (!(far > 0.0f)) {
    LOG(ERROR) << "ViewManager::GetProjectionMatrix: far must be greater than zero; far= " << far;
    return;
  }
  if (dest == nullptr) {
    LOG(ERROR) << "Destination matrix is null";
    return;
  }
  const float crop_horizontal = crop_horizontal_, crop_vertical = crop_vertical_;
  CHECK_GE(crop_horizontal, 0);
  CHECK_GE(crop_vertical, 0);
  const KxPose_ p = Inverse(DisplayRotationPose(display_rotation_));
  const float w0 = static_cast<float>(image_width_), h0 = static_cast<float>(image_height_);
  float w = w0, h = h0, fu = fu_, fv = fv_;
  SwapIfRotated90(p, &w, &h);
  SwapIfRotated90(p, &fu, &fv);
  const float wr = std::round(w), hr = std::round(h);
  // The principal point's offset from the image centre, turned with the display.
  const float c[3] = {u0_ - w0 / 2.0f, -(v0_ - h0 / 2.0f), 0.0f};
  float c_rotated[3];
  TransformPoint(p, c, c_rotated);
  // Returns from centred, Y-up offsets to pixels with Y down. For 640x480, no mounting turn, u0 =
  // 300 and v0 = 262, the offset is (-20, -22); display rotation 1 turns it to (22, -20), giving
  // cx = 262 and cy = 340 in the 480x640 image.
  const float cx = c_rotated[0] + wr / 2.0f;
  const float cy = hr / 2.0f - c_rotated[1];
  ProjectionMatrixFromIntrinsics(dest, cx, cy, wr, hr, fu, fv, near, far, crop_horizontal,
                                 crop_vertical);
}

void ViewManager::TransformDisplayUvCoords(const KxFrame_* frame, int32_t num_elements,
                                           const float* uvs_in, float* uvs_out) const {
  CHECK(uvs_in);
  CHECK(uvs_out);
  if (num_elements <= 0) {
    LOG(ERROR) << "ViewManager::TransformDisplayUvCoords: num_elements must be positive, "
                  "num_elements="
               << num_elements;
    return;
  }
  if (num_elements % 2 != 0) {
    LOG(ERROR) << "ViewManager::TransformDisplayUvCoords: num_elements must a multiple of 2, "
                  "num_elements="
               << num_elements;
    // Leaves whole pairs for the loop and gives the odd element a defined output. A count of 1
    // becomes 0, and the loop does not run.
    --num_elements;
    uvs_out[num_elements] = 0.0f;
  }
  const KxPose_ t = Compose(Compose(Translation(0.5f, 0.5f, 0.0f),
                                    Inverse(DisplayRotationPose(frame->display_rotation))),
                            Translation(-0.5f, -0.5f, 0.0f));
  for (int32_t i = 0; i < num_elements; i += 2) {
    // The crop factors belong to the display's axes, so they apply before the turn. With no crop,
    // no mounting turn and rotation 1, (0.2, 0.7) is (-0.3, 0.2) from the centre, turns to (-0.2,
    // -0.3) and ends at (0.3, 0.2).
    const float p[3] = {(uvs_in[i] - 0.5f) * crop_horizontal_ + 0.5f,
                        (uvs_in[i + 1] - 0.5f) * crop_vertical_ + 0.5f, 0.0f};
    float q[3];
    TransformPoint(t, p, q);
    uvs_out[i] = q[0];
    uvs_out[i + 1] = q[1];
  }
}

void ViewManager::UpdateFrame(KxFrame_* frame) {
  CHECK(frame != nullptr);
  frame->display_rotation = display_rotation_;
  frame->display_geometry_changed = display_geometry_changed_;
  // Clearing the flag here lets a geometry change show in one frame only.
  display_geometry_changed_ = false;
}

void ViewManager::CameraPoseFromDevicePose(const KxPose_& device_pose,
                                           KxPose_* out_camera_pose) const {
  CHECK(out_camera_pose != nullptr);
  // Entry 0 is the identity, so this pose follows the mounting but not the display;
  // GetDisplayOrientedPose adds that turn. In the product below the rightmost factor acts first,
  // and kGlTCamera, a half turn, serves as its own inverse.
  const KxPose_ camera_mounting = Compose(quantized_rotation_, kDisplayRotations[0]);
  *out_camera_pose = Compose(
      Compose(Compose(Compose(kWorldTEngineWorld, device_pose), imu_T_camera_), kGlTCamera),
      camera_mounting);
}

// Multiplying on the right turns the camera about its own Z axis, so its position stays the same.
void ViewManager::GetDisplayOrientedPose(const KxPose_& camera_pose, KxPose_* out) const {
  CHECK(out != nullptr);
  *out = Compose(camera_pose, kDisplayRotations[display_rotation_]);
}

}  // namespace core
}  // namespace kx
