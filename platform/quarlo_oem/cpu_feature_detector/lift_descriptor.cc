/*
 * Describes image keypoints with FREAK-style 512-bit descriptors sampled from an integral image.
 * The constructor builds the tables of pattern points, pairs and scales; compute then fills the
 * integral image, picks a pattern scale per keypoint and handles keypoints in fours, the rest
 * singly. With lens handling on, a keypoint first gets a tangent frame. Sampling at rotation bin 0
 * finds its orientation, sampling again at that bin gives the values whose pairs make the bits.
 * Vector versions must match the scalar results. compute overwrites the integral image, so
 * concurrent calls need separate objects.
 */
#include "platform/quarlo_oem/cpu_feature_detector/lift_descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/logging/logging.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cpu_lift {

const int kDefaultPairIndices[kNumDescriptionPairs] = {
#include "platform/quarlo_oem/cpu_feature_detector/freak_default_pairs.inc"
};

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kBigR = 2.0f / 3.0f;
constexpr float kSmallR = 2.0f / 24.0f;
// 21 units separate the outer ring from the innermost one, and the gaps shrink by one unit a ring:
// 6, 5, 4, 3, 2, 1. With a unit of 1/36 the radii are 2/3, 1/2, 13/36, 1/4, 1/6, 1/9, 1/12 and 0.
constexpr float kUnit = (kBigR - kSmallR) / 21.0f;
constexpr float kRadius[8] = {kBigR,           kBigR - 6 * kUnit,  kBigR - 11 * kUnit,
                              kBigR - 15 * kUnit, kBigR - 18 * kUnit, kBigR - 20 * kUnit,
                              kSmallR,         0.0f};
// A box's half width is half its ring's radius. The centre point has radius 0 and borrows the
// innermost ring's value, since its own would be 0.
constexpr float kSigma[8] = {kRadius[0] / 2, kRadius[1] / 2, kRadius[2] / 2, kRadius[3] / 2,
                             kRadius[4] / 2, kRadius[5] / 2, kRadius[6] / 2, kRadius[6] / 2};
// Seven rings of 6 and the centre make 43 points. The six per ring are relied on elsewhere: p / 6
// gives a point's ring and 6 * ring its first point.
constexpr int kPointsPerRing[8] = {6, 6, 6, 6, 6, 6, 6, 1};
constexpr int kMaxLoggedBoundaryPoints = 10;

[[noreturn]] void ExitWith(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::exit(1);
}

// The ratio between neighbouring pattern scales, such that 64 steps span num_octaves doublings: 4
// octaves give 2^(1/16), about 1.044, and zero octaves give 1, which makes the scales all alike.
float ScaleBase(int num_octaves) {
  return static_cast<float>(std::pow(2.0, static_cast<double>(num_octaves) / 64.0));
}

// The angle of point k of ring r at bin 0 (odd rings staggered by half a step).
double PointAngle(int ring, int k) {
  const int n = kPointsPerRing[ring];
  // Ring 1, point 2: 2 x 60 + 30 = 150 degrees. The centre's half turn has no effect, as its
  // radius is 0.
  return k * 2.0 * M_PI / n + (ring % 2) * M_PI / n;
}

#if defined(__SSE2__)
// The lane operations of the lens boxes' body (lens_boxes_four.inc), one namespace per width:
// one pattern point of the four keypoints a step here, two with AVX2 and four with AVX-512.
namespace sse {
#define LIFT_SSE __attribute__((always_inline)) inline
using F = __m128;
using I = __m128i;
using FMask = __m128;
using IMask = __m128i;
constexpr int kStep = 1;
LIFT_SSE F broadcast(__m128 q) { return q; }
LIFT_SSE F splat(float v) { return _mm_set1_ps(v); }
LIFT_SSE I splat_int(int v) { return _mm_set1_epi32(v); }
LIFT_SSE F mul(F p, F q) { return _mm_mul_ps(p, q); }
LIFT_SSE F add(F p, F q) { return _mm_add_ps(p, q); }
LIFT_SSE F sub(F p, F q) { return _mm_sub_ps(p, q); }
LIFT_SSE F div(F p, F q) { return _mm_div_ps(p, q); }
LIFT_SSE F sqrt(F p) { return _mm_sqrt_ps(p); }
LIFT_SSE F quarter(F p) { return _mm_div_ps(p, _mm_set1_ps(4.0f)); }
LIFT_SSE FMask no_fmask() { return _mm_setzero_ps(); }
LIFT_SSE FMask fmask_or(FMask p, FMask q) { return _mm_or_ps(p, q); }
LIFT_SSE FMask is_zero(F p) { return _mm_cmpeq_ps(p, _mm_setzero_ps()); }
// Also true when either value is NaN, like the !(p >= q) tests in LensBoxCorners, so a NaN counts
// as out of range.
LIFT_SSE FMask not_ge(F p, F q) { return _mm_cmpnge_ps(p, q); }
LIFT_SSE FMask not_le(F p, F q) { return _mm_cmpnle_ps(p, q); }
LIFT_SSE int fallback_bits(FMask m) { return _mm_movemask_ps(m); }
LIFT_SSE IMask imask_or(IMask p, IMask q) { return _mm_or_si128(p, q); }
LIFT_SSE IMask as_imask(FMask m) { return _mm_castps_si128(m); }
LIFT_SSE I truncate(F p) { return _mm_cvttps_epi32(p); }
LIFT_SSE I add_int(I p, I q) { return _mm_add_epi32(p, q); }
LIFT_SSE IMask less(I p, I q) { return _mm_cmplt_epi32(p, q); }
LIFT_SSE I select(IMask mask, I p, I q) {
  return _mm_or_si128(_mm_and_si128(mask, p), _mm_andnot_si128(mask, q));
}
// max(v, 0) without SSE4.1.
LIFT_SSE I positive(I v) { return _mm_andnot_si128(_mm_cmplt_epi32(v, _mm_setzero_si128()), v); }
LIFT_SSE I clamp(I v, I hi) {
  v = positive(v);
  return select(_mm_cmpgt_epi32(v, hi), hi, v);
}
// static_cast<int16_t>(static_cast<int>(f)).
LIFT_SSE I to_int16(F f) { return _mm_srai_epi32(_mm_slli_epi32(_mm_cvttps_epi32(f), 16), 16); }
LIFT_SSE IMask imask_and(IMask p, IMask q) { return _mm_and_si128(p, q); }
LIFT_SSE I zero_where(IMask mask, I v) { return _mm_andnot_si128(mask, v); }
LIFT_SSE I sub_int(I p, I q) { return _mm_sub_epi32(p, q); }
// Defined just around the include so that the included text can take on this namespace's function
// attributes and lane operations; avx2 and avx512 include the same text with their own.
#define LIFT_LANE LIFT_SSE
#include "platform/quarlo_oem/cpu_feature_detector/lens_box_clamp_axis.inc"
#undef LIFT_LANE
template <class Point>
LIFT_SSE void load_points(int p, const Point& point, F* c, F* sn, F* r, F* sigma) {
  point(p, c, sn, r, sigma);
}
// Row p holds one pattern point and lane l one keypoint. The aligned stores need the rows on
// 16-byte boundaries, and bit l of fallback marks keypoint l for plain sampling.
template <class Boxes>
LIFT_SSE void store_points(int p, I x0, I y0, I x1, I y1, int fallback, Boxes* boxes) {
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->x0[p]), x0);
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->y0[p]), y0);
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->x1[p]), x1);
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->y1[p]), y1);
  boxes->fallback[p] = fallback;
}
#undef LIFT_SSE
}  // namespace sse
#endif

