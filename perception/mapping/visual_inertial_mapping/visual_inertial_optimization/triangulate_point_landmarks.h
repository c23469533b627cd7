#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TRIANGULATE_POINT_LANDMARKS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TRIANGULATE_POINT_LANDMARKS_H_

// Point landmarks from their observations, before every optimisation.
//
//   TriangulationStatistics stats;
//   TriangulationResults results;
//   TriangulateObservations(config, {}, {}, landmark->incoming_visual_constraints,
//                           camera_index_map, camera_bundle_info, 10.0, &stats, &results);
//   if (results.success) results.CopyToLandmark(landmark.Get());
//
// A point is solved either as a Euclidean point G_point, or as an inverse-depth point
// (alpha, beta, rho) in the camera of its earliest observing keyframe (the base observation),
// i.e. the point (alpha, beta, 1) / rho of that camera mounted at the keyframe's pose. A result
// is accepted only when its depth lies in [min_depth, max_depth] metres, it is finite, and every
// observation reprojects closer than the pixel limit. Every triangulation moves exactly one
// outcome counter of the statistics.
//
// The passes decide what to triangulate: the whole map, or the landmarks and candidates seen by
// some keyframes; accepted candidates become landmarks through the landmark associator.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/camera_tables.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {

class LandmarkAssociator;
struct LandmarkCandidate;

using Vector7d = Eigen::Matrix<double, 7, 1>;
template <typename T>
using AlignedVector = std::vector<T, Eigen::aligned_allocator<T>>;

// Camera id -> position in CameraBundleInfo.
using CameraIndexMap = std::unordered_map<generic::UniqueId, int32_t, generic::UniqueIdHash>;

// The map's cameras, built once per pass.
struct CameraBundleInfo {
  // [I_q_C, I_p_C] of each camera.
  AlignedVector<Vector7d> transforms;
  std::vector<map_structure::DPtr<map_structure::Camera>> cameras;
};

// The observations of one landmark, in solver form; the base observation (inverse depth) first.
struct ObservationBundle {
  // [I_q_G, G_p_I] of the observing keyframe when the keypoint was exposed.
  AlignedVector<Vector7d> poses;
  // Undistorted normalised coordinates.
  AlignedVector<Eigen::Vector2d> measurements;
  // Pixels.
  AlignedVector<Eigen::Vector2d> keypoints;
  // Into CameraBundleInfo.
  std::vector<int> camera_indices;
  // Keyframe-local camera index of the base observation.
  uint64_t base_camera_index = 0;
  // Empty for Euclidean points.
  map_structure::DPtr<map_structure::Keyframe> base_keyframe;
};

struct TriangulationResults {
  bool success = false;
  // G_point, or (alpha, beta, rho).
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  engine_data::KeyframeId base_keyframe_id;
  uint64_t base_camera_index = 0;
  bool is_inverse_depth = false;

  void Reset();
  // Writes everything but is_valid.
  void CopyToLandmark(map_structure::PointLandmark* pointlandmark) const;
};

struct TriangulationStatistics {
  uint64_t num_attempted = 0;
  uint64_t num_insufficient_observations = 0;
  uint64_t num_undistortion_failures = 0;
  uint64_t num_initialized = 0;
  uint64_t num_already_valid = 0;
  uint64_t num_outliers = 0;
  uint64_t num_not_triangulated = 0;
  uint64_t num_observed_by_both = 0;
  uint64_t num_excess_observations = 0;
};

// Builds the bundle of `observations` (a landmark's incoming_visual_constraints or a candidate's
// observations), solves and tests it. Undistortion failures, solve, depth and finiteness
// failures and reprojection outliers leave results->success false.
void TriangulateObservations(const MapLandmarkConfig& map_landmark_config,
                             const DistortionTables& distortion_tables,
                             const UndistortionTables& undistortion_tables,
                             const std::vector<map_structure::ConstraintRef>& observations,
                             const CameraIndexMap& camera_index_map,
                             const CameraBundleInfo& camera_bundle_info,
                             double max_reprojection_error, TriangulationStatistics* stats,
                             TriangulationResults* triangulation_results);

