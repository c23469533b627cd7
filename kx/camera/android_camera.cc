/*
 * Drives Android cameras through wrappers of the NDK camera API and offers them by id through a
 * manager. Each AndroidCamera is a state machine: Start and Stop send a request, enter STARTING or
 * STOPPING and wait for a session callback to move the state on. Calls that start, stop, reset or
 * change windows run one at a time under call_mutex_, while state_mutex_ guards the state and is
 * released during waits so that callbacks can get in. Queued state changes reach the user's
 * callback on a separate thread. After an ERROR, Reset must run before the camera can start again.
 */
#include "kx/camera/android_camera.h"

#include <camera/NdkCameraMetadataTags.h>

#include <atomic>
#include <deque>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/logging/logging.h"
#include "kx/camera/camera_status.h"
#include "util/task/status_builder.h"

namespace kx {
namespace camera {
namespace {

using State = AndroidCameraInterface::State;

// Bounds each single wait, not a whole call. A Reset from CAPTURING can wait once for OPEN and
// once for the session close, so about 2 + 2 = 4 s.
constexpr absl::Duration kCallbackTimeout = absl::Seconds(2);

// With the prefix "Failed to set repeating request.", code 3 and message "busy" the result is
// "Failed to set repeating request. Code: 3 Message: busy".
std::string GenErrorString(const std::string& prefix, const util::Status& status) {
  std::ostringstream text;
  text << prefix << " Code: " << status.error_code() << " Message: " << status.error_message();
  return text.str();
}

// The normal round is CLOSED, OPEN, STARTING, CAPTURING, STOPPING and back to OPEN, from where the
// camera can start again or close. ERROR can be entered from every state, which callers rely on
// when they CHECK a move to it, and it is left only for CLOSED. ERROR to ERROR is the one allowed
// move that stays in place. The switch has no default, so a compiler can warn when a new state is
// not handled.
bool TransitionAllowed(State from, State to) {
  switch (from) {
    case State::CLOSED:
      return to == State::OPEN || to == State::ERROR;
    case State::OPEN:
      return to == State::CLOSED || to == State::STARTING || to == State::ERROR;
    case State::STARTING:
      return to == State::CAPTURING || to == State::ERROR;
    case State::CAPTURING:
      return to == State::STOPPING || to == State::ERROR;
    case State::STOPPING:
      return to == State::OPEN || to == State::ERROR;
    case State::ERROR:
      return to == State::CLOSED || to == State::ERROR;
  }
  return false;
}

class AndroidCamera : public AndroidCameraInterface {
 public:
  explicit AndroidCamera(const std::string& id);
  ~AndroidCamera() override;

  const std::string& GetId() const override { return id_; }
  bool IsBackFacing() const override { return true; }
  void SetFrameRate(const int32_t& frame_rate) override { frame_rate_ = frame_rate; }
  State GetState() const override { return state_.load(); }
  void SetStateCallback(const StateCallback& callback) override;
  void SetCaptureResultCallback(const CaptureResultCallback& callback) override;
  util::Status AddOutputWindow(ANativeWindow* window) override;
  util::Status RemoveOutputWindow(ANativeWindow* window) override;
  util::Status Start() override;
  util::Status Stop() override;
  void Reset() override;

 private:
  // Holds both ends of a transition, because state_ may have moved on by the time the event is
  // delivered.
  struct StateChangeEvent {
    State old_state;
    State new_state;
    std::string message;
  };
  // The two NDK views of one window: session_output goes into output_container_, from which
  // sessions are created, and request_target is added to the repeating request while streaming.
  struct OutputRecord {
    std::unique_ptr<CaptureSessionOutput> session_output;
    std::unique_ptr<CameraOutputTarget> request_target;
  };

  bool TryChangeStateLocked(State new_state, const std::string& message)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  util::Status Open() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  util::Status ConfigureRepeatingRequest() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  util::Status SetRepeating() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  util::Status StopRepeating() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  // Waits up to 2 s for the state to leave `transient`.
  util::Status WaitForLeaving(State transient, const char* timeout_event, const char* transition)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  util::Status WaitForCapturingLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  util::Status WaitForOpenLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  util::Status CloseCaptureSessionLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  util::Status CloseLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  util::Status CallWithStateMutexUnlocked(const std::function<util::Status()>& function)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_);
  // Drops transitions that have not been delivered yet. Reset uses it when a clean shutdown
  // failed.
  void ClearEventsLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_mutex_) {
    state_change_event_queue_.clear();
  }
  void ProcessStateChangeEvents();

