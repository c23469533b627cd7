#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_EXTERNAL_LOCALIZATION_BACKEND_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_EXTERNAL_LOCALIZATION_BACKEND_H_

// A localization back end that answers queries from a text file of precomputed structure matches
// instead of a neighbour search, so that filters, RANSAC and verification can be evaluated on a
// fixed set of matches. Images, landmarks and summary maps are added as in the ordinary back end.
//
// File (white-space separated tokens, ids in their 36-character text form):
//   K                                           number of query keyframes
//   <keyframe id> <camera index> <P>            K times, each followed by P keypoint lines:
//   <column> <x> <y> <M> {<landmark id> <score>} x M
// <column> is the query's projected-image column (its measurements_normalized column); a line
// with M = 0 is read and not stored. A malformed file is fatal when loaded.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "perception/loop_closure/localization_backend/include/localization_backend/localization_backend.h"

namespace localization {

struct PrecomputedMatch {
  int32_t keypoint_index;
  generic::UniqueId landmark_id;
  float score;
};

struct KeypointMatches {
  Eigen::Vector2d location;
  std::vector<PrecomputedMatch> matches;  // by descending score
};

class PrecomputedStructureMatches {
 public:
  using KeypointTable = std::unordered_map<int32_t, KeypointMatches>;

  PrecomputedStructureMatches() { matches_.max_load_factor(1.0f); }
  bool HasMatchesForKeyframe(const loop_closure::KeyframeCameraId& key) const {
    return matches_.count(key) != 0;
  }
  // False when the key is already present.
  bool MoveMatches(const loop_closure::KeyframeCameraId& key, KeypointTable& kp_matches);
  size_t NumKeyframes() const { return matches_.size(); }
  const KeypointTable& GetMatches(const loop_closure::KeyframeCameraId& key) const;

 private:
  std::unordered_map<loop_closure::KeyframeCameraId, KeypointTable,
                     loop_closure::KeyframeCameraIdHash>
      matches_;
};

class ExternalLocalizationBackend : public LocalizationBackendBase {
 public:
  ~ExternalLocalizationBackend() override;

  // The base Init, then the file named by precomputed_matches_file; true when both succeed.
  bool Init(const loop_closure::LoopDetectorInitOptions& options,
            const loop_closure::LoopClosureFileProvider& file_provider) override;
  bool LoadPrecomputedMatches(const std::string& path);
  void GetStructureMatches(const loop_closure::ProjectedImage& entry,
                           map_transport::StructureMatches* matches) const override;
  // The whole-image matches observed by at least one nearby keyframe.
  void GetStructureMatchesLocal(const loop_closure::ProjectedImage& entry,
                                const std::vector<loop_closure::KeyframeCameraId>& nearby_keyframes,
                                map_transport::StructureMatches* matches,
                                double min_time_difference) const override;

  const PrecomputedStructureMatches& precomputed_matches() const { return precomputed_matches_; }

 private:
  PrecomputedStructureMatches precomputed_matches_;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_EXTERNAL_LOCALIZATION_BACKEND_H_
