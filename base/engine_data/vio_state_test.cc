/*
 * Checks the filter state against references computed here by other means: dense matrix products,
 * a hand-written skew matrix and Eigen's own rotations. Many tests build a state, overwrite its
 * covariance with seeded random values so that a misplaced block shows up, run one operation and
 * compare the result. Literal offsets follow the error-state layout: inertial entries at 0, time
 * offset at 9, map alignment at 10, extrinsics at 16, keyframes at 28 and landmarks at 58.
 * Preconditions are covered by death tests that match the message text.
 */
#include "base/engine_data/vio_state.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/quaternion.h"
#include "gtest/gtest.h"

namespace engine_data {
namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using DynamicMatrix = Eigen::MatrixXd;

// Comparing bytes is stricter than ==, since it tells 0.0 from -0.0. It relies on the matrix
// holding its coefficients inline, so that sizeof covers them.
bool BitIdentical(const ErrorCovariance& a, const ErrorCovariance& b) {
  return std::memcmp(a.data(), b.data(), sizeof(ErrorCovariance)) == 0;
}

// A reproducible, exactly symmetric positive-definite matrix.
DynamicMatrix RandomSpd(int n, unsigned seed, double scale = 1.0) {
  // Eigen's Random draws from std::rand, so seeding here fixes the result. It also restarts the
  // global sequence for whatever the caller draws next.
  std::srand(seed);
  const DynamicMatrix A = DynamicMatrix::Random(n, n);
  // A * A^T has no negative eigenvalues, and adding the identity lifts them to at least 1 before
  // scaling. The diagonal is therefore at least `scale`, which the collapsed-calibration test
  // depends on.
  const DynamicMatrix M = scale * (A * A.transpose() / n + DynamicMatrix::Identity(n, n));
  // Averaging with the transpose removes rounding differences between mirrored entries; the
  // propagation test later demands exact symmetry.
  return 0.5 * (M + M.transpose());
}

// [v]x written out, independent of the code under test.
Eigen::Matrix3d Skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

// R(q) of a JPL quaternion [x, y, z, w]: the transpose of Eigen's Hamilton matrix.
Eigen::Matrix3d JplRotation(const Eigen::Vector4d& q) {
  // Eigen's constructor takes w first, while the vector stores it last, hence q(3) in front.
  return Eigen::Quaterniond(q(3), q(0), q(1), q(2)).normalized().toRotationMatrix().transpose();
}

// A state whose newest keyframe sits in `slot`.
std::unique_ptr<VioState> StateWithNewestKeyframeIn(int slot, bool use_oc, double buffer) {
  auto state = std::make_unique<VioState>(use_oc, buffer);
  // An empty buffer fills from slot 0 upwards, so slot + 1 insertions leave the newest keyframe in
  // `slot`; slot 2 needs three.
  for (int i = 0; i <= slot; ++i) {
    EXPECT_TRUE(state->keyframes.AddNewBlock(KeyframeState(), Matrix6d::Identity()));
  }
  EXPECT_EQ(state->keyframes.newest_index(), slot);
  return state;
}

// Error-state indices of the inertial entries for a newest keyframe at covariance index k.
std::vector<int> InertialIndices(int k) {
  std::vector<int> indices;
  for (int i = 0; i < 9; ++i) indices.push_back(i);
  // The pose entries follow the newest keyframe around the window. For slot 3, k is 28 + 18 = 46
  // and the list is 0-8 followed by 46-51.
  for (int i = 0; i < 6; ++i) indices.push_back(k + i);
  return indices;
}

struct ImuStep {
  InertialMatrix phi;
  InertialMatrix q;
  double dt;
};

std::vector<ImuStep> RandomSteps(int count, unsigned seed) {
  std::srand(seed);
  std::vector<ImuStep> steps;
  for (int i = 0; i < count; ++i) {
    ImuStep step;
    // Random entries lie in [-1, 1], so each transition stays within 0.1 of the identity per
    // entry, and repeated products do not blow up.
    step.phi = InertialMatrix::Identity() + 0.1 * InertialMatrix::Random();
    // RandomSpd reseeds the generator, so from the second step on phi depends on the previous
    // step's noise seed. The sequence is still reproducible.
    step.q = RandomSpd(15, seed + 100 + i, 1e-3);
    // Unequal steps of 5, 6, 7 and 8 ms for a count of four, 26 ms in total, would expose a
    // propagation that used only the last dt.
    step.dt = 0.005 + 0.001 * i;
    steps.push_back(step);
  }
  return steps;
}

// The inertial block is split in two, nine entries at the front and six wherever the newest
// keyframe lies, so each slot exercises a different partition of the covariance.
TEST(VioStatePropagation, MatchesTheFullMatrixProductForEveryNewestSlot) {
  const std::vector<ImuStep> steps = RandomSteps(4, 7);
  for (int slot = 0; slot < kNumberOfKeyframes; ++slot) {
    SCOPED_TRACE(testing::Message() << "newest slot " << slot);
    auto state = StateWithNewestKeyframeIn(slot, false, 0.01);
    *state->covariance = RandomSpd(kErrorStateSize, 11 + slot);
    const ErrorCovariance before = *state->covariance;
    // Copied before any step is accumulated, so both states start from the same covariance. This
    // one applies every step at once while the other applies all of them in a single propagation;
    // the results must agree.
    auto stepwise = std::make_unique<VioState>(*state);

    // Reference: Phi and Q accumulated by hand, embedded in the 103 x 103 identity and zero.
    const int k = 28 + 6 * slot;
    const std::vector<int> inertial = InertialIndices(k);
    InertialMatrix phi = InertialMatrix::Identity();
    InertialMatrix q = InertialMatrix::Zero();
    double total_dt = 0.0;
    for (const ImuStep& step : steps) {
      state->AccumulateImuPropagation(step.phi, step.q, step.dt);
      stepwise->AccumulateImuPropagation(step.phi, step.q, step.dt);
      stepwise->PropagateCovariance();
      // The newer transition multiplies from the left, because it acts on the error already
      // carried forward by the earlier ones.
      phi = step.phi * phi;
      // Noise gathered so far is carried through the new step before that step's own noise is
      // added. It uses step.phi and not the running product, which would apply the older
      // transitions twice.
      q = step.phi * q * step.phi.transpose() + step.q;
      total_dt += step.dt;
    }
    DynamicMatrix phi_bar = DynamicMatrix::Identity(103, 103);
    DynamicMatrix q_bar = DynamicMatrix::Zero(103, 103);
    for (int r = 0; r < 15; ++r) {
      for (int c = 0; c < 15; ++c) {
        // Scatters the compact 15 x 15 entries to their places in the full error state. With slot
        // 3, entry (9, 12) goes to row 46, column 49.
        phi_bar(inertial[r], inertial[c]) = phi(r, c);
        q_bar(inertial[r], inertial[c]) = q(r, c);
      }
    }
    DynamicMatrix expected = phi_bar * DynamicMatrix(before) * phi_bar.transpose() + q_bar;
    // The 0.01 buffer turns on time-offset estimation, so its variance grows by 1e-10 per second.
    // The 26 ms here add 2.6e-12.
    expected(9, 9) += 1e-10 * total_dt;

    state->PropagateCovariance();
    const DynamicMatrix actual = *state->covariance;
    // The tolerance is relative to the matrix norm, since the block-wise and dense products sum in
    // different orders and cannot be expected to match bit for bit.
    EXPECT_LE((actual - expected).norm(), 1e-12 * expected.norm());
    EXPECT_LE((DynamicMatrix(*stepwise->covariance) - expected).norm(), 1e-12 * expected.norm());

    // Entries between two non-inertial indices ([9, k) and [k + 6, 103)) are untouched, but for
    // the time offset's own noise.
    auto inertial_index = [k](int i) { return i < 9 || (i >= k && i < k + 6); };
    for (int c = 0; c < 103; ++c) {
      for (int r = 0; r < 103; ++r) {
        if (!inertial_index(r) && !inertial_index(c) && !(r == 9 && c == 9)) {
          ASSERT_EQ((*state->covariance)(r, c), before(r, c)) << r << ", " << c;
        }
      }
    }

    EXPECT_TRUE(*state->covariance == state->covariance->transpose());
    EXPECT_EQ(*state->accumulated_phi, InertialMatrix::Identity());
    EXPECT_EQ(*state->accumulated_noise, InertialMatrix::Zero());
    EXPECT_EQ(state->accumulated_dt, 0.0);
    EXPECT_TRUE(state->covariance_propagated);

    // A second call has nothing to apply, so neither the noise nor the symmetrising may touch the
    // matrix again.
    const ErrorCovariance propagated = *state->covariance;
    state->PropagateCovariance();
    EXPECT_TRUE(BitIdentical(*state->covariance, propagated));
  }
}

TEST(VioStatePropagation, NothingPendingLeavesTheCovarianceBitIdentical) {
  auto state = StateWithNewestKeyframeIn(2, true, 0.01);
  state->PropagateCovariance();  // a new state starts out pending
  *state->covariance = RandomSpd(kErrorStateSize, 3);
  const ErrorCovariance before = *state->covariance;
  // The initial pending state was used up by the first call, so this is the call under test.
  // Without that first call it could still write to the covariance.
  state->PropagateCovariance();
  EXPECT_TRUE(BitIdentical(*state->covariance, before));
}

TEST(VioStatePropagation, ObservabilityConstraintsRewriteOnlyTheRotationColumns) {
  auto state = StateWithNewestKeyframeIn(1, true, 0.01);
  // Holding a reference lets the checks at the end see what propagation writes into this keyframe.
  // It stays the newest one because no keyframe is added in between.
  KeyframeState& newest = state->keyframes.newest();
  newest.orientation = Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized();
  // The propagated values differ slightly from the current ones so that each difference in the
  // expected formulas is nonzero. Equal values would hide a missing term.
  newest.propagated_orientation = Eigen::Vector4d(0.12, -0.18, 0.31, 0.89).normalized();
  newest.position << 1.0, 2.0, 3.0;
  newest.propagated_position << 0.9, 2.1, 2.95;
  state->inertial_state.velocity << 0.3, -0.1, 0.2;
  state->inertial_state.propagated_velocity << 0.25, -0.12, 0.21;
  state->gravity << 0.0, 0.0, -9.81;
  const double dt = 0.02;
  // An identity transition without noise leaves only dt pending, which is the interval the
  // constraints use.
  state->AccumulateImuPropagation(InertialMatrix::Identity(), InertialMatrix::Zero(), dt);

  std::srand(5);
  const InertialMatrix phi_in = InertialMatrix::Random();
  InertialMatrix phi = phi_in;
  state->ApplyObservabilityConstraints(&phi);

  const Eigen::Matrix3d R_c = JplRotation(newest.orientation);
  const Eigen::Matrix3d R_p = JplRotation(newest.propagated_orientation);
  const Eigen::Vector3d& v_c = state->inertial_state.velocity;
  const Eigen::Vector3d& v_p = state->inertial_state.propagated_velocity;
  const Eigen::Vector3d& g = state->gravity;
  InertialMatrix expected = phi_in;
  // Rotation error moves from the last propagated orientation to the current one, so its
  // transition is the relative rotation between them.
  expected.block<3, 3>(9, 9) = R_c * R_p.transpose();
  // Velocity change beyond what gravity explains: (0.05, 0.02, -0.01) minus (0, 0, -0.1962) gives
  // (0.05, 0.02, 0.1862).
  expected.block<3, 3>(3, 9) = -Skew(v_c - v_p - g * dt) * R_p.transpose();
  // Displacement beyond constant velocity and gravity: (0.1, -0.1, 0.05) less (0.005, -0.0024,
  // 0.0042) less (0, 0, -0.001962) gives (0.095, -0.0976, 0.047762).
  expected.block<3, 3>(12, 9) =
      -Skew(newest.position - newest.propagated_position - v_p * dt - 0.5 * g * dt * dt) *
      R_p.transpose();
  EXPECT_TRUE(phi.isApprox(expected, 1e-14)) << phi - expected;
  // Outside the three blocks, bit for bit.
  InertialMatrix outside = phi;
  // The three rewritten blocks were compared with a tolerance above. Replacing them by the
  // expected values lets the exact comparison below judge the remaining entries alone.
  outside.block<3, 3>(9, 9) = expected.block<3, 3>(9, 9);
  outside.block<3, 3>(3, 9) = expected.block<3, 3>(3, 9);
  outside.block<3, 3>(12, 9) = expected.block<3, 3>(12, 9);
  EXPECT_EQ(outside, expected);

  // Death tests run the statement in a child process, so the state here is unaffected and can be
  // used further.
  EXPECT_DEATH(state->ApplyObservabilityConstraints(nullptr), "'phi' Must be non NULL");

  // Propagation moves the reference point: the current pose and velocity become the propagated
  // ones, from which the next interval's constraints are measured.
  state->PropagateCovariance();
  EXPECT_EQ(newest.propagated_orientation, newest.orientation);
  EXPECT_EQ(newest.propagated_position, newest.position);
  EXPECT_EQ(state->inertial_state.propagated_velocity, state->inertial_state.velocity);
}

TEST(VioStateTimeOffset, BufferDecidesEstimationAndBound) {
  VioState off(false, 0.0);
  EXPECT_FALSE(off.estimate_time_offset);
  EXPECT_EQ(off.time_offset.max_allowed_t_s, 0.0);
  off.time_offset.t_s = 0.25;
  EXPECT_EQ(off.ApplyTimeOffset(12.5), 12.5);
  off.keyframes.AddNewBlock(KeyframeState(), Matrix6d::Identity());
  // Identity and zero noise leave the time offset's own noise as the only possible change. A whole
  // second would add 1e-10 if estimation were on.
  off.AccumulateImuPropagation(InertialMatrix::Identity(), InertialMatrix::Zero(), 1.0);
  off.PropagateCovariance();
  EXPECT_EQ(off.GetTimeOffsetVariance(), 1.0);  // no time-offset noise
  Eigen::VectorXd delta = Eigen::VectorXd::Zero(kErrorStateSize);
  delta(9) = 1.0;
  off.PlusInPlace(delta, true);
  // With estimation off the correction is ignored altogether. It is not clamped either, or the
  // bound of 0 would have pulled 0.25 down to zero.
  EXPECT_EQ(off.time_offset.t_s, 0.25);

  // A negative buffer gives a bound of zero, not the negative half of the buffer.
  VioState negative(false, -1.0);
  EXPECT_EQ(negative.time_offset.max_allowed_t_s, 0.0);

  VioState on(false, 0.01);
  EXPECT_TRUE(on.estimate_time_offset);
  EXPECT_EQ(on.time_offset.max_allowed_t_s, 0.005);
  on.time_offset.t_s = 0.002;
  EXPECT_EQ(on.ApplyTimeOffset(12.5), 12.5 + 0.002);
}

TEST(VioStateTimeOffset, CorrectionsAreClampedToTheBound) {
  const char kMessage[] = "Updated t_s is larger than expected, please increase max_allowed_t_s.";
  struct Case {
    double correction;
    double expected;
    bool logged;
  };
  // The offset starts at zero, so the correction is also the updated value. The bound of 0.005 is
  // inclusive: reaching it is accepted silently, while 0.0051 in either direction is clamped and
  // logged.
  for (const Case& c : {Case{0.005, 0.005, false}, Case{0.0051, 0.005, true},
                        Case{-0.0051, -0.005, true}, Case{-0.005, -0.005, false}}) {
    SCOPED_TRACE(c.correction);
    VioState state(false, 0.01);
    Eigen::VectorXd delta = Eigen::VectorXd::Zero(kErrorStateSize);
    delta(9) = c.correction;
    // Capturing starts after construction, so only messages from the correction count.
    android_stand_in::ScopedLogCapture capture;
    state.PlusInPlace(delta, true);
    EXPECT_EQ(state.time_offset.t_s, c.expected);
    EXPECT_EQ(capture.Contains(6, kMessage), c.logged);
  }
}

TEST(VioStateTimeOffset, SetTimeOffsetResetsRowAndColumn) {
  VioState state(false, 0.01);
  *state.covariance = RandomSpd(kErrorStateSize, 2);
  state.SetTimeOffset(0.001, 4e-6);
  EXPECT_EQ(state.time_offset.t_s, 0.001);
  EXPECT_EQ(state.GetTimeOffsetVariance(), 4e-6);
  // The covariance was dense before, so a row summing to the new variance alone indicates that the
  // old correlations are gone.
  EXPECT_EQ(state.covariance->row(9).sum(), 4e-6);
  EXPECT_EQ(state.covariance->col(9).sum(), 4e-6);
  EXPECT_DEATH(state.SetTimeOffset(0.0, 0.0), "t_s covariance should be larger than 0\\.");
}

TEST(VioStatePlus, PoseCorrectionUsesSineAndCosineFromHalfAngle0244) {
  struct Case {
    Eigen::Vector3d dtheta;
    Eigen::Vector4d expected;
  };
  const double h = 0.244;
  const double small = 0.1;
  const Eigen::Vector4d first_order = Eigen::Vector4d(small, 0, 0, 1).normalized();
  // Half of 0.488 is exactly 0.244, the first angle to use sine and cosine. A half angle of 0.1
  // takes the first-order form, (0.1, 1) normalised, or about 0.0995 for the vector part. A zero
  // correction must give the identity without dividing by the angle.
  for (const Case& c : {Case{{2 * h, 0, 0}, {std::sin(h), 0, 0, std::cos(h)}},
                        Case{{0, 2 * small, 0}, {0, first_order(0), 0, first_order(3)}},
                        Case{{0, 0, 0}, {0, 0, 0, 1}}}) {
    // The alignment starts at the identity rotation, so the orientation after the correction is
    // the correction quaternion itself.
    VioState state(false, 0.01);
    state.tarnel_T_vio.position << 1, 2, 3;
    Eigen::VectorXd delta = Eigen::VectorXd::Zero(kErrorStateSize);
    delta.segment<3>(10) = c.dtheta;
    // These fractions are exact in binary, which allows the position to be compared with ==.
    delta.segment<3>(13) << 0.5, 0.25, 0.125;
    state.PlusInPlace(delta, true);
    EXPECT_TRUE(state.tarnel_T_vio.orientation.isApprox(c.expected, 1e-15))
        << state.tarnel_T_vio.orientation.transpose();
    EXPECT_EQ(state.tarnel_T_vio.position, Eigen::Vector3d(1.5, 2.25, 3.125));
    // The correction applies to the first pose only; the second orientation keeps its identity
    // value.
    EXPECT_EQ(state.tarnel_T_vio.second_orientation, Eigen::Vector4d(0, 0, 0, 1));
  }
  // The first-order form differs visibly from the sine form at this angle.
  EXPECT_GT(std::abs(Eigen::Vector4d(h, 0, 0, 1).normalized()(0) - std::sin(h)), 1e-3);

  // A rotation is composed in front of the current one.
  VioState state(false, 0.01);
  const Eigen::Vector4d q0 = Eigen::Vector4d(0.2, 0.1, -0.3, 0.9).normalized();
  state.tarnel_T_vio.orientation = q0;
  Eigen::VectorXd delta = Eigen::VectorXd::Zero(kErrorStateSize);
  delta.segment<3>(10) << 0.01, -0.02, 0.03;
  state.PlusInPlace(delta, true);
  // To first order a JPL error quaternion rotates by I - [dtheta]x. The neglected term is about
  // |dtheta|^2 / 2 = 0.0014 / 2 = 0.0007, which the loose tolerance below allows for.
  const Eigen::Matrix3d expected_R =
      (Eigen::Matrix3d::Identity() - Skew(Eigen::Vector3d(0.01, -0.02, 0.03))) * JplRotation(q0);
  EXPECT_TRUE(JplRotation(state.tarnel_T_vio.orientation).isApprox(expected_R, 1e-3));
}

// A state with both extrinsics, a full keyframe window and three landmarks.
std::unique_ptr<VioState> FilledState() {
  auto state = std::make_unique<VioState>(false, 0.01);
  CameraImuExtrinsicsState camera;
  state->SetCameraImuExtrinsics(camera, camera, Matrix6d::Identity(), false, 0.1, 0.1);
  for (int i = 0; i < kNumberOfKeyframes; ++i) {
    KeyframeState keyframe;
    // Each keyframe carries its slot number as x, so a correction applied to the wrong slot is
    // visible.
    keyframe.position << i, 0, 0;
    state->keyframes.AddNewBlock(keyframe, Matrix6d::Identity());
  }
  for (int i = 0; i < 3; ++i) {
    LandmarkState landmark;
    landmark.feature_id = i;
    landmark.position << 0, i, 0;
    // Only landmark 1 uses inverse depth, so one state covers both parameterisations.
    landmark.is_inverse_depth = i == 1;
    landmark.rho = 1.0;
    state->landmarks.AddNewBlock(landmark, Eigen::Matrix3d::Identity());
  }
  *state->covariance = RandomSpd(kErrorStateSize, 9);
  return state;
}

TEST(VioStatePlus, CorrectsEachBlockAtItsIndex) {
  auto state = FilledState();
  Eigen::VectorXd delta = Eigen::VectorXd::Zero(kErrorStateSize);
  delta.segment<3>(0) << 1, 2, 3;      // gyro bias
  delta.segment<3>(3) << 4, 5, 6;      // velocity
  delta.segment<3>(6) << 7, 8, 9;      // accel bias
  // Pose blocks hold rotation first, so + 3 selects the position. Camera 1 starts at 16 + 6 = 22,
  // keyframe slot 2 at 28 + 12 = 40, and landmark slots 1 and 2 at 58 + 3 and 58 + 6.
  delta.segment<3>(22 + 3) << 0.5, 0, 0;  // second camera position
  delta.segment<3>(40 + 3) << 0, 0.5, 0;  // keyframe slot 2 position
  delta.segment<3>(61) << 0.1, 0.2, 0.3;  // landmark slot 1, inverse depth
  delta.segment<3>(64) << 0.5, 0.5, 0.5;  // landmark slot 2, Euclidean
  VioState result(*state);
  state->Plus(delta, true, &result);
  EXPECT_EQ(result.inertial_state.gyro_bias, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(result.inertial_state.velocity, Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(result.inertial_state.accel_bias, Eigen::Vector3d(7, 8, 9));
  EXPECT_EQ(result.calibration_state[1].position, Eigen::Vector3d(0.5, 0, 0));
  EXPECT_EQ(result.calibration_state[0].position, Eigen::Vector3d(0, 0, 0));
  EXPECT_EQ(result.keyframes[2].position, Eigen::Vector3d(2, 0.5, 0));
  EXPECT_EQ(result.landmarks[1].alpha, 0.1);
  // An inverse-depth landmark takes its correction in alpha, beta and rho, so rho goes from 1.0 to
  // 1.3 while its position stays as it was.
  EXPECT_EQ(result.landmarks[1].rho, 1.3);
  EXPECT_EQ(result.landmarks[1].position, Eigen::Vector3d(0, 1, 0));
  EXPECT_EQ(result.landmarks[2].position, Eigen::Vector3d(0.5, 2.5, 0.5));

  // The source is unchanged.
  const ErrorCovariance covariance = *state->covariance;
  EXPECT_EQ(state->inertial_state.gyro_bias, Eigen::Vector3d::Zero());
  EXPECT_EQ(state->keyframes[2].position, Eigen::Vector3d(2, 0, 0));
  EXPECT_EQ(state->landmarks[2].position, Eigen::Vector3d(0, 2, 0));
  EXPECT_EQ(state->calibration_state[1].position, Eigen::Vector3d::Zero());
  EXPECT_TRUE(BitIdentical(*state->covariance, covariance));

  // Without landmarks every landmark block stays.
  state->PlusInPlace(delta, false);
  EXPECT_EQ(state->keyframes[2].position, Eigen::Vector3d(2, 0.5, 0));
  // The same delta holds nonzero entries for slots 1 and 2, so unchanged values show that the flag
  // is honoured.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(state->landmarks[i].position, Eigen::Vector3d(0, i, 0));
    EXPECT_EQ(state->landmarks[i].rho, 1.0);
    EXPECT_EQ(state->landmarks[i].alpha, 0.0);
  }
}

// Buffers that are not full yet (no extrinsics, one keyframe) still take their corrections from
// their own slots of the error state.
TEST(VioStatePlus, PartlyFilledBuffersReadTheirOwnEntries) {
  VioState state(false, 0.0);
  KeyframeState keyframe;
  ASSERT_TRUE(state.keyframes.AddNewBlock(keyframe, Matrix6d::Identity()));
  LandmarkState landmark;
  ASSERT_TRUE(state.landmarks.AddNewBlock(landmark, Eigen::Matrix3d::Identity()));
  Eigen::VectorXd delta = Eigen::VectorXd::Zero(kErrorStateSize);
  // No extrinsics are held, so these nines must reach nothing. If corrections were packed by the
  // blocks present instead of read at fixed offsets, keyframe 0 would receive them.
  delta.segment<3>(16 + 3) << 9, 9, 9;  // extrinsics: none held
  delta.segment<3>(28 + 3) << 1, 2, 3;  // keyframe slot 0 position
  delta.segment<3>(58) << 4, 5, 6;      // landmark slot 0
  state.PlusInPlace(delta, true);
  EXPECT_EQ(state.keyframes[0].position, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(state.landmarks[0].position, Eigen::Vector3d(4, 5, 6));
}

TEST(VioStatePlus, RefusesADeltaOfTheWrongLength) {
  auto state = FilledState();
  VioState out(*state);
  // One vector is too short and the next one entry too long. The message is matched as a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(state->PlusInPlace(Eigen::VectorXd::Zero(20), true),
               "delta.size\\(\\) == kErrorStateSize");
  EXPECT_DEATH(state->Plus(Eigen::VectorXd::Zero(104), true, &out),
               "delta.size\\(\\) == kErrorStateSize");
  EXPECT_DEATH(state->Plus(Eigen::VectorXd::Zero(103), true, nullptr),
               "'vio_state_plus' Must be non NULL");
}

TEST(VioState, CopyIsIndependentAndOwnsItsCovariance) {
  auto state = FilledState();
  // Leaves a propagation pending, so that the copy has accumulators worth checking.
  state->AccumulateImuPropagation(InertialMatrix::Identity() * 2, InertialMatrix::Identity(), 0.1);
  VioState copy(*state);
  EXPECT_NE(copy.covariance.get(), state->covariance.get());
  EXPECT_EQ(*copy.covariance, *state->covariance);
  EXPECT_EQ(*copy.accumulated_phi, *state->accumulated_phi);
  // Comparing addresses shows that the copied buffers view the copy's own covariance. Buffers
  // still pointing at the source would write into it, and would dangle once it was destroyed.
  EXPECT_EQ(&copy.keyframes.GetBlockCovariance(0)(0, 0), &(*copy.covariance)(28, 28));
  EXPECT_EQ(&copy.landmarks.GetBlockCovariance(0)(0, 0), &(*copy.covariance)(58, 58));
  EXPECT_EQ(&copy.calibration_state.GetBlockCovariance(1)(0, 0), &(*copy.covariance)(22, 22));

  const ErrorCovariance source_covariance = *state->covariance;
  const InertialMatrix source_phi = *state->accumulated_phi;
  copy.PropagateCovariance();
  // Writes through a buffer as well as through propagation, the two routes by which a shared
  // covariance would leak changes back to the source.
  copy.keyframes.GetBlockCovariance(3).setZero();
  EXPECT_TRUE(BitIdentical(*state->covariance, source_covariance));
  EXPECT_EQ(*state->accumulated_phi, source_phi);
  EXPECT_FALSE(state->covariance_propagated);

  // Built with different settings on purpose: the assignment must replace the bound of 0 with the
  // source's 0.005 and point the existing buffers at the new covariance.
  VioState assigned(true, 0.0);
  assigned = *state;
  EXPECT_EQ(&assigned.keyframes.GetBlockCovariance(0)(0, 0), &(*assigned.covariance)(28, 28));
  EXPECT_EQ(*assigned.covariance, *state->covariance);
  EXPECT_EQ(assigned.time_offset.max_allowed_t_s, 0.005);
}

TEST(VioStateCloning, ClonesTheNewestPoseFullyCorrelated) {
  VioState state(false, 0.01);
  EXPECT_DEATH(state.CloneNewestKeyframe(), "keyframes.size\\(\\) > 0");

  ASSERT_TRUE(state.keyframes.AddNewBlock(KeyframeState(), Matrix6d::Identity()));
  std::vector<generic::UniqueId> ids;
  // Seven rounds on a window of five cover both phases: four clones fill the empty slots, and the
  // last three replace the oldest keyframe.
  for (int i = 0; i < 7; ++i) {
    *state.covariance = RandomSpd(kErrorStateSize, 20 + i);
    KeyframeState& newest = state.keyframes.newest();
    newest.orientation = Eigen::Vector4d(0.1 * i, 0.2, 0.3, 1.0).normalized();
    newest.position << i, 2 * i, 3 * i;
    ids.push_back(generic::UniqueId(1, i + 1));
    // Stamping comes before cloning because the id given here is what a later clone returns when
    // it replaces this keyframe.
    state.StampNewestKeyframe(ids.back(), i);
    const int source = state.keyframes.newest_index();
    // Read before the call, since cloning advances both the newest and the next index.
    const int replaced_slot = state.keyframes.next_index();
    const generic::UniqueId expected_id =
        i < 4 ? generic::UniqueId() : ids[i - 4];  // the window holds five
    EXPECT_EQ(state.CloneNewestKeyframe(), expected_id) << i;

    const int clone = state.keyframes.newest_index();
    EXPECT_EQ(clone, replaced_slot);
    const KeyframeState& cloned = state.keyframes[clone];
    EXPECT_EQ(cloned.orientation, state.keyframes[source].orientation);
    EXPECT_EQ(cloned.position, state.keyframes[source].position);
    // The clone takes over the pose but not the identity of its source; it stays without an id or
    // time until it is stamped.
    EXPECT_FALSE(cloned.frame_id.IsValid());
    EXPECT_EQ(cloned.timestamp, -1.0);
    const int s = 28 + 6 * source, c = 28 + 6 * clone;
    const ErrorCovariance& P = *state.covariance;
    // Whole rows and columns must match, not just the 6 x 6 diagonal block, because the clone has
    // the same correlation with the rest of the state as its source.
    EXPECT_EQ(P.middleCols<6>(c), P.middleCols<6>(s));
    EXPECT_EQ(P.middleRows<6>(c), P.middleRows<6>(s));
    EXPECT_EQ((P.block<6, 6>(c, c)), (P.block<6, 6>(s, s)));
  }

  // The slot to be replaced still anchors landmarks.
  state.keyframes[state.keyframes.next_index()].num_parameterized_landmarks = 2;
  EXPECT_DEATH(state.CloneNewestKeyframe(),
               "The keyframe to be removed in stochastic cloning should have 0 parameterized "
               "landmarks\\.");
}

TEST(VioStateExtrinsics, SecondCameraPriorFollowsTheLeverArm) {
  VioState state(false, 0.01);
  CameraImuExtrinsicsState first, second;
  first.orientation = Eigen::Vector4d(0.3, -0.1, 0.2, 0.9).normalized();
  first.position << 0.01, 0.02, -0.03;
  second.orientation = Eigen::Vector4d(0.1, 0.1, 0.1, 1.0).normalized();
  second.position << 0.1, -0.05, 0.02;
  const Matrix6d P = RandomSpd(6, 4, 1e-4);
  const double sigma_a = 0.0017453292519943296, sigma_b = 0.005;
  state.SetCameraImuExtrinsics(first, second, P, true, sigma_a, sigma_b);

  Matrix6d J = Matrix6d::Identity();
  // A rotation error of the first camera shifts the second through the arm between them, here
  // (0.09, -0.07, 0.05). The remaining blocks stay identity.
  J.block<3, 3>(3, 0) = Skew(second.position - first.position);
  const Eigen::Matrix3d R = JplRotation(first.orientation);
  Matrix6d expected = J * P * J.transpose();
  // R * R^T is the identity up to rounding, so the added spread is equal in all directions.
  // sigma_b goes to rotation and sigma_a to translation.
  expected.block<3, 3>(0, 0) += sigma_b * sigma_b * R * R.transpose();
  expected.block<3, 3>(3, 3) += sigma_a * sigma_a * R * R.transpose();
  EXPECT_TRUE(state.GetExtrinsicsCovariance(1).isApprox(expected, 1e-14));
  EXPECT_EQ(state.GetExtrinsicsCovariance(0), P);
  // With `correlate` set, the second block against the first is J * P, and the mirrored block must
  // be its exact transpose to keep the covariance symmetric.
  EXPECT_TRUE((state.covariance->block<6, 6>(22, 16).isApprox(J * P, 1e-14)));
  EXPECT_EQ((state.covariance->block<6, 6>(16, 22)),
            (state.covariance->block<6, 6>(22, 16).transpose()));
  EXPECT_EQ(state.GetCameraImuPosition(1), second.position);
  EXPECT_EQ(state.GetCameraImuTransformation(0).translation(), first.position);

  VioState uncorrelated(false, 0.01);
  uncorrelated.SetCameraImuExtrinsics(first, second, P, false, sigma_a, sigma_b);
  EXPECT_EQ((uncorrelated.covariance->block<6, 6>(22, 16)), Matrix6d::Zero());

  // Two is the first index past the end, so it catches an off-by-one in the range check.
  for (int cam_index : {2, 3}) {
    EXPECT_DEATH(state.GetExtrinsicsCovariance(cam_index), "cam_index < kNumberOfCameras");
    EXPECT_DEATH(state.GetCameraImuOrientation(cam_index), "cam_index < kNumberOfCameras");
    EXPECT_DEATH(state.GetCameraImuPosition(cam_index), "cam_index < kNumberOfCameras");
    EXPECT_DEATH(state.GetCameraImuTransformation(cam_index), "cam_index < kNumberOfCameras");
  }
}

TEST(VioStateExtrinsics, CollapsedCalibrationIsDecoupled) {
  auto state = FilledState();
  // With zero cameras no block is examined. With two, the random diagonal entries are all at least
  // 1, far above the 1e-9 limit.
  EXPECT_FALSE(state->DecoupleCalibrationIfFixed(0));
  EXPECT_FALSE(state->DecoupleCalibrationIfFixed(2));

  const ErrorCovariance before = *state->covariance;
  (*state->covariance)(20, 20) = 1e-10;
  // Entry 20 belongs to the first camera's position, so examining one camera is enough to trigger
  // it. Both cameras are decoupled all the same, as the twelve cleared rows below require.
  EXPECT_TRUE(state->DecoupleCalibrationIfFixed(1));
  ErrorCovariance expected = before;
  expected.middleRows<12>(16).setZero();
  expected.middleCols<12>(16).setZero();
  expected.block<12, 12>(16, 16).setIdentity();
  EXPECT_EQ(*state->covariance, expected);
}

TEST(VioCameraIntrinsics, OnlyMonoOrStereo) {
  const std::vector<Eigen::VectorXd> three(3, Eigen::VectorXd::Zero(5));
  EXPECT_DEATH(VioCameraIntrinsics(three, 1, {0, 0, 0}, 640, 480),
               "VIO only support mono and stereo mode, the input intrinsics vector implies 3 "
               "cameras\\.");
  // One camera without readout time does not cancel the other: the largest value, 0.02, decides
  // and turns rolling shutter on.
  const VioCameraIntrinsics stereo(std::vector<Eigen::VectorXd>(2, Eigen::VectorXd::Zero(5)), 1,
                                   {0.0, 0.02}, 640, 480);
  EXPECT_TRUE(stereo.rolling_shutter);
  EXPECT_EQ(stereo.max_readout_time, 0.02);

  const VioState state(false, 0.01);
  EXPECT_EQ(state.camera_intrinsics.camera_intrinsics.size(), 1u);
  EXPECT_EQ(state.camera_intrinsics.image_width, 640);
  EXPECT_EQ(state.camera_intrinsics.image_height, 480);
  EXPECT_FALSE(state.camera_intrinsics.rolling_shutter);
}

TEST(VioState, ImuStateAndCovarianceAroundTheNewestKeyframe) {
  auto state = StateWithNewestKeyframeIn(3, false, 0.01);
  *state->covariance = RandomSpd(kErrorStateSize, 8);
  ImuStateVector imu;
  // Sixteen values for fifteen error entries, because the orientation is a four-entry quaternion.
  // (0, 0, 0.6, 0.8) has unit length, so it can be read back exactly.
  imu << 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0.6, 0.8, 10, 11, 12;
  state->SetImuState(imu);
  ImuStateVector read;
  state->GetImuState(&read);
  EXPECT_EQ(read, imu);
  EXPECT_EQ(state->keyframes[3].position, Eigen::Vector3d(10, 11, 12));
  EXPECT_DEATH(state->GetImuState(nullptr), "'imu_state' Must be non NULL");

  const std::vector<int> indices = InertialIndices(46);
  const InertialMatrix covariance = state->GetImuCovariance();
  for (int r = 0; r < 15; ++r) {
    for (int c = 0; c < 15; ++c) {
      EXPECT_EQ(covariance(r, c), (*state->covariance)(indices[r], indices[c]));
    }
  }

  state->StampNewestKeyframe(generic::UniqueId(3, 4), 1.5);
  EXPECT_EQ(state->keyframes[3].frame_id, generic::UniqueId(3, 4));
  EXPECT_EQ(state->keyframes[3].timestamp, 1.5);
  // The velocity comes from the inertial state set above, entries 3-5 of the vector, and is stored
  // with the keyframe when it is stamped.
  EXPECT_EQ(state->keyframes[3].velocity, Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(state->keyframes.GetIndexOfKeyframe(generic::UniqueId(3, 4)), 3);
}

TEST(VioState, MapAlignmentBlocks) {
  VioState state(false, 0.01);
  *state.covariance = RandomSpd(kErrorStateSize, 12);
  std::srand(13);
  const VioState::CrossCovariance6 cross = VioState::CrossCovariance6::Random();
  const Matrix6d P6 = RandomSpd(6, 14);
  state.InitializeTarnelTVio(Eigen::Vector4d(0, 0, 0.6, 0.8), Eigen::Vector3d(1, 2, 3), cross, P6);
  EXPECT_EQ(state.GetTarnelTVioCovariance(), P6);
  // The cross-covariance has one row per error entry. Its rows 10-15 coincide with the alignment
  // block, where P6 is used instead, so only the top 10 and the bottom 103 - 16 = 87 rows are
  // compared.
  EXPECT_EQ((state.covariance->block<6, 10>(10, 0)), cross.topRows<10>().transpose());
  EXPECT_EQ((state.covariance->block<87, 6>(16, 10)), cross.bottomRows<87>());
  EXPECT_EQ(state.tarnel_T_vio.second_position, Eigen::Vector3d(1, 2, 3));

  state.ClearTarnelTVio();
  // A tolerance of 0.0 makes this an exact test. The rows include the diagonal block, so clearing
  // removes the alignment's variance along with its correlations.
  EXPECT_TRUE(state.covariance->middleRows<6>(10).isZero(0.0));
  EXPECT_TRUE(state.covariance->middleCols<6>(10).isZero(0.0));

  TarnelTVioState alignment;
  alignment.position << 4, 5, 6;
  state.SetTarnelTVio(alignment, P6);
  EXPECT_EQ(state.GetTarnelTVioCovariance(), P6);
  EXPECT_TRUE((state.covariance->block<6, 10>(10, 0).isZero(0.0)));
  EXPECT_TRUE((state.covariance->block<6, 87>(10, 16).isZero(0.0)));
  EXPECT_TRUE((state.covariance->block<87, 6>(16, 10).isZero(0.0)));
  EXPECT_EQ(state.tarnel_T_vio.position, Eigen::Vector3d(4, 5, 6));
}

TEST(LandmarkState, AnchoredPosition) {
  LandmarkState landmark;
  landmark.alpha = 1.0;
  landmark.beta = -2.0;
  landmark.rho = 0.5;
  // Dividing by rho = 0.5 doubles the values: 1 / 0.5 = 2, -2 / 0.5 = -4, and the depth is 1 / 0.5
  // = 2.
  EXPECT_EQ(landmark.GetAnchoredPosition(), Eigen::Vector3d(2, -4, 2));
  landmark.rho = 0.0;
  EXPECT_DEATH(landmark.GetAnchoredPosition(), "rho != 0.0");
}

}  // namespace
}  // namespace engine_data
