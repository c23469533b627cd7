/*
 * Builds a real Session around a fake motion tracking engine and a scripted data source, and
 * records what the session does to them. Wrapped components write their calls and destruction to
 * one shared event log, while analytics messages collect in a second shared list. Once started,
 * the data source runs a feeder thread that pushes IMU samples, grey images and optional GL frames
 * to the registered outputs. Its mutex guards the script, state and counters, but is released
 * around output callbacks, which may call back into the source. Tests steer and inspect the parts
 * through raw pointers that stay valid only while the session lives.
 */
#include "kx/core/testing/session_harness.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/engine_data/image2.h"
#include "kx/analytics/analytics_logger.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace kx {
namespace core {
namespace testing {
namespace {

using infrastructure::CameraId;
using logs::proto::vr::veltro::VeltroLog;

// About 30 frames per second in feed time. Real time runs differently, since the feeder waits only
// about 5 ms between frames.
constexpr int64_t kFramePeriodNs = 33333333;

const char* StateName(int32_t state) {
  switch (state) {
    case ScriptedDataSource::Initialized:
      return "Initialized";
    case ScriptedDataSource::Started:
      return "Started";
    default:
      return "Created";
  }
}

// The message list is shared with the harness, so messages stay readable after the session has
// destroyed its collector and this logger.
class RecordingLogger : public analytics::AnalyticsLoggerInterface {
 public:
  explicit RecordingLogger(std::shared_ptr<SentMessages> sent) : sent_(std::move(sent)) {}
  void Log(VeltroLog message) override { sent_->Add(std::move(message)); }

 private:
  std::shared_ptr<SentMessages> sent_;
};

// Lets a GL frame carry a metadata object while the native pointer inside it is null.
class NoMetadata : public infrastructure::NativeMetadataContainerInterface {
 public:
  const ACameraMetadata* GetNativeMetadata() const override { return nullptr; }
};

// A real component that reports its destruction.
template <typename T>
class Logged : public T {
 public:
  // The remaining arguments go to the wrapped component's constructor unchanged, so wrapping does
  // not alter how it is built.
  template <typename... Args>
  Logged(std::shared_ptr<EventLog> events, std::string name, Args&&... args)
      : T(std::forward<Args>(args)...), events_(std::move(events)), name_(std::move(name)) {}
  // This body runs before the destructor of T, so the entry marks the start of the component's
  // teardown. The sequence of such entries shows the order in which the session lets its parts go.
  ~Logged() override { events_->Add("~" + name_); }

 protected:
  void Event(const std::string& event) { events_->Add(event); }

 private:
  std::shared_ptr<EventLog> events_;
  std::string name_;
};

// Each override logs before it forwards, so the log keeps the order in which calls began, and the
// fake still does its own work.
class LoggedEngine : public Logged<perception::testing::FakeMotionTracking> {
 public:
  using Logged::Logged;
  void WaitUntilIdle() override {
    Event("WaitUntilIdle");
    FakeMotionTracking::WaitUntilIdle();
  }
  void ResetVio() override {
    Event("ResetVio");
    FakeMotionTracking::ResetVio();
  }
  void ResetScheduledQueues() override {
    Event("ResetScheduledQueues");
    FakeMotionTracking::ResetScheduledQueues();
  }
  void SetPlaneDetectionEnabled(bool enabled) override {
    Event(std::string("SetPlaneDetectionEnabled ") + (enabled ? "1" : "0"));
    FakeMotionTracking::SetPlaneDetectionEnabled(enabled);
  }
};

// The timeout is part of the event text, so a test can check the value as well as the call; 66 is
// logged as \"SetTimeout 66\".
class LoggedFrameSync : public Logged<FrameSync> {
 public:
  using Logged::Logged;
  void SetTimeout(int64_t timeout_duration_ms) override {
    Event("SetTimeout " + std::to_string(timeout_duration_ms));
    FrameSync::SetTimeout(timeout_duration_ms);
  }
};

class LoggedLighting : public Logged<perception::LightingEstimation> {
 public:
  using Logged::Logged;
  void SetEnabled(bool enabled) override {
    Event(std::string("SetLightingEnabled ") + (enabled ? "1" : "0"));
    LightingEstimation::SetEnabled(enabled);
  }
};

class LoggedCache : public Logged<PointCloudCache> {
 public:
  using Logged::Logged;
  void Clear() override {
    Event("ClearPointCloud");
    PointCloudCache::Clear();
  }
};

// Equal focal lengths, the principal point at the image centre and no distortion. A 640 by 480
// image with f = 500 gives the parameters 500, 500, 320, 240, 0, 0, 0.
std::unique_ptr<camera_models::CameraModel<double>> Pinhole(int width, int height, double f) {
  Eigen::VectorXd params(7);
  params << f, f, width / 2.0, height / 2.0, 0, 0, 0;
  return camera_models::CameraModelFactory<double>().BuildCameraModel(
      "calibu_fu_fv_u0_v0_k1_k2_k3", params, width, height);
}

}  // namespace

void EventLog::Add(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
}

// Returns the events and empties the log in one locked step, so an event added concurrently lands
// either in this result or in the next one.
std::vector<std::string> EventLog::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(events_, {});
}

// Leaves the log as it is, so a later Take still returns these events.
std::vector<std::string> EventLog::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void SentMessages::Add(VeltroLog message) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(std::move(message));
}

