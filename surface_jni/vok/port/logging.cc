/*
 * Takes a log line from its stream to the Android log and standard error, and ends the process
 * when the severity is FATAL. A LogLine gathers text and hands it to the shared writer on
 * destruction; FatalStep then writes the stack dump, runs the break handler and aborts. Writer and
 * handler are created on first use and published through atomics, while g_port_mutex is held for
 * the writes of LogLine and FatalStep. The default handler depends on the debugger check, which
 * looks for a tracer at the start of the status file.
 */
#include "surface_jni/vok/port/logging.h"

#include <android/log.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "surface_jni/vok/base/static_deleter.h"

namespace vok {
namespace port {
namespace {

constexpr char kTag[] = "Vok";
constexpr char kDefaultStatusFile[] = "/proc/self/status";

std::atomic<LogEntryWriter*> g_writer{nullptr};
std::atomic<std::function<void()>*> g_break_handler{nullptr};
std::atomic<const char*> g_status_file{kDefaultStatusFile};
std::atomic<JavaVM*> g_java_vm{nullptr};
// Serialises calls into the writer.
std::mutex g_port_mutex;

class AndroidLogEntryWriter : public LogEntryWriter {
 public:
  void Write(int severity, const std::string& message) override {
    // Stays at INFO for severities outside the named ones.
    int priority = ANDROID_LOG_INFO;
    if (severity == kWarning) priority = ANDROID_LOG_WARN;
    if (severity == kError) priority = ANDROID_LOG_ERROR;
    if (severity == kFatal || severity == kDFatal) priority = ANDROID_LOG_FATAL;
    // Each line becomes its own log entry: "a\n\nb" gives "a", "" and "b", "d\n" gives only "d",
    // and an empty message gives none. Standard error below gets the message whole.
    size_t begin = 0;
    while (begin < message.size()) {
      size_t end = message.find('\n', begin);
      if (end == std::string::npos) end = message.size();
      __android_log_write(priority, kTag, message.substr(begin, end - begin).c_str());
      begin = end + 1;
    }
    std::fprintf(stderr, "%s %s\n", SeverityName(severity), message.c_str());
  }
};

// Publishes a new T unless another thread won; the winner registers it for deletion at exit.
template <typename T, typename Make>
T* GetOrCreate(std::atomic<T*>& published, Make make, const char* name) {
  T* current = published.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  T* fresh = make();
  // On failure the exchange loads the winner's pointer into current, so the loser deletes its own
  // object and returns the shared one.
  if (!published.compare_exchange_strong(current, fresh, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    delete fresh;
    return current;
  }
  base::StaticDeleterDeleter::GetInstance()->AddStaticDeleter(name, fresh);
  return fresh;
}

void FatalStep(int severity) {
  if (severity != kFatal) return;
  {
    std::lock_guard<std::mutex> lock(g_port_mutex);
    GetDefaultLogEntryWriter()->Write(
        kFatal, "Dumping stack:\n" + FormatStackTrace(CaptureStackTrace()) + "\n");
  }
  // The lock is released by now, because the mutex is not recursive and a handler that logs
  // through LogLine would otherwise block on it.
  std::function<void()>& handler = GetBreakHandler();
  if (handler) handler();
  // A debugger that resumed the process must not bring a FATAL back to its caller.
  std::abort();
}

std::ostream& NullStream() {
  // A stream without a buffer starts with badbit set, so insertions write nothing.
  static std::ostream* stream = new std::ostream(nullptr);
  return *stream;
}

}  // namespace

const char* SeverityName(int severity) {
  switch (severity) {
    case kInfo:
      return "INFO";
    case kWarning:
      return "WARNING";
    case kError:
      return "ERROR";
    case kFatal:
      return "FATAL";
    case kDFatal:
      return "DFATAL";
  }
  return "<Unknown severity>";
}

LogEntryWriter* GetDefaultLogEntryWriter() {
  return GetOrCreate<LogEntryWriter>(
      g_writer, [] { return new AndroidLogEntryWriter; }, "port::LogEntryWriter*");
}

// The reference is to the shared function itself: assigning to it changes the handler for the
// whole process, so do it before other threads can reach FatalStep.
std::function<void()>& GetBreakHandler() {
  return *GetOrCreate<std::function<void()>>(
      g_break_handler, [] { return new std::function<void()>(BreakOrAbort); },
      "std::function<void()>*");
}

void BreakOrAbort() {
  if (IsDebuggerAttached()) {
    if (IsDebuggerAttached()) std::raise(SIGINT);
    return;
  }
  std::abort();
}

bool IsDebuggerAttached() {
  return internal::TracerInStatusFile(g_status_file.load(std::memory_order_acquire));
}

std::string BuildCheckMessage(const char* check_name, const char* expression) {
  return std::string(check_name) + " failed: expression='" + expression + "' ";
}

LogLine::LogLine(const char* file, int line, int severity) : severity_(severity) {
  stream_ << "[" << file << ":" << line << "] ";
}

// For an unnamed LogLine this runs at the end of the full statement, once everything has been
// streamed into it.
LogLine::~LogLine() {
  {
    std::lock_guard<std::mutex> lock(g_port_mutex);
    GetDefaultLogEntryWriter()->Write(severity_, stream_.str());
  }
  FatalStep(severity_);
}

NullLogger::NullLogger(int severity) : severity_(severity) { FatalStep(severity_); }

std::ostream& NullLogger::GetStream() { return NullStream(); }

StackTrace CaptureStackTrace() { return StackTrace(); }

std::string FormatStackTrace(const StackTrace& trace) {
  std::string text;
  char buffer[64];
  // Traces of two frames or fewer give an empty text. Numbering restarts, so pcs[2] is printed as
  // #00.
  for (size_t i = 2; i < trace.pcs.size(); ++i) {
    std::snprintf(buffer, sizeof(buffer), "#%02zu pc %016llx ", i - 2,
                  static_cast<unsigned long long>(trace.pcs[i]));
    text += buffer;
    // Symbols, modules and offsets may each be left empty, but a list that is filled is indexed by
    // frame and must be as long as pcs.
    if (!trace.symbols.empty()) text += trace.symbols[i] + " ";
    if (!trace.modules.empty() && !trace.modules[i].empty()) {
      text += "(" + trace.modules[i];
      if (!trace.offsets.empty()) text += "+" + std::to_string(trace.offsets[i]);
      text += ")";
    }
    text += "\n";
  }
  return text;
}

void SetJavaVm(JavaVM* vm) { g_java_vm.store(vm, std::memory_order_release); }

JavaVM* GetJavaVm() { return g_java_vm.load(std::memory_order_acquire); }

namespace internal {

// Keeps the pointer, not a copy: the string must outlive every later debugger check.
void SetStatusFilePath(const char* path) {
  g_status_file.store(path, std::memory_order_release);
}

bool TracerInStatusFile(const char* path) {
  const int fd = open(path, O_RDONLY);
  // A file that cannot be opened or read counts as no tracer, which makes BreakOrAbort abort.
  if (fd < 0) return false;
  char buffer[100];
  const ssize_t n = read(fd, buffer, sizeof(buffer));
  close(fd);
  if (n <= 0) return false;
  // Only the bytes read count: the marker and its value may be cut off at the end.
  const std::string text(buffer, static_cast<size_t>(n));
  static const std::string kMarker = "TracerPid:\t";
  const size_t at = text.find(kMarker);
  if (at == std::string::npos) return false;
  // Two characters are enough to decide: "0\n" means none, while "42" from 4242 means a tracer. A
  // marker that ends the text gives an empty value, as substr may start at the very end.
  const std::string value = text.substr(at + kMarker.size(), 2);
  // "0" cut off before its line break is still no tracer: process ids never start with 0.
  return !(value.empty() || value == "0\n" || value == "0");
}

}  // namespace internal

}  // namespace port
}  // namespace vok
