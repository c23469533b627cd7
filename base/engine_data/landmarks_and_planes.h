#ifndef BASE_ENGINE_DATA_LANDMARKS_AND_PLANES_H_
#define BASE_ENGINE_DATA_LANDMARKS_AND_PLANES_H_

// The odometry's estimated landmarks of one frame and the planes found by plane detection.

#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace engine_data {

struct EstimatedLandmark {
  double position[3] = {0.0, 0.0, 0.0};  // x, y, z
  double quality = 0.0;  // the fourth value of each point of the odometry's cloud
  int32_t landmark_id = 0;
};

struct EstimatedLandmarks {
  double timestamp = std::numeric_limits<double>::quiet_NaN();  // the frame's time, seconds
  int32_t frame_index = 0;
  geometry_toolbox::TypedTransformation<double> G_T_I;  // device pose at the frame
  TransformationVector I_T_C_vector;                     // one per camera
  std::vector<EstimatedLandmark> landmarks;              // ascending landmark_id
};

struct EstimatedPlane {
  int32_t plane_id = 0;
  double timestamp = 0.0;  // time of the estimate
  geometry_toolbox::TypedTransformation<double> plane_pose;
  // Boundary in the plane's frame, wound the same way whichever way the normal points.
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> P_boundary_polygon;
  double P_boundary_rectangle[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  // -1 for a plane in its own right; else the id of the plane that absorbed this one.
  int32_t subsumed_by = -1;
  bool has_current_pose = false;  // the pose was refreshed from the pose graph
};

// Each plane is followed by the planes it absorbed (no boundary, subsumed_by its id).
struct EstimatedPlanes {
  double timestamp = std::numeric_limits<double>::quiet_NaN();
  int32_t status = -1;  // 2 once plane detection filled the record
  std::vector<EstimatedPlane, Eigen::aligned_allocator<EstimatedPlane>> planes;
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_LANDMARKS_AND_PLANES_H_
