/*
 * Checks the logging port by the text that reaches standard error and the captured Android log.
 * Tests that return normally hold a log capture, let the line be destroyed and then compare both
 * outputs. Paths that end the process run as death tests, whose child process keeps their handlers
 * and status path away from the other tests. Temporary files take the place of the process's
 * status file, so the tracer value can be chosen.
 */
#include "surface_jni/vok/port/logging.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace vok {
namespace port {
namespace {

// Returns the path of a new file, which the caller must unlink. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
std::string WriteTempFile(const std::string& content) {
  // An array rather than a pointer to the literal, since mkstemp overwrites the X characters in
  // place.
  char path[] = "/tmp/vok_status_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  return path;
}

TEST(LogLine, InfoLineGoesToLogAndStandardError) {
  android_stand_in::ScopedLogCapture capture;
  ::testing::internal::CaptureStderr();
  // The temporary is destroyed at the semicolon, so the line is written before the captures are
  // read.
  LogLine("x.cc", 12, kInfo).GetStream() << "hello";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "INFO [x.cc:12] hello\n");
  ASSERT_EQ(capture.Entries().size(), 1u);
  // 4 is ANDROID_LOG_INFO; the table in the next test goes on with 5 for WARN, 6 for ERROR and 7
  // for FATAL.
  EXPECT_EQ(capture.Entries()[0].priority, 4);
  EXPECT_EQ(capture.Entries()[0].tag, "Vok");
  EXPECT_EQ(capture.Entries()[0].text, "[x.cc:12] hello");
}

// Calls the writer directly, so neither the "[file:line] " prefix nor the fatal step is involved.
// Severity 7 is not a named one and falls back to the INFO priority.
TEST(LogEntryWriter, PrioritiesAndLineSplitting) {
  struct Case {
    int severity;
    std::string message;
    int priority;
    std::vector<std::string> entries;
    std::string err;
  } cases[] = {
      {kWarning, "w", 5, {"w"}, "WARNING w\n"},
      {kError, "a\n\nb", 6, {"a", "", "b"}, "ERROR a\n\nb\n"},
      {kDFatal, "d\n", 7, {"d"}, "DFATAL d\n\n"},
      {7, "odd", 4, {"odd"}, "<Unknown severity> odd\n"},
      {kInfo, "", 4, {}, "INFO \n"},
      {kInfo, "\n", 4, {""}, "INFO \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    android_stand_in::ScopedLogCapture capture;
    ::testing::internal::CaptureStderr();
    GetDefaultLogEntryWriter()->Write(c.severity, c.message);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    // Must be ASSERT: with fewer entries than expected, the loop below would index past the end.
    ASSERT_EQ(capture.Entries().size(), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(capture.Entries()[i].priority, c.priority);
      EXPECT_EQ(capture.Entries()[i].text, c.entries[i]);
    }
  }
}

// DFATAL is logged like an ordinary line and does not abort. Only the LogLine leaves an entry; the
// text of both null loggers is lost.
TEST(LogLine, DFatalAndDisabledLoggersReturn) {
  android_stand_in::ScopedLogCapture capture;
  ::testing::internal::CaptureStderr();
  LogLine("y.cc", 1, kDFatal).GetStream() << "still here";
  NullLogger(kDFatal).GetStream() << "dropped";
  NullLogger(kError).GetStream() << "dropped";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DFATAL [y.cc:1] still here\n");
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_EQ(capture.Entries()[0].text, "[y.cc:1] still here");
}

// This handler returns, so the abort the death tests expect has to come from FatalStep itself.
void InstallTracingHandler() {
  GetBreakHandler() = [] { std::fprintf(stderr, "break handler ran\n"); };
}

TEST(LogLineDeathTest, FatalWritesLinesStackDumpRunsHandlerAndAborts) {
  // The message gives three log entries, the second empty, and then its copy on standard error.
  // With no frames captured the dump is "Dumping stack:\n\n": two entries, and three line breaks
  // on standard error, where the writer adds one.
  EXPECT_EXIT(
      {
        android_stand_in::EchoLogTo(stderr);
        InstallTracingHandler();
        LogLine("f.cc", 3, kFatal).GetStream() << "a\n\nb";
      },
      ::testing::KilledBySignal(SIGABRT),
      // The echo writes each entry as it stands, without a line break.
      "7/Vok: \\[f.cc:3\\] a7/Vok: 7/Vok: bFATAL \\[f.cc:3\\] a\n\nb\n"
      "7/Vok: Dumping stack:7/Vok: FATAL Dumping stack:\n\n\nbreak handler ran\n");
}

TEST(LogLineDeathTest, FatalNullLoggerDumpsAndAbortsAtConstruction) {
  // The closing $ allows nothing after the handler's text, so the test fails if the line after
  // construction is printed.
  EXPECT_EXIT(
      {
        InstallTracingHandler();
        NullLogger logger(kFatal);
        std::fprintf(stderr, "after construction\n");
      },
      ::testing::KilledBySignal(SIGABRT), "FATAL Dumping stack:\n\n\nbreak handler ran\n$");
}

// Uses write because stdio is not async-signal-safe; the size leaves out the terminating null.
void OnSigint(int) {
  const char text[] = "SIGINT caught\n";
  (void)!write(2, text, sizeof(text) - 1);
}

// With a tracer attached and SIGINT handled, the default break handler returns; FATAL must
// still end the process.
TEST(LogLineDeathTest, FatalAbortsEvenWhenTheDebuggerResumes) {
  // Created outside the death test statement so that this process can unlink it after the child
  // has died.
  const std::string status = WriteTempFile("Name:\tt\nTracerPid:\t4242\n");
  EXPECT_EXIT(
      {
        internal::SetStatusFilePath(status.c_str());
        std::signal(SIGINT, OnSigint);
        LogLine("g.cc", 9, kFatal).GetStream() << "bad";
      },
      ::testing::KilledBySignal(SIGABRT), "SIGINT caught\n");
  unlink(status.c_str());
}

TEST(BreakOrAbortDeathTest, AbortsWithoutDebugger) {
  const std::string status = WriteTempFile("Name:\tt\nTracerPid:\t0\n");
  // If BreakOrAbort returned, exit(0) would end the child normally and the expected SIGABRT would
  // be missed.
  EXPECT_EXIT(
      {
        internal::SetStatusFilePath(status.c_str());
        BreakOrAbort();
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  unlink(status.c_str());
}

TEST(DebuggerCheck, StatusFileContents) {
  // With its line break the filler takes 93 bytes, leaving room for 7 of the marker's 11.
  const std::string filler(92, 'x');  // pushes the tracer line past the 100 bytes read
  // After 89 y's the marker ends exactly at byte 100 and the value is empty; after 88 one digit
  // still fits, and a lone 7 counts as a tracer.
  struct Case {
    const char* name;
    std::string content;
    bool traced;
  } cases[] = {
      {"no tracer", "Name:\tt\nTracerPid:\t0\nUid:\t1\n", false},
      {"tracer", "Name:\tt\nTracerPid:\t1234\n", true},
      {"no marker", "Name:\tt\nState:\tR\n", false},
      {"empty", "", false},
      {"marker beyond read", filler + "\nTracerPid:\t77\n", false},
      {"marker at end of read", std::string(89, 'y') + "TracerPid:\t", false},
      {"zero cut off at end", std::string(88, 'y') + "TracerPid:\t0", false},
      {"pid cut off at end", std::string(88, 'y') + "TracerPid:\t7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteTempFile(c.content);
    EXPECT_EQ(internal::TracerInStatusFile(path.c_str()), c.traced);
    unlink(path.c_str());
  }
  EXPECT_FALSE(internal::TracerInStatusFile("/nonexistent/status"));
  // Reads the default path, as the other tests change it only in their child processes.
  EXPECT_FALSE(IsDebuggerAttached());  // tests do not run under a tracer
}

TEST(BuildCheckMessage, Text) {
  EXPECT_EQ(BuildCheckMessage("CHECK", "x"), "CHECK failed: expression='x' ");
}

TEST(StackTrace, NothingCapturedAndFramesFormatFromTheThird) {
  EXPECT_TRUE(CaptureStackTrace().pcs.empty());
  EXPECT_EQ(FormatStackTrace(StackTrace()), "");
  StackTrace trace;
  // The first two frames are skipped, so 0xabcde is printed as #00. The last frame has an empty
  // module, which drops the parentheses and its offset 3 as well.
  trace.pcs = {1, 2, 0xabcde, 0x10};
  trace.symbols = {"a", "b", "Draw", "Main"};
  trace.modules = {"m", "m", "libx.so", ""};
  trace.offsets = {0, 0, 16, 3};
  EXPECT_EQ(FormatStackTrace(trace),
            "#00 pc 00000000000abcde Draw (libx.so+16)\n#01 pc 0000000000000010 Main \n");
  // Modules stay filled while the other two lists are emptied, to show that each list is optional
  // by itself.
  trace.symbols.clear();
  trace.offsets.clear();
  EXPECT_EQ(FormatStackTrace(trace),
            "#00 pc 00000000000abcde (libx.so)\n#01 pc 0000000000000010 \n");
}

}  // namespace
}  // namespace port
}  // namespace vok
