/*
 * Computes landmark positions from their keypoint observations, for landmarks already in a map and
 * for candidates held by a landmark associator. The entry points build one camera list, then pass
 * each landmark through an observation-count gate, a solve in global or inverse-depth coordinates,
 * a depth check and a reprojection test; a result is written back only if it passes them all. The
 * observation bundle ties the stages together through parallel lists, in which index 0 is the
 * anchor for inverse depth. A separate pass refreshes G_point of inverse-depth landmarks from
 * their current parameters and base poses.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/triangulate_point_landmarks.h"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include <Eigen/Cholesky>

#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/triangulation_toolbox.h"
#include "base/logging/logging.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_associator.h"

namespace visual_inertial_optimization {

using geometry_toolbox::QuaternionInverse;
using geometry_toolbox::QuaternionToRotationMatrix;
using map_structure::ConstraintRef;
using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;

namespace {

bool IsEuclidean(LandmarkParam landmark_param) { return landmark_param == kEuclidean; }

// [I_q_G, G_p_I] of a keyframe's stored pose G_T_I.
Vector7d KeyframePose(const Keyframe& keyframe) {
  Vector7d pose;
  // Quaternion in the first four entries, position in the last three; the head<4>() and tail<3>()
  // reads in this code rely on that layout. The stored rotation is inverted because the solvers
  // take the global-to-IMU one.
  pose << QuaternionInverse(keyframe.G_T_I.quaternion()), keyframe.G_T_I.translation();
  return pose;
}

}  // namespace

// The point itself is not cleared, so it means something only while success is true.
void TriangulationResults::Reset() {
  success = false;
  base_keyframe_id.SetInvalid();
  base_camera_index = 0;
  is_inverse_depth = false;
}

// Writes the one parameterisation that was solved for and leaves the other with its old value.
// is_valid is not touched here, so a caller has to deal with it. For a Euclidean result the base
// keyframe id is the invalid one left by Reset(), which removes an earlier anchor from the
// landmark.
void TriangulationResults::CopyToLandmark(PointLandmark* pointlandmark) const {
  CHECK_NOTNULL(pointlandmark);
  pointlandmark->is_inverse_depth = is_inverse_depth;
  pointlandmark->base_frame_id = base_keyframe_id;
  pointlandmark->base_camera_index = static_cast<int64_t>(base_camera_index);
  if (is_inverse_depth) {
    pointlandmark->inverse_depth_point = point;
  } else {
    pointlandmark->G_point = point;
  }
}

// Collects the observations into a bundle, solves for the point and tests it. Success is cleared
// first and set at the very end, so each early return reports failure, and each raises one failure
// counter on the way out. The point may already hold a rejected value by then. Callers must have
// checked the minimum number of observations, which is enforced by a CHECK here.
void TriangulateObservations(const MapLandmarkConfig& map_landmark_config,
                             const DistortionTables& distortion_tables,
                             const UndistortionTables& undistortion_tables,
                             const std::vector<ConstraintRef>& incoming_visual_constraints,
                             const CameraIndexMap& camera_index_map,
                             const CameraBundleInfo& camera_bundle_info,
                             double max_reprojection_error, TriangulationStatistics* stats,
                             TriangulationResults* triangulation_results) {
  CHECK_NOTNULL(stats);
  CHECK_NOTNULL(triangulation_results);
  triangulation_results->success = false;
  CHECK(!incoming_visual_constraints.empty());

  const bool euclidean = IsEuclidean(map_landmark_config.landmark_param);
  const size_t num_valid_measurements = incoming_visual_constraints.size();
  ObservationBundle bundle;
  ObservationBundle* observation_bundle = &bundle;
  observation_bundle->poses.reserve(num_valid_measurements);
  observation_bundle->measurements.reserve(num_valid_measurements);
  observation_bundle->keypoints.reserve(num_valid_measurements);
  observation_bundle->camera_indices.reserve(num_valid_measurements);

  bool observed_by_several_cameras = false;
  double base_timestamp = std::numeric_limits<double>::max();
  size_t base_position = 0;
  for (size_t i = 0; i < incoming_visual_constraints.size(); ++i) {
    const ConstraintRef& observation = incoming_visual_constraints[i];
    const Keyframe& keyframe = *observation.GetKeyframe();
    const size_t camera_index = observation.GetCameraIndex();
    // Comparing neighbours is enough: if two cameras occur anywhere in the list, some adjacent
    // pair differs. Camera indices 0, 0, 1 set the flag at i = 2.
    if (i > 0 && camera_index != incoming_visual_constraints[i - 1].GetCameraIndex()) {
      observed_by_several_cameras = true;
    }
    const DPtr<map_structure::Camera>& camera_dptr = keyframe.GetCamera(camera_index);
    const map_structure::Camera* camera = camera_dptr.Get();
    const map_structure::Keypoint& raw_keypoint =
        keyframe.GetVisualConstraints(camera_index).GetKeypoint(observation.GetConstraintIndex());
    const Eigen::Vector2d keypoint = raw_keypoint.head<2>().cast<double>();

    Eigen::Vector2d measurement;
    const auto table = undistortion_tables.find(camera_dptr.GetId());
    // A lookup table for this camera takes precedence; without one, or with a null entry, the
    // camera model inverts its own distortion.
    const bool undistorted = table != undistortion_tables.end() && table->second != nullptr
                                 ? table->second->Undistort(keypoint, &measurement)
                                 : camera->PixelToNormalizedPoint(keypoint, &measurement);
    // One keypoint that cannot be undistorted gives up the whole landmark. This happens before
    // num_attempted is raised, so such landmarks are not among the attempts.
    if (!undistorted) {
      ++stats->num_undistortion_failures;
      return;
    }
    const auto bundle_index = camera_index_map.find(camera_dptr.GetId());
    // The bundle holds the cameras of the map, so a keyframe that refers to a camera outside it
    // stops the program here.
    CHECK(bundle_index != camera_index_map.end()) << "Camera not in the camera bundle.";

    Vector7d pose;
    if (camera->camera_model().has_rolling_shutter() && keyframe.rs_interpolator != nullptr) {
      CHECK(camera->camera_model().rolling_shutter_direction() ==
            camera_models::RollingShutterDirection::kVertical)
          << "This code doesn't support horizontal rolling shutter.";
      const double h = camera->camera_model().image_height();
      // The keyframe's timestamp belongs to the middle row, and the other rows are offset in
      // proportion to their distance from it. With 480 rows and a readout of 0.03 s, row 0 lies
      // 0.015 s before the timestamp, row 239.5 on it and row 479 lies 0.015 s after it.
      const double t = keyframe.timestamp + camera->camera_model().shutter_readout_time() /
                                                (h - 1.0) * (keypoint.y() - (h - 1.0) * 0.5);
      pose = keyframe.rs_interpolator->GetPoseAtTime(t);
    } else {
      // Global-shutter cameras, and rolling-shutter ones whose keyframe has no interpolator, use
      // the one keyframe pose for every row.
      pose = KeyframePose(keyframe);
    }
    observation_bundle->poses.push_back(pose);
    observation_bundle->measurements.push_back(measurement);
    observation_bundle->keypoints.push_back(keypoint);
    observation_bundle->camera_indices.push_back(bundle_index->second);

    // Equal timestamps keep the earlier observation.
    if (!euclidean && keyframe.timestamp < base_timestamp) {
      // The anchor is the earliest observation. Its position in the list is remembered because it
      // has to be moved to the front once the bundle is full.
      base_timestamp = keyframe.timestamp;
      observation_bundle->base_keyframe = observation.GetKeyframe();
      observation_bundle->base_camera_index = camera_index;
      base_position = i;
    }
  }
  CHECK_EQ(observation_bundle->measurements.size(), num_valid_measurements);
  CHECK_GE(observation_bundle->measurements.size(), map_landmark_config.min_landmark_observations);

  // Later steps read the anchor at index 0: its measurement fixes the ray for the 1D
  // parameterisation, and its camera index gives the anchor camera in the reprojection test. The
  // four lists are parallel, so they must be swapped together; a new list in the bundle would need
  // a swap here too.
  if (!euclidean && base_position != 0) {
    std::swap(observation_bundle->poses[0], observation_bundle->poses[base_position]);
    std::swap(observation_bundle->measurements[0],
              observation_bundle->measurements[base_position]);
    std::swap(observation_bundle->keypoints[0], observation_bundle->keypoints[base_position]);
    std::swap(observation_bundle->camera_indices[0],
              observation_bundle->camera_indices[base_position]);
  }
  if (observed_by_several_cameras) ++stats->num_observed_by_both;
  ++stats->num_attempted;

  TriangulationResults& results = *triangulation_results;
  if (euclidean) {
    results.is_inverse_depth = false;
    // The depth limits are applied inside the solver in this case, against the depth at every
    // observing pose, whereas the inverse-depth branch checks rho in the anchor alone.
    if (!TriangulateEuclideanPoint(bundle, camera_bundle_info.transforms,
                                   map_landmark_config.min_depth_of_pointlandmark_from_image_plane,
                                   map_landmark_config.max_depth_of_pointlandmark_from_image_plane,
                                   &results.point)) {
      ++stats->num_not_triangulated;
      return;
    }
  } else {
    // The base fields are set before the solve because the reprojection test compares them with
    // the bundle. On failure they stay in the results, which callers do not copy then.
    results.base_keyframe_id = engine_data::KeyframeId(bundle.base_keyframe.GetId());
    results.base_camera_index = bundle.base_camera_index;
    results.is_inverse_depth = true;
    // The keyframe pose anchors the point, also for rolling-shutter cameras.
    const Vector7d base_pose = KeyframePose(*bundle.base_keyframe);
    Eigen::Vector4d homogeneous_point;
    double rho = 0.0;
    if (!triangulation_toolbox::TriangulateFeatureFromPoses(
            bundle.measurements, bundle.poses, base_pose, camera_bundle_info.transforms,
            bundle.camera_indices, &homogeneous_point, &rho)) {
      ++stats->num_not_triangulated;
      return;
    }
    // Stored in the landmark's own layout: two normalised image coordinates in the anchor camera,
    // then the inverse depth.
    results.point << homogeneous_point(0), homogeneous_point(1), rho;
    if (map_landmark_config.landmark_param == k1DInverseDepth) {
      // Only rho is estimated: the point stays on the base ray.
      results.point.head<2>() = bundle.measurements[0];
    }
    // The limits swap ends when inverted: depths from 0.5 to 100 allow rho from 0.01 to 2. A point
    // behind the camera has a negative rho and falls below the lower limit.
    const double min_rho = 1.0 / map_landmark_config.max_depth_of_pointlandmark_from_image_plane;
    const double max_rho = 1.0 / map_landmark_config.min_depth_of_pointlandmark_from_image_plane;
    // Written as a negated conjunction so that a NaN rho, for which both comparisons are false, is
    // rejected as well.
    if (!(rho >= min_rho && rho <= max_rho)) {
      ++stats->num_not_triangulated;
      return;
    }
  }
  // Covers the coordinates that no range test has looked at, such as the first two of an
  // inverse-depth point.
  if (results.point.hasNaN()) {
    ++stats->num_not_triangulated;
    return;
  }
  if (IsReprojectionOutlier(results, bundle, camera_bundle_info, distortion_tables,
                            max_reprojection_error)) {
    ++stats->num_outliers;
    return;
  }
  results.success = true;
  ++stats->num_initialized;
}

// Finds the point closest to the viewing rays in the least-squares sense. For a ray with centre c
// and unit direction d, the squared distance of x is |(I - d d^T)(x - c)|^2; setting the gradient
// of the sum to zero gives H x = g, with H the sum of I - d d^T and g the sum of (I - d d^T) c. It
// works relative to the first observation's camera, so the numbers stay small even if the global
// coordinates are large. G_point is written on success only.
bool TriangulateEuclideanPoint(const ObservationBundle& observation_bundle,
                               const AlignedVector<Vector7d>& camera_transforms,
                               double min_depth_of_pointlandmark_from_image_plane,
                               double max_depth_of_pointlandmark_from_image_plane,
                               Eigen::Vector3d* G_point) {
  CHECK_NOTNULL(G_point);
  CHECK_GT(min_depth_of_pointlandmark_from_image_plane, 0.0);
  CHECK_GT(max_depth_of_pointlandmark_from_image_plane, 0.0);
  CHECK(!observation_bundle.measurements.empty());

  const size_t n = observation_bundle.measurements.size();
  const int r = observation_bundle.camera_indices[0];
  // C_r turns vectors of the reference camera into the IMU frame, and G_0 turns global vectors
  // into the IMU frame of the first pose. Their transposes go the other way.
  const Eigen::Matrix3d C_r = QuaternionToRotationMatrix(camera_transforms[r].head<4>());
  const Eigen::Vector3d t_r = camera_transforms[r].tail<3>();
  const Eigen::Matrix3d G_0 = QuaternionToRotationMatrix(observation_bundle.poses[0].head<4>());
  const Eigen::Vector3d p_0 = observation_bundle.poses[0].tail<3>();

  // Minimiser of the summed squared distances from the rays, in the reference camera's frame.
  Eigen::Matrix3d H = static_cast<double>(n) * Eigen::Matrix3d::Identity();
  Eigen::Vector3d g = Eigen::Vector3d::Zero();
  for (size_t i = 0; i < n; ++i) {
    const int k = observation_bundle.camera_indices[i];
    const Eigen::Matrix3d C_k = QuaternionToRotationMatrix(camera_transforms[k].head<4>());
    const Eigen::Vector3d t_k = camera_transforms[k].tail<3>();
    const Eigen::Matrix3d G_i = QuaternionToRotationMatrix(observation_bundle.poses[i].head<4>());
    const Eigen::Vector3d p_i = observation_bundle.poses[i].tail<3>();
    // The direction must have unit length, since d d^T is a projection onto the ray only then.
    const Eigen::Vector3d b =
        Eigen::Vector3d(observation_bundle.measurements[i](0), observation_bundle.measurements[i](1), 1.0)
            .normalized();
    // Camera k to its IMU, to global, to the first IMU, to the reference camera. For i = 0 the
    // chain cancels and d equals b.
    const Eigen::Vector3d d = C_r.transpose() * G_0 * G_i.transpose() * C_k * b;
    // Centre of the observing camera in the reference camera's frame: the offset between the IMU
    // positions plus the camera's lever arm, less the reference camera's own. For i = 0 this is
    // zero, up to rounding.
    const Eigen::Vector3d c = C_r.transpose() * (G_0 * (p_i - p_0 + G_i.transpose() * t_k) - t_r);
    // H already holds n times the identity, so only the part along the ray is taken away. A ray d
    // = (0, 0, 1) contributes diag(1, 1, 0) in total: moving the point along the ray costs
    // nothing, and other rays have to fix that direction.
    H -= d * d.transpose();
    g += c - d * d.dot(c);
  }
  const Eigen::LLT<Eigen::Matrix3d> llt(H);
  // Parallel rays leave H singular: two rays along (0, 0, 1) give diag(2, 2, 0), which has no
  // Cholesky factor, and the depth is undetermined. A single observation ends the same way. With
  // rounding a nearly singular H may still factor, and the checks that follow then judge the
  // point.
  if (llt.info() != Eigen::Success) {
    LOG(INFO) << "Cholesky of Hessian matrix fails.";
    return false;
  }
  const Eigen::Vector3d x = llt.solve(g);
  // Back from the reference camera to the first IMU, then to global coordinates.
  const Eigen::Vector3d point = G_0.transpose() * (C_r * x + t_r) + p_0;

  // The reference camera's extrinsics at every pose.
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Matrix3d G_i = QuaternionToRotationMatrix(observation_bundle.poses[i].head<4>());
    const Eigen::Vector3d p_i = observation_bundle.poses[i].tail<3>();
    const double z = (C_r.transpose() * (G_i * (point - p_i) - t_r))(2);
    // One pose outside the range rejects the point, and the negated form also rejects a NaN depth.
    if (!(z >= min_depth_of_pointlandmark_from_image_plane &&
          z <= max_depth_of_pointlandmark_from_image_plane)) {
      return false;
    }
  }
  *G_point = point;
  return true;
}

// Projects the point into every observation with that observation's own pose and camera, and
// compares in distorted pixels, where the keypoints were measured. A single bad observation makes
// the whole point an outlier; there is no attempt to drop it and solve again. For inverse depth
// the bundle must have its base observation at index 0.
bool IsReprojectionOutlier(const TriangulationResults& triangulation_results,
                           const ObservationBundle& observation_bundle,
                           const CameraBundleInfo& camera_bundle_info,
                           const DistortionTables& distortion_tables,
                           double max_reprojection_error) {
  Vector7d base_pose = Vector7d::Zero();
  Vector7d anchor_camera = Vector7d::Zero();
  if (triangulation_results.is_inverse_depth) {
    // The anchor in the results and the one in the bundle must be the same keyframe, or the
    // parameters would be read in the wrong frame.
    CHECK(observation_bundle.base_keyframe.IsResident());
    CHECK_EQ(observation_bundle.base_keyframe.GetId(), triangulation_results.base_keyframe_id);
    base_pose = KeyframePose(*observation_bundle.base_keyframe);
    anchor_camera = camera_bundle_info.transforms[observation_bundle.camera_indices[0]];
  }
  const Eigen::Vector3d& point = triangulation_results.point;
  const double max_squared_error = max_reprojection_error * max_reprojection_error;
  for (size_t i = 0; i < observation_bundle.measurements.size(); ++i) {
    const int k = observation_bundle.camera_indices[i];
    const Vector7d& pose = observation_bundle.poses[i];
    const Vector7d& extrinsics = camera_bundle_info.transforms[k];
    Eigen::Vector2d normalized;
    if (triangulation_results.is_inverse_depth) {
      // The point goes in scaled by its inverse depth, as [x/z, y/z, 1, 1/z], so no division by a
      // small rho is needed. Both same-flags stay false even for the base observation: with a
      // rolling shutter its pose is taken at the keypoint's row and can differ from base_pose.
      normalized = landmark_toolbox::ProjectLandmarkWithJacobians(
          {pose.head<4>(), pose.tail<3>()}, {extrinsics.head<4>(), extrinsics.tail<3>()},
          Eigen::Vector4d(point(0), point(1), 1.0, point(2)),
          {base_pose.head<4>(), base_pose.tail<3>()},
          {anchor_camera.head<4>(), anchor_camera.tail<3>()}, /*same_state=*/false,
          /*same_camera=*/false);
    } else {
      normalized = landmark_toolbox::ProjectGlobalLandmark(
          {pose.head<4>(), pose.tail<3>()}, {extrinsics.head<4>(), extrinsics.tail<3>()}, point);
    }
    const DPtr<map_structure::Camera>& camera = camera_bundle_info.cameras[k];
    Eigen::Vector2d pixel;
    const auto table = distortion_tables.empty() ? distortion_tables.end()
                                                 : distortion_tables.find(camera.GetId());
    if (table != distortion_tables.end() && table->second != nullptr) {
      table->second->Distort(normalized, &pixel, nullptr);
    } else if (camera->params().size() == 5 || camera->params().size() == 7) {
      pixel = projection_toolbox::DistortNormalizedPoint(normalized,
                                                         Eigen::VectorXd(camera->params()));
    } else if (!camera->camera_model().PointToPixel(
                   Eigen::Vector3d(normalized.x(), normalized.y(), 1.0), &pixel)) {
      // The distortion helper knows the field-of-view and radial models only; other models
      // project themselves, and a point they cannot project fails the test.
      return true;
    }
    // Squared lengths avoid a root, and an error exactly at the limit counts as an outlier: with a
    // limit of 10, an offset of (6, 8) gives 100 >= 100.
    if ((pixel - observation_bundle.keypoints[i]).squaredNorm() >= max_squared_error) return true;
  }
  return false;
}

