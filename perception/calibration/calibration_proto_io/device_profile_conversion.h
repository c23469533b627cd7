#ifndef PERCEPTION_CALIBRATION_CALIBRATION_PROTO_IO_DEVICE_PROFILE_CONVERSION_H_
#define PERCEPTION_CALIBRATION_CALIBRATION_PROTO_IO_DEVICE_PROFILE_CONVERSION_H_

// The calibration record to and from the device-profile message, field by field.
//
//   brenvik::DeviceProfileProto profile;
//   bool ok = calibration::BuildDeviceProfileProtoFromCalibrationConfig<double>(config, &profile);
//   ok = calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(profile, factory, &back);
//
// Nothing throws. A problem is logged at ERROR and turns the result false, while everything else
// that can be converted still is; callers decide what a false result means.

#include <memory>

#include "base/device_profile_proto/proto/device_profile.pb.h"
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "perception/imu_processing/imu_toolbox/linear_imu_model.h"

namespace calibration {

extern const char kDistortionFovString[];
extern const char kDistortionPoly3String[];
extern const char kDistortionOpencvPinholeString[];

template <typename T>
bool BuildDeviceProfileProtoFromCalibrationConfig(const brenvik::QuarloCalibrationConfig<T>& config,
                                                  brenvik::DeviceProfileProto* profile);

template <typename T>
bool BuildCalibrationConfigFromDeviceProfileProto(
    const brenvik::DeviceProfileProto& profile,
    const camera_models::CameraModelFactoryBase<T>& factory,
    brenvik::QuarloCalibrationConfig<T>* calibration_config);

template <typename T>
bool BuildCameraProtoFromModel(const camera_models::CameraModel<T>& model,
                               brenvik::CameraModelProto* camera_proto);

template <typename T>
std::unique_ptr<camera_models::CameraModel<T>> BuildCameraModelFromProto(
    const brenvik::CameraModelProto& proto,
    const camera_models::CameraModelFactoryBase<T>& factory);

void BuildImuProtoFromModel(const imu_toolbox::LinearImuModel& model, brenvik::ImuModelProto* proto);

// Absent sub-messages keep the model's defaults; a zero-length gyro_q_accel or a zero scale is
// refused.
bool BuildImuModelFromProto(const brenvik::ImuModelProto& proto, imu_toolbox::LinearImuModel* imu_model);

}  // namespace calibration

#endif  // PERCEPTION_CALIBRATION_CALIBRATION_PROTO_IO_DEVICE_PROFILE_CONVERSION_H_
