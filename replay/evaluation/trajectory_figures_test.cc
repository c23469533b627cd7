#include "replay/evaluation/trajectory_figures.h"

#include <cmath>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace replay {
namespace {

constexpr double kStep = 1.0 / 64;  // m; sums of it are exact, so segments end where expected
constexpr int kSteps = 100;         // the drift's lengths are 10, 20 and 50 steps

// Along x, the body looking along its path.
PoseVector Straight() {
  PoseVector poses(kSteps + 1);
  for (int i = 0; i <= kSteps; ++i) poses[i].p = Eigen::Vector3d(i * kStep, 0.0, 0.0);
  return poses;
}

// A quarter circle, the body turning with it: segments are curved and start in turned frames.
PoseVector Arc() {
  PoseVector poses(kSteps + 1);
  for (int i = 0; i <= kSteps; ++i) {
    const double a = 0.5 * M_PI * i / kSteps;
    poses[i].p = Eigen::Vector3d(std::sin(a), 1.0 - std::cos(a), 0.1 * a);
    poses[i].q = Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ());
  }
  return poses;
}

struct Case {
  std::string name;
  std::function<PoseVector()> truth;
  std::function<Pose(const Pose& truth, int index)> estimate;
  double drift[kDriftLengths];  // % at 10 %, 20 % and 50 % of the path
};

TEST(TrajectoryFiguresTest, RelativeErrorOfKnownEstimates) {
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, -0.3, 1).normalized()));
  const Eigen::Quaterniond heading(Eigen::AngleAxisd(10.0 * M_PI / 180, Eigen::Vector3d::UnitZ()));
  const double chord = 200.0 * std::sin(5.0 * M_PI / 180);  // % for a 10 degree heading error
  const double jump = 0.01;                                  // m
  const std::vector<Case> cases = {
      {"exact", Straight, [](const Pose& t, int) { return t; }, {0, 0, 0}},
      {"world shifted and turned", Arc,
       [&](const Pose& t, int) {
         Pose e;
         e.p = turn * t.p + Eigen::Vector3d(3, -1, 2);
         e.q = turn * t.q;
         return e;
       },
       {0, 0, 0}},
      {"scale 1.05", Straight,
       [](const Pose& t, int) {
         Pose e = t;
         e.p *= 1.05;
         return e;
       },
       {5, 5, 5}},
      // Aligned at its start, a segment carries the start's heading error over its whole length.
      {"heading 10 degrees off", Straight,
       [&](const Pose& t, int) {
         Pose e = t;
         e.q = t.q * heading;
         return e;
       },
       {chord, chord, chord}},
      // Of the 101 - s segments of s steps, those that start in the s poses before the jump see
      // all of it over s steps, the others none: 10 of 91, 20 of 81, 41 of 51 (the last segment
      // starts at pose 50).
      {"jump at pose 60", Straight,
       [&](const Pose& t, int i) {
         Pose e = t;
         if (i >= 60) e.p.y() += jump;
         return e;
       },
       {100 * jump / kStep / 91, 100 * jump / kStep / 81, 100 * jump / kStep * 41 / 50 / 51}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PoseVector truth = c.truth();
    PoseVector estimated;
    for (size_t i = 0; i < truth.size(); ++i) {
      estimated.push_back(c.estimate(truth[i], static_cast<int>(i)));
    }
    const TrajectoryFigures f = EvaluateTrajectory(estimated, truth);
    EXPECT_EQ(f.poses, kSteps + 1);
    const int steps[kDriftLengths] = {10, 20, 50};
    double sum = 0.0;
    int segments = 0;
    for (int k = 0; k < kDriftLengths; ++k) {
      EXPECT_DOUBLE_EQ(f.drift[k].length, kDriftFractions[k] * f.distance);
      if (c.truth().back().p.x() == kSteps * kStep) {  // straight: whole steps per segment
        EXPECT_EQ(f.drift[k].segments, kSteps + 1 - steps[k]) << k;
      }
      EXPECT_NEAR(f.drift[k].mean_percent, c.drift[k], 1e-9) << k;
      sum += f.drift[k].mean_percent * f.drift[k].segments;
      segments += f.drift[k].segments;
    }
    EXPECT_EQ(f.drift_segments, segments);
    EXPECT_NEAR(f.drift_percent, sum / segments, 1e-12);
  }
}

