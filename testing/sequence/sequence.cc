/*
 * Reads a sequence folder into one Sequence record and writes the text files of the project's own
 * layout. ReadSequence picks the layout from what the folder holds, loads calibration, IMU
 * samples, frames and ground truth, and checks that they belong together. FinishSequence, used for
 * both layouts, then compares the image headers with camera 0 and derives the IMU measurements
 * from the raw samples. Images stay on disk until LoadFrame decodes one. The writers produce what
 * the readers here accept, and the manifest ties a folder's files to a single run.
 */
#include "testing/sequence/sequence.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "base/geometry_toolbox/quaternion.h"
#include "testing/sequence/csv.h"
#include "testing/sequence/text_profile.h"

namespace replay {

using Rigid = geometry_toolbox::TypedTransformation<double>;

// Defined in euroc.cc.
util::StatusOr<Sequence> ReadEurocSequence(const std::string& folder);

namespace {

// stat follows symbolic links, so a link to a folder counts as one.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Seventeen significant digits bring any finite double back exactly when read again; 0.1 is
// written as 0.10000000000000001.
std::string Number(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%.17g", v);
  return buffer;
}

// The frame list is the folder itself: each name without ".png" is the timestamp in nanoseconds.
// Files with other endings are ignored, but a PNG with any other name fails the read.
util::Status ReadFrames(const std::string& folder,
                        std::vector<Frame>* frames) {
  const std::string dir = folder + "/cam0";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return util::NotFoundError("cam0: missing");
  std::vector<std::string> names;
  while (dirent* entry = readdir(d)) {
    const std::string n = entry->d_name;
    // The size test leaves out a file named just ".png", which has no timestamp.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) names.push_back(n);
  }
  closedir(d);
  frames->clear();
  for (const std::string& n : names) {
    Frame frame;
    util::Status s = ParseInt64("cam0/" + n, 0, n.substr(0, n.size() - 4), &frame.t_ns);
    // ParseInt64's own message is replaced because it cites a line number, which a file name does
    // not have.
    if (!s.ok()) return util::FailedPreconditionError("cam0/" + n + ": name is not a timestamp");
    frame.path = dir + "/" + n;
    frames->push_back(frame);
  }
  // readdir gives no useful order. Sorting by number puts 9.png before 10.png, which sorting by
  // name would not.
  std::sort(frames->begin(), frames->end(),
            [](const Frame& a, const Frame& b) { return a.t_ns < b.t_ns; });
  if (frames->empty()) return util::FailedPreconditionError("cam0: no frames");
  // Different names can hold the same number, such as 5.png and 05.png. Sorting has made equal
  // timestamps neighbours, so one pass finds them.
  for (size_t i = 1; i < frames->size(); ++i) {
    if ((*frames)[i].t_ns == (*frames)[i - 1].t_ns) {
      return util::FailedPreconditionError("cam0/" + std::to_string((*frames)[i].t_ns) +
                                           ".png: timestamp repeated");
    }
  }
  return util::OkStatus();
}

util::Status ReadGroundTruth(const std::string& folder, AlignedVector<GroundTruthState>* states) {
  const std::string name = "groundtruth.csv";
  states->clear();
  std::ifstream probe(folder + "/" + name);
  if (!probe) return util::OkStatus();  // ground truth is optional
  // A row has 8 fields for a pose alone or 17 with velocity and biases. The quaternion is taken as
  // stored, with w last and no normalising, unlike the EuRoC reader.
  return ReadTimedRows(
      folder, name, {8, 17},
      [states](const TextLine&, int64_t t_ns, const std::vector<double>& v) {
        GroundTruthState state;
        state.t_ns = t_ns;
        state.G_p_I = Eigen::Vector3d(v[0], v[1], v[2]);
        state.I_q_G = Eigen::Vector4d(v[3], v[4], v[5], v[6]);
        // 17 fields less the timestamp leave 16 values; a pose row leaves 7 and keeps the flag at
        // its default.
        if (v.size() == 16) {
          state.has_velocity_and_biases = true;
          state.G_v_I = Eigen::Vector3d(v[7], v[8], v[9]);
          state.b_g = Eigen::Vector3d(v[10], v[11], v[12]);
          state.b_a = Eigen::Vector3d(v[13], v[14], v[15]);
        }
        states->push_back(state);
        return util::OkStatus();
      });
}

}  // namespace

// Serves both layouts, whose rows agree: timestamp, three gyro values, three accelerometer values.
// A heading line starting with '#' is dropped as a comment. A file with no rows is an error.
util::Status ReadImuCsv(const std::string& folder, const std::string& name,
                        AlignedVector<ImuSample>* samples) {
  samples->clear();
  util::Status s = ReadTimedRows(
      folder, name, {7},
      [samples](const TextLine&, int64_t t_ns, const std::vector<double>& v) {
        ImuSample sample;
        sample.t_ns = t_ns;
        sample.gyro = Eigen::Vector3d(v[0], v[1], v[2]);
        sample.accel = Eigen::Vector3d(v[3], v[4], v[5]);
        samples->push_back(sample);
        return util::OkStatus();
      });
  if (!s.ok()) return s;
  if (samples->empty()) return util::FailedPreconditionError(name + ": no samples");
  return util::OkStatus();
}

// Shared by both layouts: frame headers against the camera, IMU into seconds and the IMU frame.
util::Status FinishSequence(Sequence* sequence, const std::string& frame_prefix) {
  const CameraCalibration* camera = sequence->calibration.Camera(kFrameCamera0);
  if (camera == nullptr) {
    return util::FailedPreconditionError("the calibration has no camera 0");
  }
  // Opens each frame file, so a damaged or cut-off one fails the read now rather than halfway
  // through a replay.
  for (const Frame& frame : sequence->frames) {
    PngHeader header;
    const std::string name = frame_prefix + frame.path.substr(frame.path.rfind('/') + 1);
    util::Status s = CheckPngFile(frame.path, &header);
    if (!s.ok()) {
      // CheckPngFile's errors start with the full path, which is swapped for the name inside the
      // folder: "/data/run/cam0/5.png: truncated" becomes "cam0/5.png: truncated".
      return util::FailedPreconditionError(name + s.error_message().substr(frame.path.size()));
    }
    if (header.bit_depth != 8 || header.color_type != 0) {
      return util::FailedPreconditionError(name + ": not an 8-bit grey image");
    }
    // The intrinsics are in pixels of the calibrated size, so an image of another size would not
    // fit them.
    if (header.width != camera->width || header.height != camera->height) {
      return util::FailedPreconditionError(
          name + ": " + std::to_string(header.width) + "x" + std::to_string(header.height) +
          ", expected " + std::to_string(camera->width) + "x" + std::to_string(camera->height));
    }
  }
  Rigid imu_T_device;
  // With no known transformation the two frames are taken to coincide, and the samples pass
  // through unrotated.
  if (!sequence->calibration.Transformation(kFrameImu, kFrameAndroid, &imu_T_device)) {
    imu_T_device = Rigid();
  }
  const Eigen::Matrix3d R = geometry_toolbox::QuaternionToRotationMatrix(imu_T_device.quaternion());
  // Rebuilt from imu_samples, which stay as read, in nanoseconds and the device frame. Just the
  // rotation is applied to the readings; the offset between the frames is not used.
  sequence->imu.clear();
  sequence->imu.reserve(sequence->imu_samples.size());
  for (const ImuSample& sample : sequence->imu_samples) {
    engine_data::ImuMeasurement m;
    m.timestamp = NanosecondsToSeconds(sample.t_ns);
    // The measurement and both of its parts carry the same time, because a sample is one row.
    m.gyro.timestamp = m.timestamp;
    m.accel.timestamp = m.timestamp;
    m.gyro.measurement = R * sample.gyro;
    m.accel.measurement = R * sample.accel;
    sequence->imu.push_back(m);
  }
  return util::OkStatus();
}

// The index counts from 0 in time order. The image is decoded from disk on each call and nothing
// is cached.
util::Status Sequence::LoadFrame(size_t index, GrayImage* image) const {
  if (index >= frames.size()) {
    return util::NotFoundError("frame " + std::to_string(index) + " is beyond the " +
                               std::to_string(frames.size()) + " frames");
  }
  return ReadGrayPng(frames[index].path, image);
}

namespace {

bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Trailing slashes go first, so "/data/mav0/" gives "mav0" and not an empty name; the root "/" is
// kept whole.
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why a folder without a device profile is no sequence.
util::Status NotASequence(const std::string& folder) {
  // Any of these signs suggests that the inner folder was given instead of its parent, so the
  // message names the folder to use.
  if (IsFile(folder + "/cam0/data.csv") || IsDirectory(folder + "/imu0") ||
      BaseName(folder) == "mav0") {
    std::string parent = folder;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.rfind('/');
    // "/data/mav0" gives "/data", "/mav0" gives "/", and a bare "mav0" gives ".".
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    return util::NotFoundError(folder + ": this is the mav0 folder of a EuRoC/ASL recording; give "
                               "the folder that holds it: " + parent);
  }
  // Callers come here after finding at least one of these three absent, so the list has something
  // to name.
  std::vector<std::string> missing;
  if (!IsFile(folder + "/device_profile.proto")) missing.push_back("device_profile.proto");
  if (!IsFile(folder + "/imu.csv")) missing.push_back("imu.csv");
  if (!IsDirectory(folder + "/cam0")) missing.push_back("cam0/");
  std::string list;
  for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
  return util::NotFoundError(folder + ": not a sequence folder (no " + list + "); " +
                             kSequenceLayouts);
}

// Takes the median gap, so a few dropped frames do not stretch it: times 0, 33, 66, 165 have gaps
// 33, 33, 99 and give 33. With an even number of gaps the upper middle one is used. The frames
// must be in time order; fewer than two give 0.
int64_t FrameInterval(const std::vector<Frame>& frames) {
  if (frames.size() < 2) return 0;
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < frames.size(); ++i) gaps.push_back(frames[i].t_ns - frames[i - 1].t_ns);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return gaps[gaps.size() / 2];
}

// For messages; the checks themselves compare nanoseconds.
std::string SecondsOf(int64_t ns) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%.3f s", static_cast<double>(ns) * 1e-9);
  return buffer;
}

