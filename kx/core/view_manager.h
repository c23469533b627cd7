#ifndef KX_CORE_VIEW_MANAGER_H_
#define KX_CORE_VIEW_MANAGER_H_

// What the renderer needs of the colour camera and the display: camera poses in OpenGL
// conventions, the display-oriented pose, the projection matrix and the mapping of display
// texture coordinates into the camera image, cropped to the display's aspect ratio.
//
//   ViewManager view(ColorCameraCalibration{...});
//   view.SetDisplayGeometry(/*rotation=*/1, 1080, 1920);
//   float projection[16];
//   view.GetProjectionMatrix(projection, 0.1f, 100.0f);
//
// Two rotations meet here: the camera sensor's fixed mounting in the device, rounded once to a
// quarter turn about the viewing axis, and the display rotation the application sets (0 to 3
// quarter turns). Not thread-safe: the render thread is the only caller.

#include <cstdint>

#include "base/geometry_toolbox/typed_transformation.h"
#include "kx/core/c_api_objects.h"

namespace calibration_provider {
class CalibrationProvider;
}  // namespace calibration_provider

namespace kx {
namespace core {

// What the view manager reads of the colour camera's calibration.
struct ColorCameraCalibration {
  int image_width = 0;
  int image_height = 0;
  double fu = 0.0, fv = 0.0, u0 = 0.0, v0 = 0.0;  // pinhole parameters
  // The transformations between the colour camera (1) and the Android device frame (40), and
  // between the IMU (100) and the colour camera, as the calibration gives them.
  geometry_toolbox::TypedTransformation<double> camera_T_android;
  geometry_toolbox::TypedTransformation<double> imu_T_camera;
};

class ViewManagerInterface {
 public:
  virtual ~ViewManagerInterface() = default;
  virtual void UpdateDisplayCrop() = 0;
  virtual void SetDisplayGeometry(int32_t rotation, float width, float height) = 0;
  virtual float display_width() const = 0;
  virtual float display_height() const = 0;
  virtual void GetProjectionMatrix(float* dest, float near, float far) const = 0;
  virtual void TransformDisplayUvCoords(const KxFrame_* frame, int32_t num_elements,
                                        const float* uvs_in, float* uvs_out) const = 0;
  virtual void UpdateFrame(KxFrame_* frame) = 0;
  virtual void CameraPoseFromDevicePose(const KxPose_& device_pose,
                                        KxPose_* out_camera_pose) const = 0;
  virtual void GetDisplayOrientedPose(const KxPose_& camera_pose, KxPose_* out) const = 0;
};

class ViewManager : public ViewManagerInterface {
 public:
  // Fatal when the mounting is not a rotation about the viewing axis.
  explicit ViewManager(const ColorCameraCalibration& calibration);
  // The colour camera (1) of the provider: its model, its mounting against the Android device
  // frame (40) and the IMU (100). Fatal when its intrinsics or its IMU extrinsics are missing.
  explicit ViewManager(const calibration_provider::CalibrationProvider& calibration_provider);

  // Recomputes the crop factors from the display geometry and raises the changed flag.
  void UpdateDisplayCrop() override;
  // Rotation 0 to 3 quarter turns, positive sizes; anything else is logged and changes nothing.
  void SetDisplayGeometry(int32_t rotation, float width, float height) override;
  float display_width() const override { return display_width_; }
  float display_height() const override { return display_height_; }
  // The 16 column-major floats of the OpenGL projection; near and far must be positive.
  void GetProjectionMatrix(float* dest, float near, float far) const override;
  // Maps num_elements floats, (u, v) pairs of display texture coordinates, into the camera image
  // for the frame's display rotation.
  void TransformDisplayUvCoords(const KxFrame_* frame, int32_t num_elements, const float* uvs_in,
                                float* uvs_out) const override;
  // Reports the display rotation and, once, the changed flag in the frame.
  void UpdateFrame(KxFrame_* frame) override;
  // The OpenGL camera pose in the API's Y-up world from the IMU pose in the engine's Z-up world.
  void CameraPoseFromDevicePose(const KxPose_& device_pose,
                                KxPose_* out_camera_pose) const override;
  void GetDisplayOrientedPose(const KxPose_& camera_pose, KxPose_* out) const override;

  float crop_horizontal() const { return crop_horizontal_; }
  float crop_vertical() const { return crop_vertical_; }

 private:
  KxPose_ DisplayRotationPose(int32_t rotation) const;
  float CameraAspectRatio(int32_t rotation) const;

  int image_width_, image_height_;
  float fu_, fv_, u0_, v0_;
  float display_width_ = 0.0f;
  float display_height_ = 0.0f;
  int32_t display_rotation_ = 0;
  bool display_geometry_changed_ = false;
  float crop_horizontal_ = 1.0f;
  float crop_vertical_ = 1.0f;
  KxPose_ quantized_rotation_;  // Android device frame to OpenGL camera frame, quarter turns
  KxPose_ imu_T_camera_;
};

// The rotation of `pose_in` rounded to the nearest quarter turn about Z, its translation kept.
// Fatal when the rotation is not about Z.
KxPose_ QuantizeZRotation(const KxPose_& pose_in);

// Whether the colour camera's mounting (camera_T_android) turns it about its viewing axis only,
// the one mounting the view geometry can quantise.
bool IsColorCameraMountingSupported(
    const geometry_toolbox::TypedTransformation<double>& camera_T_android);

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_VIEW_MANAGER_H_