// Gives each camera of the map a dense index k that is valid in the id lookup and in both bundle
// lists. The outputs must come in empty: k starts at 0 while the lists are appended to, so
// leftover entries would shift the indices.
void BuildCameraBundleInfo(const map_structure::Map& map, CameraIndexMap* camera_index_map,
                           CameraBundleInfo* camera_bundle_info) {
  CHECK_NOTNULL(camera_index_map);
  CHECK_NOTNULL(camera_bundle_info);
  int32_t k = 0;
  for (const auto& [id, camera] : map.cameras()) {
    Vector7d transform;
    transform << camera->I_T_C.quaternion(), camera->I_T_C.translation();
    camera_bundle_info->transforms.push_back(transform);
    camera_bundle_info->cameras.push_back(camera);
    (*camera_index_map)[id] = k++;
  }
}

// Recomputes G_point from the inverse-depth parameters and the present pose of the base keyframe.
// Invalid landmarks are left alone, because their base keyframe may not be set. For a valid one
// the base keyframe must be in the map and resident, otherwise the CHECK stops the program.
void ConvertToEuclidean(const map_structure::Map& map, PointLandmark* pointlandmark) {
  CHECK_NOTNULL(pointlandmark);
  if (!pointlandmark->is_valid) return;
  const DPtr<Keyframe> base_keyframe = map.HasKeyframe(pointlandmark->base_frame_id)
                                           ? map.GetKeyframe(pointlandmark->base_frame_id)
                                           : DPtr<Keyframe>();
  CHECK(base_keyframe.IsResident());
  const map_structure::Camera& camera =
      *base_keyframe->GetCamera(static_cast<size_t>(pointlandmark->base_camera_index));
  // The landmark keeps its inverse-depth parameters and gains a current G_point.
  if (!landmark_toolbox::InverseDepthToGlobalPointFromImuState(
          pointlandmark->inverse_depth_point, base_keyframe->G_T_I.quaternion(),
          base_keyframe->G_T_I.translation(), camera.I_T_C.quaternion(),
          camera.I_T_C.translation(), &pointlandmark->G_point)) {
    // A point that cannot be converted makes the landmark invalid, so callers have to look at
    // is_valid again afterwards.
    pointlandmark->is_valid = false;
  }
}

