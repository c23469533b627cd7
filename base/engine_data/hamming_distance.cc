#include "base/engine_data/hamming_distance.h"

namespace engine_data {
namespace internal {

bool CpuHasPopcnt() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
#else
  return true;  // other targets: the builtin maps to the native instruction
#endif
}

bool g_has_popcnt = CpuHasPopcnt();

}  // namespace internal
}  // namespace engine_data
