/*
 * Checks event conversion, and then buffering, sample assembly and removal, with hand-written
 * timestamps. Most assembly tests go through Harness, which converts an event, adds it and at once
 * drains every sample that has become available, so the list of delivered samples also shows when
 * each one was released. Times go in as integer nanoseconds and come out as seconds in double.
 */
#include "platform/quarlo_hal/sensor_manager.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "platform/quarlo_hal/sensor_event.h"

namespace quarlo_hal {
namespace {

// Clears the whole record, so that the arrival time and padding are zero too, since the conversion
// copies it as raw bytes. The handle is ten times the type, so code that confused the two fields
// would fail.
SensorEvent Event(int32_t type, int64_t t_ns, float x = 0, float y = 0, float z = 0) {
  SensorEvent e;
  std::memset(&e, 0, sizeof(e));
  e.sensor = type * 10;
  e.type = type;
  e.timestamp = t_ns;
  e.data[0] = x;
  e.data[1] = y;
  e.data[2] = z;
  return e;
}

struct Harness {
  SensorManager manager;
  std::vector<engine_data::ImuMeasurement> delivered;

  void Accel(int64_t t_ns, float x = 0, float y = 0, float z = 0) {
    manager.AddMeasurement(ToAccelerometerMeasurement(Event(1, t_ns, x, y, z)), manager.accel());
    Drain();
  }
  void Gyro(int64_t t_ns, float x = 0) {
    manager.AddMeasurement(ToGyroscopeMeasurement(Event(4, t_ns, x)), manager.gyro());
    Drain();
  }
  // As the data source does after every event.
  void Drain() {
    // Declared outside the loop, so fields that assembly does not write keep their content from
    // one sample to the next.
    engine_data::ImuMeasurement sample;
    while (manager.GetNextImuMeasurement(&sample)) {
      delivered.push_back(sample);
      // Must follow each delivery; it drops the used entries but leaves the accelerometer sample
      // that the next interpolation starts from.
      manager.RemoveMeasurementsUpTo(sample.timestamp);
    }
  }
  std::vector<int64_t> DeliveredUs() const {
    std::vector<int64_t> out;
    // Adding 0.5 rounds to the nearest microsecond; plain truncation could turn 0.004 s into 3999
    // when the product lands just below 4000. This holds for times of zero or more.
    for (const auto& s : delivered) out.push_back(static_cast<int64_t>(s.timestamp * 1e6 + 0.5));
    return out;
  }
};

// The values chosen are exact in float and double, so they can be compared without a tolerance.
TEST(SensorEventTest, ConversionKeepsTheEventAndItsUnits) {
  SensorEvent e = Event(16, 1500000000, 1.5f, -2.f, 3.f);
  engine_data::Measurement<3> g = ToGyroscopeMeasurement(e);
  EXPECT_DOUBLE_EQ(g.timestamp, 1.5);
  EXPECT_EQ(g.sensor_type, engine_data::kSensorGyroscope);
  EXPECT_EQ(g.measurement, Eigen::Vector3d(1.5, -2, 3));
  EXPECT_EQ(std::memcmp(g.raw_event, &e, sizeof(e)), 0);
  engine_data::Measurement<1> t = ToTemperatureMeasurement(Event(13, 2000000000, 31.5f));
  EXPECT_EQ(t.sensor_type, engine_data::kSensorTemperature);
  EXPECT_DOUBLE_EQ(t.measurement[0], 31.5);
}

// Covers an equal, an earlier and a slightly later timestamp. The third is 999 ns later, which
// prints as 123456.789013 at 12 digits but still falls short of the full microsecond required.
TEST(SensorManagerTest, GyroTimestampsThatDoNotAdvanceAreDroppedWithAnError) {
  struct Case {
    int64_t second_ns;
    std::string line;
  };
  const int64_t first = 123456789012000;
  const std::vector<Case> cases = {
      {first, "Received invalid timestamped measurement from gyro. [123456.789012 <= "
              "123456.789012]"},
      {first - 1000000, "Received invalid timestamped measurement from gyro. [123456.788012 <= "
                        "123456.789012]"},
      {first + 999, "Received invalid timestamped measurement from gyro. [123456.789013 <= "
                    "123456.789012]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_ns);
    SensorManager manager;
    android_stand_in::ScopedLogCapture capture;
    EXPECT_TRUE(manager.AddMeasurement(ToGyroscopeMeasurement(Event(4, first)), manager.gyro()));
    EXPECT_FALSE(
        manager.AddMeasurement(ToGyroscopeMeasurement(Event(4, c.second_ns)), manager.gyro()));
    EXPECT_TRUE(capture.Contains(ANDROID_LOG_ERROR, c.line));
    // The refused measurement must not have entered the buffer.
    EXPECT_EQ(manager.gyro()->entries.size(), 1u);
    // One microsecond later is accepted.
    EXPECT_TRUE(
        manager.AddMeasurement(ToGyroscopeMeasurement(Event(4, first + 1000)), manager.gyro()));
  }
}

// At 2.5 ms, a quarter of the way from (0, 0, 0) to (10, 20, 30), the result is (2.5, 5, 7.5). At
// 9.9995 ms the second sample lies 0.5 us ahead, so it is copied with its own time of 0.01 s,
// while the assembled sample keeps the gyroscope's time.
TEST(SensorManagerTest, AccelerometerIsCopiedWithinAMicrosecondElseInterpolated) {
  struct Case {
    int64_t gyro_ns;
    Eigen::Vector3d accel;
    double accel_time;
  };
  const std::vector<Case> cases = {
      {2500000, {2.5, 5, 7.5}, 0.0025},
      {9999500, {10, 20, 30}, 0.01},  // within 1 us of the second sample: copied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gyro_ns);
    Harness h;
    h.Accel(0, 0, 0, 0);
    h.Gyro(c.gyro_ns);
    EXPECT_TRUE(h.delivered.empty());  // waits for an accelerometer sample at or after it
    h.Accel(10000000, 10, 20, 30);
    ASSERT_EQ(h.delivered.size(), 1u);
    EXPECT_TRUE(h.delivered[0].accel.measurement.isApprox(c.accel, 1e-12))
        << h.delivered[0].accel.measurement.transpose();
    EXPECT_DOUBLE_EQ(h.delivered[0].accel.timestamp, c.accel_time);
    // Holds on the interpolating path too, where the type comes from the freshly constructed
    // sample.
    EXPECT_EQ(h.delivered[0].accel.sensor_type, engine_data::kSensorAccelerometer);
    EXPECT_DOUBLE_EQ(h.delivered[0].timestamp, c.gyro_ns * 1e-9);
  }
}

// The samples at 1 and 2 ms precede the first accelerometer sample at 3 ms and are passed over.
// The one at 4 ms waits for the accelerometer at 5 ms and is the only one delivered.
TEST(SensorManagerTest, GyroBeforeTheFirstAccelerometerSampleIsNeverDelivered) {
  Harness h;
  h.Gyro(1000000);
  h.Gyro(2000000);
  h.Accel(3000000);
  h.Gyro(4000000);
  h.Accel(5000000);
  EXPECT_EQ(h.DeliveredUs(), std::vector<int64_t>({4000}));
}

TEST(SensorManagerTest, MissingMagnetometerAndTemperatureStayZero) {
  Harness h;
  h.Accel(0, 1, 1, 1);
  h.Gyro(0, 1);
  ASSERT_EQ(h.delivered.size(), 1u);
  const auto& s = h.delivered[0];
  // 4 and 5 are engine-data sensor numbers, not platform types, where 4 would be the gyroscope.
  EXPECT_EQ(s.mag.sensor_type, 4);
  EXPECT_EQ(s.mag.measurement, Eigen::Vector3d::Zero());
  EXPECT_EQ(s.accel_temp.sensor_type, 5);
  EXPECT_EQ(s.accel_temp.measurement[0], 0.0);
  EXPECT_EQ(s.accel_temp.timestamp, 0.0);
}

// 100 s lies far beyond all entries, so a plain erase would empty the buffers. The survivors are
// those of the last round, at 2 ms plus 0, 10 and 20 ns, which the tolerance of 1e-7 s covers.
TEST(SensorManagerTest, RemovingPastEveryEntryKeepsEachNewest) {
  SensorManager m;
  for (int i = 0; i < 3; ++i) {
    m.AddMeasurement(ToAccelerometerMeasurement(Event(1, i * 1000000)), m.accel());
    m.AddMeasurement(ToGyroscopeMeasurement(Event(4, i * 1000000 + 10)), m.gyro());
    m.AddMeasurement(ToMagnetometerMeasurement(Event(2, i * 1000000 + 20)), m.mag());
  }
  m.RemoveMeasurementsUpTo(100.0);
  for (auto* buffer : {m.accel(), m.gyro(), m.mag()}) {
    SCOPED_TRACE(buffer->name);
    ASSERT_EQ(buffer->entries.size(), 1u);
    EXPECT_NEAR(buffer->entries[0].timestamp, 0.002, 1e-7);
  }
}

// Gyroscope at 200 Hz, accelerometer at 100 Hz, offset by 3 ms and with a 40 ms gap: every gyro
// sample from the first accelerometer sample on arrives, in order, once an accelerometer sample
// at or after it came.
TEST(SensorManagerTest, FastGyroAgainstSlowMisalignedAccelerometerLosesNothing) {
  Harness h;
  std::vector<int64_t> events_us;  // > 0 gyro, < 0 accel (negated)
  for (int64_t t = 3000; t <= 203000; t += 10000) {
    // Leaves out 83, 93, 103 and 113 ms. The ten gyroscope samples from 75 to 120 ms must
    // therefore wait for the accelerometer at 123 ms and then come out in a single drain.
    if (t > 80000 && t < 120000) continue;  // the gap
    events_us.push_back(-t);
  }
  for (int64_t t = 0; t <= 200000; t += 5000) events_us.push_back(t);
  // Merges the two streams by time, ignoring the sign that tells them apart. No two times are
  // equal, as accelerometer times end in 3000 and gyroscope times are multiples of 5000.
  std::stable_sort(events_us.begin(), events_us.end(),
                   [](int64_t a, int64_t b) { return std::llabs(a) < std::llabs(b); });
  std::vector<int64_t> expected;
  for (int64_t e : events_us) {
    if (e < 0) {
      h.Accel(-e * 1000, static_cast<float>(-e));
    } else {
      h.Gyro(e * 1000);
      // The gyroscope sample at 0 is older than the first accelerometer sample at 3000 us, so it
      // is not expected. The last accelerometer sample, at 203000, releases the final one at
      // 200000.
      if (e >= 3000) expected.push_back(e);
    }
  }
  EXPECT_EQ(h.DeliveredUs(), expected);
  // The interpolated accelerometer x equals the time in us, so interpolation is exact.
  for (const auto& s : h.delivered) {
    EXPECT_NEAR(s.accel.measurement.x(), s.timestamp * 1e6, 1e-3) << s.timestamp;
  }
}

}  // namespace
}  // namespace quarlo_hal
