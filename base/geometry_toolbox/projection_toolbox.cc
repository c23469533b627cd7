/*
 * Projects 3D points to normalised image coordinates and on to pixels, with analytic Jacobians
 * where asked for. The anchored form carries a homogeneous point from the anchor camera through
 * the IMU and global frames into the observer camera, leaves the last step to
 * ProjectCameraPointWithJacobians and adds the anchor-side chain-rule terms itself. Rotation
 * derivatives are formed for a small angle first and then widened to four columns by
 * LiftToQuaternion. The pixel functions pass the normalised point to a lens model picked by the
 * number of intrinsics. No state is kept between calls.
 */
#include "base/geometry_toolbox/projection_toolbox.h"

#include <cmath>

#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/logging/logging.h"

namespace projection_toolbox {

using geometry_toolbox::QuaternionToRotationMatrix;
using geometry_toolbox::SkewSymmetricMatrix;

Matrix2x4 LiftToQuaternion(const Eigen::Matrix<double, 2, 3>& J_dtheta, const Eigen::Vector4d& q) {
  Eigen::Matrix<double, 4, 3> J_q;
  geometry_toolbox::ComputeJQuaternionWrtDeltaTheta(q, &J_q);
  // For a unit q, J_q^T J_q is I/4, so 4 J_q^T is a left inverse of J_q: multiplying the result by
  // J_q gives J_dtheta back. With a q that is not of unit length this no longer holds.
  return 4.0 * J_dtheta * J_q.transpose();
}

Eigen::Vector2d NormalizeCameraPoint(const Eigen::Vector3d& C_p_fi_w, Matrix2x3* J) {
  // Only a depth of exactly zero is fatal. A point behind the camera passes and is normalised like
  // any other, since the sign returned by ProjectPointNormalized is dropped here.
  CHECK(C_p_fi_w(2) != 0.);
  Eigen::Vector2d m;
  if (J != nullptr) {
    ProjectPointNormalized<double>(C_p_fi_w, m, *J);
  } else {
    ProjectPointNormalized<double>(C_p_fi_w, m, NoOutput<double, 2, 3>());
  }
  return m;
}

// Scales the point by f = atan(2 r tan(w/2)) / (r w), then applies focal lengths and principal
// point. The closed form is 0/0 at r = 0 and at w = 0, so a series replaces it near each. Values
// and both Jacobians must pick the same branch, which is why the two flags are computed once.
template <typename T>
Eigen::Matrix<T, 2, 1> DistortFisheye(const Eigen::Matrix<T, 2, 1>& point,
                                      const Eigen::Matrix<T, 5, 1>& intrinsics,
                                      MatrixView<T, 2, 2> J_point,
                                      MatrixView<T, 2, 5> J_intrinsics) {
  const T x = point(0), y = point(1);
  const T fx = intrinsics(0), fy = intrinsics(1), cx = intrinsics(2), cy = intrinsics(3);
  const T w = intrinsics(4);
  const T r2 = x * x + y * y;
  const T r = std::sqrt(r2);
  const T t = std::tan(w * T(0.5));
  const T a = std::atan(T(2) * t * r);
  // The limits are on squares, so a branch switches at about 0.00316 in |w| or r. Small w takes
  // precedence because the small-r series still divides by w; at w = 0 the model becomes a plain
  // pinhole with f = 1.
  const bool small_w = w * w < T(1e-5);
  const bool small_r = !small_w && r2 < T(1e-5);
  T f;
  if (small_w) {
    // Second-order expansion in w: 2 tan(w/2) is about w + w^3/12 and atan(z) about z - z^3/3,
    // which leaves 1 + w^2 (1/12 - r^2/3).
    f = T(1) + w * w * (T(0.08333333333333333) - r2 / T(3));
  } else if (!small_r) {
    f = a / (r * w);
  } else {
    // The first two terms of atan(2 t r) / (r w) for small r; r itself cancels, so the centre
    // pixel is finite.
    f = T(2) * t / w - T(8) * t * t * t * r2 / (T(3) * w);
  }
  const Eigen::Matrix<T, 2, 1> pixel(fx * f * x + cx, fy * f * y + cy);

  if (Wanted(J_point)) {
    if (small_w) {
      // Derivative of the leading term only: the w^2 part of f is dropped, so this differs
      // slightly from the exact slope of the value above.
      J_point << fx, T(0), T(0), fy;
    } else if (small_r) {
      J_point << T(2) * t * fx / w, T(0), T(0), T(2) * t * fy / w;
    } else {
      // B and C come from the two parts of df/dr: the slope of atan, 2t / (1 + 4 t^2 r^2), and the
      // slope of 1/r. Both contain powers of r and w in a denominator, hence the separate branches
      // above.
      const T B = (T(4) * t * t * r2 + T(1)) * r2 * w;
      const T C = r2 * r * w;
      J_point(0, 0) = T(2) * t * fx * x * x / B + a * fx / (r * w) - a * fx * x * x / C;
      J_point(0, 1) = T(2) * t * fx * x * y / B - a * fx * x * y / C;
      J_point(1, 0) = T(2) * t * fy * x * y / B - a * fy * x * y / C;
      J_point(1, 1) = T(2) * t * fy * y * y / B + a * fy / (r * w) - a * fy * y * y / C;
    }
  }
  if (Wanted(J_intrinsics)) {
    T du_dfx, dv_dfy, du_dw, dv_dw;
    if (small_w) {
      // This is x f with the series for f multiplied out; the w column below is its derivative in
      // w times fx, so it vanishes at w = 0.
      du_dfx = x + w * w * (x / T(12) - x * x * x / T(3) - x * y * y / T(3));
      dv_dfy = y + w * w * (y / T(12) - y * y * y / T(3) - y * x * x / T(3));
      du_dw = w * (fx * x / T(6) - T(2) * fx * x * x * x / T(3) - T(2) * fx * x * y * y / T(3));
      dv_dw = w * (fy * y / T(6) - T(2) * fy * y * y * y / T(3) - T(2) * fy * y * x * x / T(3));
    } else if (small_r) {
      du_dfx = T(2) * t * x / w;
      dv_dfy = T(2) * t * y / w;
      // Derivative of 2t/w with respect to w, using dt/dw = (1 + t^2) / 2. The r^2 term of the
      // series is left out here as well.
      const T d = -T(2) * t / (w * w) + T(1) / w + t * t / w;
      du_dw = fx * x * d;
      dv_dw = fy * y * d;
    } else {
      du_dfx = a * x / (r * w);
      dv_dfy = a * y / (r * w);
      // The first factor is dt/dw, so k is the part of df/dw that comes through the tangent; the
      // second term in the next lines comes from the 1/w factor.
      const T k = (t * t / T(2) + T(0.5)) * T(2) / ((T(4) * t * t * r2 + T(1)) * w);
      du_dw = k * fx * x - a * fx * x / (r * w * w);
      dv_dw = k * fy * y - a * fy * y / (r * w * w);
    }
    // Columns follow the intrinsics order fx, fy, cx, cy, w. Each focal length and centre
    // coordinate moves just its own pixel axis, which gives the fixed zeros and ones.
    J_intrinsics << du_dfx, T(0), T(1), T(0), du_dw,  //
        T(0), dv_dfy, T(0), T(1), dv_dw;
  }
  return pixel;
}

// Evaluates the polynomial in r^2, so no square root is needed and the centre is no special case.
// For the point (0.2, 0.1) with k1 = -0.2, k2 = 0.05, k3 = 0: r2 = 0.05 and d = 0.990125, so with
// fx = 400 and cx = 320 the pixel's first coordinate is 399.21.
template <typename T>
Eigen::Matrix<T, 2, 1> DistortPoly3(const Eigen::Matrix<T, 2, 1>& point,
                                    const Eigen::Matrix<T, 7, 1>& intrinsics,
                                    MatrixView<T, 2, 2> J_point,
                                    MatrixView<T, 2, 7> J_intrinsics) {
  const T x = point(0), y = point(1);
  const T fx = intrinsics(0), fy = intrinsics(1), cx = intrinsics(2), cy = intrinsics(3);
  const T k1 = intrinsics(4), k2 = intrinsics(5), k3 = intrinsics(6);
  const T r2 = x * x + y * y;
  const T r4 = r2 * r2;
  const T r6 = r4 * r2;
  const T d = T(1) + k1 * r2 + k2 * r4 + k3 * r6;
  if (Wanted(J_point)) {
    // x times dd/dy equals y times dd/dx, so both off-diagonal entries share c and differ only in
    // the focal length.
    const T c = x * y * (T(2) * k1 + T(4) * k2 * r2 + T(6) * k3 * r4);
    // The product rule d + x dd/dx with the terms grouped by coefficient.
    J_point(0, 0) = fx * (T(1) + k1 * (r2 + T(2) * x * x) + k2 * (r4 + T(4) * x * x * r2) +
                          k3 * (r6 + T(6) * x * x * r4));
    J_point(0, 1) = fx * c;
    J_point(1, 0) = fy * c;
    J_point(1, 1) = fy * (T(1) + k1 * (r2 + T(2) * y * y) + k2 * (r4 + T(4) * y * y * r2) +
                          k3 * (r6 + T(6) * y * y * r4));
  }
  if (Wanted(J_intrinsics)) {
    J_intrinsics << x * d, T(0), T(1), T(0), fx * x * r2, fx * x * r4, fx * x * r6,  //
        T(0), y * d, T(0), T(1), fy * y * r2, fy * y * r4, fy * y * r6;
  }
  return Eigen::Matrix<T, 2, 1>(fx * x * d + cx, fy * y * d + cy);
}

// The template bodies live here and the header declares these instantiations extern, so double and
// float are the scalars callers can link against. Another scalar needs a line here and a matching
// one in the header.
template Eigen::Vector2d DistortFisheye<double>(const Eigen::Vector2d&, const Vector5d&,
                                                MatrixView<double, 2, 2>,
                                                MatrixView<double, 2, 5>);
template Eigen::Vector2f DistortFisheye<float>(const Eigen::Vector2f&,
                                               const Eigen::Matrix<float, 5, 1>&,
                                               MatrixView<float, 2, 2>, MatrixView<float, 2, 5>);
template Eigen::Vector2d DistortPoly3<double>(const Eigen::Vector2d&, const Vector7d&,
                                              MatrixView<double, 2, 2>, MatrixView<double, 2, 7>);
template Eigen::Vector2f DistortPoly3<float>(const Eigen::Vector2f&,
                                             const Eigen::Matrix<float, 7, 1>&,
                                             MatrixView<float, 2, 2>, MatrixView<float, 2, 7>);

namespace {

// Shared by both forms: J_intrinsics_out receives the 2xN model Jacobian when not null.
template <typename IntrinsicsJacobian>
Eigen::Vector2d DistortByLength(const Eigen::Vector2d& point, const double* intrinsics,
                                int length, int intrinsics_stride, MatrixView<double, 2, 2> J_point,
                                IntrinsicsJacobian* J_intrinsics_out) {
  if (length == 7) {
    Vector7d k;
    // The stride lets the intrinsics sit in a row of a column-major matrix; copying gives the
    // models the contiguous fixed-size vector they take.
    for (int i = 0; i < 7; ++i) k(i) = intrinsics[i * intrinsics_stride];
    if (J_intrinsics_out == nullptr) {
      return DistortPoly3<double>(point, k, J_point, NoOutput<double, 2, 7>());
    }
    // The models write through row-major views, while the caller's matrix may be column-major, so
    // the result goes into a local and the assignment converts the layout.
    Eigen::Matrix<double, 2, 7, Eigen::RowMajor> J;
    const Eigen::Vector2d pixel = DistortPoly3<double>(point, k, J_point, J);
    *J_intrinsics_out = J;
    return pixel;
  }
  if (length == 5) {
    Vector5d k;
    for (int i = 0; i < 5; ++i) k(i) = intrinsics[i * intrinsics_stride];
    if (J_intrinsics_out == nullptr) {
      return DistortFisheye<double>(point, k, J_point, NoOutput<double, 2, 5>());
    }
    Eigen::Matrix<double, 2, 5, Eigen::RowMajor> J;
    const Eigen::Vector2d pixel = DistortFisheye<double>(point, k, J_point, J);
    *J_intrinsics_out = J;
    return pixel;
  }
  // Logging at FATAL ends the process; the return after it only gives this path a value of the
  // right type.
  LOG(FATAL) << "Camera model not supported with " << length << " parameters.";
  return Eigen::Vector2d::Zero();
}

}  // namespace

Eigen::Vector2d DistortNormalizedPoint(
    const Eigen::Vector2d& point, const Eigen::VectorXd& intrinsics, Eigen::Matrix2d* J_point,
    Eigen::Matrix<double, 2, Eigen::Dynamic>* distorted_J_intrinsics) {
  const int n = static_cast<int>(intrinsics.rows());
  // Limited to the supported lengths so that a wrong number of intrinsics is reported as an
  // unsupported model by DistortByLength, not as a column mismatch.
  if (distorted_J_intrinsics != nullptr && (n == 5 || n == 7)) {
    CHECK_EQ(distorted_J_intrinsics->cols(), intrinsics.rows());
  }
  // Matrix2d is column-major and cannot back a row-major view, so the point Jacobian is collected
  // here and copied out below when it was requested.
  Eigen::Matrix<double, 2, 2, Eigen::RowMajor> J;
  const Eigen::Vector2d pixel =
      J_point != nullptr
          ? DistortByLength(point, intrinsics.data(), n, 1, J, distorted_J_intrinsics)
          : DistortByLength(point, intrinsics.data(), n, 1, NoOutput<double, 2, 2>(),
                            distorted_J_intrinsics);
  if (J_point != nullptr) *J_point = J;
  return pixel;
}

Eigen::Vector2d DistortNormalizedPoint(
    const Eigen::Vector2d& point,
    const Eigen::Ref<const Eigen::VectorXd, 0, Eigen::InnerStride<>>& intrinsics,
    MatrixView<double, 2, 2> J_point,
    Eigen::Ref<Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor>, 0, Eigen::OuterStride<>>
        J_intrinsics_view) {
  const int n = static_cast<int>(intrinsics.rows());
  using View = decltype(J_intrinsics_view);
  // Named as in the pointer form, so that both forms fail with the same check text.
  View* distorted_J_intrinsics = Wanted(J_intrinsics_view) ? &J_intrinsics_view : nullptr;
  if (distorted_J_intrinsics != nullptr && (n == 5 || n == 7)) {
    CHECK_EQ(distorted_J_intrinsics->cols(), intrinsics.rows());
  }
  // The inner stride is passed on with the raw pointer: for a row of a 2x7 column-major matrix it
  // is 2, and the elements read are 0, 2, 4 and so on. J_point goes straight through, with or
  // without storage.
  return DistortByLength(point, intrinsics.data(), n, static_cast<int>(intrinsics.innerStride()),
                         J_point, distorted_J_intrinsics);
}

Eigen::Vector2d DistortNormalizedPoint(const Eigen::Vector2d& point,
                                       const Eigen::VectorXd& intrinsics) {
  // The null literals select the pointer overload, with neither Jacobian computed.
  return DistortNormalizedPoint(point, intrinsics, nullptr, nullptr);
}

Eigen::Vector2d ProjectPointToPixel(const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s,
                                    const Eigen::VectorXd& intrinsics, const Eigen::Vector4d& q_e,
                                    const Eigen::Vector3d& p_e, const Eigen::Vector3d& G_p) {
  return DistortNormalizedPoint(
      landmark_toolbox::ProjectGlobalLandmark({q_s, p_s}, {q_e, p_e}, G_p), intrinsics);
}

// Uses C_p_fi for the projection and I_p_fi for the rotation terms without comparing them, so the
// caller must pass a consistent pair: C_p_fi = R(q_e)^T (I_p_fi - p_e w). The observer position is
// not an argument because I_p_fi already contains it.
Eigen::Vector2d ProjectCameraPointWithJacobians(
    const Eigen::Vector4d& q_s, const Eigen::Vector4d& q_e, const Eigen::Vector3d& p_e,
    const Eigen::Vector3d& I_p_fi, const Eigen::Vector3d& C_p_fi,
    Matrix2x3* J_projection_wrt_C_p_fi, Matrix2x4* J_q_s, Matrix2x3* J_p_s, double w,
    Matrix2x4* J_q_e, Matrix2x3* J_p_e) {
  CHECK_NOTNULL(J_projection_wrt_C_p_fi);
  const Eigen::Vector2d m = NormalizeCameraPoint(C_p_fi, J_projection_wrt_C_p_fi);
  // Derivative of the normalised point with respect to the point in the observer's IMU frame;
  // every Jacobian below starts from it.
  const Eigen::Matrix<double, 2, 3> C =
      *J_projection_wrt_C_p_fi * QuaternionToRotationMatrix(q_e).transpose();
  // Perturbing R(q_s) as (I - [dtheta]x) R moves I_p_fi by -dtheta x I_p_fi, which is [I_p_fi]x
  // dtheta.
  if (J_q_s != nullptr) *J_q_s = LiftToQuaternion(C * SkewSymmetricMatrix(I_p_fi), q_s);
  if (J_p_s != nullptr) *J_p_s = -C * QuaternionToRotationMatrix(q_s) * w;
  // The extrinsic rotation enters transposed, so the perturbation sits on its other side and the
  // sign flips compared with q_s.
  if (J_q_e != nullptr) *J_q_e = LiftToQuaternion(-C * SkewSymmetricMatrix(I_p_fi - p_e * w), q_e);
  if (J_p_e != nullptr) *J_p_e = -C * w;
  return m;
}

Eigen::Vector2d ProjectAnchoredHomogeneousPoint(
    const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s, const Eigen::Vector4d& q_e,
    const Eigen::Vector3d& p_e, const Eigen::Vector4d& h, const Eigen::Vector4d& q_k,
    const Eigen::Vector3d& p_k, Matrix2x4* J_q_s, Matrix2x3* J_p_s, Matrix2x4* J_q_e,
    Matrix2x3* J_p_e, Matrix2x4* J_h, Matrix2x4* J_q_k, Matrix2x3* J_p_k) {
  const Eigen::Matrix3d R_e = QuaternionToRotationMatrix(q_e);
  const Eigen::Matrix3d R_k = QuaternionToRotationMatrix(q_k);
  const Eigen::Matrix3d R_s = QuaternionToRotationMatrix(q_s);
  const Eigen::Vector3d x = h.head<3>();
  const double w = h(3);
  // Every translation is multiplied by w instead of dividing x by w. Each intermediate point is
  // thus w times the Euclidean one, the scale cancels in the normalisation, and w = 0 gives a
  // point at infinity that depends on rotations alone.
  const Eigen::Vector3d X1 = R_e * x + p_e * w;
  const Eigen::Vector3d X2 = R_k.transpose() * X1 + p_k * w;
  const Eigen::Vector3d X3 = R_s * (X2 - p_s * w);
  const Eigen::Vector3d Y = R_e.transpose() * (X3 - p_e * w);

  Matrix2x3 J_p;
  Matrix2x4 J_q_e_observer;
  Matrix2x3 J_p_e_observer;
  // The extrinsic occurs on the observer and the anchor side. The observer parts go into
  // temporaries and the anchor parts are added below; asking for either one computes both.
  const bool want_e = J_q_e != nullptr || J_p_e != nullptr;
  const Eigen::Vector2d m = ProjectCameraPointWithJacobians(
      q_s, q_e, p_e, X3, Y, &J_p, J_q_s, J_p_s, w, want_e ? &J_q_e_observer : nullptr,
      want_e ? &J_p_e_observer : nullptr);
  // d m / d X2, the anchor side of the chain.
  const Eigen::Matrix<double, 2, 3> C2 = J_p * R_e.transpose() * R_s;
  // The same chain taken one step further back, to X1, the point in the anchor's IMU frame.
  const Eigen::Matrix<double, 2, 3> C1 = C2 * R_k.transpose();
  if (J_q_e != nullptr) *J_q_e = J_q_e_observer + LiftToQuaternion(C1 * SkewSymmetricMatrix(R_e * x), q_e);
  if (J_p_e != nullptr) *J_p_e = J_p_e_observer + C1 * w;
  if (J_h != nullptr) {
    J_h->leftCols<3>() = C1 * R_e;
    // The w column gathers all translations along the chain, so it is generally nonzero even at w
    // = 0, where the translation Jacobians vanish.
    J_h->col(3) = J_p * R_e.transpose() *
                  (R_s * (R_k.transpose() * p_e + p_k - p_s) - p_e);
  }
  // R(q_k) is applied transposed, hence the minus sign, as for q_e on the observer side.
  if (J_q_k != nullptr) *J_q_k = LiftToQuaternion(-C1 * SkewSymmetricMatrix(X1), q_k);
  if (J_p_k != nullptr) *J_p_k = C2 * w;
  return m;
}

Eigen::Vector2d ProjectAnchoredPoint(const Eigen::Vector4d& q_s, const Eigen::Vector3d& p_s,
                                     const Eigen::Vector4d& q_e, const Eigen::Vector3d& p_e,
                                     const Eigen::Vector3d& x, const Eigen::Vector4d& q_k,
                                     const Eigen::Vector3d& p_k, Matrix2x4* J_q_s,
                                     Matrix2x3* J_p_s, Matrix2x4* J_q_e, Matrix2x3* J_p_e,
                                     Matrix2x3* J_x, Matrix2x4* J_q_k, Matrix2x3* J_p_k) {
  // Holds the full 2x4 result for h = [x, 1]. Only its first three columns are returned, as the
  // fourth coordinate is fixed at 1 here.
  Matrix2x4 J_h;
  const Eigen::Vector2d m = ProjectAnchoredHomogeneousPoint(
      q_s, p_s, q_e, p_e, Eigen::Vector4d(x(0), x(1), x(2), 1.0), q_k, p_k, J_q_s, J_p_s, J_q_e, J_p_e,
      J_x != nullptr ? &J_h : nullptr, J_q_k, J_p_k);
  if (J_x != nullptr) *J_x = J_h.leftCols<3>();
  return m;
}

// Uses the default null Jacobian arguments, so just the value is computed before the lens model is
// applied.
Eigen::Vector2d ProjectAnchoredPointToPixel(const Eigen::Vector4d& q_s,
                                            const Eigen::Vector3d& p_s,
                                            const Eigen::VectorXd& intrinsics,
                                            const Eigen::Vector4d& q_e,
                                            const Eigen::Vector3d& p_e, const Eigen::Vector3d& x,
                                            const Eigen::Vector4d& q_k,
                                            const Eigen::Vector3d& p_k) {
  return DistortNormalizedPoint(ProjectAnchoredPoint(q_s, p_s, q_e, p_e, x, q_k, p_k),
                                intrinsics);
}

}  // namespace projection_toolbox
