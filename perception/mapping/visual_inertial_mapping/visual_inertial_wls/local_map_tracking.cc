/*
 * Matches the keypoints of one keyframe against a bounded set of map landmarks and keeps the
 * matches that survive a geometric check. CollectLandmarks fills two parallel caches, landmark
 * handles and their global positions, and has to run before Track, which otherwise has nothing to
 * project. For each camera, Track has GetMatches project the cached landmarks into the view,
 * search for keypoints near each projection and compare binary descriptors. The resulting pairs go
 * through RANSAC against the keyframe pose, and only inliers reach the output. Field-of-view
 * bounds computed once in the constructor limit the projection and scale the search radius.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/local_map_tracking.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <Eigen/Geometry>
#include <unordered_set>

#include "base/engine_data/hamming_distance.h"
#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/logging/logging.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/localization/include/localization/keypoint_neighborhood_search.h"
#include "perception/loop_closure/localization/include/localization/structure_based_relocalization.h"
#include "perception/map_data/map_structure/map_utils.h"

namespace visual_inertial_wls {
namespace {

constexpr int kDescriptorBlocks = 4;

// True only when there is at least one IMU sample. ProjectLandmark relies on this when it steps
// back from the end of the sample list.
bool HasRollingShutterSamples(const map_structure::Keyframe& keyframe) {
  return keyframe.rs_interpolator != nullptr && !keyframe.rs_interpolator->imu_measurements().empty();
}

// Uses the last entry in the landmark's list of observations as its descriptor. Null means there
// is no observation, the observing keyframe is not resident, or a stored camera or constraint
// index is out of range. The caller does not own the returned pointer and must not free it.
const uint8_t* LandmarkDescriptor(const map_structure::PointLandmark& landmark) {
  if (landmark.incoming_visual_constraints.empty()) return nullptr;
  const map_structure::ConstraintRef& last = landmark.incoming_visual_constraints.back();
  const KeyframeEntry& observer = last.GetKeyframe();
  if (!observer.IsResident() || last.GetCameraIndex() >= observer->GetNumCameras()) return nullptr;
  const map_structure::VisualConstraints& constraints =
      observer->GetVisualConstraints(last.GetCameraIndex());
  if (last.GetConstraintIndex() >= constraints.Size()) return nullptr;
  return constraints.GetDescriptor(last.GetConstraintIndex());
}

}  // namespace

LocalMapTracking::LocalMapTracking(
    const loop_closure::LoopDetectorOptionsVerification& verification_options,
    const CameraEntries& cameras, uint64_t max_num_landmarks, double search_radius)
    : verification_options_(verification_options),
      search_radius_(search_radius),
      max_num_landmarks_(max_num_landmarks) {
  for (const CameraEntry& entry : cameras) {
    CHECK(entry.second != nullptr);
    const map_structure::Camera& camera = *entry.second;
    const loop_closure::FieldOfView fov = loop_closure::ComputeFieldOfViewPixels(
        camera.image_width(), camera.image_height(),
        [&camera](const Eigen::Vector2d& pixel, Eigen::Vector2d* normalized) {
          return camera.PixelToNormalizedPoint(pixel, normalized);
        });
    // Stored as u min, u max, v min, v max in normalized image coordinates. The position in this
    // vector is the camera index Track uses, so the cameras must come in the same order as those
    // of the tracked keyframes.
    fov_bounds_.emplace_back(fov.first(0), fov.first(1), fov.second(0), fov.second(1));
  }
}

// The two vectors are matched by index, so they must be emptied and filled together.
void LocalMapTracking::Clear() {
  G_p_landmarks_.clear();
  landmarks_.clear();
}

// Rebuilds the cache by walking back from each last keyframe along the IMU constraints. One chain
// is followed to its end before the next begins, so if the first chain reaches max_num_landmarks_,
// later chains add nothing. Landmarks seen near the end of a chain therefore come first, which
// matters again when ProjectLandmarks cuts off its list.
void LocalMapTracking::CollectLandmarks(const map_structure::Map& map) {
  Clear();
  G_p_landmarks_.reserve(max_num_landmarks_);
  landmarks_.reserve(max_num_landmarks_);
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> seen(max_num_landmarks_);
  seen.max_load_factor(1.0f);

  std::vector<KeyframeEntry> last_keyframes;
  map_structure::GetLastKeyframes(map, &last_keyframes);
  for (const KeyframeEntry& last : last_keyframes) {
    for (const map_structure::Keyframe* keyframe = last.Get(); keyframe != nullptr;
         keyframe = keyframe->incoming_imu_constraint.Get()) {
      for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
        for (const LandmarkEntry& landmark : keyframe->GetVisualConstraints(c).point_landmarks()) {
          if (!landmark.IsResident() || !landmark->is_valid) continue;
          // A landmark is usually observed by several keyframes and cameras; only its first
          // sighting is stored.
          if (!seen.insert(landmark.GetId()).second) continue;
          // This is a copy of the position at collection time. Projection uses the copy, while
          // GetMatches hands the landmark's current G_point to RANSAC.
          G_p_landmarks_.push_back(landmark->G_point);
          landmarks_.push_back(landmark);
          if (landmarks_.size() >= max_num_landmarks_) return;
        }
      }
    }
  }
}

// Handles each camera independently and writes one list of inlier matches per camera. The return
// value is the number of cameras, not of matches. GetMatches locks the map's mutex, so the caller
// must not already hold it.
size_t LocalMapTracking::Track(const map_structure::Map& map, const KeyframeEntry& keyframe,
                               const Matrix2XdVector& keypoints_undistorted,
                               const Matrix2XdVector& keypoints_rolling_shutter,
                               const TransformationVector& I_T_C_vec,
                               MapTrackingConstraints* map_tracking_constraints) const {
  CHECK_NOTNULL(map_tracking_constraints);
  const Matrix2XdVector& undistorted_keypoints = keypoints_undistorted;
  const Matrix2XdVector& rolling_shutter_compensated_undistorted_keypoints =
      keypoints_rolling_shutter;
  CHECK_EQ(undistorted_keypoints.size(), I_T_C_vec.size());
  CHECK_EQ(rolling_shutter_compensated_undistorted_keypoints.size(), I_T_C_vec.size());
  CHECK(keyframe.IsResident());
  // The extrinsics and keypoint vectors may cover more cameras than the keyframe has; the extra
  // entries are ignored.
  CHECK_LE(keyframe->GetNumCameras(), I_T_C_vec.size());
  const size_t num_cameras = keyframe->GetNumCameras();
  map_tracking_constraints->resize(num_cameras);
  for (size_t i = 0; i < num_cameras; ++i) {
    // Global-to-camera transform at the keyframe's current pose estimate. It decides where
    // landmarks are expected, so a pose far off leaves the true keypoints outside the search
    // radius.
    const geometry_toolbox::TypedTransformation<double> C_T_G =
        (keyframe->G_T_I * I_T_C_vec[i]).Inverse();
    Eigen::Matrix3Xd G_p_landmarks;
    Eigen::Matrix2Xd keypoints;
    std::vector<int32_t> feature_ids;
    std::vector<MapTrackingMatch> matches;
    size_t potential_visible_landmarks = 0;
    CHECK_LT(i, fov_bounds_.size());
    GetMatches(map, keyframe, i, I_T_C_vec[i], undistorted_keypoints[i],
               rolling_shutter_compensated_undistorted_keypoints[i], fov_bounds_[i], C_T_G,
               &G_p_landmarks, &keypoints, &feature_ids, &matches,
               &potential_visible_landmarks);
    (*map_tracking_constraints)[i].clear();
    // The camera's list has just been cleared, so skipping here or after a failed verification
    // leaves it empty rather than holding results of an earlier call.
    if (matches.empty()) continue;
    std::vector<int> inlier_indices;
    geometry_toolbox::TypedTransformation<double> G_T_I_ransac;
    bool refined = false;
    // The estimated pose and the refined flag are discarded: RANSAC serves only to accept or
    // reject matches, and the keyframe pose stays as it was.
    const bool verified = localization::RunRansacAndEvaluateResults(
        G_p_landmarks, keypoints, feature_ids, I_T_C_vec[i].Inverse(), keyframe->G_T_I,
        verification_options_, false, &inlier_indices, &G_T_I_ransac, &refined);
    if (!verified) continue;
    // Inlier indices refer to columns of G_p_landmarks and keypoints. They can index matches
    // directly because GetMatches fills all of these in the same order.
    for (int k : inlier_indices) (*map_tracking_constraints)[i].push_back(matches[k]);
  }
  return num_cameras;
}

// Finds at most one landmark per keypoint and returns the pairs as parallel outputs, where column
// m of both matrices and element m of both vectors describe the same match. One landmark can still
// end up paired with several keypoints.
void LocalMapTracking::GetMatches(
    const map_structure::Map& map, const KeyframeEntry& keyframe, size_t camera_index,
    const geometry_toolbox::TypedTransformation<double>& I_T_C,
    const Eigen::Matrix2Xd& keypoints_undistorted,
    const Eigen::Matrix2Xd& keypoints_rolling_shutter, const FovBounds& fov_bounds,
    const geometry_toolbox::TypedTransformation<double>& C_T_G,
    Eigen::Matrix3Xd* G_p_landmarks,
    Eigen::Matrix2Xd* rolling_shutter_compensated_keypoints_undistorted,
    std::vector<int32_t>* feature_ids, std::vector<MapTrackingMatch>* matches,
    size_t* potential_visible_landmarks) const {
  CHECK_NOTNULL(G_p_landmarks);
  CHECK_NOTNULL(rolling_shutter_compensated_keypoints_undistorted);
  CHECK_NOTNULL(feature_ids);
  CHECK_NOTNULL(matches);
  CHECK_NOTNULL(potential_visible_landmarks);
  // Held until the function returns, so the descriptor pointers gathered by ProjectLandmarks are
  // used under the same lock under which they were read.
  std::lock_guard<std::mutex> lock(map.mutex());
  CHECK(keyframe.IsResident());
  CHECK_LT(camera_index, keyframe->GetNumCameras());
  const map_structure::VisualConstraints& constraints =
      keyframe->GetVisualConstraints(camera_index);

  struct BestMatch {
    // Starting at kNoMatchDistance makes it the acceptance limit too: a distance must be strictly
    // below it to be recorded at all.
    uint64_t distance = kNoMatchDistance;
    LandmarkEntry landmark;
  };
  std::vector<BestMatch> keypoint_matches(keypoints_undistorted.cols());

  Eigen::Matrix2Xd projected;
  std::vector<const uint8_t*> descriptor_refs;
  std::vector<LandmarkEntry> landmark_dptrs;
  *potential_visible_landmarks = ProjectLandmarks(
      keyframe, I_T_C, C_T_G, fov_bounds, kMaxProjectedLandmarks,
      constraints.GetDescriptorSizeBytes(), &projected, &descriptor_refs,
      &landmark_dptrs);

  const double image_height = keyframe->GetCamera(camera_index)->image_height();
  // Converts the radius from pixels to normalized units using the vertical field of view. For
  // example, 20 pixels with v from -0.5 to 0.5 and a height of 480 gives 20 * 1.0 / 480, about
  // 0.042.
  const double radius = search_radius_ * (fov_bounds(3) - fov_bounds(2)) / image_height;
  std::unique_ptr<localization::KeypointNeighborhoodSearchInterface> nn_keypoint_search =
      localization::CreateKeypointNeighborhoodSearch(localization::kNNSearchLUT);
  CHECK(nn_keypoint_search);
  // The v range is passed before the u range, the reverse of their order in fov_bounds. The search
  // uses uncompensated keypoints because the projections already include the rolling-shutter
  // motion when IMU samples exist.
  nn_keypoint_search->BuildDatabase(keypoints_undistorted, {fov_bounds(2), fov_bounds(3)},
                                    {fov_bounds(0), fov_bounds(1)});
  std::vector<std::vector<int32_t>> nearby_keypoint_indices_vector;
  nn_keypoint_search->FindNearbyKeypoints(projected, radius, &nearby_keypoint_indices_vector);
  CHECK_EQ(nearby_keypoint_indices_vector.size(), *potential_visible_landmarks);

  for (size_t idx = 0; idx < nearby_keypoint_indices_vector.size(); ++idx) {
    for (int32_t keypoint_idx : nearby_keypoint_indices_vector[idx]) {
      CHECK_LT(static_cast<size_t>(keypoint_idx), keypoint_matches.size());
      BestMatch& best = keypoint_matches[keypoint_idx];
      // A keypoint that already has a good match is settled, and later landmarks cannot take it
      // even with a smaller distance. The result thus depends on landmark order.
      if (best.distance < kGoodMatchDistance) continue;
      // Keypoints beyond the stored constraints have no descriptor to compare.
      if (static_cast<size_t>(keypoint_idx) >= constraints.Size()) continue;
      const uint64_t d = static_cast<uint64_t>(engine_data::HammingDistance(
          constraints.GetDescriptor(keypoint_idx), descriptor_refs[idx], kDescriptorBlocks));
      // Ties keep the earlier landmark: with 60 stored, a distance of 45 replaces it, but a second
      // 45 does not.
      if (d >= best.distance) continue;
      CHECK_LT(idx, landmark_dptrs.size());
      best.distance = d;
      best.landmark = landmark_dptrs[idx];
      // A good match ends the search for this landmark, so its remaining nearby keypoints stay
      // open to others. Weaker matches do not stop the loop.
      if (d < kGoodMatchDistance) break;
    }
  }

  // The compensated positions go with the rolling-shutter projection above; a keyframe whose
  // keypoints were not compensated (none given, or not one per keypoint) keeps the plain ones.
  const bool use_compensated = HasRollingShutterSamples(*keyframe) &&
                               keypoints_rolling_shutter.cols() == keypoints_undistorted.cols();
  const Eigen::Matrix2Xd& output_keypoints =
      use_compensated ? keypoints_rolling_shutter : keypoints_undistorted;
  G_p_landmarks->resize(3, 0);
  rolling_shutter_compensated_keypoints_undistorted->resize(2, 0);
  feature_ids->clear();
  matches->clear();
  std::vector<int> kept;
  for (size_t k = 0; k < keypoint_matches.size(); ++k) {
    // Keeps the keypoints whose distance dropped below the initial value, meaning a landmark was
    // assigned.
    if (keypoint_matches[k].distance <= kNoMatchDistance - 1) kept.push_back(static_cast<int>(k));
  }
  G_p_landmarks->resize(3, kept.size());
  rolling_shutter_compensated_keypoints_undistorted->resize(2, kept.size());
  for (size_t m = 0; m < kept.size(); ++m) {
    const int k = kept[m];
    const LandmarkEntry& landmark = keypoint_matches[k].landmark;
    // ProjectLandmarks skipped invalid landmarks earlier in this same locked call.
    CHECK(landmark->is_valid);
    G_p_landmarks->col(m) = landmark->G_point;
    CHECK_LT(k, output_keypoints.cols());
    rolling_shutter_compensated_keypoints_undistorted->col(m) = output_keypoints.col(k);
    const int32_t feature_id = constraints.GetFeatureId(k);
    feature_ids->push_back(feature_id);
    matches->push_back({landmark, feature_id});
  }
}

// Fills three parallel outputs with the landmarks visible in this camera and returns their number.
// Only accepted landmarks count towards max_landmarks, and the scan follows collection order, so
// the cap drops those collected last. With an empty cache it returns before touching the outputs.
size_t LocalMapTracking::ProjectLandmarks(const KeyframeEntry& keyframe_query,
                                          const geometry_toolbox::TypedTransformation<double>& I_T_C,
                                          const geometry_toolbox::TypedTransformation<double>& C_T_G,
                                          const FovBounds& fov_bounds, size_t max_landmarks,
                                          int descriptor_size,
                                          Eigen::Matrix2Xd* projected_landmarks_normalized,
                                          std::vector<const uint8_t*>* landmark_descriptor_refs,
                                          std::vector<LandmarkEntry>* landmark_dptrs) const {
  CHECK(keyframe_query.IsResident());
  CHECK_NOTNULL(projected_landmarks_normalized);
  CHECK_NOTNULL(landmark_descriptor_refs);
  CHECK_NOTNULL(landmark_dptrs);
  (void)descriptor_size;  // every descriptor here has the keyframe's size
  if (landmarks_.empty()) return 0;
  projected_landmarks_normalized->resize(2, max_landmarks);
  landmark_descriptor_refs->clear();
  landmark_dptrs->clear();
  landmark_descriptor_refs->reserve(max_landmarks);
  landmark_dptrs->reserve(max_landmarks);
  size_t num_added_landmarks = 0;
  for (size_t i = 0; i < landmarks_.size() && num_added_landmarks < max_landmarks; ++i) {
    const LandmarkEntry& landmark = landmarks_[i];
    if (!landmark.IsResident() || !landmark->is_valid) continue;
    const Eigen::Vector3d C_p = C_T_G * G_p_landmarks_[i];
    // Checked before ProjectLandmark, which may divide by this depth.
    if (C_p.z() < kMinDepth) continue;
    Eigen::Vector3d normalized;
    if (!ProjectLandmark(keyframe_query, I_T_C, C_T_G, G_p_landmarks_[i], fov_bounds, C_p,
                         &normalized)) {
      continue;
    }
    const double u = normalized.x(), v = normalized.y();
    // Lower bounds are inclusive and upper ones exclusive: with v from -0.5 to 0.5, -0.5 passes
    // and 0.5 fails. The negated form also rejects NaN, since every comparison with it is false.
    if (!(fov_bounds(0) <= u && u < fov_bounds(1) && fov_bounds(2) <= v && v < fov_bounds(3))) {
      continue;
    }
    const uint8_t* descriptor = LandmarkDescriptor(*landmark);
    // A landmark whose last observer is gone from memory cannot be matched.
    if (descriptor == nullptr) continue;
    projected_landmarks_normalized->col(num_added_landmarks) = Eigen::Vector2d(u, v);
    landmark_dptrs->push_back(landmark);
    landmark_descriptor_refs->push_back(descriptor);
    ++num_added_landmarks;
  }
  // Trims the unused columns; a plain resize could discard the values already written.
  projected_landmarks_normalized->conservativeResize(2, num_added_landmarks);
  CHECK_EQ(num_added_landmarks, landmark_descriptor_refs->size());
  CHECK_EQ(num_added_landmarks, landmark_dptrs->size());
  CHECK_EQ(num_added_landmarks, static_cast<size_t>(projected_landmarks_normalized->cols()));
  return num_added_landmarks;
}

// Without IMU samples this is a plain division by depth. Otherwise the camera's angular and linear
// velocity are derived so that the projection accounts for motion during readout. A false result
// makes ProjectLandmarks skip the landmark.
bool LocalMapTracking::ProjectLandmark(const KeyframeEntry& keyframe,
                                       const geometry_toolbox::TypedTransformation<double>& I_T_C,
                                       const geometry_toolbox::TypedTransformation<double>& C_T_G,
                                       const Eigen::Vector3d& G_p_landmark,
                                       const FovBounds& fov_bounds,
                                       const Eigen::Vector3d& C_p_landmark,
                                       Eigen::Vector3d* C_p_landmark_normalized) const {
  CHECK_NOTNULL(C_p_landmark_normalized);
  if (!HasRollingShutterSamples(*keyframe)) {
    *C_p_landmark_normalized = C_p_landmark / C_p_landmark.z();
    return true;
  }
  const engine_data::ImuMeasurementVector& samples = keyframe->rs_interpolator->imu_measurements();
  // Picks the first sample at or after the keyframe time, which needs samples sorted by timestamp.
  // With samples at 0.00, 0.01 and 0.02, a keyframe at 0.013 gets the one at 0.02; a keyframe at
  // 0.03 finds none and falls back to the last.
  auto it = std::lower_bound(
      samples.begin(), samples.end(), keyframe->timestamp,
      [](const engine_data::ImuMeasurement& m, double t) { return m.timestamp < t; });
  if (it == samples.end()) --it;
  const Eigen::Vector3d omega = it->gyro.measurement;
  const Eigen::Matrix3d R_IC = I_T_C.R();
  const Eigen::Vector3d p_IC = I_T_C.translation();
  const Eigen::Matrix3d R_GI = keyframe->G_T_I.R();
  // Elements 3 to 5 hold the velocity, treated as global because it is rotated from global to
  // camera axes below.
  const Eigen::Vector3d v = keyframe->bw_v_ba.segment<3>(3);
  const Eigen::Vector3d C_omega = R_IC.transpose() * omega;
  // The camera sits away from the IMU, so rotation adds omega cross lever arm to its velocity.
  // With R_GI as identity, omega (0, 0, 1) and p_IC (0.1, 0, 0), the added term is (0, 0.1, 0).
  // The sum is then rotated into the camera frame.
  const Eigen::Vector3d C_v =
      (R_GI * R_IC).transpose() * (v + (R_GI * omega).cross(R_GI * p_IC));
  const geometry_toolbox::TypedTransformation<double> G_T_C = C_T_G.Inverse();
  return landmark_toolbox::ProjectLandmarkRollingShutter(
      G_p_landmark, G_T_C.translation(), C_T_G.quaternion(), C_omega, C_v, 3,
      keyframe->rs_interpolator->shutter_readout_time(), fov_bounds(3) - fov_bounds(2), C_p_landmark_normalized);
}

}  // namespace visual_inertial_wls
