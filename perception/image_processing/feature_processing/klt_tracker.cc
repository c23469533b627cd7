/*
 * Tracks keypoints from one image to the next with Lucas-Kanade iterations in fixed-point
 * arithmetic. For each keypoint, TrackOne samples a patch of the previous image once, derives its
 * gradients and the inverse of their 2 x 2 matrix, and then repeatedly samples the next image and
 * shifts the position by the step that explains the remaining difference. Samples are intensities
 * times 64, small enough for 16-bit SIMD, with a scalar branch for builds without SSE2. The patch
 * and gradient buffers are members overwritten for each keypoint, so one tracker must not be used
 * by two threads at once.
 */
#include "perception/image_processing/feature_processing/klt_tracker.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/logging/logging.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VELTRO_KLT_SSE2 1
#endif

namespace klt_tracker {
namespace {

constexpr int kWindow = supported_window_size;
// One more row and column on each side than the window, because the 3 x 3 gradient kernel needs a
// neighbour all around.
constexpr int kPatchRows = kWindow + 2;
constexpr int kSampledPatchColumns = kWindow + 2;
// A weight of at most 16384 fits a signed 16-bit lane, which the SSE2 multiplication requires.
constexpr int kWeightBits = 14;

// Bilinear weights in units of 2^-14 for the pixel square at (ix, iy).
struct BilinearWeights {
  int32_t ix, iy;
  int32_t w00, w01, w10, w11;
};

// Rounds three weights and gives the fourth the remainder, so the sum is exactly 16384 and a flat
// area samples to exactly 64 times its intensity. At (10.25, 20.5) the weights are 6144, 2048,
// 6144 and 2048.
inline BilinearWeights MakeWeights(float x, float y) {
  BilinearWeights w;
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  w.ix = static_cast<int32_t>(fx);
  w.iy = static_cast<int32_t>(fy);
  const float a = x - fx;
  const float b = y - fy;
  constexpr float kScale = static_cast<float>(1 << kWeightBits);
  w.w00 = static_cast<int32_t>(std::lround((1.f - a) * (1.f - b) * kScale));
  w.w01 = static_cast<int32_t>(std::lround(a * (1.f - b) * kScale));
  w.w10 = static_cast<int32_t>(std::lround((1.f - a) * b * kScale));
  w.w11 = (1 << kWeightBits) - w.w00 - w.w01 - w.w10;
  return w;
}

// `rows` x `columns` samples from (ix, iy) on, each 64 x intensity. Reads columns ix .. ix +
// columns and rows iy .. iy + rows.
inline void Sample(const KltImage& image, const BilinearWeights& w, int rows, int columns,
                   int32_t* out, int out_stride) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* p0 = image.ptr_ + static_cast<ptrdiff_t>(w.iy + r) * image.stride + w.ix;
    const uint8_t* p1 = p0 + image.stride;
    int32_t* o = out + r * out_stride;
    for (int c = 0; c < columns; ++c) {
      // The weights add up to 2^14, so shifting by 8 leaves a factor of 2^6: intensity 100 becomes
      // 6400, and 255 becomes 16320, still within 16 bits.
      o[c] = (w.w00 * p0[c] + w.w01 * p0[c + 1] + w.w10 * p1[c] + w.w11 * p1[c + 1]) >> 8;
    }
  }
}

#if VELTRO_KLT_SSE2
// Sixteen samples of one row, four at a time: pixel pairs interleaved with their weight pairs
// in 16 bits and summed in 32 (the same values as Sample). Reads p0[0..16] and p1[0..16].
inline void SampleRow16(const uint8_t* p0, const uint8_t* p1, __m128i w_top, __m128i w_bottom,
                        int32_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + 1));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + 1));
  const __m128i a16[2] = {_mm_unpacklo_epi8(a, zero), _mm_unpackhi_epi8(a, zero)};
  const __m128i b16[2] = {_mm_unpacklo_epi8(b, zero), _mm_unpackhi_epi8(b, zero)};
  const __m128i c16[2] = {_mm_unpacklo_epi8(c, zero), _mm_unpackhi_epi8(c, zero)};
  const __m128i d16[2] = {_mm_unpacklo_epi8(d, zero), _mm_unpackhi_epi8(d, zero)};
  for (int h = 0; h < 2; ++h) {
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a16[h], b16[h]), w_top),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(c16[h], d16[h]), w_bottom));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a16[h], b16[h]), w_top),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(c16[h], d16[h]), w_bottom));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * h), _mm_srai_epi32(lo, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * h + 4), _mm_srai_epi32(hi, 8));
  }
}

