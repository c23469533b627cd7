/*
 * Decides whether matched features agree with one camera pose, for loop closure between two images
 * and for localization against map landmarks. GeometryVerifier::Verify compares two images and
 * yields a relative pose, while StructureBasedGeometryVerifier::Verify places the query camera
 * among the landmarks of the candidate keyframe through EstimateAbsolutePose.
 * VerifyStructureMatches and its generalized form run RANSAC against landmarks and write poses,
 * counts and inlier flags into the camera data. Matches kept by AddToPreviousMatches come back
 * through GetPreviousMatches for a later image, and RemoveReusedInliers takes such reused matches
 * out of the inliers again.
 */
#include "perception/loop_closure/loop_detector/include/loop_detector/geometry_verifier.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "base/logging/logging.h"
#include "perception/loop_closure/localization/include/localization/structure_based_relocalization.h"
#include "perception/loop_closure/loop_detector/include/loop_detector/geometric_verification.h"
#include "perception/map_data/map_structure/map.h"

namespace loop_detector {
namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;
using CameraData = map_transport::StructureBasedRelocalizationData::CameraData;

// Matches, inliers and inlier ratio of a verified camera.
void SetCounts(int num_matches, int num_inliers, CameraData* data) {
  data->num_matches = num_matches;
  data->num_inliers = num_inliers;
  // The cast avoids integer division, which would turn 30 of 40 into 0 instead of 0.75. Without
  // matches the ratio is 0 rather than a division by zero.
  data->inlier_ratio = num_matches > 0 ? static_cast<double>(num_inliers) / num_matches : 0.0;
}

// Expands a list of positions into one flag per feature: inliers {0, 2} among 4 features give 1,
// 0, 1, 0. Flags from an earlier run are cleared first, and each position must be below the number
// of features.
void SetInlierFlags(const std::vector<int>& inliers, CameraData* data) {
  data->inlier.assign(data->feature_ids.size(), 0);
  for (const int i : inliers) data->inlier[i] = 1;
}

}  // namespace

bool GeometryVerifier::Verify(const loop_closure::LoopDetectorOptionsVerification& options,
                              const std::vector<DirectMatch>& direct_matches,
                              const loop_closure::ProjectedImage& query,
                              const loop_closure::ProjectedImage& map,
                              Eigen::Vector3d* map_p_query, Eigen::Vector4d* map_q_query,
                              Eigen::Matrix<double, 5, 5>* covariance,
                              std::vector<int>* inlier_indices) {
  const int n = static_cast<int>(direct_matches.size());
  // Leaves before any output is written, so the caller's pose, covariance and inlier list keep
  // their old contents.
  if (n < options.min_verify_direct_matches_num) return false;
  Eigen::Matrix2Xd map_points(2, n), query_points(2, n);
  for (int i = 0; i < n; ++i) {
    // Column i of both matrices belongs to direct_matches[i], so the inlier indices that come back
    // refer directly to direct_matches.
    map_points.col(i) = map.measurements_normalized.col(direct_matches[i].map_column);
    query_points.col(i) = query.measurements_normalized.col(direct_matches[i].query_column);
  }
  double inlier_ratio = 0.0;
  // The generator is a member and moves on with each call, so a result can depend on how many
  // verifications this object has already run.
  const bool ok = VerifyRelativePose(&random_generator_, map_points, query_points, options,
                                     &inlier_ratio, map_q_query, map_p_query, covariance,
                                     inlier_indices);
  // The minimum applies a second time, now to the inliers: with a minimum of 20, 40 matches of
  // which 15 agree are refused, although the outputs have been written by then. When the
  // covariance calculation trims the inlier list, the trimmed length is what counts, so
  // max_num_points_covariance_calc must not be below this minimum.
  return ok && static_cast<int>(inlier_indices->size()) >= options.min_verify_direct_matches_num;
}

