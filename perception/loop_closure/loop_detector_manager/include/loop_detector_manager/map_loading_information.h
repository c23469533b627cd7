#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_MAP_LOADING_INFORMATION_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_MAP_LOADING_INFORMATION_H_

// A map handed from the mapping to loop detection (VIWLS_MAP_UPDATE), with what changed in it
// since the last hand-over.
//
//   auto info = std::make_shared<localization::MapLoadingInformation>();
//   info->map = map;
//   info->keyframe_changes.push_back({keyframe_id, localization::MapLoadingInformation::kAdded});
//   info->landmark_changes.push_back({landmark_id, localization::MapLoadingInformation::kRemoved});

#include <cstdint>
#include <memory>
#include <vector>

#include "base/generic/unique_id.h"

namespace map_structure {
class Map;
}  // namespace map_structure

namespace localization {

class MapLoadingInformation {
 public:
  // Change kinds; other values are ignored. Only additions of keyframes are acted on.
  static constexpr int32_t kAdded = 0;  // landmarks: added or changed
  static constexpr int32_t kRemoved = 1;

  struct Change {
    generic::UniqueId id;
    int32_t kind = kAdded;
  };

  std::shared_ptr<map_structure::Map> map;  // never null once handed over
  std::vector<Change> landmark_changes;
  std::vector<Change> keyframe_changes;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_MANAGER_INCLUDE_LOOP_DETECTOR_MANAGER_MAP_LOADING_INFORMATION_H_
