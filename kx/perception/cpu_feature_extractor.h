#ifndef KX_PERCEPTION_CPU_FEATURE_EXTRACTOR_H_
#define KX_PERCEPTION_CPU_FEATURE_EXTRACTOR_H_

// Keypoints and descriptors of the tracking camera's images, on a worker thread "keypoint.lift".
//
//   CpuFeatureExtractor extractor({4, 800, 90000000, true, true}, *camera_model);
//   extractor.SetFeatureOutput(features_input);     // e.g. the engine's feature input
//   auto images = extractor.GetImageInput();        // fed by the camera image thread
//
// Only the newest image waits; an image less than `min_frame_interval_ns` after the last taken
// one (or earlier than it) is dropped. Images that arrive while no output is set are taken
// without extraction, so they still advance the time.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/engine_data/binary_feature_store.h"
#include "base/engine_data/feature_measurements.h"
#include "base/engine_data/image2.h"
#include "perception/image_processing/camera_models/camera_model.h"
#include "platform/quarlo_oem/cpu_feature_detector/scale_space_keypoint.h"

namespace kx {
namespace perception {

class FeatureExtractorInterface {
 public:
  using ImageInput = std::function<void(const std::shared_ptr<const engine_data::Image2>&)>;
  using FeatureOutput =
      std::function<void(const std::shared_ptr<const engine_data::FeatureMeasurements>&)>;

  virtual ~FeatureExtractorInterface() = default;
  virtual ImageInput GetImageInput() = 0;
  virtual void SetFeatureOutput(const FeatureOutput& output) = 0;
};

class CpuFeatureExtractor : public FeatureExtractorInterface {
 public:
  struct Config {
    int32_t num_dog_octaves = 4;
    int32_t max_num_features = 800;
    int64_t min_frame_interval_ns = 90000000;
    bool use_optimized_code = true;
    bool extract_lens_invariant_descriptors = true;
  };

  // The detector and descriptor step on one luminance plane.
  class Extraction {
   public:
    virtual ~Extraction() = default;
    virtual bool ExtractFeatures(const uint8_t* image,
                                 std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints,
                                 engine_data::BinaryFeatureStore* descriptors) = 0;
    virtual void FillFeatureMeasurements(
        const std::vector<LaplacianDetector::ScaleSpaceKeypoint>& keypoints,
        const engine_data::BinaryFeatureStore& descriptors,
        engine_data::FeatureMeasurements* measurements) const = 0;
  };
  // Builds the step for images of this size and row stride.
  using ExtractionFactory = std::function<std::unique_ptr<Extraction>(
      int width, int height, int stride, const Config& config,
      const camera_models::CameraModel<double>& camera)>;

  // Uses CPUFeatureExtractor::FeatureExtractorWrapper.
  CpuFeatureExtractor(const Config& config, const camera_models::CameraModel<double>& camera_model);
  CpuFeatureExtractor(const Config& config, const camera_models::CameraModel<double>& camera_model,
                      ExtractionFactory factory);
  // Joins the worker; a feature set under way is still delivered first.
  ~CpuFeatureExtractor() override;

  // The returned function refers to this object: stop delivering images before destroying it.
  // Fatal for a null image or one whose size differs from the camera model's.
  ImageInput GetImageInput() override;
  void SetFeatureOutput(const FeatureOutput& output) override;

 private:
  void OnImage(const std::shared_ptr<const engine_data::Image2>& image);
  void Run();
  void Process(const engine_data::Image2& image, const FeatureOutput& output);

  const Config config_;
  const std::unique_ptr<camera_models::CameraModel<double>> camera_model_;
  const ExtractionFactory factory_;
  std::unique_ptr<Extraction> extractor_;  // worker only
  int extractor_stride_ = 0;               // the row stride extractor_ was built for
  engine_data::BinaryFeatureStore descriptors_;
  std::vector<LaplacianDetector::ScaleSpaceKeypoint> keypoints_;

  std::mutex mutex_;
  std::condition_variable wake_;
  FeatureOutput output_;
  std::thread worker_;
  bool running_ = false;
  std::shared_ptr<const engine_data::Image2> input_image_;
};

}  // namespace perception
}  // namespace kx

#endif  // KX_PERCEPTION_CPU_FEATURE_EXTRACTOR_H_
