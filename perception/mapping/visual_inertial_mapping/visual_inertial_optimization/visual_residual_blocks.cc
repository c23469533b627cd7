/*
 * Turns single keypoint observations into Ceres residuals that tie keyframe poses, camera
 * intrinsics and extrinsics, and landmarks together. A caller first fills a VisualCostInfo for the
 * keyframe and camera; the geometric functions turn it into rolling-shutter data for the term,
 * while the photometric one works without it. Each adding function picks a term class, hands its
 * blocks to the problem held by ViwlsProblem, and sets manifolds only afterwards, because Ceres
 * accepts a manifold only for a block it already holds. The same-map entry points are thin
 * wrappers over general versions that also accept a landmark from another map. Small helpers find
 * a landmark's block or freeze a block that may be absent.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/visual_residual_blocks.h"

#include <vector>

#include <ceres/problem.h>

#include "base/logging/logging.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/multimap_visual_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/photometric_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_local_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_reprojection_error.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;

// The returned pointer stays owned by viwls_problem. The first-pose manifold is checked only when
// asked for, so a problem without one works until a residual touches a first pose, and then aborts
// here.
ceres::Manifold* PoseManifold(bool is_first, ViwlsProblem* viwls_problem) {
  if (!is_first) return viwls_problem->pose_parameterization.get();
  return CHECK_NOTNULL(viwls_problem->first_pose_parameterization.get());
}

// In one map a keyframe that starts its trajectory carries the first-pose manifold whatever
// trajectory the caller names: a landmark seen from two trajectories reaches both first poses.
bool IsFirstPose(const DPtr<Keyframe>& keyframe, const generic::UniqueId& first_keyframe_id) {
  // The keyframe is dereferenced only when the ids differ, so callers make sure it is resident
  // beforehand.
  return keyframe.GetId() == first_keyframe_id || !keyframe->incoming_imu_constraint.IsResident();
}

// InterMapBlocks starts with null members and same-map callers pass it that way, so this check
// belongs only on the paths that put these blocks into a residual.
void CheckInterMapBlocks(const InterMapBlocks& inter_map) {
  CHECK_NOTNULL(inter_map.G_ref_q_G_landmark);
  CHECK_NOTNULL(inter_map.G_ref_p_G_landmark);
  CHECK_NOTNULL(inter_map.G_ref_q_G_camera);
  CHECK_NOTNULL(inter_map.G_ref_p_G_camera);
}

// True when the multi-map prediction lies within 10 sigma of the keypoint.
bool PredictionIsClose(const ceres::CostFunction& term, const std::vector<double*>& blocks) {
  // The term writes its residual straight into this buffer, so it must have exactly two
  // components.
  Eigen::Vector2d whitened;
  // Null jacobians ask Ceres for the residual alone. A failed evaluation counts as not close, so
  // the observation is dropped.
  if (!term.Evaluate(blocks.data(), whitened.data(), nullptr)) return false;
  // The residual is already divided by sigma, so 10 sigma becomes 100 after squaring. A whitened
  // error of (6, 8) gives 36 + 64 = 100 and passes; (6, 9) gives 117 and is rejected.
  return whitened.squaredNorm() <= 100.0;
}

}  // namespace

// Must run before the info is passed to an Add function, and again for each new keyframe or
// camera, since the result is tied to both. For a global-shutter camera the integrator stays null;
// for a rolling-shutter one it is shared with the keyframe, which must already have built it.
void InitVisualCostInfo(VisualCostInfo* info, const DPtr<Keyframe>& current_keyframe,
                        size_t camera_index) {
  CHECK_NOTNULL(info);
  // Clearing first keeps a reused info from carrying the integrator of an earlier keyframe into a
  // global-shutter camera.
  info->pose_integrator.reset();
  CHECK(current_keyframe.IsResident());
  info->camera_index = camera_index;
  const DPtr<map_structure::Camera>& camera = current_keyframe->GetCamera(camera_index);
  CHECK(camera.IsResident());
  info->has_rolling_shutter = camera->camera_model().has_rolling_shutter();
  if (!info->has_rolling_shutter) return;
  info->pose_integrator = current_keyframe->rs_interpolator;
  CHECK(camera->camera_model().rolling_shutter_direction() == camera_models::RollingShutterDirection::kVertical)
      << "This code doesn't support horizontal rolling shutter.";
  CHECK(info->pose_integrator) << "The rolling-shutter interpolator is not built in the keyframe.";
}

// The keyframe must be the one given to InitVisualCostInfo: the timestamp is read from it here,
// while the camera index and integrator come from the info. A mix of two keyframes would pass the
// checks and pair a timestamp with the wrong motion.
bundle_error_terms::RollingShutterInfo MakeRollingShutterInfo(const DPtr<Keyframe>& keyframe,
                                                              const VisualCostInfo& cost_info) {
  bundle_error_terms::RollingShutterInfo rs;
  if (!cost_info.has_rolling_shutter) return rs;
  CHECK_NOTNULL(cost_info.pose_integrator.get());
  const DPtr<map_structure::Camera>& camera = keyframe->GetCamera(cost_info.camera_index);
  CHECK(camera.IsResident());
  rs.enabled = true;
  rs.readout_time = camera->camera_model().shutter_readout_time();
  rs.timestamp = keyframe->timestamp;
  // Image height is the number of scan lines only because InitVisualCostInfo insists on a vertical
  // shutter, which reads the image row by row.
  rs.scan_line_count = camera->image_height();
  rs.pose_integrator = cost_info.pose_integrator;
  return rs;
}

// The pointer leads into the landmark's own storage, so the solver writes its result there
// directly and the landmark must outlive the problem's use of it. The checks stop a Euclidean
// point from being read as inverse depth, or the reverse.
double* GetLandmarkParameterBlock(LandmarkParam landmark_param,
                                  const DPtr<map_structure::PointLandmark>& landmark) {
  map_structure::PointLandmark* point_landmark = landmark.Get();
  CHECK_NOTNULL(point_landmark);
  switch (landmark_param) {
    case kEuclidean:
      CHECK(!point_landmark->is_inverse_depth);
      return point_landmark->G_point.data();
    case k3DInverseDepth:
      CHECK(point_landmark->is_inverse_depth);
      return point_landmark->inverse_depth_point.data();
    case k1DInverseDepth:
      CHECK(point_landmark->is_inverse_depth);
      // Only the third value is exposed to the solver. For an inverse_depth_point of (0.1, -0.2,
      // 0.5) the block is the single number 0.5, and the first two values stay outside the
      // problem.
      return point_landmark->inverse_depth_point.data() + 2;
  }
  // Reached only for a value outside the three cases; the fatal log aborts, so no return is
  // needed.
  LOG(FATAL) << "Invalid landmark parameterization";
}

double* GetSolvedLandmarkBlock(const MapLandmarkConfig& map_landmark_config,
                               const DPtr<map_structure::PointLandmark>& landmark,
                               const ceres::Problem& problem) {
  // Filtering comes before the block lookup, which aborts when the landmark's form does not match
  // the configuration. With a minimum of 3, a landmark with 2 constraints yields null here.
  if (!landmark->is_valid ||
      landmark->incoming_visual_constraints.size() < map_landmark_config.min_landmark_observations) {
    return nullptr;
  }
  double* block = GetLandmarkParameterBlock(map_landmark_config.landmark_param, landmark);
  // Ceres finds blocks by address, so landmark_param must be the form used when the residuals were
  // added. The 1D block starts two doubles after the 3D one, and asking for the wrong form finds
  // nothing.
  return problem.HasParameterBlock(block) ? block : nullptr;
}

// Lets callers freeze a block without knowing whether a residual ever used it. False means the
// problem was left unchanged; without the test Ceres would abort on an unknown block.
bool SetParameterBlockConstantIfPresent(ceres::Problem* problem, double* block) {
  CHECK_NOTNULL(problem);
  if (!problem->HasParameterBlock(block)) return false;
  problem->SetParameterBlockConstant(block);
  return true;
}

ceres::CostFunction* AddVisualReprojectionResidual(
    const VisualCostInfo& info, const DPtr<Keyframe>& current_keyframe,
    const Eigen::Vector2d& keypoint, const generic::UniqueId& first_keyframe_id,
    const geometry_toolbox::DistortionLUTBase* distortion_table, double* curr_pose,
    double* cam_intrinsics, int64_t intrinsics_size, double* I_q_C, double* I_p_C,
    double* point_landmark, double sigma, ceres::LossFunction* loss,
    ceres::ResidualBlockId* residual_id, ViwlsProblem* viwls_problem) {
  // In the same map the general version reads neither check_prediction nor the inter-map blocks,
  // so the null blocks passed here do no harm and the result is never null.
  return AddVisualReprojectionResidualGeneral(
      info, current_keyframe, keypoint, first_keyframe_id, distortion_table, curr_pose,
      cam_intrinsics, intrinsics_size, I_q_C, I_p_C, point_landmark, sigma, loss, residual_id,
      viwls_problem, /*same_map=*/true, /*check_prediction=*/true, InterMapBlocks());
}

