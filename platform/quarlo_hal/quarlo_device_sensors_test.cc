/*
 * Runs the reader against a simulated sensor device, with the system properties, the sensor list
 * and the log capture supplied in process. A test prepares the device, registers a Received as the
 * callback, starts the reader and pushes events by hand; the reader's own thread carries them into
 * Received, where the test thread examines them. Since two threads take part, the tests wait for a
 * visible effect, such as an enabled sensor, a log line or a first event, before they go on.
 * Device state is shared between cases, so each table case resets it first.
 */
#include "platform/quarlo_hal/quarlo_device_sensors.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "android_stand_in/properties.h"
#include "android_stand_in/sensor_device.h"

namespace quarlo_hal {
namespace {

using android_stand_in::SimSensor;

// Callback target shared by the reader's thread and the test thread: the mutex guards the events,
// while the two atomics are used without it. It must outlive the reader it is registered with, so
// the tests declare it first.
struct Received {
  std::mutex mutex;
  std::vector<SensorEvent> events;
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};

  static void Callback(void* context, const SensorEvent* event) {
    auto* self = static_cast<Received*>(context);
    // A test sets closed once stop() has returned, so a delivery that still comes in afterwards is
    // counted here.
    if (self->closed) ++self->after_close;
    std::lock_guard<std::mutex> lock(self->mutex);
    self->events.push_back(*event);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
  std::vector<SensorEvent> Take() {
    // Waits before taking the lock, because Callback needs the same mutex to finish an event;
    // waiting with it held could block both threads.
    android_stand_in::WaitSensorEventsRead();
    std::lock_guard<std::mutex> lock(mutex);
    return std::move(events);
  }
};

class QuarloDeviceSensorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    android_stand_in::ResetSensorDevice();
    android_stand_in::ClearAllSystemProperties();
  }
  void TearDown() override { android_stand_in::ClearAllSystemProperties(); }

  // Lines of the reader's own tag, in order.
  static std::vector<std::string> HalLines(android_stand_in::ScopedLogCapture* capture) {
    std::vector<std::string> lines;
    // The numeric priority goes in front of the text so that one string comparison checks both; in
    // Android's log 4 is info and 6 is error.
    for (const auto& e : capture->Entries()) {
      if (e.tag == "quarlo-ndk-hal") lines.push_back(std::to_string(e.priority) + " " + e.text);
    }
    return lines;
  }
};

