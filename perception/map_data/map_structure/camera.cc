/*
 * Tests every pixel against the camera model once, at construction, and keeps the answers in a
 * mask that later projections look up. Copies take over the finished mask and clone the model, so
 * each Camera owns its own.
 */
#include "perception/map_data/map_structure/camera.h"

#include <cmath>
#include <limits>

#include "base/logging/logging.h"

namespace map_structure {

Camera::Camera(const camera_models::CameraModel<double>& camera_model, int32_t sensor_camera_id,
               const geometry_toolbox::TypedTransformation<double>& I_T_C)
    : I_T_C(I_T_C), sensor_camera_id(sensor_camera_id), camera_model_(camera_model.Clone()) {
  // Has to follow the cloning of the model, which supplies the image size and the rays.
  ComputeValidPixelMask();
}

Camera::Camera(const Camera& other)
    : I_T_C(other.I_T_C),
      sensor_camera_id(other.sensor_camera_id),
      valid_pixel_mask_(other.valid_pixel_mask_),
      camera_model_(other.camera_model_->Clone()) {}

Camera& Camera::operator=(const Camera& other) {
  if (this != &other) {
    I_T_C = other.I_T_C;
    sensor_camera_id = other.sensor_camera_id;
    valid_pixel_mask_ = other.valid_pixel_mask_;
    camera_model_ = other.camera_model_->Clone();
  }
  return *this;
}

void Camera::ComputeValidPixelMask() {
  const int height = image_height();
  const int width = image_width();
  valid_pixel_mask_.resize(height, width);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Eigen::Vector2d pixel(x, y);
      Eigen::Vector3d ray;
      // Marks a failed inversion as NaN, so the one test below covers both failures and NaN rays.
      if (!camera_model_->PixelToRay(pixel, &ray)) ray.setConstant(nan);
      bool valid = !ray.hasNaN();
      if (valid && camera_model_->has_cutoff_angle()) {
        const double norm = ray.norm();
        // The angle is measured from the z axis: ray (1, 0, 1) gives acos(0.707), about 0.785
        // radians. A zero ray is rejected before the division.
        valid = norm > 0.0 && camera_model_->cutoff_angle() >= std::acos(ray.z() / norm);
      } else if (valid) {
        Eigen::Vector2d back;
        // Without a cutoff, the ray must project back to within 1e-4 of its pixel on both axes.
        valid = camera_model_->PointToPixel(ray, &back) && std::abs(back.x() - x) < 1e-4 &&
                std::abs(back.y() - y) < 1e-4;
      }
      valid_pixel_mask_(y, x) = valid;
    }
  }
}

bool Camera::PixelToNormalizedPoint(const Eigen::Vector2d& pixel,
                                    Eigen::Vector2d* point_out) const {
  CHECK_NOTNULL(point_out);
  Eigen::Vector3d ray;
  if (!camera_model_->PixelToRay(pixel, &ray)) return false;
  *point_out = ray.head<2>() / ray.z();
  return true;
}

bool Camera::ProjectToValidPixel(const Eigen::Vector3d& point, Eigen::Vector2d* pixel) const {
  CHECK_NOTNULL(pixel);
  if (!camera_model_->PointToPixel(point, pixel)) return false;
  // 3.6 becomes 4; at a width of 640, 639.5 becomes 640 and is rejected.
  const int32_t x = static_cast<int32_t>(pixel->x() + 0.5);
  const int32_t y = static_cast<int32_t>(pixel->y() + 0.5);
  if (x < 0 || y < 0 || x >= image_width() || y >= image_height()) return false;
  // The mask is indexed row first, and the bounds check above keeps the access inside it.
  return valid_pixel_mask_(y, x);
}

}  // namespace map_structure
