#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_DEBUG_EXPORTS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_DEBUG_EXPORTS_H_

// Text files written after a solve for offline evaluation.
//
// In DebugOptions::evaluation_log_directory (numbers with 15 significant digits, "," between
// values, one record per line):
//   "/inertial_states.txt"                 timestamp, the 16 state values, keyframe id
//   "/landmark_states.txt"                 id, G_point or inverse_depth_point (valid landmarks)
//   "/camera_intrinsics_<camera id>.txt"   the intrinsics
//   "/imu_camera_extrinsics_<camera id>.txt"  I_q_C, I_p_C
//   "/viwls_visual_residuals.txt"          per visual residual block: the residual in pixels
// Without a directory nothing is written (a WARNING says so) rather than files at the root.
//
// In the working directory, map and solver states beside standard deviations (" " between
// items): "inertial_state_data.txt", "point_landmark_data.txt",
// "cam_intrinsics_data_<camera id>.txt", "imu_cam_ext_data_<camera id>.txt". Calibration not
// estimated lists zero deviations.

#include <vector>

#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace ceres {
class Problem;
}  // namespace ceres

namespace visual_inertial_optimization {

// False, with a WARNING, when `evaluation_log_directory` is empty.
bool LogStateEstimatesToFiles(const DebugOptions& debug_options, const map_structure::Map& map,
                              const StateBuffers& state_buffers,
                              const IdMap<CameraCalibrationState>& camera_states);

void ExportStatesAndSigmas(const StateBuffers& state_buffers,
                           const IdMap<CameraCalibrationState>& camera_states,
                           const WlsOptions& wls_options, const map_structure::Map& map,
                           ceres::Problem* problem);

// An empty id list stands for every residual block of the problem. False, with a WARNING, when
// `evaluation_log_directory` is empty.
bool LogVisualResiduals(const MapLandmarkConfig& map_landmark_config,
                        const DebugOptions& debug_options,
                        const std::vector<ceres::ResidualBlockId>& visual_residual_block_ids,
                        ceres::Problem* problem);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_DEBUG_EXPORTS_H_
