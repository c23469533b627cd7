/*
 * Keeps the links between landmarks, keyframes and descriptors as integer indices into vectors, so
 * that a descriptor found by a search leads to its landmark and from there to the observing
 * keyframes. Landmarks are either added one by one into landmark_data_ or supplied by a shared
 * summary map, from which the getters read while summary_map_ is set. Keyframe records live in
 * keyframe_data_ in both modes and carry the same numbers as in keyframe_spatial_index_. Removing
 * a landmark clears a flag and keeps its number, so existing links still hold.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/localization_backend_data.h"

#include <algorithm>
#include <limits>

#include "base/generic/map_util.h"
#include "perception/map_data/map_structure/map.h"

namespace localization {
namespace {

// NaN marks a covariance that is not known; it spreads through arithmetic, where a zero matrix
// would pass for perfect certainty.
Eigen::Matrix3d NanCovariance() {
  return Eigen::Matrix3d::Constant(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

Eigen::Vector3d LocalizationBackendData::GetLandmarkPosition(int landmark_index) const {
  CHECK(landmark_index >= 0);
  if (summary_map_) {
    CHECK(landmark_index < summary_map_->landmark_positions.cols());
    return summary_map_->landmark_positions.col(landmark_index);
  }
  CHECK(landmark_index < static_cast<int>(landmark_data_.size()));
  return landmark_data_[landmark_index].position;
}

// With a summary map the answer is NaN for whatever index is passed, since the range checks come
// after that return.
Eigen::Matrix3d LocalizationBackendData::GetLandmarkCovariance(int landmark_index) const {
  if (summary_map_) return NanCovariance();
  CHECK(landmark_index >= 0);
  CHECK(landmark_index < static_cast<int>(landmark_data_.size()));
  return landmark_data_[landmark_index].covariance;
}

generic::UniqueId LocalizationBackendData::GetLandmarkId(int landmark_index) const {
  CHECK(summary_map_ == nullptr)
      << "This method should not be called with a loaded localization summary map.";
  std::lock_guard<std::mutex> lock(mutex_);
  CHECK(landmark_index >= 0);
  CHECK(landmark_index < static_cast<int>(landmark_data_.size()));
  CHECK(landmark_data_[landmark_index].landmark_id.IsValid());
  return landmark_data_[landmark_index].landmark_id;
}

// Stays true after RemoveLandmarks, which leaves the id table alone; HasLandmarkIndex is the one
// that looks at the valid flag.
bool LocalizationBackendData::HasLandmark(const generic::UniqueId& landmark_id) const {
  CHECK(landmark_id.IsValid());
  return landmark_id_to_index_.count(landmark_id) != 0;
}

int LocalizationBackendData::GetLandmarkIndex(const generic::UniqueId& landmark_id) const {
  CHECK(landmark_id.IsValid());
  return generic::GetValueOrDie(landmark_id_to_index_, landmark_id);
}

bool LocalizationBackendData::HasLandmarkIndex(int landmark_index) const {
  if (summary_map_) {
    return landmark_index >= 0 && landmark_index < summary_map_->landmark_positions.cols();
  }
  return landmark_index >= 0 && landmark_index < static_cast<int>(landmark_data_.size()) &&
         landmark_data_[landmark_index].valid;
}

bool LocalizationBackendData::IsLandmarkValid(int landmark_index) const {
  if (summary_map_) return true;
  CHECK(landmark_index >= 0);
  CHECK(landmark_index < static_cast<int>(landmark_data_.size()));
  return landmark_data_[landmark_index].valid;
}

int LocalizationBackendData::GetLandmarkIndexForDescriptor(int descriptor_index) const {
  CHECK(descriptor_index >= 0);
  CHECK(descriptor_index < static_cast<int>(descriptor_observation_information_.size()));
  return descriptor_observation_information_[descriptor_index].landmark_index;
}

// Fetches the chain of descriptor, landmark and observer list into the cache, one link per call.
// Step 1 reads the record that step 0 fetched, and step 2 the vector header that step 1 fetched,
// so a step taken too early waits for memory. Numbers out of range are ignored instead of
// aborting, as this is just a hint.
void LocalizationBackendData::PrefetchDescriptor(int descriptor_index, int step) const {
  if (descriptor_index < 0 ||
      descriptor_index >= static_cast<int>(descriptor_observation_information_.size())) {
    return;
  }
  if (step == 0) {
    __builtin_prefetch(&descriptor_observation_information_[descriptor_index]);
    return;
  }
  const int landmark_index = descriptor_observation_information_[descriptor_index].landmark_index;
  // landmark_data_ is emptied when a summary map is loaded, so the later steps have nothing to
  // fetch there.
  if (summary_map_ || landmark_index < 0 ||
      landmark_index >= static_cast<int>(landmark_data_.size())) {
    return;
  }
  const LandmarkData& landmark = landmark_data_[landmark_index];
  if (step == 1) {
    __builtin_prefetch(&landmark.valid);
    __builtin_prefetch(&landmark.observer_keyframe_indices);
  } else if (!landmark.observer_keyframe_indices.empty()) {
    __builtin_prefetch(landmark.observer_keyframe_indices.data());
  }
}

// The reference points into landmark_data_ or the summary map, so it must not be kept across
// ClearDerived or a call that adds landmarks.
const std::vector<int>& LocalizationBackendData::GetDescriptorIndicesForLandmark(
    int landmark_index) const {
  CHECK(landmark_index >= 0);
  if (summary_map_) {
    CHECK(landmark_index < static_cast<int>(summary_map_->landmark_constraints.size()));
    return summary_map_->landmark_constraints[landmark_index].descriptor_indices;
  }
  CHECK(landmark_index < static_cast<int>(landmark_data_.size()));
  return landmark_data_[landmark_index].descriptor_indices;
}

const std::vector<int>& LocalizationBackendData::GetKeyframeIndicesForLandmark(
    int landmark_index) const {
  CHECK(landmark_index >= 0);
  if (summary_map_) {
    CHECK(landmark_index < static_cast<int>(summary_map_->landmark_constraints.size()));
    return summary_map_->landmark_constraints[landmark_index].observer_indices;
  }
  CHECK(landmark_index < static_cast<int>(landmark_data_.size()));
  return landmark_data_[landmark_index].observer_keyframe_indices;
}

const std::vector<int>& LocalizationBackendData::GetLandmarkIndicesForKeyframe(
    int keyframe_index) const {
  CHECK(keyframe_index >= 0);
  CHECK(keyframe_index < static_cast<int>(keyframe_data_.size()));
  return keyframe_data_[keyframe_index].indices;
}

// The number found in the spatial index is also the position in keyframe_data_. The id must
// already be known.
const std::vector<int>& LocalizationBackendData::GetLandmarkIndicesForKeyframe(
    const loop_closure::KeyframeCameraId& keyframe_camera_id) const {
  CHECK(keyframe_camera_id.keyframe_id.IsValid());
  return GetLandmarkIndicesForKeyframe(
      generic::GetValueOrDie(keyframe_spatial_index_.keyframe_map(), keyframe_camera_id));
}

LocalizationBackendData::Observation LocalizationBackendData::GetObservation(
    int descriptor_index) const {
  // Loading a summary map fills in landmark_index alone, so there is no keyframe or keypoint to
  // report.
  CHECK(!summary_map_) << "Observation information not available when working off summary maps.";
  CHECK(descriptor_index >= 0);
  CHECK(descriptor_index < static_cast<int>(descriptor_observation_information_.size()));
  const DescriptorObservationInformation& info =
      descriptor_observation_information_[descriptor_index];
  const loop_closure::KeyframeCameraId& id = GetKeyframeCameraId(info.keyframe_index);
  return {id.keyframe_id, id.camera_index, info.keypoint_index};
}

// Gives a new id the next free number without creating its record, so the caller has to append to
// landmark_data_ before the next new id arrives. With three records a new id gets {3, true}; a
// known id keeps its number and returns false.
std::pair<int, bool> LocalizationBackendData::GetOrCreateLandmarkIndex(
    const generic::UniqueId& landmark_id) {
  CHECK(landmark_id.IsValid());
  const auto inserted = landmark_id_to_index_.emplace(
      landmark_id, static_cast<int>(landmark_data_.size()));
  return {inserted.first->second, inserted.second};
}

// For a known id just the position changes; its covariance, valid flag and links stay as they are.
int LocalizationBackendData::AddOrUpdateLandmark(const generic::UniqueId& landmark_id,
                                                 const Eigen::Vector3d& position) {
  CHECK(landmark_id.IsValid());
  CHECK(!summary_map_) << "Cannot load data and have a summary map.";
  const std::pair<int, bool> landmark_index = GetOrCreateLandmarkIndex(landmark_id);
  if (landmark_index.second) {
    CHECK(landmark_index.first == static_cast<int>(landmark_data_.size()));
    LandmarkData data;
    data.landmark_id = landmark_id;
    data.position = position;
    data.covariance = NanCovariance();
    landmark_data_.push_back(std::move(data));
  } else {
    CHECK(landmark_index.first < static_cast<int>(landmark_data_.size()));
    landmark_data_[landmark_index.first].position = position;
  }
  return landmark_index.first;
}

void LocalizationBackendData::RemoveLandmarks(const std::vector<generic::UniqueId>& landmark_ids) {
  CHECK(summary_map_ == nullptr) << "Not valid to call with loaded summary map.";
  for (const generic::UniqueId& id : landmark_ids) {
    auto it = landmark_id_to_index_.find(id);
    // Erasing the record instead would shift the numbers that descriptors and keyframes hold.
    // Unknown ids are skipped.
    if (it != landmark_id_to_index_.end()) landmark_data_[it->second].valid = false;
  }
}

// A landmark that is in the map but new to this object is added; one missing from the map is
// logged and left as it was. With a summary map loaded, the first landmark found aborts in
// AddOrUpdateLandmark.
void LocalizationBackendData::UpdateLandmarks(
    const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>& landmark_ids,
    const map_structure::Map& map) {
  for (const generic::UniqueId& id : landmark_ids) {
    if (!map.HasPointLandmark(id)) {
      LOG(ERROR) << "Map doesn't contain landmark " << id;
      continue;
    }
    const map_structure::DPtr<map_structure::PointLandmark> landmark = map.GetPointLandmark(id);
    const int index = AddOrUpdateLandmark(id, landmark->G_point);
    // Set after the call, since a new record starts with a NaN covariance.
    landmark_data_[index].covariance = landmark->covariance;
  }
}

// Links descriptor descriptor_offset + i to landmark i and to the keyframe. For landmarks A, B, A
// at offset 100, A gets descriptors 100 and 102 and B gets 101, while the keyframe and A are
// linked once.
void LocalizationBackendData::AddDescriptorObservations(
    int descriptor_offset, int keyframe_index, const std::vector<int32_t>& keypoint_indices,
    const std::vector<generic::UniqueId>& landmark_ids) {
  CHECK(!summary_map_) << "Cannot load data and have a summary map.";
  const int final_size = descriptor_offset + static_cast<int>(landmark_ids.size());
  const int num_new_elements =
      final_size - static_cast<int>(descriptor_observation_information_.size());
  // The table may grow or keep its size but not shrink: with 100 entries, offset 100 and three
  // landmarks give 103, while offset 90 would give 93 and abort.
  CHECK(num_new_elements >= 0);
  descriptor_observation_information_.resize(final_size);
  std::unordered_set<int> handled;
  for (size_t i = 0; i < landmark_ids.size(); ++i) {
    const generic::UniqueId& lm_id = landmark_ids[i];
    CHECK(lm_id.IsValid());
    const std::pair<int, bool> lm_idx = GetOrCreateLandmarkIndex(lm_id);
    CHECK(lm_idx.first >= 0);
    // Fails for an id that was unknown, because its fresh number equals the size of
    // landmark_data_.
    CHECK(lm_idx.first < static_cast<int>(landmark_data_.size()));
    const int descriptor = descriptor_offset + static_cast<int>(i);
    LandmarkData& landmark = landmark_data_[lm_idx.first];
    landmark.descriptor_indices.push_back(descriptor);
    CHECK(i < keypoint_indices.size());
    descriptor_observation_information_[descriptor] = {keyframe_index, keypoint_indices[i],
                                                       lm_idx.first};
    // A repeated landmark has its descriptor recorded by now; going on would list the keyframe
    // twice among its observers.
    if (!handled.insert(lm_idx.first).second) continue;
    landmark.observer_keyframe_indices.push_back(keyframe_index);
    CHECK(keyframe_index < static_cast<int>(keyframe_data_.size()));
    keyframe_data_[keyframe_index].indices.push_back(lm_idx.first);
  }
  CHECK(static_cast<int>(descriptor_observation_information_.size()) == final_size);
  num_descriptors_ += static_cast<int>(landmark_ids.size());
}

void LocalizationBackendData::LoadFromSummaryMap(
    const std::shared_ptr<const map_structure::LocalizationSummaryMap>& summary_map) {
  CHECK(summary_map);
  landmark_data_.clear();
  keyframe_data_.clear();
  // Shared ownership keeps the map alive while the getters read from it; its landmarks are not
  // copied.
  summary_map_ = summary_map;
  // Keyframe ids are generated from the hash of the map id plus the keyframe number, so loading
  // the same map again starts from the same seed.
  id_seed_ = static_cast<int64_t>(generic::UniqueIdHash()(summary_map->map_id));
  const int num_keyframes = static_cast<int>(summary_map->observer_positions.cols());
  for (int i = 0; i < num_keyframes; ++i) {
    KeyframeData data;
    generic::UniqueIdFromSeed(id_seed_ + i, &data.keyframe_camera_id.keyframe_id);
    data.keyframe_camera_id.camera_index = 0;
    const Eigen::Vector4d q = summary_map->observer_orientations.col(i);
    const Eigen::Vector3d p = summary_map->observer_positions.col(i);
    const geometry_toolbox::TypedTransformation<double> pose(q, p);
    const int kf_idx = static_cast<int>(keyframe_data_.size());
    keyframe_data_.push_back(data);
    const std::pair<int, bool> insert_result =
        keyframe_spatial_index_.Insert(data.keyframe_camera_id, pose);
    // The spatial index must have been empty: a leftover keyframe would shift its numbers against
    // keyframe_data_, which was cleared above.
    CHECK(insert_result.second);
    CHECK(kf_idx == insert_result.first);
    CHECK(keyframe_data_.size() == keyframe_spatial_index_.NumEntries());
  }
  const int num_descriptors =
      summary_map->projected_descriptors().cols() > 0
          ? static_cast<int>(summary_map->projected_descriptors().cols())
          : static_cast<int>(summary_map->compressed_descriptors.first.size());
  landmark_id_to_index_.reserve(summary_map->landmark_constraints.size());
  descriptor_observation_information_.assign(num_descriptors, DescriptorObservationInformation());
  for (size_t j = 0; j < summary_map->landmark_constraints.size(); ++j) {
    const map_structure::LocalizationSummaryMap::LandmarkConstraint& constraint =
        summary_map->landmark_constraints[j];
    // Builds the reverse links, from keyframe to landmarks. If landmark 4 has observers 0 and 2,
    // then 4 is appended to both of those keyframes.
    for (const int kf_idx : constraint.observer_indices) {
      CHECK(kf_idx >= 0);
      CHECK(kf_idx < num_keyframes);
      keyframe_data_[kf_idx].indices.push_back(static_cast<int>(j));
    }
    for (const int descr_idx : constraint.descriptor_indices) {
      CHECK(descr_idx >= 0);
      CHECK(descr_idx < static_cast<int>(descriptor_observation_information_.size()));
      // Descriptors that no constraint names keep the default record but still count in
      // num_descriptors_.
      descriptor_observation_information_[descr_idx].landmark_index = static_cast<int>(j);
    }
  }
  num_descriptors_ = num_descriptors;
}

// Leaves keyframe_data_ and keyframe_spatial_index_ alone. It also lets go of the summary map, so
// references obtained from the landmark getters end here.
void LocalizationBackendData::ClearDerived() {
  landmark_data_.clear();
  landmark_id_to_index_.clear();
  descriptor_observation_information_.clear();
  summary_map_.reset();
  num_descriptors_ = 0;
}

// Aborts at the first broken link. Each link is looked up by a linear search, so long lists make
// this slow.
void LocalizationBackendData::CheckConsistency() const {
  const int num_landmarks =
      summary_map_ ? static_cast<int>(summary_map_->landmark_constraints.size())
                   : static_cast<int>(landmark_data_.size());
  for (int lm_idx = 0; lm_idx < num_landmarks; ++lm_idx) {
    for (const int descr_idx : GetDescriptorIndicesForLandmark(lm_idx)) {
      CHECK(GetLandmarkIndexForDescriptor(descr_idx) == lm_idx);
    }
    for (const int kf_idx : GetKeyframeIndicesForLandmark(lm_idx)) {
      const std::vector<int>& kf_lm_indices = GetLandmarkIndicesForKeyframe(kf_idx);
      const auto search = std::find(kf_lm_indices.begin(), kf_lm_indices.end(), lm_idx);
      CHECK(search != kf_lm_indices.end())
          << "Landmark index " << lm_idx << " not within the " << kf_lm_indices.size()
          << " observations of keyframe " << kf_idx;
    }
  }
  // The loop above starts from landmarks and cannot see a landmark number that just the keyframe
  // holds; this one catches it.
  for (int kf_idx = 0; kf_idx < static_cast<int>(keyframe_data_.size()); ++kf_idx) {
    for (const int lm_idx : keyframe_data_[kf_idx].indices) {
      const std::vector<int>& lm_kf_indices = GetKeyframeIndicesForLandmark(lm_idx);
      const auto search = std::find(lm_kf_indices.begin(), lm_kf_indices.end(), kf_idx);
      CHECK(search != lm_kf_indices.end())
          << "Keyframe index " << kf_idx << " not within the " << lm_kf_indices.size()
          << " observers of landmark " << lm_idx;
    }
  }
}

}  // namespace localization
