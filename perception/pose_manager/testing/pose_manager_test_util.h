/*
 * Supplies repeatable inputs and comparisons for tests, all inline so that several test programs
 * can include them. Poses come from a formula instead of a random source, so expected values can
 * be composed from the same calls. The builders fill only the fields the tests depend on, and a
 * small provider with public fields lets a test vary the calibration before the pose manager is
 * built from it.
 */
#ifndef PERCEPTION_POSE_MANAGER_TESTING_POSE_MANAGER_TEST_UTIL_H_
#define PERCEPTION_POSE_MANAGER_TESTING_POSE_MANAGER_TEST_UTIL_H_

// Shared pieces of the pose manager's tests: distinct poses, pose comparison, odometry statuses,
// IMU samples and a calibration provider that answers the three queries the pose manager makes.

#include <cmath>
#include <memory>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/imu_processing/imu_toolbox/linear_imu_model.h"
#include "perception/pose_manager/pose_manager.h"

namespace pose_manager {
namespace testing_util {

// A different rigid motion for every i.
inline geometry_toolbox::TypedTransformation<double> Pose(int i) {
  // The axis is not zero for any i, so normalizing is well defined. Pose(0) turns 0.1 rad about
  // (1, 2, 0.5) and moves by (0.1, 0.5, -0.3); Pose(1) turns 0.17 rad and moves by (0.4, 0.3,
  // -0.25).
  const Eigen::Vector3d axis = Eigen::Vector3d(1.0 + i, 2.0 - 0.5 * i, 0.5 + 0.25 * i).normalized();
  const double angle = 0.1 + 0.07 * i;
  // Scalar last: x, y, z, w.
  const Eigen::Vector4d q(std::sin(angle / 2) * axis.x(), std::sin(angle / 2) * axis.y(),
                          std::sin(angle / 2) * axis.z(), std::cos(angle / 2));
  return geometry_toolbox::TypedTransformation<double>(
      q, Eigen::Vector3d(0.3 * i + 0.1, -0.2 * i + 0.5, 0.05 * i * i - 0.3));
}

// The angle in radians of the rotation left between the two, 0 when they agree. Working on
// matrices makes q and -q, the same rotation, compare equal.
inline double RotationError(const geometry_toolbox::TypedTransformation<double>& a,
                            const geometry_toolbox::TypedTransformation<double>& b) {
  return Eigen::AngleAxisd(a.R().transpose() * b.R()).angle();
}

// One tolerance bounds both the distance and the angle. The comparison is strict, so a tolerance
// of 0 would fail even for equal poses.
inline void ExpectSamePose(const geometry_toolbox::TypedTransformation<double>& actual,
                           const geometry_toolbox::TypedTransformation<double>& expected,
                           double tolerance = 1e-12) {
  EXPECT_LT((actual.translation() - expected.translation()).norm(), tolerance)
      << "actual " << actual << "\nexpected " << expected;
  EXPECT_LT(RotationError(actual, expected), tolerance) << "actual " << actual << "\nexpected "
                                                        << expected;
}

// The second half is fixed, so two ids are equal exactly when their n is.
inline generic::UniqueId RunId(uint64_t n) { return generic::UniqueId(n, 0x1234); }

// A status of the odometry at `timestamp` with the device at G_T_I.
inline std::shared_ptr<engine_data::VioStatus> MakeStatus(
    double timestamp, const geometry_toolbox::TypedTransformation<double>& G_T_I,
    const generic::UniqueId& run_id = RunId(1), int32_t running_state = engine_data::kRunning) {
  auto status = std::make_shared<engine_data::VioStatus>();
  status->state.timestamp = timestamp;
  // Zero, so that timestamp + t_s is just `timestamp`.
  status->state.t_s = 0.0;
  status->state.orientation = G_T_I.quaternion();
  status->state.position = G_T_I.translation();
  // The device is at rest, with zero biases.
  status->state.imu_biases_and_velocity.setZero();
  status->running_state = running_state;
  status->run_id = run_id;
  return status;
}

inline engine_data::ImuMeasurement MakeImu(double timestamp,
                                           const Eigen::Vector3d& gyro = Eigen::Vector3d::Zero(),
                                           const Eigen::Vector3d& accel = Eigen::Vector3d::Zero()) {
  engine_data::ImuMeasurement m;
  m.timestamp = timestamp;
  m.gyro.measurement = gyro;
  m.accel.measurement = accel;
  return m;
}

// The calibration provider's three queries that assembling the pose manager makes.
struct StandInProvider {
  StandInProvider() {
    model.set_gyro_noise_sigma(1e-3);
    model.set_gyro_bias_sigma(1e-5);
    model.set_accel_noise_sigma(1e-2);
    model.set_accel_bias_sigma(1e-4);
  }
  // Clearing has_imu makes each id unavailable, and GetImuModel then ends the process instead of
  // returning a model.
  bool CheckImuAvailable(int imu_id) const { return has_imu && imu_id == kImuId; }
  imu_toolbox::LinearImuModel GetImuModel(int imu_id) const {
    CHECK(CheckImuAvailable(imu_id)) << "Failed to find IMU calibration id: " << imu_id;
    return model;
  }
  Eigen::Vector3d GetGravity() const { return gravity; }

  bool has_imu = true;
  imu_toolbox::LinearImuModel model;
  Eigen::Vector3d gravity = Eigen::Vector3d(0, 0, -9.81);
};

// The default provider is a temporary that lives only until the end of the caller's full
// expression.
inline std::unique_ptr<PoseManager> MakePoseManager(const StandInProvider& provider = {}) {
  return CreatePoseManager(provider);
}

}  // namespace testing_util
}  // namespace pose_manager

#endif  // PERCEPTION_POSE_MANAGER_TESTING_POSE_MANAGER_TEST_UTIL_H_
