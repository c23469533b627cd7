/*
 * Finds the points that several maps share and stores them as parallel lists per pair of maps.
 * FindDuplicates first picks out landmarks with ambiguous matches; ConstructFij then numbers the
 * maps through BuildMapIndex, resolves a constraint to its two landmarks and records their
 * positions and covariances in a CommonLandmarks. Once yaws and positions of the maps are known,
 * AddConsistentDuplicatesToFij appends the ambiguous matches that fit them, reading both lists by
 * the numbering ConstructFij produced. Broken preconditions end the program through CHECK, while
 * constraints with an unusable landmark are skipped quietly.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/common_landmarks.h"

#include <cmath>

#include "base/generic/map_util.h"
#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/logging/logging.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::PointLandmark;

using IdSet = std::unordered_set<generic::UniqueId, generic::UniqueIdHash>;

// Variance put in place of an exact zero on the bearing diagonal before propagation.
constexpr double kMinBearingVariance = 1e-5;
// Largest distance at which a duplicate match agrees with the alignment.
constexpr double kDuplicateAgreementMeters = 0.1;

// Compacts the vector in place. The indices must be strictly ascending: the n-th of them, counted
// from 0, is then at least n, so no entry is overwritten before it is read. With {1, 3, 4} on five
// entries, slots 0, 1 and 2 receive entries 1, 3 and 4 and the size becomes 3. An empty list
// empties the vector.
void KeepOnlyEntries(const std::vector<size_t>& sorted_indices,
                     CommonLandmarkVector* elements_ptr) {
  CHECK_NOTNULL(elements_ptr);
  CHECK(elements_ptr->size() >= sorted_indices.size());
  size_t next = 0;
  for (const size_t keep_index : sorted_indices) {
    CHECK(keep_index < elements_ptr->size());
    (*elements_ptr)[next++] = (*elements_ptr)[keep_index];
  }
  elements_ptr->resize(next);
}

// The reference points into the map held by the shared pointer in tarnels, so it must not outlive
// that pointer. An unknown id or a null map is fatal.
const map_structure::Map& MapOf(const TarnelMap& tarnels, const generic::UniqueId& map_id) {
  const std::shared_ptr<map_structure::Map>& map = generic::GetValueOrDie(tarnels, map_id);
  CHECK_NOTNULL(map.get());
  return *map;
}

// The target side of a constraint names its landmark by id, whereas the source side is reached
// through a keypoint. Callers pass the result through IsLandmarkUsable before they dereference it.
DPtr<PointLandmark> TargetLandmark(const TarnelMap& tarnels,
                                   const multi_map_merging::KeypointConstraint& constraint) {
  return MapOf(tarnels, constraint.target_tarnel_id)
      .GetPointLandmark(constraint.target_landmark_id);
}

}  // namespace

Eigen::Matrix3d YawRotation(double yaw) {
  const double c = std::cos(yaw);
  const double s = std::sin(yaw);
  Eigen::Matrix3d R;
  // Filled row by row. At yaw = pi/2, c is 0 and s is 1, so the x axis turns onto the y axis while
  // z is unchanged.
  R << c, -s, 0, s, c, 0, 0, 0, 1;
  return R;
}

// Sets up a square grid of empty lists with one row and one column per map. The diagonal receives
// nothing from AddCommonLandmark, which rejects two equal map ids.
CommonLandmarks::CommonLandmarks(const std::vector<generic::UniqueId>& map_ids)
    : map_ids_(map_ids),
      landmarks_(map_ids.size(), std::vector<CommonLandmarkVector>(map_ids.size())) {}

// A linear search; were an id listed twice, the first position would be returned.
size_t CommonLandmarks::GetMapIndex(const generic::UniqueId& map_id) const {
  bool map_found = false;
  size_t index = 0;
  for (; index < map_ids_.size(); ++index) {
    if (map_ids_[index] == map_id) {
      map_found = true;
      break;
    }
  }
  CHECK(map_found) << "Map " << map_id << " was not found.";
  return index;
}

// Both directions grow by one entry in the same call, which is what makes entry k of one list and
// entry k of the other the same point. The weight keeps its zero default. The push may reallocate,
// so references to entries of these two lists must not be held across a call.
size_t CommonLandmarks::AddCommonLandmark(
    const generic::UniqueId& map_id1, const generic::UniqueId& landmark_id1,
    const Eigen::Vector3d& position1, const Eigen::Matrix3d& covariance1,
    const generic::UniqueId& map_id2, const generic::UniqueId& landmark_id2,
    const Eigen::Vector3d& position2, const Eigen::Matrix3d& covariance2) {
  CHECK(map_id1 != map_id2);
  const size_t map1_index = GetMapIndex(map_id1);
  const size_t map2_index = GetMapIndex(map_id2);
  CommonLandmark first;
  first.position = position1;
  first.covariance = covariance1;
  first.landmark_id = landmark_id1;
  CommonLandmark second;
  second.position = position2;
  second.covariance = covariance2;
  second.landmark_id = landmark_id2;
  landmarks_[map1_index][map2_index].push_back(first);
  landmarks_[map2_index][map1_index].push_back(second);
  // Fails when the two directions had already drifted apart, for instance after a caller changed
  // just one of them through the mutable Landmarks accessor.
  CHECK(landmarks_[map1_index][map2_index].size() == landmarks_[map2_index][map1_index].size());
  return landmarks_[map1_index][map2_index].size() - 1;
}

// Gives write access to one direction only. Whoever removes or reorders entries here must do the
// same for the swapped indices, or use KeepOnly.
CommonLandmarkVector& CommonLandmarks::Landmarks(size_t map1_index, size_t map2_index) {
  CHECK(map1_index < map_ids_.size());
  CHECK(map2_index < map_ids_.size());
  return landmarks_[map1_index][map2_index];
}

const CommonLandmarkVector& CommonLandmarks::Landmarks(size_t map1_index,
                                                       size_t map2_index) const {
  CHECK(map1_index < map_ids_.size());
  CHECK(map2_index < map_ids_.size());
  return landmarks_[map1_index][map2_index];
}

// The same index list is applied to both directions, so the pairing of entries by position
// survives the removal.
void CommonLandmarks::KeepOnly(size_t map1, size_t map2,
                               const std::vector<size_t>& sorted_indices) {
  CHECK(map1 < map_ids_.size());
  CHECK(map2 < map_ids_.size());
  KeepOnlyEntries(sorted_indices, &landmarks_[map1][map2]);
  KeepOnlyEntries(sorted_indices, &landmarks_[map2][map1]);
}

bool IsLandmarkUsable(const DPtr<PointLandmark>& landmark,
                      const MapLandmarkConfig& map_landmark_config) {
  // Residency comes first because the later tests dereference the pointer.
  if (!landmark.IsResident() || !landmark->is_valid) return false;
  // The comparison is strict on the usable side: with a minimum of 5, a landmark with 5
  // observations is refused and one with 6 passes.
  if (landmark->incoming_visual_constraints.size() <=
      map_landmark_config.min_landmark_observations) {
    return false;
  }
  // A NaN in the third component also fails here, since comparing NaN with >= yields false.
  // Landmarks stored as plain points skip the test.
  return !landmark->is_inverse_depth || landmark->inverse_depth_point(2) >= 0.0;
}

// The landmark should have passed IsLandmarkUsable, as the checks below stop the program for
// conditions that function merely reports as false. A plain point is already in the map frame; an
// inverse-depth one is converted through the pose of its base keyframe and the mounting of its
// base camera.
Eigen::Vector3d GetLandmarkPositionInMap(const map_structure::Map& map,
                                         const DPtr<PointLandmark>& landmark) {
  CHECK(landmark.IsResident());
  CHECK(landmark->is_valid);
  if (!landmark->is_inverse_depth) return landmark->G_point;
  const Eigen::Vector3d& inv_depth_point = landmark->inverse_depth_point;
  CHECK(inv_depth_point(2) >= 0.0);
  const DPtr<map_structure::Keyframe> base_keyframe = map.GetKeyframe(landmark->base_frame_id);
  const geometry_toolbox::TypedTransformation<double>& I_T_C =
      base_keyframe->GetCamera(static_cast<size_t>(landmark->base_camera_index))->I_T_C;
  Eigen::Vector3d G_point;
  const bool converted = landmark_toolbox::InverseDepthToGlobalPointFromImuState(
      inv_depth_point, base_keyframe->G_T_I.quaternion(), base_keyframe->G_T_I.translation(),
      I_T_C.quaternion(), I_T_C.translation(), &G_point);
  if (!converted) LOG(FATAL) << "Could not convert inverse-depth to global.";
  return G_point;
}

// Carries the landmark's own uncertainty only: the keyframe pose and the camera mounting enter as
// exact values. The stored covariance is never modified, because the adjustments are made on a
// copy.
Eigen::Matrix3d GetLandmarkCovarianceInMap(const map_structure::Map& map,
                                           const DPtr<PointLandmark>& landmark) {
  CHECK(landmark.IsResident());
  // Only the first element is examined, so a NaN there stands for the whole matrix, even if the
  // other elements are finite.
  if (std::isnan(landmark->covariance(0, 0))) return Eigen::Matrix3d::Identity();
  if (!landmark->is_inverse_depth) return landmark->covariance;
  Eigen::Matrix3d covariance = landmark->covariance;
  // Covers the two bearing components alone; the variance of the inverse depth is used as stored,
  // and so are the off-diagonal elements.
  for (int i = 0; i < 2; ++i) {
    if (covariance(i, i) == 0.0) covariance(i, i) = kMinBearingVariance;
  }
  const double alpha = landmark->inverse_depth_point(0);
  const double beta = landmark->inverse_depth_point(1);
  const double rho = landmark->inverse_depth_point(2);
  // d[(alpha, beta, 1) / rho] / d(alpha, beta, rho).
  Eigen::Matrix3d J;
  // A common factor 1 / rho is left out here and applied on the next line. For alpha = 0.1 and rho
  // = 0.2 the upper right element is first -0.5 and then -2.5, which equals -alpha / rho^2.
  J << 1, 0, -alpha / rho, 0, 1, -beta / rho, 0, 0, -1 / rho;
  J /= rho;
  const DPtr<map_structure::Keyframe> base_keyframe = map.GetKeyframe(landmark->base_frame_id);
  const Eigen::Matrix3d G_R_C =
      base_keyframe->G_T_I.R() *
      base_keyframe->GetCamera(static_cast<size_t>(landmark->base_camera_index))->I_T_C.R();
  // The propagated covariance is still in camera axes; multiplying by the rotation on both sides
  // turns it into map axes. Translations play no part because they do not change a covariance.
  return G_R_C * (J * covariance * J.transpose()) * G_R_C.transpose();
}

// Goes from the constraint to keyframe, camera and keypoint, and from there to the landmark. An
// unknown map or keyframe is fatal, but a keypoint without a landmark is an ordinary case that
// callers filter with IsLandmarkUsable.
DPtr<PointLandmark> GetSourceLandmark(const TarnelMap& tarnels,
                                      const multi_map_merging::KeypointConstraint& constraint) {
  const std::shared_ptr<map_structure::Map>& source_map =
      generic::GetValueOrDie(tarnels, constraint.source_tarnel_id);
  CHECK(source_map) << "Null map returned";
  const DPtr<map_structure::Keyframe> source_keyframe =
      source_map->HasKeyframe(constraint.keyframe_id)
          ? source_map->GetKeyframe(constraint.keyframe_id)
          : DPtr<map_structure::Keyframe>();
  CHECK(source_keyframe.IsResident());
  return source_keyframe->GetVisualConstraints(static_cast<size_t>(constraint.camera_index))
      .GetPointLandmark(static_cast<size_t>(constraint.keypoint_index));
}

// Entries are added to landmark_to_map without clearing it first. Landmark ids serve as keys
// without their map, so they have to be distinct across maps.
LandmarkIdPairSet FindDuplicates(const KeypointConstraints& constraints, const TarnelMap& tarnels,
                                 const MapLandmarkConfig& map_landmark_config,
                                 IdToId* landmark_to_map) {
  CHECK_NOTNULL(landmark_to_map);
  // Landmark id -> map id -> the landmarks of that map it is matched to.
  std::unordered_map<generic::UniqueId,
                     std::unordered_map<generic::UniqueId, IdSet, generic::UniqueIdHash>,
                     generic::UniqueIdHash>
      adjacency;
  for (const multi_map_merging::KeypointConstraint& constraint : constraints) {
    const DPtr<PointLandmark> source = GetSourceLandmark(tarnels, constraint);
    const DPtr<PointLandmark> target = TargetLandmark(tarnels, constraint);
    if (!IsLandmarkUsable(source, map_landmark_config) ||
        !IsLandmarkUsable(target, map_landmark_config)) {
      continue;
    }
    // Matches are recorded from both ends, so ambiguity is found whichever side has several
    // partners. The sets absorb repeats: the same pair seen from two keypoints, or once in each
    // direction, still counts as one match.
    adjacency[source.GetId()][constraint.target_tarnel_id].insert(target.GetId());
    adjacency[target.GetId()][constraint.source_tarnel_id].insert(source.GetId());
    (*landmark_to_map)[source.GetId()] = constraint.source_tarnel_id;
    (*landmark_to_map)[target.GetId()] = constraint.target_tarnel_id;
  }
  LandmarkIdPairSet duplicates;
  for (const auto& [landmark_id, by_map] : adjacency) {
    for (const auto& [map_id, matched] : by_map) {
      // If A matches B and C of one map, the pairs (A, B) and (A, C) result. B and C, having A as
      // their sole partner there, contribute no pairs of their own.
      if (matched.size() < 2) continue;
      for (const generic::UniqueId& other : matched) duplicates.emplace(landmark_id, other);
    }
  }
  return duplicates;
}

// Numbers the maps of all constraints, including those whose landmarks later prove unusable. The
// order of the non-base maps is not stable, so indices must be taken from these outputs and not
// assumed.
void BuildMapIndex(const generic::UniqueId& base_tarnel_id, const KeypointConstraints& constraints,
                   std::vector<generic::UniqueId>* index_to_map, IdToIndex* map_to_index) {
  CHECK_NOTNULL(index_to_map);
  CHECK_NOTNULL(map_to_index);
  IdSet all_map_ids;
  for (const multi_map_merging::KeypointConstraint& constraint : constraints) {
    CHECK(constraint.source_tarnel_id != constraint.target_tarnel_id);
    all_map_ids.insert(constraint.source_tarnel_id);
    all_map_ids.insert(constraint.target_tarnel_id);
  }
  index_to_map->assign(all_map_ids.size(), generic::UniqueId());
  map_to_index->clear();
  bool first_map_found = false;
  size_t next_index = 1;
  // With three maps the two others get 1 and 2. If the base map is absent, two ids take slots 1
  // and 2, and the third finds next_index at 3 and leaves the loop.
  for (const generic::UniqueId& map_id : all_map_ids) {
    size_t index = 0;
    if (map_id == base_tarnel_id) {
      first_map_found = true;
    } else {
      // Without the base map the last id has no slot; the check below reports it.
      if (next_index >= index_to_map->size()) break;
      index = next_index++;
    }
    (*index_to_map)[index] = map_id;
    (*map_to_index)[map_id] = index;
  }
  // An empty constraint list also ends here, since no id was collected.
  CHECK(first_map_found) << "No constraint of the first map exists.";
  CHECK(all_map_ids.size() > 1u);
}

CommonLandmarks ConstructFij(const generic::UniqueId& base_tarnel_id, const TarnelMap& tarnels,
                             const KeypointConstraints& constraints,
                             const LandmarkIdPairSet& duplicates,
                             const MapLandmarkConfig& map_landmark_config,
                             std::vector<generic::UniqueId>* index_to_map,
                             IdToIndex* map_to_index) {
  CHECK_NOTNULL(index_to_map);
  CHECK_NOTNULL(map_to_index);
  BuildMapIndex(base_tarnel_id, constraints, index_to_map, map_to_index);
  for (const generic::UniqueId& map_id : *index_to_map) {
    const std::shared_ptr<map_structure::Map>& map_ptr = generic::GetValueOrDie(tarnels, map_id);
    CHECK(map_ptr) << "Invalid map was received from tarnels";
  }
  CommonLandmarks common_landmarks(*index_to_map);
  // Starting from the duplicates lets one lookup reject both ambiguous pairs and pairs already
  // added.
  LandmarkIdPairSet seen = duplicates;
  for (const multi_map_merging::KeypointConstraint& klc : constraints) {
    CHECK(klc.source_tarnel_id != klc.target_tarnel_id);
    const DPtr<PointLandmark> source = GetSourceLandmark(tarnels, klc);
    const DPtr<PointLandmark> target = TargetLandmark(tarnels, klc);
    if (!IsLandmarkUsable(source, map_landmark_config) ||
        !IsLandmarkUsable(target, map_landmark_config)) {
      continue;
    }
    // The set compares pairs in order, so both orders are looked up; a constraint from the
    // opposite direction would otherwise add the same point again.
    if (seen.count({source.GetId(), target.GetId()}) != 0 ||
        seen.count({target.GetId(), source.GetId()}) != 0) {
      continue;
    }
    const size_t source_map_index = generic::GetValueOrDie(*map_to_index, klc.source_tarnel_id);
    const size_t target_map_index = generic::GetValueOrDie(*map_to_index, klc.target_tarnel_id);
    CHECK(source_map_index != target_map_index);
    const map_structure::Map& source_map = MapOf(tarnels, klc.source_tarnel_id);
    const map_structure::Map& target_map = MapOf(tarnels, klc.target_tarnel_id);
    common_landmarks.AddCommonLandmark(
        klc.source_tarnel_id, source.GetId(), GetLandmarkPositionInMap(source_map, source),
        GetLandmarkCovarianceInMap(source_map, source), klc.target_tarnel_id, target.GetId(),
        GetLandmarkPositionInMap(target_map, target),
        GetLandmarkCovarianceInMap(target_map, target));
    seen.emplace(source.GetId(), target.GetId());
  }
  const size_t num_maps = common_landmarks.GetNumMaps();
  // Runs after all constraints are in, because the counts are final only then. One shared point
  // gives three equations for the four unknowns of yaw and position, so a single match is dropped,
  // in both directions to keep the lists parallel.
  for (size_t i = 0; i < num_maps; ++i) {
    for (size_t j = i + 1; j < num_maps; ++j) {
      if (common_landmarks.Landmarks(i, j).size() < 2) {
        common_landmarks.Landmarks(i, j).clear();
        common_landmarks.Landmarks(j, i).clear();
      }
    }
  }
  return common_landmarks;
}

// Takes the first match that agrees, not the closest one. New entries go to the end of the lists,
// so indices of existing entries remain valid.
void AddConsistentDuplicatesToFij(const LandmarkIdPairSet& duplicates, const TarnelMap& tarnels,
                                  const IdToIndex& map_to_index, const IdToId& landmark_to_map,
                                  const std::vector<double>& yaws, const Vector3dList& positions,
                                  CommonLandmarks* common_landmarks) {
  CHECK_NOTNULL(common_landmarks);
  CHECK_EQ(yaws.size(), positions.size());
  // The base map has no entry in either list and counts as the identity; map index 1 reads element
  // 0. An index beyond the lists throws from at().
  auto yaw_of = [&](size_t index) { return index == 0 ? 0.0 : yaws.at(index - 1); };
  auto position_of = [&](size_t index) -> Eigen::Vector3d {
    return index == 0 ? Eigen::Vector3d::Zero() : positions.at(index - 1);
  };
  struct Accepted {
    generic::UniqueId landmark_a, map_b, landmark_b, map_d;
  };
  // Landmark id -> the maps in which it already has an accepted partner.
  std::unordered_map<generic::UniqueId, IdSet, generic::UniqueIdHash> accepted;
  std::vector<Accepted> queued;
  for (const LandmarkIdPair& pair : duplicates) {
    const generic::UniqueId& a = pair.first;
    const generic::UniqueId& b_landmark = pair.second;
    const generic::UniqueId& map_b = generic::GetValueOrDie(landmark_to_map, a);
    const generic::UniqueId& map_d = generic::GetValueOrDie(landmark_to_map, b_landmark);
    // Here map_b is the map of a, and map_d the map of b_landmark. Looking from both ends keeps
    // either landmark from gaining a second partner in the other's map, and also drops (B, A)
    // after (A, B) was accepted.
    if (accepted[a].count(map_d) != 0 || accepted[b_landmark].count(map_b) != 0) continue;
    const size_t index_b = generic::GetValueOrDie(map_to_index, map_b);
    const size_t index_d = generic::GetValueOrDie(map_to_index, map_d);
    const map_structure::Map& map_of_a = MapOf(tarnels, map_b);
    const map_structure::Map& map_of_b = MapOf(tarnels, map_d);
    const Eigen::Vector3d p_a = GetLandmarkPositionInMap(map_of_a, map_of_a.GetPointLandmark(a));
    const Eigen::Vector3d p_b =
        GetLandmarkPositionInMap(map_of_b, map_of_b.GetPointLandmark(b_landmark));
    // Both points are moved into the common frame first, so r is their remaining distance under
    // the given alignment. A gap of exactly 0.1 m is refused.
    const Eigen::Vector3d r = (YawRotation(yaw_of(index_d)) * p_b + position_of(index_d)) -
                              (YawRotation(yaw_of(index_b)) * p_a + position_of(index_b));
    if (r.norm() < kDuplicateAgreementMeters) {
      accepted[a].insert(map_d);
      accepted[b_landmark].insert(map_b);
      queued.push_back({a, map_b, b_landmark, map_d});
    }
  }
  for (const Accepted& pair : queued) {
    const map_structure::Map& map_of_a = MapOf(tarnels, pair.map_b);
    const map_structure::Map& map_of_b = MapOf(tarnels, pair.map_d);
    const DPtr<PointLandmark> a = map_of_a.GetPointLandmark(pair.landmark_a);
    const DPtr<PointLandmark> b = map_of_b.GetPointLandmark(pair.landmark_b);
    common_landmarks->AddCommonLandmark(
        pair.map_b, pair.landmark_a, GetLandmarkPositionInMap(map_of_a, a),
        GetLandmarkCovarianceInMap(map_of_a, a), pair.map_d, pair.landmark_b,
        GetLandmarkPositionInMap(map_of_b, b), GetLandmarkCovarianceInMap(map_of_b, b));
  }
}

}  // namespace visual_inertial_optimization
