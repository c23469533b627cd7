#ifndef TESTING_REVISIT_RECORDS_H_
#define TESTING_REVISIT_RECORDS_H_

// The paired odometry records (status and feature tracks) that the mapping would receive while a
// device goes round the revisit world: features from the world's sightings (track id = world
// point index), the odometry pose = truth composed with a seeded drift, and optional still
// stretches and an odometry reset.
//
//   testing::RevisitRecordOptions options;
//   options.still_stretches = {{5.0, 3.0}};          // still for 3 s from t = 5 s
//   std::vector<testing::RevisitRecord> records = testing::MakeRevisitRecords(world, options);

#include <memory>
#include <utility>
#include <vector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/vio_status.h"
#include "testing/revisit_world.h"

namespace testing {

struct RevisitRecordOptions {
  int session = 0;
  int first_lap = 0;
  int laps = 1;
  uint64_t seed = 3;
  double drift_percent_of_distance = 1.0;
  double drift_degrees_per_minute = 1.0;
  double imu_rate_hz = 100.0;
  // (start, duration) in seconds of session time: the device stays where it was at start.
  std::vector<std::pair<double, double>> still_stretches;
  // Odometry reset at `reset_time` (< 0: none): running state 2 for `reset_frames` frames, then a
  // new odometry frame turned by `reset_yaw_degrees` about z and moved by `reset_translation`.
  double reset_time = -1.0;
  int reset_frames = 3;
  double reset_yaw_degrees = 30.0;
  Eigen::Vector3d reset_translation = Eigen::Vector3d(1.0, -0.5, 0.2);
  // IMU samples from the motion (gyroscope and specific force in the device frame, gravity
  // `gravity` m/s^2 along -z) with white noise of the given densities and constant biases of the
  // given magnitudes in seeded directions, and the odometry's velocity in the status. Otherwise
  // the samples carry only their times. Not with still stretches.
  bool imu_from_motion = false;
  double gravity = 9.81;
  double gyro_noise_density = 0.0;   // rad/s/sqrt(Hz)
  double accel_noise_density = 0.0;  // m/s^2/sqrt(Hz)
  double gyro_bias = 0.0;            // rad/s
  double accel_bias = 0.0;           // m/s^2
  // Where the camera sits on the device. The world renders the camera; the odometry pose, its
  // velocity and the IMU samples are the device's, and the status carries this extrinsic.
  geometry_toolbox::TypedTransformation<double> I_T_C;
  // A rolling shutter read from the first row to the last (800 x 600, f = 500) in this many
  // seconds, the frame time naming the middle row (0: global shutter). Each keypoint is seen
  // from the camera's pose at its row's time; the records carry the feature node's compensated
  // keypoints (the sightings at the frame time), and the IMU samples run half a readout past
  // each frame. Needs the IMU from the motion.
  double readout_s = 0.0;
};

struct RevisitRecord {
  std::shared_ptr<const engine_data::VioStatus> status;
  std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> features;
  geometry_toolbox::TypedTransformation<double> G_T_C_true;
  geometry_toolbox::TypedTransformation<double> G_T_I_true;  // the device's true pose
};

// The world's frames (its frame interval) of the options' laps, seen by a camera at the options'
// I_T_C on the device; the status time is the frame time (time offset 0).
std::vector<RevisitRecord> MakeRevisitRecords(const RevisitWorld& world,
                                              const RevisitRecordOptions& options);

}  // namespace testing

#endif  // TESTING_REVISIT_RECORDS_H_
