// Flags of the map structure: landmark quality, triangulation limits and the landmark
// parameterisation of the back end.

#include "base/commandlineflags/commandlineflags.h"

// Defines the tuning flags of the map structure, each a process-wide FLAGS_ variable that holds
// its default until it is set from the command line or by code. Angles are given in degrees and
// distances in metres. The flags cover landmark quality, the limits for triangulating a point
// landmark, landmark handling in the visual-inertial solver and outlier handling for loop
// closures.
DEFINE_double(landmark_quality_min_observation_angle_deg, 5.0,
            "Minimum angle disparity of observers for a landmark to be well constrained.");

DEFINE_int32(landmark_quality_min_observers, 3,
            "Minimum number of observers for a landmark to be well constrained.");

DEFINE_double(landmark_quality_max_distance_from_closest_observer, 50.0,
            "Maximum distance from closest observer for a landmark to be well constrained [m].");

// The flag is an integer, so a fractional limit such as 99.5 cannot be given.
DEFINE_int32(max_condition_num_to_triangulate, 100,
            "Maximum condition number for the system of linear equations in point landmark "
            "triangulation.");

DEFINE_double(max_depth_of_pointlandmark_from_image_plane, 15.0,
            "Maximum depth of point landmarks from the image plane (in m).");

DEFINE_double(min_depth_of_pointlandmark_from_image_plane, 0.05,
            "Minimum depth of point landmarks from the image plane (in m).");

DEFINE_uint64(min_observations_to_triangulate_pointlandmark, 5,
            "Minimum number of observations required for initializing a new point landmark.");

DEFINE_double(min_triangulation_angle, 2.0,
            "Minimum incidence angle between point landmark observations (in deg.).");

DEFINE_double(VIWLS_max_keypoint_scale, 4.0,
            "Maximum admissible feature scale in visual-inertial WLS.");

// Off by default, as is the other inverse depth switch below.
DEFINE_bool(VIWLS_single_param_inverse_depth, false,
            "Enable single parameter inverse depth parameterization for landmarks in VIWLS.");

DEFINE_bool(VIWLS_use_inverse_depth_point, false,
            "Use inverse depth landmarks in visual-inertial WLS.");

DEFINE_bool(pose_graph_use_switchable_constraints_for_5_DOF, true,
            "Whether to use switchable constraints for the five DoF loop closure constraints which "
            "down weight outliers. (Suenderhauf IROS 2012)");

// By default the switchable constraints above are on and this loss is off.
DEFINE_bool(pose_graph_use_tukey_loss_function_for_5_DOF, false,
            "Whether to use the tukey loss function for the 5 DOF constraints.");

// The value is a squared residual: 29007.13 corresponds to an unsquared residual of about 170.3.
// It applies to whichever of the two methods above is in use.
DEFINE_double(robust_pose_graph_outlier_squared_residual_for_5_DOF, 29007.13,
            "The scale for either the loss function or the switch constraints for the 5 DOF "
            "constraints in terms of the squared residual.");
