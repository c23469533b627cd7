/*
 * Exercises flags from the defining macros down to the registry: default values, conversion from
 * and to text, the type-erased operations, and the errors for clashing definitions. The macros
 * below register their flags before main runs, while other tests build registerers by hand to
 * control type and file name. Clashes end the process, so they run inside EXPECT_EXIT, whose child
 * process keeps its registrations to itself. That is why one flag name can be reused from check to
 * check.
 */
#include "base/commandlineflags/commandlineflags.h"

#include <string>

#include "android_stand_in/log_capture.h"
#include "base/commandlineflags/flag_registry.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

DEFINE_bool(test_flag_bool, true, "A bool.");
DEFINE_int32(test_flag_int32, -7, "An int32.");
// Needs more than 32 bits, so a value narrowed on the way would show up.
DEFINE_int64(test_flag_int64, 1LL << 40, "An int64.");
DEFINE_uint64(test_flag_uint64, 5, "A uint64.");
DEFINE_double(test_flag_double, 0.25, "A double.");
DEFINE_string(test_flag_string, "abc", "A string.");

namespace base {
namespace {

using ::testing::EndsWith;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

TEST(Flags, DefaultsAndAssignment) {
  EXPECT_TRUE(FLAGS_test_flag_bool);
  EXPECT_EQ(FLAGS_test_flag_int32, -7);
  EXPECT_EQ(FLAGS_test_flag_int64, 1LL << 40);
  EXPECT_EQ(FLAGS_test_flag_uint64, 5u);
  EXPECT_EQ(FLAGS_test_flag_double, 0.25);
  EXPECT_EQ(FLAGS_test_flag_string, "abc");
  FLAGS_test_flag_string = "xyz";
  // The plain name and the one in fLS are the same object, so an assignment through one is seen
  // through the other.
  EXPECT_EQ(fLS::FLAGS_test_flag_string, "xyz");
  // Puts the default back, as the flag is shared by the whole process.
  FLAGS_test_flag_string = "abc";
}

// Parses `text` into a value that starts as `sentinel`; a failure must leave it unchanged.
template <typename T>
std::string Parse(const std::string& text, T sentinel) {
  T value = sentinel;
  std::string error;
  const bool ok = internal::ParseFlag(text, &value, &error);
  if (!ok && !(value == sentinel)) return "changed on failure";
  // std::to_string prints a bool as 1 or 0 and a double with six decimals, hence "ok 1000.000000"
  // for 1e3.
  return ok ? "ok " + std::to_string(value) : "fails";
}

TEST(Flags, ParseTable) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // The bool cases that succeed start from the opposite value, so they pass only if the parser
  // really writes. The integer limits are tried on both sides: 2147483647 fits an int32, while
  // 2147483648 parses as a 64-bit number and is refused when narrowed.
  const Case cases[] = {
      {Parse<bool>("YES", false), "ok 1"},
      {Parse<bool>("n", true), "ok 0"},
      {Parse<bool>("T", false), "ok 1"},
      {Parse<bool>("0", true), "ok 0"},
      {Parse<bool>("2", true), "fails"},
      {Parse<bool>("", true), "fails"},
      {Parse<int32_t>("0x10", 0), "ok 16"},
      {Parse<int32_t>("0X1f", 0), "ok 31"},
      {Parse<int32_t>("-12", 0), "ok -12"},
      {Parse<int32_t>("2147483647", 0), "ok 2147483647"},
      {Parse<int32_t>("2147483648", 3), "fails"},
      {Parse<int32_t>("-2147483649", 3), "fails"},
      {Parse<int32_t>("12abc", 3), "fails"},
      {Parse<int32_t>("", 3), "fails"},
      {Parse<int32_t>("0", 3), "ok 0"},
      {Parse<int64_t>("2147483648", 0), "ok 2147483648"},
      {Parse<int64_t>("9223372036854775808", 3), "fails"},  // errno set
      {Parse<uint64_t>("-1", 3), "fails"},
      {Parse<uint64_t>(" 7", 3), "ok 7"},
      {Parse<uint64_t>("  -7", 3), "fails"},
      {Parse<uint64_t>("0x10", 3), "ok 16"},
      {Parse<uint64_t>("18446744073709551615", 3), "ok 18446744073709551615"},
      {Parse<uint64_t>("18446744073709551616", 3), "fails"},
      {Parse<double>("1e3", 0.0), "ok 1000.000000"},
      {Parse<double>("-0.5", 0.0), "ok -0.500000"},
      {Parse<double>("1e999", 3.0), "fails"},
      {Parse<double>("1.5x", 3.0), "fails"},
      {Parse<double>("", 3.0), "fails"},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
  }
}

TEST(Flags, UnparseTable) {
  EXPECT_EQ(internal::UnparseBool(true), "true");
  EXPECT_EQ(internal::UnparseBool(false), "false");
  // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be
  // spelled as a negated int literal.
  EXPECT_EQ(internal::UnparseInt32(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(internal::UnparseInt64(-(1LL << 40)), "-1099511627776");
  EXPECT_EQ(internal::UnparseUint64(18446744073709551615ULL), "18446744073709551615");
  // Seventeen significant digits show the nearest double to 0.1; a value such as 1000 gets no
  // padding.
  EXPECT_EQ(internal::UnparseDouble(0.1), "0.10000000000000001");
  EXPECT_EQ(internal::UnparseDouble(1000), "1000");
}

TEST(Flags, TypeOperations) {
  // Operations go through text in both directions; sizes follow the type table.
  struct Case {
    // The same function pointer type serves all flag types, so one loop can test them through void
    // pointers.
    internal::FlagOpFn ops;
    void* value;
    std::string text;
    uintptr_t size;
  };
  bool b = false;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  double d = 0;
  std::string s;
  const Case cases[] = {
      {&internal::FlagOps<bool>, &b, "true", 1},
      {&internal::FlagOps<int32_t>, &i32, "-5", 4},
      {&internal::FlagOps<uint64_t>, &u64, "12", 8},
      {&internal::FlagOps<double>, &d, "0.5", 8},
      {&internal::FlagOps<std::string>, &s, " any text ", sizeof(std::string)},
  };
  for (const Case& c : cases) {
    // A successful parse returns the destination pointer and a failed one returns null. The
    // variables start at zero, false or empty, so the unparse below has to find the newly parsed
    // value.
    EXPECT_EQ(c.ops(internal::kFlagOpParse, &c.text, c.value, nullptr), c.value) << c.text;
    std::string unparsed;
    c.ops(internal::kFlagOpUnparse, c.value, &unparsed, nullptr);
    EXPECT_EQ(unparsed, c.text);
    // The size operation returns a number disguised as a pointer, so it is cast back and never
    // dereferenced.
    EXPECT_EQ(
        reinterpret_cast<uintptr_t>(c.ops(internal::kFlagOpSizeof, nullptr, nullptr, nullptr)),
        c.size);
  }
  const std::string text = "1";
  char unknown = 0;
  // A flag of unknown type has no text form to read, so parsing fails whatever the text is.
  EXPECT_EQ(internal::UnknownFlagOps(internal::kFlagOpParse, &text, &unknown, nullptr), nullptr);
}

TEST(Flags, UnknownTypeIsLoggedAndStillRegistered) {
  // Static because the registration outlives the test and keeps pointers to both variables.
  static int32_t current = 0;
  static int32_t default_value = 0;
  android_stand_in::ScopedLogCapture capture;
  testing::internal::CaptureStderr();
  // Runs in the test process itself, not in a child, so the name stays taken for the checks below.
  FlagRegisterer("test_unknown_type", "float", "help", "a.cc", &current, &default_value);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_EQ(capture.Entries()[0].priority, 6);
  EXPECT_THAT(capture.Entries()[0].text, EndsWith(" Unknown flag type 'float'\n"));
  // Registered: a second definition in another file clashes with it.
  EXPECT_EXIT(
      FlagRegisterer("test_unknown_type", "float", "help", "b.cc", &current, &default_value),
      ExitedWithCode(1),
      HasSubstr("ERROR: flag 'test_unknown_type' was defined more than once (in files "
                "'a.cc' and 'b.cc').\n"));
}

// Covers the same type in two files, differing types, and two spellings of one type. The type
// decides the message: bool against double names both types, while a repeated int32 names just the
// files.
TEST(FlagsDeathTest, ClashingDefinitionsExitWithStatusOne) {
  static int32_t x = 0, y = 0;
  static double dx = 0, dy = 0;
  static std::string sx, sy;
  EXPECT_EXIT(
      {
        FlagRegisterer("clash", "int32", "", "a.cc", &x, &y);
        FlagRegisterer("clash", "int32", "", "b.cc", &x, &y);
      },
      ExitedWithCode(1),
      EndsWith("ERROR: flag 'clash' was defined more than once (in files 'a.cc' and 'b.cc').\n"));
  EXPECT_EXIT(
      {
        FlagRegisterer("clash", "bool", "", "a.cc", &x, &y);
        FlagRegisterer("clash", "double", "", "b.cc", &dx, &dy);
      },
      ExitedWithCode(1),
      EndsWith("ERROR: flag 'clash' was defined more than once but with differing types. "
               "Defined in files 'a.cc' and 'b.cc' with types 'bool' and 'double', "
               "respectively.\n"));
  // A namespace prefix is dropped: std::string and string are one type.
  EXPECT_EXIT(
      {
        FlagRegisterer("clash", "std::string", "", "a.cc", &sx, &sy);
        FlagRegisterer("clash", "string", "", "b.cc", &sx, &sy);
      },
      ExitedWithCode(1),
      EndsWith("ERROR: flag 'clash' was defined more than once (in files 'a.cc' and 'b.cc').\n"));
}

TEST(FlagsDeathTest, SameFileMessageIsCutTo254Characters) {
  static int32_t x = 0, y = 0;
  const std::string file = "perception/odometry/filter.cc";
  const std::string full =
      "ERROR: something wrong with flag 'clash' in file '" + file + "'.  One possibility: file '" +
      file +
      "' is being linked both statically and dynamically into this executable. e.g. some files "
      "listed as srcs to a test and also listed as srcs of some shared lib deps of the same "
      "test.\n";
  // Guards the test itself: if the message were 254 characters or shorter, the check below would
  // no longer show any cutting.
  ASSERT_GT(full.size(), 254u);
  // Same name, type and file, so the registry reports a source linked in twice. Its final newline
  // is lost in the cut.
  EXPECT_EXIT(
      {
        FlagRegisterer("clash", "int32", "", file.c_str(), &x, &y);
        FlagRegisterer("clash", "int32", "", file.c_str(), &x, &y);
      },
      ExitedWithCode(1), EndsWith(full.substr(0, 254)));
}

}  // namespace
}  // namespace base
