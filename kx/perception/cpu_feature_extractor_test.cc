/*
 * Checks which images CpuFeatureExtractor processes, on which thread, and what it delivers.
 * Harness feeds it images whose release callback notifies the test, and collects the delivered
 * timestamps. In place of the real step it installs StandInExtraction, which logs to a shared
 * Probe and can be held at a gate to keep the worker busy. Waiting for an image's release turns
 * the asynchronous worker into steps a test can order. The last test runs the real wrapper on a
 * synthetic texture.
 */
#include "kx/perception/cpu_feature_extractor.h"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/synthetic_images.h"

namespace kx {
namespace perception {
namespace {

using engine_data::FeatureMeasurements;
using engine_data::Image2;

constexpr int kW = 64, kH = 48;
constexpr int64_t kMs = 1000000;

std::unique_ptr<camera_models::CameraModel<double>> Camera(int width, int height) {
  Eigen::VectorXd params(5);
  // Values follow the order in the model name. For 64 x 48 the third and fourth are 31.5 and 23.5,
  // the midpoints of pixel indices 0 to 63 and 0 to 47.
  params << 300, 300, (width - 1) / 2.0, (height - 1) / 2.0, 0.9;
  auto camera = camera_models::CameraModelFactory<double>().BuildCameraModel(
      "calibu_fu_fv_u0_v0_w", params, width, height);
  CHECK(camera != nullptr);
  return camera;
}

// What the stand-in step saw, shared with the test.
struct Probe {
  std::mutex mutex;
  std::vector<int> strides;        // one per built step
  std::vector<std::string> names;  // thread name at each extraction
  absl::Notification* started = nullptr;  // notified when an extraction begins
  absl::Notification* gate = nullptr;     // extraction waits for it when set
};

// Ignores the pixels and reports three default keypoints, so results depend only on timing and
// stride.
class StandInExtraction : public CpuFeatureExtractor::Extraction {
 public:
  explicit StandInExtraction(Probe* probe) : probe_(probe) {}
  bool ExtractFeatures(const uint8_t*, std::vector<LaplacianDetector::ScaleSpaceKeypoint>* keypoints,
                       engine_data::BinaryFeatureStore* descriptors) override {
    // Copied under the lock and used after it: waiting at the gate with the mutex held would
    // deadlock with a test that locks the probe before opening the gate.
    absl::Notification *started, *gate;
    {
      std::lock_guard<std::mutex> lock(probe_->mutex);
      // Linux thread names take at most 16 bytes with the terminator; "keypoint.lift" needs 14.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      probe_->names.push_back(name);
      started = probe_->started;
      gate = probe_->gate;
    }
    if (started) started->Notify();
    if (gate) gate->WaitForNotification();
    keypoints->assign(3, LaplacianDetector::ScaleSpaceKeypoint{});
    descriptors->Reset(64, 3);
    return true;
  }
  void FillFeatureMeasurements(const std::vector<LaplacianDetector::ScaleSpaceKeypoint>& keypoints,
                               const engine_data::BinaryFeatureStore&,
                               FeatureMeasurements* m) const override {
    m->measurements.resize(2, keypoints.size());
  }

 private:
  Probe* probe_;
};

class Harness {
 public:
  // Twice the bytes one image needs, which leaves room for a wider stride: built for 80, the
  // buffer has 7680 bytes, and a stride of 96 uses 4608.
  explicit Harness(int stride = kW) : pixels_(stride * kH * 2, 128), stride_(stride) {
    camera_ = Camera(kW, kH);
    extractor_ = std::make_unique<CpuFeatureExtractor>(
        CpuFeatureExtractor::Config{}, *camera_,
        [this](int, int, int stride, const CpuFeatureExtractor::Config&,
               const camera_models::CameraModel<double>&) {
          // The factory runs on the worker, at the first image and at each stride change, hence
          // the lock.
          std::lock_guard<std::mutex> lock(probe_.mutex);
          probe_.strides.push_back(stride);
          return std::make_unique<StandInExtraction>(&probe_);
        });
    input_ = extractor_->GetImageInput();
  }

  void ConnectOutput() {
    extractor_->SetFeatureOutput([this](const std::shared_ptr<const FeatureMeasurements>& f) {
      std::lock_guard<std::mutex> lock(mutex_);
      timestamps_.push_back(f->timestamp);
      // Null when no feed is waiting for a delivery.
      if (delivered_) delivered_->Notify();
    });
  }

