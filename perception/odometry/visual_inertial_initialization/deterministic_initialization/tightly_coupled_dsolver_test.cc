/*
 * Checks the closed-form solver for gravity, first velocity and feature positions against scenes
 * whose answers are known. One generator integrates its own IMU samples, projects random points
 * into the resulting poses and returns inputs and truth together, so the solution is held to tight
 * relative bounds. A second scene comes from a synthetic world and is held to physical bounds. The
 * row builder, the displacement measure and the two inner solves are also called directly with
 * small inputs worked out by hand. The malformed cases each alter one feature of a generated
 * window.
 */
#include "perception/odometry/visual_inertial_initialization/deterministic_initialization/tightly_coupled_dsolver.h"

#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "testing/synthetic/generator.h"

namespace deterministic_initialization {
namespace {

using geometry_toolbox::QuaternionToRotationMatrix;

// Holds the arguments of one Solve call next to the truth its answer is compared with. Feature l
// of the truth belongs to z_m[l] and to the three values of x1 from index 3 + 3 * l, so both
// vectors must be filled in the same order.
struct Problem {
  Eigen::MatrixXd imu_meas;
  Eigen::VectorXd imu_time;
  Eigen::VectorXi clone_imu_indices;
  std::vector<FeatureMeasurement> z_m;
  DSolverParameters parameters;
  Eigen::Vector3d gyro_bias = Eigen::Vector3d::Zero(), accel_bias = Eigen::Vector3d::Zero();
  // Truth in the first clone's IMU frame.
  Eigen::Vector3d g, v;
  std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>> features;
};

bool SolveProblem(const Problem& p, Eigen::VectorXd* x1, Eigen::Vector3d* x2) {
  return TightlyCoupledDSolver::Solve(p.imu_meas, p.imu_time, p.clone_imu_indices, p.z_m,
                                      p.parameters, p.gyro_bias, p.accel_bias, x1, x2);
}

// IMU exact under linear interpolation: the truth is the same Runge-Kutta integration the solver
// uses, with gravity.
Problem NoiseFreeProblem(int seed, int clones, int points) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Problem p;
  // 201 samples over one second give 200 intervals of 5 ms.
  const int n = 201;
  p.imu_time = Eigen::VectorXd::LinSpaced(n, 0.0, 1.0);
  p.imu_meas.resize(n, 6);
  p.gyro_bias = Eigen::Vector3d(0.01, -0.02, 0.005);
  p.accel_bias = Eigen::Vector3d(0.05, 0.1, -0.08);
  double phase[6], freq[6];
  for (int k = 0; k < 6; ++k) {
    phase[k] = 3 * u(random);
    freq[k] = 2 + 3 * std::abs(u(random));
  }
  // The fixed fourth component of 2, against at most 1 in the others, keeps the rotation below
  // about 82 degrees, so gravity is tilted at random but never turned upwards.
  const Eigen::Vector4d q0 = Eigen::Vector4d(u(random), u(random), u(random), 2).normalized();
  p.g = QuaternionToRotationMatrix(q0) * Eigen::Vector3d(0, 0, -9.81);
  for (int i = 0; i < n; ++i) {
    const double t = p.imu_time(i);
    Eigen::Matrix<double, 6, 1> row;
    for (int k = 0; k < 3; ++k) row(k) = 1.0 * std::sin(freq[k] * t + phase[k]);
    // Specific force: roughly against gravity, plus motion.
    for (int k = 0; k < 3; ++k) row(3 + k) = -p.g(k) + 3.0 * std::sin(freq[3 + k] * t + phase[3 + k]);
    // The biases go in after the true signal is formed, so the solver sees truth plus bias and
    // must be given the same biases to undo it.
    row.head<3>() += p.gyro_bias;
    row.tail<3>() += p.accel_bias;
    p.imu_meas.row(i) = row.transpose();
  }
  p.v = Eigen::Vector3d(0.3, -0.2, 0.1);
  imu_integrator::ImuIntegratorParameters ip;
  ip.closed_form_quaternion_integration = false;
  ip.closed_form_state_integration = true;
  ip.gyro_noise_sigma = 0.0;
  ip.gyro_bias_sigma = 0.0;
  ip.accel_noise_sigma = 0.0;
  ip.accel_bias_sigma = 0.0;
  // Gravity is given in the first clone's frame because the integration starts there with identity
  // orientation.
  ip.gravity = p.g;
  const imu_integrator::ImuIntegrator integrator(ip);
  imu_integrator::StateVector x = imu_integrator::StateVector::Zero();
  // Together with the zero position, the unit fourth component makes the first clone's IMU frame
  // the reference frame. That is why g, v and the features can be compared with the solution
  // without a further transform.
  x(3) = 1.0;
  x.segment<3>(imu_integrator::kStateV) = p.v;
  x.segment<3>(imu_integrator::kStateBg) = p.gyro_bias;
  x.segment<3>(imu_integrator::kStateBa) = p.accel_bias;
  p.clone_imu_indices.resize(clones);
  std::vector<imu_integrator::StateVector, Eigen::aligned_allocator<imu_integrator::StateVector>>
      states = {x};
  for (int i = 0; i + 1 < n; ++i) {
    imu_integrator::MeasurementVector m;
    m << p.imu_meas.row(i).transpose(), p.imu_meas.row(i + 1).transpose();
    // m holds rate and specific force at the start of the interval, then both at its end. The
    // biases are removed from all four parts, so the integrated motion is that of the true signal.
    m.segment<3>(0) -= p.gyro_bias;
    m.segment<3>(3) -= p.accel_bias;
    m.segment<3>(6) -= p.gyro_bias;
    m.segment<3>(9) -= p.accel_bias;
    // Each step starts from the last stored state and writes to x, which is then appended. The
    // list therefore ends with n entries, and states[i] belongs to IMU sample i; the clone lookup
    // below relies on this.
    integrator.IntegrateState(states.back(), m, &x, p.imu_time(i + 1) - p.imu_time(i));
    states.push_back(x);
  }
  // Multiplying before dividing keeps the clones evenly spread and puts the last one exactly on
  // the last sample: 5 clones give 0, 50, 100, 150, 200, and 7 give 0, 33, 66, 100, 133, 166, 200.
  // At least two clones are needed, or the divisor is zero.
  for (int j = 0; j < clones; ++j) p.clone_imu_indices(j) = j * (n - 1) / (clones - 1);
  p.parameters.maximum_clones = clones;
  p.parameters.maximum_points = points;
  p.parameters.gravity_norm = 9.81;
  p.parameters.t_c[0] = Eigen::Vector3d(0.02, -0.01, 0.005);
  p.parameters.q_c[0] = Eigen::Vector4d(0.5, -0.5, 0.5, 0.5);
  p.parameters.t_c[1] = Eigen::Vector3d(-0.03, 0.01, 0.0);
  p.parameters.q_c[1] = Eigen::Vector4d(0.5, -0.5, 0.45, 0.55).normalized();
  for (int l = 0; l < points; ++l) {
    // A point 2 to 4 m in front of camera 0 of the first clone.
    const Eigen::Vector3d ray(0.4 * u(random), 0.3 * u(random), 1.0);
    const Eigen::Vector3d f = p.parameters.t_c[0] +
                              QuaternionToRotationMatrix(p.parameters.q_c[0]) * ray * (3 + u(random));
    p.features.push_back(f);
    FeatureMeasurement measurement;
    for (int j = 0; j < clones; ++j) {
      // Camera 1 takes every third clone, shifted by the feature number: feature 0 uses it in
      // clones 0 and 3, feature 1 in clones 2 and 5. Both extrinsics are exercised, and with five
      // or more clones each feature still has several camera-0 views to measure displacement
      // between.
      const int camera = (l + j) % 3 == 0 ? 1 : 0;
      const imu_integrator::StateVector& s = states[p.clone_imu_indices(j)];
      // The state's quaternion rotates reference directions into the IMU, so the transpose brings
      // the camera offset back into the reference frame.
      const Eigen::Matrix3d R_j = QuaternionToRotationMatrix(s.head<4>()).transpose();
      const Eigen::Vector3d centre = s.segment<3>(imu_integrator::kStateP) + R_j * p.parameters.t_c[camera];
      const Eigen::Vector3d C_f =
          QuaternionToRotationMatrix(p.parameters.q_c[camera]).transpose() * R_j.transpose() * (f - centre);
      measurement.clone_indices.push_back(j);
      measurement.camera_indices.push_back(camera);
      measurement.measurements.emplace_back(C_f.x() / C_f.z(), C_f.y() / C_f.z());
    }
    p.z_m.push_back(measurement);
  }
  return p;
}

TEST(DSolverTest, NoiseFreeWindowsAreSolvedExactly) {
  // The clone count doubles as the seed, so each size gets its own repeatable motion and points.
  for (auto [clones, points] : {std::pair<int, int>{5, 30}, {7, 40}, {10, 50}}) {
    SCOPED_TRACE(testing::Message() << clones << " clones, " << points << " points");
    const Problem p = NoiseFreeProblem(clones, clones, points);
    Eigen::VectorXd x1;
    Eigen::Vector3d x2;
    ASSERT_TRUE(SolveProblem(p, &x1, &x2));
    EXPECT_NEAR(x2.norm(), 9.81, 0.01);
    // The relative bound is far tighter than the norm check above: about 1e-5 m/s^2 for gravity,
    // and about 4e-7 m/s for a velocity of norm 0.37.
    EXPECT_LT((x2 - p.g).norm(), 1e-6 * p.g.norm());
    EXPECT_LT((x1.head<3>() - p.v).norm(), 1e-6 * p.v.norm());
    for (int l = 0; l < points; ++l) {
      EXPECT_LT((x1.segment<3>(3 + 3 * l) - p.features[l]).norm(), 1e-6 * p.features[l].norm());
    }
  }
}

TEST(DSolverTest, SyntheticWorldGivesGravityAndVelocity) {
  replay::SyntheticOptions options;
  options.noise = replay::NoisePreset::kClean;
  options.duration_s = 1.2;
  const replay::SyntheticScene scene(options);
  replay::AlignedVector<replay::ImuSample> samples;
  replay::AlignedVector<replay::GroundTruthState> truth;
  scene.SimulateImu(&samples, &truth);
  const int first = 20, clones = 6, step = 40;  // 1 s from 0.1 s on
  // The extra one includes the last clone's own sample: five steps of 40 end at index 200, so 201
  // samples are needed.
  const int n = (clones - 1) * step + 1;
  Problem p;
  p.imu_meas.resize(n, 6);
  p.imu_time.resize(n);
  for (int i = 0; i < n; ++i) {
    p.imu_meas.row(i) << samples[first + i].gyro.transpose(), samples[first + i].accel.transpose();
    // The integer nanoseconds are subtracted before conversion, so the window starts at exactly
    // zero and no precision is lost to a large time offset.
    p.imu_time(i) = replay::NanosecondsToSeconds(samples[first + i].t_ns - samples[first].t_ns);
  }
  p.clone_imu_indices.resize(clones);
  for (int j = 0; j < clones; ++j) p.clone_imu_indices(j) = j * step;
  p.parameters.maximum_clones = clones;
  p.parameters.gravity_norm = options.gravity;
  p.parameters.t_c[0] = scene.I_T_C().translation();
  p.parameters.q_c[0] = scene.I_T_C().quaternion();
  const replay::TrajectoryState s0 = scene.StateAt(samples[first].t_ns);
  // Takes global directions into the first clone's IMU frame, the frame of the solver's answer.
  const Eigen::Matrix3d I0_R_G = s0.G_R_I.transpose();
  // Features: what camera 0 sees at the first clone, on a grid, kept when seen by every clone.
  for (int y = 20; y < options.height; y += 40) {
    for (int x = 20; x < options.width; x += 40) {
      const replay::PixelHit hit = scene.PixelQuery(samples[first].t_ns, Eigen::Vector2d(x, y));
      if (!hit.hit) continue;
      FeatureMeasurement measurement;
      for (int j = 0; j < clones; ++j) {
        const int64_t t = samples[first + j * step].t_ns;
        Eigen::Vector2d pixel;
        // Leaving at the first clone that misses the point makes the track shorter than the clone
        // count, and the size test after the loop then drops it.
        if (!scene.Project(t, hit.G_point, &pixel)) break;
        const replay::TrajectoryState s = scene.StateAt(t);
        const Eigen::Vector3d G_p_C = s.G_p_I + s.G_R_I * scene.I_T_C().translation();
        // The image point comes from the geometry; the projected pixel only decides visibility, so
        // the camera's intrinsics play no part in the measurement.
        const Eigen::Vector3d C_f = (s.G_R_I * QuaternionToRotationMatrix(scene.I_T_C().quaternion()))
                                        .transpose() * (hit.G_point - G_p_C);
        measurement.clone_indices.push_back(j);
        measurement.camera_indices.push_back(0);
        measurement.measurements.emplace_back(C_f.x() / C_f.z(), C_f.y() / C_f.z());
      }
      if (static_cast<int>(measurement.clone_indices.size()) == clones) p.z_m.push_back(measurement);
    }
  }
  // 15 features in 6 clones give 180 equations for 51 unknowns: gravity, velocity and 45
  // coordinates.
  ASSERT_GE(p.z_m.size(), 15u);
  p.parameters.maximum_points = static_cast<int>(p.z_m.size());
  Eigen::VectorXd x1;
  Eigen::Vector3d x2;
  ASSERT_TRUE(SolveProblem(p, &x1, &x2));
  const Eigen::Vector3d g_true = I0_R_G * Eigen::Vector3d(0, 0, -options.gravity);
  // Rounding can push the dot product of two unit vectors just above 1, where acos returns NaN;
  // the cap prevents that.
  const double angle = std::acos(std::min(1.0, x2.normalized().dot(g_true.normalized())));
  EXPECT_LT(angle, 0.1 * M_PI / 180.0);
  EXPECT_LT((x1.head<3>() - I0_R_G * s0.G_v_I).norm(), 0.01);
}

TEST(DSolverTest, ObservationRowsSayTheFeatureIsOnTheRay) {
  // The nine columns are gravity, velocity and one feature, in that order. Gravity comes first
  // here, while the x1 returned by Solve starts at the velocity.
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(2, 9);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(2);
  const Eigen::Vector4d q_c = Eigen::Vector4d(0.1, 0.2, 0.3, 0.9).normalized();
  const Eigen::Vector4d q_clone = Eigen::Vector4d(-0.2, 0.1, 0.05, 0.95).normalized();
  const Eigen::Vector3d t_c(0.02, 0.03, -0.01), dp(0.4, -0.1, 0.2), g(0.3, -9.7, 1.2), v(0.5, 0.1, -0.3);
  const double dt = 0.4;
  const Eigen::Vector3d bearing = QuaternionToRotationMatrix(q_clone).transpose() *
                                  QuaternionToRotationMatrix(q_c) * Eigen::Vector3d(0.1, -0.2, 1.0);
  const Eigen::Vector3d centre = v * dt + 0.5 * g * dt * dt + dp +
                                 QuaternionToRotationMatrix(q_clone).transpose() * t_c;
  // The depth 3.7 is arbitrary: the two equations fix the ray, not the distance along it.
  const Eigen::Vector3d f = centre + 3.7 * bearing;
  AddObservationRows(Eigen::Vector2d(0.1, -0.2), q_c, t_c, q_clone, dp, 0, dt, 0, &A, &b);
  Eigen::VectorXd x(9);
  x << g, v, f;
  EXPECT_LT((A * x - b).norm(), 1e-12);
}

TEST(DSolverTest, DisplacementCountsOnlyPairsOfOneCamera) {
  FeatureMeasurement a;
  a.clone_indices = {0, 1, 2};
  a.camera_indices = {0, 1, 0};
  a.measurements = {Eigen::Vector2d(0, 0), Eigen::Vector2d(5, 5), Eigen::Vector2d(0.3, 0.4)};
  // Only the first and third observations share a camera: 0.3^2 + 0.4^2 = 0.25. The far point (5,
  // 5) is alone in camera 1 and must not count.
  EXPECT_DOUBLE_EQ(MaxImageDisplacementSquared({a}), 0.25);
  FeatureMeasurement b = a;
  b.camera_indices = {0, 1, 1};
  b.measurements = {Eigen::Vector2d(0, 0), Eigen::Vector2d(1, 0), Eigen::Vector2d(1, 0.1)};
  // The camera-1 pair of b gives 0.1^2 = 0.01, so the maximum over both features stays at the 0.25
  // of a.
  EXPECT_NEAR(MaxImageDisplacementSquared({a, b}), 0.25, 1e-15);
  FeatureMeasurement c = a;
  c.camera_indices = {0, 1, 1};
  c.clone_indices = {0, 1, 2};
  c.measurements = {Eigen::Vector2d(0, 0), Eigen::Vector2d(1, 0), Eigen::Vector2d(1, 0)};
  FeatureMeasurement d = c;
  // Three different cameras leave no pair to compare, which trips the fatal check.
  d.camera_indices = {0, 1, 2};
  EXPECT_DEATH(MaxImageDisplacementSquared({d}), "max_image_displacement_squared >= 0.0");
}

TEST(DSolverTest, FailedSolvesReportGravity) {
  // b = 0 carries no gravity, so both solves fail.
  Eigen::MatrixXd A = Eigen::MatrixXd::Identity(12, 9);
  // With an identity on top of zero rows, the least-squares solution is the first nine entries of
  // b, so its first three are the gravity found.
  Eigen::VectorXd b = Eigen::VectorXd::Zero(12);
  Eigen::VectorXd x1;
  Eigen::Vector3d x2;
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(TightlyCoupledDSolver::SolveConstrained(A, b, &x1, &x2, 9.81));
  EXPECT_FALSE(TightlyCoupledDSolver::SolveUnconstrained(A, b, &x1, &x2, 9.81));
  EXPECT_TRUE(capture.Contains(
      5, "Invalid local gravity solution. Failed to solve unconstrained deterministic optimization."));
  EXPECT_TRUE(capture.Contains(5, "Expected gravity norm 9.81|  Solved gravity norm 0"));
  // The unconstrained solve accepts a norm within 0.5, the constrained one within 0.01.
  b.head<3>() = Eigen::Vector3d(0, 0, 9.5);
  // 9.5 is 0.31 from the expected 9.81, inside the tolerance of 0.5, and the vector is returned as
  // solved, not rescaled.
  EXPECT_TRUE(TightlyCoupledDSolver::SolveUnconstrained(A, b, &x1, &x2, 9.81));
  EXPECT_EQ(x2, Eigen::Vector3d(0, 0, 9.5));
  // The constraint moves the solution to the nearest point of the sphere, (0, 0, 9.81), so the
  // length changes and the direction does not.
  EXPECT_TRUE(TightlyCoupledDSolver::SolveConstrained(A, b, &x1, &x2, 9.81));
  EXPECT_NEAR(x2.norm(), 9.81, 1e-9);
  EXPECT_LT((x2.normalized() - Eigen::Vector3d::UnitZ()).norm(), 1e-12);
}

TEST(DSolverTest, MalformedObservationsAreFatal) {
  const Problem good = NoiseFreeProblem(4, 5, 10);
  Eigen::VectorXd x1;
  Eigen::Vector3d x2;
  Problem same_clone = good;
  // Two cameras of the same clone observe the feature, so its first and last clone are equal. All
  // three lists are cut to length 2, so that their sizes still agree.
  same_clone.z_m[3].clone_indices = {2, 2};
  same_clone.z_m[3].camera_indices = {0, 1};
  same_clone.z_m[3].measurements.resize(2);
  EXPECT_DEATH(SolveProblem(same_clone, &x1, &x2),
               "measurement.clone_indices.front\\(\\) != measurement.clone_indices.back\\(\\)");
  // Twice, in two different clones, is fine; so is a feature beyond the first P, only checked.
  Problem two_clones = same_clone;
  two_clones.z_m[3].clone_indices = {1, 3};
  // The result is ignored because the image points kept are those of clones 0 and 1, now labelled
  // 1 and 3; only surviving the checks matters.
  SolveProblem(two_clones, &x1, &x2);  // checked, not fatal
  Problem few = good;
  few.z_m[9].clone_indices = {0};
  few.z_m[9].camera_indices = {0};
  few.z_m[9].measurements.resize(1);
  EXPECT_DEATH(SolveProblem(few, &x1, &x2),
               "Given invalid measurement that doesn't have enough observations: 1");
  Problem cameras = good;
  // Four camera indices now face five clone indices.
  cameras.z_m[0].camera_indices.pop_back();
  EXPECT_DEATH(SolveProblem(cameras, &x1, &x2),
               "Measurement doesn't have equal number of clone and camera indices.");
}

}  // namespace
}  // namespace deterministic_initialization
