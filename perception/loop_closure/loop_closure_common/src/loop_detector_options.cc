/*
 * Builds and validates the settings for loop detection, either from command-line flags or from an
 * on-device preset that fixes some values and still reads flags for the rest.
 * MakeLoopDetectorInitOptions is the outermost step: it builds the matching-engine settings, then
 * the verification settings with two sets of RANSAC settings inside, and joins them into one
 * object. Range rules sit in small predicates that the constructors of the nested settings run
 * through CHECK, so a value that fails one ends the process. The flags are process-wide state read
 * on each call, so they must be set before the options are made. The stream operators print the
 * finished settings as nested text.
 */
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"

#include "base/engine_data/feature_detection_and_tracking.h"
#include "base/logging/logging.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/flags.h"

namespace loop_closure {
namespace {

// The position of a name is the integer value of its VoteFilterType, because both lookups below
// cast between index and enumerator. Reordering this array or the enum alone would silently map
// names to the wrong filter, and a new entry also needs the bound of 3 raised in both functions.
constexpr const char* kVoteFilterNames[] = {"no-filter", "large-component-based-filter",
                                            "covisibility-graph-filter"};

// CHECK prints the text of its condition on failure, so the names of these predicates and of the
// variables passed to them become part of the crash message. The death tests match that text, so a
// rename here has to be carried over there.
bool is_min_points_valid(int32_t value) { return value >= 1; }
bool is_max_iterations_valid(int32_t value) { return value >= 1; }
// Both ends are excluded: 0.99 passes, while 0.0 and 1.0 fail. NaN fails too, since each
// comparison with it is false.
bool is_confidence_valid(double value) { return value > 0.0 && value < 1.0; }
bool is_sampson_error_threshold_valid(double value) { return value > 0.0; }
bool is_min_geom_inlier_ratio_valid(double value) { return value > 0.0 && value < 1.0; }
bool is_max_num_points_covariance_calc_valid(int32_t value) { return value >= 1; }
// The range is open, in degrees: 5.0 passes, while 0.0 and 180.0 are both rejected.
bool is_gravity_direction_threshold_degrees_valid(double value) {
  return value > 0.0 && value < 180.0;
}
// The count must be even, so 2 is the smallest accepted value; 16 passes, 15 fails on the
// remainder and 0 fails on the lower bound.
bool is_projected_descriptor_dimensions_valid(int32_t value) {
  return value >= 1 && value % 2 == 0;
}
bool is_num_closest_words_for_nn_search_valid(int32_t value) { return value >= 1; }
// Zero is accepted here, unlike for the search radius below, which must be strictly positive.
bool is_knn_search_epsilon_valid(double value) { return value >= 0.0; }
bool is_knn_max_radius_valid(double value) { return value > 0.0; }
// -1 is the one accepted value below 1, and the flag's help text describes it as inferring the
// count from the database size. Both 0 and -2 are rejected.
bool is_num_neighbors_valid(int32_t value) { return value >= 1 || value == -1; }
bool is_inverted_file_block_storage_size_valid(int32_t value) { return value >= 1; }

// An enum variable can hold an integer that matches no enumerator, for example after a cast, so
// the factories test the preset explicitly. A new preset must be added here, and then handled in
// each factory, since they treat whatever is not kOnDevice as kFromFlags.
bool IsKnownPreset(OptionsPreset preset) {
  return preset == OptionsPreset::kFromFlags || preset == OptionsPreset::kOnDevice;
}

}  // namespace

// The match is exact and case-sensitive: "no-filter" gives the value 0, while "No-Filter" matches
// nothing and ends the process.
VoteFilterType VoteFilterTypeFromName(const std::string& name) {
  for (int i = 0; i < 3; ++i) {
    if (name == kVoteFilterNames[i]) return static_cast<VoteFilterType>(i);
  }
  // LOG(FATAL) does not return, which is why no value is returned after it.
  LOG(FATAL) << "Failed to determine filter type for provided name " << name << ".";
}

// Unlike the lookup by name, this one tolerates a bad value and yields "unknown", so printing
// options cannot end the process here. The cast to a signed int lets the lower bound catch
// negative values before they index the array.
const char* VoteFilterTypeName(VoteFilterType type) {
  const int index = static_cast<int>(type);
  return index >= 0 && index < 3 ? kVoteFilterNames[index] : "unknown";
}

// The parameters have the same names as the fields. In the initializer list the outer name is the
// field and the inner one the parameter; in the body the plain name means the parameter.
LoopDetectorOptionsRansac::LoopDetectorOptionsRansac(int32_t min_num_points,
                                                     int32_t max_iterations, double confidence,
                                                     double sampson_error_threshold,
                                                     bool use_upright_pose_estimation)
    : min_num_points(min_num_points),
      max_iterations(max_iterations),
      confidence(confidence),
      sampson_error_threshold(sampson_error_threshold),
      use_upright_pose_estimation(use_upright_pose_estimation) {
  // These copies give the checked values a trailing underscore, which then appears in the failure
  // text, as in "is_confidence_valid(confidence_)". The death test for a confidence of 1.0 expects
  // exactly that spelling.
  const int32_t min_num_points_ = min_num_points;
  const int32_t max_iterations_ = max_iterations;
  const double confidence_ = confidence;
  const double sampson_error_threshold_ = sampson_error_threshold;
  CHECK(is_min_points_valid(min_num_points_));
  CHECK(is_max_iterations_valid(max_iterations_));
  CHECK(is_confidence_valid(confidence_));
  CHECK(is_sampson_error_threshold_valid(sampson_error_threshold_));
}

// Fills a default-constructed object field by field, so none of the range checks of the
// five-argument constructor run on these values. The caller has to supply values that already obey
// them; the one use in MakeRansacOptions passes constants only.
LoopDetectorOptionsRansac LoopDetectorOptionsRansac::Unchecked(int32_t min_num_points,
                                                               int32_t max_iterations,
                                                               double confidence,
                                                               double sampson_error_threshold,
                                                               bool use_upright_pose_estimation) {
  LoopDetectorOptionsRansac options;
  options.min_num_points = min_num_points;
  options.max_iterations = max_iterations;
  options.confidence = confidence;
  options.sampson_error_threshold = sampson_error_threshold;
  options.use_upright_pose_estimation = use_upright_pose_estimation;
  return options;
}

// Only the inlier ratio, the covariance point count and the gravity threshold are range-checked
// here. The other numbers are stored as given, which is what lets a Hamming threshold of -1 or a
// keyframe fraction of 0.0 through. The two RANSAC settings are expected to have been checked when
// they were built.
LoopDetectorOptionsVerification::LoopDetectorOptionsVerification(
    const LoopDetectorOptionsRansac& ransac_structure_matching,
    const LoopDetectorOptionsRansac& ransac_image_to_image_matching, bool skip_bad_landmarks,
    int32_t overwrite_hamming_distance_threshold, int32_t max_num_covisibility_components,
    double covisibility_graph_fraction_of_keyframes, int32_t min_verify_direct_matches_num,
    double min_geom_inlier_ratio, bool compute_relative_pose_covariance,
    int32_t max_num_points_covariance_calc, double min_match_image_time_difference,
    double gravity_direction_threshold_degrees)
    : ransac_structure_matching(ransac_structure_matching),
      ransac_image_to_image_matching(ransac_image_to_image_matching),
      skip_bad_landmarks(skip_bad_landmarks),
      overwrite_hamming_distance_threshold(overwrite_hamming_distance_threshold),
      max_num_covisibility_components(max_num_covisibility_components),
      covisibility_graph_fraction_of_keyframes(covisibility_graph_fraction_of_keyframes),
      min_verify_direct_matches_num(min_verify_direct_matches_num),
      min_geom_inlier_ratio(min_geom_inlier_ratio),
      compute_relative_pose_covariance(compute_relative_pose_covariance),
      max_num_points_covariance_calc(max_num_points_covariance_calc),
      min_match_image_time_difference(min_match_image_time_difference),
      gravity_direction_threshold_degrees(gravity_direction_threshold_degrees) {
  const double min_geom_inlier_ratio_ = min_geom_inlier_ratio;
  const int32_t max_num_points_covariance_calc_ = max_num_points_covariance_calc;
  const double gravity_direction_threshold_degrees_ = gravity_direction_threshold_degrees;
  // The checks run in this order, so when several values are bad the message names only the first.
  CHECK(is_min_geom_inlier_ratio_valid(min_geom_inlier_ratio_));
  CHECK(is_max_num_points_covariance_calc_valid( max_num_points_covariance_calc_));
  CHECK(is_gravity_direction_threshold_degrees_valid( gravity_direction_threshold_degrees_));
}

// The orientation similarity, the filter type and the pose-prior switch are stored without a
// check. The other six values must pass their predicates, so an object made here starts with an
// even descriptor dimension and a neighbor count of -1 or at least 1.
LoopDetectorOptionsMatchingEngine::LoopDetectorOptionsMatchingEngine(
    int32_t projected_descriptor_dimensions, int32_t num_closest_words_for_nn_search,
    double knn_search_epsilon, double knn_max_radius, int32_t num_neighbors,
    VoteFilterType vote_filter_type, double min_orientation_cosine_similarity,
    bool use_pose_prior_for_image_to_image_matching, int32_t inverted_file_block_storage_size)
    : projected_descriptor_dimensions_(projected_descriptor_dimensions),
      num_closest_words_for_nn_search_(num_closest_words_for_nn_search),
      knn_search_epsilon_(knn_search_epsilon),
      knn_max_radius_(knn_max_radius),
      num_neighbors_(num_neighbors),
      vote_filter_type_(vote_filter_type),
      min_orientation_cosine_similarity_(min_orientation_cosine_similarity),
      use_pose_prior_for_image_to_image_matching_(use_pose_prior_for_image_to_image_matching),
      inverted_file_block_storage_size_(inverted_file_block_storage_size) {
  CHECK(is_projected_descriptor_dimensions_valid( projected_descriptor_dimensions));
  CHECK(is_num_closest_words_for_nn_search_valid( num_closest_words_for_nn_search));
  CHECK(is_knn_search_epsilon_valid(knn_search_epsilon));
  CHECK(is_knn_max_radius_valid(knn_max_radius));
  CHECK(is_num_neighbors_valid(num_neighbors));
  CHECK(is_inverted_file_block_storage_size_valid( inverted_file_block_storage_size));
}

// Applies the constructor's check again before storing, so the dimension stays positive and even
// after construction. The local variable takes the constructor's parameter name, which makes both
// places fail with the same condition text.
void LoopDetectorOptionsMatchingEngine::set_projected_descriptor_dimensions(int32_t value) {
  const int32_t projected_descriptor_dimensions = value;
  CHECK(is_projected_descriptor_dimensions_valid( projected_descriptor_dimensions));
  projected_descriptor_dimensions_ = value;
}

// Performs no checks itself: the nested settings bring their own, and the rule that the descriptor
// name is not empty is enforced in MakeLoopDetectorInitOptions. Code that calls this constructor
// directly bypasses that rule. Several neighboring parameters share a type, so swapped file names
// or ids would still compile.
LoopDetectorInitOptions::LoopDetectorInitOptions(
    const std::string& projection_matrix_filename, const std::string& projected_quantizer_filename,
    const std::string& projected_product_quantizer_filename,
    const generic::UniqueId& requested_projection_matrix_id,
    const generic::UniqueId& requested_quantizer_id,
    const generic::UniqueId& requested_product_quantizer_id,
    const std::string& loop_detector_engine, bool low_power_localization,
    const std::string& feature_descriptor,
    const LoopDetectorOptionsVerification& verification_options,
    const LoopDetectorOptionsMatchingEngine& matching_engine_options,
    int32_t max_num_of_image_to_image_matches, bool use_landmarks_for_relocalization,
    bool use_augmentation_with_previous_matches, const std::string& precomputed_matches_file)
    : projection_matrix_filename(projection_matrix_filename),
      projected_quantizer_filename(projected_quantizer_filename),
      projected_product_quantizer_filename(projected_product_quantizer_filename),
      requested_projection_matrix_id_(requested_projection_matrix_id),
      requested_quantizer_id_(requested_quantizer_id),
      requested_product_quantizer_id_(requested_product_quantizer_id),
      loop_detector_engine(loop_detector_engine),
      low_power_localization(low_power_localization),
      feature_descriptor(feature_descriptor),
      verification_options(verification_options),
      matching_engine_options(matching_engine_options),
      max_num_of_image_to_image_matches(max_num_of_image_to_image_matches),
      use_landmarks_for_relocalization(use_landmarks_for_relocalization),
      use_augmentation_with_previous_matches(use_augmentation_with_previous_matches),
      precomputed_matches_file(precomputed_matches_file) {}

// A kind of 0 selects structure matching and 1 selects image-to-image matching. Any other kind, or
// an unknown preset, ends the process before a flag is read.
LoopDetectorOptionsRansac MakeRansacOptions(int kind, OptionsPreset preset) {
  if ((kind != 0 && kind != 1) || !IsKnownPreset(preset)) LOG(FATAL) << "Should not be reached.";
  const bool structure = kind == 0;
  if (preset == OptionsPreset::kOnDevice) {
    // With constants only, this result does not depend on flags: 50 iterations, where the flag for
    // structure matching defaults to 600.
    if (structure) return LoopDetectorOptionsRansac::Unchecked(8, 50, 0.99, 0.0008, true);
    // The iteration limit still comes from a flag on device, so this goes through the checking
    // constructor; a flag value of 0 would end the process here.
    return LoopDetectorOptionsRansac(8, FLAGS_ld_ransac_max_iterations_image_to_image_matching,
                                     0.99, 0.0001, true);
  }
  // The two kinds share the point minimum, confidence and upright switch, and differ only in
  // iteration limit and error threshold. With default flags that is 600 and 0.0008 for structure,
  // 50 and 0.0001 for image-to-image.
  return LoopDetectorOptionsRansac(
      FLAGS_ld_ransac_min_points,
      structure ? FLAGS_ld_ransac_max_iterations_structure_matching
                : FLAGS_ld_ransac_max_iterations_image_to_image_matching,
      FLAGS_ld_ransac_confidence,
      structure ? FLAGS_ld_sampson_error_threshold_structure_matching
                : FLAGS_ld_sampson_error_threshold_image_to_image_matching,
      FLAGS_use_upright_pose_estimation);
}

// Builds both RANSAC settings for the same preset first, so a bad RANSAC flag is reported before
// any verification value is checked.
LoopDetectorOptionsVerification MakeVerificationOptions(OptionsPreset preset) {
  if (!IsKnownPreset(preset)) LOG(FATAL) << "Should not be reached.";
  const LoopDetectorOptionsRansac structure = MakeRansacOptions(0, preset);
  const LoopDetectorOptionsRansac image_to_image = MakeRansacOptions(1, preset);
  const bool on_device = preset == OptionsPreset::kOnDevice;
  // The on-device preset fixes 5 components, a ratio of 0.35 and no covariance; the remaining
  // arguments follow the flags in both presets. The cast below drops the fraction toward zero, so
  // a flag of 0.1 gives 0.0 and 1.7 gives 1.0.
  return LoopDetectorOptionsVerification(
      structure, image_to_image, FLAGS_ld_skip_bad_landmarks, FLAGS_ld_overwrite_matching_threshold,
      on_device ? 5 : FLAGS_ld_max_num_covisibility_components,
      // The on-device value is the flag cut to a whole number.
      on_device ? static_cast<double>(static_cast<int64_t>(FLAGS_covisibility_graph_fraction_of_keyframes))
                : FLAGS_covisibility_graph_fraction_of_keyframes,
      FLAGS_ld_min_verify_direct_matches_num, on_device ? 0.35 : FLAGS_ld_min_geom_inlier_ratio,
      on_device ? false : FLAGS_ld_compute_relative_pose_covariance,
      FLAGS_ld_max_num_points_covariance_calc, FLAGS_ld_min_image_time,
      FLAGS_gravity_direction_threshold);
}

LoopDetectorOptionsMatchingEngine MakeMatchingEngineOptions(OptionsPreset preset) {
  // The filter name is resolved for either preset and before the preset is tested, so a misspelled
  // flag ends the process on device as well.
  const VoteFilterType filter = VoteFilterTypeFromName(FLAGS_ld_vote_filter_type_name);
  if (!IsKnownPreset(preset)) LOG(FATAL) << "Should not be reached.";
  const bool on_device = preset == OptionsPreset::kOnDevice;
  // Only the closest-word count and the search epsilon depend on the preset. The block storage
  // size is 800 in both and has no flag.
  return LoopDetectorOptionsMatchingEngine(
      FLAGS_pl_projected_descriptor_dimensions,
      on_device ? 30 : FLAGS_pl_num_closest_words_for_nn_search,
      on_device ? 2.0 : FLAGS_pl_knn_epsilon, FLAGS_pl_knn_max_radius, FLAGS_pl_num_neighbors,
      filter, FLAGS_ld_min_orientation_cosine_similarity,
      FLAGS_use_pose_prior_for_image_to_image_matching, 800);
}

// The descriptor flag counts only when the detector is "vtrack"; otherwise the detector's own name
// serves as the descriptor type. Detector "vtrack" with descriptor "ocvfreak" gives "ocvfreak",
// and so does detector "ocvfreak" whatever the descriptor flag says.
std::string DefaultDescriptorType() {
  if (FLAGS_quarlo_feature_detector == "vtrack") return FLAGS_quarlo_feature_descriptor;
  return FLAGS_quarlo_feature_detector;
}

LoopDetectorInitOptions MakeLoopDetectorInitOptions(const std::string& descriptor_type,
                                                    OptionsPreset preset) {
  CHECK(!descriptor_type.empty());
  // Matching-engine settings come first, so a bad filter name is reported ahead of a bad
  // verification or RANSAC flag.
  const LoopDetectorOptionsMatchingEngine matching_engine = MakeMatchingEngineOptions(preset);
  const LoopDetectorOptionsVerification verification = MakeVerificationOptions(preset);
  if (!IsKnownPreset(preset)) LOG(FATAL) << "Should never be reached.";
  const bool on_device = preset == OptionsPreset::kOnDevice;
  // The requested ids are default-constructed, and the tests expect such ids to be invalid. The
  // file names passed here are replaced by the assignments that follow.
  LoopDetectorInitOptions options(
      "", "", "", generic::UniqueId(), generic::UniqueId(), generic::UniqueId(),
      on_device ? std::string("inverted_multi_index_pq") : FLAGS_loop_detector_engine,
      FLAGS_low_power_localization, descriptor_type, verification, matching_engine,
      on_device ? 1 : FLAGS_ld_max_num_of_image_to_image_matches,
      on_device ? false : FLAGS_use_landmarks_for_relocalization,
      on_device ? true : FLAGS_lc_use_augmentation_with_previous_matches, "");
  // File names come from the flags for both presets, so an on-device setup can still be pointed at
  // other files.
  options.projection_matrix_filename = FLAGS_pl_projection_matrix_filename;
  options.projected_quantizer_filename = FLAGS_ld_projected_quantizer_filename;
  options.projected_product_quantizer_filename = FLAGS_pl_projected_product_quantizer_filename;
  return options;
}

// The descriptor type is derived from the detector flags at the time of the call, then goes
// through the same non-empty check as an explicit one.
LoopDetectorInitOptions MakeLoopDetectorInitOptions(OptionsPreset preset) {
  return MakeLoopDetectorInitOptions(DefaultDescriptorType(), preset);
}

// The block ends with a newline of its own. The verification printer relies on this and adds
// another, which produces the blank line after each RANSAC block.
std::ostream& operator<<(std::ostream& out, const LoopDetectorOptionsRansac& options) {
  return out << "min_num_points: " << options.min_num_points << "\n"
             << "max_iterations: " << options.max_iterations << "\n"
             << "confidence: " << options.confidence << "\n"
             << "sampson_error_threshold: " << options.sampson_error_threshold << "\n"
             << "use_upright_pose_estimation: " << options.use_upright_pose_estimation << "\n";
}

// The covisibility limits and the minimum number of direct matches are not printed, so two option
// sets that differ only there give the same text. No newline follows the last value; the caller
// adds it.
std::ostream& operator<<(std::ostream& out, const LoopDetectorOptionsVerification& options) {
  out << "skip_bad_landmarks: " << options.skip_bad_landmarks << "\n"
      << "overwrite_hamming_distance_threshold: " << options.overwrite_hamming_distance_threshold
      << "\n"
      << "min_geom_inlier_ratio: " << options.min_geom_inlier_ratio << "\n"
      << "Ransac structure matching:\n"
      << options.ransac_structure_matching << "\nRansac image to image matching:\n"
      << options.ransac_image_to_image_matching << "\ncompute_relative_pose_covariance: "
      << options.compute_relative_pose_covariance << "\n"
      << "max_num_points_covariance_calc: " << options.max_num_points_covariance_calc << "\n"
      << "min_match_image_time_difference: " << options.min_match_image_time_difference << "\n"
      << "gravity_direction_threshold_degrees: " << options.gravity_direction_threshold_degrees;
  return out;
}

// The filter is printed by name rather than number. The orientation similarity and the block
// storage size are left out of the text.
std::ostream& operator<<(std::ostream& out, const LoopDetectorOptionsMatchingEngine& options) {
  return out << "projected_descriptor_dimensions: " << options.projected_descriptor_dimensions()
             << "\n"
             << "num_closest_words_for_nn_search: " << options.num_closest_words_for_nn_search()
             << "\n"
             << "knn_search_epsilon: " << options.knn_search_epsilon() << "\n"
             << "knn_max_radius: " << options.knn_max_radius() << "\n"
             << "num_neighbors: " << options.num_neighbors() << "\n"
             << "vote_filter_type: " << VoteFilterTypeName(options.vote_filter_type()) << "\n"
             << "use pose prior for image to image matching: "
             << options.use_pose_prior_for_image_to_image_matching() << "\n";
}

// The newline before "matching_engine_options" ends the last verification line, which that printer
// leaves open. The golden texts in the tests fix this layout, so a change to a label, the order or
// a line break must be made there too. The requested ids and the precomputed matches file are not
// printed.
std::ostream& operator<<(std::ostream& out, const LoopDetectorInitOptions& options) {
  return out << "loop_detector_engine: " << options.loop_detector_engine << "\n"
             << "low_power_localization: " << options.low_power_localization << "\n"
             << "feature_descriptor: " << options.feature_descriptor << "\n"
             << "override projection_matrix: " << options.projection_matrix_filename << "\n"
             << "override quantizer: " << options.projected_quantizer_filename << "\n"
             << "override product quantizer: " << options.projected_product_quantizer_filename
             << "\n"
             << "max_num_of_image_to_image_matches: " << options.max_num_of_image_to_image_matches
             << "\n"
             << "use_landmarks_for_relocalization: " << options.use_landmarks_for_relocalization
             << "\n"
             << "use_augmentation_with_previous_matches: "
             << options.use_augmentation_with_previous_matches << "\n"
             << "verification_options:\n"
             << options.verification_options << "\nmatching_engine_options:\n"
             << options.matching_engine_options;
}

}  // namespace loop_closure
