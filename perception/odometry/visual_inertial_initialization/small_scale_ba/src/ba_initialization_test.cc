// The initialiser's decisions, each table over the case that flips it: landmark counts, map
// landmarks, the reprojection and state checks, the problem's terms and options, and the seeding.

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization_flags.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization_helpers.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/src/ba_problem.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/testing/ba_test_window.h"
#include "testing/log_lines.h"
#include "testing/trajectory_evaluation.h"

namespace small_scale_ba {
namespace {

// Checks a visual-inertial initialiser by building synthetic keyframe windows from a motion
// emulator, changing one thing about them, and comparing the result with the emulator's truth, the
// returned verdict and captured log lines. Some tests run a whole attempt through Initialize;
// others call one stage directly, such as triangulation, seeding, problem building or the final
// checks. Windows are copied before they are altered, because the fixture's emulator is shared by
// its tests. Log texts are matched to the letter or by prefix, so rewording a message in the
// initialiser fails tests here. The three constants are Android log priorities.
constexpr int kInfo = 4, kWarning = 5, kError = 6;

using Frame = engine_data::FeatureTracksAndIMUMeasurements;

// A copy of the frame with only the tracks `keep` accepts, optionally seen by a second camera
// identical to the first.
std::shared_ptr<const Frame> Filtered(const Frame& frame, const std::function<bool(int)>& keep,
                                      bool stereo = false) {
  // Windows hold their frames through pointers to const, and several windows can point at the same
  // frame, so the filtering works on a copy and the caller's frame keeps its tracks.
  auto out = std::make_shared<Frame>(frame);
  engine_data::FeatureMeasurements& f = out->feature_measurements[0];
  engine_data::UndistortedFeatureMeasurements& u = out->undistorted_feature_measurements[0];
  std::vector<int32_t> ids;
  std::vector<Eigen::Index> columns;
  // Column k of both measurement matrices belongs to feature_ids[k], so the surviving column
  // numbers are remembered next to the ids. With ids {7, 3, 9} and 3 refused, ids becomes {7, 9}
  // and columns {0, 2}.
  for (size_t k = 0; k < f.feature_ids.size(); ++k) {
    if (keep(f.feature_ids[k])) {
      ids.push_back(f.feature_ids[k]);
      columns.push_back(static_cast<Eigen::Index>(k));
    }
  }
  // Initialising n from m serves to give it the same size; the loop below then writes every column
  // of both. If no track is kept, both have zero columns and the loop does not run.
  Eigen::Matrix2Xd m(2, static_cast<Eigen::Index>(columns.size())), n = m;
  for (size_t k = 0; k < columns.size(); ++k) {
    m.col(static_cast<Eigen::Index>(k)) = f.measurements.col(columns[k]);
    n.col(static_cast<Eigen::Index>(k)) = u.undistorted_measurements.col(columns[k]);
  }
  f.feature_ids = ids;
  f.measurements = m;
  u.undistorted_measurements = n;
  // The flags are rebuilt at the new length with each kept track marked valid, so a flag from the
  // source frame is not carried over. Leaving the old vector would put its entries out of step
  // with the shortened ids.
  u.valid_undistorted_measurements.assign(ids.size(), 1);
  // This comes after the filtering so that the second camera repeats the reduced tracks. The three
  // vectors are indexed by camera and have to grow together.
  if (stereo) {
    out->feature_measurements.push_back(out->feature_measurements[0]);
    out->undistorted_feature_measurements.push_back(out->undistorted_feature_measurements[0]);
    out->statistics.camera_motions.push_back(out->statistics.camera_motions[0]);
  }
  return out;
}

// Track ids seen in every keyframe of the window, in increasing order.
std::vector<int> CommonIds(const TrackMeasurements& tracks) {
  // Starts from the first keyframe's ids and strikes out those that another keyframe lacks, so
  // tracks must hold at least one frame. Tests take the first N entries of the result as a
  // repeatable choice of N fully observed landmarks.
  std::vector<int> common(tracks[0]->feature_measurements[0].feature_ids.begin(),
                          tracks[0]->feature_measurements[0].feature_ids.end());
  std::sort(common.begin(), common.end());
  for (const auto& frame : tracks) {
    std::set<int> ids(frame->feature_measurements[0].feature_ids.begin(),
                      frame->feature_measurements[0].feature_ids.end());
    // remove_if keeps the order of what it leaves, so the single sort above is enough for the
    // result to stay ascending.
    common.erase(std::remove_if(common.begin(), common.end(), [&](int id) { return !ids.count(id); }),
                 common.end());
  }
  return common;
}

// Fixture around one noise-free emulator, built once for the suite and read by the tests through
// const helpers. Tests that need noise, another motion or another seed build their own emulator
// instead of changing this one.
class BaInitializationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_vio::MotionTrackEmulatorOptions options;
    options.imu_noise = replay::NoisePreset::kClean;
    // With no pixel noise and a clean IMU the truth fits the measurements closely, which is what
    // allows bounds such as the 1e-6 on a localised position further down.
    options.pixel_sigma = 0.0;
    emulator_ = new testing_vio::MotionTrackEmulator(options);
  }
  static void TearDownTestSuite() { delete emulator_; }

  // Ten keyframes starting at emulator frame 15. The count is relied on elsewhere: the ten-entry
  // masks, the 9 inertial terms between neighbours, and the test that takes a track away from
  // keyframe 9.
  TestWindow Window() const { return MakeTestWindow(*emulator_, 15, 3, 10); }
  // Each call gives a fresh initialiser. That matters because one object carries results from
  // attempt to attempt, as the map consistency test shows.
  BundleAdjustmentInitializer Initializer() const {
    return BundleAdjustmentInitializer(MakeInitializationIntegrator(*emulator_->calibration_provider()),
                                       emulator_->calibration_provider(), {0});
  }
  // These two variances reappear in ProblemFixture, where the expected bias prior is computed from
  // them. Fields not set here keep their defaults, and pixel_sigma is overridden by the one test
  // that varies it.
  InitializerUncertainty Uncertainty() const {
    InitializerUncertainty u;
    u.gyro_bias_variance = 1e-4;
    u.accel_bias_variance = 1e-2;
    return u;
  }
  bool Run(BundleAdjustmentInitializer* initializer, const TestWindow& w) const {
    return initializer->Initialize(Uncertainty(), w.tracks, w.imu, w.mask, w.first_state,
                                   w.intrinsics, w.I_T_C);
  }
  // Puts each landmark at its true position with a variance of 1e-4, a sigma of 0.01 m per axis.
  // weigh_by_covariance is left at its default; tests about the odometry's own landmarks set it
  // themselves.
  MapLandmarks Map(const std::vector<int>& ids) const {
    MapLandmarks map;
    for (int id : ids) {
      map[id].position = emulator_->landmark(id);
      map[id].covariance = Eigen::Matrix3d::Identity() * 1e-4;
    }
    return map;
  }

  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so it is valid
  // just while this suite's tests run.
  static testing_vio::MotionTrackEmulator* emulator_;

 public:
  // Public because ExpectPrunedTo60 is a free function and cannot reach the protected pointer. It
  // dereferences the pointer, so it may be called only from within this suite's tests.
  static const testing_vio::MotionTrackEmulator& emulator() { return *emulator_; }
};

testing_vio::MotionTrackEmulator* BaInitializationTest::emulator_ = nullptr;

TEST_F(BaInitializationTest, SixteenLandmarksAreEnoughFifteenAreNot) {
  const TestWindow full = Window();
  const std::vector<int> common = CommonIds(full.tracks);
  // The iterator arithmetic below needs this many entries, so a window with too few common tracks
  // has to stop the test here.
  ASSERT_GE(common.size(), 16u);
  const struct {
    size_t landmarks;
    bool accepted;
  } cases[] = {{16, true}, {15, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.landmarks);
    // The ids come from CommonIds, so each kept track is seen in all ten keyframes. The number of
    // ids is then the number of landmarks, and no track is lost for being too short, which would
    // blur the step from 16 to 15.
    const std::set<int> keep(common.begin(), common.begin() + static_cast<long>(c.landmarks));
    TestWindow w = full;
    for (auto& frame : w.tracks) frame = Filtered(*frame, [&](int id) { return keep.count(id) > 0; });
    BundleAdjustmentInitializer initializer = Initializer();
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(Run(&initializer, w), c.accepted);
    // Comparing with !accepted also checks the accepted case: with 16 landmarks this message must
    // be absent, not merely ignored.
    EXPECT_EQ(testing::LoggedExactly(&capture, kError,
                                     "SSBA does not get enough landmarks. Found 15 < 16"),
              !c.accepted);
  }
}

