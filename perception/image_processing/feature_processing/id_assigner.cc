/*
 * Numbers keypoints in two stages. Each camera first carries its own identifiers over from its
 * previous frame through the temporal matches and draws new ones from the shared counter; then,
 * with two cameras, stereo pairs that disagree are merged according to how long each identifier
 * has been observed. The merge writes straight into the cameras' current identifiers, so the next
 * call continues from the merged values. A frame must therefore be assigned exactly once and in
 * order.
 */
#include "perception/image_processing/feature_processing/id_assigner.h"

#include <algorithm>

#include "base/logging/logging.h"

namespace feature_processing {
namespace {

// Gives the keypoint the other camera's identifier, unless this camera already uses it; then the
// pair keeps two different ones. The identifier being replaced stays in the sorted list and still
// counts as taken for the rest of the pass.
void ReplaceIdIfAbsent(int32_t id, std::vector<int32_t>* destination_sorted_ids,
                       int32_t* destination_id) {
  CHECK_NOTNULL(destination_sorted_ids);
  CHECK_NOTNULL(destination_id);
  auto it = std::lower_bound(destination_sorted_ids->begin(), destination_sorted_ids->end(), id);
  // An identifier is never present twice in one camera's frame.
  if (it != destination_sorted_ids->end() && *it == id) return;
  *destination_id = id;
  destination_sorted_ids->insert(it, id);
}

}  // namespace

void MonoIdAssigner::Assign(int number_features_in_t2, const Matches& matches,
                            int32_t* track_id_counter_ptr) {
  CHECK_NOTNULL(track_id_counter_ptr);
  CHECK(static_cast<int>(matches.size()) <= number_features_in_t2);
  // The last frame's identifiers move to previous_ids_ without a copy, and the old buffer is
  // reused for the new frame.
  previous_ids_.swap(current_ids_);
  current_ids_.assign(number_features_in_t2, -1);
  // On the first frame, or after one without keypoints, there is nothing to continue: the matches
  // are ignored and every keypoint gets a new number.
  if (!previous_ids_.empty()) {
    for (const auto& match : matches) {
      CHECK(match.first >= 0 && match.first < static_cast<int>(previous_ids_.size()));
      CHECK(match.second >= 0 && match.second < number_features_in_t2);
      current_ids_[match.second] = previous_ids_[match.first];
    }
  }
  // -1 marks keypoints that no match reached. The counter is raised before use, so it always
  // equals the last number given out.
  for (int32_t& id : current_ids_) {
    if (id == -1) id = ++(*track_id_counter_ptr);
  }
}

IdAssigner::IdAssigner() : mono_id_assigners_(2) { feature_id_to_count_.max_load_factor(1.0f); }

void IdAssigner::AssignIds(const std::vector<int>& number_features_in_t2,
                           const std::vector<Matches>& temporal_matches,
                           const Matches& stereo_matches, int32_t* track_id_counter_ptr) {
  CHECK(number_features_in_t2.size() <= mono_id_assigners_.size());
  CHECK(number_features_in_t2.size() == temporal_matches.size());
  CHECK(track_id_counter_ptr != nullptr);
  for (size_t j = 0; j < number_features_in_t2.size(); ++j) {
    mono_id_assigners_[j].Assign(number_features_in_t2[j], temporal_matches[j],
                                 track_id_counter_ptr);
  }
  // With a single camera the observation counts are neither needed nor updated.
  if (number_features_in_t2.size() >= 2) {
    ReconcileStereoIds(&feature_id_to_count_, stereo_matches,
                       mono_id_assigners_[0].mutable_current_ids(),
                       mono_id_assigners_[1].mutable_current_ids());
  }
}

const std::vector<int32_t>& IdAssigner::GetIds(int camera_index) const {
  CHECK(camera_index < static_cast<int>(mono_id_assigners_.size()));
  CHECK(camera_index >= 0);
  return mono_id_assigners_[camera_index].current_ids();
}

void ReconcileStereoIds(std::unordered_map<int32_t, int32_t>* feature_id_to_count,
                        const Matches& stereo_matches, std::vector<int32_t>* ids1,
                        std::vector<int32_t>* ids2) {
  CHECK_NOTNULL(ids1);
  CHECK_NOTNULL(ids2);
  // Built anew from this frame's identifiers, so one that is missing from both cameras loses its
  // history.
  std::unordered_map<int32_t, int32_t> counts;
  counts.max_load_factor(1.0f);
  for (const std::vector<int32_t>* ids : {ids1, ids2}) {
    for (int32_t id : *ids) {
      auto old = feature_id_to_count->find(id);
      counts[id] += old != feature_id_to_count->end() ? old->second + 1 : 1;
    }
  }
  feature_id_to_count->swap(counts);

  // Sorted copies serve the lookups; the originals are indexed by keypoint and must keep their
  // order.
  std::vector<int32_t> sorted1 = *ids1;
  std::vector<int32_t> sorted2 = *ids2;
  std::sort(sorted1.begin(), sorted1.end());
  std::sort(sorted2.begin(), sorted2.end());
  for (const auto& match : stereo_matches) {
    CHECK(match.first >= 0 && match.first < static_cast<int>(ids1->size()));
    CHECK(match.second >= 0 && match.second < static_cast<int>(ids2->size()));
    // References into the callers' vectors: a replacement is visible at once to later pairs.
    int32_t& id1 = (*ids1)[match.first];
    int32_t& id2 = (*ids2)[match.second];
    if (id1 == id2) continue;
    auto id1_length_iter = feature_id_to_count->find(id1);
    auto id2_length_iter = feature_id_to_count->find(id2);
    // Holds after replacements too, since an identifier only ever moves between the two lists and
    // both were counted.
    CHECK(id1_length_iter != feature_id_to_count->end());
    CHECK(id2_length_iter != feature_id_to_count->end());
    if (id2_length_iter->second >= id1_length_iter->second) {
      ReplaceIdIfAbsent(id2, &sorted1, &id1);
    } else {
      ReplaceIdIfAbsent(id1, &sorted2, &id2);
    }
  }
}

}  // namespace feature_processing
