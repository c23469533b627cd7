#ifndef TESTING_SEQUENCE_SEQUENCE_H_
#define TESTING_SEQUENCE_SEQUENCE_H_

// A recorded or generated visual-inertial sequence, read from a folder.
//
//   util::StatusOr<replay::Sequence> sequence = replay::ReadSequence(folder);
//   replay::GrayImage image;
//   util::Status s = sequence.value().LoadFrame(0, &image);
//
// Two layouts are read:
// - the project's own: cam0/<t_ns>.png (8-bit grey), imu.csv (t_ns,gx,gy,gz,ax,ay,az in the
//   Android device frame 40), device_profile.proto (text format) and, when known,
//   groundtruth.csv (t_ns, G_p_I, I_q_G as JPL x y z w, then optionally G_v_I, b_g, b_a);
// - EuRoC/ASL: mav0/cam0/data.csv with mav0/cam0/data/*.png, mav0/imu0/data.csv, both
//   sensor.yaml files and, when present, mav0/state_groundtruth_estimate0/data.csv.
// Every file is checked while reading (field counts, finite numbers, integers within their
// range, positive IMU noise, increasing timestamps, every frame's header against the camera's
// size and its chunks against the file's size); the first fault is returned naming file and line,
// and no partial sequence is returned. Frame pixels are decoded on demand.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/imu_measurement.h"
#include "testing/sequence/calibration.h"
#include "testing/sequence/png_io.h"
#include "util/task/status.h"
#include "util/task/statusor.h"

namespace replay {

// One inertial sample as stored: nanoseconds, rad/s and m/s^2.
struct ImuSample {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  int64_t t_ns = 0;
  Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
  Eigen::Vector3d accel = Eigen::Vector3d::Zero();
};

struct GroundTruthState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  int64_t t_ns = 0;
  Eigen::Vector3d G_p_I = Eigen::Vector3d::Zero();
  Eigen::Vector4d I_q_G = Eigen::Vector4d(0, 0, 0, 1);  // JPL [x, y, z, w], w >= 0
  // Velocity and biases are known for full rows only.
  bool has_velocity_and_biases = false;
  Eigen::Vector3d G_v_I = Eigen::Vector3d::Zero();
  Eigen::Vector3d b_g = Eigen::Vector3d::Zero();
  Eigen::Vector3d b_a = Eigen::Vector3d::Zero();
};

struct Frame {
  int64_t t_ns = 0;
  std::string path;
};

enum class SequenceLayout { kOwn, kEuroc };

template <typename T>
using AlignedVector = std::vector<T, Eigen::aligned_allocator<T>>;

struct Sequence {
  std::string folder;
  SequenceLayout layout = SequenceLayout::kOwn;
  SequenceCalibration calibration;
  // The profile file's text (own layout); the EuRoC reader writes it from the calibration.
  std::string profile_text;
  // As stored: the Android device frame for the own layout, the IMU frame for EuRoC.
  AlignedVector<ImuSample> imu_samples;
  // The same samples in seconds and in the IMU frame (100), for estimators.
  engine_data::ImuMeasurementVector imu;
  std::vector<Frame> frames;  // camera 0, increasing times
  AlignedVector<GroundTruthState> ground_truth;

  util::Status LoadFrame(size_t index, GrayImage* image) const;
};

// A folder that is neither layout, or the EuRoC/ASL "mav0" folder itself, is refused with a line
// naming the folder, what is missing and the layouts expected. Frames that run past the IMU
// samples by more than one frame interval are refused; in the own layout the reverse too, beyond
// the generator's 0.1 s margin. When the own layout holds a
// manifest.txt (the generator's, SequenceManifest), cam0/ must hold exactly its frames and imu.csv
// its count of samples: a run cut short or files of another run are refused.
util::StatusOr<Sequence> ReadSequence(const std::string& folder);

// The end of the line refusing a folder that is neither layout.
constexpr char kSequenceLayouts[] =
    "expected a generated sequence (device_profile.proto, imu.csv, cam0/<t_ns>.png, optionally "
    "groundtruth.csv) or a EuRoC/ASL recording (the folder that holds mav0/, with "
    "mav0/cam0/data.csv, mav0/cam0/data/*.png and mav0/imu0/data.csv)";

// What one generator run writes: its id, its IMU sample count and every frame's time.
struct SequenceManifest {
  std::string run;
  int64_t imu_samples = 0;
  std::vector<int64_t> frames;
};
constexpr char kManifestFile[] = "manifest.txt";
util::Status WriteManifest(const std::string& folder, const SequenceManifest& manifest);
// NOT_FOUND when the folder has none.
util::Status ReadManifest(const std::string& folder, SequenceManifest* manifest);

// File writers of the own layout (used by the generator). Numbers carry 17 significant digits,
// so reading gives back the same doubles.
util::Status WriteImuCsv(const std::string& path, const AlignedVector<ImuSample>& samples);
util::Status WriteGroundTruthCsv(const std::string& path,
                                 const AlignedVector<GroundTruthState>& states);
util::Status WriteTextFile(const std::string& path, const std::string& text);

// Nanoseconds to the engine's seconds.
inline double NanosecondsToSeconds(int64_t t_ns) {
  return static_cast<double>(t_ns / 1000000000) + static_cast<double>(t_ns % 1000000000) * 1e-9;
}

}  // namespace replay

#endif  // TESTING_SEQUENCE_SEQUENCE_H_
