#ifndef PERCEPTION_MAPPING_MAP_TRANSPORT_STRUCTURE_BASED_RELOCALIZATION_DATA_H_
#define PERCEPTION_MAPPING_MAP_TRANSPORT_STRUCTURE_BASED_RELOCALIZATION_DATA_H_

// map_transport::StructureBasedRelocalizationData: the outcome of relocalising one odometry frame
// against one map, per camera: the structure matches (feature, landmark, measurement, map point),
// the verified pose and which matches are its inliers.

#include <cstdint>
#include <memory>
#include <vector>

#include "Eigen/Core"
#include "Eigen/StdVector"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace localization {

// One camera's localisation outcome. code: 0 not attempted, 1 failed, 2 corrupted, 3 localised
// by a query, 4 localised by map tracking.
struct LocalizationStatus {
  int32_t code = 0;
  int32_t num_potentially_visible_points = 0;
  int32_t num_matches = 0;
  int32_t num_inliers = 0;
  double inlier_ratio = 0.0;
  double quality = 0.0;
};

}  // namespace localization

namespace map_transport {

class StructureBasedRelocalizationData {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  struct CameraData {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW

    double timestamp = 0.0;  // seconds
    int32_t camera_index = 0;
    Eigen::Vector3d prior_G_p_C = Eigen::Vector3d::Zero();
    bool has_valid_G_T_I_ransac = false;
    bool is_ransac_pose_refined = false;
    geometry_toolbox::TypedTransformation<double> G_T_I_ransac;
    geometry_toolbox::TypedTransformation<double> G_T_C;
    // One entry or column per structure match.
    std::vector<int32_t> feature_ids;
    std::vector<int32_t> landmark_ids;
    Eigen::Matrix2Xd distorted_measurements;
    Eigen::Matrix2Xd normalized_measurements;
    Eigen::Matrix3Xd G_p_landmarks;
    Eigen::Matrix3Xd G_p_landmark_covariances;  // 3 x 3N
    std::vector<uint8_t> inlier;                // 1 = inlier
    localization::LocalizationStatus localization_status;
  };

  generic::UniqueId keyframe_id;
  generic::UniqueId map_id;
  int32_t tag = 0;
  std::unique_ptr<geometry_toolbox::TypedTransformation<double>> G_T_I;
  std::vector<CameraData, Eigen::aligned_allocator<CameraData>> camera_data;
};

}  // namespace map_transport

#endif  // PERCEPTION_MAPPING_MAP_TRANSPORT_STRUCTURE_BASED_RELOCALIZATION_DATA_H_
