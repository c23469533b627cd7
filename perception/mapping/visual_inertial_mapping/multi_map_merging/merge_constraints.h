#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_MERGE_CONSTRAINTS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_MERGE_CONSTRAINTS_H_

// What merge attempts gather and keep between them: the cross-map constraints of every pair of
// maps and every query result obtained against an older map.
//
//   multi_map_merging::ConstraintStore constraints;
//   constraints[multi_map_merging::MakeTarnelIdPair(a, b)].keypoint_constraints.push_back(c);

#include <unordered_map>
#include <utility>
#include <vector>

#include "base/generic/unique_id.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_query.h"

namespace multi_map_merging {

// A landmark of one map that is the same as a landmark of another map.
struct LandmarkMerge {
  generic::UniqueId source_landmark_id;
  generic::UniqueId target_tarnel_id;
  generic::UniqueId target_landmark_id;
};

struct TarnelPairConstraints {
  std::vector<KeypointConstraint> keypoint_constraints;
  std::vector<LandmarkMerge> landmark_merges;
};

// The smaller id first.
using TarnelIdPair = std::pair<generic::UniqueId, generic::UniqueId>;

inline TarnelIdPair MakeTarnelIdPair(const generic::UniqueId& a, const generic::UniqueId& b) {
  return b < a ? TarnelIdPair(b, a) : TarnelIdPair(a, b);
}

struct TarnelIdPairHash {
  size_t operator()(const TarnelIdPair& pair) const {
    const generic::UniqueIdHash hash;
    return hash(pair.first) * 31u + hash(pair.second);
  }
};

using ConstraintStore = std::unordered_map<TarnelIdPair, TarnelPairConstraints, TarnelIdPairHash>;

// Older map id -> every result of querying the active map against it.
using QueryResultStore = std::unordered_map<generic::UniqueId, QueryResults, generic::UniqueIdHash>;

}  // namespace multi_map_merging

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_MERGE_CONSTRAINTS_H_
