/*
 * Pins the values that newly built odometry records start with, and checks how FillOdometryState
 * turns a filter state into an estimate ready to publish. The fill tests set up a VioState by hand
 * with distinct numbers and look for these in the output, so a swapped or transposed block shows
 * up. Numbers are compared exactly, because they are expected to be copied or sign-flipped, not
 * computed. Later tests cover what Reset clears and what an empty debug record holds.
 */
#include "base/engine_data/vio_status.h"

#include <memory>

#include "base/engine_data/vio_state.h"

#include "gtest/gtest.h"

namespace engine_data {
namespace {

const Eigen::Vector4d kIdentityQuaternion(0, 0, 0, 1);

TEST(OdometryState, Defaults) {
  // Position, orientation and the matrices have no initialiser in the class, and Eigen leaves
  // fixed-size members unset, so these values have to come from the constructor.
  const OdometryState state;
  EXPECT_FALSE(state.frame_id.IsValid());
  EXPECT_EQ(state.timestamp, 0.0);
  EXPECT_EQ(state.position, Eigen::Vector3d::Zero());
  EXPECT_EQ(state.orientation, kIdentityQuaternion);
  EXPECT_EQ(state.t_s, 0.0);
  EXPECT_TRUE(state.imu_biases_and_velocity.isZero(0.0));
  EXPECT_TRUE(state.I_T_C_vector.empty());
  EXPECT_TRUE(state.imu_scales.isZero(0.0));
  EXPECT_TRUE(state.imu_misalignments.isZero(0.0));
  EXPECT_EQ(state.gyro_q_accel, kIdentityQuaternion);
  EXPECT_TRUE(state.position_velocity_covariance.isZero(0.0));
}

TEST(FillOdometryState, FreshState) {
  const VioState vio_state(true, 0.01);
  OdometryState state;
  FillOdometryState(vio_state, &state);
  EXPECT_EQ(state.position, Eigen::Vector3d::Zero());
  EXPECT_EQ(state.orientation, kIdentityQuaternion);
  EXPECT_TRUE(state.imu_biases_and_velocity.isZero(0.0));
  EXPECT_EQ(state.t_s, 0.0);
  ASSERT_EQ(state.I_T_C_vector.size(), 1u);
  EXPECT_TRUE(state.I_T_C_vector[0].IsIdentity());
  EXPECT_EQ(state.imu_scales, (Eigen::Matrix<double, 6, 1>::Ones()));
  EXPECT_TRUE(state.imu_misalignments.isZero(0.0));
  EXPECT_EQ(state.gyro_q_accel, kIdentityQuaternion);
  EXPECT_FALSE(state.frame_id.IsValid());

  // The death test runs the call in a child process and matches its error output; the pattern
  // stops after the name of the checked pointer and leaves the rest of the message open.
  EXPECT_DEATH(FillOdometryState(vio_state, nullptr), "Check failed: odometry_state ");
}

TEST(FillOdometryState, CopiesTheNewestKeyframeInverted) {
  VioState vio_state(false, 0.01);
  KeyframeState keyframe;
  // The raw vector has squared length 0.01 + 0.04 + 0.09 + 0.81 = 0.95. It is normalised because
  // flipping the signs of x, y and z gives the inverse only for a unit quaternion.
  keyframe.orientation = Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized();
  keyframe.position << 1, 2, 3;
  // A default keyframe goes in first, so reading the oldest block instead of the newest would
  // yield identity and zero and fail the checks.
  vio_state.keyframes.AddNewBlock(KeyframeState(), Eigen::Matrix<double, 6, 6>::Identity());
  vio_state.keyframes.AddNewBlock(keyframe, Eigen::Matrix<double, 6, 6>::Identity());
  vio_state.inertial_state.gyro_bias << 1, 2, 3;
  vio_state.inertial_state.velocity << 4, 5, 6;
  vio_state.inertial_state.accel_bias << 7, 8, 9;
  vio_state.inertial_state.imu_intrinsics.Set({2, 3, 4}, {5, 6, 7}, {0.1, 0.2, 0.3},
                                               {0.4, 0.5, 0.6}, {0, 0, 0.6, 0.8});
  vio_state.time_offset.t_s = 0.003;
  // Two intrinsics vectors make the fill export two extrinsics. Only camera 1 gets a pose, so its
  // values turn up at index 1 only if the camera order is kept.
  vio_state.camera_intrinsics = VioCameraIntrinsics(
      std::vector<Eigen::VectorXd>(2, Eigen::VectorXd::Zero(5)), 1, {0.0, 0.0}, 640, 480);
  vio_state.calibration_state[1].position << 0.1, 0.2, 0.3;
  vio_state.calibration_state[1].orientation << 0, 0.6, 0, 0.8;

  OdometryState state;
  FillOdometryState(vio_state, &state);
  const Eigen::Vector4d& q = keyframe.orientation;
  EXPECT_EQ(state.orientation, Eigen::Vector4d(-q.x(), -q.y(), -q.z(), q.w()));
  EXPECT_EQ(state.position, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(state.imu_biases_and_velocity,
            (Eigen::Matrix<double, 9, 1>() << 1, 2, 3, 4, 5, 6, 7, 8, 9).finished());
  EXPECT_EQ(state.t_s, 0.003);
  ASSERT_EQ(state.I_T_C_vector.size(), 2u);
  EXPECT_EQ(state.I_T_C_vector[1].translation(), Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(state.I_T_C_vector[1].quaternion(), Eigen::Vector4d(0, 0.6, 0, 0.8));
  EXPECT_EQ(state.imu_scales, (Eigen::Matrix<double, 6, 1>() << 2, 3, 4, 5, 6, 7).finished());
  EXPECT_EQ(state.imu_misalignments,
            (Eigen::Matrix<double, 6, 1>() << 0.1, 0.2, 0.3, 0.4, 0.5, 0.6).finished());
  EXPECT_EQ(state.gyro_q_accel, Eigen::Vector4d(0, 0, 0.6, 0.8));
}

TEST(FillOdometryState, ExportsThePositionAndVelocityCovariance) {
  VioState vio_state(false, 0.01);
  vio_state.keyframes.AddNewBlock(KeyframeState(), Eigen::Matrix<double, 6, 6>::Identity());
  vio_state.keyframes.AddNewBlock(KeyframeState(), Eigen::Matrix<double, 6, 6>::Identity());
  // Every entry names its place: row * 1000 + column.
  for (int r = 0; r < kErrorStateSize; ++r) {
    // Columns stay below 103, so each number is unique, and the matrix is not symmetric. Filling
    // it after both AddNewBlock calls keeps their covariance arguments out of the numbers checked.
    for (int c = 0; c < kErrorStateSize; ++c) (*vio_state.covariance)(r, c) = r * 1000 + c;
  }
  // The ring decides where the newest clone lies, so its index is asked for; + 3 skips the
  // rotation half of the block. A block starting at 34, for instance, has its position at 37.
  const int position = vio_state.keyframes.CovarianceIndex(vio_state.keyframes.newest_index()) + 3;
  const int velocity = 3;
  OdometryState state;
  FillOdometryState(vio_state, &state);
  const int rows[6] = {position, position + 1, position + 2, velocity, velocity + 1, velocity + 2};
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) {
      // With the position at 37, output entry (0, 4) must be 37 * 1000 + 4 = 37004 and entry (4,
      // 0) must be 4037, so a transposed copy fails too.
      EXPECT_EQ(state.position_velocity_covariance(r, c), rows[r] * 1000 + rows[c]) << r << " " << c;
    }
  }
}

TEST(VioStatus, Defaults) {
  const auto before = std::chrono::steady_clock::now();
  const auto status = std::make_shared<VioStatus>();
  // Two readings of the monotonic clock enclose the construction; equality is allowed because the
  // clock may not tick in between.
  EXPECT_GE(status->creation_time, before);
  EXPECT_LE(status->creation_time, std::chrono::steady_clock::now());
  EXPECT_EQ(status->running_state, kInitializing);
  EXPECT_EQ(status->initialization_state, 1);
  EXPECT_TRUE(status->temporal_update_succeeded);
  EXPECT_FALSE(status->stationary_detected);
  EXPECT_FALSE(status->zero_velocity_update_requested);
  EXPECT_FALSE(status->run_id.IsValid());
  EXPECT_FALSE(status->last_good_frame_id.IsValid());
  EXPECT_TRUE(status->last_good_pose.IsIdentity());
  EXPECT_TRUE(status->reset_type.empty());
  EXPECT_EQ(status->localization_result.status, 0);
}

TEST(LocalizationResult, NewIsResetAndResetKeepsTransformations) {
  LocalizationResult result;
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.map_id.IsValid());
  EXPECT_TRUE(result.tarnel_T_vio.IsIdentity());
  EXPECT_TRUE(result.tarnel_T_vio_estimate.IsIdentity());
  EXPECT_TRUE(result.relocalized_pose.IsIdentity());
  EXPECT_FALSE(result.alignment_reset_event.occurred);
  EXPECT_EQ(result.alignment_reset_event.position_change, 0.0);
  EXPECT_EQ(result.alignment_reset_event.rotation_change, 0.0);
  EXPECT_FALSE(result.inconsistency_event.occurred);
  EXPECT_EQ(result.inconsistency_event.position_error, 0.0);
  EXPECT_EQ(result.inconsistency_event.rotation_error, 0.0);
  EXPECT_FALSE(result.has_relocalized_pose);
  EXPECT_FALSE(result.keyframe_id.IsValid());
  EXPECT_EQ(result.last_relocalization_timestamp, 0.0);

