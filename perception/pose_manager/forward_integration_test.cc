/*
 * Drives LatestPoseTracker and ForwardIntegration with synthetic IMU samples and checks the
 * resulting states and what stays buffered. The table test feeds samples, sets one odometry state,
 * feeds more samples and compares list sizes and timestamps after holes, repeats and timeouts. A
 * second test repeats the integration by hand with non-trivial calibration and biases. The rest
 * cover trimming while idle, a calibration without the IMU, and the fatal null output.
 */
#include "perception/pose_manager/forward_integration.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "perception/pose_manager/testing/identity_imu_state.h"
#include "perception/pose_manager/testing/pose_manager_test_util.h"

namespace pose_manager {
namespace {

using testing_util::MakeImu;
using testing_util::StandInProvider;

std::vector<double> Times(const TimedImuStateVector& states) {
  std::vector<double> times;
  for (const TimedImuState& s : states) times.push_back(s.timestamp);
  return times;
}

std::vector<double> Times(const ImuSampleBuffer& buffer) {
  std::vector<double> times;
  for (const engine_data::ImuMeasurement& m : buffer) times.push_back(m.timestamp);
  return times;
}

// A sample whose readings change with time, so interpolation shows.
engine_data::ImuMeasurement Sample(double t) {
  return MakeImu(t, Eigen::Vector3d(0.1 + t, -0.2, 0.3 * t), Eigen::Vector3d(0.5, t, 9.81 - t));
}

// The velocity is not zero, so a step that is really integrated moves the position.
TimedImuState VioState(double t) {
  TimedImuState state{t, IdentityImuState()};
  state.state.segment<3>(imu_integrator::kStateV) << 0.3, -0.1, 0.2;
  return state;
}

// `before`, then first, first + step, ... up to last, then `then`.
std::vector<double> Every(double step, double first, double last, std::vector<double> then,
                          std::vector<double> before = {}) {
  // Times are computed from the index, so rounding errors do not add up, and the 1e-9 margin keeps
  // `last` in. Samples and expected times come from the same expression, which lets the test
  // compare them exactly.
  for (int i = 0; first + step * i <= last + 1e-9; ++i) before.push_back(first + step * i);
  before.insert(before.end(), then.begin(), then.end());
  return before;
}

// from, from + 1, ... up to to, then `then`.
std::vector<size_t> Sizes(size_t from, size_t to, std::vector<size_t> then) {
  std::vector<size_t> sizes;
  for (size_t n = from; n <= to; ++n) sizes.push_back(n);
  sizes.insert(sizes.end(), then.begin(), then.end());
  return sizes;
}

TEST(LatestPoseTrackerTest, KeepsStatesFromTheOdometryStateToTheNewestSample) {
  struct Case {
    std::string name;
    std::vector<double> before;  // samples before the odometry state arrives
    double vio_time;
    std::vector<double> after;  // samples after it
    std::vector<size_t> sizes_after;  // list size after each of them
    std::vector<double> list_times;
    std::vector<double> buffer_times;
  };
  // In the 1 s case the odometry state at 5.0 lists 5.0 and 5.0005. The 99 samples from 5.01 to
  // 5.99 then give sizes 3 to 101, 6.0 gives 102, and 6.001 empties the list. Trimming to 5.001
  // keeps 5.0005 as the first buffered sample. For holes, a spacing of 0.045 s is integrated while
  // 0.06 s stops integration, and the samples on both sides stay buffered.
  const std::vector<Case> cases = {
      {"a repeated newest sample is dropped, its state repeated", {1.0, 1.01}, 1.0, {1.01}, {3},
       {1.0, 1.01, 1.01}, {1.0, 1.01}},
      {"state between samples", {4.990, 5.011}, 5.000, {}, {}, {5.000, 5.011}, {4.990, 5.011}},
      {"state before the oldest sample", {5.0, 5.01}, 4.9, {}, {}, {4.9}, {5.0, 5.01}},
      {"state after the newest sample", {4.0, 4.01}, 5.0, {}, {}, {5.0}, {}},
      {"a sample more than 1 s after the state stops integration", {4.99, 5.0005}, 5.0,
       Every(0.01, 5.01, 5.99, {6.0, 6.001}), Sizes(3, 101, {102, 0}), {},
       Every(0.01, 5.01, 5.99, {6.0, 6.001}, {5.0005})},
      // Samples lost: nothing is integrated across the hole, up to the next odometry state.
      {"a hole after the state stops integration", {4.99, 5.0}, 5.0, {5.01, 5.02, 5.08}, {2, 3, 0},
       {}, {5.0, 5.01, 5.02, 5.08}},
      {"a state before a hole integrates up to it", {4.99, 5.0, 5.01, 5.07, 5.08}, 5.0, {5.09},
       {0}, {}, {5.0, 5.01, 5.07, 5.08, 5.09}},
      {"a state inside a hole", {4.99, 5.06}, 5.0, {}, {}, {5.0}, {4.99, 5.06}},
      {"steps of nearly the longest spacing are integrated", {4.99, 5.0}, 5.0, {5.045, 5.09},
       {2, 3}, {5.0, 5.045, 5.09}, {5.0, 5.045, 5.09}},
  };
  StandInProvider provider;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LatestPoseTracker tracker(CreateForwardIntegration(provider));
    for (double t : c.before) tracker.OnImuMeasurement(Sample(t));
    // Samples alone never start a list; that takes an odometry state.
    EXPECT_TRUE(tracker.integrated_states().empty());
    tracker.SetVioState(VioState(c.vio_time));
    for (size_t i = 0; i < c.after.size(); ++i) {
      tracker.OnImuMeasurement(Sample(c.after[i]));
      EXPECT_EQ(tracker.integrated_states().size(), c.sizes_after[i]) << c.after[i];
    }
    EXPECT_EQ(Times(tracker.integrated_states()), c.list_times);
    EXPECT_EQ(Times(tracker.forward_integration().buffer()), c.buffer_times);
    const TimedImuStateVector& states = tracker.integrated_states();
    // Of the cases with a single later sample, only the repeated one leaves a list. Its last two
    // states must be identical because no step was taken.
    if (c.after.size() == 1 && states.size() >= 2) {
      EXPECT_EQ(states.back().state, states[states.size() - 2].state);
    }
  }
}

// The first step starts from the sample interpolated at the odometry time and every sample is
// corrected by the model's intrinsic matrices and the state's biases.
TEST(LatestPoseTrackerTest, IntegratesCorrectedSamplesFromTheInterpolatedStart) {
  StandInProvider provider;
  provider.model.set_gyro_scale(Eigen::Vector3d(1.01, 0.98, 1.02));
  provider.model.set_gyro_misalignment(Eigen::Vector3d(0.01, -0.02, 0.005));
  provider.model.set_accel_scale(Eigen::Vector3d(0.99, 1.03, 1.0));
  provider.model.set_gyro_q_accel(Eigen::Vector4d(0.01, 0.0, 0.0, 1.0).normalized());
  LatestPoseTracker tracker(CreateForwardIntegration(provider));
  tracker.OnImuMeasurement(Sample(4.990));
  tracker.OnImuMeasurement(Sample(5.011));
  TimedImuState start = VioState(5.000);
  // Both biases are set away from zero, so leaving out their subtraction, or doing it after the
  // matrix product, would show in the result.
  start.state.segment<3>(imu_integrator::kStateBg) << 0.01, -0.02, 0.03;
  start.state.segment<3>(imu_integrator::kStateBa) << -0.1, 0.05, 0.2;
  tracker.SetVioState(start);
  // The two steps take different routes: SetVioState integrates 5.000 to 5.011 through Integrate,
  // while this sample finds the one before it at the newest state's time and uses the single-step
  // branch of IntegrateToNewest.
  tracker.OnImuMeasurement(Sample(5.022));

  const imu_integrator::ImuIntegrator integrator(ForwardIntegrationParameters(
      ImuNoiseSigmas{provider.model.gyro_noise_sigma(), provider.model.gyro_bias_sigma(),
                     provider.model.accel_noise_sigma(), provider.model.accel_bias_sigma()},
      provider.gravity));
  // The start state's biases serve for both steps, which matches the tracker as long as a step
  // leaves the biases unchanged.
  const auto corrected = [&](const engine_data::ImuMeasurement& m) {
    Eigen::Matrix<double, 6, 1> c;
    c << provider.model.GyroIntrinsicMatrix() *
             (m.gyro.measurement - start.state.segment<3>(imu_integrator::kStateBg)),
        provider.model.AccelIntrinsicMatrix() *
            (m.accel.measurement - start.state.segment<3>(imu_integrator::kStateBa));
    return c;
  };
  const engine_data::ImuMeasurement at_start =
      engine_data::InterpolateImuMeasurement(Sample(4.990), Sample(5.011), 5.000);
  imu_integrator::MeasurementVector m;
  ImuState first, second;
  m << corrected(at_start), corrected(Sample(5.011));
  // The first step runs from the odometry time, not from the sample at 4.990: 5.011 - 5.000 =
  // 0.011. The second is 5.022 - 5.011, also 0.011 up to rounding, hence the small tolerance
  // below.
  integrator.IntegrateState(start.state, m, &first, 0.011);
  m << corrected(Sample(5.011)), corrected(Sample(5.022));
  integrator.IntegrateState(first, m, &second, 0.011);

  const TimedImuStateVector& states = tracker.integrated_states();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].state, start.state);
  EXPECT_LT((states[1].state - first).norm(), 1e-12);
  EXPECT_LT((states[2].state - second).norm(), 1e-12);
}

