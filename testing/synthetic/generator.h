#ifndef TESTING_SYNTHETIC_GENERATOR_H_
#define TESTING_SYNTHETIC_GENERATOR_H_

// A synthetic visual-inertial sequence with exact ground truth: a device moving through the
// textured room, its IMU (with the chosen noise) and camera 0's frames, written as a sequence
// folder that replay::ReadSequence reads.
//
//   replay::SyntheticOptions options;
//   options.seed = 7;
//   replay::SyntheticScene scene(options);
//   util::Status s = scene.Write("/tmp/sequence");
//
// Ground-truth queries for tests of tracking and mapping:
//   replay::PixelHit hit = scene.PixelQuery(t_ns, pixel);     // point, surface, depth
//   bool visible = scene.Project(t_ns, G_point, &pixel);       // in view and unoccluded

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "testing/sequence/calibration.h"
#include "testing/sequence/png_io.h"
#include "testing/sequence/sequence.h"
#include "testing/synthetic/lens.h"
#include "testing/synthetic/trajectory.h"
#include "testing/synthetic/world.h"
#include "util/task/status.h"

namespace replay {

enum class NoisePreset { kClean, kPhone };

// The gravity magnitude the runtime's calibration provider uses at its default location, so that
// synthetic IMU data and the estimators agree on g.
double DefaultGravity();

struct SyntheticOptions {
  uint64_t seed = 1;
  double duration_s = 4.0;                    // from the first frame to the last
  int64_t start_ns = 86400LL * 1000000000LL;  // first IMU sample
  int imu_rate_hz = 200;                      // 100 to 400
  int camera_rate_hz = 30;                    // 20 to 60
  int width = 320;
  int height = 240;
  MotionPreset motion = MotionPreset::kBuiltIn;  // drawn from the seed, except kBuiltIn
  // Rolling-shutter readout of one frame, first row to last (0: global shutter). The frame's
  // timestamp is the time of its middle row, as the runtime takes it.
  int64_t readout_ns = 0;
  bool field_of_view_lens = false;  // "calibu_fu_fv_u0_v0_w" instead of a pinhole
  int supersampling = 2;            // rays per pixel along each axis
  int render_threads = 1;
  NoisePreset noise = NoisePreset::kPhone;
  double gravity = DefaultGravity();  // m/s^2, along -z of the world
  // Added to the path's downward pitch throughout, radians (0: the camera looks level on average).
  double look_down_rad = 0.0;
  // Holes in the written IMU stream, as a phone's sensor stack drops samples under load: no sample
  // from `start_s` after the first frame for `length_s` (the truth keeps its states).
  struct ImuGap {
    double start_s = 0.0;
    double length_s = 0.0;
  };
  std::vector<ImuGap> imu_gaps;
  // The IMU's scale and misalignment (calibration.h): the profile declares them and the samples
  // are read through them, so that the declared correction gives back the true motion.
  Eigen::Vector3d gyro_scale = Eigen::Vector3d::Ones();
  Eigen::Vector3d gyro_misalignment = Eigen::Vector3d::Zero();
  Eigen::Vector3d accel_scale = Eigen::Vector3d::Ones();
  Eigen::Vector3d accel_misalignment = Eigen::Vector3d::Zero();
  // kVibration's strength: 1 is a real vehicle's rotors at rest, 0 none.
  double vibration_scale = 1.0;
};

// A length that shows the motion: the still start's rest and what follows it, a few seconds of
// the others.
double DefaultDurationOf(MotionPreset motion);

// The settings of the built-in sequence (the replay tools' default folder): seed 1, 4 s, phone
// noise, the camera looking down far enough that the display centre sees the floor.
SyntheticOptions BuiltInSequenceOptions();

struct NoiseParameters {
  double gyro_noise = 0.0;   // rad/s/sqrt(Hz)
  double accel_noise = 0.0;  // m/s^2/sqrt(Hz)
  double gyro_walk = 0.0;    // rad/s^2/sqrt(Hz)
  double accel_walk = 0.0;   // m/s^3/sqrt(Hz)
  double initial_gyro_bias = 0.0;   // rad/s, magnitude
  double initial_accel_bias = 0.0;  // m/s^2, magnitude
};

// The noise the simulated IMU has.
NoiseParameters NoiseOf(NoisePreset preset);
// The noise the written profile declares: the phone's as simulated; for clean data a tenth of
// the phone's, since a profile of zero noise describes no real IMU and leaves the estimators
// without a covariance.
NoiseParameters DeclaredNoiseOf(NoisePreset preset);

struct PixelHit {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  bool hit = false;
  Eigen::Vector3d G_point = Eigen::Vector3d::Zero();
  int surface_id = -1;
  double depth = 0.0;  // along the camera's z axis
};

class SyntheticScene {
 public:
  explicit SyntheticScene(const SyntheticOptions& options);

