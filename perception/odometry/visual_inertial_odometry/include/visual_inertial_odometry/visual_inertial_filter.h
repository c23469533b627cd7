#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VISUAL_INERTIAL_FILTER_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VISUAL_INERTIAL_FILTER_H_

// The sliding-window extended Kalman filter of the odometry: it owns the estimator state, the
// IMU integrator, the measurement updates and the stores they draw on. The data manager builds
// one, resets it with CreateVisualUpdates and reads its estimates.
//
//   VisualInertialFilter filter(provider, CreateFilterConfigFromFlags(), init_config, {0});
//   filter.CreateVisualUpdates(last_good_pose);      // a reset
//   Eigen::Vector4d I_q_G; Eigen::Vector3d G_p_I; int index;
//   if (filter.GetClonePose(frame_id, &I_q_G, &G_p_I, &index)) { ... }
//
// Status: 1 after construction and after a reset, 3 once the window has been initialised.
// The filter takes no lock; it is used from one callback at a time.

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/imu_intrinsics.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/vio_state.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/local_loop_closure.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/stationarity_detector.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_bookkeeping.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_update.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/zero_velocity_update.h"

namespace visual_inertial_odometry {

// An EKF-SLAM landmark as published: position in camera 0 at the newest clone, and the
// variance of its inverse depth.
struct FilterLandmark {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  double variance = 0.0;
  int feature_id = 0;
  int flag = 0;
};
using FilterLandmarks = std::vector<FilterLandmark, Eigen::aligned_allocator<FilterLandmark>>;

using BaStateVectors =
    std::vector<imu_integrator::StateVector, Eigen::aligned_allocator<imu_integrator::StateVector>>;

class VisualInertialFilter {
 public:
  static constexpr int kStatusCreated = 1;
  static constexpr int kStatusInitialized = 3;

  VisualInertialFilter(
      std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
      const FilterConfig& config, const InitializationConfig& initialization_config,
      const std::vector<int>& camera_ids);
  virtual ~VisualInertialFilter();

  VisualInertialFilter(const VisualInertialFilter&) = delete;
  VisualInertialFilter& operator=(const VisualInertialFilter&) = delete;

  // Zeroes the rejection, bundle and unused-map-bundle counts of the last updates.
  virtual void ResetUpdateCounters();

  // The reset: a new state and new visual updates, empty window stores, status 1, `initial_pose`
  // kept as the pose hint. The integrator, zero-velocity updates and short-term memory survive.
  void CreateVisualUpdates(const geometry_toolbox::TypedTransformation<double>& initial_pose);

  // Starts the window from the bundle-adjustment initialiser's keyframe states (integrator
  // order q, b_g, v, b_a, p, in the initialiser's world): at most the last five frames, the
  // first of them at the origin with a gravity-aligned heading (the pose hint's, when one is held
  // and the start is not map-based); the later ones are replayed into the window, propagated from
  // the first one's image time. `imu_measurements_between_images` is the initialiser's: one fewer
  // than the states, interval j from image j to image j + 1. Samples of the replayed frames are
  // put back into *imu_buffer. Status 3. `seed_biases` (gyroscope, then accelerometer), when
  // given, are the biases the initialiser's window was seeded from (a restart's last good ones):
  // the bias variances follow them as the initialiser's prior did, not the calibration's.
  // `velocity_covariances`, when given (one per state, in the initialiser's world), is the
  // adjustment's own uncertainty of each velocity (a window continuing the odometry's frame, or
  // one held at rest throughout) and takes the place of the configured prior.
  void InitializeSlidingWindow(
      bool map_based_initialization, const BaStateVectors& ba_states,
      const engine_data::TransformationVector& initial_extrinsics,
      const std::vector<std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>>&
          processed_images,
      const std::vector<engine_data::ImuMeasurementVector>& imu_measurements_between_images,
      std::deque<engine_data::ImuMeasurement>* imu_buffer, bool in_states_frame = false,
      const Eigen::Matrix<double, 6, 1>* seed_biases = nullptr,
      const std::vector<Eigen::Matrix3d>* velocity_covariances = nullptr);
  // Starts the window at rest from one accelerometer reading (or the pose hint). Status 3.
  void InitializeFromGravity(const Eigen::Vector3d& accelerometer);

