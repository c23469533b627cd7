/*
 * Row-level kernels for an image pyramid: 5-tap binomial smoothing, halving and doubling of rows,
 * differences of two rows, and a search for strict local extrema over three rows in each of three
 * levels. The arithmetic is written once as inlined templates and functions. A macro then stamps
 * out a set of entry points per instruction set, some of them with hand-written SSE2, AVX2 or
 * AVX-512 bodies, and gathers their addresses in a ScaleSpaceKernels table. A caller asks
 * BestKernelLevel for the widest level the processor has, fetches that table with
 * ScaleSpaceKernelsFor, and turns its contrast threshold into the integer the extremum search
 * takes with ContrastMinimum. The kernels keep no state between calls; rows, scratch space and
 * outputs belong to the caller.
 */
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_kernels.h"

#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/quarlo_oem/cpu_feature_detector/scale_space_rows.h"

namespace LaplacianDetector {
namespace {

// Forced inlining is what lets one body serve several instruction sets: the code is compiled
// inside the entry point that calls it, under that entry point's target attribute. Left as an
// ordinary call, the body would be compiled once, for the file's default instruction set.
#define VELTRO_KERNEL inline __attribute__((always_inline))

// The loops of scale_space_rows.h with constant rounding and non-aliasing rows, so that the
// compiler vectorises each level's copy at that level's width.
template <typename In, typename Out, uint32_t kAdd, int kShift>
VELTRO_KERNEL void Vertical(const In* const r[5], int w, Out* __restrict out) {
  // Each row pointer is copied to its own __restrict local because the qualifier cannot be put on
  // the elements of r through the parameter. It promises that out overlaps none of the five rows.
  const In* __restrict r0 = r[0];
  const In* __restrict r1 = r[1];
  const In* __restrict r2 = r[2];
  const In* __restrict r3 = r[3];
  const In* __restrict r4 = r[4];
  for (int x = 0; x < w; ++x) {
    // The weights 1 4 6 4 1 add up to 16. From 16-bit rows the sum is at most 16 * 65535 =
    // 1048560, and a second pass over such sums reaches 16776960, so 32 bits are enough. With kAdd
    // 128 and kShift 8 that largest value comes back as 65535, which still fits 16 bits.
    const uint32_t sum = uint32_t{r0[x]} + 4u * r1[x] + 6u * r2[x] + 4u * r3[x] + uint32_t{r4[x]};
    out[x] = static_cast<Out>((sum + kAdd) >> kShift);
  }
}

// The same 1 4 6 4 1 weights along a row, with the end pixels repeated beyond the borders. The two
// columns at either end go through the clamping lambda, so the loop in between needs no clamping
// and can be vectorised.
template <typename In, typename Out, uint32_t kAdd, int kShift>
VELTRO_KERNEL void Horizontal(const In* __restrict s, int w, Out* __restrict out) {
  // Below five columns the two borders meet or overlap. With w = 1, for instance, edge(1) and
  // edge(w - 2) would write columns 1 and -1, so short rows take the general routine with the same
  // rounding constants.
  if (w < 5) {
    rows::HorizontalBinomial(s, w, out, kAdd, kShift);
    return;
  }
  // Clamping folds the weights of the missing neighbours onto the end pixel: column 0 becomes 11
  // s[0] + 4 s[1] + s[2], and column 1 becomes 5 s[0] + 6 s[1] + 4 s[2] + s[3].
  auto edge = [&](int x) {
    const uint32_t sum = uint32_t{s[rows::Clamp(x - 2, 0, w - 1)]} +
                         4u * s[rows::Clamp(x - 1, 0, w - 1)] + 6u * s[x] +
                         4u * s[rows::Clamp(x + 1, 0, w - 1)] +
                         uint32_t{s[rows::Clamp(x + 2, 0, w - 1)]};
    out[x] = static_cast<Out>((sum + kAdd) >> kShift);
  };
  edge(0);
  edge(1);
  // Five pointers, one column apart, stand for x - 2 to x + 2 of the output column. They overlap
  // one another, which __restrict permits because nothing is written through them.
  const In* __restrict a = s;
  const In* __restrict b = s + 1;
  const In* __restrict c = s + 2;
  const In* __restrict d = s + 3;
  const In* __restrict e = s + 4;
  Out* __restrict o = out + 2;
  // Columns 2 to w - 3 remain for the loop, w - 4 of them; with w = 5 that is just column 2.
  const int n = w - 4;
  for (int x = 0; x < n; ++x) {
    const uint32_t sum = uint32_t{a[x]} + 4u * b[x] + 6u * c[x] + 4u * d[x] + uint32_t{e[x]};
    o[x] = static_cast<Out>((sum + kAdd) >> kShift);
  }
  edge(w - 2);
  edge(w - 1);
}

VELTRO_KERNEL void Difference(const uint16_t* __restrict minuend,
                              const uint16_t* __restrict subtrahend, int w,
                              int16_t* __restrict out) {
  for (int x = 0; x < w; ++x) {
    out[x] = static_cast<int16_t>(static_cast<int>(minuend[x]) - static_cast<int>(subtrahend[x]));
  }
}

// Halves the resolution by averaging 2 x 2 blocks. Both source rows must hold at least 2 * dst_w
// columns. The added 2 rounds to nearest with halves going up: 1, 2, 3, 4 give (10 + 2) >> 2 = 3.
VELTRO_KERNEL void Downsample(const uint16_t* __restrict s0, const uint16_t* __restrict s1,
                              int dst_w, uint16_t* __restrict out) {
  for (int x = 0; x < dst_w; ++x) {
    out[x] = static_cast<uint16_t>(
        (uint32_t{s0[2 * x]} + s0[2 * x + 1] + s1[2 * x] + s1[2 * x + 1] + 2u) >> 2);
  }
}

// Doubles a row by linear interpolation, leaving the result four times too large so that
// UpsampleVertical can round once for both directions. New samples lie a quarter of a pixel from
// the nearer source sample, hence the weights 3 and 1. The row {10, 20} becomes 40, 50, 70, 80,
// that is 10, 12.5, 17.5 and 20 times 4.
VELTRO_KERNEL void UpsampleHorizontal(const uint16_t* __restrict s, int src_w, int dst_w,
                                      uint32_t* __restrict t) {
  // The first and last outputs have a source sample on one side only, so that sample takes the
  // full weight of 4. This needs src_w >= 1.
  t[0] = 4u * s[0];
  const uint16_t* __restrict next = s + 1;
  for (int j = 0; j + 1 < src_w; ++j) {
    t[2 * j + 1] = 3u * s[j] + next[j];
    t[2 * j + 2] = uint32_t{s[j]} + 3u * next[j];
  }
  // Columns 0 to 2 * src_w - 1 are written whatever dst_w is, so t must have room for them.
  t[2 * src_w - 1] = 4u * s[src_w - 1];
  // An odd dst_w is taken to be 2 * src_w + 1; its extra column repeats the last sample.
  if (dst_w & 1) t[2 * src_w] = 4u * s[src_w - 1];
}

// Blends two rows made by UpsampleHorizontal into the two output rows that lie between them,
// out_odd nearer t_prev and out_even nearer t_cur. Either output may be null and is then skipped,
// which serves the top and bottom of an image where one of the pair does not exist.
VELTRO_KERNEL void UpsampleVertical(const uint32_t* __restrict t_prev,
                                    const uint32_t* __restrict t_cur, int dst_w,
                                    uint16_t* __restrict out_odd, uint16_t* __restrict out_even) {
  if (out_odd) {
    for (int x = 0; x < dst_w; ++x) {
      // The weights 3 and 1 times the factor 4 already in t make 16, so adding 8 and shifting by 4
      // removes the scale and rounds. With 40 above 80 (source values 10 and 20), the odd row gets
      // 208 >> 4 = 13 and the even row 288 >> 4 = 18.
      out_odd[x] = static_cast<uint16_t>((3u * t_prev[x] + t_cur[x] + 8u) >> 4);
    }
  }
  if (out_even) {
    for (int x = 0; x < dst_w; ++x) {
      out_even[x] = static_cast<uint16_t>((t_prev[x] + 3u * t_cur[x] + 8u) >> 4);
    }
  }
}

// Marks the columns x0 to x1 - 1 whose value is strictly above or strictly below all 26 neighbours
// in a 3 x 3 x 3 block. rows holds three rows from each of three levels, and rows[4] is the row
// under test. Columns x0 - 1 and x1 are read too, so the range must stay one column away from the
// row ends. A tie with any neighbour disqualifies a column. Flags in the range are overwritten,
// with 0 for no extremum, and the result says whether any was set.
VELTRO_KERNEL bool Extrema(const int16_t* const rows[9], int x0, int x1, int contrast_min,
                           uint8_t* __restrict flags) {
  const int16_t* __restrict a0 = rows[0] + x0;
  const int16_t* __restrict a1 = rows[1] + x0;
  const int16_t* __restrict a2 = rows[2] + x0;
  const int16_t* __restrict b0 = rows[3] + x0;
  const int16_t* __restrict b1 = rows[4] + x0;
  const int16_t* __restrict b2 = rows[5] + x0;
  const int16_t* __restrict c0 = rows[6] + x0;
  const int16_t* __restrict c1 = rows[7] + x0;
  const int16_t* __restrict c2 = rows[8] + x0;
  uint8_t* __restrict out = flags + x0;
  const int n = x1 - x0;
  unsigned found = 0;
  // Bitwise, not short-circuit, so that the loop has no branch.
  for (int x = 0; x < n; ++x) {
    const int16_t c = b1[x];
    const int above = (c > a0[x - 1]) & (c > a0[x]) & (c > a0[x + 1]) & (c > a1[x - 1]) &
                      (c > a1[x]) & (c > a1[x + 1]) & (c > a2[x - 1]) & (c > a2[x]) &
                      (c > a2[x + 1]) & (c > b0[x - 1]) & (c > b0[x]) & (c > b0[x + 1]) &
                      (c > b1[x - 1]) & (c > b1[x + 1]) & (c > b2[x - 1]) & (c > b2[x]) &
                      (c > b2[x + 1]) & (c > c0[x - 1]) & (c > c0[x]) & (c > c0[x + 1]) &
                      (c > c1[x - 1]) & (c > c1[x]) & (c > c1[x + 1]) & (c > c2[x - 1]) &
                      (c > c2[x]) & (c > c2[x + 1]);
    const int below = (c < a0[x - 1]) & (c < a0[x]) & (c < a0[x + 1]) & (c < a1[x - 1]) &
                      (c < a1[x]) & (c < a1[x + 1]) & (c < a2[x - 1]) & (c < a2[x]) &
                      (c < a2[x + 1]) & (c < b0[x - 1]) & (c < b0[x]) & (c < b0[x + 1]) &
                      (c < b1[x - 1]) & (c < b1[x + 1]) & (c < b2[x - 1]) & (c < b2[x]) &
                      (c < b2[x + 1]) & (c < c0[x - 1]) & (c < c0[x]) & (c < c0[x + 1]) &
                      (c < c1[x - 1]) & (c < c1[x]) & (c < c1[x + 1]) & (c < c2[x - 1]) &
                      (c < c2[x]) & (c < c2[x + 1]);
    // The value is promoted to int before it is negated, so -32768 gives 32768 rather than
    // wrapping.
    const int magnitude = c < 0 ? -c : c;
    const int passes = magnitude >= contrast_min;
    // passes is 0 or 1, so -passes is either no bits or all bits and acts as a mask. above and
    // below cannot both be 1, so a column gets at most one of the two flags.
    out[x] = static_cast<uint8_t>((above * kExtremumMaximum | below * kExtremumMinimum) & -passes);
    found |= out[x];
  }
  return found != 0;
}

#if defined(__x86_64__)
// The same verdicts with early exits, which most columns take: a block whose columns all fail the
// contrast test, or are not above (below) their eight neighbours in their own level, reads no
// further. Magnitudes compare unsigned (|-32768| = 32768) through the sign-flip trick.
VELTRO_KERNEL __m128i ExtremaFlags8(const int16_t* const rows[9], int x, __m128i biased_minimum) {
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[4] + x));
  // The arithmetic shift gives -1 for negative lanes and 0 for the others. Flipping the bits with
  // it and subtracting it negates just the negative lanes, an absolute value that needs nothing
  // beyond SSE2.
  const __m128i sign = _mm_srai_epi16(c, 15);
  const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
  const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
  // SSE2 compares 16-bit lanes as signed numbers only. Flipping the top bit of both sides maps
  // unsigned order onto signed order, so the compare finds lanes whose minimum exceeds the
  // magnitude, and the and-not keeps the rest.
  __m128i is_max = _mm_andnot_si128(
      _mm_cmpgt_epi16(biased_minimum, _mm_xor_si128(magnitude, bias)), _mm_set1_epi16(-1));
  if (_mm_movemask_epi8(is_max) == 0) return _mm_setzero_si128();
  __m128i is_min = is_max;
  // The tested level's own rows 3, 4 and 5 have to come first, with 5 the last of them, because
  // the early exit below is tied to n == 5.
  for (const int n : {3, 4, 5, 0, 1, 2, 6, 7, 8}) {
    const int16_t* r = rows[n] + x;
    for (int dx = -1; dx <= 1; ++dx) {
      // The centre must not be compared with itself: a strict comparison would fail in each lane
      // and no extremum would be found.
      if (n == 4 && dx == 0) continue;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + dx));
      is_max = _mm_and_si128(is_max, _mm_cmpgt_epi16(c, v));
      is_min = _mm_and_si128(is_min, _mm_cmplt_epi16(c, v));
    }
    if (n == 5 && _mm_movemask_epi8(_mm_or_si128(is_max, is_min)) == 0) {
      return _mm_setzero_si128();
    }
  }
  const __m128i f = _mm_or_si128(_mm_and_si128(is_max, _mm_set1_epi16(kExtremumMaximum)),
                                 _mm_and_si128(is_min, _mm_set1_epi16(kExtremumMinimum)));
  // Narrows the eight 16-bit flags to bytes. Both halves of the result hold the same eight, and
  // the caller stores the low half.
  return _mm_packus_epi16(f, f);
}

