/*
 * Drives a Java surface manager through JNI and takes its calls back. Addresses go to Java as
 * longs and are entered in a process-wide registry first; the two native entry points look a
 * returned long up there and dereference nothing that is not found. A call that is found is
 * counted under the registry's lock and then runs without it. Destruction removes the manager's
 * entries, waits for the counted calls of other threads, and only then shuts Java down and frees
 * the listeners.
 */
#include "surface_jni/vok/jni/external_surface.h"

#include <condition_variable>
#include <cstdint>
#include <utility>

#include "surface_jni/vok/port/logging.h"

namespace vok {
namespace {

// Goes through intptr_t so that a 32-bit address also widens to the 64-bit jlong. The same
// conversion makes the registry's keys, so a value returned unchanged by Java matches its entry.
jlong ToJava(const void* address) {
  return static_cast<jlong>(reinterpret_cast<intptr_t>(address));
}

// The values Java may hand back: live managers and their surfaces' listeners. Calls through them
// are counted per manager, so that a destructor can wait for the ones under way.
struct Registry {
  // Guards the three maps below. It is not held while a callback runs.
  std::mutex mutex;
  std::condition_variable call_done;
  std::map<jlong, PlatformSurfaceManager*> managers;
  // Listener address to its owner and the function itself; the owner is needed to count the call
  // and to drop the entry when that manager retires.
  std::map<jlong, std::pair<PlatformSurfaceManager*, const std::function<void()>*>> listeners;
  // Holds an entry only while a manager has calls running, so a missing entry means zero.
  std::map<PlatformSurfaceManager*, int> calls_under_way;
};

// Allocated once and not deleted, so calls that arrive from Java threads during process exit still
// find a usable mutex and maps.
Registry& Values() {
  static Registry* registry = new Registry;
  return *registry;
}

// Managers whose callback runs on this thread: their destructor, called from inside, must not
// wait for itself.
thread_local std::map<PlatformSurfaceManager*, int> t_calls_on_this_thread;

// Counts one call through `manager`'s values for its lifetime. Made under the registry's lock.
class CallUnderWay {
 public:
  // The caller holds the registry's lock from its lookup through this increment. Otherwise Retire
  // could run in between, see no call, and let the manager be freed before the callback starts.
  explicit CallUnderWay(PlatformSurfaceManager* manager) : manager_(manager) {
    ++Values().calls_under_way[manager_];
    ++t_calls_on_this_thread[manager_];
  }
  // Takes the registry's lock itself, so the caller must have released its own before this object
  // goes. manager_ serves only as a key here, which matters when the callback has destroyed the
  // manager.
  ~CallUnderWay() {
    if (--t_calls_on_this_thread[manager_] == 0) t_calls_on_this_thread.erase(manager_);
    Registry& registry = Values();
    {
      std::lock_guard<std::mutex> lock(registry.mutex);
      if (--registry.calls_under_way[manager_] == 0) registry.calls_under_way.erase(manager_);
    }
    // Wakes all waiters because several managers may be retiring at once, each waiting for its own
    // count.
    registry.call_done.notify_all();
  }

 private:
  PlatformSurfaceManager* manager_;
};

// Keys are the addresses of the function objects inside the surface, so the surface must stay
// where it is until Retire has removed them.
void RegisterListeners(PlatformSurfaceManager* manager, const ExternalSurface& surface) {
  Registry& registry = Values();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (const std::function<void()>* listener :
       {surface.GetSurfaceListener(), surface.GetFrameListener()}) {
    registry.listeners[ToJava(listener)] = {manager, listener};
  }
}

// Removes the manager's values and then waits for its calls, in that order under one lock: once
// the entries are gone no new call can be counted, so the count can only fall. The wait releases
// the lock, which the finishing calls need.
void Retire(PlatformSurfaceManager* manager) {
  Registry& registry = Values();
  std::unique_lock<std::mutex> lock(registry.mutex);
  registry.managers.erase(ToJava(manager));
  for (auto it = registry.listeners.begin(); it != registry.listeners.end();) {
    it = it->second.first == manager ? registry.listeners.erase(it) : std::next(it);
  }
  // Calls on this thread lie further up the stack and cannot finish before this returns, so they
  // are left out of the wait. With one call here and one on another thread the count is 2 against
  // 1 and it waits; when the other ends, 1 <= 1 lets it go on.
  const auto own = t_calls_on_this_thread.find(manager);
  const int own_calls = own == t_calls_on_this_thread.end() ? 0 : own->second;
  registry.call_done.wait(lock, [&] {
    auto it = registry.calls_under_way.find(manager);
    return it == registry.calls_under_way.end() || it->second <= own_calls;
  });
}

// A missing method is fatal here, so the method IDs can be used later without a null check.
jmethodID GetMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
  jmethodID jmethod = env->GetMethodID(clazz, name, signature);
  VOK_CHECK(jmethod) << "Failed to get method " << name << ", signature " << signature;
  return jmethod;
}

// A local class reference ends with the native frame that made it and belongs to one thread; the
// global one can be kept in a member and used from later calls on other threads. Gives an empty
// reference when the class is not found.
jni::ScopedJavaGlobalRef<jclass> GlobalClass(JNIEnv* env, const char* name) {
  jni::ScopedJavaLocalRef<jclass> local = jni::FindJavaClass(env, name);
  if (!local) return jni::ScopedJavaGlobalRef<jclass>();
  return jni::ScopedJavaGlobalRef<jclass>(static_cast<jclass>(env->NewGlobalRef(local.get())));
}

// Attaches the calling thread if needed, so the manager's methods are not tied to the thread that
// built it. JNIEnv pointers belong to a thread and so are fetched per call.
JNIEnv* Env() {
  JNIEnv* env = jni::AttachCurrentThread();
  VOK_CHECK(env);
  return env;
}

}  // namespace

