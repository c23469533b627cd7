/*
 * Turns camera frames and motion sensor events into stamped images, GL texture notices and IMU
 * samples, and hands them to registered outputs. Start attaches one stream per camera that has an
 * output, then starts the physical cameras and finally the sensors; from then on the callbacks
 * OnImage, OnGlFrameAvailable and OnSensorEvent carry the data. state_mutex_ guards the lifecycle,
 * outputs_mutex_ the output lists and imu_mutex_ the sensor queue. Where two are held together,
 * the order is state_mutex_ or imu_mutex_ first, outputs_mutex_ second. The callbacks do not take
 * state_mutex_, so they can run while Start or Stop holds it.
 */
#include "kx/infrastructure/android_data_source.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <set>

#include "absl/time/time.h"
#include "base/logging/logging.h"

namespace kx {
namespace infrastructure {
namespace {

constexpr int32_t kTextureExternalOes = 36197;

// A value other than Initialized or Started is reported as Created.
const char* StateName(int32_t state) {
  switch (state) {
    case AndroidDataSource::Initialized:
      return "Initialized";
    case AndroidDataSource::Started:
      return "Started";
    default:
      return "Created";
  }
}

// The steady clock does not jump when the wall clock is set, so differences between two readings
// can be trusted for the log period in OnSensorEvent.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The argument is the 0 or 1 code that CreateCameraProfiles stores, 1 standing for k60Fps, and not
// a rate in frames per second. Code 1 gives 8 ms, code 0 gives 16 ms.
absl::Duration MetadataTimeout(int32_t frame_rate) {
  return absl::Milliseconds(frame_rate != 0 ? 8 : 16);
}

// Reads exactly eight bytes, whatever the host's byte order or the pointer's alignment. Going from
// byte 7 down leaves byte 0 lowest: 01 02 followed by zeros gives 0x0201. The cast to uint8_t
// keeps a negative char from setting the higher bits.
uint64_t LittleEndian64(const char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

// Changes the vector in place and leaves the measurement's other fields, such as its timestamp, as
// they were.
void Rotate(const Eigen::Matrix3d& R, engine_data::Measurement<3>* m) {
  m->measurement = R * m->measurement;
}

// One second: the shortest time between two warnings about dropped sensor events.
constexpr int64_t kNonFiniteLogPeriodNs = 1000000000;

// Whether every value that the event's type carries is a number.
bool HasFiniteValues(const quarlo_hal::SensorEvent& event) {
  // A temperature event is judged by data[0] alone, so leftovers in the unused slots cannot get it
  // dropped. Other types are judged by data[0] to data[2].
  const int used = event.type == quarlo_hal::SENSOR_TYPE_AMBIENT_TEMPERATURE ? 1 : 3;
  for (int i = 0; i < used; ++i) {
    if (!std::isfinite(event.data[i])) return false;
  }
  return true;
}

}  // namespace

std::string CameraIdName(CameraId id) {
  return id == CameraId::MotionTrackingMono ? "MotionTrackingMono" : "ColorRearFacing";
}

util::Status CreateCameraProfiles(const brenvik::QuarloCalibrationConfig<double>& config,
                                  CameraProfiles* profiles) {
  auto model0 = config.id_to_camera.find(0);
  auto model1 = config.id_to_camera.find(1);
  // A null model counts as missing. Both models are checked before anything is built, because
  // their sizes are dereferenced below.
  if (model0 == config.id_to_camera.end() || model0->second == nullptr ||
      model1 == config.id_to_camera.end() || model1->second == nullptr) {
    return util::NotFoundError(
        "calibration_config does not have both motion tracking and color camera models");
  }
  CameraProfile tracking;
  tracking.camera_id = CameraId::MotionTrackingMono;
  // Both profiles begin with physical camera "0" and keep it unless the HAL parameters name
  // another. They may share an id: Start gathers ids in a set, so a shared camera is started once.
  tracking.ndk_camera_id = "0";
  tracking.back_facing = true;
  tracking.supports_cpu_image = true;
  tracking.image_reader_options = {model0->second->image_width(), model0->second->image_height(),
                                   16, 35, 0, 0};
  CameraProfile color;
  color.camera_id = CameraId::ColorRearFacing;
  color.ndk_camera_id = "0";
  color.back_facing = true;
  color.supports_gl_texture = true;
  color.surface_texture_options = {model1->second->image_width(), model1->second->image_height(),
                                   0, 0};
  // Works on the two local profiles, which are copied into the map after the loop; a change made
  // after that copy would be lost.
  for (int index : {0, 1}) {
    auto hal = config.id_to_camera_hal_parameters.find(index);
    // HAL parameters are optional. Without them the profile keeps id "0" and the stream options
    // set above.
    if (hal == config.id_to_camera_hal_parameters.end()) continue;
    CameraProfile& profile = index == 0 ? tracking : color;
    // An index of -1 means none was given. An index of 2, for example, makes the id "2", which
    // Initialize later looks up among the physical cameras.
    if (hal->second.camera_index != -1) {
      profile.ndk_camera_id = std::to_string(hal->second.camera_index);
    }
    const int32_t timestamp_type =
        hal->second.exposure_timestamp_meaning ==
                brenvik::CameraHalParameters::kEndOfExposure
            ? 1
            : 0;
    // This code is also what MetadataTimeout reads later, so 60 fps streams get the shorter wait.
    const int32_t frame_rate =
        hal->second.frame_rate == brenvik::CameraHalParameters::k60Fps ? 1 : 0;
    if (index == 0) {
      profile.image_reader_options.timestamp_type = timestamp_type;
      profile.image_reader_options.frame_rate = frame_rate;
    } else {
      profile.surface_texture_options.timestamp_type = timestamp_type;
      profile.surface_texture_options.frame_rate = frame_rate;
    }
  }
  (*profiles)[CameraId::MotionTrackingMono] = tracking;
  (*profiles)[CameraId::ColorRearFacing] = color;
  return util::OkStatus();
}

generic::UniqueId MakeImageId(const char prefix[16], int32_t frame_number, int32_t source_code,
                              int64_t timestamp_ns) {
  // The masks keep the fields from spilling into each other, also for negative input, which the
  // casts sign-extend: frame number -1 becomes 0xFFFF. The timestamp part wraps after 2^48 ns,
  // about 78 hours, and the frame part after 65536 frames.
  constexpr uint64_t kLow48 = (uint64_t{1} << 48) - 1;
  // Timestamp 5 and frame 3 give 0x50003.
  const uint64_t first = ((static_cast<uint64_t>(timestamp_ns) & kLow48) << 16) |
                         (static_cast<uint64_t>(frame_number) & 0xFFFF);
  // Prefix bytes 2 to 7 and 14 to 15 do not enter the id. With a prefix of "DUMMY" and zeros, and
  // source code 16, the word is 0x5544001000000000.
  const uint64_t second = ((LittleEndian64(prefix) & 0xFFFF) << 48) |
                          ((static_cast<uint64_t>(source_code) & 0xFFFF) << 32) |
                          (LittleEndian64(prefix + 8) & kLow48);
  return generic::UniqueId(first, second);
}

AndroidDataSource::AndroidDataSource(const Eigen::Matrix3d& imu_R_android,
                                     const CameraProfiles& profiles,
                                     std::unique_ptr<CamerasInterface> cameras,
                                     std::unique_ptr<quarlo_hal::QuarloSensorsInterface> sensors)
    : state_(Created),
      imu_R_android_(imu_R_android),
      profiles_(profiles),
      cameras_(CHECK_NOTNULL(std::move(cameras))),
      sensors_(CHECK_NOTNULL(std::move(sensors))) {
  // The sensors keep a raw pointer to this object, which is why it can be neither copied nor
  // assigned.
  sensors_->SetCallback(this, &AndroidDataSource::OnSensorEvent);
  std::memset(id_prefix_, 0, sizeof(id_prefix_));
  // The bytes after the five letters are zero, so the low 32 bits of an image id's second word are
  // zero too.
  std::strncpy(id_prefix_, "DUMMY", sizeof(id_prefix_));
}

AndroidDataSource::~AndroidDataSource() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Uses StopLocked because Stop would lock state_mutex_ a second time. Stopping has to come
  // first: members die in reverse order, so the output lists and mutexes that the callbacks use go
  // before sensors_ and cameras_. A camera that fails to stop here ends the process.
  if (state_ == Started) CHECK(util::OkStatus() == (StopLocked()));
}

// The caller must hold state_mutex_ and keep it for the rest of its work, or the state could
// change after the check.
util::Status AndroidDataSource::CheckState(State expected) const {
  if (state_ == expected) return util::OkStatus();
  return util::FailedPreconditionError(std::string("expected_state=") + StateName(expected) +
                                       " state=" + StateName(state_));
}

util::StatusOr<DataSourceInfo> AndroidDataSource::GetDataSourceInfo() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  util::Status state = CheckState(Initialized);
  if (!state.ok()) return state;
  DataSourceInfo info;
  info.has_imu = true;
  info.has_cameras = true;
  // The cameras come in the map's order, which is unspecified.
  for (const auto& entry : profiles_) info.cameras.push_back(entry.first);
  return info;
}

util::Status AndroidDataSource::SetImuOutput(const ImuOutput& output) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  util::Status state = CheckState(Initialized);
  if (!state.ok()) return state;
  std::lock_guard<std::mutex> outputs(outputs_mutex_);
  // Outputs add up: registering the same one twice delivers each sample twice. They also stay
  // registered across Stop and a later Start.
  imu_outputs_.push_back(output);
  return util::OkStatus();
}