VELTRO_KERNEL bool ExtremaSse2(const int16_t* const rows[9], int x0, int x1, int contrast_min,
                               uint8_t* flags) {
  // The minimum has to fit an unsigned 16-bit lane. 32769 is one more than the largest possible
  // magnitude, so clamping to it still rejects every column: after the flip it is 1, while the
  // magnitude 32768 becomes 0.
  const __m128i biased_minimum = _mm_set1_epi16(static_cast<short>(
      (contrast_min > 32768 ? 32769 : contrast_min) ^ 0x8000));
  // The last block overlaps the one before it rather than leaving a remainder (same verdicts).
  __m128i found = _mm_setzero_si128();
  for (int x = x0; x < x1; x += 8) {
    if (x + 8 > x1) {
      // This is reached in the first step only, when x is still x0 and nothing has been gathered
      // in found, so the scalar result can be returned as it is.
      if (x1 - x0 < 8) return Extrema(rows, x, x1, contrast_min, flags);
      // Moves the last block back to end exactly at x1, so no flag outside the range is written.
      // For x0 = 1 and x1 = 20 the blocks start at 1, 9 and 12, and columns 12 to 16 are simply
      // computed twice.
      x = x1 - 8;
    }
    const __m128i f = ExtremaFlags8(rows, x, biased_minimum);
    found = _mm_or_si128(found, f);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(flags + x), f);
  }
  // Comparing with zero sets a byte to 0xff where found is zero, so the mask is 0xffff exactly
  // when no column was flagged.
  return _mm_movemask_epi8(_mm_cmpeq_epi8(found, _mm_setzero_si128())) != 0xffff;
}

