/*
 * Drives AndroidDataSource without a device, by putting a fake camera layer and a fake sensor
 * layer beneath it. Both fakes write what they are asked into plain log structs and take their
 * answers from the same structs, so a test sets up the logs first, then builds the source,
 * initializes it, registers outputs and starts it. Frames and sensor events arrive only when a
 * test calls a stored callback itself, so delivery into the source happens on the test's own
 * thread. The remaining tests check two free functions, one turning a calibration into camera
 * profiles and one packing an image id.
 */
#include "kx/infrastructure/android_data_source.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "android_stand_in/log_capture.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace kx {
namespace infrastructure {
namespace {

// What the fake cameras were asked, and what they answer.
struct CameraLog {
  // Transcript in call order. Tests compare the whole vector or index into it, so recording one
  // more kind of call here shifts their expectations. Metadata requests are counted apart for that
  // reason, and GetCameras and Initialize leave no trace.
  std::vector<std::string> calls;
  // Camera id to "is back facing". The default is one back-facing camera, which is enough for both
  // default profiles.
  std::unordered_map<std::string, bool> physical{{"0", true}};
  // Only cameras that should fail need an entry; StartCamera answers OK for an id that is absent.
  std::map<std::string, util::Status> start_status;
  std::map<int64_t, CamerasInterface::FrameMetadata> metadata;  // sensor timestamp -> result
  // Counts failed lookups too, so a value of 0 proves that the source never asked.
  int metadata_requests = 0;
  // A test delivers an image by calling the entry for a camera id. A second attach for the same id
  // replaces the first callback.
  std::map<std::string, CamerasInterface::ImageCallback> image_callbacks;
  std::map<std::string, std::function<void()>> frame_callbacks;
  // Sensor time that UpdateTexImage reports for the frame it latches, and so the key under which
  // the GL test files its metadata.
  int64_t latched_ns = 0;
};

class FakeCameras : public CamerasInterface {
 public:
  // The log is borrowed. It has to outlive the data source that owns this fake.
  explicit FakeCameras(CameraLog* log) : log_(log) {}
  std::unordered_map<std::string, bool> GetCameras() override { return log_->physical; }
  util::Status Initialize() override { return util::OkStatus(); }
  util::Status AttachImageReader(const std::string& id, const ImageReaderOptions&,
                                 const ImageCallback& callback) override {
    log_->calls.push_back("attach image " + id);
    log_->image_callbacks[id] = callback;
    return util::OkStatus();
  }
  util::StatusOr<int32_t> AttachSurfaceTexture(const std::string& id,
                                               const SurfaceTextureOptions&,
                                               const std::function<void()>& callback) override {
    log_->calls.push_back("attach surface " + id);
    log_->frame_callbacks[id] = callback;
    // One fixed surface id for every attach; the GL test finds it again in the recorded call
    // "texture 7 12".
    return 7;
  }
  util::Status StartCamera(const std::string& id) override {
    // Recorded before the status is looked up, so a start that fails still shows in the
    // transcript.
    log_->calls.push_back("start " + id);
    auto it = log_->start_status.find(id);
    return it == log_->start_status.end() ? util::OkStatus() : it->second;
  }
  util::Status StopCamera(const std::string& id) override {
    log_->calls.push_back("stop " + id);
    return util::OkStatus();
  }
  util::StatusOr<FrameMetadata> GetMetadata(int64_t timestamp_ns, absl::Duration) override {
    ++log_->metadata_requests;
    // The timestamp must match exactly, and a miss is answered at once whatever the timeout, so no
    // test has to wait.
    auto it = log_->metadata.find(timestamp_ns);
    if (it == log_->metadata.end()) return util::UnavailableError("no capture result");
    // Built field by field with null native metadata, which leaves the stored entry in the map to
    // answer later requests for the same timestamp.
    FrameMetadata copy{it->second.mid_exposure_timestamp_ns, it->second.sensor_timestamp_ns,
                       it->second.exposure_time_ns, it->second.rolling_shutter_skew_ns, nullptr};
    return copy;
  }
  util::Status GlAttachTexture(int32_t surface_id, int32_t texture_id) override {
    log_->calls.push_back("texture " + std::to_string(surface_id) + " " +
                          std::to_string(texture_id));
    return util::OkStatus();
  }
  util::StatusOr<int64_t> UpdateTexImage(int32_t surface_id) override {
    log_->calls.push_back("update " + std::to_string(surface_id));
    return log_->latched_ns;
  }
  void DetachAll() override { log_->calls.push_back("detach"); }

