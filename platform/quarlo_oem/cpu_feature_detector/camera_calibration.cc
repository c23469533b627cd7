/*
 * Converts between distorted pixels and undistorted points on the normalized image plane for two
 * lens models: one based on the arctangent of the radius, the other a polynomial in the squared
 * radius. CameraCalibration checks the intrinsics, builds the helpers for the chosen model and
 * forwards each call to them. Both models scale a point by a factor that depends only on its
 * distance from the center. For the arctangent model the factor comes from an interpolated table
 * or from the closed formula, as use_tables says; undistorting with the polynomial has no closed
 * formula and is iterated.
 */
#include "platform/quarlo_oem/cpu_feature_detector/camera_calibration.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cpu_lift {
namespace {

[[noreturn]] void ExitWith(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::exit(1);
}

// A null output ends the process instead of returning false, so a false result is left to mean
// that a pixel cannot be undistorted.
void RequireOutput(const void* out) {
  if (out == nullptr) ExitWith("Passing a nullptr for output.");
}

}  // namespace

// Tabulates atan(2 r t) / (w r), with t = tan(w / 2), at radii spaced 3.25 / 3000 apart; entry
// 1200 belongs to r = 1.3. Factor finds entries through kLookupScale, which must stay the inverse
// of this spacing.
FovDistortionTable::FovDistortionTable(float fx_in, float fy_in, float cx_in, float cy_in,
                                       float w_in)
    : fx(fx_in), fy(fy_in), cx(cx_in), cy(cy_in), w(w_in),
      t(static_cast<float>(std::tan(static_cast<double>(w_in) / 2.0))),
      params{fx_in, fy_in, cx_in, cy_in, w_in} {
  const double td = t;
  const double wd = w;
  for (int i = 0; i < kSize; ++i) {
    const float r = static_cast<float>(i) * 3.25f / 3000.0f;
    const double rd = r;
    double f;
    if (w == 0.0f) {
      f = 1.0;  // pinhole limit of the model
    } else if (rd * rd < 1e-5) {
      // Series of the formula below for small r, from atan(x) = x - x^3 / 3 with x = 2 r t. It
      // serves entries 0 to 2, since entry 3 has r = 0.00325 and a square just above 1e-5. Entry 0
      // would otherwise be 0 / 0.
      f = 2.0 * td / wd - 8.0 * td * td * td * rd * rd / (3.0 * wd);
    } else {
      f = std::atan(rd * 2.0 * td) / (wd * rd);
    }
    table[i] = static_cast<float>(f);
  }
  computed = true;
}

// The same factor without a table. The test on w comes first because the other two branches divide
// by w; its expansion gives exactly 1 for w = 0. The r branch then covers the center of the image.
float FovDistortionTable::DirectFactor(float w, float t, float r) {
  if (w * w < 1e-5f) return 1.0f + w * w * (0.083333336f - r * r / 3.0f);
  if (r * r < 1e-5f) return 2.0f * t / w - 8.0f * t * t * t * r * r / (3.0f * w);
  return std::atan(2.0f * r * t) / (r * w);
}

float FovDistortionTable::Factor(float r) const {
  if (!computed) throw std::runtime_error("LUT was not computed yet!");
  const float s = r * kLookupScale;
  // Beyond the table the closed formula takes over, so no radius is refused. Written as a negated
  // comparison so that NaN goes this way as well and is never converted to an index. kLookupLimit
  // must leave at least one entry after index i, because the interpolation reads i + 1.
  if (!(s <= kLookupLimit)) return DirectFactor(w, t, r);  // also NaN
  const int i = static_cast<int>(s);
  return table[i] + (s - static_cast<float>(i)) * (table[i + 1] - table[i]);
}

