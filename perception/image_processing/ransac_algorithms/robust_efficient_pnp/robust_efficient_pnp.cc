/*
 * Solves for the pose that takes map points into the camera frame, with one linear solve and an
 * optional alternating refinement. Map points become weights on four control points, weights and
 * image points become the matrix M, and the low end of the spectrum of M^T M gives control points
 * in the camera frame. Align then supplies rotation, offset and scale, and Residual supplies the
 * score that decides whether a refinement step is kept. The map-pose function wraps this with a
 * point-count gate, a finiteness check and an inversion.
 */
#include "perception/image_processing/ransac_algorithms/robust_efficient_pnp/robust_efficient_pnp.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

DEFINE_bool(refine_efficient_pnp_pose, true,
            "If set, the initial EPnP pose will be refined iteratively using the full 4-dim "
            "nullspace.");
DEFINE_int32(epnp_max_number_of_refinement_iterations, 10,
             "Max number of refinement iterations of the final pose for EPnP and REPnP.");
DEFINE_int32(repnp_max_number_of_iterations, 10,
             "Number of robust iterations for the REPnP algorithm.");

namespace robust_efficient_pnp {
namespace {

using Matrix34 = Eigen::Matrix<double, 3, 4>;
using Vector12 = Eigen::Matrix<double, 12, 1>;
using Matrix12x4 = Eigen::Matrix<double, 12, 4>;

void ComputeControlPoints(const Eigen::Matrix3Xd& G_points, Matrix34* control_points) {
  CHECK_NOTNULL(control_points);
  const Eigen::Vector3d m = G_points.rowwise().mean();
  control_points->leftCols<3>() = Eigen::Matrix3d::Identity().colwise() + m;
  control_points->col(3) = m;
}

// Solves for weights that reproduce each point from the control points and sum to 1 (the row of
// ones). The inverse exists for any finite centroid, even with coplanar map points, because the
// control points are the centroid and its offsets by the unit axes. A point at centroid + (2, 0,
// 0) gets the weights (2, 0, 0, -1).
void ComputeAlpha(const Eigen::Matrix3Xd& G_points, const Matrix34& control_points,
                  Eigen::Matrix4Xd* alpha) {
  CHECK_NOTNULL(alpha);
  Eigen::Matrix4d C;
  C.topRows<3>() = control_points;
  C.row(3).setOnes();
  Eigen::Matrix4Xd X(4, G_points.cols());
  X.topRows<3>() = G_points;
  X.row(3).setOnes();
  *alpha = C.inverse() * X;
}

// A rigid motion keeps the weights, so the same alpha combine the camera-frame control points.
// Multiplying u = x / z by the depth gives one row, the sum of a_j (x_j - u z_j) = 0, and v gives
// the next one.
void ComputeM(const Eigen::Matrix4Xd& alpha, const Eigen::Matrix2Xd& image_points,
              Eigen::MatrixXd* M) {
  CHECK_NOTNULL(M);
  const int n = static_cast<int>(alpha.cols());
  // The loop writes 8 of the 12 entries in a row; the other 4 rely on this zeroing.
  M->setZero(2 * n, 12);
  for (int i = 0; i < n; ++i) {
    const double u = image_points(0, i), v = image_points(1, i);
    for (int j = 0; j < 4; ++j) {
      const double a = alpha(j, i);
      (*M)(2 * i, 3 * j) = a;
      (*M)(2 * i, 3 * j + 2) = -a * u;
      (*M)(2 * i + 1, 3 * j + 1) = a;
      (*M)(2 * i + 1, 3 * j + 2) = -a * v;
    }
  }
}

// Eigenvectors of M^T M for the four smallest eigenvalues, the smallest in column 3.
void ComputeNullSpace(const Eigen::MatrixXd& M, Matrix12x4* N_ptr) {
  CHECK_NOTNULL(N_ptr);
  // The product stays 12x12 whatever the number of points. Its eigenvectors are orthonormal, which
  // the projection N N^T in the refinement relies on.
  const Eigen::Matrix<double, 12, 12> MtM = M.transpose() * M;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 12, 12>> solver(MtM);
  // Ascending eigenvalues: columns 3, 2, 1, 0 become columns 0..3.
  for (int k = 0; k < 4; ++k) N_ptr->col(k) = solver.eigenvectors().col(3 - k);
}

void CenterAndNormalize(const Matrix34& points, Matrix34* centered, Eigen::Vector3d* mean,
                        double* norm) {
  CHECK_NOTNULL(mean);
  CHECK_NOTNULL(norm);
  *mean = points.rowwise().mean();
  *centered = points.colwise() - *mean;
  *norm = centered->norm();
  // Four coincident points have norm 0 and stay at zero instead of turning into NaN.
  if (*norm > 0.0) *centered /= *norm;
}

// A ~ gamma R^T B + c, R a proper rotation.
void Align(const Matrix34& A, const Matrix34& B, Eigen::Matrix3d* R, Eigen::Vector3d* c,
           double* gamma) {
  CHECK_NOTNULL(R);
  CHECK_NOTNULL(c);
  CHECK_NOTNULL(gamma);
  Matrix34 A_n, B_n;
  Eigen::Vector3d mean_A, mean_B;
  double norm_A, norm_B;
  CenterAndNormalize(A, &A_n, &mean_A, &norm_A);
  CenterAndNormalize(B, &B_n, &mean_B, &norm_B);
  // The factor order matters: with H = B A^T the SVD yields the R for which R^T B matches A, while
  // swapped factors would yield its transpose.
  const Eigen::Matrix3d H = B_n * A_n.transpose();
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
  // U V^T can be a reflection. Flipping the third axis, which belongs to the smallest singular
  // value because Eigen sorts them in decreasing order, gives a proper rotation.
  if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0) D(2, 2) = -1.0;
  *R = svd.matrixU() * D * svd.matrixV().transpose();
  *gamma = norm_A * svd.singularValues().sum() / norm_B;
  *c = mean_A - *gamma * R->transpose() * mean_B;
}

// Largest singular value of the columns R^T b_j + c - a_j.
double Residual(const Matrix34& A, const Matrix34& B, const Eigen::Matrix3d& R,
                const Eigen::Vector3d& c) {
  const Matrix34 D = ((R.transpose() * B).colwise() + c) - A;
  // The eigenvalues of D D^T are the squared singular values of D, in ascending order, so index 2
  // is the largest.
  const Eigen::Matrix3d DDt = D * D.transpose();
  const double largest = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(DDt, Eigen::EigenvaluesOnly)
                             .eigenvalues()(2);
  // Rounding can leave a tiny negative eigenvalue for an exact fit, which the clamp turns into 0.
  // In this argument order std::max lets a NaN through, so it stays visible in the error.
  return std::sqrt(std::max(largest, 0.0));
}

// Eigen stores columns first, so entries 3j to 3j+2 of the vector are control point j, matching
// the column layout of M.
Matrix34 AsPoints(const Vector12& v) { return Eigen::Map<const Matrix34>(v.data()); }
Vector12 AsVector(const Matrix34& p) { return Eigen::Map<const Vector12>(p.data()); }

}  // namespace

