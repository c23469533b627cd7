/*
 * Simulates a camera and an IMU moving through a synthetic world and writes the result as a
 * sequence folder. The constructor turns the options into a trajectory, a lens and the declared
 * calibration; the other methods are const and compute from these, so queries and written files
 * describe the same motion. Times are int64 nanoseconds counted from start_ns, turned into path
 * seconds just before the trajectory is asked. Render, PixelQuery and Project share CameraPose and
 * RowTimeOffset, which keeps images and geometric queries consistent under a rolling shutter.
 * Write simulates the IMU first, merges the truth, writes the manifest ahead of the data and
 * renders the frames last.
 */
#include "testing/synthetic/generator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <thread>

#include <Eigen/Geometry>

#include "base/engine_data/geo_location.h"
#include "base/engine_data/normal_gravity.h"
#include "base/engine_data/scale_misalignment.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "testing/sequence/text_profile.h"
#include "testing/synthetic/random.h"

namespace replay {

using Rigid = geometry_toolbox::TypedTransformation<double>;

namespace {

constexpr int64_t kNsPerSecond = 1000000000LL;
constexpr int64_t kImuMargin = 100000000LL;  // IMU runs 0.1 s beyond the frames on both sides

// The IMU chip is turned a quarter turn about z against the Android device frame.
Eigen::Matrix3d ImuRDevice() {
  // The columns are the device axes seen in the IMU frame: device x becomes IMU y and device y
  // becomes IMU -x, so the device vector (1, 2, 3) is (-2, 1, 3) in the IMU frame.
  Eigen::Matrix3d R;
  R << 0, -1, 0,  //
      1, 0, 0,    //
      0, 0, 1;
  return R;
}

// The back camera in the device frame: looking along -z of the device, image x along -y and
// image y along -x (a landscape sensor), slightly misaligned.
Rigid DeviceTCamera(double offset_x) {
  // Each column is a camera axis in device coordinates. The three must stay right-handed (x cross
  // y gives z), or the matrix would be a reflection and no rotation.
  Eigen::Matrix3d R;
  R.col(0) = Eigen::Vector3d(0, -1, 0);
  R.col(1) = Eigen::Vector3d(-1, 0, 0);
  R.col(2) = Eigen::Vector3d(0, 0, -1);
  // Multiplied on the right, the turn of 0.03 rad (about 1.7 degrees) is about an axis fixed in
  // the camera frame, so the extrinsics are no pure swap of axes.
  R = R * Eigen::AngleAxisd(0.03, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  Eigen::Matrix<double, 3, 4> T;
  T.leftCols<3>() = R;
  T.col(3) = Eigen::Vector3d(0.02 + offset_x, 0.05, -0.005);
  return Rigid(T);
}

// The translation is zero: a frame related to the IMU through this shares its origin, as the
// device frame does here.
Rigid FromRotation(const Eigen::Matrix3d& R) {
  Eigen::Matrix<double, 3, 4> T;
  T.leftCols<3>() = R;
  T.col(3).setZero();
  return Rigid(T);
}

// Three independent Gaussians have no preferred direction, so the normalized vector is uniform on
// the sphere. A nearly zero draw is repeated, since normalizing it would blow up rounding errors.
Eigen::Vector3d RandomDirection(SplitMix* random) {
  Eigen::Vector3d v;
  do {
    v = Eigen::Vector3d(random->Gaussian(), random->Gaussian(), random->Gaussian());
  } while (v.norm() < 1e-6);
  return v.normalized();
}

// Creates one level only, so the parent must exist already; Write therefore makes the sequence
// folder before cam0. A path that exists counts as success, which lets a run write into an earlier
// folder.
util::Status MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return util::UnavailableError(path + ": cannot create the folder");
  }
  return util::OkStatus();
}

}  // namespace

// Computed on the first call and kept, since each default-constructed SyntheticOptions asks for
// it.
double DefaultGravity() {
  static const double g = engine_data::NormalGravityMagnitude(engine_data::GeoLocation());
  return g;
}

