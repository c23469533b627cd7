#ifndef BASE_ENGINE_DATA_VIO_STATE_TYPES_H_
#define BASE_ENGINE_DATA_VIO_STATE_TYPES_H_

// The sizes of the odometry filter's error state and the records that make up its state.
//
// Error-state layout (indices into the 103-entry error vector and both axes of the covariance):
//   0-2 gyroscope bias, 3-5 velocity, 6-8 accelerometer bias, 9 camera-IMU time offset,
//   10-15 tarnel_T_vio, 16-27 two camera-to-IMU extrinsics, 28-57 five keyframe clones,
//   58-102 fifteen landmarks (3 each).
// Pose blocks are (3 rotation, 3 translation). Quaternions are [x, y, z, w], JPL.
//
// Each block kept in a MatrixRingBuffer carries kErrorSize and the buffer's `waiting` bit: a
// waiting block is never overwritten by the ring.

#include <bitset>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/imu_intrinsics.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"

namespace engine_data {

constexpr int kErrorStateSize = 103;
constexpr int kInertialErrorSize = 15;
constexpr int kNumberOfKeyframes = 5;
constexpr int kNumberOfCameras = 2;
constexpr int kNumberOfLandmarks = 15;

constexpr int kTimeOffsetIndex = 9;
constexpr int kTarnelTVioIndex = 10;
constexpr int kCalibrationStartIndex = 16;
constexpr int kKeyframesStartIndex = 28;
constexpr int kLandmarksStartIndex = 58;

using ErrorCovariance = Eigen::Matrix<double, kErrorStateSize, kErrorStateSize>;
using InertialMatrix = Eigen::Matrix<double, kInertialErrorSize, kInertialErrorSize>;
// [gyro bias, velocity, accel bias, orientation quaternion, position].
using ImuStateVector = Eigen::Matrix<double, 16, 1>;

struct InertialState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  Eigen::Vector3d gyro_bias = Eigen::Vector3d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();  // world frame
  // Velocity at the last covariance propagation: linearisation point of the constraints.
  Eigen::Vector3d propagated_velocity = Eigen::Vector3d::Zero();
  Eigen::Vector3d accel_bias = Eigen::Vector3d::Zero();
  imu_toolbox::ImuIntrinsics imu_intrinsics;
};

struct TimeOffsetState {
  double t_s = 0.0;              // seconds
  double max_allowed_t_s = 0.0;  // bound of |t_s|
  double reserved = 0.0;
};

struct TarnelTVioState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // The estimate that error block 10-15 corrects.
  Eigen::Vector4d orientation{0.0, 0.0, 0.0, 1.0};
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // Kept beside it; the state update leaves it alone.
  Eigen::Vector4d second_orientation{0.0, 0.0, 0.0, 1.0};
  Eigen::Vector3d second_position = Eigen::Vector3d::Zero();
};

struct CameraImuExtrinsicsState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  static constexpr int kErrorSize = 6;

  Eigen::Vector4d orientation{0.0, 0.0, 0.0, 1.0};  // I_q_C
  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // I_p_C
  generic::UniqueId id;
  std::bitset<1> waiting;
};

struct KeyframeState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  static constexpr int kErrorSize = 6;

  // Takes world vectors into the IMU frame; position is the IMU's in the world frame.
  Eigen::Vector4d orientation{0.0, 0.0, 0.0, 1.0};
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  double t_s = 0.0;  // time offset when stamped
  // Pose at the last covariance propagation: linearisation point of the constraints.
  Eigen::Vector4d propagated_orientation{0.0, 0.0, 0.0, 1.0};
  Eigen::Vector3d propagated_position = Eigen::Vector3d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  generic::UniqueId frame_id;
  double timestamp = std::numeric_limits<double>::quiet_NaN();  // seconds
  uint32_t num_parameterized_landmarks = 0;  // landmarks anchored here
  std::bitset<1> waiting;

  // World from IMU.
  geometry_toolbox::TypedTransformation<double> GetTransformation() const;
};

struct LandmarkState {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  static constexpr int kErrorSize = 3;

  Eigen::Vector3d position = Eigen::Vector3d::Zero();  // Euclidean, world frame
  // Inverse-depth parameters relative to the anchor keyframe.
  double alpha = 0.0;
  double beta = 0.0;
  double rho = 0.0;
  generic::UniqueId anchor_keyframe_id;
  int32_t camera_index = 0;
  int32_t feature_id = -1;
  std::bitset<1> waiting;  // set while the landmark is in use
  bool is_inverse_depth = false;  // which parameters the error block corrects
  int32_t frames_since_observed = 0;
  int32_t reserved = 0;
  int32_t local_loop_closure_index = -1;

  // (alpha / rho, beta / rho, 1 / rho); dies when rho is 0.
  Eigen::Vector3d GetAnchoredPosition() const;
};

struct VioCameraIntrinsics {
  // Dies unless there are one or two intrinsics vectors.
  VioCameraIntrinsics(const std::vector<Eigen::VectorXd>& camera_intrinsics, int32_t mode,
                      const std::vector<double>& readout_times, double image_width,
                      double image_height);

  bool rolling_shutter;  // the largest readout time is > 0
  std::vector<Eigen::VectorXd> camera_intrinsics;
  double image_width;
  double image_height;
  int32_t mode;
  std::vector<double> readout_times;  // seconds, per camera
  double max_readout_time;
  double time_sync_integration_buffer = 0.0;  // seconds, set when the offset is estimated
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_VIO_STATE_TYPES_H_
