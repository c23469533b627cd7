#ifndef KX_INFRASTRUCTURE_CAMERAS_H_
#define KX_INFRASTRUCTURE_CAMERAS_H_

// The cameras of the device behind CamerasInterface (see there for the calling order).
//
// CPU images reach their callback on the image reader's listener thread; each Image2 points
// into the reader's buffer until its last reference goes, and may outlive DetachAll and this
// object. GPU frames reach the frame callback on the platform's frame thread.

#include <android/native_window.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "kx/camera/android_camera.h"
#include "kx/camera/image_reader.h"
#include "kx/camera/metadata_cache.h"
#include "kx/infrastructure/cameras_interface.h"
#include "kx/infrastructure/external_surfaces.h"
#include "kx/infrastructure/platform_external_surfaces.h"

namespace kx {
namespace infrastructure {

// Holds one capture result.
class AndroidNativeMetadataContainer : public NativeMetadataContainerInterface {
 public:
  explicit AndroidNativeMetadataContainer(std::shared_ptr<camera::CameraMetadata> metadata)
      : metadata_(std::move(metadata)) {}
  const ACameraMetadata* GetNativeMetadata() const override { return metadata_->GetNativeHandle(); }

 private:
  std::shared_ptr<camera::CameraMetadata> metadata_;
};

class Cameras : public CamerasInterface {
 public:
  // `external_surfaces` makes the GPU stream's surface manager; by default the platform's.
  explicit Cameras(ExternalSurfacesFactory external_surfaces = PlatformExternalSurfaces());
  // Resets every camera first, so that no camera streams into a window that goes.
  ~Cameras() override;

  std::unordered_map<std::string, bool> GetCameras() override;
  util::Status Initialize() override;
  util::Status AttachImageReader(const std::string& camera_id, const ImageReaderOptions& options,
                                 const ImageCallback& callback) override;
  util::StatusOr<int32_t> AttachSurfaceTexture(const std::string& camera_id,
                                               const SurfaceTextureOptions& options,
                                               const std::function<void()>& callback) override;
  util::Status StartCamera(const std::string& camera_id) override;
  util::Status StopCamera(const std::string& camera_id) override;
  util::StatusOr<FrameMetadata> GetMetadata(int64_t timestamp_ns, absl::Duration timeout) override;
  util::Status GlAttachTexture(int32_t surface_id, int32_t texture_id) override;
  util::StatusOr<int64_t> UpdateTexImage(int32_t surface_id) override;
  void DetachAll() override;

 private:
  struct SurfaceRecord {
    std::string camera_id;
    int64_t frame_timestamp_ns = 0;  // latched and not yet collected; 0 when none
    int32_t texture_id = -1;         // -1 until bound
  };

  util::StatusOr<std::shared_ptr<camera::AndroidCameraInterface>> GetCamera(const std::string& id);
  std::map<int32_t, int32_t> TexturesLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(surfaces_mutex_);
  void OnSurfaceUpdate(int32_t surface_id, int64_t timestamp_ns);
  void OnSurfaceFrame(const std::string& camera_id, const std::function<void()>& callback);
  void ReleaseWindows();

  std::unordered_map<std::string, bool> camera_facing_;
  int32_t timestamp_type_ = 0;
  int32_t frame_rate_ = 0;
  std::unique_ptr<camera::AndroidCameraManagerInterface> camera_manager_;
  camera::MetadataCache metadata_cache_;
  // Read by the frame listener on the platform's thread.
  mutable absl::Mutex surfaces_mutex_;
  std::unordered_map<int32_t, SurfaceRecord> surfaces_ ABSL_GUARDED_BY(surfaces_mutex_);
  std::multimap<std::string, std::unique_ptr<camera::AndroidCpuConsumer>> consumers_;
  // The references taken on the surfaces' windows, given back at DetachAll.
  std::vector<ANativeWindow*> surface_windows_;
  ExternalSurfacesFactory external_surfaces_factory_;
  std::unique_ptr<ExternalSurfacesInterface> surface_manager_;
};

}  // namespace infrastructure
}  // namespace kx

#endif  // KX_INFRASTRUCTURE_CAMERAS_H_
