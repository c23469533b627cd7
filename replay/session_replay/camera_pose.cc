/*
 * Converts poses between the C API's camera and the engine's device by multiplying with two
 * constant transformations, a world turn on the left and device_T_camera_ on the right. Create
 * derives the second from the calibration and must succeed before either conversion is used, since
 * a default object holds the identity there. The two conversions undo each other up to rounding.
 */
#include "replay/session_replay/camera_pose.h"

#include <cmath>

namespace replay {
namespace {

using Rigid = geometry_toolbox::TypedTransformation<double>;

RigidPose FromRigid(const Rigid& a_T_b) {
  RigidPose pose;
  pose.q = Eigen::Quaterniond(a_T_b.R());
  pose.t = a_T_b.translation();
  return pose;
}

RigidPose Rotation(double angle, const Eigen::Vector3d& axis) {
  RigidPose pose;
  pose.q = Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis));
  return pose;
}

}  // namespace

// A quarter turn about x takes the API's up, (0, 1, 0), to the engine's, (0, 0, 1).
RigidPose CameraToDevice::EngineTApiWorld() { return Rotation(M_PI / 2, Eigen::Vector3d::UnitX()); }

util::Status CameraToDevice::Create(const SequenceCalibration& calibration, CameraToDevice* out) {
  if (calibration.Camera(kFrameCamera1) == nullptr) {
    return util::FailedPreconditionError("device_profile.proto: no camera 1");
  }
  Rigid imu_T_camera, camera_T_device;
  if (!calibration.Transformation(kFrameImu, kFrameCamera1, &imu_T_camera)) {
    return util::FailedPreconditionError(
        "device_profile.proto: no transformation between the IMU and camera 1");
  }
  if (!calibration.Transformation(kFrameCamera1, kFrameAndroid, &camera_T_device)) {
    return util::FailedPreconditionError(
        "device_profile.proto: no transformation between camera 1 and the device frame");
  }
  // A half turn about x is its own inverse, so the same value serves in both directions here and
  // in the product below.
  const RigidPose gl_T_camera = Rotation(M_PI, Eigen::Vector3d::UnitX());
  RigidPose gl_T_device = gl_T_camera * FromRigid(camera_T_device);
  gl_T_device.t.setZero();
  const Eigen::Quaterniond& q = gl_T_device.q;
  // For a unit quaternion x² + y² is sin²(tilt / 2), with the tilt taken between the two z axes:
  // 0.05 allows about 26 degrees, and a turn about z alone adds nothing.
  if (q.x() * q.x() + q.y() * q.y() >= 0.05) {
    return util::FailedPreconditionError(
        "device_profile.proto: camera 1 is not turned about its viewing axis against the device "
        "frame");
  }
  // The larger component of the turned x axis picks the nearest quarter turn: at 80 degrees v is
  // about (0.17, 0.98), which gives 90.
  const Eigen::Vector3d v = gl_T_device.q * Eigen::Vector3d::UnitX();
  double angle;
  if (std::abs(v.x()) > std::abs(v.y())) {
    angle = v.x() > 0 ? 0.0 : M_PI;
  } else {
    angle = v.y() > 0 ? M_PI / 2 : -M_PI / 2;
  }
  out->device_T_camera_ =
      FromRigid(imu_T_camera) * gl_T_camera * Rotation(angle, Eigen::Vector3d::UnitZ());
  return util::OkStatus();
}

RigidPose CameraToDevice::DevicePose(const RigidPose& camera) const {
  return EngineTApiWorld() * camera * device_T_camera_.Inverse();
}

RigidPose CameraToDevice::CameraPose(const RigidPose& device) const {
  return EngineTApiWorld().Inverse() * device * device_T_camera_;
}

}  // namespace replay