  static void OnDeviceDisconnected(void* context, ACameraDevice* device);
  static void OnDeviceError(void* context, ACameraDevice* device, int error);
  static void OnSessionClosed(void* context, ACameraCaptureSession* session);
  static void OnSessionReady(void* context, ACameraCaptureSession* session);
  static void OnSessionActive(void* context, ACameraCaptureSession* session);
  static void OnCaptureCompleted(void* context, ACameraCaptureSession* session,
                                 ACaptureRequest* request, const ACameraMetadata* result);
  static void OnCaptureFailed(void* context, ACameraCaptureSession* session,
                              ACaptureRequest* request, ACameraCaptureFailure* failure);
  static void OnCaptureSequenceCompleted(void* context, ACameraCaptureSession* session,
                                         int sequence_id, int64_t frame_number);
  static void OnCaptureSequenceAborted(void* context, ACameraCaptureSession* session,
                                       int sequence_id);
  static void OnCaptureBufferLost(void* context, ACameraCaptureSession* session,
                                  ACaptureRequest* request, ANativeWindow* window,
                                  int64_t frame_number);
  // A state callback that moves to ERROR with `message`.
  void ChangeToError(const std::string& message);
  // A session callback that moves to `new_state`; refused only in ERROR or CLOSED.
  void OnSessionTransition(State new_state, const char* message, const char* refused);

