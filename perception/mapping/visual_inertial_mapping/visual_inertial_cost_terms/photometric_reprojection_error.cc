/*
 * Compares the image intensities around a landmark in its base image with those seen by another
 * keyframe, giving 13 residuals for Ceres. Evaluate builds a short-lived computation object, gives
 * it the block layout and the Jacobian flags, and lets it do the work. That object carries each
 * patch pixel through the landmark's inverse depth into the observing image, samples intensity
 * there and subtracts the reference patch. For Jacobians it samples the gradient images at the
 * same positions and chains them with one projection Jacobian taken at the patch centre. A patch
 * that cannot be projected or sampled yields zeros, not a failed evaluation.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/photometric_reprojection_error.h"

#include <cmath>
#include <utility>

#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/logging/logging.h"

namespace bundle_error_terms {
namespace {

using RowMajor2x3 = Eigen::Matrix<double, 2, 3, Eigen::RowMajor>;
using RowMajor2x4 = Eigen::Matrix<double, 2, 4, Eigen::RowMajor>;
using PatchJacobian = Eigen::Matrix<double, kPhotometricPatchSize, 2>;
// Ceres reads Jacobian blocks row by row, so blocks with several columns are mapped as row-major.
template <int N>
using RowMajorPatchBlock = Eigen::Matrix<double, kPhotometricPatchSize, N, Eigen::RowMajor>;

// r_d / r_u of the field-of-view model at the base bearing's radius; on the optical axis its
// limit, and 1 without a field-of-view parameter.
float FieldOfViewRatio(float r_u, float w) {
  // The two early returns avoid dividing by w and by r_u in the general formula. For w = 1 the
  // ratio is 2 tan(0.5) = 1.093 on the axis and atan(1.093) = 0.830 at r_u = 1.
  if (w == 0.0f) return 1.0f;
  if (r_u == 0.0f) return 2.0f * std::tan(w / 2.0f) / w;
  return std::atan(2.0f * r_u * std::tan(w / 2.0f)) / w / r_u;
}

// Fills a 13x7 pose block: the small-angle derivative, lifted to the four entries of q, goes to
// columns 0 to 3 and the position derivative to columns 4 to 6. q must be the quaternion at which
// J_dtheta was computed.
void WritePoseBlock(const PatchJacobian& GJ_d, const RowMajor2x3& J_dtheta,
                    const RowMajor2x3& J_p, const Eigen::Vector4d& q, double* block) {
  Eigen::Map<RowMajorPatchBlock<7>> out(block);
  out.leftCols<4>() =
      GJ_d * projection_toolbox::LiftToQuaternion(Eigen::Matrix<double, 2, 3>(J_dtheta), q);
  out.rightCols<3>() = GJ_d * J_p;
}

// Order of the parameter blocks. The constructor takes the block sizes from it and Evaluate the
// indices, so the two agree as long as both use this constant. There is one pair of extrinsics
// because both keyframes use the same camera.
constexpr VisualBlockLayout kLayout = {
    VisualBlock::kImuPose,  VisualBlock::kIntrinsics,  VisualBlock::kExtrinsicOrientation,
    VisualBlock::kExtrinsicPosition, VisualBlock::kLandmark, VisualBlock::kBaseImuPose};

}  // namespace

void SamplePhotometricPatch(const PhotometricImage& image, const double* xs, const double* ys,
                            float* photo_patch) {
  CHECK_NOTNULL(photo_patch);
  const float cols = static_cast<float>(image.cols()), rows = static_cast<float>(image.rows());
  for (int i = 0; i < kPhotometricPatchSize; ++i) {
    const float x = static_cast<float>(xs[i]), y = static_cast<float>(ys[i]);
    // Written as a negated condition so that NaN, for which each comparison is false, is rejected
    // too. One bad position clears the samples already written, so callers never see a partly
    // filled patch.
    if (!(x > 1.0f && x < cols - 1.0f && y > 1.0f && y < rows - 1.0f)) {
      for (int j = 0; j < kPhotometricPatchSize; ++j) photo_patch[j] = 0.0f;
      return;
    }
    // Truncation equals floor because the values exceed 1, and x < cols - 1 keeps x0 + 1 a valid
    // column; the same holds for rows. For x = 3.25, columns 3 and 4 get weights 0.75 and 0.25.
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const float fx = x - x0, fy = y - y0;
    photo_patch[i] =
        (1.0f - fy) * ((1.0f - fx) * image(y0, x0) + fx * image(y0, x0 + 1)) +
        fy * ((1.0f - fx) * image(y0 + 1, x0) + fx * image(y0 + 1, x0 + 1));
  }
}

// The base class gets a default rolling-shutter record and a unit inverse sigma, since scaling is
// done with the photometric sigma instead. photometric_data is kept as a plain pointer and must
// outlive this object.
PhotometricLocalJacobianComputation::PhotometricLocalJacobianComputation(
    int64_t intrinsics_size, const Eigen::Vector2d& keypoint,
    const geometry_toolbox::DistortionLUTBase* distortion_lut,
    const Eigen::Vector2d& base_normalized_keypoint, int64_t landmark_size,
    const PhotometricPatch& reference_patch, const PhotometricData* photometric_data)
    : VisualLocalJacobianComputation(intrinsics_size, RollingShutterInfo(), keypoint,
                                     distortion_lut, 1.0, base_normalized_keypoint, landmark_size,
                                     /*same_imu=*/false, /*same_camera=*/true),
      reference_patch(reference_patch),
      photometric_data(photometric_data) {}

