#ifndef KX_CAMERA_CAMERA_NDK_H_
#define KX_CAMERA_CAMERA_NDK_H_

// Owning wrappers of the camera NDK's objects. Each creates or receives one NDK handle, frees or
// closes it in its destructor, and turns every camera_status_t into a util::Status of the camera
// space whose message is the NDK function's name.
//
//   CameraManager manager;
//   std::vector<std::string> ids;
//   util::Status s = manager.GetCameraIdList(&ids);
//   auto device = manager.OpenCamera(ids[0], &device_callbacks);   // StatusOr

#include <camera/NdkCameraCaptureSession.h>
#include <camera/NdkCameraDevice.h>
#include <camera/NdkCameraManager.h>
#include <camera/NdkCameraMetadata.h>
#include <camera/NdkCaptureRequest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/task/status.h"
#include "util/task/statusor.h"

namespace kx {
namespace camera {

// A private copy of a camera's characteristics or a capture result.
class CameraMetadata {
 public:
  // Copies `native_metadata`, which must not be null.
  explicit CameraMetadata(const ACameraMetadata* native_metadata);
  virtual ~CameraMetadata();
  CameraMetadata(const CameraMetadata&) = delete;
  CameraMetadata& operator=(const CameraMetadata&) = delete;

  // Every tag of the copy; asks the NDK again while the list is empty.
  virtual const std::vector<uint32_t>& GetAllTags();
  // The entry points into this copy and stays valid while it lives.
  virtual util::StatusOr<ACameraMetadata_const_entry> GetConstEntry(uint32_t tag) const;
  virtual const ACameraMetadata* GetNativeHandle() const;

 private:
  ACameraMetadata* native_metadata_;
  std::vector<uint32_t> tags_;
};

class CaptureSessionOutput {
 public:
  explicit CaptureSessionOutput(ANativeWindow* window);
  virtual ~CaptureSessionOutput();
  CaptureSessionOutput(const CaptureSessionOutput&) = delete;
  CaptureSessionOutput& operator=(const CaptureSessionOutput&) = delete;

  virtual ANativeWindow* GetNativeWindow() const;
  virtual ACaptureSessionOutput* GetNativeHandle() const;

 private:
  ANativeWindow* native_window_;  // not owned
  ACaptureSessionOutput* native_capture_session_output_ = nullptr;
};

class CaptureSessionOutputContainer {
 public:
  CaptureSessionOutputContainer();
  virtual ~CaptureSessionOutputContainer();
  CaptureSessionOutputContainer(const CaptureSessionOutputContainer&) = delete;
  CaptureSessionOutputContainer& operator=(const CaptureSessionOutputContainer&) = delete;

  virtual util::Status Add(const CaptureSessionOutput& output);
  virtual util::Status Remove(const CaptureSessionOutput& output);
  virtual ACaptureSessionOutputContainer* GetNativeHandle() const;

 private:
  ACaptureSessionOutputContainer* native_capture_session_output_container_ = nullptr;
};

class CameraOutputTarget {
 public:
  explicit CameraOutputTarget(ANativeWindow* window);
  virtual ~CameraOutputTarget();
  CameraOutputTarget(const CameraOutputTarget&) = delete;
  CameraOutputTarget& operator=(const CameraOutputTarget&) = delete;

  virtual ANativeWindow* GetNativeWindow() const;
  virtual ACameraOutputTarget* GetNativeHandle() const;

 private:
  ANativeWindow* native_window_;  // not owned
  ACameraOutputTarget* native_camera_output_target_ = nullptr;
};

class CaptureRequest {
 public:
  explicit CaptureRequest(ACaptureRequest* request);
  virtual ~CaptureRequest();
  CaptureRequest(const CaptureRequest&) = delete;
  CaptureRequest& operator=(const CaptureRequest&) = delete;

  virtual util::Status AddTarget(const CameraOutputTarget& target);
  virtual util::Status RemoveTarget(const CameraOutputTarget& target);
  virtual util::Status SetEntry(uint32_t tag, const std::vector<uint8_t>& values);
  virtual util::Status SetEntry(uint32_t tag, const std::vector<int32_t>& values);
  virtual util::Status SetEntry(uint32_t tag, const std::vector<float>& values);
  virtual ACaptureRequest* GetNativeHandle() const;

 private:
  ACaptureRequest* native_capture_request_;
};

class CameraCaptureSession {
 public:
  explicit CameraCaptureSession(ACameraCaptureSession* session);
  // Closes the session; the NDK reports its closed callback afterwards (or from inside).
  virtual ~CameraCaptureSession();
  CameraCaptureSession(const CameraCaptureSession&) = delete;
  CameraCaptureSession& operator=(const CameraCaptureSession&) = delete;

  virtual util::Status SetRepeatingRequest(ACameraCaptureSession_captureCallbacks* callbacks,
                                           int count, ACaptureRequest** requests, int* sequence_id);
  virtual util::Status StopRepeating();
  ACameraCaptureSession* GetNativeHandle() const { return native_capture_session_; }

 private:
  ACameraCaptureSession* native_capture_session_;
};

class CameraDevice {
 public:
  explicit CameraDevice(ACameraDevice* device);
  // Closes the device; a failure is fatal.
  virtual ~CameraDevice();
  CameraDevice(const CameraDevice&) = delete;
  CameraDevice& operator=(const CameraDevice&) = delete;

  virtual util::StatusOr<std::unique_ptr<CameraCaptureSession>> CreateCaptureSession(
      const CaptureSessionOutputContainer& outputs,
      const ACameraCaptureSession_stateCallbacks* callbacks);
  virtual util::StatusOr<std::unique_ptr<CaptureRequest>> CreateCaptureRequest(
      ACameraDevice_request_template template_id);

 private:
  ACameraDevice* native_camera_device_;
};

class CameraManager {
 public:
  CameraManager();
  virtual ~CameraManager();
  CameraManager(const CameraManager&) = delete;
  CameraManager& operator=(const CameraManager&) = delete;

  // Appends every camera id, in the NDK's order; earlier contents of `ids` stay.
  virtual util::Status GetCameraIdList(std::vector<std::string>* ids);
  virtual util::Status RegisterAvailabilityCallback(
      const ACameraManager_AvailabilityCallbacks* callbacks);
  virtual util::Status UnregisterAvailabilityCallback(
      const ACameraManager_AvailabilityCallbacks* callbacks);
  virtual util::StatusOr<std::unique_ptr<CameraMetadata>> GetCameraCharacteristics(
      const std::string& id);
  virtual util::StatusOr<std::unique_ptr<CameraDevice>> OpenCamera(
      const std::string& id, const ACameraDevice_StateCallbacks* callbacks);

 private:
  ACameraManager* native_camera_manager_;
};

}  // namespace camera
}  // namespace kx

#endif  // KX_CAMERA_CAMERA_NDK_H_