std::vector<VeltroLog> SentMessages::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(messages_, {});
}

// The buffer has one full-size luma plane and half as many chroma bytes, hence the factor 3 / 2:
// 640 by 480 needs 460800 bytes. The value 128 everywhere is a uniform mid grey.
ScriptedDataSource::ScriptedDataSource(std::shared_ptr<EventLog> events, int image_width,
                                       int image_height)
    : events_(std::move(events)),
      image_width_(image_width),
      image_height_(image_height),
      pixels_(static_cast<size_t>(image_width) * image_height * 3 / 2, 128) {}

ScriptedDataSource::~ScriptedDataSource() {
  {
    // The flag changes under the lock so that the feeder cannot miss it between testing its
    // condition and going to sleep. The lock is dropped before the join because the feeder needs
    // it to finish.
    std::lock_guard<std::mutex> lock(mutex_);
    feeding_ = false;
  }
  wake_.notify_all();
  // Not joinable if the source was never started, or if Stop has already taken the thread.
  if (feeder_.joinable()) feeder_.join();
  events_->Add("~DataSource");
}

// The key is either a whole call with its arguments, such as \"SetImageOutput 0\", or the bare
// name, which covers all arguments. The failure repeats on each matching call until Succeed is
// given the same key.
void ScriptedDataSource::Fail(const std::string& call, util::Status status) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_[call] = std::move(status);
}

void ScriptedDataSource::Succeed(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.erase(call);
}

ScriptedDataSource::State ScriptedDataSource::state() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

int ScriptedDataSource::images_fed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return images_fed_;
}

// Counts images over all starts, since stopping does not reset the counter. There is no timeout,
// so the source must be running, or the count already reached, for this to return.
void ScriptedDataSource::WaitForImages(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  fed_.wait(lock, [&] { return images_fed_ >= count; });
}

// Common entry of the scripted calls; the caller must hold the mutex. The call is logged even when
// it fails, and a scripted failure takes precedence over the state check.
util::Status ScriptedDataSource::Enter(const std::string& call, State expected) {
  events_->Add(call);
  auto failure = failures_.find(call);
  // Falls back to the text before the first space: \"SetGlTexture 1 7\" is tried whole, then as
  // \"SetGlTexture\". A call without arguments simply looks up the same key again.
  if (failure == failures_.end()) failure = failures_.find(call.substr(0, call.find(' ')));
  if (failure != failures_.end()) return failure->second;
  if (state_ == expected) return util::OkStatus();
  return util::FailedPreconditionError(std::string("expected_state=") + StateName(expected) +
                                       " state=" + StateName(state_));
}

util::StatusOr<infrastructure::DataSourceInfo> ScriptedDataSource::GetDataSourceInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  util::Status status = Enter("GetDataSourceInfo", Initialized);
  if (!status.ok()) return status;
  infrastructure::DataSourceInfo info;
  info.has_imu = info.has_cameras = true;
  info.cameras = {CameraId::MotionTrackingMono, CameraId::ColorRearFacing};
  return info;
}

