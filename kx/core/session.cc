/*
 * Joins the camera and sensor source, motion tracking and the managers of planes, points and
 * anchors into one session that fills a frame per update. The first Resume connects the source's
 * image and IMU outputs to their consumers and starts it; Update then waits for a camera image,
 * latches it into the GL texture and gathers light, pose, planes, anchors and points for it. A
 * texture name must be set and the session resumed before Update succeeds. mutex_ guards the
 * state, configuration, texture name and last frame. Queries on older frames are refused where the
 * answer would come from current data.
 */
#include "kx/core/session.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "base/logging/logging.h"
#include "kx/core/hit_test.h"
#include "kx/core/kx_status.h"
#include "kx/core/pose_conversions.h"
#include "logs/proto/vr/veltro/veltro_log.pb.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"

namespace kx {
namespace core {
namespace {

using infrastructure::CameraId;
using logs::proto::vr::veltro::VeltroLogEnum;

// Copied into a frame when there is no estimate for its time.
const KxLightEstimate_ kDefaultLightEstimate{};

// Copies the bit pattern instead of converting the value, so a float survives storage in an
// integer word: 1.0f becomes 0x3F800000, not 1. memcpy avoids the aliasing problem of a pointer
// cast.
template <typename T>
uint32_t Bits(T value) {
  static_assert(sizeof(T) == sizeof(uint32_t), "32-bit fields only");
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

analytics::ConfigModes Modes(const KxConfig_& config) {
  return {static_cast<int32_t>(config.light_estimation_mode),
          static_cast<int32_t>(config.plane_finding_mode), static_cast<int32_t>(config.update_mode)};
}

}  // namespace

Session::Session(
    std::unique_ptr<analytics::AnalyticsCollectorInterface> analytics_collector,
    std::unique_ptr<infrastructure::DataSourceInterface> data_source,
    std::unique_ptr<perception::FeatureExtractorInterface> feature_extractor,
    std::unique_ptr<FrameSyncInterface> frame_sync,
    std::unique_ptr<perception::MotionTrackingInterface> motion_tracking,
    std::unique_ptr<perception::AnchorManagerInterface> anchor_manager,
    std::unique_ptr<PointCloudCacheInterface> point_cloud_cache,
    std::unique_ptr<ViewManagerInterface> view_manager,
    std::unique_ptr<perception::PlaneManagerInterface> plane_manager,
    std::unique_ptr<PointManagerInterface> point_manager,
    std::unique_ptr<perception::LightingEstimationInterface> lighting_estimation,
    std::unique_ptr<PlatformChecksInterface> platform_checks,
    std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider)
    : analytics_collector_(std::move(analytics_collector)),
      data_source_(std::move(data_source)),
      feature_extractor_(std::move(feature_extractor)),
      frame_sync_(std::move(frame_sync)),
      anchor_manager_(std::move(anchor_manager)),
      motion_tracking_(std::move(motion_tracking)),
      point_cloud_cache_(std::move(point_cloud_cache)),
      view_manager_(std::move(view_manager)),
      plane_manager_(std::move(plane_manager)),
      point_manager_(std::move(point_manager)),
      lighting_estimation_(std::move(lighting_estimation)),
      platform_checks_(std::move(platform_checks)),
      calibration_provider_(std::move(calibration_provider)),
      camera_(MakeRefCounted<KxCamera_>()) {
  // One camera object serves the whole session. Update overwrites its pose and state in place, so
  // references handed out earlier see the new values too.
  camera_->tracking_state = KX_TRACKING_STATE_PAUSED;
  // The callback keeps a plain pointer, so the cache has to outlive motion tracking. The
  // destructor therefore resets motion_tracking_ before point_cloud_cache_.
  PointCloudCacheInterface* cache = point_cloud_cache_.get();
  motion_tracking_->AddPointCloudCallback(
      [cache](const std::shared_ptr<const engine_data::PointCloud>& cloud) {
        cache->Update(cloud);
      });
}

// Tears down in an explicit order: the source is stopped first, then its consumers go, then the
// held frame data, then the managers. Changing the order can leave a component calling into one
// that is already gone. The result of Stop is dropped because a destructor has no way to report
// it.
Session::~Session() {
  // The application may hold the camera beyond the session; this tells it that no more tracking
  // will come.
  camera_->tracking_state = KX_TRACKING_STATE_STOPPED;
  (void)data_source_->Stop();
  feature_extractor_.reset();
  motion_tracking_.reset();
  {
    // Dropping the metadata and the last frame here releases their references to trackables and
    // anchors while the managers still exist.
    absl::MutexLock lock(&mutex_);
    last_image_metadata_.reset();
    last_frame_ = KxFrame_();
  }
  camera_.reset();
  calibration_provider_.reset();
  platform_checks_.reset();
  lighting_estimation_.reset();
  point_manager_.reset();
  plane_manager_.reset();
  view_manager_.reset();
  point_cloud_cache_.reset();
  anchor_manager_.reset();
  frame_sync_.reset();
  data_source_.reset();
  analytics_collector_.reset();
}

// Waits for mutex_, which Update holds even while it waits for a camera image, so this call can
// block for as long as that does.
int32_t Session::state() {
  absl::MutexLock lock(&mutex_);
  return state_;
}

// The caller becomes the owner of the new object, as with CreatePose and CreateFrame.
void Session::CreateConfig(KxConfig_** out_config) {
  CHECK(out_config);
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_CONFIG_CREATE);
  *out_config = new KxConfig_();
}

void Session::CreatePose(const float* raw, KxPose_** out_pose) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_POSE_CREATE);
  *out_pose = new KxPose_();
  **out_pose = PoseFromFloatArray7(raw);
}

