#ifndef KX_INFRASTRUCTURE_TESTING_FAKE_EXTERNAL_SURFACES_H_
#define KX_INFRASTRUCTURE_TESTING_FAKE_EXTERNAL_SURFACES_H_

// Tests only: external surfaces whose windows are stand-in test windows.
//
//   SurfaceLog log;
//   Cameras cameras([&log](auto update) { return std::make_unique<FakeSurfaces>(&log, update); });

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "android_stand_in/camera_device.h"
#include "kx/infrastructure/external_surfaces.h"

namespace kx {
namespace infrastructure {

// The GPU stream's platform: surfaces whose windows take camera frames; an update reports every
// frame that came since the last one.
struct SurfaceLog {
  std::mutex mutex;
  std::map<int32_t, int64_t> pending;  // surface id -> newest frame not yet latched
  std::map<int32_t, std::function<void()>> frame_listeners;
  std::vector<std::map<int32_t, int32_t>> attachments;
  int detachments = 0;
  bool alive = false;
};

class FakeSurfaces : public ExternalSurfacesInterface {
 public:
  FakeSurfaces(SurfaceLog* log, UpdateCallback update) : log_(log), update_(std::move(update)) {
    log_->alive = true;
  }
  ~FakeSurfaces() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->alive = false;
    log_->frame_listeners.clear();
  }

  int32_t CreateSurface(std::function<void()>, std::function<void()> frame_listener, int32_t,
                        int32_t) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    const int32_t id = next_id_++;
    log_->frame_listeners[id] = std::move(frame_listener);
    return id;
  }

  ANativeWindow* AcquireWindow(int32_t surface_id) override {
    SurfaceLog* log = log_;
    return android_stand_in::MakeTestWindow([log, surface_id](int64_t timestamp_ns) {
      std::function<void()> listener;
      {
        std::lock_guard<std::mutex> lock(log->mutex);
        if (!log->alive) return;
        log->pending[surface_id] = timestamp_ns;
        listener = log->frame_listeners[surface_id];
      }
      if (listener) listener();
    });
  }

  void AttachToCurrentGlContextWithTextures(const std::map<int32_t, int32_t>& textures) override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->attachments.push_back(textures);
  }

  void DetachFromCurrentGlContext() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->detachments;
  }

  void UpdateManagedSurfaces() override {
    std::map<int32_t, int64_t> frames;
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      frames.swap(log_->pending);
    }
    for (const auto& frame : frames) update_(frame.first, 0, frame.second, {});
  }

 private:
  SurfaceLog* log_;
  UpdateCallback update_;
  int32_t next_id_ = 0;
};

}  // namespace infrastructure
}  // namespace kx

#endif  // KX_INFRASTRUCTURE_TESTING_FAKE_EXTERNAL_SURFACES_H_
