#ifndef PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_ID_ASSIGNER_H_
#define PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_ID_ASSIGNER_H_

// Track identifiers: the same integer for every observation of one physical point, across frames
// and across the two cameras of a stereo rig.
//
//   feature_processing::IdAssigner assigner;
//   int32_t counter = 0;                  // owned by the caller, only grows
//   assigner.AssignIds({n0, n1}, {temporal0, temporal1}, stereo, &counter);
//   const std::vector<int32_t>& ids = assigner.GetIds(0);
//
// Matches must refer to the last frame given to AssignIds. Unmatched keypoints get counter + 1
// and the counter advances; a stereo pair with different identifiers keeps the one observed more
// often in the last frames (camera 1's on a tie), unless the other camera already holds it.

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace feature_processing {

using Matches = std::vector<std::pair<int32_t, int32_t>>;

class MonoIdAssigner {
 public:
  void Assign(int number_features_in_t2, const Matches& matches, int32_t* track_id_counter_ptr);
  const std::vector<int32_t>& current_ids() const { return current_ids_; }
  std::vector<int32_t>* mutable_current_ids() { return &current_ids_; }

 private:
  std::vector<int32_t> previous_ids_;
  std::vector<int32_t> current_ids_;
};

class IdAssigner {
 public:
  IdAssigner();

  // number_features_in_t2 and temporal_matches: one entry per camera.
  void AssignIds(const std::vector<int>& number_features_in_t2,
                 const std::vector<Matches>& temporal_matches, const Matches& stereo_matches,
                 int32_t* track_id_counter_ptr);
  const std::vector<int32_t>& GetIds(int camera_index) const;

 private:
  std::vector<MonoIdAssigner> mono_id_assigners_;
  std::unordered_map<int32_t, int32_t> feature_id_to_count_;
};

// Exposed for tests. Counts are the observations of each identifier over the frames it has been
// seen in without interruption.
void ReconcileStereoIds(std::unordered_map<int32_t, int32_t>* feature_id_to_count,
                        const Matches& stereo_matches, std::vector<int32_t>* ids1,
                        std::vector<int32_t>* ids2);

}  // namespace feature_processing

#endif  // PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_ID_ASSIGNER_H_
