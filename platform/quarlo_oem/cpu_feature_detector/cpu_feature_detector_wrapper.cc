/*
 * Runs one of two DoG detectors on a caller's image, drops keypoints too near the border for their
 * pattern size, and thins the rest to a budget spread over the image. DetectAndPrune chains the
 * three steps, each editing the same keypoint vector in place. The border step comes before
 * pruning so that the budget is not spent on keypoints that would be dropped afterwards. Pruning
 * sorts once by strength, and its later passes rely on that order.
 */
#include "platform/quarlo_oem/cpu_feature_detector/cpu_feature_detector_wrapper.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/logging/logging.h"
#include "platform/quarlo_oem/cpu_feature_detector/image.h"
#include "platform/quarlo_oem/cpu_feature_detector/lift_descriptor.h"

using LaplacianDetector::ScaleSpaceKeypoint;

namespace keypoint_pruning {

// Passes: (1) per bucket (quadrant x octave group) its strongest Q = N / (5 G); (2) the centre
// region topped up to Q G from the whole list; (3) the remaining budget filled bucket by bucket
// in turn from the first two octave groups.
void SortAndDistributeKeypoints(int max_num_features, int width, int height, int num_octaves,
                                std::vector<ScaleSpaceKeypoint>* keypoints) {
  CHECK_NOTNULL(keypoints);
  if (keypoints->empty()) return;
  // Two octaves share a group, and at least one group exists even for num_octaves of 0 or 1.
  const int groups = std::max(1, num_octaves / 2);
  std::vector<std::vector<std::pair<float, int>>> buckets(4 * groups);

  // The sort moves small keys, not whole keypoints. It compares the keys alone, as it would the
  // keypoints, so it makes the same comparisons and leaves ties in the same order.
  struct SortKey {
    float response;
    float edge_score;
    int index;
  };
  std::vector<SortKey> keys(keypoints->size());
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = {(*keypoints)[i].response, (*keypoints)[i].edge_score, static_cast<int>(i)};
  }
  // Strongest response first; on equal responses the lower edge_score wins. Duplicate removal and
  // the bucket passes below both depend on this order.
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    if (a.response != b.response) return a.response > b.response;
    return a.edge_score < b.edge_score;
  });
  std::vector<ScaleSpaceKeypoint> sorted;
  sorted.reserve(keys.size());
  for (const SortKey& k : keys) sorted.push_back((*keypoints)[k.index]);

  const float half_w = static_cast<float>(width) / 2.0f;
  const float half_h = static_cast<float>(height) / 2.0f;
  // A duplicate lies less than a pixel away, so only the kept keypoints of the 3 x 3 cells of 4
  // pixels around a keypoint are compared with it (positions beyond the image in the border
  // cells), not its whole bucket: the same verdicts.
  constexpr float kCell = 4.0f;
  const int grid_w = std::max(0, width) / static_cast<int>(kCell) + 2;
  const int grid_h = std::max(0, height) / static_cast<int>(kCell) + 2;
  // Clamping happens in float, before the cast, so a far-off position cannot overflow int, and the
  // negated test also sends NaN to cell 0. A width of 640 gives 162 cells, and x = 10.5 falls in
  // cell 2.
  auto cell_of = [](float v, int cells) {
    const float c = std::floor(v * (1.0f / kCell));
    if (!(c >= 0.0f)) return 0;
    return c >= static_cast<float>(cells - 1) ? cells - 1 : static_cast<int>(c);
  };
  // Each cell heads a linked list threaded through kept by index; -1 marks an empty cell.
  std::vector<int> first_in_cell(static_cast<size_t>(grid_w) * grid_h, -1);
  struct Kept {
    int index;  // into sorted
    int bin;
    int next;  // the previous keypoint kept in its cell, or -1
  };
  std::vector<Kept> kept;
  kept.reserve(sorted.size());
  for (int i = 0; i < static_cast<int>(sorted.size()); ++i) {
    const ScaleSpaceKeypoint& kp = sorted[i];
    // Octaves -1, 0 and 1 all land in group 0, as -1 / 2 truncates to 0. Octaves past the last
    // full pair join the last group: with 5 octaves there are 2 groups, and octave 4 goes to group
    // 1.
    const int g = kp.octave < -1 ? 0 : std::min(kp.octave / 2, groups - 1);
    // Column plus twice the row picks the quadrant, and each group adds 4. In a 640 x 480 image, a
    // keypoint at (400, 100) in group 1 gets 1 + 0 + 4 = 5.
    const int bin_index = static_cast<int>(kp.refined_x / half_w) +
                          2 * static_cast<int>(kp.refined_y / half_h) + 4 * g;
    CHECK(bin_index >= 0);
    CHECK(bin_index < static_cast<int>(buckets.size()));
    const int cx = cell_of(kp.refined_x, grid_w), cy = cell_of(kp.refined_y, grid_h);
    bool duplicate = false;
    for (int y = std::max(0, cy - 1); y <= std::min(grid_h - 1, cy + 1) && !duplicate; ++y) {
      for (int x = std::max(0, cx - 1); x <= std::min(grid_w - 1, cx + 1) && !duplicate; ++x) {
        for (int e = first_in_cell[static_cast<size_t>(y) * grid_w + x]; e >= 0;
             e = kept[e].next) {
          // Only keypoints of the same bucket can be duplicates, so close neighbours across a
          // quadrant edge or in different octave groups both stay.
          if (kept[e].bin != bin_index) continue;
          const ScaleSpaceKeypoint& other = sorted[kept[e].index];
          const float dx = kp.refined_x - other.refined_x, dy = kp.refined_y - other.refined_y;
          // A limit of 0 can never exceed a squared distance, so a keypoint more than 0.5 level
          // above the kept one is not a duplicate, however close it lies.
          const float limit = kp.refined_level - other.refined_level <= 0.5f ? 1.0f : 0.0f;
          if (dx * dx + dy * dy < limit) {
            duplicate = true;
            break;
          }
        }
      }
    }
    if (duplicate) continue;
    // Keypoints arrive strongest first, so each bucket stays sorted and the stronger of two
    // duplicates is the one kept.
    buckets[bin_index].emplace_back(kp.response, i);
    // The reference points into first_in_cell, not kept, so it survives the push_back. The new
    // entry takes the old head as its next before becoming the head itself.
    int& first = first_in_cell[static_cast<size_t>(cy) * grid_w + cx];
    kept.push_back({i, bin_index, first});
    first = static_cast<int>(kept.size()) - 1;
  }

  // With 800 features and 4 octaves this is 800 / (5 * 2) = 80. Pass 1 then takes at most 8 * 80 =
  // 640 and pass 2 at most 160, so the two together cannot exceed the budget.
  const int quota = max_num_features / (5 * groups);
  // The centre is the open middle half of each axis: x from 160 to 480 and y from 120 to 360 for
  // 640 x 480.
  auto in_centre = [&](const ScaleSpaceKeypoint& kp) {
    return kp.refined_x > width / 4.0f && kp.refined_x < 3.0f * width / 4.0f &&
           kp.refined_y > height / 4.0f && kp.refined_y < 3.0f * height / 4.0f;
  };
  std::vector<ScaleSpaceKeypoint> out;
  out.reserve(std::min<size_t>(sorted.size(), std::max(0, max_num_features)));
  // Indexed by position in sorted, so that passes 2 and 3 can recognise what an earlier pass took.
  std::vector<char> taken(sorted.size(), 0);
  std::vector<int> taken_in_bucket(buckets.size(), 0);
  int centre = 0;
  for (size_t b = 0; b < buckets.size(); ++b) {
    const int n = std::min(quota, static_cast<int>(buckets[b].size()));
    for (int e = 0; e < n; ++e) {
      const int i = buckets[b][e].second;
      out.push_back(sorted[i]);
      taken[i] = 1;
      if (in_centre(sorted[i])) ++centre;
    }
    taken_in_bucket[b] = n;
  }

  const int centre_target = quota * groups;
  // Centre keypoints from pass 1 already count towards the target. This pass walks sorted rather
  // than the buckets, so keypoints of any octave are candidates.
  for (size_t i = 0; i < sorted.size() && centre < centre_target; ++i) {
    if (taken[i] || !in_centre(sorted[i])) continue;
    out.push_back(sorted[i]);
    taken[i] = 1;
    ++centre;
  }

  const int fill_buckets = 4 * std::min(groups, 2);
  const int remaining = max_num_features - static_cast<int>(out.size());
  // Counts bucket entries not yet visited. Each visit lowers it, whether or not the keypoint is
  // added, so the loop ends even when the budget cannot be filled.
  int left = 0;
  for (int b = 0; b < fill_buckets; ++b) {
    left += static_cast<int>(buckets[b].size()) - taken_in_bucket[b];
  }
  int added = 0;
  while (added < remaining && left != 0) {
    for (int b = 0; b < fill_buckets && added < remaining && left != 0; ++b) {
      if (taken_in_bucket[b] >= static_cast<int>(buckets[b].size())) continue;
      const int i = buckets[b][taken_in_bucket[b]].second;
      // The octave test is needed because the last group also collects higher octaves; with a
      // single group, bucket 0 to 3 hold them all.
      if (!taken[i] && sorted[i].octave < 4) {
        out.push_back(sorted[i]);
        taken[i] = 1;
        ++added;
      }
      ++taken_in_bucket[b];
      --left;
    }
  }
  // The result is in order of the passes, not of overall strength.
  keypoints->swap(out);
}

}  // namespace keypoint_pruning

