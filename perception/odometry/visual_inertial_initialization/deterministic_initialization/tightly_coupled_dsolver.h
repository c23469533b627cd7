#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_DETERMINISTIC_INITIALIZATION_TIGHTLY_COUPLED_DSOLVER_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_DETERMINISTIC_INITIALIZATION_TIGHTLY_COUPLED_DSOLVER_H_

// A closed-form first guess of gravity, initial velocity and feature positions from a short
// window of IMU samples and feature observations in a few camera clones.
//
//   Eigen::VectorXd x1;   // [v, f_1, ..., f_P], first clone's IMU frame
//   Eigen::Vector3d x2;   // g, first clone's IMU frame
//   bool ok = TightlyCoupledDSolver::Solve(imu_meas, imu_time, clone_imu_indices, z_m,
//                                          parameters, gyro_bias, accel_bias, &x1, &x2);
//
// The IMU is pre-integrated between clones (Runge-Kutta, no gravity); every observation gives two
// linear equations saying the feature lies on its ray. The stacked system is solved with the
// gravity norm fixed (a 6th-degree secular equation by a companion-matrix eigenproblem), and
// without the constraint when that fails.

#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace deterministic_initialization {

// One feature's observations: clone, camera (0 or 1) and normalised image point of each.
struct FeatureMeasurement {
  std::vector<int> clone_indices;
  std::vector<int> camera_indices;
  std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>> measurements;
};

struct DSolverParameters {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  double mean_imu_period = 0.0;  // the initialiser's; not read here
  int maximum_clones = 0;        // clones K used
  int maximum_points = 0;        // the first P features used
  double gravity_norm = 0.0;     // expected |g|, m/s^2
  // Camera c's centre in the IMU frame and the rotation C(q_c) of camera directions into it.
  Eigen::Vector3d t_c[2] = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
  Eigen::Vector4d q_c[2] = {Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector4d(0, 0, 0, 1)};
  bool valid = true;  // the initialiser's; not read here
};

class TightlyCoupledDSolver {
 public:
  // imu_meas: N x 6 (rate, specific force); imu_time: N increasing times.
  static bool Solve(const Eigen::MatrixXd& imu_meas, const Eigen::VectorXd& imu_time,
                    const Eigen::VectorXi& clone_imu_indices,
                    const std::vector<FeatureMeasurement>& z_m,
                    const DSolverParameters& parameters, const Eigen::Vector3d& gyro_bias,
                    const Eigen::Vector3d& accel_bias, Eigen::VectorXd* x1, Eigen::Vector3d* x2);
  // min |A x - b|^2 subject to |x[0:3]| = g.
  static bool SolveConstrained(const Eigen::MatrixXd& A, const Eigen::VectorXd& b,
                               Eigen::VectorXd* x1, Eigen::Vector3d* x2, double g);
  static bool SolveUnconstrained(const Eigen::MatrixXd& A, const Eigen::VectorXd& b,
                                 Eigen::VectorXd* x1, Eigen::Vector3d* x2, double g);
};

// The two rows of one observation of feature l in a clone dt after the first.
void AddObservationRows(const Eigen::Vector2d& z, const Eigen::Vector4d& q_c,
                        const Eigen::Vector3d& t_c, const Eigen::Vector4d& q_clone,
                        const Eigen::Vector3d& delta_p_clone, int row, double dt, int l,
                        Eigen::MatrixXd* A, Eigen::VectorXd* b);

// The largest squared distance between two observations of one feature in the same camera.
// Fatal when no feature is seen twice by one camera.
double MaxImageDisplacementSquared(const std::vector<FeatureMeasurement>& z_m);

}  // namespace deterministic_initialization

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_INITIALIZATION_DETERMINISTIC_INITIALIZATION_TIGHTLY_COUPLED_DSOLVER_H_