TEST_F(BaInitializationTest, MapLandmarksAreCappedAtTheHundredSmallestIds) {
  const TestWindow w = Window();
  std::vector<int> ids(w.tracks[0]->feature_measurements[0].feature_ids.begin(),
                       w.tracks[0]->feature_measurements[0].feature_ids.end());
  std::sort(ids.begin(), ids.end());
  ASSERT_GE(ids.size(), 101u);
  // 100 sits at the cap and 101 one above it. Both must finish with 100 landmarks, so the second
  // round shows that the surplus one is dropped and the attempt still succeeds.
  for (size_t count : {100u, 101u}) {
    SCOPED_TRACE(count);
    BundleAdjustmentInitializer initializer = Initializer();
    initializer.SetMapLandmarks(Map(std::vector<int>(ids.begin(), ids.begin() + static_cast<long>(count))));
    EXPECT_TRUE(Run(&initializer, w));
    ASSERT_EQ(initializer.map_landmarks().size(), 100u);
    // The container is ordered by id, so rbegin is the largest id kept. ids[99] is the hundredth
    // smallest; had the cap dropped any id other than ids[100] in the second round, the largest
    // one left would be ids[100].
    EXPECT_EQ(initializer.map_landmarks().rbegin()->first, ids[99]);
    EXPECT_TRUE(initializer.map_landmarks_consistent());
  }
}

TEST_F(BaInitializationTest, MapConsistencyIsKeptUntilAnAttemptReachesTheMapCheck) {
  const TestWindow w = Window();
  std::vector<int> ids(w.tracks[0]->feature_measurements[0].feature_ids.begin(),
                       w.tracks[0]->feature_measurements[0].feature_ids.end());
  BundleAdjustmentInitializer initializer = Initializer();
  // Before a first attempt the verdict is false, so the true seen after the run below must have
  // come from that run.
  EXPECT_FALSE(initializer.map_landmarks_consistent());
  // Keyframe 0 must see at least 60 tracks for this range to exist; the cap test asserts 101 on
  // the same window. The ids are taken in the frame's own order, as sorting has no bearing here.
  initializer.SetMapLandmarks(Map(std::vector<int>(ids.begin(), ids.begin() + 60)));
  ASSERT_TRUE(Run(&initializer, w));
  EXPECT_TRUE(initializer.map_landmarks_consistent());
  EXPECT_TRUE(initializer.last_attempt_aligned());
  // An empty map means the second attempt has nothing to check for consistency. The earlier
  // verdict therefore stays true, while last_attempt_aligned and the velocity covariances follow
  // the latest attempt and are reset.
  initializer.SetMapLandmarks(MapLandmarks());
  ASSERT_TRUE(Run(&initializer, w));
  EXPECT_TRUE(initializer.map_landmarks_consistent());
  // The window that finished was not aligned: nothing may take it as continuing a frame.
  EXPECT_FALSE(initializer.last_attempt_aligned());
  EXPECT_TRUE(initializer.velocity_covariances().empty());
}

// An aligned window's velocities are known as well as the adjustment determined them: one
// symmetric positive covariance per keyframe, looser when the images are trusted less.
TEST_F(BaInitializationTest, AlignedWindowCarriesItsVelocityCovariances) {
  const TestWindow w = Window();
  std::vector<int> ids(w.tracks[0]->feature_measurements[0].feature_ids.begin(),
                       w.tracks[0]->feature_measurements[0].feature_ids.end());
  std::vector<double> traces;
  for (double pixel_sigma : {1.0, 4.0}) {
    SCOPED_TRACE(pixel_sigma);
    BundleAdjustmentInitializer initializer = Initializer();
    initializer.SetMapLandmarks(Map(std::vector<int>(ids.begin(), ids.begin() + 60)));
    InitializerUncertainty u = Uncertainty();
    u.pixel_sigma = pixel_sigma;
    ASSERT_TRUE(initializer.Initialize(u, w.tracks, w.imu, w.mask, w.first_state, w.intrinsics,
                                       w.I_T_C));
    ASSERT_TRUE(initializer.last_attempt_aligned());
    const std::vector<Eigen::Matrix3d>& c = initializer.velocity_covariances();
    ASSERT_EQ(c.size(), w.tracks.size());
    for (const Eigen::Matrix3d& v : c) {
      // Symmetry is checked separately, with a tolerance relative to the matrix's size, because
      // the eigenvalue solver below reads just one triangle and would accept a lopsided matrix.
      EXPECT_LT((v - v.transpose()).norm(), 1e-9 * v.norm());
      EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(v).eigenvalues().minCoeff(), 0.0);
    }
    // The trace is the sum of the three velocity variances, so one number per pixel sigma stands
    // for how loosely the first keyframe's velocity is known.
    traces.push_back(c.front().trace());
  }
  // Were the images alone to set the covariance, 4 times the sigma would mean 16 times the
  // variance. Terms that do not depend on pixel_sigma hold the growth back, so the bound asks for
  // just 1.5 times.
  EXPECT_GT(traces[1], 1.5 * traces[0]);
}

// A solve cut off by its iteration limit while it still descends is no start.
TEST_F(BaInitializationTest, AnAdjustmentCutOffWhileDescendingFailsUnlessTheWindowIsStill) {
  testing_vio::MotionTrackEmulatorOptions options;
  options.seed = 3;
  const testing_vio::MotionTrackEmulator noisy(options);
  for (const bool still : {false, true}) {
    SCOPED_TRACE(still ? "every keyframe still" : "moving");
    TestWindow w = MakeTestWindow(noisy, 15, 3, 10);
    // Starts the velocity 0.15 m/s off (the norm of the three offsets), so that one iteration has
    // plenty of cost to remove and the solve is still descending when it is cut off.
    w.first_state.segment<3>(imu_integrator::kStateV) += Eigen::Vector3d(0.1, -0.1, 0.05);
    if (still) std::fill(w.mask.begin(), w.mask.end(), 1);
    // The iteration limit depends on the mask, and a window moving or still throughout gets a
    // longer one. Both flags are therefore set to 1, or one of the two cases could run on and
    // converge.
    ScopedFlag<int> iterations(&FLAGS_ba_max_iterations, 1);
    ScopedFlag<int> iterations_in_motion(&FLAGS_ba_max_iterations_in_motion, 1);
    // With the deterministic solve on, the states could be computed afresh from the images, and
    // the velocity error planted above might not reach the adjustment.
    ScopedFlag<bool> deterministic(&FLAGS_use_deterministic_initialization, false);
    BundleAdjustmentInitializer initializer(
        MakeInitializationIntegrator(*noisy.calibration_provider()), noisy.calibration_provider(),
        {0});
    android_stand_in::ScopedLogCapture capture;
    const bool initialized = initializer.Initialize(Uncertainty(), w.tracks, w.imu, w.mask,
                                                    w.first_state, w.intrinsics, w.I_T_C);
    // Only the moving window's verdict is asserted. For the still one the test claims no more than
    // that this particular refusal is not logged; a different check may still decide the outcome.
    if (!still) EXPECT_FALSE(initialized);
    EXPECT_TRUE(testing::LoggedExactly(
        &capture, kInfo, "Initializer did not converge: Maximum number of iterations reached. "
                         "Number of iterations: 1."));
    bool refused = false;
    for (const auto& e : capture.Entries()) {
      // Searches for the text up to the opening bracket, because the message goes on with a figure
      // that varies with the solve.
      refused = refused || (e.priority == kWarning &&
                            e.text.find("BA initialization failed: the adjustment stopped at its "
                                        "iteration limit with its cost still falling (") !=
                                std::string::npos);
    }
    EXPECT_EQ(refused, !still);
  }
}