  // The squared length of this quaternion is 0.95, not 1, so the checks after Reset compare with
  // T's own accessors and not with these literals.
  const geometry_toolbox::TypedTransformation<double> T(Eigen::Vector4d(0.1, 0.2, 0.3, 0.9),
                                                        Eigen::Vector3d(1, 2, 3));
  // Each field set here gets a value unlike its default, so a field that Reset clears can be told
  // from one it leaves alone.
  result.status = 3;
  result.map_id = generic::UniqueId(1, 2);
  result.tag = 7;
  result.tarnel_T_vio_estimate = T;
  result.tarnel_T_vio = T;
  result.candidates.push_back(T);
  result.num_corrupted_frames = 4;
  result.has_tarnel_T_vio = true;
  result.alignment_reset_event = {true, 0.5, 0.1};
  result.last_relocalization_timestamp = 12.5;
  result.relocalization_id = generic::UniqueId(3, 4);

  const LocalizationResult copy = result;
  ASSERT_EQ(copy.candidates.size(), 1u);
  EXPECT_EQ(copy.candidates[0].translation(), T.translation());

  result.Reset();
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.map_id.IsValid());
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_EQ(result.num_corrupted_frames, 0);
  EXPECT_FALSE(result.has_tarnel_T_vio);
  EXPECT_EQ(result.last_relocalization_timestamp, 0.0);
  EXPECT_FALSE(result.relocalization_id.IsValid());
  // The tag outlives Reset too, so it can still describe the localisation just forgotten.
  EXPECT_EQ(result.tag, 7);
  EXPECT_EQ(result.tarnel_T_vio.quaternion(), T.quaternion());
  EXPECT_EQ(result.tarnel_T_vio_estimate.translation(), T.translation());
  EXPECT_TRUE(result.alignment_reset_event.occurred);
}

TEST(VioDebugData, PlotGroupsAndEmptyMatrices) {
  const auto debug = std::make_shared<VioDebugData>();
  struct Expected {
    const PlotGroup* group;
    size_t series;
    double y_min, y_max;
  };
  for (const Expected& e : {Expected{&debug->gyro_plot, 3, -5, 5},
                            Expected{&debug->accel_plot, 3, -20, 20},
                            Expected{&debug->rotation_rate_plot, 2, 0, 0.1}}) {
    EXPECT_EQ(e.group->series.size(), e.series);
    EXPECT_EQ(e.group->y_min, e.y_min);
    EXPECT_EQ(e.group->y_max, e.y_max);
  }
  EXPECT_TRUE(debug->debug_vector_a.isZero(0.0));
  EXPECT_TRUE(debug->debug_vector_b.isZero(0.0));
  // A default-built dynamic matrix has no columns, so readers must be ready for empty debug
  // matrices.
  EXPECT_EQ(debug->G_map_points.cols(), 0);
  EXPECT_EQ(debug->feature_status.size(), 0);
  EXPECT_EQ(debug->vio_status.initialization_state, 1);
}

}  // namespace
}  // namespace engine_data