// The unaligned load is required, since the neighbour reads start at x - 1, x and x + 1 and cannot
// all be aligned.
__attribute__((target("avx2"), always_inline)) inline __m256i Load16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i Load32(const int16_t* p) {
  return _mm512_loadu_si512(p);
}

// Neighbour maxima and minima by vpmaxsw / vpminsw trees instead of 26 chained compares: c is
// above all its neighbours exactly when it is above their maximum. The own level's eight
// neighbours first, as most columns that pass the contrast test fail there.
__attribute__((target("avx2,fma,f16c,sse4.1"))) bool ExtremaAvx2(const int16_t* const rows[9],
                                                                int x0, int x1, int contrast_min,
                                                                uint8_t* flags) {
  const int biased = (contrast_min > 32768 ? 32769 : contrast_min) ^ 0x8000;
  const __m256i biased_minimum = _mm256_set1_epi16(static_cast<short>(biased));
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
  __m128i found = _mm_setzero_si128();
  for (int x = x0; x < x1; x += 16) {
    if (x + 16 > x1) {
      // A range too short for one block is handed to the next narrower version, which in turn
      // passes fewer than 8 columns to the scalar loop.
      if (x1 - x0 < 16) return ExtremaSse2(rows, x, x1, contrast_min, flags);
      x = x1 - 16;
    }
    const __m256i c = Load16(rows[4] + x);
    const __m256i magnitude = _mm256_abs_epi16(c);  // -32768 stays 0x8000: 32768 unsigned
    // Lanes that fail the contrast test, by the same flipped comparison as in ExtremaFlags8.
    // packed stays zero when the whole block is faint, and must still be stored so that old flags
    // are cleared.
    const __m256i faint = _mm256_cmpgt_epi16(biased_minimum, _mm256_xor_si256(magnitude, bias));
    __m128i packed = _mm_setzero_si128();
    if (_mm256_movemask_epi8(faint) != -1) {
      __m256i hi = _mm256_max_epi16(Load16(rows[4] + x - 1), Load16(rows[4] + x + 1));
      __m256i lo = _mm256_min_epi16(Load16(rows[4] + x - 1), Load16(rows[4] + x + 1));
      for (const int16_t* r : {rows[3], rows[5]}) {
        const __m256i l = Load16(r + x - 1), m = Load16(r + x), h = Load16(r + x + 1);
        hi = _mm256_max_epi16(hi, _mm256_max_epi16(_mm256_max_epi16(l, m), h));
        lo = _mm256_min_epi16(lo, _mm256_min_epi16(_mm256_min_epi16(l, m), h));
      }
      __m256i is_max = _mm256_andnot_si256(faint, _mm256_cmpgt_epi16(c, hi));
      __m256i is_min = _mm256_andnot_si256(faint, _mm256_cmpgt_epi16(lo, c));
      __m256i either = _mm256_or_si256(is_max, is_min);
      // hi and lo carry on from the own level into the other six rows, so the later comparison
      // covers all 26 neighbours. The block stops here if no candidate is left, and packed is then
      // still zero.
      if (!_mm256_testz_si256(either, either)) {
        for (const int16_t* r : {rows[0], rows[1], rows[2], rows[6], rows[7], rows[8]}) {
          const __m256i l = Load16(r + x - 1), m = Load16(r + x), h = Load16(r + x + 1);
          hi = _mm256_max_epi16(hi, _mm256_max_epi16(_mm256_max_epi16(l, m), h));
          lo = _mm256_min_epi16(lo, _mm256_min_epi16(_mm256_min_epi16(l, m), h));
        }
        is_max = _mm256_and_si256(is_max, _mm256_cmpgt_epi16(c, hi));
        is_min = _mm256_and_si256(is_min, _mm256_cmpgt_epi16(lo, c));
        const __m256i f =
            _mm256_or_si256(_mm256_and_si256(is_max, _mm256_set1_epi16(kExtremumMaximum)),
                            _mm256_and_si256(is_min, _mm256_set1_epi16(kExtremumMinimum)));
        // The two 128-bit halves are packed with the 128-bit instruction to keep the columns in
        // order; the 256-bit pack works within each half and would interleave them.
        packed = _mm_packus_epi16(_mm256_castsi256_si128(f), _mm256_extracti128_si256(f, 1));
      }
    }
    found = _mm_or_si128(found, packed);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(flags + x), packed);
  }
  return !_mm_testz_si128(found, found);
}

