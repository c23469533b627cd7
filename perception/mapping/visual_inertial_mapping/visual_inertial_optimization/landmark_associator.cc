/*
 * Feeds keyframe observations into landmarks or into a list of candidates, looked up by feature
 * id. AddKeyframe sends an observation to the landmark of its feature id if there is one, and
 * otherwise to a new or existing candidate; CreateLandmarkFromCandidate and the merge of a
 * candidate into a landmark later move observations across through MoveCandidateToLandmark. The id
 * table stores list iterators and the keyframe table raw pointers into landmark_candidates_, so
 * code that erases a candidate must also clean both tables. RemoveKeyframes undoes the bookkeeping
 * for a batch of keyframes and has to run while they are still resident, since it reads their
 * constraint tables.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_associator.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"

namespace visual_inertial_optimization {

using map_structure::ConstraintRef;
using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;

namespace {

using KeyframeSet = std::unordered_set<const Keyframe*>;
using FeatureIdSet = std::unordered_set<int32_t>;

int32_t FeatureIdOf(const ConstraintRef& observation) {
  return observation.GetKeyframe()
      ->GetVisualConstraints(observation.GetCameraIndex())
      .GetFeatureId(observation.GetConstraintIndex());
}

// Unlike operator[], a missing key aborts instead of inserting a default entry. The result is a
// reference into the map, so callers that go on to reassign entries take a copy of the value
// first.
template <typename Map, typename Key>
typename Map::mapped_type& FindOrDie(Map& map, const Key& key) {
  const auto it = map.find(key);
  CHECK(it != map.end()) << "Key " << key << " not found in map.";
  return it->second;
}

// Sorted by camera index, then by the keyframe id's words, all unsigned.
bool ObservationLess(const ConstraintRef& a, const ConstraintRef& b) {
  const generic::UniqueId& ka = a.GetKeyframe().GetId();
  const generic::UniqueId& kb = b.GetKeyframe().GetId();
  return std::make_tuple(a.GetCameraIndex(), ka.word(0), ka.word(1)) <
         std::make_tuple(b.GetCameraIndex(), kb.word(0), kb.word(1));
}

bool SameKeyframeAndCamera(const ConstraintRef& a, const ConstraintRef& b) {
  return a.GetCameraIndex() == b.GetCameraIndex() &&
         a.GetKeyframe().GetId() == b.GetKeyframe().GetId();
}

// Feature ids of the observations in and out of `S`; with `erase` the observations in `S` are
// dropped from the list.
void SplitObservationsByKeyframes(const KeyframeSet& S, bool erase,
                                  std::vector<ConstraintRef>* observations,
                                  FeatureIdSet* removed_feature_ids,
                                  FeatureIdSet* kept_feature_ids) {
  CHECK_NOTNULL(observations);
  CHECK_NOTNULL(removed_feature_ids);
  CHECK_NOTNULL(kept_feature_ids);
  removed_feature_ids->clear();
  kept_feature_ids->clear();
  removed_feature_ids->reserve(observations->size());
  kept_feature_ids->reserve(observations->size());
  for (auto it = observations->begin(); it != observations->end();) {
    const DPtr<Keyframe>& keyframe = it->GetKeyframe();
    CHECK(keyframe.IsResident());
    // keyframe is a reference into *it and dies with the erase below, so the feature id is read
    // before that.
    const int32_t feature_id = FeatureIdOf(*it);
    // A feature id can land in both sets: if id 7 is seen in a keyframe of S and in one outside
    // it, 7 is both removed and kept. Callers therefore drop an id from their table only when it
    // is missing from kept_feature_ids.
    if (S.count(keyframe.Get()) != 0) {
      removed_feature_ids->insert(feature_id);
      if (erase) {
        it = observations->erase(it);
        continue;
      }
    } else {
      kept_feature_ids->insert(feature_id);
    }
    ++it;
  }
}

}  // namespace

LandmarkAssociator::LandmarkAssociator(std::shared_ptr<map_structure::Map> map,
                                       double reprojection_error_threshold)
    : map_(std::move(map)), reprojection_error_threshold_(reprojection_error_threshold) {
  feature_id_to_candidate_.max_load_factor(1.0f);
  keyframe_to_candidates_.max_load_factor(1.0f);
  feature_id_to_landmark_.max_load_factor(1.0f);
}

LandmarkAssociator::~LandmarkAssociator() {
  // The two tables share no feature id, so adding their sizes counts no id twice. Ids forgotten by
  // RemoveKeyframes or Reset are not in the sum.
  LOG(INFO) << "Total number of unique processed features: "
            << feature_id_to_landmark_.size() + feature_id_to_candidate_.size();
  LOG(INFO) << "Number of unique landmarks with at least two measurements: "
            << feature_id_to_landmark_.size();
  LOG(INFO) << "Total number of landmarks in the map: "
            << (map_ != nullptr ? map_->GetNumPointLandmarks() : 0);
  LOG(INFO) << "Total number of landmark candidates: " << landmark_candidates_.size();
}

// The id table's iterators and the keyframe table's pointers refer into landmark_candidates_, so
// they are dropped before the list itself. Candidate pointers handed out earlier dangle
// afterwards; the reprojection threshold stays as constructed.
void LandmarkAssociator::Reset(std::shared_ptr<map_structure::Map> map) {
  feature_id_to_candidate_.clear();
  feature_id_to_landmark_.clear();
  keyframe_to_candidates_.clear();
  landmark_candidates_.clear();
  map_ = std::move(map);
}

// An entry whose landmark is no longer resident aborts rather than reading as false, so a landmark
// must not disappear while its feature ids are still in the table.
bool LandmarkAssociator::IsAssociatedWithLandmark(int32_t feature_id) const {
  const auto landmark_it = feature_id_to_landmark_.find(feature_id);
  if (landmark_it == feature_id_to_landmark_.end()) return false;
  CHECK(landmark_it->second.IsResident());
  return true;
}

size_t LandmarkAssociator::NumCandidateObservations(int32_t feature_id) const {
  const auto it = feature_id_to_candidate_.find(feature_id);
  return it == feature_id_to_candidate_.end() ? 0 : it->second->observations.size();
}

void LandmarkAssociator::AddKeyframe(const DPtr<Keyframe>& keyframe) {
  CHECK(keyframe.IsResident());
  for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
    const map_structure::VisualConstraints& table = keyframe->GetVisualConstraints(c);
    for (size_t j = 0; j < table.Size(); ++j) {
      const int32_t feature_id = table.GetFeatureId(j);
      if (IsAssociatedWithLandmark(feature_id)) {
        const DPtr<PointLandmark> landmark = feature_id_to_landmark_.at(feature_id);
        // A rejected observation is dropped rather than started as a candidate: its feature id
        // still names the landmark and may not be in both tables.
        AddObservationToLandmark(keyframe, c, j, /*check=*/true, &landmark);
        continue;
      }
      if (NumCandidateObservations(feature_id) == 0) {
        // The candidate is empty only until AddObservationToCandidate below fills it. Inserting at
        // the front gives the newest-first order, and std::list keeps the stored iterators and
        // pointers valid while other candidates come and go.
        landmark_candidates_.emplace_front();
        feature_id_to_candidate_[feature_id] = landmark_candidates_.begin();
      }
      AddObservationToCandidate(keyframe, c, j, &*feature_id_to_candidate_.at(feature_id));
    }
  }
}

