#ifndef KX_INFRASTRUCTURE_CAMERAS_INTERFACE_H_
#define KX_INFRASTRUCTURE_CAMERAS_INTERFACE_H_

// The one door through which the data source reaches the cameras: streams, starting and
// stopping, capture metadata per frame, and the colour camera's GL texture.
//
// Calling order: Initialize; GetCameras; per session start AttachImageReader and/or
// AttachSurfaceTexture per camera, then StartCamera; per rendered frame UpdateTexImage then
// GetMetadata with the returned timestamp, and GetMetadata for each CPU image; GlAttachTexture
// when the application names its texture; at stop StopCamera per camera, then DetachAll.

#include <camera/NdkCameraMetadata.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "absl/time/time.h"
#include "base/engine_data/image2.h"
#include "util/task/status.h"
#include "util/task/statusor.h"

namespace kx {
namespace infrastructure {

// Holds the native capture result of one frame for the C API's image metadata.
class NativeMetadataContainerInterface {
 public:
  virtual ~NativeMetadataContainerInterface() = default;
  virtual const ACameraMetadata* GetNativeMetadata() const = 0;
};

class CamerasInterface {
 public:
  // timestamp_type: what the sensor timestamp marks, 0 the start of the exposure, 1 its end.
  // frame_rate: 0 asks for 30 frames per second, anything else for 60.
  struct ImageReaderOptions {
    int32_t width;
    int32_t height;
    int32_t max_images;
    int32_t format;  // NDK image format; the tracking camera uses 35 (YUV 4:2:0)
    int32_t timestamp_type;
    int32_t frame_rate;
  };
  struct SurfaceTextureOptions {
    int32_t width;
    int32_t height;
    int32_t timestamp_type;
    int32_t frame_rate;
  };
  struct FrameMetadata {
    int64_t mid_exposure_timestamp_ns;  // middle of the exposure of the middle row
    int64_t sensor_timestamp_ns;
    int64_t exposure_time_ns;
    int64_t rolling_shutter_skew_ns;
    std::unique_ptr<NativeMetadataContainerInterface> native_metadata;
  };
  using ImageCallback = std::function<void(const std::shared_ptr<engine_data::Image2>&)>;

  virtual ~CamerasInterface() = default;

  // NDK camera id -> back facing.
  virtual std::unordered_map<std::string, bool> GetCameras() = 0;
  virtual util::Status Initialize() = 0;
  // A CPU stream: each frame's Y plane, without copying, as an Image2 of format 1.
  virtual util::Status AttachImageReader(const std::string& camera_id,
                                         const ImageReaderOptions& options,
                                         const ImageCallback& callback) = 0;
  // A GPU stream into an external surface texture; returns the surface id. `callback` runs once
  // per new frame for each textured surface of the camera.
  virtual util::StatusOr<int32_t> AttachSurfaceTexture(const std::string& camera_id,
                                                       const SurfaceTextureOptions& options,
                                                       const std::function<void()>& callback) = 0;
  virtual util::Status StartCamera(const std::string& camera_id) = 0;
  // Always OK; no CPU image is delivered afterwards.
  virtual util::Status StopCamera(const std::string& camera_id) = 0;
  // The capture result with that sensor timestamp, waiting at most `timeout` (whole
  // milliseconds) for it.
  virtual util::StatusOr<FrameMetadata> GetMetadata(int64_t timestamp_ns,
                                                    absl::Duration timeout) = 0;
  // On the application's GL thread.
  virtual util::Status GlAttachTexture(int32_t surface_id, int32_t texture_id) = 0;
  // Latches the newest frame into the surface's texture and returns its timestamp;
  // UNAVAILABLE when no new frame came since the last call.
  virtual util::StatusOr<int64_t> UpdateTexImage(int32_t surface_id) = 0;
  // Drops every stream; cameras stay.
  virtual void DetachAll() = 0;
};

}  // namespace infrastructure
}  // namespace kx

#endif  // KX_INFRASTRUCTURE_CAMERAS_INTERFACE_H_