void Session::CreateFrame(KxFrame_** out_frame) {
  CHECK(out_frame);
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_FRAME_CREATE);
  *out_frame = new KxFrame_();
}

// Accepts every configuration without reading it. It takes no lock, which lets Configure call it
// with mutex_ held; that also means one Configure records two API calls.
util::Status Session::CheckSupported(const KxConfig_& /*config*/) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_CHECK_SUPPORTED);
  return util::OkStatus();
}

// Only stores the configuration; the components see it when Resume runs ApplyConfig. As Resume
// returns early on a running session, a change made while running takes effect after the next
// Pause and Resume. A rejected configuration leaves the stored one in place.
util::Status Session::Configure(const KxConfig_& config) {
  absl::MutexLock lock(&mutex_);
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_CONFIGURE);
  if (!CheckSupported(config).ok()) {
    const util::Status status =
        MakeStatusError(KX_ERROR_UNSUPPORTED_CONFIGURATION, UTIL_LOC, "");
    analytics_collector_->RecordConfigure(ToKxStatus(status), Modes(config));
    return status;
  }
  config_ = config;
  analytics_collector_->RecordConfigure(KX_SUCCESS, Modes(config));
  return util::OkStatus();
}

// Pushes config_ into the components; the caller holds mutex_. A mode value that matches no case
// leaves that component as it was.
void Session::ApplyConfig() {
  switch (config_.update_mode) {
    // The timeout goes to the object whose WaitForFrame gates Update. When that wait yields no
    // image, Update repeats the last frame.
    case KX_UPDATE_MODE_LATEST_CAMERA_IMAGE:
      frame_sync_->SetTimeout(0);
      break;
    case KX_UPDATE_MODE_BLOCKING:
      frame_sync_->SetTimeout(66);
      break;
    default:
      break;
  }
  if (config_.plane_finding_mode == KX_PLANE_FINDING_MODE_ENABLED) {
    motion_tracking_->SetPlaneDetectionEnabled(true);
  } else if (config_.plane_finding_mode == KX_PLANE_FINDING_MODE_DISABLED) {
    motion_tracking_->SetPlaneDetectionEnabled(false);
  }
  if (config_.light_estimation_mode == KX_LIGHT_ESTIMATION_MODE_AMBIENT_INTENSITY) {
    lighting_estimation_->SetEnabled(true);
  } else if (config_.light_estimation_mode == KX_LIGHT_ESTIMATION_MODE_DISABLED) {
    lighting_estimation_->SetEnabled(false);
  }
}