util::Status ScriptedDataSource::SetImuOutput(const ImuOutput& output) {
  std::lock_guard<std::mutex> lock(mutex_);
  util::Status status = Enter("SetImuOutput", Initialized);
  // Outputs accumulate and are kept across Stop and Start, so registering again after a pause adds
  // another receiver.
  if (status.ok()) imu_outputs_.push_back(output);
  return status;
}

util::Status ScriptedDataSource::SetFeatureOutput(const FeatureOutput&) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The call is logged and checked, but the output is not kept, as the feeder produces no
  // features.
  return Enter("SetFeatureOutput", Initialized);
}

util::Status ScriptedDataSource::SetImageOutput(CameraId camera, const ImageOutput& output) {
  std::lock_guard<std::mutex> lock(mutex_);
  util::Status status = Enter("SetImageOutput " + std::to_string(static_cast<int>(camera)),
                              Initialized);
  if (status.ok()) image_outputs_.push_back(output);
  return status;
}

util::Status ScriptedDataSource::SetGlTextureOutput(CameraId camera,
                                                    const GlTextureOutput& output) {
  std::lock_guard<std::mutex> lock(mutex_);
  util::Status status = Enter("SetGlTextureOutput " + std::to_string(static_cast<int>(camera)),
                              Initialized);
  if (status.ok()) gl_outputs_.push_back(output);
  return status;
}

util::Status ScriptedDataSource::SetBatchImuOutput(const BatchImuOutput&) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Enter("SetBatchImuOutput", Initialized);
}

util::StatusOr<infrastructure::GlTextureInfo> ScriptedDataSource::SetGlTexture(
    CameraId camera, uint32_t texture_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  util::Status status = Enter("SetGlTexture " + std::to_string(static_cast<int>(camera)) + " " +
                                  std::to_string(texture_name),
                              Started);
  if (!status.ok()) return status;
  return infrastructure::GlTextureInfo{0x8D65, 640, 480};
}

util::Status ScriptedDataSource::UpdateGlTexture(CameraId camera,
                                                 infrastructure::GlTextureFrame* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  util::Status status = Enter("UpdateGlTexture", Started);
  // A null destination is accepted: the call still reports success and writes nothing.
  if (!status.ok() || out == nullptr) return status;
  out->timestamp_ns = gl_timestamp_ns_;
  out->has_metadata = gl_has_metadata_;
  if (gl_has_metadata_) out->metadata = std::make_unique<NoMetadata>();
  return util::OkStatus();
}

util::Status ScriptedDataSource::Initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  util::Status status = Enter("Initialize", Created);
  if (status.ok()) state_ = Initialized;
  return status;
}

util::Status ScriptedDataSource::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  util::Status status = Enter("Start", Initialized);
  if (!status.ok()) return status;
  state_ = Started;
  feeding_ = true;
  // The new thread blocks on the mutex until Start returns, so it begins with the state and flag
  // already set.
  feeder_ = std::thread([this] { Feed(); });
  return util::OkStatus();
}

// Returns once the feeder has ended, so no feeder callback runs afterwards and Start may be called
// again. It must not be called from an output, because the feeder would then wait for itself.
util::Status ScriptedDataSource::Stop() {
  std::thread feeder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    util::Status status = Enter("Stop", Started);
    if (!status.ok()) return status;
    state_ = Initialized;
    feeding_ = false;
    // Moved out under the lock and joined outside it, since the feeder has to take the mutex again
    // before it can leave its loop.
    feeder = std::move(feeder_);
  }
  wake_.notify_all();
  feeder.join();
  return util::OkStatus();
}

// Stores the frame before notifying, so an output that reacts by calling UpdateGlTexture reads the
// new timestamp. While automatic GL frames are on, the feeder overwrites these values.
void ScriptedDataSource::PublishGlFrame(int64_t timestamp_ns, bool with_metadata) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gl_timestamp_ns_ = timestamp_ns;
    gl_has_metadata_ = with_metadata;
  }
  NotifyGlOutputs();
}

void ScriptedDataSource::NotifyGlOutputs() {
  std::vector<GlTextureOutput> outputs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Calls go through a copy, because an output may call UpdateGlTexture, which takes the same
    // mutex.
    outputs = gl_outputs_;
  }
  for (const auto& output : outputs) output(CameraId::ColorRearFacing);
}

