#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/feature_projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "perception/odometry/visual_inertial_odometry/testing/visual_update_test_window.h"
#include "testing/finite_difference.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::kErrorStateSize;
using engine_data::VioState;
using RowMajorMatrix = FilterUpdateBase::RowMajorMatrix;
using geometry_toolbox::QuaternionInverse;
using geometry_toolbox::QuaternionMultiplication;
using geometry_toolbox::QuaternionToRotationMatrix;
using test_window::Options;
using test_window::Window;

constexpr int kLandmark = kErrorStateSize;  // landmark parameters follow the error state

struct Rows {
  RowMajorMatrix H;
  Eigen::MatrixXd H_f;
  Eigen::VectorXd r;
};

// The rows of one bundle; with `motions`, through the pass's kept poses and rotations.
Rows Build(const VisualUpdate& update, const ObservationBundle& bundle, const VioState& state,
           NeighbourMotionCache* motions = nullptr) {
  const int n = static_cast<int>(bundle.clone_index.size());
  Rows rows{RowMajorMatrix::Zero(2 * n, kErrorStateSize), Eigen::MatrixXd::Zero(2 * n, 3),
            Eigen::VectorXd::Zero(2 * n)};
  EXPECT_TRUE(BuildPerPointJacobian(update, bundle, state, 0, &rows.H, &rows.H_f, &rows.r,
                                    nullptr, motions));
  return rows;
}

// Rows built through a pass's kept values equal the plain ones bit for bit.
void ExpectKeptRowsEqualPlain(const VisualUpdate& update, const ObservationBundle& bundle,
                              const VioState& state, NeighbourMotionCache* motions) {
  const Rows plain = Build(update, bundle, state);
  const Rows kept = Build(update, bundle, state, motions);
  EXPECT_EQ(kept.H, plain.H);
  EXPECT_EQ(kept.H_f, plain.H_f);
  EXPECT_EQ(kept.r, plain.r);
}

// Pixels predicted for a bundle at state s, by plain geometry: the landmark (alpha, beta, rho)
// in the base camera of base keyframe, seen from each observation's pose.
Eigen::VectorXd PredictTemporal(const Window& window, const VioState& s,
                                const ObservationBundle& b) {
  const int base = KeyframeSlot(b.base_clone_index);
  const Eigen::Matrix3d G_R_I =
      QuaternionToRotationMatrix(s.keyframes[base].orientation).transpose();
  const Eigen::Vector3d abr = b.landmark.alpha_beta_rho;
  const Eigen::Vector3d C_point = Eigen::Vector3d(abr(0), abr(1), 1.0) / abr(2);
  const Eigen::Vector3d I_point =
      QuaternionToRotationMatrix(s.GetCameraImuOrientation(b.base_camera_index)) * C_point +
      s.GetCameraImuPosition(b.base_camera_index);
  const Eigen::Vector3d G_point = G_R_I * I_point + s.keyframes[base].position;
  Eigen::VectorXd pixels(2 * b.clone_index.size());
  for (size_t j = 0; j < b.clone_index.size(); ++j) {
    Eigen::Vector2d pixel;
    EXPECT_TRUE(window.ProjectFromPose(b.pose[j].head<4>(), b.pose[j].tail<3>(), b.camera_index[j],
                                       G_point, &pixel, &s));
    pixels.segment<2>(2 * j) = pixel;
  }
  return pixels;
}

// d pixels / d (error state, landmark) through VioState::Plus, observation poses re-derived from
// the perturbed state as the Part's interpolation does.
Eigen::MatrixXd NumericTemporal(const Window& window, const ObservationBundle& bundle) {
  auto f = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
    VioState s(*window.state);
    window.state->Plus(x.head(kErrorStateSize), true, &s);
    ObservationBundle b = bundle;
    b.landmark.alpha_beta_rho += x.tail<3>();
    Window::FillPoses(s, &b);
    return PredictTemporal(window, s, b);
  };
  return testing_numerics::CentralDifferenceJacobian(f, Eigen::VectorXd::Zero(kErrorStateSize + 3));
}