// Tabulates the inverse factor tan(w r) / (2 r t) at 2000 steps up to the radius where w r reaches
// kMaxAngle. Unlike the forward table, its spacing depends on w, so table_scale is kept per
// object.
FovUndistortionTable::FovUndistortionTable(float fx_in, float fy_in, float cx_in, float cy_in,
                                           float w_in)
    : fx(fx_in), fy(fy_in), inv_fx(1.0f / fx_in), inv_fy(1.0f / fy_in), cx(cx_in), cy(cy_in),
      w(w_in), t(static_cast<float>(std::tan(static_cast<double>(w_in) / 2.0))) {
  if (w == 0.0f) {
    // Pinhole limit: no radius limit and the factor is 1 everywhere.
    r_max = INFINITY;
    // A zero scale sends every finite radius to entry 0, whose factor of 1 returns the normalized
    // point unchanged.
    table_scale = 0.0f;
    for (float& v : table) v = 1.0f;
    computed = true;
    return;
  }
  r_max = kMaxAngle / w;
  table_scale = 2000.0f / r_max;
  // Limit of the factor as r goes to 0, where the formula in the loop would divide 0 by 0.
  table[0] = static_cast<float>(static_cast<double>(w) / (2.0 * t));
  for (int i = 1; i < 2000; ++i) {
    const float r = static_cast<float>(i) * r_max / 2000.0f;
    table[i] = static_cast<float>(static_cast<double>(std::tan(w * r)) /
                                  (2.0 * static_cast<double>(r) * t));
  }
  // Undistort accepts positions up to 1999 inclusive and reads the entry after it, so this one
  // must exist; at exactly 1999 its weight is 0.
  table[2000] = table[1999];
  computed = true;
}

bool FovUndistortionTable::Undistort(const Eigen::Vector2f& pixel, Eigen::Vector2f* out) const {
  RequireOutput(out);
  const Eigen::Vector2f m((pixel.x() - cx) * inv_fx, (pixel.y() - cy) * inv_fy);
  const float s = m.norm() * table_scale;
  // False leaves *out unwritten. The table's range ends at 1999 / 2000 of r_max, slightly inside
  // the limit of the closed formula in UndistortPixel.
  if (!(s <= 1999.0f)) return false;  // also NaN
  const int i = static_cast<int>(s);
  const float factor = table[i] + (s - static_cast<float>(i)) * (table[i + 1] - table[i]);
  *out = m * factor;
  return true;
}

// The size of k is not checked here, while DistortPixelToImagePoint reads entries 0 to 2, so k
// must hold at least three.
PolynomialDistortion::PolynomialDistortion(float fx_in, float fy_in, float cx_in, float cy_in,
                                           const std::vector<float>& k)
    : coefficients(k), fx(fx_in), fy(fy_in), cx(cx_in), cy(cy_in) {}

// Input and result are both on the normalized plane; no focal length or center is applied. With k1
// = 0.1 and the others 0, the point (1, 0) has rho2 = 1 and a factor of 1.1, giving (1.1, 0). A
// null pointer throws here, whereas the CameraCalibration methods exit.
void PolynomialDistortion::DistortPixelToImagePoint(const Eigen::Vector2f* point,
                                                    Eigen::Vector2f* out) const {
  if (point == nullptr || out == nullptr) {
    throw std::runtime_error("NULL input in DistortPixelToImagePoint");
  }
  const float rho2 = point->squaredNorm();
  const float k1 = coefficients[0], k2 = coefficients[1], k3 = coefficients[2];
  *out = *point * (1.0f + rho2 * (k1 + rho2 * (k2 + rho2 * k3)));
}

