// The EuRoC/ASL folder layout, read into the same record as the project's own layout.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "testing/sequence/csv.h"
#include "testing/sequence/sequence.h"
#include "testing/sequence/text_profile.h"

namespace replay {

// Both are defined in sequence.cc and have no header declaration, so a changed signature there
// must be repeated here.
util::Status FinishSequence(Sequence* sequence, const std::string& frame_prefix);
util::Status ReadImuCsv(const std::string& folder, const std::string& name,
                        AlignedVector<ImuSample>* samples);

namespace {

using Rigid = geometry_toolbox::TypedTransformation<double>;

// The few keys of the sensor.yaml files, read without a YAML library: "key: value" lines and
// bracketed lists that may run over several lines; '#' starts a comment.
class SensorYaml {
 public:
  // Loads the file and overwrites each comment with blanks of equal length, keeping the newlines.
  // Offsets into text_ therefore match the file, which Bad needs to work out line numbers.
  static util::Status Read(const std::string& folder, const std::string& name, SensorYaml* yaml) {
    yaml->name_ = name;
    std::string text;
    util::Status s = ReadWholeFile(folder + "/" + name, &text);
    if (!s.ok()) return util::NotFoundError(name + ": cannot open");
    std::string cleaned;
    bool comment = false;
    for (char c : text) {
      if (c == '#') comment = true;
      if (c == '\n') comment = false;
      cleaned += comment ? ' ' : c;
    }
    yaml->text_ = cleaned;
    return util::OkStatus();
  }

  // The numbers after "key:" (a single value or a list); under `parent:` when given. Every one
  // must be finite.
  util::Status Numbers(const std::string& key, const std::string& parent, size_t count,
                       std::vector<double>* out) const {
    // The parent is tested on its own first, so the error names the absent block rather than the
    // key inside it.
    if (!parent.empty() && Find(parent, "") == std::string::npos) return Missing(parent);
    const size_t at = Find(key, parent);
    const std::string label = parent.empty() ? key : parent + "." + key;
    if (at == std::string::npos) return Missing(label);
    size_t start = at;
    size_t end = text_.find('\n', start);
    std::string value = text_.substr(start, end == std::string::npos ? std::string::npos
                                                                     : end - start);
    // The value starts as the rest of the key's line. If a '[' appears there, it is cut again from
    // the whole text up to the next ']', which may be lines further down. With start 100, open 1
    // and close 120, the list begins at 102 and is 18 characters long.
    const size_t open = value.find('[');
    if (open != std::string::npos) {
      const size_t close = text_.find(']', start + open);
      if (close == std::string::npos) return Bad(at, label, "list not closed");
      value = text_.substr(start + open + 1, close - start - open - 1);
    }
    out->clear();
    for (std::string field : SplitFields(value)) {
      // SplitFields trims spaces and tabs but not line breaks, which remain in a list that runs
      // over several lines. Without this second trim strtod would stop at the newline and the
      // number would be refused.
      const size_t first = field.find_first_not_of(" \t\r\n");
      const size_t last = field.find_last_not_of(" \t\r\n");
      field = first == std::string::npos ? "" : field.substr(first, last - first + 1);
      char* end_ptr = nullptr;
      const double v = std::strtod(field.c_str(), &end_ptr);
      if (field.empty() || *end_ptr != '\0') return Bad(at, label, "not a number: '" + field + "'");
      if (!std::isfinite(v)) return Bad(at, label, "not a finite number: '" + field + "'");
      out->push_back(v);
    }
    // Callers index the result without looking at its size, so a wrong count has to fail here.
    if (out->size() != count) {
      return Bad(at, label, "expected " + std::to_string(count) + " numbers, got " +
                                std::to_string(out->size()));
    }
    return util::OkStatus();
  }

  // Leaves *out untouched on failure.
  util::Status Number(const std::string& key, double* out) const {
    std::vector<double> v;
    util::Status s = Numbers(key, "", 1, &v);
    if (s.ok()) *out = v[0];
    return s;
  }

  // The 16 numbers are a 4x4 matrix in row order, so element (r, c) is m[4 * r + c]; the
  // translation sits at m[3], m[7] and m[11]. The last row is required by the count but not used.
  util::Status Transform(Rigid* B_T_S) const {
    std::vector<double> m;
    util::Status s = Numbers("data", "T_BS", 16, &m);
    if (!s.ok()) return s;
    Eigen::Matrix<double, 3, 4> T;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 4; ++c) T(r, c) = m[4 * r + c];
    }
    *B_T_S = Rigid(T);
    return util::OkStatus();
  }

