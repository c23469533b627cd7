#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_DETECTOR_OPTIONS_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_DETECTOR_OPTIONS_H_

// The configuration of loop detection and relocalisation, as plain values built once and copied
// into every consumer.
//
//   loop_closure::LoopDetectorInitOptions options =
//       loop_closure::MakeLoopDetectorInitOptions(loop_closure::OptionsPreset::kOnDevice);
//   LOG(INFO) << options;
//
// kFromFlags takes every value from the flags (flags.h); kOnDevice, the preset the runtime uses,
// replaces several of them by fixed values. Constructors check every field; a violated rule is
// fatal and names the rule, since all values come from compiled-in configuration.

#include <cstdint>
#include <ostream>
#include <string>

#include "base/generic/unique_id.h"

namespace loop_closure {

enum class OptionsPreset : int32_t { kFromFlags = 0, kOnDevice = 1 };

enum VoteFilterType : int32_t {
  kNoFilter = 0,
  kLargeComponentBasedFilter = 1,
  kCovisibilityGraphBasedFilter = 2,
};

// "no-filter", "large-component-based-filter" or "covisibility-graph-filter" (exact case);
// anything else is fatal.
VoteFilterType VoteFilterTypeFromName(const std::string& name);
const char* VoteFilterTypeName(VoteFilterType type);

struct LoopDetectorOptionsRansac {
  LoopDetectorOptionsRansac(int32_t min_num_points, int32_t max_iterations, double confidence,
                            double sampson_error_threshold, bool use_upright_pose_estimation);
  // The one setting made without validation (the fixed structure-matching setting of kOnDevice).
  static LoopDetectorOptionsRansac Unchecked(int32_t min_num_points, int32_t max_iterations,
                                             double confidence, double sampson_error_threshold,
                                             bool use_upright_pose_estimation);

  int32_t min_num_points;
  int32_t max_iterations;
  double confidence;               // adaptive-termination confidence, in (0, 1)
  double sampson_error_threshold;  // squared Sampson error of an inlier
  bool use_upright_pose_estimation;

 private:
  LoopDetectorOptionsRansac() = default;
};

struct LoopDetectorOptionsVerification {
  LoopDetectorOptionsVerification(const LoopDetectorOptionsRansac& ransac_structure_matching,
                                  const LoopDetectorOptionsRansac& ransac_image_to_image_matching,
                                  bool skip_bad_landmarks,
                                  int32_t overwrite_hamming_distance_threshold,
                                  int32_t max_num_covisibility_components,
                                  double covisibility_graph_fraction_of_keyframes,
                                  int32_t min_verify_direct_matches_num,
                                  double min_geom_inlier_ratio,
                                  bool compute_relative_pose_covariance,
                                  int32_t max_num_points_covariance_calc,
                                  double min_match_image_time_difference,
                                  double gravity_direction_threshold_degrees);

  LoopDetectorOptionsRansac ransac_structure_matching;
  LoopDetectorOptionsRansac ransac_image_to_image_matching;
  bool skip_bad_landmarks;
  int32_t overwrite_hamming_distance_threshold;
  int32_t max_num_covisibility_components;
  double covisibility_graph_fraction_of_keyframes;
  int32_t min_verify_direct_matches_num;
  double min_geom_inlier_ratio;
  bool compute_relative_pose_covariance;
  int32_t max_num_points_covariance_calc;
  double min_match_image_time_difference;      // seconds
  double gravity_direction_threshold_degrees;  // degrees
};

class LoopDetectorOptionsMatchingEngine {
 public:
  // `num_neighbors` -1 derives the count from the database size.
  LoopDetectorOptionsMatchingEngine(int32_t projected_descriptor_dimensions,
                                    int32_t num_closest_words_for_nn_search,
                                    double knn_search_epsilon, double knn_max_radius,
                                    int32_t num_neighbors, VoteFilterType vote_filter_type,
                                    double min_orientation_cosine_similarity,
                                    bool use_pose_prior_for_image_to_image_matching,
                                    int32_t inverted_file_block_storage_size);

