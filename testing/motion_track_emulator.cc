/*
 * Generates the input of a visual-inertial tracker from a known trajectory: noisy IMU samples,
 * landmarks, and frames of feature tracks with descriptors. The constructor does the sequential
 * work from one seeded generator, as biases drift from sample to sample, and stores samples,
 * biases, frame times and hand-over indices. Frames are built on request from generators seeded
 * per frame and per landmark, so their measurements do not depend on the order of the calls.
 * Samples, landmarks and sightings all take their poses from TruthAt, which keeps the two kinds of
 * measurement consistent.
 */
#include "testing/motion_track_emulator.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include <Eigen/Geometry>

#include "base/engine_data/timestamp_constants.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace testing_vio {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

constexpr double kFirstFrameDelay = 0.05;  // s after the first IMU sample
constexpr double kRampDuration = 0.5;      // s from rest to full hand-held motion
constexpr double kLowParallaxTranslation = 1e-3;  // m between frames
// Landmarks nearer than this along the camera's z axis, or behind it, are skipped, which also
// keeps the division by depth away from zero.
constexpr double kMinDepth = 0.1;

// Time warp from rest into motion: tau' rises from 0 to 1 over the ramp with a smootherstep, so
// position, velocity and acceleration stay continuous.
void Warp(double t, double rest, double* tau, double* rate, double* acceleration) {
  // Rate and acceleration are the first and second time derivatives of tau; since u is time
  // divided by the ramp, tau carries that factor and the acceleration divides by it. Halfway up,
  // at u = 0.5, the rate is 0.5 and the acceleration 3.75. At u = 1 tau is 0.25 s, where the
  // linear branch takes over, so a change to one polynomial needs matching changes to the others.
  const double u = (t - rest) / kRampDuration;
  if (u <= 0.0) {
    *tau = *rate = *acceleration = 0.0;
  } else if (u < 1.0) {
    *tau = kRampDuration * (std::pow(u, 6) - 3.0 * std::pow(u, 5) + 2.5 * std::pow(u, 4));
    *rate = 6.0 * std::pow(u, 5) - 15.0 * std::pow(u, 4) + 10.0 * std::pow(u, 3);
    *acceleration = (30.0 * std::pow(u, 4) - 60.0 * std::pow(u, 3) + 30.0 * u * u) / kRampDuration;
  } else {
    *tau = 0.5 * kRampDuration + (t - rest - kRampDuration);
    *rate = 1.0;
    *acceleration = 0.0;
  }
}

// Normalising three independent normal draws favours no direction, unlike normalising a point
// drawn from a cube.
Eigen::Vector3d RandomDirection(std::mt19937_64* random) {
  std::normal_distribution<double> n(0.0, 1.0);
  return Eigen::Vector3d(n(*random), n(*random), n(*random)).normalized();
}

}  // namespace

