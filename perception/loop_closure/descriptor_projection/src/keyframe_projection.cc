// Projected images of map keyframes.

#include <vector>

#include "base/logging/logging.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/map_data/map_structure/keyframe.h"
#include "perception/map_data/map_structure/map.h"

namespace loop_closure {

// Works in three stages: the image is set up for the full number of measurements, the loop packs
// the kept keypoints into the leading columns, and FinalizeProjectedImage receives the kept count
// together with the projection function.
void FeatureProjection::ProjectKeyframe(const DescriptorProjectionFunction& projection_function,
                                        const map_structure::Keyframe& keyframe,
                                        const generic::UniqueId& keyframe_id, int camera_index,
                                        bool skip_bad_landmarks,
                                        ProjectedImage* projected_image) {
  CHECK_NOTNULL(projected_image);
  const map_structure::DPtr<map_structure::Camera>& camera_dptr = keyframe.GetCamera(camera_index);
  // The camera object is needed even when compensated keypoints are stored, because the field of
  // view is computed from its model.
  CHECK(camera_dptr.IsResident()) << "Camera in dataset_entry.keyframe not set. "
                                  << "If you built the query manually, make sure that you set "
                                     "the camera "
                                  << "object in the query too.";
  const map_structure::Camera& camera = *camera_dptr;
  const map_structure::VisualConstraints& visual_constraints =
      keyframe.GetVisualConstraints(camera_index);
  const size_t num_measurements = visual_constraints.Size();
  // These arrays are read in parallel with index j below, so a length mismatch has to stop here
  // before a wrong or out-of-range entry is used.
  CHECK(visual_constraints.feature_ids().size() == num_measurements);
  CHECK(visual_constraints.descriptors().Size() == static_cast<int>(num_measurements));
  CHECK(visual_constraints.point_landmarks().size() == num_measurements);

  const FieldOfView field_of_view = ComputeFieldOfViewPixels(
      camera.image_width(), camera.image_height(),
      [&camera](const Eigen::Vector2d& pixel, Eigen::Vector2d* point) {
        return camera.PixelToNormalizedPoint(pixel, point);
      });
  const map_structure::Vector2dVector& rs_compensated_keypoints =
      visual_constraints.rs_compensated_keypoints();
  const map_structure::Vector2dVector& rs_compensated_undistorted_keypoints =
      visual_constraints.rs_compensated_undistorted_keypoints();
  // Compensation is decided once for the whole keyframe: a non-empty list means that every
  // keypoint takes its position from it.
  const bool compensated = !rs_compensated_keypoints.empty();
  projected_image->rolling_shutter_compensated = compensated ? 1 : 0;
  const Eigen::Vector3d& C_gravity = keyframe.GetGravity(camera_index);
  InitializeProjectedImage(keyframe_id, keyframe.dataset_id, camera_index, field_of_view,
                           C_gravity, static_cast<int>(num_measurements), projected_image,
                           keyframe.timestamp);
  // Both compensated lists must be filled or both empty, since a pixel and its normalized point
  // are taken from the same index.
  CHECK(rs_compensated_keypoints.size() == rs_compensated_undistorted_keypoints.size());

  const map_structure::KeypointVector& keypoints = visual_constraints.keypoints();
  std::vector<float> orientations;
  orientations.reserve(num_measurements);
  // i is the output column and j the source keypoint. i advances only when a keypoint is kept: if
  // only 0 and 3 survive, j = 3 is written to column 1.
  int i = 0;
  for (size_t j = 0; j < num_measurements; ++j) {
    const map_structure::DPtr<map_structure::PointLandmark>& landmark =
        visual_constraints.GetPointLandmark(j);
    // Residency is tested first because is_valid can only be read from a loaded landmark. Without
    // the skip flag, keypoints that have no landmark stay in the image.
    if (skip_bad_landmarks && (!landmark.IsResident() || !landmark->is_valid)) continue;
    Eigen::Vector2d measurement, normalized;
    if (compensated) {
      CHECK(keypoints.size() == rs_compensated_keypoints.size());
      measurement = rs_compensated_keypoints[j];
      // The stored normalized point is used as it is; the camera model is not asked again on this
      // path.
      normalized = rs_compensated_undistorted_keypoints[j];
    } else {
      CHECK(rs_compensated_undistorted_keypoints.empty());
      measurement = keypoints[j].head<2>().cast<double>();
      // A pixel that the camera model cannot turn into a ray is dropped whatever the skip flag
      // says. Leaving before any write keeps the output lists the same length.
      if (!camera.PixelToNormalizedPoint(measurement, &normalized)) continue;
    }
    projected_image->measurements.col(i) = measurement;
    projected_image->measurements_normalized.col(i) = normalized;
    // The angle comes from the original keypoint even when its position is compensated.
    orientations.push_back(keypoints[j](map_structure::kKeypointOrientation));
    // The id is stored even if it is invalid, so that entry i of each list still belongs to column
    // i.
    projected_image->landmarks.push_back(landmark.GetId());
    projected_image->feature_ids.push_back(visual_constraints.GetFeatureId(j));
    projected_image->keyframe_feature_indices.push_back(static_cast<int32_t>(j));
    // This is the inverse of keyframe_feature_indices; a skipped j never reaches this line.
    projected_image->projected_image_indices[j] = i;
    // The reference points to descriptor bytes held by the keyframe, which must outlive its use.
    projected_image->binary_descriptor_refs.emplace_back(visual_constraints.GetDescriptor(j),
                                                         visual_constraints.GetDescriptorSizeBytes());
    ++i;
  }
  ComputeGravityRectifiedOrientations(orientations, C_gravity,
                                      &projected_image->gravity_rectified_orientations);
  FinalizeProjectedImage(projection_function, i, projected_image);
}

// Projects the keyframe first, then revisits the kept keypoints to collect landmark positions. The
// landmark list can be shorter than the image, so its entries are matched by id and not by column.
void FeatureProjection::ProjectKeyframeWithLandmarks(
    const DescriptorProjectionFunction& projection_function,
    const map_structure::Keyframe& keyframe, const generic::UniqueId& keyframe_id,
    int camera_index, bool skip_bad_landmarks,
    std::vector<std::pair<generic::UniqueId, Eigen::Vector3d>,
                Eigen::aligned_allocator<std::pair<generic::UniqueId, Eigen::Vector3d>>>* landmarks,
    ProjectedImage* projected_image) {
  CHECK_NOTNULL(landmarks);
  CHECK_NOTNULL(projected_image);
  // An empty function is rejected before the image is touched.
  CHECK(projection_function);
  ProjectKeyframe(projection_function, keyframe, keyframe_id, camera_index, skip_bad_landmarks,
                  projected_image);
  CHECK(projected_image->landmarks.size() == projected_image->keyframe_feature_indices.size());
  // Results of an earlier call are dropped, and the kept count is the upper bound for the new
  // ones.
  landmarks->clear();
  landmarks->reserve(projected_image->keyframe_feature_indices.size());
  const map_structure::VisualConstraints& visual_constraints =
      keyframe.GetVisualConstraints(camera_index);
  for (const int32_t j : projected_image->keyframe_feature_indices) {
    const map_structure::DPtr<map_structure::PointLandmark>& landmark =
        visual_constraints.GetPointLandmark(j);
    // Without a loaded landmark there is no position to read. A loaded one marked invalid is still
    // returned if its keypoint was kept.
    if (!landmark.IsResident()) continue;
    landmarks->emplace_back(landmark.GetId(), landmark->G_point);
  }
}

}  // namespace loop_closure
