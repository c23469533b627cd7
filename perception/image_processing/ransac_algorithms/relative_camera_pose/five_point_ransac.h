#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_RELATIVE_CAMERA_POSE_FIVE_POINT_RANSAC_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_RELATIVE_CAMERA_POSE_FIVE_POINT_RANSAC_H_

// Essential-matrix RANSAC over image-to-image matches, built from the generic loop.
//
//   // datum k: (u1, v1, u2, v2) on the normalised planes; x1 = (u2, v2, 1), x2 = (u1, v1, 1)
//   ransac::GenericRansacData data(datum_pointers, std::vector<int>(n, 4));
//   relative_camera_pose::FivePointRansac ransac = relative_camera_pose::MakeFivePointRansac(t);
//   ransac::RansacAdaptiveIterationCriterion criterion(max_iterations, 6, n, confidence);
//   ransac::RansacResult result;
//   bool ok = ransac.Estimate(seed, data, criterion, &result, t);   // t: squared Sampson
//
// A sample holds six matches: the five-point solver runs on the first five and the first
// candidate whose Sampson distance on the sixth is below the threshold is the only hypothesis (or
// none). Hypotheses are E as 9 numbers, column-major, with x2^T E x1 = 0; the score is the inlier
// count.

#include <vector>

#include <Eigen/Core>

#include "perception/image_processing/ransac_algorithms/generic_ransac/generic_ransac.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/five_point_hartley.h"

namespace relative_camera_pose {

class FivePointHypothesisGenerator {
 public:
  static constexpr int kMinimalSampleSize = 6;
  explicit FivePointHypothesisGenerator(double threshold = 0.0) : threshold_(threshold) {}
  int GetNumRequiredMeasurementsPerDatum() const { return 4; }
  void Generate(const std::vector<const double*>& sample,
                std::vector<std::vector<double>>* hypotheses);

 private:
  double threshold_;
  minimal_pose_solvers::FivePointHartley solver_;
  std::vector<Eigen::Matrix3d> essential_matrices_eigen_;
};

class SampsonDistanceEvaluator {
 public:
  int GetNumRequiredMeasurementsPerDatum() const { return 4; }
  double Cost(const double* datum, const std::vector<double>& hypothesis) const;
};

using FivePointRansac = ransac::GenericRansac<FivePointHypothesisGenerator,
                                              SampsonDistanceEvaluator, ransac::InlierCountScore>;

inline FivePointRansac MakeFivePointRansac(double threshold) {
  return FivePointRansac(FivePointHypothesisGenerator(threshold), SampsonDistanceEvaluator());
}

}  // namespace relative_camera_pose

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_RELATIVE_CAMERA_POSE_FIVE_POINT_RANSAC_H_