// The frames and the IMU samples must cover one span: a run cut short or files of different runs
// show as one running past the other.
util::Status CheckSpans(const Sequence& sequence, bool imu_past_frames_too) {
  if (sequence.frames.empty() || sequence.imu_samples.empty()) return util::OkStatus();
  const int64_t interval = FrameInterval(sequence.frames);
  const int64_t frame_first = sequence.frames.front().t_ns;
  const int64_t frame_last = sequence.frames.back().t_ns;
  const int64_t imu_first = sequence.imu_samples.front().t_ns;
  const int64_t imu_last = sequence.imu_samples.back().t_ns;
  // Times are shown relative to the first frame, so an IMU that starts earlier appears with a
  // negative start.
  const std::string spans = " (frames 0.000 s to " +
                            SecondsOf(frame_last - frame_first) + ", IMU " +
                            SecondsOf(imu_first - frame_first) + " to " +
                            SecondsOf(imu_last - frame_first) + " from the first frame; one frame "
                            "interval is " + SecondsOf(interval) + ")";
  const std::string hint =
      sequence.layout == SequenceLayout::kOwn
          ? ": a run cut short or files of different runs; write the sequence again into an "
            "empty folder"
          : "";
  // One frame interval of slack is allowed at each end. With 50 ms between frames and the IMU
  // starting at 1.00 s, a first frame at 0.96 s passes and one at 0.94 s fails.
  if (frame_first < imu_first - interval || frame_last > imu_last + interval) {
    return util::FailedPreconditionError(sequence.folder + ": frames run past the IMU samples" +
                                         spans + hint);
  }
  // A generated sequence's IMU outlasts its frames by 0.1 s on either side.
  const int64_t imu_margin = interval + 100000000LL;
  // Applied to the project's own layout; ReadSequence turns it off for EuRoC recordings, whose IMU
  // may run well beyond the frames. With a 33 ms interval the margin is 133 ms.
  if (imu_past_frames_too &&
      (imu_first < frame_first - imu_margin || imu_last > frame_last + imu_margin)) {
    return util::FailedPreconditionError(sequence.folder + ": IMU samples run past the frames" +
                                         spans + hint);
  }
  return util::OkStatus();
}