util::Status AndroidDataSource::SetFeatureOutput(const FeatureOutput& /*output*/) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  util::Status state = CheckState(Initialized);
  if (!state.ok()) return state;
  // There is no success path: the call gives NOT_FOUND while Initialized and FAILED_PRECONDITION
  // in the other states.
  return util::NotFoundError(
      "Features are not available from AndroidDataSource. Create a CpuFeatureExtractor instead.");
}

util::Status AndroidDataSource::SetImageOutput(CameraId camera, const ImageOutput& output) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  util::Status state = CheckState(Initialized);
  if (!state.ok()) return state;
  auto profile = profiles_.find(camera);
  if (profile == profiles_.end()) {
    return util::NotFoundError("Camera not found. camera_id=" + CameraIdName(camera));
  }
  if (!profile->second.supports_cpu_image) {
    return util::NotFoundError("Camera doesn't support CPU images. camera_id=" +
                               CameraIdName(camera));
  }
  std::lock_guard<std::mutex> outputs(outputs_mutex_);
  // A multimap lets one camera have several outputs, which OnImage calls in the order they were
  // added. Start relies on the two checks above when it looks up the profile.
  image_outputs_.emplace(camera, output);
  return util::OkStatus();
}

util::Status AndroidDataSource::SetGlTextureOutput(CameraId camera,
                                                   const GlTextureOutput& output) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  util::Status state = CheckState(Initialized);
  if (!state.ok()) return state;
  auto profile = profiles_.find(camera);
  if (profile == profiles_.end()) {
    // An unknown or unsuitable camera gives FAILED_PRECONDITION here, whereas SetImageOutput gives
    // NOT_FOUND for the same cases.
    return util::FailedPreconditionError("Camera not found. camera_id=" + CameraIdName(camera));
  }
  if (!profile->second.supports_gl_texture) {
    return util::FailedPreconditionError("Camera doesn't support GL textures. camera_id=" +
                                         CameraIdName(camera));
  }
  std::lock_guard<std::mutex> outputs(outputs_mutex_);
  gl_texture_outputs_.emplace(camera, output);
  return util::OkStatus();
}

