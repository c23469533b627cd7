/*
 * Checks StatusOr<T> holding a value and holding a failure, then its two misuses: an OK status
 * passed as the failure, and a value read from a failure, which ends the process.
 */
#include "util/task/statusor.h"

#include <memory>
#include <string>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace util {
namespace {

TEST(StatusOr, ValueOrError) {
  StatusOr<std::string> value(std::string("frame"));
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value.ValueOrDie(), "frame");
  EXPECT_TRUE(value.status().ok());

  StatusOr<std::string> error(NotFoundError("none"));
  EXPECT_FALSE(error.ok());
  EXPECT_EQ(error.status(), NotFoundError("none"));

  // Move-only values and builders as failures.
  StatusOr<std::unique_ptr<int>> owned(std::make_unique<int>(7));
  // std::move picks the && overload, whose T&& result can be moved from; the lvalue overload would
  // need a copy, which unique_ptr forbids.
  std::unique_ptr<int> taken = std::move(owned).ValueOrDie();
  EXPECT_EQ(*taken, 7);
  StatusOr<int> built = UnavailableErrorBuilder(UTIL_LOC) << "later";
  EXPECT_EQ(built.status(), UnavailableError("later"));
}

TEST(StatusOr, OkStatusIsRefused) {
  android_stand_in::ScopedLogCapture capture;
  testing::internal::CaptureStderr();
  // Braces matter here: refused(Status()) would declare a function instead of an object.
  StatusOr<int> refused{Status()};
  testing::internal::GetCapturedStderr();
  const char kText[] = "An OK status is not a valid constructor argument to StatusOr<T>";
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.status(), Status(error::INTERNAL, kText));
  ASSERT_EQ(capture.Entries().size(), 1u);
  EXPECT_EQ(capture.Entries()[0].priority, 6);
  // The leading space and trailing newline require the text to end its line, whatever prefix
  // precedes it.
  EXPECT_NE(capture.Entries()[0].text.find(std::string(" ") + kText + "\n"), std::string::npos);
}

TEST(StatusOrDeathTest, ValueOfAFailureIsFatal) {
  EXPECT_DEATH(
      {
        StatusOr<int> failed(NotFoundError("none"));
        failed.ValueOrDie();
      },
      "Attempting to fetch value instead of handling error generic::not_found: none\n");
}

}  // namespace
}  // namespace util