// SetLayout and SetJacobianFlags have to run first: the checks below need valid intrinsics and
// landmark indices, and the flags decide which blocks are written. jacobians may be null, in which
// case the method stops after the residuals.
void PhotometricLocalJacobianComputation::ComputePhotometricResidualsAndJacobians(
    const double* const* parameters, double inverse_photo_sigma, double* photo_patch_residual,
    double** jacobians) const {
  CHECK_NOTNULL(parameters);
  CHECK_NOTNULL(photo_patch_residual);
  CHECK_GE(this->idx_camera_intrinsics_, 0);
  CHECK_GE(this->idx_point_landmark_, 0);
  // With a distortion table the intrinsics must be held constant; asking for their Jacobian is
  // fatal.
  if (distortion_lut != nullptr) CHECK(!this->compute_jacobian_intrinsics_);
  CHECK_NOTNULL(photometric_data);

  Eigen::Vector4d q(0, 0, 0, 1), q_e(0, 0, 0, 1), q_k(0, 0, 0, 1);
  Eigen::Vector3d p = Eigen::Vector3d::Zero(), p_e = Eigen::Vector3d::Zero();
  Eigen::Vector3d p_k = Eigen::Vector3d::Zero();
  GetImuPoseAndExtrinsics(parameters, q.data(), p.data(), q_e.data(), p_e.data());
  GetBaseImuPose(parameters, q_k.data(), p_k.data());
  Eigen::VectorXd intrinsics_values(intrinsics_size);
  GetCameraIntrinsics(parameters, intrinsics_values.data());
  const Eigen::Map<const Eigen::VectorXd> intrinsics(intrinsics_values.data(), intrinsics_size);
  Eigen::Vector3d landmark;
  GetPointLandmark(parameters, landmark.data());

  auto project = [&](const Eigen::Vector2d& bearing) {
    // The 13 samples share the landmark's inverse depth, so the patch is treated as a flat piece
    // parallel to the base image plane. With inverse depth 0.5, bearing (0.1, 0.2) stands for the
    // point (0.2, 0.4, 2).
    const Eigen::Vector4d h(bearing(0), bearing(1), 1.0, landmark(2));
    const Eigen::Vector2d m = landmark_toolbox::ProjectLandmarkWithJacobians(
        {q, p}, {q_e, p_e}, h, {q_k, p_k}, {q_e, p_e}, /*same_state=*/false,
        /*same_camera=*/true);
    return DistortPoint(distortion_lut, m, intrinsics, nullptr,
                        static_cast<RowMajorIntrinsicsJacobian*>(nullptr));
  };

  const PhotometricBaseProjector& projector = *photometric_data->base_projector;
  const float r_u = std::hypot(static_cast<float>(landmark(0)), static_cast<float>(landmark(1)));
  // Reads the fifth intrinsics value, so intrinsics_size must be at least 5.
  const double k = FieldOfViewRatio(r_u, static_cast<float>(intrinsics(4)));
  double xs[kPhotometricPatchSize], ys[kPhotometricPatchSize];
  Eigen::Vector2d base_pixel;
  // Scaling the bearing by k gives the distorted point the projector expects. Each pattern offset
  // is added in pixels, mapped back and divided by the same k. The first offset is (0, 0), so
  // sample 0 is the landmark itself: with k = 0.9, 0.5 becomes 0.45 and then 0.5 again.
  bool projected = projector.DistortedNormalizedToPixel(k * landmark.head<2>(), &base_pixel);
  for (int i = 0; projected && i < kPhotometricPatchSize; ++i) {
    Eigen::Vector2d distorted;
    projected = projector.PixelToDistortedNormalized(
        base_pixel + Eigen::Vector2d(kPhotometricPatternX[i], kPhotometricPatternY[i]),
        &distorted);
    // Leaves before an unset point is used. From here on xs and ys may be incomplete, so later
    // reads of them depend on projected.
    if (!projected) break;
    const Eigen::Vector2d sample = project(distorted / k);
    xs[i] = sample(0);
    ys[i] = sample(1);
  }
  float patch[kPhotometricPatchSize] = {};
  if (projected) SamplePhotometricPatch(*photometric_data->image, xs, ys, patch);
  for (int i = 0; i < kPhotometricPatchSize; ++i) {
    // A failed projection or sampling leaves patch[0] at 0, which serves as the mark for "no
    // patch"; a centre intensity of exactly 0 is read the same way. Without the test, such a patch
    // would give the negated reference as its residual.
    photo_patch_residual[i] =
        patch[0] == 0.0f ? 0.0 : static_cast<double>(patch[i]) - reference_patch(i);
  }
  if (jacobians == nullptr) return;

  // The zero start values give zero Jacobian rows when the patch was not projected. The gradient
  // images need the same pixel grid as the intensity image, because they are sampled at the same
  // positions.
  float g_x[kPhotometricPatchSize] = {}, g_y[kPhotometricPatchSize] = {};
  if (projected) {
    SamplePhotometricPatch(*photometric_data->gradient_x, xs, ys, g_x);
    SamplePhotometricPatch(*photometric_data->gradient_y, xs, ys, g_y);
  }
  // The inverse sigma enters the Jacobians here, through the gradients, while the residuals leave
  // this method unscaled. Callers scale the residuals by the same factor and must not scale the
  // blocks again.
  const float scale = static_cast<float>(inverse_photo_sigma);
  PatchJacobian G;
  for (int i = 0; i < kPhotometricPatchSize; ++i) {
    G(i, 0) = g_x[i] * scale;
    G(i, 1) = g_y[i] * scale;
  }

  RowMajor2x3 J_q_s = RowMajor2x3::Zero(), J_p_s = RowMajor2x3::Zero();
  RowMajor2x3 J_q_e = RowMajor2x3::Zero(), J_p_e = RowMajor2x3::Zero();
  RowMajor2x3 J_q_k = RowMajor2x3::Zero(), J_p_k = RowMajor2x3::Zero();
  RowMajor2x4 J_h;
  // One linearization at the centre bearing serves the whole patch, so the 13 rows of a block
  // differ only through their gradients.
  const Eigen::Vector4d h(landmark(0), landmark(1), 1.0, landmark(2));
  const landmark_toolbox::SmallAngleJacobians J{&J_q_s, &J_p_s, &J_q_e, &J_p_e,
                                                &J_h,   &J_q_k, &J_p_k};
  const Eigen::Vector2d m = landmark_toolbox::ProjectLandmarkWithJacobians(
      {q, p}, {q_e, p_e}, h, {q_k, p_k}, {q_e, p_e}, false, true, J);
  Eigen::Matrix2d J_d;
  Eigen::Matrix<double, 2, Eigen::Dynamic> J_intrinsics(2, intrinsics_size);
  DistortPoint(distortion_lut, m, intrinsics, &J_d,
               compute_jacobian_intrinsics_ ? &J_intrinsics : nullptr);
  // Chain rule up to the undistorted point: 13x2 image gradient times 2x2 distortion derivative.
  // The pose, extrinsic and landmark blocks start from this product.
  const PatchJacobian GJ_d = G * J_d;

  if (compute_jacobian_imu_pose_) {
    WritePoseBlock(GJ_d, J_q_s, J_p_s, q, jacobians[idx_imu_pose_]);
  }
  // Intrinsics act within the distortion step itself, so their derivative is multiplied by G and
  // not by GJ_d. J_intrinsics is filled only when this flag is set.
  if (compute_jacobian_intrinsics_) {
    Eigen::Map<Eigen::Matrix<double, kPhotometricPatchSize, Eigen::Dynamic, Eigen::RowMajor>>(
        jacobians[idx_camera_intrinsics_], kPhotometricPatchSize, intrinsics_size) =
        G * J_intrinsics;
  }
  if (compute_jacobian_extrinsic_orientation_) {
    Eigen::Map<RowMajorPatchBlock<4>>{jacobians[idx_extrinsic_orientation_]} =
        GJ_d * projection_toolbox::LiftToQuaternion(Eigen::Matrix<double, 2, 3>(J_q_e), q_e);
  }
  if (compute_jacobian_extrinsic_position_) {
    Eigen::Map<RowMajorPatchBlock<3>>{jacobians[idx_extrinsic_position_]} = GJ_d * J_p_e;
  }
  if (compute_jacobian_point_landmark_) {
    if (landmark_size == 1) {
      // A landmark of size 1 has just its inverse depth as a variable, the fourth entry of h. The
      // map keeps the default storage order because Eigen does not allow a row-major column
      // vector.
      Eigen::Map<Eigen::Matrix<double, kPhotometricPatchSize, 1>>{
          jacobians[idx_point_landmark_]} = GJ_d * J_h.col(3);
    } else {
      // Column 2 of J_h is skipped: it belongs to the constant 1 in h, which is no parameter.
      Eigen::Map<RowMajorPatchBlock<3>> block(jacobians[idx_point_landmark_]);
      block.leftCols<2>() = GJ_d * J_h.leftCols<2>();
      block.col(2) = GJ_d * J_h.col(3);
    }
  }
  if (compute_jacobian_base_imu_pose_) {
    WritePoseBlock(GJ_d, J_q_k, J_p_k, q_k, jacobians[idx_base_imu_pose_]);
  }
}

