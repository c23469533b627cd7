/*
 * Turns binary descriptors into low-dimensional real vectors and assembles the projected image
 * used for relocalisation. For a live frame, the builder sizes the image for N measurements,
 * copies the M whose undistortion succeeded into its front, rectifies their orientations by
 * gravity, and then trims and projects. The per-feature containers of the image stay parallel:
 * entry i in each belongs to the same kept measurement. The projection itself is a caller-supplied
 * function, whose output is checked only for its column count. Violated preconditions abort
 * through CHECK rather than returning an error.
 */
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"

#include <cmath>

#include "base/logging/logging.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/common.h"

namespace engine_data {

// Bits are taken from the least significant upwards. For example, if byte 2 is 0x05, rows 16 and
// 18 become 1.0 and rows 17 and 19 to 23 become 0.0.
void ExpandDescriptorBits(const FeatureDescriptorConstRef& descriptor,
                          Eigen::Ref<Eigen::VectorXf> matrix) {
  const int num_descriptor_bytes = descriptor.size;
  const int num_descriptor_bits = 8 * num_descriptor_bytes;
  CHECK(matrix.rows() == num_descriptor_bits)
      << "The matrix passed must be preallocated to match the descriptor length in bits, which is "
      << num_descriptor_bits << ".";
  // The inner loop below reads 16 bytes per block, so a length of 20 would read on to byte 31 and
  // write past the column.
  CHECK(num_descriptor_bytes % 16 == 0);
  // Whole 16-byte blocks, so that the compiler can test eight bit masks across a block at once.
  for (int block = 0; block < num_descriptor_bytes; block += 16) {
    for (int b = block; b < block + 16; ++b) {
      const unsigned char byte = descriptor.data[b];
      for (int k = 0; k < 8; ++k) matrix(8 * b + k) = (byte & (1u << k)) != 0 ? 1.0f : 0.0f;
    }
  }
}

}  // namespace engine_data

