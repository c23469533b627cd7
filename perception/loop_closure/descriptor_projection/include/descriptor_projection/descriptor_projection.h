#ifndef PERCEPTION_LOOP_CLOSURE_DESCRIPTOR_PROJECTION_INCLUDE_DESCRIPTOR_PROJECTION_DESCRIPTOR_PROJECTION_H_
#define PERCEPTION_LOOP_CLOSURE_DESCRIPTOR_PROJECTION_INCLUDE_DESCRIPTOR_PROJECTION_DESCRIPTOR_PROJECTION_H_

// Binary descriptors projected to a few real dimensions, and the projected image that carries one
// camera image into the relocalisation index.
//
//   Eigen::MatrixXf projected;
//   loop_closure::ProjectDescriptors(frame.descriptors, matrix.projection_matrix, 16, &projected);
//
// A 64-byte descriptor is read as 512 values of 0.0 or 1.0 (bit k of byte b is row 8 b + k; no
// centring) and multiplied by the first `target_dimensions` rows of the projection matrix, so
// element (d, i) is the sum of row d's entries over the set bits of descriptor i.

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "Eigen/Core"
#include "base/engine_data/binary_feature_store.h"
#include "base/engine_data/feature_measurements.h"
#include "base/generic/unique_id.h"

namespace engine_data {

// Fills `column` (already sized to 8 x the descriptor's length) with the descriptor's bits. The
// length must be a multiple of 16 bytes.
void ExpandDescriptorBits(const FeatureDescriptorConstRef& descriptor,
                          Eigen::Ref<Eigen::VectorXf> column);

}  // namespace engine_data

namespace map_structure {
class Keyframe;
}  // namespace map_structure

namespace loop_closure {

using DescriptorRefs = std::vector<engine_data::FeatureDescriptorConstRef>;
// Must leave one column per reference.
using DescriptorProjectionFunction = std::function<void(const DescriptorRefs&, Eigen::MatrixXf*)>;
// (horizontal: normalised x of the leftmost and rightmost valid pixel of the middle row,
//  vertical: normalised y of the topmost and bottommost valid pixel of the middle column).
using FieldOfView = std::pair<Eigen::Vector2d, Eigen::Vector2d>;
// Pixel to normalised point (x/z, y/z); false when the pixel has no valid ray.
using PixelToNormalizedFunction = std::function<bool(const Eigen::Vector2d&, Eigen::Vector2d*)>;

// One camera image prepared for relocalisation: of its N measurements, the M kept ones.
struct ProjectedImage {
  Eigen::Vector2d horizontal_fov_normalized = Eigen::Vector2d::Zero();
  Eigen::Vector2d vertical_fov_normalized = Eigen::Vector2d::Zero();
  double timestamp = 0.0;  // seconds
  int64_t camera_index = 0;
  generic::UniqueId keyframe_id;
  generic::UniqueId dataset_id;                 // invalid for a live frame
  Eigen::MatrixXf projected_descriptors;        // D x M
  Eigen::VectorXf gravity_rectified_orientations;  // M, radians in [-pi, pi)
  // Multi-word indices and residual codes, only for images that arrive compressed.
  std::pair<std::vector<int32_t>, Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic>>
      compressed_descriptors;
  Eigen::Matrix2Xd measurements_normalized;  // 2 x M, undistorted x/z, y/z
  Eigen::Matrix2Xd measurements;             // 2 x M, pixels
  std::vector<int32_t> feature_ids;          // M
  Eigen::Vector3d C_gravity = Eigen::Vector3d::Zero();
  std::vector<generic::UniqueId> landmarks;  // M, invalid for a live frame
  DescriptorRefs binary_descriptor_refs;     // M, into the source's descriptor store
  int32_t rolling_shutter_compensated = 0;
  Eigen::Matrix2Xd measurements_normalized_uncompensated;  // 2 x N
  Eigen::Matrix2Xd measurements_uncompensated;             // 2 x N
  std::vector<int32_t> keyframe_feature_indices;  // M: index in the source image
  std::vector<int32_t> projected_image_indices;   // N: index among the kept ones, or -1

  // projected_image_indices[keypoint_index]; the index must be in range.
  int GetProjectedImageIndex(int keypoint_index) const;
};

// An empty list leaves `projected_descriptors` as it was.
void ProjectDescriptors(const DescriptorRefs& descriptors,
                        const Eigen::MatrixXf& projection_matrix, int target_dimensions,
                        Eigen::MatrixXf* projected_descriptors);
void ProjectDescriptors(const engine_data::BinaryFeatureStore& descriptors,
                        const Eigen::MatrixXf& projection_matrix, int target_dimensions,
                        Eigen::MatrixXf* projected_descriptors);

// Walks in whole pixels from the middle of each border towards the centre until a pixel has a
// valid ray; fatal when none does before the centre.
FieldOfView ComputeFieldOfViewPixels(int image_width, int image_height,
                                     const PixelToNormalizedFunction& pixel_to_normalized);

// out[i] = NormalizeAngle(orientations[i] - atan2(-g_y, g_x)). An empty list leaves `out` as it
// was.
void ComputeGravityRectifiedOrientations(const std::vector<float>& orientations,
                                         const Eigen::Vector3d& C_gravity, Eigen::VectorXf* out);

class FeatureProjection {
 public:
  // A live camera frame: keeps the measurements whose undistortion succeeded. `projected_image`
  // must be fresh.
  static void ProjectFeatureMeasurements(
      const DescriptorProjectionFunction& projection_function,
      const engine_data::FeatureMeasurements& feature_measurements,
      const engine_data::UndistortedFeatureMeasurements& undistorted_feature_measurements,
      int camera_index, const FieldOfView& field_of_view, const Eigen::Vector3d& C_gravity,
      ProjectedImage* projected_image);

  // One camera of a map keyframe. With `skip_bad_landmarks` only keypoints whose landmark is
  // valid are kept; keypoints that cannot be normalised are dropped.
  static void ProjectKeyframe(const DescriptorProjectionFunction& projection_function,
                              const map_structure::Keyframe& keyframe,
                              const generic::UniqueId& keyframe_id, int camera_index,
                              bool skip_bad_landmarks, ProjectedImage* projected_image);
  // The same, then (landmark id, map-frame position) of every kept keypoint with a landmark.
  static void ProjectKeyframeWithLandmarks(
      const DescriptorProjectionFunction& projection_function,
      const map_structure::Keyframe& keyframe, const generic::UniqueId& keyframe_id,
      int camera_index, bool skip_bad_landmarks,
      std::vector<std::pair<generic::UniqueId, Eigen::Vector3d>,
                  Eigen::aligned_allocator<std::pair<generic::UniqueId, Eigen::Vector3d>>>*
          landmarks,
      ProjectedImage* projected_image);

  // The common first and last steps of the builders.
  static void InitializeProjectedImage(const generic::UniqueId& keyframe_id,
                                       const generic::UniqueId& dataset_id, int camera_index,
                                       const FieldOfView& field_of_view,
                                       const Eigen::Vector3d& C_gravity, int num_measurements,
                                       ProjectedImage* projected_image, double timestamp);
  static void FinalizeProjectedImage(const DescriptorProjectionFunction& projection_function,
                                     int num_valid_measurements, ProjectedImage* projected_image);
};

}  // namespace loop_closure

#endif  // PERCEPTION_LOOP_CLOSURE_DESCRIPTOR_PROJECTION_INCLUDE_DESCRIPTOR_PROJECTION_DESCRIPTOR_PROJECTION_H_
