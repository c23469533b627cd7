/*
 * Checks the descriptor store, the per-image and per-frame records, and the default flag values.
 * The store tests follow bytes through resizing, copying and swapping, while the record tests
 * compare freshly built objects with their documented empty state. Failed preconditions are fatal,
 * so they are exercised as death tests whose patterns match the logged message.
 */
#include "base/engine_data/feature_measurements.h"

#include <cstring>

#include "base/engine_data/feature_detection_and_tracking.h"
#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "gtest/gtest.h"

namespace engine_data {
namespace {

TEST(BinaryFeatureStore, ResizeZeroesAndAddressesDescriptors) {
  BinaryFeatureStore store(64, 10);
  EXPECT_EQ(store.Size(), 0);
  EXPECT_EQ(store.DescriptorSize(), 64);
  store.Resize(3);
  EXPECT_EQ(store.Size(), 3);
  for (int i = 0; i < 3; ++i) {
    for (int b = 0; b < 64; ++b) EXPECT_EQ(store.GetDescriptor(i)[b], 0);
  }
  // Two strides of 64 bytes give 128, which shows that no padding sits between descriptors.
  EXPECT_EQ(store.GetDescriptor(2) - store.GetDescriptor(0), 128);
  // Index 3 is the first one past the end, so both operands print as 3. The statement runs in a
  // child process, which leaves this store usable below.
  EXPECT_DEATH(store.GetDescriptor(3), "Check failed: index < num_features_ \\(3 vs. 3\\)");
  EXPECT_DEATH(store.GetDescriptor(-1), "Check failed: index >= 0");

  // Growing keeps what was there and zeroes the new bytes.
  store.GetDescriptor(2)[63] = 0xab;
  // Five descriptors take 320 bytes, within the 640 reserved at construction. Pointers are still
  // fetched again after the call, as growth beyond the reserve would move the buffer.
  store.Resize(5);
  EXPECT_EQ(store.GetDescriptor(2)[63], 0xab);
  EXPECT_EQ(store.GetDescriptor(4)[0], 0);
}

TEST(BinaryFeatureStore, ResetClearCopyAndSwap) {
  // With nothing reserved, Resize has to allocate by itself.
  BinaryFeatureStore store(32, 0);
  store.Resize(2);
  std::memset(store.GetDescriptor(1), 7, 32);

  BinaryFeatureStore copy;
  copy = store;
  EXPECT_EQ(copy.Size(), 2);
  EXPECT_EQ(copy.DescriptorSize(), 32);
  EXPECT_EQ(copy.GetDescriptor(1)[31], 7);

  BinaryFeatureStore other(64, 0);
  other.Resize(1);
  // The descriptor size must travel with the bytes: store goes from 2 descriptors of 32 to 1 of
  // 64, and other the reverse. Keeping the old sizes would make index 1 of other point at byte 64,
  // the end of its buffer.
  store.Swap(&other);
  EXPECT_EQ(store.Size(), 1);
  EXPECT_EQ(store.DescriptorSize(), 64);
  EXPECT_EQ(other.Size(), 2);
  EXPECT_EQ(other.GetDescriptor(1)[0], 7);

  other.Clear();
  EXPECT_EQ(other.Size(), 0);
  EXPECT_EQ(other.DescriptorSize(), 32);

  // The copy still holds two 32-byte descriptors here, so this covers Reset on a filled store.
  copy.Reset(64, 100);
  EXPECT_EQ(copy.Size(), 0);
  EXPECT_EQ(copy.DescriptorSize(), 64);

  EXPECT_DEATH(store.Swap(&store), "Check failed: other != this");
  EXPECT_DEATH(store.Swap(nullptr), "'other' Must be non NULL");
}

TEST(FeatureMeasurements, EmptyRecord) {
  FeatureMeasurements features;
  EXPECT_FALSE(features.id.IsValid());
  EXPECT_EQ(features.camera_id, 0);
  EXPECT_EQ(features.frame_index, -1);
  EXPECT_EQ(features.timestamp, 0.0);
  EXPECT_EQ(features.ready_time_ns, 0);
  EXPECT_GT(features.creation_time_ns, 0);
  EXPECT_EQ(features.measurements.cols(), 0);
  EXPECT_TRUE(features.feature_ids.empty());
  EXPECT_EQ(features.descriptors.Size(), 0);

  UndistortedFeatureMeasurements sized(4);
  EXPECT_EQ(sized.undistorted_measurements.cols(), 4);
  EXPECT_EQ(sized.valid_undistorted_measurements.size(), 4u);
  // The sizing constructor leaves the previous positions at zero columns, even though the current
  // ones have four.
  EXPECT_EQ(sized.previous_undistorted_measurements.cols(), 0);
}

TEST(FeatureTracksAndIMUMeasurements, MadeForTwoCameras) {
  FeatureTracksAndIMUMeasurements tracks(2);
  ASSERT_EQ(tracks.statistics.camera_motions.size(), 2u);
  EXPECT_TRUE(tracks.statistics.camera_motions[0].IsIdentity());
  EXPECT_TRUE(tracks.statistics.camera_motions[1].IsIdentity());
  ASSERT_EQ(tracks.feature_measurements.size(), 2u);
  ASSERT_EQ(tracks.undistorted_feature_measurements.size(), 2u);
  EXPECT_EQ(tracks.statistics.num_inlier_matches, 0);
  EXPECT_EQ(tracks.statistics.ransac_iterations, 0);
  EXPECT_EQ(tracks.num_temporal_matches, 0);
  EXPECT_EQ(tracks.processing_time, 0.0);
  EXPECT_EQ(tracks.feature_measurements[1].frame_index, -1);

  // The two cameras are filled differently on purpose: camera 1 gets previous positions in the
  // distorted set, camera 0 only in the undistorted one. HasPreviousMeasurements looks at the
  // distorted set alone, hence false for camera 0.
  tracks.feature_measurements[1].previous_measurements.resize(2, 1);
  tracks.undistorted_feature_measurements[0].previous_undistorted_measurements.resize(2, 3);
  EXPECT_FALSE(tracks.HasPreviousMeasurements(0));
  EXPECT_TRUE(tracks.HasPreviousMeasurements(1));
  // Comparing addresses proves that the accessor returns the member itself and not an equal
  // matrix.
  EXPECT_EQ(&tracks.GetMeasurements(false, true, 1),
            &tracks.feature_measurements[1].previous_measurements);
  EXPECT_EQ(&tracks.GetMeasurements(true, true, 0),
            &tracks.undistorted_feature_measurements[0].previous_undistorted_measurements);
  EXPECT_EQ(&tracks.GetMeasurements(true, false, 1),
            &tracks.undistorted_feature_measurements[1].undistorted_measurements);
  EXPECT_DEATH(tracks.HasPreviousMeasurements(2),
               "Check failed: camera_index < feature_measurements.size\\(\\)");
  // The undistorted branch checks its own vector, so the message names a different one than above.
  EXPECT_DEATH(tracks.GetMeasurements(true, false, 2),
               "Check failed: camera_index < undistorted_feature_measurements.size\\(\\)");
}

TEST(FeatureFlags, Defaults) {
  // These expectations hold only while nothing in the test process has overridden the flags.
  EXPECT_EQ(FLAGS_quarlo_feature_descriptor, "lens_invariant_ocvfreak");
  EXPECT_EQ(FLAGS_quarlo_feature_detector, "lens_invariant_ocvfreak");
  EXPECT_EQ(FLAGS_max_number_of_descriptors_to_extract, 800);
  EXPECT_EQ(FLAGS_max_number_of_klt_features_to_track, 200u);
  EXPECT_EQ(FLAGS_number_of_octaves, 4);
  EXPECT_FALSE(FLAGS_use_30hz_klt_on_DoG);
  EXPECT_EQ(FLAGS_offline_feature_detection_frequency, 10u);
  EXPECT_TRUE(FLAGS_use_gyro_based_matcher);
  EXPECT_FALSE(FLAGS_use_memory_optimized_cpu_DoG);
  EXPECT_FALSE(FLAGS_use_optimized_cpu_feature_extraction);
}

}  // namespace
}  // namespace engine_data
