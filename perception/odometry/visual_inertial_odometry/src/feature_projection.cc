/*
 * Builds, for each camera observation of one landmark, a two-row pixel residual and its
 * derivatives by keyframe poses, camera extrinsics and the landmark. One builder takes a landmark
 * expressed in a base camera, the other a map position brought into the odometry frame through
 * tarnel_T_vio. Both write the observing pose's block under its keyframe first; with time
 * interpolation on, ApplyTimeTerms then reads that block back and splits it between the keyframe
 * and a neighbour. Output matrices must arrive zeroed, because blocks without a derivative are not
 * written. A NeighbourMotionCache is filled on first use and serves one unchanged state.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/feature_projection.h"

#include <algorithm>
#include <cmath>

#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::kKeyframesStartIndex;
using engine_data::kTimeOffsetIndex;
using engine_data::VioState;
using geometry_toolbox::QuaternionInverse;
using geometry_toolbox::QuaternionMultiplication;
using geometry_toolbox::QuaternionToRotationMatrix;
using geometry_toolbox::SkewSymmetricMatrix;
using projection_toolbox::Matrix2x3;
using RowMajorMatrix = FilterUpdateBase::RowMajorMatrix;
using Matrix26 = Eigen::Matrix<double, 2, 6>;

// Smallest camera-frame z at which a map point is still projected; the projection divides by z and
// its Jacobian by z squared.
constexpr double kMinMapPointDepth = 0.05;

// All differences are neighbour minus keyframe. For an earlier neighbour both the motion and
// delta_t change sign, so the rates survive: 0.2 over 0.1 s and -0.2 over -0.1 s both give 2 per
// second.
NeighbourMotion ComputeNeighbourMotion(const VioState& state, int s, bool forward) {
  NeighbourMotion motion;
  const int n = FilterUpdateBase::NeighbourCloneIndex(state, s, forward ? 1 : -1);
  motion.neighbour = n;
  motion.delta_t = state.keyframes[n].timestamp - state.keyframes[s].timestamp;
  // The time-offset column and the interpolation ratio both divide by delta_t, so two keyframes
  // with equal timestamps stop here.
  CHECK(motion.delta_t != 0);
  motion.delta = QuaternionToRotationVector(QuaternionMultiplication(
      state.keyframes[n].orientation, QuaternionInverse(state.keyframes[s].orientation)));
  motion.delta_p = state.keyframes[n].position - state.keyframes[s].position;
  motion.rotation = QuaternionToRotationMatrix(RotationVectorToQuaternion(motion.delta));
  return motion;
}

// Spreads the observing keyframe block of rows g, g + 1 over keyframe s and its neighbour in
// time and fills the time-offset column. `base_terms` (may be null) is the part of the observing
// block that belongs to the base pose when both are the same keyframe: that pose is the
// keyframe's own, not the observation's, so it takes no part in the interpolation. `motions`
// (may be null) keeps the neighbour motions of the state. Returns the neighbour slot.
int ApplyTimeTerms(const VioState& state, int s, int camera, const Eigen::Vector2d& pixel,
                   int base_slot, const Matrix26* base_terms, NeighbourMotionCache* motions,
                   RowMajorMatrix* H, int g) {
  const int ks = kKeyframesStartIndex + 6 * s;
  // The caller must already have written this block: it is the derivative by the interpolated
  // observing pose, stored for the time being as if that pose were keyframe s itself.
  Matrix26 observing = H->block<2, 6>(g, ks);
  if (base_terms != nullptr) observing -= *base_terms;

  const double dt = ObservationTimeShift(state, s, camera, pixel);
  NeighbourMotion computed;
  const NeighbourMotion* motion = &computed;
  if (motions != nullptr) {
    // Two entries per slot, backward then forward: slot 2 owns entries 4 and 5. A dt of exactly
    // zero counts as backward, and the index and the computed direction must agree on that.
    const int entry = 2 * s + (dt > 0.0 ? 1 : 0);
    if (!motions->known[entry]) {
      motions->motion[entry] = ComputeNeighbourMotion(state, s, dt > 0.0);
      motions->known[entry] = true;
    }
    motion = &motions->motion[entry];
  } else {
    computed = ComputeNeighbourMotion(state, s, dt > 0.0);
  }
  const int n = motion->neighbour;
  // A change of the time offset slides the observing pose along the step to the neighbour, at the
  // rates delta / delta_t and delta_p / delta_t. This needs the whole observing block, so it comes
  // before the split below, and it applies even when dt is zero.
  if (state.estimate_time_offset) {
    H->block<2, 1>(g, kTimeOffsetIndex) =
        (observing.leftCols<3>() * motion->delta + observing.rightCols<3>() * motion->delta_p) /
        motion->delta_t;
  }

  // Fraction of the step to the neighbour at which the observation lies. With dt = 0.01 and a
  // neighbour 0.1 s later x is 0.1, and dt = -0.01 with one 0.1 s earlier gives 0.1 as well.
  const double x = dt / motion->delta_t;
  const int kn = kKeyframesStartIndex + 6 * n;
  // When the neighbour is the base keyframe, its columns already hold the base pose's derivative,
  // which plain assignment would erase.
  if (n == base_slot) {
    H->block<2, 6>(g, kn) += x * observing;
  } else {
    H->block<2, 6>(g, kn) = x * observing;
  }
  // The interpolated rotation is R(x * delta) applied after the keyframe's. To first order a
  // keyframe error reaches it directly through R(x * delta), and also shortens delta, which takes
  // away x times the full rotation. Without relative rotation this is (1 - x) times identity, the
  // same weight the position gets below: 0.75 for x = 0.25.
  const Eigen::Matrix3d spread =
      QuaternionToRotationMatrix(RotationVectorToQuaternion(x * motion->delta)) -
      x * motion->rotation;
  observing.leftCols<3>() = (observing.leftCols<3>() * spread).eval();
  observing.rightCols<3>() *= (1.0 - x);
  // The base pose's share goes back in unscaled, since it was held out of the interpolation.
  if (base_terms != nullptr) observing += *base_terms;
  H->block<2, 6>(g, ks) = observing;
  return n;
}

// Observing pose of observation j and, when `lin_q` is set, its linearisation point (moved with
// the observation when time terms are on).
void ObservingPose(const VioState& state, const ObservationBundle& bundle, int j, int s,
                   Eigen::Vector4d* q, Eigen::Vector3d* p, Eigen::Vector4d* lin_q,
                   Eigen::Vector3d* lin_p) {
  const engine_data::KeyframeState& keyframe = state.keyframes[s];
  *q = keyframe.orientation;
  *p = keyframe.position;
  if (lin_q != nullptr) {
    *lin_q = keyframe.propagated_orientation;
    *lin_p = keyframe.propagated_position;
  }
  if (!state.time_interpolation) return;
  // With interpolation on, the bundle must carry one pose per observation, in the order of its
  // clone indices.
  CHECK_LT(j, static_cast<int>(bundle.pose.size()));
  const Pose7d& pose = bundle.pose[j];
  *q = pose.head<4>();
  *p = pose.tail<3>();
  // The linearisation point receives the same displacement as the observation: the rotation from
  // the keyframe to the observing pose is applied on its left and the position difference is
  // added. An observation at the keyframe's own pose leaves it unchanged.
  if (lin_q == nullptr) return;
  *lin_q = QuaternionMultiplication(
      QuaternionMultiplication(*q, QuaternionInverse(keyframe.orientation)), *lin_q);
  *lin_p += *p - keyframe.position;
}

// The rotation matrix of keyframe s's orientation, kept in `motions`.
const Eigen::Matrix3d* KeyframeRotation(const VioState& state, int s,
                                        NeighbourMotionCache* motions) {
  if (!motions->keyframe_rotation_known[s]) {
    motions->keyframe_rotation[s] = QuaternionToRotationMatrix(state.keyframes[s].orientation);
    motions->keyframe_rotation_known[s] = true;
  }
  // Points into the cache, so `motions` must outlive every use of the result.
  return &motions->keyframe_rotation[s];
}

// The same of its linearisation point.
const Eigen::Matrix3d* PropagatedRotation(const VioState& state, int s,
                                          NeighbourMotionCache* motions) {
  if (!motions->propagated_rotation_known[s]) {
    motions->propagated_rotation[s] =
        QuaternionToRotationMatrix(state.keyframes[s].propagated_orientation);
    motions->propagated_rotation_known[s] = true;
  }
  return &motions->propagated_rotation[s];
}

// The rotation matrix of camera c's extrinsic orientation, kept in `motions`.
const Eigen::Matrix3d* ExtrinsicRotation(const VioState& state, int c,
                                         NeighbourMotionCache* motions) {
  // An index outside the camera range yields null instead of touching the fixed-size cache.
  if (c < 0 || c >= engine_data::kNumberOfCameras) return nullptr;
  if (!motions->extrinsic_rotation_known[c]) {
    motions->extrinsic_rotation[c] = QuaternionToRotationMatrix(state.GetCameraImuOrientation(c));
    motions->extrinsic_rotation_known[c] = true;
  }
  return &motions->extrinsic_rotation[c];
}

}  // namespace

// The quaternion is stored x, y, z, w, and acos(w) is half the rotation angle. For (0, 0, 1, 0)
// the half angle is pi / 2, giving the vector (0, 0, pi). Near w = 1 the quotient tends to 0 / 0,
// so rotations below roughly 2.8e-5 rad return zero.
Eigen::Vector3d QuaternionToRotationVector(const Eigen::Vector4d& q) {
  if (std::abs(q(3) - 1.0) < 1e-10) return Eigen::Vector3d::Zero();
  const double angle = std::acos(std::min(1.0, std::max(-1.0, q(3))));
  return 2.0 * angle / std::sin(angle) * q.head<3>();
}

Eigen::Vector4d RotationVectorToQuaternion(const Eigen::Vector3d& v) {
  const double norm = v.norm();
  // The axis is v / norm, which has no value for a zero vector; the identity stands in for it.
  if (norm < 1e-10) return Eigen::Vector4d(0.0, 0.0, 0.0, 1.0);
  Eigen::Vector4d q;
  q << std::sin(0.5 * norm) * v / norm, std::cos(0.5 * norm);
  return q;
}

// Time of the observation relative to its keyframe. The rolling-shutter part is centred on the
// image: with a readout of 0.03 s the first row gives -0.015, the middle row 0 and the last row
// 0.015.
double ObservationTimeShift(const VioState& state, int slot, int camera,
                            const Eigen::Vector2d& pixel) {
  const engine_data::VioCameraIntrinsics& camera_parameters = state.camera_intrinsics;
  double dt = 0.0;
  if (camera_parameters.rolling_shutter) {
    // The mode doubles as the pixel coordinate along which readout runs: 0 picks x and the width,
    // 1 picks y and the height.
    const int axis = camera_parameters.mode;
    const double size = axis == 0 ? camera_parameters.image_width : camera_parameters.image_height;
    dt += camera_parameters.readout_times[camera] * (pixel(axis) / (size - 1.0) - 0.5);
  }
  if (state.estimate_time_offset) dt += state.time_offset.t_s - state.keyframes[slot].t_s;
  return dt;
}

// Recomputes only the observing and base pose blocks, at the first estimates. Both ends must move
// together, or the rows would make global yaw and position look observable. The projected point is
// dropped, so the residual, extrinsic and landmark derivatives stay at the current estimate. Any
// `rotations` given must belong to the linearisation poses.
void FirstEstimateObservingJacobians(const Eigen::Vector4d& linearization_q_s,
                                     const Eigen::Vector3d& linearization_p_s,
                                     const Eigen::Vector4d& q_eo, const Eigen::Vector3d& p_eo,
                                     const Eigen::Vector4d& h,
                                     const Eigen::Vector4d& linearization_q_k,
                                     const Eigen::Vector3d& linearization_p_k,
                                     const Eigen::Vector4d& q_ea, const Eigen::Vector3d& p_ea,
                                     bool same_camera, Matrix2x3* J_q_s, Matrix2x3* J_p_s,
                                     Matrix2x3* J_q_k, Matrix2x3* J_p_k,
                                     const landmark_toolbox::PoseRotations& rotations) {
  const landmark_toolbox::SmallAngleJacobians J{J_q_s,   J_p_s, nullptr, nullptr,
                                                nullptr, J_q_k, J_p_k};
  landmark_toolbox::ProjectLandmarkWithJacobians(
      {linearization_q_s, linearization_p_s}, {q_eo, p_eo}, h,
      {linearization_q_k, linearization_p_k}, {q_ea, p_ea}, /*same_state=*/false, same_camera, J,
      nullptr, rotations);
}

