#include "base/geometry_toolbox/distortion_lut.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/logging/logging.h"
#include "base/polynomial_toolbox/polynomial_toolbox.h"

namespace geometry_toolbox {
namespace {

using projection_toolbox::NoOutput;

constexpr int kFisheyeDistortionEntries = 3000;
constexpr double kFisheyeDistortionMaxRadius = 3.25;
constexpr double kFisheyeDistortionEntriesPerUnit = 923.0769230769231;  // 3000 / 3.25
constexpr double kFisheyeDistortionLastInterpolated = 2998.0;
constexpr int kUndistortionEntries = 2000;
constexpr double kPoly3MaxRadius = 1.7320508075688767;
constexpr double kPoly3EntriesPerUnit = 1154.7005383792518;

// Interpolates table[i], table[i + 1] at s; the caller keeps i + 1 inside the table.
template <size_t N>
double Interpolate(const std::array<float, N>& table, double s) {
  const int i = static_cast<int>(s);
  return table[i] + (s - i) * (table[i + 1] - table[i]);
}

// The radial polynomial's distorted radius r (1 + k1 r^2 + k2 r^4 + k3 r^6) and its derivative.
struct RadialPolynomial {
  double k1, k2, k3;
  double Value(double r) const {
    const double r2 = r * r;
    return r * (1.0 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2);
  }
  double Derivative(double r) const {
    const double r2 = r * r;
    return 1.0 + r2 * (3.0 * k1 + r2 * (5.0 * k2 + r2 * 7.0 * k3));
  }
};

// Newton from r_u = r_d, stopping when the residual grows: the best iterate. Fast and exact for
// ordinary lenses, but it can stop at its starting point when the first step overshoots.
double NewtonUndistortedRadius(double r_d, double k1, double k2, double k3) {
  double r = r_d;
  double best = r_d;
  double previous_residual = std::numeric_limits<double>::max();
  for (int i = 0;; ++i) {
    const double r2 = r * r;
    const double h = 1.0 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
    const double residual = std::abs(r * h - r_d);
    if (i >= 20 || residual > previous_residual) return best;
    previous_residual = residual;
    best = r;
    r -= (r * h - r_d) / (h + 2.0 * r2 * (k1 + 2.0 * k2 * r2 + 3.0 * k3 * r2 * r2));
  }
}

// End of the branch on which the distorted radius grows from 0: the first fold (the derivative's
// first positive root), or without a fold a radius whose image reaches max_distorted_radius.
double IncreasingBranchEnd(const RadialPolynomial& p, double max_distorted_radius) {
  // The derivative is 1 + 3 k1 q + 5 k2 q^2 + 7 k3 q^3 in q = r^2; in t = 1/q it is the monic
  // t^3 + 3 k1 t^2 + 5 k2 t + 7 k3, whose largest positive root is the smallest positive q.
  double t[3];
  const int n = polynomial_toolbox::SolveCubic<double>(3.0 * p.k1, 5.0 * p.k2, 7.0 * p.k3, t);
  double t_max = 0.0;
  for (int i = 0; i < n; ++i) t_max = std::max(t_max, t[i]);
  if (t_max > 0.0) return std::sqrt(1.0 / t_max);
  // No fold: the radius grows without bound.
  double r = max_distorted_radius;
  for (int i = 0; i < 64 && p.Value(r) < max_distorted_radius; ++i) r *= 2.0;
  return r;
}

// The undistorted radius in [0, r_top] for r_d: Newton kept inside a bracket that shrinks on
// every step, bisecting when a step would leave the bracket or is not at most half the step
// before the last. NaN when r_d lies beyond the branch's image.
double SafeguardedUndistortedRadius(const RadialPolynomial& p, double r_d, double r_top) {
  if (!(p.Value(r_top) >= r_d)) return std::numeric_limits<double>::quiet_NaN();
  double lo = 0.0, hi = r_top;
  double r = r_d < r_top ? r_d : 0.5 * r_top;
  double step = hi - lo, step_before = step;
  for (int i = 0; i < 200; ++i) {
    const double residual = p.Value(r) - r_d;
    if (std::abs(residual) <= 1e-12 * r_d) break;
    (residual < 0.0 ? lo : hi) = r;
    if (hi - lo <= 1e-12 * hi) break;
    const double slope = p.Derivative(r);
    const double newton_step = slope > 0.0 ? residual / slope : hi - lo;
    step_before = step;
    if (r - newton_step > lo && r - newton_step < hi &&
        std::abs(newton_step) <= 0.5 * std::abs(step_before)) {
      step = newton_step;
      r -= newton_step;
    } else {
      step = 0.5 * (hi - lo);
      r = lo + step;
    }
  }
  return r;
}

// r_u / r_d for the radial polynomial r_u (1 + k1 r_u^2 + k2 r_u^4 + k3 r_u^6) = r_d, with r_u on
// the increasing branch ending at r_top. Where plain Newton converges there its value is kept, so
// the tables of ordinary lenses do not change; NaN where no such r_u exists.
double InversePoly3Factor(double r_d, const RadialPolynomial& p, double r_top) {
  if (r_d < 1e-4) return 1.0;
  const double newton = NewtonUndistortedRadius(r_d, p.k1, p.k2, p.k3);
  if (newton >= 0.0 && newton <= r_top && std::abs(p.Value(newton) - r_d) <= 1e-12 * r_d) {
    return newton / r_d;
  }
  return SafeguardedUndistortedRadius(p, r_d, r_top) / r_d;
}

// The shared lookup of both undistortion tables: false beyond the last entry, on an entry that has
// no inverse (NaN), or for a pixel that is not a number; output untouched.
bool LookUpUndistortion(const std::array<float, kUndistortionEntries + 1>& table, double cx,
                        double cy, double inv_fx, double inv_fy, double entries_per_unit_radius,
                        const Eigen::Vector2d& distorted_point,
                        Eigen::Vector2d* undistorted_point) {
  CHECK_NOTNULL(undistorted_point);
  const double x_d = (distorted_point(0) - cx) * inv_fx;
  const double y_d = (distorted_point(1) - cy) * inv_fy;
  const double s = std::sqrt(x_d * x_d + y_d * y_d) * entries_per_unit_radius;
  if (!(s < kUndistortionEntries)) return false;
  const double g = Interpolate(table, s);
  if (std::isnan(g)) return false;  // beyond a lens' fold
  *undistorted_point << x_d * g, y_d * g;
  return true;
}

}  // namespace

FisheyeDistortionLUT::FisheyeDistortionLUT(const Eigen::Matrix<double, 5, 1>& intrinsics)
    : fx_(intrinsics(0)),
      fy_(intrinsics(1)),
      cx_(intrinsics(2)),
      cy_(intrinsics(3)),
      w_(intrinsics(4)),
      tan_half_w_(std::tan(intrinsics(4) / 2.0)),
      four_tan_half_w_squared_(4.0 * tan_half_w_ * tan_half_w_),
      factor_at_zero_(2.0 * tan_half_w_ / intrinsics(4)),
      intrinsics_(intrinsics) {
  CHECK(fx_ > 0.0);
  CHECK(fy_ > 0.0);
  const double t = tan_half_w_;
  for (int i = 0; i < kFisheyeDistortionEntries; ++i) {
    const double r = i * kFisheyeDistortionMaxRadius / kFisheyeDistortionEntries;
    const double r2 = r * r;
    const double f = r2 >= 1e-5 ? std::atan(2.0 * t * r) / (w_ * r)
                                : factor_at_zero_ - 8.0 * t * t * t * r2 / (3.0 * w_);
    table_[i] = static_cast<float>(f);
  }
}

bool FisheyeDistortionLUT::Distort(const Eigen::Vector2d& normalized_point,
                                   Eigen::Vector2d* distorted_point) const {
  return Distort(normalized_point, distorted_point, nullptr);
}

bool FisheyeDistortionLUT::Distort(const Eigen::Vector2d& normalized_point,
                                   Eigen::Vector2d* distorted_point, Eigen::Matrix2d* J) const {
  CHECK_NOTNULL(distorted_point);
  const double x = normalized_point(0), y = normalized_point(1);
  const double r2 = x * x + y * y;
  const double s = std::sqrt(r2) * kFisheyeDistortionEntriesPerUnit;
  if (!(s <= kFisheyeDistortionLastInterpolated)) {
    // Beyond the table (or not a number): the exact model.
    Eigen::Matrix<double, 2, 2, Eigen::RowMajor> J_exact;
    if (J != nullptr) {
      *distorted_point = projection_toolbox::DistortFisheye<double>(normalized_point, intrinsics_,
                                                                    J_exact, NoOutput<double, 2, 5>());
      *J = J_exact;
    } else {
      *distorted_point = projection_toolbox::DistortFisheye<double>(
          normalized_point, intrinsics_, NoOutput<double, 2, 2>(), NoOutput<double, 2, 5>());
    }
    return true;
  }
  const double f = Interpolate(table_, s);
  *distorted_point << cx_ + x * fx_ * f, cy_ + y * fy_ * f;
  if (J != nullptr) {
    if (r2 < 1e-5) {
      *J << fx_ * factor_at_zero_, 0.0, 0.0, fy_ * factor_at_zero_;
    } else {
      // The exact model's derivative, evaluated with the interpolated factor.
      const double u = (1.0 / r2) * (factor_at_zero_ / (four_tan_half_w_squared_ * r2 + 1.0) - f);
      *J << fx_ * (f + x * x * u), fx_ * x * y * u, fy_ * x * y * u, fy_ * (f + y * y * u);
    }
  }
  return true;
}

Poly3DistortionLUT::Poly3DistortionLUT(const Eigen::Matrix<double, 7, 1>& intrinsics)
    : intrinsics_(intrinsics) {}

bool Poly3DistortionLUT::Distort(const Eigen::Vector2d& normalized_point,
                                 Eigen::Vector2d* distorted_point) const {
  return Distort(normalized_point, distorted_point, nullptr);
}

bool Poly3DistortionLUT::Distort(const Eigen::Vector2d& normalized_point,
                                 Eigen::Vector2d* distorted_point, Eigen::Matrix2d* J) const {
  if (J != nullptr) {
    Eigen::Matrix<double, 2, 2, Eigen::RowMajor> J_point;
    *distorted_point = projection_toolbox::DistortPoly3<double>(normalized_point, intrinsics_,
                                                                J_point, NoOutput<double, 2, 7>());
    *J = J_point;
  } else {
    *distorted_point = projection_toolbox::DistortPoly3<double>(
        normalized_point, intrinsics_, NoOutput<double, 2, 2>(), NoOutput<double, 2, 7>());
  }
  return true;
}

FisheyeUndistortionLUT::FisheyeUndistortionLUT(const Eigen::Matrix<double, 5, 1>& intrinsics)
    : fx_(intrinsics(0)),
      fy_(intrinsics(1)),
      inv_fx_(1.0 / intrinsics(0)),
      inv_fy_(1.0 / intrinsics(1)),
      cx_(intrinsics(2)),
      cy_(intrinsics(3)),
      w_(intrinsics(4)),
      tan_half_w_(std::tan(intrinsics(4) / 2.0)),
      max_radius_(1.5533430342749535 / intrinsics(4)),  // 89 degrees / w
      entries_per_unit_radius_(kUndistortionEntries / max_radius_) {
  CHECK(fx_ > 0.0);
  CHECK(fy_ > 0.0);
  table_[0] = 0.0f;
  for (int i = 1; i < kUndistortionEntries; ++i) {
    const double r_d = i * max_radius_ / kUndistortionEntries;
    table_[i] = static_cast<float>(std::tan(w_ * r_d) / (2.0 * r_d * tan_half_w_));
  }
  table_[kUndistortionEntries] = table_[kUndistortionEntries - 1];
}

bool FisheyeUndistortionLUT::Undistort(const Eigen::Vector2d& distorted_point,
                                       Eigen::Vector2d* undistorted_point) const {
  return LookUpUndistortion(table_, cx_, cy_, inv_fx_, inv_fy_, entries_per_unit_radius_,
                            distorted_point, undistorted_point);
}

Poly3UndistortionLUT::Poly3UndistortionLUT(const Eigen::Matrix<double, 7, 1>& intrinsics)
    : cx_(intrinsics(2)),
      cy_(intrinsics(3)),
      inv_fx_(1.0 / intrinsics(0)),
      inv_fy_(1.0 / intrinsics(1)),
      k1_(intrinsics(4)),
      k2_(intrinsics(5)),
      k3_(intrinsics(6)),
      max_radius_(kPoly3MaxRadius),
      entries_per_unit_radius_(kPoly3EntriesPerUnit) {
  CHECK(intrinsics[0] > 0.0);
  CHECK(intrinsics[1] > 0.0);
  const RadialPolynomial polynomial{k1_, k2_, k3_};
  const double r_top = IncreasingBranchEnd(polynomial, max_radius_);
  for (int i = 0; i < kUndistortionEntries; ++i) {
    table_[i] = static_cast<float>(InversePoly3Factor(i / kPoly3EntriesPerUnit, polynomial, r_top));
  }
  table_[kUndistortionEntries] = table_[kUndistortionEntries - 1];
}

bool Poly3UndistortionLUT::Undistort(const Eigen::Vector2d& distorted_point,
                                     Eigen::Vector2d* undistorted_point) const {
  return LookUpUndistortion(table_, cx_, cy_, inv_fx_, inv_fy_, entries_per_unit_radius_,
                            distorted_point, undistorted_point);
}

std::shared_ptr<DistortionLUTBase> MakeDistortionLUT(const Eigen::VectorXd& intrinsics) {
  if (intrinsics.size() == 5) {
    return std::make_shared<FisheyeDistortionLUT>(Eigen::Matrix<double, 5, 1>(intrinsics));
  }
  if (intrinsics.size() == 7) {
    return std::make_shared<Poly3DistortionLUT>(Eigen::Matrix<double, 7, 1>(intrinsics));
  }
  LOG(FATAL) << "Got Unknown distortion vector with size: " << intrinsics.size();
  return nullptr;
}

std::shared_ptr<UndistortionLUTBase> MakeUndistortionLUT(const Eigen::VectorXd& intrinsics) {
  if (intrinsics.size() == 5) {
    return std::make_shared<FisheyeUndistortionLUT>(Eigen::Matrix<double, 5, 1>(intrinsics));
  }
  if (intrinsics.size() == 7) {
    return std::make_shared<Poly3UndistortionLUT>(Eigen::Matrix<double, 7, 1>(intrinsics));
  }
  LOG(FATAL) << "Got Unknown distortion vector with size: " << intrinsics.size();
  return nullptr;
}

}  // namespace geometry_toolbox
