#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_HELPER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_HELPER_H_

// Linear algebra of the map sparsifier: IMU terms between keyframes linearised into fixed
// constraints, and the square-root marginal of a linearised system on two kept keyframes.
//
//   Eigen::MatrixXd factor(30, 30);
//   Eigen::VectorXd final_res(30);
//   if (ComputeMarginalPrior(J_keep, J_marg, residual, &factor, &final_res)) {
//     // |factor * dx + final_res|^2 = min over dm |J_keep dx + J_marg dm + residual|^2 + const
//   }
//
// Tangent order of a keyframe (columns of every Jacobian here): d_theta (3), d_p (3), speed and
// biases (9). A failed factorisation, a failed evaluation or a non-finite result is reported
// (ERROR log, false) and nothing is stored: a bad prior would stay in the map for good.

#include <memory>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"

namespace ceres {
struct CRSMatrix;
class Manifold;
class Problem;
namespace internal {
class ResidualBlock;
}  // namespace internal
using ResidualBlockId = internal::ResidualBlock*;
}  // namespace ceres

namespace imu_integrator {
class ImuIntegrator;
}  // namespace imu_integrator

namespace camera_models {
template <typename T>
class CameraModel;
}  // namespace camera_models

namespace calibration_provider {
class CalibrationProvider;
}  // namespace calibration_provider

namespace visual_inertial_optimization {

using KeyframeVector = std::vector<map_structure::DPtr<map_structure::Keyframe>>;
using CameraModelLookup =
    std::unordered_map<generic::UniqueId, std::shared_ptr<camera_models::CameraModel<double>>,
                       generic::UniqueIdHash>;

// The calibration the sparsifier works with, kept in step with the map.
struct CameraCalibrationParams {
  Eigen::Vector3d I_p_C = Eigen::Vector3d::Zero();
  Eigen::Vector4d I_q_C = Eigen::Vector4d(0, 0, 0, 1);
  Eigen::VectorXd intrinsics;
  std::shared_ptr<camera_models::CameraModel<double>> camera_model;  // may be empty
};

struct CalibrationParams {
  IdMap<CameraCalibrationParams> cameras;
  Eigen::Matrix3d gyro_intrinsics = Eigen::Matrix3d::Identity();
  Eigen::Matrix3d accel_intrinsics = Eigen::Matrix3d::Identity();
};

// One record per camera, replacing existing ones.
void BuildCalibrationParams(const std::vector<map_structure::DPtr<map_structure::Camera>>& cameras,
                            const CameraModelLookup& camera_models,
                            CalibrationParams* calibration_params);
// Extrinsics of every map camera (records created when missing); intrinsics stay as they were.
void UpdateCameraCalibrationParams(const map_structure::Map& map,
                                   CalibrationParams* calibration_params);
// Fatal when the camera has no record.
const CameraCalibrationParams& GetCameraCalibration(const CalibrationParams& calibration_params,
                                                    const generic::UniqueId& camera_id);
CameraCalibrationParams* GetCameraCalibration(CalibrationParams* calibration_params,
                                              const generic::UniqueId& camera_id);

// Noise of the provider's IMU 100 and its gravity; intrinsic matrices from the map's IMU.
std::shared_ptr<imu_integrator::ImuIntegrator> CreateImuIntegrator(
    const map_structure::DPtr<imu_toolbox::LinearImuModel>& imu,
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& cal_provider,
    CalibrationParams* calibration_params);
void UpdateImuIntegrator(const imu_toolbox::LinearImuModel& imu,
                         CalibrationParams* calibration_params,
                         imu_integrator::ImuIntegrator* imu_integrator);

// Dense copy of a solver CRS matrix; the sizes must match.
void CrsToDense(const ceres::CRSMatrix& ceres_mat, Eigen::MatrixXd* eigen_mat);

// Pose and speed/bias blocks of a keyframe; the id and time are left unset.
void InertialStateFromKeyframe(const map_structure::DPtr<map_structure::Keyframe>& keyframe,
                               InertialState* inertial_state);

// The IMU term from the current keyframe's samples, on (pose, speed/bias) of both states, with
// the pose manifold on both poses. Not for the first keyframe of a trajectory.
ceres::ResidualBlockId AddImuTerm(const map_structure::DPtr<map_structure::Keyframe>& curr_kf,
                                 const map_structure::DPtr<map_structure::Keyframe>& next_kf,
                                 const imu_integrator::ImuIntegrator& integrator,
                                 ceres::Manifold* pose_parameterization,
                                 InertialState* curr_inertial_state,
                                 InertialState* next_inertial_state, ceres::Problem* problem);

// Whitened Jacobian (15 x 30) and residual of the IMU term between two keyframes at their map
// states. False (with an ERROR log) when the evaluation fails or gives non-finite values.
bool LinearizeImuConstraint(const map_structure::DPtr<map_structure::Keyframe>& curr_kf,
                            const map_structure::DPtr<map_structure::Keyframe>& next_kf,
                            const imu_integrator::ImuIntegrator& integrator,
                            Eigen::Matrix<double, 15, 30>* A, Eigen::Matrix<double, 15, 1>* b);

// Every consecutive pair with samples (after the first keyframe of a trajectory) becomes a
// generalized VI constraint whose rows 15-29 are the linearised IMU term. A pair that cannot be
// linearised keeps its samples and gets no constraint. The caller holds the map's mutex.
void MarginalizeImuMeasurements(const KeyframeVector& keyframes,
                                const imu_integrator::ImuIntegrator& integrator,
                                map_structure::Map* map);

// Stacked IMU Jacobian of a keyframe chain: 15 rows per linked pair, 15 columns per keyframe.
Eigen::SparseMatrix<double> ComputeImuJacobians(const KeyframeVector& keyframes,
                                                const imu_integrator::ImuIntegrator& integrator,
                                                Eigen::VectorXd* residual);

// Re-enters a stacked IMU Jacobian as fixed linear terms between consecutive states.
void AddPrecomputedImuTerms(const Eigen::SparseMatrix<double>& J, const Eigen::VectorXd& residual,
                            std::vector<ceres::ResidualBlockId>* residual_ids,
                            ceres::Manifold* pose_parameterization,
                            const std::vector<InertialState*>& inertial_states,
                            ceres::Problem* problem);

// Rotates the rows of A (and b with them) so that A becomes upper triangular.
void GivensTriangularize(Eigen::MatrixXd* A, Eigen::VectorXd* b);

// Schur complement of J_marg in [J_keep J_marg | residual], in square-root form (factor upper
// triangular). False when H_mm cannot be factorised or the result is not finite.
bool ComputeMarginalPrior(const Eigen::SparseMatrix<double>& J_keep,
                          const Eigen::SparseMatrix<double>& J_marg,
                          const Eigen::VectorXd& residual, Eigen::MatrixXd* factor,
                          Eigen::VectorXd* final_res);

// Keyframes strictly between two keyframes of one IMU chain, appended.
void GetMiddleKeyframes(const map_structure::DPtr<map_structure::Keyframe>& begin_kf,
                        const map_structure::DPtr<map_structure::Keyframe>& end_kf,
                        KeyframeVector* middle_keyframes);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_HELPER_H_