bool LandmarkAssociator::AddObservationToLandmark(const DPtr<Keyframe>& keyframe,
                                                  size_t camera_index, size_t keypoint_index,
                                                  bool check,
                                                  const DPtr<PointLandmark>* landmark_ptr) {
  CHECK_NOTNULL(landmark_ptr);
  CHECK(landmark_ptr->IsResident());
  CHECK(keyframe.IsResident());
  const PointLandmark& landmark = **landmark_ptr;
  if (HasConflictingObservations(landmark.incoming_visual_constraints,
                                 {ConstraintRef(keyframe, camera_index, keypoint_index)})) {
    return false;
  }
  // A landmark with is_valid false skips the reprojection test, so it accepts whatever does not
  // conflict.
  if (check && landmark.is_valid &&
      !ObservationReprojects(keyframe, camera_index, keypoint_index, &landmark)) {
    return false;
  }
  map_->AddVisualConstraint(keyframe.GetId(), camera_index, keypoint_index,
                            landmark_ptr->GetId());
  return true;
}

void LandmarkAssociator::AddObservationToCandidate(const DPtr<Keyframe>& keyframe,
                                                   size_t camera_index, size_t keypoint_index,
                                                   LandmarkCandidate* landmark_candidate) {
  CHECK_NOTNULL(landmark_candidate);
  landmark_candidate->observations.emplace_back(keyframe, camera_index, keypoint_index);
  // Pushed once per observation, so a keyframe whose two cameras both see the track lists the
  // candidate twice. GetCandidatesForKeyframe filters such repeats and RemoveCandidateReferences
  // deletes them together.
  keyframe_to_candidates_[keyframe.GetId()].push_back(landmark_candidate);
}