// Returns true only if this call triangulated the landmark and it ended up valid. A landmark that
// was already valid and is skipped gives false, so the result says what changed and not what state
// the landmark is in.
bool TriangulateMapLandmark(const MapLandmarkConfig& map_landmark_config, bool retriangulate_valid,
                            const DistortionTables& distortion_tables,
                            const UndistortionTables& undistortion_tables,
                            bool convert_to_euclidean, const CameraIndexMap& camera_index_map,
                            const CameraBundleInfo& camera_bundle_info,
                            const map_structure::Map& map, double max_reprojection_error,
                            const DPtr<PointLandmark>* pointlandmark_ptr,
                            TriangulationStatistics* stats) {
  CHECK_NOTNULL(pointlandmark_ptr);
  CHECK(pointlandmark_ptr->IsResident());
  CHECK_NOTNULL(stats);
  PointLandmark& landmark = **pointlandmark_ptr;
  const size_t n = landmark.incoming_visual_constraints.size();
  // Upper bound of one observation per camera and keyframe: 10 keyframes and 2 cameras allow 20.
  const size_t num_pairs = map.GetNumKeyframes() * map.GetNumCameras();
  bool triangulated = false;
  // Tested before the already-valid case, so a landmark that has lost observations becomes invalid
  // even when valid ones are not to be triangulated again.
  if (n < map_landmark_config.min_landmark_observations) {
    ++stats->num_insufficient_observations;
    landmark.is_valid = false;
  } else if (landmark.is_valid && !retriangulate_valid) {
    ++stats->num_already_valid;
  } else if (n > num_pairs) {
    // A landmark with more observations than the bound is counted and left unchanged, its valid
    // flag included.
    ++stats->num_excess_observations;
  } else {
    TriangulationResults results;
    results.Reset();
    TriangulateObservations(map_landmark_config, distortion_tables, undistortion_tables,
                            landmark.incoming_visual_constraints, camera_index_map,
                            camera_bundle_info, max_reprojection_error, stats, &results);
    // A failed attempt clears the flag but leaves the old coordinates in place, as they are copied
    // on success only.
    landmark.is_valid = results.success;
    if (results.success) results.CopyToLandmark(&landmark);
    triangulated = true;
  }
  // Runs for skipped landmarks too, so one that was already valid gets a G_point that follows its
  // base keyframe's current pose.
  if (convert_to_euclidean) {
    CHECK(!IsEuclidean(map_landmark_config.landmark_param));
    ConvertToEuclidean(map, &landmark);
  }
  return triangulated && landmark.is_valid;
}

