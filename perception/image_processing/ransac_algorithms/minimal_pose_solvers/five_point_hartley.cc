/*
 * Recovers candidate essential matrices from five correspondences by reducing the problem to the
 * real roots of one polynomial. ComputeEssentialMatrices runs the stages in a fixed order, each
 * reading members the previous one filled: the basis B_, the constraint matrices C_, the reduced
 * C_ and then coefficients_ with z_scale_. C_[k] holds the factors of z^k, with one row per
 * constraint and one column per monomial of x and y. Each root is scaled back to z, solved for x
 * and y, and refined against the original constraints.
 */
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/five_point_hartley.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "base/logging/logging.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/tenth_degree_solver.h"

namespace minimal_pose_solvers {
namespace {

// A polynomial in x, y, z of total degree at most 3: c[i][j][k] multiplies x^i y^j z^k.
struct Poly3 {
  double c[4][4][4];

  Poly3() { std::memset(c, 0, sizeof(c)); }

  Poly3 operator+(const Poly3& o) const {
    Poly3 r;
    for (int i = 0; i < 64; ++i) (&r.c[0][0][0])[i] = (&c[0][0][0])[i] + (&o.c[0][0][0])[i];
    return r;
  }
  Poly3 operator-(const Poly3& o) const {
    Poly3 r;
    for (int i = 0; i < 64; ++i) (&r.c[0][0][0])[i] = (&c[0][0][0])[i] - (&o.c[0][0][0])[i];
    return r;
  }
  Poly3 operator*(double s) const {
    Poly3 r;
    for (int i = 0; i < 64; ++i) (&r.c[0][0][0])[i] = (&c[0][0][0])[i] * s;
    return r;
  }
  // Terms beyond total degree 3 never arise here (products of at most three linear factors).
  Poly3 operator*(const Poly3& o) const {
    Poly3 r;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; i + j < 4; ++j)
        for (int k = 0; i + j + k < 4; ++k) {
          const double a = c[i][j][k];
          if (a == 0.0) continue;
          for (int p = 0; i + p < 4; ++p)
            for (int q = 0; i + p + j + q < 4; ++q)
              for (int s = 0; i + p + j + q + k + s < 4; ++s) {
                r.c[i + p][j + q][k + s] += a * o.c[p][q][s];
              }
        }
    return r;
  }
};

// Monomials of x and y in the column order of the constraint matrices.
constexpr int kMonomials[10][2] = {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {1, 1},
                                   {0, 2}, {3, 0}, {2, 1}, {1, 2}, {0, 3}};

// A univariate polynomial in z, lowest power first, degree at most 10.
struct PolyZ {
  // Eleven coefficients are enough for the determinant: entries in column 0 of the reduced matrix
  // reach z^4 and those in the other two z^3, so a product of three reaches 4 + 3 + 3 = 10.
  double c[11] = {0};
  PolyZ operator*(const PolyZ& o) const {
    PolyZ r;
    for (int i = 0; i < 11; ++i) {
      if (c[i] == 0.0) continue;
      for (int j = 0; i + j < 11; ++j) r.c[i + j] += c[i] * o.c[j];
    }
    return r;
  }
  PolyZ operator+(const PolyZ& o) const {
    PolyZ r;
    for (int i = 0; i < 11; ++i) r.c[i] = c[i] + o.c[i];
    return r;
  }
  PolyZ operator-(const PolyZ& o) const {
    PolyZ r;
    for (int i = 0; i < 11; ++i) r.c[i] = c[i] - o.c[i];
    return r;
  }
};

}  // namespace