// The order of the steps matters twice. The landmark loop already calls TruthAt and
// GlobalFromCamera, so the camera's pose must be set before it. And one generator is used
// throughout, so an added, removed or moved draw changes each value drawn after it for the same
// seed.
MotionTrackEmulator::MotionTrackEmulator(const MotionTrackEmulatorOptions& options) : options_(options) {
  // Camera 0 looks out of the back of the device: x right, y down, z away from the screen.
  Eigen::Matrix3d I_R_C = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
  // The rotation is a half turn about x: the camera's viewing axis (0, 0, 1) becomes (0, 0, -1) in
  // the IMU frame. The translation is the camera's position in that frame, in metres.
  I_T_C_ = Transformation(geometry_toolbox::RotationMatrixToQuaternion(I_R_C),
                          Eigen::Vector3d(0.03, 0.01, -0.005));
  intrinsics_.resize(5);
  // In the order of the model name passed to the factory below: two focal lengths, the principal
  // point, then the distortion parameter w.
  intrinsics_ << 380.0, 380.0, 320.0, 240.0, 0.93;

  std::mt19937_64 random(options_.seed * 0x9E3779B97F4A7C15ull + 17);
  // Landmarks in front of the camera at random moments of the sequence.
  std::uniform_real_distribution<double> when(options_.start_time_s,
                                              options_.start_time_s + options_.duration_s);
  // x and y are normalised image coordinates that the depth scales: x = 0.65 at depth 2 lies 1.3 m
  // to the side. Each landmark is thus in front of the camera at one moment at least.
  std::uniform_real_distribution<double> x(-0.65, 0.65), y(-0.5, 0.5), depth(1.5, 5.0);
  for (int i = 0; i < options_.num_landmarks; ++i) {
    const Transformation G_T_C = GlobalFromCamera(when(random));
    const double d = depth(random);
    landmarks_.push_back(G_T_C * (Eigen::Vector3d(x(random), y(random), 1.0) * d));
  }

  // IMU samples with white noise and random-walk biases.
  const replay::NoiseParameters noise = replay::NoiseOf(options_.imu_noise);
  const double rate = options_.imu_rate_hz;
  const double dt = 1.0 / rate;
  std::normal_distribution<double> n(0.0, 1.0);
  Eigen::Vector3d b_g = RandomDirection(&random) * noise.initial_gyro_bias;
  Eigen::Vector3d b_a = RandomDirection(&random) * noise.initial_accel_bias;
  Eigen::Vector3d calibrated_b_g = Eigen::Vector3d::Zero(), calibrated_b_a = Eigen::Vector3d::Zero();
  // A negative error leaves the calibrated bias at zero, as if it had never been calibrated, while
  // zero makes it exact. Switching it on consumes draws, so the sample noise changes as well.
  if (options_.calibration_gyro_bias_error >= 0.0) {
    calibrated_b_g = b_g + RandomDirection(&random) * options_.calibration_gyro_bias_error;
  }
  if (options_.calibration_accel_bias_error >= 0.0) {
    calibrated_b_a = b_a + RandomDirection(&random) * options_.calibration_accel_bias_error;
  }
  brenvik::QuarloCalibrationConfig<double> calibration;
  calibration.id_to_camera[0] = camera_models::CameraModelFactory<double>().BuildCameraModel(
      "calibu_fu_fv_u0_v0_w", intrinsics_, width_, height_);
  CHECK(calibration.id_to_camera[0] != nullptr);
  calibration.id_to_camera[0]->set_shutter_readout_time(options_.readout_time_s);
  // The calibration states the phone preset's noise whatever preset the samples use, so a
  // tracker's noise model can differ from the noise it meets.
  const replay::NoiseParameters phone = replay::NoiseOf(replay::NoisePreset::kPhone);
  imu_toolbox::LinearImuModel model;
  model.set_default_gyro_bias(calibrated_b_g);
  model.set_default_accel_bias(calibrated_b_a);
  *model.mutable_noise_terms() << phone.gyro_noise, phone.gyro_walk, phone.accel_noise,
      phone.accel_walk;
  model.set_gyro_scale(options_.gyro_scale);
  model.set_gyro_misalignment(options_.gyro_misalignment);
  model.set_accel_scale(options_.accel_scale);
  model.set_accel_misalignment(options_.accel_misalignment);
  calibration.id_to_imu[brenvik::kImuId] = model;
  // The samples below are distorted with matrices taken from the calibrated model itself, so the
  // calibration describes scale and misalignment exactly.
  const Eigen::Matrix3d gyro_M = model.GyroScaleMisalignmentMatrix();
  const Eigen::Matrix3d accel_M = model.AccelScaleMisalignmentMatrix();
  calibration.a_T_b_map[brenvik::kIMUID0][brenvik::kCameraIDMotionTrackingPrimary] = I_T_C_;
  calibration.a_T_b_map[brenvik::kIMUID0][brenvik::kDeviceFrame] = Transformation();
  calibration.a_T_b_map[brenvik::kDeviceFrame][brenvik::kOpenGlFrame] = Transformation();
  // Built once the calibration is complete. Sightings takes its camera model from this provider,
  // so it cannot be called earlier.
  provider_ = std::make_shared<calibration_provider::CalibrationProvider>("", calibration);

  // Global z points up. At rest the accelerometer therefore reads plus gravity along the up
  // direction, since the sample takes acceleration minus this vector.
  const Eigen::Vector3d G_g(0.0, 0.0, -replay::DefaultGravity());
  // Both ends count: 2 s at 200 Hz gives 401 samples.
  const int count = static_cast<int>(std::floor(options_.duration_s * rate)) + 1;
  for (int k = 0; k < count; ++k) {
    const double t = options_.start_time_s + k * dt;
    const TruthSample s = TruthAt(t);
    const Eigen::Matrix3d I_R_G = geometry_toolbox::QuaternionToRotationMatrix(s.I_q_G);
    engine_data::ImuMeasurement m;
    m.timestamp = t;
    const Eigen::Vector3d white_g(n(random), n(random), n(random));
    const Eigen::Vector3d white_a(n(random), n(random), n(random));
    // Noise densities become per-sample deviations by the square root of the rate, a factor of
    // about 14.1 at 200 Hz. The bias walks below scale with the square root of the period instead,
    // so that their growth over time does not depend on the rate.
    m.gyro.measurement = gyro_M * s.I_omega + b_g + white_g * noise.gyro_noise * std::sqrt(rate);
    m.accel.measurement =
        accel_M * (I_R_G * (s.G_a_I - G_g)) + b_a + white_a * noise.accel_noise * std::sqrt(rate);
    m.gyro.timestamp = m.accel.timestamp = t;
    imu_.push_back(m);
    // Stored before the walk advances, so entry k is the bias contained in sample k.
    gyro_bias_.push_back(b_g);
    accel_bias_.push_back(b_a);
    b_g += Eigen::Vector3d(n(random), n(random), n(random)) * noise.gyro_walk * std::sqrt(dt);
    b_a += Eigen::Vector3d(n(random), n(random), n(random)) * noise.accel_walk * std::sqrt(dt);
  }
  const double frame_period = 1.0 / options_.camera_rate_hz;
  // Frames keep 50 ms away from both ends, so there are samples before the first one and after the
  // last.
  for (double t = options_.start_time_s + kFirstFrameDelay;
       t < imu_.back().timestamp - kFirstFrameDelay; t += frame_period) {
    frame_times_.push_back(t);
  }
  size_t last = 0;
  for (size_t i = 0; i < frame_times_.size(); ++i) {
    // The index stops at the first sample at or after the hand-over time, or at the last sample.
    // With samples every 5 ms from zero and a hand-over at 0.062 s it is 13, the sample at 0.065
    // s. It is not reset between frames because hand-over times increase.
    const double hand_over = ImuHandOverTime(i);
    while (last + 1 < imu_.size() && imu_[last].timestamp < hand_over) ++last;
    last_handed_sample_.push_back(last);
  }

  if (options_.new_track_id_after_loss) {
    // Losses so far per landmark, and whether it was seen in the previous frame.
    std::vector<int> losses(landmarks_.size(), 0);
    std::vector<char> seen(landmarks_.size(), 0), seen_now(landmarks_.size(), 0);
    std::vector<int> indices;
    std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> pixels, undistorted;
    for (size_t i = 0; i < frame_times_.size(); ++i) {
      // Frame calls Sightings again and pairs its results with these ids by position. That holds
      // because both calls for a frame return the same list in the same order.
      Sightings(i, &indices, &pixels, &undistorted);
      std::fill(seen_now.begin(), seen_now.end(), 0);
      std::vector<int32_t> ids;
      for (const int j : indices) {
        seen_now[static_cast<size_t>(j)] = 1;
        // Landmark 7 of 300 gets id 7, then 307 after its first loss and 607 after the second. Ids
        // cannot collide because the landmark index stays below num_landmarks.
        ids.push_back(j + options_.num_landmarks * losses[static_cast<size_t>(j)]);
      }
      for (size_t j = 0; j < landmarks_.size(); ++j) {
        // Counts the step from seen to unseen, so a long absence is one loss and a landmark not
        // yet seen has none.
        if (seen[j] && !seen_now[j]) ++losses[j];
      }
      seen.swap(seen_now);
      track_ids_.push_back(std::move(ids));
    }
  }
}