// kClean keeps the zeros of the default member values, so SimulateImu then adds neither noise nor
// bias.
NoiseParameters NoiseOf(NoisePreset preset) {
  NoiseParameters n;
  if (preset == NoisePreset::kPhone) {
    n.gyro_noise = 1.7e-4;
    n.accel_noise = 2e-3;
    n.gyro_walk = 2e-5;
    n.accel_walk = 3e-4;
    n.initial_gyro_bias = 0.5 * M_PI / 180.0;
    n.initial_accel_bias = 0.1;
  }
  return n;
}

NoiseParameters DeclaredNoiseOf(NoisePreset preset) {
  if (preset != NoisePreset::kClean) return NoiseOf(preset);
  // Starts from the phone's values because the clean preset's own are zero, and
  // ParseDeviceProfileText requires positive noise and bias sigmas. The gyroscope's 1.7e-4 is thus
  // declared as 1.7e-5.
  NoiseParameters n = NoiseOf(NoisePreset::kPhone);
  for (double* sigma : {&n.gyro_noise, &n.accel_noise, &n.gyro_walk, &n.accel_walk}) {
    *sigma *= 0.1;
  }
  n.initial_gyro_bias = n.initial_accel_bias = 0.0;
  return n;
}

double DefaultDurationOf(MotionPreset motion) {
  switch (motion) {
    case MotionPreset::kStillStart:
    case MotionPreset::kHandheld:
      return 10.0;
    case MotionPreset::kFastTurn:
      return 8.0;
    case MotionPreset::kVibration:
      return 6.0;
    case MotionPreset::kWalk:
      return 60.0;
    // Leaves the switch for the 4 s below, the same length that BuiltInSequenceOptions sets.
    case MotionPreset::kBuiltIn:
      break;
  }
  return 4.0;
}

// The motion stays at its default, kBuiltIn, which does not vary with the seed; the seed still
// drives the IMU noise and is handed to the world.
SyntheticOptions BuiltInSequenceOptions() {
  SyntheticOptions options;
  options.seed = 1;
  options.duration_s = 4.0;
  options.noise = NoisePreset::kPhone;
  options.look_down_rad = 0.5;
  return options;
}

