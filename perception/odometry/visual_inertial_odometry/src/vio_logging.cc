/*
 * Writes estimator state to comma-separated text files, adding one line to each of four files for
 * every running frame. The constructor opens all the streams once, LogVioStatus builds each line
 * in a string stream before handing it to its file, and the destructor exports the calibration
 * beside them, so the directory is complete only once the logger is gone. A separate functor
 * records a batch of IMU samples and up to two thermal-zone readings as one line. No header is
 * written, so column positions alone carry the meaning.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_logging.h"

#include <iomanip>
#include <sstream>
#include <utility>

#include <Eigen/Core>

#include "base/generic/files.h"
#include "base/generic/plain_file_logger.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace visual_inertial_odometry {

const char kBiasTemperatureFile[] = "/sdcard/bias_temperature.txt";
// Linux thermal zones report millidegrees Celsius, so a reading of 41000 means 41 degrees.
const char kThermalZone1File[] = "/sys/class/thermal/thermal_zone1/temp";
const char kThermalZone0File[] = "/sys/class/thermal/thermal_zone0/temp";

namespace {

// Fifteen significant digits print 0.6 as 0.6, where seventeen would expose its binary rounding
// and the stream default of six would cut long timestamps.
constexpr int kPrecision = 15;

// ",c0,c1,..." in row order.
template <typename Derived>
void WriteMatrix(const Eigen::MatrixBase<Derived>& m, std::ostream* out) {
  // Each value brings its own leading comma, so calls can be chained after a prefix. A column
  // vector comes out in element order.
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    for (Eigen::Index c = 0; c < m.cols(); ++c) *out << "," << m(r, c);
  }
}

}  // namespace

VioStatusLogger::VioStatusLogger(
    std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
    const std::string& directory)
    : provider_(std::move(provider)), directory_(directory) {
  // Only into a directory that exists: an unset directory would put the files at the root.
  if (generic::DirectoryExists(directory_)) {
    const std::pair<std::ofstream*, const char*> files[] = {
        {&images_, "/images.txt"},
        {&poses_, "/quarlo_poses.txt"},
        {&states_, "/states.txt"},
        {&covariances_, "/covariances.txt"},
        {&misalignment_states_, "/misalignment_states.txt"},
        {&misalignment_covariances_, "/misalignment_covariances.txt"},
        {&tarnel_t_vio_states_, "/tarnel_t_vio_states.txt"}};
    ok_ = true;
    for (const auto& [stream, name] : files) {
      stream->open(directory_ + name, std::ios::out | std::ios::trunc);
      // One failed open leaves ok_ false for good, yet the remaining files are still opened.
      ok_ = ok_ && stream->is_open();
      *stream << std::setprecision(kPrecision);
    }
  }
  if (!ok_) LOG(ERROR) << "Failed to open '" << directory_ << "' for VioStatus logging.";
}

VioStatusLogger::~VioStatusLogger() {
  // Tests the directory again instead of ok_, so the calibration is exported even when one of the
  // streams failed to open.
  if (provider_ != nullptr && generic::DirectoryExists(directory_)) {
    provider_->WriteCalibrationTextFiles(directory_);
  }
}

void VioStatusLogger::LogVioStatus(const engine_data::VioStatus& status,
                                   const engine_data::VioState& vio_state) {
  // ok_ is not consulted: inserting into a stream that never opened only sets its error bits and
  // writes nothing.
  if (status.running_state != engine_data::kRunning) return;
  const engine_data::OdometryState& state = status.state;
  std::ostringstream prefix;
  // setw holds for the next item only, so frame 42 becomes m0000042 and the timestamps are not
  // padded.
  prefix << std::setprecision(kPrecision) << "m" << std::setw(7) << std::setfill('0')
         << status.frame_index << std::setfill(' ') << "," << state.timestamp << ","
         << state.timestamp;

  std::ostringstream line;
  line << std::setprecision(kPrecision) << prefix.str();
  WriteMatrix(state.orientation, &line);
  WriteMatrix(state.imu_biases_and_velocity, &line);
  WriteMatrix(state.position, &line);
  // Only the first camera is logged. An empty vector falls back to a default transformation, which
  // keeps the seven columns in place.
  const geometry_toolbox::TypedTransformation<double> I_T_C0 =
      state.I_T_C_vector.empty() ? geometry_toolbox::TypedTransformation<double>()
                                 : state.I_T_C_vector[0];
  WriteMatrix(I_T_C0.quaternion(), &line);
  WriteMatrix(I_T_C0.translation(), &line);
  WriteMatrix(vio_state.inertial_state.imu_intrinsics.gyro_scale, &line);
  WriteMatrix(vio_state.inertial_state.imu_intrinsics.accel_scale, &line);
  WriteMatrix(vio_state.tarnel_T_vio.orientation, &line);
  WriteMatrix(vio_state.tarnel_T_vio.position, &line);
  line << "," << state.t_s << "\n";
  states_ << line.str();

  // IMU error covariance: gyro bias, velocity, accel bias, orientation, position.
  const engine_data::InertialMatrix C = vio_state.GetImuCovariance();
  // Emptying the text keeps the precision set earlier, so the later lines need no new
  // setprecision.
  line.str("");
  line << prefix.str();
  // Follows the column order of states.txt: orientation is at 9 to 11 in the covariance, biases
  // and velocity at 0 to 8, position at 12 to 14. The block 9 to 14 then repeats orientation and
  // position together.
  WriteMatrix(C.diagonal().segment<3>(9), &line);
  WriteMatrix(C.diagonal().head<9>(), &line);
  WriteMatrix(C.diagonal().segment<3>(12), &line);
  WriteMatrix(C.diagonal().segment<6>(9), &line);
  WriteMatrix(vio_state.GetExtrinsicsCovariance(0).diagonal(), &line);
  WriteMatrix(vio_state.GetTarnelTVioCovariance().diagonal(), &line);
  if (vio_state.estimate_time_offset) {
    line << "," << vio_state.GetTimeOffsetVariance() << "\n";
  } else {
    // Fills the last column so that the field count is the same with and without time-offset
    // estimation.
    line << ",0\n";
  }
  covariances_ << line.str();

  Eigen::Matrix<double, 3, 4> pose;
  pose.leftCols<3>() = geometry_toolbox::QuaternionToRotationMatrix(state.orientation);
  pose.col(3) = state.position;
  line.str("");
  line << prefix.str();
  WriteMatrix(pose, &line);
  line << "\n";
  images_ << line.str();

  line.str("");
  // Has no frame prefix, and puts position before orientation, the reverse of states.txt.
  line << state.timestamp;
  WriteMatrix(state.position, &line);
  WriteMatrix(state.orientation, &line);
  line << "\n";
  poses_ << line.str();
}

void ImuDataTemperatureLogger::operator()(
    const std::shared_ptr<const engine_data::ImuMeasurementVector>& samples,
    std::ifstream& thermal_zone1, std::ifstream& thermal_zone0) const {
  generic::PlainFileLogger log(path_, std::ios_base::out | std::ios_base::trunc);
  if (samples != nullptr) {
    for (const engine_data::ImuMeasurement& m : *samples) {
      log << m.timestamp << "," << m.gyro.measurement.x() << "," << m.gyro.measurement.y() << ","
          << m.gyro.measurement.z() << "," << m.accel.measurement.x() << ","
          << m.accel.measurement.y() << "," << m.accel.measurement.z() << ";";
    }
  }
  // Parsing may hit the end of the file and set error bits, which would block the seek, so they
  // are cleared before rewinding. A reading that can't be parsed yields 0.
  const auto read = [](std::ifstream& zone) {
    int temperature = 0;
    zone >> temperature;
    zone.clear();
    zone.seekg(0);
    return temperature;
  };
  // Each zone is left out on its own when its stream is closed.
  if (thermal_zone1.is_open()) log << read(thermal_zone1) << ",";
  if (thermal_zone0.is_open()) log << read(thermal_zone0);
  log << "\n";
  log.Flush();
}

}  // namespace visual_inertial_odometry