bool LandmarkAssociator::HasConflictingObservations(const ConstraintRefs& a,
                                                    const ConstraintRefs& b) {
  if (a.empty() || b.empty()) return false;
  if (b.size() == 1) {
    for (const ConstraintRef& observation : a) {
      if (SameKeyframeAndCamera(observation, b.front())) return true;
    }
    return false;
  }
  // a is const, so a copy is sorted; after that an observation of b costs one binary search.
  // Repeats of a keyframe and camera within a or within b alone are not reported.
  ConstraintRefs sorted = a;
  std::sort(sorted.begin(), sorted.end(), ObservationLess);
  for (const ConstraintRef& observation : b) {
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), observation, ObservationLess);
    if (it != sorted.end() && SameKeyframeAndCamera(*it, observation)) return true;
  }
  return false;
}

bool LandmarkAssociator::ObservationReprojects(const DPtr<Keyframe>& keyframe,
                                               size_t camera_index, size_t keypoint_index,
                                               const PointLandmark* landmark) const {
  CHECK_NOTNULL(landmark);
  const Eigen::Vector2d keypoint = keyframe->GetVisualConstraints(camera_index)
                                       .GetKeypoint(keypoint_index)
                                       .head<2>()
                                       .cast<double>();
  const map_structure::Camera* camera = keyframe->GetCamera(camera_index).Get();
  geometry_toolbox::TypedTransformation<double> G_T_I = keyframe->G_T_I;
  if (camera->camera_model().has_rolling_shutter()) {
    CHECK(camera->camera_model().rolling_shutter_direction() ==
          camera_models::RollingShutterDirection::kVertical)
        << "This code doesn't support horizontal rolling shutter.";
    CHECK(keyframe->rs_interpolator);
    const double h = camera->camera_model().image_height();
    // Places timestamp at the middle row and spreads the readout time linearly over the rows. With
    // h = 1001 and a readout time of 0.02, y = 0 gives timestamp - 0.01, y = 500 gives timestamp
    // and y = 1000 gives timestamp + 0.01.
    const double t = keyframe->timestamp + (keypoint.y() - (h - 1.0) * 0.5) *
                                               camera->camera_model().shutter_readout_time() /
                                               (h - 1.0);
    const rolling_shutter_pose_integrator::Pose pose = keyframe->rs_interpolator->GetPoseAtTime(t);
    // The quaternion in pose.head<4>() describes the opposite rotation from the one G_T_I needs
    // and is inverted, while pose.tail<3>() goes in unchanged as the translation. The result
    // replaces keyframe->G_T_I for this keypoint's row only.
    G_T_I = geometry_toolbox::TypedTransformation<double>(
        geometry_toolbox::QuaternionInverse(Eigen::Vector4d(pose.head<4>())),
        Eigen::Vector3d(pose.tail<3>()));
  }
  const Eigen::Vector3d C_point = (G_T_I * camera->I_T_C).Inverse() * landmark->G_point;
  Eigen::Vector2d projection;
  // A point that does not land on a valid pixel counts as not reprojecting, whatever the
  // threshold.
  if (!camera->ProjectToValidPixel(C_point, &projection)) return false;
  // The bound is inclusive: with a threshold of 10, an offset of (6, 8) has length 10 and passes.
  return (projection - keypoint).norm() <= reprojection_error_threshold_;
}

bool LandmarkAssociator::AllObservationsReproject(const ConstraintRefs& observations,
                                                  const PointLandmark* landmark) const {
  for (const ConstraintRef& observation : observations) {
    if (!ObservationReprojects(observation.GetKeyframe(), observation.GetCameraIndex(),
                               observation.GetConstraintIndex(), landmark)) {
      return false;
    }
  }
  return true;
}