  // A number read from `key` must be above 0 and at most `highest` (and an integer when asked),
  // checked before any conversion.
  util::Status InRange(const std::string& key, double v, double highest, bool integer) const {
    // Written as conditions to be met, so zero and negative values fail along with those above the
    // limit. The floor comparison accepts 752 and refuses 752.5.
    if (v > 0.0 && v <= highest && (!integer || v == std::floor(v))) return util::OkStatus();
    char text[96];
    if (integer) {
      std::snprintf(text, sizeof(text), "not an integer from 1 to %.17g: %.17g", highest, v);
    } else if (highest < std::numeric_limits<double>::max()) {
      // A limit equal to the largest double stands for no limit, and the message then leaves it
      // out.
      std::snprintf(text, sizeof(text), "not a positive number up to %.17g: %.17g", highest, v);
    } else {
      std::snprintf(text, sizeof(text), "not a positive number: %.17g", v);
    }
    // The key must be a top-level one that Number or Numbers has already read, because its
    // position is looked up again for the line number.
    return Bad(Find(key, ""), key, text);
  }

 private:
  // Position just after "key:" (under `parent:` when given), or npos.
  size_t Find(const std::string& key, const std::string& parent) const {
    // With a parent, the search begins just after "parent:" and takes the first line from there on
    // that starts with the key. This is how "data" is reached through "T_BS".
    size_t from = 0;
    if (!parent.empty()) {
      from = FindKey(parent, 0);
      if (from == std::string::npos) return std::string::npos;
    }
    return FindKey(key, from);
  }

  // Position just after "key:" at the start of a line (indentation allowed), from `from` on.
  size_t FindKey(const std::string& key, size_t from) const {
    const std::string needle = key + ":";
    size_t at = from;
    while ((at = text_.find(needle, at)) != std::string::npos) {
      // Finds where the line holding the match begins. The match counts if just spaces or tabs
      // precede it, so looking for "rate_hz:" passes over "cam_rate_hz:". A match at offset 0 has
      // no newline before it and is handled apart, since at - 1 would wrap around.
      size_t line_start = text_.rfind('\n', at == 0 ? 0 : at - 1);
      line_start = line_start == std::string::npos || at == 0 ? 0 : line_start + 1;
      if (text_.find_first_not_of(" \t", line_start) == at) return at + needle.size();
      at += needle.size();
    }
    return std::string::npos;
  }

  util::Status Missing(const std::string& key) const {
    return util::FailedPreconditionError(name_ + ": no " + key);
  }
  // Comments are blanked, not removed: positions count lines as the file does.
  util::Status Bad(size_t at, const std::string& key, const std::string& what) const {
    const int line = 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + at, '\n'));
    return LineError(name_, line, key + ": " + what);
  }

  std::string name_;
  std::string text_;
};

// Reads timestamp and file name pairs, checking that each image exists but not what it holds;
// FinishSequence opens them later. Frames are appended, and the order test compares against the
// last one, so the caller passes an empty vector.
util::Status ReadFrames(const std::string& folder, std::vector<Frame>* frames) {
  const std::string name = "mav0/cam0/data.csv";
  std::vector<TextLine> lines;
  util::Status s = ReadTextLines(folder, name, /*skip_comments=*/true, &lines);
  if (!s.ok()) return s;
  for (const TextLine& line : lines) {
    const std::vector<std::string> fields = SplitFields(line.text);
    if (fields.size() != 2) {
      return LineError(name, line.number,
                       "expected 2 fields, got " + std::to_string(fields.size()));
    }
    Frame frame;
    s = ParseInt64(name, line.number, fields[0], &frame.t_ns);
    if (!s.ok()) return s;
    // Strict order is needed later: CheckSpans takes the first and last frame as the ends of the
    // recording, and FrameInterval subtracts neighbours.
    if (!frames->empty() && frame.t_ns <= frames->back().t_ns) {
      return LineError(name, line.number, "timestamp does not increase");
    }
    frame.path = folder + "/mav0/cam0/data/" + fields[1];
    struct stat st;
    // An empty name would make stat succeed on the data folder itself, so it is refused
    // separately. A name with '/' could point outside that folder.
    if (fields[1].empty() || fields[1].find('/') != std::string::npos ||
        stat(frame.path.c_str(), &st) != 0) {
      return LineError(name, line.number, "missing frame mav0/cam0/data/" + fields[1]);
    }
    frames->push_back(frame);
  }
  if (frames->empty()) return util::FailedPreconditionError(name + ": no frames");
  return util::OkStatus();
}

