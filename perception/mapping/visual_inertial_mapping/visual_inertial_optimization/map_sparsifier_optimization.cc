#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier_optimization.h"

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
  BuildCalibrationParams(cameras, camera_models, &calibration_params_);
  imu_integrator_ = CreateImuIntegrator(imu, cal_provider, &calibration_params_);
}

void MapSparsifierOptimization::UpdateCalibration() {
  CHECK(map_ != nullptr);
  UpdateCameraCalibrationParams(*map_, &calibration_params_);
  CHECK_NE(map_->GetNumImus(), 0u);
  UpdateImuIntegrator(*map_->imus().begin()->second, &calibration_params_, imu_integrator_.get());
}

void MapSparsifierOptimization::MarginalizeImuMeasurements(const KeyframeVector& keyframes) {
  visual_inertial_optimization::MarginalizeImuMeasurements(keyframes, *imu_integrator_,
                                                           map_.get());
}

bool ComputeGviFromMarginProblem(
    ViwlsProblem* margin_problem, const std::vector<double*>* parameter_blocks,
    map_structure::GeneralizedVIConstraint* generalized_vi_constraint) {
  CHECK_NOTNULL(parameter_blocks);
  CHECK_NOTNULL(generalized_vi_constraint);
  CHECK_NOTNULL(margin_problem);
  ceres::Problem::EvaluateOptions options;
  options.parameter_blocks = *parameter_blocks;
  options.apply_loss_function = false;
  options.num_threads = 1;
  std::vector<double> residuals;
  ceres::CRSMatrix crs;
  if (!margin_problem->problem->Evaluate(options, nullptr, &residuals, nullptr, &crs)) {
    LOG(ERROR) << "Margin problem evaluation failed; no constraint stored.";
    return false;
  }
  Eigen::SparseMatrix<double> jacobian;
  CrsMatrixToSparseMatrix(crs, &jacobian);
  const Eigen::SparseMatrix<double> J_keep = jacobian.leftCols(30);
  const Eigen::SparseMatrix<double> J_marg = jacobian.rightCols(jacobian.cols() - 30);
  Eigen::MatrixXd factor = Eigen::MatrixXd::Zero(30, 30);
  Eigen::VectorXd final_res = Eigen::VectorXd::Zero(30);
  if (!ComputeMarginalPrior(J_keep, J_marg,
                            Eigen::Map<const Eigen::VectorXd>(residuals.data(), residuals.size()),
                            &factor, &final_res)) {
    return false;
  }
  generalized_vi_constraint->A = factor;
  generalized_vi_constraint->b = final_res;
  return true;
}