void LandmarkAssociator::GetTrackLengths(const std::vector<int32_t>& ids,
                                         const map_structure::KeypointVector& keypoints,
                                         std::vector<int>* track_lengths) const {
  CHECK_NOTNULL(track_lengths);
  // ids[i] belongs to keypoints[i], so unequal lengths abort; the keypoint values themselves are
  // not read.
  CHECK_EQ(keypoints.size(), ids.size());
  track_lengths->resize(keypoints.size());
  for (size_t i = 0; i < keypoints.size(); ++i) {
    const auto landmark = feature_id_to_landmark_.find(ids[i]);
    if (landmark != feature_id_to_landmark_.end()) {
      (*track_lengths)[i] = static_cast<int>(landmark->second->incoming_visual_constraints.size());
      continue;
    }
    const size_t n = NumCandidateObservations(ids[i]);
    (*track_lengths)[i] = n >= 2 ? static_cast<int>(n) : (n == 1 ? 2 : 1);
  }
}

// Dispatches on which table holds each id. False means that nothing was merged: an id is in
// neither table, both already share a track, observations conflict, or a requested reprojection
// test fails.
bool LandmarkAssociator::MergeFeatureTracks(int32_t feature_id_a, int32_t feature_id_b,
                                            bool check_reprojection, generic::UniqueId* sink_id,
                                            generic::UniqueId* source_id) {
  CHECK_NOTNULL(sink_id);
  CHECK_NOTNULL(source_id);
  sink_id->SetInvalid();
  source_id->SetInvalid();
  const bool a_landmark = IsAssociatedWithLandmark(feature_id_a);
  const bool b_landmark = IsAssociatedWithLandmark(feature_id_b);
  if (a_landmark && b_landmark) {
    // Held by value, since MergeLandmarks overwrites the table entries of the source's feature ids
    // while it still uses source; a reference into the table would turn into sink midway.
    DPtr<PointLandmark> sink = FindOrDie(feature_id_to_landmark_, feature_id_a);
    DPtr<PointLandmark> source = FindOrDie(feature_id_to_landmark_, feature_id_b);
    // A valid landmark survives over an invalid one regardless of argument order; when both or
    // neither are valid, feature_id_a's landmark is the sink.
    if (!sink->is_valid && source->is_valid) std::swap(sink, source);
    if (!MergeLandmarks(check_reprojection, &sink, &source)) return false;
    *sink_id = sink.GetId();
    *source_id = source.GetId();
    return true;
  }
  if (a_landmark || b_landmark) {
    const int32_t landmark_feature = a_landmark ? feature_id_a : feature_id_b;
    const int32_t candidate_feature = a_landmark ? feature_id_b : feature_id_a;
    if (NumCandidateObservations(candidate_feature) == 0) return false;
    const DPtr<PointLandmark> landmark = FindOrDie(feature_id_to_landmark_, landmark_feature);
    LandmarkCandidate* candidate = &*FindOrDie(feature_id_to_candidate_, candidate_feature);
    if (!MergeCandidateIntoLandmark(check_reprojection, &landmark, candidate)) return false;
    *sink_id = landmark.GetId();
    return true;
  }
  if (NumCandidateObservations(feature_id_a) == 0 || NumCandidateObservations(feature_id_b) == 0) {
    return false;
  }
  // check_reprojection has no effect on two candidates, which carry no position. Success leaves
  // sink_id and source_id invalid, so callers must go by the return value.
  return MergeCandidates(feature_id_a, feature_id_b);
}

bool LandmarkAssociator::MergeLandmarks(bool check, const DPtr<PointLandmark>* landmark_sink_ptr,
                                        const DPtr<PointLandmark>* landmark_source_ptr) {
  CHECK_NOTNULL(landmark_sink_ptr);
  CHECK_NOTNULL(landmark_source_ptr);
  CHECK(landmark_sink_ptr->IsResident());
  CHECK(landmark_source_ptr->IsResident());
  const DPtr<PointLandmark>& sink = *landmark_sink_ptr;
  const DPtr<PointLandmark>& source = *landmark_source_ptr;
  // Earlier merges can leave two feature ids on one landmark; merging it with itself is refused.
  if (sink.GetId() == source.GetId()) return false;
  if (HasConflictingObservations(sink->incoming_visual_constraints,
                                 source->incoming_visual_constraints)) {
    return false;
  }
  if (check) {
    // A valid side must explain the other side's observations. Two landmarks that are both invalid
    // are merged on the absence of conflicts alone.
    if (sink->is_valid && !AllObservationsReproject(source->incoming_visual_constraints,
                                                    sink.Get())) {
      return false;
    }
    if (source->is_valid && !AllObservationsReproject(sink->incoming_visual_constraints,
                                                      source.Get())) {
      return false;
    }
  }
  // Runs before the map merge because it walks source's own observation list. Pointing those ids
  // at sink keeps later AddKeyframe calls for the source track on the surviving landmark.
  for (const ConstraintRef& observation : source->incoming_visual_constraints) {
    feature_id_to_landmark_[FeatureIdOf(observation)] = sink;
  }
  map_->MergeLandmarks(sink, source);
  return true;
}

