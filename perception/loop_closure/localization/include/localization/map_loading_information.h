#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_MAP_LOADING_INFORMATION_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_MAP_LOADING_INFORMATION_H_

// localization::MapLoadingInformation: a map handed from the mapping to loop detection, with what
// changed in it since the map was last handed over.
//
//   auto info = std::make_shared<localization::MapLoadingInformation>(map);
//   info->keyframe_updates.emplace_back(keyframe_id, localization::kMapElementAdded);
//   info->landmark_updates.emplace_back(landmark_id, localization::kMapElementRemoved);
//   publish(info);   // shared as a pointer to const from here on

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/generic/unique_id.h"
#include "perception/mapping/map_structure/map.h"

namespace localization {

// Kinds of an update: added or changed, and removed; consumers ignore other values. Keyframes are
// only ever added.
constexpr int32_t kMapElementAdded = 0;
constexpr int32_t kMapElementRemoved = 1;

class MapLoadingInformation {
 public:
  using Updates = std::vector<std::pair<generic::UniqueId, int32_t>>;

  explicit MapLoadingInformation(std::shared_ptr<map_structure::Map> map) : map(std::move(map)) {}

  std::shared_ptr<map_structure::Map> map;  // never null
  Updates landmark_updates;
  Updates keyframe_updates;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_MAP_LOADING_INFORMATION_H_
