/*
 * Turns the IMU samples between keyframes into linear least-squares terms and reduces such terms
 * to a prior on the variables that stay. Keyframe states are copied into local buffers, evaluated
 * in short-lived Ceres problems, and the resulting Jacobians go into the map as constraints or
 * back to the caller for a whole chain. A chain Jacobian can later be split into one precomputed
 * term per keyframe pair. The remaining functions keep the calibration record and the IMU
 * integrator in step and follow the IMU links from keyframe to keyframe. A state is stored as 16
 * numbers but has 15 Jacobian columns, since a pose of 7 numbers has 6 degrees of freedom.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier_helper.h"

#include <memory>

#include <Eigen/CholmodSupport>
#include <Eigen/Jacobi>
#include <ceres/ceres.h>
#include <glog/logging.h>

#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/imu_error_term_helper.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/preintegrated_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/temporal_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/covariance.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/sensor_calibration.h"

namespace visual_inertial_optimization {

using map_structure::DPtr;
using map_structure::Keyframe;

namespace {

// The manifold is a local of the caller and outlives the problem.
ceres::Problem::Options LocalProblemOptions() {
  ceres::Problem::Options options;
  // By default Ceres deletes the manifold together with the problem, and the caller's unique_ptr
  // would then delete it a second time.
  options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  return options;
}

ceres::Problem::EvaluateOptions EvaluateOptionsWithoutLoss() {
  ceres::Problem::EvaluateOptions options;
  options.apply_loss_function = false;
  options.num_threads = 1;
  return options;
}

void SetManifoldOnce(double* block, ceres::Manifold* manifold, ceres::Problem* problem) {
  // An inner keyframe of a chain is the end of one pair and the start of the next, so its pose
  // block comes through here twice. The block must already belong to the problem, because Ceres
  // aborts when asked for the manifold of an unknown block.
  if (problem->GetManifold(block) != manifold) problem->SetManifold(block, manifold);
}

}  // namespace

void BuildCalibrationParams(const std::vector<DPtr<map_structure::Camera>>& cameras,
                            const CameraModelLookup& camera_models,
                            CalibrationParams* calibration_params) {
  CHECK_NOTNULL(calibration_params);
  for (const DPtr<map_structure::Camera>& camera : cameras) {
    CHECK(camera.IsResident());
    CameraCalibrationParams record;
    record.I_p_C = camera->I_T_C.translation();
    record.I_q_C = camera->I_T_C.quaternion();
    record.intrinsics = camera->params();
    // A camera without an entry in the lookup is still recorded, with camera_model left at its
    // default.
    const auto model = camera_models.find(camera.GetId());
    if (model != camera_models.end()) record.camera_model = model->second;
    calibration_params->cameras[camera.GetId()] = std::move(record);
  }
}

// Only the extrinsics are refreshed from the map; the intrinsics and camera_model of an existing
// record keep their values.
void UpdateCameraCalibrationParams(const map_structure::Map& map,
                                   CalibrationParams* calibration_params) {
  CHECK_NOTNULL(calibration_params);
  for (auto camera_it = map.cameras().begin(); camera_it != map.cameras().end(); ++camera_it) {
    const DPtr<map_structure::Camera>& camera = camera_it->second;
    CHECK(camera.IsResident());
    CameraCalibrationParams& record = calibration_params->cameras[camera_it->first];
    record.I_p_C = camera->I_T_C.translation();
    record.I_q_C = camera->I_T_C.quaternion();
  }
}

const CameraCalibrationParams& GetCameraCalibration(const CalibrationParams& calibration_params,
                                                    const generic::UniqueId& camera_id) {
  const IdMap<CameraCalibrationParams>& map = calibration_params.cameras;
  const auto it = map.find(camera_id);
  CHECK(it != map.end()) << "Key " << camera_id << " not found in map.";
  return it->second;
}

CameraCalibrationParams* GetCameraCalibration(CalibrationParams* calibration_params,
                                              const generic::UniqueId& camera_id) {
  CHECK_NOTNULL(calibration_params);
  // The cast is valid because the caller handed in a mutable object; it lets both overloads share
  // one lookup and one missing-key check.
  return const_cast<CameraCalibrationParams*>(
      &GetCameraCalibration(*static_cast<const CalibrationParams*>(calibration_params), camera_id));
}

// Combines two sources: scale, misalignment and gyro-to-accelerometer rotation come from the map's
// `imu`, while noise sigmas and gravity come from the provider. The intrinsic matrices are also
// stored in calibration_params, so the record and the integrator start out equal.
std::shared_ptr<imu_integrator::ImuIntegrator> CreateImuIntegrator(
    const DPtr<imu_toolbox::LinearImuModel>& imu,
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& cal_provider,
    CalibrationParams* calibration_params) {
  CHECK(imu.IsResident());
  CHECK(cal_provider);
  CHECK_NOTNULL(calibration_params);
  calibration_params->gyro_intrinsics =
      InverseScaleMisalignmentMatrix(imu->gyro_scale(), imu->gyro_misalignment());
  calibration_params->accel_intrinsics =
      AccelIntrinsicsMatrix(imu->accel_scale(), imu->accel_misalignment(), imu->gyro_q_accel());
  const imu_toolbox::LinearImuModel device_imu = cal_provider->GetImuModel(100);
  imu_integrator::ImuIntegratorParameters parameters;
  parameters.closed_form_quaternion_integration = true;
  parameters.closed_form_state_integration = true;
  parameters.gyro_noise_sigma = device_imu.gyro_noise_sigma();
  parameters.gyro_bias_sigma = device_imu.gyro_bias_sigma();
  parameters.accel_noise_sigma = device_imu.accel_noise_sigma();
  parameters.accel_bias_sigma = device_imu.accel_bias_sigma();
  parameters.gravity = cal_provider->GetGravity();
  return std::make_shared<imu_integrator::ImuIntegrator>(
      parameters, calibration_params->gyro_intrinsics, calibration_params->accel_intrinsics);
}

// Replaces the intrinsic matrices in both places at once; noise and gravity stay as
// CreateImuIntegrator set them.
void UpdateImuIntegrator(const imu_toolbox::LinearImuModel& imu,
                         CalibrationParams* calibration_params,
                         imu_integrator::ImuIntegrator* imu_integrator) {
  CHECK(calibration_params != nullptr);
  CHECK(imu_integrator != nullptr);
  calibration_params->gyro_intrinsics =
      InverseScaleMisalignmentMatrix(imu.gyro_scale(), imu.gyro_misalignment());
  calibration_params->accel_intrinsics =
      AccelIntrinsicsMatrix(imu.accel_scale(), imu.accel_misalignment(), imu.gyro_q_accel());
  imu_integrator->SetIntrinsicMatrices(calibration_params->gyro_intrinsics,
                                       calibration_params->accel_intrinsics);
}

void CrsToDense(const ceres::CRSMatrix& ceres_mat, Eigen::MatrixXd* eigen_mat) {
  CHECK_NOTNULL(eigen_mat);
  CHECK_EQ(ceres_mat.num_cols, eigen_mat->cols());
  CHECK_EQ(ceres_mat.num_rows, eigen_mat->rows());
  // Only stored entries are written below, so the rest must be zeroed first. The entries of row i
  // lie at rows[i] up to but excluding rows[i + 1]: with rows {0, 2, 3}, row 0 takes entries 0 and
  // 1 and row 1 takes entry 2.
  eigen_mat->setZero();
  for (int i = 0; i < ceres_mat.num_rows; ++i) {
    for (int k = ceres_mat.rows[i]; k < ceres_mat.rows[i + 1]; ++k) {
      (*eigen_mat)(i, ceres_mat.cols[k]) = ceres_mat.values[k];
    }
  }
}

// Fills the caller's buffers in place. Ceres keeps raw pointers to these arrays, so a state must
// not move while a problem uses it.
void InertialStateFromKeyframe(const DPtr<Keyframe>& keyframe, InertialState* inertial_state) {
  CHECK_NOTNULL(inertial_state);
  CHECK(keyframe.IsResident());
  const InertialState state = MakeInertialState(keyframe);
  std::copy(state.pose, state.pose + 7, inertial_state->pose);
  std::copy(state.speed_and_bias, state.speed_and_bias + 9, inertial_state->speed_and_bias);
}

ceres::ResidualBlockId AddImuTerm(const DPtr<Keyframe>& curr_kf, const DPtr<Keyframe>& next_kf,
                                  const imu_integrator::ImuIntegrator& integrator,
                                  ceres::Manifold* pose_parameterization,
                                  InertialState* curr_inertial_state,
                                  InertialState* next_inertial_state, ceres::Problem* problem) {
  CHECK(curr_kf.IsResident());
  CHECK(next_kf.IsResident());
  CHECK(curr_kf->incoming_imu_constraint.IsResident())
      << "This method does not support the very first keyframe.";
  CHECK_NOTNULL(curr_inertial_state);
  CHECK_NOTNULL(next_inertial_state);
  CHECK_NOTNULL(pose_parameterization);
  CHECK_NOTNULL(problem);
  CHECK_LT(curr_kf->timestamp, next_kf->timestamp);
  const engine_data::ImuMeasurementVector& samples = curr_kf->imu_constraint.imu_measurements;
  CHECK(!samples.empty());
  // The samples must span the interval exactly: for keyframes at times 10 and 20 the first sample
  // is at 10 and the last at 20. Otherwise the term would integrate over a different interval than
  // the one between the two states.
  CHECK_EQ(curr_kf->timestamp, curr_kf->imu_constraint.imu_measurements.front().timestamp);
  CHECK_EQ(next_kf->timestamp, curr_kf->imu_constraint.imu_measurements.back().timestamp);
  ceres::CostFunction* cost = new bundle_error_terms::TemporalImuErrorTerm(
      samples, &integrator, bundle_error_terms::kImuStatesOnly);
  const ceres::ResidualBlockId id = problem->AddResidualBlock(
      cost, nullptr, curr_inertial_state->pose, curr_inertial_state->speed_and_bias,
      next_inertial_state->pose, next_inertial_state->speed_and_bias);
  // Follows AddResidualBlock because that call is what registers the pose blocks with the problem.
  SetManifoldOnce(curr_inertial_state->pose, pose_parameterization, problem);
  SetManifoldOnce(next_inertial_state->pose, pose_parameterization, problem);
  return id;
}

// A and b are written only on success, so a caller that gets false still has its old values.
bool LinearizeImuConstraint(const DPtr<Keyframe>& curr_kf, const DPtr<Keyframe>& next_kf,
                            const imu_integrator::ImuIntegrator& integrator,
                            Eigen::Matrix<double, 15, 30>* A, Eigen::Matrix<double, 15, 1>* b) {
  CHECK(curr_kf.IsResident());
  CHECK(next_kf.IsResident());
  CHECK(curr_kf->incoming_imu_constraint.IsResident())
      << "This method does not support integration of the very first keyframe.";
  CHECK_NOTNULL(A);
  CHECK_NOTNULL(b);
  const std::unique_ptr<ceres::Manifold> pose_manifold = bundle_error_terms::CreatePoseManifold();
  ceres::Problem problem(LocalProblemOptions());
  InertialState curr_state;
  InertialState next_state;
  InertialStateFromKeyframe(curr_kf, &curr_state);
  InertialStateFromKeyframe(next_kf, &next_state);
  const ceres::ResidualBlockId id = AddImuTerm(curr_kf, next_kf, integrator, pose_manifold.get(),
                                               &curr_state, &next_state, &problem);

  ceres::Problem::EvaluateOptions options = EvaluateOptionsWithoutLoss();
  // This order fixes the columns of A: current pose 0 to 5, current speed and bias 6 to 14, next
  // pose 15 to 20, next speed and bias 21 to 29.
  options.parameter_blocks = {curr_state.pose, curr_state.speed_and_bias, next_state.pose,
                              next_state.speed_and_bias};
  options.residual_blocks = {id};
  std::vector<double> residuals;
  ceres::CRSMatrix jacobian;
  const bool evaluated = problem.Evaluate(options, nullptr, &residuals, nullptr, &jacobian);
  if (!evaluated) {
    LOG(ERROR) << "IMU linearisation failed for keyframe " << curr_kf.GetId().ToString();
    return false;
  }
  Eigen::MatrixXd dense(15, 30);
  CrsToDense(jacobian, &dense);
  const Eigen::Map<const Eigen::Matrix<double, 15, 1>> r(residuals.data());
  if (!dense.allFinite() || !r.allFinite()) {
    LOG(ERROR) << "IMU linearisation of keyframe " << curr_kf.GetId().ToString()
               << " is not finite";
    return false;
  }
  *A = dense;
  *b = r;
  return true;
}

void MarginalizeImuMeasurements(const KeyframeVector& keyframes,
                                const imu_integrator::ImuIntegrator& integrator,
                                map_structure::Map* map) {
  CHECK_NOTNULL(map);
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty vector. Fewer than
  // two keyframes means no work.
  for (size_t i = 0; i + 1 < keyframes.size(); ++i) {
    const DPtr<Keyframe>& curr_kf = keyframes[i];
    const DPtr<Keyframe>& next_kf = keyframes[i + 1];
    CHECK(curr_kf.IsResident());
    // AddImuTerm aborts on either condition, so such pairs are passed over here.
    if (!curr_kf->incoming_imu_constraint.IsResident() ||
        curr_kf->imu_constraint.imu_measurements.empty()) {
      continue;
    }
    Eigen::Matrix<double, 15, 30> A_imu;
    Eigen::Matrix<double, 15, 1> b_imu;
    // The pair keeps its samples, so the map stays usable without the constraint.
    if (!LinearizeImuConstraint(curr_kf, next_kf, integrator, &A_imu, &b_imu)) continue;
    Eigen::Matrix<double, 30, 30> A = Eigen::Matrix<double, 30, 30>::Zero();
    Eigen::Matrix<double, 30, 1> b = Eigen::Matrix<double, 30, 1>::Zero();
    // The constraint is passed to the map as a square 30x30 system, but one IMU pair yields only
    // 15 rows. They fill rows 15 to 29; the zero rows above add nothing to the cost, so the
    // least-squares problem is unchanged.
    A.bottomRows<15>() = A_imu;
    b.tail<15>() = b_imu;
    Eigen::Matrix<double, 32, 1> state_estimate;
    // These are the states at which A_imu and b_imu were evaluated, 16 numbers for each keyframe.
    // A linear constraint has meaning only relative to that point.
    state_estimate << InertialStateVector(MakeInertialState(curr_kf)),
        InertialStateVector(MakeInertialState(next_kf));
    map->AddGeneralizedVIConstraint(curr_kf.GetId(), next_kf.GetId(), state_estimate, b, A);
  }
}

// Evaluates the whole chain in one problem. When each pair has samples, n keyframes give 15(n - 1)
// rows and 15n columns, so four keyframes give a 45x60 matrix.
Eigen::SparseMatrix<double> ComputeImuJacobians(const KeyframeVector& keyframes,
                                                const imu_integrator::ImuIntegrator& integrator,
                                                Eigen::VectorXd* residual) {
  CHECK_NOTNULL(residual);
  CHECK_GT(keyframes.size(), 1u);
  CHECK(keyframes.front()->incoming_imu_constraint.IsResident())
      << "This function does not support the first pose of the system";
  const std::unique_ptr<ceres::Manifold> pose_manifold = bundle_error_terms::CreatePoseManifold();
  ceres::Problem problem(LocalProblemOptions());
  // Sized up front, because the problem holds pointers into the elements and growing the vector
  // would invalidate them.
  std::vector<InertialState> states(keyframes.size());
  for (size_t i = 0; i < keyframes.size(); ++i) InertialStateFromKeyframe(keyframes[i], &states[i]);
  for (size_t i = 0; i + 1 < keyframes.size(); ++i) {
    if (keyframes[i]->imu_constraint.imu_measurements.empty()) continue;
    AddImuTerm(keyframes[i], keyframes[i + 1], integrator, pose_manifold.get(), &states[i],
               &states[i + 1], &problem);
  }
  std::vector<double> residuals;
  ceres::CRSMatrix jacobian;
  // No block lists are given, so Ceres orders rows and columns as the blocks were added. Adding
  // the pairs in chain order therefore yields the layout that AddPrecomputedImuTerms slices.
  const bool eval_result =
      problem.Evaluate(EvaluateOptionsWithoutLoss(), nullptr, &residuals, nullptr, &jacobian);
  CHECK(eval_result) << "IMU Jacobian evaluation failed";
  *residual = Eigen::Map<const Eigen::VectorXd>(residuals.data(), residuals.size());
  Eigen::SparseMatrix<double> J;
  CrsMatrixToSparseMatrix(jacobian, &J);
  return J;
}

// Undoes the stacking of ComputeImuJacobians by adding one residual block per neighbouring pair.
// The states must come in the column order of J, and the new ids are appended to residual_ids.
void AddPrecomputedImuTerms(const Eigen::SparseMatrix<double>& J, const Eigen::VectorXd& residual,
                            std::vector<ceres::ResidualBlockId>* residual_ids,
                            ceres::Manifold* pose_parameterization,
                            const std::vector<InertialState*>& inertial_states,
                            ceres::Problem* problem) {
  CHECK_NOTNULL(pose_parameterization);
  CHECK_NOTNULL(residual_ids);
  CHECK_NOTNULL(problem);
  CHECK_GT(inertial_states.size(), 1u);
  const size_t num_residual_blocks = inertial_states.size() - 1;
  CHECK_EQ(static_cast<size_t>(J.rows()), 15 * num_residual_blocks);
  CHECK_EQ(J.rows(), residual.rows());
  CHECK_EQ(static_cast<size_t>(J.cols()), 15 * inertial_states.size());
  for (size_t i = 0; i < num_residual_blocks; ++i) {
    InertialState* curr_inertial_state = CHECK_NOTNULL(inertial_states[i]);
    InertialState* next_inertial_state = CHECK_NOTNULL(inertial_states[i + 1]);
    // Pair i owns rows 15i to 15i + 14 and columns 15i to 15i + 29; for i = 2 that is rows 30 to
    // 44 and columns 30 to 59. Neighbouring pairs overlap by 15 columns, the state they share.
    const Eigen::Matrix<double, 15, 30> J_block = Eigen::MatrixXd(J.block(15 * i, 15 * i, 15, 30));
    ceres::CostFunction* cost = new bundle_error_terms::PrecomputedIMUErrorTerm(
        J_block, residual.segment<15>(15 * i),
        Eigen::Map<const Eigen::Vector4d>(curr_inertial_state->I_q_G()),
        Eigen::Map<const Eigen::Vector4d>(next_inertial_state->I_q_G()));
    const ceres::ResidualBlockId block_id = problem->AddResidualBlock(
        cost, nullptr, curr_inertial_state->pose, curr_inertial_state->speed_and_bias,
        next_inertial_state->pose, next_inertial_state->speed_and_bias);
    CHECK_NOTNULL(block_id);
    residual_ids->push_back(block_id);
    SetManifoldOnce(curr_inertial_state->pose, pose_parameterization, problem);
    SetManifoldOnce(next_inertial_state->pose, pose_parameterization, problem);
  }
}

// Brings A to upper triangular form in place and applies the same rotations to b. Rotations
// preserve length, so the cost of the system is the same for any solution. Two stacked entries 3
// and 4, for example, become 5 and 0.
void GivensTriangularize(Eigen::MatrixXd* A, Eigen::VectorXd* b) {
  CHECK_NOTNULL(A);
  CHECK_NOTNULL(b);
  CHECK_EQ(A->rows(), b->rows());
  const Eigen::Index rows = A->rows();
  const Eigen::Index cols = A->cols();
  Eigen::JacobiRotation<double> rotation;
  for (Eigen::Index i = 0; i < cols; ++i) {
    // Works upwards from the last row, each step clearing entry (j + 1, i) against the row above.
    // The index is signed, so j can drop to -1 and end the loop when i is 0.
    for (Eigen::Index j = rows - 2; j >= i; --j) {
      rotation.makeGivens((*A)(j, i), (*A)(j + 1, i));
      // Columns left of i are already cleared in both rows, so the rotation can start at column i.
      A->block(j, i, 2, cols - i).applyOnTheLeft(0, 1, rotation.adjoint());
      b->segment<2>(j).applyOnTheLeft(0, 1, rotation.adjoint());
    }
  }
}

// Eliminates the marginalised variables and returns a square factor and residual for the kept
// ones. With J_keep = [1; 0], J_marg = [1; 1] and residual = [2; 0], H_mm is 2, X is 0.5 and x_m
// is 1. That leaves J_reduced = [0.5; -0.5] and r_reduced = [1; -1], which triangularise to
// magnitudes of about 0.707 and 1.414. The squared factor, 0.5, equals the Schur complement 1 -
// 1/2.
bool ComputeMarginalPrior(const Eigen::SparseMatrix<double>& J_keep,
                          const Eigen::SparseMatrix<double>& J_marg,
                          const Eigen::VectorXd& residual, Eigen::MatrixXd* factor_out,
                          Eigen::VectorXd* final_res_out) {
  Eigen::MatrixXd& factor = *CHECK_NOTNULL(factor_out);
  Eigen::VectorXd& final_res = *CHECK_NOTNULL(final_res_out);
  CHECK_EQ(factor.cols(), factor.rows());
  CHECK_EQ(factor.cols(), final_res.rows());
  CHECK_EQ(factor.cols(), J_keep.cols());
  CHECK_EQ(J_keep.rows(), J_marg.rows());
  CHECK_EQ(J_keep.rows(), residual.rows());
  const Eigen::Index n = J_keep.cols();

  const Eigen::SparseMatrix<double> J_marg_t = J_marg.transpose();
  const Eigen::SparseMatrix<double> H_mm = J_marg_t * J_marg;
  const Eigen::SparseMatrix<double> H_mk = J_marg_t * J_keep;

  Eigen::CholmodSimplicialLDLT<Eigen::SparseMatrix<double>> solver;
  // H_mm has to be invertible; a marginalised variable that no row constrains makes it singular.
  solver.compute(H_mm);
  if (solver.info() != Eigen::Success) {
    LOG(ERROR) << "Marginal prior: factorisation of the marginalised block failed";
    return false;
  }
  const Eigen::MatrixXd X = solver.solve(Eigen::MatrixXd(H_mk));
  const Eigen::VectorXd g = J_marg_t * residual;
  const Eigen::VectorXd x_m = solver.solve(g);
  if (solver.info() != Eigen::Success) {
    LOG(ERROR) << "Marginal prior: solve with the marginalised block failed";
    return false;
  }

  // Removes from J_keep and the residual the part that the marginalised variables can explain.
  // Reducing the rows themselves gives the square root directly, without factorising a difference
  // of Hessians.
  Eigen::MatrixXd J_reduced = Eigen::MatrixXd(J_keep) - J_marg * X;
  Eigen::VectorXd r_reduced = residual - J_marg * x_m;
  GivensTriangularize(&J_reduced, &r_reduced);

  const Eigen::Index top = std::min(n, J_reduced.rows());
  Eigen::MatrixXd new_factor = Eigen::MatrixXd::Zero(n, n);
  // With more than n rows, those below n carry only a constant cost and are dropped. With fewer,
  // say 10 rows for n = 30, the last 20 rows stay zero and express no information. The triangular
  // view also discards rounding residue below the diagonal.
  new_factor.topRows(top) = J_reduced.topRows(top).triangularView<Eigen::Upper>();
  Eigen::VectorXd new_res = Eigen::VectorXd::Zero(n);
  new_res.head(top) = r_reduced.head(top);
  if (!new_factor.allFinite() || !new_res.allFinite()) {
    LOG(ERROR) << "Marginal prior is not finite";
    return false;
  }
  // The outputs change only after all checks have passed, so a false return leaves them untouched.
  factor = new_factor;
  final_res = new_res;
  return true;
}

// Appends the keyframes strictly between the two ends by following each keyframe's IMU link. For a
// chain 4, 5, 6, 7 it pushes 5, 6 and 7 and then drops 7. end_kf must be reachable from begin_kf;
// a link that is not resident aborts.
void GetMiddleKeyframes(const DPtr<Keyframe>& begin_kf, const DPtr<Keyframe>& end_kf,
                        KeyframeVector* middle_keyframes) {
  CHECK(begin_kf.IsResident());
  CHECK(end_kf.IsResident());
  CHECK_NOTNULL(middle_keyframes);
  const size_t first = middle_keyframes->size();
  DPtr<Keyframe> curr_kf = begin_kf;
  while (curr_kf.GetId() != end_kf.GetId()) {
    curr_kf = curr_kf->imu_constraint.end_keyframe;
    CHECK(curr_kf.IsResident());
    middle_keyframes->push_back(curr_kf);
  }
  // When begin_kf equals end_kf nothing was pushed, and an unconditional pop would remove an
  // element the caller had put there.
  if (middle_keyframes->size() > first) middle_keyframes->pop_back();
}

}  // namespace visual_inertial_optimization
