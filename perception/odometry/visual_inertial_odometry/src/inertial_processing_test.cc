#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/inertial_processing.h"

#include <deque>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "testing/log_lines.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ImuMeasurement;
using engine_data::VioState;

constexpr int kLogError = 6;

imu_integrator::ImuIntegrator Integrator() {
  imu_integrator::ImuIntegratorParameters p;
  p.closed_form_quaternion_integration = true;
  p.closed_form_state_integration = true;
  p.gyro_noise_sigma = 1.7e-4;
  p.gyro_bias_sigma = 2e-5;
  p.accel_noise_sigma = 2e-3;
  p.accel_bias_sigma = 3e-4;
  p.gravity = Eigen::Vector3d(0, 0, -9.81);
  imu_integrator::ImuIntegrator integrator(p);
  integrator.SetIoVariableOrder(FilterImuVariableOrder());
  return integrator;
}

ImuMeasurement Sample(double t) {
  ImuMeasurement m;
  m.timestamp = t;
  m.gyro.measurement = Eigen::Vector3d(0.1, -0.2, 0.3);
  m.accel.measurement = Eigen::Vector3d(0.5, 0.2, 9.81);
  return m;
}

TEST(PropagateImuTest, CursorAndBufferTable) {
  struct Case {
    const char* name;
    bool first_imu;
    double cursor;
    std::vector<double> buffer;
    double t_image;
    std::vector<double> processed;
    size_t remaining;
  };
  const Case cases[] = {
      {"samples end 0.5 us before the image", false, 0.0,
       {0.001, 0.002, 0.003, 0.004, 0.005, 0.011}, 0.0050005,
       {0.001, 0.002, 0.003, 0.004, 0.005}, 1},
      {"front after the image", false, 0.0, {0.02, 0.03}, 0.01, {0.01}, 2},
      {"equal timestamps", false, 0.0, {0.001, 0.001, 0.002, 0.003}, 0.002,
       {0.001, 0.001, 0.002}, 1},
      {"older sample dropped", false, 0.005, {0.003, 0.006, 0.02}, 0.01, {0.006, 0.01}, 1},
      {"buffer runs dry", false, 0.0, {0.001, 0.002}, 0.01, {0.001, 0.002}, 0},
      // The cursor is at or after the image: nothing to interpolate.
      {"first propagation seeded after the image", true, 0.0, {0.02, 0.03}, 0.01, {}, 2},
      {"image time went back", false, 0.05, {0.06}, 0.04, {}, 1},
  };
  const imu_integrator::ImuIntegrator integrator = Integrator();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VioState state(false, 0.0);
    state.inertial_state.velocity = Eigen::Vector3d(0.3, 0, 0);
    ImuMeasurement cursor = Sample(c.cursor);
    bool first_imu = c.first_imu;
    std::deque<ImuMeasurement> buffer, processed;
    for (double t : c.buffer) buffer.push_back(Sample(t));
    const double start = c.first_imu ? c.buffer.front() : c.cursor;
    AccelerometerStationarityDetector detector(1.0, 0.5);

    PropagateImu(integrator, &cursor, &first_imu, &processed, &buffer, &state, &detector,
                 c.t_image);
    EXPECT_FALSE(first_imu);
    ASSERT_EQ(processed.size(), c.processed.size());
    for (size_t i = 0; i < processed.size(); ++i) {
      EXPECT_DOUBLE_EQ(processed[i].timestamp, c.processed[i]) << i;
    }
    EXPECT_EQ(buffer.size(), c.remaining);
    const double end = c.processed.empty() ? start : c.processed.back();
    EXPECT_DOUBLE_EQ(cursor.timestamp, end);
    EXPECT_NEAR(state.accumulated_dt, end - start, 1e-15);
    if (c.processed.empty()) {
      EXPECT_TRUE(state.inertial_state.velocity == Eigen::Vector3d(0.3, 0, 0));
    }
  }
}

TEST(PropagateImuTest, EmptyBufferIsLoggedAndChangesNothing) {
  VioState state(false, 0.0);
  state.inertial_state.velocity = Eigen::Vector3d(0.3, 0, 0);
  ImuMeasurement cursor = Sample(0.0);
  bool first_imu = true;
  std::deque<ImuMeasurement> buffer, processed = {Sample(-0.01)};
  android_stand_in::ScopedLogCapture capture;
  PropagateImu(Integrator(), &cursor, &first_imu, &processed, &buffer, &state, nullptr, 0.01);
  EXPECT_TRUE(testing::LoggedExactly(&capture, kLogError, "Do not have imu data to integrate with."));
  EXPECT_TRUE(first_imu);
  EXPECT_EQ(processed.size(), 1u);
  EXPECT_EQ(state.accumulated_dt, 0.0);
  EXPECT_TRUE(state.inertial_state.velocity == Eigen::Vector3d(0.3, 0, 0));
}

}  // namespace
}  // namespace visual_inertial_odometry