 private:
  CameraLog* log_;
};

// Counterpart of CameraLog for the sensor layer. The stored context and callback are the way in
// for SendEvent.
struct SensorsLog {
  util::Status start_status;
  int starts = 0;
  int stops = 0;
  void* context = nullptr;
  quarlo_hal::QuarloSensorsInterface::Callback callback = nullptr;
};

class FakeSensors : public quarlo_hal::QuarloSensorsInterface {
 public:
  explicit FakeSensors(SensorsLog* log) : log_(log) {}
  util::Status start() override {
    // Counted even when start_status is an error, so this is the number of attempts, not of
    // successes.
    ++log_->starts;
    return log_->start_status;
  }
  void stop() override { ++log_->stops; }
  // Returns at once and reads nothing; events come from SendEvent alone.
  void ReadThreadLoop() override {}
  void SetCallback(void* context, Callback callback) override {
    log_->context = context;
    log_->callback = callback;
  }

 private:
  SensorsLog* log_;
};

// Both roles name the same physical camera "0", which SharedCameraStartsOnceAndStopsOnce depends
// on. Tracking offers only CPU images and colour only GL textures, so each role also serves as the
// unsupported case for the other kind of output. The values are positional, so a change to the
// field order of CameraProfile has to be repeated here.
CameraProfiles DefaultProfiles() {
  CameraProfiles p;
  p[CameraId::MotionTrackingMono] = {CameraId::MotionTrackingMono, "0", true, true,
                                     {64, 48, 16, 35, 0, 0}, false, {0, 0, 0, 0}};
  p[CameraId::ColorRearFacing] = {CameraId::ColorRearFacing, "0", true, false,
                                  {0, 0, 0, 35, 0, 0}, true, {640, 480, 0, 0}};
  return p;
}

class AndroidDataSourceTest : public ::testing::Test {
 protected:
  // The fakes get pointers to the fixture's logs, not copies. A test can therefore change an
  // answer after this call, but whatever Initialize or Start will read must be in place before
  // those run.
  void Make(const CameraProfiles& profiles = DefaultProfiles(),
            const Eigen::Matrix3d& R = Eigen::Matrix3d::Identity()) {
    source_ = std::make_unique<AndroidDataSource>(R, profiles,
                                                  std::make_unique<FakeCameras>(&cameras_),
                                                  std::make_unique<FakeSensors>(&sensors_));
  }
  // Camera 0 images and camera 1 GL frames registered, started.
  void StartWithOutputs() {
    ASSERT_TRUE(source_->Initialize().ok());
    ASSERT_TRUE(source_
                    ->SetImageOutput(CameraId::MotionTrackingMono,
                                     [this](const std::shared_ptr<const engine_data::Image2>& i) {
                                       images_.push_back(i);
                                     })
                    .ok());
    ASSERT_TRUE(
        source_->SetGlTextureOutput(CameraId::ColorRearFacing, [](CameraId) {}).ok());
    ASSERT_TRUE(source_->Start().ok());
  }
  // The header borrows pixels_, which the fixture owns, so the release function has nothing to
  // free. The 4 x 1 size with stride 4 matches the four bytes exactly.
  std::shared_ptr<engine_data::Image2> MakeImage(int64_t t_ns) {
    QuarloHalImage header{};
    header.format = FORMAT_MONO8;
    header.width = 4;
    header.height = 1;
    header.stride = 4;
    header.timestamp_ns = t_ns;
    header.data = pixels_;
    return std::make_shared<engine_data::Image2>(header, [](QuarloHalImage*) {});
  }
  // Type 1 is the accelerometer and type 4 the gyroscope. The event lives on the stack and the
  // callback runs before this returns. A callback must already be stored in sensors_, otherwise
  // the call goes through a null pointer.
  void SendEvent(int32_t type, int64_t t_ns, float x, float y, float z) {
    quarlo_hal::SensorEvent e{};
    e.type = type;
    e.timestamp = t_ns;
    e.data[0] = x;
    e.data[1] = y;
    e.data[2] = z;
    sensors_.callback(sensors_.context, &e);
  }

