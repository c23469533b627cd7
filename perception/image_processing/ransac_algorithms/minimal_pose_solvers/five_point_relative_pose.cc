#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/five_point_relative_pose.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/QR>
#include <Eigen/SVD>

#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/jenkins_traub.h"

namespace minimal_pose_solvers {
namespace {

// Polynomials in x, y, z of degree at most 3, as coefficients over the 20 monomials ordered by
// degree: 1; x, y, z; then the six quadratic and the ten cubic ones. A polynomial of degree d
// uses the first 1, 4, 10 or 20 entries.
constexpr int kNumMonomials = 20;
constexpr int kLinear = 4;
constexpr int kQuadratic = 10;

struct MonomialTables {
  MonomialTables() {
    int n = 0;
    for (int degree = 0; degree <= 3; ++degree) {
      for (int a = degree; a >= 0; --a) {
        for (int b = degree - a; b >= 0; --b) {
          const int c = degree - a - b;
          exponents[n][0] = a;
          exponents[n][1] = b;
          exponents[n][2] = c;
          index[a][b][c] = n++;
        }
      }
    }
    for (int i = 0; i < kNumMonomials; ++i) {
      for (int j = 0; j < kNumMonomials; ++j) {
        const int a = exponents[i][0] + exponents[j][0];
        const int b = exponents[i][1] + exponents[j][1];
        const int c = exponents[i][2] + exponents[j][2];
        product[i][j] = a + b + c <= 3 ? index[a][b][c] : -1;
      }
    }
  }
  int exponents[kNumMonomials][3];
  int index[4][4][4];
  int product[kNumMonomials][kNumMonomials];
};

const MonomialTables& Tables() {
  static const MonomialTables tables;
  return tables;
}

struct Poly {
  double c[kNumMonomials] = {};
};

// out += a * b, a with na terms and b with nb terms (their degrees must add up to at most 3).
void MultiplyAdd(const Poly& a, int na, const Poly& b, int nb, double scale, Poly* out) {
  const MonomialTables& t = Tables();
  for (int i = 0; i < na; ++i) {
    const double ai = scale * a.c[i];
    for (int j = 0; j < nb; ++j) out->c[t.product[i][j]] += ai * b.c[j];
  }
}

// The ten columns of C(z): x^3, y^3, x^2 y, x y^2, x^2, y^2, x y, x, y, 1.
constexpr int kColumnExponents[10][2] = {{3, 0}, {0, 3}, {2, 1}, {1, 2}, {2, 0},
                                         {0, 2}, {1, 1}, {1, 0}, {0, 1}, {0, 0}};

using Matrix10 = Eigen::Matrix<double, 10, 10>;
// Row-major for the eliminations, whose row operations then run over contiguous memory.
using RowMatrix10 = Eigen::Matrix<double, 10, 10, Eigen::RowMajor>;
using Matrix34 = Eigen::Matrix<double, 3, 4>;

// coefficients[row][column][k]: the coefficient of z^k in C(z)(row, column).
struct PolynomialMatrix {
  double coefficients[10][10][4];

  // d/dz C(z).
  RowMatrix10 Derivative(double z) const {
    RowMatrix10 m;
    for (int r = 0; r < 10; ++r) {
      for (int c = 0; c < 10; ++c) {
        const double* k = coefficients[r][c];
        m(r, c) = (3.0 * k[3] * z + 2.0 * k[2]) * z + k[1];
      }
    }
    return m;
  }

  RowMatrix10 Evaluate(double z) const {
    RowMatrix10 m;
    for (int r = 0; r < 10; ++r) {
      for (int c = 0; c < 10; ++c) {
        const double* k = coefficients[r][c];
        m(r, c) = ((k[3] * z + k[2]) * z + k[1]) * z + k[0];
      }
    }
    return m;
  }
};

void BuildPolynomialMatrix(const Eigen::Matrix<double, 9, 4>& basis, PolynomialMatrix* out) {
  // E(r, c) = x X + y Y + z Z + W, read from e[3 r + c].
  Poly e[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int i = 3 * r + c;
      e[r][c].c[0] = basis(i, 3);
      e[r][c].c[1] = basis(i, 0);
      e[r][c].c[2] = basis(i, 1);
      e[r][c].c[3] = basis(i, 2);
    }
  }
  // E E^T (symmetric) and its trace.
  Poly eet[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = i; j < 3; ++j) {
      for (int k = 0; k < 3; ++k) MultiplyAdd(e[i][k], kLinear, e[j][k], kLinear, 1.0, &eet[i][j]);
      if (j != i) eet[j][i] = eet[i][j];
    }
  }
  Poly trace;
  for (int m = 0; m < kQuadratic; ++m) trace.c[m] = eet[0][0].c[m] + eet[1][1].c[m] + eet[2][2].c[m];