  const std::string id_;
  std::atomic<int32_t> frame_rate_{0};
  std::unique_ptr<CameraManager> camera_manager_;
  std::unique_ptr<CameraDevice> camera_device_;
  std::unique_ptr<CameraCaptureSession> capture_session_;
  std::unique_ptr<CaptureSessionOutputContainer> output_container_;
  std::unique_ptr<CaptureRequest> repeating_capture_request_;
  // The callback tables are members because the NDK is given their addresses, along with this
  // object as the context.
  ACameraDevice_StateCallbacks device_state_callbacks_;
  ACameraCaptureSession_stateCallbacks session_state_callbacks_;
  ACameraCaptureSession_captureCallbacks capture_callbacks_;
  // Atomic so that GetState can read it without a lock. Writers still hold state_mutex_, because
  // the waits on that mutex look at the state again when it is released.
  std::atomic<State> state_{State::CLOSED};
  // True only while CloseCaptureSessionLocked is closing a session; it tells OnSessionClosed that
  // the news was asked for.
  bool expecting_session_close_ ABSL_GUARDED_BY(state_mutex_) = false;
  // The thread inside a session close, while it runs: a closed callback raised synchronously
  // there already holds state_mutex_.
  std::atomic<std::thread::id> closing_thread_{};
  // The NDK handle of capture_session_; a closed callback for any other session is late news of
  // a session already dropped.
  ACameraCaptureSession* current_session_ ABSL_GUARDED_BY(state_mutex_) = nullptr;
  // Used under call_mutex_, which stays held even where state_mutex_ is released, so an iterator
  // or a loop over the map survives a wait.
  std::unordered_map<ANativeWindow*, OutputRecord> output_records_;
  CaptureResultCallback capture_result_callback_ ABSL_GUARDED_BY(capture_result_mutex_);
  absl::Mutex capture_result_mutex_;
  StateCallback state_callback_ ABSL_GUARDED_BY(state_mutex_);
  std::thread event_thread_;
  std::deque<StateChangeEvent> state_change_event_queue_ ABSL_GUARDED_BY(state_mutex_);
  bool event_thread_running_ ABSL_GUARDED_BY(state_mutex_) = false;
  // Held for a whole operation, including its waits. The NDK callbacks must not take it, or the
  // operation that waits for them would block them until its timeout.
  absl::Mutex call_mutex_;
  absl::Mutex state_mutex_ ABSL_ACQUIRED_AFTER(call_mutex_);
};

AndroidCamera::AndroidCamera(const std::string& id)
    : id_(id),
      camera_manager_(std::make_unique<CameraManager>()),
      output_container_(std::make_unique<CaptureSessionOutputContainer>()) {
  output_records_.max_load_factor(1.0);
  // The tables are filled by position, so the order must match the NDK structs. The first entry is
  // the context that the static functions cast back to AndroidCamera. The two null entries in the
  // capture table are events this class does not handle.
  device_state_callbacks_ = {this, &OnDeviceDisconnected, &OnDeviceError};
  session_state_callbacks_ = {this, &OnSessionClosed, &OnSessionReady, &OnSessionActive};
  capture_callbacks_ = {this,
                        nullptr,
                        nullptr,
                        &OnCaptureCompleted,
                        &OnCaptureFailed,
                        &OnCaptureSequenceCompleted,
                        &OnCaptureSequenceAborted,
                        &OnCaptureBufferLost};
  // The flag is set before the thread starts, since a thread that found it false would exit at
  // once. Starting the thread here and not in the initializer list matters too: it uses the queue
  // and the mutex, which are declared after it.
  absl::MutexLock lock(&state_mutex_);
  event_thread_running_ = true;
  event_thread_ = std::thread(&AndroidCamera::ProcessStateChangeEvents, this);
}

AndroidCamera::~AndroidCamera() {
  {
    absl::MutexLock lock(&state_mutex_);
    // Changing the flag under the mutex wakes the event thread, which then leaves without
    // delivering what is still queued.
    event_thread_running_ = false;
  }
  event_thread_.join();
  // Runs after the join, so the transitions of this last Reset are not reported to the user's
  // callback. It drops the NDK objects while the members that their callbacks use still exist.
  Reset();
}

void AndroidCamera::SetStateCallback(const StateCallback& callback) {
  absl::MutexLock lock(&state_mutex_);
  state_callback_ = callback;
}

void AndroidCamera::SetCaptureResultCallback(const CaptureResultCallback& callback) {
  absl::MutexLock lock(&capture_result_mutex_);
  capture_result_callback_ = callback;
}

// Makes a checked transition and queues an event for it. A refused move returns false and changes
// nothing. A second ERROR returns true but queues no event, so the listener hears of the first
// cause only. state_mutex_ must be held, which keeps the queue in the same order as the state
// changes.
bool AndroidCamera::TryChangeStateLocked(State new_state, const std::string& message) {
  const State old_state = state_.load();
  if (!TransitionAllowed(old_state, new_state)) return false;
  state_ = new_state;
  if (old_state == new_state) return true;
  state_change_event_queue_.push_back({old_state, new_state, message});
  return true;
}

// Body of the event thread. One thread takes events from the front of the queue, so the listener
// sees transitions one at a time and in order. It sleeps until there is an event or the destructor
// clears the running flag, and the flag is tested first.
void AndroidCamera::ProcessStateChangeEvents() {
  while (true) {
    state_mutex_.LockWhen(absl::Condition(
        +[](AndroidCamera* self) ABSL_NO_THREAD_SAFETY_ANALYSIS {
          return !self->state_change_event_queue_.empty() || !self->event_thread_running_;
        },
        this));
    if (!event_thread_running_) {
      state_mutex_.Unlock();
      return;
    }
    CHECK(!state_change_event_queue_.empty());
    StateChangeEvent event = std::move(state_change_event_queue_.front());
    state_change_event_queue_.pop_front();
    // The callback is copied under the lock and called without it, so it may call back into the
    // camera, for instance to Reset it or to set another callback. It must not destroy the camera,
    // because the destructor joins this very thread. A callback that has just been replaced can
    // still receive the event in hand.
    StateCallback callback = state_callback_;
    state_mutex_.Unlock();
    if (callback) callback(event.old_state, event.new_state, event.message);
  }
}

// Opens the device and prepares its request, with state_mutex_ held throughout, so a device
// callback on another thread waits until the state is settled. A failure moves to ERROR and may
// leave camera_device_ set; Reset releases it.
util::Status AndroidCamera::Open() {
  if (state_ != State::CLOSED) {
    return util::FailedPreconditionErrorBuilder() << "Open: camera " << id_ << " not closed.";
  }
  util::StatusOr<std::unique_ptr<CameraDevice>> device =
      camera_manager_->OpenCamera(id_, &device_state_callbacks_);
  if (!device.ok()) {
    const std::string message =
        device.status().error_code() == ACAMERA_ERROR_CAMERA_IN_USE
            ? "Camera " + id_ + " unavailable on open attempt."
            : GenErrorString("Could not open camera " + id_ + ": ", device.status());
    CHECK(TryChangeStateLocked(State::ERROR, message));
    return device.status();
  }
  camera_device_ = std::move(device).ValueOrDie();
  util::StatusOr<std::unique_ptr<CaptureRequest>> request =
      camera_device_->CreateCaptureRequest(TEMPLATE_RECORD);
  if (!request.ok()) {
    CHECK(TryChangeStateLocked(
        State::ERROR, GenErrorString("Failed to create capture request.", request.status())));
    return request.status();
  }
  repeating_capture_request_ = std::move(request).ValueOrDie();
  CHECK_OK(ConfigureRepeatingRequest());
  CHECK(TryChangeStateLocked(State::OPEN, "Camera device opened succesfully."));
  return util::OkStatus();
}

// Sets the entries in turn and stops at the first that fails, whose status is returned. The
// element type must fit the tag: bytes for the modes, a float for the focus distance and 32-bit
// integers for the frame rate range.
util::Status AndroidCamera::ConfigureRepeatingRequest() {
  CaptureRequest& request = *repeating_capture_request_;
  util::Status status = request.SetEntry(ACAMERA_CONTROL_AE_MODE, std::vector<uint8_t>{1});
  if (status.ok()) status = request.SetEntry(ACAMERA_CONTROL_AF_MODE, std::vector<uint8_t>{0});
  // The unit is dioptres on lenses with calibrated focus, where 0.1 means a distance of 1 / 0.1 =
  // 10 m.
  if (status.ok()) status = request.SetEntry(ACAMERA_LENS_FOCUS_DISTANCE, std::vector<float>{0.1f});
  if (status.ok()) {
    status = request.SetEntry(ACAMERA_STATISTICS_FACE_DETECT_MODE, std::vector<uint8_t>{0});
  }
  if (status.ok()) {
    status = request.SetEntry(ACAMERA_CONTROL_VIDEO_STABILIZATION_MODE, std::vector<uint8_t>{0});
  }
  if (status.ok()) {
    status = request.SetEntry(ACAMERA_LENS_OPTICAL_STABILIZATION_MODE, std::vector<uint8_t>{0});
  }
  if (status.ok()) {
    // Zero, the initial value, gives the range {30, 30} and other values give {60, 60}; equal
    // bounds ask for a fixed rate. The value is read only while the device is being opened, so a
    // later SetFrameRate takes effect after the camera has been closed and opened again.
    const int32_t fps = frame_rate_ == 0 ? 30 : 60;
    status = request.SetEntry(ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, std::vector<int32_t>{fps, fps});
  }
  return status;
}

util::Status AndroidCamera::Start() {
  absl::MutexLock call_lock(&call_mutex_);
  absl::MutexLock state_lock(&state_mutex_);
  if (state_ != State::CLOSED && state_ != State::OPEN) {
    return util::FailedPreconditionErrorBuilder()
           << "Cannot start stream from camera " << id_ << " in the current state "
           << static_cast<int32_t>(state_.load());
  }
  if (state_ == State::CLOSED) {
    // The paths to CLOSED, CloseLocked and Reset, drop the device and the request, so a closed
    // camera has neither.
    CHECK(camera_device_ == nullptr);
    CHECK(repeating_capture_request_ == nullptr);
    util::Status status = Open();
    if (!status.ok()) return util::ToCanonicalStatus(status);
  }
  CHECK(state_ == State::OPEN);
  // The request has no targets at this point: it is either new from Open or was emptied by Stop.
  // Adding them at each start lets the set of windows change in between.
  for (auto& entry : output_records_) {
    CHECK_OK(repeating_capture_request_->AddTarget(*entry.second.request_target));
  }
  // A session outlives Stop, so stopping and starting with the same windows reuses it. Adding or
  // removing a window drops it, and a new one is then created from the current contents of
  // output_container_.
  if (capture_session_ == nullptr) {
    util::StatusOr<std::unique_ptr<CameraCaptureSession>> session =
        camera_device_->CreateCaptureSession(*output_container_, &session_state_callbacks_);
    if (!session.ok()) {
      CHECK(TryChangeStateLocked(
          State::ERROR, GenErrorString("Failed to create capture session.", session.status())));
      return util::ToCanonicalStatus(session.status());
    }
    capture_session_ = std::move(session).ValueOrDie();
    // Recorded under the same hold of state_mutex_ as the creation, so a closed callback that
    // takes the mutex cannot find the handle missing.
    current_session_ = capture_session_->GetNativeHandle();
  }
  CHECK(capture_session_ != nullptr);
  util::Status status = SetRepeating();
  if (!status.ok()) return util::ToCanonicalStatus(status);
  // SetRepeating leaves the state at STARTING with the mutex still held, so the wait is the usual
  // way out.
  if (state_ == State::STARTING) return WaitForCapturingLocked();
  CHECK(state_ == State::CAPTURING);
  return util::OkStatus();
}

util::Status AndroidCamera::SetRepeating() {
  if (state_ != State::OPEN) {
    return util::FailedPreconditionErrorBuilder()
           << "SetRepeating: Camera " << id_ << " not in OPEN or CAPTURING state.";
  }
  ACaptureRequest* requests[] = {repeating_capture_request_->GetNativeHandle()};
  util::Status status =
      capture_session_->SetRepeatingRequest(&capture_callbacks_, 1, requests, nullptr);
  if (!status.ok()) {
    CHECK(TryChangeStateLocked(State::ERROR,
                               GenErrorString("Failed to set repeating request.", status)));
    return status;
  }
  CHECK(state_ == State::OPEN);
  // The state changes once the NDK has accepted the request. An active callback on another thread
  // cannot get ahead of this, because it needs state_mutex_, which is first released inside
  // WaitForCapturingLocked.
  CHECK(TryChangeStateLocked(State::STARTING, "Capture session starting..."));
  return util::OkStatus();
}

// Returns OK when a callback has moved the camera on to a working state. A timeout itself moves
// the camera to ERROR, so it needs a Reset afterwards; ERROR and CLOSED give a status of their
// own.
util::Status AndroidCamera::WaitForLeaving(State transient, const char* timeout_event,
                                           const char* transition) {
  struct Args {
    AndroidCamera* self;
    State transient;
  } args{this, transient};
  // Awaiting releases state_mutex_ while it sleeps, which is what lets the session callbacks
  // change the state, and holds it again on return. The condition takes a plain function and one
  // pointer, hence the small struct, which lives on this stack until the wait is over.
  const bool left = state_mutex_.AwaitWithTimeout(
      absl::Condition(
          +[](Args* a) { return a->self->state_.load() != a->transient; }, &args),
      kCallbackTimeout);
  if (!left) {
    CHECK(TryChangeStateLocked(State::ERROR, timeout_event));
    return util::DeadlineExceededErrorBuilder()
           << "Timed out waiting for " << transition << ", camera " << id_;
  }
  if (state_ == State::CLOSED) {
    return util::AbortedErrorBuilder()
           << "Camera " << id_ << " appears to have been reset during " << transition << ".";
  }
  if (state_ == State::ERROR) {
    return util::InternalErrorBuilder() << "Error during " << transition << ", camera " << id_;
  }
  return util::OkStatus();
}

util::Status AndroidCamera::WaitForCapturingLocked() {
  return WaitForLeaving(State::STARTING, "Timeout waiting for CAPTURING state",
                        "OPEN => CAPTURING");
}

util::Status AndroidCamera::WaitForOpenLocked() {
  return WaitForLeaving(State::STOPPING, "Timeout waiting for OPEN state", "CAPTURING => OPEN");
}

util::Status AndroidCamera::Stop() {
  absl::MutexLock call_lock(&call_mutex_);
  absl::MutexLock state_lock(&state_mutex_);
  if (state_ != State::CAPTURING) {
    return util::FailedPreconditionErrorBuilder()
           << "Cannot stop stream from camera " << id_ << " in the current state "
           << static_cast<int32_t>(state_.load());
  }
  util::Status status = StopRepeating();
  if (!status.ok()) return util::ToCanonicalStatus(status);
  CHECK(state_ == State::STOPPING);
  status = WaitForOpenLocked();
  if (!status.ok()) return status;
  // Undoes what Start added, so the next Start does not add a target twice and RemoveOutputWindow
  // can destroy a target that the request no longer holds. This waits until the session has
  // stopped streaming.
  for (auto& entry : output_records_) {
    CHECK_OK(repeating_capture_request_->RemoveTarget(*entry.second.request_target));
  }
  return util::OkStatus();
}

util::Status AndroidCamera::StopRepeating() {
  if (state_ != State::CAPTURING) {
    return util::FailedPreconditionErrorBuilder()
           << "StopRepeating: Camera " << id_ << " not in CAPTURING state.";
  }
  util::Status status = capture_session_->StopRepeating();
  if (!status.ok()) {
    CHECK(TryChangeStateLocked(State::ERROR,
                               GenErrorString("Failed to stop repeating request.", status)));
    return status;
  }
  CHECK(state_ == State::CAPTURING);
  // As in SetRepeating, the mutex is held from the NDK call to this change, so a ready callback on
  // another thread finds STOPPING, the state from which it may move to OPEN.
  CHECK(TryChangeStateLocked(State::STOPPING, "Capture session stopping..."));
  return util::OkStatus();
}

util::Status AndroidCamera::AddOutputWindow(ANativeWindow* window) {
  CHECK(window != nullptr);
  absl::MutexLock call_lock(&call_mutex_);
  absl::MutexLock state_lock(&state_mutex_);
  if (state_ != State::CLOSED && state_ != State::OPEN) {
    return util::FailedPreconditionErrorBuilder()
           << "Cannot add output to camera " << id_ << " in the current state "
           << static_cast<int32_t>(state_.load());
  }
  if (output_records_.count(window) != 0) {
    return util::FailedPreconditionErrorBuilder()
           << "ANativeWindow " << static_cast<const void*>(window) << " already attached to camera "
           << id_;
  }
  // A session is created for a fixed set of outputs, so the old one must go before the set
  // changes. If the close fails, the window is not attached.
  util::Status status = CloseCaptureSessionLocked();
  if (!status.ok()) return status;
  OutputRecord record{std::make_unique<CaptureSessionOutput>(window),
                      std::make_unique<CameraOutputTarget>(window)};
  CHECK(record.session_output != nullptr);
  CHECK(record.request_target != nullptr);
  CHECK_OK(output_container_->Add(*record.session_output));
  // Moving the record moves only its pointers; the output just given to the container stays at the
  // same address.
  output_records_.emplace(window, std::move(record));
  return util::OkStatus();
}

util::Status AndroidCamera::RemoveOutputWindow(ANativeWindow* window) {
  CHECK(window != nullptr);
  absl::MutexLock call_lock(&call_mutex_);
  absl::MutexLock state_lock(&state_mutex_);
  if (state_ != State::CLOSED && state_ != State::OPEN) {
    return util::FailedPreconditionErrorBuilder()
           << "Cannot remove output from camera " << id_ << " in the current state "
           << static_cast<int32_t>(state_.load());
  }
  auto it = output_records_.find(window);
  if (it == output_records_.end()) {
    return util::FailedPreconditionErrorBuilder()
           << "ANativeWindow " << static_cast<const void*>(window) << " not attached to camera "
           << id_;
  }
  util::Status status = CloseCaptureSessionLocked();
  if (!status.ok()) return status;
  // The container must let go of the output first, because erasing the record destroys it. The
  // iterator is still valid after the wait above, since call_mutex_ kept other changes to the map
  // out.
  CHECK_OK(output_container_->Remove(*it->second.session_output));
  output_records_.erase(it);
  return util::OkStatus();
}

// Drops the session and waits for its closed callback; without a session it returns OK at once.
// The thread id and the expecting flag must be set before the reset, because the callback may come
// from inside it. In that case the flag is already false again and the wait ends immediately.
util::Status AndroidCamera::CloseCaptureSessionLocked() {
  if (capture_session_ == nullptr) return util::OkStatus();
  closing_thread_ = std::this_thread::get_id();
  expecting_session_close_ = true;
  current_session_ = nullptr;
  capture_session_.reset();
  // From here on a closed callback comes from outside the reset and has to take the mutex itself.
  closing_thread_ = std::thread::id();
  const bool ended =
      state_mutex_.AwaitWithTimeout(absl::Condition(
                                        +[](AndroidCamera* self) ABSL_NO_THREAD_SAFETY_ANALYSIS {
                                          const State state = self->state_.load();
                                          return !self->expecting_session_close_ ||
                                                 state == State::ERROR || state == State::CLOSED;
                                        },
                                        this),
                                    kCallbackTimeout);
  // Cleared after a timeout too. If the callback still arrives later, it finds a session that is
  // not current_session_ and is just logged, instead of passing for the close of a newer session.
  expecting_session_close_ = false;
  if (!ended) {
    CHECK(TryChangeStateLocked(State::ERROR, "Timeout waiting for session close."));
    return util::DeadlineExceededErrorBuilder()
           << "Timed out waiting for capture session to close for camera " << id_;
  }
  if (state_ == State::CLOSED) {
    return util::AbortedErrorBuilder()
           << "Camera " << id_ << " appears to have been reset during capture session close.";
  }
  if (state_ == State::ERROR) {
    return util::InternalErrorBuilder()
           << "Error waiting for capture session to close for camera " << id_;
  }
  return util::OkStatus();
}

// Runs a function without state_mutex_, for work during which NDK callbacks may need that mutex.
// Both mutexes must be held on entry; call_mutex_ stays held and keeps other operations out.
// Callbacks may change the state meanwhile, so callers must not rely on what they read before.
util::Status AndroidCamera::CallWithStateMutexUnlocked(
    const std::function<util::Status()>& function) {
  call_mutex_.AssertHeld();
  state_mutex_.Unlock();
  util::Status status = function();
  state_mutex_.Lock();
  return status;
}

// Takes an open camera down in order: session, request, device. It accepts only OPEN, so a
// capturing camera has to be stopped first.
util::Status AndroidCamera::CloseLocked() {
  if (state_ != State::OPEN) {
    return util::FailedPreconditionErrorBuilder() << "Close: camera " << id_ << " not open.";
  }
  util::Status status = CloseCaptureSessionLocked();
  if (!status.ok()) return status;
  repeating_capture_request_.reset();
  // The device is closed without state_mutex_, so that a device callback arriving meanwhile can
  // take it and finish.
  CHECK_OK(CallWithStateMutexUnlocked([this]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    camera_device_.reset();
    return util::OkStatus();
  }));
  // A disconnect reported while the mutex was free may have changed OPEN to ERROR. Both may move
  // to CLOSED, so the check holds either way.
  CHECK(TryChangeStateLocked(State::CLOSED, "Camera device closed succesfully."));
  return util::OkStatus();
}

