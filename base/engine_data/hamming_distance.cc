#include "base/engine_data/hamming_distance.h"

#include <cstring>

namespace engine_data {
namespace internal {
namespace {

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

// One body, compiled twice: without POPCNT the builtin becomes a bit-twiddling sequence.
#define VELTRO_HAMMING_BODY                                                      \
  if (blocks == 4) {                                                             \
    int d = 0;                                                                   \
    for (int w = 0; w < 64; w += 8) d += __builtin_popcountll(Load64(a + w) ^ Load64(b + w)); \
    return d;                                                                    \
  }                                                                              \
  int d = 0;                                                                     \
  for (int k = 0; k < blocks; ++k, a += 16, b += 16) {                           \
    d += __builtin_popcountll(Load64(a) ^ Load64(b));                            \
    d += __builtin_popcountll(Load64(a + 8) ^ Load64(b + 8));                    \
  }                                                                              \
  return d;

int HammingDistancePortable(const uint8_t* a, const uint8_t* b, int blocks) {
  VELTRO_HAMMING_BODY
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt")))
#endif
int HammingDistancePopcnt(const uint8_t* a, const uint8_t* b, int blocks) {
  VELTRO_HAMMING_BODY
}

#undef VELTRO_HAMMING_BODY

bool CpuHasPopcnt() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
#else
  return true;  // other targets: the builtin maps to the native instruction
#endif
}

}  // namespace internal

namespace {
using HammingFn = int (*)(const uint8_t*, const uint8_t*, int);
const HammingFn kHamming =
    internal::CpuHasPopcnt() ? internal::HammingDistancePopcnt : internal::HammingDistancePortable;
}  // namespace

int HammingDistance(const uint8_t* a, const uint8_t* b, int blocks) { return kHamming(a, b, blocks); }

}  // namespace engine_data
