/*
 * Replays one session of a synthetic world as the records an odometry would hand on: per frame a
 * status with a drifting pose, the feature tracks, the IMU samples since the previous record, and
 * the true poses. Drift, biases, noise and ids all follow from the seed. Frames are handled in
 * time order, because travelled distance, the last IMU time, the held view and the reset state
 * carry over from one to the next.
 */
#include "testing/revisit_records.h"

#include <cmath>
#include <random>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace testing {

namespace {

// The device's state at one instant, from which an ideal IMU reading follows: I_omega for the
// gyro, G_R_I and G_a_I for the accelerometer.
struct Motion {
  Eigen::Matrix3d G_R_I;
  Eigen::Vector3d G_v_I;
  Eigen::Vector3d I_omega;  // angular velocity in the device frame
  Eigen::Vector3d G_a_I;
};

// The device's pose from the camera's; with the camera at the device's centre, the camera's bit
// for bit (composing would renormalise the quaternion).
geometry_toolbox::TypedTransformation<double> DevicePose(
    const geometry_toolbox::TypedTransformation<double>& G_T_C,
    const geometry_toolbox::TypedTransformation<double>& C_T_I) {
  return C_T_I.IsIdentity() ? G_T_C : G_T_C * C_T_I;
}

// Derivatives of the session's device path by central differences.
Motion MotionAt(const RevisitWorld& world, int session,
                const geometry_toolbox::TypedTransformation<double>& C_T_I, double t) {
  const auto pose = [&](double time) { return DevicePose(world.CameraPose(session, time), C_T_I); };
  Motion m;
  const geometry_toolbox::TypedTransformation<double> T = pose(t);
  m.G_R_I = T.R();
  // The rotation step can be small because the difference is divided by it only once. The position
  // step is larger since the acceleration divides by its square, which would magnify rounding
  // error: 1e-3 squared is 1e-6, but 1e-5 squared would be 1e-10.
  const double hr = 1e-5;
  const Eigen::Matrix3d dR = (pose(t + hr).R() - pose(t - hr).R()) / (2.0 * hr);
  // For a rotation, R^T dR/dt is the skew matrix of the body rate. Halving the differences of
  // opposite entries drops the symmetric part that finite differencing leaves.
  const Eigen::Matrix3d skew = m.G_R_I.transpose() * dR;
  m.I_omega = 0.5 * Eigen::Vector3d(skew(2, 1) - skew(1, 2), skew(0, 2) - skew(2, 0),
                                    skew(1, 0) - skew(0, 1));
  const double hp = 1e-3;
  const Eigen::Vector3d p_minus = pose(t - hp).translation();
  const Eigen::Vector3d p_plus = pose(t + hp).translation();
  m.G_v_I = (p_plus - p_minus) / (2.0 * hp);
  m.G_a_I = (p_plus - 2.0 * T.translation() + p_minus) / (hp * hp);
  return m;
}

}  // namespace

