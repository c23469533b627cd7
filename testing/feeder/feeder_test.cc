#include "testing/feeder/feeder.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "android_stand_in/camera_device.h"
#include "android_stand_in/log_capture.h"
#include "android_stand_in/sensor_device.h"
#include "kx/infrastructure/android_data_source.h"
#include "kx/infrastructure/cameras.h"
#include "kx/infrastructure/testing/fake_external_surfaces.h"
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "platform/quarlo_hal/quarlo_device_sensors.h"
#include "testing/sequence/sequence_profile.h"

namespace replay {
namespace {

using kx::infrastructure::AndroidDataSource;
using kx::infrastructure::CameraId;

// One image as the callback saw it. The pixels are copied, so a record stays valid after the
// source lets go of its image.
struct SeenFrame {
  int32_t number;
  int32_t camera_field;
  int64_t t_ns;
  std::vector<uint8_t> y;
};

// One IMU measurement with its time in seconds; the vectors are in the IMU's axes, after the
// source's rotation, not in the axes of the file.
struct SeenImu {
  double t;
  Eigen::Vector3d gyro;
  Eigen::Vector3d accel;
};

// A session's data source on the stand-in, with every output recording what it hears.
class Session {
 public:
  explicit Session(const Sequence& sequence) {
    android_stand_in::ResetCameraDevice();
    android_stand_in::ResetSensorDevice();
    ConfigureStandInDevice(sequence);
    // As the session factory does: the provider's 100 <- 40 rotation and the profiles of the
    // configuration it was built from.
    brenvik::DeviceProfileProto profile;
    EXPECT_TRUE(DeviceProfileOf(sequence, &profile).ok());
    camera_models::CameraModelFactory<double> factory;
    brenvik::QuarloCalibrationConfig<double> config;
    EXPECT_TRUE(calibration::BuildCalibrationConfigFromDeviceProfileProto<double>(profile, factory,
                                                                                 &config));
    const calibration_provider::CalibrationProvider provider("vendorx/replay:1/1:user/keys",
                                                             config);
    EXPECT_TRUE(provider.IsValid());
    // Kept so that ExpectComplete can apply to the file's values the same rotation that the source
    // is given here.
    imu_R_android_ = provider.GetExtrinsics(brenvik::kIMUID0, brenvik::kDeviceFrame).R();
    kx::infrastructure::CameraProfiles profiles;
    EXPECT_TRUE(kx::infrastructure::CreateCameraProfiles(config, &profiles).ok());
    kx::infrastructure::SurfaceLog* log = &surfaces_;
    source_ = std::make_unique<AndroidDataSource>(
        imu_R_android_, profiles,
        std::make_unique<kx::infrastructure::Cameras>([log](auto update) {
          return std::make_unique<kx::infrastructure::FakeSurfaces>(log, update);
        }),
        std::make_unique<quarlo_hal::QuarloDeviceSensors>());
    EXPECT_TRUE(source_->Initialize().ok());
    EXPECT_TRUE(source_
                    ->SetImageOutput(CameraId::MotionTrackingMono,
                                     [this](const std::shared_ptr<const engine_data::Image2>& i) {
                                       OnImage(*i);
                                     })
                    .ok());
    // A slow consumer of the same images.
    EXPECT_TRUE(source_
                    ->SetImageOutput(CameraId::MotionTrackingMono,
                                     [this](const std::shared_ptr<const engine_data::Image2>&) {
                                       // The sleep is outside the lock; holding the mutex
                                       // meanwhile would stall the other callbacks and hide
                                       // whether the feed really waits for this consumer.
                                       std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                       std::lock_guard<std::mutex> lock(mutex_);
                                       ++slow_images_;
                                     })
                    .ok());
    EXPECT_TRUE(source_
                    ->SetImuOutput([this](const engine_data::ImuMeasurement& m) {
                      std::lock_guard<std::mutex> lock(mutex_);
                      imu_.push_back({m.timestamp, m.gyro.measurement, m.accel.measurement});
                    })
                    .ok());
    // The texture is updated before the lock is taken, so the mutex covers just the record. A
    // failed update or a frame without metadata is stored as -1, which no expected frame time
    // equals, so the comparison of the lists then fails.
    EXPECT_TRUE(source_->SetGlTextureOutput(CameraId::ColorRearFacing, [this](CameraId id) {
                         kx::infrastructure::GlTextureFrame frame;
                         util::Status s = source_->UpdateGlTexture(id, &frame);
                         std::lock_guard<std::mutex> lock(mutex_);
                         gl_.push_back(s.ok() && frame.has_metadata ? frame.timestamp_ns : -1);
                       })
                    .ok());
    EXPECT_TRUE(source_->Start().ok());
    EXPECT_TRUE(source_->SetGlTexture(CameraId::ColorRearFacing, 5).ok());
    // The reader enables its sensors on its own thread.
    while (!android_stand_in::GetSensorRecord("Accelerometer").enabled) std::this_thread::yield();
  }
  // The callbacks use the mutex and the vectors, which are declared after source_ and so are
  // destroyed before it. The source therefore has to be stopped here, while those members still
  // exist.
  ~Session() { EXPECT_TRUE(source_->Stop().ok()); }

