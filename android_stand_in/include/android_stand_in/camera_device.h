#ifndef ANDROID_STAND_IN_CAMERA_DEVICE_H_
#define ANDROID_STAND_IN_CAMERA_DEVICE_H_

// Control of the simulated camera device behind the stand-in camera NDK, image reader and native
// windows, for tests and tools.
//
//   android_stand_in::ResetCameraDevice();            // cameras {"0"}, everything answers
//   android_stand_in::CameraScript script;
//   script.send_on_active = false;                      // the session never becomes active
//   android_stand_in::SetCameraScript("0", script);
//   ... start the camera ...
//   android_stand_in::PushFrame("0", frame);           // one frame into every streamed target
//   android_stand_in::FlushCameraDevice();              // everything pushed so far delivered
//
// Callbacks run on the device's threads, never inside an NDK call (except onClosed when
// scripted synchronous). Each camera has one callback thread for its device, session and capture
// callbacks; each image reader has its own listener thread. A frame delivers, in order, the
// capture result (sensor timestamp, exposure time and rolling-shutter skew as int64 entries
// first), a YUV_420_888 image into each image-reader target and a frame into each other window.

#include <jni.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "android/native_window.h"
#include "android_stand_in/export.h"
#include "camera/NdkCameraMetadata.h"

namespace android_stand_in {

// What one camera does; every field applies from the next NDK call that reads it.
struct CameraScript {
  int open_status = 0;                 // camera_status_t of ACameraManager_openCamera
  int create_request_status = 0;       // ACameraDevice_createCaptureRequest
  int create_session_status = 0;       // ACameraDevice_createCaptureSession
  int set_repeating_status = 0;        // ACameraCaptureSession_setRepeatingRequest
  int stop_repeating_status = 0;       // ACameraCaptureSession_stopRepeating
  bool send_on_active = true;          // after a repeating request is set
  bool send_on_ready = true;           // after the repeating request is stopped
  bool send_on_closed = true;          // after the session is closed
  bool on_closed_synchronous = false;  // onClosed inside ACameraCaptureSession_close
  // Frames per second produced while streaming; 0: only frames given by PushFrame.
  double frame_rate_hz = 0;
  int32_t width = 64;  // size of the frames made at frame_rate_hz
  int32_t height = 48;
};

// One frame of the simulated sensor. An empty `y` gets a pattern of the given size.
struct SimFrame {
  int32_t width = 64;
  int32_t height = 48;
  std::vector<uint8_t> y;  // width * height bytes, row after row
  int64_t timestamp_ns = 0;
  int64_t exposure_time_ns = 10000000;
  int64_t rolling_shutter_skew_ns = 20000000;
  std::vector<uint32_t> omit_tags;  // capture-result entries left out of this frame's result
};

// One entry written into a capture request: tag, NDK type and the values as doubles.
struct RequestEntry {
  uint32_t tag;
  int type;
  std::vector<double> values;
};

// Stops every device thread, forgets every script, record and live object count, and lists one
// camera "0". NDK objects still alive keep working as closed objects.
ANDROID_STAND_IN_API void ResetCameraDevice();
ANDROID_STAND_IN_API void SetCameraIds(const std::vector<std::string>& ids);
ANDROID_STAND_IN_API void SetCameraScript(const std::string& camera_id, const CameraScript& script);

// Queues a frame on the camera's callback thread; it is delivered when the camera streams at
// that point and dropped otherwise.
ANDROID_STAND_IN_API void PushFrame(const std::string& camera_id, const SimFrame& frame);
// Device callbacks, queued on the camera's callback thread.
ANDROID_STAND_IN_API void SendDeviceDisconnected(const std::string& camera_id);
ANDROID_STAND_IN_API void SendDeviceError(const std::string& camera_id, int error);
// A session callback for the camera's newest session that is not yet closed.
ANDROID_STAND_IN_API void SendSessionClosed(const std::string& camera_id);
// Returns when everything queued so far on every camera and reader thread has run.
ANDROID_STAND_IN_API void FlushCameraDevice();

// The next AImageReader_acquireLatestImage of any reader returns `status` (media_status_t).
ANDROID_STAND_IN_API void FailNextImageAcquire(int status);

// Runs on the camera's callback thread as a frame (its sensor timestamp) goes into a surface
// window, before the app's frame listener hears of it: when the platform hands the frame to the
// app. Null removes it; ResetCameraDevice too.
ANDROID_STAND_IN_API void SetSurfaceFrameObserver(std::function<void(int64_t)> observer);

// Records.
ANDROID_STAND_IN_API int OpenAttempts(const std::string& camera_id);
ANDROID_STAND_IN_API int SessionsCreated(const std::string& camera_id);
// The template and the entries, in order of writing, of the newest request submitted as the
// camera's repeating request.
ANDROID_STAND_IN_API int RepeatingRequestTemplate(const std::string& camera_id);
ANDROID_STAND_IN_API std::vector<RequestEntry> RepeatingRequestEntries(
    const std::string& camera_id);
// Frames delivered by the camera since the reset.
ANDROID_STAND_IN_API int64_t FramesDelivered(const std::string& camera_id);
// AImages acquired and not yet deleted, over every reader.
ANDROID_STAND_IN_API int OutstandingImages();
// Image readers not yet deleted.
ANDROID_STAND_IN_API int LiveImageReaders();
// References held on windows made by ANativeWindow_fromSurface or MakeTestWindow.
ANDROID_STAND_IN_API int WindowReferences();

// Writes one frame into `window` from the calling thread, as a camera would (a reader's
// listener still runs on the reader's thread).
ANDROID_STAND_IN_API void PushFrameToWindow(ANativeWindow* window, const SimFrame& frame);
// The capture result a camera reports for `frame`; free it with ACameraMetadata_free.
ANDROID_STAND_IN_API ACameraMetadata* MakeCaptureResult(const SimFrame& frame);

// A window whose frames go to `on_frame` (timestamp in nanoseconds) on the camera's callback
// thread; the caller holds one reference.
ANDROID_STAND_IN_API ANativeWindow* MakeTestWindow(std::function<void(int64_t)> on_frame);

}  // namespace android_stand_in

#endif  // ANDROID_STAND_IN_CAMERA_DEVICE_H_
