// Writes a synthetic sequence folder.
//
//   synthetic_sequence --output DIR [--preset built_in] [--seed N] [--duration SECONDS]
//                      [--width W] [--height H] [--imu_rate HZ] [--lens pinhole|fov]
//                      [--noise phone|clean] [--supersampling N] [--threads N] [--look_down RAD]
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
  std::fprintf(stderr,
               "synthetic_sequence: %s\n"
               "usage: synthetic_sequence --output DIR [--preset built_in] [--seed N]\n"
               "       [--duration SECONDS] [--width W] [--height H] [--imu_rate HZ]\n"
               "       [--lens pinhole|fov] [--noise phone|clean] [--supersampling N]\n"
               "       [--threads N] [--look_down RAD]\n",
               what);
  return 2;
}

bool ParseNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  replay::SyntheticOptions options;
  std::string output;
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
    } else if (flag == "--lens") {
      if (std::strcmp(value, "fov") != 0 && std::strcmp(value, "pinhole") != 0) {
        return Usage("--lens takes pinhole or fov");
      }
      options.field_of_view_lens = std::strcmp(value, "fov") == 0;
    } else if (flag == "--noise") {
      if (std::strcmp(value, "phone") != 0 && std::strcmp(value, "clean") != 0) {
        return Usage("--noise takes phone or clean");
      }
      options.noise = std::strcmp(value, "clean") == 0 ? replay::NoisePreset::kClean
                                                       : replay::NoisePreset::kPhone;
    } else if (!numeric) {
      return Usage(("bad value for " + flag).c_str());
    } else if (flag == "--seed" && number >= 0) {
      options.seed = static_cast<uint64_t>(number);
    } else if (flag == "--duration" && number > 0 && number <= 3600) {
      options.duration_s = number;
    } else if (flag == "--width" && number >= 16 && number <= 4096) {
      options.width = static_cast<int>(number);
    } else if (flag == "--height" && number >= 16 && number <= 4096) {
      options.height = static_cast<int>(number);
    } else if (flag == "--imu_rate" && number >= 200 && number <= 400) {
      options.imu_rate_hz = static_cast<int>(number);
    } else if (flag == "--supersampling" && number >= 1 && number <= 8) {
      options.supersampling = static_cast<int>(number);
    } else if (flag == "--threads" && number >= 1 && number <= 64) {
      options.render_threads = static_cast<int>(number);
    } else if (flag == "--look_down" && std::abs(number) <= 1.0) {
      options.look_down_rad = number;
    } else {
      return Usage(("unknown flag or value out of range: " + flag).c_str());
    }
  }
  if (output.empty()) return Usage("--output is required");
  replay::SyntheticScene scene(options);
  const util::Status status = scene.Write(output);
  if (!status.ok()) {
    std::fprintf(stderr, "synthetic_sequence: %s\n", status.error_message().c_str());
    return 1;
  }
  return 0;
}