// Brings the camera to CLOSED from whatever state it is in. It first tries the orderly way, which
// waits for callbacks and reports its transitions, and then drops the objects that remain. If the
// orderly way fails, undelivered events are discarded and the cleanup goes on. The attached
// windows are forgotten, so they must be added again before the next Start.
void AndroidCamera::Reset() {
  absl::MutexLock call_lock(&call_mutex_);
  absl::MutexLock state_lock(&state_mutex_);
  util::Status wait;
  // A transient state is waited out first, so that the switch below deals with a settled one. The
  // status starts as OK and stays so when there is nothing to wait for.
  if (state_ == State::STOPPING) wait = WaitForOpenLocked();
  if (state_ == State::STARTING) wait = WaitForCapturingLocked();
  if (!wait.ok()) {
    ClearEventsLocked();
    LOG(INFO) << "Reset: Error during transient state for camera " << id_
              << ", best effort clean-up commencing.";
  } else {
    bool close = false;
    switch (state_.load()) {
      case State::CLOSED:
        LOG(INFO) << "Reset cleanly got to CLOSED state for camera " << id_;
        break;
      case State::OPEN:
        close = true;
        break;
      case State::CAPTURING: {
        util::Status status = StopRepeating();
        if (status.ok()) status = WaitForOpenLocked();
        if (status.ok() && state_ == State::OPEN) {
          // CAPTURING has been brought to OPEN by now, so it can share the closing step below with
          // a camera that was merely open.
          close = true;
        } else {
          ClearEventsLocked();
        }
        break;
      }
      case State::ERROR:
        ClearEventsLocked();
        LOG(ERROR) << "Reset: Resetting camera " << id_ << " from an ERROR state, best effort"
                   << " clean-up commencing";
        break;
      case State::STARTING:
      case State::STOPPING:
        LOG(ERROR) << "Reset for camera " << id_ << " wound up in unexpected state "
                   << static_cast<int32_t>(state_.load());
        break;
    }
    if (close) {
      if (CloseLocked().ok()) {
        LOG(INFO) << "Reset cleanly got to CLOSED state for camera " << id_;
      } else {
        ClearEventsLocked();
        LOG(ERROR) << "Reset: Camera " << id_ << " did not close cleanly, best effort clean-up "
                   << "commencing.";
      }
    }
  }
  // The session goes below: its closed callback is then news of a dropped session.
  current_session_ = nullptr;
  // Closing without state_mutex_ matters here: closing_thread_ is not set, so a closed callback
  // raised inside the reset takes the mutex and would deadlock if it were held. The session goes
  // before the device it was created on, and a fresh container replaces the one that listed the
  // old windows.
  CHECK_OK(CallWithStateMutexUnlocked([this]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    capture_session_.reset();
    repeating_capture_request_.reset();
    camera_device_.reset();
    output_container_.reset();
    output_records_.clear();
    output_container_ = std::make_unique<CaptureSessionOutputContainer>();
    return util::OkStatus();
  }));
  // Written directly because the best-effort path may arrive from a state that has no allowed move
  // to CLOSED. This queues no event; on the clean path CloseLocked has already queued the change
  // from OPEN to CLOSED.
  state_ = State::CLOSED;
}