// Runs the connection steps in order and remembers in wiring_steps_done_ how many have succeeded,
// so a retry continues at the failed step instead of repeating earlier ones. If the IMU step,
// index 3, fails, the next Resume runs steps 3, 4 and 5 and does not initialize the source again.
// The caller holds mutex_.
util::Status Session::WireDataFlow() {
  // The texture callback is stored by the data source and outlives this call, so it captures this
  // pointer by value. The step lambdas run before the function returns and may capture by
  // reference.
  FrameSyncInterface* frame_sync = frame_sync_.get();
  struct Step {
    // Recorded when the step fails. The step that carries 0 returns OK unconditionally, so its
    // value is never recorded.
    int32_t failure_event;
    std::function<util::Status()> run;
  };
  const Step steps[] = {
      {VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_INIT, [&] { return data_source_->Initialize(); }},
      {0,
       [&] {
         // The extractor's output is connected before the next step feeds it images, so its
         // features have somewhere to go from the first image on.
         feature_extractor_->SetFeatureOutput(motion_tracking_->RegisterFeaturesInput());
         return util::OkStatus();
       }},
      {VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_SET_IMAGE_OUTPUT,
       [&] {
         return data_source_->SetImageOutput(CameraId::MotionTrackingMono,
                                             feature_extractor_->GetImageInput());
       }},
      {VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_SET_IMU_OUTPUT,
       [&] { return data_source_->SetImuOutput(motion_tracking_->RegisterImuInput()); }},
      {VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_SET_IMAGE_OUTPUT,
       [&] {
         // The same camera also feeds light estimation. A failure here is recorded with the same
         // event as that of the extractor's image output.
         return data_source_->SetImageOutput(CameraId::MotionTrackingMono,
                                             lighting_estimation_->GetImageInput());
       }},
      {VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_SET_GL_TEXTURE,
       [&] {
         return data_source_->SetGlTextureOutput(
             CameraId::ColorRearFacing, [frame_sync](CameraId camera_id) {
               CHECK(static_cast<int>(camera_id) == static_cast<int>(CameraId::ColorRearFacing));
               // Signals the object on which Update waits for a new image.
               frame_sync->NotifyFrameAvailable();
             });
       }},
  };
  constexpr int32_t kNumSteps = sizeof(steps) / sizeof(steps[0]);
  for (; wiring_steps_done_ < kNumSteps; ++wiring_steps_done_) {
    const Step& step = steps[wiring_steps_done_];
    util::Status status = step.run();
    if (!status.ok()) {
      // Returning from the loop body skips the increment, so the counter still points at this step
      // for the retry.
      analytics_collector_->RecordResume(step.failure_event);
      return status;
    }
  }
  return util::OkStatus();
}

// Brings the session to state 2. A failure leaves state_ unchanged, so the application can call
// again: if the wiring succeeded but Start failed, the next call from state 0 finds no steps left
// and goes on to Start.
util::Status Session::Resume() {
  absl::MutexLock lock(&mutex_);
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_RESUME);
  if (state_ == 2) return util::OkStatus();
  if (state_ == 0) {
    util::Status wired = WireDataFlow();
    if (!wired.ok()) return wired;
  } else {
    // Motion tracking has to be idle before its state is reset, or work still under way from the
    // previous run could mix with the new start.
    motion_tracking_->WaitUntilIdle();
    motion_tracking_->ResetVio();
  }
  // The configuration is applied and old point clouds are dropped before Start, so the new run's
  // data meets the chosen modes and an empty cache.
  ApplyConfig();
  point_cloud_cache_->Clear();
  util::Status started = data_source_->Start();
  if (!started.ok()) {
    analytics_collector_->RecordResume(VeltroLogEnum::RESUME_FAIL_DATA_SOURCE_START);
    // A missing camera permission gets an error code of its own, which the application can act on;
    // other failures pass through unchanged.
    if (started.CanonicalCode() == util::error::PERMISSION_DENIED) {
      return MakeStatusError(KX_ERROR_CAMERA_PERMISSION_NOT_GRANTED, UTIL_LOC, "");
    }
    return started;
  }
  state_ = 2;
  analytics_collector_->RecordResume(VeltroLogEnum::RESUME_SUCCESS);
  return util::OkStatus();
}

// Stops the source and marks the camera paused. Pausing a paused session succeeds without touching
// the components. If Stop fails, state_ and the camera stay as they were.
util::Status Session::Pause() {
  absl::MutexLock lock(&mutex_);
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_PAUSE);
  if (state_ == 1) {
    analytics_collector_->RecordPause(VeltroLogEnum::PAUSE_SUCCESS);
    return util::OkStatus();
  }
  // Makes the next successful pass through Update attach the texture again. Clearing the flag
  // before Stop means this holds even if Stop fails.
  texture_attached_ = false;
  util::Status stopped = data_source_->Stop();
  if (!stopped.ok()) {
    analytics_collector_->RecordPause(VeltroLogEnum::PAUSE_FAIL_DATA_SOURCE_STOP);
    return stopped;
  }
  // Comes after Stop, so that the source does not refill the queues while they are being emptied.
  motion_tracking_->ResetScheduledQueues();
  camera_->tracking_state = KX_TRACKING_STATE_PAUSED;
  state_ = 1;
  analytics_collector_->RecordPause(VeltroLogEnum::PAUSE_SUCCESS);
  return util::OkStatus();
}

