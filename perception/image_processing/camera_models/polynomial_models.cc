/*
 * Projects and unprojects for pinhole cameras with radial polynomial distortion; the two- and
 * three-coefficient models share the same helpers. FindPoly3Root locates the radius where the
 * distortion stops growing, and RadialPrecompute turns it into one limit for each direction.
 * RadialProject tests the undistorted limit after writing its outputs, while RadialPixelToRay
 * tests the distorted limit before it inverts anything. Poly2Model runs through this code with k3
 * = 0.
 */
#include "perception/image_processing/camera_models/polynomial_models.h"

#include <cmath>
#include <limits>

#include "base/polynomial_toolbox/polynomial_toolbox.h"
#include "perception/image_processing/camera_models/pixel_to_ray_inversion.h"

namespace camera_models {
namespace internal {

template <typename T>
T FindPoly3Root(T a, T b, T c, std::vector<T>* roots) {
  if (roots != nullptr) roots->clear();
  double s[3];
  // Coefficients go in from the highest power of s down. Poly2Model makes the leading one zero,
  // and an undistorted camera makes all but the constant zero, so the solver has to accept lower
  // degrees.
  const int n = polynomial_toolbox::SolveCubic<double>(c, b, a, 1.0, s);
  T best = std::numeric_limits<T>::quiet_NaN();
  bool found = false;
  for (int i = 0; i < n; ++i) {
    // Written as a negation so that a NaN root is dropped along with the negative ones, which have
    // no real radius.
    if (!(s[i] >= 0.0)) continue;
    const T r = static_cast<T>(std::sqrt(s[i]));
    // best starts as NaN and no comparison with NaN is true, so without found the first root would
    // never be taken.
    if (!found || r < best) {
      best = r;
      found = true;
    }
    if (roots != nullptr) roots->push_back(r);
  }
  return best;
}

template float FindPoly3Root<float>(float, float, float, std::vector<float>*);
template double FindPoly3Root<double>(double, double, double, std::vector<double>*);

namespace {

// 1/fu, 1/fv, r_max^2, rd_max for f(s) = 1 + k1 s + k2 s^2 + k3 s^3.
template <typename T, typename Precomputed>
Precomputed RadialPrecompute(T fu, T fv, T k1, T k2, T k3) {
  Precomputed v;
  v(0) = T(1) / fu;
  v(1) = T(1) / fv;
  // The derivative of r + k1 r^3 + k2 r^5 + k3 r^7 is 1 + 3 k1 r^2 + 5 k2 r^4 + 7 k3 r^6, hence
  // the factors. With k1 = -1/3 and the rest zero, r_max = 1 and rd_max = 1 - 1/3 = 2/3.
  const T r_max = FindPoly3Root<T>(T(3) * k1, T(5) * k2, T(7) * k3);
  if (std::isnan(r_max)) {
    v(2) = std::numeric_limits<T>::max();
    v(3) = std::numeric_limits<T>::max();
  } else {
    const T s = r_max * r_max;
    v(2) = s;
    v(3) = r_max * (T(1) + s * (k1 + s * (k2 + s * k3)));
  }
  return v;
}

// Projection of the normalised point (x, y) of a point at depth 1/inv_z; kNumParams is 6 (no k3
// column) or 7.
template <typename T, int kNumParams>
bool RadialProject(const T* params, T k3, T r_max2, T x, T y, T inv_z, Vector2<T>* pixel,
                   ParamsJacobianRef<T>& d_pixel_d_params, PointJacobianRef<T>& d_pixel_d_point) {
  // k3 arrives as its own argument because a six-parameter array has no params[6] to read.
  const T fu = params[0], fv = params[1], k1 = params[4], k2 = params[5];
  const T r2 = x * x + y * y;
  const T r4 = r2 * r2;
  const T f = T(1) + k1 * r2 + k2 * r4 + k3 * r4 * r2;
  (*pixel)(0) = params[2] + fu * x * f;
  (*pixel)(1) = params[3] + fv * y * f;
  if (IsWanted(d_pixel_d_params)) {
    auto& J = d_pixel_d_params;
    J(0, 0) = x * f;
    J(0, 1) = T(0);
    J(0, 2) = T(1);
    J(0, 3) = T(0);
    J(0, 4) = fu * x * r2;
    J(0, 5) = fu * x * r4;
    J(1, 0) = T(0);
    J(1, 1) = y * f;
    J(1, 2) = T(0);
    J(1, 3) = T(1);
    J(1, 4) = fv * y * r2;
    J(1, 5) = fv * y * r4;
    // Only the seven-parameter model has a k3 column; without this test Poly2Model would write
    // past its last parameter.
    if (kNumParams == 7) {
      J(0, 6) = fu * x * r4 * r2;
      J(1, 6) = fv * y * r4 * r2;
    }
  }
  if (IsWanted(d_pixel_d_point)) {
    // df is the derivative of f by r2. With x = 0.5, y = 0 and k1 = -0.2 alone, f = 0.95 and d00 =
    // fu * (0.95 - 0.1) = 0.85 fu, which matches 1 + 3 k1 x^2.
    const T df = k1 + T(2) * k2 * r2 + T(3) * k3 * r4;
    const T d00 = fu * (f + T(2) * x * x * df);
    const T d01 = fu * T(2) * x * y * df;
    const T d10 = fv * T(2) * x * y * df;
    const T d11 = fv * (f + T(2) * y * y * df);
    ChainThroughNormalization(d00, d01, d10, d11, x, y, inv_z, &d_pixel_d_point);
  }
  return r2 <= r_max2;
}

// (xd, yd, rd / r), or (xd, yd, 1) at the centre; false beyond rd_max.
template <typename T, typename Params, typename Precomputed, typename Invert>
bool RadialPixelToRay(const Params& p, const Precomputed& c, const Vector2<T>& pixel,
                      Vector3<T>* ray, const Invert& invert) {
  CHECK_NOTNULL(ray);
  const DistortedPoint<T> d = DistortedNormalizedPoint(pixel, p(2), p(3), c(0), c(1));
  const T xd = d.x, yd = d.y, rd = d.r;
  // The inversion has no bracketing, so this test must come first to keep rd on the monotonic
  // branch. On failure the ray is left untouched.
  if (rd > c(3)) return false;
  // Scaling z by rd / r gives the same direction as undistorting x and y: for r = 0.5 and rd =
  // 0.475 on the x axis, (0.475, 0, 0.95) is parallel to (0.5, 0, 1). Near the centre the ratio
  // tends to 0 / 0, so its limit 1 is used.
  const T r = invert(rd);
  (*ray)(0) = xd;
  (*ray)(1) = yd;
  (*ray)(2) = r < T(1e-6) ? T(1) : rd / r;
  return true;
}

}  // namespace
}  // namespace internal

template <typename T>
typename Poly2Model<T>::PrecomputedArray Poly2Model<T>::PrecomputeValues(
    const ParamsArray& params) {
  return internal::RadialPrecompute<T, PrecomputedArray>(params(0), params(1), params(4),
                                                         params(5), T(0));
}

template <typename T>
bool Poly2Model<T>::StaticPointToPixel(const ParamsArray& params,
                                       const PrecomputedArray& precomputed,
                                       const PointRef<T>& point, Vector2<T>* pixel,
                                       ParamsJacobianRef<T> d_pixel_d_params,
                                       PointJacobianRef<T> d_pixel_d_point) {
  CHECK_NOTNULL(pixel);
  // This false leaves pixel and Jacobians untouched, unlike the false for a point beyond the
  // turning radius.
  if (point(2) <= T(0)) return false;
  const T inv_z = T(1) / point(2);
  return internal::RadialProject<T, 6>(params.data(), T(0), precomputed(2), point(0) * inv_z,
                                       point(1) * inv_z, inv_z, pixel, d_pixel_d_params,
                                       d_pixel_d_point);
}

template <typename T>
bool Poly2Model<T>::PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const {
  const ParamsArray& p = this->raw_params();
  return internal::RadialPixelToRay(p, this->precomputed_values(), pixel, ray, [&](T rd) {
    // At most 10 steps, ending early once a step is 1e-6 or less in normalised units. Running out
    // of steps is not reported, so PixelToRay still returns true.
    return internal::InvertPoly2<T>(10, T(1e-6), rd, p(4), p(5));
  });
}

template <typename T>
typename Poly3Model<T>::PrecomputedArray Poly3Model<T>::PrecomputeValues(
    const ParamsArray& params) {
  return internal::RadialPrecompute<T, PrecomputedArray>(params(0), params(1), params(4),
                                                         params(5), params(6));
}

template <typename T>
bool Poly3Model<T>::StaticPointToPixel(const ParamsArray& params,
                                       const PrecomputedArray& precomputed,
                                       const PointRef<T>& point, Vector2<T>* pixel,
                                       ParamsJacobianRef<T> d_pixel_d_params,
                                       PointJacobianRef<T> d_pixel_d_point) {
  CHECK_NOTNULL(pixel);
  // Unlike Poly2's depth test this also turns a NaN depth away.
  if (!(point(2) > T(0))) return false;
  const T inv_z = T(1) / point(2);
  // precomputed(2) is the squared radius limit, which spares the projection a square root per
  // point.
  return internal::RadialProject<T, 7>(params.data(), params(6), precomputed(2),
                                       point(0) * inv_z, point(1) * inv_z, inv_z, pixel,
                                       d_pixel_d_params, d_pixel_d_point);
}

template <typename T>
bool Poly3Model<T>::PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const {
  const ParamsArray& p = this->raw_params();
  return internal::RadialPixelToRay(p, this->precomputed_values(), pixel, ray, [&](T rd) {
    return internal::InvertPoly3<T>(10, T(1e-6), rd, p(4), p(5), p(6));
  });
}

template class Poly2Model<float>;
template class Poly2Model<double>;
template class Poly3Model<float>;
template class Poly3Model<double>;

}  // namespace camera_models
