#ifndef PERCEPTION_POSE_MANAGER_FORWARD_INTEGRATION_H_
#define PERCEPTION_POSE_MANAGER_FORWARD_INTEGRATION_H_

// Device states after the newest odometry state, integrated forward over the buffered IMU samples.
//
//   std::unique_ptr<ForwardIntegration> integration = CreateForwardIntegration(provider);
//   if (!integration) ...                   // the calibration has no IMU 100
//   LatestPoseTracker tracker(std::move(integration));
//   tracker.OnImuMeasurement(sample);       // one integration step per sample
//   tracker.SetVioState(state);             // restarts from the odometry
//   tracker.integrated_states();            // the state, then one per later sample
//
// States use the IMU integrator's layout: I_q_G (JPL [x, y, z, w]), gyroscope bias, velocity,
// accelerometer bias, G_p_I. A sample is corrected as G (gyro - b_g), A (accel - b_a) with the
// IMU model's intrinsic matrices G and A and the biases of the state being integrated. Neither
// class locks: the pose manager serialises every call.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/imu_measurement.h"
#include "base/logging/logging.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"

namespace pose_manager {

using ImuState = imu_integrator::StateVector;

// The IMU frame's calibration id.
constexpr int kImuId = 100;

struct TimedImuState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  double timestamp;  // seconds
  ImuState state;
};
using TimedImuStateVector = std::vector<TimedImuState, Eigen::aligned_allocator<TimedImuState>>;

// What the integration needs of the IMU model.
struct ImuNoiseSigmas {
  double gyro_noise_sigma = 0.0;
  double gyro_bias_sigma = 0.0;
  double accel_noise_sigma = 0.0;
  double accel_bias_sigma = 0.0;
};

// The integrator's parameters: closed-form steps, the model's sigmas and the gravity vector.
imu_integrator::ImuIntegratorParameters ForwardIntegrationParameters(const ImuNoiseSigmas& sigmas,
                                                                     const Eigen::Vector3d& gravity);

// IMU samples, oldest first, in contiguous storage: appending at the back and trimming at the
// front cost no allocation once the storage has grown (a sample is too large for a deque block to
// hold more than one).
class ImuSampleBuffer {
 public:
  using const_iterator = engine_data::ImuMeasurementVector::const_iterator;

  bool empty() const { return begin_ == samples_.size(); }
  size_t size() const { return samples_.size() - begin_; }
  const engine_data::ImuMeasurement& front() const { return samples_[begin_]; }
  const engine_data::ImuMeasurement& back() const { return samples_.back(); }
  const engine_data::ImuMeasurement& operator[](size_t i) const { return samples_[begin_ + i]; }
  const_iterator begin() const { return samples_.begin() + begin_; }
  const_iterator end() const { return samples_.end(); }

  void push_back(const engine_data::ImuMeasurement& sample);
  // Drops the samples before `first`.
  void erase_front(const_iterator first) { begin_ = first - samples_.begin(); }
  void clear();

 private:
  engine_data::ImuMeasurementVector samples_;
  size_t begin_ = 0;  // samples before it are trimmed
};

class ForwardIntegration {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // G and A correct the samples; the integrator runs closed-form steps with identity intrinsics.
  ForwardIntegration(const Eigen::Matrix3d& gyro_intrinsics, const Eigen::Matrix3d& accel_intrinsics,
                     const ImuNoiseSigmas& sigmas, const Eigen::Vector3d& gravity);
  virtual ~ForwardIntegration();

  // Appends when newer than every buffered sample; drops it silently otherwise.
  virtual void AddImuMeasurement(const engine_data::ImuMeasurement& measurement);
  // Keeps the last sample at or before `timestamp_s` and everything after it; clears the buffer
  // when every sample is older.
  virtual void RemoveMeasurementsBefore(double timestamp_s);
  // Replaces the list by (start_timestamp_s, start_state) and one state per buffered sample after
  // that time. The first step starts from the sample interpolated at start_timestamp_s; without a
  // sample before that time the list holds the start state alone. Nothing is integrated across a
  // hole in the stream (engine_data::IsImuSampleGap): the list ends at the last sample before it,
  // and a start inside one gets the start state alone.
  virtual void Integrate(const ImuState& start_state, TimedImuStateVector* integrated_states,
                         double start_timestamp_s);

