#include "replay/session_replay/outputs.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "testing/sequence/csv.h"
#include "testing/sequence/sequence.h"

namespace replay {
namespace {

std::string Number(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%.17g", v);
  return buffer;
}

std::string Number(float v) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%.9g", static_cast<double>(v));
  return buffer;
}

void AppendPose(const ApiPose& pose, std::string* line) {
  for (float v : pose) *line += "," + Number(v);
}

// "12.5" as nanoseconds, exactly; false on anything else.
bool ParseSeconds(const std::string& text, int64_t* t_ns) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (whole.empty() || fraction.size() > 9) return false;
  for (char c : whole + fraction) {
    if (c < '0' || c > '9') return false;
  }
  fraction.resize(9, '0');
  *t_ns = std::strtoll(whole.c_str(), nullptr, 10) * 1000000000LL +
          std::strtoll(fraction.c_str(), nullptr, 10);
  return true;
}

}  // namespace

std::string SecondsText(int64_t t_ns) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%" PRId64 ".%09" PRId64, t_ns / int64_t{1000000000},
                t_ns % int64_t{1000000000});
  return buffer;
}

util::Status WriteTum(const std::string& path, const StampedPoses& poses) {
  std::string text = "# t tx ty tz qx qy qz qw\n";
  for (const StampedPose& pose : poses) {
    text += SecondsText(pose.t_ns);
    for (int i = 0; i < 3; ++i) text += " " + Number(pose.p(i));
    for (int i = 0; i < 4; ++i) text += " " + Number(pose.q(i));
    text += "\n";
  }
  return WriteTextFile(path, text);
}

util::Status ReadTum(const std::string& path, StampedPoses* poses) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<TextLine> lines;
  util::Status s = ReadTextLines(folder, name, /*skip_comments=*/true, &lines);
  if (!s.ok()) return s;
  poses->clear();
  for (const TextLine& line : lines) {
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < line.text.size()) {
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
    if (!ParseSeconds(fields[0], &pose.t_ns)) {
      return LineError(name, line.number, "not a time: '" + fields[0] + "'");
    }
    double v[7];
    for (int i = 0; i < 7; ++i) {
      s = ParseDouble(name, line.number, fields[static_cast<size_t>(i) + 1], &v[i]);
      if (!s.ok()) return s;
    }
    pose.p = Eigen::Vector3d(v[0], v[1], v[2]);
    pose.q = Eigen::Vector4d(v[3], v[4], v[5], v[6]);
    poses->push_back(pose);
  }
  return util::OkStatus();
}

util::Status WritePlanesCsv(const std::string& path, const std::vector<PlaneRow>& planes) {
  std::string text =
      "#tracking_state,type,tx,ty,tz,qx,qy,qz,qw,extent_x,extent_z,polygon_size,x0,z0,...\n";
  for (const PlaneRow& plane : planes) {
    text += std::to_string(plane.tracking_state) + "," + std::to_string(plane.type);
    AppendPose(plane.center, &text);
    text += "," + Number(plane.extent_x) + "," + Number(plane.extent_z) + "," +
            std::to_string(plane.polygon.size());
    for (float v : plane.polygon) text += "," + Number(v);
    text += "\n";
  }
  return WriteTextFile(path, text);
}

util::Status WriteAnchorsCsv(const std::string& path, const std::vector<AnchorRow>& anchors) {
  std::string text = "#t_s,tracking_state,tx,ty,tz,qx,qy,qz,qw\n";
  for (const AnchorRow& anchor : anchors) {
    text += SecondsText(anchor.t_ns) + "," + std::to_string(anchor.tracking_state);
    AppendPose(anchor.pose, &text);
    text += "\n";
  }
  return WriteTextFile(path, text);
}

util::Status WriteHitsCsv(const std::string& path, const std::vector<HitRow>& hits) {
  std::string text = "#t_s,pixel_x,pixel_y,{distance,trackable_type,tx,ty,tz,qx,qy,qz,qw}...\n";
  for (const HitRow& hit : hits) {
    text += SecondsText(hit.t_ns) + "," + Number(hit.pixel_x) + "," + Number(hit.pixel_y);
    for (const HitResultRow& r : hit.results) {
      text += "," + Number(r.distance) + "," + std::to_string(r.trackable_type);
      AppendPose(r.pose, &text);
    }
    text += "\n";
  }
  return WriteTextFile(path, text);
}

std::string SummaryText(const ReplaySummary& summary) {
  std::string text;
  auto line = [&text](const std::string& key, const std::string& value) {
    text += key + ": " + value + "\n";
  };
  line("frames", std::to_string(summary.frames));
  line("time_to_first_tracking_s",
       summary.ever_tracking ? Number(summary.time_to_first_tracking_s) : "never");
  line("tracking_fraction", Number(summary.tracking_fraction));
  const TrajectoryFigures& f = summary.trajectory;
  if (!summary.ever_tracking) {
    line("accuracy", "never tracked");
  } else if (summary.has_ground_truth) {
    line("poses_compared", std::to_string(f.poses));
    line("poses_outside_truth", std::to_string(summary.poses_outside_truth));
    if (f.poses >= 3) {
      line("ate_rmse_m", Number(f.ate_rmse));
      line("sim3_scale", Number(f.sim3_scale));
      line("ate_rmse_sim3_m", Number(f.ate_rmse_sim3));
      line("distance_m", Number(f.distance));
    }
    if (f.drift_segments > 0) {
      line("drift_percent", Number(f.drift_percent));
      for (const DriftAtLength& d : f.drift) {
        const std::string key = "drift_" + std::to_string(std::lround(100 * d.fraction)) + "pct";
        line(key + "_length_m", Number(d.length));
        line(key + "_percent", Number(d.mean_percent));
      }
    }
  }
  line("planes", std::to_string(summary.planes));
  line("anchor_drift_m", summary.has_anchor ? Number(summary.anchor_drift_m) : "no anchor");
  line("update_p50_ms", Number(summary.update_p50_ms));
  line("update_p99_ms", Number(summary.update_p99_ms));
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
    ++number;
    if (line.empty()) continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) return LineError("summary.txt", number, "expected 'key: value'");
    (*values)[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return util::OkStatus();
}

}  // namespace replay
