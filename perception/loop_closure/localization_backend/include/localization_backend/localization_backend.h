#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_LOCALIZATION_BACKEND_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_LOCALIZATION_BACKEND_H_

// The relocalisation database of one map: keyframe poses, landmarks and one projected descriptor
// per landmark observation in the descriptor index the options select. A query image's
// descriptors are answered with structure matches: per query keypoint, the landmarks its nearest
// database descriptors belong to, with the keyframes observing them.
//
//   localization::LocalizationBackend backend;
//   backend.Init(options, provider);
//   backend.AddProjectedImageWithLandmarks(image, G_T_C, landmarks);   // or LoadSummaryMap
//   map_transport::StructureMatches matches;
//   backend.GetStructureMatches(query, &matches);
//
// Filled either image by image (with landmark edits) or once from a localization summary map into
// an empty back end; after a summary-map load landmark edits and images are fatal.

#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/backend_base.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/localization_backend_data.h"
#include "perception/map_data/map_transport/localization_types.h"

namespace localization {

using LandmarkPositions =
    std::vector<std::pair<generic::UniqueId, Eigen::Vector3d>,
                Eigen::aligned_allocator<std::pair<generic::UniqueId, Eigen::Vector3d>>>;

class LocalizationBackendBase : public BackendBase<LocalizationBackendData> {
 public:
  ~LocalizationBackendBase() override;

  void ClearDatabase() override;
  // Ids the data does not hold are ignored.
  virtual void RemoveLandmarks(const std::vector<generic::UniqueId>& landmark_ids);
  virtual void UpdateLandmarks(
      const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>& landmark_ids,
      const map_structure::Map& map);
  virtual void AddProjectedImageWithLandmarks(
      const loop_closure::ProjectedImage& entry,
      const geometry_toolbox::TypedTransformation<double>& G_T_C,
      const LandmarkPositions& landmarks);
  virtual void LoadSummaryMap(
      const std::shared_ptr<const map_structure::LocalizationSummaryMap>& summary_map_ptr);
  virtual void GetStructureMatches(const loop_closure::ProjectedImage& entry,
                                   map_transport::StructureMatches* matches) const = 0;
  // Only the descriptors of the nearby keyframes' landmarks are searched, one neighbour each.
  virtual void GetStructureMatchesLocal(
      const loop_closure::ProjectedImage& entry,
      const std::vector<loop_closure::KeyframeCameraId>& nearby_keyframes,
      map_transport::StructureMatches* matches, double min_time_difference) const = 0;
  virtual size_t SizeInBytes() const;
  // Every landmark of the image must already have a record.
  virtual void AddProjectedImage(const loop_closure::ProjectedImage& entry,
                                 const geometry_toolbox::TypedTransformation<double>& G_T_C);

  // The neighbour count of a whole-database query.
  int NumNeighbors() const;

 private:
  struct CompressedBlock {
    std::pair<std::vector<int32_t>, Eigen::Matrix<uint8_t, Eigen::Dynamic, Eigen::Dynamic>>
        descriptors;
    std::vector<uint8_t> orientation_bytes;
  };

  std::vector<uint8_t> summary_orientation_bytes_;
  // Blocks the product-quantised index reads from; unique_ptr keeps them in place.
  std::vector<std::unique_ptr<CompressedBlock>> compressed_image_storage_;
};

class LocalizationBackend : public LocalizationBackendBase {
 public:
  void GetStructureMatches(const loop_closure::ProjectedImage& entry,
                           map_transport::StructureMatches* matches) const override;
  void GetStructureMatchesLocal(const loop_closure::ProjectedImage& entry,
                                const std::vector<loop_closure::KeyframeCameraId>& nearby_keyframes,
                                map_transport::StructureMatches* matches,
                                double min_time_difference) const override;

 private:
  void ConvertNNToStructureMatches(const loop_closure::ProjectedImage& entry,
                                   const Eigen::MatrixXi& indices,
                                   const Eigen::MatrixXf& distances_sq,
                                   map_transport::StructureMatches* structure_matches,
                                   double min_time_difference) const;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_LOCALIZATION_BACKEND_H_