// ExtremaAvx2 32 columns a step, the contrast test unsigned on |c| (32768 for -32768). The own
// level is compared whatever the contrast test says (a mask keeps its verdict): a branch on it
// is mispredicted often enough to cost more than the three rows' reads.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512cd,avx2,fma,f16c,sse4.1"))) bool
ExtremaAvx512(const int16_t* const rows[9], int x0, int x1, int contrast_min, uint8_t* flags) {
  // AVX-512 has an unsigned 16-bit compare, so the minimum needs no flipped top bit here. The
  // clamp to 32769 is still needed to fit the lane.
  const __m512i minimum =
      _mm512_set1_epi16(static_cast<short>(contrast_min > 32768 ? 32769 : contrast_min));
  const __m256i maximum_flag = _mm256_set1_epi8(kExtremumMaximum);
  const __m256i minimum_flag = _mm256_set1_epi8(kExtremumMinimum);
  __mmask32 found = 0;
  for (int x = x0; x < x1; x += 32) {
    if (x + 32 > x1) {
      if (x1 - x0 < 32) return ExtremaAvx2(rows, x, x1, contrast_min, flags);
      x = x1 - 32;
    }
    const __m512i c = Load32(rows[4] + x);
    const __mmask32 live = _mm512_cmpge_epu16_mask(_mm512_abs_epi16(c), minimum);
    __m512i hi = _mm512_max_epi16(Load32(rows[4] + x - 1), Load32(rows[4] + x + 1));
    __m512i lo = _mm512_min_epi16(Load32(rows[4] + x - 1), Load32(rows[4] + x + 1));
    for (const int16_t* r : {rows[3], rows[5]}) {
      const __m512i l = Load32(r + x - 1), m = Load32(r + x), h = Load32(r + x + 1);
      hi = _mm512_max_epi16(hi, _mm512_max_epi16(_mm512_max_epi16(l, m), h));
      lo = _mm512_min_epi16(lo, _mm512_min_epi16(_mm512_min_epi16(l, m), h));
    }
    __mmask32 is_max = _mm512_mask_cmpgt_epi16_mask(live, c, hi);
    __mmask32 is_min = _mm512_mask_cmplt_epi16_mask(live, c, lo);
    if ((is_max | is_min) != 0) {
      for (const int16_t* r : {rows[0], rows[1], rows[2], rows[6], rows[7], rows[8]}) {
        const __m512i l = Load32(r + x - 1), m = Load32(r + x), h = Load32(r + x + 1);
        hi = _mm512_max_epi16(hi, _mm512_max_epi16(_mm512_max_epi16(l, m), h));
        lo = _mm512_min_epi16(lo, _mm512_min_epi16(_mm512_min_epi16(l, m), h));
      }
      // The earlier verdict serves as the mask of the new comparison, so a lane stays set only if
      // it also beats the neighbours in the other two levels.
      is_max = _mm512_mask_cmpgt_epi16_mask(is_max, c, hi);
      is_min = _mm512_mask_cmplt_epi16_mask(is_min, c, lo);
    }
    // The maximum flag is written first with the other bytes zeroed, then the minimum flag over
    // it. The two masks share no bit, because no value is both above hi and below lo.
    const __m256i f = _mm256_mask_mov_epi8(_mm256_maskz_mov_epi8(is_max, maximum_flag), is_min,
                                           minimum_flag);
    found |= is_max | is_min;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(flags + x), f);
  }
  return found != 0;
}
#endif