#if defined(__x86_64__)
namespace avx2 {
#define LIFT_AVX2 __attribute__((target("avx2"), always_inline)) inline
using F = __m256;
using I = __m256i;
using FMask = __m256;
using IMask = __m256i;
constexpr int kStep = 2;
LIFT_AVX2 __m256 broadcast(__m128 q) { return _mm256_set_m128(q, q); }
LIFT_AVX2 __m256 splat(float v) { return _mm256_set1_ps(v); }
LIFT_AVX2 __m256i splat_int(int v) { return _mm256_set1_epi32(v); }
LIFT_AVX2 __m256 mul(__m256 p, __m256 q) { return _mm256_mul_ps(p, q); }
LIFT_AVX2 __m256 add(__m256 p, __m256 q) { return _mm256_add_ps(p, q); }
LIFT_AVX2 __m256 sub(__m256 p, __m256 q) { return _mm256_sub_ps(p, q); }
LIFT_AVX2 __m256 div(__m256 p, __m256 q) { return _mm256_div_ps(p, q); }
LIFT_AVX2 __m256 sqrt(__m256 p) { return _mm256_sqrt_ps(p); }
LIFT_AVX2 __m256 quarter(__m256 p) { return _mm256_div_ps(p, _mm256_set1_ps(4.0f)); }
LIFT_AVX2 __m256 no_fmask() { return _mm256_setzero_ps(); }
LIFT_AVX2 __m256 fmask_or(__m256 p, __m256 q) { return _mm256_or_ps(p, q); }
LIFT_AVX2 __m256 is_zero(__m256 p) { return _mm256_cmp_ps(p, _mm256_setzero_ps(), _CMP_EQ_OQ); }
LIFT_AVX2 __m256 not_ge(__m256 p, __m256 q) { return _mm256_cmp_ps(p, q, _CMP_NGE_UQ); }
LIFT_AVX2 __m256 not_le(__m256 p, __m256 q) { return _mm256_cmp_ps(p, q, _CMP_NLE_UQ); }
LIFT_AVX2 int fallback_bits(__m256 m) { return _mm256_movemask_ps(m); }
LIFT_AVX2 __m256i imask_or(__m256i p, __m256i q) { return _mm256_or_si256(p, q); }
LIFT_AVX2 __m256i as_imask(__m256 m) { return _mm256_castps_si256(m); }
LIFT_AVX2 __m256i truncate(__m256 p) { return _mm256_cvttps_epi32(p); }
LIFT_AVX2 __m256i add_int(__m256i p, __m256i q) { return _mm256_add_epi32(p, q); }
LIFT_AVX2 __m256i select(__m256i mask, __m256i p, __m256i q) {
  return _mm256_blendv_epi8(q, p, mask);
}
LIFT_AVX2 __m256i less(__m256i p, __m256i q) { return _mm256_cmpgt_epi32(q, p); }
LIFT_AVX2 __m256i clamp(__m256i v, __m256i hi) {
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), hi);
}
// static_cast<int16_t>(static_cast<int>(f)).
LIFT_AVX2 __m256i to_int16(__m256 f) {
  // Moving the low 16 bits to the top and back with an arithmetic shift repeats their sign: 40000
  // becomes -25536, as the scalar cast gives.
  return _mm256_srai_epi32(_mm256_slli_epi32(_mm256_cvttps_epi32(f), 16), 16);
}
LIFT_AVX2 __m256i imask_and(__m256i p, __m256i q) { return _mm256_and_si256(p, q); }
LIFT_AVX2 __m256i zero_where(__m256i mask, __m256i v) { return _mm256_andnot_si256(mask, v); }
LIFT_AVX2 __m256i sub_int(__m256i p, __m256i q) { return _mm256_sub_epi32(p, q); }
LIFT_AVX2 __m256i positive(__m256i v) { return _mm256_max_epi32(v, _mm256_setzero_si256()); }
#define LIFT_LANE LIFT_AVX2
#include "platform/quarlo_oem/cpu_feature_detector/lens_box_clamp_axis.inc"
#undef LIFT_LANE
// Points p and p + 1 (the last point again past the end).
template <class Point>
LIFT_AVX2 void load_points(int p, const Point& point, __m256* c, __m256* sn, __m256* r,
                           __m256* sigma) {
  __m128 c0, sn0, r0, sigma0, c1, sn1, r1, sigma1;
  point(p, &c0, &sn0, &r0, &sigma0);
  // 43 points are an odd count, so the last step has p = 42 and no successor. Loading point 42
  // twice keeps the read inside the tables; store_points drops the copy.
  point(std::min(p + 1, kNumPatternPoints - 1), &c1, &sn1, &r1, &sigma1);
  *c = _mm256_set_m128(c1, c0);
  *sn = _mm256_set_m128(sn1, sn0);
  *r = _mm256_set_m128(r1, r0);
  *sigma = _mm256_set_m128(sigma1, sigma0);
}
template <class Boxes>
LIFT_AVX2 void store_points(int p, __m256i x0, __m256i y0, __m256i x1, __m256i y1, int fallback,
                            Boxes* boxes) {
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->x0[p]), _mm256_castsi256_si128(x0));
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->y0[p]), _mm256_castsi256_si128(y0));
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->x1[p]), _mm256_castsi256_si128(x1));
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->y1[p]), _mm256_castsi256_si128(y1));
  // The eight mask bits hold point p in the low four and point p + 1 in the high four: 0x21 means
  // keypoint 0 at p and keypoint 1 at p + 1.
  boxes->fallback[p] = fallback & 0xf;
  if (p + 1 < kNumPatternPoints) {
    _mm_store_si128(reinterpret_cast<__m128i*>(boxes->x0[p + 1]), _mm256_extracti128_si256(x0, 1));
    _mm_store_si128(reinterpret_cast<__m128i*>(boxes->y0[p + 1]), _mm256_extracti128_si256(y0, 1));
    _mm_store_si128(reinterpret_cast<__m128i*>(boxes->x1[p + 1]), _mm256_extracti128_si256(x1, 1));
    _mm_store_si128(reinterpret_cast<__m128i*>(boxes->y1[p + 1]), _mm256_extracti128_si256(y1, 1));
    boxes->fallback[p + 1] = fallback >> 4;
  }
}
#undef LIFT_AVX2
}  // namespace avx2

namespace avx512 {
#define LIFT_AVX512 __attribute__((target("avx512f"), always_inline)) inline
// Each operation rounded on its own: spelled this way the compiler never fuses a product into a
// sum (AVX-512 has FMA), so each lane computes what LensBoxesFour's lane does.
LIFT_AVX512 __m512 mul(__m512 p, __m512 q) {
  return _mm512_mul_round_ps(p, q, _MM_FROUND_CUR_DIRECTION);
}
LIFT_AVX512 __m512 add(__m512 p, __m512 q) {
  return _mm512_add_round_ps(p, q, _MM_FROUND_CUR_DIRECTION);
}
LIFT_AVX512 __m512 sub(__m512 p, __m512 q) {
  return _mm512_sub_round_ps(p, q, _MM_FROUND_CUR_DIRECTION);
}
LIFT_AVX512 __m512 div(__m512 p, __m512 q) {
  return _mm512_div_round_ps(p, q, _MM_FROUND_CUR_DIRECTION);
}
LIFT_AVX512 __m512 sqrt(__m512 p) { return _mm512_sqrt_round_ps(p, _MM_FROUND_CUR_DIRECTION); }
using F = __m512;
using I = __m512i;
using FMask = __mmask16;
using IMask = __mmask16;
constexpr int kStep = 4;
LIFT_AVX512 __m512 broadcast(__m128 q) { return _mm512_broadcast_f32x4(q); }
LIFT_AVX512 __m512 splat(float v) { return _mm512_set1_ps(v); }
LIFT_AVX512 __m512i splat_int(int v) { return _mm512_set1_epi32(v); }
// x / 4 and x * 0.25 round the same exact value.
LIFT_AVX512 __m512 quarter(__m512 p) { return mul(p, _mm512_set1_ps(0.25f)); }
LIFT_AVX512 __mmask16 no_fmask() { return 0; }
LIFT_AVX512 __mmask16 fmask_or(__mmask16 p, __mmask16 q) { return p | q; }
LIFT_AVX512 __mmask16 is_zero(__m512 p) {
  return _mm512_cmp_ps_mask(p, _mm512_setzero_ps(), _CMP_EQ_OQ);
}
LIFT_AVX512 __mmask16 not_ge(__m512 p, __m512 q) { return _mm512_cmp_ps_mask(p, q, _CMP_NGE_UQ); }
LIFT_AVX512 __mmask16 not_le(__m512 p, __m512 q) { return _mm512_cmp_ps_mask(p, q, _CMP_NLE_UQ); }
LIFT_AVX512 int fallback_bits(__mmask16 m) { return m; }
LIFT_AVX512 __mmask16 imask_or(__mmask16 p, __mmask16 q) { return p | q; }
LIFT_AVX512 __mmask16 as_imask(__mmask16 m) { return m; }
LIFT_AVX512 __m512i truncate(__m512 p) { return _mm512_cvttps_epi32(p); }
LIFT_AVX512 __m512i add_int(__m512i p, __m512i q) { return _mm512_add_epi32(p, q); }
LIFT_AVX512 __m512 join(__m128 a, __m128 b, __m128 c, __m128 d) {
  return _mm512_insertf32x4(
      _mm512_insertf32x4(_mm512_insertf32x4(_mm512_castps128_ps512(a), b, 1), c, 2), d, 3);
}
LIFT_AVX512 __m512i select(__mmask16 mask, __m512i p, __m512i q) {
  return _mm512_mask_blend_epi32(mask, q, p);
}
LIFT_AVX512 __mmask16 less(__m512i p, __m512i q) { return _mm512_cmplt_epi32_mask(p, q); }
LIFT_AVX512 __m512i clamp(__m512i v, __m512i hi) {
  return _mm512_min_epi32(_mm512_max_epi32(v, _mm512_setzero_si512()), hi);
}
// static_cast<int16_t>(static_cast<int>(f)).
LIFT_AVX512 __m512i to_int16(__m512 f) {
  return _mm512_srai_epi32(_mm512_slli_epi32(_mm512_cvttps_epi32(f), 16), 16);
}
LIFT_AVX512 __mmask16 imask_and(__mmask16 p, __mmask16 q) { return p & q; }
LIFT_AVX512 __m512i zero_where(__mmask16 mask, __m512i v) {
  return select(mask, _mm512_setzero_si512(), v);
}
LIFT_AVX512 __m512i sub_int(__m512i p, __m512i q) { return _mm512_sub_epi32(p, q); }
LIFT_AVX512 __m512i positive(__m512i v) { return _mm512_max_epi32(v, _mm512_setzero_si512()); }
#define LIFT_LANE LIFT_AVX512
#include "platform/quarlo_oem/cpu_feature_detector/lens_box_clamp_axis.inc"
#undef LIFT_LANE
// Points p .. p + 3 (the last point again past the end).
template <class Point>
LIFT_AVX512 void load_points(int p, const Point& point, __m512* c, __m512* sn, __m512* r,
                             __m512* sigma) {
  __m128 c4[4], sn4[4], r4[4], sigma4[4];
  for (int k = 0; k < 4; ++k) {
    point(std::min(p + k, kNumPatternPoints - 1), &c4[k], &sn4[k], &r4[k], &sigma4[k]);
  }
  *c = join(c4[0], c4[1], c4[2], c4[3]);
  *sn = join(sn4[0], sn4[1], sn4[2], sn4[3]);
  *r = join(r4[0], r4[1], r4[2], r4[3]);
  *sigma = join(sigma4[0], sigma4[1], sigma4[2], sigma4[3]);
}
template <class Boxes>
LIFT_AVX512 void store_points(int p, __m512i x0, __m512i y0, __m512i x1, __m512i y1,
                              int fallback, Boxes* boxes) {
  alignas(64) int32_t bx0[16], by0[16], bx1[16], by1[16];
  _mm512_store_si512(bx0, x0);
  _mm512_store_si512(by0, y0);
  _mm512_store_si512(bx1, x1);
  _mm512_store_si512(by1, y1);
  // The last step starts at p = 40 and has three real points; the repeated fourth must not be
  // written past the last row.
  for (int k = 0; k < 4 && p + k < kNumPatternPoints; ++k) {
    std::memcpy(boxes->x0[p + k], bx0 + 4 * k, sizeof(boxes->x0[0]));
    std::memcpy(boxes->y0[p + k], by0 + 4 * k, sizeof(boxes->y0[0]));
    std::memcpy(boxes->x1[p + k], bx1 + 4 * k, sizeof(boxes->x1[0]));
    std::memcpy(boxes->y1[p + k], by1 + 4 * k, sizeof(boxes->y1[0]));
    boxes->fallback[p + k] = (fallback >> (4 * k)) & 0xf;
  }
}
#undef LIFT_AVX512
}  // namespace avx512