// Applies the same gates and solve as for a map landmark, but to a candidate that is not a
// landmark yet. The associator is asked to create the landmark after the solve has succeeded, so a
// rejected candidate leaves new_landmark untouched.
bool TriangulateCandidate(const MapLandmarkConfig& map_landmark_config,
                          const DistortionTables& distortion_tables,
                          const UndistortionTables& undistortion_tables,
                          bool convert_to_euclidean, const CameraIndexMap& camera_index_map,
                          const CameraBundleInfo& camera_bundle_info,
                          const map_structure::Map& map, LandmarkAssociator* landmark_associator,
                          double max_reprojection_error, LandmarkCandidate* landmark_candidate,
                          DPtr<PointLandmark>* new_landmark, TriangulationStatistics* stats) {
  CHECK_NOTNULL(landmark_associator);
  CHECK_NOTNULL(landmark_candidate);
  CHECK_NOTNULL(new_landmark);
  CHECK_NOTNULL(stats);
  const size_t n = landmark_candidate->observations.size();
  if (n < map_landmark_config.min_landmark_observations) {
    ++stats->num_insufficient_observations;
    return false;
  }
  if (n > map.GetNumKeyframes() * map.GetNumCameras()) {
    ++stats->num_excess_observations;
    return false;
  }
  TriangulationResults results;
  results.Reset();
  TriangulateObservations(map_landmark_config, distortion_tables, undistortion_tables,
                          landmark_candidate->observations, camera_index_map, camera_bundle_info,
                          max_reprojection_error, stats, &results);
  if (!results.success) return false;
  *new_landmark = landmark_associator->CreateLandmarkFromCandidate(landmark_candidate);
  // The copy does not set is_valid; the value returned below is the one the associator gave the
  // landmark, unless the conversion clears it. In that case the landmark exists although the
  // function returns false.
  results.CopyToLandmark(new_landmark->Get());
  if (convert_to_euclidean) {
    CHECK(!IsEuclidean(map_landmark_config.landmark_param));
    ConvertToEuclidean(map, new_landmark->Get());
  }
  return (*new_landmark)->is_valid;
}

