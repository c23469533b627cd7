#ifndef UTIL_TASK_STATUS_BUILDER_H_
#define UTIL_TASK_STATUS_BUILDER_H_

// util::StatusBuilder: a util::Status under construction, whose message is composed by stream
// insertions.
//
//   return util::FailedPreconditionErrorBuilder(UTIL_LOC)
//          << "expected_state=" << expected << " state=" << state;
//
// Insertions into an error are appended to its message (after "; " when it already has one);
// insertions into OK are ignored. The source location is kept for diagnostics and does not appear
// in the resulting status.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "util/task/status.h"

namespace util {

struct SourceLocation {
  constexpr SourceLocation(uint32_t line, const char* file_name)
      : line(line), file_name(file_name) {}
  // The caller's location when used as a default argument.
  static constexpr SourceLocation current(uint32_t line = __builtin_LINE(),
                                          const char* file_name = __builtin_FILE()) {
    return SourceLocation(line, file_name);
  }

  uint32_t line;
  const char* file_name;
};

#define UTIL_LOC ::util::SourceLocation(__LINE__, __FILE__)

class StatusBuilder {
 public:
  // `code` of the generic space, without a message.
  StatusBuilder(error::Code code, SourceLocation location = SourceLocation::current());
  StatusBuilder(const Status& status, SourceLocation location = SourceLocation::current());
  StatusBuilder(Status&& status, SourceLocation location = SourceLocation::current());

  StatusBuilder(const StatusBuilder& other);
  StatusBuilder& operator=(const StatusBuilder& other);
  StatusBuilder(StatusBuilder&&) = default;
  StatusBuilder& operator=(StatusBuilder&&) = default;

  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (status_.ok()) return *this;
    if (stream_ == nullptr) stream_ = std::make_unique<std::ostringstream>();
    *stream_ << value;
    return *this;
  }
  template <typename T>
  StatusBuilder&& operator<<(const T& value) && {
    return std::move(*this << value);
  }

  operator Status() const&;  // NOLINT: converts implicitly, like a status
  // Leaves this builder as UNKNOWN of the generic space without a message when it had one.
  operator Status() &&;  // NOLINT

  const SourceLocation& location() const { return location_; }

 private:
  Status Annotated() const;

  Status status_;
  SourceLocation location_;
  std::unique_ptr<std::ostringstream> stream_;  // created on the first insertion into an error
};

StatusBuilder AbortedErrorBuilder(SourceLocation location = SourceLocation::current());
StatusBuilder DeadlineExceededErrorBuilder(SourceLocation location = SourceLocation::current());
StatusBuilder FailedPreconditionErrorBuilder(SourceLocation location = SourceLocation::current());
StatusBuilder InternalErrorBuilder(SourceLocation location = SourceLocation::current());
StatusBuilder NotFoundErrorBuilder(SourceLocation location = SourceLocation::current());
StatusBuilder UnavailableErrorBuilder(SourceLocation location = SourceLocation::current());

}  // namespace util

#endif  // UTIL_TASK_STATUS_BUILDER_H_
