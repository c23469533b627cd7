// Ceres (and with it glog) first, our logging header second.
#include <ceres/ceres.h>

#include "base/logging/logging.h"
#include "gtest/gtest.h"

namespace {

TEST(CeresFirstDeathTest, FailedCheckUsesOurFormat) {
  EXPECT_DEATH({ CHECK_EQ(1, 2); }, "native : ceres_order_a_test.cc:[0-9]+ Check failed: 1 == 2 \\(1 vs. 2\\) \n");
  EXPECT_DEATH({ CHECK(false); }, "native : ceres_order_a_test.cc:[0-9]+ Check failed: false \n");
}

TEST(CeresFirst, CeresStillWorks) {
  // A tiny problem exercises Ceres's inline header code under our macros.
  struct Cost {
    bool operator()(const double* x, double* r) const {
      r[0] = 3.0 - x[0];
      return true;
    }
  };
  double x = 0.0;
  ceres::Problem problem;
  problem.AddResidualBlock(
      new ceres::NumericDiffCostFunction<Cost, ceres::CENTRAL, 1, 1>(new Cost), nullptr, &x);
  ceres::Solver::Options options;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);
  EXPECT_NEAR(x, 3.0, 1e-6);
}

}  // namespace
