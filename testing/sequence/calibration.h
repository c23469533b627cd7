#ifndef TESTING_SEQUENCE_CALIBRATION_H_
#define TESTING_SEQUENCE_CALIBRATION_H_

// The calibration a sequence carries: cameras by type key and parameters, the IMU's noise, and
// rigid transformations between frames, numbered as in the device profile (0 and 1 cameras,
// 40 Android device frame, 42 OpenGL, 100 IMU).

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "base/geometry_toolbox/typed_transformation.h"

namespace replay {

constexpr int kFrameCamera0 = 0;
constexpr int kFrameCamera1 = 1;
constexpr int kFrameAndroid = 40;
constexpr int kFrameOpenGl = 42;
constexpr int kFrameImu = 100;

struct CameraCalibration {
  int id = 0;
  // A camera-model type key, e.g. "pinhole_fu_fv_u0_v0" or "calibu_fu_fv_u0_v0_w".
  std::string model_type;
  std::vector<double> params;
  int width = 0;
  int height = 0;
  int64_t readout_time_ns = 0;  // 0: global shutter
  int64_t timestamp_alignment_ns = 0;
  int frame_rate_hz = 30;
  int camera_index = -1;  // Android camera device, -1 when none is named
};

struct ImuCalibration {
  // Continuous-time densities: rad/s/sqrt(Hz), m/s^2/sqrt(Hz), rad/s^2/sqrt(Hz), m/s^3/sqrt(Hz).
  double gyro_noise_sigma = 0.0;
  double accel_noise_sigma = 0.0;
  double gyro_bias_sigma = 0.0;
  double accel_bias_sigma = 0.0;
  int rate_hz = 200;
  // Scale and misalignment of each sensor: raw = [[s0, m0, m1], [0, s1, m2], [0, 0, s2]] true.
  Eigen::Vector3d gyro_scale = Eigen::Vector3d::Ones();
  Eigen::Vector3d gyro_misalignment = Eigen::Vector3d::Zero();
  Eigen::Vector3d accel_scale = Eigen::Vector3d::Ones();
  Eigen::Vector3d accel_misalignment = Eigen::Vector3d::Zero();
};

struct Extrinsic {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  int frame_a = 0;
  int frame_b = 0;
  geometry_toolbox::TypedTransformation<double> a_T_b;
};

struct SequenceCalibration {
  std::vector<CameraCalibration> cameras;
  ImuCalibration imu;
  std::vector<Extrinsic, Eigen::aligned_allocator<Extrinsic>> extrinsics;

  const CameraCalibration* Camera(int id) const;
  // a_T_b from a stored (a, b), the inverse of a stored (b, a), or through the IMU frame's stored
  // transformations; false when none of these exists.
  bool Transformation(int a, int b, geometry_toolbox::TypedTransformation<double>* a_T_b) const;
};

}  // namespace replay

#endif  // TESTING_SEQUENCE_CALIBRATION_H_