CameraCalibration::CameraCalibration(const std::vector<float>& intrinsics, bool is_fov_in,
                                     bool use_tables_in)
    : is_fov(is_fov_in), use_tables(use_tables_in) {
  // The object stays without a lens model and valid is not set on this path. Callers must not
  // distort or undistort with it, as those methods use the helpers without testing for them.
  if (intrinsics.size() < 4) {
    std::fprintf(stderr,
                 "No intrinsics have been passed to CameraCalibration in cpu_lift_descriptor. LuT "
                 "will not be computed.\n");
    return;
  }
  fx = intrinsics[0];
  fy = intrinsics[1];
  cx = intrinsics[2];
  cy = intrinsics[3];
  // Seven values carry the single parameter w at index 6, nine carry three polynomial coefficients
  // at 6 to 8. Entries 4 and 5 are counted but not read here. A list of four or more values with
  // any other length ends the process.
  const int expected = is_fov ? 7 : 9;
  if (static_cast<int>(intrinsics.size()) != expected) {
    std::fprintf(stderr,
                 "Wrong number of distortion coefficients sent to CameraCalibration in "
                 "cpu_lift_descriptor. expected=%d actual=%d\n",
                 expected, static_cast<int>(intrinsics.size()));
    std::exit(1);
  }
  const float ffx = static_cast<float>(fx), ffy = static_cast<float>(fy);
  const float fcx = static_cast<float>(cx), fcy = static_cast<float>(cy);
  if (is_fov) {
    w_ = intrinsics[6];
    t_ = static_cast<float>(std::tan(static_cast<double>(w_) / 2.0));
    // Both tables are built whatever use_tables says; the flag is consulted when a point is
    // converted.
    fov_distortion = std::make_unique<FovDistortionTable>(ffx, ffy, fcx, fcy, w_);
    fov_undistortion = std::make_unique<FovUndistortionTable>(ffx, ffy, fcx, fcy, w_);
  } else {
    polynomial = std::make_unique<PolynomialDistortion>(
        ffx, ffy, fcx, fcy, std::vector<float>{intrinsics[6], intrinsics[7], intrinsics[8]});
  }
  // Set last, once the helpers of the chosen model exist.
  valid = true;
}

bool CameraCalibration::UndistortPixel(const Eigen::Vector2f& pixel, Eigen::Vector2f* out) const {
  RequireOutput(out);
  if (!is_fov) {
    const Eigen::Vector2f m((pixel.x() - static_cast<float>(cx)) / static_cast<float>(fx),
                            (pixel.y() - static_cast<float>(cy)) / static_cast<float>(fy));
    const float k1 = polynomial->coefficients[0], k2 = polynomial->coefficients[1],
                k3 = polynomial->coefficients[2];
    Eigen::Vector2f u = m;
    // Fixed-point iteration: the distortion factor at the current estimate divides the distorted
    // point. With k1 = 0.1 and m = (1.1, 0), whose solution is 1, the estimates run 0.9813,
    // 1.0034, 0.9994, 1.0001, 1.0000. UndistortPixels must use the same number of rounds to give
    // the same result.
    for (int it = 0; it < 5; ++it) {
      const float rho2 = u.squaredNorm();
      u = m / (1.0f + rho2 * (k1 + rho2 * (k2 + rho2 * k3)));
    }
    *out = u;
    return true;
  }
  if (use_tables) return fov_undistortion->Undistort(pixel, out);
  const Eigen::Vector2f m(static_cast<float>((pixel.x() - cx) / fx),
                          static_cast<float>((pixel.y() - cy) / fy));
  const float r = m.norm();
  // Both cases would divide by zero below, as t_ is 0 when w_ is. The factor tends to 1 for w_ =
  // 0, and at the center the point is zero whatever the factor.
  if (r == 0.0f || w_ == 0.0f) {
    *out = m;
    return true;
  }
  // The tangent grows without bound towards a quarter turn and repeats beyond it, so larger angles
  // have no usable inverse. *out is left unwritten.
  if (std::fabs(r * w_) > FovUndistortionTable::kMaxAngle) return false;
  *out = m * (std::tan(r * w_) / (2.0f * t_ * r));
  return true;
}

