#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_HELPERS_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_HELPERS_H_

// Helpers shared by the odometry filter, the light filter, the fault detector and the data
// manager: initial covariances of a freshly started filter, the recovery readiness test and the
// observability-constrained projection of a Jacobian block.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/imu_intrinsics.h"
#include "base/engine_data/imu_measurement.h"
#include "base/engine_data/vio_state.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"

namespace visual_inertial_odometry {

// Enough RANSAC inliers (at least 40, and half of the tracks) and no IMU sample beyond 24 m/s^2
// or 270 deg/s on any axis. Refusals are logged at INFO.
bool IsReadyForRecovery(int num_ransac_inliers, int num_tracks,
                        const engine_data::ImuMeasurementVector& imu_buffer);

// The IMU (id 100) of the calibration: default gyro and accel biases, intrinsics, and the noise
// sigmas (gyro noise, gyro bias, accel noise, accel bias). Logs at INFO whether the scale and
// misalignment factors are calibrated.
void LoadImuParameters(const calibration_provider::CalibrationProvider& provider,
                       Eigen::Matrix<double, 6, 1>* inertial_parameters,
                       imu_toolbox::ImuIntrinsics* intrinsic_parameters,
                       Eigen::Vector4d* IMU_noise_parameters);

// The variance of a bias the calibration left at exactly zero is wide (3 deg/s, 0.2 m/s^2);
// otherwise sigma^2.
double InitialGyroBiasVariance(const Eigen::Vector3d& default_gyro_bias, double sigma);
// The same without logging, for callers that ask on every frame.
double GyroBiasPriorVariance(const Eigen::Vector3d& default_gyro_bias, double sigma);
double InitialAccelBiasVariance(const Eigen::Vector3d& default_accel_bias, double sigma);

// Adds the pose (I_q_W orientation, W_p_I position) as the newest keyframe. The default prior
// leaves rotation about gravity (the keyframe's R e_z) unknown but for 1e-7; the loose prior is
// 3 deg and 0.3 m^2 on every axis. Returns the keyframe insertion's result.
bool InitializeFirstKeyframe(bool use_loose_prior, const Eigen::Vector4d& orientation,
                             const Eigen::Vector3d& position, engine_data::VioState* vio_state);

// Gyro bias, velocity and accel bias variances (and the time offset's when it is estimated).
void InitializeInertialCovariance(const Eigen::Vector3d& default_gyro_bias,
                                  const Eigen::Vector3d& default_accel_bias,
                                  const InitializationConfig& config,
                                  engine_data::VioState* vio_state);

// motion_initialization's gravity-aligned orientation (I_q_G) of a specific-force reading and
// its heading alignment to a reference, with the device frames of the calibration.
Eigen::Vector4d GravityAlignedRotation(const calibration_provider::CalibrationProvider& provider,
                                       const Eigen::Vector3d& accel);
Eigen::Vector4d AlignYawToReference(const calibration_provider::CalibrationProvider& provider,
                                    const Eigen::Vector4d& reference_q,
                                    const Eigen::Vector4d& new_q);

// One distortion model per camera id, in the order given. Dies when the calibration lacks one.
void BuildCameraModels(const calibration_provider::CalibrationProvider& provider,
                       const std::vector<int>& camera_ids,
                       std::vector<std::shared_ptr<geometry_toolbox::DistortionLUTBase>>*
                           distortion_lut);

// Extrinsics (with their prior), intrinsics, readout times and gravity of the calibration into the
// state. `I_T_C0` is camera 0's extrinsic; a second camera hangs off it through the calibration's
// camera-to-camera transform. Dies with a rolling shutter and unequal image heights.
void InitializeCameraParameters(const calibration_provider::CalibrationProvider& provider,
                                const geometry_toolbox::TypedTransformation<double>& I_T_C0,
                                const std::vector<int>& camera_ids,
                                engine_data::VioState* vio_state);

using RollingShutterPoseIntegratorMap =
    std::map<generic::UniqueId,
             std::shared_ptr<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>>;
using ImuBufferPerKeyframe = std::map<generic::UniqueId, engine_data::ImuMeasurementVector>;

// A camera's features of one frame as (feature id, index into its arrays), sorted: the pairs are
// distinct, so the order is the one any sort gives. Formed once per frame for every reader.
using SortedFeatureIds = std::vector<std::pair<int, int>>;
void SortFeatureIds(const std::vector<int32_t>& feature_ids, SortedFeatureIds* sorted);

// For each camera (one map each in *rs_pose_integrators) and each stamped keyframe of the window,
// the scan-line poses of that keyframe's image, integrated from the keyframe's pose and velocity
// with the state's biases and IMU intrinsics. `noise` gives the integrator's sigmas only. Dies
// when a keyframe has no IMU samples.
void ComputeRollingShutterPoseIntegrators(
    const engine_data::VioState& vio_state, const imu_integrator::ImuIntegratorParameters& noise,
    const ImuBufferPerKeyframe& imu_buffer_per_keyframe, const Eigen::Vector3d& gravity,
    std::vector<RollingShutterPoseIntegratorMap>* rs_pose_integrators);

// Whether IMU samples from `earliest` to `latest` reach over what the scan-line pose integrators
// of an image at (offset-corrected) time t need: from its first row, t - readout / 2, to the end
// of their span, t + (readout + buffer) / 2. Always true without a readout.
bool ImuCoversReadout(double t, double readout, double buffer, double earliest, double latest);

// Rolling shutter: the samples from the last at or before t - w through the first at or after
// t + w (w = `half_width`); `earlier` (may be null) stands before the buffer's front when older
// than it. Empty when the samples lie wholly outside that span.
engine_data::ImuMeasurementVector SamplesAroundImage(
    double t, double half_width, const std::deque<engine_data::ImuMeasurement>& imu,
    const engine_data::ImuMeasurement* earlier);

// Stores the inverse of `vio_T_map` as the alignment of the odometry frame to the map frame,
// with 3.5 deg and 0.2 m sigmas.
void SetInitialMapAlignment(const geometry_toolbox::TypedTransformation<double>& vio_T_map,
                            engine_data::VioState* vio_state);

// *A1 = A - w (u^T u)^-1 u^T with w = A u: A with the column space of u projected out of its
// rows, so that A1 u = 0.
void ProjectOutOfSubspace(const Eigen::MatrixXd& A, const Eigen::MatrixXd& u,
                          const Eigen::MatrixXd& w, Eigen::MatrixXd* A1);

// The four directions over state columns 10-57 (columns: translation x, y, z, rotation about
// gravity) along which no measurement can move the state, at the state's linearisation points.
Eigen::MatrixXd UnobservableDirections(const engine_data::VioState& vio_state);

// Removes from a Jacobian block over state columns 10-57 the directions that must stay
// unobservable (global translation, rotation about gravity) at the state's linearisation points.
bool ProjectToObservableSubspace(const engine_data::VioState& vio_state,
                                 Eigen::MatrixXd* H_keyframes_oc);

// Called once the visual updates are built; changes nothing.
template <typename T>
T& OnVisualUpdatesBuilt(T& updates) {
  return updates;
}

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_VIO_HELPERS_H_