  Poly constraints[10];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Poly& out_ij = constraints[3 * i + j];
      for (int k = 0; k < 3; ++k) MultiplyAdd(eet[i][k], kQuadratic, e[k][j], kLinear, 2.0, &out_ij);
      MultiplyAdd(trace, kQuadratic, e[i][j], kLinear, -1.0, &out_ij);
    }
  }
  // det E by the first row's cofactors.
  Poly minors[3];
  MultiplyAdd(e[1][1], kLinear, e[2][2], kLinear, 1.0, &minors[0]);
  MultiplyAdd(e[1][2], kLinear, e[2][1], kLinear, -1.0, &minors[0]);
  MultiplyAdd(e[1][0], kLinear, e[2][2], kLinear, 1.0, &minors[1]);
  MultiplyAdd(e[1][2], kLinear, e[2][0], kLinear, -1.0, &minors[1]);
  MultiplyAdd(e[1][0], kLinear, e[2][1], kLinear, 1.0, &minors[2]);
  MultiplyAdd(e[1][1], kLinear, e[2][0], kLinear, -1.0, &minors[2]);
  MultiplyAdd(minors[0], kQuadratic, e[0][0], kLinear, 1.0, &constraints[9]);
  MultiplyAdd(minors[1], kQuadratic, e[0][1], kLinear, -1.0, &constraints[9]);
  MultiplyAdd(minors[2], kQuadratic, e[0][2], kLinear, 1.0, &constraints[9]);

  const MonomialTables& t = Tables();
  for (int r = 0; r < 10; ++r) {
    for (int col = 0; col < 10; ++col) {
      const int a = kColumnExponents[col][0];
      const int b = kColumnExponents[col][1];
      for (int k = 0; k < 4; ++k) {
        out->coefficients[r][col][k] =
            a + b + k <= 3 ? constraints[r].c[t.index[a][b][k]] : 0.0;
      }
    }
  }
}

// The interpolation of a degree-10 polynomial from its values at z = -5 ... 5: c = A^+ d, with
// the pseudo-inverse of the fixed Vandermonde matrix computed once.
const Eigen::Matrix<double, 11, 11>& VandermondeSolve() {
  static const Eigen::Matrix<double, 11, 11> solve = [] {
    Eigen::Matrix<double, 11, 11> a;
    for (int i = 0; i < 11; ++i) {
      for (int k = 0; k < 11; ++k) a(i, k) = std::pow(static_cast<double>(i - 5), k);
    }
    Eigen::JacobiSVD<Eigen::Matrix<double, 11, 11>> svd(a, Eigen::ComputeFullU |
                                                           Eigen::ComputeFullV);
    return Eigen::Matrix<double, 11, 11>(
        svd.solve(Eigen::Matrix<double, 11, 11>::Identity()));
  }();
  return solve;
}

// det M by Gaussian elimination with partial pivoting. When `derivative` is given (M' = dM/dz),
// also (det M)' / det M = trace(M^-1 M'), from the same elimination applied to M' and a back
// substitution that stops at each diagonal entry it needs.
double Determinant(RowMatrix10 m, RowMatrix10* derivative = nullptr,
                   double* log_derivative = nullptr) {
  double det = 1.0;
  for (int k = 0; k < 10; ++k) {
    int pivot = k;
    double largest = std::fabs(m(k, k));
    for (int r = k + 1; r < 10; ++r) {
      const double value = std::fabs(m(r, k));
      if (value > largest) {
        largest = value;
        pivot = r;
      }
    }
    if (largest == 0.0) return 0.0;
    if (pivot != k) {
      m.row(k).swap(m.row(pivot));
      if (derivative != nullptr) derivative->row(k).swap(derivative->row(pivot));
      det = -det;
    }
    const double diagonal = m(k, k);
    det *= diagonal;
    for (int r = k + 1; r < 10; ++r) {
      const double factor = m(r, k) / diagonal;
      m.row(r).tail(9 - k) -= factor * m.row(k).tail(9 - k);
      if (derivative != nullptr) derivative->row(r) -= factor * derivative->row(k);
    }
  }
  if (derivative != nullptr) {
    double trace = 0.0;
    for (int i = 0; i < 10; ++i) {
      double x[10];
      for (int r = 9; r >= i; --r) {
        double sum = (*derivative)(r, i);
        for (int c = r + 1; c < 10; ++c) sum -= m(r, c) * x[c];
        x[r] = sum / m(r, r);
      }
      trace += x[i];
    }
    *log_derivative = trace;
  }
  return det;
}

