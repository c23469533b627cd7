#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_LOOP_CLOSURE_BACKEND_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_LOOP_CLOSURE_BACKEND_H_

// The loop-closure back end: database keyframes' projected descriptors in a descriptor index, and
// per query the database keyframes that share near descriptors with it.
//
//   localization::LoopClosureBackend backend;
//   backend.Init(options, provider);
//   backend.AddEntry(keyframe_image, G_T_C);
//   localization::KeyframeMatches matches;   // keyframe id -> descriptor matches
//   backend.GetNearestKeyframeMatches(query_image, &matches);
//
// Neighbours beyond knn_max_radius are ignored, and so are keyframes of the query's own dataset
// taken less than min_match_image_time_difference seconds from it.

#include <memory>
#include <unordered_map>
#include <vector>

#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/backend_base.h"

namespace localization {

class LoopClosureBackendData : public BackendDataBase {
 public:
  // -1 for a descriptor that belongs to no keyframe.
  int GetKeyframeIndexForDescriptor(int descriptor_index) const;
  const std::vector<int>& GetDescriptorIndicesForKeyframe(int keyframe_index) const;
  // Descriptors [offset, offset + count) belong to the keyframe; skipped numbers stay -1.
  void AddDescriptorIndices(int descriptor_offset, int keyframe_index, int count);
  int num_descriptors() const { return num_descriptors_; }

  void ClearDerived() override;
  void CheckConsistency() const override;

 private:
  std::vector<int> descriptor_index_to_keyframe_index_;
  int num_descriptors_ = 0;
};

struct KeyframeMatch {
  int keypoint_index;  // the query's source keypoint index
  float distance;      // squared projected-descriptor distance
  int neighbor_rank;   // 0 = nearest
  int descriptor_index;
  generic::UniqueId keyframe_id;
};
using KeyframeMatches =
    std::unordered_map<generic::UniqueId, std::vector<KeyframeMatch>, generic::UniqueIdHash>;

class LoopClosureBackend : public BackendBase<LoopClosureBackendData> {
 public:
  struct DatabaseEntry {
    std::unique_ptr<loop_closure::ProjectedImage> projected_image;
    geometry_toolbox::TypedTransformation<double> G_T_C;
    std::vector<uint8_t> orientation_bytes;  // compressed entries only
  };

  ~LoopClosureBackend() override;
  void ClearDatabase() override;

  // Fatal for an invalid or known keyframe id. The index keeps references into the stored copy.
  void AddEntry(const loop_closure::ProjectedImage& entry,
                const geometry_toolbox::TypedTransformation<double>& G_T_C);
  void GetNearestKeyframeMatches(const loop_closure::ProjectedImage& entry,
                                 KeyframeMatches* matches) const;
  const DatabaseEntry& GetEntry(const generic::UniqueId& keyframe_id) const;

 private:
  void NNToKeyframeMatches(const loop_closure::ProjectedImage& entry,
                           const Eigen::MatrixXi& indices, const Eigen::MatrixXf& distances_sq,
                           KeyframeMatches* keyframe_matches, double min_time_difference) const;

  std::unordered_map<generic::UniqueId, DatabaseEntry, generic::UniqueIdHash> database_;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_LOOP_CLOSURE_BACKEND_H_
