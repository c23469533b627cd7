// Writes a synthetic sequence folder.
//
//   synthetic_sequence --output DIR [--preset built_in] [--motion NAME] [--seed N]
//                      [--duration SECONDS] [--width W] [--height H] [--imu_rate HZ]
//                      [--camera_rate HZ] [--readout_ms MS] [--lens pinhole|fov]
//                      [--noise phone|clean] [--supersampling N] [--threads N] [--look_down RAD]
//                      [--imu_gap START_S:LENGTH_MS]...
//                      [--imu_scale PCT] [--imu_misalignment MRAD]
//
// `--preset built_in` starts from the built-in sequence's settings; later flags change them.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/synthetic/generator.h"

namespace {

int Usage(const char* what) {
  std::fprintf(
      stderr,
      "synthetic_sequence: %s\n"
      "usage: synthetic_sequence --output DIR [flags]\n"
      "  --preset built_in      the built-in sequence's settings (later flags change them)\n"
      "  --motion NAME          built_in (default), still_start, vibration, handheld, fast_turn\n"
      "  --seed N               0 or more (default 1): texture, noise, and the motion but "
      "built_in\n"
      "  --duration SECONDS     over 0, at most 3600 (default: 4; still_start and handheld 10,\n"
      "                         fast_turn 8, vibration 6)\n"
      "  --width W --height H   16 to 4096 pixels (default 320 x 240)\n"
      "  --imu_rate HZ          100 to 400 (default 200)\n"
      "  --camera_rate HZ       20 to 60 (default 30)\n"
      "  --readout_ms MS        rolling-shutter readout, 0 (global shutter, default) to 50,\n"
      "                         shorter than the frame interval\n"
      "  --lens pinhole|fov     (default pinhole)\n"
      "  --noise phone|clean    (default phone)\n"
      "  --supersampling N      rays per pixel along each axis, 1 to 8 (default 2)\n"
      "  --threads N            rendering threads, 1 to 64 (default 1)\n"
      "  --look_down RAD        added camera pitch, -1 to 1 (default 0; built_in preset 0.5)\n"
      "  --imu_gap START_S:LENGTH_MS\n"
      "                         no IMU samples for LENGTH_MS (over 0, at most 60000) from START_S\n"
      "                         (0 or more) seconds after the first frame; repeatable\n"
      "  --imu_scale PCT        every gyroscope and accelerometer axis reads PCT %% more than\n"
      "                         the truth, -10 to 10 (default 0); the profile declares it\n"
      "  --imu_misalignment MRAD  each sensor's three misalignment terms, -20 to 20 mrad\n"
      "                         (default 0); the profile declares them\n",
      what);
  return 2;
}

bool ParseNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(*out);
}

bool InRange(double number, double lo, double hi) { return number >= lo && number <= hi; }
bool IntegerIn(double number, double lo, double hi) {
  return InRange(number, lo, hi) && number == std::floor(number);
}

}  // namespace

int main(int argc, char** argv) {
  replay::SyntheticOptions options;
  std::string output;
  bool duration_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage(("missing value for " + flag).c_str());
    const char* value = argv[++i];
    double number = 0.0;
    const bool numeric = ParseNumber(value, &number);
    if (flag == "--output") {
      output = value;
    } else if (flag == "--preset") {
      if (std::strcmp(value, "built_in") != 0) return Usage("--preset takes built_in");
      options = replay::BuiltInSequenceOptions();
    } else if (flag == "--motion") {
      if (!replay::ParseMotionPreset(value, &options.motion)) {
        return Usage("--motion takes built_in, still_start, vibration, handheld or fast_turn");
      }
    } else if (flag == "--lens") {
      if (std::strcmp(value, "fov") != 0 && std::strcmp(value, "pinhole") != 0) {
        return Usage("--lens takes pinhole or fov");
      }
      options.field_of_view_lens = std::strcmp(value, "fov") == 0;
    } else if (flag == "--imu_gap") {
      const char* colon = std::strchr(value, ':');
      double start_s = 0.0, length_ms = 0.0;
      if (colon == nullptr || !ParseNumber(std::string(value, colon).c_str(), &start_s) ||
          !ParseNumber(colon + 1, &length_ms) || start_s < 0 || length_ms <= 0 ||
          length_ms > 60000) {
        return Usage("--imu_gap takes START_S:LENGTH_MS");
      }
      options.imu_gaps.push_back({start_s, length_ms * 1e-3});
    } else if (flag == "--noise") {
      if (std::strcmp(value, "phone") != 0 && std::strcmp(value, "clean") != 0) {
        return Usage("--noise takes phone or clean");
      }
      options.noise = std::strcmp(value, "clean") == 0 ? replay::NoisePreset::kClean
                                                       : replay::NoisePreset::kPhone;
    } else if (!numeric) {
      return Usage(("bad value for " + flag).c_str());
    } else if (flag == "--seed" && IntegerIn(number, 0, 1e15)) {
      options.seed = static_cast<uint64_t>(number);
    } else if (flag == "--duration" && number > 0 && number <= 3600) {
      options.duration_s = number;
      duration_given = true;
    } else if (flag == "--width" && IntegerIn(number, 16, 4096)) {
      options.width = static_cast<int>(number);
    } else if (flag == "--height" && IntegerIn(number, 16, 4096)) {
      options.height = static_cast<int>(number);
    } else if (flag == "--imu_rate" && IntegerIn(number, 100, 400)) {
      options.imu_rate_hz = static_cast<int>(number);
    } else if (flag == "--camera_rate" && IntegerIn(number, 20, 60)) {
      options.camera_rate_hz = static_cast<int>(number);
    } else if (flag == "--readout_ms" && InRange(number, 0, 50)) {
      options.readout_ns = std::llround(number * 1e6);
    } else if (flag == "--supersampling" && IntegerIn(number, 1, 8)) {
      options.supersampling = static_cast<int>(number);
    } else if (flag == "--threads" && IntegerIn(number, 1, 64)) {
      options.render_threads = static_cast<int>(number);
    } else if (flag == "--look_down" && InRange(number, -1, 1)) {
      options.look_down_rad = number;
    } else if (flag == "--imu_scale" && InRange(number, -10, 10)) {
      options.gyro_scale = options.accel_scale = Eigen::Vector3d::Constant(1.0 + number / 100.0);
    } else if (flag == "--imu_misalignment" && InRange(number, -20, 20)) {
      options.gyro_misalignment = options.accel_misalignment =
          Eigen::Vector3d::Constant(number / 1000.0);
    } else {
      return Usage(("unknown flag or value out of range: " + flag).c_str());
    }
  }
  if (output.empty()) return Usage("--output is required");
  if (options.readout_ns * options.camera_rate_hz >= 1000000000LL) {
    return Usage("--readout_ms must be shorter than the frame interval");
  }
  if (!duration_given) {
    options.duration_s = replay::DefaultDurationOf(options.motion);
  }
  replay::SyntheticScene scene(options);
  const util::Status status = scene.Write(output);
  if (!status.ok()) {
    std::fprintf(stderr, "synthetic_sequence: %s\n", status.error_message().c_str());
    return 1;
  }
  return 0;
}
