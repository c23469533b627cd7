/*
 * Wraps the camera NDK's C handles in objects that release them on destruction. Control starts at
 * a CameraManager, which lists camera ids, copies characteristics and opens a CameraDevice; the
 * device then makes capture sessions and requests. Outputs and targets tie a caller's window to a
 * session and to a request. Methods that return a status pass the NDK's result through
 * CameraStatusToStatus, while a failed create in a constructor ends the process through a CHECK,
 * since a constructor has no status to return.
 */
#include "kx/camera/camera_ndk.h"

#include "base/logging/logging.h"
#include "kx/camera/camera_status.h"

namespace kx {
namespace camera {

// The copy is independent of its source, so the caller may free `native_metadata` straight
// afterwards, as GetCameraCharacteristics does. A null argument is fatal before the copy is tried;
// the check in the body catches a copy that came back null.
CameraMetadata::CameraMetadata(const ACameraMetadata* native_metadata)
    : native_metadata_(ACameraMetadata_copy(CHECK_NOTNULL(native_metadata))) {
  CHECK(native_metadata_ != nullptr);
}

CameraMetadata::~CameraMetadata() { ACameraMetadata_free(native_metadata_); }

// Fills tags_ on the first call and hands out a reference to that member, so the reference must
// not outlive this object. Since the call can write tags_, it is not const, and threads sharing
// one object must serialize it.
const std::vector<uint32_t>& CameraMetadata::GetAllTags() {
  if (tags_.empty()) {
    int32_t count = 0;
    const uint32_t* tags = nullptr;
    const camera_status_t result = ACameraMetadata_getAllTags(native_metadata_, &count, &tags);
    CHECK(result == ACAMERA_OK);
    // The NDK's array belongs to the metadata, so its elements are copied out and the array is not
    // freed here. With a count of 3 the range covers tags[0] to tags[2].
    tags_.assign(tags, tags + count);
  }
  return tags_;
}

// A tag missing from the metadata is an ordinary failure, not a fatal one: the NDK answers
// ACAMERA_ERROR_METADATA_NOT_FOUND, whose canonical code is NOT_FOUND. Callers should expect it
// for optional tags.
util::StatusOr<ACameraMetadata_const_entry> CameraMetadata::GetConstEntry(uint32_t tag) const {
  ACameraMetadata_const_entry entry = {};
  util::Status status =
      CameraStatusToStatus(ACameraMetadata_getConstEntry(native_metadata_, tag, &entry),
                           "ACameraMetadata_getConstEntry");
  if (!status.ok()) return status;
  return entry;
}

const ACameraMetadata* CameraMetadata::GetNativeHandle() const { return native_metadata_; }

// Describes `window` as an output for configuring a session; CameraOutputTarget does the same for
// a request. No reference is acquired on the window, so the caller must keep it alive while this
// object is in use.
CaptureSessionOutput::CaptureSessionOutput(ANativeWindow* window) : native_window_(window) {
  CHECK_OK(
      CameraStatusToStatus(ACaptureSessionOutput_create(window, &native_capture_session_output_),
                           "ACaptureSessionOutput_create"));
}

CaptureSessionOutput::~CaptureSessionOutput() {
  ACaptureSessionOutput_free(native_capture_session_output_);
}

ANativeWindow* CaptureSessionOutput::GetNativeWindow() const { return native_window_; }

ACaptureSessionOutput* CaptureSessionOutput::GetNativeHandle() const {
  return native_capture_session_output_;
}

CaptureSessionOutputContainer::CaptureSessionOutputContainer() {
  CHECK_OK(CameraStatusToStatus(
      ACaptureSessionOutputContainer_create(&native_capture_session_output_container_),
      "ACaptureSessionOutputContainer_create"));
  CHECK(native_capture_session_output_container_ != nullptr);
}

CaptureSessionOutputContainer::~CaptureSessionOutputContainer() {
  ACaptureSessionOutputContainer_free(native_capture_session_output_container_);
}

// Passes only the handle and takes no ownership: `output` still frees its own handle. Fill the
// container before giving it to CreateCaptureSession, which reads the outputs from it.
util::Status CaptureSessionOutputContainer::Add(const CaptureSessionOutput& output) {
  return CameraStatusToStatus(
      ACaptureSessionOutputContainer_add(native_capture_session_output_container_,
                                         output.GetNativeHandle()),
      "ACaptureSessionOutputContainer_add");
}

util::Status CaptureSessionOutputContainer::Remove(const CaptureSessionOutput& output) {
  return CameraStatusToStatus(
      ACaptureSessionOutputContainer_remove(native_capture_session_output_container_,
                                            output.GetNativeHandle()),
      "ACaptureSessionOutputContainer_remove");
}

ACaptureSessionOutputContainer* CaptureSessionOutputContainer::GetNativeHandle() const {
  return native_capture_session_output_container_;
}

// A request can only draw into windows that its session was configured with, so `window` should
// also have been added to the session's container through a CaptureSessionOutput. As there, the
// window is borrowed.
CameraOutputTarget::CameraOutputTarget(ANativeWindow* window) : native_window_(window) {
  CHECK_OK(CameraStatusToStatus(ACameraOutputTarget_create(window, &native_camera_output_target_),
                                "ACameraOutputTarget_create"));
}

CameraOutputTarget::~CameraOutputTarget() {
  ACameraOutputTarget_free(native_camera_output_target_);
}

ANativeWindow* CameraOutputTarget::GetNativeWindow() const { return native_window_; }

ACameraOutputTarget* CameraOutputTarget::GetNativeHandle() const {
  return native_camera_output_target_;
}

// Takes over `request`, which the destructor frees. A second wrapper around the same handle would
// free it twice.
CaptureRequest::CaptureRequest(ACaptureRequest* request) : native_capture_request_(request) {}

CaptureRequest::~CaptureRequest() { ACaptureRequest_free(native_capture_request_); }

util::Status CaptureRequest::AddTarget(const CameraOutputTarget& target) {
  return CameraStatusToStatus(
      ACaptureRequest_addTarget(native_capture_request_, target.GetNativeHandle()),
      "ACaptureRequest_addTarget");
}

util::Status CaptureRequest::RemoveTarget(const CameraOutputTarget& target) {
  return CameraStatusToStatus(
      ACaptureRequest_removeTarget(native_capture_request_, target.GetNativeHandle()),
      "ACaptureRequest_removeTarget");
}

// The overload is chosen by the vector's element type, which must match the type the NDK defines
// for `tag`; a mismatch comes back as a failed status. The count passed is in elements, not bytes:
// three int32_t values give 3, not 12.
util::Status CaptureRequest::SetEntry(uint32_t tag, const std::vector<uint8_t>& values) {
  return CameraStatusToStatus(
      ACaptureRequest_setEntry_u8(native_capture_request_, tag, values.size(), values.data()),
      "ACaptureRequest_setEntry_u8");
}

util::Status CaptureRequest::SetEntry(uint32_t tag, const std::vector<int32_t>& values) {
  return CameraStatusToStatus(
      ACaptureRequest_setEntry_i32(native_capture_request_, tag, values.size(), values.data()),
      "ACaptureRequest_setEntry_i32");
}

util::Status CaptureRequest::SetEntry(uint32_t tag, const std::vector<float>& values) {
  return CameraStatusToStatus(
      ACaptureRequest_setEntry_float(native_capture_request_, tag, values.size(), values.data()),
      "ACaptureRequest_setEntry_float");
}

ACaptureRequest* CaptureRequest::GetNativeHandle() const { return native_capture_request_; }

// Takes over `session`; GetNativeHandle lends it out, and only the destructor here closes it.
CameraCaptureSession::CameraCaptureSession(ACameraCaptureSession* session)
    : native_capture_session_(session) {}

// Closing can lead to the closed callback, so the state callbacks given to CreateCaptureSession,
// and whatever their context points to, must still be usable when this runs.
CameraCaptureSession::~CameraCaptureSession() {
  ACameraCaptureSession_close(native_capture_session_);
}

// `requests` must hold at least `count` raw handles, taken from CaptureRequest::GetNativeHandle,
// whose wrappers keep ownership. The requests repeat until StopRepeating, a newer repeating
// request or the close of the session.
util::Status CameraCaptureSession::SetRepeatingRequest(
    ACameraCaptureSession_captureCallbacks* callbacks, int count, ACaptureRequest** requests,
    int* sequence_id) {
  return CameraStatusToStatus(ACameraCaptureSession_setRepeatingRequest(
                                  native_capture_session_, callbacks, count, requests, sequence_id),
                              "ACameraCaptureSession_setRepeatingRequest");
}

util::Status CameraCaptureSession::StopRepeating() {
  return CameraStatusToStatus(ACameraCaptureSession_stopRepeating(native_capture_session_),
                              "ACameraCaptureSession_stopRepeating");
}

CameraDevice::CameraDevice(ACameraDevice* device) : native_camera_device_(device) {}

CameraDevice::~CameraDevice() {
  // A destructor cannot return the status, so it is checked here, and the log of a failure names
  // the NDK call.
  CHECK_OK(CameraStatusToStatus(ACameraDevice_close(native_camera_device_), "ACameraDevice_close"));
}

// The session is wrapped only after the NDK reports success. On failure the status returns early,
// so no wrapper exists whose destructor would close a null session.
util::StatusOr<std::unique_ptr<CameraCaptureSession>> CameraDevice::CreateCaptureSession(
    const CaptureSessionOutputContainer& outputs,
    const ACameraCaptureSession_stateCallbacks* callbacks) {
  ACameraCaptureSession* session = nullptr;
  util::Status status = CameraStatusToStatus(
      ACameraDevice_createCaptureSession(native_camera_device_, outputs.GetNativeHandle(),
                                         callbacks, &session),
      "ACameraDevice_createCaptureSession");
  if (!status.ok()) return status;
  return std::make_unique<CameraCaptureSession>(session);
}

// `template_id` selects the NDK's preset settings, which SetEntry can then override. The new
// request has no targets until AddTarget is called.
util::StatusOr<std::unique_ptr<CaptureRequest>> CameraDevice::CreateCaptureRequest(
    ACameraDevice_request_template template_id) {
  ACaptureRequest* request = nullptr;
  util::Status status = CameraStatusToStatus(
      ACameraDevice_createCaptureRequest(native_camera_device_, template_id, &request),
      "ACameraDevice_createCaptureRequest");
  if (!status.ok()) return status;
  return std::make_unique<CaptureRequest>(request);
}

CameraManager::CameraManager() : native_camera_manager_(CHECK_NOTNULL(ACameraManager_create())) {}

CameraManager::~CameraManager() { ACameraManager_delete(native_camera_manager_); }

// Nothing is added to `ids` on failure. On success the new ids go behind the old ones: a vector
// holding one entry, with two cameras found, ends with three.
util::Status CameraManager::GetCameraIdList(std::vector<std::string>* ids) {
  CHECK(ids != nullptr);
  ACameraIdList* list = nullptr;
  util::Status status =
      CameraStatusToStatus(ACameraManager_getCameraIdList(native_camera_manager_, &list),
                           "ACameraManager_getCameraIdList");
  if (!status.ok()) return status;
  CHECK(list != nullptr);
  // Each C string is copied into a std::string, because the originals belong to `list` and die
  // with it on the next line.
  for (int i = 0; i < list->numCameras; ++i) ids->emplace_back(list->cameraIds[i]);
  ACameraManager_deleteCameraIdList(list);
  return util::OkStatus();
}

// No record of the registration is kept here. The caller holds on to `callbacks` and passes the
// same ones to UnregisterAvailabilityCallback to end it.
util::Status CameraManager::RegisterAvailabilityCallback(
    const ACameraManager_AvailabilityCallbacks* callbacks) {
  return CameraStatusToStatus(
      ACameraManager_registerAvailabilityCallback(native_camera_manager_, callbacks),
      "ACameraManager_registerAvailabilityCallback");
}

util::Status CameraManager::UnregisterAvailabilityCallback(
    const ACameraManager_AvailabilityCallbacks* callbacks) {
  return CameraStatusToStatus(
      ACameraManager_unregisterAvailabilityCallback(native_camera_manager_, callbacks),
      "ACameraManager_unregisterAvailabilityCallback");
}

// `id` is one of the strings that GetCameraIdList yields. The result stays usable after this
// manager is gone, since it holds its own copy.
util::StatusOr<std::unique_ptr<CameraMetadata>> CameraManager::GetCameraCharacteristics(
    const std::string& id) {
  ACameraMetadata* characteristics = nullptr;
  util::Status status = CameraStatusToStatus(
      ACameraManager_getCameraCharacteristics(native_camera_manager_, id.c_str(), &characteristics),
      "ACameraManager_getCameraCharacteristics");
  if (!status.ok()) return status;
  // The NDK hands its metadata over to the caller, while CameraMetadata makes a second copy. The
  // first must therefore be freed here, and only after the copy; the second is freed by the
  // wrapper's destructor.
  auto copy = std::make_unique<CameraMetadata>(characteristics);
  ACameraMetadata_free(characteristics);
  return copy;
}

// Success passes ownership of the open device to the caller, and the camera stays open until that
// CameraDevice is destroyed.
util::StatusOr<std::unique_ptr<CameraDevice>> CameraManager::OpenCamera(
    const std::string& id, const ACameraDevice_StateCallbacks* callbacks) {
  ACameraDevice* device = nullptr;
  // The NDK takes the record by non-const pointer but only reads it.
  util::Status status = CameraStatusToStatus(
      ACameraManager_openCamera(native_camera_manager_, id.c_str(),
                                const_cast<ACameraDevice_StateCallbacks*>(callbacks), &device),
      "ACameraManager_openCamera");
  if (!status.ok()) return status;
  return std::make_unique<CameraDevice>(device);
}

}  // namespace camera
}  // namespace kx
