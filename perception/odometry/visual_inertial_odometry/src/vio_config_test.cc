/*
 * Checks that the engine's command-line flags are registered with the expected type, default text,
 * help and source path, and that the configuration records built from those flags hold the right
 * values. The builders read the global flags when they are called, so a test first sets flags,
 * then builds a record, then compares its fields. Flags are state shared by the whole process:
 * tests that change them in place do so through a scoped guard, and the tests that expect the
 * process to end change them in a child process. The default-value test relies on this, since it
 * sets no flag itself.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"

#include <string>

#include <gtest/gtest.h>

#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"
#include "testing/registered_flag.h"

namespace visual_inertial_odometry {
namespace {

// Restores a flag when the test ends.
template <typename T>
class ScopedFlag {
 public:
  // The old value is saved in the initializer list, before the body overwrites the flag; saving it
  // after the assignment would make the destructor restore the test value.
  ScopedFlag(T* flag, T value) : flag_(flag), saved_(*flag) { *flag_ = value; }
  // Runs on every normal scope exit, including an early return from a failed ASSERT, so later
  // tests in the same process see the earlier value again.
  ~ScopedFlag() { *flag_ = saved_; }

 private:
  // Not owned; the flag must outlive the guard, which holds for the global FLAGS_ variables used
  // here.
  T* flag_;
  T saved_;
};

// One expected registry entry. Everything is held as text, the default included, so a double such
// as 1000 is written "1000" and not "1000.0".
struct FlagRow {
  const char* name;
  const char* type;
  const char* default_text;
  const char* help;
};

// Passed with every row as the expected source of the flag, so moving the flag definitions to
// another path means changing this string too.
constexpr char kFlagsFile[] = "perception/odometry/visual_inertial_odometry/src/vins_engine_flags.cc";

// The rows are looked up by name, so their order does not matter. A default that also feeds a
// record is expected in two places: max_SLAM_vio_memory_time is "12" here and 12 in
// DefaultsFillEveryRecord, and both must change together.
const FlagRow kFlagRows[] = {
    {"ba_initialization_max_keyframes", "uint64", "10",
     "Maximum number of keyframes ba initialization will attempt to use."},
    {"ba_initialization_min_keyframes", "uint64", "8",
     "Minimum number of keyframes ba initialization will attempt to use."},
    {"book_keeping_max_gap", "int32", "1",
     "Number of images to keep around SLAM landmarks before removing."},
    {"decoupled_iekf_cost_computation", "bool", "true",
     "Ignore the correlation between the landmarks and the other states when computing the cost "
     "of iekf."},
    {"enable_extrinsic_calibration", "bool", "true",
     "Enable the online estimation of camera to IMU transformation."},
    {"enable_fault_detection", "bool", "true", "Enable fault detection and reset methods in vio."},
    {"min_velocity_for_ransac_verification", "double", "0.5",
     "Minimum velocity in m/s to perform loosely-coupled verification in fault detector."},
    {"enable_iekf_for_fixed_type_update", "bool", "false",
     "Enable iekf for fixed position and zero velocity update."},
    {"enable_iekf_for_visual_type_update", "bool", "false",
     "Enable iekf for the update funtions that require raw camera measurements."},
    {"enable_SLAM_vio_short_term_memory", "bool", "true",
     "Enable the use of short-term memory via local loop closure for SLAM points in VIO. Will be "
     "quietly disabled if using a rolling  shutter camera."},
    {"enable_SLAM_vio_updates", "bool", "true",
     "Enable the use of SLAM points in visual update for the estimator."},
    {"keypoint_sigma_VIO", "double", "0.8", "Default keypoint sigma parameter used in VIO."},
    {"log_IMU_data_cpu_temperature_to_file", "bool", "false",
     "Save IMU bias and CPU temeprature to a file."},
    {"log_number_of_map_based_update", "bool", "false",
     "Log total number of successful map based update obtained in a dataset for e2e."},
    {"log_pose_estimates_to_file", "bool", "false", "Save pose estimates from the run to a file."},
    {"max_allowable_accel_bias", "double", "1.8",
     "Maximum allowable accel bias (m/s^2) in each direction."},
    {"max_distance_of_miniSLAM_landmark", "double", "1000",
     "Maximum allowable distance (m) for miniSLAM landmarks."},
    {"maximum_healthy_velocity", "double", "6",
     "The maximum value (m/sec) which will be considered healthy velocity."},
    {"max_SLAM_vio_memory_time", "int32", "12",
     "Maximum number of frames to keep SLAM features in state after tracking loss when using VIO "
     "SLAM memory."},
    {"max_number_of_bundles_for_update", "int32", "50",
     "Maximum number of bundles passed to the filter update."},
    {"max_std_of_rho_in_landmark_initialization", "double", "5",
     "Maximum std of the inverse depth parameter during initialization process."},
    {"min_fraction_of_map_updates_to_succeed_before_reset", "double", "0.4",
     "Fraction of map updates which must pass the mahalanobis test for an update to be considered "
     "a success."},
    {"min_rotational_distance_between_clones", "double", "20",
     "Minimum distance in [deg] between clones."},
    {"min_translational_distance_between_clones", "double", "0.1",
     "Minimum distance in [m] between clones."},
    {"number_of_iekf_iterations", "int32", "5", "Number of iekf iterations before convergence."},
    {"pixel_sigma_sbr_6dof", "double", "10",
     "Pixel sigma for the pose measurements from the LC module."},
    {"sbr_pixel_sigma", "double", "1.2",
     "Pixel sigma of the structure based relocalization observations."},
    {"skip_latent_feature_tracks", "bool", "true",
     "Skip feature tracks that are more than 1/30 seconds old."},
    {"time_duration_of_good_poses_to_report_vio_running_status", "double", "0.5",
     "When vio starts to run, wait until it accumulates x seconds of good posesbefore switch vio "
     "status to running. 0.0 second means 'do not wait'. This value is set to be non-zero when "
     "apps do not require 'as fast as possible' 6 DoF pose estimates (e.g., when 3DoF fallback is "
     "on)."},
    {"use_ba_initialization", "bool", "true",
     "Whether to run a small bundle adjustment before applying the first vision update to the "
     "filter."},
    {"use_landmark_covariance_SBR", "bool", "true",
     "Use landmark covariances for calculating measurement covariance in map-based updates."},
    {"use_landmark_triangulator_for_estimated_landmarks", "bool", "true",
     "Use landmark triangulator object to increase the number of features published in the "
     "EstimatedLandmarks channel."},
    {"use_oc_constraints", "bool", "true",
     "Use observability constraints in VIO, to enforce global position and yaw to be "
     "un-observable."},
    {"use_structure_based_initialization", "bool", "false",
     "Use structure information in the VIO initialization."},
    {"visualize_vio_SLAM_memory_features", "bool", "false",
     "Visualize features found through SLAM memory."},
    {"init_ts_sigma", "double", "0.001", "Initial time synchronization sigma value."},
    {"initial_imu_sg_sigma", "double", "0", "Initial uncertainty of gyroscope scale."},
    {"initial_imu_sa_sigma", "double", "0", "Initial uncertainty of accelerometer scale."},
    {"initial_imu_mg_sigma", "double", "0",
     "Initial uncertainty of gyroscope axis misalignment in degrees."},
    {"initial_imu_ma_sigma", "double", "0",
     "Initial uncertainty of accelerometer axis misalignment in degrees."},
    {"initial_imu_gyro_theta_accel_sigma", "double", "0",
     "Initial uncertainty of gyroscope axis misalignment in degrees."},
};

TEST(VioFlagsTest, RegistryHoldsTypeDefaultHelpAndSource) {
  // EXPECT does not stop the loop, so one run reports every row that fails.
  for (const FlagRow& row : kFlagRows) {
    EXPECT_TRUE(testing::FlagRegisteredAs(row.name, row.type, row.default_text, row.help,
                                          kFlagsFile));
  }
}

TEST(VioConfigTest, DefaultsFillEveryRecord) {
  const VioConfig config = CreateVioConfigFromFlags();
  EXPECT_TRUE(config.compute_visualization_data.value());
  EXPECT_FALSE(config.skip_frames_when_behind.value());
  EXPECT_TRUE(config.reset_on_fault.value());
  EXPECT_TRUE(config.use_landmark_triangulator.value());  // the flag's default
  EXPECT_FALSE(config.enable_light_filter.value());
  EXPECT_FALSE(config.publish_point_cloud.value());

  const FilterConfig& filter = config.filter_config;
  // Twelve frames apply because short-term memory is on by default; with it off the book-keeping
  // gap is used instead.
  EXPECT_EQ(filter.max_SLAM_vio_memory_time.value(), 12);
  // Derived from the landmark distance flag: 1 / 1000 m = 0.001.
  EXPECT_EQ(filter.min_inverse_depth.value(), 0.001);
  EXPECT_EQ(filter.number_of_iekf_iterations.value(), 5);
  EXPECT_EQ(filter.book_keeping_max_gap.value(), 1);
  EXPECT_TRUE(filter.use_oc_constraints.value());

  const InitializationConfig& init = config.initialization_config;
  EXPECT_EQ(init.ba_initialization_min_keyframes.value(), 8);
  EXPECT_EQ(init.ba_initialization_max_keyframes.value(), 10);
  EXPECT_EQ(init.ba_min_track_length_for_landmarks.value(), 4);
  // 0.2 degrees in radians: 0.2 * pi / 180. The comparison is exact, with no tolerance.
  EXPECT_EQ(init.initial_gyro_bias_sigma.value(), 0.003490658503988659);
  EXPECT_EQ(init.init_ts_sigma.value(), 0.001);

  const FaultDetectorConfig& fault = config.fault_detector_config;
  // The fault detector requires this count and the ratio below together. With 100 features, 20
  // inliers satisfy both; with 200 features the ratio asks for 36.
  EXPECT_EQ(fault.min_number_of_valid_visual_measurements.value(), 20);
  EXPECT_EQ(fault.min_ratio_of_valid_visual_measurements.value(), 0.18);
  // Seconds of consecutive bad visual updates; the detector reports the fault once the accumulated
  // time reaches this value.
  EXPECT_EQ(fault.max_duration_of_bad_visual_updates.value(), 1.5);
  EXPECT_EQ(fault.maximum_healthy_velocity.value(), 6.0);
}

TEST(VioConfigTest, MemoryOffKeepsLandmarksForTheBookKeepingGap) {
  // With memory off the expected value falls from 12 to 1, the default of book_keeping_max_gap.
  ScopedFlag<bool> memory(&FLAGS_enable_SLAM_vio_short_term_memory, false);
  EXPECT_EQ(CreateFilterConfigFromFlags().max_SLAM_vio_memory_time.value(), 1);
}

TEST(VioConfigTest, LandmarkDistanceGivesMinimumInverseDepth) {
  // Half the default distance doubles the minimum inverse depth: 1 / 500 = 0.002.
  ScopedFlag<double> distance(&FLAGS_max_distance_of_miniSLAM_landmark, 500.0);
  EXPECT_EQ(CreateFilterConfigFromFlags().min_inverse_depth.value(), 0.002);
}

TEST(VioConfigTest, DegreeSigmasReachTheRecordInRadians) {
  // The four flags default to 0, which is the same in degrees and radians, so only non-zero values
  // can show the conversion. They also differ from one another, so a swapped field would fail.
  ScopedFlag<double> mg(&FLAGS_initial_imu_mg_sigma, 1.0);
  ScopedFlag<double> ma(&FLAGS_initial_imu_ma_sigma, 2.0);
  ScopedFlag<double> gta(&FLAGS_initial_imu_gyro_theta_accel_sigma, 3.0);
  ScopedFlag<double> sg(&FLAGS_initial_imu_sg_sigma, 0.5);
  // Must come after the four guards, because the record takes the flag values present at this
  // call.
  const InitializationConfig init = CreateInitializationConfigFromFlags();
  EXPECT_EQ(init.initial_imu_mg_sigma.value(), 0.017453292519943295);
  EXPECT_EQ(init.initial_imu_ma_sigma.value(), 2.0 * 0.017453292519943295);
  EXPECT_EQ(init.initial_imu_gyro_theta_accel_sigma.value(), 3.0 * 0.017453292519943295);
  EXPECT_EQ(init.initial_imu_sg_sigma.value(), 0.5);  // not an angle
}

TEST(VioConfigDeathTest, RulesEndTheProcess) {
  // EXPECT_DEATH runs its statement in a child process, so these assignments never reach the
  // parent and need no guard. The pattern is a regular expression matched against the child's
  // error output, hence the escaped parentheses and full stops.
  EXPECT_DEATH(
      {
        FLAGS_enable_iekf_for_visual_type_update = true;
        FLAGS_use_oc_constraints = true;
        CreateFilterConfigFromFlags();
      },
      "Check failed: !\\(FLAGS_enable_iekf_for_visual_type_update && FLAGS_use_oc_constraints\\) "
      "Currently, observability constraint VIO is not supported in iterative EKF mode\\.");
  // This child starts from the parent's unchanged flags, so the forbidden pair set above is not in
  // force and the distance rule is what ends it. Zero is the boundary case: the distance must be
  // strictly positive, as its inverse is taken.
  EXPECT_DEATH(
      {
        FLAGS_max_distance_of_miniSLAM_landmark = 0.0;
        CreateFilterConfigFromFlags();
      },
      "Maximum allowable landmark distance should be positive\\.");
}

TEST(VioConfigTest, IteratedVisualUpdatesWithoutConstraintsAreAccepted) {
  ScopedFlag<bool> iekf(&FLAGS_enable_iekf_for_visual_type_update, true);
  // Constraints are on by default, so they must be switched off before the record is built;
  // otherwise the rule tested above would end the process.
  ScopedFlag<bool> oc(&FLAGS_use_oc_constraints, false);
  EXPECT_TRUE(CreateFilterConfigFromFlags().enable_iekf_for_visual_type_update.value());
}

}  // namespace
}  // namespace visual_inertial_odometry
