#ifndef BASE_GEOMETRY_TOOLBOX_TRANSFORMATION_HELPERS_H_
#define BASE_GEOMETRY_TOOLBOX_TRANSFORMATION_HELPERS_H_

// Fusing several estimates of one rigid transformation: a plain average (translations averaged,
// rotations by a least-squares eigenvector) and a random-sampling consensus that drops outlying
// samples first, also in overlapping windows for long time-ordered sequences.
//
//   TypedTransformation<double> A_T_B;
//   std::vector<int> inliers;
//   RobustAverageTransformations(A_T_B_samples, 40, 42, &A_T_B, &inliers, 0.1, 0.01);
//
// Random draws come from std::mt19937 seeded with the caller's seed: results are reproducible.

#include <vector>

#include <Eigen/Core>

#include "base/geometry_toolbox/typed_transformation.h"

namespace geometry_toolbox {

using TransformationVector =
    std::vector<TypedTransformation<double>, Eigen::aligned_allocator<TypedTransformation<double>>>;
using QuaternionVector = std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>>;

// The rotation closest in the least-squares sense to all of them (w >= 0). Not empty.
Eigen::Vector4d QuaternionAverage(const QuaternionVector& A_q_B_vector);

// Mean translation and QuaternionAverage of the rotations. Not empty.
void AverageTransformations(const TransformationVector& A_T_B_samples,
                            TypedTransformation<double>* A_T_B);

// The average of the largest consensus set: a sample is an inlier of a drawn hypothesis when it
// is closer than both thresholds (radians, metres; strict). inliers_indices lists the set in
// increasing order. Not empty.
void RobustAverageTransformations(const TransformationVector& A_T_B_samples, int iterations,
                                  int seed, TypedTransformation<double>* A_T_B,
                                  std::vector<int>* inliers_indices, double rotation_threshold,
                                  double position_threshold);

// The consensus run over windows of `window_size` samples (> 1) starting every window_size / 2
// samples; a sample rejected by any window stays rejected. With no sample left, A_T_B is left as
// it was and inliers_indices is empty.
void RobustAverageTransformationsInWindows(const TransformationVector& A_T_B_samples,
                                           int iterations, int seed, int window_size,
                                           TypedTransformation<double>* A_T_B,
                                           std::vector<int>* inliers_indices,
                                           double rotation_threshold, double position_threshold);

}  // namespace geometry_toolbox

#endif  // BASE_GEOMETRY_TOOLBOX_TRANSFORMATION_HELPERS_H_
