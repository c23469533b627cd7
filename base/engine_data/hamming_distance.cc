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

bool CpuHasAvx512Popcnt() {
#if defined(__x86_64__)
  // Also checks that the operating system saves the AVX-512 registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
#else
  return false;
#endif
}

bool g_has_popcnt = CpuHasPopcnt();
bool g_has_avx512_popcnt = CpuHasAvx512Popcnt();

}  // namespace internal
}  // namespace engine_data
