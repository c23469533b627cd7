/*
 * Exercises logged lines, the strings behind failed CHECK comparisons, one-time initialisation and
 * printf-style formatting. Tests that expect a log line in this process install a
 * ScopedLogCapture, redirect stderr, write one message and then inspect the captured entry. Fatal
 * paths run under EXPECT_DEATH, where a child process dies and its stderr is matched against a
 * regular expression, so the parent's captures and counters stay untouched.
 */
#include "base/logging/logging.h"

#include <string>

#include "android_stand_in/log_capture.h"
#include "base/logging/once_init.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;

TEST(Logging, LineGoesToAndroidLogAndStderr) {
  android_stand_in::ScopedLogCapture capture;
  testing::internal::CaptureStderr();
  {
#line 12 "a/b/c.cc"
    LOG(ERROR) << "x=5";
#line 25 "logging_test.cc"
  }
  std::string err = testing::internal::GetCapturedStderr();
  const auto& e = capture.Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].priority, 6);
  EXPECT_EQ(e[0].tag, "native");
  // The #line directive pins the location: a/b/c.cc at 12 must come out as c.cc:12, without its
  // directories. A line inserted between the directive and LOG would change the number.
  EXPECT_EQ(e[0].text, "c.cc:12 x=5\n");
  EXPECT_EQ(err, "native : c.cc:12 x=5\n");
}

TEST(Logging, LineFormsAndPriorities) {
  struct Case {
    const char* file;
    int severity;
    std::string message;
    int priority;
    std::string text;
  };
  const std::string long_message(1500, 'm');
  // Severity -1 maps to priority 3, while -5 stops at 2. The percent signs must survive as plain
  // text, and the 1500 characters must arrive whole in one entry.
  const Case cases[] = {
      {"plain.cc", base_logging::INFO, "hi", 4, "plain.cc:7 hi\n"},
      {"x/y.cc", base_logging::WARNING, "", 5, "y.cc:7 \n"},
      {"y.cc", 4, "high", 7, "y.cc:7 high\n"},  // clamps to FATAL's priority, no abort
      {"y.cc", -1, "debug", 3, "y.cc:7 debug\n"},
      {"y.cc", -5, "verbose", 2, "y.cc:7 verbose\n"},
      {"y.cc", base_logging::INFO, "100% %s %d", 4, "y.cc:7 100% %s %d\n"},
      {"y.cc", base_logging::INFO, long_message, 4, "y.cc:7 " + long_message + "\n"},
  };
  for (const Case& c : cases) {
    android_stand_in::ScopedLogCapture capture;
    testing::internal::CaptureStderr();
    { base_logging::LogMessage(c.file, 7, c.severity) << c.message; }
    // The text is discarded, but the call is still needed: it ends the redirection, and gtest
    // allows only one stderr capture at a time.
    testing::internal::GetCapturedStderr();
    const auto& e = capture.Entries();
    ASSERT_EQ(e.size(), 1u) << c.message;
    EXPECT_EQ(e[0].priority, c.priority) << c.message;
    EXPECT_EQ(e[0].text, c.text);
  }
}

TEST(Logging, HexCarriesBase) {
  android_stand_in::ScopedLogCapture capture;
  testing::internal::CaptureStderr();
  LOG(INFO) << std::hex << 255;
  testing::internal::GetCapturedStderr();
  // The statement sets only std::hex, so the 0x prefix has to come from the message stream's own
  // settings.
  EXPECT_THAT(capture.Entries().at(0).text, HasSubstr(" 0xff\n"));
}

TEST(Logging, CheckThatHoldsWritesNothing) {
  android_stand_in::ScopedLogCapture capture;
  int a = 1;
  int* p = &a;
  CHECK(a == 1) << "never";
  CHECK_EQ(a, 1);
  // Mixes int with unsigned, so the macro must accept operands of different types.
  CHECK_LE(a, 2u);
  EXPECT_EQ(CHECK_NOTNULL(p), p);
  EXPECT_TRUE(capture.Entries().empty());
}

TEST(Logging, CheckOpStrings) {
  struct Case {
    // Captureless lambdas convert to this pointer type. Each call returns null if the comparison
    // holds, otherwise a heap string that the caller owns.
    std::string* (*make)();
    std::string text;
  };
  const Case cases[] = {
      {[] { return base_logging::Check_EQImpl(1, 2, "a == b"); }, "a == b (1 vs. 2)"},
      {[] { return base_logging::Check_EQImpl('a', char(10), "c == d"); },
       "c == d ('a' vs. char value 10)"},
      {[] {
         // 200 is no printable character, so it is shown as a number with its type, whereas 'z' is
         // quoted.
         unsigned char u = 200;
         return base_logging::Check_EQImpl(u, static_cast<unsigned char>('z'), "u == v");
       },
       "u == v (unsigned char value 200 vs. 'z')"},
      {[] {
         const int* p = nullptr;
         return base_logging::Check_NEImpl(p, nullptr, "p != nullptr");
       },
       "p != nullptr (0 vs. nullptr)"},
      {[] { return base_logging::Check_LTImpl(2.5, 1.0, "x < y"); }, "x < y (2.5 vs. 1)"},
      {[] { return base_logging::Check_GEImpl(true, true, "t >= t"); }, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<std::string> s(c.make());
    if (c.text.empty()) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr) << c.text;
      EXPECT_EQ(*s, c.text);
    }
  }
}

using LoggingDeathTest = ::testing::Test;

TEST(LoggingDeathTest, CheckEqWritesLineThenTerminating) {
  // Echoing the log to stderr lets one pattern check the order: log entry, stderr line, then the
  // terminating entry. Parentheses are escaped because the text is a regular expression.
  EXPECT_DEATH(
      {
        android_stand_in::EchoLogTo(stderr);
        int a = 1;
        int b = 2;
        CHECK_EQ(a, b) << "extra";
      },
      "7/native: logging_test.cc:[0-9]+ Check failed: a == b \\(1 vs. 2\\) extra\n"
      "native : logging_test.cc:[0-9]+ Check failed: a == b \\(1 vs. 2\\) extra\n"
      "7/native: terminating.\n");
}

TEST(LoggingDeathTest, CheckNotNullNamesTheExpression) {
  EXPECT_DEATH(
      {
        int* p = nullptr;
        CHECK_NOTNULL(p);
      },
      "native : logging_test.cc:[0-9]+ Check failed: 'p' Must be non NULL \n");
}

TEST(LoggingDeathTest, CheckAndFatal) {
  EXPECT_DEATH({ CHECK(1 + 1 == 3) << "math"; }, "Check failed: 1 \\+ 1 == 3 math\n");
  EXPECT_DEATH({ LOG(FATAL) << "bye"; }, "native : logging_test.cc:[0-9]+ bye\n");
  EXPECT_DEATH({ base_logging::LogMessage("f.cc", 1, base_logging::FATAL) << "z"; },
               "native : f.cc:1 z\n");
}

// Lives outside the test because ZentorOnceInit takes a plain function pointer, which rules out
// capturing a local.
int once_runs = 0;

TEST(Logging, OnceInitRunsOnce) {
  static std::atomic<uint32_t> control{0};
  ZentorOnceInit(&control, [] { ++once_runs; });
  ZentorOnceInit(&control, [] { ++once_runs; });
  EXPECT_EQ(once_runs, 1);
}

TEST(Logging, StringPrintfLongText) {
  // 5002 characters in total overflow StringAppendV's 1024-byte stack buffer and force its heap
  // path.
  std::string big(5000, 'q');
  EXPECT_EQ(StringPrintf("%s-%d", big.c_str(), 3), big + "-3");
}

}  // namespace
