/*
 * Defines the command-line flags, with defaults and help texts, that configure loop detection:
 * descriptor projection, neighbour search, vote filtering, geometric checks and encoder-file
 * overrides. Each DEFINE_ macro creates a global FLAGS_ variable, so a name must be unique in the
 * whole binary, and renaming one breaks both the code that reads it and the command lines that set
 * it.
 */
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/flags.h"

// Only a starting value: LoopDetectorOptionsMatchingEngine has a setter so that a consumer can
// adopt the dimensions of the quantizer it loads.
DEFINE_int32(pl_projected_descriptor_dimensions, 16, "Target dimensions for projected descriptors.");
DEFINE_int32(pl_product_quantization_num_dim_per_component, 1,
             "Number of components for product quantization.");
DEFINE_int32(pl_product_quantization_num_words, 16, "Number of words in the product vocabulary.");
DEFINE_double(gravity_direction_threshold, 5.0,
              "Maximum deviation of the gravity vector between the query and matched loop closure "
              "frames [deg].");
DEFINE_bool(ld_compute_relative_pose_covariance, true,
            "If the 5DoF covariance for the relative pose constraint should be calculated.");
DEFINE_int32(ld_max_num_points_covariance_calc, 60,
             "Maximum number of points to use for 5DoF covariancecalculation.");
DEFINE_double(ld_min_image_time, 10.0,
              "Minimum time in seconds between matching images to allow a loop closure.");
DEFINE_int32(ld_max_num_of_image_to_image_matches, 1,
             "The maximum number of image-to-image matches to return per query image.");
// A cosine, not an angle: 0.87 allows about 29.5 degrees between the orientations, and raising it
// makes matching stricter. The gravity threshold above is in degrees.
DEFINE_double(ld_min_orientation_cosine_similarity, 0.87,
              "The minimum cosine similarity between a query and database keypoint orientation to "
              "accept a match.");
DEFINE_bool(use_pose_prior_for_image_to_image_matching, false,
            "Whether to use the current keyframe pose provided by VIO for detecting image to image "
            "loop closures.");
// VoteFilterTypeFromName accepts three exact-case names and treats any other as fatal, so a new
// filter needs its name added there too.
DEFINE_string(ld_vote_filter_type_name, "covisibility-graph-filter",
              "Filter type name for the post-processing and evaliation ofvote-to-structure "
              "matches.");
DEFINE_int32(pose_estimation_mode, 0,
             "Pose estimation mode to use: 0 = single camera P3P, 1 = generalized camera gPnP, 2 = "
             "structure less resectioning, 3 = temporal sequence generalized camera gPnP");
DEFINE_double(ld_min_geom_inlier_ratio, 0.1, "Minimum inlier ratio for the geometric check to pass.");
DEFINE_int32(ld_min_verify_direct_matches_num, 20,
             "The minimum number of direct image-to-image matches needed to verify RANSAC.");
DEFINE_int32(ld_max_num_covisibility_components, 5,
             "The maximum number of connected components to retrieve from thecovisibility graph.");
DEFINE_double(covisibility_graph_fraction_of_keyframes, 0.1,
              "Fraction of keyframes (with most matches) to explore in the covisibility graph");
// A Hamming distance is never negative, so -1 cannot act as a real threshold.
DEFINE_int32(ld_overwrite_matching_threshold, -1,
             "Threshold on what counts as a feature match in dense matcher.");
// Must lie strictly between 0 and 1. By the usual RANSAC formula, 0.99 with half the points
// inliers and samples of 3 needs ln(0.01) / ln(1 - 0.125), about 35 iterations.
DEFINE_double(ld_ransac_confidence, 0.99,
              "Adaptive termination confidence for RANSAC outlier rejection.");
// By the same formula, 600 samples of 3 points reach 0.99 confidence down to about 20% inliers.
DEFINE_int32(ld_ransac_max_iterations_structure_matching, 600,
             "Maximum iterations for RANSAC outlier rejection in structure based P3P pose "
             "estimation.");
// With samples of 5 points, 50 iterations reach 0.99 confidence only from about 62% inliers
// upwards.
DEFINE_int32(ld_ransac_max_iterations_image_to_image_matching, 50,
             "Maximum iterations for RANSAC outlier rejection in image to image 5 point pose "
             "estimation.");
DEFINE_int32(ld_ransac_min_points, 8, "The minimum number of points needed to actually run RANSAC.");
// Being squared, 0.0008 corresponds to an error of about 0.028; doubling the tolerated error means
// multiplying this value by four.
DEFINE_double(ld_sampson_error_threshold_structure_matching, 0.0008,
              "(Squared) Sampson error threshold for RANSAC in structure based P3P pose "
              "estimation.");
DEFINE_double(ld_sampson_error_threshold_image_to_image_matching, 0.0001,
              "(Squared) Sampson error threshold for RANSAC image to image pose estimation (two "
              "view or generalized epipolar geometry");
DEFINE_bool(ld_skip_bad_landmarks, true, "Skip landmarks that have low quality.");
// Known gravity fixes two of the three rotation angles, leaving four unknowns, which two 2D-3D
// point matches determine.
DEFINE_bool(use_upright_pose_estimation, true,
            "Use 2 point + gravity instead of 3-point in pose estimation ransac.");
DEFINE_string(loop_detector_engine, "inverted_multi_index",
              "Which loop-closure engine to use from [none; kd_tree; inverted_multi_index; "
              "inverted_multi_index_pq].");
DEFINE_bool(low_power_localization, false,
            "Mode which aims at using less CPU and memory to save power.");
DEFINE_double(pl_knn_epsilon, 2.0, "Epsilon approximation value for the nearest neighbor search.");
DEFINE_double(pl_knn_max_radius, 100.0, "Max radius for the nearest neighbor search.");
DEFINE_int32(pl_num_neighbors, -1,
             "Number of neighbors to retrieve for loop-closure. -1 = auto inference from the "
             "database size.");
DEFINE_int32(pl_num_closest_words_for_nn_search, 30,
             "Number of neighbors to retrieve from the product vocabularies.");
// A non-empty name makes LoopClosureFileProvider load that file and use it as the default matrix.
// The disk reader takes the path as given, not relative to its root.
DEFINE_string(pl_projection_matrix_filename, "", "The name of the file for the projection matrix.");
DEFINE_string(ld_projected_quantizer_filename, "",
              "File where to read the projected quantizer from.");
DEFINE_string(pl_projected_product_quantizer_filename, "",
              "File where to read the projected product quantizer from.");
DEFINE_string(tree_filename, "", "Path of the vocabulary.");
DEFINE_bool(use_landmarks_for_relocalization, false,
            "Whether to use landmark relocalization mode.");
DEFINE_bool(lc_use_augmentation_with_previous_matches, true,
            "Whether to use matches from previous localizations for the current query step.");
