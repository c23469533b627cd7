/*
 * Creates and empties a ceres::Problem together with the id-keyed records of the cost terms added
 * to it. Construction and destruction both go through Reset, so the rule for who frees the cost
 * functions sits there: the solver problem when owns_cost_functions is set, otherwise this
 * container. Removal of a landmark follows the same rule and must detach the block from the solver
 * before the terms are freed.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_problem.h"

#include <ceres/cost_function.h>
#include <ceres/loss_function.h>
#include <ceres/problem.h>

#include "base/commandlineflags/commandlineflags.h"
#include "base/generic/map_util.h"
#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/imu_intrinsics_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/temporal_imu_error_term.h"

DECLARE_double(VIWLS_keypoint_pixel_sigma);

namespace visual_inertial_optimization {
namespace {

template <typename T>
void InitIndex(IdMap<T>* index) {
  index->max_load_factor(1.0f);
}

}  // namespace

ViwlsProblem::ViwlsProblem(bool owns_cost_functions)
    : first_pose_parameterization(bundle_error_terms::CreateFirstPoseManifold()),
      pose_parameterization(bundle_error_terms::CreatePoseManifold()),
      quaternion_parameterization(new bundle_error_terms::JPLQuaternionParameterization),
      imu_intrinsics_parameterization(new bundle_error_terms::IMUIntrinsicsParameterization),
      visual_loss(new ceres::HuberLoss(3.0 * FLAGS_VIWLS_keypoint_pixel_sigma)),
      photometric_loss(new ceres::HuberLoss(60.0)),
      motion_loss(new ceres::HuberLoss(0.3)),
      owns_cost_functions(owns_cost_functions) {
  InitIndex(&landmark_id_to_state);
  InitIndex(&keyframe_id_to_imu_residual_block);
  InitIndex(&keyframe_id_to_imu_cost_term);
  InitIndex(&keyframe_id_to_gvi_cost_term);
  InitIndex(&keyframe_id_to_motion_cost_term);
  InitIndex(&landmark_id_to_visual_cost_functions);
  // On this first call the indices are empty and there is no old problem, so it just creates one.
  Reset();
}

ViwlsProblem::~ViwlsProblem() {
  // Frees the recorded terms of a non-owning container, but leaves a fresh empty problem, which
  // the next line destroys.
  Reset();
  problem.reset();
}

void ViwlsProblem::Reset() {
  ceres::Problem::Options options;
  options.cost_function_ownership =
      owns_cost_functions ? ceres::TAKE_OWNERSHIP : ceres::DO_NOT_TAKE_OWNERSHIP;
  options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  // Ceres then tracks the residuals of each parameter block, so RemoveParameterBlock need not scan
  // the whole problem; it costs some memory.
  options.enable_fast_removal = true;
  options.disable_all_safety_checks = false;
  // The old problem goes only once the new one exists; an owning one deletes its terms then.
  std::unique_ptr<ceres::Problem> fresh(new ceres::Problem(options));
  problem.swap(fresh);
  fresh.reset();

  // If the solver problem owned the terms, the indices now hold dangling pointers, which may be
  // cleared but not followed.
  if (!owns_cost_functions) {
    for (auto* index : {&keyframe_id_to_imu_cost_term, &keyframe_id_to_gvi_cost_term,
                        &keyframe_id_to_motion_cost_term}) {
      for (auto& entry : *index) delete entry.second;
    }
    for (auto& entry : landmark_id_to_visual_cost_functions) {
      for (ceres::CostFunction* cost : entry.second) delete cost;
    }
    for (ceres::CostFunction* cost : photometric_cost_functions) delete cost;
  }
  landmark_id_to_state.clear();
  keyframe_id_to_imu_residual_block.clear();
  keyframe_id_to_imu_cost_term.clear();
  keyframe_id_to_gvi_cost_term.clear();
  keyframe_id_to_motion_cost_term.clear();
  landmark_id_to_visual_cost_functions.clear();
  photometric_cost_functions.clear();
}

void ViwlsProblem::RemoveLandmarks(const std::vector<generic::UniqueId>& landmark_ids) {
  for (const generic::UniqueId& id : landmark_ids) {
    auto iter = landmark_id_to_state.find(id);
    if (iter == landmark_id_to_state.end()) continue;
    CHECK(problem->HasParameterBlock(iter->second));
    // Takes the landmark's residuals out too, so nothing in the solver refers to the cost
    // functions deleted two steps later. A repeated id finds no entry the second time and is
    // skipped.
    problem->RemoveParameterBlock(iter->second);
    landmark_id_to_state.erase(iter);
    DeleteVisualCostFunctions(id);
  }
  // Holds when landmarks with a block and landmarks with recorded terms match one to one; it
  // compares counts, not ids.
  CHECK_EQ(landmark_id_to_state.size(), landmark_id_to_visual_cost_functions.size());
}

void ViwlsProblem::DeleteVisualCostFunctions(const generic::UniqueId& landmark_id) {
  const std::vector<ceres::CostFunction*>& costs =
      generic::GetValueOrDie(landmark_id_to_visual_cost_functions, landmark_id);
  // An owning solver problem has already deleted them with the landmark's block.
  if (!owns_cost_functions) {
    for (ceres::CostFunction* cost : costs) delete cost;
  }
  // Has to come last, since costs refers into this entry.
  landmark_id_to_visual_cost_functions.erase(landmark_id);
}

void ViwlsProblem::ResetImuIntegrationInfos() {
  for (auto& entry : keyframe_id_to_imu_cost_term) {
    auto* term = dynamic_cast<bundle_error_terms::TemporalImuErrorTerm*>(entry.second);
    CHECK(term != nullptr) << "IMU index holds a term that is not a TemporalImuErrorTerm.";
    term->ResetIntegrationInfo();
  }
}

void ViwlsProblem::SetManifold(double* block, ceres::Manifold* manifold) {
  const ceres::Manifold* current = problem->GetManifold(block);
  // Compares addresses, so a second manifold object of the same type is fatal as well.
  CHECK(current == nullptr || current == manifold);
  if (current == nullptr) problem->SetManifold(block, manifold);
}

}  // namespace visual_inertial_optimization
