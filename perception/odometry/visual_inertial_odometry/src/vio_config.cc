/*
 * Turns command-line flags into the configuration structs of the odometry.
 * CreateVioConfigFromFlags sets the top-level switches and calls the other three functions, one
 * for each nested struct. Flags are read at the time of the call, so they must be parsed before
 * it, and a later change does not reach a config already made. Some values are constants here and
 * have no flag.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"

#include "base/logging/logging.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"

namespace visual_inertial_odometry {
namespace {

// Pi / 180, for the sigma flags given in degrees.
constexpr double kDegreesToRadians = 0.017453292519943295;

}  // namespace

// Ends the process on two kinds of input: a landmark distance that is not positive, and iterated
// visual updates combined with observability constraints.
FilterConfig CreateFilterConfigFromFlags() {
  FilterConfig config;
  config.decoupled_iekf_cost_computation = FLAGS_decoupled_iekf_cost_computation;
  config.enable_extrinsic_calibration = FLAGS_enable_extrinsic_calibration;
  config.enable_iekf_for_fixed_type_update = FLAGS_enable_iekf_for_fixed_type_update;
  config.enable_iekf_for_visual_type_update = FLAGS_enable_iekf_for_visual_type_update;
  config.enable_SLAM_vio_updates = FLAGS_enable_SLAM_vio_updates;
  config.enable_SLAM_vio_short_term_memory = FLAGS_enable_SLAM_vio_short_term_memory;
  config.visualize_vio_SLAM_memory_features = FLAGS_visualize_vio_SLAM_memory_features;
  config.max_number_of_bundles_for_update = FLAGS_max_number_of_bundles_for_update;
  // Without the short-term memory a lost landmark is kept only as long as the book keeping allows.
  config.max_SLAM_vio_memory_time = FLAGS_enable_SLAM_vio_short_term_memory
                                        ? FLAGS_max_SLAM_vio_memory_time
                                        : FLAGS_book_keeping_max_gap;
  // Has to come before the division below: zero would give an infinite inverse depth and a
  // negative distance a negative one. NaN fails the comparison too.
  CHECK(FLAGS_max_distance_of_miniSLAM_landmark > 0)
      << "Maximum allowable landmark distance should be positive.";
  config.max_distance_of_miniSLAM_landmark = FLAGS_max_distance_of_miniSLAM_landmark;
  config.max_std_of_rho_in_landmark_initialization =
      FLAGS_max_std_of_rho_in_landmark_initialization;
  // The distance limit as an inverse depth: 50 gives 0.02, and farther landmarks have smaller
  // values.
  config.min_inverse_depth = 1.0 / FLAGS_max_distance_of_miniSLAM_landmark;
  config.min_rotational_distance_between_clones = FLAGS_min_rotational_distance_between_clones;
  config.min_translational_distance_between_clones =
      FLAGS_min_translational_distance_between_clones;
  config.number_of_iekf_iterations = FLAGS_number_of_iekf_iterations;
  config.pixel_sigma_sbr_6dof = FLAGS_pixel_sigma_sbr_6dof;
  config.sbr_pixel_sigma = FLAGS_sbr_pixel_sigma;
  config.use_landmark_covariance_SBR = FLAGS_use_landmark_covariance_SBR;
  config.use_oc_constraints = FLAGS_use_oc_constraints;
  // Either flag may be on alone, and the fixed-type IEKF flag is not restricted.
  CHECK(!(FLAGS_enable_iekf_for_visual_type_update && FLAGS_use_oc_constraints))
      << "Currently, observability constraint VIO is not supported in iterative EKF mode.";
  config.book_keeping_max_gap = FLAGS_book_keeping_max_gap;
  return config;
}

InitializationConfig CreateInitializationConfigFromFlags() {
  InitializationConfig config;
  config.use_ba_initialization = FLAGS_use_ba_initialization;
  // The flags are converted to int, so their values have to fit one.
  config.ba_initialization_min_keyframes = static_cast<int>(FLAGS_ba_initialization_min_keyframes);
  config.ba_initialization_max_keyframes = static_cast<int>(FLAGS_ba_initialization_max_keyframes);
  config.ba_min_track_length_for_landmarks = FLAGS_ba_min_track_length_for_landmarks;
  config.initial_gyro_bias_sigma = 0.003490658503988659;  // 0.2 deg/s
  config.initial_accel_bias_sigma = 0.05;
  config.initial_further_sigma = 0.003;
  config.initial_further_angle_sigma = 0.008726646259971648;  // 0.5 deg
  config.init_ts_sigma = FLAGS_init_ts_sigma;
  config.initial_imu_sg_sigma = FLAGS_initial_imu_sg_sigma;
  config.initial_imu_sa_sigma = FLAGS_initial_imu_sa_sigma;
  // These three flags are in degrees and the config is in radians: 0.5 becomes 0.0087266. The sg
  // and sa sigmas above are passed on unscaled.
  config.initial_imu_mg_sigma = FLAGS_initial_imu_mg_sigma * kDegreesToRadians;
  config.initial_imu_ma_sigma = FLAGS_initial_imu_ma_sigma * kDegreesToRadians;
  config.initial_imu_gyro_theta_accel_sigma =
      FLAGS_initial_imu_gyro_theta_accel_sigma * kDegreesToRadians;
  return config;
}

FaultDetectorConfig CreateFaultDetectorConfigFromFlags() {
  FaultDetectorConfig config;
  config.enable_fault_detection = FLAGS_enable_fault_detection;
  config.max_allowable_accel_bias = FLAGS_max_allowable_accel_bias;
  config.maximum_healthy_velocity = FLAGS_maximum_healthy_velocity;
  // Four fixed limits without flags. The ratio is a fraction, not a percentage: 0.18 stands for 18
  // out of 100.
  config.max_duration_without_valid_visual_measurements = 1.0;
  config.min_number_of_valid_visual_measurements = 20;
  config.min_ratio_of_valid_visual_measurements = 0.18;
  config.max_duration_of_bad_visual_updates = 1.5;
  config.time_duration_of_good_poses_to_report_vio_running_status =
      FLAGS_time_duration_of_good_poses_to_report_vio_running_status;
  config.min_velocity_for_ransac_verification = FLAGS_min_velocity_for_ransac_verification;
  return config;
}

VioConfig CreateVioConfigFromFlags() {
  VioConfig config;
  // Apart from the triangulator switch, the top-level values are fixed. A caller that wants the
  // light filter or the point cloud has to change the returned config.
  config.compute_visualization_data = true;
  config.skip_frames_when_behind = false;
  // Stays true even when FLAGS_enable_fault_detection is off; that flag goes into the fault
  // detector config.
  config.reset_on_fault = true;
  config.use_landmark_triangulator = FLAGS_use_landmark_triangulator_for_estimated_landmarks;
  config.enable_light_filter = false;
  config.publish_point_cloud = false;
  // Runs before the other two, so a bad filter flag ends the process before they are built.
  config.filter_config = CreateFilterConfigFromFlags();
  config.initialization_config = CreateInitializationConfigFromFlags();
  config.fault_detector_config = CreateFaultDetectorConfigFromFlags();
  return config;
}

}  // namespace visual_inertial_odometry
