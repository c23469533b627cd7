#ifndef UTIL_TASK_STATUSOR_H_
#define UTIL_TASK_STATUSOR_H_

// util::StatusOr<T>: a value of T, or the util::Status of the failure that prevented it.
//
//   util::StatusOr<Frame> Next();
//   util::StatusOr<Frame> frame = Next();
//   if (!frame.ok()) return frame.status();
//   Use(frame.ValueOrDie());
//
// It holds a value exactly when its status is OK. An OK status is not a valid constructor argument:
// it is logged at ERROR and replaced by INTERNAL. ValueOrDie() on a failure ends the process.

#include <optional>
#include <type_traits>
#include <utility>

#include "util/task/status.h"
#include "util/task/status_builder.h"

namespace util {

namespace internal {
// INTERNAL with the refusal text, after logging it at ERROR.
Status StatusForOkStatusOrArgument();
[[noreturn]] void DieOnValueOfFailure(const Status& status);
}  // namespace internal

template <typename T>
class StatusOr {
 public:
  // A failure; OK is refused (see above).
  StatusOr(const Status& status) : status_(status) { RefuseOk(); }             // NOLINT
  StatusOr(Status&& status) : status_(std::move(status)) { RefuseOk(); }       // NOLINT
  StatusOr(const StatusBuilder& builder) : StatusOr(Status(builder)) {}        // NOLINT
  StatusOr(StatusBuilder&& builder) : StatusOr(Status(std::move(builder))) {}  // NOLINT
  StatusOr(const T& value) : value_(value) {}                                  // NOLINT
  StatusOr(T&& value) : value_(std::move(value)) {}                            // NOLINT

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }

  const T& ValueOrDie() const& {
    if (!ok()) internal::DieOnValueOfFailure(status_);
    return *value_;
  }
  T& ValueOrDie() & {
    if (!ok()) internal::DieOnValueOfFailure(status_);
    return *value_;
  }
  T&& ValueOrDie() && {
    if (!ok()) internal::DieOnValueOfFailure(status_);
    return std::move(*value_);
  }

 private:
  void RefuseOk() {
    if (status_.ok()) status_ = internal::StatusForOkStatusOrArgument();
  }

  Status status_;
  std::optional<T> value_;
};

}  // namespace util

#endif  // UTIL_TASK_STATUSOR_H_
