/*
 * Checks the visual update of a sliding-window filter against results derived independently: dense
 * matrix products, normal equations, chi-square quantiles and row counts worked out by hand. A
 * test builds a simulated window, turns points into observation bundles, and runs them through an
 * update that linearizes, eliminates the landmark, gates and stacks rows. SLAM landmark rows come
 * first in the stack and keep their own columns, and the rows below them are what compression may
 * rotate and shorten. An update needs its measurement dimension set and fresh observations before
 * it runs. Running it writes status and use flags into the shared bundles, so comparisons between
 * two updates work on copies.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>
#include <iostream>
#include <random>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/chi_square_table.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/feature_projection.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/measurement_compression.h"
#include "perception/odometry/visual_inertial_odometry/testing/visual_update_test_window.h"
#include "testing/log_lines.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ErrorCovariance;
using engine_data::kErrorStateSize;
using engine_data::VioState;
using RowMajorMatrix = FilterUpdateBase::RowMajorMatrix;
using test_window::CopyBundles;
using test_window::Options;
using test_window::Window;

constexpr int kLogError = 6;

// The largest absolute difference is divided by the largest absolute entry of b, so b must be the
// reference. The 1e-300 floor keeps an all-zero b from dividing by zero: two zero matrices then
// give 0, while a real difference gives a huge value.
double RelativeError(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return (a - b).cwiseAbs().maxCoeff() / std::max(1e-300, b.cwiseAbs().maxCoeff());
}

// The window's newest-keyframe view of a point as an in-use EKF-SLAM landmark of the state.
void AddSlamLandmark(const Window& window, const Eigen::Vector3d& point, int feature_id) {
  VioState& state = *window.state;
  engine_data::LandmarkState landmark;
  // The three parameters are computed for the newest keyframe and camera 0, so the anchor id and
  // camera index set below have to name that same pair.
  const Eigen::Vector3d abr = window.InverseDepth(state, window.newest, 0, point);
  landmark.alpha = abr(0);
  landmark.beta = abr(1);
  landmark.rho = abr(2);
  landmark.anchor_keyframe_id = state.keyframes[window.newest].frame_id;
  landmark.camera_index = 0;
  landmark.feature_id = feature_id;
  landmark.waiting[0] = true;
  landmark.is_inverse_depth = true;
  // A failed ASSERT leaves this helper only; the calling test carries on and will then usually
  // fail on its own row counts.
  ASSERT_TRUE(state.landmarks.AddNewBlock(landmark, 1e-4 * Eigen::Matrix3d::Identity()));
}

// The bundle has one observation per listed camera, all in the newest keyframe. Its id is set to
// the feature id that was given to AddSlamLandmark, which ties the track to the landmark in the
// state, so callers add the landmark with the same id first.
std::shared_ptr<ObservationBundle> SlamTrack(const Window& window, const Eigen::Vector3d& point,
                                             int feature_id, const std::vector<int>& cameras) {
  auto bundle = window.Track(point, {window.newest}, cameras, ObservationBundle::kSlamLandmark);
  bundle->id = feature_id;
  return bundle;
}

// H and res are allocated for the largest update; the stacked measurements are the first `rows`
// rows, and comparisons must stay within them.
struct Stacked {
  bool ok = false;
  int rows = 0;
  RowMajorMatrix H;
  Eigen::VectorXd res;
};

// The vector is passed by value but its shared pointers still refer to the caller's bundles, so
// the status and use flags written by the update can be read by the caller afterwards. Gating
// takes place for iteration 1, the default, and not for iteration 2.
Stacked Stack(VisualUpdate* update, const VioState& state, ObservationVector bundles,
              int iteration = 1) {
  update->SetObservations(&bundles);
  Stacked s;
  s.H = RowMajorMatrix::Zero(update->max_rows(), kErrorStateSize);
  s.res = Eigen::VectorXd::Zero(update->max_rows());
  s.ok = update->ComputeJacobianAndResidual(state, iteration, &s.H, &s.res, &s.rows);
  return s;
}

// The default dimension of 1000 is larger than any stack built here with it, so the rows stay
// uncompressed. The final 0.8 equals the pixel noise drawn in the gate test, whose expected
// rejection rate of about five percent depends on the two agreeing.
VisualUpdate TemporalUpdate(const Window& window, int dimension = 1000) {
  VisualUpdate update(true, false, window.state->estimate_time_offset, window.Config(), "temporal",
                      window.cameras, 0.8);
  update.set_max_dim_of_measurement_information(dimension);
  return update;
}

// A * A^T is symmetric and positive semidefinite, and the added 1e-5 identity lifts every
// eigenvalue to at least about 1e-5, so the result can be factorised. It is dense on purpose: with
// correlations between all states, a product that skips a needed column gives a visibly different
// answer.
ErrorCovariance RandomCovariance(std::mt19937* rng) {
  std::normal_distribution<double> normal;
  Eigen::MatrixXd A(kErrorStateSize, kErrorStateSize);
  for (int i = 0; i < A.size(); ++i) A.data()[i] = normal(*rng);
  return 1e-4 * (A * A.transpose() / kErrorStateSize) +
         1e-5 * Eigen::MatrixXd::Identity(kErrorStateSize, kErrorStateSize);
}

TEST(VisualUpdateTest, EliminationLeavesTheExpectedRows) {
  Window window(Options{/*cameras=*/2});
  AddSlamLandmark(window, window.points[2], 7);
  struct Case {
    const char* name;
    std::shared_ptr<ObservationBundle> bundle;
    int rows;
    int slam_rows;
  };
  // An observation gives two rows, and eliminating an unknown landmark costs three. Two
  // observations leave 2 * 2 - 3 = 1 row and five leave 2 * 5 - 3 = 7. The SLAM landmark is
  // already part of the state, so nothing is eliminated and its two cameras keep 2 * 2 = 4 rows.
  const Case cases[] = {
      {"two observations", window.Track(window.points[0], window.Slots(0, 2), {0}), 1, 0},
      {"five in one camera", window.Track(window.points[1], window.Slots(0, 5), {0}), 7, 0},
      {"stereo SLAM landmark", SlamTrack(window, window.points[2], 7, {0, 1}), 4, 4},
  };
  for (const Case& c : cases) {
    VisualUpdate update = TemporalUpdate(window);
    const Stacked s = Stack(&update, *window.state, {c.bundle});
    ASSERT_TRUE(s.ok) << c.name;
    EXPECT_EQ(s.rows, c.rows) << c.name;
    EXPECT_EQ(update.number_of_compressed_measurement(), c.slam_rows) << c.name;
    if (c.slam_rows > 0) {
      ASSERT_EQ(update.landmark_update_info().size(), 1u);
      EXPECT_EQ(update.landmark_update_info()[0].rows, 4);
      // The sliding-window columns used in these tests run from 10 through 57, so the first
      // landmark starts at 58.
      EXPECT_EQ(update.landmark_update_info()[0].landmark_column, 58);
      EXPECT_EQ(c.bundle->status, VisualUpdate::kStatusSlamUsed);
    } else {
      EXPECT_EQ(c.bundle->status, VisualUpdate::kStatusSlidingWindowUsed);
    }
  }
}

