#include "base/polynomial_toolbox/polynomial_toolbox.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

namespace polynomial_toolbox {
namespace {

constexpr double kZeroCoefficient = 1e-18;
constexpr double kMinDivisor = 1e-17;
constexpr double kMinIntervalWidth = 1e-8;
constexpr int kMaxRefinementIterations = 100;
// Terms that cancel below this share of their size have lost half of double's digits: what is
// left of them is rounding.
const double kCancellation = std::sqrt(std::numeric_limits<double>::epsilon());
// Cancelled to below this share, a remainder keeps too few digits to tell zero from non-zero.
constexpr double kUnreliableCancellation = 1e-6;
// Below this share somewhere in the chain a root may be multiple, or nearly so: the roots found
// are then checked against the derivative's.
constexpr double kSuspectCancellation = 1e-1;
// A value of p within this share of the sum of its terms' magnitudes is rounding: Horner's error
// bound for degree 10 and some room for a critical point known to 1e-8.
constexpr double kEvaluationRounding = 1e-13;
// How close a found root must come to a multiple root, relative to its size: multiple roots are
// refined to about the square root of the precision.
constexpr double kMultipleRootAgreement = 1e-5;

// The negated remainder r of dividend a by divisor b (quotient q), beside the terms it was
// computed from: zero when every coefficient is below the tolerance or the remainder is below the
// rounding those terms leave (an absolute tolerance alone calls zero remainders of large
// coefficients non-zero); barely above that rounding the chain cannot tell zero from non-zero.
struct RemainderShare {
  bool zero;
  double share;  // the largest coefficient over the largest term; 0 when zero
};

RemainderShare ClassifyRemainder(const Polynomial& a, const Polynomial& b,
                                 const std::pair<double, double>& q, const Polynomial& r,
                                 double tolerance) {
  const int n = a.degree();
  double largest = 0.0, largest_terms = 0.0;
  bool below_tolerance = true;
  for (int i = 0; i <= n - 2; ++i) {
    const double terms =
        i <= n - 3
            ? std::abs(q.first * b[i + 2]) + std::abs(q.second * b[i + 1]) + std::abs(a[i + 2])
            : std::abs(q.second * b[n - 1]) + std::abs(a[n]);
    const double magnitude = std::abs(r[i]);
    below_tolerance = below_tolerance && magnitude < tolerance;
    largest = std::max(largest, magnitude);
    largest_terms = std::max(largest_terms, terms);
  }
  const double share = largest_terms > 0.0 ? largest / largest_terms : 0.0;
  const bool zero = below_tolerance || share <= kCancellation;
  return {zero, zero ? 0.0 : share};
}

}  // namespace

Polynomial::Polynomial() : degree_(0), coefficients_(1, 0.0) {}

Polynomial::Polynomial(const std::vector<double>& coefficients) : coefficients_(coefficients) {
  CHECK(!coefficients_.empty());
  degree_ = static_cast<int32_t>(coefficients_.size()) - 1;
}

Polynomial::Polynomial(int degree) : degree_(degree), coefficients_(degree + 1, 0.0) {}

double Polynomial::Evaluate(double x) const {
  const int n = degree_;
  if (std::abs(x) > 15.0) {
    // Horner in 1/x keeps large arguments from overflowing early.
    double a = coefficients_[n];
    for (int i = n; i >= 1; --i) a = a / x + coefficients_[i - 1];
    return a * std::pow(x, n);
  }
  double a = coefficients_[0];
  for (int i = 1; i <= n; ++i) a = a * x + coefficients_[i];
  return a;
}

Polynomial Polynomial::Derivative() const {
  if (degree_ < 1) return Polynomial();
  Polynomial d(degree_ - 1);
  for (int i = 0; i < degree_; ++i) d[i] = (degree_ - i) * coefficients_[i];
  return d;
}

bool Polynomial::RemoveZeroRoots() {
  bool removed = false;
  while (degree_ > 0 && std::abs(coefficients_[degree_]) < kZeroCoefficient) {
    --degree_;
    removed = true;
  }
  return removed;
}

bool Polynomial::Normalize() {
  int leading = 0;
  while (leading <= degree_ && std::abs(coefficients_[leading]) < kZeroCoefficient) ++leading;
  coefficients_.erase(coefficients_.begin(), coefficients_.begin() + leading);
  degree_ -= leading;
  if (degree_ <= 0) return false;
  const double lead = coefficients_[0];
  for (int i = 0; i <= degree_; ++i) coefficients_[i] /= lead;
  return true;
}

SturmChainSolver::SturmChainSolver(const Polynomial& polynomial, double tolerance)
    : polynomial_(polynomial), tolerance_(tolerance) {
  first_derivative_ = polynomial_.Derivative();
  second_derivative_ = first_derivative_.Derivative();
  is_valid_ = Build();
}

bool SturmChainSolver::Divide(const Polynomial& dividend, const Polynomial& divisor,
                              std::pair<double, double>* quotient_ptr,
                              Polynomial* remainder_ptr) {
  CHECK_NOTNULL(quotient_ptr);
  CHECK_NOTNULL(remainder_ptr);
  const Polynomial& a = dividend;
  const Polynomial& b = divisor;
  const int n = a.degree();
  if (std::abs(b[0]) < kMinDivisor) return false;
  const double q0 = a[0] / b[0];
  const double q1 = (a[1] - q0 * b[1]) / b[0];
  *quotient_ptr = {q0, q1};
  // The negated remainder, as the Sturm sequence needs it.
  Polynomial r(n - 2);
  for (int i = 0; i <= n - 3; ++i) r[i] = q0 * b[i + 2] + q1 * b[i + 1] - a[i + 2];
  r[n - 2] = q1 * b[n - 1] - a[n];
  *remainder_ptr = r;
  return true;
}

bool SturmChainSolver::Build() {
  const int degree = polynomial_.degree();
  if (degree < 2) {
    LOG(WARNING) << "Sturm chain solver called with a linear or constant polynomial.";
    return false;
  }
  quotients_.clear();
  quotients_.reserve(degree);
  Polynomial p0 = polynomial_.Derivative();
  if (!p0.Normalize()) {
    LOG(ERROR) << "Sturm chain failed to build. Zero derivative detected.";
    return false;
  }
  // members[k % 3] rotate through P(i), P(i+1), P(i+2).
  Polynomial members[3];
  members[0] = p0;
  std::pair<double, double> quotient;
  if (!Divide(polynomial_, members[0], &quotient, &members[1])) return false;
  quotients_.push_back(quotient);
  const RemainderShare first =
      ClassifyRemainder(polynomial_, members[0], quotient, members[1], tolerance_);
  least_remainder_share_ = first.share;
  if (!first.zero && first.share <= kUnreliableCancellation) return false;
  if (first.zero) {
    last_polynomial_ = members[0];
    return true;
  }
  for (int i = 0;; ++i) {
    const Polynomial& current = members[i % 3];
    const Polynomial& next = members[(i + 1) % 3];
    if (i >= degree - 2) {
      const double l = next[0];
      quotients_.push_back({current[0] / l, current[1] / l});
      last_polynomial_ = Polynomial(std::vector<double>{l});
      return true;
    }
    Polynomial& after = members[(i + 2) % 3];
    if (!Divide(current, next, &quotient, &after)) return false;
    quotients_.push_back(quotient);
    const RemainderShare remainder = ClassifyRemainder(current, next, quotient, after, tolerance_);
    least_remainder_share_ = std::min(least_remainder_share_, remainder.share);
    if (!remainder.zero && remainder.share <= kUnreliableCancellation) return false;
    if (remainder.zero) {
      last_polynomial_ = next;
      return true;
    }
  }
}

bool SturmChainSolver::CountSignChanges(SignChangesAtX* sign_changes_at_x) const {
  CHECK_NOTNULL(sign_changes_at_x);
  const double x = sign_changes_at_x->value;
  double previous = last_polynomial_.Evaluate(x);
  const auto& last_q = quotients_.back();
  double current = previous * (last_q.first * x + last_q.second);
  int count = std::signbit(previous) != std::signbit(current) ? 1 : 0;
  for (int k = static_cast<int>(quotients_.size()) - 2; k >= 0; --k) {
    const double up = (quotients_[k].first * x + quotients_[k].second) * current - previous;
    if (std::signbit(up) != std::signbit(current)) ++count;
    previous = current;
    current = up;
  }
  sign_changes_at_x->count = count;
  return std::isfinite(current);
}

SignChangesAtX SturmChainSolver::RangeEnd(double x, bool far_end) const {
  SignChangesAtX s;
  s.value = x;
  SignChangesAtX* sign_changes_at_x = &s;
  CHECK(std::isfinite(sign_changes_at_x->value))
      << "Cannot find the number of changes of " << x << ". The result will always be infinite.";
  while (!CountSignChanges(&s)) s.value *= 0.5;
  const int c0 = s.count;
  const double factor = far_end ? 0.15 : 1.5;
  while (std::abs(s.value) >= 1e4) {
    SignChangesAtX next;
    next.value = s.value * factor;
    if (!std::isfinite(next.value)) break;
    CountSignChanges(&next);
    if (next.count != c0) break;
    s = next;
  }
  return s;
}

bool SturmChainSolver::IsolateBetween(const SignChangesAtX& lower, const SignChangesAtX& upper) {
  const int expected = lower.count - upper.count;
  int found = 0;
  std::deque<std::pair<SignChangesAtX, SignChangesAtX>> queue;
  queue.push_back({lower, upper});
  while (!queue.empty()) {
    const auto [lo, hi] = queue.front();
    queue.pop_front();
    const int d = lo.count - hi.count;
    if (d == 0) continue;
    if (d == 1) {
      root_intervals_.push_back({lo.value, hi.value});
      if (++found == expected) return true;
      continue;
    }
    if (std::abs(lo.value - hi.value) < kMinIntervalWidth) continue;
    SignChangesAtX mid;
    mid.value = 0.5 * (lo.value + hi.value);
    CountSignChanges(&mid);
    if (lo.count != mid.count) queue.push_back({lo, mid});
    if (mid.count != hi.count) queue.push_back({mid, hi});
  }
  return found == expected;
}

bool SturmChainSolver::IsolateRoots(double lower_bound, double minimum_root_value,
                                    double maximum_root_value) {
  CHECK(maximum_root_value > minimum_root_value);
  CHECK(lower_bound >= 0.);
  CHECK(maximum_root_value >= 0.);
  CHECK(minimum_root_value <= 0.);
  if (maximum_root_value > lower_bound) {
    if (!IsolateBetween(RangeEnd(lower_bound, false), RangeEnd(maximum_root_value, true))) {
      return false;
    }
  }
  if (minimum_root_value < -lower_bound) {
    if (!IsolateBetween(RangeEnd(minimum_root_value, true), RangeEnd(-lower_bound, false))) {
      return false;
    }
  }
  return true;
}

bool SturmChainSolver::Bisect(double lower, double upper, double* root) const {
  CHECK_NOTNULL(root);
  if (upper - lower < kMinIntervalWidth) {
    *root = 0.5 * (lower + upper);
    return true;
  }
  if (std::signbit(polynomial_.Evaluate(lower)) == std::signbit(polynomial_.Evaluate(upper))) {
    return false;
  }
  double mid = 0.5 * (lower + upper);
  for (int i = 0; i < kMaxRefinementIterations; ++i) {
    mid = 0.5 * (lower + upper);
    const double f_mid = polynomial_.Evaluate(mid);
    if (upper - lower < kMinIntervalWidth || f_mid == 0.0) break;
    if (std::signbit(f_mid) != std::signbit(polynomial_.Evaluate(lower))) {
      upper = mid;
    } else {
      lower = mid;
    }
  }
  *root = mid;
  return true;
}

bool SturmChainSolver::ModifiedNewton(double lower, double upper, double* root) const {
  CHECK_NOTNULL(root);
  // Newton on f / f', which keeps quadratic convergence at multiple roots.
  double x = 0.5 * (lower + upper);
  bool stopped = false;
  for (int i = 0; i < kMaxRefinementIterations; ++i) {
    const double f = polynomial_.Evaluate(x);
    const double f1 = first_derivative_.Evaluate(x);
    const double f2 = second_derivative_.Evaluate(x);
    const double den = f1 * f1 - f * f2;
    if (std::abs(den) < 1e-20) {
      stopped = true;
      break;
    }
    const double x_next = x - f * f1 / den;
    if (std::abs(x_next - x) < 1e-9) {
      stopped = true;
      break;
    }
    x = x_next;
  }
  if (!stopped || !(lower < x && x < upper)) return false;
  *root = x;
  return true;
}

bool SturmChainSolver::RefineRoots(bool polish,
                                   std::vector<RootWithMethod>* roots_with_method) const {
  CHECK_NOTNULL(roots_with_method);
  bool all = true;
  for (const auto& interval : root_intervals_) {
    RootWithMethod record;
    double root = 0.0;
    if (Bisect(interval.first, interval.second, &root)) {
      record = {0, root};
      if (polish && ModifiedNewton(interval.first, interval.second, &root)) record = {1, root};
    } else if (ModifiedNewton(interval.first, interval.second, &root)) {
      record = {1, root};
    } else {
      all = false;
      continue;
    }
    roots_with_method->push_back(record);
  }
  return all;
}

namespace {

// A multiple root is a root of the derivative too, and the derivative's chain is the better
// conditioned one: at each of its roots where p is zero to within the rounding of evaluating p,
// a root must have been found. Rounding that ends p's chain one member late skips such roots.
bool MultipleRootsAreFound(const Polynomial& p, const std::vector<RootWithMethod>& found,
                           double minimum_root_value, double maximum_root_value,
                           double tolerance) {
  Polynomial d = p.Derivative();
  std::vector<double> critical;
  if (d.RemoveZeroRoots()) critical.push_back(0.0);
  std::vector<double> coefficients(d.coefficients().begin(),
                                   d.coefficients().begin() + d.degree() + 1);
  double closed_form[2];
  if (d.degree() == 1) {
    critical.push_back(-d[1] / d[0]);
  } else if (d.degree() == 2) {
    const int n = SolveQuadratic<double>(d[0], d[1], d[2], closed_form);
    critical.insert(critical.end(), closed_form, closed_form + n);
  } else if (d.degree() > 2) {
    std::vector<double> found_critical;
    if (!FindRealRootsInRange(coefficients, false, &found_critical, minimum_root_value,
                              maximum_root_value, tolerance)) {
      return false;
    }
    critical.insert(critical.end(), found_critical.begin(), found_critical.end());
  }
  for (const double c : critical) {
    if (!(minimum_root_value <= c && c <= maximum_root_value)) continue;
    double scale = 0.0;
    for (int i = 0; i <= p.degree(); ++i) {
      scale += std::abs(p[i]) * std::pow(std::abs(c), p.degree() - i);
    }
    if (!(std::abs(p.Evaluate(c)) <= kEvaluationRounding * scale)) continue;
    const bool seen = std::any_of(found.begin(), found.end(), [c](const RootWithMethod& r) {
      return std::abs(r.root - c) <= kMultipleRootAgreement * std::max(1.0, std::abs(c));
    });
    if (!seen) return false;
  }
  return true;
}

}  // namespace

bool FindRealRootsInRange(const std::vector<double>& coefficients, bool polish,
                          std::vector<double>* roots, double minimum_root_value,
                          double maximum_root_value, double tolerance) {
  CHECK_NOTNULL(roots);
  roots->clear();
  Polynomial polynomial(coefficients);
  const bool removed_zero_roots = polynomial.RemoveZeroRoots();
  if (!polynomial.Normalize()) return false;
  SturmChainSolver solver(polynomial, tolerance);
  if (!solver.is_valid()) return false;

  // Every root r has |r| >= lower_bound.
  const int n = polynomial.degree();
  double sum = 0.0;
  for (int i = 0; i < n; ++i) sum += std::abs(polynomial[i]);
  const double constant = std::abs(polynomial[n]);
  const double lower_bound = constant / std::max(constant, sum);
  if (!solver.IsolateRoots(lower_bound, minimum_root_value, maximum_root_value)) return false;

  std::vector<RootWithMethod> refined;
  if (!solver.RefineRoots(polish, &refined)) return false;
  if (solver.least_remainder_share() < kSuspectCancellation &&
      !MultipleRootsAreFound(polynomial, refined, minimum_root_value, maximum_root_value,
                             tolerance)) {
    return false;
  }
  for (const auto& r : refined) roots->push_back(r.root);
  if (removed_zero_roots && minimum_root_value < 0.0 && 0.0 < maximum_root_value) {
    roots->push_back(0.0);
  }
  return true;
}

}  // namespace polynomial_toolbox
