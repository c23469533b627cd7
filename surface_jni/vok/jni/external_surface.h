#ifndef SURFACE_JNI_VOK_JNI_EXTERNAL_SURFACE_H_
#define SURFACE_JNI_VOK_JNI_EXTERNAL_SURFACE_H_

// External surfaces: GPU surfaces that the application's Java class
// com.zentor.vr.fibrel.ExternalSurfaceManager creates and owns, driven from native code.
//
//   auto manager = vok::CreatePlatformSurfaceManager(
//       [](int32_t id, int32_t value, int64_t timestamp_ns, const vok::Transform& m) { ... });
//   int32_t id = manager->CreateSurface(vok::CreateExternalSurface(on_surface, on_frame, w, h));
//   jobject surface = manager->GetSurface(id);        // android.view.Surface, local reference
//   manager->AttachToCurrentGlContextWithTextures({{id, texture}});
//   manager->UpdateManagedSurfaces();                 // each new frame reaches the callback
//
// The manager's and the listeners' addresses cross to Java as longs and come back through the
// two native methods below. Those act only on values of live managers: anything else is logged
// and ignored, and once a manager is destroyed none of its values does anything (a callback
// already running finishes before the destructor returns). A released surface keeps its
// listeners until its manager goes.

#include <jni.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "surface_jni/vok/port/jni_port.h"

namespace vok {

// A 4x4 texture transform: Java's 16 floats, transposed (element 4 * r + c is Java's 4 * c + r).
using Transform = std::array<float, 16>;
// (surface id, value passed through from Java, frame timestamp in nanoseconds, transform).
using SurfaceUpdateCallback =
    std::function<void(int32_t, int32_t, int64_t, const Transform&)>;

// One requested surface: its size and the two listeners that Java calls back.
class ExternalSurface {
 public:
  ExternalSurface(int32_t width, int32_t height, std::function<void()> surface_listener,
                  std::function<void()> frame_listener);
  virtual ~ExternalSurface() = default;
  ExternalSurface(const ExternalSurface&) = delete;
  ExternalSurface& operator=(const ExternalSurface&) = delete;

  virtual const std::function<void()>* GetSurfaceListener() const;
  virtual const std::function<void()>* GetFrameListener() const;
  // Always null: the listeners are native.
  virtual jobject GetHandler() const;
  virtual bool UsesNativeCallbacks() const;

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 private:
  int32_t width_;
  int32_t height_;
  std::function<void()> platform_surface_listener_;
  std::function<void()> platform_frame_listener_;
};

// Dies ("Frame " or "Surface " followed by " callback function cannot be empty") when a
// listener is empty.
std::unique_ptr<ExternalSurface> CreateExternalSurface(std::function<void()> surface_listener,
                                                       std::function<void()> frame_listener,
                                                       int32_t width, int32_t height);

// The native peer of one Java ExternalSurfaceManager. Construction needs a registered Java VM and
// application context and the Java class; each missing piece is fatal. Java exceptions thrown by
// the calls are described, logged and cleared, and the call gives 0 or null (as does every call
// once the Java constructor failed).
class PlatformSurfaceManager {
 public:
  explicit PlatformSurfaceManager(SurfaceUpdateCallback update_callback);
  // Retires this manager's values, then shuts the Java manager down.
  virtual ~PlatformSurfaceManager();
  PlatformSurfaceManager(const PlatformSurfaceManager&) = delete;
  PlatformSurfaceManager& operator=(const PlatformSurfaceManager&) = delete;

  // Takes the surface and returns the identifier that Java gave it.
  virtual int32_t CreateSurface(std::unique_ptr<ExternalSurface> surface);
  virtual void ReleaseSurface(int32_t surface_id);
  // A local reference to the surface's android.view.Surface, or null.
  virtual jobject GetSurface(int32_t surface_id);
  virtual void AttachToCurrentGlContext();
  // Hands Java the map {Integer(surface id) -> Integer(texture name)}.
  virtual void AttachToCurrentGlContextWithTextures(const std::map<int32_t, int32_t>& textures);
  virtual void DetachFromCurrentGlContext();
  // Java reports each updated surface through nativeUpdateSurface before this returns.
  virtual void UpdateManagedSurfaces();

 private:
  friend void RunUpdateCallback(PlatformSurfaceManager* manager, int32_t surface_id,
                                int32_t value, int64_t timestamp_ns, const Transform& transform);

  SurfaceUpdateCallback update_callback_;
  jni::ScopedJavaGlobalRef<jobject> java_manager_;
  std::mutex surfaces_mutex_;
  std::vector<std::unique_ptr<ExternalSurface>> surfaces_;
  jmethodID init_ = nullptr;
  jmethodID create_external_surface_ = nullptr;
  jmethodID create_external_surface_with_native_callback_ = nullptr;
  jmethodID release_external_surface_ = nullptr;
  jmethodID get_surface_ = nullptr;
  jmethodID attach_ = nullptr;
  jmethodID attach_with_textures_ = nullptr;
  jmethodID detach_ = nullptr;
  jmethodID update_managed_surfaces_ = nullptr;
  jmethodID shutdown_ = nullptr;
  jni::ScopedJavaGlobalRef<jclass> hashmap_class_;
  jmethodID hashmap_init_ = nullptr;
  jmethodID hashmap_put_ = nullptr;
  jni::ScopedJavaGlobalRef<jclass> integer_class_;
  jmethodID integer_init_ = nullptr;
};

std::unique_ptr<PlatformSurfaceManager> CreatePlatformSurfaceManager(
    SurfaceUpdateCallback update_callback);

}  // namespace vok

extern "C" {

// Java's report of a surface update: the manager's address, the surface id, a value passed
// through, the timestamp and at least 16 floats of transform (transposed for the callback).
JNIEXPORT void JNICALL Java_com_zentor_vr_fibrel_ExternalSurfaceManager_nativeUpdateSurface(
    JNIEnv* env, jclass clazz, jlong native_manager, jint surface_id, jint value,
    jlong timestamp_ns, jfloatArray transform);

// Java's call of a listener, by the address it was given.
JNIEXPORT void JNICALL Java_com_zentor_vr_fibrel_ExternalSurfaceManager_nativeCallback(
    JNIEnv* env, jclass clazz, jlong listener);

}  // extern "C"

#endif  // SURFACE_JNI_VOK_JNI_EXTERNAL_SURFACE_H_