// These flags are set during static initialisation, which may run before the processor data is
// ready, so each initialiser calls __builtin_cpu_init first.
const bool kHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
const bool kHasAvx512F = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
const bool kHasVbmi = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") &&
                                                 __builtin_cpu_supports("avx512bw") &&
                                                 __builtin_cpu_supports("avx512vbmi"));

// WriteDescriptor's bytes 64 pairs a step: the samples (all 43 fit one vector) shuffled into the
// pairs' first and second points, and one unsigned compare gives the eight bytes' bits in order.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void WriteDescriptorVbmi(
    const uint8_t v[kNumPatternPoints], const uint8_t (*points)[kNumDescriptionPairs],
    uint8_t* d) {
  // The mask has the low 43 bits set: just the 43 samples are read, and the other 21 bytes become
  // 0 without touching memory past v.
  const __m512i samples = _mm512_maskz_loadu_epi8((uint64_t{1} << kNumPatternPoints) - 1, v);
  for (int c = 0; c < kNumDescriptionPairs / 64; ++c) {
    const __m512i first = _mm512_permutexvar_epi8(_mm512_loadu_si512(points[0] + 64 * c), samples);
    const __m512i second = _mm512_permutexvar_epi8(_mm512_loadu_si512(points[1] + 64 * c), samples);
    // A tie sets the bit, as >= does in the scalar code. On this little-endian platform the copy
    // puts pairs 0-7 of the group into its first byte.
    const uint64_t bits = _mm512_cmpge_epu8_mask(first, second);
    std::memcpy(d + 8 * c, &bits, sizeof(bits));
  }
}
#endif

}  // namespace

#if defined(__SSE2__)
inline void LIFT::StoreBoxes(__m128i x0, __m128i y0, __m128i x1, __m128i y1, int p,
                             BoxesFour* boxes) {
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->x0[p]), x0);
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->y0[p]), y0);
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->x1[p]), x1);
  _mm_store_si128(reinterpret_cast<__m128i*>(boxes->y1[p]), y1);
}
#endif

// Since lg is level / 2 x ln 2, the logarithms cancel and the index is 32 x level / num_octaves
// rounded to nearest. Level 2 with 4 octaves gives v = 16.5 and index 16, whose scale factor
// 2^(16/16) = 2 equals 2^(level / 2).
int ScaleIndex(float level, int num_octaves) {
  const float factor = 64.0f / (static_cast<float>(num_octaves) * 0.693147180559945f);
  const float lg = std::log(std::pow(2.0f, level * 0.5f));
  const double v = 0.5 + static_cast<double>(lg * factor);
  // NaN (no octaves and level 0) and negative values give 0; values beyond 63 give 63.
  if (!(v >= 0.0)) return 0;
  // The limits are tested on the double, before the cast, because converting infinity or a huge
  // value to int is undefined; no octaves with a positive level gives infinity.
  if (v >= kNumPatternScales - 1) return kNumPatternScales - 1;
  return static_cast<int>(v);
}

// The margin in pixels that the pattern needs. The outer ring's radius plus half width is 2/3 +
// 1/3 of the scaled pattern, so the scaled size rounded up, plus one, covers it. Scale 16, 4
// octaves, index 8: 16 x 1.4142 = 22.6, so 24.
int PatternSize(int index, int num_octaves, float pattern_scale) {
  const float f = std::pow(ScaleBase(num_octaves), static_cast<float>(index));
  return static_cast<int>(std::ceil(pattern_scale * f)) + 1;
}

// Rounds half away from zero, then wraps negative angles: 90 degrees gives 64, and -90 gives -64,
// raised by one full turn of bins. -180 and 180 meet in the same bin. The factor 256 has to equal
// kNumOrientationBins.
int OrientationBin(float deg) {
  const float x = deg * 256.0f * (1.0f / 360.0f);
  int bin = deg > 0.0f ? static_cast<int>(x + 0.5f) : static_cast<int>(x - 0.5f);
  if (bin < 0) bin += kNumOrientationBins;
  if (bin >= kNumOrientationBins) bin -= kNumOrientationBins;
  return bin;
}

