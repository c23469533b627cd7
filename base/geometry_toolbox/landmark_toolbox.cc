/*
 * Projects landmarks into a camera's normalised image plane, with optional Jacobians, and turns
 * inverse-depth landmarks into global points. The public overloads mostly repack poses and
 * Jacobian pointers and call one of the shared implementations in the unnamed namespace. In the
 * projections a state's q rotates global to IMU, while an extrinsic's q rotates camera to IMU. The
 * forms with an anchor carry a homogeneous point through the frames, scaling each translation by
 * its last coordinate. Their rotation Jacobians are 2x3 small-angle blocks, whereas the
 * global-point forms write 2x4 quaternion blocks. A null Jacobian pointer means that the block is
 * not wanted.
 */
#include "base/geometry_toolbox/landmark_toolbox.h"

#include <cmath>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "base/polynomial_toolbox/polynomial_toolbox.h"

namespace landmark_toolbox {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector2d;
using Eigen::Vector3d;
using Eigen::Vector4d;
using geometry_toolbox::QuaternionToRotationMatrix;
using geometry_toolbox::SkewSymmetricMatrix;
using projection_toolbox::LiftToQuaternion;
using Matrix23 = Eigen::Matrix<double, 2, 3>;

// Writes a 2xK Jacobian into a row-major raw array when one is given.
template <int K>
void Put(double* out, const Eigen::Matrix<double, 2, K>& J) {
  // Callers may pass a null output straight through. The matrix argument has been computed by
  // then, so a null test at the call is what saves the work of the skew and lift products.
  if (out == nullptr) return;
  // Row-major order keeps each image coordinate together: for K = 3, out[0..2] holds the
  // derivatives of m(0) and out[3..5] those of m(1). The buffer must hold 2K doubles.
  Eigen::Map<Eigen::Matrix<double, 2, K, Eigen::RowMajor>> view(out);
  view = J;
}

template <typename M>
double* Data(M* m) {
  return m != nullptr ? m->data() : nullptr;
}

// The result points into the caller's matrices, so they must outlive the projection call. Put
// writes row-major through these pointers, so the matrices have to be stored row-major too.
template <typename Q, typename V, typename L>
RawJacobians Raw(const Jacobians<Q, V, L>& J) {
  RawJacobians raw;
  raw.q_s = Data(J.q_s);
  raw.p_s = Data(J.p_s);
  raw.q_e = Data(J.q_e);
  raw.p_e = Data(J.p_e);
  raw.landmark = Data(J.landmark);
  raw.q_k = Data(J.q_k);
  raw.p_k = Data(J.p_k);
  raw.q_ea = Data(J.q_ea);
  raw.p_ea = Data(J.p_ea);
  raw.q_m1 = Data(J.q_m1);
  raw.p_m1 = Data(J.p_m1);
  raw.q_m2 = Data(J.q_m2);
  raw.p_m2 = Data(J.p_m2);
  raw.global = Data(J.global);
  return raw;
}

// A copy of a mapped pose, as the fixed-size forms read it.
Pose Copy(const MappedPose& pose) { return {pose.q, pose.p}; }

// J_p of the pinhole normalisation (always computed: every Jacobian needs it).
Vector2d Normalize(const Vector3d& X, Matrix23* J_p) {
  Vector2d m;
  // ProjectPointNormalized fills a row-major Jacobian, which is then converted to the column-major
  // type used in the chain products.
  Eigen::Matrix<double, 2, 3, Eigen::RowMajor> J;
  projection_toolbox::ProjectPointNormalized<double>(X, m, J);
  *J_p = J;
  return m;
}

// Small-angle Jacobians of both extrinsics of an anchored landmark. C_obs = d m / d (point in the
// observer's IMU frame), C_anchor = d m / d (point in the anchor's IMU frame); `observer_lever` is
// that IMU point minus the observer's lever arm, `anchor_ray` R(q_ea) times the landmark direction,
// `w` the homogeneous coordinate. With same_camera both contributions go to the observer outputs.
void PutExtrinsicJacobians(const Matrix23& C_obs, const Matrix23& C_anchor,
                           const Vector3d& observer_lever, const Vector3d& anchor_ray, double w,
                           bool same_camera, double* J_q_eo, double* J_p_eo, double* J_q_ea,
                           double* J_p_ea) {
  // With a shared camera the anchor outputs are not written, so those buffers keep their old
  // contents.
  const bool want_anchor = !same_camera && (J_q_ea != nullptr || J_p_ea != nullptr);
  if (J_q_eo == nullptr && J_p_eo == nullptr && !want_anchor) return;
  // The observer applies the inverse transform R^T (X - p w) and the anchor the forward one R x +
  // p w, hence the opposite signs. A small rotation d acts as (I - [d]x) R, which changes R x by
  // [R x]x d.
  Matrix23 J_rot_o = -C_obs * SkewSymmetricMatrix(observer_lever);
  Matrix23 J_pos_o = -C_obs * w;
  const Matrix23 J_rot_a = C_anchor * SkewSymmetricMatrix(anchor_ray);
  const Matrix23 J_pos_a = C_anchor * w;
  // One extrinsic then appears twice in the chain, so its derivative is the sum of both
  // contributions.
  if (same_camera) {
    J_rot_o += J_rot_a;
    J_pos_o += J_pos_a;
  } else {
    Put<3>(J_q_ea, J_rot_a);
    Put<3>(J_p_ea, J_pos_a);
  }
  Put<3>(J_q_eo, J_rot_o);
  Put<3>(J_p_eo, J_pos_o);
}

// Takes the global point to the IMU frame (A) and the camera frame (Y), then normalises. The
// derivatives are chained back from the image through the same steps.
Vector2d GlobalLandmark(const Pose& state, const Pose& extrinsic, const Vector3d& x,
                        const RawJacobians& J) {
  const Vector4d& q_s = state.q;
  const Vector3d& p_s = state.p;
  const Vector4d& q_e = extrinsic.q;
  const Vector3d& p_e = extrinsic.p;
  double* J_q_s = J.q_s;
  double* J_p_s = J.p_s;
  double* J_q_e = J.q_e;
  double* J_p_e = J.p_e;
  double* J_x = J.landmark;
  const Matrix3d R_s = QuaternionToRotationMatrix(q_s);
  const Matrix3d R_e = QuaternionToRotationMatrix(q_e);
  const Vector3d A = R_s * (x - p_s);
  const Vector3d Y = R_e.transpose() * (A - p_e);
  Matrix23 J_p;
  const Vector2d m = Normalize(Y, &J_p);
  // C is d m / d A. Subtracting the constant p_e does not change a derivative, so C serves for A -
  // p_e as well, and all the blocks below start from it.
  const Matrix23 C = J_p * R_e.transpose();
  if (J_q_s != nullptr) Put<4>(J_q_s, LiftToQuaternion(C * SkewSymmetricMatrix(A), q_s));
  if (J_p_s != nullptr) Put<3>(J_p_s, -C * R_s);
  if (J_q_e != nullptr) Put<4>(J_q_e, LiftToQuaternion(-C * SkewSymmetricMatrix(A - p_e), q_e));
  if (J_p_e != nullptr) Put<3>(J_p_e, -C);
  if (J_x != nullptr) Put<3>(J_x, C * R_s);
  return m;
}

// Moves the point from map 1 into map 2, where the state lives, and leaves the projection to
// GlobalLandmark. That call fills the state and extrinsic blocks directly; the landmark and map
// blocks are chained here from its derivative by x2.
Vector2d MultiMapLandmark(const Pose& state, const Pose& extrinsic, const Vector3d& x,
                          const Pose& map1, const Pose& map2, const RawJacobians& J) {
  const Vector4d& q_m1 = map1.q;
  const Vector3d& p_m1 = map1.p;
  const Vector4d& q_m2 = map2.q;
  const Vector3d& p_m2 = map2.p;
  double* J_x = J.landmark;
  double* J_q_m1 = J.q_m1;
  double* J_p_m1 = J.p_m1;
  double* J_q_m2 = J.q_m2;
  double* J_p_m2 = J.p_m2;
  const Matrix3d R_m1 = QuaternionToRotationMatrix(q_m1);
  const Matrix3d R_m2 = QuaternionToRotationMatrix(q_m2);
  const Vector3d v = R_m1 * x + p_m1 - p_m2;
  const Vector3d x2 = R_m2.transpose() * v;
  // J_x2 is filled only when one of these five outputs is wanted and is uninitialised otherwise,
  // so it may be read only under want_maps.
  const bool want_maps = J_x != nullptr || J_q_m1 != nullptr || J_p_m1 != nullptr ||
                         J_q_m2 != nullptr || J_p_m2 != nullptr;
  Eigen::Matrix<double, 2, 3, Eigen::RowMajor> J_x2;
  RawJacobians J_global_landmark;
  J_global_landmark.q_s = J.q_s;
  J_global_landmark.p_s = J.p_s;
  J_global_landmark.q_e = J.q_e;
  J_global_landmark.p_e = J.p_e;
  J_global_landmark.landmark = want_maps ? J_x2.data() : nullptr;
  const Vector2d m = GlobalLandmark(state, extrinsic, x2, J_global_landmark);
  if (want_maps) {
    // C is d m / d v, with v relative to map 2's origin before its rotation is undone. p_m1 and
    // p_m2 enter v with opposite signs, so their blocks are C and -C: shifting both maps equally
    // leaves m unchanged.
    const Matrix23 C = J_x2 * R_m2.transpose();
    Put<3>(J_x, C * R_m1);
    if (J_q_m1 != nullptr) Put<4>(J_q_m1, LiftToQuaternion(C * SkewSymmetricMatrix(R_m1 * x), q_m1));
    Put<3>(J_p_m1, C);
    if (J_q_m2 != nullptr) Put<4>(J_q_m2, LiftToQuaternion(-C * SkewSymmetricMatrix(v), q_m2));
    Put<3>(J_p_m2, Matrix23(-C));
  }
  return m;
}

// Carries h = (x, w) from the anchor camera to the anchor IMU (X1), global (X2), observer IMU (X3)
// and observer camera (X4). For nonzero w each X is w times the Euclidean point, and the factor
// cancels in the normalisation. This lets (x, y, z, 1) and the inverse-depth form (u, v, 1, rho)
// share the code; w = 0 is a point at infinity, which translations do not move.
Vector2d LandmarkWithJacobians(const Pose& state, const Pose& extrinsic, const Vector4d& h,
                               const Pose& anchor, const Pose& anchor_extrinsic, bool same_state,
                               bool same_camera, const RawJacobians& J, bool* in_front,
                               const PoseRotations& rotations = {}) {
  const Vector4d& q_s = state.q;
  const Vector3d& p_s = state.p;
  const Vector4d& q_eo = extrinsic.q;
  const Vector3d& p_eo = extrinsic.p;
  const Vector4d& q_k = anchor.q;
  const Vector3d& p_k = anchor.p;
  const Vector4d& q_ea = anchor_extrinsic.q;
  const Vector3d& p_ea = anchor_extrinsic.p;
  double* J_q_s = J.q_s;
  double* J_p_s = J.p_s;
  double* J_q_eo = J.q_e;
  double* J_p_eo = J.p_e;
  double* J_h = J.landmark;
  double* J_q_k = J.q_k;
  double* J_p_k = J.p_k;
  double* J_q_ea = J.q_ea;
  double* J_p_ea = J.p_ea;
  double* J_global = J.global;
  const auto rotation = [](const Matrix3d* given, const Vector4d& q) -> Matrix3d {
    // A given matrix replaces the conversion and is not compared with q, so the caller must keep
    // the two consistent.
    return given != nullptr ? *given : Matrix3d(QuaternionToRotationMatrix(q));
  };
  const Matrix3d R_ea = rotation(rotations.anchor_extrinsic, q_ea);
  // A shared camera takes the anchor's rotation for both sides, and neither q_eo nor
  // rotations.extrinsic is read. Only the rotation is shared this way: p_ea and p_eo are both
  // still used, so they must be equal.
  const Matrix3d R_eo = same_camera ? R_ea : rotation(rotations.extrinsic, q_eo);
  const Matrix3d R_s = rotation(rotations.state, q_s);
  // The same holds for a shared state: p_k and p_s must be equal for the pose to cancel and X3 to
  // come back to X1.
  const Matrix3d R_k = same_state ? R_s : rotation(rotations.anchor, q_k);
  const Vector3d x = h.head<3>();
  const double w = h(3);
  const Vector3d X1 = R_ea * x + p_ea * w;
  const Vector3d X2 = R_k.transpose() * X1 + p_k * w;
  const Vector3d X3 = R_s * (X2 - p_s * w);
  const Vector3d X4 = R_eo.transpose() * (X3 - p_eo * w);
  // This tests the homogeneous depth, which is w times the metric one: a point 5 units ahead with
  // w = 0.1 has X4(2) = 0.5. A negative w would flip the sign. The projection is computed whatever
  // the outcome.
  if (in_front != nullptr) *in_front = X4(2) >= 1e-5;
  Matrix23 J_p;
  const Vector2d m = Normalize(X4, &J_p);

  const Matrix23 C4 = J_p * R_eo.transpose();  // d m / d X3
  const Matrix23 C2 = C4 * R_s;                // d m / d X2
  const Matrix23 C1 = C2 * R_k.transpose();    // d m / d X1
  if (same_state) {
    // A shared pose cancels out of the chain, so its derivative is exactly zero. The anchor
    // outputs q_k and p_k are not written in this branch.
    Put<3>(J_q_s, Matrix23::Zero());
    Put<3>(J_p_s, Matrix23::Zero());
  } else {
    // The state rotation is applied forwards and the anchor rotation transposed, so their blocks
    // have opposite signs, as do the two position blocks.
    if (J_q_s != nullptr) Put<3>(J_q_s, C4 * SkewSymmetricMatrix(X3));
    Put<3>(J_p_s, Matrix23(-C2 * w));
    if (J_q_k != nullptr) Put<3>(J_q_k, -C1 * SkewSymmetricMatrix(X1));
    Put<3>(J_p_k, Matrix23(C2 * w));
  }
  PutExtrinsicJacobians(C4, C1, X3 - p_eo * w, R_ea * x, w, same_camera, J_q_eo, J_p_eo, J_q_ea,
                        J_p_ea);
  if (J_h != nullptr) {
    Eigen::Matrix<double, 2, 4> J;
    J.leftCols<3>() = C1 * R_ea;
    // X4 is linear in w; its w-coefficient from the translations directly.
    J.col(3) = C4 * (R_s * (R_k.transpose() * p_ea + p_k - p_s) - p_eo);
    Put<4>(J_h, J);
  }
  // X2 is w times the global point, so this equals the derivative by the point itself only when w
  // = 1.
  Put<3>(J_global, C2);
  return m;
}

}  // namespace

