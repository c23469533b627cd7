#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/tenth_degree_solver.h"

#include <algorithm>
#include <cmath>

#include "base/logging/logging.h"

namespace minimal_pose_solvers {
namespace {

// Every member of the chain is scaled so that its largest coefficient is 1 (a positive factor
// leaves the signs, and so the counts, unchanged). A remainder is taken as vanishing, and the
// chain as degenerate, when its leading coefficient is lost in the rounding of the terms it is
// formed from; an absolute limit would make the result depend on the scale of the coefficients.
constexpr double kCancellation = 1e-12;
// Isolation stops splitting below this width relative to the interval's magnitude (at least 1).
constexpr double kMinRelativeWidth = 1e-12;

// f0 = p, f1 = p', f(k+1) = -(f(k-1) mod f(k)), each member scaled to a largest coefficient of
// magnitude 1. Kept as the nine linear quotients and remainder scales of
// f(k-1) = q_k f(k) - s_k f(k+1), with f9 (linear) and f10 (constant, +-1).
class SturmSequence {
 public:
  bool Build(const double* a) {
    double prev[11], cur[10], next[9];
    for (int i = 0; i < 11; ++i) prev[i] = a[i];
    for (int i = 0; i < 10; ++i) cur[i] = static_cast<double>(10 - i) * a[i];
    if (a[0] == 0.0 || Normalize(prev, 11) == 0.0 || Normalize(cur, 10) == 0.0) return false;
    // f(k-1) has degree 11 - k, f(k) degree 10 - k.
    for (int k = 1; k <= 9; ++k) {
      const int dk = 10 - k;
      const double q1 = prev[0] / cur[0];
      const double q0 = (prev[1] - q1 * cur[1]) / cur[0];
      quotients_[k][0] = q1;
      quotients_[k][1] = q0;
      // The negated remainder, of degree dk - 1.
      double leading_terms = 0.0;
      for (int i = 0; i < dk; ++i) {
        // Coefficient of x^(dk - 1 - i) in prev - (q1 x + q0) cur.
        const double from_x = i + 2 <= dk ? q1 * cur[i + 2] : 0.0;
        const double from_c = q0 * cur[i + 1];
        next[i] = -(prev[i + 2] - from_x - from_c);
        if (i == 0) leading_terms = std::fabs(prev[2]) + std::fabs(from_x) + std::fabs(from_c);
      }
      if (!(std::fabs(next[0]) > kCancellation * leading_terms)) return false;
      scales_[k] = Normalize(next, dk);
      if (scales_[k] == 0.0) return false;
      if (k == 9) {
        f9_[0] = cur[0];
        f9_[1] = cur[1];
        f10_ = next[0];
      }
      for (int i = 0; i < dk + 1; ++i) prev[i] = cur[i];
      for (int i = 0; i < dk; ++i) cur[i] = next[i];
    }
    // Leading coefficients, bottom up: lead(f(k-1)) = q_k1 * lead(f(k)).
    leading_[10] = f10_;
    leading_[9] = f9_[0];
    for (int k = 9; k >= 1; --k) leading_[k - 1] = quotients_[k][0] * leading_[k];
    return true;
  }

  // Sign changes of f0(x) ... f10 at x; a value with its sign bit set counts as negative.
  int SignChanges(double x, double* f0 = nullptr) const {
    double values[11];
    values[10] = f10_;
    values[9] = f9_[0] * x + f9_[1];
    for (int k = 9; k >= 1; --k) {
      values[k - 1] = (quotients_[k][0] * x + quotients_[k][1]) * values[k] - scales_[k] * values[k + 1];
    }
    if (f0 != nullptr) *f0 = values[0];
    return CountChanges(values);
  }

  // At +infinity the signs are those of the leading coefficients; at -infinity f(k) of degree
  // 10 - k changes sign when that degree is odd.
  int SignChangesAtInfinity(bool positive) const {
    double values[11];
    for (int k = 0; k <= 10; ++k) {
      values[k] = (!positive && (10 - k) % 2 == 1) ? -leading_[k] : leading_[k];
    }
    return CountChanges(values);
  }

