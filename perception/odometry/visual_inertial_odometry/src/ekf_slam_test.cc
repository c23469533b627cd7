/*
 * Checks how landmarks live inside the filter state: how they enter it with a covariance, change
 * anchor, drop out when they go unseen, and return through the short-term memory. The two
 * covariance tests work on bare matrices; the others start from a synthetic window of five clones.
 * Landmark blocks, the clones' landmark counters, the memory entries and the linearization-point
 * map must stay in step, so several tests read more than one of them after a single call. Order
 * matters for the memory: an entry must exist, through HandleSlamLandmarks or a direct insert,
 * before QuerySlamLocalLoopClosure can match it.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/ekf_slam.h"

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "testing/finite_difference.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ErrorCovariance;
using engine_data::kErrorStateSize;
using engine_data::LandmarkState;
using engine_data::VioState;
using geometry_toolbox::QuaternionToRotationMatrix;
using geometry_toolbox::TypedTransformation;

// Id of the landmark under test. The other ids used below (3, 50, 99, 100 and up) stay clear of it
// and of kFeature + 1, so a lookup by id cannot hit the wrong block.
constexpr int kFeature = 7;
constexpr uint8_t kLaplacian = 1;

// Five clones moving sideways and turning a little, one camera looking along the IMU's z.
std::unique_ptr<VioState> Window(bool use_oc_constraints = false, double readout_time = 0.0) {
  // A nonzero readout_time makes the camera a rolling-shutter one, which the ageing table needs;
  // the default of 0.0 is a global shutter.
  auto state = std::make_unique<VioState>(use_oc_constraints, 0.0);
  state->gravity = Eigen::Vector3d(0.0, 0.0, -9.81);
  state->camera_intrinsics = engine_data::VioCameraIntrinsics(
      {Eigen::VectorXd::Zero(5)}, 1, {readout_time}, 640.0, 480.0);
  engine_data::CameraImuExtrinsicsState camera;
  camera.orientation = Eigen::Vector4d(0.02, -0.01, 0.03, 1.0).normalized();
  camera.position << 0.03, 0.01, -0.005;
  // The same extrinsics go in for both cameras, each with six error columns. That is why the
  // camera columns span 16 to 27 and the clones start at column 28.
  state->SetCameraImuExtrinsics(camera, camera, 1e-4 * Eigen::Matrix<double, 6, 6>::Identity(),
                                false, 0.01, 0.001);
  for (int k = 0; k < 5; ++k) {
    engine_data::KeyframeState clone;
    // Quaternions are stored with the scalar last. Clone 0 has just the fixed tilt; clone 4 adds
    // (0, 0.08, 0.04, 1) normalised and sits at (0.4, -0.08, 0.04), so the window has both
    // baseline and rotation.
    clone.orientation = geometry_toolbox::QuaternionMultiplication(
        Eigen::Vector4d(0.0, 0.02 * k, 0.01 * k, 1.0).normalized(),
        Eigen::Vector4d(0.1, 0.0, 0.0, 1.0).normalized());
    clone.position << 0.1 * k, -0.02 * k, 0.01 * k;
    // Estimated and propagated pose are equal, so a calculation sees the same numbers whichever of
    // the two it reads.
    clone.propagated_orientation = clone.orientation;
    clone.propagated_position = clone.position;
    clone.timestamp = 0.1 * k;
    // Landmarks name their anchor by this id and not by its index, so it has to be set before the
    // clone is added and must differ between clones.
    generic::GenerateUniqueId(&clone.frame_id);
    EXPECT_TRUE(state->keyframes.AddNewBlock(clone, 1e-4 * Eigen::Matrix<double, 6, 6>::Identity()));
  }
  return state;
}

// Puts an inverse-depth landmark, given as (alpha, beta, rho), straight into the state, bypassing
// promotion. `anchor` is a keyframe index and must refer to a filled slot. Returns the block
// index, which the tests keep using even after the feature id has changed or the landmark has been
// removed.
int AddLandmark(VioState* state, int feature_id, int anchor, const Eigen::Vector3d& abr) {
  LandmarkState landmark;
  landmark.alpha = abr(0);
  landmark.beta = abr(1);
  landmark.rho = abr(2);
  landmark.is_inverse_depth = true;
  landmark.anchor_keyframe_id = state->keyframes[anchor].frame_id;
  landmark.feature_id = feature_id;
  landmark.waiting.set(0);
  EXPECT_TRUE(state->landmarks.AddNewBlock(landmark, 1e-3 * Eigen::Matrix3d::Identity()));
  // The counter belongs to the anchor clone and has to match the number of landmarks anchored
  // there. Tests that expect it to fall back to 0 depend on this increment.
  ++state->keyframes[anchor].num_parameterized_landmarks;
  return state->landmarks.newest_index();
}

// Rebuilds the landmark's global position from its anchor: camera to IMU with the extrinsics, then
// IMU to global. The clone orientation turns global into IMU axes, hence the transpose. Since the
// anchor is looked up by id on each call, the result can be compared before and after a change of
// anchor.
Eigen::Vector3d WorldPoint(const VioState& state, int block) {
  const LandmarkState& l = state.landmarks[block];
  const int anchor = state.keyframes.GetIndexOfKeyframe(l.anchor_keyframe_id);
  const engine_data::KeyframeState& clone = state.keyframes[anchor];
  const Eigen::Vector3d I_p = QuaternionToRotationMatrix(state.GetCameraImuOrientation(0)) *
                                  l.GetAnchoredPosition() +
                              state.GetCameraImuPosition(0);
  return QuaternionToRotationMatrix(clone.orientation).transpose() * I_p + clone.position;
}

std::vector<uint8_t> Descriptor(int seed) {
  std::vector<uint8_t> d(LocalLoopClosure::kDescriptorSize);
  // The cast keeps the low eight bits. Seed 1 gives 37, 48, 59 and so on; at i = 20 the sum 257
  // wraps to 1.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(37 * seed + 11 * i);
  return d;
}

// One camera record with features (id, normalised position) sharing one descriptor.
std::shared_ptr<engine_data::FeatureTracksAndIMUMeasurements> Frame(
    const std::vector<std::pair<int, Eigen::Vector2d>>& features, int descriptor_seed = 1) {
  auto frame = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
  engine_data::FeatureMeasurements& record = frame->feature_measurements[0];
  generic::GenerateUniqueId(&record.id);
  const int n = static_cast<int>(features.size());
  // The store is created with room for n descriptors and then resized to n, so that
  // GetDescriptor(k) below has a slot to copy into for each feature.
  record.descriptors = engine_data::BinaryFeatureStore(LocalLoopClosure::kDescriptorSize, n);
  record.descriptors.Resize(n);
  record.measurements.resize(2, n);
  engine_data::UndistortedFeatureMeasurements& u = frame->undistorted_feature_measurements[0];
  u.undistorted_measurements.resize(2, n);
  u.valid_undistorted_measurements.assign(features.size(), 1);
  const std::vector<uint8_t> d = Descriptor(descriptor_seed);
  for (int k = 0; k < n; ++k) {
    record.feature_ids.push_back(features[k].first);
    record.laplacian_minima.push_back(kLaplacian);
    std::memcpy(record.descriptors.GetDescriptor(k), d.data(), d.size());
    // Pixel and normalised positions describe the same point: (0.1, 0.05) becomes pixel (350,
    // 255).
    record.measurements.col(k) = 300.0 * features[k].second + Eigen::Vector2d(320.0, 240.0);
    u.undistorted_measurements.col(k) = features[k].second;
  }
  return frame;
}

// Frames are added in the order given, oldest first. The tests for lost landmarks pass a frame
// that still shows the feature followed by an empty one, so the descriptor to memorise can come
// from the earlier frame alone.
ActiveImageMeasurements Active(
    const std::vector<std::shared_ptr<engine_data::FeatureTracksAndIMUMeasurements>>& frames) {
  ActiveImageMeasurements active;
  for (const auto& frame : frames) AddImageMeasurement(frame, &active);
  return active;
}

// The landmark's normalised position in camera 0 of the newest clone.
Eigen::Vector2d SeenFromNewest(const VioState& state, const Eigen::Vector3d& G_point) {
  const engine_data::KeyframeState& newest = state.keyframes.newest();
  const Eigen::Vector3d I_p =
      QuaternionToRotationMatrix(newest.orientation) * (G_point - newest.position);
  const Eigen::Vector3d C_p = QuaternionToRotationMatrix(state.GetCameraImuOrientation(0))
                                  .transpose() *
                              (I_p - state.GetCameraImuPosition(0));
  return C_p.head<2>() / C_p.z();
}

std::shared_ptr<ObservationBundle> SlamBundle(int id, bool use) {
  auto bundle = MakeObservationBundle(ObservationBundle::kSlamLandmark);
  bundle->id = id;
  bundle->use = use;
  return bundle;
}

// A candidate whose update rows give the estimate `abr` from a zero correction.
std::shared_ptr<ObservationBundle> Candidate(int id, const Eigen::Vector3d& abr) {
  auto bundle = MakeObservationBundle(ObservationBundle::kSlidingWindowFeature);
  bundle->id = id;
  bundle->use = true;
  bundle->slam_candidate = true;
  // The newest clone, index 4, comes first; the promotion test expects it to become the anchor.
  bundle->clone_index = {4, 3, 2, 1, 0};
  bundle->base_camera_index = 0;
  bundle->landmark.alpha_beta_rho = abr;
  bundle->eliminated_rows = Eigen::MatrixXd::Zero(3, kErrorStateSize);
  // Pose columns run from 16 to 57: twelve for the two cameras, then six per clone. Column 28
  // therefore starts clone 0 and column 52 starts clone 4, so the candidate is tied to the oldest
  // and the newest clone.
  bundle->eliminated_rows.block<3, 6>(0, 28) = Eigen::Matrix<double, 3, 6>::Constant(0.5);
  bundle->eliminated_rows.block<3, 6>(0, 52) = Eigen::Matrix<double, 3, 6>::Identity();
  // Upper triangular with a nonzero diagonal (determinant 2.0 * 1.5 * 1.0 = 3), so the block can
  // be inverted and the candidate is not turned down for its conditioning.
  bundle->eliminated_feature_block << 2.0, 0.3, 0.1, 0.0, 1.5, 0.2, 0.0, 0.0, 1.0;
  return bundle;
}

// Bundles what the landmark functions read and change, built afresh for each test or table row so
// that no entry or linearization point carries over. The state sits behind a pointer, which lets
// the ageing test swap in a window with another readout time.
struct Memory {
  std::unique_ptr<VioState> state = Window();
  LocalLoopClosure memory;
  LinearizationPointMap points;
  FilterConfig config = CreateFilterConfigFromFlags();
};

TEST(EkfSlamTest, InitialCovarianceIsTheDenseFormOverThePoseColumns) {
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd G(kErrorStateSize, kErrorStateSize);
  for (int i = 0; i < G.size(); ++i) G.data()[i] = normal(rng);
  // G * G^T is positive semidefinite and the added identity term lifts the eigenvalues to at least
  // about 1e-4, so P is a valid, fully correlated covariance. The fixed seed makes runs
  // repeatable.
  const ErrorCovariance P = 1e-3 * G * G.transpose() / kErrorStateSize +
                            1e-4 * ErrorCovariance::Identity();
  StateRows3 H;
  for (int i = 0; i < H.size(); ++i) H.data()[i] = normal(rng);  // every column, 9 and 58+ too
  Eigen::Matrix3d A;
  A << 2.0, 0.3, -0.4, 0.0, 1.2, 0.5, 0.0, 0.0, 0.8;
  Eigen::Matrix3d P_ff;
  StateRows3 P_fs;
  // An assertion that stops the test, because the output matrices start uninitialised and mean
  // nothing if the call fails.
  ASSERT_TRUE(InitializeLandmarkCovariance(H, A, Eigen::Matrix3d::Identity(), P, &P_ff, &P_fs));
  // The expected values follow from 0 = H dx + A df + n, so df = -A^-1 (H dx + n). With unit noise
  // this gives P_ff = A^-1 (H P H^T + I) A^-T and P_fs = -A^-1 H P. Only columns 16 to 57 of H may
  // count, yet P_fs is compared over the whole state width, since P correlates the pose with
  // everything else.
  StateRows3 H_pose = StateRows3::Zero();
  H_pose.middleCols(16, 42) = H.middleCols(16, 42);
  const Eigen::Matrix3d S =
      H_pose * P * H_pose.transpose() + Eigen::Matrix3d::Identity();
  const Eigen::Matrix3d A_inv = A.inverse();
  EXPECT_LT((P_ff - A_inv * S * A_inv.transpose()).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT((P_fs - (-A_inv * H_pose * P)).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(EkfSlamTest, PoorlyConditionedInformationLeavesTheOutputsAlone) {
  const ErrorCovariance P = 1e-4 * ErrorCovariance::Identity();
  StateRows3 H = StateRows3::Zero();
  H.block<3, 3>(0, 28).setIdentity();
  struct Case {
    const char* name;
    Eigen::Matrix3d A;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With unit noise the information is A^T A, whose eigenvalues here are 1, 1 and 1e-10: a ratio
  // of 1e10, though A itself has a ratio of only 1e5.
  Eigen::Matrix3d ratio = Eigen::Vector3d(1.0, 1.0, 1e-5).asDiagonal();
  Eigen::Matrix3d with_nan = Eigen::Matrix3d::Identity();
  with_nan(0, 1) = nan;
  for (const Case& c : {Case{"eigenvalue ratio 1e10", ratio}, Case{"NaN", with_nan}}) {
    // The outputs are filled with 42 so that any partial write shows up after a refusal. A NaN
    // written there would fail the comparison too, as NaN equals nothing.
    Eigen::Matrix3d P_ff = Eigen::Matrix3d::Constant(42.0);
    StateRows3 P_fs = StateRows3::Constant(42.0);
    EXPECT_FALSE(InitializeLandmarkCovariance(H, c.A, Eigen::Matrix3d::Identity(), P, &P_ff,
                                              &P_fs))
        << c.name;
    EXPECT_TRUE((P_ff.array() == 42.0).all()) << c.name;
    EXPECT_TRUE((P_fs.array() == 42.0).all()) << c.name;
  }
}

// Promotion needs a free landmark block and an inverse depth of at least rho_min. The limit itself
// passes, 0.9 of it does not, and with 15 landmarks active the candidate is refused.
TEST(EkfSlamTest, PromotionTable) {
  const FilterConfig config = CreateFilterConfigFromFlags();
  const double rho_min = config.min_inverse_depth.value();
  struct Case {
    const char* name;
    int active_before;
    Eigen::Vector3d abr;
    bool promoted;
  };
  const Case cases[] = {
      {"free block", 0, Eigen::Vector3d(0.1, -0.2, 0.5), true},
      {"rho exactly rho_min", 0, Eigen::Vector3d(0.0, 0.0, rho_min), true},
      {"rho below rho_min", 0, Eigen::Vector3d(0.1, -0.2, 0.9 * rho_min), false},
      {"15 active", 15, Eigen::Vector3d(0.1, -0.2, 0.5), false},
  };
  for (const Case& c : cases) {
    auto state = Window();
    for (int i = 0; i < c.active_before; ++i) {
      AddLandmark(state.get(), 100 + i, 4, Eigen::Vector3d(0.0, 0.0, 0.5));
    }
    // Read after the filler landmarks are in, so the later check sees only the increment made by
    // promotion.
    const uint32_t anchored = state->keyframes[4].num_parameterized_landmarks;
    InitializeSlamLandmarks(config, {Candidate(kFeature, c.abr)},
                            Eigen::VectorXd::Zero(kErrorStateSize), state.get());
    const int block = state->landmarks.GetBlockIndexWithId(kFeature);
    EXPECT_EQ(block >= 0, c.promoted) << c.name;
    // A negative index means the landmark was not promoted, and it must not be used to index the
    // blocks. Any mismatch has already been reported above.
    if (block < 0) continue;
    const LandmarkState& l = state->landmarks[block];
    // Exact equality is intended: the correction passed in is zero, so the estimate must arrive
    // unchanged.
    EXPECT_EQ(Eigen::Vector3d(l.alpha, l.beta, l.rho), c.abr) << c.name;
    EXPECT_TRUE(l.waiting.test(0));
    EXPECT_EQ(l.anchor_keyframe_id, state->keyframes[4].frame_id);
    EXPECT_EQ(state->keyframes[4].num_parameterized_landmarks, anchored + 1);
  }
}

// Each row loses a landmark for a number of consecutive calls. With the memory on and a global
// shutter it survives 11 misses and goes at the 12th; with the memory off or a rolling shutter it
// goes at the first. A landmark at rho_min is kept after one miss but gets no entry.
TEST(EkfSlamTest, AgeingTable) {
  struct Case {
    const char* name;
    bool memory;
    double readout_time;
    double rho;  // 0: a normal landmark
    int missed;
    bool kept;
    bool memorised;
  };
  const Case cases[] = {
      {"memory on, missed once", true, 0.0, 0.0, 1, true, true},
      {"memory on, missed 2", true, 0.0, 0.0, 2, true, true},
      {"memory on, missed 11", true, 0.0, 0.0, 11, true, true},
      {"memory on, missed 12", true, 0.0, 0.0, 12, false, false},
      {"memory off, missed once", false, 0.0, 0.0, 1, false, false},
      {"rolling shutter, missed once", true, 0.01, 0.0, 1, false, false},
      {"rho exactly rho_min", true, 0.0, -1.0, 1, true, false},
  };
  for (const Case& c : cases) {
    Memory m;
    m.state = Window(false, c.readout_time);
    m.config.enable_SLAM_vio_short_term_memory = c.memory;
    // At rho_min the point lies on the axis, at exactly the largest distance.
    const Eigen::Vector3d abr = c.rho < 0.0
                                    ? Eigen::Vector3d(0.0, 0.0, m.config.min_inverse_depth.value())
                                    : Eigen::Vector3d(0.1, 0.05, 0.5);
    const int block = AddLandmark(m.state.get(), kFeature, 4, abr);
    // Seeded by hand so that the test can tell whether the point is removed together with its
    // landmark.
    m.points[kFeature] = LinearizationPoint();
    const ActiveImageMeasurements active =
        Active({Frame({{kFeature, Eigen::Vector2d(0.1, 0.05)}}), Frame({})});
    for (int k = 0; k < c.missed; ++k) {
      // The empty bundle list means that no landmark was observed, so each pass counts as one more
      // miss.
      HandleSlamLandmarks(m.config, {}, active, m.state.get(), &m.memory, &m.points);
    }
    EXPECT_EQ(m.state->landmarks.HasBlockWithId(kFeature), c.kept) << c.name;
    EXPECT_EQ(m.points.count(kFeature) == 1, c.kept) << c.name;
    // The size is tested first, which keeps index 0 from being read on an empty memory. The age is
    // needed as well, because a freed entry still counts towards the size.
    const bool memorised = m.memory.size() == 1 && m.memory.feature_id(0) == kFeature &&
                           m.memory.age(0) != LocalLoopClosure::kFreeAge;
    EXPECT_EQ(memorised, c.memorised) << c.name;
    if (c.kept) EXPECT_TRUE(m.points.at(kFeature).is_slam_landmark) << c.name;
    if (!c.kept) {
      // The block index remains readable after removal; what marks the block as unused is the
      // cleared waiting bit.
      EXPECT_FALSE(m.state->landmarks[block].waiting.test(0)) << c.name;
      EXPECT_EQ(m.state->keyframes[4].num_parameterized_landmarks, 0u) << c.name;
    }
  }
}

TEST(EkfSlamTest, RejectedObservationRemovesTheLandmarkAtOnce) {
  Memory m;
  AddLandmark(m.state.get(), kFeature, 4, Eigen::Vector3d(0.1, 0.05, 0.5));
  AddLandmark(m.state.get(), kFeature + 1, 4, Eigen::Vector3d(-0.1, 0.05, 0.4));
  const ActiveImageMeasurements active = Active({Frame({}), Frame({})});
  // A bundle with `use` false differs from having no bundle: the landmark was seen but its
  // observation was refused, so it goes at once instead of ageing. The neighbour with a used
  // bundle shows that the removal is selective.
  HandleSlamLandmarks(m.config, {SlamBundle(kFeature, false), SlamBundle(kFeature + 1, true)},
                      active, m.state.get(), &m.memory, &m.points);
  EXPECT_FALSE(m.state->landmarks.HasBlockWithId(kFeature));
  EXPECT_TRUE(m.state->landmarks.HasBlockWithId(kFeature + 1));
}

TEST(EkfSlamTest, MapUsedFeaturesStopBeingLandmarks) {
  Memory m;
  AddLandmark(m.state.get(), kFeature, 4, Eigen::Vector3d(0.1, 0.05, 0.5));
  AddLandmark(m.state.get(), kFeature + 1, 3, Eigen::Vector3d(-0.1, 0.05, 0.4));
  auto used = MakeObservationBundle(ObservationBundle::kMapLandmark);
  used->id = kFeature;
  used->use = true;
  // `use` is left as MakeObservationBundle sets it, and the test relies on that being false: only
  // a map bundle that was really used takes its landmark out of the state.
  auto unused = MakeObservationBundle(ObservationBundle::kMapLandmark);
  unused->id = kFeature + 1;
  DeleteSlamLandmarksUsedByBundles(m.config, {used, unused}, m.state.get(), &m.memory, &m.points);
  EXPECT_FALSE(m.state->landmarks.HasBlockWithId(kFeature));
  EXPECT_TRUE(m.state->landmarks.HasBlockWithId(kFeature + 1));
}

TEST(EkfSlamTest, ReanchoringKeepsTheWorldPointWithCentralDifferenceJacobian) {
  for (const bool calibrate : {true, false}) {
    auto state = Window();
    const int old_anchor = state->keyframes.next_index();  // the next cloning overwrites it
    const int block = AddLandmark(state.get(), kFeature, old_anchor, Eigen::Vector3d(0.2, -0.1, 0.4));
    const Eigen::Vector3d before = WorldPoint(*state, block);
    const int newest = state->keyframes.newest_index();

    Eigen::Vector3d abr;
    StateRows3 J;
    // Must run before ReparameterizeLandmarks below, which changes the anchor in the state. This
    // call takes the state by value of its current anchor and only fills abr and J.
    ReanchorLandmark(*state, block, newest, calibrate, &abr, &J);
    auto f = [&](const Eigen::VectorXd& dx) -> Eigen::VectorXd {
      // Each perturbation is applied to a copy, landmarks included, so the numeric Jacobian also
      // covers the landmark's own three columns and the base state stays fixed.
      VioState moved(*state);
      state->Plus(dx, /*include_landmarks=*/true, &moved);
      Eigen::Vector3d out;
      StateRows3 unused;
      ReanchorLandmark(moved, block, newest, calibrate, &out, &unused);
      return out;
    };
    Eigen::MatrixXd numeric =
        testing_numerics::CentralDifferenceJacobian(f, Eigen::VectorXd::Zero(kErrorStateSize));
    // The numeric result always feels the camera extrinsics. Without calibration J treats them as
    // constants, so their twelve columns are cleared before comparing.
    if (!calibrate) numeric.middleCols(16, 12).setZero();
    EXPECT_TRUE(testing_numerics::JacobianNear(J, numeric, 1e-6)) << J << "\n\n" << numeric;

    ReparameterizeLandmarks(calibrate, state.get());
    EXPECT_EQ(state->landmarks[block].anchor_keyframe_id, state->keyframes[newest].frame_id);
    EXPECT_EQ(state->keyframes[old_anchor].num_parameterized_landmarks, 0u);
    EXPECT_EQ(state->keyframes[newest].num_parameterized_landmarks, 1u);
    EXPECT_LT((WorldPoint(*state, block) - before).norm(), 1e-12);
    const int l = state->landmarks.CovarianceIndex(block);
    const ErrorCovariance& P = *state->covariance;
    // The landmark's rows and columns must be updated together; changing just one side would leave
    // the covariance asymmetric.
    EXPECT_LT((P.middleRows<3>(l) - P.middleCols<3>(l).transpose()).cwiseAbs().maxCoeff(), 1e-15);
  }
}