// Shares ownership of the photometric data but only borrows distortion_lut, which must stay alive
// as long as the term. A zero sigma gives an infinite inverse first and is then stopped by the
// check in the body.
PhotometricLocalReprojectionErrorBase::PhotometricLocalReprojectionErrorBase(
    const Eigen::Vector2d& keypoint, const PhotometricPatch& reference_patch,
    std::shared_ptr<const PhotometricData> photometric_data,
    const Eigen::Vector2d& base_normalized_keypoint, int64_t intrinsics_size,
    int64_t landmark_size, double sigma, const RollingShutterInfo& rolling_shutter_info,
    const geometry_toolbox::DistortionLUTBase* distortion_lut)
    : keypoint_(keypoint),
      reference_patch_(reference_patch),
      photometric_data_(std::move(photometric_data)),
      base_normalized_keypoint_(base_normalized_keypoint),
      intrinsics_size_(intrinsics_size),
      landmark_size_(landmark_size),
      inverse_sigma_(1.0 / sigma),
      rolling_shutter_info_(rolling_shutter_info),
      distortion_lut_(distortion_lut) {
  CHECK_GT(sigma, 0);
}

PhotometricLocalReprojectionErrorSameCamera::PhotometricLocalReprojectionErrorSameCamera(
    const Eigen::Vector2d& keypoint, const PhotometricPatch& reference_patch,
    std::shared_ptr<const PhotometricData> photometric_data,
    const Eigen::Vector2d& base_normalized_keypoint, int64_t intrinsics_size,
    int64_t landmark_size, double sigma, const RollingShutterInfo& rolling_shutter_info,
    const geometry_toolbox::DistortionLUTBase* distortion_lut, double photo_sigma)
    : PhotometricLocalReprojectionErrorBase(keypoint, reference_patch, std::move(photometric_data),
                                            base_normalized_keypoint, intrinsics_size,
                                            landmark_size, sigma, rolling_shutter_info,
                                            distortion_lut),
      inverse_photo_sigma_(1.0 / photo_sigma) {
  CHECK_GT(sigma, 0);
  CHECK_GT(photo_sigma, 0);
  // Ceres takes the residual count and block sizes from these settings, so they are complete
  // before the size check. With 5 intrinsics and a landmark of size 1 the blocks are 7, 5, 4, 3, 1
  // and 7.
  set_num_residuals(kPhotometricPatchSize);
  *mutable_parameter_block_sizes() = kLayout.BlockSizes(intrinsics_size, landmark_size);
  CheckCostFunctionSizes(num_residuals(), parameter_block_sizes());
}