  uint8_t pixels_[4] = {1, 2, 3, 4};
  CameraLog cameras_;
  SensorsLog sensors_;
  // Declared after the two logs, so it is destroyed before them and its fakes do not outlive what
  // they point to.
  std::unique_ptr<AndroidDataSource> source_;
  std::vector<std::shared_ptr<const engine_data::Image2>> images_;
};

// Pins the exact codes and texts of refused calls. The two capability errors differ on purpose of
// the expectations: a missing CPU image output is NOT_FOUND, a missing GL output
// FAILED_PRECONDITION. Both are reported although the callback passed is null.
TEST_F(AndroidDataSourceTest, StateAndCapabilityChecks) {
  Make();
  util::Status s = source_->Start();
  EXPECT_EQ(s.CanonicalCode(), util::error::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "expected_state=Initialized state=Created");
  ASSERT_TRUE(source_->Initialize().ok());
  s = source_->SetImageOutput(CameraId::ColorRearFacing, nullptr);
  EXPECT_EQ(s.CanonicalCode(), util::error::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "Camera doesn't support CPU images. camera_id=ColorRearFacing");
  s = source_->SetGlTextureOutput(CameraId::MotionTrackingMono, nullptr);
  EXPECT_EQ(s.CanonicalCode(), util::error::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(),
            "Camera doesn't support GL textures. camera_id=MotionTrackingMono");
  s = source_->UpdateGlTexture(CameraId::ColorRearFacing, nullptr);
  EXPECT_EQ(s.error_message(), "expected_state=Started state=Initialized");
}

// EXPECT_DEATH runs its statement in a child process, so the logs here stay untouched. The pattern
// quotes the checked expression, std::move(cameras), so renaming that constructor argument changes
// the message. The parentheses are escaped twice, once for the C++ string and once for the regular
// expression.
TEST(AndroidDataSourceDeathTest, NullLowerLayersAreFatal) {
  CameraLog cameras;
  SensorsLog sensors;
  EXPECT_DEATH(AndroidDataSource(Eigen::Matrix3d::Identity(), DefaultProfiles(), nullptr,
                                 std::make_unique<FakeSensors>(&sensors)),
               "'std::move\\(cameras\\)' Must be non NULL");
  EXPECT_DEATH(AndroidDataSource(Eigen::Matrix3d::Identity(), DefaultProfiles(),
                                 std::make_unique<FakeCameras>(&cameras), nullptr),
               "'std::move\\(sensors\\)' Must be non NULL");
}

// The profile asks for a back-facing camera while the fake reports "0" as front facing. The
// refused Start at the end shows that a failed Initialize leaves the state at Created.
TEST_F(AndroidDataSourceTest, FrontFacingCameraFailsInitialize) {
  cameras_.physical = {{"0", false}};
  Make();
  util::Status s = source_->Initialize();
  EXPECT_EQ(s.CanonicalCode(), util::error::INTERNAL);
  EXPECT_TRUE(absl::EndsWith(s.error_message(), "expected back facing:1 actual back facing:0"))
      << s.error_message();
  EXPECT_EQ(source_->Start().error_message(), "expected_state=Initialized state=Created");
}

// Each role attaches its own output to camera "0", yet the transcript holds a single start and a
// single stop. Comparing the whole vector also fixes the order: outputs before the start, and
// detaching after the stop.
TEST_F(AndroidDataSourceTest, SharedCameraStartsOnceAndStopsOnce) {
  Make();
  StartWithOutputs();
  ASSERT_TRUE(source_->Stop().ok());
  EXPECT_EQ(cameras_.calls, std::vector<std::string>({"attach image 0", "attach surface 0",
                                                      "start 0", "stop 0", "detach"}));
  EXPECT_EQ(sensors_.starts, 1);
  EXPECT_EQ(sensors_.stops, 1);
}

TEST_F(AndroidDataSourceTest, FailedStartUndoesWhatStarted) {
  struct Case {
    const char* name;
    // Empty means that the cameras start and the sensors fail instead.
    std::string failing_camera;
    util::Status sensors_status;
    util::Status expected;
  };
  const std::vector<Case> cases = {
      {"second camera", "1", util::OkStatus(), util::InternalError("camera 1 broke")},
      {"no gyroscope", "", util::UnavailableError("Found no gyro"),
       util::UnavailableError("Found no gyro")},
      {"no accelerometer", "", util::UnavailableError("Found no accelerometer"),
       util::UnavailableError("Found no accelerometer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh logs for each case, since transcripts and failure settings would otherwise carry over.
    cameras_ = CameraLog();
    cameras_.physical = {{"0", true}, {"1", true}};
    if (!c.failing_camera.empty()) cameras_.start_status[c.failing_camera] = c.expected;
    sensors_ = SensorsLog();
    sensors_.start_status = c.sensors_status;
    CameraProfiles profiles = DefaultProfiles();
    // Gives the roles separate cameras, so that one can fail after the other is already running.
    profiles[CameraId::ColorRearFacing].ndk_camera_id = "1";
    Make(profiles);
    ASSERT_TRUE(source_->Initialize().ok());
    ASSERT_TRUE(source_->SetImageOutput(CameraId::MotionTrackingMono, [](const auto&) {}).ok());
    ASSERT_TRUE(source_->SetGlTextureOutput(CameraId::ColorRearFacing, [](CameraId) {}).ok());
    // The status of the failing layer must come back unchanged, both code and message.
    EXPECT_EQ(source_->Start(), c.expected);
    std::vector<std::string> expected_calls = {"attach image 0", "attach surface 1", "start 0",
                                               "start 1", "stop 0"};
    // A camera whose own start failed is not stopped; Cameras::StartCamera resets it before
    // returning the error. When the sensors fail, both cameras were running, so the transcript
    // goes on with "stop 0", "stop 1", "detach".
    if (c.failing_camera.empty()) expected_calls.push_back("stop 1");
    expected_calls.push_back("detach");
    EXPECT_EQ(cameras_.calls, expected_calls);
    // Still Initialized: outputs may be registered, and Stop is refused.
    EXPECT_TRUE(source_->SetImuOutput([](const auto&) {}).ok());
    EXPECT_EQ(source_->Stop().error_message(), "expected_state=Started state=Initialized");
    // Destroyed before the next round replaces the logs, so that nothing the old source does while
    // it goes away can be recorded in the next case's transcript.
    source_.reset();
  }
}

TEST_F(AndroidDataSourceTest, ImagesAreStampedAfterTheirMetadata) {
  Make();
  StartWithOutputs();
  // Fields are mid-exposure time, sensor time, exposure and skew. The fake returns 1500 as given
  // and computes nothing, so the value only has to differ from the key 1000.
  cameras_.metadata[1000] = {1500, 1000, 400, 200, nullptr};
  // Opened before the first image is sent, because the dropped image is the one that logs the
  // error.
  android_stand_in::ScopedLogCapture capture;
  cameras_.image_callbacks["0"](MakeImage(999));  // no metadata: dropped
  cameras_.image_callbacks["0"](MakeImage(1000));
  ASSERT_EQ(images_.size(), 1u);
  const engine_data::Image2& image = *images_[0];
  EXPECT_EQ(image.frame_index, 1);
  EXPECT_EQ(image.hal_camera_id, 1);
  // The image arrived stamped 1000, the sensor time used for the lookup, and is delivered with the
  // mid-exposure time 1500.
  EXPECT_EQ(image.timestamp_ns, 1500);
  EXPECT_EQ(image.exposure_time_ns, 400);
  EXPECT_GT(image.arrival_time_ns, 0);
  // The literal fills six bytes with its terminator and the language sets the other ten to zero,
  // so the whole array has a defined value.
  const char prefix[16] = "DUMMY";
  EXPECT_EQ(image.id, MakeImageId(prefix, 1, 1, 1500));
  bool logged = false;
  for (const auto& e : capture.Entries()) {
    if (e.priority == ANDROID_LOG_ERROR &&
        absl::StrContains(e.text, "no capture result camera_id=MotionTrackingMono")) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(AndroidDataSourceTest, GlTextureLatchesWithOrWithoutMetadata) {
  Make();
  StartWithOutputs();
  auto info = source_->SetGlTexture(CameraId::ColorRearFacing, 12);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.ValueOrDie().target, 36197);
  EXPECT_EQ(info.ValueOrDie().width, 640);
  cameras_.latched_ns = 2000;
  // Without a frame to fill in, the texture is still latched but the metadata lookup is skipped,
  // as the count of 0 confirms.
  EXPECT_TRUE(source_->UpdateGlTexture(CameraId::ColorRearFacing, nullptr).ok());
  EXPECT_EQ(cameras_.metadata_requests, 0);

  android_stand_in::ScopedLogCapture capture;
  GlTextureFrame frame;
  // Set beforehand to prove that a failed lookup clears the flag instead of leaving the caller's
  // old value.
  frame.has_metadata = true;
  EXPECT_TRUE(source_->UpdateGlTexture(CameraId::ColorRearFacing, &frame).ok());
  EXPECT_FALSE(frame.has_metadata);
  // With no capture result the frame falls back to the latched time 2000. Once metadata exists for
  // that key, the same call reports the mid-exposure time 2600 instead.
  EXPECT_EQ(frame.timestamp_ns, 2000);
  EXPECT_TRUE(capture.Contains(
      ANDROID_LOG_WARN,
      "Metadata for GL texture didn't arrive. camera_id=ColorRearFacing status="));

  cameras_.metadata[2000] = {2600, 2000, 1000, 200, nullptr};
  EXPECT_TRUE(source_->UpdateGlTexture(CameraId::ColorRearFacing, &frame).ok());
  EXPECT_TRUE(frame.has_metadata);
  EXPECT_EQ(frame.timestamp_ns, 2600);
  // Entries 0 to 2 are the two attaches and the start made by StartWithOutputs, so the first
  // texture call is entry 3.
  EXPECT_EQ(cameras_.calls[3], "texture 7 12");
}

TEST(CreateCameraProfilesTest, ProfilesFromModelsAndStreamParameters) {
  camera_models::CameraModelFactory<double> factory;
  Eigen::VectorXd params(5);
  params << 500, 500, 320, 240, 0.9;
  brenvik::QuarloCalibrationConfig<double> config;
  // Only the tracking model is present at first. The call must then fail and leave the output map
  // empty, not holding half of the pair.
  config.id_to_camera[0] = factory.BuildCameraModel("calibu_fu_fv_u0_v0_w", params, 640, 480);
  CameraProfiles profiles;
  util::Status s = CreateCameraProfiles(config, &profiles);
  EXPECT_EQ(s.CanonicalCode(), util::error::NOT_FOUND);
  EXPECT_EQ(s.error_message(),
            "calibration_config does not have both motion tracking and color camera models");
  EXPECT_TRUE(profiles.empty());

  config.id_to_camera[1] = factory.BuildCameraModel("calibu_fu_fv_u0_v0_w", params, 1280, 720);
  brenvik::CameraHalParameters color;
  color.camera_index = 2;
  color.exposure_timestamp_meaning = brenvik::CameraHalParameters::kEndOfExposure;
  color.frame_rate = brenvik::CameraHalParameters::k60Fps;
  config.id_to_camera_hal_parameters[1] = color;
  // With no usable index, the tracking profile ends up on camera "0", while the colour profile
  // takes "2" from its camera_index.
  config.id_to_camera_hal_parameters[0] = brenvik::CameraHalParameters();  // index -1
  ASSERT_TRUE(CreateCameraProfiles(config, &profiles).ok());
  const CameraProfile& p0 = profiles.at(CameraId::MotionTrackingMono);
  EXPECT_EQ(p0.ndk_camera_id, "0");
  EXPECT_TRUE(p0.back_facing && p0.supports_cpu_image && !p0.supports_gl_texture);
  EXPECT_EQ(p0.image_reader_options.width, 640);
  EXPECT_EQ(p0.image_reader_options.height, 480);
  EXPECT_EQ(p0.image_reader_options.max_images, 16);
  EXPECT_EQ(p0.image_reader_options.format, 35);
  const CameraProfile& p1 = profiles.at(CameraId::ColorRearFacing);
  EXPECT_EQ(p1.ndk_camera_id, "2");
  EXPECT_TRUE(p1.supports_gl_texture && !p1.supports_cpu_image);
  EXPECT_EQ(p1.surface_texture_options.width, 1280);
  // End of exposure has to arrive as 1, because Cameras::GetMetadata subtracts half the exposure
  // for exactly that value.
  EXPECT_EQ(p1.surface_texture_options.timestamp_type, 1);
  EXPECT_EQ(p1.surface_texture_options.frame_rate, 1);
  EXPECT_EQ(p1.image_reader_options.format, 35);
}

// The first word holds the low 48 bits of the time above the low 16 bits of the frame number. The
// second holds the first two prefix bytes, "DU", as 0x5544 with the 'D' lowest, then 16 bits of
// source, then 32 zero bits.
TEST(MakeImageIdTest, PacksPrefixFrameSourceAndTime) {
  char prefix[16] = "DUMMY";
  struct Case {
    int32_t frame;
    int32_t source;
    int64_t t_ns;
    uint64_t first;
    uint64_t second;
  };
  // In the first case 1015000000 is 0x3C7FABC0, shifted up by 16 bits and followed by frame 1. The
  // second case overflows both fields: frame 65537 is 0x10001 and keeps 1, and 2^48 + 5 keeps 5,
  // which gives 0x50001.
  const std::vector<Case> cases = {
      {1, 1, 1015000000, 0x00003C7FABC00001ull, 0x5544000100000000ull},
      {65537, 16, (int64_t{1} << 48) + 5, 0x50001ull, 0x5544001000000000ull},
  };
  for (const Case& c : cases) {
    generic::UniqueId id = MakeImageId(prefix, c.frame, c.source, c.t_ns);
    EXPECT_EQ(id.word(0), c.first);
    EXPECT_EQ(id.word(1), c.second);
  }
}

TEST_F(AndroidDataSourceTest, ImuSamplesAreRotatedAndNeedAnOutput) {
  Eigen::Matrix3d R;
  // The first column is (0, 1, 0), so a reading along x must come out along y for both sensors.
  R << 0, -1, 0, 1, 0, 0, 0, 0, 1;  // 90 degrees about z
  Make(DefaultProfiles(), R);
  ASSERT_TRUE(source_->Initialize().ok());
  // No output yet: nothing is buffered, so these never make a sample.
  SendEvent(1, 1000000, 1, 0, 0);
  SendEvent(4, 1000000, 1, 0, 0);
  std::vector<engine_data::ImuMeasurement> samples;
  ASSERT_TRUE(source_->SetImuOutput([&](const engine_data::ImuMeasurement& m) {
                       samples.push_back(m);
                     }).ok());
  // Had the accelerometer event at 1 ms been buffered, this gyroscope event at 2 ms would lie
  // between it and the one at 3 ms and yield a sample. The empty list below shows that it was not.
  SendEvent(4, 2000000, 1, 0, 0);
  SendEvent(1, 3000000, 1, 0, 0);
  EXPECT_TRUE(samples.empty());  // the gyro sample predates every buffered accelerometer sample
  SendEvent(4, 3000000, 1, 0, 0);
  ASSERT_EQ(samples.size(), 1u);
  // Event times are in nanoseconds and sample times in seconds, so 3000000 becomes 0.003.
  EXPECT_DOUBLE_EQ(samples[0].timestamp, 0.003);
  EXPECT_TRUE(samples[0].gyro.measurement.isApprox(Eigen::Vector3d(0, 1, 0)));
  EXPECT_TRUE(samples[0].accel.measurement.isApprox(Eigen::Vector3d(0, 1, 0)));
}

// A NaN or infinite reading, on either sensor and any axis, is dropped before it can be
// interpolated into a sample: the samples around it come out finite, and the drops are counted
// and logged once within a second.
TEST_F(AndroidDataSourceTest, NonFiniteSensorValuesAreDroppedCountedAndLoggedOnce) {
  Make(DefaultProfiles(), Eigen::Matrix3d::Identity());
  ASSERT_TRUE(source_->Initialize().ok());
  std::vector<engine_data::ImuMeasurement> samples;
  ASSERT_TRUE(source_->SetImuOutput([&](const engine_data::ImuMeasurement& m) {
                       samples.push_back(m);
                     }).ok());
  android_stand_in::ScopedLogCapture capture;
  const float bad_values[] = {NAN, INFINITY, -INFINITY};
  int64_t t = 1000000;
  int bad_events = 0;
  // A finite accelerometer reading at 1 ms, ahead of the first bad event at 2 ms, so finite data
  // lies on both sides of it.
  SendEvent(1, t, 0, 0, 9.8f);
  for (int type : {1, 4}) {
    for (float bad : bad_values) {
      for (int axis = 0; axis < 3; ++axis) {
        // Rebuilt in each round, so exactly one axis is bad at a time.
        float v[3] = {0.1f, 0.2f, 9.8f};
        v[axis] = bad;
        t += 1000000;
        SendEvent(type, t, v[0], v[1], v[2]);
        ++bad_events;
        // Half a millisecond after the bad event a finite pair follows at one common time. The
        // accelerometer goes first, so the gyroscope event finds a reading at its own timestamp
        // and completes a sample.
        SendEvent(1, t + 500000, 0, 0, 9.8f);
        SendEvent(4, t + 500000, 0.1f, 0.2f, 0.3f);
      }
    }
  }
  EXPECT_EQ(source_->num_non_finite_events(), bad_events);
  // Two sensors, three bad values and three axes make 18 rounds, each with one bad event and one
  // finite gyroscope event.
  ASSERT_EQ(samples.size(), 18u);  // one per finite gyroscope event
  for (const engine_data::ImuMeasurement& m : samples) {
    EXPECT_TRUE(m.gyro.measurement.allFinite()) << m.timestamp;
    EXPECT_TRUE(m.accel.measurement.allFinite()) << m.timestamp;
  }
  int warnings = 0;
  for (const auto& e : capture.Entries()) {
    if (e.priority == ANDROID_LOG_WARN &&
        absl::StrContains(e.text, "with a non-finite value (1 so far).")) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
  // The loop begins with type 1, so the first drop, the one that gets logged, names that sensor.
  EXPECT_TRUE(capture.Contains(ANDROID_LOG_WARN, "Dropped a sensor event of type 1"));
}

}  // namespace
}  // namespace infrastructure
}  // namespace kx
