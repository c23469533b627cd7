/*
 * Owns the nodes of the pose graph and keeps their edges in step with odometry and mapping.
 * AddVioNode opens an odometry run, AddKeyframe hangs keyframes on the newest run, and
 * UpdateMapKeyframes later thins those keyframes and corrects their map edges.
 * PersistentFrameTracker holds the map frames and links those a state lists to the current one.
 * Nodes are referred to by raw pointer, so they are stored where their addresses stay fixed, and
 * the order of removal matters.
 */
#include "perception/pose_manager/anchor_node_tracker.h"

#include <algorithm>

#include "base/logging/logging.h"

namespace pose_manager {

using geometry_toolbox::TypedTransformation;

AnchorNodeTracker::AnchorNodeTracker() = default;

// Keyframes go before the odometry nodes because each holds a raw pointer to one.
AnchorNodeTracker::~AnchorNodeTracker() {
  all_anchors_.clear();
  keyframe_nodes_.clear();
  vio_nodes_.clear();
}

AnchorNode* AnchorNodeTracker::AddAnchorNode(KeyframeNode* keyframe_pose_node,
                                             const TypedTransformation<double>& keyframe_T_anchor) {
  CHECK(keyframe_pose_node != nullptr) << "Passed Keyframe PoseNode pointer invalid";
  CHECK(!keyframe_nodes_.empty()) << "Did not receive any VIO state information yet";
  all_anchors_.push_back(std::make_unique<AnchorNode>(keyframe_pose_node, keyframe_T_anchor));
  // Stays valid while the vector grows, since the anchor itself is on the heap; it dangles once
  // RemoveAnchorNode or the destructor has destroyed the anchor.
  return all_anchors_.back().get();
}

void AnchorNodeTracker::RemoveAnchorNode(AnchorNode* anchor_node) {
  CHECK(anchor_node != nullptr) << "Passed AnchorNode pointer is invalid";
  auto it = std::find_if(all_anchors_.begin(), all_anchors_.end(),
                         [anchor_node](const std::unique_ptr<AnchorNode>& a) {
                           return a.get() == anchor_node;
                         });
  CHECK(it != all_anchors_.end()) << "Passed AnchorNode pointer not found";
  all_anchors_.erase(it);
}

PoseNode* AnchorNodeTracker::AddVioNode() {
  // From here on, new keyframes and ConnectVioNodeToMap use this node; earlier keyframes keep the
  // run they were made with.
  vio_nodes_.push_back(std::make_unique<PoseNode>(PoseNode::kVioFrame));
  return vio_nodes_.back().get();
}

void AnchorNodeTracker::AddKeyframe(const engine_data::VioStatus& status) {
  if (vio_nodes_.empty()) AddVioNode();
  // Keyframes must arrive in increasing time order, because UpdateMapKeyframes searches
  // keyframe_nodes_ by bisection.
  keyframe_nodes_.push_back(std::make_unique<KeyframeNode>(
      status.state.timestamp + status.state.t_s, vio_nodes_.back().get()));
  KeyframeNode* keyframe = keyframe_nodes_.back().get();
  keyframe->pose_node.AddEdge(
      TypedTransformation<double>(status.state.orientation, status.state.position),
      keyframe->vio_node);
}

void AnchorNodeTracker::ConnectVioNodeToMap(const TypedTransformation<double>& tarnel_T_vio,
                                            PoseNode* map_node) {
  CHECK(!vio_nodes_.empty()) << "No VIO node present to attach to";
  PoseNode* vio_node = vio_nodes_.back().get();
  CHECK(vio_node->NumEdges() < 2) << "Only support relocalizing against one map at a time";
  vio_node->SetLastEdge(tarnel_T_vio, map_node);
}

bool AnchorNodeTracker::AddMapEdgeAtTimestamp(double timestamp_s,
                                              const TypedTransformation<double>& map_T_keyframe,
                                              PoseNode* map_node) {
  for (const std::unique_ptr<KeyframeNode>& keyframe : keyframe_nodes_) {
    // Exact comparison, so the caller has to pass the very sum that AddKeyframe stored.
    if (keyframe->timestamp_s == timestamp_s) {
      keyframe->pose_node.AddEdge(map_T_keyframe, map_node);
      return true;
    }
  }
  return false;
}

// Walks nodes and map keyframes together in time order. Take nodes at 1 to 5 s in one run, an
// anchor on 3 and map keyframes at 2 and 5: node 1 is discarded and 2 matched; 3 is kept and
// relinked through 2, as 1 s is less than 2 s; 4 is discarded and 5 matched. The return value is
// 2. Nodes after the last match are left untouched.
size_t AnchorNodeTracker::UpdateMapKeyframes(const MapKeyframeVector& map_keyframes,
                                             PoseNode* map_node) {
  CHECK(!map_keyframes.empty()) << "Map keyframes are empty";
  CHECK(map_node) << "The passed map_node is not valid";
  CHECK(!vio_nodes_.empty()) << "No VIO node!";

  size_t num_discarded = 0;
  size_t r = 0;  // walk cursor
  size_t s = 0;  // start of the range to discard at the next anchored or matched keyframe
  // Discards [s, r); r then points where it pointed before, at its new index.
  auto discard_pending_range = [&]() {
    // Erasing invalidates deque iterators, which is why r and s are indices. The pointers in
    // previous_match and pending stay valid because matched and anchored nodes never fall in [s,
    // r).
    keyframe_nodes_.erase(keyframe_nodes_.begin() + s, keyframe_nodes_.begin() + r);
    num_discarded += r - s;
    r = s;
  };
  const KeyframeNode* previous_match = nullptr;
  const MapKeyframe* previous_map_keyframe = nullptr;
  std::vector<KeyframeNode*> pending;

  for (const MapKeyframe& map_keyframe : map_keyframes) {
    // The mapping lists the keyframes of every map it holds, some of which were never (or are no
    // longer) keyframe nodes here: such an entry changes nothing.
    auto match = std::lower_bound(keyframe_nodes_.begin() + r, keyframe_nodes_.end(),
                                  map_keyframe.timestamp_s,
                                  [](const std::unique_ptr<KeyframeNode>& k, double t) {
                                    return k->timestamp_s < t;
                                  });
    // Tested before the walk, which would otherwise mark nodes for discarding on the way to a time
    // that has no node. A repeated or earlier time also ends here, because the search starts at r,
    // past the last match.
    if (match == keyframe_nodes_.end() || (*match)->timestamp_s != map_keyframe.timestamp_s) {
      LOG(WARNING) << "No keyframe node at map keyframe time " << map_keyframe.timestamp_s
                   << " s; the map keyframe is skipped.";
      continue;
    }
    while (r < keyframe_nodes_.size() &&
           keyframe_nodes_[r]->timestamp_s < map_keyframe.timestamp_s) {
      KeyframeNode* keyframe = keyframe_nodes_[r].get();
      if (keyframe->num_anchors >= 1) {
        discard_pending_range();
        s = r + 1;
        // A tie waits for the next match, and so does a keyframe from another run than the
        // previous match.
        if (previous_match != nullptr &&
            keyframe->timestamp_s - previous_match->timestamp_s <
                map_keyframe.timestamp_s - keyframe->timestamp_s &&
            keyframe->vio_node == previous_match->vio_node) {
          KeyframeNode::RelinkMarginalizedKeyframe(
              *previous_match, previous_map_keyframe->map_T_keyframe, map_node, keyframe);
        } else {
          pending.push_back(keyframe);
        }
      }
      ++r;
    }
    CHECK(r < keyframe_nodes_.size() &&
          keyframe_nodes_[r]->timestamp_s == map_keyframe.timestamp_s)
        << "We didn't find a keyframe node for the passed in map keyframe";
    discard_pending_range();
    KeyframeNode* matched = keyframe_nodes_[r].get();
    previous_match = matched;
    previous_map_keyframe = &map_keyframe;
    s = r + 1;
    for (KeyframeNode* keyframe : pending) {
      // Relinking needs a shared odometry frame; a keyframe of another run keeps the edges it has.
      if (keyframe->vio_node == matched->vio_node) {
        KeyframeNode::RelinkMarginalizedKeyframe(*matched, map_keyframe.map_T_keyframe, map_node,
                                                 keyframe);
      }
    }
    pending.clear();
    // One edge per map frame: a later correction of the same frame replaces the earlier one.
    matched->pose_node.AddOrUpdateEdge(map_keyframe.map_T_keyframe, map_node);
    ++r;
  }
  return num_discarded;
}

PersistentFrameTracker::PersistentFrameTracker() = default;
PersistentFrameTracker::~PersistentFrameTracker() = default;

void PersistentFrameTracker::Update(const engine_data::SparseMappingState& state) {
  const int32_t frame_id = static_cast<int32_t>(state.map_revision);
  // Only a change of map id moves the current frame; a new revision of the same map does not.
  if (!current_map_id_.IsValid() || current_map_id_ != state.map_id) {
    current_map_id_ = state.map_id;
    current_frame_node_ = GetOrCreateFrameNode(state.map_id, frame_id);
  }
  for (const engine_data::SparseMappingState::MapTransformation& frame : state.map_transformations) {
    GetOrCreateFrameNode(frame.map_id, static_cast<int32_t>(frame.map_revision))
        ->AddOrUpdateEdge(frame.pose, current_frame_node_);
  }
}

PoseNode* PersistentFrameTracker::GetOrCreateFrameNode(const generic::UniqueId& map_id,
                                                       int32_t frame_id) {
  // try_emplace builds a node only for a new key, and node_hash_map keeps its address through
  // rehashing, which the edges and current_frame_node_ rely on.
  return &frames_.try_emplace(FrameKey{map_id, frame_id}, PoseNode::kPersistentFrame).first->second;
}

}  // namespace pose_manager
