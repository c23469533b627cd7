#ifndef REPLAY_SESSION_REPLAY_CAMERA_POSE_H_
#define REPLAY_SESSION_REPLAY_CAMERA_POSE_H_

// The C API's camera pose turned back into the device pose the engine tracks (the IMU in the
// engine's gravity-aligned, z-up world), with the sequence's own extrinsics.
//
// The session gives camera = W ∘ device ∘ imu_T_camera1 ∘ GL_T_camera ∘ Q, where W turns the
// engine world (z up) into the C API's (y up), GL_T_camera turns the camera frame (y down,
// z forward) into the OpenGL camera (y up, z backward), and Q is the device-to-OpenGL-camera
// rotation rounded to a quarter turn about z.
//
//   replay::CameraToDevice to_device;
//   util::Status s = replay::CameraToDevice::Create(sequence.calibration, &to_device);
//   replay::RigidPose device = to_device.DevicePose(camera);

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "testing/sequence/calibration.h"
#include "util/task/status.h"

namespace replay {

struct RigidPose {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Quaterniond q = Eigen::Quaterniond::Identity();  // Hamilton, rotates into the parent
  Eigen::Vector3d t = Eigen::Vector3d::Zero();

  RigidPose operator*(const RigidPose& other) const { return {q * other.q, q * other.t + t}; }
  RigidPose Inverse() const { return {q.conjugate(), -(q.conjugate() * t)}; }
};

class CameraToDevice {
 public:
  // Fails when camera 1 or its transformations to the IMU and the device frame are missing, or
  // when camera 1 is not turned about its viewing axis against the device frame (the session
  // would refuse such a mounting).
  static util::Status Create(const SequenceCalibration& calibration, CameraToDevice* out);

  RigidPose DevicePose(const RigidPose& camera) const;
  RigidPose CameraPose(const RigidPose& device) const;

  // The pose of the C API's world in the engine's: W⁻¹.
  static RigidPose EngineTApiWorld();

 private:
  RigidPose device_T_camera_;  // imu_T_camera1 ∘ GL_T_camera ∘ Q
};

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_CAMERA_POSE_H_