// H_state and residual are filled from row G on, whereas H_C_base_p_fi holds this bundle alone and
// starts at row 0: with G = 10, observation 1 goes to rows 12 and 13 of the former and 2 and 3 of
// the latter. On a false return the rows of earlier observations have already been written, so the
// caller must not use them.
bool BuildPerPointJacobian(const VisualUpdate& update, const ObservationBundle& bundle,
                           const VioState& state, int G, RowMajorMatrix* H_state,
                           Eigen::MatrixXd* H_C_base_p_fi, Eigen::VectorXd* residual,
                           std::vector<int>* neighbour_slots, NeighbourMotionCache* motions) {
  CHECK(H_state != nullptr) << "'H_state' Must be non NULL";
  CHECK(H_C_base_p_fi != nullptr) << "'H_C_base_p_fi' Must be non NULL";
  CHECK(residual != nullptr) << "'residual' Must be non NULL";
  const int n = static_cast<int>(bundle.clone_index.size());
  const int b = KeyframeSlot(bundle.base_clone_index);
  const int cb = bundle.base_camera_index;
  const bool time_terms = state.time_interpolation;
  const double inverse_sigma = update.inverse_sigma();
  const Eigen::Vector3d& abr = bundle.landmark.alpha_beta_rho;
  // Homogeneous form of the point (alpha, beta, 1) / rho in the base camera: (0.2, -0.1, 0.5)
  // stands for (0.4, -0.2, 2).
  const Eigen::Vector4d h(abr(0), abr(1), 1.0, abr(2));
  const engine_data::KeyframeState& base = state.keyframes[b];
  const Eigen::Vector4d& q_ea = state.GetCameraImuOrientation(cb);
  const Eigen::Vector3d& p_ea = state.GetCameraImuPosition(cb);

  for (int j = 0; j < n; ++j) {
    const int s = KeyframeSlot(bundle.clone_index[j]);
    const int c = bundle.camera_index[j];
    const int g = G + 2 * j;
    Eigen::Vector4d q_obs, lin_q;
    Eigen::Vector3d p_obs, lin_p;
    // The linearisation point is only read by the first-estimate Jacobians.
    const bool first_estimates = update.use_oc_constraints();
    ObservingPose(state, bundle, j, s, &q_obs, &p_obs, first_estimates ? &lin_q : nullptr,
                  &lin_p);
    const bool same_keyframe = s == b;
    const bool same_camera = c == cb;
    const Eigen::Vector4d& q_eo = state.GetCameraImuOrientation(c);
    const Eigen::Vector3d& p_eo = state.GetCameraImuPosition(c);

    Matrix2x3 J_q_s = Matrix2x3::Zero(), J_p_s = Matrix2x3::Zero();
    Matrix2x3 J_q_eo = Matrix2x3::Zero(), J_p_eo = Matrix2x3::Zero();
    Matrix2x3 J_q_k = Matrix2x3::Zero(), J_p_k = Matrix2x3::Zero();
    Matrix2x3 J_q_ea = Matrix2x3::Zero(), J_p_ea = Matrix2x3::Zero();
    projection_toolbox::Matrix2x4 J_h;
    bool in_front = false;
    const landmark_toolbox::SmallAngleJacobians J{&J_q_s, &J_p_s, &J_q_eo, &J_p_eo, &J_h,
                                                  &J_q_k, &J_p_k, &J_q_ea, &J_p_ea};
    // Without time terms the observing pose is keyframe s's own.
    landmark_toolbox::PoseRotations rotations;
    if (motions != nullptr) {
      if (!time_terms) rotations.state = KeyframeRotation(state, s, motions);
      rotations.anchor = KeyframeRotation(state, b, motions);
      rotations.extrinsic = ExtrinsicRotation(state, c, motions);
      rotations.anchor_extrinsic = ExtrinsicRotation(state, cb, motions);
    }
    // One keyframe counts as one state only without time terms; with them the observation has its
    // own interpolated pose, distinct from the base pose.
    const Eigen::Vector2d u = landmark_toolbox::ProjectLandmarkWithJacobians(
        {q_obs, p_obs}, {q_eo, p_eo}, h, {base.orientation, base.position}, {q_ea, p_ea},
        same_keyframe && !time_terms, same_camera, J, &in_front, rotations);
    if (!in_front || !u.allFinite()) return false;

    Eigen::Vector2d pixel;
    Eigen::Matrix2d J_pi;
    update.cameras()[c]->Distort(u, &pixel, &J_pi);
    residual->segment<2>(g) = inverse_sigma * (bundle.image_measurement[j] - pixel);
    // Every entry of these rows is J_pi times a projection Jacobian: whitening J_pi whitens them.
    J_pi *= inverse_sigma;

    const int ks = kKeyframesStartIndex + 6 * s;
    const int kb = kKeyframesStartIndex + 6 * b;
    Matrix26 base_terms = Matrix26::Zero();
    // Two cameras in one keyframe at one instant are tied by the extrinsics alone, so the keyframe
    // pose cancels out and its columns stay zero.
    if (!(same_keyframe && !time_terms)) {
      if (update.use_oc_constraints()) {
        // Without time terms the observing linearisation point is keyframe s's own.
        landmark_toolbox::PoseRotations linearization_rotations;
        if (motions != nullptr) {
          if (!time_terms) linearization_rotations.state = PropagatedRotation(state, s, motions);
          linearization_rotations.anchor = PropagatedRotation(state, b, motions);
          linearization_rotations.extrinsic = rotations.extrinsic;
          linearization_rotations.anchor_extrinsic = rotations.anchor_extrinsic;
        }
        FirstEstimateObservingJacobians(lin_q, lin_p, q_eo, p_eo, h, base.propagated_orientation,
                                        base.propagated_position, q_ea, p_ea, same_camera, &J_q_s,
                                        &J_p_s, &J_q_k, &J_p_k, linearization_rotations);
      }
      base_terms << J_pi * J_q_k, J_pi * J_p_k;
      H_state->block<2, 3>(g, ks) = J_pi * J_q_s;
      H_state->block<2, 3>(g, ks + 3) = J_pi * J_p_s;
      // Both ends share one set of columns here, so the derivatives add up. ApplyTimeTerms later
      // subtracts base_terms to recover the observing part, which is why they are kept separately.
      if (same_keyframe) {
        H_state->block<2, 6>(g, ks) += base_terms;
      } else {
        H_state->block<2, 6>(g, kb) = base_terms;
      }
    }

    if (update.extrinsic_calibration()) {
      const int ec = engine_data::kCalibrationStartIndex + 6 * c;
      H_state->block<2, 3>(g, ec) = J_pi * J_q_eo;
      H_state->block<2, 3>(g, ec + 3) = J_pi * J_p_eo;
      // With a single camera both ends would address the same columns, and this second write would
      // overwrite the first.
      if (!same_camera) {
        const int eb = engine_data::kCalibrationStartIndex + 6 * cb;
        H_state->block<2, 3>(g, eb) = J_pi * J_q_ea;
        H_state->block<2, 3>(g, eb + 3) = J_pi * J_p_ea;
      }
    }

    Eigen::Matrix<double, 2, 3> J_landmark;
    // Column 2 belongs to the constant 1 in h and is not a parameter, so only alpha, beta and rho
    // remain.
    J_landmark << J_h.col(0), J_h.col(1), J_h.col(3);
    H_C_base_p_fi->block<2, 3>(2 * j, 0) = J_pi * J_landmark;

    if (time_terms) {
      const int neighbour = ApplyTimeTerms(state, s, c, bundle.image_measurement[j], b,
                                           same_keyframe ? &base_terms : nullptr, motions,
                                           H_state, g);
      // Appends one slot per observation without clearing the list or removing duplicates.
      if (neighbour_slots != nullptr) neighbour_slots->push_back(neighbour);
    }

  }
  return true;
}

