#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/gp3p_lee.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "base/logging/logging.h"
#include "base/polynomial_toolbox/polynomial_toolbox.h"

namespace minimal_pose_solvers {
namespace {

constexpr double kMaxFirstDepth = 350.0;
constexpr double kRootPrecision = 1e-4;
// cos(atan(0.004)): rays from one centre closer than this in angle are one ray.
constexpr double kMaxCosineFromOneCentre = 0.9999920000959988;

// A polynomial in the first depth, lowest power first, of degree at most kMaxDegree.
struct Poly {
  static constexpr int kMaxDegree = 8;
  double c[kMaxDegree + 1] = {0};
  int degree = 0;

  static Poly Make(double c0, double c1 = 0.0, double c2 = 0.0) {
    Poly p;
    p.c[0] = c0;
    p.c[1] = c1;
    p.c[2] = c2;
    p.degree = c2 != 0.0 ? 2 : (c1 != 0.0 ? 1 : 0);
    return p;
  }
  Poly operator+(const Poly& o) const {
    Poly r;
    r.degree = std::max(degree, o.degree);
    for (int i = 0; i <= r.degree; ++i) r.c[i] = c[i] + o.c[i];
    return r;
  }
  Poly operator-(const Poly& o) const {
    Poly r;
    r.degree = std::max(degree, o.degree);
    for (int i = 0; i <= r.degree; ++i) r.c[i] = c[i] - o.c[i];
    return r;
  }
  // Products here never exceed kMaxDegree (the determinant below has degree 8).
  Poly operator*(const Poly& o) const {
    Poly r;
    r.degree = std::min(kMaxDegree, degree + o.degree);
    for (int i = 0; i <= degree; ++i)
      for (int j = 0; j <= o.degree && i + j <= kMaxDegree; ++j) r.c[i + j] += c[i] * o.c[j];
    return r;
  }
  double operator()(double x) const {
    double v = c[degree];
    for (int i = degree - 1; i >= 0; --i) v = v * x + c[i];
    return v;
  }
  double Derivative(double x) const {
    double v = 0.0;
    for (int i = degree; i >= 1; --i) v = v * x + i * c[i];
    return v;
  }
};

// For every depth triple, the 3x3 matrix M(l1) with M (l2, l3, 1)^T = 0.
struct DepthMatrix {
  Poly m[3][3];
  Eigen::Matrix3d At(double l1) const {
    Eigen::Matrix3d M;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M(i, j) = m[i][j](l1);
    return M;
  }
};

// The three quadrics reduce every quadratic monomial of (l2, l3) to a linear form:
//   l2^2 = a2 l2 + a0 (first equation), l3^2 = b3 l3 + b0 (second), and, from the sum of the
//   first two minus the third, l2 l3 = g2 l2 + g3 l3 + g0.
// Rows: l2 (l2 l3) - l3 l2^2, l3 (l2 l3) - l2 l3^2, and l2 times the second row, each reduced.
DepthMatrix BuildDepthMatrix(const Eigen::Matrix<double, 3, 6>& K) {
  const double s = 1.0 / K(2, 1);
  const Poly a2 = Poly::Make(-K(0, 4), -K(0, 1));
  const Poly a0 = Poly::Make(-K(0, 5), -K(0, 2), -1.0);
  const Poly b3 = Poly::Make(-K(1, 4), -K(1, 1));
  const Poly b0 = Poly::Make(-K(1, 5), -K(1, 2), -1.0);
  const Poly g2 = Poly::Make((K(0, 4) - K(2, 2)) * s, K(0, 1) * s);
  const Poly g3 = Poly::Make((K(1, 4) - K(2, 4)) * s, K(1, 1) * s);
  const Poly g0 = Poly::Make((K(0, 5) + K(1, 5) - K(2, 5)) * s, (K(0, 2) + K(1, 2)) * s, 2.0 * s);
  DepthMatrix M;
  const Poly g2g3_g0 = g2 * g3 + g0;
  M.m[0][0] = g2g3_g0;
  M.m[0][1] = (g3 - a2) * g3 - a0;
  M.m[0][2] = g2 * a0 + (g3 - a2) * g0;
  M.m[1][0] = (g2 - b3) * g2 - b0;
  M.m[1][1] = g2g3_g0;
  M.m[1][2] = (g2 - b3) * g0 + g3 * b0;
  // l2 (p l2 + q l3 + r) = (p a2 + q g2 + r) l2 + q g3 l3 + (p a0 + q g0).
  const Poly& p = M.m[1][0];
  const Poly& q = M.m[1][1];
  const Poly& r = M.m[1][2];
  M.m[2][0] = p * a2 + q * g2 + r;
  M.m[2][1] = q * g3;
  M.m[2][2] = p * a0 + q * g0;
  return M;
}

Poly Determinant(const DepthMatrix& D) {
  const auto& m = D.m;
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

bool IsDegenerate(const Eigen::Vector3d& f1, const Eigen::Vector3d& f2, const Eigen::Vector3d& f3,
                  const Eigen::Vector3d& c1, const Eigen::Vector3d& c2, const Eigen::Vector3d& c3,
                  const Eigen::Vector3d& X1, const Eigen::Vector3d& X2,
                  const Eigen::Vector3d& X3) {
  // Squared distance of X3 from the line X1 X2 (NaN, so not firing, when X1 = X2).
  const Eigen::Vector3d d12 = X2 - X1;
  if (d12.cross(X1 - X3).squaredNorm() / d12.squaredNorm() < 1e-6) return true;
  if (X1 == X2 || X1 == X3 || X2 == X3) return true;
  if (f1.cross(f2).isZero(0.0) && f1.cross(f3).isZero(0.0) && f2.cross(f3).isZero(0.0)) {
    return true;
  }
  const Eigen::Vector3d* f[3] = {&f1, &f2, &f3};
  const Eigen::Vector3d* c[3] = {&c1, &c2, &c3};
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (const auto& pair : pairs) {
    const int i = pair[0], j = pair[1];
    if (f[i]->dot(*f[j]) > kMaxCosineFromOneCentre && *c[i] == *c[j]) return true;
  }
  return false;
}

// Rotation taking the direction of d onto the x axis (rows as in the derivation); false with a
// warning when d is too short or too close to the z axis.
bool AlignWithXAxis(const Eigen::Vector3d& d, const char* norm_name, Eigen::Matrix3d* A) {
  const double n = d.norm();
  if (!(n >= 1e-6)) {
    LOG(WARNING) << norm_name << n << " < 1e-6";
    return false;
  }
  const double cy = d.z() / n;
  const double sy = std::sqrt(1.0 - cy * cy);
  if (!(sy >= 1e-6)) {
    LOG(WARNING) << "sin_y = " << sy << " < 1e-6";
    return false;
  }
  const double cz = d.x() / (n * sy), sz = d.y() / (n * sy);
  *A << sy * cz, sy * sz, cy, -sz, cz, 0.0, -cy * cz, -cy * sz, sy;
  return true;
}

// [R | t] with X_i = R Y_i + t for the three pairs.
bool AbsoluteOrientation(const Eigen::Vector3d (&Y)[3], const Eigen::Vector3d (&X)[3],
                         PoseMatrix* G_T_B) {
  Eigen::Matrix3d A, Bt;
  if (!AlignWithXAxis(Y[1] - Y[0], "M_f2.norm() = ", &A)) return false;
  if (!AlignWithXAxis(X[1] - X[0], "N_f2.norm() = ", &Bt)) return false;
  const Eigen::Vector3d a = A * (Y[2] - Y[0]);
  const Eigen::Vector3d b = Bt * (X[2] - X[0]);
  const double den = a.y() * a.y() + a.z() * a.z();
  if (!(den >= 1e-6)) {
    LOG(WARNING) << "sin_x_denominator = " << den << " < 1e-6";
    return false;
  }
  const double cx = (a.y() * b.y() + a.z() * b.z()) / den;
  if (!(std::abs(a.z()) >= 1e-6)) {
    LOG(WARNING) << "|V_f3.z()| < 1e-6 = " << std::abs(a.z()) << " < 1e-6";
    return false;
  }
  const double sx = (a.y() * cx - b.y()) / a.z();
  Eigen::Matrix3d Rx;
  Rx << 1.0, 0.0, 0.0, 0.0, cx, -sx, 0.0, sx, cx;
  const Eigen::Matrix3d R = Bt.transpose() * Rx * A;
  G_T_B->leftCols<3>() = R;
  G_T_B->col(3) = X[0] - R * Y[0];
  return true;
}

// Newton on the three quadrics themselves: a root crowded by its neighbours, and the
// elimination, leave the depths less precise than the data allow.
Eigen::Vector3d PolishDepths(const Eigen::Matrix<double, 3, 6>& K, Eigen::Vector3d l) {
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int iteration = 0; iteration < 2; ++iteration) {
    Eigen::Vector3d F;
    Eigen::Matrix3d J = Eigen::Matrix3d::Zero();
    for (int row = 0; row < 3; ++row) {
      const int i = pairs[row][0], j = pairs[row][1];
      const double li = l(i), lj = l(j);
      F(row) = li * li + K(row, 1) * li * lj + K(row, 2) * li + lj * lj + K(row, 4) * lj +
               K(row, 5);
      J(row, i) = 2.0 * li + K(row, 1) * lj + K(row, 2);
      J(row, j) = K(row, 1) * li + 2.0 * lj + K(row, 4);
    }
    const Eigen::Vector3d step = J.partialPivLu().solve(F);
    if (!step.allFinite()) break;
    l -= step;
  }
  return l;
}

}  // namespace

bool ComputeDepthsE3Q3(const Eigen::Matrix<double, 3, 6>& K,
                       std::vector<Eigen::Vector3d>* lambdas) {
  CHECK_NOTNULL(lambdas);
  const DepthMatrix M = BuildDepthMatrix(K);
  Poly det = Determinant(M);
  while (det.degree > 0 && det.c[det.degree] == 0.0) --det.degree;
  std::vector<double> coefficients(det.degree + 1);
  for (int i = 0; i <= det.degree; ++i) coefficients[i] = det.c[det.degree - i];
  if (!std::isfinite(det(1.0)) || det.degree < 1) return false;
  std::vector<double> roots;
  polynomial_toolbox::FindRealRootsInRange(coefficients, false, &roots, 0.0, kMaxFirstDepth,
                                           kRootPrecision);
  const size_t before = lambdas->size();
  for (double l1 : roots) {
    // The chain leaves the root to its bisection width; Newton takes it to full precision.
    for (int step = 0; step < 3; ++step) {
      const double derivative = det.Derivative(l1);
      if (derivative == 0.0) break;
      const double next = l1 - det(l1) / derivative;
      if (!std::isfinite(next)) break;
      l1 = next;
    }
    if (l1 < 0.0 || l1 > kMaxFirstDepth) continue;
    const Eigen::Matrix3d m = M.At(l1);
    const double q = m(0, 1) * m(1, 0) - m(0, 0) * m(1, 1);
    const double l2 = (m(1, 1) * m(0, 2) - m(0, 1) * m(1, 2)) / q;
    const double l3 = (m(0, 0) * m(1, 2) - m(1, 0) * m(0, 2)) / q;
    const Eigen::Vector3d l = PolishDepths(K, Eigen::Vector3d(l1, l2, l3));
    // Negated tests so that a non-finite depth is skipped too.
    if (!(l(0) >= 0.0 && l(0) <= kMaxFirstDepth) || !(l(1) >= 0.0) || !(l(2) >= 0.0)) continue;
    lambdas->push_back(l);
  }
  return lambdas->size() > before;
}

bool GP3PLee(const Eigen::Vector3d& f1, const Eigen::Vector3d& f2, const Eigen::Vector3d& f3,
             const Eigen::Vector3d& c1, const Eigen::Vector3d& c2, const Eigen::Vector3d& c3,
             const Eigen::Vector3d& X1, const Eigen::Vector3d& X2, const Eigen::Vector3d& X3,
             std::vector<PoseMatrix>* G_T_B) {
  CHECK_NOTNULL(G_T_B);
  if (IsDegenerate(f1, f2, f3, c1, c2, c3, X1, X2, X3)) return false;
  const Eigen::Vector3d f[3] = {f1, f2, f3};
  const Eigen::Vector3d c[3] = {c1, c2, c3};
  const Eigen::Vector3d X[3] = {X1, X2, X3};
  // Foot point of each line: the point nearest the rig origin, f x (c x f).
  Eigen::Vector3d p[3];
  for (int i = 0; i < 3; ++i) p[i] = f[i].cross(c[i].cross(f[i]));
  Eigen::Matrix<double, 3, 6> K;
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int row = 0; row < 3; ++row) {
    const int i = pairs[row][0], j = pairs[row][1];
    const Eigen::Vector3d dp = p[i] - p[j];
    K.row(row) << 1.0, -2.0 * f[i].dot(f[j]), 2.0 * dp.dot(f[i]), 1.0, -2.0 * dp.dot(f[j]),
        dp.squaredNorm() - (X[i] - X[j]).squaredNorm();
  }
  std::vector<Eigen::Vector3d> lambdas;
  if (!ComputeDepthsE3Q3(K, &lambdas)) return false;
  const size_t completed = G_T_B->size();
  G_T_B->resize(completed + lambdas.size());
  for (size_t k = 0; k < lambdas.size(); ++k) {
    Eigen::Vector3d Y[3];
    for (int i = 0; i < 3; ++i) Y[i] = p[i] + lambdas[k](i) * f[i];
    if (!AbsoluteOrientation(Y, X, &(*G_T_B)[completed + k])) {
      LOG(WARNING) << "gP3P solver failed in computing the absolute orientation on samples that "
                      "where accepted as non-degenerate.";
      G_T_B->resize(completed + k);
      return false;
    }
  }
  return true;
}

}  // namespace minimal_pose_solvers
