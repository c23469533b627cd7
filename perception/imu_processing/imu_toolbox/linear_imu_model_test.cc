/*
 * Checks the calibration model from three sides: the matrices derived from its stored values,
 * copying and moving of those values, and the extraction of an intrinsics vector from a cross-term
 * matrix. Comparisons are exact where values are only stored or simply inverted, and approximate
 * where matrix products bring in rounding.
 */
#include "perception/imu_processing/imu_toolbox/linear_imu_model.h"

#include "base/geometry_toolbox/quaternion.h"
#include "gtest/gtest.h"

namespace imu_toolbox {
namespace {

Vector16d DefaultIntrinsics() {
  Vector16d v;
  v << 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1;
  return v;
}

TEST(LinearImuModel, DefaultsGiveIdentityCorrections) {
  const LinearImuModel model;
  EXPECT_EQ(model.GyroScaleMisalignmentMatrix(), Eigen::Matrix3d::Identity());
  EXPECT_EQ(model.AccelScaleMisalignmentMatrix(), Eigen::Matrix3d::Identity());
  EXPECT_EQ(model.GyroIntrinsicMatrix(), Eigen::Matrix3d::Identity());
  EXPECT_EQ(model.AccelIntrinsicMatrix(), Eigen::Matrix3d::Identity());
  EXPECT_EQ(model.gyro_q_accel(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(model.default_gyro_bias(), Eigen::Vector3d::Zero());
  EXPECT_EQ(model.accel_bias_sigma(), 0.0);
  EXPECT_FALSE(model.g_sensitivity_enabled());
}

TEST(LinearImuModel, ScaleAndMisalignmentMatrices) {
  LinearImuModel model;
  model.set_gyro_scale(Eigen::Vector3d(2, 4, 5));
  // With no misalignment the matrix is diagonal, so its inverse is just the reciprocals: 2, 4, 5
  // become 0.5, 0.25, 0.2.
  EXPECT_EQ(model.GyroIntrinsicMatrix(), Eigen::Vector3d(0.5, 0.25, 0.2).asDiagonal().toDenseMatrix());

  model.set_gyro_misalignment(Eigen::Vector3d(0.1, 0.2, 0.3));
  Eigen::Matrix3d expected;
  // The misalignments fill the upper triangle row by row: 0.1 and 0.2 in the first row, 0.3 in the
  // second.
  expected << 2, 0.1, 0.2, 0, 4, 0.3, 0, 0, 5;
  EXPECT_EQ(model.GyroScaleMisalignmentMatrix(), expected);
  EXPECT_TRUE((model.GyroIntrinsicMatrix() * expected).isApprox(Eigen::Matrix3d::Identity()));

  // The accelerometer's correction rotates into the gyroscope frame.
  const Eigen::Vector4d q = geometry_toolbox::AngleAxisToQuaternion(Eigen::Vector4d(0.3, 0, 0, 1));
  model.set_accel_scale(Eigen::Vector3d(1, 2, 1));
  model.set_gyro_q_accel(q);
  // The order of the product matters: the reading is first divided by the scales on the
  // accelerometer axes, so 2 becomes 0.5 for y, and is rotated afterwards.
  EXPECT_TRUE(model.AccelIntrinsicMatrix().isApprox(
      geometry_toolbox::QuaternionToRotationMatrix(q) *
      Eigen::Vector3d(1, 0.5, 1).asDiagonal().toDenseMatrix()));
  // Stored as given.
  model.set_gyro_q_accel(Eigen::Vector4d(0, 0, 0, -2));
  // The value has length 2 and a negative w, so normalising it or flipping its sign would show up
  // here.
  EXPECT_EQ(model.gyro_q_accel(), Eigen::Vector4d(0, 0, 0, -2));
}

TEST(LinearImuModel, CopyCarriesEveryBlock) {
  LinearImuModel model;
  model.set_accel_misalignment(Eigen::Vector3d(0.01, 0.02, 0.03));
  model.set_default_accel_bias(Eigen::Vector3d(0.1, 0.2, 0.3));
  model.set_gyro_noise_sigma(1e-3);
  model.set_g_sensitivity_matrix(Eigen::Matrix3d::Constant(0.5));
  model.set_g_sensitivity_enabled(true);
  LinearImuModel copy;
  copy = model;
  EXPECT_EQ(copy.accel_misalignment(), model.accel_misalignment());
  EXPECT_EQ(copy.default_accel_bias(), model.default_accel_bias());
  EXPECT_EQ(copy.gyro_noise_sigma(), 1e-3);
  EXPECT_EQ(copy.g_sensitivity_matrix(), Eigen::Matrix3d::Constant(0.5));
  EXPECT_TRUE(copy.g_sensitivity_enabled());
  LinearImuModel moved;
  moved = std::move(copy);
  // The moved-to model is compared with the untouched source model, not with copy, which has been
  // moved from.
  EXPECT_EQ(*moved.mutable_intrinsics(), *model.mutable_intrinsics());
  EXPECT_TRUE(moved.g_sensitivity_enabled());
}

TEST(ExtractImuIntrinsicsFromCrossTerm, Table) {
  const Eigen::Matrix3d R =
      geometry_toolbox::QuaternionToRotationMatrix(
          geometry_toolbox::AngleAxisToQuaternion(Eigen::Vector4d(0.7, 1, 2, 3)));
  Matrix6d with_rotation = Matrix6d::Identity();
  with_rotation.block<3, 3>(0, 3) = R;
  // Doubling the identity leaves the top-right block zero, so the scales become 2 while the
  // quaternion stays the identity. Entry (0, 1) lands at index 3 of the vector and entry (4, 5) at
  // index 11.
  Matrix6d zero_block = Matrix6d::Identity() * 2;
  zero_block(0, 1) = 0.1;
  zero_block(4, 5) = 0.3;
  zero_block(5, 4) = 9;  // lower triangle: not read
  Vector16d zero_block_expected;
  zero_block_expected << 2, 2, 2, 0.1, 0, 0, 2, 2, 2, 0, 0, 0.3, 0, 0, 0, 1;
  Vector16d rotation_expected = DefaultIntrinsics();
  rotation_expected.tail<4>() = geometry_toolbox::RotationMatrixToQuaternion(R);
  Matrix6d top_right_only = Matrix6d::Identity();
  // One non-zero entry leaves the determinant at 0, which shows that the fallback depends on the
  // determinant and not on the block being empty.
  top_right_only.block<3, 3>(0, 3) << 0, 0, 0, 0, 0, 0, 0, 0, 1;  // singular, not zero
  Vector16d top_right_expected = DefaultIntrinsics();

  const struct {
    const char* what;
    Matrix6d cross_term;
    Vector16d expected;
  } cases[] = {
      {"identity", Matrix6d::Identity(), DefaultIntrinsics()},
      {"zero top-right block", zero_block, zero_block_expected},
      {"rotation block", with_rotation, rotation_expected},
      {"singular block", top_right_only, top_right_expected},
  };
  for (const auto& c : cases) {
    // The filler -7 occurs in no expected vector, so an entry the function failed to write would
    // break the comparison.
    Vector16d out = Vector16d::Constant(-7);
    ExtractImuIntrinsicsFromCrossTerm(c.cross_term, &out);
    EXPECT_EQ(out, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace imu_toolbox
