#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/observation_bundle.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace visual_inertial_odometry {
namespace {

TEST(ObservationBundleTest, ObservedInAllKeyframes) {
  struct Case {
    std::vector<int> clone_index;
    bool expected;
  };
  const Case cases[] = {
      {{4, 3, 2, 1, 0}, true},
      {{0, 2, 4, 1, 3, 3, 0}, true},  // any order, repeats allowed
      {{4, 4, 3, 2, 1}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    ObservationBundle bundle(ObservationBundle::kSlidingWindowFeature);
    bundle.clone_index = c.clone_index;
    EXPECT_EQ(bundle.IsObservedInAllKeyframes(), c.expected) << c.clone_index.size();
  }
}

TEST(ObservationBundleDeathTest, CloneIndexOutsideTheWindowDies) {
  ObservationBundle bundle(ObservationBundle::kSlidingWindowFeature);
  bundle.clone_index = {4, 3, 5};
  EXPECT_DEATH(bundle.IsObservedInAllKeyframes(),
               "Invalid clone index found inside bundle\\. Value is 5");
}

TEST(ObservationBundleTest, ConstructionAndAlignedAllocation) {
  const auto window = MakeObservationBundle(ObservationBundle::kSlidingWindowFeature);
  const auto slam = MakeObservationBundle(ObservationBundle::kSlamLandmark);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(window.get()) % 16, 0u);
  EXPECT_GE(window->image_measurement.capacity(), 10u);
  EXPECT_EQ(slam->image_measurement.capacity(), 2u);
  for (int i = 0; i < 3; ++i) slam->image_measurement.emplace_back(i, i);
  EXPECT_EQ(slam->image_measurement.size(), 3u);
  EXPECT_EQ(slam->status, ObservationBundle::kStatusNotProcessed);
  EXPECT_EQ(slam->type, ObservationBundle::kSlamLandmark);
  ASSERT_EQ(slam->camera_poses.size(), 2u);
  EXPECT_EQ(slam->camera_poses[1], (Pose7d() << 0, 0, 0, 1, 0, 0, 0).finished());
}

TEST(FeatureUsageCountersTest, OneCameraRecordAddsTotalsOnly) {
  FeatureUsageCounters stereo(true);
  stereo.used_features = {5, 1, 2, 2};
  stereo.processed_features = {7, 2, 2, 3};
  stereo.used_observations = {20, 4, 6, 10};

  FeatureUsageCounters mono(false);
  mono += stereo;
  mono += stereo;
  EXPECT_EQ(mono.used_features.all, 10);
  EXPECT_EQ(mono.processed_features.all, 14);
  EXPECT_EQ(mono.used_observations.all, 40);
  EXPECT_EQ(mono.used_features.first_camera + mono.processed_features.stereo +
                mono.used_observations.second_camera,
            0);
  EXPECT_EQ(mono.Publish().size(), 1u);

  FeatureUsageCounters both(true);
  both += stereo;
  EXPECT_EQ(both.used_observations.stereo, 10);
  EXPECT_EQ(both.processed_features.first_camera, 2);
  EXPECT_EQ(both.Publish().back(), " Number of features in the stereo camera processed");
}

}  // namespace
}  // namespace visual_inertial_odometry
