/*
 * Pins the exact text of the timing table and of its three time formats. Samples enter through a
 * friend class that reaches the private table, and apart from one check on the shared instance the
 * tests use local tables, so they do not affect each other.
 */
#include "base/sm_timing/timing.h"

#include <string>

#include "gtest/gtest.h"

namespace statistics {

class TimingTestPeer {
 public:
  static void Add(Timing* timing, const std::string& tag, double seconds) {
    timing->table_.AddSample(timing->table_.GetHandle(tag), seconds);
  }
  // Asking for a handle creates the entry without adding a sample, which yields a row with count
  // 0.
  static void Register(Timing* timing, const std::string& tag) {
    timing->table_.GetHandle(tag);
  }
};

namespace {

TEST(Timing, TimeStrings) {
  struct Case {
    int kind;
    double seconds;
    const char* text;
  } cases[] = {
      {0, 0.0123, " 0.012300"},       {0, 59.9, "59.900000"},
      {1, 61.5, " 1:01.500000"},      {1, 0.25, " 0:00.250000"},
      {2, 3725.0, " 1:02:05.000000"}, {2, 59.5, " 0:00:59.500000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Timing::SecondsToTimeString(c.kind, c.seconds), c.text) << c.seconds;
  }
}

TEST(Timing, EmptyTablePrintsNothing) {
  // Holds only while nothing in this test binary adds to the shared instance.
  EXPECT_EQ(Timing::Instance().Print(), "");
  Timing timing;
  EXPECT_EQ(timing.Print(), "");
}

TEST(Timing, RowsShareOneTimeFormat) {
  Timing timing;
  TimingTestPeer::Register(&timing, "zz_unused");
  TimingTestPeer::Add(&timing, "b", 1.0);
  TimingTestPeer::Add(&timing, "b", 3.0);
  TimingTestPeer::Add(&timing, "A", 0.5);
  // For "b", samples 1 and 3 have mean 2 and squared deviations summing to 2; divided by n - 1 =
  // 1, the variance is 2 and the deviation 1.414214.
  EXPECT_EQ(timing.Print(),
            "SM Timing\n-----------\n"
            "A        \t      1\t 0.500000\t( 0.500000 +-  0.000000)\t[ 0.500000, 0.500000]\n"
            "b        \t      2\t 4.000000\t( 2.000000 +-  1.414214)\t[ 1.000000, 3.000000]\n"
            "zz_unused\t      0\t\n");

  TimingTestPeer::Add(&timing, "long", 61.5);
  EXPECT_EQ(timing.Print(),
            "SM Timing\n-----------\n"
            "A        \t      1\t 0:00.500000\t( 0:00.500000 +-  0:00.000000)\t"
            "[ 0:00.500000, 0:00.500000]\n"
            "b        \t      2\t 0:04.000000\t( 0:02.000000 +-  0:01.414214)\t"
            "[ 0:01.000000, 0:03.000000]\n"
            "long     \t      1\t 1:01.500000\t( 1:01.500000 +-  0:00.000000)\t"
            "[ 1:01.500000, 1:01.500000]\n"
            "zz_unused\t      0\t\n");
  // Handle 0 went to the tag registered first, which is printed last because rows are sorted.
  EXPECT_EQ(timing.GetStats(0).num_samples, 0);
}

}  // namespace
}  // namespace statistics