// With the observability constraints, a track's Jacobian at the first estimates annihilates the
// unobservable directions built from the same first estimates, however far the current clone
// estimates have moved from them (base clone included).
TEST(VisualUpdateTest, FirstEstimateJacobiansAnnihilateTheUnobservableDirections) {
  Options options{/*cameras=*/1};
  options.use_oc_constraints = true;
  Window window(options);
  VioState& state = *window.state;
  state.gravity = Eigen::Vector3d(0.0, 0.0, -replay::DefaultGravity());
  const VisualUpdate update = TemporalUpdate(window);
  auto bundle = window.Track(window.points[4], window.Slots(0, 5), {0});
  // The shift grows with the slot, from (0.05, -0.03, 0.04) at slot 0 to five times that at slot
  // 4, and the rotation grows likewise. A common displacement of all clones could cancel out in
  // relative poses; unequal ones cannot, so a Jacobian evaluated at the current estimates would
  // show up.
  for (int slot = 0; slot < 5; ++slot) {
    engine_data::KeyframeState& clone = state.keyframes[slot];
    clone.orientation = geometry_toolbox::QuaternionMultiplication(
        RotationVectorToQuaternion(Eigen::Vector3d(0.01, -0.02, 0.015) * (slot + 1)),
        clone.orientation);
    clone.position += Eigen::Vector3d(0.05, -0.03, 0.04) * (slot + 1);
  }
  const int n = static_cast<int>(bundle->clone_index.size());
  FilterUpdateBase::RowMajorMatrix H = FilterUpdateBase::RowMajorMatrix::Zero(2 * n, kErrorStateSize);
  Eigen::MatrixXd H_f = Eigen::MatrixXd::Zero(2 * n, 3);
  Eigen::VectorXd res = Eigen::VectorXd::Zero(2 * n);
  ASSERT_TRUE(BuildPerPointJacobian(update, *bundle, state, 0, &H, &H_f, &res, nullptr));
  const Eigen::MatrixXd N = UnobservableDirections(state);
  // N starts at the state index kTarnelTVioIndex, so the same offset has to be used to pick the
  // columns of H that line up with its rows. The bound below is scaled by the largest entry of H
  // because the Jacobian's magnitude sets the rounding error.
  const Eigen::MatrixXd HN = H.middleCols(engine_data::kTarnelTVioIndex, N.rows()) * N;
  EXPECT_LT(HN.cwiseAbs().maxCoeff(), 1e-9 * H.cwiseAbs().maxCoeff()) << HN;
}

