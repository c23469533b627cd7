/*
 * Collects camera frames and IMU samples into a sliding window of keyframes and turns its newest
 * part into starting states through a small bundle adjustment. AddFrame cuts the IMU stream at
 * frame times and fills the window; TryInitialize picks how many keyframes to use and hands them
 * to Attempt, which stores the states, images and raw IMU intervals that the getters give out once
 * the status is finished. The biases in initial_state_ are the reference for correcting readings
 * and for converting estimated biases back, so both directions have to see the same values. With
 * bundle adjustment switched off, the constructor reports a finished state at once.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_initializer.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "base/commandlineflags/commandlineflags.h"
#include "base/engine_data/vio_state_types.h"
#include "base/generic/files.h"
#include "base/generic/timer.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/engine_data/imu_sample_gap.h"
#include "base/logging/logging.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/odometry/motion_initialization/motion_initialization.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"

// Takes effect only if keyframes_log_directory exists when the initializer is constructed, since
// that is when the file is opened.
DEFINE_bool(should_log_keyframes, false,
            "Write the frame indices of each initialisation attempt's keyframes to a file.");
DEFINE_string(keyframes_log_directory, "",
              "Directory of the initialisation's keyframe index file.");

namespace visual_inertial_odometry {
namespace {

using ImuDeque =
    std::deque<engine_data::ImuMeasurement, Eigen::aligned_allocator<engine_data::ImuMeasurement>>;

constexpr int kRejectedFirstFrames = 3;
constexpr size_t kReservedSamples = 100;
// Times closer than this count as the same instant, both when skipping samples already taken and
// when deciding whether a sample falls on the frame.
constexpr double kTimeEpsilon = 1e-6;  // s
// Both limits apply to single axes of the raw reading, not to its length: (12, 12, 12) has a norm
// of about 20.8 and still passes the limit of 17.
constexpr double kMaxAccelerometerReading = 17.0;            // m/s^2 per axis
constexpr double kMaxGyroscopeReading = 4.71238898038469;    // rad/s per axis, 270 deg/s
constexpr double kStaleFrameNanos = 0.3e9;
// Used twice: as the least number of tracks for a full window in KeyframeRange, and as the least
// number of shared tracks for a median in MedianWindowShifts. Changing it moves both.
constexpr int kMinTracksForFullWindow = 50;
constexpr int kEnoughTracks = 300;
constexpr size_t kMinStructureLandmarks = 25;
constexpr double kMaxSavedGyroBiasSquared = 0.01096622711232151;  // (6 deg/s)^2
constexpr double kMaxSavedAccelBiasSquared = 0.64;                // (0.8 m/s^2)^2
constexpr double kMaxExtrinsicTranslationChange = 0.1;            // m
constexpr double kMaxExtrinsicRotationChange = 0.017453292519943295;  // 1 deg
constexpr double kZeroBias = 1e-12;
// A window still throughout is fixed by the IMU at rest (gravity, zero velocity, gyroscope bias):
// it needs no more keyframes than the fewest an attempt takes.
constexpr size_t kStillWindowKeyframes = 4;
// px: the median shift of the tracks shared by a still window's oldest and newest keyframes. At
// rest tracks stay within a fraction of a pixel (on a vibrating machine, once the shaking's
// rotation is out: as they are they shifted up to 1.4 px); 3 cm/s for 0.3 s at 3 m moves them
// 2.5 px at a phone's focal length.
constexpr double kMaxStillImageShift = 1.0;

// Turns a rotation vector (axis times angle) into a matrix. The negated comparison catches a NaN
// angle as well as zero; both give the identity instead of a division by a useless angle.
Eigen::Matrix3d RotationOf(const Eigen::Vector3d& rotation_vector) {
  const double angle = rotation_vector.norm();
  if (!(angle > 0.)) return Eigen::Matrix3d::Identity();
  return Eigen::AngleAxisd(angle, rotation_vector / angle).toRotationMatrix();
}


}  // namespace

VioInitializer::VioInitializer(
    const InitializationConfig& config,
    std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
    const small_scale_ba::TransformationVector& I_T_C_vector,
    const std::vector<Eigen::VectorXd>& camera_intrinsic_parameters,
    const imu_toolbox::LinearImuModel& imu_model,
    std::unique_ptr<small_scale_ba::InitializerInterface> initializer)
    : config_(config),
      provider_(std::move(provider)),
      I_T_C_vector_(I_T_C_vector),
      camera_intrinsic_parameters_(camera_intrinsic_parameters),
      initializer_(std::move(initializer)) {
  // The members are checked, not the parameters, because provider and initializer have been moved
  // from by now.
  CHECK(provider_ != nullptr);
  CHECK(initializer_ != nullptr);
  CHECK_EQ(I_T_C_vector_.size(), camera_intrinsic_parameters_.size());
  CHECK(!I_T_C_vector.empty());
  CHECK_LE(static_cast<int>(I_T_C_vector.size()), engine_data::kNumberOfCameras);
  current_imu_measurement_vector_between_KFs_.reserve(kReservedSamples);
  initial_state_.setZero();
  // setZero leaves a quaternion of length zero, which is no rotation. This makes it the identity,
  // with the scalar part last.
  initial_state_.segment<4>(imu_integrator::kStateQ) << 0, 0, 0, 1;
  initial_state_.segment<3>(imu_integrator::kStateBg) = imu_model.default_gyro_bias();
  initial_state_.segment<3>(imu_integrator::kStateBa) = imu_model.default_accel_bias();
  gyro_intrinsics_ = imu_model.GyroIntrinsicMatrix();
  accel_intrinsics_ = imu_model.AccelIntrinsicMatrix();
  if (config_.use_ba_initialization.value()) {
    // Opening truncates the file, so it holds the attempts of one initializer only. Without the
    // directory keyframe_log_ stays null, which Attempt tests before writing.
    if (generic::DirectoryExists(FLAGS_keyframes_log_directory)) {
      keyframe_log_ = std::make_unique<generic::PlainFileLogger>(
          FLAGS_keyframes_log_directory + "/key_frame_indices.txt",
          std::ios_base::out | std::ios_base::trunc);
    }
  } else {
    // There is nothing to wait for without bundle adjustment: the calibration's biases and the
    // identity orientation serve as the single estimate, and the state getter works immediately.
    sliding_window_state_estimates_.assign(1, initial_state_);
    initializer_status_ = kFinishedInitializing;
  }
}

VioInitializer::~VioInitializer() = default;

// Applies the scale and misalignment matrices about the calibration bias and adds that bias back,
// so a later subtraction of the same bias leaves matrix * (reading - bias). With scale 1.01 and
// bias 0.01, a reading of 0.11 becomes 1.01 * 0.10 + 0.01 = 0.111.
engine_data::ImuMeasurement VioInitializer::Corrected(const engine_data::ImuMeasurement& m) const {
  engine_data::ImuMeasurement c = m;
  const Eigen::Vector3d b_g = initial_state_.segment<3>(imu_integrator::kStateBg);
  const Eigen::Vector3d b_a = initial_state_.segment<3>(imu_integrator::kStateBa);
  c.gyro.measurement = gyro_intrinsics_ * (m.gyro.measurement - b_g) + b_g;
  c.accel.measurement = accel_intrinsics_ * (m.accel.measurement - b_a) + b_a;
  return c;
}

void VioInitializer::RawBiases(imu_integrator::StateVector* x) const {
  const Eigen::Vector3d b0_g = initial_state_.segment<3>(imu_integrator::kStateBg);
  const Eigen::Vector3d b0_a = initial_state_.segment<3>(imu_integrator::kStateBa);
  const Eigen::Vector3d b_g = x->segment<3>(imu_integrator::kStateBg);
  const Eigen::Vector3d b_a = x->segment<3>(imu_integrator::kStateBa);
  x->segment<3>(imu_integrator::kStateBg) = b0_g + gyro_intrinsics_.inverse() * (b_g - b0_g);
  x->segment<3>(imu_integrator::kStateBa) = b0_a + accel_intrinsics_.inverse() * (b_a - b0_a);
}

// Takes the rate the stationarity detector saw at rest as a gyroscope bias. The detector is fed
// corrected readings, so the rate passes through RawBiases first. On false, b_g is left untouched.
bool VioInitializer::RestGyroBias(Eigen::Vector3d* b_g) const {
  Eigen::Vector3d rate;
  if (!stationarity_detector_.RestGyroscope(&rate)) return false;
  imu_integrator::StateVector x = initial_state_;
  x.segment<3>(imu_integrator::kStateBg) = rate;
  RawBiases(&x);
  const Eigen::Vector3d b0_g = initial_state_.segment<3>(imu_integrator::kStateBg);
  const double variance = GyroBiasPriorVariance(b0_g, config_.initial_gyro_bias_sigma.value());
  const Eigen::Vector3d rest = x.segment<3>(imu_integrator::kStateBg);
  // The squared form of a three sigma test on the worst axis. A larger offset from the reference
  // is too unlikely for a bias and is refused.
  if ((rest - b0_g).cwiseAbs2().maxCoeff() > 9.0 * variance) return false;
  *b_g = rest;
  return true;
}

// Adds one frame, timed by its first camera, together with the IMU samples since the previous one.
// The deque may overlap what earlier calls delivered, as samples already taken are skipped. Frames
// that precede the deque, repeat a time or bring no newer sample are dropped without touching the
// window.
void VioInitializer::AddFrame(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& features,
    const ImuDeque& imu_data) {
  const auto& feature_measurements = features;
  CHECK(feature_measurements);
  CHECK(!imu_data.empty());
  CHECK(!feature_measurements->feature_measurements.empty());
  const double t = features->feature_measurements[0].timestamp;
  if (t < imu_data.front().timestamp) {
    LOG(ERROR) << std::setprecision(13)
               << "Received image measurement before corresponding IMU measurement. [" << t
               << " < " << imu_data.front().timestamp << "]";
    return;
  }
  if (current_imu_measurement_vector_between_KFs_.empty()) {
    if (imu_data.back().timestamp < t) {
      LOG(ERROR) << std::setprecision(13) << "Imu measurements given don't cover image timestamp. ["
                 << t << " not in (" << imu_data.front().timestamp << " "
                 << imu_data.back().timestamp << ")]";
      return;
    }
    // Finds the last sample not later than the frame. With samples at 0.00, 0.01 and 0.02 and a
    // frame at 0.014, before stops at 1 and the reading is interpolated between samples 1 and 2.
    size_t before = 0;
    while (before + 1 < imu_data.size() && imu_data[before + 1].timestamp <= t) ++before;
    // An image exactly at a sample (the newest included) is primed with that sample.
    if (imu_data[before].timestamp == t || before + 1 == imu_data.size()) {
      current_imu_measurement_vector_between_KFs_.push_back(imu_data[before]);
    } else {
      current_imu_measurement_vector_between_KFs_.push_back(
          engine_data::InterpolateImuMeasurement(imu_data[before], imu_data[before + 1], t));
    }
  } else if (!AccumulateImu(t, imu_data)) {
    return;  // nothing new since the last frame (a repeated frame time)
  }

  // The buffer holds raw readings, so bias and intrinsics are taken out here. This gives the
  // specific force at the frame time, from which the orientation is levelled; frames rejected
  // below refresh it too.
  const Eigen::Vector3d a =
      accel_intrinsics_ * (current_imu_measurement_vector_between_KFs_.back().accel.measurement -
                           initial_state_.segment<3>(imu_integrator::kStateBa));
  // A zero specific force has no direction: the previous orientation stays.
  if (a.squaredNorm() > 0.) {
    initial_state_.segment<4>(imu_integrator::kStateQ) = GravityAlignedRotation(*provider_, a);
  }

  // Rejected frames leave the IMU buffer and the shake accumulators running, so the first accepted
  // keyframe carries the samples since the very first frame. Attempt does not use the interval of
  // its oldest keyframe.
  if (rejected_frames_ < kRejectedFirstFrames) {
    LOG(INFO) << "Not accepting frame as first BA keyframe.";
    ++rejected_frames_;
    return;
  }
  Keyframe keyframe;
  keyframe.imu_measurements = std::move(current_imu_measurement_vector_between_KFs_);
  // A moved-from vector has unspecified contents, so it is cleared before reuse. The last sample
  // is then put back: consecutive intervals share their boundary sample, and AccumulateImu needs a
  // non-empty buffer to start from.
  current_imu_measurement_vector_between_KFs_.clear();
  current_imu_measurement_vector_between_KFs_.reserve(kReservedSamples);
  current_imu_measurement_vector_between_KFs_.push_back(keyframe.imu_measurements.back());
  keyframe.features = features;
  keyframe.shake_rotation = shake_rotation_;
  keyframe.slow_gyro_integral = slow_gyro_integral_;
  keyframe.slow_gyro_span = slow_gyro_span_;
  // Restarted here so that each keyframe carries only what has gathered since the previous one.
  shake_rotation_.setIdentity();
  slow_gyro_integral_.setZero();
  slow_gyro_span_ = 0.;
  // Image statistics and IMU have to agree: a slow glide can fool one, a distant scene the other.
  keyframe.low_parallax =
      features->statistics.low_parallax && stationarity_detector_.IsStationary();
  bool violent = false;
  bool hole = false;  // samples missing: no window may span the interval
  for (size_t i = 0; i < keyframe.imu_measurements.size(); ++i) {
    const engine_data::ImuMeasurement& m = keyframe.imu_measurements[i];
    violent = violent || m.accel.measurement.cwiseAbs().maxCoeff() > kMaxAccelerometerReading ||
              m.gyro.measurement.cwiseAbs().maxCoeff() > kMaxGyroscopeReading;
    hole = hole || (i > 0 && engine_data::IsImuSampleGap(keyframe.imu_measurements[i - 1].timestamp,
                                                         m.timestamp));
  }
  sliding_window_.push_back(std::move(keyframe));
  if (sliding_window_.size() > static_cast<size_t>(config_.ba_initialization_max_keyframes.value())) {
    sliding_window_.pop_front();
  }
  // The keyframe just pushed goes as well, so the next window starts with the following frame. The
  // IMU buffer keeps its boundary sample and carries on.
  if (violent || hole) sliding_window_.clear();
}

// Appends the samples after the last buffered one up to frame time t, closing with an interpolated
// one if needed. With the buffer ending at 0.100, samples at 0.105, 0.110 and 0.115 and t = 0.112,
// it takes two samples with steps of 0.005 and an interpolated one with a step of 0.002. Returns
// false if t is not later than the buffer or the deque holds nothing newer.
bool VioInitializer::AccumulateImu(double t, const ImuDeque& imu_data) {
  CHECK(!current_imu_measurement_vector_between_KFs_.empty())
      << "Programmer mistake. Current imu measurement vector must be primed with a single "
         "measurement when the system is first coming online.";
  double b = current_imu_measurement_vector_between_KFs_.back().timestamp;
  if (t < b + kTimeEpsilon) return false;
  auto imu_iterator = imu_data.begin();
  while (imu_iterator != imu_data.end() && imu_iterator->timestamp < b + kTimeEpsilon) ++imu_iterator;
  if (imu_iterator == imu_data.end()) return false;
  for (; imu_iterator != imu_data.end() && imu_iterator->timestamp < t + kTimeEpsilon;
       ++imu_iterator) {
    // The buffer stores the raw sample, while the detector and the shake rotation get the
    // corrected one. Storing corrected readings would make Attempt correct them a second time.
    current_imu_measurement_vector_between_KFs_.push_back(*imu_iterator);
    const engine_data::ImuMeasurement c = Corrected(*imu_iterator);
    // Has to come before AccumulateShakeRotation, which asks the detector for the low-passed rate
    // with this sample included.
    stationarity_detector_.AddSample(c.accel.measurement, c.gyro.measurement,
                                     imu_iterator->timestamp - b);
    AccumulateShakeRotation(c.gyro.measurement, imu_iterator->timestamp - b);
    b = imu_iterator->timestamp;
  }
  if (imu_iterator != imu_data.end() && std::abs(b - t) > kTimeEpsilon) {
    CHECK(!current_imu_measurement_vector_between_KFs_.empty());
    current_imu_measurement_vector_between_KFs_.push_back(engine_data::InterpolateImuMeasurement(
        current_imu_measurement_vector_between_KFs_.back(), *imu_iterator, t));
    // Up to the frame time only: the sample after it is the next frame's first, and counted
    // here too it would be taken twice, its interval with it.
    const engine_data::ImuMeasurement c = Corrected(current_imu_measurement_vector_between_KFs_.back());
    stationarity_detector_.AddSample(c.accel.measurement, c.gyro.measurement, t - b);
    AccumulateShakeRotation(c.gyro.measurement, t - b);
  }
  return true;
}

void VioInitializer::AccumulateShakeRotation(const Eigen::Vector3d& gyro, double dt) {
  // The part of the rate above the stationarity detector's low-pass: a machine's shaking, not
  // the bias nor hand motion.
  Eigen::Vector3d slow;
  // Until the detector has a low-passed rate, the shaking counts as zero and the rotation stays as
  // it is.
  const bool filtered = stationarity_detector_.LowPassedGyroscope(&slow);
  const Eigen::Vector3d rate = filtered ? Eigen::Vector3d(gyro - slow) : Eigen::Vector3d::Zero();
  if (dt > 0.) {
    // Trapezoidal step: rates of 0.2 and 0.4 rad/s over 0.005 s turn it by 0.3 * 0.005 = 0.0015
    // rad. Multiplying on the right chains the steps in time order, so the result maps the current
    // IMU frame to the one at the previous keyframe.
    shake_rotation_ = shake_rotation_ * RotationOf(0.5 * (rate + last_shake_rate_) * dt);
    if (filtered) {
      slow_gyro_integral_ += slow * dt;
      // Counts only the time the filter covered, so integral over span is a true mean rate even if
      // the filter started in mid-interval.
      slow_gyro_span_ += dt;
    }
  }
  last_shake_rate_ = rate;
}

// Median pixel shift of the first camera's tracks between the oldest and newest of the last count
// keyframes: once as the images are, once with the shaking's rotation taken out. The outputs are
// meaningful only on true, since raw may already be written when the second median fails.
bool VioInitializer::MedianWindowShifts(size_t count, double* raw, double* shaken) const {
  if (count < 2 || sliding_window_.size() < count) return false;
  const size_t first = sliding_window_.size() - count;
  Eigen::Matrix3d I0_R_I = Eigen::Matrix3d::Identity();
  // Starts after the oldest keyframe, because each shake_rotation covers the interval leading up
  // to its own keyframe.
  for (size_t i = first + 1; i < sliding_window_.size(); ++i) {
    I0_R_I = I0_R_I * sliding_window_[i].shake_rotation;
  }
  const Eigen::Matrix3d I_R_C = I_T_C_vector_[0].R();
  // The rotation is known between IMU frames, so it is wrapped in the extrinsic rotation to act on
  // camera rays. Index 0 is the plain comparison, index 1 the one with the shaking removed.
  const Eigen::Matrix3d C0_R_C[2] = {
      I_R_C.transpose() * Eigen::Matrix3d::Identity() * I_R_C,
      I_R_C.transpose() * I0_R_I * I_R_C};
  const double focal = camera_intrinsic_parameters_[0](0);
  const engine_data::FeatureTracksAndIMUMeasurements& oldest = *sliding_window_[first].features;
  const engine_data::FeatureTracksAndIMUMeasurements& newest = *sliding_window_.back().features;
  const engine_data::UndistortedFeatureMeasurements& oldest_points =
      oldest.undistorted_feature_measurements[0];
  const engine_data::UndistortedFeatureMeasurements& newest_points =
      newest.undistorted_feature_measurements[0];
  const std::vector<int32_t>& oldest_ids = oldest.feature_measurements[0].feature_ids;
  const std::vector<int32_t>& newest_ids = newest.feature_measurements[0].feature_ids;
  // A measurement without an entry in the flag vector counts as invalid, which also guards the
  // index.
  auto valid = [](const engine_data::UndistortedFeatureMeasurements& points, size_t k) {
    return k < points.valid_undistorted_measurements.size() &&
           points.valid_undistorted_measurements[k] != 0;
  };
  std::unordered_map<int32_t, Eigen::Index> newest_column;
  for (size_t k = 0; k < newest_ids.size(); ++k) {
    if (valid(newest_points, k)) newest_column[newest_ids[k]] = static_cast<Eigen::Index>(k);
  }
  std::vector<double> shifts[2];
  for (size_t k = 0; k < oldest_ids.size(); ++k) {
    if (!valid(oldest_points, k)) continue;
    const auto it = newest_column.find(oldest_ids[k]);
    if (it == newest_column.end()) continue;
    for (int m = 0; m < 2; ++m) {
      const Eigen::Vector3d in_oldest =
          C0_R_C[m] * newest_points.undistorted_measurements.col(it->second).homogeneous();
      // A ray turned behind the oldest camera has no image point. It is dropped for this measure
      // alone, so the two lists can differ in length.
      if (in_oldest.z() <= 0.) continue;
      shifts[m].push_back(
          focal * (in_oldest.hnormalized() -
                   oldest_points.undistorted_measurements.col(static_cast<Eigen::Index>(k)))
                      .norm());
    }
  }
  double* medians[2] = {raw, shaken};
  for (int m = 0; m < 2; ++m) {
    std::vector<double>& v = shifts[m];
    if (static_cast<int>(v.size()) < kMinTracksForFullWindow) return false;
    // Partial sorting is enough for a median. For an even count this takes the upper of the two
    // middle values: index 25 of 50.
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    *medians[m] = v[v.size() / 2];
  }
  return true;
}

// True if the keyframes after the oldest one are flagged low parallax and the smaller of the two
// median shifts is within the limit. Too few shared tracks mean false, so stillness has to be
// shown, not assumed.
bool VioInitializer::WindowStill(size_t count) const {
  if (count < 2 || sliding_window_.size() < count) return false;
  // Each keyframe's flags speak of the interval up to it: the oldest one's, of the time before
  // the window (at the start, of frames whose rotation was taken out with an uncalibrated bias).
  const size_t first = sliding_window_.size() - count;
  for (size_t i = first + 1; i < sliding_window_.size(); ++i) {
    if (!sliding_window_[i].low_parallax) return false;
  }
  // Either measure holds a glide's shift in full: the shaking's rotation taken out removes only
  // what turns faster than hand motion, and the low-pass behind it lags the slow sway of a
  // machine at rest, so that at times the images as they are shift less.
  double raw = 0., shaken = 0.;
  if (!MedianWindowShifts(count, &raw, &shaken)) return false;
  return std::min(raw, shaken) <= kMaxStillImageShift;
}

// Returns how many of the newest keyframes an attempt should use, or 0 for not yet. Take a minimum
// of 5 and a maximum of 10: 320 long tracks after 4 keyframes give 5, 120 tracks over 10 keyframes
// give 10, and 120 tracks over 8 give 0.
size_t VioInitializer::KeyframeRange() const {
  const size_t min_keyframes = static_cast<size_t>(config_.ba_initialization_min_keyframes.value());
  const size_t max_keyframes = static_cast<size_t>(config_.ba_initialization_max_keyframes.value());
  const int len = config_.ba_min_track_length_for_landmarks.value();
  CHECK_GT(min_keyframes, 0u);
  // Tested before the size check below, as a still window may start with fewer keyframes than the
  // configured minimum.
  if (min_keyframes > kStillWindowKeyframes && WindowStill(kStillWindowKeyframes)) {
    return kStillWindowKeyframes;
  }
  if (sliding_window_.size() < min_keyframes) return 0;
  std::unordered_map<int, int> counts;
  int m = 0;
  size_t c = 0;
  // Walks from newest to oldest and stops once more than kEnoughTracks are found, which keeps the
  // window as short as the tracks allow.
  for (auto it = sliding_window_.rbegin(); it != sliding_window_.rend() && m <= kEnoughTracks; ++it) {
    for (const auto& camera : it->features->feature_measurements) {
      for (int32_t id : camera.feature_ids) {
        // Equality, not >=, so an id adds to m once, at the moment it reaches the required length.
        // Each camera's sighting counts separately.
        if (++counts[id] == len) ++m;
      }
    }
    ++c;
  }
  if (m >= kMinTracksForFullWindow && c == max_keyframes) return max_keyframes;
  if (m >= kEnoughTracks) return std::max(c, min_keyframes);
  return 0;
}

// Runs one attempt if the window is ready. Afterwards the status is finished or not initialized;
// kInitializing lasts only while Attempt runs and turns away nested calls.
void VioInitializer::TryInitialize(bool skip_stale_frames) {
  if (initializer_status_ == kInitializing) return;
  // Withdraws an earlier result as well: even if this call returns without an attempt, the getters
  // that require a finished status will fail their CHECK.
  initializer_status_ = kNotInitialized;
  const size_t range = KeyframeRange();
  // At least two keyframes are needed for one IMU interval between images.
  if (range < 2) return;
  if (skip_stale_frames) {
    CHECK(!sliding_window_.empty());
    CHECK(!sliding_window_.back().features->feature_measurements.empty());
    // The age is taken on the monotonic clock, so creation_time_ns has to come from that clock
    // too. A newest frame older than 0.3 s skips the attempt.
    const int64_t age = generic::MonotonicClockNanos() -
                        sliding_window_.back().features->feature_measurements[0].creation_time_ns;
    if (static_cast<double>(age) > kStaleFrameNanos) return;
  }
  initializer_status_ = kInitializing;
  Attempt(range);
}

// Runs the adjustment on the newest range_selection keyframes and stores its result or, on
// failure, falls back to initial_state_. The images and intervals of the attempt are kept in both
// cases.
void VioInitializer::Attempt(size_t range_selection) {
  CHECK_GE(sliding_window_.size(), range_selection);
  CHECK_GE(range_selection, 2u);
  processed_images_.clear();
  imu_measurements_between_images_.clear();
  std::vector<uint8_t> mask;
  // The oldest keyframe adds its image but not its interval, which lies before the window. Four
  // keyframes thus give four images and three intervals, with interval i between images i and i +
  // 1.
  for (size_t i = sliding_window_.size() - range_selection; i < sliding_window_.size(); ++i) {
    const Keyframe& k = sliding_window_[i];
    if (!processed_images_.empty()) imu_measurements_between_images_.push_back(k.imu_measurements);
    processed_images_.push_back(k.features);
    mask.push_back(k.low_parallax ? 1 : 0);
  }
  if (FLAGS_should_log_keyframes && keyframe_log_ != nullptr) {
    for (const auto& features : processed_images_) {
      CHECK(!features->feature_measurements.empty());
      *keyframe_log_ << features->feature_measurements[0].frame_index << " ";
    }
    *keyframe_log_ << "\n";
    keyframe_log_->Flush();
  }
  // A still window is held at rest throughout, its oldest keyframe too (that one's flags speak of
  // the time before the window). Otherwise keyframes are held at rest only in a window flagged
  // throughout: where some keyframes move, the flagged ones are a slow, smooth stretch of the
  // same motion (it passes each keyframe's own test), and holding a moving device still bends
  // the biases to fit.
  const bool still = WindowStill(range_selection);
  // Flags 1, 1, 0, 1, 1 in a moving window become all zero. A window flagged throughout whose
  // images shift by more than the limit keeps its ones, though it is not treated as still below.
  if (still) {
    std::fill(mask.begin(), mask.end(), 1);
  } else if (!std::all_of(mask.begin(), mask.end(), [](uint8_t flag) { return flag != 0; })) {
    std::fill(mask.begin(), mask.end(), 0);
  }
  PruneStructureLandmarks(&structure_landmarks_);
  // Too few landmarks are withheld altogether: 24 give an empty map, 25 are passed on. Pruning
  // comes first so that lost tracks do not count towards the limit.
  initializer_->SetMapLandmarks(structure_landmarks_.size() < kMinStructureLandmarks
                                    ? small_scale_ba::MapLandmarks()
                                    : structure_landmarks_);
  small_scale_ba::InitializerUncertainty uncertainty;
  uncertainty.pixel_sigma = 1.0;
  uncertainty.gyro_bias_variance = InitialGyroBiasVariance(
      initial_state_.segment<3>(imu_integrator::kStateBg), config_.initial_gyro_bias_sigma.value());
  uncertainty.accel_bias_variance = InitialAccelBiasVariance(
      initial_state_.segment<3>(imu_integrator::kStateBa), config_.initial_accel_bias_sigma.value());
  // A copy, because imu_measurements_between_images() hands out the raw readings after the
  // attempt.
  small_scale_ba::ImuIntervals corrected = imu_measurements_between_images_;
  for (engine_data::ImuMeasurementVector& interval : corrected) {
    for (engine_data::ImuMeasurement& m : interval) m = Corrected(m);
  }
  // The first interval starts at the oldest image of the window, whereas AddFrame last levelled
  // the orientation at the newest. The starting state belongs to the oldest image, so it is
  // levelled again here.
  const Eigen::Vector3d accel = corrected.front().front().accel.measurement -
                                initial_state_.segment<3>(imu_integrator::kStateBa);
  if (accel.squaredNorm() > 0.) {
    initial_state_.segment<4>(imu_integrator::kStateQ) = GravityAlignedRotation(*provider_, accel);
  }
  // A copy, so the bias averaged at rest stays out of initial_state_. Changing the reference there
  // would make RawBiases undo a different correction from the one applied above.
  imu_integrator::StateVector first_state = initial_state_;
  if (still) {
    // At rest the gyroscope reads its bias and the accelerometer gravity: averaged over the
    // window they seed the adjustment (one sample's shake would tilt it), as the window's images
    // cannot tell a constant rotation rate from a bias over so short a span.
    Eigen::Vector3d gyro_sum = Eigen::Vector3d::Zero();
    Eigen::Vector3d accel_sum = Eigen::Vector3d::Zero();
    int n = 0;
    for (const engine_data::ImuMeasurementVector& interval : corrected) {
      for (const engine_data::ImuMeasurement& m : interval) {
        gyro_sum += m.gyro.measurement;
        accel_sum += m.accel.measurement;
        ++n;
      }
    }
    // The mean reading is off by the shaking's rotation across the window over its span (on a
    // vibrating machine 0.01 rad/s over 0.3 s, and the filter drifted 8 cm from it); the
    // low-passed rate leaves the shaking out.
    Eigen::Vector3d slow_integral = Eigen::Vector3d::Zero();
    double slow_span = 0.;
    // Skips the oldest keyframe, whose integral covers the time before the window. Three intervals
    // of 0.001 rad over 0.1 s each give 0.003 / 0.3 = 0.01 rad/s.
    for (size_t i = sliding_window_.size() - range_selection + 1; i < sliding_window_.size(); ++i) {
      slow_integral += sliding_window_[i].slow_gyro_integral;
      slow_span += sliding_window_[i].slow_gyro_span;
    }
    if (n > 0) {
      // Without any filtered time the plain mean of the readings stands in, which also avoids a
      // division by zero.
      first_state.segment<3>(imu_integrator::kStateBg) =
          slow_span > 0. ? Eigen::Vector3d(slow_integral / slow_span) : Eigen::Vector3d(gyro_sum / n);
      const Eigen::Vector3d mean_accel =
          accel_sum / n - initial_state_.segment<3>(imu_integrator::kStateBa);
      if (mean_accel.squaredNorm() > 0.) {
        first_state.segment<4>(imu_integrator::kStateQ) =
            GravityAlignedRotation(*provider_, mean_accel);
      }
    }
  }
  const bool ok =
      initializer_->Initialize(uncertainty, processed_images_, corrected, mask, first_state,
                               camera_intrinsic_parameters_, I_T_C_vector_);
  if (ok) {
    const small_scale_ba::Network& estimate = initializer_->estimate();
    // The refined extrinsics replace the current ones and become the starting point for a later
    // attempt and for MedianWindowShifts.
    for (size_t i = 0; i < I_T_C_vector_.size(); ++i) I_T_C_vector_[i] = estimate.I_T_C[i];
    CHECK_EQ(estimate.num_frames(), processed_images_.size());
    sliding_window_state_estimates_.clear();
    sliding_window_velocity_covariances_ = estimate.velocity_covariances;
    // Covariances are matched to states by position, so a list of another length is discarded
    // instead of being paired wrongly.
    if (sliding_window_velocity_covariances_.size() != estimate.states.size()) {
      sliding_window_velocity_covariances_.clear();
    }
    for (const small_scale_ba::State& s : estimate.states) {
      // The adjustment worked on corrected readings, but callers get raw intervals. Converting the
      // biases keeps the two consistent.
      sliding_window_state_estimates_.push_back(s.ToIntegratorState());
      RawBiases(&sliding_window_state_estimates_.back());
    }
    started_still_ = still;
    initializer_status_ = kFinishedInitializing;
  } else {
    LOG(ERROR) << "Initializer's BA failed to produce a valid output!";
    sliding_window_state_estimates_.assign(1, initial_state_);
    initializer_status_ = kNotInitialized;
  }
}

// Returns a reference whose contents the next attempt replaces. After a successful adjustment
// there is one state for each entry of processed_images(), in the same order.
const VioInitializer::StateVectors& VioInitializer::GetSlidingWindowStateEstimates() const {
  CHECK(initializer_status_ == StatusCode::kFinishedInitializing)
      << "GetSlidingWindowStateEstimates() is only available if SSBA has finished.";
  return sliding_window_state_estimates_;
}

const small_scale_ba::TrackMeasurements& VioInitializer::processed_images() const {
  CHECK(initializer_status_ == StatusCode::kFinishedInitializing)
      << "GetSlidingWindowStateEstimates() is only available if SSBA has finished.";
  return processed_images_;
}

// Raw readings, to be used with the biases of the state estimates. Neighbouring intervals share
// their boundary sample.
const small_scale_ba::ImuIntervals& VioInitializer::imu_measurements_between_images() const {
  CHECK(initializer_status_ == StatusCode::kFinishedInitializing)
      << "GetSlidingWindowStateEstimates() is only available if SSBA has finished.";
  return imu_measurements_between_images_;
}

// Unlike the getters above, this and WindowAlignedToLandmarks answer false before a result exists
// instead of failing a CHECK.
bool VioInitializer::IsMapBasedInitialization() const {
  if (initializer_status_ != kFinishedInitializing) return false;
  return initializer_->map_landmarks_consistent();
}

bool VioInitializer::WindowAlignedToLandmarks() const {
  return initializer_status_ == kFinishedInitializing && initializer_->last_attempt_aligned();
}

const std::vector<Eigen::Matrix3d>& VioInitializer::WindowVelocityCovariances() const {
  CHECK(initializer_status_ == StatusCode::kFinishedInitializing)
      << "WindowVelocityCovariances() is only available if SSBA has finished.";
  return initializer_->velocity_covariances();
}

// Drops landmarks whose id no camera observes in any keyframe of the whole sliding window, not
// just of the part selected for an attempt. An empty window would therefore drop them all. erase
// returns the next iterator, which keeps the loop valid.
void VioInitializer::PruneStructureLandmarks(small_scale_ba::MapLandmarks* structure_landmarks) const {
  CHECK_NOTNULL(structure_landmarks);
  std::unordered_set<int> tracked;
  for (const Keyframe& k : sliding_window_) {
    for (const auto& camera : k.features->feature_measurements) {
      tracked.insert(camera.feature_ids.begin(), camera.feature_ids.end());
    }
  }
  for (auto it = structure_landmarks->begin(); it != structure_landmarks->end();) {
    it = tracked.count(it->first) ? std::next(it) : structure_landmarks->erase(it);
  }
}

// Inserts a landmark or overwrites the one with the same id, discarding its observations. It takes
// part in an attempt only if its id is still tracked then and enough others remain.
void VioInitializer::AddStructureLandmark(int feature_id, const Eigen::Vector3d& position,
                                          const Eigen::Matrix3d& covariance,
                                          bool weigh_by_covariance) {
  small_scale_ba::MapLandmark& landmark = structure_landmarks_[feature_id];
  landmark.observations.clear();
  landmark.position = position;
  landmark.covariance = covariance;
  landmark.weigh_by_covariance = weigh_by_covariance;
}

// Adopts saved biases and first-camera extrinsics together or not at all. Biases already set take
// precedence, so after non-zero ones have been seeded a second call changes nothing. Samples fed
// to the stationarity detector earlier were corrected with the old reference.
void VioInitializer::SeedWithLastGoodEstimates(
    const Eigen::Vector3d& b_a_saved, const Eigen::Vector3d& b_g_saved,
    const geometry_toolbox::TypedTransformation<double>& I_T_C_saved) {
  const bool calibration_has_biases =
      initial_state_.segment<3>(imu_integrator::kStateBg).cwiseAbs().maxCoeff() > kZeroBias ||
      initial_state_.segment<3>(imu_integrator::kStateBa).cwiseAbs().maxCoeff() > kZeroBias;
  if (calibration_has_biases) return;
  // Limits on the length of the whole vector, unlike the per-axis limits on readings. A gyroscope
  // bias of 0.06 on each axis gives 0.0108 and passes; (0.07, 0.07, 0.05) gives 0.0123 and is
  // refused.
  if (b_g_saved.squaredNorm() > kMaxSavedGyroBiasSquared ||
      b_a_saved.squaredNorm() > kMaxSavedAccelBiasSquared) {
    LOG(INFO) << "Saved last good bias estimates are too large, use values from calibration file.";
    return;
  }
  double p_error = 0.0, theta_error = 0.0;
  geometry_toolbox::ErrorBetweenTwoTransformation(I_T_C_saved, I_T_C_vector_[0], &p_error,
                                                  &theta_error);
  if (p_error > kMaxExtrinsicTranslationChange || theta_error > kMaxExtrinsicRotationChange) {
    LOG(INFO) << "Saved last good IMU-to-camera extrinsics is not consistent with calibration "
                 "file, use values from calibration file.";
    return;
  }
  initial_state_.segment<3>(imu_integrator::kStateBg) = b_g_saved;
  initial_state_.segment<3>(imu_integrator::kStateBa) = b_a_saved;
  I_T_C_vector_[0] = I_T_C_saved;
}

// Resets the status only. The window, IMU buffer, landmarks, biases and count of rejected frames
// stay, so the next TryInitialize can start from the keyframes already gathered. While an attempt
// runs it does nothing.
void VioInitializer::Reset() {
  if (initializer_status_ == kInitializing) return;
  initializer_status_ =
      config_.use_ba_initialization.value() ? kNotInitialized : kFinishedInitializing;
}

// Builds the initializer from the calibration. The order of camera_ids sets the camera index used
// throughout, and the first one supplies frame times and image shifts. An empty list, or more
// cameras than kNumberOfCameras, fails the constructor's CHECKs.
std::unique_ptr<VioInitializer> CreateVioInitializer(
    const InitializationConfig& config,
    std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
    const std::vector<int>& camera_ids) {
  CHECK(provider != nullptr);
  const imu_toolbox::LinearImuModel model = provider->GetImuModel(brenvik::kImuId);
  const imu_integrator::ImuIntegrator integrator =
      small_scale_ba::MakeInitializationIntegrator(*provider);
  auto initializer =
      std::make_unique<small_scale_ba::BundleAdjustmentInitializer>(integrator, provider, camera_ids);
  small_scale_ba::TransformationVector I_T_C_vector;
  std::vector<Eigen::VectorXd> intrinsics;
  // Filling both lists in one loop keeps extrinsics and intrinsics at the same index, as the
  // constructor requires.
  for (int id : camera_ids) {
    I_T_C_vector.push_back(
        provider->GetExtrinsics(brenvik::kIMUID0, static_cast<brenvik::SensorFrameId>(id)));
    intrinsics.push_back(provider->GetCameraModel(id).params());
  }
  return std::make_unique<VioInitializer>(config, provider, I_T_C_vector, intrinsics, model,
                                          std::move(initializer));
}

}  // namespace visual_inertial_odometry