// A window held at rest throughout hands the filter the velocity covariance its zero-velocity
// ties and images give: well inside the ties' own sigma, symmetric, positive definite, and no
// wider than the truth's error allows. A moving window hands none.
TEST_F(BaInitializationTest, AStillWindowGivesItsVelocityCovariance) {
  for (const bool still : {true, false}) {
    SCOPED_TRACE(still ? "at rest" : "hand-held");
    testing_vio::MotionTrackEmulatorOptions options;
    options.seed = 4;
    options.motion = still ? testing_vio::Motion::kAtRest : testing_vio::Motion::kHandHeld;
    const testing_vio::MotionTrackEmulator emulator(options);
    TestWindow w = MakeTestWindow(emulator, 15, 3, 4);
    // The mask is set by hand for every keyframe so that it agrees with the emulated motion,
    // whatever MakeTestWindow put there. A set entry is what adds a zero-velocity tie.
    std::fill(w.mask.begin(), w.mask.end(), still ? 1 : 0);
    BundleAdjustmentInitializer initializer(
        MakeInitializationIntegrator(*emulator.calibration_provider()),
        emulator.calibration_provider(), {0});
    ASSERT_TRUE(initializer.Initialize(Uncertainty(), w.tracks, w.imu, w.mask, w.first_state,
                                       w.intrinsics, w.I_T_C));
    const Network& estimate = initializer.estimate();
    if (!still) {
      EXPECT_TRUE(estimate.velocity_covariances.empty());
      continue;
    }
    ASSERT_EQ(estimate.velocity_covariances.size(), estimate.num_frames());
    // Squared, because the eigenvalues compared with it are variances in (m/s)². An eigenvalue
    // below it means that along that direction the sigma is tighter than one tie alone would give.
    const double tie = FLAGS_zero_velocity_sigma * FLAGS_zero_velocity_sigma;
    for (size_t k = 0; k < estimate.num_frames(); ++k) {
      const Eigen::Matrix3d& P = estimate.velocity_covariances[k];
      EXPECT_TRUE(P.isApprox(P.transpose(), 1e-9));
      const Eigen::Vector3d eigenvalues = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(P).eigenvalues();
      EXPECT_GT(eigenvalues.minCoeff(), 0.0);
      // The largest eigenvalue is the variance in the worst direction, so bounding it bounds all
      // directions at once, including those not along an axis.
      EXPECT_LT(eigenvalues.maxCoeff(), tie);
      const Eigen::Vector3d error = estimate.states[k].velocity() - w.truth[k].G_v_I;
      // Squared error measured in the covariance's own sigmas: an error of five sigma along one
      // principal axis gives exactly 25. This catches a covariance that is too confident, which
      // the upper bound above would let through.
      EXPECT_LT(error.dot(P.ldlt().solve(error)), 25.0) << k;
    }
  }
}

// A window moving throughout shows its translation only through parallax: a turn on the spot is
// refused, unless a still keyframe or map landmarks hold its translation.
// Slow sideways travel with the hand's turning: some windows fix their velocity, others leave it
// anywhere along a valley (0.27 m/s of spread) and settle there, several times the true speed
// off. Those are refused: the filter would start sure of it.
TEST_F(BaInitializationTest, AMovingWindowThatLeavesItsVelocityOpenIsRefused) {
  // The first two rows share speed and frame and differ in seed, yet only one is refused. The
  // decision thus rests on how well the window fixes its velocity, not on a speed threshold.
  const struct {
    double speed;
    uint64_t seed;
    size_t first;
    bool refused;
  } cases[] = {
      {0.06, 4, 6, true}, {0.06, 1, 6, false}, {0.1, 1, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.speed) + " m/s, seed " + std::to_string(c.seed) + ", frame " +
                 std::to_string(c.first));
    testing_vio::MotionTrackEmulatorOptions options;
    options.seed = c.seed;
    options.motion = testing_vio::Motion::kConstantVelocity;
    options.constant_speed = c.speed;
    const testing_vio::MotionTrackEmulator emulator(options);
    TestWindow w = MakeTestWindow(emulator, c.first, 3, 8);
    // No keyframe counts as still, so no zero-velocity tie can hold the velocity and hide the open
    // direction that the test is after.
    std::fill(w.mask.begin(), w.mask.end(), 0);
    // As the odometry starts: at rest as far as it knows, biases uncalibrated.
    w.first_state.segment<3>(imu_integrator::kStateV).setZero();
    InitializerUncertainty uncertainty;
    // A sigma of 3 degrees per second, squared in radians: 0.0524² is about 0.0027, some 27 times
    // the fixture's 1e-4. The accelerometer's 0.04 below is a sigma of 0.2 m/s² against the
    // fixture's 0.1.
    uncertainty.gyro_bias_variance = std::pow(3.0 * M_PI / 180.0, 2);
    uncertainty.accel_bias_variance = 0.04;
    BundleAdjustmentInitializer initializer(
        MakeInitializationIntegrator(*emulator.calibration_provider()),
        emulator.calibration_provider(), {0});
    android_stand_in::ScopedLogCapture capture;
    const bool initialized = initializer.Initialize(uncertainty, w.tracks, w.imu, w.mask,
                                                    w.first_state, w.intrinsics, w.I_T_C);
    bool refused = false;
    for (const auto& e : capture.Entries()) {
      refused = refused ||
                (e.priority == kWarning &&
                 e.text.find("BA initialization failed: the window's velocity is not determined") !=
                     std::string::npos);
    }
    // The reason is checked as well as the verdict, so a window turned down by some other check
    // does not count as the expected refusal.
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(initialized, !c.refused);
    if (!initialized) continue;
    for (size_t k = 0; k < w.truth.size(); ++k) {
      // The bound is below the slowest speed in the table: at 0.06 m/s an estimate stuck at the
      // zero velocity it was seeded with would be about 0.06 off and fail.
      EXPECT_LT((initializer.estimate().states[k].velocity() - w.truth[k].G_v_I).norm(), 0.05)
          << k;
    }
  }
}

TEST_F(BaInitializationTest, AWindowTurningOnTheSpotIsRefusedUnlessStillOrMapped) {
  // The last three rows use the same turning motion and seed, so only the still mask or the map
  // can account for the change from refused to accepted. The hand-held row shows that ordinary
  // motion needs neither.
  const struct {
    const char* name;
    testing_vio::Motion motion;
    bool still, mapped, refused;
  } cases[] = {
      {"hand-held", testing_vio::Motion::kHandHeld, false, false, false},
      {"turn on the spot", testing_vio::Motion::kPureRotation, false, false, true},
      {"turn on the spot, keyframes still", testing_vio::Motion::kPureRotation, true, false, false},
      {"turn on the spot, map landmarks", testing_vio::Motion::kPureRotation, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_vio::MotionTrackEmulatorOptions options;
    options.seed = 2;
    options.motion = c.motion;
    const testing_vio::MotionTrackEmulator emulator(options);
    TestWindow w = MakeTestWindow(emulator, 15, 3, 10);
    // Still keyframes tie the velocity to zero, which is the truth on the spot.
    std::fill(w.mask.begin(), w.mask.end(), c.still ? 1 : 0);
    BundleAdjustmentInitializer initializer(
        MakeInitializationIntegrator(*emulator.calibration_provider()),
        emulator.calibration_provider(), {0});
    if (c.mapped) {
      MapLandmarks map;
      const std::vector<int> ids = CommonIds(w.tracks);
      // Takes at most 40 landmarks, fewer if the window has fewer, each seen by every keyframe, so
      // that the map constrains the translation of the whole window and not just of a part of it.
      for (size_t k = 0; k < ids.size() && k < 40; ++k) {
        map[ids[k]].position = emulator.landmark(ids[k]);
        map[ids[k]].covariance = Eigen::Matrix3d::Identity() * 1e-4;
      }
      initializer.SetMapLandmarks(map);
    }
    android_stand_in::ScopedLogCapture capture;
    const bool initialized = initializer.Initialize(Uncertainty(), w.tracks, w.imu, w.mask,
                                                    w.first_state, w.intrinsics, w.I_T_C);
    bool refused = false;
    for (const auto& e : capture.Entries()) {
      // Matches the message up to its bracket, since the measured parallax that follows differs
      // from window to window.
      refused = refused || (e.priority == kWarning &&
                            e.text.find("BA initialization failed: the window's translation is "
                                        "not observed (median parallax without rotation ") !=
                                std::string::npos);
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(initialized, !c.refused);
  }
}

TEST(BaConvergence, LastSuccessfulStepDecidesWhetherTheCostStillFalls) {
  // Builds the three summary fields the tests vary. cost is the value after the iteration, and a
  // positive change is a decrease, so the cost before a successful step is cost + change.
  auto step = [](double cost, double change, bool ok) {
    ceres::IterationSummary s;
    s.cost = cost;
    s.cost_change = change;
    s.step_is_successful = ok;
    return s;
  };
  // Expected values are the last successful step's change over the cost before it: 2 / (8 + 2) =
  // 0.2, and 0.01 / (9.99 + 0.01) = 0.001 with the failed step after it skipped. Entry 0 is the
  // starting evaluation and not a step, so without a later success the answer is 1, meaning
  // unsettled. A zero cost gives 0 instead of dividing by zero.
  const struct {
    const char* name;
    std::vector<ceres::IterationSummary> iterations;
    double decrease;
  } cases[] = {
      {"no step", {step(10.0, 0.0, true)}, 1.0},
      {"only failed steps", {step(10.0, 0.0, true), step(10.0, -2.0, false)}, 1.0},
      {"falling", {step(10.0, 0.0, true), step(8.0, 2.0, true)}, 0.2},
      {"a failed step after a settled one",
       {step(10.0, 0.0, true), step(9.99, 0.01, true), step(9.99, -1.0, false)}, 0.001},
      {"zero cost", {step(0.0, 0.0, true), step(0.0, 0.0, true)}, 0.0},
  };
  for (const auto& c : cases) {
    ceres::Solver::Summary summary;
    summary.iterations = c.iterations;
    EXPECT_NEAR(LastRelativeCostDecrease(summary), c.decrease, 1e-12) << c.name;
  }
  // Ties the table to the limit used in practice: a 0.2 decrease counts as still falling and 0.001
  // as settled, with the limit itself belonging to the settled side. Moving the constant outside
  // this range fails here.
  EXPECT_GT(0.2, kSettledCostDecrease);
  EXPECT_LE(0.001, kSettledCostDecrease);
}

TEST(BaReprojectionCheck, HalfOrHundredFiftyGoodMeasurementsPass) {
  // Two ways to pass, each with its neighbour that fails: 20 of 40 is half and 19 is not; 150 of
  // 1000 is just 15 percent but passes on the absolute count, and 149 meets neither rule.
  const struct {
    int total, good;
    bool pass;
  } cases[] = {{40, 20, true}, {40, 19, false}, {1000, 150, true}, {1000, 149, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.good << " of " << c.total);
    ErrorVector errors;
    for (int i = 0; i < c.total; ++i) {
      // The good error has a norm of 4.1 and the bad one a norm of 3, so the expected counts hold
      // only if each axis is compared on its own. A component of exactly 3.0 counts as bad.
      errors.push_back(i < c.good ? Eigen::Vector2d(2.9, -2.9) : Eigen::Vector2d(0.0, 3.0));
    }
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(CheckReprojectionErrors("temporal landmarks", 1.0, &errors), c.pass);
    EXPECT_TRUE(testing::LoggedExactly(
        &capture, kInfo,
        "Number of measurements used in BA initialization for temporal landmarks: " +
            std::to_string(c.total)));
    EXPECT_TRUE(testing::LoggedExactly(
        &capture, kInfo,
        "Number of good measurements (i.e., reprojection errors <= 3 pixels) in BA "
        "initialization for temporal landmarks: " + std::to_string(c.good)));
    EXPECT_EQ(testing::LoggedExactly(
                  &capture, kError,
                  "BA initialization failed: large median reprojection errors for temporal "
                  "landmarks."),
              !c.pass);
  }
  // An empty list has its own failure message. Without that case, zero good out of zero could be
  // read as half.
  ErrorVector none;
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(CheckReprojectionErrors("map landmarks", 4.0, &none));
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, kError, "BA initialization failed: no reprojection errors for map landmarks."));
}

