#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_GEOMETRIC_CO_OPTIMIZATION_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_GEOMETRIC_CO_OPTIMIZATION_H_

// The geometric stage of the multi-map optimisation: the yaw and translation of every map into
// the frame of a base map (index 0), from the landmarks the maps share.
//
//   if (RunTarnelGeometricCoOptimization(active_id, tarnels, constraints, related_ids, landmarks,
//                                        multi_map_options, wls_options, tables, &graph)) {
//     // graph edges of the maps re-derived from their new ll_T_tarnel
//   }
//
// The refinement is an iteratively re-weighted least-squares problem over the n - 1 = m yaws and
// translations. With u = (cos psi_k, sin psi_k, 1) per map, R(psi) p = M(p) u, and for fixed
// yaws the best translations are linear in u: t = T u + t0, with A T = B and A t0 = a1k (A, B,
// a1k below). Eliminating them leaves half the weighted squared residual sum as
//
//   u^T W u + v^T u + const,
//
// minimised over the yaws by Gauss-Newton steps. Weights W_e = scale (S_e)^-1 per shared point,
// S_e the sum of both maps' landmark covariances (rotated into the base frame) plus 1e-4 I, and
// scale a Huber-like factor on the vertical residual.

#include <vector>

#include <Eigen/Core>

#include "perception/map_data/map_structure/tarnel_graph.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/common_landmarks.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {

// True when the graph was updated with the transformation of every map of the constraints. With
// compute_landmark_covariances, maps without landmark covariances get them first.
bool RunTarnelGeometricCoOptimization(const generic::UniqueId& base_tarnel_id,
                                      const TarnelMap& tarnels,
                                      const KeypointConstraints& constraints,
                                      const std::vector<generic::UniqueId>& directly_related_ids,
                                      const MapLandmarkConfig& map_landmark_config,
                                      const MultiMapOptions& options,
                                      const WlsOptions& wls_options,
                                      const DistortionTables& distortion_tables,
                                      map_structure::TarnelGraph* tarnel_graph);

// Maps whose first usable landmark (container order) has no covariance.
std::vector<generic::UniqueId> FindMapsWithoutLandmarkCovariances(
    const TarnelMap& tarnels, const MapLandmarkConfig& map_landmark_config);

// Formulates the map's problem (not solved) and stores the landmark covariances of it in the map.
void ComputeLandmarkCovariancesOfMap(const WlsOptions& wls_options,
                                     const MapLandmarkConfig& map_landmark_config,
                                     const DistortionTables& distortion_tables,
                                     map_structure::Map* map);

// At most 20 re-weighted steps; false when A or W' is singular. yaws and positions hold the
// transformation of map index k at k - 1, in and out.
bool ComputeIterativeSolution(const MultiMapOptions& options, CommonLandmarks* common_landmarks,
                              std::vector<double>* yaws, Vector3dList* positions);

// The steps of the solution, m = number of maps - 1; map index k >= 1 is block k - 1.
void UpdateWeights(CommonLandmarks* common_landmarks, const std::vector<double>& yaws,
                   const Vector3dList& positions, double huber_parameter);
// The weight scale of a pair with vertical residual `d`.
double HuberWeightScale(double d, double huber_parameter);
Eigen::MatrixXd BuildA(const CommonLandmarks& common_landmarks);
Eigen::MatrixXd BuildB(const CommonLandmarks& common_landmarks);
Eigen::VectorXd BuildA1k(const CommonLandmarks& common_landmarks);
// T = A^-1 B, t = A^-1 a1k; false ("The A matrix is not invertible.") when A is not positive
// definite.
bool SolveTranslationModel(const Eigen::MatrixXd& A, const Eigen::MatrixXd& B,
                           const Eigen::VectorXd& a1k, Eigen::MatrixXd* T, Eigen::VectorXd* t);
Eigen::VectorXd ComputeU(const std::vector<double>& yaws);
void BuildV(const CommonLandmarks& common_landmarks, const Eigen::MatrixXd& T,
            const Eigen::VectorXd& t, Eigen::VectorXd* v);
void BuildW(const CommonLandmarks& common_landmarks, const Eigen::MatrixXd& T,
            Eigen::MatrixXd* W);
// The Gauss-Newton step of u^T W u + v^T u over the yaws.
bool ComputeYawUpdate(const Eigen::MatrixXd& W, const Eigen::VectorXd& v, const Eigen::VectorXd& u,
                      Eigen::VectorXd* angles);
Eigen::VectorXd ComputeTranslations(const Eigen::MatrixXd& T, const Eigen::VectorXd& t,
                                    const std::vector<double>& yaws);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_GEOMETRIC_CO_OPTIMIZATION_H_
