#include "base/geometry_toolbox/distortion_lut.h"

#include <cmath>
#include <limits>

#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/logging/logging.h"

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

// r_u / r_d for the radial polynomial r_u (1 + k1 r_u^2 + k2 r_u^4 + k3 r_u^6) = r_d, by Newton
// steps that stop when the residual grows.
double InversePoly3Factor(double r_d, double k1, double k2, double k3) {
  if (r_d < 1e-4) return 1.0;
  double r = r_d;
  double best = r_d;
  double previous_residual = std::numeric_limits<double>::max();
  for (int i = 0;; ++i) {
    const double r2 = r * r;
    const double h = 1.0 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
    const double residual = std::abs(r * h - r_d);
    if (i >= 20 || residual > previous_residual) return best / r_d;
    previous_residual = residual;
    best = r;
    r -= (r * h - r_d) / (h + 2.0 * r2 * (k1 + 2.0 * k2 * r2 + 3.0 * k3 * r2 * r2));
  }
}

// The shared lookup of both undistortion tables: false beyond the last entry (or for a pixel that
// is not a number), output untouched.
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
  for (int i = 0; i < kUndistortionEntries; ++i) {
    table_[i] = static_cast<float>(InversePoly3Factor(i / kPoly3EntriesPerUnit, k1_, k2_, k3_));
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
