#ifndef PERCEPTION_MAP_DATA_MAP_STRUCTURE_CAMERA_H_
#define PERCEPTION_MAP_DATA_MAP_STRUCTURE_CAMERA_H_

// map_structure::Camera: a camera model with its extrinsics I_T_C and a mask of the pixels whose
// ray the model can invert (and, for a model with a cutoff angle, that lie inside the cutoff), so
// that visibility tests are a table lookup.

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/image_processing/camera_models/camera_model.h"

namespace map_structure {

class Camera {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  using MaskMatrix = Eigen::Matrix<bool, Eigen::Dynamic, Eigen::Dynamic>;

  Camera(const camera_models::CameraModel<double>& camera_model, int32_t sensor_camera_id,
         const geometry_toolbox::TypedTransformation<double>& I_T_C);
  Camera(const Camera& other);
  Camera& operator=(const Camera& other);

  const camera_models::CameraModel<double>& camera_model() const { return *camera_model_; }
  camera_models::CameraModel<double>& camera_model() { return *camera_model_; }
  int image_width() const { return camera_model_->image_width(); }
  int image_height() const { return camera_model_->image_height(); }
  Eigen::Map<const Eigen::VectorXd> params() const { return camera_model_->params(); }
  const MaskMatrix& valid_pixel_mask() const { return valid_pixel_mask_; }

  // (x/z, y/z) of the model's ray through `pixel`; false (output untouched) when it has none.
  bool PixelToNormalizedPoint(const Eigen::Vector2d& pixel, Eigen::Vector2d* point_out) const;
  // Projects a camera-frame point; true only when it lands on a valid pixel (nearest pixel, the
  // coordinates truncated toward zero after adding 0.5).
  bool ProjectToValidPixel(const Eigen::Vector3d& point, Eigen::Vector2d* pixel) const;

  geometry_toolbox::TypedTransformation<double> I_T_C;
  int32_t sensor_camera_id = 0;

 private:
  void ComputeValidPixelMask();

  MaskMatrix valid_pixel_mask_;
  std::unique_ptr<camera_models::CameraModel<double>> camera_model_;
};

}  // namespace map_structure

#endif  // PERCEPTION_MAP_DATA_MAP_STRUCTURE_CAMERA_H_
