#ifndef KX_CORE_PLANE_MANAGER_H_
#define KX_CORE_PLANE_MANAGER_H_

// The session's plane trackables, refreshed from plane detection at most every 100 ms.
//
//   PlaneManager planes(motion_tracking, analytics);
//   std::vector<core::RefPtr<KxPlane_>> changed;
//   planes.GetUpdatedPlanes(frame_timestamp_ns, &changed);
//
// Each detected plane identifier gets one long-lived KxPlane_ in the session's world frame. A
// plane detection stops reporting is stopped; a plane merged into another mirrors the survivor
// and names it in `subsumed_by`. Anchors attached to a plane keep their height above its centre.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "kx/analytics/analytics_collector.h"
#include "kx/core/c_api_objects.h"
#include "kx/core/ref_counted.h"
#include "kx/perception/motion_tracking_interface.h"
#include "util/task/status.h"

namespace kx {
namespace perception {

class PlaneManagerInterface {
 public:
  using PlaneRef = core::RefPtr<KxPlane_>;
  using AnchorRef = core::RefPtr<KxAnchor_>;

  virtual ~PlaneManagerInterface() = default;
  // Appends the planes that changed; nothing within 100 ms of the last refresh.
  virtual void GetUpdatedPlanes(int64_t timestamp_ns, std::vector<PlaneRef>* out) = 0;
  virtual void GetAllPlanes(std::vector<PlaneRef>* out) = 0;
  // Moves an anchor attached to a plane to the plane's height plus its offset; true when moved.
  virtual bool UpdateAnchorOnPlane(const AnchorRef& anchor) = 0;
  // INTERNAL "Plane not found." for a plane this manager does not track.
  virtual util::Status AttachAnchor(const PlaneRef& plane, const AnchorRef& anchor) = 0;
  virtual void DetachAnchor(const PlaneRef& plane, const AnchorRef& anchor) = 0;
};

class PlaneManager : public PlaneManagerInterface {
 public:
  PlaneManager(MotionTrackingInterface* motion_tracking_interface,
               analytics::AnalyticsCollectorInterface* analytics_collector);
  // Detaches every anchor first: a plane and its anchors refer to each other.
  ~PlaneManager() override;

  void GetUpdatedPlanes(int64_t timestamp_ns, std::vector<PlaneRef>* out) override;
  void GetAllPlanes(std::vector<PlaneRef>* out) override;
  bool UpdateAnchorOnPlane(const AnchorRef& anchor) override;
  util::Status AttachAnchor(const PlaneRef& plane, const AnchorRef& anchor) override;
  void DetachAnchor(const PlaneRef& plane, const AnchorRef& anchor) override;

 private:
  struct TrackedPlane {
    int32_t id = 0;
    int64_t timestamp_ns = 0;
    int32_t subsumed_by = -1;
    PlaneRef plane;
    std::unordered_map<KxAnchor_*, std::pair<AnchorRef, float>> anchor_height_offsets;
  };

  static void Convert(const engine_data::EstimatedPlane& detected, TrackedPlane* tracked);
  TrackedPlane* FindRecord(const KxPlane_* plane) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  absl::Mutex mutex_;
  int64_t last_refresh_ns_ ABSL_GUARDED_BY(mutex_) = 0;
  MotionTrackingInterface* const motion_tracking_interface_;
  std::unordered_set<int32_t> known_ids_ ABSL_GUARDED_BY(mutex_);
  std::unordered_map<int32_t, TrackedPlane> tracked_planes_ ABSL_GUARDED_BY(mutex_);
  analytics::AnalyticsCollectorInterface* const analytics_collector_;
};

// True when the floats are equal within 2^-18, relative above magnitude 1.
bool NearlyEqual(float a, float b);

}  // namespace perception
}  // namespace kx

#endif  // KX_CORE_PLANE_MANAGER_H_
