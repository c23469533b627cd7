#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_LOCALIZER_BASE_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_LOCALIZER_BASE_H_

// The relocaliser of one map as its users see it: filled with the map's keyframe images and
// landmarks (or one summary map), then asked for structure matches of a query image.
//
//   std::shared_ptr<localization::LocalizerBase> localizer = ...;
//   localizer->Init(options, &file_provider);
//   localizer->AddProjectedImageWithLandmarks(image, G_T_C, landmark_positions);
//   localization::QueryOptions query_options;   // identity G_T_C: no prior, whole-map search
//   localization::QueryResult result = localizer->Query(query_image, query_options);
//   for (const localization::StructureMatchGroup& group : result.matches) { ... verify ... }
//
// Every operation except Init expects Init to have succeeded. Implementations guard their data
// themselves: any thread may call any operation.

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Eigen/Core"
#include "base/engine_data/feature_measurements.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/loop_closure/descriptor_projection/include/descriptor_projection/descriptor_projection.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/keyframe_spatial_index.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/localization_backend.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_closure_file_provider.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"
#include "perception/map_data/map_structure/localization_summary_map.h"
#include "perception/map_data/map_transport/localization_types.h"

namespace map_structure {
class Map;
}  // namespace map_structure

namespace localization {

struct QueryOptions {
  // Identity means no prior pose.
  geometry_toolbox::TypedTransformation<double> G_T_C;
  double max_distance = std::numeric_limits<double>::max();  // metres, around the prior
  bool track_map = false;                                     // needs a prior
};

// One candidate set of structure matches of a query camera.
struct StructureMatchGroup {
  loop_closure::KeyframeCameraId query_keyframe_camera_id;
  map_transport::StructureMatches structure_matches;
  // Left to the verification: inlier positions of the group, and how many of its matches were
  // there before matches of earlier localisations were added (-1: none were added).
  std::vector<int> inliers;
  int32_t num_non_augmented_matches = -1;
};

struct QueryDebugInformation {
  generic::UniqueId query_keyframe_id;
  bool map_tracking_succeeded = false;
  int32_t num_query_descriptors = 0;
  int32_t num_potentially_visible_points = 0;
  map_transport::StructureMatches nn_structure_matches;  // whole-database search
  std::vector<int32_t> visible_landmarks;                // projected by map tracking
  map_transport::StructureMatches structure_matches;     // map tracking (inliers after RANSAC)
  std::vector<map_transport::StructureMatches> components;  // of the vote filter
};

struct QueryResult {
  std::vector<StructureMatchGroup> matches;
  int32_t num_matched_keyframes = 0;  // nearby keyframe cameras of a query with prior
  QueryDebugInformation debug_information;
};

class LocalizerBase {
 public:
  virtual ~LocalizerBase() = default;

  // Creates a fresh back end (dropping all map content); false when no descriptor index could
  // be made.
  virtual bool Init(const loop_closure::LoopClosureFileProvider* lc_file_provider) = 0;
  virtual bool Init(const loop_closure::LoopDetectorInitOptions& options,
                    const loop_closure::LoopClosureFileProvider* lc_file_provider) = 0;
  virtual QueryResult Query(const loop_closure::ProjectedImage& entry,
                            const QueryOptions& query_options) = 0;
  // Landmarks of keyframes near G_T_C projected into the image and matched to nearby keypoints;
  // true when there is at least one match.
  virtual bool TrackMap(const loop_closure::ProjectedImage& entry,
                        const geometry_toolbox::TypedTransformation<double>& G_T_C,
                        int32_t* num_potentially_visible_points,
                        std::vector<int32_t>* visible_landmarks,
                        map_transport::StructureMatches* structure_matches) = 0;
  virtual void AddProjectedImageWithLandmarks(
      const loop_closure::ProjectedImage& entry,
      const geometry_toolbox::TypedTransformation<double>& G_T_C,
      const LandmarkPositions& landmarks) = 0;
  virtual void RemoveLandmarks(const std::vector<generic::UniqueId>& landmark_ids) = 0;
  // Re-reads positions and covariances of the listed landmarks from the map.
  virtual void UpdateLandmarks(
      const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>& landmark_ids,
      const map_structure::Map& map) = 0;
  virtual void LoadSummaryMap(
      const std::shared_ptr<const map_structure::LocalizationSummaryMap>& summary_map) = 0;
  virtual void ProjectDescriptors(
      const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>&
          descriptors,
      Eigen::MatrixXf* projected_descriptors) const = 0;
  virtual void Clear() = 0;
  virtual int GetNumKeyframes() = 0;
  virtual Eigen::Vector3d GetLandmarkPosition(int landmark_index) = 0;
  // All NaN for a summary map.
  virtual Eigen::Matrix3d GetLandmarkCovariance(int landmark_index) = 0;
  // The keyframe camera and keypoint index of a stored descriptor.
  virtual std::pair<loop_closure::KeyframeCameraId, int32_t> GetObservation(
      int descriptor_index) = 0;
  virtual const geometry_toolbox::TypedTransformation<double>* GetKeyframePose(
      int keyframe_index) = 0;
  virtual bool HasLandmarkIndex(int landmark_index) = 0;
  virtual generic::UniqueId GetLandmarkId(int landmark_index) = 0;
  virtual bool HasKeyframe(const loop_closure::KeyframeCameraId& keyframe_camera_id) = 0;
};

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_INCLUDE_LOCALIZATION_LOCALIZER_BASE_H_
