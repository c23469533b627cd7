/*
 * Drives Cameras against a simulated camera device and a fake surface manager, checking streams,
 * capture metadata, error texts and teardown. Frames are pushed by hand or made by the device at a
 * set rate; CPU images end in a sink shared with the delivering thread, GPU frames in a callback
 * and a latched timestamp. Tests flush the device before reading counters, since deliveries run on
 * other threads. The usual order is attach, start, frames, stop, detach, and several tests break
 * it on purpose. Counts of window references, readers and outstanding images show whether
 * ownership was given back.
 */
#include "kx/infrastructure/cameras.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "android_stand_in/camera_device.h"
#include "android_stand_in/log_capture.h"
#include "kx/infrastructure/testing/fake_external_surfaces.h"

namespace kx {
namespace infrastructure {
namespace {

// The luma pattern is i * 7 + 1 cut to eight bits: pixel 0 is 1, pixel 36 is 253 and pixel 37
// wraps from 260 to 4. Since 7 is odd, 256 pixels in a row have different values, so a shifted
// column or a wrong row stride shows up in a comparison.
android_stand_in::SimFrame Frame(int64_t timestamp_ns) {
  android_stand_in::SimFrame frame;
  frame.width = 64;
  frame.height = 48;
  frame.timestamp_ns = timestamp_ns;
  frame.y.resize(64 * 48);
  for (size_t i = 0; i < frame.y.size(); ++i) frame.y[i] = static_cast<uint8_t>(i * 7 + 1);
  return frame;
}

// Positional values in the order of the struct's fields: 64 x 48, at most 4 images, format 35,
// timestamp at the start of the exposure, 30 frames per second. The size has to match Frame().
const CamerasInterface::ImageReaderOptions kReader = {64, 48, 4, 35, 0, 0};
const CamerasInterface::SurfaceTextureOptions kTexture = {64, 48, 0, 0};

// Collects delivered images, keeping them alive until taken.
struct ImageSink {
  // Guards images and calls, which the delivering thread writes while the test thread reads.
  std::mutex mutex;
  std::condition_variable arrived;
  // Each reference held here keeps a reader buffer occupied, and kReader allows four, so tests
  // clear this list to let buffers and readers go.
  std::vector<std::shared_ptr<engine_data::Image2>> images;
  // Grows with each delivery and is not shortened when images is cleared, so its size before and
  // after a step can be compared.
  std::vector<std::pair<int, int64_t>> calls;  // (reader, timestamp)

  // The callback holds a plain pointer to the sink, so the sink must outlive the last delivery.
  // The reader number tells apart several readers attached to one camera.
  CamerasInterface::ImageCallback For(int reader) {
    return [this, reader](const std::shared_ptr<engine_data::Image2>& image) {
      std::lock_guard<std::mutex> lock(mutex);
      images.push_back(image);
      calls.push_back({reader, image->timestamp_ns});
      arrived.notify_all();
    };
  }
  size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

class CamerasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulated device is reached through free functions and shared between tests, so it is
    // reset before a new Cameras is built on it.
    android_stand_in::ResetCameraDevice();
    cameras_ = std::make_unique<Cameras>([this](ExternalSurfacesInterface::UpdateCallback update) {
      return std::make_unique<FakeSurfaces>(&surfaces_, std::move(update));
    });
    ASSERT_TRUE(cameras_->Initialize().ok());
  }

  void TearDown() override {
    // Cameras must be gone before the count is taken, because its destructor gives back the window
    // references that a test did not drop through DetachAll. Resetting twice does no harm, so
    // tests may destroy cameras_ themselves.
    cameras_.reset();
    EXPECT_EQ(android_stand_in::WindowReferences(), 0);
  }

  // Pushes a frame and waits until every callback it causes has run.
  void Push(int64_t timestamp_ns) {
    android_stand_in::PushFrame("0", Frame(timestamp_ns));
    android_stand_in::FlushCameraDevice();
  }

