#ifndef PERCEPTION_CALIBRATION_QUARLO_CALIBRATION_CONFIG_QUARLO_CALIBRATION_CONFIG_H_
#define PERCEPTION_CALIBRATION_QUARLO_CALIBRATION_CONFIG_QUARLO_CALIBRATION_CONFIG_H_

// A device's complete calibration: camera models, IMU models, the hardware parameters a device
// profile adds, and the rigid transformations between sensor frames, keyed by frame id.
//
//   brenvik::QuarloCalibrationConfig<double> config;
//   if (brenvik::CheckExtrinsicsAvailable(config, brenvik::kIMUID0, brenvik::kCameraIDColorPrimary))
//     imu_T_cam = brenvik::GetExtrinsics(config, brenvik::kIMUID0, brenvik::kCameraIDColorPrimary);
//
// a_T_b_map[a][b] holds a_T_b, which maps coordinates of frame b into frame a. The record owns
// its camera models, so it moves but does not copy; CopyCalibrationConfig makes a deep copy.

#include <memory>
#include <string>
#include <unordered_map>

#include <Eigen/StdVector>

#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/image_processing/camera_models/camera_model.h"
#include "perception/imu_processing/imu_toolbox/linear_imu_model.h"

namespace brenvik {

// The frame numbers of the device profile's ExtrinsicsIds, plus a few older ones.
enum SensorFrameId : int {
  kCameraIDMotionTrackingPrimary = 0,
  kCameraIDColorPrimary = 1,
  kCameraIDIR = 2,
  kCameraIDDepth = 3,
  kCameraIDMotionTrackingSecondary = 4,
  kCameraIDLegacyDepth = 9,
  kLegacyDeviceFrame = 20,
  kLegacyUnityFrame = 21,
  kLegacyOpenGlFrame = 22,
  kGlobalUnityFrame = 31,
  kDeviceFrame = 40,
  kUnityFrame = 41,
  kOpenGlFrame = 42,
  kLegacyOpenGlFrameAlternate = 43,
  kIMUID0 = 100,
};

constexpr int kImuId = 100;
constexpr SensorFrameId kCameraFrames[] = {kCameraIDMotionTrackingPrimary, kCameraIDColorPrimary,
                                           kCameraIDIR,                     kCameraIDDepth,
                                           kCameraIDMotionTrackingSecondary, kCameraIDLegacyDepth};

bool IsCameraFrame(SensorFrameId id);

struct CameraHalParameters {
  enum ExposureTimestampMeaning : int { kBeginningOfExposure = 0, kEndOfExposure = 1 };
  enum FrameRate : int { k30Fps = 0, k60Fps = 1 };

  int32_t camera_index = -1;
  int64_t camera_timestamp_alignment_nanoseconds = 0;
  ExposureTimestampMeaning exposure_timestamp_meaning = kBeginningOfExposure;
  FrameRate frame_rate = k30Fps;

  bool operator==(const CameraHalParameters& o) const {
    return camera_index == o.camera_index &&
           camera_timestamp_alignment_nanoseconds == o.camera_timestamp_alignment_nanoseconds &&
           exposure_timestamp_meaning == o.exposure_timestamp_meaning && frame_rate == o.frame_rate;
  }
};

struct ImuHalParameters {
  enum GyroType : int { kCalibratedGyro = 0, kUncalibratedGyro = 1 };

  int64_t gyro_timestamp_alignment_nanoseconds = 0;
  int64_t accel_timestamp_alignment_nanoseconds = 0;
  GyroType gyro_type = kCalibratedGyro;

  bool operator==(const ImuHalParameters& o) const {
    return gyro_timestamp_alignment_nanoseconds == o.gyro_timestamp_alignment_nanoseconds &&
           accel_timestamp_alignment_nanoseconds == o.accel_timestamp_alignment_nanoseconds &&
           gyro_type == o.gyro_type;
  }
};

template <typename T>
struct QuarloCalibrationConfig {
  using Transformation = geometry_toolbox::TypedTransformation<T>;
  using TransformationMap =
      std::unordered_map<int, Transformation, std::hash<int>, std::equal_to<int>,
                         Eigen::aligned_allocator<std::pair<const int, Transformation>>>;
  using ImuMap = std::unordered_map<
      int, imu_toolbox::LinearImuModel, std::hash<int>, std::equal_to<int>,
      Eigen::aligned_allocator<std::pair<const int, imu_toolbox::LinearImuModel>>>;

  std::string device_id;
  std::unordered_map<int, std::unique_ptr<camera_models::CameraModel<T>>> id_to_camera;
  std::unordered_map<int, CameraHalParameters> id_to_camera_hal_parameters;
  ImuMap id_to_imu;
  std::unordered_map<int, ImuHalParameters> id_to_imu_hal_parameters;
  std::unordered_map<int, TransformationMap> a_T_b_map;
};

// Field by field; every camera model is cloned, so the copy shares nothing with its source.
void CopyCalibrationConfig(const QuarloCalibrationConfig<double>& from,
                           QuarloCalibrationConfig<double>* to);

bool CheckExtrinsicsAvailable(const QuarloCalibrationConfig<double>& config, SensorFrameId a,
                              SensorFrameId b);
// a_T_b: a stored (a, b), the inverse of a stored (b, a), or imu_T_a^-1 imu_T_b; fatal when none
// of these exists (callers check first).
geometry_toolbox::TypedTransformation<double> GetExtrinsics(
    const QuarloCalibrationConfig<double>& config, SensorFrameId a, SensorFrameId b);
bool CheckIntrinsicsAvailable(const QuarloCalibrationConfig<double>& config,
                              SensorFrameId camera_id);
// Whether GetImuModel may be asked for the IMU.
bool CheckImuAvailable(const QuarloCalibrationConfig<double>& config, int imu_id);
// Fatal when the IMU is missing.
imu_toolbox::LinearImuModel GetImuModel(const QuarloCalibrationConfig<double>& config, int imu_id);

}  // namespace brenvik

#endif  // PERCEPTION_CALIBRATION_QUARLO_CALIBRATION_CONFIG_QUARLO_CALIBRATION_CONFIG_H_