// Compares what was read with what the generator run listed. The frames are matched one by one and
// the IMU samples by count.
util::Status CheckManifest(const Sequence& sequence) {
  SequenceManifest manifest;
  util::Status s = ReadManifest(sequence.folder, &manifest);
  // A folder without a manifest is accepted, so this comes before the general error return. A
  // manifest that exists but cannot be parsed still fails.
  if (s.CanonicalCode() == util::error::NOT_FOUND) return util::OkStatus();
  if (!s.ok()) return s;
  const std::string of_run = std::string(kManifestFile) + " (run " + manifest.run + ")";
  const std::string again = "; write the sequence again into an empty folder";
  std::vector<int64_t> listed = manifest.frames;
  // binary_search needs sorted input, and the manifest may list its frames in any order.
  std::sort(listed.begin(), listed.end());
  for (const Frame& frame : sequence.frames) {
    if (!std::binary_search(listed.begin(), listed.end(), frame.t_ns)) {
      return util::FailedPreconditionError(
          sequence.folder + "/cam0/" + std::to_string(frame.t_ns) + ".png: not listed in " +
          of_run + ": a frame of another run" + again);
    }
  }
  // Each frame present is now known to be listed, and ReadFrames has refused repeats, so fewer
  // frames than entries means some are absent: 80 files against 100 entries reads as "80 of the
  // 100".
  if (sequence.frames.size() != listed.size()) {
    return util::FailedPreconditionError(
        sequence.folder + ": cam0/ holds " + std::to_string(sequence.frames.size()) + " of the " +
        std::to_string(listed.size()) + " frames listed in " + of_run +
        ": the run was cut short" + again);
  }
  if (static_cast<int64_t>(sequence.imu_samples.size()) != manifest.imu_samples) {
    return util::FailedPreconditionError(
        sequence.folder + "/imu.csv: " + std::to_string(sequence.imu_samples.size()) +
        " samples, " + of_run + " wrote " + std::to_string(manifest.imu_samples) +
        ": a file of another run" + again);
  }
  return util::OkStatus();
}

}  // namespace

