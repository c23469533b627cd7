/*
 * Checks the buffer's ordering, trimming, popping and plotting on short lists of timestamps.
 * Expectations mostly compare the times still held, oldest first, which shows which samples
 * survived. The null-pointer cases sit in a DeathTest suite, which googletest runs ahead of the
 * other suites.
 */
#include "perception/imu_processing/imu_toolbox/imu_data_buffer.h"

#include "base/engine_data/vio_status.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "perception/imu_processing/imu_toolbox/testing/imu_test_samples.h"

namespace imu_toolbox {
namespace {

using ::testing::ElementsAre;
using testing_samples::Sample;
using testing_samples::Samples;
using testing_samples::Times;

TEST(ImuDataBuffer, KeepsStrictlyIncreasingTimes) {
  ImuDataBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  // The first 1.0 enters the empty buffer, the second ties with it and 0.5 is older, so both are
  // dropped; 2.0 is then accepted.
  buffer.AddIfNewer(Samples({1.0, 1.0, 0.5, 2.0}));
  EXPECT_THAT(Times(buffer), ElementsAre(1.0, 2.0));
  // Newer than the oldest sample but not than the newest, 2.0, so it is dropped, not inserted
  // between them.
  buffer.AddIfNewer(Sample(1.5));
  EXPECT_EQ(buffer.size(), 2u);
  EXPECT_EQ(buffer.oldest().timestamp, 1.0);
  EXPECT_EQ(buffer.newest().timestamp, 2.0);
  EXPECT_EQ(buffer.newest().gyro.measurement, Eigen::Vector3d(2, 4, 6));
}

TEST(ImuDataBuffer, DiscardUpToTakesAMicrosecondMore) {
  ImuDataBuffer buffer;
  buffer.AddIfNewer(Samples({0.9, 1.0, 1.0000005, 1.1}));
  // The limit is 1.000001, so 1.0000005 goes along with 0.9 and 1.0.
  buffer.DiscardUpTo(1.0);
  EXPECT_THAT(Times(buffer), ElementsAre(1.1));
  buffer.DiscardUpTo(5.0);
  EXPECT_TRUE(buffer.empty());
  buffer.DiscardUpTo(5.0);
  EXPECT_TRUE(buffer.empty());
}

TEST(ImuDataBuffer, PopFront) {
  ImuDataBuffer buffer;
  engine_data::ImuMeasurement out = Sample(42);
  buffer.PopFront(&out);
  EXPECT_EQ(out.timestamp, 42) << "an empty buffer leaves the output alone";
  buffer.AddIfNewer(Samples({1, 2}));
  buffer.PopFront(&out);
  EXPECT_EQ(out.timestamp, 1);
  EXPECT_EQ(out.accel.measurement, Sample(1).accel.measurement);
  EXPECT_THAT(Times(buffer), ElementsAre(2));
}

TEST(ImuDataBuffer, PlotsOnlyAcceptedSamples) {
  ImuDataBuffer buffer;
  buffer.AddIfNewer(Sample(1.0));
  engine_data::VioDebugData debug;
  // 0.5 and 1.0 are not newer than the held 1.0, and 1.2 arrives after 1.5, so only 1.5 and 2.0
  // are added and plotted.
  buffer.AddIfNewerWithDebugData(Samples({0.5, 1.0, 1.5, 1.2, 2.0}), &debug);
  EXPECT_THAT(Times(buffer), ElementsAre(1.0, 1.5, 2.0));
  for (int axis = 0; axis < 3; ++axis) {
    const auto& gyro = debug.gyro_plot.series[axis];
    const auto& accel = debug.accel_plot.series[axis];
    ASSERT_EQ(gyro.count, 2) << axis;
    ASSERT_EQ(accel.count, 2) << axis;
    // Plot points are (slot position, value).
    EXPECT_EQ(gyro.points[1], static_cast<float>(Sample(1.5).gyro.measurement(axis)));
    // Each point takes two entries, so the second point's value is at index 3.
    EXPECT_EQ(gyro.points[3], static_cast<float>(Sample(2.0).gyro.measurement(axis)));
    EXPECT_EQ(accel.points[1], static_cast<float>(Sample(1.5).accel.measurement(axis)));
    EXPECT_EQ(accel.points[3], static_cast<float>(Sample(2.0).accel.measurement(axis)));
  }
  EXPECT_EQ(debug.rotation_rate_plot.series[0].count, 0);
}

TEST(ImuDataBufferDeathTest, NullOutputsAreFatal) {
  ImuDataBuffer buffer;
  EXPECT_DEATH(buffer.AddIfNewerWithDebugData(Samples({1}), nullptr),
               "'vio_debug_data' Must be non NULL");
  // The null check precedes the empty check, so this dies even though the buffer holds nothing.
  EXPECT_DEATH(buffer.PopFront(nullptr), "'imu_measurement' Must be non NULL");
}

}  // namespace
}  // namespace imu_toolbox