// Keyframes along x at 1 m/s (camera = IMU) whose front end saw `sideways` of them move along y.
struct SanityCase {
  TrackMeasurements tracks;
  Network seed, estimate;
};
// Builds states and front-end motions that agree except in keyframes 1 to `sideways`, where the
// front end reports a step at right angles to the states' own. Seed and estimate start out equal,
// so a test sees just the difference it adds itself.
SanityCase MakeSanityCase(int keyframes, int sideways, bool with_motions) {
  SanityCase c;
  for (int k = 0; k < keyframes; ++k) {
    auto frame = std::make_shared<Frame>(1);
    // An empty list stands for a front end that reported no motion. The write to entry 0 below is
    // then skipped, as there is no such entry.
    if (!with_motions) frame->statistics.camera_motions.clear();
    // Keyframe 0 has no predecessor to have moved from, so its motion keeps the default. With 7
    // keyframes there are 6 motions, enough for the 5 unstable ones the test asks for.
    if (with_motions && k > 0) {
      frame->statistics.camera_motions[0] = geometry_toolbox::TypedTransformation<double>(
          Eigen::Vector4d(0, 0, 0, 1),
          k <= sideways ? Eigen::Vector3d(0, 0.1, 0) : Eigen::Vector3d(0.1, 0, 0));
    }
    c.tracks.push_back(frame);
    State s;
    s.pose.tail<3>() = Eigen::Vector3d(0.1 * k, 0, 0);
    // The nine entries are gyro bias at 0, velocity at 3 and accelerometer bias at 6. The 1 m/s
    // here matches positions 0.1 m apart if keyframes are 0.1 s apart.
    s.speed_and_bias.segment<3>(3) = Eigen::Vector3d(1.0, 0, 0);
    c.estimate.states.push_back(s);
  }
  c.seed = c.estimate;
  return c;
}

