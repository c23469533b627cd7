#ifndef PERCEPTION_MAP_DATA_MAP_STRUCTURE_LOCALIZATION_SUMMARY_MAP_H_
#define PERCEPTION_MAP_DATA_MAP_STRUCTURE_LOCALIZATION_SUMMARY_MAP_H_

// map_structure::LocalizationSummaryMap: the compact form of a map used for relocalisation
// (landmarks, observers and their descriptors). A plain value: copies share nothing.

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "base/generic/unique_id.h"

namespace map_structure {

struct LocalizationSummaryMap {
  enum CompressionType : int32_t { kUncompressed = 0, kPQCompressed = 1, LKCompressed = 2 };

  struct LandmarkConstraint {
    std::vector<int32_t> descriptor_indices;
    std::vector<int32_t> observer_indices;
  };

  int32_t compression_type() const { return compression_type_; }
  const Eigen::VectorXf& keypoint_orientations() const { return keypoint_orientations_; }
  const Eigen::MatrixXf& projected_descriptors() const { return projected_descriptors_; }

  generic::UniqueId map_id;
  int32_t projected_descriptor_dimensionality = 0;
  generic::UniqueId projection_matrix_id;
  generic::UniqueId product_quantizer_id;
  int32_t compression_type_ = kUncompressed;
  Eigen::Matrix3Xd landmark_positions;
  Eigen::Matrix3Xd observer_positions;
  // One JPL quaternion (x, y, z, w) per observer keyframe.
  Eigen::Matrix4Xd observer_orientations;
  std::vector<LandmarkConstraint> landmark_constraints;
  // One per descriptor, radians.
  Eigen::VectorXf keypoint_orientations_;
  // One column per descriptor.
  Eigen::MatrixXf projected_descriptors_;
  // Multi-word indices and residual codes, one entry and one column per descriptor.
  std::pair<Eigen::VectorXi, Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic>>
      compressed_descriptors;
  // One quantised orientation per descriptor (LK-compressed maps).
  Eigen::VectorXf gravity_rectified_keypoint_orientations;
};

}  // namespace map_structure

#endif  // PERCEPTION_MAP_DATA_MAP_STRUCTURE_LOCALIZATION_SUMMARY_MAP_H_
