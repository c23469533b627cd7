/*
 * The helpers feed a back end under test from memory. Encoder records go from MakeProvider into a
 * RecordsReader, which the file provider then owns and queries through the three LoadAll calls;
 * the single-record loads report failure. BackendOptions starts from MakeOptions and replaces its
 * matching-engine block, while MakeImage builds the images to add or query. Literal stands apart
 * and only prepares expected message texts.
 */
#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_BACKEND_TEST_UTIL_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_BACKEND_TEST_UTIL_H_

// Shared pieces of the back-end tests: exact texts as death-test patterns, an encoder provider
// over in-memory records, and projected images built from plain columns.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Eigen/Core"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/localization_backend/testing/index_test_util.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_provider.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_reader_base.h"

namespace localization {
namespace testing_util {

// `text` as a regular expression that matches it literally.
inline std::string Literal(const std::string& text) {
  // Puts a backslash before each character that has a meaning in a regular expression, so "a+b
  // (1)" becomes "a\+b \(1\)". Other characters pass through unchanged, and an empty text gives an
  // empty pattern.
  std::string out;
  for (const char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Serves chains of records; the latest of each kind is the first chain's.
class RecordsReader : public loop_closure::LoopClosureFileReaderBase {
 public:
  // Wraps a single set of records as a one-element chain list, so that the load methods have one
  // case to handle.
  explicit RecordsReader(Records records) : chains_{std::move(records)} {}
  // The list must hold at least one chain, because the LoadAll methods take the latest id from its
  // front element.
  explicit RecordsReader(std::vector<Records> chains) : chains_(std::move(chains)) {}
  // The clone gets its own copy of the chains and stays usable after this reader is gone.
  std::unique_ptr<LoopClosureFileReaderBase> Clone() const override {
    return std::make_unique<RecordsReader>(chains_);
  }
  // Returns false without touching the output, as the two loaders below do, so records can be had
  // only through the LoadAll methods.
  bool LoadProjectionMatrix(const std::string&, loop_closure::ProjectionMatrixData*) override {
    return false;
  }
  bool LoadInvertedMultiIndex(const std::string&, loop_closure::QuantizerData*) override {
    return false;
  }
  bool LoadProductQuantizer(const std::string&, loop_closure::ProductQuantizerData*) override {
    return false;
  }
  // The map is added to, not cleared, and emplace keeps an entry that already has the same id.
  // RandomRecords gives each result the same three ids, so two chains made with it need new ids,
  // or only the first one's records are served.
  void LoadAllProjectionMatrices(const std::string&, loop_closure::ProjectionMatrixMap* map,
                                 generic::UniqueId* latest) override {
    for (const Records& c : chains_) map->emplace(c.projection_matrix.id, c.projection_matrix);
    *latest = chains_.front().projection_matrix.id;
  }
  void LoadAllInvertedMultiIndices(const std::string&, loop_closure::QuantizerMap* map,
                                   generic::UniqueId* latest) override {
    // The quantizer and product quantizer loads follow the same rule as the matrices: all chains
    // go into the map and the front chain names the latest. The three latest ids therefore come
    // from one chain and belong together.
    for (const Records& c : chains_) map->emplace(c.quantizer.id, c.quantizer);
    *latest = chains_.front().quantizer.id;
  }
  void LoadAllProductQuantizers(const std::string&, loop_closure::ProductQuantizerMap* map,
                                generic::UniqueId* latest) override {
    for (const Records& c : chains_) map->emplace(c.product_quantizer.id, c.product_quantizer);
    *latest = chains_.front().product_quantizer.id;
  }

 private:
  std::vector<Records> chains_;
};

// The records are copied into the reader, so the caller may change or drop its own set afterwards
// without affecting the provider.
inline std::unique_ptr<loop_closure::LoopClosureFileProvider> MakeProvider(
    const loop_closure::LoopDetectorInitOptions& options, const Records& records) {
  return std::make_unique<loop_closure::LoopClosureFileProvider>(
      options, std::make_unique<RecordsReader>(records));
}

// Options for `engine` with an explicit radius, neighbour count and time window.
inline loop_closure::LoopDetectorInitOptions BackendOptions(const std::string& engine,
                                                            int dimensions, double max_radius,
                                                            int num_neighbors,
                                                            double min_time_difference) {
  // Only the dimension and radius are set here; the number of closest words (30) and the block
  // size (800) stay at the EngineSettings defaults.
  EngineSettings s;
  s.dimensions = dimensions;
  s.max_radius = max_radius;
  loop_closure::LoopDetectorInitOptions options = MakeOptions(s, engine);
  // Replaces the block MakeOptions has just filled, since that one passes -1 where num_neighbors
  // goes here. The arguments are positional in the same order as there: 0.0 is the epsilon and
  // -1.0 the minimum cosine.
  options.matching_engine_options = loop_closure::LoopDetectorOptionsMatchingEngine(
      dimensions, s.num_closest_words, 0.0, max_radius, num_neighbors, loop_closure::kNoFilter,
      -1.0, false, s.block_size);
  options.verification_options.min_match_image_time_difference = min_time_difference;
  return options;
}

// A projected image whose columns are `descriptors` (orientations 0, measurements at x = column),
// with source keypoint indices `feature_indices` (default: 10 + column).
inline loop_closure::ProjectedImage MakeImage(const generic::UniqueId& keyframe_id,
                                              const Eigen::MatrixXf& descriptors,
                                              const std::vector<generic::UniqueId>& landmarks,
                                              double timestamp = 0.0,
                                              const generic::UniqueId& dataset_id = {},
                                              std::vector<int32_t> feature_indices = {}) {
  loop_closure::ProjectedImage image;
  image.keyframe_id = keyframe_id;
  image.dataset_id = dataset_id;
  image.timestamp = timestamp;
  image.projected_descriptors = descriptors;
  image.gravity_rectified_orientations = Eigen::VectorXf::Zero(descriptors.cols());
  // Sized before the loop because the column assignments below write into existing storage and do
  // not grow it.
  image.measurements_normalized.resize(2, descriptors.cols());
  for (Eigen::Index i = 0; i < descriptors.cols(); ++i) {
    // The x step is 0.01 per column, so column 3 is measured at (0.03, 0). Each column thus has
    // its own position, and all lie on one line.
    image.measurements_normalized.col(i) << 0.01 * static_cast<double>(i), 0.0;
  }
  // Copied as given; nothing here matches its length to the number of descriptor columns.
  image.landmarks = landmarks;
  // An empty list means the default, so three columns get 10, 11 and 12. The offset keeps a
  // column's source index different from the column number, which lets a test notice when the two
  // are mixed up. A list passed by the caller is used unchanged.
  if (feature_indices.empty()) {
    for (Eigen::Index i = 0; i < descriptors.cols(); ++i) {
      feature_indices.push_back(static_cast<int32_t>(10 + i));
    }
  }
  image.keyframe_feature_indices = feature_indices;
  return image;
}

}  // namespace testing_util
}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_BACKEND_TEST_UTIL_H_
