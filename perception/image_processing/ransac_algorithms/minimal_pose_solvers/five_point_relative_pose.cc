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
  constexpr MonomialTables() {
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
  int exponents[kNumMonomials][3] = {};
  int index[4][4][4] = {};
  int product[kNumMonomials][kNumMonomials] = {};
};

constexpr MonomialTables kTables;

struct Poly {
  double c[kNumMonomials] = {};
};

// out += a * b, a with NA terms and b with NB terms (their degrees must add up to at most 3).
// Sizes at compile time let the loops unroll over constant table entries.
template <int NA, int NB>
void MultiplyAdd(const Poly& a, const Poly& b, double scale, Poly* out) {
#pragma GCC unroll 10
  for (int i = 0; i < NA; ++i) {
    const double ai = scale * a.c[i];
#pragma GCC unroll 4
    for (int j = 0; j < NB; ++j) out->c[kTables.product[i][j]] += ai * b.c[j];
  }
}

using Matrix34 = Eigen::Matrix<double, 3, 4>;

// The ten constraints as rows over the twenty monomials of x, y, z of degree up to three, in
// the order x^3, y^3, x^2 y, x y^2, x^2 z, x^2, y^2 z, y^2, x y z, x y | x z^2, x z, x, y z^2,
// y z, y, z^3, z^2, z, 1. Reading z as a coefficient, columns (4, 5), (6, 7), (8, 9), (10, 11,
// 12), (13, 14, 15) and (16 ... 19) are the columns x^2, y^2, x y, x, y and 1 of C(z).
constexpr int kOrderedExponents[kNumMonomials][3] = {
    {3, 0, 0}, {0, 3, 0}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}, {2, 0, 0}, {0, 2, 1},
    {0, 2, 0}, {1, 1, 1}, {1, 1, 0}, {1, 0, 2}, {1, 0, 1}, {1, 0, 0}, {0, 1, 2},
    {0, 1, 1}, {0, 1, 0}, {0, 0, 3}, {0, 0, 2}, {0, 0, 1}, {0, 0, 0}};

using ConstraintMatrix = double[10][kNumMonomials];

void BuildConstraintMatrix(const Eigen::Matrix<double, 9, 4>& basis, ConstraintMatrix out) {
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
      for (int k = 0; k < 3; ++k) {
        MultiplyAdd<kLinear, kLinear>(e[i][k], e[j][k], 1.0, &eet[i][j]);
      }
      if (j != i) eet[j][i] = eet[i][j];
    }
  }
  Poly trace;
  for (int m = 0; m < kQuadratic; ++m) trace.c[m] = eet[0][0].c[m] + eet[1][1].c[m] + eet[2][2].c[m];

  Poly constraints[10];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      Poly& out_ij = constraints[3 * i + j];
      for (int k = 0; k < 3; ++k) {
        MultiplyAdd<kQuadratic, kLinear>(eet[i][k], e[k][j], 2.0, &out_ij);
      }
      MultiplyAdd<kQuadratic, kLinear>(trace, e[i][j], -1.0, &out_ij);
    }
  }
  // det E by the first row's cofactors.
  Poly minors[3];
  MultiplyAdd<kLinear, kLinear>(e[1][1], e[2][2], 1.0, &minors[0]);
  MultiplyAdd<kLinear, kLinear>(e[1][2], e[2][1], -1.0, &minors[0]);
  MultiplyAdd<kLinear, kLinear>(e[1][0], e[2][2], 1.0, &minors[1]);
  MultiplyAdd<kLinear, kLinear>(e[1][2], e[2][0], -1.0, &minors[1]);
  MultiplyAdd<kLinear, kLinear>(e[1][0], e[2][1], 1.0, &minors[2]);
  MultiplyAdd<kLinear, kLinear>(e[1][1], e[2][0], -1.0, &minors[2]);
  MultiplyAdd<kQuadratic, kLinear>(minors[0], e[0][0], 1.0, &constraints[9]);
  MultiplyAdd<kQuadratic, kLinear>(minors[1], e[0][1], -1.0, &constraints[9]);
  MultiplyAdd<kQuadratic, kLinear>(minors[2], e[0][2], 1.0, &constraints[9]);

  for (int col = 0; col < kNumMonomials; ++col) {
    const int* p = kOrderedExponents[col];
    const int m = kTables.index[p[0]][p[1]][p[2]];
    for (int r = 0; r < 10; ++r) out[r][col] = constraints[r].c[m];
  }
}

// Polynomials in z of degree N, lowest power first.
template <int N>
struct ZPoly {
  double& operator[](int i) { return c[i]; }
  double operator[](int i) const { return c[i]; }
  double c[N + 1];
};

