/*
 * Holds a starting status and, once something is inserted into an error, a stream with the added
 * text. Conversion to Status joins the two through Annotated, and without a stream hands over the
 * status unchanged.
 */
#include "util/task/status_builder.h"

namespace util {

namespace {
// A stream holding the text so far, positioned after it.
std::unique_ptr<std::ostringstream> CopyStream(const std::ostringstream& stream) {
  // Without ate the next insertion would write from position 0, so a copy of "first" given "
  // second" would read " second".
  return std::make_unique<std::ostringstream>(stream.str(),
                                              std::ios_base::out | std::ios_base::ate);
}
}  // namespace

StatusBuilder::StatusBuilder(error::Code code, SourceLocation location)
    : status_(code, absl::string_view()), location_(location) {}

StatusBuilder::StatusBuilder(const Status& status, SourceLocation location)
    : status_(status), location_(location) {}

StatusBuilder::StatusBuilder(Status&& status, SourceLocation location)
    : status_(std::move(status)), location_(location) {}

StatusBuilder::StatusBuilder(const StatusBuilder& other)
    : status_(other.status_), location_(other.location_) {
  if (other.stream_ != nullptr) stream_ = CopyStream(*other.stream_);
}

StatusBuilder& StatusBuilder::operator=(const StatusBuilder& other) {
  if (this != &other) {
    status_ = other.status_;
    location_ = other.location_;
    // Drops this builder's own text even when the other has none to copy.
    stream_.reset();
    if (other.stream_ != nullptr) {
      stream_ = CopyStream(*other.stream_);
    }
  }
  return *this;
}

// Needs a non-null stream_, which both conversions check first. Space and code are kept: NOT_FOUND
// "a" with the text "b" gives "a; b".
Status StatusBuilder::Annotated() const {
  const std::string text = stream_->str();
  // An empty insertion must not leave a dangling separator, so "a" stays "a".
  if (text.empty() || status_.ok()) return status_;
  const std::string& message = status_.error_message();
  return Status(status_.error_space(), status_.error_code(),
                message.empty() ? text : message + "; " + text);
}

StatusBuilder::operator Status() const& {
  if (stream_ == nullptr) return status_;
  return Annotated();
}

StatusBuilder::operator Status() && {
  if (stream_ == nullptr) return std::move(status_);
  // Built before the reset, since Annotated reads both status_ and stream_.
  Status result = Annotated();
  status_ = Status(error::UNKNOWN, absl::string_view());
  stream_.reset();
  return result;
}

// The location is passed on explicitly in these factories; relying on the constructor's default
// here would record this file instead of the caller's.
StatusBuilder AbortedErrorBuilder(SourceLocation location) {
  return StatusBuilder(error::ABORTED, location);
}
StatusBuilder DeadlineExceededErrorBuilder(SourceLocation location) {
  return StatusBuilder(error::DEADLINE_EXCEEDED, location);
}
StatusBuilder FailedPreconditionErrorBuilder(SourceLocation location) {
  return StatusBuilder(error::FAILED_PRECONDITION, location);
}
StatusBuilder InternalErrorBuilder(SourceLocation location) {
  return StatusBuilder(error::INTERNAL, location);
}
StatusBuilder NotFoundErrorBuilder(SourceLocation location) {
  return StatusBuilder(error::NOT_FOUND, location);
}
StatusBuilder UnavailableErrorBuilder(SourceLocation location) {
  return StatusBuilder(error::UNAVAILABLE, location);
}

}  // namespace util
