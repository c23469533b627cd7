#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_OPTIMIZATION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_OPTIMIZATION_H_

// The margin problem of one marginalised run: the keyframes strictly between a begin and an end
// keyframe, with the IMU chain as fixed linear terms and the reprojection terms of the run's
// landmarks, become one generalized VI constraint from the begin to the end keyframe.
//
//   MapSparsifierOptimization optimization(provider, cameras, imu, models, map, false, param);
//   optimization.UpdateCalibration();
//   Eigen::VectorXd residual;
//   auto J = ComputeImuJacobians(chain, optimization.imu_integrator(), &residual);
//   optimization.ComputeGeneralizedVIConstraint(begin, end, first_id, J, residual, &associator,
//                                               &marginalized, &splitted);
//
// The caller holds the map's mutex. When no sound prior comes out (failed evaluation or
// factorisation, non-finite values) nothing is stored, but the run's landmarks are still
// removed, so that the run can leave the map.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_associator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier_helper.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier_landmarks.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_problem.h"

namespace visual_inertial_optimization {

// One run's margin problem: blocks [begin pose, begin speed/bias, end pose, end speed/bias], then
// the run's keyframes in chain order and its landmarks. Its blocks point into the states held here
// and into landmarks of the map or of `temporary_landmarks`.
struct MarginProblem {
  KeyframeVector middle_keyframes;
  InertialState begin_state;
  InertialState end_state;
  std::vector<InertialState> middle_states;
  std::vector<double*> parameter_blocks;
  TemporaryLandmarks temporary_landmarks;
  ViwlsProblem problem;
};

// The margin problem linearised at its blocks: tangent columns in block order (the first 30 are
// the kept states), no loss.
struct MarginSystem {
  Eigen::SparseMatrix<double> jacobian;
  Eigen::VectorXd residual;
};

class MapSparsifierOptimization {
 public:
  MapSparsifierOptimization(
      const std::shared_ptr<const calibration_provider::CalibrationProvider>& cal_provider,
      const std::vector<map_structure::DPtr<map_structure::Camera>>& cameras,
      const map_structure::DPtr<imu_toolbox::LinearImuModel>& imu,
      const CameraModelLookup& camera_models, std::shared_ptr<map_structure::Map> map,
      bool enable_debug_output, LandmarkParam landmark_param);

  void SetMap(std::shared_ptr<map_structure::Map> map) { map_ = std::move(map); }
  void UpdateCalibration();
  void MarginalizeImuMeasurements(const KeyframeVector& keyframes);

  // Builds the margin problem of the run between `begin_kf` and `end_kf` (J and residual: the
  // stacked IMU chain). Lists the landmarks to marginalise and, once per boundary observation,
  // the split ones, whose boundary sigma weights it scales; nothing leaves the map yet.
  void BuildMarginProblem(const map_structure::DPtr<map_structure::Keyframe>& begin_kf,
                          const map_structure::DPtr<map_structure::Keyframe>& end_kf,
                          const generic::UniqueId& first_keyframe_id,
                          const Eigen::SparseMatrix<double>& J, const Eigen::VectorXd& residual,
                          MarginProblem* margin_problem,
                          std::vector<generic::UniqueId>* marginalized_landmark_ids,
                          std::vector<generic::UniqueId>* splitted_landmark_ids);

  // False (ERROR logged) when no constraint was stored. `margin_system`, when given, receives
  // the margin problem's linearisation.
  bool ComputeGeneralizedVIConstraint(const map_structure::DPtr<map_structure::Keyframe>& begin_kf,
                                      const map_structure::DPtr<map_structure::Keyframe>& end_kf,
                                      const generic::UniqueId& first_keyframe_id,
                                      const Eigen::SparseMatrix<double>& J,
                                      const Eigen::VectorXd& residual,
                                      LandmarkAssociator* landmark_associator,
                                      std::vector<generic::UniqueId>* marginalized_landmark_ids,
                                      std::vector<generic::UniqueId>* splitted_landmark_ids,
                                      MarginSystem* margin_system = nullptr);

  const imu_integrator::ImuIntegrator& imu_integrator() const { return *imu_integrator_; }
  const CalibrationParams& calibration_params() const { return calibration_params_; }

 private:
  std::shared_ptr<imu_integrator::ImuIntegrator> imu_integrator_;
  CalibrationParams calibration_params_;
  std::shared_ptr<map_structure::Map> map_;
  bool enable_debug_output_;
  LandmarkParam landmark_param_;
};

// False (ERROR logged) when the evaluation fails.
bool LinearizeMarginProblem(ViwlsProblem* margin_problem,
                            const std::vector<double*>& parameter_blocks, MarginSystem* system);

// Evaluates the margin problem at its blocks; the first 30 tangent columns are kept, the rest
// marginalised. False when the evaluation or the prior fails. `margin_system`, when given,
// receives the linearisation.
bool ComputeGviFromMarginProblem(ViwlsProblem* margin_problem,
                                 const std::vector<double*>* parameter_blocks,
                                 map_structure::GeneralizedVIConstraint* generalized_vi_constraint,
                                 MarginSystem* margin_system = nullptr);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_MAP_SPARSIFIER_OPTIMIZATION_H_
