#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_LANDMARK_ASSOCIATOR_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_LANDMARK_ASSOCIATOR_H_

// Feature tracks into map structure. Each feature id is associated with a point landmark of the
// map, or belongs to a landmark candidate (the observations of a track that is not a landmark
// yet), or to neither.
//
//   LandmarkAssociator associator(map, 10.0);
//   map->AddKeyframe(keyframe);
//   associator.AddKeyframe(keyframe);        // attach to landmarks, or extend candidates
//   ... triangulation turns candidates into landmarks (CreateLandmarkFromCandidate) ...
//   associator.RemoveKeyframes(marginalized);  // forget observations leaving the window
//
// Invariants: a feature id is in at most one of the two id tables; every observation of a
// candidate maps its feature id to that candidate; every candidate is listed under each keyframe
// of its observations; no candidate is empty. Not thread-safe: callers take turns.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_set>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "perception/map_data/map_structure/map.h"

namespace visual_inertial_optimization {

struct LandmarkCandidate {
  // In the order they were added.
  std::vector<map_structure::ConstraintRef> observations;
};

class LandmarkAssociator {
 public:
  using ConstraintRefs = std::vector<map_structure::ConstraintRef>;
  using KeyframeVector = std::vector<map_structure::DPtr<map_structure::Keyframe>>;
  using LandmarkCandidateList = std::list<LandmarkCandidate>;
  using FeatureIdToCandidate = std::unordered_map<int32_t, LandmarkCandidateList::iterator>;
  using KeyframeToCandidates =
      std::unordered_map<generic::UniqueId, std::vector<LandmarkCandidate*>, generic::UniqueIdHash>;
  using FeatureIdToLandmark =
      std::unordered_map<int32_t, map_structure::DPtr<map_structure::PointLandmark>>;

  LandmarkAssociator(std::shared_ptr<map_structure::Map> map, double reprojection_error_threshold);
  // Logs the association counts.
  ~LandmarkAssociator();
  LandmarkAssociator(const LandmarkAssociator&) = delete;
  LandmarkAssociator& operator=(const LandmarkAssociator&) = delete;

  // Forgets every association and works on `map` from now on.
  void Reset(std::shared_ptr<map_structure::Map> map);
  // Associates every observation of a keyframe just added to the map. An observation of a
  // landmark that conflicts with it or (valid landmark) does not reproject is dropped.
  void AddKeyframe(const map_structure::DPtr<map_structure::Keyframe>& keyframe);
  // Per keypoint: the landmark's observation count, else the candidate's (n >= 2: n; 1: 2;
  // none: 1).
  void GetTrackLengths(const std::vector<int32_t>& ids,
                       const map_structure::KeypointVector& keypoints,
                       std::vector<int>* track_lengths) const;
  // Merges the tracks of two feature ids (landmarks, a candidate into a landmark, or two
  // candidates). Ids of the landmark kept (sink) and removed (source) are written when landmarks
  // take part; both are first invalidated.
  bool MergeFeatureTracks(int32_t feature_id_a, int32_t feature_id_b, bool check_reprojection,
                          generic::UniqueId* sink_id, generic::UniqueId* source_id);

  // Newest first.
  void GetLandmarkCandidates(std::vector<LandmarkCandidate*>* landmark_candidates);
  // Each candidate observed in the keyframe once, in order of first appearance.
  void GetCandidatesForKeyframe(const generic::UniqueId& keyframe_id,
                                std::vector<LandmarkCandidate*>* candidates_for_keyframe);
  // A new valid landmark in the map that takes over the candidate's observations; the candidate
  // is erased. The caller fills in the position.
  map_structure::DPtr<map_structure::PointLandmark> CreateLandmarkFromCandidate(
      LandmarkCandidate* landmark_candidate);

  // Forgets the observations of keyframes that leave the window.
  void RemoveKeyframes(const KeyframeVector& keyframes);

  // True when an observation of `b` shares keyframe and camera with one of `a`.
  static bool HasConflictingObservations(const ConstraintRefs& a, const ConstraintRefs& b);

  // Read-only views for checks.
  const LandmarkCandidateList& landmark_candidates() const { return landmark_candidates_; }
  const FeatureIdToCandidate& feature_id_to_candidate() const { return feature_id_to_candidate_; }
  const KeyframeToCandidates& keyframe_to_candidates() const { return keyframe_to_candidates_; }
  const FeatureIdToLandmark& feature_id_to_landmark() const { return feature_id_to_landmark_; }
  const std::shared_ptr<map_structure::Map>& map() const { return map_; }
  // The associator's own invariants; false with the first violation in `error`.
  bool CheckInvariants(std::string* error) const;

 private:
  bool IsAssociatedWithLandmark(int32_t feature_id) const;
  size_t NumCandidateObservations(int32_t feature_id) const;
  bool AddObservationToLandmark(const map_structure::DPtr<map_structure::Keyframe>& keyframe,
                                size_t camera_index, size_t keypoint_index, bool check,
                                const map_structure::DPtr<map_structure::PointLandmark>* landmark_ptr);
  void AddObservationToCandidate(const map_structure::DPtr<map_structure::Keyframe>& keyframe,
                                 size_t camera_index, size_t keypoint_index,
                                 LandmarkCandidate* landmark_candidate);
  bool MergeLandmarks(bool check,
                      const map_structure::DPtr<map_structure::PointLandmark>* landmark_sink_ptr,
                      const map_structure::DPtr<map_structure::PointLandmark>* landmark_source_ptr);
  bool MergeCandidateIntoLandmark(
      bool check, const map_structure::DPtr<map_structure::PointLandmark>* landmark_sink_ptr,
      LandmarkCandidate* landmark_candidate_source);
  bool MergeCandidates(int32_t feature_id_a, int32_t feature_id_b);
  void MoveCandidateToLandmark(
      const map_structure::DPtr<map_structure::PointLandmark>* landmark_sink_ptr,
      LandmarkCandidate* landmark_candidate_source);
  bool ObservationReprojects(const map_structure::DPtr<map_structure::Keyframe>& keyframe,
                             size_t camera_index, size_t keypoint_index,
                             const map_structure::PointLandmark* landmark) const;
  bool AllObservationsReproject(const ConstraintRefs& observations,
                                const map_structure::PointLandmark* landmark) const;
  void RemoveCandidateReferences(const generic::UniqueId& keyframe_id,
                                 const LandmarkCandidate* candidate);
  void RemoveKeyframesFromCandidate(const std::unordered_set<const map_structure::Keyframe*>& S,
                                    LandmarkCandidate* landmark_candidate);
  void RemoveKeyframesFromLandmark(const std::unordered_set<const map_structure::Keyframe*>& S,
                                   const ConstraintRefs& observations);
  LandmarkCandidateList::iterator FindCandidate(const LandmarkCandidate* candidate);

  LandmarkCandidateList landmark_candidates_;
  FeatureIdToCandidate feature_id_to_candidate_;
  KeyframeToCandidates keyframe_to_candidates_;
  FeatureIdToLandmark feature_id_to_landmark_;
  std::shared_ptr<map_structure::Map> map_;
  double reprojection_error_threshold_;
};

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_LANDMARK_ASSOCIATOR_H_