// The first weight goes into the low half of each 32-bit lane, matching the interleaving in
// SampleRow16, where the left pixel is the low one.
inline __m128i WeightPair(int32_t first, int32_t second) {
  return _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(second) << 16) |
                                             (static_cast<uint32_t>(first) & 0xffffu)));
}

// Adds in 64 bits, because four 32-bit lanes can exceed 32 bits together.
inline int64_t HorizontalSum(__m128i v) {
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
  return static_cast<int64_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}
#endif

// `rows` rows of 16 samples when the 17th column lies inside the image; else `columns` samples
// (at most 16) and zeros after them.
inline void SampleRows(const KltImage& image, const BilinearWeights& w, int rows, int columns,
                       int32_t* out, int out_stride) {
#if VELTRO_KLT_SSE2
  // Each row reads 17 pixels, so column ix + 16 has to exist. This branch fills all 16 outputs
  // with image data even if fewer columns were asked for, while the fallback puts zeros there;
  // callers must not depend on the values beyond `columns`.
  if (w.ix + 16 < image.width) {
    const __m128i w_top = WeightPair(w.w00, w.w01);
    const __m128i w_bottom = WeightPair(w.w10, w.w11);
    for (int r = 0; r < rows; ++r) {
      const uint8_t* p0 = image.ptr_ + static_cast<ptrdiff_t>(w.iy + r) * image.stride + w.ix;
      SampleRow16(p0, p0 + image.stride, w_top, w_bottom, out + r * out_stride);
    }
    return;
  }
#endif
  Sample(image, w, rows, columns, out, out_stride);
  for (int r = 0; r < rows; ++r) {
    for (int c = columns; c < 16; ++c) out[r * out_stride + c] = 0;
  }
}

}  // namespace

KltTracker::KltTracker() {
  std::memset(patch_, 0, sizeof(patch_));
  std::memset(gradient_x_, 0, sizeof(gradient_x_));
  std::memset(gradient_y_, 0, sizeof(gradient_y_));
  // TrackOne writes only the window's columns of these rows of 16. The remaining three keep the
  // zeros set here, and the SSE2 loop relies on them to cancel the samples beyond the window.
  std::memset(gradient_x16_, 0, sizeof(gradient_x16_));
  std::memset(gradient_y16_, 0, sizeof(gradient_y16_));
}

void KltTracker::Track(const KltImage& prev_image, const KltImage& next_image,
                       const std::vector<float>& prev_points_x,
                       const std::vector<float>& prev_points_y, std::vector<float>* next_points_x,
                       std::vector<float>* next_points_y, std::vector<uint8_t>* status) {
  // The window size is a setting, but the buffers and loops are built for this one value.
  CHECK(window_size_ == supported_window_size);
  CHECK(prev_image.ptr_ != nullptr) << "'prev_image.ptr_' Must be non NULL";
  CHECK(next_image.ptr_ != nullptr) << "'next_image.ptr_' Must be non NULL";
  CHECK_NOTNULL(next_points_x);
  CHECK_NOTNULL(next_points_y);
  CHECK_NOTNULL(status);
  CHECK(prev_points_x.size() == prev_points_y.size());
  // The output vectors must already have the right size, even when they carry no initial guess.
  CHECK(prev_points_x.size() == (*next_points_x).size());
  CHECK(prev_points_y.size() == (*next_points_y).size());

  for (int r = 0; r < kBufferRows; ++r) {
    for (int c = 12; c < kBufferStride; ++c) {
      patch_[r * kBufferStride + c] = 0;
      gradient_x_[r * kBufferStride + c] = 0;
      gradient_y_[r * kBufferStride + c] = 0;
    }
  }

  const size_t n = prev_points_x.size();
  status->assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const float x = prev_points_x[i];
    const float y = prev_points_y[i];
    const float start_x = use_initial_flow_ ? (*next_points_x)[i] : x;
    const float start_y = use_initial_flow_ ? (*next_points_y)[i] : y;
    (*next_points_x)[i] = start_x;
    (*next_points_y)[i] = start_y;
    // Written back even on failure: a keypoint refused before the first iteration keeps its start
    // position, one lost on the way keeps the last position reached.
    float out_x = start_x, out_y = start_y;
    if (TrackOne(prev_image, next_image, x, y, &out_x, &out_y)) {
      (*status)[i] = 1;
    }
    (*next_points_x)[i] = out_x;
    (*next_points_y)[i] = out_y;
  }
}

