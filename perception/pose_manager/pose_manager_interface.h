#ifndef PERCEPTION_POSE_MANAGER_POSE_MANAGER_INTERFACE_H_
#define PERCEPTION_POSE_MANAGER_POSE_MANAGER_INTERFACE_H_

// The pose graph's queries and anchor operations, behind which the pose manager sits.
//
//   geometry_toolbox::TypedTransformation<double> W_T_anchor;
//   if (pose_manager->GetAnchorPose(anchor, world_node, &W_T_anchor)) ...
//
// Queries return false, leaving the output untouched, when the graph does not connect the two
// nodes. Null nodes are a broken caller contract. Timestamps are seconds on the IMU clock.

#include <functional>
#include <memory>

#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/mapping_records.h"
#include "base/engine_data/vio_status.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/pose_manager/pose_node.h"

namespace pose_manager {

class PoseManagerInterface {
 public:
  virtual ~PoseManagerInterface() = default;

  // Called, outside the manager's lock, with every node that becomes the world node.
  virtual void SetWorldPoseNodeChangedCallback(std::function<void(const PoseNode*)> callback) = 0;

  // base_T_device at the instant, which must lie in the last second of IMU time.
  virtual bool GetDevicePose(const PoseNode* base_pose_node,
                             geometry_toolbox::TypedTransformation<double>* result,
                             double query_timestamp_s) = 0;

  // base_T_anchor of an anchor node.
  virtual bool GetAnchorPose(const AnchorNode* target_anchor_node, const PoseNode* base_pose_node,
                             geometry_toolbox::TypedTransformation<double>* result) = 0;

  // base_T_target of a pose node.
  virtual bool GetPoseNodePose(const PoseNode* target_pose_node, const PoseNode* base_pose_node,
                               geometry_toolbox::TypedTransformation<double>* result) = 0;

  // A new anchor fixed to the device pose at the time, or null when the manager holds no device
  // pose for it. The anchor lives until RemoveAnchorNode.
  virtual AnchorNode* CreateAnchorNode(double query_timestamp_s) = 0;

  virtual void RemoveAnchorNode(AnchorNode* anchor) = 0;

  virtual void OnImuMeasurement(const engine_data::ImuMeasurement& measurement) = 0;
  virtual void OnVioStatus(const std::shared_ptr<const engine_data::VioStatus>& vio_status) = 0;
  virtual void OnSparseMappingState(const engine_data::SparseMappingState& state) = 0;
};

}  // namespace pose_manager

#endif  // PERCEPTION_POSE_MANAGER_POSE_MANAGER_INTERFACE_H_
