#ifndef KX_CORE_TESTING_SESSION_HARNESS_H_
#define KX_CORE_TESTING_SESSION_HARNESS_H_

// A session on real components around the scriptable engine and a scripted data source, for the
// session's tests and benchmarks.
//
//   SessionHarness h;                       // state 0; nothing started
//   h.session->SetCameraTextureName(7);
//   h.session->Resume();                    // the source starts feeding camera-0 images and IMU
//   h.source->PublishGlFrame(33 * kMs);     // a colour frame: the next Update latches it
//   h.fake->SetDevicePose(33 * kMs, G_T_I); // after h.fake->AnnounceWorldNode(...)
//
// Lifecycle calls, configuration switches and destructions of every component go to one ordered
// event log (`events`); analytics messages to `sent`.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kx/analytics/analytics_collector.h"
#include "kx/core/session.h"
#include "kx/infrastructure/data_source_interface.h"
#include "kx/perception/testing/fake_motion_tracking.h"
#include "logs/proto/vr/veltro/veltro_log.pb.h"
#include "perception/calibration/quarlo_calibration_config/quarlo_calibration_config.h"

namespace kx {
namespace core {
namespace testing {

// An ordered, thread-safe list of event names.
class EventLog {
 public:
  void Add(const std::string& event);
  std::vector<std::string> Take();  // returns and clears
  std::vector<std::string> Snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The analytics messages a collector sent.
class SentMessages {
 public:
  void Add(logs::proto::vr::veltro::VeltroLog message);
  std::vector<logs::proto::vr::veltro::VeltroLog> Take();

 private:
  std::mutex mutex_;
  std::vector<logs::proto::vr::veltro::VeltroLog> messages_;
};

// The data source's lifecycle and texts, any call failing on request. Once started, a thread
// feeds camera-0 images and IMU samples to the registered outputs (and colour frames, with
// `auto_gl_frames`); PublishGlFrame notifies one colour frame from the caller's thread.
class ScriptedDataSource : public infrastructure::DataSourceInterface {
 public:
  enum State { Created = 0, Initialized = 1, Started = 2 };

  ScriptedDataSource(std::shared_ptr<EventLog> events, int image_width, int image_height);
  ~ScriptedDataSource() override;

  // Every later call named `call` returns `status`: a name ("Initialize", "SetImageOutput",
  // "SetImuOutput", "SetGlTextureOutput", "SetGlTexture", "UpdateGlTexture", "Start", "Stop") or
  // a name with its arguments as the event log shows them ("SetImageOutput 0").
  void Fail(const std::string& call, util::Status status);
  void Succeed(const std::string& call);
  void PublishGlFrame(int64_t timestamp_ns, bool with_metadata = true);
  void set_auto_gl_frames(bool on) { auto_gl_frames_ = on; }
  State state();
  int images_fed();
  // Blocks until `count` camera-0 images in all have been handed to the outputs.
  void WaitForImages(int count);

  util::StatusOr<infrastructure::DataSourceInfo> GetDataSourceInfo() override;
  util::Status SetImuOutput(const ImuOutput& output) override;
  util::Status SetFeatureOutput(const FeatureOutput& output) override;
  util::Status SetImageOutput(infrastructure::CameraId camera, const ImageOutput& output) override;
  util::Status SetGlTextureOutput(infrastructure::CameraId camera,
                                  const GlTextureOutput& output) override;
  util::Status SetBatchImuOutput(const BatchImuOutput& output) override;
  util::StatusOr<infrastructure::GlTextureInfo> SetGlTexture(infrastructure::CameraId camera,
                                                             uint32_t texture_name) override;
  util::Status UpdateGlTexture(infrastructure::CameraId camera,
                               infrastructure::GlTextureFrame* out) override;
  util::Status Initialize() override;
  util::Status Start() override;
  util::Status Stop() override;

 private:
  // Logs the call; its scripted failure, else the state check.
  util::Status Enter(const std::string& call, State expected) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void Feed();
  void NotifyGlOutputs();

  const std::shared_ptr<EventLog> events_;
  const int image_width_, image_height_;
  std::vector<uint8_t> pixels_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable fed_;
  State state_ = Created;
  std::map<std::string, util::Status> failures_;
  // Written only while not started; the feeder reads them.
  std::vector<ImuOutput> imu_outputs_;
  std::vector<ImageOutput> image_outputs_;
  std::vector<GlTextureOutput> gl_outputs_;
  bool feeding_ = false;
  std::thread feeder_;
  int images_fed_ = 0;
  int64_t feed_time_ns_ = 0;
  bool auto_gl_frames_ = false;
  int64_t gl_timestamp_ns_ = 0;
  bool gl_has_metadata_ = false;
};

struct SessionHarnessOptions {
  int tracking_width = 160, tracking_height = 120;
  int color_width = 640, color_height = 480;
  double color_f = 500.0;
};

struct SessionHarness {
  explicit SessionHarness(const SessionHarnessOptions& options = {});
  ~SessionHarness();

  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<SentMessages> sent = std::make_shared<SentMessages>();
  std::shared_ptr<const calibration_provider::CalibrationProvider> provider;
  std::unique_ptr<Session> session;
  // Owned by the session.
  perception::testing::FakeMotionTracking* fake = nullptr;
  ScriptedDataSource* source = nullptr;
  PointCloudCacheInterface* cache = nullptr;
  perception::PlaneManagerInterface* planes = nullptr;
  PointManagerInterface* points = nullptr;
  ViewManagerInterface* view = nullptr;
};

// The API counts of the last pause event among `sent` (those above zero), by API number.
std::map<int, int> ApiCounts(const std::vector<logs::proto::vr::veltro::VeltroLog>& sent);

// A detected plane facing up in the engine's world, centred at `centre`, a square of side
// `extent`, its boundary a regular polygon of `vertices` corners inscribed in it.
engine_data::EstimatedPlane DetectedPlane(int32_t id, double t_s, const Eigen::Vector3d& centre,
                                          double extent, int vertices = 4);
engine_data::EstimatedPlanes DetectedPlanes(const std::vector<engine_data::EstimatedPlane>& list);

// The colour camera 1 and tracking camera 0 (pinhole, principal point at the image centre), the
// IMU, and the device frame, for the harness's sizes.
brenvik::QuarloCalibrationConfig<double> HarnessCalibration(const SessionHarnessOptions& options);

}  // namespace testing
}  // namespace core
}  // namespace kx

#endif  // KX_CORE_TESTING_SESSION_HARNESS_H_