// Builds the tables once; the sampling methods just read them. Order matters: scale_factors_ feeds
// point_geometry_, and description_pairs_ feeds the two bit-ordered pair tables. Missing
// calibration is not an error but turns lens handling off, while a zero focal length or negative
// octave count ends the process.
LIFT::LIFT(bool lens_invariant, std::shared_ptr<CameraCalibration> calibration, int width,
           int height, int stride, bool orientation_normalized, int num_octaves,
           float pattern_scale)
    : lens_invariant_(lens_invariant),
      calibration_(std::move(calibration)),
      width_(width),
      height_(height),
      stride_(stride),
      orientation_normalized_(orientation_normalized),
      pattern_scale_(pattern_scale),
      num_octaves_(num_octaves),
      integral_width_(width + 1),
      integral_height_(height + 1) {
  const bool valid = calibration_ && calibration_->valid;
  if (valid) {
    fx_ = static_cast<float>(calibration_->fx);
    fy_ = static_cast<float>(calibration_->fy);
    cx_ = static_cast<float>(calibration_->cx);
    cy_ = static_cast<float>(calibration_->cy);
  } else {
    std::fprintf(stderr,
                 "CameraCalibration object has not been setup successfully. Always defaulting to "
                 "FREAK.");
    lens_invariant_ = false;
  }
  if (valid && (fx_ == 0.0f || fy_ == 0.0f)) ExitWith("focal length of camera cannot be zero.");
  distortion_free_ = valid && calibration_->DistortionFree();
  if (num_octaves < 0) ExitWith("Octave cannot be negative.");

  directions_.resize(static_cast<size_t>(kNumOrientationBins) * kNumPatternPoints * 2);
  for (int b = 0; b < kNumOrientationBins; ++b) {
    int p = 0;
    for (int r = 0; r < 8; ++r) {
      for (int k = 0; k < kPointsPerRing[r]; ++k, ++p) {
        const double a = b * (2.0 * M_PI / kNumOrientationBins) + PointAngle(r, k);
        directions_[(b * kNumPatternPoints + p) * 2] = static_cast<float>(std::cos(a));
        directions_[(b * kNumPatternPoints + p) * 2 + 1] = static_cast<float>(std::sin(a));
      }
    }
  }

  int n = 0;
  // Stores the unit vector from point b to point a in fixed point with 12 fractional bits, so
  // Orientation can sum in integers. Points 0 and 3 of ring 0 lie at 0 and 180 degrees: dx = 2,
  // norm = 2, giving weights 4096 and 0.
  auto add_pair = [&](int ring, int a, int b) {
    const int f = 6 * ring;
    const double ai = PointAngle(ring, a), aj = PointAngle(ring, b);
    const double dx = std::cos(ai) - std::cos(aj), dy = std::sin(ai) - std::sin(aj);
    const double norm = std::sqrt(dx * dx + dy * dy);
    orientation_pairs_[n++] = {static_cast<uint8_t>(f + a), static_cast<uint8_t>(f + b),
                               static_cast<int32_t>(4096.0 * dx / norm + 0.5),
                               static_cast<int32_t>(4096.0 * dy / norm + 0.5)};
  };
  // The four outer rings give nine pairs each (three opposite, six next but one) and the three
  // inner rings just the opposite three: 36 + 9 = 45 pairs. The centre point takes no part.
  for (int r = 0; r < 4; ++r) {
    const int pairs[9][2] = {{0, 3}, {1, 4}, {2, 5}, {0, 2}, {1, 3}, {2, 4}, {3, 5}, {4, 0}, {5, 1}};
    for (const auto& pr : pairs) add_pair(r, pr[0], pr[1]);
  }
  for (int r = 4; r < 7; ++r) {
    add_pair(r, 0, 3);
    add_pair(r, 1, 4);
    add_pair(r, 2, 5);
  }

  // 43 x 42 / 2 = 903 unordered pairs. Pair (i, j) with i > j lands at i (i - 1) / 2 + j, so (1,
  // 0) is 0 and (3, 0) is 3; the chosen indices depend on this order.
  DescriptionPair all[903];
  int m = 0;
  for (int i = 1; i < kNumPatternPoints; ++i) {
    for (int j = 0; j < i; ++j) all[m++] = {static_cast<uint8_t>(i), static_cast<uint8_t>(j)};
  }
  for (int c = 0; c < kNumDescriptionPairs; ++c) description_pairs_[c] = all[kDefaultPairIndices[c]];

  const float base = ScaleBase(num_octaves);
  for (int i = 0; i < kNumPatternScales; ++i) {
    scale_factors_[i] = std::pow(base, static_cast<float>(i));
    pattern_sizes_[i] = PatternSize(i, num_octaves, pattern_scale);
  }
  point_geometry_.resize(static_cast<size_t>(kNumPatternScales) * kNumPatternPoints * 2);
  for (int i = 0; i < kNumPatternScales; ++i) {
    for (int p = 0; p < kNumPatternPoints; ++p) {
      // Radius and half width in pixels for this scale and point. p / 6 is the ring, and point 42
      // gives 7, the centre.
      float* g = &point_geometry_[(i * kNumPatternPoints + p) * 2];
      g[0] = pattern_scale_ * scale_factors_[i] * kRadius[p / 6];
      g[1] = pattern_scale_ * scale_factors_[i] * kSigma[p / 6];
    }
  }
  for (int c = 0; c < kNumDescriptionPairs; ++c) {
    // Sorted by output bit, so the writers can go through a byte's eight pairs in order.
    // DescriptorBit has to give each c a bit of its own, or some entries would be overwritten and
    // others left unset.
    pairs_by_bit_[DescriptorBit(c)] = description_pairs_[c];
  }
  for (int b = 0; b < kNumDescriptionPairs; ++b) {
    bit_pair_points_[0][b] = pairs_by_bit_[b].i;
    bit_pair_points_[1][b] = pairs_by_bit_[b].j;
  }
  // One row and one column more than the image. Row 0 and column 0 get their zeros here and
  // IntegralImage does not write them, so they have to stay 0 for boxes touching the top or left
  // edge.
  integral_.assign(static_cast<size_t>(integral_width_) * integral_height_, 0);
}

LIFT::~LIFT() = default;

// Combines the scale's radius with the bin's direction to give an offset from the keypoint in
// pixels. s and b are used as table indices without a range check; callers get them from
// ScaleIndex and OrientationBin.
void LIFT::GetPatternPoint(int p, int s, int b, PatternPoint* out) const {
  if (out == nullptr) ExitWith("PatternPoint is null.");
  const float* g = &point_geometry_[(s * kNumPatternPoints + p) * 2];
  const float* cs = &directions_[(b * kNumPatternPoints + p) * 2];
  out->x = g[0] * cs[0];
  out->y = g[0] * cs[1];
  out->sigma = g[1];
}

// Mean of the pixels in x0 <= x < x1, y0 <= y < y1, from four corner reads whatever the size. The
// division truncates, and an empty box gives 0.
uint8_t LIFT::BoxMean(int x0, int y0, int x1, int y1) const {
  // Both corners inside the image: a box wholly outside it is empty, never read out of bounds.
  x0 = std::clamp(x0, 0, width_);
  x1 = std::clamp(x1, 0, width_);
  y0 = std::clamp(y0, 0, height_);
  y1 = std::clamp(y1, 0, height_);
  if (x1 <= x0 || y1 <= y0) return 0;
  const int area = (x1 - x0) * (y1 - y0);
  const int32_t* r0 = &integral_[static_cast<size_t>(y0) * integral_width_];
  const int32_t* r1 = &integral_[static_cast<size_t>(y1) * integral_width_];
  return static_cast<uint8_t>((r1[x1] - r1[x0] + r0[x0] - r0[x1]) / area);
}

uint8_t LIFT::PlainSample(float x, float y, const PatternPoint& pp) const {
  const float xf = x + pp.x, yf = y + pp.y;
  // The far corner is exclusive, which is why it adds 1.5 where the near one adds 0.5. With xf =
  // 100 and sigma = 5.33, x0 = 95 and x1 = 106: 11 columns, 95 to 105.
  const int x0 = std::max(0, static_cast<int>(xf - pp.sigma + 0.5f));
  const int y0 = std::max(0, static_cast<int>(yf - pp.sigma + 0.5f));
  const int x1 = std::min(width_, static_cast<int>(xf + pp.sigma + 1.5f));
  const int y1 = std::min(height_, static_cast<int>(yf + pp.sigma + 1.5f));
  return BoxMean(x0, y0, x1, y1);
}

void LIFT::Project(const Eigen::Vector3f& X, Eigen::Vector2f* pixel) const {
  Eigen::Vector2f d;
  calibration_->DistortPoint(Eigen::Vector2f(X.x() / X.z(), X.y() / X.z()), &d);
  *pixel = Eigen::Vector2f(fx_ * d.x() + cx_, fy_ * d.y() + cy_);
}

inline __attribute__((always_inline)) bool LIFT::LensBoxCorners(float Cx, float Cy, float W, float H, float extent_x, float extent_y,
                          int* box_x0, int* box_y0, int* box_x1, int* box_y1) const {
  // Written as !(>=) and !(<=) so that NaN fails too. The corners go through int16_t below, and
  // outside that range the narrowing would wrap; false makes LensBox sample plainly instead.
  if (!(Cx - W + 0.5f >= -32768.0f) || !(Cx + W + 1.5f <= 32767.0f) ||
      !(Cy - H + 0.5f >= -32768.0f) || !(Cy + H + 1.5f <= 32767.0f)) {
    return false;
  }
  int16_t x0 = static_cast<int16_t>(static_cast<int>(Cx + 0.5f - W));
  int16_t x1 = static_cast<int16_t>(static_cast<int>(Cx + W + 1.5f));
  int16_t y0 = static_cast<int16_t>(static_cast<int>(Cy + 0.5f - H));
  int16_t y1 = static_cast<int16_t>(static_cast<int>(Cy + H + 1.5f));
  // A box wholly beyond an edge is moved to that edge at about its own size instead of vanishing.
  // Width 640, extent 11.6: -20..-8 becomes 0..11, and 650..662 becomes 629..640. A box partly
  // outside is just cut.
  auto clamp_axis = [](int16_t* a0, int16_t* a1, float extent, int size) {
    if (*a0 < 0) {
      *a0 = 0;
      if (*a1 < 0) *a1 = static_cast<int16_t>(std::min(static_cast<int>(extent), size));
    }
    if (*a1 > size) {
      *a1 = static_cast<int16_t>(size);
      if (*a0 > size) {
        const int v = size - static_cast<int>(extent);
        *a0 = static_cast<int16_t>(v < 1 ? 0 : v);
      }
    }
  };
  clamp_axis(&x0, &x1, extent_x, width_);
  clamp_axis(&y0, &y1, extent_y, height_);
  *box_x0 = x0;
  *box_y0 = y0;
  *box_x1 = x1;
  *box_y1 = y1;
  return true;
}

