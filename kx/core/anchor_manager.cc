/*
 * Ties anchors to pose-graph nodes and recomputes their session poses when the world node changes.
 * AddAnchor stores the anchor's offset from a node of its own; UpdateAnchors later combines that
 * offset with the node's pose in the current world node. The world-node callback just records the
 * node, so poses and states follow at the next UpdateAnchors call, which returns the anchors it
 * changed. One mutex guards the anchor maps, tracking_ and both node pointers. Anchors created on
 * a VIO-frame node are also transient until a persistent node takes over.
 */
#include "kx/core/anchor_manager.h"

#include <unordered_set>
#include <utility>

#include "base/logging/logging.h"
#include "kx/core/kx_c_api.h"
#include "kx/core/kx_status.h"
#include "kx/core/pose_conversions.h"

namespace kx {
namespace perception {
namespace {

// Index 3 is the w component, fixed at the cosine of 45 degrees, so only a sine of plus or minus
// 0.70710677 gives a unit quaternion: a quarter turn either way.
KxPose_ RotationAboutX(float half_angle_sine) {
  KxPose_ pose;
  pose.quaternion[0] = half_angle_sine;
  pose.quaternion[3] = 0.70710677f;
  return pose;
}

const util::ErrorSpace* KxSpaceFactory() { return KxStatusErrorSpace(); }
const bool kKxSpaceRegistered = util::RegisterErrorSpaceFactory(&KxSpaceFactory);

// Session world into graph world, and back.
const KxPose_ kGraphTSession = RotationAboutX(0.70710677f);
const KxPose_ kSessionTGraph = RotationAboutX(-0.70710677f);

KxPose_ Compose(const KxPose_& a, const KxPose_& b) {
  KxPose_ out;
  core::ComposePoses(a, b, &out);
  return out;
}

// Collects changed anchors, each once, in the order first reported.
class Report {
 public:
  void Add(const AnchorManagerInterface::AnchorRef& anchor) {
    // list_ keeps a reference to each anchor, so an address in seen_ cannot be reused by another
    // one meanwhile.
    if (seen_.insert(anchor.get()).second) list_.push_back(anchor);
  }
  std::vector<AnchorManagerInterface::AnchorRef> Take() { return std::move(list_); }

