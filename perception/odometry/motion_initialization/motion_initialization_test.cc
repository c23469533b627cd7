#include "perception/odometry/motion_initialization/motion_initialization.h"

#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace motion_initialization {
namespace {

using geometry_toolbox::QuaternionToRotationMatrix;

Eigen::Vector4d RandomQuaternion(std::mt19937* random) {
  std::normal_distribution<double> n;
  Eigen::Vector4d q(n(*random), n(*random), n(*random), n(*random));
  q.normalize();
  return q(3) < 0 ? Eigen::Vector4d(-q) : q;
}

// The provider's two transformations, as the real provider hands them out.
struct StandInProvider {
  geometry_toolbox::TypedTransformation<double> imu_T_device, device_T_opengl;
  const geometry_toolbox::TypedTransformation<double>& GetTransformation(int a, int b) const {
    EXPECT_TRUE((a == 100 && b == 40) || (a == 40 && b == 42));
    return a == 100 ? imu_T_device : device_T_opengl;
  }
};

Eigen::Vector4d FromMatrix(const Eigen::Matrix3d& C) {
  return geometry_toolbox::RotationMatrixToQuaternion(C);
}

TEST(MotionInitializationTest, GravityAlignedRotationPointsUpAlongTheReading) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 50; ++trial) {
    StandInProvider provider;
    provider.imu_T_device = {RandomQuaternion(&random), Eigen::Vector3d(0.01, 0, 0)};
    provider.device_T_opengl = {RandomQuaternion(&random), Eigen::Vector3d::Zero()};
    // A device at rest reads the specific force C(I_q_G) (0, 0, g) in its IMU frame.
    const Eigen::Vector4d I_q_G = RandomQuaternion(&random);
    const Eigen::Vector3d accel = QuaternionToRotationMatrix(I_q_G) * Eigen::Vector3d(0, 0, 9.81);
    const Eigen::Vector4d q = ComputeGravityAlignedRotation(provider, accel);
    EXPECT_LT((QuaternionToRotationMatrix(q) * Eigen::Vector3d::UnitZ() - accel.normalized()).norm(),
              1e-12);
    EXPECT_NEAR(q.norm(), 1.0, 1e-12);
  }
}

TEST(MotionInitializationTest, BranchesByTheDirectionOfTheReading) {
  // Identity extrinsics: d is the reading's direction itself.
  const Eigen::Vector4d I(0, 0, 0, 1);
  // Exactly up: first branch, the second axis is normalise(d x e_x) = (0, 1, 0).
  const Eigen::Matrix3d up = QuaternionToRotationMatrix(
      ComputeGravityAlignedRotation(I, I, Eigen::Vector3d(0, 0, 3)));
  EXPECT_TRUE(up.isApprox(Eigen::Matrix3d::Identity(), 1e-15)) << up;
  // 0.002 rad away towards +y: second branch, first axis normalise(d_y, -d_x, 0) = (1, 0, 0).
  const double a = 0.002;
  const Eigen::Vector3d d(0, std::sin(a), std::cos(a));
  const Eigen::Matrix3d tilted = QuaternionToRotationMatrix(ComputeGravityAlignedRotation(I, I, d));
  EXPECT_TRUE(tilted.col(0).isApprox(Eigen::Vector3d(1, 0, 0), 1e-15)) << tilted;
  EXPECT_TRUE(tilted.col(2).isApprox(d, 1e-15));
  // 0.002 rad towards +x instead: (d_y, -d_x, 0) normalised is (0, -1, 0).
  const Eigen::Vector3d e(std::sin(a), 0, std::cos(a));
  EXPECT_TRUE(QuaternionToRotationMatrix(ComputeGravityAlignedRotation(I, I, e))
                  .col(0)
                  .isApprox(Eigen::Vector3d(0, -1, 0), 1e-15));
}

TEST(MotionInitializationTest, YawAlignmentUndoesATurnAboutTheVertical) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 30; ++trial) {
    StandInProvider provider;
    provider.imu_T_device = {RandomQuaternion(&random), Eigen::Vector3d::Zero()};
    provider.device_T_opengl = {RandomQuaternion(&random), Eigen::Vector3d::Zero()};
    const Eigen::Vector4d reference = RandomQuaternion(&random);
    const double angle = std::uniform_real_distribution<double>(-M_PI, M_PI)(random);
    // Turned about the global vertical: R_new = Rz(angle) R_reference.
    const Eigen::Matrix3d R_new = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
                                  QuaternionToRotationMatrix(reference).transpose();
    const Eigen::Vector4d new_q = FromMatrix(R_new.transpose());
    const Eigen::Vector4d aligned = AlignYawIndicator(provider, reference, new_q);
    EXPECT_TRUE(QuaternionToRotationMatrix(aligned).isApprox(QuaternionToRotationMatrix(reference),
                                                             1e-9));
  }
}

TEST(MotionInitializationTest, VerticalIndicatorsFallBackToTheNextColumn) {
  // With identity extrinsics the candidates are e_z, e_y, e_x of the IMU.
  const Eigen::Vector4d I(0, 0, 0, 1);
  // Under these orientations the named axes point straight up or straight down.
  const Eigen::Matrix3d z_up = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d y_up, y_down, x_up;
  y_up << 1, 0, 0, 0, 0, -1, 0, 1, 0;     // R_new e_y = e_z
  y_down << 1, 0, 0, 0, 0, 1, 0, -1, 0;   // R_new e_y = -e_z
  x_up << 0, 1, 0, 0, 0, 1, 1, 0, 0;      // R_new e_x = e_z
  Eigen::Vector4d out;
  EXPECT_FALSE(ComputeYawAlignment(z_up, z_up, Eigen::Vector3d::UnitZ(), &out));
  EXPECT_FALSE(ComputeYawAlignment(y_down, z_up, Eigen::Vector3d::UnitY(), &out));
  EXPECT_TRUE(ComputeYawAlignment(z_up, z_up, Eigen::Vector3d::UnitY(), &out));
  EXPECT_TRUE(out.isApprox(I, 1e-15));  // no heading difference, no correction
  struct Case {
    const char* name;
    Eigen::Matrix3d R_reference;
    Eigen::Matrix3d R_new;
  };
  // z vertical under the reference: y decides. z and y vertical (z under one, y under the other):
  // x decides.
  for (const Case& c : {Case{"z vertical", z_up, z_up}, Case{"z and y vertical", z_up, y_up},
                        Case{"y points down", z_up, y_down}}) {
    SCOPED_TRACE(c.name);
    const Eigen::Vector4d aligned =
        AlignYawIndicator(I, I, FromMatrix(c.R_reference.transpose()), FromMatrix(c.R_new.transpose()));
    EXPECT_TRUE(aligned.allFinite());
  }
  // The z-and-y case uses x: its heading under the result equals its heading under the reference.
  const Eigen::Vector4d aligned = AlignYawIndicator(I, I, FromMatrix(z_up), FromMatrix(y_up.transpose()));
  const Eigen::Vector3d x_aligned = QuaternionToRotationMatrix(aligned).transpose() * Eigen::Vector3d::UnitX();
  EXPECT_NEAR(std::atan2(x_aligned.y(), x_aligned.x()), 0.0, 1e-12);
}

}  // namespace
}  // namespace motion_initialization
