#ifndef PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_ROWS_H_
#define PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_ROWS_H_

// Row kernels of the integer scale space, shared by the full-image pyramid and the streaming
// detector so that both produce the same integers.
//
// The 5-tap binomial kernel 1 4 6 4 1 replicates the border for every tap that falls outside
// (s[-2] = s[-1] = s[0], s[w] = s[w+1] = s[w-1]); for rows of four or more that is exactly the
// usual edge formulas (h[0] = 11 s0 + 4 s1 + s2, ...), and it stays defined for the 2- and 3-pixel
// octaves of small images. Sums are exact in 32 bits (at most 65280 * 256); a separable blur
// rounds once, at the end of its second pass, so the pass order does not change the result.

#include <cstdint>

namespace LaplacianDetector {
namespace rows {

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// out[x] = (sum_k a_k s[x + k - 2] + add) >> shift over one row of width w.
template <typename In, typename Out>
inline void HorizontalBinomial(const In* s, int w, Out* out, uint32_t add, int shift) {
  auto edge = [&](int x) {
    const uint32_t sum = uint32_t{s[Clamp(x - 2, 0, w - 1)]} + 4u * s[Clamp(x - 1, 0, w - 1)] +
                         6u * s[x] + 4u * s[Clamp(x + 1, 0, w - 1)] +
                         uint32_t{s[Clamp(x + 2, 0, w - 1)]};
    out[x] = static_cast<Out>((sum + add) >> shift);
  };
  const int inner_end = w - 2;
  for (int x = 0; x < 2 && x < w; ++x) edge(x);
  for (int x = 2; x < inner_end; ++x) {
    const uint32_t sum = uint32_t{s[x - 2]} + 4u * s[x - 1] + 6u * s[x] + 4u * s[x + 1] +
                         uint32_t{s[x + 2]};
    out[x] = static_cast<Out>((sum + add) >> shift);
  }
  for (int x = inner_end > 2 ? inner_end : 2; x < w; ++x) edge(x);
}

// out[x] = (r0 + 4 r1 + 6 r2 + 4 r3 + r4 + add) >> shift, the five rows already border-resolved.
template <typename In, typename Out>
inline void VerticalBinomial(const In* const r[5], int w, Out* out, uint32_t add, int shift) {
  const In* r0 = r[0];
  const In* r1 = r[1];
  const In* r2 = r[2];
  const In* r3 = r[3];
  const In* r4 = r[4];
  for (int x = 0; x < w; ++x) {
    const uint32_t sum = uint32_t{r0[x]} + 4u * r1[x] + 6u * r2[x] + 4u * r3[x] + uint32_t{r4[x]};
    out[x] = static_cast<Out>((sum + add) >> shift);
  }
}

// One output row of the 2x2 box: source rows s0 (2y) and s1 (2y + 1), dst_w = src_w / 2.
inline void DownsampleRow(const uint16_t* s0, const uint16_t* s1, int dst_w, uint16_t* out) {
  for (int x = 0; x < dst_w; ++x) {
    out[x] = static_cast<uint16_t>(
        (uint32_t{s0[2 * x]} + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1] + 2u) >> 2);
  }
}

// Horizontal half of the 2x upsampling, at 4x scale: t has dst_w = 2 src_w or 2 src_w + 1
// entries (the odd extra column repeats the edge).
inline void UpsampleRowHorizontal(const uint16_t* s, int src_w, int dst_w, uint32_t* t) {
  t[0] = 4u * s[0];
  for (int j = 0; j + 1 < src_w; ++j) {
    t[2 * j + 1] = 3u * s[j] + s[j + 1];
    t[2 * j + 2] = uint32_t{s[j]} + 3u * s[j + 1];
  }
  t[2 * src_w - 1] = 4u * s[src_w - 1];
  if (dst_w & 1) t[2 * src_w] = 4u * s[src_w - 1];
}

// Vertical half: between horizontally expanded source rows t_prev (a - 1) and t_cur (a), the
// output rows 2a - 1 (3:1) and 2a (1:3); either output may be null when it is not written.
inline void UpsampleRowsVertical(const uint32_t* t_prev, const uint32_t* t_cur, int dst_w,
                                 uint16_t* out_odd, uint16_t* out_even) {
  if (out_odd) {
    for (int x = 0; x < dst_w; ++x) {
      out_odd[x] = static_cast<uint16_t>((3u * t_prev[x] + t_cur[x] + 8u) >> 4);
    }
  }
  if (out_even) {
    for (int x = 0; x < dst_w; ++x) {
      out_even[x] = static_cast<uint16_t>((t_prev[x] + 3u * t_cur[x] + 8u) >> 4);
    }
  }
}

// A DoG row: minuend - subtrahend as a signed 16-bit value.
inline void DifferenceRow(const uint16_t* minuend, const uint16_t* subtrahend, int w,
                          int16_t* out) {
  for (int x = 0; x < w; ++x) {
    out[x] = static_cast<int16_t>(static_cast<int>(minuend[x]) - static_cast<int>(subtrahend[x]));
  }
}

}  // namespace rows
}  // namespace LaplacianDetector

#endif  // PLATFORM_QUARLO_OEM_CPU_FEATURE_DETECTOR_SCALE_SPACE_ROWS_H_
