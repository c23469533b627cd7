/*
 * Tests the loop detector settings: the values each preset yields, the printed text, the name
 * lookups, the messages of failed checks and the registration of the related flags. Most expected
 * numbers are flag defaults, so the preset and golden-text tests hold only while those flags are
 * unchanged. Flags are shared by the whole process, which is why tests that assign them put them
 * back before they end. The table of flag rows at the end records the defaults that the earlier
 * expectations build on.
 */
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"

#include <functional>
#include <sstream>
#include <string>

#include "base/engine_data/feature_detection_and_tracking.h"
#include "gtest/gtest.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/flags.h"
#include "testing/registered_flag.h"

namespace loop_closure {
namespace {

// A fresh stream has default formatting, so bools print as 0 or 1 and a double such as 10.0 prints
// as "10". The golden texts depend on that.
std::string Print(const LoopDetectorInitOptions& options) {
  std::ostringstream out;
  out << options;
  return out.str();
}

// The doubles are compared exactly, which works because the values are passed through from
// literals or flags without arithmetic. Each expectation is non-fatal, so one call can report
// several wrong fields; the reported location is in this helper, not in the calling test.
void ExpectRansac(const LoopDetectorOptionsRansac& r, int min_points, int iterations,
                  double confidence, double threshold, bool upright) {
  EXPECT_EQ(r.min_num_points, min_points);
  EXPECT_EQ(r.max_iterations, iterations);
  EXPECT_EQ(r.confidence, confidence);
  EXPECT_EQ(r.sampson_error_threshold, threshold);
  EXPECT_EQ(r.use_upright_pose_estimation, upright);
}

// Covers the values the on-device preset fixes as well as those it still takes from flags, so
// changing a flag default can break this test too.
TEST(LoopDetectorOptionsTest, OnDevicePresetReplacesItsFixedValues) {
  const LoopDetectorInitOptions o =
      MakeLoopDetectorInitOptions("lens_invariant_ocvfreak", OptionsPreset::kOnDevice);
  EXPECT_EQ(o.loop_detector_engine, "inverted_multi_index_pq");
  EXPECT_EQ(o.feature_descriptor, "lens_invariant_ocvfreak");
  const LoopDetectorOptionsVerification& v = o.verification_options;
  // These five values are constants in the preset. In the next line the 50 has a different origin:
  // it is the default of the image-to-image iteration flag, which the preset still reads.
  ExpectRansac(v.ransac_structure_matching, 8, 50, 0.99, 0.0008, true);
  ExpectRansac(v.ransac_image_to_image_matching, 8, 50, 0.99, 0.0001, true);
  EXPECT_EQ(v.min_geom_inlier_ratio, 0.35);
  EXPECT_EQ(v.max_num_covisibility_components, 5);
  // The flag defaults to 0.1, and the on-device preset cuts it to a whole number, which leaves
  // 0.0.
  EXPECT_EQ(v.covisibility_graph_fraction_of_keyframes, 0.0);
  EXPECT_FALSE(v.compute_relative_pose_covariance);
  // This and the next two values are flag defaults that the preset does not replace.
  EXPECT_EQ(v.max_num_points_covariance_calc, 60);
  EXPECT_EQ(v.min_match_image_time_difference, 10.0);
  EXPECT_EQ(v.gravity_direction_threshold_degrees, 5.0);
  const LoopDetectorOptionsMatchingEngine& m = o.matching_engine_options;
  EXPECT_EQ(m.projected_descriptor_dimensions(), 16);
  // The 30 and the 2.0 below are fixed by the preset, while the dimension above and the radius and
  // neighbor count after them come from flags.
  EXPECT_EQ(m.num_closest_words_for_nn_search(), 30);
  EXPECT_EQ(m.knn_search_epsilon(), 2.0);
  EXPECT_EQ(m.knn_max_radius(), 100.0);
  EXPECT_EQ(m.num_neighbors(), -1);
  // The flag holds "covisibility-graph-filter", the third name in the table, so the lookup returns
  // index 2 cast to the enum.
  EXPECT_EQ(m.vote_filter_type(), kCovisibilityGraphBasedFilter);
  EXPECT_EQ(m.min_orientation_cosine_similarity(), 0.87);
  // This size is a constant shared by both presets, with no flag behind it.
  EXPECT_EQ(m.inverted_file_block_storage_size(), 800);
  EXPECT_EQ(o.max_num_of_image_to_image_matches, 1);
  EXPECT_FALSE(o.use_landmarks_for_relocalization);
  EXPECT_TRUE(o.use_augmentation_with_previous_matches);
  // The factory passes default-constructed ids, so no particular matrix or quantizer is requested.
  EXPECT_FALSE(o.requested_projection_matrix_id_.IsValid());
  EXPECT_FALSE(o.requested_quantizer_id_.IsValid());
  EXPECT_FALSE(o.requested_product_quantizer_id_.IsValid());
  EXPECT_TRUE(o.projection_matrix_filename.empty());
  EXPECT_TRUE(o.precomputed_matches_file.empty());
}

// Concentrates on fields where the two presets part, such as engine, structure iterations, inlier
// ratio, keyframe fraction and covariance. A few fields on which they agree by default are checked
// as well.
TEST(LoopDetectorOptionsTest, FromFlagsPresetTakesTheFlags) {
  const LoopDetectorInitOptions o =
      MakeLoopDetectorInitOptions("lens_invariant_ocvfreak", OptionsPreset::kFromFlags);
  EXPECT_EQ(o.loop_detector_engine, "inverted_multi_index");
  const LoopDetectorOptionsVerification& v = o.verification_options;
  // 600 is the flag default for structure matching; the on-device preset has 50 in its place.
  ExpectRansac(v.ransac_structure_matching, 8, 600, 0.99, 0.0008, true);
  ExpectRansac(v.ransac_image_to_image_matching, 8, 50, 0.99, 0.0001, true);
  EXPECT_EQ(v.min_geom_inlier_ratio, 0.1);
  // Here the flag arrives uncut, in contrast to the 0.0 expected on device.
  EXPECT_EQ(v.covisibility_graph_fraction_of_keyframes, 0.1);
  EXPECT_TRUE(v.compute_relative_pose_covariance);
  // The flag default equals the constant of the on-device preset, so this value alone does not
  // tell the two apart.
  EXPECT_EQ(o.matching_engine_options.num_closest_words_for_nn_search(), 30);
  EXPECT_EQ(o.max_num_of_image_to_image_matches, 1);
}

// Neither preset may replace the three file names, so the same values are expected from both.
TEST(LoopDetectorOptionsTest, FileNameFlagsReachBothPresets) {
  FLAGS_pl_projection_matrix_filename = "pm.p";
  FLAGS_ld_projected_quantizer_filename = "q.p";
  FLAGS_pl_projected_product_quantizer_filename = "pq.p";
  for (OptionsPreset preset : {OptionsPreset::kFromFlags, OptionsPreset::kOnDevice}) {
    // The descriptor type only has to be non-empty to pass the check; "x" plays no part in the
    // expectations.
    const LoopDetectorInitOptions o = MakeLoopDetectorInitOptions("x", preset);
    EXPECT_EQ(o.projection_matrix_filename, "pm.p");
    EXPECT_EQ(o.projected_quantizer_filename, "q.p");
    EXPECT_EQ(o.projected_product_quantizer_filename, "pq.p");
  }
  // Resets the flags because other tests in the same process read them. If "pm.p" stayed set, the
  // golden-text test would print it after "override projection_matrix" and fail when run later.
  FLAGS_pl_projection_matrix_filename = "";
  FLAGS_ld_projected_quantizer_filename = "";
  FLAGS_pl_projected_product_quantizer_filename = "";
}

// The exact text for the on-device preset. The bare newline after each RANSAC block is the sum of
// the block's own final newline and the one the verification printer puts in front of the next
// label. Fields that the printers skip, such as the block storage size of 800, cannot be checked
// through this text.
constexpr char kOnDeviceText[] =
    "loop_detector_engine: inverted_multi_index_pq\n"
    "low_power_localization: 0\n"
    "feature_descriptor: lens_invariant_ocvfreak\n"
    "override projection_matrix: \n"
    "override quantizer: \n"
    "override product quantizer: \n"
    "max_num_of_image_to_image_matches: 1\n"
    "use_landmarks_for_relocalization: 0\n"
    "use_augmentation_with_previous_matches: 1\n"
    "verification_options:\n"
    "skip_bad_landmarks: 1\n"
    "overwrite_hamming_distance_threshold: -1\n"
    "min_geom_inlier_ratio: 0.35\n"
    "Ransac structure matching:\n"
    "min_num_points: 8\n"
    "max_iterations: 50\n"
    "confidence: 0.99\n"
    "sampson_error_threshold: 0.0008\n"
    "use_upright_pose_estimation: 1\n"
    "\n"
    "Ransac image to image matching:\n"
    "min_num_points: 8\n"
    "max_iterations: 50\n"
    "confidence: 0.99\n"
    "sampson_error_threshold: 0.0001\n"
    "use_upright_pose_estimation: 1\n"
    "\n"
    "compute_relative_pose_covariance: 0\n"
    "max_num_points_covariance_calc: 60\n"
    "min_match_image_time_difference: 10\n"
    "gravity_direction_threshold_degrees: 5\n"
    "matching_engine_options:\n"
    "projected_descriptor_dimensions: 16\n"
    "num_closest_words_for_nn_search: 30\n"
    "knn_search_epsilon: 2\n"
    "knn_max_radius: 100\n"
    "num_neighbors: -1\n"
    "vote_filter_type: covisibility-graph-filter\n"
    "use pose prior for image to image matching: 0\n";

// Differs from the on-device text in five lines: the engine, the descriptor given by the test, the
// inlier ratio of 0.1, the 600 structure iterations and the covariance switch at 1. The keyframe
// fraction differs between the presets too, but it is not printed.
constexpr char kFromFlagsText[] =
    "loop_detector_engine: inverted_multi_index\n"
    "low_power_localization: 0\n"
    "feature_descriptor: vtrack\n"
    "override projection_matrix: \n"
    "override quantizer: \n"
    "override product quantizer: \n"
    "max_num_of_image_to_image_matches: 1\n"
    "use_landmarks_for_relocalization: 0\n"
    "use_augmentation_with_previous_matches: 1\n"
    "verification_options:\n"
    "skip_bad_landmarks: 1\n"
    "overwrite_hamming_distance_threshold: -1\n"
    "min_geom_inlier_ratio: 0.1\n"
    "Ransac structure matching:\n"
    "min_num_points: 8\n"
    "max_iterations: 600\n"
    "confidence: 0.99\n"
    "sampson_error_threshold: 0.0008\n"
    "use_upright_pose_estimation: 1\n"
    "\n"
    "Ransac image to image matching:\n"
    "min_num_points: 8\n"
    "max_iterations: 50\n"
    "confidence: 0.99\n"
    "sampson_error_threshold: 0.0001\n"
    "use_upright_pose_estimation: 1\n"
    "\n"
    "compute_relative_pose_covariance: 1\n"
    "max_num_points_covariance_calc: 60\n"
    "min_match_image_time_difference: 10\n"
    "gravity_direction_threshold_degrees: 5\n"
    "matching_engine_options:\n"
    "projected_descriptor_dimensions: 16\n"
    "num_closest_words_for_nn_search: 30\n"
    "knn_search_epsilon: 2\n"
    "knn_max_radius: 100\n"
    "num_neighbors: -1\n"
    "vote_filter_type: covisibility-graph-filter\n"
    "use pose prior for image to image matching: 0\n";

// Compares the whole output, so a renamed label, a reordered field or a lost newline fails here
// even when the values are right.
TEST(LoopDetectorOptionsTest, PrintsBothPresetsAsGoldenText) {
  EXPECT_EQ(Print(MakeLoopDetectorInitOptions("lens_invariant_ocvfreak", OptionsPreset::kOnDevice)),
            kOnDeviceText);
  // An explicit descriptor type is taken as it is. The "vtrack" rule in DefaultDescriptorType
  // applies only to the overload without that argument, so the name is printed unchanged.
  EXPECT_EQ(Print(MakeLoopDetectorInitOptions("vtrack", OptionsPreset::kFromFlags)),
            kFromFlagsText);
}

// Steps through both branches by changing the flags between calls, which works because the
// function reads them anew each time.
TEST(LoopDetectorOptionsTest, DefaultDescriptorTypeFollowsTheDetectorFlag) {
  EXPECT_EQ(DefaultDescriptorType(), "lens_invariant_ocvfreak");
  // The overload without a descriptor argument must give the same name as the direct call above.
  EXPECT_EQ(MakeLoopDetectorInitOptions(OptionsPreset::kOnDevice).feature_descriptor,
            "lens_invariant_ocvfreak");
  // With this detector the result switches to the descriptor flag, so the next expectation sees
  // "ocvfreak" rather than "vtrack".
  FLAGS_quarlo_feature_detector = "vtrack";
  FLAGS_quarlo_feature_descriptor = "ocvfreak";
  EXPECT_EQ(DefaultDescriptorType(), "ocvfreak");
  // A detector other than "vtrack" is returned as the descriptor type itself.
  FLAGS_quarlo_feature_detector = "ocvfreak";
  EXPECT_EQ(DefaultDescriptorType(), "ocvfreak");
  // Brings the detector flag back to the value the first expectation of this test relies on, so
  // that a repeated run in the same process starts from the same state.
  FLAGS_quarlo_feature_detector = "lens_invariant_ocvfreak";
  FLAGS_quarlo_feature_descriptor = "lens_invariant_ocvfreak";
}

// Pins each name to its enumerator. The lookup casts an array index to the enum, so reordering
// either side alone would compile and be caught only by a test such as this.
TEST(LoopDetectorOptionsTest, VoteFilterNamesInOrder) {
  EXPECT_EQ(VoteFilterTypeFromName("no-filter"), kNoFilter);
  EXPECT_EQ(VoteFilterTypeFromName("large-component-based-filter"), kLargeComponentBasedFilter);
  EXPECT_EQ(VoteFilterTypeFromName("covisibility-graph-filter"), kCovisibilityGraphBasedFilter);
}

// GoogleTest runs suites whose names end in "DeathTest" ahead of the others. Each case calls a
// factory, constructor or lookup with one broken rule and expects the process to die with a
// message naming that rule.
TEST(LoopDetectorOptionsDeathTest, ViolatedRulesNameThemselves) {
  // Valid settings for the one case that needs RANSAC options as arguments. The lambda captures
  // this object by reference, so it has to outlive the loop at the end of the test.
  const LoopDetectorOptionsRansac ransac(8, 50, 0.99, 0.0008, true);
  // std::function lets lambdas with and without captures sit in the same array. In the numeric
  // constructor cases just one argument is out of range, so an earlier check cannot fire first: 15
  // is odd, 0 and -2 lie on either side of the accepted -1, and a confidence of 1.0 is the
  // excluded upper end.
  const struct {
    std::function<void()> make;
    // A regular expression searched for in the error output, so parentheses and dots are escaped.
    // It includes the source text of the failed condition, down to the space after an opening
    // parenthesis where the CHECK has one; reformatting those CHECK lines can therefore break a
    // case.
    const char* message;
  } kCases[] = {
      {[] { MakeLoopDetectorInitOptions("", OptionsPreset::kOnDevice); },
       "Check failed: !descriptor_type.empty\\(\\) "},
      {[] { LoopDetectorOptionsMatchingEngine(15, 30, 2.0, 100.0, -1, kNoFilter, 0.87, false, 800); },
       "Check failed: is_projected_descriptor_dimensions_valid\\( projected_descriptor_dimensions\\) "},
      {[] { LoopDetectorOptionsMatchingEngine(16, 30, 2.0, 100.0, 0, kNoFilter, 0.87, false, 800); },
       "Check failed: is_num_neighbors_valid\\(num_neighbors\\) "},
      {[] { LoopDetectorOptionsMatchingEngine(16, 30, 2.0, 100.0, -2, kNoFilter, 0.87, false, 800); },
       "Check failed: is_num_neighbors_valid\\(num_neighbors\\) "},
      {[] { VoteFilterTypeFromName("No-Filter"); },
       "Failed to determine filter type for provided name No-Filter\\."},
      {[] {
         // The assignment happens in the child process that the death test runs, so the flag keeps
         // its value in the parent and needs no reset.
         FLAGS_ld_vote_filter_type_name = "Covisibility-Graph-Filter";
         // The on-device preset is used to show that the filter name is resolved from the flag
         // there as well.
         MakeMatchingEngineOptions(OptionsPreset::kOnDevice);
       },
       "Failed to determine filter type for provided name Covisibility-Graph-Filter\\."},
      {[] { LoopDetectorOptionsRansac(8, 50, 1.0, 0.0008, true); },
       "Check failed: is_confidence_valid\\(confidence_\\) "},
      {[&] {
         // The ratio of 0.1 and the count of 60 pass the two checks that come first, so the
         // failure is the gravity threshold: 180.0 is just outside a range that excludes its upper
         // end.
         LoopDetectorOptionsVerification(ransac, ransac, true, -1, 5, 0.1, 20, 0.1, true, 60, 10.0,
                                         180.0);
       },
       "Check failed: is_gravity_direction_threshold_degrees_valid\\( "
       "gravity_direction_threshold_degrees_\\) "},
      {[] { MakeRansacOptions(2, OptionsPreset::kFromFlags); }, "Should not be reached\\."},
  };
  // EXPECT_DEATH is non-fatal, so the remaining cases still run after one fails.
  for (const auto& c : kCases) EXPECT_DEATH(c.make(), c.message);
}

// One expected flag registration. Values are held as text, so a single row type serves int32,
// double, bool and string flags.
struct FlagRow {
  const char* name;
  const char* source;  // the defining file, without its extension
  const char* type;
  // The default in its text form: a double of 5.0 is written "5" and a bool "true".
  const char* default_text;
  const char* help;
};

// The path shared by most rows; the extension is added when the row is checked.
constexpr char kFlags[] = "perception/loop_closure/loop_closure_common/src/flags";
constexpr char kSummarization[] =
    "perception/loop_closure/map_compression/src/descriptor_summarization";

// Changing a flag's type, default, help text or defining file calls for the same change in its
// row. Adjacent string literals are joined without a separator, so a space at a break has to be
// inside one of the pieces. The table also covers flags the option factories do not read, such as
// tree_filename and those for descriptor summarization. Its defaults explain the numbers expected
// above, for example 600 structure iterations and a keyframe fraction of 0.1.
const FlagRow kFlagRows[] = {
    {"pl_projected_descriptor_dimensions", kFlags, "int32", "16",
     "Target dimensions for projected descriptors."},
    {"pl_product_quantization_num_dim_per_component", kFlags, "int32", "1",
     "Number of components for product quantization."},
    {"pl_product_quantization_num_words", kFlags, "int32", "16",
     "Number of words in the product vocabulary."},
    {"gravity_direction_threshold", kFlags, "double", "5",
     "Maximum deviation of the gravity vector between the query and matched loop closure frames "
     "[deg]."},
    {"ld_compute_relative_pose_covariance", kFlags, "bool", "true",
     "If the 5DoF covariance for the relative pose constraint should be calculated."},
    {"ld_max_num_points_covariance_calc", kFlags, "int32", "60",
     "Maximum number of points to use for 5DoF covariancecalculation."},
    {"ld_min_image_time", kFlags, "double", "10",
     "Minimum time in seconds between matching images to allow a loop closure."},
    {"ld_max_num_of_image_to_image_matches", kFlags, "int32", "1",
     "The maximum number of image-to-image matches to return per query image."},
    {"ld_min_orientation_cosine_similarity", kFlags, "double", "0.87",
     "The minimum cosine similarity between a query and database keypoint orientation to accept "
     "a match."},
    {"use_pose_prior_for_image_to_image_matching", kFlags, "bool", "false",
     "Whether to use the current keyframe pose provided by VIO for detecting image to image loop "
     "closures."},
    {"ld_vote_filter_type_name", kFlags, "string", "covisibility-graph-filter",
     "Filter type name for the post-processing and evaliation ofvote-to-structure matches."},
    {"pose_estimation_mode", kFlags, "int32", "0",
     "Pose estimation mode to use: 0 = single camera P3P, 1 = generalized camera gPnP, 2 = "
     "structure less resectioning, 3 = temporal sequence generalized camera gPnP"},
    {"ld_min_geom_inlier_ratio", kFlags, "double", "0.1",
     "Minimum inlier ratio for the geometric check to pass."},
    {"ld_min_verify_direct_matches_num", kFlags, "int32", "20",
     "The minimum number of direct image-to-image matches needed to verify RANSAC."},
    {"ld_max_num_covisibility_components", kFlags, "int32", "5",
     "The maximum number of connected components to retrieve from thecovisibility graph."},
    {"covisibility_graph_fraction_of_keyframes", kFlags, "double", "0.1",
     "Fraction of keyframes (with most matches) to explore in the covisibility graph"},
    {"ld_overwrite_matching_threshold", kFlags, "int32", "-1",
     "Threshold on what counts as a feature match in dense matcher."},
    {"ld_ransac_confidence", kFlags, "double", "0.99",
     "Adaptive termination confidence for RANSAC outlier rejection."},
    {"ld_ransac_max_iterations_structure_matching", kFlags, "int32", "600",
     "Maximum iterations for RANSAC outlier rejection in structure based P3P pose estimation."},
    {"ld_ransac_max_iterations_image_to_image_matching", kFlags, "int32", "50",
     "Maximum iterations for RANSAC outlier rejection in image to image 5 point pose estimation."},
    {"ld_ransac_min_points", kFlags, "int32", "8",
     "The minimum number of points needed to actually run RANSAC."},
    {"ld_sampson_error_threshold_structure_matching", kFlags, "double", "0.0008",
     "(Squared) Sampson error threshold for RANSAC in structure based P3P pose estimation."},
    {"ld_sampson_error_threshold_image_to_image_matching", kFlags, "double", "0.0001",
     "(Squared) Sampson error threshold for RANSAC image to image pose estimation (two view or "
     "generalized epipolar geometry"},
    {"ld_skip_bad_landmarks", kFlags, "bool", "true", "Skip landmarks that have low quality."},
    {"use_upright_pose_estimation", kFlags, "bool", "true",
     "Use 2 point + gravity instead of 3-point in pose estimation ransac."},
    {"loop_detector_engine", kFlags, "string", "inverted_multi_index",
     "Which loop-closure engine to use from [none; kd_tree; inverted_multi_index; "
     "inverted_multi_index_pq]."},
    {"low_power_localization", kFlags, "bool", "false",
     "Mode which aims at using less CPU and memory to save power."},
    {"pl_knn_epsilon", kFlags, "double", "2",
     "Epsilon approximation value for the nearest neighbor search."},
    {"pl_knn_max_radius", kFlags, "double", "100", "Max radius for the nearest neighbor search."},
    {"pl_num_neighbors", kFlags, "int32", "-1",
     "Number of neighbors to retrieve for loop-closure. -1 = auto inference from the database "
     "size."},
    {"pl_num_closest_words_for_nn_search", kFlags, "int32", "30",
     "Number of neighbors to retrieve from the product vocabularies."},
    {"pl_projection_matrix_filename", kFlags, "string", "",
     "The name of the file for the projection matrix."},
    {"ld_projected_quantizer_filename", kFlags, "string", "",
     "File where to read the projected quantizer from."},
    {"pl_projected_product_quantizer_filename", kFlags, "string", "",
     "File where to read the projected product quantizer from."},
    {"tree_filename", kFlags, "string", "", "Path of the vocabulary."},
    {"use_landmarks_for_relocalization", kFlags, "bool", "false",
     "Whether to use landmark relocalization mode."},
    {"lc_use_augmentation_with_previous_matches", kFlags, "bool", "true",
     "Whether to use matches from previous localizations for the current query step."},
    {"lsh_num_hashing_functions", "perception/loop_closure/loop_detector/src/dense_matcher",
     "int32", "8", "Number of hashing functions for locality sensitive hashing."},
    {"descriptor_summarization_method", kSummarization, "string", "all",
     "Selects descriptor summarization method for map compression. Options are 'random', "
     "'kmeans', 'kmedoids', 'medoids-shift', 'all'"},
    {"num_sampled_descriptors", kSummarization, "int32", "0",
     "The fixed number of descriptors to store per landmark. -1 allows to determine the number "
     "independently per landmark based on cluster silhouette analysis."},
    {"fraction_sampled_descriptors", kSummarization, "double", "1",
     "The fraction of descriptors to sampled for each landmark during compression."},
    {"max_descriptor_cluster_distance", kSummarization, "double", "0.5",
     "Maximum avg. distance of sampled descriptors to the original descriptors for a landmark."},
    {"kernel_bandwidth", kSummarization, "double", "0.5",
     "Bandwidth of the kernel used in mean- or medoid-shift."},
    {"map_compression_type", "perception/loop_closure/map_compression/src/options", "string", "PQ",
     "Selects map compression type to use when compression is requested, either 'PQ' or 'LK'."},
};

// Walks the whole table even after a mismatch, since EXPECT_TRUE does not stop the test.
TEST(LoopClosureFlagsTest, RegistryHoldsTypeDefaultHelpAndSource) {
  for (const FlagRow& row : kFlagRows) {
    // The first operand is made a std::string because two C strings cannot be joined with +. For
    // most rows the result is the path ending in "src/flags.cc".
    EXPECT_TRUE(testing::FlagRegisteredAs(row.name, row.type, row.default_text, row.help,
                                          std::string(row.source) + ".cc"));
  }
}

}  // namespace
}  // namespace loop_closure