bool MapSparsifierOptimization::ComputeGeneralizedVIConstraint(
    const DPtr<Keyframe>& begin_kf, const DPtr<Keyframe>& end_kf,
    const generic::UniqueId& first_keyframe_id, const Eigen::SparseMatrix<double>& J,
    const Eigen::VectorXd& residual, LandmarkAssociator* landmark_associator,
    std::vector<generic::UniqueId>* marginalized_landmark_ids,
    std::vector<generic::UniqueId>* splitted_landmark_ids) {
  CHECK(begin_kf.IsResident());
  CHECK(end_kf.IsResident());
  CHECK_NOTNULL(marginalized_landmark_ids);
  CHECK_NOTNULL(splitted_landmark_ids);
  CHECK_NOTNULL(landmark_associator);
  marginalized_landmark_ids->clear();
  splitted_landmark_ids->clear();

  KeyframeVector middle_keyframes;
  GetMiddleKeyframes(begin_kf, end_kf, &middle_keyframes);
  for (const DPtr<Keyframe>& kf : {begin_kf, end_kf}) {
    const bool is_first_keyframe_of_trajectory = !kf->incoming_imu_constraint.IsResident();
    CHECK(!is_first_keyframe_of_trajectory);
  }

  // Margin states and blocks: begin, end, then the run in chain order.
  InertialState begin_kf_state;
  InertialState end_kf_state;
  std::vector<InertialState> margin_kf_states(middle_keyframes.size());
  InertialStateFromKeyframe(begin_kf, &begin_kf_state);
  InertialStateFromKeyframe(end_kf, &end_kf_state);
  for (size_t i = 0; i < middle_keyframes.size(); ++i) {
    InertialStateFromKeyframe(middle_keyframes[i], &margin_kf_states[i]);
  }
  std::vector<double*> parameter_blocks = {begin_kf_state.pose, begin_kf_state.speed_and_bias,
                                           end_kf_state.pose, end_kf_state.speed_and_bias};
  for (InertialState& state : margin_kf_states) {
    parameter_blocks.push_back(state.pose);
    parameter_blocks.push_back(state.speed_and_bias);
  }
  if (enable_debug_output_) {
    std::ostringstream line;
    line << "Param: ";
    for (const double* block : parameter_blocks) line << *block << " ";
    LOG(INFO) << line.str();
  }

  ViwlsProblem margin_problem;
  std::vector<InertialState*> chain_states = {&begin_kf_state};
  for (InertialState& state : margin_kf_states) chain_states.push_back(&state);
  chain_states.push_back(&end_kf_state);
  std::vector<ceres::ResidualBlockId> imu_residual_ids;
  AddPrecomputedImuTerms(J, residual, &imu_residual_ids,
                         margin_problem.pose_parameterization.get(), chain_states,
                         margin_problem.problem.get());

  IdMap<size_t> keyframe_id_index_map;
  if (landmark_param_ != kEuclidean) {
    for (size_t i = 0; i < middle_keyframes.size(); ++i) {
      keyframe_id_index_map[middle_keyframes[i].GetId()] = i;
    }
  }
  TemporaryLandmarks temporary_marginal_landmarks;
  temporary_marginal_landmarks.max_load_factor(1.0);
  int num_margin_landmarks = 0;
  int num_margin_landmark_residuals = 0;
  AddMarginLandmarkTerms(landmark_param_, keyframe_id_index_map, first_keyframe_id,
                         middle_keyframes, enable_debug_output_, &margin_kf_states, map_.get(),
                         &parameter_blocks, &temporary_marginal_landmarks, &calibration_params_,
                         &margin_problem, &num_margin_landmarks, &num_margin_landmark_residuals,
                         marginalized_landmark_ids);
  AddBoundaryLandmarkTerms(landmark_param_, begin_kf, &begin_kf_state, keyframe_id_index_map,
                           first_keyframe_id, &margin_kf_states, map_.get(),
                           temporary_marginal_landmarks, &calibration_params_, &margin_problem,
                           splitted_landmark_ids);
  AddBoundaryLandmarkTerms(landmark_param_, end_kf, &end_kf_state, keyframe_id_index_map,
                           first_keyframe_id, &margin_kf_states, map_.get(),
                           temporary_marginal_landmarks, &calibration_params_, &margin_problem,
                           splitted_landmark_ids);

  map_structure::GeneralizedVIConstraint generalized_vi_constraint;
  const bool have_prior =
      ComputeGviFromMarginProblem(&margin_problem, &parameter_blocks, &generalized_vi_constraint);
  if (have_prior) {
    Eigen::Matrix<double, 32, 1> state_estimate;
    state_estimate << InertialStateVector(begin_kf_state), InertialStateVector(end_kf_state);
    map_->AddGeneralizedVIConstraint(begin_kf.GetId(), end_kf.GetId(), state_estimate,
                                     generalized_vi_constraint.b, generalized_vi_constraint.A);
  } else {
    LOG(ERROR) << "No generalized VI constraint from keyframe " << begin_kf.GetId() << " to "
               << end_kf.GetId();
  }

  landmark_associator->RemoveKeyframes(middle_keyframes);
  for (const generic::UniqueId& id : *marginalized_landmark_ids) {
    const DPtr<PointLandmark> landmark_dptr = map_->GetPointLandmark(id);
    map_->RemovePointLandmark(id);
    // Left: this handle and the margin problem's entry; nothing in the map or its keyframes.
    CHECK(!map_->point_landmarks().Has(id));
    CHECK(landmark_dptr->incoming_visual_constraints.empty());
  }
  if (landmark_param_ != kEuclidean) {
    ReanchorInverseDepthLandmarks(landmark_param_, middle_keyframes, map_.get());
  }
  return have_prior;
}

}  // namespace visual_inertial_optimization
