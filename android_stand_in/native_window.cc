// Native windows and the worker thread shared by the simulated camera and the image readers.

#include <android/native_window.h>
#include <android/native_window_jni.h>

#include "camera_internal.h"

namespace android_stand_in {
namespace internal {

std::atomic<int> outstanding_images{0};
std::atomic<int> live_readers{0};
std::atomic<int> window_references{0};
std::atomic<int> next_acquire_failure{0};

namespace {
std::mutex observer_mutex;
std::function<void(int64_t)>& Observer() {
  static auto* observer = new std::function<void(int64_t)>;
  return *observer;
}
}  // namespace

std::function<void(int64_t)> SurfaceFrameObserver() {
  std::lock_guard<std::mutex> lock(observer_mutex);
  return Observer();
}

Worker::Worker() : state_(std::make_shared<State>()), thread_(&Worker::Run, state_) {}

Worker::~Worker() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stop = true;
    state_->queue.clear();
    state_->changed.notify_all();
  }
  // A task may end its own worker: the thread then finishes that task on its own.
  if (OnThisThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Worker::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stop) return;
  state_->queue.push_back(std::move(task));
  state_->changed.notify_all();
}

void Worker::Flush() {
  if (OnThisThread()) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock,
                       [&] { return state_->stop || (state_->queue.empty() && !state_->busy); });
}

bool Worker::OnThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void Worker::Run(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  while (true) {
    state->changed.wait(lock, [&] { return state->stop || !state->queue.empty(); });
    if (state->stop) break;
    std::function<void()> task = std::move(state->queue.front());
    state->queue.pop_front();
    state->busy = true;
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    state->busy = false;
    state->changed.notify_all();
  }
  state->busy = false;
  state->changed.notify_all();
}

namespace {

// The calling thread's JNIEnv, attaching it when needed; `attached` tells whether to detach.
JNIEnv* EnvFor(JavaVM* vm, bool* attached) {
  *attached = false;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return nullptr;
  *attached = true;
  return env;
}

// Keeps the thread that posts frames attached until it ends, as the platform's callback threads
// are: attaching makes a Java thread object, and doing so for every frame kept each frame from
// the render thread for milliseconds on a busy device.
class FrameThreadAttachment {
 public:
  ~FrameThreadAttachment() {
    if (vm_ != nullptr) vm_->DetachCurrentThread();
  }
  JNIEnv* Env(JavaVM* vm) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
    // A daemon: a camera thread left at exit keeps no one waiting.
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
      return nullptr;
    }
    vm_ = vm;
    return env;
  }

 private:
  JavaVM* vm_ = nullptr;
};

// The platform's frame-available event of a Java surface: owner.postFrame(id, timestamp).
void PostJavaFrame(ANativeWindow* window, int64_t timestamp_ns) {
  thread_local FrameThreadAttachment attachment;
  JNIEnv* env = attachment.Env(window->vm);
  if (env == nullptr) return;
  jclass surface_class = env->GetObjectClass(window->surface);
  jfieldID owner_field = env->GetFieldID(surface_class, "owner", "Ljava/lang/Object;");
  jfieldID id_field = owner_field ? env->GetFieldID(surface_class, "id", "I") : nullptr;
  if (id_field != nullptr) {
    jobject owner = env->GetObjectField(window->surface, owner_field);
    jint id = env->GetIntField(window->surface, id_field);
    if (owner != nullptr) {
      jclass owner_class = env->GetObjectClass(owner);
      jmethodID post = env->GetMethodID(owner_class, "postFrame", "(IJ)V");
      if (post != nullptr) env->CallVoidMethod(owner, post, id, static_cast<jlong>(timestamp_ns));
      env->DeleteLocalRef(owner_class);
      env->DeleteLocalRef(owner);
    }
  }
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
  env->DeleteLocalRef(surface_class);
}

}  // namespace

void DeliverFrameToWindow(ANativeWindow* window, const SimFrame& frame) {
  switch (window->kind) {
    case ANativeWindow::kReader: {
      // A deleted reader's window is abandoned: its frames are lost, as on the device.
      std::lock_guard<std::mutex> lock(window->reader_mutex);
      if (window->reader != nullptr) QueueReaderFrame(window->reader, frame);
      break;
    }
    case ANativeWindow::kSurface:
      if (const std::function<void(int64_t)> observer = SurfaceFrameObserver()) {
        observer(frame.timestamp_ns);
      }
      PostJavaFrame(window, frame.timestamp_ns);
      break;
    case ANativeWindow::kTest:
      if (window->on_frame) window->on_frame(frame.timestamp_ns);
      break;
  }
}

}  // namespace internal

ANativeWindow* MakeTestWindow(std::function<void(int64_t)> on_frame) {
  auto* window = new ANativeWindow;
  window->kind = ANativeWindow::kTest;
  window->on_frame = std::move(on_frame);
  ++internal::window_references;
  return window;
}

int WindowReferences() { return internal::window_references.load(); }

void SetSurfaceFrameObserver(std::function<void(int64_t)> observer) {
  std::lock_guard<std::mutex> lock(internal::observer_mutex);
  internal::Observer() = std::move(observer);
}

}  // namespace android_stand_in

using android_stand_in::internal::window_references;

extern "C" void ANativeWindow_acquire(ANativeWindow* window) {
  if (window == nullptr) return;
  ++window->references;
  // The references recorded for tests are those on windows that someone else made.
  if (window->kind != ANativeWindow::kReader) ++window_references;
}

extern "C" void ANativeWindow_release(ANativeWindow* window) {
  if (window == nullptr) return;
  if (window->kind != ANativeWindow::kReader) --window_references;
  if (--window->references > 0) return;
  if (window->kind == ANativeWindow::kSurface) {
    bool attached = false;
    JNIEnv* env = android_stand_in::internal::EnvFor(window->vm, &attached);
    if (env != nullptr) env->DeleteGlobalRef(window->surface);
    if (attached) window->vm->DetachCurrentThread();
  }
  delete window;
}

extern "C" ANativeWindow* ANativeWindow_fromSurface(JNIEnv* env, jobject surface) {
  if (env == nullptr || surface == nullptr) return nullptr;
  auto* window = new ANativeWindow;
  window->kind = ANativeWindow::kSurface;
  env->GetJavaVM(&window->vm);
  window->surface = env->NewGlobalRef(surface);
  ++window_references;
  return window;
}
