/*
 * Declares the mapping stage that turns odometry output into map keyframes, with its option
 * structs and the records it hands on. ProcessNewData drives each step, and the state kept between
 * steps (the last keyframe with its odometry pose, a pending skipped frame, the last loop-closure
 * query time) decides what the next frame becomes. After solving or triangulating, the caller
 * reports back through OnMapOptimized and OnMapTriangulated, and refreshes the tracking side with
 * UpdateLocalMapTracking. When the odometry restarts, the caller has to call Reset with the new
 * map before the next step. State shared with other threads sits in atomics or behind a mutex.
 */
#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MAP_MANAGER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MAP_MANAGER_H_

// visual_inertial_wls::MapManager: turns paired odometry status and feature records into
// keyframes of the map being built. Per pair it buffers the IMU samples, decides whether the
// frame becomes a keyframe (motion since the last keyframe, or time while the frame no longer
// sees the local map well), tracks the keyframe against the local map, queries the mapping
// loop-closure database and inserts the keyframe with its IMU link, motion flags, loop-closure
// constraints and local-map associations. At most two keyframes are inserted per call: a
// pending skipped candidate older than 5 s goes in before the new one.
//
//   MapManager manager(false, formulation, online, sparsifier, cameras, map, calibration,
//                      &loop_closure_file_provider, dataset_id);
//   std::vector<KeyframeEntry> added = manager.ProcessNewData(status, features, true, map);
//   if (!added.empty() && manager.NeedsOptimization()) { /* solve */ manager.OnMapOptimized(); }
//   manager.UpdateLocalMapTracking(map);
//
// All operations run on the mapping thread except IsMapUpdated() and
// UpdateRelocalizationStatistics().

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/imu_processing/imu_toolbox/imu_measurements_manager.h"
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/loop_closure_manager.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_associator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/marginalization_strategy.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/local_map_tracking.h"

namespace visual_inertial_wls {

struct MapFormulationConfig {
  // Bound on how far the rotation of a loop closure may differ from the map's own relative pose
  // before lite mode asks for a solve: 0.049 passes, 0.051 triggers it.
  double vio_drift_tolerance_rotation = 0.05;     // rad
  // Translation counterpart of the rotation bound; either one is enough to trigger. A disagreement
  // of 0.19 m is tolerated, 0.21 m is not.
  double vio_drift_tolerance_translation = 0.2;   // m
  bool enable_keypoint_pruning = true;
  bool enable_local_map_tracking = true;
  double local_map_tracking_search_radius = 7.2;  // px
  double local_reprojection_error_threshold = 10.0;  // px
  uint64_t add_every_nth_keyframe = 3;
  bool enable_spatial_keyframing = false;
  // An inclusive bound: with 80 inliers a relocalised candidate is dropped, with 79 it is kept.
  int32_t min_reloc_inliers_to_skip_keyframe = 80;
  int32_t min_num_spatially_close_keyframes = 0;
  double spatial_keyframing_translation_delta = 0.3;  // m
  // Degrees here, but vio_drift_tolerance_rotation is in radians; 30.0 degrees is about 0.52 rad,
  // so the two can't be compared directly.
  double spatial_keyframing_rotation_delta = 30.0;    // degrees
  // When set, the camera extrinsics and the IMU scales and misalignments estimated by the odometry
  // replace the values from the calibration provider.
  bool use_vio_calibration_estimate = false;
  // Changes what happens to a spatially close candidate: it is inserted and flagged in the
  // marginalization strategy instead of being dropped.
  bool marginalize_spatially_close_keyframes = false;
};

struct OnlineMappingConfig {
  // Also sets the pace of loop-closure queries: they need more than 0.5 s between them when on and
  // more than 0.1 s when off. With it off, excess drift in lite mode doesn't ask for a solve.
  bool enable_online_viwls = true;
  bool load_online_map_in_vio = false;
  // Doubles the translation that makes a motion keyframe from 0.06 m to 0.12 m, and makes
  // NeedsOptimization depend on measured drift.
  bool enable_lite_com = false;
  // When set, landmarks that gain observations from local-map matches are listed in
  // updated_landmark_ids(); the batch problem leaves that list empty.
  bool incrementally_build_problem = false;
};

using visual_inertial_optimization::MapSparsifierConfig;

// Verified loop closures of a new (query) keyframe against keyframes of the map: the query
// camera's pose in the match camera's frame and the (match, query) keypoint pairs.
using LoopClosureConstraints = std::vector<loop_closure::ImageToImageMatch>;

// Parallax flags the feature record carried for one keyframe. A keyframe with neither flag set
// gets no entry in the map, so a lookup by id has to allow for a miss; the first keyframe gets
// none even with a flag set.
struct MotionConstraint {
  KeyframeEntry keyframe;
  bool low_parallax = false;
  bool zero_parallax = false;
};
using MotionConstraints =
    std::unordered_map<generic::UniqueId, MotionConstraint, generic::UniqueIdHash>;

struct LoopClosureVisualizationData {
  struct Entry {
    // Gives heap-allocated entries the alignment that fixed-size Eigen members can need.
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    generic::UniqueId match_keyframe_id;
    geometry_toolbox::TypedTransformation<double> G_T_I_query;
  };
  // Same alignment need as above: the default allocator doesn't promise over-aligned storage
  // before C++17, hence Eigen's allocator.
  std::vector<Entry, Eigen::aligned_allocator<Entry>> entries;
  // Each matrix is 2 x N with one keypoint per column.
  std::vector<Eigen::Matrix2Xd> query_keypoints;
  int32_t status = 0;  // 0 no loop closure, 2 loop closure found
};

// The atomics, the mutex and the unique_ptr member make the class non-copyable and non-movable, so
// an owner that needs to replace or pass it around holds it by pointer. The keyframing tests are
// virtual and can be overridden separately from the insertion path.
class MapManager {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  using KeyframeEntries = std::vector<KeyframeEntry>;
  using ImuEntry = map_structure::DPtr<imu_toolbox::LinearImuModel>;

