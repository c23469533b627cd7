/*
 * Implements the keypoint table as parallel columns in which one index selects the same keypoint
 * everywhere. The constructors check the optional columns and pass the four required ones through
 * Init, which makes sure their lengths agree before taking them over. Accessors of the table and
 * of its iterator check the index against the column they read, so a missing optional column is
 * caught as an out-of-range index. After construction the setters replace single weights or
 * landmark handles and leave the number of rows alone.
 */
#include "perception/map_data/map_structure/visual_constraints.h"

#include <utility>

#include "base/logging/logging.h"

namespace map_structure {

// Leaves the weights empty, so GetSigmaWeight fails for each index until SetSigmaWeight has
// created the column.
VisualConstraints::VisualConstraints(KeypointVector keypoints,
                                     engine_data::BinaryFeatureStore descriptors,
                                     std::vector<int32_t> feature_ids,
                                     std::vector<DPtr<PointLandmark>> point_landmarks) {
  Init(std::move(keypoints), std::move(descriptors), std::move(feature_ids),
       std::move(point_landmarks));
}

VisualConstraints::VisualConstraints(KeypointVector keypoints,
                                     engine_data::BinaryFeatureStore descriptors,
                                     std::vector<int32_t> feature_ids,
                                     std::vector<DPtr<PointLandmark>> point_landmarks,
                                     std::vector<float> sigma_weights) {
  // Must be checked before Init, which is handed the keypoints by move; afterwards the parameter
  // no longer has its length.
  CHECK_EQ(keypoints.size(), sigma_weights.size());
  Init(std::move(keypoints), std::move(descriptors), std::move(feature_ids),
       std::move(point_landmarks));
  sigma_weights_ = std::move(sigma_weights);
}

VisualConstraints::VisualConstraints(KeypointVector keypoints,
                                     engine_data::BinaryFeatureStore descriptors,
                                     std::vector<int32_t> feature_ids,
                                     std::vector<DPtr<PointLandmark>> point_landmarks,
                                     std::vector<float> sigma_weights,
                                     Vector2dVector rs_compensated_keypoints,
                                     Vector2dVector rs_compensated_undistorted_keypoints) {
  // The two rolling-shutter lists come together: either both are empty or both have one entry per
  // keypoint. The length against the keypoints is tested only when they are present.
  CHECK_EQ(rs_compensated_keypoints.size(), rs_compensated_undistorted_keypoints.size());
  if (!rs_compensated_keypoints.empty()) {
    CHECK_EQ(keypoints.size(), rs_compensated_keypoints.size());
  }
  CHECK_EQ(keypoints.size(), sigma_weights.size());
  Init(std::move(keypoints), std::move(descriptors), std::move(feature_ids),
       std::move(point_landmarks));
  sigma_weights_ = std::move(sigma_weights);
  rs_compensated_keypoints_ = std::move(rs_compensated_keypoints);
  rs_compensated_undistorted_keypoints_ = std::move(rs_compensated_undistorted_keypoints);
}

// Takes its arguments by value and moves them into the members, so a caller that moves its columns
// in pays for no copy. All lengths are checked before the first member changes.
void VisualConstraints::Init(KeypointVector keypoints, engine_data::BinaryFeatureStore descriptors,
                             std::vector<int32_t> feature_ids,
                             std::vector<DPtr<PointLandmark>> point_landmarks) {
  CHECK_EQ(keypoints.size(), descriptors.Size());
  CHECK_EQ(keypoints.size(), feature_ids.size());
  CHECK_EQ(keypoints.size(), point_landmarks.size());
  keypoints_ = std::move(keypoints);
  descriptors_ = std::move(descriptors);
  feature_ids_ = std::move(feature_ids);
  point_landmarks_ = std::move(point_landmarks);
}

// Returns a reference into the column, which must not be kept beyond the table's life or an
// assignment to the table.
const Keypoint& VisualConstraints::GetKeypoint(size_t index) const {
  CHECK_LT(index, keypoints_.size());
  return keypoints_[index];
}

const DPtr<PointLandmark>& VisualConstraints::GetPointLandmark(size_t index) const {
  CHECK_LT(index, point_landmarks_.size());
  return point_landmarks_[index];
}

int32_t VisualConstraints::GetFeatureId(size_t index) const {
  CHECK_LT(index, feature_ids_.size());
  return feature_ids_[index];
}

// The bound is the weight column's own length, not Size(), so a table without weights fails here
// instead of reading past an empty vector.
float VisualConstraints::GetSigmaWeight(size_t index) const {
  CHECK_LT(index, sigma_weights_.size());
  return sigma_weights_[index];
}

// The store takes int indices, hence the cast.
const uint8_t* VisualConstraints::GetDescriptor(size_t index) const {
  return descriptors_.GetDescriptor(static_cast<int>(index));
}

void VisualConstraints::SetSigmaWeight(size_t index, float weight) {
  // Creates the column on first use. In a table of 3 keypoints without weights, setting index 1 to
  // 0.5 gives 0, 0.5, 0, so the untouched keypoints then have weight zero.
  if (sigma_weights_.empty()) sigma_weights_.assign(Size(), 0.0f);
  CHECK_LT(index, sigma_weights_.size());
  sigma_weights_[index] = weight;
}

// Changes this side of the link only. The landmark's incoming_visual_constraints is not touched,
// and callers must keep it in step for the map to stay consistent.
void VisualConstraints::SetPointLandmark(size_t index, const DPtr<PointLandmark>& point_landmark) {
  CHECK_LT(index, point_landmarks_.size());
  point_landmarks_[index] = point_landmark;
}

// Clears the handle but keeps the row, so the indices of the other keypoints, which
// back-references rely on, stay valid. As with SetPointLandmark, the landmark's own list is not
// updated.
void VisualConstraints::ResetPointLandmark(size_t index) {
  CHECK_LT(index, point_landmarks_.size());
  point_landmarks_[index].Reset();
}

// The index is checked at access and not while stepping, so an iterator equal to end() can exist
// but fails when read. The other iterator accessors work the same way.
const Keypoint& VisualConstraints::Iterator::GetKeypoint() const {
  CHECK_NOTNULL(visual_constraints_);
  CHECK_LT(index_, visual_constraints_->keypoints_.size());
  return visual_constraints_->keypoints_[index_];
}

int32_t VisualConstraints::Iterator::GetFeatureId() const {
  CHECK_NOTNULL(visual_constraints_);
  CHECK_LT(index_, visual_constraints_->feature_ids_.size());
  return visual_constraints_->feature_ids_[index_];
}

const DPtr<PointLandmark>& VisualConstraints::Iterator::GetLandmark() const {
  CHECK_NOTNULL(visual_constraints_);
  CHECK_LT(index_, visual_constraints_->point_landmarks_.size());
  return visual_constraints_->point_landmarks_[index_];
}

// Fails for a table without weights, like the table's own GetSigmaWeight.
float VisualConstraints::Iterator::GetSigmaWeight() const {
  CHECK_NOTNULL(visual_constraints_);
  CHECK_LT(index_, visual_constraints_->sigma_weights_.size());
  return visual_constraints_->sigma_weights_[index_];
}

}  // namespace map_structure