TEST(BaStateSanity, VelocityChangeAndUnstableKeyframes) {
  // Each limit is taken from both sides: a velocity change of 1.5 passes and 1.6 fails, 4 unstable
  // keyframes pass and 5 fail. The last row shows that absent front-end motion is not counted as
  // instability.
  const struct {
    const char* name;
    double velocity_change;
    int sideways;
    bool with_motions;
    bool pass;
    const char* warning;
  } cases[] = {
      {"1.5 m/s change", 1.5, 0, true, true, nullptr},
      {"1.6 m/s change", 1.6, 0, true, false,
       "Keyframe index 2, velocity (m/s) before optimization [1 0 0], after optimization "
       "[2.6 0 0], change of norm 1.6"},
      {"4 unstable", 0.0, 4, true, true, nullptr},
      {"5 unstable", 0.0, 5, true, false, "Number of unstable keyframes is 5 larger than the threshold 4"},
      {"no front-end motion", 0.0, 0, false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SanityCase s = MakeSanityCase(7, c.sideways, c.with_motions);
    // Changes the estimate alone, so the seed still says 1 m/s. Adding 1.6 gives the 2.6 that the
    // expected warning prints after optimisation.
    s.estimate.states[2].speed_and_bias(3) += c.velocity_change;
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(CheckStateSanity(s.tracks, s.seed, s.estimate), c.pass);
    if (c.warning) EXPECT_TRUE(testing::LoggedExactly(&capture, kWarning, c.warning));
  }
}

TEST(BaStateSanity, PositionSpeedAndBiasLimits) {
  const struct {
    const char* name;
    std::function<void(State*)> change;
    const char* warning;
  } cases[] = {
      {"position", [](State* s) { s->pose(4) += 8.5; },
       "BA initialization failed: position change too large."},
      {"speed", [](State* s) { s->speed_and_bias(3) = 51.0; },
       "BA initialization failed: velocity too large."},
      {"accel bias", [](State* s) { s->speed_and_bias(6) = 2.1; },
       "Accel bias in m/sec^2 2.1, maximum threshold 2"},
      {"gyro bias", [](State* s) { s->speed_and_bias(0) = 0.16; },
       "Gyro bias in rad/sec 0.16, maximum threshold 0.15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built without front-end motions, so the count of unstable keyframes cannot be what makes
    // these cases fail.
    SanityCase s = MakeSanityCase(3, 0, false);
    c.change(&s.estimate.states[1]);
    // Copied after the change, so seed and estimate are identical and the check on velocity change
    // sees zero. For the position row it also means that the 8.5 m jump is found between
    // keyframes, not against the seed.
    s.seed = s.estimate;
    android_stand_in::ScopedLogCapture capture;
    EXPECT_FALSE(CheckStateSanity(s.tracks, s.seed, s.estimate));
    EXPECT_TRUE(testing::LoggedExactly(&capture, kWarning, c.warning));
  }
}

// The seed network of a noise-free window (one camera, or the same camera twice) for problem
// building.
struct ProblemFixture {
  TestWindow window;
  TemporalLandmarks temporal;
  Network network;
  MapLandmarks map;
  std::vector<int> camera_ids{0};
  InitializerUncertainty uncertainty;
  imu_integrator::ImuIntegrator integrator;
  const testing_vio::MotionTrackEmulator* emulator;

  // Fills the network with the true states and triangulates the landmarks from them, so a problem
  // built on it starts near its optimum. Short tracks go first, because the landmark and flag
  // vectors are sized from the tracks that remain.
  ProblemFixture(const testing_vio::MotionTrackEmulator& e, bool stereo)
      : window(MakeTestWindow(e, 15, 3, 10)),
        integrator(MakeInitializationIntegrator(*e.calibration_provider())),
        emulator(&e) {
    if (stereo) {
      for (auto& frame : window.tracks) frame = Filtered(*frame, [](int) { return true; }, true);
      window.intrinsics.push_back(window.intrinsics[0]);
      window.I_T_C.push_back(window.I_T_C[0]);
    }
    // Element j of network.landmarks and network.landmark_flags belongs to the j-th entry of
    // `temporal` in id order. Any later change to `temporal` therefore needs both vectors rebuilt,
    // as the map weight test does.
    BuildTemporalLandmarks(window.tracks, &temporal);
    EliminateShortTracks(4, &temporal);
    for (size_t i = 0; i < window.I_T_C.size(); ++i) {
      network.I_T_C[i] = window.I_T_C[i];
      network.intrinsics[i] = window.intrinsics[i];
    }
    for (const auto& t : window.truth) {
      State s;
      s.pose << t.I_q_G, t.G_p_I;
      s.speed_and_bias.segment<3>(3) = t.G_v_I;
      network.states.push_back(s);
    }
    // Placeholders: flags start at 1 and triangulation fills in the positions, setting a flag to 0
    // for a landmark it drops.
    network.landmarks.assign(temporal.size(), Eigen::Vector3d::Zero());
    network.landmark_flags.assign(temporal.size(), 1);
    TriangulateLandmarks(window.tracks, temporal, &network);
    uncertainty.gyro_bias_variance = 1e-4;
    uncertainty.accel_bias_variance = 1e-2;
  }

  // Passes pointers into this fixture and to the caller's mask; nothing is copied here, so both
  // have to outlive the use of the returned struct.
  BaProblemInputs Inputs(const std::vector<uint8_t>* mask) const {
    BaProblemInputs in;
    in.uncertainty = &uncertainty;
    in.track_measurements = &window.tracks;
    in.temporal_landmarks = &temporal;
    in.map_landmarks = &map;
    in.imu_measurements = &window.imu;
    in.low_parallax_mask = mask;
    in.integrator = &integrator;
    in.provider = emulator->calibration_provider().get();
    in.camera_ids = &camera_ids;
    return in;
  }
};

TEST_F(BaInitializationTest, ProblemTermsFollowCamerasMaskAndMap) {
  using Ties = std::vector<std::pair<size_t, size_t>>;
  // A run of masked keyframes is tied to the keyframe just before it: masking 8 and 9 gives {7, 8}
  // and {7, 9}. A run starting at 0 has none before it, so 0 itself is the anchor. Stereo ignores
  // the mask. A tangent of 2 leaves the first pose 6 - 4 free directions, and a map frees all 6.
  // The bias prior weight is 10 for one camera with no map and fewer than three masked keyframes,
  // otherwise 1.
  const struct {
    const char* name;
    bool stereo;
    bool map;
    std::vector<uint8_t> mask;
    int first_pose_tangent;
    int zero_velocity;
    Ties ties;
    double weight;
  } cases[] = {
      {"mono", false, false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 0, {}, 10.0},
      {"mono with map", false, true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 6, 0, {}, 1.0},
      {"stereo", true, false, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, 2, 0, {}, 1.0},
      {"three masked", false, false, {0, 1, 1, 1, 0, 0, 0, 0, 0, 0}, 2, 3, {{0, 1}, {0, 2}, {0, 3}}, 1.0},
      {"two masked", false, false, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}, 2, 2, {{7, 8}, {7, 9}}, 10.0},
      {"keyframe 0 masked", false, false, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 1, {}, 10.0},
      {"3 and 4 after 0-2", false, false, {0, 0, 0, 1, 1, 0, 0, 0, 0, 0}, 2, 2, {{2, 3}, {2, 4}}, 10.0},
      {"all masked", false, false, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 2, 10,
       {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9}}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProblemFixture f(*emulator_, c.stereo);
    // No keyframe observes this landmark, so it adds no measurement. The change in the first row's
    // tangent and weight comes from the map merely not being empty.
    if (c.map) f.map[1 << 20].position = Eigen::Vector3d(1, 2, 3);  // unobserved
    BaProblem problem;
    ASSERT_TRUE(problem.Build(f.Inputs(&c.mask), &f.network));
    EXPECT_EQ(problem.problem()->ParameterBlockTangentSize(f.network.states[0].pose.data()),
              c.first_pose_tangent);
    EXPECT_EQ(problem.problem()->ParameterBlockTangentSize(f.network.states[1].pose.data()), 6);
    EXPECT_EQ(problem.terms().zero_velocity, c.zero_velocity);
    // A window in motion throughout, or at rest throughout, may take more steps to settle.
    const bool throughout = c.zero_velocity == 0 || c.zero_velocity == 10;
    EXPECT_EQ(problem.options().max_num_iterations, throughout ? 50 : 18);
    EXPECT_EQ(problem.terms().fixed_position, c.ties);
    EXPECT_EQ(problem.terms().bias_prior_weight, c.weight);
    const Eigen::Matrix<double, 6, 1> diagonal = problem.terms().bias_prior_covariance.diagonal();
    // The weight multiplies the residual, so the covariance shrinks by its square: with weight 10,
    // 1e-4 becomes 1e-6. Entry 0 is on the gyro half of the diagonal and entry 5 on the
    // accelerometer half.
    EXPECT_DOUBLE_EQ(diagonal(0), 1e-4 / (c.weight * c.weight));
    EXPECT_DOUBLE_EQ(diagonal(5), 1e-2 / (c.weight * c.weight));
    // One inertial term joins each pair of neighbouring keyframes, so ten keyframes give nine,
    // whatever the mask, the map or the cameras.
    EXPECT_EQ(problem.terms().imu, 9);
    // The camera blocks are held.
    EXPECT_TRUE(problem.problem()->IsParameterBlockConstant(f.network.intrinsics[0].data()));
    EXPECT_TRUE(problem.problem()->IsParameterBlockConstant(
        f.network.I_T_C[0].mutable_quaternion()->data()));
  }
}

TEST_F(BaInitializationTest, SolverOptions) {
  BaProblem problem;
  const ceres::Solver::Options& o = problem.options();
  // This is the limit before Build has run. Build settles the final number from the mask, which is
  // where the 50 in the test above comes from.
  EXPECT_EQ(o.max_num_iterations, 18);
  EXPECT_EQ(o.initial_trust_region_radius, 10000.0);
  EXPECT_EQ(o.function_tolerance, 1e-12);
  EXPECT_EQ(o.parameter_tolerance, 1e-12);
  EXPECT_EQ(o.linear_solver_type, ceres::DENSE_SCHUR);
  EXPECT_EQ(o.trust_region_strategy_type, ceres::LEVENBERG_MARQUARDT);
  EXPECT_FALSE(o.jacobi_scaling);
  EXPECT_EQ(o.num_threads, 1);
  ASSERT_EQ(o.callbacks.size(), 1u);
  // The callback stops on a successful step below a gradient norm of 100.
  ceres::IterationSummary step;
  step.step_is_successful = true;
  step.gradient_norm = 99.0;
  // 99 and 101 bracket the bound of 100 while the step stays successful, so the gradient norm
  // alone flips the answer. The size assertion above guards the index.
  EXPECT_EQ((*o.callbacks[0])(step), ceres::SOLVER_TERMINATE_SUCCESSFULLY);
  step.gradient_norm = 101.0;
  EXPECT_EQ((*o.callbacks[0])(step), ceres::SOLVER_CONTINUE);
}

TEST_F(BaInitializationTest, MapLandmarksWithoutTemporalLandmarksFailTheAttempt) {
  ProblemFixture f(*emulator_, false);
  f.map[1 << 20].position = Eigen::Vector3d(1, 2, 3);
  // The landmarks are still there, but none is flagged for use. Build has to fail on that even
  // though the map is not empty.
  std::fill(f.network.landmark_flags.begin(), f.network.landmark_flags.end(), 0);
  const std::vector<uint8_t> mask(10, 0);
  BaProblem problem;
  EXPECT_FALSE(problem.Build(f.Inputs(&mask), &f.network));

  // Through the initialiser: map landmarks that localise every keyframe, and no track long
  // enough to be a temporal landmark.
  const TestWindow full = Window();
  std::vector<int> ids(full.tracks[0]->feature_measurements[0].feature_ids.begin(),
                       full.tracks[0]->feature_measurements[0].feature_ids.end());
  const std::set<int> map_ids(ids.begin(), ids.begin() + 60);
  TestWindow w = full;
  // Leaves just the tracks that are also map landmarks. Once those are moved over to the map,
  // nothing remains to act as a temporal landmark.
  for (auto& frame : w.tracks) frame = Filtered(*frame, [&](int id) { return map_ids.count(id) > 0; });
  BundleAdjustmentInitializer initializer = Initializer();
  initializer.SetMapLandmarks(Map(std::vector<int>(map_ids.begin(), map_ids.end())));
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(Run(&initializer, w));
  EXPECT_TRUE(testing::LoggedExactly(&capture, kError,
                                     "BA initialization failed: no temporal landmark to optimize."));
}

// The odometry's own landmarks are tied as tightly as their covariance says; a relocalisation's
// keep the loose fixed spread whatever covariance they carry.
TEST_F(BaInitializationTest, MapLandmarkWeightFollowsItsCovarianceOnlyWhenAsked) {
  const std::vector<uint8_t> mask(10, 0);
  auto cost = [&](const Eigen::Matrix3d& covariance, bool weigh_by_covariance) {
    // A fresh fixture for each call, because moving tracks to the map and triangulating again
    // change it. The costs then differ through the covariance and the flag alone.
    ProblemFixture f(*emulator_, false);
    const std::vector<int> common = CommonIds(f.window.tracks);
    for (size_t k = 0; k < 10; ++k) {
      MapLandmark& m = f.map[common[k]];
      // Displaced by about 0.07 m from the truth. At the true position the map residuals would be
      // close to zero, and no weighting could show in the cost.
      m.position = emulator_->landmark(common[k]) + Eigen::Vector3d(0.05, -0.03, 0.04);
      m.covariance = covariance;
      m.weigh_by_covariance = weigh_by_covariance;
    }
    // The moved tracks leave `temporal`, so the landmarks and flags are sized and triangulated
    // again below; the vectors made by the constructor would no longer line up with it.
    MoveTracksToMapLandmarks(&f.temporal, &f.map);
    f.network.landmarks.assign(f.temporal.size(), Eigen::Vector3d::Zero());
    f.network.landmark_flags.assign(f.temporal.size(), 1);
    TriangulateLandmarks(f.window.tracks, f.temporal, &f.network);
    BaProblem problem;
    EXPECT_TRUE(problem.Build(f.Inputs(&mask), &f.network));
    // Ten landmarks, each seen in all ten keyframes, give 10 x 10 = 100 terms. A lower count would
    // mean observations were lost on the way to the map.
    EXPECT_EQ(problem.terms().map, 100);
    double c = 0.0;
    problem.problem()->Evaluate(ceres::Problem::EvaluateOptions(), &c, nullptr, nullptr, nullptr);
    return c;
  };
  // A sigma of 0.05 m per axis, that is a variance of 0.0025. The 1e-4 used beside it is a sigma
  // of 0.01 m, 25 times less variance, so it must cost more for the same displacement.
  const Eigen::Matrix3d tight = Eigen::Matrix3d::Identity() * 0.05 * 0.05;
  const double fixed = cost(Eigen::Matrix3d::Identity() * 1e-4, false);
  // With the flag off the covariance must not matter, so two different ones have to give the same
  // cost.
  EXPECT_DOUBLE_EQ(cost(tight, false), fixed);
  EXPECT_GT(cost(tight, true), 10.0 * fixed);
  EXPECT_GT(cost(Eigen::Matrix3d::Identity() * 1e-4, true), cost(tight, true));
}

TEST(BaSeeding, ShortTracksAreRemoved) {
  TemporalLandmarks landmarks;
  // The observations are default-made, as the filter looks at how many there are. With a minimum
  // of 4, a track of 3 goes and one of exactly 4 stays.
  landmarks[1] = Observations(3);
  landmarks[2] = Observations(4);
  EliminateShortTracks(4, &landmarks);
  EXPECT_EQ(landmarks.count(1), 0u);
  EXPECT_EQ(landmarks.count(2), 1u);
}

// Triangulates the window's tracks from the true states: 60 landmarks stay, all but
// `dropped` (-1: none).
void ExpectPrunedTo60(const TestWindow& w, int dropped) {
  // Built for its true states and calibration; the window and tracks are then swapped for the
  // caller's. That works because the caller's window covers the same keyframes of the same
  // emulator, so the states still match.
  ProblemFixture f(BaInitializationTest::emulator(), false);
  f.window = w;
  f.temporal.clear();
  BuildTemporalLandmarks(w.tracks, &f.temporal);
  f.network.landmarks.assign(f.temporal.size(), Eigen::Vector3d::Zero());
  f.network.landmark_flags.assign(f.temporal.size(), 1);
  EXPECT_EQ(TriangulateLandmarks(w.tracks, f.temporal, &f.network), 60u);
  // Walks the flags alongside the tracks, which share their order. Since ids are not negative, a
  // `dropped` of -1 matches none and every flag is expected to be 1.
  size_t j = 0;
  for (const auto& entry : f.temporal) {
    EXPECT_EQ(f.network.landmark_flags[j++], entry.first == dropped ? 0 : 1) << entry.first;
  }
}

TEST_F(BaInitializationTest, PruningKeepsTheLongestTracks) {
  const TestWindow full = Window();
  const std::vector<int> common = CommonIds(full.tracks);
  ASSERT_GE(common.size(), 61u);
  // 60 is the cap itself, so even the shortened track survives there. At 61 one has to go, and the
  // track with 9 observations must lose to those with 10.
  for (size_t count : {60u, 61u}) {
    SCOPED_TRACE(count);
    const std::set<int> keep(common.begin(), common.begin() + static_cast<long>(count));
    const int shortest = common[0];  // loses keyframe 9
    TestWindow w = full;
    for (size_t k = 0; k < w.tracks.size(); ++k) {
      w.tracks[k] = Filtered(*w.tracks[k], [&](int id) {
        // Takes the chosen track out of the last keyframe alone, which makes it shorter by one
        // observation without touching the others.
        return keep.count(id) > 0 && !(k == 9 && id == shortest);
      });
    }
    ExpectPrunedTo60(w, count == 61 ? shortest : -1);
  }
}

TEST_F(BaInitializationTest, PruningTiesGoToTheLargerParallax) {
  // 61 landmarks seen by all ten keyframes: the one whose view of the box spanned by the camera
  // centres is narrowest (the true geometry) is the one let go.
  const TestWindow full = Window();
  const std::vector<int> common = CommonIds(full.tracks);
  const std::set<int> keep(common.begin(), common.begin() + 61);
  TestWindow w = full;
  for (auto& frame : w.tracks) frame = Filtered(*frame, [&](int id) { return keep.count(id) > 0; });
  // Starts inverted, with lo at 1e9 and hi at -1e9, so the first camera centre replaces both and
  // each later one can only widen the box.
  Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e9), hi = -lo;
  for (const auto& t : w.truth) {
    // The truth stores the rotation from world to IMU, so it is inverted to place the IMU in the
    // world. Composing with the camera's mounting then gives the camera centre, not the IMU's.
    const geometry_toolbox::TypedTransformation<double> G_T_I(
        geometry_toolbox::QuaternionInverse(t.I_q_G), t.G_p_I);
    const Eigen::Vector3d centre = (G_T_I * w.I_T_C[0]).translation();
    lo = lo.cwiseMin(centre);
    hi = hi.cwiseMax(centre);
  }
  int narrowest = -1;
  double smallest = 1e9;
  for (int id : keep) {
    const Eigen::Vector3d p = emulator_->landmark(id);
    // The angle at the landmark between the directions to the box's two opposite corners. It
    // shrinks for landmarks far away or in line with the diagonal, whose depth the window fixes
    // worst.
    const double angle = std::acos((lo - p).normalized().dot((hi - p).normalized()));
    if (angle < smallest) {
      smallest = angle;
      narrowest = id;
    }
  }
  ExpectPrunedTo60(w, narrowest);
}