// The interpolated determinant loses accuracy away from the sample points, so each real root is
// refined by Newton steps on det C(z) itself, with (det C)' / det C = trace(C^-1 C'). A step is
// kept only while it lowers |det C|.
double PolishRoot(const PolynomialMatrix& c, double z) {
  RowMatrix10 derivative = c.Derivative(z);
  double log_derivative = 0.0;
  double residual = std::fabs(Determinant(c.Evaluate(z), &derivative, &log_derivative));
  for (int iteration = 0; iteration < 3 && residual > 0.0; ++iteration) {
    const double step = 1.0 / log_derivative;
    const double next_z = z - step;
    if (!std::isfinite(next_z)) break;
    // A step at the level of rounding cannot lower the residual measurably, and a small one is
    // taken without the second elimination that would confirm it: Newton converges there.
    if (std::fabs(step) <= 1e-14 * std::max(1.0, std::fabs(z))) break;
    if (std::fabs(step) <= 1e-9 * std::max(1.0, std::fabs(z))) {
      z = next_z;
      break;
    }
    derivative = c.Derivative(next_z);
    double next_log_derivative = 0.0;
    const double next_residual =
        std::fabs(Determinant(c.Evaluate(next_z), &derivative, &next_log_derivative));
    if (!(next_residual < residual)) break;
    z = next_z;
    residual = next_residual;
    log_derivative = next_log_derivative;
  }
  return z;
}

// The right null vector of a matrix of rank 9, by Gaussian elimination with complete pivoting:
// P M Q = L U with U(9, 9) ~ 0, so U's leading 9 x 9 block gives the vector with its last entry
// (in pivoted order) set to 1. The same direction as the last right singular vector, at a
// fraction of the cost.
Eigen::Matrix<double, 10, 1> NullVector(RowMatrix10 m) {
  int column_order[10];
  for (int i = 0; i < 10; ++i) column_order[i] = i;
  for (int k = 0; k < 9; ++k) {
    int pr = k, pc = k;
    double largest = -1.0;
    for (int c = k; c < 10; ++c) {
      for (int r = k; r < 10; ++r) {
        const double value = std::fabs(m(r, c));
        if (value > largest) {
          largest = value;
          pr = r;
          pc = c;
        }
      }
    }
    m.row(k).swap(m.row(pr));
    m.col(k).swap(m.col(pc));
    std::swap(column_order[k], column_order[pc]);
    if (m(k, k) == 0.0) break;  // rank below k + 1: the remaining block is zero
    for (int r = k + 1; r < 10; ++r) {
      const double factor = m(r, k) / m(k, k);
      for (int c = k + 1; c < 10; ++c) m(r, c) -= factor * m(k, c);
    }
  }
  double w[10];
  w[9] = 1.0;
  for (int r = 8; r >= 0; --r) {
    double sum = -m(r, 9);
    for (int c = r + 1; c < 9; ++c) sum -= m(r, c) * w[c];
    w[r] = m(r, r) != 0.0 ? sum / m(r, r) : 0.0;
  }
  Eigen::Matrix<double, 10, 1> v;
  for (int i = 0; i < 10; ++i) v(column_order[i]) = w[i];
  return v;
}

// True when the correspondence triangulates in front of [I | 0] and of `pose`. The five points
// satisfy the candidate's E, so their two rays meet: the depths l1, l2 of
// l2 f2 = l1 R f1 + t follow in closed form from cross products with f2 and R f1, and they are
// the depths a linear (DLT) triangulation gives, at a fraction of its cost. Parallel rays meet
// at infinity and count as not in front.
bool InFrontOfBoth(const Matrix34& pose, const Eigen::Vector2d& p1, const Eigen::Vector2d& p2) {
  const Eigen::Vector3d f1(p1(0), p1(1), 1.0), f2(p2(0), p2(1), 1.0);
  const Eigen::Vector3d Rf1 = pose.leftCols<3>() * f1;
  const Eigen::Vector3d t = pose.col(3);
  const Eigen::Vector3d n = f2.cross(Rf1);
  const double n2 = n.squaredNorm();
  if (!(n2 > 0.0)) return false;
  const double depth_1 = -f2.cross(t).dot(n) / n2;
  const double depth_2 = t.cross(Rf1).dot(n) / n2;
  return depth_1 > 0.0 && depth_2 > 0.0;
}

}  // namespace

