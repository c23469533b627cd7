#ifndef KX_CAMERA_ANDROID_CAMERA_H_
#define KX_CAMERA_ANDROID_CAMERA_H_

// The device's cameras, driven through the camera NDK as synchronous operations.
//
//   auto manager = AndroidCameraManager::Create().ValueOrDie();
//   auto camera = manager->GetCamera("0").ValueOrDie();
//   camera->AddOutputWindow(window);
//   camera->SetStateCallback([](State from, State to, const std::string& why) { ... });
//   camera->SetCaptureResultCallback([](const std::shared_ptr<CameraMetadata>& m) { ... });
//   util::Status s = camera->Start();   // CLOSED or OPEN -> CAPTURING, or a failure
//   camera->Stop();                     // CAPTURING -> OPEN
//   camera->Reset();                    // any state -> CLOSED, outputs dropped
//
// Each camera is a state machine:
//
//   CLOSED -> OPEN -> STARTING -> CAPTURING -> STOPPING -> OPEN -> CLOSED
//   any -> ERROR (a failure or an unexpected callback); only Reset leaves ERROR.
//
// The NDK answers through callbacks; an operation that needs one waits for it up to 2 seconds
// (then DEADLINE_EXCEEDED, and the camera is in ERROR). Every state change is delivered in order
// to the state callback on the camera's own event thread, with no lock held. Capture results
// reach the capture-result callback on the NDK's capture thread.

#include <android/native_window.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kx/camera/camera_ndk.h"
#include "util/task/status.h"
#include "util/task/statusor.h"

namespace kx {
namespace camera {

class AndroidCameraInterface {
 public:
  // Printed as its number in messages.
  enum State : int32_t {
    CLOSED = 0,
    OPEN = 1,
    STARTING = 2,
    CAPTURING = 3,
    STOPPING = 4,
    ERROR = 5,
  };
  using StateCallback =
      std::function<void(State old_state, State new_state, const std::string& message)>;
  using CaptureResultCallback = std::function<void(const std::shared_ptr<CameraMetadata>&)>;

  virtual ~AndroidCameraInterface() = default;

  virtual const std::string& GetId() const = 0;
  // Always true: the lens facing is not read.
  virtual bool IsBackFacing() const = 0;
  // 0 asks for 30 frames per second, anything else for 60; applies at the next open.
  virtual void SetFrameRate(const int32_t& frame_rate) = 0;
  virtual State GetState() const = 0;
  virtual void SetStateCallback(const StateCallback& callback) = 0;
  // Waits for a delivery in progress.
  virtual void SetCaptureResultCallback(const CaptureResultCallback& callback) = 0;
  // Allowed in CLOSED and OPEN; a change of outputs ends the current capture session.
  virtual util::Status AddOutputWindow(ANativeWindow* window) = 0;
  virtual util::Status RemoveOutputWindow(ANativeWindow* window) = 0;
  virtual util::Status Start() = 0;
  virtual util::Status Stop() = 0;
  // Best effort; always ends CLOSED with no device, session, request or output.
  virtual void Reset() = 0;
};

class AndroidCameraManagerInterface {
 public:
  virtual ~AndroidCameraManagerInterface() = default;

  virtual int32_t GetNumberOfCameras() const = 0;
  // In the NDK's order.
  virtual const std::vector<std::string>& GetCameraIds() const = 0;
  // NOT_FOUND "Camera not found: <id>" for an unknown id.
  virtual util::StatusOr<std::shared_ptr<AndroidCameraInterface>> GetCamera(
      const std::string& id) = 0;
  virtual util::Status Initialize() = 0;
};

class AndroidCameraManager {
 public:
  // Enumerates the cameras; one AndroidCameraInterface per NDK camera id.
  static util::StatusOr<std::unique_ptr<AndroidCameraManagerInterface>> Create();
};

}  // namespace camera
}  // namespace kx

#endif  // KX_CAMERA_ANDROID_CAMERA_H_