// The landmark is (x / z, y / z, 1 / z) in the camera frame, and q_c rotates camera to global.
// With an identity rotation and p_c = 0, (0.4, 0, 0.5) gives (0.4, 0, 1) / 0.5 = (0.8, 0, 2).
bool InverseDepthToGlobalPoint(const Vector3d& landmark, const Vector4d& q_c, const Vector3d& p_c,
                               Vector3d* G_p_landmark) {
  CHECK_NOTNULL(G_p_landmark);
  const double rho = landmark(2);
  // Zero inverse depth has no finite point and a negative one lies behind the camera; the output
  // is then left unchanged.
  if (rho <= 0.0) return false;
  *G_p_landmark =
      QuaternionToRotationMatrix(q_c) * Vector3d(landmark(0), landmark(1), 1.0) / rho + p_c;
  return true;
}

// Here q_s rotates IMU to global, the inverse of a state's q in the projections below. A
// quaternion in that other convention must be inverted before it is passed in.
bool InverseDepthToGlobalPointFromImuState(const Vector3d& landmark, const Vector4d& q_s,
                                           const Vector3d& p_s, const Vector4d& q_e,
                                           const Vector3d& p_e, Vector3d* G_p_landmark) {
  CHECK_NOTNULL(G_p_landmark);
  if (landmark(2) <= 0.0) return false;
  const Vector3d p_c = p_s + QuaternionToRotationMatrix(q_s) * p_e;
  // G_q_C = G_q_I (x) I_q_C.
  const Vector4d q_c = geometry_toolbox::QuaternionMultiplication(q_s, q_e);
  return InverseDepthToGlobalPoint(landmark, q_c, p_c, G_p_landmark);
}

