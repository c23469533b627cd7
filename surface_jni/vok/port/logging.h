#ifndef SURFACE_JNI_VOK_PORT_LOGGING_H_
#define SURFACE_JNI_VOK_PORT_LOGGING_H_

// The logging port of the surface JNI code: lines prefixed "[file:line] ", written to the
// Android log (tag "Vok") and standard error.
//
//   vok::port::LogLine(__FILE__, __LINE__, vok::port::kError).GetStream() << "no surface";
//   vok::port::LogLine(__FILE__, __LINE__, vok::port::kFatal).GetStream()
//       << vok::port::BuildCheckMessage("CHECK", "window != nullptr") << "explanation";
//
// A FATAL line is followed by a stack dump and the break handler (which stops in an attached
// debugger), and then the process aborts.

#include <jni.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace vok {
namespace port {

constexpr int kInfo = 0;
constexpr int kWarning = 1;
constexpr int kError = 2;
constexpr int kFatal = 3;
constexpr int kDFatal = 4;

// "INFO", "WARNING", "ERROR", "FATAL", "DFATAL" or "<Unknown severity>".
const char* SeverityName(int severity);

class LogEntryWriter {
 public:
  virtual ~LogEntryWriter() = default;
  virtual void Write(int severity, const std::string& message) = 0;
};

// The process-wide writer, created on first use.
LogEntryWriter* GetDefaultLogEntryWriter();
// The process-wide break handler, initially BreakOrAbort; an empty function skips the break.
std::function<void()>& GetBreakHandler();

// Raises SIGINT when a debugger is attached, else aborts.
void BreakOrAbort();
// True when the process's status file names a tracer.
bool IsDebuggerAttached();

// "<check_name> failed: expression='<expression>' ".
std::string BuildCheckMessage(const char* check_name, const char* expression);

// One line; the destructor writes it and, for FATAL, ends the process.
class LogLine {
 public:
  LogLine(const char* file, int line, int severity);
  ~LogLine();
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  std::ostream& GetStream() { return stream_; }

 private:
  int severity_;
  std::ostringstream stream_;
};

// A logger for disabled severities: discards its text. A FATAL one still ends the process, at
// construction.
class NullLogger {
 public:
  explicit NullLogger(int severity);
  std::ostream& GetStream();

 private:
  int severity_;
};

// Captured call stack: parallel lists, one entry per frame. Nothing is captured on this platform.
struct StackTrace {
  std::vector<uint64_t> pcs;
  std::vector<std::string> symbols;
  std::vector<std::string> modules;
  std::vector<uint64_t> offsets;
};
StackTrace CaptureStackTrace();
// One line per frame from the third on (the first two are the capture itself).
std::string FormatStackTrace(const StackTrace& trace);

// The process's Java VM, as the JNI port registered it (null before that).
void SetJavaVm(JavaVM* vm);
JavaVM* GetJavaVm();

namespace internal {
// Where IsDebuggerAttached looks; tests point it at a file of their own.
void SetStatusFilePath(const char* path);
bool TracerInStatusFile(const char* path);
}  // namespace internal

}  // namespace port
}  // namespace vok

// Port logging and checks. A failed check writes "<name> failed: expression='<text>' " and the
// streamed text at FATAL severity, and ends the process.
//
//   VOK_LOG(kError) << "no surface " << id;
//   VOK_CHECK(env) << "no JNI environment";
//   VOK_CHECK_EQ(env_, env) << "wrong thread";      // expression='(env_) == (env)'
#define VOK_LOG(severity) \
  ::vok::port::LogLine(__FILE__, __LINE__, ::vok::port::severity).GetStream()
#define VOK_CHECK(condition)                                                \
  if (condition) {                                                          \
  } else                                                                    \
    ::vok::port::LogLine(__FILE__, __LINE__, ::vok::port::kFatal).GetStream() \
        << ::vok::port::BuildCheckMessage("CHECK", #condition)
#define VOK_CHECK_EQ(a, b)                                                  \
  if ((a) == (b)) {                                                         \
  } else                                                                    \
    ::vok::port::LogLine(__FILE__, __LINE__, ::vok::port::kFatal).GetStream() \
        << ::vok::port::BuildCheckMessage("CHECK", "(" #a ") == (" #b ")")

#endif  // SURFACE_JNI_VOK_PORT_LOGGING_H_
