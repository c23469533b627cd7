#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_STATIONARITY_DETECTOR_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_STATIONARITY_DETECTOR_H_

// Decides from the IMU whether the device stands still, in a way that a vibrating device at rest
// (a machine's motor, a vehicle's rotors: 10-100 Hz, up to several m/s^2 in single samples) still
// counts as still. Accelerometer and gyroscope are low-passed at 1.5 Hz (two first-order stages,
// started from the mean of the first 0.25 s, which the first decision waits for anyway: the
// mean of a shorter start keeps part of a vehicle frame's slow modes, 14-22 Hz, and that error
// decays through the low-pass as a slow swing that reads as hand motion until it has left the
// window), which leaves hand motion and removes vibration; still means that over the last
// 0.75 s (0.25 s at least, at the start) both low-passed signals stayed nearly constant:
// standard deviations under 0.12 m/s^2 and 0.02 rad/s (a real vibrating vehicle at rest stays
// under 0.055 and 0.01).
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
  static constexpr double kSettling = 0.25;            // s averaged to start the low-passes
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
  // While still: the low-passed gyroscope averaged over the window, the rate a device at rest
  // reads (its bias). False when not still.
  bool RestGyroscope(Eigen::Vector3d* rate) const;

  // The gyroscope low-passed (bias and hand motion in it, vibration out); false until the first
  // samples have started the low-pass.
  bool LowPassedGyroscope(Eigen::Vector3d* rate) const {
    if (!initialized_) return false;
    *rate = stage2_.head<3>();
    return true;
  }

  // Seconds of samples taken so far (their dt summed).
  double time() const { return time_; }

  // Per axis, the variance of the velocity change that the accelerometer's content above the
  // low-pass makes over `interval` seconds (every stretch of that length in the window, the
  // window's span when shorter), less the share of `declared_density` (the sensor's white noise,
  // (m/s^2)/sqrt(Hz)), which propagation already counts; never negative. Shaking that averages
  // out within the interval, as a motor's tone does, changes the velocity by little however
  // strong it is; samples that alias the shaking to a slow wave, or broadband shaking, change
  // it as noise of their density would. 0 before the first window has passed.
  double ExcessVelocityVariance(double declared_density, double interval) const;

 private:
  using Vector6 = Eigen::Matrix<double, 6, 1>;
  struct Sample {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    double time;
    Vector6 value;  // gyroscope, accelerometer, low-passed
    double step;                       // s since the previous sample
    Eigen::Vector3d accel_deviation;   // raw - low-passed accelerometer, m/s^2
  };
  void Filter(const Vector6& x, double step, double time);

  double rc_;  // time constant of each low-pass stage, seconds
  bool initialized_ = false;
  double time_ = 0.0;  // since the first sample
  std::vector<Sample> settling_;  // raw samples until kSettling has passed
  Vector6 stage1_ = Vector6::Zero();
  Vector6 stage2_ = Vector6::Zero();
  std::deque<Sample> window_;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_STATIONARITY_DETECTOR_H_
