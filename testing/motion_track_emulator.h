#ifndef TESTING_MOTION_TRACK_EMULATOR_H_
#define TESTING_MOTION_TRACK_EMULATOR_H_

// A stand-in for the visual front end over a chosen synthetic motion with exact truth: landmarks
// scattered in front of the camera, each frame's feature tracks (pixels with Gaussian noise,
// their undistorted positions, track id = landmark index), the front end's frame-to-frame
// statistics, the IMU samples with the chosen noise, and a calibration provider that matches.
// The motion can be still, rotation only or constant velocity, as the initialisation's tests need.
//
//   testing_vio::MotionTrackEmulatorOptions options;
//   options.motion = testing_vio::Motion::kRestThenHandHeld;
//   testing_vio::MotionTrackEmulator emulator(options);
//   for (size_t i = 0; i < emulator.frame_times().size(); ++i) {
//     auto frame = emulator.Frame(i);
//     ...
//   }
//
// World frame: z up, gravity (0, 0, -replay::DefaultGravity()). IMU frame = device frame; camera
// 0 looks out of the back of the device.

#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/imu_measurement.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "testing/synthetic/generator.h"
#include "testing/synthetic/trajectory.h"

namespace calibration_provider {
class CalibrationProvider;
}  // namespace calibration_provider

namespace testing_vio {

enum class Motion {
  kHandHeld,           // the synthetic hand-held path from the first sample on
  kRestThenHandHeld,   // still for `rest_duration_s`, then the hand-held path
  kAtRest,             // still throughout
  kPureRotation,       // the hand-held rotation about a fixed IMU position
  kConstantVelocity,   // `constant_speed` sideways, with the hand-held rotation
};

struct MotionTrackEmulatorOptions {
  uint64_t seed = 1;
  Motion motion = Motion::kHandHeld;
  double rest_duration_s = 2.0;
  double constant_speed = 0.5;  // m/s, of kConstantVelocity
  double duration_s = 4.0;   // of the IMU record; frames start 0.05 s after it
  double start_time_s = 100.0;
  int imu_rate_hz = 200;
  int camera_rate_hz = 30;
  replay::NoisePreset imu_noise = replay::NoisePreset::kPhone;
  double pixel_sigma = 0.8;
  int num_landmarks = 1500;
  // The calibration's biases: the true initial biases off by these amounts in random directions
  // (a factory calibration's residual; the odometry's configured bias sigmas by default).
  // Negative: the calibration gives no biases (zero).
  double calibration_gyro_bias_error = 0.003490658503988659;  // rad/s, 0.2 deg/s
  double calibration_accel_bias_error = 0.05;                 // m/s^2
  // A front end keeps a bounded number of tracks: the visible landmarks of smallest id.
  int max_tracks = 150;
  // A fast turn about the IMU's z axis laid over the motion: out and back over `fast_turn_s`
  // seconds from `fast_turn_start_s` (s after the start; negative: none), peaking at
  // `fast_turn_peak_rate` rad/s half-way.
  double fast_turn_start_s = -1.0;
  double fast_turn_s = 0.5;
  double fast_turn_peak_rate = 2.0 * M_PI;
  // Track ids: one per landmark while it stays visible, a new one after each loss (track id =
  // landmark + num_landmarks * losses so far). Off: the landmark index throughout.
  bool new_track_id_after_loss = true;
  // Each landmark carries a fixed 64-byte descriptor and Laplacian flag; every sighting flips
  // this many of the descriptor's bits at random.
  int descriptor_bit_flips = 4;
  // The camera's rolling-shutter readout time as the calibration states it (the tracks stay
  // those of a global shutter).
  double readout_time_s = 0.0;
  // (landmark, frame) sightings the front end misses.
  std::vector<std::pair<int, size_t>> hidden_sightings;
  // The IMU's scale and misalignment: the calibration declares them and the samples are read
  // through them (raw = [[s0, m0, m1], [0, s1, m2], [0, 0, s2]] true + bias + noise).
  Eigen::Vector3d gyro_scale = Eigen::Vector3d::Ones();
  Eigen::Vector3d gyro_misalignment = Eigen::Vector3d::Zero();
  Eigen::Vector3d accel_scale = Eigen::Vector3d::Ones();
  Eigen::Vector3d accel_misalignment = Eigen::Vector3d::Zero();
};

struct TruthSample {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector4d I_q_G = Eigen::Vector4d(0, 0, 0, 1);
  Eigen::Vector3d G_p_I = Eigen::Vector3d::Zero();
  Eigen::Vector3d G_v_I = Eigen::Vector3d::Zero();
  Eigen::Vector3d G_a_I = Eigen::Vector3d::Zero();
  Eigen::Vector3d I_omega = Eigen::Vector3d::Zero();
};

class MotionTrackEmulator {
 public:
  explicit MotionTrackEmulator(const MotionTrackEmulatorOptions& options);
  ~MotionTrackEmulator();

