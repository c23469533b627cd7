/*
 * Runs the built synthetic_sequence program through the shell and judges it from outside: by exit
 * status, by captured output and by whether ReadSequence accepts the folder it wrote. The helpers
 * start the tool in new folders under /tmp, and the tests then compare frame counts, image sizes
 * and messages, or damage a good folder to see it refused. Frame counts follow from duration times
 * rate plus one, since both the first and the last instant get a frame.
 */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/sequence/csv.h"
#include "testing/sequence/sequence.h"

namespace replay {
namespace {

// The tool's exit status for the given flags, writing into a fresh folder.
int RunTool(const std::string& flags, std::string* folder) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/synthetic_sequence_test_XXXXXX";
  const char* made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  *folder = std::string(made) + "/out";
  const std::string command = std::string(VELTRO_SYNTHETIC_SEQUENCE) + " --output " + *folder +
                              " " + flags + " > /dev/null 2>&1";
  const int status = std::system(command.c_str());
  // A tool that was killed by a signal gives -1, which matches neither of the expected statuses 0
  // and 2.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One run of the tool and what it should leave. At 0.1 s, the default 30 Hz gives 0.1 * 30 + 1 = 4
// frames, 20 Hz gives 3 and 60 Hz gives 7.
struct FlagCase {
  const char* flags;
  int status;        // 0 written, 2 refused
  size_t frames;     // when written
  int64_t readout_ns;
};

// Every numeric flag at both ends of its range and just past them.
TEST(SyntheticSequenceToolTest, FlagsAcceptTheirRangesAndRefuseTheRest) {
  // Short and tiny, so that rendering many cases stays quick; the case's own flags are appended
  // after these.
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
      {"--motion vibration --vibration_scale 0", 0, 4, 0},
      {"--motion vibration --vibration_scale 10", 0, 4, 0},
      {"--motion vibration --vibration_scale 10.5", 2, 0, 0},
      {"--motion fast_turn --turn_rate 20", 0, 4, 0},
      {"--motion fast_turn --turn_rate 0", 2, 0, 0},
      {"--motion walk --world hall", 0, 4, 0},
      {"--motion walk --world attic", 2, 0, 0},
      {"--width 15", 2, 0, 0},
  };
  for (const FlagCase& c : kCases) {
    // Names the flags in a failure message, which would otherwise not tell which row of the table
    // failed.
    SCOPED_TRACE(c.flags);
    std::string folder;
    ASSERT_EQ(RunTool(small + c.flags, &folder), c.status);
    // A refused run has written no sequence to read back.
    if (c.status != 0) continue;
    util::StatusOr<Sequence> read = ReadSequence(folder);
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_EQ(read.ValueOrDie().frames.size(), c.frames);
    EXPECT_EQ(read.ValueOrDie().calibration.Camera(0)->readout_time_ns, c.readout_ns);
  }
}

TEST(SyntheticSequenceToolTest, WritesTheVgaWideSize) {
  std::string folder;
  // 0.05 s at 20 Hz is a single frame interval, so two frames come out, at 0 and 50 ms. One ray
  // per pixel keeps the larger image cheap.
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

struct Written {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs the tool on a folder the caller names, so that a test can write to the same one twice. Its
// output goes to files beside that folder, not inside it, since an extra entry would make the
// folder count as not empty. The parent folder must already exist.
Written Write(const std::string& folder, const std::string& flags) {
  const int status = std::system((std::string(VELTRO_SYNTHETIC_SEQUENCE) + " --output " + folder +
                                  " --width 32 --height 24 " + flags + " >" + folder +
                                  ".out 2>" + folder + ".err").c_str());
  Written w;
  w.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_TRUE(ReadWholeFile(folder + ".out", &w.out).ok());
  EXPECT_TRUE(ReadWholeFile(folder + ".err", &w.err).ok());
  return w;
}

std::string Scratch() {
  char pattern[] = "/tmp/synthetic_sequence_test_XXXXXX";
  return mkdtemp(pattern);
}

// The reader's message for a folder it refuses, so that a test can search it for the reason.
std::string Error(const std::string& folder) {
  util::StatusOr<Sequence> read = ReadSequence(folder);
  return read.ok() ? "" : read.status().error_message();
}

// A run cut short leaves its manifest (written first) listing frames that are not there; frames
// of another run are not listed; either way the readers refuse the folder, naming why.
TEST(SyntheticSequenceToolTest, FoldersOfARunCutShortOrOfTwoRunsAreRefused) {
  const std::string scratch = Scratch();
  const std::string folder = scratch + "/seq";
  Written w = Write(folder, "--duration 1");
  ASSERT_EQ(w.exit_status, 0) << w.err;
  util::StatusOr<Sequence> read = ReadSequence(folder);
  ASSERT_TRUE(read.ok()) << read.status();
  const std::vector<Frame> frames = read.ValueOrDie().frames;
  ASSERT_EQ(frames.size(), 31u);

  // Cut short: the last 20 frames missing.
  const std::string cut = scratch + "/cut";
  ASSERT_EQ(std::system(("cp -r " + folder + " " + cut).c_str()), 0);
  // Frames 11 to 30 go, which is 20 of 31, and 11 remain. Image files are named by their timestamp
  // in nanoseconds.
  for (size_t i = 11; i < frames.size(); ++i) {
    unlink((cut + "/cam0/" + std::to_string(frames[i].t_ns) + ".png").c_str());
  }
  EXPECT_NE(Error(cut).find("/cut: cam0/ holds 11 of the 31 frames listed in manifest.txt (run "),
            std::string::npos) << Error(cut);
  EXPECT_NE(Error(cut).find("the run was cut short"), std::string::npos);
  // The same without the manifest (an older generator's folder): the frames stop long before the
  // IMU samples do.
  unlink((cut + "/manifest.txt").c_str());
  // Eleven frames at 30 Hz end at 10 / 30 = 0.333 s, while the IMU samples still cover the full
  // second and 0.1 s on either side. With no list to compare against, that mismatch is what gives
  // the cut away.
  EXPECT_NE(Error(cut).find("/cut: IMU samples run past the frames (frames 0.000 s to 0.333 s, "
                            "IMU -0.100 s to 1.100 s"),
            std::string::npos) << Error(cut);

  // Mixed: a shorter run written over the longer one's files by hand (old frames stay beside it).
  const std::string mixed = scratch + "/mixed";
  ASSERT_EQ(Write(mixed, "--duration 0.5").exit_status, 0);
  // The copied frames from after 0.5 s have timestamps that the shorter run's manifest does not
  // list.
  ASSERT_EQ(std::system(("cp " + folder + "/cam0/*.png " + mixed + "/cam0/").c_str()), 0);
  EXPECT_NE(Error(mixed).find(".png: not listed in manifest.txt (run "), std::string::npos)
      << Error(mixed);
  EXPECT_NE(Error(mixed).find("a frame of another run"), std::string::npos);
  // The other run's IMU file instead.
  ASSERT_EQ(Write(mixed, "--duration 0.5 --overwrite").exit_status, 0);
  // The overwriting run just before has cleared the stray frames, so only the IMU file is foreign
  // now. Its 241 samples are 1.2 s at 200 Hz plus one.
  ASSERT_EQ(std::system(("cp " + folder + "/imu.csv " + mixed + "/").c_str()), 0);
  EXPECT_NE(Error(mixed).find("/imu.csv: 241 samples, manifest.txt (run "), std::string::npos)
      << Error(mixed);
  std::system(("rm -rf " + scratch).c_str());
}

// A folder that is not empty is refused unless --overwrite, which replaces the earlier run's
// files; the run shows its progress.
TEST(SyntheticSequenceToolTest, NonEmptyFolderNeedsOverwriteAndProgressIsShown) {
  const std::string scratch = Scratch();
  const std::string folder = scratch + "/seq";
  Written w = Write(folder, "--duration 1");
  ASSERT_EQ(w.exit_status, 0) << w.err;
  // Stdout is a file here, so the tool prints its percentage lines and not the terminal's
  // rewritten line. Frame 16 is the first to reach half: 16 * 10 / 31 is 5 in integers.
  EXPECT_NE(w.out.find("  0%  frame 0 of 31\n"), std::string::npos) << w.out;
  EXPECT_NE(w.out.find(" 50%  frame 16 of 31\n"), std::string::npos) << w.out;
  EXPECT_NE(w.out.find("100%  frame 31 of 31\n"), std::string::npos) << w.out;
  EXPECT_NE(w.out.find("wrote " + folder + " (run "), std::string::npos) << w.out;

  w = Write(folder, "--duration 0.5");
  EXPECT_EQ(w.exit_status, 2);
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // message opens stderr.
  EXPECT_EQ(w.err.rfind("synthetic_sequence: --output " + folder + ": the folder is not empty (",
                        0),
            0u)
      << w.err;
  EXPECT_NE(w.err.find("give --overwrite"), std::string::npos);
  util::StatusOr<Sequence> read = ReadSequence(folder);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(read.ValueOrDie().frames.size(), 31u);  // untouched

  // Going from 31 frames to 16 shows that the old ones were removed: any left over would be
  // missing from the new manifest, and the read below would fail.
  w = Write(folder, "--duration 0.5 --overwrite");
  ASSERT_EQ(w.exit_status, 0) << w.err;
  read = ReadSequence(folder);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(read.ValueOrDie().frames.size(), 16u);
  std::system(("rm -rf " + scratch).c_str());
}

}  // namespace
}  // namespace replay