namespace cpu_feature_detector_wrapper {

DetectorWrapper::DetectorWrapper(int width, int height, int stride, int num_octaves,
                                 bool use_optimized_code)
    : width_(width),
      height_(height),
      stride_(stride),
      num_octaves_(num_octaves),
      use_optimized_code_(use_optimized_code) {
  // Only the chosen detector is created; the other pointer stays null, so Detect must branch on
  // the same flag.
  if (use_optimized_code_) {
    LOG(INFO) << "Running memory optimized C++ DoG code.";
    optimized_detector_ = std::make_unique<LaplacianDetector::OptimizedShortDoGScaleInvariantDetector>(
        num_octaves, width, height, 1, 1.7f, 10.0f);
  } else {
    LOG(INFO) << "Running reference C++ DoG code.";
    reference_detector_ = std::make_unique<LaplacianDetector::ShortDoGScaleInvariantDetector>(
        num_octaves, width, height, 1, true, 1.7f, 10.0f);
  }
}

DetectorWrapper::~DetectorWrapper() = default;

bool DetectorWrapper::Detect(const uint8_t* image_ptr,
                             std::vector<ScaleSpaceKeypoint>* out_keypoints) {
  CHECK_NOTNULL(image_ptr);
  CHECK_NOTNULL(out_keypoints);
  // Wraps the caller's pixels without copying them, so they must stay valid throughout detect. The
  // const_cast is there because the wrapper takes a pointer to non-const.
  const LaplacianDetector::Image<unsigned char> image(
      std::shared_ptr<unsigned char>(const_cast<uint8_t*>(image_ptr),
                                     LaplacianDetector::NullArrayDeleter<unsigned char>()),
      width_, height_, 1, stride_);
  // Cleared before the swap so that the detector receives an empty vector in exchange for its
  // results.
  out_keypoints->clear();
  if (use_optimized_code_) {
    optimized_detector_->detect(&image);
    optimized_detector_->keypoints.swap(*out_keypoints);
  } else {
    reference_detector_->detect(&image);
    reference_detector_->keypoints.swap(*out_keypoints);
  }
  return true;
}

bool DetectorWrapper::DetectAndRemoveBorderKeypoints(const uint8_t* image_ptr,
                                                     std::vector<ScaleSpaceKeypoint>* out_keypoints) {
  Detect(image_ptr, out_keypoints);
  RemoveBorderKeypoints(num_octaves_, width_, height_, out_keypoints);
  return true;
}

bool DetectorWrapper::DetectAndPrune(const uint8_t* image_ptr, int max_num_features,
                                     std::vector<ScaleSpaceKeypoint>* out_keypoints) {
  DetectAndRemoveBorderKeypoints(image_ptr, out_keypoints);
  keypoint_pruning::SortAndDistributeKeypoints(max_num_features, width_, height_, num_octaves_,
                                               out_keypoints);
  return true;
}

void DetectorWrapper::RemoveBorderKeypoints(int num_octaves, int width, int height,
                                            std::vector<ScaleSpaceKeypoint>* keypoints) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // Every detection is tested, many more than there are pattern sizes.
  int sizes[cpu_lift::kNumPatternScales];
  for (int k = 0; k < cpu_lift::kNumPatternScales; ++k) {
    sizes[k] = cpu_lift::PatternSize(k, num_octaves, 16.0f);
  }
  // A position exactly r from an edge is dropped too: with r = 20 and width 640, x must lie
  // strictly between 20 and 620.
  auto outside = [&](const ScaleSpaceKeypoint& kp) {
    const float r = static_cast<float>(sizes[cpu_lift::ScaleIndex(kp.refined_level, num_octaves)]);
    return kp.refined_x <= r || kp.refined_y <= r || kp.refined_x >= w - r ||
           kp.refined_y >= h - r;
  };
  // remove_if keeps the survivors in their original order.
  keypoints->erase(std::remove_if(keypoints->begin(), keypoints->end(), outside),
                   keypoints->end());
}

}  // namespace cpu_feature_detector_wrapper
