#ifndef PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_KLT_TRACKER_WRAPPER_H_
#define PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_KLT_TRACKER_WRAPPER_H_

// The KLT tracker fed from and into feature records, for tracking DoG keypoints through the
// camera images between two DoG frames.
//
//   feature_processing::KltTrackerWrapper klt;
//   klt.SeedFromDetections(1, 200, dog_features, dog_undistorted, temporal_matches,
//                          &seed_features, &seed_undistorted, &id_to_index, 2.5f);
//   klt.TrackWithKlt(*previous_image, *current_image, seed_features[0].measurements,
//                    seed_undistorted[0], C_curr_R_C_prev, *distortion_lut,
//                    &tracked.measurements, &matches);
//
// Seeding takes the keypoints that RANSAC kept as temporal matches first, then well-localised
// unmatched ones (edge score below 8), all of fine scale and valid undistortion. Tracking predicts
// each keypoint by rotating its ray and distorting it into the current image.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_measurements.h"
#include "base/engine_data/image2.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "perception/image_processing/feature_processing/klt_tracker.h"

namespace feature_processing {

using KltMatches = std::vector<std::pair<int32_t, int32_t>>;

class KltTrackerWrapper {
 public:
  KltTrackerWrapper();

  // For each of the first num_klt_cameras cameras: seed set i and id_to_index[i] (track
  // identifier -> index in the DoG set).
  void SeedFromDetections(size_t num_klt_cameras, size_t max_num_features,
                          const std::vector<engine_data::FeatureMeasurements>& features,
                          const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted,
                          const std::vector<KltMatches>& temporal_matches,
                          std::vector<engine_data::FeatureMeasurements>* op_features,
                          std::vector<engine_data::UndistortedFeatureMeasurements>* op_undistorted_features,
                          std::vector<std::map<int32_t, int32_t>>* id_to_index,
                          float max_scale) const;

  // Tracks every previous keypoint from prev_img into curr_img (both single-plane). R rotates
  // previous rays into the current camera frame. Writes the tracked keypoints in previous order
  // and the matches (previous index, current index).
  void TrackWithKlt(const engine_data::Image2& prev_img, const engine_data::Image2& curr_img,
                    const Eigen::Matrix2Xd& prev_distorted_meas,
                    const engine_data::UndistortedFeatureMeasurements& prev_undistorted,
                    const Eigen::Matrix3d& R,
                    const geometry_toolbox::DistortionLUTBase& distortion_lut,
                    Eigen::Matrix2Xd* curr_distorted_meas, KltMatches* matches);

 private:
  int32_t num_iterations_ = 30;
  klt_tracker::KltTracker tracker_;
  std::vector<float> prev_x_, prev_y_, next_x_, next_y_;
  std::vector<uint8_t> status_;
};

// The feature record has no image pointer: identifier, frame index, camera and time only.
void SetFrameHeader(const generic::UniqueId& id, int32_t frame_index, int32_t camera_id,
                    engine_data::FeatureMeasurements* op, double timestamp);

void ResizeKltOutput(size_t camera_index, int count,
                     std::vector<engine_data::FeatureMeasurements>* op_features,
                     std::vector<engine_data::UndistortedFeatureMeasurements>* op_undistorted_features);

void CopyTrackedFeature(const std::vector<engine_data::FeatureMeasurements>& features,
                        const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted,
                        size_t camera_index, int destination, int source,
                        std::vector<engine_data::FeatureMeasurements>* op_features,
                        std::vector<engine_data::UndistortedFeatureMeasurements>* op_undistorted_features);

void CopyTrackedFeatures(const std::vector<engine_data::FeatureMeasurements>& features,
                         const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted,
                         size_t camera_index, const std::vector<int32_t>& indices,
                         std::vector<engine_data::FeatureMeasurements>* op_features,
                         std::vector<engine_data::UndistortedFeatureMeasurements>* op_undistorted_features);

}  // namespace feature_processing

#endif  // PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_KLT_TRACKER_WRAPPER_H_
