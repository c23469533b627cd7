#ifndef REPLAY_SYNTHETIC_LENS_H_
#define REPLAY_SYNTHETIC_LENS_H_

// Pixel-to-ray and point-to-pixel for the renderer and the ground-truth queries, for the camera
// types a synthetic sequence uses: "pinhole_fu_fv_u0_v0", "calibu_fu_fv_u0_v0_k1_k2_k3" (radial
// polynomial; zero coefficients are the pinhole the profile writes) and "calibu_fu_fv_u0_v0_w"
// (field of view). Pixel centres are at integer coordinates.

#include <string>
#include <vector>

#include <Eigen/Core>

#include "replay/sequence/calibration.h"
#include "util/task/status.h"

namespace replay {

class Lens {
 public:
  // Fails for another type key or a wrong number of parameters.
  static util::Status Create(const CameraCalibration& camera, Lens* lens);

  // A ray (z = 1) through the pixel; false where the lens maps no ray.
  bool PixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d* ray) const;
  // False for points not in front of the camera.
  bool PointToPixel(const Eigen::Vector3d& C_point, Eigen::Vector2d* pixel) const;

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  enum class Kind { kPolynomial, kFieldOfView };
  // Distorted radius over undistorted radius, at undistorted radius r.
  double Factor(double r) const;

  Kind kind_ = Kind::kPolynomial;
  double fu_ = 1, fv_ = 1, u0_ = 0, v0_ = 0;
  double k_[3] = {0, 0, 0};
  double w_ = 0;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace replay

#endif  // REPLAY_SYNTHETIC_LENS_H_