// Members are initialized in the order of their declaration, and imu_R_device_ comes last. The
// trajectory therefore calls ImuRDevice() itself; reading the member there would read an
// uninitialized matrix.
SyntheticScene::SyntheticScene(const SyntheticOptions& options)
    : options_(options),
      world_(options.seed, options.world),
      trajectory_(ImuRDevice().transpose(), options.motion, options.seed, options.motion_settings,
                  options.world),
      imu_R_device_(ImuRDevice()) {
  // The path's third angle turns the camera, which faces +x at rest, about y: it pitches it.
  trajectory_.roll.offset += options.look_down_rad;
  const Rigid imu_T_device = FromRotation(imu_R_device_);
  I_T_C_ = imu_T_device * DeviceTCamera(0.0);

  CameraCalibration camera;
  camera.id = kFrameCamera0;
  camera.width = options.width;
  camera.height = options.height;
  camera.frame_rate_hz = options.camera_rate_hz;
  camera.readout_time_ns = options.readout_ns;
  // Pixel centres lie on integer coordinates, so the middle of a 320 pixel wide image is at 159.5
  // and not 160.
  const double cx = 0.5 * (options.width - 1), cy = 0.5 * (options.height - 1);
  if (options.field_of_view_lens) {
    const double f = 0.6 * options.width;
    camera.model_type = "calibu_fu_fv_u0_v0_w";
    camera.params = {f, f, cx, cy, 0.9};
  } else {
    // The focal length follows the width, so resizing the image keeps the field of view: 320
    // pixels give f = 249.6 and a horizontal view of about 65 degrees.
    const double f = 0.78 * options.width;
    camera.model_type = "pinhole_fu_fv_u0_v0";
    camera.params = {f, f, cx, cy};
  }
  // Copied once the intrinsics are filled in, so both cameras share them; they differ in id and in
  // the 0.012 offset given to the extrinsics below.
  CameraCalibration color = camera;
  color.id = kFrameCamera1;
  calibration_.cameras = {camera, color};
  // The declared noise, which is not the simulated one for clean data. The bias sigmas take the
  // random walk densities; the initial bias magnitudes are not declared at all.
  const NoiseParameters noise = DeclaredNoiseOf(options.noise);
  calibration_.imu.gyro_noise_sigma = noise.gyro_noise;
  calibration_.imu.accel_noise_sigma = noise.accel_noise;
  calibration_.imu.gyro_bias_sigma = noise.gyro_walk;
  calibration_.imu.accel_bias_sigma = noise.accel_walk;
  calibration_.imu.rate_hz = options.imu_rate_hz;
  calibration_.imu.gyro_scale = options.gyro_scale;
  calibration_.imu.gyro_misalignment = options.gyro_misalignment;
  calibration_.imu.accel_scale = options.accel_scale;
  calibration_.imu.accel_misalignment = options.accel_misalignment;
  // a_T_b takes coordinates of frame b to frame a, so the ids must be passed in the order of the
  // transformation's name.
  auto add = [this](int a, int b, const Rigid& a_T_b) {
    Extrinsic e;
    e.frame_a = a;
    e.frame_b = b;
    e.a_T_b = a_T_b;
    calibration_.extrinsics.push_back(e);
  };
  add(kFrameImu, kFrameCamera0, I_T_C_);
  add(kFrameImu, kFrameCamera1, imu_T_device * DeviceTCamera(0.012));
  add(kFrameImu, kFrameAndroid, imu_T_device);
  add(kFrameAndroid, kFrameOpenGl, Rigid());
  // With the pinhole type the profile carries the zero polynomial; the lens reads either.
  util::Status s = Lens::Create(camera, &lens_);
  // A constructor has no status to return, so options that give an unusable lens end the process
  // here.
  CHECK(s.ok()) << s;
}

// Path time zero is the first IMU sample; the first frame is at 0.1 s. The subtraction is done on
// integers, before the large start time could cost precision in a double.
double SyntheticScene::Seconds(int64_t t_ns) const {
  return NanosecondsToSeconds(t_ns - options_.start_ns);
}

// Each time is computed from k and not by adding a rounded period, so rounding does not pile up.
// At 30 Hz frame 3 is exactly 100000000 ns after the first, where three steps of 33333333 would
// end 1 ns short. A frame exactly at the end of the duration is included; a negative duration
// gives no frames.
std::vector<int64_t> SyntheticScene::FrameTimes() const {
  std::vector<int64_t> times;
  const int64_t first = options_.start_ns + kImuMargin;
  const int64_t span = static_cast<int64_t>(std::llround(options_.duration_s * kNsPerSecond));
  for (int64_t k = 0;; ++k) {
    const int64_t t = first + static_cast<int64_t>(std::llround(
                                  static_cast<double>(k) * kNsPerSecond / options_.camera_rate_hz));
    if (t > first + span) break;
    times.push_back(t);
  }
  return times;
}

// The sample is stored before the test, so the last one lies at or beyond the final frame plus the
// margin. Write relies on this: each frame has an IMU sample before it and one after it. Without
// frames the samples still cover the margin after start_ns.
std::vector<int64_t> SyntheticScene::ImuTimes() const {
  const std::vector<int64_t> frames = FrameTimes();
  const int64_t last = (frames.empty() ? options_.start_ns : frames.back()) + kImuMargin;
  std::vector<int64_t> times;
  for (int64_t k = 0;; ++k) {
    const int64_t t = options_.start_ns + static_cast<int64_t>(std::llround(
                                              static_cast<double>(k) * kNsPerSecond /
                                              options_.imu_rate_hz));
    times.push_back(t);
    if (t >= last) break;
  }
  return times;
}

TrajectoryState SyntheticScene::StateAt(int64_t t_ns) const {
  return trajectory_.At(Seconds(t_ns));
}