// Finds the time g at which the row being read is the row the point falls on, then projects with
// the camera moved to that time. Time 0 belongs to normalised row 0, and rows advance by k = e_r /
// t_rs per unit of time. Each pass linearises the rotation about the current g and solves a
// quadratic for the next one.
bool ProjectLandmarkRollingShutter(const Vector3d& p_l, const Vector3d& p_c, const Vector4d& q_c,
                                   const Vector3d& omega, const Vector3d& v, int max_iterations,
                                   double t_rs, double e_r, Vector3d* homogenous_output) {
  CHECK_NOTNULL(homogenous_output);
  CHECK_GE(t_rs, kMinReadoutTimeSec);
  const double e = omega.norm();
  // Without rotation the axis is undefined; a fixed unit vector avoids dividing by zero, and the
  // angle e g is then negligible.
  const Vector3d axis = e < 1e-9 ? Vector3d(0, 0, 1) : Vector3d(omega / e);
  const Matrix3d S = SkewSymmetricMatrix(omega);
  const Matrix3d R0 = QuaternionToRotationMatrix(q_c);
  const double k = e_r / t_rs;
  auto rotation_at = [&](double g) {
    Vector4d aa;
    aa << e * g, axis;
    return Matrix3d(QuaternionToRotationMatrix(geometry_toolbox::AngleAxisToQuaternion(aa)) * R0);
  };
  // If max_iterations is 0, g stays 0 and the point is projected with the pose p_c, q_c as given.
  double g = 0.0;
  for (int i = 0; i < max_iterations; ++i) {
    const Vector3d P = rotation_at(g) * (p_l - p_c);
    // The rotated point at time t is approximated by P - (t - g) S P, and the camera's own motion
    // adds -t v. Collecting the terms gives the constant part Q and the rate D.
    const Vector3d Q = P + g * S * P;
    const Vector3d D = -S * P - v;
    // The normalised row Y(t) / Z(t) of the point Q + t D must equal k t.
    double roots[2];
    // Multiplying Y = k t Z out gives these coefficients. With no rotation, k = 1, Q = (0, 3, 2)
    // and v = (0, 0, -1), D is (0, 0, 1) and -t^2 - 2t + 3 = 0 has the roots 1 and -3. The one
    // nearer to time 0 is kept, t = 1, where Y / Z = 3 / 3 = k t.
    const int n =
        polynomial_toolbox::SolveQuadratic<double>(-k * D(2), D(1) - k * Q(2), Q(1), roots);
    if (n == 0) return false;
    double t = roots[0];
    if (n == 2 && std::abs(roots[1]) < std::abs(roots[0])) t = roots[1];
    // Without rotation the linear model is exact and one solve is enough. If the iterations run
    // out first, the last estimate is used as it is.
    const bool converged = std::abs(g - t) < 1e-9 || e < 1e-9;
    g = t;
    if (converged) break;
  }
  // v is the camera-frame velocity (as in D above): the camera has moved by R0^T v g in the
  // global frame when the row is read.
  const Vector3d X = rotation_at(g) * (p_l - (p_c + g * (R0.transpose() * v)));
  // A point behind the camera at its readout time is rejected without touching the output.
  if (X(2) < 0.0) return false;
  *homogenous_output = X / X(2);
  return true;
}

