/*
 * Turns camera luminance into a brightness estimate. The function from GetImageInput passes images
 * to ProcessImage, which folds a sparse mean into the smoothing state and publishes the result
 * under the mutex; GetLightingInfo copies it out under the same mutex while it is fresh enough.
 * The phase and the smoothing state take no lock, so images must arrive one at a time.
 */
#include "kx/perception/lighting_estimation.h"

#include <string>

#include "base/logging/logging.h"

namespace kx {
namespace perception {
namespace {

constexpr int kCell = 10;
constexpr int kPhases = kCell * kCell;
constexpr int64_t kMaxEstimateAgeNs = 250000000;
constexpr float kComputedColorTemperature = 6500.0f;

}  // namespace

LightingEstimationInterface::ImageInput LightingEstimation::GetImageInput() {
  return [this](const std::shared_ptr<const engine_data::Image2>& image) {
    if (!enabled_.load()) return;
    CHECK(image);
    ProcessImage(*image);
  };
}

void LightingEstimation::ProcessImage(const engine_data::Image2& image) {
  CHECK(image.format() == FORMAT_YUV420_SP || image.format() == FORMAT_MONO8)
      << "Unexpected image format " << image.format();
  const int64_t width = image.width();
  const int64_t height = image.height();
  const int64_t stride = image.plane_row_stride(0);
  const uint8_t* data = image.plane_data(0);

  // Taller than 16:9: only the centred 16:9 band.
  int64_t first_row = 0;
  int64_t end_row = height;
  if (16 * height > 9 * width) {
    // 640 x 480 gives a band of 360 rows, 60 to 419.
    const int64_t band = (9 * width) / 16;
    first_row = (height - band) / 2;
    end_row = first_row + band;
  }

  const int phase = phase_;
  phase_ = phase == kPhases - 1 ? 0 : phase + 1;

  int32_t sum = 0;
  int32_t count = 0;
  // Phase 37 starts 3 rows below the band's top and at column 7.
  for (int64_t row = first_row + phase / kCell; row < end_row; row += kCell) {
    const uint8_t* line = data + row * stride;
    for (int64_t column = phase % kCell; column < width; column += kCell) {
      sum += line[column];
      ++count;
    }
  }
  // Too small for this phase's offset: no mean to fold in.
  if (count == 0) return;

  const float mean = static_cast<float>(sum) / static_cast<float>(count);
  smoothed_luminance_ = 0.5f * mean + 0.5f * smoothed_luminance_;

  LightingInfo info;
  info.pixel_intensity = static_cast<float>(smoothed_luminance_ / 255.0);
  info.color_temperature = kComputedColorTemperature;
  info.timestamp_ns = image.timestamp_ns;

  // SetEnabled clears under this lock too, so a result computed across a switch-off cannot come
  // back after the clearing.
  std::lock_guard<std::mutex> lock(mutex_);
  // Switched off while computing: drop it.
  if (enabled_.load()) newest_ = info;
}

util::Status LightingEstimation::GetLightingInfo(int64_t timestamp_ns, LightingInfo* out_info) {
  CHECK(out_info != nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  // The difference is signed: a time before the estimate gives a negative age and passes.
  if (timestamp_ns - newest_.timestamp_ns <= kMaxEstimateAgeNs) {
    *out_info = newest_;
    return util::OkStatus();
  }
  return util::UnavailableError("Could not get lighting estimation at time " +
                                std::to_string(timestamp_ns));
}

void LightingEstimation::SetEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_.store(enabled);
  if (!enabled) {
    newest_.pixel_intensity = 0.0f;
    newest_.timestamp_ns = 0;
  }
}

}  // namespace perception
}  // namespace kx