// Rows may be fractional or outside the image, where the offset goes on linearly; Project needs
// both while it searches. With 18.5 ms and 240 rows, row 60 is at 18.5 * (60 / 239 - 0.5), about
// -4.6 ms. The height test avoids a division by zero for a single row.
double SyntheticScene::RowTimeOffset(double row) const {
  if (options_.readout_ns <= 0 || options_.height < 2) return 0.0;
  return NanosecondsToSeconds(options_.readout_ns) * (row / (options_.height - 1.0) - 0.5);
}

void SyntheticScene::CameraPose(int64_t t_ns, double offset_s, Eigen::Matrix3d* G_R_C,
                                Eigen::Vector3d* G_p_C) const {
  // The offset is added in seconds after the conversion, so row times are not rounded to whole
  // nanoseconds.
  const TrajectoryState s = trajectory_.At(Seconds(t_ns) + offset_s);
  *G_R_C = s.G_R_I * geometry_toolbox::QuaternionToRotationMatrix(I_T_C_.quaternion());
  *G_p_C = s.G_p_I + s.G_R_I * I_T_C_.translation();
}

// A pixel depends only on the options and t_ns, never on which worker computes it, so the image is
// the same for any number of threads.
GrayImage SyntheticScene::Render(int64_t t_ns) const {
  GrayImage image;
  image.width = options_.width;
  image.height = options_.height;
  image.pixels.assign(static_cast<size_t>(image.width) * image.height, 0);
  const int n = std::max(1, options_.supersampling);
  auto render_rows = [&](int first_row, int step) {
    for (int y = first_row; y < image.height; y += step) {
      Eigen::Matrix3d G_R_C;
      Eigen::Vector3d G_p_C;
      // One pose serves the whole row, its subsamples included; PixelQuery rounds to a row to
      // match this.
      CameraPose(t_ns, RowTimeOffset(y), &G_R_C, &G_p_C);
      for (int x = 0; x < image.width; ++x) {
        double sum = 0.0;
        for (int j = 0; j < n; ++j) {
          for (int i = 0; i < n; ++i) {
            // Spreads n by n samples evenly over the pixel's square, which reaches half a pixel to
            // each side of its centre: for n = 2 they lie at x - 0.25 and x + 0.25, for n = 1 at x
            // itself.
            const Eigen::Vector2d pixel(x - 0.5 + (i + 0.5) / n, y - 0.5 + (j + 0.5) / n);
            Eigen::Vector3d ray;
            // A sample without a ray adds nothing but still counts in the division by n * n, so it
            // darkens the pixel.
            if (!lens_.PixelToRay(pixel, &ray)) continue;
            sum += world_.Intensity(world_.CastRay(G_p_C, G_R_C * ray));
          }
        }
        const double value = std::floor(sum / (n * n) + 0.5);
        image.pixels[static_cast<size_t>(y) * image.width + x] =
            static_cast<uint8_t>(std::min(255.0, std::max(0.0, value)));
      }
    }
  };
  const int threads = std::max(1, options_.render_threads);
  if (threads == 1) {
    render_rows(0, 1);
  } else {
    std::vector<std::thread> workers;
    // Worker k takes rows k, k + threads and so on. The row sets are disjoint, so the shared pixel
    // array needs no lock. The lambda refers to locals of this call, so the workers must be joined
    // before it returns.
    for (int k = 0; k < threads; ++k) workers.emplace_back(render_rows, k, threads);
    for (std::thread& w : workers) w.join();
  }
  return image;
}

PixelHit SyntheticScene::PixelQuery(int64_t t_ns, const Eigen::Vector2d& pixel) const {
  PixelHit result;
  Eigen::Matrix3d G_R_C;
  Eigen::Vector3d G_p_C;
  // Rounds to the nearest whole row, because Render poses the camera once per pixel row: y = 119.7
  // uses the time of row 120.
  CameraPose(t_ns, RowTimeOffset(std::floor(pixel.y() + 0.5)), &G_R_C, &G_p_C);
  Eigen::Vector3d ray;
  if (!lens_.PixelToRay(pixel, &ray)) return result;
  const RayHit hit = world_.CastRay(G_p_C, G_R_C * ray);
  if (!hit.hit) return result;
  result.hit = true;
  result.G_point = hit.G_point;
  result.surface_id = hit.surface_id;
  // The depth is the z coordinate in the camera frame, which is shorter than the distance along
  // the ray for pixels off the axis.
  result.depth = (G_R_C.transpose() * (hit.G_point - G_p_C)).z();
  return result;
}

