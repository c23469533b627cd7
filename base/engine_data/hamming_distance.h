#ifndef BASE_ENGINE_DATA_HAMMING_DISTANCE_H_
#define BASE_ENGINE_DATA_HAMMING_DISTANCE_H_

// Binary descriptor size and distance.
//
//   int d = engine_data::HammingDistance(store.GetDescriptor(i), other.GetDescriptor(j), 4);
//
// Descriptors are read as 16-byte blocks; a 64-byte descriptor is 4 blocks. The population count
// uses the POPCNT instruction when the processor has it (chosen once, at first use).

#include <cstdint>

namespace engine_data {

// Bytes of one keypoint descriptor (512 bits).
constexpr int kLIFTDescriptorBytes = 64;

// Number of differing bits of `a` and `b` over `blocks` 16-byte blocks (no alignment needed).
int HammingDistance(const uint8_t* a, const uint8_t* b, int blocks);

namespace internal {
// The two builds behind HammingDistance, exposed so that tests and benchmarks can run both.
int HammingDistancePortable(const uint8_t* a, const uint8_t* b, int blocks);
int HammingDistancePopcnt(const uint8_t* a, const uint8_t* b, int blocks);
bool CpuHasPopcnt();
}  // namespace internal

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_HAMMING_DISTANCE_H_
