#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_LANDMARK_OUTLIER_REJECTION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_LANDMARK_OUTLIER_REJECTION_H_

// After a solve: every valid landmark with at least min_landmark_observations observations is
// tested against the map's current states. It becomes invalid, and its id is appended to the
// output list, when its first observation sees it outside the depth window or when some keypoint
// lies 3 sigma-weighted standard deviations (VIWLS_keypoint_pixel_sigma) or more from its
// reprojection. Rolling-shutter observations are tested at their row's time.
//
//   std::vector<generic::UniqueId> invalidated;
//   RejectLandmarkOutliers(config, calibration.camera_states, {}, &map, &invalidated);
//   problem.RemoveLandmarks(invalidated);

#include <vector>

#include <Eigen/Core>

#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/camera_tables.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {

using CameraStates = IdMap<CameraCalibrationState>;

void RejectLandmarkOutliers(const MapLandmarkConfig& map_landmark_config,
                            const CameraStates& camera_states,
                            const DistortionTables& distortion_tables, map_structure::Map* map,
                            std::vector<generic::UniqueId>* new_invalid_landmark_ids);

// The JPL product q1 (x) q2, normalised, with w >= 0.
Eigen::Vector4d NormalizedJplQuaternionProduct(const Eigen::Vector4d& q1,
                                               const Eigen::Vector4d& q2);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_LANDMARK_OUTLIER_REJECTION_H_