MotionTrackEmulator::~MotionTrackEmulator() = default;

// Half the readout reaches the last image row, and twice the synchronisation buffer leaves room
// for the tracker's time offset; a negative buffer counts as zero. With 20 ms readout and no
// buffer, a frame at 1.0 s gets 1.010001 s.
double MotionTrackEmulator::ImuHandOverTime(size_t i) const {
  CHECK_LT(i, frame_times_.size());
  return frame_times_[i] + 0.5 * options_.readout_time_s +
         2.0 * std::max(FLAGS_time_sync_integration_buffer, 0.0) + 1e-6;
}

// Picks a base motion whose position, velocity and acceleration fit together, then adds the
// optional fast turn, which changes orientation and angular rate alone. The IMU samples are made
// from these derivatives and the images from the poses, so a new motion must keep them consistent.
TruthSample MotionTrackEmulator::TruthAt(double t) const {
  const double local = t - options_.start_time_s;
  const replay::TrajectoryState start = trajectory_.At(0.0);
  TruthSample out;
  replay::TrajectoryState s;
  switch (options_.motion) {
    case Motion::kHandHeld:
      s = trajectory_.At(local);
      out.G_v_I = s.G_v_I;
      out.G_a_I = s.G_a_I;
      out.I_omega = s.I_omega;
      out.G_p_I = s.G_p_I;
      break;
    case Motion::kRestThenHandHeld: {
      double tau, rate, acceleration;
      Warp(local, options_.rest_duration_s, &tau, &rate, &acceleration);
      s = trajectory_.At(tau);
      out.G_p_I = s.G_p_I;
      out.G_v_I = s.G_v_I * rate;
      // The chain rule for a position read at warped time: the trajectory's acceleration scales
      // with the rate squared, and the warp's own acceleration acts along the velocity.
      out.G_a_I = s.G_a_I * rate * rate + s.G_v_I * acceleration;
      out.I_omega = s.I_omega * rate;
      break;
    }
    case Motion::kAtRest:
      s = start;
      out.G_p_I = s.G_p_I;
      break;
    case Motion::kPureRotation:
      s = trajectory_.At(local);
      out.G_p_I = start.G_p_I;
      out.I_omega = s.I_omega;
      break;
    case Motion::kConstantVelocity: {
      s = trajectory_.At(local);
      // Sideways along the starting camera's horizontal x axis.
      Eigen::Vector3d side = start.G_R_I * (I_T_C_.R() * Eigen::Vector3d::UnitX());
      // The vertical part is dropped before normalising, so the motion is level and still has
      // exactly the requested speed.
      side.z() = 0.0;
      out.G_v_I = side.normalized() * options_.constant_speed;
      out.G_p_I = start.G_p_I + out.G_v_I * local;
      out.I_omega = s.I_omega;
      break;
    }
  }
  out.I_q_G = s.I_q_G;
  // A negative start time disables the turn by putting u outside the open interval tested next.
  const double u = options_.fast_turn_start_s >= 0.0
                       ? (local - options_.fast_turn_start_s) / options_.fast_turn_s
                       : -1.0;
  if (u > 0.0 && u < 1.0) {
    // theta = A (1 - cos 2 pi u) / 2 about the IMU's z axis, A chosen for the peak rate.
    const double amplitude = options_.fast_turn_peak_rate * options_.fast_turn_s / M_PI;
    // Differentiating theta gives amplitude * pi / duration * sin(2 pi u), so the amplitude above
    // yields the requested peak: 3 rad/s over 1 s needs about 0.955 rad. Angle and rate are zero
    // at both ends, so the turn joins the base motion without a jump.
    const double theta = 0.5 * amplitude * (1.0 - std::cos(2.0 * M_PI * u));
    const double rate = options_.fast_turn_peak_rate * std::sin(2.0 * M_PI * u);
    const Eigen::Matrix3d Rz = Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Matrix3d I_R_G =
        Rz.transpose() * geometry_toolbox::QuaternionToRotationMatrix(out.I_q_G);
    out.I_q_G = geometry_toolbox::RotationMatrixToQuaternion(I_R_G);
    // The turned IMU sees the base rate in its new axes, hence the transpose; the turn's own rate
    // is about z, which the rotation leaves unchanged.
    out.I_omega = Rz.transpose() * out.I_omega + rate * Eigen::Vector3d::UnitZ();
  }
  return out;
}

