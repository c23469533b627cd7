#ifndef KX_CORE_SESSION_H_
#define KX_CORE_SESSION_H_

// The object behind a KxSession handle: it owns every runtime component, keeps the lifecycle
// state, the configuration, the session's one camera and a copy of the newest frame.
//
//   Session session(std::move(collector), std::move(data_source), ..., calibration_provider);
//   session.SetCameraTextureName(texture);
//   session.Resume();                  // wires the data flow once, then starts the sensors
//   session.Update(frame);             // per rendered frame, with a current GL context
//   session.Pause();
//
// States: 0 created, 1 paused, 2 resumed. One lock serialises configure, resume, pause, update,
// texture setting, anchor creation and metadata access; Update holds it while it waits for the
// next camera frame. Hit tests, point clouds and image metadata are served only for the latest
// frame (the one whose timestamp equals the newest update's).

#include <cstdint>
#include <memory>

#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "kx/analytics/analytics_collector.h"
#include "kx/analytics/platform_checks.h"
#include "kx/core/anchor_manager.h"
#include "kx/core/c_api_objects.h"
#include "kx/core/frame_sync.h"
#include "kx/core/image_metadata.h"
#include "kx/core/plane_manager.h"
#include "kx/core/point_cloud_cache.h"
#include "kx/core/point_manager.h"
#include "kx/core/ref_counted.h"
#include "kx/core/view_manager.h"
#include "kx/infrastructure/data_source_interface.h"
#include "kx/perception/cpu_feature_extractor.h"
#include "kx/perception/lighting_estimation.h"
#include "kx/perception/motion_tracking_interface.h"
#include "util/task/status.h"
#include "util/task/statusor.h"

namespace calibration_provider {
class CalibrationProvider;
}  // namespace calibration_provider

namespace kx {
namespace core {

// Every operation the C API performs on a session, a frame, a camera, a trackable, an anchor or
// a hit result. Each counts its analytics API name first (GetAnchorTrackingState excepted).
class SessionInterface : public KxSession_ {
 public:
  ~SessionInterface() override = default;
  virtual void CreateConfig(KxConfig_** out_config) = 0;
  virtual void CreatePose(const float* raw, KxPose_** out_pose) = 0;
  virtual void CreateFrame(KxFrame_** out_frame) = 0;
  virtual util::Status CheckSupported(const KxConfig_& config) = 0;
  virtual util::Status Configure(const KxConfig_& config) = 0;
  virtual util::Status Resume() = 0;
  virtual util::Status Pause() = 0;
  virtual void SetDisplayGeometry(int32_t rotation, int32_t width, int32_t height) = 0;
  virtual util::Status Update(KxFrame_* frame) = 0;
  virtual void SetCameraTextureName(uint32_t texture) = 0;
  virtual void GetAllAnchors(KxAnchorList_* out_anchor_list) = 0;
  virtual void GetAllTrackables(KxTrackableType type, KxTrackableList_* out_trackable_list) = 0;
  virtual util::StatusOr<RefPtr<KxAnchor_>> AcquireNewAnchor(const KxPose_& pose) = 0;
  virtual void GetViewMatrix(const KxCamera_* camera, float* dest_col_major_4x4) = 0;
  virtual void GetDisplayOrientedPose(const KxCamera_* camera, KxPose_* out_pose) = 0;
  virtual void GetProjectionMatrix(const KxCamera_* camera, float near, float far,
                                   float* dest_col_major_4x4) = 0;
  virtual void TransformDisplayUvCoords(const KxFrame_* frame, int32_t num_elements,
                                        const float* uvs_in, float* uvs_out) = 0;
  virtual void HitTest(const KxFrame_* frame, float pixel_x, float pixel_y,
                       KxHitResultList_* out_hit_result_list) = 0;
  virtual RefPtr<KxCamera_> AcquireCamera() = 0;
  virtual util::StatusOr<RefPtr<KxPointCloud_>> AcquirePointCloud(const KxFrame_* frame) = 0;
  virtual util::StatusOr<RefPtr<KxImageMetadata_>> AcquireImageMetadata(const KxFrame_* frame) = 0;
  virtual void GetUpdatedTrackables(const KxFrame_* frame, KxTrackableType type,
                                    KxTrackableList_* out_trackable_list) = 0;
  virtual int32_t GetAnchorTrackingState(const KxAnchor_* anchor) = 0;
  virtual void DetachAnchor(const RefPtr<KxAnchor_>& anchor) = 0;
  virtual util::StatusOr<RefPtr<KxAnchor_>> TrackableAcquireNewAnchor(
      const RefPtr<KxTrackable_>& trackable, const KxPose_& pose) = 0;
  virtual util::StatusOr<RefPtr<KxAnchor_>> HitResultAcquireNewAnchor(
      const KxHitResult_& hit_result) = 0;
  virtual void ReportEngineType(absl::string_view engine_type,
                                absl::string_view engine_version) = 0;
};

class Session : public SessionInterface {
 public:
  Session(std::unique_ptr<analytics::AnalyticsCollectorInterface> analytics_collector,
          std::unique_ptr<infrastructure::DataSourceInterface> data_source,
          std::unique_ptr<perception::FeatureExtractorInterface> feature_extractor,
          std::unique_ptr<FrameSyncInterface> frame_sync,
          std::unique_ptr<perception::MotionTrackingInterface> motion_tracking,
          std::unique_ptr<perception::AnchorManagerInterface> anchor_manager,
          std::unique_ptr<PointCloudCacheInterface> point_cloud_cache,
          std::unique_ptr<ViewManagerInterface> view_manager,
          std::unique_ptr<perception::PlaneManagerInterface> plane_manager,
          std::unique_ptr<PointManagerInterface> point_manager,
          std::unique_ptr<perception::LightingEstimationInterface> lighting_estimation,
          std::unique_ptr<PlatformChecksInterface> platform_checks,
          std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider);
  // Stops the data source, then tears down the feature extractor and the engine before the
  // components that the engine's threads might still reach.
  ~Session() override;

