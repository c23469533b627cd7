/*
 * Keeps the long-lived landmarks of an extended Kalman filter: it adds them with their covariance,
 * ages and deletes them, moves them to a newer anchor clone and reconnects lost ones by
 * descriptor. The functions share the state covariance, the landmark blocks, the loop closure
 * entries and the map of linearization points, so a change of a landmark's id or life has to reach
 * the last three together. A keyframe's num_parameterized_landmarks follows the landmarks anchored
 * to it: initialization raises it, deletion lowers it and reparameterization moves it to another
 * clone. HandleSlamLandmarks stores a landmark's descriptor in the frame after it is lost, and
 * QuerySlamLocalLoopClosure may later hand that landmark the id of a new track.
 * ReparameterizeLandmarks has to empty the slot at next_index() before that slot takes a new
 * clone.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/ekf_slam.h"

#include <cmath>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ErrorCovariance;
using engine_data::kCalibrationStartIndex;
using engine_data::kErrorStateSize;
using engine_data::KeyframeState;
using engine_data::LandmarkState;
using engine_data::VioState;
using geometry_toolbox::QuaternionToRotationMatrix;
using geometry_toolbox::SkewSymmetricMatrix;
using geometry_toolbox::TypedTransformation;

// The extrinsic and clone columns: the only ones a landmark's initial covariance is drawn from.
constexpr int kPoseColumnsStart = kCalibrationStartIndex;
// The range ends where the landmark columns begin, so entries of H in existing landmarks' columns
// have no effect on the initial covariance.
constexpr int kPoseColumns = engine_data::kLandmarksStartIndex - kCalibrationStartIndex;
// Largest accepted ratio of largest to smallest eigenvalue of the information matrix. Eigenvalues
// 4e6 and 0.01 give 4e8 and are rejected; 4e6 and 0.1 give 4e7 and pass.
constexpr double kMaxEigenvalueRatio = 1e8;
constexpr char kMissingLandmark[] =
    "It should be impossible to consume a SLAM landmark that is not in the state vector";

bool IsRollingShutter(const VioState& state) { return state.camera_intrinsics.rolling_shutter; }

// The configuration flag alone is not enough: with a rolling shutter camera no descriptors are
// stored and no entries are freed on deletion, even if the flag is set.
bool MemoryOn(const FilterConfig& config, const VioState& state) {
  return config.enable_SLAM_vio_short_term_memory.value() && !IsRollingShutter(state);
}

// Exclusive upper bound on frames_since_observed. It looks at the flag only, not at the shutter,
// so it can return the longer memory time while MemoryOn is false; HandleSlamLandmarks adds a
// separate max_gap test for that case.
int KeepLimit(const FilterConfig& config) {
  return config.enable_SLAM_vio_short_term_memory.value()
             ? config.max_SLAM_vio_memory_time.value()
             : config.book_keeping_max_gap.value();
}

// A landmark stores its anchor's frame id, not its slot, so the slot has to be searched for.
// Returns -1 if no clone has that id; callers that index with the result must test for it first.
int AnchorSlot(const VioState& state, const LandmarkState& landmark) {
  for (int slot = 0; slot < static_cast<int>(state.keyframes.size()); ++slot) {
    if (state.keyframes[slot].frame_id == landmark.anchor_keyframe_id) return slot;
  }
  return -1;
}

// Camera c of clone `slot` in the world: G_T_C.
TypedTransformation<double> CameraInWorld(const VioState& state, int slot, int camera) {
  const KeyframeState& clone = state.keyframes[slot];
  // A clone's orientation rotates from the world into the IMU frame, while its position is given
  // in the world. The inverse quaternion is therefore what makes this transformation lead from IMU
  // to world.
  const TypedTransformation<double> G_T_I(geometry_toolbox::QuaternionInverse(clone.orientation),
                                          clone.position);
  return G_T_I * state.GetCameraImuTransformation(camera);
}

// d(alpha, beta, rho) / d(point), at the point's own parameters.
Eigen::Matrix3d InverseDepthJacobian(const Eigen::Vector3d& abr) {
  // With alpha = x/z, beta = y/z and rho = 1/z, the derivatives can be written without the point
  // itself. For the point (0.4, 0, 2) the parameters are (0.2, 0, 0.5) and the rows are (0.5, 0,
  // -0.1), (0, 0.5, 0) and (0, 0, -0.25). The determinant is -rho^4, so the matrix can be inverted
  // as long as rho is not zero, which ReanchorLandmark relies on.
  Eigen::Matrix3d D;
  D << abr(2), 0.0, -abr(0) * abr(2), 0.0, abr(2), -abr(1) * abr(2), 0.0, 0.0, -abr(2) * abr(2);
  return D;
}

void CheckStores(const VioState* vio_state, const LocalLoopClosure* local_loop_closure,
                 const LinearizationPointMap* inverse_depth_linearization_points) {
  CHECK(vio_state != nullptr) << "'vio_state' Must be non NULL";
  CHECK(local_loop_closure != nullptr) << "'local_loop_closure' Must be non NULL";
  CHECK(inverse_depth_linearization_points != nullptr)
      << "'inverse_depth_linearization_points' Must be non NULL";
}

}  // namespace

// Solves the linear model r = H dx + A df + R n for the new landmark's error df, where n has unit
// covariance. That gives P_ff = A^-1 S A^-T and P_fs = -A^-1 H P with S = H P H^T + R R^T. Returns
// false and leaves both outputs untouched if A constrains the landmark too weakly.
bool InitializeLandmarkCovariance(const StateRows3& H, const Eigen::Matrix3d& A,
                                  const Eigen::Matrix3d& R, const ErrorCovariance& P,
                                  Eigen::Matrix3d* P_feature_feature,
                                  StateRows3* P_feature_state) {
  CHECK(P_feature_feature != nullptr) << "'P_feature_feature' Must be non NULL";
  CHECK(P_feature_state != nullptr) << "'P_feature_state' Must be non NULL";
  const auto H_pose = H.middleCols<kPoseColumns>(kPoseColumnsStart);
  // Only the pose rows of P are used, but the product spans the full state width. The new landmark
  // thus also gets its correlation with the landmarks already in the state.
  const StateRows3 HP = H_pose * P.middleRows<kPoseColumns>(kPoseColumnsStart);
  const Eigen::Matrix3d S =
      HP.middleCols<kPoseColumns>(kPoseColumnsStart) * H_pose.transpose() + R * R.transpose();
  const Eigen::LLT<Eigen::Matrix3d> llt(S);
  const Eigen::Matrix3d S_inv_A = llt.solve(A);
  // This is the inverse of the landmark covariance, formed without inverting A, so a poorly
  // conditioned A can be turned down before A.inverse() is needed.
  const Eigen::Matrix3d information = A.transpose() * S_inv_A;
  if (information.hasNaN()) return false;
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(information,
                                                             Eigen::EigenvaluesOnly);
  const Eigen::Vector3d values = eigen.eigenvalues();
  // The comparison is negated so that a failed comparison also rejects. A negative or zero
  // smallest eigenvalue next to a positive largest one makes the right side too small and is
  // rejected as well.
  if (!values.allFinite() || !(values.maxCoeff() <= kMaxEigenvalueRatio * values.minCoeff())) {
    return false;
  }
  const Eigen::Matrix3d A_inv = A.inverse();
  *P_feature_feature = A_inv * S * A_inv.transpose();
  *P_feature_state = -A_inv * HP;
  return true;
}

// Turns candidate bundles into landmarks of the state. A bundle has to pass the shape,
// conditioning, depth, distance and rho uncertainty tests before anything in vio_state changes, so
// a rejected one leaves no trace.
void InitializeSlamLandmarks(const FilterConfig& config, const ObservationVector& bundles,
                             const Eigen::VectorXd& delta_state, VioState* vio_state) {
  CHECK(vio_state != nullptr) << "'vio_state' Must be non NULL";
  const double rho_min = config.min_inverse_depth.value();
  const double max_distance = config.max_distance_of_miniSLAM_landmark.value();
  const double max_rho_std = config.max_std_of_rho_in_landmark_initialization.value();
  for (const auto& bundle_ptr : bundles) {
    const ObservationBundle& bundle = *bundle_ptr;
    if (!bundle.slam_candidate) continue;
    // A new landmark needs a free block. Once every block is waiting, the remaining candidates are
    // passed over.
    if (vio_state->landmarks.AllBlocksWaiting()) continue;
    if (bundle.eliminated_rows.rows() != 3 || bundle.eliminated_rows.cols() != kErrorStateSize) {
      continue;
    }
    const StateRows3 H = bundle.eliminated_rows;
    const Eigen::Matrix3d& A = bundle.eliminated_feature_block;
    Eigen::Matrix3d P_ff;
    StateRows3 P_fs;
    // Identity noise means the three eliminated rows are taken as already scaled to unit
    // measurement noise.
    if (!InitializeLandmarkCovariance(H, A, Eigen::Matrix3d::Identity(), *vio_state->covariance,
                                      &P_ff, &P_fs)) {
      continue;
    }
    Eigen::Vector3d innovation = bundle.eliminated_residuals;
    // The residuals belong to the state before the correction, so the part that delta_state
    // explains is taken out first. In one dimension, residual 0.3, H * delta 0.1 and A = 2 move
    // the parameter by (0.3 - 0.1) / 2 = 0.1. A vector of another size, such as an empty one,
    // means no correction is subtracted.
    if (delta_state.size() == kErrorStateSize) innovation -= H * delta_state;
    const Eigen::Vector3d abr =
        bundle.landmark.alpha_beta_rho +
        A.triangularView<Eigen::Upper>().solve(innovation);
    // Has to come before the division below: with a positive rho_min it keeps out points behind
    // the camera and points near infinity.
    if (abr(2) < rho_min) continue;
    const Eigen::Vector3d p_A = Eigen::Vector3d(abr(0), abr(1), 1.0) / abr(2);
    if (p_A.squaredNorm() > max_distance * max_distance) continue;
    // P_ff(2, 2) is the variance of rho, so the configured standard deviation is squared. With a
    // limit of 0.1, a variance of 0.04 (deviation 0.2) exceeds 0.01 and the candidate is dropped.
    if (P_ff(2, 2) > max_rho_std * max_rho_std) continue;

    CHECK(!bundle.clone_index.empty());
    // The first clone in the bundle's list becomes the anchor. The landmark keeps that clone's
    // frame id, as slots are reused.
    const int anchor = KeyframeSlot(bundle.clone_index.front());
    LandmarkState landmark;
    landmark.alpha = abr(0);
    landmark.beta = abr(1);
    landmark.rho = abr(2);
    landmark.is_inverse_depth = true;
    landmark.anchor_keyframe_id = vio_state->keyframes[anchor].frame_id;
    landmark.camera_index = bundle.base_camera_index;
    landmark.feature_id = bundle.id;
    landmark.waiting.set(0);
    landmark.frames_since_observed = 0;
    landmark.local_loop_closure_index = -1;
    const Eigen::Matrix<double, kErrorStateSize, 3> cross = P_fs.transpose();
    // The anchor's count goes up only after the block has been added. Counting a failed insertion
    // would leave the anchor with a landmark that does not exist, and the final check in
    // ReparameterizeLandmarks would then fail.
    if (!vio_state->landmarks.AddNewBlock(landmark, cross)) continue;
    ++vio_state->keyframes[anchor].num_parameterized_landmarks;
    vio_state->landmarks.GetNewestBlockCovariance() = P_ff;
  }
}

// Runs in three passes: age all landmarks, reset those that have a bundle in this frame, then
// decide which to store, keep or delete. Ids to delete are collected and handed over after the
// loop, so no landmark loses its id while others are still being examined.
void HandleSlamLandmarks(const FilterConfig& config, const ObservationVector& bundles,
                         const ActiveImageMeasurements& active_image_measurements,
                         VioState* vio_state, LocalLoopClosure* local_loop_closure,
                         LinearizationPointMap* inverse_depth_linearization_points) {
  CheckStores(vio_state, local_loop_closure, inverse_depth_linearization_points);
  auto& landmarks = vio_state->landmarks;
  const int n = static_cast<int>(landmarks.size());
  for (int i = 0; i < n; ++i) {
    LandmarkState& landmark = landmarks[i];
    ++landmark.frames_since_observed;
    auto entry = inverse_depth_linearization_points->find(landmark.feature_id);
    if (entry != inverse_depth_linearization_points->end()) entry->second.is_slam_landmark = true;
  }
  for (const auto& bundle : bundles) {
    // The loop stops at the first bundle of another type, so bundles of SLAM landmarks have to
    // stand at the front of the vector. One placed later would not reset its landmark's counter.
    if (bundle->type != ObservationBundle::kSlamLandmark) break;
    const int block_index = landmarks.GetBlockIndexWithId(bundle->id);
    CHECK(block_index >= 0) << kMissingLandmark;
    landmarks[block_index].frames_since_observed = 0;
    // A negative rho marks a landmark whose measurement was not used. Its counter is 0, so it
    // skips the memory branch below and fails the rho >= rho_min test, which puts it on the
    // removal list.
    if (!bundle->use) landmarks[block_index].rho = -1.0;
  }

  const double rho_min = config.min_inverse_depth.value();
  const double max_distance = config.max_distance_of_miniSLAM_landmark.value();
  const int keep_limit = KeepLimit(config);
  const int max_gap = config.book_keeping_max_gap.value();
  const bool memory = MemoryOn(config, *vio_state);
  const bool rolling_shutter = IsRollingShutter(*vio_state);
  std::vector<int> to_remove;
  to_remove.reserve(static_cast<size_t>(n / 2));
  for (int i = 0; i < n; ++i) {
    LandmarkState& landmark = landmarks[i];
    if (!landmark.waiting.test(0)) continue;
    // A counter of exactly 1 means the landmark was seen in the previous frame but not in this
    // one. Acting on that value alone stores its descriptor once per loss; from 2 on, the ordinary
    // keep test applies.
    if (memory && landmark.frames_since_observed == 1 && landmark.rho > rho_min) {
      if (active_image_measurements.size() < 2) continue;
      // The newest measurement no longer contains the feature, so its descriptor is taken from the
      // one before it, where the track was last seen.
      const engine_data::FeatureTracksAndIMUMeasurements& previous =
          *active_image_measurements[active_image_measurements.size() - 2].measurement;
      for (size_t c = 0; c < previous.feature_measurements.size(); ++c) {
        const engine_data::FeatureMeasurements& record = previous.feature_measurements[c];
        int k = -1;
        for (size_t j = 0; j < record.feature_ids.size(); ++j) {
          if (record.feature_ids[j] == landmark.feature_id) {
            k = static_cast<int>(j);
            break;
          }
        }
        if (k < 0) continue;
        // Ids, descriptors and Laplacian signs are parallel arrays, and a front end may leave the
        // last two empty. The index has to be tested against both before they are read.
        if (k >= record.descriptors.Size() ||
            k >= static_cast<int>(record.laplacian_minima.size())) {
          break;  // a record without descriptors cannot be recognised later
        }
        const int anchor = AnchorSlot(*vio_state, landmark);
        CHECK(anchor != -1) << "Anchor frame of a SLAM landmark does not exist.";
        // A landmark that came back under its own id and is lost again still owns its first
        // entry: free it, or a later match on it would name a landmark that no longer exists.
        const int previous_entry = landmark.local_loop_closure_index;
        if (previous_entry >= 0 && previous_entry < LocalLoopClosure::kCapacity &&
            local_loop_closure->feature_id(previous_entry) == landmark.feature_id) {
          local_loop_closure->set_age(previous_entry, LocalLoopClosure::kFreeAge);
        }
        int evicted_id = -1;
        const int entry = local_loop_closure->Insert(
            landmark.feature_id, CameraInWorld(*vio_state, anchor, landmark.camera_index),
            Eigen::Vector3d(landmark.alpha, landmark.beta, landmark.rho),
            record.laplacian_minima[k], record.descriptors.GetDescriptor(k), &evicted_id);
        landmark.local_loop_closure_index = entry;
        // Only a landmark that still owned the entry loses its memory; a freed entry keeps the id
        // it last held, which may now belong to a landmark remembered elsewhere (or to this one).
        const int owner = evicted_id == -1 ? -1 : landmarks.GetBlockIndexWithId(evicted_id);
        if (owner >= 0 && owner != i && landmarks[owner].local_loop_closure_index == entry) {
          to_remove.push_back(evicted_id);
        }
        break;
      }
      // A landmark that has just been lost is not put through the keep test in this frame, whether
      // or not a descriptor was stored for it.
      continue;
    }
    const Eigen::Vector3d p_A =
        Eigen::Vector3d(landmark.alpha, landmark.beta, 1.0) / landmark.rho;
    // keep_limit is exclusive: with a limit of 3, a landmark unseen for 2 frames stays and one
    // unseen for 3 goes. The last condition matters for a rolling shutter, where keep_limit may be
    // the longer memory time although nothing is stored that could recognise the landmark again.
    const bool keep = landmark.frames_since_observed < keep_limit && landmark.rho >= rho_min &&
                      p_A.norm() <= max_distance &&
                      (!rolling_shutter || landmark.frames_since_observed < max_gap);
    if (!keep) to_remove.push_back(landmark.feature_id);
  }
  DeleteSlamLandmarks(config, to_remove, vio_state, local_loop_closure,
                      inverse_depth_linearization_points);
}

// Frees the landmark's block by clearing its waiting bit and its ids; its rows in the covariance
// are not touched here. An id may be listed twice, for instance when a landmark was evicted from
// the memory and also failed the keep test. Negative ids and ids without a block are skipped.
void DeleteSlamLandmarks(const FilterConfig& config, const std::vector<int>& feature_ids,
                         VioState* vio_state, LocalLoopClosure* local_loop_closure,
                         LinearizationPointMap* inverse_depth_linearization_points) {
  CheckStores(vio_state, local_loop_closure, inverse_depth_linearization_points);
  const bool memory = MemoryOn(config, *vio_state);
  for (const int id : feature_ids) {
    if (id < 0 || !vio_state->landmarks.HasBlockWithId(id)) continue;
    const int block_index = vio_state->landmarks.GetBlockIndexWithId(id);
    CHECK(block_index >= 0) << kMissingLandmark;
    LandmarkState& landmark = vio_state->landmarks[block_index];
    const int entry = landmark.local_loop_closure_index;
    // The entry is freed only if it still carries this landmark's id. After an eviction the old
    // owner still points at the entry, but the entry already belongs to the landmark that replaced
    // it, and freeing it would erase the newcomer's memory.
    if (memory && entry != -1 && entry >= 0 && entry < LocalLoopClosure::kCapacity &&
        local_loop_closure->feature_id(entry) == landmark.feature_id) {
      local_loop_closure->set_age(entry, LocalLoopClosure::kFreeAge);
    }
    inverse_depth_linearization_points->erase(id);
    landmark.waiting.reset(0);
    // The id is cleared only after the comparison with the loop closure entry above, which still
    // needs it. The anchor's frame id stays in place because the search for the anchor below
    // depends on it.
    landmark.feature_id = -1;
    landmark.local_loop_closure_index = -1;
    const int anchor_index = AnchorSlot(*vio_state, landmark);
    CHECK(anchor_index != -1) << "Anchor frame of a SLAM landmark does not exist.";
    KeyframeState& anchor = vio_state->keyframes[anchor_index];
    // Stops the count from dropping below zero, which would mean that landmarks and counts have
    // drifted apart.
    CHECK(anchor.num_parameterized_landmarks >= 1u)
        << "Delete SLAM landmarks from an anchor, who does not contain SLAM landmarks.";
    --anchor.num_parameterized_landmarks;
  }
}

// Removes landmarks whose id also appears on a bundle with its use flag set. Bundles that are not
// in use leave their landmark in the state.
void DeleteSlamLandmarksUsedByBundles(const FilterConfig& config, const ObservationVector& bundles,
                                      VioState* vio_state, LocalLoopClosure* local_loop_closure,
                                      LinearizationPointMap* inverse_depth_linearization_points) {
  CHECK(vio_state != nullptr) << "'vio_state' Must be non NULL";
  std::vector<int> ids;
  ids.reserve(7);
  for (const auto& bundle : bundles) {
    if (bundle->use && vio_state->landmarks.HasBlockWithId(bundle->id)) ids.push_back(bundle->id);
  }
  DeleteSlamLandmarks(config, ids, vio_state, local_loop_closure,
                      inverse_depth_linearization_points);
}

// Expresses a landmark in the camera of another clone and gives the Jacobian J of the new
// parameters with respect to the full state error, so that the new covariance is J P J^T. It
// changes nothing in vio_state; ReparameterizeLandmarks writes the result back. The camera index
// stays the same, so the same extrinsics appear at both ends of the chain.
void ReanchorLandmark(const VioState& vio_state, int block, int new_anchor,
                      bool calibrate_extrinsics, Eigen::Vector3d* alpha_beta_rho, StateRows3* J) {
  CHECK(alpha_beta_rho != nullptr) << "'alpha_beta_rho' Must be non NULL";
  CHECK(J != nullptr) << "'J' Must be non NULL";
  const LandmarkState& landmark = vio_state.landmarks[block];
  const int old_anchor = AnchorSlot(vio_state, landmark);
  CHECK(old_anchor != -1) << "Anchor frame of a SLAM landmark does not exist.";
  const int c = landmark.camera_index;
  const KeyframeState& O = vio_state.keyframes[old_anchor];
  const KeyframeState& N = vio_state.keyframes[new_anchor];
  const Eigen::Matrix3d M = QuaternionToRotationMatrix(vio_state.GetCameraImuOrientation(c));
  const Eigen::Vector3d& t = vio_state.GetCameraImuPosition(c);
  const Eigen::Vector3d abr_old(landmark.alpha, landmark.beta, landmark.rho);

  // Anchor camera -> anchor IMU -> world -> new IMU -> new camera.
  auto chain = [&](const Eigen::Vector4d& q_O, const Eigen::Vector3d& p_O,
                   const Eigen::Vector4d& q_N, const Eigen::Vector3d& p_N, Eigen::Vector3d* p_IO,
                   Eigen::Vector3d* p_IN) {
    *p_IO = M * landmark.GetAnchoredPosition() + t;
    const Eigen::Vector3d p_G = QuaternionToRotationMatrix(q_O).transpose() * *p_IO + p_O;
    *p_IN = QuaternionToRotationMatrix(q_N) * (p_G - p_N);
    return Eigen::Vector3d(M.transpose() * (*p_IN - t));
  };
  Eigen::Vector3d p_IO, p_IN;
  const Eigen::Vector3d p_B = chain(O.orientation, O.position, N.orientation, N.position, &p_IO,
                                    &p_IN);
  const Eigen::Vector3d abr_new(p_B(0) / p_B(2), p_B(1) / p_B(2), 1.0 / p_B(2));
  const Eigen::Matrix3d D_new = InverseDepthJacobian(abr_new);
  const Eigen::Matrix3d C_O = QuaternionToRotationMatrix(O.orientation);
  const Eigen::Matrix3d C_N = QuaternionToRotationMatrix(N.orientation);
  const Eigen::Matrix3d R_BA = M.transpose() * C_N * C_O.transpose() * M;

  // With the observability constraints the new anchor's block sits at its first estimates.
  // Moving the old anchor's block there as well was tried: on real tracks, where the first
  // estimates of an older clone lie further off, it made the replay markedly worse.
  const Eigen::Matrix3d C_O_lin = C_O;
  Eigen::Matrix3d C_N_lin = C_N;
  Eigen::Vector3d p_IN_lin = p_IN;
  // The first estimates affect the Jacobian only. The new parameters abr_new still come from the
  // current estimates.
  if (vio_state.use_oc_constraints) {
    Eigen::Vector3d unused;
    chain(O.orientation, O.position, N.propagated_orientation, N.propagated_position, &unused,
          &p_IN_lin);
    C_N_lin = QuaternionToRotationMatrix(N.propagated_orientation);
  }
  J->setZero();
  {
    const int column = vio_state.keyframes.CovarianceIndex(new_anchor);
    // A clone's error columns hold orientation in the first three and position in the next three.
    // The factor D_new * M^T turns an error of the point in the new IMU frame into one of alpha,
    // beta and rho.
    J->block<3, 3>(0, column) = D_new * M.transpose() * SkewSymmetricMatrix(p_IN_lin);
    J->block<3, 3>(0, column + 3) = -D_new * M.transpose() * C_N_lin;
  }
  {
    const int column = vio_state.keyframes.CovarianceIndex(old_anchor);
    J->block<3, 3>(0, column) =
        -D_new * M.transpose() * C_N_lin * C_O_lin.transpose() * SkewSymmetricMatrix(p_IO);
    // This is the exact negative of the new anchor's position block. Moving both clones by the
    // same offset therefore leaves the landmark's parameters unchanged, which holds only while
    // both blocks use the same C_N_lin.
    J->block<3, 3>(0, column + 3) = D_new * M.transpose() * C_N_lin;
  }
  if (calibrate_extrinsics) {
    // Each camera takes six columns, rotation then translation, so camera 1 starts 6 columns after
    // camera 0. If extrinsics are not calibrated these columns stay zero and add no uncertainty.
    const int column = kCalibrationStartIndex + 6 * c;
    const Eigen::Matrix3d NO = C_N * C_O.transpose();
    // The camera rotation acts twice, on the way out of the old camera and on the way into the new
    // one, hence the difference of two terms. The translation block below works the same way: if
    // both clones have the same orientation, NO is the identity and the block vanishes, since the
    // offset shifts both cameras alike.
    J->block<3, 3>(0, column) =
        D_new * M.transpose() *
        (NO * SkewSymmetricMatrix(M * landmark.GetAnchoredPosition()) -
         SkewSymmetricMatrix(p_IN - t));
    J->block<3, 3>(0, column + 3) =
        D_new * M.transpose() * (NO - Eigen::Matrix3d::Identity());
  }
  const int own = vio_state.landmarks.CovarianceIndex(block);
  // Maps the old parameter error to an error of the point through the inverse Jacobian, rotates it
  // from the old camera to the new one, then maps it to the new parameters.
  J->block<3, 3>(0, own) = D_new * R_BA * InverseDepthJacobian(abr_old).inverse();
  *alpha_beta_rho = abr_new;
}

// Moves the landmarks anchored to the clone at next_index() over to the newest clone, in both
// state and covariance, so that the old slot can be reused without leaving a landmark without an
// anchor.
void ReparameterizeLandmarks(bool calibrate_extrinsics, VioState* vio_state) {
  CHECK(vio_state != nullptr) << "'vio_state' Must be non NULL";
  auto& keyframes = vio_state->keyframes;
  const int next_keyframe_index = keyframes.next_index();
  CHECK(next_keyframe_index >= 0);
  CHECK(next_keyframe_index < static_cast<int>(keyframes.size()));
  KeyframeState& O = keyframes[next_keyframe_index];
  const int newest = keyframes.newest_index();
  // With newest equal to next_keyframe_index there is no other clone to move to, and the final
  // check then requires that the slot holds no landmarks.
  if (O.num_parameterized_landmarks > 0 && newest != next_keyframe_index) {
    ErrorCovariance& P = *vio_state->covariance;
    for (int i = 0; i < static_cast<int>(vio_state->landmarks.size()); ++i) {
      if (O.num_parameterized_landmarks == 0) break;
      LandmarkState& landmark = vio_state->landmarks[i];
      if (!landmark.waiting.test(0) || !(landmark.anchor_keyframe_id == O.frame_id)) continue;
      Eigen::Vector3d abr;
      StateRows3 J;
      ReanchorLandmark(*vio_state, i, newest, calibrate_extrinsics, &abr, &J);
      std::vector<int> columns;
      for (int col = 0; col < kErrorStateSize; ++col) {
        // J has at most 21 nonzero columns: six for each of the two clones, six for the extrinsics
        // and three for the landmark. Skipping the exact zeros gives the same products with far
        // less work.
        if (!J.col(col).isZero(0.0)) columns.push_back(col);
      }
      StateRows3 JP = StateRows3::Zero();
      for (const int col : columns) JP += J.col(col) * P.row(col);
      Eigen::Matrix3d JPJt = Eigen::Matrix3d::Zero();
      for (const int col : columns) JPJt += JP.col(col) * J.col(col).transpose();
      const int l = vio_state->landmarks.CovarianceIndex(i);
      // JP was computed completely from the old P before this first write. Rows and columns are
      // both written to keep P symmetric, and the next landmark in the loop then starts from the
      // updated matrix.
      P.middleRows<3>(l) = JP;
      P.middleCols<3>(l) = JP.transpose();
      // Has to come last, because the two writes above also fill this block, with J times the old
      // columns instead of J P J^T. Averaging with the transpose removes rounding asymmetry.
      P.block<3, 3>(l, l) = 0.5 * (JPJt + JPJt.transpose());
      --O.num_parameterized_landmarks;
      ++keyframes[newest].num_parameterized_landmarks;
      // Anchor id and parameters change together, and only after ReanchorLandmark has read the old
      // ones. Between these lines the parameters would refer to the wrong camera.
      landmark.anchor_keyframe_id = keyframes[newest].frame_id;
      landmark.alpha = abr(0);
      landmark.beta = abr(1);
      landmark.rho = abr(2);
    }
  }
  CHECK(keyframes[next_keyframe_index].num_parameterized_landmarks == 0u)
      << "Landmark reparameterization failed.";
}

// Looks for stored landmarks among the features of the newest frame. On a match the landmark takes
// the new track's id, so later bundles under that id update the old landmark; its anchor,
// parameters and covariance stay as they are.
void QuerySlamLocalLoopClosure(const FilterConfig& config,
                               const engine_data::FeatureTracksAndIMUMeasurements& feature_data,
                               VioState* vio_state, LocalLoopClosure* local_loop_closure,
                               LinearizationPointMap* inverse_depth_linearization_points) {
  CheckStores(vio_state, local_loop_closure, inverse_depth_linearization_points);
  const bool visualize = config.visualize_vio_SLAM_memory_features.value();
  if (visualize) local_loop_closure->ResizeVisualization(0);
  auto& landmarks = vio_state->landmarks;
  const int newest = vio_state->keyframes.newest_index();
  int found = 0;
  const size_t cameras = std::min(feature_data.feature_measurements.size(),
                                  feature_data.undistorted_feature_measurements.size());
  for (size_t c = 0; c < cameras; ++c) {
    const engine_data::FeatureMeasurements& record = feature_data.feature_measurements[c];
    const engine_data::UndistortedFeatureMeasurements& undistorted =
        feature_data.undistorted_feature_measurements[c];
    // A front end that sends no descriptors gives the memory nothing to recognise.
    const int count = static_cast<int>(record.feature_ids.size());
    // The four arrays are indexed with the same feature number, so a camera whose arrays differ in
    // length is skipped as a whole.
    if (record.descriptors.Size() != count ||
        static_cast<int>(record.laplacian_minima.size()) != count ||
        undistorted.undistorted_measurements.cols() != count ||
        static_cast<int>(undistorted.valid_undistorted_measurements.size()) != count) {
      continue;
    }
    const TypedTransformation<double> G_T_C =
        CameraInWorld(*vio_state, newest, static_cast<int>(c));
    std::vector<std::pair<int, int>> matches;
    local_loop_closure->Query(record, undistorted, G_T_C, &matches);
    // Some matches may be turned down below, so this size is an upper bound that is trimmed after
    // the loop. With 2 found earlier and 5 matches of which 3 are accepted, the size is 7 here and
    // 5 at the end.
    if (visualize) local_loop_closure->ResizeVisualization(found + static_cast<int>(matches.size()));
    for (const auto& match : matches) {
      const int current_id = record.feature_ids[static_cast<size_t>(match.first)];
      const int prior_id = local_loop_closure->feature_id(match.second);
      // A track that is already a landmark must not take over a second one, or two blocks would
      // share an id. This also covers two matches for the same feature, as the first one gives its
      // id to a block.
      if (landmarks.HasBlockWithId(current_id)) continue;
      if (prior_id < 0 || !landmarks.HasBlockWithId(prior_id)) {
        // The landmark this entry remembers has gone: the entry is stale.
        local_loop_closure->set_age(match.second, LocalLoopClosure::kFreeAge);
        continue;
      }
      const int block_index = landmarks.GetBlockIndexWithId(prior_id);
      CHECK(block_index >= 0) << kMissingLandmark;
      LandmarkState& landmark = landmarks[block_index];
      CHECK(landmark.local_loop_closure_index >= 0)
          << "Landmark " << prior_id << "'s local loop closure index is invalid: "
          << landmark.local_loop_closure_index;
      landmark.feature_id = current_id;
      local_loop_closure->set_age(match.second, LocalLoopClosure::kFreeAge);
      landmark.local_loop_closure_index = -1;
      auto feature_iterator = inverse_depth_linearization_points->find(prior_id);
      CHECK(inverse_depth_linearization_points->end() != feature_iterator)
          << "Found LLC landmark was not in the linearization points buffer." << " Id: "
          << prior_id;
      // The point is copied before the erase, which invalidates the iterator. Storing it under the
      // new id keeps the landmark's linearization point across the change of id, and deletion by
      // that id will find it.
      const LinearizationPoint point = feature_iterator->second;
      inverse_depth_linearization_points->erase(feature_iterator);
      (*inverse_depth_linearization_points)[current_id] = point;
      if (visualize) {
        const int anchor = AnchorSlot(*vio_state, landmark);
        if (anchor >= 0) {
          const Eigen::Vector3d G_point =
              CameraInWorld(*vio_state, anchor, landmark.camera_index) *
              landmark.GetAnchoredPosition();
          local_loop_closure->visualization_positions().col(found) = G_point.cast<float>();
        }
        local_loop_closure->visualization_indices()[static_cast<size_t>(found)] = match.first;
      }
      // Counts accepted matches across all cameras. It is also the next free position in the
      // visualization arrays, so it must not advance for a match that was skipped.
      ++found;
    }
  }
  if (visualize) local_loop_closure->ResizeVisualization(found);
}

}  // namespace visual_inertial_odometry
