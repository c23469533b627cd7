/*
 * Computes the 5x5 covariance of a relative pose from matched points on the normalised image
 * planes of two cameras. The entry point in namespace ransac gathers the inlier columns and hands
 * them to ComputeCovariance. That triangulates each match, stacks the derivatives of both
 * projections into one Jacobian, forms the information matrix and eliminates the points to leave
 * the pose. Translation counts only as a direction, so the five parameters are three for rotation
 * and two for the tangent plane at t.
 */
#include "perception/image_processing/ransac_algorithms/n_point_mle/n_point_mle.h"

#include <Eigen/Cholesky>
#include <Eigen/QR>

#include "base/logging/logging.h"

// The covariance grows with the square of this value: doubling it gives four times the covariance.
DEFINE_double(n_point_pixel_sigma, 0.0033333333333333335,
              "Sigma for the n point MLE, on the normalized image plane.");
DEFINE_int32(max_inliers_MLE, 50, "How many inliers should MLE use.");

namespace n_point_mle {
namespace {

Eigen::Matrix3d Skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return m;
}

// The first n - 1 columns of the Householder matrix that reflects x onto the last axis: a basis
// of the tangent space of the unit sphere at x.
template <int N>
Eigen::Matrix<double, N, N - 1> TangentBasis(const Eigen::Matrix<double, N, 1>& x) {
  const double last = x(N - 1);
  const double s = last > 0.0 ? 1.0 : (last < 0.0 ? -1.0 : 0.0);
  Eigen::Matrix<double, N, 1> v = x;
  // Adding the norm with the sign of the last entry avoids cancellation: (0, 0.6, 0.8) gives v =
  // (0, 0.6, 1.8), and the reflection sends x to (0, 0, -1).
  v(N - 1) += s * x.norm();
  const Eigen::Matrix<double, N, N> H =
      Eigen::Matrix<double, N, N>::Identity() - 2.0 * v * v.transpose() / v.squaredNorm();
  return H.template leftCols<N - 1>();
}

void TriangulatePoint(const Eigen::Vector3d& x1, const Eigen::Vector3d& x2,
                      const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                      Eigen::Vector3d* point_in_c1) {
  CHECK_NOTNULL(point_in_c1);
  // The unknowns are the point X and the depths d1, d2 along the two rays. The rows state X - d1
  // x1 = 0 and R X - d2 x2 = -t, six equations solved by least squares.
  Eigen::Matrix<double, 6, 5> A = Eigen::Matrix<double, 6, 5>::Zero();
  A.topLeftCorner<3, 3>().setIdentity();
  A.block<3, 1>(0, 3) = -x1;
  A.bottomLeftCorner<3, 3>() = R;
  A.block<3, 1>(3, 4) = -x2;
  Eigen::Matrix<double, 6, 1> b = Eigen::Matrix<double, 6, 1>::Zero();
  b.tail<3>() = -t;
  *point_in_c1 = A.colPivHouseholderQr().solve(b).head<3>();
}

// Derivative of (x / z, y / z) at g, which needs a non-zero z. For g = (2, 4, 2) the rows are
// (0.5, 0, -0.5) and (0, 0.5, -1).
Eigen::Matrix<double, 2, 3> ProjectionJacobian(const Eigen::Vector3d& g) {
  Eigen::Matrix<double, 2, 3> J;
  J << 1.0 / g.z(), 0.0, -g.x() / (g.z() * g.z()), 0.0, 1.0 / g.z(), -g.y() / (g.z() * g.z());
  return J;
}

}  // namespace