bool SyntheticScene::Project(int64_t t_ns, const Eigen::Vector3d& G_point,
                             Eigen::Vector2d* pixel) const {
  Eigen::Matrix3d G_R_C;
  Eigen::Vector3d G_p_C;
  Eigen::Vector2d px;
  // The row's time moves the camera, which moves the point's row: a fixed point, reached in a
  // few steps since a readout moves the image far less than its height.
  double row = 0.5 * (options_.height - 1);
  // Each pass projects with the camera of the last row found and stops once the row settles; a
  // global shutter needs one pass. If 20 passes do not settle it, the last estimate is used. G_p_C
  // stays that of the final pass, and the occlusion test below starts from it.
  for (int k = 0; k < 20; ++k) {
    CameraPose(t_ns, RowTimeOffset(row), &G_R_C, &G_p_C);
    if (!lens_.PointToPixel(G_R_C.transpose() * (G_point - G_p_C), &px)) return false;
    if (options_.readout_ns <= 0 || std::abs(px.y() - row) < 1e-9) break;
    row = px.y();
  }
  if (px.x() < -0.5 || px.y() < -0.5 || px.x() > options_.width - 0.5 ||
      px.y() > options_.height - 0.5) {
    return false;
  }
  const Eigen::Vector3d to_point = G_point - G_p_C;
  const RayHit hit = world_.CastRay(G_p_C, to_point);
  // The point's own surface is met at about the full distance, so the small tolerance keeps
  // rounding from calling the point hidden by itself.
  if (hit.hit && hit.distance < to_point.norm() - 1e-6) return false;  // occluded
  *pixel = px;
  return true;
}

void SyntheticScene::SimulateImu(AlignedVector<ImuSample>* samples,
                                 AlignedVector<GroundTruthState>* truth) const {
  const NoiseParameters noise = NoiseOf(options_.noise);
  // Seeded anew on each call, so repeated calls give the same samples. The draws are made for
  // clean data too, multiplied by zero. Changing their number or order changes the noise of every
  // seed.
  SplitMix random(Hash(options_.seed, 0x1b0));
  Eigen::Vector3d b_g = noise.initial_gyro_bias * RandomDirection(&random);
  Eigen::Vector3d b_a = noise.initial_accel_bias * RandomDirection(&random);
  const Eigen::Vector3d G_gravity(0.0, 0.0, -options_.gravity);
  const double dt = 1.0 / options_.imu_rate_hz;
  // A noise density becomes a per-sample deviation by dividing by sqrt(dt), a walk density becomes
  // a per-step one by multiplying. At 200 Hz the phone's gyroscope noise of 1.7e-4 gives about
  // 2.4e-3 rad/s per reading, and its walk of 2e-5 about 1.4e-6 per step.
  const double gyro_std = noise.gyro_noise / std::sqrt(dt);
  const double accel_std = noise.accel_noise / std::sqrt(dt);
  const double gyro_walk = noise.gyro_walk * std::sqrt(dt);
  const double accel_walk = noise.accel_walk * std::sqrt(dt);
  // raw = M true + bias + noise, M the declared scale/misalignment matrix: the correction
  // M^-1 (raw - bias) gives back the true reading (gyro_q_accel is the identity).
  const Eigen::Matrix3d gyro_M = imu_toolbox::ScaleMisalignmentMatrix(options_.gyro_scale,
                                                                      options_.gyro_misalignment);
  const Eigen::Matrix3d accel_M = imu_toolbox::ScaleMisalignmentMatrix(
      options_.accel_scale, options_.accel_misalignment);
  samples->clear();
  truth->clear();
  // A real IMU low-pass filters its readings. Point samples of a 14-200 Hz vibration taken at
  // 100-400 Hz alias, down to 0 Hz near multiples of the rate, where they integrate into drift;
  // so each reading is the mean over its sample interval, centred on its time. For a sinusoid
  // that is the sinusoid scaled by sinc, which vanishes at the rate's multiples. Hand motion
  // (under 20 Hz) is read as at t: its mean differs by under 1e-5 of it.
  for (int64_t t : ImuTimes()) {
    const TrajectoryState s = trajectory_.AveragedAt(Seconds(t), dt);
    // The truth is the state at the instant itself, not the interval's mean that the readings use.
    const TrajectoryState at_t = StateAt(t);
    Eigen::Vector3d n_g, n_a, w_g, w_a;
    for (Eigen::Vector3d* v : {&n_g, &n_a, &w_g, &w_a}) {
      for (int i = 0; i < 3; ++i) (*v)(i) = random.Gaussian();
    }
    ImuSample sample;
    sample.t_ns = t;
    sample.gyro = gyro_M * s.I_omega + b_g + gyro_std * n_g;
    // An accelerometer feels acceleration minus gravity, so at rest it reads g upwards. Bias and
    // noise are added after the matrix and are thus in raw units, as the truth records them.
    sample.accel = accel_M * (s.G_R_I.transpose() * (s.G_a_I - G_gravity)) + b_a + accel_std * n_a;
    samples->push_back(sample);
    GroundTruthState state;
    state.t_ns = t;
    state.G_p_I = at_t.G_p_I;
    state.I_q_G = at_t.I_q_G;
    state.G_v_I = at_t.G_v_I;
    state.has_velocity_and_biases = true;
    state.b_g = b_g;
    state.b_a = b_a;
    truth->push_back(state);
    // The biases step only after the sample and its truth are stored, so that both carry the same
    // values.
    b_g += gyro_walk * w_g;
    b_a += accel_walk * w_a;
  }
}

