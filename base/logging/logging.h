#ifndef BASE_LOGGING_LOGGING_H_
#define BASE_LOGGING_LOGGING_H_

// LOG and CHECK: the one diagnostic channel of the runtime.
//
//   LOG(ERROR) << "x=" << x;          // "file.cc:12 x=5\n" at Android priority 6, tag "native",
//                                     // and "native : file.cc:12 x=5\n" on standard error.
//   CHECK_EQ(a, b) << "context";      // on failure: "Check failed: a == b (1 vs. 2) context",
//                                     // then "terminating.\n" at priority 7, then abort().
//   Foo* f = CHECK_NOTNULL(p);        // "Check failed: 'p' Must be non NULL " when null.
//
// There is no severity filter: every statement that runs writes its line. Ceres's headers use
// glog's macros; this header owns LOG/CHECK in every translation unit. glog's header is taken in
// first (its include guard keeps it from coming back) and its macros are replaced by ours, so the
// include order of this header and a Ceres header does not matter.

#if __has_include(<glog/logging.h>)
#include <glog/logging.h>
#endif

#include <cstddef>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "base/logging/string_printf.h"

#undef LOG
#undef LOG_IF
#undef VLOG
#undef VLOG_IF
#undef VLOG_IS_ON
#undef DLOG
#undef DLOG_IF
#undef DVLOG
#undef CHECK
#undef CHECK_EQ
#undef CHECK_NE
#undef CHECK_LT
#undef CHECK_LE
#undef CHECK_GT
#undef CHECK_GE
#undef CHECK_NOTNULL
#undef DCHECK
#undef DCHECK_EQ
#undef DCHECK_NE
#undef DCHECK_LT
#undef DCHECK_LE
#undef DCHECK_GT
#undef DCHECK_GE
#undef DCHECK_NOTNULL

namespace base_logging {

// Severities. Any int is accepted; the Android priority is {7, 6, 5, 4, 3, 2}[3 - clamp(s, -2, 3)].
constexpr int INFO = 0;
constexpr int WARNING = 1;
constexpr int ERROR = 2;
constexpr int FATAL = 3;

// The Android log tag of every line.
extern const char kLoggingTag[];

// Android log priority of a severity.
int PriorityForSeverity(int severity);

// Writes one finished line: Android log, then standard error as "<tag> : <text>", then for FATAL
// "terminating.\n" to the Android log only.
void OutputToLog(int severity, const std::string& tag, const std::string& text);

// Result of a comparison: null when it held, else the failure text (never freed: the process ends).
struct CheckOpString {
  CheckOpString(std::string* s) : str_(s) {}  // NOLINT: implicit by design.
  explicit operator bool() const { return str_ != nullptr; }
  std::string* str_;
};

class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  LogMessage(const char* file, int line);
  LogMessage(const char* file, int line, const CheckOpString& result);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  LogMessage& operator<<(int value);
  LogMessage& operator<<(unsigned long value);  // NOLINT
  // Manipulators such as std::hex, std::endl.
  LogMessage& operator<<(std::ostream& (*manip)(std::ostream&)) {
    manip(stream_);
    return *this;
  }
  LogMessage& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    manip(stream_);
    return *this;
  }

  // Formats "<basename>:<line> <message>\n" and writes it.
  void Flush();

  std::ostream& stream() { return stream_; }
  int severity() const { return severity_; }

 private:
  // Writes straight into the message text, with no intermediate string stream.
  class MessageStreamBuffer : public std::streambuf {
   public:
    explicit MessageStreamBuffer(std::string* text) : text_(text) {}

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      text_->append(s, static_cast<size_t>(n));
      return n;
    }
    int_type overflow(int_type c) override {
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        text_->push_back(traits_type::to_char_type(c));
      }
      return traits_type::not_eof(c);
    }

   private:
    std::string* text_;
  };

  void Init();

  std::string file_;
  const char* basename_;
  int line_;
  std::string text_;
  MessageStreamBuffer buffer_;
  std::ostream stream_;
  int severity_;
};