  void CreateConfig(KxConfig_** out_config) override;
  void CreatePose(const float* raw, KxPose_** out_pose) override;
  void CreateFrame(KxFrame_** out_frame) override;
  util::Status CheckSupported(const KxConfig_& config) override;
  // Stored; applied by the next Resume.
  util::Status Configure(const KxConfig_& config) override;
  util::Status Resume() override;
  util::Status Pause() override;
  void SetDisplayGeometry(int32_t rotation, int32_t width, int32_t height) override;
  util::Status Update(KxFrame_* frame) override;
  void SetCameraTextureName(uint32_t texture) override;
  void GetAllAnchors(KxAnchorList_* out_anchor_list) override;
  void GetAllTrackables(KxTrackableType type, KxTrackableList_* out_trackable_list) override;
  util::StatusOr<RefPtr<KxAnchor_>> AcquireNewAnchor(const KxPose_& pose) override;
  void GetViewMatrix(const KxCamera_* camera, float* dest_col_major_4x4) override;
  void GetDisplayOrientedPose(const KxCamera_* camera, KxPose_* out_pose) override;
  void GetProjectionMatrix(const KxCamera_* camera, float near, float far,
                           float* dest_col_major_4x4) override;
  void TransformDisplayUvCoords(const KxFrame_* frame, int32_t num_elements, const float* uvs_in,
                                float* uvs_out) override;
  void HitTest(const KxFrame_* frame, float pixel_x, float pixel_y,
               KxHitResultList_* out_hit_result_list) override;
  RefPtr<KxCamera_> AcquireCamera() override;
  util::StatusOr<RefPtr<KxPointCloud_>> AcquirePointCloud(const KxFrame_* frame) override;
  util::StatusOr<RefPtr<KxImageMetadata_>> AcquireImageMetadata(const KxFrame_* frame) override;
  void GetUpdatedTrackables(const KxFrame_* frame, KxTrackableType type,
                            KxTrackableList_* out_trackable_list) override;
  int32_t GetAnchorTrackingState(const KxAnchor_* anchor) override;
  void DetachAnchor(const RefPtr<KxAnchor_>& anchor) override;
  util::StatusOr<RefPtr<KxAnchor_>> TrackableAcquireNewAnchor(
      const RefPtr<KxTrackable_>& trackable, const KxPose_& pose) override;
  util::StatusOr<RefPtr<KxAnchor_>> HitResultAcquireNewAnchor(
      const KxHitResult_& hit_result) override;
  void ReportEngineType(absl::string_view engine_type, absl::string_view engine_version) override;

  // Whether the frame's timestamp is the newest update's.
  bool IsLatestFrame(const KxFrame_* frame);
  int32_t state();

 private:
  util::Status WireDataFlow() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void ApplyConfig() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void ReturnLastFrame(KxFrame_* frame) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  std::unique_ptr<analytics::AnalyticsCollectorInterface> analytics_collector_;
  std::unique_ptr<infrastructure::DataSourceInterface> data_source_;
  std::unique_ptr<perception::FeatureExtractorInterface> feature_extractor_;
  std::unique_ptr<FrameSyncInterface> frame_sync_;
  std::unique_ptr<perception::AnchorManagerInterface> anchor_manager_;
  std::unique_ptr<perception::MotionTrackingInterface> motion_tracking_;
  std::unique_ptr<PointCloudCacheInterface> point_cloud_cache_;
  std::unique_ptr<ViewManagerInterface> view_manager_;
  std::unique_ptr<perception::PlaneManagerInterface> plane_manager_;
  std::unique_ptr<PointManagerInterface> point_manager_;
  std::unique_ptr<perception::LightingEstimationInterface> lighting_estimation_;
  std::unique_ptr<PlatformChecksInterface> platform_checks_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider_;

  absl::Mutex mutex_;
  int32_t state_ ABSL_GUARDED_BY(mutex_) = 0;
  // Steps of the first resume's wiring that have succeeded: a failed step is retried by the next
  // Resume without repeating (or doubling) the ones before it.
  int32_t wiring_steps_done_ ABSL_GUARDED_BY(mutex_) = 0;
  bool texture_name_set_ ABSL_GUARDED_BY(mutex_) = false;
  uint32_t texture_name_ ABSL_GUARDED_BY(mutex_) = 0;
  bool texture_attached_ ABSL_GUARDED_BY(mutex_) = false;
  RefPtr<KxCamera_> camera_;
  KxConfig_ config_ ABSL_GUARDED_BY(mutex_);
  KxFrame_ last_frame_ ABSL_GUARDED_BY(mutex_);
  RefPtr<KxImageMetadata_> last_image_metadata_ ABSL_GUARDED_BY(mutex_);
};

// Whether the pose's position, in the plane's frame, lies within half the extents along x and z
// (bounds included); the height is ignored.
bool IsPoseInExtents(const KxPlane_& plane, const KxPose_& pose);
// Whether the pose's position, in the plane's frame, lies inside its boundary polygon.
bool IsPoseInPolygon(const KxPlane_& plane, const KxPose_& pose);

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_SESSION_H_
