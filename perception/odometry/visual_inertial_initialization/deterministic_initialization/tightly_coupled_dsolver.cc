/*
 * Recovers gravity, initial velocity and feature positions, expressed in the first clone's frame,
 * from IMU samples and camera observations. Solve integrates the IMU between clones, turns each
 * observation into two linear equations, and stacks them into A x = b. The columns of A are
 * gravity, then velocity, then three per feature; gravity is returned in x2 and the rest in x1.
 * SolveConstrained, which imposes the known gravity norm, is tried first, and SolveUnconstrained
 * is the fallback. Both solvers rely on that column order, so it must change in step with
 * AddObservationRows.
 */
#include "perception/odometry/visual_inertial_initialization/deterministic_initialization/tightly_coupled_dsolver.h"

#include <cmath>
#include <limits>

#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"

namespace deterministic_initialization {

using geometry_toolbox::QuaternionToRotationMatrix;
using geometry_toolbox::SkewSymmetricMatrix;

namespace {

// Limits the camera index that Solve uses to look up q_c and t_c.
constexpr int kNumberOfCameras = 2;

// Polynomials as coefficients, lowest power first.
using Polynomial = std::vector<double>;

// Convolves the coefficients: {1, 1} times {2, 1} is (1 + s)(2 + s) and gives {2, 3, 1}. Neither
// input may be empty, since the result size subtracts one.
Polynomial Multiply(const Polynomial& a, const Polynomial& b) {
  Polynomial c(a.size() + b.size() - 1, 0.0);
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
  }
  return c;
}

Polynomial Add(const Polynomial& a, const Polynomial& b, double scale_b = 1.0) {
  Polynomial c(std::max(a.size(), b.size()), 0.0);
  for (size_t i = 0; i < a.size(); ++i) c[i] += a[i];
  for (size_t i = 0; i < b.size(); ++i) c[i] += scale_b * b[i];
  return c;
}

// det(Q + lambda I)^2 - |adj(Q + lambda I) r|^2 / g^2, degree 6 and monic.
Polynomial SecularPolynomial(const Eigen::Matrix3d& Q, const Eigen::Vector3d& r, double g) {
  Polynomial M[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) M[i][j] = {Q(i, j), i == j ? 1.0 : 0.0};
  }
  auto cofactor = [&](int i, int j) {
    // Cyclic indices carry the cofactor sign, so no (-1)^(i+j) is needed: for (0, 1) this gives
    // M12 M20 - M10 M22, already negated.
    const int r0 = (i + 1) % 3, r1 = (i + 2) % 3, c0 = (j + 1) % 3, c1 = (j + 2) % 3;
    return Add(Multiply(M[r0][c0], M[r1][c1]), Multiply(M[r0][c1], M[r1][c0]), -1.0);
  };
  Polynomial adj[3][3];  // adj = transpose of the cofactor matrix
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) adj[j][i] = cofactor(i, j);
  }
  Polynomial det = {0.0};
  for (int j = 0; j < 3; ++j) det = Add(det, Multiply(M[0][j], cofactor(0, j)));
  Polynomial norm2 = {0.0};
  for (int i = 0; i < 3; ++i) {
    Polynomial v = {0.0};
    for (int j = 0; j < 3; ++j) v = Add(v, adj[i][j], r(j));
    norm2 = Add(norm2, Multiply(v, v));
  }
  // From (Q + lambda I) x = r follows x = adj r / det, so |x| = g becomes det^2 - |adj r|^2 / g^2
  // = 0. The det^2 term alone supplies the sixth power, with coefficient 1, which the companion
  // matrix in SolveConstrained depends on.
  Polynomial p = Add(Multiply(det, det), norm2, -1.0 / (g * g));
  p.resize(7, 0.0);
  return p;
}

void LogGravityFailure(const char* what, const Eigen::Vector3d& x_g, double g) {
  LOG(WARNING) << what;
  LOG(WARNING) << "Solved local gravity " << x_g.transpose();
  LOG(WARNING) << "Expected gravity norm " << g << "|  Solved gravity norm " << x_g.norm();
}

}  // namespace