// Estimates the pose of one camera's body from 2D-3D matches, starting from a prior, and stores
// the outcome in sbr_data. In map tracking a well-supported pose that is still rejected is
// reported as corrupt tracking; in the other modes it is an ordinary failure.
bool GeometryVerifier::VerifyStructureMatches(
    const loop_closure::LoopDetectorOptionsVerification& options, LocalizationMode mode,
    bool reuse_previous_matches, int first_reused_match_index, const Pose& I_T_C,
    const Pose& G_T_I_prior, CameraData* sbr_data, std::vector<int>* absolute_pose_inliers,
    bool* is_tracking_corrupt, VerificationDebugInformation* debug_information) {
  CHECK_NOTNULL(sbr_data);
  CHECK_NOTNULL(absolute_pose_inliers);
  CHECK_NOTNULL(is_tracking_corrupt);
  // Callers in the other modes may pass null, as the pointer is used only under kIntrospection.
  if (mode == kIntrospection) CHECK_NOTNULL(debug_information);
  *is_tracking_corrupt = false;
  const int num_matches = static_cast<int>(sbr_data->feature_ids.size());
  // Without matches only the corrupt flag has been reset; the camera data and the inlier list stay
  // as the caller passed them.
  if (num_matches == 0) return false;

  sbr_data->has_valid_G_T_I_ransac = localization::RunRansacAndEvaluateResults(
      sbr_data->G_p_landmarks, sbr_data->undistorted_measurements, sbr_data->feature_ids,
      I_T_C.Inverse(), G_T_I_prior, options, /*use_fixed_number_of_iterations=*/false,
      absolute_pose_inliers, &sbr_data->G_T_I_ransac, &sbr_data->is_ransac_pose_refined);
  // Filled in even when RANSAC found no valid pose, so has_valid_G_T_I_ransac must be read before
  // either pose is used.
  sbr_data->G_T_C_ransac = sbr_data->G_T_I_ransac * I_T_C;
  const int num_inliers = static_cast<int>(absolute_pose_inliers->size());
  // Counted before reused matches are removed, so the counts and the ratio include them.
  SetCounts(num_matches, num_inliers, sbr_data);
  if (mode == kIntrospection) {
    // The second value is the number of outliers: 70 matches with 62 inliers record 8.
    debug_information->emplace_back(*absolute_pose_inliers, num_matches - num_inliers);
  }
  // Enough inliers in both share and number, yet no valid pose: the landmarks agree with each
  // other but not with the prior. For example, 60 inliers of 70 give a ratio of 0.857. This exit
  // comes before SetInlierFlags, so the flags in sbr_data keep their earlier values.
  if (mode == kMapTracking && sbr_data->inlier_ratio >= options.min_geom_inlier_ratio &&
      num_inliers >= options.ransac_structure_matching.min_num_points &&
      !sbr_data->has_valid_G_T_I_ransac) {
    sbr_data->status = 2;
    *is_tracking_corrupt = true;
    return false;
  }
  // Must run before RemoveReusedInliers: the flags then mark reused inliers too, while the list
  // handed back to the caller holds only new ones.
  SetInlierFlags(*absolute_pose_inliers, sbr_data);
  if (sbr_data->has_valid_G_T_I_ransac && reuse_previous_matches) {
    RemoveReusedInliers(first_reused_match_index, absolute_pose_inliers);
    return true;
  }
  return sbr_data->has_valid_G_T_I_ransac;
}

