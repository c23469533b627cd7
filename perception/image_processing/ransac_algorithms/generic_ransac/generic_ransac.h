#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_GENERIC_RANSAC_GENERIC_RANSAC_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_GENERIC_RANSAC_GENERIC_RANSAC_H_

// A generic RANSAC loop over datums held as runs of doubles.
//
//   ransac::GenericRansac<MyGenerator, MyEvaluator, ransac::TruncatedCostScore> estimator;
//   ransac::GenericRansacData data(datum_pointers, measurements_per_datum);
//   ransac::RansacFixedIterationCriterion criterion(100);
//   ransac::RansacResult result;
//   bool ok = estimator.Estimate(0, data, criterion, &result, threshold);
//
// A hypothesis generator provides
//   static constexpr int kMinimalSampleSize;                 // s
//   int GetNumRequiredMeasurementsPerDatum() const;
//   void Generate(const std::vector<const double*>& sample,
//                 std::vector<std::vector<double>>* hypotheses);   // clears, may leave empty
// and a datum evaluator
//   int GetNumRequiredMeasurementsPerDatum() const;
//   double Cost(const double* datum, const std::vector<double>& hypothesis) const;
// where a smaller cost is better and an inlier has a cost strictly below the threshold.
// A data set provides NumData(), GetMinNumMeasurementsPerDatum() and Datum(i).
//
// Every hypothesis is scored on all datums; the best score so far is replaced only by a strictly
// better one, so ties keep the earlier hypothesis. The iteration bound starts at
// criterion.NumRequiredIterations(0) and shrinks when a new best hypothesis also sets a new
// record inlier count. Sampling is deterministic in the seed. There is no refit on the inliers.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/logging/logging.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/ransac_iteration_criterion.h"

namespace ransac {

// Fills the first num_samples entries of *sample_indices with distinct indices in [0, num_data)
// from a linear congruential sequence on *seed, which it advances. Only indices up to 32767 can
// be drawn. num_samples must not exceed num_data.
void SampleIndices(int num_data, int num_samples, uint32_t* seed,
                   std::vector<int>* sample_indices);

struct RansacResult {
  std::vector<int> inliers;  // ascending
  std::vector<double> best_hypothesis_;
  int num_iterations = 0;
};

// Datums owned by the caller, each with its own number of measurements.
class GenericRansacData {
 public:
  GenericRansacData(const std::vector<const double*>& data_points,
                    const std::vector<int>& num_measurements_per_datum);

  int NumData() const { return num_data_; }
  int GetMinNumMeasurementsPerDatum() const { return min_measurements_per_data_point_; }
  const double* Datum(int i) const { return data_points_[i]; }

 private:
  int num_data_;
  int min_measurements_per_data_point_;
  std::vector<const double*> data_points_;
};

// Sum of the inlier costs plus the threshold for every outlier; lower is better. A cost that is
// not a number counts as an outlier.
class TruncatedCostScore {
 public:
  explicit TruncatedCostScore(double threshold) : threshold(threshold) {}
  void Reset() {
    total = 0.0;
    inliers.clear();
  }
  void Add(int j, double cost) {
    if (cost < threshold) {
      total += cost;
      inliers.push_back(j);
    } else {
      total += threshold;
    }
  }
  bool IsBetterThan(const TruncatedCostScore& other) const { return total < other.total; }
  // The score that any scored hypothesis beats.
  void SetWorst() {
    total = std::numeric_limits<double>::max();
    inliers.clear();
  }

  double threshold;
  double total = 0.0;
  std::vector<int> inliers;
};

// The number of datums with a cost strictly below the threshold; more is better.
class InlierCountScore {
 public:
  explicit InlierCountScore(double threshold) : threshold(threshold) {}
  void Reset() { inliers.clear(); }
  void Add(int j, double cost) {
    if (cost < threshold) inliers.push_back(j);
  }
  bool IsBetterThan(const InlierCountScore& other) const {
    return inliers.size() > other.inliers.size();
  }
  void SetWorst() { inliers.clear(); }

