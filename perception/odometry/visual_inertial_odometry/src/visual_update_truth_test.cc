// The visual updates on the synthetic world: corrections towards the truth, the map path's
// observability projection and noise, and the light filter's block update.

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <cmath>
#include <random>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/feature_projection.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/light_block_update.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_bookkeeping.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"
#include "perception/odometry/visual_inertial_odometry/testing/visual_update_test_window.h"
#include "testing/log_lines.h"
#include "testing/synthetic/generator.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ErrorCovariance;
using engine_data::kErrorStateSize;
using engine_data::VioState;
using geometry_toolbox::QuaternionInverse;
using geometry_toolbox::QuaternionMultiplication;
using geometry_toolbox::QuaternionToRotationMatrix;
using RowMajorMatrix = FilterUpdateBase::RowMajorMatrix;
using test_window::CopyBundles;
using test_window::Options;
using test_window::Window;

// The log priority the captured line must carry; on Android 4 is the INFO level.
constexpr int kLogInfo = 4;

// Angle in radians of the rotation that takes b to a: the product a * b^-1 is that rotation, and
// the norm of its rotation vector is the angle whatever the axis. It is zero when both are the
// same attitude.
double AngleBetween(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  return QuaternionToRotationVector(QuaternionMultiplication(a, QuaternionInverse(b))).norm();
}

// Overwrites the 6x6 diagonal block of one clone, rotation first and position second, from
// standard deviations in radians and metres. The cross terms with the other states stay as they
// are, so a caller that widens a clone this way keeps its old correlations.
void SetKeyframeCovariance(VioState* state, int slot, double rotation_sigma,
                           double position_sigma) {
  Eigen::Matrix<double, 6, 1> diagonal;
  diagonal << Eigen::Vector3d::Constant(rotation_sigma * rotation_sigma),
      Eigen::Vector3d::Constant(position_sigma * position_sigma);
  const int index = state->keyframes.CovarianceIndex(slot);
  state->covariance->block<6, 6>(index, index) = diagonal.asDiagonal();
}

// Only the newest clone is moved off the truth and only its prior is widened, so the one update
// has to put the correction there. The order matters: the tracks are made and triangulated while
// the clone is still right, and it is disturbed afterwards.
TEST(VisualUpdateTruthTest, TemporalUpdatePullsTheNewestCloneToTheTruth) {
  Options options{/*cameras=*/1};
  options.use_oc_constraints = true;
  options.keyframe_sigma = 1e-4;
  Window window(options);
  ASSERT_GE(window.points.size(), 50u);
  VioState& state = *window.state;
  // Variances in columns 16 to 27 shrink by 1e4, standard deviations by 100, so that the update
  // cannot explain the residuals by moving these states instead of the clone.
  state.covariance->block(16, 16, 12, 12) *= 1e-4;
  ObservationVector bundles;
  // The index spreads 50 picks evenly over the list: with 120 points, i = 1 takes point 2 and i =
  // 49 takes point 117. The size check above keeps the picks distinct.
  for (int i = 0; i < 50; ++i) {
    bundles.push_back(
        window.Track(window.points[i * window.points.size() / 50], window.Slots(0, 5), {0}));
  }
  // The linearisation points the filter keeps from earlier frames: triangulated at the clones
  // before the newest one went astray.
  ASSERT_EQ(RetriangulateBundles(state, &bundles), 0);
  // The truth is copied by value, because the clone is changed below through a reference into the
  // same state.
  const Eigen::Vector4d true_q = state.keyframes[window.newest].orientation;
  const Eigen::Vector3d true_p = state.keyframes[window.newest].position;
  engine_data::KeyframeState& newest = state.keyframes[window.newest];
  // One degree about a skew axis, multiplied from the left, so AngleBetween against true_q returns
  // exactly this rotation's angle.
  newest.orientation = QuaternionMultiplication(
      RotationVectorToQuaternion(Eigen::Vector3d(1.0, -0.5, 0.3).normalized() * M_PI / 180.0),
      true_q);
  newest.position = true_p + Eigen::Vector3d(0.03, -0.03, 0.028);  // 5 cm
  // The propagated pose gets the same wrong value, so the two poses agree and this one gives the
  // update no hint of the truth.
  newest.propagated_orientation = newest.orientation;
  newest.propagated_position = newest.position;
  // The prior of 2 degrees and 10 cm is about twice the error of 1 degree and 5 cm, so the
  // disturbance is a plausible one for the filter.
  SetKeyframeCovariance(&state, window.newest, 2.0 * M_PI / 180.0, 0.1);
  // The tracks' landmarks as the filter would have them: triangulated at the estimated clones.

  const double rotation_before = AngleBetween(newest.orientation, true_q);
  const double position_before = (newest.position - true_p).norm();
  VisualUpdate update = MakeTemporalVisualUpdate(window.Config(), window.cameras, false);
  update.set_max_dim_of_measurement_information(TemporalMeasurementDimension(1));
  update.SetObservations(&bundles);
  Eigen::VectorXd delta;
  ASSERT_TRUE(update.Update(&window.state, &delta));
  // Update takes the address of the owning pointer and may put another object there, so the clone
  // is fetched again instead of being read through the earlier reference.
  const engine_data::KeyframeState& corrected = window.state->keyframes[window.newest];
  const double rotation_after = AngleBetween(corrected.orientation, true_q);
  const double position_after = (corrected.position - true_p).norm();
  // A tenth is left at most: 0.01745 rad must fall below 0.00175 rad, and 5.1 cm below 5.1 mm.
  EXPECT_LT(rotation_after, rotation_before / 10.0) << rotation_before << " " << rotation_after;
  EXPECT_LT(position_after, position_before / 10.0) << position_before << " " << position_after;
}