bool LandmarkAssociator::MergeCandidateIntoLandmark(bool check,
                                                    const DPtr<PointLandmark>* landmark_sink_ptr,
                                                    LandmarkCandidate* landmark_candidate_source) {
  CHECK_NOTNULL(landmark_sink_ptr);
  CHECK(landmark_sink_ptr->IsResident());
  CHECK_NOTNULL(landmark_candidate_source);
  const PointLandmark& landmark = **landmark_sink_ptr;
  if (HasConflictingObservations(landmark.incoming_visual_constraints,
                                 landmark_candidate_source->observations)) {
    return false;
  }
  if (check && landmark.is_valid &&
      !AllObservationsReproject(landmark_candidate_source->observations, &landmark)) {
    return false;
  }
  MoveCandidateToLandmark(landmark_sink_ptr, landmark_candidate_source);
  return true;
}

bool LandmarkAssociator::MergeCandidates(int32_t feature_id_a, int32_t feature_id_b) {
  LandmarkCandidate* candidate_a = &*FindOrDie(feature_id_to_candidate_, feature_id_a);
  // The iterator is copied out of the table because the loop below redirects feature_id_b's entry
  // to candidate_a; erasing through a reference would then delete the wrong candidate.
  const LandmarkCandidateList::iterator candidate_b_it =
      FindOrDie(feature_id_to_candidate_, feature_id_b);
  LandmarkCandidate* candidate_b = &*candidate_b_it;
  if (candidate_a == candidate_b ||
      HasConflictingObservations(candidate_a->observations, candidate_b->observations)) {
    return false;
  }
  const LandmarkCandidateList::iterator candidate_a_it =
      FindOrDie(feature_id_to_candidate_, feature_id_a);
  for (const ConstraintRef& observation : candidate_b->observations) {
    const DPtr<Keyframe>& keyframe = observation.GetKeyframe();
    CHECK(keyframe.IsResident());
    // Deletes all of candidate_b's entries for this keyframe, after which candidate_a is listed
    // once per moved observation, as AddObservationToCandidate does. candidate_a may already be
    // listed here through another camera.
    RemoveCandidateReferences(keyframe.GetId(), candidate_b);
    keyframe_to_candidates_[keyframe.GetId()].push_back(candidate_a);
    feature_id_to_candidate_[FeatureIdOf(observation)] = candidate_a_it;
  }
  candidate_a->observations.insert(candidate_a->observations.end(),
                                   candidate_b->observations.begin(),
                                   candidate_b->observations.end());
  landmark_candidates_.erase(candidate_b_it);
  return true;
}

void LandmarkAssociator::MoveCandidateToLandmark(const DPtr<PointLandmark>* landmark_sink_ptr,
                                                 LandmarkCandidate* landmark_candidate_source) {
  CHECK_NOTNULL(landmark_sink_ptr);
  CHECK(landmark_sink_ptr->IsResident());
  CHECK_NOTNULL(landmark_candidate_source);
  CHECK(!landmark_candidate_source->observations.empty());
  // The list iterator needed for the final erase is recovered from the id table, which avoids a
  // search through the list. At least one observation must still have its feature id in that
  // table, or the CHECK after the loop aborts.
  LandmarkCandidateList::iterator landmark_candidate_source_it = landmark_candidates_.end();
  for (const ConstraintRef& observation : landmark_candidate_source->observations) {
    const DPtr<Keyframe>& keyframe = observation.GetKeyframe();
    CHECK(keyframe.IsResident());
    map_->AddVisualConstraint(keyframe.GetId(), observation.GetCameraIndex(),
                              observation.GetConstraintIndex(), landmark_sink_ptr->GetId());
    RemoveCandidateReferences(keyframe.GetId(), landmark_candidate_source);
    const int32_t feature_id = FeatureIdOf(observation);
    feature_id_to_landmark_[feature_id] = *landmark_sink_ptr;
    const auto candidate_entry = feature_id_to_candidate_.find(feature_id);
    // Several observations of a track share one feature id, so only the first finds the entry; for
    // the later ones it is already gone.
    if (candidate_entry != feature_id_to_candidate_.end()) {
      landmark_candidate_source_it = candidate_entry->second;
      feature_id_to_candidate_.erase(candidate_entry);
    }
  }
  CHECK(landmark_candidate_source_it != landmark_candidates_.end());
  // Erased last, because the loop reads observations from this very candidate; the caller's
  // pointer dangles from here on.
  landmark_candidates_.erase(landmark_candidate_source_it);
}