TEST(TrajectoryFiguresTest, AteAndScaleOfAShiftedScaledCopy) {
  const PoseVector truth = Arc();
  PoseVector estimated = truth;
  for (Pose& p : estimated) p.p = 0.8 * p.p + Eigen::Vector3d(1, 2, 3);
  const TrajectoryFigures f = EvaluateTrajectory(estimated, truth);
  EXPECT_NEAR(f.sim3_scale, 1.25, 1e-9);
  EXPECT_NEAR(f.ate_rmse_sim3, 0.0, 1e-9);
  EXPECT_GT(f.ate_rmse, 0.01);
  EXPECT_NEAR(f.distance, std::sqrt(1.0 + 0.01) * 0.5 * M_PI, 1e-3);

  // Too few pairs for any figure; a still path has no segment.
  EXPECT_EQ(EvaluateTrajectory(PoseVector(2), PoseVector(2)).drift_segments, 0);
  const TrajectoryFigures still = EvaluateTrajectory(PoseVector(10), PoseVector(10));
  EXPECT_EQ(still.drift_segments, 0);
  EXPECT_EQ(still.drift_percent, 0.0);
}

// The estimate's world: turned by 0.7 rad about the vertical and moved.
Eigen::Matrix3d EstimateTurn() {
  return Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}
const Eigen::Vector3d kEstimateShift(1.0, -2.0, 0.5);

// Anisotropic, so that a covariance left unturned would show.
Eigen::Matrix<double, 6, 6> StatedCovariance() {
  Eigen::Matrix<double, 6, 6> covariance = Eigen::Matrix<double, 6, 6>::Zero();
  covariance.diagonal() << 1e-4, 4e-2, 1e-3, 9e-2, 1e-4, 4e-4;
  covariance(0, 1) = covariance(1, 0) = 1e-3;
  return covariance;
}

// A helix, each estimate off by errors drawn from its stated covariance times `error_scale`^2.
StateAndTruthVector TurnedHelix(double error_scale) {
  const Eigen::Matrix3d R = EstimateTurn();
  const Eigen::Matrix<double, 6, 6> covariance = StatedCovariance();
  const Eigen::Matrix<double, 6, 6> L = covariance.llt().matrixL();
  std::mt19937 random(5);
  std::normal_distribution<double> gaussian;
  StateAndTruthVector states;
  for (int i = 0; i < 4000; ++i) {
    const double a = 0.01 * i;
    StateAndTruth s;
    s.true_p = Eigen::Vector3d(std::cos(a), std::sin(a), 0.1 * a);
    s.true_v = Eigen::Vector3d(-std::sin(a), std::cos(a), 0.1);
    Eigen::Matrix<double, 6, 1> n;
    for (int k = 0; k < 6; ++k) n(k) = gaussian(random);
    const Eigen::Matrix<double, 6, 1> e = error_scale * L * n;
    s.p = R.transpose() * (s.true_p - kEstimateShift) + e.head<3>();
    s.v = R.transpose() * s.true_v + e.tail<3>();
    s.covariance = covariance;
    states.push_back(s);
  }
  return states;
}

// A device come to rest: `count` states where it stands, every position off by one shared error
// of `sigmas` sigmas along each axis of the stated covariance, the velocity error drawn afresh.
StateAndTruthVector StillStretch(const Eigen::Vector3d& where, double sigmas, int count) {
  const Eigen::Matrix3d R = EstimateTurn();
  const Eigen::Matrix<double, 6, 6> covariance = StatedCovariance();
  const Eigen::Matrix3d L_p = covariance.topLeftCorner<3, 3>().llt().matrixL();
  const Eigen::Matrix3d L_v = covariance.bottomRightCorner<3, 3>().llt().matrixL();
  const Eigen::Vector3d offset = sigmas * L_p * Eigen::Vector3d::Ones();
  std::mt19937 random(7);
  std::normal_distribution<double> gaussian;
  StateAndTruthVector states;
  for (int i = 0; i < count; ++i) {
    StateAndTruth s;
    s.true_p = where;
    const Eigen::Vector3d n(gaussian(random), gaussian(random), gaussian(random));
    s.p = R.transpose() * (where - kEstimateShift) + offset;
    s.v = L_v * n;
    s.covariance = covariance;
    states.push_back(s);
  }
  return states;
}

NeesFigures SelfAlignedNees(const StateAndTruthVector& states) {
  return EvaluateNees(states, FitNeesAlignment(states));
}

