/*
 * Checks the replacements for Android's log and system properties through the real C entry points.
 * Log entries are visible only through a capture that is alive when they are written, and property
 * values are cut to what the platform's buffer holds.
 */
#include <android/log.h>
#include <sys/system_properties.h>

#include <string>

#include "android_stand_in/log_capture.h"
#include "android_stand_in/properties.h"
#include "gtest/gtest.h"

namespace {

TEST(StandInLog, CapturesPriorityTagAndText) {
  android_stand_in::ScopedLogCapture capture;
  __android_log_write(ANDROID_LOG_ERROR, "native", "a.cc:1 x\n");
  __android_log_print(ANDROID_LOG_INFO, "tag", "%d-%s", 7, "y");
  const auto& e = capture.Entries();
  ASSERT_EQ(e.size(), 2u);
  // ANDROID_LOG_ERROR is 6 and ANDROID_LOG_INFO is 4.
  EXPECT_EQ(e[0].priority, 6);
  EXPECT_EQ(e[0].tag, "native");
  EXPECT_EQ(e[0].text, "a.cc:1 x\n");
  EXPECT_EQ(e[1].priority, 4);
  EXPECT_EQ(e[1].text, "7-y");
}

TEST(StandInLog, NothingKeptWithoutCapture) {
  __android_log_write(ANDROID_LOG_ERROR, "t", "lost");
  android_stand_in::ScopedLogCapture capture;
  EXPECT_TRUE(capture.Entries().empty());
}

TEST(StandInProperties, UnsetGivesEmptyAndValuesAreCut) {
  android_stand_in::ClearAllSystemProperties();
  // Starts non-empty to prove that reading an unset property overwrites the buffer.
  char value[PROP_VALUE_MAX] = "garbage";
  EXPECT_EQ(__system_property_get("ro.unset", value), 0);
  EXPECT_STREQ(value, "");

  android_stand_in::SetSystemProperty("ro.long", std::string(200, 'a'));
  // PROP_VALUE_MAX is 92 and one byte goes to the terminator, which leaves 91 of the 200
  // characters.
  EXPECT_EQ(__system_property_get("ro.long", value), 91);
  EXPECT_EQ(std::string(value), std::string(91, 'a'));

  android_stand_in::SetSystemProperty("ro.build.fingerprint", "vendora/model1001");
  EXPECT_EQ(__system_property_get("ro.build.fingerprint", value), 17);
  EXPECT_STREQ(value, "vendora/model1001");
  EXPECT_EQ(android_stand_in::SystemPropertyReads("ro.build.fingerprint"), 1);
  android_stand_in::ClearAllSystemProperties();
}

}  // namespace