// The short-term memory hands a lost landmark to the new track that shows its descriptor where
// the landmark should be.
TEST(EkfSlamMemoryTest, LostLandmarkReturnsUnderItsNewTrackId) {
  Memory m;
  const int block = AddLandmark(m.state.get(), kFeature, 3, Eigen::Vector3d(0.1, 0.05, 0.5));
  m.points[kFeature] = LinearizationPoint();
  // Computed before the landmark is lost, from the same state the query will use, so the new track
  // lands on the predicted position.
  const Eigen::Vector2d seen = SeenFromNewest(*m.state, WorldPoint(*m.state, block));
  HandleSlamLandmarks(m.config, {}, Active({Frame({{kFeature, seen}}), Frame({})}),
                      m.state.get(), &m.memory, &m.points);
  ASSERT_EQ(m.state->landmarks[block].local_loop_closure_index, 0);

  // Both tracks carry the same descriptor, so only position separates them: track 3 is far from
  // the prediction and track 50 is on it.
  QuerySlamLocalLoopClosure(m.config, *Frame({{3, Eigen::Vector2d(-0.3, 0.2)}, {50, seen}}),
                            m.state.get(), &m.memory, &m.points);
  // The block stays where it is and only takes the new id. The link to the memory is cleared, the
  // entry freed, and the linearization point moved from the old key to the new one.
  EXPECT_EQ(m.state->landmarks[block].feature_id, 50);
  EXPECT_EQ(m.state->landmarks[block].local_loop_closure_index, -1);
  EXPECT_EQ(m.memory.age(0), LocalLoopClosure::kFreeAge);
  EXPECT_EQ(m.points.count(kFeature), 0u);
  EXPECT_EQ(m.points.count(50), 1u);
}

