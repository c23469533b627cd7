/*
 * Projects a landmark stored in one map into a camera whose pose is stored in another, and hands
 * Ceres the residual with its Jacobians. A block layout fixes the order of the parameter blocks;
 * SetLayout turns it into indices, SetJacobianFlags notes which Jacobians are wanted, and
 * ComputeProjectionAndJacobians gathers the blocks, projects, distorts and writes. One computation
 * takes a point landmark directly, the other a landmark expressed relative to a base keyframe. The
 * cost terms at the end keep the settings and build a fresh computation for each evaluation.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/multimap_visual_reprojection_error.h"

#include <cstring>

#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/logging/logging.h"

namespace bundle_error_terms {
namespace {

using RowMajor2x3 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
using RowMajor2x4 = Eigen::Matrix<double, 2, 4, Eigen::RowMajor>;
using landmark_toolbox::ConstMap;
using landmark_toolbox::MappedPose;

// 2x3 small-angle Jacobian (row-major) lifted to the quaternion's four coordinates.
RowMajor2x4 Lift(const RowMajor2x3& J_dtheta, const Eigen::Vector4d& q) {
  // The conversion changes the storage from row-major to Eigen's default column-major before the
  // lift; the values stay the same.
  return projection_toolbox::LiftToQuaternion(Eigen::Matrix<double, 2, 3>(J_dtheta), q);
}

// A negative index means the layout has no such block. out then keeps what the caller put there,
// which for the projections below is the identity.
void CopyBlock(const double* const* parameters, int index, int size, double* out) {
  if (index >= 0) std::memcpy(out, parameters[index], size * sizeof(double));
}

using B = VisualBlock;
// An entry's position is the block's index in parameters and jacobians, so callers have to pass
// the blocks in this order: the landmark is 4 and the map transformations take 5 to 8.
constexpr VisualBlockLayout kLandmarkInDifferentMapLayout = {
    B::kImuPose,  B::kIntrinsics,  B::kExtrinsicOrientation, B::kExtrinsicPosition,
    B::kLandmark, B::kLandmarkMapOrientation, B::kLandmarkMapPosition, B::kCameraMapOrientation,
    B::kCameraMapPosition};
// The base keyframe's pose comes in at 5 and moves the map transformations to 6 to 9. No base
// extrinsics are listed, as the observing camera's extrinsics serve for both keyframes.
constexpr VisualBlockLayout kMultiMapSameCameraLayout = {
    B::kImuPose,  B::kIntrinsics,  B::kExtrinsicOrientation,   B::kExtrinsicPosition,
    B::kLandmark, B::kBaseImuPose, B::kLandmarkMapOrientation, B::kLandmarkMapPosition,
    B::kCameraMapOrientation, B::kCameraMapPosition};
// Twelve blocks: the base camera's extrinsics take 6 and 7, the map transformations 8 to 11.
constexpr VisualBlockLayout kMultiMapDifferentCameraLayout = {
    B::kImuPose,           B::kIntrinsics,  B::kExtrinsicOrientation,     B::kExtrinsicPosition,
    B::kLandmark,          B::kBaseImuPose, B::kBaseExtrinsicOrientation, B::kBaseExtrinsicPosition,
    B::kLandmarkMapOrientation, B::kLandmarkMapPosition, B::kCameraMapOrientation,
    B::kCameraMapPosition};

}  // namespace

// Must run before the flags are set and the blocks are read, since both find their blocks through
// these indices.
void VisualJacobianComputationMultiMap::SetLayout(const VisualBlockLayout& layout) {
  VisualJacobianComputation::SetLayout(layout);
  idx_G_ref_q_G_landmark_ = layout.IndexOf(VisualBlock::kLandmarkMapOrientation);
  idx_G_ref_p_G_landmark_ = layout.IndexOf(VisualBlock::kLandmarkMapPosition);
  idx_G_ref_q_G_camera_ = layout.IndexOf(VisualBlock::kCameraMapOrientation);
  idx_G_ref_p_G_camera_ = layout.IndexOf(VisualBlock::kCameraMapPosition);
}

void VisualJacobianComputationMultiMap::SetJacobianFlags(double** jacobians) {
  VisualJacobianComputation::SetJacobianFlags(jacobians);
  // Null jacobians means that only the residual is wanted; returning here keeps the lambda from
  // indexing a null array.
  if (jacobians == nullptr) return;
  auto set = [jacobians](int idx, bool* flag) {
    // These four flags are raised here but not lowered, so a computation reused for a second
    // evaluation would carry over earlier requests.
    if (idx >= 0 && jacobians[idx] != nullptr) *flag = true;
  };
  set(idx_G_ref_q_G_landmark_, &compute_jacobian_G_ref_q_G_landmark_);
  set(idx_G_ref_p_G_landmark_, &compute_jacobian_G_ref_p_G_landmark_);
  set(idx_G_ref_q_G_camera_, &compute_jacobian_G_ref_q_G_camera_);
  set(idx_G_ref_p_G_camera_, &compute_jacobian_G_ref_p_G_camera_);
}

// The outputs need valid values on entry, because a block absent from the layout leaves its output
// as it was.
void VisualJacobianComputationMultiMap::GetInterMapTransformations(
    const double* const* parameters, double* q_landmark, double* p_landmark, double* q_camera,
    double* p_camera) const {
  CopyBlock(parameters, idx_G_ref_q_G_landmark_, 4, q_landmark);
  CopyBlock(parameters, idx_G_ref_p_G_landmark_, 3, p_landmark);
  CopyBlock(parameters, idx_G_ref_q_G_camera_, 4, q_camera);
  CopyBlock(parameters, idx_G_ref_p_G_camera_, 3, p_camera);
}

// Completes the chain rule: the inputs are row-major derivatives of the normalised image point,
// and the scaled distortion Jacobian turns them into derivatives of the pixel in units of sigma.
// Quaternion inputs are read as 2x4, so a caller holding 2x3 small-angle Jacobians has to lift
// them first.
void VisualJacobianComputationMultiMap::WriteInterMapAndLandmarkJacobians(
    const Eigen::Matrix2d& J_distortion, const double* J_q_G_ref_landmark,
    const double* J_p_G_ref_landmark, const double* J_q_G_ref_camera,
    const double* J_p_G_ref_camera, const double* J_landmark, double** jacobians) const {
  CHECK_NOTNULL(jacobians);
  // With sigma = 2, inverse_sigma is 0.5 and the pixel derivatives are halved.
  const Eigen::Matrix2d scaled = inverse_sigma * J_distortion;
  if (compute_jacobian_G_ref_q_G_landmark_) {
    Eigen::Map<RowMajor2x4>{jacobians[idx_G_ref_q_G_landmark_]} =
        scaled * Eigen::Map<const RowMajor2x4>(J_q_G_ref_landmark);
  }
  if (compute_jacobian_G_ref_p_G_landmark_) {
    Eigen::Map<RowMajor2x3>{jacobians[idx_G_ref_p_G_landmark_]} =
        scaled * Eigen::Map<const RowMajor2x3>(J_p_G_ref_landmark);
  }
  if (compute_jacobian_G_ref_q_G_camera_) {
    Eigen::Map<RowMajor2x4>{jacobians[idx_G_ref_q_G_camera_]} =
        scaled * Eigen::Map<const RowMajor2x4>(J_q_G_ref_camera);
  }
  if (compute_jacobian_G_ref_p_G_camera_) {
    Eigen::Map<RowMajor2x3>{jacobians[idx_G_ref_p_G_camera_]} =
        scaled * Eigen::Map<const RowMajor2x3>(J_p_G_ref_camera);
  }
  // A null J_landmark leaves the landmark block to the caller. The local variant needs this
  // because its landmark block is not always three wide.
  if (compute_jacobian_point_landmark_ && J_landmark != nullptr) {
    Eigen::Map<RowMajor2x3>{jacobians[idx_point_landmark_]} =
        scaled * Eigen::Map<const RowMajor2x3>(J_landmark);
  }
}

Eigen::Vector2d VisualJacobianComputationMultiMap::ComputeProjectionAndJacobians(
    const double* const* parameters, double** jacobians) const {
  CHECK_NOTNULL(parameters);
  // Unlike the poses, intrinsics and landmark have no default to fall back on, so a layout without
  // them stops here.
  CHECK_GE(this->idx_camera_intrinsics_, 0);
  CHECK_GE(idx_point_landmark_, 0);
  // With a distortion table in use the intrinsics Jacobian cannot be requested, so the intrinsics
  // block then has to be held constant.
  if (distortion_lut != nullptr) CHECK(!this->compute_jacobian_intrinsics_);

  // [0, 0, 0, 1] with a zero position is the identity, so a transformation missing from the layout
  // has no effect on the projection.
  Eigen::Vector4d q(0, 0, 0, 1), q_e(0, 0, 0, 1), q_l(0, 0, 0, 1), q_c(0, 0, 0, 1);
  Eigen::Vector3d p = Eigen::Vector3d::Zero(), p_e = Eigen::Vector3d::Zero();
  Eigen::Vector3d p_l = Eigen::Vector3d::Zero(), p_c = Eigen::Vector3d::Zero();
  GetImuPoseAndExtrinsics(parameters, q.data(), p.data(), q_e.data(), p_e.data());
  GetInterMapTransformations(parameters, q_l.data(), p_l.data(), q_c.data(), p_c.data());
  Eigen::Vector3d landmark;
  GetPointLandmark(parameters, landmark.data());
  if (idx_imu_pose_ >= 0) {
    // The correction works on the local copies q and p, not on the solver's blocks, and depends on
    // the keypoint's second coordinate. It has to precede the projection, which reads these copies
    // through the maps below.
    CorrectPoseForRollingShutter(rolling_shutter_info, keypoint(1), &q, &p);
  }
  const Eigen::Map<const Eigen::VectorXd> intrinsics(parameters[idx_camera_intrinsics_],
                                                     intrinsics_size);
  const ConstMap<4> mq(q.data()), mq_e(q_e.data()), mq_l(q_l.data()), mq_c(q_c.data());
  const ConstMap<3> mp(p.data()), mp_e(p_e.data()), mp_l(p_l.data()), mp_c(p_c.data());
  const ConstMap<3> mx(landmark.data());
  // The residual-only path runs the same projection without derivative buffers. The cast gives the
  // last null a definite pointer type.
  if (jacobians == nullptr) {
    const Eigen::Vector2d m =
        landmark_toolbox::ProjectMultiMapLandmark(MappedPose{mq, mp}, MappedPose{mq_e, mp_e}, mx,
                                                  MappedPose{mq_l, mp_l}, MappedPose{mq_c, mp_c});
    return DistortPoint(distortion_lut, m, intrinsics, nullptr,
                        static_cast<RowMajorIntrinsicsJacobian*>(nullptr));
  }
  // Eight values hold a 2x4 quaternion Jacobian and six a 2x3 one, so the rotation parts already
  // refer to the four stored coordinates and need no lift. The four nulls in J stand for the base
  // pose and base extrinsics, which this kind of landmark does not use.
  double J_q[8], J_p[6], J_q_e[8], J_p_e[6], J_x[6], J_q_l[8], J_p_l[6], J_q_c[8], J_p_c[6];
  const landmark_toolbox::RawJacobians J{J_q,     J_p,     J_q_e, J_p_e, J_x,   nullptr, nullptr,
                                         nullptr, nullptr, J_q_l, J_p_l, J_q_c, J_p_c};
  const Eigen::Vector2d m =
      landmark_toolbox::ProjectMultiMapLandmark(MappedPose{mq, mp}, MappedPose{mq_e, mp_e}, mx,
                                                MappedPose{mq_l, mp_l}, MappedPose{mq_c, mp_c}, J);
  // J_d, the derivative of the pixel with respect to the normalised point, is filled by the
  // distortion step, so both writers have to come after it.
  Eigen::Matrix2d J_d;
  const Eigen::Vector2d pixel = DistortWithJacobians(m, intrinsics, jacobians, &J_d);
  WriteImuPoseAndExtrinsicsJacobians(J_d, J_q, J_p, J_q_e, J_p_e, jacobians);
  WriteInterMapAndLandmarkJacobians(J_d, J_q_l, J_p_l, J_q_c, J_p_c, J_x, jacobians);
  return pixel;
}

// landmark_size decides how the landmark block is read and how wide its Jacobian is; same_camera
// decides whether the base keyframe borrows the observing camera's extrinsics. Both must agree
// with the layout used for the evaluation.
VisualLocalJacobianComputationMultiMap::VisualLocalJacobianComputationMultiMap(
    const Eigen::Vector2d& base_normalized_keypoint, int64_t intrinsics_size,
    int64_t landmark_size, bool same_camera, const RollingShutterInfo& rolling_shutter_info,
    const Eigen::Vector2d& keypoint, const geometry_toolbox::DistortionLUTBase* distortion_lut,
    double inverse_sigma)
    : VisualJacobianComputationMultiMap(intrinsics_size, rolling_shutter_info, keypoint,
                                        distortion_lut, inverse_sigma),
      base_normalized_keypoint(base_normalized_keypoint),
      landmark_size(landmark_size),
      same_camera(same_camera) {}

void VisualLocalJacobianComputationMultiMap::GetPointLandmark(const double* const* parameters,
                                                              double* landmark_state) const {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(landmark_state);
  // Without a landmark block the output stays unset; ComputeProjectionAndJacobians rules this case
  // out with its check before it calls here.
  if (idx_point_landmark_ < 0) return;
  GetInverseDepthLandmark(parameters[idx_point_landmark_], landmark_size,
                          base_normalized_keypoint, landmark_state);
}

Eigen::Vector2d VisualLocalJacobianComputationMultiMap::ComputeProjectionAndJacobians(
    const double* const* parameters, double** jacobians) const {
  CHECK_NOTNULL(parameters);
  CHECK_GE(this->idx_camera_intrinsics_, 0);
  CHECK_GE(this->idx_point_landmark_, 0);
  if (distortion_lut != nullptr) CHECK(!this->compute_jacobian_intrinsics_);

  Eigen::Vector4d q(0, 0, 0, 1), q_e(0, 0, 0, 1), q_k(0, 0, 0, 1), q_ea(0, 0, 0, 1);
  Eigen::Vector4d q_l(0, 0, 0, 1), q_c(0, 0, 0, 1);
  Eigen::Vector3d p = Eigen::Vector3d::Zero(), p_e = Eigen::Vector3d::Zero();
  Eigen::Vector3d p_k = Eigen::Vector3d::Zero(), p_ea = Eigen::Vector3d::Zero();
  Eigen::Vector3d p_l = Eigen::Vector3d::Zero(), p_c = Eigen::Vector3d::Zero();
  GetImuPoseAndExtrinsics(parameters, q.data(), p.data(), q_e.data(), p_e.data());
  GetBaseImuPose(parameters, q_k.data(), p_k.data());
  GetBaseExtrinsics(parameters, q_ea.data(), p_ea.data());
  GetInterMapTransformations(parameters, q_l.data(), p_l.data(), q_c.data(), p_c.data());
  // The same-camera layout has no base extrinsics, so q_ea and p_ea take the observing camera's
  // values instead of staying at the identity. This has to follow GetImuPoseAndExtrinsics, which
  // supplies q_e and p_e.
  if (same_camera) {
    q_ea = q_e;
    p_ea = p_e;
  }
  Eigen::Vector3d landmark;
  GetPointLandmark(parameters, landmark.data());
  if (idx_imu_pose_ >= 0) {
    // Only the observing pose is corrected; the base pose q_k, p_k enters the projection as it was
    // read.
    CorrectPoseForRollingShutter(rolling_shutter_info, keypoint(1), &q, &p);
  }
  const Eigen::Map<const Eigen::VectorXd> intrinsics(parameters[idx_camera_intrinsics_],
                                                     intrinsics_size);
  const ConstMap<4> mq(q.data()), mq_e(q_e.data()), mq_k(q_k.data()), mq_ea(q_ea.data());
  const ConstMap<4> mq_l(q_l.data()), mq_c(q_c.data());
  const ConstMap<3> mp(p.data()), mp_e(p_e.data()), mp_k(p_k.data()), mp_ea(p_ea.data());
  const ConstMap<3> mp_l(p_l.data()), mp_c(p_c.data()), mx(landmark.data());
  if (jacobians == nullptr) {
    const Eigen::Vector2d m = landmark_toolbox::ProjectMultiMapLocalLandmark(
        MappedPose{mq, mp}, MappedPose{mq_e, mp_e}, mx, MappedPose{mq_k, mp_k},
        MappedPose{mq_ea, mp_ea}, MappedPose{mq_l, mp_l}, MappedPose{mq_c, mp_c}, same_camera);
    return DistortPoint(distortion_lut, m, intrinsics, nullptr,
                        static_cast<RowMajorIntrinsicsJacobian*>(nullptr));
  }
  // The lifts below read the rotation buffers without a test, so a buffer the projection leaves
  // unwritten counts as a zero derivative rather than as undefined values.
  RowMajor2x3 J_q_s = RowMajor2x3::Zero(), J_p_s = RowMajor2x3::Zero();
  RowMajor2x3 J_q_eo = RowMajor2x3::Zero(), J_p_eo = RowMajor2x3::Zero();
  RowMajor2x3 J_x = RowMajor2x3::Zero(), J_q_k = RowMajor2x3::Zero(), J_p_k = RowMajor2x3::Zero();
  RowMajor2x3 J_q_ea = RowMajor2x3::Zero(), J_p_ea = RowMajor2x3::Zero();
  RowMajor2x3 J_q_l = RowMajor2x3::Zero(), J_p_l = RowMajor2x3::Zero();
  RowMajor2x3 J_q_c = RowMajor2x3::Zero(), J_p_c = RowMajor2x3::Zero();
  const landmark_toolbox::RawJacobians J{J_q_s.data(),  J_p_s.data(), J_q_eo.data(), J_p_eo.data(),
                                         J_x.data(),    J_q_k.data(), J_p_k.data(),  J_q_ea.data(),
                                         J_p_ea.data(), J_q_l.data(), J_p_l.data(),  J_q_c.data(),
                                         J_p_c.data()};
  const Eigen::Vector2d m = landmark_toolbox::ProjectMultiMapLocalLandmark(
      MappedPose{mq, mp}, MappedPose{mq_e, mp_e}, mx, MappedPose{mq_k, mp_k},
      MappedPose{mq_ea, mp_ea}, MappedPose{mq_l, mp_l}, MappedPose{mq_c, mp_c}, same_camera, J);
  Eigen::Matrix2d J_d;
  const Eigen::Vector2d pixel = DistortWithJacobians(m, intrinsics, jacobians, &J_d);
  // This projection fills 2x3 small-angle Jacobians, unlike the one for point landmarks, so each
  // is lifted with the quaternion it belongs to. Handing the 2x3 data straight to the writers
  // would make them read 8 values from a buffer of 6.
  const RowMajor2x4 L_q = Lift(J_q_s, q), L_q_eo = Lift(J_q_eo, q_e), L_q_k = Lift(J_q_k, q_k);
  const RowMajor2x4 L_q_ea = Lift(J_q_ea, q_ea), L_q_l = Lift(J_q_l, q_l);
  const RowMajor2x4 L_q_c = Lift(J_q_c, q_c);
  WriteImuPoseAndExtrinsicsJacobians(J_d, L_q.data(), J_p_s.data(), L_q_eo.data(), J_p_eo.data(),
                                     jacobians);
  WriteBaseImuPoseJacobian(J_d, L_q_k.data(), J_p_k.data(), jacobians);
  WriteBaseExtrinsicsJacobians(J_d, L_q_ea.data(), J_p_ea.data(), jacobians);
  WriteInterMapAndLandmarkJacobians(J_d, L_q_l.data(), J_p_l.data(), L_q_c.data(), J_p_c.data(),
                                    nullptr, jacobians);
  if (compute_jacobian_point_landmark_) {
    // The block's width sets the size of the write: a 2x3 Jacobian is six doubles, while a block
    // of width 1 has room for two. A single column is stored the same way in row-major and
    // column-major order, so a plain Vector2d map fits there.
    if (landmark_size == 3) {
      Eigen::Map<RowMajor2x3>{jacobians[idx_point_landmark_]} = inverse_sigma * J_d * J_x;
    } else {
      // Only rho is a parameter; the bearing is the base observation's.
      Eigen::Map<Eigen::Vector2d>{jacobians[idx_point_landmark_]} =
          inverse_sigma * J_d * J_x.col(2);
    }
  }
  return pixel;
}

LandmarkInDifferentMapVisualReprojectionError::LandmarkInDifferentMapVisualReprojectionError(
    const Eigen::Vector2d& keypoint, int64_t intrinsics_size,
    const RollingShutterInfo& rolling_shutter_info,
    const geometry_toolbox::DistortionLUTBase* distortion_lut, double sigma)
    : keypoint_(keypoint),
      inverse_sigma_(1.0 / sigma),
      intrinsics_size_(intrinsics_size),
      rolling_shutter_info_(rolling_shutter_info),
      distortion_lut_(distortion_lut) {
  // A zero or negative sigma aborts here; its inverse would otherwise be infinite or turn the sign
  // of the scaled Jacobians.
  CHECK_GT(sigma, 0);
  // The intrinsics size is known only at run time, so the sizes are set here and not as template
  // arguments. They have to come from the same layout that Evaluate uses; the landmark is fixed at
  // three values.
  set_num_residuals(2);
  *mutable_parameter_block_sizes() = kLandmarkInDifferentMapLayout.BlockSizes(intrinsics_size, 3);
  CheckCostFunctionSizes(num_residuals(), parameter_block_sizes());
}

bool LandmarkInDifferentMapVisualReprojectionError::Evaluate(double const* const* parameters,
                                                             double* residuals,
                                                             double** jacobians) const {
  // Indices and flags live in this local object, so the const method leaves the term itself
  // unchanged.
  VisualJacobianComputationMultiMap computation(intrinsics_size_, rolling_shutter_info_, keypoint_,
                                                distortion_lut_, inverse_sigma_);
  return EvaluateVisualTerm(kLandmarkInDifferentMapLayout, &computation, parameters, residuals,
                            jacobians);
}

// Shared by the two local terms, which differ only in layout and same_camera. The two arguments
// must match: false with the same-camera layout would leave the base extrinsics at the identity.
bool VisualLocalReprojectionErrorMultiMapBase::EvaluateMultiMap(
    const VisualBlockLayout& layout, bool same_camera, double const* const* parameters,
    double* residuals, double** jacobians) const {
  VisualLocalJacobianComputationMultiMap computation(
      base_normalized_keypoint_, intrinsics_size_, landmark_size_, same_camera,
      rolling_shutter_info_, keypoint_, distortion_lut_, inverse_sigma_);
  return EvaluateVisualTerm(layout, &computation, parameters, residuals, jacobians);
}

VisualLocalReprojectionErrorMultiMapSameCamera::VisualLocalReprojectionErrorMultiMapSameCamera(
    const Eigen::Vector2d& keypoint, const Eigen::Vector2d& base_normalized_keypoint,
    int64_t intrinsics_size, int64_t landmark_size,
    const RollingShutterInfo& rolling_shutter_info,
    const geometry_toolbox::DistortionLUTBase* distortion_lut, double sigma)
    : VisualLocalReprojectionErrorMultiMapBase(keypoint, base_normalized_keypoint,
                                               intrinsics_size, landmark_size,
                                               rolling_shutter_info, distortion_lut, sigma) {
  // Has to name the layout that Evaluate passes on, or the sizes declared to Ceres would belong to
  // a different block order.
  SetBlockSizes(kMultiMapSameCameraLayout);
}

bool VisualLocalReprojectionErrorMultiMapSameCamera::Evaluate(double const* const* parameters,
                                                              double* residuals,
                                                              double** jacobians) const {
  return EvaluateMultiMap(kMultiMapSameCameraLayout, true, parameters, residuals, jacobians);
}

VisualLocalReprojectionErrorMultiMapDifferentCamera::
    VisualLocalReprojectionErrorMultiMapDifferentCamera(
        const Eigen::Vector2d& keypoint, const Eigen::Vector2d& base_normalized_keypoint,
        int64_t intrinsics_size, int64_t landmark_size,
        const RollingShutterInfo& rolling_shutter_info,
        const geometry_toolbox::DistortionLUTBase* distortion_lut, double sigma)
    : VisualLocalReprojectionErrorMultiMapBase(keypoint, base_normalized_keypoint,
                                               intrinsics_size, landmark_size,
                                               rolling_shutter_info, distortion_lut, sigma) {
  // Declares two blocks more than the same-camera term, the base camera's orientation and
  // position.
  SetBlockSizes(kMultiMapDifferentCameraLayout);
}

bool VisualLocalReprojectionErrorMultiMapDifferentCamera::Evaluate(
    double const* const* parameters, double* residuals, double** jacobians) const {
  // false keeps the base extrinsics read from blocks 6 and 7; true would overwrite them with the
  // observing camera's.
  return EvaluateMultiMap(kMultiMapDifferentCameraLayout, false, parameters, residuals,
                          jacobians);
}

}  // namespace bundle_error_terms