void Session::SetDisplayGeometry(int32_t rotation, int32_t width, int32_t height) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_SET_DISPLAY_GEOMETRY);
  view_manager_->SetDisplayGeometry(rotation, static_cast<float>(width),
                                    static_cast<float>(height));
}

// Only remembers the name; Update attaches it, on its first pass and again after a Pause. A
// separate flag records that a name was set, so no value of the name, not even 0, has to mean
// "unset".
void Session::SetCameraTextureName(uint32_t texture) {
  absl::MutexLock lock(&mutex_);
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_SET_CAMERA_TEXTURE_NAME);
  texture_name_set_ = true;
  texture_name_ = texture;
}

void Session::ReportEngineType(absl::string_view engine_type, absl::string_view engine_version) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_REPORT_ENGINE_TYPE);
  analytics_collector_->ReportEngineType(engine_type, engine_version);
}

// Gives the caller a copy of the last frame, with references of its own to the trackables and
// anchors. UpdateFrame is applied to the copy, so last_frame_ itself does not change. The caller
// holds mutex_.
void Session::ReturnLastFrame(KxFrame_* frame) {
  *frame = last_frame_;
  view_manager_->UpdateFrame(frame);
}

// Fills *out_frame for the newest camera image, or repeats the last frame with an OK status when
// there is none. Every error return comes before the first write to the frame, so a failed call
// leaves it untouched. mutex_ is held throughout, including the wait.
util::Status Session::Update(KxFrame_* out_frame) {
  CHECK(out_frame);
  KxFrame_* const frame = out_frame;
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_UPDATE);
  absl::MutexLock lock(&mutex_);
  if (state_ != 2) {
    return MakeStatusError(KX_ERROR_SESSION_PAUSED, UTIL_LOC,
                           "Could not update frame, session is paused.");
  }
  if (!platform_checks_->HasGlContext()) {
    return MakeStatusError(KX_ERROR_MISSING_GL_CONTEXT, UTIL_LOC, "");
  }
  if (!texture_name_set_) {
    return MakeStatusError(KX_ERROR_TEXTURE_NOT_SET, UTIL_LOC,
                           "Could not update frame, texture name is not set yet.");
  }
  // Attached here because the GL context has just been checked. On failure the flag stays false
  // and the next Update tries again.
  if (!texture_attached_) {
    util::StatusOr<infrastructure::GlTextureInfo> attached =
        data_source_->SetGlTexture(CameraId::ColorRearFacing, texture_name_);
    if (!attached.ok()) return attached.status();
    texture_attached_ = true;
  }
  if (!frame_sync_->WaitForFrame()) {
    ReturnLastFrame(frame);
    return util::OkStatus();
  }
  infrastructure::GlTextureFrame gl_frame;
  util::Status latched = data_source_->UpdateGlTexture(CameraId::ColorRearFacing, &gl_frame);
  // UNAVAILABLE counts as "no new image yet" rather than as a failure; other errors go to the
  // caller.
  if (latched.CanonicalCode() == util::error::UNAVAILABLE) {
    ReturnLastFrame(frame);
    return util::OkStatus();
  }
  if (!latched.ok()) return latched;

  // The image's own time, not the time of the call, keys the light, pose and plane queries below,
  // so that they describe the same moment as the picture.
  const int64_t timestamp_ns = gl_frame.timestamp_ns;
  frame->timestamp_ns = timestamp_ns;
  perception::LightingInfo light;
  if (lighting_estimation_->GetLightingInfo(timestamp_ns, &light).ok()) {
    frame->light_estimate.state = KX_LIGHT_ESTIMATE_STATE_VALID;
    frame->light_estimate.pixel_intensity = light.pixel_intensity;
    frame->light_estimate.further_words[0] = Bits(light.reserved_int);
    frame->light_estimate.further_words[1] = Bits(light.reserved_float);
  } else {
    // The caller may reuse a frame, so the old estimate has to be overwritten when there is no new
    // one.
    frame->light_estimate = kDefaultLightEstimate;
  }

  // A new object per image: the application may still hold the previous metadata, which must keep
  // its contents.
  last_image_metadata_ = MakeRefCounted<KxImageMetadata_>();
  last_image_metadata_->container = std::move(gl_frame.metadata);

  geometry_toolbox::TypedTransformation<double> G_T_I;
  // When no pose is available, camera_->pose keeps its last value and only the state changes, so
  // readers must check the state before relying on the pose.
  if (motion_tracking_->GetDevicePose(timestamp_ns, &G_T_I).ok()) {
    view_manager_->CameraPoseFromDevicePose(PoseFromTransformation(G_T_I), &camera_->pose);
    camera_->tracking_state = KX_TRACKING_STATE_TRACKING;
  } else {
    camera_->tracking_state = KX_TRACKING_STATE_PAUSED;
  }
  analytics_collector_->RecordTrackingState(camera_->tracking_state);

  std::vector<perception::PlaneManagerInterface::PlaneRef> planes;
  plane_manager_->GetUpdatedPlanes(timestamp_ns, &planes);
  // Drops the references left from the frame's previous use but keeps the vector's storage for
  // this one.
  EmptyFromBack(&frame->updated_trackables);
  for (const auto& plane : planes) frame->updated_trackables.emplace_back(plane.get());

  view_manager_->UpdateFrame(frame);
  // From here on IsLatestFrame matches this image's timestamp and rejects frames of earlier ones.
  last_frame_ = *frame;

  std::vector<perception::AnchorManagerInterface::AnchorRef> updated =
      anchor_manager_->UpdateAnchors(camera_->tracking_state == KX_TRACKING_STATE_TRACKING);
  std::vector<RefPtr<KxAnchor_>> anchors(updated.begin(), updated.end());
  point_manager_->GetUpdatedPoints(&frame->updated_trackables);

  // Plain pointers suffice as keys because `anchors` holds references to these objects meanwhile.
  std::unordered_set<const KxAnchor_*> reported;
  for (const auto& anchor : anchors) reported.insert(anchor.get());
  for (const auto& plane : planes) {
    for (const RefPtr<KxAnchor_>& anchor : plane->anchors) {
      // The update must stay on the left of &&: in the other order an anchor already reported
      // would skip it. If A is reported and both A and B change with the plane, A is updated but
      // not listed again, and B is appended.
      if (plane_manager_->UpdateAnchorOnPlane(anchor) && reported.count(anchor.get()) == 0) {
        anchors.push_back(anchor);
      }
    }
  }
  frame->updated_anchors = std::move(anchors);
  analytics_collector_->SendUpdateAvailable();
  return util::OkStatus();
}

