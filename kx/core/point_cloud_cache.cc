/*
 * Turns the engine's latest camera-frame cloud into separate copies in the API's world frame.
 * Update and Clear only replace the source under the mutex; the transform waits until
 * AcquirePointCloud needs it, and its result is kept for later calls. A new cloud, a Clear or a
 * changed world node drops that result.
 */
#include "kx/core/point_cloud_cache.h"

#include <cstring>

#include "base/logging/logging.h"
#include "kx/core/pose_conversions.h"
#include "logs/proto/vr/veltro/veltro_log.pb.h"
#include "perception/depth_processing/depth_toolbox/depth_toolbox.h"

namespace kx {
namespace core {
namespace {

// The engine's world (z up) turned -90 degrees about x into the API's world (y up).
geometry_toolbox::TypedTransformation<double> ApiWorldTWorld() {
  KxPose_ pose;
  // A quaternion holds half the angle: the sine and cosine of -45 degrees. The turn takes (x, y,
  // z) to (x, z, -y).
  pose.quaternion[0] = -0.7071068f;
  pose.quaternion[3] = 0.7071068f;
  return TransformationFromPose(pose);
}

}  // namespace

PointCloudCache::PointCloudCache(perception::MotionTrackingInterface* motion_tracking,
                                 const geometry_toolbox::TypedTransformation<double>& imu_T_camera,
                                 analytics::AnalyticsCollectorInterface* analytics_collector)
    : motion_tracking_(motion_tracking),
      analytics_collector_(analytics_collector),
      api_world_T_world_(ApiWorldTWorld()),
      imu_T_camera_(imu_T_camera),
      empty_point_cloud_(MakeRefCounted<KxPointCloud_>()) {
  CHECK(motion_tracking_ != nullptr);
  motion_tracking_->AddWorldPoseNodeChangedCallback([this](const pose_manager::PoseNode*) {
    absl::MutexLock lock(&mutex_);
    world_point_cloud_.reset();
  });
}

PointCloudCache::~PointCloudCache() = default;

void PointCloudCache::Update(const std::shared_ptr<const engine_data::PointCloud>& point_cloud) {
  CHECK(point_cloud);
  absl::MutexLock lock(&mutex_);
  // State 2 survives later clouds, so the update is reported once until Clear resets it.
  if (!point_cloud_ && first_cloud_state_ != 2) first_cloud_state_ = 1;
  point_cloud_ = point_cloud;
  world_point_cloud_.reset();
}

void PointCloudCache::Clear() {
  absl::MutexLock lock(&mutex_);
  point_cloud_.reset();
  world_point_cloud_.reset();
  first_cloud_state_ = 0;
}

util::StatusOr<RefPtr<KxPointCloud_>> PointCloudCache::AcquirePointCloud() {
  absl::MutexLock lock(&mutex_);
  if (first_cloud_state_ == 1) {
    analytics_collector_->AddUpdateAvailable(
        logs::proto::vr::veltro::VeltroLogEnum::UPDATE_POINT_CLOUD);
    first_cloud_state_ = 2;
  }
  if (!point_cloud_) return empty_point_cloud_;
  if (!world_point_cloud_) {
    geometry_toolbox::TypedTransformation<double> G_T_I;
    // A failed pose lookup stores nothing, so the next call tries again with the same cloud.
    if (!motion_tracking_->GetDevicePose(point_cloud_->timestamp_ns, &G_T_I).ok()) {
      return empty_point_cloud_;
    }
    world_point_cloud_.emplace();
    // Read right to left: camera to IMU, IMU to engine world at the cloud's timestamp, engine
    // world to API world.
    depth_toolbox::TransformPointCloud(api_world_T_world_ * G_T_I * imu_T_camera_, *point_cloud_,
                                       &*world_point_cloud_);
  }
  RefPtr<KxPointCloud_> copy = MakeRefCounted<KxPointCloud_>();
  copy->timestamp_ns = world_point_cloud_->timestamp_ns;
  // Each point takes four floats, so 100 points need 400.
  copy->points.resize(4 * static_cast<size_t>(world_point_cloud_->num_points));
  // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
  if (!copy->points.empty()) {
    std::memcpy(copy->points.data(), world_point_cloud_->points,
                copy->points.size() * sizeof(float));
  }
  return copy;
}

}  // namespace core
}  // namespace kx