// Handles the whole map: first its landmarks, then the associator's candidates if there is an
// associator. The per-landmark results are dropped and only the counters are returned. G_point is
// not refreshed for inverse-depth landmarks here, since the conversion is switched off in both
// loops.
TriangulationStatistics TriangulateLandmarks(const MapLandmarkConfig& map_landmark_config,
                                             const DebugOptions& /*debug_options*/,
                                             bool retriangulate_valid,
                                             const DistortionTables& distortion_tables,
                                             const UndistortionTables& undistortion_tables,
                                             LandmarkAssociator* landmark_associator,
                                             map_structure::Map* map,
                                             double max_reprojection_error) {
  CHECK_NOTNULL(map);
  TriangulationStatistics stats;
  CameraIndexMap camera_index_map;
  CameraBundleInfo camera_bundle_info;
  BuildCameraBundleInfo(*map, &camera_index_map, &camera_bundle_info);
  for (const DPtr<PointLandmark>& landmark : map->point_landmarks()) {
    TriangulateMapLandmark(map_landmark_config, retriangulate_valid, distortion_tables,
                           undistortion_tables, /*convert_to_euclidean=*/false, camera_index_map,
                           camera_bundle_info, *map, max_reprojection_error, &landmark, &stats);
  }
  if (landmark_associator != nullptr) {
    // Taken once: landmarks made from candidates here are not triangulated again.
    std::vector<LandmarkCandidate*> candidates;
    landmark_associator->GetLandmarkCandidates(&candidates);
    for (LandmarkCandidate* candidate : candidates) {
      DPtr<PointLandmark> new_landmark;
      TriangulateCandidate(map_landmark_config, distortion_tables, undistortion_tables,
                           /*convert_to_euclidean=*/false, camera_index_map, camera_bundle_info,
                           *map, landmark_associator, max_reprojection_error, candidate,
                           &new_landmark, &stats);
    }
  }
  return stats;
}

