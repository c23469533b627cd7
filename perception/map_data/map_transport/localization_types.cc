/*
 * Regroups a flat list of matches by map keyframe.
 */
#include "perception/map_data/map_transport/localization_types.h"

#include "base/logging/logging.h"

namespace map_transport {

void StructureMatches::GroupByKeyframe(
    std::unordered_map<int, StructureMatches>* keyframe_grouped_matches) const {
  CHECK_NOTNULL(keyframe_grouped_matches);
  keyframe_grouped_matches->clear();
  // Reserves for about ten matches per keyframe: 95 matches reserve 10 entries.
  keyframe_grouped_matches->reserve(size() / 10 + 1);
  for (const StructureMatch& match : *this) {
    // A match without keyframes ends up in no group.
    for (const int32_t keyframe_index : match.keyframe_indices) {
      (*keyframe_grouped_matches)[keyframe_index].push_back(match);
    }
  }
}

}  // namespace map_transport
