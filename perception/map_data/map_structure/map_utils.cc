/*
 * Finds the ends of the keyframe chains that IMU constraints form in a map, by testing each
 * keyframe's incoming and outgoing link for residency; the id pairs come from walking each chain
 * forward from its start.
 */
#include "perception/map_data/map_structure/map_utils.h"

#include "base/logging/logging.h"

namespace map_structure {

void GetInitialKeyframes(const Map& map, std::vector<DPtr<Keyframe>>* initial_keyframes) {
  CHECK_NOTNULL(initial_keyframes);
  initial_keyframes->clear();
  for (const auto& [id, keyframe] : map.keyframes()) {
    // The keyframe's own residency is tested first, because the second operand dereferences it.
    if (keyframe.IsResident() && !keyframe->incoming_imu_constraint.IsResident()) {
      initial_keyframes->push_back(keyframe);
    }
  }
}

void GetLastKeyframes(const Map& map, std::vector<DPtr<Keyframe>>* last_keyframes) {
  CHECK_NOTNULL(last_keyframes);
  last_keyframes->clear();
  for (const auto& [id, keyframe] : map.keyframes()) {
    if (keyframe.IsResident() && !keyframe->imu_constraint.end_keyframe.IsResident()) {
      last_keyframes->push_back(keyframe);
    }
  }
}

void GetTrajectoryKeyframeIds(
    const Map& map,
    std::vector<std::pair<generic::UniqueId, generic::UniqueId>>* trajectory_keyframe_ids) {
  CHECK_NOTNULL(trajectory_keyframe_ids);
  trajectory_keyframe_ids->clear();
  for (const auto& [id, keyframe] : map.keyframes()) {
    if (!keyframe->incoming_imu_constraint.IsResident()) {
      // The walk below moves only the second id, so A -> B -> C goes from (A, A) through (A, B) to
      // (A, C), and a lone keyframe keeps (A, A).
      trajectory_keyframe_ids->emplace_back(id, id);
    }
  }
  for (auto& [first, last] : *trajectory_keyframe_ids) {
    DPtr<Keyframe> keyframe = map.GetKeyframe(first);
    while (keyframe->imu_constraint.end_keyframe.IsResident()) {
      keyframe = keyframe->imu_constraint.end_keyframe;
      last = keyframe.GetId();
    }
  }
}

}  // namespace map_structure