void AndroidCamera::ChangeToError(const std::string& message) {
  absl::MutexLock lock(&state_mutex_);
  // Cannot fail, since TransitionAllowed lets every state move to ERROR, including ERROR itself.
  CHECK(TryChangeStateLocked(State::ERROR, message));
}

void AndroidCamera::OnDeviceDisconnected(void* context, ACameraDevice*) {
  static_cast<AndroidCamera*>(context)->ChangeToError("Got device disconnected callback.");
}

void AndroidCamera::OnDeviceError(void* context, ACameraDevice*, int error) {
  static_cast<AndroidCamera*>(context)->ChangeToError("Got device error callback, code: " +
                                                      std::to_string(error));
}

// Sorts the news into three cases: a close that CloseCaptureSessionLocked is waiting for, a
// session already dropped, and the current session closing unasked, which is an error. For
// example, after Reset current_session_ is null, so the handle of the old session differs from it
// and is only logged.
void AndroidCamera::OnSessionClosed(void* context, ACameraCaptureSession* session) {
  auto* self = static_cast<AndroidCamera*>(context);
  // A default thread id matches no running thread, so when no close is under way this is false and
  // the mutex is taken.
  const bool holds_lock = self->closing_thread_.load() == std::this_thread::get_id();
  if (!holds_lock) self->state_mutex_.Lock();
  [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    LOG(INFO) << "Capture session closed for camera " << self->id_;
    if (self->expecting_session_close_) {
      self->expecting_session_close_ = false;
    } else if (session != self->current_session_) {
      // Reset drops sessions without waiting for their close; the news may come afterwards.
      LOG(INFO) << "Closed capture session was already dropped by camera " << self->id_;
    } else {
      CHECK(self->TryChangeStateLocked(State::ERROR,
                                       "Got unexpected capture session closed callback."));
    }
  }();
  if (!holds_lock) self->state_mutex_.Unlock();
}