ExternalSurface::ExternalSurface(int32_t width, int32_t height,
                                 std::function<void()> surface_listener,
                                 std::function<void()> frame_listener)
    : width_(width),
      height_(height),
      platform_surface_listener_(std::move(surface_listener)),
      platform_frame_listener_(std::move(frame_listener)) {}

const std::function<void()>* ExternalSurface::GetSurfaceListener() const {
  return &platform_surface_listener_;
}
const std::function<void()>* ExternalSurface::GetFrameListener() const {
  return &platform_frame_listener_;
}
jobject ExternalSurface::GetHandler() const { return nullptr; }
bool ExternalSurface::UsesNativeCallbacks() const { return true; }

std::unique_ptr<ExternalSurface> CreateExternalSurface(std::function<void()> surface_listener,
                                                       std::function<void()> frame_listener,
                                                       int32_t width, int32_t height) {
  // Read before the functions are moved from, and used to choose the message: a present surface
  // listener means the frame one is missing. If both are empty the message names the surface
  // listener.
  const bool platform_surface_listener = static_cast<bool>(surface_listener);
  const bool platform_frame_listener = static_cast<bool>(frame_listener);
  VOK_CHECK(platform_surface_listener && platform_frame_listener)
      << (platform_surface_listener ? "Frame " : "Surface ")
      << " callback function cannot be empty";
  return std::make_unique<ExternalSurface>(width, height, std::move(surface_listener),
                                           std::move(frame_listener));
}