// Compares timestamps, so a copy or a repeated frame also counts as the latest. It takes mutex_,
// which is not reentrant: a caller that already holds the lock has to compare the timestamps
// itself, as AcquireImageMetadata does.
bool Session::IsLatestFrame(const KxFrame_* frame) {
  absl::MutexLock lock(&mutex_);
  return frame->timestamp_ns == last_frame_.timestamp_ns;
}

RefPtr<KxCamera_> Session::AcquireCamera() {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_FRAME_ACQUIRE_CAMERA);
  absl::MutexLock lock(&mutex_);
  return camera_;
}

// The view matrix is the inverse of the display-oriented camera pose: an unrotated pose at (0, 0,
// 2) gives a view translation of (0, 0, -2). Going through GetDisplayOrientedPose records a second
// API call.
void Session::GetViewMatrix(const KxCamera_* camera, float* dest_col_major_4x4) {
  CHECK(dest_col_major_4x4 != nullptr);
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_CAMERA_GET_VIEW_MATRIX);
  KxPose_ display_pose, view;
  GetDisplayOrientedPose(camera, &display_pose);
  InvertPose(display_pose, &view);
  PoseToMatrixColMajor4x4(view, dest_col_major_4x4);
}

void Session::GetDisplayOrientedPose(const KxCamera_* camera, KxPose_* out_pose) {
  CHECK(out_pose != nullptr);
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_CAMERA_GET_DISPLAY_ORIENTED_POSE);
  view_manager_->GetDisplayOrientedPose(camera->pose, out_pose);
}

