#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_STATIONARITY_DETECTOR_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_STATIONARITY_DETECTOR_H_

// Decides from the IMU whether the device stands still, in a way that a vibrating device at rest
// (a machine's motor, a vehicle's rotors: 10-100 Hz, up to several m/s^2 in single samples) still
// counts as still. Accelerometer and gyroscope are low-passed at 1.5 Hz (two first-order stages,
// started from the mean of the first 0.1 s so that no single shaken sample lingers), which
// leaves hand motion and removes vibration; still means that over the last 0.75 s (0.25 s at
// least, at the start) both low-passed signals stayed nearly constant: standard deviations under
// 0.12 m/s^2 and 0.02 rad/s (a real vibrating vehicle at rest stays under 0.055 and 0.01).
//
//   ImuStationarityDetector detector;
//   detector.AddSample(accel, gyro, dt);
//   if (detector.IsStationary()) ...

#include <deque>
#include <vector>

#include <Eigen/Core>

namespace visual_inertial_odometry {

class ImuStationarityDetector {
 public:
  static constexpr double kCutoffFrequency = 1.5;      // Hz
  static constexpr double kSettling = 0.1;             // s averaged to start the low-passes
  static constexpr double kWindow = 0.75;              // s
  // A shorter first window, so that a device at rest from the start counts as still early.
  static constexpr double kMinWindow = 0.25;  // s
  static constexpr double kMaxAccelerometerStd = 0.12;  // m/s^2
  static constexpr double kMaxGyroscopeStd = 0.02;      // rad/s

  ImuStationarityDetector();

  // dt: seconds since the previous sample (<= 0: the sample is taken as simultaneous).
  void AddSample(const Eigen::Vector3d& accelerometer, const Eigen::Vector3d& gyroscope,
                 double dt);
  bool IsStationary() const;

  // The variance (per axis, (m/s)^2) of the velocity the device's shaking gives it: the
  // accelerometer above the low-pass, integrated with the low-pass's time constant as its leak,
  // over the window, less what white noise of `declared_density` ((m/s^2)/sqrt(Hz)) would give;
  // never negative. A device vibrating at rest moves this much between two frames whatever its
  // mean velocity, and integrating a shaking IMU gets that motion wrong by as much. 0 before
  // the first window has passed.
  double ShakingVelocityVariance(double declared_density) const;

 private:
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  struct Sample {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time;
    Vector6 value;  // gyroscope, accelerometer, low-passed
    Eigen::Vector3d shaking_velocity;  // m/s
  };
  void Filter(const Vector6& x, double step, double time);

  double rc_;  // time constant of each low-pass stage, seconds
  bool initialized_ = false;
  double time_ = 0.0;  // since the first sample
  std::vector<Sample> settling_;  // raw samples until kSettling has passed
  Vector6 stage1_ = Vector6::Zero();
  Vector6 stage2_ = Vector6::Zero();
  Eigen::Vector3d shaking_velocity_ = Eigen::Vector3d::Zero();  // m/s, leaky
  std::deque<Sample> window_;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_STATIONARITY_DETECTOR_H_