namespace internal {

Vector12 InitialControlPoints(const Matrix12x4& N) {
  // An eigenvector is defined only up to sign, so v and -v fit the linear system equally well. The
  // depths decide between them, and a depth of exactly 0 does not cause a flip.
  Vector12 v = N.col(3);
  const double min_depth = std::min({v(2), v(5), v(8), v(11)});
  if (min_depth < 0.0) v = -v;
  return v;
}

void EstimatePoseEfficientPnP(const Eigen::Matrix3Xd& G_points,
                              const Eigen::Matrix2Xd& image_points, bool refine,
                              int max_refinement_iterations, Eigen::Matrix3d* C_R_G,
                              Eigen::Vector3d* C_t_G, double* error,
                              std::vector<double>* accepted_errors) {
  CHECK_NOTNULL(C_R_G);
  CHECK_NOTNULL(C_t_G);
  CHECK_NOTNULL(error);
  CHECK(G_points.cols() == image_points.cols());
  if (accepted_errors != nullptr) accepted_errors->clear();

  Matrix34 control_points;
  ComputeControlPoints(G_points, &control_points);
  Eigen::Matrix4Xd alpha;
  ComputeAlpha(G_points, control_points, &alpha);
  Eigen::MatrixXd M;
  ComputeM(alpha, image_points, &M);
  Matrix12x4 N;
  ComputeNullSpace(M, &N);

  Eigen::Matrix3d R;
  Eigen::Vector3d c;
  double gamma;
  // The eigenvector has unit length, so these points have no metric scale until gamma from Align
  // is applied.
  Matrix34 camera_points = AsPoints(InitialControlPoints(N));
  Align(control_points, camera_points, &R, &c, &gamma);
  camera_points *= gamma;
  // The metric camera points, as the refinement measures them, so that an exact fit scores 0.
  *error = Residual(control_points, camera_points, R, c);
  if (accepted_errors != nullptr) accepted_errors->push_back(*error);

  if (refine) {
    // Starting from the initial alignment's residual (not from the largest double) keeps the
    // first step from accepting a candidate worse than the pose it started from.
    for (int iteration = 0; iteration < max_refinement_iterations; ++iteration) {
      // Where the current pose would put the control points in the camera frame, from control =
      // R^T camera + c solved for camera.
      const Matrix34 target = R * (control_points.colwise() - c);
      // The orthogonal projection onto the span of N, which is the closest vector to the target
      // that the four eigenvectors can form.
      const Vector12 candidate = N * (N.transpose() * AsVector(target));
      const Matrix34 candidate_points = AsPoints(candidate);
      // No gamma is needed here, since the target is already in map units.
      const double candidate_error = Residual(control_points, candidate_points, R, c);
      // The negated comparison also ends the loop on a NaN error. R, c, camera_points and *error
      // then still hold the last accepted step.
      if (!(candidate_error <= *error)) break;
      // The error stored below was measured with the R and c from before this re-alignment.
      Align(control_points, candidate_points, &R, &c, &gamma);
      camera_points = gamma * candidate_points;
      *error = candidate_error;
      if (accepted_errors != nullptr) accepted_errors->push_back(*error);
    }
  }

  *C_R_G = R;
  *C_t_G = (camera_points - R * control_points).rowwise().mean();
}

}  // namespace internal

