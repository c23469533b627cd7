/*
 * Checks the logger by writing through handles and reading the files back with a separate stream.
 * The cases cover sharing by name, closing and reopening, number format, a file that cannot be
 * opened, an unknown index and concurrent writers.
 */
#include "base/generic/plain_file_logger.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace generic {
namespace {

// Gives each test its own directory. The registry outlives the tests, so fresh paths keep one test
// from finding an entry left by another.
class PlainFileLoggerTest : public ::testing::Test {
 protected:
  PlainFileLoggerTest() {
    char pattern[] = "/tmp/veltro_plain_file_logger_test_XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~PlainFileLoggerTest() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Reads the file itself, so it sees only what the logger has flushed or closed; callers flush
  // first.
  static std::string Contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  const std::ios_base::openmode kTruncate = std::ios_base::out | std::ios_base::trunc;
};

TEST_F(PlainFileLoggerTest, SharedByNameUntilClosed) {
  const std::string path = dir_ + "/shared.txt";
  PlainFileLogger first(path, kTruncate);
  first << "abc";
  first.Flush();
  // Open and good: same entry, the second truncating mode is ignored.
  PlainFileLogger second(path, kTruncate);
  EXPECT_EQ(second.index(), first.index());
  second << "def";
  second.Flush();
  EXPECT_EQ(Contents(path), "abcdef");

  second.Close();
  // Both handles use one entry, so closing through the second also closes the first.
  EXPECT_FALSE(first.IsGood());
  first << "dropped";
  // Closed: opening again re-creates the stream with the new mode, truncating again.
  PlainFileLogger third(path, std::ios_base::trunc);
  // The mode above holds only trunc; CreateStream adds out, without which the open would fail.
  EXPECT_EQ(third.index(), first.index());
  // The older handle works again because the new stream took the place of the old one in the same
  // entry.
  EXPECT_TRUE(first.IsGood());
  first << "new";
  third.Flush();
  EXPECT_EQ(Contents(path), "new");
}

TEST_F(PlainFileLoggerTest, NumbersUseFifteenDigits) {
  const std::string path = dir_ + "/numbers.txt";
  PlainFileLogger log(path, kTruncate);
  // The value 3 applies from its place in the chain onward, and std::endl also flushes, so the
  // file can be read at once.
  log << M_PI << " " << 7 << " " << std::setprecision(3) << M_PI << std::endl;
  EXPECT_EQ(Contents(path), "3.14159265358979 7 3.14\n");
}

TEST_F(PlainFileLoggerTest, UnopenableFileLogsOnceAndDropsWrites) {
  const std::string path = dir_ + "/missing_dir/file.txt";
  android_stand_in::ScopedLogCapture capture;
  testing::internal::CaptureStderr();
  PlainFileLogger log(path, kTruncate);
  log << "dropped" << 1.5;
  log.Flush();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(log.IsGood());
  // The one message comes from opening; the two dropped writes and the flush add none.
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_EQ(capture.Entries()[0].priority, 6);
  EXPECT_NE(capture.Entries()[0].text.find(" Plain file logger failed to open file " + path),
            std::string::npos);
}

TEST_F(PlainFileLoggerTest, UnknownIndexThrows) {
  // The largest size_t is beyond any index the vector can hold.
  EXPECT_THROW(PlainFileLogging::Write(~size_t{0}, 1), std::out_of_range);
}

TEST_F(PlainFileLoggerTest, ValuesFromManyThreadsStayWhole) {
  const std::string path = dir_ + "/threads.txt";
  constexpr int kWorkers = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Whichever thread opens first creates the file; the others find it good, so their
      // truncating mode erases nothing.
      PlainFileLogger log(path, kTruncate);
      // The newline is part of the one value, so a whole line is written under a single lock.
      const std::string line = std::string(200, static_cast<char>('a' + w)) + "\n";
      for (int i = 0; i < kLines; ++i) log << line;
    });
  }
  for (auto& t : workers) t.join();
  // Opening once more reuses the good stream, so this only flushes what the workers wrote.
  PlainFileLogger(path, kTruncate).Flush();
  std::istringstream lines(Contents(path));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.size(), 200u);
    // Each worker writes its own letter, so a second letter in a line would reveal mixed writes.
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    ++count;
  }
  EXPECT_EQ(count, kWorkers * kLines);
}

}  // namespace
}  // namespace generic