// A mav0 subfolder decides for the EuRoC layout, even if a device profile lies beside it. For the
// own layout the cheaper checks on the set of files come before FinishSequence, which opens every
// image.
util::StatusOr<Sequence> ReadSequence(const std::string& folder) {
  if (!IsDirectory(folder)) return util::NotFoundError(folder + ": not a folder");
  if (IsDirectory(folder + "/mav0")) {
    util::StatusOr<Sequence> euroc = ReadEurocSequence(folder);
    if (!euroc.ok()) return euroc;
    util::Status spans = CheckSpans(euroc.ValueOrDie(), /*imu_past_frames_too=*/false);
    if (!spans.ok()) return spans;
    return euroc;
  }
  if (!IsFile(folder + "/device_profile.proto")) return NotASequence(folder);
  Sequence sequence;
  sequence.folder = folder;
  sequence.layout = SequenceLayout::kOwn;
  util::Status s = ReadWholeFile(folder + "/device_profile.proto", &sequence.profile_text);
  if (!s.ok()) return util::NotFoundError(folder + "/device_profile.proto: cannot open");
  s = ParseDeviceProfileText(sequence.profile_text, "device_profile.proto",
                             &sequence.calibration);
  if (!s.ok()) return s;
  // FinishSequence tests this too, but stopping here names the profile as the cause before the
  // other files are read.
  const CameraCalibration* camera = sequence.calibration.Camera(kFrameCamera0);
  if (camera == nullptr) {
    return util::FailedPreconditionError("device_profile.proto: no camera 0");
  }
  if (!IsFile(folder + "/imu.csv") || !IsDirectory(folder + "/cam0")) return NotASequence(folder);
  s = ReadImuCsv(folder, "imu.csv", &sequence.imu_samples);
  if (!s.ok()) return s;
  s = ReadFrames(folder, &sequence.frames);
  if (!s.ok()) return s;
  // Runs before the span check because it can name the exact frame or count that differs, where
  // the spans show just that something does.
  s = CheckManifest(sequence);
  if (!s.ok()) return s;
  s = CheckSpans(sequence, /*imu_past_frames_too=*/true);
  if (!s.ok()) return s;
  s = ReadGroundTruth(folder, &sequence.ground_truth);
  if (!s.ok()) return s;
  s = FinishSequence(&sequence, "cam0/");
  if (!s.ok()) return s;
  return sequence;
}

// The frame count is written ahead of the names, so ReadManifest can tell when the list was cut
// off. Its explanatory lines start with '#', which the reader skips.
util::Status WriteManifest(const std::string& folder, const SequenceManifest& manifest) {
  std::string text =
      "# One generator run: its id, its IMU sample count and every frame it writes. A reader "
      "refuses\n# a folder whose cam0/ or imu.csv differs (a run cut short, files of another "
      "run).\n";
  text += "run " + manifest.run + "\n";
  text += "imu_samples " + std::to_string(manifest.imu_samples) + "\n";
  text += "frames " + std::to_string(manifest.frames.size()) + "\n";
  for (int64_t t : manifest.frames) text += "cam0/" + std::to_string(t) + ".png\n";
  return WriteTextFile(folder + "/" + kManifestFile, text);
}