TEST(VisualUpdateTest, NullSpaceProjectionKeepsTheLandmarkFreeInformation) {
  Window window(Options{/*cameras=*/1});
  const VisualUpdate update = TemporalUpdate(window);
  auto bundle = window.Track(window.points[4], window.Slots(0, 5), {0});
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  // Without noise the residual would be close to zero and the comparison of K^T * r_K at the end
  // would test little more than rounding.
  for (auto& z : bundle->image_measurement) z += Eigen::Vector2d(noise(rng), noise(rng));
  const int n = 5;
  RowMajorMatrix H = RowMajorMatrix::Zero(2 * n, kErrorStateSize);
  Eigen::MatrixXd H_f = Eigen::MatrixXd::Zero(2 * n, 3);
  Eigen::VectorXd r = Eigen::VectorXd::Zero(2 * n);
  ASSERT_TRUE(BuildPerPointJacobian(update, *bundle, *window.state, 0, &H, &H_f, &r));
  // The projection works in place, so the inputs are copied first to build the reference from
  // them.
  const Eigen::MatrixXd H_x0 = H.middleCols(10, 48);
  const Eigen::MatrixXd H_f0 = H_f;
  const Eigen::VectorXd r0 = r;

  // The rotation zeroes H_f below its third row and is applied to H and r alike. Rows 3 to 9 of
  // the ten then no longer depend on the landmark, while the top three still do.
  ProjectToNullspaceOfHf(&H_f, H.middleCols(10, 48), r);
  EXPECT_LT(H_f.bottomRows(2 * n - 3).cwiseAbs().maxCoeff(), 1e-12 * H_f0.cwiseAbs().maxCoeff());
  EXPECT_LT(H_f(1, 0), 1e-12);
  const Eigen::MatrixXd K = H.block(3, 10, 2 * n - 3, 48);
  const Eigen::VectorXd r_K = r.tail(2 * n - 3);
  // Pi projects onto the column space of H_f. For any orthonormal basis V of its left null space,
  // V * V^T = I - Pi, so comparing K^T * K and K^T * r_K checks the retained information without
  // depending on which basis the projection happened to choose.
  const Eigen::MatrixXd Pi = H_f0 * (H_f0.transpose() * H_f0).ldlt().solve(H_f0.transpose());
  const Eigen::MatrixXd I_minus_Pi = Eigen::MatrixXd::Identity(2 * n, 2 * n) - Pi;
  EXPECT_LT(RelativeError(K.transpose() * K, H_x0.transpose() * I_minus_Pi * H_x0), 1e-10);
  EXPECT_LT(RelativeError(K.transpose() * r_K, H_x0.transpose() * I_minus_Pi * r0), 1e-10);
}

TEST(VisualUpdateTest, TracksInAllKeyframesKeepTheirEliminatedRows) {
  Window window(Options{/*cameras=*/1});
  VisualUpdate update = TemporalUpdate(window);
  auto all = window.Track(window.points[0], window.Slots(0, 5), {0});
  auto four = window.Track(window.points[1], window.Slots(0, 4), {0});
  ASSERT_TRUE(Stack(&update, *window.state, {all, four}).ok);
  EXPECT_TRUE(all->slam_candidate);
  // These are the three rows that elimination takes out of the stack because they still contain
  // the landmark. They are kept for a track seen in all five keyframes, which makes it a SLAM
  // candidate; the four-keyframe track below keeps none.
  ASSERT_EQ(all->eliminated_rows.rows(), 3);
  ASSERT_EQ(all->eliminated_rows.cols(), kErrorStateSize);
  EXPECT_GT(all->eliminated_rows.middleCols(28, 30).cwiseAbs().maxCoeff(), 0.0);
  // The feature block belonging to those rows is upper triangular: a nonzero last diagonal entry
  // means the third landmark direction was observed, and the entry below the diagonal has to be
  // exactly zero.
  EXPECT_GT(std::abs(all->eliminated_feature_block(2, 2)), 0.0);
  EXPECT_EQ(all->eliminated_feature_block(2, 0), 0.0);
  EXPECT_FALSE(four->slam_candidate);
  EXPECT_EQ(four->eliminated_rows.size(), 0);
}

TEST(VisualUpdateTest, RejectedBundleLeavesNoGap) {
  Window window(Options{/*cameras=*/1});
  auto a = window.Track(window.points[0], window.Slots(0, 5), {0});
  auto behind = window.Track(window.points[1], window.Slots(0, 5), {0});
  behind->image_measurement[2] += Eigen::Vector2d(60.0, 0.0);  // fails the gate
  auto c = window.Track(window.points[2], window.Slots(0, 3), {0});

  VisualUpdate with = TemporalUpdate(window);
  // Each run gets its own copies, since a run changes the status and use flags of its bundles.
  const Stacked s = Stack(&with, *window.state, CopyBundles({a, behind, c}));
  VisualUpdate without = TemporalUpdate(window);
  const Stacked t = Stack(&without, *window.state, CopyBundles({a, c}));
  ASSERT_TRUE(s.ok && t.ok);
  // Five observations leave 10 - 3 = 7 rows and three leave 6 - 3 = 3; the rejected track
  // contributes none.
  EXPECT_EQ(s.rows, 7 + 3);
  EXPECT_EQ(s.rows, t.rows);
  // The comparison is exact. Anything the rejected track had written where the rows of c belong
  // would make the two stacks differ.
  EXPECT_EQ(s.H.topRows(s.rows), t.H.topRows(t.rows));
  EXPECT_EQ(with.Observations()[1]->status, VisualUpdate::kStatusSlidingWindowRejected);
  EXPECT_FALSE(with.Observations()[1]->use);
  EXPECT_EQ(with.first_iteration_rejections(), 1);
}

