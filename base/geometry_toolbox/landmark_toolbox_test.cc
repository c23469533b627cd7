/*
 * Exercises the landmark projections by two kinds of comparison: values against the same point
 * carried through explicitly composed transforms or a bisection, and analytic Jacobians against
 * finite differences. Plain records hold a projection's inputs, thin wrappers turn each projection
 * into a function of its record, and the difference helpers move one field of it through a member
 * pointer. Outputs that must stay unwritten are filled beforehand with a sentinel and compared
 * exactly afterwards. Where two inputs are tied by a switch, the record is re-tied inside the
 * differenced function, so that moving one block moves its twin too.
 */
#include "base/geometry_toolbox/landmark_toolbox.h"

#include <cmath>

#include "base/geometry_toolbox/typed_transformation.h"
#include "gtest/gtest.h"
#include "testing/finite_difference.h"

namespace landmark_toolbox {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector2d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using geometry_toolbox::AngleAxisToQuaternion;
using geometry_toolbox::QuaternionInverse;
using testing_numerics::JacobianNear;
using testing_numerics::MemberJacobian;
using testing_numerics::MemberRotationJacobian;
using Transformation = geometry_toolbox::TypedTransformation<double>;

// Tolerance for analytic against finite-difference Jacobians, which carry truncation and rounding
// error. Value comparisons use much tighter bounds or exact equality.
constexpr double kTol = 1e-7;

// The angle comes first in the packed vector, then the axis. The tests pass directions such as (1,
// 2, 3) without scaling them to unit length.
Vector4d Rotation(double angle, double ax, double ay, double az) {
  return AngleAxisToQuaternion(Vector4d(angle, ax, ay, az));
}

// Chain rule from a 2x4 quaternion Jacobian to a 2x3 small-angle one. The four components of a
// unit quaternion cannot move independently, so the comparison is made in the three rotational
// degrees of freedom that the finite differences step. q must be the quaternion at which J4 was
// taken.
Eigen::MatrixXd Lifted(const Matrix2x4& J4, const Vector4d& q) {
  Eigen::Matrix<double, 4, 3> Jq;
  geometry_toolbox::ComputeJQuaternionWrtDeltaTheta(q, &Jq);
  return J4 * Jq;
}

// The camera pose G_T_C of an IMU state (I_q_G, G_p_I) and extrinsic (I_q_C, I_p_C).
Transformation CameraPose(const Vector4d& q_s, const Vector3d& p_s, const Vector4d& q_e,
                          const Vector3d& p_e) {
  // The state stores the global-to-IMU rotation but the IMU position in global coordinates, so
  // only the quaternion is inverted. The extrinsic already maps camera to IMU and is used as it
  // is. Points go camera to IMU to global.
  return Transformation(QuaternionInverse(q_s), p_s) * Transformation(q_e, p_e);
}

// Divides by depth without a check, so X(2) must not be zero.
Vector2d Normalized(const Vector3d& X) { return X.head<2>() / X(2); }

TEST(InverseDepth, ToGlobalPoint) {
  // Arbitrary starting value: finding it unchanged after the rejected rho = 0 shows that a failed
  // conversion does not write its output.
  Vector3d out(7, 7, 7);
  EXPECT_FALSE(InverseDepthToGlobalPoint(Vector3d(0.1, 0.2, 0.0), Vector4d(0, 0, 0, 1),
                                         Vector3d::Zero(), &out));
  EXPECT_EQ(out, Vector3d(7, 7, 7));
  ASSERT_TRUE(InverseDepthToGlobalPoint(Vector3d(0, 0, 0.5), Vector4d(0, 0, 0, 1),
                                        Vector3d::Zero(), &out));
  // Exact comparison is possible here: [0, 0, 1] / 0.5 is (0, 0, 2) without rounding, and the
  // camera pose is the identity.
  EXPECT_EQ(out, Vector3d(0, 0, 2));

  // From an IMU pose given as (G_q_I, G_p_I) and a camera extrinsic.
  const Vector4d G_q_I = Rotation(0.7, 1, -2, 0.5), I_q_C = Rotation(1.9, 0.3, 1, 0.2);
  const Vector3d G_p_I(1, 2, 3), I_p_C(0.1, -0.05, 0.02);
  const Vector3d landmark(0.2, -0.3, 0.25);
  ASSERT_TRUE(InverseDepthToGlobalPointFromImuState(landmark, G_q_I, G_p_I, I_q_C, I_p_C, &out));
  // The landmark in camera coordinates is (0.2, -0.3, 1) / 0.25 = (0.8, -1.2, 4). The IMU rotation
  // is already local-to-global here, so it is not inverted as it is in CameraPose.
  const Vector3d expected = Transformation(G_q_I, G_p_I) * Transformation(I_q_C, I_p_C) *
                            Vector3d(0.8, -1.2, 4.0);
  EXPECT_TRUE(out.isApprox(expected, 1e-12)) << out.transpose() << " vs " << expected.transpose();
  // A negative inverse depth has to be refused through the IMU form as well, not just the zero
  // tried above.
  EXPECT_FALSE(InverseDepthToGlobalPointFromImuState(Vector3d(0, 0, -1), G_q_I, G_p_I, I_q_C,
                                                     I_p_C, &out));
}

TEST(InverseDepth, AnchoredProjectionMatchesTheGlobalPoint) {
  const Vector4d q_k = Rotation(0.3, 1, 2, 3);
  const Vector3d p_k(0.5, -1.0, 0.2);
  const Vector4d q_s = Rotation(-0.2, 0, 1, 1);
  const Vector3d p_s(0.9, -0.7, 0.1);
  const Vector4d q_ea = Rotation(1.5, 1, 0, 0);
  const Vector3d p_ea(0.02, 0.01, -0.005);
  const Vector4d q_eo = Rotation(1.4, 1, 0.1, 0);
  const Vector3d p_eo(-0.03, 0.0, 0.01);
  const Vector3d landmark(0.1, -0.2, 0.4);
  // The point in the global frame, then seen from the observing camera.
  const Transformation G_T_Ia(QuaternionInverse(q_k), p_k), I_T_Ca(q_ea, p_ea);
  const Transformation G_T_Io(QuaternionInverse(q_s), p_s), I_T_Co(q_eo, p_eo);
  // The anchor-camera point is (0.1, -0.2, 1) / 0.4 = (0.25, -0.5, 2.5), taken through the anchor
  // extrinsic first and the anchor pose second.
  const Vector3d G_p = G_T_Ia * (I_T_Ca * (Vector3d(0.1, -0.2, 1.0) / 0.4));
  const Vector3d C_p = (G_T_Io * I_T_Co).Inverse() * G_p;
  const Vector2d m = ProjectAnchoredInverseDepthLandmark({q_k, p_k}, {q_ea, p_ea}, landmark,
                                                         {q_s, p_s}, {q_eo, p_eo});
  EXPECT_NEAR((m - C_p.head<2>() / C_p.z()).norm(), 0.0, 1e-12);
  // A point at infinity keeps only the rotation.
  const Vector2d far = ProjectAnchoredInverseDepthLandmark(
      {q_k, p_k}, {q_ea, p_ea}, Vector3d(0.1, -0.2, 0.0), {q_s, p_s}, {q_eo, p_eo});
  // In [x, y, 1, rho] each translation enters multiplied by rho, so at rho = 0 they all drop out
  // and the reference turns the ray by the rotations alone. Dividing by rho, as for the finite
  // point, would be impossible.
  const Vector3d d = (G_T_Io * I_T_Co).Inverse().R() *
                     ((G_T_Ia * I_T_Ca).R() * Vector3d(0.1, -0.2, 1.0));
  EXPECT_NEAR((far - d.head<2>() / d.z()).norm(), 0.0, 1e-12);
}

TEST(RollingShutter, StaticCameraIsGlobalShutter) {
  const Vector4d C_q_G = Rotation(0.3, 1, 2, 3);
  const Vector3d p_c(0.5, -0.2, 0.1), p_l(1, 2, 6);
  Vector3d out;
  ASSERT_TRUE(ProjectLandmarkRollingShutter(p_l, p_c, C_q_G, Vector3d::Zero(), Vector3d::Zero(),
                                            3, 0.03, 1.0, &out));
  // With zero angular and linear velocity the camera-frame point is the same at each readout time,
  // so whichever row time is found, the result is the plain pinhole projection.
  const Vector3d X = geometry_toolbox::QuaternionToRotationMatrix(C_q_G) * (p_l - p_c);
  EXPECT_TRUE(out.isApprox(X / X(2), 1e-14));
  // Behind the camera: false even though the row equation has a root.
  EXPECT_FALSE(ProjectLandmarkRollingShutter(Vector3d(1, 2, -6), Vector3d::Zero(),
                                             Vector4d(0, 0, 0, 1), Vector3d::Zero(),
                                             Vector3d::Zero(), 3, 0.03, 1.0, &out));
}

// Independent reference: the camera-frame point at the readout time t in [lo, hi] whose row
// y(t) / z(t) equals k t, found by bisection.
template <typename PointAt>
Vector3d PointAtItsRow(const PointAt& point_at, double k, double lo, double hi) {
  // Signed gap between the row where the point appears at time t and the row being read then. Its
  // root is the moment at which the two meet.
  auto residual = [&](double t) { const Vector3d X = point_at(t); return X(1) / X(2) - k * t; };
  // Bisection needs a sign change over the bracket; without one the loop would still converge, but
  // to an end that is no root.
  EXPECT_LT(residual(lo) * residual(hi), 0.0);
  for (int i = 0; i < 100; ++i) {
    // Keeps the half in which the sign changes. A product of exactly zero counts as the lower
    // half, so a midpoint that hits the root stays in the bracket. A hundred halvings shrink 0.04
    // s below double resolution.
    const double mid = 0.5 * (lo + hi);
    (residual(lo) * residual(mid) <= 0 ? hi : lo) = mid;
  }
  const Vector3d X = point_at(0.5 * (lo + hi));
  return X / X(2);
}

TEST(RollingShutter, RotatingCameraMeetsTheRowItIsReadAt) {
  const Vector4d C_q_G = Rotation(0.2, 0, 1, 0);
  const Vector3d p_c(0, 0, 0), p_l(0.4, 0.9, 3.0), omega(0.5, -2.0, 1.0);
  // k is the row speed, 1.2 / 0.03 = 40 per second. The point starts near y/z = 0.3, so its row is
  // read at about 0.0075 s, well inside the bracket of plus or minus 0.02 s used below.
  const double t_rs = 0.03, e_r = 1.2, k = e_r / t_rs;
  Vector3d out;
  ASSERT_TRUE(ProjectLandmarkRollingShutter(p_l, p_c, C_q_G, omega, Vector3d::Zero(), 20, t_rs,
                                            e_r, &out));
  // The camera rotated by omega t.
  auto point_at = [&](double t) {
    // Angle first, then unit axis, the order AngleAxisToQuaternion takes. The turn multiplies
    // C_q_G from the left because omega is expressed in the camera frame.
    Vector4d aa;
    aa << omega.norm() * t, omega.normalized();
    return Vector3d(geometry_toolbox::QuaternionToRotationMatrix(AngleAxisToQuaternion(aa)) *
                    geometry_toolbox::QuaternionToRotationMatrix(C_q_G) * (p_l - p_c));
  };
  const Vector3d expected = PointAtItsRow(point_at, k, -0.02, 0.02);
  EXPECT_TRUE(out.isApprox(expected, 1e-9)) << out.transpose() << " vs " << expected.transpose();
}

TEST(RollingShutter, MovingTurnedCameraMeetsTheRowItIsReadAt) {
  // A camera turned away from the global axes, moving with v given in its own frame.
  const Vector4d C_q_G = Rotation(1.1, 1, 0.5, -0.2);
  const Matrix3d C_R_G = geometry_toolbox::QuaternionToRotationMatrix(C_q_G);
  const Vector3d p_c(0.2, -0.1, 0.3), v(0.4, 1.5, -0.3);
  // Placed so that its camera-frame coordinates at t = 0 are exactly (0.4, 0.9, 3.0), whatever the
  // camera's rotation and position.
  const Vector3d p_l = p_c + C_R_G.transpose() * Vector3d(0.4, 0.9, 3.0);
  const double t_rs = 0.03, e_r = 1.2, k = e_r / t_rs;
  Vector3d out;
  ASSERT_TRUE(ProjectLandmarkRollingShutter(p_l, p_c, C_q_G, Vector3d::Zero(), v, 3, t_rs, e_r,
                                            &out));
  auto point_at = [&](double t) {
    // v is turned into global axes before it moves the camera centre, so in the camera frame the
    // point becomes (0.4, 0.9, 3.0) - t v. Because the camera is turned, reading v as a global
    // velocity would give a different answer. The row is met at about t = 0.0074 s.
    return Vector3d(C_R_G * (p_l - (p_c + t * C_R_G.transpose() * v)));
  };
  const Vector3d expected = PointAtItsRow(point_at, k, -0.02, 0.02);
  EXPECT_TRUE(out.isApprox(expected, 1e-12)) << out.transpose() << " vs " << expected.transpose();
}

// Every input of the global and multi-map projections as one record.
struct MultiMap {
  // Kept as plain public members so that the finite-difference helpers can pick the block to move
  // by member pointer while the others stay fixed.
  Vector4d q_s, q_e, q_m1, q_m2;
  Vector3d p_s, p_e, x, p_m1, p_m2;
};

MultiMap MakeMultiMap() {
  MultiMap a;
  a.q_s = Rotation(0.4, 1, 2, 3);
  a.p_s = Vector3d(0.3, -0.2, 0.1);
  a.q_e = Rotation(1.7, 0.2, 1, -0.3);
  a.p_e = Vector3d(0.05, 0.01, -0.02);
  a.x = Vector3d(0.7, 0.4, 4.0);
  // Map 1 turns about z and map 2 about x. These rotations do not commute, so applying the map
  // transforms in the wrong order changes the projection.
  a.q_m1 = Rotation(0.2, 0, 0, 1);
  a.p_m1 = Vector3d(0.2, 0.1, -0.3);
  a.q_m2 = Rotation(0.1, 1, 0, 0);
  a.p_m2 = Vector3d(-0.1, 0.05, 0.2);
  return a;
}

// Ignores the map transforms in the record, which lets the same inputs serve both projections. No
// Jacobians are requested, as the differences need values only.
Eigen::VectorXd Global(const MultiMap& a) {
  return ProjectGlobalLandmark({a.q_s, a.p_s}, {a.q_e, a.p_e}, a.x);
}
Eigen::VectorXd MultiMapProjection(const MultiMap& a) {
  return ProjectMultiMapLandmark({a.q_s, a.p_s}, {a.q_e, a.p_e}, a.x, {a.q_m1, a.p_m1},
                                 {a.q_m2, a.p_m2});
}

TEST(ProjectGlobalLandmark, FramesAndJacobians) {
  const MultiMap a = MakeMultiMap();
  const Vector3d C_x = CameraPose(a.q_s, a.p_s, a.q_e, a.p_e).Inverse() * a.x;
  EXPECT_TRUE(Global(a).isApprox(Normalized(C_x), 1e-12));

  Matrix2x4 J_q_s, J_q_e;
  Matrix2x3 J_p_s, J_p_e, J_x;
  // Positional initialisation follows the member order of Jacobians: q_s, p_s, q_e, p_e, landmark.
  // Reordering those members would silently redirect the outputs; the members not listed stay null
  // and are skipped.
  const QuaternionJacobians J{&J_q_s, &J_p_s, &J_q_e, &J_p_e, &J_x};
  ProjectGlobalLandmark({a.q_s, a.p_s}, {a.q_e, a.p_e}, a.x, J);
  // Rotation outputs have four columns and must be lifted before the comparison; position and
  // point outputs are already 2x3 and are compared directly.
  EXPECT_TRUE(JacobianNear(Lifted(J_q_s, a.q_s), MemberRotationJacobian(Global, a, &MultiMap::q_s), kTol));
  EXPECT_TRUE(JacobianNear(Lifted(J_q_e, a.q_e), MemberRotationJacobian(Global, a, &MultiMap::q_e), kTol));
  EXPECT_TRUE(JacobianNear(J_p_s, MemberJacobian(Global, a, &MultiMap::p_s), kTol));
  EXPECT_TRUE(JacobianNear(J_p_e, MemberJacobian(Global, a, &MultiMap::p_e), kTol));
  EXPECT_TRUE(JacobianNear(J_x, MemberJacobian(Global, a, &MultiMap::x), kTol));

  // The mapped form computes the same into raw row-major arrays.
  double raw_q_s[8], raw_x[6];
  // Only two outputs are requested, a 2x4 one in 8 doubles and a 2x3 one in 6, so this also runs
  // the mapped form with its other members null.
  RawJacobians raw;
  raw.q_s = raw_q_s;
  raw.landmark = raw_x;
  const Vector2d m =
      ProjectGlobalLandmark(MappedPose{ConstMap<4>(a.q_s.data()), ConstMap<3>(a.p_s.data())},
                            MappedPose{ConstMap<4>(a.q_e.data()), ConstMap<3>(a.p_e.data())},
                            ConstMap<3>(a.x.data()), raw);
  // Equality is exact: both forms are expected to give identical doubles, not merely close ones.
  EXPECT_EQ(m, Vector2d(Global(a)));
  EXPECT_EQ(Matrix2x4(Eigen::Map<Matrix2x4>(raw_q_s)), J_q_s);
  EXPECT_EQ(Matrix2x3(Eigen::Map<Matrix2x3>(raw_x)), J_x);
}

TEST(ProjectMultiMapLandmark, FramesAndJacobians) {
  const MultiMap a = MakeMultiMap();
  // Map 1's transform takes x out of map 1 and the inverse of map 2's brings it into map 2. With
  // this point substituted, the multi-map projection must reduce to the single-map one.
  const Vector3d x2 = Transformation(a.q_m2, a.p_m2).Inverse() * (Transformation(a.q_m1, a.p_m1) * a.x);
  MultiMap moved = a;
  moved.x = x2;
  EXPECT_TRUE(MultiMapProjection(a).isApprox(Global(moved), 1e-12));

  Matrix2x4 J_q_s, J_q_e, J_q_m1, J_q_m2;
  Matrix2x3 J_p_s, J_p_e, J_x, J_p_m1, J_p_m2;
  // The four nulls fill the anchor slots q_k, p_k, q_ea and p_ea, which this projection does not
  // write, so that the map outputs land in their own members.
  const QuaternionJacobians J{&J_q_s,  &J_p_s,  &J_q_e,  &J_p_e,  &J_x,    nullptr, nullptr,
                              nullptr, nullptr, &J_q_m1, &J_p_m1, &J_q_m2, &J_p_m2};
  ProjectMultiMapLandmark({a.q_s, a.p_s}, {a.q_e, a.p_e}, a.x, {a.q_m1, a.p_m1}, {a.q_m2, a.p_m2},
                          J);
  const auto f = MultiMapProjection;
  EXPECT_TRUE(JacobianNear(Lifted(J_q_s, a.q_s), MemberRotationJacobian(f, a, &MultiMap::q_s), kTol));
  EXPECT_TRUE(JacobianNear(Lifted(J_q_e, a.q_e), MemberRotationJacobian(f, a, &MultiMap::q_e), kTol));
  EXPECT_TRUE(JacobianNear(Lifted(J_q_m1, a.q_m1), MemberRotationJacobian(f, a, &MultiMap::q_m1), kTol));
  EXPECT_TRUE(JacobianNear(Lifted(J_q_m2, a.q_m2), MemberRotationJacobian(f, a, &MultiMap::q_m2), kTol));
  EXPECT_TRUE(JacobianNear(J_p_s, MemberJacobian(f, a, &MultiMap::p_s), kTol));
  EXPECT_TRUE(JacobianNear(J_p_e, MemberJacobian(f, a, &MultiMap::p_e), kTol));
  EXPECT_TRUE(JacobianNear(J_x, MemberJacobian(f, a, &MultiMap::x), kTol));
  EXPECT_TRUE(JacobianNear(J_p_m1, MemberJacobian(f, a, &MultiMap::p_m1), kTol));
  EXPECT_TRUE(JacobianNear(J_p_m2, MemberJacobian(f, a, &MultiMap::p_m2), kTol));
}

// Inputs of the anchored projections. With same_camera the anchor extrinsic serves both sides, so
// the finite differences move p_eo together with p_ea; with same_state p_k = p_s.
struct Anchored {
  // h and landmark hold one point in two forms, homogeneous [x, y, 1, w] and inverse-depth [x, y,
  // w]. Each projection reads one of them, so stepping the other has no effect on it.
  Vector4d q_s, q_eo, h, q_k, q_ea, q_m1, q_m2;
  Vector3d p_s, p_eo, p_k, p_ea, p_m1, p_m2, landmark;
  bool same_state = false, same_camera = false;
};

// w serves as the inverse depth: 0.4 puts the landmark at (0.5, -0.25, 2.5) in the anchor camera,
// and 0 puts it at infinity.
Anchored MakeAnchored(double w) {
  Anchored a;
  a.q_s = Rotation(0.4, 1, 2, 3);
  a.p_s = Vector3d(0.3, -0.2, 0.1);
  a.q_eo = Rotation(1.7, 0.2, 1, -0.3);
  a.p_eo = Vector3d(0.05, 0.01, -0.02);
  a.h = Vector4d(0.2, -0.1, 1.0, w);
  a.q_k = Rotation(0.3, -1, 0.5, 2);
  a.p_k = Vector3d(-0.1, 0.4, 0.2);
  a.q_ea = Rotation(1.5, 0.1, 1, -0.2);
  a.p_ea = Vector3d(-0.04, 0.02, 0.01);
  a.q_m1 = Rotation(0.2, 0, 0, 1);
  a.p_m1 = Vector3d(0.2, 0.1, -0.3);
  a.q_m2 = Rotation(0.1, 1, 0, 0);
  a.p_m2 = Vector3d(-0.1, 0.05, 0.2);
  a.landmark = Vector3d(0.2, -0.1, w);
  return a;
}

// Returns the value only, despite the name; it is the function whose finite differences the
// analytic Jacobians are held against.
Eigen::VectorXd WithJacobians(const Anchored& a) {
  return ProjectLandmarkWithJacobians({a.q_s, a.p_s}, {a.q_eo, a.p_eo}, a.h, {a.q_k, a.p_k},
                                      {a.q_ea, a.p_ea}, a.same_state, a.same_camera);
}

// Moves the shared blocks together where the switches tie them.
Anchored Tied(Anchored a) {
  // Only positions are copied. The switches themselves make the projection take one rotation for
  // both sides, whereas both positions are still read from the record. The argument is a copy, so
  // the caller's record keeps its values.
  if (a.same_camera) a.p_eo = a.p_ea;
  if (a.same_state) a.p_k = a.p_s;
  return a;
}

TEST(ProjectLandmarkWithJacobians, FramesAndJacobians) {
  for (double w : {0.4, 0.0}) {
    const Anchored a = MakeAnchored(w);
    // At w = 0 there is no finite point to divide out, so the transform reference is skipped, but
    // the Jacobians below are still checked there.
    if (w != 0.0) {
      const Vector3d C_x = CameraPose(a.q_s, a.p_s, a.q_eo, a.p_eo).Inverse() *
                           (CameraPose(a.q_k, a.p_k, a.q_ea, a.p_ea) * (a.h.head<3>() / w));
      EXPECT_TRUE(WithJacobians(a).isApprox(Normalized(C_x), 1e-12));
    }
    Matrix2x3 J_q_s, J_p_s, J_q_eo, J_p_eo, J_q_k, J_p_k, J_q_ea, J_p_ea, J_global;
    Matrix2x4 J_h;
    bool in_front = false;
    // The four nulls are the map-transform slots; global is the last member and comes after them.
    const SmallAngleJacobians J{&J_q_s,  &J_p_s,  &J_q_eo, &J_p_eo, &J_h,    &J_q_k,  &J_p_k,
                                &J_q_ea, &J_p_ea, nullptr, nullptr, nullptr, nullptr, &J_global};
    ProjectLandmarkWithJacobians({a.q_s, a.p_s}, {a.q_eo, a.p_eo}, a.h, {a.q_k, a.p_k},
                                 {a.q_ea, a.p_ea}, false, false, J, &in_front);
    EXPECT_TRUE(in_front);
    const auto f = WithJacobians;
    // These rotation Jacobians are already small-angle 2x3, so no lifting is needed.
    EXPECT_TRUE(JacobianNear(J_q_s, MemberRotationJacobian(f, a, &Anchored::q_s), kTol)) << w;
    EXPECT_TRUE(JacobianNear(J_p_s, MemberJacobian(f, a, &Anchored::p_s), kTol)) << w;
    EXPECT_TRUE(JacobianNear(J_q_eo, MemberRotationJacobian(f, a, &Anchored::q_eo), kTol)) << w;
    EXPECT_TRUE(JacobianNear(J_p_eo, MemberJacobian(f, a, &Anchored::p_eo), kTol)) << w;
    EXPECT_TRUE(JacobianNear(J_h, MemberJacobian(f, a, &Anchored::h), kTol)) << w;
    EXPECT_TRUE(JacobianNear(J_q_k, MemberRotationJacobian(f, a, &Anchored::q_k), kTol)) << w;
    EXPECT_TRUE(JacobianNear(J_p_k, MemberJacobian(f, a, &Anchored::p_k), kTol)) << w;
    EXPECT_TRUE(JacobianNear(J_q_ea, MemberRotationJacobian(f, a, &Anchored::q_ea), kTol)) << w;
    EXPECT_TRUE(JacobianNear(J_p_ea, MemberJacobian(f, a, &Anchored::p_ea), kTol)) << w;
    // The global-point Jacobian is that of the global projection at the anchor's global point.
    MultiMap g = MakeMultiMap();
    g.q_s = a.q_s;
    g.p_s = a.p_s;
    g.q_e = a.q_eo;
    g.p_e = a.p_eo;
    g.x = CameraPose(a.q_k, a.p_k, a.q_ea, a.p_ea) * Vector3d(0.2, -0.1, 1.0);
    Anchored unit = a;
    // With w = 1 the homogeneous and Euclidean global points coincide, so the derivative can be
    // compared with that of ProjectGlobalLandmark at g.x without a scale factor.
    unit.h(3) = 1.0;
    // Requests the global Jacobian alone, which shows that it does not depend on the other outputs
    // being present, and overwrites the J_global from the call above.
    SmallAngleJacobians global_only;
    global_only.global = &J_global;
    ProjectLandmarkWithJacobians({a.q_s, a.p_s}, {a.q_eo, a.p_eo}, unit.h, {a.q_k, a.p_k},
                                 {a.q_ea, a.p_ea}, false, false, global_only);
    EXPECT_TRUE(JacobianNear(J_global, MemberJacobian(Global, g, &MultiMap::x), kTol));
  }
}

TEST(ProjectLandmarkWithJacobians, SameCameraSumsExtrinsicsAndSameStateZeroesThePose) {
  Anchored a = MakeAnchored(0.4);
  a.same_camera = true;
  // The positions have to agree for the record to describe one camera. The differing q_eo can
  // stay, since with same_camera the observer uses the anchor's extrinsic rotation.
  a.p_eo = a.p_ea;
  const Matrix2x3 sentinel = Matrix2x3::Constant(42.0);
  Matrix2x3 J_q_eo, J_p_eo, J_q_ea = sentinel, J_p_ea = sentinel;
  const SmallAngleJacobians extrinsics{nullptr, nullptr, &J_q_eo, &J_p_eo, nullptr,
                                       nullptr, nullptr, &J_q_ea, &J_p_ea};
  ProjectLandmarkWithJacobians({a.q_s, a.p_s}, {a.q_eo, a.p_eo}, a.h, {a.q_k, a.p_k},
                               {a.q_ea, a.p_ea}, false, true, extrinsics);
  // The anchor-extrinsic outputs were passed non-null, so an unchanged sentinel means the switch
  // suppressed the write.
  EXPECT_EQ(J_q_ea, sentinel);
  EXPECT_EQ(J_p_ea, sentinel);
  // Stepping p_ea here moves p_eo with it, so the difference measures both paths by which the
  // shared extrinsic reaches the image. That total is what the observer outputs must hold, hence
  // J_q_eo and J_p_eo against steps of q_ea and p_ea.
  auto shared = [](const Anchored& in) { return WithJacobians(Tied(in)); };
  EXPECT_TRUE(JacobianNear(J_q_eo, MemberRotationJacobian(shared, a, &Anchored::q_ea), kTol));
  EXPECT_TRUE(JacobianNear(J_p_eo, MemberJacobian(shared, a, &Anchored::p_ea), kTol));

  Anchored s = MakeAnchored(0.4);
  s.same_state = true;
  s.p_k = s.p_s;
  // The observer outputs start at the sentinel too, so the zeros checked below must have been
  // written rather than left over.
  Matrix2x3 J_q_s = sentinel, J_p_s = sentinel, J_q_k = sentinel, J_p_k = sentinel;
  const SmallAngleJacobians poses{&J_q_s, &J_p_s, nullptr, nullptr, nullptr, &J_q_k, &J_p_k};
  ProjectLandmarkWithJacobians({s.q_s, s.p_s}, {s.q_eo, s.p_eo}, s.h, {s.q_k, s.p_k},
                               {s.q_ea, s.p_ea}, true, false, poses);
  EXPECT_TRUE(J_q_s.isZero(0.0));
  EXPECT_TRUE(J_p_s.isZero(0.0));
  EXPECT_EQ(J_q_k, sentinel);
  EXPECT_EQ(J_p_k, sentinel);
  auto tied_state = [](const Anchored& in) { return WithJacobians(Tied(in)); };
  // With anchor and observer moving as one body, the landmark keeps its place relative to the
  // observing camera and the image point stands still. The differences confirm it up to rounding,
  // hence 1e-9 here and exact zero for the analytic outputs.
  EXPECT_TRUE(MemberRotationJacobian(tied_state, s, &Anchored::q_s).isZero(1e-9));
  EXPECT_TRUE(MemberJacobian(tied_state, s, &Anchored::p_s).isZero(1e-9));
}

TEST(ProjectLandmarkWithJacobians, InFrontThresholdAndEuclideanForm) {
  const Vector4d id(0, 0, 0, 1);
  const Vector3d zero = Vector3d::Zero();
  // Starts as true so that the first check passes only if the call writes false.
  bool in_front = true;
  // With identity poses and w = 1 the depth is simply the third component: 0.99e-5 lies just under
  // the threshold, and 1e-5 in the next call lies on it and counts as in front.
  ProjectLandmarkWithJacobians({id, zero}, {id, zero}, Vector4d(0, 0, 0.99e-5, 1), {id, zero},
                               {id, zero}, false, false, SmallAngleJacobians(), &in_front);
  EXPECT_FALSE(in_front);
  ProjectLandmarkWithJacobians({id, zero}, {id, zero}, Vector4d(0, 0, 1e-5, 1), {id, zero},
                               {id, zero}, false, false, SmallAngleJacobians(), &in_front);
  EXPECT_TRUE(in_front);

  // w = 1 makes the homogeneous landmark equal to [x, 1], so the two forms describe the same point
  // and can be compared exactly.
  const Anchored a = MakeAnchored(1.0);
  Matrix2x4 J_h;
  Matrix2x3 J_x;
  SmallAngleJacobians homogeneous;
  homogeneous.landmark = &J_h;
  const Vector2d m4 =
      ProjectLandmarkWithJacobians({a.q_s, a.p_s}, {a.q_eo, a.p_eo}, a.h, {a.q_k, a.p_k},
                                   {a.q_ea, a.p_ea}, false, false, homogeneous);
  SmallAnglePointJacobians euclidean;
  euclidean.landmark = &J_x;
  const Vector2d m3 =
      ProjectLandmarkWithJacobians({a.q_s, a.p_s}, {a.q_eo, a.p_eo}, Vector3d(a.h.head<3>()),
                                   {a.q_k, a.p_k}, {a.q_ea, a.p_ea}, false, false, euclidean);
  EXPECT_EQ(m3, m4);
  // The fourth homogeneous column is the derivative with respect to w, which the Euclidean form
  // holds at 1 and therefore omits.
  EXPECT_EQ(J_x, J_h.leftCols<3>());
  // Between cameras: the inverse-depth form [alpha, beta, rho] is h = [alpha, beta, 1, rho].
  Vector2d between;
  // The third entry is rho = 1, giving h = [0.2, -0.1, 1, 1], the same as a.h, so the result must
  // equal the homogeneous one exactly.
  EXPECT_TRUE(ProjectInverseDepthLandmarkBetweenCameras({a.q_s, a.p_s}, {a.q_eo, a.p_eo},
                                                        Vector3d(0.2, -0.1, 1.0), {a.q_k, a.p_k},
                                                        {a.q_ea, a.p_ea}, false, false, &between));
  EXPECT_EQ(between, m4);
}

// The result views the storage of q and p without copying, so both must outlive it. The callers
// pass fields of a record that stays alive during the projection.
MappedPose Mapped(const Vector4d& q, const Vector3d& p) {
  return {ConstMap<4>(q.data()), ConstMap<3>(p.data())};
}

Eigen::VectorXd MultiMapLocal(const Anchored& a) {
  return ProjectMultiMapLocalLandmark(Mapped(a.q_s, a.p_s), Mapped(a.q_eo, a.p_eo),
                                      ConstMap<3>(a.landmark.data()), Mapped(a.q_k, a.p_k),
                                      Mapped(a.q_ea, a.p_ea), Mapped(a.q_m1, a.p_m1),
                                      Mapped(a.q_m2, a.p_m2), a.same_camera);
}

TEST(ProjectMultiMapLocalLandmark, FramesAndJacobians) {
  for (bool same_camera : {false, true}) {
    for (double rho : {0.4, 0.0}) {
      Anchored a = MakeAnchored(rho);
      a.same_camera = same_camera;
      if (same_camera) a.p_eo = a.p_ea;
      // With a shared camera the observer's rotation comes from q_ea, so a reference built from
      // q_eo would describe another camera; at rho = 0 there is no finite point to transform.
      if (rho != 0.0 && !same_camera) {
        const Vector3d G1_x = CameraPose(a.q_k, a.p_k, a.q_ea, a.p_ea) *
                              (Vector3d(0.2, -0.1, 1.0) / rho);
        const Vector3d G2_x = Transformation(a.q_m2, a.p_m2).Inverse() *
                              (Transformation(a.q_m1, a.p_m1) * G1_x);
        const Vector3d C_x = CameraPose(a.q_s, a.p_s, a.q_eo, a.p_eo).Inverse() * G2_x;
        EXPECT_TRUE(MultiMapLocal(a).isApprox(Normalized(C_x), 1e-12));
      }
      // One slot for each requested output, indexed in the order of the members table below, which
      // the J[i] checks rely on.
      Matrix2x3 J[13];
      bool in_front = false;
      RawJacobians raw;
      // Addresses of the pointer members, so that the loop can aim each one at its matrix by
      // index. global is left out and stays null, as this projection does not write it.
      double** members[13] = {&raw.q_s,  &raw.p_s,  &raw.q_e,  &raw.p_e,  &raw.landmark,
                              &raw.q_k,  &raw.p_k,  &raw.q_ea, &raw.p_ea, &raw.q_m1,
                              &raw.p_m1, &raw.q_m2, &raw.p_m2};
      for (int i = 0; i < 13; ++i) *members[i] = J[i].data();
      ProjectMultiMapLocalLandmark(Mapped(a.q_s, a.p_s), Mapped(a.q_eo, a.p_eo),
                                   ConstMap<3>(a.landmark.data()), Mapped(a.q_k, a.p_k),
                                   Mapped(a.q_ea, a.p_ea), Mapped(a.q_m1, a.p_m1),
                                   Mapped(a.q_m2, a.p_m2), same_camera, raw, &in_front);
      EXPECT_TRUE(in_front);
      // Tied matters for the same-camera rounds, where a step of p_ea must reach p_eo as well.
      // same_state stays false here, so p_k moves on its own.
      auto f = [](const Anchored& in) { return MultiMapLocal(Tied(in)); };
      const std::string where = "rho " + std::to_string(rho) + (same_camera ? " same camera" : "");
      EXPECT_TRUE(JacobianNear(J[0], MemberRotationJacobian(f, a, &Anchored::q_s), kTol)) << where;
      EXPECT_TRUE(JacobianNear(J[1], MemberJacobian(f, a, &Anchored::p_s), kTol)) << where;
      EXPECT_TRUE(JacobianNear(J[4], MemberJacobian(f, a, &Anchored::landmark), kTol)) << where;
      EXPECT_TRUE(JacobianNear(J[5], MemberRotationJacobian(f, a, &Anchored::q_k), kTol)) << where;
      EXPECT_TRUE(JacobianNear(J[6], MemberJacobian(f, a, &Anchored::p_k), kTol)) << where;
      EXPECT_TRUE(JacobianNear(J[9], MemberRotationJacobian(f, a, &Anchored::q_m1), kTol)) << where;
      EXPECT_TRUE(JacobianNear(J[10], MemberJacobian(f, a, &Anchored::p_m1), kTol)) << where;
      EXPECT_TRUE(JacobianNear(J[11], MemberRotationJacobian(f, a, &Anchored::q_m2), kTol)) << where;
      EXPECT_TRUE(JacobianNear(J[12], MemberJacobian(f, a, &Anchored::p_m2), kTol)) << where;
      // With a shared camera the summed extrinsic Jacobians sit in J[2] and J[3], and J[7] and
      // J[8] are not written, so those uninitialised matrices must not be read.
      if (same_camera) {
        EXPECT_TRUE(JacobianNear(J[2], MemberRotationJacobian(f, a, &Anchored::q_ea), kTol));
        EXPECT_TRUE(JacobianNear(J[3], MemberJacobian(f, a, &Anchored::p_ea), kTol));
      } else {
        EXPECT_TRUE(JacobianNear(J[2], MemberRotationJacobian(f, a, &Anchored::q_eo), kTol));
        EXPECT_TRUE(JacobianNear(J[3], MemberJacobian(f, a, &Anchored::p_eo), kTol));
        EXPECT_TRUE(JacobianNear(J[7], MemberRotationJacobian(f, a, &Anchored::q_ea), kTol));
        EXPECT_TRUE(JacobianNear(J[8], MemberJacobian(f, a, &Anchored::p_ea), kTol));
      }
    }
  }
}

using LandmarkDeathTest = ::testing::Test;

// Each statement runs in a child process that is expected to abort, with the pattern matched
// against its error output; the parent's out is not changed by it.
TEST(LandmarkDeathTest, FatalChecks) {
  Vector3d out;
  const Vector4d id(0, 0, 0, 1);
  EXPECT_DEATH(ProjectLandmarkRollingShutter(Vector3d(0, 0, 1), Vector3d::Zero(), id,
                                             Vector3d::Zero(), Vector3d::Zero(), 3, 0.0, 1.0,
                                             &out),
               "t_rs >= kMinReadoutTimeSec");
  // The readout time is valid here, so the null output is the only argument left to trigger the
  // abort.
  EXPECT_DEATH(ProjectLandmarkRollingShutter(Vector3d(0, 0, 1), Vector3d::Zero(), id,
                                             Vector3d::Zero(), Vector3d::Zero(), 3, 0.03, 1.0,
                                             nullptr),
               "'homogenous_output' Must be non NULL");
  // rho = 1 is accepted, so the call cannot end in an ordinary false return and has to stop on the
  // null pointer.
  EXPECT_DEATH(InverseDepthToGlobalPoint(Vector3d(0, 0, 1), id, Vector3d::Zero(), nullptr),
               "'G_p_landmark' Must be non NULL");
}

}  // namespace
}  // namespace landmark_toolbox
