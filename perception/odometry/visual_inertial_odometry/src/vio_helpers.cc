/*
 * Supplies the start-up and consistency steps of a visual-inertial filter: gating a recovery on
 * track and IMU quality, loading IMU calibration, and writing first poses and covariances into a
 * VioState. Default biases steer the bias variances, since an exactly zero bias counts as
 * uncalibrated and selects a fixed constant over the configured sigma. Keyframe and map alignment
 * setup store each pose twice, and UnobservableDirections builds its basis from the second copies,
 * so setup has to precede projection. ProjectToObservableSubspace then strips from a measurement
 * matrix its response to shifting the odometry frame or turning it about gravity.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"

#include <algorithm>

#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/odometry/motion_initialization/motion_initialization.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::VioState;

constexpr int kImuId = 100;
// Being squared, this allows a distance of about 1e-3 over the whole vector: three scales each off
// by 0.0005 give 7.5e-7 and count as uncalibrated, while 0.0006 each gives 1.08e-6 and does not.
constexpr double kUncalibratedTolerance = 1e-6;  // squared distance to the neutral factors

constexpr int kMinInliersForRecovery = 40;
constexpr double kMinInlierRatioForRecovery = 0.5;
constexpr double kMaxAccelForRecovery = 24.0;               // m/s^2
constexpr double kMaxGyroForRecovery = 4.71238898038469;    // 270 deg/s

constexpr double kUncalibratedGyroBiasVariance = 0.0027415567780803775;  // (3 deg/s)^2
constexpr double kUncalibratedAccelBiasVariance = 0.04000000000000001;   // (0.2 m/s^2)^2
constexpr double kInitialVelocityVariance = 0.010000000000000002;        // (0.1 m/s)^2

constexpr double kFirstKeyframeAngleSigma = 0.026179938779914945;  // 1.5 deg
// Added to all six diagonal entries, so it is the entire position variance of the tight prior, a
// sigma of about 0.3 mm.
constexpr double kFirstKeyframeDiagonal = 1e-7;
constexpr double kLooseRotationVariance = 0.002741556778080377;  // (3 deg)^2
constexpr double kLoosePositionVariance = 0.3;

constexpr double kMapAlignmentRotationVariance = 0.0037315633923871803;  // (3.5 deg)^2
constexpr double kMapAlignmentTranslationVariance = 0.04000000000000001;  // (0.2 m)^2

// Block offsets inside the 48 columns 10-57.
constexpr int kObservableBlockStart = engine_data::kTarnelTVioIndex;
constexpr int kObservableBlockWidth = engine_data::kLandmarksStartIndex - kObservableBlockStart;

}  // namespace

// Requires enough inliers, both in number and as a share of the tracks, and every buffered IMU
// sample within range. An empty buffer passes the IMU part.
bool IsReadyForRecovery(int num_ransac_inliers, int num_tracks,
                        const engine_data::ImuMeasurementVector& imu_buffer) {
  // The count governs up to 80 tracks and the ratio beyond that: 60 inliers pass with 120 tracks
  // but fail with 130, where 65 are needed. Zero tracks fail on the count.
  if (num_ransac_inliers < kMinInliersForRecovery ||
      num_ransac_inliers < kMinInlierRatioForRecovery * num_tracks) {
    LOG(INFO) << "Not enough RANSAC inlier feature tracks for recovery.";
    return false;
  }
  for (const engine_data::ImuMeasurement& m : imu_buffer) {
    // Limits apply per axis, not to the norm, so an acceleration of (20, 20, 20) passes although
    // its length is about 34.6. A value equal to the limit also passes.
    if ((m.accel.measurement.array().abs() > kMaxAccelForRecovery).any() ||
        (m.gyro.measurement.array().abs() > kMaxGyroForRecovery).any()) {
      LOG(INFO) << "IMU measurement not ready for recovery.";
      return false;
    }
  }
  return true;
}

void LoadImuParameters(const calibration_provider::CalibrationProvider& provider,
                       Eigen::Matrix<double, 6, 1>* inertial_parameters,
                       imu_toolbox::ImuIntrinsics* intrinsic_parameters,
                       Eigen::Vector4d* IMU_noise_parameters) {
  CHECK_NOTNULL(inertial_parameters);
  CHECK_NOTNULL(IMU_noise_parameters);
  CHECK_NOTNULL(intrinsic_parameters);
  const imu_toolbox::LinearImuModel model = provider.GetImuModel(kImuId);
  *inertial_parameters << model.default_gyro_bias(), model.default_accel_bias();
  intrinsic_parameters->Set(model.gyro_scale(), model.accel_scale(), model.gyro_misalignment(),
                            model.accel_misalignment(), model.gyro_q_accel());
  const Eigen::Vector3d ones = Eigen::Vector3d::Ones();
  // These comparisons choose only the log text; the parameters handed out are the model's own in
  // either case.
  if ((model.gyro_scale() - ones).squaredNorm() < kUncalibratedTolerance &&
      (model.accel_scale() - ones).squaredNorm() < kUncalibratedTolerance) {
    LOG(INFO) << "Use uncalibrated IMU scale factors.";
  } else {
    LOG(INFO) << "Use calibrated IMU scale factors.";
  }
  if (model.gyro_misalignment().squaredNorm() < kUncalibratedTolerance &&
      model.accel_misalignment().squaredNorm() < kUncalibratedTolerance &&
      (model.gyro_q_accel() - Eigen::Vector4d(0, 0, 0, 1)).squaredNorm() <
          kUncalibratedTolerance) {
    LOG(INFO) << "Use uncalibrated IMU misalignment factors.";
  } else {
    LOG(INFO) << "Use calibrated IMU misalignment factors.";
  }
  *IMU_noise_parameters << model.gyro_noise_sigma(), model.gyro_bias_sigma(),
      model.accel_noise_sigma(), model.accel_bias_sigma();
}

// The zero test has no tolerance, so even a tiny nonzero bias counts as calibrated and uses sigma
// squared. For example, sigma 0.01 gives 1e-4, whereas a zero bias ignores sigma.
double GyroBiasPriorVariance(const Eigen::Vector3d& default_gyro_bias, double sigma) {
  return default_gyro_bias.isZero(0.0) ? kUncalibratedGyroBiasVariance : sigma * sigma;
}

double InitialGyroBiasVariance(const Eigen::Vector3d& default_gyro_bias, double sigma) {
  if (default_gyro_bias.isZero(0.0)) LOG(INFO) << "Gyro bias not calibrated.";
  return GyroBiasPriorVariance(default_gyro_bias, sigma);
}

double InitialAccelBiasVariance(const Eigen::Vector3d& default_accel_bias, double sigma) {
  if (default_accel_bias.isZero(0.0)) {
    LOG(INFO) << "Accel bias not calibrated.";
    return kUncalibratedAccelBiasVariance;
  }
  return sigma * sigma;
}

// Adds the first keyframe with a 6x6 covariance, rotation before position, and passes on the
// result of AddNewBlock. The loose prior is the same for any orientation; the tight one depends on
// it.
bool InitializeFirstKeyframe(bool use_loose_prior, const Eigen::Vector4d& orientation,
                             const Eigen::Vector3d& position, VioState* vio_state) {
  CHECK_NOTNULL(vio_state);
  Eigen::Matrix<double, 6, 6> P = Eigen::Matrix<double, 6, 6>::Zero();
  if (use_loose_prior) {
    P.diagonal() << Eigen::Vector3d::Constant(kLooseRotationVariance),
        Eigen::Vector3d::Constant(kLoosePositionVariance);
  } else {
    const Eigen::Matrix3d R = geometry_toolbox::QuaternionToRotationMatrix(orientation);
    const double s2 = kFirstKeyframeAngleSigma * kFirstKeyframeAngleSigma;
    // Rotating the diagonal places the uncertainty on the two axes perpendicular to R times the z
    // axis. Variance about that axis stays zero here, which pins the heading, while the other two
    // get (1.5 deg)^2, about 6.9e-4.
    P.topLeftCorner<3, 3>() = R * Eigen::Vector3d(s2, s2, 0.0).asDiagonal() * R.transpose();
    // Without this term the matrix would be singular, with zero variance about the heading axis
    // and for position.
    P.diagonal().array() += kFirstKeyframeDiagonal;
  }
  engine_data::KeyframeState keyframe;
  keyframe.orientation = orientation;
  keyframe.position = position;
  // The propagated pose starts equal to the estimate because UnobservableDirections evaluates each
  // keyframe at its propagated pose.
  keyframe.propagated_orientation = orientation;
  keyframe.propagated_position = position;
  keyframe.num_parameterized_landmarks = 0;
  return vio_state->keyframes.AddNewBlock(keyframe, P);
}

// An accelerometer reading at rest fixes only the tilt relative to gravity; heading is handled
// separately by AlignYawToReference, which uses the same two extrinsics.
Eigen::Vector4d GravityAlignedRotation(const calibration_provider::CalibrationProvider& provider,
                                       const Eigen::Vector3d& accel) {
  return motion_initialization::ComputeGravityAlignedRotation(
      provider.GetExtrinsics(brenvik::kIMUID0, brenvik::kDeviceFrame).quaternion(),
      provider.GetExtrinsics(brenvik::kDeviceFrame, brenvik::kOpenGlFrame).quaternion(), accel);
}

Eigen::Vector4d AlignYawToReference(const calibration_provider::CalibrationProvider& provider,
                                    const Eigen::Vector4d& reference_q,
                                    const Eigen::Vector4d& new_q) {
  return motion_initialization::AlignYawIndicator(
      provider.GetExtrinsics(brenvik::kIMUID0, brenvik::kDeviceFrame).quaternion(),
      provider.GetExtrinsics(brenvik::kDeviceFrame, brenvik::kOpenGlFrame).quaternion(),
      reference_q, new_q);
}

void InitializeInertialCovariance(const Eigen::Vector3d& default_gyro_bias,
                                  const Eigen::Vector3d& default_accel_bias,
                                  const InitializationConfig& config, VioState* vio_state) {
  CHECK_NOTNULL(vio_state);
  Eigen::Matrix<double, 9, 1> diagonal;
  diagonal << Eigen::Vector3d::Constant(
      InitialGyroBiasVariance(default_gyro_bias, config.initial_gyro_bias_sigma.value())),
      Eigen::Vector3d::Constant(kInitialVelocityVariance),
      Eigen::Vector3d::Constant(
          InitialAccelBiasVariance(default_accel_bias, config.initial_accel_bias_sigma.value()));
  // State columns 0-8 hold gyro bias, velocity and accel bias, in that order. The assignment
  // clears correlations among these nine but leaves their cross terms with later columns as they
  // were.
  vio_state->covariance->block<9, 9>(0, 0) = diagonal.asDiagonal();
  if (vio_state->estimate_time_offset) {
    const double sigma = config.init_ts_sigma.value();
    // The current offset is passed back unchanged, so only its variance is being set.
    vio_state->SetTimeOffset(vio_state->time_offset.t_s, sigma * sigma);
  }
}

// Takes the map-to-odometry transform but stores its inverse, matching the x_map = R_a x_vio + p_a
// convention of UnobservableDirections. Passing an already inverted transform would reverse the
// alignment.
void SetInitialMapAlignment(const geometry_toolbox::TypedTransformation<double>& vio_T_map,
                            VioState* vio_state) {
  CHECK_NOTNULL(vio_state);
  const geometry_toolbox::TypedTransformation<double> alignment = vio_T_map.Inverse();
  // Starting from a copy preserves any fields of the block that are not overwritten below.
  engine_data::TarnelTVioState block = vio_state->tarnel_T_vio;
  block.orientation = alignment.quaternion();
  block.position = alignment.translation();
  block.second_orientation = alignment.quaternion();
  block.second_position = alignment.translation();
  Eigen::Matrix<double, 6, 1> diagonal;
  diagonal << Eigen::Vector3d::Constant(kMapAlignmentRotationVariance),
      Eigen::Vector3d::Constant(kMapAlignmentTranslationVariance);
  vio_state->SetTarnelTVio(block, diagonal.asDiagonal().toDenseMatrix());
}

// Pairs each id with its position in the input so the caller can get back to the original order:
// {7, 3, 5} becomes (3,1), (5,2), (7,0). Duplicate ids keep one entry each.
void SortFeatureIds(const std::vector<int32_t>& feature_ids, SortedFeatureIds* sorted) {
  CHECK(sorted != nullptr);
  sorted->resize(feature_ids.size());
  for (size_t i = 0; i < feature_ids.size(); ++i) {
    (*sorted)[i] = {feature_ids[i], static_cast<int>(i)};
  }
  // A frame's ids often come increasing already.
  if (!std::is_sorted(sorted->begin(), sorted->end())) std::sort(sorted->begin(), sorted->end());
}

// Computes the A1 closest to A that satisfies A1 * u = w', where w' = A * u - w, so passing w = A
// * u makes A1 * u zero. With A = [3 4], u = [1 1]^T and w = 7, the pseudo-inverse is [0.5 0.5]
// and A1 = [-0.5 0.5]. The columns of u must be linearly independent, or u^T u cannot be inverted.
void ProjectOutOfSubspace(const Eigen::MatrixXd& A, const Eigen::MatrixXd& u,
                          const Eigen::MatrixXd& w, Eigen::MatrixXd* A1) {
  CHECK(A.cols() == u.rows());
  CHECK(u.cols() == w.cols());
  CHECK(A.rows() == w.rows());
  CHECK_NOTNULL(A1);
  const Eigen::MatrixXd utu = u.transpose() * u;
  // (u^T u)^-1 u^T, solved rather than inverted.
  const Eigen::MatrixXd pseudo = utu.ldlt().solve(u.transpose());
  *A1 = A - w * pseudo;
}

Eigen::MatrixXd UnobservableDirections(const VioState& vio_state) {
  // Moving the odometry frame by t and turning it by theta about gravity, x' = R_theta x + t,
  // changes no measurement: keyframe errors (R_k g, -p_k x g) per unit theta, since I_R_G picks
  // up R_theta^T on the right; the map alignment x_map = R_a x_vio + p_a must absorb the
  // motion, so p_a moves by -R_a t and R_a's error is R_a g per unit theta.
  const Eigen::Vector3d& g = vio_state.gravity;
  // Columns 0-2 are the translation t and column 3 is the turn about gravity. Gravity must be
  // nonzero to keep the four columns independent; its length does not matter, because the
  // projection depends only on their span.
  Eigen::MatrixXd N = Eigen::MatrixXd::Zero(kObservableBlockWidth, 4);
  auto rows = [](int state_column) { return state_column - kObservableBlockStart; };
  const int alignment = engine_data::kTarnelTVioIndex;
  const Eigen::Matrix3d R_a =
      geometry_toolbox::QuaternionToRotationMatrix(vio_state.tarnel_T_vio.second_orientation);
  // The alignment's position rows stay zero in this column, since a pure turn about the odometry
  // origin leaves p_a unchanged.
  N.block<3, 1>(rows(alignment), 3) = R_a * g;
  N.block<3, 3>(rows(alignment + 3), 0) = -R_a;
  for (int k = 0; k < engine_data::kNumberOfKeyframes; ++k) {
    const engine_data::KeyframeState& keyframe = vio_state.keyframes[k];
    const int index = engine_data::kKeyframesStartIndex + 6 * k;
    N.block<3, 1>(rows(index), 3) =
        geometry_toolbox::QuaternionToRotationMatrix(keyframe.propagated_orientation) * g;
    N.block<3, 3>(rows(index + 3), 0).setIdentity();
    // The lever arm term: a keyframe away from the origin is also displaced by the turn. With p =
    // (1, 0, 0) and g = (0, 0, -9.8) the entry is (0, -9.8, 0).
    N.block<3, 1>(rows(index + 3), 3) = -keyframe.propagated_position.cross(g);
  }
  return N;
}

// Works in place on a matrix covering just the alignment and keyframe columns, so it must have
// kObservableBlockWidth columns, ordered as in the state. Afterwards the matrix times N is zero up
// to rounding, so an update cannot gain false information about global position or heading.
bool ProjectToObservableSubspace(const VioState& vio_state, Eigen::MatrixXd* H_keyframes_oc) {
  CHECK_NOTNULL(H_keyframes_oc);
  const Eigen::MatrixXd N = UnobservableDirections(vio_state);
  // The argument is both input and output; this copy keeps the original values readable while the
  // result is written.
  const Eigen::MatrixXd A = *H_keyframes_oc;
  ProjectOutOfSubspace(A, N, A * N, H_keyframes_oc);
  return true;
}

}  // namespace visual_inertial_odometry
