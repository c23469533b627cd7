#ifndef BASE_ENGINE_DATA_HAMMING_DISTANCE_H_
#define BASE_ENGINE_DATA_HAMMING_DISTANCE_H_

// Binary descriptor size and distance.
//
//   int d = engine_data::HammingDistance(store.GetDescriptor(i), other.GetDescriptor(j), 4);
//
// Descriptors are read as 16-byte blocks; a 64-byte descriptor is 4 blocks. On x86 a whole
// descriptor is counted with AVX-512 VPOPCNTQ when the processor has it, other lengths (and
// processors without it) with POPCNT, else portably. The choice is made once at start-up and the
// distance is inlined into the caller's loop: matching calls it for every candidate pair, and a
// call through a dispatch pointer costs about as much as the count itself.

#include <cstdint>
#include <cstring>

namespace engine_data {

// Bytes of one keypoint descriptor (512 bits).
constexpr int kLIFTDescriptorBytes = 64;

namespace internal {

// The processor has POPCNT / AVX-512 VPOPCNTQ. Set during static initialisation; reads before that
// see false and take the portable build, which gives the same counts.
extern bool g_has_popcnt;
extern bool g_has_avx512_popcnt;
bool CpuHasPopcnt();
bool CpuHasAvx512Popcnt();

inline uint64_t LoadXor64(const uint8_t* a, const uint8_t* b) {
  uint64_t x, y;
  std::memcpy(&x, a, sizeof(x));
  std::memcpy(&y, b, sizeof(y));
  return x ^ y;
}

// Bit count without POPCNT. Inline rather than the compiler's library call, so that a caller's loop
// holding both builds makes no call and keeps its operands in registers.
inline int PortablePopcount64(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

// The portable build.
inline int HammingDistancePortable(const uint8_t* a, const uint8_t* b, int blocks) {
  int d = 0;
  for (int k = 0; k < blocks; ++k, a += 16, b += 16) {
    d += PortablePopcount64(LoadXor64(a, b)) + PortablePopcount64(LoadXor64(a + 8, b + 8));
  }
  return d;
}

#if defined(__x86_64__)
// POPCNT without compiling the caller for it (an inline function built with another target cannot
// be inlined into baseline code). The zeroing breaks the false dependency on the destination that
// some Intel cores have.
inline int Popcnt64(uint64_t x) {
  uint64_t r;
  asm("xorl %k0, %k0\n\tpopcntq %1, %0" : "=&r"(r) : "r"(x));
  return static_cast<int>(r);
}

// The POPCNT build; only valid where g_has_popcnt (or CpuHasPopcnt()) is true.
inline int HammingDistancePopcnt(const uint8_t* a, const uint8_t* b, int blocks) {
  if (blocks == 4) {
    // Two independent sums: the adds do not wait on every count in turn.
    const int s0 = Popcnt64(LoadXor64(a, b)) + Popcnt64(LoadXor64(a + 8, b + 8)) +
                   Popcnt64(LoadXor64(a + 16, b + 16)) + Popcnt64(LoadXor64(a + 24, b + 24));
    const int s1 = Popcnt64(LoadXor64(a + 32, b + 32)) + Popcnt64(LoadXor64(a + 40, b + 40)) +
                   Popcnt64(LoadXor64(a + 48, b + 48)) + Popcnt64(LoadXor64(a + 56, b + 56));
    return s0 + s1;
  }
  int d = 0;
  for (int k = 0; k < blocks; ++k, a += 16, b += 16) {
    d += Popcnt64(LoadXor64(a, b)) + Popcnt64(LoadXor64(a + 8, b + 8));
  }
  return d;
}

// One 64-byte descriptor pair in a ZMM register; only valid where g_has_avx512_popcnt is true.
// Ends with VZEROUPPER so that the caller's SSE code pays no transition penalty.
inline int HammingDistance64Avx512(const uint8_t* a, const uint8_t* b) {
  int d;
  asm("vmovdqu64 %1, %%zmm0\n\t"
      "vpxorq %2, %%zmm0, %%zmm0\n\t"
      "vpopcntq %%zmm0, %%zmm0\n\t"
      "vextracti64x4 $1, %%zmm0, %%ymm1\n\t"
      "vpaddq %%ymm1, %%ymm0, %%ymm0\n\t"
      "vextracti128 $1, %%ymm0, %%xmm1\n\t"
      "vpaddq %%xmm1, %%xmm0, %%xmm0\n\t"
      "vpshufd $0x4e, %%xmm0, %%xmm1\n\t"
      "vpaddq %%xmm1, %%xmm0, %%xmm0\n\t"
      "vmovd %%xmm0, %0\n\t"
      "vzeroupper"
      : "=r"(d)
      : "m"(*reinterpret_cast<const uint8_t(*)[64]>(a)),
        "m"(*reinterpret_cast<const uint8_t(*)[64]>(b))
      : "xmm0", "xmm1");
  return d;
}
#endif

}  // namespace internal

// Number of differing bits of `a` and `b` over `blocks` 16-byte blocks (no alignment needed).
inline int HammingDistance(const uint8_t* a, const uint8_t* b, int blocks) {
#if defined(__x86_64__)
  if (blocks == 4 && internal::g_has_avx512_popcnt) return internal::HammingDistance64Avx512(a, b);
  if (__builtin_expect(internal::g_has_popcnt, 1)) {
    return internal::HammingDistancePopcnt(a, b, blocks);
  }
#endif
  return internal::HammingDistancePortable(a, b, blocks);
}

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_HAMMING_DISTANCE_H_