// Four independent pixels, with ok[i] telling whether out[i] was written. All three arrays must
// hold four elements; pixel itself is not tested for null.
void CameraCalibration::UndistortPixels(const Eigen::Vector2f pixel[4], Eigen::Vector2f out[4],
                                        bool ok[4]) const {
  RequireOutput(out);
  RequireOutput(ok);
#if defined(__SSE2__)
  if (!is_fov) {
    // Each iteration waits on the one before; four chains side by side hide that latency. The
    // same float operations in the same order as UndistortPixel (no FMA), so the same bits.
    const __m128 px = _mm_setr_ps(pixel[0].x(), pixel[1].x(), pixel[2].x(), pixel[3].x());
    const __m128 py = _mm_setr_ps(pixel[0].y(), pixel[1].y(), pixel[2].y(), pixel[3].y());
    const __m128 mx = _mm_div_ps(_mm_sub_ps(px, _mm_set1_ps(static_cast<float>(cx))),
                                 _mm_set1_ps(static_cast<float>(fx)));
    const __m128 my = _mm_div_ps(_mm_sub_ps(py, _mm_set1_ps(static_cast<float>(cy))),
                                 _mm_set1_ps(static_cast<float>(fy)));
    const __m128 k1 = _mm_set1_ps(polynomial->coefficients[0]);
    const __m128 k2 = _mm_set1_ps(polynomial->coefficients[1]);
    const __m128 k3 = _mm_set1_ps(polynomial->coefficients[2]);
    const __m128 one = _mm_set1_ps(1.0f);
    __m128 ux = mx, uy = my;
    for (int it = 0; it < 5; ++it) {
      const __m128 rho2 = _mm_add_ps(_mm_mul_ps(ux, ux), _mm_mul_ps(uy, uy));
      // Innermost step of the polynomial. Regrouping it would change the rounding, and the results
      // would no longer match the single-pixel method bit for bit.
      const __m128 inner = _mm_add_ps(k2, _mm_mul_ps(rho2, k3));
      const __m128 factor =
          _mm_add_ps(one, _mm_mul_ps(rho2, _mm_add_ps(k1, _mm_mul_ps(rho2, inner))));
      ux = _mm_div_ps(mx, factor);
      uy = _mm_div_ps(my, factor);
    }
    // _mm_store_ps requires 16-byte alignment, which a plain float array does not guarantee.
    alignas(16) float x[4], y[4];
    _mm_store_ps(x, ux);
    _mm_store_ps(y, uy);
    for (int i = 0; i < 4; ++i) {
      out[i] = Eigen::Vector2f(x[i], y[i]);
      ok[i] = true;
    }
    return;
  }
#endif
  // Taken by the arctangent model, and by both models in builds without SSE2. Pixels fail one by
  // one: a refused one does not stop the others.
  for (int i = 0; i < 4; ++i) ok[i] = UndistortPixel(pixel[i], &out[i]);
}

// Works on the normalized plane at both ends, so the caller applies focal length and center to get
// a pixel. Both models yield a factor for any finite radius, which is why the result is always
// true.
bool CameraCalibration::DistortPoint(const Eigen::Vector2f& point, Eigen::Vector2f* out) const {
  RequireOutput(out);
  if (!is_fov) {
    polynomial->DistortPixelToImagePoint(&point, out);
    return true;
  }
  const float r = point.norm();
  const float factor =
      use_tables ? fov_distortion->Factor(r) : FovDistortionTable::DirectFactor(w_, t_, r);
  *out = point * factor;
  return true;
}

bool CameraCalibration::DistortPoint(const Eigen::Vector2f in[4], Eigen::Vector2f out[4]) const {
  RequireOutput(out);
  for (int i = 0; i < 4; ++i) DistortPoint(in[i], &out[i]);
  return true;
}

// Lends the table to callers that do the lookup themselves. It stays owned by this object and must
// not be used after it is gone. Radii whose scaled value passes *limit need the closed formula, as
// in Factor. On false the outputs are untouched.
bool CameraCalibration::GetFovDistortionTable(const FovDistortionTable** table, float* scale,
                                              float* limit) const {
  if (!is_fov || !use_tables || !fov_distortion) return false;
  *table = fov_distortion.get();
  *scale = FovDistortionTable::kLookupScale;
  *limit = FovDistortionTable::kLookupLimit;
  return true;
}

// False for the arctangent model and for an object built from too few intrinsics; k is then left
// as it was.
bool CameraCalibration::GetPolynomialCoefficients(float k[3]) const {
  if (!polynomial) return false;
  for (int i = 0; i < 3; ++i) k[i] = polynomial->coefficients[i];
  return true;
}

// True only when the parameters are exactly zero, so that the factor is 1 everywhere and
// undistorting reduces to subtracting the center and dividing by the focal length. The valid test
// comes first because polynomial may be empty otherwise.
bool CameraCalibration::DistortionFree() const {
  if (!valid) return false;
  if (is_fov) return w_ == 0.0f;
  const std::vector<float>& k = polynomial->coefficients;
  return k[0] == 0.0f && k[1] == 0.0f && k[2] == 0.0f;
}

}  // namespace cpu_lift
