#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_VISUAL_RESIDUAL_BLOCKS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_VISUAL_RESIDUAL_BLOCKS_H_

// Adding one visual observation to a ViwlsProblem: the term class is chosen from the landmark's
// form and where it is anchored, the term is added with its blocks in the class's order, and every
// pose and quaternion block it touches gets its manifold (first pose of a trajectory: the
// first-pose manifold; other poses: the pose manifold; I_q_C and inter-map rotations: the
// quaternion manifold). Each Add... writes the residual block id and returns the new cost
// function (null from the multi-map geometric form when it adds nothing); who frees it follows
// the container's ownership.
//
//   VisualCostInfo info;
//   InitVisualCostInfo(&info, keyframe, camera_index);
//   ceres::ResidualBlockId id;
//   ceres::CostFunction* term = AddVisualReprojectionResidual(
//       info, keyframe, keypoint, first_keyframe_id, nullptr, pose, intrinsics, 5, I_q_C, I_p_C,
//       G_p_L, 1.0, loss, &id, &problem);

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/cost_term_helper.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_problem.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace bundle_error_terms {
struct PhotometricData;
}  // namespace bundle_error_terms

namespace visual_inertial_optimization {

struct VisualCostInfo {
  bool has_rolling_shutter = false;
  uint64_t camera_index = 0;
  std::shared_ptr<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>
      pose_integrator;
};

// The four blocks that tie a reference map and a camera map to the common frame.
struct InterMapBlocks {
  double* G_ref_q_G_landmark = nullptr;
  double* G_ref_p_G_landmark = nullptr;
  double* G_ref_q_G_camera = nullptr;
  double* G_ref_p_G_camera = nullptr;
};

// The blocks and measurement of one observation of a landmark anchored in a base keyframe.
struct LocalObservation {
  Eigen::Vector2d keypoint = Eigen::Vector2d::Zero();
  Eigen::Vector2d base_normalized_keypoint = Eigen::Vector2d::Zero();
  int64_t landmark_size = 3;
  double sigma = 1.0;
  bool same_camera = true;
  const geometry_toolbox::DistortionLUTBase* distortion_table = nullptr;
  double* pose = nullptr;
  double* cam_intrinsics = nullptr;
  int64_t intrinsics_size = 0;
  double* I_q_C = nullptr;
  double* I_p_C = nullptr;
  double* landmark = nullptr;
  double* base_pose = nullptr;
  double* I_base_q_C_base = nullptr;
  double* I_base_p_C_base = nullptr;
};

void InitVisualCostInfo(VisualCostInfo* info,
                        const map_structure::DPtr<map_structure::Keyframe>& keyframe,
                        size_t camera_index);
bundle_error_terms::RollingShutterInfo MakeRollingShutterInfo(
    const map_structure::DPtr<map_structure::Keyframe>& keyframe, const VisualCostInfo& info);

// kEuclidean: G_point; k3DInverseDepth: inverse_depth_point; k1DInverseDepth: its third value.
double* GetLandmarkParameterBlock(LandmarkParam landmark_param,
                                  const map_structure::DPtr<map_structure::PointLandmark>& landmark);

// The landmark's block when the landmark is valid, observed at least `min_landmark_observations`
// times and held by the problem (Ceres aborts on a block it does not hold); null otherwise.
double* GetSolvedLandmarkBlock(const MapLandmarkConfig& map_landmark_config,
                               const map_structure::DPtr<map_structure::PointLandmark>& landmark,
                               const ceres::Problem& problem);

bool SetParameterBlockConstantIfPresent(ceres::Problem* problem, double* block);

ceres::CostFunction* AddVisualReprojectionResidual(
    const VisualCostInfo& info, const map_structure::DPtr<map_structure::Keyframe>& current_keyframe,
    const Eigen::Vector2d& keypoint, const generic::UniqueId& first_keyframe_id,
    const geometry_toolbox::DistortionLUTBase* distortion_table, double* curr_pose,
    double* cam_intrinsics, int64_t intrinsics_size, double* I_q_C, double* I_p_C,
    double* point_landmark, double sigma, ceres::LossFunction* loss,
    ceres::ResidualBlockId* residual_id, ViwlsProblem* viwls_problem);

// Other map (same_map false): nothing for the first keyframe of the trajectory, nor, with
// check_prediction, when the prediction lies more than 10 sigma from the keypoint.
ceres::CostFunction* AddVisualReprojectionResidualGeneral(
    const VisualCostInfo& info, const map_structure::DPtr<map_structure::Keyframe>& current_keyframe,
    const Eigen::Vector2d& keypoint, const generic::UniqueId& first_keyframe_id,
    const geometry_toolbox::DistortionLUTBase* distortion_table, double* curr_pose,
    double* cam_intrinsics, int64_t intrinsics_size, double* I_q_C, double* I_p_C,
    double* point_landmark, double sigma, ceres::LossFunction* loss,
    ceres::ResidualBlockId* residual_id, ViwlsProblem* viwls_problem, bool same_map,
    bool check_prediction, const InterMapBlocks& inter_map);

ceres::CostFunction* AddVisualLocalReprojectionResidual(
    const VisualCostInfo& info, const map_structure::DPtr<map_structure::Keyframe>& current_keyframe,
    const map_structure::DPtr<map_structure::Keyframe>& base_keyframe,
    const generic::UniqueId& first_keyframe_id, const LocalObservation& observation,
    ceres::LossFunction* loss, ceres::ResidualBlockId* residual_id, ViwlsProblem* viwls_problem);

ceres::CostFunction* AddVisualLocalReprojectionResidualGeneral(
    const VisualCostInfo& info, const map_structure::DPtr<map_structure::Keyframe>& current_keyframe,
    const map_structure::DPtr<map_structure::Keyframe>& base_keyframe,
    const generic::UniqueId& first_keyframe_id, const generic::UniqueId& reference_first_keyframe_id,
    const LocalObservation& observation, bool same_map, const InterMapBlocks& inter_map,
    ceres::LossFunction* loss, ceres::ResidualBlockId* residual_id, ViwlsProblem* viwls_problem);

// Photometric form of a same-camera observation; `point_landmark` is the landmark's
// inverse_depth_point (its bearing is read, its third value is the block). landmark_size must be 1.
// The term is also recorded in viwls_problem->photometric_cost_functions.
ceres::CostFunction* AddPhotometricLocalReprojectionResidual(
    const map_structure::DPtr<map_structure::Keyframe>& current_keyframe,
    const map_structure::DPtr<map_structure::Keyframe>& base_keyframe,
    const Eigen::Vector2d& keypoint, const Eigen::Matrix<float, 13, 1>& reference_patch,
    std::shared_ptr<const bundle_error_terms::PhotometricData> photometric_data,
    int64_t intrinsics_size, int64_t landmark_size, double* curr_pose, double* cam_intrinsics,
    double sigma, double photo_sigma, double* I_q_C, double* I_p_C, double* point_landmark,
    double* base_pose, ceres::LossFunction* loss, ceres::ResidualBlockId* residual_id,
    ViwlsProblem* viwls_problem);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_VISUAL_RESIDUAL_BLOCKS_H_
