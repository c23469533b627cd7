/*
 * Checks how an IMU sample is interpolated between two neighbours, for whole samples and for
 * single gyro readings. Sample builds the neighbours and the expected results, so the tests
 * compare against the same rule that made the input. Two outcomes recur: a blend that fills in
 * only some fields, and a whole copy of the earlier input when both timestamps are equal. Times
 * outside the bracket are fatal for whole samples, while gyro readings report false and a log
 * entry.
 */
#include "base/engine_data/imu_measurement.h"

#include "android_stand_in/log_capture.h"
#include "base/engine_data/timestamp_constants.h"
#include "gtest/gtest.h"

namespace engine_data {
namespace {

// All readings are proportional to scale, so a linear blend of two samples equals Sample at the
// blended scale. The nine axis values differ, so a swapped axis or sensor shows up.
ImuMeasurement Sample(double t, double scale) {
  ImuMeasurement m;
  m.timestamp = t;
  m.accel.measurement << 1 * scale, 2 * scale, 3 * scale;
  m.gyro.measurement << 4 * scale, 5 * scale, 6 * scale;
  m.mag.measurement << 7 * scale, 8 * scale, 9 * scale;
  m.accel.timestamp = m.gyro.timestamp = m.mag.timestamp = m.accel_temp.timestamp = t;
  m.accel_temp.measurement << 30 * scale;
  return m;
}

TEST(ImuMeasurement, DefaultsAndFlag) {
  ImuMeasurement m;
  EXPECT_EQ(m.timestamp, 0.0);
  EXPECT_EQ(m.accel.sensor_type, 2);
  EXPECT_EQ(m.gyro.sensor_type, 3);
  EXPECT_EQ(m.mag.sensor_type, 4);
  EXPECT_EQ(m.accel_temp.sensor_type, 5);
  EXPECT_TRUE(m.gyro.measurement.isZero());
  for (uint8_t byte : m.gyro.raw_event) EXPECT_EQ(byte, 0);
  EXPECT_EQ(FLAGS_time_sync_integration_buffer, 0.01);
}

TEST(ImuMeasurement, InterpolationIsLinearAndExactAtTheEnds) {
  const ImuMeasurement previous = Sample(1.0, 1.0);
  const ImuMeasurement next = Sample(2.0, 3.0);
  struct Case {
    double t;
    double scale;
  };
  // The time 1.25 lies a quarter of the way from 1 to 2, so the scale is 1 + 0.25 * (3 - 1) = 1.5.
  for (const Case& c : {Case{1.0, 1.0}, Case{1.25, 1.5}, Case{2.0, 3.0}}) {
    const ImuMeasurement m = InterpolateImuMeasurement(previous, next, c.t);
    const ImuMeasurement expected = Sample(c.t, c.scale);
    EXPECT_EQ(m.timestamp, c.t);
    EXPECT_TRUE(m.accel.measurement.isApprox(expected.accel.measurement)) << c.t;
    EXPECT_TRUE(m.gyro.measurement.isApprox(expected.gyro.measurement)) << c.t;
    EXPECT_TRUE(m.mag.measurement.isApprox(expected.mag.measurement)) << c.t;
    // Reading times and temperature are not interpolated.
    EXPECT_EQ(m.gyro.timestamp, 0.0);
    EXPECT_EQ(m.accel_temp.measurement[0], 0.0);
  }
  // Exactness at the ends.
  EXPECT_EQ(InterpolateImuMeasurement(previous, next, 1.0).gyro.measurement,
            previous.gyro.measurement);
  EXPECT_EQ(InterpolateImuMeasurement(previous, next, 2.0).gyro.measurement,
            next.gyro.measurement);
}

TEST(ImuMeasurement, EqualTimestampsCopyThePreviousSampleWhole) {
  const ImuMeasurement previous = Sample(1.0, 1.0);
  // With no time between the samples a blend would divide by zero. The differing scales, 1 and 5,
  // reveal which sample was returned.
  const ImuMeasurement next = Sample(1.0, 5.0);
  const ImuMeasurement m = InterpolateImuMeasurement(previous, next, 1.0);
  EXPECT_EQ(m.gyro.measurement, previous.gyro.measurement);
  // The reading's own time and the temperature survive here, unlike in a blend, where they stay
  // zero.
  EXPECT_EQ(m.gyro.timestamp, 1.0);
  EXPECT_EQ(m.accel_temp.measurement[0], 30.0);
}

TEST(ImuMeasurement, InterpolationOutsideTheBracketIsFatal) {
  const ImuMeasurement previous = Sample(1.0, 1.0);
  const ImuMeasurement next = Sample(2.0, 3.0);
  // The message is matched as a regular expression, hence the escaped parentheses around the two
  // compared values.
  EXPECT_DEATH(InterpolateImuMeasurement(previous, next, 0.5),
               "Check failed: timestamp >= previous_imu_measurement.timestamp \\(0.5 vs. 1\\)");
  EXPECT_DEATH(InterpolateImuMeasurement(previous, next, 2.5),
               "Check failed: timestamp <= next_imu_measurement.timestamp \\(2.5 vs. 2\\)");
}

TEST(InterpolateGyroData, HalfwayKeepsSensorTypeAndRawBytes) {
  Measurement<3> previous(kSensorGyroscope);
  previous.timestamp = 1.0;
  Measurement<3> next(kSensorGyroscope);
  next.timestamp = 2.0;
  next.measurement << 2, 4, 6;
  // The output starts with a type and a raw byte that differ from both inputs, so it shows that a
  // blend writes neither.
  Measurement<3> out(kSensorGeneric);
  out.raw_event[0] = 42;
  ASSERT_TRUE(InterpolateGyroData(previous, next, 1.5, &out));
  EXPECT_EQ(out.timestamp, 1.5);
  // The earlier reading keeps its default of zero, so halfway to (2, 4, 6) is exactly (1, 2, 3).
  EXPECT_EQ(out.measurement, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(out.sensor_type, kSensorGeneric);
  EXPECT_EQ(out.raw_event[0], 42);
}

TEST(InterpolateGyroData, EqualTimestampsCopyThePreviousReadingWhole) {
  Measurement<3> previous(kSensorGyroscope);
  previous.timestamp = 1.0;
  previous.measurement << 1, 1, 1;
  previous.raw_event[5] = 9;
  // Copying keeps the timestamp equal; only the measurement is then changed.
  Measurement<3> next = previous;
  next.measurement << 5, 5, 5;
  Measurement<3> out(kSensorGeneric);
  ASSERT_TRUE(InterpolateGyroData(previous, next, 1.0, &out));
  EXPECT_EQ(out.measurement, previous.measurement);
  // Here the type and raw bytes are overwritten too, the opposite of the halfway case.
  EXPECT_EQ(out.sensor_type, kSensorGyroscope);
  EXPECT_EQ(out.raw_event[5], 9);
}

TEST(InterpolateGyroData, OutOfBoundsLogsAndLeavesTheOutputAlone) {
  Measurement<3> previous(kSensorGyroscope);
  previous.timestamp = 1.0;
  Measurement<3> next(kSensorGyroscope);
  next.timestamp = 2.0;
  struct Case {
    double t;
    const char* text;
  };
  // One nanosecond outside either end is already refused: the bounds have no tolerance.
  const Case cases[] = {
      {1.0 - 1e-9,
       "InterpolateGyroData called with timestamp less than previous_gyro_measurement. You need "
       "to ensure interpolated time is within the bounds.\n"},
      {2.0 + 1e-9,
       "InterpolateGyroData called with timestamp greater than next_gyro_measurement. You need "
       "to ensure interpolated time is within the bounds.\n"},
  };
  for (const Case& c : cases) {
    Measurement<3> out(kSensorGeneric);
    out.timestamp = 7.0;
    out.measurement << 7, 7, 7;
    // A new capture for each case lets the size check below count the entries of this call alone.
    android_stand_in::ScopedLogCapture capture;
    EXPECT_FALSE(InterpolateGyroData(previous, next, c.t, &out));
    ASSERT_EQ(capture.Entries().size(), 1u);
    EXPECT_EQ(capture.Entries()[0].priority, 6);
    EXPECT_NE(capture.Entries()[0].text.find(c.text), std::string::npos);
    EXPECT_EQ(out.timestamp, 7.0);
    EXPECT_EQ(out.measurement, Eigen::Vector3d(7, 7, 7));
  }
  // The time is within bounds, so only the null output can cause the death.
  EXPECT_DEATH(InterpolateGyroData(previous, next, 1.5, nullptr),
               "'interpolated_gyro_measurement' Must be non NULL");
}

}  // namespace
}  // namespace engine_data
