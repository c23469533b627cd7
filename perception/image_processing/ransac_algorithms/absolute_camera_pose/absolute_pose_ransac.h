#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_ABSOLUTE_CAMERA_POSE_ABSOLUTE_POSE_RANSAC_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_ABSOLUTE_CAMERA_POSE_ABSOLUTE_POSE_RANSAC_H_

// Camera pose from 2-D/3-D correspondences, robust to outliers.
//
//   Eigen::Matrix<double, 3, 4> C_T_G;   // x_C = R X_G + t
//   std::vector<int> inliers;
//   bool ok = absolute_camera_pose::EstimateAbsolutePoseRansac(x, G_points, 200, &C_T_G,
//                                                              &inliers, 1e-5, 0.99);
//
// Image points are normalised and undistorted (2 x N), map points 3 x N. Without gravity a P3P
// hypothesis is scored by the squared reprojection error on the normalised plane (truncated
// cost). With a gravity vector (the map's unit z axis in the camera frame; the map must be
// gravity-aligned) two correspondences give a hypothesis, scored by 1 - cos of the bearing angle.
// The generalised entry estimates the pose of a rig (G_T_I: x_G = R x_I + t) from 9-number
// datums (unit bearing and camera centre in the rig frame, map point), with three-ray samples
// and a 1 - cos angle cost; it borrows the caller's vector and gives it back unchanged.
// The overloads with a success probability stop adaptively; the others run max_iterations.
// Sampling always starts from seed 0, so the same input gives the same result. On success the
// pose and the ascending inlier indices are written; on failure neither is touched.

#include <vector>

#include <Eigen/Core>

#include <cmath>

#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/gp3p_lee.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/p3p_kneip.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/two_point_plus_gravity.h"

namespace absolute_camera_pose {

// All datums in one owned flat vector with a fixed number of measurements each.
class PnPRansacData {
 public:
  enum class Layout {
    kImagePoint,  // u, v, X, Y, Z
    kBearing,     // unit (u, v, 1), X, Y, Z
  };
  PnPRansacData(const Eigen::Matrix2Xd& points2D_normalized, const Eigen::Matrix3Xd& G_points3D,
                Layout layout);
  virtual ~PnPRansacData() = default;

  int NumData() const { return num_data_; }
  int GetMinNumMeasurementsPerDatum() const { return data_dimensionality_; }
  const double* Datum(int i) const { return data_.data() + i * data_dimensionality_; }
  const std::vector<double>& data() const { return data_; }

  // Turns every bearing by the rotation that takes `gravity` onto (0, 0, 1) and keeps it in
  // C2_R_C(). Bearing layout only.
  void AlignWithGravity(const Eigen::Vector3d& gravity);
  const Eigen::Matrix3d& C2_R_C() const { return C2_R_C_; }

 protected:
  PnPRansacData() = default;

  std::vector<double> data_;
  int data_dimensionality_ = 0;
  int num_data_ = 0;
  Eigen::Matrix3d C2_R_C_ = Eigen::Matrix3d::Identity();
};

// Datums (f, c, X) taken over from the caller's vector without copying; GiveBack returns it.
class GPnPRansacData : public PnPRansacData {
 public:
  explicit GPnPRansacData(std::vector<double>* matches);
  void GiveBack(std::vector<double>* matches);
};

// Hypothesis generators and datum evaluators of the generic RANSAC loop; hypotheses are 3x4
// [R | t] row by row.
// Row-by-row 12-number hypothesis applied to a point.
inline Eigen::Vector3d TransformByHypothesis(const std::vector<double>& h, const double* X) {
  Eigen::Vector3d x;
  for (int r = 0; r < 3; ++r) x(r) = h[4 * r] * X[0] + h[4 * r + 1] * X[1] + h[4 * r + 2] * X[2] + h[4 * r + 3];
  return x;
}

class P3PGenerator {
 public:
  static constexpr int kMinimalSampleSize = 3;
  int GetNumRequiredMeasurementsPerDatum() const { return 5; }
  void Generate(const std::vector<const double*>& sample,
                std::vector<std::vector<double>>* hypotheses) {
    const Eigen::Vector2d x1(sample[0]), x2(sample[1]), x3(sample[2]);
    const Eigen::Vector3d X1(sample[0] + 2), X2(sample[1] + 2), X3(sample[2] + 2);
    solver_.ComputePoses(&x1, &x2, &x3, &X1, &X2, &X3, hypotheses);
  }

