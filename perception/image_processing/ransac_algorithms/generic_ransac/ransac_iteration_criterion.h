#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_GENERIC_RANSAC_RANSAC_ITERATION_CRITERION_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_GENERIC_RANSAC_RANSAC_ITERATION_CRITERION_H_

// How many iterations a RANSAC loop runs.
//
//   ransac::RansacAdaptiveIterationCriterion criterion(600, 3, num_data, 0.99);
//   int bound = criterion.NumRequiredIterations(num_inliers);
//
// The fixed criterion always asks for `max_iterations`. The adaptive one asks for the number of
// iterations after which a sample of `sample_size` all-inlier datums has been drawn with
// probability p, given that num_inliers of num_data datums are inliers, never more than
// `max_iterations`. Both are immutable after construction.

namespace ransac {

class RansacIterationCriterion {
 public:
  virtual ~RansacIterationCriterion() = default;
  // True when a loop that has run `iteration` iterations, with `num_inliers` as the best count
  // so far, should stop.
  virtual bool IsFinished(int iteration, int num_inliers) const = 0;
  virtual int NumRequiredIterations(int num_inliers) const = 0;
};

class RansacFixedIterationCriterion : public RansacIterationCriterion {
 public:
  explicit RansacFixedIterationCriterion(int max_iterations) : max_iterations(max_iterations) {}
  bool IsFinished(int iteration, int num_inliers) const override;
  int NumRequiredIterations(int num_inliers) const override;

  const int max_iterations;
};

class RansacAdaptiveIterationCriterion : public RansacIterationCriterion {
 public:
  RansacAdaptiveIterationCriterion(int max_iterations, int sample_size, int num_data,
                                   double success_probability);
  bool IsFinished(int iteration, int num_inliers) const override;
  // M for no inliers or an inlier ratio at or below min_inlier_ratio, 0 once every datum is an
  // inlier, else min(M, ceil(log(1 - p) / log(1 - w^s))).
  int NumRequiredIterations(int num_inliers) const override;

  const int max_iterations;
  const double log_failure_probability;  // log(1 - p)
  // The inlier ratio at which exactly max_iterations are needed; at or below it the logarithm
  // formula would exceed max_iterations.
  const double min_inlier_ratio;
  const int sample_size;
  const int num_data;
};

}  // namespace ransac

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_GENERIC_RANSAC_RANSAC_ITERATION_CRITERION_H_