// Ground truth is optional: with no file the states stay empty and the read succeeds. Otherwise a
// row is a timestamp and 16 values: position, quaternion with w first, velocity, gyro bias and
// accelerometer bias.
util::Status ReadGroundTruth(const std::string& folder, AlignedVector<GroundTruthState>* states) {
  const std::string name = "mav0/state_groundtruth_estimate0/data.csv";
  struct stat st;
  if (stat((folder + "/" + name).c_str(), &st) != 0) return util::OkStatus();
  return ReadTimedRows(
      folder, name, {17},
      [&](const TextLine& line, int64_t t_ns, const std::vector<double>& v) {
        GroundTruthState state;
        state.t_ns = t_ns;
        state.G_p_I = Eigen::Vector3d(v[0], v[1], v[2]);
        // Hamilton (w, x, y, z) of body to world is the JPL world-to-body quaternion (x, y, z, w).
        Eigen::Vector4d q(v[4], v[5], v[6], v[3]);
        // Printed digits leave the norm slightly off 1, so it is divided out. A zero norm is
        // refused first because the division would give NaN.
        const double n = q.norm();
        if (n == 0.0) return LineError(name, line.number, "zero quaternion");
        q /= n;
        // q and -q are the same rotation; the one with w not negative is kept, so (0, 0, 0.6,
        // -0.8) becomes (0, 0, -0.6, 0.8).
        if (q(3) < 0.0) q = -q;
        state.I_q_G = q;
        state.has_velocity_and_biases = true;
        state.G_v_I = Eigen::Vector3d(v[7], v[8], v[9]);
        state.b_g = Eigen::Vector3d(v[10], v[11], v[12]);
        state.b_a = Eigen::Vector3d(v[13], v[14], v[15]);
        states->push_back(state);
        return util::OkStatus();
      });
}