  // Drains frames and sensor events alike. Call it before reading the records, or the last
  // callbacks may still be on their way.
  void Settle() {
    android_stand_in::FlushCameraDevice();
    android_stand_in::WaitSensorEventsRead();
  }

  const Eigen::Matrix3d& imu_R_android() const { return imu_R_android_; }
  // The accessors return copies made under the lock, so a test can walk a result while callbacks
  // go on appending.
  std::vector<SeenFrame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<SeenImu> imu() {
    std::lock_guard<std::mutex> lock(mutex_);
    return imu_;
  }
  size_t frame_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }
  size_t imu_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return imu_.size();
  }
  std::vector<int64_t> gl() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gl_;
  }
  int slow_images() {
    std::lock_guard<std::mutex> lock(mutex_);
    return slow_images_;
  }

 private:
  // Copies row by row because the stride may exceed the width. With width 4 and stride 6, row 2
  // starts at byte 12 and bytes 12 to 15 are kept. The packed result can be compared directly with
  // the PNG's pixels, and the lock is taken just for the append.
  void OnImage(const engine_data::Image2& image) {
    SeenFrame seen{image.frame_index, image.hal_camera_id, image.timestamp_ns, {}};
    for (uint32_t r = 0; r < image.height(); ++r) {
      const uint8_t* row = image.plane_data(0) + r * image.plane_row_stride(0);
      seen.y.insert(seen.y.end(), row, row + image.width());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(std::move(seen));
  }

  Eigen::Matrix3d imu_R_android_;
  // Declared before source_ so that it outlives it: the surfaces made by the source's factory hold
  // a pointer to this log.
  kx::infrastructure::SurfaceLog surfaces_;
  std::unique_ptr<AndroidDataSource> source_;
  std::mutex mutex_;
  std::vector<SeenFrame> frames_;
  std::vector<SeenImu> imu_;
  std::vector<int64_t> gl_;
  int slow_images_ = 0;
};

// EXPECT_TRUE does not leave the function, but it puts the reader's error text into the test's
// output before the value is taken.
Sequence ReadOrDie(const std::string& folder) {
  util::StatusOr<Sequence> sequence = ReadSequence(folder);
  EXPECT_TRUE(sequence.ok()) << sequence.status().ToString();
  return std::move(sequence).ValueOrDie();
}

