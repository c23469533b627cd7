#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_FAULT_DETECTOR_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_FAULT_DETECTOR_H_

// Judges after every processed frame whether the odometry has gone wrong. Each check looks for a
// sustained condition: it keeps its own duration, grows it by the frame's time step (at most
// 0.18 s) while the condition holds and reports a fault once the duration passes its limit.
//
//   VioFaultDetector detector(provider, config.fault_detector_config);
//   FaultResetVector resets;
//   if (detector.DetectFaults(status, state, imu, tracks, &resets)) { ... reset ... }
//
// Reset types: 0 bad biases or motion, 1 lack of visual measurements, 2 recovery only,
// 3 bad visual updates, 4 odometry and RANSAC motion disagree, 5 the visual updates' innovations
// disagree with the filter's covariance.

#include <deque>
#include <memory>
#include <vector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/vio_state.h"
#include "base/engine_data/vio_status.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"

namespace visual_inertial_odometry {

struct FaultReset {
  int type = 0;
  bool recovery = false;
  bool operator==(const FaultReset& other) const {
    return type == other.type && recovery == other.recovery;
  }
};
using FaultResetVector = std::vector<FaultReset>;

class VioFaultDetector {
 public:
  VioFaultDetector(std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
                   const FaultDetectorConfig& config);

  // True on a fault; *reset (cleared first) names the reset types. The status must carry the
  // frame's tracks and RANSAC counts and the last visual update's figures.
  bool DetectFaults(const engine_data::VioStatus& status, const engine_data::VioState& state,
                    const engine_data::ImuMeasurementVector& imu_samples,
                    const engine_data::FeatureTracksAndIMUMeasurements& tracks,
                    FaultResetVector* reset);
  // True when the data are good enough to restart after a reset; appends the recovery types.
  bool CheckRecoveryReadiness(const engine_data::VioStatus& status,
                              const engine_data::ImuMeasurementVector& imu_samples,
                              FaultResetVector* reset);

  bool bad_frame() const { return bad_frame_; }
  double healthy_duration() const { return healthy_duration_; }
  double accumulated_healthy_duration() const { return accumulated_healthy_duration_; }
  double dt() const { return dt_; }
  bool imu_has_intrinsics() const { return imu_has_intrinsics_; }

 private:
  bool CheckMotionConsistency(const engine_data::VioStatus& status,
                              const engine_data::VioState& state,
                              const engine_data::FeatureTracksAndIMUMeasurements& tracks,
                              FaultResetVector* reset);
  // The frame's motion disagrees with the images: the inconsistent duration grows.
  void MarkMotionInconsistent();
  // Reset type 4 once the inconsistent duration has reached its limit.
  bool MotionInconsistencyFault(FaultResetVector* reset) const;
  bool CheckBiases(const engine_data::VioStatus& status, FaultResetVector* reset);
  bool CheckVisualMeasurements(const engine_data::VioStatus& status, FaultResetVector* reset);
  bool CheckImuMeasurements(const engine_data::ImuMeasurementVector& imu_samples);
  bool CheckVisualUpdates(const engine_data::VioStatus& status, FaultResetVector* reset);
  // Over the last second, the normalised innovations of the visual updates against the
  // chi-square bound of their degrees of freedom: a state that has run off, however slowly it
  // moves, mispredicts the features.
  bool CheckInnovationConsistency(const engine_data::VioStatus& status, FaultResetVector* reset);

  FaultDetectorConfig config_;
  double bad_biases_duration_ = 0.0;
  double valid_imu_duration_ = 0.0;
  double invalid_imu_duration_ = 0.0;
  double lack_of_visual_measurements_duration_ = 0.0;
  double bad_visual_updates_duration_ = 0.0;
  double motion_inconsistent_duration_ = 0.0;
  double motion_consistent_duration_ = 0.0;
  struct Innovation {
    double dt = 0.0;
    double nis = 0.0;
    int dof = 0;
  };
  std::deque<Innovation> innovations_;  // newest last, spanning at most the window
  double focal_length_px_ = 0.0;  // of the tracking camera
  bool bad_frame_ = false;
  bool has_previous_time_ = false;
  double previous_time_ = 0.0;
  double dt_ = 0.0;
  double healthy_duration_ = 0.0;
  double accumulated_healthy_duration_ = 0.0;
  bool imu_has_intrinsics_ = false;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_FAULT_DETECTOR_H_