uint8_t LIFT::LensSample(float x, float y, const Frame& fr, const PatternPoint& pp) const {
  if (fr.mapped) return MappedSample(x, y, fr, pp);
  const Eigen::Vector3f X = fr.n + pp.x * fr.t1 + pp.y * fr.t2;
  // The middles of the box's four sides on the tangent plane: 0 and 1 along t1, 2 and 3 along t2.
  // The later differences rely on this order.
  const Eigen::Vector3f corners[4] = {X - pp.sigma * fr.t1, X + pp.sigma * fr.t1,
                                      X - pp.sigma * fr.t2, X + pp.sigma * fr.t2};
  Eigen::Vector2f in[4], d[4];
  for (int k = 0; k < 4; ++k) {
    // The perspective division has no result at z = 0, so the point is sampled without the lens.
    if (corners[k].z() == 0.0f) return PlainSample(x, y, pp);
    in[k] = Eigen::Vector2f(corners[k].x() / corners[k].z(), corners[k].y() / corners[k].z());
  }
  // Without distortion the factor is exactly 1 where finite; where not, both the distorted NaN
  // and the undistorted infinity fall back to plain sampling below.
  if (distortion_free_ && !exact_lens_sampling_) {
    for (int k = 0; k < 4; ++k) d[k] = in[k];
  } else {
    calibration_->DistortPoint(in, d);
  }
  // Adding the two axes' x spans in squares makes the width independent of how t1 and t2 are
  // turned: undistorted and facing the camera, spans of 2 sigma and 0, or at 45 degrees 1.414
  // sigma twice, both give 2 sigma.
  const float R = std::sqrt((d[0].x() - d[1].x()) * (d[0].x() - d[1].x()) +
                            (d[2].x() - d[3].x()) * (d[2].x() - d[3].x()));
  const float U = std::sqrt((d[0].y() - d[1].y()) * (d[0].y() - d[1].y()) +
                            (d[2].y() - d[3].y()) * (d[2].y() - d[3].y()));
  return LensBox(x, y, pp, (d[0].x() + d[1].x() + d[2].x() + d[3].x()) / 4.0f,
                 (d[0].y() + d[1].y() + d[2].y() + d[3].y()) / 4.0f, R, U);
}

uint8_t LIFT::MappedSample(float x, float y, const Frame& fr, const PatternPoint& pp) const {
  // The quadratic's corner differences are 2 sigma times its gradient at the point, and the
  // corners' mean lies sigma^2 (maa + mbb) / 2 beyond its value there.
  const float a = pp.x, b = pp.y, s = pp.sigma;
  // Two of the four corners differ from the point in a and two in b, so the mean of a squared over
  // them is a^2 + s^2 / 2; that is the 0.5 in both terms. The mean of a b stays a b.
  const Eigen::Vector2f centre = fr.m + a * fr.ma + b * fr.mb + (a * a + 0.5f * s * s) * fr.maa +
                                 (b * b + 0.5f * s * s) * fr.mbb + (a * b) * fr.mab;
  const Eigen::Vector2f along_a = fr.ma + (2.0f * a) * fr.maa + b * fr.mab;
  const Eigen::Vector2f along_b = fr.mb + (2.0f * b) * fr.mbb + a * fr.mab;
  const float R = 2.0f * s * std::sqrt(along_a.x() * along_a.x() + along_b.x() * along_b.x());
  const float U = 2.0f * s * std::sqrt(along_a.y() * along_a.y() + along_b.y() * along_b.y());
  return LensBox(x, y, pp, centre.x(), centre.y(), R, U);
}

uint8_t LIFT::LensBox(float x, float y, const PatternPoint& pp, float dx, float dy, float R,
                      float U) const {
  const float extent_x = fx_ * R, extent_y = fy_ * U;
  int x0, y0, x1, y1;
  if (!LensBoxCorners(cx_ + fx_ * dx, cy_ + fy_ * dy, extent_x * 0.5f, extent_y * 0.5f, extent_x,
                      extent_y, &x0, &y0, &x1, &y1)) {
    return PlainSample(x, y, pp);
  }
  return BoxMean(x0, y0, x1, y1);
}

// Fits m + a ma + b mb + a^2 maa + b^2 mbb + a b mab to the distorted position of pattern offset
// (a, b), so nine distortions serve all 43 points in both sampling passes. False leaves fr->mapped
// as it was, and LensSample then works from the corners themselves.
bool LIFT::MapPattern(int s, Frame* fr) const {
  // Central differences over a 3 x 3 grid reaching the outer ring's box corners: exact for a
  // quadratic, and over the pattern much closer to the lens than the tangent map.
  const float* outer = &point_geometry_[static_cast<size_t>(s) * kNumPatternPoints * 2];
  // Point 0 belongs to the outer ring, so radius plus half width is the pattern's largest reach.
  const float h = outer[0] + outer[1];
  if (!(h > 0.0f)) return false;
  Eigen::Vector2f M[3][3];  // M[i][j]: offset ((i - 1) h, (j - 1) h)
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const Eigen::Vector3f X =
          fr->n + (static_cast<float>(i - 1) * h) * fr->t1 + (static_cast<float>(j - 1) * h) * fr->t2;
      // A grid point on or behind the camera plane has no image. mapped is set after the whole
      // grid has passed, so a half-made fit is not used.
      if (!(X.z() > 0.0f)) return false;
      calibration_->DistortPoint(Eigen::Vector2f(X.x() / X.z(), X.y() / X.z()), &M[i][j]);
      if (!M[i][j].allFinite()) return false;
    }
  }
  // The quadratic coefficients are half the second derivative, hence 0.5 / h^2. For f = a^2 and h
  // = 2: (4 - 0 + 4) x 0.125 = 1.
  const float inv_2h = 0.5f / h, inv_2h2 = 0.5f / (h * h), inv_4h2 = 0.25f / (h * h);
  fr->m = M[1][1];
  fr->ma = (M[2][1] - M[0][1]) * inv_2h;
  fr->mb = (M[1][2] - M[1][0]) * inv_2h;
  fr->maa = (M[2][1] - 2.0f * M[1][1] + M[0][1]) * inv_2h2;
  fr->mbb = (M[1][2] - 2.0f * M[1][1] + M[1][0]) * inv_2h2;
  fr->mab = (M[2][2] - M[2][0] - M[0][2] + M[0][0]) * inv_4h2;
  fr->mapped = true;
  return true;
}

// Builds the tangent plane at the keypoint's ray: n along the ray, t1 across the direction to the
// image centre, t2 = n x t1 towards it. Also gives h, the pixel P pixels nearer the centre, which
// ScaleTangentFrame needs undistorted. False means no axes could be formed.
bool LIFT::TangentAxes(float x, float y, int s, const Eigen::Vector2f& u, Frame* fr,
                       Eigen::Vector2f* h) const {
  fr->n = Eigen::Vector3f(u.x(), u.y(), 1.0f).normalized();
  const Eigen::Vector3f& n = fr->n;
  fr->t1 = Eigen::Vector3f(-n.y(), n.x(), 0.0f);
  fr->t2 = Eigen::Vector3f(-n.x() * n.z(), -n.y() * n.z(), n.x() * n.x() + n.y() * n.y());
  const Eigen::Vector2f to_centre(cx_ - x, cy_ - y);
  const float dist = to_centre.norm();
  *h = Eigen::Vector2f(x, y);
  // Within a pixel of the centre the direction to it is unreliable and dist may be 0, so the image
  // axes serve and h stays at the keypoint.
  if (dist <= 1.0f) {
    fr->t1 = Eigen::Vector3f(1, 0, 0);
    fr->t2 = Eigen::Vector3f(0, 1, 0);
  } else {
    const float P = static_cast<float>(pattern_sizes_[s]);
    *h = Eigen::Vector2f(x, y) + P * to_centre / dist;
  }
  const float l1 = fr->t1.norm(), l2 = fr->t2.norm();
  // Both lengths are 0 when the ray lies on the optical axis; dividing by them would spread NaN.
  if (l1 * l2 == 0.0f) return false;
  const float f = (fx_ + fy_) / 2.0f;
  // Length 1 / f makes one pattern pixel span about one image pixel near the centre: with f = 300,
  // an offset of 30 becomes 0.1 on the plane.
  fr->t1 /= l1 * f;
  fr->t2 /= l2 * f;
  return true;
}

// Matches the tangent plane to the lens at this keypoint. Q is the angle between the rays of the
// keypoint and of h, P pixels apart in the image, over the angle that P steps of t2 span on the
// plane. Q stays 1 near the centre or when h could not be undistorted.
void LIFT::ScaleTangentFrame(float x, float y, int s, const Eigen::Vector2f& u, bool h_ok,
                             const Eigen::Vector2f& uh, Frame* fr) const {
  const Eigen::Vector2f to_centre(cx_ - x, cy_ - y);
  float Q = 1.0f;
  if (to_centre.norm() > 1.0f && h_ok) {
    const float P = static_cast<float>(pattern_sizes_[s]);
    const Eigen::Vector3d rk(u.x(), u.y(), 1.0), rh(uh.x(), uh.y(), 1.0);
    // Rounding can push the cosine of two almost parallel rays just above 1, where acos gives NaN;
    // hence the clamp.
    const double a_img = std::acos(std::clamp(rk.dot(rh) / (rk.norm() * rh.norm()), -1.0, 1.0));
    const Eigen::Vector3d nd = fr->n.cast<double>();
    const Eigen::Vector3d q = nd + static_cast<double>(P) * fr->t2.cast<double>();
    const double a_tp = std::acos(std::clamp(nd.dot(q) / (nd.norm() * q.norm()), -1.0, 1.0));
    if (a_tp != 0.0) Q = static_cast<float>(a_img / a_tp);
  }
  fr->t1 *= Q;
  fr->t2 *= Q;
  fr->lens = true;
}

