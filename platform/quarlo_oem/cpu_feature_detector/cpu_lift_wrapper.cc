/*
 * Connects detector keypoints and a camera model to the LIFT descriptor. The constructor turns the
 * camera into a flat intrinsics list, or falls back to plain descriptors when that is not
 * possible, and builds the extractor once. ComputeDescriptors then converts keypoints, runs the
 * extractor into a scratch buffer, and copies bytes and angles back by index.
 * ComputeLiftDescriptors skips the conversion for callers that already hold LiftKeypoint values.
 */
#include "platform/quarlo_oem/cpu_feature_detector/cpu_lift_wrapper.h"

#include <cstring>
#include <sstream>

#include "base/engine_data/hamming_distance.h"
#include "base/logging/logging.h"

namespace cpu_lift {

// The number of distortion coefficients selects the model: 1 gives the 7-entry field-of-view list,
// 3 the 9-entry polynomial list, and any other count an empty one. The entries must follow the
// order CameraCalibration expects.
std::vector<float> LensIntrinsics(const camera_models::CameraModel<double>& camera, bool* is_fov) {
  const auto dist = camera.distortion_coefficients();
  *is_fov = dist.size() == 1;
  if (dist.size() != 1 && dist.size() != 3) return {};
  const auto p = camera.pinhole_params();
  std::vector<float> v = {static_cast<float>(p[0]), static_cast<float>(p[1]),
                          static_cast<float>(p[2]), static_cast<float>(p[3]),
                          static_cast<float>(camera.image_width()),
                          static_cast<float>(camera.image_height())};
  for (int i = 0; i < dist.size(); ++i) v.push_back(static_cast<float>(dist[i]));
  return v;
}

// Entry k of the output stands for keypoint k, which is what lets StoreLiftResults write back by
// index. Angles start at 0, and old contents of out are overwritten.
void ToLiftKeypoints(const std::vector<LaplacianDetector::ScaleSpaceKeypoint>& keypoints,
                     std::vector<LiftKeypoint>* out) {
  out->resize(keypoints.size());
  for (size_t k = 0; k < keypoints.size(); ++k) {
    const auto& kp = keypoints[k];
    (*out)[k] = {kp.refined_level, kp.refined_x, kp.refined_y, 0.0f};
  }
}

// Needs buffer, lift and store to hold at least as many entries as keypoints, in the same order;
// descriptors lie back to back, so number k starts at k * kBytes.
void StoreLiftResults(const std::vector<uint8_t>& buffer, const std::vector<LiftKeypoint>& lift,
                      std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints,
                      engine_data::BinaryFeatureStore* store) {
  constexpr int kBytes = engine_data::kLIFTDescriptorBytes;
  for (size_t k = 0; k < keypoints->size(); ++k) {
    std::memcpy(store->GetDescriptor(static_cast<int>(k)), buffer.data() + k * kBytes, kBytes);
    (*keypoints)[k].orientation = lift[k].angle;
  }
}

CpuLiftWrapper::CpuLiftWrapper(bool lens_invariant, int width, int height, int stride,
                               int max_features, const camera_models::CameraModel<double>* camera,
                               bool rotation_invariant, float pattern_scale, int num_octaves)
    : max_features_to_extract_(max_features), num_octaves_(num_octaves) {
  std::vector<float> intrinsics;
  bool fisheye = true;
  if (lens_invariant) {
    // A model the calibration does not know gets no intrinsics at all: it then stays not valid
    // instead of ending the process over an entry count it cannot use.
    if (camera != nullptr) intrinsics = LensIntrinsics(*camera, &fisheye);
    // Reached by a null camera as well as by an unsupported model. fisheye is set again because
    // LensIntrinsics has already made it false for an unsupported model.
    if (intrinsics.empty()) {
      fisheye = true;
      LOG(ERROR) << "Unknown input image type. Computing default FREAK descriptors.";
    } else if (fisheye) {
      LOG(INFO) << "Input image is from ftheta fisheye camera.";
    } else {
      LOG(INFO) << "Input image is from narrow FoV camera.";
    }
  } else {
    LOG(INFO) << "Computing FREAK descriptors with no lens invariance.";
  }
  // Asking for lens invariance is not enough; without intrinsics the extractor is built in its
  // plain mode.
  const bool use_lens_invariance = lens_invariant && !intrinsics.empty();
  if (!use_lens_invariance) {
    LOG(INFO) << "Computing FREAK descriptors and not lens invariant freak.";
  } else {
    std::ostringstream line;
    line << "Computing lens invariant FREAK descriptors using camera intrinsics: ";
    for (float v : intrinsics) line << v << " ";
    LOG(INFO) << line.str();
  }
  // Built even for an empty list, in which case it reports the lack of intrinsics and is not
  // valid; the flag passed to LIFT below keeps the two consistent.
  auto calibration = std::make_shared<CameraCalibration>(intrinsics, fisheye, true);
  lift_descriptor_ = std::make_unique<LIFT>(use_lens_invariance, calibration, width, height, stride,
                                            rotation_invariant, num_octaves, pattern_scale);
}

CpuLiftWrapper::~CpuLiftWrapper() = default;

void CpuLiftWrapper::ComputeDescriptors(
    const uint8_t* image_ptr, std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints,
    engine_data::BinaryFeatureStore* out_descriptors) {
  CHECK_NOTNULL(image_ptr);
  CHECK_NOTNULL(keypoints);
  CHECK_NOTNULL(out_descriptors);
  // The buffer and the store both use this fixed size per descriptor, so a different size from the
  // extractor would misplace the copies.
  CHECK(engine_data::kLIFTDescriptorBytes == lift_descriptor_->DescriptorSize());
  CHECK(static_cast<int>(keypoints->size()) <= max_features_to_extract_)
      << "Num of Input keypoints should be <= user specified max_features. Call "
         "keypoint_pruning::SortAndDistributeKeypoints() for pruning.";
  // Reset prepares the store for the maximum count, and Resize below sets the actual one, which is
  // why the keypoint count is checked first.
  out_descriptors->Reset(engine_data::kLIFTDescriptorBytes, max_features_to_extract_);
  const int n = static_cast<int>(keypoints->size());
  // The converted keypoints and the byte buffer are members, reusing their memory from call to
  // call, so calls on one object must not overlap.
  ToLiftKeypoints(*keypoints, &lift_keypoints_);
  buffer_.resize(static_cast<size_t>(n) * engine_data::kLIFTDescriptorBytes);
  lift_descriptor_->compute(image_ptr, &lift_keypoints_, buffer_.data());
  out_descriptors->Resize(n);
  StoreLiftResults(buffer_, lift_keypoints_, keypoints, out_descriptors);
}

// The caller owns the output and must provide room for one descriptor per keypoint. The feature
// maximum given to the constructor is not applied here.
void CpuLiftWrapper::ComputeLiftDescriptors(const uint8_t* image_ptr,
                                            std::vector<LiftKeypoint>* keypoints,
                                            uint8_t* out_descriptors) {
  CHECK_NOTNULL(image_ptr);
  CHECK_NOTNULL(keypoints);
  CHECK_NOTNULL(out_descriptors);
  const size_t num_input_points = keypoints->size();
  lift_descriptor_->compute(image_ptr, keypoints, out_descriptors);
  // Callers pair descriptors with keypoints by index, so a changed count ends the process rather
  // than returning mismatched results.
  CHECK(num_input_points == keypoints->size())
      << "We expect that the number of keypoints are not changed. If this happens please ensure "
         "that boundary points are removed before calling descriptor extraction.";
}

}  // namespace cpu_lift
