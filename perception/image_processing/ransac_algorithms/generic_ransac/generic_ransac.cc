/*
 * Draws the minimal samples for the RANSAC loop and wraps datums that the caller keeps alive. The
 * sampler's only state is the caller's seed, so passing the same variable again continues one
 * repeatable sequence.
 */
#include "perception/image_processing/ransac_algorithms/generic_ransac/generic_ransac.h"

#include <algorithm>
#include <limits>

namespace ransac {

void SampleIndices(int num_data, int num_samples, uint32_t* seed,
                   std::vector<int>* sample_indices) {
  CHECK_NOTNULL(sample_indices);
  CHECK_NOTNULL(seed);
  // The cast turns a negative count into a huge one, which fails here.
  CHECK(static_cast<unsigned int>(num_samples) <= sample_indices->size());
  CHECK_LE(num_samples, num_data);  // otherwise no set of distinct indices exists
  std::vector<int>& out = *sample_indices;
  for (int i = 0; i < num_samples; ++i) {
    bool repeated;
    do {
      *seed = *seed * 214013u + 2531011u;
      // Keeps 15 bits, hence values from 0 to 32767.
      const int r = static_cast<int>((*seed >> 16) & 0x7FFFu);
      out[i] = r % num_data;
      repeated = false;
      // Only the repeated entry is redrawn; earlier ones stay.
      for (int j = 0; j < i; ++j) repeated = repeated || out[j] == out[i];
    } while (repeated);
  }
}

GenericRansacData::GenericRansacData(const std::vector<const double*>& data_points,
                                     const std::vector<int>& num_measurements_per_datum)
    : num_data_(static_cast<int>(data_points.size())),
      min_measurements_per_data_point_(std::numeric_limits<int>::max()),
      data_points_(data_points) {
  CHECK(data_points.size() == num_measurements_per_datum.size());
  for (size_t i = 0; i < data_points.size(); ++i) {
    CHECK_NOTNULL(data_points[i]);
    min_measurements_per_data_point_ =
        std::min(min_measurements_per_data_point_, num_measurements_per_datum[i]);
  }
  // With no datums the minimum is still the largest int, so an empty set passes.
  CHECK(min_measurements_per_data_point_ > 0);
}

}  // namespace ransac
