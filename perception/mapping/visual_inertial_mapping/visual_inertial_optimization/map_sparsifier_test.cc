/*
 * Drives the sparsifier over a full window of 26 keyframes and checks what is left in the map, in
 * the associator and in the stored constraints. MakeWindow feeds the window, RunStep solves and
 * sparsifies it, and ExpectRunRemoved checks the state afterwards. The order matters: the solve
 * sets the point at which the constraints are linearised, and the strategy is reset last because
 * Sparsify reads its window. The prior tests bypass Sparsify and call the optimisation directly,
 * since they need the linearised margin problem to compare the stored constraint with. The
 * remaining tests cover a run whose prior fails, and the skip and reset modes.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <ceres/manifold.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/map_data/map_structure/testing/map_testing.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/linearized_constraint_terms.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_optimizer.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/sparsifier_provider.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;

constexpr int kInfo = 4;
constexpr int kError = 6;

// One Fixed(5, 20) window fed keyframe by keyframe, from `first` of a single trajectory.
struct Window {
  // The sparsifier, strategy and associator are released before the world, because members are
  // destroyed in reverse order of declaration.
  viwls_testing::ViwlsTestMap world;
  std::unique_ptr<LandmarkAssociator> associator;
  std::unique_ptr<FixedMarginalizationStrategy> strategy;
  std::unique_ptr<MapSparsifier> sparsifier;
  // Keeps the fed keyframes by window offset, so that offset i is trajectory keyframe first + i.
  // Tests still read ids and links from here after the run has left the map.
  KeyframeVector window;
};

std::unique_ptr<Window> MakeWindow(int first) {
  auto w = std::make_unique<Window>();
  viwls_testing::ViwlsTestMapOptions options;
  options.num_trajectories = 1;
  // The trajectory ends with the window, so the window's last keyframe has no successor.
  options.keyframes_per_trajectory = first + 26;
  options.num_points = 300;
  options.min_valid_observations = 2;
  w->world = viwls_testing::BuildViwlsTestMap(options);
  const auto& built = w->world.built;
  w->associator = std::make_unique<LandmarkAssociator>(built.map, 5.0);
  const MapSparsifierConfig config;
  w->strategy = std::make_unique<FixedMarginalizationStrategy>(
      config.retain_n_keyframes, config.marginalize_n_keyframes, config.enable_debug_output);
  w->sparsifier = std::make_unique<MapSparsifier>(
      config, kEuclidean, viwls_testing::ProviderAtTheEquator(*built.imu), built.cameras,
      built.imu, CameraModelLookup(), built.map);
  for (int k = first; k < first + 26; ++k) {
    const DPtr<Keyframe>& keyframe = built.keyframes[k];
    w->associator->AddKeyframe(keyframe);
    bool marginalize = false;
    w->strategy->AddKeyframe(keyframe, false, &marginalize);
    // Offsets 0 to 4 are retained, 5 to 24 are marked for marginalisation, and 25 closes the run.
    // With first = 1 the marked ones are trajectory keyframes 6 to 25.
    EXPECT_EQ(marginalize, k - first >= 5 && k - first < 25);
    w->window.push_back(keyframe);
  }
  // Full at 5 + 20 + 1 keyframes: the last one is needed as the end of the run's constraint.
  EXPECT_TRUE(w->strategy->IsWindowFull());
  return w;
}

struct Removed {
  KeyframeVector keyframes;
  std::vector<generic::UniqueId> landmarks, split;
};

// Works on the same map and associator that the sparsifier uses later, so the solved poses become
// the linearisation point of the constraints.
void Solve(Window* w) {
  MapOptimizer optimizer(CreateWlsOptionsFromFlags(), CreateMapLandmarkConfigFromFlags(),
                         CreateDebugOptionsFromFlags());
  EXPECT_TRUE(optimizer.OptimizeStandalone(viwls_testing::PlainCeresConfig(), {}, {}, {}, true,
                                           w->associator.get(), w->world.built.map.get()));
}

// The front end's step: solve, sparsify, reset the window.
Removed RunStep(Window* w) {
  Solve(w);
  Removed removed;
  // The two flags are skip and reset; both are off for a normal step.
  w->sparsifier->Sparsify(false, false, *w->strategy, w->associator.get(), &removed.keyframes,
                          &removed.landmarks, &removed.split);
  // Has to follow Sparsify, which takes the keyframes to remove from the strategy.
  w->strategy->ResetToLastKeyframe();
  return removed;
}

// Checks that the map, the associator and the strategy agree that offsets 5 to 24 are gone. A
// failing ASSERT in here ends this helper only; the calling test goes on.
void ExpectRunRemoved(const Window& w, const Removed& removed, const std::string& context) {
  SCOPED_TRACE(context);
  const map_structure::Map& map = *w.world.built.map;
  ASSERT_EQ(removed.keyframes.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    const generic::UniqueId id = w.window[5 + i].GetId();
    // The removed keyframes must be reported in chain order, not merely as the right set.
    EXPECT_EQ(removed.keyframes[i].GetId(), id);
    EXPECT_EQ(map.keyframes().count(id), 0u);
    EXPECT_EQ(w.associator->keyframe_to_candidates().count(id), 0u);
    // The lookup by keyframe is not enough: a candidate could still hold an observation from a
    // removed keyframe, so the observations are scanned too.
    for (const LandmarkCandidate& candidate : w.associator->landmark_candidates()) {
      for (const map_structure::ConstraintRef& ref : candidate.observations) {
        EXPECT_NE(ref.GetKeyframe().GetId(), id);
      }
    }
  }
  EXPECT_FALSE(removed.landmarks.empty());
  for (const generic::UniqueId& id : removed.landmarks) {
    EXPECT_FALSE(map.point_landmarks().Has(id));
  }
  // The IMU of the run is merged: keyframe 4 links straight to 25.
  EXPECT_EQ(w.window[4]->imu_constraint.end_keyframe.GetId(), w.window[25].GetId());
  // The link is stored at both ends, and both have to skip the removed run.
  EXPECT_EQ(w.window[25]->incoming_imu_constraint.GetId(), w.window[4].GetId());
  std::string error;
  EXPECT_TRUE(map_structure::map_testing::CheckMapConsistency(map, &error)) << error;
  EXPECT_TRUE(w.associator->CheckInvariants(&error)) << error;
  EXPECT_EQ(w.strategy->keyframes().size(), 1u);
  // The end keyframe of this run is the one that opens the next window.
  EXPECT_EQ(w.strategy->keyframes()[0].GetId(), w.window[25].GetId());
}

// The retained pairs 0-1, 1-2, 2-3 and 3-4 each get a constraint of their own, except a pair that
// begins at the start of the trajectory. With first = 0 the pair 0-1 drops out and three remain;
// with first = 1 there are four.
TEST(MapSparsifierTest, OneFixedWindowBecomesConstraints) {
  const struct {
    int first;  // index of the window's first keyframe in its trajectory
    int imu_constraints;
  } cases[] = {{0, 3}, {1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::unique_ptr<Window> w = MakeWindow(c.first);
    const Removed removed = RunStep(w.get());
    // Keyframe 4 stays as solved: its rotation is the constraint's linearisation point.
    const Eigen::Vector4d q4 = w->window[4]->G_T_I.quaternion();
    ExpectRunRemoved(*w, removed, "removal");

    int imu_constraints = 0;
    for (int i = 0; i < 4; ++i) {
      const auto& gvi = w->window[i]->generalized_vi_constraint;
      if (gvi == nullptr) continue;
      ++imu_constraints;
      EXPECT_EQ(gvi->end_keyframe.GetId(), w->window[i + 1].GetId());
      EXPECT_TRUE(gvi->A.allFinite() && gvi->b.allFinite());
    }
    EXPECT_EQ(imu_constraints, c.imu_constraints);
    // Tells which pair is absent, as the count alone would accept a gap elsewhere.
    EXPECT_EQ(w->window[0]->generalized_vi_constraint == nullptr, c.first == 0);

    const auto& run = w->window[4]->generalized_vi_constraint;
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->end_keyframe.GetId(), w->window[25].GetId());
    // The stored rotation is the inverse of the keyframe's, so the vector part is negated. The
    // exact match also shows that keyframe 4 was linearised where it stands now.
    EXPECT_EQ(run->state_estimate.head<4>(), Eigen::Vector4d(-q4(0), -q4(1), -q4(2), q4(3)));
    EXPECT_TRUE(run->A.allFinite() && run->b.allFinite());
    EXPECT_EQ(w->window[25]->incoming_generalized_vi_constraint.GetId(), w->window[4].GetId());
  }
}

// The solved window's run (keyframes 5-24) marginalised between keyframes 4 and 25, with the
// margin problem's linearisation kept beside the stored constraint.
struct RunPrior {
  // Keeps the map and its keyframes alive while the test works on the copies below.
  std::unique_ptr<Window> w;
  MarginSystem system;
  // A copy of the constraint stored at keyframe 4.
  map_structure::GeneralizedVIConstraint gvi;
  Eigen::Vector3d gravity;
};

// Follows the call order the optimisation needs: calibration first, then the stacked IMU chain,
// then the constraint. It goes round Sparsify to get the margin problem's linearisation as well.
RunPrior MarginaliseSolvedRun() {
  RunPrior prior;
  prior.w = MakeWindow(1);
  Window& w = *prior.w;
  Solve(&w);
  const auto& built = w.world.built;
  const auto provider = viwls_testing::ProviderAtTheEquator(*built.imu);
  prior.gravity = provider->GetGravity();
  MapSparsifierOptimization optimization(provider, built.cameras, built.imu, CameraModelLookup(),
                                         built.map, false, kEuclidean);
  optimization.UpdateCalibration();
  // Offsets 4 to 25: the twenty marginalised keyframes and the boundary keyframe on either side,
  // 22 in all.
  const KeyframeVector chain(w.window.begin() + 4, w.window.end());
  Eigen::VectorXd residual;
  const Eigen::SparseMatrix<double> J =
      ComputeImuJacobians(chain, optimization.imu_integrator(), &residual);
  std::vector<generic::UniqueId> marginalized, split;
  EXPECT_TRUE(optimization.ComputeGeneralizedVIConstraint(w.window[4], w.window[25],
                                                          generic::UniqueId(), J, residual,
                                                          w.associator.get(), &marginalized,
                                                          &split, &prior.system));
  EXPECT_NE(w.window[4]->generalized_vi_constraint, nullptr);
  // ASSERT cannot be used in a function that returns a value, so a missing constraint is reported
  // above and must not be dereferenced here.
  if (w.window[4]->generalized_vi_constraint != nullptr) {
    prior.gvi = *w.window[4]->generalized_vi_constraint;
  }
  return prior;
}

using Vector30 = Eigen::Matrix<double, 30, 1>;

// Random deviation of the two kept states, entries of about `scale`.
Vector30 RandomDeviation(double scale) { return scale * Vector30::Random(); }

// The stored term at state_estimate [+] delta (pose manifold on the poses, plain sum on speed and
// biases), in the solver's tangent order [d_theta, d_p, speed/bias] per keyframe.
Vector30 EvaluateStoredTerm(const map_structure::GeneralizedVIConstraint& gvi,
                            const Vector30& delta) {
  const std::unique_ptr<ceres::Manifold> manifold = bundle_error_terms::CreatePoseManifold();
  Eigen::Matrix<double, 7, 1> pose[2];
  Eigen::Matrix<double, 9, 1> speed_bias[2];
  for (int k = 0; k < 2; ++k) {
    // The state has 16 entries per keyframe but the deviation only 15, because a rotation takes
    // four numbers in the quaternion and three in the tangent. Hence the offsets 16 * k and 15 *
    // k.
    const Eigen::Matrix<double, 16, 1> x = gvi.state_estimate.segment<16>(16 * k);
    Eigen::Matrix<double, 7, 1> estimate_pose;
    // The position sits behind the speed and biases in the state, while the pose block wants it
    // directly after the quaternion.
    estimate_pose << x.head<4>(), x.tail<3>();
    EXPECT_TRUE(manifold->Plus(estimate_pose.data(), delta.segment<6>(15 * k).data(),
                               pose[k].data()));
    // Offset 4 skips the quaternion in the state; offset 6 skips the pose tangent in the
    // deviation.
    speed_bias[k] = x.segment<9>(4) + delta.segment<9>(15 * k + 6);
  }
  const bundle_error_terms::GeneralizedVIErrorTerm term(gvi.state_estimate, gvi.A, gvi.b);
  const double* blocks[] = {pose[0].data(), speed_bias[0].data(), pose[1].data(),
                            speed_bias[1].data()};
  Vector30 residual;
  // A null Jacobian argument asks a Ceres cost function for the residual alone.
  EXPECT_TRUE(term.Evaluate(blocks, residual.data(), nullptr));
  return residual;
}

// ||A d + b||^2 - ||b||^2 is the change of min over dm |J_k d + J_m dm + r|^2, from a dense
// reference; and the stored term is A d + b to second order around its linearisation point.
TEST(MarginalPriorTest, ReproducesTheMarginOfARealWindow) {
  // Minimising over dm leaves the part of J_k d + r that J_m cannot reach. With u for that part of
  // J_k d and r_left for that of r, the minimum is |u + r_left|^2, and its change from d = 0 is
  // |u|^2 + 2 u.r_left. The prior has to give the same change for random d.
  const RunPrior prior = MarginaliseSolvedRun();
  const Eigen::MatrixXd A = prior.gvi.A;
  const Eigen::VectorXd b = prior.gvi.b;
  const Eigen::MatrixXd J(prior.system.jacobian);
  ASSERT_EQ(J.rows(), prior.system.residual.rows());
  // Block order puts the two kept states into the first 30 columns; everything after them is
  // marginalised.
  const Eigen::MatrixXd J_k = J.leftCols(30);
  const Eigen::MatrixXd J_m = J.rightCols(J.cols() - 30);
  const Eigen::LLT<Eigen::MatrixXd> H_mm(J_m.transpose() * J_m);
  // The factorisation needs independent marginalised columns; without it the reference below would
  // mean nothing.
  ASSERT_EQ(H_mm.info(), Eigen::Success);
  // The part of v that no dm can explain: v - J_m (J_m^T J_m)^-1 J_m^T v.
  const auto unexplained = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
    return v - J_m * H_mm.solve(J_m.transpose() * v);
  };
  const Eigen::VectorXd r_left = unexplained(prior.system.residual);
  // Eigen's Random draws from std::rand, so a fixed seed repeats the same deviations in each run.
  std::srand(7);
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    const Vector30 delta = RandomDeviation(1e-3);
    const Eigen::VectorXd u = unexplained(J_k * delta);
    const double reference = u.squaredNorm() + 2.0 * u.dot(r_left);
    // Only changes are compared. The constant |r_left|^2 does not depend on d and need not be
    // contained in |b|^2.
    const double prior_change = (A * delta + b).squaredNorm() - b.squaredNorm();
    EXPECT_NEAR(prior_change, reference, 1e-8 * std::abs(reference));
  }

  const Vector30 delta = RandomDeviation(1e-2);
  const auto remainder = [&](double scale) {
    return (EvaluateStoredTerm(prior.gvi, scale * delta) - (A * scale * delta + b)).norm();
  };
  const double full = remainder(1.0);
  const double half = remainder(0.5);
  EXPECT_GT(full, 0.0);
  // Halving the deviation divides a quadratic remainder by 4 and a cubic one by 8. A wrong A would
  // leave a linear remainder and a ratio near 2, a wrong b a ratio near 1.
  EXPECT_GE(full / half, 4.0) << full << " " << half;
}

// The deviation of a kept state under a small transformation of the world around it, by central
// differences of the pose manifold's Minus.
Vector30 GaugeDeviation(const map_structure::GeneralizedVIConstraint& gvi,
                        const std::function<geometry_toolbox::TypedTransformation<double>(double)>&
                            world_motion) {
  const std::unique_ptr<ceres::Manifold> manifold = bundle_error_terms::CreatePoseManifold();
  constexpr double kStep = 1e-6;
  Vector30 delta;
  for (int k = 0; k < 2; ++k) {
    const Eigen::Matrix<double, 16, 1> x = gvi.state_estimate.segment<16>(16 * k);
    Eigen::Matrix<double, 7, 1> pose;
    pose << x.head<4>(), x.tail<3>();
    // The state stores the inverse rotation, so it is inverted back before the pose can be
    // composed with the world's motion.
    const geometry_toolbox::TypedTransformation<double> G_T_I(
        geometry_toolbox::QuaternionInverse(Eigen::Vector4d(x.head<4>())), x.tail<3>());
    Eigen::Matrix<double, 15, 1> sides[2];
    for (int side = 0; side < 2; ++side) {
      const geometry_toolbox::TypedTransformation<double> Gnew_T_G =
          world_motion(side == 0 ? kStep : -kStep);
      // Multiplying from the left moves the world and carries the keyframe along; its pose
      // relative to the world's content stays the same.
      const geometry_toolbox::TypedTransformation<double> Gnew_T_I = Gnew_T_G * G_T_I;
      Eigen::Matrix<double, 7, 1> moved;
      moved << geometry_toolbox::QuaternionInverse(Gnew_T_I.quaternion()),
          Gnew_T_I.translation();
      // Writes the six pose entries at the front of the 15; the speed and bias entries follow at
      // the tail.
      EXPECT_TRUE(manifold->Minus(moved.data(), pose.data(), sides[side].data()));
      Eigen::Matrix<double, 9, 1> speed_bias = x.segment<9>(4);
      // The speed is a world vector and turns with the world. It sits at 3 in the block of nine,
      // which is 4 + 3 = 7 in the state. The other six entries stay as they are and contribute
      // zero.
      speed_bias.segment<3>(3) = geometry_toolbox::QuaternionRotateVector(
          Gnew_T_G.quaternion(), Eigen::Vector3d(x.segment<3>(7)));
      sides[side].tail<9>() = speed_bias - x.segment<9>(4);
    }
    // The division makes this a rate per unit of motion, so the result is not small even though
    // the step is.
    delta.segment<15>(15 * k) = (sides[0] - sides[1]) / (2 * kStep);
  }
  return delta;
}

// A common yaw about gravity and a common translation of both kept states are unobservable:
// the prior must not resist them.
TEST(MarginalPriorTest, LeavesTheGaugeFree) {
  const RunPrior prior = MarginaliseSolvedRun();
  const Eigen::Matrix<double, 30, 30> A = prior.gvi.A;
  // The largest singular value is the prior's strongest response to a unit deviation. Measuring
  // against it makes the bounds below independent of the scale of A.
  const double A_norm = Eigen::JacobiSVD<Eigen::MatrixXd>(A).singularValues()(0);
  const Eigen::Vector3d up = prior.gravity.normalized();
  const struct {
    const char* name;
    std::function<geometry_toolbox::TypedTransformation<double>(double)> world_motion;
  } cases[] = {
      {"yaw",
       [&](double angle) {
         // The last column stays zero, so the world turns about its origin without being shifted.
         Eigen::Matrix<double, 3, 4> T = Eigen::Matrix<double, 3, 4>::Zero();
         T.leftCols<3>() = Eigen::AngleAxisd(angle, up).toRotationMatrix();
         return geometry_toolbox::TypedTransformation<double>(T);
       }},
      {"translation",
       [](double step) {
         return geometry_toolbox::TypedTransformation<double>(
             Eigen::Vector4d(0, 0, 0, 1), step * Eigen::Vector3d(0.3, -0.5, 0.8));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Vector30 delta = GaugeDeviation(prior.gvi, c.world_motion);
    // A deviation near zero would satisfy the next check whatever A contains.
    ASSERT_GT(delta.norm(), 0.1);
    EXPECT_LE((A * delta).norm(), 1e-6 * A_norm * delta.norm());
  }
  // Not every direction is free: a roll of the world is observable through gravity.
  const Vector30 roll = GaugeDeviation(prior.gvi, [&](double angle) {
    Eigen::Matrix<double, 3, 4> T = Eigen::Matrix<double, 3, 4>::Zero();
    // Any axis orthogonal to gravity will do, since turning about it tilts the world against
    // gravity.
    T.leftCols<3>() =
        Eigen::AngleAxisd(angle, up.unitOrthogonal()).toRotationMatrix();
    return geometry_toolbox::TypedTransformation<double>(T);
  });
  // The lower bound is a hundred times the upper bound for the free directions, so the two cases
  // cannot overlap.
  EXPECT_GT((A * roll).norm(), 1e-4 * A_norm * roll.norm());
}

// A run whose prior cannot be made stores nothing for good, but still leaves the map with its
// IMU merged, so that the map stays consistent and later windows go on.
TEST(MapSparsifierTest, FailedRunConstraintStillRemovesTheRun) {
  const std::unique_ptr<Window> w = MakeWindow(1);
  // A landmark seen only from the run, gone bad, poisons the margin problem's residual.
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> run_ids;
  for (int i = 5; i < 25; ++i) run_ids.insert(w->window[i].GetId());
  bool poisoned = false;
  for (auto it = w->world.built.map->point_landmarks().begin();
       !poisoned && it != w->world.built.map->point_landmarks().end(); ++it) {
    map_structure::PointLandmark& landmark = **it;
    // Invalid landmarks and those with fewer than two observations are passed over, to pick one
    // that can take part in the margin problem.
    if (!landmark.is_valid || landmark.incoming_visual_constraints.size() < 2) continue;
    // One observation from outside the run rules the landmark out: it must not be shared with a
    // keyframe that stays.
    bool only_run = true;
    for (const map_structure::ConstraintRef& ref : landmark.incoming_visual_constraints) {
      only_run = only_run && run_ids.count(ref.GetKeyframe().GetId()) != 0;
    }
    if (!only_run) continue;
    landmark.G_point.x() = std::numeric_limits<double>::infinity();
    poisoned = true;
  }
  // Without a poisoned landmark the prior could succeed and the test would check the wrong path.
  ASSERT_TRUE(poisoned);
  Removed removed;
  android_stand_in::ScopedLogCapture capture;
  // Called without the solve that RunStep does first, so the infinite point reaches the margin
  // problem exactly as set above.
  w->sparsifier->Sparsify(false, false, *w->strategy, w->associator.get(), &removed.keyframes,
                          &removed.landmarks, &removed.split);
  w->strategy->ResetToLastKeyframe();
  EXPECT_TRUE(capture.Contains(kError, "No generalized VI constraint from keyframe"));
  // Failure leaves the begin keyframe without a constraint, while the removal checks below are the
  // same as for a successful run.
  EXPECT_EQ(w->window[4]->generalized_vi_constraint, nullptr);
  ExpectRunRemoved(*w, removed, "failed run");
}

TEST(MapSparsifierTest, SkipAndResetRemoveNothing) {
  const std::unique_ptr<Window> w = MakeWindow(1);
  const map_structure::Map& map = *w->world.built.map;
  const size_t keyframes = map.keyframes().size();
  const size_t landmarks = map.point_landmarks().Size();
  Removed removed;
  // Skip mode: the map keeps its size, and not even the retained pairs receive a constraint.
  w->sparsifier->Sparsify(true, false, *w->strategy, w->associator.get(), &removed.keyframes,
                          &removed.landmarks, &removed.split);
  EXPECT_EQ(map.keyframes().size(), keyframes);
  EXPECT_EQ(map.point_landmarks().Size(), landmarks);
  for (const DPtr<Keyframe>& kf : w->window) EXPECT_EQ(kf->generalized_vi_constraint, nullptr);

  android_stand_in::ScopedLogCapture capture;
  // Reset mode, on the same window: nothing is removed, but the IMU links between neighbours are
  // still turned into constraints. The window starts at trajectory keyframe 1, so its first pair
  // qualifies too.
  w->sparsifier->Sparsify(false, true, *w->strategy, w->associator.get(), &removed.keyframes,
                          &removed.landmarks, &removed.split);
  EXPECT_TRUE(capture.Contains(kInfo, "Reset map-sparsifier counter."));
  EXPECT_EQ(map.keyframes().size(), keyframes);
  EXPECT_EQ(map.point_landmarks().Size(), landmarks);
  // The same lists went through both calls, so this covers the skip as well as the reset.
  EXPECT_TRUE(removed.keyframes.empty() && removed.landmarks.empty() && removed.split.empty());
  // Every pair of the window but the last one's (no outgoing samples) becomes a constraint.
  for (size_t i = 0; i + 1 < w->window.size(); ++i) {
    ASSERT_NE(w->window[i]->generalized_vi_constraint, nullptr) << i;
    EXPECT_EQ(w->window[i]->generalized_vi_constraint->end_keyframe.GetId(),
              w->window[i + 1].GetId());
  }
  std::string error;
  EXPECT_TRUE(map_structure::map_testing::CheckMapConsistency(map, &error)) << error;
}

}  // namespace
}  // namespace visual_inertial_optimization