// The expected quantile is rounded to six decimals before the comparison, for example 3.841459 for
// one degree of freedom. The 1e-9 tolerance therefore only absorbs floating-point representation,
// and a wrong last digit in the table fails.
TEST(ChiSquareTableTest, MatchesTheQuantilesToSixDecimals) {
  for (int k = 1; k <= kChiSquareTableSize; ++k) {
    const double q = boost::math::quantile(boost::math::chi_squared(k), 0.95);
    EXPECT_NEAR(ChiSquareThreshold95(k), std::round(q * 1e6) / 1e6, 1e-9) << k;
  }
}

TEST(ChiSquareGateTest, SquaredNormAtTheThresholdPassesWithoutFormingS) {
  // A residual whose squared norm is exactly a table entry.
  Eigen::VectorXd r;
  // Squaring a rounded square root need not return the original number. For each table entry the
  // search tries the double just below sqrt(chi), sqrt(chi) itself and the one just above, and
  // stops at the first whose square is exactly the entry.
  for (int k = 1; k <= kChiSquareTableSize && r.size() == 0; ++k) {
    const double chi = ChiSquareThreshold95(k);
    for (double x = std::nextafter(std::sqrt(chi), 0.0), i = 0; i < 3;
         ++i, x = std::nextafter(x, 1e300)) {
      if (x * x == chi) {
        r = Eigen::VectorXd::Zero(1);
        r(0) = x;
        break;
      }
    }
  }
  ASSERT_EQ(r.size(), 1);
  bool formed = false;
  bool ill = true;
  // S is H * P * H^T plus the identity, so it is never smaller than the identity and r^T * S^-1 *
  // r cannot exceed r^T * r. A squared norm within the threshold is therefore enough to pass,
  // equality included, and the costly S need not be built.
  EXPECT_TRUE(PassesChiSquareGate(
      r,
      [&formed]() {
        formed = true;
        return Eigen::MatrixXd::Identity(1, 1);
      },
      &ill));
  EXPECT_FALSE(formed);
  EXPECT_FALSE(ill);
  // Just above: S is formed, and an S that cannot be factorised rejects.
  r(0) = std::nextafter(r(0), 1e300);
  EXPECT_FALSE(PassesChiSquareGate(
      r,
      [&formed]() {
        formed = true;
        // With S = -1 the statistic would come out negative and lie below any threshold, so the
        // rejection has to come from the failed factorisation and not from the comparison.
        return Eigen::MatrixXd::Constant(1, 1, -1.0);
      },
      &ill));
  EXPECT_TRUE(formed);
  EXPECT_TRUE(ill);
}

// Clones at the truth, small covariance, 0.8 px noise; half of the tracks have one observation
// moved by 20 px.
TEST(VisualUpdateTest, GateRejectsOutliersAndAboutFivePercentOfInliers) {
  Options options{/*cameras=*/1};
  // With the state covariance made negligible, S is close to the identity and the whitened squared
  // norm of an inlier follows a chi-square distribution. That is what makes a rejection rate near
  // five percent predictable.
  options.keyframe_sigma = 1e-6;
  Window window(options);
  window.state->covariance->block(16, 16, 12, 12) *= 1e-8;
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 0.8);
  std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
  int outliers = 0, outliers_rejected = 0, inliers = 0, inliers_rejected = 0;
  int gated_on_second_iteration = 0;
  for (int run = 0; run < 20; ++run) {
    ObservationVector bundles;
    std::vector<bool> moved;
    for (int i = 0; i < 50; ++i) {
      // Tracks have four or five observations, so the gate is exercised with 2 * 4 - 3 = 5 and 2 *
      // 5 - 3 = 7 degrees of freedom.
      const int length = 4 + static_cast<int>(rng() % 2);
      auto b = window.Track(window.points[(run * 7 + i) % window.points.size()],
                            window.Slots(0, length), {0});
      for (auto& z : b->image_measurement) z += Eigen::Vector2d(noise(rng), noise(rng));
      const bool outlier = i % 2 == 0;
      if (outlier) {
        const double a = angle(rng);
        b->image_measurement[rng() % length] += 20.0 * Eigen::Vector2d(std::cos(a), std::sin(a));
      }
      moved.push_back(outlier);
      bundles.push_back(b);
    }
    VisualUpdate update = TemporalUpdate(window);
    ASSERT_TRUE(Stack(&update, *window.state, bundles).ok);
    for (size_t i = 0; i < bundles.size(); ++i) {
      const bool rejected = bundles[i]->status == VisualUpdate::kStatusSlidingWindowRejected;
      (moved[i] ? outliers : inliers) += 1;
      (moved[i] ? outliers_rejected : inliers_rejected) += rejected;
      // A rejection clears the use flag. It is set again so that the second pass below really
      // processes the tracks the first one turned down.
      bundles[i]->use = true;
    }
    // The gate belongs to the first iteration. Even the tracks moved by 20 px must come through
    // this pass without a rejected status.
    ASSERT_TRUE(Stack(&update, *window.state, bundles, /*iteration=*/2).ok);
    for (const auto& b : bundles) {
      gated_on_second_iteration += b->status == VisualUpdate::kStatusSlidingWindowRejected;
    }
  }
  RecordProperty("outliers_rejected", outliers_rejected);
  RecordProperty("inliers_rejected", inliers_rejected);
  std::cout << "outliers rejected " << outliers_rejected << "/" << outliers << ", inliers rejected "
            << inliers_rejected << "/" << inliers << "\n";
  // Twenty runs of 50 tracks give 500 outliers and 500 inliers, so at least 475 outliers must be
  // rejected and between 10 and 50 inliers, around a nominal 25. The lower inlier bound matters
  // too: a gate that hardly ever rejects would be too loose.
  EXPECT_GE(outliers_rejected, 0.95 * outliers);
  EXPECT_GE(inliers_rejected, 0.02 * inliers);
  EXPECT_LE(inliers_rejected, 0.10 * inliers);
  EXPECT_EQ(gated_on_second_iteration, 0);
}