util::Status AndroidDataSource::SetBatchImuOutput(const BatchImuOutput& output) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  util::Status state = CheckState(Initialized);
  if (!state.ok()) return state;
  std::lock_guard<std::mutex> outputs(outputs_mutex_);
  batch_imu_outputs_.push_back(output);
  return util::OkStatus();
}

util::StatusOr<GlTextureInfo> AndroidDataSource::SetGlTexture(CameraId camera,
                                                             uint32_t texture_name) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  util::Status state = CheckState(Started);
  if (!state.ok()) return state;
  {
    std::lock_guard<std::mutex> outputs(outputs_mutex_);
    // A registered output implies that Start attached a surface for this camera, so the surface id
    // and the profile used below exist. Without this check, the lookup in gl_surfaces_ would
    // create an entry with surface id -1.
    if (gl_texture_outputs_.count(camera) == 0) {
      return util::FailedPreconditionError(
          "No GL Texture output requested for camera. camera_id=" + CameraIdName(camera));
    }
  }
  GlSurface& surface = gl_surfaces_[camera];
  surface.texture_name = texture_name;
  util::Status attached =
      cameras_->GlAttachTexture(surface.surface_id, static_cast<int32_t>(texture_name));
  if (!attached.ok()) return attached;
  const CameraProfile& profile = profiles_.at(camera);
  // The size is the one configured in the profile, not one read back from the stream.
  return GlTextureInfo{kTextureExternalOes, profile.surface_texture_options.width,
                       profile.surface_texture_options.height};
}

