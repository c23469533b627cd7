/*
 * Builds small cpu directories on disk and checks both what the probe stores and the exact text it
 * writes to standard error. The main table covers clusters, sleeping cores and rejected orders;
 * later tests cover numbering gaps, odd file contents, a missing directory and an inconsistent
 * record. The last test reads the running machine, so it checks only the core count and the
 * affinity call.
 */
#include "infrastructure/performance_manager/processor_info.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "infrastructure/performance_manager/testing/fake_cpu_tree.h"

namespace performance_manager {
namespace {

namespace fs = std::filesystem;

struct Probe {
  bool ok;
  ProcessorInfo info;
  std::string err;
};

// Starts from a fresh record, as GetProcessorInfo requires, and captures standard error around the
// probe alone, so output from elsewhere in a test stays out of `err`.
Probe RunProbe(const FakeCpuTree& tree, unsigned hardware_concurrency) {
  Probe p;
  ::testing::internal::CaptureStderr();
  p.ok = GetProcessorInfo(&p.info, tree.root(), hardware_concurrency);
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

std::string Printed(const ProcessorInfo& info) {
  std::ostringstream out;
  PrintProcessorInfo(info, out);
  return out.str();
}

// The fake tree writes a sixth of these as minimum frequencies, hence the 300000 and 400000 in the
// printed text.
constexpr int kL = 1800000, kB = 2400000;

TEST(ProcessorInfo, ClassifiesFakeTrees) {
  struct Case {
    const char* name;
    // The position is the core number; -1 leaves that core without frequency files.
    std::vector<int> max_freqs;
    bool ok;
    std::string err;
    std::string printed;  // checked when ok
  } cases[] = {
      {"little big", {kL, kL, kL, kL, kB, kB, kB, kB}, true, "",
       "Num processors 8\nProcessor type: LittleBig\nNum small cores 4\nMax frequency 1800000\n"
       "Min frequency 300000\nSmall cores 0 1 2 3\nNum big cores 4\nMax frequency 2400000\n"
       "Min frequency 400000\nBig cores 4 5 6 7\n"},
      {"homogeneous", {kL, kL, kL, kL}, true, "",
       "Num processors 4\nProcessor type: Homogeneous\nMax frequency 1800000\n"
       "Min frequency 300000\n"},
      {"big core sleeping", {kL, kL, kL, kL, kB, kB, kB, -1}, true, "Big core sleeping: 7\n",
       "Num processors 8\nProcessor type: LittleBig\nNum small cores 4\nMax frequency 1800000\n"
       "Min frequency 300000\nSmall cores 0 1 2 3\nNum big cores 4\nMax frequency 2400000\n"
       "Min frequency 400000\nBig cores 4 5 6 7\n"},
      {"small or big sleeping", {kL, kL, kL, kL, kL, kL, kL, -1}, true,
       "Either some small cores were sleeping or all big cores were sleeping.  Marking "
       "homogeneous\nSmall core sleeping: 7\n",
       "Num processors 8\nProcessor type: Homogeneous\nMax frequency 1800000\n"
       "Min frequency 300000\n"},
      {"first core asleep", {-1, kL, kL, kL}, false, "First core seems to be asleep!\n", ""},
      {"big before small", {kB, kB, kL, kL}, false,
       "Heterogeneous large core 2 frequency 1800000 smaller than small core frequency 2400000. "
       "Smaller cores don't appear to be first.\n",
       ""},
      {"third frequency", {kL, kL, kB, kB, 3000000}, false,
       "Mismatch on large core frequency 4 max 3000000 previous large core max 2400000\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCpuTree tree(c.max_freqs);
    // Passing the tree's own size keeps the count mismatch line out of the expected error text.
    Probe p = RunProbe(tree, c.max_freqs.size());
    EXPECT_EQ(p.ok, c.ok);
    EXPECT_EQ(p.err, c.err);
    // Holds for the failing cases too, because the count is stored before the first frequency is
    // read.
    EXPECT_EQ(p.info.num_processors, static_cast<int>(c.max_freqs.size()));
    if (c.ok) {
      EXPECT_EQ(Printed(p.info), c.printed);
    }
  }
}

TEST(ProcessorInfo, SleepingCoresJoinTheirClusterAndFrequenciesStayPerCluster) {
  // Core 7 has no frequency and no second frequency was seen, so it joins cores 0 to 6 in the
  // small cluster.
  FakeCpuTree tree({kL, kL, kL, kL, kL, kL, kL, -1});
  Probe p = RunProbe(tree, 8);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.info.type, ProcessorInfo::kHomogeneous);
  EXPECT_EQ(p.info.small_cores, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(p.info.big_core_max_frequency, -1);
  EXPECT_EQ(p.info.big_core_min_frequency, -1);
}

TEST(ProcessorInfo, GapsCountAndMismatchIsReported) {
  FakeCpuTree tree({kL, kL, -1, kL});
  // With cpu3 still present the count is 3 + 1 = 4. Opening the frequency file of core 2 fails, so
  // the missing folder is treated like a sleeping core.
  fs::remove_all(tree.path("cpu2"));  // listing: cpu0, cpu1, cpu3, cpufreq, cpuidle
  // Three is the number of folders left; against it the count of 4 produces the mismatch line, yet
  // the probe succeeds.
  Probe p = RunProbe(tree, 3);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.info.num_processors, 4);
  EXPECT_EQ(p.err,
            "Num processors 4 not equal to hardware concurrenty 3\n"
            "Either some small cores were sleeping or all big cores were sleeping.  Marking "
            "homogeneous\nSmall core sleeping: 2\n");
}

TEST(ProcessorInfo, FrequencyFileContents) {
  FakeCpuTree tree({kL});
  struct Case {
    const char* content;
    // Text and an empty file give 0 rather than -1, and a number beyond int is held at its
    // maximum.
    int expected;
  } cases[] = {{"300000\n", 300000}, {"garbage", 0}, {"", 0}, {"99999999999", 2147483647}};
  for (const Case& c : cases) {
    // The temporary stream closes at the end of the statement, so the content is written before
    // the read below.
    std::ofstream(tree.path("cpu0/cpufreq/cpuinfo_min_freq"), std::ios::trunc) << c.content;
    EXPECT_EQ(ReadMinFrequency(0, tree.root()), c.expected) << c.content;
  }
  // There is no cpu5 folder, so the open itself fails and gives -1.
  EXPECT_EQ(ReadMinFrequency(5, tree.root()), -1);
}

TEST(ProcessorInfo, MissingDirectoryCountsNothing) {
  ProcessorInfo info;
  ::testing::internal::CaptureStderr();
  // Zero cores match the concurrency of 0, so no line is written, the loop does not run and the
  // empty record counts as a success.
  EXPECT_TRUE(GetProcessorInfo(&info, "/nonexistent/cpu/", 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(info.num_processors, 0);
}

TEST(ProcessorInfo, InconsistentHomogeneousInfoIsFlagged) {
  ProcessorInfo info;
  // The type keeps its homogeneous default while a big core is listed, which printing reports as a
  // contradiction.
  info.big_cores.insert(3);
  ::testing::internal::CaptureStderr();
  Printed(info);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Some problem!!!\n");
}

TEST(ProcessorInfo, ThisMachine) {
  ProcessorInfo info;
  ::testing::internal::CaptureStderr();
  // The result is ignored, since it depends on the machine's cores; the count is stored either
  // way.
  GetProcessorInfo(&info);
  ::testing::internal::GetCapturedStderr();
  EXPECT_GT(info.num_processors, 0);
  EXPECT_TRUE(SetThreadAffinity(pthread_self(), CoreClass::kBig, info));
}

}  // namespace
}  // namespace performance_manager
