/*
 * Computes how many RANSAC iterations are enough, either as a constant or from the current inlier
 * count. In the adaptive case IsFinished tests the hard cap first and then defers to
 * NumRequiredIterations, so the bound tightens as the best count grows.
 */
#include "perception/image_processing/ransac_algorithms/generic_ransac/ransac_iteration_criterion.h"

#include <algorithm>
#include <cmath>

namespace ransac {

bool RansacFixedIterationCriterion::IsFinished(int iteration, int num_inliers) const {
  return iteration >= max_iterations;
}

int RansacFixedIterationCriterion::NumRequiredIterations(int num_inliers) const {
  return max_iterations;
}

// The ratio comes from solving M = log(1 - p) / log(1 - w^s) for w. With M = 600, s = 3 and p =
// 0.99 it is (1 - 0.01^(1/600))^(1/3), about 0.197.
RansacAdaptiveIterationCriterion::RansacAdaptiveIterationCriterion(int max_iterations,
                                                                   int sample_size, int num_data,
                                                                   double success_probability)
    : max_iterations(max_iterations),
      log_failure_probability(std::log(1.0 - success_probability)),
      min_inlier_ratio(std::pow(
          1.0 - std::pow(1.0 - success_probability, 1.0 / static_cast<double>(max_iterations)),
          1.0 / static_cast<double>(sample_size))),
      sample_size(sample_size),
      num_data(num_data) {}

bool RansacAdaptiveIterationCriterion::IsFinished(int iteration, int num_inliers) const {
  if (iteration >= max_iterations) return true;
  return num_inliers != 0 && iteration >= NumRequiredIterations(num_inliers);
}

int RansacAdaptiveIterationCriterion::NumRequiredIterations(int num_inliers) const {
  // This also keeps w = 0 away from the formula, where log(1) would be a zero divisor.
  if (num_inliers == 0) return max_iterations;
  if (num_inliers >= num_data) return 0;
  const double w = static_cast<double>(num_inliers) / static_cast<double>(num_data);
  if (w <= min_inlier_ratio) return max_iterations;
  const double needed = std::ceil(
      log_failure_probability / std::log(1.0 - std::pow(w, static_cast<double>(sample_size))));
  // The minimum is taken in double, before the conversion to int.
  return static_cast<int>(std::min(static_cast<double>(max_iterations), needed));
}

}  // namespace ransac
