#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_PREINTEGRATED_IMU_ERROR_TERM_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_PREINTEGRATED_IMU_ERROR_TERM_H_

// Two IMU terms over blocks begin pose 7, begin speed/bias 9, end pose 7, end speed/bias 9:
//
// PreIntegratedImuErrorTerm: transition phi and noise gqgt pre-integrated once in the begin IMU
// frame (ImuIntegrator::PreIntegrate over the same samples, with zero gravity); only the state is
// integrated again, with `integrator`, when the begin state changes. The samples are not copied:
// they and the integrator must outlive the term.
//
// PrecomputedIMUErrorTerm: a linearisation made elsewhere. Its residual is the stored one whatever
// the parameters; its Jacobian J (15x30) is taken with respect to
// [dtheta_begin, dp_begin, begin speed/bias, dtheta_end, dp_end, end speed/bias] and reported
// through the pose manifold's lifting at the stored orientations.

#include <memory>

#include <ceres/sized_cost_function.h>
#include <Eigen/Core>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/imu_error_term_helper.h"

namespace bundle_error_terms {

class PreIntegratedImuErrorTerm : public ceres::SizedCostFunction<15, 7, 9, 7, 9> {
 public:
  PreIntegratedImuErrorTerm(const engine_data::ImuMeasurementVector* imu_measurements,
                            const imu_integrator::ImuIntegrator* integrator,
                            const Matrix15d& phi, const Matrix15d& gqgt);

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

  const std::shared_ptr<ImuIntegrationInfo>& integration_info() const {
    return integration_info_;
  }

 private:
  const engine_data::ImuMeasurementVector* imu_measurements_;
  const imu_integrator::ImuIntegrator* integrator_;
  Matrix15d phi_;
  Matrix15d gqgt_;
  std::shared_ptr<ImuIntegrationInfo> integration_info_;
};

class PrecomputedIMUErrorTerm : public ceres::SizedCostFunction<15, 7, 9, 7, 9> {
 public:
  PrecomputedIMUErrorTerm(const Eigen::Matrix<double, 15, 30>& J,
                          const Eigen::Matrix<double, 15, 1>& residual,
                          const Eigen::Vector4d& q_begin, const Eigen::Vector4d& q_end);

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  Eigen::Matrix<double, 15, 30> J_;
  Eigen::Matrix<double, 15, 1> residual_;
  Eigen::Vector4d q_begin_;
  Eigen::Vector4d q_end_;
};

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_PREINTEGRATED_IMU_ERROR_TERM_H_