  // Stops the camera while frames keep coming, as they do on a device.
  void StopWhileStreaming() {
    // StopCamera un-sets the reader callback and needs further frames for that to complete; with
    // no frames it waits in vain and warns, as StopWithoutFramesOnlyWarns shows. The second thread
    // supplies them while this one is blocked in the stop.
    std::atomic<bool> stopped{false};
    std::thread producer([&] {
      for (int64_t t = 900000000; !stopped; t += 1000) {
        android_stand_in::PushFrame("0", Frame(t));
        android_stand_in::FlushCameraDevice();
      }
    });
    // EXPECT and not ASSERT: an early return here would destroy a thread that is still joinable,
    // which terminates the process.
    EXPECT_TRUE(cameras_->StopCamera("0").ok());
    // Has to come before the join, since the producer loops until it sees the flag.
    stopped = true;
    producer.join();
  }

  // The camera makes frames by itself from now on.
  static void StreamAt(double frames_per_second) {
    android_stand_in::CameraScript script;
    script.frame_rate_hz = frames_per_second;
    android_stand_in::SetCameraScript("0", script);
  }

  // True once the sink holds `count` images (false after 10 s, to fail instead of hanging).
  bool WaitForImages(size_t count) {
    std::unique_lock<std::mutex> lock(sink_.mutex);
    // The predicate is checked before the first wait, so images that arrived earlier count too. It
    // counts images still held, not deliveries: after a clear the count starts again from zero.
    return sink_.arrived.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return sink_.images.size() >= count; });
  }

  // Declared before cameras_ so that it is destroyed after it; the fake surface manager owned by
  // cameras_ keeps a pointer to this log.
  SurfaceLog surfaces_;
  std::unique_ptr<Cameras> cameras_;
  // Declared after cameras_ and therefore destroyed first, which is why TearDown has to reset
  // cameras_ while the sink still exists.
  ImageSink sink_;
};

TEST_F(CamerasTest, ListsEveryCameraAsBackFacing) {
  // The fixture's Cameras was initialized before these ids were set, so the test builds its own.
  android_stand_in::SetCameraIds({"0", "1", "2"});
  Cameras cameras;
  ASSERT_TRUE(cameras.Initialize().ok());
  std::unordered_map<std::string, bool> expected = {{"0", true}, {"1", true}, {"2", true}};
  EXPECT_EQ(cameras.GetCameras(), expected);
  EXPECT_EQ(cameras.StartCamera("9").CanonicalCode(), util::error::NOT_FOUND);
}

TEST_F(CamerasTest, AttachFailuresNameTheCamera) {
  CamerasInterface::ImageReaderOptions options = kReader;
  options.format = 1;  // not a format the reader takes
  util::Status status = cameras_->AttachImageReader("0", options, sink_.For(0));
  EXPECT_EQ(status.CanonicalCode(), util::error::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "Failed to initialize consumer. camera_id=0 status=ImageReaderStatusErrorSpaceClass::"
            "AMEDIA_ERROR_UNSUPPORTED: AImageReader_new");
  // A failed attach must leave no reader behind.
  EXPECT_EQ(android_stand_in::LiveImageReaders(), 0);

  Cameras without_surfaces([](ExternalSurfacesInterface::UpdateCallback) { return nullptr; });
  ASSERT_TRUE(without_surfaces.Initialize().ok());
  auto surface = without_surfaces.AttachSurfaceTexture("0", kTexture, [] {});
  EXPECT_EQ(surface.status().error_message(), "Failed to create surface manager. camera_id=0");
  // The factory fails here too, yet the error names the unknown camera: the id is looked up before
  // a surface manager is made.
  EXPECT_EQ(without_surfaces.AttachSurfaceTexture("5", kTexture, [] {}).status().error_message(),
            "Camera not found: 5");
}

