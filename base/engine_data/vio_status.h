#ifndef BASE_ENGINE_DATA_VIO_STATUS_H_
#define BASE_ENGINE_DATA_VIO_STATUS_H_

// What the visual-inertial odometry publishes and keeps about itself.
//
//   auto status = std::make_shared<engine_data::VioStatus>();
//   engine_data::FillOdometryState(vio_state, &status->state);
//   status->state.frame_id = frame_id;           // callers stamp frame and time themselves
//
// OdometryState: the estimate of one frame (the light filter publishes it bare).
// VioStatus: an OdometryState with the odometry's health, localisation and counters.
// LocalizationResult: the odometry's alignment with a relocalised map.
// VioDebugData: a VioStatus with plot series and debug matrices.
// All hold fixed-size Eigen members (aligned allocation); once published they are shared as
// pointers to const and never modified.

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/graph_data.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace engine_data {

struct VioState;

class OdometryState {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  OdometryState();

  generic::UniqueId frame_id;
  double timestamp = 0.0;  // seconds, time base of the feature measurements
  Eigen::Vector3d position;  // IMU position in the odometry's world frame
  // World-from-IMU rotation: the inverse of the newest keyframe's stored quaternion.
  Eigen::Vector4d orientation;
  double t_s = 0.0;  // camera-IMU time offset, seconds
  // Gyroscope bias (3), velocity (3), accelerometer bias (3).
  Eigen::Matrix<double, 9, 1> imu_biases_and_velocity;
  TransformationVector I_T_C_vector;  // camera-to-IMU extrinsics per camera
  Eigen::Matrix<double, 6, 1> imu_scales;          // gyroscope (3), accelerometer (3)
  Eigen::Matrix<double, 6, 1> imu_misalignments;   // gyroscope (3), accelerometer (3)
  Eigen::Vector4d gyro_q_accel;
  // The filter's covariance of the position (3) and velocity (3) errors, world frame.
  Eigen::Matrix<double, 6, 6> position_velocity_covariance;
};

// Fills everything but frame_id and timestamp from the filter state, one I_T_C entry per camera
// of its intrinsics; dies on a null output.
void FillOdometryState(const VioState& vio_state, OdometryState* odometry_state);

// A jump of the map alignment that the odometry had to accept.
struct AlignmentResetEvent {
  bool occurred = false;
  double position_change = 0.0;  // m
  double rotation_change = 0.0;  // rad
};

// A relocalisation that disagreed with the current alignment.
struct InconsistencyEvent {
  bool occurred = false;
  double position_error = 0.0;  // m
  double rotation_error = 0.0;  // rad
};

class LocalizationResult {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  using TransformationDeque =
      std::deque<geometry_toolbox::TypedTransformation<double>,
                 Eigen::aligned_allocator<geometry_toolbox::TypedTransformation<double>>>;

  LocalizationResult();

  // Forgets the localisation: status, map, candidates, corrupted frames, has_tarnel_T_vio, the
  // relocalisation time and id. The transformations and both events stay.
  void Reset();

  int32_t status = 0;  // 0-3, the odometry's localisation state
  generic::UniqueId map_id;
  int32_t tag = 0;  // from the relocalisation status
  geometry_toolbox::TypedTransformation<double> tarnel_T_vio_estimate;
  TransformationDeque candidates;
  int32_t num_corrupted_frames = 0;
  bool has_tarnel_T_vio = false;
  AlignmentResetEvent alignment_reset_event;
  InconsistencyEvent inconsistency_event;
  bool has_relocalized_pose = false;
  geometry_toolbox::TypedTransformation<double> relocalized_pose;
  generic::UniqueId keyframe_id;
  double last_relocalization_timestamp = 0.0;  // seconds
  geometry_toolbox::TypedTransformation<double> tarnel_T_vio;
  generic::UniqueId relocalization_id;
};

enum RunningState : int32_t {
  kInitializing = 0,
  kRunning = 1,
  kTrackingLost = 2,
  kRecovering = 3,
};

class VioStatus {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  VioStatus();

  OdometryState state;
  LocalizationResult localization_result;
  generic::UniqueId last_good_frame_id;
  double last_good_timestamp = 0.0;
  geometry_toolbox::TypedTransformation<double> last_good_pose;  // world from IMU
  int32_t running_state = kInitializing;
  std::vector<int> reset_type;  // the fault detector's reasons for this frame
  std::chrono::steady_clock::time_point creation_time;
  generic::UniqueId run_id;  // new at every filter reset
  int32_t frame_index = 0;
  double travelled_distance = 0.0;  // m
  double frames_per_second = 0.0;
  int32_t num_temporal_bundles = 0;
  int32_t num_retriangulation_rejections = 0;
  int32_t num_gating_rejections = 0;
  int32_t num_skipped_frames = 0;
  int32_t num_slam_landmarks = 0;
  int32_t num_map_bundles = 0;
  int32_t num_accepted_map_bundles = 0;  // num_map_bundles less the flagged ones
  int32_t num_features = 0;
  int32_t num_inlier_matches = 0;
  int32_t ransac_iterations = 0;
  bool temporal_update_succeeded = true;
  // The frame's temporal visual update: r^T S^-1 r of its whitened residual and its rows.
  double visual_innovation_nis = 0.0;
  int32_t visual_innovation_dof = 0;
  bool stationary_detected = false;
  bool zero_velocity_update_requested = false;
  // 1 before the filter is initialised (or 2 on the bundle-adjustment path), 3 once it runs.
  int32_t initialization_state = 1;
};

// Plot series that share one fixed y range.
struct PlotGroup {
  PlotGroup(int num_series, double y_min, double y_max);

  std::vector<GraphPlotData> series;
  double y_min;
  double y_max;
};

// One camera's frame as the odometry's short-term memory saw it.
struct LocalLoopClosureDebugData {
  Eigen::Matrix2Xd keypoints;         // pixels, one column per feature of the frame
  std::vector<int32_t> feature_ids;   // the frame's track identifiers
  // Features the memory re-found (indices into the frame; -1 for new ones) and their world
  // positions; filled only while the memory's visualisation is on.
  std::vector<int> llc_feature_indices;
  Eigen::Matrix3Xf llc_feature_positions;
};

class VioDebugData {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  VioDebugData();

  PlotGroup gyro_plot{3, -5.0, 5.0};             // gyroscope x, y, z
  PlotGroup accel_plot{3, -20.0, 20.0};          // accelerometer x, y, z
  PlotGroup rotation_rate_plot{2, 0.0, 0.1};
  Eigen::Matrix<double, 15, 1> debug_vector_a = Eigen::Matrix<double, 15, 1>::Zero();
  Eigen::Matrix<double, 15, 1> debug_vector_b = Eigen::Matrix<double, 15, 1>::Zero();
  VioStatus vio_status;
  Eigen::Matrix3Xd G_map_points;  // the map points the filter holds
  Eigen::Matrix3Xd relocalization_landmarks;
  Eigen::Matrix3Xd inlier_landmarks;
  Eigen::Matrix3Xd used_map_points;
  // Camera 0's record, then the second camera's.
  LocalLoopClosureDebugData local_loop_closure[2];
  // Per feature of the last camera's record (N x 1), its bundle's status in the last updates.
  Eigen::MatrixXd feature_status;
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_VIO_STATUS_H_
