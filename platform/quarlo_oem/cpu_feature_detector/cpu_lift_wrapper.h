#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_CPU_LIFT_WRAPPER_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_CPU_LIFT_WRAPPER_H_

// Descriptors for detector keypoints: lens-invariant LIFT when the camera's distortion model is
// one the calibration knows (1 coefficient: field of view; 3: radial polynomial), plain FREAK
// otherwise.
//
//   cpu_lift::CpuLiftWrapper lift(true, 640, 480, 640, 800, &camera, true, 16.0f, 4);
//   engine_data::BinaryFeatureStore descriptors;
//   lift.ComputeDescriptors(pixels, &keypoints, &descriptors);   // also writes orientations

#include <cstdint>
#include <memory>
#include <vector>

#include "base/engine_data/binary_feature_store.h"
#include "perception/image_processing/camera_models/camera_model.h"
#include "platform/quarlo_oem/cpu_feature_detector/lift_descriptor.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_keypoint.h"

namespace cpu_lift {

// The intrinsics vector of a camera for the calibration (fx, fy, cx, cy, width, height, then the
// distortion coefficients); empty when the model is not one it knows. `is_fov` tells the model.
std::vector<float> LensIntrinsics(const camera_models::CameraModel<double>& camera, bool* is_fov);

// LIFT inputs (level, position) of detector keypoints.
void ToLiftKeypoints(const std::vector<LaplacianDetector::ScaleSpaceKeypoint>& keypoints,
                     std::vector<LiftKeypoint>* out);
// Descriptor k of `buffer` into slot k of `store` (already holding keypoints->size() slots) and
// LIFT's angle k into keypoint k's orientation.
void StoreLiftResults(const std::vector<uint8_t>& buffer, const std::vector<LiftKeypoint>& lift,
                      std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints,
                      engine_data::BinaryFeatureStore* store);

class CpuLiftWrapper {
 public:
  CpuLiftWrapper(bool lens_invariant, int width, int height, int stride, int max_features,
                 const camera_models::CameraModel<double>* camera, bool rotation_invariant,
                 float pattern_scale, int num_octaves);
  virtual ~CpuLiftWrapper();

  void ComputeDescriptors(const uint8_t* image_ptr,
                          std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints,
                          engine_data::BinaryFeatureStore* out_descriptors);
  void ComputeLiftDescriptors(const uint8_t* image_ptr, std::vector<LiftKeypoint>* keypoints,
                              uint8_t* out_descriptors);

  bool lens_invariant() const { return lift_descriptor_->lens_invariant(); }

 private:
  int max_features_to_extract_;
  int num_octaves_;
  std::unique_ptr<LIFT> lift_descriptor_;
  std::vector<LiftKeypoint> lift_keypoints_;
  std::vector<uint8_t> buffer_;
};

}  // namespace cpu_lift

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_CPU_LIFT_WRAPPER_H_