// Both branches list the blocks in the order the term class expects, and a swap would bind values
// to the wrong parameters. When null is returned, *residual_id has not been written, so callers
// must test the returned term before using the id. A null loss means a plain squared cost in
// Ceres.
ceres::CostFunction* AddVisualReprojectionResidualGeneral(
    const VisualCostInfo& info, const DPtr<Keyframe>& current_keyframe,
    const Eigen::Vector2d& keypoint, const generic::UniqueId& first_keyframe_id,
    const geometry_toolbox::DistortionLUTBase* distortion_table, double* curr_pose,
    double* cam_intrinsics, int64_t intrinsics_size, double* I_q_C, double* I_p_C,
    double* point_landmark, double sigma, ceres::LossFunction* loss,
    ceres::ResidualBlockId* residual_id, ViwlsProblem* viwls_problem, bool same_map,
    bool check_prediction, const InterMapBlocks& inter_map) {
  CHECK(current_keyframe.IsResident());
  CHECK_NOTNULL(curr_pose);
  CHECK_NOTNULL(cam_intrinsics);
  CHECK_NOTNULL(I_q_C);
  CHECK_NOTNULL(I_p_C);
  CHECK_NOTNULL(point_landmark);
  CHECK_NOTNULL(residual_id);
  CHECK_NOTNULL(viwls_problem);
  // This early exit is also why the other-map branch below can give curr_pose the ordinary pose
  // manifold without testing for a first pose.
  if (!same_map && first_keyframe_id == current_keyframe.GetId()) return nullptr;
  const bool is_first = IsFirstPose(current_keyframe, first_keyframe_id);
  const bundle_error_terms::RollingShutterInfo rs = MakeRollingShutterInfo(current_keyframe, info);
  ceres::Problem& problem = *viwls_problem->problem;

  ceres::CostFunction* term = nullptr;
  if (same_map) {
    term = new bundle_error_terms::VisualReprojectionError(keypoint, intrinsics_size, rs,
                                                           distortion_table, sigma);
    *residual_id = problem.AddResidualBlock(term, loss, curr_pose, cam_intrinsics, I_q_C, I_p_C,
                                            point_landmark);
    viwls_problem->SetManifold(curr_pose, PoseManifold(is_first, viwls_problem));
    viwls_problem->SetManifold(I_q_C, viwls_problem->quaternion_parameterization.get());
  } else {
    CheckInterMapBlocks(inter_map);
    const std::vector<double*> blocks = {curr_pose,
                                         cam_intrinsics,
                                         I_q_C,
                                         I_p_C,
                                         point_landmark,
                                         inter_map.G_ref_q_G_landmark,
                                         inter_map.G_ref_p_G_landmark,
                                         inter_map.G_ref_q_G_camera,
                                         inter_map.G_ref_p_G_camera};
    // The trial term lives on the stack and is evaluated at the current block values, so a
    // rejected observation leaves the problem untouched and nothing to free. It is built with
    // default rolling-shutter data, whereas the term that is finally added receives rs.
    if (check_prediction) {
      const bundle_error_terms::LandmarkInDifferentMapVisualReprojectionError prediction(
          keypoint, intrinsics_size, bundle_error_terms::RollingShutterInfo(), distortion_table,
          sigma);
      if (!PredictionIsClose(prediction, blocks)) return nullptr;
    }
    term = new bundle_error_terms::LandmarkInDifferentMapVisualReprojectionError(
        keypoint, intrinsics_size, rs, distortion_table, sigma);
    *residual_id = problem.AddResidualBlock(term, loss, blocks);
    ceres::Manifold* quaternion = viwls_problem->quaternion_parameterization.get();
    viwls_problem->SetManifold(I_q_C, quaternion);
    viwls_problem->SetManifold(inter_map.G_ref_q_G_landmark, quaternion);
    viwls_problem->SetManifold(inter_map.G_ref_q_G_camera, quaternion);
    viwls_problem->SetManifold(curr_pose, viwls_problem->pose_parameterization.get());
  }
  // Ceres freezes the block itself, not its use in one term, so every other residual sharing these
  // intrinsics also stops refining them.
  if (distortion_table != nullptr) problem.SetParameterBlockConstant(cam_intrinsics);
  return term;
}

