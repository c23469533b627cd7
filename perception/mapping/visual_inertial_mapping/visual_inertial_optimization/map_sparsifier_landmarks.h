#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_LANDMARKS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_LANDMARKS_H_

// Landmarks of the margin problem: per landmark seen from a marginalised keyframe, whether it is
// marginalised with the run (every observation in the run, at least two), split (a temporary copy
// with the run's observations, at least three, enters the margin problem; the landmark stays) or
// left out; and the re-anchoring of inverse-depth landmarks whose base keyframe leaves the map.
//
// A re-anchored point that lands at or behind its new base camera is set invalid instead of
// being stored with a non-positive inverse depth.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier_helper.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {

class ViwlsProblem;

using ObservationList = std::vector<map_structure::ConstraintRef>;
using TemporaryLandmarks = IdMap<map_structure::DPtr<map_structure::PointLandmark>>;

int LandmarkParamSize(LandmarkParam param);

// True when every observation of the landmark is from a middle keyframe. A landmark under a
// marginal constraint is never marginalisable (both lists then stay untouched).
bool ClassifyLandmarkObservations(
    LandmarkParam param, const map_structure::DPtr<map_structure::PointLandmark>& landmark,
    const map_structure::Map& map,
    const std::vector<map_structure::DPtr<map_structure::Keyframe>>& middle_keyframes,
    bool debug, ObservationList* margin_kf_obs, ObservationList* reg_kf_obs,
    int64_t* new_base_camera_index, Eigen::Vector2d* undistorted_measurement_new_base,
    generic::UniqueId* new_base_keyframe_id);

// The parameter block of the landmark in the margin problem, or null when it stays out.
double* GetOrCreateMarginLandmark(
    LandmarkParam param, const map_structure::DPtr<map_structure::PointLandmark>& landmark,
    const std::vector<map_structure::DPtr<map_structure::Keyframe>>& middle_keyframes,
    bool debug, map_structure::Map* map, ObservationList* margin_kf_obs,
    ObservationList* reg_kf_obs, std::vector<double*>* parameter_blocks,
    int* num_margin_landmarks, TemporaryLandmarks* temporary_marginal_landmarks,
    std::vector<generic::UniqueId>* marginalized_landmark_ids);

// Copies every field of `landmark`, then keeps only the run's observations.
void InitSplitLandmark(const map_structure::PointLandmark& landmark,
                       const ObservationList& margin_kf_obs,
                       map_structure::DPtr<map_structure::PointLandmark>* new_landmark_ptr);

// Moves the anchor of an inverse-depth landmark from one camera to another. False (and the
// landmark set invalid) when the point does not lie in front of the new camera.
bool ReanchorInverseDepthPoint(const geometry_toolbox::TypedTransformation<double>& G_T_Iold,
                               const geometry_toolbox::TypedTransformation<double>& G_T_Inew,
                               const map_structure::Camera& old_camera,
                               const map_structure::Camera& new_camera,
                               const generic::UniqueId& new_base_keyframe_id,
                               int64_t new_base_camera_index,
                               map_structure::DPtr<map_structure::PointLandmark>* landmark);
// The same, then alpha and beta from the observation in the new base.
bool ReanchorSingleInverseDepth(const geometry_toolbox::TypedTransformation<double>& G_T_Iold,
                                const geometry_toolbox::TypedTransformation<double>& G_T_Inew,
                                const map_structure::Camera& old_camera,
                                const map_structure::Camera& new_camera,
                                const generic::UniqueId& new_base_keyframe_id,
                                int64_t new_base_camera_index,
                                const Eigen::Vector2d& undistorted_measurement_new_base,
                                map_structure::DPtr<map_structure::PointLandmark>* landmark);

// Every valid landmark anchored in a middle keyframe moves to its first observation from a kept
// keyframe (landmarks without one keep their anchor).
void ReanchorInverseDepthLandmarks(
    LandmarkParam param,
    const std::vector<map_structure::DPtr<map_structure::Keyframe>>& middle_keyframes,
    map_structure::Map* map);