void FivePointHartley::ComputeNullSpace(const std::vector<const double*>& correspondences,
                                        Eigen::Matrix<double, 5, 9>* M_ptr) {
  CHECK_NOTNULL(M_ptr);
  Eigen::Matrix<double, 5, 9>& M = *M_ptr;
  for (int k = 0; k < 5; ++k) {
    const double* p = correspondences[k];
    const double a = p[0], b = p[1], c = p[2], d = p[3];
    // The nine products follow the row-major entries of E, so the row times that vector is (a, b,
    // 1) E (c, d, 1)^T.
    M.row(k) << a * c, a * d, a, b * c, b * d, b, c, d, 1.0;
  }
  // Clears the entries above the pivots of the last five columns, from the right. The first pivot
  // is the constant 1 of the last row. There is no pivot search, so a zero pivot in a degenerate
  // sample leads to non-finite values.
  for (int j = 8; j >= 5; --j) {
    const int pivot = j - 4;
    for (int r = 0; r < pivot; ++r) M.row(r) -= (M(r, j) / M(pivot, j)) * M.row(pivot);
  }
  // Clears the entries below the pivots, which leaves the last five columns diagonal.
  for (int j = 4; j <= 7; ++j) {
    const int pivot = j - 4;
    for (int r = pivot + 1; r < 5; ++r) M.row(r) -= (M(r, j) / M(pivot, j)) * M.row(pivot);
  }
  // Dividing by the negated pivot turns each row into "entry j + 4 equals the sum of M(j, k) times
  // free entry k", so the solution can be read off without a sign change.
  for (int j = 0; j < 5; ++j) M.row(j) /= -M(j, j + 4);
  for (int k = 0; k < 4; ++k) {
    // Basis vector k sets free entry k to 1 and the other three to 0, which makes the four vectors
    // independent.
    double e[9] = {0};
    e[k] = 1.0;
    for (int j = 0; j < 5; ++j) e[j + 4] = M(j, k);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) B_[k](i, j) = e[3 * i + j];
  }
}

void FivePointHartley::ExpandConstraints() {
  // E(x, y, z) = z B0 + x B1 + y B2 + B3 as a matrix of linear polynomials.
  Poly3 E[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      E[i][j].c[0][0][1] = B_[0](i, j);
      E[i][j].c[1][0][0] = B_[1](i, j);
      E[i][j].c[0][1][0] = B_[2](i, j);
      E[i][j].c[0][0][0] = B_[3](i, j);
    }
  Poly3 rows[10];
  rows[0] = E[0][0] * (E[1][1] * E[2][2] - E[1][2] * E[2][1]) -
            E[0][1] * (E[1][0] * E[2][2] - E[1][2] * E[2][0]) +
            E[0][2] * (E[1][0] * E[2][1] - E[1][1] * E[2][0]);
  Poly3 EEt[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      EEt[i][j] = E[i][0] * E[j][0] + E[i][1] * E[j][1] + E[i][2] * E[j][2];
  const Poly3 trace = EEt[0][0] + EEt[1][1] + EEt[2][2];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const Poly3 EEtE = EEt[i][0] * E[0][j] + EEt[i][1] * E[1][j] + EEt[i][2] * E[2][j];
      rows[1 + 3 * i + j] = EEtE * 2.0 - trace * E[i][j];
    }
  // Each constraint has total degree 3, so cubic columns are filled only in C_[0], quadratic ones
  // up to C_[1], linear ones up to C_[2] and the constant one up to C_[3]. Eliminate relies on
  // this pattern.
  for (int r = 0; r < 10; ++r)
    for (int col = 0; col < 10; ++col)
      for (int k = 0; k < 4; ++k) C_[k](r, col) = rows[r].c[kMonomials[col][0]][kMonomials[col][1]][k];
}

void FivePointHartley::Eliminate() {
  Matrix10d& C0 = C_[0];
  Matrix10d& C1 = C_[1];
  // row_to -= factor * row_from, on C0..C3 at once.
  auto subtract = [this](int row_to, int row_from, double factor) {
    for (int k = 0; k < 4; ++k) C_[k].row(row_to) -= factor * C_[k].row(row_from);
  };
  // Clears column n of C0 in all rows above n, for n from 9 down to 3. Afterwards rows 0 to 2 have
  // no z-free quadratic or cubic terms, and rows 3 to 5 have none to the right of their own
  // diagonal.
  for (int n = 9; n >= 3; --n) {
    int r = 0;
    for (int i = 1; i < n; ++i)
      if (std::abs(C0(i, n)) > std::abs(C0(r, n))) r = i;
    // Strengthens the pivot without swapping rows: the sign is chosen so that magnitudes add. With
    // C0(n, n) = 2 and C0(r, n) = -5 the row is subtracted and the pivot becomes 7.
    subtract(n, r, C0(r, n) * C0(n, n) > 0.0 ? -1.0 : 1.0);
    for (int i = 0; i < n; ++i) subtract(i, n, C0(i, n) / C0(n, n));
  }
  // Clears what is left below the diagonal, so rows 3 to 5 of C0 are diagonal in the quadratic
  // columns 3 to 5.
  subtract(4, 3, C0(4, 3) / C0(3, 3));
  subtract(5, 3, C0(5, 3) / C0(3, 3));
  subtract(5, 4, C0(5, 4) / C0(4, 4));

  // Now the same columns of C1. Rows 0 to 2 are first made lower triangular there, working from
  // the last column.
  subtract(0, 2, C1(0, 5) / C1(2, 5));
  subtract(1, 2, C1(1, 5) / C1(2, 5));
  subtract(0, 1, C1(0, 4) / C1(1, 4));
  // Then rows 0 to 2 become diagonal and rows 3 to 5 zero in these columns of C1. Rows 0 to 2 are
  // already zero there in C0, so the diagonal built above survives.
  for (int r = 1; r <= 5; ++r) subtract(r, 0, C1(r, 3) / C1(0, 3));
  for (int r = 2; r <= 5; ++r) subtract(r, 1, C1(r, 4) / C1(1, 4));
  for (int r = 3; r <= 5; ++r) subtract(r, 2, C1(r, 5) / C1(2, 5));

  // Row i now has a single quadratic term, with factor z, and row 3 + i has the same monomial
  // without z. Adding f z times row 3 + i cancels it, and the multiplication by z is the shift
  // from C_[k] to C_[k + 1]. Rows 0 to 2 are left with 1, x and y only.
  for (int i = 0; i < 3; ++i) {
    const double f = -C1(i, 3 + i) / C0(3 + i, 3 + i);
    C_[1].row(i) += f * C_[0].row(3 + i);
    C_[2].row(i) += f * C_[1].row(3 + i);
    C_[3].row(i) += f * C_[2].row(3 + i);
    // Only the constant column of C_[3] is filled, so no other column gains a z^4 term.
    C_[4](i, 0) = f * C_[3](3 + i, 0);
  }
}