void LIFT::Sample(const LiftKeypoint& kp, const Frame& fr, int s, int bin, uint8_t v[]) const {
  PatternPoint pp;
  for (int p = 0; p < kNumPatternPoints; ++p) {
    GetPatternPoint(p, s, bin, &pp);
    v[p] = fr.lens ? LensSample(kp.x, kp.y, fr, pp) : PlainSample(kp.x, kp.y, pp);
  }
}

#if defined(__x86_64__)
namespace {

// IntegralImage's rows sixteen pixels a step: the prefix sum within the vector in four shifted
// additions, then the pixels before it; the carry advances by the vector's total, which does not
// wait for the prefix sum. The same integers.
__attribute__((target("avx512f"))) void IntegralImageAvx512(const uint8_t* image, int width,
                                                            int height, int stride,
                                                            int32_t* integral) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i last = _mm512_set1_epi32(15);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = image + static_cast<size_t>(y) * stride;
    const int32_t* above = integral + static_cast<size_t>(y) * (width + 1);
    int32_t* out = integral + static_cast<size_t>(y + 1) * (width + 1);
    __m512i carry = zero;
    int x = 0;
    for (; x + 16 <= width; x += 16) {
      __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)));
      // Shifts by 1, 2, 4 and 8 lanes, each added to the result so far: after the first a lane
      // sums up to 2 pixels, then 4, 8 and 16, which completes the prefix sum.
      v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 15));
      v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 14));
      v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 12));
      v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 8));
      const __m512i running = _mm512_add_epi32(v, carry);
      carry = _mm512_add_epi32(carry, _mm512_permutexvar_epi32(last, v));
      _mm512_storeu_si512(out + x + 1,
                          _mm512_add_epi32(_mm512_loadu_si512(above + x + 1), running));
    }
    int32_t sum = _mm_cvtsi128_si32(_mm512_castsi512_si128(carry));
    for (; x < width; ++x) {
      sum += row[x];
      out[x + 1] = above[x + 1] + sum;
    }
  }
}

const bool kHasAvx512 = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));

}  // namespace
#endif

// Entry (x, y) becomes the sum of the pixels left of x and above y, as the row's running sum plus
// the entry above. integral needs (width + 1) x (height + 1) entries with row 0 and column 0
// already zero. wide merely permits the AVX-512 version; the results are equal.
void IntegralImage(const uint8_t* image, int width, int height, int stride, int32_t* integral,
                   bool wide) {
#if defined(__x86_64__)
  if (wide && kHasAvx512) {
    IntegralImageAvx512(image, width, height, stride, integral);
    return;
  }
#else
  (void)wide;
#endif
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = image + static_cast<size_t>(y) * stride;
    const int32_t* above = integral + static_cast<size_t>(y) * (width + 1);
    int32_t* out = integral + static_cast<size_t>(y + 1) * (width + 1);
    int x = 0;
    int32_t sum = 0;
#if defined(__SSE2__)
    // The row's running sum four pixels at a time (a prefix sum within the vector, then the
    // carry of the pixels before): the same integers.
    const __m128i zero = _mm_setzero_si128();
    __m128i carry = zero;
    for (; x + 16 <= width; x += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
      __m128i v[4] = {_mm_unpacklo_epi16(low, zero), _mm_unpackhi_epi16(low, zero),
                      _mm_unpacklo_epi16(high, zero), _mm_unpackhi_epi16(high, zero)};
      for (__m128i& q : v) {
        // Shifting by 4 bytes moves one lane, by 8 two: (1, 2, 3, 4) becomes (1, 3, 5, 7) and then
        // (1, 3, 6, 10).
        q = _mm_add_epi32(q, _mm_slli_si128(q, 4));
        q = _mm_add_epi32(q, _mm_slli_si128(q, 8));
      }
      for (int k = 0; k < 4; ++k) {
        const __m128i running = _mm_add_epi32(v[k], carry);
        carry = _mm_shuffle_epi32(running, _MM_SHUFFLE(3, 3, 3, 3));
        const int at = x + 1 + 4 * k;
        const __m128i up = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), _mm_add_epi32(up, running));
      }
    }
    sum = _mm_cvtsi128_si32(carry);
#endif
    for (; x < width; ++x) {
      sum += row[x];
      out[x + 1] = above[x + 1] + sum;
    }
  }
}

// Writes 64 bytes per keypoint to descriptors, in keypoint order, and each keypoint's angle in
// place; the caller provides the room. With no keypoints nothing is read or written.
void LIFT::compute(const uint8_t* image, std::vector<LiftKeypoint>* keypoints,
                   uint8_t* descriptors) {
  if (keypoints->empty()) return;

  IntegralImage(image, width_, height_, stride_, integral_.data());

  const int count = static_cast<int>(keypoints->size());
  std::vector<int> scale(count);
  for (int k = 0; k < count; ++k) scale[k] = ScaleIndex((*keypoints)[k].level, num_octaves_);

  int logged = 0;
  // Reports keypoints whose pattern may leave the image; they are still described, with boxes cut
  // at the border. Running from the end, it logs at most the last ten such keypoints. With pattern
  // scale 16 and index 0, that means 17 pixels or less from an edge.
  for (int k = count - 1; k >= 0; --k) {
    const LiftKeypoint& kp = (*keypoints)[k];
    const float P = static_cast<float>(pattern_sizes_[scale[k]]);
    const bool boundary = kp.x <= P || kp.y <= P || kp.x >= width_ - P || kp.y >= height_ - P;
    if (boundary && logged < kMaxLoggedBoundaryPoints) {
      ++logged;
      LOG(INFO) << "Boundary point should be pruned before calling descriptor module in Quarlo "
                   "pipeline.";
      LOG(INFO) << "We will either clamp the descriptors. Or if you enable kPruneBoundaryPoint=true, "
                   "we will prune the point here.";
    }
  }

  // Four keypoints at a time, then the rest one by one; both give the same bytes.
  int k = 0;
  for (; four_at_a_time_ && k + 4 <= count; k += 4) {
    DescribeFour(&(*keypoints)[k], &scale[k], descriptors + static_cast<size_t>(k) * 64);
  }
  for (; k < count; ++k) {
    DescribeOne(&(*keypoints)[k], scale[k], descriptors + static_cast<size_t>(k) * 64);
  }
}

// The steps depend on one another: TangentAxes gives h, h is undistorted, ScaleTangentFrame needs
// that ray, and MapPattern needs the scaled axes. If the keypoint has no ray or no axes, lens is
// off and it is sampled plainly.
void LIFT::MakeFrame(const LiftKeypoint& kp, int s, Frame* fr) const {
  if (!lens_invariant_) return;
  Eigen::Vector2f u, h, uh;
  if (!calibration_->UndistortPixel(Eigen::Vector2f(kp.x, kp.y), &u) ||
      !TangentAxes(kp.x, kp.y, s, u, fr, &h)) {
    fr->lens = false;
    return;
  }
  const bool h_ok = calibration_->UndistortPixel(h, &uh);
  ScaleTangentFrame(kp.x, kp.y, s, u, h_ok, uh, fr);
  if (!distortion_free_ && !exact_lens_sampling_) MapPattern(s, fr);
}

void LIFT::MakeFourFrames(const LiftKeypoint* kp, const int s[4], Frame fr[4]) const {
  if (!lens_invariant_) return;
  // The same frames as MakeFrame, each stage's undistortions of the four keypoints at once.
  Eigen::Vector2f pixel[4], u[4], h[4], uh[4];
  bool u_ok[4], axes[4], h_ok[4];
  for (int l = 0; l < 4; ++l) pixel[l] = Eigen::Vector2f(kp[l].x, kp[l].y);
  calibration_->UndistortPixels(pixel, u, u_ok);
  for (int l = 0; l < 4; ++l) {
    // A defined input for the keypoints whose u_ok is false: the batch call below takes all four,
    // and their results are ignored.
    h[l] = pixel[l];
    axes[l] = u_ok[l] && TangentAxes(kp[l].x, kp[l].y, s[l], u[l], &fr[l], &h[l]);
  }
  calibration_->UndistortPixels(h, uh, h_ok);
  for (int l = 0; l < 4; ++l) {
    if (!axes[l]) {
      fr[l].lens = false;
      continue;
    }
    ScaleTangentFrame(kp[l].x, kp[l].y, s[l], u[l], h_ok[l], uh[l], &fr[l]);
    if (!distortion_free_ && !exact_lens_sampling_) MapPattern(s[l], &fr[l]);
  }
}

// Sums the brightness differences of the 45 pairs along their directions and takes the angle of
// the total. The sums are at most 45 x 4096 x 255, about 47 million, well inside int32. Equal
// samples give 0 degrees and bin 0.
float LIFT::Orientation(const uint8_t v[], int* bin) const {
  if (!orientation_normalized_) {
    std::fprintf(stderr, "Descriptors are not rotation invariant.\n");
    *bin = 0;
    return 0.0f;
  }
  int32_t X = 0, Y = 0;
  for (const OrientationPair& op : orientation_pairs_) {
    const int32_t delta = static_cast<int32_t>(v[op.i]) - static_cast<int32_t>(v[op.j]);
    X += op.weight_dx * delta;
    Y += op.weight_dy * delta;
  }
  const float theta = std::atan2(static_cast<float>(Y), static_cast<float>(X));
  const float deg = theta * 180.0f / kPi;
  *bin = OrientationBin(deg);
  return deg;
}