template <int A, int B>
ZPoly<A + B> Multiply(const ZPoly<A>& a, const ZPoly<B>& b) {
  ZPoly<A + B> out{};
  for (int i = 0; i <= A; ++i) {
    for (int j = 0; j <= B; ++j) out[i + j] += a[i] * b[j];
  }
  return out;
}

template <int N>
ZPoly<N> Subtract(const ZPoly<N>& a, const ZPoly<N>& b) {
  ZPoly<N> out;
  for (int i = 0; i <= N; ++i) out[i] = a[i] - b[i];
  return out;
}

template <int N>
double Evaluate(const ZPoly<N>& p, double z) {
  double value = p[N];
  for (int i = N - 1; i >= 0; --i) value = value * z + p[i];
  return value;
}

// C(z) with its first ten monomials eliminated: three equations in x, y and 1 whose
// coefficients are polynomials of degree 3, 3 and 4 in z. det C(z) is a constant multiple of
// the determinant of this 3 x 3 matrix.
struct HiddenMatrix {
  ZPoly<3> x[3], y[3];
  ZPoly<4> one[3];

  Eigen::Matrix3d Evaluate(double z) const {
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r) {
      m(r, 0) = minimal_pose_solvers::Evaluate(x[r], z);
      m(r, 1) = minimal_pose_solvers::Evaluate(y[r], z);
      m(r, 2) = minimal_pose_solvers::Evaluate(one[r], z);
    }
    return m;
  }

  ZPoly<10> Determinant() const {
    const auto minor = [this](int a, int b) {
      return Subtract(Multiply(x[a], y[b]), Multiply(x[b], y[a]));
    };
    const ZPoly<10> d0 = Multiply(one[0], minor(1, 2));
    const ZPoly<10> d1 = Multiply(one[1], minor(0, 2));
    const ZPoly<10> d2 = Multiply(one[2], minor(0, 1));
    ZPoly<10> det;
    for (int i = 0; i <= 10; ++i) det[i] = d0[i] - d1[i] + d2[i];
    return det;
  }
};

// Gauss-Jordan elimination of the first ten columns (partial pivoting). Rows 4 ... 9 then read
// x^2 z, x^2, y^2 z, y^2, x y z, x y = -(their last ten columns) . (x z^2, ..., 1), and z times
// the second of each pair minus the first cancels the leading monomial. False when the first
// ten columns are singular, which generic data never gives.
bool Eliminate(ConstraintMatrix m, HiddenMatrix* out) {
  for (int k = 0; k < 10; ++k) {
    int pivot = k;
    double largest = std::fabs(m[k][k]);
    for (int r = k + 1; r < 10; ++r) {
      const double value = std::fabs(m[r][k]);
      if (value > largest) {
        largest = value;
        pivot = r;
      }
    }
    if (!(largest > 0.0)) return false;
    if (pivot != k) std::swap(m[k], m[pivot]);
    const double inverse = 1.0 / m[k][k];
    for (int r = k + 1; r < 10; ++r) {
      const double factor = m[r][k] * inverse;
      for (int c = k + 1; c < kNumMonomials; ++c) m[r][c] -= factor * m[k][c];
    }
  }
  // Back substitution of the last ten columns, needed for rows 4 ... 9 only.
  double reduced[10][10];
  for (int r = 9; r >= 4; --r) {
    double row[10];
    for (int c = 0; c < 10; ++c) row[c] = m[r][10 + c];
    for (int j = r + 1; j < 10; ++j) {
      const double factor = m[r][j];
      for (int c = 0; c < 10; ++c) row[c] -= factor * reduced[j][c];
    }
    const double inverse = 1.0 / m[r][r];
    for (int c = 0; c < 10; ++c) reduced[r][c] = row[c] * inverse;
  }
  for (int i = 0; i < 3; ++i) {
    const double* a = reduced[4 + 2 * i];  // the row with z
    const double* b = reduced[5 + 2 * i];  // the row without
    out->x[i] = {{-a[2], b[2] - a[1], b[1] - a[0], b[0]}};
    out->y[i] = {{-a[5], b[5] - a[4], b[4] - a[3], b[3]}};
    out->one[i] = {{-a[9], b[9] - a[8], b[8] - a[7], b[7] - a[6], b[6]}};
  }
  return true;
}

