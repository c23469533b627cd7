#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_FILTER_UPDATE_BASE_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_FILTER_UPDATE_BASE_H_

// The base of every measurement update of the odometry filter. It runs the extended Kalman
// update once for all of them; a subclass supplies only its measurement model.
//
//   class MyUpdate : public FilterUpdateBase { ... ComputeJacobianAndResidual ... };
//   MyUpdate update(/*leading_of_index_H=*/3, /*width_of_H=*/3, /*iterated=*/false, 0.1);
//   Eigen::VectorXd delta;
//   if (!update.Update(&filter_state, &delta)) { /* state, covariance and delta untouched */ }
//
// Whitening: subclasses multiply every residual and Jacobian row by 1 / sigma, so the
// measurement noise is the identity and the innovation is S = H P H^T + I.
//
// H may be non-zero only inside the column window [leading_of_index_H, leading_of_index_H +
// width_of_H); the dense innovation reads nothing outside it.
//
// Iterated form: the Jacobian is re-evaluated at state [+] delta while the cost
//   delta^T P^-1 delta + res^T res
// keeps falling, for at most FLAGS_number_of_iekf_iterations Jacobians; the state takes the last
// linearisation point reached. Each pass's correction, from the state, is K (res + H delta): the
// Gauss-Newton step of that cost, so a linear measurement stays at the Kalman solution.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/vio_state.h"

namespace visual_inertial_odometry {

class FilterUpdateBase {
 public:
  using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using ConstRowsRef = Eigen::Ref<const RowMajorMatrix>;

  // Dies unless sigma > 0 and width_of_H > 0.
  FilterUpdateBase(int leading_of_index_H, int width_of_H, bool iterated, double sigma);
  virtual ~FilterUpdateBase();
  FilterUpdateBase(const FilterUpdateBase&) = default;
  FilterUpdateBase& operator=(const FilterUpdateBase&) = default;

  // M_transpose = P H^T (103 x r) and S = H P H^T + I (r x r), from H's column window only.
  virtual void ComputeInnovation(int leading_of_index_H, const ConstRowsRef& H,
                                 const engine_data::ErrorCovariance& P,
                                 Eigen::MatrixXd* M_transpose, Eigen::MatrixXd* S) const;
  // Fills the whitened Jacobian (rows of 103 columns) and residual linearised at `state`, and the
  // number of valid rows. False when the measurement cannot be evaluated.
  virtual bool ComputeJacobianAndResidual(const engine_data::VioState& state, int iteration,
                                          RowMajorMatrix* H, Eigen::VectorXd* res,
                                          int* last_valid_H_row) = 0;
  virtual int MaxDimOfMeasurementInformation() const = 0;
  virtual std::string Name() const = 0;

  // Applies any pending propagation, then the update. `vio_state_ptr` is the owner of the
  // filter's state: the iterated form replaces the object it holds. On success the applied
  // correction (103 entries) is written to *delta_state_output. On failure nothing changes.
  bool Update(std::unique_ptr<engine_data::VioState>* vio_state_ptr,
              Eigen::VectorXd* delta_state_output);

  // delta = P H^T S^-1 res. *M_transpose receives X = P H^T L^-T (L L^T = S), the factor of the
  // covariance downdate. False when S is not positive definite. `nis`, when given, receives
  // res^T S^-1 res.
  bool ComputeStateCorrection(const ConstRowsRef& H, const Eigen::VectorXd& res,
                              const engine_data::ErrorCovariance& P, Eigen::VectorXd* delta_state,
                              Eigen::MatrixXd* M_transpose, double* nis = nullptr) const;
  // Cost of a linearisation point reached by delta from `vio_state`.
  double ComputeCost(const Eigen::VectorXd& delta_state, const engine_data::VioState& vio_state,
                     const Eigen::VectorXd& res) const;
  // P <- P - X X^T on the lower triangle, mirrored so that P stays exactly symmetric.
  static void UpdateCovariance(const Eigen::MatrixXd& M_transpose,
                               engine_data::ErrorCovariance* covariance);
  // Lower Cholesky factor of A; false when A is not (numerically) positive definite.
  static bool CholeskyFactor(const Eigen::MatrixXd& A, Eigen::MatrixXd* L);

  // The clone slot next to `clone_index` in time: direction > 0 looks for a later one,
  // otherwise for an earlier one, falling back to the other side when there is none.
  static int NeighbourCloneIndex(const engine_data::VioState& state, int clone_index,
                                 int direction);

  double sigma() const { return sigma_; }
  int leading_of_index_H() const { return leading_of_index_H_; }
  int width_of_H() const { return width_of_H_; }
  bool iterated() const { return iterated_; }
  bool has_observations() const { return has_observations_; }
  void set_has_observations(bool value) { has_observations_ = value; }
  // The last Update's normalised innovation squared (res^T S^-1 res at the state it started
  // from) and its rows, the degrees of freedom; both 0 when that Update failed before it.
  double innovation_nis() const { return innovation_nis_; }
  int innovation_dof() const { return innovation_dof_; }

 protected:
  double sigma_;
  double inverse_sigma_;
  int leading_of_index_H_;
  int width_of_H_;
  bool iterated_;
  bool has_observations_ = false;
  double innovation_nis_ = 0.0;
  int innovation_dof_ = 0;
  std::vector<int> accumulated_measurement_per_clone_;
  RowMajorMatrix H_;
  Eigen::VectorXd res_;
};

}  // namespace visual_inertial_odometry

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_INCLUDE_VISUAL_INERTIAL_ODOMETRY_FILTER_UPDATE_BASE_H_