// A landmark memorised, re-observed under its own id, lost and memorised again, then deleted:
// no entry may still answer for it, or the next match on that entry would name a landmark that
// is not in the state.
TEST(EkfSlamMemoryTest, LandmarkMemorisedTwiceLeavesNoStaleEntry) {
  Memory m;
  const int block = AddLandmark(m.state.get(), kFeature, 3, Eigen::Vector3d(0.1, 0.05, 0.5));
  m.points[kFeature] = LinearizationPoint();
  const Eigen::Vector2d seen = SeenFromNewest(*m.state, WorldPoint(*m.state, block));
  const ActiveImageMeasurements lost = Active({Frame({{kFeature, seen}}), Frame({})});

  HandleSlamLandmarks(m.config, {}, lost, m.state.get(), &m.memory, &m.points);
  // Saved now, because the landmark's own index may point to another entry once it has been lost a
  // second time.
  const int first_entry = m.state->landmarks[block].local_loop_closure_index;
  ASSERT_GE(first_entry, 0);
  // Re-observed under its own id: the match is skipped and the landmark tracked again.
  QuerySlamLocalLoopClosure(m.config, *Frame({{kFeature, seen}}), m.state.get(), &m.memory,
                            &m.points);
  EXPECT_EQ(m.state->landmarks[block].feature_id, kFeature);
  EXPECT_EQ(m.memory.age(first_entry), 0u);
  HandleSlamLandmarks(m.config, {SlamBundle(kFeature, true)}, lost, m.state.get(), &m.memory,
                      &m.points);
  // Lost again.
  HandleSlamLandmarks(m.config, {}, lost, m.state.get(), &m.memory, &m.points);
  EXPECT_EQ(m.memory.age(first_entry), LocalLoopClosure::kFreeAge);
  ASSERT_TRUE(m.state->landmarks.HasBlockWithId(kFeature));
  DeleteSlamLandmarks(m.config, {kFeature}, m.state.get(), &m.memory, &m.points);
  for (int e = 0; e < m.memory.size(); ++e) {
    EXPECT_EQ(m.memory.age(e), LocalLoopClosure::kFreeAge) << "entry " << e;
  }
  // Same place and descriptor under a new id: an entry left alive would match here and could bring
  // the deleted landmark back as 50.
  QuerySlamLocalLoopClosure(m.config, *Frame({{50, seen}}), m.state.get(), &m.memory, &m.points);
  EXPECT_FALSE(m.state->landmarks.HasBlockWithId(50));
}