Vector2d ProjectGlobalLandmark(const Pose& state, const Pose& extrinsic, const Vector3d& x,
                               const QuaternionJacobians& jacobians) {
  return GlobalLandmark(state, extrinsic, x, Raw(jacobians));
}

// Jacobians go straight into the caller's arrays: 8 doubles for each quaternion block, 6 for each
// position and for the landmark.
Vector2d ProjectGlobalLandmark(const MappedPose& state, const MappedPose& extrinsic,
                               const ConstMap<3>& x, const RawJacobians& jacobians) {
  return GlobalLandmark(Copy(state), Copy(extrinsic), x, jacobians);
}

Vector2d ProjectMultiMapLandmark(const Pose& state, const Pose& extrinsic, const Vector3d& x,
                                 const Pose& map1, const Pose& map2,
                                 const QuaternionJacobians& jacobians) {
  return MultiMapLandmark(state, extrinsic, x, map1, map2, Raw(jacobians));
}

Vector2d ProjectMultiMapLandmark(const MappedPose& state, const MappedPose& extrinsic,
                                 const ConstMap<3>& x, const MappedPose& map1,
                                 const MappedPose& map2, const RawJacobians& jacobians) {
  return MultiMapLandmark(Copy(state), Copy(extrinsic), x, Copy(map1), Copy(map2), jacobians);
}