  // Rolling shutter: whether the propagation cursor and `imu` (the buffer the next frame is
  // processed with) reach over the rows of a frame stamped `timestamp`, so that its scan-line
  // poses can be integrated. True for a global shutter.
  bool ImuCoversReadout(double timestamp,
                        const std::deque<engine_data::ImuMeasurement>& imu) const;

  // Clones, propagates to the frame's time, runs the zero-velocity trigger and the frame's map
  // and temporal updates. Returns the distance travelled since the reset.
  double ProcessImuAndFeatures(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_data,
      std::deque<engine_data::ImuMeasurement>* imu_data);

  // Sets the map alignment from a relocalised camera pose tarnel_T_C (covariance R, rotation
  // then position) of camera `camera_index` at the clone `clone_index`: the stored alignment is
  // tarnel_T_vio (x_map = R x_vio + p), with covariance J P J^T + Jm R Jm^T plus (0.8 deg)^2 and
  // (0.08 m)^2 on the diagonal and cross-covariance J P. *J and *Jm (may be null) receive the
  // Jacobians with respect to the state and the measured pose.
  void InitializeMapAlignment(const geometry_toolbox::TypedTransformation<double>& relocalisation_pose,
                              const Eigen::Matrix<double, 6, 6>& pose_covariance, int clone_index,
                              int camera_index, Eigen::MatrixXd* J = nullptr,
                              Eigen::Matrix<double, 6, 6>* Jm = nullptr);

  // A relocalisation result as a map-based update: its RANSAC-inlier landmarks join the held
  // map points (by feature id; known ones stay as they are), then every held point tracked in
  // the window is used, the update's dimension being 6 x (clones observed) + 18.
  void MapBasedUpdate(const map_transport::StructureBasedRelocalizationData& relocalisation_data);

  // Ages the linearisation points; those whose feature the oldest frame of the window still
  // sees start again at 0; unkept points of age >= max_gap go.
  static void UpdateLinearizationPoints(const ActiveImageMeasurements& active_image_measurements,
                                        int max_gap, LinearizationPointMap* linearization_points);

  // The pose of the clone whose frame key is `frame_key`; false (index -1, poses untouched)
  // when no clone of the window has it.
  bool GetClonePose(const generic::UniqueId& frame_key, Eigen::Vector4d* I_q_G,
                    Eigen::Vector3d* G_p_I, int* clone_index) const;

  int GetNumActiveSlamLandmarks() const;

  // 3 x N map positions of the bundles that the last map-based update used; 3 x 0 without one.
  void GetUsedMapPoints(Eigen::Matrix3Xd* G_used_map_points) const;
  // All held map points, 3 x N; leaves the output untouched when none is held.
  void GetMapPoints(Eigen::Matrix3Xd* G_map_points) const;
  // Forgets the held map points (the map alignment is no longer trusted).
  void ClearMapPoints() { map_points_.clear(); }
  // The EKF-SLAM landmarks of the last temporal update that the state holds.
  void GetEstimatedLandmarks(FilterLandmarks* landmarks) const;

  // Per requested feature id, the status of its bundle in the last temporal update, overridden
  // by the last map-based update's (0 without a bundle; 7 for all before any frame). With
  // `visualize_vio_SLAM_memory_features`, also the feature indices and world positions that the
  // short-term memory re-found in the last frame.
  void GetLocalLoopClosureFeatures(const std::vector<int>& feature_ids, int camera_index,
                                   std::vector<int>* llc_feature_indices,
                                   Eigen::Matrix3Xf* llc_feature_positions,
                                   std::vector<int>* feature_status) const;

  // The sorted ids of `feature_ids` when it is the newest frame's own list of camera `camera`
  // (the same object), as the frame was added; null otherwise.
  const SortedFeatureIds* NewestSortedFeatureIds(const std::vector<int32_t>& feature_ids,
                                                 int camera) const;

  // `healthy_duration`: seconds the fault detector has judged tracking healthy.
  void SetTrackingHealthy(double healthy_duration) { tracking_healthy_ = healthy_duration > 0.75; }
  // Statistics are not recorded in this system.
  void RecordUpdateStatistics(bool success, int count) const;