std::vector<RevisitRecord> MakeRevisitRecords(const RevisitWorld& world,
                                              const RevisitRecordOptions& options) {
  using Pose = geometry_toolbox::TypedTransformation<double>;
  const std::vector<RevisitFrame> frames =
      world.Session(options.session, options.first_lap, options.laps);
  // One generator feeds the drift directions, the biases and then the sample noise, so an added or
  // reordered draw changes everything after it for a given seed.
  std::mt19937_64 rng(options.seed);
  std::normal_distribution<double> normal;
  Eigen::Vector3d drift_direction(normal(rng), normal(rng), normal(rng));
  drift_direction.normalize();
  Eigen::Vector3d drift_axis(normal(rng), normal(rng), normal(rng));
  drift_axis.normalize();
  generic::UniqueIdGenerator ids(static_cast<int64_t>(options.seed));
  // Motion-derived IMU samples follow the world's path, which does not pause, so they would
  // contradict a held view. Rolling shutter in turn is only accepted with motion-derived samples.
  CHECK(!options.imu_from_motion || options.still_stretches.empty());
  CHECK(options.readout_s == 0.0 || options.imu_from_motion);
  Eigen::Vector3d gyro_bias(normal(rng), normal(rng), normal(rng));
  // Scales the random direction so that the bias has exactly the configured magnitude.
  gyro_bias *= options.gyro_bias / gyro_bias.norm();
  Eigen::Vector3d accel_bias(normal(rng), normal(rng), normal(rng));
  accel_bias *= options.accel_bias / accel_bias.norm();
  // Turns a continuous noise density into a per-sample sigma; at 200 Hz the factor is about 14.1.
  const double sample_sigma_scale = std::sqrt(options.imu_rate_hz);
  const Pose C_T_I = options.I_T_C.Inverse();

  std::vector<RevisitRecord> records;
  double distance = 0.0;
  // Negative means no sample has been made yet.
  double last_imu_time = -1.0;
  size_t source = 0;  // the frame whose view the device has
  generic::UniqueId run_id = ids.Generate();
  Pose reset_frame;
  int reset_frames_left = 0;
  bool reset_done = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    const double t = frames[i].time;
    bool still = false;
    for (const auto& [start, duration] : options.still_stretches) {
      // Both bounds are exclusive, so a frame exactly at the start or end of a stretch still takes
      // its own view.
      if (t > start && t < start + duration) still = true;
    }
    if (!still) {
      // Must run before source moves on. After a still stretch this adds the straight line from
      // the held view to the new one, so no distance builds up while still.
      distance += (frames[i].G_T_C.translation() - frames[source].G_T_C.translation()).norm();
      source = i;
    }
    const RevisitFrame& frame = frames[source];
    const Pose G_T_C_true = frame.G_T_C;
    const Pose G_T_I_true = DevicePose(G_T_C_true, C_T_I);
    Eigen::Vector4d aa;
    // Angle first, then axis. The angle grows with the frame's time, not with distance: 3 degrees
    // per minute at t = 120 s gives 6 degrees.
    aa << options.drift_degrees_per_minute * M_PI / 180.0 * t / 60.0, drift_axis;
    const Pose drift(geometry_toolbox::AngleAxisToQuaternion(aa),
                     drift_direction * distance * options.drift_percent_of_distance / 100.0);

    // Fires once, at the first frame at or after reset_time. The offset then stays in every later
    // pose, and the new run id stays with it.
    if (!reset_done && options.reset_time >= 0.0 && t >= options.reset_time) {
      reset_done = true;
      reset_frames_left = options.reset_frames;
      Eigen::Vector4d yaw;
      yaw << options.reset_yaw_degrees * M_PI / 180.0, 0.0, 0.0, 1.0;
      reset_frame = Pose(geometry_toolbox::AngleAxisToQuaternion(yaw), options.reset_translation);
      run_id = ids.Generate();
    }
    // Drift and reset act on the left, so they move the odometry's world frame and leave the
    // device-to-camera relation alone.
    const Pose G_T_I = reset_frame * drift * G_T_I_true;

    const generic::UniqueId frame_id = ids.Generate();
    auto status = std::make_shared<engine_data::VioStatus>();
    status->state.frame_id = frame_id;
    status->state.timestamp = t;
    status->state.t_s = 0.0;
    status->state.position = G_T_I.translation();
    status->state.orientation = G_T_I.quaternion();
    status->state.imu_biases_and_velocity.setZero();
    if (options.imu_from_motion) {
      // The odometry's velocity, in its own (drifted) frame.
      status->state.imu_biases_and_velocity.segment<3>(3) =
          (reset_frame * drift).R() * MotionAt(world, options.session, C_T_I, t).G_v_I;
    }
    status->state.I_T_C_vector.assign(1, options.I_T_C);
    status->running_state = engine_data::kRunning;
    // The reset frame itself counts: reset_frames = 3 marks it and the next two as lost.
    if (reset_frames_left > 0) {
      status->running_state = engine_data::kTrackingLost;
      --reset_frames_left;
    }
    status->last_good_frame_id = frame_id;
    status->last_good_timestamp = t;
    status->last_good_pose = G_T_I;
    status->run_id = run_id;

    auto features = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
    const loop_closure::ProjectedImage& image = frame.image;
    // What the camera read: with a rolling shutter each sighting moves with the camera over its
    // row's time offset (the row found by a few fixed-point steps); its noise stays.
    Eigen::Matrix2Xd read_normalized = image.measurements_normalized;
    if (options.readout_s > 0.0) {
      for (int c = 0; c < static_cast<int>(image.feature_ids.size()); ++c) {
        const Eigen::Vector3d G_p = world.points().col(image.feature_ids[c]);
        const auto normalized_at = [&](double time) {
          const Eigen::Vector3d C_p = world.CameraPose(options.session, time).Inverse() * G_p;
          return Eigen::Vector2d(C_p.head<2>() / C_p.z());
        };
        // Subtracting this projection from the one at the row's time leaves only the image motion,
        // so the noise in the stored measurement survives.
        const Eigen::Vector2d at_frame = normalized_at(t);
        Eigen::Vector2d x = image.measurements_normalized.col(c);
        for (int iteration = 0; iteration < 3; ++iteration) {
          // Row times are centred on the frame time: row 0 is read half the readout before it, row
          // 599 half after. The row depends on x and x on the row's time, hence the iteration.
          const double row = 500.0 * x.y() + 300.0;
          const double dt = options.readout_s * (row / 599.0 - 0.5);
          x = image.measurements_normalized.col(c) + normalized_at(t + dt) - at_frame;
        }
        read_normalized.col(c) = x;
      }
    }
    // Uses the same focal length and centre as the row computation above; the two must change
    // together.
    const Eigen::Matrix2Xd read_pixels =
        (500.0 * read_normalized).colwise() + Eigen::Vector2d(400.0, 300.0);
    // A detector only finds keypoints inside the image (800 x 600); with a rolling shutter, on
    // the rows read (up to the last row's centre, whose time ends the readout).
    std::vector<int> inside;
    for (int c = 0; c < static_cast<int>(image.feature_ids.size()); ++c) {
      const Eigen::Vector2d& px = options.readout_s > 0.0 ? read_pixels.col(c)
                                                           : image.measurements.col(c);
      const bool on_rows = options.readout_s > 0.0 ? px.y() <= 599.0 : px.y() < 600.0;
      if (px.x() >= 0.0 && px.x() < 800.0 && px.y() >= 0.0 && on_rows) inside.push_back(c);
    }
    const int m = static_cast<int>(inside.size());
    engine_data::FeatureMeasurements& fm = features->feature_measurements[0];
    fm.id = frame_id;
    fm.timestamp = t;
    fm.measurements.resize(2, m);
    engine_data::UndistortedFeatureMeasurements& um = features->undistorted_feature_measurements[0];
    um.undistorted_measurements.resize(2, m);
    fm.descriptors.Reset(64, m);
    fm.descriptors.Resize(m);
    if (options.readout_s > 0.0) {
      fm.previous_measurements.resize(2, m);
      um.previous_undistorted_measurements.resize(2, m);
    }
    // j counts the kept sightings and c is the index in the full image, which also locates the 64
    // descriptor bytes.
    for (int j = 0; j < m; ++j) {
      const int c = inside[j];
      fm.measurements.col(j) = image.measurements.col(c);
      um.undistorted_measurements.col(j) = image.measurements_normalized.col(c);
      // With a rolling shutter the current fields are overwritten by what the camera read, and the
      // previous fields hold the frame-time positions.
      if (options.readout_s > 0.0) {
        // The feature node's compensation brings the keypoint back to the frame time.
        fm.previous_measurements.col(j) = image.measurements.col(c);
        um.previous_undistorted_measurements.col(j) = image.measurements_normalized.col(c);
        fm.measurements.col(j) = read_pixels.col(c);
        um.undistorted_measurements.col(j) = read_normalized.col(c);
      }
      fm.feature_ids.push_back(image.feature_ids[c]);
      std::copy(frame.descriptor_bytes.begin() + 64 * c,
                frame.descriptor_bytes.begin() + 64 * (c + 1), fm.descriptors.GetDescriptor(j));
    }
    fm.orientations.assign(m, 0.0f);
    fm.scales.assign(m, 1.0f);
    fm.laplacian_scores.assign(m, 3.0f);
    fm.edge_scores.assign(m, 0.1f);
    fm.laplacian_minima.assign(m, 0);
    um.valid_undistorted_measurements.assign(m, 1);
    auto imu = std::make_shared<engine_data::ImuMeasurementVector>();
    const double step = 1.0 / options.imu_rate_hz;
    // The first record starts 0.1 s before its frame; later ones continue one step after the last
    // sample, so records do not repeat samples.
    double s = last_imu_time < 0.0 ? t - 0.1 : last_imu_time + step;
    const auto make_sample = [&](double time) {
      engine_data::ImuMeasurement sample;
      sample.timestamp = time;
      sample.accel.timestamp = time;
      sample.gyro.timestamp = time;
      // Without motion only the timestamps are filled in, and no noise is drawn.
      if (options.imu_from_motion) {
        const Motion m = MotionAt(world, options.session, C_T_I, time);
        Eigen::Vector3d accel_noise(normal(rng), normal(rng), normal(rng));
        Eigen::Vector3d gyro_noise(normal(rng), normal(rng), normal(rng));
        // An accelerometer measures acceleration minus gravity, so at rest it reads +gravity along
        // the world's up axis, seen in the device frame.
        sample.accel.measurement =
            m.G_R_I.transpose() * (m.G_a_I + Eigen::Vector3d(0, 0, options.gravity)) +
            accel_bias + options.accel_noise_density * sample_sigma_scale * accel_noise;
        sample.gyro.measurement = m.I_omega + gyro_bias +
                                  options.gyro_noise_density * sample_sigma_scale * gyro_noise;
      }
      return sample;
    };
    // Each record has a sample exactly at its frame time, so the last step before it may be
    // shorter than the others.
    for (; s < t; s += step) imu->push_back(make_sample(s));
    imu->push_back(make_sample(t));
    last_imu_time = t;
    // Past the frame's last row.
    if (options.readout_s > 0.0) {
      // The extra step in the bound carries the samples past the last row's time. With a readout
      // of 0.033 s at 200 Hz they run to t + 0.020, beyond t + 0.0165. Frames need to be further
      // apart than this overrun for timestamps to keep increasing.
      for (s = t + step; s <= t + options.readout_s / 2.0 + step; s += step) {
        imu->push_back(make_sample(s));
        last_imu_time = s;
      }
    }
    features->imu_measurements = imu;

    // The true poses leave out drift and reset, so the status pose can be compared with them.
    records.push_back({status, features, G_T_C_true, G_T_I_true});
  }
  return records;
}

}  // namespace testing
