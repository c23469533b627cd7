/*
 * Checks the measures on made-up trajectories whose errors are known beforehand. Known shifts,
 * tilts, scales and turns are applied to a true path, and the measures must remove the ones they
 * align away and report the others. The NEES test draws errors from a known covariance and expects
 * the band to accept that covariance and reject half of it.
 */
#include "testing/trajectory_measures.h"

#include <cmath>
#include <random>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"

namespace testing_odometry {
namespace {

TEST(TrajectoryMeasuresTest, AteRemovesOnlyYawAndTranslation) {
  PositionVector truth, moved, tilted;
  const double yaw = 0.7;
  Eigen::Matrix3d Rz;
  Rz << std::cos(yaw), -std::sin(yaw), 0, std::sin(yaw), std::cos(yaw), 0, 0, 0, 1;
  const Eigen::Matrix3d Rx = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix();
  for (int i = 0; i < 20; ++i) {
    truth.emplace_back(std::sin(0.3 * i), 0.1 * i, std::cos(0.2 * i));
    moved.push_back(Rz * truth.back() + Eigen::Vector3d(1, -2, 0.5));
    tilted.push_back(Rx * truth.back());
  }
  EXPECT_LT(AbsoluteTrajectoryError(moved, truth, true), 1e-12);
  EXPECT_GT(AbsoluteTrajectoryError(moved, truth, false), 1.0);
  // A tilt is observable through gravity: alignment must not hide it.
  EXPECT_GT(AbsoluteTrajectoryError(tilted, truth, true), 0.05);

  PositionVector shifted = truth;
  for (Eigen::Vector3d& p : shifted) p.z() += 0.2;
  // A constant offset leaves the same 0.2 at each position, so the root mean square is 0.2 as
  // well.
  EXPECT_NEAR(AbsoluteTrajectoryError(shifted, truth, false), 0.2, 1e-12);
}

TEST(TrajectoryMeasuresTest, Se3AteRemovesAnyRigidMotion) {
  PositionVector truth, moved, stretched;
  const Eigen::Matrix3d R =
      Eigen::AngleAxisd(0.9, Eigen::Vector3d(1.0, -2.0, 0.5).normalized()).toRotationMatrix();
  for (int i = 0; i < 20; ++i) {
    truth.emplace_back(std::sin(0.3 * i), 0.1 * i, std::cos(0.2 * i));
    moved.push_back(R * truth.back() + Eigen::Vector3d(1, -2, 0.5));
    stretched.push_back(1.1 * truth.back());
  }
  EXPECT_LT(AbsoluteTrajectoryErrorSe3(moved, truth), 1e-12);
  EXPECT_GT(AbsoluteTrajectoryError(moved, truth, true), 0.1);  // the tilt stays in yaw-only
  EXPECT_GT(AbsoluteTrajectoryErrorSe3(stretched, truth), 0.01);  // scale is an error
}

// Straight line along x at 1 m per pose, the IMU turning about z by 1 degree per pose.
Trajectory Line(int n, double yaw_rate_deg) {
  Trajectory t;
  for (int i = 0; i < n; ++i) {
    // Quaternions hold half the angle, scalar last: at 1 degree per pose, pose 10 is turned by 10
    // degrees and half is 5 degrees in radians.
    const double half = 0.5 * i * yaw_rate_deg * M_PI / 180.0;
    t.I_q_G.emplace_back(0.0, 0.0, std::sin(half), std::cos(half));
    t.G_p_I.emplace_back(1.0 * i, 0.0, 0.0);
  }
  return t;
}

TEST(TrajectoryMeasuresTest, RelativePoseErrorOverADistance) {
  const Trajectory truth = Line(30, 1.0);
  // A gauge change (yaw and shift of the whole estimate) is no relative error.
  Trajectory moved = truth;
  const Eigen::Vector4d yaw(0.0, 0.0, std::sin(0.2), std::cos(0.2));
  // C' = C Rz^T with positions Rz p: the world turned by Rz.
  const Eigen::Matrix3d Rz = geometry_toolbox::QuaternionToRotationMatrix(yaw).transpose();
  for (int i = 0; i < 30; ++i) {
    moved.I_q_G[i] = geometry_toolbox::QuaternionMultiplication(moved.I_q_G[i], yaw);
    moved.G_p_I[i] = Rz * moved.G_p_I[i] + Eigen::Vector3d(3.0, 1.0, 0.0);
  }
  const RelativePoseErrors gauge = RelativePoseError(moved, truth, 10.0);
  // The path is 29 m long, so poses 0 to 19 find a partner 10 m on and pose 20 does not.
  EXPECT_EQ(gauge.pairs, 20);
  EXPECT_LT(gauge.translation_rms, 1e-9);
  // acos is steep near 1, so rounding in the trace grows in the angle and needs the looser bound.
  EXPECT_LT(gauge.rotation_rms_deg, 1e-6);
  // A 1 % scale error shows as 1 % of the distance; extra turning as its angle over the span.
  Trajectory scaled = truth;
  for (Eigen::Vector3d& p : scaled.G_p_I) p *= 1.01;
  EXPECT_NEAR(RelativePoseError(scaled, truth, 1.0).translation_rms, 0.01, 1e-9);
  EXPECT_NEAR(RelativePoseError(scaled, truth, 10.0).translation_rms, 0.1, 1e-9);
  // A turn of 0.1 degree more per pose adds up to 1 degree over the 10 poses of a pair.
  const RelativePoseErrors turning = RelativePoseError(Line(30, 1.1), truth, 10.0);
  EXPECT_NEAR(turning.rotation_rms_deg, 1.0, 1e-6);
  EXPECT_EQ(RelativePoseError(truth, truth, 100.0).pairs, 0);
}

TEST(TrajectoryMeasuresTest, NeesOfGaussianDrawsIsInTheBand) {
  // The mean is centred on 15 with standard deviation sqrt(2 * 1500) / 100 = 0.548, and 1.96 of
  // those is about 1.07 either way.
  const std::pair<double, double> band = MeanNeesBand(15, 100, 0.95);
  EXPECT_NEAR(band.first, 13.9, 0.05);
  EXPECT_NEAR(band.second, 16.1, 0.05);

  EXPECT_DOUBLE_EQ(Nees(Eigen::Vector2d(2, 3), Eigen::Vector2d(4, 9).asDiagonal().toDenseMatrix()),
                   2.0);

  std::mt19937 engine(5);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd A = Eigen::MatrixXd::Random(15, 15);
  const Eigen::MatrixXd P = A * A.transpose() + 0.1 * Eigen::MatrixXd::Identity(15, 15);
  const Eigen::MatrixXd L = P.llt().matrixL();
  NeesAccumulator consistent(15), overconfident(15);
  for (int run = 0; run < 100; ++run) {
    Eigen::VectorXd z(15);
    for (int i = 0; i < 15; ++i) z(i) = normal(engine);
    // L z has covariance L L^T = P, so its NEES under P is z^T z, 15 on average; halving P doubles
    // it to about 30, far above 16.1.
    consistent.Add(L * z, P);
    overconfident.Add(L * z, 0.5 * P);
  }
  EXPECT_TRUE(consistent.InConsistencyBand(0.95)) << consistent.Mean();
  EXPECT_FALSE(overconfident.InConsistencyBand(0.95)) << overconfident.Mean();
}

}  // namespace
}  // namespace testing_odometry
