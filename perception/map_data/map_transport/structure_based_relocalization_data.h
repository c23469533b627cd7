#ifndef PERCEPTION_MAP_DATA_MAP_TRANSPORT_STRUCTURE_BASED_RELOCALIZATION_DATA_H_
#define PERCEPTION_MAP_DATA_MAP_TRANSPORT_STRUCTURE_BASED_RELOCALIZATION_DATA_H_

// One relocalisation attempt of a query frame against a loaded map: per camera the 2D-3D
// matches, the absolute-pose RANSAC result and which matches it accepted. Published on
// MAP_STRUCTURE_CONSTRAINTS as a shared pointer to a constant record.
//
//   Eigen::Matrix3Xd G_p;                       // unique landmarks, first appearance order
//   std::vector<Eigen::Matrix2Xd> C_p, z_p;     // per valid camera: normalised, pixels
//   std::vector<std::vector<int>> indices;      // per valid camera: column of G_p
//   map_transport::CollectRansacInliers(data, &G_p, &C_p, &z_p, &indices);

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace map_transport {

class StructureBasedRelocalizationData {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  struct CameraData {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double timestamp = 0.0;  // seconds
    Eigen::Vector3d G_p_C_prior = Eigen::Vector3d::Zero();
    geometry_toolbox::TypedTransformation<double> G_T_I_ransac;
    bool has_valid_G_T_I_ransac = false;
    geometry_toolbox::TypedTransformation<double> G_T_C_ransac;
    bool is_ransac_pose_refined = false;
    std::vector<int32_t> feature_ids;
    Eigen::Matrix2Xd distorted_measurements;    // pixels
    Eigen::Matrix2Xd undistorted_measurements;  // normalised image plane
    Eigen::Matrix2Xd landmark_back_projections;
    std::vector<int32_t> landmark_ids;
    Eigen::Matrix3Xd G_p_landmarks;
    Eigen::Matrix3Xd G_p_landmark_covariances;  // 3 x 3N
    std::vector<uint8_t> inlier;
    bool has_rolling_shutter_compensation = false;
    Eigen::Matrix2Xd uncompensated_distorted_measurements;
    Eigen::Matrix2Xd uncompensated_undistorted_measurements;
    // 1 failed, 2 corrupted tracking, 3 query succeeded, 4 map tracking succeeded; >= 3 success.
    int32_t status = 0;
    int32_t num_matches = 0;
    int32_t num_inliers = 0;
    double inlier_ratio = 0.0;
    double quality = 0.0;
  };
  using CameraDataVector = std::vector<CameraData, Eigen::aligned_allocator<CameraData>>;

  // Stamps update_time_ns with the monotonic clock.
  StructureBasedRelocalizationData();

  int32_t frame_index = 0;
  generic::UniqueId measurements_id;
  generic::UniqueId map_id;
  std::unique_ptr<geometry_toolbox::TypedTransformation<double>> ecef_T_tarnel;
  int32_t map_update_count = 0;
  CameraDataVector camera_data;
  int64_t update_time_ns = 0;
};

// Dies unless the camera's per-match arrays agree in length.
void CheckCameraDataSizes(const StructureBasedRelocalizationData::CameraData& cam_data);

// The RANSAC inliers of the valid cameras: landmark positions once per feature id (first
// appearance), per camera the pixel and normalised measurements and the column of each one's
// landmark. A second inlier of a feature within one camera is ignored. Dies with more than two
// cameras or no valid one.
void CollectRansacInliers(const StructureBasedRelocalizationData& data,
                          Eigen::Matrix3Xd* G_p_inliers,
                          std::vector<Eigen::Matrix2Xd>* C_p_inliers,
                          std::vector<Eigen::Matrix2Xd>* z_p_inliers,
                          std::vector<std::vector<int>>* landmark_indices,
                          Eigen::Matrix3Xd* G_p_cov_inliers);
void CollectRansacInliers(const StructureBasedRelocalizationData& data,
                          Eigen::Matrix3Xd* G_p_inliers,
                          std::vector<Eigen::Matrix2Xd>* C_p_inliers,
                          std::vector<Eigen::Matrix2Xd>* z_p_inliers,
                          std::vector<std::vector<int>>* landmark_indices);

}  // namespace map_transport

#endif  // PERCEPTION_MAP_DATA_MAP_TRANSPORT_STRUCTURE_BASED_RELOCALIZATION_DATA_H_
