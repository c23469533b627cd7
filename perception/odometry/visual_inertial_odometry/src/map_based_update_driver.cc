/*
 * Turns the relocalisation of a camera frame against a map into an alignment between the map and
 * the odometry frame, and keeps that alignment under watch. A frame's result passes through status
 * checks, a first pose guess, an optional refinement and a comparison with earlier estimates
 * before the filter is updated from the map. The status moves between unset, initialise,
 * re-evaluate and aligned, and decides which of these steps run. Work is done on a copy of the
 * shared result, which is written back at the end. The mutex guards the filter and the shared
 * result and is taken in short sections, so helpers that lock it are called while it is free.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/map_based_update_driver.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "base/logging/logging.h"
#include "base/statistics/statistics.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/absolute_pose_toolbox.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"

namespace visual_inertial_odometry {

namespace {

using geometry_toolbox::TypedTransformation;
using Transformation = TypedTransformation<double>;

// Multiply degrees by this to get radians; the log lines and the tilt check divide by it to go
// back.
constexpr double kDegToRad = M_PI / 180.0;
// Two cameras' relocalised poses of one frame, and a new estimate against the alignment in use.
constexpr double kConsistencyPositionM = 0.3;
constexpr double kConsistencyRotationRad = 0.08726646259971647;  // 5 deg
// Candidates that may set the alignment together.
constexpr double kCandidatePositionM = 0.2;
constexpr double kCandidateRotationRad = 0.06981317007977318;  // 4 deg
constexpr double kMaxGravityMisalignmentDeg = 5.0;
// A second corrupted re-evaluation in a row sends the alignment back to initialisation.
constexpr int kMaxCorruptedFrames = 1;
// Serves both as the length of the candidate window and as the number of agreeing estimates needed
// to set the alignment.
constexpr size_t kMaxCandidates = 2;

// Initialise collects candidates until they agree, re-evaluate tests one new estimate against the
// alignment in the filter, and aligned goes on to the map update without storing a candidate.
constexpr int kStatusUnset = 0;
constexpr int kStatusInitialize = 1;
constexpr int kStatusReevaluate = 2;
constexpr int kStatusAligned = 3;

// While initialising, the driver stops before using the landmarks. Finished runs the alignment
// steps, and other values can at most pass the landmarks on to the initialiser.
constexpr int kInitializerInitializing = 1;
constexpr int kInitializerFinished = 2;

// Entry outcomes of the relocalisation record.
constexpr int kLocalizationCorrupted = 2;
// The test is "at least this value", so higher outcomes count as success too.
constexpr int kLocalizationSucceeded = 3;

// Reads the live filter state, so the caller must hold the mutex.
Transformation StateAlignment(const VisualInertialFilter& filter) {
  const engine_data::TarnelTVioState& alignment = filter.vio_state().tarnel_T_vio;
  return Transformation(alignment.orientation, alignment.position);
}

// Inliers that have a landmark column (the sizes are checked later).
int CountInliers(const map_transport::StructureBasedRelocalizationData::CameraData& cam_data) {
  // The shorter length bounds the count: with 5 flags and 4 landmark columns the fifth flag is
  // ignored. The debug copy applies the same rule, so its matrix has exactly as many columns as it
  // fills.
  const size_t n =
      std::min(cam_data.inlier.size(), static_cast<size_t>(cam_data.G_p_landmarks.cols()));
  return static_cast<int>(std::count(cam_data.inlier.begin(), cam_data.inlier.begin() + n, 1));
}

}  // namespace

MapBasedUpdateDriver::MapBasedUpdateDriver(MapBasedUpdateContext context)
    : context_(std::move(context)) {
  // These members are used later without a test. debug_data and add_structure_landmarks are
  // optional and are tested where they are used.
  CHECK(context_.mutex != nullptr) << "'mutex' Must be non NULL";
  CHECK(context_.filter != nullptr) << "'filter' Must be non NULL";
  CHECK(context_.localization_result != nullptr) << "'localization_result' Must be non NULL";
  CHECK(context_.initializer_status);
  CHECK(context_.filter_was_reset);
  CHECK(context_.handle_map_update_result);
  CHECK(context_.map_update_succeeded);
}

void MapBasedUpdateDriver::ProcessStructureBasedRelocalization(
    const std::shared_ptr<const Data>& relocalization_data) {
  CHECK(relocalization_data);
  const Data& data = *relocalization_data;
  engine_data::LocalizationResult status;
  {
    // The lock covers just the copy, because VerifyLocalizationStatus takes the same mutex itself.
    generic::MutexLock lock(context_.mutex);
    status = *context_.localization_result;
  }
  // The later steps look up the filter's clone of this frame by this id.
  status.keyframe_id = data.measurements_id;
  VerifyLocalizationStatus(data, &status);

  generic::MutexLock lock(context_.mutex);
  *context_.localization_result = status;
  // Once aligned, the old candidates have done their work; clearing them makes a later
  // initialisation gather new ones.
  if (status.status == kStatusAligned) {
    context_.localization_result->candidates.clear();
  } else {
    // Without a confirmed alignment the map points held by the filter must not be used further.
    context_.filter->ClearMapPoints();
  }
}

void MapBasedUpdateDriver::VerifyLocalizationStatus(const Data& data,
                                                    engine_data::LocalizationResult* status) {
  // Returning here also guarantees a first camera entry to the later code that reads its
  // timestamp.
  if (data.camera_data.empty()) {
    status->status = kStatusInitialize;
    return;
  }
  const int num_valid = static_cast<int>(
      std::count_if(data.camera_data.begin(), data.camera_data.end(),
                    [](const Data::CameraData& c) { return c.has_valid_G_T_I_ransac; }));
  // Remembered before the status changes, so that a status chosen just below is not chosen again
  // by the map switch.
  const bool was_set = status->status != kStatusUnset;
  if (!was_set) {
    // A frame without a RANSAC pose cannot start the process, so the status stays unset.
    if (num_valid == 0) return;
    generic::MutexLock lock(context_.mutex);
    status->status = context_.filter_was_reset() ? kStatusInitialize : kStatusReevaluate;
  }
  // A query that localised against no map names none: it is a failure (handled below), not a
  // switch, and must not throw away the alignment to the map being tracked.
  if (data.map_id.IsValid()) {
    // Before the first filter reset, a switch while aligned leads to re-evaluation; after a reset
    // it leads to initialisation.
    if (data.map_id != status->map_id) {
      LOG(WARNING) << "Switching to track map: " << data.map_id;
      // Until the filter is first reset every map of the session was built from this run and
      // shares its frame: the alignment in use is re-evaluated against the new map (two misses
      // still start it afresh), not replaced by two single-frame estimates a few cm apart.
      if (was_set) {
        generic::MutexLock lock(context_.mutex);
        status->status = context_.filter_was_reset() ? kStatusInitialize : kStatusReevaluate;
      }
    }
    status->map_id = data.map_id;
    status->tag = data.map_update_count;
  }
  // Cleared ahead of the returns below, so that a frame that stops early does not carry the pose
  // of an earlier one.
  status->has_relocalized_pose = false;

  std::vector<size_t> succeeded;
  int num_landmarks = 0;
  int num_inliers = 0;
  for (size_t i = 0; i < data.camera_data.size(); ++i) {
    const Data::CameraData& cam_data = data.camera_data[i];
    if (!cam_data.has_valid_G_T_I_ransac) continue;
    // One corrupted camera stops the whole frame, even if the other camera succeeded. Leaving the
    // aligned status also makes the caller clear the filter's map points.
    if (cam_data.status == kLocalizationCorrupted) {
      LOG(WARNING) << "Localization reported corrupted state. Forcing re-evaluation of "
                      "tarnel_T_vio at the next successful loop-closure, and dropping current "
                      "map based landmarks used in VIO.";
      if (status->status == kStatusAligned) status->status = kStatusReevaluate;
      return;
    }
    if (cam_data.status >= kLocalizationSucceeded) {
      succeeded.push_back(i);
      num_landmarks += static_cast<int>(cam_data.G_p_landmarks.cols());
      num_inliers += CountInliers(cam_data);
    }
  }
  if (succeeded.empty()) {
    LOG(INFO) << "Not processing structure matches since all localizations failed.";
    // The alignment is kept but no longer taken for granted: the next successful frame has to
    // agree with it first.
    if (status->status == kStatusAligned) status->status = kStatusReevaluate;
    return;
  }

  int initializer_status = 0;
  {
    generic::MutexLock lock(context_.mutex);
    initializer_status = context_.initializer_status();
  }
  // The status is left as it is, so an alignment state set earlier survives this wait.
  if (initializer_status == kInitializerInitializing) return;

  if (data.ecef_T_tarnel) {
    status->has_relocalized_pose = true;
    status->relocalized_pose = *data.ecef_T_tarnel;
  }

  if (context_.debug_data != nullptr) {
    {
      generic::MutexLock lock(context_.mutex);
      // Sized for all succeeded cameras together. With 40 and 30 landmarks there are 70 columns,
      // and the second camera starts at column 40.
      context_.debug_data->relocalization_landmarks.resize(3, num_landmarks);
      context_.debug_data->inlier_landmarks.resize(3, num_inliers);
    }
    Eigen::Index landmark_column = 0;
    Eigen::Index inlier_column = 0;
    // Must walk the same list the column counts were summed over, or the blocks would not fit the
    // matrices.
    for (size_t i : succeeded) {
      const Data::CameraData& cam_data = data.camera_data[i];
      generic::MutexLock lock(context_.mutex);
      engine_data::VioDebugData* debug = context_.debug_data;
      debug->relocalization_landmarks.middleCols(landmark_column, cam_data.G_p_landmarks.cols()) =
          cam_data.G_p_landmarks;
      landmark_column += cam_data.G_p_landmarks.cols();
      for (size_t j = 0; j < cam_data.inlier.size(); ++j) {
        if (cam_data.inlier[j] != 1 ||
            static_cast<Eigen::Index>(j) >= cam_data.G_p_landmarks.cols()) {
          continue;
        }
        debug->inlier_landmarks.col(inlier_column++) =
            cam_data.G_p_landmarks.col(static_cast<Eigen::Index>(j));
      }
    }
  }

  // Checks all cameras, including those that did not succeed, before the alignment steps or the
  // initialiser use the data.
  for (const Data::CameraData& cam_data : data.camera_data) {
    map_transport::CheckCameraDataSizes(cam_data);
  }

  if (initializer_status == kInitializerFinished) {
    VerifyLoopClosureLandmarks(data, status);
  } else if (context_.use_structure_based_initialization && context_.add_structure_landmarks) {
    generic::MutexLock lock(context_.mutex);
    context_.add_structure_landmarks(data);
  }
}

// Finds the rolling-shutter motion recorded for one camera at the given keyframe. Null means the
// camera has no table or the frame is not in it, and the pose refinement then gets no integrator
// for that camera. The tables belong to the filter, so the caller must hold the mutex.
std::shared_ptr<const rolling_shutter_pose_integrator::RollingShutterPoseIntegrator>
MapBasedUpdateDriver::RelocalizedFrameIntegrator(int camera,
                                                 const generic::UniqueId& keyframe_id) const {
  const std::vector<RollingShutterPoseIntegratorMap>& tables = context_.filter->PoseIntegrators();
  // The negative test comes first, since the cast would turn -1 into a huge index.
  if (camera < 0 || static_cast<size_t>(camera) >= tables.size()) return nullptr;
  const auto found = tables[static_cast<size_t>(camera)].find(keyframe_id);
  if (found == tables[static_cast<size_t>(camera)].end()) return nullptr;
  return found->second;
}

// What one relocalisation says about the map-from-IMU pose, from the first guess to the refined
// estimate.
struct MapBasedUpdateDriver::AlignmentEstimate {
  // The filter's cameras when the relocalised frame is read.
  TransformationList extrinsics;
  // Indexed by filter camera, unlike camera_parameters below, which holds just the cameras that
  // take part in the estimate.
  std::vector<Eigen::VectorXd> intrinsics;
  size_t num_valid_ransac = 0;
  // The camera whose extrinsic ties map-from-camera to map-from-IMU.
  size_t o = 0;
  Transformation tarnel_T_I;
  Transformation extrinsic;
  // The cameras of the pose refinement and their rig transforms from the first of them.
  std::vector<Eigen::VectorXd> camera_parameters;
  // Entry 0 is the identity. With two cameras, entry 1 takes points from the second camera's frame
  // to the first's.
  TransformationList rig;
  bool cameras_consistent = true;
  // Equals tarnel_T_I * extrinsic; a step that changes one of the poses has to update the other.
  Transformation tarnel_T_C;
  // Filled by the refinement. It stays zero for a frame that begins aligned, but such a frame
  // never reaches the code that hands it to the filter.
  Eigen::Matrix<double, 6, 6> P_pose = Eigen::Matrix<double, 6, 6>::Zero();
};

// Runs one relocalised frame through the alignment steps, stopping at the first that fails. Such a
// stop means no map update for this frame, and the status holds whatever the failing step left in
// it.
void MapBasedUpdateDriver::VerifyLoopClosureLandmarks(const Data& structure_matches,
                                                      engine_data::LocalizationResult* status) {
  AlignmentEstimate estimate;
  if (!ReadRelocalizedFrameCameras(*status, &estimate)) return;
  if (!InitialEstimate(structure_matches, &estimate)) return;
  const int status_before_refinement = status->status;
  // An aligned frame whose cameras agree skips the refinement. If they disagree, an aligned frame
  // goes in just to have the cameras compared again.
  if (status->status != kStatusAligned || !estimate.cameras_consistent) {
    if (!RefineEstimate(structure_matches, status, &estimate)) return;
  }
  bool alignment_just_reset = false;
  if (!UpdateAlignment(estimate, status_before_refinement, status, &alignment_just_reset)) return;

  // R(2, 2) is the cosine of the angle between the two z axes: 0.995 gives about 5.7 degrees, over
  // the limit. Rounding can push it slightly past 1, where acos returns NaN and the comparison
  // below would be false, hence the clamp.
  const double tilt_deg =
      std::acos(std::max(-1.0, std::min(1.0, status->tarnel_T_vio.R()(2, 2)))) / kDegToRad;
  if (tilt_deg > kMaxGravityMisalignmentDeg) {
    LOG(WARNING) << "Corrupted tarnel_T_vio since it violates gravity "
                 << "alignment threshold: " << tilt_deg;
    status->status = kStatusInitialize;
    return;
  }

  // A frame that has just set the alignment counts as a success and skips the map update through
  // the short circuit.
  const bool success = alignment_just_reset || PerformMapBasedUpdate(structure_matches, status);
  // Taken after PerformMapBasedUpdate has returned, as that method locks the same mutex.
  generic::MutexLock lock(context_.mutex);
  // The callback hears of successes and failures alike, and its answer decides whether the
  // alignment must be re-evaluated.
  if (context_.handle_map_update_result(success)) status->status = kStatusReevaluate;
  if (status->status == kStatusReevaluate || status->status == kStatusAligned) {
    status->last_relocalization_timestamp = structure_matches.camera_data[0].timestamp;
  }
}

bool MapBasedUpdateDriver::ReadRelocalizedFrameCameras(
    const engine_data::LocalizationResult& status, AlignmentEstimate* estimate) {
  // One lock covers the clone lookup and the camera copies, so extrinsics and intrinsics come from
  // the same filter state.
  generic::MutexLock lock(context_.mutex);
  if (context_.debug_data != nullptr) context_.debug_data->G_map_points.resize(3, 0);
  Eigen::Vector4d I_q_G;
  Eigen::Vector3d G_p_I;
  int clone_index = -1;
  // Used here as a test that the frame is still in the window. The pose is read again in
  // UpdateAlignment, because the lock is released in between.
  if (!context_.filter->GetClonePose(status.keyframe_id, &I_q_G, &G_p_I, &clone_index)) {
    statistics::StatsCollector("LC_VIO_clone_not_in_window").IncrementOne();
    return false;
  }
  const engine_data::VioState& state = context_.filter->vio_state();
  for (int i = 0; i < context_.num_cameras; ++i) {
    estimate->extrinsics.push_back(state.GetCameraImuTransformation(i));
    estimate->intrinsics.push_back(
        state.camera_intrinsics.camera_intrinsics.at(static_cast<size_t>(i)));
  }
  return true;
}

bool MapBasedUpdateDriver::InitialEstimate(const Data& structure_matches,
                                           AlignmentEstimate* estimate) const {
  CHECK(structure_matches.camera_data.size() <= 2u)
      << "Currently, VIO supports at most two cameras.";
  // With a single configured camera, further entries are ignored, since there are no extrinsics
  // for them.
  const size_t num_considered =
      context_.num_cameras == 1 ? 1u : structure_matches.camera_data.size();
  std::vector<size_t> valid;
  size_t total_matches = 0;
  for (size_t i = 0; i < num_considered; ++i) {
    if (!structure_matches.camera_data[i].has_valid_G_T_I_ransac) continue;
    valid.push_back(i);
    // Counts all inlier flags, set or not, so the total is zero only when the valid cameras have
    // no matches at all.
    total_matches += structure_matches.camera_data[i].inlier.size();
  }
  if (valid.empty() || total_matches == 0) return false;
  estimate->num_valid_ransac = valid.size();

  const TransformationList& extrinsics = estimate->extrinsics;
  const std::vector<Eigen::VectorXd>& intrinsics = estimate->intrinsics;
  // If camera 1 alone has a pose, o is 1 and extrinsic and intrinsics come from camera 1, while
  // the rig still starts with the identity.
  estimate->o = valid[0];
  estimate->tarnel_T_I = structure_matches.camera_data[estimate->o].G_T_I_ransac;
  estimate->extrinsic = extrinsics.at(estimate->o);
  estimate->camera_parameters = {intrinsics.at(estimate->o)};
  estimate->rig = {Transformation()};
  estimate->cameras_consistent = true;
  if (estimate->num_valid_ransac == 2) {
    estimate->o = 0;
    const Transformation& G_T_I_0 = structure_matches.camera_data[0].G_T_I_ransac;
    const Transformation& G_T_I_1 = structure_matches.camera_data[1].G_T_I_ransac;
    // Disagreement does not reject the frame yet: raw RANSAC poses can be rough, so RefineEstimate
    // compares the cameras again after refining each.
    estimate->cameras_consistent = geometry_toolbox::AreTwoTransformationsClose(
        G_T_I_0, G_T_I_1, kConsistencyPositionM, kConsistencyRotationRad, /*verbose=*/true);
    // Starts halfway between the two poses: if their positions are 0.10 m apart, the guess lies
    // 0.05 m from both.
    estimate->tarnel_T_I = geometry_toolbox::InterpolateTransformation(G_T_I_0, G_T_I_1, 0.5);
    estimate->extrinsic = extrinsics.at(0);
    estimate->camera_parameters = {intrinsics.at(0), intrinsics.at(1)};
    // Going from camera 1 to the IMU and then into camera 0 cancels the IMU frame, leaving the
    // fixed offset between the cameras.
    estimate->rig = {Transformation(), extrinsics.at(0).Inverse() * extrinsics.at(1)};
  }
  estimate->tarnel_T_C = estimate->tarnel_T_I * estimate->extrinsic;
  return true;
}

