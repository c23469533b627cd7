/*
 * Checks the memory layout of the intrinsics block and the matrices that Set derives. The derived
 * matrices are compared with references computed another way, by a general inverse and Eigen's own
 * quaternion conversion, so that a mistake in the production formulas is not repeated in the
 * expected values.
 */
#include "base/engine_data/imu_intrinsics.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "base/engine_data/scale_misalignment.h"
#include "gtest/gtest.h"

namespace imu_toolbox {
namespace {

TEST(ImuIntrinsics, DefaultsAsThirtyFourDoubles) {
  const ImuIntrinsics intrinsics;
  // Reading the struct as a flat array pins the member order as well as the defaults. Swapping two
  // members with different defaults would fail here.
  const double* raw = reinterpret_cast<const double*>(&intrinsics);
  double expected[34] = {1, 1, 1, 1, 1, 1,           // scales
                         1, 0, 0, 0, 1, 0, 0, 0, 1,  // gyroscope matrix
                         1, 0, 0, 0, 1, 0, 0, 0, 1,  // accelerometer matrix
                         0, 0, 0, 0, 0, 0,           // misalignments
                         0, 0, 0, 1};                // gyro_q_accel
  for (int i = 0; i < 34; ++i) EXPECT_EQ(raw[i], expected[i]) << "element " << i;
}

TEST(ImuIntrinsics, GyroscopeMatrixInvertsTheScale) {
  ImuIntrinsics intrinsics;
  intrinsics.Set({2, 4, 5}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1});
  // With no misalignment the matrix is just the reciprocal scales: 1/2, 1/4 and 1/5.
  EXPECT_EQ(intrinsics.gyro_matrix, Eigen::Vector3d(0.5, 0.25, 0.2).asDiagonal().toDenseMatrix());
  EXPECT_EQ(intrinsics.accel_matrix, Eigen::Matrix3d::Identity());
}

TEST(ImuIntrinsics, SetterStoresValuesAndRecomputesBothMatrices) {
  const Eigen::Vector3d gyro_scale(1.01, 0.98, 1.03), accel_scale(0.97, 1.02, 1.05);
  const Eigen::Vector3d gyro_mis(0.01, -0.02, 0.03), accel_mis(-0.015, 0.025, 0.005);
  // Normalised because Eigen's toRotationMatrix gives a rotation only for a unit quaternion.
  const Eigen::Vector4d q = Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized();
  ImuIntrinsics intrinsics;
  intrinsics.Set(gyro_scale, accel_scale, gyro_mis, accel_mis, q);

  EXPECT_EQ(intrinsics.gyro_scale, gyro_scale);
  EXPECT_EQ(intrinsics.accel_scale, accel_scale);
  EXPECT_EQ(intrinsics.gyro_misalignment, gyro_mis);
  EXPECT_EQ(intrinsics.accel_misalignment, accel_mis);
  EXPECT_EQ(intrinsics.gyro_q_accel, q);

  // Reference: general LU inverse of the written-out triangle, and the JPL matrix as the
  // transpose of Eigen's Hamilton matrix of the same coefficients.
  auto triangle = [](const Eigen::Vector3d& s, const Eigen::Vector3d& m) {
    Eigen::Matrix3d t;
    // Scales sit on the diagonal and the three misalignments above it, filled row by row.
    t << s(0), m(0), m(1), 0, s(1), m(2), 0, 0, s(2);
    return t;
  };
  // Eigen's constructor takes w first, while q stores x, y, z, w, hence q(3) in front.
  const Eigen::Matrix3d R =
      Eigen::Quaterniond(q(3), q(0), q(1), q(2)).toRotationMatrix().transpose();
  const Eigen::Matrix3d gyro_ref = triangle(gyro_scale, gyro_mis).inverse();
  const Eigen::Matrix3d accel_ref = R * triangle(accel_scale, accel_mis).inverse();
  // The two routes to the inverse round differently, so the comparison allows a small relative
  // error.
  EXPECT_TRUE(intrinsics.gyro_matrix.isApprox(gyro_ref, 1e-13)) << intrinsics.gyro_matrix;
  EXPECT_TRUE(intrinsics.accel_matrix.isApprox(accel_ref, 1e-13)) << intrinsics.accel_matrix;
  // Exact equality holds here because the entries are placed without arithmetic.
  EXPECT_EQ(ScaleMisalignmentMatrix(gyro_scale, gyro_mis), triangle(gyro_scale, gyro_mis));

  // A copy carries every value.
  const ImuIntrinsics copy = intrinsics;
  EXPECT_EQ(copy.accel_matrix, intrinsics.accel_matrix);
  EXPECT_EQ(copy.gyro_q_accel, intrinsics.gyro_q_accel);
}

}  // namespace
}  // namespace imu_toolbox
