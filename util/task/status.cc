/*
 * Packs code, error space and message into one word and keeps the process-wide list of error-space
 * factories. The constructors that take a code go through MakeRep, which picks the inline or the
 * record form; the accessors undo that choice, and text, comparison and canonical mapping build on
 * them. Record lifetime rests on Ref and Unref. The factory list is separate state, guarded by
 * error_space_mutex.
 */
#include "util/task/status.h"

#include <atomic>
#include <cctype>
#include <new>

#include "absl/base/const_init.h"
#include "absl/synchronization/mutex.h"

namespace util {

namespace error {

bool IsValidCanonicalCode(int code) {
  return (code >= OK && code <= UNAUTHENTICATED) || code == 20;
}

std::string CanonicalCodeName(int code) {
  // Indexed by code, so the order must follow the Code enum without gaps: kNames[3] is
  // INVALID_ARGUMENT.
  static const char* const kNames[] = {"OK",
                                       "CANCELLED",
                                       "UNKNOWN",
                                       "INVALID_ARGUMENT",
                                       "DEADLINE_EXCEEDED",
                                       "NOT_FOUND",
                                       "ALREADY_EXISTS",
                                       "PERMISSION_DENIED",
                                       "RESOURCE_EXHAUSTED",
                                       "FAILED_PRECONDITION",
                                       "ABORTED",
                                       "OUT_OF_RANGE",
                                       "UNIMPLEMENTED",
                                       "INTERNAL",
                                       "UNAVAILABLE",
                                       "DATA_LOSS",
                                       "UNAUTHENTICATED"};
  if (code >= OK && code <= UNAUTHENTICATED) return kNames[code];
  return "UNKNOWN";
}

}  // namespace error

namespace {

std::string GenericSpaceName(const ErrorSpace*) { return "generic"; }

std::string GenericCodeText(const ErrorSpace*, int code) {
  if (!error::IsValidCanonicalCode(code)) return std::to_string(code);
  std::string name = error::CanonicalCodeName(code);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// RawCanonicalCode answers for the generic space without calling this; a direct
// ErrorSpace::CanonicalCode call lands here and gets UNKNOWN for 42.
int GenericCanonicalCode(const ErrorSpace* space, const Status& status) {
  if (status.error_space() == space && error::IsValidCanonicalCode(status.error_code())) {
    return status.error_code();
  }
  return error::UNKNOWN;
}

const ErrorSpace kGenericErrorSpace = {&GenericSpaceName, &GenericCodeText, &GenericCanonicalCode};

// Usable in their zero-initialised state: spaces of other files may register before this file's
// initialiser runs.
ABSL_CONST_INIT absl::Mutex error_space_mutex(absl::kConstInit);
// Guarded by error_space_mutex. Null until the first registration, which may come from another
// file's initialiser.
std::vector<const ErrorSpace* (*)()>* error_space_factories = nullptr;

const ErrorSpace* GenericErrorSpaceFactory() { return &kGenericErrorSpace; }

[[maybe_unused]] const bool kGenericErrorSpaceRegistered =
    RegisterErrorSpaceFactory(&GenericErrorSpaceFactory);

const std::string& EmptyMessage() {
  // Never deleted, so references handed out by error_message() stay valid even in static
  // destructors.
  static const std::string* const empty = new std::string;
  return *empty;
}

}  // namespace

const ErrorSpace* GenericErrorSpace() { return &kGenericErrorSpace; }

bool RegisterErrorSpaceFactory(const ErrorSpace* (*factory)()) {
  absl::MutexLock lock(&error_space_mutex);
  if (error_space_factories == nullptr) {
    error_space_factories = new std::vector<const ErrorSpace* (*)()>;  // lives until exit
  }
  // Duplicates are not filtered: a factory registered twice is listed twice.
  error_space_factories->push_back(factory);
  return true;
}

namespace internal {
std::vector<const ErrorSpace* (*)()> RegisteredErrorSpaceFactories() {
  absl::MutexLock lock(&error_space_mutex);
  if (error_space_factories == nullptr) return {};
  // Copied under the lock, so the caller can walk the result and call the factories without
  // holding the mutex.
  return *error_space_factories;
}
}  // namespace internal

struct Status::Record {
  std::atomic<int32_t> refs;
  int32_t code;
  const ErrorSpace* space;
  std::string message;
};

uintptr_t Status::MakeRep(const ErrorSpace* space, int code, absl::string_view message) {
  // Comes first so that OK has a single form, the word 0, which ok() relies on.
  if (code == 0) return 0;
  if (space == nullptr) space = &kGenericErrorSpace;
  // The inline word has no room for a space, so only the generic one qualifies. Code 3 becomes the
  // word 6, and error_code() shifts it back to 3.
  if (space == &kGenericErrorSpace && message.empty()) {
    // Taken as unsigned 32 bits so that negative codes read back unchanged.
    return static_cast<uintptr_t>(static_cast<uint32_t>(code)) << 1;
  }
  // The record starts with one reference, owned by the Status under construction. Its alignment
  // leaves the lowest address bit clear, so adding 1 marks the word as a record.
  Record* record = new Record{{1}, code, space, std::string(message)};
  return reinterpret_cast<uintptr_t>(record) + 1;
}

Status::Status(error::Code code, absl::string_view message)
    : rep_(MakeRep(&kGenericErrorSpace, code, message)) {}

Status::Status(const ErrorSpace* space, int code, absl::string_view message)
    : rep_(MakeRep(space, code, message)) {}

void Status::Ref() const {
  // Relaxed order is enough: the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  if (!IsInline(rep_)) ToRecord(rep_)->refs.fetch_add(1, std::memory_order_relaxed);
}

void Status::Unref(uintptr_t rep) {
  if (IsInline(rep)) return;
  // The decrement releases this holder's accesses and acquires those of earlier holders, so the
  // delete comes after every use of the record.
  Record* record = ToRecord(rep);
  // A count of 1 means no other holder can exist to race with us.
  if (record->refs.load(std::memory_order_acquire) == 1 ||
      record->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete record;
  }
}

Status& Status::operator=(const Status& other) {
  // Equal words cover self-assignment and two handles on one record, whose count is already right.
  if (rep_ != other.rep_) {
    other.Ref();
    Unref(rep_);
    rep_ = other.rep_;
  }
  return *this;
}

Status& Status::operator=(Status&& other) noexcept {
  if (this != &other) {
    // The source's reference is taken over, so no count goes up. If both hold the same record, its
    // count is at least 2 and the record survives this call.
    Unref(rep_);
    rep_ = other.rep_;
    other.rep_ = kMovedFromRep;
  }
  return *this;
}

int Status::error_code() const {
  if (IsInline(rep_)) return static_cast<int>(static_cast<uint32_t>(rep_ >> 1));
  return ToRecord(rep_)->code;
}

const ErrorSpace* Status::error_space() const {
  if (IsInline(rep_)) return &kGenericErrorSpace;
  return ToRecord(rep_)->space;
}

const std::string& Status::error_message() const {
  if (IsInline(rep_)) return EmptyMessage();
  return ToRecord(rep_)->message;
}

namespace {

// Unchecked: generic 42 stays 42 here; CanonicalCode() then turns it into UNKNOWN, while
// ToCanonical() keeps it.
int RawCanonicalCode(const Status& status) {
  if (status.error_space() == &kGenericErrorSpace) return status.error_code();
  return status.error_space()->CanonicalCode(status);
}

}  // namespace

int Status::CanonicalCode() const {
  const int code = RawCanonicalCode(*this);
  return error::IsValidCanonicalCode(code) ? code : error::UNKNOWN;
}

Status Status::ToCanonical() const {
  // A mapping to 0 gives OK and loses the message, because MakeRep tests the code first.
  return Status(&kGenericErrorSpace, RawCanonicalCode(*this), error_message());
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  const ErrorSpace* space = error_space();
  return space->SpaceName() + "::" + space->String(error_code()) + ": " + error_message();
}

bool Status::operator==(const Status& other) const {
  // Shortcut for copies and equal inline forms; separately built records need the field
  // comparison, where spaces compare by address.
  if (rep_ == other.rep_) return true;
  return error_code() == other.error_code() && error_space() == other.error_space() &&
         error_message() == other.error_message();
}

std::ostream& operator<<(std::ostream& out, const Status& status) {
  return out << status.ToString();
}

Status FailedPreconditionError(absl::string_view message) {
  return Status(error::FAILED_PRECONDITION, message);
}
Status InternalError(absl::string_view message) { return Status(error::INTERNAL, message); }
Status NotFoundError(absl::string_view message) { return Status(error::NOT_FOUND, message); }
Status UnavailableError(absl::string_view message) { return Status(error::UNAVAILABLE, message); }
Status UnknownError(absl::string_view message) { return Status(error::UNKNOWN, message); }

bool IsPermissionDenied(const Status& status) {
  return status.CanonicalCode() == error::PERMISSION_DENIED;
}
bool IsUnavailable(const Status& status) { return status.CanonicalCode() == error::UNAVAILABLE; }

}  // namespace util
