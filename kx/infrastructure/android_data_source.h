#ifndef KX_INFRASTRUCTURE_ANDROID_DATA_SOURCE_H_
#define KX_INFRASTRUCTURE_ANDROID_DATA_SOURCE_H_

// The data source over the cameras object and the IMU reader.
//
//   std::unordered_map<CameraId, CameraProfile> profiles;
//   CreateCameraProfiles(config, &profiles);
//   AndroidDataSource source(imu_R_android, profiles, std::make_unique<Cameras>(),
//                            std::make_unique<quarlo_hal::QuarloDeviceSensors>());
//
// Lifecycle Created -> Initialized (Initialize) <-> Started (Start / Stop). Outputs are
// registered while Initialized. A camera image is stamped once its capture metadata arrived:
// frame number (from 1, across cameras), camera field (1 for camera 0, 16 otherwise), arrival
// time, the exposure-centred timestamp and exposure time, and an identifier (MakeImageId). IMU
// events become one sample per gyroscope sample, each vector rotated by imu_R_android.

#include <Eigen/Core>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/generic/unique_id.h"
#include "kx/infrastructure/data_source_interface.h"
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"
#include "platform/quarlo_hal/quarlo_sensors_interface.h"
#include "platform/quarlo_hal/sensor_manager.h"

namespace kx {
namespace infrastructure {

struct CameraProfile {
  CameraId camera_id = CameraId::MotionTrackingMono;
  std::string ndk_camera_id;
  bool back_facing = false;
  bool supports_cpu_image = false;
  CamerasInterface::ImageReaderOptions image_reader_options{0, 0, 0, 35, 0, 0};
  bool supports_gl_texture = false;
  CamerasInterface::SurfaceTextureOptions surface_texture_options{0, 0, 0, 0};
};

using CameraProfiles = std::unordered_map<CameraId, CameraProfile>;

// Camera 0 (CPU images) and camera 1 (GL texture) from the calibration's camera models 0 and 1
// and their stream parameters. NOT_FOUND, writing nothing, when a model is missing.
util::Status CreateCameraProfiles(const brenvik::QuarloCalibrationConfig<double>& config,
                                  CameraProfiles* profiles);

// First word: (timestamp mod 2^48) << 16 | frame number mod 2^16. Second word: the low 16 bits
// of the prefix's first eight bytes (little-endian) << 48 | source code mod 2^16 << 32 | the low
// 48 bits of its last eight bytes.
generic::UniqueId MakeImageId(const char prefix[16], int32_t frame_number, int32_t source_code,
                              int64_t timestamp_ns);

class AndroidDataSource : public DataSourceInterface {
 public:
  enum State : int32_t { Created = 0, Initialized = 1, Started = 2 };

  AndroidDataSource(const Eigen::Matrix3d& imu_R_android, const CameraProfiles& profiles,
                    std::unique_ptr<CamerasInterface> cameras,
                    std::unique_ptr<quarlo_hal::QuarloSensorsInterface> sensors);
  ~AndroidDataSource() override;
  AndroidDataSource(const AndroidDataSource&) = delete;
  AndroidDataSource& operator=(const AndroidDataSource&) = delete;

  util::StatusOr<DataSourceInfo> GetDataSourceInfo() override;
  util::Status SetImuOutput(const ImuOutput& output) override;
  util::Status SetFeatureOutput(const FeatureOutput& output) override;
  util::Status SetImageOutput(CameraId camera, const ImageOutput& output) override;
  util::Status SetGlTextureOutput(CameraId camera, const GlTextureOutput& output) override;
  util::Status SetBatchImuOutput(const BatchImuOutput& output) override;
  util::StatusOr<GlTextureInfo> SetGlTexture(CameraId camera, uint32_t texture_name) override;
  util::Status UpdateGlTexture(CameraId camera, GlTextureFrame* out) override;
  util::Status Initialize() override;
  // Starts the cameras, then the IMU reader; any failure undoes what started and leaves the
  // source Initialized.
  util::Status Start() override;
  util::Status Stop() override;

  static void OnSensorEvent(void* context, const quarlo_hal::SensorEvent* event);

  // Sensor events dropped because a value they carry is NaN or infinite.
  int64_t num_non_finite_events() const { return non_finite_events_.load(); }

 private:
  struct GlSurface {
    int32_t surface_id = -1;
    uint32_t texture_name = 0;
  };

  util::Status CheckState(State expected) const;
  util::Status StopLocked();
  // Stops `started` in ascending order, drops every stream.
  void RollBack(const std::vector<std::string>& started);
  void OnImage(CameraId camera, const std::shared_ptr<engine_data::Image2>& image);
  void OnGlFrameAvailable(CameraId camera) const;

  std::mutex state_mutex_;
  State state_;
  Eigen::Matrix3d imu_R_android_;
  CameraProfiles profiles_;
  std::unique_ptr<CamerasInterface> cameras_;
  std::unordered_map<CameraId, GlSurface> gl_surfaces_;
  std::atomic<int32_t> frame_counter_{0};
  char id_prefix_[16];
  std::unique_ptr<quarlo_hal::QuarloSensorsInterface> sensors_;
  mutable std::mutex outputs_mutex_;
  std::vector<ImuOutput> imu_outputs_;
  std::multimap<CameraId, ImageOutput> image_outputs_;
  std::multimap<CameraId, GlTextureOutput> gl_texture_outputs_;
  std::vector<BatchImuOutput> batch_imu_outputs_;
  std::mutex imu_mutex_;
  quarlo_hal::SensorManager sensor_manager_;
  std::atomic<int64_t> non_finite_events_{0};
  int64_t non_finite_logged_ns_ = -1;  // guarded by imu_mutex_
};

}  // namespace infrastructure
}  // namespace kx

#endif  // KX_INFRASTRUCTURE_ANDROID_DATA_SOURCE_H_
