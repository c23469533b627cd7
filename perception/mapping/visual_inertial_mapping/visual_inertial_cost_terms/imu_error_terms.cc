/*
 * Presents the IMU residual to Ceres as cost functions over the begin and end keyframes' pose and
 * speed/bias blocks. Two of the terms pass each Evaluate to the shared helper along with a record
 * created at construction, which carries the last integration from one call to the next. The third
 * returns a stored residual and Jacobian and integrates nothing. The integrator is dereferenced at
 * evaluation time, so it must outlive the terms that use it.
 */
#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/preintegrated_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/temporal_imu_error_term.h"

namespace bundle_error_terms {

TemporalImuErrorTerm::TemporalImuErrorTerm(
    const engine_data::ImuMeasurementVector& imu_measurements,
    const imu_integrator::ImuIntegrator* integrator, int mode)
    : imu_measurements_(imu_measurements),
      integrator_(CHECK_NOTNULL(integrator)),
      integration_info_(std::make_shared<ImuIntegrationInfo>()),
      mode_(mode) {
  set_num_residuals(15);
  std::vector<int32_t>* sizes = mutable_parameter_block_sizes();
  *sizes = {7, 9, 7, 9};
  // The sizes must follow the order in which the helper indexes the parameters: mode 2 ends up
  // with {7, 9, 7, 9, 16, 9}. An unknown mode is accepted here with four blocks, and Evaluate then
  // returns false.
  if (mode == kImuWithIntrinsics) sizes->push_back(16);
  if (mode == kImuWithIntrinsicsAndGSensitivity) sizes->insert(sizes->end(), {16, 9});
  CHECK(!imu_measurements_.empty()) << "Error adding IMU error term with zero measurements.";
}

bool TemporalImuErrorTerm::Evaluate(double const* const* parameters, double* residuals,
                                    double** jacobians) const {
  // Although Evaluate is const, the record behind the pointer is updated by this call.
  return EvaluateImuErrorTerm(mode_, imu_measurements_, *integrator_, integration_info_.get(),
                              parameters, residuals, jacobians);
}

PreIntegratedImuErrorTerm::PreIntegratedImuErrorTerm(
    const engine_data::ImuMeasurementVector* imu_measurements,
    const imu_integrator::ImuIntegrator* integrator, const Matrix15d& phi, const Matrix15d& gqgt)
    : imu_measurements_(CHECK_NOTNULL(imu_measurements)),
      integrator_(CHECK_NOTNULL(integrator)),
      phi_(phi),
      gqgt_(gqgt),
      integration_info_(std::make_shared<ImuIntegrationInfo>()) {
  CHECK(!imu_measurements_->empty()) << "Error adding IMU error term with zero measurements.";
}

bool PreIntegratedImuErrorTerm::Evaluate(double const* const* parameters, double* residuals,
                                         double** jacobians) const {
  return EvaluatePreIntegratedImuErrorTerm(*imu_measurements_, *integrator_, phi_, gqgt_,
                                           integration_info_.get(), parameters, residuals,
                                           jacobians);
}

PrecomputedIMUErrorTerm::PrecomputedIMUErrorTerm(const Eigen::Matrix<double, 15, 30>& J,
                                                 const Eigen::Matrix<double, 15, 1>& residual,
                                                 const Eigen::Vector4d& q_begin,
                                                 const Eigen::Vector4d& q_end)
    : J_(J), residual_(residual), q_begin_(q_begin), q_end_(q_end) {}

// The output is the same wherever the parameters stand: a linearisation whose rotation columns are
// lifted at q_begin_ and q_end_. Nothing is scaled here, so J_ and residual_ must share one
// whitening beforehand.
bool PrecomputedIMUErrorTerm::Evaluate(double const* const* /*parameters*/, double* residuals,
                                       double** jacobians) const {
  Eigen::Map<Eigen::Matrix<double, 15, 1>>{residuals} = residual_;
  if (jacobians == nullptr) return true;
  const Eigen::Vector4d* q[2] = {&q_begin_, &q_end_};
  for (int k = 0; k < 2; ++k) {
    // J_ orders each keyframe's 15 columns as rotation, position, speed/bias, whereas the helper
    // puts position last. For the end keyframe these are columns 15-17, 18-20 and 21-29.
    const int column = 15 * k;
    if (jacobians[2 * k] != nullptr) {
      Eigen::Matrix<double, 4, 3> P;
      JPLQuaternionPlusJacobian(q[k]->data(), P.data());
      Eigen::Map<Eigen::Matrix<double, 15, 7, Eigen::RowMajor>> pose(jacobians[2 * k]);
      pose.leftCols<4>() = 4.0 * J_.middleCols<3>(column) * P.transpose();
      pose.rightCols<3>() = J_.middleCols<3>(column + 3);
    }
    if (jacobians[2 * k + 1] != nullptr) {
      Eigen::Map<Eigen::Matrix<double, 15, 9, Eigen::RowMajor>>{jacobians[2 * k + 1]} =
          J_.middleCols<9>(column + 6);
    }
  }
  return true;
}

}  // namespace bundle_error_terms
