#ifndef KX_CORE_ANCHOR_MANAGER_H_
#define KX_CORE_ANCHOR_MANAGER_H_

// The application's anchors, tied to anchor nodes of the pose graph.
//
//   AnchorManager anchors(motion_tracking);          // the context must die first
//   auto anchor = anchors.AddAnchor(session_T_anchor, frame_timestamp_ns);
//   std::vector<RefPtr<Anchor>> changed = anchors.UpdateAnchors(tracking);   // once per frame
//
// Each anchor keeps its pose relative to its node; when a new world node is announced the pose
// is recomputed from the node's. Anchors made under an odometry-run world node (kind 3) are
// stopped when tracking is lost; the others are paused. Poses are in the session's world frame,
// which is the graph's world frame turned -90 degrees about x.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "kx/core/c_api_objects.h"
#include "kx/core/ref_counted.h"
#include "kx/perception/motion_tracking_interface.h"
#include "util/task/statusor.h"

namespace kx {
namespace perception {

class AnchorManagerInterface {
 public:
  struct Anchor : KxAnchor_ {
    int64_t timestamp_ns = 0;
    KxPose_ node_T_anchor;
    pose_manager::AnchorNode* anchor_node = nullptr;  // owned by the pose manager
  };
  using AnchorRef = core::RefPtr<Anchor>;

  virtual ~AnchorManagerInterface() = default;
  virtual std::vector<AnchorRef> GetAllAnchors() = 0;
  virtual void RemoveAnchor(Anchor* anchor) = 0;
  virtual util::StatusOr<AnchorRef> AddAnchor(const KxPose_& pose, int64_t timestamp_ns) = 0;
  // The anchors whose state or pose changed, each once.
  virtual std::vector<AnchorRef> UpdateAnchors(bool tracking) = 0;
};

class AnchorManager : public AnchorManagerInterface {
 public:
  explicit AnchorManager(MotionTrackingInterface* motion_tracking_interface);
  ~AnchorManager() override;

  std::vector<AnchorRef> GetAllAnchors() override;
  // A repeated remove logs a warning and leaves the anchor stopped.
  void RemoveAnchor(Anchor* anchor) override;
  // KX_ERROR_NOT_TRACKING without a world node or while not tracking, or when the new node cannot
  // be related to the world node; the engine's error when it makes no node.
  util::StatusOr<AnchorRef> AddAnchor(const KxPose_& pose, int64_t timestamp_ns) override;
  std::vector<AnchorRef> UpdateAnchors(bool tracking) override;

 private:
  MotionTrackingInterface* const motion_tracking_interface_;
  absl::Mutex mutex_;
  std::unordered_map<Anchor*, AnchorRef> anchors_ ABSL_GUARDED_BY(mutex_);
  std::unordered_map<Anchor*, AnchorRef> transient_anchors_ ABSL_GUARDED_BY(mutex_);
  bool tracking_ ABSL_GUARDED_BY(mutex_) = false;
  const pose_manager::PoseNode* previous_world_node_ ABSL_GUARDED_BY(mutex_) = nullptr;
  const pose_manager::PoseNode* world_node_ ABSL_GUARDED_BY(mutex_) = nullptr;
};

}  // namespace perception
}  // namespace kx

#endif  // KX_CORE_ANCHOR_MANAGER_H_