// Compares the update's structured products with plain dense ones for the same H and P. The
// measurement noise is whitened to one, hence the 1.0 added to the diagonal of S. Callers pass the
// update that stacked H, because its landmark bookkeeping describes where H is nonzero.
void ExpectDenseInnovation(const VisualUpdate& update, const RowMajorMatrix& H, int rows,
                           const ErrorCovariance& P) {
  const Eigen::MatrixXd Hm = H.topRows(rows);
  Eigen::MatrixXd M, S;
  update.ComputeInnovation(9, H.topRows(rows), P, &M, &S);
  const Eigen::MatrixXd M_dense = P * Hm.transpose();
  Eigen::MatrixXd S_dense = Hm * P * Hm.transpose();
  S_dense.diagonal().array() += 1.0;
  EXPECT_LT(RelativeError(M, M_dense), 1e-12);
  // Only the lower triangle of S is compared, so the upper one must not be relied on by code that
  // uses ComputeInnovation.
  const Eigen::MatrixXd lower = S.triangularView<Eigen::Lower>();
  const Eigen::MatrixXd lower_dense = S_dense.triangularView<Eigen::Lower>();
  EXPECT_LT(RelativeError(lower, lower_dense), 1e-12);
}

TEST(VisualUpdateTest, InnovationEqualsTheDenseProducts) {
  for (bool time_terms : {false, true}) {
    SCOPED_TRACE(time_terms ? "time terms" : "no time terms");
    Options options{/*cameras=*/2};
    options.estimate_time_offset = time_terms;
    options.readout_time = time_terms ? 0.01 : 0.0;
    Window window(options);
    window.state->time_offset.t_s = time_terms ? 0.008 : 0.0;
    std::mt19937 rng(5);
    AddSlamLandmark(window, window.points[3], 21);
    AddSlamLandmark(window, window.points[8], 22);
    ObservationVector bundles = {SlamTrack(window, window.points[3], 21, {0, 1}),
                                 SlamTrack(window, window.points[8], 22, {0})};
    // Each track spans three keyframes in two cameras, which gives 12 rows before and 9 after
    // elimination. Alternating the start slot varies which clone columns are filled.
    for (int i = 0; i < 8; ++i) {
      bundles.push_back(window.Track(window.points[10 + i], window.Slots(i % 2, 3), {0, 1}));
    }
    for (auto& b : bundles) Window::FillPoses(*window.state, b.get());
    *window.state->covariance = RandomCovariance(&rng);
    VisualUpdate update = TemporalUpdate(window, TemporalMeasurementDimension(2));
    const Stacked s = Stack(&update, *window.state, bundles);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(update.landmark_update_info().size(), 2u);
    // With a time offset and readout time, a SLAM observation also depends on keyframes next to
    // its own. Their columns must be listed, or the structured product would leave out part of H.
    if (time_terms) {
      EXPECT_FALSE(update.landmark_update_info()[0].neighbour_keyframe_columns.empty());
    }
    ExpectDenseInnovation(update, s.H, s.rows, *window.state->covariance);

    // Map rows.
    VisualUpdate map(false, true, time_terms, window.Config(), "map", window.cameras, 8.4);
    map.set_max_dim_of_measurement_information(kMapMeasurementDimension);
    ObservationVector map_bundles;
    for (int i = 0; i < 6; ++i) {
      auto b = window.Track(window.points[20 + i], window.Slots(i % 3, 2), {0, 1},
                            ObservationBundle::kMapLandmark);
      // The map position is the very point the track was generated from, so the residuals stay
      // consistent with the geometry.
      b->map_landmark_position = window.points[20 + i];
      Window::FillPoses(*window.state, b.get());
      map_bundles.push_back(b);
    }
    const Stacked m = Stack(&map, *window.state, map_bundles);
    ASSERT_TRUE(m.ok);
    ExpectDenseInnovation(map, m.H, m.rows, *window.state->covariance);
  }
}

