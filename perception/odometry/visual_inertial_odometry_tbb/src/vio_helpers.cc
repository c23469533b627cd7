/*
 * Converts landmark lists into point clouds, using the latest odometry status for the frame
 * number. The status handler only stores its message; the landmark handler does the pairing, the
 * conversion and the publishing, with a mutex guarding the stored status. SetupLandmarkTranscriber
 * connects one such node to the scheduler.
 */
#include "perception/odometry/visual_inertial_odometry_tbb/include/visual_inertial_odometry_tbb/vio_helpers.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include <Eigen/Core>

#include "base/logging/logging.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_base.h"

namespace visual_inertial_odometry_tbb {

namespace {
// A status further than this from a landmark list describes another frame.
constexpr double kMaxStatusAgeSeconds = 0.5;
}  // namespace

EstimatedLandmarksToPointCloud::EstimatedLandmarksToPointCloud(
    PublishPointCloud publish_point_cloud)
    : publish_point_cloud_(std::move(publish_point_cloud)) {}

void EstimatedLandmarksToPointCloud::OnVioStatus(
    const std::shared_ptr<const engine_data::VioStatus>& vio_status) {
  CHECK(vio_status);
  generic::MutexLock lock(&mutex_);
  // Newest means last to arrive: timestamps are not compared here, so a late status replaces one
  // with a later time.
  latest_vio_status_ = vio_status;
}

void EstimatedLandmarksToPointCloud::OnEstimatedLandmarks(
    const std::shared_ptr<const engine_data::EstimatedLandmarks>& landmarks) {
  CHECK(landmarks);
  // Held until the cloud has been published, so the status cannot change between the time check
  // and the use of its frame index.
  generic::MutexLock lock(&mutex_);
  if (landmarks->landmarks.empty() || !latest_vio_status_) return;
  // Written so that a NaN time never pairs (its conversion to nanoseconds would be undefined).
  if (!(std::fabs(landmarks->timestamp - latest_vio_status_->state.timestamp) <=
        kMaxStatusAgeSeconds)) {
    return;
  }
  // The time check above has already rejected NaN. A time of 2.5 s becomes 2500000000 ns, and both
  // time fields of the cloud receive it.
  const int64_t timestamp_ns = static_cast<int64_t>(landmarks->timestamp * 1e9);
  auto cloud = std::allocate_shared<engine_data::PointCloud>(
      Eigen::aligned_allocator<engine_data::PointCloud>(),
      static_cast<uint32_t>(landmarks->landmarks.size()), /*version=*/1, timestamp_ns, timestamp_ns,
      latest_vio_status_->frame_index);
  for (size_t i = 0; i < landmarks->landmarks.size(); ++i) {
    const engine_data::EstimatedLandmark& landmark = landmarks->landmarks[i];
    for (int k = 0; k < 3; ++k) cloud->points[i][k] = static_cast<float>(landmark.position[k]);
    cloud->points[i][3] = static_cast<float>(landmark.quality);
  }
  publish_point_cloud_(cloud);
}

void SetupLandmarkTranscriber(quarlo_channel_graph::SchedulerBase* scheduler) {
  CHECK_NOTNULL(scheduler);
  namespace channels = named_channel_graph::channels;
  const std::string name = "vio_landmarks_transcriber";
  // Registered under the same name as the subscriptions below, so the registry shows a single node
  // with two inputs and one output.
  std::shared_ptr<quarlo_channel_graph::Publisher<channels::VIO_POINT_CLOUD::type>> publisher =
      scheduler->channel_registry()->GetPublisher<channels::VIO_POINT_CLOUD>(name);
  // Both subscriptions capture this one node, since the status stored by one input is read by the
  // other. The node in turn holds the publisher through its callback.
  auto node = std::make_shared<EstimatedLandmarksToPointCloud>(
      [publisher](const std::shared_ptr<const engine_data::PointCloud>& cloud) {
        publisher->Publish(cloud);
      });
  const quarlo_channel_graph::ScheduleQueueOptions options(name, nullptr, /*use_queue=*/1,
                                                           /*low_priority=*/1);
  scheduler->Subscribe<channels::ESTIMATED_LANDMARKS>(
      [node](const channels::ESTIMATED_LANDMARKS::type& landmarks) {
        node->OnEstimatedLandmarks(landmarks);
      },
      options, name);
  scheduler->Subscribe<channels::VIO_STATUS>(
      [node](const channels::VIO_STATUS::type& status) { node->OnVioStatus(status); }, options,
      name);
}

}  // namespace visual_inertial_odometry_tbb