// Returns NOT_FOUND when there is no manifest, which CheckManifest takes as permission to go on.
// Any line of an unknown form is an error.
util::Status ReadManifest(const std::string& folder, SequenceManifest* manifest) {
  if (!IsFile(folder + "/" + kManifestFile)) {
    return util::NotFoundError(std::string(kManifestFile) + ": none");
  }
  std::vector<TextLine> lines;
  util::Status s = ReadTextLines(folder, kManifestFile, /*skip_comments=*/true, &lines);
  if (!s.ok()) return s;
  *manifest = SequenceManifest();
  // No list has -1 entries, so a manifest without its "frames" line fails the final comparison
  // even if it lists none.
  int64_t count = -1;
  for (const TextLine& line : lines) {
    const std::string& t = line.text;
    // rfind with position 0 tests for a prefix without searching the rest of the line.
    if (t.rfind("run ", 0) == 0) {
      manifest->run = t.substr(4);
    } else if (t.rfind("imu_samples ", 0) == 0) {
      s = ParseInt64(kManifestFile, line.number, t.substr(12), &manifest->imu_samples);
    } else if (t.rfind("frames ", 0) == 0) {
      s = ParseInt64(kManifestFile, line.number, t.substr(7), &count);
    } else if (t.rfind("cam0/", 0) == 0 && t.size() > 9 && t.compare(t.size() - 4, 4, ".png") == 0) {
      int64_t frame = 0;
      // The 9 characters removed are "cam0/" and ".png", so "cam0/120.png" leaves "120". The size
      // test above makes sure at least one character remains.
      s = ParseInt64(kManifestFile, line.number, t.substr(5, t.size() - 9), &frame);
      manifest->frames.push_back(frame);
    } else {
      return LineError(kManifestFile, line.number, "unexpected line '" + t + "'");
    }
    if (!s.ok()) return s;
  }
  if (manifest->run.empty() || count != static_cast<int64_t>(manifest->frames.size())) {
    return util::FailedPreconditionError(folder + "/" + kManifestFile +
                                         ": incomplete (no run id, or not every frame listed)");
  }
  return util::OkStatus();
}

// Replaces an existing file. Binary mode keeps '\n' as written on any platform.
util::Status WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return util::UnavailableError(path + ": cannot create");
  out << text;
  // Flushed before the test, since a failure to write buffered text would otherwise come to light
  // in the destructor, where it is lost.
  out.flush();
  if (!out) return util::UnavailableError(path + ": write failed");
  return util::OkStatus();
}

// Writes the seven columns ReadImuCsv expects. It takes raw samples, not the rotated measurements,
// so reading the file back applies the rotation once.
util::Status WriteImuCsv(const std::string& path, const AlignedVector<ImuSample>& samples) {
  std::string text = "#t_ns,gx,gy,gz,ax,ay,az\n";
  for (const ImuSample& s : samples) {
    text += std::to_string(s.t_ns);
    for (int i = 0; i < 3; ++i) text += "," + Number(s.gyro(i));
    for (int i = 0; i < 3; ++i) text += "," + Number(s.accel(i));
    text += "\n";
  }
  return WriteTextFile(path, text);
}

util::Status WriteGroundTruthCsv(const std::string& path,
                                 const AlignedVector<GroundTruthState>& states) {
  std::string text =
      "#t_ns,p_x,p_y,p_z,q_x,q_y,q_z,q_w,v_x,v_y,v_z,bg_x,bg_y,bg_z,ba_x,ba_y,ba_z\n";
  for (const GroundTruthState& s : states) {
    text += std::to_string(s.t_ns);
    for (int i = 0; i < 3; ++i) text += "," + Number(s.G_p_I(i));
    for (int i = 0; i < 4; ++i) text += "," + Number(s.I_q_G(i));
    // A state without velocity and biases gives a row of 8 fields, one with them 17, the two
    // counts ReadGroundTruth allows. The heading names all 17 either way and is skipped as a
    // comment.
    if (s.has_velocity_and_biases) {
      for (int i = 0; i < 3; ++i) text += "," + Number(s.G_v_I(i));
      for (int i = 0; i < 3; ++i) text += "," + Number(s.b_g(i));
      for (int i = 0; i < 3; ++i) text += "," + Number(s.b_a(i));
    }
    text += "\n";
  }
  return WriteTextFile(path, text);
}

}  // namespace replay