bool SolveFivePointRelativePose(const Eigen::Matrix2Xd& x1, const Eigen::Matrix2Xd& x2,
                                int num_points, std::vector<Eigen::Matrix3d>* essential_matrices,
                                PoseList* poses) {
  Eigen::Matrix<double, Eigen::Dynamic, 9> design(num_points, 9);
  for (int k = 0; k < num_points; ++k) {
    const double a1 = x1(0, k), b1 = x1(1, k), a2 = x2(0, k), b2 = x2(1, k);
    design.row(k) << a1 * a2, b1 * a2, a2, a1 * b2, b1 * b2, b2, a1, b1, 1.0;
  }
  Eigen::Matrix<double, 9, 4> basis;  // X Y Z W, orthonormal
  if (num_points == 5) {
    // Five rows: the last four columns of Q in design^T = Q R span the exact null space, at a
    // fraction of the cost of the singular value decomposition.
    const Eigen::HouseholderQR<Eigen::Matrix<double, 9, 5>> qr(design.transpose());
    basis = Eigen::Matrix<double, 9, 9>(qr.householderQ()).rightCols<4>();
  } else {
    const Eigen::JacobiSVD<Eigen::Matrix<double, Eigen::Dynamic, 9>> null_space(
        design, Eigen::ComputeFullV);
    basis = null_space.matrixV().rightCols<4>();
  }

  PolynomialMatrix c;
  BuildPolynomialMatrix(basis, &c);

  Eigen::Matrix<double, 11, 1> samples;
  for (int i = 0; i < 11; ++i) samples(i) = Determinant(c.Evaluate(i - 5.0));
  const Eigen::Matrix<double, 11, 1> coefficients = VandermondeSolve() * samples;

  double op[11];
  for (int i = 0; i <= 10; ++i) op[i] = coefficients(10 - i);
  int degree = 10;
  double re[10], im[10];
  FindPolynomialRootsJenkinsTraub(op, &degree, re, im);

  Eigen::Matrix3d w0;
  w0 << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  bool any_real_root = false;
  for (int r = 0; r < degree; ++r) {
    if (im[r] != 0.0) continue;
    any_real_root = true;
    double z = re[r];
    z = PolishRoot(c, z);
    const Eigen::Matrix<double, 10, 1> v = NullVector(c.Evaluate(z));
    const double x = v(7) / v(9);
    const double y = v(8) / v(9);
    const Eigen::Matrix<double, 9, 1> e =
        x * basis.col(0) + y * basis.col(1) + z * basis.col(2) + basis.col(3);
    Eigen::Matrix3d essential;
    essential << e(0), e(1), e(2), e(3), e(4), e(5), e(6), e(7), e(8);

    Eigen::JacobiSVD<Eigen::Matrix3d> decomposition(essential,
                                                    Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = decomposition.matrixU();
    Eigen::Matrix3d vt = decomposition.matrixV().transpose();
    if (u.determinant() < 0.0) u = -u;
    if (vt.determinant() < 0.0) vt = -vt;
    const Eigen::Matrix3d ra = u * w0 * vt;
    const Eigen::Matrix3d rb = u * w0.transpose() * vt;
    const Eigen::Vector3d u3 = u.col(2);
    const Eigen::Matrix3d rotations[4] = {ra, ra, rb, rb};
    const double signs[4] = {1.0, -1.0, 1.0, -1.0};
    for (int candidate = 0; candidate < 4; ++candidate) {
      Matrix34 pose;
      pose.leftCols<3>() = rotations[candidate];
      pose.col(3) = signs[candidate] * u3;
      if (!InFrontOfBoth(pose, x1.col(0), x2.col(0))) continue;
      int in_front = 1;
      for (int k = 1; k < num_points; ++k) {
        if (InFrontOfBoth(pose, x1.col(k), x2.col(k))) ++in_front;
      }
      if (in_front != num_points) continue;
      essential_matrices->push_back(essential);
      poses->push_back(pose);
    }
  }
  return any_real_root;
}

}  // namespace minimal_pose_solvers