util::Status AndroidDataSource::UpdateGlTexture(CameraId camera, GlTextureFrame* out) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  util::Status state = CheckState(Started);
  if (!state.ok()) return state;
  // Entries are made by Start, so a camera without a GL texture output is rejected here.
  auto surface = gl_surfaces_.find(camera);
  if (surface == gl_surfaces_.end()) {
    return util::FailedPreconditionError("Camera has no GL outputs attached. camera_id=" +
                                         CameraIdName(camera));
  }
  auto profile = profiles_.find(camera);
  if (profile == profiles_.end()) {
    return util::NotFoundError("Camera has no profile. camera_id=" + CameraIdName(camera));
  }
  // The returned timestamp is the key for the metadata lookup below. state_mutex_ stays held
  // through both calls, so a concurrent Stop waits until they finish.
  util::StatusOr<int64_t> latched = cameras_->UpdateTexImage(surface->second.surface_id);
  if (!latched.ok()) return latched.status();
  // A null out is allowed: the texture is still updated, and the metadata lookup is skipped.
  if (out == nullptr) return util::OkStatus();
  out->timestamp_ns = 0;
  out->has_metadata = false;
  out->metadata.reset();
  util::StatusOr<CamerasInterface::FrameMetadata> metadata = cameras_->GetMetadata(
      latched.ValueOrDie(), MetadataTimeout(profile->second.surface_texture_options.frame_rate));
  if (metadata.ok()) {
    out->timestamp_ns = metadata.ValueOrDie().mid_exposure_timestamp_ns;
    out->has_metadata = true;
    out->metadata = std::move(metadata.ValueOrDie().native_metadata);
  } else {
    LOG(WARNING) << "Metadata for GL texture didn't arrive. camera_id=" << CameraIdName(camera)
                 << " status=" << metadata.status().ToString();
    // Missing metadata is not an error here, unlike in OnImage, since the texture has already
    // changed. The caller gets the latched timestamp instead of the mid-exposure one and can tell
    // by has_metadata being false.
    out->timestamp_ns = latched.ValueOrDie();
  }
  return util::OkStatus();
}

