#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_KEYFRAME_SPATIAL_INDEX_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_KEYFRAME_SPATIAL_INDEX_H_

// Which map keyframe cameras could see what a camera at a given pose sees: first the keyframes
// within a radius of the position, then those whose viewing direction differs by less than an
// angle (ignoring the turn about the z axis of the roll-pitch-yaw decomposition), ranked by
// distance / radius + angle / max angle.
//
//   localization::KeyframeSpatialIndex<loop_closure::KeyframeCameraId,
//                                      loop_closure::KeyframeCameraIdHash> index;
//   index.Insert({keyframe_id, 0}, G_T_C);
//   std::vector<loop_closure::KeyframeCameraId> nearby;
//   index.GetNearbyKeyframes(G_T_C_query, 20, &nearby, 5.0, 60.0);  // best first
//
// The keyframe table has no lock: owners serialise Insert and Clear against queries. The point
// index locks itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Eigen/Core"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "base/logging/logging.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_search.h"

namespace loop_closure {

struct KeyframeCameraId {
  generic::UniqueId keyframe_id;
  int64_t camera_index = 0;

  bool operator==(const KeyframeCameraId& other) const {
    return keyframe_id == other.keyframe_id && camera_index == other.camera_index;
  }
  bool operator!=(const KeyframeCameraId& other) const { return !(*this == other); }
};

// "<keyframe id>:<camera index>".
std::ostream& operator<<(std::ostream& out, const KeyframeCameraId& id);

struct KeyframeCameraIdHash {
  size_t operator()(const KeyframeCameraId& id) const {
    return generic::UniqueIdHash()(id.keyframe_id) ^ static_cast<size_t>(id.camera_index);
  }
};

}  // namespace loop_closure

namespace localization {

// 3-D points keyed by item ids. Added items become searchable only after RefreshIndex, which
// rebuilds the tree from all points.
template <typename IdType>
class SpatialIndex {
 public:
  void AddItem(const IdType& id, const Eigen::Vector3d& position);
  void RefreshIndex();
  // One id list per query column, nearest first. Fatal while items are pending.
  void GetItemsNearby(const Eigen::Matrix3Xd& positions, int max_num_items, bool allow_self_match,
                      std::vector<std::vector<IdType>>* ids_of_items_nearby, double max_distance,
                      double epsilon) const;
  void Clear();
  size_t SizeInBytes() const;

 private:
  struct PendingBlock {
    std::vector<IdType> ids;
    Eigen::Matrix3Xd positions;
  };
  mutable std::mutex mutex_;
  std::vector<PendingBlock> items_to_add_;
  Eigen::MatrixXd points_ = Eigen::MatrixXd(3, 0);
  std::vector<IdType> index_ids_;
  std::unique_ptr<KdTreeSearch<double>> index_;
};

template <typename IdType, typename IdHash>
class KeyframeSpatialIndex {
 public:
  KeyframeSpatialIndex() = default;
  virtual ~KeyframeSpatialIndex() = default;

  // (index, true) for a new id; (its old index, false) for a known one, whose pose is kept.
  std::pair<int, bool> Insert(const IdType& id,
                              const geometry_toolbox::TypedTransformation<double>& pose);
  size_t NumEntries() const { return keyframe_poses_.size(); }
  // Fatal outside 0..NumEntries()-1.
  const geometry_toolbox::TypedTransformation<double>& GetPose(int index) const {
    CHECK(index >= 0 && index < static_cast<int>(keyframe_poses_.size()));
    return keyframe_poses_[index];
  }
  void GetNearbyKeyframes(const geometry_toolbox::TypedTransformation<double>& query,
                          int num_neighbors, std::vector<IdType>* nearby_keyframe_camera_ids,
                          double max_radius_distance_meters,
                          double max_angular_distance_degrees);
  void Clear();
  size_t SizeInBytes() const;

  // The id -> position table (fatal lookups go through generic::GetValueOrDie).
  const std::unordered_map<IdType, int, IdHash>& keyframe_map() const { return keyframe_map_; }

 private:
  void FilterByViewpoint(const geometry_toolbox::TypedTransformation<double>& query,
                         int num_neighbors, double max_radius_distance_meters,
                         double max_angular_distance_degrees,
                         std::vector<IdType>* nearby_keyframes) const;

  std::vector<geometry_toolbox::TypedTransformation<double>,
              Eigen::aligned_allocator<geometry_toolbox::TypedTransformation<double>>>
      keyframe_poses_;
  std::unordered_map<IdType, int, IdHash> keyframe_map_;
  SpatialIndex<IdType> spatial_index_;
};

// The viewing-direction difference in degrees between two orientations (JPL quaternions), with
// the yaw of the relative rotation's roll-pitch-yaw decomposition removed.
double ViewpointAngleDegrees(const Eigen::Vector4d& query_q, const Eigen::Vector4d& keyframe_q);

extern template class SpatialIndex<loop_closure::KeyframeCameraId>;
extern template class SpatialIndex<int32_t>;
extern template class KeyframeSpatialIndex<loop_closure::KeyframeCameraId,
                                           loop_closure::KeyframeCameraIdHash>;

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_KEYFRAME_SPATIAL_INDEX_H_
