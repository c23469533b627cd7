#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_STATE_BUFFERS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_STATE_BUFFERS_H_

// The parameter memory of one VIWLS problem: a state per keyframe, the calibration of each map,
// and the residual ids of the visual terms. The arrays of InertialState, SensorCalibrationStates
// and CameraCalibrationState are the solver's parameter blocks, so they must not move while a
// problem refers to them: reserve `inertial_states` (the capacity given at construction) before
// adding blocks, and never erase from the hash maps while a problem is alive.
//
//   StateBuffers buffers(1500);
//   PrepareStateBuffers(kFullViwls, map, &buffers);          // problem_formulation.h
//   InertialState& state = buffers.GetInertialState(keyframe_id);
//
// Pose block [I_q_G (4, JPL), G_p_I (3)]; speed/bias block [b_g (3), G_v_I (3), b_a (3)].

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/imu_processing/imu_toolbox/linear_imu_model.h"
#include "perception/map_data/map_structure/dptr.h"

namespace ceres {
namespace internal {
class ResidualBlock;
}  // namespace internal
using ResidualBlockId = internal::ResidualBlock*;
}  // namespace ceres

namespace engine_data {
class GeoLocation;
}  // namespace engine_data

namespace imu_integrator {
class ImuIntegrator;
}  // namespace imu_integrator

namespace visual_inertial_optimization {

template <typename T>
using IdMap = std::unordered_map<generic::UniqueId, T, generic::UniqueIdHash>;

struct InertialState {
  double timestamp = 0.0;  // seconds
  generic::UniqueId id;
  double pose[7] = {0, 0, 0, 1, 0, 0, 0};
  double speed_and_bias[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};

  double* I_q_G() { return pose; }
  double* G_p_I() { return pose + 4; }
};

struct CameraCalibrationState {
  double I_q_C[4] = {0, 0, 0, 1};
  double I_p_C[3] = {0, 0, 0};
  std::vector<double> intrinsics;
};

struct SensorCalibrationStates {
  Eigen::Matrix3d gyro_calibration_matrix = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d accel_calibration_matrix = Eigen::Matrix3d::Zero();
  map_structure::DPtr<imu_toolbox::LinearImuModel> imu;
  // gyro_scale (3), gyro_misalignment (3), accel_scale (3), accel_misalignment (3),
  // gyro_q_accel (4).
  double inertial_intrinsics_state[16] = {};
  std::shared_ptr<imu_integrator::ImuIntegrator> imu_integrator;
  std::shared_ptr<engine_data::GeoLocation> geo_location;
  IdMap<CameraCalibrationState> camera_states;
};

struct StateBuffers {
  // Room for `inertial_state_capacity` keyframe states and 20 states to marginalise.
  explicit StateBuffers(size_t inertial_state_capacity = 1500);

  // Empties every member (capacities stay).
  void Clear();

  // Through keyframe_id_to_state_index, else marginalize_keyframe_to_inertial_state; fatal
  // "Key <id> not found in map." when in neither.
  InertialState& GetInertialState(const generic::UniqueId& keyframe_id);
  const InertialState& GetInertialState(const generic::UniqueId& keyframe_id) const;

  std::vector<InertialState> inertial_states;
  IdMap<size_t> keyframe_id_to_state_index;
  std::vector<ceres::ResidualBlockId> visual_residual_block_ids;
  std::vector<InertialState> marginalize_inertial_states;
  IdMap<size_t> marginalize_keyframe_to_inertial_state;
  IdMap<SensorCalibrationStates> sensor_calibration_states;
  IdMap<geometry_toolbox::TypedTransformation<double>> ll_T_tarnel;
};

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_STATE_BUFFERS_H_
