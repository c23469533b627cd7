/*
 * Checks the descriptor distance against a count made one bit at a time, first over zero to four
 * blocks at unaligned addresses, then over 500 whole descriptors. HammingDistance is tested on
 * whichever path the processor selects, and the portable build is called directly. The POPCNT and
 * AVX-512 builds run only behind their processor tests, because an unsupported instruction would
 * fault.
 */
#include "base/engine_data/hamming_distance.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace engine_data {
namespace {

int BitByBit(const uint8_t* a, const uint8_t* b, int bytes) {
  int d = 0;
  for (int i = 0; i < bytes; ++i) {
    for (int bit = 0; bit < 8; ++bit) d += ((a[i] ^ b[i]) >> bit) & 1;
  }
  return d;
}

TEST(HammingDistanceTest, CountsDifferingBitsOverBlocks) {
  EXPECT_EQ(kLIFTDescriptorBytes, 64);
  std::mt19937 rng(3);
  // Descriptor a takes bytes 1 to 64 and b bytes 66 to 129 of these 131, so they do not overlap
  // and neither starts on an 8-byte boundary.
  std::vector<uint8_t> buf(2 * 64 + 3);
  for (auto& v : buf) v = static_cast<uint8_t>(rng());
  // Unaligned descriptors, every block count up to a full descriptor.
  const uint8_t* a = buf.data() + 1;
  const uint8_t* b = buf.data() + 66;
  for (int blocks = 0; blocks <= 4; ++blocks) {
    const int expected = BitByBit(a, b, 16 * blocks);
    EXPECT_EQ(HammingDistance(a, b, blocks), expected) << blocks;
    EXPECT_EQ(internal::HammingDistancePortable(a, b, blocks), expected) << blocks;
#if defined(__x86_64__)
    if (internal::CpuHasPopcnt()) {
      EXPECT_EQ(internal::HammingDistancePopcnt(a, b, blocks), expected) << blocks;
    }
#endif
  }
  std::vector<uint8_t> zeros(64, 0), ones(64, 0xFF);
  EXPECT_EQ(HammingDistance(zeros.data(), ones.data(), 4), 512);
  EXPECT_EQ(HammingDistance(ones.data(), ones.data(), 4), 0);
}

// Every 64-bit word of the descriptor counts, at every offset, in both builds.
TEST(HammingDistanceTest, BuildsAgreeOnRandomAndSparseDescriptors) {
  std::mt19937 rng(11);
  // The 7 spare bytes leave a full 64-byte descriptor at the largest offset, 7.
  std::vector<uint8_t> a(64 + 7), b(64 + 7);
  for (int trial = 0; trial < 500; ++trial) {
    const int offset = trial % 8;
    for (size_t i = 0; i < a.size(); ++i) {
      // Every fifth trial flips a single bit, the rest are random.
      a[i] = static_cast<uint8_t>(rng());
      b[i] = trial % 5 == 0 ? a[i] : static_cast<uint8_t>(rng());
    }
    // Trial 5 has offset 5 and flips bit 5 of descriptor byte 1, so the distance is 1. The 100
    // such trials reach all 64 byte positions.
    if (trial % 5 == 0) b[offset + (trial / 5) % 64] ^= static_cast<uint8_t>(1u << (trial % 8));
    const int expected = BitByBit(a.data() + offset, b.data() + offset, 64);
    EXPECT_EQ(HammingDistance(a.data() + offset, b.data() + offset, 4), expected) << trial;
    EXPECT_EQ(internal::HammingDistancePortable(a.data() + offset, b.data() + offset, 4), expected);
#if defined(__x86_64__)
    if (internal::CpuHasPopcnt()) {
      EXPECT_EQ(internal::HammingDistancePopcnt(a.data() + offset, b.data() + offset, 4), expected);
    }
    if (internal::CpuHasAvx512Popcnt()) {
      EXPECT_EQ(internal::HammingDistance64Avx512(a.data() + offset, b.data() + offset), expected);
    }
#endif
  }
}

}  // namespace
}  // namespace engine_data
