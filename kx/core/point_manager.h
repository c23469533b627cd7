#ifndef KX_CORE_POINT_MANAGER_H_
#define KX_CORE_POINT_MANAGER_H_

// The session's point trackables: single oriented points that ride on their first anchor.
//
//   PointManager points;
//   RefPtr<KxPoint_> point = points.CreatePoint(world_T_point);   // reported by the next update
//   points.AttachAnchor(point, anchor);                           // the point now follows it
//   std::vector<RefPtr<KxTrackable_>> changed;
//   points.GetUpdatedPoints(&changed);                            // once per frame
//
// A point takes its first anchor's tracking state and moves with it, keeping the offset it had
// when that anchor became its first. A point without anchors at an update is reported stopped
// once and forgotten. Stopped anchors are detached at the update.

#include <unordered_set>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "kx/core/c_api_objects.h"
#include "kx/core/ref_counted.h"

namespace kx {
namespace core {

class PointManagerInterface {
 public:
  using PointRef = RefPtr<KxPoint_>;
  using AnchorRef = RefPtr<KxAnchor_>;
  using TrackableRef = RefPtr<KxTrackable_>;

  virtual ~PointManagerInterface() = default;
  virtual PointRef CreatePoint(const KxPose_& pose) = 0;
  virtual void AttachAnchor(const PointRef& point, const AnchorRef& anchor) = 0;
  virtual void DetachAnchor(const PointRef& point, const AnchorRef& anchor) = 0;
  // Appends.
  virtual void GetAllPoints(std::vector<TrackableRef>* out) = 0;
  // Appends the points that changed since the previous call.
  virtual void GetUpdatedPoints(std::vector<TrackableRef>* out) = 0;
};

class PointManager : public PointManagerInterface {
 public:
  struct Point : KxPoint_ {
    KxPose_ anchor_T_point;  // meaningful while the point has an anchor
  };

  PointManager() { new_points_.max_load_factor(1.0f); }
  // Detaches every anchor first: a point and its anchors refer to each other.
  ~PointManager() override;

  PointRef CreatePoint(const KxPose_& pose) override;
  void AttachAnchor(const PointRef& point, const AnchorRef& anchor) override;
  // An anchor the point does not hold is left alone.
  void DetachAnchor(const PointRef& point, const AnchorRef& anchor) override;
  void GetAllPoints(std::vector<TrackableRef>* out) override;
  void GetUpdatedPoints(std::vector<TrackableRef>* out) override;

 private:
  struct Hash {
    size_t operator()(const RefPtr<Point>& p) const { return std::hash<Point*>()(p.get()); }
  };

  absl::Mutex mutex_;
  std::vector<RefPtr<Point>> points_ ABSL_GUARDED_BY(mutex_);
  std::unordered_set<RefPtr<Point>, Hash> new_points_ ABSL_GUARDED_BY(mutex_);
};

// Empties `out` (last entry first), then appends every trackable of `source` of this type, in
// order; KX_TRACKABLE_BASE_TRACKABLE takes them all.
void FilterTrackablesByType(KxTrackableType type, const std::vector<RefPtr<KxTrackable_>>& source,
                            std::vector<RefPtr<KxTrackable_>>* out);

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_POINT_MANAGER_H_
