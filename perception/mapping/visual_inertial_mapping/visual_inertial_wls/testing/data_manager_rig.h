#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_TESTING_DATA_MANAGER_RIG_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_TESTING_DATA_MANAGER_RIG_H_

// Test support for the data manager over the revisit world.
//
//   auto manager = std::make_unique<DataManager>(config, viwls_testing::MergeableCalibration(),
//                                                rig.loop_closure_files.get(), {0}, dataset_id);

#include <memory>

#include "perception/calibration/calibration_provider/calibration_provider.h"

namespace viwls_testing {

// The world's calibration with the camera a micron off the device's centre: the merge's queries
// need extrinsics other than the identity, and a micron is far below the world's noise.
std::shared_ptr<calibration_provider::CalibrationProvider> MergeableCalibration();

}  // namespace viwls_testing

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_TESTING_DATA_MANAGER_RIG_H_