// Restricts the work to landmarks and candidates seen from the given keyframes, though each one is
// triangulated from all its observations, including those in other keyframes. The id lists are
// appended to and not cleared.
TriangulationStatistics TriangulateLandmarksOfKeyframes(
    const MapLandmarkConfig& map_landmark_config, const DebugOptions& /*debug_options*/,
    bool retriangulate_valid, const DistortionTables& distortion_tables,
    const UndistortionTables& undistortion_tables, bool convert_to_euclidean,
    const std::vector<DPtr<Keyframe>>& keyframes, LandmarkAssociator* landmark_associator,
    double max_reprojection_error, map_structure::Map* map,
    std::vector<generic::UniqueId>* newly_valid_landmark_ids,
    std::vector<generic::UniqueId>* newly_invalid_landmark_ids) {
  CHECK_NOTNULL(map);
  // Conversion makes sense for the inverse-depth parameterisations alone; a Euclidean solve writes
  // G_point directly.
  CHECK(!convert_to_euclidean || !IsEuclidean(map_landmark_config.landmark_param));

  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> landmark_ids;
  landmark_ids.max_load_factor(1.0f);
  std::vector<DPtr<PointLandmark>> landmark_dptrs;
  landmark_dptrs.reserve(2000);
  for (const DPtr<Keyframe>& keyframe : keyframes) {
    for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
      for (const auto& observation : keyframe->GetVisualConstraints(c)) {
        const DPtr<PointLandmark>& landmark = observation.GetLandmark();
        if (!landmark.IsResident()) continue;
        // A landmark seen from several of the keyframes is taken once. The set detects repeats and
        // the vector keeps the order of first sight, so processing does not depend on hash order.
        if (landmark_ids.insert(landmark.GetId()).second) landmark_dptrs.push_back(landmark);
      }
    }
  }
  std::unordered_set<const LandmarkCandidate*> candidate_set;
  candidate_set.max_load_factor(1.0f);
  std::vector<LandmarkCandidate*> candidates;
  candidates.reserve(2000);
  if (landmark_associator != nullptr) {
    std::vector<LandmarkCandidate*> of_keyframe;
    for (const DPtr<Keyframe>& keyframe : keyframes) {
      landmark_associator->GetCandidatesForKeyframe(keyframe.GetId(), &of_keyframe);
      for (LandmarkCandidate* candidate : of_keyframe) {
        // Candidates shared between keyframes are also taken once, here by their address, so one
        // candidate is not made into two landmarks.
        if (candidate_set.insert(candidate).second) candidates.push_back(candidate);
      }
    }
  }
  CHECK_EQ(landmark_ids.size(), landmark_dptrs.size());

  TriangulationStatistics stats;
  CameraIndexMap camera_index_map;
  CameraBundleInfo camera_bundle_info;
  BuildCameraBundleInfo(*map, &camera_index_map, &camera_bundle_info);

  // For map landmarks both lists must be given, otherwise neither is filled. The candidates
  // further down need the valid list alone, since a new landmark has no earlier valid state to
  // lose.
  const bool want_ids = newly_valid_landmark_ids != nullptr && newly_invalid_landmark_ids != nullptr;
  for (const DPtr<PointLandmark>& pointlandmark_dptr : landmark_dptrs) {
    // Read before the call below, which can change the flag.
    const bool valid_initially = pointlandmark_dptr->is_valid;
    const bool now_valid = TriangulateMapLandmark(
        map_landmark_config, retriangulate_valid, distortion_tables, undistortion_tables,
        convert_to_euclidean, camera_index_map, camera_bundle_info, *map, max_reprojection_error,
        &pointlandmark_dptr, &stats);
    if (!want_ids) continue;
    if (now_valid) {
      CHECK(!valid_initially);
      CHECK(pointlandmark_dptr->is_valid);
      newly_valid_landmark_ids->push_back(pointlandmark_dptr.GetId());
    } else if (valid_initially && !pointlandmark_dptr->is_valid) {
      // Reached when a valid landmark has too few observations, fails a new triangulation or fails
      // the conversion. One that was invalid before and still is goes into neither list.
      newly_invalid_landmark_ids->push_back(pointlandmark_dptr.GetId());
    }
  }
  for (LandmarkCandidate* candidate : candidates) {
    DPtr<PointLandmark> pointlandmark_dptr;
    const bool created = TriangulateCandidate(
        map_landmark_config, distortion_tables, undistortion_tables, convert_to_euclidean,
        camera_index_map, camera_bundle_info, *map, landmark_associator, max_reprojection_error,
        candidate, &pointlandmark_dptr, &stats);
    if (newly_valid_landmark_ids != nullptr && created) {
      CHECK(pointlandmark_dptr->is_valid);
      CHECK_GE(pointlandmark_dptr->incoming_visual_constraints.size(),
               map_landmark_config.min_landmark_observations);
      newly_valid_landmark_ids->push_back(pointlandmark_dptr.GetId());
    }
  }
  return stats;
}