  // Counts the frame as stationary when the front end saw low parallax and the IMU agrees, and
  // after two such frames pulls the velocity to zero (tighter after four frames with zero
  // parallax); from the eighth, with zero parallax, it also holds the step since the previous
  // clone at zero. Nothing runs while tracking is healthy and the device moves faster than
  // 0.5 m/s.
  void VelocityUpdate(const engine_data::FeatureTrackingStatistics& stationarity_flags,
                      std::unique_ptr<engine_data::VioState>* vio_state_ptr);

  ImuStationarityDetector* stationarity_detector() { return &stationarity_detector_; }
  bool is_stationary() const { return is_stationary_; }
  bool is_long_stationary() const { return is_long_stationary_; }
  int zero_velocity_frame_count() const { return zero_velocity_frame_count_; }
  int moving_frame_count() const { return moving_frame_count_; }

  int status() const { return status_; }
  uint64_t clone_number() const { return clone_number_; }
  double travelled_distance() const { return travelled_distance_; }
  bool has_initial_pose_hint() const { return has_initial_pose_hint_; }
  const geometry_toolbox::TypedTransformation<double>& initial_pose_hint() const {
    return initial_pose_hint_;
  }
  const engine_data::VioState& vio_state() const { return *vio_state_; }
  engine_data::VioState* mutable_vio_state() { return vio_state_.get(); }
  const imu_integrator::ImuIntegrator& integrator() const { return *integrator_; }
  const LocalLoopClosure& local_loop_closure() const { return *local_loop_closure_; }
  LocalLoopClosure* mutable_local_loop_closure() { return local_loop_closure_.get(); }
  const VisualUpdate& temporal_update() const { return *visual_temporal_update_; }
  VisualUpdate* mutable_temporal_update() { return visual_temporal_update_.get(); }
  const VisualUpdate& map_based_update() const { return *visual_map_based_update_; }
  const std::vector<int>& camera_ids() const { return camera_ids_; }
  int num_successful_map_updates() const { return num_successful_map_updates_; }
  size_t num_map_points() const { return map_points_.size(); }
  int num_last_map_based_bundles() const { return num_last_map_based_bundles_; }
  int num_last_map_based_used() const { return num_last_map_based_used_; }
  // Features the temporal update used in the frame of the last map-based update.
  int used_features_of_relocalized_frame() const { return used_features_of_relocalized_frame_; }
  bool temporal_update_succeeded() const { return temporal_update_succeeded_; }
  // The last frame was not processed: IMU samples are missing before its time (a hole in the
  // stream), across which nothing is integrated.
  bool stopped_at_imu_gap() const { return stopped_at_imu_gap_; }
  int num_temporal_bundles() const { return num_temporal_bundles_; }
  // The per-camera tables of the clones' scan-line pose integrators: filled for a rolling
  // shutter, empty otherwise.
  const std::vector<RollingShutterPoseIntegratorMap>& PoseIntegrators() const {
    return rs_pose_integrators_;
  }
  const ActiveImageMeasurements& active_image_measurements() const {
    return active_image_measurements_;
  }
  int num_retriangulation_rejections() const { return num_retriangulation_rejections_; }
  int num_gate_rejections() const { return num_gate_rejections_; }
  // This frame's temporal visual update: its normalised innovation squared and degrees of
  // freedom (0 over 0 on a frame without one).
  double temporal_innovation_nis() const { return temporal_innovation_nis_; }
  int temporal_innovation_dof() const { return temporal_innovation_dof_; }
  int num_map_bundles() const { return num_map_bundles_; }
  int num_unused_map_bundles() const { return num_unused_map_bundles_; }
  // The samples the last propagation went through.
  const std::deque<engine_data::ImuMeasurement>& processed_imu_measurements() const {
    return processed_imu_measurements_;
  }
  // One table per camera of the window's rolling-shutter pose integrators.
  std::vector<RollingShutterPoseIntegratorMap> rolling_shutter_pose_integrators() const {
    return PoseIntegrators();
  }
  // Forgets the pose hint: the next window starts gravity-aligned at the origin.
  void ClearInitialPoseHint() { has_initial_pose_hint_ = false; }

