/*
 * Checks the projection functions against hand-worked values, an independent chain of typed
 * transformations and numeric derivatives. The analytic Jacobians are compared with central
 * differences of the same function called without Jacobian outputs. Lens-model cases are placed on
 * both sides of the series limits, since each branch has its own formulas. Quaternion Jacobians
 * are first reduced from four columns to three, to match a difference taken over a small rotation.
 * Death tests cover the fatal checks and their messages.
 */
#include "base/geometry_toolbox/projection_toolbox.h"

#include <cmath>

#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "gtest/gtest.h"
#include "testing/finite_difference.h"

namespace projection_toolbox {
namespace {

using geometry_toolbox::AngleAxisToQuaternion;
using testing_numerics::CentralDifferenceJacobian;
using testing_numerics::JacobianNear;

// Packs the angle first and the axis after it. The axes used below, such as (1, 2, 3), are not of
// unit length.
Eigen::Vector4d Rotation(double angle, double ax, double ay, double az) {
  return AngleAxisToQuaternion(Eigen::Vector4d(angle, ax, ay, az));
}

TEST(ProjectPointNormalized, ValuesSignAndJacobian) {
  Eigen::Vector2d m;
  Matrix2x3 J;
  // A negative depth must return false and still write the quotients. They are exact in binary, so
  // equality can be tested without a tolerance.
  EXPECT_FALSE(ProjectPointNormalized<double>(Eigen::Vector3d(1, 2, -4), m, J));
  EXPECT_EQ(m, Eigen::Vector2d(-0.25, -0.5));
  EXPECT_TRUE(ProjectPointNormalized<double>(Eigen::Vector3d(1, 2, 4), m, J));
  EXPECT_EQ(m, Eigen::Vector2d(0.25, 0.5));
  const Eigen::MatrixXd numeric = CentralDifferenceJacobian(
      [](const Eigen::VectorXd& p) -> Eigen::VectorXd { return p.head<2>() / p(2); },
      Eigen::Vector3d(1, 2, 4));
  // J holds the result of the second call, at (1, 2, 4): rows (0.25, 0, -0.0625) and (0, 0.25,
  // -0.125).
  EXPECT_TRUE(JacobianNear(J, numeric, 1e-8));
  // Outputs without storage are left alone; the float form agrees.
  EXPECT_FALSE(ProjectPointNormalized<double>(Eigen::Vector3d(0, 0, 0), NoOutput<double, 2, 1>(),
                                              NoOutput<double, 2, 3>()));
  // Here the value is wanted and the Jacobian is not, so the two outputs are shown to be
  // independent.
  Eigen::Vector2f mf;
  EXPECT_TRUE(ProjectPointNormalized<float>(Eigen::Vector3f(1, 2, 4), mf,
                                            NoOutput<float, 2, 3>()));
  EXPECT_EQ(mf, Eigen::Vector2f(0.25f, 0.5f));
}

// One point and one w per branch or boundary; the name is printed when a comparison fails, and the
// other intrinsics are the same for all cases.
struct DistortCase {
  const char* name;
  Eigen::Vector2d point;
  double w;
  double tolerance;  // series branches differentiate only their leading term
};

TEST(DistortFisheye, JacobiansOnEveryBranch) {
  const double rb = std::sqrt(1e-5);  // the r^2 = 1e-5 branch boundary
  // With rb^2 = 1e-5, the point at 1.01 rb has r^2 = 1.02e-5 and takes the closed form, while (0.7
  // rb, 0.7 rb) has 0.98e-5 and takes the small-r series. Likewise w = 0.002 gives w^2 = 4e-6, in
  // the small-w series, and 1.05 rb gives 1.1e-5, just outside it.
  const DistortCase cases[] = {
      {"regular", {0.3, -0.2}, 0.9, 1e-7},
      {"wide", {1.2, 0.7}, 1.4, 1e-7},
      {"just above r boundary", {rb * 1.01, 0.0}, 0.9, 1e-6},
      {"just below r boundary", {rb * 0.7, rb * 0.7}, 0.9, 1e-5},
      {"centre", {0.0, 0.0}, 0.9, 1e-6},
      {"small w", {0.1, 0.0}, 0.001, 1e-6},
      {"small w, off axis", {0.4, -0.3}, 0.002, 1e-5},
      {"w just above its boundary", {0.4, -0.3}, std::sqrt(1e-5) * 1.05, 1e-6},
  };
  for (const auto& c : cases) {
    Vector5d k;
    // The focal lengths differ so that swapping fx and fy in a Jacobian entry shows up.
    k << 420, 410, 320, 240, c.w;
    Eigen::Matrix<double, 2, 2, Eigen::RowMajor> J_point;
    Eigen::Matrix<double, 2, 5, Eigen::RowMajor> J_intrinsics;
    DistortFisheye<double>(c.point, k, J_point, J_intrinsics);
    const Eigen::MatrixXd num_point = CentralDifferenceJacobian(
        [&](const Eigen::VectorXd& p) -> Eigen::VectorXd {
          // Requests neither Jacobian, so the numeric side depends on the pixel value alone.
          return DistortFisheye<double>(p, k, NoOutput<double, 2, 2>(), NoOutput<double, 2, 5>());
        },
        c.point, 1e-8);
    EXPECT_TRUE(JacobianNear(J_point, num_point, c.tolerance))
        << c.name << "\n" << J_point << "\n" << num_point;
    const Eigen::MatrixXd num_intrinsics = CentralDifferenceJacobian(
        [&](const Eigen::VectorXd& kk) -> Eigen::VectorXd {
          // All five intrinsics vary here, so the comparison includes the w column, whose formula
          // is the least obvious one.
          return DistortFisheye<double>(c.point, kk, NoOutput<double, 2, 2>(),
                                        NoOutput<double, 2, 5>());
        },
        k, 1e-6);
    EXPECT_TRUE(JacobianNear(J_intrinsics, num_intrinsics, c.tolerance))
        << c.name << "\n" << J_intrinsics << "\n" << num_intrinsics;
  }
}

TEST(DistortFisheye, SeriesValues) {
  Vector5d k;
  k << 400, 300, 320, 240, 0.001;
  Eigen::Matrix<double, 2, 2, Eigen::RowMajor> J;
  Eigen::Vector2d pixel =
      DistortFisheye<double>(Eigen::Vector2d(0.1, 0), k, J, NoOutput<double, 2, 5>());
  // With w^2 = 1e-6 and r^2 = 0.01, f is 1 + 8e-8. That shifts the pixel by 3.2e-6 from the
  // pinhole value 360, far more than the 1e-12 tolerance, so leaving out the series term would
  // fail.
  const double f = 1 + 1e-6 * (1.0 / 12 - 0.01 / 3);
  EXPECT_NEAR(pixel(0), 400 * f * 0.1 + 320, 1e-12);
  // y = 0 makes the second coordinate exactly cy, whatever f is.
  EXPECT_EQ(pixel(1), 240);
  // In the small-w branch the point Jacobian is the bare focal lengths, so exact equality holds.
  EXPECT_EQ(J, (Eigen::Matrix2d() << 400, 0, 0, 300).finished());
  k(4) = 0.9;
  // At the centre the closed form would be 0/0; the small-r series keeps f finite, and the zero
  // point then lands exactly on (cx, cy).
  pixel = DistortFisheye<double>(Eigen::Vector2d(0, 0), k, J, NoOutput<double, 2, 5>());
  EXPECT_EQ(pixel, Eigen::Vector2d(320, 240));
  const double t = std::tan(0.45);
  // The slope at the centre is 2 tan(w/2) / w times the focal length, about 429.4 for fx = 400 and
  // w = 0.9.
  EXPECT_NEAR(J(0, 0), 2 * t * 400 / 0.9, 1e-12);
  EXPECT_NEAR(J(1, 1), 2 * t * 300 / 0.9, 1e-12);
  // The model maps the normalised radius r to atan(2 r tan(w/2)) / w.
  pixel = DistortFisheye<double>(Eigen::Vector2d(0.6, 0.8), k, NoOutput<double, 2, 2>(),
                                 NoOutput<double, 2, 5>());
  // The point (0.6, 0.8) has r = 1. Removing centre and focal length leaves the distorted radius
  // atan(2t) / 0.9, about 0.854.
  EXPECT_NEAR(std::hypot((pixel(0) - 320) / 400, (pixel(1) - 240) / 300),
              std::atan(2 * t) / 0.9, 1e-12);
}

TEST(DistortPoly3, PinholeWhenFlatAndJacobians) {
  Vector7d k;
  k << 500, 480, 320, 240, 0, 0, 0;
  // With zero coefficients d is 1, so the expected pixel is the pinhole one, (420, 192).
  EXPECT_TRUE(DistortPoly3<double>(Eigen::Vector2d(0.2, -0.1), k, NoOutput<double, 2, 2>(),
                                   NoOutput<double, 2, 7>())
                  .isApprox(Eigen::Vector2d(500 * 0.2 + 320, 480 * -0.1 + 240)));
  // Sets k1, k2 and k3 and keeps the first four entries. All three are nonzero, so each polynomial
  // term takes part in the Jacobians.
  k.tail<3>() << -0.28, 0.09, -0.01;
  // Off both axes, because x y = 0 would make the off-diagonal entries zero and leave them
  // untested. Here r^2 = 0.185 and d is about 0.951.
  const Eigen::Vector2d point(0.35, -0.25);
  Eigen::Matrix<double, 2, 2, Eigen::RowMajor> J_point;
  Eigen::Matrix<double, 2, 7, Eigen::RowMajor> J_intrinsics;
  DistortPoly3<double>(point, k, J_point, J_intrinsics);
  auto f_point = [&](const Eigen::VectorXd& p) -> Eigen::VectorXd {
    return DistortPoly3<double>(p, k, NoOutput<double, 2, 2>(), NoOutput<double, 2, 7>());
  };
  auto f_intrinsics = [&](const Eigen::VectorXd& kk) -> Eigen::VectorXd {
    return DistortPoly3<double>(point, kk, NoOutput<double, 2, 2>(), NoOutput<double, 2, 7>());
  };
  EXPECT_TRUE(JacobianNear(J_point, CentralDifferenceJacobian(f_point, point), 1e-7));
  EXPECT_TRUE(JacobianNear(J_intrinsics, CentralDifferenceJacobian(f_intrinsics, k), 1e-7));
}

TEST(DistortNormalizedPoint, DispatchesByLength) {
  const Eigen::Vector2d point(0.2, 0.1);
  Eigen::VectorXd fov(5), poly(7);
  fov << 400, 400, 320, 240, 0.9;
  poly << 400, 400, 320, 240, -0.2, 0.05, 0.0;
  Eigen::Matrix2d J_point;
  // Sized to five columns beforehand: the pointer form checks the column count and does not resize
  // the matrix for the caller.
  Eigen::Matrix<double, 2, Eigen::Dynamic> J_intrinsics(2, 5);
  const Eigen::Vector2d pixel = DistortNormalizedPoint(point, fov, &J_point, &J_intrinsics);
  Eigen::Matrix<double, 2, 2, Eigen::RowMajor> J_point_direct;
  Eigen::Matrix<double, 2, 5, Eigen::RowMajor> J_intrinsics_direct;
  // The dispatcher runs this same instantiation, so results are compared exactly; only the storage
  // order of the Jacobians differs.
  EXPECT_EQ(pixel, DistortFisheye<double>(point, fov, J_point_direct, J_intrinsics_direct));
  EXPECT_EQ(J_point, Eigen::Matrix2d(J_point_direct));
  EXPECT_EQ(J_intrinsics, J_intrinsics_direct);
  EXPECT_EQ(DistortNormalizedPoint(point, poly),
            DistortPoly3<double>(point, poly, NoOutput<double, 2, 2>(), NoOutput<double, 2, 7>()));
  // Strided views: the intrinsics as a row of a matrix, the Jacobian into a wider block.
  Eigen::Matrix<double, 2, 7> rows;
  // A row of a column-major 2x7 matrix has an inner stride of 2, so reading it as contiguous would
  // mix in elements of row 0.
  rows.row(1) = poly.transpose();
  // Columns 2 to 8 of this block receive the Jacobian. Consecutive rows of that view are 10
  // doubles apart, not 7, which exercises the outer stride.
  Eigen::Matrix<double, 2, 10, Eigen::RowMajor> block = Eigen::Matrix<double, 2, 10, Eigen::RowMajor>::Zero();
  const Eigen::Vector2d strided =
      DistortNormalizedPoint(point, rows.row(1).transpose(), NoOutput<double, 2, 2>(),
                             block.middleCols(2, 7));
  EXPECT_EQ(strided, DistortNormalizedPoint(point, poly));
  Eigen::Matrix<double, 2, 7, Eigen::RowMajor> J_poly;
  DistortPoly3<double>(point, poly, NoOutput<double, 2, 2>(), J_poly);
  EXPECT_EQ(Eigen::MatrixXd(block.middleCols(2, 7)), Eigen::MatrixXd(J_poly));
}

// The anchored projection with every input as one record, for the finite differences.
struct Anchored {
  Eigen::Vector4d q_s, q_e, h, q_k;
  Eigen::Vector3d p_s, p_e, p_k;
};

// Returns the value as a dynamic vector, the form the difference helpers work with, and leaves all
// Jacobian pointers at their null defaults.
Eigen::VectorXd ProjectAnchored(const Anchored& a) {
  return ProjectAnchoredHomogeneousPoint(a.q_s, a.p_s, a.q_e, a.p_e, a.h, a.q_k, a.p_k);
}

TEST(ProjectAnchoredHomogeneousPoint, MatchesFramesAndFiniteDifferences) {
  Anchored a;
  a.q_s = Rotation(0.4, 1, 2, 3);
  a.p_s = Eigen::Vector3d(0.3, -0.2, 0.1);
  a.q_e = Rotation(1.7, 0.2, 1, -0.3);
  a.p_e = Eigen::Vector3d(0.05, 0.01, -0.02);
  a.q_k = Rotation(0.3, -1, 0.5, 2);
  a.p_k = Eigen::Vector3d(-0.1, 0.4, 0.2);
  // w is 0.4, not 1, so a missing factor w in a translation Jacobian is caught. The Euclidean
  // point is (0.5, -0.25, 2.5).
  a.h = Eigen::Vector4d(0.2, -0.1, 1.0, 0.4);

  // Frames spelled out with typed transformations: anchor camera -> global -> observer camera.
  using T = geometry_toolbox::TypedTransformation<double>;
  const T I_T_C(a.q_e, a.p_e);
  // The state stores the rotation from global to IMU, while this pose maps IMU to global, so the
  // quaternion is inverted and the position is used as it is.
  const T G_T_Ik(geometry_toolbox::QuaternionInverse(a.q_k), a.p_k);
  const T G_T_Is(geometry_toolbox::QuaternionInverse(a.q_s), a.p_s);
  // The reference divides by w up front, whereas the tested function carries w through the chain;
  // both must reach the same normalised point.
  const Eigen::Vector3d C_x = ((G_T_Is * I_T_C).Inverse() * (G_T_Ik * I_T_C)) * (a.h.head<3>() / a.h(3));
  EXPECT_TRUE(ProjectAnchored(a).isApprox(C_x.head<2>() / C_x(2), 1e-12));

  Matrix2x4 J_q_s, J_q_e, J_h, J_q_k;
  Matrix2x3 J_p_s, J_p_e, J_p_k;
  ProjectAnchoredHomogeneousPoint(a.q_s, a.p_s, a.q_e, a.p_e, a.h, a.q_k, a.p_k, &J_q_s, &J_p_s,
                                  &J_q_e, &J_p_e, &J_h, &J_q_k, &J_p_k);
  using testing_numerics::MemberJacobian;
  using testing_numerics::MemberRotationJacobian;
  // Undoes LiftToQuaternion: 4 J^T J is the identity for a unit quaternion, so the product is the
  // 2x3 small-angle Jacobian again.
  auto lifted = [](const Matrix2x4& J4, const Eigen::Vector4d& q) -> Eigen::MatrixXd {
    Eigen::Matrix<double, 4, 3> Jq;
    geometry_toolbox::ComputeJQuaternionWrtDeltaTheta(q, &Jq);
    return J4 * Jq;
  };
  const double tol = 1e-7;
  EXPECT_TRUE(JacobianNear(lifted(J_q_s, a.q_s), MemberRotationJacobian(ProjectAnchored, a, &Anchored::q_s), tol));
  // Changing q_e in the record moves both the anchor and the observer use of the extrinsic, so
  // this passes only if the two contributions are summed; p_e below works the same way.
  EXPECT_TRUE(JacobianNear(lifted(J_q_e, a.q_e), MemberRotationJacobian(ProjectAnchored, a, &Anchored::q_e), tol));
  EXPECT_TRUE(JacobianNear(lifted(J_q_k, a.q_k), MemberRotationJacobian(ProjectAnchored, a, &Anchored::q_k), tol));
  EXPECT_TRUE(JacobianNear(J_p_s, MemberJacobian(ProjectAnchored, a, &Anchored::p_s), tol));
  EXPECT_TRUE(JacobianNear(J_p_e, MemberJacobian(ProjectAnchored, a, &Anchored::p_e), tol));
  EXPECT_TRUE(JacobianNear(J_p_k, MemberJacobian(ProjectAnchored, a, &Anchored::p_k), tol));
  EXPECT_TRUE(JacobianNear(J_h, MemberJacobian(ProjectAnchored, a, &Anchored::h), tol));

  // The Euclidean form is h = [x, 1] with the first three columns.
  Matrix2x3 J_x;
  const Eigen::Vector3d x = a.h.head<3>() / a.h(3);
  // Same viewing ray with w = 1. The pixel does not depend on the scale of h but the Jacobian
  // does: going from h to h / 0.4 multiplies it by 0.4, so J_x has to be compared with a Jacobian
  // taken at this h, not with J_h.
  Anchored unit = a;
  unit.h = Eigen::Vector4d(x(0), x(1), x(2), 1.0);
  Matrix2x4 J_h_unit;
  ProjectAnchoredHomogeneousPoint(a.q_s, a.p_s, a.q_e, a.p_e, unit.h, a.q_k, a.p_k, nullptr,
                                  nullptr, nullptr, nullptr, &J_h_unit);
  EXPECT_TRUE(ProjectAnchoredPoint(a.q_s, a.p_s, a.q_e, a.p_e, x, a.q_k, a.p_k, nullptr, nullptr,
                                   nullptr, nullptr, &J_x)
                  .isApprox(ProjectAnchored(a), 1e-12));
  EXPECT_EQ(J_x, J_h_unit.leftCols<3>());

  // A point at infinity ignores every translation.
  Anchored far = a, moved = a;
  // With w = 0 each translation is multiplied by zero, so the large offsets given to moved must
  // not change the result.
  far.h(3) = 0.0;
  moved.h(3) = 0.0;
  moved.p_s << 5, 6, 7;
  moved.p_e << 1, 2, 3;
  moved.p_k << -4, 2, 9;
  EXPECT_TRUE(ProjectAnchored(far).isApprox(ProjectAnchored(moved), 1e-14));
}

TEST(ProjectPointToPixel, DistortsTheGlobalProjection) {
  const Eigen::Vector4d q_s = Rotation(0.4, 1, 2, 3), q_e = Rotation(0.2, 0, 1, 0);
  const Eigen::Vector3d p_s(0.3, -0.2, 0.1), p_e(0.05, 0.01, -0.02), G_x(0.5, 0.2, 3);
  Eigen::VectorXd k(5);
  k << 400, 400, 320, 240, 0.9;
  // Exact equality, because the expected value is the same composition written out: landmark
  // projection first, lens model second.
  EXPECT_EQ(ProjectPointToPixel(q_s, p_s, k, q_e, p_e, G_x),
            DistortNormalizedPoint(
                landmark_toolbox::ProjectGlobalLandmark({q_s, p_s}, {q_e, p_e}, G_x), k));
}

using ProjectionDeathTest = ::testing::Test;

TEST(ProjectionDeathTest, FatalChecks) {
  const Eigen::Vector2d point(0.1, 0.2);
  Eigen::VectorXd four(4), five(5);
  // Four values, a plain pinhole set, match neither supported length and must end in the
  // unsupported-model message.
  four << 1, 1, 0, 0;
  five << 400, 400, 320, 240, 0.9;
  EXPECT_DEATH(DistortNormalizedPoint(point, four),
               "Camera model not supported with 4 parameters\\.");
  // Seven columns against five intrinsics: the length is supported, so the column check is what
  // fails.
  Eigen::Matrix<double, 2, Eigen::Dynamic> J7(2, 7);
  EXPECT_DEATH(DistortNormalizedPoint(point, five, nullptr, &J7),
               "distorted_J_intrinsics->cols\\(\\) == intrinsics.rows\\(\\)");
  Eigen::Matrix<double, 2, 7, Eigen::RowMajor> J7_view;
  // The strided form must fail with the same text as the pointer form, which depends on its local
  // variable having the same name.
  EXPECT_DEATH(DistortNormalizedPoint(point, five, NoOutput<double, 2, 2>(), J7_view),
               "distorted_J_intrinsics->cols\\(\\) == intrinsics.rows\\(\\)");
  EXPECT_DEATH(NormalizeCameraPoint(Eigen::Vector3d(1, 1, 0)), "C_p_fi_w\\(2\\) != 0\\.");
  const Eigen::Vector4d q(0, 0, 0, 1);
  const Eigen::Vector3d p(0, 0, 1);
  // Projection Jacobian storage is mandatory here, unlike the other outputs. It is checked before
  // anything is computed, so the values of q and p do not matter.
  EXPECT_DEATH(ProjectCameraPointWithJacobians(q, q, p, p, p, nullptr, nullptr, nullptr, 1.0,
                                               nullptr, nullptr),
               "'J_projection_wrt_C_p_fi' Must be non NULL");
}

}  // namespace
}  // namespace projection_toolbox