void ScriptedDataSource::Feed() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (feeding_) {
    // Feed time carries on from the last frame after a restart, so timestamps keep increasing
    // across a pause.
    feed_time_ns_ += kFramePeriodNs;
    const int64_t t_ns = feed_time_ns_;
    const bool gl = auto_gl_frames_;
    if (gl) {
      gl_timestamp_ns_ = t_ns;
      gl_has_metadata_ = true;
    }
    // The outputs are not changed while started.
    const std::vector<ImageOutput>& images = image_outputs_;
    const std::vector<ImuOutput>& imus = imu_outputs_;
    // Outputs run unlocked so that they can call back into the source, and so that Stop can set
    // its flag meanwhile. A frame already begun is still delivered in full.
    lock.unlock();
    for (int i = 0; i < 6; ++i) {
      engine_data::ImuMeasurement sample;
      // Six evenly spaced samples cover the period before the image. For t_ns = 33333333 they fall
      // at 0, 5555555, 11111111, 16666666, 22222222 and 27777777 ns, converted to seconds. The
      // next frame's first sample falls on this image's time, so there is no gap or duplicate.
      sample.timestamp = (t_ns - kFramePeriodNs + i * kFramePeriodNs / 6) * 1e-9;
      for (const auto& output : imus) output(sample);
    }
    QuarloHalImage header = {};
    header.format = FORMAT_YUV420_SP;
    header.width = image_width_;
    header.height = image_height_;
    header.stride = image_width_;
    // All images point at the one buffer, which is filled at construction and never rewritten;
    // only their timestamps differ.
    header.data = pixels_.data();
    header.timestamp_ns = t_ns;
    auto image = std::make_shared<const engine_data::Image2>(header, nullptr);
    for (const auto& output : images) output(image);
    if (gl) NotifyGlOutputs();
    lock.lock();
    // Counted after the outputs have returned, so a thread released by WaitForImages can rely on
    // the frame having been delivered, its GL notification included.
    ++images_fed_;
    fed_.notify_all();
    // Pacing only: Stop wakes the feeder at once.
    wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return !feeding_; });
  }
}

engine_data::EstimatedPlane DetectedPlane(int32_t id, double t_s, const Eigen::Vector3d& centre,
                                          double extent, int vertices) {
  engine_data::EstimatedPlane plane;
  plane.plane_id = id;
  plane.timestamp = t_s;
  // The quaternion has its scalar part last, so this is no rotation, and the plane's axes are
  // those of its parent frame.
  plane.plane_pose = geometry_toolbox::TypedTransformation<double>(Eigen::Vector4d(0, 0, 0, 1), centre);
  const double rect[5] = {0, 0, extent, extent, 0};
  std::copy(rect, rect + 5, plane.P_boundary_rectangle);
  for (int v = 0; v < vertices; ++v) {
    // Spaces the vertices evenly on a circle of radius extent / 2 around the plane's origin. With
    // extent 2 and 4 vertices they are, up to rounding, (1, 0), (0, 1), (-1, 0) and (0, -1); with
    // 0 vertices the polygon stays empty.
    const double a = 2 * M_PI * v / vertices;
    plane.P_boundary_polygon.emplace_back(0.5 * extent * std::cos(a), 0.5 * extent * std::sin(a));
  }
  plane.has_current_pose = true;
  return plane;
}

std::map<int, int> ApiCounts(const std::vector<VeltroLog>& sent) {
  std::map<int, int> counts;
  for (const auto& m : sent) {
    if (!m.has_session_pause_event()) continue;
    // Each pause event replaces what came before, so the last one in the list wins. Pauses
    // reporting {a: 2} and then {b: 1} give {b: 1}, and a list without a pause gives an empty map.
    counts.clear();
    for (const auto& stat : m.session_pause_event().api_stat()) {
      // Unused calls are left out, so tests can compare against a map of just the expected ones.
      if (stat.usage_count() > 0) counts[stat.api_name()] = static_cast<int>(stat.usage_count());
    }
  }
  return counts;
}

engine_data::EstimatedPlanes DetectedPlanes(const std::vector<engine_data::EstimatedPlane>& list) {
  engine_data::EstimatedPlanes planes;
  planes.status = 2;
  planes.planes.assign(list.begin(), list.end());
  return planes;
}

