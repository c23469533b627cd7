/*
 * Looks up a builder by camera type key and runs it, with the registry filled by the factory's
 * constructor. Each model supplies its own key, so adding a model takes one more registration
 * here.
 */
#include "perception/image_processing/camera_models/camera_model_factory.h"

#include "perception/image_processing/camera_models/fov_models.h"
#include "perception/image_processing/camera_models/pinhole_models.h"
#include "perception/image_processing/camera_models/polynomial_models.h"

namespace camera_models {

std::unique_ptr<CameraModel<double>> CameraModelFactoryBase<double>::BuildCameraModel(
    const std::string& type, const VectorX<double>& params, int width, int height) const {
  const auto it = registry_.find(type);
  // find() leaves the registry unchanged on a miss, where operator[] would insert an empty
  // builder.
  if (it == registry_.end()) return nullptr;
  return it->second(params, width, height);
}

CameraModelFactory<double>::CameraModelFactory() {
  RegisterCameraModelType<CalibuFovModel>();
  RegisterCameraModelType<CalibuFovPoly1Model>();
  RegisterCameraModelType<Poly2Model>();
  RegisterCameraModelType<Poly3Model>();
  RegisterCameraModelType<PinholeModel>();
  RegisterCameraModelType<OpenCvxPinholeModel>();
}

}  // namespace camera_models
