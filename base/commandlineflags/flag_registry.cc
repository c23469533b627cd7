/*
 * Keeps the process-wide table of flags and converts their values to and from text. A registerer
 * picks an operations function from the type name, wraps the storage pointers in a record and
 * hands it to the registry, which is created on first use. That function's address also stands for
 * the flag's type when two definitions of one name are compared. Clashes are fatal: a message goes
 * to stderr and the process exits with status 1. The registry's mutex guards both of its indexes,
 * by name and by address.
 */
#include "base/commandlineflags/flag_registry.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/commandlineflags/commandlineflags.h"
#include "base/logging/logging.h"
#include "base/logging/once_init.h"

// The registry's own flags. They exist with these defaults but are not registered; nothing reads
// them.
namespace fLS {
std::string FLAGS_flagfile;
std::string FLAGS_fromenv;
std::string FLAGS_tryfromenv;
std::string FLAGS_undefok;
std::string FLAGS_tab_completion_word;
std::string FLAGS_helpon;
std::string FLAGS_helpmatch;
}  // namespace fLS
namespace fLB {
bool FLAGS_ignore_races_on_flags = true;
}  // namespace fLB

namespace base {
namespace internal {

template <typename T>
std::string UnparseValue(const T& v);
template <>
std::string UnparseValue(const bool& v) {
  return UnparseBool(v);
}
template <>
std::string UnparseValue(const int32_t& v) {
  return UnparseInt32(v);
}
template <>
std::string UnparseValue(const int64_t& v) {
  return UnparseInt64(v);
}
template <>
std::string UnparseValue(const uint64_t& v) {
  return UnparseUint64(v);
}
template <>
std::string UnparseValue(const double& v) {
  return UnparseDouble(v);
}
template <>
std::string UnparseValue(const std::string& v) {
  return v;
}

// Preferred over the template below for strings, so the text is taken as it is, spaces included,
// and cannot fail.
bool ParseValue(const std::string& text, std::string* value) {
  *value = text;
  return true;
}
// Picks the ParseFlag overload for T and drops its error text; callers of FlagOps learn only
// whether it worked.
template <typename T>
bool ParseValue(const std::string& text, T* value) {
  std::string error;
  return ParseFlag(text, value, &error);
}

// One function per type handles values through void pointers: a is the source, b the destination,
// and c is unused. The pointers must really refer to a T, or to a std::string on the text side, as
// nothing here can check it.
template <typename T>
void* FlagOps(FlagOp op, const void* a, void* b, void* c) {
  switch (op) {
    case kFlagOpNew:
      return new T();
    case kFlagOpDelete:
      delete static_cast<const T*>(a);
      return nullptr;
    case kFlagOpClone:
      return new T(*static_cast<const T*>(a));
    case kFlagOpCopy:
      *static_cast<T*>(b) = *static_cast<const T*>(a);
      return nullptr;
    case kFlagOpSizeof:
      // The size travels in the pointer result and must be cast back, not followed.
      return reinterpret_cast<void*>(sizeof(T));
    case kFlagOpParse:
      return ParseValue(*static_cast<const std::string*>(a), static_cast<T*>(b)) ? b : nullptr;
    case kFlagOpUnparse:
      *static_cast<std::string*>(b) = UnparseValue(*static_cast<const T*>(a));
      return nullptr;
  }
  return nullptr;
}

// The template's body is in this source file, so each type used elsewhere needs its instantiation
// here.
template void* FlagOps<bool>(FlagOp, const void*, void*, void*);
template void* FlagOps<int32_t>(FlagOp, const void*, void*, void*);
template void* FlagOps<int64_t>(FlagOp, const void*, void*, void*);
template void* FlagOps<uint64_t>(FlagOp, const void*, void*, void*);
template void* FlagOps<double>(FlagOp, const void*, void*, void*);
template void* FlagOps<std::string>(FlagOp, const void*, void*, void*);

// Treats the value as a single byte, so a flag of unknown type can be registered without touching
// more of its storage. Such a flag cannot be parsed, and it unparses to an empty string.
void* UnknownFlagOps(FlagOp op, const void* a, void* b, void* c) {
  switch (op) {
    case kFlagOpNew:
      return new char(0);
    case kFlagOpDelete:
      delete static_cast<const char*>(a);
      return nullptr;
    case kFlagOpClone:
      return new char(*static_cast<const char*>(a));
    case kFlagOpCopy:
      *static_cast<char*>(b) = *static_cast<const char*>(a);
      return nullptr;
    case kFlagOpSizeof:
      return reinterpret_cast<void*>(static_cast<uintptr_t>(1));
    case kFlagOpParse:
      return nullptr;
    case kFlagOpUnparse:
      static_cast<std::string*>(b)->clear();
      return nullptr;
  }
  return nullptr;
}

// Accepts whole words in either case. As in the other overloads, a failure leaves value unchanged
// and error may be null.
bool ParseFlag(const std::string& text, bool* value, std::string* error) {
  static const char* const kTrue[] = {"1", "t", "true", "y", "yes"};
  static const char* const kFalse[] = {"0", "f", "false", "n", "no"};
  // One index walks both tables, so they must keep the same length.
  for (size_t i = 0; i < sizeof(kTrue) / sizeof(kTrue[0]); ++i) {
    if (strcasecmp(text.c_str(), kTrue[i]) == 0) {
      *value = true;
      return true;
    }
    if (strcasecmp(text.c_str(), kFalse[i]) == 0) {
      *value = false;
      return true;
    }
  }
  if (error) *error = "illegal value '" + text + "' specified for bool flag";
  return false;
}

namespace {

// The prefix counts only at the very start. "010" is therefore decimal 10, not octal, and "-0x10"
// is read in base 10, stops at the x and is refused.
int NumberBase(const char* s) { return (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) ? 16 : 10; }

bool ParseSigned(const std::string& text, int64_t* out) {
  const char* s = text.c_str();
  if (*s == '\0') return false;
  // strtoll reports overflow through errno but does not clear it on success, so a leftover value
  // would make a good number fail.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, NumberBase(s));  // NOLINT
  // A non-zero *end means unread text: "12abc" stops at the a. Text without digits leaves end at
  // the start and fails the same way.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseFlag(const std::string& text, int32_t* value, std::string* error) {
  int64_t v;
  // The round trip through int32_t detects overflow: 2147483648 becomes -2147483648, which differs
  // from v.
  if (!ParseSigned(text, &v) || static_cast<int32_t>(v) != v) {
    if (error) *error = "illegal value '" + text + "' specified for int32 flag";
    return false;
  }
  *value = static_cast<int32_t>(v);
  return true;
}

bool ParseFlag(const std::string& text, int64_t* value, std::string* error) {
  int64_t v;
  if (!ParseSigned(text, &v)) {
    if (error) *error = "illegal value '" + text + "' specified for int64 flag";
    return false;
  }
  *value = v;
  return true;
}

bool ParseFlag(const std::string& text, uint64_t* value, std::string* error) {
  // The base is taken from the text as given, before the spaces are skipped.
  const int base = NumberBase(text.c_str());
  const char* s = text.c_str();
  while (*s == ' ') ++s;
  // strtoull accepts a minus sign and wraps, which would turn "-1" into 18446744073709551615, so
  // the sign is refused beforehand.
  if (*s == '-' || *s == '\0') {
    if (error) *error = "illegal value '" + text + "' specified for uint64 flag";
    return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, base);  // NOLINT
  if (errno != 0 || *end != '\0') {
    if (error) *error = "illegal value '" + text + "' specified for uint64 flag";
    return false;
  }
  *value = v;
  return true;
}

bool ParseFlag(const std::string& text, double* value, std::string* error) {
  const char* s = text.c_str();
  if (*s == '\0') {
    if (error) *error = "illegal value '' specified for double flag";
    return false;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  // A value beyond the range of a double, such as "1e999", sets errno.
  if (errno != 0 || *end != '\0') {
    if (error) *error = "illegal value '" + text + "' specified for double flag";
    return false;
  }
  *value = v;
  return true;
}

std::string UnparseBool(bool value) { return value ? "true" : "false"; }

std::string UnparseInt32(int32_t value) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%d", value);
  return buf;
}

std::string UnparseInt64(int64_t value) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(value));  // NOLINT
  return buf;
}

std::string UnparseUint64(uint64_t value) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(value));  // NOLINT
  return buf;
}

