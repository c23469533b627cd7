/*
 * Runs one simulated gyroscope through the NDK calls on a single thread: enable, set a rate, push,
 * poll, read, destroy. Pushing and polling can share the thread because events wait in the queue
 * and the polls have short timeouts.
 */
#include <android/looper.h>
#include <android/sensor.h>
#include <gtest/gtest.h>

#include "android_stand_in/sensor_device.h"

namespace {

TEST(SensorDeviceTest, PollReportsPendingEventsThenTimesOut) {
  android_stand_in::SetSensors({{ASENSOR_TYPE_GYROSCOPE, "Gyro", 2500}});
  ASensorManager* manager = ASensorManager_getInstance();
  ALooper* looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
  ASensorEventQueue* queue = ASensorManager_createEventQueue(manager, looper, 3, nullptr, nullptr);
  const ASensor* gyro = ASensorManager_getDefaultSensor(manager, ASENSOR_TYPE_GYROSCOPE);
  ASSERT_NE(gyro, nullptr);
  EXPECT_EQ(ASensorManager_getDefaultSensor(manager, ASENSOR_TYPE_ACCELEROMETER), nullptr);

  // Not enabled: nothing arrives.
  EXPECT_EQ(android_stand_in::PushSensorEvent(ASENSOR_TYPE_GYROSCOPE, 1, {1.f}), 0);
  ASSERT_EQ(ASensorEventQueue_enableSensor(queue, gyro), 0);
  // (5000 + 1250) / 2500 gives a factor of 2, so of the four pushes those stamped 100 and 102
  // remain.
  ASSERT_EQ(ASensorEventQueue_setEventRate(queue, gyro, 5000), 0);
  // Twice the native period: every second event.
  for (int64_t t = 0; t < 4; ++t) {
    android_stand_in::PushSensorEvent(ASENSOR_TYPE_GYROSCOPE, 100 + t, {static_cast<float>(t)});
  }
  EXPECT_EQ(ALooper_pollAll(0, nullptr, nullptr, nullptr), 3);
  ASensorEvent events[4];
  ASSERT_EQ(ASensorEventQueue_getEvents(queue, events, 4), 2);
  EXPECT_EQ(events[0].timestamp, 100);
  EXPECT_EQ(events[1].timestamp, 102);
  EXPECT_EQ(events[1].type, ASENSOR_TYPE_GYROSCOPE);
  EXPECT_EQ(events[1].data[0], 2.f);
  // The queue is drained, so the poll runs into its timeout; -3 is ALOOPER_POLL_TIMEOUT.
  EXPECT_EQ(ALooper_pollAll(1, nullptr, nullptr, nullptr), -3);

  // The sensor is still enabled here, so destroying the queue must also mark its record as
  // disabled.
  EXPECT_EQ(ASensorManager_destroyEventQueue(manager, queue), 0);
  EXPECT_FALSE(android_stand_in::GetSensorRecord("Gyro").enabled);
  EXPECT_EQ(android_stand_in::GetSensorRecord("Gyro").period_us, 5000);
  android_stand_in::ResetSensorDevice();
}

}  // namespace
