// The analytics bytes go to a receiver outside the system, so their wire form is pinned here.

#include <string>
#include <vector>

#include "google/protobuf/stubs/logging.h"
#include "gtest/gtest.h"
#include "logs/proto/vr/veltro/veltro_log.pb.h"
#include "veltro/logs/veltro_log_enum.pb.h"

namespace logs {
namespace proto {
namespace vr {
namespace veltro {
namespace {

// Takes unsigned char so that values above 0x7F, such as 0xFF, can be listed without a narrowing
// error.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// Builds the expected pause event by hand: the status, then one four-byte entry per api number
// from 1 to 26. That makes 2 + 26 * 4 = 106 bytes, which still fits the single length byte; from
// 128 on, the length would need a two-byte varint.
std::string PauseEventBytes() {
  std::string entries;
  for (unsigned char api = 1; api <= 26; ++api) entries += Bytes({0x12, 0x02, 0x08, api});
  const std::string event = Bytes({0x08, 0x01}) + entries;
  return Bytes({0x2A, static_cast<unsigned char>(event.size())}) + event;
}

// Each message is serialized and compared byte for byte, so a changed field number, type or enum
// value fails here even if the C++ names stay the same.
TEST(VeltroLogTest, WireForms) {
  VeltroLog update;
  update.set_timestamp(1);
  update.mutable_session_update_available_event()->add_update_available(
      VeltroLogEnum::UPDATE_TRACKING);

  VeltroLog sixdof;
  sixdof.mutable_sixdof_session_stats();

  VeltroLog pause;
  pause.mutable_session_pause_event()->set_pause_status(VeltroLogEnum::PAUSE_SUCCESS);
  // Must cover the same run of numbers as PauseEventBytes, in ascending order. Only the name is
  // set in each entry, so the other fields stay off the wire.
  for (int api = VeltroLogEnum::SESSION_CONFIG_CREATE;
       api <= VeltroLogEnum::SESSION_REPORT_ENGINE_TYPE; ++api) {
    pause.mutable_session_pause_event()->add_api_stat()->set_api_name(
        static_cast<VeltroLogEnum::ApiName>(api));
  }

  VeltroLog never_written;
  // Setting a string to its empty default writes nothing, but touching the resume event still
  // selects it, which leaves a tag with length 0.
  never_written.set_cohort_day("");
  never_written.mutable_session_resume_event()->set_veltro_apk_version("");

  VeltroLog reset;
  // Repeated values keep the order they were added in, here 2 and then 1, and share one tag and
  // length.
  reset.mutable_vio_reset_event()->add_reset_type(VeltroLogEnum::VIO_RESET_BAD_IMU_BIAS_AND_VELOCITY);
  reset.mutable_vio_reset_event()->add_reset_type(VeltroLogEnum::VIO_RESET_INCONSISTENT_MOTION_FAULT);

  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"update available", update.SerializeAsString(),
       Bytes({0x18, 0x01, 0x3A, 0x03, 0x0A, 0x01, 0x02})},
      {"all-zero event still marks its kind", sixdof.SerializeAsString(), Bytes({0x72, 0x00})},
      {"zero counts keep only the api name", pause.SerializeAsString(), PauseEventBytes()},
      {"empty strings stay off the wire", never_written.SerializeAsString(), Bytes({0x32, 0x00})},
      {"reset reasons packed in order", reset.SerializeAsString(),
       Bytes({0x4A, 0x04, 0x0A, 0x02, 0x02, 0x01})},
      {"enum holder", VeltroLogEnum().SerializeAsString(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST(VeltroLogTest, OneEventAtATime) {
  VeltroLog log;
  log.mutable_session_configure_event()->mutable_config()->set_update_mode(
      VeltroLogEnum::UPDATE_MODE_BLOCKING);
  // The events form a oneof, so touching the reset event drops the configure event set just
  // before.
  log.mutable_vio_reset_event();
  EXPECT_EQ(log.veltro_event_case(), VeltroLog::kVioResetEvent);
  EXPECT_FALSE(log.has_session_configure_event());
  log.Clear();
  EXPECT_EQ(log.veltro_event_case(), VeltroLog::VELTRO_EVENT_NOT_SET);
}

TEST(VeltroLogTest, InvalidUtf8IsWrittenAndNamed) {
  std::vector<std::string> errors;
  // The log handler is a plain function pointer, so the lambda cannot capture; it reaches the
  // local vector through this static pointer.
  static std::vector<std::string>* sink;
  sink = &errors;
  google::protobuf::LogHandler* previous = google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel level, const char*, int, const std::string& message) {
        if (level == google::protobuf::LOGLEVEL_ERROR) sink->push_back(message);
      });
  VeltroLog log;
  log.mutable_session_resume_event()->set_engine_type("\xff\xfe");
  const std::string bytes = log.SerializeAsString();
  // The old handler goes back before the assertions, since a failing ASSERT returns at once and
  // would leave a handler that writes to a destroyed vector.
  google::protobuf::SetLogHandler(previous);
  EXPECT_EQ(bytes, Bytes({0x32, 0x04, 0x1A, 0x02, 0xFF, 0xFE}));
  // Must stop the test on failure, because errors[0] is read next.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("logs.proto.vr.veltro.VeltroLog.SessionResumeEvent.engine_type"),
            std::string::npos)
      << errors[0];
}

TEST(VeltroLogEnumTest, ApiNames) {
  EXPECT_TRUE(VeltroLogEnum::ApiName_IsValid(0));
  // 26 is the last api number, the same bound PauseEventBytes uses; a new api name changes both.
  EXPECT_TRUE(VeltroLogEnum::ApiName_IsValid(26));
  EXPECT_FALSE(VeltroLogEnum::ApiName_IsValid(27));
  EXPECT_EQ(VeltroLogEnum::ApiName_Name(VeltroLogEnum::SESSION_REPORT_ENGINE_TYPE),
            "SESSION_REPORT_ENGINE_TYPE");
  const auto* holder = VeltroLogEnum::descriptor();
  const char* enums[] = {"UpdateMode", "LightingMode", "PlaneFindingMode", "ConfigureStatus",
                         "PauseStatus", "ApiName", "UpdateAvailable", "ResumeStatus",
                         "VioResetType"};
  // Asserted first so that the loop does not ask for an enum the holder lacks. The order of
  // declaration is checked too.
  ASSERT_EQ(holder->enum_type_count(), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(holder->enum_type(i)->name(), enums[i]);
}

}  // namespace
}  // namespace veltro
}  // namespace vr
}  // namespace proto
}  // namespace logs