namespace {
// Index of the last sample at or before t: with samples at 0, 5 and 10 ms, 7 ms gives 1. Times
// before the first sample give 0 and times past the end give the last index; imu must not be
// empty.
size_t SampleIndex(const engine_data::ImuMeasurementVector& imu, double t) {
  size_t i = 0;
  while (i + 1 < imu.size() && imu[i + 1].timestamp <= t) ++i;
  return i;
}
}  // namespace

Eigen::Vector3d MotionTrackEmulator::GyroBiasAt(double t) const { return gyro_bias_[SampleIndex(imu_, t)]; }
Eigen::Vector3d MotionTrackEmulator::AccelBiasAt(double t) const {
  return accel_bias_[SampleIndex(imu_, t)];
}

// Both ends are interpolated, and the recorded samples strictly between them are copied, so a
// sample exactly on an end is not doubled. With samples every 5 ms, 7 to 18 ms gives 7, 10, 15 and
// 18.
engine_data::ImuMeasurementVector MotionTrackEmulator::ImuBetween(double t0, double t1) const {
  CHECK_LT(t0, t1);
  const size_t i0 = SampleIndex(imu_, t0), i1 = SampleIndex(imu_, t1);
  // Interpolating at t1 needs a sample after it, so t1 must lie before the last sample.
  CHECK_LT(i1 + 1, imu_.size());
  engine_data::ImuMeasurementVector out;
  out.push_back(engine_data::InterpolateImuMeasurement(imu_[i0], imu_[i0 + 1], t0));
  for (size_t i = i0 + 1; i <= i1; ++i) {
    if (imu_[i].timestamp > t0 && imu_[i].timestamp < t1) out.push_back(imu_[i]);
  }
  out.push_back(engine_data::InterpolateImuMeasurement(imu_[i1], imu_[i1 + 1], t1));
  return out;
}

