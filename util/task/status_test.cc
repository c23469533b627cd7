/*
 * Exercises the inline and record forms of Status through their visible effects: texts, codes,
 * equality, shared message addresses and moved-from state. A small error space defined here
 * supplies codes that need mapping, since the generic space uses its codes directly. Further tests
 * cover streaming into logs, sharing between threads, CHECK_OK and factory registration.
 */
#include "util/task/status.h"

#include <string>
#include <thread>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace util {
namespace {

// A space whose canonical mapping is code / 10 (so 140 maps to UNAVAILABLE, 990 to nothing valid).
std::string TensName(const ErrorSpace*) { return "tens"; }
std::string TensCodeText(const ErrorSpace*, int code) { return "c" + std::to_string(code); }
// Integer division: 70 gives 7, PERMISSION_DENIED, and 990 gives 99, which CanonicalCode() reports
// as UNKNOWN.
int TensCanonical(const ErrorSpace*, const Status& status) { return status.error_code() / 10; }
const ErrorSpace kTensSpace = {&TensName, &TensCodeText, &TensCanonical};

// Rows cover code 0 with a dropped message, valid and unknown generic codes, negative codes in
// both forms, and a foreign space. Code 42 reads "generic::42: " but maps to 2, while 20 is valid
// and stays 20.
TEST(Status, TextsCodesAndCanonicalMapping) {
  struct Case {
    Status status;
    int code;
    std::string text;
    int canonical;
  };
  const Case cases[] = {
      {Status(), 0, "OK", 0},
      {Status(error::INVALID_ARGUMENT, ""), 3, "generic::invalid_argument: ", 3},
      {Status(error::NOT_FOUND, "m"), 5, "generic::not_found: m", 5},
      {Status(GenericErrorSpace(), 2, ""), 2, "generic::unknown: ", 2},
      {Status(GenericErrorSpace(), 20, ""), 20, "generic::unknown: ", 20},
      {Status(GenericErrorSpace(), 42, ""), 42, "generic::42: ", 2},
      {Status(GenericErrorSpace(), -3, "neg"), -3, "generic::-3: neg", 2},
      {Status(GenericErrorSpace(), -3, ""), -3, "generic::-3: ", 2},
      {Status(&kTensSpace, 140, "camera gone"), 140, "tens::c140: camera gone", 14},
      {Status(&kTensSpace, 70, ""), 70, "tens::c70: ", 7},
      {Status(&kTensSpace, 990, "x"), 990, "tens::c990: x", 2},
      {Status(&kTensSpace, 0, "dropped"), 0, "OK", 0},
      {Status(error::OK, "dropped"), 0, "OK", 0},
      {InternalError("i"), 13, "generic::internal: i", 13},
      {FailedPreconditionError("f"), 9, "generic::failed_precondition: f", 9},
      {NotFoundError("n"), 5, "generic::not_found: n", 5},
      {UnavailableError("u"), 14, "generic::unavailable: u", 14},
      {UnknownError("k"), 2, "generic::unknown: k", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.error_code(), c.code) << c.text;
    EXPECT_EQ(c.status.ToString(), c.text);
    EXPECT_EQ(c.status.CanonicalCode(), c.canonical) << c.text;
    // Holds for every row because code 0 becomes OK whatever the space.
    EXPECT_EQ(c.status.ok(), c.code == 0) << c.text;
    if (c.status.ok()) {
      EXPECT_EQ(c.status.error_message(), "");
    }
  }
  // The predicates look at the canonical code, so statuses of another space match too: 140 / 10 is
  // 14 and 70 / 10 is 7.
  EXPECT_TRUE(IsUnavailable(Status(&kTensSpace, 140, "")));
  EXPECT_TRUE(IsPermissionDenied(Status(&kTensSpace, 70, "")));
  EXPECT_FALSE(IsUnavailable(Status(error::UNKNOWN, "")));
}

TEST(Status, OneWordFormsShareTheEmptyMessage) {
  EXPECT_EQ(sizeof(Status), sizeof(void*));
  const Status a(error::INVALID_ARGUMENT, "");
  const Status b(GenericErrorSpace(), -3, "");
  // Addresses are compared, not texts: inline forms return one static string, which also outlives
  // the temporary Status here.
  EXPECT_EQ(&a.error_message(), &Status().error_message());
  EXPECT_EQ(&b.error_message(), &Status().error_message());
  EXPECT_EQ(a.error_space(), GenericErrorSpace());
  EXPECT_EQ(Status().error_space(), GenericErrorSpace());
  // Any other space keeps a record even without a message.
  EXPECT_NE(&Status(&kTensSpace, 1, "").error_message(), &Status().error_message());
}

// Equality must hold both for copies that share a record and for records built separately, and
// must fail when message, space or code differs.
TEST(Status, EqualityAndSharing) {
  const Status plain(error::NOT_FOUND, "");
  const Status with_message(error::NOT_FOUND, "m");
  EXPECT_NE(plain, with_message);
  const Status copy = with_message;
  EXPECT_EQ(copy, with_message);
  EXPECT_EQ(&copy.error_message(), &with_message.error_message());  // one shared record
  EXPECT_EQ(Status(error::NOT_FOUND, "m"), with_message);           // equal records
  EXPECT_NE(Status(&kTensSpace, 5, "m"), with_message);             // other space
  EXPECT_NE(Status(error::INTERNAL, "m"), with_message);
  EXPECT_EQ(Status(), OkStatus());
}

// A move hands the record over without copying it and leaves the source as an inline INTERNAL, for
// construction and assignment alike.
TEST(Status, MovedFromIsInternal) {
  Status source(error::NOT_FOUND, "m");
  Status target(std::move(source));
  EXPECT_EQ(target.ToString(), "generic::not_found: m");
  EXPECT_EQ(source.ToString(), "generic::internal: ");  // NOLINT: reading the moved-from state
  Status assigned;
  assigned = std::move(target);
  EXPECT_EQ(target, Status(error::INTERNAL, ""));  // NOLINT
  EXPECT_EQ(assigned.error_message(), "m");
}

TEST(Status, ToCanonicalAndUpdate) {
  const Status camera(&kTensSpace, 140, "gone");
  // Code 140 maps to 14, and the message is carried over into the generic space.
  EXPECT_EQ(camera.ToCanonical(), Status(error::UNAVAILABLE, "gone"));
  EXPECT_EQ(ToCanonicalStatus(camera), Status(error::UNAVAILABLE, "gone"));
  // The raw mapping is kept; only CanonicalCode() checks validity.
  EXPECT_EQ(Status(&kTensSpace, 990, "").ToCanonical().error_code(), 99);

  // Starts as OK, so the first Update takes the camera error and the second finds a failure and
  // changes nothing.
  Status first;
  first.Update(camera);
  EXPECT_EQ(first, camera);
  first.Update(InternalError("later"));
  EXPECT_EQ(first, camera);  // the first error wins
}

TEST(Status, StreamsIntoLogLines) {
  android_stand_in::ScopedLogCapture capture;
  testing::internal::CaptureStderr();
  LOG(INFO) << "status=" << NotFoundError("no file");
  // The captured stderr text is discarded; the checks read the log entry from the capture object
  // instead.
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(capture.Entries().size(), 1u);
  // The pattern ends with the newline, so nothing may follow the status on its line, while the
  // text before it is left open.
  EXPECT_NE(capture.Entries()[0].text.find(" status=generic::not_found: no file\n"),
            std::string::npos);
}

TEST(Status, CopiesAcrossThreadsReleaseTheRecordOnce) {
  // Run under the sanitizer builds, a lost or doubled release shows as a leak or a double free.
  constexpr int kWorkers = 4;
  constexpr int kCopies = 20000;
  for (int round = 0; round < 20; ++round) {
    // A non-empty message forces a record; an inline status would have no reference count to test.
    auto* shared = new Status(error::INTERNAL, "shared record");
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([shared] {
        std::vector<Status> copies;
        for (int i = 0; i < kCopies; ++i) {
          copies.push_back(*shared);
          // Keeps at most 8 copies alive. Erasing the front shifts the rest down by move
          // assignment, so copies, moves and releases of one record all run at once.
          if (copies.size() > 8) copies.erase(copies.begin());
        }
      });
    }
    // Joining first ensures that no worker still reads the shared status when it is deleted.
    for (auto& t : workers) t.join();
    EXPECT_EQ(shared->error_message(), "shared record");
    delete shared;
  }
}

