#ifndef KX_PERCEPTION_MOTION_TRACKING_INTERFACE_H_
#define KX_PERCEPTION_MOTION_TRACKING_INTERFACE_H_

// The perception engine as the session sees it: input functions into the graph, pose queries
// through the pose manager, world-node and point-cloud notifications, plane detection and the
// scheduler controls for pause and resume.
//
//   auto imu = motion_tracking->RegisterImuInput();
//   imu(sample);                                   // on the IMU thread
//   geometry_toolbox::TypedTransformation<double> G_T_I;
//   util::Status s = motion_tracking->GetDevicePose(t_ns, &G_T_I);
//
// Timestamps are device-clock nanoseconds. Registered callbacks are never called at once: they
// first hear of the next world node or point cloud, under the list's lock (a callback must not
// register another on the same list).

#include <cstdint>
#include <functional>
#include <memory>

#include "base/engine_data/feature_measurements.h"
#include "base/engine_data/image2.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/landmarks_and_planes.h"
#include "base/engine_data/point_cloud.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/pose_manager/pose_node.h"
#include "util/task/status.h"
#include "util/task/statusor.h"

namespace kx {
namespace perception {

class MotionTrackingInterface {
 public:
  using ImuInput = std::function<void(const engine_data::ImuMeasurement&)>;
  using FeaturesInput =
      std::function<void(const std::shared_ptr<const engine_data::FeatureMeasurements>&)>;
  using ImagesInput = std::function<void(const std::shared_ptr<const engine_data::Image2>&)>;
  using WorldPoseNodeChangedCallback = std::function<void(const pose_manager::PoseNode*)>;
  using PointCloudCallback =
      std::function<void(const std::shared_ptr<const engine_data::PointCloud>&)>;
  using Transformation = geometry_toolbox::TypedTransformation<double>;

  virtual ~MotionTrackingInterface() = default;

  // Each input function may outlive the engine; calls made after it is gone do nothing.
  virtual ImuInput RegisterImuInput() = 0;
  virtual FeaturesInput RegisterFeaturesInput() = 0;
  virtual ImagesInput RegisterImagesInput() = 0;

  virtual void SetSchedulerActiveCallback(std::function<void()> callback) = 0;
  virtual void SetSchedulerIdleCallback(std::function<void()> callback) = 0;
  virtual void ClearSchedulerActiveCallback() = 0;
  virtual void ClearSchedulerIdleCallback() = 0;

  // World_T_device. UNAVAILABLE "World node not available. Could not query pose." before a world
  // node (or under the root node); UNAVAILABLE "Could not get pose." when the pose manager has
  // none.
  virtual util::Status GetDevicePose(int64_t timestamp_ns, Transformation* G_T_I) = 0;
  // UNAVAILABLE "Could not create AnchorNode." when the pose manager makes none.
  virtual util::StatusOr<pose_manager::AnchorNode*> CreateAnchorNode(int64_t timestamp_ns) = 0;
  // base_T_target; UNAVAILABLE "Could not get pose.".
  virtual util::StatusOr<Transformation> GetAnchorPose(const pose_manager::AnchorNode* target,
                                                       const pose_manager::PoseNode* base) = 0;
  virtual void RemoveAnchorNode(const pose_manager::AnchorNode* anchor) = 0;

  virtual void AddWorldPoseNodeChangedCallback(WorldPoseNodeChangedCallback callback) = 0;
  virtual void AddPointCloudCallback(PointCloudCallback callback) = 0;

  // INTERNAL "Could not get planes." while detection is off or has nothing yet.
  virtual util::StatusOr<engine_data::EstimatedPlanes> GetPlanes() = 0;
  virtual void SetPlaneDetectionEnabled(bool enabled) = 0;
  // INTERNAL "Can't attach anchor." for an identifier no plane knows.
  virtual util::Status SetPlaneAnchorAttached(int64_t plane_id, bool attached) = 0;

  virtual void ResetScheduledQueues() = 0;
  // Blocks until the scheduler is idle; never call it from a scheduler worker.
  virtual void WaitUntilIdle() = 0;
  virtual void ResetVio() = 0;
};

}  // namespace perception
}  // namespace kx

#endif  // KX_PERCEPTION_MOTION_TRACKING_INTERFACE_H_