void AndroidCamera::OnSessionTransition(State new_state, const char* message, const char* refused) {
  absl::MutexLock lock(&state_mutex_);
  if (TryChangeStateLocked(new_state, message)) return;
  // News that comes too late is logged and ignored. If the wait for CAPTURING timed out, for
  // instance, the state is ERROR and a late active callback ends here. A refusal in another state
  // means that the state machine and the NDK disagree, and the process aborts.
  CHECK(state_ == State::ERROR || state_ == State::CLOSED);
  LOG(ERROR) << refused << static_cast<int32_t>(state_.load());
}

// In STOPPING this move to OPEN is what ends WaitForOpenLocked.
void AndroidCamera::OnSessionReady(void* context, ACameraCaptureSession*) {
  static_cast<AndroidCamera*>(context)->OnSessionTransition(
      State::OPEN, "Capture session finished streaming.",
      "Capture session finished but camera is in state ");
}

// In STARTING this move to CAPTURING is what ends WaitForCapturingLocked.
void AndroidCamera::OnSessionActive(void* context, ACameraCaptureSession*) {
  static_cast<AndroidCamera*>(context)->OnSessionTransition(
      State::CAPTURING, "Capture session started streaming.",
      "Capture session started but camera is in state ");
}

void AndroidCamera::OnCaptureCompleted(void* context, ACameraCaptureSession*, ACaptureRequest*,
                                       const ACameraMetadata* result) {
  auto* self = static_cast<AndroidCamera*>(context);
  // The user's callback runs under this mutex, so once SetCaptureResultCallback returns, the
  // previous callback is no longer running. For the same reason the callback must not call that
  // setter itself. Keeping this mutex apart from state_mutex_ lets results flow while another
  // thread holds the state.
  absl::MutexLock lock(&self->capture_result_mutex_);
  if (!self->capture_result_callback_) return;
  self->capture_result_callback_(std::make_shared<CameraMetadata>(result));
}

