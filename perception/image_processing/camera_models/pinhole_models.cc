/*
 * Projects camera-frame points to pixels and turns pixels back into rays for two pinhole models,
 * one ideal and one with lens distortion. PrecomputeValues derives constants from the parameters,
 * and here only PixelToRay reads them; StaticPointToPixel works from the raw parameters. The base
 * class reruns PrecomputeValues whenever it is given parameters, so the two stay in step. Each
 * Jacobian is filled only when the caller wants it, from values the projection has already
 * computed.
 */
#include "perception/image_processing/camera_models/pinhole_models.h"

namespace camera_models {

template <typename T>
typename PinholeModel<T>::PrecomputedArray PinholeModel<T>::PrecomputeValues(
    const ParamsArray& params) {
  PrecomputedArray v;
  v(0) = params(0) * params(1);
  return v;
}

template <typename T>
bool PinholeModel<T>::StaticPointToPixel(const ParamsArray& params, const PrecomputedArray&,
                                         const PointRef<T>& point, Vector2<T>* pixel,
                                         ParamsJacobianRef<T> d_pixel_d_params,
                                         PointJacobianRef<T> d_pixel_d_point) {
  const T z = point(2);
  // A NaN depth passes and propagates into the pixel.
  if (z <= T(0)) return false;
  const T fu = params(0), fv = params(1);
  const T inv_z = T(1) / z;
  const T x = point(0) * inv_z, y = point(1) * inv_z;
  (*pixel)(0) = params(2) + fu * x;
  (*pixel)(1) = params(3) + fv * y;
  // Rows are u and v, columns fu, fv, u0, v0. The zeros are written out because nothing here
  // clears the caller's matrix first.
  if (IsWanted(d_pixel_d_params)) {
    d_pixel_d_params(0, 0) = x;
    d_pixel_d_params(0, 1) = T(0);
    d_pixel_d_params(0, 2) = T(1);
    d_pixel_d_params(0, 3) = T(0);
    d_pixel_d_params(1, 0) = T(0);
    d_pixel_d_params(1, 1) = y;
    d_pixel_d_params(1, 2) = T(0);
    d_pixel_d_params(1, 3) = T(1);
  }
  if (IsWanted(d_pixel_d_point)) {
    d_pixel_d_point(0, 0) = fu * inv_z;
    d_pixel_d_point(0, 1) = T(0);
    // Since x = X / z, dx/dz = -x / z. With fu = 400, x = 0.25 and z = 2 the entry is -400 * 0.25
    // * 0.5 = -50.
    d_pixel_d_point(0, 2) = -fu * x * inv_z;
    d_pixel_d_point(1, 0) = T(0);
    d_pixel_d_point(1, 1) = fv * inv_z;
    d_pixel_d_point(1, 2) = -fv * y * inv_z;
  }
  return true;
}

template <typename T>
bool PinholeModel<T>::PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const {
  // With fu = 400, fv = 500, u0 = 320, v0 = 240, pixel (420, 340) gives (50000, 40000, 200000),
  // the direction (0.25, 0.2, 1). The ray is not unit length.
  const ParamsArray& p = this->raw_params();
  (*ray)(0) = (pixel(0) - p(2)) * p(1);
  (*ray)(1) = (pixel(1) - p(3)) * p(0);
  (*ray)(2) = this->precomputed_values()(0);
  return true;
}

template <typename T>
typename OpenCvxPinholeModel<T>::PrecomputedArray OpenCvxPinholeModel<T>::PrecomputeValues(
    const ParamsArray& params) {
  PrecomputedArray v;
  v(0) = T(1) / params(0);
  v(1) = T(1) / params(1);
  return v;
}

template <typename T>
bool OpenCvxPinholeModel<T>::StaticPointToPixel(const ParamsArray& params,
                                                const PrecomputedArray&, const PointRef<T>& point,
                                                Vector2<T>* pixel,
                                                ParamsJacobianRef<T> d_pixel_d_params,
                                                PointJacobianRef<T> d_pixel_d_point) {
  const T z = point(2);
  if (z <= T(0)) return false;
  const T fu = params(0), fv = params(1);
  // The tangential p1 and p2 come before k3, so a vector ordered k1, k2, k3, p1, p2 would be
  // misread without an error.
  const T k1 = params(4), k2 = params(5), p1 = params(6), p2 = params(7), k3 = params(8);
  const T inv_z = T(1) / z;
  const T x = point(0) * inv_z, y = point(1) * inv_z;
  const T x2 = x * x, y2 = y * y, xy = x * y;
  const T r2 = x2 + y2;
  const T r4 = r2 * r2;
  // The radial factor m scales the point and the p1, p2 terms shift it. With x = 0.5, y = 0, k1 =
  // -0.2 and the rest zero, r2 = 0.25, m = 0.95 and xd = 0.475.
  const T m = T(1) + k1 * r2 + k2 * r4 + k3 * r2 * r4;
  const T xd = x * m + T(2) * p1 * xy + p2 * (r2 + T(2) * x2);
  const T yd = y * m + p1 * (r2 + T(2) * y2) + T(2) * p2 * xy;
  (*pixel)(0) = params(2) + fu * xd;
  (*pixel)(1) = params(3) + fv * yd;
  if (IsWanted(d_pixel_d_params)) {
    auto& J = d_pixel_d_params;
    J(0, 0) = xd;
    J(0, 1) = T(0);
    J(0, 2) = T(1);
    J(0, 3) = T(0);
    // Each coefficient enters xd and yd linearly, so its column is just its multiplier there times
    // the focal length.
    J(0, 4) = fu * x * r2;
    J(0, 5) = fu * x * r4;
    J(0, 6) = fu * T(2) * xy;
    J(0, 7) = fu * (r2 + T(2) * x2);
    J(0, 8) = fu * x * r2 * r4;
    J(1, 0) = T(0);
    J(1, 1) = yd;
    J(1, 2) = T(0);
    J(1, 3) = T(1);
    J(1, 4) = fv * y * r2;
    J(1, 5) = fv * y * r4;
    J(1, 6) = fv * (r2 + T(2) * y2);
    J(1, 7) = fv * T(2) * xy;
    J(1, 8) = fv * y * r2 * r4;
  }
  if (IsWanted(d_pixel_d_point)) {
    // g is dm/d(r2); as d(r2)/dx = 2x, the product rule on x * m yields m + 2 * x2 * g.
    const T g = k1 + T(2) * k2 * r2 + T(3) * k3 * r4;
    const T dxd_dx = m + T(2) * x2 * g + T(2) * p1 * y + T(6) * p2 * x;
    const T dxd_dy = T(2) * xy * g + T(2) * p1 * x + T(2) * p2 * y;
    const T dyd_dx = dxd_dy;
    const T dyd_dy = m + T(2) * y2 * g + T(6) * p1 * y + T(2) * p2 * x;
    internal::ChainThroughNormalization(fu * dxd_dx, fu * dxd_dy, fv * dyd_dx, fv * dyd_dy, x, y,
                                        inv_z, &d_pixel_d_point);
  }
  return true;
}

template <typename T>
bool OpenCvxPinholeModel<T>::PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const {
  const ParamsArray& p = this->raw_params();
  const PrecomputedArray& c = this->precomputed_values();
  const T k1 = p(4), k2 = p(5), p1 = p(6), p2 = p(7), k3 = p(8);
  const internal::DistortedPoint<T> d =
      internal::DistortedNormalizedPoint(pixel, p(2), p(3), c(0), c(1));
  const T dx = d.x, dy = d.y;
  // The distorted point is the first guess, and already the exact answer when all coefficients are
  // zero.
  T x = dx, y = dy;
  for (int i = 0; i < 7; ++i) {
    const T r2 = x * x + y * y;
    // s and both shifts are taken at the previous estimate, before x and y change, so both
    // coordinates use the same one. For dx = 0.475, dy = 0 and k1 = -0.2 alone, the first pass
    // gives 0.475 / 0.954875, about 0.4974, on the way to 0.5.
    const T s = T(1) / (T(1) + r2 * (k1 + r2 * (k2 + r2 * k3)));
    const T delta_x = T(2) * p1 * x * y + p2 * (r2 + T(2) * x * x);
    const T delta_y = p1 * (r2 + T(2) * y * y) + T(2) * p2 * x * y;
    x = (dx - delta_x) * s;
    y = (dy - delta_y) * s;
  }
  (*ray)(0) = x;
  (*ray)(1) = y;
  (*ray)(2) = T(1);
  return true;
}

// The member templates are defined in this file, so another scalar type needs its own
// instantiation here to link.
template class PinholeModel<float>;
template class PinholeModel<double>;
template class OpenCvxPinholeModel<float>;
template class OpenCvxPinholeModel<double>;

}  // namespace camera_models