// Prints the settings as text and hashes it. With %.17g two different doubles never print alike.
// Motion and noise enter as enum numbers, so reordering those enumerators, like changing a format
// or the order here, changes the ids.
std::string SyntheticScene::RunId() const {
  const SyntheticOptions& o = options_;
  char text[512];
  std::snprintf(text, sizeof(text), "%llu %.17g %lld %d %d %d %d %d %lld %d %d %d %.17g %.17g",
                static_cast<unsigned long long>(o.seed), o.duration_s,
                static_cast<long long>(o.start_ns), o.imu_rate_hz, o.camera_rate_hz, o.width,
                o.height, static_cast<int>(o.motion), static_cast<long long>(o.readout_ns),
                o.field_of_view_lens ? 1 : 0, o.supersampling, static_cast<int>(o.noise),
                o.gravity, o.look_down_rad);
  std::string all = text;
  char more[128];
  for (const SyntheticOptions::ImuGap& gap : o.imu_gaps) {
    std::snprintf(more, sizeof(more), " gap %.17g %.17g", gap.start_s, gap.length_s);
    all += more;
  }
  for (const Eigen::Vector3d* v :
       {&o.gyro_scale, &o.gyro_misalignment, &o.accel_scale, &o.accel_misalignment}) {
    std::snprintf(more, sizeof(more), " %.17g %.17g %.17g", (*v)(0), (*v)(1), (*v)(2));
    all += more;
  }
  // Only what was set, so that the earlier runs keep their ids.
  if (o.motion_settings.vibration_scale) {
    std::snprintf(more, sizeof(more), " vibration %.17g", *o.motion_settings.vibration_scale);
    all += more;
  }
  if (o.world != WorldPreset::kRoom) {
    all += " world ";
    all += WorldPresetName(o.world);
  }
  if (o.motion_settings.turn_rate) {
    std::snprintf(more, sizeof(more), " turn %.17g", *o.motion_settings.turn_rate);
    all += more;
  }
  uint64_t hash = 14695981039346656037ULL;  // FNV-1a
  for (const char* c = all.c_str(); *c != '\0'; ++c) {
    hash ^= static_cast<unsigned char>(*c);
    hash *= 1099511628211ULL;
  }
  char id[20];
  std::snprintf(id, sizeof(id), "%016llx", static_cast<unsigned long long>(hash));
  return id;
}

