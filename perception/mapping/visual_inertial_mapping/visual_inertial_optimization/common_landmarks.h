#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_COMMON_LANDMARKS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_COMMON_LANDMARKS_H_

// The physical points that several maps share, found through cross-map keypoint constraints: a
// keypoint of one map observing a landmark of another makes the keypoint's own landmark and the
// observed one the same point. For every pair of maps (i, j), entry k of Landmarks(i, j) and entry
// k of Landmarks(j, i) are that point as seen in map i and in map j.
//
//   IdToIndex map_to_index;
//   std::vector<generic::UniqueId> index_to_map;
//   CommonLandmarks common = ConstructFij(base_id, tarnels, constraints, {}, landmark_config,
//                                         &index_to_map, &map_to_index);
//   for (const CommonLandmark& in_base : common.Landmarks(0, 1)) { ... }
//
// A landmark of one map matched to several landmarks of another ("duplicates") is left out of the
// first construction; AddConsistentDuplicatesToFij admits at most one of its matches per map once
// an alignment of the maps is known.

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/generic/unique_id.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_query.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {

// Map id -> the map, as the multi-map optimisation receives them.
using TarnelMap =
    std::unordered_map<generic::UniqueId, std::shared_ptr<map_structure::Map>, generic::UniqueIdHash>;
using KeypointConstraints = std::vector<multi_map_merging::KeypointConstraint>;
using IdToIndex = std::unordered_map<generic::UniqueId, size_t, generic::UniqueIdHash>;
using IdToId = std::unordered_map<generic::UniqueId, generic::UniqueId, generic::UniqueIdHash>;
using Vector3dList = std::vector<Eigen::Vector3d>;

// One map's view of a shared point.
struct CommonLandmark {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // metres, in that map's frame
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  // Written by the iterative co-optimisation; zero until then.
  Eigen::Matrix3d weight = Eigen::Matrix3d::Zero();
  generic::UniqueId landmark_id;
};
using CommonLandmarkVector = std::vector<CommonLandmark, Eigen::aligned_allocator<CommonLandmark>>;

// Ordered pair of landmark ids; hashed by the exclusive-or of the two ids' hashes.
using LandmarkIdPair = std::pair<generic::UniqueId, generic::UniqueId>;
struct LandmarkIdPairHash {
  size_t operator()(const LandmarkIdPair& pair) const {
    const generic::UniqueIdHash hash;
    return hash(pair.first) ^ hash(pair.second);
  }
};
using LandmarkIdPairSet = std::unordered_set<LandmarkIdPair, LandmarkIdPairHash>;

class CommonLandmarks {
 public:
  // Index 0 is the base map.
  explicit CommonLandmarks(const std::vector<generic::UniqueId>& map_ids);

  size_t GetNumMaps() const { return map_ids_.size(); }
  const std::vector<generic::UniqueId>& map_ids() const { return map_ids_; }
  // Fatal "Map <id> was not found." for an id that is not one of the maps.
  size_t GetMapIndex(const generic::UniqueId& map_id) const;

  // Appends the point to Landmarks(i, j) and Landmarks(j, i); returns its entry index.
  size_t AddCommonLandmark(const generic::UniqueId& map_id1, const generic::UniqueId& landmark_id1,
                           const Eigen::Vector3d& position1, const Eigen::Matrix3d& covariance1,
                           const generic::UniqueId& map_id2, const generic::UniqueId& landmark_id2,
                           const Eigen::Vector3d& position2, const Eigen::Matrix3d& covariance2);

  CommonLandmarkVector& Landmarks(size_t map1_index, size_t map2_index);
  const CommonLandmarkVector& Landmarks(size_t map1_index, size_t map2_index) const;

  // Keeps, in both directions, exactly the listed entries (ascending indices), in that order.
  void KeepOnly(size_t map1, size_t map2, const std::vector<size_t>& sorted_indices);

 private:
  std::vector<generic::UniqueId> map_ids_;
  std::vector<std::vector<CommonLandmarkVector>> landmarks_;
};

// Valid, observed more than min_landmark_observations times and, in inverse depth, not behind its
// base camera.
bool IsLandmarkUsable(const map_structure::DPtr<map_structure::PointLandmark>& landmark,
                      const MapLandmarkConfig& map_landmark_config);

// The landmark's position in the frame of `map` (inverse-depth landmarks through their base
// keyframe and camera).
Eigen::Vector3d GetLandmarkPositionInMap(
    const map_structure::Map& map, const map_structure::DPtr<map_structure::PointLandmark>& landmark);

// Its 3x3 covariance in the map frame; the identity when the map has none for it (NaN).
Eigen::Matrix3d GetLandmarkCovarianceInMap(
    const map_structure::Map& map, const map_structure::DPtr<map_structure::PointLandmark>& landmark);

// The landmark that the constraint's keypoint observes in its own map (may be empty).
map_structure::DPtr<map_structure::PointLandmark> GetSourceLandmark(
    const TarnelMap& tarnels, const multi_map_merging::KeypointConstraint& constraint);

// Pairs (A, B) where landmark A is matched to two or more landmarks B of one other map; fills
// landmark id -> id of its map for every landmark of a usable constraint.
LandmarkIdPairSet FindDuplicates(const KeypointConstraints& constraints, const TarnelMap& tarnels,
                                 const MapLandmarkConfig& map_landmark_config,
                                 IdToId* landmark_to_map);

// Indices of the maps of the constraints: the base map 0, the others from 1 in hash-set order.
void BuildMapIndex(const generic::UniqueId& base_tarnel_id, const KeypointConstraints& constraints,
                   std::vector<generic::UniqueId>* index_to_map, IdToIndex* map_to_index);

// The common landmarks of the usable constraints, every landmark pair once, duplicates left out;
// pairs of maps sharing fewer than two points are emptied.
CommonLandmarks ConstructFij(const generic::UniqueId& base_tarnel_id, const TarnelMap& tarnels,
                             const KeypointConstraints& constraints,
                             const LandmarkIdPairSet& duplicates,
                             const MapLandmarkConfig& map_landmark_config,
                             std::vector<generic::UniqueId>* index_to_map,
                             IdToIndex* map_to_index);

// Adds the duplicates that agree within 0.1 m with the alignment (yaw and position of map index
// k at k - 1), at most one per landmark and other map, the first in set order.
void AddConsistentDuplicatesToFij(
    const LandmarkIdPairSet& duplicates, const TarnelMap& tarnels, const IdToIndex& map_to_index,
    const IdToId& landmark_to_map, const std::vector<double>& yaws,
    const Vector3dList& positions,
    CommonLandmarks* common_landmarks);

// R(yaw): the rotation by `yaw` about the vertical axis.
Eigen::Matrix3d YawRotation(double yaw);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_COMMON_LANDMARKS_H_
