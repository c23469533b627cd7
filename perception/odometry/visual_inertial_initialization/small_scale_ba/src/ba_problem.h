#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_SRC_BA_PROBLEM_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_SRC_BA_PROBLEM_H_

// The least-squares problem of one initialisation attempt on Ceres, built over a network whose
// blocks it points into (the solve writes the result there). Included only by the initialiser's
// sources and tests, so that Ceres stays out of the public headers.
//
//   BaProblem problem;
//   if (problem.Build(inputs, &network)) problem.Solve(&summary);

#include <memory>
#include <utility>
#include <vector>

#include <ceres/problem.h>
#include <ceres/solver.h>
#include <Eigen/Core>

#include "perception/mapping/ceres_callbacks/ceres_callbacks.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization.h"

namespace geometry_toolbox {
class DistortionLUTBase;
}  // namespace geometry_toolbox

namespace small_scale_ba {

// Map-landmark terms and checks use this many pixel sigmas.
constexpr double kMapSigmaFactor = 4.0;

struct BaProblemInputs {
  const InitializerUncertainty* uncertainty = nullptr;
  const TrackMeasurements* track_measurements = nullptr;
  const TemporalLandmarks* temporal_landmarks = nullptr;
  const MapLandmarks* map_landmarks = nullptr;
  const ImuIntervals* imu_measurements = nullptr;
  const std::vector<uint8_t>* low_parallax_mask = nullptr;
  const imu_integrator::ImuIntegrator* integrator = nullptr;
  const calibration_provider::CalibrationProvider* provider = nullptr;
  const std::vector<int>* camera_ids = nullptr;
  // The bias prior's means: the seed's keyframe 0.
  Eigen::Vector3d prior_gyro_bias = Eigen::Vector3d::Zero();
  Eigen::Vector3d prior_accel_bias = Eigen::Vector3d::Zero();
};

// A solve stopped at its iteration limit is kept only when its last successful step lowered the
// cost by less than this share: one still descending has not found the minimum, and a start taken
// from there carries biases and a tilt that the filter then bends its calibration to fit.
constexpr double kSettledCostDecrease = 1e-3;

// The share of the cost the last successful step removed; 1 when no step succeeded.
double LastRelativeCostDecrease(const ceres::Solver::Summary& summary);

// What Build added, for the logs and the tests.
struct BaProblemTerms {
  int reprojection = 0;
  int map = 0;
  int imu = 0;
  int zero_velocity = 0;
  // (anchor, keyframe) of each position tie; anchor 0 is the first-state form.
  std::vector<std::pair<size_t, size_t>> fixed_position;
  double bias_prior_weight = 1.0;
  Eigen::Matrix<double, 6, 6> bias_prior_covariance = Eigen::Matrix<double, 6, 6>::Zero();
};

class BaProblem {
 public:
  BaProblem();
  ~BaProblem();

  // False, with a problem that must not be solved, when no landmark is flagged (possible only
  // with map landmarks held).
  bool Build(const BaProblemInputs& inputs, Network* network);
  // Solves on the caller's thread with the initialiser's options.
  void Solve(ceres::Solver::Summary* summary);
  // Each keyframe's velocity covariance at the network's values into
  // `network->velocity_covariances`; false (and empty) when Ceres cannot compute it, and, unless
  // `cut_off_unobserved`, when the sparse factorisation finds the Jacobian rank deficient (a
  // cut-off direction would read as certain). A direction only nearly unobserved passes that
  // test and may read as certain: the dense SVD that would see it costs twice the whole attempt.
  bool ComputeVelocityCovariances(Network* network, bool cut_off_unobserved = true);

  ceres::Problem* problem() { return problem_.get(); }
  const BaProblemTerms& terms() const { return terms_; }
  const ceres::Solver::Options& options() const { return options_; }

 private:
  std::unique_ptr<ceres::Problem> problem_;
  std::shared_ptr<geometry_toolbox::DistortionLUTBase> luts_[kMaxCameras];
  ceres_callbacks::GradientNormCallback callback_;
  ceres::Solver::Options options_;
  BaProblemTerms terms_;
};

}  // namespace small_scale_ba

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_SMALL_SCALE_BA_SRC_BA_PROBLEM_H_
