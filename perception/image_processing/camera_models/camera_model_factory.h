#ifndef PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_CAMERA_MODEL_FACTORY_H_
#define PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_CAMERA_MODEL_FACTORY_H_

// Camera models by type key, the names calibration data gives them:
//
//   CameraModelFactory<double> factory;
//   auto camera = factory.BuildCameraModel("calibu_fu_fv_u0_v0_w", params, 640, 480);
//
// Keys are matched exactly (case-sensitive, no trimming). An unknown key gives null without a
// log line, so the caller reports it in its own words; a known key with the wrong number of
// parameters gives null after two ERROR lines. Readout time, direction and cutoff keep their
// defaults. Only double-precision models are built; AsFloat gives the float twin.
//
// The registry is filled in the constructor and only read afterwards: BuildCameraModel may run
// on several threads at once.

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "perception/image_processing/camera_models/camera_model.h"
#include "perception/image_processing/camera_models/simple_camera_model.h"

namespace camera_models {

template <typename T>
class CameraModelFactoryBase;

template <>
class CameraModelFactoryBase<double> {
 public:
  using Builder =
      std::function<std::unique_ptr<CameraModel<double>>(const VectorX<double>&, int, int)>;

  virtual ~CameraModelFactoryBase() = default;

  // Registers Model<double> under its type key, replacing an earlier entry of that key.
  template <template <typename> class Model>
  void RegisterCameraModelType() {
    registry_[Model<double>::camera_type_static()] = [](const VectorX<double>& params, int width,
                                                        int height) {
      return internal::BuildCameraModelFromType<Model<double>, double>(params, width, height);
    };
  }

  std::unique_ptr<CameraModel<double>> BuildCameraModel(const std::string& type,
                                                        const VectorX<double>& params, int width,
                                                        int height) const;

  // Number of registered keys.
  size_t size() const { return registry_.size(); }

 private:
  std::unordered_map<std::string, Builder> registry_;
};

template <typename T>
class CameraModelFactory;

// The six models of the runtime.
template <>
class CameraModelFactory<double> : public CameraModelFactoryBase<double> {
 public:
  CameraModelFactory();
};

}  // namespace camera_models

#endif  // PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_CAMERA_MODEL_FACTORY_H_