brenvik::QuarloCalibrationConfig<double> HarnessCalibration(const SessionHarnessOptions& options) {
  brenvik::QuarloCalibrationConfig<double> config;
  config.id_to_camera[0] = Pinhole(options.tracking_width, options.tracking_height, 150.0);
  config.id_to_camera[1] = Pinhole(options.color_width, options.color_height, options.color_f);
  const geometry_toolbox::TypedTransformation<double> identity;
  // Both cameras look along the device's -z with y down: half a turn about x.
  const geometry_toolbox::TypedTransformation<double> imu_T_camera(Eigen::Vector4d(1, 0, 0, 0),
                                                                   Eigen::Vector3d(0.01, 0.02, 0));
  config.a_T_b_map[100].emplace(40, identity);
  // Ids 0 and 1 match the camera models above. Both cameras get the same pose, so there is no
  // offset between the tracking and the colour view.
  config.a_T_b_map[100].emplace(0, imu_T_camera);
  config.a_T_b_map[100].emplace(1, imu_T_camera);
  return config;
}

SessionHarness::SessionHarness(const SessionHarnessOptions& options) {
  auto calibration_provider =
      std::make_shared<calibration_provider::CalibrationProvider>("", HarnessCalibration(options));
  CHECK(calibration_provider->IsValid());
  provider = calibration_provider;

  auto collector = std::make_unique<Logged<analytics::AnalyticsCollector>>(
      events, "Collector", std::make_unique<RecordingLogger>(sent), "1.0", "com.example.app");
  auto data_source = std::make_unique<ScriptedDataSource>(events, options.tracking_width,
                                                          options.tracking_height);
  // Taken before the pointer is moved into the session; the other raw pointers below are kept the
  // same way.
  source = data_source.get();
  auto extractor = std::make_unique<Logged<perception::CpuFeatureExtractor>>(
      events, "FeatureExtractor", perception::CpuFeatureExtractor::Config{4, 800, 90000000, true, true},
      provider->GetCameraModel(0));
  auto frame_sync = std::make_unique<LoggedFrameSync>(events, "FrameSync", 66);
  auto engine = std::make_unique<LoggedEngine>(events, "MotionTracking");
  fake = engine.get();
  // The anchor manager, point cloud cache and plane manager get raw pointers to the engine, the
  // last two also to the collector. The session takes ownership of all of them, so its teardown
  // order matters, and the \"~\" events show it.
  auto anchors = std::make_unique<Logged<perception::AnchorManager>>(events, "AnchorManager", fake);
  auto point_cloud_cache = std::make_unique<LoggedCache>(
      events, "PointCloudCache", fake,
      provider->GetExtrinsics(brenvik::kIMUID0, brenvik::kCameraIDMotionTrackingPrimary),
      collector.get());
  cache = point_cloud_cache.get();
  auto view_manager = std::make_unique<Logged<ViewManager>>(events, "ViewManager", *provider);
  view = view_manager.get();
  auto plane_manager = std::make_unique<Logged<perception::PlaneManager>>(events, "PlaneManager",
                                                                          fake, collector.get());
  planes = plane_manager.get();
  auto point_manager = std::make_unique<Logged<PointManager>>(events, "PointManager");
  points = point_manager.get();
  auto lighting = std::make_unique<LoggedLighting>(events, "Lighting");
  auto checks = std::make_unique<Logged<AndroidPlatformChecks>>(events, "PlatformChecks");
  session = std::make_unique<Session>(
      std::move(collector), std::move(data_source), std::move(extractor), std::move(frame_sync),
      std::move(engine), std::move(anchors), std::move(point_cloud_cache), std::move(view_manager),
      std::move(plane_manager), std::move(point_manager), std::move(lighting), std::move(checks),
      provider);
  session->SetDisplayGeometry(0, options.color_width, options.color_height);
  // Discards what construction and the display geometry call logged, so each test starts with
  // empty records.
  events->Take();
  sent->Take();
}

// Ends the session while the event log and message list are still there to be written to, whatever
// the order of the members. This also destroys the data source, which joins its feeder.
SessionHarness::~SessionHarness() { session.reset(); }

}  // namespace testing
}  // namespace core
}  // namespace kx