// A failed capture or a lost buffer concerns single frames: it is logged and the state stays as it
// is.
void AndroidCamera::OnCaptureFailed(void*, ACameraCaptureSession*, ACaptureRequest*,
                                    ACameraCaptureFailure* failure) {
  LOG(ERROR) << "Camera capture failed! frame: " << failure->frameNumber
             << " reason: " << failure->reason;
}

// The end of a sequence does not change the state either; OnSessionReady does that.
void AndroidCamera::OnCaptureSequenceCompleted(void*, ACameraCaptureSession*, int, int64_t) {
  LOG(INFO) << "Capture sequence completed.";
}

void AndroidCamera::OnCaptureSequenceAborted(void*, ACameraCaptureSession*, int) {
  LOG(INFO) << "Capture sequence aborted.";
}

void AndroidCamera::OnCaptureBufferLost(void*, ACameraCaptureSession*, ACaptureRequest*,
                                        ANativeWindow*, int64_t frame_number) {
  LOG(ERROR) << "Camera capture couldn't populate window for frame number " << frame_number;
}

// Holds one camera object per id. Initialize fills the tables and must run before the getters are
// of use, which Create sees to.
class AndroidCameraManagerImpl : public AndroidCameraManagerInterface {
 public:
  explicit AndroidCameraManagerImpl(std::unique_ptr<CameraManager> camera_manager)
      : camera_manager_(std::move(camera_manager)) {}

