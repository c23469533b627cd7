/*
 * Computes residuals and Jacobians for landmarks stored as inverse depth in a base camera, seen
 * from another or the same image. Each term picks a block layout and two flags saying what the
 * observer shares with the base, and EvaluateWith turns these into a computation object that lives
 * for one call. That object reads the blocks, projects from base to observing camera, distorts the
 * point and writes the requested Jacobian blocks. One term's constructor and Evaluate must use the
 * same layout, since the first declares the block sizes and the second locates the parameters by
 * it.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_local_reprojection_error.h"

#include <cstring>

#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/logging/logging.h"

namespace bundle_error_terms {
namespace {

using RowMajor2x3 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
using RowMajor2x4 = Eigen::Matrix<double, 2, 4, Eigen::RowMajor>;
using RowMajor2x7 = Eigen::Matrix<double, 2, 7, Eigen::RowMajor>;

// J_d J_dtheta 4 P(q)^T | J_d J_p, scaled.
RowMajor2x7 PoseBlock(double scale, const Eigen::Matrix2d& J_d, const RowMajor2x3& J_dtheta,
                      const RowMajor2x3& J_p, const Eigen::Vector4d& q) {
  // Columns 0 to 3 belong to the quaternion and 4 to 6 to the position, the order of a 7-value
  // pose block. J_dtheta is taken per small rotation angle, so it has to be lifted at the same q
  // where it was computed.
  RowMajor2x7 block;
  block.leftCols<4>() =
      scale * J_d * projection_toolbox::LiftToQuaternion(Eigen::Matrix<double, 2, 3>(J_dtheta), q);
  block.rightCols<3>() = scale * J_d * J_p;
  return block;
}

using B = VisualBlock;
// The order here is the order in which callers pass parameter blocks, so moving an entry changes
// the term's interface.
constexpr VisualBlockLayout kLocalLayout = {
    B::kImuPose,  B::kIntrinsics,  B::kExtrinsicOrientation,     B::kExtrinsicPosition,
    B::kLandmark, B::kBaseImuPose, B::kBaseExtrinsicOrientation, B::kBaseExtrinsicPosition};
// The observation in the anchor image itself: with a rolling shutter the row's pose moves it.
constexpr VisualBlockLayout kBaseImageLayout = {B::kIntrinsics, B::kLandmark};
// Intrinsics and landmark stay at indices 0 and 1 as in the shorter layout; the rolling shutter
// only appends blocks.
constexpr VisualBlockLayout kBaseImageRollingShutterLayout = {
    B::kIntrinsics, B::kLandmark, B::kImuPose, B::kExtrinsicOrientation, B::kExtrinsicPosition};
// No base pose block: the observing pose serves for both, and the computation copies it before any
// row correction.
constexpr VisualBlockLayout kSameImuLayout = {
    B::kImuPose,  B::kIntrinsics,  B::kExtrinsicOrientation, B::kExtrinsicPosition,
    B::kLandmark, B::kBaseExtrinsicOrientation, B::kBaseExtrinsicPosition};
// No base extrinsics blocks: the computation reuses the observing camera's extrinsics for the
// base.
constexpr VisualBlockLayout kSameCameraLayout = {
    B::kImuPose,  B::kIntrinsics, B::kExtrinsicOrientation, B::kExtrinsicPosition,
    B::kLandmark, B::kBaseImuPose};

// The choice changes the block count from 2 to 5, so the constructor and Evaluate both ask here
// and must see the same enabled flag.
const VisualBlockLayout& BaseImageLayout(const RollingShutterInfo& rolling_shutter_info) {
  return rolling_shutter_info.enabled ? kBaseImageRollingShutterLayout : kBaseImageLayout;
}

}  // namespace

// The flags have to match the layout used with this object: same_imu for layouts without a base
// pose, same_camera for those without base extrinsics.
VisualLocalJacobianComputation::VisualLocalJacobianComputation(
    int64_t intrinsics_size, const RollingShutterInfo& rolling_shutter_info,
    const Eigen::Vector2d& keypoint, const geometry_toolbox::DistortionLUTBase* distortion_lut,
    double inverse_sigma, const Eigen::Vector2d& base_normalized_keypoint, int64_t landmark_size,
    bool same_imu, bool same_camera)
    : VisualJacobianComputation(intrinsics_size, rolling_shutter_info, keypoint, distortion_lut,
                                inverse_sigma),
      base_normalized_keypoint(base_normalized_keypoint),
      landmark_size(landmark_size),
      same_imu(same_imu),
      same_camera(same_camera) {}

// For size 1, block [0.5] with base keypoint (0.2, -0.1) gives [0.2, -0.1, 0.5], which is the
// point (0.4, -0.2, 2) in the base camera. For size 3 the base keypoint is ignored. landmark_state
// needs room for three values in both cases.
void GetInverseDepthLandmark(const double* block, int64_t landmark_size,
                             const Eigen::Vector2d& base_normalized_keypoint,
                             double* landmark_state) {
  if (landmark_size == 1) {
    landmark_state[0] = base_normalized_keypoint(0);
    landmark_state[1] = base_normalized_keypoint(1);
    landmark_state[2] = block[0];
  } else if (landmark_size == 3) {
    std::memcpy(landmark_state, block, 3 * sizeof(double));
  } else {
    LOG(FATAL) << "landmarks size is wrong: " << landmark_size;
  }
}

void VisualLocalJacobianComputation::GetPointLandmark(const double* const* parameters,
                                                      double* landmark_state) const {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(landmark_state);
  // Without a landmark block the output stays untouched, so a caller that needs a value must check
  // the index first, as ComputeProjectionAndJacobians does.
  if (idx_point_landmark_ < 0) return;
  GetInverseDepthLandmark(parameters[idx_point_landmark_], landmark_size,
                          base_normalized_keypoint, landmark_state);
}

// Returns the distorted pixel itself, neither reduced by the keypoint nor divided by sigma; only
// the Jacobian blocks written here carry the 1 / sigma factor.
Eigen::Vector2d VisualLocalJacobianComputation::ComputeProjectionAndJacobians(
    const double* const* parameters, double** jacobians) const {
  CHECK_NOTNULL(parameters);
  CHECK_GE(this->idx_camera_intrinsics_, 0);
  CHECK_GE(this->idx_point_landmark_, 0);
  // With a distortion table, a request for the intrinsics Jacobian is fatal, so the intrinsics
  // block must then be one that is not being optimised.
  if (distortion_lut != nullptr) CHECK(!this->compute_jacobian_intrinsics_);

  // Identity start values, real part last, keep the states defined for layouts that have no pose
  // or extrinsics blocks.
  Eigen::Vector4d q(0.0, 0.0, 0.0, 1.0), q_e(0.0, 0.0, 0.0, 1.0);
  Eigen::Vector3d p = Eigen::Vector3d::Zero(), p_e = Eigen::Vector3d::Zero();
  GetImuPoseAndExtrinsics(parameters, q.data(), p.data(), q_e.data(), p_e.data());
  Eigen::Vector3d landmark;
  GetPointLandmark(parameters, landmark.data());
  // The base pose starts as a copy of the observing pose, for layouts without a base block. The
  // copy must come before the rolling shutter correction below, or the base would move along with
  // the row.
  Eigen::Vector4d q_k = q, q_ea(0.0, 0.0, 0.0, 1.0);
  Eigen::Vector3d p_k = p, p_ea = Eigen::Vector3d::Zero();
  GetBaseImuPose(parameters, q_k.data(), p_k.data());
  GetBaseExtrinsics(parameters, q_ea.data(), p_ea.data());
  if (same_camera) {
    q_ea = q_e;
    p_ea = p_e;
  }
  // The correction needs a pose to move, so the two-block base image layout is left out.
  // keypoint(1) is the image row that selects the time.
  const bool rolling_shutter = rolling_shutter_info.enabled && idx_imu_pose_ >= 0;
  if (rolling_shutter) CorrectPoseForRollingShutter(rolling_shutter_info, keypoint(1), &q, &p);
  // A row correction makes q and p differ from q_k and p_k even for one IMU state, so the shortcut
  // for equal states holds only without it.
  const bool same_state = same_imu && !rolling_shutter;
  // Homogeneous form of the point, scaled by rho: [0.2, -0.1, 0.5] becomes (0.2, -0.1, 1, 0.5),
  // the same ray as (0.4, -0.2, 2, 1). No division by rho takes place here, so a landmark at
  // infinity (rho = 0) stays finite.
  const Eigen::Vector4d h(landmark(0), landmark(1), 1.0, landmark(2));
  const Eigen::Map<const Eigen::VectorXd> intrinsics(parameters[idx_camera_intrinsics_],
                                                     intrinsics_size);

  const bool any = jacobians != nullptr &&
                   (compute_jacobian_imu_pose_ || compute_jacobian_extrinsic_orientation_ ||
                    compute_jacobian_extrinsic_position_ || compute_jacobian_point_landmark_ ||
                    compute_jacobian_intrinsics_ || compute_jacobian_base_imu_pose_ ||
                    compute_jacobian_base_extrinsic_orientation_ ||
                    compute_jacobian_base_extrinsic_position_);
  // Residual-only path. Past this return jacobians is known to be non-null, which the block writes
  // below rely on.
  if (!any) {
    const Eigen::Vector2d m = landmark_toolbox::ProjectLandmarkWithJacobians(
        {q, p}, {q_e, p_e}, h, {q_k, p_k}, {q_ea, p_ea}, same_state, same_camera);
    return DistortPoint(distortion_lut, m, intrinsics, nullptr,
                        static_cast<RowMajorIntrinsicsJacobian*>(nullptr));
  }

  // Zero start values make any pose or extrinsics part that the projection leaves unwritten count
  // as no influence. J_h has no start value and depends on the projection filling it.
  RowMajor2x3 J_q_s = RowMajor2x3::Zero(), J_p_s = RowMajor2x3::Zero();
  RowMajor2x3 J_q_eo = RowMajor2x3::Zero(), J_p_eo = RowMajor2x3::Zero();
  RowMajor2x3 J_q_k = RowMajor2x3::Zero(), J_p_k = RowMajor2x3::Zero();
  RowMajor2x3 J_q_ea = RowMajor2x3::Zero(), J_p_ea = RowMajor2x3::Zero();
  RowMajor2x4 J_h;
  // Eight of these nine pointers have the same type, so a swapped pair would compile and silently
  // mix up blocks. The order is observer pose, observer extrinsics, landmark, base pose, base
  // extrinsics.
  const landmark_toolbox::SmallAngleJacobians J{&J_q_s, &J_p_s, &J_q_eo, &J_p_eo, &J_h,
                                                &J_q_k, &J_p_k, &J_q_ea, &J_p_ea};
  const Eigen::Vector2d m = landmark_toolbox::ProjectLandmarkWithJacobians(
      {q, p}, {q_e, p_e}, h, {q_k, p_k}, {q_ea, p_ea}, same_state, same_camera, J);

  Eigen::Matrix2d J_d;
  // J_d is the derivative of the pixel by the normalised point m and heads every chain below. The
  // call also takes jacobians because the intrinsics block is not written in the rest of this
  // method.
  const Eigen::Vector2d pixel = DistortWithJacobians(m, intrinsics, jacobians, &J_d);

  const double s = inverse_sigma;
  // True only for the base image term. Its pose and extrinsics blocks, present with the rolling
  // shutter, must still be overwritten with zeros, since the caller's memory may hold anything.
  const bool zero_observer = same_imu && same_camera;
  if (compute_jacobian_imu_pose_) {
    Eigen::Map<RowMajor2x7> block(jacobians[idx_imu_pose_]);
    if (zero_observer) {
      block.setZero();
    } else {
      // The observer part is lifted at q, the corrected orientation if a correction ran, and the
      // base part at the uncorrected q_k. Swapping the two would lift a Jacobian at the wrong
      // rotation.
      block = PoseBlock(s, J_d, J_q_s, J_p_s, q);
      // The pose block also stands for the uncorrected base pose: its part belongs here.
      if (rolling_shutter && idx_base_imu_pose_ < 0) block += PoseBlock(s, J_d, J_q_k, J_p_k, q_k);
    }
  }
  if (compute_jacobian_extrinsic_orientation_) {
    Eigen::Map<RowMajor2x4> block(jacobians[idx_extrinsic_orientation_]);
    if (zero_observer) {
      block.setZero();
    } else {
      block = s * J_d *
              projection_toolbox::LiftToQuaternion(Eigen::Matrix<double, 2, 3>(J_q_eo), q_e);
    }
  }
  if (compute_jacobian_extrinsic_position_) {
    Eigen::Map<RowMajor2x3> block(jacobians[idx_extrinsic_position_]);
    if (zero_observer) {
      block.setZero();
    } else {
      // Position Jacobians need no lift, as position blocks are plain 3-vectors.
      block = s * J_d * J_p_eo;
    }
  }
  if (compute_jacobian_point_landmark_) {
    if (landmark_size == 3) {
      Eigen::Map<RowMajor2x3> block(jacobians[idx_point_landmark_]);
      // Column 2 of J_h is skipped because that component of h is the constant 1; rho sits in
      // column 3 of J_h but column 2 of the block.
      block.leftCols<2>() = s * J_d * J_h.leftCols<2>();
      block.col(2) = s * J_d * J_h.col(3);
    } else {
      // With size 1, alpha and beta are fixed by the base keypoint, so rho alone has a derivative
      // and the block is 2x1.
      Eigen::Map<Eigen::Vector2d>{jacobians[idx_point_landmark_]} = s * J_d * J_h.col(3);
    }
  }
  if (compute_jacobian_base_imu_pose_) {
    Eigen::Map<RowMajor2x7>{jacobians[idx_base_imu_pose_]} = PoseBlock(s, J_d, J_q_k, J_p_k, q_k);
  }
  if (compute_jacobian_base_extrinsic_orientation_) {
    Eigen::Map<RowMajor2x4>{jacobians[idx_base_extrinsic_orientation_]} =
        s * J_d * projection_toolbox::LiftToQuaternion(Eigen::Matrix<double, 2, 3>(J_q_ea), q_ea);
  }
  if (compute_jacobian_base_extrinsic_position_) {
    Eigen::Map<RowMajor2x3>{jacobians[idx_base_extrinsic_position_]} = s * J_d * J_p_ea;
  }
  return pixel;
}

// The distortion table is kept as a raw pointer and may be null; a non-null table must outlive the
// term.
VisualLocalReprojectionErrorBase::VisualLocalReprojectionErrorBase(
    const Eigen::Vector2d& keypoint, const Eigen::Vector2d& base_normalized_keypoint,
    int64_t intrinsics_size, int64_t landmark_size,
    const RollingShutterInfo& rolling_shutter_info,
    const geometry_toolbox::DistortionLUTBase* distortion_lut, double sigma)
    : keypoint_(keypoint),
      base_normalized_keypoint_(base_normalized_keypoint),
      intrinsics_size_(intrinsics_size),
      landmark_size_(landmark_size),
      inverse_sigma_(1.0 / sigma),
      rolling_shutter_info_(rolling_shutter_info),
      distortion_lut_(distortion_lut) {
  // The division above has already run, giving infinity for sigma = 0, but the term never gets
  // used with it. NaN fails this check too.
  CHECK_GT(sigma, 0);
}

// Every derived constructor has to call this, because the layout is known only there and the base
// constructor leaves the sizes unset.
void VisualLocalReprojectionErrorBase::SetBlockSizes(const VisualBlockLayout& layout) {
  // Example: the same-camera layout with 5 intrinsics and landmark size 1 declares blocks of 7, 5,
  // 4, 3, 1 and 7 values.
  set_num_residuals(2);
  *mutable_parameter_block_sizes() = layout.BlockSizes(intrinsics_size_, landmark_size_);
  CheckCostFunctionSizes(num_residuals(), parameter_block_sizes());
}

// Building the computation on the stack keeps per-call indices and flags out of the term, so
// overlapping Evaluate calls on one term do not share them.
bool VisualLocalReprojectionErrorBase::EvaluateWith(const VisualBlockLayout& layout,
                                                    bool same_imu, bool same_camera,
                                                    double const* const* parameters,
                                                    double* residuals, double** jacobians) const {
  VisualLocalJacobianComputation computation(intrinsics_size_, rolling_shutter_info_, keypoint_,
                                             distortion_lut_, inverse_sigma_,
                                             base_normalized_keypoint_, landmark_size_, same_imu,
                                             same_camera);
  return EvaluateVisualTerm(layout, &computation, parameters, residuals, jacobians);
}

// The four constructors take and forward the same arguments; the body written after each use only
// has to set the block sizes.
#define VELTRO_LOCAL_REPROJECTION_CONSTRUCTOR(Name)                                          \
  Name::Name(const Eigen::Vector2d& keypoint, const Eigen::Vector2d& base_normalized_keypoint, \
             int64_t intrinsics_size, int64_t landmark_size,                                  \
             const RollingShutterInfo& rolling_shutter_info,                                  \
             const geometry_toolbox::DistortionLUTBase* distortion_lut, double sigma)         \
      : VisualLocalReprojectionErrorBase(keypoint, base_normalized_keypoint, intrinsics_size, \
                                         landmark_size, rolling_shutter_info, distortion_lut, \
                                         sigma)

VELTRO_LOCAL_REPROJECTION_CONSTRUCTOR(VisualLocalReprojectionError) { SetBlockSizes(kLocalLayout); }

bool VisualLocalReprojectionError::Evaluate(double const* const* parameters, double* residuals,
                                            double** jacobians) const {
  return EvaluateWith(kLocalLayout, false, false, parameters, residuals, jacobians);
}

VELTRO_LOCAL_REPROJECTION_CONSTRUCTOR(VisualLocalReprojectionErrorBaseImage) {
  SetBlockSizes(BaseImageLayout(rolling_shutter_info));
}

bool VisualLocalReprojectionErrorBaseImage::Evaluate(double const* const* parameters,
                                                     double* residuals,
                                                     double** jacobians) const {
  // Both flags are true, so without a rolling shutter the two views coincide; with it, they differ
  // by the row correction alone.
  return EvaluateWith(BaseImageLayout(rolling_shutter_info_), true, true, parameters, residuals,
                      jacobians);
}

VELTRO_LOCAL_REPROJECTION_CONSTRUCTOR(VisualLocalReprojectionErrorSameImu) {
  SetBlockSizes(kSameImuLayout);
}

bool VisualLocalReprojectionErrorSameImu::Evaluate(double const* const* parameters,
                                                   double* residuals, double** jacobians) const {
  // The flags are adjacent bools: here the IMU state is shared but the cameras differ, as between
  // two cameras on one rig.
  return EvaluateWith(kSameImuLayout, true, false, parameters, residuals, jacobians);
}

VELTRO_LOCAL_REPROJECTION_CONSTRUCTOR(VisualLocalReprojectionErrorSameCamera) {
  SetBlockSizes(kSameCameraLayout);
}

bool VisualLocalReprojectionErrorSameCamera::Evaluate(double const* const* parameters,
                                                      double* residuals,
                                                      double** jacobians) const {
  // The reverse case: one camera seen at two IMU states, so the base pose has its own block while
  // the extrinsics are shared.
  return EvaluateWith(kSameCameraLayout, false, true, parameters, residuals, jacobians);
}

#undef VELTRO_LOCAL_REPROJECTION_CONSTRUCTOR

}  // namespace bundle_error_terms
