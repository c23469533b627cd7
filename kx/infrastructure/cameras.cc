/*
 * Runs the device's cameras through the NDK wrappers: it lists them, connects CPU image readers or
 * GL surface textures as outputs, starts and stops streaming, and matches frames with their
 * capture results. Initialize has to come first, then the attaches, StartCamera, StopCamera and
 * finally DetachAll. Images go straight from a reader to the caller's callback, while capture
 * results collect in a cache that GetMetadata searches by sensor timestamp. Surface records are
 * shared between frame callbacks and GL calls under surfaces_mutex_, which is released before the
 * surface manager or a caller's callback is invoked.
 */
#include "kx/infrastructure/cameras.h"

#include <camera/NdkCameraMetadataTags.h>

#include <utility>

#include "base/logging/logging.h"
#include "util/task/status_builder.h"

namespace kx {
namespace infrastructure {
namespace {

// Bounds how many capture results are held for GetMetadata.
constexpr int32_t kMetadataCacheCapacity = 10;

// The camera image that an Image2 keeps alive until its last reference goes.
using ImageHolder = std::unique_ptr<camera::Image>;

// Wraps plane 0 as an 8-bit grey image without copying: the header points into the camera's
// buffer, so the buffer must live as long as the Image2 does. A failing accessor aborts the
// process.
std::shared_ptr<engine_data::Image2> WrapLumaPlane(std::unique_ptr<camera::Image> image) {
  CHECK(image != nullptr);
  QuarloHalImage header = {};
  header.format = FORMAT_MONO8;
  header.width = image->GetWidth().ValueOrDie();
  header.height = image->GetHeight().ValueOrDie();
  header.stride = image->GetPlaneRowStride(0).ValueOrDie();
  header.timestamp_ns = image->GetTimestamp().ValueOrDie();
  uint8_t* data = nullptr;
  int length = 0;
  CHECK_OK(image->GetPlaneData(0, &data, &length));
  header.data = data;
  // Has to follow all the reads above, since the move leaves image null. The holder is on the heap
  // because release_context is a raw pointer; the release function below deletes it, and the
  // camera image with it.
  header.release_context = new ImageHolder(std::move(image));
  return std::make_shared<engine_data::Image2>(header, [](QuarloHalImage* record) {
    CHECK(record != nullptr);
    delete static_cast<ImageHolder*>(record->release_context);
  });
}

// One int64 entry of a capture result; a result without it is of no use for a frame.
util::StatusOr<int64_t> ReadInt64(const camera::CameraMetadata& metadata, uint32_t tag,
                                  const char* name) {
  util::StatusOr<ACameraMetadata_const_entry> entry = metadata.GetConstEntry(tag);
  // The entry's data is a union, so type and count are checked before i64 is read; another type
  // would be misread as a number.
  if (!entry.ok() || entry.ValueOrDie().tag != tag ||
      entry.ValueOrDie().type != ACAMERA_TYPE_INT64 || entry.ValueOrDie().count != 1 ||
      entry.ValueOrDie().data.i64 == nullptr) {
    return util::InternalErrorBuilder() << "Capture result has no usable " << name << " entry.";
  }
  return entry.ValueOrDie().data.i64[0];
}

}  // namespace

// The factory may be empty. Image readers work without it, but AttachSurfaceTexture then returns
// an error.
Cameras::Cameras(ExternalSurfacesFactory external_surfaces)
    : metadata_cache_(kMetadataCacheCapacity),
      external_surfaces_factory_(std::move(external_surfaces)) {
  camera_facing_.max_load_factor(1.0);
  absl::MutexLock lock(&surfaces_mutex_);
  surfaces_.max_load_factor(1.0);
}

// Cameras are reset first, because a streaming camera still writes into the readers and windows
// released below and reports results into metadata_cache_. The manager is null when Initialize was
// not called or could not create it.
Cameras::~Cameras() {
  if (camera_manager_ != nullptr) {
    for (const std::string& id : camera_manager_->GetCameraIds()) {
      auto camera = camera_manager_->GetCamera(id);
      if (camera.ok()) camera.ValueOrDie()->Reset();
    }
  }
  surface_manager_.reset();
  consumers_.clear();
  ReleaseWindows();
}

// Calling this before Initialize aborts. An id that the manager can't serve comes back as an error
// status instead.
util::StatusOr<std::shared_ptr<camera::AndroidCameraInterface>> Cameras::GetCamera(
    const std::string& id) {
  CHECK(camera_manager_ != nullptr);
  util::StatusOr<std::shared_ptr<camera::AndroidCameraInterface>> camera =
      camera_manager_->GetCamera(id);
  if (camera.ok()) CHECK(camera.ValueOrDie() != nullptr);
  return camera;
}

// Empty until Initialize has filled it.
std::unordered_map<std::string, bool> Cameras::GetCameras() { return camera_facing_; }

util::Status Cameras::Initialize() {
  util::StatusOr<std::unique_ptr<camera::AndroidCameraManagerInterface>> manager =
      camera::AndroidCameraManager::Create();
  if (!manager.ok()) return manager.status();
  // Stored before the loop because GetCamera reads the member.
  camera_manager_ = std::move(manager).ValueOrDie();
  // Keeps a repeated call from retaining ids that are no longer listed.
  camera_facing_.clear();
  for (const std::string& id : camera_manager_->GetCameraIds()) {
    auto camera = GetCamera(id);
    if (!camera.ok()) return camera.status();
    camera_facing_[id] = camera.ValueOrDie()->IsBackFacing();
  }
  return util::OkStatus();
}

// A reader or window that can't be set up is returned as an error, but a camera that refuses the
// window aborts. The camera is not started here.
util::Status Cameras::AttachImageReader(const std::string& camera_id,
                                        const ImageReaderOptions& options,
                                        const ImageCallback& callback) {
  CHECK(callback);
  auto consumer =
      std::make_unique<camera::AndroidCpuConsumer>(std::make_unique<camera::ImageReader>());
  util::Status status =
      consumer->Initialize(options.width, options.height, options.format, options.max_images);
  if (!status.ok()) {
    return util::InternalErrorBuilder()
           << "Failed to initialize consumer. camera_id=" << camera_id << " status=" << status;
  }
  auto camera = GetCamera(camera_id);
  if (!camera.ok()) return camera.status();
  util::StatusOr<ANativeWindow*> window = consumer->GetWindow();
  if (!window.ok()) {
    return util::InternalErrorBuilder()
           << "Failed to get native window from consumer. camera_id=" << camera_id
           << " status=" << window.status();
  }
  CHECK_OK(camera.ValueOrDie()->AddOutputWindow(window.ValueOrDie()));
  // The callback is captured by value, since the consumer keeps this function long after the
  // caller's reference is gone.
  consumer->SetImageCallback([callback](std::unique_ptr<camera::Image> image) {
    callback(WrapLumaPlane(std::move(image)));
  });
  // The consumer owns both reader and window, so that window is not listed in surface_windows_. It
  // stays until DetachAll or the destructor.
  consumers_.emplace(camera_id, std::move(consumer));
  // These two fields are shared by all cameras: the latest attach of either kind decides how
  // GetMetadata reads timestamps and which rate StartCamera sets.
  timestamp_type_ = options.timestamp_type;
  frame_rate_ = options.frame_rate;
  return util::OkStatus();
}

// The caller must hold surfaces_mutex_. The result is a copy, so it can be used after unlocking.
// Surfaces still at -1 have no texture and are left out: with surface 3 at -1 and surface 7 at
// texture 12, the map is {7: 12}.
std::map<int32_t, int32_t> Cameras::TexturesLocked() const {
  std::map<int32_t, int32_t> textures;
  for (const auto& entry : surfaces_) {
    if (entry.second.texture_id != -1) textures[entry.first] = entry.second.texture_id;
  }
  return textures;
}

// Runs inside UpdateManagedSurfaces and takes the mutex itself. As absl::Mutex is not reentrant,
// UpdateTexImage must not hold it around that call. A newer frame overwrites a time that was not
// yet read.
void Cameras::OnSurfaceUpdate(int32_t surface_id, int64_t timestamp_ns) {
  absl::MutexLock lock(&surfaces_mutex_);
  surfaces_[surface_id].frame_timestamp_ns = timestamp_ns;
}

// Calls back once for each surface of this camera that has a texture. With two surfaces and one
// texture that is one call; before GlAttachTexture it is none, so frames that can't be latched are
// not announced.
void Cameras::OnSurfaceFrame(const std::string& camera_id, const std::function<void()>& callback) {
  int calls = 0;
  {
    absl::MutexLock lock(&surfaces_mutex_);
    for (const auto& entry : surfaces_) {
      if (entry.second.camera_id == camera_id && entry.second.texture_id != -1) ++calls;
    }
  }
  // Outside the lock: the callback may call back into the session.
  for (int i = 0; i < calls; ++i) callback();
}

util::StatusOr<int32_t> Cameras::AttachSurfaceTexture(const std::string& camera_id,
                                                      const SurfaceTextureOptions& options,
                                                      const std::function<void()>& callback) {
  CHECK(callback);
  auto camera = GetCamera(camera_id);
  if (!camera.ok()) return camera.status();
  // Created on the first attach and shared by later ones. DetachAll drops it, so the next attach
  // builds a new one.
  if (surface_manager_ == nullptr && external_surfaces_factory_) {
    surface_manager_ = external_surfaces_factory_(
        [this](int32_t surface_id, int32_t, int64_t timestamp_ns, const std::array<float, 16>&) {
          OnSurfaceUpdate(surface_id, timestamp_ns);
        });
  }
  if (surface_manager_ == nullptr) {
    return util::InternalErrorBuilder()
           << "Failed to create surface manager. camera_id=" << camera_id;
  }
  const int32_t surface_id = surface_manager_->CreateSurface(
      [] {}, [this, camera_id, callback] { OnSurfaceFrame(camera_id, callback); }, options.width,
      options.height);
  if (surface_id < 0) {
    return util::InternalErrorBuilder()
           << "Failed to build surface record. camera_id=" << camera_id;
  }
  std::map<int32_t, int32_t> textures;
  {
    absl::MutexLock lock(&surfaces_mutex_);
    // No latched frame yet (time 0) and no texture (-1). The surface is therefore missing from the
    // map handed over next, until GlAttachTexture gives it one.
    surfaces_[surface_id] = SurfaceRecord{camera_id, 0, -1};
    textures = TexturesLocked();
  }
  surface_manager_->AttachToCurrentGlContextWithTextures(textures);
  ANativeWindow* window = surface_manager_->AcquireWindow(surface_id);
  CHECK(window != nullptr);
  // Remembered so that ReleaseWindows can give back the reference just acquired.
  surface_windows_.push_back(window);
  CHECK_OK(camera.ValueOrDie()->AddOutputWindow(window));
  timestamp_type_ = options.timestamp_type;
  frame_rate_ = options.frame_rate;
  return surface_id;
}

util::Status Cameras::StartCamera(const std::string& camera_id) {
  auto found = GetCamera(camera_id);
  if (!found.ok()) return found.status();
  const std::shared_ptr<camera::AndroidCameraInterface>& camera = found.ValueOrDie();
  // The camera keeps this pointer in its callback, so the cache must outlive streaming; the
  // destructor resets the cameras before members go.
  camera::MetadataCache* cache = &metadata_cache_;
  // Callbacks and frame rate are set before Start, so the first capture results already reach the
  // cache.
  camera->SetCaptureResultCallback(
      [cache](const std::shared_ptr<camera::CameraMetadata>& metadata) {
        cache->OnCaptureResult(metadata);
      });
  camera->SetStateCallback([](camera::AndroidCameraInterface::State old_state,
                              camera::AndroidCameraInterface::State new_state,
                              const std::string& message) {
    LOG(INFO) << "Camera changed state from " << static_cast<int32_t>(old_state) << " to "
              << static_cast<int32_t>(new_state) << ": " << message;
  });
  camera->SetFrameRate(frame_rate_);
  util::Status status = camera->Start();
  if (!status.ok()) {
    // Cleans up here, so the caller need not call StopCamera for a camera that failed to start.
    camera->Reset();
    return status;
  }
  return util::OkStatus();
}

util::Status Cameras::StopCamera(const std::string& camera_id) {
  auto found = GetCamera(camera_id);
  if (!found.ok()) return found.status();
  // Readers are silenced before the camera stops, so that no image reaches the caller's callback
  // during the teardown. If that can't be confirmed, stopping goes on with a warning.
  auto range = consumers_.equal_range(camera_id);
  for (auto it = range.first; it != range.second; ++it) {
    if (!it->second->UnsetImageCallback().ok()) {
      LOG(WARNING) << "Callback un-set operation never completed. Can't guarantee there won't be "
                      "another ImageReader callback.";
    }
  }
  // A failed stop is cleaned up by the reset all the same.
  (void)found.ValueOrDie()->Stop();
  found.ValueOrDie()->Reset();
  return util::OkStatus();
}

// Succeeds only if the cached result has all three entries; a frame with one missing gets an
// error, not a partial answer.
util::StatusOr<CamerasInterface::FrameMetadata> Cameras::GetMetadata(int64_t timestamp_ns,
                                                                     absl::Duration timeout) {
  util::StatusOr<std::shared_ptr<camera::CameraMetadata>> found =
      metadata_cache_.Get(timestamp_ns, static_cast<int32_t>(absl::ToInt64Milliseconds(timeout)));
  if (!found.ok()) return found.status();
  const std::shared_ptr<camera::CameraMetadata>& metadata = found.ValueOrDie();
  util::StatusOr<int64_t> sensor_timestamp =
      ReadInt64(*metadata, ACAMERA_SENSOR_TIMESTAMP, "sensor timestamp");
  if (!sensor_timestamp.ok()) return sensor_timestamp.status();
  util::StatusOr<int64_t> exposure =
      ReadInt64(*metadata, ACAMERA_SENSOR_EXPOSURE_TIME, "exposure time");
  if (!exposure.ok()) return exposure.status();
  util::StatusOr<int64_t> skew =
      ReadInt64(*metadata, ACAMERA_SENSOR_ROLLING_SHUTTER_SKEW, "rolling-shutter skew");
  if (!skew.ok()) return skew.status();

  FrameMetadata result;
  result.sensor_timestamp_ns = sensor_timestamp.ValueOrDie();
  result.exposure_time_ns = exposure.ValueOrDie();
  result.rolling_shutter_skew_ns = skew.ValueOrDie();
  const double t = static_cast<double>(result.sensor_timestamp_ns);
  const double half_exposure = 0.5 * static_cast<double>(result.exposure_time_ns);
  const double half_skew = 0.5 * static_cast<double>(result.rolling_shutter_skew_ns);
  // Finds the middle of the exposure for the middle of the image; half the skew leads from the
  // first row to the centre row. With t = 1000, exposure 400 and skew 200, a start stamp gives
  // 1000 + 200 + 100 = 1300 and an end stamp 1000 - 200 + 100 = 900. The cast drops any half
  // nanosecond.
  switch (timestamp_type_) {
    case 0:  // the timestamp marks the start of the exposure
      result.mid_exposure_timestamp_ns = static_cast<int64_t>(t + half_exposure + half_skew);
      break;
    case 1:  // its end
      result.mid_exposure_timestamp_ns = static_cast<int64_t>(t - half_exposure + half_skew);
      break;
    default:  // unknown meaning: the sensor's own timestamp
      result.mid_exposure_timestamp_ns = result.sensor_timestamp_ns;
      break;
  }
  result.native_metadata = std::make_unique<AndroidNativeMetadataContainer>(metadata);
  return result;
}

// Needs the GL context that owns the texture to be current on this thread. Negative ids abort,
// while an unknown surface is an error.
util::Status Cameras::GlAttachTexture(int32_t surface_id, int32_t texture_id) {
  CHECK_GE(surface_id, 0) << "Programming error. surface_id=" << surface_id;
  CHECK_GE(texture_id, 0) << "Programming error. texture_id=" << texture_id;
  if (surface_manager_ == nullptr) return util::FailedPreconditionError("No surfaces attached.");
  std::map<int32_t, int32_t> textures;
  {
    absl::MutexLock lock(&surfaces_mutex_);
    auto it = surfaces_.find(surface_id);
    if (it == surfaces_.end()) {
      return util::FailedPreconditionError("No such surface. Call AttachSurfaceTexture first.");
    }
    // Attaching the same texture again is a no-op and spares every surface a detach and attach.
    if (it->second.texture_id == texture_id) return util::OkStatus();
    it->second.texture_id = texture_id;
    textures = TexturesLocked();
  }
  // The manager takes the full set of textures, so all surfaces are detached and attached again,
  // not just this one. Changing surface 7 from 12 to 15 while 3 uses 11 passes {3: 11, 7: 15}.
  surface_manager_->DetachFromCurrentGlContext();
  surface_manager_->AttachToCurrentGlContextWithTextures(textures);
  return util::OkStatus();
}

// Latches the newest frame and returns its sensor time. The surface needs a texture first.
util::StatusOr<int64_t> Cameras::UpdateTexImage(int32_t surface_id) {
  if (surface_manager_ == nullptr) return util::FailedPreconditionError("No surfaces attached.");
  int32_t texture_id;
  {
    absl::MutexLock lock(&surfaces_mutex_);
    auto it = surfaces_.find(surface_id);
    if (it == surfaces_.end()) {
      return util::FailedPreconditionErrorBuilder()
             << "No such surface. Call AttachSurfaceTexture first. surface_id=" << surface_id;
    }
    if (it->second.texture_id == -1) {
      return util::FailedPreconditionErrorBuilder()
             << "No texture attached to surface. Call GlAttachTexture first. surface_id="
             << surface_id;
    }
    texture_id = it->second.texture_id;
  }
  // Reports each latched frame through OnSurfaceUpdate, on this thread.
  surface_manager_->UpdateManagedSurfaces();
  int64_t timestamp_ns;
  {
    absl::MutexLock lock(&surfaces_mutex_);
    SurfaceRecord& record = surfaces_[surface_id];
    timestamp_ns = record.frame_timestamp_ns;
    // Reading consumes the time. After a frame at 2000 is returned, a second call with no new
    // frame finds 0 and reports Unavailable. Times stored for other surfaces wait for their own
    // call.
    record.frame_timestamp_ns = 0;
  }
  if (timestamp_ns != 0) return timestamp_ns;
  return util::UnavailableErrorBuilder()
         << "Failed to receive an update for texture. surface_id=" << surface_id
         << " texture_id=" << texture_id;
}

// Gives back one reference per acquired window. Clearing the list lets the destructor call this
// after DetachAll without releasing twice.
void Cameras::ReleaseWindows() {
  for (ANativeWindow* window : surface_windows_) ANativeWindow_release(window);
  surface_windows_.clear();
}

// Expects each camera to have been stopped. Surface ids handed out earlier are no longer valid
// afterwards, and GL calls fail until a surface is attached again.
void Cameras::DetachAll() {
  surface_manager_.reset();
  consumers_.clear();
  {
    absl::MutexLock lock(&surfaces_mutex_);
    surfaces_.clear();
  }
  // The cameras were reset by StopCamera, so none streams into these windows any more.
  ReleaseWindows();
}

}  // namespace infrastructure
}  // namespace kx