ceres::CostFunction* AddVisualLocalReprojectionResidual(
    const VisualCostInfo& info, const DPtr<Keyframe>& current_keyframe,
    const DPtr<Keyframe>& base_keyframe, const generic::UniqueId& first_keyframe_id,
    const LocalObservation& observation, ceres::LossFunction* loss,
    ceres::ResidualBlockId* residual_id, ViwlsProblem* viwls_problem) {
  // The empty reference id is never read in the same-map case, where the first-pose test uses
  // first_keyframe_id for both keyframes.
  return AddVisualLocalReprojectionResidualGeneral(
      info, current_keyframe, base_keyframe, first_keyframe_id, generic::UniqueId(), observation,
      /*same_map=*/true, InterMapBlocks(), loss, residual_id, viwls_problem);
}

// The term class follows from three questions: same map, same keyframe, same camera. Each answer
// removes blocks that would be redundant, and the block list must match the chosen class in both
// length and order.
ceres::CostFunction* AddVisualLocalReprojectionResidualGeneral(
    const VisualCostInfo& info, const DPtr<Keyframe>& current_keyframe,
    const DPtr<Keyframe>& base_keyframe, const generic::UniqueId& first_keyframe_id,
    const generic::UniqueId& reference_first_keyframe_id, const LocalObservation& observation,
    bool same_map, const InterMapBlocks& inter_map, ceres::LossFunction* loss,
    ceres::ResidualBlockId* residual_id, ViwlsProblem* viwls_problem) {
  CHECK(current_keyframe.IsResident());
  CHECK(base_keyframe.IsResident());
  const LocalObservation& o = observation;
  double* pose = o.pose;
  double* cam_intrinsics = o.cam_intrinsics;
  double* I_q_C = o.I_q_C;
  double* I_p_C = o.I_p_C;
  double* landmark_ptr = o.landmark;
  CHECK_NOTNULL(pose);
  CHECK_NOTNULL(cam_intrinsics);
  CHECK_NOTNULL(I_q_C);
  CHECK_NOTNULL(I_p_C);
  CHECK_NOTNULL(landmark_ptr);
  CHECK_NOTNULL(residual_id);
  CHECK_NOTNULL(viwls_problem);
  double* I_base_q_C_base = o.I_base_q_C_base;
  double* I_base_p_C_base = o.I_base_p_C_base;
  // With one camera the base extrinsics never enter the block list and may be null.
  if (!o.same_camera) {
    CHECK_NOTNULL(I_base_q_C_base);
    CHECK_NOTNULL(I_base_p_C_base);
  }
  const bool is_current_frame_same_as_base = current_keyframe.GetId() == base_keyframe.GetId();
  const bundle_error_terms::RollingShutterInfo rs = MakeRollingShutterInfo(current_keyframe, info);

  // The argument is a null pointer used only for its type, which selects the class to construct. A
  // class added to the choices below must therefore take this same constructor argument list.
  auto make = [&](auto* tag) -> ceres::CostFunction* {
    using Term = std::remove_pointer_t<decltype(tag)>;
    return new Term(o.keypoint, o.base_normalized_keypoint, o.intrinsics_size, o.landmark_size, rs,
                    o.distortion_table, o.sigma);
  };
  namespace be = bundle_error_terms;
  ceres::CostFunction* term = nullptr;
  std::vector<double*> blocks;
  bool base_image_term = false;
  if (same_map) {
    // Seen in the very image that anchors the landmark, the observation needs no relative motion,
    // so intrinsics and landmark suffice. With a rolling shutter the pose and extrinsics are
    // appended after them, an order unlike the other classes, which begin with the pose.
    if (is_current_frame_same_as_base && o.same_camera) {
      term = make(static_cast<be::VisualLocalReprojectionErrorBaseImage*>(nullptr));
      blocks = {cam_intrinsics, landmark_ptr};
      if (rs.enabled) blocks.insert(blocks.end(), {pose, I_q_C, I_p_C});
      base_image_term = true;
    } else if (is_current_frame_same_as_base) {
      // Two cameras on one keyframe share a pose, so base_pose is left out. Ceres refuses a
      // residual that lists the same block twice.
      term = make(static_cast<be::VisualLocalReprojectionErrorSameImu*>(nullptr));
      blocks = {pose, cam_intrinsics, I_q_C, I_p_C, landmark_ptr, I_base_q_C_base, I_base_p_C_base};
    } else if (o.same_camera) {
      term = make(static_cast<be::VisualLocalReprojectionErrorSameCamera*>(nullptr));
      blocks = {pose, cam_intrinsics, I_q_C, I_p_C, landmark_ptr, o.base_pose};
    } else {
      term = make(static_cast<be::VisualLocalReprojectionError*>(nullptr));
      blocks = {pose,         cam_intrinsics, I_q_C,          I_p_C,
                landmark_ptr, o.base_pose,    I_base_q_C_base, I_base_p_C_base};
    }
  } else {
    // A keyframe cannot be its own base across two maps, so there is no base-image or shared-pose
    // variant in this branch.
    CHECK(!is_current_frame_same_as_base);
    CheckInterMapBlocks(inter_map);
    if (o.same_camera) {
      term = make(static_cast<be::VisualLocalReprojectionErrorMultiMapSameCamera*>(nullptr));
      blocks = {pose, cam_intrinsics, I_q_C, I_p_C, landmark_ptr, o.base_pose};
    } else {
      term = make(static_cast<be::VisualLocalReprojectionErrorMultiMapDifferentCamera*>(nullptr));
      blocks = {pose,         cam_intrinsics, I_q_C,          I_p_C,
                landmark_ptr, o.base_pose,    I_base_q_C_base, I_base_p_C_base};
    }
    // The inter-map blocks go last for both classes, giving 6 + 4 = 10 blocks with one camera and
    // 8 + 4 = 12 with two.
    blocks.insert(blocks.end(), {inter_map.G_ref_q_G_landmark, inter_map.G_ref_p_G_landmark,
                                 inter_map.G_ref_q_G_camera, inter_map.G_ref_p_G_camera});
  }
  // This is the only place a missing base_pose is caught, and only when the chosen class uses it.
  for (double* block : blocks) CHECK_NOTNULL(block);
  *residual_id = viwls_problem->problem->AddResidualBlock(term, loss, blocks);

  if (!base_image_term) {
    ceres::Manifold* quaternion = viwls_problem->quaternion_parameterization.get();
    viwls_problem->SetManifold(I_q_C, quaternion);
    // With one camera this block was not added to the problem, so it must not be given a manifold.
    if (!o.same_camera) viwls_problem->SetManifold(I_base_q_C_base, quaternion);
    if (!same_map) {
      viwls_problem->SetManifold(inter_map.G_ref_q_G_landmark, quaternion);
      viwls_problem->SetManifold(inter_map.G_ref_q_G_camera, quaternion);
    }
    // Across maps each side has its own first keyframe: the current pose is compared with
    // first_keyframe_id and the base pose with reference_first_keyframe_id. The
    // missing-IMU-constraint rule applies only within one map.
    viwls_problem->SetManifold(
        pose, PoseManifold(same_map ? IsFirstPose(current_keyframe, first_keyframe_id)
                                    : first_keyframe_id == current_keyframe.GetId(),
                           viwls_problem));
    // For a shared keyframe base_pose is not among the blocks, and the pose has already received
    // its manifold above.
    if (!is_current_frame_same_as_base) {
      viwls_problem->SetManifold(
          o.base_pose, PoseManifold(same_map ? IsFirstPose(base_keyframe, first_keyframe_id)
                                             : reference_first_keyframe_id == base_keyframe.GetId(),
                                    viwls_problem));
    }
  }
  return term;
}

