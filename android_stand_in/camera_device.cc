// The simulated camera device behind the camera NDK: cameras listed by id, devices, sessions and
// repeating requests, frames made at a script's rate or pushed by a test, and scripted faults.

#include <camera/NdkCameraCaptureSession.h>
#include <camera/NdkCameraDevice.h>
#include <camera/NdkCameraManager.h>
#include <camera/NdkCameraMetadata.h>
#include <camera/NdkCaptureRequest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera_internal.h"

// Tagged values kept as raw bytes. The two vectors run in parallel, tags[i] being entries[i].tag,
// so the tag list can be handed out as one plain array.
struct ACameraMetadata {
  struct Entry {
    uint32_t tag;
    uint8_t type;
    uint32_t count;
    std::vector<uint8_t> bytes;
  };
  std::vector<Entry> entries;
  std::vector<uint32_t> tags;

  // Stores a copy of count values, or replaces the value already held under the tag. Three int64
  // values, for instance, take 24 bytes. Replacing in place keeps each tag once and leaves `tags`
  // as it is.
  template <typename T>
  void Set(uint32_t tag, uint8_t type, uint32_t count, const T* data) {
    Entry entry{tag, type, count, std::vector<uint8_t>(sizeof(T) * count)};
    // With count 0 the data pointer may be null, which memcpy must not be given.
    if (count > 0) std::memcpy(entry.bytes.data(), data, sizeof(T) * count);
    for (Entry& e : entries) {
      if (e.tag == tag) {
        e = std::move(entry);
        return;
      }
    }
    entries.push_back(std::move(entry));
    tags.push_back(tag);
  }
};

// A handle with no state of its own: ids, scripts and open cameras live in the one Device, so all
// managers see the same cameras.
struct ACameraManager {
  int unused = 0;
};

// Holds one reference on the window, taken in ACameraOutputTarget_create and dropped in
// ACameraOutputTarget_free.
struct ACameraOutputTarget {
  ANativeWindow* window;
};

struct ACaptureSessionOutput {
  ANativeWindow* window;
};

// Plain window pointers, each at most once and without a reference of their own; something else
// must keep the windows alive.
struct ACaptureSessionOutputContainer {
  std::vector<ANativeWindow*> windows;
};

// Settings keep the last value for each tag, while writes keep the whole history: setting one tag
// twice gives one setting and two writes.
struct ACaptureRequest {
  int template_id = 0;
  ACameraMetadata settings;
  std::vector<android_stand_in::RequestEntry> writes;  // every write, in order
  std::vector<ANativeWindow*> targets;
};

struct ACameraDevice {
  std::string id;
  // The value of Device::epoch at opening. A value below the current one means that a reset has
  // happened since.
  uint64_t epoch = 0;
  ACameraDevice_StateCallbacks callbacks = {};
  bool closed = false;
  bool failed = false;  // disconnected or in error: nothing streams any more
};

// One configured session. It starts idle, streams once a repeating request is accepted, and never
// reopens after it is closed.
struct ACameraCaptureSession {
  ACameraDevice* device = nullptr;
  ACameraCaptureSession_stateCallbacks callbacks = {};
  std::vector<ANativeWindow*> outputs;
  bool closed = false;
  // DeliverFrame checks this when a frame runs, so clearing it also drops frames already queued on
  // the worker.
  bool streaming = false;
  ACaptureRequest request;  // the repeating request, copied when set
  ACameraCaptureSession_captureCallbacks capture_callbacks = {};
  int64_t frame_number = 0;
};