// One reprojection term of observation (camera_index, keypoint_index) of `curr_keyframe`, without
// a loss; sigma = the observation's sigma weight x VIWLS_keypoint_pixel_sigma. `base_I_q_C` and
// `base_I_p_C` are only read for a term across cameras.
ceres::ResidualBlockId AddInverseDepthLandmarkTerm(
    const map_structure::DPtr<map_structure::Keyframe>& curr_keyframe,
    const map_structure::DPtr<map_structure::Keyframe>& base_keyframe,
    const generic::UniqueId& first_keyframe_id, size_t camera_index, size_t keypoint_index,
    CameraCalibrationParams* camera_calib, double* curr_pose, double* base_pose,
    double* base_I_q_C, double* base_I_p_C, bool same_camera,
    const Eigen::Vector2d& base_measurement, int landmark_size, double* landmark,
    ViwlsProblem* margin_problem);
ceres::ResidualBlockId AddEuclideanLandmarkTerm(
    const map_structure::DPtr<map_structure::Keyframe>& curr_keyframe,
    const generic::UniqueId& first_keyframe_id, size_t camera_index, size_t keypoint_index,
    CameraCalibrationParams* camera_calib, double* curr_pose, double* landmark,
    ViwlsProblem* margin_problem);

// The terms of every valid landmark observed by marginalised keyframe `keyframe_index`.
void AddMarginKeyframeLandmarkTerms(
    LandmarkParam param, size_t keyframe_index, const IdMap<size_t>& margin_keyframe_id_index_map,
    const map_structure::DPtr<map_structure::Keyframe>& keyframe,
    const generic::UniqueId& first_keyframe_id,
    const std::vector<map_structure::DPtr<map_structure::Keyframe>>& middle_keyframes, bool debug,
    std::vector<InertialState>* inertial_states, map_structure::Map* map,
    std::vector<double*>* parameter_blocks, TemporaryLandmarks* temporary_marginal_landmarks,
    CalibrationParams* calibration_params,
    std::vector<ceres::ResidualBlockId>* marginal_residual_ids, ViwlsProblem* margin_problem,
    int* num_margin_landmarks, int* num_margin_landmark_residuals,
    std::vector<generic::UniqueId>* marginalized_landmark_ids);

void AddMarginLandmarkTerms(
    LandmarkParam param, const IdMap<size_t>& margin_keyframe_id_index_map,
    const generic::UniqueId& first_keyframe_id,
    const std::vector<map_structure::DPtr<map_structure::Keyframe>>& middle_keyframes, bool debug,
    std::vector<InertialState>* margin_kf_states, map_structure::Map* map,
    std::vector<double*>* parameter_blocks, TemporaryLandmarks* temporary_marginal_landmarks,
    CalibrationParams* calibration_params, ViwlsProblem* margin_problem,
    int* num_margin_landmarks, int* num_margin_landmark_residuals,
    std::vector<generic::UniqueId>* marginalized_landmark_ids);

// Terms of a begin or end keyframe's observations of split landmarks. Each such observation's
// sigma weight in the map is multiplied by sqrt(2) and the landmark id is listed once per
// observation.
void AddBoundaryLandmarkTerms(
    LandmarkParam param, const map_structure::DPtr<map_structure::Keyframe>& boundary_kf,
    InertialState* kf_state, const IdMap<size_t>& keyframe_id_index_map,
    const generic::UniqueId& first_keyframe_id, std::vector<InertialState>* margin_kf_states,
    map_structure::Map* map, const TemporaryLandmarks& temporary_marginal_landmarks,
    CalibrationParams* calibration_params, ViwlsProblem* problem,
    std::vector<generic::UniqueId>* splitted_landmark_ids);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_LANDMARKS_H_
