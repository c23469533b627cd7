#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_SPARSIFIER_PROVIDER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_SPARSIFIER_PROVIDER_H_

// A calibration provider for sparsifier tests: its IMU 100 is the given model and its location is
// the test maps' (the equator), so that the sparsifier's integrator and the formulation's see the
// same noise and g.

#include <memory>

#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/image_processing/camera_models/pinhole_models.h"

namespace visual_inertial_optimization {
namespace viwls_testing {

inline std::shared_ptr<const calibration_provider::CalibrationProvider> ProviderAtTheEquator(
    const imu_toolbox::LinearImuModel& imu) {
  brenvik::QuarloCalibrationConfig<double> config;
  config.id_to_camera[0] = std::make_unique<camera_models::PinholeModel<double>>(
      640, 480, Eigen::Vector4d(500, 500, 320, 240));
  config.id_to_imu[100] = imu;
  config.a_T_b_map[100][0] = geometry_toolbox::TypedTransformation<double>();
  auto provider = std::make_shared<calibration_provider::CalibrationProvider>("", config);
  provider->GetGeoLocation()->SetLatitudeInDegrees(0.0);
  provider->GetGeoLocation()->SetLongitudeInDegrees(0.0);
  provider->GetGeoLocation()->SetAltitudeInMeters(0.0);
  return provider;
}

}  // namespace viwls_testing
}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_TESTING_SPARSIFIER_PROVIDER_H_