TEST(EkfSlamMemoryTest, MatchOnAnEntryWhoseLandmarkIsGoneFreesItAndIsSkipped) {
  Memory m;
  const int block = AddLandmark(m.state.get(), kFeature, 3, Eigen::Vector3d(0.1, 0.05, 0.5));
  const Eigen::Vector3d G_point = WorldPoint(*m.state, block);
  // An entry remembering a landmark the state no longer holds.
  const int anchor = 3;
  const engine_data::KeyframeState& clone = m.state->keyframes[anchor];
  // The clone orientation turns global into IMU axes, so its inverse together with the clone
  // position maps IMU to global; the extrinsics then extend this to camera to global.
  const TypedTransformation<double> G_T_C =
      TypedTransformation<double>(geometry_toolbox::QuaternionInverse(clone.orientation),
                                  clone.position) *
      m.state->GetCameraImuTransformation(0);
  int evicted = 0;
  const std::vector<uint8_t> d = Descriptor(1);
  // Id 99 is not in the state, but the entry uses the pose and coordinates of the real landmark.
  // The query therefore matches it by place and descriptor and only then finds no owner. The real
  // landmark at the same spot must keep its id.
  const int entry = m.memory.Insert(99, G_T_C, Eigen::Vector3d(0.1, 0.05, 0.5), kLaplacian,
                                    d.data(), &evicted);
  QuerySlamLocalLoopClosure(m.config, *Frame({{50, SeenFromNewest(*m.state, G_point)}}),
                            m.state.get(), &m.memory, &m.points);
  EXPECT_EQ(m.memory.age(entry), LocalLoopClosure::kFreeAge);
  EXPECT_EQ(m.state->landmarks[block].feature_id, kFeature);
  EXPECT_FALSE(m.state->landmarks.HasBlockWithId(50));
}

