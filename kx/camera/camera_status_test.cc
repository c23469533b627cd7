/*
 * Checks the camera and image reader error spaces together: canonical codes, code texts, log
 * output and registration. Each status is built by its conversion function and then queried as a
 * caller would, with a log capture around the queries to see which lookups complain.
 */
#include "kx/camera/camera_status.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "kx/camera/image_reader.h"

namespace kx {
namespace camera {
namespace {

// The lines logged at ERROR, in order.
std::vector<std::string> ErrorLines(android_stand_in::ScopedLogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& entry : capture.Entries()) {
    // Lines of other priorities are dropped, so unrelated informational logging cannot disturb the
    // counts.
    if (entry.priority == ANDROID_LOG_ERROR) lines.push_back(entry.text);
  }
  return lines;
}

// One row of the StatusSpaces table. The canonical code and the text are separate expectations
// because they need not agree: media -30000 is INTERNAL, yet its text is "UNKNOWN".
struct SpaceCase {
  const char* label;
  util::Status status;
  int canonical;
  std::string text;    // the code's text
  std::string logged;  // the part of the line logged per request; empty: nothing logged
};

// Covers listed codes and unlisted ones for both spaces. The camera rows include -10013, the last
// code in its table, and -20000, which falls outside it.
TEST(CameraStatusTest, StatusSpaces) {
  const SpaceCase cases[] = {
      {"camera -10010",
       CameraStatusToStatus(ACAMERA_ERROR_CAMERA_IN_USE, "ACameraManager_openCamera"),
       util::error::RESOURCE_EXHAUSTED, "ACAMERA_ERROR_CAMERA_IN_USE", ""},
      {"camera -10013", CameraStatusToStatus(ACAMERA_ERROR_PERMISSION_DENIED, "x"),
       util::error::PERMISSION_DENIED, "ACAMERA_ERROR_PERMISSION_DENIED", ""},
      {"camera -20000", CameraStatusToStatus(static_cast<camera_status_t>(-20000), "x"),
       util::error::UNKNOWN, "UNKNOWN", "Unknown anroid camera status -20000"},
      {"media -10002", MediaStatusToStatus(AMEDIA_ERROR_UNSUPPORTED, "x"),
       util::error::FAILED_PRECONDITION, "AMEDIA_ERROR_UNSUPPORTED", ""},
      {"media -30001", MediaStatusToStatus(AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE, "x"),
       util::error::UNAVAILABLE, "AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE", ""},
      {"media -30000", MediaStatusToStatus(AMEDIA_IMGREADER_ERROR_BASE, "x"), util::error::INTERNAL,
       "UNKNOWN", "Got unexpected media_status_t for ImageReader: -30000"},
      {"media -20005", MediaStatusToStatus(static_cast<media_status_t>(-20005), "x"),
       util::error::INTERNAL, "UNKNOWN", "Got unexpected media_status_t for ImageReader: -20005"},
      {"media 12345", MediaStatusToStatus(static_cast<media_status_t>(12345), "x"),
       util::error::UNKNOWN, "UNKNOWN", "Unknown android ImageReader status 12345"},
  };
  for (const SpaceCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture for each row keeps one row's lines out of the next. The statuses already exist
    // by now, so only the two lookups below are observed.
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(c.status.CanonicalCode(), c.canonical);
    // Taken before the text is requested, since that lookup can log as well: for camera -20000
    // this list has one line, and the capture holds two after String().
    const std::vector<std::string> after_canonical = ErrorLines(capture);
    const std::string text = c.status.error_space()->String(c.status.error_code());
    EXPECT_EQ(text, c.text);
    const std::vector<std::string> lines = ErrorLines(capture);
    // Rows for listed codes must stay silent through both lookups, so this uses the later list.
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // One line for the canonical-code request.
    ASSERT_EQ(after_canonical.size(), 1u);
    // Indexing is possible because the ASSERT above leaves the test unless there is exactly one
    // line. The search is for a part of the line, which leaves room for a prefix from the logger.
    EXPECT_NE(after_canonical[0].find(c.logged), std::string::npos) << after_canonical[0];
  }
}

TEST(CameraStatusTest, UnknownCameraCodeLogsOncePerRequest) {
  // Starts before the conversion, unlike in the table test, so a line logged by
  // CameraStatusToStatus itself would be counted too.
  android_stand_in::ScopedLogCapture capture;
  util::Status status = CameraStatusToStatus(static_cast<camera_status_t>(-20000), "x");
  status.CanonicalCode();
  status.error_space()->String(status.error_code());
  const std::vector<std::string> lines = ErrorLines(capture);
  // None from the conversion, one from CanonicalCode and one from String make two.
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("Unknown anroid camera status -20000"), std::string::npos) << line;
  }
}

TEST(CameraStatusTest, OkAndFailuresKeepTheNdkCodeAndName) {
  util::Status ok = CameraStatusToStatus(ACAMERA_OK, "x");
  EXPECT_TRUE(ok.ok());
  // The operation "x" is dropped for ACAMERA_OK, so success carries no message.
  EXPECT_EQ(ok.error_message(), "");

  util::Status in_use =
      CameraStatusToStatus(ACAMERA_ERROR_CAMERA_IN_USE, "ACameraManager_openCamera");
  // Compares addresses: the status must point at the very object the accessor returns, which is
  // also how CanonicalCode recognizes its own statuses.
  EXPECT_EQ(in_use.error_space(), CameraStatusErrorSpace());
  EXPECT_EQ(in_use.error_code(), -10010);
  EXPECT_EQ(in_use.error_message(), "ACameraManager_openCamera");
  EXPECT_EQ(in_use.error_space()->SpaceName(), "CameraStatusErrorSpaceClass");
  EXPECT_EQ(ImageReaderStatusErrorSpace()->SpaceName(), "ImageReaderStatusErrorSpaceClass");
  // A status of another space is of unknown kind to either space.
  EXPECT_EQ(CameraStatusErrorSpace()->CanonicalCode(util::InternalError("x")),
            util::error::UNKNOWN);
  EXPECT_EQ(ImageReaderStatusErrorSpace()->CanonicalCode(util::InternalError("x")),
            util::error::UNKNOWN);
}

// Registration happens in static initializers, so both factories must be present without any call
// from the test.
TEST(CameraStatusTest, BothSpacesAreRegisteredAtLoad) {
  std::vector<std::string> names;
  for (auto factory : util::internal::RegisteredErrorSpaceFactories()) {
    names.push_back(factory()->SpaceName());
  }
  // Searches by name instead of position, because the order of static initialization across source
  // files is unspecified, and other spaces may be registered too.
  EXPECT_NE(std::find(names.begin(), names.end(), "CameraStatusErrorSpaceClass"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "ImageReaderStatusErrorSpaceClass"), names.end());
}

}  // namespace
}  // namespace camera
}  // namespace kx