bool PhotometricLocalReprojectionErrorSameCamera::Evaluate(double const* const* parameters,
                                                           double* residuals,
                                                           double** jacobians) const {
  CHECK_NOTNULL(residuals);
  CHECK_NOTNULL(parameters);
  // Built anew for each call, so no evaluation state is kept in the term. The raw pointer from
  // get() stays valid because photometric_data_ holds the data meanwhile.
  PhotometricLocalJacobianComputation computation(intrinsics_size_, keypoint_, distortion_lut_,
                                                  base_normalized_keypoint_, landmark_size_,
                                                  reference_patch_, photometric_data_.get());
  computation.SetLayout(kLayout);
  computation.SetJacobianFlags(jacobians);
  double raw[kPhotometricPatchSize];
  computation.ComputePhotometricResidualsAndJacobians(parameters, inverse_photo_sigma_, raw,
                                                      jacobians);
  // Only the residuals are scaled here; the Jacobian blocks already contain the factor.
  for (int i = 0; i < kPhotometricPatchSize; ++i) residuals[i] = inverse_photo_sigma_ * raw[i];
  // An unusable patch also counts as success: its zero residuals and rows drop the term from this
  // step, whereas false would make Ceres treat the evaluation as failed.
  return true;
}

}  // namespace bundle_error_terms
