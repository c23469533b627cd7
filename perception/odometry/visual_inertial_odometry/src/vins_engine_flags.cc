/*
 * Defines the command-line flags, with their defaults, that tune visual-inertial odometry:
 * initialisation, iterated updates, landmark memory, clone spacing, health limits and noise
 * levels. Each macro creates a global variable, FLAGS_ plus the name, which holds the default
 * until the command line or code changes it. The definitions check neither ranges nor the
 * agreement of related flags, so whoever sets them must keep both. Renaming a flag breaks the
 * command lines that use it.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"

// Keep this at or above the minimum below; the defaults leave a range of 8 to 10 keyframes.
DEFINE_uint64(ba_initialization_max_keyframes, 10,
              "Maximum number of keyframes ba initialization will attempt to use.");
// 8 keyframes span 0.7 s at the tracker's 10 Hz: over fewer, a device that mostly turns leaves the
// bundle adjustment too little translation to fix the scale, and the filter runs away from it.
DEFINE_uint64(ba_initialization_min_keyframes, 8,
              "Minimum number of keyframes ba initialization will attempt to use.");
DEFINE_int32(book_keeping_max_gap, 1,
             "Number of images to keep around SLAM landmarks before removing.");
// Without the cross terms the cost splits into a landmark part and a part for the other states,
// each with a smaller matrix to invert.
DEFINE_bool(decoupled_iekf_cost_computation, true,
            "Ignore the correlation between the landmarks and the other states when computing "
            "the cost of iekf.");
DEFINE_bool(enable_extrinsic_calibration, true,
            "Enable the online estimation of camera to IMU transformation.");
DEFINE_bool(enable_fault_detection, true, "Enable fault detection and reset methods in vio.");
DEFINE_double(min_velocity_for_ransac_verification, 0.5,
              "Minimum velocity in m/s to perform loosely-coupled verification in fault "
              "detector.");
// Separate from the switch for visual updates below, so either kind can iterate alone.
DEFINE_bool(enable_iekf_for_fixed_type_update, false,
            "Enable iekf for fixed position and zero velocity update.");
DEFINE_bool(enable_iekf_for_visual_type_update, false,
            "Enable iekf for the update funtions that require raw camera measurements.");
DEFINE_bool(enable_SLAM_vio_short_term_memory, true,
            "Enable the use of short-term memory via local loop closure for SLAM points in VIO. "
            "Will be quietly disabled if using a rolling  shutter camera.");
DEFINE_bool(enable_SLAM_vio_updates, true,
            "Enable the use of SLAM points in visual update for the estimator.");
DEFINE_double(keypoint_sigma_VIO, 0.8, "Default keypoint sigma parameter used in VIO.");
DEFINE_bool(log_IMU_data_cpu_temperature_to_file, false,
            "Save IMU bias and CPU temeprature to a file.");
DEFINE_bool(log_number_of_map_based_update, false,
            "Log total number of successful map based update obtained in a dataset for e2e.");
DEFINE_bool(log_pose_estimates_to_file, false, "Save pose estimates from the run to a file.");
// Applies per axis: a bias at the limit on all three has a norm of about 3.1 m/s^2.
DEFINE_double(max_allowable_accel_bias, 1.8,
              "Maximum allowable accel bias (m/s^2) in each direction.");
DEFINE_double(max_distance_of_miniSLAM_landmark, 1000.0,
              "Maximum allowable distance (m) for miniSLAM landmarks.");
// 6 m/s is 21.6 km/h, or 0.2 m between frames at 30 Hz.
DEFINE_double(maximum_healthy_velocity, 6.0,
              "The maximum value (m/sec) which will be considered healthy velocity.");
// Counted in frames, so the time depends on the rate: 12 frames last 1.2 s at 10 Hz but 0.4 s at
// 30 Hz.
DEFINE_int32(max_SLAM_vio_memory_time, 12,
             "Maximum number of frames to keep SLAM features in state after tracking loss when "
             "using VIO SLAM memory.");
// Caps the size of the stacked measurement system and so the cost of one update.
DEFINE_int32(max_number_of_bundles_for_update, 50,
             "Maximum number of bundles passed to the filter update.");
// In inverse depth, one sigma of 5 around zero reaches from infinity to a depth of 1/5 = 0.2.
DEFINE_double(max_std_of_rho_in_landmark_initialization, 5.0,
              "Maximum std of the inverse depth parameter during initialization process.");
// With 10 map updates the limit lies at 4 passes.
DEFINE_double(min_fraction_of_map_updates_to_succeed_before_reset, 0.4,
              "Fraction of map updates which must pass the mahalanobis test for an update to be "
              "considered a success.");
// In degrees, while trigonometric functions take radians: 20 deg is about 0.349 rad.
DEFINE_double(min_rotational_distance_between_clones, 20.0,
              "Minimum distance in [deg] between clones.");
DEFINE_double(min_translational_distance_between_clones, 0.1,
              "Minimum distance in [m] between clones.");
DEFINE_int32(number_of_iekf_iterations, 5, "Number of iekf iterations before convergence.");
// A measurement weighs by 1 / sigma^2, so 10 pixels count 0.01 where the 1.2 below counts about
// 0.69.
DEFINE_double(pixel_sigma_sbr_6dof, 10.0,
              "Pixel sigma for the pose measurements from the LC module.");
DEFINE_double(sbr_pixel_sigma, 1.2,
              "Pixel sigma of the structure based relocalization observations.");
DEFINE_bool(skip_latent_feature_tracks, true,
            "Skip feature tracks that are more than 1/30 seconds old.");
// A start that the fault detector rejects within its first half second (the innovation check
// needs that long to judge) is never shown as tracking.
DEFINE_double(time_duration_of_good_poses_to_report_vio_running_status, 0.5,
              "When vio starts to run, wait until it accumulates x seconds of good poses"
              "before switch vio status to running. 0.0 second means 'do not wait'. This value "
              "is set to be non-zero when apps do not require 'as fast as possible' 6 DoF pose "
              "estimates (e.g., when 3DoF fallback is on).");
DEFINE_bool(use_ba_initialization, true,
            "Whether to run a small bundle adjustment before applying the first vision update to "
            "the filter.");
DEFINE_bool(use_landmark_covariance_SBR, true,
            "Use landmark covariances for calculating measurement covariance in map-based "
            "updates.");
DEFINE_bool(use_landmark_triangulator_for_estimated_landmarks, true,
            "Use landmark triangulator object to increase the number of features published in "
            "the EstimatedLandmarks channel.");
// Camera and IMU cannot observe these four directions. Linearising at changing estimates would add
// false information about them and make the covariance too small.
DEFINE_bool(use_oc_constraints, true,
            "Use observability constraints in VIO, to enforce global position and yaw to be "
            "un-observable.");
DEFINE_bool(use_structure_based_initialization, false,
            "Use structure information in the VIO initialization.");
DEFINE_bool(visualize_vio_SLAM_memory_features, false,
            "Visualize features found through SLAM memory.");
DEFINE_double(init_ts_sigma, 0.001, "Initial time synchronization sigma value.");
// A zero sigma gives a parameter no initial variance, so a Kalman update leaves it unchanged
// unless process noise adds some. Scale and misalignment thus start as known by default.
DEFINE_double(initial_imu_sg_sigma, 0, "Initial uncertainty of gyroscope scale.");
DEFINE_double(initial_imu_sa_sigma, 0, "Initial uncertainty of accelerometer scale.");
// One degree is about 0.01745 rad, a variance of 3.05e-4 rad^2.
DEFINE_double(initial_imu_mg_sigma, 0,
              "Initial uncertainty of gyroscope axis misalignment in degrees.");
DEFINE_double(initial_imu_ma_sigma, 0,
              "Initial uncertainty of accelerometer axis misalignment in degrees.");
DEFINE_double(initial_imu_gyro_theta_accel_sigma, 0,
              "Initial uncertainty of gyroscope axis misalignment in degrees.");
