#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MAPPING_UTILS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MAPPING_UTILS_H_

// Free helpers of the mapping front end: keypoint thinning for new keyframes, gravity at the
// device's geo-location, the keyframe trajectory of a map as stamped poses, and one value of the
// process status file.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/geo_location.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/map_data/map_structure/visual_constraints.h"

namespace visual_inertial_wls {

// Slots of map_structure::Keypoint after x, y, orientation and scale.
constexpr int kKeypointLaplacianFlag = 4;
constexpr int kKeypointLaplacianScore = 5;
constexpr int kKeypointEdgeScore = 6;

// Thins `keypoints` to at most `max_keypoints`, spread over a `grid_size` x `grid_size` grid per
// pair of octaves: longer tracks (then smaller edge scores) win, near-duplicates within 30 px of
// a kept keypoint of the same octave are dropped, then each cell gets max_keypoints / cells
// keypoints and the rest of the budget goes round-robin to strong, fine-scale keypoints of the
// first level. `retained_points` receives the input index of each kept keypoint. Keypoints
// outside the image are fatal.
void PruneKeypoints(uint64_t max_keypoints, uint64_t image_width, uint64_t image_height,
                    uint64_t num_octaves, uint64_t grid_size,
                    const std::vector<uint64_t>& track_lengths,
                    map_structure::KeypointVector* keypoints,
                    std::vector<uint64_t>* retained_points);

// Normal gravity (m/s^2) at a latitude and altitude.
double ComputeGravityMagnitude(const engine_data::GeoLocation& geo_location);

// R(q_C) R(q_G_I) (0, 0, -g) for camera `camera_index` of the status record (JPL quaternions).
Eigen::Vector3d ComputeGravityInCameraFrame(const engine_data::GeoLocation& geo_location,
                                            const engine_data::VioStatus& status_record,
                                            size_t camera_index);

struct StampedKeyframePose {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  double timestamp = 0.0;
  generic::UniqueId keyframe_id;
  int32_t base_frame = -1;
  int32_t target_frame = -1;
  geometry_toolbox::TypedTransformation<double> pose;
};
using StampedKeyframePoseVector =
    std::vector<StampedKeyframePose, Eigen::aligned_allocator<StampedKeyframePose>>;

// Calls `visit` with `first` and every keyframe after it along the chain's successor links (the
// generalized constraint's end keyframe, else the IMU constraint's). Caller holds the map's mutex.
void ForEachKeyframeInChain(
    const map_structure::DPtr<map_structure::Keyframe>& first,
    const std::function<void(const map_structure::DPtr<map_structure::Keyframe>&)>& visit);

// Appends base_T_map x G_T_I of every keyframe, chain by chain (chains ordered by the time of
// their first keyframe), with target frame 5.
void CollectKeyframePoses(const map_structure::Map& map,
                          const geometry_toolbox::TypedTransformation<double>& base_T_map,
                          int32_t base_frame, StampedKeyframePoseVector* transform_vector);

// The integer after "`key`:" in the status file, or -1 when the key or the file is missing.
int32_t GetProcessMemoryKb(const std::string& key,
                           const std::string& status_path = "/proc/self/status");

}  // namespace visual_inertial_wls

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MAPPING_UTILS_H_
