// The VIO initialiser's keyframe window, attempt range, IMU bookkeeping, structure landmarks,
// status, reseeding and keyframe log, with a scripted bundle-adjustment initialiser.

#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_initializer.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"
#include "testing/log_lines.h"
#include "testing/motion_track_emulator.h"

DECLARE_bool(should_log_keyframes);
DECLARE_string(keyframes_log_directory);

namespace visual_inertial_odometry {
namespace {

constexpr int kInfo = 4, kError = 6;
using ImuDeque =
    std::deque<engine_data::ImuMeasurement, Eigen::aligned_allocator<engine_data::ImuMeasurement>>;
using Frame = engine_data::FeatureTracksAndIMUMeasurements;

// Records each attempt; returns `result`, after running `during` inside the attempt.
class ScriptedInitializer : public small_scale_ba::InitializerInterface {
 public:
  bool Initialize(const small_scale_ba::InitializerUncertainty&,
                  const small_scale_ba::TrackMeasurements& tracks, const small_scale_ba::ImuIntervals& imu,
                  const std::vector<uint8_t>& mask, const imu_integrator::StateVector& first_state,
                  const std::vector<Eigen::VectorXd>&, const small_scale_ba::TransformationVector&) override {
    ++attempts;
    mask_seen = mask;
    first_state_seen = first_state;
    keyframes = tracks.size();
    intervals = imu.size();
    imu_seen = imu;
    if (during) during();
    // One state per keyframe, each made from the first state, whether `result` is true or not.
    // There is no real adjustment: what a test reads back from a successful start is the seed, or
    // the biases it set.
    estimate_.states.assign(tracks.size(), small_scale_ba::State());
    for (auto& s : estimate_.states) {
      s.FromIntegratorState(first_state);
      if (set_biases) {
        s.speed_and_bias.segment<3>(0) = gyro_bias;
        s.speed_and_bias.segment<3>(6) = accel_bias;
      }
    }
    return result;
  }
  const small_scale_ba::Network& seed() const override { return estimate_; }
  const small_scale_ba::Network& estimate() const override { return estimate_; }
  void SetMapLandmarks(const small_scale_ba::MapLandmarks& map) override { map_size = map.size(); }
  bool map_landmarks_consistent() const override { return true; }

  bool result = true;
  std::function<void()> during;
  int attempts = 0;
  size_t keyframes = 0, intervals = 0, map_size = 0;
  small_scale_ba::ImuIntervals imu_seen;
  std::vector<uint8_t> mask_seen;
  imu_integrator::StateVector first_state_seen;
  // The biases every estimated state gets when set.
  bool set_biases = false;
  Eigen::Vector3d gyro_bias = Eigen::Vector3d::Zero(), accel_bias = Eigen::Vector3d::Zero();

 private:
  small_scale_ba::Network estimate_;
};

// These types are local to the test and AddStructureLandmarks() accepts them, so their field names
// must fit what it reads. Entry i of feature_ids and inlier belongs to column i of the positions
// and to three columns of the covariances.
struct StructureMatches {
  Eigen::Matrix3Xd G_p_landmarks;
  Eigen::Matrix3Xd G_p_landmark_covariances;
  std::vector<int32_t> feature_ids;
  std::vector<uint8_t> inlier;
};
struct StructureData {
  std::vector<StructureMatches> camera_data;
};

// Makes `count` landmarks with consecutive ids from first_id, all marked as inliers and all at (x,
// x, x), so that a test can tell by position which call a landmark came from.
StructureData Matches(int first_id, int count, double x) {
  StructureMatches m;
  m.G_p_landmarks = Eigen::Matrix3Xd::Constant(3, count, x);
  m.G_p_landmark_covariances = Eigen::Matrix3Xd::Identity(3, 3 * count);
  for (int i = 0; i < count; ++i) {
    m.feature_ids.push_back(first_id + i);
    m.inlier.push_back(1);
  }
  return StructureData{{m}};
}

// The emulator supplies the calibration, extrinsics and intrinsics; the frames and IMU samples are
// made by hand. The buffer, clock and frame counter belong to the fixture and run on from one
// initialiser to the next, so a test that needs a fresh start resets them itself.
class VioInitializerTest : public ::testing::Test {
 protected:
  VioInitializerTest() : emulator_(testing_vio::MotionTrackEmulatorOptions{}) {}

  // Builds an initialiser around a new ScriptedInitializer. The VioInitializer takes ownership and
  // scripted_ keeps a plain pointer, so scripted_ speaks of the latest Make() and must not be used
  // once that initialiser is gone. A min_keyframes of 0 keeps the configured default.
  std::unique_ptr<VioInitializer> Make(bool use_ba = true, const Eigen::Vector3d& calibration_bias = Eigen::Vector3d::Zero(),
                                       int min_keyframes = 0) {
    InitializationConfig config = CreateInitializationConfigFromFlags();
    config.use_ba_initialization = use_ba;
    if (min_keyframes > 0) config.ba_initialization_min_keyframes = min_keyframes;
    auto scripted = std::make_unique<ScriptedInitializer>();
    scripted_ = scripted.get();
    imu_toolbox::LinearImuModel model = emulator_.calibration_provider()->GetImuModel(100);
    // The calibration's biases are replaced, so that the expected seeds are known exactly: zero
    // unless a test passes a gyroscope bias.
    model.set_default_gyro_bias(calibration_bias);
    model.set_default_accel_bias(Eigen::Vector3d::Zero());
    return std::make_unique<VioInitializer>(config, emulator_.calibration_provider(),
                                            small_scale_ba::TransformationVector{emulator_.I_T_C()},
                                            std::vector<Eigen::VectorXd>{emulator_.intrinsics()},
                                            model, std::move(scripted));
  }