void FivePointHartley::ComputeDeterminantPolynomial() {
  PolyZ B[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 5; ++k) B[i][j].c[k] = C_[k](i, j);
  const PolyZ det = B[0][0] * (B[1][1] * B[2][2] - B[1][2] * B[2][1]) -
                    B[0][1] * (B[1][0] * B[2][2] - B[1][2] * B[2][0]) +
                    B[0][2] * (B[1][0] * B[2][1] - B[1][1] * B[2][0]);
  // Balance the polynomial by z = z_scale_ w so that its extreme coefficients match, then make
  // the largest coefficient 1e8.
  z_scale_ = 1.0;
  // The tenth root makes the outer terms equal in size: c[0] = 1024 and c[10] = 1 give a scale of
  // 2, and 2^10 times 1 is 1024. A zero at either end leaves the scale at 1.
  if (det.c[0] != 0.0 && det.c[10] != 0.0) {
    z_scale_ = std::pow(std::abs(det.c[0]) / std::abs(det.c[10]), 0.1);
  }
  double scaled[11];
  double power = 1.0, largest = 0.0;
  for (int i = 0; i < 11; ++i) {
    scaled[i] = det.c[i] * power;
    power *= z_scale_;
    largest = std::max(largest, std::abs(scaled[i]));
  }
  const double scale = largest > 0.0 ? 1e8 / largest : 1.0;
  // Reverses the order, so coefficients_[0] belongs to w^10. The common factor does not move the
  // roots.
  for (int i = 0; i < 11; ++i) coefficients_[i] = scaled[10 - i] * scale;
}

namespace {

// The ten cubic constraints of an essential matrix.
Eigen::Matrix<double, 10, 1> Constraints(const Eigen::Matrix3d& E) {
  Eigen::Matrix<double, 10, 1> r;
  r(0) = E.determinant();
  const Eigen::Matrix3d EEt = E * E.transpose();
  const Eigen::Matrix3d T = 2.0 * EEt * E - EEt.trace() * E;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(1 + 3 * i + j) = T(i, j);
  return r;
}

// Their derivative along D at E.
Eigen::Matrix<double, 10, 1> ConstraintDerivative(const Eigen::Matrix3d& E,
                                                  const Eigen::Matrix3d& D) {
  Eigen::Matrix<double, 10, 1> r;
  // The determinant is the triple product of the columns, so its derivative replaces one column at
  // a time by that of D.
  r(0) = D.col(0).dot(E.col(1).cross(E.col(2))) + E.col(0).dot(D.col(1).cross(E.col(2))) +
         E.col(0).dot(E.col(1).cross(D.col(2)));
  const Eigen::Matrix3d EEt = E * E.transpose();
  // Product rule on 2 E E^T E - trace(E E^T) E; the trace itself changes by twice the sum of the
  // elementwise product of D and E.
  const Eigen::Matrix3d T = 2.0 * (D * E.transpose() * E + E * D.transpose() * E + EEt * D) -
                            2.0 * (D.cwiseProduct(E)).sum() * E - EEt.trace() * D;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(1 + 3 * i + j) = T(i, j);
  return r;
}

}  // namespace