namespace loop_closure {

// Maps an index in the source image to one among the kept measurements. A result of -1 is a normal
// answer, meaning that the keypoint was dropped, so callers must test for it before indexing; only
// an index outside the source image is fatal.
int ProjectedImage::GetProjectedImageIndex(int keypoint_index) const {
  CHECK(keypoint_index >= 0);
  CHECK(keypoint_index < static_cast<int>(projected_image_indices.size()));
  return projected_image_indices[keypoint_index];
}

// Expands the descriptors into a bits x M matrix and projects them in one product: a 16 x 512
// block times 512 x M gives 16 x M. Column i of the output belongs to descriptors[i]. The row
// check comes before the empty return, so a matrix that is too small is fatal even with nothing to
// project.
void ProjectDescriptors(const DescriptorRefs& descriptors,
                        const Eigen::MatrixXf& projection_matrix, int target_dimensions,
                        Eigen::MatrixXf* projected_descriptors) {
  CHECK(projected_descriptors != nullptr);
  CHECK(projection_matrix.rows() >= target_dimensions);
  if (descriptors.empty()) return;
  const int num_descriptors = static_cast<int>(descriptors.size());
  projected_descriptors->resize(target_dimensions, num_descriptors);
  // The first descriptor fixes the bit count for the batch. One of another length fails the size
  // check in ExpandDescriptorBits, because its column has the wrong number of rows.
  const int num_descriptor_bits = 8 * descriptors[0].size;
  CHECK(projection_matrix.cols() == num_descriptor_bits);
  Eigen::MatrixXf bits(num_descriptor_bits, num_descriptors);
  for (int i = 0; i < num_descriptors; ++i) {
    engine_data::ExpandDescriptorBits(descriptors[i], bits.col(i));
  }
  // With noalias the product is written straight into the output without a temporary, so the
  // output must not be the projection matrix itself.
  projected_descriptors->noalias() = projection_matrix.topRows(target_dimensions) * bits;
}

// Wraps each stored descriptor in a reference and uses the overload above, so both give the same
// values. The references live only for this call.
void ProjectDescriptors(const engine_data::BinaryFeatureStore& descriptors,
                        const Eigen::MatrixXf& projection_matrix, int target_dimensions,
                        Eigen::MatrixXf* projected_descriptors) {
  CHECK(projected_descriptors != nullptr);
  CHECK(projection_matrix.rows() >= target_dimensions);
  if (descriptors.Size() == 0) return;
  DescriptorRefs refs;
  refs.reserve(descriptors.Size());
  for (int i = 0; i < descriptors.Size(); ++i) {
    refs.emplace_back(descriptors.GetDescriptor(i), descriptors.DescriptorSize());
  }
  ProjectDescriptors(refs, projection_matrix, target_dimensions, projected_descriptors);
}

FieldOfView ComputeFieldOfViewPixels(int image_width, int image_height,
                                     const PixelToNormalizedFunction& pixel_to_normalized) {
  const int camera_width = image_width;
  const int camera_height = image_height;
  // Integer division picks the middle row and column, so a height of 481 gives row 240. The right
  // and bottom walks start at the full width and height, one past the last pixel index, so the
  // mapping function must cope with such coordinates.
  Eigen::Vector2d horizontal_FOV_pixels_left(0.0, camera_height / 2);
  Eigen::Vector2d horizontal_FOV_pixels_right(camera_width, camera_height / 2);
  Eigen::Vector2d vertical_FOV_pixels_top(camera_width / 2, 0.0);
  Eigen::Vector2d vertical_FOV_pixels_bottom(camera_width / 2, camera_height);
  Eigen::Vector2d normalized;
  FieldOfView fov;
  while (!pixel_to_normalized(horizontal_FOV_pixels_left, &normalized)) {
    horizontal_FOV_pixels_left(0) += 1.0;
    // For a width of 640 the last column tried from the left is 319; reaching 320 aborts. The walk
    // from the right stops likewise after 321. This bounds the loop when the mapping never
    // succeeds.
    CHECK(horizontal_FOV_pixels_left(0) < camera_width / 2);
  }
  // The value is read only after the mapping has returned true, since a rejected pixel need not
  // have written a usable point.
  fov.first(0) = normalized(0);
  while (!pixel_to_normalized(horizontal_FOV_pixels_right, &normalized)) {
    horizontal_FOV_pixels_right(0) -= 1.0;
    CHECK(horizontal_FOV_pixels_right(0) > camera_width / 2);
  }
  fov.first(1) = normalized(0);
  while (!pixel_to_normalized(vertical_FOV_pixels_top, &normalized)) {
    vertical_FOV_pixels_top(1) += 1.0;
    CHECK(vertical_FOV_pixels_top(1) < camera_height / 2);
  }
  fov.second(0) = normalized(1);
  while (!pixel_to_normalized(vertical_FOV_pixels_bottom, &normalized)) {
    vertical_FOV_pixels_bottom(1) -= 1.0;
    CHECK(vertical_FOV_pixels_bottom(1) > camera_height / 2);
  }
  fov.second(1) = normalized(1);
  return fov;
}

void ComputeGravityRectifiedOrientations(const std::vector<float>& orientations,
                                         const Eigen::Vector3d& C_gravity, Eigen::VectorXf* out) {
  CHECK_NOTNULL(out);
  if (orientations.empty()) return;
  // Gravity's direction in the image plane, with y negated; the z component plays no part. Gravity
  // (0, 1, 0) gives -pi/2, so an orientation of 0 becomes pi/2. Gravity (0, 0, 9.8) gives zero,
  // and the orientations are then only wrapped.
  const float angle = static_cast<float>(std::atan2(-C_gravity.y(), C_gravity.x()));
  out->resize(static_cast<Eigen::Index>(orientations.size()));
  for (size_t i = 0; i < orientations.size(); ++i) {
    (*out)(static_cast<Eigen::Index>(i)) = NormalizeAngle(orientations[i] - angle);
  }
}

// Prepares for up to N measurements. The two position matrices get their full width because
// builders write them by column, while the lists are only reserved because builders append to
// them. Nothing already in those lists is cleared, so entries from an earlier use would make the
// counts in FinalizeProjectedImage fail.
void FeatureProjection::InitializeProjectedImage(const generic::UniqueId& keyframe_id,
                                                 const generic::UniqueId& dataset_id,
                                                 int camera_index,
                                                 const FieldOfView& field_of_view,
                                                 const Eigen::Vector3d& C_gravity,
                                                 int num_measurements,
                                                 ProjectedImage* projected_image,
                                                 double timestamp) {
  CHECK_NOTNULL(projected_image);
  projected_image->timestamp = timestamp;
  projected_image->keyframe_id = keyframe_id;
  projected_image->camera_index = camera_index;
  projected_image->dataset_id = dataset_id;
  projected_image->C_gravity = C_gravity;
  projected_image->horizontal_fov_normalized = field_of_view.first;
  projected_image->vertical_fov_normalized = field_of_view.second;
  projected_image->measurements_normalized.resize(2, num_measurements);
  projected_image->measurements.resize(2, num_measurements);
  projected_image->landmarks.reserve(num_measurements);
  projected_image->feature_ids.reserve(num_measurements);
  projected_image->keyframe_feature_indices.reserve(num_measurements);
  projected_image->binary_descriptor_refs.reserve(num_measurements);
  // Each source keypoint starts as dropped; a builder overwrites the entry only when it keeps the
  // keypoint.
  projected_image->projected_image_indices.assign(num_measurements, -1);
  // The flag is read here, not set, so a builder must choose it before calling this function.
  if (projected_image->rolling_shutter_compensated) {
    projected_image->measurements_normalized_uncompensated.resize(2, num_measurements);
    projected_image->measurements_uncompensated.resize(2, num_measurements);
  }
}

// Trims the image to its M kept measurements, verifies that the parallel containers agree, and
// runs the projection. Landmarks, orientations and descriptor references must be filled in
// beforehand, as their sizes are checked here.
void FeatureProjection::FinalizeProjectedImage(
    const DescriptorProjectionFunction& projection_function, int num_valid_measurements,
    ProjectedImage* projected_image) {
  CHECK_NOTNULL(projected_image);
  // The conservative form keeps the leading columns, where the kept measurements were written; a
  // plain resize could discard them.
  projected_image->measurements_normalized.conservativeResize(2, num_valid_measurements);
  projected_image->measurements.conservativeResize(2, num_valid_measurements);
  CHECK(static_cast<int>(projected_image->landmarks.size()) == num_valid_measurements);
  CHECK(static_cast<int>(projected_image->binary_descriptor_refs.size()) == num_valid_measurements);
  CHECK(static_cast<int>(projected_image->keyframe_feature_indices.size()) == num_valid_measurements);
  CHECK(static_cast<int>(projected_image->feature_ids.size()) == num_valid_measurements);
  // Counts source keypoints that map to a kept slot. With five keypoints of which 1 and 3 were
  // dropped, the map is {0, -1, 1, -1, 2} and the count must be 3.
  int num_valid_indices = 0;
  for (int index : projected_image->projected_image_indices) {
    if (index >= 0 && index < num_valid_measurements) ++num_valid_indices;
  }
  CHECK(num_valid_indices == num_valid_measurements);
  CHECK(projection_function);
  projection_function(projected_image->binary_descriptor_refs,
                      &projected_image->projected_descriptors);
  // With M = 0 a projection may return without touching its output, as ProjectDescriptors does. A
  // fresh image then still has zero columns and passes, whereas a reused one would abort.
  CHECK(projected_image->projected_descriptors.cols() == num_valid_measurements);
  CHECK(projected_image->gravity_rectified_orientations.size() == num_valid_measurements);
}

void FeatureProjection::ProjectFeatureMeasurements(
    const DescriptorProjectionFunction& projection_function,
    const engine_data::FeatureMeasurements& feature_measurements,
    const engine_data::UndistortedFeatureMeasurements& undistorted_feature_measurements,
    int camera_index, const FieldOfView& field_of_view, const Eigen::Vector3d& C_gravity,
    ProjectedImage* projected_image) {
  CHECK_NOTNULL(projected_image);
  const int num_measurements = static_cast<int>(feature_measurements.feature_ids.size());
  CHECK(feature_measurements.descriptors.Size() == num_measurements);
  CHECK(feature_measurements.orientations.size() == num_measurements);
  // Reading past either would take another frame's memory for a measurement.
  CHECK(feature_measurements.measurements.cols() == num_measurements);
  CHECK(undistorted_feature_measurements.undistorted_measurements.cols() == num_measurements);
  CHECK(undistorted_feature_measurements.valid_undistorted_measurements.size() ==
        num_measurements);
  // The feature measurements carry no rolling-shutter-compensated positions.
  projected_image->rolling_shutter_compensated = 0;
  FeatureProjection::InitializeProjectedImage(
      feature_measurements.id, generic::UniqueId(), camera_index, field_of_view, C_gravity,
      num_measurements, projected_image, feature_measurements.timestamp);
  std::vector<float> orientations;
  orientations.reserve(num_measurements);
  int i = 0;
  // Here j runs over the source measurements and i over the kept ones, so i never exceeds j and
  // the kept data is packed without gaps. Every container must be written before i advances, or
  // its entries would shift against the others.
  for (int j = 0; j < num_measurements; ++j) {
    if (undistorted_feature_measurements.valid_undistorted_measurements[j] == 0) continue;
    projected_image->measurements.col(i) = feature_measurements.measurements.col(j);
    projected_image->measurements_normalized.col(i) =
        undistorted_feature_measurements.undistorted_measurements.col(j);
    projected_image->feature_ids.push_back(feature_measurements.feature_ids[j]);
    projected_image->keyframe_feature_indices.push_back(j);
    projected_image->projected_image_indices[j] = i;
    orientations.push_back(feature_measurements.orientations[j]);
    // The references are made from the source's descriptor pointers, so the feature measurements
    // must outlive any use of them through the projected image.
    projected_image->binary_descriptor_refs.emplace_back(
        feature_measurements.descriptors.GetDescriptor(j),
        feature_measurements.descriptors.DescriptorSize());
    ++i;
  }
  // A live frame has no landmarks yet, but the list still needs one default id per kept
  // measurement to satisfy the size check in FinalizeProjectedImage.
  projected_image->landmarks.resize(i);
  ComputeGravityRectifiedOrientations(orientations, C_gravity,
                                      &projected_image->gravity_rectified_orientations);
  FeatureProjection::FinalizeProjectedImage(projection_function, i, projected_image);
}

}  // namespace loop_closure