// Tracks last seen in the newest and in older keyframes, ordered by recency, with an EKF-SLAM
// landmark at the top.
ObservationVector StaircaseBundles(const Window& window, double noise_sigma, std::mt19937* rng) {
  // This adds landmark 31 to the window's state even though the window is const, so it is meant to
  // run once per window. Points 0 to 42 are used, and the window has to provide at least 43.
  AddSlamLandmark(window, window.points[0], 31);
  ObservationVector bundles = {SlamTrack(window, window.points[0], 31, {0})};
  std::normal_distribution<double> noise(0.0, noise_sigma);
  // The three groups of 14 tracks have 5, 4 and 3 observations and leave 7, 5 and 3 rows each.
  // With the two SLAM rows that is at most 2 + 98 + 70 + 42 = 212 rows, fewer when the gate
  // rejects some. The order of the groups gives the stack the staircase shape that the structured
  // compression uses.
  for (int skip = 0; skip < 3; ++skip) {
    for (int i = 0; i < 14; ++i) {
      auto b = window.Track(window.points[1 + skip * 14 + i], window.Slots(skip, 5 - skip), {0});
      for (auto& z : b->image_measurement) z += Eigen::Vector2d(noise(*rng), noise(*rng));
      Window::FillPoses(*window.state, b.get());
      bundles.push_back(b);
    }
  }
  return bundles;
}

TEST(MeasurementCompressionTest, BothQrVariantsKeepTheNormalEquations) {
  for (bool time_terms : {false, true}) {
    SCOPED_TRACE(time_terms ? "time terms" : "no time terms");
    Options options{/*cameras=*/1};
    options.estimate_time_offset = time_terms;
    options.readout_time = time_terms ? 0.01 : 0.0;
    Window window(options);
    window.state->time_offset.t_s = time_terms ? 0.008 : 0.0;
    ASSERT_GE(window.points.size(), 45u);
    std::mt19937 rng(2);
    VisualUpdate update = TemporalUpdate(window, /*dimension=*/1000);
    const Stacked raw = Stack(&update, *window.state, StaircaseBundles(window, 0.8, &rng));
    ASSERT_TRUE(raw.ok);
    const int c = update.number_of_compressed_measurement();
    const int b = raw.rows;
    // The single SLAM observation gives two rows. They reach into the landmark columns from 58 on,
    // so compression, which works on columns 9 to 57, has to start below them.
    ASSERT_EQ(c, 2);
    const std::vector<int> accumulated = update.accumulated_measurement_per_clone();
    ASSERT_GE(accumulated.back() - accumulated.front(), 36);
    const Eigen::MatrixXd A = raw.H.block(c, 9, b - c, 49);
    const Eigen::VectorXd r = raw.res.segment(c, b - c);
    // With unit noise, A^T * A and A^T * r are all the filter draws from these rows. An orthogonal
    // rotation to a triangular R preserves both, whatever signs or row order a QR variant
    // produces, so they are compared instead of R itself.
    const Eigen::MatrixXd AtA = A.transpose() * A;
    const Eigen::VectorXd Atr = A.transpose() * r;

    RowMajorMatrix H1 = raw.H;
    Eigen::VectorXd r1 = raw.res;
    CompressRowsStructured(accumulated, window.newest, time_terms, c, b, &H1, &r1);
    RowMajorMatrix H2 = raw.H;
    Eigen::VectorXd r2 = raw.res;
    CompressRowsPlain(c, b, &H2, &r2);
    for (const auto* pair : {&H1, &H2}) {
      const RowMajorMatrix& Hc = *pair;
      const Eigen::VectorXd& rc = pair == &H1 ? r1 : r2;
      const Eigen::MatrixXd R = Hc.block(c, 9, 49, 49);
      EXPECT_LT(RelativeError(R.transpose() * R, AtA), 1e-9);
      EXPECT_LT(RelativeError(R.transpose() * rc.segment(c, 49), Atr), 1e-9);
      // Everything below the 49 triangular rows must vanish, since those rows are the ones that
      // get cut off.
      EXPECT_LT(Hc.block(c + 49, 9, b - c - 49, 49).cwiseAbs().maxCoeff(),
                1e-9 * A.cwiseAbs().maxCoeff());
      EXPECT_EQ(Hc.topRows(c), raw.H.topRows(c));
    }

    // Through the update with d = 49.
    update.set_max_dim_of_measurement_information(49);
    RowMajorMatrix H3 = raw.H;
    Eigen::VectorXd r3 = raw.res;
    // The row count goes in as the stacked total and comes back as the number kept. Trimming can
    // bring it below c + 49, so the blocks below are sized from the returned value.
    int rows = b;
    ASSERT_TRUE(update.CompressMeasurement(*window.state, &rows, &H3, &r3));
    EXPECT_LE(rows, c + 49);
    const Eigen::MatrixXd R3 = H3.block(c, 9, rows - c, 49);
    EXPECT_LT(RelativeError(R3.transpose() * R3, AtA), 1e-9);
    EXPECT_LT(RelativeError(R3.transpose() * r3.segment(c, rows - c), Atr), 1e-9);
  }
}