Transformation MotionTrackEmulator::GlobalFromCamera(double t) const {
  const TruthSample s = TruthAt(t);
  // I_q_G turns global into IMU axes; its inverse with the IMU's global position gives the IMU's
  // pose, and the camera's mounting is appended on the right.
  return Transformation(geometry_toolbox::QuaternionInverse(s.I_q_G), s.G_p_I) * I_T_C_;
}

// Projects the landmarks into frame i and fills three parallel lists in rising landmark order. The
// generator depends on the seed and the frame alone, so repeated calls agree.
void MotionTrackEmulator::Sightings(
    size_t i, std::vector<int>* indices,
    std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>* pixels,
    std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>* undistorted) const {
  indices->clear();
  pixels->clear();
  undistorted->clear();
  const double t = frame_times_[i];
  const Transformation C_T_G = GlobalFromCamera(t).Inverse();
  std::mt19937_64 random(options_.seed * 1000003ull + i * 7919ull + 1);
  // A normal distribution needs a positive deviation, so for zero noise it draws with 1 and the
  // result is scaled away.
  std::normal_distribution<double> n(0.0, options_.pixel_sigma > 0.0 ? options_.pixel_sigma : 1.0);
  const double sigma_scale = options_.pixel_sigma > 0.0 ? 1.0 : 0.0;
  const camera_models::CameraModel<double>& camera = provider_->GetCameraModel(0);
  for (size_t j = 0; j < landmarks_.size() && static_cast<int>(pixels->size()) < options_.max_tracks;
       ++j) {
    const Eigen::Vector3d C_p = C_T_G * landmarks_[j];
    if (C_p.z() < kMinDepth) continue;
    Eigen::Vector2d pixel =
        projection_toolbox::DistortNormalizedPoint(C_p.head<2>() / C_p.z(), intrinsics_);
    // Drawn before the bounds and hidden tests, so hiding one landmark leaves the noise of the
    // others in the frame unchanged.
    pixel += Eigen::Vector2d(n(random), n(random)) * sigma_scale;
    if (pixel.x() < 0.0 || pixel.y() < 0.0 || pixel.x() > width_ - 1.0 || pixel.y() > height_ - 1.0) {
      continue;
    }
    if (std::find(options_.hidden_sightings.begin(), options_.hidden_sightings.end(),
                  std::make_pair(static_cast<int>(j), i)) != options_.hidden_sightings.end()) {
      continue;
    }
    Eigen::Vector3d ray;
    // The noisy pixel is undistorted, not the ideal one, so both measurement lists carry the same
    // error.
    if (!camera.PixelToRay(pixel, &ray) || ray.z() <= 0.0) continue;
    pixels->push_back(pixel);
    undistorted->push_back(ray.head<2>() / ray.z());
    indices->push_back(static_cast<int>(j));
  }
}

