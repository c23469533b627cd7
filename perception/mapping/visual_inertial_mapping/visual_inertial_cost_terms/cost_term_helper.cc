/*
 * Computes the weighted reprojection error of a point landmark in a camera image, with derivatives
 * for the blocks the solver asks for. EvaluateVisualTerm first resolves the layout to parameter
 * indices, then sets flags from the Jacobian pointers, and only then projects, because each step
 * relies on the one before. The projection corrects the pose for rolling shutter, maps the
 * landmark to a normalized point and distorts it to a pixel. Each writer applies the chain rule
 * and the same inverse_sigma as the residual. A negative index means the block is absent, and pose
 * blocks hold a quaternion followed by a position.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/cost_term_helper.h"

#include <cstring>

#include "base/geometry_toolbox/distortion_lut.h"
#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"

namespace bundle_error_terms {
namespace {

using RowMajor2x3 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
using RowMajor2x4 = Eigen::Matrix<double, 2, 4, Eigen::RowMajor>;
using RowMajor2x7 = Eigen::Matrix<double, 2, 7, Eigen::RowMajor>;

// Fills a 2 x 7 row-major block: columns 0 to 3 are the quaternion part and columns 4 to 6 the
// position part. J_q and J_p are derivatives of the normalized point, and J_d carries them on to
// the pixel.
void WritePoseBlock(double scale, const Eigen::Matrix2d& J_d, const double* J_q, const double* J_p,
                    double* block) {
  Eigen::Map<RowMajor2x7> out(block);
  out.leftCols<4>() = scale * J_d * Eigen::Map<const RowMajor2x4>(J_q);
  out.rightCols<3>() = scale * J_d * Eigen::Map<const RowMajor2x3>(J_p);
}

}  // namespace

// Moves the pose estimate from the image timestamp to the time at which row v was read. Only the
// integrator's motion between the two times is used, so its absolute pose does not replace the
// estimate.
void GetRollingShutterCorrectedPose(const RollingShutterInfo& info, double v,
                                    const double* I_q_G, const double* G_p_I,
                                    double* corrected_I_q_G, double* corrected_G_p_I) {
  const Eigen::Map<const Eigen::Vector4d> q(I_q_G);
  const Eigen::Map<const Eigen::Vector3d> p(G_p_I);
  if (!info.enabled) {
    // Without correction the pose is copied through, so the outputs are filled on either path.
    Eigen::Map<Eigen::Vector4d>{corrected_I_q_G} = q;
    Eigen::Map<Eigen::Vector3d>{corrected_G_p_I} = p;
    return;
  }
  CHECK(info.pose_integrator != nullptr);
  // The timestamp belongs to the middle row. With a readout time of 0.02, 480 lines and v = 120,
  // the offset is 0.02 * (0.25 - 0.5) = -0.005; at v = 240 it is zero.
  const double t_row =
      info.timestamp + info.readout_time * (v / info.scan_line_count - 0.5);
  const Eigen::Matrix<double, 7, 1> pose_0 = info.pose_integrator->GetPoseAtTime(info.timestamp);
  const Eigen::Matrix<double, 7, 1> pose_r = info.pose_integrator->GetPoseAtTime(t_row);
  // The rotation from the body frame at the timestamp to the one at the row time. It must multiply
  // q from the left, since q maps from G into the body frame; equal poses give the identity and
  // leave q as it was.
  const Eigen::Vector4d delta = geometry_toolbox::QuaternionMultiplication(
      pose_r.head<4>(), geometry_toolbox::QuaternionInverse(pose_0.head<4>()));
  Eigen::Map<Eigen::Vector4d>{corrected_I_q_G} =
      geometry_toolbox::QuaternionMultiplication(delta, q);
  // The displacement is added as the integrator reports it, without a rotation, so it has to be
  // expressed along the axes of G.
  Eigen::Map<Eigen::Vector3d>{corrected_G_p_I} = p + (pose_r.tail<3>() - pose_0.tail<3>());
}

// The in-place form: with correction disabled the pose is left alone.
void CorrectPoseForRollingShutter(const RollingShutterInfo& info, double v, Eigen::Vector4d* I_q_G,
                                  Eigen::Vector3d* G_p_I) {
  if (!info.enabled) return;
  // Copies are needed because the outputs are the same vectors as the inputs, and the call reads
  // its inputs through maps and not by value.
  const Eigen::Vector4d q = *I_q_G;
  const Eigen::Vector3d p = *G_p_I;
  GetRollingShutterCorrectedPose(info, v, q.data(), p.data(), I_q_G->data(), G_p_I->data());
}

void CheckCostFunctionSizes(int residual_size, const std::vector<int32_t>& residual_blocks) {
  CHECK_GE(residual_size, 0) << "Residual size of cost functions must be positive.";
  CHECK(!residual_blocks.empty()) << "Cost function should have at least one residual block.";
  for (const int32_t block_size : residual_blocks) {
    CHECK_GE(block_size, 0) << "Each residual block must have positive size.";
  }
}

// Turns a normalized point into a pixel. Without a table the distortion model is evaluated from
// the intrinsics; with one, the table gives the pixel and the intrinsics argument is not read.
// Either Jacobian pointer may be null when that derivative is not wanted, and with a table
// J_intrinsics must be null.
Eigen::Vector2d DistortPoint(const geometry_toolbox::DistortionLUTBase* distortion_lut,
                             const Eigen::Vector2d& normalized_point,
                             const Eigen::Map<const Eigen::VectorXd>& intrinsics,
                             Eigen::Matrix2d* J_point, RowMajorIntrinsicsJacobian* J_intrinsics) {
  if (distortion_lut == nullptr) {
    // Row-major scratch for the view below. The later assignment to J_point goes element by
    // element, so the change to column-major storage is handled there.
    Eigen::Matrix<double, 2, 2, Eigen::RowMajor> J;
    projection_toolbox::MatrixView<double, 2, 2> J_view =
        J_point != nullptr ? projection_toolbox::MatrixView<double, 2, 2>(J)
                           : projection_toolbox::MatrixView<double, 2, 2>(
                                 projection_toolbox::NoOutput<double, 2, 2>());
    // When the intrinsics derivative is not wanted, a map with a null data pointer but the proper
    // 2 x n shape is passed in its place.
    const Eigen::Vector2d pixel =
        J_intrinsics != nullptr
            ? projection_toolbox::DistortNormalizedPoint(normalized_point, intrinsics, J_view,
                                                         *J_intrinsics)
            : projection_toolbox::DistortNormalizedPoint(
                  normalized_point, intrinsics, J_view,
                  Eigen::Map<Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor>, 0,
                             Eigen::OuterStride<>>(nullptr, 2, intrinsics.rows(),
                                                   Eigen::OuterStride<>(intrinsics.rows())));
    if (J_point != nullptr) *J_point = J;
    return pixel;
  }
  // A table has the calibration built in, so it offers no derivative with respect to it; asking
  // for one stops the program.
  const bool distorted_J_intrinsics = J_intrinsics != nullptr;
  CHECK(!distorted_J_intrinsics)
      << "Should not compute Jacobians with respect to camera calibration parameters via LUT.";
  Eigen::Vector2d pixel;
  // A null J_point is passed on to the table as it is.
  distortion_lut->Distort(normalized_point, &pixel, J_point);
  return pixel;
}

// Variant for callers with a column-major matrix. It computes into row-major scratch and assigns
// the result, which also resizes the caller's matrix to 2 x n.
Eigen::Vector2d DistortPoint(const geometry_toolbox::DistortionLUTBase* distortion_lut,
                             const Eigen::Vector2d& normalized_point,
                             const Eigen::Map<const Eigen::VectorXd>& intrinsics,
                             Eigen::Matrix2d* J_point,
                             Eigen::Matrix<double, 2, Eigen::Dynamic>* J_intrinsics) {
  // The cast picks the other overload; a bare nullptr would fit both pointer types and be
  // ambiguous.
  if (J_intrinsics == nullptr) {
    return DistortPoint(distortion_lut, normalized_point, intrinsics, J_point,
                        static_cast<RowMajorIntrinsicsJacobian*>(nullptr));
  }
  Eigen::Matrix<double, 2, Eigen::Dynamic, Eigen::RowMajor> J(2, intrinsics.rows());
  RowMajorIntrinsicsJacobian view(J.data(), 2, intrinsics.rows());
  const Eigen::Vector2d pixel =
      DistortPoint(distortion_lut, normalized_point, intrinsics, J_point, &view);
  *J_intrinsics = J;
  return pixel;
}

// Stores the measurement and its weight. Block indices and Jacobian flags are not set here; they
// follow from SetLayout and SetJacobianFlags, which must run before a projection.
VisualJacobianSettings::VisualJacobianSettings(
    int64_t intrinsics_size, const RollingShutterInfo& rolling_shutter_info,
    const Eigen::Vector2d& keypoint, const geometry_toolbox::DistortionLUTBase* distortion_lut,
    double inverse_sigma)
    : inverse_sigma(inverse_sigma),
      intrinsics_size(intrinsics_size),
      rolling_shutter_info(rolling_shutter_info),
      keypoint(keypoint),
      distortion_lut(distortion_lut) {}

// Lists block sizes in layout order, so entry i describes parameters[i]. A layout of IMU pose,
// intrinsics and landmark with sizes 5 and 3 gives 7, 5, 3. A new block kind needs a case here,
// because a kind without one adds no entry and shifts those after it.
std::vector<int32_t> VisualBlockLayout::BlockSizes(int64_t intrinsics_size,
                                                   int64_t landmark_size) const {
  std::vector<int32_t> sizes;
  sizes.reserve(count_);
  for (int i = 0; i < count_; ++i) {
    switch (blocks_[i]) {
      case VisualBlock::kImuPose:
      case VisualBlock::kBaseImuPose:
        // Four quaternion values and three position values share one block.
        sizes.push_back(7);
        break;
      case VisualBlock::kIntrinsics:
        sizes.push_back(static_cast<int32_t>(intrinsics_size));
        break;
      case VisualBlock::kLandmark:
        sizes.push_back(static_cast<int32_t>(landmark_size));
        break;
      case VisualBlock::kExtrinsicOrientation:
      case VisualBlock::kBaseExtrinsicOrientation:
      case VisualBlock::kLandmarkMapOrientation:
      case VisualBlock::kCameraMapOrientation:
        // Orientations are quaternions of four values, even though a rotation has three degrees of
        // freedom.
        sizes.push_back(4);
        break;
      case VisualBlock::kExtrinsicPosition:
      case VisualBlock::kBaseExtrinsicPosition:
      case VisualBlock::kLandmarkMapPosition:
      case VisualBlock::kCameraMapPosition:
        sizes.push_back(3);
        break;
    }
  }
  return sizes;
}

// Translates block kinds into positions in the parameter array. The landmark map and camera map
// kinds get no index here, so this class does not read or write those blocks.
void VisualJacobianSettings::SetLayout(const VisualBlockLayout& layout) {
  idx_imu_pose_ = layout.IndexOf(VisualBlock::kImuPose);
  idx_camera_intrinsics_ = layout.IndexOf(VisualBlock::kIntrinsics);
  idx_extrinsic_orientation_ = layout.IndexOf(VisualBlock::kExtrinsicOrientation);
  idx_extrinsic_position_ = layout.IndexOf(VisualBlock::kExtrinsicPosition);
  idx_point_landmark_ = layout.IndexOf(VisualBlock::kLandmark);
  idx_base_imu_pose_ = layout.IndexOf(VisualBlock::kBaseImuPose);
  idx_base_extrinsic_orientation_ = layout.IndexOf(VisualBlock::kBaseExtrinsicOrientation);
  idx_base_extrinsic_position_ = layout.IndexOf(VisualBlock::kBaseExtrinsicPosition);
}

// Evaluates one residual of two values and reports success in each case; broken preconditions stop
// the program instead. jacobians may be null when only the residual is wanted.
bool EvaluateVisualTerm(const VisualBlockLayout& layout, VisualJacobianComputation* computation,
                        double const* const* parameters, double* residuals, double** jacobians) {
  CHECK_NOTNULL(residuals);
  CHECK_NOTNULL(parameters);
  // The layout has to come first, because the flags are found by looking up each block's index in
  // jacobians.
  computation->SetLayout(layout);
  computation->SetJacobianFlags(jacobians);
  const Eigen::Vector2d pixel = computation->ComputeProjectionAndJacobians(parameters, jacobians);
  // The error is in pixels times inverse_sigma: with 0.5, an error of 3 pixels gives 1.5. The
  // Jacobians carry the same factor, so they remain the derivative of this value.
  Eigen::Map<Eigen::Vector2d>{residuals} =
      computation->inverse_sigma * (pixel - computation->keypoint);
  return true;
}

// Flags a block when it is in the layout and the solver passed memory for it. Flags are raised but
// not lowered, so an object used again keeps those of the earlier call.
void VisualJacobianSettings::SetJacobianFlags(double** jacobians) {
  if (jacobians == nullptr) return;
  auto set = [jacobians](int idx, bool* flag) {
    // The index test must stay first, since an absent block has a negative index that may not be
    // used on the array.
    if (idx >= 0 && jacobians[idx] != nullptr) *flag = true;
  };
  set(idx_imu_pose_, &compute_jacobian_imu_pose_);
  set(idx_extrinsic_orientation_, &compute_jacobian_extrinsic_orientation_);
  set(idx_extrinsic_position_, &compute_jacobian_extrinsic_position_);
  set(idx_point_landmark_, &compute_jacobian_point_landmark_);
  set(idx_camera_intrinsics_, &compute_jacobian_intrinsics_);
  set(idx_base_imu_pose_, &compute_jacobian_base_imu_pose_);
  set(idx_base_extrinsic_orientation_, &compute_jacobian_base_extrinsic_orientation_);
  set(idx_base_extrinsic_position_, &compute_jacobian_base_extrinsic_position_);
}

// Copies the pose and extrinsics out of the parameter blocks. Outputs for an absent block are not
// touched, so a caller has to fill in defaults beforehand.
void VisualJacobianSettings::GetImuPoseAndExtrinsics(const double* const* parameters,
                                                     double* I_q_G, double* G_p_I, double* I_q_C,
                                                     double* I_p_C) const {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(I_q_G);
  CHECK_NOTNULL(G_p_I);
  CHECK_NOTNULL(I_q_C);
  CHECK_NOTNULL(I_p_C);
  if (idx_imu_pose_ >= 0) {
    std::memcpy(I_q_G, parameters[idx_imu_pose_], 4 * sizeof(double));
    // The position starts after the four quaternion values of the pose block.
    std::memcpy(G_p_I, parameters[idx_imu_pose_] + 4, 3 * sizeof(double));
  }
  if (idx_extrinsic_orientation_ >= 0) {
    std::memcpy(I_q_C, parameters[idx_extrinsic_orientation_], 4 * sizeof(double));
  }
  if (idx_extrinsic_position_ >= 0) {
    std::memcpy(I_p_C, parameters[idx_extrinsic_position_], 3 * sizeof(double));
  }
}

// The buffer must have room for intrinsics_size values; it stays as it was when the block is
// absent.
void VisualJacobianSettings::GetCameraIntrinsics(const double* const* parameters,
                                                 double* intrinsics) const {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(intrinsics);
  // Only 5 and 7 parameters are accepted, and this is enforced even if the layout has no
  // intrinsics block.
  if (intrinsics_size != 5 && intrinsics_size != 7) {
    LOG(FATAL) << "Intrinsic size (" << intrinsics_size << ") not supported.";
  }
  if (idx_camera_intrinsics_ < 0) return;
  std::memcpy(intrinsics, parameters[idx_camera_intrinsics_], intrinsics_size * sizeof(double));
}

void VisualJacobianSettings::GetPointLandmark(const double* const* parameters,
                                              double* landmark_state) const {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(landmark_state);
  if (idx_point_landmark_ < 0) return;
  // Copies three values, whatever landmark size was given to BlockSizes.
  std::memcpy(landmark_state, parameters[idx_point_landmark_], 3 * sizeof(double));
}

// Reads the pose of the base frame, stored like the IMU pose block: quaternion first, position
// from offset 4.
void VisualJacobianSettings::GetBaseImuPose(const double* const* parameters, double* I_base_q_G,
                                            double* G_p_I_base) const {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(I_base_q_G);
  CHECK_NOTNULL(G_p_I_base);
  if (idx_base_imu_pose_ < 0) return;
  std::memcpy(I_base_q_G, parameters[idx_base_imu_pose_], 4 * sizeof(double));
  std::memcpy(G_p_I_base, parameters[idx_base_imu_pose_] + 4, 3 * sizeof(double));
}

// Orientation and position are separate blocks and are tested one by one, so either can be present
// without the other.
void VisualJacobianSettings::GetBaseExtrinsics(const double* const* parameters,
                                               double* I_base_q_C_base,
                                               double* I_base_p_C_base) const {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(I_base_q_C_base);
  CHECK_NOTNULL(I_base_p_C_base);
  if (idx_base_extrinsic_orientation_ >= 0) {
    std::memcpy(I_base_q_C_base, parameters[idx_base_extrinsic_orientation_],
                4 * sizeof(double));
  }
  if (idx_base_extrinsic_position_ >= 0) {
    std::memcpy(I_base_p_C_base, parameters[idx_base_extrinsic_position_], 3 * sizeof(double));
  }
}

// Each input array is read only when its flag is set, so arrays for unwanted blocks may be left
// uninitialised. A flag also implies a valid index and a non-null block, which is why neither is
// tested again.
void VisualJacobianSettings::WriteImuPoseAndExtrinsicsJacobians(
    const Eigen::Matrix2d& J_distortion, const double* J_q, const double* J_p,
    const double* J_q_extrinsic, const double* J_p_extrinsic, double** jacobians) const {
  if (compute_jacobian_imu_pose_) {
    WritePoseBlock(inverse_sigma, J_distortion, J_q, J_p, jacobians[idx_imu_pose_]);
  }
  if (compute_jacobian_extrinsic_orientation_) {
    Eigen::Map<RowMajor2x4>{jacobians[idx_extrinsic_orientation_]} =
        inverse_sigma * J_distortion * Eigen::Map<const RowMajor2x4>(J_q_extrinsic);
  }
  if (compute_jacobian_extrinsic_position_) {
    Eigen::Map<RowMajor2x3>{jacobians[idx_extrinsic_position_]} =
        inverse_sigma * J_distortion * Eigen::Map<const RowMajor2x3>(J_p_extrinsic);
  }
}

// Takes a column-major 2 x n input and stores it row-major in the solver's block. There is no
// J_distortion factor, because this is already the derivative of the pixel and not of the
// normalized point.
void VisualJacobianSettings::WriteIntrinsicsJacobian(const double* J_intrinsics,
                                                     double** jacobians) const {
  if (!compute_jacobian_intrinsics_) return;
  RowMajorIntrinsicsJacobian(jacobians[idx_camera_intrinsics_], 2, intrinsics_size) =
      inverse_sigma * Eigen::Map<const Eigen::Matrix<double, 2, Eigen::Dynamic>>(
                          J_intrinsics, 2, intrinsics_size);
}

// Writes a 2 x 3 block, chaining the distortion derivative with that of the normalized point by
// the landmark position.
void VisualJacobianSettings::WritePointLandmarkJacobian(const Eigen::Matrix2d& J_distortion,
                                                        const double* J_landmark,
                                                        double** jacobians) const {
  if (!compute_jacobian_point_landmark_) return;
  Eigen::Map<RowMajor2x3>{jacobians[idx_point_landmark_]} =
      inverse_sigma * J_distortion * Eigen::Map<const RowMajor2x3>(J_landmark);
}

// Same layout and scaling as the IMU pose block, for the base frame's pose.
void VisualJacobianSettings::WriteBaseImuPoseJacobian(const Eigen::Matrix2d& J_distortion,
                                                      const double* J_q, const double* J_p,
                                                      double** jacobians) const {
  if (!compute_jacobian_base_imu_pose_) return;
  WritePoseBlock(inverse_sigma, J_distortion, J_q, J_p, jacobians[idx_base_imu_pose_]);
}

// The two base extrinsic blocks have their own flags, so a solver that holds one of them constant
// still gets the other.
void VisualJacobianSettings::WriteBaseExtrinsicsJacobians(const Eigen::Matrix2d& J_distortion,
                                                          const double* J_q, const double* J_p,
                                                          double** jacobians) const {
  if (compute_jacobian_base_extrinsic_orientation_) {
    Eigen::Map<RowMajor2x4>{jacobians[idx_base_extrinsic_orientation_]} =
        inverse_sigma * J_distortion * Eigen::Map<const RowMajor2x4>(J_q);
  }
  if (compute_jacobian_base_extrinsic_position_) {
    Eigen::Map<RowMajor2x3>{jacobians[idx_base_extrinsic_position_]} =
        inverse_sigma * J_distortion * Eigen::Map<const RowMajor2x3>(J_p);
  }
}

// Distorts the point and, if requested, fills the intrinsics block on the way. J_distortion is
// returned unscaled, since the writers multiply by inverse_sigma themselves.
Eigen::Vector2d VisualJacobianComputation::DistortWithJacobians(
    const Eigen::Vector2d& normalized_point, const Eigen::Map<const Eigen::VectorXd>& intrinsics,
    double** jacobians, Eigen::Matrix2d* J_distortion) const {
  if (!compute_jacobian_intrinsics_) {
    return DistortPoint(distortion_lut, normalized_point, intrinsics, J_distortion,
                        static_cast<RowMajorIntrinsicsJacobian*>(nullptr));
  }
  // Written straight into the solver's block, then scaled.
  RowMajorIntrinsicsJacobian J_intrinsics(jacobians[idx_camera_intrinsics_], 2, intrinsics_size);
  const Eigen::Vector2d pixel =
      DistortPoint(distortion_lut, normalized_point, intrinsics, J_distortion, &J_intrinsics);
  // The scaling is done here, so WriteIntrinsicsJacobian must not be applied to this block as
  // well.
  J_intrinsics *= inverse_sigma;
  return pixel;
}

// Projects the landmark and fills the flagged Jacobian blocks, returning the unweighted pixel. It
// covers the case of a landmark given in G and a single pose; base frame blocks are not used.
Eigen::Vector2d VisualJacobianComputation::ComputeProjectionAndJacobians(
    const double* const* parameters, double** jacobians) const {
  CHECK_NOTNULL(parameters);
  // These five blocks are read without a further test below, so a layout lacking one of them stops
  // here.
  CHECK_GE(idx_imu_pose_, 0);
  CHECK_GE(idx_camera_intrinsics_, 0);
  CHECK_GE(idx_extrinsic_orientation_, 0);
  CHECK_GE(idx_extrinsic_position_, 0);
  CHECK_GE(idx_point_landmark_, 0);
  // Repeats the table rule up front, before work is done and before the solver's memory is
  // written.
  if (distortion_lut != nullptr) CHECK(!this->compute_jacobian_intrinsics_);

  double I_q_G[4], G_p_I[3];
  // Uses the measured row of the keypoint and not the projected one, so the row time stays the
  // same while the solver moves the landmark or pose.
  GetRollingShutterCorrectedPose(rolling_shutter_info, keypoint(1), parameters[idx_imu_pose_],
                                 parameters[idx_imu_pose_] + 4, I_q_G, G_p_I);
  using landmark_toolbox::ConstMap;
  const ConstMap<4> q(I_q_G);
  const ConstMap<3> p(G_p_I);
  const ConstMap<4> q_e(parameters[idx_extrinsic_orientation_]);
  const ConstMap<3> p_e(parameters[idx_extrinsic_position_]);
  const ConstMap<3> landmark(parameters[idx_point_landmark_]);
  const Eigen::Map<const Eigen::VectorXd> intrinsics(parameters[idx_camera_intrinsics_],
                                                     intrinsics_size);

  // The null test also covers an object whose flags are still set from an earlier call with
  // Jacobians.
  const bool any = jacobians != nullptr &&
                   (compute_jacobian_imu_pose_ || compute_jacobian_extrinsic_orientation_ ||
                    compute_jacobian_extrinsic_position_ || compute_jacobian_point_landmark_ ||
                    compute_jacobian_intrinsics_);
  // Without derivatives the projection takes the shorter overload and passes null for both
  // distortion Jacobians.
  if (!any) {
    const Eigen::Vector2d m = landmark_toolbox::ProjectGlobalLandmark(
        landmark_toolbox::MappedPose{q, p}, landmark_toolbox::MappedPose{q_e, p_e}, landmark);
    return DistortPoint(distortion_lut, m, intrinsics, nullptr,
                        static_cast<RowMajorIntrinsicsJacobian*>(nullptr));
  }

  // Row-major scratch on the stack: 8 values for a 2 x 4 quaternion part and 6 for a 2 x 3
  // position part.
  double J_q[8], J_p[6], J_q_e[8], J_p_e[6], J_landmark[6];
  // A null entry tells the projection to leave that derivative out, and its scratch array stays
  // uninitialised. The writers below test the same flags, so the two sides must be kept in step.
  const landmark_toolbox::RawJacobians J{compute_jacobian_imu_pose_ ? J_q : nullptr,
                                         compute_jacobian_imu_pose_ ? J_p : nullptr,
                                         compute_jacobian_extrinsic_orientation_ ? J_q_e : nullptr,
                                         compute_jacobian_extrinsic_position_ ? J_p_e : nullptr,
                                         compute_jacobian_point_landmark_ ? J_landmark : nullptr};
  const Eigen::Vector2d m = landmark_toolbox::ProjectGlobalLandmark(
      landmark_toolbox::MappedPose{q, p}, landmark_toolbox::MappedPose{q_e, p_e}, landmark, J);
  Eigen::Matrix2d J_d;
  // Must run before the writers, because it fills the J_d they multiply with.
  const Eigen::Vector2d pixel = DistortWithJacobians(m, intrinsics, jacobians, &J_d);
  WriteImuPoseAndExtrinsicsJacobians(J_d, J_q, J_p, J_q_e, J_p_e, jacobians);
  WritePointLandmarkJacobian(J_d, J_landmark, jacobians);
  return pixel;
}

}  // namespace bundle_error_terms