TEST_F(BaInitializationTest, SeedLandmarksReprojectWithinFourteenPixels) {
  // Must come before the fixture, whose constructor already triangulates. With the usual cap the
  // landmark under test could be pruned, and its flag would then say nothing about the pixel
  // bound.
  ScopedFlag<int> no_pruning(&FLAGS_ba_max_seed_landmarks, 1 << 20);
  ProblemFixture f(*emulator_, false);
  // The anchor observation of the first landmark, its prediction, and the raw keypoint moved
  // away from the prediction by 14 and 14.01 pixels.
  ASSERT_EQ(f.network.landmark_flags[0], 1);
  const Observations& observations = f.temporal.begin()->second;
  // The landmark is expressed relative to its first observation's keyframe, so that one is the
  // anchor. The second observation is the one predicted and displaced here.
  const LandmarkObservation o = observations[1];
  const State& s = f.network.states[o.frame_index];
  const State& a = f.network.states[observations[0].frame_index];
  const geometry_toolbox::TypedTransformation<double>& I_T_C = f.network.I_T_C[0];
  Eigen::Vector2d normalized;
  landmark_toolbox::ProjectInverseDepthLandmarkBetweenCameras(
      {s.I_q_G(), s.G_p_I()}, {I_T_C.quaternion(), I_T_C.translation()}, f.network.landmarks[0],
      {a.I_q_G(), a.G_p_I()}, {I_T_C.quaternion(), I_T_C.translation()}, false, true, &normalized);
  // The bound applies to raw keypoints, so the normalised prediction has to go through the lens
  // model before pixels are added to it.
  const Eigen::Vector2d predicted =
      projection_toolbox::DistortNormalizedPoint(normalized, f.network.intrinsics[0]);
  for (double offset : {14.0, 14.01}) {
    SCOPED_TRACE(offset);
    Eigen::Vector2d moved = predicted + Eigen::Vector2d(offset, 0.0);
    // 14 pixels to the last bit: rounding must not push the distance past the bound.
    while (offset == 14.0 && (moved - predicted).squaredNorm() > 196.0) {
      moved.x() = std::nextafter(moved.x(), 0.0);
    }
    auto frame = std::make_shared<Frame>(*f.window.tracks[o.frame_index]);
    // Moves the raw keypoint and leaves the undistorted one alone. Triangulation then gives
    // exactly the same position, as the equality below checks, and only the reprojection test sees
    // the change.
    frame->feature_measurements[0].measurements.col(static_cast<Eigen::Index>(o.keypoint_index)) = moved;
    TrackMeasurements tracks = f.window.tracks;
    tracks[o.frame_index] = frame;
    // A copy for each offset, so that the flag starts at 1 both times and a refusal in one round
    // cannot carry into the next.
    Network network = f.network;
    TriangulateLandmarks(tracks, f.temporal, &network);
    EXPECT_EQ(network.landmarks[0], f.network.landmarks[0]);
    EXPECT_EQ(network.landmark_flags[0], offset == 14.0 ? 1 : 0);
  }
}

