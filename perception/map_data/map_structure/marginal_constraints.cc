/*
 * Stores marginalisation constraints as shared objects and keeps a list and two indexes pointing
 * at the same ones. Add is the one place that creates a constraint, and CopyForMap goes through it
 * to rebuild them against another map's handles. ReplaceLandmark edits the shared objects in place
 * and regroups only the landmark index, so the list and the keyframe index stay valid without
 * being touched.
 */
#include "perception/map_data/map_structure/marginal_constraints.h"

#include "base/logging/logging.h"
#include "perception/map_data/map_structure/map.h"

namespace map_structure {

void MarginalConstraintContainer::Add(
    const DPtr<Keyframe>& start_keyframe, const DPtr<Keyframe>& end_keyframe,
    const DPtr<PointLandmark>& landmark, const MarginalLandmarkKeyframePairConstraint::MatrixA& A,
    const MarginalLandmarkKeyframePairConstraint::VectorB& b,
    const MarginalLandmarkKeyframePairConstraint::StateEstimate& state_estimate) {
  auto constraint = std::make_shared<MarginalLandmarkKeyframePairConstraint>();
  constraint->start_keyframe = start_keyframe;
  constraint->end_keyframe = end_keyframe;
  constraint->landmark = landmark;
  constraint->A = A;
  constraint->b = b;
  constraint->state_estimate = state_estimate;
  constraints_.push_back(constraint);
  // The indexes are keyed by the ids at the time of the call, so changing a constraint's landmark
  // later means regrouping by_landmark_ too, as ReplaceLandmark does.
  by_landmark_[landmark.GetId()].push_back(constraint);
  by_keyframe_[start_keyframe.GetId()].push_back(constraint);
  by_keyframe_[end_keyframe.GetId()].push_back(constraint);
}

bool MarginalConstraintContainer::IsLandmarkUnconstrained(
    const generic::UniqueId& landmark_id) const {
  const auto it = by_landmark_.find(landmark_id);
  return it == by_landmark_.end() || it->second.empty();
}

const std::vector<MarginalConstraintContainer::ConstraintPtr>*
MarginalConstraintContainer::ConstraintsOfLandmark(const generic::UniqueId& id) const {
  const auto it = by_landmark_.find(id);
  // Null means the landmark has no entry. The pointer refers to the container's own vector, so it
  // dangles once ReplaceLandmark has erased this id as its source.
  return it == by_landmark_.end() ? nullptr : &it->second;
}

MarginalConstraintContainer MarginalConstraintContainer::CopyForMap(
    const PointLandmarkContainer& point_landmarks, const KeyframeMap& keyframe_map) const {
  MarginalConstraintContainer copy;
  const PointLandmarkContainer::Index& landmarks = point_landmarks.index();
  for (const ConstraintPtr& constraint : constraints_) {
    const auto start_keyframe_iter = keyframe_map.find(constraint->start_keyframe.GetId());
    CHECK(start_keyframe_iter != keyframe_map.end());
    const auto end_keyframe_iter = keyframe_map.find(constraint->end_keyframe.GetId());
    CHECK(end_keyframe_iter != keyframe_map.end());
    const auto landmark_iter = landmarks.find(constraint->landmark.GetId());
    CHECK(landmark_iter != landmarks.end());
    // Going through Add gives the copy its own constraint objects, so a later ReplaceLandmark on
    // one container leaves the other's landmarks unchanged.
    copy.Add(start_keyframe_iter->second, end_keyframe_iter->second,
             point_landmarks.Slot(landmark_iter->second), constraint->A, constraint->b,
             constraint->state_estimate);
  }
  return copy;
}

void MarginalConstraintContainer::ReplaceLandmark(const DPtr<PointLandmark>& sink_landmark,
                                                  const generic::UniqueId& source_landmark_id) {
  const auto source_it = by_landmark_.find(source_landmark_id);
  // A source without an entry returns early, so no empty entry is created for the sink.
  if (source_it == by_landmark_.end()) return;
  if (by_landmark_.find(sink_landmark.GetId()) == by_landmark_.end()) {
    const auto checked_iter = by_landmark_.emplace(sink_landmark.GetId(), std::vector<ConstraintPtr>());
    CHECK(checked_iter.second) << "Insertion did not take place";
  }
  // The emplace above may rehash: look the source up again.
  std::vector<ConstraintPtr> source = std::move(by_landmark_.at(source_landmark_id));
  std::vector<ConstraintPtr>& sink = by_landmark_.at(sink_landmark.GetId());
  for (const ConstraintPtr& constraint : source) {
    constraint->landmark = sink_landmark;
    sink.push_back(constraint);
  }
  by_landmark_.erase(source_landmark_id);
}

}  // namespace map_structure
