#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_TARNEL_QUERY_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_TARNEL_QUERY_H_

// Results of querying the active map's keyframe images against an older map, the pre-alignment
// of the two maps they give, and the cross-map keypoint constraints of the accepted results.
//
//   std::vector<int> inliers;
//   QueryStatistics statistics;
//   if (FilterTarnelQueryResultsAndComputePreAlignment(results, 10, &db_T_query, &inliers,
//                                                      &statistics, 2.0, 0.174)) {
//     GetKeypointConstraints(db_map, query_map_id, results, inliers, &constraints);
//   }

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/image2.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace map_structure {
class Map;
}  // namespace map_structure

namespace multi_map_merging {

struct InlierMatch {
  int32_t keypoint_index = -1;
  engine_data::KeyframeId db_keyframe_id;
  int32_t db_camera_index = -1;
  int32_t db_keypoint_index = -1;
};

struct QueryResult {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  engine_data::KeyframeId keyframe_id;
  int32_t camera_index = 0;
  geometry_toolbox::TypedTransformation<double> G_T_I;
  geometry_toolbox::TypedTransformation<double> tarnel_db_T_I;
  std::vector<InlierMatch> inliers;
};
using QueryResults = std::vector<QueryResult, Eigen::aligned_allocator<QueryResult>>;

struct KeypointConstraint {
  generic::UniqueId source_tarnel_id;
  engine_data::KeyframeId keyframe_id;
  int32_t camera_index = 0;
  int32_t keypoint_index = 0;
  generic::UniqueId target_tarnel_id;
  generic::UniqueId target_landmark_id;
};

struct QueryStatistics {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  struct Entry {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    bool is_inlier = false;
    geometry_toolbox::TypedTransformation<double> tarnel_db_T_I;
    geometry_toolbox::TypedTransformation<double> tarnel_query_T_I;
  };
  int64_t num_query_results = 0;
  double inlier_ratio = 0.0;
  geometry_toolbox::TypedTransformation<double> tarnel_db_T_tarnel_query;
  std::vector<Entry, Eigen::aligned_allocator<Entry>> entries;
};

// The rotation about z by the yaw of `T`'s rotation; the translation is kept.
geometry_toolbox::TypedTransformation<double> GravityAligned(
    const geometry_toolbox::TypedTransformation<double>& T);

// One sample tarnel_db_T_I * G_T_I^-1 per result, a windowed consensus over them, made
// gravity-aligned. True when at least `min_num_constraints` samples agree and they are more than
// 75 % of all.
bool FilterTarnelQueryResultsAndComputePreAlignment(
    const QueryResults& query_results, int min_num_constraints,
    geometry_toolbox::TypedTransformation<double>* tarnel_db_T_tarnel_query,
    std::vector<int>* inlier_indices, QueryStatistics* query_statistics,
    double threshold_position_meters, double threshold_orientation_radians);

// Appends one constraint per inlier match of the listed results: the query keypoint observes the
// database landmark of the matched database observation.
void GetKeypointConstraints(const map_structure::Map& db_map,
                            const generic::UniqueId& query_tarnel_id,
                            const QueryResults& query_results,
                            const std::vector<int>& inlier_result_indices,
                            std::vector<KeypointConstraint>* keypoint_constraints);

}  // namespace multi_map_merging

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_TARNEL_QUERY_H_