// Solves one body pose from the matches of several cameras at once. The vectors run in parallel,
// entry i of each belonging to camera i. Unlike the single-camera version, corrupt tracking is
// decided by the gravity check alone, without looking at inlier numbers.
bool GeometryVerifier::VerifyStructureMatchesGeneralized(
    const loop_closure::LoopDetectorOptionsVerification& options, LocalizationMode mode,
    bool reuse_previous_matches, const std::vector<int>& first_reused_match_index,
    const std::vector<Pose>& I_T_C_vector, const Pose& G_T_I_prior,
    std::vector<CameraData, Eigen::aligned_allocator<CameraData>>* n_camera_sbr_data_ptr,
    std::vector<std::vector<int>>* absolute_pose_inliers, bool* is_tracking_corrupt,
    std::vector<VerificationDebugInformation>* debug_information) {
  CHECK_NOTNULL(n_camera_sbr_data_ptr);
  CHECK_NOTNULL(absolute_pose_inliers);
  CHECK_NOTNULL(is_tracking_corrupt);
  if (mode == kIntrospection) {
    CHECK_NOTNULL(debug_information);
    CHECK(I_T_C_vector.size() == debug_information->size());
  }
  *is_tracking_corrupt = false;
  auto& n_camera_sbr_data = *n_camera_sbr_data_ptr;
  std::vector<localization::CameraCorrespondences> correspondences(n_camera_sbr_data.size());
  for (size_t i = 0; i < n_camera_sbr_data.size(); ++i) {
    correspondences[i].feature_ids = n_camera_sbr_data[i].feature_ids;
    correspondences[i].normalized_measurements = n_camera_sbr_data[i].undistorted_measurements;
    correspondences[i].G_p_landmarks = n_camera_sbr_data[i].G_p_landmarks;
  }
  Pose G_T_I;
  // gravity_check_passed starts as false, so a solver that returns without setting it counts as a
  // failed check in map tracking.
  bool refined = false, gravity_check_passed = false;
  const bool result = localization::RunGeneralizedRansacAndEvaluateResults(
      correspondences, I_T_C_vector, G_T_I_prior, options, /*use_fixed_number_of_iterations=*/false,
      absolute_pose_inliers, &G_T_I, &refined, &gravity_check_passed);
  CHECK(absolute_pose_inliers->size() == n_camera_sbr_data.size());
  for (size_t i = 0; i < n_camera_sbr_data.size(); ++i) {
    CameraData& data = n_camera_sbr_data[i];
    std::vector<int>& inliers = (*absolute_pose_inliers)[i];
    // The cameras share one body pose; their own poses differ only by the mounting transform
    // I_T_C_vector[i].
    data.G_T_I_ransac = G_T_I;
    data.G_T_C_ransac = G_T_I * I_T_C_vector[i];
    data.has_valid_G_T_I_ransac = result;
    data.is_ransac_pose_refined = refined;
    const int num_matches = static_cast<int>(data.feature_ids.size());
    const int num_inliers = static_cast<int>(inliers.size());
    SetCounts(num_matches, num_inliers, &data);
    if (mode == kIntrospection) {
      CHECK(i < debug_information->size());
      (*debug_information)[i].emplace_back(inliers, num_matches - num_inliers);
    }
    // The gravity outcome is fixed before the loop, so this exit is taken at camera 0 or not at
    // all. Only that camera has new data by then, and its inlier flags are still the old ones.
    if (mode == kMapTracking && !gravity_check_passed) {
      data.status = 2;
      *is_tracking_corrupt = true;
      return false;
    }
    SetInlierFlags(inliers, &data);
    // Like the gravity exit, this can only happen at camera 0, so after a false return the data of
    // later cameras is not from this call.
    if (!result) return false;
    // The index vector is read only when matches are reused and may be empty otherwise; at()
    // throws if it is too short.
    if (reuse_previous_matches) RemoveReusedInliers(first_reused_match_index.at(i), &inliers);
  }
  return result;
}

bool GeometryVerifier::VerifyTemporalSequence() {
  LOG(FATAL) << "Not implemented yet!";
  return false;
}

void GeometryVerifier::AddToPreviousMatches(const generic::UniqueId& map_id,
                                            const std::vector<int32_t>& feature_ids,
                                            const map_transport::StructureMatches& structure_matches,
                                            const std::vector<int32_t>& inliers) {
  previous_matches_.Add(map_id, feature_ids, structure_matches, inliers);
}

bool GeometryVerifier::HasPreviousMatches() const { return previous_matches_.HasEntries(); }

