#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_LOCALIZATION_BACKEND_DATA_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_LOCALIZATION_BACKEND_DATA_H_

// The map-side bookkeeping of a localization back end: landmarks (id, position, covariance,
// observing keyframes, descriptors) and, per database descriptor, its keyframe, keypoint and
// landmark. Built incrementally from images and landmark edits, or read-only over a loaded
// localization summary map (summary mode), whose landmarks are addressed by index only.
//
//   data.AddOrUpdateLandmark(landmark_id, G_p);
//   const int kf = data.AddKeyframe({keyframe_id, 0}, G_T_C, {time, dataset_id});
//   data.AddDescriptorObservations(first_descriptor, kf, keypoint_indices, landmark_ids);
//   const int landmark = data.GetLandmarkIndexForDescriptor(descriptor);  // -1 for none
//
// Landmarks are never deleted, only marked removed; re-adding a removed landmark moves it but
// leaves it removed.

#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Eigen/Core"
#include "perception/loop_closure/localization_backend/include/localization_backend/backend_base.h"
#include "perception/map_data/map_structure/localization_summary_map.h"

namespace map_structure {
class Map;
}  // namespace map_structure

namespace localization {

class LocalizationBackendData : public BackendDataBase {
 public:
  struct LandmarkData {
    bool valid = true;
    generic::UniqueId landmark_id;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d covariance;
    std::vector<int> observer_keyframe_indices;  // one per contributing image
    std::vector<int> descriptor_indices;         // one per observation
  };
  struct DescriptorObservationInformation {
    int keyframe_index = -1;
    int keypoint_index = -1;
    int landmark_index = -1;
  };
  struct Observation {
    generic::UniqueId keyframe_id;
    int64_t camera_index;
    int keypoint_index;
  };

  Eigen::Vector3d GetLandmarkPosition(int landmark_index) const;
  Eigen::Matrix3d GetLandmarkCovariance(int landmark_index) const;
  generic::UniqueId GetLandmarkId(int landmark_index) const;
  bool HasLandmark(const generic::UniqueId& landmark_id) const;
  int GetLandmarkIndex(const generic::UniqueId& landmark_id) const;
  bool HasLandmarkIndex(int landmark_index) const;
  bool IsLandmarkValid(int landmark_index) const;
  int GetLandmarkIndexForDescriptor(int descriptor_index) const;
  const std::vector<int>& GetDescriptorIndicesForLandmark(int landmark_index) const;
  const std::vector<int>& GetKeyframeIndicesForLandmark(int landmark_index) const;
  const std::vector<int>& GetLandmarkIndicesForKeyframe(int keyframe_index) const;
  const std::vector<int>& GetLandmarkIndicesForKeyframe(
      const loop_closure::KeyframeCameraId& keyframe_camera_id) const;
  Observation GetObservation(int descriptor_index) const;
  // Cache hints for a later GetLandmarkIndexForDescriptor, IsLandmarkValid and
  // GetKeyframeIndicesForLandmark of the descriptor's landmark, in three steps, each issued a
  // while after the one before (the later ones read what the earlier ones fetched). Indices out
  // of range are ignored.
  void PrefetchDescriptor(int descriptor_index, int step) const;
  int num_descriptors() const { return num_descriptors_; }
  size_t NumLandmarks() const { return landmark_data_.size(); }
  bool InSummaryMode() const { return summary_map_ != nullptr; }

  std::pair<int, bool> GetOrCreateLandmarkIndex(const generic::UniqueId& landmark_id);
  int AddOrUpdateLandmark(const generic::UniqueId& landmark_id, const Eigen::Vector3d& position);
  void RemoveLandmarks(const std::vector<generic::UniqueId>& landmark_ids);
  void UpdateLandmarks(
      const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>& landmark_ids,
      const map_structure::Map& map);
  // Column i of the image is database descriptor offset + i.
  void AddDescriptorObservations(int descriptor_offset, int keyframe_index,
                                 const std::vector<int32_t>& keypoint_indices,
                                 const std::vector<generic::UniqueId>& landmark_ids);
  void LoadFromSummaryMap(
      const std::shared_ptr<const map_structure::LocalizationSummaryMap>& summary_map);

  void ClearDerived() override;
  void CheckConsistency() const override;

 private:
  mutable std::mutex mutex_;  // only GetLandmarkId takes it
  std::unordered_map<generic::UniqueId, int, generic::UniqueIdHash> landmark_id_to_index_;
  std::vector<LandmarkData> landmark_data_;
  std::vector<DescriptorObservationInformation> descriptor_observation_information_;
  int num_descriptors_ = 0;
  std::shared_ptr<const map_structure::LocalizationSummaryMap> summary_map_;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_LOCALIZATION_BACKEND_DATA_H_