// The 5 x 5 binomial, rounded once at the end. The vertical sums go unrounded into scratch, which
// needs w entries; the combined weight is 16 * 16 = 256, so adding 128 and shifting by 8 returns
// to the input's scale and a flat area keeps its value.
VELTRO_KERNEL void BinomialRound(const uint16_t* const r[5], int w, uint32_t* __restrict scratch,
                                 uint16_t* __restrict out) {
  Vertical<uint16_t, uint32_t, 0u, 0>(r, w, scratch);
  Horizontal<uint32_t, uint16_t, 128u, 8>(scratch, w, out);
}

// The 5 x 5 binomial of byte rows with the factor 256 left in, so no precision is lost. The
// largest result is 255 * 256 = 65280, which fits 16 bits, and a flat area of 100 gives 25600, the
// same as Widen makes of it.
VELTRO_KERNEL void BinomialBytes(const uint8_t* const r[5], int w, uint16_t* __restrict scratch,
                                 uint16_t* __restrict out) {
  Vertical<uint8_t, uint16_t, 0u, 0>(r, w, scratch);
  Horizontal<uint16_t, uint16_t, 0u, 0>(scratch, w, out);
}

#if defined(__x86_64__)
// GCC 12 warns about the intrinsics' own undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define VELTRO_AVX512_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512cd,avx2,fma,f16c,sse4.1")))

VELTRO_AVX512_TARGET VELTRO_KERNEL __m512i Times6(__m512i v) {
  return _mm512_add_epi32(_mm512_slli_epi32(v, 2), _mm512_slli_epi32(v, 1));
}

// Columns x .. x + 15 of r0 + 4 r1 + 6 r2 + 4 r3 + r4 (those at or beyond w read as 0).
VELTRO_AVX512_TARGET VELTRO_KERNEL __m512i VerticalSums16(const uint16_t* const r[5], int x,
                                                          int w) {
  // Mask of the columns that exist. With w = 20 and x = 16 it is (1 << 4) - 1 = 0xf. Masked-out
  // lanes are not accessed, so the load may start near or past the row's end without faulting; the
  // separate case for x >= w avoids a negative shift count.
  const __mmask16 m = x + 16 <= w ? __mmask16(0xffff)
                                  : (x < w ? __mmask16((1u << (w - x)) - 1u) : __mmask16(0));
  __m512i v[5];
  for (int k = 0; k < 5; ++k) {
    v[k] = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, r[k] + x));
  }
  const __m512i outer = _mm512_add_epi32(v[0], v[4]);
  const __m512i inner = _mm512_slli_epi32(_mm512_add_epi32(v[1], v[3]), 2);
  return _mm512_add_epi32(_mm512_add_epi32(outer, inner), Times6(v[2]));
}