  int32_t GetNumberOfCameras() const override {
    return static_cast<int32_t>(cameras_by_id_.size());
  }
  const std::vector<std::string>& GetCameraIds() const override { return camera_ids_; }

  util::StatusOr<std::shared_ptr<AndroidCameraInterface>> GetCamera(
      const std::string& id) override {
    auto it = cameras_by_id_.find(id);
    if (it == cameras_by_id_.end()) return util::NotFoundError("Camera not found: " + id);
    // Callers asking for the same id share one camera and thus its state, windows and callbacks.
    // The shared pointer keeps the camera alive even after the manager is gone.
    return it->second;
  }

  util::Status Initialize() override {
    LOG(INFO) << "Initializing camera manager.";
    util::Status status = camera_manager_->GetCameraIdList(&camera_ids_);
    if (!status.ok()) return status;
    for (const std::string& id : camera_ids_) {
      util::StatusOr<std::unique_ptr<CameraMetadata>> characteristics =
          camera_manager_->GetCameraCharacteristics(id);
      if (!characteristics.ok()) return util::ToCanonicalStatus(characteristics.status());
      characteristics_[id] = std::move(characteristics).ValueOrDie();
      // Building the object starts its event thread but does not open the device; that happens in
      // the first Start.
      cameras_by_id_[id] = std::make_shared<AndroidCamera>(id);
    }
    LOG(INFO) << "Camera manager initialized successfully with " << cameras_by_id_.size()
              << " cameras.";
    return util::OkStatus();
  }

 private:
  std::unique_ptr<CameraManager> camera_manager_;
  std::vector<std::string> camera_ids_;
  std::map<std::string, std::unique_ptr<CameraMetadata>> characteristics_;
  std::map<std::string, std::shared_ptr<AndroidCameraInterface>> cameras_by_id_;
};

}  // namespace

// Returns a manager only after it has been initialized. If that fails halfway, the manager is
// destroyed here along with the cameras built so far.
util::StatusOr<std::unique_ptr<AndroidCameraManagerInterface>> AndroidCameraManager::Create() {
  auto manager = std::make_unique<AndroidCameraManagerImpl>(std::make_unique<CameraManager>());
  util::Status status = manager->Initialize();
  if (!status.ok()) return status;
  return std::unique_ptr<AndroidCameraManagerInterface>(std::move(manager));
}

}  // namespace camera
}  // namespace kx
