/*
 * Groups the odometry's settings into plain records for the filter, its initialisation and its
 * fault detection, which the top-level record holds by value beside its own switches. Each record
 * has a builder that returns it by value, so one part can be built without the others. The fields
 * declare no defaults here, so a new one must also be written in its builder before anything reads
 * it.
 */
#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_CONFIG_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_CONFIG_H_

// The odometry's configuration records, built once from the flags when the odometry graph is set
// up. Every field is a ConfigVariable: reading one the builders did not write is fatal.
//
//   visual_inertial_odometry::VioConfig config = CreateVioConfigFromFlags();
//   int iterations = config.filter_config.number_of_iekf_iterations.value();

#include "base/audited_config/config_variable.h"

namespace visual_inertial_odometry {

template <typename T>
using ConfigVariable = audited_config::ConfigVariable<T>;

struct FilterConfig {
  ConfigVariable<bool> decoupled_iekf_cost_computation;
  ConfigVariable<bool> enable_extrinsic_calibration;
  ConfigVariable<bool> enable_iekf_for_fixed_type_update;
  ConfigVariable<bool> enable_iekf_for_visual_type_update;
  ConfigVariable<bool> enable_SLAM_vio_updates;
  ConfigVariable<bool> enable_SLAM_vio_short_term_memory;
  ConfigVariable<bool> visualize_vio_SLAM_memory_features;
  ConfigVariable<double> max_distance_of_miniSLAM_landmark;  // metres
  ConfigVariable<int> max_number_of_bundles_for_update;
  // Counted in frames, unlike the fault detector's durations in seconds, so the real time follows
  // the frame rate: 30 frames last 1 s at 30 Hz but 2 s at 15 Hz.
  ConfigVariable<int> max_SLAM_vio_memory_time;  // frames
  ConfigVariable<double> max_std_of_rho_in_landmark_initialization;
  // Bounds depth, while the distance limit bounds the full range to the point. With 20 m this is
  // 0.05: a landmark with alpha 1, beta 0 and rho 0.06 passes here at depth 16.7 m, yet lies 23.6
  // m away.
  ConfigVariable<double> min_inverse_depth;  // 1 / max_distance_of_miniSLAM_landmark
  // In degrees, whereas the angles in InitializationConfig are in radians.
  ConfigVariable<double> min_rotational_distance_between_clones;     // degrees
  ConfigVariable<double> min_translational_distance_between_clones;  // metres
  ConfigVariable<int> number_of_iekf_iterations;
  // MapBasedUpdateContext has a plain double of the same name that starts at 10.0, so forgetting
  // to copy this value there raises no error.
  ConfigVariable<double> pixel_sigma_sbr_6dof;
  ConfigVariable<double> sbr_pixel_sigma;
  ConfigVariable<bool> use_landmark_covariance_SBR;
  // Cannot be on together with enable_iekf_for_visual_type_update; the builder dies on that pair.
  ConfigVariable<bool> use_oc_constraints;
  ConfigVariable<int> book_keeping_max_gap;
};

struct InitializationConfig {
  ConfigVariable<bool> use_ba_initialization;
  ConfigVariable<int> ba_initialization_min_keyframes;
  ConfigVariable<int> ba_initialization_max_keyframes;
  ConfigVariable<int> ba_min_track_length_for_landmarks;
  // The sigmas are standard deviations, to be squared for a covariance diagonal: 0.01 rad/s gives
  // 1e-4.
  ConfigVariable<double> initial_gyro_bias_sigma;   // rad/s
  ConfigVariable<double> initial_accel_bias_sigma;  // m/s^2
  ConfigVariable<double> initial_further_sigma;
  ConfigVariable<double> initial_further_angle_sigma;  // rad
  ConfigVariable<double> init_ts_sigma;                // seconds
  ConfigVariable<double> initial_imu_sg_sigma;
  ConfigVariable<double> initial_imu_sa_sigma;
  ConfigVariable<double> initial_imu_mg_sigma;  // rad
  ConfigVariable<double> initial_imu_ma_sigma;  // rad
  ConfigVariable<double> initial_imu_gyro_theta_accel_sigma;  // rad
};

struct FaultDetectorConfig {
  ConfigVariable<bool> enable_fault_detection;
  ConfigVariable<double> max_allowable_accel_bias;  // m/s^2
  ConfigVariable<double> maximum_healthy_velocity;  // m/s
  ConfigVariable<double> max_duration_without_valid_visual_measurements;  // seconds
  ConfigVariable<int> min_number_of_valid_visual_measurements;
  ConfigVariable<double> min_ratio_of_valid_visual_measurements;
  ConfigVariable<double> max_duration_of_bad_visual_updates;  // seconds
  ConfigVariable<double> time_duration_of_good_poses_to_report_vio_running_status;  // seconds
  ConfigVariable<double> min_velocity_for_ransac_verification;  // m/s
};

struct VioConfig {
  ConfigVariable<bool> compute_visualization_data;
  ConfigVariable<bool> skip_frames_when_behind;
  ConfigVariable<bool> reset_on_fault;
  ConfigVariable<bool> use_landmark_triangulator;
  ConfigVariable<bool> enable_light_filter;
  ConfigVariable<bool> publish_point_cloud;
  // The nested records are not ConfigVariables themselves, so the check for unwritten values works
  // field by field.
  FilterConfig filter_config;
  InitializationConfig initialization_config;
  FaultDetectorConfig fault_detector_config;
};

// Dies when the landmark distance is not positive, or when iterated visual updates are combined
// with observability constraints.
FilterConfig CreateFilterConfigFromFlags();
InitializationConfig CreateInitializationConfigFromFlags();
FaultDetectorConfig CreateFaultDetectorConfigFromFlags();
VioConfig CreateVioConfigFromFlags();

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_CONFIG_H_
