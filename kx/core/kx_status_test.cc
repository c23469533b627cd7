/*
 * Checks how statuses turn into C status codes, names and canonical codes, what is logged on the
 * way, and how a reference to an acquired object passes to the application. A look-alike space
 * with the same name but its own address shows that identity decides, not the name. Log lines are
 * read from a ScopedLogCapture, which must be alive when they are written.
 */
#include "kx/core/kx_status.h"

#include <string>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "kx/core/c_api_acquire.h"
#include "kx/core/c_api_objects.h"

namespace kx {
namespace {

// A space that only looks like the KxStatus space.
std::string LookAlikeName(const util::ErrorSpace*) { return "KxStatusErrorSpace"; }
std::string LookAlikeText(const util::ErrorSpace*, int) { return "KX_ERROR_NOT_TRACKING"; }
int LookAlikeCanonical(const util::ErrorSpace*, const util::Status&) {
  return util::error::FAILED_PRECONDITION;
}
// A distinct object, so no code in it may pass as a KxStatus, not even a number that the real
// tables hold.
const util::ErrorSpace kLookAlike = {&LookAlikeName, &LookAlikeText, &LookAlikeCanonical};

util::Status KxError(int code) { return MakeStatusError(code, UTIL_LOC, "m"); }

TEST(KxStatus, ConversionAtTheBoundary) {
  struct Case {
    util::Status status;
    int32_t expected;
  };
  // The look-alike row carries -5, a valid KxStatus number, and would come out as -5 if spaces
  // were compared by name. The generic PERMISSION_DENIED also becomes KX_ERROR_FATAL, although
  // KxStatus has a permission code of its own.
  const Case cases[] = {
      {util::OkStatus(), KX_SUCCESS},
      {KxError(KX_ERROR_CAMERA_PERMISSION_NOT_GRANTED), -9},
      {KxError(KX_UNAVAILABLE_APK_TOO_OLD), -103},
      {KxError(7), 7},  // outside the table: still the raw code
      {util::Status(util::error::PERMISSION_DENIED, "denied"), KX_ERROR_FATAL},
      {util::Status(&kLookAlike, -5, ""), KX_ERROR_FATAL},
  };
  for (const Case& c : cases) EXPECT_EQ(ToKxStatus(c.status), c.expected) << c.status;
  EXPECT_EQ(KxError(-5).error_space(), KxStatusErrorSpace());
  EXPECT_EQ(KxError(-5).error_message(), "m");
  EXPECT_EQ(KxStatusErrorSpace()->SpaceName(), "KxStatusErrorSpace");
}

TEST(KxStatus, CodeTexts) {
  const util::ErrorSpace* space = KxStatusErrorSpace();
  android_stand_in::ScopedLogCapture capture;
  EXPECT_EQ(space->String(0), "KX_SUCCESS");
  EXPECT_EQ(space->String(-5), "KX_ERROR_NOT_TRACKING");
  EXPECT_EQ(space->String(-2), "KX_ERROR_FATAL");
  // -12, -100 and -104 sit at the ends of their tables, where a shifted offset shows.
  EXPECT_EQ(space->String(-12), "KX_ERROR_NOT_YET_AVAILABLE");
  EXPECT_EQ(space->String(-100), "KX_UNAVAILABLE_VELTRO_NOT_INSTALLED");
  EXPECT_EQ(space->String(-104), "KX_UNAVAILABLE_SDK_TOO_OLD");
  // Checked before the unknown code is asked for, so the single entry below can only come from
  // code 7.
  EXPECT_TRUE(capture.Entries().empty());
  EXPECT_EQ(space->String(7), "Unknown Code");
  ASSERT_EQ(capture.Entries().size(), 1u);
  // Priority 6 is Android's ERROR level.
  EXPECT_EQ(capture.Entries()[0].priority, 6);
  EXPECT_NE(capture.Entries()[0].text.find("Unknown KxStatus code 7"), std::string::npos);
}

TEST(KxStatus, CanonicalCodes) {
  struct Case {
    int code;
    int canonical;
  };
  // -13, -99 and -105 lie one past a table's range, so a bound that is too wide by one would index
  // outside the array.
  const Case cases[] = {
      {-1, util::error::INVALID_ARGUMENT},      {-2, util::error::INTERNAL},
      {-3, util::error::FAILED_PRECONDITION},   {-7, util::error::FAILED_PRECONDITION},
      {-8, util::error::INVALID_ARGUMENT},      {-9, util::error::PERMISSION_DENIED},
      {-10, util::error::DEADLINE_EXCEEDED},    {-11, util::error::RESOURCE_EXHAUSTED},
      {-12, util::error::FAILED_PRECONDITION},  {-100, util::error::NOT_FOUND},
      {-102, util::error::NOT_FOUND},           {-104, util::error::NOT_FOUND},
      // Outside the table a failure stays a failure.
      {7, util::error::UNKNOWN},                {-13, util::error::UNKNOWN},
      {-99, util::error::UNKNOWN},              {-105, util::error::UNKNOWN},
  };
  android_stand_in::ScopedLogCapture capture;  // the status text of unknown codes is logged
  for (const Case& c : cases) {
    EXPECT_EQ(KxError(c.code).CanonicalCode(), c.canonical) << c.code;
    EXPECT_FALSE(KxError(c.code).ok());
  }
  // Only the identity of the space selects the table.
  EXPECT_EQ(KxStatusErrorSpace()->CanonicalCode(util::Status(&kLookAlike, -11, "")),
            util::error::UNKNOWN);
}

TEST(KxStatus, LoggedConversionLogsFailuresOnce) {
  android_stand_in::ScopedLogCapture capture;
  EXPECT_EQ(StatusToKxStatusLogged(util::OkStatus()), KX_SUCCESS);
  EXPECT_TRUE(capture.Entries().empty());
  EXPECT_EQ(StatusToKxStatusLogged(MakeStatusError(KX_ERROR_NOT_TRACKING, UTIL_LOC, "lost")),
            KX_ERROR_NOT_TRACKING);
  // The log keeps the original error, while the application sees only KX_ERROR_FATAL.
  EXPECT_EQ(StatusToKxStatusLogged(util::InternalError("camera")), KX_ERROR_FATAL);
  const auto& entries = capture.Entries();
  // One line for each of the two failures, and none for the success before them.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].priority, 6);
  // The code appears by its name, which comes from the space's text function, followed by the
  // message.
  EXPECT_NE(entries[0].text.find("KxStatusErrorSpace::KX_ERROR_NOT_TRACKING: lost"),
            std::string::npos);
  EXPECT_NE(entries[1].text.find("generic::internal: camera"), std::string::npos);
}

TEST(KxStatus, AcquiredObjectsReachTheApplicationWithOneReference) {
  core::RefPtr<KxAnchor_> runtime_reference = core::MakeRefCounted<KxAnchor_>();
  KxAnchor* out = nullptr;
  // The temporary StatusOr holds its own copy of the reference, which is gone when the statement
  // ends. The second reference counted below is therefore the one handed out.
  EXPECT_EQ(core::HandOutAcquired(util::StatusOr<core::RefPtr<KxAnchor_>>(runtime_reference), &out),
            KX_SUCCESS);
  EXPECT_EQ(out, runtime_reference.get());
  EXPECT_EQ(runtime_reference->reference_count(), 2);  // the runtime's and the application's

  // A marker address that is compared but not dereferenced; it shows that a failure leaves the
  // out-parameter unwritten.
  KxAnchor* untouched = reinterpret_cast<KxAnchor*>(0x10);
  android_stand_in::ScopedLogCapture capture;
  EXPECT_EQ(core::HandOutAcquired(util::StatusOr<core::RefPtr<KxAnchor_>>(
                                      MakeStatusError(KX_ERROR_NOT_TRACKING, UTIL_LOC, "")),
                                  &untouched),
            KX_ERROR_NOT_TRACKING);
  EXPECT_EQ(untouched, reinterpret_cast<KxAnchor*>(0x10));
  EXPECT_EQ(capture.Entries().size(), 1u);
  // Gives back the application's reference; the runtime's own keeps the object alive for the last
  // check.
  core::ReleaseReference(out);
  EXPECT_EQ(runtime_reference->reference_count(), 1);
}

}  // namespace
}  // namespace kx