 private:
  minimal_pose_solvers::P3PKneip solver_;
};

class ReprojectionErrorEvaluator {
 public:
  int GetNumRequiredMeasurementsPerDatum() const { return 5; }
  double Cost(const double* datum, const std::vector<double>& h) const {
    const Eigen::Vector3d x = TransformByHypothesis(h, datum + 2);
    const double divisor = x.z() == 0.0 ? 1.0 : x.z();
    const double du = datum[0] - x.x() / divisor, dv = datum[1] - x.y() / divisor;
    return du * du + dv * dv;
  }
};

class TwoPointGravityGenerator {
 public:
  static constexpr int kMinimalSampleSize = 2;
  int GetNumRequiredMeasurementsPerDatum() const { return 6; }
  void Generate(const std::vector<const double*>& sample,
                std::vector<std::vector<double>>* hypotheses) {
    // The ray with the larger vertical component goes first; on a tie the second sampled one.
    const bool keep = sample[0][2] > sample[1][2];
    const double* first = keep ? sample[0] : sample[1];
    const double* second = keep ? sample[1] : sample[0];
    minimal_pose_solvers::SolveTwoPointPlusGravity(
        Eigen::Vector3d(first), Eigen::Vector3d(second), Eigen::Vector3d(first + 3),
        Eigen::Vector3d(second + 3), hypotheses);
  }
};

class BearingAngleEvaluator {
 public:
  int GetNumRequiredMeasurementsPerDatum() const { return 6; }
  double Cost(const double* datum, const std::vector<double>& h) const {
    Eigen::Vector3d x = TransformByHypothesis(h, datum + 3);
    const double n = x.norm();
    if (n > 0.0) x /= n;
    return 1.0 - Eigen::Vector3d(datum).dot(x);
  }
};

class GP3PGenerator {
 public:
  static constexpr int kMinimalSampleSize = 3;
  int GetNumRequiredMeasurementsPerDatum() const { return 9; }
  void Generate(const std::vector<const double*>& sample,
                std::vector<std::vector<double>>* hypotheses);

 private:
  std::vector<minimal_pose_solvers::PoseMatrix> poses_;
};

class GeneralizedBearingAngleEvaluator {
 public:
  int GetNumRequiredMeasurementsPerDatum() const { return 9; }
  double Cost(const double* datum, const std::vector<double>& h) const {
    const Eigen::Vector3d o = TransformByHypothesis(h, datum + 3);
    Eigen::Vector3d w = Eigen::Vector3d(datum + 6) - o;
    const double n2 = w.squaredNorm();
    if (n2 > 0.0) w /= std::sqrt(n2);
    const Eigen::Vector3d f(datum);
    Eigen::Vector3d Rf;
    for (int r = 0; r < 3; ++r) Rf(r) = h[4 * r] * f(0) + h[4 * r + 1] * f(1) + h[4 * r + 2] * f(2);
    return 1.0 - Rf.dot(w);
  }
};

bool EstimateAbsolutePoseRansac(const Eigen::Matrix2Xd& image_points_normalized_undistorted,
                                const Eigen::Matrix3Xd& G_map_points, unsigned max_iterations,
                                Eigen::Matrix<double, 3, 4>* pose, std::vector<int>* inliers,
                                double threshold);
bool EstimateAbsolutePoseRansac(const Eigen::Matrix2Xd& image_points_normalized_undistorted,
                                const Eigen::Matrix3Xd& G_map_points, unsigned max_iterations,
                                Eigen::Matrix<double, 3, 4>* pose, std::vector<int>* inliers,
                                double threshold, double success_probability);

bool EstimateAbsolutePoseRansac(const Eigen::Matrix2Xd& image_points_normalized_undistorted,
                                const Eigen::Matrix3Xd& G_map_points,
                                const Eigen::Vector3d& gravity, unsigned max_iterations,
                                Eigen::Matrix<double, 3, 4>* pose, std::vector<int>* inliers,
                                double threshold);
bool EstimateAbsolutePoseRansac(const Eigen::Matrix2Xd& image_points_normalized_undistorted,
                                const Eigen::Matrix3Xd& G_map_points,
                                const Eigen::Vector3d& gravity, unsigned max_iterations,
                                Eigen::Matrix<double, 3, 4>* pose, std::vector<int>* inliers,
                                double threshold, double success_probability);

// `matches`: 9 numbers per correspondence, a multiple of 9 (fatal otherwise).
bool EstimateGeneralizedPoseRansac(unsigned max_iterations, std::vector<double>* matches,
                                   Eigen::Matrix<double, 3, 4>* pose, std::vector<int>* inliers,
                                   double threshold);
bool EstimateGeneralizedPoseRansac(unsigned max_iterations, std::vector<double>* matches,
                                   Eigen::Matrix<double, 3, 4>* pose, std::vector<int>* inliers,
                                   double threshold, double success_probability);

}  // namespace absolute_camera_pose

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_ABSOLUTE_CAMERA_POSE_ABSOLUTE_POSE_RANSAC_H_
