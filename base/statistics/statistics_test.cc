/*
 * Exercises the table through its public classes: layout and order of the printout, the arrival
 * rate, and one entry shared by collectors on several threads. The printing and rate tests build a
 * local Statistics, so no other test's tags can show up in it. The collector test needs the
 * process-wide instance and therefore uses a tag of its own. Stopwatches and flag defaults are
 * checked as well.
 */
#include "base/statistics/statistics.h"

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/commandlineflags/commandlineflags.h"
#include "base/statistics/timer.h"
#include "gtest/gtest.h"

DECLARE_string(statistics_file);
DECLARE_string(statistics_tag);
DECLARE_string(evaluation_log_directory);

namespace statistics {
namespace {

// getline yields no part after a final separator, so the newline that ends the printout adds no
// empty line.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

TEST(Statistics, EmptyWithoutEnabledEntries) {
  Statistics stats;
  EXPECT_EQ(stats.Print(), "");
  EXPECT_EQ(stats.GetNumSamples("never_added"), 0);
  EXPECT_FALSE(stats.IsEnabled(stats.GetHandle("never_added")));
  EXPECT_EQ(stats.GetHz(stats.GetHandle("never_added")), -1.0);
  // The tag is registered by now but disabled, so not even the title is printed.
  EXPECT_EQ(stats.Print(), "");
}

TEST(Statistics, PrintsEnabledRowsByteOrderedAndPadded) {
  Statistics stats;
  // Registered but not enabled: widens the tag column without a row.
  stats.GetNumSamples("a_long_disabled_tag_name");
  // Added out of order: bytes sort digits before capitals before lower case, and "ab" before
  // "abc".
  for (const char* tag : {"b_x", "ab", "B1", "abc", "9z"}) {
    stats.SetEnabled(stats.GetHandle(tag), true);
  }
  // Mean 9 / 3 = 3 and sample variance (4 + 1 + 9) / 2 = 7, whose root prints as 2.64575 at the
  // stream's default six digits.
  for (double v : {1.0, 2.0, 6.0}) stats.AddSample(stats.GetHandle("ab"), v);
  stats.AddSample(stats.GetHandle("9z"), 0.25);

  const std::vector<std::string> lines = Split(stats.Print(), '\n');
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "Statistics");
  // The tab counts towards setw(7), so the # has five spaces before it.
  EXPECT_EQ(lines[1],
            "-----------             " "     #\t" "Hz\t" "(avg     +- std    )\t" "[min,max]");
  const std::string pad = "                        ";  // width of the longest tag: 24
  auto padded = [&](const std::string& tag) { return tag + pad.substr(tag.size()); };

  std::vector<std::string> row = Split(lines[2], '\t');
  ASSERT_EQ(row.size(), 5u) << lines[2];
  EXPECT_EQ(row[0], padded("9z"));
  EXPECT_EQ(row[1], "      1");
  EXPECT_GT(std::stod(row[2]), 0.0);  // Hz
  EXPECT_EQ(row[3], "(0.25 +- 0)");
  EXPECT_EQ(row[4], "[0.25,0.25]");

  EXPECT_EQ(lines[3], padded("B1") + "\t      0\t");
  row = Split(lines[4], '\t');
  ASSERT_EQ(row.size(), 5u) << lines[4];
  EXPECT_EQ(row[0], padded("ab"));
  EXPECT_EQ(row[1], "      3");
  EXPECT_EQ(row[3], "(3 +- 2.64575)");
  EXPECT_EQ(row[4], "[1,6]");
  EXPECT_EQ(lines[5], padded("abc") + "\t      0\t");
  EXPECT_EQ(lines[6], padded("b_x") + "\t      0\t");
}

TEST(Statistics, RateOfOneValueIsFromTheEntrysCreation) {
  Statistics stats;
  // The outer timer starts before the entry exists and stops after its sample, while the inner one
  // runs wholly between the two. The recorded interval thus lies between lower and upper, and the
  // rate between 1 / upper and 1 / lower.
  ScopedTimer outer;  // spans creation to value
  const size_t handle = stats.GetHandle("rate");
  ScopedTimer inner;  // a nonzero time inside that span
  double lower = inner.Stop();
  // Two clock readings may be equal, and 1 / lower needs a nonzero time.
  while (lower == 0.0) {
    inner.Start();
    lower = inner.Stop();
  }
  stats.AddSample(handle, 5.0);
  const double upper = outer.Stop();
  EXPECT_GE(stats.GetHz(handle), 1.0 / upper);
  EXPECT_LE(stats.GetHz(handle), 1.0 / lower);
  EXPECT_EQ(stats.GetVariance(handle), 0.0);
}

TEST(StatsCollector, SharesOneEntryPerTagAcrossThreads) {
  constexpr int kThreads = 4, kPerThread = 500;
  const std::string tag = "StatsCollectorTest_counter";
  StatsCollector first(tag);
  StatsCollector second(tag);
  Statistics& stats = Statistics::Instance();
  EXPECT_TRUE(stats.IsEnabled(stats.GetHandle(tag)));

  // Start gate: each worker reports in and then waits for go, so the threads contend for the table
  // instead of running one after another.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) StatsCollector(tag).IncrementOne();
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go = true;
  for (auto& w : workers) w.join();
  first.AddSample(1.0);
  second.AddSample(1.0);
  // 4 * 500 from the workers plus one from each collector made up front: 2002.
  EXPECT_EQ(stats.GetNumSamples(tag), kThreads * kPerThread + 2);
  EXPECT_EQ(stats.GetMean(stats.GetHandle(tag)), 1.0);
}

TEST(ScopedTimer, StopsOnceAndRestarts) {
  ScopedTimer timer;
  const double first = timer.Stop();
  EXPECT_GE(first, 0.0);
  EXPECT_EQ(timer.Stop(), 0.0);
  timer.Start();
  EXPECT_GE(timer.Stop(), 0.0);

  WallTimerDevice device;
  device.Start();
  // Stop(false) leaves the start in place, so the later reading can't be the smaller one.
  const double a = device.Stop(false);
  const double b = device.Stop(false);  // same start
  EXPECT_GE(b, a);
}

TEST(StatisticsFlags, DefaultsAreEmpty) {
  EXPECT_EQ(FLAGS_statistics_file, "");
  EXPECT_EQ(FLAGS_statistics_tag, "");
  EXPECT_EQ(FLAGS_evaluation_log_directory, "");
}

}  // namespace
}  // namespace statistics
