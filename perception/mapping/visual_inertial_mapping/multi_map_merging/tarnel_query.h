#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_TARNEL_QUERY_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_MULTI_MAP_MERGING_TARNEL_QUERY_H_

// Querying the active map's keyframe images against an older map's localizer, the pre-alignment
// of the two maps that the verified images give, and the cross-map keypoint constraints of the
// accepted results.
//
//   UpdateLocalizer(db_map, db_localizer.get());
//   QueryInformation query;
//   PrepareQuery(options, &file_provider, active_id, keyframes, 1, &query);
//   QueryResults results;
//   BatchQuery(*db_localizer, options.verification_options, query, &results);
//   std::vector<int> inliers;
//   QueryStatistics statistics;
//   if (FilterTarnelQueryResultsAndComputePreAlignment(results, 10, &db_T_query, &inliers,
//                                                      &statistics, 2.0, 0.174)) {
//     GetKeypointConstraints(db_map, query_map_id, results, inliers, &constraints);
//   }

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/image2.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/transformation_helpers.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/localization_backend.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"
#include "perception/map_data/map_structure/dptr.h"
#include "perception/map_data/map_transport/localization_types.h"

namespace loop_closure {
class LoopClosureFileProvider;
}  // namespace loop_closure

namespace localization {
class LocalizerBase;
}  // namespace localization

namespace map_structure {
class Keyframe;
class Map;
}  // namespace map_structure

namespace multi_map_merging {

using KeyframeList =
    std::vector<std::pair<engine_data::KeyframeId, map_structure::DPtr<map_structure::Keyframe>>>;

// The active map's keyframe images, ready to query: one entry per (keyframe, camera), keyframe
// major, in each of the four per-image lists.
struct QueryInformation {
  generic::UniqueId map_id;
  // Of the cameras used, from the first keyframe.
  geometry_toolbox::TransformationVector I_T_C;
  std::vector<loop_closure::ProjectedImage> projected_images;
  geometry_toolbox::TransformationVector G_T_I;
  // (landmark id, map-frame position) of each projected keypoint that observes one.
  std::vector<localization::LandmarkPositions> landmarks;
  // Into the keyframe list given to PrepareQuery.
  std::vector<int32_t> image_keyframe_indices;
};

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

// Inserts the map's keyframe images that the localizer does not hold yet (only observations of
// valid landmarks), and refreshes the landmarks of the images it already holds. A map holding a
// localization summary map is loaded from that alone, into a localization::Localizer initialised
// again with its own options fitted to the summary map and the encoder files on disk.
void UpdateLocalizer(const map_structure::Map& map, localization::LocalizerBase* localizer);

// The relocaliser whose descriptor projection PrepareQuery uses, made from the options (not yet
// initialised).
std::shared_ptr<localization::LocalizerBase> CreateQueryLocalizer(
    const loop_closure::LoopDetectorInitOptions& options);

// Projects cameras 0 .. num_cameras_to_use - 1 of every listed keyframe. An empty list logs an
// ERROR and leaves `query_information` as it was. Fatal when a used camera has an identity I_T_C
// (extrinsics missing) or a keyframe has fewer cameras.
void PrepareQuery(const loop_closure::LoopDetectorInitOptions& options,
                  const loop_closure::LoopClosureFileProvider* lc_file_provider,
                  const generic::UniqueId& map_id, const KeyframeList& keyframes,
                  int num_cameras_to_use, QueryInformation* query_information);

// A whole-map query of every image against the database localizer; an image counts when the
// first candidate's matches give a verified pose. Clears `query_results` first.
void BatchQuery(localization::LocalizerBase& localizer,
                const loop_closure::LoopDetectorOptionsVerification& ransac_options,
                const QueryInformation& query_information, QueryResults* query_results);

// Robust pose of one query image from its structure matches. `inlier_matches` index into
// `structure_matches`.
bool RunRansacForImage(localization::LocalizerBase& localizer,
                       const loop_closure::LoopDetectorOptionsVerification& ransac_options,
                       const geometry_toolbox::TypedTransformation<double>& I_T_C,
                       const loop_closure::ProjectedImage& projected_image,
                       const geometry_toolbox::TypedTransformation<double>& G_T_I_prior,
                       const map_transport::StructureMatches& structure_matches,
                       geometry_toolbox::TypedTransformation<double>* G_T_I_ransac,
                       std::vector<int>* inlier_matches);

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
