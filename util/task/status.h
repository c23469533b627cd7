#ifndef UTIL_TASK_STATUS_H_
#define UTIL_TASK_STATUS_H_

// util::Status: the result of every fallible operation, and the error spaces its codes live in.
//
//   util::Status Open(const std::string& path) {
//     if (path.empty()) return util::Status(util::error::INVALID_ARGUMENT, "empty path");
//     return util::OkStatus();
//   }
//   util::Status s = Open("");
//   s.ToString();       // "generic::invalid_argument: empty path"
//   s.CanonicalCode();  // 3
//
// A status is one machine word: 0 is OK; an even word 2·c is code c of the generic space without
// a message (no allocation); an odd word is the address of an immutable, reference-counted record
// (code, space, message) plus one, shared by every copy. Statuses may be copied and destroyed on
// any thread.
//
// An error space names a family of codes, gives each code its text and maps it onto the canonical
// codes below. Spaces are constant objects identified by address:
//
//   const util::ErrorSpace kCameraSpace = {&CameraSpaceName, &CameraCodeText, &CameraCanonical};
//   const util::ErrorSpace* CameraSpaceFactory() { return &kCameraSpace; }
//   static const bool kRegistered = util::RegisterErrorSpaceFactory(&CameraSpaceFactory);

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "base/logging/logging.h"

namespace util {

namespace error {
// The canonical codes. 20 also counts as valid; it has no name of its own and reads "UNKNOWN".
enum Code : int {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
};

// True for 0 to 16 and for 20.
bool IsValidCanonicalCode(int code);
// "OK", "CANCELLED", …; "UNKNOWN" for 20 and for every value outside the table.
std::string CanonicalCodeName(int code);
}  // namespace error

class Status;

// A constant record of three functions; see the example at the top of this file.
struct ErrorSpace {
  std::string (*space_name)(const ErrorSpace* space);
  std::string (*code_text)(const ErrorSpace* space, int code);
  // The canonical code of a status of this space.
  int (*canonical_code)(const ErrorSpace* space, const Status& status);

  std::string SpaceName() const { return space_name(this); }
  std::string String(int code) const { return code_text(this, code); }
  int CanonicalCode(const Status& status) const { return canonical_code(this, status); }
};

// The space of every status built from a canonical code, named "generic": code texts are the
// lower-case names ("invalid_argument"), other values in decimal.
const ErrorSpace* GenericErrorSpace();

// Appends `factory` to the process-wide list of error-space factories and returns true. Meant for
// static initialisers: it works before this module's own initialiser has run.
bool RegisterErrorSpaceFactory(const ErrorSpace* (*factory)());

class Status {
 public:
  // OK.
  Status() : rep_(0) {}
  // A status of the generic space. Code 0 gives OK.
  Status(error::Code code, absl::string_view message);
  // Code 0 gives OK whatever the space and the message. A null space is the generic space.
  Status(const ErrorSpace* space, int code, absl::string_view message);

  Status(const Status& other) : rep_(other.rep_) { Ref(); }
  Status& operator=(const Status& other);
  // The source is left as INTERNAL of the generic space without a message.
  Status(Status&& other) noexcept : rep_(other.rep_) { other.rep_ = kMovedFromRep; }
  Status& operator=(Status&& other) noexcept;
  ~Status() { Unref(rep_); }

  bool ok() const { return rep_ == 0; }
  int error_code() const;
  const ErrorSpace* error_space() const;
  const std::string& error_message() const;

  // Always a valid canonical code; UNKNOWN when the space's mapping gives none.
  int CanonicalCode() const;
  // The generic-space status with this status's canonical code (as the space gives it, without
  // the validity check) and message.
  Status ToCanonical() const;
  // "OK", or "<space name>::<code text>: <message>".
  std::string ToString() const;

  // The first error wins: an OK status takes `other`; a failed one keeps its own.
  void Update(const Status& other) {
    if (ok()) *this = other;
  }

  bool operator==(const Status& other) const;
  bool operator!=(const Status& other) const { return !(*this == other); }

 private:
  struct Record;
  static constexpr uintptr_t kMovedFromRep = 2 * error::INTERNAL;

  static bool IsInline(uintptr_t rep) { return (rep & 1) == 0; }
  static Record* ToRecord(uintptr_t rep) { return reinterpret_cast<Record*>(rep - 1); }
  static uintptr_t MakeRep(const ErrorSpace* space, int code, absl::string_view message);
  void Ref() const;
  static void Unref(uintptr_t rep);

  uintptr_t rep_;
};

std::ostream& operator<<(std::ostream& out, const Status& status);

inline Status OkStatus() { return Status(); }

// Generic-space failures with a message.
Status FailedPreconditionError(absl::string_view message);
Status InternalError(absl::string_view message);
Status NotFoundError(absl::string_view message);
Status UnavailableError(absl::string_view message);
Status UnknownError(absl::string_view message);

bool IsPermissionDenied(const Status& status);
bool IsUnavailable(const Status& status);

// The generic-space form of `status`: its canonical code and its message.
inline Status ToCanonicalStatus(const Status& status) { return status.ToCanonical(); }

namespace internal {
// The registered factories, in registration order.
std::vector<const ErrorSpace* (*)()> RegisteredErrorSpaceFactories();
}  // namespace internal

}  // namespace util

// Fatal unless `val` is OK: "Check failed: ::util::OkStatus() == (val) (OK vs. <status>) ".
#define CHECK_OK(val) CHECK_EQ(::util::OkStatus(), (val))

#endif  // UTIL_TASK_STATUS_H_
