/*
 * Constructs feature records: one stamped with the steady clock, which is unrelated to wall time,
 * the other sized by keypoint count.
 */
#include "base/engine_data/feature_measurements.h"

#include <chrono>

namespace engine_data {

FeatureMeasurements::FeatureMeasurements()
    : creation_time_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count()) {}

UndistortedFeatureMeasurements::UndistortedFeatureMeasurements(int num_points)
    : undistorted_measurements(2, num_points), valid_undistorted_measurements(num_points, 0) {}

}  // namespace engine_data