// Compares a patch from the base image with the current image, using one set of intrinsics and
// extrinsics for both. Since curr_pose and base_pose are listed in the same residual, they must be
// different blocks.
ceres::CostFunction* AddPhotometricLocalReprojectionResidual(
    const DPtr<Keyframe>& current_keyframe, const DPtr<Keyframe>& base_keyframe,
    const Eigen::Vector2d& keypoint, const Eigen::Matrix<float, 13, 1>& reference_patch,
    std::shared_ptr<const bundle_error_terms::PhotometricData> photometric_data,
    int64_t intrinsics_size, int64_t landmark_size, double* curr_pose, double* cam_intrinsics,
    double sigma, double photo_sigma, double* I_q_C, double* I_p_C, double* point_landmark,
    double* base_pose, ceres::LossFunction* loss, ceres::ResidualBlockId* residual_id,
    ViwlsProblem* viwls_problem) {
  CHECK(current_keyframe.IsResident());
  CHECK(base_keyframe.IsResident());
  CHECK_NOTNULL(curr_pose);
  CHECK_NOTNULL(cam_intrinsics);
  CHECK_NOTNULL(I_q_C);
  CHECK_NOTNULL(I_p_C);
  CHECK_NOTNULL(point_landmark);
  CHECK_NOTNULL(residual_id);
  CHECK_NOTNULL(viwls_problem);
  // The term takes the bearing as plain values and the solver sees only the inverse depth at index
  // 2, hence a block size of one.
  CHECK_EQ(landmark_size, 1u) << "Landmark size for photometric cost function can only be one.";
  // The base must not be newer than the current keyframe; equal timestamps pass.
  CHECK_GE(current_keyframe->timestamp, base_keyframe->timestamp);
  CHECK_NOTNULL(base_pose);
  // The photometric term never corrects for the rolling shutter.
  auto* term = new bundle_error_terms::PhotometricLocalReprojectionErrorSameCamera(
      keypoint, reference_patch, std::move(photometric_data),
      Eigen::Vector2d(point_landmark[0], point_landmark[1]), intrinsics_size, landmark_size, sigma,
      bundle_error_terms::RollingShutterInfo(), nullptr, photo_sigma);
  *residual_id = viwls_problem->problem->AddResidualBlock(
      term, loss, {curr_pose, cam_intrinsics, I_q_C, I_p_C, point_landmark + 2, base_pose});
  // The list holds raw pointers, so an entry dangles once its term is freed, for instance when an
  // owning problem removes the residual.
  viwls_problem->photometric_cost_functions.push_back(term);
  viwls_problem->SetManifold(curr_pose, viwls_problem->pose_parameterization.get());
  viwls_problem->SetManifold(I_q_C, viwls_problem->quaternion_parameterization.get());
  // No first-keyframe id is passed in, so the base counts as a first pose solely when it has no
  // resident incoming IMU constraint.
  viwls_problem->SetManifold(base_pose,
                             PoseManifold(!base_keyframe->incoming_imu_constraint.IsResident(),
                                          viwls_problem));
  return term;
}

}  // namespace visual_inertial_optimization