// The middle of the exposure of the middle row is half the skew after that of the first row. With
// 10 ms exposure and 20 ms skew, type 0 gives 1000000000 + 5000000 + 10000000 = 1015000000. Type 1
// marks the end of the exposure, so half of it is subtracted: 1000000000 - 5000000 + 10000000 =
// 1005000000.
TEST_F(CamerasTest, MidExposureTimestampByTimestampType) {
  struct Case {
    int32_t timestamp_type;
    // Tags left out of the simulated capture result; without the exposure time or the skew the
    // lookup fails instead of returning a partly filled result.
    std::vector<uint32_t> omit_tags;
    int code;
    int64_t mid_exposure_ns;
  };
  const Case cases[] = {
      {0, {}, util::error::OK, 1015000000},
      {1, {}, util::error::OK, 1005000000},
      {7, {}, util::error::OK, 1000000000},  // unknown meaning: the sensor timestamp
      {0, {ACAMERA_SENSOR_ROLLING_SHUTTER_SKEW}, util::error::INTERNAL, 0},
      {0, {ACAMERA_SENSOR_EXPOSURE_TIME}, util::error::INTERNAL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timestamp_type);
    // The cases share one sensor timestamp, so each needs a new Cameras with an empty metadata
    // cache; otherwise a lookup could find the result of an earlier case.
    TearDown();
    SetUp();
    CamerasInterface::ImageReaderOptions options = kReader;
    options.timestamp_type = c.timestamp_type;
    ASSERT_TRUE(cameras_->AttachImageReader("0", options, sink_.For(0)).ok());
    ASSERT_TRUE(cameras_->StartCamera("0").ok());
    android_stand_in::SimFrame frame = Frame(1000000000);
    frame.exposure_time_ns = 10000000;
    frame.rolling_shutter_skew_ns = 20000000;
    frame.omit_tags = c.omit_tags;
    android_stand_in::PushFrame("0", frame);
    android_stand_in::FlushCameraDevice();
    auto metadata = cameras_->GetMetadata(1000000000, absl::Milliseconds(100));
    EXPECT_EQ(metadata.status().CanonicalCode(), c.code) << metadata.status();
    if (metadata.ok()) {
      const CamerasInterface::FrameMetadata& m = metadata.ValueOrDie();
      EXPECT_EQ(m.mid_exposure_timestamp_ns, c.mid_exposure_ns);
      EXPECT_EQ(m.sensor_timestamp_ns, 1000000000);
      EXPECT_EQ(m.exposure_time_ns, 10000000);
      EXPECT_EQ(m.rolling_shutter_skew_ns, 20000000);
      ACameraMetadata_const_entry entry;
      // Checks that the native handle belongs to the same frame. The entry points into the
      // metadata, so it is valid only while m holds the container.
      ASSERT_EQ(ACameraMetadata_getConstEntry(m.native_metadata->GetNativeMetadata(),
                                              ACAMERA_SENSOR_TIMESTAMP, &entry),
                ACAMERA_OK);
      EXPECT_EQ(entry.data.i64[0], 1000000000);
    }
    StopWhileStreaming();
    cameras_->DetachAll();
  }
}

TEST_F(CamerasTest, CpuFrameBecomesAZeroCopyLumaImage) {
  ASSERT_TRUE(cameras_->AttachImageReader("0", kReader, sink_.For(0)).ok());
  ASSERT_TRUE(cameras_->StartCamera("0").ok());
  Push(1234);
  std::shared_ptr<engine_data::Image2> image;
  {
    std::lock_guard<std::mutex> lock(sink_.mutex);
    ASSERT_EQ(sink_.images.size(), 1u);
    // Moves the image out of the sink, so that the local pointer is the last reference and its
    // reset must free the buffer.
    image = sink_.images[0];
    sink_.images.clear();
  }
  EXPECT_EQ(image->format(), 1);
  EXPECT_EQ(image->num_planes(), 1);
  EXPECT_EQ(image->width(), 64u);
  EXPECT_EQ(image->height(), 48u);
  EXPECT_EQ(image->timestamp_ns, 1234);
  // The reader's padded rows, not a packed copy: the stride of plane 0 and its padding bytes.
  const uint32_t stride = image->plane_row_stride(0);
  EXPECT_GT(stride, 64u);
  const android_stand_in::SimFrame frame = Frame(1234);
  const uint8_t* data = image->plane_data(0);
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 64; ++c) ASSERT_EQ(data[r * stride + c], frame.y[r * 64 + c]);
  }
  // Byte 64 is the first one past the 64 pixels of row 0. A packed copy would have pixel 64 there,
  // 64 * 7 + 1 = 449, cut to 193 (0xC1).
  EXPECT_EQ(data[64], 0xEE);
  EXPECT_EQ(android_stand_in::OutstandingImages(), 1);
  image.reset();
  EXPECT_EQ(android_stand_in::OutstandingImages(), 0);
  StopWhileStreaming();
  cameras_->DetachAll();
}

