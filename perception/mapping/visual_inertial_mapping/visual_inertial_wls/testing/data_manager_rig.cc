/*
 * Builds a calibration of one camera and one IMU for data manager tests, taking both models from
 * WorldCalibration and setting only its own camera offset.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/data_manager_rig.h"

#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/viwls_driver_rig.h"

namespace viwls_testing {

std::shared_ptr<calibration_provider::CalibrationProvider> MergeableCalibration() {
  const std::shared_ptr<calibration_provider::CalibrationProvider> world = WorldCalibration();
  brenvik::QuarloCalibrationConfig<double> config;
  config.id_to_camera[0] = world->GetCameraModel(0).Clone();
  config.id_to_imu[100] = world->GetImuModel(100);
  // The quaternion has w last, so this is no rotation and an offset along x.
  config.a_T_b_map[100][0] = geometry_toolbox::TypedTransformation<double>(
      Eigen::Vector4d(0.0, 0.0, 0.0, 1.0), Eigen::Vector3d(1e-6, 0.0, 0.0));
  return std::make_shared<calibration_provider::CalibrationProvider>("", config);
}

}  // namespace viwls_testing
