/*
 * Projects points through arctangent lenses, with an optional cubic term, and turns pixels back
 * into rays. Values derived from the parameters are computed first and read by index afterwards,
 * so both must belong together. One shared routine projects for both models and builds the pixel
 * and the wanted Jacobians from the same radial factor. It fails before writing anything when the
 * depth is not positive; the cubic model can also fail after writing, beyond its turning radius.
 * Inversion keeps the distorted x and y and puts the whole correction into z, leaving the ray
 * untouched when it refuses.
 */
#include "perception/image_processing/camera_models/fov_models.h"

#include <cmath>
#include <limits>

#include "perception/image_processing/camera_models/pixel_to_ray_inversion.h"

namespace camera_models {
namespace {

// Serves both as the threshold below which w or rd counts as zero and as the margin kept before
// the limits of the inversion.
template <typename T>
constexpr T kEpsilon = T(1e-7);
// Floats near 1.5 are about 1.2e-7 apart, so the double margin would be lost in rounding.
template <>
constexpr float kEpsilon<float> = 1e-5f;

// Index of the precomputed values shared by both models.
enum FovPrecomputed { kInvFu = 0, kInvFv, kA, kA2, kInvA, kAOverW, kRMax, kRdMax };

// f = rd / r, g = (df/dr) / r and df/dw at the normalised radius sqrt(r2).
template <typename T>
struct FovFactor {
  // With dr/dx = x / r, the derivative of f x by x is f + x^2 g. Storing g already divided by r
  // spares the callers a division that fails at the centre.
  T f, g, df_dw;
};

template <typename T>
FovFactor<T> ComputeFovFactor(T w, T A, T A2, T A_over_w, T r2) {
  FovFactor<T> out;
  // This test has to come first, since both other branches divide by w. For w = 0 the stored A / w
  // is therefore not used.
  if (w * w < T(1e-5)) {
    // Almost a pinhole: the series of f in w.
    const T c = T(1) / T(12) - r2 / T(3);
    // For w^2 = 5e-6 and r^2 = 0.13, c = 0.08333 - 0.04333 = 0.04 and f = 1 + 2e-7.
    out.f = T(1) + w * w * c;
    out.df_dw = T(2) * w * c;
    out.g = -T(2) * w * w / T(3);
  } else if (r2 < T(1e-5)) {
    // Near the image centre.
    out.f = A_over_w;
    // The quotient rule on A / w, with dA/dw = 1 + tan^2(w / 2) = 1 + A^2 / 4.
    out.df_dw = (T(1) + A2 / T(4)) / w - A / (w * w);
    // f is held constant in this branch, so a zero slope is what matches the projected pixel.
    out.g = T(0);
  } else {
    const T r = std::sqrt(r2);
    const T rA = r * A;
    const T atan_rA = std::atan(rA);
    const T d = T(1) + r2 * A2;
    out.f = atan_rA / (r * w);
    out.g = (rA / d - atan_rA) / (r2 * r * w);
    out.df_dw = (T(1) + A2 / T(4)) / (d * w) - out.f / w;
  }
  return out;
}

// Radial projection with the total factor phi = f + k1 r^2; returns r^2 for the caller's test.
template <typename T, int kNumParams, typename Params, typename Precomputed>
bool FovProject(const Params& params, const Precomputed& c, T k1, const PointRef<T>& point,
                Vector2<T>* pixel, ParamsJacobianRef<T>& d_pixel_d_params,
                PointJacobianRef<T>& d_pixel_d_point, T* r2_out) {
  // Written as a negation so that a NaN depth is refused too. Neither the pixel, the Jacobians nor
  // r2_out has been written at this point.
  if (!(point(2) > T(0))) return false;
  const T fu = params(0), fv = params(1), w = params(4);
  const T inv_z = T(1) / point(2);
  const T x = point(0) * inv_z, y = point(1) * inv_z;
  const T r2 = x * x + y * y;
  const FovFactor<T> ff = ComputeFovFactor<T>(w, c(kA), c(kA2), c(kAOverW), r2);
  const T phi = ff.f + k1 * r2;
  (*pixel)(0) = params(2) + fu * phi * x;
  (*pixel)(1) = params(3) + fv * phi * y;
  if (IsWanted(d_pixel_d_point)) {
    // h is dphi/dr divided by r: g from the arctangent part plus 2 k1 from k1 r^2.
    const T h = ff.g + T(2) * k1;
    const T d00 = fu * (phi + x * x * h);
    const T d01 = fu * h * x * y;
    const T d10 = fv * h * x * y;
    const T d11 = fv * (phi + y * y * h);
    internal::ChainThroughNormalization(d00, d01, d10, d11, x, y, inv_z, &d_pixel_d_point);
  }
  if (IsWanted(d_pixel_d_params)) {
    auto& J = d_pixel_d_params;
    J(0, 0) = phi * x;
    J(0, 1) = T(0);
    J(0, 2) = T(1);
    J(0, 3) = T(0);
    J(0, 4) = fu * x * ff.df_dw;
    J(1, 0) = T(0);
    J(1, 1) = phi * y;
    J(1, 2) = T(0);
    J(1, 3) = T(1);
    J(1, 4) = fv * y * ff.df_dw;
    // The five-parameter Jacobian has no column 5, so this write must stay behind the test.
    if (kNumParams == 6) {
      J(0, 5) = fu * x * r2;
      J(1, 5) = fv * y * r2;
    }
  }
  *r2_out = r2;
  return true;
}

// 1/fu, 1/fv, A, A^2, 1/A, A/w with A computed in double.
template <typename T, typename Params, typename Precomputed>
void FovPrecompute(const Params& params, Precomputed* v) {
  const T w = params(4);
  const T A = static_cast<T>(2.0 * std::tan(static_cast<double>(w) / 2.0));
  (*v)(kInvFu) = T(1) / params(0);
  (*v)(kInvFv) = T(1) / params(1);
  (*v)(kA) = A;
  (*v)(kA2) = A * A;
  (*v)(kInvA) = T(1) / A;
  (*v)(kAOverW) = A / w;
}

// At or beyond 90 degrees from the axis there is no ray. Float models compare their product in
// double against the float epsilon.
template <typename T>
bool BeyondRightAngle(T rd_w) {
  // Past pi/2 the tangent turns negative, which would flip the ray's z.
  return static_cast<double>(rd_w) >=
         3.14159265358979323846 / 2.0 - static_cast<double>(kEpsilon<T>);
}

}  // namespace

template <typename T>
typename CalibuFovModel<T>::PrecomputedArray CalibuFovModel<T>::PrecomputeValues(
    const ParamsArray& params) {
  PrecomputedArray v;
  FovPrecompute<T>(params, &v);
  // For w = 0 the shared step leaves 1 / 0 and 0 / 0 here. Finite values replace them, and the
  // code that reads them tests w first.
  if (v(kA) == T(0)) v(kInvA) = std::numeric_limits<T>::max();
  if (params(4) == T(0)) v(kAOverW) = std::numeric_limits<T>::max();
  return v;
}

template <typename T>
bool CalibuFovModel<T>::StaticPointToPixel(const ParamsArray& params,
                                           const PrecomputedArray& precomputed,
                                           const PointRef<T>& point, Vector2<T>* pixel,
                                           ParamsJacobianRef<T> d_pixel_d_params,
                                           PointJacobianRef<T> d_pixel_d_point) {
  // Filled by the projection but not needed, as this model has no radius limit.
  T r2;
  return FovProject<T, 5>(params, precomputed, T(0), point, pixel, d_pixel_d_params,
                          d_pixel_d_point, &r2);
}

template <typename T>
bool CalibuFovModel<T>::PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const {
  CHECK_NOTNULL(ray);
  const ParamsArray& p = this->raw_params();
  const PrecomputedArray& c = this->precomputed_values();
  const T w = p(4);
  const internal::DistortedPoint<T> d =
      internal::DistortedNormalizedPoint(pixel, p(2), p(3), c(kInvFu), c(kInvFv));
  const T xd = d.x, yd = d.y, rd = d.r;
  T z;
  // This order matters: for a tiny w the depth is 1 even at the centre, where A / w may be
  // meaningless.
  if (w < kEpsilon<T>) {
    z = T(1);
  } else if (rd < kEpsilon<T>) {
    z = c(kAOverW);
  } else if (BeyondRightAngle(rd * w)) {
    return false;
  } else {
    // z = rd / r with r = tan(rd w) / A, so that xd / z gives back the undistorted x. For w = 0.9
    // and rd = 0.5, r = tan(0.45) / (2 tan(0.45)) = 0.5 and z = 1.
    z = rd / (std::tan(rd * w) * c(kInvA));
  }
  (*ray)(0) = xd;
  (*ray)(1) = yd;
  (*ray)(2) = z;
  return true;
}

template <typename T>
typename CalibuFovPoly1Model<T>::PrecomputedArray CalibuFovPoly1Model<T>::PrecomputeValues(
    const ParamsArray& params) {
  PrecomputedArray v;
  FovPrecompute<T>(params, &v);
  const T w = params(4), k1 = params(5), A = v(kA);
  // The positive root s = r^2 of 3 k1 A^2 s^2 + 3 k1 s + A / w = 0, where drd/dr vanishes; NaN
  // (no turning point) for k1 >= 0.
  const T q = T(1) - T(4) * A * A * A / (T(3) * w * k1);
  // For w = 0.9 and k1 = -0.05, q is about 27.72 and s about 2.285. A positive k1 makes q less
  // than 1, so either this root or the next one is NaN.
  const T s = (std::sqrt(q) - T(1)) * T(0.5) / (A * A);
  const T r_max = std::sqrt(s);
  v(kRMax) = r_max;
  v(kRdMax) = std::atan(A * r_max) / w + k1 * r_max * r_max * r_max;
  return v;
}

template <typename T>
bool CalibuFovPoly1Model<T>::StaticPointToPixel(const ParamsArray& params,
                                                const PrecomputedArray& precomputed,
                                                const PointRef<T>& point, Vector2<T>* pixel,
                                                ParamsJacobianRef<T> d_pixel_d_params,
                                                PointJacobianRef<T> d_pixel_d_point) {
  T r2;
  if (!FovProject<T, 6>(params, precomputed, params(5), point, pixel, d_pixel_d_params,
                        d_pixel_d_point, &r2)) {
    return false;
  }
  const T r_max = precomputed(kRMax);
  // The explicit NaN test is needed because a comparison with NaN is false and would refuse every
  // point. The pixel and Jacobians are already written when this returns false.
  return std::isnan(r_max) || std::sqrt(r2) <= r_max;
}

template <typename T>
bool CalibuFovPoly1Model<T>::PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const {
  CHECK_NOTNULL(ray);
  const ParamsArray& p = this->raw_params();
  const PrecomputedArray& c = this->precomputed_values();
  const T w = p(4), k1 = p(5);
  const internal::DistortedPoint<T> d =
      internal::DistortedNormalizedPoint(pixel, p(2), p(3), c(kInvFu), c(kInvFv));
  const T xd = d.x, yd = d.y, rd = d.r;
  T z;
  // The centre is handled apart because rd / r would be 0 / 0 there.
  if (rd < kEpsilon<T>) {
    z = w < kEpsilon<T> ? T(1) : c(kAOverW);
  } else {
    // NaN rd_max (no turning point) never refuses.
    if (rd >= c(kRdMax) - kEpsilon<T>) return false;
    // With w this small the model is r (1 + k1 r^2).
    const T r = w < kEpsilon<T> ? internal::InvertPoly2<T>(10, T(1e-6), rd, k1, T(0))
                                : internal::InvertFov3<T>(10, T(1e-6), rd, w, k1, T(0), T(0));
    z = rd / r;
  }
  (*ray)(0) = xd;
  (*ray)(1) = yd;
  (*ray)(2) = z;
  return true;
}

// The member definitions live only in this source file, so another scalar type would need its own
// instantiation here.
template class CalibuFovModel<float>;
template class CalibuFovModel<double>;
template class CalibuFovPoly1Model<float>;
template class CalibuFovPoly1Model<double>;

}  // namespace camera_models
