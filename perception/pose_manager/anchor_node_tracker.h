#ifndef PERCEPTION_POSE_MANAGER_ANCHOR_NODE_TRACKER_H_
#define PERCEPTION_POSE_MANAGER_ANCHOR_NODE_TRACKER_H_

// The owners of the pose graph's nodes.
//
// AnchorNodeTracker: one odometry-frame node per odometry run, one keyframe node per running
// odometry status, and the anchors. It ties an odometry frame to the map frame it localised
// against, and rewrites the keyframes' map edges from the mapping's corrected keyframe poses:
// keyframes the map no longer holds are discarded unless they carry anchors; those are
// re-expressed through the nearest matched keyframe of their run.
//
// PersistentFrameTracker: one node per map frame, keyed by map id and frame id, each linked to the
// mapping's current frame.
//
// Neither class locks: the pose manager serialises every call.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "absl/container/node_hash_map.h"
#include "base/engine_data/mapping_records.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/pose_manager/pose_node.h"

namespace pose_manager {

// One corrected keyframe pose of the mapping.
struct MapKeyframe {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  double timestamp_s = 0.0;  // the keyframe nodes' time base
  int32_t selected = 0;
  int32_t order_key = 0;
  geometry_toolbox::TypedTransformation<double> map_T_keyframe;
};
using MapKeyframeVector = std::vector<MapKeyframe, Eigen::aligned_allocator<MapKeyframe>>;

class AnchorNodeTracker {
 public:
  AnchorNodeTracker();
  // Anchors first, so that keyframe anchor counts drop before the keyframes go.
  virtual ~AnchorNodeTracker();
  AnchorNodeTracker(const AnchorNodeTracker&) = delete;
  AnchorNodeTracker& operator=(const AnchorNodeTracker&) = delete;

  // The tracker keeps ownership of the anchor.
  virtual AnchorNode* AddAnchorNode(KeyframeNode* keyframe_pose_node,
                                    const geometry_toolbox::TypedTransformation<double>& keyframe_T_anchor);
  // Fatal when the anchor is null or not held here.
  virtual void RemoveAnchorNode(AnchorNode* anchor_node);
  virtual PoseNode* AddVioNode();
  // A keyframe at state.timestamp + state.t_s with the odometry's pose as its edge to the newest
  // odometry-frame node (made first when there is none).
  virtual void AddKeyframe(const engine_data::VioStatus& status);
  // The newest odometry frame's one map edge, added or re-pointed.
  virtual void ConnectVioNodeToMap(const geometry_toolbox::TypedTransformation<double>& tarnel_T_vio,
                                   PoseNode* map_node);
  // Appends a map edge to the first keyframe at exactly this time; false when there is none.
  virtual bool AddMapEdgeAtTimestamp(double timestamp_s,
                                     const geometry_toolbox::TypedTransformation<double>& map_T_keyframe,
                                     PoseNode* map_node);
  // Map keyframes in increasing time. One without a keyframe node of its exact time is skipped
  // with a WARNING. Returns the number of keyframe nodes discarded.
  virtual size_t UpdateMapKeyframes(const MapKeyframeVector& map_keyframes, PoseNode* map_node);

  const std::deque<std::unique_ptr<KeyframeNode>>& keyframe_nodes() const { return keyframe_nodes_; }
  size_t num_anchors() const { return all_anchors_.size(); }
  size_t num_keyframe_nodes() const { return keyframe_nodes_.size(); }
  size_t num_vio_nodes() const { return vio_nodes_.size(); }

 private:
  std::vector<std::unique_ptr<PoseNode>> vio_nodes_;
  std::deque<std::unique_ptr<KeyframeNode>> keyframe_nodes_;
  std::vector<std::unique_ptr<AnchorNode>> all_anchors_;
};

class PersistentFrameTracker {
 public:
  struct FrameKey {
    generic::UniqueId map_id;
    int32_t frame_id;
    bool operator==(const FrameKey& other) const {
      return map_id == other.map_id && frame_id == other.frame_id;
    }
  };
  struct FrameKeyHash {
    size_t operator()(const FrameKey& key) const {
      return static_cast<size_t>(static_cast<int64_t>(key.frame_id)) ^
             (generic::UniqueIdHash()(key.map_id) << 8);
    }
  };

  PersistentFrameTracker();
  virtual ~PersistentFrameTracker();
  PersistentFrameTracker(const PersistentFrameTracker&) = delete;
  PersistentFrameTracker& operator=(const PersistentFrameTracker&) = delete;

  // Follows the state's map (a new map id makes its frame the current one) and links every frame
  // the state names to the current frame.
  virtual void Update(const engine_data::SparseMappingState& state);
  // Stable for the tracker's life.
  virtual PoseNode* GetOrCreateFrameNode(const generic::UniqueId& map_id, int32_t frame_id);
  // Null before the first map state.
  virtual PoseNode* current_frame_node() const { return current_frame_node_; }

 private:
  absl::node_hash_map<FrameKey, PoseNode, FrameKeyHash> frames_;
  generic::UniqueId current_map_id_;
  PoseNode* current_frame_node_ = nullptr;
};

}  // namespace pose_manager

#endif  // PERCEPTION_POSE_MANAGER_ANCHOR_NODE_TRACKER_H_