TEST(MeasurementCompressionTest, FilterDimensionLosesNothing) {
  Window window(Options{/*cameras=*/1});
  std::mt19937 rng(4);
  const ObservationVector bundles = StaircaseBundles(window, 0.8, &rng);
  const int d = TemporalMeasurementDimension(1);

  VisualUpdate update = TemporalUpdate(window, 1000);
  const Stacked raw = Stack(&update, *window.state, CopyBundles(bundles));
  ASSERT_TRUE(raw.ok);
  const int c = update.number_of_compressed_measurement();
  const std::vector<int>& accumulated = update.accumulated_measurement_per_clone();
  ASSERT_GE(accumulated.back() - accumulated.front(), 36);  // the structured variant
  RowMajorMatrix H = raw.H;
  Eigen::VectorXd r = raw.res;
  CompressRowsStructured(update.accumulated_measurement_per_clone(), window.newest, false, c,
                         raw.rows, &H, &r);
  // Rows past c + d have to be numerically zero in the fully rotated stack; this is what allows
  // the filter to keep just d rows below the SLAM part.
  for (int i = c + d; i < raw.rows; ++i) EXPECT_LE(H.block(i, 9, 1, 49).norm(), 1e-7) << i;

  // Update modifies the state it is given, so each variant starts from its own copy of the state
  // and of the bundles.
  auto compressed_state = std::make_unique<VioState>(*window.state);
  auto light_state = std::make_unique<VioState>(*window.state);
  VisualUpdate compressed = TemporalUpdate(window, d);
  LightVisualUpdate light(true, false, false, window.Config(), "light", window.cameras, 0.8);
  light.set_max_dim_of_measurement_information(d);
  ObservationVector first = CopyBundles(bundles), second = CopyBundles(bundles);
  compressed.SetObservations(&first);
  light.SetObservations(&second);
  Eigen::VectorXd delta_compressed, delta_light;
  ASSERT_TRUE(compressed.Update(&compressed_state, &delta_compressed));
  ASSERT_TRUE(light.Update(&light_state, &delta_light));
  // Two zero corrections would also agree, so the reference must first be shown to move the state.
  EXPECT_GT(delta_light.norm(), 0.0);
  EXPECT_LT(RelativeError(delta_compressed, delta_light), 1e-9);
  const Eigen::MatrixXd P_compressed = *compressed_state->covariance;
  const Eigen::MatrixXd P_light = *light_state->covariance;
  EXPECT_LT(RelativeError(P_compressed, P_light), 1e-9);
}

TEST(MeasurementCompressionTest, RowsThatFitAndTrimming) {
  Window window(Options{/*cameras=*/1});
  VisualUpdate update = TemporalUpdate(window, 35);
  // b = c + d: untouched.
  RowMajorMatrix H = RowMajorMatrix::Random(40, kErrorStateSize);
  Eigen::VectorXd r = Eigen::VectorXd::Random(40);
  const RowMajorMatrix H0 = H;
  // Nothing has been stacked, so c is 0 and the 35 valid rows equal the dimension exactly. The
  // remaining five rows of the matrix are spare storage.
  int rows = 35;
  EXPECT_TRUE(update.CompressMeasurement(*window.state, &rows, &H, &r));
  EXPECT_EQ(rows, 35);
  EXPECT_EQ(H, H0);

  struct Case {
    int last_row_above;  // -1: none
    bool ok;
    int rows;
  };
  // For 5, rows 0 to 5 hold a 1.0 and row 6 only 1e-8, so trimming ten rows leaves six. With a
  // single significant row, or none, trimming reports failure, and the count is then not checked.
  for (const Case& c : {Case{5, true, 6}, Case{0, false, 0}, Case{-1, false, 0}}) {
    RowMajorMatrix T = RowMajorMatrix::Zero(10, kErrorStateSize);
    for (int i = 0; i <= c.last_row_above; ++i) T(i, 9 + i) = 1.0;
    T(c.last_row_above + 1, 20) = 1e-8;  // below the tolerance
    int valid = 10;
    EXPECT_EQ(TrimCompressedRows(T, 10, &valid), c.ok) << c.last_row_above;
    if (c.ok) EXPECT_EQ(valid, c.rows);
  }
}

