#ifndef ANDROID_STAND_IN_CAMERA_INTERNAL_H_
#define ANDROID_STAND_IN_CAMERA_INTERNAL_H_

// What the simulated camera, the image readers and the native windows share inside the stand-in.

#include <jni.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "android/native_window.h"
#include "android_stand_in/camera_device.h"

typedef struct AImageReader AImageReader;

namespace android_stand_in {
namespace internal {

// A thread that runs posted tasks in order.
class Worker {
 public:
  Worker();
  // Stops: queued tasks are dropped, a running one finishes first (unless the caller is that task).
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post(std::function<void()> task);
  // Waits until the queue is empty and no task runs; returns at once on the worker's own thread.
  void Flush();
  bool OnThisThread() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    bool busy = false;
  };
  static void Run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace internal
}  // namespace android_stand_in

struct ANativeWindow {
  enum Kind { kReader, kSurface, kTest };
  Kind kind = kTest;
  std::atomic<int> references{1};
  std::mutex reader_mutex;         // kReader: guards `reader`
  AImageReader* reader = nullptr;  // kReader: the reader behind the window; null once deleted
  JavaVM* vm = nullptr;            // kSurface
  jobject surface = nullptr;       // kSurface: global reference to the android.view.Surface
  std::function<void(int64_t)> on_frame;  // kTest
};

namespace android_stand_in {
namespace internal {

// The surface frame observer (SetSurfaceFrameObserver); empty when none is set.
std::function<void(int64_t)> SurfaceFrameObserver();

// Counts of live objects, shared by the three parts.
extern std::atomic<int> outstanding_images;
extern std::atomic<int> live_readers;
extern std::atomic<int> window_references;
extern std::atomic<int> next_acquire_failure;

// Puts one frame into a window: a reader queues an image, a surface posts a Java frame, a test
// window calls its function.
void DeliverFrameToWindow(ANativeWindow* window, const SimFrame& frame);
// Queues a YUV_420_888 image made from `frame` into `reader` and tells its listener.
void QueueReaderFrame(AImageReader* reader, const SimFrame& frame);
// Runs every reader's queued listener calls.
void FlushReaders();
// Forgets the reader records (outstanding images, failure scripts).
void ResetReaders();

}  // namespace internal
}  // namespace android_stand_in

#endif  // ANDROID_STAND_IN_CAMERA_INTERNAL_H_