bool ComputeCovariance(const Eigen::Matrix2Xd& points_1, const Eigen::Matrix2Xd& points_2,
                       const Eigen::Matrix<double, 3, 4>& P,
                       Eigen::Matrix<double, 5, 5>* covariance) {
  CHECK_NOTNULL(covariance);
  const int M = static_cast<int>(points_1.cols());
  // M matches give 4M equations for 3M + 5 unknowns: four give 16 for 17, five give 20 for 20.
  if (M <= 4) return false;
  const Eigen::Matrix3d R = P.leftCols<3>();
  const Eigen::Vector3d t = P.col(3).normalized();

  // Rows hold the first image's 2M residuals, then the second's. Columns hold rotation (0-2),
  // translation direction (3-4), then three per point from 5 + 3i.
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(4 * M, 3 * M + 5);
  Eigen::Matrix<double, 3, 4> R_t;
  R_t << R, t;
  const Eigen::Matrix<double, 3, 2> B_t = TangentBasis<3>(t);
  for (int i = 0; i < M; ++i) {
    const Eigen::Vector3d x1(points_1(0, i), points_1(1, i), 1.0);
    const Eigen::Vector3d x2(points_2(0, i), points_2(1, i), 1.0);
    Eigen::Vector3d X;
    TriangulatePoint(x1, x2, R, t, &X);
    Eigen::Vector4d X_h;
    X_h << X, 1.0;
    // Projection ignores the scale of a homogeneous point, so it can live on the unit sphere with
    // three tangent directions; a distant point just gets a small w.
    X_h.normalize();
    const Eigen::Vector3d X_bar = X_h.head<3>();
    const double w = X_h(3);
    const Eigen::Matrix<double, 4, 3> B_X = TangentBasis<4>(X_h);

    const Eigen::Vector3d g1 = X_bar;
    H.block<2, 3>(2 * i, 5 + 3 * i) = ProjectionJacobian(g1) * B_X.topRows<3>();

    const Eigen::Vector3d RX = R * X_bar;
    const Eigen::Vector3d g2 = RX + w * t;
    const Eigen::Matrix<double, 2, 3> J2 = ProjectionJacobian(g2);
    // Skew(RX) d equals RX x d, so the rotation parameter d stands for R becoming (I - Skew(d)) R.
    // Users of the covariance must keep this sign and side.
    H.block<2, 3>(2 * M + 2 * i, 0) = J2 * Skew(RX);
    H.block<2, 2>(2 * M + 2 * i, 3) = J2 * w * B_t;
    H.block<2, 3>(2 * M + 2 * i, 5 + 3 * i) = J2 * R_t * B_X;
  }

  const double sigma = FLAGS_n_point_pixel_sigma;
  const Eigen::MatrixXd information = H.transpose() * H / (sigma * sigma);
  const int n_points = 3 * M;
  // The factorisations fail on a singular or indefinite information matrix (points at infinity,
  // zero translation); report that instead of returning a non-finite covariance.
  Eigen::LLT<Eigen::MatrixXd> points_llt(information.bottomRightCorner(n_points, n_points));
  if (points_llt.info() != Eigen::Success) return false;
  // Schur complement of the point block: its inverse is the pose block of the full inverse, so the
  // uncertainty of the points is included.
  const Eigen::Matrix<double, 5, 5> S =
      information.topLeftCorner<5, 5>() -
      information.topRightCorner(5, n_points) *
          points_llt.solve(information.bottomLeftCorner(n_points, 5));
  Eigen::LLT<Eigen::Matrix<double, 5, 5>> pose_llt(S);
  if (pose_llt.info() != Eigen::Success) return false;
  const Eigen::Matrix<double, 5, 5> result =
      pose_llt.solve(Eigen::Matrix<double, 5, 5>::Identity());
  // The output is written only after this last check, so it keeps its old value on failure.
  if (!result.allFinite()) return false;
  *covariance = result;
  return true;
}

}  // namespace n_point_mle

namespace ransac {

bool ComputeRelativePoseCovariance(const Eigen::Matrix2Xd& points_1,
                                   const Eigen::Matrix2Xd& points_2,
                                   const std::vector<int>& input_inliers,
                                   const Eigen::Matrix<double, 3, 4>& P,
                                   Eigen::Matrix<double, 5, 5>* covariance) {
  CHECK(points_1.cols() == points_2.cols());
  CHECK(input_inliers.size() <= static_cast<unsigned int>(points_1.cols()));
  CHECK_NOTNULL(covariance);
  const int n = static_cast<int>(input_inliers.size());
  Eigen::Matrix2Xd inliers_1(2, n), inliers_2(2, n);
  for (int k = 0; k < n; ++k) {
    // Column k of both copies must come from the same index to keep the matches paired.
    inliers_1.col(k) = points_1.col(input_inliers[k]);
    inliers_2.col(k) = points_2.col(input_inliers[k]);
  }
  return n_point_mle::ComputeCovariance(inliers_1, inliers_2, P, covariance);
}

}  // namespace ransac
