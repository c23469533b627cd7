/*
 * Condenses a run of keyframes between two kept ones into a single linear prior on the two, then
 * cleans up the landmarks that were eliminated with the run. ComputeGeneralizedVIConstraint leads:
 * BuildMarginProblem collects states, IMU terms and landmark terms in a Ceres problem,
 * LinearizeMarginProblem evaluates it at the current estimates, and ComputeGviFromMarginProblem
 * eliminates everything but the two end states. The order of the parameter blocks ties these steps
 * together, since the elimination splits the Jacobian by column position. The calibration
 * parameters and the IMU integrator are shared by the methods and can be refreshed from the map.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier_optimization.h"

#include <memory>
#include <sstream>

#include <ceres/ceres.h>
#include <glog/logging.h>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/covariance.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_problem.h"

namespace visual_inertial_optimization {

using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;

MapSparsifierOptimization::MapSparsifierOptimization(
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& cal_provider,
    const std::vector<DPtr<map_structure::Camera>>& cameras,
    const DPtr<imu_toolbox::LinearImuModel>& imu, const CameraModelLookup& camera_models,
    std::shared_ptr<map_structure::Map> map, bool enable_debug_output,
    LandmarkParam landmark_param)
    : map_(std::move(map)),
      enable_debug_output_(enable_debug_output),
      landmark_param_(landmark_param) {
  // The calibration parameters have to be filled first, because the integrator is created from
  // them on the next line.
  BuildCalibrationParams(cameras, camera_models, &calibration_params_);
  imu_integrator_ = CreateImuIntegrator(imu, cal_provider, &calibration_params_);
}

void MapSparsifierOptimization::UpdateCalibration() {
  CHECK(map_ != nullptr);
  UpdateCameraCalibrationParams(*map_, &calibration_params_);
  // The next line dereferences the first IMU of the map, which would be undefined behaviour on an
  // empty container. Any further IMUs are not used here.
  CHECK_NE(map_->GetNumImus(), 0u);
  UpdateImuIntegrator(*map_->imus().begin()->second, &calibration_params_, imu_integrator_.get());
}

void MapSparsifierOptimization::MarginalizeImuMeasurements(const KeyframeVector& keyframes) {
  // The namespace qualifier is required: inside the class the plain name finds this one-argument
  // member, which hides the free function.
  visual_inertial_optimization::MarginalizeImuMeasurements(keyframes, *imu_integrator_,
                                                           map_.get());
}

// Evaluates the problem without solving it, so the states keep their values and become the
// linearization point. On failure it returns false and leaves `system` as it was.
bool LinearizeMarginProblem(ViwlsProblem* margin_problem,
                            const std::vector<double*>& parameter_blocks, MarginSystem* system) {
  CHECK_NOTNULL(margin_problem);
  CHECK_NOTNULL(system);
  ceres::Problem::EvaluateOptions options;
  // The list also sets the column order of the Jacobian, which the split into kept and eliminated
  // columns depends on.
  options.parameter_blocks = parameter_blocks;
  // Residuals and Jacobian come out without the robust loss, so outlier down-weighting does not
  // enter the prior.
  options.apply_loss_function = false;
  options.num_threads = 1;
  std::vector<double> residuals;
  ceres::CRSMatrix crs;
  if (!margin_problem->problem->Evaluate(options, nullptr, &residuals, nullptr, &crs)) {
    LOG(ERROR) << "Margin problem evaluation failed; no constraint stored.";
    return false;
  }
  CrsMatrixToSparseMatrix(crs, &system->jacobian);
  system->residual = Eigen::Map<const Eigen::VectorXd>(residuals.data(), residuals.size());
  return true;
}

bool ComputeGviFromMarginProblem(
    ViwlsProblem* margin_problem, const std::vector<double*>* parameter_blocks,
    map_structure::GeneralizedVIConstraint* generalized_vi_constraint,
    MarginSystem* margin_system) {
  CHECK_NOTNULL(parameter_blocks);
  CHECK_NOTNULL(generalized_vi_constraint);
  CHECK_NOTNULL(margin_problem);
  MarginSystem local_system;
  // A caller that passes `margin_system` receives the linearization, even if the elimination after
  // it fails. Otherwise a local one is used and dropped.
  MarginSystem& system = margin_system != nullptr ? *margin_system : local_system;
  if (!LinearizeMarginProblem(margin_problem, *parameter_blocks, &system)) return false;
  // The first 30 columns belong to the begin and end states, 15 each; all later ones are
  // eliminated. With two middle keyframes and no landmark blocks, the Jacobian has 60 columns, so
  // 30 are kept and 30 eliminated.
  const Eigen::SparseMatrix<double> J_keep = system.jacobian.leftCols(30);
  const Eigen::SparseMatrix<double> J_marg = system.jacobian.rightCols(system.jacobian.cols() - 30);
  Eigen::MatrixXd factor = Eigen::MatrixXd::Zero(30, 30);
  Eigen::VectorXd final_res = Eigen::VectorXd::Zero(30);
  // The constraint is written only after this succeeds, so a false return leaves the caller's
  // object unchanged.
  if (!ComputeMarginalPrior(J_keep, J_marg, system.residual, &factor, &final_res)) return false;
  generalized_vi_constraint->A = factor;
  generalized_vi_constraint->b = final_res;
  return true;
}

// Fills `margin_problem` with states, blocks and residual terms, and both id lists with the
// affected landmarks. The problem refers to the states by raw pointer, so the MarginProblem must
// stay alive and in place for as long as it is evaluated.
void MapSparsifierOptimization::BuildMarginProblem(
    const DPtr<Keyframe>& begin_kf, const DPtr<Keyframe>& end_kf,
    const generic::UniqueId& first_keyframe_id, const Eigen::SparseMatrix<double>& J,
    const Eigen::VectorXd& residual, MarginProblem* margin_problem,
    std::vector<generic::UniqueId>* marginalized_landmark_ids,
    std::vector<generic::UniqueId>* splitted_landmark_ids) {
  CHECK(begin_kf.IsResident());
  CHECK(end_kf.IsResident());
  CHECK_NOTNULL(margin_problem);
  CHECK_NOTNULL(marginalized_landmark_ids);
  CHECK_NOTNULL(splitted_landmark_ids);
  marginalized_landmark_ids->clear();
  splitted_landmark_ids->clear();
  MarginProblem& margin = *margin_problem;

  KeyframeVector& middle_keyframes = margin.middle_keyframes;
  middle_keyframes.clear();
  GetMiddleKeyframes(begin_kf, end_kf, &middle_keyframes);
  for (const DPtr<Keyframe>& kf : {begin_kf, end_kf}) {
    const bool is_first_keyframe_of_trajectory = !kf->incoming_imu_constraint.IsResident();
    // Both ends need a resident incoming IMU constraint, so the first keyframe of a trajectory can
    // be neither begin nor end; passing one aborts.
    CHECK(!is_first_keyframe_of_trajectory);
  }

  // Margin states and blocks: begin, end, then the run in chain order.
  margin.middle_states.assign(middle_keyframes.size(), InertialState());
  InertialStateFromKeyframe(begin_kf, &margin.begin_state);
  InertialStateFromKeyframe(end_kf, &margin.end_state);
  for (size_t i = 0; i < middle_keyframes.size(); ++i) {
    InertialStateFromKeyframe(middle_keyframes[i], &margin.middle_states[i]);
  }
  // The blocks point into the state objects. `middle_states` already has its final size here, and
  // growing it later would leave dangling pointers in this list and in the Ceres problem.
  std::vector<double*>& parameter_blocks = margin.parameter_blocks;
  // The kept states must take the first four places, as they become the leading 30 Jacobian
  // columns.
  parameter_blocks = {margin.begin_state.pose, margin.begin_state.speed_and_bias,
                      margin.end_state.pose, margin.end_state.speed_and_bias};
  for (InertialState& state : margin.middle_states) {
    parameter_blocks.push_back(state.pose);
    parameter_blocks.push_back(state.speed_and_bias);
  }
  if (enable_debug_output_) {
    std::ostringstream line;
    line << "Param: ";
    // Logs just the first value of each block, not the whole block.
    for (const double* block : parameter_blocks) line << *block << " ";
    LOG(INFO) << line.str();
  }

  // IMU terms link neighbours in time, so this list follows the chain and not the block order. For
  // two middle keyframes m0 and m1 the chain is begin, m0, m1, end, while the blocks run begin,
  // end, m0, m1.
  std::vector<InertialState*> chain_states = {&margin.begin_state};
  for (InertialState& state : margin.middle_states) chain_states.push_back(&state);
  chain_states.push_back(&margin.end_state);
  std::vector<ceres::ResidualBlockId> imu_residual_ids;
  AddPrecomputedImuTerms(J, residual, &imu_residual_ids,
                         margin.problem.pose_parameterization.get(), chain_states,
                         margin.problem.problem.get());

  IdMap<size_t> keyframe_id_index_map;
  // The index from keyframe id to position in `middle_states` is filled only for landmark
  // parameterizations other than Euclidean; otherwise the landmark functions receive an empty map.
  if (landmark_param_ != kEuclidean) {
    for (size_t i = 0; i < middle_keyframes.size(); ++i) {
      keyframe_id_index_map[middle_keyframes[i].GetId()] = i;
    }
  }
  margin.temporary_landmarks.max_load_factor(1.0);
  int num_margin_landmarks = 0;
  int num_margin_landmark_residuals = 0;
  // Has to run before the two boundary calls, which read `temporary_landmarks` as input. It is
  // also the only one of the three given `parameter_blocks`; any block it adds must go behind the
  // four leading ones to be eliminated with the middle states.
  AddMarginLandmarkTerms(landmark_param_, keyframe_id_index_map, first_keyframe_id,
                         middle_keyframes, enable_debug_output_, &margin.middle_states, map_.get(),
                         &parameter_blocks, &margin.temporary_landmarks, &calibration_params_,
                         &margin.problem, &num_margin_landmarks, &num_margin_landmark_residuals,
                         marginalized_landmark_ids);
  AddBoundaryLandmarkTerms(landmark_param_, begin_kf, &margin.begin_state, keyframe_id_index_map,
                           first_keyframe_id, &margin.middle_states, map_.get(),
                           margin.temporary_landmarks, &calibration_params_, &margin.problem,
                           splitted_landmark_ids);
  // The same step for the other end of the run. Both calls share one list of split landmark ids,
  // which was cleared at the start.
  AddBoundaryLandmarkTerms(landmark_param_, end_kf, &margin.end_state, keyframe_id_index_map,
                           first_keyframe_id, &margin.middle_states, map_.get(),
                           margin.temporary_landmarks, &calibration_params_, &margin.problem,
                           splitted_landmark_ids);
}

// Returns whether a prior was stored. The cleanup of associator and landmarks runs either way, so
// a false return does not mean that the map is unchanged.
bool MapSparsifierOptimization::ComputeGeneralizedVIConstraint(
    const DPtr<Keyframe>& begin_kf, const DPtr<Keyframe>& end_kf,
    const generic::UniqueId& first_keyframe_id, const Eigen::SparseMatrix<double>& J,
    const Eigen::VectorXd& residual, LandmarkAssociator* landmark_associator,
    std::vector<generic::UniqueId>* marginalized_landmark_ids,
    std::vector<generic::UniqueId>* splitted_landmark_ids, MarginSystem* margin_system) {
  CHECK_NOTNULL(landmark_associator);
  auto margin = std::make_unique<MarginProblem>();
  BuildMarginProblem(begin_kf, end_kf, first_keyframe_id, J, residual, margin.get(),
                     marginalized_landmark_ids, splitted_landmark_ids);

  map_structure::GeneralizedVIConstraint generalized_vi_constraint;
  const bool have_prior = ComputeGviFromMarginProblem(
      &margin->problem, &margin->parameter_blocks, &generalized_vi_constraint, margin_system);
  if (have_prior) {
    // Two full states of 16 values each, against 15 Jacobian columns per state, because the pose
    // parameterization updates a pose with one value fewer than it stores. Nothing has moved the
    // states since the problem was built, so this is the point at which the prior was linearized.
    Eigen::Matrix<double, 32, 1> state_estimate;
    state_estimate << InertialStateVector(margin->begin_state),
        InertialStateVector(margin->end_state);
    // The vector `b` is passed before the matrix `A`.
    map_->AddGeneralizedVIConstraint(begin_kf.GetId(), end_kf.GetId(), state_estimate,
                                     generalized_vi_constraint.b, generalized_vi_constraint.A);
  } else {
    LOG(ERROR) << "No generalized VI constraint from keyframe " << begin_kf.GetId() << " to "
               << end_kf.GetId();
  }

  landmark_associator->RemoveKeyframes(margin->middle_keyframes);
  for (const generic::UniqueId& id : *marginalized_landmark_ids) {
    // Taking the handle before the removal keeps the landmark alive, so that its visual
    // constraints can still be checked once the map has let go of it.
    const DPtr<PointLandmark> landmark_dptr = map_->GetPointLandmark(id);
    map_->RemovePointLandmark(id);
    // Left: this handle and the margin problem's entry; nothing in the map or its keyframes.
    CHECK(!map_->point_landmarks().Has(id));
    CHECK(landmark_dptr->incoming_visual_constraints.empty());
  }
  // Runs after the eliminated landmarks have left the map, so they are no longer there to be
  // re-anchored. Euclidean landmarks skip this step.
  if (landmark_param_ != kEuclidean) {
    ReanchorInverseDepthLandmarks(landmark_param_, margin->middle_keyframes, map_.get());
  }
  return have_prior;
}

}  // namespace visual_inertial_optimization