util::Status SyntheticScene::Write(const std::string& folder,
                                   const std::function<void(int, int)>& progress) const {
  util::Status s = MakeFolder(folder);
  if (s.ok()) s = MakeFolder(folder + "/cam0");
  if (!s.ok()) return s;

  AlignedVector<ImuSample> imu;
  AlignedVector<GroundTruthState> imu_truth;
  SimulateImu(&imu, &imu_truth);
  // Ground truth at every IMU and frame time; a frame between samples keeps the biases of the
  // sample before it.
  const std::vector<int64_t> frames = FrameTimes();
  AlignedVector<GroundTruthState> truth;
  size_t next = 0;
  for (const GroundTruthState& at_sample : imu_truth) {
    // Emits the frames that fall before this sample. truth.back() exists because the first sample
    // is 0.1 s ahead of the first frame.
    while (next < frames.size() && frames[next] < at_sample.t_ns) {
      GroundTruthState state = truth.back();
      const TrajectoryState st = StateAt(frames[next]);
      state.t_ns = frames[next];
      state.G_p_I = st.G_p_I;
      state.I_q_G = st.I_q_G;
      state.G_v_I = st.G_v_I;
      truth.push_back(state);
      ++next;
    }
    // A frame at a sample's own time is covered by that sample's state, so no timestamp appears
    // twice. At 200 Hz and 30 Hz the first frame coincides with sample 20, the second falls
    // between samples 26 and 27.
    if (next < frames.size() && frames[next] == at_sample.t_ns) ++next;
    truth.push_back(at_sample);
  }
  // The file holds the device frame's readings, less the holes.
  AlignedVector<ImuSample> device;
  const Eigen::Matrix3d device_R_imu = imu_R_device_.transpose();
  const int64_t first_frame = frames.empty() ? options_.start_ns : frames.front();
  for (const ImuSample& sample : imu) {
    const double t = NanosecondsToSeconds(sample.t_ns - first_frame);
    bool dropped = false;
    for (const SyntheticOptions::ImuGap& gap : options_.imu_gaps) {
      // Gap times count from the first frame, not from start_ns. A sample inside two overlapping
      // gaps is dropped once, and the truth was merged beforehand from the full list.
      dropped = dropped || (t >= gap.start_s && t < gap.start_s + gap.length_s);
    }
    if (dropped) continue;
    device.push_back(sample);
    device.back().gyro = device_R_imu * sample.gyro;
    device.back().accel = device_R_imu * sample.accel;
  }
  // Before anything else of the run: the samples and frames as written.
  SequenceManifest manifest;
  manifest.run = RunId();
  // Counts the samples after the gaps were cut, which is what imu.csv will hold.
  manifest.imu_samples = static_cast<int64_t>(device.size());
  manifest.frames = frames;
  s = WriteManifest(folder, manifest);
  if (!s.ok()) return s;
  // Reports the total before the first frame is rendered; the calls after it count the finished
  // frames.
  if (progress) progress(0, static_cast<int>(frames.size()));
  s = WriteImuCsv(folder + "/imu.csv", device);
  if (s.ok()) s = WriteGroundTruthCsv(folder + "/groundtruth.csv", truth);
  if (s.ok()) s = WriteTextFile(folder + "/device_profile.proto", DeviceProfileText(calibration_));
  if (!s.ok()) return s;
  int done = 0;
  for (int64_t t : frames) {
    // The file name is the frame's timestamp in nanoseconds. A failed write ends the run and
    // leaves the earlier frames in place.
    s = WriteGrayPng(folder + "/cam0/" + std::to_string(t) + ".png", Render(t));
    if (!s.ok()) return s;
    if (progress) progress(++done, static_cast<int>(frames.size()));
  }
  return util::OkStatus();
}

}  // namespace replay