// Each case sends a gyroscope event stamped 1 s and an accelerometer event stamped 2 s and
// compares the shifted times. With the -5000000 property the gyroscope event arrives as 995000000
// ns; with the matching table row, at -10 ms, as 990000000 ns. The table row case also sets
// gyrotype 4, yet type 16 must be the one delivered.
TEST_F(QuarloDeviceSensorsTest, TimestampOffsetsFromTableOrProperties) {
  struct Case {
    const char* name;
    std::string fingerprint;
    std::vector<std::pair<std::string, std::string>> properties;
    std::string offsets_line;
    int64_t gyro_shift_ns;
    int64_t accel_shift_ns;
    int expected_gyro_type;  // the type whose events arrive
  };
  const std::vector<Case> cases = {
      {"nothing", "vendorx/other/1:12", {}, "4 Setting LPF accel: 0.000 ms. gyro: 0.000 ms", 0, 0,
       16},
      {"table row wins over properties",
       "vendora/model1001/dev:14/AB12/1:user/release-keys",
       {{"debug.quarlo.gyrotype", "4"}, {"debug.quarlo.gyrooffset", "-5000000"}},
       "4 Found vendora/model1001: Setting LPF accel: -10.000 ms. gyro: -10.000 ms", -10000000,
       -10000000, 16},
      {"properties",
       "vendorx/other/1:12",
       {{"debug.quarlo.gyrotype", "4"}, {"debug.quarlo.gyrooffset", "-5000000"}},
       "4 Setting LPF accel: 0.000 ms. gyro: -5.000 ms", -5000000, 0, 4},
      {"unparsable property ignored",
       "",
       {{"debug.quarlo.acceloffset", "soon"}},
       "4 Setting LPF accel: 0.000 ms. gyro: 0.000 ms", 0, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture runs SetUp once per test, not per case. Without this call the gyrotype 4 of the
    // "properties" case would carry over into the next one, which expects type 16.
    SetUp();
    android_stand_in::SetSystemProperty("ro.build.fingerprint", c.fingerprint);
    for (const auto& p : c.properties) android_stand_in::SetSystemProperty(p.first, p.second);
    // Opened before the reader is constructed, so that the offsets line, expected to be the
    // reader's first, falls inside the capture.
    android_stand_in::ScopedLogCapture capture;
    Received received;
    {
      QuarloDeviceSensors sensors;
      sensors.SetCallback(&received, &Received::Callback);
      ASSERT_TRUE(sensors.start().ok());
      EXPECT_EQ(HalLines(&capture).at(0), c.offsets_line);
      // When a table row matches, the properties must not even be read, which is stricter than
      // their values being ignored.
      if (!c.properties.empty() && c.offsets_line.find("Found") != std::string::npos) {
        EXPECT_EQ(android_stand_in::SystemPropertyReads("debug.quarlo.gyrotype"), 0);
      }
      // The sensors may be enabled only after start() has returned, so the test waits for the
      // accelerometer and for one gyroscope of either kind; an event pushed earlier could find no
      // receiver.
      while (android_stand_in::GetSensorRecord("Accelerometer Uncalibrated").times_enabled == 0 ||
             android_stand_in::GetSensorRecord("Gyroscope").times_enabled +
                     android_stand_in::GetSensorRecord("Gyroscope Uncalibrated").times_enabled ==
                 0) {
        std::this_thread::yield();
      }
      // The expected counts, 1 for the chosen gyroscope type and 0 for the other, show that just
      // one of the two is being listened to.
      EXPECT_EQ(android_stand_in::PushSensorEvent(16, 1000000000, {1, 2, 3}),
                c.expected_gyro_type == 16 ? 1 : 0);
      EXPECT_EQ(android_stand_in::PushSensorEvent(4, 1000000000, {1, 2, 3}),
                c.expected_gyro_type == 4 ? 1 : 0);
      // An uncalibrated event carries three readings followed by three bias estimates; SensorEvent
      // has room for three values, so the readings are what must arrive.
      android_stand_in::PushSensorEvent(35, 2000000000, {4, 5, 6, 0.1f, 0.2f, 0.3f});
      std::vector<SensorEvent> events = received.Take();
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].type, c.expected_gyro_type);
      EXPECT_EQ(events[0].timestamp, 1000000000 + c.gyro_shift_ns);
      EXPECT_EQ(events[0].data[2], 3.f);
      EXPECT_EQ(events[1].type, 1);  // the uncalibrated accelerometer arrives as type 1
      EXPECT_EQ(events[1].timestamp, 2000000000 + c.accel_shift_ns);
      EXPECT_EQ(events[1].data[2], 6.f);
    }
  }
}

