/*
 * Writes a loaded sequence as a EuRoC-style folder tree. The camera is checked before anything
 * touches the disk; then come the folders, the camera and IMU YAML, the IMU samples, the frames
 * with their index, and last the optional ground truth. Tables are built as one string and handed
 * to WriteTextFile. The first failed file write ends the run with its status and leaves what was
 * already written in place.
 */
#include "replay/session_replay/testing/euroc_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "testing/sequence/csv.h"

namespace replay {
namespace {

using Rigid = geometry_toolbox::TypedTransformation<double>;

// Seventeen significant digits let a double be read back exactly: 0.1 becomes 0.10000000000000001.
// The longest finite result, such as -1.7976931348623157e+308, has 24 characters and fits the
// buffer.
std::string Number(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer), "%.17g", v);
  return buffer;
}

std::string MatrixYaml(const Rigid& T) {
  const Eigen::Matrix4d M = T.T();
  std::string text = "T_BS:\n  cols: 4\n  rows: 4\n  data: [";
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) text += Number(M(r, c)) + (r == 3 && c == 3 ? "]\n" : ", ");
  }
  return text;
}

}  // namespace

util::Status WriteEurocFolder(const Sequence& sequence, const std::string& folder,
                              bool ground_truth) {
  const CameraCalibration* camera = sequence.calibration.Camera(kFrameCamera0);
  Rigid imu_T_camera;
  bool pinhole = camera != nullptr && camera->params.size() >= 4;
  // Parameters from the fifth on must be zero, because the YAML below states zero distortion and a
  // nonzero value would be lost. With exactly four parameters the loop does not run.
  for (size_t i = 4; pinhole && i < camera->params.size(); ++i) pinhole = camera->params[i] == 0.0;
  if (!pinhole || !sequence.calibration.Transformation(kFrameImu, kFrameCamera0, &imu_T_camera)) {
    return util::FailedPreconditionError("not a pinhole camera 0 on the IMU");
  }
  // Parents come before children, since mkdir creates one level at a time.
  for (const char* d : {"", "/mav0", "/mav0/cam0", "/mav0/cam0/data", "/mav0/imu0",
                        "/mav0/state_groundtruth_estimate0"}) {
    if (!ground_truth && std::string(d) == "/mav0/state_groundtruth_estimate0") continue;
    mkdir((folder + d).c_str(), 0755);
  }
  const auto& p = camera->params;
  util::Status s = WriteTextFile(
      folder + "/mav0/cam0/sensor.yaml",
      "%YAML:1.0\nsensor_type: camera\n" + MatrixYaml(imu_T_camera) +
          "rate_hz: " + std::to_string(camera->frame_rate_hz) + "\nresolution: [" +
          std::to_string(camera->width) + ", " + std::to_string(camera->height) +
          "]\ncamera_model: pinhole\nintrinsics: [" + Number(p[0]) + ", " + Number(p[1]) + ", " +
          Number(p[2]) + ", " + Number(p[3]) +
          "]\ndistortion_model: radial-tangential\ndistortion_coefficients: [0.0, 0.0, 0.0, "
          "0.0]\n");
  if (!s.ok()) return s;
  const ImuCalibration& imu = sequence.calibration.imu;
  s = WriteTextFile(folder + "/mav0/imu0/sensor.yaml",
                    "%YAML:1.0\nsensor_type: imu\n" + MatrixYaml(Rigid()) +
                        "rate_hz: " + std::to_string(imu.rate_hz) +
                        "\ngyroscope_noise_density: " + Number(imu.gyro_noise_sigma) +
                        "\ngyroscope_random_walk: " + Number(imu.gyro_bias_sigma) +
                        "\naccelerometer_noise_density: " + Number(imu.accel_noise_sigma) +
                        "\naccelerometer_random_walk: " + Number(imu.accel_bias_sigma) + "\n");
  if (!s.ok()) return s;
  std::string text = "#timestamp [ns],w_RS_S_x,w_RS_S_y,w_RS_S_z,a_RS_S_x,a_RS_S_y,a_RS_S_z\n";
  // Timestamps and readings sit in two parallel vectors, so imu_samples needs at least as many
  // entries as imu.
  for (size_t i = 0; i < sequence.imu.size(); ++i) {
    text += std::to_string(sequence.imu_samples[i].t_ns);
    for (int k = 0; k < 3; ++k) text += "," + Number(sequence.imu[i].gyro.measurement(k));
    for (int k = 0; k < 3; ++k) text += "," + Number(sequence.imu[i].accel.measurement(k));
    text += "\n";
  }
  s = WriteTextFile(folder + "/mav0/imu0/data.csv", text);
  if (!s.ok()) return s;
  text = "#timestamp [ns],filename\n";
  for (const Frame& frame : sequence.frames) {
    const std::string name = std::to_string(frame.t_ns) + ".png";
    text += std::to_string(frame.t_ns) + "," + name + "\n";
    const std::string target = folder + "/mav0/cam0/data/" + name;
    // A hard link cannot cross file systems, so a failed link falls back to copying the bytes. A
    // linked frame shares its data with the source: changing it in place changes the original.
    if (link(frame.path.c_str(), target.c_str()) != 0) {
      std::string bytes;
      s = ReadWholeFile(frame.path, &bytes);
      if (s.ok()) s = WriteTextFile(target, bytes);
      if (!s.ok()) return s;
    }
  }
  s = WriteTextFile(folder + "/mav0/cam0/data.csv", text);
  // Asking for ground truth the sequence lacks is no error: the result is OK and no ground truth
  // table is written.
  if (!s.ok() || !ground_truth || sequence.ground_truth.empty()) return s;
  text = "#timestamp,p_RS_R_x [m],p_RS_R_y,p_RS_R_z,q_RS_w [],q_RS_x,q_RS_y,q_RS_z,v_RS_R_x,"
         "v_RS_R_y,v_RS_R_z,b_w_RS_S_x,b_w_RS_S_y,b_w_RS_S_z,b_a_RS_S_x,b_a_RS_S_y,b_a_RS_S_z\n";
  for (const GroundTruthState& g : sequence.ground_truth) {
    // The JPL I_q_G holds the numbers of the Hamilton body-to-world quaternion.
    text += std::to_string(g.t_ns);
    for (int k = 0; k < 3; ++k) text += "," + Number(g.G_p_I(k));
    // Index 3 is the scalar part, which the header wants first: stored (0, 0, 0, 1) is written as
    // 1,0,0,0.
    text += "," + Number(g.I_q_G(3));
    for (int k = 0; k < 3; ++k) text += "," + Number(g.I_q_G(k));
    for (const Eigen::Vector3d* v : {&g.G_v_I, &g.b_g, &g.b_a}) {
      for (int k = 0; k < 3; ++k) text += "," + Number((*v)(k));
    }
    text += "\n";
  }
  return WriteTextFile(folder + "/mav0/state_groundtruth_estimate0/data.csv", text);
}

}  // namespace replay
