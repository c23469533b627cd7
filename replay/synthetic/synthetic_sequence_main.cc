// Writes a synthetic sequence folder (synthetic_sequence --help for the flags).
//
// `--preset built_in` starts from the built-in sequence's settings; the other flags change them,
// wherever they stand. A folder that is not empty is refused unless --overwrite is given, which
// removes what an earlier run wrote there first. The folder's manifest.txt is written before the
// rest, so that a run cut short leaves a folder the readers refuse.

#include <dirent.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "replay/command_line/command_line.h"
#include "testing/sequence/sequence.h"
#include "testing/synthetic/generator.h"

namespace {

// The entries of a folder, without "." and ".."; empty when it does not exist.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// What an earlier run wrote: its files and its frames (cam0 goes once empty).
void RemoveEarlierRun(const std::string& folder) {
  // Results of unlink are ignored, so a file that is already gone does not matter. Files not named
  // here stay in the folder.
  for (const char* name : {replay::kManifestFile, "imu.csv", "groundtruth.csv",
                           "device_profile.proto"}) {
    unlink((folder + "/" + name).c_str());
  }
  for (const std::string& n : Entries(folder + "/cam0")) {
    // The length is tested first, because size() - 4 would wrap around for a shorter name.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) {
      unlink((folder + "/cam0/" + n).c_str());
    }
  }
  // rmdir removes only an empty folder, so cam0 survives if it holds anything besides the frames
  // just deleted.
  rmdir((folder + "/cam0").c_str());
}

}  // namespace

