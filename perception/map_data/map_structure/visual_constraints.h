/*
 * Declares a column-wise table of keypoints with their descriptors, feature ids, landmark handles
 * and optional weights and rolling-shutter positions. A row is addressed by its index, which
 * landmarks also store to point back at their observations, so rows are neither added nor removed
 * after construction. Reading goes through indexed accessors, whole columns or an iterator that
 * stands for the current row. Only weights and landmark handles can be changed in place.
 */
#ifndef PERCEPTION_MAP_DATA_MAP_STRUCTURE_VISUAL_CONSTRAINTS_H_
#define PERCEPTION_MAP_DATA_MAP_STRUCTURE_VISUAL_CONSTRAINTS_H_

// map_structure::VisualConstraints: the observation table of one camera of a keyframe, stored
// column-wise and indexed by keypoint index (which never changes once the table is built).
//
//   VisualConstraints table(std::move(keypoints), std::move(descriptors),
//                           std::move(feature_ids), std::move(point_landmarks));
//   for (auto& obs : table) { if (obs.GetLandmark().IsResident()) ... obs.index() ... }

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/binary_feature_store.h"
#include "perception/map_data/map_structure/dptr.h"

namespace map_structure {

// A forward declaration is enough here, as the header only names handles to landmarks.
class PointLandmark;

// A keypoint record in the order of the feature measurements: x, y, orientation (radians),
// scale, then the detector's scores and flags.
using Keypoint = Eigen::Matrix<float, 8, 1>;
// Positions within a Keypoint; the first two are the pixel and can be read together with
// head<2>().
constexpr int kKeypointX = 0;
constexpr int kKeypointY = 1;
constexpr int kKeypointOrientation = 2;
constexpr int kKeypointScale = 3;
using KeypointVector = std::vector<Keypoint, Eigen::aligned_allocator<Keypoint>>;
using Vector2dVector = std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>;

// Invariant: keypoints, descriptors, feature ids and landmark handles have equal length. The
// weights are empty or of that same length, and so are the two rolling-shutter columns, which are
// empty or filled together. Code that adds a column must extend the checks in the constructors,
// since the accessors rely on them.
class VisualConstraints {
 public:
  // Serves as both the iterator and the row it points to. It holds just a table pointer and an
  // index, so the table must stay alive and in place while it is used.
  class Iterator {
   public:
    Iterator(const VisualConstraints* visual_constraints, size_t index)
        : visual_constraints_(visual_constraints), index_(index) {}
    // Returns the iterator itself, which lets a range-based for loop read rows through the
    // accessors below. A reference obtained this way follows the iterator: after ++ it shows the
    // next row, so copy it to keep a row.
    const Iterator& operator*() const { return *this; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    // Does no bounds check; going past the end is noticed only when an accessor is called.
    Iterator operator+(size_t n) const { return Iterator(visual_constraints_, index_ + n); }
    // Iterators of different tables are unequal even at the same index.
    bool operator!=(const Iterator& other) const {
      return visual_constraints_ != other.visual_constraints_ || index_ != other.index_;
    }
    size_t index() const { return index_; }
    const Keypoint& GetKeypoint() const;
    int32_t GetFeatureId() const;
    const DPtr<PointLandmark>& GetLandmark() const;
    float GetSigmaWeight() const;

   private:
    const VisualConstraints* visual_constraints_;
    size_t index_;
  };

  VisualConstraints() = default;
  VisualConstraints(KeypointVector keypoints, engine_data::BinaryFeatureStore descriptors,
                    std::vector<int32_t> feature_ids,
                    std::vector<DPtr<PointLandmark>> point_landmarks);
  VisualConstraints(KeypointVector keypoints, engine_data::BinaryFeatureStore descriptors,
                    std::vector<int32_t> feature_ids,
                    std::vector<DPtr<PointLandmark>> point_landmarks,
                    std::vector<float> sigma_weights);
  VisualConstraints(KeypointVector keypoints, engine_data::BinaryFeatureStore descriptors,
                    std::vector<int32_t> feature_ids,
                    std::vector<DPtr<PointLandmark>> point_landmarks,
                    std::vector<float> sigma_weights, Vector2dVector rs_compensated_keypoints,
                    Vector2dVector rs_compensated_undistorted_keypoints);

  // The keypoint column defines the row count; the other required columns match it by
  // construction.
  size_t Size() const { return keypoints_.size(); }

  const Keypoint& GetKeypoint(size_t index) const;
  const DPtr<PointLandmark>& GetPointLandmark(size_t index) const;
  int32_t GetFeatureId(size_t index) const;
  // Needs a weight column; check sigma_weights().empty() first when the table may have been built
  // without one.
  float GetSigmaWeight(size_t index) const;
  const uint8_t* GetDescriptor(size_t index) const;
  int GetDescriptorSizeBytes() const { return descriptors_.DescriptorSize(); }

  const KeypointVector& keypoints() const { return keypoints_; }
  const engine_data::BinaryFeatureStore& descriptors() const { return descriptors_; }
  const std::vector<int32_t>& feature_ids() const { return feature_ids_; }
  const std::vector<DPtr<PointLandmark>>& point_landmarks() const { return point_landmarks_; }
  // Empty when no weights were given or set, so do not index it by keypoint without checking.
  const std::vector<float>& sigma_weights() const { return sigma_weights_; }
  const Vector2dVector& rs_compensated_keypoints() const { return rs_compensated_keypoints_; }
  const Vector2dVector& rs_compensated_undistorted_keypoints() const {
    return rs_compensated_undistorted_keypoints_;
  }
  // One test covers both rolling-shutter columns, as the constructor requires them to have the
  // same length.
  bool HasRsCompensatedKeypoints() const { return !rs_compensated_keypoints_.empty(); }

  // An empty weight table first becomes Size() zeros.
  void SetSigmaWeight(size_t index, float weight);
  // Sets or clears the table's side of an observation only; the landmark's list of constraints has
  // to be updated separately.
  void SetPointLandmark(size_t index, const DPtr<PointLandmark>& point_landmark);
  void ResetPointLandmark(size_t index);

  Iterator begin() const { return Iterator(this, 0); }
  // The row count is fixed, so calling the setters during a loop does not move the end or
  // invalidate the iterator.
  Iterator end() const { return Iterator(this, Size()); }

 private:
  // The iterator reads the private columns directly, with its own checks.
  friend class Iterator;
  // Shared by the constructors; checks and stores the four required columns and leaves the
  // optional ones alone.
  void Init(KeypointVector keypoints, engine_data::BinaryFeatureStore descriptors,
            std::vector<int32_t> feature_ids, std::vector<DPtr<PointLandmark>> point_landmarks);

  KeypointVector keypoints_;
  engine_data::BinaryFeatureStore descriptors_;
  std::vector<int32_t> feature_ids_;
  // One handle per keypoint, also for keypoints without a landmark, whose handle is empty.
  std::vector<DPtr<PointLandmark>> point_landmarks_;
  // Either empty or one weight per keypoint.
  std::vector<float> sigma_weights_;
  Vector2dVector rs_compensated_keypoints_;
  Vector2dVector rs_compensated_undistorted_keypoints_;
};

}  // namespace map_structure

#endif  // PERCEPTION_MAP_DATA_MAP_STRUCTURE_VISUAL_CONSTRAINTS_H_