TEST_F(CamerasTest, TwoReadersGetTwoCallbacksPerFrameAndStopEndsBoth) {
  ASSERT_TRUE(cameras_->AttachImageReader("0", kReader, sink_.For(0)).ok());
  ASSERT_TRUE(cameras_->AttachImageReader("0", kReader, sink_.For(1)).ok());
  ASSERT_TRUE(cameras_->StartCamera("0").ok());
  Push(100);
  Push(200);
  {
    std::lock_guard<std::mutex> lock(sink_.mutex);
    // The order in which the two readers are served is not fixed, so the calls are compared
    // without order; a missing or doubled delivery still fails.
    std::multiset<std::pair<int, int64_t>> calls(sink_.calls.begin(), sink_.calls.end());
    EXPECT_EQ(calls,
              (std::multiset<std::pair<int, int64_t>>{{0, 100}, {1, 100}, {0, 200}, {1, 200}}));
    // Gives the four held buffers back to their readers before StopWhileStreaming pushes more
    // frames.
    sink_.images.clear();
  }
  StopWhileStreaming();
  // Read after the stop, because frames delivered while it was in progress count as well.
  const size_t calls = sink_.Calls();
  Push(300);
  EXPECT_EQ(sink_.Calls(), calls);
  // Whether each un-set completed within its second depends on the producer thread being
  // scheduled in time, which a loaded machine does not promise; no callback after the stop does
  // not depend on it.
  cameras_->DetachAll();
}

TEST_F(CamerasTest, StopWithoutFramesOnlyWarns) {
  ASSERT_TRUE(cameras_->AttachImageReader("0", kReader, sink_.For(0)).ok());
  ASSERT_TRUE(cameras_->StartCamera("0").ok());
  // Must exist before StopCamera, which writes the warning.
  android_stand_in::ScopedLogCapture capture;
  EXPECT_TRUE(cameras_->StopCamera("0").ok());
  EXPECT_TRUE(capture.Contains(ANDROID_LOG_WARN,
                               "Callback un-set operation never completed. Can't guarantee there "
                               "won't be another ImageReader callback."));
  EXPECT_TRUE(cameras_->StopCamera("0").ok());  // not streaming: OK, stays CLOSED
  cameras_->DetachAll();
}

TEST_F(CamerasTest, FailedStartResetsTheCamera) {
  ASSERT_TRUE(cameras_->AttachSurfaceTexture("0", kTexture, [] {}).ok());
  EXPECT_EQ(android_stand_in::WindowReferences(), 3);  // ours, the session output's, the target's
  android_stand_in::CameraScript script;
  script.open_status = ACAMERA_ERROR_CAMERA_IN_USE;
  android_stand_in::SetCameraScript("0", script);
  util::Status status = cameras_->StartCamera("0");
  EXPECT_EQ(status.CanonicalCode(), util::error::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "ACameraManager_openCamera");
  // One attempt: a camera in use is reported at once and not retried.
  EXPECT_EQ(android_stand_in::OpenAttempts("0"), 1);
  // The reset dropped the camera's outputs; only our reference is left until DetachAll.
  EXPECT_EQ(android_stand_in::WindowReferences(), 1);
  cameras_->DetachAll();
  EXPECT_EQ(android_stand_in::WindowReferences(), 0);
}

TEST_F(CamerasTest, TextureLatchesEachFrameOnce) {
  EXPECT_EQ(cameras_->UpdateTexImage(0).status().error_message(), "No surfaces attached.");
  std::atomic<int> frames{0};
  auto id = cameras_->AttachSurfaceTexture("0", kTexture, [&] { ++frames; });
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(id.ValueOrDie(), 0);
  EXPECT_EQ(cameras_->UpdateTexImage(3).status().error_message(),
            "No such surface. Call AttachSurfaceTexture first. surface_id=3");
  auto early = cameras_->UpdateTexImage(0);
  EXPECT_EQ(early.status().CanonicalCode(), util::error::FAILED_PRECONDITION);
  EXPECT_EQ(early.status().error_message(),
            "No texture attached to surface. Call GlAttachTexture first. surface_id=0");

  ASSERT_TRUE(cameras_->GlAttachTexture(0, 7).ok());
  ASSERT_TRUE(cameras_->GlAttachTexture(0, 7).ok());  // unchanged: no detach and re-attach
  // The first call detaches from the GL context and attaches again with the new texture map; the
  // second finds the same texture and touches nothing.
  EXPECT_EQ(surfaces_.detachments, 1);
  EXPECT_EQ(surfaces_.attachments.back(), (std::map<int32_t, int32_t>{{0, 7}}));
  EXPECT_EQ(cameras_->GlAttachTexture(4, 7).error_message(),
            "No such surface. Call AttachSurfaceTexture first.");

  ASSERT_TRUE(cameras_->StartCamera("0").ok());
  Push(5000);
  // The surface needs its texture before the push, as the callback runs only for surfaces that
  // have one.
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(cameras_->UpdateTexImage(0).ValueOrDie(), 5000);
  // The first call collected the latched timestamp, so with no new frame there is nothing to
  // return.
  auto again = cameras_->UpdateTexImage(0);
  EXPECT_EQ(again.status().CanonicalCode(), util::error::UNAVAILABLE);
  EXPECT_EQ(again.status().error_message(),
            "Failed to receive an update for texture. surface_id=0 texture_id=7");
  EXPECT_TRUE(cameras_->StopCamera("0").ok());
  cameras_->DetachAll();
  EXPECT_EQ(cameras_->GlAttachTexture(0, 7).error_message(), "No surfaces attached.");
}