// Clone j sits at v dt + 0.5 g dt^2 + delta_p in the first clone's frame, and the camera a further
// R_j t_c away. The vector from camera to feature must be parallel to the bearing, so their cross
// product is zero; moving the known terms to the right gives these rows. Only the blocks of
// gravity, velocity and feature l are written, so A must arrive zeroed.
void AddObservationRows(const Eigen::Vector2d& z, const Eigen::Vector4d& q_c,
                        const Eigen::Vector3d& t_c, const Eigen::Vector4d& q_clone,
                        const Eigen::Vector3d& delta_p_clone, int row, double dt, int l,
                        Eigen::MatrixXd* A, Eigen::VectorXd* b) {
  CHECK_NOTNULL(A);
  CHECK_NOTNULL(b);
  const Eigen::Matrix3d R_j = QuaternionToRotationMatrix(q_clone).transpose();
  const Eigen::Vector3d bearing = R_j * QuaternionToRotationMatrix(q_c) * Eigen::Vector3d(z.x(), z.y(), 1.0);
  // The third row of the cross product matrix is a combination of the first two when bearing.z is
  // non-zero, so it would add no information.
  const Eigen::Matrix<double, 2, 3> M = SkewSymmetricMatrix(bearing).topRows<2>();
  A->block<2, 3>(row, 0) = -0.5 * dt * dt * M;
  A->block<2, 3>(row, 3) = -dt * M;
  A->block<2, 3>(row, 6 + 3 * l) = M;
  b->segment<2>(row) = M * (delta_p_clone + R_j * t_c);
}

// Outputs are meaningful only when this returns true, since a failed attempt may already have
// overwritten them. Malformed input aborts through the CHECKs instead of returning false.
bool TightlyCoupledDSolver::Solve(const Eigen::MatrixXd& imu_meas, const Eigen::VectorXd& imu_time,
                                  const Eigen::VectorXi& clone_imu_indices,
                                  const std::vector<FeatureMeasurement>& z_m,
                                  const DSolverParameters& parameters,
                                  const Eigen::Vector3d& gyro_bias,
                                  const Eigen::Vector3d& accel_bias, Eigen::VectorXd* x1,
                                  Eigen::Vector3d* x2) {
  CHECK_NOTNULL(x1);
  CHECK_NOTNULL(x2);
  CHECK(imu_meas.cols() == 6);
  CHECK(imu_meas.rows() == imu_time.rows());
  // The first maximum_points features and maximum_clones clones are indexed directly below, so
  // both lists must be at least that long.
  CHECK(parameters.maximum_points <= static_cast<int>(z_m.size()));
  for (int clone_index = 0; clone_index < clone_imu_indices.rows(); ++clone_index) {
    CHECK(clone_imu_indices(clone_index) >= 0);
    CHECK(clone_imu_indices(clone_index) < imu_time.rows());
  }
  CHECK(parameters.maximum_clones <= clone_imu_indices.rows());
  for (const FeatureMeasurement& measurement : z_m) {
    CHECK(measurement.clone_indices.size() >= 2u)
        << "Given invalid measurement that doesn't have enough observations: "
        << measurement.clone_indices.size();
    if (measurement.clone_indices.size() == 2u) {
      CHECK(measurement.clone_indices.front() != measurement.clone_indices.back());
    }
    CHECK(measurement.clone_indices.size() == measurement.camera_indices.size())
        << "Measurement doesn't have equal number of clone and camera indices.";
    CHECK(measurement.clone_indices.size() == measurement.measurements.size())
        << "Measurement doesn't have equal number of clone and pixel measurements.";
  }
  const int K = parameters.maximum_clones;
  const int P = parameters.maximum_points;

  // Pre-integration relative to the first clone, without gravity.
  imu_integrator::ImuIntegratorParameters integrator_parameters;
  integrator_parameters.closed_form_quaternion_integration = false;
  integrator_parameters.closed_form_state_integration = true;
  integrator_parameters.gyro_noise_sigma = 0.0;
  integrator_parameters.gyro_bias_sigma = 0.0;
  integrator_parameters.accel_noise_sigma = 0.0;
  integrator_parameters.accel_bias_sigma = 0.0;
  // Gravity is an unknown of the linear system, where the -0.5 dt^2 columns account for it;
  // integrating it here as well would count it twice.
  integrator_parameters.gravity = Eigen::Vector3d::Zero();
  const imu_integrator::ImuIntegrator integrator(integrator_parameters);
  imu_integrator::StateVector x = imu_integrator::StateVector::Zero();
  // Identity rotation with zero position and velocity makes the first clone the reference frame.
  // The real initial velocity is left to the -dt columns.
  x(imu_integrator::kStateQ + 3) = 1.0;
  x.segment<3>(imu_integrator::kStateBg) = gyro_bias;
  x.segment<3>(imu_integrator::kStateBa) = accel_bias;
  // Entry 0 keeps identity and zero because the first clone is the reference; the minimum size of
  // 1 keeps that entry present even when K is 0.
  std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> q_clone(
      std::max(K, 1), Eigen::Vector4d(0, 0, 0, 1));
  std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>> delta_p(
      std::max(K, 1), Eigen::Vector3d::Zero());
  Eigen::Matrix<double, 12, 1> bias;
  bias << gyro_bias, accel_bias, gyro_bias, accel_bias;
  for (int j = 0; j + 1 < K; ++j) {
    // x is not reset between clones, so each stored pose is cumulative from the first clone. A
    // step uses samples k and k + 1: clones at rows 0 and 10 run k from 0 to 9, ending on row 10.
    // Clone indices must therefore ascend.
    for (int k = clone_imu_indices(j); k < clone_imu_indices(j + 1); ++k) {
      imu_integrator::MeasurementVector m;
      m << imu_meas.row(k).transpose(), imu_meas.row(k + 1).transpose();
      m -= bias;
      imu_integrator::StateVector next;
      integrator.IntegrateState(x, m, &next, imu_time(k + 1) - imu_time(k));
      x = next;
    }
    q_clone[j + 1] = x.segment<4>(imu_integrator::kStateQ);
    delta_p[j + 1] = x.segment<3>(imu_integrator::kStateP);
  }

  // The linear system: two rows per observation of the first P features.
  int number_of_rows = 0;
  for (int l = 0; l < P; ++l) number_of_rows += 2 * static_cast<int>(z_m[l].clone_indices.size());
  // Two features with three observations each give 12 rows and 3 * 2 + 6 = 12 columns.
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(number_of_rows, 3 * P + 6);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(number_of_rows);
  int a_row_offset = 0;
  for (int l = 0; l < P; ++l) {
    const FeatureMeasurement& feature = z_m[l];
    for (size_t o = 0; o < feature.clone_indices.size(); ++o) {
      const int j = feature.clone_indices[o];
      const int current_camera_index = feature.camera_indices[o];
      CHECK(current_camera_index < kNumberOfCameras);
      CHECK(current_camera_index >= 0);
      // Only the first K clones are pre-integrated.
      CHECK(j >= 0 && j < K) << "Observation in clone " << j << " beyond the " << K << " clones.";
      // For the first clone dt is 0, so its gravity and velocity blocks vanish and its rows
      // constrain the feature position alone.
      const double dt = imu_time(clone_imu_indices(j)) - imu_time(clone_imu_indices(0));
      AddObservationRows(feature.measurements[o], parameters.q_c[current_camera_index],
                         parameters.t_c[current_camera_index], q_clone[j], delta_p[j],
                         a_row_offset, dt, l, &A, &b);
      a_row_offset += 2;
    }
  }
  CHECK(number_of_rows == a_row_offset);

  if (SolveConstrained(A, b, x1, x2, parameters.gravity_norm)) return true;
  if (SolveUnconstrained(A, b, x1, x2, parameters.gravity_norm)) {
    LOG(INFO) << "Successful result with unconstrained optimization.";
    return true;
  }
  return false;
}