util::Status AndroidDataSource::Initialize() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  util::Status state = CheckState(Created);
  if (!state.ok()) return state;
  util::Status initialized = cameras_->Initialize();
  // A failure here or in the checks below leaves the state at Created, so Initialize may be called
  // again.
  if (!initialized.ok()) return initialized;
  const std::unordered_map<std::string, bool> physical = cameras_->GetCameras();
  for (const auto& entry : profiles_) {
    const CameraProfile& profile = entry.second;
    auto camera = physical.find(profile.ndk_camera_id);
    if (camera == physical.end()) {
      return util::InternalError(
          "Physical cameras don't match device profile. Camera not found. camera_id=" +
          CameraIdName(entry.first));
    }
    // The value in the physical camera map is whether that camera faces back.
    if (camera->second != profile.back_facing) {
      return util::InternalError("Physical cameras don't match device profile. " +
                                 CameraIdName(entry.first) + " expected back facing:" +
                                 (profile.back_facing ? "1" : "0") +
                                 " actual back facing:" + (camera->second ? "1" : "0"));
    }
  }
  state_ = Initialized;
  return util::OkStatus();
}

void AndroidDataSource::RollBack(const std::vector<std::string>& started) {
  for (const std::string& ndk_camera_id : started) {
    // Failing to stop a camera that did start is fatal, as Start could not then return to a known
    // state.
    CHECK(util::OkStatus() == (cameras_->StopCamera(ndk_camera_id)));
  }
  cameras_->DetachAll();
  // The entries stay, with their texture names, but no longer point to a surface. The next
  // successful Start fills in new ids.
  for (auto& surface : gl_surfaces_) surface.second.surface_id = -1;
}

util::Status AndroidDataSource::Start() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  util::Status state = CheckState(Initialized);
  if (!state.ok()) return state;
  // Sets reduce several outputs for one camera to a single stream; OnImage and OnGlFrameAvailable
  // do the fan-out.
  std::set<CameraId> image_cameras;
  std::set<CameraId> gl_cameras;
  {
    std::lock_guard<std::mutex> outputs(outputs_mutex_);
    for (const auto& entry : image_outputs_) image_cameras.insert(entry.first);
    for (const auto& entry : gl_texture_outputs_) gl_cameras.insert(entry.first);
  }
  std::set<std::string> ndk_ids;
  util::Status result;
  for (CameraId camera : image_cameras) {
    const CameraProfile& profile = profiles_.at(camera);
    // SetImageOutput has already refused cameras without CPU images, so a failure means the
    // profile and the outputs disagree.
    CHECK(profile.supports_cpu_image);
    result.Update(cameras_->AttachImageReader(
        profile.ndk_camera_id, profile.image_reader_options,
        [this, camera](const std::shared_ptr<engine_data::Image2>& image) {
          OnImage(camera, image);
        }));
    ndk_ids.insert(profile.ndk_camera_id);
  }
  for (CameraId camera : gl_cameras) {
    const CameraProfile& profile = profiles_.at(camera);
    CHECK(profile.supports_gl_texture);
    util::StatusOr<int32_t> surface = cameras_->AttachSurfaceTexture(
        profile.ndk_camera_id, profile.surface_texture_options,
        [this, camera] { OnGlFrameAvailable(camera); });
    if (surface.ok()) gl_surfaces_[camera].surface_id = surface.ValueOrDie();
    result.Update(surface.status());
    ndk_ids.insert(profile.ndk_camera_id);
  }
  if (!result.ok()) {
    // No camera has been started yet, so there are only streams to detach.
    RollBack({});
    return result;
  }
  std::vector<std::string> started;
  for (const std::string& ndk_camera_id : ndk_ids) {
    util::Status camera_started = cameras_->StartCamera(ndk_camera_id);
    // Remembers just the cameras that did start, since RollBack aborts if stopping one fails.
    if (camera_started.ok()) started.push_back(ndk_camera_id);
    result.Update(camera_started);
  }
  // A session without IMU cannot track: a missing sensor fails the start like a camera.
  if (result.ok()) result = sensors_->start();
  // The sensors start last, so no later step can fail and RollBack has only cameras to undo.
  if (!result.ok()) {
    RollBack(started);
    return result;
  }
  state_ = Started;
  return util::OkStatus();
}