 private:
  std::unordered_set<const AnchorManagerInterface::Anchor*> seen_;
  std::vector<AnchorManagerInterface::AnchorRef> list_;
};

}  // namespace

AnchorManager::AnchorManager(MotionTrackingInterface* motion_tracking_interface)
    : motion_tracking_interface_(motion_tracking_interface) {
  CHECK(motion_tracking_interface_ != nullptr);
  anchors_.max_load_factor(1.0f);
  transient_anchors_.max_load_factor(1.0f);
  motion_tracking_interface_->AddWorldPoseNodeChangedCallback(
      [this](const pose_manager::PoseNode* node) {
        absl::MutexLock lock(&mutex_);
        previous_world_node_ = world_node_;
        world_node_ = node;
      });
}

AnchorManager::~AnchorManager() = default;

std::vector<AnchorManagerInterface::AnchorRef> AnchorManager::GetAllAnchors() {
  absl::ReaderMutexLock lock(&mutex_);
  std::vector<AnchorRef> out;
  out.reserve(anchors_.size());
  for (const auto& entry : anchors_) out.push_back(entry.second);
  return out;
}

void AnchorManager::RemoveAnchor(Anchor* anchor) {
  // Erasing the map entries may drop the last other reference, yet the state is written
  // afterwards. Declared before the lock, so it is released after the mutex.
  const AnchorRef hold(anchor);
  absl::MutexLock lock(&mutex_);
  auto it = anchors_.find(anchor);
  if (it != anchors_.end()) {
    anchors_.erase(it);
    motion_tracking_interface_->RemoveAnchorNode(anchor->anchor_node);
  } else {
    LOG(WARNING) << "Remove/detach called on an anchor that was already "
                 << "removed/detached.";
  }
  transient_anchors_.erase(anchor);
  anchor->tracking_state = KX_TRACKING_STATE_STOPPED;
}

util::StatusOr<AnchorManagerInterface::AnchorRef> AnchorManager::AddAnchor(const KxPose_& pose,
                                                                           int64_t timestamp_ns) {
  absl::MutexLock lock(&mutex_);
  if (world_node_ == nullptr || !tracking_) {
    return util::Status(MakeStatusError(KX_ERROR_NOT_TRACKING, UTIL_LOC,
                                        "Cannot add anchor, while not tracking."));
  }
  AnchorRef anchor = core::MakeRefCounted<Anchor>();
  auto node = motion_tracking_interface_->CreateAnchorNode(timestamp_ns);
  if (!node.ok()) return node.status();
  anchor->anchor_node = node.ValueOrDie();
  auto world_T_node = motion_tracking_interface_->GetAnchorPose(anchor->anchor_node, world_node_);
  if (!world_T_node.ok()) {
    // The node would otherwise stay in the pose graph with nothing referring to it.
    motion_tracking_interface_->RemoveAnchorNode(anchor->anchor_node);
    return util::Status(MakeStatusError(KX_ERROR_NOT_TRACKING, UTIL_LOC,
                                        "Cannot relate anchor to world node."));
  }
  anchor->tracking_state = KX_TRACKING_STATE_TRACKING;
  anchor->pose = pose;
  anchor->timestamp_ns = timestamp_ns;
  KxPose_ node_T_world;
  core::InvertPose(core::PoseFromTransformation(world_T_node.ValueOrDie()), &node_T_world);
  // Read from the right: session pose into the graph world, then into the node's frame.
  // UpdateAnchors applies the inverse steps, so an unmoved node gives back the same pose.
  anchor->node_T_anchor = Compose(Compose(node_T_world, kGraphTSession), pose);
  anchors_.emplace(anchor.get(), anchor);
  // Listed in both maps: a loss of tracking stops these anchors instead of pausing them.
  if (world_node_->kind() == pose_manager::PoseNode::kVioFrame) {
    transient_anchors_.emplace(anchor.get(), anchor);
  }
  return anchor;
}

std::vector<AnchorManagerInterface::AnchorRef> AnchorManager::UpdateAnchors(bool tracking) {
  absl::MutexLock lock(&mutex_);
  // This and the two comparisons below need the old values, so they come before the fields are
  // overwritten.
  const bool switched_to_persistent =
      previous_world_node_ != nullptr && world_node_ != nullptr &&
      previous_world_node_->kind() != pose_manager::PoseNode::kPersistentFrame &&
      world_node_->kind() == pose_manager::PoseNode::kPersistentFrame;
  const bool lost = tracking_ && !tracking;
  tracking_ = tracking;
  const bool world_node_changed = previous_world_node_ != world_node_;
  // Marks the change as handled; without a new callback the next call skips the pose loop.
  previous_world_node_ = world_node_;

  Report report;
  if (world_node_changed) {
    // Happens before the loss is handled, so a loss in this same call pauses these anchors rather
    // than stopping them.
    if (switched_to_persistent) transient_anchors_.clear();
    for (const auto& entry : anchors_) {
      Anchor* anchor = entry.first;
      auto world_T_node =
          motion_tracking_interface_->GetAnchorPose(anchor->anchor_node, world_node_);
      if (!world_T_node.ok()) {
        // An anchor that is already paused has not changed and is not reported again.
        if (anchor->tracking_state != KX_TRACKING_STATE_TRACKING) continue;
        anchor->tracking_state = KX_TRACKING_STATE_PAUSED;
        report.Add(entry.second);
        continue;
      }
      anchor->pose = Compose(
          Compose(kSessionTGraph, core::PoseFromTransformation(world_T_node.ValueOrDie())),
          anchor->node_T_anchor);
      // Without tracking the pose is still refreshed, but the state is left alone.
      if (tracking) anchor->tracking_state = KX_TRACKING_STATE_TRACKING;
      report.Add(entry.second);
    }
  }
  if (lost) {
    for (const auto& entry : transient_anchors_) {
      Anchor* anchor = entry.first;
      // Removed here so that the loop below does not turn a stopped anchor into a paused one. The
      // transient entry still holds a reference, which keeps `anchor` valid.
      anchors_.erase(anchor);
      anchor->tracking_state = KX_TRACKING_STATE_STOPPED;
      motion_tracking_interface_->RemoveAnchorNode(anchor->anchor_node);
      report.Add(entry.second);
    }
    transient_anchors_.clear();
    for (const auto& entry : anchors_) {
      if (entry.first->tracking_state == KX_TRACKING_STATE_PAUSED) continue;
      entry.first->tracking_state = KX_TRACKING_STATE_PAUSED;
      // An anchor already reported for its new pose is not listed twice, because Report filters
      // it.
      report.Add(entry.second);
    }
  }
  return report.Take();
}

}  // namespace perception
}  // namespace kx
