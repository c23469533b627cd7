// The visual passes of the problem formulation (declared in problem_formulation.h), apart from
// the rest so that the term headers stay out of one large unit.

#include <cmath>

#include <ceres/problem.h>

#include "base/commandlineflags/commandlineflags.h"
#include "base/generic/map_util.h"
#include "base/logging/logging.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/photometric_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/visual_residual_blocks.h"

// Adds the visual residual blocks of one keyframe to the Ceres problem, in two kinds: reprojection
// terms, which compare a keypoint with its projected landmark, and photometric terms, which
// compare small image patches. The first pass filters the observations of each camera and hands
// the survivors one by one to AddVisualErrorTerm, which picks the inverse-depth or the plain form.
// The photometric pass does its own filtering and building. Both read poses and calibration from
// the StateBuffers, whose entries must exist beforehand, and both append to the same list of
// residual ids and the same counter.
DECLARE_double(VIWLS_keypoint_pixel_sigma);

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;

// Intensity noise given to each photometric term next to the pixel sigma. Unlike the pixel sigma
// it is no flag and takes no keypoint weight.
constexpr double kPhotometricIntensitySigma = 20.0;

// The weight of the keypoint counts only when the map has marginalized keyframes and the problem
// type is the marginalized one. With the flag at 2 and a weight of 1.5 the result is then 3; if
// either condition fails it is 2.
double VisualSigma(const map_structure::Map& map, const WlsOptions& wls_options,
                   const map_structure::VisualConstraints& table, size_t keypoint_index) {
  double sigma = FLAGS_VIWLS_keypoint_pixel_sigma;
  if (map.GetNumMarginalizedKeyframes() != 0 &&
      wls_options.viwls_problem_type == kMarginalizedViwls) {
    sigma *= table.GetSigmaWeight(keypoint_index);
  }
  return sigma;
}

// Residency is tested first because the later tests dereference the landmark. The count covers all
// incoming constraints of the landmark, not just those of the keyframe at hand, and the limit is
// inclusive: with a minimum of 3, three observations pass and two do not.
bool HasEnoughObservations(const DPtr<PointLandmark>& landmark,
                           const MapLandmarkConfig& map_landmark_config) {
  return landmark.IsResident() && landmark->is_valid &&
         landmark->incoming_visual_constraints.size() >=
             map_landmark_config.min_landmark_observations;
}

// A camera without a table gives null, not a failure. The pointer is borrowed from
// distortion_tables, which must stay alive and unchanged for as long as anything holds it.
const geometry_toolbox::DistortionLUTBase* DistortionTableOf(
    const DistortionTables& distortion_tables, const generic::UniqueId& camera_id) {
  auto it = distortion_tables.find(camera_id);
  return it == distortion_tables.end() ? nullptr : it->second.get();
}

// The camera's pinhole part, for the base pixel of a photometric patch.
class PinholePartProjector : public bundle_error_terms::PhotometricBaseProjector {
 public:
  // Copies the parameters, so the projector keeps the values it was built with even while a solver
  // moves the intrinsics.
  explicit PinholePartProjector(const Eigen::Vector4d& pinhole) : p_(pinhole) {}
  // Scales, then shifts to the centre. With p_ = (400, 400, 320, 240), d = (0.1, -0.05) gives the
  // pixel (360, 220). There is no failing input, hence the constant true.
  bool DistortedNormalizedToPixel(const Eigen::Vector2d& d, Eigen::Vector2d* pixel) const override {
    *pixel = Eigen::Vector2d(p_(0) * d(0) + p_(2), p_(1) * d(1) + p_(3));
    return true;
  }
  // Exact inverse of the method above: with the same numbers, (360, 220) goes back to (0.1,
  // -0.05). It divides by the first two entries of p_, which must not be zero.
  bool PixelToDistortedNormalized(const Eigen::Vector2d& pixel,
                                  Eigen::Vector2d* d) const override {
    *d = Eigen::Vector2d((pixel(0) - p_(2)) / p_(0), (pixel(1) - p_(3)) / p_(1));
    return true;
  }

