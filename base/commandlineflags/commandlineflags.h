#ifndef BASE_COMMANDLINEFLAGS_COMMANDLINEFLAGS_H_
#define BASE_COMMANDLINEFLAGS_COMMANDLINEFLAGS_H_

// Flags: named, typed tuning values with compiled-in defaults, defined next to the code that
// reads them.
//
//   DEFINE_int32(max_features, 800, "Upper bound of features per frame.");   // in foo.cc
//   DECLARE_int32(max_features);                                             // elsewhere
//   if (n > FLAGS_max_features) ...
//
// Each definition registers its flag with the process-wide registry at library load; two clashing
// definitions of one name end the process with exit status 1. Nothing parses a command line:
// flags keep their defaults unless the owning module assigns the variable.

#include <cstdint>
#include <new>
#include <string>

// glog (pulled in by the logging header where it is installed) brings gflags' macros of the same
// names; ours replace them.
#include "base/logging/logging.h"

#undef DEFINE_bool
#undef DEFINE_int32
#undef DEFINE_int64
#undef DEFINE_uint64
#undef DEFINE_double
#undef DEFINE_string
#undef DECLARE_bool
#undef DECLARE_int32
#undef DECLARE_int64
#undef DECLARE_uint64
#undef DECLARE_double
#undef DECLARE_string

namespace base {

// Registers one flag. One static registerer exists per flag; it keeps no state of its own.
class FlagRegisterer {
 public:
  FlagRegisterer(const char* name, const char* type, const char* help, const char* filename,
                 void* current_storage, void* default_storage);
};

}  // namespace base

#ifndef GFLAGS_GFLAGS_H_
namespace fLS {
typedef std::string clstring;
// Constructs the current value of a string flag in its storage block.
inline clstring* dont_pass0toDEFINE_string(char* stringspot, const char* value) {
  return new (stringspot) clstring(value);
}
}  // namespace fLS
#endif

#define VELTRO_DEFINE_FLAG(type, typestr, shorttype, name, value, help)                    \
  namespace fL##shorttype {                                                                 \
  type FLAGS_##name = value;                                                                \
  static type FLAGS_no##name = value;                                                       \
  static ::base::FlagRegisterer o_##name(#name, typestr, help, __FILE__, &FLAGS_##name,     \
                                         &FLAGS_no##name);                                  \
  }                                                                                         \
  using fL##shorttype::FLAGS_##name

#define DEFINE_bool(name, value, help) VELTRO_DEFINE_FLAG(bool, "bool", B, name, value, help)
#define DEFINE_int32(name, value, help) \
  VELTRO_DEFINE_FLAG(::int32_t, "int32", I, name, value, help)
#define DEFINE_int64(name, value, help) \
  VELTRO_DEFINE_FLAG(::int64_t, "int64", I64, name, value, help)
#define DEFINE_uint64(name, value, help) \
  VELTRO_DEFINE_FLAG(::uint64_t, "uint64", U64, name, value, help)
#define DEFINE_double(name, value, help) VELTRO_DEFINE_FLAG(double, "double", D, name, value, help)

// Both values of a string flag live in one block: current value first, default copy second.
#define DEFINE_string(name, value, help)                                                      \
  namespace fLS {                                                                             \
  static union {                                                                              \
    void* align;                                                                              \
    char s[sizeof(::fLS::clstring)];                                                          \
  } s_##name[2];                                                                              \
  static ::fLS::clstring* const FLAGS_no##name =                                              \
      ::fLS::dont_pass0toDEFINE_string(s_##name[0].s, value);                                 \
  static ::base::FlagRegisterer o_##name(#name, "string", help, __FILE__, FLAGS_no##name,     \
                                         new (s_##name[1].s)::fLS::clstring(*FLAGS_no##name)); \
  ::fLS::clstring& FLAGS_##name = *FLAGS_no##name;                                            \
  }                                                                                           \
  using fLS::FLAGS_##name

#define VELTRO_DECLARE_FLAG(type, shorttype, name) \
  namespace fL##shorttype {                        \
  extern type FLAGS_##name;                        \
  }                                                \
  using fL##shorttype::FLAGS_##name

#define DECLARE_bool(name) VELTRO_DECLARE_FLAG(bool, B, name)
#define DECLARE_int32(name) VELTRO_DECLARE_FLAG(::int32_t, I, name)
#define DECLARE_int64(name) VELTRO_DECLARE_FLAG(::int64_t, I64, name)
#define DECLARE_uint64(name) VELTRO_DECLARE_FLAG(::uint64_t, U64, name)
#define DECLARE_double(name) VELTRO_DECLARE_FLAG(double, D, name)
#define DECLARE_string(name) VELTRO_DECLARE_FLAG(::std::string&, S, name)

#endif  // BASE_COMMANDLINEFLAGS_COMMANDLINEFLAGS_H_
