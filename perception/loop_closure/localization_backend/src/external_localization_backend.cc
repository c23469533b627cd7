/*
 * Answers structure-match queries from a text file of scored matches instead of searching
 * descriptors. Loading sorts the matches of each keypoint by score and stores them under keyframe
 * and camera. A query looks up that key, checks the stored keypoint locations against the image,
 * and turns scores into distances and landmark ids into database indices. The local query does the
 * same and then drops matches that none of the given keyframes observes. Landmarks are resolved at
 * query time, so the file can be loaded before the map data is added.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/external_localization_backend.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "base/generic/map_util.h"

namespace localization {

// Refuses an empty table, so a stored key has at least one keypoint. For a key already present it
// returns false and leaves kp_matches as it was; otherwise the table is moved out of the caller's
// variable.
bool PrecomputedStructureMatches::MoveMatches(const loop_closure::KeyframeCameraId& key,
                                              KeypointTable& kp_matches) {
  CHECK(!kp_matches.empty());
  if (matches_.count(key) != 0) return false;
  matches_.emplace(key, std::move(kp_matches));
  return true;
}

const PrecomputedStructureMatches::KeypointTable& PrecomputedStructureMatches::GetMatches(
    const loop_closure::KeyframeCameraId& key) const {
  // Dies on an unknown key, so callers ask HasMatchesForKeyframe first.
  return generic::GetValueOrDie(matches_, key);
}

ExternalLocalizationBackend::~ExternalLocalizationBackend() = default;

bool ExternalLocalizationBackend::Init(const loop_closure::LoopDetectorInitOptions& options,
                                       const loop_closure::LoopClosureFileProvider& file_provider) {
  const bool base_ok = LocalizationBackendBase::Init(options, file_provider);
  // Runs even if the base initialization failed, so a file that cannot be opened is logged in that
  // case too.
  const bool loaded = LoadPrecomputedMatches(options.precomputed_matches_file);
  return base_ok && loaded;
}

// The first line holds the number of keyframes. Each keyframe has a header with id, camera index
// and keypoint count, followed by one line per keypoint: index, x, y, match count, then pairs of
// landmark id and score. A file that cannot be opened gives false, while contents that break a
// check end the process.
bool ExternalLocalizationBackend::LoadPrecomputedMatches(const std::string& path) {
  std::ifstream file(path);
  if (!file.is_open()) {
    LOG(ERROR) << "Could not open file " << path
               << " for loading precomputed structure matches.";
    return false;
  }
  std::string line;
  uint64_t num_keyframes = 0;
  // An empty file leaves the count at 0, and the loop below does not run.
  if (std::getline(file, line)) std::istringstream(line) >> num_keyframes;
  LOG(INFO) << "Reading structure matches for " << num_keyframes << " query keyframes.";
  uint64_t kf_counter = 0;
  size_t keypoint_total = 0;
  size_t match_total = 0;
  // Counts come from the file: nothing is sized from them, so a wrong count fails the checks
  // below instead of allocating.
  for (; kf_counter < num_keyframes; ++kf_counter) {
    // Running out of lines leaves the counter below the announced number, which the check after
    // the loop turns into a failure. The keypoint and match loops work the same way.
    if (!std::getline(file, line)) break;
    std::istringstream header(line);
    std::string id_text;
    uint64_t camera_index = 0;
    uint64_t num_keypoints = 0;
    header >> id_text >> camera_index >> num_keypoints;
    generic::UniqueId query_keyframe_id;
    query_keyframe_id.FromString(id_text);
    CHECK(query_keyframe_id.IsValid());
    const loop_closure::KeyframeCameraId query_kf_cam_id{query_keyframe_id,
                                                         static_cast<int64_t>(camera_index)};
    // Tested at the header, so a repeated keyframe stops the loading even if it announces 0
    // keypoints and would never reach MoveMatches.
    CHECK(!precomputed_matches_.HasMatchesForKeyframe(query_kf_cam_id));
    PrecomputedStructureMatches::KeypointTable kp_matches;
    uint64_t kp_counter = 0;
    for (; kp_counter < num_keypoints; ++kp_counter) {
      if (!std::getline(file, line)) break;
      std::istringstream keypoint_line(line);
      int32_t keypoint_idx = -1;
      double x = 0.0, y = 0.0;
      uint64_t num_matches = 0;
      keypoint_line >> keypoint_idx >> x >> y >> num_matches;
      std::vector<PrecomputedMatch> structure_matches;
      uint64_t match_counter = 0;
      for (; match_counter < num_matches; ++match_counter) {
        std::string landmark_text;
        float score = 0.0f;
        if (!(keypoint_line >> landmark_text >> score)) break;
        generic::UniqueId landmark_id;
        landmark_id.FromString(landmark_text);
        CHECK(landmark_id.IsValid());
        structure_matches.push_back({keypoint_idx, landmark_id, score});
      }
      CHECK_EQ(match_counter, num_matches);
      CHECK_EQ(structure_matches.size(), num_matches);
      // A keypoint without matches counts as read but is not stored. That is why the table may be
      // smaller than num_keypoints below, and why a keyframe can end up with no table at all.
      if (num_matches == 0) continue;
      // Best score first, because a query takes its matches from the front. Equal scores keep the
      // order of the file.
      std::stable_sort(structure_matches.begin(), structure_matches.end(),
                       [](const PrecomputedMatch& a, const PrecomputedMatch& b) {
                         return a.score > b.score;
                       });
      // Merges neighbors in the sorted list. Landmarks A, B, A with scores 0.5, 2, 0.5 sort to B,
      // A, A and leave two entries; with scores 3, 2, 1 the two A entries are apart and all three
      // stay.
      structure_matches.erase(
          std::unique(structure_matches.begin(), structure_matches.end(),
                      [](const PrecomputedMatch& a, const PrecomputedMatch& b) {
                        return a.landmark_id == b.landmark_id;
                      }),
          structure_matches.end());
      match_total += structure_matches.size();
      // The insertion reports false for a keypoint index already in the table, so a repeated
      // keypoint line ends the loading.
      CHECK(kp_matches.emplace(keypoint_idx, KeypointMatches{Eigen::Vector2d(x, y),
                                                             std::move(structure_matches)})
                .second);
    }
    CHECK_EQ(kp_counter, num_keypoints);
    CHECK_LE(kp_matches.size(), num_keypoints);
    if (!kp_matches.empty()) {
      // The size is added before the move, which takes the contents of the table away.
      keypoint_total += kp_matches.size();
      CHECK(precomputed_matches_.MoveMatches(query_kf_cam_id, kp_matches));
    }
  }
  CHECK_EQ(kf_counter, num_keyframes);
  CHECK_LE(precomputed_matches_.NumKeyframes(), num_keyframes);
  LOG(INFO) << "Done loading pre-computed matches:";
  LOG(INFO) << "  " << precomputed_matches_.NumKeyframes() << " keyframes, "
            << static_cast<float>(keypoint_total) /
                   static_cast<float>(precomputed_matches_.NumKeyframes())
            << " avg. keypoints per keyframe, "
            << static_cast<float>(match_total) / static_cast<float>(keypoint_total)
            << " avg. matches per keypoint.";
  return true;
}

void ExternalLocalizationBackend::GetStructureMatches(
    const loop_closure::ProjectedImage& entry, map_transport::StructureMatches* matches) const {
  CHECK_NOTNULL(matches);
  // Cleared before the lookup, so a keyframe without stored matches yields an empty result and an
  // error in the log.
  matches->clear();
  CheckQuery(entry);
  CHECK(options_.get());
  const int k = NumNeighbors();
  const loop_closure::KeyframeCameraId key{entry.keyframe_id, entry.camera_index};
  if (!precomputed_matches_.HasMatchesForKeyframe(key)) {
    LOG(ERROR) << "No matches for keyframe " << entry.keyframe_id;
    return;
  }
  for (const auto& kp_matches : precomputed_matches_.GetMatches(key)) {
    const int keypoint_idx = kp_matches.first;
    // The index comes from the file and selects a column of the image, so both bounds are checked
    // before it is used.
    CHECK(keypoint_idx >= 0);
    CHECK(keypoint_idx < entry.measurements_normalized.cols());
    const Eigen::Vector2d query_kp_location = entry.measurements_normalized.col(keypoint_idx);
    // The location ties the file to the image: if the image's columns were numbered differently
    // than in the file, the index alone would silently pick another keypoint.
    CHECK((kp_matches.second.location - query_kp_location).norm() < 1e-6)
        << "Keypoint locations for query (" << query_kp_location.transpose()
        << ") and precomputed matches (" << kp_matches.second.location.transpose()
        << ") diverge.";
    CHECK(keypoint_idx < static_cast<int>(entry.keyframe_feature_indices.size()));
    const std::vector<PrecomputedMatch>& stored = kp_matches.second.matches;
    // A negative neighbor count is treated as 0. The cut comes before the landmark lookup, so an
    // unknown landmark uses up a place: with k = 1 and an unknown best landmark, the keypoint gets
    // no match.
    const size_t n = std::min(static_cast<size_t>(std::max(k, 0)), stored.size());
    for (size_t m = 0; m < n; ++m) {
      const PrecomputedMatch& qmatch = stored[m];
      if (!backend_data_.HasLandmark(qmatch.landmark_id)) {
        LOG(ERROR) << "Landmark id " << qmatch.landmark_id << " not present in the database.";
        continue;
      }
      const int landmark_index = backend_data_.GetLandmarkIndex(qmatch.landmark_id);
      CHECK(keypoint_idx == qmatch.keypoint_index);
      map_transport::StructureMatch match;
      // The file names projected-image columns; matches carry source keypoint indices.
      match.keypoint_index = entry.keyframe_feature_indices[keypoint_idx];
      // Score 0 becomes distance 1 and score 2 about 0.135, so the best-first order of the scores
      // becomes nearest-first.
      match.distance = std::exp(-qmatch.score);
      // There was no descriptor search, so there is no rank or descriptor to report.
      match.neighbor_rank = -1;
      match.descriptor_index = -1;
      const std::vector<int>& observers = backend_data_.GetKeyframeIndicesForLandmark(landmark_index);
      match.keyframe_indices.assign(observers.begin(), observers.end());
      match.landmark_index = landmark_index;
      matches->push_back(std::move(match));
    }
  }
}

// Filters the result of the full query. The neighbor limit has been applied by then, so fewer
// matches can remain than a search among nearby keyframes alone would give. The time difference
// has no effect.
void ExternalLocalizationBackend::GetStructureMatchesLocal(
    const loop_closure::ProjectedImage& entry,
    const std::vector<loop_closure::KeyframeCameraId>& nearby_keyframes,
    map_transport::StructureMatches* matches, double /*min_time_difference*/) const {
  CHECK_NOTNULL(matches);
  matches->clear();
  GetStructureMatches(entry, matches);
  std::unordered_set<int> nearby_keyframe_indices;
  for (const loop_closure::KeyframeCameraId& id : nearby_keyframes) {
    nearby_keyframe_indices.insert(
        generic::GetValueOrDie(backend_data_.keyframe_spatial_index().keyframe_map(), id));
  }
  // The set merges equal indices, so a keyframe listed twice in nearby_keyframes fails here. An id
  // missing from the map has already died in the lookup above.
  CHECK(nearby_keyframes.size() == nearby_keyframe_indices.size());
  matches->erase(std::remove_if(matches->begin(), matches->end(),
                                [&](const map_transport::StructureMatch& match) {
                                  // One shared keyframe is enough to keep a match, and its list of
                                  // observers stays complete, including those that are not nearby.
                                  for (const int kf : match.keyframe_indices) {
                                    if (nearby_keyframe_indices.count(kf) != 0) return false;
                                  }
                                  return true;
                                }),
                 matches->end());
}

}  // namespace localization
