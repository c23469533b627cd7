/*
 * Finds where one map lies in another by localizing its keyframe images there, then turns the
 * agreeing images into cross-map keypoint constraints. Descriptors of both maps pass through a
 * localizer's projection before they are compared, so the query side and the database side need
 * matching options. BatchQuery gives each verified image a pose in both maps, and the filter
 * derives one map-to-map transformation from those pose pairs. Indices tie the steps together:
 * inlier indices from the filter point into the same QueryResults that GetKeypointConstraints
 * reads, so that list must not be reordered or trimmed in between.
 */
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_query.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <Eigen/Geometry>

#include "base/geometry_toolbox/transformation_helpers.h"
#include "base/logging/logging.h"
#include "perception/loop_closure/localization/include/localization/localizer.h"
#include "perception/loop_closure/localization/include/localization/localizer_base.h"
#include "perception/loop_closure/localization/include/localization/structure_based_relocalization.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_reader_disk.h"
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/localizers_manager.h"
#include "perception/map_data/map_structure/map.h"

namespace multi_map_merging {

using Transformation = geometry_toolbox::TypedTransformation<double>;

namespace {

// The returned function holds a reference to the localizer, not a copy, so the localizer must
// outlive every use of it.
loop_closure::DescriptorProjectionFunction ProjectionOf(const localization::LocalizerBase& localizer) {
  return [&localizer](const loop_closure::DescriptorRefs& descriptors,
                      Eigen::MatrixXf* projected_descriptors) {
    localizer.ProjectDescriptors(descriptors, projected_descriptors);
  };
}

}  // namespace

// Works per image in one pass: an image the localizer lacks is inserted at once, while one it
// holds only contributes landmark ids, which are refreshed together after the loop. The summary
// map branch returns before any of this, so keyframes of such a map are not read here.
void UpdateLocalizer(const map_structure::Map& map, localization::LocalizerBase* localizer) {
  CHECK_NOTNULL(localizer);
  if (map.GetLocalizationSummaryMap() != nullptr) {
    // The summary map brings its own encoders; they are read from disk for the localizer's
    // options.
    const auto* own_localizer = dynamic_cast<const localization::Localizer*>(localizer);
    CHECK(own_localizer != nullptr)
        << "A localization summary map is loaded only into a localization::Localizer.";
    // A local copy of the options, because the localizer they are read from is itself handed over
    // for initialisation below.
    const loop_closure::LoopDetectorInitOptions options = own_localizer->GetOptions();
    const loop_closure::LoopClosureFileProvider file_provider(
        options,
        std::make_unique<loop_closure::LoopClosureFileReaderDisk>(
            loop_closure::GetLoopClosureFilesPath()));
    generic::UniqueId tarnel_id;
    localization::InitializeLocalizerForSummaryMap(map.GetLocalizationSummaryMap(), options,
                                                   file_provider, localizer, &tarnel_id);
    return;
  }
  const loop_closure::DescriptorProjectionFunction projection = ProjectionOf(*localizer);
  // A set, since a landmark is usually seen from several images: one observed in three held images
  // is refreshed once.
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> refreshed_landmarks;
  int num_inserted = 0;
  for (const auto& [keyframe_id, keyframe] : map.keyframes()) {
    // The keyframe is dereferenced below, so one whose data is not in memory is fatal rather than
    // skipped.
    CHECK(keyframe.IsResident());
    for (size_t camera_index = 0; camera_index < keyframe->GetNumCameras(); ++camera_index) {
      const loop_closure::KeyframeCameraId image_id{keyframe_id,
                                                    static_cast<int64_t>(camera_index)};
      // The test is per camera image, not per keyframe. If camera 0 of a keyframe is held and
      // camera 1 is not, the first is refreshed and the second inserted in the same pass.
      if (localizer->HasKeyframe(image_id)) {
        for (const auto& landmark : keyframe->GetVisualConstraints(camera_index).point_landmarks()) {
          // A keypoint that observes no landmark carries an invalid id, and there is nothing to
          // refresh for it.
          if (landmark.GetId().IsValid()) refreshed_landmarks.insert(landmark.GetId());
        }
        continue;
      }
      loop_closure::ProjectedImage projected_image;
      localization::LandmarkPositions landmarks;
      loop_closure::FeatureProjection::ProjectKeyframeWithLandmarks(
          projection, *keyframe, keyframe_id, static_cast<int>(camera_index),
          /*skip_bad_landmarks=*/true, &landmarks, &projected_image);
      // Chains camera to IMU and IMU to map, because the keyframe stores the IMU pose while the
      // localizer takes the camera pose.
      const Transformation G_T_C = keyframe->G_T_I * keyframe->GetCamera(camera_index)->I_T_C;
      localizer->AddProjectedImageWithLandmarks(projected_image, G_T_C, landmarks);
      ++num_inserted;
    }
  }
  LOG(INFO) << "Localizer refreshing " << refreshed_landmarks.size() << " landmarks.";
  // Landmarks seen only in images inserted above are absent from the set, as they were just added
  // with their current positions.
  localizer->UpdateLandmarks(refreshed_landmarks, map);
  LOG(INFO) << "Localizer " << map.GetId() << " loaded:\n\t" << num_inserted << "/"
            << map.GetNumKeyframes() << " keyframes.\n\t" << refreshed_landmarks.size() << "/"
            << map.GetNumPointLandmarks() << " landmarks.";
}

std::shared_ptr<localization::LocalizerBase> CreateQueryLocalizer(
    const loop_closure::LoopDetectorInitOptions& options) {
  return localization::Localizer::Create(options);
}

// Creates a temporary localizer purely for its descriptor projection; no map is loaded into it and
// it is released on return. The per-image lists are appended to and not cleared, so pass a fresh
// QueryInformation: a second call on the same object would mix two maps under the later map id.
void PrepareQuery(const loop_closure::LoopDetectorInitOptions& options,
                  const loop_closure::LoopClosureFileProvider* lc_file_provider,
                  const generic::UniqueId& map_id, const KeyframeList& keyframes,
                  int num_cameras_to_use, QueryInformation* query_information) {
  if (keyframes.empty()) {
    LOG(ERROR) << "No keyframes in map " << map_id;
    return;
  }
  CHECK_GT(num_cameras_to_use, 0);
  CHECK_NOTNULL(query_information);
  const std::shared_ptr<localization::LocalizerBase> projector = CreateQueryLocalizer(options);
  localization::LocalizerBase& loop_detector = *projector;
  // Initialisation reads through the file provider and has to come before the first projection in
  // the loop below.
  CHECK(loop_detector.Init(lc_file_provider));
  const loop_closure::DescriptorProjectionFunction projection = ProjectionOf(loop_detector);

  query_information->map_id = map_id;
  const int num_keyframes = static_cast<int>(keyframes.size());
  const size_t num_images = keyframes.size() * static_cast<size_t>(num_cameras_to_use);
  query_information->projected_images.reserve(num_images);
  query_information->G_T_I.reserve(num_images);
  query_information->landmarks.reserve(num_images);
  query_information->image_keyframe_indices.reserve(num_images);
  query_information->I_T_C.resize(num_cameras_to_use);
  // The first keyframe's extrinsics stand for the whole list: BatchQuery looks them up by camera
  // index alone, so the keyframes are expected to share one camera rig.
  const map_structure::DPtr<map_structure::Keyframe>& first_keyframe = keyframes.front().second;
  for (int i = 0; i < num_cameras_to_use; ++i) {
    query_information->I_T_C[i] = first_keyframe->GetCamera(i)->I_T_C;
    CHECK(!query_information->I_T_C[i].IsIdentity())
        << "Extrinsic IMU to camera calibration is missing in the Tarnel.";
  }
  for (int keyframe_index = 0; keyframe_index < num_keyframes; ++keyframe_index) {
    CHECK_LT(keyframe_index, num_keyframes);
    const auto& [keyframe_id, keyframe] = keyframes[keyframe_index];
    CHECK_LE(num_cameras_to_use, static_cast<int>(keyframe->GetNumCameras()));
    // With cameras innermost, an image's position is keyframe index * cameras used + camera index.
    // With two cameras, keyframe 3 and camera 1 land at 3 * 2 + 1 = 7.
    for (int camera_index = 0; camera_index < num_cameras_to_use; ++camera_index) {
      loop_closure::ProjectedImage projected_image;
      localization::LandmarkPositions landmarks;
      loop_closure::FeatureProjection::ProjectKeyframeWithLandmarks(
          projection, *keyframe, keyframe_id, camera_index, /*skip_bad_landmarks=*/false,
          &landmarks, &projected_image);
      // The four appends belong together: BatchQuery uses the index of a projected image to read
      // its G_T_I, so skipping one list would pair later images with the wrong pose.
      query_information->projected_images.push_back(std::move(projected_image));
      query_information->G_T_I.push_back(keyframe->G_T_I);
      query_information->landmarks.push_back(std::move(landmarks));
      query_information->image_keyframe_indices.push_back(keyframe_index);
    }
  }
  CHECK_EQ(query_information->G_T_I.size(), query_information->projected_images.size());
  CHECK_EQ(query_information->G_T_I.size(), query_information->landmarks.size());
  CHECK_EQ(query_information->G_T_I.size(), query_information->image_keyframe_indices.size());
}

// Images without a candidate or without a verified pose leave no entry, so a position in
// `query_results` is not an image index. If images 0 and 2 of three succeed, image 2 becomes
// result 1.
void BatchQuery(localization::LocalizerBase& localizer,
                const loop_closure::LoopDetectorOptionsVerification& ransac_options,
                const QueryInformation& query_information, QueryResults* query_results) {
  CHECK_NOTNULL(query_results);
  query_results->clear();
  // Identity prior, unbounded search radius, no map tracking: a whole-map query.
  localization::QueryOptions query_options;
  query_options.G_T_C = Transformation();
  query_options.max_distance = std::numeric_limits<double>::max();
  query_options.track_map = false;
  for (size_t i = 0; i < query_information.projected_images.size(); ++i) {
    const loop_closure::ProjectedImage& projected_image = query_information.projected_images[i];
    const localization::QueryResult candidates = localizer.Query(projected_image, query_options);
    if (candidates.matches.empty()) continue;
    // A reference into `candidates`, which therefore has to stay alive until the inliers have been
    // read.
    const map_transport::StructureMatches& structure_matches =
        candidates.matches.front().structure_matches;
    Transformation G_T_I_ransac;
    std::vector<int> inlier_matches;
    if (!RunRansacForImage(localizer, ransac_options,
                           query_information.I_T_C.at(projected_image.camera_index),
                           projected_image, query_information.G_T_I[i], structure_matches,
                           &G_T_I_ransac, &inlier_matches)) {
      continue;
    }
    QueryResult result;
    result.keyframe_id = engine_data::KeyframeId(projected_image.keyframe_id);
    result.camera_index = static_cast<int32_t>(projected_image.camera_index);
    // The same IMU pose is stored twice: G_T_I in the query map's frame and, below, the RANSAC
    // pose in the database map's frame, since its 3D points come from the database localizer. The
    // filter needs both.
    result.G_T_I = query_information.G_T_I[i];
    result.tarnel_db_T_I = G_T_I_ransac;
    result.inliers.reserve(inlier_matches.size());
    for (const int m : inlier_matches) {
      const map_transport::StructureMatch& match = structure_matches.at(m);
      // Follows the matched descriptor back to the database image and keypoint it came from, which
      // later leads to the landmark.
      const auto [db_image, db_keypoint_index] = localizer.GetObservation(match.descriptor_index);
      result.inliers.push_back({match.keypoint_index,
                                engine_data::KeyframeId(db_image.keyframe_id),
                                static_cast<int32_t>(db_image.camera_index), db_keypoint_index});
    }
    query_results->push_back(std::move(result));
  }
}

// Turns the matches into 2D-3D pairs and hands them to RANSAC. Column m of both matrices and entry
// m of the feature ids all come from match m, which is why the returned inlier indices can be used
// on `structure_matches` directly.
bool RunRansacForImage(localization::LocalizerBase& localizer,
                       const loop_closure::LoopDetectorOptionsVerification& ransac_options,
                       const Transformation& I_T_C,
                       const loop_closure::ProjectedImage& projected_image,
                       const Transformation& G_T_I_prior,
                       const map_transport::StructureMatches& structure_matches,
                       Transformation* G_T_I_ransac, std::vector<int>* inlier_matches) {
  CHECK_NOTNULL(G_T_I_ransac);
  CHECK_NOTNULL(inlier_matches);
  // One index reads both the feature id and the measurement column below, so the two must be
  // equally long.
  CHECK_EQ(static_cast<int>(projected_image.feature_ids.size()),
           projected_image.measurements_normalized.cols());
  const int num_matches = static_cast<int>(structure_matches.size());
  Eigen::Matrix2Xd image_points(2, num_matches);
  Eigen::Matrix3Xd map_points(3, num_matches);
  std::vector<int32_t> feature_ids(num_matches);
  for (int m = 0; m < num_matches; ++m) {
    const map_transport::StructureMatch& match = structure_matches[m];
    // A match names the keypoint by its index in the keyframe, whereas measurements are stored by
    // position in the projected image, so the index is translated first. A keypoint missing there
    // gives -1, which would be an invalid column, hence the fatal check.
    const int projected_image_index_query =
        projected_image.GetProjectedImageIndex(match.keypoint_index);
    CHECK_NE(projected_image_index_query, -1);
    image_points.col(m) = projected_image.measurements_normalized.col(projected_image_index_query);
    map_points.col(m) = localizer.GetLandmarkPosition(match.landmark_index);
    feature_ids[m] = projected_image.feature_ids[projected_image_index_query];
  }
  bool is_ransac_pose_refined = false;
  return localization::RunRansacAndEvaluateResults(
      map_points, image_points, feature_ids, I_T_C.Inverse(), G_T_I_prior, ransac_options,
      /*use_fixed_number_of_iterations=*/true, inlier_matches, G_T_I_ransac,
      &is_ransac_pose_refined);
}

// Splits the rotation into yaw about z, pitch about y and roll about x, and rebuilds it from yaw
// alone. The z axis is then left unchanged, so applying the result does not tilt one map against
// the other.
Transformation GravityAligned(const Transformation& T) {
  const Eigen::Matrix3d R = T.T().topLeftCorner<3, 3>();
  // The square root is never negative, so pitch stays within -90 to 90 degrees and its cosine is
  // not negative.
  const double pitch = std::atan2(-R(2, 0), std::sqrt(R(0, 0) * R(0, 0) + R(1, 0) * R(1, 0)));
  const double cos_pitch = std::cos(pitch);
  double yaw = 0.0;
  // At a pitch of +-90 degrees the x axis points along z and has no heading, so yaw stays 0
  // instead of coming from a division by nearly zero. Otherwise, with R(0,0) = 0, R(1,0) = 1 and
  // no pitch, atan2(1, 0) gives 90 degrees.
  if (std::abs(cos_pitch) > 1e-12) {
    yaw = std::atan2(R(1, 0) / cos_pitch, R(0, 0) / cos_pitch);
  }
  Eigen::Matrix<double, 3, 4> aligned;
  aligned << Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix(), T.translation();
  return Transformation(aligned);
}

// Sample i, statistics entry i and result i describe the same image throughout. With too few
// results it returns before touching the transformation or the inlier indices; after a failed
// consensus both are already written, so only the return value tells whether they may be used. The
// statistics entries are filled in either case.
bool FilterTarnelQueryResultsAndComputePreAlignment(
    const QueryResults& query_results, int min_num_constraints,
    Transformation* tarnel_db_T_tarnel_query, std::vector<int>* inlier_indices,
    QueryStatistics* query_statistics, double threshold_position_meters,
    double threshold_orientation_radians) {
  CHECK_NOTNULL(tarnel_db_T_tarnel_query);
  CHECK_NOTNULL(inlier_indices);
  CHECK_NOTNULL(query_statistics);
  query_statistics->entries.clear();
  query_statistics->inlier_ratio = 0.0;
  geometry_toolbox::TransformationVector samples;
  for (const QueryResult& result : query_results) {
    QueryStatistics::Entry entry;
    entry.tarnel_db_T_I = result.tarnel_db_T_I;
    entry.tarnel_query_T_I = result.G_T_I;
    query_statistics->entries.push_back(entry);
    // The IMU frame cancels, leaving query map to database map. Without rotation, an IMU at x = 12
    // in the database map and x = 2 in the query map gives a shift of +10, and every correctly
    // localized image should give about the same.
    samples.push_back(result.tarnel_db_T_I * result.G_T_I.Inverse());
  }
  const int num_matches = static_cast<int>(samples.size());
  if (num_matches < min_num_constraints) {
    LOG(WARNING) << "Discarding merge since only " << num_matches
                 << " valid constraints from localization.";
    return false;
  }
  constexpr int kIterations = 40;
  constexpr int kSeed = 42;
  constexpr int kWindowSize = 10;
  Transformation result;
  geometry_toolbox::RobustAverageTransformationsInWindows(
      samples, kIterations, kSeed, kWindowSize, &result, inlier_indices,
      threshold_orientation_radians, threshold_position_meters);
  // Logged before gravity alignment, so roll and pitch shown here are absent from the
  // transformation handed back.
  LOG(INFO) << "Have transformation tarnel_db_T_tarnel_query " << result;
  *tarnel_db_T_tarnel_query = GravityAligned(result);
  query_statistics->tarnel_db_T_tarnel_query = *tarnel_db_T_tarnel_query;
  const int num_inliers = static_cast<int>(inlier_indices->size());
  // Zero samples get this far only when `min_num_constraints` is zero or less; the guard then
  // avoids dividing by zero.
  const double ratio = num_matches == 0 ? 0.0 : static_cast<double>(num_inliers) / num_matches;
  query_statistics->inlier_ratio = ratio;
  LOG(INFO) << "Alignment computation has " << num_inliers
            << " inliers and an inlier ratio of: " << ratio;
  for (const int inlier_index : *inlier_indices) {
    CHECK_LT(inlier_index, num_matches);
    query_statistics->entries[inlier_index].is_inlier = true;
  }
  // The ratio test is strict. With a minimum of 10, 15 inliers of 20 give exactly 0.75 and are
  // rejected, while 16 of 20 give 0.8 and pass.
  if (num_inliers >= min_num_constraints && ratio > 0.75) return true;
  LOG(WARNING) << "Discarding merge since only " << num_inliers
               << " transformation inliers and ratio is : " << ratio;
  return false;
}

// Existing constraints in the output are kept, so calls for several database maps can collect into
// one vector. `db_map` has to be the map behind the localizer that was queried, because keyframe
// ids and keypoint indices from the matches are looked up in it.
void GetKeypointConstraints(const map_structure::Map& db_map,
                            const generic::UniqueId& query_tarnel_id,
                            const QueryResults& query_results,
                            const std::vector<int>& inlier_result_indices,
                            std::vector<KeypointConstraint>* keypoint_constraints) {
  CHECK_NOTNULL(keypoint_constraints);
  for (const int result_index : inlier_result_indices) {
    const QueryResult& result = query_results.at(result_index);
    for (const InlierMatch& match : result.inliers) {
      const map_structure::DPtr<map_structure::Keyframe> db_keyframe =
          db_map.GetKeyframe(match.db_keyframe_id);
      const map_structure::DPtr<map_structure::PointLandmark>& target_landmark =
          db_keyframe->GetVisualConstraints(match.db_camera_index)
              .GetPointLandmark(match.db_keypoint_index);
      // The match was made against a landmark, so a keypoint without one here means the map and
      // the localizer no longer agree.
      CHECK(target_landmark.GetId().IsValid());
      KeypointConstraint constraint;
      constraint.source_tarnel_id = query_tarnel_id;
      constraint.keyframe_id = result.keyframe_id;
      constraint.camera_index = result.camera_index;
      constraint.keypoint_index = match.keypoint_index;
      constraint.target_tarnel_id = db_map.GetId();
      constraint.target_landmark_id = target_landmark.GetId();
      keypoint_constraints->push_back(constraint);
    }
  }
}

}  // namespace multi_map_merging
