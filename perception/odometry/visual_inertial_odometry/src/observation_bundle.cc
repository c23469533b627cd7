/*
 * Builds, recycles and queries the record that gathers one feature's measurements, and sums
 * feature-usage counts. A bundle starts with room reserved by type and two identity camera poses;
 * Reset returns a used one to those values under a new type, and IsObservedInAllKeyframes reads
 * the clone indices gathered since. The counters are independent of the bundles.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/observation_bundle.h"

#include <bitset>

#include "base/logging/logging.h"

namespace visual_inertial_odometry {

ObservationBundle::ObservationBundle(int type) : type(type) {
  // A window feature can be seen in 5 keyframes by 2 cameras; a landmark in one keyframe.
  const size_t capacity = type == kSlidingWindowFeature ? 10 : 2;
  track_measurements.reserve(capacity);
  image_measurement.reserve(capacity);
  clone_index.reserve(capacity);
  image_record_values.reserve(capacity);
  camera_index.reserve(capacity);
  pose.reserve(capacity);
  Pose7d identity;
  identity << 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0;
  camera_poses.assign(2, identity);
}

// clear() keeps each vector's capacity, so refilling a recycled bundle rarely allocates; one built
// for a landmark grows past 2 on demand. A new member must be reset here too, or its old value
// leaks into the next feature.
void ObservationBundle::Reset(int new_type) {
  track_measurements.clear();
  image_measurement.clear();
  clone_index.clear();
  image_record_values.clear();
  camera_index.clear();
  pose.clear();
  id = 0;
  base_clone_index = 0;
  base_camera_index = 0;
  map_landmark_position.setZero();
  landmark = InverseDepthLandmark();
  reused_point = false;
  use = false;
  Pose7d identity;
  identity << 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0;
  camera_poses.assign(2, identity);
  track_flag = false;
  slam_candidate = false;
  status = kStatusNotProcessed;
  type = new_type;
  eliminated_rows.resize(0, 0);
  eliminated_feature_block.setZero();
  eliminated_residuals.setZero();
  landmark_covariance.setZero();
}

// Each index sets one bit, so order and repeats from a second camera do not matter. An empty list
// gives false.
bool ObservationBundle::IsObservedInAllKeyframes() const {
  std::bitset<engine_data::kNumberOfKeyframes> seen;
  for (const int index : clone_index) {
    CHECK(index < engine_data::kNumberOfKeyframes)
        << "Invalid clone index found inside bundle. Value is " << index;
    seen.set(index);
  }
  return seen.all();
}

std::shared_ptr<ObservationBundle> MakeObservationBundle(int type) {
  // Object and reference count share one allocation; Eigen's allocator gives it the alignment that
  // fixed-size Eigen members need.
  return std::allocate_shared<ObservationBundle>(Eigen::aligned_allocator<ObservationBundle>(),
                                                 type);
}

FeatureUsageCounters& FeatureUsageCounters::operator+=(const FeatureUsageCounters& other) {
  for (auto [mine, theirs] : {std::make_pair(&used_features, &other.used_features),
                              std::make_pair(&processed_features, &other.processed_features),
                              std::make_pair(&used_observations, &other.used_observations)}) {
    mine->all += theirs->all;
    // The left side decides: a one-camera record takes only the totals, even from a stereo one.
    if (!two_cameras) continue;
    mine->first_camera += theirs->first_camera;
    mine->second_camera += theirs->second_camera;
    mine->stereo += theirs->stereo;
  }
  return *this;
}

std::vector<std::string> FeatureUsageCounters::Publish() const {
  std::vector<std::string> names = {" Total number of features processed"};
  if (two_cameras) {
    names.push_back(" Number of features in the first camera processed");
    names.push_back(" Number of features in the second camera processed");
    names.push_back(" Number of features in the stereo camera processed");
  }
  return names;
}

}  // namespace visual_inertial_odometry
