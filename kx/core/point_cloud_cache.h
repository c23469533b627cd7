#ifndef KX_CORE_POINT_CLOUD_CACHE_H_
#define KX_CORE_POINT_CLOUD_CACHE_H_

// The newest feature point cloud of the engine, in the C API's world frame.
//
//   PointCloudCache cache(motion_tracking, imu_T_camera, analytics);
//   cache.Update(cloud);                           // engine thread, camera-frame points
//   auto copy = cache.AcquirePointCloud();         // application thread, always OK
//
// The engine's cloud is transformed once (api_world_T_world * G_T_I(t) * I_T_C) and again only
// after a new cloud or a new world node; each acquisition returns its own copy. Until there is a
// transformed cloud the same empty object (timestamp 0) is handed out with one more reference.

#include <memory>
#include <optional>

#include "absl/synchronization/mutex.h"
#include "base/engine_data/point_cloud.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "kx/analytics/analytics_collector.h"
#include "kx/core/c_api_objects.h"
#include "kx/core/ref_counted.h"
#include "kx/perception/motion_tracking_interface.h"
#include "util/task/statusor.h"

namespace kx {
namespace core {

class PointCloudCacheInterface {
 public:
  virtual ~PointCloudCacheInterface() = default;
  virtual void Update(const std::shared_ptr<const engine_data::PointCloud>& point_cloud) = 0;
  virtual void Clear() = 0;
  virtual util::StatusOr<RefPtr<KxPointCloud_>> AcquirePointCloud() = 0;
};

class PointCloudCache : public PointCloudCacheInterface {
 public:
  // `motion_tracking` (not null) and `analytics_collector` must outlive the cache.
  PointCloudCache(perception::MotionTrackingInterface* motion_tracking,
                  const geometry_toolbox::TypedTransformation<double>& imu_T_camera,
                  analytics::AnalyticsCollectorInterface* analytics_collector);
  ~PointCloudCache() override;

  void Update(const std::shared_ptr<const engine_data::PointCloud>& point_cloud) override;
  void Clear() override;
  util::StatusOr<RefPtr<KxPointCloud_>> AcquirePointCloud() override;

 private:
  perception::MotionTrackingInterface* const motion_tracking_;
  analytics::AnalyticsCollectorInterface* const analytics_collector_;
  const geometry_toolbox::TypedTransformation<double> api_world_T_world_;
  const geometry_toolbox::TypedTransformation<double> imu_T_camera_;
  absl::Mutex mutex_;
  std::shared_ptr<const engine_data::PointCloud> point_cloud_ ABSL_GUARDED_BY(mutex_);
  std::optional<engine_data::PointCloud> world_point_cloud_ ABSL_GUARDED_BY(mutex_);
  const RefPtr<KxPointCloud_> empty_point_cloud_;
  // 0: no cloud since construction or Clear; 1: one arrived; 2: handed out and reported.
  int32_t first_cloud_state_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_POINT_CLOUD_CACHE_H_
