#ifndef TESTING_POLYNOMIAL_FROM_ROOTS_H_
#define TESTING_POLYNOMIAL_FROM_ROOTS_H_

#include <vector>

namespace testing {

// Coefficients, highest power first, of the monic polynomial with these real roots.
inline std::vector<double> PolynomialFromRoots(const std::vector<double>& roots) {
  std::vector<double> c = {1.0};
  for (const double r : roots) {
    std::vector<double> next(c.size() + 1, 0.0);
    for (size_t i = 0; i < c.size(); ++i) {
      next[i] += c[i];
      next[i + 1] -= r * c[i];
    }
    c = next;
  }
  return c;
}

}  // namespace testing

#endif  // TESTING_POLYNOMIAL_FROM_ROOTS_H_