namespace android_stand_in {
namespace {

using internal::Worker;

// Everything kept for one camera id. The clock must be stopped before a Camera is destroyed, since
// destroying a joinable std::thread ends the process.
struct Camera {
  CameraScript script;
  std::unique_ptr<Worker> worker = std::make_unique<Worker>();
  ACameraDevice* device = nullptr;           // the open device, if any
  ACameraCaptureSession* session = nullptr;  // the newest session not yet closed
  int open_attempts = 0;
  int sessions_created = 0;
  int request_template = 0;
  std::vector<RequestEntry> request_entries;
  int64_t frames_delivered = 0;
  // Numbers the clock's frames and so sets their timestamps. It runs on across sessions and
  // restarts, and also counts frames that DeliverFrame then drops.
  int64_t frames_made = 0;
  // The clock that makes frames at the script's rate.
  std::thread clock;
  // Shared with the clock thread and guarded by the mutex inside clock_signal; both are made anew
  // at each start.
  std::shared_ptr<bool> clock_stop;
  std::shared_ptr<std::pair<std::mutex, std::condition_variable>> clock_signal;
};

struct Device {
  std::mutex mutex;  // guards everything here and every NDK object's fields
  // Goes up by one at each reset, so that handles from before the reset can be told from new ones.
  uint64_t epoch = 1;
  std::vector<std::string> ids = {"0"};
  std::map<std::string, Camera> cameras;
  // NDK objects freed by the device only at process end: callbacks may still name them.
  std::vector<std::unique_ptr<ACameraDevice>> devices;
  // Grows with each session created and is never trimmed, so a raw session pointer held by a
  // queued callback stays valid.
  std::vector<std::unique_ptr<ACameraCaptureSession>> sessions;
};

// The one shared instance, made on first use and never destroyed, so a thread still running at
// process exit does not meet a destroyed mutex.
Device& GetDevice() {
  static auto* device = new Device;
  return *device;
}

// Needs the device mutex. An id not seen before gets a new Camera with its own worker, even if it
// is not listed in ids. Map references stay valid when other cameras are added.
Camera& CameraLocked(const std::string& id) { return GetDevice().cameras[id]; }

// Frame n of the clock. Timestamps start at 1,000,000,000 ns and step by one period: at 30 Hz, n =
// 3 gives 1,100,000,000. A rate of zero or less counts as 30 here, which avoids a division by
// zero.
SimFrame DefaultFrame(const CameraScript& script, int64_t n) {
  SimFrame frame;
  frame.width = script.width;
  frame.height = script.height;
  const double rate = script.frame_rate_hz > 0 ? script.frame_rate_hz : 30;
  frame.timestamp_ns = 1000000000LL + static_cast<int64_t>(n * 1e9 / rate);
  return frame;
}

// Stops and joins the clock with the device mutex held. Does nothing when no clock runs, so
// callers need not check first.
void StopClockLocked(Camera& camera) {
  if (!camera.clock.joinable()) return;
  {
    // The flag changes under the mutex the clock waits with. Otherwise the clock could test the
    // flag, miss the notification and sleep on until its next frame was due.
    std::lock_guard<std::mutex> lock(camera.clock_signal->first);
    *camera.clock_stop = true;
    camera.clock_signal->second.notify_all();
  }
  // The clock only posts to the worker; it never takes the device mutex.
  camera.clock.join();
}

void DeliverFrame(const std::string& id, const SimFrame& frame);

void StartClockLocked(const std::string& id, Camera& camera) {
  // Assigning to a std::thread that is still joinable would end the process, so the old clock is
  // joined first.
  StopClockLocked(camera);
  // Without a positive rate no clock runs, and frames come from PushFrame alone.
  if (camera.script.frame_rate_hz <= 0) return;
  camera.clock_stop = std::make_shared<bool>(false);
  camera.clock_signal = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  // The period is fixed at the start, 33,333,333 ns for 30 Hz. A script set later does not change
  // it until the clock is started again.
  const auto period =
      std::chrono::nanoseconds(static_cast<int64_t>(1e9 / camera.script.frame_rate_hz));
  // A raw pointer is enough, because the clock is joined before its Camera and worker are
  // destroyed.
  Worker* worker = camera.worker.get();
  camera.clock =
      std::thread([id, period, worker, stop = camera.clock_stop, signal = camera.clock_signal] {
        std::unique_lock<std::mutex> lock(signal->first);
        auto next = std::chrono::steady_clock::now() + period;
        // wait_until returns false when the time is up, which makes a frame, and true once stop is
        // set, which ends the thread.
        while (!signal->second.wait_until(lock, next, [&] { return *stop; })) {
          // Counted from the last due time and not from now, so a late wake-up does not shift the
          // frames after it.
          next += period;
          // The number is taken and the frame built on the worker, where the device mutex may be
          // locked. Locking it on the clock thread could deadlock with StopClockLocked, which
          // joins while holding it.
          worker->Post([id] {
            SimFrame frame;
            {
              Device& device = GetDevice();
              std::lock_guard<std::mutex> l(device.mutex);
              Camera& camera = CameraLocked(id);
              const int64_t n = camera.frames_made++;
              frame = DefaultFrame(camera.script, n);
            }
            DeliverFrame(id, frame);
          });
        }
      });
}

// Builds the result metadata for one frame. The three sensor values can each be left out through
// the frame's omit_tags; the focus distance is set in every result.
ACameraMetadata ResultFor(const SimFrame& frame) {
  ACameraMetadata result;
  auto omitted = [&](uint32_t tag) {
    return std::find(frame.omit_tags.begin(), frame.omit_tags.end(), tag) != frame.omit_tags.end();
  };
  const struct {
    uint32_t tag;
    int64_t value;
  } sensor[] = {{ACAMERA_SENSOR_TIMESTAMP, frame.timestamp_ns},
                {ACAMERA_SENSOR_EXPOSURE_TIME, frame.exposure_time_ns},
                {ACAMERA_SENSOR_ROLLING_SHUTTER_SKEW, frame.rolling_shutter_skew_ns}};
  for (const auto& s : sensor) {
    if (!omitted(s.tag)) result.Set(s.tag, ACAMERA_TYPE_INT64, 1, &s.value);
  }
  const float focus = 0.1f;
  result.Set(ACAMERA_LENS_FOCUS_DISTANCE, ACAMERA_TYPE_FLOAT, 1, &focus);
  return result;
}

// Runs on the camera's worker: the capture result, then every target window.
void DeliverFrame(const std::string& id, const SimFrame& frame) {
  ACameraCaptureSession* session = nullptr;
  ACameraCaptureSession_captureCallbacks callbacks;
  std::vector<ANativeWindow*> targets;
  {
    Device& device = GetDevice();
    std::lock_guard<std::mutex> lock(device.mutex);
    Camera& camera = CameraLocked(id);
    session = camera.session;
    // Checked when the task runs, not when it was posted: a frame queued before a stop, close or
    // device failure is dropped here without being counted.
    if (session == nullptr || !session->streaming || session->device->failed) return;
    // Callbacks and targets are copied so that they can be used after the mutex is released. A
    // callback may then call back into the NDK, which locks the same non-recursive mutex.
    callbacks = session->capture_callbacks;
    targets = session->request.targets;
    ++session->frame_number;
    ++camera.frames_delivered;
  }
  // Lives only for this call, so a callback that wants the result later must take an
  // ACameraMetadata_copy.
  ACameraMetadata result = ResultFor(frame);
  if (callbacks.onCaptureCompleted != nullptr) {
    callbacks.onCaptureCompleted(callbacks.context, session, &session->request, &result);
  }
  for (ANativeWindow* window : targets) internal::DeliverFrameToWindow(window, frame);
}

// Closes `session` (device mutex held): no more frames; onClosed as scripted. Returns the
// callback to run inline, if any.
std::function<void()> CloseSessionLocked(ACameraCaptureSession* session) {
  // A second close returns no callback and posts none, so closing a session and then its device
  // reports onClosed once.
  if (session->closed) return nullptr;
  session->closed = true;
  session->streaming = false;
  Camera& camera = CameraLocked(session->device->id);
  // Only the camera's current session has a clock to stop; the others must leave it alone.
  if (camera.session == session) {
    camera.session = nullptr;
    StopClockLocked(camera);
  }
  if (session->device->epoch != GetDevice().epoch) return nullptr;
  if (!camera.script.send_on_closed || session->callbacks.onClosed == nullptr) return nullptr;
  // Holds a copy of the callbacks and the bare session pointer, which stays valid because Device
  // keeps its sessions.
  auto call = [callbacks = session->callbacks, session] {
    callbacks.onClosed(callbacks.context, session);
  };
  // The caller must run this after it has released the device mutex, since onClosed may call the
  // NDK again.
  if (camera.script.on_closed_synchronous) return call;
  camera.worker->Post(call);
  return nullptr;
}

// Posts a session callback for the camera's current session.
void SendSessionCallback(
    const std::string& id,
    ACameraCaptureSession_stateCallback ACameraCaptureSession_stateCallbacks::*which) {
  Device& device = GetDevice();
  std::lock_guard<std::mutex> lock(device.mutex);
  Camera& camera = CameraLocked(id);
  ACameraCaptureSession* session = camera.session;
  if (session == nullptr) return;
  // Copied under the mutex, so the posted task needs no lock to read them. The session itself
  // stays open and keeps its streaming state.
  auto callbacks = session->callbacks;
  if (callbacks.*which == nullptr) return;
  camera.worker->Post(
      [callbacks, which, session] { (callbacks.*which)(callbacks.context, session); });
}

// Needs the device mutex, as it reads the list that SetCameraIds replaces.
bool Known(const std::string& id) {
  const auto& ids = GetDevice().ids;
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Shared by the typed setEntry functions. It records the value twice: as raw bytes in the
// settings, and as doubles in the write history that RepeatingRequestEntries returns once the
// request has been set as repeating.
template <typename T>
camera_status_t SetRequestEntry(ACaptureRequest* request, uint32_t tag, uint8_t type,
                                uint32_t count, const T* data) {
  // Null data is accepted only with count 0, which stores an empty entry.
  if (request == nullptr || (count > 0 && data == nullptr)) return ACAMERA_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  request->settings.Set(tag, type, count, data);
  RequestEntry entry{tag, type, {}};
  for (uint32_t i = 0; i < count; ++i) entry.values.push_back(static_cast<double>(data[i]));
  request->writes.push_back(std::move(entry));
  return ACAMERA_OK;
}

}  // namespace

// Returns the simulation to its first state, with the single camera "0". Device and session
// objects from before stay allocated but closed, so old handles can still be passed in and are
// answered as closed.
void ResetCameraDevice() {
  Device& device = GetDevice();
  std::map<std::string, Camera> old;
  {
    std::lock_guard<std::mutex> lock(device.mutex);
    ++device.epoch;
    // The clocks go first: each holds a raw pointer to a worker that is destroyed below.
    for (auto& entry : device.cameras) StopClockLocked(entry.second);
    for (auto& session : device.sessions) {
      // Closed directly and not through CloseSessionLocked, so a reset sends no onClosed.
      session->closed = true;
      session->streaming = false;
    }
    for (auto& d : device.devices) d->closed = true;
    old.swap(device.cameras);
    device.ids = {"0"};
  }
  old.clear();  // joins the workers outside the lock: a running callback may call the NDK
  // Comes after the workers are gone, so that their frames no longer reach a reader while its
  // records are cleared.
  internal::ResetReaders();
  SetSurfaceFrameObserver(nullptr);
}

void SetCameraIds(const std::vector<std::string>& ids) {
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  GetDevice().ids = ids;
}

// Takes effect at the next call that reads the script. A running clock keeps its period, though
// sizes and timestamps of its next frames follow the new script.
void SetCameraScript(const std::string& camera_id, const CameraScript& script) {
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  CameraLocked(camera_id).script = script;
}

// Only queues the frame; FlushCameraDevice waits until it has been delivered. It is dropped if no
// session is streaming when its turn comes.
void PushFrame(const std::string& camera_id, const SimFrame& frame) {
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  CameraLocked(camera_id).worker->Post([camera_id, frame] { DeliverFrame(camera_id, frame); });
}

namespace {

// The open device of the camera fails: nothing streams any more, and `callback` runs on the
// camera's callback thread.
void FailDevice(
    const std::string& camera_id,
    const std::function<void(const ACameraDevice_StateCallbacks&, ACameraDevice*)>& callback) {
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  Camera& camera = CameraLocked(camera_id);
  ACameraDevice* device = camera.device;
  if (device == nullptr) return;
  // The device stays the camera's open device, so opening the id again reports CAMERA_IN_USE until
  // ACameraDevice_close is called.
  device->failed = true;
  StopClockLocked(camera);
  camera.worker->Post(
      [callbacks = device->callbacks, device, callback] { callback(callbacks, device); });
}

}  // namespace

void SendDeviceDisconnected(const std::string& camera_id) {
  FailDevice(camera_id, [](const ACameraDevice_StateCallbacks& callbacks, ACameraDevice* device) {
    if (callbacks.onDisconnected != nullptr) callbacks.onDisconnected(callbacks.context, device);
  });
}

void SendDeviceError(const std::string& camera_id, int error) {
  FailDevice(camera_id,
             [error](const ACameraDevice_StateCallbacks& callbacks, ACameraDevice* device) {
               if (callbacks.onError != nullptr)
                 callbacks.onError(callbacks.context, device, error);
             });
}

// Sends onClosed without closing anything and without asking the script's send_on_closed. With no
// current session, or no onClosed set, nothing is sent.
void SendSessionClosed(const std::string& camera_id) {
  SendSessionCallback(camera_id, &ACameraCaptureSession_stateCallbacks::onClosed);
}

// Waits for the camera workers and then the readers, in that order, because a delivered frame can
// queue listener calls on a reader.
void FlushCameraDevice() {
  std::vector<Worker*> workers;
  {
    std::lock_guard<std::mutex> lock(GetDevice().mutex);
    for (auto& entry : GetDevice().cameras) workers.push_back(entry.second.worker.get());
  }
  // Workers live until the next reset, which tests do not run concurrently with a flush.
  for (Worker* worker : workers) worker->Flush();
  internal::FlushReaders();
}

// Delivers on the caller's thread, past sessions, scripts and the frame counts.
void PushFrameToWindow(ANativeWindow* window, const SimFrame& frame) {
  internal::DeliverFrameToWindow(window, frame);
}

// The caller owns the result and frees it with ACameraMetadata_free.
ACameraMetadata* MakeCaptureResult(const SimFrame& frame) {
  return new ACameraMetadata(ResultFor(frame));
}

// Includes attempts that failed by script, for an unknown id or because the camera was in use. An
// id never used gives 0.
int OpenAttempts(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  return CameraLocked(camera_id).open_attempts;
}

int SessionsCreated(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  return CameraLocked(camera_id).sessions_created;
}

// From the last repeating request that was accepted; stopping it or closing the session does not
// clear it.
int RepeatingRequestTemplate(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  return CameraLocked(camera_id).request_template;
}

std::vector<RequestEntry> RepeatingRequestEntries(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  return CameraLocked(camera_id).request_entries;
}

// Counts frames that passed the streaming check in DeliverFrame, whether made by the clock or
// pushed. A frame counts once, however many windows it goes to.
int64_t FramesDelivered(const std::string& camera_id) {
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  return CameraLocked(camera_id).frames_delivered;
}

}  // namespace android_stand_in

using android_stand_in::GetDevice;

// Metadata.

extern "C" camera_status_t ACameraMetadata_getConstEntry(const ACameraMetadata* metadata,
                                                         uint32_t tag,
                                                         ACameraMetadata_const_entry* entry) {
  if (metadata == nullptr || entry == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  for (const auto& e : metadata->entries) {
    if (e.tag != tag) continue;
    entry->tag = e.tag;
    entry->type = e.type;
    entry->count = e.count;
    // Points into the metadata object, so it is good only until that tag is set again or the
    // object is freed.
    entry->data.u8 = e.bytes.data();
    return ACAMERA_OK;
  }
  return ACAMERA_ERROR_METADATA_NOT_FOUND;
}

// Hands out the object's own array without copying; the caller must not free it, and it ends with
// the metadata.
extern "C" camera_status_t ACameraMetadata_getAllTags(const ACameraMetadata* metadata,
                                                      int32_t* num_entries, const uint32_t** tags) {
  if (metadata == nullptr || num_entries == nullptr || tags == nullptr) {
    return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  *num_entries = static_cast<int32_t>(metadata->tags.size());
  *tags = metadata->tags.data();
  return ACAMERA_OK;
}

// A deep copy, since the vectors own their bytes: it outlives the source and needs its own free.
extern "C" ACameraMetadata* ACameraMetadata_copy(const ACameraMetadata* source) {
  return source != nullptr ? new ACameraMetadata(*source) : nullptr;
}

extern "C" void ACameraMetadata_free(ACameraMetadata* metadata) { delete metadata; }

// Manager.

extern "C" ACameraManager* ACameraManager_create(void) { return new ACameraManager; }

extern "C" void ACameraManager_delete(ACameraManager* manager) { delete manager; }

// Returns a full copy of the ids, so a later SetCameraIds does not disturb it. It must go back
// through ACameraManager_deleteCameraIdList.
extern "C" camera_status_t ACameraManager_getCameraIdList(ACameraManager* manager,
                                                          ACameraIdList** camera_ids) {
  if (manager == nullptr || camera_ids == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  const auto& ids = GetDevice().ids;
  auto* list = new ACameraIdList;
  list->numCameras = static_cast<int>(ids.size());
  list->cameraIds = new const char*[ids.size()];
  for (size_t i = 0; i < ids.size(); ++i) {
    char* copy = new char[ids[i].size() + 1];
    // The extra byte carries the terminating zero: "0" takes two bytes.
    std::memcpy(copy, ids[i].c_str(), ids[i].size() + 1);
    list->cameraIds[i] = copy;
  }
  *camera_ids = list;
  return ACAMERA_OK;
}

// Undoes the three kinds of allocation made in getCameraIdList: the strings, the pointer array,
// then the list.
extern "C" void ACameraManager_deleteCameraIdList(ACameraIdList* camera_ids) {
  if (camera_ids == nullptr) return;
  for (int i = 0; i < camera_ids->numCameras; ++i) delete[] camera_ids->cameraIds[i];
  delete[] camera_ids->cameraIds;
  delete camera_ids;
}

// Checks its arguments and stores nothing, so unregistering has nothing to undo.
extern "C" camera_status_t ACameraManager_registerAvailabilityCallback(
    ACameraManager* manager, const ACameraManager_AvailabilityCallbacks* callback) {
  if (manager == nullptr || callback == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  return ACAMERA_OK;
}

extern "C" camera_status_t ACameraManager_unregisterAvailabilityCallback(
    ACameraManager* manager, const ACameraManager_AvailabilityCallbacks* callback) {
  if (manager == nullptr || callback == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  return ACAMERA_OK;
}

// Reports only the lens facing, back for every listed id. The caller frees the metadata.
extern "C" camera_status_t ACameraManager_getCameraCharacteristics(
    ACameraManager* manager, const char* camera_id, ACameraMetadata** characteristics) {
  if (manager == nullptr || camera_id == nullptr || characteristics == nullptr) {
    return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  if (!android_stand_in::Known(camera_id)) return ACAMERA_ERROR_INVALID_PARAMETER;
  auto* metadata = new ACameraMetadata;
  const uint8_t facing = ACAMERA_LENS_FACING_BACK;
  metadata->Set(ACAMERA_LENS_FACING, ACAMERA_TYPE_BYTE, 1, &facing);
  *characteristics = metadata;
  return ACAMERA_OK;
}

// The order of checks decides the answer: a scripted status wins over an unknown id, and that over
// a camera already open. On failure *device is not written.
extern "C" camera_status_t ACameraManager_openCamera(ACameraManager* manager, const char* camera_id,
                                                     ACameraDevice_StateCallbacks* callback,
                                                     ACameraDevice** device) {
  if (manager == nullptr || camera_id == nullptr || callback == nullptr || device == nullptr) {
    return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  auto& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  android_stand_in::Camera& camera = android_stand_in::CameraLocked(camera_id);
  ++camera.open_attempts;
  if (camera.script.open_status != ACAMERA_OK) {
    return static_cast<camera_status_t>(camera.script.open_status);
  }
  if (!android_stand_in::Known(camera_id)) return ACAMERA_ERROR_INVALID_PARAMETER;
  if (camera.device != nullptr) return ACAMERA_ERROR_CAMERA_IN_USE;
  d.devices.push_back(std::make_unique<ACameraDevice>());
  ACameraDevice* opened = d.devices.back().get();
  opened->id = camera_id;
  opened->epoch = d.epoch;
  // Copied, so the caller's struct need not outlive this call.
  opened->callbacks = *callback;
  camera.device = opened;
  *device = opened;
  return ACAMERA_OK;
}

// Device.

extern "C" camera_status_t ACameraDevice_close(ACameraDevice* device) {
  if (device == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  // Synchronous onClosed calls are gathered under the mutex and run after it is released.
  std::vector<std::function<void()>> inline_calls;
  {
    auto& d = GetDevice();
    std::lock_guard<std::mutex> lock(d.mutex);
    // Also the way out for a device closed by a reset, so the cameras made since then are not
    // touched.
    if (device->closed) return ACAMERA_OK;
    for (auto& session : d.sessions) {
      if (session->device == device && !session->closed) {
        if (auto call = android_stand_in::CloseSessionLocked(session.get())) {
          inline_calls.push_back(call);
        }
      }
    }
    device->closed = true;
    // After a reset the same id names a new Camera, which an older device must not alter.
    if (device->epoch == d.epoch) {
      android_stand_in::Camera& camera = android_stand_in::CameraLocked(device->id);
      if (camera.device == device) camera.device = nullptr;
    }
  }
  for (auto& call : inline_calls) call();
  return ACAMERA_OK;
}

// The new request belongs to the caller and keeps the template number, which setRepeatingRequest
// later copies to the camera.
extern "C" camera_status_t ACameraDevice_createCaptureRequest(
    const ACameraDevice* device, ACameraDevice_request_template template_id,
    ACaptureRequest** request) {
  if (device == nullptr || request == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  if (device->closed) return ACAMERA_ERROR_CAMERA_DISCONNECTED;
  const int status = android_stand_in::CameraLocked(device->id).script.create_request_status;
  if (status != ACAMERA_OK) return static_cast<camera_status_t>(status);
  auto* made = new ACaptureRequest;
  made->template_id = template_id;
  *request = made;
  return ACAMERA_OK;
}

extern "C" camera_status_t ACaptureSessionOutputContainer_create(
    ACaptureSessionOutputContainer** container) {
  if (container == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  *container = new ACaptureSessionOutputContainer;
  return ACAMERA_OK;
}

extern "C" void ACaptureSessionOutputContainer_free(ACaptureSessionOutputContainer* container) {
  delete container;
}

extern "C" camera_status_t ACaptureSessionOutput_create(ANativeWindow* window,
                                                        ACaptureSessionOutput** output) {
  if (window == nullptr || output == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  ANativeWindow_acquire(window);  // the output holds the window, as on the device
  *output = new ACaptureSessionOutput{window};
  return ACAMERA_OK;
}

extern "C" void ACaptureSessionOutput_free(ACaptureSessionOutput* output) {
  if (output != nullptr) ANativeWindow_release(output->window);
  delete output;
}

// Adding the same window twice keeps one entry. No reference is taken, so the window has to be
// kept alive by the output or another holder.
extern "C" camera_status_t ACaptureSessionOutputContainer_add(
    ACaptureSessionOutputContainer* container, const ACaptureSessionOutput* output) {
  if (container == nullptr || output == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  auto& w = container->windows;
  if (std::find(w.begin(), w.end(), output->window) == w.end()) w.push_back(output->window);
  return ACAMERA_OK;
}

// Affects only sessions created later, because a session copies the window list when it is made.
extern "C" camera_status_t ACaptureSessionOutputContainer_remove(
    ACaptureSessionOutputContainer* container, const ACaptureSessionOutput* output) {
  if (container == nullptr || output == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  auto& w = container->windows;
  w.erase(std::remove(w.begin(), w.end(), output->window), w.end());
  return ACAMERA_OK;
}

// Makes the new session the camera's current one and closes the one before. No frame flows until a
// repeating request is set.
extern "C" camera_status_t ACameraDevice_createCaptureSession(
    ACameraDevice* device, const ACaptureSessionOutputContainer* outputs,
    const ACameraCaptureSession_stateCallbacks* callbacks, ACameraCaptureSession** session) {
  if (device == nullptr || outputs == nullptr || callbacks == nullptr || session == nullptr) {
    return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  std::function<void()> inline_call;
  {
    auto& d = GetDevice();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (device->closed || device->failed) return ACAMERA_ERROR_CAMERA_DISCONNECTED;
    android_stand_in::Camera& camera = android_stand_in::CameraLocked(device->id);
    // Tested before the old session is closed, so a scripted failure leaves that session running.
    if (camera.script.create_session_status != ACAMERA_OK) {
      return static_cast<camera_status_t>(camera.script.create_session_status);
    }
    // A new session ends the previous one of the device.
    if (camera.session != nullptr)
      inline_call = android_stand_in::CloseSessionLocked(camera.session);
    d.sessions.push_back(std::make_unique<ACameraCaptureSession>());
    ACameraCaptureSession* made = d.sessions.back().get();
    made->device = device;
    made->callbacks = *callbacks;
    // This copy is the list against which setRepeatingRequest checks its targets.
    made->outputs = outputs->windows;
    camera.session = made;
    ++camera.sessions_created;
    *session = made;
  }
  // Runs the old session's onClosed outside the mutex, when *session already holds the new one.
  if (inline_call) inline_call();
  return ACAMERA_OK;
}

// Session.

extern "C" void ACameraCaptureSession_close(ACameraCaptureSession* session) {
  if (session == nullptr) return;
  std::function<void()> inline_call;
  {
    std::lock_guard<std::mutex> lock(GetDevice().mutex);
    inline_call = android_stand_in::CloseSessionLocked(session);
  }
  if (inline_call) inline_call();
}

// Every check comes before the first change, so a refused call leaves an earlier repeating request
// streaming as before.
extern "C" camera_status_t ACameraCaptureSession_setRepeatingRequest(
    ACameraCaptureSession* session, ACameraCaptureSession_captureCallbacks* callbacks,
    int num_requests, ACaptureRequest** requests, int* capture_sequence_id) {
  // Exactly one request is accepted; bursts are refused.
  if (session == nullptr || num_requests != 1 || requests == nullptr || requests[0] == nullptr) {
    return ACAMERA_ERROR_INVALID_PARAMETER;
  }
  auto& d = GetDevice();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (session->closed) return ACAMERA_ERROR_SESSION_CLOSED;
  if (session->device->failed) return ACAMERA_ERROR_CAMERA_DISCONNECTED;
  const std::string id = session->device->id;
  android_stand_in::Camera& camera = android_stand_in::CameraLocked(id);
  if (camera.script.set_repeating_status != ACAMERA_OK) {
    return static_cast<camera_status_t>(camera.script.set_repeating_status);
  }
  const ACaptureRequest& request = *requests[0];
  for (ANativeWindow* target : request.targets) {
    if (std::find(session->outputs.begin(), session->outputs.end(), target) ==
        session->outputs.end()) {
      return ACAMERA_ERROR_INVALID_PARAMETER;  // a target the session was not configured with
    }
  }
  // A copy, so the caller may change or free its request afterwards without affecting the stream.
  session->request = request;
  // Null callbacks become an empty struct, whose null onCaptureCompleted DeliverFrame skips;
  // frames still reach the windows.
  session->capture_callbacks =
      callbacks != nullptr ? *callbacks : ACameraCaptureSession_captureCallbacks{};
  session->streaming = true;
  camera.request_template = request.template_id;
  camera.request_entries = request.writes;
  if (capture_sequence_id != nullptr) *capture_sequence_id = 1;
  // Posted before the clock starts, so onActive runs ahead of the first frame of the new clock.
  if (camera.script.send_on_active && session->callbacks.onActive != nullptr) {
    camera.worker->Post([cb = session->callbacks, session] { cb.onActive(cb.context, session); });
  }
  android_stand_in::StartClockLocked(id, camera);
  return ACAMERA_OK;
}

// Ends streaming but leaves the session open, so a new repeating request can start it again. A
// scripted failure returns before anything is stopped.
extern "C" camera_status_t ACameraCaptureSession_stopRepeating(ACameraCaptureSession* session) {
  if (session == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  if (session->closed) return ACAMERA_ERROR_SESSION_CLOSED;
  if (session->device->failed) return ACAMERA_ERROR_CAMERA_DISCONNECTED;
  android_stand_in::Camera& camera = android_stand_in::CameraLocked(session->device->id);
  if (camera.script.stop_repeating_status != ACAMERA_OK) {
    return static_cast<camera_status_t>(camera.script.stop_repeating_status);
  }
  // Frames still queued on the worker see this and are dropped, though one already past the check
  // in DeliverFrame runs to its end.
  session->streaming = false;
  android_stand_in::StopClockLocked(camera);
  // Queued behind any frame in flight, so the session is idle when it arrives.
  if (camera.script.send_on_ready && session->callbacks.onReady != nullptr) {
    camera.worker->Post([cb = session->callbacks, session] { cb.onReady(cb.context, session); });
  }
  return ACAMERA_OK;
}

// Requests and targets.

extern "C" camera_status_t ACameraOutputTarget_create(ANativeWindow* window,
                                                      ACameraOutputTarget** output) {
  if (window == nullptr || output == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  ANativeWindow_acquire(window);
  *output = new ACameraOutputTarget{window};
  return ACAMERA_OK;
}

extern "C" void ACameraOutputTarget_free(ACameraOutputTarget* output) {
  // The release must come before the delete, which takes the window pointer with it.
  if (output != nullptr) ANativeWindow_release(output->window);
  delete output;
}

// Each window is a target once, so it gets one delivery per frame. The request takes no reference
// of its own on the window.
extern "C" camera_status_t ACaptureRequest_addTarget(ACaptureRequest* request,
                                                     const ACameraOutputTarget* output) {
  if (request == nullptr || output == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  auto& t = request->targets;
  if (std::find(t.begin(), t.end(), output->window) == t.end()) t.push_back(output->window);
  return ACAMERA_OK;
}

// A repeating request already set keeps its own copy of the targets, so this shows only after the
// next setRepeatingRequest.
extern "C" camera_status_t ACaptureRequest_removeTarget(ACaptureRequest* request,
                                                        const ACameraOutputTarget* output) {
  if (request == nullptr || output == nullptr) return ACAMERA_ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(GetDevice().mutex);
  auto& t = request->targets;
  t.erase(std::remove(t.begin(), t.end(), output->window), t.end());
  return ACAMERA_OK;
}

extern "C" camera_status_t ACaptureRequest_setEntry_u8(ACaptureRequest* request, uint32_t tag,
                                                       uint32_t count, const uint8_t* data) {
  return android_stand_in::SetRequestEntry(request, tag, ACAMERA_TYPE_BYTE, count, data);
}

extern "C" camera_status_t ACaptureRequest_setEntry_i32(ACaptureRequest* request, uint32_t tag,
                                                        uint32_t count, const int32_t* data) {
  return android_stand_in::SetRequestEntry(request, tag, ACAMERA_TYPE_INT32, count, data);
}

extern "C" camera_status_t ACaptureRequest_setEntry_float(ACaptureRequest* request, uint32_t tag,
                                                          uint32_t count, const float* data) {
  return android_stand_in::SetRequestEntry(request, tag, ACAMERA_TYPE_FLOAT, count, data);
}

// Sessions and cameras hold copies, so a request may be freed while its settings are still
// repeating.
extern "C" void ACaptureRequest_free(ACaptureRequest* request) { delete request; }