// The determinant polynomial's roots near clustered neighbours carry little precision, and the
// elimination loses some more; Gauss-Newton on the constraints themselves restores it.
Eigen::Matrix3d FivePointHartley::Polish(double x, double y, double z) const {
  Eigen::Vector3d p(x, y, z);
  auto matrix = [this](const Eigen::Vector3d& v) {
    return Eigen::Matrix3d(v(2) * B_[0] + v(0) * B_[1] + v(1) * B_[2] + B_[3]);
  };
  Eigen::Matrix3d E = matrix(p);
  Eigen::Matrix<double, 10, 1> residual = Constraints(E);
  for (int iteration = 0; iteration < 4 && p.allFinite(); ++iteration) {
    Eigen::Matrix<double, 10, 3> J;
    J.col(0) = ConstraintDerivative(E, B_[1]);
    J.col(1) = ConstraintDerivative(E, B_[2]);
    // The columns follow p = (x, y, z), while the basis order is z, x, y, so z takes B_[0]. Since
    // E is linear in each unknown, the basis matrix is the direction of change.
    J.col(2) = ConstraintDerivative(E, B_[0]);
    const Eigen::Vector3d step = (J.transpose() * J).ldlt().solve(J.transpose() * residual);
    if (!step.allFinite()) break;
    const Eigen::Vector3d candidate = p - step;
    const Eigen::Matrix3d E_candidate = matrix(candidate);
    const Eigen::Matrix<double, 10, 1> r_candidate = Constraints(E_candidate);
    // Accepts a step only if it lowers the residual. The negated form also stops on NaN, and E
    // then keeps the last accepted value.
    if (!(r_candidate.squaredNorm() < residual.squaredNorm())) break;
    p = candidate;
    E = E_candidate;
    residual = r_candidate;
  }
  return E;
}

void FivePointHartley::BackSubstitute(double z, Eigen::Matrix3d* C_ptr,
                                      std::vector<Eigen::Matrix3d>* essential_matrices) const {
  CHECK_NOTNULL(C_ptr);
  CHECK_NOTNULL(essential_matrices);
  Eigen::Matrix3d& B = *C_ptr;
  B.setZero();
  double power = 1.0;
  for (int k = 0; k < 5; ++k) {
    B += power * C_[k].topLeftCorner<3, 3>();
    power *= z;
  }
  // Uses the row with the largest last entry to eliminate y from the other two, which keeps the
  // divisor away from zero where possible.
  int i = 0;
  for (int r = 1; r < 3; ++r)
    if (std::abs(B(r, 2)) > std::abs(B(i, 2))) i = r;
  const int r1 = (i + 1) % 3, r2 = (i + 2) % 3;
  B.row(r1) -= (B(r1, 2) / B(i, 2)) * B.row(i);
  B.row(r2) -= (B(r2, 2) / B(i, 2)) * B.row(i);
  // At a root the determinant vanishes, so both remaining rows state the same relation between 1
  // and x; the one with the larger divisor gives the more accurate x.
  const int k = std::abs(B(r1, 1)) > std::abs(B(r2, 1)) ? r1 : r2;
  const double x = -B(k, 0) / B(k, 1);
  const double y = -(B(i, 0) + x * B(i, 1)) / B(i, 2);
  essential_matrices->push_back(Polish(x, y, z));
}

int FivePointHartley::ComputeEssentialMatrices(const std::vector<const double*>& correspondences,
                                               std::vector<Eigen::Matrix3d>* essential_matrices) {
  CHECK_NOTNULL(essential_matrices);
  CHECK_GE(correspondences.size(), 5u);
  essential_matrices->clear();
  // C_[0] to C_[3] are overwritten later, but Eliminate writes only column 0 of C_[4]. The
  // determinant reads its columns 1 and 2 as well, so they must be zero.
  for (Matrix10d& C : C_) C.setZero();
  Eigen::Matrix<double, 5, 9> M;
  ComputeNullSpace(correspondences, &M);
  ExpandConstraints();
  Eliminate();
  ComputeDeterminantPolynomial();
  roots_.clear();
  SolveTenthDegreePolynomial(coefficients_, &roots_);
  Eigen::Matrix3d B;
  // The roots are in the balanced variable w, so z = w z_scale_ has to be restored before C_ is
  // evaluated. Each root adds one matrix.
  for (double w : roots_) BackSubstitute(w * z_scale_, &B, essential_matrices);
  return static_cast<int>(essential_matrices->size());
}

}  // namespace minimal_pose_solvers
