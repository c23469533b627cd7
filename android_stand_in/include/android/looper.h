#ifndef ANDROID_LOOPER_H_
#define ANDROID_LOOPER_H_

// A per-thread event loop. Only what polling without callbacks needs: prepare the calling
// thread's looper, poll it for the identifier of a ready source, wake it.

#include "android_stand_in/export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ALooper;
typedef struct ALooper ALooper;

enum {
  ALOOPER_PREPARE_ALLOW_NON_CALLBACKS = 1 << 0,
};

enum {
  ALOOPER_POLL_WAKE = -1,
  ALOOPER_POLL_CALLBACK = -2,
  ALOOPER_POLL_TIMEOUT = -3,
  ALOOPER_POLL_ERROR = -4,
};

typedef int (*ALooper_callbackFunc)(int fd, int events, void* data);

// The calling thread's looper, made on first use.
ANDROID_STAND_IN_API ALooper* ALooper_prepare(int opts);
ANDROID_STAND_IN_API ALooper* ALooper_forThread(void);
// Waits up to `timeoutMillis` (negative: forever) for a source with pending data and returns its
// identifier, ALOOPER_POLL_WAKE after ALooper_wake, or ALOOPER_POLL_TIMEOUT.
ANDROID_STAND_IN_API int ALooper_pollAll(int timeoutMillis, int* outFd, int* outEvents,
                                         void** outData);
ANDROID_STAND_IN_API int ALooper_pollOnce(int timeoutMillis, int* outFd, int* outEvents,
                                          void** outData);
ANDROID_STAND_IN_API void ALooper_wake(ALooper* looper);

#ifdef __cplusplus
}
#endif

#endif  // ANDROID_LOOPER_H_
