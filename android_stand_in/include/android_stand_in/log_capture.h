#ifndef ANDROID_STAND_IN_LOG_CAPTURE_H_
#define ANDROID_STAND_IN_LOG_CAPTURE_H_

// Control of the stand-in Android log, for tests and tools.
//
//   android_stand_in::ScopedLogCapture capture;
//   LOG(ERROR) << "x";
//   EXPECT_EQ(capture.Entries().back().priority, 6);

#include <cstdio>
#include <string>
#include <vector>

#include "android_stand_in/export.h"

namespace android_stand_in {

struct LogEntry {
  int priority;
  std::string tag;
  std::string text;
};

// While capturing, every entry written to the log is kept in order.
ANDROID_STAND_IN_API void StartLogCapture();
ANDROID_STAND_IN_API void StopLogCapture();
// The entries kept since capture started (or since the last take), removed from the sink.
ANDROID_STAND_IN_API std::vector<LogEntry> TakeLogEntries();

// Echoes every entry as "<priority>/<tag>: <text>" to `stream` (null stops it). Death tests use
// it to see entries that go to the log only.
ANDROID_STAND_IN_API void EchoLogTo(std::FILE* stream);

class ANDROID_STAND_IN_API ScopedLogCapture {
 public:
  ScopedLogCapture() { StartLogCapture(); }
  ~ScopedLogCapture() { StopLogCapture(); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // Everything captured so far (accumulates across calls).
  const std::vector<LogEntry>& Entries() {
    for (auto& e : TakeLogEntries()) entries_.push_back(std::move(e));
    return entries_;
  }
  // True when some entry has this priority and its text contains `needle`.
  bool Contains(int priority, const std::string& needle) {
    for (const auto& e : Entries()) {
      if (e.priority == priority && e.text.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::vector<LogEntry> entries_;
};

}  // namespace android_stand_in

#endif  // ANDROID_STAND_IN_LOG_CAPTURE_H_
