#include "testing/trajectory_measures.h"

#include <cmath>
#include <random>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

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
  EXPECT_NEAR(AbsoluteTrajectoryError(shifted, truth, false), 0.2, 1e-12);
}

TEST(TrajectoryMeasuresTest, NeesOfGaussianDrawsIsInTheBand) {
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
    consistent.Add(L * z, P);
    overconfident.Add(L * z, 0.5 * P);
  }
  EXPECT_TRUE(consistent.InConsistencyBand(0.95)) << consistent.Mean();
  EXPECT_FALSE(overconfident.InConsistencyBand(0.95)) << overconfident.Mean();
}

}  // namespace
}  // namespace testing_odometry