// Minimises |A x - b|^2 subject to |x_g| = g. Velocity and features are eliminated first, leaving
// the 3x3 system (Q + lambda I) x_g = r with a Lagrange multiplier lambda; they are recovered from
// x_g at the end.
bool TightlyCoupledDSolver::SolveConstrained(const Eigen::MatrixXd& A, const Eigen::VectorXd& b,
                                             Eigen::VectorXd* x1, Eigen::Vector3d* x2,
                                             double g) {
  CHECK_NOTNULL(x1);
  CHECK_NOTNULL(x2);
  CHECK(g > 0.0);
  const Eigen::MatrixXd A1 = A.leftCols<3>();
  const Eigen::MatrixXd A2 = A.rightCols(A.cols() - 3);
  const Eigen::MatrixXd A2tA2 = A2.transpose() * A2;
  const Eigen::MatrixXd A1tA2 = A1.transpose() * A2;
  const Eigen::Matrix3d A1tA1 = A1.transpose() * A1;
  const Eigen::VectorXd A2tb = A2.transpose() * b;
  const Eigen::Vector3d A1tb = A1.transpose() * b;
  // The inverse requires A2 to have full column rank, meaning the observations must determine
  // velocity and features once gravity is given.
  const Eigen::MatrixXd S = A2tA2.partialPivLu().inverse();
  const Eigen::Matrix3d Q = A1tA1 - A1tA2 * S * A1tA2.transpose();
  const Eigen::Vector3d r = A1tb - A1tA2 * S * A2tb;

  const Polynomial p = SecularPolynomial(Q, r, g);
  Eigen::Matrix<double, 6, 6> companion = Eigen::Matrix<double, 6, 6>::Zero();
  // With the leading coefficient equal to 1, this top row and the ones below the diagonal make the
  // eigenvalues of the matrix the roots of p.
  for (int i = 0; i < 6; ++i) companion(0, i) = -p[5 - i];
  companion.bottomLeftCorner<5, 5>().setIdentity();
  const Eigen::EigenSolver<Eigen::Matrix<double, 6, 6>> eigen(companion, /*computeEigenvectors=*/false);
  double lambda = -std::numeric_limits<double>::infinity();
  bool found = false;
  for (int i = 0; i < 6; ++i) {
    // Eigen reports real eigenvalues of a real matrix with an imaginary part of exactly zero, so
    // no tolerance is needed.
    if (eigen.eigenvalues()(i).imag() != 0.0) continue;
    // Several real roots are stationary points of the constrained problem; the largest lambda
    // belongs to the minimum.
    lambda = found ? std::max(lambda, eigen.eigenvalues()(i).real()) : eigen.eigenvalues()(i).real();
    found = true;
  }
  if (!found) {
    LOG(WARNING) << "No valid eigenvalues. Failed to solve deterministic solutions.";
    return false;
  }
  // The companion eigenvalue carries the rounding of the polynomial's large coefficients; a few
  // Newton steps on |x(lambda)| = g recover the digits that x_g is sensitive to.
  for (int iteration = 0; iteration < 5; ++iteration) {
    const Eigen::Matrix3d M = Q + lambda * Eigen::Matrix3d::Identity();
    const Eigen::Vector3d x = M.inverse() * r;
    const double norm = x.norm();
    // Since x = M^-1 r, its derivative by lambda is -M^-1 x, and the norm changes by -x^T M^-1 x /
    // |x|.
    const double derivative = -x.dot(M.inverse() * x) / norm;
    if (!std::isfinite(norm) || !(derivative != 0.0) || !std::isfinite(derivative)) break;
    const double next = lambda - (norm - g) / derivative;
    const Eigen::Vector3d x_next = (Q + next * Eigen::Matrix3d::Identity()).inverse() * r;
    // A step is kept only if it strictly reduces the norm error. The negated comparison also
    // rejects NaN, so lambda stays at the last good value.
    if (!(std::abs(x_next.norm() - g) < std::abs(norm - g))) break;
    lambda = next;
  }
  // This reaches x2 before the norm check, so a rejected gravity still replaces the caller's
  // value, whereas x1 is written only on success.
  const Eigen::Vector3d x_g = (Q + lambda * Eigen::Matrix3d::Identity()).inverse() * r;
  *x2 = x_g;
  // Written so that a non-finite solution fails too.
  if (!(std::abs(x_g.norm() - g) <= 0.01)) {
    LogGravityFailure(
        "Invalid local gravity solution. Failed to solve constrained deterministic optimization.",
        x_g, g);
    return false;
  }
  *x1 = S * (A2.transpose() * (b - A1 * x_g));
  return true;
}

