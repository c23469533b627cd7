#ifndef BASE_POLYNOMIAL_TOOLBOX_POLYNOMIAL_TOOLBOX_H_
#define BASE_POLYNOMIAL_TOOLBOX_POLYNOMIAL_TOOLBOX_H_

// Real roots of real polynomials.
//
//   double r[2];
//   int n = polynomial_toolbox::SolveQuadratic(1.0, -3.0, 2.0, r);   // n = 2, r = {1, 2}
//
//   std::vector<double> roots;
//   bool ok = polynomial_toolbox::FindRealRootsInRange({1, -6, 11, -6}, false, &roots,
//                                                      0.0, 350.0, 1e-4);
//
// The closed-form solvers (degrees 2 to 4) write into caller arrays with room for 2, 3 or 4
// roots and return how many they wrote; the order of the roots is part of the contract.
// FindRealRootsInRange isolates roots with a Sturm chain and refines them by bisection (and, for
// roots without a sign change or when polishing, a modified Newton iteration). Coefficients are
// ordered from the highest power down. Nothing keeps state between calls.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/logging/logging.h"

namespace polynomial_toolbox {

template <typename T>
struct TypeIdentity {
  using type = T;
};
// Lets the root array alone fix the scalar type, so integer literals work as coefficients.
template <typename T>
using Coefficient = typename TypeIdentity<T>::type;

// a x^2 + b x + c = 0. Two roots come as -(b + s) / 2a, then (s - b) / 2a.
template <typename T>
int SolveQuadratic(Coefficient<T> a, Coefficient<T> b, Coefficient<T> c, T* roots) {
  CHECK_NOTNULL(roots);
  if (a != T(0)) {
    const T d = b * b - T(4) * a * c;
    if (d > T(0)) {
      const T s = std::sqrt(d);
      roots[0] = -(b + s) / (T(2) * a);
      roots[1] = (s - b) / (T(2) * a);
      return 2;
    }
    if (d == T(0)) {
      roots[0] = -b / (T(2) * a);
      return 1;
    }
    return 0;
  }
  if (b == T(0)) return 0;
  roots[0] = -c / b;
  return 1;
}

// x^2 + p x + q = 0.
template <typename T>
int SolveQuadratic(Coefficient<T> p, Coefficient<T> q, T* roots) {
  CHECK_NOTNULL(roots);
  const T d = p * p - T(4) * q;
  if (d > T(0)) {
    const T s = std::sqrt(d);
    roots[0] = -(s + p) / T(2);
    roots[1] = -(p - s) / T(2);
    return 2;
  }
  if (d == T(0)) {
    roots[0] = -p / T(2);
    return 1;
  }
  return 0;
}

// x^3 + a x^2 + b x + c = 0. Returns 1, 2 (a simple and a double root) or 3.
template <typename T>
int SolveCubic(Coefficient<T> a, Coefficient<T> b, Coefficient<T> c, T* roots) {
  CHECK_NOTNULL(roots);
  const T k_one_54 = T(0.018518518518518517);  // 1/54
  const T k_one_9 = T(0.1111111111111111);     // 1/9
  const T k_one_3 = T(0.3333333333333333);     // 1/3
  const T k_sqrt3 = T(1.7320508075688772);
  const T r = (T(2) * a * a * a - T(9) * a * b + T(27) * c) * k_one_54;
  const T q = (a * a - T(3) * b) * k_one_9;
  const T d = r * r - q * q * q;
  const T shift = a * k_one_3;
  if (d < T(0)) {
    const T sq = std::sqrt(q);
    const T theta = std::acos(r / (q * sq));
    const T h = std::cos(theta * k_one_3);
    const T l = k_sqrt3 * std::sqrt(T(1) - h * h);
    roots[0] = T(-2) * sq * h - shift;
    roots[1] = sq * (h + l) - shift;
    roots[2] = sq * (h - l) - shift;
    return 3;
  }
  if (d > T(1e-15)) {
    T m = std::cbrt(std::abs(r) + std::sqrt(d));
    if (r < T(0)) m = -m;
    roots[0] = -m - q / m - shift;
    return 1;
  }
  if (q != T(0)) {
    T g = std::sqrt(q);
    if (r < T(0)) g = -g;
    roots[0] = T(-2) * g - shift;
    roots[1] = g - shift;
    return 2;
  }
  roots[0] = -shift;
  return 1;
}

// a x^3 + b x^2 + c x + d = 0; a = 0 falls back to the quadratic.
template <typename T>
int SolveCubic(Coefficient<T> a, Coefficient<T> b, Coefficient<T> c, Coefficient<T> d,
               T* roots) {
  CHECK_NOTNULL(roots);
  if (a != T(0)) return SolveCubic<T>(b / a, c / a, d / a, roots);
  return SolveQuadratic<T>(b, c, d, roots);
}

// a x^4 + b x^3 + c x^2 + d x + e = 0 (Ferrari); a = 0 falls back to the cubic.
template <typename T>
int SolveQuartic(Coefficient<T> a, Coefficient<T> b, Coefficient<T> c, Coefficient<T> d,
                 Coefficient<T> e, T* roots) {
  CHECK_NOTNULL(roots);
  if (a == T(0)) return SolveCubic<T>(b, c, d, e, roots);
  const T B = b / a, C = c / a, D = d / a, E = e / a;
  T ys[3];
  const int num_y = SolveCubic<T>(C, B * D - T(4) * E, D * D + B * B * E - T(4) * C * E, ys);
  if (num_y == 0) return 0;
  // The smallest resolvent root makes r2 largest, so the two quadratics below are real. With
  // three roots it is the first one; a simple-plus-double pair may list it second.
  T y0 = ys[0];
  for (int i = 1; i < num_y; ++i) y0 = std::min(y0, ys[i]);
  const T y[1] = {y0};
  const T r2 = B * B / T(4) - C - y[0];
  const T h = B / T(2);
  const T k = -y[0] / T(2);
  int n = 0;
  if (r2 > T(0)) {
    const T r = std::sqrt(r2);
    if (r != T(0)) {
      const T s = (D + B * y[0] / T(2)) / (T(2) * r);
      n += SolveQuadratic<T>(h - r, k + s, roots + n);
      n += SolveQuadratic<T>(h + r, k - s, roots + n);
      return n;
    }
  }
  const T t = y[0] * y[0] / T(4) - E;
  const T u = t > T(0) ? std::sqrt(t) : T(0);
  n += SolveQuadratic<T>(h, k + u, roots + n);
  if (u != T(0)) n += SolveQuadratic<T>(h, k - u, roots + n);
  return n;
}

// A polynomial of `degree_` with `coefficients_` from the highest power down; only the first
// degree_ + 1 entries count.
class Polynomial {
 public:
  Polynomial();                                                 // the constant 0
  explicit Polynomial(const std::vector<double>& coefficients);  // must not be empty
  explicit Polynomial(int degree);                               // degree + 1 zeros

