/*
 * Defines the tuning flags of the bundle adjustment that starts the odometry, each with its
 * default. Seeding, triangulation and the acceptance checks read several of them directly at each
 * call, so a changed value applies from the next attempt.
 */
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization_flags.h"

DEFINE_double(ba_huber_factor, 2.0,
              "Huber loss scale of the initialisation's reprojection terms, in pixel sigmas.");
DEFINE_double(ba_initial_trust_region, 10000.0,
              "Initial trust-region radius of the initialisation's bundle adjustment.");
DEFINE_int32(ba_max_iterations, 18,
             "Maximum iterations of the initialisation's bundle adjustment.");
DEFINE_int32(ba_max_iterations_in_motion, 50,
             "Maximum iterations of the initialisation's bundle adjustment over a window with no "
             "keyframe held at rest or with every keyframe held at rest.");
// When more landmarks than this pass triangulation, those with the fewest observations go first,
// and among equals those with the smallest parallax.
DEFINE_int32(ba_max_seed_landmarks, 60, "Landmarks kept after the initial triangulation.");
// Length counts observations over the cameras together, so a stereo track over two keyframes
// already has 4.
DEFINE_int32(ba_min_track_length_for_landmarks, 4,
             "Minimum length of a temporal feature track kept for landmarks.");
DEFINE_double(ba_position_difference_sane_threshold, 8.0,
              "Largest position change (m) between consecutive initialisation keyframes.");
// Scaled by the pixel sigma and applied to x and y separately: 3.0 at 0.8 px gives 2.4 px.
DEFINE_double(ba_reprojection_sane_threshold, 3.0,
              "Bound of a good reprojection error, in pixel sigmas.");
DEFINE_double(ba_velocity_sane_threshold, 50.0,
              "Largest speed (m/s) of an initialisation keyframe.");
DEFINE_double(bias_prior_importance_weight_in_VIO_initialization, 10.0,
              "Strengthening of the bias prior of the initialisation.");
DEFINE_double(fixed_position_sigma, 0.02,
              "Sigma (m) of the position terms of rotation-only keyframes.");
// When this is off, or the solver gives up, the states are propagated from the first state with
// the IMU.
DEFINE_bool(use_deterministic_initialization, true,
            "Seed the initialisation's states with the closed-form solver.");
DEFINE_bool(use_pre_imu_integration, true,
            "Use pre-integrated IMU terms in the initialisation's bundle adjustment.");
DEFINE_bool(use_single_inverse_depth_in_VIO_initialization, true,
            "Optimise the initialisation's landmarks by inverse depth only.");
DEFINE_double(zero_velocity_sigma, 0.03,
              "Sigma (m/s) of the zero-velocity terms of rotation-only keyframes.");
