/*
 * Drives the manager with samples whose readings are linear in time and compares mostly
 * timestamps, since these show which samples were kept, dropped or interpolated. The usual
 * sequence is to fill the buffer, call CollectUntil once without an id to record the start, set an
 * id and collect up to the end. The tests cover single and chained collections, selection without
 * collecting, trimming, out-of-order batches and the fatal preconditions.
 */
#include "perception/imu_processing/imu_toolbox/imu_measurements_manager.h"

#include <cmath>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "perception/imu_processing/imu_toolbox/testing/imu_test_samples.h"

namespace imu_toolbox {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_samples::Sample;
using testing_samples::Samples;
using testing_samples::Times;

generic::UniqueId ValidId() { return generic::UniqueId(1, 2); }

TEST(ImuMeasurementsManager, CollectUntilWithoutAnIdOnlyRecordsTheTime) {
  ImuMeasurementsManager manager;
  EXPECT_TRUE(std::isnan(manager.previous_timestamp()));
  manager.AddImuMeasurements(Samples({0.99, 1.02}));
  // No id has been set, so the call returns before any buffer check or trimming, and both samples
  // stay available for a later collection.
  manager.CollectUntil(1.0);
  EXPECT_EQ(manager.previous_timestamp(), 1.0);
  EXPECT_TRUE(manager.collected_imu_measurements().empty());
  EXPECT_THAT(Times(manager.imu_measurements_buffer()), ElementsAre(0.99, 1.02));
}

// Every collection holds a sample at its start (interpolated), the real samples in
// (previous, current] and a sample at the current time (real or interpolated); the covering
// selection holds the samples around an interval, with the first repeated at its start when the
// buffer begins inside it.
TEST(ImuMeasurementsManager, CollectAndSelectTable) {
  // In the first row, 1.0 is interpolated between 0.99 and 1.02, and the real sample at 1.10 makes
  // an interpolated end unnecessary. Trimming at 1.1 then counts three older samples and erases
  // two, leaving 1.06 as the start of the next interval. In the second row nothing lies at 1.1, so
  // that sample comes from 1.09 and 1.12.
  const struct {
    const char* what;
    std::vector<double> buffer;
    double t0, t1;
    std::vector<double> collected;       // CollectUntil(t1) after the time t0 was recorded
    std::vector<double> buffer_after;    // what CollectUntil leaves buffered
    std::vector<double> between;         // GetImuMeasurementsBetween(t0, t1) on the full buffer
  } cases[] = {
      {"real sample at the end", {0.99, 1.02, 1.06, 1.10, 1.14}, 1.0, 1.1,
       {1.0, 1.02, 1.06, 1.10}, {1.06, 1.10, 1.14}, {0.99, 1.02, 1.06, 1.10}},
      {"interpolated end", {0.99, 1.02, 1.09, 1.12}, 1.0, 1.1,
       {1.0, 1.02, 1.09, 1.1}, {1.09, 1.12}, {0.99, 1.02, 1.09, 1.12}},
      {"selection around the interval", {0.98, 1.01, 1.03, 1.07}, 1.0, 1.05,
       {1.0, 1.01, 1.03, 1.05}, {1.03, 1.07}, {0.98, 1.01, 1.03, 1.07}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<engine_data::ImuMeasurement> samples;
    for (double t : c.buffer) samples.push_back(Sample(t));
    ImuMeasurementsManager manager;
    manager.AddImuMeasurements(samples);
    // The selection is checked first because CollectUntil trims the buffer, and the sample before
    // t0 would be gone afterwards.
    EXPECT_THAT(Times(manager.GetImuMeasurementsBetween(c.t0, c.t1)),
                ElementsAreArray(c.between));

    // Without an id this only stores t0 as the start; the id set next makes the second call
    // collect.
    manager.CollectUntil(c.t0);
    manager.SetId(ValidId());
    manager.CollectUntil(c.t1);
    const auto& collected = manager.collected_imu_measurements();
    EXPECT_THAT(Times(collected), ElementsAreArray(c.collected));
    // The readings are linear in time, so interpolated samples match the same function.
    for (const auto& m : collected) {
      EXPECT_NEAR((m.gyro.measurement - Sample(m.timestamp).gyro.measurement).norm(), 0.0, 1e-12);
    }
    EXPECT_THAT(Times(manager.imu_measurements_buffer()), ElementsAreArray(c.buffer_after));
    EXPECT_EQ(manager.previous_timestamp(), c.t1);
  }
}

TEST(ImuMeasurementsManager, SelectionStartingInsideTheIntervalRepeatsTheFirstSample) {
  ImuMeasurementsManager manager;
  manager.AddImuMeasurements(Samples({1.02, 1.04, 1.08}));
  const auto between = manager.GetImuMeasurementsBetween(1.0, 1.05);
  EXPECT_THAT(Times(between), ElementsAre(1.0, 1.02, 1.04, 1.08));
  // The reading is held, not extrapolated: the added sample at 1.0 carries the gyro value of 1.02,
  // not the one the linear function gives at 1.0.
  EXPECT_EQ(between[0].gyro.measurement, Sample(1.02).gyro.measurement);
}

TEST(ImuMeasurementsManager, CollectionsContinueUntilCleared) {
  ImuMeasurementsManager manager;
  manager.AddImuMeasurements(Samples({0.9, 1.0, 1.1, 1.2, 1.3}));
  manager.CollectUntil(0.95);
  manager.SetId(ValidId());
  // Collects 0.95, 1.0 and 1.05, with both ends interpolated. The next call finds the vector
  // filled, so it adds no start sample and appends just 1.1 and 1.2; 1.05 therefore appears once.
  manager.CollectUntil(1.05);
  manager.CollectUntil(1.2);
  EXPECT_THAT(Times(manager.collected_imu_measurements()),
              ElementsAre(0.95, 1.0, 1.05, 1.1, 1.2));
  manager.ClearCollected();
  manager.AddImuMeasurements(Samples({1.4}));
  // The cleared vector needs a start sample again, at the remembered time 1.2. The real sample
  // there is not added a second time, because the copy loop takes only times strictly after the
  // start.
  manager.CollectUntil(1.35);
  EXPECT_THAT(Times(manager.collected_imu_measurements()), ElementsAre(1.2, 1.3, 1.35));

  manager.Reset();
  EXPECT_TRUE(manager.imu_measurements_buffer().empty());
  EXPECT_TRUE(std::isnan(manager.previous_timestamp()));
  manager.CollectUntil(7.0);  // the id is invalid again: only the time is recorded
  EXPECT_EQ(manager.previous_timestamp(), 7.0);
}

TEST(ImuMeasurementsManager, TrimKeepsTheNewestOlderSample) {
  ImuMeasurementsManager manager;
  manager.AddImuMeasurements(Samples({1, 2, 3, 4}));
  manager.TrimBufferUpTo(3.5);
  EXPECT_THAT(Times(manager.imu_measurements_buffer()), ElementsAre(3, 4));
  // No sample is older than 0.5, so the count is zero and nothing is erased.
  manager.TrimBufferUpTo(0.5);
  EXPECT_THAT(Times(manager.imu_measurements_buffer()), ElementsAre(3, 4));
  manager.set_previous_timestamp(3.2);
  EXPECT_EQ(manager.previous_timestamp(), 3.2);
}

// A batch whose samples are out of order keeps the buffer increasing, so a later collection
// finds the covering sample instead of failing its end check.
TEST(ImuMeasurementsManager, OlderSamplesInABatchAreDropped) {
  ImuMeasurementsManager manager;
  manager.AddImuMeasurements(Samples({1.0, 2.0}));
  // 1.5 is older than the buffered 2.0 and is dropped, 2.5 is kept, and 2.2 is then compared with
  // 2.5 and dropped. Had 2.2 been appended, the newest time would be 2.2 and the collection up to
  // 2.3 would fail.
  manager.AddImuMeasurements(Samples({1.5, 2.5, 2.2}));
  EXPECT_THAT(Times(manager.imu_measurements_buffer()), ElementsAre(1.0, 2.0, 2.5));
  EXPECT_EQ(manager.LatestTimestamp(), 2.5);
  manager.CollectUntil(1.0);
  manager.SetId(ValidId());
  manager.CollectUntil(2.3);
  EXPECT_THAT(Times(manager.collected_imu_measurements()), ElementsAre(1.0, 2.0, 2.3));
}

TEST(ImuMeasurementsManagerDeathTest, PreconditionsAreFatal) {
  // EXPECT_DEATH runs its statement in a child process, so ids and times set inside one block do
  // not carry over to the checks after it.
  ImuMeasurementsManager empty;
  EXPECT_DEATH(empty.LatestTimestamp(), "No IMU measurement is buffered");
  EXPECT_DEATH(
      {
        empty.CollectUntil(1.0);
        empty.SetId(ValidId());
        empty.CollectUntil(2.0);
      },
      "No IMU measurement is buffered to collect up to 2");
  EXPECT_DEATH(empty.SetId(generic::UniqueId()), HasSubstr("Check failed: id.IsValid() "));

  ImuMeasurementsManager manager;
  manager.AddImuMeasurements(Samples({1.0, 1.1, 1.2}));
  manager.SetId(ValidId());
  // An id is set but no start time, so the previous time is still NaN and the ordering check
  // fails.
  EXPECT_DEATH(manager.CollectUntil(1.1), "prev_ts < curr_ts");
  EXPECT_DEATH(
      {
        manager.set_previous_timestamp(0.5);
        manager.CollectUntil(1.1);
      },
      "imu_measurements_buffer_.front\\(\\).timestamp <= prev_ts");
  EXPECT_DEATH(
      {
        manager.set_previous_timestamp(1.0);
        manager.CollectUntil(1.3);
      },
      "imu_measurements_buffer_.back\\(\\).timestamp >= curr_ts");
  EXPECT_DEATH(manager.GetImuMeasurementsBetween(1.1, 1.0), "min_timestamp <= max_timestamp");
  EXPECT_DEATH(manager.GetImuMeasurementsBetween(1.0, 1.3),
               "imu_measurements_buffer_.back\\(\\).timestamp >= max_timestamp");
  // The single sample at 1.0 would satisfy the end check, so it is the size check that fires here.
  ImuMeasurementsManager one;
  one.AddImuMeasurements(Samples({1.0}));
  EXPECT_DEATH(one.GetImuMeasurementsBetween(0.5, 1.0), "imu_measurements_buffer_.size\\(\\) >= 2u");
  ImuMeasurementsManager late;
  late.AddImuMeasurements(Samples({2.0, 3.0}));
  // The buffer reaches past 1.5 and holds two samples, so the earlier checks pass; the selection
  // comes back empty because the interval ends before the first sample.
  EXPECT_DEATH(late.GetImuMeasurementsBetween(1.0, 1.5), "No buffered IMU measurement covers");
}

}  // namespace
}  // namespace imu_toolbox