// The projection comes from the view manager alone; `camera` is not read.
void Session::GetProjectionMatrix(const KxCamera_* /*camera*/, float near, float far,
                                  float* dest_col_major_4x4) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_CAMERA_GET_PROJECTION_MATRIX);
  view_manager_->GetProjectionMatrix(dest_col_major_4x4, near, far);
}

void Session::TransformDisplayUvCoords(const KxFrame_* frame, int32_t num_elements,
                                       const float* uvs_in, float* uvs_out) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_FRAME_TRANSFORM_DISPLAY_UV_COORDS);
  view_manager_->TransformDisplayUvCoords(frame, num_elements, uvs_in, uvs_out);
}

// Casts a ray through the pixel and collects hits on planes and on the point cloud, nearest first.
// The list is emptied at the start, so the early returns leave it empty. Must be called without
// mutex_, since AcquireCamera and IsLatestFrame lock it.
void Session::HitTest(const KxFrame_* frame, float pixel_x, float pixel_y,
                      KxHitResultList_* out_hit_result_list) {
  CHECK(out_hit_result_list != nullptr);
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_FRAME_HIT_TEST);
  std::vector<KxHitResult_>* hits = &out_hit_result_list->hit_results;
  EmptyFromBack(hits);
  RefPtr<KxCamera_> camera = AcquireCamera();
  if (camera->tracking_state != KX_TRACKING_STATE_TRACKING) {
    LOG(ERROR) << "FrameHitTest while not tracking. Returning empty list.";
    return;
  }
  if (!IsLatestFrame(frame)) {
    LOG(ERROR) << "FrameHitTest invoked on old frame, the previous state of the system is no "
                  "longer available. Returning empty list.";
    return;
  }
  float projection[16], view[16], view_projection[16];
  GetProjectionMatrix(camera.get(), kHitTestNear, kHitTestFar, projection);
  GetViewMatrix(camera.get(), view);
  // Computes projection * view in column-major order, where row r of column c sits at index 4 * c
  // + r. For c = 3, r = 0 the sum is projection[0] * view[12] + projection[4] * view[13] +
  // projection[8] * view[14] + projection[12] * view[15], stored at index 12.
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += projection[4 * k + r] * view[4 * c + k];
      view_projection[4 * c + r] = sum;
    }
  }
  const Ray ray = ScreenPointToWorldRay(pixel_x, pixel_y, view_manager_->display_width(),
                                        view_manager_->display_height(), view_projection);
  std::vector<perception::PlaneManagerInterface::PlaneRef> planes;
  plane_manager_->GetAllPlanes(&planes);
  HitTestPlanes(ray, planes, hits);
  util::StatusOr<RefPtr<KxPointCloud_>> cloud = point_cloud_cache_->AcquirePointCloud();
  // A missing point cloud is no error here: the plane hits are still returned.
  if (cloud.ok()) HitTestPointCloud(ray, *cloud.ValueOrDie(), point_manager_.get(), hits);
  // std::sort is not stable, so hits at equal distance may come in either order.
  std::sort(hits->begin(), hits->end(), [](const KxHitResult_& a, const KxHitResult_& b) {
    return a.distance < b.distance;
  });
}

// The cloud comes from the cache, not from the frame, so a request for an older frame is refused
// instead of answered with newer points.
util::StatusOr<RefPtr<KxPointCloud_>> Session::AcquirePointCloud(const KxFrame_* frame) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_FRAME_ACQUIRE_POINT_CLOUD);
  if (!IsLatestFrame(frame)) {
    return util::Status(MakeStatusError(KX_ERROR_DEADLINE_EXCEEDED, UTIL_LOC,
                                        "Point cloud only available on latest frame"));
  }
  return point_cloud_cache_->AcquirePointCloud();
}

util::StatusOr<RefPtr<KxImageMetadata_>> Session::AcquireImageMetadata(const KxFrame_* frame) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_FRAME_ACQUIRE_IMAGE_METADATA);
  absl::MutexLock lock(&mutex_);
  // Tested before the age of the frame, so a frame with timestamp 0 is told "not yet" rather than
  // "too late".
  if (frame->timestamp_ns == 0 || !last_image_metadata_ || !last_image_metadata_->container) {
    return util::Status(MakeStatusError(KX_ERROR_NOT_YET_AVAILABLE, UTIL_LOC, ""));
  }
  if (frame->timestamp_ns != last_frame_.timestamp_ns) {
    return util::Status(MakeStatusError(KX_ERROR_DEADLINE_EXCEEDED, UTIL_LOC, ""));
  }
  return last_image_metadata_;
}

