#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TBB_INCLUDE_VISUAL_INERTIAL_ODOMETRY_TBB_VIO_HELPERS_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TBB_INCLUDE_VISUAL_INERTIAL_ODOMETRY_TBB_VIO_HELPERS_H_

// The node that turns the odometry's landmarks into the point cloud handed to the application.
//
//   SetupLandmarkTranscriber(graph.GetScheduler().get());
//   // ESTIMATED_LANDMARKS + the newest VIO_STATUS  ->  VIO_POINT_CLOUD
//
// Each landmark list is paired with the newest status seen, if that status is at most 0.5 s away
// from it; the two inputs are queued separately, so pairing is by time, not by identity.

#include <functional>
#include <memory>

#include "base/engine_data/landmarks_and_planes.h"
#include "base/engine_data/point_cloud.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/mutex.h"

namespace quarlo_channel_graph {
class SchedulerBase;
}  // namespace quarlo_channel_graph

namespace visual_inertial_odometry_tbb {

class EstimatedLandmarksToPointCloud {
 public:
  using PublishPointCloud =
      std::function<void(const std::shared_ptr<const engine_data::PointCloud>&)>;

  explicit EstimatedLandmarksToPointCloud(PublishPointCloud publish_point_cloud);

  // Both die on an empty pointer.
  void OnVioStatus(const std::shared_ptr<const engine_data::VioStatus>& vio_status);
  // Publishes one point (x, y, z, quality) per landmark, stamped with the landmarks' time in ns
  // (truncated) and the paired status's frame index. Nothing for an empty list, before any
  // status, or more than 0.5 s from the newest status.
  void OnEstimatedLandmarks(
      const std::shared_ptr<const engine_data::EstimatedLandmarks>& landmarks);

 private:
  generic::Mutex mutex_;
  PublishPointCloud publish_point_cloud_;
  std::shared_ptr<const engine_data::VioStatus> latest_vio_status_;
};

// Registers "vio_landmarks_transcriber": both inputs on low-priority queues, VIO_POINT_CLOUD out.
// The subscriptions own the node. Dies on a null scheduler.
void SetupLandmarkTranscriber(quarlo_channel_graph::SchedulerBase* scheduler);

}  // namespace visual_inertial_odometry_tbb

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TBB_INCLUDE_VISUAL_INERTIAL_ODOMETRY_TBB_VIO_HELPERS_H_
