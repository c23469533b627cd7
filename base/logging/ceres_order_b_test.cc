// Our logging header first, Ceres (and with it glog) second.
#include "base/logging/logging.h"

#include <ceres/ceres.h>

#include "gtest/gtest.h"

namespace {

TEST(OursFirstDeathTest, FailedCheckUsesOurFormat) {
  EXPECT_DEATH({ CHECK_GT(1, 2) << "tail"; },
               "native : ceres_order_b_test.cc:[0-9]+ Check failed: 1 > 2 \\(1 vs. 2\\) tail\n");
  int* p = nullptr;
  EXPECT_DEATH({ CHECK_NOTNULL(p); }, "Check failed: 'p' Must be non NULL \n");
}

}  // namespace