 private:
  // Its snapshot copies the window stores and updates.
  friend class LightFilter;

  void UpdateWithTemporalFeatures(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_data,
      std::unique_ptr<engine_data::VioState>* vio_state_ptr);
  void FinishMapUpdate(bool success, std::unique_ptr<engine_data::VioState>* vio_state_ptr);
  void PostUpdateBookkeeping(bool window_full, bool no_temporal_bundles, bool temporal_success,
                             Eigen::VectorXd* delta_state_output,
                             std::unique_ptr<engine_data::VioState>* vio_state_ptr);
  // Rolling shutter: the samples from the last at or before t_image - readout through the first
  // at or after t_image + readout, for the frame's clone. `earlier` (may be null) is a sample
  // older than the buffer's front, already propagated.
  void StoreImuAroundFrame(const generic::UniqueId& frame_id, double t_image,
                           const std::deque<engine_data::ImuMeasurement>& imu,
                           const engine_data::ImuMeasurement* earlier);

  FilterConfig config_;
  InitializationConfig initialization_config_;
  std::vector<int> camera_ids_;
  double time_sync_integration_buffer_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider_;
  std::unique_ptr<engine_data::VioState> vio_state_;
  std::unique_ptr<imu_integrator::ImuIntegrator> integrator_;
  std::unique_ptr<VisualUpdate> visual_temporal_update_;
  std::unique_ptr<VisualUpdate> visual_map_based_update_;
  // Temporal bundles no longer referred to, kept for the next frame's features.
  ObservationVector spare_bundles_;
  std::unique_ptr<ZeroVelocityUpdate> zero_velocity_update_;         // sigma 0.1 m/s
  std::unique_ptr<ZeroVelocityUpdate> strict_zero_velocity_update_;  // sigma 1/30 m/s
  std::unique_ptr<StillPositionUpdate> strict_still_position_update_;  // sigma 1 mm
  ActiveImageMeasurements active_image_measurements_;
  std::deque<engine_data::ImuMeasurement> processed_imu_measurements_;
  std::unique_ptr<LocalLoopClosure> local_loop_closure_;
  ImuStationarityDetector stationarity_detector_;
  bool first_imu_ = true;
  engine_data::ImuMeasurement previous_imu_;
  double travelled_distance_ = 0.0;
  int num_retriangulation_rejections_ = 0;
  int num_gate_rejections_ = 0;
  double temporal_innovation_nis_ = 0.0;
  int temporal_innovation_dof_ = 0;
  int num_temporal_bundles_ = 0;
  int num_map_bundles_ = 0;
  int num_unused_map_bundles_ = 0;
  uint64_t clone_number_ = 0;
  bool temporal_update_succeeded_ = true;
  bool is_stationary_ = false;
  bool stopped_at_imu_gap_ = false;
  bool is_long_stationary_ = false;
  int status_ = kStatusCreated;
  int zero_velocity_frame_count_ = 0;
  int moving_frame_count_ = 0;
  // The stationarity detector's time at the previous frame's velocity update; < 0: none yet.
  double previous_velocity_update_time_ = -1.0;
  geometry_toolbox::TypedTransformation<double> initial_pose_hint_;
  bool has_initial_pose_hint_ = false;
  imu_toolbox::ImuIntrinsics imu_intrinsics_;
  Eigen::Matrix<double, 6, 1> default_imu_biases_ = Eigen::Matrix<double, 6, 1>::Zero();
  Eigen::Vector4d imu_noise_ = Eigen::Vector4d::Zero();
  MapPoints map_points_;
  std::unordered_map<generic::UniqueId, int, generic::UniqueIdHash> used_features_per_frame_;
  int num_last_map_based_bundles_ = 0;
  int num_last_map_based_used_ = 0;
  int num_successful_map_updates_ = 0;
  int used_features_of_relocalized_frame_ = 0;
  Eigen::Vector3d ecef_position_ = Eigen::Vector3d::Zero();
  ImuBufferPerKeyframe imu_buffer_per_keyframe_;
  std::vector<RollingShutterPoseIntegratorMap> rs_pose_integrators_;
  Eigen::VectorXd delta_state_;
  bool tracking_healthy_ = false;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VISUAL_INERTIAL_FILTER_H_