// Returns radians with the sign of the measured direction reversed. Through the lens, the
// direction is taken as a step of length 0.1 on the tangent plane, projected to the image and
// measured from the keypoint there; t1 and t2 have equal length, so dividing by one suits both.
float LIFT::KeypointAngle(const LiftKeypoint& kp, const Frame& fr, float deg) const {
  if (!fr.lens) return -deg * kPi / 180.0f;
  const float th = deg * kPi / 180.0f;
  const Eigen::Vector3f q =
      fr.n + (0.1f / fr.t1.norm()) * (std::cos(th) * fr.t1 + std::sin(th) * fr.t2);
  Eigen::Vector2f qp;
  Project(q, &qp);
  return -std::atan2(qp.y() - kp.y, qp.x() - kp.x);
}

void LIFT::WriteDescriptor(const uint8_t v[], uint8_t* d) const {
#if defined(__x86_64__)
  if (kHasVbmi && wide_descriptor_bits_) {
    WriteDescriptorVbmi(v, bit_pair_points_, d);
    return;
  }
#endif
  // A byte at a time, from its eight pairs: no read-modify-write of the output.
  const DescriptionPair* pr = pairs_by_bit_;
  for (int byte = 0; byte < 64; ++byte, pr += 8) {
    unsigned b = 0;
    // Pair k of the byte sets bit k, and a tie sets it too, so a patch of one brightness gives 64
    // bytes of 255.
    for (int k = 0; k < 8; ++k) b |= static_cast<unsigned>(v[pr[k].i] >= v[pr[k].j]) << k;
    d[byte] = static_cast<uint8_t>(b);
  }
}

// Two samplings when orientation is normalised: the first at bin 0 measures the direction, the
// second repeats the pattern turned to that bin and feeds the descriptor. Otherwise the first is
// skipped, Orientation gives bin 0, and the unturned pattern is described.
void LIFT::DescribeOne(LiftKeypoint* kp, int s, uint8_t* d) const {
  Frame fr;
  MakeFrame(*kp, s, &fr);
  uint8_t v[kNumPatternPoints] = {};
  int bin = 0;
  if (orientation_normalized_) Sample(*kp, fr, s, 0, v);
  const float deg = Orientation(v, &bin);
  Sample(*kp, fr, s, bin, v);
  kp->angle = KeypointAngle(*kp, fr, deg);
  WriteDescriptor(v, d);
}

// Runs DescribeOne's stages for all four keypoints together. Each one keeps its own scale, bin and
// frame, and v[l] its samples, so they do not influence one another.
void LIFT::DescribeFour(LiftKeypoint* kp, const int s[4], uint8_t* d) const {
  Frame fr[4];
  MakeFourFrames(kp, s, fr);
  uint8_t v[4][kNumPatternPoints] = {};
  int bin[4] = {0, 0, 0, 0};
  float deg[4];
  if (orientation_normalized_) SampleFour(kp, fr, s, bin, v);
  for (int l = 0; l < 4; ++l) deg[l] = Orientation(v[l], &bin[l]);
  SampleFour(kp, fr, s, bin, v);
  for (int l = 0; l < 4; ++l) kp[l].angle = KeypointAngle(kp[l], fr[l], deg[l]);
  WriteFourDescriptors(v, d);
}

void LIFT::WriteFourDescriptors(const uint8_t v[4][kNumPatternPoints], uint8_t* d) const {
#if defined(__x86_64__)
  if (kHasVbmi && wide_descriptor_bits_) {
    for (int l = 0; l < 4; ++l) WriteDescriptorVbmi(v[l], bit_pair_points_, d + 64 * l);
    return;
  }
#endif
#if defined(__SSE2__)
  // Samples of the four keypoints side by side: one 32-bit word per pattern point, byte l from
  // keypoint l. Eight pairs (one output byte) compare in two vectors of four pairs x four lanes,
  // transposed to lane-major order so that a byte mask gives each keypoint's byte.
  uint32_t w[kNumPatternPoints];
  for (int p = 0; p < kNumPatternPoints; ++p) {
    w[p] = static_cast<uint32_t>(v[0][p]) | static_cast<uint32_t>(v[1][p]) << 8 |
           static_cast<uint32_t>(v[2][p]) << 16 | static_cast<uint32_t>(v[3][p]) << 24;
  }
  auto words = [&](const DescriptionPair* pr, bool first) {
    auto at = [&](int k) {
      return static_cast<int>(first ? w[pr[k].i] : w[pr[k].j]);
    };
    return _mm_setr_epi32(at(0), at(1), at(2), at(3));
  };
  // SSE2 compares bytes for equality or as signed values, so an unsigned a >= b is tested as
  // max(a, b) == a.
  auto at_least = [](__m128i a, __m128i b) { return _mm_cmpeq_epi8(_mm_max_epu8(a, b), a); };
  const DescriptionPair* pr = pairs_by_bit_;
  for (int byte = 0; byte < 64; ++byte, pr += 8) {
    const __m128i x = at_least(words(pr, true), words(pr, false));          // pairs 0-3
    const __m128i y = at_least(words(pr + 4, true), words(pr + 4, false));  // pairs 4-7
    // x and y hold, pair by pair, the bytes of keypoints 0 to 3. Three rounds of interleaving
    // bring keypoint 0's pairs 0-7 to bytes 0-7, keypoint 1's to 8-15, and so on, and movemask
    // takes the top bit of each byte.
    const __m128i t0 = _mm_unpacklo_epi8(x, y), t1 = _mm_unpackhi_epi8(x, y);
    const __m128i u0 = _mm_unpacklo_epi8(t0, t1), u1 = _mm_unpackhi_epi8(t0, t1);
    const int m01 = _mm_movemask_epi8(_mm_unpacklo_epi8(u0, u1));
    const int m23 = _mm_movemask_epi8(_mm_unpackhi_epi8(u0, u1));
    // The low mask byte belongs to keypoint 0 or 2 and the high one to 1 or 3; descriptors lie 64
    // bytes apart.
    d[byte] = static_cast<uint8_t>(m01);
    d[64 + byte] = static_cast<uint8_t>(m01 >> 8);
    d[128 + byte] = static_cast<uint8_t>(m23);
    d[192 + byte] = static_cast<uint8_t>(m23 >> 8);
  }
#else
  for (int l = 0; l < 4; ++l) WriteDescriptor(v[l], d + 64 * l);
#endif
}

// Chooses one way for the whole group: plain boxes when no frame uses the lens, fitted quadratics
// when all four are mapped, direct projection when all use a lens without distortion. Other groups
// go keypoint by keypoint through Sample, as do lens groups in builds without SSE2.
void LIFT::SampleFour(const LiftKeypoint* kp, const Frame fr[4], const int s[4], const int bin[4],
                      uint8_t v[4][kNumPatternPoints]) const {
  if (!fr[0].lens && !fr[1].lens && !fr[2].lens && !fr[3].lens) {
    PlainSampleFour(kp, s, bin, v);
    return;
  }
#if defined(__SSE2__)
  BoxesFour boxes;
  if (fr[0].mapped && fr[1].mapped && fr[2].mapped && fr[3].mapped) {
#if defined(__x86_64__)
    // lens_sampling_lanes_ caps the vector width and the processor flag has to allow it: 16 lanes,
    // then 8, else 4. The boxes are the same in each case.
    if (kHasAvx512F && lens_sampling_lanes_ >= 16) {
      LensBoxesFourAvx512<false>(fr, s, bin, &boxes);
    } else if (kHasAvx2 && lens_sampling_lanes_ >= 8) {
      LensBoxesFourAvx2<false>(fr, s, bin, &boxes);
    } else {
      LensBoxesFour<false>(fr, s, bin, &boxes);
    }
#else
    LensBoxesFour<false>(fr, s, bin, &boxes);
#endif
    ReadBoxesFour(kp, s, bin, boxes, v);
    return;
  }
  if (distortion_free_ && !exact_lens_sampling_ && fr[0].lens && fr[1].lens && fr[2].lens &&
      fr[3].lens) {
#if defined(__x86_64__)
    if (kHasAvx512F && lens_sampling_lanes_ >= 16) {
      LensBoxesFourAvx512<true>(fr, s, bin, &boxes);
    } else if (kHasAvx2 && lens_sampling_lanes_ >= 8) {
      LensBoxesFourAvx2<true>(fr, s, bin, &boxes);
    } else {
      LensBoxesFour<true>(fr, s, bin, &boxes);
    }
#else
    LensBoxesFour<true>(fr, s, bin, &boxes);
#endif
    ReadBoxesFour(kp, s, bin, boxes, v);
    return;
  }
#endif
  for (int l = 0; l < 4; ++l) Sample(kp[l], fr[l], s[l], bin[l], v[l]);
}

#if defined(__SSE2__)
template <bool kProjective>
void LIFT::LensBoxesFour(const Frame fr[4], const int s[4], const int bin[4],
                         BoxesFour* boxes) const {
  using namespace sse;
#include "platform/quarlo_oem/cpu_feature_detector/lens_boxes_four.inc"
}
#endif

