#ifndef KX_INFRASTRUCTURE_DATA_SOURCE_INTERFACE_H_
#define KX_INFRASTRUCTURE_DATA_SOURCE_INTERFACE_H_

// The session's source of sensor data: camera images, IMU samples and the colour camera's GL
// texture.
//
//   source->Initialize();
//   source->SetImageOutput(CameraId::MotionTrackingMono, on_image);
//   source->SetImuOutput(on_imu);
//   source->Start();
//   ... per rendered frame: source->UpdateGlTexture(CameraId::ColorRearFacing, &frame);
//   source->Stop();

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/engine_data/image2.h"
#include "base/engine_data/imu_measurement.h"
#include "kx/infrastructure/camera_id.h"
#include "kx/infrastructure/cameras_interface.h"
#include "util/task/status.h"
#include "util/task/statusor.h"

namespace kx {
namespace infrastructure {

// "MotionTrackingMono" for camera 0, "ColorRearFacing" for every other value.
std::string CameraIdName(CameraId id);

struct DataSourceInfo {
  bool has_imu = false;
  bool has_cameras = false;
  std::vector<CameraId> cameras;
};

struct GlTextureInfo {
  int32_t target = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct GlTextureFrame {
  int64_t timestamp_ns = 0;
  bool has_metadata = false;
  std::unique_ptr<NativeMetadataContainerInterface> metadata;
};

class DataSourceInterface {
 public:
  using ImuOutput = std::function<void(const engine_data::ImuMeasurement&)>;
  using ImageOutput = std::function<void(const std::shared_ptr<const engine_data::Image2>&)>;
  using GlTextureOutput = std::function<void(CameraId)>;
  using BatchImuOutput =
      std::function<void(const std::shared_ptr<const std::vector<engine_data::ImuMeasurement>>&)>;
  using FeatureOutput = std::function<void()>;

  virtual ~DataSourceInterface() = default;
  virtual util::StatusOr<DataSourceInfo> GetDataSourceInfo() = 0;
  virtual util::Status SetImuOutput(const ImuOutput& output) = 0;
  virtual util::Status SetFeatureOutput(const FeatureOutput& output) = 0;
  virtual util::Status SetImageOutput(CameraId camera, const ImageOutput& output) = 0;
  virtual util::Status SetGlTextureOutput(CameraId camera, const GlTextureOutput& output) = 0;
  virtual util::Status SetBatchImuOutput(const BatchImuOutput& output) = 0;
  virtual util::StatusOr<GlTextureInfo> SetGlTexture(CameraId camera, uint32_t texture_name) = 0;
  // `out` may be null: the texture is latched without waiting for metadata.
  virtual util::Status UpdateGlTexture(CameraId camera, GlTextureFrame* out) = 0;
  virtual util::Status Initialize() = 0;
  virtual util::Status Start() = 0;
  virtual util::Status Stop() = 0;
};

}  // namespace infrastructure
}  // namespace kx

#endif  // KX_INFRASTRUCTURE_DATA_SOURCE_INTERFACE_H_
