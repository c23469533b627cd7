#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_RANSAC_RANSAC_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_RANSAC_RANSAC_H_

// The relative-pose RANSACs of feature tracking: five-point essential matrices, or, with the
// rotation between the frames known from the gyroscope, the two-point translation direction with
// a decision whether the motion is a rotation alone (degenerate: no translation observable).
//
//   generic::RandomGenerator random;
//   ransac::RansacAdaptiveIterationCriterion criterion(50, 2, num_valid, 0.99);
//   Eigen::Matrix<double, 3, 4> P;   // [R | t], |t| = 1, first-frame to second-frame coordinates
//   std::vector<int> inliers;
//   bool degenerate = false;
//   int iterations = 0;
//   bool ok = ransac::TwoPointRansacWithKnownRotation(&random, points_1, points_2, valid, R, 2,
//                                                     criterion, &P, threshold, &inliers,
//                                                     &degenerate, &iterations);
//
// Points are 2 x N on the normalised image plane; validity flags are bytes. The epipolar test of
// a point is (x2^T E x1)^2 < threshold * ((E x1)_0^2 + (E x1)_1^2 + (E^T x2)_0^2 + (E^T x2)_1^2),
// a squared Sampson distance below `threshold`. The loops draw from the caller's generator and
// always run at least one iteration; the reported iteration count is one less than the number
// run. Failures leave the pose and the inliers as the caller passed them.

#include <vector>

#include <Eigen/Core>

#include "base/commandlineflags/commandlineflags.h"
#include "base/generic/random_generator.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/ransac_iteration_criterion.h"
#include "perception/image_processing/ransac_algorithms/two_point_ransac/two_point_ransac.h"

DECLARE_double(min_optical_flow_squared_norm);

namespace ransac {

struct RelativePoseRansacOptions {
  double threshold;  // squared Sampson distance
  bool use_epipolar_check;
  two_point_ransac::DirectionCheckParameters direction_parameters;
  bool use_direction_check;  // two-point model only
};

// Models of EstimateRelativePoseRansac.
constexpr int kTwoPointModel = 0;
constexpr int kFivePointModel = 1;

// number_of_points distinct values of [0, total_sample_size), in the order drawn.
void SampleWithoutReplacement(generic::RandomGenerator* generator, int total_sample_size,
                              int number_of_points, std::vector<int>* sampled_indices);

// Draws sample_size positions of valid_indices and appends the chosen points' coordinates
// (x then y) and their indices.
void SampleValidPoints(generic::RandomGenerator* generator, const Eigen::Matrix2Xd& points_1,
                       const Eigen::Matrix2Xd& points_2, const std::vector<int>& valid_indices,
                       int sample_size, std::vector<double>* pts1, std::vector<double>* pts2,
                       std::vector<int>* output_indices);

// The loop shared by both models (0: two-point with the flow records and R, 1: five-point).
// True when the best hypothesis has at least 2 (model 0) or 5 (model 1) inliers; then
// hypothesized_P and inliers (ascending) hold it. Any other model: false without sampling.
bool EstimateRelativePoseRansac(
    generic::RandomGenerator* generator, const Eigen::Matrix2Xd& points_1,
    const Eigen::Matrix2Xd& points_2,
    const std::vector<two_point_ransac::RotationCorrectedFlowInfo>& rotation_corrected_flow_info,
    const std::vector<unsigned char>& is_valid_measurement, int model, const Eigen::Matrix3d& R,
    int min_num_points, const RansacIterationCriterion& criterion,
    const RelativePoseRansacOptions& options, Eigen::Matrix<double, 3, 4>* hypothesized_P,
    std::vector<int>* inliers, int* num_iterations);

// The two-point pipeline: RANSAC on the direction test alone, least-squares refinement of t, then
// the degeneracy decision. A degenerate result is true with no inliers; otherwise the inliers
// pass the epipolar test with the refined E = [t]x R and `threshold` and the final direction
// test.
bool TwoPointRansacWithKnownRotation(generic::RandomGenerator* generator,
                                     const Eigen::Matrix2Xd& points_1,
                                     const Eigen::Matrix2Xd& points_2,
                                     const std::vector<unsigned char>& is_valid_measurement,
                                     const Eigen::Matrix3d& R, int min_num_points,
                                     const RansacIterationCriterion& criterion,
                                     Eigen::Matrix<double, 3, 4>* hypothesized_P, double threshold,
                                     std::vector<int>* inlier_indices, bool* degenerate_solution,
                                     int* num_iterations);

// t as the direction orthogonal to the planes through each inlier's two rays (at most 600
// inliers, in the given order), with the sign of t_ransac; writes [R | t]. False, with a warning,
// for fewer than 2 inliers.
bool RefineTranslationDirection(
    const std::vector<two_point_ransac::RotationCorrectedFlowInfo>& rotation_corrected_flow_info,
    const Eigen::Matrix2Xd& points_2, const std::vector<int>& ransac_inlier_indices,
    const Eigen::Vector3d& t_ransac, const Eigen::Matrix3d& R,
    Eigen::Matrix<double, 3, 4>* hypothesized_P);

// The five-point model with the epipolar test only.
bool FivePointRansac(generic::RandomGenerator* generator, const Eigen::Matrix2Xd& points_1,
                     const Eigen::Matrix2Xd& points_2,
                     const std::vector<unsigned char>& is_valid_measurement,
                     const Eigen::Matrix3d& R, int min_num_points,
                     const RansacIterationCriterion& criterion, double threshold,
                     Eigen::Matrix<double, 3, 4>* hypothesized_P, std::vector<int>* inliers,
                     int* num_iterations);

}  // namespace ransac

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_RANSAC_RANSAC_H_