 private:
  // Order: scale in x, scale in y, centre x, centre y.
  Eigen::Vector4d p_;
};

// Returns a shared owner of one image of the record, so the image outlives the keyframe's own hold
// on it. The photometric pass uses index 0 as the intensity image and 1 and 2 as its x and y
// gradients. The cast is unchecked at run time, so whoever fills the record must store images of
// exactly this type.
std::shared_ptr<const bundle_error_terms::PhotometricImage> ImageOf(const Keyframe& keyframe,
                                                                     int index) {
  CHECK(keyframe.photometric_data != nullptr) << "The keyframe has no photometric record.";
  auto image = std::static_pointer_cast<const bundle_error_terms::PhotometricImage>(
      keyframe.photometric_data->images[index]);
  CHECK(image != nullptr) << "The keyframe's photometric record lacks image " << index << ".";
  return image;
}

// The bounds are strict: x = 5 is outside and x = 5.5 is inside. A NaN coordinate fails the
// comparisons and so counts as outside. The limits are fixed numbers, not read from the camera or
// the image.
bool InsidePhotometricBorder(const Eigen::Vector2d& keypoint) {
  return keypoint(0) > 5 && keypoint(0) < 635 && keypoint(1) > 5 && keypoint(1) < 475;
}

// Lays the fixed pattern around the centre without rotating or scaling it. Since each patch uses
// the same pattern, entry j of two patches belongs to the same offset and the patches can be
// subtracted directly.
bundle_error_terms::PhotometricPatch SamplePatchAt(
    const bundle_error_terms::PhotometricImage& image, const Eigen::Vector2d& center) {
  double xs[bundle_error_terms::kPhotometricPatchSize];
  double ys[bundle_error_terms::kPhotometricPatchSize];
  for (int j = 0; j < bundle_error_terms::kPhotometricPatchSize; ++j) {
    xs[j] = center(0) + kPhotometricPatternX[j];
    ys[j] = center(1) + kPhotometricPatternY[j];
  }
  bundle_error_terms::PhotometricPatch patch;
  bundle_error_terms::SamplePhotometricPatch(image, xs, ys, patch.data());
  return patch;
}

// Keeps the first two components only and widens them to double for the cost terms.
Eigen::Vector2d KeypointOf(const map_structure::VisualConstraints& table, size_t index) {
  return table.GetKeypoint(index).head<2>().cast<double>();
}

}  // namespace

// Covers every camera of the keyframe in one call. The observation filter lives here, so direct
// callers of AddVisualErrorTerm have to do their own.
void AddVisualErrorTermsOfKeyframe(const generic::UniqueId& keyframe_id,
                                   const TrajectoryPair& trajectory,
                                   const WlsOptions& wls_options,
                                   const MapLandmarkConfig& map_landmark_config,
                                   const DistortionTables& distortion_tables,
                                   map_structure::Map* map, const IdSet& skip_landmarks,
                                   bool fail_on_missing_inv_depth_base_keyframe,
                                   StateBuffers* state_buffers_ptr, ViwlsProblem* problem,
                                   uint64_t* num_added_visual_cost_terms) {
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(num_added_visual_cost_terms);
  const DPtr<Keyframe> keyframe = map->GetKeyframe(keyframe_id);
  for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
    // Looked up once per camera, as all its observations share the table. A null result is passed
    // on as it is.
    const geometry_toolbox::DistortionLUTBase* distortion_table =
        DistortionTableOf(distortion_tables, keyframe->GetCamera(c).GetId());
    for (const auto& observation : keyframe->GetVisualConstraints(c)) {
      const DPtr<PointLandmark>& landmark = observation.GetLandmark();
      // Landmarks in skip_landmarks get no term here, however well they are observed.
      if (!HasEnoughObservations(landmark, map_landmark_config) ||
          skip_landmarks.count(landmark.GetId()) != 0) {
        continue;
      }
      // The index is a row in the table of camera c, so the two must travel together.
      AddVisualErrorTerm(keyframe, c, observation.index(), trajectory, wls_options,
                         map_landmark_config, distortion_table,
                         fail_on_missing_inv_depth_base_keyframe, map, state_buffers_ptr, problem,
                         num_added_visual_cost_terms);
    }
  }
}

