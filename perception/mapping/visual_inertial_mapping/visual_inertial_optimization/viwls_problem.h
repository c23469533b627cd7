#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_VIWLS_PROBLEM_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_VIWLS_PROBLEM_H_

// ViwlsProblem: one ceres::Problem with the manifolds and robust losses its blocks and residuals
// point to, and indices from map ids to the cost terms added for them, so that the terms of one
// keyframe or landmark can be found, replaced or removed.
//
//   ViwlsProblem batch;                        // the solver problem owns its cost functions
//   ViwlsProblem incremental(false);           // the container deletes them itself
//   FormulateViwlsProblem(..., &buffers, &batch);  // problem_formulation.h
//   ceres::Solve(options, batch.problem.get(), &summary);
//
// Manifolds and losses are members: the solver problem never takes them, and the container
// outlives its problem. A non-owning container frees every cost function it has recorded (IMU,
// GVI, zero-velocity, geometric visual, photometric) on Reset and on destruction, once.
// Manifolds must be set through SetManifold below: Ceres 2.1 silently replaces a block's
// manifold, which would e.g. free a first pose's gauge.

#include <memory>
#include <vector>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"

namespace ceres {
class CostFunction;
class LossFunction;
class Manifold;
class Problem;
}  // namespace ceres

namespace visual_inertial_optimization {

class ViwlsProblem {
 public:
  // Reads the flag VIWLS_keypoint_pixel_sigma once: visual_loss is Huber(3 sigma).
  explicit ViwlsProblem(bool owns_cost_functions = true);
  ~ViwlsProblem();
  ViwlsProblem(const ViwlsProblem&) = delete;
  ViwlsProblem& operator=(const ViwlsProblem&) = delete;

  // A new, empty solver problem and empty indices; held cost functions are deleted when the
  // problem does not own them.
  void Reset();

  // Removes each listed landmark's block (with its residuals) and deletes its visual cost
  // functions; ids never added are skipped. Only for containers that do not own cost functions.
  void RemoveLandmarks(const std::vector<generic::UniqueId>& landmark_ids);

  // After the landmark's block left the problem: deletes its visual cost functions (unless the
  // solver problem owned them) and drops its entry; fatal "Key <id> not found in map." without one.
  void DeleteVisualCostFunctions(const generic::UniqueId& landmark_id);

  // Every IMU term gets a new, empty integration record: the next evaluation integrates afresh.
  void ResetImuIntegrationInfos();

  // Sets `manifold` on a block of `problem` unless it already has it; fatal when the block has
  // a different one ("Check failed: current == nullptr || current == manifold ").
  void SetManifold(double* block, ceres::Manifold* manifold);

  std::unique_ptr<ceres::Manifold> first_pose_parameterization;
  std::unique_ptr<ceres::Manifold> pose_parameterization;
  std::unique_ptr<ceres::Manifold> quaternion_parameterization;
  std::unique_ptr<ceres::Manifold> imu_intrinsics_parameterization;
  std::unique_ptr<ceres::LossFunction> visual_loss;
  std::unique_ptr<ceres::LossFunction> photometric_loss;
  std::unique_ptr<ceres::LossFunction> motion_loss;
  const bool owns_cost_functions;
  std::unique_ptr<ceres::Problem> problem;

  IdMap<double*> landmark_id_to_state;
  IdMap<ceres::ResidualBlockId> keyframe_id_to_imu_residual_block;
  IdMap<ceres::CostFunction*> keyframe_id_to_imu_cost_term;
  IdMap<ceres::CostFunction*> keyframe_id_to_gvi_cost_term;
  IdMap<ceres::CostFunction*> keyframe_id_to_motion_cost_term;
  IdMap<std::vector<ceres::CostFunction*>> landmark_id_to_visual_cost_functions;
  // Photometric terms, recorded so that a non-owning container frees them too.
  std::vector<ceres::CostFunction*> photometric_cost_functions;
};

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_VIWLS_PROBLEM_H_