 private:
  // Scales the n coefficients so that the largest magnitude is 1 and returns the divisor; 0 when
  // all vanish or one is not finite.
  static double Normalize(double* c, int n) {
    double largest = 0.0;
    for (int i = 0; i < n; ++i) largest = std::max(largest, std::fabs(c[i]));
    if (!(largest > 0.0) || !std::isfinite(largest)) return 0.0;
    for (int i = 0; i < n; ++i) c[i] /= largest;
    return largest;
  }

  static int CountChanges(const double* values) {
    int changes = 0;
    for (int k = 0; k < 10; ++k) {
      if (std::signbit(values[k]) != std::signbit(values[k + 1])) ++changes;
    }
    return changes;
  }

  double quotients_[10][2];  // [k] for k = 1 ... 9: (x coefficient, constant)
  double scales_[10];
  double f9_[2];
  double f10_ = 0.0;
  double leading_[11];
};

double Evaluate(const double* a, double x) {
  double value = a[0];
  for (int i = 1; i < 11; ++i) value = value * x + a[i];
  return value;
}

// The single root in (lo, hi], bracketed by a sign change: bisection down to adjacent doubles,
// guided by Newton steps that stay inside the bracket. The result lies in the final bracket.
double Bisect(const double* a, double lo, double hi) {
  double f_lo = Evaluate(a, lo);
  double x = 0.5 * (lo + hi);
  for (int i = 0; i < 200; ++i) {
    double value = a[0], derivative = 0.0;
    for (int j = 1; j < 11; ++j) {
      derivative = derivative * x + value;
      value = value * x + a[j];
    }
    if (value == 0.0) return x;
    if (std::signbit(f_lo) != std::signbit(value)) {
      hi = x;
    } else {
      lo = x;
      f_lo = value;
    }
    const double mid = 0.5 * (lo + hi);
    if (mid <= lo || mid >= hi) return std::fabs(value) <= std::fabs(f_lo) ? x : lo;
    const double newton = x - value / derivative;
    // Newton while it stays well inside the bracket, else halve it.
    x = (newton > lo && newton < hi) ? newton : mid;
    if (x == lo || x == hi) x = mid;
  }
  return x;
}

void Isolate(const SturmSequence& sturm, const double* a, double lo, double hi, int v_lo,
             int v_hi, std::vector<double>* roots) {
  const int count = v_lo - v_hi;
  const double magnitude = std::max(1.0, std::max(std::fabs(lo), std::fabs(hi)));
  if (hi - lo < kMinRelativeWidth * magnitude || count < 1) return;
  if (count == 1) {
    roots->push_back(Bisect(a, lo, hi));
    return;
  }
  const double mid = 0.5 * (lo + hi);
  const int v_mid = sturm.SignChanges(mid);
  Isolate(sturm, a, lo, mid, v_lo, v_mid, roots);
  Isolate(sturm, a, mid, hi, v_mid, v_hi, roots);
}

}  // namespace

bool SolveTenthDegreePolynomial(const double* coefficients, std::vector<double>* roots) {
  CHECK_NOTNULL(roots);
  SturmSequence sturm;
  if (!sturm.Build(coefficients)) return false;
  const int v_zero = sturm.SignChanges(0.0);

  const int num_positive = v_zero - sturm.SignChangesAtInfinity(true);
  if (num_positive < 0) return false;
  if (num_positive > 0) {
    double bound = 2.0;
    int v_bound = sturm.SignChanges(bound);
    while (bound < 200.0 && v_zero - v_bound < num_positive) {
      bound *= 2.0;
      v_bound = sturm.SignChanges(bound);
    }
    Isolate(sturm, coefficients, 0.0, bound, v_zero, v_bound, roots);
  }

  const int num_negative = sturm.SignChangesAtInfinity(false) - v_zero;
  if (num_negative < 0) return false;
  if (num_negative > 0) {
    double bound = -2.0;
    int v_bound = sturm.SignChanges(bound);
    while (bound > -200.0 && v_bound - v_zero < num_negative) {
      bound *= 2.0;
      v_bound = sturm.SignChanges(bound);
    }
    Isolate(sturm, coefficients, bound, 0.0, v_bound, v_zero, roots);
  }
  return true;
}

}  // namespace minimal_pose_solvers