  const MotionTrackEmulatorOptions& options() const { return options_; }
  // The true motion at absolute time t (seconds).
  TruthSample TruthAt(double t) const;
  // True biases at time t (the random walk is piecewise constant between samples).
  Eigen::Vector3d GyroBiasAt(double t) const;
  Eigen::Vector3d AccelBiasAt(double t) const;

  const engine_data::ImuMeasurementVector& imu() const { return imu_; }
  const std::vector<double>& frame_times() const { return frame_times_; }
  // Frame i's tracks with the IMU samples the session's pipeline hands over with them: those
  // after frame i - 1's, through the first at or after ImuHandOverTime(i). Each call makes a new
  // frame identifier.
  std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> Frame(size_t i) const;
  // The feature node releases a frame once the IMU reaches past its last row by the odometry's
  // time-sync margin: frame time + readout / 2 + 2 time_sync_integration_buffer + 1 us.
  double ImuHandOverTime(size_t i) const;

  // Camera 0 (field-of-view model), the IMU (id 100; the phone's noise densities, the calibrated
  // biases) and the device and OpenGL frames.
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider() const {
    return provider_;
  }
  const geometry_toolbox::TypedTransformation<double>& I_T_C() const { return I_T_C_; }
  const Eigen::VectorXd& intrinsics() const { return intrinsics_; }
  // The landmark a track id follows.
  int LandmarkOfTrack(int track_id) const { return track_id % options_.num_landmarks; }
  // The landmark of track `id` in the world frame.
  const Eigen::Vector3d& landmark(int id) const {
    return landmarks_.at(static_cast<size_t>(LandmarkOfTrack(id)));
  }
  static constexpr int kDescriptorSize = 64;
  // The samples from image time t0 to image time t1, the ends interpolated at the two times.
  engine_data::ImuMeasurementVector ImuBetween(double t0, double t1) const;

 private:
  geometry_toolbox::TypedTransformation<double> GlobalFromCamera(double t) const;
  // Frame i's sightings: landmark indices, noisy pixels and their undistorted positions.
  void Sightings(size_t i, std::vector<int>* indices,
                 std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>* pixels,
                 std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>*
                     undistorted) const;

  MotionTrackEmulatorOptions options_;
  replay::Trajectory trajectory_;
  geometry_toolbox::TypedTransformation<double> I_T_C_;
  Eigen::VectorXd intrinsics_;
  // A phone's VGA motion-tracking camera.
  int width_ = 640;
  int height_ = 480;
  std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>> landmarks_;
  engine_data::ImuMeasurementVector imu_;
  std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>> gyro_bias_;
  std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>> accel_bias_;
  std::vector<double> frame_times_;
  // Per frame, the index of the last IMU sample handed over with it.
  std::vector<size_t> last_handed_sample_;
  // Per frame, the track id of each sighting (empty without new ids after loss).
  std::vector<std::vector<int32_t>> track_ids_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> provider_;
};

}  // namespace testing_vio

#endif  // TESTING_MOTION_TRACK_EMULATOR_H_