// The two first and two last columns of a 5 x 5 binomial of rows r (w >= 5), edges repeated,
// from the scalar formula: the vector kernels leave them to this. kRound: rounded and shifted
// back to the input's scale, else the plain sum.
template <bool kRound, typename In>
inline void BorderColumns(const In* const r[5], int w, uint16_t* out) {
  // Vertical sum of one column. Eight of them, four from each end, are enough for the four border
  // outputs; with w = 5 some are the same column computed twice, which does no harm.
  auto column = [r](int x) {
    return uint32_t{r[0][x]} + 4u * r[1][x] + 6u * r[2][x] + 4u * r[3][x] + uint32_t{r[4][x]};
  };
  auto edge = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
    const uint32_t sum = a + 4u * b + 6u * c + 4u * d + e;
    return static_cast<uint16_t>(kRound ? (sum + 128u) >> 8 : sum);
  };
  const uint32_t s0 = column(0), s1 = column(1), s2 = column(2), s3 = column(3);
  const uint32_t t1 = column(w - 1), t2 = column(w - 2), t3 = column(w - 3), t4 = column(w - 4);
  // Repeated arguments stand for the columns beyond the border: column 0 sees itself in place of
  // columns -2 and -1.
  out[0] = edge(s0, s0, s0, s1, s2);
  out[1] = edge(s0, s0, s1, s2, s3);
  out[w - 2] = edge(t4, t3, t2, t1, t1);
  out[w - 1] = edge(t3, t2, t1, t1, t1);
}

// BinomialRound with the vertical sums kept in registers: each block of 16 columns is summed
// once and the horizontal pass takes its neighbours from the blocks either side, so the sums
// never go through memory. The four border columns come from the scalar formula afterwards.
VELTRO_AVX512_TARGET void BinomialRoundAvx512(const uint16_t* const r[5], int w,
                                              uint32_t* scratch, uint16_t* out) {
  if (w < 5) {
    BinomialRound(r, w, scratch, out);
    return;
  }
  const __m512i round = _mm512_set1_epi32(128);
  // The zero block stands in for the columns left of the image. It makes the first two outputs
  // wrong until BorderColumns replaces them.
  __m512i prev = _mm512_setzero_si512();
  __m512i cur = VerticalSums16(r, 0, w);
  for (int x = 0; x < w; x += 16) {
    const __m512i next = VerticalSums16(r, x + 16, w);
    // alignr joins two blocks and drops the lowest lanes. Dropping 14 from prev and cur leaves
    // prev[14], prev[15], cur[0] and so on, so lane i holds column x + i - 2. The three lines
    // below give the offsets -1, +1 and +2 in the same way.
    const __m512i m2 = _mm512_alignr_epi32(cur, prev, 14);
    const __m512i m1 = _mm512_alignr_epi32(cur, prev, 15);
    const __m512i p1 = _mm512_alignr_epi32(next, cur, 1);
    const __m512i p2 = _mm512_alignr_epi32(next, cur, 2);
    const __m512i h = _mm512_add_epi32(
        _mm512_add_epi32(_mm512_add_epi32(m2, p2), _mm512_slli_epi32(_mm512_add_epi32(m1, p1), 2)),
        Times6(cur));
    const __m256i o = _mm512_cvtepi32_epi16(_mm512_srli_epi32(_mm512_add_epi32(h, round), 8));
    // The masked store leaves memory from column w onwards untouched. Inside the loop x < w holds,
    // so the shift count is between 1 and 15.
    const __mmask16 m = x + 16 <= w ? __mmask16(0xffff) : __mmask16((1u << (w - x)) - 1u);
    _mm256_mask_storeu_epi16(out + x, m, o);
    prev = cur;
    cur = next;
  }
  // This must follow the loop, which also writes the four border columns, using zeros for the
  // missing neighbours. It reads the source rows again, so out must not overlap them.
  BorderColumns</*kRound=*/true>(r, w, out);
}

// BinomialBytes 32 columns a step in 16-bit lanes (its sums are at most 255 * 256), the vertical
// sums kept in registers as in BinomialRoundAvx512: the horizontal pass takes its neighbours from
// the blocks either side, two columns over by a 32-bit shift, one over by a 16-bit permutation.
VELTRO_AVX512_TARGET VELTRO_KERNEL __m512i ByteSums32(const uint8_t* const r[5], int x, int w) {
  // The same masking as in VerticalSums16 with 32 lanes. The shift count stays at 31 or below
  // because a full block takes the first branch.
  const __mmask32 m = x + 32 <= w ? ~__mmask32{0}
                                  : (x < w ? (__mmask32{1} << (w - x)) - 1u : __mmask32{0});
  __m512i v[5];
  for (int k = 0; k < 5; ++k) v[k] = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(m, r[k] + x));
  const __m512i outer = _mm512_add_epi16(v[0], v[4]);
  const __m512i inner = _mm512_slli_epi16(_mm512_add_epi16(v[1], v[3]), 2);
  const __m512i six_c = _mm512_add_epi16(_mm512_slli_epi16(v[2], 2), _mm512_slli_epi16(v[2], 1));
  return _mm512_add_epi16(_mm512_add_epi16(outer, inner), six_c);
}

