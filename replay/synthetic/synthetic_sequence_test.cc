#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/sequence/sequence.h"

namespace replay {
namespace {

// The tool's exit status for the given flags, writing into a fresh folder.
int RunTool(const std::string& flags, std::string* folder) {
  char pattern[] = "/tmp/synthetic_sequence_test_XXXXXX";
  const char* made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  *folder = std::string(made) + "/out";
  const std::string command = std::string(VELTRO_SYNTHETIC_SEQUENCE) + " --output " + *folder +
                              " " + flags + " > /dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct FlagCase {
  const char* flags;
  int status;        // 0 written, 2 refused
  size_t frames;     // when written
  int64_t readout_ns;
};

// Every numeric flag at both ends of its range and just past them.
TEST(SyntheticSequenceToolTest, FlagsAcceptTheirRangesAndRefuseTheRest) {
  const std::string small = " --duration 0.1 --width 32 --height 24 ";
  const FlagCase kCases[] = {
      {"--imu_rate 100", 0, 4, 0},
      {"--imu_rate 400", 0, 4, 0},
      {"--imu_rate 99", 2, 0, 0},
      {"--imu_rate 401", 2, 0, 0},
      {"--imu_rate 150.5", 2, 0, 0},
      {"--camera_rate 20", 0, 3, 0},
      {"--camera_rate 60", 0, 7, 0},
      {"--camera_rate 19", 2, 0, 0},
      {"--camera_rate 61", 2, 0, 0},
      {"--readout_ms 18.5", 0, 4, 18500000},
      {"--readout_ms 33 --camera_rate 30", 0, 4, 33000000},
      {"--readout_ms 34 --camera_rate 30", 2, 0, 0},
      {"--readout_ms -1", 2, 0, 0},
      {"--readout_ms nan", 2, 0, 0},
      {"--motion fast_turn --seed 4", 0, 4, 0},
      {"--motion jog", 2, 0, 0},
      {"--width 15", 2, 0, 0},
  };
  for (const FlagCase& c : kCases) {
    SCOPED_TRACE(c.flags);
    std::string folder;
    ASSERT_EQ(RunTool(small + c.flags, &folder), c.status);
    if (c.status != 0) continue;
    util::StatusOr<Sequence> read = ReadSequence(folder);
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_EQ(read.ValueOrDie().frames.size(), c.frames);
    EXPECT_EQ(read.ValueOrDie().calibration.Camera(0)->readout_time_ns, c.readout_ns);
  }
}

TEST(SyntheticSequenceToolTest, WritesTheVgaWideSize) {
  std::string folder;
  ASSERT_EQ(RunTool("--width 752 --height 480 --camera_rate 20 --duration 0.05 --supersampling 1",
                &folder),
            0);
  const Sequence sequence = ReadSequence(folder).ValueOrDie();
  ASSERT_EQ(sequence.frames.size(), 2u);
  GrayImage image;
  ASSERT_TRUE(sequence.LoadFrame(1, &image).ok());
  EXPECT_EQ(image.width, 752);
  EXPECT_EQ(image.height, 480);
}

}  // namespace
}  // namespace replay
