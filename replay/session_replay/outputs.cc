/*
 * Turns a replay's poses, planes, anchors, hit tests and summary figures into text, and reads the
 * TUM and summary formats back. Each Write function builds its whole text in one string and passes
 * on the status of WriteTextFile; SummaryText stops at the string and leaves storing it to the
 * caller. Fixed, SecondsText and AppendPose are the shared formatters. The two readers clear their
 * output only once the file has been read, then stop at the first malformed line, with the entries
 * before it already in the output.
 */
#include "replay/session_replay/outputs.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "testing/sequence/csv.h"
#include "testing/sequence/sequence.h"

namespace replay {
namespace {

// Fixed decimals: what the figure resolves.
std::string Fixed(double v, int decimals) {
  char buffer[48];
  std::snprintf(buffer, sizeof(buffer), "%.*f", decimals, v);
  // No "-0.0000".
  const std::string text = buffer;
  // A small negative such as -0.00004 at four decimals prints as "-0.0000"; made up only of '-',
  // '0' and '.', it loses its sign, while "-0.0001" keeps it.
  if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) return text.substr(1);
  return text;
}

constexpr int kMetres = 4;      // 0.1 mm
constexpr int kQuaternion = 5;  // 1e-5 (0.001 degree)
constexpr int kPixels = 1;

// Each of the seven fields brings its own leading comma, so the caller must already have written a
// field on the line and adds no separator before the pose.
void AppendPose(const ApiPose& pose, std::string* line) {
  for (int i = 0; i < 3; ++i) *line += "," + Fixed(pose[static_cast<size_t>(i)], kMetres);
  for (int i = 3; i < 7; ++i) *line += "," + Fixed(pose[static_cast<size_t>(i)], kQuaternion);
}

// Describes the poses but does not convert them: the writers print the values they are given. A
// point (1, 2, 3) in the odometry's world is (1, 3, -2) in these files.
constexpr char kApiWorld[] =
    "# Poses are the C API's: its world has y up (the odometry's world turned -90 degrees about x:\n"
    "# x, y, z here are x, z, -y there); q is the Hamilton quaternion x, y, z, w. Times in s from\n"
    "# the sequence's first frame (summary.txt: sequence_start_ns).\n";

// "12.5" as nanoseconds, exactly; false on anything else.
bool ParseSeconds(const std::string& text, int64_t* t_ns) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // At least one digit must stand before the dot, so ".5" fails while "12" and "12." pass. More
  // than nine decimals are refused rather than rounded.
  if (whole.empty() || fraction.size() > 9) return false;
  // Digits only: signs, exponents and blanks fail here, so negative times are not accepted.
  for (char c : whole + fraction) {
    if (c < '0' || c > '9') return false;
  }
  // Padding on the right turns the decimals into a count of nanoseconds: "5" becomes "500000000",
  // so "12.5" gives 12 * 1000000000 + 500000000 = 12500000000. Staying in integers avoids the
  // rounding of a double.
  fraction.resize(9, '0');
  *t_ns = std::strtoll(whole.c_str(), nullptr, 10) * 1000000000LL +
          std::strtoll(fraction.c_str(), nullptr, 10);
  return true;
}

}  // namespace

std::string SecondsText(int64_t t_ns) {
  char buffer[40];
  // The remainder needs its leading zeros: 1000000005 ns is "1.000000005", and without the padding
  // it would read as "1.5".
  std::snprintf(buffer, sizeof(buffer), "%" PRId64 ".%09" PRId64, t_ns / int64_t{1000000000},
                t_ns % int64_t{1000000000});
  return buffer;
}