std::string UnparseDouble(double value) {
  char buf[64];
  // Seventeen significant digits are enough for a double to be read back unchanged; fewer could
  // give a neighbouring value.
  std::snprintf(buf, sizeof(buf), "%.17g", value);
  return buf;
}

}  // namespace internal

namespace {

// At most 254 characters survive, as the message goes through a 255-byte buffer.
[[noreturn]] void ReportAndExit(const char* format, ...) {
  char buf[255];
  va_list ap;
  va_start(ap, format);
  // Cuts a long message and still terminates it, so the strlen below is valid.
  std::vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  std::fwrite(buf, 1, std::strlen(buf), stderr);
  std::fflush(stderr);
  CommandLineFlagsExitInternal(1);
}

// This and the pointer below are initialized at compile time, so they are ready when registerers
// in other source files run during static initialization.
std::atomic<uint32_t> registry_once{0};
FlagRegistry* global_registry = nullptr;

void CreateGlobalRegistry() { global_registry = new FlagRegistry; }

}  // namespace

void CommandLineFlagsExitInternal(int status) { std::exit(status); }

// Compares characters, not addresses, so a name held in another buffer still matches.
bool FlagRegistry::StrCmpLess::operator()(const char* a, const char* b) const {
  return std::strcmp(a, b) < 0;
}

