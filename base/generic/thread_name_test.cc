/*
 * Renames the calling thread with names on either side of the length limit and reads the result
 * back from the system, while a capture collects the log.
 */
#include "base/generic/thread_name.h"

#include <pthread.h>

#include <string>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace {

std::string CurrentName(pthread_t thread) {
  // This leaves ample room for the 16 bytes that a name and its terminator can take.
  char name[64] = {};
  pthread_getname_np(thread, name, sizeof(name));
  return name;
}

TEST(SetThreadName, FifteenCharactersAreSetSixteenRefused) {
  pthread_t self = pthread_self();
  // The thread goes on to run other tests, so its name is kept here and put back at the end.
  const std::string original = CurrentName(self);
  const std::string fifteen = "abcdefghijklmno";
  const std::string sixteen = "abcdefghijklmnop";

  android_stand_in::ScopedLogCapture capture;
  generic::SetThreadName(&self, fifteen);
  EXPECT_EQ(CurrentName(self), fifteen);
  // An empty log at this point shows that the single entry found later comes from the refused
  // name.
  EXPECT_TRUE(capture.Entries().empty());

  generic::SetThreadName(&self, sixteen);
  EXPECT_EQ(CurrentName(self), fifteen);  // unchanged, not shortened
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_EQ(capture.Entries()[0].priority, 5);
  EXPECT_NE(
      capture.Entries()[0].text.find(" Attempting to name thread too long name " + sixteen + "\n"),
      std::string::npos);
  generic::SetThreadName(&self, original);
}

}  // namespace
