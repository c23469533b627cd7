#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_TEMPORAL_IMU_ERROR_TERM_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_TEMPORAL_IMU_ERROR_TERM_H_

// The IMU term of the visual-inertial problem: integrates its samples whenever the begin state
// (or the calibration) changes. Blocks by mode (see imu_error_term_helper.h):
//   kImuStatesOnly                     begin pose 7, begin speed/bias 9, end pose 7, end sb 9
//   kImuWithIntrinsics                 ... + IMU intrinsics 16
//   kImuWithIntrinsicsAndGSensitivity  ... + IMU intrinsics 16, g-sensitivity 9
//
//   problem.AddResidualBlock(new TemporalImuErrorTerm(samples, &integrator, kImuStatesOnly),
//                            nullptr, pose_0, speed_bias_0, pose_1, speed_bias_1);
//
// The integrator must outlive the term; the samples are copied (at least two, fatal if none).

#include <memory>

#include <ceres/cost_function.h>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/imu_error_term_helper.h"

namespace bundle_error_terms {

class TemporalImuErrorTerm : public ceres::CostFunction {
 public:
  TemporalImuErrorTerm(const engine_data::ImuMeasurementVector& imu_measurements,
                       const imu_integrator::ImuIntegrator* integrator, int mode);

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

  const std::shared_ptr<ImuIntegrationInfo>& integration_info() const {
    return integration_info_;
  }
  // A new, empty record: the next evaluation integrates afresh.
  void ResetIntegrationInfo() { integration_info_ = std::make_shared<ImuIntegrationInfo>(); }

 private:
  engine_data::ImuMeasurementVector imu_measurements_;
  const imu_integrator::ImuIntegrator* integrator_;
  std::shared_ptr<ImuIntegrationInfo> integration_info_;
  int mode_;
};

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_TEMPORAL_IMU_ERROR_TERM_H_
