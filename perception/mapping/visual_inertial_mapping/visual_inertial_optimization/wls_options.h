#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_WLS_OPTIONS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_WLS_OPTIONS_H_

// Option records of the back end, each built from the flags by value:
//
//   WlsOptions wls = CreateWlsOptionsFromFlags();
//   MapLandmarkConfig landmarks = CreateMapLandmarkConfigFromFlags();
//
// The flags keep their registered defaults, so the records carry the back end's configuration.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace visual_inertial_optimization {

// The accepted values of the flag VIWLS_nonlinear_optimization_type: one solve; a solve, landmark
// outlier rejection and a second solve; solve and reject as often as the iteration limit.
extern const std::string kNLWLS;
extern const std::string kNLWLSOutlierRejection;
extern const std::string kNLWLSItrOutlierRejection;

enum ViwlsProblemType : int32_t { kFullViwls = 0, kMarginalizedViwls = 1 };

// Point-landmark parameterisation in the problem.
enum LandmarkParam : int32_t { kEuclidean = 0, k3DInverseDepth = 1, k1DInverseDepth = 2 };

// Write the enumerator's name; nothing for any other value.
std::ostream& operator<<(std::ostream& out, ViwlsProblemType type);
std::ostream& operator<<(std::ostream& out, LandmarkParam param);

struct WlsOptions {
  WlsOptions();
  bool estimate_camera_intrinsics;
  bool estimate_imu_camera_extrinsics;
  bool estimate_imu_intrinsics;
  bool calculate_keyframe_covariance;
  bool calculate_landmark_covariance;
  bool calculate_calibration_parameters_covariance;
  bool use_huber_loss_visual_cost_term;
  std::string nonlinear_optimization_type;
  uint64_t num_outlier_rejection_loops;
  bool log_viwls_state_estimates_to_file;
  bool minimize_photometric_error;
  bool fail_on_missing_inv_depth_base_keyframe;
  bool enable_lite_com;
  ViwlsProblemType viwls_problem_type;
  bool incrementally_build_problem;
};

struct MapLandmarkConfig {
  uint64_t min_landmark_observations = 0;
  LandmarkParam landmark_param = kEuclidean;
  double min_depth_of_pointlandmark_from_image_plane = 0.0;  // metres
  double max_depth_of_pointlandmark_from_image_plane = 0.0;  // metres
  bool landmark_covariance_use_approximation = false;
  double keypoint_pixel_sigma = 0.0;  // pixels
};

struct MultiMapOptions {
  bool use_visual_constraints = false;
  bool check_for_duplicated_pairs = false;
  double ransac_distance_threshold = 0.0;  // metres
  double huber_parameter = 0.0;
  bool compute_landmark_covariances = false;
};

// Windows of the map sparsifier: how many of the newest keyframes stay and how many are
// marginalised per full window.
struct MapSparsifierConfig {
  bool enable_debug_output = false;
  uint64_t marginalize_n_keyframes = 20;
  uint64_t retain_n_keyframes = 5;
  bool enable_marginalization = true;
};

struct DebugOptions {
  DebugOptions();
  bool simulator_export_state_error_sigma_info;
  bool log_visual_residuals;
  std::string evaluation_log_directory;
};

// Fatal for an optimisation type other than the three accepted ones.
WlsOptions CreateWlsOptionsFromFlags();
// Fatal unless both landmark depth limits are positive.
MapLandmarkConfig CreateMapLandmarkConfigFromFlags();
MultiMapOptions CreateMultiMapOptionsFromFlags();
DebugOptions CreateDebugOptionsFromFlags();
MapSparsifierConfig CreateMapSparsifierConfigFromFlags();

// The pixel pattern sampled by the photometric terms: offset k is (kPhotometricPatternX[k],
// kPhotometricPatternY[k]), 13 entries.
extern const std::vector<float> kPhotometricPatternX;
extern const std::vector<float> kPhotometricPatternY;

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_WLS_OPTIONS_H_
