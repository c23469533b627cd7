#include "base/commandlineflags/commandlineflags.h"

#include "gtest/gtest.h"

DEFINE_bool(test_flag_bool, true, "A bool.");
DEFINE_int32(test_flag_int32, -7, "An int32.");
DEFINE_int64(test_flag_int64, 1LL << 40, "An int64.");
DEFINE_uint64(test_flag_uint64, 5, "A uint64.");
DEFINE_double(test_flag_double, 0.25, "A double.");
DEFINE_string(test_flag_string, "abc", "A string.");

namespace {

TEST(Flags, DefaultsAndAssignment) {
  EXPECT_TRUE(FLAGS_test_flag_bool);
  EXPECT_EQ(FLAGS_test_flag_int32, -7);
  EXPECT_EQ(FLAGS_test_flag_int64, 1LL << 40);
  EXPECT_EQ(FLAGS_test_flag_uint64, 5u);
  EXPECT_EQ(FLAGS_test_flag_double, 0.25);
  EXPECT_EQ(FLAGS_test_flag_string, "abc");
  FLAGS_test_flag_string = "xyz";
  EXPECT_EQ(fLS::FLAGS_test_flag_string, "xyz");
  FLAGS_test_flag_string = "abc";
}

}  // namespace