bool MapBasedUpdateDriver::RefineEstimate(const Data& structure_matches,
                                          engine_data::LocalizationResult* status,
                                          AlignmentEstimate* estimate) {
  Eigen::Matrix3Xd G_p_inliers;
  std::vector<Eigen::Matrix2Xd> C_p_inliers_d;
  std::vector<Eigen::Matrix2Xd> z_p_inliers_d;
  std::vector<std::vector<int>> landmark_indices;
  // Landmarks of all cameras share one matrix, and landmark_indices tells for each camera which
  // column a measurement belongs to.
  map_transport::CollectRansacInliers(structure_matches, &G_p_inliers, &C_p_inliers_d,
                                      &z_p_inliers_d, &landmark_indices);
  const size_t num_valid_ransac = estimate->num_valid_ransac;
  const std::vector<Eigen::VectorXd>& intrinsics_vector_d = estimate->camera_parameters;
  // The per-camera lists are indexed together below, so their lengths must equal the number of
  // cameras InitialEstimate accepted.
  CHECK(z_p_inliers_d.size() == num_valid_ransac);
  CHECK(C_p_inliers_d.size() == num_valid_ransac);
  CHECK(intrinsics_vector_d.size() == num_valid_ransac);

  if (!estimate->cameras_consistent) {
    CHECK(num_valid_ransac == 2u);
    // On failure the frame is dropped with its status unchanged. On success the separately refined
    // poses are discarded, and the work continues from the midpoint.
    if (!CamerasAgreeOnceRefined(structure_matches, *status, G_p_inliers, z_p_inliers_d,
                                 landmark_indices, *estimate)) {
      return false;
    }
  }
  // An aligned frame came here for the camera comparison alone and keeps its unrefined estimate.
  if (status->status == kStatusAligned) return true;

  // Taken after CamerasAgreeOnceRefined, which locks the mutex itself, and held through the solve
  // that uses the filter's integrators.
  generic::MutexLock lock(context_.mutex);
  AbsolutePoseProblem problem;
  problem.G_p_l = G_p_inliers;
  problem.measurements = z_p_inliers_d;
  problem.landmark_indices = landmark_indices;
  problem.C_T_Ci = estimate->rig;
  problem.camera_parameters = estimate->camera_parameters;
  // The rolling-shutter motion of each camera in the problem (camera o alone, or 0 and 1).
  const size_t first_camera = num_valid_ransac == 2 ? 0u : estimate->o;
  for (size_t k = 0; k < problem.measurements.size(); ++k) {
    const int camera = static_cast<int>(first_camera + k);
    auto integrator = RelocalizedFrameIntegrator(camera, status->keyframe_id);
    if (integrator == nullptr) continue;
    // Both lists stay empty if no camera has an integrator. Resizing again to the same length
    // keeps the entry of the first camera, and a camera without one keeps a null pointer.
    problem.rolling_shutter_integrators.resize(problem.measurements.size());
    problem.rolling_shutter_reference.resize(problem.measurements.size());
    problem.rolling_shutter_integrators[k] = std::move(integrator);
    problem.rolling_shutter_reference[k] = estimate->extrinsics.at(static_cast<size_t>(camera));
  }
  Transformation refined;
  if (!RefineAbsolutePose(problem, estimate->tarnel_T_C, context_.pixel_sigma_sbr_6dof,
                          &estimate->P_pose, &refined)) {
    LOG(WARNING) << "Refinement of initial tarnel_T_vio failed.";
    status->status = kStatusInitialize;
    return false;
  }
  double position_change = 0.0;
  double rotation_change = 0.0;
  geometry_toolbox::ErrorBetweenTwoTransformation(estimate->tarnel_T_C, refined, &position_change,
                                                  &rotation_change);
  LOG(INFO) << "Refined tarnel_T_C from: " << estimate->tarnel_T_C << "\n"
            << "to: " << refined << "\n"
            << "rotation change: " << rotation_change / kDegToRad
            << "(deg), position change: " << position_change << "(m).";
  estimate->tarnel_T_C = refined;
  // The candidate alignment is built from the IMU pose, so the refined camera pose is carried back
  // through the same extrinsic.
  estimate->tarnel_T_I = refined * estimate->extrinsic.Inverse();
  return true;
}

