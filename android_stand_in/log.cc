/*
 * Stands in for Android's logging calls: each message can be kept in memory for a test to inspect,
 * echoed to a stream, or both. The print functions format their text and end in
 * __android_log_write, which serves a single sink under its mutex.
 */
#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "android_stand_in/log_capture.h"

namespace android_stand_in {
namespace {

struct Sink {
  std::mutex mutex;
  bool capturing = false;
  std::vector<LogEntry> entries;
  std::FILE* echo = nullptr;
};

Sink& GetSink() {
  static Sink* sink = new Sink;  // Never destroyed: logging may run during exit.
  return *sink;
}

}  // namespace

void StartLogCapture() {
  Sink& s = GetSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.capturing = true;
  s.entries.clear();
}

// Discards what was captured, so call TakeLogEntries first if the entries are wanted.
void StopLogCapture() {
  Sink& s = GetSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.capturing = false;
  s.entries.clear();
}

// The swap hands over the entries and leaves the sink empty while capture goes on, so no entry is
// returned twice.
std::vector<LogEntry> TakeLogEntries() {
  Sink& s = GetSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<LogEntry> out;
  out.swap(s.entries);
  return out;
}

// A null stream turns the echo off. The sink keeps the bare pointer, so the stream must stay open
// until it is replaced.
void EchoLogTo(std::FILE* stream) {
  Sink& s = GetSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.echo = stream;
}

}  // namespace android_stand_in

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  using android_stand_in::GetSink;
  auto& s = GetSink();
  std::lock_guard<std::mutex> lock(s.mutex);
  const char* t = tag ? tag : "";
  const char* x = text ? text : "";
  if (s.capturing) s.entries.push_back({prio, t, x});
  if (s.echo) {
    // Written under the lock so that messages of different threads do not mix; no newline is
    // added.
    std::fprintf(s.echo, "%d/%s: %s", prio, t, x);
    std::fflush(s.echo);
  }
  return 1;
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  va_list copy;
  // The first vsnprintf uses up its argument list, so it measures with a copy and leaves ap for
  // the second.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return n;
  // One more byte for the terminator: "x=%d" with 42 gives n = 4, a buffer of 5, and a text cut
  // back to 4.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), fmt, ap);
  text.resize(static_cast<size_t>(n));
  return __android_log_write(prio, tag, text.c_str());
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return r;
}

// Kept for the NDK's surface only: nothing here reads the message back.
extern "C" void android_set_abort_message(const char*) {}
