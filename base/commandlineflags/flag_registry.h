#ifndef BASE_COMMANDLINEFLAGS_FLAG_REGISTRY_H_
#define BASE_COMMANDLINEFLAGS_FLAG_REGISTRY_H_

// The process-wide catalogue behind the flag macros, with the per-type value operations.
// It offers no lookup, listing or setting of flags to the rest of the system.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"

namespace base {
namespace internal {

enum FlagOp {
  kFlagOpNew = 0,      // new value holding the type's zero value
  kFlagOpDelete = 1,   // delete the value at a
  kFlagOpClone = 2,    // new value equal to the value at a
  kFlagOpCopy = 3,     // copy a into b
  kFlagOpSizeof = 4,   // size of a value
  kFlagOpParse = 5,    // parse the text at a (std::string) into b; b on success, null on failure
  kFlagOpUnparse = 6,  // write the value at a as text into the std::string at b
};

using FlagOpFn = void* (*)(FlagOp op, const void* a, void* b, void* c);

template <typename T>
void* FlagOps(FlagOp op, const void* a, void* b, void* c);
// Operations of a flag whose type name is not known: one-byte values, never parse.
void* UnknownFlagOps(FlagOp op, const void* a, void* b, void* c);

struct CommandLineFlag {
  std::string name;
  std::string help;
  std::string filename;
  std::string type;
  FlagOpFn ops;
  bool retired;
  void* default_storage;
  void* current_storage;
};

bool ParseFlag(const std::string& text, bool* value, std::string* error);
bool ParseFlag(const std::string& text, int32_t* value, std::string* error);
bool ParseFlag(const std::string& text, int64_t* value, std::string* error);
bool ParseFlag(const std::string& text, uint64_t* value, std::string* error);
bool ParseFlag(const std::string& text, double* value, std::string* error);

std::string UnparseBool(bool value);
std::string UnparseInt32(int32_t value);
std::string UnparseInt64(int64_t value);
std::string UnparseUint64(uint64_t value);
std::string UnparseDouble(double value);

}  // namespace internal

class FlagRegistry {
 public:
  static FlagRegistry* GlobalRegistry();

  // Adds the record; a clashing definition ends the process with exit status 1.
  void RegisterFlag(internal::CommandLineFlag* flag, const void* current_storage);

  // For tests only: the registered record of `name`, or null.
  const internal::CommandLineFlag* FindFlagForTest(const std::string& name);

  static constexpr int kAddressBuckets = 163;

 private:
  // Tests read registered flags through it; nothing else looks flags up.
  friend class FlagRegistryTestPeer;

  struct StrCmpLess {
    bool operator()(const char* a, const char* b) const;
  };

  absl::Mutex mutex_;
  std::map<const char*, internal::CommandLineFlag*, StrCmpLess> flags_by_name_;
  std::vector<internal::CommandLineFlag*> flags_by_address_[kAddressBuckets];
};

// Ends the process with exit(status).
[[noreturn]] void CommandLineFlagsExitInternal(int status);

}  // namespace base

#endif  // BASE_COMMANDLINEFLAGS_FLAG_REGISTRY_H_
