#ifndef TESTING_LOG_LINES_H_
#define TESTING_LOG_LINES_H_

// Exact log lines in the stand-in's log capture, for tests.
//
//   android_stand_in::ScopedLogCapture capture;
//   ...
//   EXPECT_TRUE(testing::LoggedExactly(&capture, 6, "Could not read protobuf file from x.p"));

#include <string>

#include "android_stand_in/log_capture.h"

namespace testing {

// True when a line of this priority carries exactly `message` after its "file:line " prefix.
inline bool LoggedExactly(android_stand_in::ScopedLogCapture* capture, int priority,
                          const std::string& message) {
  for (const auto& e : capture->Entries()) {
    if (e.priority != priority) continue;
    std::string text = e.text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t space = text.find(' ');
    if (space != std::string::npos && text.substr(space + 1) == message) return true;
  }
  return false;
}

}  // namespace testing

#endif  // TESTING_LOG_LINES_H_