// Refines the pose of each camera on its own, starting from its own RANSAC result, and compares
// the two IMU poses. A failed refinement counts as disagreement. The fixed indices 0 and 1 require
// that both cameras have a valid pose, which the caller checks.
bool MapBasedUpdateDriver::CamerasAgreeOnceRefined(
    const Data& structure_matches, const engine_data::LocalizationResult& status,
    const Eigen::Matrix3Xd& G_p_inliers, const std::vector<Eigen::Matrix2Xd>& z_p_inliers,
    const std::vector<std::vector<int>>& landmark_indices,
    const AlignmentEstimate& estimate) const {
  generic::MutexLock lock(context_.mutex);
  Transformation refined_G_T_I[2];
  for (size_t j = 0; j < 2; ++j) {
    const Transformation& extrinsic_j = estimate.extrinsics.at(j);
    Eigen::Matrix<double, 6, 6> P_j;
    Transformation G_T_C_j;
    if (!RefineAbsolutePoseSingleCamera(
            z_p_inliers[j], G_p_inliers, Transformation(), landmark_indices[j],
            structure_matches.camera_data[j].G_T_I_ransac * extrinsic_j,
            estimate.intrinsics.at(j), context_.pixel_sigma_sbr_6dof, &P_j, &G_T_C_j,
            RelocalizedFrameIntegrator(static_cast<int>(j), status.keyframe_id), extrinsic_j)) {
      LOG(WARNING) << "MLE refinement fails.";
      return false;
    }
    // The cameras sit at different places on the rig, so their poses can be compared only after
    // both are turned into IMU poses.
    refined_G_T_I[j] = G_T_C_j * extrinsic_j.Inverse();
  }
  if (!geometry_toolbox::AreTwoTransformationsClose(refined_G_T_I[0], refined_G_T_I[1],
                                                    kConsistencyPositionM,
                                                    kConsistencyRotationRad, true)) {
    LOG(INFO) << "MLE refined tarnel_T_I for two camera are still inconsistent: "
              << "1) " << refined_G_T_I[0] << "\n"
              << "2) " << refined_G_T_I[1] << "\n";
    LOG(INFO) << "Return without using current LC-results";
    return false;
  }
  return true;
}

