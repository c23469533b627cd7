/*
 * SummaryOf joins two sources: landmarks and their links come from the back end's data, while
 * poses, descriptors and orientations come from the frames. They fit together only if the back end
 * was filled with these same frames in the same order. Descriptor numbers are first closed up so
 * that they match columns of the joined descriptor matrix. The requested form then decides whether
 * that matrix is stored as it is or encoded by a temporary index.
 */
#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_SUMMARY_MAP_TEST_UTIL_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_SUMMARY_MAP_TEST_UTIL_H_

// A localization summary map made from a back end filled image by image with the revisit world's
// map frames, for tests that compare or use both forms of one map.

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "base/logging/logging.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/inverted_multi_index_interface.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/localization_backend.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/posting_list_processor.h"
#include "perception/map_data/map_structure/localization_summary_map.h"
#include "testing/revisit_world.h"

namespace localization {
namespace testing_util {

// kPQ replaces the raw descriptors by codes and word indices; kLK does the same and adds the
// orientations as bytes under its own type tag.
enum class Form { kUncompressed, kPQ, kLK };

// The summary map of a back end filled image by image: same landmarks and keyframes, descriptors
// in the same order (an index may have left gaps in the back end's numbering).
inline std::shared_ptr<map_structure::LocalizationSummaryMap> SummaryOf(
    const LocalizationBackend& backend, const loop_closure::LoopDetectorInitOptions& options,
    Form form, const std::vector<testing::RevisitFrame>& map_frames,
    const loop_closure::encoder_trainer::Encoders& encoders) {
  const LocalizationBackendData& data = backend.Data();
  auto summary = std::make_shared<map_structure::LocalizationSummaryMap>();
  summary->map_id = generic::UniqueId(0x4d4150, 45);
  const int num_landmarks = static_cast<int>(data.NumLandmarks());
  std::vector<int> used;
  for (int l = 0; l < num_landmarks; ++l) {
    for (const int d : data.GetDescriptorIndicesForLandmark(l)) used.push_back(d);
  }
  // Sorting makes the new number of a descriptor its rank, which preserves the relative order:
  // used numbers 0, 1, 4, 6 become 0, 1, 2, 3. The ranks equal the matrix columns filled below
  // only if each frame descriptor belongs to exactly one landmark.
  std::sort(used.begin(), used.end());
  std::map<int, int> compact;
  for (size_t i = 0; i < used.size(); ++i) compact[used[i]] = static_cast<int>(i);
  summary->landmark_positions.resize(3, num_landmarks);
  summary->landmark_constraints.resize(num_landmarks);
  for (int l = 0; l < num_landmarks; ++l) {
    summary->landmark_positions.col(l) = data.GetLandmarkPosition(l);
    for (const int d : data.GetDescriptorIndicesForLandmark(l)) {
      summary->landmark_constraints[l].descriptor_indices.push_back(compact.at(d));
    }
    // Taken over without renumbering, so keyframe k of the back end has to be map_frames[k], whose
    // pose goes into column k below.
    summary->landmark_constraints[l].observer_indices = data.GetKeyframeIndicesForLandmark(l);
  }
  const int num_keyframes = static_cast<int>(map_frames.size());
  summary->observer_positions.resize(3, num_keyframes);
  summary->observer_orientations.resize(4, num_keyframes);
  // The matrix has a fixed 16 rows and is not initialised; the frames must supply 16-dimensional
  // descriptors and fill every column.
  Eigen::MatrixXf descriptors(16, data.num_descriptors());
  Eigen::VectorXf orientations(data.num_descriptors());
  // The first column not yet written. Frames of 3 and 5 descriptors fill columns 0 to 2 and 3 to
  // 7.
  int next = 0;
  for (int k = 0; k < num_keyframes; ++k) {
    const testing::RevisitFrame& frame = map_frames[k];
    summary->observer_positions.col(k) = frame.G_T_C.translation();
    summary->observer_orientations.col(k) = frame.G_T_C.quaternion();
    const Eigen::Index n = frame.image.projected_descriptors.cols();
    descriptors.middleCols(next, n) = frame.image.projected_descriptors;
    orientations.segment(next, n) = frame.image.gravity_rectified_orientations;
    next += static_cast<int>(n);
  }
  // Catches a frame list with fewer descriptors than the back end holds, which would leave columns
  // at the end with undefined values.
  CHECK(next == data.num_descriptors());
  // The float orientations are stored for all three forms, kLK included, before the forms part
  // ways.
  summary->keypoint_orientations_ = orientations;
  if (form == Form::kUncompressed) {
    summary->projected_descriptors_ = descriptors;
    return summary;
  }
  // This index serves only as an encoder and gets no descriptors added; it is destroyed on return,
  // once the codes and words are in the summary.
  auto pq = CreateInvertedMultiProductQuantizationIndexInterface(
      options, encoders.projection_matrix, encoders.quantizer,
      encoders.product_quantizer);
  // The cast gives null for any other index type, so the options and encoders have to lead to the
  // 16-dimensional one.
  auto* pq16 = dynamic_cast<InvertedMultiProductQuantizationIndexInterface<16>*>(pq.get());
  std::vector<int32_t> words;
  pq16->QuantizeDescriptors(descriptors, &summary->compressed_descriptors.second, &words);
  // The map only views the words vector, but the assignment copies the values, so the summary does
  // not depend on the local vector.
  summary->compressed_descriptors.first =
      Eigen::Map<const Eigen::VectorXi>(words.data(), static_cast<Eigen::Index>(words.size()));
  summary->compression_type_ = map_structure::LocalizationSummaryMap::kPQCompressed;
  if (form == Form::kLK) {
    // Overrides the tag set just above; the codes and words stay as they are for kPQ.
    summary->compression_type_ = map_structure::LocalizationSummaryMap::LKCompressed;
    const std::vector<uint8_t> bytes = QuantizeOrientations(
        std::vector<float>(orientations.data(), orientations.data() + orientations.size()));
    summary->gravity_rectified_keypoint_orientations.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
      summary->gravity_rectified_keypoint_orientations(i) = bytes[i];
    }
  }
  return summary;
}

}  // namespace testing_util
}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_TESTING_SUMMARY_MAP_TEST_UTIL_H_