// Refines the position in next_x and next_y, which also hold the start. The gradients come from
// the previous image and stay fixed, so an iteration costs one resampling and one sum. Returns
// false near a border, on too little texture, or when the position leaves the image.
bool KltTracker::TrackOne(const KltImage& prev_image, const KltImage& next_image, float x,
                          float y, float* next_x, float* next_y) {
  float px = *next_x;
  float py = *next_y;
  const float prev_w = static_cast<float>(prev_image.width);
  const float prev_h = static_cast<float>(prev_image.height);
  const float next_w = static_cast<float>(next_image.width);
  const float next_h = static_cast<float>(next_image.height);
  // NaN positions fail every comparison below.
  if (!(x >= 8.f && x < prev_w - 8.f && y >= 8.f && y < prev_h - 8.f)) return false;
  // Keeps the first sampling inside the image. At width 640, px below 632.5 puts the left column
  // at 626 at most, and the interpolation ends at column 639. Likewise x below 632 puts the larger
  // patch at 624 at most, also ending at 639.
  if (!(px >= 7.5f && px < next_w - 7.5f && py >= 7.5f && py < next_h - 7.5f)) return false;

  // 15 x 15 samples around the keypoint; the 16th (padding) column stays zero so that it never
  // reads past the image's right edge.
  SampleRows(prev_image, MakeWeights(x - 7.f, y - 7.f), kPatchRows, kSampledPatchColumns, patch_,
             kBufferStride);

  int64_t gxx = 0, gyy = 0, gxy = 0;
  for (int r = 0; r < kWindow; ++r) {
    const int32_t* p0 = patch_ + r * kBufferStride;
    const int32_t* p1 = p0 + kBufferStride;
    const int32_t* p2 = p1 + kBufferStride;
    int32_t* gx = gradient_x_ + r * kBufferStride;
    int32_t* gy = gradient_y_ + r * kBufferStride;
    for (int c = 0; c < kWindow; ++c) {
      // Scharr kernel: the weights 3, 10, 3 add up to 16, which the shift divides out again. The
      // difference spans two pixels, so a slope of 1 per pixel gives 2 x 64 = 128. Results stay
      // within 16320 and can be narrowed to 16 bits.
      const int32_t dx = (3 * (p0[c + 2] - p0[c]) + 10 * (p1[c + 2] - p1[c]) +
                          3 * (p2[c + 2] - p2[c])) >> 4;
      const int32_t dy = (3 * (p2[c] - p0[c]) + 10 * (p2[c + 1] - p0[c + 1]) +
                          3 * (p2[c + 2] - p0[c + 2])) >> 4;
      gx[c] = dx;
      gy[c] = dy;
      gradient_x16_[r * 16 + c] = static_cast<int16_t>(dx);
      gradient_y16_[r * 16 + c] = static_cast<int16_t>(dy);
      // 169 squares of up to 16320 reach about 4.5e10, beyond 32 bits.
      gxx += static_cast<int64_t>(dx) * dx;
      gyy += static_cast<int64_t>(dy) * dy;
      gxy += static_cast<int64_t>(dx) * dy;
    }
  }
  // The gradients are twice the slope, so their products carry a factor of 4. The right-hand side
  // below is halved to match, which makes the step come out in pixels.
  const double a11 = static_cast<double>(gxx) * 0.25;
  const double a22 = static_cast<double>(gyy) * 0.25;
  const double a12 = static_cast<double>(gxy) * 0.25;
  const double det = a11 * a22 - a12 * a12;
  // A flat patch or a single straight edge has a determinant of zero; leaving here avoids the
  // division below.
  if (det < FLT_EPSILON) return false;
  // The scale is used only for the texture threshold, not for solving. The smaller eigenvalue is
  // averaged over the 169 window pixels: independent slopes of 1 per pixel in x and y give 4096 /
  // 2^22, about 0.00098.
  constexpr double kEigenScale = 1.0 / (1 << 22);
  const double a = a11 * kEigenScale, b = a22 * kEigenScale, c = a12 * kEigenScale;
  const double min_eigen =
      (a + b - std::sqrt((a - b) * (a - b) + 4.0 * c * c)) / (2.0 * kWindow * kWindow);
  if (min_eigen < min_eigen_threshold_) return false;
  const double inv_det = 1.0 / det;
  const double i11 = a22 * inv_det, i22 = a11 * inv_det, i12 = -a12 * inv_det;

  // 16 columns per row: the three beyond the window meet zero gradients.
  alignas(16) int32_t window[kWindow * 16];
  const float epsilon_squared = epsilon_ * epsilon_;
  for (int iteration = 0; iteration < max_iterations_; ++iteration) {
    // Window sample (r, c) lies at offset (c - 6, r - 6) from the position, which corresponds to
    // patch entry (r + 1, c + 1), as the patch starts 7 pixels out.
    SampleRows(next_image, MakeWeights(px - 6.f, py - 6.f), kWindow, kWindow, window, 16);
    int64_t bx = 0, by = 0;
#if VELTRO_KLT_SSE2
    for (int r = 0; r < kWindow; ++r) {
      const int32_t* p = patch_ + (r + 1) * kBufferStride + 1;
      const int32_t* j = window + r * 16;
      __m128i diff16[2];
      for (int h = 0; h < 2; ++h) {
        const __m128i d0 = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(j + 8 * h)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * h)));
        const __m128i d1 =
            _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(j + 8 * h + 4)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * h + 4)));
        // Differences of samples stay within 16320 either way, so the saturating pack loses
        // nothing.
        diff16[h] = _mm_packs_epi32(d0, d1);
      }
      // Dereferenced as aligned vectors, so these arrays must start on a 16-byte boundary; rows of
      // 16 values of 16 bits keep it.
      const __m128i* gx = reinterpret_cast<const __m128i*>(gradient_x16_ + r * 16);
      const __m128i* gy = reinterpret_cast<const __m128i*>(gradient_y16_ + r * 16);
      // Halves each sum of two products before adding, which keeps the lanes within 32 bits. The
      // scalar branch halves every product by itself, so the two can differ slightly in rounding.
      const __m128i sx = _mm_add_epi32(_mm_srai_epi32(_mm_madd_epi16(diff16[0], gx[0]), 1),
                                       _mm_srai_epi32(_mm_madd_epi16(diff16[1], gx[1]), 1));
      const __m128i sy = _mm_add_epi32(_mm_srai_epi32(_mm_madd_epi16(diff16[0], gy[0]), 1),
                                       _mm_srai_epi32(_mm_madd_epi16(diff16[1], gy[1]), 1));
      bx += HorizontalSum(sx);
      by += HorizontalSum(sy);
    }
