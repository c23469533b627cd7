#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_TRIANGULATOR_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_TRIANGULATOR_H_

// A small inverse-depth filter per tracked feature, beside the EKF, so that many more landmarks
// can be published than the filter keeps in its state.
//
//   VIOTriangulator triangulator(provider, {0});
//   triangulator.Update(filter.vio_state(), pose_integrators, &landmarks,
//                       frame->feature_measurements, status.state.I_T_C_vector,
//                       frame->undistorted_feature_measurements);
//
// A landmark is anchored in the camera of one observation at (alpha, beta, 1) / rho. It is
// initialised from two views at its second sighting, refined by every later one (three
// relinearised scalar Kalman passes with a robust weight and an outlier score), re-anchored when
// its anchor leaves the window, and published (in camera 0 at the newest keyframe) once it is
// well constrained. A feature not seen in a frame is forgotten.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_measurements.h"
#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/landmarks_and_planes.h"
#include "base/engine_data/vio_state.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"

namespace visual_inertial_odometry {

class VIOTriangulator {
 public:
  using Transformation = geometry_toolbox::TypedTransformation<double>;

  struct Track {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Transformation anchor_pose;  // world from IMU at the anchor observation
    double alpha = 0.0;
    double beta = 0.0;
    double rho = 0.0;           // 0 until initialised
    double rho_variance = 0.0;  // 0: not initialised
    double outlier_score = 0.0;
    int id = 0;
    bool not_seen = false;
    bool published = false;
    int anchor_camera = 0;
    double anchor_scan_coordinate = 0.0;
    generic::UniqueId anchor_keyframe_id;
  };

  VIOTriangulator(std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
                  const std::vector<int>& camera_ids);

  // One frame. `rs_pose_integrators` holds one table per camera (may be empty); the landmark list
  // may already hold the filter's own landmarks, which a published track of the same id
  // overwrites. `sorted_ids` may give, per camera, its feature ids already sorted (an entry may
  // be null).
  void Update(const engine_data::VioState& state,
              const std::vector<RollingShutterPoseIntegratorMap>& rs_pose_integrators,
              engine_data::EstimatedLandmarks* estimated_landmarks,
              const std::vector<engine_data::FeatureMeasurements>& feature_measurements,
              const engine_data::TransformationVector& I_T_C_vector,
              const std::vector<engine_data::UndistortedFeatureMeasurements>& undistorted,
              const std::vector<const SortedFeatureIds*>& sorted_ids = {});

  // The steps of one observation, with C_T_A taking points of the anchor camera into the
  // current camera `camera`. Initialisation from the current normalised measurement.
  void InitializeDepth(const Transformation& C_T_A, const Eigen::Vector2d& normalized,
                       int camera, Track* track);
  // Refines rho with the current pixel measurement; true when the track may be published.
  bool UpdateInverseDepth(const Transformation& C_T_A, const Eigen::Vector2d& pixel, int camera,
                          Track* track);

  // Update's last step on the landmark list, the points published after points[0, sorted_points)
  // (those sorted by id): each published id keeps its last value, and the list is sorted by id
  // unless an id repeats among the sorted points (then the caller's sort orders them).
  static void MergePublished(size_t sorted_points,
                             std::vector<engine_data::EstimatedLandmark>* points);

  const std::vector<Track>& tracks() const { return tracks_; }
  int num_failed_depth_initializations() const { return failed_depth_; }
  int num_outliers() const { return outliers_; }

 private:
  struct Frame;
  struct Observation;

  // The steps of Update: each camera's valid measurements against the tracks, in id order.
  void ObserveCamera(const Frame& frame, int camera,
                     const engine_data::FeatureMeasurements& features,
                     const engine_data::UndistortedFeatureMeasurements& normalized,
                     const SortedFeatureIds* sorted_ids);
  // A known track seen again: refresh its anchor, refine its depth, move the anchor when its
  // keyframe leaves, publish it when it qualifies.
  // `camera_poses` holds what the camera's tracks share in this frame.
  struct CameraPoses;
  void ObserveTrack(const Frame& frame, const Observation& observation, CameraPoses* camera_poses,
                    Track* track);
  static void AnchorAt(const Observation& observation, const generic::UniqueId& keyframe_id,
                       Track* track);
  static void ReAnchor(const Transformation& C_T_A, const Observation& observation,
                       const generic::UniqueId& keyframe_id, Track* track);
  // `C0_T_A`, when given, is the anchor in the first camera at this frame, already formed.
  static void Publish(const Frame& frame, const Transformation* C0_T_A, Track* track);

  std::vector<Track> tracks_;  // sorted by id
  std::vector<std::shared_ptr<geometry_toolbox::DistortionLUTBase>> cameras_;
  int failed_covariance_ = 0;
  int failed_depth_ = 0;
  int outliers_ = 0;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_TRIANGULATOR_H_
