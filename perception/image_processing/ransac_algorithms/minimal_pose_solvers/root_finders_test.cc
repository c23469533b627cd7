/*
 * Tests two polynomial root finders: a degree-ten solver that appends real roots to a vector, and
 * a general one that writes real and imaginary parts to arrays. Both take coefficients from the
 * highest power down. The expected roots come from polynomials built from chosen roots, from cases
 * solvable by hand, and from Eigen's companion-matrix solver, which wants the lowest power first.
 * The general solver's degree argument is also its result: the number of roots found, or 0 or -1
 * when the input is refused.
 */
#include <algorithm>
#include <complex>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <unsupported/Eigen/Polynomials>

#include "gtest/gtest.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/jenkins_traub.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/tenth_degree_solver.h"
#include "testing/polynomial_from_roots.h"

namespace minimal_pose_solvers {
namespace {


// The roots -150.5 and 199 lie beyond 128, so the search bound has to double up to its last value
// of 256 on both sides, while 0.3 and 0.31 force the isolation to split a narrow interval.
TEST(TenthDegree, TenSimpleRootsPositiveFirstEachGroupAscending) {
  const std::vector<double> true_roots = {-150.5, -20.25, -3.1, -1.5, -0.02,
                                          0.3,    0.31,   7.7,  42.0, 199.0};
  std::vector<double> a = testing::PolynomialFromRoots(true_roots);
  std::vector<double> roots = {123.0};  // appended to
  ASSERT_TRUE(SolveTenthDegreePolynomial(a.data(), &roots));
  ASSERT_EQ(roots.size(), 11u);
  EXPECT_EQ(roots[0], 123.0);
  const std::vector<double> expected_order = {0.3,    0.31,  7.7,  42.0,  199.0,
                                              -150.5, -20.25, -3.1, -1.5, -0.02};
  for (int i = 0; i < 10; ++i) {
    // The tolerance is absolute up to magnitude 1 and relative above it: 1e-9 for 0.3, about 2e-7
    // for 199.
    EXPECT_NEAR(roots[1 + i], expected_order[i], 1e-9 * std::max(1.0, std::abs(expected_order[i])))
        << i;
  }
  // The same roots whatever the scale of the coefficients.
  for (double scale : {1e-12, 1e-6, 1e9}) {
    std::vector<double> scaled = a;
    for (double& c : scaled) c *= scale;
    std::vector<double> scaled_roots;
    ASSERT_TRUE(SolveTenthDegreePolynomial(scaled.data(), &scaled_roots)) << scale;
    ASSERT_EQ(scaled_roots.size(), 10u) << scale;
    for (int i = 0; i < 10; ++i) {
      EXPECT_NEAR(scaled_roots[i], roots[1 + i], 1e-9 * std::max(1.0, std::abs(roots[1 + i])))
          << scale;
    }
  }
}

TEST(TenthDegree, RootBeyondTheSearchBoundAndDegenerateChain) {
  // Five positive roots are counted, but the search ends at 256 with only 1, 3, 5 and 7 inside.
  // The root 300 is dropped without a failure, which leaves four positive and five negative roots.
  std::vector<double> a = testing::PolynomialFromRoots({-9, -7, -5, -3, -1, 1, 3, 5, 7, 300});
  std::vector<double> roots;
  ASSERT_TRUE(SolveTenthDegreePolynomial(a.data(), &roots));
  ASSERT_EQ(roots.size(), 9u);
  for (double r : roots) EXPECT_LT(std::abs(r), 10.0);

  // x^10: every member of the chain past the derivative vanishes.
  double x10[11] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  roots.clear();
  // Dividing x^10 by its scaled derivative x^9 leaves a zero remainder, so the chain cannot
  // continue and the solver reports false.
  EXPECT_FALSE(SolveTenthDegreePolynomial(x10, &roots));
  double leading_zero[11] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // A zero leading coefficient is rejected before any chain member is formed.
  EXPECT_FALSE(SolveTenthDegreePolynomial(leading_zero, &roots));
}

TEST(JenkinsTraub, SpecialDegrees) {
  double re[101], im[101];
  const double x3[4] = {1, 0, 0, 0};
  int n = 3;
  // n goes in as the degree and comes back as the number of roots, so it has to be set again
  // before each call.
  FindPolynomialRootsJenkinsTraub(x3, &n, re, im);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(re[i], 0.0);
    EXPECT_EQ(im[i], 0.0);
  }
  std::vector<double> big(102, 1.0);
  // Degree 101 needs 102 coefficients and is refused with -1.
  n = 101;
  FindPolynomialRootsJenkinsTraub(big.data(), &n, re, im);
  EXPECT_EQ(n, -1);
  const double leading_zero[3] = {0, 1, 2};
  n = 2;
  FindPolynomialRootsJenkinsTraub(leading_zero, &n, re, im);
  EXPECT_EQ(n, 0);
  // Linear and quadratic after removing a zero root: 2x^3 - 6x^2 + 4x = 2x(x - 1)(x - 2), and a
  // complex pair x^2 + 1.
  const double cubic[4] = {2, -6, 4, 0};
  n = 3;
  FindPolynomialRootsJenkinsTraub(cubic, &n, re, im);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(re[0], 0.0);
  // Only the zero root has a fixed place; the other two are sorted because their order is not part
  // of the test.
  std::vector<double> rest = {re[1], re[2]};
  std::sort(rest.begin(), rest.end());
  EXPECT_NEAR(rest[0], 1.0, 1e-15);
  EXPECT_NEAR(rest[1], 2.0, 1e-15);
  const double pair[3] = {1, 0, 1};
  n = 2;
  FindPolynomialRootsJenkinsTraub(pair, &n, re, im);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(re[0], 0.0);
  // Either member of the pair may come first, so the magnitude is checked here and the opposite
  // sign on the next line.
  EXPECT_EQ(std::abs(im[0]), 1.0);
  EXPECT_EQ(im[1], -im[0]);
}

// Sorted by real part, then imaginary part.
std::vector<std::complex<double>> Sorted(std::vector<std::complex<double>> v) {
  // The imaginary part decides only when the real parts are exactly equal, so 1 + 2i and 1 - 2i
  // come out as 1 - 2i, 1 + 2i. Both root lists go through this order before they are compared by
  // index.
  std::sort(v.begin(), v.end(), [](const std::complex<double>& a, const std::complex<double>& b) {
    return a.real() != b.real() ? a.real() < b.real() : a.imag() < b.imag();
  });
  return v;
}

TEST(JenkinsTraub, AgreesWithTheCompanionMatrixOnRandomDegreeTenPolynomials) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  int compared = 0;
  for (int trial = 0; trial < 200; ++trial) {
    // Roots on a grid with a random jitter keep every pair at least 0.2 apart; some of them are
    // complex pairs.
    std::vector<std::complex<double>> roots;
    std::vector<int> slots(40);
    // Slots run from -20 to 19, so real parts are centred on -10 to 9.5 in steps of 0.5. With a
    // jitter of at most 0.1 each way, neighbours stay at least 0.3 apart.
    for (int i = 0; i < 40; ++i) slots[i] = i - 20;
    std::shuffle(slots.begin(), slots.end(), rng);
    const int num_pairs = trial % 4;
    int slot = 0;
    for (int i = 0; i < num_pairs; ++i, ++slot) {
      // The imaginary part lies between 0.6 and 1.0, which keeps the two conjugates at least 1.2
      // apart.
      const std::complex<double> r(0.5 * slots[slot] + 0.1 * uniform(rng), 0.3 + uniform(rng) * 0.2 + 0.5);
      roots.push_back(r);
      roots.push_back(std::conj(r));
    }
    while (roots.size() < 10) roots.emplace_back(0.5 * slots[slot++] + 0.1 * uniform(rng), 0.0);
    // Coefficients, lowest power first for Eigen.
    std::vector<std::complex<double>> c = {1.0};
    for (const auto& r : roots) {
      std::vector<std::complex<double>> next(c.size() + 1, 0.0);
      // Multiplies the polynomial by (x - r), lowest power first: {1} with r = 3 becomes {-3, 1}.
      for (size_t i = 0; i < c.size(); ++i) {
        next[i + 1] += c[i];
        next[i] -= r * c[i];
      }
      c = next;
    }
    // The factor lies between 0.1 and 20.1, so the leading coefficient cannot vanish.
    const double scale = 0.1 + 10.0 * (uniform(rng) + 1.0);
    Eigen::Matrix<double, 11, 1> lowest_first;
    double op[11];
    for (int i = 0; i <= 10; ++i) {
      // Complex roots come in conjugate pairs, so the imaginary parts dropped here are only
      // rounding.
      lowest_first(i) = scale * c[i].real();
      op[10 - i] = lowest_first(i);
    }
    Eigen::PolynomialSolver<double, 10> eigen_solver(lowest_first);
    std::vector<std::complex<double>> reference(eigen_solver.roots().data(),
                                                eigen_solver.roots().data() + 10);
    int n = 10;
    double re[10], im[10];
    FindPolynomialRootsJenkinsTraub(op, &n, re, im);
    ASSERT_EQ(n, 10) << trial;
    std::vector<std::complex<double>> ours;
    for (int i = 0; i < 10; ++i) ours.emplace_back(re[i], im[i]);
    ours = Sorted(ours);
    reference = Sorted(reference);
    for (int i = 0; i < 10; ++i) {
      EXPECT_LE(std::abs(ours[i] - reference[i]), 1e-8 * std::max(1.0, std::abs(reference[i])))
          << "trial " << trial << " root " << i << " " << ours[i] << " vs " << reference[i];
    }
    // Real roots come with an imaginary part of exactly 0.
    for (int i = 0; i < 10; ++i) {
      // True complex roots have imaginary parts of at least about 0.6, so 1e-6 clearly separates
      // them from rounding in the reference.
      if (std::abs(reference[i].imag()) < 1e-6) {
        EXPECT_EQ(ours[i].imag(), 0.0) << trial;
      }
    }
    ++compared;
  }
  EXPECT_EQ(compared, 200);
}

}  // namespace
}  // namespace minimal_pose_solvers