// Filters the list stored in the frame itself, so unlike the point cloud it also works for older
// frames.
void Session::GetUpdatedTrackables(const KxFrame_* frame, KxTrackableType type,
                                   KxTrackableList_* out_trackable_list) {
  CHECK(out_trackable_list);
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_FRAME_GET_UPDATED_TRACKABLES);
  FilterTrackablesByType(type, frame->updated_trackables, &out_trackable_list->trackables);
}

// The base type selects both kinds, planes first and then points; a specific type runs just its
// own branch.
void Session::GetAllTrackables(KxTrackableType type, KxTrackableList_* out_trackable_list) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_GET_ALL_TRACKABLES);
  auto* list = &out_trackable_list->trackables;
  if (type == KX_TRACKABLE_BASE_TRACKABLE || type == KX_TRACKABLE_PLANE) {
    std::vector<perception::PlaneManagerInterface::PlaneRef> planes;
    plane_manager_->GetAllPlanes(&planes);
    for (const auto& plane : planes) list->emplace_back(plane.get());
  }
  if (type == KX_TRACKABLE_BASE_TRACKABLE || type == KX_TRACKABLE_POINT) {
    point_manager_->GetAllPoints(list);
  }
}

void Session::GetAllAnchors(KxAnchorList_* out_anchor_list) {
  CHECK(out_anchor_list != nullptr);
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_GET_ALL_ANCHORS);
  std::vector<perception::AnchorManagerInterface::AnchorRef> anchors =
      anchor_manager_->GetAllAnchors();
  // `anchors` was fetched first and holds references, so emptying the caller's list cannot delete
  // an anchor that is about to be put back.
  EmptyFromBack(&out_anchor_list->anchors);
  out_anchor_list->anchors.assign(anchors.begin(), anchors.end());
}

// Combines the states of anchor and plane, the worse one winning: stopped before paused before
// tracking. A tracking anchor on a paused plane reports paused. With a point or no trackable, the
// anchor's own state stands. Any other trackable type is fatal.
int32_t Session::GetAnchorTrackingState(const KxAnchor_* anchor) {
  const RefPtr<KxTrackable_> trackable = anchor->trackable;
  if (!trackable || trackable->type == KX_TRACKABLE_POINT) return anchor->tracking_state;
  if (trackable->type != KX_TRACKABLE_PLANE) {
    CHECK(false) << "Unknown trackable type " << trackable->type;
  }
  if (anchor->tracking_state == KX_TRACKING_STATE_STOPPED ||
      trackable->tracking_state == KX_TRACKING_STATE_STOPPED) {
    return KX_TRACKING_STATE_STOPPED;
  }
  if (anchor->tracking_state == KX_TRACKING_STATE_PAUSED ||
      trackable->tracking_state == KX_TRACKING_STATE_PAUSED) {
    return KX_TRACKING_STATE_PAUSED;
  }
  return KX_TRACKING_STATE_TRACKING;
}

void Session::DetachAnchor(const RefPtr<KxAnchor_>& anchor) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_ANCHOR_DETACH);
  // A reference of its own keeps the trackable alive through the detach, even if the anchor lets
  // go of it. The type field decides which static_cast below is valid.
  const RefPtr<KxTrackable_> trackable = anchor->trackable;
  if (trackable && trackable->type == KX_TRACKABLE_POINT) {
    point_manager_->DetachAnchor(RefPtr<KxPoint_>(static_cast<KxPoint_*>(trackable.get())),
                                 anchor);
  } else if (trackable && trackable->type == KX_TRACKABLE_PLANE) {
    plane_manager_->DetachAnchor(RefPtr<KxPlane_>(static_cast<KxPlane_*>(trackable.get())),
                                 anchor);
  }
  // Every anchor of a session is made by its anchor manager.
  anchor_manager_->RemoveAnchor(static_cast<perception::AnchorManagerInterface::Anchor*>(
      anchor.get()));
}

