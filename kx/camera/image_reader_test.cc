/*
 * Drives the reader and the consumer frame by frame with a simulated camera device. Push sends a
 * frame into the consumer's window and flushes the device, so whatever the listener delivered is
 * in images_ when it returns. TakeImages then moves those images to the test, which decides when
 * each is destroyed. The device's own counters are compared with the expected state too, so an
 * image or reader that was never given back shows up even if the consumer's count is right.
 */
#include "kx/camera/image_reader.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "android_stand_in/camera_device.h"
#include "android_stand_in/log_capture.h"

namespace kx {
namespace camera {
namespace {

// The size matches the one given to Initialize in SetUp; tests tell frames apart by timestamp.
android_stand_in::SimFrame Frame(int64_t timestamp_ns) {
  android_stand_in::SimFrame frame;
  frame.width = 32;
  frame.height = 8;
  frame.timestamp_ns = timestamp_ns;
  return frame;
}

// A consumer over a fresh reader whose delivered images are kept until taken.
class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    android_stand_in::ResetCameraDevice();
    consumer_ = std::make_unique<AndroidCpuConsumer>(std::make_unique<ImageReader>());
    // The last argument lets four images be held at once; the tests here hold two at most.
    ASSERT_TRUE(consumer_->Initialize(32, 8, AIMAGE_FORMAT_YUV_420_888, 4).ok());
    consumer_->SetImageCallback([this](std::unique_ptr<Image> image) {
      // Guards images_ between the listener's delivery and the test's TakeImages.
      std::lock_guard<std::mutex> lock(mutex_);
      images_.push_back(std::move(image));
    });
    window_ = consumer_->GetWindow().ValueOrDie();
  }

  // Pushes a frame and waits until its listener call ran.
  void Push(int64_t timestamp_ns) {
    android_stand_in::PushFrameToWindow(window_, Frame(timestamp_ns));
    android_stand_in::FlushCameraDevice();
  }

  // Moving the vector out leaves no image behind in the fixture that would still count as
  // outstanding.
  std::vector<std::unique_ptr<Image>> TakeImages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(images_);
  }

  std::unique_ptr<AndroidCpuConsumer> consumer_;
  ANativeWindow* window_ = nullptr;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Image>> images_;
};

TEST_F(ConsumerTest, DeliversCountedImagesOfTheFrame) {
  Push(1000);
  std::vector<std::unique_ptr<Image>> images = TakeImages();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(consumer_->GetOutstandingImageCount(), 1);
  const Image& image = *images[0];
  EXPECT_EQ(image.GetWidth().ValueOrDie(), 32);
  EXPECT_EQ(image.GetHeight().ValueOrDie(), 8);
  EXPECT_EQ(image.GetFormat().ValueOrDie(), AIMAGE_FORMAT_YUV_420_888);
  EXPECT_EQ(image.GetTimestamp().ValueOrDie(), 1000);
  EXPECT_EQ(image.GetNumberOfPlanes().ValueOrDie(), 3);
  EXPECT_GT(image.GetPlaneRowStride(0).ValueOrDie(), 32);  // padded rows
  // Neighbouring samples of plane 1 lie two bytes apart, so a reader of this plane must step by
  // the stride.
  EXPECT_EQ(image.GetPlanePixelStride(1).ValueOrDie(), 2);
  // With three planes, index 7 does not exist; the error message is the name of the NDK call that
  // refused it.
  EXPECT_EQ(image.GetPlaneRowStride(7).status().error_message(), "AImage_getPlaneRowStride");
  images.clear();
  EXPECT_EQ(consumer_->GetOutstandingImageCount(), 0);
  EXPECT_EQ(android_stand_in::OutstandingImages(), 0);
  EXPECT_TRUE(consumer_->WaitForImagesReturned().ok());
}

