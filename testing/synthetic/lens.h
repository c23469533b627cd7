#ifndef TESTING_SYNTHETIC_LENS_H_
#define TESTING_SYNTHETIC_LENS_H_

// The synthetic camera's projection: the runtime's own camera model of the calibration's type
// key, so that frames are rendered through exactly the model the estimators project with.
// Pixel centres are at integer coordinates.

#include <memory>

#include <Eigen/Core>

#include "perception/image_processing/camera_models/camera_model.h"
#include "testing/sequence/calibration.h"
#include "util/task/status.h"

namespace replay {

class Lens {
 public:
  // Fails when the factory builds no model of that type and parameters.
  static util::Status Create(const CameraCalibration& camera, Lens* lens);

  // A ray through the pixel; false where the model maps no ray.
  bool PixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d* ray) const {
    return model_->PixelToRay(pixel, ray);
  }
  // False for points not in front of the camera.
  bool PointToPixel(const Eigen::Vector3d& C_point, Eigen::Vector2d* pixel) const {
    return C_point.z() > 0.0 && model_->PointToPixel(C_point, pixel);
  }

  int width() const { return model_->image_width(); }
  int height() const { return model_->image_height(); }
  const camera_models::CameraModel<double>& model() const { return *model_; }

 private:
  std::shared_ptr<const camera_models::CameraModel<double>> model_;
};

}  // namespace replay

#endif  // TESTING_SYNTHETIC_LENS_H_