// A window with a map whose alignment is known. The constructor gives the state a slightly wrong
// alignment and a prior to match, while Bundle places the landmarks with the true one, so the
// error of the state's alignment is what shows up in the residuals.
struct MapScene {
  explicit MapScene(const Options& options) : window(options) {
    VioState& state = *window.state;
    state.gravity = Eigen::Vector3d(0.0, 0.0, -replay::DefaultGravity());
    true_q = RotationVectorToQuaternion(Eigen::Vector3d(0.05, -0.1, 0.4));
    true_p = Eigen::Vector3d(1.0, -2.0, 0.5);
    // The starting error is the rotation vector (0, 0.01, 0.03), about 1.8 degrees, and below it
    // an offset of about 14 cm.
    state.tarnel_T_vio.orientation = QuaternionMultiplication(
        RotationVectorToQuaternion(Eigen::Vector3d(0.0, 0.01, 0.03)), true_q);
    state.tarnel_T_vio.position = true_p + Eigen::Vector3d(0.1, -0.08, 0.05);
    state.tarnel_T_vio.second_orientation = state.tarnel_T_vio.orientation;
    state.tarnel_T_vio.second_position = state.tarnel_T_vio.position;
    Eigen::Matrix<double, 6, 1> diagonal;
    // Variances of 3.5 degrees, 0.0611 rad squared, and of 0.2 m. The starting error lies within
    // one standard deviation of both.
    diagonal << Eigen::Vector3d::Constant(0.0037315633923871803),
        Eigen::Vector3d::Constant(0.04000000000000001);
    // The alignment has state columns 10 to 15, rotation before position, which the order of the
    // diagonal has to follow.
    state.covariance->block<6, 6>(10, 10) = diagonal.asDiagonal();
  }

  // Tracks a point given in the window's frame and attaches its place in the map's frame, found
  // with the true alignment. A state holding exactly true_q and true_p therefore predicts what the
  // track saw.
  std::shared_ptr<ObservationBundle> Bundle(const Eigen::Vector3d& G_point,
                                            const std::vector<int>& slots) const {
    auto b = window.Track(G_point, slots, {0}, ObservationBundle::kMapLandmark);
    b->map_landmark_position = QuaternionToRotationMatrix(true_q) * G_point + true_p;
    return b;
  }