// Everything the session heard equals the sequence: frames in order, numbered from 1, with the
// file's time and pixels; one IMU sample per line at its time with the rotated values.
void ExpectComplete(const Sequence& sequence, Session* session) {
  std::vector<SeenFrame> frames = session->frames();
  // The size assertion guards the indexing below. It returns from this helper alone, so the
  // calling test carries on after a mismatch.
  ASSERT_EQ(frames.size(), sequence.frames.size());
  GrayImage png;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].number, static_cast<int32_t>(i + 1));
    EXPECT_EQ(frames[i].camera_field, 1);
    EXPECT_EQ(frames[i].t_ns, sequence.frames[i].t_ns);
    ASSERT_TRUE(sequence.LoadFrame(i, &png).ok());
    // Compared as a plain bool, so a mismatch does not print two whole images.
    EXPECT_TRUE(frames[i].y == png.pixels);
  }
  // The second consumer of the same camera must have had each frame too, although it takes at
  // least 2 ms for each.
  EXPECT_EQ(session->slow_images(), static_cast<int>(frames.size()));
  std::vector<int64_t> gl = session->gl();
  std::vector<int64_t> expected_gl;
  for (const Frame& f : sequence.frames) expected_gl.push_back(f.t_ns);
  EXPECT_EQ(gl, expected_gl);

  std::vector<SeenImu> imu = session->imu();
  ASSERT_EQ(imu.size(), sequence.imu_samples.size());
  for (size_t i = 0; i < imu.size(); ++i) {
    SCOPED_TRACE(i);
    const ImuSample& line = sequence.imu_samples[i];
    // An exact comparison: the nanoseconds must have been turned into seconds by one double
    // multiplication, without passing through a float.
    EXPECT_EQ(imu[i].t, static_cast<double>(line.t_ns) * 1e-9);
    // Sensor events carry floats, so the file's doubles are rounded the same way first. Without
    // this the rounding, about one part in ten million, would far exceed the 1e-12 tolerance.
    const Eigen::Vector3d gyro = line.gyro.cast<float>().cast<double>();
    const Eigen::Vector3d accel = line.accel.cast<float>().cast<double>();
    EXPECT_LT((imu[i].gyro - session->imu_R_android() * gyro).norm(), 1e-12);
    EXPECT_LT((imu[i].accel - session->imu_R_android() * accel).norm(), 1e-12);
  }
}

TEST(FeederTest, FastReplayReachesEveryOutputCompleteAndInOrder) {
  const Sequence sequence = ReadOrDie(VELTRO_DEFAULT_SEQUENCE);
  Session session(sequence);
  ASSERT_TRUE(FeedSequence(sequence, FeedOptions()).ok());
  session.Settle();
  ExpectComplete(sequence, &session);
}

// Fast, each IMU line and each frame is handed over in the feed's order once every output has
// it (the slow one included): a caller may then wait there for the session to consume it.
TEST(FeederTest, FastHandsOverEachInputOnceEveryOutputHasIt) {
  const Sequence sequence = ReadOrDie(VELTRO_DEFAULT_SEQUENCE);
  Session session(sequence);
  FeedOptions options;
  size_t lines = 0, frames = 0;
  int out_of_step = 0;
  // The feeder calls this on the thread that called FeedSequence, so the counters need no lock.
  // The count is raised before the comparison because the event just taken must already be
  // recorded.
  options.taken = [&](int64_t frame) {
    if (frame < 0) {
      ++lines;
    } else {
      // Each false comparison adds one, and a frame's index must equal the number of frames taken
      // before it: the first is 0, the next 1.
      out_of_step += frame != static_cast<int64_t>(frames);
      ++frames;
    }
    // Equality catches both directions: too few records mean the hand-over came before an output
    // was done, too many mean a later event was already pushed.
    out_of_step += session.imu_count() != lines;
    out_of_step += session.frame_count() != frames;
    out_of_step += session.slow_images() != static_cast<int>(frames);
  };
  ASSERT_TRUE(FeedSequence(sequence, options).ok());
  EXPECT_EQ(lines, sequence.imu_samples.size());
  EXPECT_EQ(frames, sequence.frames.size());
  EXPECT_EQ(out_of_step, 0);
  ExpectComplete(sequence, &session);
}

// A caller's frame source replaces the PNGs frame for frame, and its error ends the feed.
TEST(FeederTest, FramesComeFromTheCallersSourceInOrder) {
  const Sequence sequence = ReadOrDie(VELTRO_DEFAULT_SEQUENCE);
  GrayImage first;
  ASSERT_TRUE(sequence.LoadFrame(0, &first).ok());
  // Failing halfway shows both sides of the error: of 10 frames, 0 to 4 arrive and number 5 ends
  // the feed.
  const size_t failing = sequence.frames.size() / 2;
  const auto source = [&](size_t f, GrayImage* image) {
    if (f == failing) return util::NotFoundError("frame gone");
    image->width = first.width;
    image->height = first.height;
    // Each frame is filled with one value taken from its index, so swapped or repeated neighbours
    // show up. The remainder stays within a byte: frame 252 is filled with 1.
    image->pixels.assign(first.pixels.size(), static_cast<uint8_t>(f % 251));
    return util::OkStatus();
  };
  Session session(sequence);
  FeedOptions options;
  options.load_frame = source;
  const util::Status fed = FeedSequence(sequence, options);
  session.Settle();
  EXPECT_EQ(fed.error_message(), "frame gone");
  const std::vector<SeenFrame> frames = session.frames();
  // Frames before the failure have all arrived and nothing after it has; the assertion also keeps
  // the loop below in range.
  ASSERT_EQ(frames.size(), failing);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].t_ns, sequence.frames[i].t_ns);
    EXPECT_TRUE(frames[i].y == std::vector<uint8_t>(first.pixels.size(), i % 251)) << i;
  }
}

