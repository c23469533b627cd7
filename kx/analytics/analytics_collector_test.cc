/*
 * Checks the collector by the messages it hands to its logger: a recording logger appends them to
 * a vector, from which the tests read the pause, update-available, configure and resume events
 * back. The fixture gives each test a fresh collector and vector, so counts and remembered values
 * start from their initial state. The fatal check on API names runs in a death test, and the null
 * collector passes by surviving values out of range.
 */
#include "kx/analytics/analytics_collector.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"

namespace kx {
namespace analytics {
namespace {

using logs::proto::vr::veltro::VeltroLog;
using logs::proto::vr::veltro::VeltroLogEnum;

constexpr int kWarning = 5;

// Keeps messages instead of sending them. The vector is borrowed and must outlive the last Log
// call; the test reads it directly, since the collector owns the logger.
class RecordingLogger : public AnalyticsLoggerInterface {
 public:
  explicit RecordingLogger(std::vector<VeltroLog>* sent) : sent_(sent) {}
  void Log(VeltroLog message) override { sent_->push_back(std::move(message)); }

 private:
  std::vector<VeltroLog>* sent_;
};

class AnalyticsCollectorTest : public ::testing::Test {
 protected:
  // Built before sent_, which is declared below it, so at this point the logger may only store the
  // address.
  AnalyticsCollector collector_{std::make_unique<RecordingLogger>(&sent_), "1.2.3",
                                "com.example.app"};
  std::vector<VeltroLog> sent_;
};

// Turns a pause event's list of counts into a map, so that the list's order does not matter. The
// map alone would hide a name listed twice, hence the check before each insertion.
std::map<int, int> Counts(const VeltroLog& message) {
  std::map<int, int> counts;
  for (const auto& stat : message.session_pause_event().api_stat()) {
    EXPECT_EQ(counts.count(stat.api_name()), 0u);
    counts[stat.api_name()] = static_cast<int>(stat.usage_count());
  }
  return counts;
}

TEST_F(AnalyticsCollectorTest, PauseReportsEveryCountSinceThePreviousPause) {
  for (int i = 0; i < 3; ++i) collector_.RecordApiCall(VeltroLogEnum::SESSION_UPDATE);
  // The pause call is counted before its event is sent, so it shows up in that event: once here
  // and once in the second one, where the three updates are back to zero.
  collector_.RecordApiCall(VeltroLogEnum::SESSION_PAUSE);
  collector_.RecordPause(VeltroLogEnum::PAUSE_SUCCESS);
  collector_.RecordApiCall(VeltroLogEnum::SESSION_PAUSE);
  collector_.RecordPause(VeltroLogEnum::PAUSE_FAIL_DATA_SOURCE_STOP);

  ASSERT_EQ(sent_.size(), 2u);
  std::map<int, int> first, second;
  // Names without calls are reported too, as zero, so both maps need all 26 entries. Below, 9 is
  // SESSION_UPDATE and 7 is SESSION_PAUSE.
  for (int name = 1; name <= 26; ++name) first[name] = second[name] = 0;
  first[9] = 3;
  first[7] = 1;
  second[7] = 1;
  EXPECT_EQ(sent_[0].session_pause_event().pause_status(), VeltroLogEnum::PAUSE_SUCCESS);
  EXPECT_EQ(Counts(sent_[0]), first);
  EXPECT_EQ(sent_[1].session_pause_event().pause_status(),
            VeltroLogEnum::PAUSE_FAIL_DATA_SOURCE_STOP);
  EXPECT_EQ(Counts(sent_[1]), second);
}

TEST_F(AnalyticsCollectorTest, TrackingChangesAreSentOnceEachPerUpdate) {
  // The collector starts at state 1, so the first 1 changes nothing. Then 0 gains tracking, the
  // second 0 is no change, 1 loses it, and the last 0 gains it again, which merges with the first
  // gain: two values from five calls.
  for (int state : {1, 0, 0, 1, 0}) collector_.RecordTrackingState(state);
  collector_.AddUpdateAvailable(VeltroLogEnum::UPDATE_POINT_CLOUD);
  collector_.AddUpdateAvailable(VeltroLogEnum::UPDATE_POINT_CLOUD);
  collector_.SendUpdateAvailable();
  collector_.SendUpdateAvailable();
  ASSERT_EQ(sent_.size(), 1u);
  const auto& values = sent_[0].session_update_available_event().update_available();
  // A multiset ignores the order, which the collector's unordered set leaves open, but still shows
  // a value sent twice.
  EXPECT_EQ(std::multiset<int>(values.begin(), values.end()),
            (std::multiset<int>{VeltroLogEnum::UPDATE_TRACKING, VeltroLogEnum::UPDATE_NO_TRACKING,
                                VeltroLogEnum::UPDATE_POINT_CLOUD}));
}

TEST_F(AnalyticsCollectorTest, ConfigureMapsStatusAndModesAndWarnsOnUnknownOnes) {
  // A status and modes with the enum values and warnings expected for them. The status -3 and the
  // mode 2 have no counterpart: they become the unknown value with a warning, and the event is
  // still sent.
  struct Case {
    int32_t status;
    ConfigModes modes;
    VeltroLogEnum::ConfigureStatus configure_status;
    VeltroLogEnum::LightingMode lighting;
    VeltroLogEnum::PlaneFindingMode plane_finding;
    VeltroLogEnum::UpdateMode update;
    std::vector<std::string> warnings;
  } cases[] = {
      {-3, {1, 1, 0}, VeltroLogEnum::CONFIGURATION_STATUS_UNKNOWN,
       VeltroLogEnum::LIGHTING_MODE_AMBIENT_INTENSITY, VeltroLogEnum::PLANE_FINDING_MODE_HORIZONTAL,
       VeltroLogEnum::UPDATE_MODE_BLOCKING, {"Unsupported Configure Status."}},
      {0, {0, 0, 1}, VeltroLogEnum::CONFIGURE_SUCCESS, VeltroLogEnum::LIGHTING_MODE_DISABLED,
       VeltroLogEnum::PLANE_FINDING_MODE_DISABLED, VeltroLogEnum::UPDATE_MODE_LATEST_CAMERA_IMAGE,
       {}},
      {-8, {2, 2, 2}, VeltroLogEnum::CONFIGURE_FAIL_CONFIG_UNSUPPORTED,
       VeltroLogEnum::LIGHTING_MODE_UNKNOWN, VeltroLogEnum::PLANE_FINDING_MODE_UNKNOWN,
       VeltroLogEnum::UPDATE_MODE_UNKNOWN,
       {"Unsupported Light Estimation Mode.", "Unsupported Plane Finding Mode.",
        "Unsupported Update Mode."}},
      {-4, {0, 0, 0}, VeltroLogEnum::CONFIGURE_FAIL_NOT_PAUSED,
       VeltroLogEnum::LIGHTING_MODE_DISABLED, VeltroLogEnum::PLANE_FINDING_MODE_DISABLED,
       VeltroLogEnum::UPDATE_MODE_BLOCKING, {}},
      {-2, {0, 0, 0}, VeltroLogEnum::CONFIGURE_FATAL_ERROR, VeltroLogEnum::LIGHTING_MODE_DISABLED,
       VeltroLogEnum::PLANE_FINDING_MODE_DISABLED, VeltroLogEnum::UPDATE_MODE_BLOCKING, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The cases share one collector, so the previous event must go before the size is checked.
    sent_.clear();
    android_stand_in::ScopedLogCapture capture;
    collector_.RecordConfigure(c.status, c.modes);
    ASSERT_EQ(sent_.size(), 1u);
    const auto& event = sent_[0].session_configure_event();
    EXPECT_EQ(event.configure_status(), c.configure_status);
    ASSERT_TRUE(event.has_config());
    EXPECT_EQ(event.config().lighting_mode(), c.lighting);
    EXPECT_EQ(event.config().plane_finding_mode(), c.plane_finding);
    EXPECT_EQ(event.config().update_mode(), c.update);
    std::vector<std::string> warnings;
    for (const auto& e : capture.Entries()) {
      if (e.priority != kWarning) continue;
      // Cuts the prefix that ends at the first space. Without a space, npos + 1 wraps to 0 and the
      // whole text stays.
      warnings.push_back(e.text.substr(e.text.find(' ') + 1));
      warnings.back().pop_back();  // the line break
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(AnalyticsCollectorTest, ResumeCarriesTheNamesAndTheEngineReportedBefore) {
  collector_.RecordResume(VeltroLogEnum::RESUME_SUCCESS);
  collector_.ReportEngineType("Unity", "2021.3");
  collector_.RecordResume(VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_START);
  ASSERT_EQ(sent_.size(), 2u);
  const auto& before = sent_[0].session_resume_event();
  EXPECT_EQ(before.resume_status(), VeltroLogEnum::RESUME_SUCCESS);
  EXPECT_EQ(before.app_package_name(), "com.example.app");
  EXPECT_EQ(before.veltro_sdk_version(), "1.2.3");
  EXPECT_EQ(before.engine_type(), "");
  EXPECT_EQ(before.engine_version(), "");
  const auto& after = sent_[1].session_resume_event();
  EXPECT_EQ(after.resume_status(), VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_START);
  EXPECT_EQ(after.engine_type(), "Unity");
  EXPECT_EQ(after.engine_version(), "2021.3");
  EXPECT_EQ(after.veltro_apk_version(), "");
}

TEST(AnalyticsCollectorDeathTest, UnknownApiNameIsFatal) {
  std::vector<VeltroLog> sent;
  AnalyticsCollector collector(std::make_unique<RecordingLogger>(&sent), "", "");
  // The names just below and just above the valid range of 1 to 26. The expected text is the
  // failed lookup in the map of counts.
  for (int name : {0, 27}) {
    EXPECT_DEATH(collector.RecordApiCall(name), "Check failed: iter != api_stats_.end\\(\\) ");
  }
}

TEST(NullAnalyticsCollector, AcceptsEveryCall) {
  NullAnalyticsCollector collector;
  // A name that is fatal to AnalyticsCollector.
  collector.RecordApiCall(27);
  collector.ReportEngineType("a", "b");
  collector.RecordConfigure(-3, {5, 5, 5});
  collector.RecordResume(1);
  collector.RecordPause(1);
  collector.AddUpdateAvailable(4);
  collector.RecordTrackingState(0);
  collector.SendUpdateAvailable();
}

}  // namespace
}  // namespace analytics
}  // namespace kx
