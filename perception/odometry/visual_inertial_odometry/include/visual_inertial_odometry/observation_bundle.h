#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_OBSERVATION_BUNDLE_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_OBSERVATION_BUNDLE_H_

// One feature's observations across the keyframe window, with the landmark parameters and the
// bookkeeping the updates write back. Held by shared pointers:
//
//   std::shared_ptr<ObservationBundle> bundle = MakeObservationBundle(kSlidingWindowFeature);
//   bundle->image_measurement.push_back(pixel);
//   bundle->clone_index.push_back(slot);
//   bundle->camera_index.push_back(camera);
//
// image_measurement, camera_index, clone_index and (when filled) pose have one entry per
// observation, newest keyframe first.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/engine_data/vio_state_types.h"

namespace visual_inertial_odometry {

using Pose7d = Eigen::Matrix<double, 7, 1>;  // quaternion x, y, z, w; position x, y, z
using Point2dVector = std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>;
using Pose7dVector = std::vector<Pose7d, Eigen::aligned_allocator<Pose7d>>;

// Inverse-depth parameters of a landmark in its base camera: the point is (alpha, beta, 1) / rho.
struct InverseDepthLandmark {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector3d alpha_beta_rho = Eigen::Vector3d::Zero();
  Eigen::Vector4d base_orientation{0.0, 0.0, 0.0, 1.0};
  Eigen::Vector3d base_position = Eigen::Vector3d::Zero();
  int anchor_index = 0;
};

struct ObservationBundle {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  static constexpr int kSlidingWindowFeature = 0;
  static constexpr int kSlamLandmark = 1;
  static constexpr int kMapLandmark = 2;
  static constexpr int kStatusNotProcessed = 7;

  explicit ObservationBundle(int type);

  // As a new bundle of `type`, keeping the storage the vectors hold.
  void Reset(int type);

  // True when the observations cover all five keyframe slots. Dies on a slot outside 0-4.
  bool IsObservedInAllKeyframes() const;

  Point2dVector track_measurements;  // normalized image coordinates
  Point2dVector image_measurement;   // pixels
  std::vector<int> clone_index;
  std::vector<int> image_record_values;
  std::vector<int> camera_index;
  Pose7dVector pose;  // IMU pose at each observation's scan-line time
  int id = 0;
  int base_clone_index = 0;
  int base_camera_index = 0;
  Eigen::Vector3d map_landmark_position = Eigen::Vector3d::Zero();
  InverseDepthLandmark landmark;
  bool reused_point = false;
  bool use = false;
  Pose7dVector camera_poses;  // the state's camera extrinsics
  bool track_flag = false;
  bool slam_candidate = false;
  int status = kStatusNotProcessed;
  int type;
  Eigen::MatrixXd eliminated_rows;  // 3 x 103, SLAM candidates only
  Eigen::Matrix3d eliminated_feature_block = Eigen::Matrix3d::Zero();
  Eigen::Vector3d eliminated_residuals = Eigen::Vector3d::Zero();
  Eigen::Matrix3d landmark_covariance = Eigen::Matrix3d::Zero();
};

// One allocation for the bundle and its reference count, 16-byte aligned.
std::shared_ptr<ObservationBundle> MakeObservationBundle(int type);

// Feature usage of one update: counts for all features, features seen only by the first or only
// by the second camera, and by both.
struct FeatureUsageCounters {
  struct Group {
    int all = 0;
    int first_camera = 0;
    int second_camera = 0;
    int stereo = 0;
  };

  explicit FeatureUsageCounters(bool two_cameras) : two_cameras(two_cameras) {}

  // Adds the totals; the per-camera counts only when this record keeps them.
  FeatureUsageCounters& operator+=(const FeatureUsageCounters& other);
  // The statistic names of the counters; no value is recorded.
  std::vector<std::string> Publish() const;

  bool two_cameras;
  Group used_features;
  Group processed_features;
  Group used_observations;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_OBSERVATION_BUNDLE_H_
