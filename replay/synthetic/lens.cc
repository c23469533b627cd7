/*
 * Converts between pixels and camera rays for a lens whose distortion scales the radius around the
 * principal point. Create picks the model from the type key, and Factor gives the radial scale
 * that both directions share: PointToPixel multiplies by it, while PixelToRay inverts it, in
 * closed form for the field-of-view model and by iteration for the polynomial. A pinhole is the
 * polynomial with zero coefficients.
 */
#include "replay/synthetic/lens.h"

#include <cmath>

namespace replay {

util::Status Lens::Create(const CameraCalibration& camera, Lens* lens) {
  const std::vector<double>& p = camera.params;
  // Filled aside and copied out last, so a failure leaves the caller's lens as it was.
  Lens result;
  size_t expected = 0;
  if (camera.model_type == "pinhole_fu_fv_u0_v0") {
    expected = 4;
  } else if (camera.model_type == "calibu_fu_fv_u0_v0_k1_k2_k3") {
    expected = 7;
  } else if (camera.model_type == "calibu_fu_fv_u0_v0_w") {
    expected = 5;
    result.kind_ = Kind::kFieldOfView;
  } else {
    return util::FailedPreconditionError("no synthetic lens for camera type " +
                                         camera.model_type);
  }
  if (p.size() != expected) {
    return util::FailedPreconditionError(camera.model_type + ": expected " +
                                         std::to_string(expected) + " parameters");
  }
  result.fu_ = p[0];
  result.fv_ = p[1];
  result.u0_ = p[2];
  result.v0_ = p[3];
  if (expected == 7) {
    for (int i = 0; i < 3; ++i) result.k_[i] = p[4 + i];
  }
  if (expected == 5) result.w_ = p[4];
  result.width_ = camera.width;
  result.height_ = camera.height;
  *lens = result;
  return util::OkStatus();
}

double Lens::Factor(double r) const {
  if (kind_ == Kind::kPolynomial) {
    const double r2 = r * r;
    return 1.0 + r2 * (k_[0] + r2 * (k_[1] + r2 * k_[2]));
  }
  if (w_ == 0.0) return 1.0;
  const double t = 2.0 * std::tan(0.5 * w_);
  // The limit for r towards 0, where the formula below would divide zero by zero.
  if (r < 1e-9) return t / w_;
  return std::atan(r * t) / (w_ * r);
}

bool Lens::PointToPixel(const Eigen::Vector3d& C_point, Eigen::Vector2d* pixel) const {
  if (!(C_point.z() > 0.0)) return false;
  const double x = C_point.x() / C_point.z(), y = C_point.y() / C_point.z();
  const double f = Factor(std::sqrt(x * x + y * y));
  *pixel = Eigen::Vector2d(fu_ * f * x + u0_, fv_ * f * y + v0_);
  return true;
}

bool Lens::PixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d* ray) const {
  const double xd = (pixel.x() - u0_) / fu_, yd = (pixel.y() - v0_) / fv_;
  const double rd = std::sqrt(xd * xd + yd * yd);
  double ru = rd;
  if (kind_ == Kind::kFieldOfView && w_ != 0.0) {
    // The arctangent in Factor stays below pi / 2, so no point lands at such a radius: with w_ = 1
    // the bound is 1.571.
    if (rd * w_ >= 0.5 * M_PI) return false;
    ru = std::tan(rd * w_) / (2.0 * std::tan(0.5 * w_));
  } else if (kind_ == Kind::kPolynomial && (k_[0] != 0.0 || k_[1] != 0.0 || k_[2] != 0.0)) {
    // Newton on r * Factor(r) = rd from r = rd.
    for (int i = 0; i < 50; ++i) {
      const double r2 = ru * ru;
      const double g = ru * Factor(ru) - rd;
      const double dg = 1.0 + r2 * (3.0 * k_[0] + r2 * (5.0 * k_[1] + 7.0 * r2 * k_[2]));
      // Where the slope is not positive, the distorted radius no longer grows with r and Newton
      // has no usable step; NaN ends here too.
      if (!(dg > 0.0)) return false;
      const double step = g / dg;
      ru -= step;
      if (std::abs(step) < 1e-15 * (1.0 + ru)) break;
    }
    if (!std::isfinite(ru) || std::abs(ru * Factor(ru) - rd) > 1e-9) return false;
  }
  // At the centre ru / rd would be 0 / 0; xd and yd are zero there, so the ray is the optical
  // axis.
  const double scale = rd > 0.0 ? ru / rd : 1.0 / Factor(0.0);
  *ray = Eigen::Vector3d(xd * scale, yd * scale, 1.0);
  return true;
}

}  // namespace replay
