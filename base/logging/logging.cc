/*
 * Collects a message in memory and writes it out when the message object dies. Streamed values
 * pass through stream_ into text_; Flush adds the basename and line, and OutputToLog sends the
 * result to the Android log and standard error. FATAL messages then abort. For failed comparisons
 * CheckOpMessageBuilder composes the text that the CheckOpString constructors put at the start.
 */
#include "base/logging/logging.h"

#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace base_logging {

const char kLoggingTag[] = "native";

int PriorityForSeverity(int severity) {
  static const int kPriorities[] = {7, 6, 5, 4, 3, 2};
  // Clamping keeps the index within 0 to 5: severity 0 gives index 3 and priority 4, while -7
  // becomes -2, index 5 and priority 2.
  int s = severity < -2 ? -2 : (severity > 3 ? 3 : severity);
  return kPriorities[3 - s];
}

void OutputToLog(int severity, const std::string& tag, const std::string& text) {
  __android_log_write(PriorityForSeverity(severity), tag.c_str(), text.c_str());
  std::fprintf(stderr, "%s : %s", tag.c_str(), text.c_str());
  if (severity == FATAL) {
    __android_log_write(7, tag.c_str(), "terminating.\n");
  }
}

LogMessage::LogMessage(const char* file, int line, int severity)
    : file_(file), line_(line), buffer_(&text_), stream_(&buffer_), severity_(severity) {
  Init();
}

LogMessage::LogMessage(const char* file, int line) : LogMessage(file, line, INFO) {}

LogMessage::LogMessage(const char* file, int line, const CheckOpString& result)
    : LogMessage(file, line, FATAL) {
  // Dereferences str_, so this constructor must be given a failed result, never the null of a
  // comparison that held.
  stream_ << "Check failed: " << *result.str_ << " ";
}

void LogMessage::Init() {
  const char* slash = std::strrchr(file_.c_str(), '/');
  // Points into file_, which therefore must not change afterwards. "base/a.cc" gives "a.cc"; a
  // path without a slash is kept whole.
  basename_ = slash ? slash + 1 : file_.c_str();
  // Makes std::hex output carry its prefix: 255 prints as 0xff.
  stream_.setf(std::ios_base::showbase);
}

LogMessage::~LogMessage() {
  Flush();
  if (severity_ == FATAL) abort();
}

LogMessage& LogMessage::operator<<(int value) {
  stream_ << value;
  return *this;
}

LogMessage& LogMessage::operator<<(unsigned long value) {  // NOLINT
  stream_ << value;
  return *this;
}

void LogMessage::Flush() {
  // The message is an argument, never a format: a '%' in it is written as it is.
  OutputToLog(severity_, kLoggingTag, StringPrintf("%s:%i %s\n", basename_, line_, text_.c_str()));
}

LogMessageFatal::LogMessageFatal(const char* file, int line) : message_(file, line, FATAL) {}

LogMessageFatal::LogMessageFatal(const char* file, int line, const CheckOpString& result)
    : message_(file, line, result) {}

LogMessageFatal::~LogMessageFatal() {
  message_.Flush();
  // Ends the process before message_'s own destructor can run, so the line is written once.
  abort();
}

}  // namespace base_logging

namespace base {

CheckOpMessageBuilder::CheckOpMessageBuilder(const char* exprtext)
    : stream_(new std::ostringstream) {
  *stream_ << exprtext << " (";
}

CheckOpMessageBuilder::~CheckOpMessageBuilder() { delete stream_; }

// Call after the first value is streamed and before NewString, as the separator is written at
// once.
std::ostream* CheckOpMessageBuilder::ForVar2() {
  *stream_ << " vs. ";
  return stream_;
}

std::string* CheckOpMessageBuilder::NewString() {
  *stream_ << ")";
  // The caller owns the new string.
  return new std::string(stream_->str());
}

void MakeCheckOpValueString(std::ostream* os, const char& v) {
  // 32 to 126 is printable ASCII, shown quoted. Others print as numbers, so a newline reads "char
  // value 10"; the cast to short stops the stream from writing the raw character.
  if (v >= 32 && v <= 126) {
    (*os) << "'" << v << "'";
  } else {
    (*os) << "char value " << static_cast<short>(v);
  }
}

void MakeCheckOpValueString(std::ostream* os, const unsigned char& v) {
  if (v >= 32 && v <= 126) {
    (*os) << "'" << v << "'";
  } else {
    (*os) << "unsigned char value " << static_cast<unsigned short>(v);
  }
}

void MakeCheckOpValueString(std::ostream* os, const std::nullptr_t&) { (*os) << "nullptr"; }

}  // namespace base
