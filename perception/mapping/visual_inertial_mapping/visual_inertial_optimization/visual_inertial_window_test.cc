// A visual-inertial window on the synthetic world: 3 s of keyframes every 0.1 s tied by IMU terms
// and seeing the world's landmarks through the field-of-view camera. From perturbed states the
// solve must return to the truth (noise-free), and with phone IMU noise and 1 px pixel noise its
// cost must match the number of degrees of freedom.

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ceres/problem.h>
#include <ceres/solver.h>
#include <Eigen/Core>

#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "gtest/gtest.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/first_state_jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/temporal_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/testing/imu_term_test_data.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "testing/synthetic/generator.h"

namespace visual_inertial_optimization {
namespace {

using geometry_toolbox::QuaternionInverse;
using geometry_toolbox::QuaternionMultiplication;

// Checks that IMU and visual terms work together in one Ceres problem. MakeWindow simulates the
// true states and the measurements, Solve disturbs a copy of the truth, builds the problem and
// optimizes, and Compare measures the largest errors before and after. One test runs without noise
// and looks at the remaining errors; the other adds noise and looks at the final cost. All random
// draws come from fixed seeds, so a run can be repeated.
constexpr int kImuRate = 200;
// 200 / 10 = 20 samples, the 0.1 s between keyframes.
constexpr int kSamplesPerKeyframe = kImuRate / 10;
// 31 keyframes span 30 intervals, so the last one sits at sample 600, or 3.0 s.
constexpr int kKeyframes = 31;

struct Observation {
  // Index into Window::poses.
  int keyframe;
  // Always free of noise; Solve adds the pixel noise.
  Eigen::Vector2d pixel;
};

struct Landmark {
  Eigen::Vector3d G_p;
  std::vector<Observation> observations;
};

// Holds the truth together with the measurements made from it. Solve works on copies, so one
// window can serve as the start and as the yardstick.
struct Window {
  std::vector<Eigen::Matrix<double, 7, 1>> poses;         // [I_q_G, G_p_I]
  std::vector<Eigen::Matrix<double, 9, 1>> speed_biases;  // [b_g, G_v_I, b_a]
  // One entry fewer than there are poses.
  std::vector<engine_data::ImuMeasurementVector> imu;     // between keyframes k and k + 1
  Eigen::Vector4d I_q_C;
  Eigen::Vector3d I_p_C;
  Eigen::VectorXd intrinsics;
  std::vector<Landmark> landmarks;
};

// The flag selects the IMU noise preset and the source of the biases. The pixels are exact in both
// cases.
Window MakeWindow(bool noisy) {
  replay::SyntheticOptions options;
  options.seed = 3;
  options.field_of_view_lens = true;
  options.imu_rate_hz = kImuRate;
  // Slightly longer than the 3.0 s in use, so that the last keyframe still has its sample.
  options.duration_s = 3.2;
  options.noise = noisy ? replay::NoisePreset::kPhone : replay::NoisePreset::kClean;
  const replay::SyntheticScene scene(options);
  replay::AlignedVector<replay::ImuSample> raw;
  replay::AlignedVector<replay::GroundTruthState> truth;
  scene.SimulateImu(&raw, &truth);
  // The clean IMU gets constant biases, so that the bias estimates have something to find.
  const Eigen::Vector3d b_g(0.004, -0.003, 0.005), b_a(0.05, -0.08, 0.1);
  Window w;
  for (int k = 0; k < kKeyframes; ++k) {
    const replay::GroundTruthState& s = truth[k * kSamplesPerKeyframe];
    Eigen::Matrix<double, 7, 1> pose;
    pose << s.I_q_G, s.G_p_I;
    w.poses.push_back(pose);
    Eigen::Matrix<double, 9, 1> sb;
    // These must be the biases that are really in the samples: the simulator's own in the noisy
    // case, or the constants added to the clean samples below.
    sb << (noisy ? s.b_g : b_g), s.G_v_I, (noisy ? s.b_a : b_a);
    w.speed_biases.push_back(sb);
    // The last keyframe starts no interval.
    if (k + 1 == kKeyframes) break;
    engine_data::ImuMeasurementVector samples;
    // Both ends are included, giving 21 samples. Sample 20 closes the first interval and also
    // opens the second, so the integration leaves no gap.
    for (int i = k * kSamplesPerKeyframe; i <= (k + 1) * kSamplesPerKeyframe; ++i) {
      engine_data::ImuMeasurement m;
      // Seconds since the first sample; sample 20 is at 0.1. The subtraction is done in integers
      // first, which keeps full precision.
      m.timestamp = 1e-9 * static_cast<double>(raw[i].t_ns - raw[0].t_ns);
      m.gyro.measurement = raw[i].gyro + (noisy ? Eigen::Vector3d::Zero() : b_g);
      m.accel.measurement = raw[i].accel + (noisy ? Eigen::Vector3d::Zero() : b_a);
      samples.push_back(m);
    }
    w.imu.push_back(samples);
  }
  w.I_q_C = scene.I_T_C().quaternion();
  w.I_p_C = scene.I_T_C().translation();
  const std::vector<double>& params = scene.calibration().cameras[0].params;
  w.intrinsics = Eigen::Map<const Eigen::VectorXd>(params.data(), params.size());
  // Projects with the window's true pose, extrinsics and intrinsics. It captures w by reference,
  // so these must be filled in before the first call.
  auto pixel = [&w](int k, const Eigen::Vector3d& G_p) {
    return projection_toolbox::DistortNormalizedPoint(
        landmark_toolbox::ProjectGlobalLandmark({w.poses[k].head<4>(), w.poses[k].tail<3>()},
                                                {w.I_q_C, w.I_p_C}, G_p),
        w.intrinsics);
  };
  // Landmarks are picked from keyframes 0, 5, ..., 30: seven keyframes with 20 queries each, so at
  // most 140 landmarks.
  for (int k = 0; k < kKeyframes; k += 5) {
    const int64_t t = raw[k * kSamplesPerKeyframe].t_ns;
    for (int row = 0; row < 4; ++row) {
      for (int col = 0; col < 5; ++col) {
        // The shift changes with k so that different keyframes query different places. For k = 5
        // it is 0.6 columns and 0.2 rows, which puts column 0 at 1.1 / 5 = 0.22 of the width.
        const Eigen::Vector2d query((col + 0.5 + 0.3 * (k % 3)) * options.width / 5.0,
                                    (row + 0.5 + 0.2 * (k % 4)) * options.height / 5.0);
        const replay::PixelHit hit = scene.PixelQuery(t, query);
        if (!hit.hit) continue;
        Landmark l;
        l.G_p = hit.G_point;
        for (int j = 0; j < kKeyframes; ++j) {
          Eigen::Vector2d seen;
          // Used only to decide whether keyframe j sees the point. The pixel that is stored comes
          // from the lambda above.
          if (!scene.Project(raw[j * kSamplesPerKeyframe].t_ns, hit.G_point, &seen)) continue;
          l.observations.push_back({j, pixel(j, hit.G_point)});
        }
        // Three views give six residuals against the three unknowns of a point.
        if (l.observations.size() >= 3) w.landmarks.push_back(l);
      }
    }
  }
  return w;
}

// Normalized Gaussian draws have no preferred direction, so a disturbance has an exact size and a
// random direction.
Eigen::Vector3d RandomUnit(std::mt19937* rng) {
  std::normal_distribution<double> n;
  return Eigen::Vector3d(n(*rng), n(*rng), n(*rng)).normalized();
}

// Multiplies a small rotation from the left; the vector part comes first and the scalar last. For
// 2 degrees the vector part has length sin(1 degree) = 0.01745.
Eigen::Vector4d Rotated(const Eigen::Vector4d& q, const Eigen::Vector3d& axis, double angle) {
  Eigen::Vector4d dq;
  dq << axis.normalized() * std::sin(0.5 * angle), std::cos(0.5 * angle);
  return QuaternionMultiplication(dq, q);
}

// Uses the length of the vector part, which is the same for q and -q, so the sign of a quaternion
// does not matter. The clamp keeps a length rounded to just above 1 from turning asin into NaN.
double Angle(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  const Eigen::Vector4d dq = QuaternionMultiplication(a, QuaternionInverse(b));
  return 2.0 * std::asin(std::min(1.0, dq.head<3>().norm()));
}

// Largest errors against the truth.
struct Errors {
  // The zeros matter, as Compare takes running maxima from them. Rotation is in radians.
  double rotation = 0, position = 0, velocity = 0, gyro_bias = 0, accel_bias = 0, landmark = 0;
};

// Keeps the worst value over all keyframes or landmarks, so a single bad state is enough to fail a
// test. Landmark i must be the truth's landmark i.
Errors Compare(const Window& truth, const std::vector<Eigen::Matrix<double, 7, 1>>& poses,
               const std::vector<Eigen::Matrix<double, 9, 1>>& sb,
               const std::vector<Eigen::Vector3d>& landmarks) {
  Errors e;
  for (int k = 0; k < kKeyframes; ++k) {
    e.rotation = std::max(e.rotation, Angle(poses[k].head<4>(), truth.poses[k].head<4>()));
    e.position = std::max(e.position, (poses[k].tail<3>() - truth.poses[k].tail<3>()).norm());
    e.gyro_bias = std::max(e.gyro_bias, (sb[k].head<3>() - truth.speed_biases[k].head<3>()).norm());
    e.velocity =
        std::max(e.velocity, (sb[k].segment<3>(3) - truth.speed_biases[k].segment<3>(3)).norm());
    e.accel_bias = std::max(e.accel_bias, (sb[k].tail<3>() - truth.speed_biases[k].tail<3>()).norm());
  }
  for (size_t i = 0; i < landmarks.size(); ++i) {
    e.landmark = std::max(e.landmark, (landmarks[i] - truth.landmarks[i].G_p).norm());
  }
  return e;
}

struct Result {
  Errors start, end;
  double cost = 0;
  // Counts after Ceres has removed the constant blocks, with poses counted by their tangent size.
  int num_residuals = 0, num_tangent_parameters = 0;
  bool converged = false;
};

// Disturbs the truth, solves, and reports the errors on both sides. A pixel_noise of 0 adds none
// and draws no numbers for it.
Result Solve(const Window& w, double pixel_noise) {
  // One generator serves all disturbances and the pixel noise, so adding or reordering draws
  // changes the whole start.
  std::mt19937 rng(17);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<Eigen::Matrix<double, 7, 1>> poses = w.poses;
  std::vector<Eigen::Matrix<double, 9, 1>> sb = w.speed_biases;
  // The first pose: position and yaw at the truth, roll and pitch off.
  const bundle_error_terms::FirstStateJPLQuaternionParameterization first_state;
  const double roll_pitch[2] = {0.02, -0.015};
  // IMU and camera terms cannot observe global position or yaw. An error put there would remain
  // after the solve, so only roll and pitch are disturbed.
  first_state.Plus(w.poses[0].data(), roll_pitch, poses[0].data());
  for (int k = 0; k < kKeyframes; ++k) {
    if (k > 0) {
      poses[k].head<4>() = Rotated(poses[k].head<4>(), RandomUnit(&rng), 2.0 * M_PI / 180.0);
      poses[k].tail<3>() += 0.05 * RandomUnit(&rng);
    }
    sb[k].segment<3>(3) += 0.05 * RandomUnit(&rng);
    // Scaling makes the error 20% of the bias: the clean gyro bias has length 0.00707, so it
    // starts off by 0.00141. A zero bias would get no error at all.
    sb[k].head<3>() *= 1.2;
    sb[k].tail<3>() *= 1.2;
  }
  std::vector<Eigen::Vector3d> landmarks;
  for (const Landmark& l : w.landmarks) landmarks.push_back(l.G_p + 0.1 * RandomUnit(&rng));
  // Ceres takes pointers to mutable doubles, so even the blocks held constant need copies of their
  // own.
  Eigen::Vector4d I_q_C = w.I_q_C;
  Eigen::Vector3d I_p_C = w.I_p_C;
  Eigen::VectorXd intrinsics = w.intrinsics;

  Result result;
  // Has to come before the solve, which overwrites these vectors in place.
  result.start = Compare(w, poses, sb, landmarks);

  const replay::NoiseParameters phone = replay::NoiseOf(replay::NoisePreset::kPhone);
  // Phone noise weights the IMU terms in both tests, even when the samples are clean. The terms
  // only get a pointer to the integrator, so it is declared before the problem and destroyed after
  // it.
  const imu_integrator::ImuIntegrator integrator(
      bundle_error_terms::test_data::IntegratorParameters(phone, replay::DefaultGravity()));
  ceres::Problem problem;
  // The first pose gets its own manifold, which holds the directions that the measurements leave
  // free. release() hands the manifold to the problem, which deletes it.
  problem.AddParameterBlock(poses[0].data(), 7,
                            bundle_error_terms::CreateFirstPoseManifold().release());
  for (int k = 1; k < kKeyframes; ++k) {
    problem.AddParameterBlock(poses[k].data(), 7,
                              bundle_error_terms::CreatePoseManifold().release());
  }
  // Thirty terms, each tying the pose, speed and biases of neighbouring keyframes.
  for (int k = 0; k + 1 < kKeyframes; ++k) {
    problem.AddResidualBlock(new bundle_error_terms::TemporalImuErrorTerm(
                                 w.imu[k], &integrator, bundle_error_terms::kImuStatesOnly),
                             nullptr, poses[k].data(), sb[k].data(), poses[k + 1].data(),
                             sb[k + 1].data());
  }
  const bundle_error_terms::RollingShutterInfo global_shutter;
  for (size_t i = 0; i < w.landmarks.size(); ++i) {
    for (const Observation& o : w.landmarks[i].observations) {
      Eigen::Vector2d keypoint = o.pixel;
      if (pixel_noise > 0) keypoint += pixel_noise * Eigen::Vector2d(noise(rng), noise(rng));
      // The null loss keeps the cost a plain sum of squares, on which the noise test relies.
      problem.AddResidualBlock(new bundle_error_terms::VisualReprojectionError(
                                   keypoint, 5, global_shutter, nullptr, 1.0),
                               nullptr, poses[o.keyframe].data(), intrinsics.data(),
                               I_q_C.data(), I_p_C.data(), landmarks[i].data());
    }
  }
  // Ceres knows these blocks only once a residual uses them, so the calls must follow the loop
  // above. Held at the truth, they do not count as free parameters.
  problem.SetParameterBlockConstant(I_q_C.data());
  problem.SetParameterBlockConstant(I_p_C.data());
  problem.SetParameterBlockConstant(intrinsics.data());

  ceres::Solver::Options options;
  SetCeresOptionsFromFlags(&options);
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  // Running into the iteration or time limit does not count as converged.
  result.converged = summary.termination_type == ceres::CONVERGENCE;
  result.cost = summary.final_cost;
  result.num_residuals = summary.num_residuals_reduced;
  result.num_tangent_parameters = summary.num_effective_parameters_reduced;
  result.end = Compare(w, poses, sb, landmarks);
  return result;
}

TEST(VisualInertialWindow, ReturnsToTheTruth) {
  const Window w = MakeWindow(false);
  // Guards against passing on a window with hardly any visual terms.
  ASSERT_GT(w.landmarks.size(), 60u);
  const Result r = Solve(w, 0.0);
  EXPECT_TRUE(r.converged);
  const double start[] = {r.start.rotation, r.start.position, r.start.velocity,
                          r.start.gyro_bias, r.start.accel_bias, r.start.landmark};
  const double end[] = {r.end.rotation, r.end.position, r.end.velocity,
                        r.end.gyro_bias, r.end.accel_bias, r.end.landmark};
  // Each error must shrink a hundredfold. Positions after the first start 0.05 off, so they have
  // to end below 0.0005.
  for (int i = 0; i < 6; ++i) EXPECT_LT(end[i], 0.01 * start[i]) << "error " << i;
  // Tighter than the ratio test: 2 degrees at the start would allow 0.02 degrees there, while this
  // allows 0.01.
  EXPECT_LT(r.end.rotation, 0.01 * M_PI / 180.0);
  EXPECT_LT(r.end.position, 1e-3);
  EXPECT_LT(r.end.velocity, 1e-3);
  EXPECT_LT(r.end.landmark, 1e-3);
  RecordProperty("end_errors", std::to_string(r.end.rotation) + " " + std::to_string(r.end.position) +
                                   " " + std::to_string(r.end.velocity) + " " +
                                   std::to_string(r.end.landmark));
}

TEST(VisualInertialWindow, CostMatchesTheNoise) {
  const Window w = MakeWindow(true);
  const Result r = Solve(w, 1.0);
  // Ceres reports half the sum of squares, hence the factor 2. With rightly weighted noise that
  // sum is close to the number of residuals minus the number of free parameters, so the ratio is
  // near 1.
  const double normalized = 2.0 * r.cost / (r.num_residuals - r.num_tangent_parameters);
  // The random spread of the ratio is about sqrt(2 / N) for N degrees of freedom, or 0.03 for N =
  // 2000. A value outside the band thus points to wrong weights or a missed minimum, not to
  // chance.
  EXPECT_GE(normalized, 0.85);
  EXPECT_LE(normalized, 1.15);
  RecordProperty("normalized_cost", std::to_string(normalized));
}

}  // namespace
}  // namespace visual_inertial_optimization