  double threshold;
  std::vector<int> inliers;
};

template <typename HypothesisGenerator, typename DatumEvaluator, typename Score>
class GenericRansac {
 public:
  static constexpr int kMinimalSampleSize = HypothesisGenerator::kMinimalSampleSize;

  GenericRansac() = default;
  GenericRansac(const HypothesisGenerator& generator, const DatumEvaluator& evaluator)
      : hypothesis_generator_(generator), datum_evaluator_(evaluator) {}

  // True when the best hypothesis has at least kMinimalSampleSize inliers. The result always
  // holds the number of iterations run and, when a hypothesis was scored, the best one.
  template <typename Data>
  bool Estimate(int seed, const Data& data, const RansacIterationCriterion& criterion,
                RansacResult* result, double threshold) {
    CHECK_NOTNULL(result);
    result->best_hypothesis_.clear();
    result->inliers.clear();
    result->num_iterations = 0;
    if (!CheckDataCompatibility(data)) return false;

    const int num_data = data.NumData();
    std::vector<int> sample_indices(kMinimalSampleSize);
    std::vector<const double*> sample(kMinimalSampleSize);
    uint32_t state = static_cast<uint32_t>(seed);
    Score best(threshold);
    best.SetWorst();
    Score current(threshold);
    int most_inliers_seen = 0;
    int bound = criterion.NumRequiredIterations(0);
    while (result->num_iterations < bound) {
      SampleIndices(num_data, kMinimalSampleSize, &state, &sample_indices);
      for (int i = 0; i < kMinimalSampleSize; ++i) sample[i] = data.Datum(sample_indices[i]);
      hypothesis_generator_.Generate(sample, &hypotheses_);
      for (const std::vector<double>& h : hypotheses_) {
        current.Reset();
        for (int j = 0; j < num_data; ++j) current.Add(j, datum_evaluator_.Cost(data.Datum(j), h));
        if (!current.IsBetterThan(best)) continue;
        std::swap(best, current);
        result->best_hypothesis_ = h;
        const int k = static_cast<int>(best.inliers.size());
        if (k > most_inliers_seen) {
          bound = std::min(bound, criterion.NumRequiredIterations(k));
          most_inliers_seen = k;
        }
      }
      ++result->num_iterations;
    }
    result->inliers = best.inliers;
    return static_cast<int>(result->inliers.size()) >= kMinimalSampleSize;
  }

  // Fatal when a datum carries fewer measurements than the generator or the evaluator reads;
  // false when there are fewer datums than one minimal sample.
  template <typename Data>
  bool CheckDataCompatibility(const Data& data) const {
    const int m = data.GetMinNumMeasurementsPerDatum();
    CHECK(data.GetMinNumMeasurementsPerDatum() >=
          hypothesis_generator_.GetNumRequiredMeasurementsPerDatum())
        << "Minimal number of measurements of data (" << m << ") differs from"
        << " required number for the hypothesis generator ("
        << hypothesis_generator_.GetNumRequiredMeasurementsPerDatum() << ")";
    CHECK(data.GetMinNumMeasurementsPerDatum() >=
          datum_evaluator_.GetNumRequiredMeasurementsPerDatum())
        << "Minimal number of measurements of data (" << m << ") differs from"
        << " required number for the datum evaluator ("
        << datum_evaluator_.GetNumRequiredMeasurementsPerDatum() << ")";
    return data.NumData() >= kMinimalSampleSize;
  }

  HypothesisGenerator& hypothesis_generator() { return hypothesis_generator_; }

 private:
  HypothesisGenerator hypothesis_generator_;
  DatumEvaluator datum_evaluator_;
  std::vector<std::vector<double>> hypotheses_;
};

}  // namespace ransac

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_GENERIC_RANSAC_GENERIC_RANSAC_H_