// Builds one term for one row of the keyframe's table. The sole way out without a term is an
// inverse-depth landmark whose base keyframe is not resident; missing states or calibration are
// fatal.
void AddVisualErrorTerm(const DPtr<Keyframe>& curr_keyframe, size_t camera_index,
                        size_t keypoint_index, const TrajectoryPair& trajectory,
                        const WlsOptions& wls_options,
                        const MapLandmarkConfig& map_landmark_config,
                        const geometry_toolbox::DistortionLUTBase* distortion_table,
                        bool fail_on_missing_inv_depth_base_keyframe, map_structure::Map* map_ptr,
                        StateBuffers* state_buffers_ptr, ViwlsProblem* problem,
                        uint64_t* num_added_visual_cost_terms) {
  CHECK(curr_keyframe.IsResident());
  CHECK_NOTNULL(map_ptr);
  map_structure::Map& map = *map_ptr;
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(num_added_visual_cost_terms);
  const map_structure::VisualConstraints& table = curr_keyframe->GetVisualConstraints(camera_index);
  const DPtr<PointLandmark>& landmark = table.GetPointLandmark(keypoint_index);
  // The landmark is looked up again by id in this map, and the parameter block below is taken from
  // that handle.
  CHECK(map.GetPointLandmark(landmark.GetId()).IsResident());
  const DPtr<PointLandmark> point_landmark = map.GetPointLandmark(landmark.GetId());

  SensorCalibrationStates& calibration =
      generic::GetValueOrDie(state_buffers_ptr->sensor_calibration_states, map.GetId());
  const DPtr<map_structure::Camera>& camera = curr_keyframe->GetCamera(camera_index);
  // Ceres keeps raw pointers to parameter memory. The intrinsics vector must therefore not be
  // resized, nor these states moved or freed, while the problem is in use.
  CameraCalibrationState& camera_state =
      generic::GetValueOrDie(calibration.camera_states, camera.GetId());
  InertialState& state = state_buffers_ptr->GetInertialState(curr_keyframe.GetId());
  const Eigen::Vector2d keypoint = KeypointOf(table, keypoint_index);
  const double sigma = VisualSigma(map, wls_options, table, keypoint_index);
  // A null loss means plain squared error in Ceres. The loss object belongs to the ViwlsProblem
  // and is shared by many terms, so Ceres must not delete it as well.
  ceres::LossFunction* loss =
      wls_options.use_huber_loss_visual_cost_term ? problem->visual_loss.get() : nullptr;

  // Stops at once when a rolling-shutter camera comes with a keyframe that has no interpolator.
  // The pointer is only tested here.
  if (camera->camera_model().has_rolling_shutter()) {
    const auto& integrator = curr_keyframe->rs_interpolator;
    CHECK_NOTNULL(integrator.get());
  }
  VisualCostInfo info;
  InitVisualCostInfo(&info, curr_keyframe, camera_index);

  ceres::CostFunction* cost_function = nullptr;
  ceres::ResidualBlockId residual_id = nullptr;
  // An inverse-depth landmark is expressed relative to a base keyframe, so its term also depends
  // on that keyframe's pose.
  if (point_landmark->is_inverse_depth) {
    const DPtr<Keyframe> base_keyframe = map.GetKeyframe(point_landmark->base_frame_id);
    if (!base_keyframe.IsResident()) {
      // With the flag set, a missing base is fatal. Without it the observation is dropped, and
      // neither the counter nor the residual id list changes.
      if (fail_on_missing_inv_depth_base_keyframe) CHECK(base_keyframe.IsResident());
      return;
    }
    InertialState& base_state = state_buffers_ptr->GetInertialState(base_keyframe.GetId());
    LocalObservation observation;
    observation.keypoint = keypoint;
    observation.base_normalized_keypoint = point_landmark->inverse_depth_point.head<2>();
    // Must agree with the block that GetLandmarkParameterBlock picks for the same landmark_param a
    // few lines below: one number for k1DInverseDepth, three otherwise.
    observation.landmark_size = map_landmark_config.landmark_param == k1DInverseDepth ? 1 : 3;
    observation.sigma = sigma;
    // Compares camera indices only, not keyframes. A landmark based in camera 0 and seen by camera
    // 0 of another keyframe gives true; seen by camera 1 it gives false.
    observation.same_camera =
        point_landmark->base_camera_index == static_cast<int64_t>(camera_index);
    observation.distortion_table = distortion_table;
    observation.pose = state.pose;
    observation.cam_intrinsics = camera_state.intrinsics.data();
    observation.intrinsics_size = static_cast<int64_t>(camera_state.intrinsics.size());
    observation.I_q_C = camera_state.I_q_C;
    observation.I_p_C = camera_state.I_p_C;
    observation.landmark = GetLandmarkParameterBlock(map_landmark_config.landmark_param, point_landmark);
    observation.base_pose = base_state.pose;
    // The base extrinsics are separate parameter blocks only when the cameras differ. For the same
    // camera they would be the current camera's blocks again, and Ceres refuses one block twice in
    // a residual.
    if (!observation.same_camera) {
      CameraCalibrationState& base_camera_state = generic::GetValueOrDie(
          calibration.camera_states,
          base_keyframe->GetCamera(static_cast<size_t>(point_landmark->base_camera_index)).GetId());
      observation.I_base_q_C_base = base_camera_state.I_q_C;
      observation.I_base_p_C_base = base_camera_state.I_p_C;
    }
    cost_function = AddVisualLocalReprojectionResidual(info, curr_keyframe, base_keyframe,
                                                       trajectory.first, observation, loss,
                                                       &residual_id, problem);
  } else {
    cost_function = AddVisualReprojectionResidual(
        info, curr_keyframe, keypoint, trajectory.first, distortion_table, state.pose,
        camera_state.intrinsics.data(), static_cast<int64_t>(camera_state.intrinsics.size()),
        camera_state.I_q_C, camera_state.I_p_C,
        GetLandmarkParameterBlock(map_landmark_config.landmark_param, point_landmark), sigma, loss,
        &residual_id, problem);
  }
  // Lets later code find the cost functions of a landmark by its id; null ones are not listed.
  if (cost_function != nullptr) {
    problem->landmark_id_to_visual_cost_functions[landmark.GetId()].push_back(cost_function);
  }
  state_buffers_ptr->visual_residual_block_ids.push_back(residual_id);
  ++*num_added_visual_cost_terms;
}

