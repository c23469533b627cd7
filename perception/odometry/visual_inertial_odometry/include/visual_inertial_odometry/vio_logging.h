#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_LOGGING_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_LOGGING_H_

// Two optional debug writers of the odometry, for offline evaluation; nothing reads them back.
//
// VioStatusLogger: poses, states and covariances of every running frame as comma-separated text
// in a directory (which must exist; nothing is written elsewhere):
//   VioStatusLogger logger(provider, "/data/eval");
//   logger.LogVioStatus(*status, filter.vio_state());
//
// ImuDataTemperatureLogger: each IMU batch with two CPU thermal-zone readings, appended to
// kBiasTemperatureFile (or the file given):
//   ImuDataTemperatureLogger log;
//   log(samples, zone1_stream, zone0_stream);

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/vio_state.h"
#include "base/engine_data/vio_status.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"

namespace visual_inertial_odometry {

extern const char kBiasTemperatureFile[];  // "/sdcard/bias_temperature.txt"
extern const char kThermalZone1File[];
extern const char kThermalZone0File[];

class VioStatusLogger {
 public:
  // Opens the seven files; logs one ERROR when the directory does not exist or a file cannot be
  // opened (the logger is still built, and loses what it cannot write).
  VioStatusLogger(std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
                  const std::string& directory);
  // Writes the calibration files into the directory, then closes the seven files.
  ~VioStatusLogger();

  VioStatusLogger(const VioStatusLogger&) = delete;
  VioStatusLogger& operator=(const VioStatusLogger&) = delete;

  // One line to states, covariances, images and poses, only while the odometry runs
  // (running_state 1).
  void LogVioStatus(const engine_data::VioStatus& status, const engine_data::VioState& vio_state);

  bool ok() const { return ok_; }

 private:
  std::shared_ptr<const calibration_provider::CalibrationProvider> provider_;
  std::string directory_;
  bool ok_ = false;
  std::ofstream images_;
  std::ofstream poses_;
  std::ofstream states_;
  std::ofstream covariances_;
  std::ofstream misalignment_states_;
  std::ofstream misalignment_covariances_;
  std::ofstream tarnel_t_vio_states_;
};

class ImuDataTemperatureLogger {
 public:
  explicit ImuDataTemperatureLogger(std::string path = kBiasTemperatureFile)
      : path_(std::move(path)) {}

  // Appends "t,gx,gy,gz,ax,ay,az;" per sample, then "<zone 1>," and "<zone 0>" for the streams
  // that are open (each rewound after its reading), then a line break.
  void operator()(const std::shared_ptr<const engine_data::ImuMeasurementVector>& samples,
                  std::ifstream& thermal_zone1, std::ifstream& thermal_zone0) const;

 private:
  std::string path_;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_LOGGING_H_