#else
    for (int r = 0; r < kWindow; ++r) {
      const int32_t* p = patch_ + (r + 1) * kBufferStride + 1;
      const int32_t* gx = gradient_x_ + r * kBufferStride;
      const int32_t* gy = gradient_y_ + r * kBufferStride;
      const int32_t* j = window + r * 16;
      // 32 bits are enough for one row: 13 halved products of at most 16320 x 16320 stay near
      // 1.73e9. Rows are therefore summed separately and added up in 64 bits.
      int32_t sx = 0, sy = 0;
      for (int col = 0; col < kWindow; ++col) {
        const int32_t diff = j[col] - p[col];
        sx += (diff * gx[col]) >> 1;
        sy += (diff * gy[col]) >> 1;
      }
      bx += sx;
      by += sy;
    }
#endif
    const float step_x = static_cast<float>(i11 * bx + i12 * by);
    const float step_y = static_cast<float>(i12 * bx + i22 * by);
    // Subtracted because the difference is next minus previous.
    px -= step_x;
    py -= step_y;
    // Tested before the border check, so a converged position is judged only by the range at the
    // end. Running out of iterations is not a failure either.
    if (step_x * step_x + step_y * step_y < epsilon_squared) break;
    // The next iteration samples at this position, so it has to leave room for the window. The
    // lower limit is 6.5, one pixel looser than at the start, and a NaN fails here as well.
    if (!(py < next_h - 7.5f && px >= 6.5f && px < next_w - 7.5f && py >= 6.5f)) {
      *next_x = px;
      *next_y = py;
      return false;
    }
  }
  *next_x = px;
  *next_y = py;
  // The last step is not followed by sampling, so it is enough that the result lies within the
  // image.
  return px >= 0.f && px <= next_w - 1.f && py >= 0.f && py <= next_h - 1.f;
}

}  // namespace klt_tracker