// Chains map point, odometry frame, IMU, camera and pixel, multiplying the Jacobians from the
// pixel end backwards. Rows start at 0, and a false return leaves the outputs partly filled.
bool BuildMapPointJacobian(const VisualUpdate& update, const ObservationBundle& bundle,
                           const VioState& state, RowMajorMatrix* H_state,
                           Eigen::MatrixXd* H_feature, Eigen::VectorXd* residual) {
  CHECK(H_state != nullptr) << "'H_state' Must be non NULL";
  CHECK(H_feature != nullptr) << "'H_feature' Must be non NULL";
  CHECK(residual != nullptr) << "'residual' Must be non NULL";
  const int n = static_cast<int>(bundle.clone_index.size());
  // With landmark covariance in use, the rows and residual are returned in pixel units instead of
  // being divided by sigma.
  const bool whiten = !update.use_landmark_covariance();
  const double inverse_sigma = update.inverse_sigma();
  const Eigen::Matrix3d R_a = QuaternionToRotationMatrix(state.tarnel_T_vio.orientation);
  const Eigen::Vector3d v = bundle.map_landmark_position - state.tarnel_T_vio.position;
  const Eigen::Vector3d x_vio = R_a.transpose() * v;

  for (int j = 0; j < n; ++j) {
    const int s = KeyframeSlot(bundle.clone_index[j]);
    const int c = bundle.camera_index[j];
    const int g = 2 * j;
    Eigen::Vector4d q_obs;
    Eigen::Vector3d p_obs;
    ObservingPose(state, bundle, j, s, &q_obs, &p_obs, nullptr, nullptr);
    const Eigen::Matrix3d R_s = QuaternionToRotationMatrix(q_obs);
    const Eigen::Matrix3d R_e = QuaternionToRotationMatrix(state.GetCameraImuOrientation(c));
    const Eigen::Vector3d a = R_s * (x_vio - p_obs);              // in the IMU frame
    const Eigen::Vector3d e = a - state.GetCameraImuPosition(c);  // in the IMU frame
    const Eigen::Vector3d x_c = R_e.transpose() * e;
    // The negated comparison also rejects a NaN depth, which a plain less-than test would let
    // through.
    if (!(x_c(2) >= kMinMapPointDepth)) return false;

    Eigen::Matrix<double, 2, 3> J_normalize;
    J_normalize << 1.0 / x_c(2), 0.0, -x_c(0) / (x_c(2) * x_c(2)),  //
        0.0, 1.0 / x_c(2), -x_c(1) / (x_c(2) * x_c(2));
    const Eigen::Vector2d u = x_c.head<2>() / x_c(2);
    Eigen::Vector2d pixel;
    Eigen::Matrix2d J_distort;
    update.cameras()[c]->Distort(u, &pixel, &J_distort);
    const Eigen::Matrix<double, 2, 3> J_pi = J_distort * J_normalize;
    residual->segment<2>(g) = bundle.image_measurement[j] - pixel;

    const Eigen::Matrix<double, 2, 3> J_imu = J_pi * R_e.transpose();  // d pixel / d a
    const Eigen::Matrix<double, 2, 3> J_vio = J_imu * R_s;             // d pixel / d x_vio
    const int ks = kKeyframesStartIndex + 6 * s;
    // Orientation errors act on the left of a rotation matrix. R_s is applied directly, which
    // gives plus skew(a); the extrinsic and alignment rotations are applied transposed, which
    // turns the sign of their blocks to minus.
    H_state->block<2, 3>(g, ks) = J_imu * SkewSymmetricMatrix(a);
    H_state->block<2, 3>(g, ks + 3) = -J_vio;
    if (update.extrinsic_calibration()) {
      const int ec = engine_data::kCalibrationStartIndex + 6 * c;
      H_state->block<2, 3>(g, ec) = -J_imu * SkewSymmetricMatrix(e);
      H_state->block<2, 3>(g, ec + 3) = -J_imu;
    }
    if (update.include_map_alignment()) {
      H_state->block<2, 3>(g, engine_data::kTarnelTVioIndex) =
          -J_vio * R_a.transpose() * SkewSymmetricMatrix(v);
      H_state->block<2, 3>(g, engine_data::kTarnelTVioIndex + 3) = -J_vio * R_a.transpose();
    }
    // Exactly the negative of the alignment position block: moving the map point and the alignment
    // by the same amount leaves the pixel where it was.
    H_feature->block<2, 3>(g, 0) = J_vio * R_a.transpose();

    // There is no base keyframe, so slot -1 matches no neighbour and nothing is held out of the
    // interpolation. The keyframe block above must be complete by now.
    if (state.time_interpolation) {
      ApplyTimeTerms(state, s, c, bundle.image_measurement[j], /*base_slot=*/-1, nullptr,
                     /*motions=*/nullptr, H_state, g);
    }
    // Scaling comes last so that the time-offset and neighbour columns are whitened once, together
    // with the rest of the row.
    if (whiten) {
      H_state->middleRows<2>(g) *= inverse_sigma;
      H_feature->block<2, 3>(g, 0) *= inverse_sigma;
      residual->segment<2>(g) *= inverse_sigma;
    }
  }
  return true;
}

}  // namespace visual_inertial_odometry