// Assembles one tracker input: tracks with descriptors, undistorted points, the IMU samples since
// the previous frame, and motion statistics computed from the true poses.
std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> MotionTrackEmulator::Frame(
    size_t i) const {
  CHECK_LT(i, frame_times_.size());
  const double t = frame_times_[i];
  auto frame = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
  engine_data::FeatureMeasurements& features = frame->feature_measurements[0];
  generic::GenerateUniqueId(&features.id);
  features.frame_index = static_cast<int32_t>(i);
  features.timestamp = t;
  std::vector<int> indices;
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> pixels, undistorted;
  Sightings(i, &indices, &pixels, &undistorted);
  const Eigen::Index count = static_cast<Eigen::Index>(pixels.size());
  features.descriptors = engine_data::BinaryFeatureStore(kDescriptorSize, static_cast<int>(count));
  features.descriptors.Resize(static_cast<int>(count));
  // Seeded per frame, unlike the per-landmark generator below, so the flipped bits vary between
  // sightings while the underlying descriptor stays the same. That one is keyed by landmark, not
  // track id, so a landmark with a new id after a loss can still be matched by its descriptor.
  std::mt19937_64 flips(options_.seed * 2654435761ull + i * 40503ull + 5);
  std::uniform_int_distribution<int> bit(0, 8 * kDescriptorSize - 1);
  for (Eigen::Index k = 0; k < count; ++k) {
    const int j = indices[static_cast<size_t>(k)];
    features.feature_ids.push_back(options_.new_track_id_after_loss
                                       ? track_ids_[i][static_cast<size_t>(k)]
                                       : static_cast<int32_t>(j));
    // The landmark's own descriptor and flag, then this sighting's flipped bits.
    std::mt19937_64 own(options_.seed * 0x2545F4914F6CDD1Dull + static_cast<uint64_t>(j) * 31ull);
    uint8_t* descriptor = features.descriptors.GetDescriptor(static_cast<int>(k));
    for (int b = 0; b < kDescriptorSize; ++b) descriptor[b] = static_cast<uint8_t>(own() & 0xFF);
    features.laplacian_minima.push_back(static_cast<uint8_t>(own() & 1));
    for (int f = 0; f < options_.descriptor_bit_flips; ++f) {
      // Bit 13 is bit 5 of byte 1. A bit drawn twice flips back, so a sighting differs from the
      // landmark's descriptor in at most descriptor_bit_flips bits.
      const int b = bit(flips);
      descriptor[b / 8] ^= static_cast<uint8_t>(1u << (b % 8));
    }
  }
  features.measurements.resize(2, count);
  engine_data::UndistortedFeatureMeasurements& u = frame->undistorted_feature_measurements[0];
  u.undistorted_measurements.resize(2, count);
  u.valid_undistorted_measurements.assign(pixels.size(), 1);
  for (Eigen::Index k = 0; k < count; ++k) {
    features.measurements.col(k) = pixels[static_cast<size_t>(k)];
    u.undistorted_measurements.col(k) = undistorted[static_cast<size_t>(k)];
  }
  // Consecutive frames take adjoining ranges: if frame 0 ended at sample 13 and frame 1 ends at
  // 26, frame 1 holds 14 to 26. No sample is repeated or skipped, and the range is empty if the
  // previous frame already took the last one.
  const size_t first_sample = i > 0 ? last_handed_sample_[i - 1] + 1 : 0;
  frame->imu_measurements = std::make_shared<engine_data::ImuMeasurementVector>(
      imu_.begin() + static_cast<std::ptrdiff_t>(std::min(first_sample, imu_.size())),
      imu_.begin() + static_cast<std::ptrdiff_t>(last_handed_sample_[i] + 1));
  const double previous = i > 0 ? frame_times_[i - 1] : t;
  frame->num_temporal_matches = static_cast<int32_t>(count);
  frame->statistics.num_inlier_matches = static_cast<int32_t>(count);
  // The first frame has no predecessor, so its motion statistics keep their defaults. A camera at
  // rest counts as low parallax, whereas a pure rotation of the IMU still moves the camera through
  // its offset and may pass the 1 mm limit.
  if (i > 0) {
    const Transformation C_prev_T_C_curr = GlobalFromCamera(previous).Inverse() * GlobalFromCamera(t);
    frame->statistics.camera_motions[0] = C_prev_T_C_curr;
    frame->statistics.low_parallax = C_prev_T_C_curr.translation().norm() < kLowParallaxTranslation;
  }
  return frame;
}

}  // namespace testing_vio