// A FATAL message: its destructor writes the line and aborts, always.
class LogMessageFatal {
 public:
  LogMessageFatal(const char* file, int line);
  LogMessageFatal(const char* file, int line, const CheckOpString& result);
  [[noreturn]] ~LogMessageFatal();
  LogMessageFatal(const LogMessageFatal&) = delete;
  LogMessageFatal& operator=(const LogMessageFatal&) = delete;

  template <typename T>
  LogMessageFatal& operator<<(const T& value) {
    message_ << value;
    return *this;
  }
  LogMessageFatal& operator<<(std::ostream& (*manip)(std::ostream&)) {
    message_ << manip;
    return *this;
  }
  LogMessageFatal& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    message_ << manip;
    return *this;
  }
  std::ostream& stream() { return message_.stream(); }

 private:
  LogMessage message_;
};

// Turns a streaming expression into void, for the conditional forms of the macros.
struct LogMessageVoidify {
  void operator&(const LogMessage&) {}
  void operator&(const LogMessageFatal&) {}
};

}  // namespace base_logging

namespace base {

// Assembles the text of a failed comparison: "<names> (<v1> vs. <v2>)".
class CheckOpMessageBuilder {
 public:
  explicit CheckOpMessageBuilder(const char* exprtext);
  ~CheckOpMessageBuilder();
  std::ostream* ForVar1() { return stream_; }
  std::ostream* ForVar2();
  std::string* NewString();

 private:
  std::ostringstream* stream_;
};

template <typename T>
inline void MakeCheckOpValueString(std::ostream* os, const T& v) {
  (*os) << v;
}
void MakeCheckOpValueString(std::ostream* os, const char& v);
void MakeCheckOpValueString(std::ostream* os, const unsigned char& v);
void MakeCheckOpValueString(std::ostream* os, const std::nullptr_t& v);

}  // namespace base

namespace base_logging {

template <typename T1, typename T2>
std::string* MakeCheckOpString(const T1& v1, const T2& v2, const char* names) {
  base::CheckOpMessageBuilder comb(names);
  base::MakeCheckOpValueString(comb.ForVar1(), v1);
  base::MakeCheckOpValueString(comb.ForVar2(), v2);
  return comb.NewString();
}

#define VELTRO_DEFINE_CHECK_OP_IMPL(name, op)                                          \
  template <typename T1, typename T2>                                                  \
  inline std::string* Check_##name##Impl(const T1& v1, const T2& v2,                   \
                                         const char* names) {                          \
    if (__builtin_expect(!!(v1 op v2), 1)) return nullptr;                             \
    return MakeCheckOpString(v1, v2, names);                                           \
  }                                                                                    \
  inline std::string* Check_##name##Impl(int v1, int v2, const char* names) {          \
    return Check_##name##Impl<int, int>(v1, v2, names);                                \
  }

VELTRO_DEFINE_CHECK_OP_IMPL(EQ, ==)
VELTRO_DEFINE_CHECK_OP_IMPL(NE, !=)
VELTRO_DEFINE_CHECK_OP_IMPL(LT, <)
VELTRO_DEFINE_CHECK_OP_IMPL(LE, <=)
VELTRO_DEFINE_CHECK_OP_IMPL(GT, >)
VELTRO_DEFINE_CHECK_OP_IMPL(GE, >=)
#undef VELTRO_DEFINE_CHECK_OP_IMPL

template <typename T>
T&& CheckNotNull(const char* file, int line, const char* names, T&& t) {
  if (__builtin_expect(t == nullptr, 0)) {
    LogMessageFatal(file, line, CheckOpString(new std::string(names)));
  }
  return std::forward<T>(t);
}

}  // namespace base_logging