  int degree() const { return degree_; }
  const std::vector<double>& coefficients() const { return coefficients_; }
  double operator[](int i) const { return coefficients_[i]; }
  double& operator[](int i) { return coefficients_[i]; }

  double Evaluate(double x) const;
  Polynomial Derivative() const;
  // Divides out x while the constant term is below 1e-18; true when any was removed.
  bool RemoveZeroRoots();
  // Drops leading terms below 1e-18 and makes the polynomial monic; false when no positive
  // degree is left.
  bool Normalize();

 private:
  int32_t degree_;
  std::vector<double> coefficients_;
};

// Sturm-sequence sign changes at a point.
struct SignChangesAtX {
  double value = 0.0;
  int32_t count = 0;
};

struct RootWithMethod {
  int32_t method = 0;  // 0 bisection, 1 modified Newton
  double root = 0.0;
};

// The Sturm chain of a polynomial, stored as the linear quotients of its divisions and its last
// non-zero member.
class SturmChainSolver {
 public:
  SturmChainSolver(const Polynomial& polynomial, double tolerance);

  bool is_valid() const { return is_valid_; }
  const std::vector<std::pair<double, double>>& root_intervals() const { return root_intervals_; }
  // The smallest remainder of the chain relative to the terms it was computed from: near zero
  // when a root is multiple or nearly so, 0 when the chain ended at a zero remainder.
  double least_remainder_share() const { return least_remainder_share_; }

  // Counts the sign changes at sign_changes_at_x->value; returns whether p(x) is finite.
  bool CountSignChanges(SignChangesAtX* sign_changes_at_x) const;
  // Isolates every root in [minimum_root_value, -lower_bound] and [lower_bound,
  // maximum_root_value] into root_intervals(); false when fewer intervals than roots were found.
  bool IsolateRoots(double lower_bound, double minimum_root_value, double maximum_root_value);
  // Refines every isolated interval; false when any of them gives no root.
  bool RefineRoots(bool polish, std::vector<RootWithMethod>* roots_with_method) const;

 private:
  bool Build();
  static bool Divide(const Polynomial& dividend, const Polynomial& divisor,
                     std::pair<double, double>* quotient_ptr, Polynomial* remainder_ptr);
  SignChangesAtX RangeEnd(double x, bool far_end) const;
  bool IsolateBetween(const SignChangesAtX& lower, const SignChangesAtX& upper);
  bool Bisect(double lower, double upper, double* root) const;
  bool ModifiedNewton(double lower, double upper, double* root) const;

  Polynomial polynomial_;
  bool is_valid_ = false;
  double tolerance_;
  double least_remainder_share_ = 1.0;
  std::vector<std::pair<double, double>> root_intervals_;
  std::vector<std::pair<double, double>> quotients_;
  Polynomial last_polynomial_;
  Polynomial first_derivative_;
  Polynomial second_derivative_;
};

// Real roots of the polynomial in [minimum_root_value, maximum_root_value] (which must hold 0).
// `roots` is cleared and receives the roots in the order they were isolated (not sorted), plus a
// trailing 0 when zero roots were divided out and 0 lies strictly inside the range. False, with
// no roots, when the polynomial has degree below 2 after that, or the chain, the isolation or the
// refinement fails, or when a multiple root (a root of the derivative where the polynomial
// vanishes to within rounding) is not among the roots found: every root in the range, or false.
bool FindRealRootsInRange(const std::vector<double>& coefficients, bool polish,
                          std::vector<double>* roots, double minimum_root_value,
                          double maximum_root_value, double tolerance);

}  // namespace polynomial_toolbox

#endif  // BASE_POLYNOMIAL_TOOLBOX_POLYNOMIAL_TOOLBOX_H_
