/*
 * Turns session events into log messages for the logger it owns. Configure, resume and pause each
 * send a message at once, while API call counts wait for the next pause and update values wait for
 * SendUpdateAvailable. The shared state is guarded by one mutex, which is also held while a
 * message is sent. The engine type and version must be reported before the resume that is to carry
 * them.
 */
#include "kx/analytics/analytics_collector.h"

#include <utility>

#include "base/logging/logging.h"

namespace kx {
namespace analytics {
namespace {

using logs::proto::vr::veltro::VeltroLog;
using logs::proto::vr::veltro::VeltroLogEnum;

// The KxStatus codes that a configure reports.
constexpr int32_t kKxSuccess = 0;
constexpr int32_t kKxErrorFatal = -2;
constexpr int32_t kKxErrorSessionNotPaused = -4;
constexpr int32_t kKxErrorUnsupportedConfiguration = -8;

// The one state that counts as tracking in RecordTrackingState; other values count as not
// tracking.
constexpr int32_t kTracking = 0;

// A code outside the four cases, such as -1, logs a warning and maps to the unknown value, so the
// configure message is still sent.
VeltroLogEnum::ConfigureStatus ToConfigureStatus(int32_t status) {
  switch (status) {
    case kKxSuccess:
      return VeltroLogEnum::CONFIGURE_SUCCESS;
    case kKxErrorUnsupportedConfiguration:
      return VeltroLogEnum::CONFIGURE_FAIL_CONFIG_UNSUPPORTED;
    case kKxErrorSessionNotPaused:
      return VeltroLogEnum::CONFIGURE_FAIL_NOT_PAUSED;
    case kKxErrorFatal:
      return VeltroLogEnum::CONFIGURE_FATAL_ERROR;
  }
  LOG(WARNING) << "Unsupported Configure Status.";
  return VeltroLogEnum::CONFIGURATION_STATUS_UNKNOWN;
}

// This and the two mode functions below map 0 and 1. Another value, such as 2, warns and becomes
// the unknown entry, so a new mode needs its own case to be told apart in the log.
VeltroLogEnum::LightingMode ToLightingMode(int32_t mode) {
  switch (mode) {
    case 0:
      return VeltroLogEnum::LIGHTING_MODE_DISABLED;
    case 1:
      return VeltroLogEnum::LIGHTING_MODE_AMBIENT_INTENSITY;
  }
  LOG(WARNING) << "Unsupported Light Estimation Mode.";
  return VeltroLogEnum::LIGHTING_MODE_UNKNOWN;
}

VeltroLogEnum::PlaneFindingMode ToPlaneFindingMode(int32_t mode) {
  switch (mode) {
    case 0:
      return VeltroLogEnum::PLANE_FINDING_MODE_DISABLED;
    case 1:
      return VeltroLogEnum::PLANE_FINDING_MODE_HORIZONTAL;
  }
  LOG(WARNING) << "Unsupported Plane Finding Mode.";
  return VeltroLogEnum::PLANE_FINDING_MODE_UNKNOWN;
}

VeltroLogEnum::UpdateMode ToUpdateMode(int32_t mode) {
  switch (mode) {
    case 0:
      return VeltroLogEnum::UPDATE_MODE_BLOCKING;
    case 1:
      return VeltroLogEnum::UPDATE_MODE_LATEST_CAMERA_IMAGE;
  }
  LOG(WARNING) << "Unsupported Update Mode.";
  return VeltroLogEnum::UPDATE_MODE_UNKNOWN;
}

}  // namespace

AnalyticsCollector::AnalyticsCollector(std::unique_ptr<AnalyticsLoggerInterface> logger,
                                       std::string sdk_version, std::string app_package_name)
    : logger_(std::move(logger)),
      app_package_name_(std::move(app_package_name)),
      sdk_version_(std::move(sdk_version)) {
  absl::MutexLock lock(&mutex_);
  // Enters each number of the range with a zero count. RecordApiCall accepts only these keys, and
  // a pause reports them even when unused, so an API number outside the two ends needs the range
  // widened first.
  for (int32_t name = VeltroLogEnum::SESSION_CONFIG_CREATE;
       name <= VeltroLogEnum::SESSION_REPORT_ENGINE_TYPE; ++name) {
    api_stats_[name] = 0;
  }
}

AnalyticsCollector::~AnalyticsCollector() {
  {
    // The lock covers this block only and is released before the logger is destroyed. Counts and
    // update values not yet sent are discarded, so a last pause or SendUpdateAvailable has to come
    // earlier.
    absl::MutexLock lock(&mutex_);
    api_stats_.clear();
    update_available_.clear();
  }
  logger_.reset();
}

// The callers here hold the mutex, so messages reach the logger one at a time. Log must not call
// back into a method that locks it, since absl::Mutex is not reentrant.
void AnalyticsCollector::Send(VeltroLog message) { logger_->Log(std::move(message)); }

void AnalyticsCollector::RecordApiCall(int32_t api_name) {
  absl::MutexLock lock(&mutex_);
  auto iter = api_stats_.find(api_name);
  // A number the constructor did not enter ends the process instead of starting a new counter.
  CHECK(iter != api_stats_.end());
  ++iter->second;
}

void AnalyticsCollector::ReportEngineType(absl::string_view engine_type,
                                          absl::string_view engine_version) {
  absl::MutexLock lock(&mutex_);
  // Copied, because a string_view does not own its text. The value serves later resumes until it
  // is replaced.
  engine_type_ = std::string(engine_type);
  engine_version_ = std::string(engine_version);
}

void AnalyticsCollector::SendUpdateAvailable() {
  absl::MutexLock lock(&mutex_);
  if (update_available_.empty()) return;
  VeltroLog message;
  auto* event = message.mutable_session_update_available_event();
  for (int32_t value : update_available_) {
    event->add_update_available(static_cast<VeltroLogEnum::UpdateAvailable>(value));
  }
  Send(std::move(message));
  // Cleared under the same lock as the loop above, so a value added by another thread waits for
  // the next message instead of being dropped unsent.
  update_available_.clear();
}

void AnalyticsCollector::RecordConfigure(int32_t status, const ConfigModes& config) {
  absl::MutexLock lock(&mutex_);
  VeltroLog message;
  auto* event = message.mutable_session_configure_event();
  event->set_configure_status(ToConfigureStatus(status));
  auto* modes = event->mutable_config();
  modes->set_lighting_mode(ToLightingMode(config.light_estimation_mode));
  modes->set_plane_finding_mode(ToPlaneFindingMode(config.plane_finding_mode));
  modes->set_update_mode(ToUpdateMode(config.update_mode));
  Send(std::move(message));
}

void AnalyticsCollector::RecordResume(int32_t status) {
  absl::MutexLock lock(&mutex_);
  VeltroLog message;
  auto* event = message.mutable_session_resume_event();
  // Unlike the configure status, this one is cast without a mapping, so the caller's number must
  // already be one of the log's own values.
  event->set_resume_status(static_cast<VeltroLogEnum::ResumeStatus>(status));
  event->set_app_package_name(app_package_name_);
  event->set_engine_type(engine_type_);
  event->set_engine_version(engine_version_);
  event->set_veltro_sdk_version(sdk_version_);
  Send(std::move(message));
}

void AnalyticsCollector::RecordPause(int32_t status) {
  absl::MutexLock lock(&mutex_);
  VeltroLog message;
  auto* event = message.mutable_session_pause_event();
  event->set_pause_status(static_cast<VeltroLogEnum::PauseStatus>(status));
  // Each API is listed with its count since the previous pause, zeros included.
  for (const auto& [name, count] : api_stats_) {
    auto* stat = event->add_api_stat();
    stat->set_api_name(static_cast<VeltroLogEnum::ApiName>(name));
    stat->set_usage_count(static_cast<uint32_t>(count));
  }
  Send(std::move(message));
  // Resets the counts but keeps the keys, which RecordApiCall requires. Three calls, a pause, one
  // call and another pause report 3 and then 1.
  for (auto& entry : api_stats_) entry.second = 0;
}

// Only stores the value; nothing is sent until SendUpdateAvailable runs.
void AnalyticsCollector::AddUpdateAvailable(int32_t value) {
  absl::MutexLock lock(&mutex_);
  update_available_.insert(value);
}

// Notes only crossings between tracking and not tracking. Coming from state 0, the states 1, 2, 0
// add the no-tracking value at 1, nothing at 2 and the tracking value at 0.
void AnalyticsCollector::RecordTrackingState(int32_t state) {
  absl::MutexLock lock(&mutex_);
  if (state == kTracking && tracking_state_ != kTracking) {
    update_available_.insert(VeltroLogEnum::UPDATE_TRACKING);
  } else if (state != kTracking && tracking_state_ == kTracking) {
    update_available_.insert(VeltroLogEnum::UPDATE_NO_TRACKING);
  }
  // Stored last, because both tests above need the previous state.
  tracking_state_ = state;
}

}  // namespace analytics
}  // namespace kx
