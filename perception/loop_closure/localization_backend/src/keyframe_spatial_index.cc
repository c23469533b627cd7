/*
 * Finds stored keyframes that are both close to a query pose and looking in a similar direction.
 * KeyframeSpatialIndex keeps the poses and a map from id to pose index, and hands each position to
 * a SpatialIndex. That class queues new positions and moves them into its k-d tree only on
 * RefreshIndex, which has to run before a search. A keyframe query refreshes, fetches more
 * neighbours by position than were asked for, then drops those turned too far away and ranks the
 * rest by a mix of distance and angle. Column i of points_ and entry i of index_ids_ describe the
 * same item throughout.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/keyframe_spatial_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/generic/map_util.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace loop_closure {

std::ostream& operator<<(std::ostream& out, const KeyframeCameraId& id) {
  return out << id.keyframe_id << ":" << id.camera_index;
}

}  // namespace loop_closure

namespace localization {
namespace {

constexpr double kRadToDeg = 57.29577951308232;

// Rotation by a radians about the x axis; Ry does the same about y. The comma stream fills the
// matrix row by row.
Eigen::Matrix3d Rx(double a) {
  Eigen::Matrix3d r;
  r << 1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a);
  return r;
}
Eigen::Matrix3d Ry(double a) {
  Eigen::Matrix3d r;
  r << std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a);
  return r;
}

}  // namespace

// Measures how far two orientations differ once rotation about the z axis is ignored. The relative
// rotation is split into yaw, pitch and roll (R = Rz * Ry * Rx), yaw is discarded, and the angle
// of the remaining Ry * Rx is returned. A relative turn of 90 degrees purely about z gives 0, and
// a yaw of 90 degrees with a pitch of 30 gives 30.
double ViewpointAngleDegrees(const Eigen::Vector4d& query_q, const Eigen::Vector4d& keyframe_q) {
  const Eigen::Vector4d q_rel = geometry_toolbox::QuaternionMultiplication(
      geometry_toolbox::QuaternionInverse(query_q), keyframe_q);
  const Eigen::Matrix3d R = geometry_toolbox::QuaternionToRotationMatrix(q_rel);
  // The root is never negative, so pitch stays within -90 to 90 degrees and its cosine does not
  // flip the signs in the roll formula below.
  const double pitch = std::atan2(-R(2, 0), std::sqrt(R(0, 0) * R(0, 0) + R(1, 0) * R(1, 0)));
  double roll;
  if (std::abs(std::cos(pitch)) > 1e-12) {
    roll = std::atan2(R(2, 1) / std::cos(pitch), R(2, 2) / std::cos(pitch));
  } else {
    // At a pitch of 90 degrees either way, yaw and roll turn about the same axis and R(2, 1) and
    // R(2, 2) vanish. Yaw is taken as zero and the whole turn is read as roll, with its sign
    // reversed when pitch points down to -90.
    roll = std::atan2(R(0, 1), R(1, 1));
    if (!(std::sin(pitch) > 0)) roll = -roll;
  }
  const Eigen::Matrix3d R_no_yaw = Ry(pitch) * Rx(roll);
  const Eigen::Vector4d angle_axis = geometry_toolbox::QuaternionToAngleAxis(
      geometry_toolbox::RotationMatrixToQuaternion(R_no_yaw));
  return angle_axis(0) * kRadToDeg;
}

// Only queues the item as a block of one; the tree stays as it is, and GetItemsNearby refuses to
// run until RefreshIndex has taken the block in. Ids are not checked for duplicates here.
template <typename IdType>
void SpatialIndex<IdType>::AddItem(const IdType& id, const Eigen::Vector3d& position) {
  std::lock_guard<std::mutex> lock(mutex_);
  PendingBlock block;
  block.ids.push_back(id);
  block.positions = position;
  items_to_add_.push_back(std::move(block));
}

// Appends the queued blocks to the stored items and rebuilds the tree over the full set. With
// nothing queued it returns at once, so calling it before each query is cheap; otherwise the cost
// grows with the whole set, not just the new items.
template <typename IdType>
void SpatialIndex<IdType>::RefreshIndex() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_to_add_.empty()) return;
  size_t total = 0;
  for (const PendingBlock& block : items_to_add_) total += block.ids.size();
  const Eigen::Index c = points_.cols();
  // conservativeResize keeps the existing columns, which a plain resize would not.
  points_.conservativeResize(3, c + static_cast<Eigen::Index>(total));
  index_ids_.reserve(c + total);
  Eigen::Index next = c;
  // Ids and positions are appended in the same order, and a block must hold as many ids as
  // columns. Starting from 10 items, blocks of 1 and 3 fill column 10 and then columns 11 to 13.
  for (const PendingBlock& block : items_to_add_) {
    index_ids_.insert(index_ids_.end(), block.ids.begin(), block.ids.end());
    points_.middleCols(next, block.positions.cols()) = block.positions;
    next += block.positions.cols();
  }
  items_to_add_.clear();
  index_ = std::make_unique<KdTreeSearch<double>>(points_);
}

// Returns one list of ids per column of positions, nearest first, each with at most max_num_items
// entries within max_distance. The lists exist but stay empty when there is nothing to find. The
// lock is held for the whole search, so a refresh cannot replace the tree or the ids midway.
template <typename IdType>
void SpatialIndex<IdType>::GetItemsNearby(const Eigen::Matrix3Xd& positions, int max_num_items,
                                          bool allow_self_match,
                                          std::vector<std::vector<IdType>>* ids_of_items_nearby,
                                          double max_distance, double epsilon) const {
  CHECK_NOTNULL(ids_of_items_nearby);
  CHECK(max_distance > 0.0);
  CHECK(max_num_items > 0);
  ids_of_items_nearby->clear();
  ids_of_items_nearby->resize(positions.cols());
  std::lock_guard<std::mutex> lock(mutex_);
  CHECK(items_to_add_.empty()) << "There are " << items_to_add_.size() << " newly added items that "
                               << "are not yet in the spatial index, please request an index rebuild, "
                               << "before querying.";
  const int n = static_cast<int>(index_ids_.size());
  if (n == 0) return;
  // Without self matches one item is set aside for the query itself: 5 items and a request for 10
  // give k = 4, and the search below then asks for 5.
  const int k = std::min(max_num_items, allow_self_match ? n : n - 1);
  if (k > 100) {
    LOG(WARNING) << "Spatial index query requested with " << max_num_items
                 << " max_num_items. Consider to set a tighter threshold for memory "
                 << "efficiency.";
  }
  // A single item searched without self matches leaves nothing to look for.
  if (k <= 0) return;
  CHECK_NOTNULL(index_.get());
  Eigen::MatrixXi indices;
  Eigen::MatrixXd distances;
  // Without self matches one more is asked for, since the query itself may be among them.
  const int k_search = allow_self_match ? k : std::min(k + 1, n);
  index_->Knn(positions, k_search, epsilon, max_distance, &indices, &distances);
  for (Eigen::Index q = 0; q < positions.cols(); ++q) {
    std::vector<IdType>& out = (*ids_of_items_nearby)[q];
    // The radius may leave far fewer than k hits, so a large k does not reserve its full size up
    // front.
    out.reserve(std::min(k, 32));
    for (int r = 0; r < k_search && static_cast<int>(out.size()) < k; ++r) {
      const double d = distances(r, q);
      // Ranks are sorted and unfilled ones carry infinity, so the first such rank ends the list.
      // Their index is 0, which would otherwise be taken for the first stored item.
      if (!std::isfinite(d)) break;
      // A self match is recognised by zero distance rather than by id, so any item at exactly the
      // query position is passed over.
      if (!allow_self_match && d == 0.0) continue;
      const int index = indices(r, q);
      CHECK(index < static_cast<int>(index_ids_.size()));
      out.push_back(index_ids_[index]);
    }
  }
}

// The tree itself is left in place: with index_ids_ empty, GetItemsNearby returns before reaching
// it, and the next refresh with queued items replaces it.
template <typename IdType>
void SpatialIndex<IdType>::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  items_to_add_.clear();
  index_ids_.clear();
  points_.resize(3, 0);
}

// Counts the reserved id storage and the coordinates, three doubles per item; queued blocks and
// the tree are not part of the sum.
template <typename IdType>
size_t SpatialIndex<IdType>::SizeInBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_ids_.capacity() * sizeof(IdType) + points_.size() * sizeof(double) +
         sizeof(index_ids_);
}

// Returns the keyframe's index and whether it was new. A known id keeps its first pose and the one
// passed in is ignored. The index is the size of keyframe_poses_ before the push, so map entry and
// pose have to be added together.
template <typename IdType, typename IdHash>
std::pair<int, bool> KeyframeSpatialIndex<IdType, IdHash>::Insert(
    const IdType& id, const geometry_toolbox::TypedTransformation<double>& pose) {
  auto it = keyframe_map_.find(id);
  if (it != keyframe_map_.end()) return {it->second, false};
  const int index = static_cast<int>(keyframe_poses_.size());
  keyframe_map_.emplace(id, index);
  keyframe_poses_.push_back(pose);
  spatial_index_.AddItem(id, pose.translation());
  return {index, true};
}

// Refreshing first meets the precondition of GetItemsNearby, so callers may insert and query in
// any order. num_neighbors must be positive, since a count of zero would fail the check there.
template <typename IdType, typename IdHash>
void KeyframeSpatialIndex<IdType, IdHash>::GetNearbyKeyframes(
    const geometry_toolbox::TypedTransformation<double>& query, int num_neighbors,
    std::vector<IdType>* nearby_keyframe_camera_ids, double max_radius_distance_meters,
    double max_angular_distance_degrees) {
  CHECK_NOTNULL(nearby_keyframe_camera_ids);
  nearby_keyframe_camera_ids->clear();
  CHECK(max_radius_distance_meters > 0.0);
  CHECK(max_angular_distance_degrees > 0.0);
  CHECK(max_angular_distance_degrees < 180.0);
  spatial_index_.RefreshIndex();
  std::vector<std::vector<IdType>> nearby;
  // Five times the wanted number is fetched because the viewpoint filter discards some, capped at
  // 200: 10 neighbours search for 50, and 40 or more search for 200. The query is a single column,
  // so nearby has exactly one list for front() to take.
  spatial_index_.GetItemsNearby(query.translation(), std::min(5 * num_neighbors, 200),
                                /*allow_self_match=*/true, &nearby, max_radius_distance_meters,
                                /*epsilon=*/0.25);
  *nearby_keyframe_camera_ids = std::move(nearby.front());
  FilterByViewpoint(query, num_neighbors, max_radius_distance_meters,
                    max_angular_distance_degrees, nearby_keyframe_camera_ids);
}

