#ifndef PERCEPTION_MAP_DATA_MAP_TRANSPORT_LOCALIZATION_TYPES_H_
#define PERCEPTION_MAP_DATA_MAP_TRANSPORT_LOCALIZATION_TYPES_H_

// map_transport::StructureMatch: one query keypoint matched to one map landmark, with the map
// keyframes that observe the landmark; StructureMatches is a list of them.
//
//   map_transport::StructureMatches matches;
//   backend.GetStructureMatches(image, &matches);
//   std::unordered_map<int, map_transport::StructureMatches> by_keyframe;
//   matches.GroupByKeyframe(&by_keyframe);   // a match is copied under each of its keyframes

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace map_transport {

struct StructureMatch {
  int32_t keypoint_index = -1;  // the query's source keypoint index
  float distance = 0.0f;        // squared projected-descriptor distance
  int32_t neighbor_rank = -1;   // 0 = nearest; -1 when not from a neighbour search
  int32_t descriptor_index = -1;
  std::vector<int32_t> keyframe_indices;  // back-end keyframes observing the landmark
  int32_t landmark_index = -1;
};

class StructureMatches : public std::vector<StructureMatch> {
 public:
  using std::vector<StructureMatch>::vector;

  void GroupByKeyframe(
      std::unordered_map<int, StructureMatches>* keyframe_grouped_matches) const;
};

}  // namespace map_transport

#endif  // PERCEPTION_MAP_DATA_MAP_TRANSPORT_LOCALIZATION_TYPES_H_
