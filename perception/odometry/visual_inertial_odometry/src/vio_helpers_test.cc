/*
 * Pins down the numbers, log lines and check failures of the initialisation helpers: starting
 * covariances, IMU parameters taken from a calibration, the first keyframe, the readiness test for
 * recovery and the projection of measurement blocks. The table tests pair inputs with expected
 * values, and each row opens its own log capture, so a line logged for one row cannot satisfy the
 * next. Several expectations compare doubles with ==, so their literals have to match the helpers'
 * arithmetic to the last bit.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"

#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/odometry/visual_inertial_odometry/testing/odometry_test_support.h"
#include "testing/log_lines.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::VioState;

constexpr int kLogInfo = 4;

TEST(VioHelpersTest, InitialCovarianceTable) {
  struct Case {
    const char* name;
    Eigen::Vector3d gyro_bias, accel_bias;
    double gyro_variance, accel_variance;
    bool logs_uncalibrated;
  };
  // Zero biases are expected to be reported as uncalibrated and to get the wide variances. One
  // non-zero component in each bias is enough for the narrow ones: about 1.2e-5 instead of 2.7e-3
  // for the gyroscope.
  const Case cases[] = {
      {"uncalibrated", Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), 0.0027415567780803775,
       0.04000000000000001, true},
      {"calibrated", Eigen::Vector3d(0.01, 0, 0), Eigen::Vector3d(0, 0, -0.1),
       0.003490658503988659 * 0.003490658503988659, 0.05 * 0.05, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VioState state(false, /*time_sync_integration_buffer=*/0.02);
    android_stand_in::ScopedLogCapture capture;
    InitializeInertialCovariance(c.gyro_bias, c.accel_bias, DefaultInitializationConfig(),
                                 &state);
    Eigen::Matrix<double, 9, 1> expected;
    // The long decimals are what squaring gives in double precision: 0.1 * 0.1 is
    // 0.010000000000000002, not 0.01. The block is compared exactly, zeros off the diagonal
    // included, so a rounded literal would fail.
    expected << Eigen::Vector3d::Constant(c.gyro_variance),
        Eigen::Vector3d::Constant(0.010000000000000002),
        Eigen::Vector3d::Constant(c.accel_variance);
    EXPECT_TRUE(Eigen::MatrixXd(state.covariance->block<9, 9>(0, 0)) ==
                Eigen::MatrixXd(expected.asDiagonal()));
    EXPECT_DOUBLE_EQ(state.GetTimeOffsetVariance(), 1e-6);
    // Compared with the flag instead of simply expected, so the calibrated row also proves that
    // the line is absent.
    EXPECT_EQ(testing::LoggedExactly(&capture, kLogInfo, "Gyro bias not calibrated."),
              c.logs_uncalibrated);
    EXPECT_EQ(testing::LoggedExactly(&capture, kLogInfo, "Accel bias not calibrated."),
              c.logs_uncalibrated);
  }

  VioState state(false, 0.0);
  // The alignment goes in as vio_T_map but the state holds the opposite direction, hence the
  // Inverse() in the position check. Its tolerance is relative and leaves room for rounding only.
  geometry_toolbox::TypedTransformation<double> vio_T_map(
      Eigen::Vector4d(0.1, 0.2, -0.3, 0.9).normalized(), Eigen::Vector3d(1, 2, 3));
  SetInitialMapAlignment(vio_T_map, &state);
  const Eigen::Matrix<double, 6, 6> P = state.GetTarnelTVioCovariance();
  EXPECT_TRUE(P.diagonal().head(3) == Eigen::Vector3d::Constant(0.0037315633923871803));
  EXPECT_TRUE(P.diagonal().tail(3) == Eigen::Vector3d::Constant(0.04000000000000001));
  EXPECT_TRUE(state.tarnel_T_vio.position.isApprox(vio_T_map.Inverse().translation(), 1e-15));
}