// Fifteen landmarks lost at once: the fifteenth memory entry overwrites the first, whose
// landmark goes with it.
TEST(EkfSlamMemoryTest, EvictedEntryTakesItsLandmark) {
  Memory m;
  std::vector<std::pair<int, Eigen::Vector2d>> previous;
  for (int i = 0; i < 15; ++i) {
    AddLandmark(m.state.get(), 100 + i, 3, Eigen::Vector3d(0.01 * i, 0.05, 0.5));
    m.points[100 + i] = LinearizationPoint();
    previous.emplace_back(100 + i, Eigen::Vector2d(0.01 * i, 0.05));
  }
  HandleSlamLandmarks(m.config, {}, Active({Frame(previous), Frame({})}), m.state.get(), &m.memory,
                      &m.points);
  EXPECT_FALSE(m.state->landmarks.HasBlockWithId(100));
  for (int i = 1; i < 15; ++i) EXPECT_TRUE(m.state->landmarks.HasBlockWithId(100 + i)) << i;
  // Landmarks 100 to 113 take entries 0 to 13, and 114 wraps round to entry 0. Landmark 100 loses
  // its entry and is removed, while the entry and landmark 114 must point at each other.
  EXPECT_EQ(m.memory.feature_id(0), 114);
  EXPECT_EQ(m.state->landmarks[m.state->landmarks.GetBlockIndexWithId(114)]
                .local_loop_closure_index,
            0);
}

// The expected messages contain the parameter names of the functions, so renaming a parameter
// breaks this test. Each statement runs in a child process, which leaves `m` usable for the next
// check.
TEST(EkfSlamDeathTest, NullArguments) {
  Memory m;
  EXPECT_DEATH(HandleSlamLandmarks(m.config, {}, {}, nullptr, &m.memory, &m.points),
               "'vio_state' Must be non NULL");
  EXPECT_DEATH(DeleteSlamLandmarks(m.config, {}, m.state.get(), nullptr, &m.points),
               "'local_loop_closure' Must be non NULL");
  EXPECT_DEATH(QuerySlamLocalLoopClosure(m.config, *Frame({}), m.state.get(), &m.memory, nullptr),
               "'inverse_depth_linearization_points' Must be non NULL");
  StateRows3 H = StateRows3::Zero();
  Eigen::Matrix3d P_ff;
  EXPECT_DEATH(InitializeLandmarkCovariance(H, Eigen::Matrix3d::Identity(),
                                            Eigen::Matrix3d::Identity(),
                                            ErrorCovariance::Identity(), &P_ff, nullptr),
               "'P_feature_state' Must be non NULL");
}

}  // namespace
}  // namespace visual_inertial_odometry