// The variable must be called s, because the expected text contains the checked expression as
// written. Parentheses are escaped since the pattern is a regular expression.
TEST(StatusDeathTest, CheckOkPrintsBothStatuses) {
  EXPECT_DEATH(
      {
        Status s = NotFoundError("m");
        CHECK_OK(s);
      },
      "Check failed: ::util::OkStatus\\(\\) == \\(s\\) \\(OK vs. generic::not_found: m\\) ");
}

const ErrorSpace* TensSpaceFactory() { return &kTensSpace; }

TEST(ErrorSpaceRegistration, AppendsInOrder) {
  // Compared with the earlier size rather than a fixed count, because other registrations may
  // already be in the list and entries are not removed.
  const size_t before = internal::RegisteredErrorSpaceFactories().size();
  EXPECT_TRUE(RegisterErrorSpaceFactory(&TensSpaceFactory));
  const auto after = internal::RegisteredErrorSpaceFactories();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back(), &TensSpaceFactory);
  // The generic space registered itself at start-up.
  bool generic_registered = false;
  // Calls each factory and compares addresses, which is how spaces are identified; the position of
  // the generic space is not assumed.
  for (auto factory : after) generic_registered |= factory() == GenericErrorSpace();
  EXPECT_TRUE(generic_registered);
}

}  // namespace
}  // namespace util