// Before the first odometry state, and while it is lost, the buffer keeps only the last second.
TEST(LatestPoseTrackerTest, IdleBufferHoldsTheLastSecond) {
  LatestPoseTracker tracker(CreateForwardIntegration(StandInProvider()));
  for (int i = 0; i <= 1000; ++i) tracker.OnImuMeasurement(Sample(0.01 * i));
  const ImuSampleBuffer& buffer = tracker.forward_integration().buffer();
  // The sample at 10.0 trims to 9.0, and the last sample at or before that time stays as the
  // front.
  EXPECT_NEAR(buffer.front().timestamp, 9.0, 1e-9);
  EXPECT_NEAR(buffer.back().timestamp, 10.0, 1e-9);
  // An odometry state in that second still integrates over what follows it.
  tracker.SetVioState(VioState(9.5));
  // The start state at 9.5 plus one state for each of the 50 samples from 9.51 to 10.00.
  EXPECT_EQ(tracker.integrated_states().size(), 51u);
}

TEST(ForwardIntegrationTest, CalibrationWithoutImu100GivesNoIntegration) {
  android_stand_in::ScopedLogCapture capture;
  StandInProvider provider;
  provider.has_imu = false;
  // A missing IMU is reported by a null result, not an abort. Callers have to test for it, because
  // the LatestPoseTracker constructor treats null as fatal.
  EXPECT_EQ(CreateForwardIntegration(provider), nullptr);
  EXPECT_EQ(CreatePoseManager(provider), nullptr);
  EXPECT_TRUE(capture.Contains(6, "The calibration has no IMU 100"));
}

TEST(ForwardIntegrationDeathTest, NullOutputListIsFatal) {
  ForwardIntegration integration(Eigen::Matrix3d::Identity(), Eigen::Matrix3d::Identity(),
                                 ImuNoiseSigmas{1, 1, 1, 1}, Eigen::Vector3d(0, 0, -9.81));
  // The output pointer is checked before the buffer is looked at, so no samples are needed here.
  EXPECT_DEATH(integration.Integrate(IdentityImuState(), nullptr, 0.0),
               "'integrated_states' Must be non NULL");
}

}  // namespace
}  // namespace pose_manager
