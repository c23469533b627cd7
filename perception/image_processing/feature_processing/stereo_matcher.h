#ifndef PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_STEREO_MATCHER_H_
#define PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_STEREO_MATCHER_H_

// Matching camera 0's keypoints against camera 1's in the same frame.
//
//   stereo_matcher::BinGrid bins(camera1_model, 25, 19);
//   bins.Fill(undistorted1);
//   stereo_matcher::StereoMatcherOptions options;     // the node's limits
//   std::vector<std::pair<int32_t, int32_t>> matches; // (camera 0 index, camera 1 index)
//   stereo_matcher::MatchStereoFeatures(features0, features1, undistorted0, undistorted1, bins,
//                                       C1_T_C0, options, &matches);
//
// Each camera-0 keypoint searches only the camera-1 keypoints in the bins crossed by its
// epipolar segment (from min_depth to infinity, on camera 1's normalised plane); candidates must
// agree in Laplacian sign, orientation, scale and epipolar direction, and the pair must be a
// mutual best by descriptor distance with a clear margin.

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_measurements.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/image_processing/camera_models/camera_model.h"

namespace stereo_matcher {

using StereoMatches = std::vector<std::pair<int32_t, int32_t>>;

struct StereoMatcherOptions {
  double min_epipolar_distance = 0.01;
  double min_epipolar_cosine = 0.9659258262890683;  // cos 15 deg
  float max_orientation_difference = 0.34906584f;   // 20 deg
  int32_t max_half_descriptor_distance = 70;
  int32_t max_descriptor_distance = 140;
  float max_scale_difference = 1.0f;
  int32_t min_score_margin = 15;
  float min_depth = 0.1f;  // m
};

// Bins over a camera's normalised image plane, bounded by the rays of every bin_width-th pixel
// column of the top row and every bin_height-th row of the left column.
class BinGrid {
 public:
  BinGrid(const camera_models::CameraModel<double>& camera_model, int bin_width, int bin_height);

  // Indexes every valid keypoint of the set by the bin of its undistorted position.
  void Fill(const engine_data::UndistortedFeatureMeasurements& measurements);
  int32_t BinIndex(const Eigen::Vector2d& point) const;
  const std::vector<int32_t>& Bin(int32_t index) const;
  // The bins crossed by the segment from a to b, the start bin first; |di| + |dk| + 1 of them
  // unless the walk meets a bin corner, where it stops early.
  std::vector<int32_t> BinsAlongSegment(const Eigen::Vector2d& a, const Eigen::Vector2d& b) const;

  const std::vector<double>& bin_limit_bottom() const { return bin_limit_bottom_; }
  const std::vector<double>& bin_limit_right() const { return bin_limit_right_; }

 private:
  // Column and row of a point.
  Eigen::Vector2i Cell(const Eigen::Vector2d& point) const;
  int32_t IndexOf(int column, int row) const;

  std::vector<double> bin_limit_bottom_;
  std::vector<double> bin_limit_right_;
  std::vector<std::vector<int32_t>> bins_to_feature_indices_;
};

void MatchStereoFeatures(const engine_data::FeatureMeasurements& measurements1,
                         const engine_data::FeatureMeasurements& measurements2,
                         const engine_data::UndistortedFeatureMeasurements& undistorted1,
                         const engine_data::UndistortedFeatureMeasurements& undistorted2,
                         const BinGrid& bins,
                         const geometry_toolbox::TypedTransformation<double>& C1_T_C0,
                         const StereoMatcherOptions& options, StereoMatches* matches);

}  // namespace stereo_matcher

#endif  // PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_STEREO_MATCHER_H_