// Narrows the list in place to at most num_neighbors ids, best score first. Each id must already
// be in keyframe_map_, or the lookup aborts.
template <typename IdType, typename IdHash>
void KeyframeSpatialIndex<IdType, IdHash>::FilterByViewpoint(
    const geometry_toolbox::TypedTransformation<double>& query, int num_neighbors,
    double max_radius_distance_meters, double max_angular_distance_degrees,
    std::vector<IdType>* nearby_keyframes) const {
  CHECK_NOTNULL(nearby_keyframes);
  if (nearby_keyframes->empty()) return;
  CHECK(max_radius_distance_meters != 0.0);
  CHECK(max_angular_distance_degrees != 0.0);
  std::vector<std::pair<float, IdType>> scored;
  scored.reserve(nearby_keyframes->size());
  for (const IdType& id : *nearby_keyframes) {
    const int kf_idx = generic::GetValueOrDie(keyframe_map_, id);
    CHECK(kf_idx >= 0);
    CHECK(kf_idx < static_cast<int>(keyframe_poses_.size()));
    const geometry_toolbox::TypedTransformation<double>& pose = keyframe_poses_[kf_idx];
    const double angle = ViewpointAngleDegrees(query.quaternion(), pose.quaternion());
    // Written as a negation so that a NaN angle is dropped too; an angle equal to the limit is
    // also out.
    if (!(angle < max_angular_distance_degrees)) continue;
    const double d = (query.translation() - pose.translation()).norm();
    // Each term is a share of its limit, so distance and angle weigh the same. With limits of 10 m
    // and 30 degrees, a keyframe at 2 m and 12 degrees scores 0.2 + 0.4 = 0.6 and beats one at 1 m
    // and 24 degrees, which scores 0.9.
    scored.emplace_back(
        static_cast<float>(d / max_radius_distance_meters + angle / max_angular_distance_degrees),
        id);
  }
  nearby_keyframes->clear();
  if (!scored.empty()) {
    // Clamping at zero keeps a negative count from turning into a huge size_t.
    const size_t n = std::min(scored.size(), static_cast<size_t>(std::max(num_neighbors, 0)));
    // Only the first n places need ordering. The comparison looks at the score alone, so IdType
    // needs no operator<, and the order among equal scores is unspecified.
    std::partial_sort(scored.begin(), scored.begin() + n, scored.end(),
                      [](const std::pair<float, IdType>& a, const std::pair<float, IdType>& b) {
                        return a.first < b.first;
                      });
    for (size_t i = 0; i < n; ++i) nearby_keyframes->push_back(scored[i].second);
  }
  CHECK(nearby_keyframes->size() <= static_cast<size_t>(num_neighbors));
}

