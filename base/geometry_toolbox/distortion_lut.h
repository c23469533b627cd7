#ifndef BASE_GEOMETRY_TOOLBOX_DISTORTION_LUT_H_
#define BASE_GEOMETRY_TOOLBOX_DISTORTION_LUT_H_

// Fast lens distortion and undistortion for the runtime's two intrinsics vectors,
// [fx, fy, cx, cy, w] (field of view) and [fx, fy, cx, cy, k1, k2, k3] (radial polynomial), by
// one-dimensional tables of the radial factor with linear interpolation.
//
//   std::shared_ptr<DistortionLUTBase> distort = MakeDistortionLUT(intrinsics);
//   Eigen::Vector2d pixel;
//   distort->Distort(normalized_point, &pixel);
//   std::shared_ptr<UndistortionLUTBase> undistort = MakeUndistortionLUT(intrinsics);
//   if (!undistort->Undistort(pixel, &normalized_point)) { /* beyond the table's radius */ }
//
// Objects are immutable after construction and may be shared between threads.

#include <array>
#include <memory>

#include <Eigen/Core>

namespace geometry_toolbox {

class DistortionLUTBase {
 public:
  virtual ~DistortionLUTBase() = default;
  // Pixel of a normalised undistorted point; always true.
  virtual bool Distort(const Eigen::Vector2d& normalized_point,
                       Eigen::Vector2d* distorted_point) const = 0;
  // The same with the 2x2 Jacobian of the pixel with respect to the point (may be null).
  virtual bool Distort(const Eigen::Vector2d& normalized_point, Eigen::Vector2d* distorted_point,
                       Eigen::Matrix2d* J) const = 0;
};

class UndistortionLUTBase {
 public:
  virtual ~UndistortionLUTBase() = default;
  // Normalised undistorted point of a pixel; false, output untouched, beyond the table's radius.
  virtual bool Undistort(const Eigen::Vector2d& distorted_point,
                         Eigen::Vector2d* undistorted_point) const = 0;
};

class FisheyeDistortionLUT : public DistortionLUTBase {
 public:
  explicit FisheyeDistortionLUT(const Eigen::Matrix<double, 5, 1>& intrinsics);
  bool Distort(const Eigen::Vector2d& normalized_point,
               Eigen::Vector2d* distorted_point) const override;
  bool Distort(const Eigen::Vector2d& normalized_point, Eigen::Vector2d* distorted_point,
               Eigen::Matrix2d* J) const override;

 private:
  std::array<float, 3000> table_;
  double fx_, fy_, cx_, cy_, w_;
  double tan_half_w_;
  double four_tan_half_w_squared_;
  double factor_at_zero_;  // 2 tan(w/2) / w
  Eigen::Matrix<double, 5, 1> intrinsics_;
};

class Poly3DistortionLUT : public DistortionLUTBase {
 public:
  explicit Poly3DistortionLUT(const Eigen::Matrix<double, 7, 1>& intrinsics);
  bool Distort(const Eigen::Vector2d& normalized_point,
               Eigen::Vector2d* distorted_point) const override;
  bool Distort(const Eigen::Vector2d& normalized_point, Eigen::Vector2d* distorted_point,
               Eigen::Matrix2d* J) const override;

 private:
  Eigen::Matrix<double, 7, 1> intrinsics_;
};

class FisheyeUndistortionLUT : public UndistortionLUTBase {
 public:
  explicit FisheyeUndistortionLUT(const Eigen::Matrix<double, 5, 1>& intrinsics);
  bool Undistort(const Eigen::Vector2d& distorted_point,
                 Eigen::Vector2d* undistorted_point) const override;

 private:
  std::array<float, 2001> table_;
  double fx_, fy_;
  double inv_fx_, inv_fy_;
  double cx_, cy_;
  double w_;
  double tan_half_w_;
  double max_radius_;
  double entries_per_unit_radius_;
};

class Poly3UndistortionLUT : public UndistortionLUTBase {
 public:
  explicit Poly3UndistortionLUT(const Eigen::Matrix<double, 7, 1>& intrinsics);
  bool Undistort(const Eigen::Vector2d& distorted_point,
                 Eigen::Vector2d* undistorted_point) const override;

 private:
  double cx_, cy_;
  double inv_fx_, inv_fy_;
  double k1_, k2_, k3_;
  double max_radius_;
  double entries_per_unit_radius_;
  std::array<float, 2001> table_;
};

// 5 intrinsics: field of view, 7: radial polynomial; any other length is fatal.
std::shared_ptr<DistortionLUTBase> MakeDistortionLUT(const Eigen::VectorXd& intrinsics);
std::shared_ptr<UndistortionLUTBase> MakeUndistortionLUT(const Eigen::VectorXd& intrinsics);

}  // namespace geometry_toolbox

#endif  // BASE_GEOMETRY_TOOLBOX_DISTORTION_LUT_H_
