/*
 * Checks the zero velocity and still position measurements on states small enough to solve by
 * hand. Some tests call the Jacobian method directly and compare rows, others run the whole Update
 * and compare the state with the closed Kalman solution. Before each Update the state is marked as
 * propagated and the measurement as having observations.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/zero_velocity_update.h"

#include <memory>

#include <gtest/gtest.h>

namespace visual_inertial_odometry {
namespace {

using engine_data::kErrorStateSize;
using engine_data::VioState;

TEST(ZeroVelocityUpdateTest, WhitenedResidualAndJacobian) {
  VioState state(false, 0.0);
  state.inertial_state.velocity << 0.2, 0.0, -0.1;
  ZeroVelocityUpdate update(/*iterated=*/false, 0.1);
  EXPECT_EQ(update.Name(), "ZeroVelocityUpdate");
  EXPECT_EQ(update.MaxDimOfMeasurementInformation(), 3);
  for (int iteration : {1, 4}) {  // the iteration number changes nothing
    // Left empty on purpose of the call: the method has to give H and res their sizes.
    FilterUpdateBase::RowMajorMatrix H;
    Eigen::VectorXd res;
    int rows = 0;
    ASSERT_TRUE(update.ComputeJacobianAndResidual(state, iteration, &H, &res, &rows));
    EXPECT_EQ(rows, 3);
    // Zero minus the velocity, over sigma 0.1: 0.2 becomes -2 and -0.1 becomes 1.
    EXPECT_TRUE(res.isApprox(Eigen::Vector3d(-2.0, 0.0, 1.0), 1e-15));
    FilterUpdateBase::RowMajorMatrix expected =
        FilterUpdateBase::RowMajorMatrix::Zero(3, kErrorStateSize);
    expected.block<3, 3>(0, 3).diagonal().setConstant(10.0);
    EXPECT_TRUE(H.isApprox(expected, 1e-15));
  }
}

TEST(ZeroVelocityUpdateTest, UpdatePullsTheVelocityTowardsZero) {
  auto state = std::make_unique<VioState>(false, 0.0);
  state->inertial_state.velocity << 0.2, 0.0, -0.1;
  state->covariance_propagated = true;
  ZeroVelocityUpdate update(/*iterated=*/false, 0.1);
  update.set_has_observations(true);
  Eigen::VectorXd delta;
  ASSERT_TRUE(update.Update(&state, &delta));
  // Unit prior, sigma 0.1: the velocity keeps 0.01 / 1.01 of itself.
  EXPECT_TRUE(state->inertial_state.velocity.isApprox(
      Eigen::Vector3d(0.2, 0.0, -0.1) * (0.01 / 1.01), 1e-12))
      << state->inertial_state.velocity.transpose();
  // Index 4 is the y velocity, whose value was zero to begin with; its variance still drops from 1
  // to about 0.0099.
  EXPECT_NEAR((*state->covariance)(4, 4), 0.01 / 1.01, 1e-15);
  EXPECT_FALSE(update.has_observations());
}

// A linear measurement: iterating must stay at the Kalman solution, not wander off it.
TEST(ZeroVelocityUpdateTest, IteratedEqualsPlainForALinearMeasurement) {
  auto plain = std::make_unique<VioState>(false, 0.0);
  plain->inertial_state.velocity << 0.2, 0.05, -0.1;
  // The random product correlates the velocity with all other states, so the comparison covers the
  // full covariance and not just a diagonal one.
  const Eigen::MatrixXd A = Eigen::MatrixXd::Random(kErrorStateSize, kErrorStateSize);
  *plain->covariance = 0.01 * (A * A.transpose()) / kErrorStateSize +
                       0.01 * Eigen::MatrixXd::Identity(kErrorStateSize, kErrorStateSize);
  plain->covariance_propagated = true;
  // Copied after the prior is filled in, so both runs start from the same state.
  auto iterated = std::make_unique<VioState>(*plain);
  for (auto* s : {&plain, &iterated}) {
    // The loop runs over the addresses of the two owners, and only the second one selects the
    // iterated mode.
    ZeroVelocityUpdate update(/*iterated=*/s == &iterated, 0.1);
    update.set_has_observations(true);
    Eigen::VectorXd delta;
    ASSERT_TRUE(update.Update(s, &delta));
  }
  EXPECT_LE((iterated->inertial_state.velocity - plain->inertial_state.velocity).norm(), 1e-12)
      << iterated->inertial_state.velocity.transpose() << " vs "
      << plain->inertial_state.velocity.transpose();
  EXPECT_LE((*iterated->covariance - *plain->covariance).cwiseAbs().maxCoeff(), 1e-12);
}

// Two independent clones 1 cm apart, a tight hold: both move half-way, the step vanishes, and
// nothing moves across it. One clone is not enough.
TEST(StillPositionUpdateTest, HoldsTheStepSinceThePreviousClone) {
  auto state = std::make_unique<VioState>(false, 0.0);
  for (const Eigen::Vector3d& p : {Eigen::Vector3d(1.0, 2.0, 0.5), Eigen::Vector3d(1.01, 2.0, 0.5)}) {
    engine_data::KeyframeState keyframe;
    keyframe.position = p;
    // A unit covariance for each clone, with no correlation given between them, is what makes them
    // share the correction equally.
    ASSERT_TRUE(state->keyframes.AddNewBlock(keyframe, Eigen::Matrix<double, 6, 6>::Identity()));
  }
  state->covariance_propagated = true;
  StillPositionUpdate update(/*iterated=*/false, 0.001);
  update.set_has_observations(true);
  Eigen::VectorXd delta;
  ASSERT_TRUE(update.Update(&state, &delta));
  const int newest = state->keyframes.newest_index();
  const Eigen::Vector3d step =
      state->keyframes[newest].position - state->keyframes[newest - 1].position;
  // The step has variance 1 + 1 before the update and the measurement 1e-6, so it keeps 1e-6 /
  // 2.000001 of its 1 cm, about 5e-9 m.
  EXPECT_NEAR(step.x(), 0.01 * 1e-6 / 2.000001, 1e-12);
  // Each clone takes half of the centimetre: 1.0 and 1.01 meet at 1.005.
  EXPECT_NEAR(state->keyframes[newest - 1].position.x(), 1.005, 1e-6);
  EXPECT_NEAR(state->keyframes[newest].position.y(), 2.0, 1e-12);

  // With one clone the method must report failure, and H and res may stay empty as nothing reads
  // them afterwards.
  VioState one(false, 0.0);
  engine_data::KeyframeState keyframe;
  ASSERT_TRUE(one.keyframes.AddNewBlock(keyframe, Eigen::Matrix<double, 6, 6>::Identity()));
  FilterUpdateBase::RowMajorMatrix H;
  Eigen::VectorXd res;
  int rows = 0;
  EXPECT_FALSE(update.ComputeJacobianAndResidual(one, 1, &H, &res, &rows));
}

}  // namespace
}  // namespace visual_inertial_odometry
