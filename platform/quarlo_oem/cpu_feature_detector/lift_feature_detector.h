/*
 * Defines an abstract feature extractor and an implementation that joins a CPU keypoint detector
 * to a binary descriptor. The extraction call without a rotation forwards to the one with a
 * rotation, so a subclass has to implement only the latter. The implementation owns its detector,
 * descriptor and keypoint buffer, and borrows the camera. Its geometry accessors return 0 until
 * Initialize has stored the real values.
 */
#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_LIFT_FEATURE_DETECTOR_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_LIFT_FEATURE_DETECTOR_H_

// A self-contained detect-and-describe object for keyframe images (loop detection).
//
//   gpu_freak::LIFTFeatureDetector detector(camera.get());
//   detector.Initialize(640, 480, 640, 800);
//   Eigen::Matrix2Xd xy;
//   std::vector<float> orientations, scales;
//   engine_data::BinaryFeatureStore descriptors;
//   detector.ExtractFeatures(pixels, &xy, &orientations, &scales, &descriptors);

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/binary_feature_store.h"
#include "perception/image_processing/camera_models/camera_model.h"
#include "platform/quarlo_oem/cpu_feature_detector/cpu_feature_detector_wrapper.h"
#include "platform/quarlo_oem/cpu_feature_detector/freak_descriptor.h"

namespace feature_extractor_base {

// A subclass that overrides one ExtractFeatures overload hides the other by C++ name lookup, so it
// needs a using declaration to keep both callable on its own type.
class FeatureExtractorBase {
 public:
  virtual ~FeatureExtractorBase() = default;
  virtual void Initialize(int width, int height, int stride, int max_num_features) = 0;
  // The rotation of the camera is accepted for the interface.
  virtual void ExtractFeatures(const uint8_t* image, const Eigen::Matrix3d& rotation,
                               Eigen::Matrix2Xd* current_measurements,
                               std::vector<float>* current_feature_orientations,
                               std::vector<float>* current_feature_scales,
                               engine_data::BinaryFeatureStore* current_feature_descriptors) = 0;
  // The same with the identity rotation.
  virtual void ExtractFeatures(const uint8_t* image, Eigen::Matrix2Xd* current_measurements,
                               std::vector<float>* current_feature_orientations,
                               std::vector<float>* current_feature_scales,
                               engine_data::BinaryFeatureStore* current_feature_descriptors);
  virtual bool IsInitialized() const = 0;
  virtual int32_t height() const = 0;
  virtual int32_t width() const = 0;
  virtual int32_t stride() const = 0;
  virtual int32_t max_num_features() const = 0;
};

}  // namespace feature_extractor_base

namespace gpu_freak {

class LIFTFeatureDetector : public feature_extractor_base::FeatureExtractorBase {
 public:
  // The camera is kept as a plain pointer and not owned. It is passed on during the first
  // extraction after Initialize, so it has to be alive at least until then.
  explicit LIFTFeatureDetector(const camera_models::CameraModel<double>* camera);
  ~LIFTFeatureDetector() override;

  void Initialize(int width, int height, int stride, int max_num_features) override;
  using feature_extractor_base::FeatureExtractorBase::ExtractFeatures;
  // Replaces the earlier contents of every output and sizes them to the number of keypoints found,
  // so callers can reuse the same containers from image to image. All output pointers must be
  // non-null.
  void ExtractFeatures(const uint8_t* image, const Eigen::Matrix3d& rotation,
                       Eigen::Matrix2Xd* current_measurements,
                       std::vector<float>* current_feature_orientations,
                       std::vector<float>* current_feature_scales,
                       engine_data::BinaryFeatureStore* current_feature_descriptors) override;
  bool IsInitialized() const override { return initialized_; }
  int32_t height() const override { return height_; }
  int32_t width() const override { return width_; }
  int32_t stride() const override { return stride_; }
  int32_t max_num_features() const override { return max_num_features_; }
  int32_t num_octaves() const { return num_octaves_; }

 private:
  // Declared before cpu_detector_, so the default reverse order of destruction would match the
  // order the destructor spells out.
  std::unique_ptr<FreakDescriptor> descriptor_;
  std::unique_ptr<cpu_feature_detector_wrapper::DetectorWrapper> cpu_detector_;
  int32_t width_ = 0, height_ = 0, stride_ = 0;
  int32_t max_num_features_ = 0;
  // Set at the end of Initialize. It says nothing about the descriptor, which has its own
  // initialized() state.
  bool initialized_ = false;
  int32_t num_octaves_ = 0;
  const camera_models::CameraModel<double>* camera_;
  // A member, not a local, so its storage can be reused between images. It holds the latest
  // extraction's keypoints until the next call.
  std::vector<LaplacianDetector::ScaleSpaceKeypoint> keypoints_;
};

// Octaves for a width x height image: the halvings while both sides are at least 5, at most `cap`.
int DetectorOctaves(int width, int height, int cap);

}  // namespace gpu_freak

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_LIFT_FEATURE_DETECTOR_H_