VELTRO_AVX512_TARGET void BinomialBytesAvx512(const uint8_t* const r[5], int w,
                                              uint16_t* scratch, uint16_t* out) {
  if (w < 5) {
    BinomialBytes(r, w, scratch, out);
    return;
  }
  // Lane i of the permutations: column i - 1 (from the block before) and i + 1 (from the next).
  alignas(64) uint16_t before[32], after[32];
  for (int i = 0; i < 32; ++i) {
    // An index below 32 picks a lane from the first operand, and 32 to 63 one from the second. So
    // before[0] = 31 is the last lane of prev and before[1] = 32 the first of cur, while after[31]
    // = 32 is the first lane of next.
    before[i] = static_cast<uint16_t>(i + 31);
    after[i] = static_cast<uint16_t>(i + 1);
  }
  const __m512i one_before = _mm512_load_si512(before), one_after = _mm512_load_si512(after);
  __m512i prev = _mm512_setzero_si512();
  __m512i cur = ByteSums32(r, 0, w);
  for (int x = 0; x < w; x += 32) {
    const __m512i next = ByteSums32(r, x + 32, w);
    // Shifting by 15 lanes of 32 bits skips 30 columns of 16 bits, so the result starts with
    // prev[30] and prev[31]: column x - 2 in lane 0.
    const __m512i m2 = _mm512_alignr_epi32(cur, prev, 15);
    const __m512i m1 = _mm512_permutex2var_epi16(prev, one_before, cur);
    const __m512i p1 = _mm512_permutex2var_epi16(cur, one_after, next);
    const __m512i p2 = _mm512_alignr_epi32(next, cur, 1);
    const __m512i six_c = _mm512_add_epi16(_mm512_slli_epi16(cur, 2), _mm512_slli_epi16(cur, 1));
    const __m512i h = _mm512_add_epi16(
        _mm512_add_epi16(_mm512_add_epi16(m2, p2), _mm512_slli_epi16(_mm512_add_epi16(m1, p1), 2)),
        six_c);
    const __mmask32 m = x + 32 <= w ? ~__mmask32{0} : (__mmask32{1} << (w - x)) - 1u;
    _mm512_mask_storeu_epi16(out + x, m, h);
    prev = cur;
    cur = next;
  }
  // Replaces the border columns, which the loop computed with zeros outside the image, and keeps
  // the factor 256 like the other columns.
  BorderColumns</*kRound=*/false>(r, w, out);
}
#undef VELTRO_AVX512_TARGET
#pragma GCC diagnostic pop
#endif


// Scales bytes by 256, giving 0 to 65280, the same scale as the output of BinomialBytes, so rows
// from either can be combined.
VELTRO_KERNEL void Widen(const uint8_t* __restrict in, int w, uint16_t* __restrict out) {
  for (int x = 0; x < w; ++x) out[x] = static_cast<uint16_t>(in[x] << 8);
}

// One set of entry points per level; the attribute sets the instructions the loops may use.
#define VELTRO_SCALE_SPACE_LEVEL(NAME, ATTRIBUTE, EXTREMA, BINOMIAL_ROUND, BINOMIAL_BYTES)        \
  namespace NAME {                                                                             \
  ATTRIBUTE void VerticalBinomial(const uint16_t* const r[5], int w, uint32_t* out) {          \
    Vertical<uint16_t, uint32_t, 0u, 0>(r, w, out);                                             \
  }                                                                                            \
  ATTRIBUTE void HorizontalBinomialRound(const uint32_t* s, int w, uint16_t* out) {            \
    Horizontal<uint32_t, uint16_t, 128u, 8>(s, w, out);                                        \
  }                                                                                            \
  ATTRIBUTE void BinomialRoundRows(const uint16_t* const r[5], int w, uint32_t* scratch,       \
                                   uint16_t* out) {                                            \
    BINOMIAL_ROUND(r, w, scratch, out);                                                        \
  }                                                                                            \
  ATTRIBUTE void HorizontalBinomial(const uint16_t* s, int w, uint32_t* out) {                 \
    Horizontal<uint16_t, uint32_t, 0u, 0>(s, w, out);                                          \
  }                                                                                            \
  ATTRIBUTE void VerticalBinomialRound(const uint32_t* const r[5], int w, uint16_t* out) {     \
    Vertical<uint32_t, uint16_t, 128u, 8>(r, w, out);                                          \
  }                                                                                            \
  ATTRIBUTE void DifferenceRow(const uint16_t* m, const uint16_t* s, int w, int16_t* out) {    \
    Difference(m, s, w, out);                                                                  \
  }                                                                                            \
  ATTRIBUTE void WidenRow(const uint8_t* in, int w, uint16_t* out) { Widen(in, w, out); }      \
  ATTRIBUTE void BinomialBytesRows(const uint8_t* const r[5], int w, uint16_t* scratch,        \
                                   uint16_t* out) {                                            \
    BINOMIAL_BYTES(r, w, scratch, out);                                                        \
  }                                                                                            \
  ATTRIBUTE void DownsampleRow(const uint16_t* s0, const uint16_t* s1, int w, uint16_t* out) { \
    Downsample(s0, s1, w, out);                                                                \
  }                                                                                            \
  ATTRIBUTE void UpsampleRowHorizontal(const uint16_t* s, int src_w, int dst_w, uint32_t* t) { \
    UpsampleHorizontal(s, src_w, dst_w, t);                                                    \
  }                                                                                            \
  ATTRIBUTE void UpsampleRowsVertical(const uint32_t* t_prev, const uint32_t* t_cur, int w,    \
                                      uint16_t* out_odd, uint16_t* out_even) {                 \
    UpsampleVertical(t_prev, t_cur, w, out_odd, out_even);                                     \
  }                                                                                            \
  ATTRIBUTE bool ExtremaRow(const int16_t* const rows[9], int x0, int x1, int contrast_min,    \
                            uint8_t* flags) {                                                  \
    return EXTREMA(rows, x0, x1, contrast_min, flags);                                         \
  }                                                                                            \
  const ScaleSpaceKernels kKernels = {                                                         \
      &VerticalBinomial, &HorizontalBinomialRound, &BinomialRoundRows, &HorizontalBinomial,    \
      &VerticalBinomialRound, &DifferenceRow, &WidenRow, &BinomialBytesRows, &DownsampleRow,   \
      &UpsampleRowHorizontal, &UpsampleRowsVertical, &ExtremaRow};                             \
  }