Vector2d ProjectLandmarkWithJacobians(const Pose& state, const Pose& extrinsic, const Vector4d& h,
                                      const Pose& anchor, const Pose& anchor_extrinsic,
                                      bool same_state, bool same_camera,
                                      const SmallAngleJacobians& jacobians, bool* in_front) {
  return LandmarkWithJacobians(state, extrinsic, h, anchor, anchor_extrinsic, same_state,
                               same_camera, Raw(jacobians), in_front);
}

// Useful when many landmarks share the same poses, since the rotation matrices need to be built
// only once.
Vector2d ProjectLandmarkWithJacobians(const Pose& state, const Pose& extrinsic, const Vector4d& h,
                                      const Pose& anchor, const Pose& anchor_extrinsic,
                                      bool same_state, bool same_camera,
                                      const SmallAngleJacobians& jacobians, bool* in_front,
                                      const PoseRotations& rotations) {
  return LandmarkWithJacobians(state, extrinsic, h, anchor, anchor_extrinsic, same_state,
                               same_camera, Raw(jacobians), in_front, rotations);
}

Vector2d ProjectLandmarkWithJacobians(const Pose& state, const Pose& extrinsic, const Vector3d& x,
                                      const Pose& anchor, const Pose& anchor_extrinsic,
                                      bool same_state, bool same_camera,
                                      const SmallAnglePointJacobians& jacobians, bool* in_front) {
  Matrix2x4 J_h;
  RawJacobians raw = Raw(jacobians);
  // The shared code writes a 2x4 landmark block of 8 doubles, but the caller's matrix has room for
  // 6. The pointer must therefore be redirected to J_h before the call; the column for the fixed w
  // = 1 is dropped afterwards.
  raw.landmark = jacobians.landmark != nullptr ? J_h.data() : nullptr;
  const Vector2d m =
      LandmarkWithJacobians(state, extrinsic, Eigen::Vector4d(x(0), x(1), x(2), 1.0), anchor,
                            anchor_extrinsic, same_state, same_camera, raw, in_front);
  if (jacobians.landmark != nullptr) *jacobians.landmark = J_h.leftCols<3>();
  return m;
}

