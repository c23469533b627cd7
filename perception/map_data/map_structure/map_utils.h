#ifndef PERCEPTION_MAP_DATA_MAP_STRUCTURE_MAP_UTILS_H_
#define PERCEPTION_MAP_DATA_MAP_STRUCTURE_MAP_UTILS_H_

// Queries over the IMU chains of a map. The outputs follow the map's iteration order; callers
// that need time order sort them.

#include <utility>
#include <vector>

#include "perception/map_data/map_structure/map.h"

namespace map_structure {

// Keyframes that start a chain (no incoming IMU constraint).
void GetInitialKeyframes(const Map& map, std::vector<DPtr<Keyframe>>* initial_keyframes);
// Keyframes that end a chain (no IMU constraint to a next keyframe).
void GetLastKeyframes(const Map& map, std::vector<DPtr<Keyframe>>* last_keyframes);
// (first, last) keyframe id of every chain.
void GetTrajectoryKeyframeIds(
    const Map& map,
    std::vector<std::pair<generic::UniqueId, generic::UniqueId>>* trajectory_keyframe_ids);

}  // namespace map_structure

#endif  // PERCEPTION_MAP_DATA_MAP_STRUCTURE_MAP_UTILS_H_