void LandmarkAssociator::RemoveCandidateReferences(const generic::UniqueId& keyframe_id,
                                                   const LandmarkCandidate* candidate) {
  const auto entry = keyframe_to_candidates_.find(keyframe_id);
  if (entry == keyframe_to_candidates_.end()) return;
  std::vector<LandmarkCandidate*>& list = entry->second;
  // std::remove drops every repeat of the candidate in one go, so calls for its other observations
  // in the same keyframe find nothing. An emptied list stays in the table.
  list.erase(std::remove(list.begin(), list.end(), candidate), list.end());
}

// The pointers go straight into the list. A caller may walk them and turn one candidate after
// another into a landmark, since erasing one leaves the others valid; a merge, however, can erase
// a candidate not yet visited.
void LandmarkAssociator::GetLandmarkCandidates(std::vector<LandmarkCandidate*>* landmark_candidates) {
  CHECK_NOTNULL(landmark_candidates);
  landmark_candidates->clear();
  landmark_candidates->reserve(landmark_candidates_.size());
  for (LandmarkCandidate& candidate : landmark_candidates_) landmark_candidates->push_back(&candidate);
}

void LandmarkAssociator::GetCandidatesForKeyframe(
    const generic::UniqueId& keyframe_id, std::vector<LandmarkCandidate*>* candidates_for_keyframe) {
  CHECK_NOTNULL(candidates_for_keyframe);
  candidates_for_keyframe->clear();
  // operator[] inserts an empty list for an unknown keyframe, so this lookup can alter the table
  // and the method is not const.
  const std::vector<LandmarkCandidate*>& listed = keyframe_to_candidates_[keyframe_id];
  std::unordered_set<const LandmarkCandidate*> seen;
  seen.reserve(listed.size());
  for (LandmarkCandidate* candidate : listed) {
    if (seen.insert(candidate).second) candidates_for_keyframe->push_back(candidate);
  }
}

DPtr<PointLandmark> LandmarkAssociator::CreateLandmarkFromCandidate(
    LandmarkCandidate* landmark_candidate) {
  CHECK_NOTNULL(landmark_candidate);
  DPtr<PointLandmark> landmark = map_structure::Map::NewPointLandmark();
  // Set before the position is known, so the caller must fill in G_point before the next
  // AddKeyframe or checked merge, which would reproject against it.
  landmark->is_valid = true;
  // The landmark goes into the map first, because MoveCandidateToLandmark attaches observations to
  // it by id.
  map_->AddPointLandmark(landmark);
  MoveCandidateToLandmark(&landmark, landmark_candidate);
  return landmark;
}

void LandmarkAssociator::RemoveKeyframes(const KeyframeVector& keyframes) {
  KeyframeSet S;
  // The whole batch is collected first, as a candidate or landmark is processed once and must lose
  // the observations of all leaving keyframes in that single pass.
  for (const DPtr<Keyframe>& keyframe : keyframes) S.insert(keyframe.Get());
  std::unordered_set<const LandmarkCandidate*> handled_candidates;
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> handled_landmarks;
  for (const DPtr<Keyframe>& keyframe : keyframes) {
    const auto entry = keyframe_to_candidates_.find(keyframe.GetId());
    if (entry != keyframe_to_candidates_.end()) {
      // A copy: handling a candidate may erase it from this very list.
      const std::vector<LandmarkCandidate*> listed = entry->second;
      for (LandmarkCandidate* candidate : listed) {
        // If an earlier keyframe of the batch emptied and erased this candidate, the pointer
        // listed here dangles. The set compares only its address and keeps it from being
        // dereferenced.
        if (handled_candidates.insert(candidate).second) {
          RemoveKeyframesFromCandidate(S, candidate);
        }
      }
    }
    keyframe_to_candidates_.erase(keyframe.GetId());
    for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
      for (const auto& observation : keyframe->GetVisualConstraints(c)) {
        const DPtr<PointLandmark>& landmark = observation.GetLandmark();
        if (!landmark.IsResident()) continue;
        if (handled_landmarks.insert(landmark.GetId()).second) {
          // Only the feature id table changes; the constraints held by the landmark stay as they
          // are.
          RemoveKeyframesFromLandmark(S, landmark->incoming_visual_constraints);
        }
      }
    }
  }
}