  // Seconds. Example: with the last keyframe at 10.0, a skipped candidate at 15.1 is 5.1 s later,
  // so it goes in before the keyframe made at 15.5.
  static constexpr double kMaxSkippedKeyframeInterval = 5.0;

  // dataset_id must be valid or construction dies on a check. The file provider comes as a raw
  // pointer and stays owned by the caller.
  MapManager(bool visualization_enabled, const MapFormulationConfig& map_formulation_config,
             const OnlineMappingConfig& online_mapping_config,
             const MapSparsifierConfig& map_sparsifier_config, const CameraEntries& cameras,
             std::shared_ptr<map_structure::Map> map,
             std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
             const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
             const generic::UniqueId& dataset_id);
  virtual ~MapManager();

  // Takes the current body pose expressed in the last keyframe's body frame, measured by odometry.
  // Both comparisons are strict: more than 0.06 m (0.12 m in lite mode) or more than 5 degrees, so
  // exactly 0.06 m is not enough.
  virtual bool IsMotionKeyframe(const geometry_toolbox::TypedTransformation<double>& I_last_T_I) const;
  // Strict as well: exactly 1.0 s after the last keyframe is not enough, 1.001 s is.
  virtual bool IsTimeKeyframe(double timestamp) const;
  // Applies two tests in turn. Enough feature tracks shared with the last map matches settles the
  // skip at once; with fewer, such as 29, tracking against the local map decides.
  virtual bool ShouldSkipKeyframe(bool first, const engine_data::VioStatus& status_record,
                                  const engine_data::FeatureTracksAndIMUMeasurements& feature_record,
                                  const std::shared_ptr<map_structure::Map>& map,
                                  KeyframeEntry* keyframe,
                                  MapTrackingConstraints* map_tracking_constraints);

  // Puts the manager back to its first-call state: the next frame is inserted whatever its motion,
  // without an IMU link to a predecessor, and the loop-closure count returns to zero.
  void Reset(std::shared_ptr<map_structure::Map> map);

  // Both records must carry the same frame id and the odometry must be running; a breach of either
  // ends in a failed check. The result holds zero to two keyframes, oldest first, so back() is the
  // one for the current frame.
  KeyframeEntries ProcessNewData(
      const std::shared_ptr<const engine_data::VioStatus>& status_record,
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_record,
      bool run_pipeline, const std::shared_ptr<map_structure::Map>& map);

