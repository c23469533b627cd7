// One map, one frame: the per-camera query in the chosen mode, the geometric verification over
// the cameras and the detection of a corrupted tracking state.

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "base/logging/logging.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/flags.h"
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/loop_detector_manager.h"

namespace localization {

namespace {

// Logged by the single-camera path and the joint path alike when the verifier raises its
// corruption flag, so both report the condition in the same words.
constexpr char kCorruptedWarning[] =
    "Map tracking detected failure condition that despite "
    "good tracking metrics gravity check failed. Reporting "
    "corrupted state.";

}  // namespace

// Adds 0.75 times the inlier ratio to a second term and clamps the sum to [0, 1]. In map tracking
// the second term is 0.75 times the share of visible points that were matched: a ratio of 0.8 with
// 40 matches out of 100 visible points gives 0.6 + 0.3 = 0.9. In the other modes the ratio counts
// twice, so 0.5 gives 0.75 and anything from about 0.67 upwards saturates at 1.
void ComputeLocalizationQuality(int32_t mode, int32_t num_potentially_visible_points,
                                CameraData* status) {
  CHECK_NOTNULL(status);
  // The leading 0.75 keeps the division in floating point; 40 / 100 on integers would be 0. In map
  // tracking the point count must not be zero: RunQueryOrTracking yields no matches for a camera
  // that sees no points, and the joint path tests its sum before calling.
  const double t = mode == loop_detector::kMapTracking
                       ? 0.75 * status->num_matches / num_potentially_visible_points
                       : 0.75 * status->inlier_ratio;
  status->quality = std::clamp(0.75 * status->inlier_ratio + t, 0.0, 1.0);
}

// Writes 1 for failure, 4 for success by map tracking and 3 for success by a query. IsLocalized in
// tracking_quality_evaluator.cc accepts codes above 2, so a new success code has to stay above 2
// as well.
void SetLocalizationResultStatus(bool success, int32_t mode, int32_t* result_status) {
  CHECK(result_status != nullptr);
  if (!success) {
    *result_status = 1;
  } else {
    *result_status = mode == loop_detector::kMapTracking ? 4 : 3;
  }
}

// Works in three passes: query each camera, verify the cameras' matches, then check each camera
// for corruption. The result is true only if the verification accepted a pose and the corruption
// check passed for the cameras that count in the pose estimation mode. The output data is written
// even when the result is false.
bool LoopDetectorManager::QueryPlusTrackMapOverall(
    const std::vector<std::shared_ptr<loop_closure::ProjectedImage>>& projected_images,
    const Transformation& G_T_I, const generic::UniqueId& map_id, int32_t mode,
    int32_t pose_estimation_mode,
    map_transport::StructureBasedRelocalizationData* structure_based_data_ptr, double radius) {
  CHECK_NOTNULL(structure_based_data_ptr);
  map_transport::StructureBasedRelocalizationData& data = *structure_based_data_ptr;
  const MapInfo& map_info = localizers_manager_->GetMapInfo(map_id);
  data.ecef_T_tarnel = std::make_unique<Transformation>(map_info.ecef_T_tarnel);
  // Moves the odometry pose into the map's frame. It is computed before the corruption check,
  // which gets the same map entry by pointer, so all cameras of this frame are queried with one
  // alignment.
  const Transformation tarnel_T_I = map_info.tarnel_T_vio * G_T_I;

  const size_t num_cameras = projected_images.size();
  data.camera_data.resize(num_cameras);
  // Reset for each frame because the verification reads this member for its quality scores. Only
  // map tracking fills it in; in the other modes the entries stay zero.
  num_potentially_visible_points_.assign(num_cameras, 0);
  TransformationVector I_T_C_vector(num_cameras);
  std::vector<std::vector<StructureMatchGroup>> matches(num_cameras);
  std::vector<bool> valid(num_cameras, false);
  for (size_t i = 0; i < num_cameras; ++i) {
    GetQueryCameraCalibration(static_cast<int>(i), *calibration_, nullptr, &I_T_C_vector[i]);
    CameraData& camera_data = data.camera_data[i];
    camera_data.timestamp = projected_images[i]->timestamp;
    // A true entry promises that matches[i] holds at least one group. The joint verification
    // relies on this when it takes the front group without testing.
    valid[i] = RunQueryOrTracking(*projected_images[i], tarnel_T_I, I_T_C_vector[i], map_id, mode,
                                  &matches[i], &camera_data, &num_potentially_visible_points_[i],
                                  radius);
  }
  const bool verified =
      RunNCameraGeometricVerification(projected_images, I_T_C_vector, &matches, valid, G_T_I,
                                      map_id, mode, pose_estimation_mode, &data);
  last_mode_.store(mode);
  // Every corrupted camera resets the map's alignment and the counters, whatever the
  // verification found: with one camera, a corrupted camera always fails it.
  MapInfo& tracking_information = localizers_manager_->GetMapInfo(map_id);
  // The results are collected before they are judged. Calling the check from inside all_of would
  // stop at the first corrupted camera and leave the later ones unchecked.
  std::vector<bool> uncorrupted(num_cameras);
  for (size_t i = 0; i < num_cameras; ++i) {
    uncorrupted[i] = CheckTrackingCorrupt(data.camera_data[i], &tracking_information);
  }
  if (!verified) return false;
  switch (pose_estimation_mode) {
    case 0:
    case 2:
      return std::all_of(uncorrupted.begin(), uncorrupted.end(), [](bool ok) { return ok; });
    // The joint verification writes one common status and quality to every camera, so the first
    // camera speaks for all of them.
    case 1:
      return num_cameras > 0 && uncorrupted[0];
    default:
      LOG(FATAL) << "Querying from temporal consecutive keyframes is not yet implemented.";
      return false;
  }
}

// Fills the match groups for one camera. Tracking yields at most one group, a query with prior
// searches within the radius around the predicted camera pose, and the remaining mode searches the
// whole map. The result tells whether any group is left after the augmentation, and the caller
// uses it to decide if the camera takes part in the verification.
bool LoopDetectorManager::RunQueryOrTracking(const loop_closure::ProjectedImage& projected_image,
                                             const Transformation& tarnel_T_I,
                                             const Transformation& I_T_C,
                                             const generic::UniqueId& map_id, int32_t mode,
                                             std::vector<StructureMatchGroup>* matches_ptr,
                                             CameraData* status,
                                             int32_t* num_potentially_visible_points,
                                             double radius) {
  CHECK_NOTNULL(matches_ptr);
  CHECK_NOTNULL(status);
  if (mode > 3) LOG(FATAL) << "Invalid localization mode: " << mode;
  if (mode == 3) {
    LOG(FATAL) << "RunQueryOrTracking should not be called in debugging/introspection mode. Use "
                  "RunNCameraQueryAndGeometricVerificationWithDebugInformation instead.";
  }
  // The G in this name is the map's frame, whereas the G_T_I handed to the overall query is still
  // in the odometry's frame.
  const Transformation prior_G_T_C = tarnel_T_I * I_T_C;
  LocalizerBase& localizer = localizers_manager_->GetLocalizer(map_id);
  std::vector<StructureMatchGroup>& matches = *matches_ptr;
  if (mode == loop_detector::kMapTracking) {
    StructureMatchGroup group;
    std::vector<int32_t> visible_landmarks;
    int32_t visible = 0;
    bool tracked = localizer.TrackMap(projected_image, prior_G_T_C, &visible, &visible_landmarks,
                                      &group.structure_matches);
    if (num_potentially_visible_points != nullptr) *num_potentially_visible_points = visible;
    // With no visible landmark the tracking result is dropped even if TrackMap reported success,
    // which also keeps a zero count out of the quality division. The status 2 survives in pose
    // estimation modes 0 and 2, which skip cameras without matches; mode 1 overwrites it.
    if (visible == 0) {
      status->status = 2;
      tracked = false;
    }
    if (tracked) matches.push_back(std::move(group));
  } else if (mode == loop_detector::kLocalizationWithPrior) {
    QueryOptions query_options;
    query_options.G_T_C = prior_G_T_C;
    query_options.max_distance = radius;
    query_options.track_map = false;
    QueryResult result = localizer.Query(projected_image, query_options);
    matches = std::move(result.matches);
    if (result.num_matched_keyframes == 0) status->status = 2;
  } else {
    QueryOptions query_options;
    // The full search sets no prior pose and lifts the distance bound, so a wrong prediction
    // cannot rule out the right place.
    query_options.max_distance = std::numeric_limits<double>::max();
    query_options.track_map = false;
    matches = localizer.Query(projected_image, query_options).matches;
  }
  if (mode != loop_detector::kLocalizationFullMap &&
      options_->use_augmentation_with_previous_matches) {
    AugmentWithPreviousMatches(projected_image, map_id, &matches);
  }
  return !matches.empty();
}

// Extends the first group with matches that passed verification in earlier frames, which
// RunNCameraGeometricVerification hands to the verifier; other groups are left as they are. An
// empty list returns at once, so this can enlarge a query result but not create one. The return
// value tells whether the verifier offered candidates, even if the landmark filter then dropped
// them all.
bool LoopDetectorManager::AugmentWithPreviousMatches(
    const loop_closure::ProjectedImage& projected_image, const generic::UniqueId& map_id,
    std::vector<StructureMatchGroup>* matches_ptr) {
  CHECK_NOTNULL(matches_ptr);
  std::vector<StructureMatchGroup>& matches = *matches_ptr;
  if (!geometry_verifier_.HasPreviousMatches() || matches.empty()) return false;
  StructureMatchGroup& first = matches.front();
  // Counted before anything is appended, because it marks where the reused matches begin. With 30
  // matches of its own and 5 added, n is 30 and the reused ones sit at positions 30 to 34.
  const int32_t n = static_cast<int32_t>(first.structure_matches.size());
  map_transport::StructureMatches candidates;
  geometry_verifier_.GetPreviousMatches(projected_image.feature_ids,
                                        projected_image.keyframe_feature_indices, map_id,
                                        first.structure_matches, &candidates);
  for (const map_transport::StructureMatch& candidate : candidates) {
    // Only candidates whose landmark is found in this map are taken over.
    if (localizers_manager_->HasLandmarkIndex(candidate.landmark_index, map_id)) {
      first.structure_matches.push_back(candidate);
    }
  }
  const bool found = !candidates.empty();
  // A group can still be empty here, for instance when tracking succeeded without matches.
  // Clearing the list makes RunQueryOrTracking return false, so the verification skips the camera.
  if (first.structure_matches.empty()) {
    matches.clear();
  } else {
    // The value -1 says that nothing was reused; the joint path uses the same value for cameras it
    // leaves out.
    first.num_non_augmented_matches = found ? n : -1;
  }
  return found;
}

// Modes 0 and 2 verify each camera by itself and succeed if at least one camera does, while mode 1
// verifies all cameras in one joint call. Inliers of accepted cameras are stored as previous
// matches, which closes the loop to AugmentWithPreviousMatches in later frames. Mode 3 ends the
// process; an unknown mode only logs an error and returns false.
bool LoopDetectorManager::RunNCameraGeometricVerification(
    const std::vector<std::shared_ptr<loop_closure::ProjectedImage>>& projected_images,
    const TransformationVector& I_T_C_vector,
    std::vector<std::vector<StructureMatchGroup>>* matches_ptr,
    const std::vector<bool>& query_per_camera_valid, const Transformation& G_T_I,
    const generic::UniqueId& map_id, int32_t mode, int32_t pose_estimation_mode,
    map_transport::StructureBasedRelocalizationData* structure_based_data_ptr) {
  CHECK(structure_based_data_ptr != nullptr);
  std::vector<std::vector<StructureMatchGroup>>& matches = *matches_ptr;
  const size_t num_cameras = projected_images.size();
  CHECK(num_cameras == I_T_C_vector.size());
  CHECK(num_cameras == matches.size());
  map_transport::StructureBasedRelocalizationData& data = *structure_based_data_ptr;
  const MapInfo& map_info = localizers_manager_->GetMapInfo(map_id);
  data.ecef_T_tarnel = std::make_unique<Transformation>(map_info.ecef_T_tarnel);
  const Transformation prior = map_info.tarnel_T_vio * G_T_I;

  switch (pose_estimation_mode) {
    case 0:
    case 2: {
      bool any = false;
      for (size_t camera_index = 0; camera_index < num_cameras; ++camera_index) {
        CameraData& camera_data = data.camera_data[camera_index];
        // Cleared before the skip, so a camera without matches cannot keep a true flag from an
        // earlier use of the data. RunSingleCameraGeometricVerification also returns this very
        // flag.
        camera_data.has_valid_G_T_I_ransac = false;
        if (!query_per_camera_valid[camera_index]) continue;
        std::vector<int> inliers;
        int match_index = 0;
        // The visible point count falls back to 0 if none was recorded for the camera. Outside map
        // tracking the quality does not read it.
        if (!RunSingleCameraGeometricVerification(
                *projected_images[camera_index], G_T_I, prior, I_T_C_vector[camera_index], mode,
                pose_estimation_mode, map_id, &matches[camera_index],
                num_potentially_visible_points_.size() > camera_index
                    ? num_potentially_visible_points_[camera_index]
                    : 0,
                &camera_data, &inliers, &match_index)) {
          continue;
        }
        CHECK(!matches[camera_index].empty());
        // The inliers refer to the group that was accepted, so match_index has to pick that same
        // group; any other would store the wrong landmarks.
        geometry_verifier_.AddToPreviousMatches(
            map_id, camera_data.feature_ids,
            matches[camera_index][match_index].structure_matches, inliers);
        any = true;
      }
      return any;
    }
    case 1: {
      std::vector<std::vector<int>> inliers;
      const bool verified = RunGeneralizedCameraGeometricVerification(
          projected_images, G_T_I, prior, I_T_C_vector, map_id, mode, &matches,
          query_per_camera_valid, &data.camera_data, &inliers);
      if (verified) {
        for (size_t camera_index = 0; camera_index < num_cameras; ++camera_index) {
          // Even after a joint success a camera may have contributed nothing, and then there is
          // nothing to store for it.
          if (!query_per_camera_valid[camera_index] || inliers[camera_index].empty()) continue;
          geometry_verifier_.AddToPreviousMatches(
              map_id, data.camera_data[camera_index].feature_ids,
              matches[camera_index].front().structure_matches, inliers[camera_index]);
        }
      }
      return verified;
    }
    case 3:
      LOG(FATAL) << "Querying from temporal consecutive keyframes is not implemented yet.";
      return false;
    default:
      LOG(ERROR) << "Pose estimation mode " << pose_estimation_mode << " not known.";
      return false;
  }
}

// Tries the groups in order and stops at the first that verifies. The same reloc_data is filled
// anew for each group, so afterwards it describes the last group tried. A failed fill or a
// corrupted state ends the search at once, without a look at the remaining groups.
bool LoopDetectorManager::RunSingleCameraGeometricVerification(
    const loop_closure::ProjectedImage& projected_image, const Transformation& G_T_I,
    const Transformation& prior, const Transformation& I_T_C, int32_t mode,
    int32_t pose_estimation_mode, const generic::UniqueId& map_id,
    std::vector<StructureMatchGroup>* matches, int32_t num_potentially_visible_points,
    CameraData* reloc_data, std::vector<int>* absolute_pose_inliers_without_augmented_matches,
    int* match_index) {
  CHECK(reloc_data != nullptr);
  CHECK(absolute_pose_inliers_without_augmented_matches != nullptr);
  CHECK(match_index != nullptr);
  // Set before the loop so that an empty group list or a failed first fill still leaves a failure
  // status, a time and a prior position behind.
  reloc_data->status = 1;
  reloc_data->timestamp = projected_image.timestamp;
  reloc_data->G_p_C_prior = (prior * I_T_C).translation();
  *match_index = 0;
  for (StructureMatchGroup& group : *matches) {
    if (!localizers_manager_->FillStructureBasedRelocalizationData(
            map_id, group, projected_image, reloc_data)) {
      return false;
    }
    // Written again because the fill has just had the whole structure in its hands.
    reloc_data->G_p_C_prior = (prior * I_T_C).translation();
    bool is_tracking_corrupt = false;
    bool verified = false;
    if (pose_estimation_mode == 0) {
      verified = geometry_verifier_.VerifyStructureMatches(
          options_->verification_options, static_cast<LocalizationMode>(mode),
          options_->use_augmentation_with_previous_matches, group.num_non_augmented_matches,
          I_T_C, G_T_I, reloc_data, absolute_pose_inliers_without_augmented_matches,
          &is_tracking_corrupt, nullptr);
    } else if (pose_estimation_mode == 2) {
      // Observers seen most often by the group's matches, at most five.
      std::unordered_map<int, int> counts;
      for (const map_transport::StructureMatch& match : group.structure_matches) {
        for (int32_t keyframe : match.keyframe_indices) ++counts[keyframe];
      }
      std::vector<std::pair<int, int>> by_count(counts.begin(), counts.end());
      // Keyframes with equal counts come in no fixed order, as the pairs come from an unordered
      // map and the sort looks at the count alone.
      std::sort(by_count.begin(), by_count.end(),
                [](const auto& a, const auto& b) { return a.second > b.second; });
      std::vector<int> observers;
      for (size_t k = 0; k < std::min<size_t>(5, by_count.size()); ++k) {
        observers.push_back(by_count[k].first);
      }
      Eigen::Matrix3Xd G_observer_position;
      std::vector<MatchObservation> match_observations;
      BuildMatchObservations(map_id, group.structure_matches, *reloc_data, observers,
                             &G_observer_position, &match_observations);
      // The verifier offers no structure-less resectioning against a map: nothing is accepted.
      verified = false;
    } else {
      LOG(FATAL) << "Pose estimation mode " << pose_estimation_mode
                 << " is not allowed for a single query camera.";
    }
    ComputeLocalizationQuality(mode, num_potentially_visible_points, reloc_data);
    // Returns before the final status is set, so a corrupted state is not turned into an ordinary
    // success or failure code here.
    if (is_tracking_corrupt) {
      LOG(WARNING) << kCorruptedWarning;
      return false;
    }
    if (verified) break;
    // Counts rejected groups only: if the first two fail and the third verifies, the index is 2.
    ++*match_index;
  }
  SetLocalizationResultStatus(reloc_data->has_valid_G_T_I_ransac, mode, &reloc_data->status);
  return reloc_data->has_valid_G_T_I_ransac;
}

// Verifies all cameras together, using only the front group of each camera. Every per-camera
// vector must have one entry per image, in the same order, which the checks below enforce.
bool LoopDetectorManager::RunGeneralizedCameraGeometricVerification(
    const std::vector<std::shared_ptr<loop_closure::ProjectedImage>>& projected_images,
    const Transformation& G_T_I, const Transformation& prior,
    const TransformationVector& I_T_C_vector, const generic::UniqueId& map_id, int32_t mode,
    std::vector<std::vector<StructureMatchGroup>>* matches,
    const std::vector<bool>& query_per_camera_valid, CameraDataVector* reloc_data,
    std::vector<std::vector<int>>* absolute_pose_inliers_without_augmented_matches) {
  CHECK_NOTNULL(reloc_data);
  CHECK_NOTNULL(absolute_pose_inliers_without_augmented_matches);
  const size_t num_cameras = projected_images.size();
  CHECK(I_T_C_vector.size() == num_cameras);
  CHECK(matches->size() == num_cameras);
  CHECK(query_per_camera_valid.size() == num_cameras);
  CHECK(reloc_data->size() == num_cameras);
  // Stays -1 for cameras without matches; the others take the position of their first reused
  // match.
  std::vector<int> first_reused_match_index(num_cameras, -1);
  int num_valid_cameras = 0;
  for (size_t i = 0; i < num_cameras; ++i) {
    CameraData& camera_data = (*reloc_data)[i];
    camera_data.status = 1;
    camera_data.timestamp = projected_images[i]->timestamp;
    camera_data.G_p_C_prior = (prior * I_T_C_vector[i]).translation();
    if (!query_per_camera_valid[i]) continue;
    const StructureMatchGroup& group = (*matches)[i].front();
    localizers_manager_->FillStructureBasedRelocalizationData(map_id, group, *projected_images[i],
                                                              &camera_data);
    first_reused_match_index[i] = group.num_non_augmented_matches;
    ++num_valid_cameras;
  }
  // The joint verification needs two cameras with matches. With one valid camera out of three, all
  // three are marked as failed, including the valid one.
  if (num_valid_cameras < 2) {
    LOG(WARNING) << "Not enough matches to perform N-camera geometric verification.";
    for (CameraData& camera_data : *reloc_data) {
      camera_data.status = 1;
      camera_data.quality = 0.0;
    }
    absolute_pose_inliers_without_augmented_matches->assign(num_cameras, {});
    return false;
  }
  bool is_tracking_corrupt = false;
  const bool verified = geometry_verifier_.VerifyStructureMatchesGeneralized(
      options_->verification_options, static_cast<LocalizationMode>(mode),
      options_->use_augmentation_with_previous_matches, first_reused_match_index, I_T_C_vector,
      G_T_I, reloc_data, absolute_pose_inliers_without_augmented_matches, &is_tracking_corrupt,
      nullptr);
  // The common quality, from the valid cameras' summed counts.
  CameraData common;
  int32_t visible = 0;
  for (size_t i = 0; i < num_cameras; ++i) {
    if (!query_per_camera_valid[i]) continue;
    common.num_matches += (*reloc_data)[i].num_matches;
    common.num_inliers += (*reloc_data)[i].num_inliers;
    if (i < num_potentially_visible_points_.size()) visible += num_potentially_visible_points_[i];
  }
  // Summing first weights each camera by its matches. Cameras with 20 of 40 and 40 of 60 inliers
  // give 60 / 100 = 0.6; in map tracking with 200 visible points the quality is then 0.45 + 0.375
  // = 0.825.
  common.inlier_ratio =
      common.num_matches > 0 ? static_cast<double>(common.num_inliers) / common.num_matches : 0.0;
  // Guards the division by the visible count and gives a frame without matches zero quality.
  if (common.num_matches == 0 || (mode == loop_detector::kMapTracking && visible == 0)) {
    common.quality = 0.0;
  } else {
    ComputeLocalizationQuality(mode, visible, &common);
  }
  // Stays 0 for a corrupted state, which keeps it apart from 1 for failure and 3 or 4 for success.
  int32_t common_code = 0;
  if (is_tracking_corrupt) {
    LOG(WARNING) << kCorruptedWarning;
  } else {
    SetLocalizationResultStatus(verified, mode, &common_code);
  }
  // Cameras whose own query found nothing receive the common result too.
  for (CameraData& camera_data : *reloc_data) {
    camera_data.status = common_code;
    camera_data.quality = common.quality;
  }
  return verified && !is_tracking_corrupt;
}

// Builds, for each match, the unit directions from the chosen observer keyframes to its landmark.
// The output has one entry per match in the same order, even for a match that none of the chosen
// keyframes saw; its bearings then have zero columns.
void LoopDetectorManager::BuildMatchObservations(const generic::UniqueId& map_id,
                                                 const map_transport::StructureMatches& matches,
                                                 const CameraData& structure_based_data,
                                                 const std::vector<int>& observer_keyframes,
                                                 Eigen::Matrix3Xd* G_observer_position,
                                                 std::vector<MatchObservation>* match_observations) {
  CHECK_NOTNULL(match_observations);
  CHECK_NOTNULL(G_observer_position);
  match_observations->clear();
  G_observer_position->resize(3, 0);
  // Column i of the landmark positions must belong to matches[i], because the loops below use one
  // index for both.
  CHECK(structure_based_data.G_p_landmarks.cols() == static_cast<int>(matches.size()));
  LocalizerBase& localizer = localizers_manager_->GetLocalizer(map_id);
  G_observer_position->resize(3, static_cast<Eigen::Index>(observer_keyframes.size()));
  for (size_t k = 0; k < observer_keyframes.size(); ++k) {
    // A keyframe without a pose keeps its column, filled with zeros, so column numbers stay equal
    // to positions in observer_keyframes.
    const Transformation* G_T_K = localizer.GetKeyframePose(observer_keyframes[k]);
    G_observer_position->col(static_cast<Eigen::Index>(k)) =
        G_T_K != nullptr ? G_T_K->translation() : Eigen::Vector3d::Zero();
  }
  for (size_t i = 0; i < matches.size(); ++i) {
    MatchObservation observation;
    observation.landmark_index = matches[i].landmark_index;
    for (int32_t keyframe : matches[i].keyframe_indices) {
      // Stores the position within the chosen observers, not the keyframe's own index: with
      // observers 12, 7 and 30, a match seen by 7 and 99 gets the single entry 1.
      const auto it = std::find(observer_keyframes.begin(), observer_keyframes.end(), keyframe);
      if (it != observer_keyframes.end()) {
        observation.observer_indices.push_back(static_cast<int>(it - observer_keyframes.begin()));
      }
    }
    observation.G_bearings.resize(3, static_cast<Eigen::Index>(observation.observer_indices.size()));
    for (size_t k = 0; k < observation.observer_indices.size(); ++k) {
      const Eigen::Vector3d difference =
          structure_based_data.G_p_landmarks.col(static_cast<Eigen::Index>(i)) -
          G_observer_position->col(observation.observer_indices[k]);
      // A landmark at (3, 4, 0) seen from the origin has length 5 and bearing (0.6, 0.8, 0). One
      // that coincides with the observer gets a zero vector instead of a division by zero.
      const double length = difference.norm();
      observation.G_bearings.col(static_cast<Eigen::Index>(k)) =
          length > 0.0 ? Eigen::Vector3d(difference / length) : Eigen::Vector3d::Zero();
    }
    match_observations->push_back(std::move(observation));
  }
}

}  // namespace localization