util::Status WriteTum(const std::string& path, const StampedPoses& poses, int64_t start_ns,
                      const std::string& comment) {
  std::string text;
  size_t at = 0;
  // Each line of the comment gets its own "# ", or its later lines would stand among the poses as
  // data. An empty comment writes nothing, and a newline at its end adds no blank comment line.
  while (at < comment.size()) {
    size_t end = comment.find('\n', at);
    if (end == std::string::npos) end = comment.size();
    text += "# " + comment.substr(at, end - at) + "\n";
    at = end + 1;
  }
  text += "# t_s tx_m ty_m tz_m qx qy qz qw\n";
  for (const StampedPose& pose : poses) {
    text += SecondsText(pose.t_ns - start_ns);
    for (int i = 0; i < 3; ++i) text += " " + Fixed(pose.p(i), 6);
    for (int i = 0; i < 4; ++i) text += " " + Fixed(pose.q(i), 6);
    text += "\n";
  }
  return WriteTextFile(path, text);
}

util::Status ReadTum(const std::string& path, StampedPoses* poses) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<TextLine> lines;
  // The '#' lines that WriteTum puts at the top are to be skipped here, so that the loop below can
  // demand eight fields of each line it gets.
  util::Status s = ReadTextLines(folder, name, /*skip_comments=*/true, &lines);
  if (!s.ok()) return s;
  poses->clear();
  for (const TextLine& line : lines) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < line.text.size()) {
      // Runs of blanks count as one separator. With '\r' among them, a file with CRLF line ends
      // does not leave a carriage return stuck to the last field.
      const size_t start = line.text.find_first_not_of(" \t\r", at);
      if (start == std::string::npos) break;
      const size_t end = line.text.find_first_of(" \t\r", start);
      fields.push_back(line.text.substr(start, end == std::string::npos ? end : end - start));
      at = end == std::string::npos ? line.text.size() : end;
    }
    if (fields.size() != 8) {
      return LineError(name, line.number, "expected 8 fields, got " + std::to_string(fields.size()));
    }
    StampedPose pose;
    // The time is kept as written in the file: a start_ns subtracted by WriteTum is not added
    // back.
    if (!ParseSeconds(fields[0], &pose.t_ns)) {
      return LineError(name, line.number, "not a time: '" + fields[0] + "'");
    }
    double v[7];
    for (int i = 0; i < 7; ++i) {
      // Field 0 is the time, so value i comes from field i + 1: three of position, then x, y, z, w
      // of the quaternion.
      s = ParseDouble(name, line.number, fields[static_cast<size_t>(i) + 1], &v[i]);
      if (!s.ok()) return s;
    }
    pose.p = Eigen::Vector3d(v[0], v[1], v[2]);
    pose.q = Eigen::Vector4d(v[3], v[4], v[5], v[6]);
    poses->push_back(pose);
  }
  return util::OkStatus();
}

std::string TrackingStateName(int state) {
  switch (state) {
    case 0: return "TRACKING";
    case 1: return "PAUSED";
    case 2: return "STOPPED";
    default: return std::to_string(state);
  }
}

std::string PlaneTypeName(int type) {
  switch (type) {
    case 0: return "HORIZONTAL_UPWARD_FACING";
    case 1: return "HORIZONTAL_DOWNWARD_FACING";
    default: return std::to_string(type);
  }
}

std::string TrackableTypeName(int type) {
  switch (type) {
    case 0x4B580100: return "BASE_TRACKABLE";
    case 0x4B580101: return "PLANE";
    case 0x4B580102: return "POINT";
    default: return std::to_string(type);
  }
}

util::Status WritePlanesCsv(const std::string& path, const std::vector<PlaneRow>& planes) {
  std::string text = std::string(kApiWorld) +
      "# The planes at the end; the polygon's vertices are x, z pairs in the plane's own frame.\n"
      "#tracking_state,type,tx_m,ty_m,tz_m,qx,qy,qz,qw,extent_x_m,extent_z_m,polygon_size,"
      "x0_m,z0_m,...\n";
  for (const PlaneRow& plane : planes) {
    text += TrackingStateName(plane.tracking_state) + "," + PlaneTypeName(plane.type);
    AppendPose(plane.center, &text);
    // The polygon is a flat list of x, z pairs, so eight floats are written as a size of 4
    // followed by eight values. Rows therefore differ in length.
    text += "," + Fixed(plane.extent_x, 3) + "," + Fixed(plane.extent_z, 3) + "," +
            std::to_string(plane.polygon.size() / 2);
    for (float v : plane.polygon) text += "," + Fixed(v, 3);
    text += "\n";
  }
  return WriteTextFile(path, text);
}

