/*
 * Fuses several samples of one rigid transformation into a single estimate. The plain average
 * treats translation and rotation separately: an arithmetic mean for the first, an SVD for the
 * second. The consensus version draws samples as hypotheses, keeps the largest set agreeing with
 * one of them and hands that set to the plain average. The windowed version runs the consensus on
 * overlapping slices just to mark rejected samples, then averages the survivors once. Empty input
 * is fatal except in the windowed version.
 */
#include "base/geometry_toolbox/transformation_helpers.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <Eigen/SVD>

#include "base/logging/logging.h"

namespace geometry_toolbox {

Eigen::Vector4d QuaternionAverage(const QuaternionVector& A_q_B_vector) {
  CHECK(!A_q_B_vector.empty());
  // One quaternion gives only three rows, so the thin V would have three columns and no col(3).
  // The input comes back untouched, possibly with w < 0.
  if (A_q_B_vector.size() == 1) return A_q_B_vector[0];
  // Row block i times p is the vector part of q_i (x) p, which vanishes for p = q_i^-1: the
  // smallest right singular vector is the inverse of the average.
  Eigen::MatrixXd A(3 * A_q_B_vector.size(), 4);
  for (size_t i = 0; i < A_q_B_vector.size(); ++i) {
    // Negating q_i negates its three rows and leaves A^T A unchanged, so q and -q count as the
    // same rotation.
    A.middleRows<3>(3 * i) = QuaternionLeftMultiplicationMatrix(A_q_B_vector[i]).topRows<3>();
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinV);
  Eigen::Vector4d q = QuaternionInverse(Eigen::Vector4d(svd.matrixV().col(3)));
  if (q(3) < 0.0) q = -q;
  return q;
}

void AverageTransformations(const TransformationVector& A_T_B_samples,
                            TypedTransformation<double>* A_T_B) {
  CHECK_NOTNULL(A_T_B);
  CHECK(!A_T_B_samples.empty());
  QuaternionVector quaternions;
  quaternions.reserve(A_T_B_samples.size());
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const auto& sample : A_T_B_samples) {
    quaternions.push_back(sample.quaternion());
    sum += sample.translation();
  }
  *A_T_B = TypedTransformation<double>(QuaternionAverage(quaternions),
                                       sum / static_cast<double>(A_T_B_samples.size()));
}

void RobustAverageTransformations(const TransformationVector& A_T_B_samples, int iterations,
                                  int seed, TypedTransformation<double>* A_T_B,
                                  std::vector<int>* inliers_indices, double rotation_threshold,
                                  double position_threshold) {
  CHECK_NOTNULL(A_T_B);
  CHECK_NOTNULL(inliers_indices);
  inliers_indices->clear();
  CHECK(!A_T_B_samples.empty());
  const int n = static_cast<int>(A_T_B_samples.size());
  if (n == 1) {
    *A_T_B = A_T_B_samples[0];
    inliers_indices->push_back(0);
    return;
  }
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> distribution(0, n - 1);
  // Sample 0 is the fallback when no draw finds a larger set, which includes iterations = 0.
  std::vector<int> best_inlier_indices = {0};
  std::vector<int> candidate;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    const auto& hypothesis = A_T_B_samples[distribution(generator)];
    candidate.clear();
    for (int u = 0; u < n; ++u) {
      const auto& sample = A_T_B_samples[u];
      const double w = QuaternionMultiplication(hypothesis.quaternion(),
                                                QuaternionInverse(sample.quaternion()))(3);
      // The product has w >= 0, so this is the shorter of the two angles between the rotations, at
      // most pi.
      const double angle = 2.0 * std::acos(w);
      if ((hypothesis.translation() - sample.translation()).norm() < position_threshold &&
          angle < rotation_threshold) {
        candidate.push_back(u);
      }
    }
    // Strictly larger: among sets of equal size the first found stays, and a set of one never
    // replaces {0}.
    if (candidate.size() > best_inlier_indices.size()) best_inlier_indices = candidate;
  }
  CHECK(!best_inlier_indices.empty());
  TransformationVector inliers;
  for (int i : best_inlier_indices) inliers.push_back(A_T_B_samples[i]);
  AverageTransformations(inliers, A_T_B);
  *inliers_indices = best_inlier_indices;
}

void RobustAverageTransformationsInWindows(const TransformationVector& A_T_B_samples,
                                           int iterations, int seed, int window_size,
                                           TypedTransformation<double>* A_T_B,
                                           std::vector<int>* inliers_indices,
                                           double rotation_threshold, double position_threshold) {
  CHECK_NOTNULL(A_T_B);
  CHECK_NOTNULL(inliers_indices);
  // A size of 1 would make step 0 and the loop over start endless.
  CHECK_GT(window_size, 1);
  inliers_indices->clear();
  const int n = static_cast<int>(A_T_B_samples.size());
  std::vector<bool> is_inlier(n, true);
  const int step = window_size / 2;
  // With n = 12 and window_size = 4 the windows start at 0, 2, 4, 6, 8 and 10; the last one holds
  // just samples 10 and 11.
  for (int start = 0; start < n; start += step) {
    const int end = std::min(start + window_size, n);
    const TransformationVector window(A_T_B_samples.begin() + start,
                                      A_T_B_samples.begin() + end);
    TypedTransformation<double> window_average;
    std::vector<int> window_inliers;
    RobustAverageTransformations(window, iterations, seed, &window_average, &window_inliers,
                                 rotation_threshold, position_threshold);
    // window_inliers counts from the start of the window, hence the shift by start below.
    std::vector<bool> kept(end - start, false);
    for (int i : window_inliers) kept[i] = true;
    for (int i = start; i < end; ++i) {
      if (!kept[i - start]) is_inlier[i] = false;
    }
  }
  TransformationVector inliers;
  for (int i = 0; i < n; ++i) {
    if (is_inlier[i]) {
      inliers_indices->push_back(i);
      inliers.push_back(A_T_B_samples[i]);
    }
  }
  // AverageTransformations aborts on an empty set, so the output is left alone instead.
  if (!inliers.empty()) AverageTransformations(inliers, A_T_B);
}

}  // namespace geometry_toolbox
