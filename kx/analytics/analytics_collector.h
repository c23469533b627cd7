#ifndef KX_ANALYTICS_ANALYTICS_COLLECTOR_H_
#define KX_ANALYTICS_ANALYTICS_COLLECTOR_H_

// The session's analytics: counts of each C-API session operation, the outcomes of configure,
// resume and pause, and notable moments of an update, sent as VeltroLog events through the
// analytics logger.
//
//   kx::analytics::AnalyticsCollector collector(std::move(logger), sdk_version, app_name);
//   collector.RecordApiCall(logs::proto::vr::veltro::VeltroLogEnum::SESSION_UPDATE);
//   collector.RecordTrackingState(0);       // tracking gained: remembered
//   collector.SendUpdateAvailable();        // sends what was remembered since the last one
//   collector.RecordPause(1);               // sends the counts since the last pause, then zeroes
//
// Every operation takes the collector's lock, also while it hands a message to the logger.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "kx/analytics/analytics_logger.h"

namespace kx {
namespace analytics {

// The configuration modes that a configure reports, as the C API numbers them.
struct ConfigModes {
  int32_t light_estimation_mode;  // 0 disabled, 1 ambient intensity
  int32_t plane_finding_mode;     // 0 disabled, 1 horizontal
  int32_t update_mode;            // 0 blocking, 1 latest camera image
};

class AnalyticsCollectorInterface {
 public:
  virtual ~AnalyticsCollectorInterface() = default;
  // Counts one call of a session operation (VeltroLogEnum.ApiName 1 to 26; others are fatal).
  virtual void RecordApiCall(int32_t api_name) = 0;
  // Kept for the next resume event.
  virtual void ReportEngineType(absl::string_view engine_type,
                                absl::string_view engine_version) = 0;
  // Sends the update-available values gathered since the last call, if any.
  virtual void SendUpdateAvailable() = 0;
  // Sends a configure event for a KxStatus and the configuration asked for.
  virtual void RecordConfigure(int32_t status, const ConfigModes& config) = 0;
  // Sends a resume event (VeltroLogEnum.ResumeStatus).
  virtual void RecordResume(int32_t status) = 0;
  // Sends a pause event (VeltroLogEnum.PauseStatus) with every call count, then zeroes them.
  virtual void RecordPause(int32_t status) = 0;
  // Remembers a VeltroLogEnum.UpdateAvailable value for the next SendUpdateAvailable.
  virtual void AddUpdateAvailable(int32_t value) = 0;
  // The camera's KxTrackingState of a new frame; a change to or from tracking (0) is remembered.
  virtual void RecordTrackingState(int32_t state) = 0;
};

class AnalyticsCollector : public AnalyticsCollectorInterface {
 public:
  AnalyticsCollector(std::unique_ptr<AnalyticsLoggerInterface> logger, std::string sdk_version,
                     std::string app_package_name);
  // Destroys the logger last; messages it still queues are not sent.
  ~AnalyticsCollector() override;

  void RecordApiCall(int32_t api_name) override;
  void ReportEngineType(absl::string_view engine_type, absl::string_view engine_version) override;
  void SendUpdateAvailable() override;
  void RecordConfigure(int32_t status, const ConfigModes& config) override;
  void RecordResume(int32_t status) override;
  void RecordPause(int32_t status) override;
  void AddUpdateAvailable(int32_t value) override;
  void RecordTrackingState(int32_t state) override;

 private:
  void Send(logs::proto::vr::veltro::VeltroLog message) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  std::unique_ptr<AnalyticsLoggerInterface> logger_;
  std::string app_package_name_;
  std::string sdk_version_;
  absl::Mutex mutex_;
  std::unordered_map<int32_t, int32_t> api_stats_ ABSL_GUARDED_BY(mutex_);
  std::string engine_type_ ABSL_GUARDED_BY(mutex_);
  std::string engine_version_ ABSL_GUARDED_BY(mutex_);
  std::unordered_set<int32_t> update_available_ ABSL_GUARDED_BY(mutex_);
  int32_t tracking_state_ ABSL_GUARDED_BY(mutex_) = 1;
};

// The collector of a session without a Java analytics client: accepts every call, sends nothing.
class NullAnalyticsCollector : public AnalyticsCollectorInterface {
 public:
  void RecordApiCall(int32_t) override {}
  void ReportEngineType(absl::string_view, absl::string_view) override {}
  void SendUpdateAvailable() override {}
  void RecordConfigure(int32_t, const ConfigModes&) override {}
  void RecordResume(int32_t) override {}
  void RecordPause(int32_t) override {}
  void AddUpdateAvailable(int32_t) override {}
  void RecordTrackingState(int32_t) override {}
};

}  // namespace analytics
}  // namespace kx

#endif  // KX_ANALYTICS_ANALYTICS_COLLECTOR_H_
