/*
 * Checks the quaternion, IMU intrinsics and pose manifolds with the Ceres invariant matchers, then
 * pins down behaviour those matchers leave open: the switch between two step formulas, the sign of
 * the returned quaternion, the yaw kept by the first-pose manifold and the fatal null checks.
 * Quaternions are stored x, y, z, w. A typical test builds a unit start x, a tangent step delta
 * and, where the manifold can reach it, a second point y made with RotatedBy, and hands them to
 * the matchers. Tests share just the helpers and the tolerance, so their order does not matter.
 */
#include <cmath>
#include <memory>

#include <ceres/manifold_test_utils.h>
#include <Eigen/Core>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/first_state_jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/imu_intrinsics_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"

namespace bundle_error_terms {
namespace {

using ceres::Vector;
using namespace ceres;  // NOLINT: the invariant macro names its matchers unqualified

constexpr double kTolerance = 1e-9;

// Scaling to unit length lets tests pass rounded numbers: (0.3, -0.2, 0.5, 0.8) has norm of about
// 1.01. At least one entry must be nonzero.
Eigen::Vector4d UnitQuaternion(double x, double y, double z, double w) {
  Eigen::Vector4d q(x, y, z, w);
  return q / q.norm();
}

// A quaternion whose rotation from x has half-angle `half_angle` about `axis`.
Eigen::Vector4d RotatedBy(const Eigen::Vector4d& x, const Eigen::Vector3d& axis,
                          double half_angle) {
  Eigen::Vector4d dq;
  // The axis may have any nonzero length, such as (1, 2, 3); normalizing it keeps dq a unit
  // quaternion.
  dq << axis.normalized() * std::sin(half_angle), std::cos(half_angle);
  return geometry_toolbox::QuaternionMultiplication(dq, x);
}

TEST(JPLQuaternionParameterization, ManifoldInvariants) {
  const JPLQuaternionParameterization manifold;
  const Eigen::Vector4d x = UnitQuaternion(0.3, -0.2, 0.5, 0.8);
  const Eigen::Vector3d axis(0.2, 0.9, -0.4);
  // Half-angles below the gap, above it, and far above.
  for (double half_angle : {0.05, 0.2, 0.245, 0.9}) {
    SCOPED_TRACE(half_angle);
    const Vector xv = x;
    const Vector y = RotatedBy(x, axis, half_angle);
    // Plus works with half the step, so a length of 2 * half_angle puts the half-step at
    // half_angle: 0.2 falls below the branch point 0.244 and 0.245 just above it. The direction
    // differs from axis, so delta and y lead to unrelated points.
    const Vector delta = Eigen::Vector3d(0.1, -0.3, 0.2).normalized() * (2.0 * half_angle);
    // The macro uses delta to check that Minus undoes Plus and y to check that Plus undoes Minus,
    // and it also compares the Jacobians with numerical derivatives.
    EXPECT_THAT_MANIFOLD_INVARIANTS_HOLD(manifold, xv, delta, y, kTolerance);
  }
}

// For a half-step h below 0.244, Plus normalizes (h * axis, 1), which turns by a half-angle of
// atan(h); from 0.244 on it uses sine and cosine and turns by h itself. As atan(0.244) is about
// 0.2393, half-angles between 0.2393 and 0.244 are never produced. The norms 0.487 and 0.489 give
// h = 0.2435 and 0.2445, one on each side.
TEST(JPLQuaternionParameterization, PlusBranchesAndTheirGap) {
  const JPLQuaternionParameterization manifold;
  const Eigen::Vector4d x = UnitQuaternion(0.1, 0.4, -0.3, 0.85);
  const Eigen::Vector3d axis = Eigen::Vector3d(0.6, -0.48, 0.64).normalized();
  for (double norm : {0.487, 0.489}) {
    SCOPED_TRACE(norm);
    const Eigen::Vector3d delta = norm * axis;
    const double h = 0.5 * norm;
    Eigen::Vector4d dq;
    if (h < 0.244) {
      dq << 0.5 * delta, 1.0;
      dq.normalize();
    } else {
      dq << std::sin(h) * axis, std::cos(h);
    }
    Eigen::Vector4d expected = geometry_toolbox::QuaternionLeftMultiplicationMatrix(dq) * x;
    expected /= expected.norm();
    Eigen::Vector4d actual;
    ASSERT_TRUE(manifold.Plus(x.data(), delta.data(), actual.data()));
    // A bound of 1e-15 leaves room for only a few rounding errors, so using the other branch's
    // formula, which is off by about 5e-3, cannot pass.
    EXPECT_LT((actual - expected).norm(), 1e-15);
  }
  // Across the branch point the two results differ by about 5e-3 per component.
  Eigen::Vector4d below, above;
  const Eigen::Vector3d d_below = 0.487 * axis, d_above = 0.489 * axis;
  manifold.Plus(x.data(), d_below.data(), below.data());
  manifold.Plus(x.data(), d_above.data(), above.data());
  EXPECT_GT((below - above).cwiseAbs().maxCoeff(), 1e-3);
  EXPECT_LT((below - above).cwiseAbs().maxCoeff(), 1e-2);

  // y inside the gap comes back from Plus(x, Minus(y, x)) as another rotation.
  const Vector y = RotatedBy(x, axis, 0.2415);
  // The half-angle 0.2415 lies in the gap, so the mismatch is the expected result here. A change
  // that makes the two branches meet will fail this line and the 1e-3 lower bound above.
  EXPECT_THAT(manifold, ::testing::Not(ceres::PlusMinusIsIdentityAt(Vector(x), y, 1e-6)));
}

TEST(JPLQuaternionParameterization, ZeroStepSignAndJacobianIdentities) {
  const JPLQuaternionParameterization manifold;
  const Eigen::Vector4d negative_w = UnitQuaternion(0.3, -0.1, 0.2, -0.9);
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  Eigen::Vector4d out;
  // x and -x are the same rotation, and Plus returns the one with w >= 0. A start with w = -0.9
  // therefore comes back negated even for a zero step, which is why the sum is compared with zero.
  // Starts used with XPlusZeroIsX need w >= 0 for the same reason.
  manifold.Plus(negative_w.data(), zero.data(), out.data());
  EXPECT_LT((out + negative_w).norm(), 1e-15);

  const Eigen::Vector4d q = UnitQuaternion(0.3, -0.2, 0.5, 0.8);
  Eigen::Matrix<double, 4, 3> P;  // column-major
  JPLQuaternionPlusJacobian(q.data(), P.data());
  // The free function fills a column-major matrix while the Ceres interface expects row-major, so
  // each result needs a matrix of its own storage order before the two can be compared.
  Eigen::Matrix<double, 4, 3, Eigen::RowMajor> solver_P;
  manifold.PlusJacobian(q.data(), solver_P.data());
  EXPECT_LT((P - solver_P).norm(), 1e-15);
  // The columns of P are orthogonal with length 1/2, hence the factor 4.
  EXPECT_LT((4.0 * P.transpose() * P - Eigen::Matrix3d::Identity()).norm(), 1e-14);
  const Eigen::Matrix<double, 2, 3> J = (Eigen::Matrix<double, 2, 3>() << 1, 2, 3, -4, 5, 0.5)
                                            .finished();
  // A Jacobian J in the three small angles can be reported to the solver as the four-column 4 J
  // P^T; the solver multiplies by P and gets J back.
  EXPECT_LT((4.0 * J * P.transpose() * P - J).norm(), 1e-13);

  Eigen::Matrix<double, 3, 2> F;
  FirstStateRotationJacobian(q.data(), F.data());
  EXPECT_LT((F + geometry_toolbox::QuaternionToRotationMatrix(q).leftCols<2>()).norm(), 1e-15);
}

// I_q_G's four numbers are the Hamilton quaternion of G_R_I: the twist about global z.
double Yaw(const Eigen::Vector4d& q) { return 2.0 * std::atan2(q(2), q(3)); }

// A two-component step cannot reach an arbitrary rotation, so the check that Plus undoes Minus,
// which needs a free y, is left out and the matchers are called one by one.
TEST(FirstStateJPLQuaternionParameterization, Invariants) {
  const FirstStateJPLQuaternionParameterization manifold;
  for (const Eigen::Vector4d& q :
       {UnitQuaternion(0.3, -0.2, 0.5, 0.8), UnitQuaternion(-0.6, 0.1, 0.2, 0.3)}) {
    const Vector x = q;
    EXPECT_THAT(manifold, ceres::XPlusZeroIsXAt(x, kTolerance));
    EXPECT_THAT(manifold, ceres::HasCorrectPlusJacobianAt(x, kTolerance));
    EXPECT_THAT(manifold, ceres::HasCorrectMinusJacobianAt(x, kTolerance));
    for (const Eigen::Vector2d& d : {Eigen::Vector2d(0.1, -0.2), Eigen::Vector2d(-0.9, 0.7)}) {
      const Vector delta = d;
      EXPECT_THAT(manifold, ceres::MinusPlusIsIdentityAt(x, delta, kTolerance));
      // The step tilts and keeps the yaw (the twist about global z).
      Eigen::Vector4d x_plus;
      manifold.Plus(q.data(), d.data(), x_plus.data());
      const Eigen::Vector4d dq =
          geometry_toolbox::QuaternionMultiplication(geometry_toolbox::QuaternionInverse(x_plus), q);
      EXPECT_NEAR(Yaw(x_plus), Yaw(q), 1e-12);
      // Without this, a Plus that ignored the step would also pass the yaw check.
      EXPECT_GT(dq.head<2>().norm(), 1e-3);
    }
  }
  // A vanishing step returns x with w >= 0.
  const Eigen::Vector4d negative_w = UnitQuaternion(0.3, -0.1, 0.2, -0.9);
  // Applying this step would move the quaternion by about 5e-12, well above the 1e-15 bound, so
  // the test shows that the step is dropped altogether.
  const Eigen::Vector2d tiny(1e-11, 0.0);
  Eigen::Vector4d out;
  manifold.Plus(negative_w.data(), tiny.data(), out.data());
  EXPECT_LT((out + negative_w).norm(), 1e-15);
}

// Turns about global x and y in turn compose into a turn about z; a solver walking a loop of
// steps must still end on the first pose's yaw.
TEST(FirstStateJPLQuaternionParameterization, LoopOfStepsKeepsTheYaw) {
  const FirstStateJPLQuaternionParameterization manifold;
  const Eigen::Vector4d start = UnitQuaternion(0.3, -0.2, 0.5, 0.8);
  // The four steps form a closed square with side 0.03 rad. Plain turns along it leave a net
  // rotation about z of roughly the enclosed area, 0.03 * 0.03 = 9e-4 rad.
  const Eigen::Vector2d steps[4] = {{0.03, 0.0}, {0.0, 0.03}, {-0.03, 0.0}, {0.0, -0.03}};
  Eigen::Vector4d q = start, plain_turns = start;
  for (const Eigen::Vector2d& d : steps) {
    Eigen::Vector4d next;
    manifold.Plus(q.data(), d.data(), next.data());
    q = next;
    const Eigen::Vector4d dq(std::sin(0.5 * d.norm()) * d(0) / d.norm(),
                             std::sin(0.5 * d.norm()) * d(1) / d.norm(), 0.0,
                             std::cos(0.5 * d.norm()));
    // Inverting gives the orientation in the global frame, where dq is applied from the left; the
    // outer inverse returns to the stored convention.
    plain_turns = geometry_toolbox::QuaternionInverse(geometry_toolbox::QuaternionMultiplication(
        dq, geometry_toolbox::QuaternionInverse(plain_turns)));
  }
  // This is the control: plain turns must show the drift, or the yaw check on the manifold would
  // prove nothing.
  EXPECT_GT(std::abs(Yaw(plain_turns) - Yaw(start)), 5e-4);
  EXPECT_NEAR(Yaw(q), Yaw(start), 1e-12);
  // The loop returns to the start up to the tilt the turns leave behind.
  EXPECT_LT((q - start).norm(), 1e-3);
}

TEST(IMUIntrinsicsParameterization, ManifoldInvariants) {
  const IMUIntrinsicsParameterization manifold;
  Vector x(16);
  x << 1.01, 0.99, 1.02, 0.01, -0.02, 0.03, 0.98, 1.03, 1.0, -0.01, 0.02, 0.0, 0, 0, 0, 1;
  // The linear entries take the first twelve places and the quaternion the last four, so sixteen
  // stored values have fifteen tangent directions.
  x.tail<4>() = UnitQuaternion(0.05, -0.02, 0.1, 1.0);
  Vector delta(15);
  delta << 0.1, -0.2, 0.3, 0.01, 0.02, -0.03, 0.5, 0.4, -0.1, 0.2, 0.3, -0.4, 0.2, -0.1, 0.3;
  Vector y = x + Vector::Constant(16, 0.05);
  // Adding 0.05 to every entry spoils the unit norm of the quaternion, so its four entries are
  // replaced by a proper rotation of x's.
  y.tail<4>() = RotatedBy(x.tail<4>(), Eigen::Vector3d(1, 2, 3), 0.4);
  EXPECT_THAT_MANIFOLD_INVARIANTS_HOLD(manifold, x, delta, y, kTolerance);

  // Without a rotation step the quaternion stays as it is and the linear entries add.
  delta.tail<3>().setZero();
  Vector x_plus(16);
  manifold.Plus(x.data(), delta.data(), x_plus.data());
  // Equality is exact: with no rotation step the quaternion must not even be renormalized.
  EXPECT_EQ(x_plus.tail<4>(), x.tail<4>());
  EXPECT_EQ(x_plus.head<12>(), (x.head<12>() + delta.head<12>()).eval());
}

TEST(PoseManifolds, Invariants) {
  const std::unique_ptr<ceres::Manifold> pose = CreatePoseManifold();
  ASSERT_EQ(pose->AmbientSize(), 7);
  ASSERT_EQ(pose->TangentSize(), 6);
  Vector x(7), y(7), delta(6);
  x << UnitQuaternion(0.3, -0.2, 0.5, 0.8), 1.0, -2.0, 0.5;
  y << RotatedBy(x.head<4>(), Eigen::Vector3d(-1, 0.5, 2), 0.7), 0.3, 0.2, -0.1;
  // The first three entries are the rotation step and the last three the position step, matching
  // the quaternion-then-position order of x.
  delta << 0.3, -0.2, 0.1, 1.0, 2.0, -3.0;
  EXPECT_THAT_MANIFOLD_INVARIANTS_HOLD((*pose), x, delta, y, kTolerance);

  const std::unique_ptr<ceres::Manifold> first = CreateFirstPoseManifold();
  ASSERT_EQ(first->AmbientSize(), 7);
  ASSERT_EQ(first->TangentSize(), 2);
  // The first pose can only tilt. Its yaw and its three position entries stay fixed, which leaves
  // 2 of the 6 directions; the exact comparison below covers the position.
  const Vector first_delta = Eigen::Vector2d(0.2, -0.4);
  EXPECT_THAT(*first, ceres::XPlusZeroIsXAt(x, kTolerance));
  EXPECT_THAT(*first, ceres::HasCorrectPlusJacobianAt(x, kTolerance));
  EXPECT_THAT(*first, ceres::MinusPlusIsIdentityAt(x, first_delta, kTolerance));
  Vector x_plus(7);
  first->Plus(x.data(), first_delta.data(), x_plus.data());
  EXPECT_EQ(x_plus.tail<3>(), x.tail<3>());
}

TEST(ParameterizationDeathTest, NullArguments) {
  const JPLQuaternionParameterization jpl;
  const FirstStateJPLQuaternionParameterization first;
  const IMUIntrinsicsParameterization imu;
  // Large enough for the biggest output, the 16x15 Jacobian of the IMU intrinsics.
  double b[16 * 15] = {0};
  double q[16] = {0, 0, 0, 1};
  // The expected text contains the argument's name as written in the implementation, so renaming a
  // parameter there breaks these lines. Each statement runs in a child process, and its abort does
  // not end the test.
  EXPECT_DEATH(jpl.Plus(nullptr, b, b), "'x' Must be non NULL");
  EXPECT_DEATH(jpl.Plus(q, nullptr, b), "'delta_theta' Must be non NULL");
  EXPECT_DEATH(jpl.Plus(q, b, nullptr), "'x_plus_delta' Must be non NULL");
  EXPECT_DEATH(jpl.PlusJacobian(q, nullptr), "'jacobian' Must be non NULL");
  EXPECT_DEATH(first.Plus(q, nullptr, b), "'delta_theta' Must be non NULL");
  EXPECT_DEATH(first.PlusJacobian(nullptr, b), "'x' Must be non NULL");
  EXPECT_DEATH(imu.Plus(q, nullptr, b), "'delta_x' Must be non NULL");
  EXPECT_DEATH(imu.Plus(q, b, nullptr), "'x_plus' Must be non NULL");
  EXPECT_DEATH(imu.PlusJacobian(q, nullptr), "'jacobian' Must be non NULL");
  EXPECT_DEATH(JPLQuaternionPlusJacobian(q, nullptr), "'J' Must be non NULL");
  EXPECT_DEATH(FirstStateRotationJacobian(q, nullptr), "'J' Must be non NULL");
}

}  // namespace
}  // namespace bundle_error_terms