// A clock that moves only when the test moves it, and tells the test every deadline the feeder
// waits for.
class ManualClock : public ReplayClock {
 public:
  explicit ManualClock(int64_t now_ns) : now_ns_(now_ns) {}
  int64_t NowNs() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_ns_;
  }
  // The deadline is recorded before blocking, as the test learns from it how far to move the
  // clock. One condition variable serves both sides, a new deadline and a new time, hence
  // notify_all. Waiting releases the mutex, so Set can get in.
  void WaitUntil(int64_t t_ns) override {
    std::unique_lock<std::mutex> lock(mutex_);
    requests_.push_back(t_ns);
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ns_ >= t_ns; });
  }
  // Deadline number `index`, or -1 once the feeder finished without asking for it.
  int64_t Deadline(size_t index) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded deadlines win over done_, so those asked for just before the end are still
    // returned. The test's deadlines are start time plus a non-negative offset, so -1 cannot be
    // mistaken for one.
    changed_.wait(lock, [&] { return requests_.size() > index || done_; });
    return requests_.size() > index ? requests_[index] : -1;
  }
  void Set(int64_t now_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Time never runs backwards: setting an earlier value keeps the current one but still wakes
    // the waiters.
    now_ns_ = std::max(now_ns_, now_ns);
    changed_.notify_all();
  }
  // Wakes a test blocked in Deadline; without it the loop would wait forever for a deadline after
  // the last event.
  void Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t now_ns_;
  std::vector<int64_t> requests_;
  bool done_ = false;
};

// Late IMU events (a sensor stack that delivers late) go out their delay after their time.
TEST(FeederTest, RealTimeReleasesEachEventAtItsTimeFromTheStart) {
  for (int64_t imu_delay_ns : {int64_t{0}, int64_t{10000000}}) {
    SCOPED_TRACE(imu_delay_ns);
    Sequence sequence = ReadOrDie(VELTRO_DEFAULT_SEQUENCE);
    // Shortens both streams to keep the run brief.
    sequence.frames.resize(10);
    sequence.imu_samples.resize(70);  // 0.35 s, beyond the tenth frame
    Session session(sequence);
    const int64_t start = 5000000000;
    // The same zero point as the feeder uses: the earlier of the two first recorded times, without
    // the IMU delay.
    const int64_t first = std::min(sequence.frames[0].t_ns, sequence.imu_samples[0].t_ns);
    ManualClock clock(start);
    FeedOptions options;
    options.real_time = true;
    options.clock = &clock;
    options.imu_delay_ns = imu_delay_ns;
    // The feed needs its own thread because WaitUntil blocks until this one moves the clock.
    std::thread feeder([&] {
      EXPECT_TRUE(FeedSequence(sequence, options).ok());
      clock.Finish();
    });
    std::vector<int64_t> deadlines;
    int64_t now = start;
    // The index asked for is the number of deadlines collected so far. While the body runs, the
    // feeder is blocked on that deadline and the clock still shows the previous one, so the state
    // checked is the one before this event goes out.
    for (int64_t deadline; (deadline = clock.Deadline(deadlines.size())) >= 0;) {
      // Frames out so far are those due by the clock's time, never a later one.
      android_stand_in::FlushCameraDevice();
      size_t due = 0;
      for (const Frame& f : sequence.frames) {
        // With a first time of 0, 10 ms exposure and 20 ms readout, a frame named 100 ms counts as
        // due once the clock shows 5.115 s.
        due += FrameAvailableAt(sequence, options, f.t_ns) - first <= now - start ? 1 : 0;
      }
      // Not an equality: when an IMU line and a frame share a release time, the IMU line goes
      // first, and at the next deadline the frame is already due but not yet pushed.
      EXPECT_LE(session.frames().size(), due);
      deadlines.push_back(deadline - start);
      clock.Set(deadline);
      now = std::max(now, deadline);
    }
    feeder.join();
    session.Settle();
    std::vector<int64_t> expected;
    for (const ImuSample& s : sequence.imu_samples) {
      expected.push_back(s.t_ns + imu_delay_ns - first);
    }
    for (const Frame& f : sequence.frames) {
      expected.push_back(FrameAvailableAt(sequence, options, f.t_ns) - first);
    }
    // Sorting the two lists together gives the order that the feeder's two-cursor merge must
    // produce, provided that each stream is in time order. The IMU delay shifts the lines against
    // the frames, so the second round interleaves them differently.
    std::stable_sort(expected.begin(), expected.end());
    EXPECT_EQ(deadlines, expected);
    ExpectComplete(sequence, &session);
  }
}