  const SyntheticOptions& options() const { return options_; }
  const SequenceCalibration& calibration() const { return calibration_; }
  const SyntheticWorld& world() const { return world_; }
  const Trajectory& trajectory() const { return trajectory_; }
  const Lens& lens() const { return lens_; }
  // Camera 0 on the IMU.
  const geometry_toolbox::TypedTransformation<double>& I_T_C() const { return I_T_C_; }

  std::vector<int64_t> FrameTimes() const;
  std::vector<int64_t> ImuTimes() const;
  TrajectoryState StateAt(int64_t t_ns) const;

  // When the frame stamped t_ns reads out `row`, in seconds after t_ns: 0 for the middle row,
  // -readout/2 for the first and +readout/2 for the last (0 throughout with a global shutter).
  double RowTimeOffset(double row) const;

  // Camera 0's frame stamped t_ns, 8-bit grey, each row seen at its own time.
  GrayImage Render(int64_t t_ns) const;
  // What the pixel of the frame stamped t_ns sees (at its row's time).
  PixelHit PixelQuery(int64_t t_ns, const Eigen::Vector2d& pixel) const;
  // Where the point appears in the frame stamped t_ns: with a rolling shutter, on the row whose
  // time puts it on that row. False when out of view or occluded.
  bool Project(int64_t t_ns, const Eigen::Vector3d& G_point, Eigen::Vector2d* pixel) const;

  // IMU samples in the IMU frame (100) with the preset's noise, each reading the motion averaged
  // over its sample interval through the options' scale and misalignment, and the true state at
  // each sample time (biases included, in the raw readings' units).
  // Deterministic for a seed.
  void SimulateImu(AlignedVector<ImuSample>* samples,
                   AlignedVector<GroundTruthState>* truth) const;

  // Writes the whole folder: manifest.txt (first: the run's id and every file it writes, so that
  // a reader can tell a run cut short or files of another run), imu.csv (device frame 40),
  // groundtruth.csv, device_profile.proto and cam0/. The folder is created when missing; files
  // already there are not removed. `progress`, when given, is called after each frame with the
  // frames written and their total.
  util::Status Write(const std::string& folder,
                     const std::function<void(int done, int total)>& progress = nullptr) const;

  // Names the settings that shape the written files (not the rendering threads): two runs with
  // one id write the same bytes.
  std::string RunId() const;

 private:
  double Seconds(int64_t t_ns) const;
  // Camera pose in the world at `offset_s` seconds after t_ns.
  void CameraPose(int64_t t_ns, double offset_s, Eigen::Matrix3d* G_R_C,
                  Eigen::Vector3d* G_p_C) const;

  SyntheticOptions options_;
  SequenceCalibration calibration_;
  SyntheticWorld world_;
  Trajectory trajectory_;
  Lens lens_;
  geometry_toolbox::TypedTransformation<double> I_T_C_;
  Eigen::Matrix3d imu_R_device_;
};

}  // namespace replay

#endif  // TESTING_SYNTHETIC_GENERATOR_H_
