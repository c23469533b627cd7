#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_LOCAL_MAP_TRACKING_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_LOCAL_MAP_TRACKING_H_

// visual_inertial_wls::LocalMapTracking: matches the keypoints of a new keyframe against the
// landmarks seen most recently by the map (at most `max_num_landmarks`, newest keyframe first).
// Landmarks are projected into each camera at the keyframe's current map pose, each keypoint
// keeps the landmark with the smallest descriptor distance among those projected within the
// search radius, and the matches of each camera are verified by absolute-pose RANSAC with the
// keyframe pose as prior.
//
//   LocalMapTracking tracking(options.verification_options, cameras, 1000, 7.2);
//   tracking.CollectLandmarks(*map);                        // after every solve cycle
//   MapTrackingConstraints matches;
//   tracking.Track(*map, keyframe, undistorted, rolling_shutter, I_T_C_vec, &matches);

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/imu_measurement.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"
#include "perception/map_data/map_structure/map.h"

namespace visual_inertial_wls {

using CameraEntry = std::pair<generic::UniqueId, std::shared_ptr<map_structure::Camera>>;
using CameraEntries = std::vector<CameraEntry>;
using KeyframeEntry = map_structure::DPtr<map_structure::Keyframe>;
using LandmarkEntry = map_structure::DPtr<map_structure::PointLandmark>;

// A verified match: the landmark and the feature (track) id of the keypoint that sees it.
struct MapTrackingMatch {
  LandmarkEntry landmark;
  int32_t feature_id = -1;
};
// One list of matches per camera of the keyframe.
using MapTrackingConstraints = std::vector<std::vector<MapTrackingMatch>>;

using TransformationVector =
    std::vector<geometry_toolbox::TypedTransformation<double>,
                Eigen::aligned_allocator<geometry_toolbox::TypedTransformation<double>>>;
using Matrix2XdVector = std::vector<Eigen::Matrix2Xd>;

class LocalMapTracking {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // Field of view in normalised image coordinates: min x, max x, min y, max y.
  using FovBounds = Eigen::Vector4d;

  static constexpr size_t kMaxProjectedLandmarks = 800;
  static constexpr double kMinDepth = 0.001;
  static constexpr uint64_t kNoMatchDistance = 100;
  static constexpr uint64_t kGoodMatchDistance = 10;

  LocalMapTracking(const loop_closure::LoopDetectorOptionsVerification& verification_options,
                   const CameraEntries& cameras, uint64_t max_num_landmarks, double search_radius);

  void CollectLandmarks(const map_structure::Map& map);
  void Clear();

  // Projects with the keyframe's rolling-shutter samples when the back end attached them.
  // Returns the number of cameras processed.
  size_t Track(const map_structure::Map& map, const KeyframeEntry& keyframe,
               const Matrix2XdVector& keypoints_undistorted,
               const Matrix2XdVector& keypoints_rolling_shutter,
               const TransformationVector& I_T_C_vec,
               MapTrackingConstraints* map_tracking_constraints) const;

  // Candidate matches of one camera (map mutex held); the reported keypoints are the
  // rolling-shutter compensated ones when the keyframe has rolling-shutter samples.
  void GetMatches(const map_structure::Map& map, const KeyframeEntry& keyframe,
                  size_t camera_index, const geometry_toolbox::TypedTransformation<double>& I_T_C,
                  const Eigen::Matrix2Xd& keypoints_undistorted,
                  const Eigen::Matrix2Xd& keypoints_rolling_shutter, const FovBounds& fov_bounds,
                  const geometry_toolbox::TypedTransformation<double>& C_T_G,
                  Eigen::Matrix3Xd* G_p_landmarks,
                  Eigen::Matrix2Xd* rolling_shutter_compensated_keypoints_undistorted,
                  std::vector<int32_t>* feature_ids, std::vector<MapTrackingMatch>* matches,
                  size_t* potential_visible_landmarks) const;

  size_t ProjectLandmarks(const KeyframeEntry& keyframe,
                          const geometry_toolbox::TypedTransformation<double>& I_T_C,
                          const geometry_toolbox::TypedTransformation<double>& C_T_G,
                          const FovBounds& fov_bounds, size_t max_landmarks, int descriptor_size,
                          Eigen::Matrix2Xd* projected_landmarks_normalized,
                          std::vector<const uint8_t*>* landmark_descriptor_refs,
                          std::vector<LandmarkEntry>* landmark_dptrs) const;

  // False when the rolling-shutter projection finds no readout time for the point.
  bool ProjectLandmark(const KeyframeEntry& keyframe,
                       const geometry_toolbox::TypedTransformation<double>& I_T_C,
                       const geometry_toolbox::TypedTransformation<double>& C_T_G,
                       const Eigen::Vector3d& G_p_landmark, const FovBounds& fov_bounds,
                       const Eigen::Vector3d& C_p_landmark,
                       Eigen::Vector3d* C_p_landmark_normalized) const;

  const std::vector<LandmarkEntry>& landmarks() const { return landmarks_; }
  const std::vector<FovBounds, Eigen::aligned_allocator<FovBounds>>& fov_bounds() const {
    return fov_bounds_;
  }

 private:
  loop_closure::LoopDetectorOptionsVerification verification_options_;
  double search_radius_;
  uint64_t max_num_landmarks_;
  std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>> G_p_landmarks_;
  std::vector<LandmarkEntry> landmarks_;
  std::vector<FovBounds, Eigen::aligned_allocator<FovBounds>> fov_bounds_;
};

}  // namespace visual_inertial_wls

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_LOCAL_MAP_TRACKING_H_
