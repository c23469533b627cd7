/*
 * Builds the camera model for a calibration and hands it to a Lens, or reports a failed
 * precondition and leaves the Lens as it was.
 */
#include "testing/synthetic/lens.h"

#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace replay {

util::Status Lens::Create(const CameraCalibration& camera, Lens* lens) {
  // Built once, on the first call, and never deleted, so no destructor runs at exit.
  static const auto* factory = new camera_models::CameraModelFactory<double>();
  std::unique_ptr<camera_models::CameraModel<double>> model = factory->BuildCameraModel(
      camera.model_type,
      Eigen::Map<const Eigen::VectorXd>(camera.params.data(), camera.params.size()), camera.width,
      camera.height);
  if (model == nullptr) {
    return util::FailedPreconditionError("no camera model of type " + camera.model_type +
                                         " with these parameters");
  }
  lens->model_ = std::move(model);
  return util::OkStatus();
}

}  // namespace replay
