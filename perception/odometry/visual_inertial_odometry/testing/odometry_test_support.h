#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TESTING_ODOMETRY_TEST_SUPPORT_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TESTING_ODOMETRY_TEST_SUPPORT_H_

// Settings shared by the odometry's tests: the flag defaults of the initial sigmas, an IMU
// integrator with the synthetic world's "phone" noise in the filter's block order, and a filter
// over the synthetic front end's calibration.

#include <memory>
#include <vector>

#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/inertial_processing.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"
#include "testing/synthetic/generator.h"
#include "testing/motion_track_emulator.h"
#include "testing/synthetic_imu_parameters.h"

namespace visual_inertial_odometry {

inline InitializationConfig DefaultInitializationConfig() {
  InitializationConfig config;
  config.initial_gyro_bias_sigma = 0.003490658503988659;
  config.initial_accel_bias_sigma = 0.05;
  config.init_ts_sigma = 0.001;
  return config;
}

// Closed-form integration with the "phone" preset's noise densities and random walks.
inline imu_integrator::ImuIntegratorParameters PhoneImuParameters(double gravity) {
  return testing_util::IntegratorParametersFor(replay::NoiseOf(replay::NoisePreset::kPhone),
                                               gravity);
}

inline imu_integrator::ImuIntegrator PhoneFilterIntegrator(
    double gravity = replay::DefaultGravity()) {
  imu_integrator::ImuIntegrator integrator(PhoneImuParameters(gravity));
  integrator.SetIoVariableOrder(FilterImuVariableOrder());
  return integrator;
}

// The calibration of the synthetic front end (camera 0, the phone IMU, gravity along -z).
inline std::shared_ptr<const calibration_provider::CalibrationProvider>
SyntheticCalibrationProvider() {
  static const auto* provider = new std::shared_ptr<const calibration_provider::CalibrationProvider>(
      testing_vio::MotionTrackEmulator(testing_vio::MotionTrackEmulatorOptions())
          .calibration_provider());
  return *provider;
}

inline std::unique_ptr<VisualInertialFilter> MakeSyntheticFilter(
    const FilterConfig& config, const std::vector<int>& camera_ids = {0}) {
  return std::make_unique<VisualInertialFilter>(SyntheticCalibrationProvider(), config,
                                                DefaultInitializationConfig(), camera_ids);
}

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TESTING_ODOMETRY_TEST_SUPPORT_H_