TEST_F(BaInitializationTest, DeterministicSeedingNeedsEightLandmarks) {
  const TestWindow full = Window();
  const std::vector<int> common = CommonIds(full.tracks);
  for (size_t count : {8u, 7u}) {
    SCOPED_TRACE(count);
    const std::set<int> keep(common.begin(), common.begin() + static_cast<long>(count));
    TestWindow w = full;
    for (auto& frame : w.tracks) frame = Filtered(*frame, [&](int id) { return keep.count(id) > 0; });
    TemporalLandmarks temporal;
    BuildTemporalLandmarks(w.tracks, &temporal);
    // Supplies the camera mounting and room for one state per keyframe. The states themselves are
    // what the solver is to fill in.
    Network seed;
    seed.I_T_C[0] = w.I_T_C[0];
    seed.states.resize(w.tracks.size());
    State first;
    first.FromIntegratorState(w.first_state);
    android_stand_in::ScopedLogCapture capture;
    const bool solved = InitializeStatesDeterministically(
        w.tracks, temporal, w.imu, MakeInitializationIntegrator(*emulator_->calibration_provider()),
        *emulator_->calibration_provider(), seed, first, &seed.states);
    EXPECT_EQ(solved, count == 8);
    EXPECT_EQ(testing::LoggedExactly(&capture, kInfo, "number_of_landmarks_for_dsolver: 8"),
              count == 8);
    if (solved) {
      // Compares the direction of gravity alone, since heading cannot be told from images and an
      // IMU and may differ from the truth.
      EXPECT_LT(testing_vio::GravityDirectionErrorDeg(seed.states[0].I_q_G(), w.truth[0].I_q_G), 0.5);
    }
  }
}

TEST(BaSeedingStatic, NearlyStaticImagesFallBackToPropagation) {
  testing_vio::MotionTrackEmulatorOptions options;
  options.motion = testing_vio::Motion::kAtRest;
  options.imu_noise = replay::NoisePreset::kClean;
  // Half a pixel of noise keeps the images from being identical, so the displacement check has to
  // recognise a small motion and not just a zero one.
  options.pixel_sigma = 0.5;
  const testing_vio::MotionTrackEmulator emulator(options);
  TestWindow w = MakeTestWindow(emulator, 15, 3, 10);
  BundleAdjustmentInitializer initializer(MakeInitializationIntegrator(*emulator.calibration_provider()),
                                          emulator.calibration_provider(), {0});
  android_stand_in::ScopedLogCapture capture;
  // The return value is not looked at: this test is about how the states were seeded, not whether
  // the adjustment that follows accepts the window.
  initializer.Initialize(InitializerUncertainty(), w.tracks, w.imu, w.mask, w.first_state,
                         w.intrinsics, w.I_T_C);
  bool displacement = false;
  for (const auto& e : capture.Entries()) {
    displacement = displacement ||
                   (e.priority == kWarning &&
                    e.text.find("Maximum displacement of landmark measurements: ") != std::string::npos);
  }
  EXPECT_TRUE(displacement);
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, kWarning,
      "Motion is close to static motion, use pure propagation to initialize small scale BA"));
  // Propagated from the first state: at rest it stays where it started.
  EXPECT_LT((initializer.seed().states.back().G_p_I() - w.truth[0].G_p_I).norm(), 1e-6);
}

TEST_F(BaInitializationTest, MapSeedingLocalisesKeyframesWithTwentyMapPoints) {
  const TestWindow w = Window();
  const imu_integrator::ImuIntegrator integrator = MakeInitializationIntegrator(*emulator_->calibration_provider());
  const std::vector<int> common = CommonIds(w.tracks);
  ASSERT_GE(common.size(), 20u);
  // Map landmarks observed in the given keyframes only, by `points` of them.
  auto map_seen_in = [&](std::set<size_t> keyframes, size_t points) {
    MapLandmarks map = Map(std::vector<int>(common.begin(), common.begin() + static_cast<long>(points)));
    TemporalLandmarks temporal;
    BuildTemporalLandmarks(w.tracks, &temporal);
    MoveTracksToMapLandmarks(&temporal, &map);
    for (auto& entry : map) {
      Observations& obs = entry.second.observations;
      obs.erase(std::remove_if(obs.begin(), obs.end(),
                               [&](const LandmarkObservation& o) { return !keyframes.count(o.frame_index); }),
                obs.end());
    }
    return map;
  };
  // Distinct non-zero values, so that finding them unchanged in the localised state shows they
  // were passed through and not left at zero.
  const Eigen::Vector3d b_g(0.001, 0.002, -0.001), b_a(0.01, -0.02, 0.03);
  {
    SCOPED_TRACE("keyframes 2 and 5");
    StateVector states;
    ASSERT_TRUE(InitializeStatesFromMap(map_seen_in({2, 5}, 20), w.tracks, integrator, w.imu,
                                        w.I_T_C[0].quaternion(), w.I_T_C[0].translation(), b_g, b_a,
                                        &states));
    ASSERT_EQ(states.size(), 10u);
    EXPECT_LT((states[2].G_p_I() - w.truth[2].G_p_I).norm(), 1e-6);
    // Recomputes one state from its neighbour and demands exact equality, so any difference in the
    // order of integration shows. w.imu[k] spans keyframes k to k + 1, so going back from 2 to 1
    // uses entry 1 and going on from 2 to 3 uses entry 2.
    auto expect_integrated = [&](size_t from, size_t to) {
      imu_integrator::StateVector x;
      if (to < from) {
        integrator.IntegrateMeasurementsBackward(states[from].ToIntegratorState(), w.imu[to], &x);
      } else {
        integrator.IntegrateMeasurements(states[from].ToIntegratorState(), w.imu[from], &x);
      }
      State expected;
      expected.FromIntegratorState(x);
      EXPECT_EQ(states[to].pose, expected.pose) << from << " -> " << to;
      EXPECT_EQ(states[to].speed_and_bias, expected.speed_and_bias) << from << " -> " << to;
    };
    // States spread outwards from keyframe 2, backwards to 0 and forwards to 5. Keyframe 5 also
    // sees 20 map points, yet its state is the integrated one.
    expect_integrated(2, 1);
    expect_integrated(1, 0);
    expect_integrated(2, 3);
    expect_integrated(3, 4);
    expect_integrated(4, 5);  // keyframe 4 was not localised
    EXPECT_EQ(states[2].gyro_bias(), b_g);
    EXPECT_EQ(states[2].accel_bias(), b_a);
  }
  {
    SCOPED_TRACE("19 map points");
    StateVector states;
    EXPECT_FALSE(InitializeStatesFromMap(map_seen_in({2, 5}, 19), w.tracks, integrator, w.imu,
                                         w.I_T_C[0].quaternion(), w.I_T_C[0].translation(), b_g,
                                         b_a, &states));
  }
  {
    SCOPED_TRACE("only the last keyframe");
    BundleAdjustmentInitializer initializer = Initializer();
    MapLandmarks map = Map(std::vector<int>(common.begin(), common.begin() + 30));
    // Only the last keyframe sees them: the others lose these tracks.
    const std::set<int> map_ids(common.begin(), common.begin() + 30);
    TestWindow only_last = w;
    // k + 1 < size leaves out the last keyframe, which keeps its tracks. One localised keyframe is
    // too little for map seeding, yet the attempt goes on with ordinary seeding and drops the map,
    // as checked below.
    for (size_t k = 0; k + 1 < only_last.tracks.size(); ++k) {
      only_last.tracks[k] = Filtered(*only_last.tracks[k], [&](int id) { return !map_ids.count(id); });
    }
    initializer.SetMapLandmarks(map);
    android_stand_in::ScopedLogCapture capture;
    EXPECT_TRUE(Run(&initializer, only_last));
    EXPECT_TRUE(testing::LoggedExactly(&capture, kError,
                                       "Cannot initialize poses from map based initialization, "
                                       "revert back to normal initialization."));
    EXPECT_TRUE(testing::LoggedExactly(&capture, kInfo, "Deterministic initialization"));
    EXPECT_TRUE(initializer.map_landmarks().empty());
  }
}