// Neither Initialize nor an attach has run, so the id checks must come before any lookup of
// surfaces: texture -2 is fatal although surface 0 does not exist.
TEST(CamerasDeathTest, NegativeIdsAreProgrammingErrors) {
  Cameras cameras;
  EXPECT_DEATH(cameras.GlAttachTexture(-1, 7), "Programming error. surface_id=-1");
  EXPECT_DEATH(cameras.GlAttachTexture(0, -2), "Programming error. texture_id=-2");
}

// Stop, detach and destroy while the camera streams at 60 frames per second and a consumer
// holds images: everything returns, no frame arrives after StopCamera, and every image stays
// readable until its last reference goes (run it under AddressSanitizer).
TEST_F(CamerasTest, ClosingWhileStreaming) {
  StreamAt(60);
  // Atomic because the frame callback runs on the platform's frame thread.
  std::atomic<int> gpu_frames{0};
  ASSERT_TRUE(cameras_->AttachImageReader("0", kReader, sink_.For(0)).ok());
  auto surface = cameras_->AttachSurfaceTexture("0", kTexture, [&] { ++gpu_frames; });
  ASSERT_TRUE(surface.ok());
  ASSERT_TRUE(cameras_->GlAttachTexture(surface.ValueOrDie(), 3).ok());
  ASSERT_TRUE(cameras_->StartCamera("0").ok());
  // The consumer holds up to three images, the reader's fourth buffer keeps frames coming.
  ASSERT_TRUE(WaitForImages(3));
  EXPECT_TRUE(cameras_->StopCamera("0").ok());
  // Lets callbacks already under way finish, so that the counts below are final and any later rise
  // is a failure.
  android_stand_in::FlushCameraDevice();
  const size_t cpu_calls = sink_.Calls();
  const int gpu_calls = gpu_frames;
  const int64_t delivered = android_stand_in::FramesDelivered("0");
  cameras_->DetachAll();
  cameras_.reset();
  android_stand_in::FlushCameraDevice();
  EXPECT_EQ(sink_.Calls(), cpu_calls);
  EXPECT_EQ(gpu_frames, gpu_calls);
  EXPECT_EQ(android_stand_in::FramesDelivered("0"), delivered);
  EXPECT_EQ(android_stand_in::WindowReferences(), 0);

  std::vector<std::shared_ptr<engine_data::Image2>> held;
  {
    std::lock_guard<std::mutex> lock(sink_.mutex);
    held.swap(sink_.images);
  }
  ASSERT_GE(held.size(), 3u);
  EXPECT_EQ(android_stand_in::OutstandingImages(), static_cast<int>(held.size()));
  // Cameras is gone, but the images still hold their reader, and one reader was attached.
  EXPECT_EQ(android_stand_in::LiveImageReaders(), 1);
  // Reading each pixel is the real check: under AddressSanitizer a buffer freed too early fails
  // here. The sum only gives the reads a use.
  int sum = 0;
  for (const auto& image : held) {
    for (uint32_t r = 0; r < image->height(); ++r) {
      for (uint32_t c = 0; c < image->width(); ++c) {
        sum += image->plane_data(0)[r * image->plane_row_stride(0) + c];
      }
    }
  }
  EXPECT_GT(sum, 0);
  held.clear();
  EXPECT_EQ(android_stand_in::OutstandingImages(), 0);
  EXPECT_EQ(android_stand_in::LiveImageReaders(), 0);
}

