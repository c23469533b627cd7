/*
 * Adds the landmark part of the margin problem: the reprojection terms that tie a run of middle
 * keyframes, and then its boundary keyframes, to the landmarks they see. AddMarginLandmarkTerms
 * walks the run, and GetOrCreateMarginLandmark decides for each observation whether the landmark
 * is used whole, split into a temporary copy or skipped. The chosen landmarks collect in
 * TemporaryLandmarks, which AddBoundaryLandmarkTerms only reads, so the run has to be processed
 * first. Inverse-depth landmarks depend on an anchor keyframe, so copies are re-anchored into the
 * run, while ReanchorInverseDepthLandmarks moves map landmarks out of it. The problem works on raw
 * pointers into the states, the calibration records and the landmarks, which must stay in place
 * while it is in use.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier_landmarks.h"

#include <cmath>
#include <iomanip>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/visual_residual_blocks.h"

// Pixel noise common to the observations; ObservationSigma multiplies it by the weight stored with
// each keypoint.
DECLARE_double(VIWLS_keypoint_pixel_sigma);

namespace visual_inertial_optimization {

using map_structure::Camera;
using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;
using Transformation = geometry_toolbox::TypedTransformation<double>;

namespace {

IdSet KeyframeIds(const std::vector<DPtr<Keyframe>>& keyframes) {
  IdSet ids;
  for (const DPtr<Keyframe>& keyframe : keyframes) ids.insert(keyframe.GetId());
  return ids;
}

// These two parameterisations express the point relative to a base keyframe and camera, so they
// are the ones that need an anchor inside the problem.
bool IsInverseDepth(LandmarkParam param) {
  return param == k3DInverseDepth || param == k1DInverseDepth;
}

const map_structure::Keypoint& ObservedKeypoint(const map_structure::ConstraintRef& observation) {
  return observation.GetKeyframe()
      ->GetVisualConstraints(observation.GetCameraIndex())
      .GetKeypoint(observation.GetConstraintIndex());
}

// Gives the observation as x/z and y/z in the camera frame, the same form as the first two entries
// of inverse_depth_point, so it can replace them directly.
Eigen::Vector2d NormalizedObservation(const map_structure::ConstraintRef& observation) {
  const map_structure::Keypoint& keypoint = ObservedKeypoint(observation);
  Eigen::Vector2d normalized = Eigen::Vector2d::Zero();
  observation.GetKeyframe()
      ->GetCamera(observation.GetCameraIndex())
      ->PixelToNormalizedPoint(keypoint.head<2>().cast<double>(), &normalized);
  return normalized;
}

// Moves the anchor onto the new camera; with `measurement`, alpha and beta come from it.
bool Reanchor(const Transformation& G_T_Iold, const Transformation& G_T_Inew,
              const Camera& old_camera, const Camera& new_camera,
              const generic::UniqueId& new_base_keyframe_id, int64_t new_base_camera_index,
              const Eigen::Vector2d* measurement, DPtr<PointLandmark>* pointlandmark_dptr_ptr) {
  CHECK_NOTNULL(pointlandmark_dptr_ptr);
  PointLandmark& pointlandmark_dptr = *CHECK_NOTNULL(pointlandmark_dptr_ptr->Get());
  // Read from right to left: old camera to old IMU, to the global frame, then through the inverse
  // of the new camera's global pose into the new camera.
  const Transformation Cnew_T_Cold =
      (G_T_Inew * new_camera.I_T_C).Inverse() * G_T_Iold * old_camera.I_T_C;
  // Zero is accepted and stands for a point at infinity; a negative value is fatal.
  CHECK_GE(pointlandmark_dptr.inverse_depth_point(2), 0.0);
  // The floor avoids a division by zero below and places such a point at a depth of 1e6. It is
  // written back to the landmark itself.
  if (pointlandmark_dptr.inverse_depth_point(2) < 1e-6) {
    pointlandmark_dptr.inverse_depth_point(2) = 1e-6;
  }
  // `idp` refers to the landmark's own storage, so p_old has to be computed before the new
  // coordinates are written. Example: (0.1, 0.2, 0.5) is the point (0.2, 0.4, 2). If the new
  // camera sits 1 further along the axis, p_new is (0.2, 0.4, 1) and the stored value becomes
  // (0.2, 0.4, 1).
  const Eigen::Vector3d& idp = pointlandmark_dptr.inverse_depth_point;
  const Eigen::Vector3d p_old(idp(0) / idp(2), idp(1) / idp(2), 1.0 / idp(2));
  const Eigen::Vector3d p_new = Cnew_T_Cold * p_old;
  // The base is switched before the depth is checked. A landmark that fails the check therefore
  // names the new base while keeping its old coordinates, and must not be used after is_valid is
  // cleared.
  pointlandmark_dptr.base_frame_id = engine_data::KeyframeId(new_base_keyframe_id);
  pointlandmark_dptr.base_camera_index = new_base_camera_index;
  if (!(p_new.z() > 0.0) || !p_new.allFinite()) {
    // A non-positive inverse depth would stay in the map and break every later solve.
    LOG(WARNING) << "Landmark lies behind its new base camera; set invalid.";
    // The other loops in this code skip invalid landmarks, so clearing the flag takes it out of
    // them.
    pointlandmark_dptr.is_valid = false;
    return false;
  }
  pointlandmark_dptr.inverse_depth_point << p_new.x() / p_new.z(), p_new.y() / p_new.z(),
      1.0 / p_new.z();
  // Only the inverse depth is then carried over. With a single free parameter the direction is not
  // estimated, so it has to be the one the new base camera measured.
  if (measurement != nullptr) pointlandmark_dptr.inverse_depth_point.head<2>() = *measurement;
  return true;
}

bool ReanchorWithParam(LandmarkParam param, const Transformation& G_T_Iold,
                       const Transformation& G_T_Inew, const Camera& old_camera,
                       const Camera& new_camera, const generic::UniqueId& new_base_keyframe_id,
                       int64_t new_base_camera_index, const Eigen::Vector2d& measurement,
                       DPtr<PointLandmark>* landmark) {
  // The measurement is ignored here, since all three values are transformed. Every other
  // parameterisation falls through to the single-depth version, so a Euclidean landmark must not
  // reach this function.
  if (param == k3DInverseDepth) {
    return ReanchorInverseDepthPoint(G_T_Iold, G_T_Inew, old_camera, new_camera,
                                     new_base_keyframe_id, new_base_camera_index, landmark);
  }
  return ReanchorSingleInverseDepth(G_T_Iold, G_T_Inew, old_camera, new_camera,
                                    new_base_keyframe_id, new_base_camera_index, measurement,
                                    landmark);
}

Eigen::Vector2d KeypointXY(const DPtr<Keyframe>& keyframe, size_t camera_index,
                           size_t keypoint_index) {
  return keyframe->GetVisualConstraints(camera_index)
      .GetKeypoint(keypoint_index)
      .head<2>()
      .cast<double>();
}

// The weight multiplies the standard deviation, so a larger weight makes the observation count
// less.
double ObservationSigma(const DPtr<Keyframe>& keyframe, size_t camera_index,
                        size_t keypoint_index) {
  return keyframe->GetVisualConstraints(camera_index).GetSigmaWeight(keypoint_index) *
         FLAGS_VIWLS_keypoint_pixel_sigma;
}

// The base camera's extrinsics for a term across cameras; none for a same-camera term.
struct BaseCamera {
  bool same_camera = true;
  double* I_q_C = nullptr;
  double* I_p_C = nullptr;
};

// Fetches the anchor camera's extrinsics when they differ from the observing camera's. The
// pointers lead into the calibration record, so terms built on them share its values.
BaseCamera BaseCameraOf(const PointLandmark& landmark, const DPtr<Keyframe>& base_keyframe,
                        size_t camera_index, CalibrationParams* calibration_params) {
  BaseCamera base;
  // Compares camera indices, not keyframes: a landmark anchored in camera 0 of another keyframe is
  // still a same-camera term when seen by camera 0. The extrinsic pointers then stay null.
  base.same_camera = landmark.base_camera_index == static_cast<int64_t>(camera_index);
  if (base.same_camera) return base;
  CameraCalibrationParams* calib = GetCameraCalibration(
      calibration_params, base_keyframe->GetCamera(landmark.base_camera_index).GetId());
  base.I_q_C = calib->I_q_C.data();
  base.I_p_C = calib->I_p_C.data();
  return base;
}

}  // namespace

// Number of values the solver may change: the two direction values and the inverse depth, or the
// inverse depth alone. Euclidean landmarks are fatal here, so callers ask only on the
// inverse-depth path.
int LandmarkParamSize(LandmarkParam param) {
  switch (param) {
    case k3DInverseDepth:
      return 3;
    case k1DInverseDepth:
      return 1;
    default:
      CHECK(false) << "Parameterization not supported.";
  }
  return 0;
}

// Splits a landmark's observations into those inside and those outside the run and returns true
// when none lie outside. The lists are appended to, so the caller clears them first. For inverse
// depth, the first observation in the run is also proposed as the new base.
bool ClassifyLandmarkObservations(LandmarkParam param, const DPtr<PointLandmark>& landmark,
                                  const map_structure::Map& map,
                                  const std::vector<DPtr<Keyframe>>& middle_keyframes, bool debug,
                                  ObservationList* margin_kf_obs, ObservationList* reg_kf_obs,
                                  int64_t* new_base_camera_index,
                                  Eigen::Vector2d* undistorted_measurement_new_base,
                                  generic::UniqueId* new_base_keyframe_id) {
  CHECK_NOTNULL(margin_kf_obs);
  CHECK_NOTNULL(reg_kf_obs);
  CHECK_NOTNULL(new_base_camera_index);
  CHECK_NOTNULL(undistorted_measurement_new_base);
  CHECK_NOTNULL(new_base_keyframe_id);
  const IdSet middle_ids = KeyframeIds(middle_keyframes);
  // A landmark already tied up in a marginal constraint is refused before its observations are
  // read. Both lists stay empty, which makes GetOrCreateMarginLandmark skip it.
  if (!map.GetMarginalConstraints().IsLandmarkUnconstrained(landmark.GetId())) return false;

  bool have_new_base = false;
  for (const map_structure::ConstraintRef& observation : landmark->incoming_visual_constraints) {
    const DPtr<Keyframe>& keyframe = observation.GetKeyframe();
    const map_structure::Keypoint& keypoint = ObservedKeypoint(observation);
    const bool in_run = middle_ids.count(keyframe.GetId()) != 0;
    if (debug) {
      LOG(INFO) << (in_run ? "Marginalized kf timestamp: " : "Regular kf timestamp: ")
                << std::setprecision(18) << keyframe->timestamp << " " << keypoint(0) << " "
                << keypoint(1) << " " << keypoint(3);
    }
    if (!in_run) {
      reg_kf_obs->push_back(observation);
      continue;
    }
    margin_kf_obs->push_back(observation);
    // The first hit wins, so the proposed base follows the order of the incoming constraints.
    // Without an observation in the run, or for a Euclidean landmark, the base outputs keep the
    // caller's values.
    if (IsInverseDepth(param) && !have_new_base) {
      have_new_base = true;
      *new_base_camera_index = static_cast<int64_t>(observation.GetCameraIndex());
      *new_base_keyframe_id = keyframe.GetId();
      *undistorted_measurement_new_base = NormalizedObservation(observation);
    }
  }
  // This is also true for a landmark without observations; the caller drops that case by its count
  // of run observations.
  return reg_kf_obs->empty();
}

// Returns the parameter block that stands for the landmark in the margin problem, or null when it
// gets no terms. A landmark seen solely from the run is used itself, one seen from outside as well
// is split into a copy, and one with too few run observations is skipped.
double* GetOrCreateMarginLandmark(LandmarkParam param, const DPtr<PointLandmark>& landmark,
                                  const std::vector<DPtr<Keyframe>>& middle_keyframes, bool debug,
                                  map_structure::Map* map, ObservationList* margin_kf_obs,
                                  ObservationList* reg_kf_obs,
                                  std::vector<double*>* parameter_blocks,
                                  int* num_margin_landmarks,
                                  TemporaryLandmarks* temporary_marginal_landmarks,
                                  std::vector<generic::UniqueId>* marginalized_landmark_ids) {
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(margin_kf_obs);
  CHECK_NOTNULL(reg_kf_obs);
  CHECK_NOTNULL(parameter_blocks);
  CHECK_NOTNULL(num_margin_landmarks);
  CHECK_NOTNULL(temporary_marginal_landmarks);
  CHECK_NOTNULL(marginalized_landmark_ids);
  // The caller reuses both lists from one observation to the next, so leftovers must not be
  // counted for this landmark.
  margin_kf_obs->clear();
  reg_kf_obs->clear();

  // A landmark met before returns the same block, so its observations constrain one set of
  // unknowns. Skipped landmarks are not remembered and are classified again at their next
  // observation.
  const auto pl_it = temporary_marginal_landmarks->find(landmark.GetId());
  if (pl_it != temporary_marginal_landmarks->end()) {
    // The landmark and its temporary counterpart must still hold the same point. A mismatch means
    // one of them was changed while the problem was being built.
    CHECK(landmark->G_point == pl_it->second->G_point)
        << "landmark->G_point == pl_it->second->G_point";
    return GetLandmarkParameterBlock(param, pl_it->second);
  }

  int64_t new_base_camera_index = -1;
  Eigen::Vector2d undistorted_measurement_new_base = Eigen::Vector2d::Zero();
  generic::UniqueId new_base_keyframe_id;
  const bool marginalizable = ClassifyLandmarkObservations(
      param, landmark, *map, middle_keyframes, debug, margin_kf_obs, reg_kf_obs,
      &new_base_camera_index, &undistorted_measurement_new_base, &new_base_keyframe_id);
  if (marginalizable) {
    // Seen once in the run and nowhere else: its depth is unobservable in the margin problem.
    // It leaves the map with its keyframe.
    if (margin_kf_obs->size() <= 1u) return nullptr;
    if (debug) {
      LOG(INFO) << "Landmark marginalizable keep/margin " << reg_kf_obs->size() << "/"
                << margin_kf_obs->size();
    }
    // The map's own landmark is registered here, not a copy, so the block is its own storage.
    double* block = GetLandmarkParameterBlock(param, landmark);
    parameter_blocks->push_back(block);
    (*temporary_marginal_landmarks)[landmark.GetId()] = landmark;
    // Only this branch reports the id as marginalised. A split landmark keeps its outside
    // observations and stays in the map.
    marginalized_landmark_ids->push_back(landmark.GetId());
    ++*num_margin_landmarks;
    if (debug) LOG(INFO) << "Added new marginalized landmark.";
    return block;
  }
  // A split needs at least three observations in the run. For example, two inside and one outside
  // adds nothing, while three inside and one outside creates a copy. Landmarks refused for an
  // existing marginal constraint also end here, with zero observations.
  if (margin_kf_obs->size() < 3u) return nullptr;

  DPtr<PointLandmark> copy = map_structure::Map::NewPointLandmark();
  // The copy carries the id of the original, and the lookups in TemporaryLandmarks go by that id.
  copy.SetId(landmark.GetId());
  InitSplitLandmark(*landmark, *margin_kf_obs, &copy);
  if (IsInverseDepth(param)) {
    const IdSet middle_ids = KeyframeIds(middle_keyframes);
    // The base pose must be one of the states of the margin problem. A copy anchored outside the
    // run is therefore moved to its first observation inside it, which exists because at least
    // three were counted.
    if (middle_ids.count(copy->base_frame_id) == 0) {
      const DPtr<Keyframe> old_base = map->GetKeyframe(copy->base_frame_id);
      const DPtr<Keyframe> new_base = map->GetKeyframe(new_base_keyframe_id);
      CHECK(old_base.IsResident());
      CHECK(new_base.IsResident());
      // The copy is registered only after this succeeds. On failure it is dropped, with no block,
      // counter or map entry left behind; the flag cleared by the re-anchoring is the copy's, so
      // the original stays valid.
      if (!ReanchorWithParam(param, old_base->G_T_I, new_base->G_T_I,
                             *old_base->GetCamera(copy->base_camera_index),
                             *new_base->GetCamera(new_base_camera_index), new_base_keyframe_id,
                             new_base_camera_index, undistorted_measurement_new_base, &copy)) {
        return nullptr;
      }
    }
  }
  (*temporary_marginal_landmarks)[landmark.GetId()] = copy;
  if (debug) {
    LOG(INFO) << "Num. new landmark constraints: " << copy->incoming_visual_constraints.size();
  }
  // The block lies inside the copy, which is kept alive by its entry in
  // temporary_marginal_landmarks. That container has to outlive the use of the problem.
  double* block = GetLandmarkParameterBlock(param, copy);
  parameter_blocks->push_back(block);
  ++*num_margin_landmarks;
  if (debug) {
    LOG(INFO) << "Added temp margin landmark.";
    LOG(INFO) << "Add landmark param block: " << *block;
  }
  return block;
}

void InitSplitLandmark(const PointLandmark& landmark, const ObservationList& margin_kf_obs,
                       DPtr<PointLandmark>* new_landmark_ptr) {
  CHECK_NOTNULL(new_landmark_ptr);
  CHECK(new_landmark_ptr->IsResident());
  PointLandmark& copy = **new_landmark_ptr;
  // Takes over the estimate, the anchor and the flags first; the observation list is then replaced
  // by those from the run. In the opposite order the assignment would bring back the outside
  // observations.
  copy = landmark;
  copy.incoming_visual_constraints = margin_kf_obs;
}

// Full version: direction and inverse depth are both recomputed in the new camera, so the point
// itself does not move.
bool ReanchorInverseDepthPoint(const Transformation& G_T_Iold, const Transformation& G_T_Inew,
                               const Camera& old_camera, const Camera& new_camera,
                               const generic::UniqueId& new_base_keyframe_id,
                               int64_t new_base_camera_index,
                               DPtr<PointLandmark>* pointlandmark_dptr_ptr) {
  return Reanchor(G_T_Iold, G_T_Inew, old_camera, new_camera, new_base_keyframe_id,
                  new_base_camera_index, nullptr, pointlandmark_dptr_ptr);
}

// Single-depth version: the direction comes from the new base's measurement and the inverse depth
// from the transformed point. The point can shift slightly if the measurement and the old estimate
// disagree.
bool ReanchorSingleInverseDepth(const Transformation& G_T_Iold, const Transformation& G_T_Inew,
                                const Camera& old_camera, const Camera& new_camera,
                                const generic::UniqueId& new_base_keyframe_id,
                                int64_t new_base_camera_index,
                                const Eigen::Vector2d& undistorted_measurement_new_base,
                                DPtr<PointLandmark>* pointlandmark_dptr_ptr) {
  return Reanchor(G_T_Iold, G_T_Inew, old_camera, new_camera, new_base_keyframe_id,
                  new_base_camera_index, &undistorted_measurement_new_base,
                  pointlandmark_dptr_ptr);
}

// Gives map landmarks anchored in the run a base outside it. A landmark seen from the run alone
// finds no such keyframe and keeps its anchor.
void ReanchorInverseDepthLandmarks(LandmarkParam param,
                                   const std::vector<DPtr<Keyframe>>& middle_keyframes,
                                   map_structure::Map* map) {
  CHECK_NOTNULL(map);
  // Serves as membership test and as access to the old base's pose and cameras.
  IdMap<DPtr<Keyframe>> middle_by_id;
  for (const DPtr<Keyframe>& keyframe : middle_keyframes) middle_by_id[keyframe.GetId()] = keyframe;
  for (DPtr<PointLandmark> pointlandmark_dptr : map->point_landmarks()) {
    if (!pointlandmark_dptr->is_valid) continue;
    // With a Euclidean landmark in the map this aborts, so the function is meant for maps in
    // inverse depth.
    CHECK(pointlandmark_dptr->is_inverse_depth);
    const auto old_base = middle_by_id.find(pointlandmark_dptr->base_frame_id);
    // The anchor is not in the run, so nothing has to move.
    if (old_base == middle_by_id.end()) continue;
    for (const map_structure::ConstraintRef& observation :
         pointlandmark_dptr->incoming_visual_constraints) {
      const DPtr<Keyframe>& keyframe = observation.GetKeyframe();
      if (middle_by_id.count(keyframe.GetId()) != 0) continue;
      const Camera& old_camera =
          *old_base->second->GetCamera(pointlandmark_dptr->base_camera_index);
      const Camera& new_camera = *keyframe->GetCamera(observation.GetCameraIndex());
      // The result needs no check: a point behind its new camera has already been marked invalid.
      ReanchorWithParam(param, old_base->second->G_T_I, keyframe->G_T_I, old_camera, new_camera,
                        keyframe.GetId(), static_cast<int64_t>(observation.GetCameraIndex()),
                        NormalizedObservation(observation), &pointlandmark_dptr);
      // One move per landmark, successful or not. A second pass would apply the old base's pose to
      // coordinates that are already relative to the new one.
      break;
    }
  }
}

// Adds one reprojection term that links the observing pose, the base pose and the landmark. The
// base extrinsics are required only when the two cameras differ, and they stay unset in the
// observation otherwise.
ceres::ResidualBlockId AddInverseDepthLandmarkTerm(
    const DPtr<Keyframe>& curr_keyframe, const DPtr<Keyframe>& base_keyframe,
    const generic::UniqueId& first_keyframe_id, size_t camera_index, size_t keypoint_index,
    CameraCalibrationParams* camera_calib, double* curr_pose, double* base_pose,
    double* base_I_q_C, double* base_I_p_C, bool same_camera,
    const Eigen::Vector2d& base_measurement, int landmark_size, double* landmark,
    ViwlsProblem* margin_problem) {
  CHECK(curr_keyframe.IsResident());
  CHECK_NOTNULL(camera_calib);
  CHECK_NOTNULL(curr_pose);
  CHECK_NOTNULL(landmark);
  CHECK_NOTNULL(margin_problem);
  if (!same_camera) {
    CHECK_NOTNULL(base_I_q_C);
    CHECK_NOTNULL(base_I_p_C);
  }
  VisualCostInfo info;
  InitVisualCostInfo(&info, curr_keyframe, camera_index);
  LocalObservation observation;
  observation.keypoint = KeypointXY(curr_keyframe, camera_index, keypoint_index);
  // Direction of the landmark in its base camera. The term needs it as a given value when the
  // landmark block holds nothing but the inverse depth.
  observation.base_normalized_keypoint = base_measurement;
  observation.landmark_size = landmark_size;
  observation.sigma = ObservationSigma(curr_keyframe, camera_index, keypoint_index);
  observation.same_camera = same_camera;
  observation.pose = curr_pose;
  // These are addresses, not values: terms from the same camera share one set of calibration
  // parameters in the problem.
  observation.cam_intrinsics = camera_calib->intrinsics.data();
  observation.intrinsics_size = camera_calib->intrinsics.size();
  observation.I_q_C = camera_calib->I_q_C.data();
  observation.I_p_C = camera_calib->I_p_C.data();
  observation.landmark = landmark;
  observation.base_pose = base_pose;
  if (!same_camera) {
    observation.I_base_q_C_base = base_I_q_C;
    observation.I_base_p_C_base = base_I_p_C;
  }
  // Filled in by the call below. AddMarginKeyframeLandmarkTerms treats a null id as fatal.
  ceres::ResidualBlockId residual_id = nullptr;
  AddVisualLocalReprojectionResidual(info, curr_keyframe, base_keyframe, first_keyframe_id,
                                     observation, nullptr, &residual_id, margin_problem);
  return residual_id;
}

// The Euclidean counterpart has no anchor, so it takes neither a base pose nor base extrinsics.
ceres::ResidualBlockId AddEuclideanLandmarkTerm(const DPtr<Keyframe>& curr_keyframe,
                                                const generic::UniqueId& first_keyframe_id,
                                                size_t camera_index, size_t keypoint_index,
                                                CameraCalibrationParams* camera_calib,
                                                double* curr_pose, double* landmark,
                                                ViwlsProblem* margin_problem) {
  CHECK(curr_keyframe.IsResident());
  CHECK_NOTNULL(camera_calib);
  CHECK_NOTNULL(curr_pose);
  CHECK_NOTNULL(landmark);
  CHECK_NOTNULL(margin_problem);
  VisualCostInfo info;
  InitVisualCostInfo(&info, curr_keyframe, camera_index);
  ceres::ResidualBlockId residual_id = nullptr;
  AddVisualReprojectionResidual(
      info, curr_keyframe, KeypointXY(curr_keyframe, camera_index, keypoint_index),
      first_keyframe_id, nullptr, curr_pose, camera_calib->intrinsics.data(),
      camera_calib->intrinsics.size(), camera_calib->I_q_C.data(), camera_calib->I_p_C.data(),
      landmark, ObservationSigma(curr_keyframe, camera_index, keypoint_index), nullptr,
      &residual_id, margin_problem);
  return residual_id;
}

// Adds the terms of one keyframe of the run, camera by camera. The counters and containers belong
// to the caller and accumulate over the run.
void AddMarginKeyframeLandmarkTerms(
    LandmarkParam param, size_t keyframe_index, const IdMap<size_t>& margin_keyframe_id_index_map,
    const DPtr<Keyframe>& keyframe, const generic::UniqueId& first_keyframe_id,
    const std::vector<DPtr<Keyframe>>& middle_keyframes, bool debug,
    std::vector<InertialState>* inertial_states, map_structure::Map* map,
    std::vector<double*>* parameter_blocks, TemporaryLandmarks* temporary_marginal_landmarks,
    CalibrationParams* calibration_params,
    std::vector<ceres::ResidualBlockId>* marginal_residual_ids, ViwlsProblem* margin_problem,
    int* num_margin_landmarks, int* num_margin_landmark_residuals,
    std::vector<generic::UniqueId>* marginalized_landmark_ids) {
  CHECK_NOTNULL(inertial_states);
  CHECK_LT(keyframe_index, inertial_states->size());
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(parameter_blocks);
  CHECK_NOTNULL(temporary_marginal_landmarks);
  CHECK_NOTNULL(calibration_params);
  CHECK_NOTNULL(marginal_residual_ids);
  CHECK_NOTNULL(margin_problem);
  CHECK_NOTNULL(num_margin_landmarks);
  CHECK_NOTNULL(num_margin_landmark_residuals);
  CHECK_NOTNULL(marginalized_landmark_ids);
  // Points into the vector of states, which must not be resized while the problem refers to it.
  double* curr_pose = (*inertial_states)[keyframe_index].pose;
  ObservationList margin_kf_obs;
  ObservationList reg_kf_obs;
  for (size_t camera_index = 0; camera_index < keyframe->GetNumCameras(); ++camera_index) {
    CameraCalibrationParams& camera_calib =
        *GetCameraCalibration(calibration_params, keyframe->GetCamera(camera_index).GetId());
    const map_structure::VisualConstraints& table = keyframe->GetVisualConstraints(camera_index);
    for (const auto& observation : table) {
      const DPtr<PointLandmark> landmark = observation.GetLandmark();
      // Keypoints without a landmark and landmarks marked invalid contribute nothing.
      if (landmark.Get() == nullptr || !landmark->is_valid) continue;
      double* block = GetOrCreateMarginLandmark(
          param, landmark, middle_keyframes, debug, map, &margin_kf_obs, &reg_kf_obs,
          parameter_blocks, num_margin_landmarks, temporary_marginal_landmarks,
          marginalized_landmark_ids);
      if (block == nullptr) continue;
      ceres::ResidualBlockId margin_residual_id = nullptr;
      if (param == kEuclidean) {
        margin_residual_id =
            AddEuclideanLandmarkTerm(keyframe, first_keyframe_id, camera_index, observation.index(),
                                     &camera_calib, curr_pose, block, margin_problem);
      } else {
        // The anchor is read from the registered landmark, not from the map's: a split copy may
        // have been re-anchored into the run while the original was not.
        const auto pl_it = temporary_marginal_landmarks->find(landmark.GetId());
        CHECK(pl_it != temporary_marginal_landmarks->end());
        const PointLandmark& margin_landmark = *pl_it->second;
        const DPtr<Keyframe> base_keyframe = map->GetKeyframe(margin_landmark.base_frame_id);
        // A base outside the run has no state in this problem. Split copies were moved to meet
        // this; a landmark used whole has to meet it already.
        CHECK(margin_keyframe_id_index_map.count(base_keyframe.GetId()) == 1)
            << "Landmark's base frame must be a frame that will be marginalized.";
        const auto iterator = margin_keyframe_id_index_map.find(base_keyframe.GetId());
        CHECK(iterator != margin_keyframe_id_index_map.end()) << "Can not find base keyframe.";
        InertialState& base_state = (*inertial_states)[iterator->second];
        const BaseCamera base = BaseCameraOf(margin_landmark, base_keyframe, camera_index,
                                             calibration_params);
        margin_residual_id = AddInverseDepthLandmarkTerm(
            keyframe, base_keyframe, first_keyframe_id, camera_index, observation.index(),
            &camera_calib, curr_pose, base_state.pose, base.I_q_C, base.I_p_C, base.same_camera,
            margin_landmark.inverse_depth_point.head<2>(), LandmarkParamSize(param), block,
            margin_problem);
      }
      // The block is already registered as a parameter, so a missing residual would leave it
      // without this observation.
      CHECK(margin_residual_id != nullptr) << "Residual not added.";
      marginal_residual_ids->push_back(margin_residual_id);
      ++*num_margin_landmark_residuals;
    }
  }
}

// Builds the landmark terms of the whole run. The order of the states must match middle_keyframes,
// because state i is paired with keyframe i.
void AddMarginLandmarkTerms(
    LandmarkParam param, const IdMap<size_t>& margin_keyframe_id_index_map,
    const generic::UniqueId& first_keyframe_id,
    const std::vector<DPtr<Keyframe>>& middle_keyframes, bool debug,
    std::vector<InertialState>* margin_kf_states, map_structure::Map* map,
    std::vector<double*>* parameter_blocks, TemporaryLandmarks* temporary_marginal_landmarks,
    CalibrationParams* calibration_params, ViwlsProblem* margin_problem,
    int* num_margin_landmarks, int* num_margin_landmark_residuals,
    std::vector<generic::UniqueId>* marginalized_landmark_ids) {
  CHECK_NOTNULL(margin_kf_states);
  CHECK_NOTNULL(temporary_marginal_landmarks);
  CHECK_NOTNULL(parameter_blocks);
  CHECK_NOTNULL(margin_problem);
  CHECK_NOTNULL(marginalized_landmark_ids);
  CHECK_NOTNULL(num_margin_landmarks);
  CHECK_NOTNULL(num_margin_landmark_residuals);
  *num_margin_landmarks = 0;
  *num_margin_landmark_residuals = 0;
  // Collected per keyframe and cleared at the start of the next one; the ids are not passed on to
  // the caller.
  std::vector<ceres::ResidualBlockId> marginal_residual_ids;
  for (size_t i = 0; i < margin_kf_states->size(); ++i) {
    if (debug) LOG(INFO) << "State number: " << i;
    marginal_residual_ids.clear();
    // at() throws when there are more states than keyframes instead of reading past the end.
    AddMarginKeyframeLandmarkTerms(param, i, margin_keyframe_id_index_map, middle_keyframes.at(i),
                                   first_keyframe_id, middle_keyframes, debug, margin_kf_states,
                                   map, parameter_blocks, temporary_marginal_landmarks,
                                   calibration_params, &marginal_residual_ids, margin_problem,
                                   num_margin_landmarks, num_margin_landmark_residuals,
                                   marginalized_landmark_ids);
  }
  // The counter was reset to zero above but the container was not, so the container must arrive
  // empty. Two landmarks used whole and one split copy give 3 on both sides.
  CHECK_EQ(*num_margin_landmarks, temporary_marginal_landmarks->size());
  if (debug) {
    LOG(INFO) << "Num. landmarks / num. residuals: " << *num_margin_landmarks << "/"
              << *num_margin_landmark_residuals;
    LOG(INFO) << "Num. param blocks: " << parameter_blocks->size();
  }
}

// Ties a keyframe next to the run to the landmarks the run has registered. It creates no landmarks
// of its own, so it depends on AddMarginLandmarkTerms having filled the container.
void AddBoundaryLandmarkTerms(LandmarkParam param, const DPtr<Keyframe>& boundary_kf,
                              InertialState* kf_state, const IdMap<size_t>& keyframe_id_index_map,
                              const generic::UniqueId& first_keyframe_id,
                              std::vector<InertialState>* margin_kf_states,
                              map_structure::Map* map,
                              const TemporaryLandmarks& temporary_marginal_landmarks,
                              CalibrationParams* calibration_params, ViwlsProblem* problem,
                              std::vector<generic::UniqueId>* splitted_landmark_ids) {
  CHECK_NOTNULL(kf_state);
  CHECK_NOTNULL(margin_kf_states);
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(splitted_landmark_ids);
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(calibration_params);
  for (size_t camera_index = 0; camera_index < boundary_kf->GetNumCameras(); ++camera_index) {
    CameraCalibrationParams& camera_calib =
        *GetCameraCalibration(calibration_params, boundary_kf->GetCamera(camera_index).GetId());
    // Mutable because sigma weights are rescaled in the map. A weight of 1 becomes about 1.414, so
    // the information 1/sigma^2 drops to one half, and the two shares add up to the original. The
    // new weight is in place before the term reads it, and a second call for the same keyframe
    // would widen it again.
    map_structure::VisualConstraints& table = boundary_kf->GetVisualConstraints(camera_index);
    for (size_t index = 0; index < table.keypoints().size(); ++index) {
      const DPtr<PointLandmark>& landmark = table.GetPointLandmark(index);
      if (landmark.Get() == nullptr) continue;
      const auto held = temporary_marginal_landmarks.find(landmark.GetId());
      // Landmarks the run did not register keep their full weight and get no term here.
      if (held == temporary_marginal_landmarks.end()) continue;
      // The observation also constrains the kept landmark in the map: both copies share it.
      table.SetSigmaWeight(index, table.GetSigmaWeight(index) * 1.4142135623730951);
      // Recorded once per observation, so a landmark seen by two cameras of this keyframe appears
      // twice.
      splitted_landmark_ids->push_back(landmark.GetId());
      const DPtr<PointLandmark>& landmark_dptr = held->second;
      if (param == kEuclidean) {
        CHECK(!landmark_dptr->is_inverse_depth);
        AddEuclideanLandmarkTerm(boundary_kf, first_keyframe_id, camera_index, index,
                                 &camera_calib, kf_state->pose, landmark_dptr->G_point.data(),
                                 problem);
        continue;
      }
      const DPtr<Keyframe> base_keyframe = map->GetKeyframe(landmark_dptr->base_frame_id);
      // The map must give the position of the base keyframe in margin_kf_states, so a landmark
      // anchored outside the run is fatal here.
      CHECK_EQ(1ul, keyframe_id_index_map.count(base_keyframe.GetId()));
      const auto iterator = keyframe_id_index_map.find(base_keyframe.GetId());
      CHECK(iterator != keyframe_id_index_map.end());
      InertialState& base_state = (*margin_kf_states)[iterator->second];
      const BaseCamera base =
          BaseCameraOf(*landmark_dptr, base_keyframe, camera_index, calibration_params);
      // Uses the same landmark block and base state as the terms of the run. Through them the
      // boundary pose stays linked to the run once those variables are marginalised.
      AddInverseDepthLandmarkTerm(boundary_kf, base_keyframe, first_keyframe_id, camera_index,
                                  index, &camera_calib, kf_state->pose, base_state.pose,
                                  base.I_q_C, base.I_p_C, base.same_camera,
                                  landmark_dptr->inverse_depth_point.head<2>(),
                                  LandmarkParamSize(param),
                                  GetLandmarkParameterBlock(param, landmark_dptr), problem);
    }
  }
}

}  // namespace visual_inertial_optimization