  // A stride of 0 means the harness's own. The callback runs when the last reference to the image
  // goes, and a null notification is allowed.
  std::shared_ptr<const Image2> Image(int64_t t_ns, absl::Notification* released,
                                      int width = kW, int stride = 0) {
    QuarloHalImage header = {};
    header.format = FORMAT_MONO8;
    header.width = width;
    header.height = kH;
    header.stride = stride ? stride : stride_;
    header.timestamp_ns = t_ns;
    header.data = pixels_.data();
    return std::make_shared<Image2>(header, [released](QuarloHalImage*) {
      if (released) released->Notify();
    });
  }

  // Feeds an image and returns once the extractor has let go of it.
  void FeedAndWaitForRelease(int64_t t_ns, int stride = 0) {
    // New notifications for every call, since an absl::Notification can fire only once.
    absl::Notification released, delivered;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      delivered_ = &delivered;
    }
    input_(Image(t_ns, &released, kW, stride));
    // Waits for release, not delivery, because a dropped image is never delivered. The harness
    // keeps no reference, so the extractor's is the last.
    released.WaitForNotification();
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the local notification it points to goes out of scope.
    delivered_ = nullptr;
  }

  std::vector<double> timestamps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timestamps_;
  }

  Probe probe_;
  std::unique_ptr<camera_models::CameraModel<double>> camera_;
  std::unique_ptr<CpuFeatureExtractor> extractor_;
  FeatureExtractorInterface::ImageInput input_;
  std::vector<uint8_t> pixels_;
  int stride_;
  std::mutex mutex_;
  std::vector<double> timestamps_;
  absl::Notification* delivered_ = nullptr;
};

TEST(CpuFeatureExtractor, MinimumIntervalFromTheLastProcessedImage) {
  Harness h;
  h.ConnectOutput();
  // The image is released after delivery, so each step is complete when it returns.
  const int64_t first = 90000000;
  // The interval is 90 ms and the time starts at 0. The first value falls 1 ns short, the second
  // passes, +33 ms is too soon, +100 ms passes, and +50 ms lies before the last one taken.
  for (int64_t t : {first - 1, first, first + 33 * kMs, first + 100 * kMs, first + 50 * kMs}) {
    h.FeedAndWaitForRelease(t);
  }
  // Exact comparison works because the expected values use the same multiplication by 1e-9 as the
  // extractor.
  EXPECT_EQ(h.timestamps(), (std::vector<double>{first * 1e-9, (first + 100 * kMs) * 1e-9}));
  std::lock_guard<std::mutex> lock(h.probe_.mutex);
  EXPECT_EQ(h.probe_.names, (std::vector<std::string>{"keypoint.lift", "keypoint.lift"}));
}

TEST(CpuFeatureExtractor, ImagesBeforeTheOutputAdvanceTheTime) {
  Harness h;
  h.FeedAndWaitForRelease(100 * kMs);  // taken, not extracted
  h.ConnectOutput();
  h.FeedAndWaitForRelease(150 * kMs);  // only 50 ms after the one taken
  // 190 - 100 is exactly the 90 ms minimum, which is enough: only a smaller gap is dropped.
  h.FeedAndWaitForRelease(190 * kMs);
  EXPECT_EQ(h.timestamps(), (std::vector<double>{190 * kMs * 1e-9}));
  std::lock_guard<std::mutex> lock(h.probe_.mutex);
  // One entry shows that the image taken without an output never reached the extraction step.
  EXPECT_EQ(h.probe_.names.size(), 1u);
}

TEST(CpuFeatureExtractor, OnlyTheNewestWaitingImageIsProcessed) {
  Harness h;
  h.ConnectOutput();
  absl::Notification started, gate;
  {
    std::lock_guard<std::mutex> lock(h.probe_.mutex);
    h.probe_.started = &started;
    h.probe_.gate = &gate;
  }
  absl::Notification busy_released;
  h.input_(h.Image(100 * kMs, &busy_released));
  // Ensures the worker has emptied the slot. Otherwise the 300 ms image could replace the 100 ms
  // one before it was taken.
  started.WaitForNotification();
  absl::Notification second_released, third_released;
  h.input_(h.Image(300 * kMs, &second_released));
  h.input_(h.Image(400 * kMs, &third_released));
  // Replaced while waiting: handed back without the worker.
  second_released.WaitForNotification();
  {
    std::lock_guard<std::mutex> lock(h.probe_.mutex);
    // Must happen before the gate opens: the 400 ms image would otherwise notify started a second
    // time, which is fatal.
    h.probe_.started = nullptr;
    h.probe_.gate = nullptr;
  }
  gate.Notify();
  third_released.WaitForNotification();
  EXPECT_EQ(h.timestamps(), (std::vector<double>{100 * kMs * 1e-9, 400 * kMs * 1e-9}));
}

TEST(CpuFeatureExtractor, DestructionDeliversWorkUnderWay) {
  {
    Harness idle;  // destroyed while waiting for an image
  }
  auto h = std::make_unique<Harness>();
  h->ConnectOutput();
  absl::Notification started, gate;
  // Set without the lock, as no image has been fed and the worker has not yet touched the probe.
  h->probe_.started = &started;
  h->probe_.gate = &gate;
  h->input_(h->Image(100 * kMs, nullptr));
  started.WaitForNotification();
  // The destructor joins a worker that is held at the gate, so on this thread it would block
  // before gate.Notify() could run.
  std::thread destroyer([&h] { h->extractor_.reset(); });
  gate.Notify();
  destroyer.join();
  EXPECT_EQ(h->timestamps(), (std::vector<double>{100 * kMs * 1e-9}));
}

TEST(CpuFeatureExtractor, NewRowStrideRebuildsTheStep) {
  // Rows of 64 pixels lie 80 bytes apart here, so the stride is not the width.
  Harness h(80);
  h.ConnectOutput();
  h.FeedAndWaitForRelease(100 * kMs, 80);
  h.FeedAndWaitForRelease(200 * kMs, 80);
  h.FeedAndWaitForRelease(300 * kMs, 96);
  EXPECT_EQ(h.timestamps().size(), 3u);
  std::lock_guard<std::mutex> lock(h.probe_.mutex);
  // Two builds for three images: the second image reuses the step built for 80.
  EXPECT_EQ(h.probe_.strides, (std::vector<int>{80, 96}));
}

TEST(CpuFeatureExtractor, WrongImageSizeIsFatal) {
  Harness h;
  // The size check runs inside the input call on the feeding thread, so the death needs no
  // waiting. The log is echoed to stderr because that is where gtest looks for the message.
  EXPECT_DEATH(
      {
        android_stand_in::EchoLogTo(stderr);
        h.input_(h.Image(100 * kMs, nullptr, kW - 1));
      },
      "Check failed: image->width\\(\\) == camera_model_->image_width\\(\\)");
}

TEST(CpuFeatureExtractor, RealWrapperFillsTheRecord) {
  constexpr int kRealW = 320, kRealH = 240;
  auto camera = Camera(kRealW, kRealH);
  CpuFeatureExtractor extractor(CpuFeatureExtractor::Config{}, *camera);
  absl::Notification delivered;
  std::mutex mutex;  // the record crosses threads
  std::shared_ptr<const FeatureMeasurements> delivered_features;
  extractor.SetFeatureOutput([&](const std::shared_ptr<const FeatureMeasurements>& f) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      delivered_features = f;
    }
    delivered.Notify();
  });
  auto texture = LaplacianDetector::synthetic::Texture(kRealW, kRealH, 7);
  QuarloHalImage header = {};
  header.hal_camera_id = 1;
  header.frame_index = 42;
  header.format = FORMAT_MONO8;
  header.width = kRealW;
  header.height = kRealH;
  header.stride = texture.stride;
  // Well past the 90 ms minimum from 0, so this first image is taken; in seconds it is the
  // 1234.567890123 expected below.
  header.timestamp_ns = 1234567890123;
  header.data = texture.pixels.data();
  auto image = std::make_shared<Image2>(header, nullptr);
  image->id = generic::UniqueId(11, 22);
  extractor.GetImageInput()(image);
  delivered.WaitForNotification();
  std::shared_ptr<const FeatureMeasurements> features;
  {
    std::lock_guard<std::mutex> lock(mutex);
    features = delivered_features;
  }
  ASSERT_TRUE(features);
  EXPECT_EQ(features->id, generic::UniqueId(11, 22));
  EXPECT_EQ(features->camera_id, 1);
  EXPECT_EQ(features->frame_index, 42);
  EXPECT_DOUBLE_EQ(features->timestamp, 1234.567890123);
  EXPECT_GT(features->measurements.cols(), 10);
  // Every measurement column must have its descriptor.
  EXPECT_EQ(features->measurements.cols(), features->descriptors.Size());
  EXPECT_EQ(features->descriptors.DescriptorSize(), 64);
  EXPECT_GT(features->creation_time_ns, 0);
}

}  // namespace
}  // namespace perception
}  // namespace kx