util::Status WriteAnchorsCsv(const std::string& path, const std::vector<AnchorRow>& anchors,
                             int64_t start_ns) {
  std::string text = std::string(kApiWorld) +
                     "# The anchor placed on the first plane hit, at every frame from then on.\n"
                     "#t_s,tracking_state,tx_m,ty_m,tz_m,qx,qy,qz,qw\n";
  for (const AnchorRow& anchor : anchors) {
    text += SecondsText(anchor.t_ns - start_ns) + "," + TrackingStateName(anchor.tracking_state);
    AppendPose(anchor.pose, &text);
    text += "\n";
  }
  return WriteTextFile(path, text);
}

util::Status WriteHitsCsv(const std::string& path, const std::vector<HitRow>& hits,
                          int64_t start_ns) {
  std::string text = std::string(kApiWorld) +
                     "# The display centre hit-tested once a second; each result: distance from "
                     "the camera, what was hit, the hit's pose.\n"
                     "#t_s,pixel_x_px,pixel_y_px,{distance_m,trackable_type,tx_m,ty_m,tz_m,qx,qy,"
                     "qz,qw}...\n";
  for (const HitRow& hit : hits) {
    text += SecondsText(hit.t_ns - start_ns) + "," + Fixed(hit.pixel_x, kPixels) + "," +
            Fixed(hit.pixel_y, kPixels);
    // Each result adds nine fields: distance, type and seven of pose. A row has 3 fields when
    // nothing was hit and 21 with two results.
    for (const HitResultRow& r : hit.results) {
      text += "," + Fixed(r.distance, kMetres) + "," + TrackableTypeName(r.trackable_type);
      AppendPose(r.pose, &text);
    }
    text += "\n";
  }
  return WriteTextFile(path, text);
}

namespace {

// The figures of a trajectory against the truth, keys prefixed.
void FigureLines(const std::string& prefix, const TrajectoryFigures& f,
                 const std::function<void(const std::string&, const std::string&)>& line) {
  // Under three poses no key is written at all, so a reader must expect these keys to be absent.
  if (f.poses < 3) return;
  line(prefix + "ate_rmse_m", Fixed(f.ate_rmse, kMetres));
  line(prefix + "distance_m", Fixed(f.distance, 3));
  char reason[96];
  std::snprintf(reason, sizeof(reason), "left out (true path %.3f m, under %.1f m)", f.distance,
                kMinRelativePathM);
  // A path exactly at the limit still counts as long enough. Below it the keys stay, but with the
  // reason as their value, so a reader cannot take each value for a number.
  const bool relative = f.distance >= kMinRelativePathM;
  line(prefix + "sim3_scale", relative ? Fixed(f.sim3_scale, 3) : reason);
  line(prefix + "ate_rmse_sim3_m", relative ? Fixed(f.ate_rmse_sim3, kMetres) : reason);
  if (!relative) {
    line(prefix + "drift_percent", reason);
    return;
  }
  // Without segments there is no drift to report, and the drift keys are left out instead of
  // showing a zero.
  if (f.drift_segments == 0) return;
  line(prefix + "drift_percent", Fixed(f.drift_percent, 2));
  for (const DriftAtLength& d : f.drift) {
    // Rounded, not truncated: 100 * 0.29 is slightly under 29 in a double and would be cut to 28.
    // A fraction of 0.1 with prefix "run_1_" gives "run_1_drift_10pct".
    const std::string key =
        prefix + "drift_" + std::to_string(std::lround(100 * d.fraction)) + "pct";
    line(key + "_length_m", Fixed(d.length, 3));
    line(key + "_percent", Fixed(d.mean_percent, 2));
  }
}

}  // namespace

