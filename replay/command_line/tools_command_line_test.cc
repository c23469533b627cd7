// The three replay tools, run as a user runs them: one convention for --help, a bad value and an
// output path that cannot be written.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/sequence/csv.h"

namespace {

struct ToolRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

ToolRun RunTool(const std::string& tool, const std::string& arguments) {
  char pattern[] = "/tmp/tools_command_line_testXXXXXX";
  const std::string scratch = mkdtemp(pattern);
  const int status = std::system((tool + " " + arguments + " >" + scratch + "/out 2>" + scratch +
                                  "/err").c_str());
  ToolRun run;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_TRUE(replay::ReadWholeFile(scratch + "/out", &run.out).ok());
  EXPECT_TRUE(replay::ReadWholeFile(scratch + "/err", &run.err).ok());
  std::system(("rm -rf " + scratch).c_str());
  return run;
}

struct Tool {
  const char* name;
  const char* path;
  const char* numeric_flag;  // one that takes a number in a range
  const char* output_flag;   // one that names an output path
  const char* rest;          // what the tool needs besides
};

const Tool kTools[] = {
    {"session_replay", VELTRO_SESSION_REPLAY, "", "--output", ""},
    {"vio_replay", VELTRO_VIO_REPLAY, "--reset-at", "--tum", ""},
    {"synthetic_sequence", VELTRO_SYNTHETIC_SEQUENCE, "--duration", "--output", ""},
};

TEST(ToolsCommandLineTest, HelpBadValuesAndUnwritableOutputsAlike) {
  for (const Tool& tool : kTools) {
    SCOPED_TRACE(tool.name);
    const std::string prefix = std::string(tool.name) + ": ";
    const std::string pointer = "(" + std::string(tool.name) + " --help shows the usage)\n";

    ToolRun run = RunTool(tool.path, "--help");
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out.rfind("usage: " + std::string(tool.name) + " ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("Exit status: 0"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");

    run = RunTool(tool.path, "--no-such-flag");
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, prefix + "unknown flag --no-such-flag\n" + pointer);
    EXPECT_EQ(run.out, "");

    if (tool.numeric_flag[0] != '\0') {
      for (const char* value : {"abc", "-5"}) {
        run = RunTool(tool.path, std::string(tool.numeric_flag) + " " + value);
        EXPECT_EQ(run.exit_status, 2) << value;
        const std::string told = prefix + tool.numeric_flag + " " + value + ": ";
        EXPECT_EQ(run.err.rfind(told, 0), 0u) << run.err;
        EXPECT_NE(run.err.find(" (takes "), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
      }
    }

    // A path under a regular file: no folder to write into, found before any work.
    run = RunTool(tool.path, std::string(tool.output_flag) + " /proc/version/out");
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err.rfind(prefix + tool.output_flag + ": cannot write", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("/proc/version"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("generic::"), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