// Fills the calibration from the two sensor files in three stages: read all keys, check their
// ranges, then convert. The noise values go straight into calibration->imu, so a failed call can
// leave it partly filled.
util::Status ReadCalibration(const std::string& folder, SequenceCalibration* calibration) {
  SensorYaml cam, imu;
  util::Status s = SensorYaml::Read(folder, "mav0/cam0/sensor.yaml", &cam);
  if (!s.ok()) return s;
  s = SensorYaml::Read(folder, "mav0/imu0/sensor.yaml", &imu);
  if (!s.ok()) return s;
  std::vector<double> resolution, intrinsics, distortion;
  double cam_rate = 0.0, imu_rate = 0.0;
  Rigid B_T_cam, B_T_imu;
  ImuCalibration& noise = calibration->imu;
  // Every read in the braces runs while the list is built, before the loop looks at the first
  // status. The error returned is the first in the order written here, and nothing below uses a
  // value until all of them have succeeded.
  for (util::Status step : {cam.Numbers("resolution", "", 2, &resolution),
                            cam.Numbers("intrinsics", "", 4, &intrinsics),
                            cam.Numbers("distortion_coefficients", "", 4, &distortion),
                            cam.Number("rate_hz", &cam_rate), cam.Transform(&B_T_cam),
                            imu.Transform(&B_T_imu), imu.Number("rate_hz", &imu_rate),
                            imu.Number("gyroscope_noise_density", &noise.gyro_noise_sigma),
                            imu.Number("gyroscope_random_walk", &noise.gyro_bias_sigma),
                            imu.Number("accelerometer_noise_density", &noise.accel_noise_sigma),
                            imu.Number("accelerometer_random_walk", &noise.accel_bias_sigma)}) {
    if (!step.ok()) return step;
  }
  // Ranges before the conversions to integers, which are undefined outside them.
  constexpr double kIntMax = 2147483647.0;
  constexpr double kAny = std::numeric_limits<double>::max();
  // These calls also all run before the loop. Indexing resolution is possible because the loop
  // above has already made sure it holds two numbers.
  for (util::Status check :
       {cam.InRange("resolution", resolution[0], kIntMax, true),
        cam.InRange("resolution", resolution[1], kIntMax, true),
        cam.InRange("rate_hz", cam_rate, kIntMax, false),
        imu.InRange("rate_hz", imu_rate, kIntMax, false),
        // A recording without noise describes no real IMU.
        imu.InRange("gyroscope_noise_density", noise.gyro_noise_sigma, kAny, false),
        imu.InRange("gyroscope_random_walk", noise.gyro_bias_sigma, kAny, false),
        imu.InRange("accelerometer_noise_density", noise.accel_noise_sigma, kAny, false),
        imu.InRange("accelerometer_random_walk", noise.accel_bias_sigma, kAny, false)}) {
    if (!check.ok()) return check;
  }
  // A rate may be fractional and is rounded to the nearest integer, 199.6 to 200. The range check
  // keeps the result within int.
  noise.rate_hz = static_cast<int>(std::lround(imu_rate));
  CameraCalibration camera;
  camera.id = kFrameCamera0;
  camera.model_type = "ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3";
  // The order follows the names in the model type: four intrinsics, then k1, k2, p1, p2, k3. The
  // file supplies four distortion coefficients, so k3 is set to 0, which leaves its term out.
  camera.params = {intrinsics[0], intrinsics[1], intrinsics[2], intrinsics[3],
                   distortion[0], distortion[1], distortion[2], distortion[3], 0.0};
  camera.width = static_cast<int>(resolution[0]);
  camera.height = static_cast<int>(resolution[1]);
  camera.frame_rate_hz = static_cast<int>(std::lround(cam_rate));
  calibration->cameras.push_back(camera);
  // A session also asks for the colour camera and the device frames: the recording has neither,
  // so the colour camera is the tracking camera and the device frame is the IMU's.
  CameraCalibration color = camera;
  color.id = kFrameCamera1;
  calibration->cameras.push_back(color);
  // Both files give their sensor's pose in the body frame, which cancels: imu_T_B * B_T_cam =
  // imu_T_cam. If the IMU's own transform is the identity, the camera's is used as it stands.
  const Rigid imu_T_cam = B_T_imu.Inverse() * B_T_cam;
  Extrinsic e;
  e.frame_a = kFrameImu;
  e.frame_b = kFrameCamera0;
  e.a_T_b = imu_T_cam;
  calibration->extrinsics.push_back(e);
  // The same record is changed and pushed again. Here frame_a and the transformation carry over
  // from camera 0, so both cameras get one pose.
  e.frame_b = kFrameCamera1;
  calibration->extrinsics.push_back(e);
  e.frame_b = kFrameAndroid;
  e.a_T_b = Rigid();
  calibration->extrinsics.push_back(e);
  // The identity set for the device frame carries over, making the OpenGL frame coincide with it
  // as well.
  e.frame_a = kFrameAndroid;
  e.frame_b = kFrameOpenGl;
  calibration->extrinsics.push_back(e);
  return util::OkStatus();
}

}  // namespace

// Reads the parts in turn and stops at the first failure. FinishSequence comes after the
// calibration, samples and frames because it checks and converts them. Comparing the time spans is
// left to ReadSequence.
util::StatusOr<Sequence> ReadEurocSequence(const std::string& folder) {
  Sequence sequence;
  sequence.folder = folder;
  sequence.layout = SequenceLayout::kEuroc;
  util::Status s = ReadCalibration(folder, &sequence.calibration);
  if (!s.ok()) return s;
  s = ReadImuCsv(folder, "mav0/imu0/data.csv", &sequence.imu_samples);
  if (!s.ok()) return s;
  s = ReadFrames(folder, &sequence.frames);
  if (!s.ok()) return s;
  s = ReadGroundTruth(folder, &sequence.ground_truth);
  if (!s.ok()) return s;
  s = FinishSequence(&sequence, "mav0/cam0/data/");
  if (!s.ok()) return s;
  // This layout has no device profile file, so the text is generated from the calibration just
  // read.
  sequence.profile_text = DeviceProfileText(sequence.calibration);
  return sequence;
}

}  // namespace replay