// Carries matches over to a new image by feature id. With ids {6, -1, 5} at keypoints {30, 40,
// 50}, a stored match of feature 5 to landmark 10 becomes keypoint 50 to landmark 10. Results are
// appended and the return value is the total size of previous_matches, so the caller should pass
// it empty to get the number of new entries.
int GeometryVerifier::GetPreviousMatches(const std::vector<int32_t>& feature_ids,
                                         const std::vector<int32_t>& keyframe_feature_indices,
                                         const generic::UniqueId& map_id,
                                         const map_transport::StructureMatches& current_matches,
                                         map_transport::StructureMatches* previous_matches) const {
  CHECK_NOTNULL(previous_matches);
  CHECK(map_id.IsValid());
  CHECK(keyframe_feature_indices.size() == feature_ids.size());
  // Filled only to detect an id given twice, which would make the link from feature to keypoint
  // ambiguous.
  std::unordered_map<int32_t, int> position_of_feature;
  for (size_t p = 0; p < feature_ids.size(); ++p) {
    const int32_t feature_id = feature_ids[p];
    // Untracked keypoints carry -1; no later frame can match them.
    if (feature_id == -1) continue;
    CHECK(feature_id >= 0) << "feature_id >= 0";
    const auto result = position_of_feature.emplace(feature_id, static_cast<int>(p));
    CHECK(result.second) << "Feature id has already been inserted?";
  }
  for (size_t p = 0; p < feature_ids.size(); ++p) {
    if (feature_ids[p] == -1) continue;
    const localization::AggregatedStructureMatches::AggregatedMatch* stored =
        previous_matches_.Find(map_id, feature_ids[p]);
    // No match of this feature was stored for this map.
    if (stored == nullptr) continue;
    map_transport::StructureMatch match;
    // Matches number keypoints by their index in the keyframe, not by position in feature_ids, so
    // the position is translated before the comparison with current_matches.
    match.keypoint_index = keyframe_feature_indices[p];
    // No descriptor was compared for a carried-over match, so the distance is infinite, behind any
    // real one, and rank and descriptor index are -1.
    match.distance = std::numeric_limits<float>::infinity();
    match.neighbor_rank = -1;
    match.descriptor_index = -1;
    match.keyframe_indices = stored->keyframe_indices;
    match.landmark_index = stored->landmark_index;
    // Only the same keypoint with the same landmark is a duplicate. If the current match links the
    // keypoint to another landmark, both are kept and RANSAC has to choose.
    const bool duplicate = std::any_of(
        current_matches.begin(), current_matches.end(),
        [&match](const map_transport::StructureMatch& current) {
          return current.keypoint_index == match.keypoint_index &&
                 current.landmark_index == match.landmark_index;
        });
    if (!duplicate) previous_matches->push_back(std::move(match));
  }
  return static_cast<int>(previous_matches->size());
}

// Cuts the list at the first position not below first_reused_match_index: {1, 4, 5, 9} with 5
// leaves {1, 4}. The inliers must be in ascending order for the binary search, and reused matches
// must have been placed after the new ones.
void RemoveReusedInliers(int first_reused_match_index, std::vector<int>* inliers) {
  CHECK_NOTNULL(inliers);
  // -1 means that nothing was reused. Without this exit the search would stop at the first element
  // and erase the whole list.
  if (first_reused_match_index == -1) return;
  inliers->erase(std::lower_bound(inliers->begin(), inliers->end(), first_reused_match_index),
                 inliers->end());
}

// The map is read again on each Verify call, so it has to outlive the verifier.
StructureBasedGeometryVerifier::StructureBasedGeometryVerifier(const map_structure::Map* map)
    : map_(CHECK_NOTNULL(map)) {}