#if defined(__x86_64__)
// The levels of the YUV conversion: AVX-512 as on Skylake servers, AVX2 with FMA, SSE4.1.
VELTRO_SCALE_SPACE_LEVEL(avx512,
                         __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512cd,"
                                               "avx2,fma,f16c,sse4.1"))),
                         ExtremaAvx512, BinomialRoundAvx512, BinomialBytesAvx512)
VELTRO_SCALE_SPACE_LEVEL(avx2, __attribute__((target("avx2,fma,f16c,sse4.1"))), ExtremaAvx2,
                         BinomialRound, BinomialBytes)
VELTRO_SCALE_SPACE_LEVEL(sse41, __attribute__((target("sse4.1"))), ExtremaSse2, BinomialRound,
                         BinomialBytes)
VELTRO_SCALE_SPACE_LEVEL(baseline, , ExtremaSse2, BinomialRound, BinomialBytes)
#else
VELTRO_SCALE_SPACE_LEVEL(baseline, , Extrema, BinomialRound, BinomialBytes)
#endif

#undef VELTRO_SCALE_SPACE_LEVEL
#undef VELTRO_KERNEL

}  // namespace

// Turns a float threshold into the smallest integer magnitude that PassesContrast accepts, for use
// as contrast_min. If none passes, the result is 32769, which the kernels treat as rejecting every
// column.
int ContrastMinimum(float threshold) {
  // The smallest accepted magnitude by bisection over 0 .. 32768 (32768 is -32768's).
  int lo = 0, hi = 32769;
  // Magnitudes below lo are known to fail, and hi is known to pass or is the 32769 sentinel. This
  // relies on PassesContrast staying true once it has become true for growing magnitudes. If it
  // holds from 100 up, the first mid 16384 passes and lowers hi, and the search closes in on lo =
  // hi = 100.
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (PassesContrast(static_cast<float>(mid), threshold)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

bool KernelLevelSupported(KernelLevel level) {
#if defined(__x86_64__)
  // Fills in the processor data that __builtin_cpu_supports reads. The explicit call matters if
  // this runs during static initialisation, before the compiler's runtime has done it.
  __builtin_cpu_init();
  switch (level) {
    case KernelLevel::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("fma");
    case KernelLevel::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case KernelLevel::kSse41:
      return __builtin_cpu_supports("sse4.1");
    case KernelLevel::kBaseline:
      return true;
  }
  // Reached only by a value that is none of the enumerators.
  return false;
#else
  return level == KernelLevel::kBaseline;
#endif
}

KernelLevel BestKernelLevel() {
  // Detection runs once, on the first call, and the language makes that initialisation
  // thread-safe. The list goes from widest to narrowest and the first supported level wins, so a
  // new level has to be placed by preference.
  static const KernelLevel best = [] {
    for (KernelLevel l : {KernelLevel::kAvx512, KernelLevel::kAvx2, KernelLevel::kSse41}) {
      if (KernelLevelSupported(l)) return l;
    }
    return KernelLevel::kBaseline;
  }();
  return best;
}

// Returns the table for a level without checking the processor: calling a kernel of an unsupported
// level can stop the program with an illegal instruction, so check with KernelLevelSupported or
// use BestKernelLevel. The table lives as long as the program. It is filled by position in the
// macro, so its entries must keep the order of the members of ScaleSpaceKernels.
const ScaleSpaceKernels& ScaleSpaceKernelsFor(KernelLevel level) {
  switch (level) {
#if defined(__x86_64__)
    case KernelLevel::kAvx512:
      return avx512::kKernels;
    case KernelLevel::kAvx2:
      return avx2::kKernels;
    case KernelLevel::kSse41:
      return sse41::kKernels;
#endif
    // Outside x86-64 the other cases are compiled out, so any level gets the baseline table.
    default:
      return baseline::kKernels;
  }
}

}  // namespace LaplacianDetector