PlatformSurfaceManager::PlatformSurfaceManager(SurfaceUpdateCallback update_callback)
    : update_callback_(std::move(update_callback)) {
  JNIEnv* env = Env();
  jobject context = jni::GetApplicationContext();
  VOK_CHECK(context) << "Failed to get application context.";
  jni::ScopedJavaLocalRef<jclass> manager_class =
      jni::FindJavaClass(env, "com/zentor/vr/fibrel/ExternalSurfaceManager");
  VOK_CHECK(manager_class) << "Failed to find ExternalSurfaceManager class";
  jclass c = manager_class.get();
  init_ = GetMethod(env, c, "<init>", "(J)V");
  create_external_surface_ =
      GetMethod(env, c, "createExternalSurface",
                "(IILjava/lang/Runnable;Ljava/lang/Runnable;Landroid/os/Handler;)I");
  create_external_surface_with_native_callback_ =
      GetMethod(env, c, "createExternalSurfaceWithNativeCallback", "(IIJJ)I");
  release_external_surface_ = GetMethod(env, c, "releaseExternalSurface", "(I)V");
  get_surface_ = GetMethod(env, c, "getSurface", "(I)Landroid/view/Surface;");
  attach_ = GetMethod(env, c, "consumerAttachToCurrentGLContext", "()V");
  attach_with_textures_ =
      GetMethod(env, c, "consumerAttachToCurrentGLContext", "(Ljava/util/Map;)V");
  detach_ = GetMethod(env, c, "consumerDetachFromCurrentGLContext", "()V");
  update_managed_surfaces_ = GetMethod(env, c, "consumerUpdateManagedSurfaces", "()V");
  shutdown_ = GetMethod(env, c, "shutdown", "()V");

  {
    // Java may call back with this address from inside its constructor.
    Registry& registry = Values();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.managers[ToJava(this)] = this;
  }
  // If the Java constructor throws, java_manager_ stays empty and the methods below return early
  // on that. The exception is cleared at once because most JNI calls are not allowed while one is
  // pending.
  java_manager_ = jni::ScopedJavaGlobalRef<jobject>::Adopt(
      env, env->NewObject(c, init_, ToJava(this)));
  jni::CheckForJniException(env);

  hashmap_class_ = GlobalClass(env, "java/util/HashMap");
  VOK_CHECK(hashmap_class_.get() != nullptr) << "Failed to find HashMap class.";
  hashmap_init_ = GetMethod(env, hashmap_class_.get(), "<init>", "()V");
  hashmap_put_ = GetMethod(env, hashmap_class_.get(), "put",
                           "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  integer_class_ = GlobalClass(env, "java/lang/Integer");
  VOK_CHECK(integer_class_.get() != nullptr) << "Failed to find Integer class.";
  integer_init_ = GetMethod(env, integer_class_.get(), "<init>", "(I)V");
  jni::CheckForJniException(env);
}

PlatformSurfaceManager::~PlatformSurfaceManager() {
  // Must come first: from here on, calls that Java makes during shutdown find no entry, and none
  // is still running on another thread when the listeners are freed below.
  Retire(this);
  JNIEnv* env = Env();
  if (java_manager_) {
    env->CallVoidMethod(java_manager_.get(), shutdown_);
    jni::CheckForJniException(env);
  }
  integer_class_.Reset();
  hashmap_class_.Reset();
  {
    std::lock_guard<std::mutex> lock(surfaces_mutex_);
    surfaces_.clear();
  }
  java_manager_.Reset();
}

int32_t PlatformSurfaceManager::CreateSurface(std::unique_ptr<ExternalSurface> surface) {
  JNIEnv* env = Env();
  // Stays valid after the move, since the surface itself remains on the heap; growth of the vector
  // moves only the owning pointers.
  const ExternalSurface* record = surface.get();
  {
    // Owned and registered before Java learns the listeners' addresses.
    std::lock_guard<std::mutex> lock(surfaces_mutex_);
    surfaces_.push_back(std::move(surface));
  }
  RegisterListeners(this, *record);
  // The surface remains owned and registered on this path, and also when the Java call fails; it
  // is freed with the manager.
  if (!java_manager_) return 0;
  const jint id = env->CallIntMethod(java_manager_.get(),
                                     create_external_surface_with_native_callback_,
                                     record->width(), record->height(),
                                     ToJava(record->GetSurfaceListener()),
                                     ToJava(record->GetFrameListener()));
  jni::CheckForJniException(env);
  return id;
}

void PlatformSurfaceManager::ReleaseSurface(int32_t surface_id) {
  JNIEnv* env = Env();
  if (!java_manager_) return;
  // surfaces_ is left alone on purpose of lifetime: Java may still hold the listeners' addresses,
  // and they have to stay valid until Retire.
  env->CallVoidMethod(java_manager_.get(), release_external_surface_, surface_id);
  jni::CheckForJniException(env);
}

jobject PlatformSurfaceManager::GetSurface(int32_t surface_id) {
  JNIEnv* env = Env();
  if (!java_manager_) return nullptr;
  jobject surface = env->CallObjectMethod(java_manager_.get(), get_surface_, surface_id);
  jni::CheckForJniException(env);
  return surface;
}

void PlatformSurfaceManager::AttachToCurrentGlContext() {
  JNIEnv* env = Env();
  if (!java_manager_) return;
  env->CallVoidMethod(java_manager_.get(), attach_);
  jni::CheckForJniException(env);
}

void PlatformSurfaceManager::AttachToCurrentGlContextWithTextures(
    const std::map<int32_t, int32_t>& textures) {
  JNIEnv* env = Env();
  if (!java_manager_) return;
  jni::ScopedJavaLocalRef<jobject> map(env, env->NewObject(hashmap_class_.get(), hashmap_init_));
  jni::CheckForJniException(env);
  if (!map) return;
  for (const auto& entry : textures) {
    // Scoped inside the loop so that a large map does not pile up local references. put() returns
    // the previous value as another local reference, which needs releasing too.
    jni::ScopedJavaLocalRef<jobject> key(
        env, env->NewObject(integer_class_.get(), integer_init_, entry.first));
    jni::ScopedJavaLocalRef<jobject> value(
        env, env->NewObject(integer_class_.get(), integer_init_, entry.second));
    jni::CheckForJniException(env);
    jni::ScopedJavaLocalRef<jobject> previous(
        env, env->CallObjectMethod(map.get(), hashmap_put_, key.get(), value.get()));
    jni::CheckForJniException(env);
  }
  env->CallVoidMethod(java_manager_.get(), attach_with_textures_, map.get());
  jni::CheckForJniException(env);
}

void PlatformSurfaceManager::DetachFromCurrentGlContext() {
  JNIEnv* env = Env();
  if (!java_manager_) return;
  env->CallVoidMethod(java_manager_.get(), detach_);
  jni::CheckForJniException(env);
}

void PlatformSurfaceManager::UpdateManagedSurfaces() {
  JNIEnv* env = Env();
  if (!java_manager_) return;
  // No lock of this class is held during the call, so an update callback that runs inside it can
  // call back into the manager.
  env->CallVoidMethod(java_manager_.get(), update_managed_surfaces_);
  jni::CheckForJniException(env);
}

// A friend of the manager, so that the C entry point can reach the private callback.
void RunUpdateCallback(PlatformSurfaceManager* manager, int32_t surface_id, int32_t value,
                       int64_t timestamp_ns, const Transform& transform) {
  manager->update_callback_(surface_id, value, timestamp_ns, transform);
}

std::unique_ptr<PlatformSurfaceManager> CreatePlatformSurfaceManager(
    SurfaceUpdateCallback update_callback) {
  return std::make_unique<PlatformSurfaceManager>(std::move(update_callback));
}

}  // namespace vok

