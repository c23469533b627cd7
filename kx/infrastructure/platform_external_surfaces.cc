/*
 * Adapts the Java-backed surface manager to ExternalSurfacesInterface. The factory returned at the
 * end builds a new adapter per call and gives it the update callback, which goes straight to the
 * manager. The id that CreateSurface returns is the key AcquireWindow later needs to find the Java
 * surface. The GL attach, detach and update calls pass through to that same manager.
 */
#include "kx/infrastructure/platform_external_surfaces.h"

#include <android/native_window_jni.h>

#include <utility>

#include "base/logging/logging.h"
#include "surface_jni/vok/jni/external_surface.h"
#include "surface_jni/vok/port/jni_port.h"

namespace kx {
namespace infrastructure {
namespace {

class PlatformSurfaces : public ExternalSurfacesInterface {
 public:
  explicit PlatformSurfaces(UpdateCallback update_callback)
      : manager_(vok::CreatePlatformSurfaceManager(std::move(update_callback))) {}

  int32_t CreateSurface(std::function<void()> surface_listener,
                        std::function<void()> frame_listener, int32_t width,
                        int32_t height) override {
    std::unique_ptr<vok::ExternalSurface> surface = vok::CreateExternalSurface(
        std::move(surface_listener), std::move(frame_listener), width, height);
    // A failed creation is reported as id -1 and never reaches the manager.
    if (surface == nullptr) return -1;
    return manager_->CreateSurface(std::move(surface));
  }

  ANativeWindow* AcquireWindow(int32_t surface_id) override {
    JNIEnv* env = vok::jni::AttachCurrentThread();
    CHECK(env != nullptr);
    jobject surface = manager_->GetSurface(surface_id);
    CHECK(surface != nullptr);
    // The window comes back with its own reference, which the caller must release with
    // ANativeWindow_release.
    ANativeWindow* window = ANativeWindow_fromSurface(env, surface);
    // On a natively attached thread local references are not freed until it detaches, so this one
    // is dropped by hand.
    env->DeleteLocalRef(surface);
    return window;
  }

  void AttachToCurrentGlContextWithTextures(const std::map<int32_t, int32_t>& textures) override {
    manager_->AttachToCurrentGlContextWithTextures(textures);
  }

  void DetachFromCurrentGlContext() override { manager_->DetachFromCurrentGlContext(); }

  void UpdateManagedSurfaces() override { manager_->UpdateManagedSurfaces(); }

 private:
  std::unique_ptr<vok::PlatformSurfaceManager> manager_;
};

}  // namespace

ExternalSurfacesFactory PlatformExternalSurfaces() {
  return [](ExternalSurfacesInterface::UpdateCallback update_callback)
             -> std::unique_ptr<ExternalSurfacesInterface> {
    return std::make_unique<PlatformSurfaces>(std::move(update_callback));
  };
}

}  // namespace infrastructure
}  // namespace kx
