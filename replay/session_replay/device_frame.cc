#include "replay/session_replay/device_frame.h"

#include "replay/sequence/text_profile.h"

namespace replay {

using Rigid = geometry_toolbox::TypedTransformation<double>;

util::Status UseBackCameraDeviceFrame(Sequence* sequence) {
  SequenceCalibration& calibration = sequence->calibration;
  Rigid imu_T_camera;
  if (!calibration.Transformation(kFrameImu, kFrameCamera0, &imu_T_camera)) {
    return util::FailedPreconditionError("the calibration has no IMU to camera 0 transformation");
  }
  Eigen::Matrix<double, 3, 4> turn = Eigen::Matrix<double, 3, 4>::Zero();
  turn.leftCols<3>() = Eigen::Vector3d(1, -1, -1).asDiagonal();
  const Rigid camera_T_device(turn);
  const Rigid imu_T_device = imu_T_camera * camera_T_device;
  auto& extrinsics = calibration.extrinsics;
  for (size_t i = 0; i < extrinsics.size();) {
    const int a = extrinsics[i].frame_a, b = extrinsics[i].frame_b;
    if ((a == kFrameImu && b == kFrameAndroid) || (a == kFrameAndroid && b == kFrameImu)) {
      extrinsics.erase(extrinsics.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  Extrinsic e;
  e.frame_a = kFrameImu;
  e.frame_b = kFrameAndroid;
  e.a_T_b = imu_T_device;
  extrinsics.push_back(e);

  const Eigen::Matrix3d device_R_imu = imu_T_device.R().transpose();
  for (size_t i = 0; i < sequence->imu_samples.size(); ++i) {
    ImuSample& sample = sequence->imu_samples[i];
    const engine_data::ImuMeasurement& m = sequence->imu[i];
    sample.gyro = device_R_imu * m.gyro.measurement;
    sample.accel = device_R_imu * m.accel.measurement;
  }
  sequence->profile_text = DeviceProfileText(calibration);
  return util::OkStatus();
}

}  // namespace replay