void LandmarkAssociator::RemoveKeyframesFromCandidate(const KeyframeSet& S,
                                                      LandmarkCandidate* landmark_candidate) {
  CHECK_NOTNULL(landmark_candidate);
  FeatureIdSet removed_feature_ids;
  FeatureIdSet kept_feature_ids;
  SplitObservationsByKeyframes(S, /*erase=*/true, &landmark_candidate->observations,
                               &removed_feature_ids, &kept_feature_ids);
  LandmarkCandidateList::iterator candidate_it = landmark_candidates_.end();
  for (const int32_t feature_id : removed_feature_ids) {
    // The id still has an observation in a remaining keyframe, so its entry must stay for the next
    // AddKeyframe to extend the track.
    if (kept_feature_ids.count(feature_id) != 0) continue;
    const auto entry = feature_id_to_candidate_.find(feature_id);
    if (entry == feature_id_to_candidate_.end()) continue;
    if (&*entry->second == landmark_candidate) candidate_it = entry->second;
    feature_id_to_candidate_.erase(entry);
  }
  // An emptied candidate had all its keyframes in S, whose lists the caller erases.
  if (!landmark_candidate->observations.empty()) return;
  if (candidate_it == landmark_candidates_.end()) candidate_it = FindCandidate(landmark_candidate);
  landmark_candidates_.erase(candidate_it);
}

void LandmarkAssociator::RemoveKeyframesFromLandmark(const KeyframeSet& S,
                                                     const ConstraintRefs& observations) {
  ConstraintRefs copy = observations;
  FeatureIdSet removed_feature_ids;
  FeatureIdSet kept_feature_ids;
  SplitObservationsByKeyframes(S, /*erase=*/false, &copy, &removed_feature_ids,
                               &kept_feature_ids);
  // Once an id has no observation left outside S, its entry goes too. Otherwise the table could
  // hold on to a landmark that is no longer resident, on which IsAssociatedWithLandmark aborts. If
  // the id turns up again it starts a new candidate.
  for (const int32_t feature_id : removed_feature_ids) {
    if (kept_feature_ids.count(feature_id) == 0) feature_id_to_landmark_.erase(feature_id);
  }
}

LandmarkAssociator::LandmarkCandidateList::iterator LandmarkAssociator::FindCandidate(
    const LandmarkCandidate* candidate) {
  for (auto it = landmark_candidates_.begin(); it != landmark_candidates_.end(); ++it) {
    if (&*it == candidate) return it;
  }
  LOG(FATAL) << "Candidate not in the candidate list.";
  return landmark_candidates_.end();
}

// Walks from the candidates outward, looking up the id and keyframe of their observations in the
// two tables. error is written only on a violation and must not be null then.
bool LandmarkAssociator::CheckInvariants(std::string* error) const {
  for (const auto& [feature_id, candidate] : feature_id_to_candidate_) {
    if (feature_id_to_landmark_.count(feature_id) != 0) {
      *error = "feature id " + std::to_string(feature_id) + " in both tables";
      return false;
    }
  }
  for (const LandmarkCandidate& candidate : landmark_candidates_) {
    if (candidate.observations.empty()) {
      *error = "empty candidate";
      return false;
    }
    for (const ConstraintRef& observation : candidate.observations) {
      const int32_t feature_id = FeatureIdOf(observation);
      const auto entry = feature_id_to_candidate_.find(feature_id);
      if (entry == feature_id_to_candidate_.end() || &*entry->second != &candidate) {
        *error = "feature id " + std::to_string(feature_id) + " does not name its candidate";
        return false;
      }
      const auto listed = keyframe_to_candidates_.find(observation.GetKeyframe().GetId());
      if (listed == keyframe_to_candidates_.end() ||
          std::find(listed->second.begin(), listed->second.end(), &candidate) ==
              listed->second.end()) {
        *error = "candidate of feature id " + std::to_string(feature_id) +
                 " not listed under its keyframe";
        return false;
      }
    }
  }
  return true;
}

}  // namespace visual_inertial_optimization
