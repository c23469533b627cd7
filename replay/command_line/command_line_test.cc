/*
 * Runs a sample command line through Parse and compares the exit code, the captured output and the
 * destinations with what is expected. ParseLine declares the same flags for each test and returns
 * all results in one Parsed, so a test only supplies arguments. The path checks are also called
 * directly, on a scratch folder.
 */
#include "replay/command_line/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace replay {
namespace {

using ::testing::HasSubstr;

// The initial values act as the tool's defaults: a flag missing from the line leaves them as they
// are.
struct Parsed {
  int code = -1;
  std::string out;
  std::string err;
  std::string folder;
  double duration = 4.0;
  int64_t seed = 1;
  bool fast = false;
  std::string lens = "pinhole";
  std::string output;
  std::string tum;
  std::vector<std::string> gaps;
};

Parsed ParseLine(std::vector<std::string> args) {
  Parsed p;
  CommandLine line("tool", "Does a thing.");
  line.Positional("FOLDER", "the folder", &p.folder);
  line.Number("--duration", "SECONDS", "how long", 0, 3600, &p.duration, /*above_lo=*/true);
  line.Integer("--seed", "N", "the seed", 0, 1000, &p.seed);
  line.Switch("--fast", "fast", &p.fast);
  line.Choice("--lens", {"pinhole", "fov"}, "the lens", &p.lens);
  line.OutputFolder("--output", "DIR", "where", &p.output);
  line.OutputFile("--tum", "FILE", "poses", &p.tum);
  // The lambda writes into `p` by reference, which holds because `line` is used only while `p` is
  // alive in this function.
  line.Repeatable("--gap", "START_S:LENGTH_MS", "a gap", [&p](const std::string& v) {
    if (v.find(':') == std::string::npos) return std::string("expected START_S:LENGTH_MS");
    p.gaps.push_back(v);
    return std::string();
  });
  // Parse skips argv[0], so without the tool's name the first real argument would be lost.
  args.insert(args.begin(), "tool");
  std::vector<const char*> argv;
  // These pointers lead into the strings of `args`, which must not change from here until Parse
  // returns.
  for (const std::string& a : args) argv.push_back(a.c_str());
  // Capture has to begin before Parse and end right after it, or the texts would miss output or
  // take in that of others.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.code = line.Parse(static_cast<int>(argv.size()), argv.data());
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(CommandLineTest, GoodLineSetsEveryDestination) {
  // Mixes the '=' form with the next-argument form, and repeats --gap to show that both values
  // arrive in order.
  const Parsed p = ParseLine({"in", "--duration=2.5", "--seed", "7", "--fast", "--lens", "fov",
                        "--gap", "1:50", "--gap", "2:20"});
  EXPECT_EQ(p.code, -1) << p.err;
  EXPECT_EQ(p.folder, "in");
  EXPECT_DOUBLE_EQ(p.duration, 2.5);
  EXPECT_EQ(p.seed, 7);
  EXPECT_TRUE(p.fast);
  EXPECT_EQ(p.lens, "fov");
  EXPECT_EQ(p.gaps, (std::vector<std::string>{"1:50", "2:20"}));
  EXPECT_TRUE(p.err.empty());
}

TEST(CommandLineTest, HelpPrintsUsageOnStdoutAndEndsWithZero) {
  // The bad seed comes before --help, so this passes only if help is looked for before values are
  // read.
  const Parsed p = ParseLine({"--seed", "abc", "--help"});
  EXPECT_EQ(p.code, 0);
  EXPECT_THAT(p.out, HasSubstr("usage: tool [FOLDER] [flags]"));
  EXPECT_THAT(p.out, HasSubstr("--duration SECONDS"));
  EXPECT_THAT(p.out, HasSubstr("(over 0 to 3600)"));
  EXPECT_TRUE(p.err.empty());
}

TEST(CommandLineTest, BadLinesNameFlagValueAndRangeWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string told;
  } cases[] = {
      {{"--duration", "5000"}, "tool: --duration 5000: out of range (takes over 0 to 3600)"},
      {{"--duration", "0"}, "tool: --duration 0: out of range (takes over 0 to 3600)"},
      {{"--duration", "abc"}, "tool: --duration abc: not a number (takes over 0 to 3600)"},
      {{"--seed", "1.5"}, "tool: --seed 1.5: not a whole number (takes 0 to 1000)"},
      {{"--seed", "-1"}, "tool: --seed -1: out of range (takes 0 to 1000)"},
      {{"--lens", "wide"}, "tool: --lens wide: not one of pinhole|fov"},
      {{"--gap", "3"}, "tool: --gap 3: expected START_S:LENGTH_MS"},
      {{"--seed"}, "tool: --seed: missing value N"},
      {{"--bogus"}, "tool: unknown flag --bogus"},
      {{"--fast=1"}, "tool: --fast takes no value"},
      {{"a", "b"}, "tool: one FOLDER only: 'a' and 'b' given"},
      {{"--output", "/proc/version/x"}, "tool: --output: cannot write /proc/version/x"},
      {{"--tum", "/nonexistent_folder_78/x.tum"},
       "tool: --tum: cannot write /nonexistent_folder_78/x.tum: folder /nonexistent_folder_78 "
       "does not exist"},
  };
  for (const auto& c : cases) {
    const Parsed p = ParseLine(c.args);
    EXPECT_EQ(p.code, 2) << c.told;
    // A substring match, because the usage pointer follows each message and the /proc/version case
    // gives only the start of its reason.
    EXPECT_THAT(p.err, HasSubstr(c.told + ""));
    EXPECT_THAT(p.err, HasSubstr("tool --help"));
    EXPECT_TRUE(p.out.empty());
  }
}

TEST(CommandLineTest, OutputPathChecks) {
  // mkdtemp replaces the X's in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/command_line_testXXXXXX";
  const std::string dir = mkdtemp(pattern);
  const std::string file = dir + "/file";
  std::ofstream(file) << "x";
  EXPECT_TRUE(CheckWritableFolder(dir).ok());
  EXPECT_TRUE(CheckWritableFolder(dir + "/new").ok());
  // Two levels are missing here, and the parent "/new" does not exist.
  EXPECT_FALSE(CheckWritableFolder(dir + "/new/deeper").ok());
  EXPECT_FALSE(CheckWritableFolder(file).ok());
  EXPECT_TRUE(CheckWritableFile(file).ok());
  EXPECT_TRUE(CheckWritableFile(dir + "/other.tum").ok());
  EXPECT_FALSE(CheckWritableFile(dir).ok());
  EXPECT_FALSE(CheckWritableFile(file + "/x.tum").ok());
  // rmdir removes only an empty folder, so the file goes first. The checks created neither "/new"
  // nor "/other.tum", so nothing else is left.
  unlink(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace replay
