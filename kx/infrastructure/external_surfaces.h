#ifndef KX_INFRASTRUCTURE_EXTERNAL_SURFACES_H_
#define KX_INFRASTRUCTURE_EXTERNAL_SURFACES_H_

// What the cameras need of the platform's external surfaces (the GPU stream): a manager that
// creates surfaces with two listeners, hands out each surface's native window, attaches the
// surfaces to the current GL context with their textures and updates them, reporting each new
// frame through the update callback.

#include <android/native_window.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace kx {
namespace infrastructure {

class ExternalSurfacesInterface {
 public:
  // (surface id, value passed through, frame timestamp in nanoseconds, texture transform).
  using UpdateCallback =
      std::function<void(int32_t, int32_t, int64_t, const std::array<float, 16>&)>;

  virtual ~ExternalSurfacesInterface() = default;

  // The surface's id, or a negative value when no surface record could be built.
  virtual int32_t CreateSurface(std::function<void()> surface_listener,
                                std::function<void()> frame_listener, int32_t width,
                                int32_t height) = 0;
  // The surface's native window with one reference for the caller (ANativeWindow_release gives
  // it back); fatal when the platform has none.
  virtual ANativeWindow* AcquireWindow(int32_t surface_id) = 0;
  virtual void AttachToCurrentGlContextWithTextures(const std::map<int32_t, int32_t>& textures) = 0;
  virtual void DetachFromCurrentGlContext() = 0;
  // Each surface with a new frame latches it and reports it through the update callback before
  // this returns.
  virtual void UpdateManagedSurfaces() = 0;
};

// Makes the manager at the first surface-texture attachment; null when it cannot.
using ExternalSurfacesFactory = std::function<std::unique_ptr<ExternalSurfacesInterface>(
    ExternalSurfacesInterface::UpdateCallback)>;

}  // namespace infrastructure
}  // namespace kx

#endif  // KX_INFRASTRUCTURE_EXTERNAL_SURFACES_H_