  visual_inertial_optimization::MarginalizationStrategy* GetMarginalizationStrategy() const;
  void GetWindowKeyframes(KeyframeEntries* keyframes) const;
  // Without lite mode this is true by default, but turns false once a loop closure agreeing with
  // the map has been inserted. In lite mode it is false until a loop closure exceeds a drift
  // tolerance. OnMapTriangulated returns it to the default.
  bool NeedsOptimization() const;
  // Raises the flag read by IsMapUpdated(); the next inserted keyframe lowers it. Later keyframes
  // are placed relative to the optimised pose.
  void OnMapOptimized();
  // Raises the same flag and also discards the verdict of earlier loop closures, so
  // NeedsOptimization() starts afresh.
  void OnMapTriangulated();
  // Erases the motion flags stored for these keyframes, which would otherwise outlive them in
  // motion_constraints_.
  void RemoveKeyframes(const KeyframeEntries& keyframes);
  // Has to follow changes to the map's landmarks or keyframes if the next step is to match against
  // them.
  void UpdateLocalMapTracking(const std::shared_ptr<map_structure::Map>& map);

  const MotionConstraints& GetMotionConstraints() const { return motion_constraints_; }
  const ImuEntry& imu() const { return imu_; }
  visual_inertial_optimization::LandmarkAssociator& landmark_associator() {
    return landmark_associator_;
  }
  std::vector<generic::UniqueId>& updated_landmark_ids() { return updated_landmark_ids_; }
  std::vector<generic::UniqueId>& removed_landmark_ids() { return removed_landmark_ids_; }
  bool IsMapUpdated() const { return map_updated_.load(std::memory_order_acquire); }
  bool HasLoopClosure() const { return has_loop_closure_; }
  // Read by the publishing thread while the mapping thread adds to it.
  uint64_t num_loop_closure_constraints() const {
    // Relaxed order is enough because the count stands by itself; no other data is read on the
    // strength of it.
    return num_loop_closure_constraints_.load(std::memory_order_relaxed);
  }
  std::shared_ptr<LoopClosureVisualizationData> GetLoopClosureData() const {
    return loop_closure_data_;
  }
  void DropImuMeasurementsBefore(double timestamp);
  // A null record leaves the statistics as they are.
  void UpdateRelocalizationStatistics(
      const std::shared_ptr<const map_transport::StructureBasedRelocalizationData>&
          relocalization_data);

 private:
  friend class MapManagerTestPeer;

  KeyframeEntries KeyframingStrategy(
      bool first, const std::shared_ptr<const engine_data::VioStatus>& status_record,
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_record,
      const std::shared_ptr<map_structure::Map>& map,
      MapTrackingConstraints* map_tracking_constraints, bool* marginalize_keyframe);
  bool IsSpatiallyCloseToMap(const map_structure::Map& map,
                             const engine_data::VioStatus& status_record);
  // The intermediate samples span from the previous keyframe to this one and end up on the
  // previous keyframe's imu_constraint. They are empty for a pending candidate inserted late.
  void ProcessKeyframe(bool insert_to_loop_closure, const engine_data::VioStatus& status_record,
                       const engine_data::FeatureTracksAndIMUMeasurements& feature_record,
                       const engine_data::ImuMeasurementVector& intermediate_imu_measurements,
                       const MapTrackingConstraints& map_tracking_constraints,
                       const KeyframeEntry& keyframe,
                       const std::shared_ptr<map_structure::Map>& map);
  void RunLocalMapTracking(const map_structure::Map& map, const KeyframeEntry& keyframe,
                           const Matrix2XdVector& keypoints_undistorted,
                           const Matrix2XdVector& keypoints_rolling_shutter,
                           MapTrackingConstraints* map_tracking_constraints);