extern "C" {

JNIEXPORT void JNICALL Java_com_zentor_vr_fibrel_ExternalSurfaceManager_nativeUpdateSurface(
    JNIEnv* env, jclass, jlong native_manager, jint surface_id, jint value, jlong timestamp_ns,
    jfloatArray transform) {
  vok::Registry& registry = vok::Values();
  std::unique_lock<std::mutex> lock(registry.mutex);
  // The long is only compared with keys here, so a made-up or outdated value cannot lead to a read
  // through it.
  auto it = registry.managers.find(native_manager);
  if (it == registry.managers.end()) {
    lock.unlock();
    VOK_LOG(kError) << "nativeUpdateSurface: " << native_manager
                    << " is not a live surface manager; ignored.";
    return;
  }
  vok::PlatformSurfaceManager* manager = it->second;
  // Counted before the unlock, which keeps the manager alive on other threads' account until this
  // function returns, on the early returns below as well.
  vok::CallUnderWay call(manager);
  lock.unlock();

  if (transform == nullptr || env->GetArrayLength(transform) < 16) {
    VOK_LOG(kError) << "nativeUpdateSurface: the transform of surface " << surface_id
                    << " does not hold 16 floats; ignored.";
    return;
  }
  jfloat* elements = env->GetFloatArrayElements(transform, nullptr);
  vok::jni::CheckForJniException(env);
  if (elements == nullptr) return;
  vok::Transform transposed;
  for (int r = 0; r < 4; ++r) {
    // Swaps rows and columns: for r = 0, c = 1 element 4 goes to index 1, so input 1..16 begins 1,
    // 5, 9, 13.
    for (int c = 0; c < 4; ++c) transposed[r * 4 + c] = elements[c * 4 + r];
  }
  // The array was only read, so JNI_ABORT frees the buffer without copying it back. It is released
  // before the callback, which gets its own copy.
  env->ReleaseFloatArrayElements(transform, elements, JNI_ABORT);
  vok::jni::CheckForJniException(env);
  vok::RunUpdateCallback(manager, surface_id, value, timestamp_ns, transposed);
}

JNIEXPORT void JNICALL Java_com_zentor_vr_fibrel_ExternalSurfaceManager_nativeCallback(
    JNIEnv*, jclass, jlong listener) {
  vok::Registry& registry = vok::Values();
  std::unique_lock<std::mutex> lock(registry.mutex);
  auto it = registry.listeners.find(listener);
  if (it == registry.listeners.end()) {
    lock.unlock();
    VOK_LOG(kError) << "nativeCallback: " << listener << " is not a live listener; ignored.";
    return;
  }
  // Copied out while the lock is held, because Retire may erase the entry after the unlock. The
  // function stays valid, as the manager's destructor waits for the counted call before freeing
  // its surfaces.
  const std::function<void()>* callback = it->second.second;
  vok::CallUnderWay call(it->second.first);
  lock.unlock();
  (*callback)();
}

}  // extern "C"