// Takes the landmark's earliest view as the reference patch and adds a term for each observation
// in this keyframe that passes the filters. There is no skip list here, and only inverse-depth
// landmarks get a term.
void AddPhotometricErrorTermsOfKeyframe(const generic::UniqueId& keyframe_id,
                                        const WlsOptions& wls_options,
                                        const MapLandmarkConfig& map_landmark_config,
                                        map_structure::Map* map, StateBuffers* state_buffers_ptr,
                                        ViwlsProblem* problem,
                                        uint64_t* num_added_visual_cost_terms) {
  CHECK_NOTNULL(map);
  CHECK_NOTNULL(state_buffers_ptr);
  CHECK_NOTNULL(problem);
  CHECK_NOTNULL(num_added_visual_cost_terms);
  SensorCalibrationStates& calibration =
      generic::GetValueOrDie(state_buffers_ptr->sensor_calibration_states, map->GetId());
  const DPtr<Keyframe> keyframe = map->GetKeyframe(keyframe_id);
  InertialState& state = state_buffers_ptr->GetInertialState(keyframe_id);
  // Same option as for the reprojection terms, but a loss object of its own, so the two kinds can
  // be tuned apart.
  ceres::LossFunction* loss =
      wls_options.use_huber_loss_visual_cost_term ? problem->photometric_loss.get() : nullptr;

  for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
    const DPtr<map_structure::Camera>& camera = keyframe->GetCamera(c);
    CameraCalibrationState& camera_state =
        generic::GetValueOrDie(calibration.camera_states, camera.GetId());
    const map_structure::VisualConstraints& table = keyframe->GetVisualConstraints(c);
    for (const auto& observation : table) {
      const DPtr<PointLandmark>& landmark = observation.GetLandmark();
      if (!HasEnoughObservations(landmark, map_landmark_config)) continue;

      // Reference: the earliest observation (the first of equal times).
      const map_structure::ConstraintRef* reference = nullptr;
      // The strict comparison keeps the first of equal times: for times 3, 1, 1, 2 the second
      // entry wins. The list must not be empty, since the result is dereferenced right after the
      // loop.
      for (const map_structure::ConstraintRef& ref : landmark->incoming_visual_constraints) {
        if (reference == nullptr ||
            ref.GetKeyframe()->timestamp < reference->GetKeyframe()->timestamp) {
          reference = &ref;
        }
      }
      const DPtr<Keyframe>& reference_keyframe = reference->GetKeyframe();
      // The reference may come from another camera than c, so its keypoint is read from the table
      // of its own camera index.
      const Eigen::Vector2d r = KeypointOf(
          reference_keyframe->GetVisualConstraints(reference->GetCameraIndex()),
          reference->GetConstraintIndex());
      const Eigen::Vector2d k = KeypointOf(table, observation.index());
      if (!InsidePhotometricBorder(r) || !InsidePhotometricBorder(k)) continue;
      const bundle_error_terms::PhotometricPatch reference_patch =
          SamplePatchAt(*ImageOf(*reference_keyframe, 0), r);
      const bundle_error_terms::PhotometricPatch current_patch =
          SamplePatchAt(*ImageOf(*keyframe, 0), k);
      // Written as a negated "<=" so that a NaN norm is rejected too; a plain ">" would let it
      // through. Identical patches have norm 0.
      if (!((current_patch - reference_patch).cast<double>().norm() <=
            kMaxPhotometricPatchDifference)) {
        continue;
      }
      const double sigma = VisualSigma(*map, wls_options, table, observation.index());
      if (!landmark->is_inverse_depth) continue;

      const DPtr<Keyframe> base_keyframe = map->GetKeyframe(landmark->base_frame_id);
      // Stricter than AddVisualErrorTerm: a base keyframe that is not resident is always fatal
      // here.
      CHECK(base_keyframe.IsResident());
      InertialState& base_state = state_buffers_ptr->GetInertialState(base_keyframe.GetId());
      // In the base keyframe itself, the pose and the base pose would be one and the same
      // parameter block, which Ceres does not accept twice in a residual.
      if (base_keyframe.GetId() == keyframe.GetId()) continue;

      // A fresh bundle per term. It shares ownership of the three images, which therefore stay
      // alive as long as the term holds it.
      auto photometric_data = std::make_shared<bundle_error_terms::PhotometricData>();
      photometric_data->image = ImageOf(*keyframe, 0);
      photometric_data->gradient_x = ImageOf(*keyframe, 1);
      photometric_data->gradient_y = ImageOf(*keyframe, 2);
      // Built from the camera model and not from the intrinsics block given to the solver, so it
      // stays fixed during a solve.
      photometric_data->base_projector =
          std::make_shared<PinholePartProjector>(camera->camera_model().pinhole_params());
      ceres::ResidualBlockId residual_id = nullptr;
      AddPhotometricLocalReprojectionResidual(
          keyframe, base_keyframe, k, reference_patch, std::move(photometric_data),
          static_cast<int64_t>(camera_state.intrinsics.size()), /*landmark_size=*/1, state.pose,
          camera_state.intrinsics.data(), sigma, kPhotometricIntensitySigma, camera_state.I_q_C,
          camera_state.I_p_C, landmark->inverse_depth_point.data(), base_state.pose, loss,
          &residual_id, problem);
      // The same list and counter as for the reprojection terms, so the totals cover both kinds.
      state_buffers_ptr->visual_residual_block_ids.push_back(residual_id);
      ++*num_added_visual_cost_terms;
    }
  }
}

}  // namespace visual_inertial_optimization