// The caller must hold state_mutex_, with the state at Started.
util::Status AndroidDataSource::StopLocked() {
  // Stops in the reverse order of Start: sensors first, then cameras, then their streams.
  sensors_->stop();
  std::set<std::string> ndk_ids;
  {
    std::lock_guard<std::mutex> outputs(outputs_mutex_);
    // Rebuilds the set of ids that Start used. It cannot have changed, because outputs are
    // accepted only while Initialized.
    for (const auto& entry : image_outputs_) ndk_ids.insert(profiles_.at(entry.first).ndk_camera_id);
    for (const auto& entry : gl_texture_outputs_) {
      ndk_ids.insert(profiles_.at(entry.first).ndk_camera_id);
    }
  }
  util::Status result;
  for (const std::string& ndk_camera_id : ndk_ids) result.Update(cameras_->StopCamera(ndk_camera_id));
  cameras_->DetachAll();
  for (auto& surface : gl_surfaces_) surface.second.surface_id = -1;
  // The source returns to Initialized even if a camera failed to stop; the error is reported
  // through the returned status alone.
  state_ = Initialized;
  return result;
}

util::Status AndroidDataSource::Stop() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  util::Status state = CheckState(Started);
  if (!state.ok()) return state;
  return StopLocked();
}

void AndroidDataSource::OnImage(CameraId camera,
                                const std::shared_ptr<engine_data::Image2>& image) {
  CHECK(image);
  const CameraProfile& profile = profiles_.at(camera);
  // The lookup needs the image's original timestamp, so it must come before timestamp_ns is
  // overwritten below.
  util::StatusOr<CamerasInterface::FrameMetadata> metadata = cameras_->GetMetadata(
      image->timestamp_ns, MetadataTimeout(profile.image_reader_options.frame_rate));
  if (!metadata.ok()) {
    LOG(ERROR) << metadata.status().ToString() << " camera_id=" << CameraIdName(camera);
    // An image without metadata is dropped before it takes a frame number, so drops leave no gaps
    // in the numbering.
    return;
  }
  // The counter is atomic and shared by the cameras, so callbacks running at once still get
  // different numbers.
  image->frame_index = ++frame_counter_;
  image->hal_camera_id = camera == CameraId::MotionTrackingMono ? 1 : 16;
  // Taken after the metadata lookup, so the arrival time includes that wait.
  image->arrival_time_ns = SteadyNowNs();
  image->timestamp_ns = metadata.ValueOrDie().mid_exposure_timestamp_ns;
  image->exposure_time_ns = metadata.ValueOrDie().exposure_time_ns;
  // Must follow the assignments above, as the id is built from the new frame number and the
  // mid-exposure timestamp.
  image->id = MakeImageId(id_prefix_, image->frame_index, image->hal_camera_id,
                          image->timestamp_ns);
  // The outputs are copied so that they run without outputs_mutex_ held; a slow one does not block
  // the other callbacks.
  std::vector<ImageOutput> outputs;
  {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    auto range = image_outputs_.equal_range(camera);
    for (auto it = range.first; it != range.second; ++it) outputs.push_back(it->second);
  }
  // The outputs share one image, so they get it as const and nothing may change it from here on.
  const std::shared_ptr<const engine_data::Image2> shared = image;
  for (const ImageOutput& output : outputs) output(shared);
}

void AndroidDataSource::OnGlFrameAvailable(CameraId camera) const {
  std::vector<GlTextureOutput> outputs;
  {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    auto range = gl_texture_outputs_.equal_range(camera);
    for (auto it = range.first; it != range.second; ++it) outputs.push_back(it->second);
  }
  // Only the camera id is passed on. The texture itself changes when UpdateGlTexture is called.
  for (const GlTextureOutput& output : outputs) output(camera);
}