// Works in four steps: declare the flags with the variables they fill, parse, lay the given flags
// over the preset's or the default options, then check the result and write. Everything that can
// refuse the command line comes before the first change on disk.
int main(int argc, char** argv) {
  std::string output;
  bool overwrite = false;
  std::string preset;
  // The starting values of the option variables from here on mostly do not reach the generator:
  // they are copied into the options only when their flag was given. Without the flag, the value
  // comes from SyntheticOptions or the preset, so changing a default here alone has no effect on
  // the sequence.
  std::string motion = "built_in";
  int64_t seed = 1;
  double duration_s = 0.0;
  int64_t width = 320;
  int64_t height = 240;
  int64_t imu_rate = 200;
  int64_t camera_rate = 30;
  double readout_ms = 0.0;
  std::string lens = "pinhole";
  std::string noise = "phone";
  int64_t supersampling = 2;
  int64_t threads = 1;
  double look_down = 0.0;
  double vibration_scale = 1.0;

  replay::CommandLine line("synthetic_sequence", "Writes a synthetic sequence folder.");
  line.OutputFolder("--output", "DIR", "the folder to write (required)", &output);
  line.Switch("--overwrite", "replace the sequence in a folder that is not empty", &overwrite);
  line.Choice("--preset", {"built_in"},
              "start from the built-in sequence's settings (the other flags change them)",
              &preset);
  line.Choice("--motion", {"built_in", "still_start", "vibration", "handheld", "fast_turn"},
              "the motion (default built_in)", &motion);
  line.Integer("--seed", "N", "texture, noise, and the motion but built_in (default 1)", 0,
               1000000000000000LL, &seed);
  line.Number("--duration", "SECONDS",
              "seconds from the first frame to the last (default 4; still_start and handheld 10, "
              "fast_turn 8, vibration 6)",
              0, 3600, &duration_s, /*above_lo=*/true);
  line.Integer("--width", "W", "pixels (default 320)", 16, 4096, &width);
  line.Integer("--height", "H", "pixels (default 240)", 16, 4096, &height);
  line.Integer("--imu_rate", "HZ", "IMU samples a second (default 200)", 100, 400, &imu_rate);
  line.Integer("--camera_rate", "HZ", "frames a second (default 30)", 20, 60, &camera_rate);
  line.Number("--readout_ms", "MS",
              "rolling-shutter readout, shorter than the frame interval (default 0: global "
              "shutter)",
              0, 50, &readout_ms);
  line.Choice("--lens", {"pinhole", "fov"}, "the lens model (default pinhole)", &lens);
  line.Choice("--noise", {"phone", "clean"}, "the IMU and image noise (default phone)", &noise);
  line.Integer("--supersampling", "N", "rays per pixel along each axis (default 2)", 1, 8,
               &supersampling);
  line.Integer("--threads", "N", "rendering threads (default 1)", 1, 64, &threads);
  line.Number("--look_down", "RAD", "added camera pitch (default 0; built_in preset 0.5)", -1, 1,
              &look_down);
  line.Number("--vibration_scale", "S",
              "the vibration motion's strength (default 1: a real vehicle's rotors at rest; the "
              "earlier, weaker preset was about 0.5)",
              0, 10, &vibration_scale);
  std::vector<replay::SyntheticOptions::ImuGap> imu_gaps;
  // The callback splits the value at the first colon and checks both halves before storing a gap:
  // 2.5:300 becomes a gap from 2.5 s lasting 0.3 s. A malformed value stores nothing and returns
  // the accepted form as its error text.
  line.Repeatable("--imu_gap", "START_S:LENGTH_MS",
                  "no IMU samples for LENGTH_MS (over 0, at most 60000) from START_S (0 or more) "
                  "seconds after the first frame; repeatable",
                  [&imu_gaps](const std::string& value) -> std::string {
                    const size_t colon = value.find(':');
                    char* end = nullptr;
                    // Without a colon, substr takes the whole value; the npos test in start_ok is
                    // what rejects that case.
                    const std::string start_text = value.substr(0, colon);
                    const double start_s = std::strtod(start_text.c_str(), &end);
                    // Has to be worked out before the second strtod, which reuses `end`. Requiring
                    // `end` at the terminator rejects trailing characters, as in 2x:300, and
                    // isfinite rejects the inf and nan that strtod accepts.
                    const bool start_ok = colon != std::string::npos && !start_text.empty() &&
                                          *end == '\0' && std::isfinite(start_s) && start_s >= 0;
                    const std::string length_text =
                        colon == std::string::npos ? "" : value.substr(colon + 1);
                    const double length_ms = std::strtod(length_text.c_str(), &end);
                    const bool length_ok = !length_text.empty() && *end == '\0' &&
                                           std::isfinite(length_ms) && length_ms > 0 &&
                                           length_ms <= 60000;
                    if (!start_ok || !length_ok) {
                      return "START_S:LENGTH_MS, START_S 0 or more, LENGTH_MS over 0 to 60000";
                    }
                    // Stored in seconds, though the flag takes the length in milliseconds.
                    imu_gaps.push_back({start_s, length_ms * 1e-3});
                    return "";
                  });
  double imu_scale_pct = 0.0;
  double imu_misalignment_mrad = 0.0;
  line.Number("--imu_scale", "PCT",
              "every gyroscope and accelerometer axis reads PCT % more than the truth (default 0); "
              "the profile declares it",
              -10, 10, &imu_scale_pct);
  line.Number("--imu_misalignment", "MRAD",
              "each sensor's three misalignment terms (default 0); the profile declares them", -20,
              20, &imu_misalignment_mrad);
  line.Epilogue(
      "Exit status: 0 written; 1 a failure while writing (one line on stderr); 2 a bad command\n"
      "line or an output folder that is not empty without --overwrite.");
  // A code of 0 or more is the exit status to end with at once; a negative one means the run goes
  // on.
  if (const int code = line.Parse(argc, const_cast<const char* const*>(argv)); code >= 0) {
    return code;
  }
  if (output.empty()) return line.Refuse("--output DIR is required");

  replay::SyntheticOptions options;
  // The preset is laid down before any flag is applied, which is what makes the position of
  // --preset on the command line irrelevant.
  if (!preset.empty()) options = replay::BuiltInSequenceOptions();
  if (line.Given("--motion")) replay::ParseMotionPreset(motion, &options.motion);
  if (line.Given("--seed")) options.seed = static_cast<uint64_t>(seed);
  if (line.Given("--width")) options.width = static_cast<int>(width);
  if (line.Given("--height")) options.height = static_cast<int>(height);
  if (line.Given("--imu_rate")) options.imu_rate_hz = static_cast<int>(imu_rate);
  if (line.Given("--camera_rate")) options.camera_rate_hz = static_cast<int>(camera_rate);
  // Milliseconds to whole nanoseconds, rounded so that a product just under an integer does not
  // lose one: 18.5 becomes 18500000.
  if (line.Given("--readout_ms")) options.readout_ns = std::llround(readout_ms * 1e6);
  if (line.Given("--lens")) options.field_of_view_lens = lens == "fov";
  if (line.Given("--noise")) {
    options.noise = noise == "clean" ? replay::NoisePreset::kClean : replay::NoisePreset::kPhone;
  }
  if (line.Given("--supersampling")) options.supersampling = static_cast<int>(supersampling);
  if (line.Given("--threads")) options.render_threads = static_cast<int>(threads);
  if (line.Given("--look_down")) options.look_down_rad = look_down;
  if (line.Given("--vibration_scale")) options.vibration_scale = vibration_scale;
  // Assigned without asking Given: the list from the command line, even an empty one, replaces
  // whatever the options held.
  options.imu_gaps = imu_gaps;
  if (line.Given("--imu_scale")) {
    // A percentage becomes a factor, the same on all three axes of both sensors: 2 gives 1.02, and
    // -10 gives 0.9.
    options.gyro_scale = options.accel_scale = Eigen::Vector3d::Constant(1.0 + imu_scale_pct / 100.0);
  }
  if (line.Given("--imu_misalignment")) {
    // Milliradians to radians: 5 sets each of the three terms to 0.005, for gyroscope and
    // accelerometer alike.
    options.gyro_misalignment = options.accel_misalignment =
        Eigen::Vector3d::Constant(imu_misalignment_mrad / 1000.0);
  }
  // Comes after the motion is settled, because the default length depends on it. An explicit
  // --duration wins; otherwise a preset keeps its own duration, even when --motion changed the
  // motion, and without a preset the motion decides.
  options.duration_s = line.Given("--duration")
                           ? duration_s
                           : preset.empty() ? replay::DefaultDurationOf(options.motion)
                                            : options.duration_s;
  // Tested on the merged options, since readout and rate may come from different flags or from the
  // preset. Multiplying keeps it in exact integers: 33 ms at 30 Hz gives 990000000 and passes,
  // while 34 ms gives 1020000000, over the nanoseconds in a second, and is refused.
  if (options.readout_ns * options.camera_rate_hz >= 1000000000LL) {
    char told[160];
    std::snprintf(told, sizeof(told),
                  "--readout_ms %g: out of range (takes 0 to under the frame interval, %.1f ms "
                  "at %d Hz)",
                  static_cast<double>(options.readout_ns) * 1e-6,
                  1000.0 / options.camera_rate_hz, options.camera_rate_hz);
    return line.Refuse(told);
  }
  // Looked at only after all flag checks, so a bad command line with --overwrite does not cost the
  // user the earlier sequence.
  const std::vector<std::string> there = Entries(output);
  if (!there.empty()) {
    if (!overwrite) {
      return line.Refuse("--output " + output + ": the folder is not empty (" +
                         std::to_string(there.size()) +
                         " entries); give --overwrite to replace the sequence in it");
    }
    RemoveEarlierRun(output);
  }

  replay::SyntheticScene scene(options);
  const bool terminal = isatty(fileno(stdout)) == 1;
  // Used when stdout is not a terminal: the lowest tenth not yet reported, so a log gets at most
  // one line per tenth instead of one per frame.
  int next_tenth = 0;
  const util::Status status = scene.Write(output, [&](int done, int total) {
    // With no frames at all this counts as complete, which also avoids dividing by zero. For 31
    // frames, frame 15 gives 150 / 31 = 4 and frame 16 gives 5, so the 50 % line appears at frame
    // 16.
    const int tenth = total > 0 ? done * 10 / total : 10;
    if (terminal) {
      // Returns to the start of the line and clears what is left of the old text, so the progress
      // stays on one line until the last frame ends it.
      std::printf("\rwriting %s: frame %d of %d\x1b[K", output.c_str(), done, total);
      if (done == total) std::printf("\n");
      std::fflush(stdout);
    } else if (tenth >= next_tenth) {
      std::printf("%3d%%  frame %d of %d\n", tenth * 10, done, total);
      std::fflush(stdout);
      next_tenth = tenth + 1;
    }
  });
  if (!status.ok()) {
    // The progress line may still be open, so a newline keeps the error from being appended to it.
    if (terminal) std::printf("\n");
    std::fprintf(stderr, "synthetic_sequence: %s\n", replay::ErrorText(status).c_str());
    return 1;
  }
  std::printf("wrote %s (run %s)\n", output.c_str(), scene.RunId().c_str());
  return 0;
}