TEST(VioHelpersTest, ImuParametersAndTheirCalibrationLines) {
  struct Case {
    const char* name;
    Eigen::Vector3d gyro_scale, accel_misalignment;
    const char* scale_line;
    const char* misalignment_line;
  };
  // Unit scales and zero misalignment are the neutral values and count as uncalibrated. A single
  // misalignment component of 0.002 is enough to switch to the other line.
  const Case cases[] = {
      {"neutral", Eigen::Vector3d::Ones(), Eigen::Vector3d::Zero(),
       "Use uncalibrated IMU scale factors.", "Use uncalibrated IMU misalignment factors."},
      {"calibrated", Eigen::Vector3d(1.01, 1.0, 0.99), Eigen::Vector3d(0.002, 0, 0),
       "Use calibrated IMU scale factors.", "Use calibrated IMU misalignment factors."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brenvik::QuarloCalibrationConfig<double> calibration;
    imu_toolbox::LinearImuModel model;
    model.set_gyro_scale(c.gyro_scale);
    model.set_accel_misalignment(c.accel_misalignment);
    model.set_default_gyro_bias(Eigen::Vector3d(0.01, 0.02, 0.03));
    *model.mutable_noise_terms() << 1e-3, 2e-5, 3e-2, 4e-4;
    calibration.id_to_imu[100] = model;
    calibration_provider::CalibrationProvider provider("", calibration);

    Eigen::Matrix<double, 6, 1> biases;
    imu_toolbox::ImuIntrinsics intrinsics;
    Eigen::Vector4d noise;
    android_stand_in::ScopedLogCapture capture;
    LoadImuParameters(provider, &biases, &intrinsics, &noise);
    EXPECT_TRUE(testing::LoggedExactly(&capture, kLogInfo, c.scale_line));
    EXPECT_TRUE(testing::LoggedExactly(&capture, kLogInfo, c.misalignment_line));
    // Only the first three entries are compared, because the model's accelerometer bias is not set
    // in this test.
    EXPECT_TRUE(biases.head<3>() == Eigen::Vector3d(0.01, 0.02, 0.03));
    EXPECT_TRUE(noise == Eigen::Vector4d(1e-3, 2e-5, 3e-2, 4e-4));
    EXPECT_TRUE(intrinsics.gyro_scale == c.gyro_scale);
  }
}

TEST(VioHelpersTest, FirstKeyframeLeavesRotationAboutGravityUnknown) {
  const Eigen::Vector4d q = Eigen::Vector4d(0.3, -0.1, 0.2, 0.9).normalized();
  const double sigma = 0.026179938779914945;
  VioState state(false, 0.0);
  ASSERT_TRUE(InitializeFirstKeyframe(false, q, Eigen::Vector3d(1, 0, 0), &state));
  const Eigen::Matrix<double, 6, 6> P = state.keyframes.GetNewestBlockCovariance();
  // Expected variance is 1e-7 along this axis and about sigma squared across it. The trace covers
  // the rest: 2 * 0.000685389 for the two wide directions plus 1e-7 for each of the three gives
  // 0.001371078.
  const Eigen::Vector3d axis =
      geometry_toolbox::QuaternionToRotationMatrix(q) * Eigen::Vector3d::UnitZ();
  const Eigen::Matrix3d P_rotation = P.topLeftCorner(3, 3);
  EXPECT_NEAR(axis.dot(P_rotation * axis), 1e-7, 1e-18);
  EXPECT_NEAR(P_rotation.trace(), 2 * sigma * sigma + 3e-7, 1e-18);
  EXPECT_TRUE(P.bottomRightCorner(3, 3) == Eigen::Matrix3d::Identity() * 1e-7);
  EXPECT_EQ(state.keyframes.newest().num_parameterized_landmarks, 0u);

  VioState loose(false, 0.0);
  ASSERT_TRUE(InitializeFirstKeyframe(true, q, Eigen::Vector3d::Zero(), &loose));
  Eigen::Matrix<double, 6, 1> diagonal;
  // The first literal differs in its last digits from the gyroscope variance 0.0027415567780803775
  // used in the first test. They are two different doubles, and == tells them apart, so one cannot
  // replace the other.
  diagonal << Eigen::Vector3d::Constant(0.002741556778080377), Eigen::Vector3d::Constant(0.3);
  EXPECT_TRUE(Eigen::MatrixXd(loose.keyframes.GetNewestBlockCovariance()) ==
              Eigen::MatrixXd(diagonal.asDiagonal()));
}

// Sets the two readings only; the other fields stay as the constructor leaves them.
engine_data::ImuMeasurement Sample(const Eigen::Vector3d& gyro, const Eigen::Vector3d& accel) {
  engine_data::ImuMeasurement m;
  m.gyro.measurement = gyro;
  m.accel.measurement = accel;
  return m;
}

TEST(VioHelpersTest, ReadyForRecoveryTable) {
  const auto quiet = Sample(Eigen::Vector3d(0.1, 0, 0), Eigen::Vector3d(0, 0, 9.8));
  struct Case {
    int inliers, tracks;
    engine_data::ImuMeasurementVector imu;
    bool ready;
    std::string message;
  };
  // The rows bracket the limits. 39 inliers are too few even at a high ratio; 40 of 81 is just
  // under one half and fails, while 40 of 80 is exactly one half and passes. The -4.8 row shows
  // that the size of a rate counts, not its sign, and that a quiet first sample does not hide a
  // fast second one.
  const Case cases[] = {
      {39, 40, {quiet}, false, "Not enough RANSAC inlier feature tracks for recovery."},
      {40, 81, {quiet}, false, "Not enough RANSAC inlier feature tracks for recovery."},
      {40, 80, {quiet}, true, ""},
      {40, 80, {quiet, Sample(Eigen::Vector3d(0, -4.8, 0), Eigen::Vector3d::Zero())}, false,
       "IMU measurement not ready for recovery."},
      {40, 80, {Sample(Eigen::Vector3d::Zero(), Eigen::Vector3d(24.5, 0, 0))}, false,
       "IMU measurement not ready for recovery."},
  };
  for (const Case& c : cases) {
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(IsReadyForRecovery(c.inliers, c.tracks, c.imu), c.ready) << c.inliers << "/" << c.tracks;
    if (!c.message.empty()) EXPECT_TRUE(testing::LoggedExactly(&capture, kLogInfo, c.message));
  }
}

TEST(VioHelpersTest, ProjectionRemovesTheUnobservableDirections) {
  VioState state(true, 0.0);
  state.gravity = Eigen::Vector3d(0, 0, -9.81);
  state.tarnel_T_vio.second_position = Eigen::Vector3d(0.5, -1, 2);
  for (int k = 0; k < 5; ++k) {
    state.keyframes[k].propagated_orientation = Eigen::Vector4d::Random().normalized();
    state.keyframes[k].propagated_position = Eigen::Vector3d::Random() * 3;
  }
  const Eigen::MatrixXd N = UnobservableDirections(state);
  // A random block almost surely has a part along N, so the product below would not vanish without
  // the projection. The bound scales with both norms, which makes it a relative error.
  Eigen::MatrixXd H = Eigen::MatrixXd::Random(12, 48);
  ASSERT_TRUE(ProjectToObservableSubspace(state, &H));
  EXPECT_LE((H * N).norm(), 1e-12 * H.norm() * N.norm());

  // An already projected block stays as it is.
  const Eigen::MatrixXd projected = H;
  ASSERT_TRUE(ProjectToObservableSubspace(state, &H));
  EXPECT_LE((H - projected).norm(), 1e-12 * projected.norm());
}

// Each call breaks one rule and keeps the others, so the message identifies the check that fired.
// With A of 2 x 3, u needs 3 rows, w needs 2, and both need the same number of columns. The
// patterns are regular expressions, hence the escaped parentheses. Googletest runs suites named
// *DeathTest before the others.
TEST(VioHelpersDeathTest, ProjectionChecksShapes) {
  Eigen::MatrixXd A1;
  EXPECT_DEATH(ProjectOutOfSubspace(Eigen::MatrixXd::Zero(2, 3), Eigen::MatrixXd::Zero(4, 1),
                                    Eigen::MatrixXd::Zero(2, 1), &A1),
               "A.cols\\(\\) == u.rows\\(\\)");
  EXPECT_DEATH(ProjectOutOfSubspace(Eigen::MatrixXd::Zero(2, 3), Eigen::MatrixXd::Zero(3, 1),
                                    Eigen::MatrixXd::Zero(2, 2), &A1),
               "u.cols\\(\\) == w.cols\\(\\)");
  EXPECT_DEATH(ProjectOutOfSubspace(Eigen::MatrixXd::Zero(2, 3), Eigen::MatrixXd::Zero(3, 1),
                                    Eigen::MatrixXd::Zero(5, 1), &A1),
               "A.rows\\(\\) == w.rows\\(\\)");
  EXPECT_DEATH(ProjectOutOfSubspace(Eigen::MatrixXd::Zero(2, 3), Eigen::MatrixXd::Zero(3, 1),
                                    Eigen::MatrixXd::Zero(2, 1), nullptr),
               "'A1' Must be non NULL");
}

}  // namespace
}  // namespace visual_inertial_odometry
