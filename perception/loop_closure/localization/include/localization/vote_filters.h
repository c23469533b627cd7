#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_VOTE_FILTERS_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_VOTE_FILTERS_H_

// Splitting a query's structure matches into components held together by the map keyframes that
// observe their landmarks, so that each component is verified on its own; and the matches of
// recent verifications remembered per feature track for the two most recently queried maps.
//
//   localization::CovisibilityGraphBasedFilter filter(/*max_num_components=*/3,
//                                                     /*min_component_size=*/8, 0.1);
//   std::vector<map_transport::StructureMatches> components =
//       filter.Filter(backend.Data().NumEntries(), matches);   // largest first

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/generic/unique_id.h"
#include "perception/map_data/map_transport/localization_types.h"

namespace localization {

class VoteToStructureMatchFilter {
 public:
  virtual ~VoteToStructureMatchFilter() = default;
  virtual std::vector<map_transport::StructureMatches> Filter(
      int num_keyframes, const map_transport::StructureMatches& matches) const = 0;
};

// One component: the matches of every keyframe with at least min_num_matches matches, each
// (keypoint, landmark) pair once.
class LargeComponentBasedFilter : public VoteToStructureMatchFilter {
 public:
  explicit LargeComponentBasedFilter(int min_num_matches) : min_num_matches_(min_num_matches) {}
  std::vector<map_transport::StructureMatches> Filter(
      int num_keyframes, const map_transport::StructureMatches& matches) const override;

 private:
  int min_num_matches_;
};

// Connected components of the match graph in which two matches meet when an explored keyframe
// observes both; the explored keyframes are the max(5, fraction x c) with the most matches (c
// keyframes having any). Components of at least min_component_size, the largest
// max_num_components of them, largest first.
class CovisibilityGraphBasedFilter : public VoteToStructureMatchFilter {
 public:
  CovisibilityGraphBasedFilter(int max_num_components, int min_component_size,
                               double fraction_of_keyframes)
      : fraction_of_keyframes_(fraction_of_keyframes),
        max_num_components_(max_num_components),
        min_component_size_(min_component_size) {}
  std::vector<map_transport::StructureMatches> Filter(
      int num_keyframes, const map_transport::StructureMatches& matches) const override;

  // The number of keyframes explored when `num_keyframes_with_matches` have matches.
  int NumExploredKeyframes(int num_keyframes_with_matches) const;

 private:
  double fraction_of_keyframes_;
  int max_num_components_;
  int min_component_size_;
};

class AggregatedStructureMatches {
 public:
  struct AggregatedMatch {
    int32_t age = 0;
    std::vector<int32_t> keyframe_indices;
    int32_t landmark_index = -1;
  };
  using Table = std::unordered_map<int32_t, AggregatedMatch>;

  // Writes entries for feature_ids[p], matches[p] of every p in `indices`; switches to `map_id`
  // first (a third map discards the table of the map not used last), then ages every entry.
  int Add(const generic::UniqueId& map_id, const std::vector<int32_t>& feature_ids,
          const map_transport::StructureMatches& structure_matches,
          const std::vector<int32_t>& indices);
  const AggregatedMatch* Find(const generic::UniqueId& map_id, int32_t feature_id) const;
  // An entry for either map, and at least one valid map id.
  bool HasEntries() const {
    return (!current_.empty() || !previous_.empty()) &&
           (current_map_id_.IsValid() || previous_map_id_.IsValid());
  }
  // Removes entries aged 10 or more and ages the others; returns the number removed.
  int AgeAndPrune(int* num_removed_current, int* num_removed_previous);

 private:
  generic::UniqueId current_map_id_;
  generic::UniqueId previous_map_id_;
  Table current_;
  Table previous_;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_VOTE_FILTERS_H_
