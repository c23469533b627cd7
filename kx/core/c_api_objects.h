#ifndef KX_CORE_C_API_OBJECTS_H_
#define KX_CORE_C_API_OBJECTS_H_

// The objects behind the C API's handles (kx_c_api.h).
//
// Plain records (config, pose, frame, light estimate, lists, hit results) belong to whoever
// created them. Counted objects derive from kx::core::RefCounted; the references they hold of one
// another are RefPtrs, released when they are destroyed.

#include <cstdint>
#include <vector>

#include "kx/core/kx_c_api.h"
#include "kx/core/ref_counted.h"

// The root of the session class tree.
struct KxSession_ {
  virtual ~KxSession_() = default;
};

struct KxConfig_ {
  KxLightEstimationMode light_estimation_mode = KX_LIGHT_ESTIMATION_MODE_AMBIENT_INTENSITY;
  KxPlaneFindingMode plane_finding_mode = KX_PLANE_FINDING_MODE_ENABLED;
  KxUpdateMode update_mode = KX_UPDATE_MODE_BLOCKING;
};

// Maps the object's local frame into the world: translation, then a Hamilton quaternion x, y, z,
// w. Value-initialised ({}) it is the identity.
struct KxPose_ {
  float translation[3] = {0.0f, 0.0f, 0.0f};
  float quaternion[4] = {0.0f, 0.0f, 0.0f, 1.0f};
};

struct KxLightEstimate_ {
  KxLightEstimateState state = KX_LIGHT_ESTIMATE_STATE_NOT_VALID;
  float pixel_intensity = 0.0f;
  // Copied from the lighting estimate with the intensity; nothing reads them.
  uint32_t further_words[2] = {0, 0};
};

struct KxCamera_ : kx::core::RefCounted {
  KxTrackingState tracking_state = KX_TRACKING_STATE_STOPPED;
  KxPose_ pose;
};

struct KxPointCloud_ : kx::core::RefCounted {
  int64_t timestamp_ns = 0;
  std::vector<float> points;  // x, y, z, confidence per point
};

struct KxAnchor_ : kx::core::RefCounted {
  ~KxAnchor_() override;  // releases the trackable

  KxTrackingState tracking_state = KX_TRACKING_STATE_PAUSED;
  KxPose_ pose;  // anchor to world
  kx::core::RefPtr<KxTrackable_> trackable;  // empty while detached
};

struct KxTrackable_ : kx::core::RefCounted {
  explicit KxTrackable_(KxTrackableType type) : type(type) {}
  ~KxTrackable_() override {
    while (!anchors.empty()) anchors.pop_back();
  }

  KxTrackableType type;
  KxTrackingState tracking_state = KX_TRACKING_STATE_PAUSED;
  std::vector<kx::core::RefPtr<KxAnchor_>> anchors;
};

inline KxAnchor_::~KxAnchor_() { trackable.reset(); }

struct KxPlane_ : KxTrackable_ {
  KxPlane_() : KxTrackable_(KX_TRACKABLE_PLANE) {}
  ~KxPlane_() override {
    polygon.clear();
    polygon.shrink_to_fit();
    subsumed_by.reset();
  }

  KxPlaneType plane_type = KX_PLANE_HORIZONTAL_UPWARD_FACING;
  kx::core::RefPtr<KxPlane_> subsumed_by;  // empty while not merged into another plane
  KxPose_ center_pose;
  float extent_x = 0.0f;
  float extent_z = 0.0f;
  std::vector<float> polygon;  // x0, z0, x1, z1, … in plane coordinates
};

struct KxPoint_ : KxTrackable_ {
  KxPoint_() : KxTrackable_(KX_TRACKABLE_POINT) {}

  KxPose_ pose;
};

struct KxHitResult_ {
  KxPose_ hit_pose;
  float distance = -1.0f;
  kx::core::RefPtr<KxTrackable_> trackable;
};

namespace kx {
namespace core {

// Removes every entry from the last to the first (releasing what each holds) and keeps the
// storage.
template <typename T>
void EmptyFromBack(std::vector<T>* list) {
  while (!list->empty()) list->pop_back();
}

}  // namespace core
}  // namespace kx

struct KxAnchorList_ {
  ~KxAnchorList_() { kx::core::EmptyFromBack(&anchors); }
  std::vector<kx::core::RefPtr<KxAnchor_>> anchors;
};

struct KxTrackableList_ {
  ~KxTrackableList_() { kx::core::EmptyFromBack(&trackables); }
  std::vector<kx::core::RefPtr<KxTrackable_>> trackables;
};

struct KxHitResultList_ {
  ~KxHitResultList_() { kx::core::EmptyFromBack(&hit_results); }
  std::vector<KxHitResult_> hit_results;
};

// What one update gives the application. Copies take a reference of their own on every element.
struct KxFrame_ {
  ~KxFrame_() {
    kx::core::EmptyFromBack(&updated_trackables);
    kx::core::EmptyFromBack(&updated_anchors);
  }
  KxFrame_() = default;
  KxFrame_(const KxFrame_&) = default;
  KxFrame_& operator=(const KxFrame_&) = default;

  int64_t timestamp_ns = 0;  // 0 until the first new frame
  KxLightEstimate_ light_estimate;
  bool display_geometry_changed = false;
  int32_t display_rotation = 0;
  std::vector<kx::core::RefPtr<KxAnchor_>> updated_anchors;
  std::vector<kx::core::RefPtr<KxTrackable_>> updated_trackables;
};

#endif  // KX_CORE_C_API_OBJECTS_H_