std::string SummaryText(const ReplaySummary& summary) {
  std::string text =
      "# Times in s from the sequence's first frame. Accuracy: the IMU's tracked poses against the\n"
      "# truth after the best rigid fit, over the whole run and per odometry run (between two\n"
      "# resets, each in a world of its own).\n";
  // Sets the "key: value" form that ReadSummary splits again; a key must not contain ": " and a
  // value must not contain a newline. It appends to the text above by reference, also when
  // FigureLines calls it.
  auto line = [&text](const std::string& key, const std::string& value) {
    text += key + ": " + value + "\n";
  };
  line("status", summary.interrupted ? "interrupted" : "complete");
  line("sequence_start_ns", std::to_string(summary.sequence_start_ns));
  line("sequence_s", Fixed(summary.sequence_s, 3));
  line("sequence_frames", std::to_string(summary.sequence_frames));
  line("frames", std::to_string(summary.frames));
  line("time_to_first_tracking_s",
       summary.ever_tracking ? Fixed(summary.time_to_first_tracking_s, 3) : "never");
  line("tracked_frames", std::to_string(summary.tracked_frames));
  line("tracking_fraction", Fixed(summary.tracking_fraction, 3));
  // Times are joined by single blanks, as in "1.000 2.500"; an empty list becomes "none".
  const auto times = [](const std::vector<double>& values) {
    std::string text;
    for (double t : values) text += (text.empty() ? "" : " ") + Fixed(t, 3);
    return text.empty() ? std::string("none") : text;
  };
  // Unknown resets leave both keys out, as a count of 0 would claim that there were none.
  if (summary.resets_known) {
    line("resets", std::to_string(summary.reset_times_s.size()));
    line("reset_times_s", times(summary.reset_times_s));
  }
  line("tracking_losses", std::to_string(summary.loss_times_s.size()));
  line("tracking_loss_times_s", times(summary.loss_times_s));
  const TrajectoryFigures& f = summary.trajectory;
  // Three outcomes: never tracked gives the accuracy line, tracked with ground truth gives the
  // counts and figures, and tracked without it gives neither.
  if (!summary.ever_tracking) {
    line("accuracy", "never tracked");
  } else if (summary.has_ground_truth) {
    line("poses_compared", std::to_string(f.poses));
    line("poses_outside_truth", std::to_string(summary.poses_outside_truth));
    FigureLines("", f, line);
  }
  line("odometry_runs", std::to_string(summary.runs.size()));
  for (size_t i = 0; i < summary.runs.size(); ++i) {
    const TrackingRun& run = summary.runs[i];
    // Runs are numbered from 1 in the keys. The prefix keeps their figures apart from those of the
    // whole run, which use the same names without one.
    const std::string prefix = "run_" + std::to_string(i + 1) + "_";
    line(prefix + "start_s", Fixed(run.start_s, 3));
    line(prefix + "end_s", Fixed(run.end_s, 3));
    line(prefix + "frames", std::to_string(run.frames));
    if (summary.has_ground_truth) FigureLines(prefix, run.trajectory, line);
  }
  line("planes", std::to_string(summary.planes));
  line("anchor_drift_m", summary.has_anchor ? Fixed(summary.anchor_drift_m, kMetres) : "no anchor");
  line("update_p50_ms", Fixed(summary.update_p50_ms, 2));
  line("update_p99_ms", Fixed(summary.update_p99_ms, 2));
  line("world",
       "trajectory.tum and groundtruth.tum: z up (the odometry's world; the truth's own); "
       "planes.csv, anchors.csv, hits.csv: the C API's, y up (x, z, -y of the odometry's)");
  return text;
}

util::Status ReadSummary(const std::string& path, std::map<std::string, std::string>* values) {
  std::string text;
  util::Status s = ReadWholeFile(path, &text);
  if (!s.ok()) return s;
  values->clear();
  size_t at = 0;
  int number = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // Counted before comments and blank lines are skipped, so that an error names the line's real
    // position in the file.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    // The first ": " splits the line, so a value may contain more of them, as the `world` line
    // does. If a key is repeated, the last value stays.
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) return LineError("summary.txt", number, "expected 'key: value'");
    (*values)[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return util::OkStatus();
}

}  // namespace replay