TEST_F(ConsumerTest, ReaderInitTwiceFails) {
  ImageReader reader;
  ASSERT_TRUE(reader.Init(32, 8, AIMAGE_FORMAT_YUV_420_888, 2).ok());
  util::Status again = reader.Init(32, 8, AIMAGE_FORMAT_YUV_420_888, 2);
  EXPECT_EQ(again.CanonicalCode(), util::error::FAILED_PRECONDITION);
  EXPECT_EQ(again.error_message(), "Already initialized.");

  // A failed Initialize drops the reader: the NDK refuses the format.
  AndroidCpuConsumer bad(std::make_unique<ImageReader>());
  util::Status status = bad.Initialize(32, 8, 1, 2);
  EXPECT_EQ(status.error_code(), AMEDIA_ERROR_UNSUPPORTED);
  // The message names the failing call, which shows that creating the reader failed and not
  // installing the listener.
  EXPECT_EQ(status.error_message(), "AImageReader_new");
}

TEST_F(ConsumerTest, FailedAcquisitionIsLoggedAndRestoresTheCount) {
  Push(1000);
  // Keeps the first image alive, so the count starts at 1 when the next acquisition fails.
  std::vector<std::unique_ptr<Image>> held = TakeImages();
  android_stand_in::ScopedLogCapture capture;
  android_stand_in::FailNextImageAcquire(AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE);
  Push(2000);
  EXPECT_TRUE(TakeImages().empty());
  // The failed frame raised the count to 2, the value in the log below, and ReturnImage took it
  // back to 1.
  EXPECT_EQ(consumer_->GetOutstandingImageCount(), 1);
  EXPECT_TRUE(capture.Contains(
      ANDROID_LOG_ERROR,
      "Consumer failed to dequeue Image from ImageReader. status=ImageReaderStatusErrorSpaceClass::"
      "AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE: AImageReader_acquireLatestImage image_count=2"));
}

TEST_F(ConsumerTest, UnsetTimesOutWithoutFramesAndALaterFrameStillRemovesTheListener) {
  // No frame comes, so the listener never runs and this call uses up its full second.
  util::Status status = consumer_->UnsetImageCallback();
  EXPECT_EQ(status.error_space(), ImageReaderStatusErrorSpace());
  EXPECT_EQ(status.error_code(), -10000);
  EXPECT_EQ(status.error_message(), "Consumer timed out waiting for callback unset operation.");
  Push(1000);  // the listener removes itself instead of delivering
  EXPECT_TRUE(TakeImages().empty());
  // The removal is already recorded, so this succeeds without another frame.
  EXPECT_TRUE(consumer_->UnsetImageCallback().ok());
  Push(2000);
  EXPECT_TRUE(TakeImages().empty());
  EXPECT_EQ(android_stand_in::OutstandingImages(), 0);
}

TEST_F(ConsumerTest, ImagesOutliveTheirConsumerAndTheReaderGoesWithTheLast) {
  Push(1000);
  Push(2000);
  std::vector<std::unique_ptr<Image>> images = TakeImages();
  ASSERT_EQ(images.size(), 2u);
  uint8_t* data = nullptr;
  int length = 0;
  ASSERT_TRUE(images[1]->GetPlaneData(0, &data, &length).ok());
  // Both images still hold a share of the reader, so it must survive the consumer.
  consumer_.reset();
  EXPECT_EQ(android_stand_in::LiveImageReaders(), 1);
  images[0].reset();
  EXPECT_EQ(android_stand_in::LiveImageReaders(), 1);
  // The buffer is still the reader's: reading it is fine (AddressSanitizer would say otherwise).
  int sum = 0;
  for (int i = 0; i < length; ++i) sum += data[i];
  EXPECT_GT(sum, 0);
  // Drops the last share, and with it the reader: the live count goes from 1 to 0.
  images[1].reset();
  EXPECT_EQ(android_stand_in::LiveImageReaders(), 0);
  EXPECT_EQ(android_stand_in::OutstandingImages(), 0);
}

}  // namespace
}  // namespace camera
}  // namespace kx
