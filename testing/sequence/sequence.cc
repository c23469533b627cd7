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

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Number(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%.17g", v);
  return buffer;
}

util::Status ReadFrames(const std::string& folder,
                        std::vector<Frame>* frames) {
  const std::string dir = folder + "/cam0";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return util::NotFoundError("cam0: missing");
  std::vector<std::string> names;
  while (dirent* entry = readdir(d)) {
    const std::string n = entry->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".png") == 0) names.push_back(n);
  }
  closedir(d);
  frames->clear();
  for (const std::string& n : names) {
    Frame frame;
    util::Status s = ParseInt64("cam0/" + n, 0, n.substr(0, n.size() - 4), &frame.t_ns);
    if (!s.ok()) return util::FailedPreconditionError("cam0/" + n + ": name is not a timestamp");
    frame.path = dir + "/" + n;
    frames->push_back(frame);
  }
  std::sort(frames->begin(), frames->end(),
            [](const Frame& a, const Frame& b) { return a.t_ns < b.t_ns; });
  if (frames->empty()) return util::FailedPreconditionError("cam0: no frames");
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
  return ReadTimedRows(
      folder, name, {8, 17},
      [states](const TextLine&, int64_t t_ns, const std::vector<double>& v) {
        GroundTruthState state;
        state.t_ns = t_ns;
        state.G_p_I = Eigen::Vector3d(v[0], v[1], v[2]);
        state.I_q_G = Eigen::Vector4d(v[3], v[4], v[5], v[6]);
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
  for (const Frame& frame : sequence->frames) {
    PngHeader header;
    const std::string name = frame_prefix + frame.path.substr(frame.path.rfind('/') + 1);
    util::Status s = CheckPngFile(frame.path, &header);
    if (!s.ok()) {
      return util::FailedPreconditionError(name + s.error_message().substr(frame.path.size()));
    }
    if (header.bit_depth != 8 || header.color_type != 0) {
      return util::FailedPreconditionError(name + ": not an 8-bit grey image");
    }
    if (header.width != camera->width || header.height != camera->height) {
      return util::FailedPreconditionError(
          name + ": " + std::to_string(header.width) + "x" + std::to_string(header.height) +
          ", expected " + std::to_string(camera->width) + "x" + std::to_string(camera->height));
    }
  }
  Rigid imu_T_device;
  if (!sequence->calibration.Transformation(kFrameImu, kFrameAndroid, &imu_T_device)) {
    imu_T_device = Rigid();
  }
  const Eigen::Matrix3d R = geometry_toolbox::QuaternionToRotationMatrix(imu_T_device.quaternion());
  sequence->imu.clear();
  sequence->imu.reserve(sequence->imu_samples.size());
  for (const ImuSample& sample : sequence->imu_samples) {
    engine_data::ImuMeasurement m;
    m.timestamp = NanosecondsToSeconds(sample.t_ns);
    m.gyro.timestamp = m.timestamp;
    m.accel.timestamp = m.timestamp;
    m.gyro.measurement = R * sample.gyro;
    m.accel.measurement = R * sample.accel;
    sequence->imu.push_back(m);
  }
  return util::OkStatus();
}

util::Status Sequence::LoadFrame(size_t index, GrayImage* image) const {
  if (index >= frames.size()) {
    return util::NotFoundError("frame " + std::to_string(index) + " is beyond the " +
                               std::to_string(frames.size()) + " frames");
  }
  return ReadGrayPng(frames[index].path, image);
}

util::StatusOr<Sequence> ReadSequence(const std::string& folder) {
  if (!IsDirectory(folder)) return util::NotFoundError(folder + ": not a folder");
  if (IsDirectory(folder + "/mav0")) return ReadEurocSequence(folder);
  Sequence sequence;
  sequence.folder = folder;
  sequence.layout = SequenceLayout::kOwn;
  util::Status s = ReadWholeFile(folder + "/device_profile.proto", &sequence.profile_text);
  if (!s.ok()) return util::NotFoundError("device_profile.proto: cannot open");
  s = ParseDeviceProfileText(sequence.profile_text, "device_profile.proto",
                             &sequence.calibration);
  if (!s.ok()) return s;
  const CameraCalibration* camera = sequence.calibration.Camera(kFrameCamera0);
  if (camera == nullptr) {
    return util::FailedPreconditionError("device_profile.proto: no camera 0");
  }
  s = ReadImuCsv(folder, "imu.csv", &sequence.imu_samples);
  if (!s.ok()) return s;
  s = ReadFrames(folder, &sequence.frames);
  if (!s.ok()) return s;
  s = ReadGroundTruth(folder, &sequence.ground_truth);
  if (!s.ok()) return s;
  s = FinishSequence(&sequence, "cam0/");
  if (!s.ok()) return s;
  return sequence;
}

util::Status WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return util::UnavailableError(path + ": cannot create");
  out << text;
  out.flush();
  if (!out) return util::UnavailableError(path + ": write failed");
  return util::OkStatus();
}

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