// Unlike the raw global-point form, each rotation block takes 6 doubles here, and the landmark
// block takes 8.
Vector2d ProjectLandmarkWithJacobians(const MappedPose& state, const MappedPose& extrinsic,
                                      const ConstMap<4>& h, const MappedPose& anchor,
                                      const MappedPose& anchor_extrinsic, bool same_state,
                                      bool same_camera, const RawJacobians& jacobians,
                                      bool* in_front) {
  return LandmarkWithJacobians(Copy(state), Copy(extrinsic), h, Copy(anchor),
                               Copy(anchor_extrinsic), same_state, same_camera, jacobians,
                               in_front);
}

// Using (u, v, 1, rho) avoids a division by rho, so rho = 0 is accepted. *normalized is written
// even when the result is false.
bool ProjectInverseDepthLandmarkBetweenCameras(const Pose& state, const Pose& extrinsic,
                                               const Vector3d& landmark, const Pose& anchor,
                                               const Pose& anchor_extrinsic, bool same_state,
                                               bool same_camera, Vector2d* normalized) {
  CHECK_NOTNULL(normalized);
  bool in_front = false;
  *normalized = LandmarkWithJacobians(
      state, extrinsic, Vector4d(landmark(0), landmark(1), 1.0, landmark(2)), anchor,
      anchor_extrinsic, same_state, same_camera, RawJacobians(), &in_front);
  return in_front;
}

