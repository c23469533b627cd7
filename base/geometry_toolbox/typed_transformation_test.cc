/*
 * Checks the quaternion functions and the rigid transformation built on them against independent
 * references: Eigen's Hamilton rotations, matrices worked out by hand, finite differences and
 * conversions spelled out step by step. The quaternion conventions come first, because the later
 * transformation tests use those functions to state their expectations. Random inputs are seeded
 * and therefore repeatable. Results are compared exactly where no rounding is expected and with a
 * tolerance elsewhere. The last test covers arguments that must abort.
 */
#include "base/geometry_toolbox/typed_transformation.h"

#include <cmath>
#include <sstream>
#include <vector>

#include <Eigen/Geometry>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "testing/finite_difference.h"

namespace geometry_toolbox {
namespace {

using Transformation = TypedTransformation<double>;

// Eigen's Random draws from std::rand, so seeding it makes the result depend on the seed alone. q
// and -q are the same rotation; choosing w >= 0 matches the form the library returns and allows
// direct comparison of the four numbers.
Eigen::Vector4d RandomQuaternion(int seed) {
  std::srand(seed);
  Eigen::Vector4d q = Eigen::Vector4d::Random();
  q.normalize();
  if (q(3) < 0) q = -q;
  return q;
}

// The rotation of a Hamilton quaternion with the same four numbers, from Eigen.
Eigen::Matrix3d HamiltonMatrix(const Eigen::Vector4d& q) {
  // Eigen's constructor takes w first, while the vectors here keep it last.
  return Eigen::Quaterniond(q(3), q(0), q(1), q(2)).normalized().toRotationMatrix();
}

// Pins down the JPL convention: the same four numbers give the transpose of the Hamilton matrix,
// and the product q * p corresponds to R(q) * R(p) in that order. A change to either rule would
// silently reverse rotations in code that mixes quaternions and matrices.
TEST(Quaternion, RotationMatrixIsTransposeOfHamiltonAndComposes) {
  for (int seed = 1; seed < 6; ++seed) {
    const Eigen::Vector4d q = RandomQuaternion(seed), p = RandomQuaternion(seed + 100);
    EXPECT_TRUE(QuaternionToRotationMatrix(q).isApprox(HamiltonMatrix(q).transpose(), 1e-12));
    EXPECT_TRUE(QuaternionToRotationMatrix(QuaternionMultiplication(q, p))
                    .isApprox(QuaternionToRotationMatrix(q) * QuaternionToRotationMatrix(p),
                              1e-12));
    const Eigen::Vector3d v(0.3, -1.2, 2.0);
    EXPECT_TRUE(QuaternionRotateVector(q, v).isApprox(QuaternionToRotationMatrix(q) * v, 1e-14));
    EXPECT_TRUE(QuaternionMultiplication(q, QuaternionInverse(q))
                    .isApprox(Eigen::Vector4d(0, 0, 0, 1), 1e-14));
  }
  // Identity on the left gives p normalised with w >= 0.
  EXPECT_TRUE(QuaternionMultiplication(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector4d(0, 0, 0, -3))
                  .isApprox(Eigen::Vector4d(0, 0, 0, 1)));
}

TEST(Quaternion, LeftMultiplicationMatrixRows) {
  // Four different values make a misplaced or wrongly signed entry visible. The last column of the
  // expected matrix is q itself, since multiplying q by the identity (0, 0, 0, 1) must return q.
  const Eigen::Vector4d q(1, 2, 3, 4);  // not normalised: used as it is
  Eigen::Matrix4d expected;
  expected << 4, 3, -2, 1,  //
      -3, 4, 1, 2,          //
      2, -1, 4, 3,          //
      -1, -2, -3, 4;
  EXPECT_EQ(QuaternionLeftMultiplicationMatrix(q), expected);
}

TEST(Quaternion, RotationMatrixToQuaternionBranches) {
  EXPECT_EQ(RotationMatrixToQuaternion(Eigen::Matrix3d::Identity()), Eigen::Vector4d(0, 0, 0, 1));
  // diag(-1, -1, 1) is a half turn about z, where w is exactly 0 and cannot serve as a divisor.
  EXPECT_EQ(RotationMatrixToQuaternion(Eigen::Vector3d(-1, -1, 1).asDiagonal().toDenseMatrix()),
            Eigen::Vector4d(0, 0, 1, 0));
  // Round trips through every branch: near-180-degree turns about x, y and z, and a small turn.
  const std::vector<Eigen::Vector4d> cases = {
      AngleAxisToQuaternion(Eigen::Vector4d(3.0, 1, 0.1, 0.2)),
      AngleAxisToQuaternion(Eigen::Vector4d(3.0, 0.1, 1, 0.2)),
      AngleAxisToQuaternion(Eigen::Vector4d(3.0, 0.1, 0.2, 1)),
      AngleAxisToQuaternion(Eigen::Vector4d(0.3, 0.1, 0.2, 1)), RandomQuaternion(7)};
  // A turn of 3 rad has w = cos(1.5), about 0.07, so x, y and z are in turn the largest component
  // in the first three cases. The 0.3 rad turn has w near 0.99. Together they make each of the
  // four components dominate once.
  for (const auto& q : cases) {
    EXPECT_TRUE(RotationMatrixToQuaternion(QuaternionToRotationMatrix(q)).isApprox(q, 1e-12))
        << q.transpose();
  }
  // A 3x3 block of a larger matrix is accepted.
  Eigen::Matrix<double, 3, 4> m;
  m << QuaternionToRotationMatrix(cases[4]), Eigen::Vector3d(1, 2, 3);
  EXPECT_TRUE(RotationMatrixToQuaternion(m.leftCols<3>()).isApprox(cases[4], 1e-12));
}

TEST(Quaternion, AngleAxis) {
  // The identity has no axis of its own, so x is returned by convention. The next check shows the
  // same for 5e-5 rad about z: below the 1e-4 limit both the angle and the original axis are
  // dropped.
  EXPECT_EQ(QuaternionToAngleAxis(Eigen::Vector4d(0, 0, 0, 1)), Eigen::Vector4d(0, 1, 0, 0));
  EXPECT_EQ(QuaternionToAngleAxis(AngleAxisToQuaternion(Eigen::Vector4d(5e-5, 0, 0, 1))),
            Eigen::Vector4d(0, 1, 0, 0));
  // The axis need not have unit length: (0, 3, 4) has norm 5 and comes back as (0, 0.6, 0.8).
  const Eigen::Vector4d aa = QuaternionToAngleAxis(AngleAxisToQuaternion(Eigen::Vector4d(0.7, 0, 3, 4)));
  EXPECT_TRUE(aa.isApprox(Eigen::Vector4d(0.7, 0, 0.6, 0.8), 1e-12));
  // An angle above pi gives the equivalent rotation with w >= 0.
  const Eigen::Vector4d q = AngleAxisToQuaternion(Eigen::Vector4d(4.0, 0, 0, 1));
  // The half angle is 2 rad and its cosine about -0.42, so w is negative until the quaternion is
  // negated. The matrix comparison below confirms that the rotation is unaffected, with Eigen's
  // result transposed for the JPL convention.
  EXPECT_GE(q(3), 0.0);
  EXPECT_TRUE(QuaternionToRotationMatrix(q).isApprox(
      Eigen::AngleAxisd(4.0, Eigen::Vector3d::UnitZ()).toRotationMatrix().transpose(), 1e-12));
}

TEST(Quaternion, RollPitchYaw) {
  // Builds Rz(yaw) * Ry(pitch) * Rx(roll), which fixes the order the function under test has to
  // undo.
  auto rpy_matrix = [](double roll, double pitch, double yaw) {
    return (Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
            Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
            Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()))
        .toRotationMatrix();
  };
  EXPECT_TRUE(RotationMatrixToRollPitchYaw(rpy_matrix(0.1, -0.4, 2.5))
                  .isApprox(Eigen::Vector3d(0.1, -0.4, 2.5), 1e-12));
  // Gimbal lock: yaw pinned to 0, roll from R01 and R11, negated unless sin(pitch) > 0.
  Eigen::Matrix3d up;
  // At this pitch, roll and yaw turn about the same axis and only their combination can be
  // recovered. With yaw held at 0, R01 = 0.6 and R11 = 0.8 give a roll of atan2(0.6, 0.8), about
  // 0.64 rad.
  up << 0, 0.6, 0.8, 0, 0.8, -0.6, -1, 0, 0;  // R20 = -1: pitch +90 degrees
  Eigen::Vector3d rpy = RotationMatrixToRollPitchYaw(up);
  EXPECT_NEAR(rpy(1), M_PI / 2, 1e-12);
  EXPECT_EQ(rpy(2), 0.0);
  EXPECT_DOUBLE_EQ(rpy(0), std::atan2(0.6, 0.8));
  Eigen::Matrix3d down = up;
  // sin(pitch) is -R20, so this switches to the -90 degree case. R01 and R11 keep their values,
  // and the expected roll differs only in sign.
  down(2, 0) = 1;
  rpy = RotationMatrixToRollPitchYaw(down);
  EXPECT_DOUBLE_EQ(rpy(0), -std::atan2(0.6, 0.8));
}

TEST(Quaternion, Slerp) {
  const Eigen::Vector4d q0 = RandomQuaternion(3), q1 = RandomQuaternion(4);
  EXPECT_TRUE(QuaternionSlerp(0.0, q0, q1).isApprox(q0, 1e-14));
  EXPECT_TRUE(QuaternionSlerp(1.0, q0, q1).isApprox(q1, 1e-14));
  for (double t : {0.0, 0.3, 1.0}) {
    // q0 and -q0 are one rotation, so there is nothing to travel between them. Interpolating the
    // raw numbers instead would pass through zero at the midpoint.
    EXPECT_TRUE(QuaternionSlerp(t, q0, Eigen::Vector4d(-q0)).isApprox(q0, 1e-14)) << t;
  }
  // Halfway rotates half the angle about the same axis.
  const Eigen::Vector4d a = AngleAxisToQuaternion(Eigen::Vector4d(0.2, 1, 2, 3));
  // Both rotations share an axis, so slerp reduces to averaging the angles: (0.2 + 1.0) / 2 = 0.6.
  const Eigen::Vector4d b = AngleAxisToQuaternion(Eigen::Vector4d(1.0, 1, 2, 3));
  EXPECT_TRUE(QuaternionSlerp(0.5, a, b)
                  .isApprox(AngleAxisToQuaternion(Eigen::Vector4d(0.6, 1, 2, 3)), 1e-12));
}

// Compares the analytic derivative of q, with respect to a small three-component rotation, against
// central differences taken at zero perturbation.
TEST(Quaternion, JacobianWrtDeltaThetaMatchesFiniteDifferences) {
  const Eigen::Vector4d q = RandomQuaternion(9);
  Eigen::Matrix<double, 4, 3> J;
  ComputeJQuaternionWrtDeltaTheta(q, &J);
  const Eigen::MatrixXd numeric = testing_numerics::CentralDifferenceJacobian(
      [&](const Eigen::VectorXd& d) -> Eigen::VectorXd {
        return testing_numerics::PerturbQuaternion(q, d.head<3>());
      },
      Eigen::VectorXd::Zero(3));
  EXPECT_TRUE(testing_numerics::JacobianNear(J, numeric, 1e-8));
  // A small rotation enters a quaternion as half its angle, so the columns of J are orthogonal
  // with length 1/2, and their squares give the 0.25. This holds only for a unit q.
  EXPECT_TRUE((J.transpose() * J).isApprox(0.25 * Eigen::Matrix3d::Identity(), 1e-12));
}

TEST(Quaternion, JplHamiltonRoundTrip) {
  for (int seed = 1; seed < 5; ++seed) {
    const Eigen::Vector4d q_jpl = RandomQuaternion(seed);
    Eigen::Vector4d q_ham, back;
    QuaternionJplToHamilton(q_jpl, &q_ham);
    // The Hamilton quaternion describes the same rotation matrix.
    EXPECT_TRUE(HamiltonMatrix(q_ham).isApprox(QuaternionToRotationMatrix(q_jpl), 1e-12));
    QuaternionHamiltonToJpl(q_ham, &back);
    // Compared exactly: converting there and back must not introduce rounding.
    EXPECT_EQ(back, q_jpl);
    // A Hamilton quaternion with w < 0 still yields w >= 0.
    QuaternionHamiltonToJpl(Eigen::Vector4d(-q_ham), &back);
    EXPECT_TRUE(back.isApprox(q_jpl, 1e-15));
  }
}

TEST(Quaternion, SkewAndCrossProductMatrix) {
  const Eigen::Vector3d a(1, 2, 3), b(-2, 0.5, 4), u(0.3, -0.7, 1.1);
  EXPECT_TRUE((SkewSymmetricMatrix(a) * u).isApprox(a.cross(u)));
  // The two-argument form is the skew matrix of the difference a - b, not of the cross product of
  // a and b.
  EXPECT_TRUE((CrossProductMatrix(a, b) * u).isApprox((a - b).cross(u)));
}

TEST(Quaternion, IsRotationMatrixValid) {
  const Eigen::Matrix3d r = QuaternionToRotationMatrix(RandomQuaternion(2));
  EXPECT_TRUE(IsRotationMatrixValid(r));
  // Scaling by 1.01 makes R^T * R equal 1.0201 times the identity, which must already be outside
  // the tolerance.
  EXPECT_FALSE(IsRotationMatrixValid(1.01 * r));
  EXPECT_FALSE(IsRotationMatrixValid(-r));  // orthonormal but a reflection
}

TEST(TypedTransformation, ConstructionKeepsUnitQuaternionWithNonNegativeW) {
  const Transformation identity;
  EXPECT_TRUE(identity.IsIdentity());
  // Normalising gives w = -1, and the sign rule then turns it into 1. The translation is not
  // changed by either step.
  const Transformation a(Eigen::Vector4d(0, 0, 0, -2), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(a.quaternion(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(a.translation(), Eigen::Vector3d(1, 2, 3));
  // The norm is zero, so no division takes place, and -0.0 < 0 is false, so no negation either.
  // The sign bit therefore survives, showing that a zero quaternion is stored as given.
  const Transformation minus_zero(Eigen::Vector4d(0, 0, 0, -0.0), Eigen::Vector3d::Zero());
  EXPECT_TRUE(std::signbit(minus_zero.quaternion()(3)));
  std::vector<Transformation, Eigen::aligned_allocator<Transformation>> v(3);
  EXPECT_TRUE(v[2].IsIdentity());
}

// Checks that the different routes agree: composing before applying, applying one after the other,
// undoing with the inverse, and multiplying by the 4x4 or 3x4 matrix.
TEST(TypedTransformation, CompositionInverseAndPoints) {
  const Transformation A_T_B(RandomQuaternion(1), Eigen::Vector3d(1, -2, 0.5));
  const Transformation B_T_C(RandomQuaternion(2), Eigen::Vector3d(-0.3, 0.2, 4));
  const Eigen::Vector3d C_x(0.4, 1.5, -2);
  const Eigen::Vector3d A_x = A_T_B * (B_T_C * C_x);
  EXPECT_TRUE(((A_T_B * B_T_C) * C_x).isApprox(A_x, 1e-12));
  EXPECT_TRUE((A_T_B.Inverse() * A_x).isApprox(B_T_C * C_x, 1e-12));
  EXPECT_TRUE((A_T_B.T() * C_x.homogeneous()).head<3>().isApprox(A_T_B * C_x, 1e-12));
  EXPECT_TRUE((A_T_B.T3x4() * C_x.homogeneous()).isApprox(A_T_B * C_x, 1e-12));
  const Transformation from_matrix(A_T_B.T3x4());
  EXPECT_TRUE(from_matrix.quaternion().isApprox(A_T_B.quaternion(), 1e-12));
  // The translation is copied from the last column, so it must match exactly, while the quaternion
  // above is recomputed from the rotation and needs a tolerance.
  EXPECT_EQ(from_matrix.translation(), A_T_B.translation());
  const Transformation round = A_T_B * A_T_B.Inverse();
  EXPECT_TRUE(round.T().isApprox(Eigen::Matrix4d::Identity(), 1e-12));
  Eigen::Matrix<double, 7, 1> qp;
  qp << A_T_B.quaternion(), A_T_B.translation();
  EXPECT_EQ(A_T_B.GetQuaternionAndTranslation(), qp);
}

TEST(TypedTransformation, PrintsInItsTextForm) {
  std::ostringstream os;
  os << Transformation();
  EXPECT_EQ(os.str(), "q = [x: 0, y: 0, z: 0, w: 1], p = [x: 0, y: 0, z: 0]");
}

TEST(TypedTransformation, InterpolationEnds) {
  const Transformation A(RandomQuaternion(5), Eigen::Vector3d(0, 0, 0));
  const Transformation B(RandomQuaternion(6), Eigen::Vector3d(2, 4, -2));
  // Comparing matrices rather than quaternions makes the check independent of the quaternion's
  // sign.
  EXPECT_TRUE(InterpolateTransformation(A, B, 0.0).T().isApprox(A.T(), 1e-12));
  EXPECT_TRUE(InterpolateTransformation(A, B, 1.0).T().isApprox(B.T(), 1e-12));
  // A sits at the origin, so a quarter of the way is 0.25 * (2, 4, -2) = (0.5, 1, -0.5).
  EXPECT_TRUE(InterpolateTransformation(A, B, 0.25).translation().isApprox(Eigen::Vector3d(0.5, 1, -0.5)));
}

TEST(TypedTransformation, ClosenessIsInclusiveAndLogsOnlyWhenVerbose) {
  const Transformation A;
  const Transformation B(AngleAxisToQuaternion(Eigen::Vector4d(0.05, 0, 0, 1)),
                         Eigen::Vector3d(0.5, 0, 0));
  double p_error = 0, theta_error = 0;
  ErrorBetweenTwoTransformation(A, B, &p_error, &theta_error);
  // With A the identity, the remaining motion is B itself, so its 0.5 offset comes through
  // exactly.
  EXPECT_EQ(p_error, 0.5);
  EXPECT_NEAR(theta_error, 0.05, 1e-12);
  // Has to exist before the calls whose log output it collects. The first call is verbose but
  // close, the second is not close but silent, so the list must still be empty after both.
  android_stand_in::ScopedLogCapture capture;
  EXPECT_TRUE(AreTwoTransformationsClose(A, B, p_error, theta_error, true));
  // Using the measured error as the threshold tests the equal case. Moving it to the next smaller
  // double must then fail, which leaves no room for a hidden tolerance. The later call does the
  // same for the angle alone.
  EXPECT_FALSE(AreTwoTransformationsClose(A, B, std::nextafter(p_error, 0.0), theta_error, false));
  EXPECT_TRUE(capture.Entries().empty());
  EXPECT_FALSE(AreTwoTransformationsClose(A, B, p_error, std::nextafter(theta_error, 0.0), true));
  ASSERT_EQ(capture.Entries().size(), 1u);
  // 0.05 rad times 57.29578 is 2.8648, of which only the leading digits are matched because the
  // angle carries rounding error.
  EXPECT_NE(capture.Entries()[0].text.find("Position difference: 0.5(m), Rotation difference: 2.86"),
            std::string::npos)
      << capture.Entries()[0].text;
  EXPECT_NE(capture.Entries()[0].text.find("(deg)"), std::string::npos);
}

TEST(TypedTransformation, RelativeCameraTransformationFromImuStates) {
  const Eigen::Vector4d I1_q_G = RandomQuaternion(11), I2_q_G = RandomQuaternion(12),
                        I_q_C = RandomQuaternion(13);
  const Eigen::Vector3d G_p_I1(1, 2, 3), G_p_I2(-1, 0.5, 2), I_p_C(0.05, -0.02, 0.01);
  const Transformation C1_T_C2 =
      RelativeCameraTransformationFromImuStates(I1_q_G, G_p_I1, I2_q_G, G_p_I2, I_q_C, I_p_C);
  // A point in C2 carried to C1 through the global frame, with the state conventions spelled out.
  const Eigen::Matrix3d R_I1_G = QuaternionToRotationMatrix(I1_q_G);
  const Eigen::Matrix3d R_I2_G = QuaternionToRotationMatrix(I2_q_G);
  const Eigen::Matrix3d R_I_C = QuaternionToRotationMatrix(I_q_C);
  const Eigen::Vector3d C2_x(0.2, -0.1, 3);
  // C2 to I2 through the extrinsic, then I2 to global. The state's matrix takes global to IMU, so
  // its transpose is applied before the IMU position is added.
  const Eigen::Vector3d G_x = R_I2_G.transpose() * (R_I_C * C2_x + I_p_C) + G_p_I2;
  // Runs the same steps backwards for the first state: each offset is subtracted before its
  // rotation is undone.
  const Eigen::Vector3d C1_x = R_I_C.transpose() * (R_I1_G * (G_x - G_p_I1) - I_p_C);
  EXPECT_TRUE((C1_T_C2 * C2_x).isApprox(C1_x, 1e-12));
}

using QuaternionDeathTest = ::testing::Test;

// Values barely outside [0, 1], such as 1.0000001 and -1e-9, must abort as well, so callers have
// to clamp a ratio that may overshoot through rounding. The matched text includes the failed
// condition, which tells the two bounds apart.
TEST(QuaternionDeathTest, FatalChecks) {
  const Eigen::Vector4d q(0, 0, 0, 1);
  EXPECT_DEATH(QuaternionSlerp(1.0000001, q, q), "t must be in \\[0,1\\]\\.");
  EXPECT_DEATH(QuaternionSlerp(-1e-9, q, q), "t must be in \\[0,1\\]\\.");
  EXPECT_DEATH(InterpolateTransformation(Transformation(), Transformation(), 1.5),
               "scalar <= 1 scalar must be in \\[0, 1\\]\\.");
  EXPECT_DEATH(InterpolateTransformation(Transformation(), Transformation(), -0.5),
               "scalar >= 0 scalar must be in \\[0, 1\\]\\.");
  EXPECT_DEATH(ComputeJQuaternionWrtDeltaTheta(q, nullptr),
               "'J_quaternion_wrt_delta_theta' Must be non NULL");
  double e = 0;
  // Each output is passed as null once while the other is valid, proving that both pointers have
  // their own check.
  EXPECT_DEATH(ErrorBetweenTwoTransformation(Transformation(), Transformation(), nullptr, &e),
               "'p_error' Must be non NULL");
  EXPECT_DEATH(ErrorBetweenTwoTransformation(Transformation(), Transformation(), &e, nullptr),
               "'theta_error' Must be non NULL");
  EXPECT_DEATH(QuaternionJplToHamilton(q, nullptr), "'q_hamilton' Must be non NULL");
  EXPECT_DEATH(QuaternionHamiltonToJpl(q, nullptr), "'q_jpl' Must be non NULL");
}

}  // namespace
}  // namespace geometry_toolbox
