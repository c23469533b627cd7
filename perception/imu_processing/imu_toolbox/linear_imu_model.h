#ifndef PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_LINEAR_IMU_MODEL_H_
#define PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_LINEAR_IMU_MODEL_H_

// The intrinsic calibration of one IMU: scale and misalignment of gyroscope and accelerometer,
// the rotation gyro_q_accel between their axes, default biases, four noise sigmas and an optional
// g-sensitivity matrix. A plain value: it stores what it is given and applies nothing itself.
//
//   LinearImuModel imu;                                  // identity intrinsics, zero biases
//   imu.set_gyro_scale(Eigen::Vector3d(1.01, 0.99, 1.0));
//   Eigen::Vector3d omega = imu.GyroIntrinsicMatrix() * (raw_omega - gyro_bias);
//
// The intrinsics vector holds, in order: gyro_scale (3), gyro_misalignment (3), accel_scale (3),
// accel_misalignment (3), gyro_q_accel (4: x, y, z, w, JPL; rotates accelerometer-frame vectors
// into the gyroscope frame; neither normalised nor flipped). Units are those of the source.
// The members are vectorisable Eigen types: containers of models use Eigen::aligned_allocator.

#include <Eigen/Core>

namespace imu_toolbox {

using Vector16d = Eigen::Matrix<double, 16, 1>;
using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;

class LinearImuModel {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  LinearImuModel();

  Eigen::Vector3d gyro_scale() const { return intrinsics_.segment<3>(0); }
  Eigen::Vector3d gyro_misalignment() const { return intrinsics_.segment<3>(3); }
  Eigen::Vector3d accel_scale() const { return intrinsics_.segment<3>(6); }
  Eigen::Vector3d accel_misalignment() const { return intrinsics_.segment<3>(9); }
  Eigen::Vector4d gyro_q_accel() const { return intrinsics_.segment<4>(12); }
  void set_gyro_scale(const Eigen::Vector3d& v) { intrinsics_.segment<3>(0) = v; }
  void set_gyro_misalignment(const Eigen::Vector3d& v) { intrinsics_.segment<3>(3) = v; }
  void set_accel_scale(const Eigen::Vector3d& v) { intrinsics_.segment<3>(6) = v; }
  void set_accel_misalignment(const Eigen::Vector3d& v) { intrinsics_.segment<3>(9) = v; }
  void set_gyro_q_accel(const Eigen::Vector4d& q) { intrinsics_.segment<4>(12) = q; }

  Eigen::Vector3d default_gyro_bias() const { return default_bias_terms_.head<3>(); }
  Eigen::Vector3d default_accel_bias() const { return default_bias_terms_.tail<3>(); }
  void set_default_gyro_bias(const Eigen::Vector3d& v) { default_bias_terms_.head<3>() = v; }
  void set_default_accel_bias(const Eigen::Vector3d& v) { default_bias_terms_.tail<3>() = v; }

  double gyro_noise_sigma() const { return noise_terms_(0); }
  double gyro_bias_sigma() const { return noise_terms_(1); }
  double accel_noise_sigma() const { return noise_terms_(2); }
  double accel_bias_sigma() const { return noise_terms_(3); }
  void set_gyro_noise_sigma(double v) { noise_terms_(0) = v; }
  void set_gyro_bias_sigma(double v) { noise_terms_(1) = v; }
  void set_accel_noise_sigma(double v) { noise_terms_(2) = v; }
  void set_accel_bias_sigma(double v) { noise_terms_(3) = v; }

  const Eigen::Matrix3d& g_sensitivity_matrix() const { return g_sensitivity_matrix_; }
  void set_g_sensitivity_matrix(const Eigen::Matrix3d& m) { g_sensitivity_matrix_ = m; }
  bool g_sensitivity_enabled() const { return g_sensitivity_enabled_; }
  void set_g_sensitivity_enabled(bool enabled) { g_sensitivity_enabled_ = enabled; }

  // For readers that fill a block in place.
  Vector16d* mutable_intrinsics() { return &intrinsics_; }
  Vector6d* mutable_default_bias_terms() { return &default_bias_terms_; }
  Eigen::Vector4d* mutable_noise_terms() { return &noise_terms_; }
  Eigen::Matrix3d* mutable_g_sensitivity_matrix() { return &g_sensitivity_matrix_; }
  bool* mutable_g_sensitivity_enabled() { return &g_sensitivity_enabled_; }

  // [[s0, m0, m1], [0, s1, m2], [0, 0, s2]] of each sensor.
  Eigen::Matrix3d GyroScaleMisalignmentMatrix() const;
  Eigen::Matrix3d AccelScaleMisalignmentMatrix() const;
  // The correction matrices: the inverse of the gyroscope's, and R(gyro_q_accel) times the
  // inverse of the accelerometer's. A zero scale gives non-finite entries.
  Eigen::Matrix3d GyroIntrinsicMatrix() const;
  Eigen::Matrix3d AccelIntrinsicMatrix() const;

 private:
  Vector16d intrinsics_;
  Vector6d default_bias_terms_ = Vector6d::Zero();
  Eigen::Vector4d noise_terms_ = Eigen::Vector4d::Zero();
  // Carried with the model; nothing reads or writes them.
  double reserved_a_ = 0.0;
  double reserved_b_ = 1.0;
  double reserved_optional_ = 0.0;
  bool has_reserved_optional_ = false;
  Eigen::Matrix3d g_sensitivity_matrix_ = Eigen::Matrix3d::Zero();
  bool g_sensitivity_enabled_ = false;
};

// The intrinsics vector from the 6 x 6 cross-term matrix of the XML calibration format (rows and
// columns 0-2 gyroscope, 3-5 accelerometer): scales from the diagonal, misalignments from the
// upper triangles, gyro_q_accel from the top-right block (identity when its determinant is
// exactly 0; otherwise its quaternion whatever its orthogonality). Writes all sixteen values.
void ExtractImuIntrinsicsFromCrossTerm(const Matrix6d& cross_term, Vector16d* intrinsics);

}  // namespace imu_toolbox

#endif  // PERCEPTION_IMU_PROCESSING_IMU_TOOLBOX_LINEAR_IMU_MODEL_H_