// The anchor pose belongs to map 1 and the state to map 2, so the chain goes through both map
// poses between them. All points are scaled by rho, and every Jacobian block written is 2x3.
Vector2d ProjectMultiMapLocalLandmark(const MappedPose& state, const MappedPose& extrinsic,
                                      const ConstMap<3>& landmark, const MappedPose& anchor,
                                      const MappedPose& anchor_extrinsic, const MappedPose& map1,
                                      const MappedPose& map2, bool same_camera,
                                      const RawJacobians& J, bool* in_front) {
  const ConstMap<4>& q_s = state.q;
  const ConstMap<3>& p_s = state.p;
  const ConstMap<4>& q_eo = extrinsic.q;
  const ConstMap<3>& p_eo = extrinsic.p;
  const ConstMap<4>& q_k = anchor.q;
  const ConstMap<3>& p_k = anchor.p;
  const ConstMap<4>& q_ea = anchor_extrinsic.q;
  const ConstMap<3>& p_ea = anchor_extrinsic.p;
  const ConstMap<4>& q_m1 = map1.q;
  const ConstMap<3>& p_m1 = map1.p;
  const ConstMap<4>& q_m2 = map2.q;
  const ConstMap<3>& p_m2 = map2.p;
  double* J_q_s = J.q_s;
  double* J_p_s = J.p_s;
  double* J_q_eo = J.q_e;
  double* J_p_eo = J.p_e;
  double* J_landmark = J.landmark;
  double* J_q_k = J.q_k;
  double* J_p_k = J.p_k;
  double* J_q_ea = J.q_ea;
  double* J_p_ea = J.p_ea;
  double* J_q_m1 = J.q_m1;
  double* J_p_m1 = J.p_m1;
  double* J_q_m2 = J.q_m2;
  double* J_p_m2 = J.p_m2;
  const Matrix3d R_ea = QuaternionToRotationMatrix(q_ea);
  // Only the rotation is shared here too; p_ea and p_eo are both read and must agree when
  // same_camera is set.
  const Matrix3d R_eo = same_camera ? R_ea : Matrix3d(QuaternionToRotationMatrix(q_eo));
  const Matrix3d R_k = QuaternionToRotationMatrix(q_k);
  const Matrix3d R_m1 = QuaternionToRotationMatrix(q_m1);
  const Matrix3d R_m2 = QuaternionToRotationMatrix(q_m2);
  const Matrix3d R_s = QuaternionToRotationMatrix(q_s);
  const Vector3d bearing(landmark(0), landmark(1), 1.0);
  const double rho = landmark(2);
  const Vector3d X1 = R_ea * bearing + p_ea * rho;
  const Vector3d X2 = R_k.transpose() * X1 + Vector3d(p_k) * rho;
  const Vector3d X3 = R_m1 * X2 + Vector3d(p_m1) * rho;
  const Vector3d X4 = R_m2.transpose() * (X3 - p_m2 * rho);
  const Vector3d X5 = R_s * (X4 - p_s * rho);
  const Vector3d X6 = R_eo.transpose() * (X5 - p_eo * rho);
  if (in_front != nullptr) *in_front = X6(2) >= 1e-5;
  Matrix23 J_p;
  const Vector2d m = Normalize(X6, &J_p);

  // Built backwards from the image, each Cn is d m / d Xn. The numbering differs from
  // LandmarkWithJacobians, where C4 is the derivative by X3.
  const Matrix23 C5 = J_p * R_eo.transpose();
  const Matrix23 C4 = C5 * R_s;
  const Matrix23 C3 = C4 * R_m2.transpose();
  const Matrix23 C2 = C3 * R_m1;
  const Matrix23 C1 = C2 * R_k.transpose();
  if (J_q_s != nullptr) Put<3>(J_q_s, C5 * SkewSymmetricMatrix(X5));
  // Each translation enters the chain multiplied by rho, so all position blocks vanish at rho = 0:
  // a point at infinity does not constrain position.
  Put<3>(J_p_s, Matrix23(-C4 * rho));
  if (J_q_k != nullptr) Put<3>(J_q_k, -C1 * SkewSymmetricMatrix(X1));
  Put<3>(J_p_k, Matrix23(C2 * rho));
  if (J_q_m1 != nullptr) Put<3>(J_q_m1, C3 * SkewSymmetricMatrix(R_m1 * X2));
  Put<3>(J_p_m1, Matrix23(C3 * rho));
  if (J_q_m2 != nullptr) Put<3>(J_q_m2, -C3 * SkewSymmetricMatrix(X3 - p_m2 * rho));
  Put<3>(J_p_m2, Matrix23(-C3 * rho));
  PutExtrinsicJacobians(C5, C1, X5 - p_eo * rho, R_ea * bearing, rho, same_camera, J_q_eo, J_p_eo,
                        J_q_ea, J_p_ea);
  if (J_landmark != nullptr) {
    Matrix23 J;
    J.col(0) = C1 * R_ea.col(0);
    J.col(1) = C1 * R_ea.col(1);
    // rho scales six translations, so its column sums them, each chained from the frame where it
    // is added. p_m1 and p_m2 are both applied in the frame of X3 and share C3.
    J.col(2) = C1 * p_ea + C2 * p_k + C3 * (p_m1 - p_m2) - C4 * p_s - C5 * p_eo;
    Put<3>(J_landmark, J);
  }
  return m;
}