TEST(FeatureProjectionTest, StereoBlocksMatchCentralDifferences) {
  Window window(Options{/*cameras=*/2});
  ASSERT_GT(window.points.size(), 20u);
  const VisualUpdate update(true, false, false, window.Config(), "test", window.cameras, 1.0);
  // Base in slot 3, camera 1: every other observation is of another keyframe or camera.
  auto bundle = window.Track(window.points[11], {3, 4, 2, 1, 0}, {1, 0});
  const Rows rows = Build(update, *bundle, *window.state);
  const Eigen::MatrixXd J = NumericTemporal(window, *bundle);
  EXPECT_TRUE(testing_numerics::JacobianNear(rows.H.middleCols(16, 42), J.middleCols(16, 42), 1e-6))
      << rows.H.middleCols(16, 42) << "\n\n"
      << J.middleCols(16, 42);
  EXPECT_TRUE(testing_numerics::JacobianNear(rows.H_f, J.middleCols(kLandmark, 3), 1e-6));
  // Nothing outside the blocks the model writes.
  EXPECT_EQ(rows.H.leftCols(16).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(rows.H.rightCols(kErrorStateSize - 58).cwiseAbs().maxCoeff(), 0.0);
  // Every block is really exercised.
  for (int column = 16; column < 58; column += 3) {
    EXPECT_GT(rows.H.middleCols(column, 3).cwiseAbs().maxCoeff(), 0.0) << column;
  }
  // Exact tracks: zero residual.
  EXPECT_LT(rows.r.cwiseAbs().maxCoeff(), 1e-9);
}

TEST(FeatureProjectionTest, MapBlocksMatchCentralDifferences) {
  Window window(Options{/*cameras=*/2});
  VioState& state = *window.state;
  state.tarnel_T_vio.orientation = RotationVectorToQuaternion(Eigen::Vector3d(0.1, -0.2, 0.3));
  state.tarnel_T_vio.position = Eigen::Vector3d(0.5, -1.0, 0.2);
  const VisualUpdate update(false, true, false, window.Config(), "map", window.cameras, 1.0);
  auto bundle = window.Track(window.points[5], {4, 2, 0}, {0, 1}, ObservationBundle::kMapLandmark);
  const Eigen::Matrix3d R_a = QuaternionToRotationMatrix(state.tarnel_T_vio.orientation);
  bundle->map_landmark_position = R_a * window.points[5] + state.tarnel_T_vio.position;

  const int n = 6;
  RowMajorMatrix H = RowMajorMatrix::Zero(2 * n, kErrorStateSize);
  Eigen::MatrixXd H_f = Eigen::MatrixXd::Zero(2 * n, 3);
  Eigen::VectorXd r = Eigen::VectorXd::Zero(2 * n);
  ASSERT_TRUE(BuildMapPointJacobian(update, *bundle, state, &H, &H_f, &r));
  EXPECT_LT(r.cwiseAbs().maxCoeff(), 1e-9);

  auto f = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
    VioState s(state);
    state.Plus(x.head(kErrorStateSize), true, &s);
    const Eigen::Vector3d map_point = bundle->map_landmark_position + x.tail<3>();
    const Eigen::Vector3d G_point =
        QuaternionToRotationMatrix(s.tarnel_T_vio.orientation).transpose() *
        (map_point - s.tarnel_T_vio.position);
    Eigen::VectorXd pixels(2 * n);
    for (int j = 0; j < n; ++j) {
      Eigen::Vector2d pixel;
      window.ProjectClone(s, bundle->clone_index[j], bundle->camera_index[j], G_point, &pixel);
      pixels.segment<2>(2 * j) = pixel;
    }
    return pixels;
  };
  const Eigen::MatrixXd J =
      testing_numerics::CentralDifferenceJacobian(f, Eigen::VectorXd::Zero(kErrorStateSize + 3));
  EXPECT_TRUE(testing_numerics::JacobianNear(H.middleCols(10, 48), J.middleCols(10, 48), 1e-6))
      << H.middleCols(10, 48) << "\n\n"
      << J.middleCols(10, 48);
  EXPECT_TRUE(testing_numerics::JacobianNear(H_f, J.middleCols(kLandmark, 3), 1e-6));
  EXPECT_GT(H.middleCols(10, 6).cwiseAbs().maxCoeff(), 0.0);
}