// A static function, since the sensors take a plain function and a context; the context is the
// pointer given to SetCallback in the constructor.
void AndroidDataSource::OnSensorEvent(void* context, const quarlo_hal::SensorEvent* event) {
  AndroidDataSource* self = CHECK_NOTNULL(reinterpret_cast<AndroidDataSource*>(context));
  CHECK(event);
  {
    std::lock_guard<std::mutex> lock(self->outputs_mutex_);
    // Without IMU outputs the event is neither queued nor counted as non-finite.
    if (self->imu_outputs_.empty()) return;
  }
  quarlo_hal::SensorEvent copy = *event;
  copy.arrival_time_ns = SteadyNowNs();
  // Held to the end, so events are handled one at a time and samples from two threads cannot
  // interleave. The lock on outputs_mutex_ above has been released by now, which keeps the locking
  // order.
  std::lock_guard<std::mutex> imu_lock(self->imu_mutex_);
  // A platform glitch must not reach the samples: interpolation would spread it to the
  // neighbours and the odometry would integrate it.
  if (!HasFiniteValues(copy)) {
    const int64_t dropped = ++self->non_finite_events_;
    // A negative time means nothing has been logged yet, so the first drop is reported at once.
    // Drops at 0, 0.4 and 1.0 s log the first and the third, the latter with a count of 3.
    if (self->non_finite_logged_ns_ < 0 ||
        copy.arrival_time_ns - self->non_finite_logged_ns_ >= kNonFiniteLogPeriodNs) {
      self->non_finite_logged_ns_ = copy.arrival_time_ns;
      LOG(WARNING) << "Dropped a sensor event of type " << copy.type
                   << " with a non-finite value (" << dropped << " so far).";
    }
    return;
  }
  quarlo_hal::SensorManager& manager = self->sensor_manager_;
  switch (copy.type) {
    case quarlo_hal::SENSOR_TYPE_ACCELEROMETER: {
      engine_data::Measurement<3> m = quarlo_hal::ToAccelerometerMeasurement(copy);
      // Rotated before it is queued, so that the manager combines vectors that share one frame.
      Rotate(self->imu_R_android_, &m);
      manager.AddMeasurement(m, manager.accel());
      break;
    }
    case quarlo_hal::SENSOR_TYPE_MAGNETIC_FIELD:
    // Calibrated and uncalibrated events feed the same queue; the gyroscope is treated likewise
    // below.
    case quarlo_hal::SENSOR_TYPE_MAGNETIC_FIELD_UNCALIBRATED: {
      engine_data::Measurement<3> m = quarlo_hal::ToMagnetometerMeasurement(copy);
      Rotate(self->imu_R_android_, &m);
      manager.AddMeasurement(m, manager.mag());
      break;
    }
    case quarlo_hal::SENSOR_TYPE_GYROSCOPE:
    case quarlo_hal::SENSOR_TYPE_GYROSCOPE_UNCALIBRATED: {
      engine_data::Measurement<3> m = quarlo_hal::ToGyroscopeMeasurement(copy);
      Rotate(self->imu_R_android_, &m);
      manager.AddMeasurement(m, manager.gyro());
      break;
    }
    case quarlo_hal::SENSOR_TYPE_AMBIENT_TEMPERATURE:
      // A temperature is a single value, so there is nothing to rotate.
      manager.SetTemperature(quarlo_hal::ToTemperatureMeasurement(copy));
      break;
    // Other types add nothing to the manager, but the loop below still runs.
    default:
      break;
  }
  // Unlike in OnImage, the outputs run with outputs_mutex_ held. An IMU output must therefore not
  // call Stop, which locks the same mutex, and should return quickly.
  std::lock_guard<std::mutex> outputs_lock(self->outputs_mutex_);
  engine_data::ImuMeasurement sample;
  // One event can complete several samples or none, so the loop runs until the manager has no
  // further sample.
  while (manager.GetNextImuMeasurement(&sample)) {
    for (const ImuOutput& output : self->imu_outputs_) output(sample);
    // Discards what the delivered sample has used up, so that the next call moves on to a later
    // one.
    manager.RemoveMeasurementsUpTo(sample.timestamp);
  }
}

}  // namespace infrastructure
}  // namespace kx