// The hidden-variable polynomial can lose several digits to cancellation, so each solution is
// polished by Gauss-Newton on the ten constraints themselves. Convergence is quadratic: once a
// step is below 1e-7 of the solution, the next would be at the level of rounding.
void Refine(const ConstraintMatrix constraints, Eigen::Vector3d* xyz) {
  const Eigen::Map<const Eigen::Matrix<double, 10, kNumMonomials, Eigen::RowMajor>> m(
      &constraints[0][0]);
  for (int iteration = 0; iteration < 4; ++iteration) {
    const double x = (*xyz)(0), y = (*xyz)(1), z = (*xyz)(2);
    const double xx = x * x, yy = y * y, zz = z * z, xy = x * y, xz = x * z, yz = y * z;
    // Columns: the monomials and their derivatives in x, y and z, in the constraint order.
    Eigen::Matrix<double, kNumMonomials, 4> d;
    d << xx * x, 3 * xx, 0, 0,  //
        yy * y, 0, 3 * yy, 0,   //
        xx * y, 2 * xy, xx, 0,  //
        x * yy, yy, 2 * xy, 0,  //
        xx * z, 2 * xz, 0, xx,  //
        xx, 2 * x, 0, 0,        //
        yy * z, 0, 2 * yz, yy,  //
        yy, 0, 2 * y, 0,        //
        xy * z, yz, xz, xy,     //
        xy, y, x, 0,            //
        x * zz, zz, 0, 2 * xz,  //
        xz, z, 0, x,            //
        x, 1, 0, 0,             //
        y * zz, 0, zz, 2 * yz,  //
        yz, 0, z, y,            //
        y, 0, 1, 0,             //
        zz * z, 0, 0, 3 * zz,   //
        zz, 0, 0, 2 * z,        //
        z, 0, 0, 1,             //
        1, 0, 0, 0;
    const Eigen::Matrix<double, 10, 4> values = m.lazyProduct(d);
    const Eigen::Matrix<double, 10, 3> jacobian = values.rightCols<3>();
    const Eigen::Vector3d step =
        (jacobian.transpose() * jacobian).ldlt().solve(-jacobian.transpose() * values.col(0));
    if (!step.allFinite()) return;
    *xyz += step;
    if (step.norm() <= 1e-7 * xyz->norm()) return;
  }
}

// The null vector (x, y, 1) of a rank-2 3 x 3 matrix: the largest cross product of two rows.
Eigen::Vector3d NullVector(const Eigen::Matrix3d& m) {
  const Eigen::Vector3d candidates[3] = {m.row(0).cross(m.row(1)), m.row(0).cross(m.row(2)),
                                         m.row(1).cross(m.row(2))};
  int best = 0;
  for (int i = 1; i < 3; ++i) {
    if (candidates[i].squaredNorm() > candidates[best].squaredNorm()) best = i;
  }
  return candidates[best];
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
  const auto design_row = [&](int k) {
    const double a1 = x1(0, k), b1 = x1(1, k), a2 = x2(0, k), b2 = x2(1, k);
    return Eigen::Matrix<double, 1, 9>(a1 * a2, b1 * a2, a2, a1 * b2, b1 * b2, b2, a1, b1, 1.0);
  };
  Eigen::Matrix<double, 9, 4> basis;  // X Y Z W, orthonormal
  if (num_points == 5) {
    // Five rows: the last four columns of Q in design^T = Q R span the exact null space, at a
    // fraction of the cost of the singular value decomposition.
    Eigen::Matrix<double, 9, 5> design_transposed;
    for (int k = 0; k < 5; ++k) design_transposed.col(k) = design_row(k).transpose();
    const Eigen::HouseholderQR<Eigen::Matrix<double, 9, 5>> qr(design_transposed);
    basis = Eigen::Matrix<double, 9, 9>(qr.householderQ()).rightCols<4>();
  } else {
    Eigen::Matrix<double, Eigen::Dynamic, 9> design(num_points, 9);
    for (int k = 0; k < num_points; ++k) design.row(k) = design_row(k);
    const Eigen::JacobiSVD<Eigen::Matrix<double, Eigen::Dynamic, 9>> null_space(
        design, Eigen::ComputeFullV);
    basis = null_space.matrixV().rightCols<4>();
  }

  ConstraintMatrix constraints;
  BuildConstraintMatrix(basis, constraints);
  ConstraintMatrix eliminated;
  std::copy(&constraints[0][0], &constraints[0][0] + 10 * kNumMonomials, &eliminated[0][0]);
  HiddenMatrix hidden;
  if (!Eliminate(eliminated, &hidden)) return false;
  const ZPoly<10> determinant = hidden.Determinant();

  double op[11];
  for (int i = 0; i <= 10; ++i) op[i] = determinant[10 - i];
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
    const Eigen::Vector3d v = NullVector(hidden.Evaluate(z));
    Eigen::Vector3d xyz(v(0) / v(2), v(1) / v(2), z);
    Refine(constraints, &xyz);
    if (!xyz.allFinite()) continue;  // the root's null vector has no entry for 1
    const double x = xyz(0), y = xyz(1);
    z = xyz(2);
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
