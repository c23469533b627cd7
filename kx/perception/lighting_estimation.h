#ifndef KX_PERCEPTION_LIGHTING_ESTIMATION_H_
#define KX_PERCEPTION_LIGHTING_ESTIMATION_H_

// Ambient light from the tracking camera's luminance: a sparse, time-smoothed mean.
//
//   LightingEstimation lighting;
//   lighting.SetEnabled(true);
//   auto input = lighting.GetImageInput();   // fed by the camera-0 image thread
//   LightingInfo info;
//   util::Status s = lighting.GetLightingInfo(frame_timestamp_ns, &info);
//
// Each image reads one pixel per 10 x 10 cell (a different one each image, cycling through all
// 100 in 100 images) of the luminance rows of a centred 16:9 band. The mean is smoothed as
// s = 0.5 * mean + 0.5 * s, starting from 0.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/engine_data/image2.h"
#include "util/task/status.h"

namespace kx {
namespace perception {

struct LightingInfo {
  float pixel_intensity = 0.0f;  // 0..1
  int32_t reserved_int = 0;
  float reserved_float = 0.0f;
  float color_temperature = 1700.0f;
  int64_t timestamp_ns = 0;  // the image the estimate comes from
};

class LightingEstimationInterface {
 public:
  using ImageInput = std::function<void(const std::shared_ptr<const engine_data::Image2>&)>;

  virtual ~LightingEstimationInterface() = default;
  virtual ImageInput GetImageInput() = 0;
  // OK with the newest estimate when `timestamp_ns` is at most 250 ms after it; UNAVAILABLE
  // otherwise, leaving `out_info` untouched.
  virtual util::Status GetLightingInfo(int64_t timestamp_ns, LightingInfo* out_info) = 0;
  virtual void SetEnabled(bool enabled) = 0;
};

class LightingEstimation : public LightingEstimationInterface {
 public:
  LightingEstimation() = default;
  ~LightingEstimation() override = default;

  // The returned function refers to this object: stop delivering images before destroying it.
  ImageInput GetImageInput() override;
  util::Status GetLightingInfo(int64_t timestamp_ns, LightingInfo* out_info) override;
  // Off clears the intensity and timestamp of the newest estimate; the smoothing state stays.
  void SetEnabled(bool enabled) override;

 private:
  void ProcessImage(const engine_data::Image2& image);

  // Touched only by the image thread.
  float smoothed_luminance_ = 0.0f;  // 0..255
  int32_t phase_ = 0;                // 0..99

  std::atomic<bool> enabled_{false};
  std::mutex mutex_;
  LightingInfo newest_;  // guarded by mutex_
};

}  // namespace perception
}  // namespace kx

#endif  // KX_PERCEPTION_LIGHTING_ESTIMATION_H_