// The point closest to all rays (linear least squares, in the frame of observation 0's camera),
// accepted when its depth in the reference camera mounted at every pose lies in the limits.
// G_point is written only on success.
bool TriangulateEuclideanPoint(const ObservationBundle& observation_bundle,
                               const AlignedVector<Vector7d>& camera_transforms,
                               double min_depth_of_pointlandmark_from_image_plane,
                               double max_depth_of_pointlandmark_from_image_plane,
                               Eigen::Vector3d* G_point);

// True when some observation reprojects max_reprojection_error pixels or more from its keypoint.
bool IsReprojectionOutlier(const TriangulationResults& triangulation_results,
                           const ObservationBundle& observation_bundle,
                           const CameraBundleInfo& camera_bundle_info,
                           const DistortionTables& distortion_tables,
                           double max_reprojection_error);

// --- Passes over the map ---

void BuildCameraBundleInfo(const map_structure::Map& map, CameraIndexMap* camera_index_map,
                           CameraBundleInfo* camera_bundle_info);

// Every landmark of the map, then (with an associator) every candidate. Returns the pass's
// statistics.
TriangulationStatistics TriangulateLandmarks(const MapLandmarkConfig& map_landmark_config,
                                             const DebugOptions& debug_options,
                                             bool retriangulate_valid,
                                             const DistortionTables& distortion_tables,
                                             const UndistortionTables& undistortion_tables,
                                             LandmarkAssociator* landmark_associator,
                                             map_structure::Map* map,
                                             double max_reprojection_error);

// The landmarks and candidates seen by `keyframes`, each once. With both id lists given, the
// landmarks that became valid (including new ones from candidates) and those that stopped being
// valid are appended to them.
TriangulationStatistics TriangulateLandmarksOfKeyframes(
    const MapLandmarkConfig& map_landmark_config, const DebugOptions& debug_options,
    bool retriangulate_valid, const DistortionTables& distortion_tables,
    const UndistortionTables& undistortion_tables, bool convert_to_euclidean,
    const std::vector<map_structure::DPtr<map_structure::Keyframe>>& keyframes,
    LandmarkAssociator* landmark_associator, double max_reprojection_error,
    map_structure::Map* map, std::vector<generic::UniqueId>* newly_valid_landmark_ids,
    std::vector<generic::UniqueId>* newly_invalid_landmark_ids);

// After an optimisation of inverse-depth landmarks: invalidates those whose depth left the
// limits or that cannot be converted, and refreshes G_point of the others.
void UpdateInverseDepthLandmarks(uint64_t min_observations, map_structure::Map* map,
                                 std::vector<generic::UniqueId>* invalidated_landmark_ids,
                                 double min_depth_of_pointlandmark_from_image_plane,
                                 double max_depth_of_pointlandmark_from_image_plane);

// One landmark: invalid with too few observations; left alone when valid (unless
// retriangulate_valid) or observed more often than the map has keyframe-camera pairs; else
// triangulated. True only when it was triangulated and is valid.
bool TriangulateMapLandmark(const MapLandmarkConfig& map_landmark_config, bool retriangulate_valid,
                            const DistortionTables& distortion_tables,
                            const UndistortionTables& undistortion_tables,
                            bool convert_to_euclidean, const CameraIndexMap& camera_index_map,
                            const CameraBundleInfo& camera_bundle_info,
                            const map_structure::Map& map, double max_reprojection_error,
                            const map_structure::DPtr<map_structure::PointLandmark>* pointlandmark_ptr,
                            TriangulationStatistics* stats);

// One candidate; on success it becomes `*new_landmark` (the candidate is erased).
bool TriangulateCandidate(const MapLandmarkConfig& map_landmark_config,
                          const DistortionTables& distortion_tables,
                          const UndistortionTables& undistortion_tables,
                          bool convert_to_euclidean, const CameraIndexMap& camera_index_map,
                          const CameraBundleInfo& camera_bundle_info,
                          const map_structure::Map& map, LandmarkAssociator* landmark_associator,
                          double max_reprojection_error, LandmarkCandidate* landmark_candidate,
                          map_structure::DPtr<map_structure::PointLandmark>* new_landmark,
                          TriangulationStatistics* stats);

// G_point of a valid inverse-depth landmark from its base camera; invalid when rho <= 0.
void ConvertToEuclidean(const map_structure::Map& map, map_structure::PointLandmark* pointlandmark);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TRIANGULATE_POINT_LANDMARKS_H_