// Checks which sensors are picked and at which period. In these cases the period used is the
// larger of the sensor's minimum delay and 5000 us: 2500 gives 5000, while 10000 stays 10000. The
// IMU temperature sensor is reported in the log but must not be enabled.
TEST_F(QuarloDeviceSensorsTest, SensorChoiceRatesAndTemperature) {
  struct Case {
    const char* name;
    std::vector<SimSensor> sensors;
    std::vector<std::string> lines;  // after the offsets line
  };
  const std::vector<Case> cases = {
      {"raw",
       android_stand_in::DefaultSensors(),
       {"4 Found raw gyro", "4 Found raw accelerometer", "4 Gyro min delay 5000, using 5000\n",
        "4 Accel min delay 5000, using 5000\n"}},
      {"calibrated and fast, with an IMU temperature sensor",
       {{13, "Ambient", 100000},
        {4, "Gyroscope", 2500},
        {1, "Accelerometer", 10000},
        {13, "BMI IMU Temperature", 10000}},
       {"4 Found calibrated gyro", "4 Found accelerometer", "4 Temperature sensor Ambient\n",
        "4 Temperature sensor BMI IMU Temperature\n", "4 Have IMU temperature\n",
        "4 Gyro min delay 2500, using 5000\n", "4 Accel min delay 10000, using 10000\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    android_stand_in::SetSensors(c.sensors);
    android_stand_in::ScopedLogCapture capture;
    Received received;
    QuarloDeviceSensors sensors;
    sensors.SetCallback(&received, &Received::Callback);
    ASSERT_TRUE(sensors.start().ok());
    // The lines may still be coming from the reader's thread, so they are polled until the
    // expected number, plus one for the offsets line, is there.
    std::vector<std::string> lines;
    while ((lines = HalLines(&capture)).size() < c.lines.size() + 1) std::this_thread::yield();
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
    // Four calibrated-gyro events at 2500 us: at 5000 us one in two arrives.
    for (int i = 0; i < 4; ++i) {
      android_stand_in::PushSensorEvent(4, 1000000000 + i * 2500000, {});
    }
    EXPECT_EQ(android_stand_in::PushSensorEvent(13, 1000000000, {25.f}), 0);
    std::vector<SensorEvent> events = received.Take();
    // Depends on the list order: the second case puts its gyroscope, with a delay of 2500 us, at
    // index 1.
    const bool fast = c.sensors[1].min_delay_us == 2500;
    if (fast) {
      // Of the events at 1.0, 1.0025, 1.005 and 1.0075 s two get through, spaced by the 5 ms
      // period.
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1].timestamp - events[0].timestamp, 5000000);
      EXPECT_EQ(android_stand_in::GetSensorRecord("BMI IMU Temperature").times_enabled, 0);
    } else {
      EXPECT_EQ(events.size(), 0u);  // the raw gyro is the one enabled
    }
    sensors.stop();
    EXPECT_EQ(android_stand_in::LiveSensorEventQueues(), 0);
    EXPECT_FALSE(android_stand_in::GetSensorRecord("Gyroscope").enabled);
  }
}

TEST_F(QuarloDeviceSensorsTest, MissingSensorFailsStart) {
  struct Case {
    std::vector<SimSensor> sensors;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{1, "Accelerometer", 5000}}, "Found no gyro"},
      {{{4, "Gyroscope", 5000}}, "Found no accelerometer"},
  };
  // Each list lacks one of the two required sensors, so start() must fail, name the missing one
  // and leave no event queue behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SetUp();
    android_stand_in::SetSensors(c.sensors);
    android_stand_in::ScopedLogCapture capture;
    QuarloDeviceSensors sensors;
    util::Status status = sensors.start();
    EXPECT_EQ(status.CanonicalCode(), util::error::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), c.error);
    std::vector<std::string> lines = HalLines(&capture);
    ASSERT_GE(lines.size(), 2u);
    // The specific error comes just before the general one, so the lines are addressed from the
    // end; lines logged earlier do not matter.
    EXPECT_EQ(lines[lines.size() - 2], "6 " + c.error);
    EXPECT_EQ(lines.back(), "6 Error initializing sensors");
    EXPECT_EQ(android_stand_in::LiveSensorEventQueues(), 0);
    // stop() must also be harmless after a failed start.
    sensors.stop();
  }
}

TEST_F(QuarloDeviceSensorsTest, StopIsIdempotentAndEndsDelivery) {
  Received received;
  {
    QuarloDeviceSensors sensors;
    sensors.stop();  // without start
    sensors.SetCallback(&received, &Received::Callback);
    ASSERT_TRUE(sensors.start().ok());
    std::atomic<bool> pushing{true};
    // Keeps events coming from another thread while stop() runs, so that stop() is tested against
    // a delivery in progress and not against an idle reader.
    std::thread pusher([&pushing] {
      // One event at a time, as a sensor that does not outrun its reader.
      for (int64_t t = 1; pushing; ++t) {
        android_stand_in::PushSensorEvent(16, t * 5000000, {});
        android_stand_in::WaitSensorEventsRead();
      }
    });
    while (received.Count() == 0) std::this_thread::yield();
    sensors.stop();
    received.closed = true;
    // The pusher is still running here, so a second stop() must neither hang nor let events
    // through again.
    sensors.stop();
    pushing = false;
    pusher.join();
    EXPECT_EQ(android_stand_in::LiveSensorEventQueues(), 0);
    // Restartable.
    ASSERT_TRUE(sensors.start().ok());
    // Nothing pushes any more, so the flag can be cleared after the restart without a race. The
    // reader is left running for its destructor, and received, declared outside this block,
    // outlives it.
    received.closed = false;
  }
  EXPECT_EQ(received.after_close, 0);
}

}  // namespace
}  // namespace quarlo_hal