  // Keyframe construction and map insertion.
  void ConstructKeyframe(bool first, const map_structure::Map& map,
                         const engine_data::VioStatus& status_record,
                         const engine_data::FeatureTracksAndIMUMeasurements& feature_record,
                         KeyframeEntry* keyframe, Matrix2XdVector* keypoints_undistorted,
                         Matrix2XdVector* keypoints_rolling_shutter);
  void InitializeKeyframeState(bool first, const engine_data::VioStatus& status_record,
                               KeyframeEntry* keyframe_dptr);
  void AddKeypoints(size_t camera_index,
                    const engine_data::FeatureMeasurements& feature_measurements,
                    const engine_data::UndistortedFeatureMeasurements& undistorted_measurements,
                    const KeyframeEntry& keyframe, Eigen::Matrix2Xd* keypoints_undistorted,
                    Eigen::Matrix2Xd* keypoints_rolling_shutter);
  void AttachRollingShutterImu(const map_structure::Map& map, const KeyframeEntry& keyframe);
  // Rate-limited by last_loop_closure_query_time_, so many keyframes pass through without a query
  // and get no constraints from it.
  LoopClosureConstraints QueryLoopClosures(const std::shared_ptr<map_structure::Map>& map,
                                           bool insert_to_loop_closure,
                                           const KeyframeEntry& keyframe);
  void AddToMap(const KeyframeEntry& keyframe,
                const engine_data::ImuMeasurementVector& intermediate_imu_measurements,
                const MotionConstraint& motion_constraint,
                const LoopClosureConstraints& image_to_image_constraints,
                const MapTrackingConstraints& map_tracking_constraints,
                const std::shared_ptr<map_structure::Map>& map);
  // Caller holds the map's mutex.
  void InsertLoopClosureConstraints(const map_structure::Map& map,
                                    const LoopClosureConstraints& image_to_image_constraints);
  // Insertion dies on a check if the match and query ids are equal or if the match keyframe isn't
  // in the map.
  void AddLoopClosureConstraint(const map_structure::Map& map,
                                const loop_closure::ImageToImageMatch& lc_constraint);
  void ProcessLoopClosureConstraints(const map_structure::Map& map,
                                     const loop_closure::ImageToImageMatch& lc_constraint);
  void CopyLoopClosureVisualizationData(const KeyframeEntry& query_keyframe,
                                        const LoopClosureConstraints& constraints,
                                        LoopClosureVisualizationData* data) const;
  void RecordMergedLandmarks(const generic::UniqueId& sink_id, const generic::UniqueId& source_id);
  void CreateMarginalizationStrategy();
  // Zero stands for a global shutter, in which case keyframes carry no rs_interpolator.
  double RollingShutterReadoutTime() const;
  // Keyframe timestamps come out as state.timestamp plus state.t_s, for example 9.998 + 0.002 =
  // 10.0.
  static double StatusTime(const engine_data::VioStatus& status_record);

  bool visualization_enabled_;
  MapFormulationConfig map_formulation_config_;
  OnlineMappingConfig online_mapping_config_;
  MapSparsifierConfig map_sparsifier_config_;
  double max_skipped_keyframe_interval_ = kMaxSkippedKeyframeInterval;
  LocalMapTracking local_map_tracking_;
  imu_toolbox::ImuMeasurementsManager imu_measurements_manager_;
  loop_closure::LoopClosureManager loop_closure_manager_;
  visual_inertial_optimization::LandmarkAssociator landmark_associator_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider_;
  CameraEntries cameras_;
  ImuEntry imu_;
  generic::UniqueId dataset_id_;
  MotionConstraints motion_constraints_;
  std::atomic<bool> map_updated_{false};
  bool vio_drift_exceeded_ = false;
  bool loop_closure_drift_measured_ = false;
  bool has_loop_closure_ = false;
  std::atomic<uint64_t> num_loop_closure_constraints_{0};
  // Has no initialiser here, so the constructor has to set it before the first comparison with a
  // keyframe time.
  double last_loop_closure_query_time_;
  geometry_toolbox::TypedTransformation<double> last_keyframe_vio_pose_;
  KeyframeEntry last_keyframe_;
  // Such a pair of odometry pose and map keyframe links the two frames: new map pose = keyframe
  // G_T_I * (odometry pose at that keyframe)^-1 * new odometry pose.
  geometry_toolbox::TypedTransformation<double> last_optimized_vio_pose_;
  KeyframeEntry last_optimized_keyframe_;
  bool skipped_last_vio_keyframe_ = false;
  uint64_t max_tracked_landmarks_per_camera_ = 0;
  // Kept with the feature record below so that a skipped frame can still be turned into a keyframe
  // later. A newer skipped frame takes its place.
  std::shared_ptr<const engine_data::VioStatus> skipped_status_record_;
  std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> skipped_feature_record_;
  std::shared_ptr<LoopClosureVisualizationData> loop_closure_data_;
  std::unordered_set<int32_t> map_tracked_feature_ids_;
  // Guards the inlier count, which is updated off the mapping thread; mutable so that const
  // methods can lock it too.
  mutable std::mutex relocalization_statistics_mutex_;
  // Non-zero inlier flags summed over the cameras: 79 ones in one camera and {0, 0, 2} in another
  // give 80.
  uint64_t num_relocalization_inliers_ = 0;
  std::unique_ptr<visual_inertial_optimization::MarginalizationStrategy> marginalization_strategy_;
  std::vector<generic::UniqueId> updated_landmark_ids_;
  std::vector<generic::UniqueId> removed_landmark_ids_;
};

}  // namespace visual_inertial_wls

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_MAP_MANAGER_H_