// The odometry's own landmarks seed keyframes by RANSAC: a dozen that agree localise one, the
// ones that disagree with a localised keyframe are named, and a keyframe where most disagree
// fails the seeding (no continuation from a doubtful tie).
TEST_F(BaInitializationTest, OwnLandmarkSeedingRejectsOutliersAndDoubtfulTies) {
  const TestWindow w = Window();
  const imu_integrator::ImuIntegrator integrator =
      MakeInitializationIntegrator(*emulator_->calibration_provider());
  const std::vector<int> common = CommonIds(w.tracks);
  ASSERT_GE(common.size(), 20u);
  // Twelve points are enough and eleven are not, against the twenty that a relocalisation's map
  // needs. In the third row twelve still agree, but 8 of 20 being off fails the seeding, so the
  // share that disagrees counts as well as the number that agree; 3 of 20 is tolerated.
  const struct {
    const char* name;
    size_t points;
    size_t moved;  // the first `moved` are 0.5 m off
    bool seeded;
  } cases[] = {{"twelve agree", 12, 0, true},
               {"three of twenty off", 20, 3, true},
               {"eight of twenty off", 20, 8, false},
               {"eleven", 11, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapLandmarks map = Map(std::vector<int>(common.begin(), common.begin() + static_cast<long>(c.points)));
    std::set<int> moved;
    for (auto& [id, landmark] : map) {
      // This flag marks the landmark as the odometry's own and selects the stricter seeding
      // described above.
      landmark.weigh_by_covariance = true;
      // The map is walked in id order, so the displaced landmarks are those with the smallest ids.
      // They are recorded in `moved` for comparison with what the seeding rejects.
      if (moved.size() < c.moved) {
        landmark.position += Eigen::Vector3d(0.5, -0.3, 0.2);
        moved.insert(id);
      }
    }
    TemporalLandmarks temporal;
    BuildTemporalLandmarks(w.tracks, &temporal);
    MoveTracksToMapLandmarks(&temporal, &map);
    StateVector states;
    std::set<int> rejected;
    std::vector<uint8_t> localised;
    ASSERT_EQ(InitializeStatesFromMap(map, w.tracks, integrator, w.imu, w.I_T_C[0].quaternion(),
                                      w.I_T_C[0].translation(), Eigen::Vector3d::Zero(),
                                      Eigen::Vector3d::Zero(), &states, &rejected, &localised),
              c.seeded);
    if (!c.seeded) continue;
    // The sets must be equal, so a good landmark named by mistake fails as surely as a bad one
    // missed. With nothing moved, nothing may be rejected.
    EXPECT_EQ(rejected, moved);
    ASSERT_EQ(localised, std::vector<uint8_t>(10, 1));
    for (size_t k = 0; k < states.size(); ++k) {
      EXPECT_LT((states[k].G_p_I() - w.truth[k].G_p_I).norm(), 1e-3) << k;
      // The IMU carries one velocity through the localised poses.
      EXPECT_LT((states[k].velocity() - w.truth[k].G_v_I).norm(), 0.05) << k;
    }
  }
}

// With the window's own shape (its states in a frame turned and moved from the world) and own
// landmarks a centimetre off seen in its first three keyframes only, every keyframe is placed
// near the truth and keeps the shape's velocity, not one fitted to three poses; a shape the
// localised keyframes tilt, or one they cannot all lie on, fails the seeding.
TEST_F(BaInitializationTest, OwnLandmarkSeedingPlacesTheWindowsShape) {
  const TestWindow w = Window();
  const imu_integrator::ImuIntegrator integrator =
      MakeInitializationIntegrator(*emulator_->calibration_provider());
  const std::vector<int> common = CommonIds(w.tracks);
  ASSERT_GE(common.size(), 20u);
  MapLandmarks map = Map(std::vector<int>(common.begin(), common.begin() + 20));
  for (auto& [id, landmark] : map) {
    landmark.weigh_by_covariance = true;
    // The odometry's landmarks are good to a centimetre.
    landmark.position += 0.01 * Eigen::Vector3d(std::sin(id), std::cos(1.3 * id), std::sin(0.7 * id));
  }
  TemporalLandmarks temporal;
  BuildTemporalLandmarks(w.tracks, &temporal);
  MoveTracksToMapLandmarks(&temporal, &map);
  // Leaves keyframes 3 to 9 without map observations, so their places must come from the shape and
  // not from landmarks of their own.
  for (auto& entry : map) {
    Observations& obs = entry.second.observations;
    obs.erase(std::remove_if(obs.begin(), obs.end(),
                             [](const LandmarkObservation& o) { return o.frame_index > 2; }),
              obs.end());
  }
  // A turn about the vertical and a shift are free, as neither contradicts gravity. A tilt of 0.1
  // rad, 5.7 degrees, does contradict it. The last row bends keyframe 1, which is among those
  // localised, so no single placement fits all three.
  const struct {
    const char* name;
    Eigen::Vector3d turn;  // axis-angle of the shape's frame from the world
    size_t bent;           // this keyframe of the shape 0.3 m off (none: 99)
    bool seeded;
  } cases[] = {{"turned about the vertical", {0.0, 0.0, 0.7}, 99, true},
               {"tilted by 0.1 rad", {0.1, 0.0, 0.7}, 99, false},
               {"a localised keyframe off the shape", {0.0, 0.0, 0.7}, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // AngleAxisd needs a unit axis, so the vector is split into length and direction. Each row has
    // a non-zero turn, which the normalisation requires.
    const Eigen::Matrix3d L_R_G = Eigen::AngleAxisd(c.turn.norm(), c.turn.normalized()).toRotationMatrix();
    const Eigen::Vector3d L_p_G(1.0, -2.0, 0.5);
    StateVector shape(w.truth.size());
    for (size_t k = 0; k < shape.size(); ++k) {
      const Eigen::Matrix3d G_R_I =
          geometry_toolbox::QuaternionToRotationMatrix(w.truth[k].I_q_G).transpose();
      // The pose stores the rotation into the IMU frame, so the product is transposed before
      // conversion. Position is turned and shifted; velocity below is turned only, since a shift
      // of the origin does not change it.
      shape[k].pose << geometry_toolbox::RotationMatrixToQuaternion((L_R_G * G_R_I).transpose()),
          L_R_G * w.truth[k].G_p_I + L_p_G + (k == c.bent ? Eigen::Vector3d(0.3, 0, 0) : Eigen::Vector3d::Zero());
      shape[k].speed_and_bias << Eigen::Vector3d::Zero(), L_R_G * w.truth[k].G_v_I,
          Eigen::Vector3d::Zero();
    }
    StateVector states;
    // The two null arguments decline the rejected ids and localised flags, which this test has no
    // use for.
    ASSERT_EQ(InitializeStatesFromMap(map, w.tracks, integrator, w.imu, w.I_T_C[0].quaternion(),
                                      w.I_T_C[0].translation(), Eigen::Vector3d::Zero(),
                                      Eigen::Vector3d::Zero(), &states, nullptr, nullptr, &shape),
              c.seeded);
    if (!c.seeded) continue;
    ASSERT_EQ(states.size(), w.truth.size());
    for (size_t k = 0; k < states.size(); ++k) {
      EXPECT_LT((states[k].G_p_I() - w.truth[k].G_p_I).norm(), 0.01) << k;
      // Fitted to three poses a centimetre off, the velocity would be 13-19 mm/s off.
      EXPECT_LT((states[k].velocity() - w.truth[k].G_v_I).norm(), 0.003) << k;
      // Compares matrices because a quaternion and its negative are the same rotation. For a small
      // angle the norm is about 1.41 times the angle, so 0.01 allows about 0.007 rad, or 0.4
      // degrees.
      EXPECT_LT((geometry_toolbox::QuaternionToRotationMatrix(states[k].pose.head<4>()) -
                 geometry_toolbox::QuaternionToRotationMatrix(w.truth[k].I_q_G))
                    .norm(),
                0.01)
          << k;
    }
  }
}

}  // namespace
}  // namespace small_scale_ba