// The map holds indices into keyframe_poses_ and the spatial index returns ids looked up in the
// map, so the three must be emptied together. Numbering then starts again at 0.
template <typename IdType, typename IdHash>
void KeyframeSpatialIndex<IdType, IdHash>::Clear() {
  keyframe_map_.clear();
  keyframe_poses_.clear();
  spatial_index_.Clear();
}

template <typename IdType, typename IdHash>
size_t KeyframeSpatialIndex<IdType, IdHash>::SizeInBytes() const {
  const size_t buckets = keyframe_map_.bucket_count();
  // Integer division gives 0 when there are fewer entries than buckets, such as 10 in 13, so the
  // result is raised to 1; a map without buckets must not be divided by at all.
  const size_t per_bucket =
      buckets == 0 ? 1 : std::max<size_t>(keyframe_map_.size() / buckets, 1);
  return keyframe_poses_.capacity() * sizeof(geometry_toolbox::TypedTransformation<double>) +
         sizeof(keyframe_poses_) + sizeof(keyframe_map_) +
         keyframe_map_.size() * (sizeof(std::pair<const IdType, int>) + sizeof(void*)) +
         buckets * per_bucket * sizeof(void*) + spatial_index_.SizeInBytes();
}

// The template bodies live in this source file, so an id type used elsewhere needs its own
// instantiation here or it will not link.
template class SpatialIndex<loop_closure::KeyframeCameraId>;
template class SpatialIndex<int32_t>;
template class KeyframeSpatialIndex<loop_closure::KeyframeCameraId,
                                    loop_closure::KeyframeCameraIdHash>;

}  // namespace localization
