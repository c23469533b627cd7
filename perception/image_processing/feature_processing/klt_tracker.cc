#include "perception/image_processing/feature_processing/klt_tracker.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "base/logging/logging.h"

namespace klt_tracker {
namespace {

constexpr int kWindow = supported_window_size;
constexpr int kPatchRows = kWindow + 2;
constexpr int kSampledPatchColumns = kWindow + 2;
constexpr int kWeightBits = 14;

// Bilinear weights in units of 2^-14 for the pixel square at (ix, iy).
struct BilinearWeights {
  int32_t ix, iy;
  int32_t w00, w01, w10, w11;
};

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
      o[c] = (w.w00 * p0[c] + w.w01 * p0[c + 1] + w.w10 * p1[c] + w.w11 * p1[c + 1]) >> 8;
    }
  }
}

}  // namespace

KltTracker::KltTracker() {
  std::memset(patch_, 0, sizeof(patch_));
  std::memset(gradient_x_, 0, sizeof(gradient_x_));
  std::memset(gradient_y_, 0, sizeof(gradient_y_));
}

void KltTracker::Track(const KltImage& prev_image, const KltImage& next_image,
                       const std::vector<float>& prev_points_x,
                       const std::vector<float>& prev_points_y, std::vector<float>* next_points_x,
                       std::vector<float>* next_points_y, std::vector<uint8_t>* status) {
  CHECK(window_size_ == supported_window_size);
  CHECK(prev_image.ptr_ != nullptr) << "'prev_image.ptr_' Must be non NULL";
  CHECK(next_image.ptr_ != nullptr) << "'next_image.ptr_' Must be non NULL";
  CHECK_NOTNULL(next_points_x);
  CHECK_NOTNULL(next_points_y);
  CHECK_NOTNULL(status);
  CHECK(prev_points_x.size() == prev_points_y.size());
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
    float out_x = start_x, out_y = start_y;
    if (TrackOne(prev_image, next_image, x, y, &out_x, &out_y)) {
      (*status)[i] = 1;
    }
    (*next_points_x)[i] = out_x;
    (*next_points_y)[i] = out_y;
  }
}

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
  if (!(px >= 7.5f && px < next_w - 7.5f && py >= 7.5f && py < next_h - 7.5f)) return false;

  // 15 x 15 samples around the keypoint; the 16th (padding) column stays zero so that it never
  // reads past the image's right edge.
  Sample(prev_image, MakeWeights(x - 7.f, y - 7.f), kPatchRows, kSampledPatchColumns, patch_,
         kBufferStride);
  for (int r = 0; r < kPatchRows; ++r) patch_[r * kBufferStride + kSampledPatchColumns] = 0;

  int64_t gxx = 0, gyy = 0, gxy = 0;
  for (int r = 0; r < kWindow; ++r) {
    const int32_t* p0 = patch_ + r * kBufferStride;
    const int32_t* p1 = p0 + kBufferStride;
    const int32_t* p2 = p1 + kBufferStride;
    int32_t* gx = gradient_x_ + r * kBufferStride;
    int32_t* gy = gradient_y_ + r * kBufferStride;
    for (int c = 0; c < kWindow; ++c) {
      const int32_t dx = (3 * (p0[c + 2] - p0[c]) + 10 * (p1[c + 2] - p1[c]) +
                          3 * (p2[c + 2] - p2[c])) >> 4;
      const int32_t dy = (3 * (p2[c] - p0[c]) + 10 * (p2[c + 1] - p0[c + 1]) +
                          3 * (p2[c + 2] - p0[c + 2])) >> 4;
      gx[c] = dx;
      gy[c] = dy;
      gxx += static_cast<int64_t>(dx) * dx;
      gyy += static_cast<int64_t>(dy) * dy;
      gxy += static_cast<int64_t>(dx) * dy;
    }
  }
  const double a11 = static_cast<double>(gxx) * 0.25;
  const double a22 = static_cast<double>(gyy) * 0.25;
  const double a12 = static_cast<double>(gxy) * 0.25;
  const double det = a11 * a22 - a12 * a12;
  if (det < FLT_EPSILON) return false;
  constexpr double kEigenScale = 1.0 / (1 << 22);
  const double a = a11 * kEigenScale, b = a22 * kEigenScale, c = a12 * kEigenScale;
  const double min_eigen =
      (a + b - std::sqrt((a - b) * (a - b) + 4.0 * c * c)) / (2.0 * kWindow * kWindow);
  if (min_eigen < min_eigen_threshold_) return false;
  const double inv_det = 1.0 / det;
  const double i11 = a22 * inv_det, i22 = a11 * inv_det, i12 = -a12 * inv_det;

  int32_t window[kWindow * kWindow];
  const float epsilon_squared = epsilon_ * epsilon_;
  for (int iteration = 0; iteration < max_iterations_; ++iteration) {
    Sample(next_image, MakeWeights(px - 6.f, py - 6.f), kWindow, kWindow, window, kWindow);
    int64_t bx = 0, by = 0;
    for (int r = 0; r < kWindow; ++r) {
      const int32_t* p = patch_ + (r + 1) * kBufferStride + 1;
      const int32_t* gx = gradient_x_ + r * kBufferStride;
      const int32_t* gy = gradient_y_ + r * kBufferStride;
      const int32_t* j = window + r * kWindow;
      int32_t sx = 0, sy = 0;
      for (int col = 0; col < kWindow; ++col) {
        const int32_t diff = j[col] - p[col];
        sx += (diff * gx[col]) >> 1;
        sy += (diff * gy[col]) >> 1;
      }
      bx += sx;
      by += sy;
    }
    const float step_x = static_cast<float>(i11 * bx + i12 * by);
    const float step_y = static_cast<float>(i12 * bx + i22 * by);
    px -= step_x;
    py -= step_y;
    if (step_x * step_x + step_y * step_y < epsilon_squared) break;
    if (!(py < next_h - 7.5f && px >= 6.5f && px < next_w - 7.5f && py >= 6.5f)) {
      *next_x = px;
      *next_y = py;
      return false;
    }
  }
  *next_x = px;
  *next_y = py;
  return px >= 0.f && px <= next_w - 1.f && py >= 0.f && py <= next_h - 1.f;
}

}  // namespace klt_tracker