  Window window;
  // The true alignment takes a window point p to R(true_q) * p + true_p, so the window's origin
  // lands at (1, -2, 0.5) in the map.
  Eigen::Vector4d true_q;
  Eigen::Vector3d true_p;
};

// Two views of a wrong match that only a point at the lens explains: triangulated there, a
// centimetre of clone uncertainty would move it by radians and the gate would pass any residual.
TEST(VisualUpdateTruthTest, TriangulationDropsTracksNearerThanTheTrackerSearches) {
  Window window(Options{/*cameras=*/1});
  ASSERT_GE(window.points.size(), 1u);
  const VioState& state = *window.state;
  const std::vector<int> slots = window.Slots(0, 2);
  const engine_data::KeyframeState& base = state.keyframes[slots.front()];
  // The camera centre in the window's frame. A clone's orientation turns window vectors into the
  // clone's own frame, so its transpose brings the camera offset back before the position is
  // added.
  const Eigen::Vector3d G_p_C =
      base.position + QuaternionToRotationMatrix(base.orientation).transpose() *
                          state.GetCameraImuPosition(0);
  const Eigen::Vector3d ray = (window.points[0] - G_p_C).normalized();
  const struct {
    double range;  // m along the base camera's ray to a point on the room's surface
    // The first two ranges bracket the near limit without pinning its value. The third puts the
    // point back on window.points[0], an ordinary track that has to survive.
    bool kept;
  } cases[] = {{0.05, false}, {0.3, true}, {(window.points[0] - G_p_C).norm(), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Eigen::Vector3d G_point = G_p_C + c.range * ray;
    // Both clones must see the point first, otherwise a drop could come from a failed projection
    // and say nothing about the range.
    for (int slot : slots) {
      Eigen::Vector2d pixel;
      ASSERT_TRUE(window.ProjectClone(state, slot, 0, G_point, &pixel));
    }
    ObservationVector bundles = {window.Track(G_point, slots, {0})};
    // Set beforehand, so that a cleared flag can only come from the call below, which also returns
    // the number of dropped tracks.
    bundles[0]->use = true;
    EXPECT_EQ(RetriangulateBundles(state, &bundles), c.kept ? 0 : 1);
    EXPECT_EQ(bundles[0]->use, c.kept);
  }
}

// The alignment starts about 1.8 degrees and 14 cm off, and one update over 40 landmarks must
// shrink both errors. No factor is demanded here, unlike in the temporal test.
TEST(MapUpdateTest, KnownAlignmentIsPulledTowardsTheTruth) {
  Options options{/*cameras=*/1};
  options.use_oc_constraints = false;
  options.keyframe_sigma = 1e-4;
  MapScene scene(options);
  Window& window = scene.window;
  ObservationVector bundles;
  for (int i = 0; i < 40; ++i) {
    bundles.push_back(
        scene.Bundle(window.points[i * window.points.size() / 40], window.Slots(0, 2)));
  }
  const VioState& state = *window.state;
  const double rotation_before = AngleBetween(state.tarnel_T_vio.orientation, scene.true_q);
  const double position_before = (state.tarnel_T_vio.position - scene.true_p).norm();
  VisualUpdate update = MakeMapVisualUpdate(window.Config(), window.cameras, false);
  update.set_max_dim_of_measurement_information(kMapMeasurementDimension);
  update.SetObservations(&bundles);
  Eigen::VectorXd delta;
  ASSERT_TRUE(update.Update(&window.state, &delta));
  const double rotation_after = AngleBetween(window.state->tarnel_T_vio.orientation, scene.true_q);
  const double position_after = (window.state->tarnel_T_vio.position - scene.true_p).norm();
  EXPECT_LT(rotation_after, rotation_before) << rotation_before << " " << rotation_after;
  EXPECT_LT(position_after, position_before) << position_before << " " << position_after;
}

// Rows of one pass over the bundles, over state columns 10-57.
Eigen::MatrixXd ObservableBlockRows(VisualUpdate* update, const VioState& state,
                                    ObservationVector* bundles) {
  // The limit and the bundles go in before max_rows() is asked, since its answer sizes both
  // buffers.
  update->set_max_dim_of_measurement_information(1000);
  update->SetObservations(bundles);
  RowMajorMatrix H = RowMajorMatrix::Zero(update->max_rows(), kErrorStateSize);
  Eigen::VectorXd res = Eigen::VectorXd::Zero(update->max_rows());
  int rows = 0;
  EXPECT_TRUE(update->ComputeJacobianAndResidual(state, 1, &H, &res, &rows));
  // Only the filled rows are copied out. Column 0 of the result is state column 10, so the
  // alignment sits in columns 0 to 5 of the block.
  return H.block(0, 10, rows, 48);
}

// The unobservable directions are the null space of the real measurement Jacobians (temporal
// after the landmark is eliminated, and mapped through the map alignment), so projecting onto
// the observable subspace leaves those Jacobians as they are.
TEST(MapUpdateTest, UnobservableDirectionsAreTheNullSpaceOfTheJacobians) {
  for (const int cameras : {1, 2}) {
    SCOPED_TRACE(cameras);
    Options options{cameras};
    options.use_oc_constraints = false;
    MapScene scene(options);
    Window& window = scene.window;
    VioState& state = *window.state;
    // Removes the scene's disturbance from both poses, so that the map landmarks, carried back
    // through the alignment, fall on the very points that were tracked.
    state.tarnel_T_vio.orientation = state.tarnel_T_vio.second_orientation = scene.true_q;
    state.tarnel_T_vio.position = state.tarnel_T_vio.second_position = scene.true_p;
    // Each column is one direction in the state, with 48 rows that line up with the columns
    // ObservableBlockRows returns.
    const Eigen::MatrixXd N = UnobservableDirections(state);

    ObservationVector map_bundles, temporal_bundles;
    for (int i = 0; i < 10; ++i) {
      // Map tracks take points 0, 3, 6 and so on, and temporal tracks the next one along, so the
      // two kinds share no landmark. The remainder varies which clones see the map points.
      map_bundles.push_back(scene.Bundle(window.points[3 * i], window.Slots(i % 4, 2)));
      temporal_bundles.push_back(window.Track(window.points[3 * i + 1], window.Slots(0, 5), {0}));
    }
    // Temporal tracks need a triangulated landmark to be linearised at, while map tracks bring
    // their position with them.
    ASSERT_EQ(RetriangulateBundles(state, &temporal_bundles), 0);
    // Copied before the first pass, so the constrained update below starts from bundles no other
    // update has handled.
    ObservationVector constrained_bundles = CopyBundles(map_bundles);
    VisualUpdate map_update = MakeMapVisualUpdate(window.Config(), window.cameras, false);
    VisualUpdate temporal_update =
        MakeTemporalVisualUpdate(window.Config(), window.cameras, false);
    for (const Eigen::MatrixXd& block :
         {ObservableBlockRows(&map_update, state, &map_bundles),
          ObservableBlockRows(&temporal_update, state, &temporal_bundles)}) {
      ASSERT_GT(block.rows(), 0);
      // The bound scales with the largest Jacobian entry, so it does not depend on the units or on
      // the noise the rows are divided by.
      EXPECT_LT((block * N).cwiseAbs().maxCoeff(), 1e-9 * block.cwiseAbs().maxCoeff());
      Eigen::MatrixXd projected = block;
      ASSERT_TRUE(ProjectToObservableSubspace(state, &projected));
      EXPECT_LT((projected - block).cwiseAbs().maxCoeff(), 1e-9 * block.cwiseAbs().maxCoeff());
    }

    // With the constraints on, the map rows come out projected, and the alignment stays seen.
    FilterConfig config = window.Config();
    config.use_oc_constraints = true;
    VisualUpdate constrained = MakeMapVisualUpdate(config, window.cameras, false);
    const Eigen::MatrixXd block = ObservableBlockRows(&constrained, state, &constrained_bundles);
    ASSERT_GT(block.rows(), 0);
    EXPECT_LT((block * N).cwiseAbs().maxCoeff(), 1e-9 * block.cwiseAbs().maxCoeff());
    // Rows with an all-zero alignment part could pass the null space check too; this makes sure
    // that the projection has not wiped it out.
    EXPECT_GT(block.middleCols(0, 6).cwiseAbs().maxCoeff(), 0.0);
  }
}

TEST(MapUpdateTest, NoiseAndRejections) {
  MapScene scene(Options{/*cameras=*/1});
  Window& window = scene.window;
  // With the alignment at the truth the residual holds just the pixel error added by hand below.
  window.state->tarnel_T_vio.orientation = scene.true_q;
  window.state->tarnel_T_vio.position = scene.true_p;
  FilterConfig config = window.Config();
  EXPECT_DOUBLE_EQ(MakeMapVisualUpdate(config, window.cameras, false).sigma(), 1.2);
  // Without the landmarks' covariances a flat pixel noise seven times the tracker's.
  config.use_landmark_covariance_SBR = false;
  EXPECT_DOUBLE_EQ(MakeMapVisualUpdate(config, window.cameras, false).sigma(), 8.4);
  // Returns the whitened residual of one pass under a given configuration. It works on a copy, so
  // the same bundles can be run again with other settings.
  auto rows_of = [&](const FilterConfig& c, const ObservationVector& bundles) {
    VisualUpdate update = MakeMapVisualUpdate(c, window.cameras, false);
    update.set_max_dim_of_measurement_information(1000);
    ObservationVector copy = CopyBundles(bundles);
    update.SetObservations(&copy);
    Eigen::VectorXd res = Eigen::VectorXd::Zero(update.max_rows());
    RowMajorMatrix H = RowMajorMatrix::Zero(update.max_rows(), kErrorStateSize);
    int rows = 0;
    EXPECT_TRUE(update.ComputeJacobianAndResidual(*window.state, 1, &H, &res, &rows));
    // The conversion makes a vector of its own; a bare head() would be an expression referring to
    // the local res after it is gone.
    return Eigen::VectorXd(res.head(rows));
  };
  ObservationVector bundles = {scene.Bundle(window.points[0], window.Slots(0, 2))};
  bundles[0]->image_measurement[0] += Eigen::Vector2d(3.0, -2.0);
  const Eigen::VectorXd flat = rows_of(config, bundles);
  config.use_landmark_covariance_SBR = true;
  // A zero landmark covariance adds no noise, so the two configurations should differ just in
  // their pixel sigma.
  bundles[0]->landmark_covariance.setZero();
  const Eigen::VectorXd with_covariance = rows_of(config, bundles);
  ASSERT_EQ(flat.size(), 4);
  // Two views with two coordinates each give the four rows, and the first one is the 3 pixel error
  // over sigma.
  EXPECT_NEAR(flat(0), 3.0 / 8.4, 1e-6);
  // Multiplying by sigma gives pixels again: 3 / 1.2 = 2.5 and 3 / 8.4 = 0.357 both return to 3.
  EXPECT_LT((with_covariance * 1.2 - flat * 8.4).cwiseAbs().maxCoeff(), 1e-12);

  // A landmark 4 cm in front of the newest camera: rejected; with nothing left the update fails
  // and changes nothing.
  const VioState& state = *window.state;
  const engine_data::KeyframeState& newest = state.keyframes[window.newest];
  const Eigen::Matrix3d G_R_I = QuaternionToRotationMatrix(newest.orientation).transpose();
  const Eigen::Matrix3d I_R_C = QuaternionToRotationMatrix(state.GetCameraImuOrientation(0));
  // The point lies on the optical axis: 4 cm in the camera's frame is turned into the clone's
  // frame, shifted by the camera offset, then turned and moved into the window's frame.
  const Eigen::Vector3d G_point =
      newest.position +
      G_R_I * (state.GetCameraImuPosition(0) + I_R_C * Eigen::Vector3d(0.0, 0.0, 0.04));
  auto close = scene.Bundle(G_point, {window.newest});
  close->image_measurement[0] = Eigen::Vector2d(160.0, 120.0);
  ObservationVector only_close = {close};
  VisualUpdate update = MakeMapVisualUpdate(window.Config(), window.cameras, false);
  update.set_max_dim_of_measurement_information(kMapMeasurementDimension);
  update.SetObservations(&only_close);
  // The checks after the failed update compare against this copy, so it has to own its covariance
  // and not share the state's.
  const VioState before(state);
  // The capture has to be in place before Update runs, as it is the update that logs the line.
  android_stand_in::ScopedLogCapture capture;
  Eigen::VectorXd delta;
  EXPECT_FALSE(update.Update(&window.state, &delta));
  EXPECT_EQ(close->status, VisualUpdate::kStatusMapRejected);
  EXPECT_TRUE(testing::LoggedExactly(&capture, kLogInfo,
                                     "VIO Euclidean update: Do not have any valid measurement."));
  EXPECT_EQ(*window.state->covariance, *before.covariance);
  EXPECT_EQ(window.state->tarnel_T_vio.position, before.tarnel_T_vio.position);
  EXPECT_EQ(window.state->keyframes[window.newest].position,
            before.keyframes[window.newest].position);
}

// Checks the block update against the plain Kalman correction worked out densely from the same
// rows. On the listed blocks the two must agree, elsewhere the correction must be exactly zero,
// and the covariance must not change.
TEST(LightBlockUpdateTest, CompressesOverTheListedColumnsAndCorrectsOnlyTheListedBlocks) {
  Window window(Options{/*cameras=*/1});
  std::mt19937 rng(8);
  std::normal_distribution<double> normal;
  // A * A^T correlates all the states and the added identity keeps the matrix positive definite.
  // Without correlations the velocity would get no correction from the clones.
  Eigen::MatrixXd A(kErrorStateSize, kErrorStateSize);
  for (int i = 0; i < A.size(); ++i) A.data()[i] = normal(rng);
  *window.state->covariance = 1e-5 * (A * A.transpose() / kErrorStateSize) +
                              1e-6 * Eigen::MatrixXd::Identity(kErrorStateSize, kErrorStateSize);
  const BlockList jacobian_blocks = {{KeyframeColumn(window.newest - 1), 6},
                                     {KeyframeColumn(window.newest), 6}};
  BlockList state_blocks = jacobian_blocks;
  // Columns 3 to 5 are the velocity. It is not among the Jacobian blocks, so its correction comes
  // through its covariance with the clones.
  state_blocks.emplace_back(3, 3);

  // Builds tracks that add up to exactly the wanted rows. A track of n views leaves 2n - 3 rows
  // once its landmark is eliminated: 7, 3 or 1 for five, three or two views. So 10 becomes 7 + 3,
  // and 100 becomes fourteen sevens and two ones.
  auto bundles_with_rows = [&](int rows) {
    ObservationVector bundles;
    int i = 0;
    for (; rows >= 7; rows -= 7) {
      bundles.push_back(window.Track(window.points[i++], window.Slots(0, 5), {0}));
    }
    for (; rows >= 3; rows -= 3) {
      bundles.push_back(window.Track(window.points[i++], window.Slots(0, 3), {0}));
    }
    for (; rows >= 1; rows -= 1) {
      bundles.push_back(window.Track(window.points[i++], window.Slots(0, 2), {0}));
    }
    // Pixel noise gives the residuals something to correct; the check for a correction above zero
    // depends on it.
    std::normal_distribution<double> noise(0.0, 0.5);
    for (auto& b : bundles) {
      for (auto& z : b->image_measurement) z += Eigen::Vector2d(noise(rng), noise(rng));
    }
    return bundles;
  };
  struct Case {
    int rows;
    bool compressed;
  };
  // The two clones have 12 columns together. Ten rows are already fewer and must stay untouched,
  // while a hundred must shrink to 12 or less.
  for (const Case& c : {Case{10, false}, Case{100, true}}) {
    SCOPED_TRACE(c.rows);
    const ObservationVector bundles = bundles_with_rows(c.rows);
    LightVisualUpdate light(true, false, false, window.Config(), "Light visual feature update",
                            window.cameras, 0.8);
    ObservationVector copy = CopyBundles(bundles);
    light.SetObservations(&copy);
    RowMajorMatrix H = RowMajorMatrix::Zero(light.max_rows(), kErrorStateSize);
    Eigen::VectorXd res = Eigen::VectorXd::Zero(light.max_rows());
    int rows = 0;
    ASSERT_TRUE(light.ComputeJacobianAndResidual(*window.state, 1, &H, &res, &rows));
    ASSERT_EQ(rows, c.rows);
    // Compression works in place, so the raw rows are kept for the comparison.
    const RowMajorMatrix H_raw = H;
    ASSERT_TRUE(CompressMeasurementInBlocks(light, jacobian_blocks, &rows, &H, &res));
    if (!c.compressed) {
      EXPECT_EQ(rows, c.rows);
      EXPECT_EQ(H, H_raw);
    } else {
      EXPECT_LE(rows, 12);
    }
    // The correction of the compressed rows, densely.
    const ErrorCovariance& P = *window.state->covariance;
    const Eigen::MatrixXd Hc = H.topRows(rows);
    // The rows are already divided by their sigma, so the measurement noise is the identity and
    // adds 1 to the diagonal.
    Eigen::MatrixXd S = Hc * P * Hc.transpose();
    S.diagonal().array() += 1.0;
    const Eigen::VectorXd dense = P * Hc.transpose() * S.ldlt().solve(res.head(rows));

    // Each case corrects its own copy, which leaves the window's state as the prior for the next
    // case and for the velocity check at the end.
    auto state = std::make_unique<VioState>(*window.state);
    const ErrorCovariance covariance_before = *state->covariance;
    LightVisualUpdate block_update(true, false, false, window.Config(),
                                   "Light visual feature update", window.cameras, 0.8);
    ObservationVector again = CopyBundles(bundles);
    block_update.SetObservations(&again);
    Eigen::VectorXd delta;
    ASSERT_TRUE(
        BlockRestrictedUpdate(&block_update, jacobian_blocks, state_blocks, state.get(), &delta));
    EXPECT_FALSE(block_update.has_observations());
    // Starts as the whole correction and has the listed blocks blanked one by one, so whatever is
    // left was written outside them.
    Eigen::VectorXd outside = delta;
    for (const auto& [first, width] : state_blocks) {
      EXPECT_LT((delta.segment(first, width) - dense.segment(first, width)).cwiseAbs().maxCoeff(),
                1e-9 * dense.cwiseAbs().maxCoeff());
      // Agreement alone would also hold if both corrections were zero.
      EXPECT_GT(delta.segment(first, width).cwiseAbs().maxCoeff(), 0.0);
      outside.segment(first, width).setZero();
    }
    EXPECT_EQ(outside.cwiseAbs().maxCoeff(), 0.0);
    EXPECT_TRUE(*state->covariance == covariance_before);
    // Velocity is corrected by plain addition, so the sum is expected to match exactly.
    EXPECT_EQ(state->inertial_state.velocity,
              window.state->inertial_state.velocity + delta.segment<3>(3));
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