// Destroyed without StopCamera or DetachAll: the cameras stop streaming before the readers go.
TEST_F(CamerasTest, DestroyedWhileStreaming) {
  StreamAt(60);
  ASSERT_TRUE(cameras_->AttachImageReader("0", kReader, sink_.For(0)).ok());
  ASSERT_TRUE(cameras_->AttachSurfaceTexture("0", kTexture, [] {}).ok());
  ASSERT_TRUE(cameras_->StartCamera("0").ok());
  ASSERT_TRUE(WaitForImages(1));
  cameras_.reset();
  android_stand_in::FlushCameraDevice();
  // Read again after another flush: a camera that was still streaming could raise the count.
  const int64_t delivered = android_stand_in::FramesDelivered("0");
  android_stand_in::FlushCameraDevice();
  EXPECT_EQ(android_stand_in::FramesDelivered("0"), delivered);
  std::lock_guard<std::mutex> lock(sink_.mutex);
  sink_.images.clear();
  EXPECT_EQ(android_stand_in::LiveImageReaders(), 0);
}

// Streams dropped before the camera stops: the camera's frames to the readers' windows are lost.
TEST_F(CamerasTest, DetachAllBeforeStopCamera) {
  StreamAt(60);
  ASSERT_TRUE(cameras_->AttachImageReader("0", kReader, sink_.For(0)).ok());
  ASSERT_TRUE(cameras_->StartCamera("0").ok());
  ASSERT_TRUE(WaitForImages(1));
  cameras_->DetachAll();
  // A delivery already running when the streams went still ends in the sink.
  android_stand_in::FlushCameraDevice();
  {
    std::lock_guard<std::mutex> lock(sink_.mutex);
    sink_.images.clear();
  }
  // The reader goes with its last image even though the camera has not been stopped.
  EXPECT_EQ(android_stand_in::LiveImageReaders(), 0);
  const size_t calls = sink_.Calls();
  Push(777);
  EXPECT_EQ(sink_.Calls(), calls);
  EXPECT_TRUE(cameras_->StopCamera("0").ok());
}

// Many session cycles at 120 frames per second, images held across them (run by the long
// tests, under AddressSanitizer or ThreadSanitizer).
TEST_F(CamerasTest, DISABLED_SoakStartStopCycles) {
  // The DISABLED_ prefix keeps GoogleTest from running this unless disabled tests are asked for.
  StreamAt(120);
  std::vector<std::shared_ptr<engine_data::Image2>> held;
  for (int cycle = 0; cycle < 200; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(cameras_->AttachImageReader("0", kReader, sink_.For(0)).ok());
    auto surface = cameras_->AttachSurfaceTexture("0", kTexture, [] {});
    ASSERT_TRUE(surface.ok());
    ASSERT_TRUE(cameras_->GlAttachTexture(surface.ValueOrDie(), 1).ok());
    ASSERT_TRUE(cameras_->StartCamera("0").ok());
    // The sink was emptied at the end of the previous cycle, so these two images come from this
    // session.
    ASSERT_TRUE(WaitForImages(2));
    {
      std::lock_guard<std::mutex> lock(sink_.mutex);
      held.insert(held.end(), sink_.images.begin(), sink_.images.end());
      sink_.images.clear();
    }
    (void)cameras_->UpdateTexImage(surface.ValueOrDie());
    EXPECT_TRUE(cameras_->StopCamera("0").ok());
    cameras_->DetachAll();
    {
      std::lock_guard<std::mutex> lock(sink_.mutex);
      // Drops what arrived after the first take, so that only the images in held carry over to the
      // next cycle.
      sink_.images.clear();
    }
    // Keep the newest few: their readers stay until they go.
    if (held.size() > 6) held.erase(held.begin(), held.end() - 6);
  }
  held.clear();
  EXPECT_EQ(android_stand_in::OutstandingImages(), 0);
  EXPECT_EQ(android_stand_in::LiveImageReaders(), 0);
}

}  // namespace
}  // namespace infrastructure
}  // namespace kx