// Time terms: the observation pose follows the time offset through the interpolation; the
// time-offset column is exact, the keyframe blocks converge as the motion between the keyframe
// and its neighbour shrinks.
TEST(FeatureProjectionTest, TimeTermsFollowTheInterpolatedPose) {
  std::vector<double> errors;
  for (double scale : {1.0, 0.1, 0.01}) {
    Options options{/*cameras=*/2};
    options.estimate_time_offset = true;
    options.readout_time = 0.01;
    Window window(options);
    VioState& state = *window.state;
    state.time_offset.t_s = 0.008;  // every observation later than its keyframe
    // Keyframe 3 (the neighbour of slot 2) moved towards keyframe 2.
    const Eigen::Vector3d delta = QuaternionToRotationVector(QuaternionMultiplication(
        state.keyframes[3].orientation, QuaternionInverse(state.keyframes[2].orientation)));
    state.keyframes[3].orientation = QuaternionMultiplication(
        RotationVectorToQuaternion(scale * delta), state.keyframes[2].orientation);
    state.keyframes[3].position =
        state.keyframes[2].position +
        scale * (state.keyframes[3].position - state.keyframes[2].position);
    const VisualUpdate update(true, false, true, window.Config(), "test", window.cameras, 1.0);
    // Base slot 4 camera 0; slot 4 camera 1 shares the base keyframe; slot 2 has neighbour 3.
    auto bundle = window.Track(window.points[3], {4, 2}, {0, 1});
    Window::FillPoses(state, bundle.get());
    const Rows rows = Build(update, *bundle, state);
    const Eigen::MatrixXd J = NumericTemporal(window, *bundle);
    EXPECT_TRUE(testing_numerics::JacobianNear(rows.H.col(9), J.col(9), 1e-6))
        << scale << "\n"
        << rows.H.col(9).transpose() << "\n"
        << J.col(9).transpose();
    EXPECT_GT(rows.H.col(9).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_TRUE(
        testing_numerics::JacobianNear(rows.H.middleCols(16, 12), J.middleCols(16, 12), 1e-6));
    EXPECT_TRUE(testing_numerics::JacobianNear(rows.H_f, J.middleCols(kLandmark, 3), 1e-6));
    // Rows of the slot-2 observations, keyframe blocks 2 and 3.
    const Eigen::MatrixXd analytic = rows.H.block(4, 40, 4, 12);
    const Eigen::MatrixXd numeric = J.block(4, 40, 4, 12);
    ASSERT_GT(analytic.rightCols(6).cwiseAbs().maxCoeff(), 0.0);
    errors.push_back((analytic - numeric).cwiseAbs().maxCoeff() / numeric.cwiseAbs().maxCoeff());
  }
  EXPECT_LT(errors[1], errors[0] / 10.0) << errors[0] << " " << errors[1];
  EXPECT_LT(errors[2], errors[1] / 10.0) << errors[1] << " " << errors[2];
}

// The neighbour motions a pass keeps are those of the state, whichever bundle asked first and
// in whichever direction.
TEST(FeatureProjectionTest, KeptNeighbourMotionsGiveTheSameRows) {
  Options options{/*cameras=*/2};
  options.estimate_time_offset = true;
  options.readout_time = 0.01;
  Window window(options);
  VioState& state = *window.state;
  std::vector<std::shared_ptr<ObservationBundle>> bundles;
  for (int p = 0; p < 12; ++p) {
    bundles.push_back(window.Track(window.points[p], {4, 3, 2, 1, 0}, {0, 1}));
  }
  // Each keyframe stamped at the middle of its observations' row times: some observations fall
  // before it, some after.
  for (int s = 0; s < engine_data::kNumberOfKeyframes; ++s) {
    std::vector<double> shifts;
    for (const auto& bundle : bundles) {
      for (size_t j = 0; j < bundle->clone_index.size(); ++j) {
        if (KeyframeSlot(bundle->clone_index[j]) != s) continue;
        shifts.push_back(ObservationTimeShift(state, s, bundle->camera_index[j],
                                              bundle->image_measurement[j]));
      }
    }
    ASSERT_FALSE(shifts.empty());
    std::sort(shifts.begin(), shifts.end());
    state.keyframes[s].t_s = state.time_offset.t_s + shifts[shifts.size() / 2] + 1e-9;
  }
  const VisualUpdate update(true, false, true, window.Config(), "test", window.cameras, 1.0);
  NeighbourMotionCache motions;
  for (const auto& bundle : bundles) {
    Window::FillPoses(state, bundle.get());
    ExpectKeptRowsEqualPlain(update, *bundle, state, &motions);
  }
  for (int s = 0; s < engine_data::kNumberOfKeyframes; ++s) {
    EXPECT_TRUE(motions.known[2 * s] && motions.known[2 * s + 1]) << "slot " << s;
  }
}

// Without time terms the observing pose is the keyframe's: the rotation matrices a pass keeps
// per keyframe and camera give the same rows as those formed per observation, with first
// estimates or without.
TEST(FeatureProjectionTest, KeptRotationsGiveTheSameRows) {
  Window window(Options{/*cameras=*/2});
  VioState& state = *window.state;
  for (int s = 0; s < engine_data::kNumberOfKeyframes; ++s) {
    state.keyframes[s].propagated_orientation = geometry_toolbox::QuaternionMultiplication(
        state.keyframes[s].orientation, Eigen::Vector4d(0.01 * s, 0.02, -0.01, 1.0).normalized());
  }
  for (const bool oc : {false, true}) {
    SCOPED_TRACE(oc);
    FilterConfig config = window.Config();
    config.use_oc_constraints = oc;
    const VisualUpdate update(true, false, false, config, "test", window.cameras, 1.0);
    NeighbourMotionCache motions;
    for (int p = 0; p < 12; ++p) {
      // Each base keyframe and camera in turn.
      std::vector<int> slots;
      for (int k = 0; k < 5; ++k) slots.push_back((p + k) % 5);
      const auto bundle = window.Track(window.points[p], slots, {p % 2, 1 - p % 2});
      SCOPED_TRACE(p);
      ExpectKeptRowsEqualPlain(update, *bundle, state, &motions);
    }
    for (int s = 0; s < engine_data::kNumberOfKeyframes; ++s) {
      EXPECT_TRUE(motions.keyframe_rotation_known[s]) << "slot " << s;
      EXPECT_EQ(motions.propagated_rotation_known[s], oc) << "slot " << s;
    }
    EXPECT_TRUE(motions.extrinsic_rotation_known[0] && motions.extrinsic_rotation_known[1]);
  }
}

// The observing and the base keyframe blocks both move to the first estimates: with only the
// observing end there, the rows would no longer leave global yaw and position unobservable.
TEST(FeatureProjectionTest, FirstEstimatesChangeOnlyTheKeyframeBlocks) {
  Options options{/*cameras=*/2};
  Window window(options);
  FilterConfig config = window.Config();
  const VisualUpdate plain(true, false, false, config, "plain", window.cameras, 1.0);
  config.use_oc_constraints = true;
  const VisualUpdate oc(true, false, false, config, "oc", window.cameras, 1.0);
  auto bundle = window.Track(window.points[9], {4, 3, 2, 1, 0}, {0, 1});

  const Rows reference = Build(plain, *bundle, *window.state);
  const Rows at_current = Build(oc, *bundle, *window.state);
  EXPECT_EQ(reference.H, at_current.H);

  VioState& state = *window.state;
  for (int slot = 0; slot < 5; ++slot) {
    state.keyframes[slot].propagated_orientation = QuaternionMultiplication(
        RotationVectorToQuaternion(Eigen::Vector3d(0.01, -0.02, 0.015) * (slot + 1)),
        state.keyframes[slot].propagated_orientation);
    state.keyframes[slot].propagated_position += Eigen::Vector3d(0.03, 0.01, -0.02) * (slot + 1);
  }
  const Rows apart = Build(oc, *bundle, state);
  const RowMajorMatrix difference = apart.H - reference.H;
  EXPECT_EQ(difference.leftCols(28).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(difference.rightCols(kErrorStateSize - 58).cwiseAbs().maxCoeff(), 0.0);
  EXPECT_GT(difference.middleCols(28, 24).cwiseAbs().maxCoeff(), 1e-3);
  EXPECT_GT(difference.middleCols(52, 6).cwiseAbs().maxCoeff(), 1e-3);  // base keyframe
  EXPECT_EQ(apart.H_f, reference.H_f);
  EXPECT_EQ(apart.r, reference.r);
}

TEST(FeatureProjectionTest, EdgeCases) {
  // Both cameras in one keyframe, global shutter, no time offset: no keyframe block, both
  // extrinsic blocks.
  {
    Window window(Options{/*cameras=*/2});
    const VisualUpdate update(true, false, false, window.Config(), "test", window.cameras, 1.0);
    auto bundle = window.Track(window.points[0], {4}, {0, 1});
    const Rows rows = Build(update, *bundle, *window.state);
    EXPECT_EQ(rows.H.middleCols(28, 30).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_GT(rows.H.block(2, 16, 2, 6).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_GT(rows.H.block(2, 22, 2, 6).cwiseAbs().maxCoeff(), 0.0);
  }
  // Extrinsics not calibrated: columns 16-27 stay zero.
  {
    Options options{/*cameras=*/2};
    options.extrinsic_calibration = false;
    Window window(options);
    const VisualUpdate update(true, false, false, window.Config(), "test", window.cameras, 1.0);
    auto bundle = window.Track(window.points[1], {4, 3, 2, 1, 0}, {0, 1});
    const Rows rows = Build(update, *bundle, *window.state);
    EXPECT_EQ(rows.H.middleCols(16, 12).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_GT(rows.H.middleCols(28, 30).cwiseAbs().maxCoeff(), 0.0);
  }
  // Readout 0.03 s: the middle row is the keyframe's time, the last row 15 ms later.
  {
    Options options;
    options.estimate_time_offset = true;
    options.readout_time = 0.03;
    Window window(options);
    const double middle = 0.5 * (window.height - 1.0);
    EXPECT_NEAR(ObservationTimeShift(*window.state, 2, 0, Eigen::Vector2d(100.0, middle)), 0.0,
                1e-15);
    EXPECT_NEAR(
        ObservationTimeShift(*window.state, 2, 0, Eigen::Vector2d(7.0, window.height - 1.0)), 0.015,
        1e-15);
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