bool MapBasedUpdateDriver::UpdateAlignment(const AlignmentEstimate& estimate,
                                           int status_before_refinement,
                                           engine_data::LocalizationResult* status,
                                           bool* alignment_just_reset) {
  // Held to the end, so that clone_index still names the same clone when the alignment is
  // initialised.
  generic::MutexLock lock(context_.mutex);
  Eigen::Vector4d I_q_G;
  Eigen::Vector3d G_p_I;
  int clone_index = -1;
  if (!context_.filter->GetClonePose(status->keyframe_id, &I_q_G, &G_p_I, &clone_index)) {
    LOG(ERROR) << "Abort processing structure matches since keyframe " << status->keyframe_id
               << " left vio window.";
    statistics::StatsCollector("LC-VIO_clone_not_in_window").IncrementOne();
    return false;
  }
  // The clone stores the rotation from the odometry frame to the IMU, so the quaternion is
  // inverted to match a pose that maps IMU points into the odometry frame.
  const Transformation vio_T_I(geometry_toolbox::QuaternionInverse(I_q_G), G_p_I);
  // Composes map-from-IMU with IMU-from-odometry. Without rotation, an IMU at x = 12 in the map
  // and x = 2 in the odometry frame gives an alignment of x = 10.
  const Transformation candidate = estimate.tarnel_T_I * vio_T_I.Inverse();

  // Uses a sliding window: the oldest of two candidates leaves before the new one enters. Frames
  // that began aligned add none.
  if (status_before_refinement != kStatusAligned) {
    if (status->candidates.size() >= kMaxCandidates) status->candidates.pop_front();
    status->candidates.push_back(candidate);
  }

  if (status->status == kStatusReevaluate) {
    const Transformation current = StateAlignment(*context_.filter);
    if (geometry_toolbox::AreTwoTransformationsClose(current, candidate, kConsistencyPositionM,
                                                     kConsistencyRotationRad, true)) {
      status->num_corrupted_frames = 0;
      status->status = kStatusAligned;
    } else {
      LOG(INFO) << "Accumulate corrupted tarnel_to_vio frames due to large "
                << "errors: position error upper bound " << kConsistencyPositionM
                << "(m), rotation error upper bound " << kConsistencyRotationRad / kDegToRad
                << "(deg).";
      ++status->num_corrupted_frames;
      status->inconsistency_event.occurred = true;
      // The event carries the limits that were applied, not the measured differences.
      status->inconsistency_event.position_error = kConsistencyPositionM;
      status->inconsistency_event.rotation_error = kConsistencyRotationRad;
      // The first miss makes the count 1 and ends the frame. A second in a row makes it 2 and
      // falls through to initialisation in this same call, where the candidates of both misses may
      // already agree.
      if (status->num_corrupted_frames <= kMaxCorruptedFrames) return false;
      status->status = kStatusInitialize;
    }
  }

  if (status->status == kStatusInitialize) {
    if (status->candidates.size() < kMaxCandidates) {
      LOG(INFO) << kMaxCandidates
                << " consistent Tarnel to VIO transformation from MLE are required to "
                   "initialize this variable in VIO. Current value is "
                << status->candidates.size();
      return false;
    }
    // Older candidates are compared with the newest, as it belongs to the frame whose pose will
    // set the alignment.
    const Transformation& newest = status->candidates.back();
    bool all_agree = true;
    for (size_t i = 0; i + 1 < status->candidates.size(); ++i) {
      if (!geometry_toolbox::AreTwoTransformationsClose(
              status->candidates[i], newest, kCandidatePositionM, kCandidateRotationRad, true)) {
        all_agree = false;
        break;
      }
    }
    if (!all_agree) {
      LOG(INFO) << "Failed to obtain consistent Tarnel to VIO transformation, waiting.";
      // Dropping the oldest keeps the newest for comparison with the next frame, so one outlier
      // does not block the start for good.
      status->candidates.pop_front();
      return false;
    }
    // The filter receives the newest frame's refined camera pose and its covariance, not an
    // average of the candidates. The clone and camera indices tell it what that pose belongs to.
    context_.filter->InitializeMapAlignment(estimate.tarnel_T_C, estimate.P_pose, clone_index,
                                            static_cast<int>(estimate.o));
    // Copied before the record is overwritten below, so that the event can report how far the
    // alignment moved.
    const Transformation previous = status->tarnel_T_vio;
    // Read back from the filter, so the record holds the value the filter actually uses.
    const Transformation aligned = StateAlignment(*context_.filter);
    LOG(WARNING) << "(Re-)setting tarnel_T_vio: " << aligned;
    double position_change = 0.0;
    double rotation_change = 0.0;
    geometry_toolbox::ErrorBetweenTwoTransformation(previous, aligned, &position_change,
                                                    &rotation_change);
    status->alignment_reset_event.occurred = true;
    status->alignment_reset_event.position_change = position_change;
    status->alignment_reset_event.rotation_change = rotation_change;
    status->tarnel_T_vio = aligned;
    status->has_tarnel_T_vio = true;
    status->status = kStatusAligned;
    *alignment_just_reset = true;
  }
  return true;
}

bool MapBasedUpdateDriver::PerformMapBasedUpdate(const Data& data,
                                                 engine_data::LocalizationResult* status) {
  {
    generic::MutexLock lock(context_.mutex);
    context_.filter->MapBasedUpdate(data);
    // The update can shift the alignment in the state, so the record is refreshed; the tilt check
    // sees this value at the next frame.
    status->tarnel_T_vio = StateAlignment(*context_.filter);
  }
  if (context_.debug_data != nullptr) {
    generic::MutexLock lock(context_.mutex);
    context_.filter->GetMapPoints(&context_.debug_data->G_map_points);
    context_.filter->GetUsedMapPoints(&context_.debug_data->used_map_points);
  }
  generic::MutexLock lock(context_.mutex);
  // The callback judges success from the number of bundles, the number used and the features used
  // in the relocalised frame. All three come from the MapBasedUpdate call above.
  return context_.map_update_succeeded(context_.filter->num_last_map_based_bundles(),
                                       context_.filter->num_last_map_based_used(),
                                       context_.filter->used_features_of_relocalized_frame());
}

}  // namespace visual_inertial_odometry