// A copy of the built-in folder without its fifth frame and with 100 ms of IMU lines cut out.
std::string DamagedFolder() {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(::testing::TempDir()) / "feeder_gap_sequence";
  // A copy left by an earlier run would make fs::copy fail on existing files.
  fs::remove_all(folder);
  fs::copy(VELTRO_DEFAULT_SEQUENCE, folder, fs::copy_options::recursive);
  // Edited by hand, it is no longer what the generator's run wrote.
  fs::remove(folder / "manifest.txt");
  std::vector<fs::path> pngs;
  for (const auto& e : fs::directory_iterator(folder / "cam0")) pngs.push_back(e.path());
  // Directory iteration has no defined order, so index 4 is the fifth frame only after sorting,
  // which relies on file names that sort in time order.
  std::sort(pngs.begin(), pngs.end());
  fs::remove(pngs[4]);
  std::ifstream in(folder / "imu.csv");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The lines are all in memory and the reader closed before the same file is opened for writing,
  // which empties it.
  in.close();
  // Removes indices 100 to 119, 20 lines of 5 ms each, well away from the start of the file so
  // that both sides of the gap keep data.
  lines.erase(lines.begin() + 100, lines.begin() + 120);
  std::ofstream out(folder / "imu.csv");
  for (const std::string& line : lines) out << line << "\n";
  return folder.string();
}

TEST(FeederTest, GapsLoseNothingElseAndBadImuEventsAreDroppedAlone) {
  const Sequence sequence = ReadOrDie(DamagedFolder());
  const Sequence full = ReadOrDie(VELTRO_DEFAULT_SEQUENCE);
  // Confirms that the folder was damaged as intended; otherwise the test could pass on an intact
  // sequence.
  ASSERT_EQ(sequence.frames.size() + 1, full.frames.size());
  ASSERT_EQ(sequence.imu_samples.size() + 20, full.imu_samples.size());
  Session session(sequence);
  ASSERT_TRUE(FeedSequence(sequence, FeedOptions()).ok());
  session.Settle();
  ExpectComplete(sequence, &session);

  // Events a folder cannot hold: a repeated and an older gyroscope time, then a good one.
  android_stand_in::ScopedLogCapture capture;
  // The capture above starts after the sequence was fed and checked, so the errors counted below
  // come from these four events.
  const int64_t last = sequence.imu_samples.back().t_ns;
  android_stand_in::PushSensorEvent(4, last, {1, 2, 3});
  android_stand_in::PushSensorEvent(4, last - 7000000, {1, 2, 3});
  // This gyroscope event is newer than the last accepted one and has an accelerometer event at the
  // same time, so the two make one measurement. It shows that the rejected events did not block
  // what follows.
  android_stand_in::PushSensorEvent(4, last + 5000000, {1, 2, 3});
  android_stand_in::PushSensorEvent(1, last + 5000000, {4, 5, 6});
  session.Settle();
  std::vector<std::string> errors;
  for (const auto& e : capture.Entries()) {
    if (e.priority == ANDROID_LOG_ERROR) errors.push_back(e.text);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(absl::StrContains(errors[0], "Received invalid timestamped measurement from gyro."));
  EXPECT_TRUE(absl::StrContains(errors[1], "Received invalid timestamped measurement from gyro."));
  std::vector<SeenImu> imu = session.imu();
  // Four events add a single measurement: the two bad gyroscope events vanish without taking a
  // neighbour along.
  ASSERT_EQ(imu.size(), sequence.imu_samples.size() + 1);
  EXPECT_EQ(imu.back().t, static_cast<double>(last + 5000000) * 1e-9);
}

}  // namespace
}  // namespace replay