void EstimatePoseEfficientPnP(const Eigen::Matrix3Xd& G_points, const Eigen::Matrix2Xd& image_points,
                              Eigen::Matrix3d* estimated_C_R_G, Eigen::Vector3d* estimated_C_t_G,
                              double* error) {
  CHECK_NOTNULL(estimated_C_R_G);
  CHECK_NOTNULL(estimated_C_t_G);
  CHECK_NOTNULL(error);
  internal::EstimatePoseEfficientPnP(G_points, image_points, FLAGS_refine_efficient_pnp_pose,
                                     FLAGS_epnp_max_number_of_refinement_iterations,
                                     estimated_C_R_G, estimated_C_t_G, error, nullptr);
}

bool EstimateMapPoseEfficientPnP(const Eigen::Matrix3Xd& G_p_inliers,
                                 const Eigen::Matrix2Xd& C_p_inliers,
                                 geometry_toolbox::TypedTransformation<double>* G_T_C) {
  CHECK(G_p_inliers.cols() == C_p_inliers.cols())
      << "Size of input measurements and input features should be the same.";
  CHECK_NOTNULL(G_T_C);
  // Checked before solving, so the output keeps its value when there are too few points.
  if (G_p_inliers.cols() < 20) return false;
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  double error;
  EstimatePoseEfficientPnP(G_p_inliers, C_p_inliers, &R, &t, &error);
  // Non-finite input gives a non-finite pose; the caller's transformation keeps its value.
  if (!R.allFinite() || !t.allFinite() || !std::isfinite(error)) return false;
  Eigen::Matrix<double, 3, 4> C_T_G;
  C_T_G << R, t;
  *G_T_C = geometry_toolbox::TypedTransformation<double>(C_T_G).Inverse();
  // G_T_C has been written by now, so a finite pose with an error of 0.01 or more still reaches
  // the caller, together with false.
  return error < 0.01;
}

}  // namespace robust_efficient_pnp