  // Still IMU samples every 5 ms up to t (gyro `rate` on x from `from` on).
  void FillImu(double t, double rate = 0.0, double from = 1e9) {
    // Extends the buffer and does not rewind it: a call with an earlier t adds nothing. The first
    // sample is at 100.0, so FillImu(100.2) on an empty buffer gives 41 samples. The 1e-12 absorbs
    // the rounding of the repeated 0.005 steps, which could otherwise add one sample too many.
    while (imu_.empty() || imu_.back().timestamp < t - 1e-12) {
      engine_data::ImuMeasurement m;
      m.timestamp = imu_.empty() ? 100.0 : imu_.back().timestamp + 0.005;
      m.accel.measurement = Eigen::Vector3d(0.0, 9.8, 0.0);
      m.gyro.measurement = gyro_offset_ + Eigen::Vector3d(m.timestamp >= from ? rate : 0.0, 0.0, 0.0);
      imu_.push_back(m);
    }
  }

  // A one-camera frame whose tracks all sit at pixel (0, 0), so there is no image motion between
  // such frames. The frame counter goes up for refused frames too.
  std::shared_ptr<const Frame> MakeFrame(double t, const std::vector<int>& ids) {
    auto frame = std::make_shared<Frame>(1);
    frame->feature_measurements[0].timestamp = t;
    frame->feature_measurements[0].frame_index = frame_index_++;
    frame->feature_measurements[0].feature_ids.assign(ids.begin(), ids.end());
    frame->feature_measurements[0].measurements = Eigen::Matrix2Xd::Zero(2, static_cast<Eigen::Index>(ids.size()));
    return frame;
  }

  // One frame 33 ms after the previous with the given tracks, the IMU filled past it.
  void Add(VioInitializer* vio, const std::vector<int>& ids) {
    time_ += 1.0 / 30.0;
    FillImu(time_ + 0.02);
    vio->AddFrame(MakeFrame(time_, ids), imu_);
  }

  static std::vector<int> Range(int first, int count) {
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) ids.push_back(first + i);
    return ids;
  }

