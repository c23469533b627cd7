/*
 * Checks how a builder joins inserted text to its status, and what copies, moves and default
 * locations leave behind. Expected values are whole statuses, so space, code and message are
 * compared together.
 */
#include "util/task/status_builder.h"

#include "gtest/gtest.h"

namespace util {
namespace {

// Each row is converted twice, first as a named builder and then as an rvalue, so both conversion
// operators must agree.
TEST(StatusBuilder, AnnotationRules) {
  struct Case {
    const char* what;
    Status start;
    const char* inserted;  // null: nothing inserted
    Status expected;
  };
  const Case cases[] = {
      {"existing message", Status(error::NOT_FOUND, "a"), "b", Status(error::NOT_FOUND, "a; b")},
      {"empty message", Status(error::NOT_FOUND, ""), "b", Status(error::NOT_FOUND, "b")},
      {"nothing inserted", Status(error::NOT_FOUND, "a"), nullptr, Status(error::NOT_FOUND, "a")},
      {"empty insertion", Status(error::NOT_FOUND, "a"), "", Status(error::NOT_FOUND, "a")},
      {"OK ignores insertions", Status(), "b", Status()},
  };
  for (const Case& c : cases) {
    StatusBuilder builder(c.start, UTIL_LOC);
    if (c.inserted != nullptr) builder << c.inserted;
    const Status from_named = builder;  // copy conversion leaves the builder as it was
    EXPECT_EQ(from_named, c.expected) << c.what;
    // Must come last in the loop body, because this conversion may empty the builder.
    EXPECT_EQ(Status(std::move(builder)), c.expected) << c.what;
  }
}

TEST(StatusBuilder, FactoryWithInsertions) {
  // The chain starts from a temporary, so the rvalue insertion operator is used and the rvalue
  // conversion ends it.
  const Status s = FailedPreconditionErrorBuilder(UTIL_LOC)
                   << "expected_state=" << 2 << " state=" << 0;
  EXPECT_EQ(s, Status(error::FAILED_PRECONDITION, "expected_state=2 state=0"));
  struct Case {
    StatusBuilder builder;
    int code;
  };
  const Case cases[] = {
      {AbortedErrorBuilder(UTIL_LOC), 10},           {DeadlineExceededErrorBuilder(UTIL_LOC), 4},
      {FailedPreconditionErrorBuilder(UTIL_LOC), 9}, {InternalErrorBuilder(UTIL_LOC), 13},
      {NotFoundErrorBuilder(UTIL_LOC), 5},           {UnavailableErrorBuilder(UTIL_LOC), 14},
  };
  for (const Case& c : cases) {
    // The table is const, so this picks the copying conversion. No stream exists, and the status
    // comes back without a message.
    const Status status = c.builder;
    EXPECT_EQ(status, Status(GenericErrorSpace(), c.code, "")) << c.code;
  }
}

TEST(StatusBuilder, ConvertingATemporaryLeavesUnknown) {
  StatusBuilder builder(error::INTERNAL, UTIL_LOC);
  builder << "detail";
  // With text inserted, the rvalue conversion resets the builder to UNKNOWN; without any, the
  // status would simply be moved out.
  const Status taken = std::move(builder);
  EXPECT_EQ(taken, Status(error::INTERNAL, "detail"));
  const Status left = builder;  // NOLINT: the builder's state after the move-conversion
  EXPECT_EQ(left, Status(error::UNKNOWN, ""));
}

TEST(StatusBuilder, CopyCarriesTheTextSoFar) {
  StatusBuilder original(error::NOT_FOUND, UTIL_LOC);
  original << "first";
  // The stream is cloned, so the later insertion must reach only the copy, and must land after
  // "first" rather than over it.
  StatusBuilder copy = original;
  copy << " second";
  EXPECT_EQ(Status(original), Status(error::NOT_FOUND, "first"));
  EXPECT_EQ(Status(copy), Status(error::NOT_FOUND, "first second"));
}

TEST(StatusBuilder, KeepsTheCallersLocation) {
  // The builder must stay on the very next line: its default argument records the line of the
  // call.
  const int line = __LINE__ + 1;
  StatusBuilder builder = NotFoundErrorBuilder();
  EXPECT_EQ(builder.location().line, static_cast<uint32_t>(line));
  EXPECT_NE(std::string(builder.location().file_name).find("status_builder_test.cc"),
            std::string::npos);
}

}  // namespace
}  // namespace util