TEST(VisualUpdateTest, RecordUsedLandmarksKeepsTheUsedLinearizationPoints) {
  Window window(Options{/*cameras=*/2});
  AddSlamLandmark(window, window.points[0], 40);
  auto slam = SlamTrack(window, window.points[0], 40, {0, 1});
  auto stereo = window.Track(window.points[1], window.Slots(0, 3), {0, 1});
  stereo->id = 41;
  auto first = window.Track(window.points[2], window.Slots(0, 3), {0});
  first->id = 42;
  auto second = window.Track(window.points[3], window.Slots(0, 3), {1});
  second->id = 43;
  second->image_measurement[1] += Eigen::Vector2d(80.0, 0.0);  // rejected
  auto map =
      window.Track(window.points[4], window.Slots(0, 2), {0}, ObservationBundle::kMapLandmark);
  map->id = 44;
  // An unused map bundle counts as processed but must not show up among the used features or the
  // stored points.
  map->use = false;
  VisualUpdate update = TemporalUpdate(window);
  // Landmark 43 already has a stored point. Its track is rejected in this update, so the old entry
  // must be dropped instead of being kept with a higher age.
  update.inverse_depth_linearization_points[43].age = 3;
  ASSERT_TRUE(Stack(&update, *window.state, {slam, stereo, first, second}).ok);
  // The map bundle joins after stacking, so it affects only the bookkeeping and not the rows of
  // the temporal update.
  ObservationVector with_map = {slam, stereo, first, second, map};
  update.SetObservations(&with_map);
  const FeatureUsageCounters counters = update.RecordUsedLandmarks();
  EXPECT_EQ(counters.processed_features.all, 5);
  // Used are the SLAM, stereo and first-camera tracks, with 1 * 2, 3 * 2 and 3 observations. The
  // rejected second-camera track and the map bundle raise only the processed count, to five.
  EXPECT_EQ(counters.used_features.all, 3);
  EXPECT_EQ(counters.used_features.stereo, 2);
  EXPECT_EQ(counters.used_features.first_camera, 1);
  EXPECT_EQ(counters.processed_features.second_camera, 1);
  EXPECT_EQ(counters.used_observations.all, 2 + 6 + 3);
  const LinearizationPointMap& points = update.inverse_depth_linearization_points;
  ASSERT_EQ(points.size(), 3u);
  EXPECT_TRUE(points.at(40).is_slam_landmark);
  EXPECT_FALSE(points.at(41).is_slam_landmark);
  EXPECT_EQ(points.at(42).age, 0);
  EXPECT_EQ(points.count(43), 0u);
  update.ClearObservationUseFlags();
  for (const auto& b : update.Observations()) EXPECT_FALSE(b->use);
}

TEST(VisualUpdateTest, SecondUpdateWithoutObservationsFails) {
  Window window(Options{/*cameras=*/1});
  VisualUpdate update = MakeTemporalVisualUpdate(window.Config(), window.cameras, false);
  update.set_max_dim_of_measurement_information(TemporalMeasurementDimension(1));
  ObservationVector bundles;
  for (int i = 0; i < 5; ++i) {
    bundles.push_back(window.Track(window.points[i], window.Slots(0, 4), {0}));
  }
  update.SetObservations(&bundles);
  Eigen::VectorXd delta;
  ASSERT_TRUE(update.Update(&window.state, &delta));
  // Capturing starts after the successful update, so the log holds just what the second call
  // writes. That call gets no new SetObservations and has to fail, because the first one used up
  // the bundles.
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(update.Update(&window.state, &delta));
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, kLogError,
      "Temporary visual feature update invalid measurements for visual update."));
}

TEST(VisualUpdateDeathTest, DimensionMustBeSet) {
  Window window(Options{/*cameras=*/1});
  // The factory is called directly because TemporalUpdate sets the dimension, which would hide the
  // check. Reading the dimension before it is set ends the process.
  const VisualUpdate update = MakeTemporalVisualUpdate(window.Config(), window.cameras, false);
  EXPECT_DEATH(update.MaxDimOfMeasurementInformation(),
               "max_dim_of_measurement_information_ has not been set.");
}

TEST(VisualUpdateTest, RowsAllocatedForTheLargestUpdate) {
  const FilterConfig config = CreateFilterConfigFromFlags();
  const auto camera = geometry_toolbox::MakeDistortionLUT(Eigen::VectorXd::Ones(7));
  // Both entries share one camera model; the expected sizes depend on how many cameras there are.
  // A second camera adds 510 rows to either kind of update: 870 - 360 and 1023 - 513. Callers size
  // H and the residual from max_rows, so a value that is too small would let stacking run past the
  // buffers.
  const CameraModels one = {camera}, two = {camera, camera};
  EXPECT_EQ(MakeTemporalVisualUpdate(config, one, false).max_rows(), 360);
  EXPECT_EQ(MakeTemporalVisualUpdate(config, two, false).max_rows(), 870);
  EXPECT_EQ(MakeMapVisualUpdate(config, one, false).max_rows(), 513);
  EXPECT_EQ(MakeMapVisualUpdate(config, two, false).max_rows(), 1023);
}

}  // namespace
}  // namespace visual_inertial_odometry