  testing_vio::MotionTrackEmulator emulator_;
  ScriptedInitializer* scripted_ = nullptr;
  ImuDeque imu_;
  Eigen::Vector3d gyro_offset_ = Eigen::Vector3d::Zero();
  // This is 50 ms after the first sample, so frames from Add() start inside the buffer, the first
  // at about 100.083.
  double time_ = 100.05;
  int frame_index_ = 0;
};

// The fourth frame opens the window. This is why the tests below add three throwaway frames before
// those they count as keyframes.
TEST_F(VioInitializerTest, FirstThreeFramesAreNotKeyframes) {
  auto vio = Make();
  android_stand_in::ScopedLogCapture capture;
  for (int i = 0; i < 3; ++i) Add(vio.get(), Range(0, 10));
  EXPECT_FALSE(vio->HasKeyframes());
  EXPECT_TRUE(testing::LoggedExactly(&capture, kInfo, "Not accepting frame as first BA keyframe."));
  Add(vio.get(), Range(0, 10));
  EXPECT_EQ(vio->sliding_window().size(), 1u);
}

TEST_F(VioInitializerTest, KeyframeRange) {
  // The newest keyframe has tracks 0 to 199 and the older ones 0 to 399, so just the first 200 run
  // through the whole window.
  auto many_after_5 = [](int newest_first) {
    return newest_first == 0 ? Range(0, 200) : Range(0, 400);
  };
  // min_keyframes 0: the default.
  const struct {
    const char* name;
    int min_keyframes;
    int keyframes;
    std::function<std::vector<int>(int newest_first)> ids;
    size_t range;
  } cases[] = {
      {"10 keyframes, 60 tracks", 0, 10, [](int) { return Range(0, 60); }, 10},
      {"10 keyframes, 49 tracks", 0, 10, [](int) { return Range(0, 49); }, 0},
      {"6 keyframes, 120 tracks", 0, 6, [](int) { return Range(0, 120); }, 0},
      {"more than 300 after the newest 5, at least 4", 4, 8, many_after_5, 5},
      // A high-resolution camera keeps 800 tracks over a few keyframes: a turn of 0.3 s
      // (4 keyframes) gives the scale too short a baseline, so the default waits for 8.
      {"more than 300 after the newest 5, default", 0, 8, many_after_5, 8},
      {"800 tracks over 7 keyframes, default", 0, 7, [](int) { return Range(0, 800); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vio = Make(true, Eigen::Vector3d::Zero(), c.min_keyframes);
    for (int i = 0; i < 3; ++i) Add(vio.get(), Range(0, 1));
    // Frames are added oldest first while ids() counts from the newest: of 8 keyframes, k = 0 asks
    // for position 7 and k = 7 for position 0.
    for (int k = 0; k < c.keyframes; ++k) Add(vio.get(), c.ids(c.keyframes - 1 - k));
    ASSERT_EQ(vio->sliding_window().size(), static_cast<size_t>(c.keyframes));
    EXPECT_EQ(vio->KeyframeRange(), c.range);
    vio->TryInitialize(false);
    EXPECT_EQ(scripted_->attempts, c.range >= 2 ? 1 : 0);
    if (c.range >= 2) {
      EXPECT_EQ(scripted_->keyframes, c.range);
      EXPECT_EQ(scripted_->intervals, c.range - 1);
    }
  }
}

// A device in front of 400 points 2-4 m away, its IMU turning by `angle` about `axis` and the
// camera moving at `velocity` along its own x axis; frames at 10 Hz, IMU at 200 Hz, both exact.
// Shaken at 15 Hz at rest, the images shift by more than the still test's pixel, but not once the
// shaking's rotation is out; a slow glide under the same shaking, each frame flagged still, is
// not still, nor is a turn on the spot.
TEST_F(VioInitializerTest, ShakingAtRestIsStillAndAGlideUnderItIsNot) {
  const double kTwoPi = 2.0 * M_PI;
  // At 10 frames per second a 15 Hz shake makes one and a half cycles between frames, so
  // successive frames catch opposite sides of it: with this phase about -0.0022 rad and +0.0022
  // rad in turn. Neighbouring images thus differ by about 0.0043 rad of rotation.
  auto shake = [&](double t) { return 0.004 * std::sin(kTwoPi * 15.0 * t + 1.0); };
  auto shake_rate = [&](double t) {
    return 0.004 * kTwoPi * 15.0 * std::cos(kTwoPi * 15.0 * t + 1.0);
  };
  const struct {
    const char* name;
    std::function<double(double)> angle, rate;  // rad, rad/s from the start
    Eigen::Vector3d axis;
    // A glide at 5 cm/s moves the camera 1.5 cm over the three intervals between four keyframes:
    // at 2 m that is a bearing change of about 0.0075 rad, at 4 m half as much.
    double velocity;  // m/s
    bool flagged_still;   // each frame by the tracker's test
    bool still;
  } cases[] = {
      {"shaken at rest", shake, shake_rate, Eigen::Vector3d(1, 1, 0).normalized(), 0.0, true, true},
      {"gliding at 5 cm/s, shaken", shake, shake_rate, Eigen::Vector3d(1, 1, 0).normalized(), 0.05,
       true, false},
      {"turning on the spot", [](double t) { return 0.3 * t; }, [](double) { return 0.3; },
       Eigen::Vector3d(1, 0, 0), 0.0, false, false},
  };
  const Eigen::Matrix3d I_R_C = emulator_.I_T_C().R();
  const Eigen::Vector3d I_p_C = emulator_.I_T_C().translation();
  const double focal = emulator_.intrinsics()(0);
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      // The remainder runs over 0 to 19, which spreads the depths over 2 to 4 m and mixes near and
      // far points across the image: i = 1, j = 0 gives 2 + 14 / 19 = 2.74 m. A translation then
      // shifts points according to their depth, which a rotation of the camera alone does not.
      const double depth = 2.0 + 2.0 * ((7 * i + 3 * j) % 20) / 19.0;
      points.push_back(I_R_C * (depth * Eigen::Vector3d(-0.6 + 0.06 * i, -0.45 + 0.045 * j, 1.0)) +
                       I_p_C);
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vio = Make();
    const double start = 100.0;
    auto G_R_I = [&](double t) {
      return Eigen::AngleAxisd(c.angle(t - start), c.axis).toRotationMatrix();
    };
    auto G_p_I = [&](double t) {
      return Eigen::Vector3d(I_R_C * Eigen::Vector3d(c.velocity * (t - start), 0, 0));
    };
    imu_.clear();
    auto fill = [&](double until) {
      while (imu_.empty() || imu_.back().timestamp < until - 1e-12) {
        engine_data::ImuMeasurement m;
        m.timestamp = imu_.empty() ? start : imu_.back().timestamp + 0.005;
        // Gravity turned into the body frame and nothing else: the IMU's own position is fixed or
        // moves at constant velocity, so there is no further acceleration to read.
        m.accel.measurement = G_R_I(m.timestamp).transpose() * Eigen::Vector3d(0.0, 9.8, 0.0);
        m.gyro.measurement = c.axis * c.rate(m.timestamp - start);
        imu_.push_back(m);
      }
    };
    Eigen::Matrix2Xd first_pixels, last_pixels;
    // Seven frames in all: k = 0 to 2 are not accepted as keyframes, and k = 3 to 6 make the
    // window of four.
    for (int k = 0; k < 3 + 4; ++k) {  // 3 frames before the first keyframe
      const double t = start + 0.05 + 0.1 * k;
      fill(t + 0.02);
      auto frame = std::make_shared<Frame>(1);
      engine_data::FeatureMeasurements& f = frame->feature_measurements[0];
      engine_data::UndistortedFeatureMeasurements& u = frame->undistorted_feature_measurements[0];
      f.timestamp = t;
      f.frame_index = frame_index_++;
      const Eigen::Index n = static_cast<Eigen::Index>(points.size());
      f.measurements.resize(2, n);
      u.undistorted_measurements.resize(2, n);
      u.valid_undistorted_measurements.assign(points.size(), 1);
      const Eigen::Matrix3d G_R_C = G_R_I(t) * I_R_C;
      const Eigen::Vector3d G_p_C = G_p_I(t) + G_R_I(t) * I_p_C;
      for (Eigen::Index i = 0; i < n; ++i) {
        f.feature_ids.push_back(static_cast<int32_t>(i));
        const Eigen::Vector3d C_x = G_R_C.transpose() * (points[static_cast<size_t>(i)] - G_p_C);
        u.undistorted_measurements.col(i) = C_x.hnormalized();
        f.measurements.col(i) = focal * C_x.hnormalized();
      }
      // Set by the case rather than worked out from the pixels, so the test can present a glide
      // that passed the tracker's frame-by-frame test.
      frame->statistics.low_parallax = c.flagged_still ? 1 : 0;
      if (k == 3) first_pixels = f.measurements;
      last_pixels = f.measurements;
      vio->AddFrame(frame, imu_);
    }
    ASSERT_EQ(vio->sliding_window().size(), 4u);
    // Four keyframes suffice for a still window; one that is not still has to wait for more, hence
    // 0.
    EXPECT_EQ(vio->KeyframeRange(), c.still ? 4u : 0u);
    EXPECT_EQ(vio->WindowStill(4), c.still);
    if (c.still) {
      // Seeded with the gyroscope's bias (0 here), not with the mean reading the shaking tilts.
      vio->TryInitialize(false);
      ASSERT_EQ(scripted_->attempts, 1);
      const Eigen::Vector3d seeded_bias =
          scripted_->first_state_seen.segment<3>(imu_integrator::kStateBg);
      // The mean reading is roughly the net rotation divided by the time: from about +0.0022 rad
      // at k = 3 to -0.0022 rad at k = 6 over 0.3 s, some 0.014 rad/s. The two limits below tell a
      // seed taken from that mean from one with the shaking removed.
      Eigen::Vector3d mean_reading = Eigen::Vector3d::Zero();
      int n = 0;
      for (const auto& interval : scripted_->imu_seen) {
        for (const auto& m : interval) {
          mean_reading += m.gyro.measurement;
          ++n;
        }
      }
      mean_reading /= n;
      EXPECT_GT(mean_reading.norm(), 0.006);
      EXPECT_LT(seeded_bias.norm(), 0.003);
      // Not still as the images are: only the shaking's rotation taken out makes it so.
      std::vector<double> shifts;
      for (Eigen::Index i = 0; i < first_pixels.cols(); ++i) {
        shifts.push_back((last_pixels.col(i) - first_pixels.col(i)).norm());
      }
      std::nth_element(shifts.begin(), shifts.begin() + shifts.size() / 2, shifts.end());
      EXPECT_GT(shifts[shifts.size() / 2], 1.0);
    }
  }
}

// A window still throughout (each keyframe after the oldest still by its own flags and the image
// not shifted across it) starts from 4 keyframes, held at rest, its gyroscope bias the mean
// reading. Slow motion passes the flags frame by frame but shifts the image across the window: it
// waits for the full window, with no bias taken from the readings. A window with one moving
// keyframe is held at rest nowhere.
TEST_F(VioInitializerTest, OnlyAWindowStillThroughoutStartsEarlyAndIsHeldAtRest) {
  // The calibration's bias is zero in this test, so a seed equal to this value must have come from
  // the readings.
  const Eigen::Vector3d gyro_bias(0.01, -0.02, 0.005);
  const struct {
    const char* name;
    // Added per keyframe, so it builds up: across four keyframes 0.2 px makes 0.6 px and 1.0 px
    // makes 3 px.
    double shift_per_keyframe;  // px
    // Of the 14 keyframes, 2 marks k = 11, inside the newest four, and 3 marks k = 10, the oldest
    // of those four.
    int moving_keyframe;        // counted from the newest; -1: none
    size_t range;
    // Holding at rest goes by the flags, while `still` also needs an image that has not shifted.
    // Slow motion is the case where the two differ.
    bool held_at_rest, still;
  } cases[] = {
      {"at rest", 0.0, -1, 4, true, true},
      {"at rest, tracks jittering", 0.2, -1, 4, true, true},
      {"slow motion", 1.0, -1, 10, true, false},
      {"one keyframe moving", 0.0, 2, 10, false, false},
      // Its flags speak of the time before the window.
      {"the oldest keyframe moving", 0.0, 3, 4, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imu_.clear();
    time_ = 100.05;
    gyro_offset_ = gyro_bias;
    auto vio = Make();
    for (int i = 0; i < 3; ++i) Add(vio.get(), Range(0, 1));
    const int keyframes = 14;  // the window keeps the newest 10, still by the IMU's test
    for (int k = 0; k < keyframes; ++k) {
      time_ += 0.1;  // the rate frames are processed at
      FillImu(time_ + 0.02);
      auto frame = std::make_shared<Frame>(1);
      frame->feature_measurements[0].timestamp = time_;
      frame->feature_measurements[0].frame_index = frame_index_++;
      const std::vector<int> ids = Range(0, 60);
      frame->feature_measurements[0].feature_ids.assign(ids.begin(), ids.end());
      frame->feature_measurements[0].measurements =
          Eigen::Matrix2Xd::Constant(2, 60, 100.0).colwise() +
          Eigen::Vector2d(c.shift_per_keyframe * k, 0.0);
      engine_data::UndistortedFeatureMeasurements& u = frame->undistorted_feature_measurements[0];
      u.undistorted_measurements = frame->feature_measurements[0].measurements / emulator_.intrinsics()(0);
      u.valid_undistorted_measurements.assign(60, 1);
      // The comparison is evaluated first: the flag is 0 for the moving keyframe and 1 for the
      // others. With moving_keyframe at -1 no k matches.
      frame->statistics.low_parallax = keyframes - 1 - k == c.moving_keyframe ? 0 : 1;
      vio->AddFrame(frame, imu_);
    }
    EXPECT_EQ(vio->KeyframeRange(), c.range);
    vio->TryInitialize(false);
    ASSERT_EQ(scripted_->attempts, 1);
    EXPECT_EQ(scripted_->mask_seen, std::vector<uint8_t>(c.range, c.held_at_rest ? 1 : 0));
    EXPECT_EQ(vio->StartedStill(), c.still);
    const Eigen::Vector3d seeded_bias = scripted_->first_state_seen.segment<3>(imu_integrator::kStateBg);
    if (c.still) {
      EXPECT_LT((seeded_bias - gyro_bias).norm(), 1e-9);
    } else {
      EXPECT_EQ(seeded_bias, Eigen::Vector3d::Zero());
    }
  }
}

TEST_F(VioInitializerTest, ImagesBeforeTheImuBufferAreRefused) {
  auto vio = Make();
  Add(vio.get(), Range(0, 10));
  // The data manager trimmed its buffer: its oldest sample is now at 100.5.
  FillImu(100.6);
  while (imu_.front().timestamp < 100.5 - 1e-6) imu_.pop_front();
  // The sample times are sums of 0.005 steps and may miss 100.5 in the last digits; the boundary
  // has to be exact for the image 1e-9 s before it and for the times printed in the message.
  imu_.front().timestamp = 100.5;
  android_stand_in::ScopedLogCapture capture;
  vio->AddFrame(MakeFrame(100.5 - 1e-9, Range(0, 10)), imu_);
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, kError,
      "Received image measurement before corresponding IMU measurement. [100.499999999 < 100.5]"));
  vio->AddFrame(MakeFrame(100.5, Range(0, 10)), imu_);
  EXPECT_EQ(capture.Entries().size(), 2u);  // the refusal and "Not accepting frame ..."
}

TEST_F(VioInitializerTest, FirstFrameAtTheBufferEndsAndRepeatedTimesDoNotFail) {
  for (bool at_newest : {false, true}) {
    SCOPED_TRACE(at_newest);
    auto vio = Make();
    FillImu(100.2);
    const double t = at_newest ? imu_.back().timestamp : imu_.front().timestamp;
    vio->AddFrame(MakeFrame(t, Range(0, 10)), imu_);
    vio->AddFrame(MakeFrame(t, Range(0, 10)), imu_);  // repeated time: nothing to accumulate
    FillImu(100.4);
    vio->AddFrame(MakeFrame(100.3, Range(0, 10)), imu_);
  }
  // A zero accelerometer difference keeps the previous orientation.
  auto vio = Make();
  FillImu(100.2);
  for (auto& m : imu_) m.accel.measurement.setZero();
  vio->AddFrame(MakeFrame(100.1, Range(0, 10)), imu_);
  EXPECT_EQ(vio->initial_state().head<4>(), Eigen::Vector4d(0, 0, 0, 1));
}

TEST_F(VioInitializerTest, FramesBetweenSamplesCountEachSampleOnce) {
  // A phone's camera and IMU clocks are not aligned: every frame falls between two samples, and
  // the sample after it belongs to the next frame's interval.
  auto vio = Make();
  const double t0 = 100.1012;
  FillImu(t0 + 1.0);
  vio->AddFrame(MakeFrame(t0, Range(0, 10)), imu_);
  double t = t0;
  for (int i = 0; i < 20; ++i) {
    t += 1.0 / 30.0;
    vio->AddFrame(MakeFrame(t, Range(0, 10)), imu_);
  }
  double first_after = 0.0;
  for (const auto& m : imu_) {
    if (m.timestamp > t0) {
      first_after = m.timestamp;
      break;
    }
  }
  // The stillness detector's clock starts at its first sample and ends at the last frame.
  EXPECT_NEAR(vio->stationarity_detector().time(), t - first_after, 1e-9);
}

TEST_F(VioInitializerTest, ViolentRotationEmptiesTheWindow) {
  // The two rates lie either side of the limit compared with below, 4.712 rad/s or 270 degrees per
  // second.
  for (double rate : {4.7, 4.8}) {
    SCOPED_TRACE(rate);
    auto vio = Make();
    imu_.clear();
    time_ = 100.05;
    for (int i = 0; i < 6; ++i) Add(vio.get(), Range(0, 10));
    ASSERT_EQ(vio->sliding_window().size(), 3u);
    time_ += 1.0 / 30.0;
    // The spin starts 10 ms before the frame, so a couple of fast samples fall into its interval
    // after a still stretch.
    FillImu(time_ + 0.02, rate, time_ - 0.01);
    vio->AddFrame(MakeFrame(time_, Range(0, 10)), imu_);
    // Above the limit the window is emptied and the new frame is not kept either; below it the
    // frame becomes the fourth keyframe.
    EXPECT_EQ(vio->sliding_window().size(), rate > 4.71238898038469 ? 0u : 4u);
  }
}

TEST_F(VioInitializerTest, StructureLandmarks) {
  auto vio = Make();
  for (int i = 0; i < 3; ++i) Add(vio.get(), Range(0, 1));
  for (int k = 0; k < 10; ++k) Add(vio.get(), Range(0, 60));
  vio->AddStructureLandmarks(Matches(0, 3, 1.0));
  vio->AddStructureLandmarks(Matches(2, 1, 7.0));  // id 2 again
  ASSERT_EQ(vio->structure_landmarks().size(), 3u);
  EXPECT_EQ(vio->structure_landmarks().at(2).position, Eigen::Vector3d::Constant(7.0));

  // 500 held (most of them not tracked in the window): pruned before the next are added.
  vio->AddStructureLandmarks(Matches(1000, 497, 1.0));
  // The sum is 3 + 497 = 500. This call did not prune, because three were held when it came; the
  // next one finds 500 and drops the ids not tracked in the window, leaving 0, 1 and 2 and then
  // adding 10, four in all.
  ASSERT_EQ(vio->structure_landmarks().size(), 500u);
  vio->AddStructureLandmarks(Matches(10, 1, 1.0));
  EXPECT_EQ(vio->structure_landmarks().size(), 4u);

  // Either side of the 25 tracked landmarks needed for a map: with 24 none are handed to the
  // adjustment, and the 30 untracked ones do not make up the number.
  for (int tracked : {24, 25}) {
    SCOPED_TRACE(tracked);
    auto fresh = Make();
    for (int i = 0; i < 3; ++i) Add(fresh.get(), Range(0, 1));
    for (int k = 0; k < 10; ++k) Add(fresh.get(), Range(0, 60));
    fresh->AddStructureLandmarks(Matches(0, tracked, 1.0));
    fresh->AddStructureLandmarks(Matches(5000, 30, 1.0));  // never tracked: pruned at the attempt
    fresh->TryInitialize(false);
    EXPECT_EQ(scripted_->map_size, tracked == 24 ? 0u : 25u);
  }
}

TEST_F(VioInitializerTest, StatusAcrossAttempts) {
  {
    SCOPED_TRACE("BA off");
    auto vio = Make(false);
    // With the adjustment off there is nothing to wait for: one state is on offer from
    // construction, and Reset() leads back to the same finished status.
    EXPECT_EQ(vio->status(), VioInitializer::kFinishedInitializing);
    EXPECT_EQ(vio->GetSlidingWindowStateEstimates().size(), 1u);
    vio->Reset();
    EXPECT_EQ(vio->status(), VioInitializer::kFinishedInitializing);
  }
  auto vio = Make();
  EXPECT_DEATH(vio->GetSlidingWindowStateEstimates(),
               "GetSlidingWindowStateEstimates\\(\\) is only available if SSBA has finished.");
  for (int i = 0; i < 3; ++i) Add(vio.get(), Range(0, 1));
  for (int k = 0; k < 10; ++k) Add(vio.get(), Range(0, 60));
  {
    SCOPED_TRACE("Reset during the attempt");
    int status_inside = -1;
    // Reset() inside an attempt must not pull the window away from under it: the status stays
    // kInitializing, and the next block still finds ten keyframes although no frame is added in
    // between.
    scripted_->during = [&]() {
      vio->Reset();
      status_inside = vio->status();
    };
    vio->TryInitialize(false);
    EXPECT_EQ(status_inside, VioInitializer::kInitializing);
    // The callback refers to a local of this block and must not outlive it.
    scripted_->during = nullptr;
  }
  {
    SCOPED_TRACE("failed attempt");
    scripted_->result = false;
    android_stand_in::ScopedLogCapture capture;
    vio->TryInitialize(false);
    EXPECT_TRUE(testing::LoggedExactly(&capture, kError,
                                       "Initializer's BA failed to produce a valid output!"));
    EXPECT_EQ(vio->status(), VioInitializer::kNotInitialized);
    // A failure keeps the window, so another attempt can follow without collecting keyframes
    // again, as the success block does.
    EXPECT_EQ(vio->sliding_window().size(), 10u);
    EXPECT_DEATH(vio->processed_images(), "only available if SSBA has finished");
  }
  {
    SCOPED_TRACE("success");
    scripted_->result = true;
    vio->TryInitialize(false);
    EXPECT_EQ(vio->status(), VioInitializer::kFinishedInitializing);
    EXPECT_EQ(vio->GetSlidingWindowStateEstimates().size(), 10u);
    EXPECT_EQ(vio->processed_images().size(), 10u);
    EXPECT_EQ(vio->imu_measurements_between_images().size(), 9u);
    EXPECT_TRUE(vio->IsMapBasedInitialization());
    vio->Reset();
    EXPECT_EQ(vio->status(), VioInitializer::kNotInitialized);
    EXPECT_FALSE(vio->IsMapBasedInitialization());
  }
}

// The bundle adjustment integrates without intrinsics: it gets the samples corrected by the
// profile's (biases kept), and its biases go back to the raw samples' units for the filter, which
// gets the raw samples and corrects them itself.
TEST_F(VioInitializerTest, IntrinsicsAreAppliedOnceForTheBundleAdjustment) {
  imu_toolbox::LinearImuModel model = emulator_.calibration_provider()->GetImuModel(100);
  model.set_gyro_scale(Eigen::Vector3d(1.02, 0.98, 1.01));
  model.set_gyro_misalignment(Eigen::Vector3d(0.005, -0.003, 0.004));
  model.set_accel_scale(Eigen::Vector3d(0.98, 1.02, 1.0));
  model.set_accel_misalignment(Eigen::Vector3d(-0.005, 0.002, 0.005));
  const Eigen::Vector3d b0_g(0.01, -0.02, 0.005), b0_a(0.1, 0.05, -0.08);
  model.set_default_gyro_bias(b0_g);
  model.set_default_accel_bias(b0_a);
  const Eigen::Matrix3d M_g = model.GyroIntrinsicMatrix(), M_a = model.AccelIntrinsicMatrix();
  // Make() is not used because it overwrites the default biases and keeps the emulator's own
  // scales; scripted_ stays null in this test.
  auto scripted = std::make_unique<ScriptedInitializer>();
  ScriptedInitializer* ba = scripted.get();
  VioInitializer vio(CreateInitializationConfigFromFlags(), emulator_.calibration_provider(),
                     small_scale_ba::TransformationVector{emulator_.I_T_C()},
                     std::vector<Eigen::VectorXd>{emulator_.intrinsics()}, model,
                     std::move(scripted));
  // The adjustment finds the raw samples' biases b as b0 + M (b - b0) in its own units.
  const Eigen::Vector3d b_g(0.02, 0.01, -0.01), b_a(-0.05, 0.2, 0.1);
  ba->set_biases = true;
  // A raw sample r is corrected to b0 + M (r - b0), so a raw bias b shows up as b0 + M (b - b0).
  // For a single axis with a factor of 1.02 this is 0.01 + 1.02 * (0.02 - 0.01) = 0.0202.
  ba->gyro_bias = b0_g + M_g * (b_g - b0_g);
  ba->accel_bias = b0_a + M_a * (b_a - b0_a);
  for (int i = 0; i < 3; ++i) Add(&vio, Range(0, 1));
  for (int k = 0; k < 10; ++k) Add(&vio, Range(0, 60));
  vio.TryInitialize(false);
  ASSERT_EQ(vio.status(), VioInitializer::kFinishedInitializing);

  const Eigen::Vector3d raw_accel(0.0, 9.8, 0.0);  // FillImu's, gyroscope zero
  const small_scale_ba::ImuIntervals& raw = vio.imu_measurements_between_images();
  ASSERT_EQ(raw.size(), ba->imu_seen.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    ASSERT_EQ(raw[i].size(), ba->imu_seen[i].size());
    for (size_t j = 0; j < raw[i].size(); ++j) {
      EXPECT_LT((raw[i][j].accel.measurement - raw_accel).norm(), 1e-12);
      EXPECT_LT(raw[i][j].gyro.measurement.norm(), 1e-12);
      EXPECT_LT((ba->imu_seen[i][j].accel.measurement - (M_a * (raw_accel - b0_a) + b0_a)).norm(),
                1e-12);
      EXPECT_LT((ba->imu_seen[i][j].gyro.measurement - (M_g * -b0_g + b0_g)).norm(), 1e-12);
    }
  }
  // The conversion must be undone to get back the b that the scripted values were made from; left
  // as they are, the biases would be off by (M - I)(b - b0).
  for (const imu_integrator::StateVector& x : vio.GetSlidingWindowStateEstimates()) {
    EXPECT_LT((x.segment<3>(imu_integrator::kStateBg) - b_g).norm(), 1e-12);
    EXPECT_LT((x.segment<3>(imu_integrator::kStateBa) - b_a).norm(), 1e-12);
  }
}

TEST_F(VioInitializerTest, SeedWithLastGoodEstimates) {
  const double deg = M_PI / 180.0;
  const geometry_toolbox::TypedTransformation<double> I_T_C = emulator_.I_T_C();
  // The calibrated extrinsics shifted along x by dp metres and turned by dtheta radians.
  auto moved = [&](double dp, double dtheta) {
    geometry_toolbox::TypedTransformation<double> t = I_T_C;
    *t.mutable_translation() += Eigen::Vector3d(dp, 0, 0);
    *t.mutable_quaternion() = geometry_toolbox::QuaternionMultiplication(
        geometry_toolbox::AngleAxisToQuaternion(Eigen::Vector4d(dtheta, 0, 0, 1)), t.quaternion());
    return t;
  };
  const char* kBiases = "Saved last good bias estimates are too large, use values from calibration file.";
  const char* kExtrinsics =
      "Saved last good IMU-to-camera extrinsics is not consistent with calibration file, use values "
      "from calibration file.";
  const struct {
    const char* name;
    Eigen::Vector3d b_g, b_a;
    double dp, dtheta;
    // Null when the estimates are to be adopted. The cases sit either side of the limits: 5.9 and
    // 6.1 deg/s, 0.79 and 0.81 for the accelerometer, 0.099 and 0.11 m, 0.99 and 1.1 degrees.
    const char* info;
  } cases[] = {
      {"within", Eigen::Vector3d(5.9 * deg, 0, 0), Eigen::Vector3d(0, 0.79, 0), 0.099, 0.99 * deg, nullptr},
      {"gyro 6.1 deg/s", Eigen::Vector3d(6.1 * deg, 0, 0), Eigen::Vector3d(0, 0.1, 0), 0, 0, kBiases},
      {"accel 0.81", Eigen::Vector3d(deg, 0, 0), Eigen::Vector3d(0.81, 0, 0), 0, 0, kBiases},
      {"0.11 m", Eigen::Vector3d(deg, 0, 0), Eigen::Vector3d(0, 0.1, 0), 0.11, 0, kExtrinsics},
      {"1.1 deg", Eigen::Vector3d(deg, 0, 0), Eigen::Vector3d(0, 0.1, 0), 0, 1.1 * deg, kExtrinsics},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vio = Make();
    android_stand_in::ScopedLogCapture capture;
    // The accelerometer bias comes first, the reverse of the order in the table.
    vio->SeedWithLastGoodEstimates(c.b_a, c.b_g, moved(c.dp, c.dtheta));
    const bool adopted = c.info == nullptr;
    if (c.info) EXPECT_TRUE(testing::LoggedExactly(&capture, kInfo, c.info));
    // All or nothing: one value out of range rejects the biases and the extrinsics together. Each
    // row has non-zero biases, so adopted ones cannot be mistaken for the calibration's zeros.
    EXPECT_EQ(vio->initial_state().segment<3>(imu_integrator::kStateBg) == c.b_g, adopted);
    EXPECT_EQ(vio->initial_state().segment<3>(imu_integrator::kStateBa) == c.b_a, adopted);
    // With dp at 0 the moved translation equals the calibrated one, so the comparison holds even
    // when the estimates are refused.
    EXPECT_EQ(vio->I_T_C_vector()[0].translation() == moved(c.dp, c.dtheta).translation(),
              adopted || c.dp == 0.0);
  }
  // A calibration with a gyroscope bias of its own wins over saved estimates, although these are
  // well inside the limits: 0.01 rad/s is about 0.6 deg/s, and the shift is 1 cm.
  auto calibrated = Make(true, Eigen::Vector3d(0.001, 0, 0));
  calibrated->SeedWithLastGoodEstimates(Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(0.01, 0, 0),
                                        moved(0.01, 0));
  EXPECT_EQ(calibrated->initial_state().segment<3>(imu_integrator::kStateBg),
            Eigen::Vector3d(0.001, 0, 0));
  EXPECT_EQ(calibrated->I_T_C_vector()[0].translation(), I_T_C.translation());
}

TEST_F(VioInitializerTest, KeyframeIndexLog) {
  // mkdtemp() writes the directory's name over the X's, so this has to be a writable array.
  char pattern[] = "/tmp/vio_initializer_test_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  const bool old_log = FLAGS_should_log_keyframes;
  const std::string old_directory = FLAGS_keyframes_log_directory;
  FLAGS_should_log_keyframes = true;
  // The usable directory comes last, so that no file from it is lying there while the first two
  // rounds check that none was written.
  for (const std::string& d : {std::string(""), directory + "/missing", directory}) {
    SCOPED_TRACE(d);
    FLAGS_keyframes_log_directory = d;
    // Indices restart at 0, so the three frames before the first keyframe take 0 to 2 and the ten
    // keyframes 3 to 12.
    frame_index_ = 0;
    auto vio = Make();
    for (int i = 0; i < 3; ++i) Add(vio.get(), Range(0, 1));
    for (int k = 0; k < 10; ++k) Add(vio.get(), Range(0, 60));
    // A failed attempt keeps the window, so one more frame and a second attempt can follow: 13
    // comes in and 3 drops out.
    scripted_->result = false;
    vio->TryInitialize(false);
    Add(vio.get(), Range(0, 60));
    vio->TryInitialize(false);
    std::ifstream file(directory + "/key_frame_indices.txt");
    EXPECT_EQ(file.good(), d == directory);
    if (d == directory) {
      std::stringstream text;
      text << file.rdbuf();
      // One line per attempt, failed ones included.
      EXPECT_EQ(text.str(), "3 4 5 6 7 8 9 10 11 12 \n4 5 6 7 8 9 10 11 12 13 \n");
    }
  }
  // The flags are global to the process and would affect later tests. The file is removed before
  // the directory, since rmdir() takes empty directories only.
  FLAGS_should_log_keyframes = old_log;
  FLAGS_keyframes_log_directory = old_directory;
  unlink((directory + "/key_frame_indices.txt").c_str());
  rmdir(directory.c_str());
}

}  // namespace
}  // namespace visual_inertial_odometry