// Brings G_point up to date after poses or inverse depths have changed, and invalidates landmarks
// whose depth has left the permitted range. Nothing is triangulated, so the inverse-depth
// parameters stay as they are.
void UpdateInverseDepthLandmarks(uint64_t min_observations, map_structure::Map* map,
                                 std::vector<generic::UniqueId>* invalidated_landmark_ids,
                                 double min_depth_of_pointlandmark_from_image_plane,
                                 double max_depth_of_pointlandmark_from_image_plane) {
  CHECK_NOTNULL(map);
  CHECK_GT(min_depth_of_pointlandmark_from_image_plane, 0.0);
  CHECK_GT(max_depth_of_pointlandmark_from_image_plane, 0.0);
  const auto invalidate = [invalidated_landmark_ids](const DPtr<PointLandmark>& landmark) {
    landmark->is_valid = false;
    // The list is optional. Each landmark can be added at most once, because the range test skips
    // the rest of the loop body after invalidating.
    if (invalidated_landmark_ids != nullptr) invalidated_landmark_ids->push_back(landmark.GetId());
  };
  for (const DPtr<PointLandmark>& point_land_dptr : map->point_landmarks()) {
    CHECK(point_land_dptr.IsResident());
    PointLandmark& landmark = *point_land_dptr;
    // Euclidean, invalid and sparsely observed landmarks are passed over unchanged; the last group
    // keeps its valid flag and its earlier G_point.
    if (!landmark.is_inverse_depth || !landmark.is_valid ||
        landmark.incoming_visual_constraints.size() < min_observations) {
      continue;
    }
    const double rho = landmark.inverse_depth_point(2);
    // The same inverted limits as in triangulation: with depths from 0.5 to 100, a rho of 0.005
    // (depth 200) or a negative one is out of range, and so is 2.5 (depth 0.4). Testing before the
    // conversion keeps such values out of G_point.
    if (rho > 1.0 / min_depth_of_pointlandmark_from_image_plane ||
        rho < 1.0 / max_depth_of_pointlandmark_from_image_plane) {
      invalidate(point_land_dptr);
      continue;
    }
    ConvertToEuclidean(*map, &landmark);
    if (!landmark.is_valid) {
      // Only the id is listed here; ConvertToEuclidean already cleared is_valid.
      invalidate(point_land_dptr);
    }
  }
}

}  // namespace visual_inertial_optimization