  int32_t projected_descriptor_dimensions() const { return projected_descriptor_dimensions_; }
  // Consumers adopt the dimensions of the quantizer they load on their own copies.
  void set_projected_descriptor_dimensions(int32_t value);
  int32_t num_closest_words_for_nn_search() const { return num_closest_words_for_nn_search_; }
  double knn_search_epsilon() const { return knn_search_epsilon_; }
  double knn_max_radius() const { return knn_max_radius_; }
  int32_t num_neighbors() const { return num_neighbors_; }
  VoteFilterType vote_filter_type() const { return vote_filter_type_; }
  double min_orientation_cosine_similarity() const { return min_orientation_cosine_similarity_; }
  bool use_pose_prior_for_image_to_image_matching() const {
    return use_pose_prior_for_image_to_image_matching_;
  }
  int32_t inverted_file_block_storage_size() const { return inverted_file_block_storage_size_; }

 private:
  int32_t projected_descriptor_dimensions_;
  int32_t num_closest_words_for_nn_search_;
  double knn_search_epsilon_;
  double knn_max_radius_;
  int32_t num_neighbors_;
  VoteFilterType vote_filter_type_;
  double min_orientation_cosine_similarity_;
  bool use_pose_prior_for_image_to_image_matching_;
  int32_t inverted_file_block_storage_size_;
};

struct LoopDetectorInitOptions {
  LoopDetectorInitOptions(const std::string& projection_matrix_filename,
                          const std::string& projected_quantizer_filename,
                          const std::string& projected_product_quantizer_filename,
                          const generic::UniqueId& requested_projection_matrix_id,
                          const generic::UniqueId& requested_quantizer_id,
                          const generic::UniqueId& requested_product_quantizer_id,
                          const std::string& loop_detector_engine, bool low_power_localization,
                          const std::string& feature_descriptor,
                          const LoopDetectorOptionsVerification& verification_options,
                          const LoopDetectorOptionsMatchingEngine& matching_engine_options,
                          int32_t max_num_of_image_to_image_matches,
                          bool use_landmarks_for_relocalization,
                          bool use_augmentation_with_previous_matches,
                          const std::string& precomputed_matches_file);

  std::string projection_matrix_filename;
  std::string projected_quantizer_filename;
  std::string projected_product_quantizer_filename;
  generic::UniqueId requested_projection_matrix_id_;
  generic::UniqueId requested_quantizer_id_;
  generic::UniqueId requested_product_quantizer_id_;
  std::string loop_detector_engine;  // "none", "kd_tree", "inverted_multi_index" or "..._pq"
  bool low_power_localization;
  std::string feature_descriptor;
  LoopDetectorOptionsVerification verification_options;
  LoopDetectorOptionsMatchingEngine matching_engine_options;
  int32_t max_num_of_image_to_image_matches;
  bool use_landmarks_for_relocalization;
  bool use_augmentation_with_previous_matches;
  std::string precomputed_matches_file;
};

// kind 0: structure matching, 1: image-to-image matching.
LoopDetectorOptionsRansac MakeRansacOptions(int kind, OptionsPreset preset);
LoopDetectorOptionsVerification MakeVerificationOptions(OptionsPreset preset);
LoopDetectorOptionsMatchingEngine MakeMatchingEngineOptions(OptionsPreset preset);

// The flag quarlo_feature_detector, or quarlo_feature_descriptor when the former is "vtrack".
std::string DefaultDescriptorType();

LoopDetectorInitOptions MakeLoopDetectorInitOptions(const std::string& descriptor_type,
                                                    OptionsPreset preset);
LoopDetectorInitOptions MakeLoopDetectorInitOptions(OptionsPreset preset);

std::ostream& operator<<(std::ostream& out, const LoopDetectorOptionsRansac& options);
std::ostream& operator<<(std::ostream& out, const LoopDetectorOptionsVerification& options);
std::ostream& operator<<(std::ostream& out, const LoopDetectorOptionsMatchingEngine& options);
// One "label: value" line per printed field; ids, the covisibility and direct-match fields and a
// few engine internals are left out.
std::ostream& operator<<(std::ostream& out, const LoopDetectorInitOptions& options);

}  // namespace loop_closure

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_CLOSURE_COMMON_INCLUDE_LOOP_CLOSURE_COMMON_LOOP_DETECTOR_OPTIONS_H_
