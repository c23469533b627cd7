/*
 * Turns the newest odometry state into a list of later device states by integrating buffered IMU
 * samples. LatestPoseTracker passes samples to ForwardIntegration and owns the list: SetVioState
 * rebuilds it from an odometry state, OnImuMeasurement extends it from its last entry, and
 * Extrapolate reaches past that entry without storing anything. An empty list means idle, and only
 * SetVioState ends that. The binary searches rely on buffered timestamps rising strictly, which
 * AddImuMeasurement ensures.
 */
#include "perception/pose_manager/forward_integration.h"

#include <algorithm>
#include <utility>

#include "base/engine_data/imu_sample_gap.h"

namespace pose_manager {

namespace {

// Forward integration answers queries for the last second of IMU time only.
constexpr double kMaxIntegrationSeconds = 1.0;

bool TimestampLess(const engine_data::ImuMeasurement& m, double t) { return m.timestamp < t; }

}  // namespace

void ImuSampleBuffer::push_back(const engine_data::ImuMeasurement& sample) {
  // Trimmed samples are dropped once they make up half the storage, so each is moved at most once
  // on average.
  if (begin_ > 0 && 2 * begin_ >= samples_.size()) {
    samples_.erase(samples_.begin(), samples_.begin() + begin_);
    begin_ = 0;
  }
  samples_.push_back(sample);
}

void ImuSampleBuffer::clear() {
  samples_.clear();
  // The offset has to be reset with the storage: a stale begin_ would make empty() false and
  // size() wrap around.
  begin_ = 0;
}

// No intrinsic matrices are set here because Correct applies them before a sample reaches the
// integrator.
imu_integrator::ImuIntegratorParameters ForwardIntegrationParameters(const ImuNoiseSigmas& sigmas,
                                                                     const Eigen::Vector3d& gravity) {
  imu_integrator::ImuIntegratorParameters parameters;
  parameters.closed_form_quaternion_integration = true;
  parameters.closed_form_state_integration = true;
  parameters.gyro_noise_sigma = sigmas.gyro_noise_sigma;
  parameters.gyro_bias_sigma = sigmas.gyro_bias_sigma;
  parameters.accel_noise_sigma = sigmas.accel_noise_sigma;
  parameters.accel_bias_sigma = sigmas.accel_bias_sigma;
  parameters.gravity = gravity;
  return parameters;
}

ForwardIntegration::ForwardIntegration(const Eigen::Matrix3d& gyro_intrinsics,
                                       const Eigen::Matrix3d& accel_intrinsics,
                                       const ImuNoiseSigmas& sigmas,
                                       const Eigen::Vector3d& gravity)
    : integrator_(ForwardIntegrationParameters(sigmas, gravity)),
      gyro_intrinsics_(gyro_intrinsics),
      accel_intrinsics_(accel_intrinsics) {}

ForwardIntegration::~ForwardIntegration() = default;

void ForwardIntegration::AddImuMeasurement(const engine_data::ImuMeasurement& measurement) {
  // Equal timestamps are dropped as well as older ones, so no two neighbouring samples give a step
  // of zero length.
  if (buffer_.empty() || measurement.timestamp > buffer_.back().timestamp) {
    buffer_.push_back(measurement);
  }
}

void ForwardIntegration::RemoveMeasurementsBefore(double timestamp_s) {
  if (buffer_.empty() || buffer_.front().timestamp >= timestamp_s) return;
  if (buffer_.back().timestamp < timestamp_s) {
    buffer_.clear();
    return;
  }
  // The first sample after timestamp_s; the one before it stays as the first.
  auto after = std::upper_bound(
      buffer_.begin(), buffer_.end(), timestamp_s,
      [](double t, const engine_data::ImuMeasurement& m) { return t < m.timestamp; });
  // The front is older than timestamp_s at this point, so there is a sample before `after`. With
  // samples 4.99, 5.0005 and 5.01 and a time of 5.0, `after` is 5.0005 and 4.99 stays, which lets
  // Integrate interpolate a start at 5.0.
  buffer_.erase_front(after - 1);
}

ForwardIntegration::CorrectedMeasurement ForwardIntegration::Correct(
    const engine_data::ImuMeasurement& m, const ImuState& state) const {
  CorrectedMeasurement corrected;
  corrected.head<3>() =
      gyro_intrinsics_ * (m.gyro.measurement - state.segment<3>(imu_integrator::kStateBg));
  corrected.tail<3>() =
      accel_intrinsics_ * (m.accel.measurement - state.segment<3>(imu_integrator::kStateBa));
  return corrected;
}

// The list always receives the start state first, so its back() is valid even when no step is
// possible. start_state must not refer into that list, which is cleared before the state is read.
void ForwardIntegration::Integrate(const ImuState& start_state,
                                   TimedImuStateVector* integrated_states,
                                   double start_timestamp_s) {
  CHECK_NOTNULL(integrated_states);
  integrated_states->clear();
  integrated_states->push_back(TimedImuState{start_timestamp_s, start_state});
  if (buffer_.empty() || buffer_.back().timestamp < start_timestamp_s) return;

  // The newest sample is not older than the start here, so the search cannot return end().
  auto p = std::lower_bound(buffer_.begin(), buffer_.end(), start_timestamp_s, TimestampLess);
  ImuState state = start_state;
  CorrectedMeasurement previous;
  double t_previous;
  if (p->timestamp > start_timestamp_s) {
    if (p == buffer_.begin()) return;  // nothing before the start to interpolate from
    // A start inside a hole of the stream has no samples to interpolate between.
    if (engine_data::IsImuSampleGap((p - 1)->timestamp, p->timestamp)) return;
    // With samples at 4.990 and 5.011 and a start at 5.000, readings are interpolated at 5.000 and
    // the first step lasts 0.011 s.
    const engine_data::ImuMeasurement at_start =
        engine_data::InterpolateImuMeasurement(*(p - 1), *p, start_timestamp_s);
    previous = Correct(at_start, state);
    t_previous = at_start.timestamp;
  } else {
    // A sample exactly at the start is used as it is, then passed over so that the loop does not
    // take a zero-length step from it.
    previous = Correct(*p, state);
    t_previous = start_timestamp_s;
    ++p;
  }
  imu_integrator::MeasurementVector interval;
  ImuState next;
  for (; p != buffer_.end(); ++p) {
    // Samples lost: the states end before the hole.
    if (engine_data::IsImuSampleGap(t_previous, p->timestamp)) break;
    const CorrectedMeasurement current = Correct(*p, state);
    interval << previous, current;
    integrator_.IntegrateState(state, interval, &next, p->timestamp - t_previous);
    integrated_states->push_back(TimedImuState{p->timestamp, next});
    state = next;
    previous = current;
    t_previous = p->timestamp;
  }
}

TimedImuState ForwardIntegration::IntegrateToNewest(const TimedImuState& start,
                                                   TimedImuStateVector* scratch) {
  const size_t n = buffer_.size();
  // Exact comparison works because integrated states copy their sample's timestamp. After a
  // dropped repeat the start is already at the newest sample, so this takes the Integrate path and
  // gets the start state back.
  if (n < 2 || buffer_[n - 2].timestamp != start.timestamp) {
    // The scratch list must be separate from the caller's: `start` may be the last element of that
    // one, and Integrate clears its output.
    Integrate(start.state, scratch, start.timestamp);
    return scratch->back();
  }
  const engine_data::ImuMeasurement& previous = buffer_[n - 2];
  const engine_data::ImuMeasurement& newest = buffer_[n - 1];
  if (engine_data::IsImuSampleGap(previous.timestamp, newest.timestamp)) return start;
  imu_integrator::MeasurementVector interval;
  interval << Correct(previous, start.state), Correct(newest, start.state);
  TimedImuState next;
  next.timestamp = newest.timestamp;
  integrator_.IntegrateState(start.state, interval, &next.state,
                             newest.timestamp - start.timestamp);
  return next;
}

bool ForwardIntegration::HasGapAfter(double timestamp_s) const {
  auto p = std::lower_bound(buffer_.begin(), buffer_.end(), timestamp_s, TimestampLess);
  // Stepping back brings in a hole around timestamp_s itself: for samples 4.99 and 5.06 and a time
  // of 5.0 the search gives 5.06, and the pair to test starts at 4.99.
  if (p != buffer_.begin()) --p;
  for (; p != buffer_.end() && p + 1 != buffer_.end(); ++p) {
    if (engine_data::IsImuSampleGap(p->timestamp, (p + 1)->timestamp)) return true;
  }
  return false;
}

TimedImuState ForwardIntegration::Extrapolate(const TimedImuState& from, double t) const {
  CHECK(!buffer_.empty());
  const CorrectedMeasurement held = Correct(buffer_.back(), from.state);
  imu_integrator::MeasurementVector interval;
  // Using the same corrected sample at both ends keeps the rates constant over the step.
  interval << held, held;
  TimedImuState next;
  next.timestamp = t;
  integrator_.IntegrateState(from.state, interval, &next.state, t - from.timestamp);
  return next;
}

LatestPoseTracker::LatestPoseTracker(std::unique_ptr<ForwardIntegration> forward_integration)
    : forward_integration_(CHECK_NOTNULL(std::move(forward_integration))) {}

LatestPoseTracker::~LatestPoseTracker() = default;

void LatestPoseTracker::OnImuMeasurement(const engine_data::ImuMeasurement& measurement) {
  forward_integration_->AddImuMeasurement(measurement);
  if (integrated_states_.empty()) {
    // While idle only the last second is worth keeping: a later odometry state older than that
    // would stop integration at its first sample.
    forward_integration_->RemoveMeasurementsBefore(measurement.timestamp - kMaxIntegrationSeconds);
    return;
  }
  const TimedImuState next =
      forward_integration_->IntegrateToNewest(integrated_states_.back(), &scratch_);
  // A state older than the newest sample means integration did not reach it. The time test comes
  // first, so the buffer is scanned for a hole only then.
  if (next.timestamp < forward_integration_->buffer().back().timestamp &&
      forward_integration_->HasGapAfter(next.timestamp)) {
    // A hole in the stream: nothing is integrated across it; idle until the next odometry state.
    forward_integration_->RemoveMeasurementsBefore(measurement.timestamp - kMaxIntegrationSeconds);
    integrated_states_.clear();
    return;
  }
  integrated_states_.push_back(next);
  // The limit is exclusive: after a state at 5.0 a sample at 6.0 still extends the list, while one
  // at 6.001 empties it.
  if (measurement.timestamp > last_vio_timestamp_s_ + kMaxIntegrationSeconds) {
    forward_integration_->RemoveMeasurementsBefore(measurement.timestamp - kMaxIntegrationSeconds);
    integrated_states_.clear();
  }
}

bool LatestPoseTracker::Extrapolate(double t, TimedImuState* state) const {
  CHECK_NOTNULL(state);
  // The buffer can be empty while the list is not: a state newer than every sample clears it in
  // SetVioState.
  if (integrated_states_.empty() || forward_integration_->buffer().empty() ||
      t <= integrated_states_.back().timestamp) {
    return false;
  }
  *state = forward_integration_->Extrapolate(integrated_states_.back(), t);
  return true;
}

void LatestPoseTracker::SetVioState(const TimedImuState& state) {
  last_vio_timestamp_s_ = state.timestamp;
  forward_integration_->Integrate(state.state, &integrated_states_, state.timestamp);
  // The sample at or before the state is kept, but older ones are gone, so a later call with an
  // earlier state may list its start state alone.
  forward_integration_->RemoveMeasurementsBefore(state.timestamp);
}

}  // namespace pose_manager
