/*
 * Lets a client start and stop a stream of captures on a configured session and learn what becomes
 * of them. The session type is opaque, so callers hold it by pointer alone. Events come back
 * through two callback tables, one for the state of the session and one for the progress of its
 * requests, and each table carries a context pointer for its callbacks. A session is obtained from
 * ACameraDevice_createCaptureSession, then given its requests by
 * ACameraCaptureSession_setRepeatingRequest, and is finished with ACameraCaptureSession_close.
 */
#ifndef CAMERA_NDK_CAMERA_CAPTURE_SESSION_H_
#define CAMERA_NDK_CAMERA_CAPTURE_SESSION_H_

// Capture sessions: a configured set of outputs and the requests that stream into them.

#include <stdbool.h>
#include <stdint.h>

#include "android/native_window.h"
#include "android_stand_in/export.h"
#include "camera/NdkCameraError.h"
#include "camera/NdkCameraMetadata.h"
#include "camera/NdkCaptureRequest.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ACameraCaptureSession ACameraCaptureSession;

// One signature serves all three state events, so a handler learns which event occurred only from
// the field it was stored in.
typedef void (*ACameraCaptureSession_stateCallback)(void* context,
                                                    ACameraCaptureSession* session);

typedef struct ACameraCaptureSession_stateCallbacks {
  void* context;
  ACameraCaptureSession_stateCallback onClosed;
  // In the NDK, ready means that the session has run out of requests to process, and active that
  // it has begun processing them; a session can move between the two repeatedly.
  ACameraCaptureSession_stateCallback onReady;
  ACameraCaptureSession_stateCallback onActive;
} ACameraCaptureSession_stateCallbacks;

typedef struct ACameraCaptureFailure {
  int64_t frameNumber;
  // One of the NDK's failure reason codes, which tell a capture dropped by a flush from one that
  // failed in the camera.
  int reason;
  // Matches the id that setRepeatingRequest stored in capture_sequence_id, which ties a failure to
  // the call that caused it.
  int sequenceId;
  bool wasImageCaptured;
} ACameraCaptureFailure;

typedef void (*ACameraCaptureSession_captureCallback_start)(void* context,
                                                            ACameraCaptureSession* session,
                                                            const ACaptureRequest* request,
                                                            int64_t timestamp);
// Shared by partial and final results. The result is const and belongs to the caller of the
// callback, so a handler that needs it later has to take an ACameraMetadata_copy.
typedef void (*ACameraCaptureSession_captureCallback_result)(void* context,
                                                             ACameraCaptureSession* session,
                                                             ACaptureRequest* request,
                                                             const ACameraMetadata* result);
typedef void (*ACameraCaptureSession_captureCallback_failed)(void* context,
                                                             ACameraCaptureSession* session,
                                                             ACaptureRequest* request,
                                                             ACameraCaptureFailure* failure);
// Reports a whole sequence rather than one frame, hence the sequence id in place of a request;
// frameNumber is the last frame of that sequence.
typedef void (*ACameraCaptureSession_captureCallback_sequenceEnd)(void* context,
                                                                  ACameraCaptureSession* session,
                                                                  int sequenceId,
                                                                  int64_t frameNumber);
typedef void (*ACameraCaptureSession_captureCallback_sequenceAbort)(
    void* context, ACameraCaptureSession* session, int sequenceId);
// Names the window as well as the frame, because a capture with several targets can lose the
// buffer of one and still fill the others.
typedef void (*ACameraCaptureSession_captureCallback_bufferLost)(void* context,
                                                                 ACameraCaptureSession* session,
                                                                 ACaptureRequest* request,
                                                                 ANativeWindow* window,
                                                                 int64_t frameNumber);

typedef struct ACameraCaptureSession_captureCallbacks {
  void* context;
  ACameraCaptureSession_captureCallback_start onCaptureStarted;
  ACameraCaptureSession_captureCallback_result onCaptureProgressed;
  ACameraCaptureSession_captureCallback_result onCaptureCompleted;
  ACameraCaptureSession_captureCallback_failed onCaptureFailed;
  ACameraCaptureSession_captureCallback_sequenceEnd onCaptureSequenceCompleted;
  ACameraCaptureSession_captureCallback_sequenceAbort onCaptureSequenceAborted;
  ACameraCaptureSession_captureCallback_bufferLost onCaptureBufferLost;
} ACameraCaptureSession_captureCallbacks;

// Closes the session; its onClosed callback follows.
ANDROID_STAND_IN_API void ACameraCaptureSession_close(ACameraCaptureSession* session);
// The request repeats until it is replaced or stopped; with several requests, the NDK cycles
// through the array in order. num_requests is the length of that array.
ANDROID_STAND_IN_API camera_status_t ACameraCaptureSession_setRepeatingRequest(
    ACameraCaptureSession* session, ACameraCaptureSession_captureCallbacks* callbacks,
    int num_requests, ACaptureRequest** requests, int* capture_sequence_id);
// Ends the repetition but leaves the session open, so a new repeating request can follow. In the
// NDK, captures already under way still finish and report.
ANDROID_STAND_IN_API camera_status_t ACameraCaptureSession_stopRepeating(
    ACameraCaptureSession* session);

#ifdef __cplusplus
}
#endif

#endif  // CAMERA_NDK_CAMERA_CAPTURE_SESSION_H_
