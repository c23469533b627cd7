#ifndef PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_LANDMARK_H_
#define PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_LANDMARK_H_

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace plane_detection_with_nodes {

// One odometry landmark as plane detection keeps it: in the world frame during an update, in the
// plane's anchor-camera frame between updates.
struct PlaneLandmark {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  double variance = 0.0;  // the odometry's uncertainty value, copied unchanged
  int32_t id = 0;
};

using PlaneLandmarks = std::vector<PlaneLandmark>;

}  // namespace plane_detection_with_nodes

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_LANDMARK_H_
