#ifndef BASE_ENGINE_DATA_MAPPING_RECORDS_H_
#define BASE_ENGINE_DATA_MAPPING_RECORDS_H_

// What the mapping publishes: map geometry for the pose manager, status for statistics, and
// display data (map statistics, line segments, loop closures).

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/graph_data.h"
#include "base/engine_data/image_claim_check.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace engine_data {

struct SparseMappingState {
  struct MapKeyframe {
    double timestamp = 0.0;  // seconds
    generic::UniqueId id;
    int32_t base_frame_id = 0;
    int32_t target_frame_id = 0;
    geometry_toolbox::TypedTransformation<double> pose;  // in the base map
  };
  struct MapTransformation {
    generic::UniqueId map_id;
    uint32_t map_revision = 0;
    geometry_toolbox::TypedTransformation<double> pose;  // the map's transformation to the base map
  };

  int32_t status = 0;  // the mapping publishes 2
  generic::UniqueId map_id;  // the active map
  uint32_t map_revision = 0;  // incremented at each optimisation written back into the map
  std::vector<MapKeyframe, Eigen::aligned_allocator<MapKeyframe>> map_keyframes;
  std::vector<MapTransformation, Eigen::aligned_allocator<MapTransformation>> map_transformations;
};

struct ViwlsStatus {
  generic::UniqueId map_id;  // the active map
  int32_t number_of_keyframes = 0;
  int32_t number_of_landmarks = 0;
  int32_t number_of_measurements = 0;  // observations of the landmarks still in use
};

// Map statistics for display; all zero when made.
struct ViwlsData {
  uint64_t viwls_counter = 0;
  uint64_t number_of_keyframes = 0;
  uint64_t number_of_good_landmarks = 0;
  uint64_t number_of_maps = 0;
  uint64_t optimization_statistics[2] = {0, 0};
  double distance_from_origin = 0.0;
  double trajectory_length = 0.0;
  double time_to_first_reset = 0.0;
  double newest_keyframe_position[3] = {0.0, 0.0, 0.0};
  double time_span = 0.0;
  uint64_t optimization_counter = 0;
  uint32_t mapping_state = 0;
};

// The map rendering data's statistics: the members of ViwlsData.
struct BundleAdjustmentData : ViwlsData {};

struct LoopClosureVisualizationData {
  struct LoopClosure {
    // The query keyframe's pose composed with the constraint's relative transformation.
    geometry_toolbox::TypedTransformation<double> pose;
    generic::UniqueId match_keyframe_id;
  };

  ImageClaimCheck image;  // of the current frame
  std::vector<LoopClosure, Eigen::aligned_allocator<LoopClosure>> loop_closures;
  // Per constraint: image coordinates of the query keyframe's matched features.
  std::vector<Eigen::Matrix2Xd> keypoints;
  int32_t status = 0;  // 2 when the last search produced a constraint
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_MAPPING_RECORDS_H_