// Created on demand because the order in which static registerers of different source files run is
// not fixed.
FlagRegistry* FlagRegistry::GlobalRegistry() {
  ZentorOnceInit(&registry_once, &CreateGlobalRegistry);
  return global_registry;
}

// Takes over flag, which must have been allocated with new. The name index points into flag->name,
// so neither the record nor its name may change or go away while it is registered.
void FlagRegistry::RegisterFlag(internal::CommandLineFlag* flag, const void* current_storage) {
  absl::MutexLock lock(&mutex_);
  // A duplicate name leaves the existing entry in place, and inserted.first then points to it.
  auto inserted = flags_by_name_.emplace(flag->name.c_str(), flag);
  if (!inserted.second) {
    internal::CommandLineFlag* existing = inserted.first->second;
    if (existing->retired != flag->retired) {
      const internal::CommandLineFlag* normal = existing->retired ? flag : existing;
      ReportAndExit("ERROR: retired flag '%s' was defined normally in file '%s'.\n",
                    flag->name.c_str(), normal->filename.c_str());
    }
    if (existing->ops == flag->ops) {
      // Both are retired at this point, since a mismatch exited above. Repeating a retired flag is
      // allowed, and the new record is dropped.
      if (existing->retired) {
        delete flag;
        return;
      }
      if (existing->filename != flag->filename) {
        ReportAndExit("ERROR: flag '%s' was defined more than once (in files '%s' and '%s').\n",
                      flag->name.c_str(), existing->filename.c_str(), flag->filename.c_str());
      }
      ReportAndExit(
          "ERROR: something wrong with flag '%s' in file '%s'.  One possibility: file '%s' is "
          "being linked both statically and dynamically into this executable. e.g. some files "
          "listed as srcs to a test and also listed as srcs of some shared lib deps of the same "
          "test.\n",
          flag->name.c_str(), flag->filename.c_str(), flag->filename.c_str());
    }
    // Reached only when the operations differ, which means the types differ.
    ReportAndExit(
        "ERROR: flag '%s' was defined more than once but with differing types. Defined in files "
        "'%s' and '%s' with types '%s' and '%s', respectively.\n",
        flag->name.c_str(), existing->filename.c_str(), flag->filename.c_str(),
        existing->type.c_str(), flag->type.c_str());
  }
  if (current_storage != nullptr) {
    auto& bucket =
        flags_by_address_[reinterpret_cast<uintptr_t>(current_storage) % kAddressBuckets];
    // Grows a full bucket by about a quarter to save memory: 8 entries give 10.5, so room for 10.
    // For sizes 0 and 1 the result adds nothing, and push_back does the growing.
    if (bucket.size() == bucket.capacity()) {
      bucket.reserve(static_cast<size_t>(bucket.size() * 1.25 + 0.5));
    }
    bucket.push_back(flag);
  }
}

// Returns null for an unregistered name. The lock covers the lookup, not later use of the record.
const internal::CommandLineFlag* FlagRegistry::FindFlagForTest(const std::string& name) {
  absl::MutexLock lock(&mutex_);
  const auto it = flags_by_name_.find(name.c_str());
  return it == flags_by_name_.end() ? nullptr : it->second;
}

FlagRegisterer::FlagRegisterer(const char* name, const char* type, const char* help,
                               const char* filename, void* current_storage, void* default_storage) {
  std::string type_name = type;
  size_t colon = type_name.rfind(':');
  // Keeps what follows the last colon, so "std::string" becomes "string" and both spellings get
  // the same operations.
  if (colon != std::string::npos) type_name = type_name.substr(colon + 1);

  internal::FlagOpFn ops;
  if (type_name == "bool") {
    ops = &internal::FlagOps<bool>;
  } else if (type_name == "int32") {
    ops = &internal::FlagOps<int32_t>;
  } else if (type_name == "int64") {
    ops = &internal::FlagOps<int64_t>;
  } else if (type_name == "uint64") {
    ops = &internal::FlagOps<uint64_t>;
  } else if (type_name == "double") {
    ops = &internal::FlagOps<double>;
  } else if (type_name == "string") {
    ops = &internal::FlagOps<std::string>;
  } else {
    // Not fatal: the flag is still registered, so a later clash over its name is noticed.
    LOG(ERROR) << "Unknown flag type '" << type_name << "'";
    ops = &internal::UnknownFlagOps;
  }
  // The initializer takes default storage before current storage, the reverse of this
  // constructor's parameters. Both are void pointers, so the compiler would not notice a swap.
  auto* flag = new internal::CommandLineFlag{
      name, help ? help : "", filename, type_name, ops, false, default_storage, current_storage};
  FlagRegistry::GlobalRegistry()->RegisterFlag(flag, current_storage);
}

}  // namespace base