// Gravity is solved as a free vector and its norm merely checked afterwards, hence the wider
// tolerance: for g = 9.81 a norm from about 9.31 to 10.31 passes, against 9.80 to 9.82 in
// SolveConstrained.
bool TightlyCoupledDSolver::SolveUnconstrained(const Eigen::MatrixXd& A, const Eigen::VectorXd& b,
                                               Eigen::VectorXd* x1, Eigen::Vector3d* x2,
                                               double g) {
  // Too few observations abort here: one feature seen twice gives 4 rows against 9 columns.
  CHECK(A.rows() >= A.cols());
  CHECK(A.cols() > 6);
  CHECK(A.rows() == b.rows());
  CHECK_NOTNULL(x1);
  CHECK_NOTNULL(x2);
  // QR works on A itself and so avoids squaring its condition number, as forming the normal
  // equations would.
  const Eigen::VectorXd x = A.colPivHouseholderQr().solve(b);
  *x2 = x.head<3>();
  *x1 = x.tail(x.size() - 3);
  if (!(std::abs(x2->norm() - g) <= 0.5)) {
    LogGravityFailure(
        "Invalid local gravity solution. Failed to solve unconstrained deterministic "
        "optimization.",
        *x2, g);
    return false;
  }
  return true;
}

// Compares observations of the same feature in the same camera, over pairs of its clones; points
// (0, 0) and (0.3, 0.4) give 0.25. The result is squared, so thresholds must be squared too.
double MaxImageDisplacementSquared(const std::vector<FeatureMeasurement>& z_m) {
  double max_image_displacement_squared = -1.0;
  for (const FeatureMeasurement& feature : z_m) {
    for (size_t i = 0; i < feature.measurements.size(); ++i) {
      for (size_t j = i + 1; j < feature.measurements.size(); ++j) {
        if (feature.camera_indices[i] != feature.camera_indices[j]) continue;
        max_image_displacement_squared =
            std::max(max_image_displacement_squared,
                     (feature.measurements[i] - feature.measurements[j]).squaredNorm());
      }
    }
  }
  // The start value of -1 survives only if no feature was seen twice by one camera, which is
  // fatal; a displacement of exactly 0 passes.
  CHECK(max_image_displacement_squared >= 0.0);
  return max_image_displacement_squared;
}

}  // namespace deterministic_initialization