  // The last state Integrate(start) would list, computed in one step when the sample before the
  // newest one is at the start time (the per-sample case); otherwise through Integrate into
  // `scratch`.
  // A step across a hole returns `start` itself.
  TimedImuState IntegrateToNewest(const TimedImuState& start, TimedImuStateVector* scratch);
  // Whether the samples from the last one at or before `timestamp_s` on have a hole between them.
  bool HasGapAfter(double timestamp_s) const;
  // The state at `t` from `from` in one step with the newest sample's rates held throughout (the
  // next sample not yet in). Needs a sample.
  TimedImuState Extrapolate(const TimedImuState& from, double t) const;

  const ImuSampleBuffer& buffer() const { return buffer_; }

 private:
  using CorrectedMeasurement = Eigen::Matrix<double, 6, 1>;
  CorrectedMeasurement Correct(const engine_data::ImuMeasurement& m, const ImuState& state) const;

  imu_integrator::ImuIntegrator integrator_;
  ImuSampleBuffer buffer_;
  Eigen::Matrix3d gyro_intrinsics_;
  Eigen::Matrix3d accel_intrinsics_;
};

class LatestPoseTracker {
 public:
  explicit LatestPoseTracker(std::unique_ptr<ForwardIntegration> forward_integration);
  virtual ~LatestPoseTracker();

  // The newest odometry state followed by one integrated state per later sample; empty while
  // idle (before the first odometry state, and after forward integration stopped).
  virtual const TimedImuStateVector& integrated_states() const { return integrated_states_; }
  // Buffers the sample and extends the list by one state. A sample more than 1 s after the last
  // odometry state, or one that the list cannot reach for a hole in the stream, stops integration
  // until the next one.
  virtual void OnImuMeasurement(const engine_data::ImuMeasurement& measurement);
  // The state at `t`, after the newest listed state, the newest sample's rates held since: for an
  // instant whose sample has not arrived. False while idle or for an instant not after that state.
  bool Extrapolate(double t, TimedImuState* state) const;
  virtual void SetVioState(const TimedImuState& state);

  const ForwardIntegration& forward_integration() const { return *forward_integration_; }

 private:
  std::unique_ptr<ForwardIntegration> forward_integration_;
  double last_vio_timestamp_s_ = 0.0;
  TimedImuStateVector integrated_states_;
  TimedImuStateVector scratch_;  // reused by every sample's step
};

// Builds the forward integration from a calibration provider, or returns null with an ERROR when
// the provider has no IMU 100. The provider answers
//   bool CheckImuAvailable(int imu_id) const;
//   Model GetImuModel(int imu_id) const;   // GyroIntrinsicMatrix(), AccelIntrinsicMatrix(),
//                                          // gyro_noise_sigma() ... accel_bias_sigma()
//   Eigen::Vector3d GetGravity() const;    // (0, 0, -g)
template <typename Provider>
std::unique_ptr<ForwardIntegration> CreateForwardIntegration(const Provider& provider) {
  if (!provider.CheckImuAvailable(kImuId)) {
    LOG(ERROR) << "The calibration has no IMU " << kImuId << ": no forward integration.";
    return nullptr;
  }
  const auto model = provider.GetImuModel(kImuId);
  ImuNoiseSigmas sigmas;
  sigmas.gyro_noise_sigma = model.gyro_noise_sigma();
  sigmas.gyro_bias_sigma = model.gyro_bias_sigma();
  sigmas.accel_noise_sigma = model.accel_noise_sigma();
  sigmas.accel_bias_sigma = model.accel_bias_sigma();
  return std::make_unique<ForwardIntegration>(model.GyroIntrinsicMatrix(),
                                              model.AccelIntrinsicMatrix(), sigmas,
                                              provider.GetGravity());
}

}  // namespace pose_manager

#endif  // PERCEPTION_POSE_MANAGER_FORWARD_INTEGRATION_H_
