#include "base/polynomial_toolbox/polynomial_toolbox.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "testing/polynomial_from_roots.h"

namespace polynomial_toolbox {
namespace {

TEST(ClosedForm, Quadratic) {
  double r[2] = {-7, -7};
  ASSERT_EQ(SolveQuadratic(1, -3, 2, r), 2);
  EXPECT_EQ(r[0], 1.0);
  EXPECT_EQ(r[1], 2.0);
  EXPECT_EQ(SolveQuadratic(0, 0, 5, r), 0);
  ASSERT_EQ(SolveQuadratic(0, 4, 2, r), 1);
  EXPECT_EQ(r[0], -0.5);
  ASSERT_EQ(SolveQuadratic(1, 2, 1, r), 1);
  EXPECT_EQ(r[0], -1.0);
  EXPECT_EQ(SolveQuadratic(1, 0, 1, r), 0);
  // Monic form x^2 + p x + q.
  ASSERT_EQ(SolveQuadratic(-3, 2, r), 2);
  EXPECT_EQ(r[0], 1.0);
  EXPECT_EQ(r[1], 2.0);
  EXPECT_EQ(SolveQuadratic(0, 1, r), 0);
}

TEST(ClosedForm, Cubic) {
  double r[3];
  ASSERT_EQ(SolveCubic(1, -6, 11, -6, r), 3);
  EXPECT_NEAR(r[0], 1, 1e-12);
  EXPECT_NEAR(r[1], 3, 1e-12);
  EXPECT_NEAR(r[2], 2, 1e-12);
  ASSERT_EQ(SolveCubic(0, -3, 2, r), 2);  // monic x^3 - 3x + 2: simple root -2, double root 1
  EXPECT_NEAR(r[0], -2, 1e-12);
  EXPECT_NEAR(r[1], 1, 1e-12);
  ASSERT_EQ(SolveCubic(2, 0, 0, -2, r), 1);  // 2x^3 - 2
  EXPECT_NEAR(r[0], 1, 1e-12);
  ASSERT_EQ(SolveCubic(0, 1, -3, 2, r), 2);  // leading zero: the quadratic's answer
  EXPECT_EQ(r[0], 1.0);
  EXPECT_EQ(r[1], 2.0);
  ASSERT_EQ(SolveCubic(0, 0, 0, r), 1);  // x^3: Q = 0
  EXPECT_EQ(r[0], 0.0);
}

TEST(ClosedForm, Quartic) {
  double r[4];
  // (x - 1)(x - 2)(x - 3)(x - 4), scaled by 2.
  ASSERT_EQ(SolveQuartic(2, -20, 70, -100, 48, r), 4);
  std::sort(r, r + 4);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(r[i], i + 1, 1e-9);
  // (x^2 + 1)(x - 1)(x + 2): two real roots.
  ASSERT_EQ(SolveQuartic(1, 1, -1, 1, -2, r), 2);
  std::sort(r, r + 2);
  EXPECT_NEAR(r[0], -2, 1e-9);
  EXPECT_NEAR(r[1], 1, 1e-9);
  // (x^2 + 1)^2 and (x^2 - 1)^2: the resolvent has a double root, listed first for the latter
  // only; the smallest resolvent root is the one that factors the quartic into real quadratics.
  EXPECT_EQ(SolveQuartic(1, 0, 2, 0, 1, r), 0);
  ASSERT_EQ(SolveQuartic(1, 0, -2, 0, 1, r), 2);  // each double root once
  EXPECT_EQ(r[0], 1.0);
  EXPECT_EQ(r[1], -1.0);
  ASSERT_EQ(SolveQuartic(0, 1, -6, 11, -6, r), 3);  // leading zero: the cubic
}

// The documented orders of the closed-form solvers, as the minimal solvers rely on them.
TEST(ClosedForm, DocumentedOrders) {
  struct Case {
    const char* name;
    std::vector<double> coefficients;  // highest power first; 3 to 5 of them
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"quadratic, two roots", {1, -3, 2}, {1, 2}},
      {"quadratic, double root once", {1, 2, 1}, {-1}},
      {"constant", {0, 0, 5}, {}},
      {"linear", {0, 2, -4}, {2}},
      {"cubic 1, 2, 3", {1, -6, 11, -6}, {1, 3, 2}},
      {"x^3", {1, 0, 0, 0}, {0}},
      {"x^4 - 5x^2 + 4", {1, 0, -5, 0, 4}, {1, 2, -2, -1}},
  };
  for (const Case& c : cases) {
    const std::vector<double>& k = c.coefficients;
    double r[4];
    int n = 0;
    if (k.size() == 3) n = SolveQuadratic(k[0], k[1], k[2], r);
    if (k.size() == 4) n = SolveCubic(k[0], k[1], k[2], k[3], r);
    if (k.size() == 5) n = SolveQuartic(k[0], k[1], k[2], k[3], k[4], r);
    ASSERT_EQ(n, static_cast<int>(c.expected.size())) << c.name;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(r[i], c.expected[i], 1e-12) << c.name << " " << i;
  }
}

struct RangeCase {
  const char* name;
  std::vector<double> coefficients;
  double min, max;
  bool polish;
  std::vector<double> expected;  // in the order returned
  std::vector<int> unordered;    // when set, compare sorted
};

TEST(FindRealRootsInRange, Cases) {
  const RangeCase cases[] = {
      {"roots 1 2 3", {1, -6, 11, -6}, 0, 350, false, {1, 2, 3}, {1}},
      {"scaled and polished", {-2, 12, -22, 12}, 0, 350, true, {1, 2, 3}, {1}},
      {"zero root outside the open range", {1, -6, 11, -6, 0}, 0, 350, false, {1, 2, 3}, {1}},
      {"zero root appended last", {1, -6, 11, -6, 0, 0}, -1, 350, false, {1, 2, 3, 0}, {}},
      {"negative side", {1, -2.5, -11.5, -5}, -10, 0, false, {-2, -0.5}, {1}},
      {"huge range", {1, -6, 11, -6}, -1e7, 1e7, false, {1, 2, 3}, {1}},
      {"double root via Newton", {1, -5, 7, -3}, 0, 350, false, {1, 3}, {1}},
      {"degree 6", {1, -21, 175, -735, 1624, -1764, 720}, 0, 350, false, {1, 2, 3, 4, 5, 6}, {1}},
  };
  for (const auto& c : cases) {
    std::vector<double> roots = {42.0};
    ASSERT_TRUE(FindRealRootsInRange(c.coefficients, c.polish, &roots, c.min, c.max, 1e-4))
        << c.name;
    if (!c.unordered.empty()) std::sort(roots.begin(), roots.end());
    ASSERT_EQ(roots.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < roots.size(); ++i) EXPECT_NEAR(roots[i], c.expected[i], 1e-8) << c.name;
  }
}


// Every root within `relative` of one found, and every one found within `relative` of a root.
bool SameRoots(const std::vector<double>& roots, const std::vector<double>& found,
               double relative) {
  auto near_one_of = [relative](double x, const std::vector<double>& set) {
    return std::any_of(set.begin(), set.end(), [&](double y) {
      return std::abs(x - y) <= relative * std::max(1.0, std::abs(x));
    });
  };
  return std::all_of(roots.begin(), roots.end(), [&](double r) { return near_one_of(r, found); }) &&
         std::all_of(found.begin(), found.end(), [&](double f) { return near_one_of(f, roots); });
}

// Large coefficients leave rounding in the remainder that is zero in exact arithmetic; taken for
// non-zero, it made the double root vanish from the count.
TEST(FindRealRootsInRange, DoubleRootAmongLargeCoefficients) {
  std::vector<double> roots;
  ASSERT_TRUE(FindRealRootsInRange(testing::PolynomialFromRoots({200, 200, 5, 50, 100, 150}), false, &roots, 0, 350,
                                   1e-4));
  std::sort(roots.begin(), roots.end());
  ASSERT_EQ(roots.size(), 5u);
  EXPECT_TRUE(SameRoots({5, 50, 100, 150, 200}, roots, 1e-6)) << ::testing::PrintToString(roots);
}

// Degrees 3 to 10 with one root twice, exactly or 1e-12 to 1e-10 apart: the answer holds every
// root or is false, never a true short of a root.
TEST(FindRealRootsInRange, MultipleRootsAreAllFoundOrRefused) {
  std::mt19937 rng(20);
  std::uniform_real_distribution<double> uniform(1.0, 50.0), exponent(-12.0, -10.0);
  const int kCases = 4000;
  int solved = 0;
  for (int k = 0; k < kCases; ++k) {
    const int degree = 3 + k % 8;
    std::vector<double> roots;
    while (static_cast<int>(roots.size()) < degree - 1) {
      const double r = uniform(rng);
      if (std::none_of(roots.begin(), roots.end(), [r](double q) { return std::abs(q - r) < 1.0; })) {
        roots.push_back(r);
      }
    }
    const double apart = (k / 8) % 2 == 0 ? 0.0 : std::pow(10.0, exponent(rng));
    roots.push_back(roots[0] * (1.0 + apart));
    std::vector<double> found;
    if (!FindRealRootsInRange(testing::PolynomialFromRoots(roots), false, &found, 0, 350, 1e-4)) continue;
    ++solved;
    EXPECT_TRUE(SameRoots(roots, found, 1e-4))
        << "case " << k << ": " << ::testing::PrintToString(roots) << " gave "
        << ::testing::PrintToString(found);
  }
  // Refusing everything would pass the loop.
  EXPECT_GT(solved, kCases / 2);
}

TEST(FindRealRootsInRange, LinearIsRefusedWithWarning) {
  android_stand_in::ScopedLogCapture capture;
  std::vector<double> roots = {1.0};
  EXPECT_FALSE(FindRealRootsInRange({2, -1}, false, &roots, 0, 350, 1e-4));
  EXPECT_TRUE(roots.empty());
  EXPECT_TRUE(
      capture.Contains(5, "Sturm chain solver called with a linear or constant polynomial."));
  // x^2 (x - 1) leaves a linear polynomial once the zero roots are divided out.
  EXPECT_FALSE(FindRealRootsInRange({1, -1, 0, 0}, false, &roots, -1, 350, 1e-4));
}

TEST(SturmChainSolver, DoubleRootIsCountedOnceAndRefinedByNewton) {
  Polynomial p({1, -5, 7, -3});  // (x - 1)^2 (x - 3)
  SturmChainSolver solver(p, 1e-4);
  ASSERT_TRUE(solver.is_valid());
  ASSERT_TRUE(solver.IsolateRoots(0.1, 0, 350));
  ASSERT_EQ(solver.root_intervals().size(), 2u);
  std::vector<RootWithMethod> refined;
  ASSERT_TRUE(solver.RefineRoots(false, &refined));
  std::sort(refined.begin(), refined.end(),
            [](const RootWithMethod& a, const RootWithMethod& b) { return a.root < b.root; });
  EXPECT_EQ(refined[0].method, 1);
  EXPECT_NEAR(refined[0].root, 1, 1e-8);
  EXPECT_EQ(refined[1].method, 0);
  EXPECT_NEAR(refined[1].root, 3, 1e-8);
}

using PolynomialDeathTest = ::testing::Test;

TEST(PolynomialDeathTest, FatalChecks) {
  std::vector<double> roots;
  double r[4];
  EXPECT_DEATH(FindRealRootsInRange({1, -3, 2}, false, nullptr, 0, 1, 1e-4),
               "'roots' Must be non NULL");
  EXPECT_DEATH(FindRealRootsInRange({}, false, &roots, 0, 1, 1e-4),
               "Check failed: !coefficients_.empty\\(\\) ");
  EXPECT_DEATH(FindRealRootsInRange({1, -3, 2}, false, &roots, 1, 1, 1e-4),
               "Check failed: maximum_root_value > minimum_root_value");
  EXPECT_DEATH(FindRealRootsInRange({1, -3, 2}, false, &roots, 0.5, 3, 1e-4),
               "Check failed: minimum_root_value <= 0.");
  EXPECT_DEATH(FindRealRootsInRange({1, -3, 2}, false, &roots, -3, -1, 1e-4),
               "Check failed: maximum_root_value >= 0.");
  EXPECT_DEATH(SolveQuadratic<double>(1, 2, 3, nullptr), "'roots' Must be non NULL");
  (void)r;
}

}  // namespace
}  // namespace polynomial_toolbox
