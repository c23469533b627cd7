/*
 * Extracts features from camera images on one worker thread. OnImage puts an image into a single
 * slot and wakes Run, which takes it, applies the minimum interval and passes it to Process with a
 * copy of the output. Process works without the lock, so a slow extraction holds up neither the
 * feeding thread nor SetFeatureOutput. mutex_ guards the slot, output_ and running_, while the
 * extraction step and its buffers belong to the worker once it runs.
 */
#include "kx/perception/cpu_feature_extractor.h"

#include <time.h>

#include <utility>

#include "base/generic/thread_name.h"
#include "base/logging/logging.h"
#include "platform/quarlo_oem/cpu_feature_detector/feature_extractor_wrapper.h"

namespace kx {
namespace perception {
namespace {

constexpr int kDescriptorBytes = 64;

int64_t MonotonicNowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before the multiplication, which would overflow where tv_sec is 32 bits; 2 s and 5 ns
  // give 2000000005.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class WrapperExtraction : public CpuFeatureExtractor::Extraction {
 public:
  WrapperExtraction(int width, int height, int stride, const CpuFeatureExtractor::Config& config,
                    const camera_models::CameraModel<double>& camera)
      : wrapper_(width, height, stride, config.num_dog_octaves, config.max_num_features, &camera,
                 config.use_optimized_code, config.extract_lens_invariant_descriptors) {}

  bool ExtractFeatures(const uint8_t* image,
                       std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints,
                       engine_data::BinaryFeatureStore* descriptors) override {
    return wrapper_.ExtractFeatures(image, keypoints, descriptors);
  }
  void FillFeatureMeasurements(const std::vector<LaplacianDetector::ScaleSpaceKeypoint>& keypoints,
                               const engine_data::BinaryFeatureStore& descriptors,
                               engine_data::FeatureMeasurements* measurements) const override {
    wrapper_.FillFeatureMeasurements(keypoints, descriptors, measurements);
  }

 private:
  CPUFeatureExtractor::FeatureExtractorWrapper wrapper_;
};

std::unique_ptr<CpuFeatureExtractor::Extraction> MakeWrapperExtraction(
    int width, int height, int stride, const CpuFeatureExtractor::Config& config,
    const camera_models::CameraModel<double>& camera) {
  return std::make_unique<WrapperExtraction>(width, height, stride, config, camera);
}

}  // namespace

CpuFeatureExtractor::CpuFeatureExtractor(const Config& config,
                                         const camera_models::CameraModel<double>& camera_model)
    : CpuFeatureExtractor(config, camera_model, &MakeWrapperExtraction) {}

CpuFeatureExtractor::CpuFeatureExtractor(const Config& config,
                                         const camera_models::CameraModel<double>& camera_model,
                                         ExtractionFactory factory)
    : config_(config),
      camera_model_(CHECK_NOTNULL(camera_model.Clone())),
      factory_(std::move(factory)) {
  // Both buffers are sized for the feature limit up front and reused for every image.
  keypoints_.reserve(config_.max_num_features);
  descriptors_.Reset(kDescriptorBytes, config_.max_num_features);
  // Run first takes this mutex, so the worker cannot proceed until running_, worker_ and the
  // thread name are set.
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = true;
  worker_ = std::thread(&CpuFeatureExtractor::Run, this);
  pthread_t handle = worker_.native_handle();
  generic::SetThreadName(&handle, "keypoint.lift");
}

CpuFeatureExtractor::~CpuFeatureExtractor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Changed under the mutex so that the worker cannot test the old value and then miss the
    // notification.
    running_ = false;
  }
  wake_.notify_all();
  // Joined without the lock, which the worker needs in order to wake and see the flag.
  worker_.join();
  input_image_.reset();
}

FeatureExtractorInterface::ImageInput CpuFeatureExtractor::GetImageInput() {
  return [this](const std::shared_ptr<const engine_data::Image2>& image) { OnImage(image); };
}

// Applies from the next image taken; one already under way still goes to the earlier output. An
// empty function turns extraction off.
void CpuFeatureExtractor::SetFeatureOutput(const FeatureOutput& output) {
  std::lock_guard<std::mutex> lock(mutex_);
  output_ = output;
}

void CpuFeatureExtractor::OnImage(const std::shared_ptr<const engine_data::Image2>& image) {
  std::shared_ptr<const engine_data::Image2> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CHECK(image);
    CHECK(image->plane_data(0));
    CHECK(camera_model_);
    CHECK_EQ(image->width(), camera_model_->image_width());
    CHECK_EQ(image->height(), camera_model_->image_height());
    // The older image goes back to the camera outside the lock.
    replaced = std::move(input_image_);
    input_image_ = image;
  }
  wake_.notify_one();
}

void CpuFeatureExtractor::Run() {
  // Starting from 0 means the first image is held to the interval too: at the default 90000000, a
  // timestamp of 89999999 is dropped.
  int64_t last_timestamp_ns = 0;
  while (true) {
    std::shared_ptr<const engine_data::Image2> image;
    FeatureOutput output;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return input_image_ != nullptr || !running_; });
      // Stopping wins over a waiting image, which is then released unprocessed.
      if (!running_) return;
      CHECK(input_image_);
      image = std::move(input_image_);
      const int64_t t = image->timestamp_ns;
      // With 100 ms taken last and a 90 ms interval, 150 ms is dropped and 190 ms passes. An
      // earlier image gives a negative difference and is dropped too. Drops leave
      // last_timestamp_ns alone.
      if (t - last_timestamp_ns < config_.min_frame_interval_ns) continue;
      last_timestamp_ns = t;
      if (!output_) continue;
      // Copied so that it can be called unlocked; the callback may then call SetFeatureOutput
      // without deadlock.
      output = output_;
    }
    Process(*image, output);
  }
}

void CpuFeatureExtractor::Process(const engine_data::Image2& image, const FeatureOutput& output) {
  const int stride = static_cast<int>(image.plane_row_stride(0));
  // A wrapper reads rows at the stride it was built for: a new stride needs a new one.
  if (!extractor_ || stride != extractor_stride_) {
    extractor_ = factory_(camera_model_->image_width(), camera_model_->image_height(), stride,
                          config_, *camera_model_);
    CHECK(extractor_ != nullptr) << "Could not build the feature extractor";
    extractor_stride_ = stride;
  }
  // A false result is fatal, not a skipped frame.
  CHECK(extractor_->ExtractFeatures(image.plane_data(0), &keypoints_, &descriptors_));
  // A new record per image, because the receiver may keep the shared pointer.
  auto features = std::make_shared<engine_data::FeatureMeasurements>();
  extractor_->FillFeatureMeasurements(keypoints_, descriptors_, features.get());
  features->id = image.id;
  features->camera_id = image.hal_camera_id;
  features->frame_index = image.frame_index;
  features->timestamp = static_cast<double>(image.timestamp_ns) * 1e-9;
  const int64_t now = MonotonicNowNs();
  features->ready_time_ns = now;
  features->creation_time_ns = now;
  output(features);
}

}  // namespace perception
}  // namespace kx