// Creates a point at the same pose and attaches the anchor to it, so that an anchor made without a
// trackable gets one as well. If adding the anchor fails, the function returns before any point is
// made. mutex_ is held for last_frame_, whose timestamp the new anchor receives.
util::StatusOr<RefPtr<KxAnchor_>> Session::AcquireNewAnchor(const KxPose_& pose) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_ACQUIRE_NEW_ANCHOR);
  absl::MutexLock lock(&mutex_);
  auto added = anchor_manager_->AddAnchor(pose, last_frame_.timestamp_ns);
  if (!added.ok()) return added.status();
  RefPtr<KxAnchor_> anchor = added.ValueOrDie();
  PointManagerInterface::PointRef point = point_manager_->CreatePoint(pose);
  point_manager_->AttachAnchor(point, anchor);
  return anchor;
}

// Adds the anchor first and looks at the trackable afterwards, so a null or unknown trackable also
// ends in the removal below.
util::StatusOr<RefPtr<KxAnchor_>> Session::TrackableAcquireNewAnchor(
    const RefPtr<KxTrackable_>& trackable, const KxPose_& pose) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_TRACKABLE_ACQUIRE_NEW_ANCHOR);
  absl::MutexLock lock(&mutex_);
  auto added = anchor_manager_->AddAnchor(pose, last_frame_.timestamp_ns);
  if (!added.ok()) return added.status();
  const perception::AnchorManagerInterface::AnchorRef anchor = added.ValueOrDie();
  // Starts out OK. Attaching to a point reports no result and leaves it so; the other two branches
  // assign it.
  util::Status attached;
  // A hit record may hold no trackable (never filled, or left empty by a failed copy).
  if (trackable && trackable->type == KX_TRACKABLE_POINT) {
    point_manager_->AttachAnchor(RefPtr<KxPoint_>(static_cast<KxPoint_*>(trackable.get())),
                                 RefPtr<KxAnchor_>(anchor));
  } else if (trackable && trackable->type == KX_TRACKABLE_PLANE) {
    attached = plane_manager_->AttachAnchor(
        RefPtr<KxPlane_>(static_cast<KxPlane_*>(trackable.get())), RefPtr<KxAnchor_>(anchor));
  } else {
    attached = MakeStatusError(KX_ERROR_FATAL, UTIL_LOC, "Unknown Trackable type.");
  }
  if (!attached.ok()) {
    // Otherwise the manager would keep the anchor, and its pose-graph node, for good.
    anchor_manager_->RemoveAnchor(anchor.get());
    return attached;
  }
  return RefPtr<KxAnchor_>(anchor);
}

// Takes no lock of its own, because TrackableAcquireNewAnchor locks mutex_.
util::StatusOr<RefPtr<KxAnchor_>> Session::HitResultAcquireNewAnchor(
    const KxHitResult_& hit_result) {
  analytics_collector_->RecordApiCall(VeltroLogEnum::SESSION_HIT_RESULT_ACQUIRE_NEW_ANCHOR);
  return TrackableAcquireNewAnchor(hit_result.trackable, hit_result.hit_pose);
}

namespace {

// Expresses the position of `pose` in the plane's own frame; its rotation plays no part. For an
// unrotated plane centred at (1, 0, 2), a pose at (1.5, 0.3, 2) gives (0.5, 0.3, 0). The callers
// use x and z as coordinates within the plane and ignore y, the height above it.
void PlaneLocalPosition(const KxPlane_& plane, const KxPose_& pose, float* local) {
  KxPose_ plane_T_world;
  InvertPose(plane.center_pose, &plane_T_world);
  TransformPoint(plane_T_world, pose.translation, local);
}

}  // namespace

// The extents are full lengths around the centre and the borders count as inside: extent_x = 2
// accepts local x from -1 to 1. Height is not tested, so a pose far above the plane can still be
// within its extents.
bool IsPoseInExtents(const KxPlane_& plane, const KxPose_& pose) {
  float local[3];
  PlaneLocalPosition(plane, pose, local);
  const float half_x = plane.extent_x / 2.0f, half_z = plane.extent_z / 2.0f;
  return -half_x <= local[0] && local[0] <= half_x && -half_z <= local[2] && local[2] <= half_z;
}

// Tests local x and z against the plane's outline instead of its bounding rectangle; height is
// ignored here too. The outline has to be convex for the test used.
bool IsPoseInPolygon(const KxPlane_& plane, const KxPose_& pose) {
  float local[3];
  PlaneLocalPosition(plane, pose, local);
  return IsPointInConvexPolygon(plane.polygon.data(), static_cast<int32_t>(plane.polygon.size()),
                                local[0], local[2]);
}

}  // namespace core
}  // namespace kx
