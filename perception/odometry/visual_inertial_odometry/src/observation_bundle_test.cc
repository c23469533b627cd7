/*
 * Checks the bundle's keyframe test, its allocation and its reuse, and the adding of usage
 * counters. The reuse test fills a bundle through Dirty, resets it and compares it member by
 * member with a newly built one, so the constructor serves as the reference for Reset. The counter
 * test adds the same stereo record to a one-camera and a two-camera total to show that the
 * receiving side picks the fields.
 */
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
  // 4 and 3 pass the check; 5 is the first index past a five-keyframe window, whose valid indices
  // are 0 to 4.
  bundle.clone_index = {4, 3, 5};
  // The death test runs the call in a child process, so the abort raised by CHECK does not end the
  // test program.
  EXPECT_DEATH(bundle.IsObservedInAllKeyframes(),
               "Invalid clone index found inside bundle\\. Value is 5");
}

TEST(ObservationBundleTest, ConstructionAndAlignedAllocation) {
  const auto window = MakeObservationBundle(ObservationBundle::kSlidingWindowFeature);
  const auto slam = MakeObservationBundle(ObservationBundle::kSlamLandmark);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(window.get()) % 16, 0u);
  EXPECT_GE(window->image_measurement.capacity(), 10u);
  EXPECT_EQ(slam->image_measurement.capacity(), 2u);
  // Three entries go into a bundle with room for two: the reserved capacity is a starting size,
  // not a limit.
  for (int i = 0; i < 3; ++i) slam->image_measurement.emplace_back(i, i);
  EXPECT_EQ(slam->image_measurement.size(), 3u);
  EXPECT_EQ(slam->status, ObservationBundle::kStatusNotProcessed);
  EXPECT_EQ(slam->type, ObservationBundle::kSlamLandmark);
  ASSERT_EQ(slam->camera_poses.size(), 2u);
  EXPECT_EQ(slam->camera_poses[1], (Pose7d() << 0, 0, 0, 1, 0, 0, 0).finished());
}

// Every member written, so that one left out of Reset shows.
void Dirty(ObservationBundle* b) {
  // Values written here must differ from those of a new bundle, otherwise a member forgotten in
  // Reset would still compare equal.
  b->track_measurements.emplace_back(0.1, 0.2);
  b->image_measurement.emplace_back(10.0, 20.0);
  b->clone_index.push_back(3);
  b->image_record_values.push_back(7);
  b->camera_index.push_back(1);
  b->pose.push_back(Pose7d::Constant(0.5));
  b->id = 42;
  b->base_clone_index = 3;
  b->base_camera_index = 1;
  b->map_landmark_position.setConstant(2.0);
  b->landmark.alpha_beta_rho.setConstant(0.3);
  b->landmark.base_orientation.setConstant(0.5);
  b->landmark.base_position.setConstant(4.0);
  b->landmark.anchor_index = 1;
  b->reused_point = true;
  b->use = true;
  // One pose instead of two, so Reset has to restore the count as well as the values.
  b->camera_poses.assign(1, Pose7d::Constant(0.25));
  b->track_flag = true;
  b->slam_candidate = true;
  b->status = 1;
  b->eliminated_rows.setOnes(3, 103);
  b->eliminated_feature_block.setIdentity();
  b->eliminated_residuals.setOnes();
  b->landmark_covariance.setIdentity();
}

TEST(ObservationBundleTest, ResetBundleEqualsANewOne) {
  for (int type : {ObservationBundle::kSlidingWindowFeature, ObservationBundle::kSlamLandmark,
                   ObservationBundle::kMapLandmark}) {
    const ObservationBundle fresh(type);
    ObservationBundle b(ObservationBundle::kSlidingWindowFeature);
    Dirty(&b);
    // Compared with itself, not with the new bundle: b reserved room for a window feature, while a
    // new landmark bundle reserves only 2.
    const size_t capacity = b.image_measurement.capacity();
    b.Reset(type);
    EXPECT_TRUE(b.track_measurements.empty() && b.image_measurement.empty() &&
                b.clone_index.empty() && b.image_record_values.empty() &&
                b.camera_index.empty() && b.pose.empty());
    EXPECT_EQ(b.image_measurement.capacity(), capacity);
    EXPECT_EQ(b.id, fresh.id);
    EXPECT_EQ(b.base_clone_index, fresh.base_clone_index);
    EXPECT_EQ(b.base_camera_index, fresh.base_camera_index);
    EXPECT_EQ(b.map_landmark_position, fresh.map_landmark_position);
    EXPECT_EQ(b.landmark.alpha_beta_rho, fresh.landmark.alpha_beta_rho);
    EXPECT_EQ(b.landmark.base_orientation, fresh.landmark.base_orientation);
    EXPECT_EQ(b.landmark.base_position, fresh.landmark.base_position);
    EXPECT_EQ(b.landmark.anchor_index, fresh.landmark.anchor_index);
    EXPECT_EQ(b.reused_point, fresh.reused_point);
    EXPECT_EQ(b.use, fresh.use);
    EXPECT_TRUE(b.camera_poses == fresh.camera_poses);
    EXPECT_EQ(b.track_flag, fresh.track_flag);
    EXPECT_EQ(b.slam_candidate, fresh.slam_candidate);
    EXPECT_EQ(b.status, fresh.status);
    // Dirty leaves the type alone; the two landmark types, unlike the one b was built with, are
    // what show that Reset stores its argument.
    EXPECT_EQ(b.type, type);
    // The size is enough here: Dirty left 3 x 103 = 309 coefficients, and an emptied matrix has
    // none to compare.
    EXPECT_EQ(b.eliminated_rows.size(), fresh.eliminated_rows.size());
    EXPECT_EQ(b.eliminated_feature_block, fresh.eliminated_feature_block);
    EXPECT_EQ(b.eliminated_residuals, fresh.eliminated_residuals);
    EXPECT_EQ(b.landmark_covariance, fresh.landmark_covariance);
  }
}

TEST(FeatureUsageCountersTest, OneCameraRecordAddsTotalsOnly) {
  FeatureUsageCounters stereo(true);
  stereo.used_features = {5, 1, 2, 2};
  stereo.processed_features = {7, 2, 2, 3};
  stereo.used_observations = {20, 4, 6, 10};

  FeatureUsageCounters mono(false);
  mono += stereo;
  mono += stereo;
  // Two additions of the same record: 5 + 5, 7 + 7 and 20 + 20.
  EXPECT_EQ(mono.used_features.all, 10);
  EXPECT_EQ(mono.processed_features.all, 14);
  EXPECT_EQ(mono.used_observations.all, 40);
  // One per-camera field from each of the three counters. The added values are all positive, so
  // nothing can cancel and a zero sum means that none of them was touched.
  EXPECT_EQ(mono.used_features.first_camera + mono.processed_features.stereo +
                mono.used_observations.second_camera,
            0);
  EXPECT_EQ(mono.Publish().size(), 1u);

  FeatureUsageCounters both(true);
  both += stereo;
  EXPECT_EQ(both.used_observations.stereo, 10);
  EXPECT_EQ(both.processed_features.first_camera, 2);
  // The stereo label comes last, after the total and the two single cameras.
  EXPECT_EQ(both.Publish().back(), " Number of features in the stereo camera processed");
}

}  // namespace
}  // namespace visual_inertial_odometry