#if defined(__x86_64__)
// GCC 12 warns about the intrinsics' own undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// LensBoxesFour with two pattern points a step: lanes 0-3 point p of the four keypoints, lanes
// 4-7 point p + 1. The same float operations lane by lane (AVX2 without FMA: nothing fuses), so
// the same boxes.
template <bool kProjective>
__attribute__((target("avx2"))) void LIFT::LensBoxesFourAvx2(const Frame fr[4], const int s[4],
                                                             const int bin[4],
                                                             BoxesFour* boxes) const {
  using namespace avx2;
#include "platform/quarlo_oem/cpu_feature_detector/lens_boxes_four.inc"
}

// LensBoxesFour with four pattern points a step: lanes 4k .. 4k + 3 point p + k of the four
// keypoints. The same float operations lane by lane, each rounded on its own, so the same boxes.
template <bool kProjective>
__attribute__((target("avx512f"))) void LIFT::LensBoxesFourAvx512(const Frame fr[4],
                                                                 const int s[4], const int bin[4],
                                                                 BoxesFour* boxes) const {
  using namespace avx512;
#include "platform/quarlo_oem/cpu_feature_detector/lens_boxes_four.inc"
}
#pragma GCC diagnostic pop
#endif

#if defined(__SSE2__)
// Gives the boxes PlainSample would read, for one scale and bin per keypoint. Corners are clamped
// here on both sides, because ReadBoxesFour uses them as indices without checking.
void LIFT::PlainBoxesFour(const LiftKeypoint* kp, const int s[4], const int bin[4],
                          BoxesFour* boxes) const {
  const float* geometry[4];
  const float* direction[4];
  for (int l = 0; l < 4; ++l) {
    geometry[l] = &point_geometry_[static_cast<size_t>(s[l]) * kNumPatternPoints * 2];
    direction[l] = &directions_[static_cast<size_t>(bin[l]) * kNumPatternPoints * 2];
  }
  // The scalar path's float operations in the same order, one lane per keypoint, so the boxes are
  // the same to the bit.
  const __m128 x = _mm_setr_ps(kp[0].x, kp[1].x, kp[2].x, kp[3].x);
  const __m128 y = _mm_setr_ps(kp[0].y, kp[1].y, kp[2].y, kp[3].y);
  const __m128 half = _mm_set1_ps(0.5f), one_and_half = _mm_set1_ps(1.5f);
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi32(1);
  const __m128i width = _mm_set1_epi32(width_), height = _mm_set1_epi32(height_);
  auto select = [](__m128i mask, __m128i p, __m128i q) {
    return _mm_or_si128(_mm_and_si128(mask, p), _mm_andnot_si128(mask, q));
  };
  auto clamp = [&](__m128i a, __m128i hi) {
    a = _mm_andnot_si128(_mm_cmplt_epi32(a, zero), a);
    return select(_mm_cmpgt_epi32(a, hi), hi, a);
  };
  auto pair = [](const float* p) {
    return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p)));
  };
  for (int p = 0; p < kNumPatternPoints; ++p) {
    // Lanes of (cos, sin) and (radius, sigma), transposed to one vector per quantity.
    const __m128 d01 = _mm_unpacklo_ps(pair(direction[0] + 2 * p), pair(direction[1] + 2 * p));
    const __m128 d23 = _mm_unpacklo_ps(pair(direction[2] + 2 * p), pair(direction[3] + 2 * p));
    const __m128 g01 = _mm_unpacklo_ps(pair(geometry[0] + 2 * p), pair(geometry[1] + 2 * p));
    const __m128 g23 = _mm_unpacklo_ps(pair(geometry[2] + 2 * p), pair(geometry[3] + 2 * p));
    // d01 is (cos 0, cos 1, sin 0, sin 1) and d23 the same for keypoints 2 and 3; joining the low
    // halves gives the four cosines, the high halves the four sines.
    const __m128 c = _mm_movelh_ps(d01, d23), sn = _mm_movehl_ps(d23, d01);
    const __m128 r = _mm_movelh_ps(g01, g23), sigma = _mm_movehl_ps(g23, g01);
    const __m128 xf = _mm_add_ps(x, _mm_mul_ps(r, c));
    const __m128 yf = _mm_add_ps(y, _mm_mul_ps(r, sn));
    const __m128i x0 = clamp(_mm_cvttps_epi32(_mm_add_ps(_mm_sub_ps(xf, sigma), half)), width);
    const __m128i y0 = clamp(_mm_cvttps_epi32(_mm_add_ps(_mm_sub_ps(yf, sigma), half)), height);
    const __m128i x1 =
        clamp(_mm_cvttps_epi32(_mm_add_ps(_mm_add_ps(xf, sigma), one_and_half)), width);
    const __m128i y1 =
        clamp(_mm_cvttps_epi32(_mm_add_ps(_mm_add_ps(yf, sigma), one_and_half)), height);
    // x1 < x0 + 1 is x1 <= x0. An empty box has its far corner moved onto the near one, so sum and
    // area are both 0; corners crossed on both axes would otherwise give a positive area.
    const __m128i empty = _mm_or_si128(_mm_cmplt_epi32(x1, _mm_add_epi32(x0, one)),
                                       _mm_cmplt_epi32(y1, _mm_add_epi32(y0, one)));
    StoreBoxes(x0, y0, select(empty, x0, x1), select(empty, y0, y1), p, boxes);
    boxes->fallback[p] = 0;
  }
}

void LIFT::ReadBoxesFour(const LiftKeypoint* kp, const int s[4], const int bin[4],
                         const BoxesFour& boxes, uint8_t v[4][kNumPatternPoints]) const {
  // All the boxes' corners known first, the reads of the integral image follow one another with
  // little between them, so that many are in flight at once. Box sums divide in double: both are
  // non-negative integers below 2^31 and the quotient at most 255, so the rounding error
  // (< 2^-45) never crosses an integer that the exact quotient (a multiple of 1/area) misses by
  // at least 2^-31: truncation matches the integer division. A collapsed box sums to 0 over
  // area 0, which divides by 1.
  alignas(16) int32_t sums[kNumPatternPoints][4], areas[kNumPatternPoints][4];
  const int32_t* integral = integral_.data();
  const size_t stride = static_cast<size_t>(integral_width_);
  for (int p = 0; p < kNumPatternPoints; ++p) {
    // Each lane is read, also those marked for fallback, so their corners too have to lie within
    // the integral image.
    for (int l = 0; l < 4; ++l) {
      const int32_t x0 = boxes.x0[p][l], x1 = boxes.x1[p][l];
      const int32_t* row0 = integral + static_cast<size_t>(boxes.y0[p][l]) * stride;
      const int32_t* row1 = integral + static_cast<size_t>(boxes.y1[p][l]) * stride;
      sums[p][l] = row1[x1] - row1[x0] + row0[x0] - row0[x1];
      areas[p][l] = (x1 - x0) * (boxes.y1[p][l] - boxes.y0[p][l]);
    }
  }
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi32(1);
  auto quotients = [](__m128i a, __m128i b) {  // lanes 0 and 1
    return _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(a), _mm_cvtepi32_pd(b)));
  };
  for (int p = 0; p < kNumPatternPoints; ++p) {
    const __m128i sum = _mm_load_si128(reinterpret_cast<const __m128i*>(sums[p]));
    __m128i area = _mm_load_si128(reinterpret_cast<const __m128i*>(areas[p]));
    area = _mm_or_si128(area, _mm_and_si128(_mm_cmpeq_epi32(area, zero), one));
    const __m128i q01 = quotients(sum, area);
    const __m128i q23 = quotients(_mm_srli_si128(sum, 8), _mm_srli_si128(area, 8));
    alignas(16) int32_t out[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(q01, q23));
    for (int l = 0; l < 4; ++l) v[l][p] = static_cast<uint8_t>(out[l]);
    // A set bit means the lens box was unusable; that keypoint's value from the loop above is
    // replaced by the plain sample, as LensBox does on failure.
    if (boxes.fallback[p] != 0) {
      for (int l = 0; l < 4; ++l) {
        if ((boxes.fallback[p] & (1 << l)) == 0) continue;
        PatternPoint pp;
        GetPatternPoint(p, s[l], bin[l], &pp);
        v[l][p] = PlainSample(kp[l].x, kp[l].y, pp);
      }
    }
  }
}
#endif

// Both branches give the same means; without SSE2 each point goes through PlainSample.
void LIFT::PlainSampleFour(const LiftKeypoint* kp, const int s[4], const int bin[4],
                           uint8_t v[4][kNumPatternPoints]) const {
#if defined(__SSE2__)
  BoxesFour boxes;
  PlainBoxesFour(kp, s, bin, &boxes);
  ReadBoxesFour(kp, s, bin, boxes, v);
#else
  PatternPoint pp;
  for (int p = 0; p < kNumPatternPoints; ++p) {
    for (int l = 0; l < 4; ++l) {
      GetPatternPoint(p, s[l], bin[l], &pp);
      v[l][p] = PlainSample(kp[l].x, kp[l].y, pp);
    }
  }
#endif
}

}  // namespace cpu_lift
