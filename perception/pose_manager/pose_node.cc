/*
 * Finds the pose of one coordinate frame in another by walking directed edges and multiplying
 * their transformations. Edges change under a node's exclusive lock and are searched under its
 * shared lock, so queries may run while the graph changes. Relinking runs the search twice and
 * stores the result as a map edge. Anchors search from their keyframe and append a fixed offset,
 * so a changed keyframe edge shows in their next query.
 */
#include "perception/pose_manager/pose_node.h"

#include <mutex>

#include "base/logging/logging.h"

namespace pose_manager {

using geometry_toolbox::TypedTransformation;

namespace {
// Enough for the longest path of the system's graphs (device, keyframe, odometry frame, map frame,
// current map frame) with room to spare; there is no visited set, so this also ends cycles.
constexpr int kMaxExpansions = 5;
}  // namespace

PoseNode::PoseNode(const PoseNode& other) : kind_(other.kind_) {
  if (&other == this) return;
  std::shared_lock<std::shared_mutex> lock(other.mutex_);
  edges_ = other.edges_;
}

PoseNode& PoseNode::operator=(const PoseNode& other) {
  // Tested before locking, because one thread may not lock the same shared_mutex twice.
  if (&other == this) return *this;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  std::shared_lock<std::shared_mutex> other_lock(other.mutex_);
  kind_ = other.kind_;
  edges_ = other.edges_;
  return *this;
}

bool PoseNode::GetPoseRelativeTo(const PoseNode& base, TypedTransformation<double>* base_T_node) const {
  CHECK(base_T_node);
  if (&base == this) {
    *base_T_node = TypedTransformation<double>();
    return true;
  }
  // Entries hold a reached node and this node's pose in its frame.
  EdgeVector queue;
  {
    // Released before the search moves on: a neighbour's edge may lead back here, and expanding
    // this node again locks the same mutex.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const Edge& edge : edges_) {
      if (edge.target == &base) {
        *base_T_node = edge.target_T_node;
        return true;
      }
      queue.push_back(edge);
    }
  }
  size_t front = 0;
  // The limit counts expanded nodes, not depth. With six edges on this node, the sixth neighbour
  // is still compared with the base, but its own edges are not followed.
  for (int expansion = 0; expansion < kMaxExpansions && front < queue.size(); ++expansion) {
    const PoseNode* node = queue[front].target;
    // A copy, since push_back below may reallocate the queue and leave a reference dangling.
    const TypedTransformation<double> node_T_this = queue[front].target_T_node;
    std::shared_lock<std::shared_mutex> lock(node->mutex_);
    for (const Edge& edge : node->edges_) {
      // As shifts along one axis, a device at 0.1 in its keyframe and that keyframe at 5 in the
      // odometry frame give 5.1.
      const TypedTransformation<double> target_T_this = edge.target_T_node * node_T_this;
      if (edge.target == &base) {
        *base_T_node = target_T_this;
        return true;
      }
      queue.push_back(Edge{target_T_this, edge.target});
    }
    ++front;
  }
  return false;
}

int PoseNode::NumEdges() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return static_cast<int>(edges_.size());
}

void PoseNode::AddEdge(const TypedTransformation<double>& target_T_node, PoseNode* target) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  edges_.push_back(Edge{target_T_node, target});
}

void PoseNode::AddOrUpdateEdge(const TypedTransformation<double>& target_T_node,
                               PoseNode* target) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  for (Edge& edge : edges_) {
    // The search also takes a node's first edge to the base, so the edge replaced here is the one
    // it finds.
    if (edge.target == target) {
      edge.target_T_node = target_T_node;
      return;
    }
  }
  edges_.push_back(Edge{target_T_node, target});
}

void PoseNode::SetLastEdge(const TypedTransformation<double>& target_T_node, PoseNode* target) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  if (edges_.empty()) {
    edges_.push_back(Edge{target_T_node, target});
    return;
  }
  edges_.back() = Edge{target_T_node, target};
}

PoseNode::EdgeVector PoseNode::edges() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return edges_;
}

void KeyframeNode::RelinkMarginalizedKeyframe(
    const KeyframeNode& closest_non_marginalized_keyframe,
    const TypedTransformation<double>& map_T_closest, PoseNode* map_node,
    KeyframeNode* marginalized_keyframe) {
  CHECK(closest_non_marginalized_keyframe.vio_node);
  CHECK(map_node);
  CHECK(marginalized_keyframe);
  TypedTransformation<double> vio_T_marginalized_keyframe, vio_T_non_marginalized_keyframe;
  CHECK(marginalized_keyframe->pose_node.GetPoseRelativeTo(
      *closest_non_marginalized_keyframe.vio_node, &vio_T_marginalized_keyframe));
  CHECK(closest_non_marginalized_keyframe.pose_node.GetPoseRelativeTo(
      *closest_non_marginalized_keyframe.vio_node, &vio_T_non_marginalized_keyframe));
  // As shifts along one axis: the closest keyframe at 6 in the map and 5 in the odometry frame,
  // and the marginalised one at 3 in the odometry frame, give 6 - 5 + 3 = 4, so the two stay 2
  // apart.
  marginalized_keyframe->pose_node.AddOrUpdateEdge(
      map_T_closest * vio_T_non_marginalized_keyframe.Inverse() * vio_T_marginalized_keyframe,
      map_node);
}

AnchorNode::AnchorNode(KeyframeNode* keyframe_pose_node,
                       const TypedTransformation<double>& keyframe_T_anchor)
    : keyframe_(CHECK_NOTNULL(keyframe_pose_node)), keyframe_T_anchor_(keyframe_T_anchor) {
  ++keyframe_->num_anchors;
}

// Undoes the constructor's increment through the stored pointer, so the keyframe must outlive its
// anchors.
AnchorNode::~AnchorNode() { --keyframe_->num_anchors; }

bool AnchorNode::GetPoseRelativeTo(const PoseNode& base,
                                   TypedTransformation<double>* base_node_T_anchor_node) const {
  CHECK(base_node_T_anchor_node);
  TypedTransformation<double> base_T_keyframe;
  if (!keyframe_->pose_node.GetPoseRelativeTo(base, &base_T_keyframe)) return false;
  *base_node_T_anchor_node = base_T_keyframe * keyframe_T_anchor_;
  return true;
}

}  // namespace pose_manager
