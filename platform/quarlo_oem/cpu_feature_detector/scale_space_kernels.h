#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_KERNELS_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_KERNELS_H_

// The row kernels of scale_space_rows.h compiled for several x86-64 instruction-set levels, the
// best one the running CPU has chosen once. The libraries are built without -march so that they
// run on any x86-64 and give the same integers everywhere: the kernels are the same loops as the
// scalar ones (integer arithmetic, exact), only vectorised wider at each level.
//
//   const ScaleSpaceKernels& k = ScaleSpaceKernelsFor(BestKernelLevel());
//   k.vertical_binomial(r, w, sums);        // (r0 + 4 r1 + 6 r2 + 4 r3 + r4)
//   k.horizontal_binomial_round(sums, w, out);  // (h + 128) >> 8
//
// An ARM build would take NEON the same way without dispatch (NEON is part of AArch64): the loops
// are written for the auto-vectoriser (restrict pointers, no clamping inside), so the AArch64
// compiler vectorises the scalar level with NEON by itself; KernelLevel would gain a kNeon entry
// only if hand-written intrinsics ever beat it.

#include <cstdint>

#include "platform/quarlo_oem/cpu_feature_detector/dog_common.h"

namespace LaplacianDetector {

enum class KernelLevel { kAvx512, kAvx2, kSse41, kBaseline };

// The widest level the CPU runs (kBaseline off x86-64).
KernelLevel BestKernelLevel();
// Whether the CPU runs `level`.
bool KernelLevelSupported(KernelLevel level);

// Verdicts of ScaleSpaceKernels::extrema.
constexpr uint8_t kExtremumMaximum = 1;
constexpr uint8_t kExtremumMinimum = 2;

// The smallest |c| that PassesContrast(c, threshold) accepts (32769 when none does): the test
// depends on |c| only and never accepts a smaller |c| than one it rejects.
int ContrastMinimum(float threshold);

struct ScaleSpaceKernels {
  // out[x] = r0 + 4 r1 + 6 r2 + 4 r3 + r4 (16-bit rows, exact 32-bit sums).
  void (*vertical_binomial)(const uint16_t* const r[5], int w, uint32_t* out);
  // out[x] = (binomial of s around x, border replicated + 128) >> 8.
  void (*horizontal_binomial_round)(const uint32_t* s, int w, uint16_t* out);
  // horizontal_binomial_round(vertical_binomial(r)); `scratch` holds w entries.
  void (*binomial_round)(const uint16_t* const r[5], int w, uint32_t* scratch, uint16_t* out);
  // out[x] = binomial of s around x, border replicated (16-bit row, 32-bit sums).
  void (*horizontal_binomial)(const uint16_t* s, int w, uint32_t* out);
  // out[x] = (r0 + 4 r1 + 6 r2 + 4 r3 + r4 + 128) >> 8 over 32-bit rows.
  void (*vertical_binomial_round)(const uint32_t* const r[5], int w, uint16_t* out);
  // out[x] = minuend[x] - subtrahend[x].
  void (*difference)(const uint16_t* minuend, const uint16_t* subtrahend, int w, int16_t* out);
  // out[x] = in[x] << 8.
  void (*widen)(const uint8_t* in, int w, uint16_t* out);
  // horizontal_binomial_round(vertical_binomial of the rows widened) straight from the bytes: the
  // five rows' binomial sum is at most 255 * 256, so 16-bit lanes hold it (twice the pixels a
  // step) and the rounding shift undoes the widening exactly. `scratch` holds w entries.
  void (*binomial_bytes)(const uint8_t* const r[5], int w, uint16_t* scratch, uint16_t* out);
  // rows::DownsampleRow, rows::UpsampleRowHorizontal and rows::UpsampleRowsVertical.
  void (*downsample)(const uint16_t* s0, const uint16_t* s1, int dst_w, uint16_t* out);
  void (*upsample_horizontal)(const uint16_t* s, int src_w, int dst_w, uint32_t* t);
  void (*upsample_vertical)(const uint32_t* t_prev, const uint32_t* t_cur, int dst_w,
                            uint16_t* out_odd, uint16_t* out_even);
  // For x in [x0, x1): flags[x] = kExtremumMaximum when rows[4][x] is above all 26 neighbours
  // (rows[0..2]: the level below at rows y - 1, y, y + 1; rows[3..5] this level; rows[6..8] the
  // level above), kExtremumMinimum when below all, 0 otherwise or when |rows[4][x]| is below
  // contrast_min. Reads columns x0 - 1 .. x1. Returns whether any flag is set.
  bool (*extrema)(const int16_t* const rows[9], int x0, int x1, int contrast_min,
                  uint8_t* flags);
};

// The kernels of `level`, which the CPU must run.
const ScaleSpaceKernels& ScaleSpaceKernelsFor(KernelLevel level);

}  // namespace LaplacianDetector

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_KERNELS_H_