// Locates the query camera from the landmarks seen by the candidate keyframe, then expresses that
// pose relative to the candidate camera. The translation therefore has the scale of the map, not
// just a direction. The covariance is set to identity rather than estimated.
bool StructureBasedGeometryVerifier::Verify(
    const loop_closure::LoopDetectorOptionsVerification& options,
    const std::vector<DirectMatch>& direct_matches, const loop_closure::ProjectedImage& query,
    const loop_closure::ProjectedImage& map, Eigen::Vector3d* map_p_query,
    Eigen::Vector4d* map_q_query, Eigen::Matrix<double, 5, 5>* covariance,
    std::vector<int>* inlier_indices) {
  CHECK_NOTNULL(map_);
  const int min_points = options.ransac_structure_matching.min_num_points;
  // This exit and the one after filtering leave all outputs alone, including an inlier list from
  // an earlier call.
  if (static_cast<int>(direct_matches.size()) < min_points) return false;
  const map_structure::DPtr<map_structure::Keyframe> keyframe = map_->GetKeyframe(map.keyframe_id);
  const map_structure::VisualConstraints& constraints =
      keyframe->GetVisualConstraints(static_cast<size_t>(map.camera_index));
  std::vector<Eigen::Vector2d> image_points;
  std::vector<Eigen::Vector3d> map_points;
  // Links the filtered columns back to direct_matches. If match 1 of four is dropped, positions is
  // {0, 2, 3}, and RANSAC inlier 1 means match 2.
  std::vector<int> positions;
  std::vector<int32_t> query_columns;
  for (size_t i = 0; i < direct_matches.size(); ++i) {
    // Landmarks are looked up by keypoint index within the keyframe, while the image point below
    // is looked up by its column in the projected image.
    const map_structure::DPtr<map_structure::PointLandmark>& landmark =
        constraints.GetPointLandmark(static_cast<size_t>(direct_matches[i].map_keypoint_index));
    // Residency is tested first so that a landmark which is not resident is never dereferenced.
    if (!landmark.IsResident() || !landmark->is_valid) continue;
    image_points.push_back(query.measurements_normalized.col(direct_matches[i].query_column));
    map_points.push_back(landmark->G_point);
    positions.push_back(static_cast<int>(i));
    query_columns.push_back(direct_matches[i].query_column);
  }
  const int kept = static_cast<int>(positions.size());
  if (kept < min_points) return false;
  Eigen::Matrix2Xd image(2, kept);
  Eigen::Matrix3Xd points(3, kept);
  for (int i = 0; i < kept; ++i) {
    image.col(i) = image_points[i];
    points.col(i) = map_points[i];
  }
  Eigen::Matrix<double, 3, 4> C_T_G;
  std::vector<int> ransac_inliers;
  const bool ok = EstimateAbsolutePose(image, points, query.C_gravity, options,
                                       /*use_fixed_number_of_iterations=*/false, &C_T_G,
                                       &ransac_inliers);
  const Pose G_T_Cmap = keyframe->G_T_I * keyframe->GetCamera(map.camera_index)->I_T_C;
  // C_T_G * G_T_Cmap leads from the candidate camera to the query camera, and its inverse is the
  // requested map_T_query.
  const Pose map_T_query = (Pose(C_T_G) * G_T_Cmap).Inverse();
  *map_p_query = map_T_query.translation();
  *map_q_query = map_T_query.quaternion();
  *covariance = Eigen::Matrix<double, 5, 5>::Identity();
  // Several candidate keypoints may have picked the same query keypoint as their nearest
  // neighbour (repeated texture); a camera far away sees all their landmarks along that one ray,
  // so inliers count once per query keypoint, the best-fitting one kept.
  std::vector<int> distinct_inliers;
  if (ok) {
    const Eigen::Matrix3d R = C_T_G.leftCols<3>();
    const Eigen::Vector3d t = C_T_G.col(3);
    // Inliers that share a query column compete on squared reprojection error in normalised
    // coordinates. A landmark at (1, 0, 4) in the camera projects to (0.25, 0); measured at (0.26,
    // 0), its error is 0.0001.
    localization::SelectInliersByFeatureId(
        localization::InlierSelection::kKeepBest, ransac_inliers, query_columns,
        [&](int i) {
          const Eigen::Vector3d p = R * points.col(i) + t;
          return (image.col(i) - p.head<2>() / p.z()).squaredNorm();
        },
        &distinct_inliers);
  }
  inlier_indices->clear();
  // Turns filtered columns back into indices of direct_matches, which is what callers expect.
  for (const int r : distinct_inliers) inlier_indices->push_back(positions[r]);
  // The minimum is held against distinct query keypoints, so 40 matches onto a single keypoint
  // count as one.
  return ok && static_cast<int>(inlier_indices->size()) >= min_points;
}

// A known vertical fixes two of the three rotation angles. One angle and the translation remain,
// four unknowns, which two point matches with two equations each can determine.
bool PTwoPPlusGravityGeometryVerifier::EstimateAbsolutePose(
    const Eigen::Matrix2Xd& image_points, const Eigen::Matrix3Xd& map_points,
    const Eigen::Vector3d& gravity, const loop_closure::LoopDetectorOptionsVerification& options,
    bool use_fixed_number_of_iterations, Eigen::Matrix<double, 3, 4>* C_T_G,
    std::vector<int>* inliers) {
  // Gravity is given in the query camera and points down, so it is negated: (0, 9.8, 0) becomes
  // (0, -1, 0). It must not be zero, because it is divided by its length.
  const Eigen::Vector3d up = -gravity / gravity.norm();
  return localization::RunTwoPointPlusGravityRansac(image_points, map_points, up,
                                                    options.ransac_structure_matching,
                                                    use_fixed_number_of_iterations, C_T_G, inliers);
}

}  // namespace loop_detector