TEST(TrajectoryFiguresTest, NeesOfErrorsDrawnFromTheStatedCovariance) {
  const NeesFigures consistent = SelfAlignedNees(TurnedHelix(1.0));
  EXPECT_EQ(consistent.samples, 4000);
  EXPECT_NEAR(consistent.position, 3.0, 0.2);
  EXPECT_NEAR(consistent.velocity, 3.0, 0.2);
  // Errors twice the stated sigma: four times the figure.
  const NeesFigures overconfident = SelfAlignedNees(TurnedHelix(2.0));
  EXPECT_NEAR(overconfident.position, 12.0, 0.8);
  EXPECT_NEAR(overconfident.velocity, 12.0, 0.8);

  // A covariance that is not positive definite is left out; too few pairs give nothing.
  StateAndTruthVector states = TurnedHelix(1.0);
  states[3].covariance.setZero();
  EXPECT_EQ(SelfAlignedNees(states).samples, 3999);
  states.resize(2);
  EXPECT_EQ(SelfAlignedNees(states).samples, 0);
}

// A still stretch shares one error; judged in the run's alignment that error stays in its figure:
// one sigma along each axis reads 3, two sigmas 12 (give or take the run fit's own error).
TEST(TrajectoryFiguresTest, StillStretchKeepsItsSharedErrorInTheRunsAlignment) {
  for (const double sigmas : {1.0, 2.0}) {
    SCOPED_TRACE(testing::Message() << sigmas << " sigmas");
    StateAndTruthVector run = TurnedHelix(1.0);
    const StateAndTruthVector still = StillStretch(run.back().true_p, sigmas, 100);
    run.insert(run.end(), still.begin(), still.end());
    const NeesFigures at_rest = EvaluateNees(still, FitNeesAlignment(run));
    EXPECT_EQ(at_rest.samples, 100);
    EXPECT_NEAR(at_rest.position, 3.0 * sigmas * sigmas, 0.6 * sigmas * sigmas);
    EXPECT_NEAR(at_rest.velocity, 3.0, 0.8);
  }
}

TEST(TrajectoryFiguresTest, TrueVelocityInterpolatesFullRowsOnly) {
  Sequence sequence;
  for (int i = 0; i < 3; ++i) {
    GroundTruthState s;
    s.t_ns = 1000 + 100 * i;
    s.has_velocity_and_biases = i < 2;
    s.G_v_I = Eigen::Vector3d(i, -i, 1.0);
    sequence.ground_truth.push_back(s);
  }
  Eigen::Vector3d v;
  EXPECT_FALSE(TrueVelocity(sequence, 999, &v));
  ASSERT_TRUE(TrueVelocity(sequence, 1050, &v));
  EXPECT_TRUE(v.isApprox(Eigen::Vector3d(0.5, -0.5, 1.0)));
  EXPECT_FALSE(TrueVelocity(sequence, 1150, &v));  // the row after has no velocity
}

TEST(TrajectoryFiguresTest, TruePoseInsideTheRowsOnly) {
  Sequence sequence;
  for (int i = 0; i < 3; ++i) {
    GroundTruthState s;
    s.t_ns = 1000 + 100 * i;
    s.G_p_I = Eigen::Vector3d(i, 2.0 * i, 0.0);
    // JPL numbers of the Hamilton body-to-world turn about z by 0, 0.2 and 0.4 rad.
    s.I_q_G = Eigen::Vector4d(0, 0, std::sin(0.1 * i), std::cos(0.1 * i));
    sequence.ground_truth.push_back(s);
  }
  Pose pose;
  EXPECT_FALSE(TruePose(sequence, 999, &pose));
  EXPECT_FALSE(TruePose(sequence, 1201, &pose));
  ASSERT_TRUE(TruePose(sequence, 1200, &pose));
  EXPECT_TRUE(pose.p.isApprox(Eigen::Vector3d(2, 4, 0)));
  ASSERT_TRUE(TruePose(sequence, 1150, &pose));
  EXPECT_TRUE(pose.p.isApprox(Eigen::Vector3d(1.5, 3, 0)));
  EXPECT_NEAR(Eigen::AngleAxisd(pose.q).angle(), 0.3, 1e-12);
  EXPECT_TRUE((pose.q * Eigen::Vector3d::UnitX())
                  .isApprox(Eigen::Vector3d(std::cos(0.3), std::sin(0.3), 0), 1e-12));
}

}  // namespace
}  // namespace replay