// The anchor comes before the observer in this argument list, the reverse of the other
// projections. With identity rotations, zero extrinsics, p_k = 0 and p_s = (1, 0, 0), the landmark
// (0.2, 0, 0.5) gives Io_X = (0.2 - 0.5, 0, 1) and projects to (-0.3, 0).
Eigen::Vector2d ProjectAnchoredInverseDepthLandmark(const Pose& anchor,
                                                    const Pose& anchor_extrinsic,
                                                    const Eigen::Vector3d& landmark,
                                                    const Pose& state, const Pose& extrinsic) {
  const Eigen::Vector4d& q_k = anchor.q;
  const Eigen::Vector3d& p_k = anchor.p;
  const Eigen::Vector4d& q_ea = anchor_extrinsic.q;
  const Eigen::Vector3d& p_ea = anchor_extrinsic.p;
  const Eigen::Vector4d& q_s = state.q;
  const Eigen::Vector3d& p_s = state.p;
  const Eigen::Vector4d& q_eo = extrinsic.q;
  const Eigen::Vector3d& p_eo = extrinsic.p;
  using geometry_toolbox::QuaternionToRotationMatrix;
  const double rho = landmark.z();
  // Homogeneous point [X, w]: the Euclidean point is X / w in each frame.
  const Eigen::Vector3d Ca_X(landmark.x(), landmark.y(), 1.0);
  const Eigen::Vector3d Ia_X = QuaternionToRotationMatrix(q_ea) * Ca_X + p_ea * rho;
  const Eigen::Vector3d G_X = QuaternionToRotationMatrix(q_k).transpose() * Ia_X + p_k * rho;
  const Eigen::Vector3d Io_X = QuaternionToRotationMatrix(q_s) * (G_X - p_s * rho);
  const Eigen::Vector3d Co_X = QuaternionToRotationMatrix(q_eo).transpose() * (Io_X - p_eo * rho);
  // The common factor rho cancels in this quotient, so the metric point is never formed.
  return Co_X.head<2>() / Co_X.z();
}

}  // namespace landmark_toolbox
