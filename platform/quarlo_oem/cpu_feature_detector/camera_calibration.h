#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_CAMERA_CALIBRATION_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_CAMERA_CALIBRATION_H_

// The two lens operations of the LIFT descriptor: pixel -> undistorted normalised point, and
// undistorted normalised point -> distorted normalised point.
//
//   // fx, fy, cx, cy, width, height, w           (field-of-view model, 7 entries)
//   // fx, fy, cx, cy, width, height, k1, k2, k3  (radial polynomial, 9 entries)
//   cpu_lift::CameraCalibration calib(intrinsics, /*is_fov=*/true, /*use_tables=*/true);
//   Eigen::Vector2f m;
//   if (calib.valid && calib.UndistortPixel({x, y}, &m)) ...
//
// A wrong entry count for the chosen model ends the process with exit status 1; fewer than four
// entries leave the object not valid.

#include <memory>
#include <vector>

#include <Eigen/Core>

namespace cpu_lift {

class FovDistortionTable {
 public:
  static constexpr int kSize = 3000;
  static constexpr float kLookupScale = 923.0769f;  // 3000 / 3.25
  static constexpr float kLookupLimit = 2998.0f;

  FovDistortionTable(float fx, float fy, float cx, float cy, float w);
  // Factor r_d / r_u for a radius beyond the table (or without one).
  static float DirectFactor(float w, float t, float r);
  float Factor(float r) const;

  bool computed = false;
  float table[kSize];
  float fx, fy, cx, cy;
  float w;
  float t;  // tan(w / 2)
  float params[5];
};

class FovUndistortionTable {
 public:
  static constexpr int kSize = 2001;
  static constexpr float kMaxAngle = 1.553343f;  // 89 degrees

  FovUndistortionTable(float fx, float fy, float cx, float cy, float w);
  bool Undistort(const Eigen::Vector2f& pixel, Eigen::Vector2f* out) const;

  bool computed = false;
  float table[kSize];
  float fx, fy;
  float inv_fx, inv_fy;
  float cx, cy;
  float w;
  float t;
  float r_max;
  float table_scale;
};

class PolynomialDistortion {
 public:
  PolynomialDistortion(float fx, float fy, float cx, float cy, const std::vector<float>& k);
  void DistortPixelToImagePoint(const Eigen::Vector2f* point, Eigen::Vector2f* out) const;

  std::vector<float> coefficients;  // k1, k2, k3
  float fx, fy, cx, cy;
};

class CameraCalibration {
 public:
  CameraCalibration(const std::vector<float>& intrinsics, bool is_fov, bool use_tables);

  bool UndistortPixel(const Eigen::Vector2f& pixel, Eigen::Vector2f* out) const;
  // Four pixels at once, each out[i] and ok[i] as UndistortPixel(pixel[i], &out[i]) gives them:
  // the polynomial model's fixed-point iterations of the four run side by side.
  void UndistortPixels(const Eigen::Vector2f pixel[4], Eigen::Vector2f out[4], bool ok[4]) const;
  bool DistortPoint(const Eigen::Vector2f& point, Eigen::Vector2f* out) const;
  bool DistortPoint(const Eigen::Vector2f in[4], Eigen::Vector2f out[4]) const;

  // The FOV distortion table with its lookup scale and limit (FOV model with tables only).
  bool GetFovDistortionTable(const FovDistortionTable** table, float* scale, float* limit) const;
  // k1, k2, k3 (polynomial model only).
  bool GetPolynomialCoefficients(float k[3]) const;
  // Whether DistortPoint is the identity (a field of view of 0, or no polynomial coefficient):
  // its factor is then exactly 1 wherever the result is finite.
  bool DistortionFree() const;

  bool is_fov;
  bool use_tables;
  double fx = 0, fy = 0, cx = 0, cy = 0;
  bool valid = false;
  std::unique_ptr<FovDistortionTable> fov_distortion;
  std::unique_ptr<FovUndistortionTable> fov_undistortion;
  std::unique_ptr<PolynomialDistortion> polynomial;

 private:
  float w_ = 0, t_ = 0;
};

}  // namespace cpu_lift

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_CAMERA_CALIBRATION_H_