#define VELTRO_LOG_INFO ::base_logging::LogMessage(__FILE__, __LINE__)
#define VELTRO_LOG_WARNING ::base_logging::LogMessage(__FILE__, __LINE__, ::base_logging::WARNING)
#define VELTRO_LOG_ERROR ::base_logging::LogMessage(__FILE__, __LINE__, ::base_logging::ERROR)
#define VELTRO_LOG_FATAL ::base_logging::LogMessageFatal(__FILE__, __LINE__)

#define LOG(severity) VELTRO_LOG_##severity
#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::base_logging::LogMessageVoidify() & LOG(severity)

// Verbose logging is compiled but never runs.
#define VLOG_IS_ON(verboselevel) false
#define VLOG(verboselevel) \
  true ? (void)0           \
       : ::base_logging::LogMessageVoidify() & ::base_logging::LogMessage(__FILE__, __LINE__, -(verboselevel))
#define VLOG_IF(verboselevel, condition) VLOG(verboselevel)

#define CHECK(condition)                                                       \
  __builtin_expect(!!(condition), 1)                                           \
      ? (void)0                                                                \
      : ::base_logging::LogMessageVoidify() &                                  \
            ::base_logging::LogMessageFatal(__FILE__, __LINE__) << "Check failed: " #condition " "

#define VELTRO_CHECK_OP(name, op, val1, val2)                                              \
  while (::base_logging::CheckOpString _veltro_check_result =                              \
             ::base_logging::Check_##name##Impl((val1), (val2), #val1 " " #op " " #val2))  \
  ::base_logging::LogMessageFatal(__FILE__, __LINE__, _veltro_check_result)

#define CHECK_EQ(val1, val2) VELTRO_CHECK_OP(EQ, ==, val1, val2)
#define CHECK_NE(val1, val2) VELTRO_CHECK_OP(NE, !=, val1, val2)
#define CHECK_LT(val1, val2) VELTRO_CHECK_OP(LT, <, val1, val2)
#define CHECK_LE(val1, val2) VELTRO_CHECK_OP(LE, <=, val1, val2)
#define CHECK_GT(val1, val2) VELTRO_CHECK_OP(GT, >, val1, val2)
#define CHECK_GE(val1, val2) VELTRO_CHECK_OP(GE, >=, val1, val2)

#define CHECK_NOTNULL(val) \
  ::base_logging::CheckNotNull(__FILE__, __LINE__, "'" #val "' Must be non NULL", (val))

#ifdef NDEBUG
#define DLOG(severity) \
  true ? (void)0 : ::base_logging::LogMessageVoidify() & LOG(severity)
#define DLOG_IF(severity, condition) DLOG(severity)
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(val1, val2) while (false) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) while (false) CHECK_NE(val1, val2)
#define DCHECK_LT(val1, val2) while (false) CHECK_LT(val1, val2)
#define DCHECK_LE(val1, val2) while (false) CHECK_LE(val1, val2)
#define DCHECK_GT(val1, val2) while (false) CHECK_GT(val1, val2)
#define DCHECK_GE(val1, val2) while (false) CHECK_GE(val1, val2)
#define DCHECK_NOTNULL(val) (val)
#else
#define DLOG(severity) LOG(severity)
#define DLOG_IF(severity, condition) LOG_IF(severity, condition)
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(val1, val2) CHECK_EQ(val1, val2)
#define DCHECK_NE(val1, val2) CHECK_NE(val1, val2)
#define DCHECK_LT(val1, val2) CHECK_LT(val1, val2)
#define DCHECK_LE(val1, val2) CHECK_LE(val1, val2)
#define DCHECK_GT(val1, val2) CHECK_GT(val1, val2)
#define DCHECK_GE(val1, val2) CHECK_GE(val1, val2)
#define DCHECK_NOTNULL(val) CHECK_NOTNULL(val)
#endif
#define DVLOG(verboselevel) VLOG(verboselevel)

#endif  // BASE_LOGGING_LOGGING_H_
