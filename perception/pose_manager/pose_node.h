#ifndef PERCEPTION_POSE_MANAGER_POSE_NODE_H_
#define PERCEPTION_POSE_MANAGER_POSE_NODE_H_

// Nodes of the pose graph. A pose node stands for one coordinate frame (an odometry run's frame, a
// map frame, the device at one instant); its directed edges place it in the frames of its
// neighbours. An anchor hangs off a keyframe node with a fixed offset, so it follows every map
// correction of that keyframe.
//
//   pose_manager::PoseNode device(pose_manager::PoseNode::kDevicePose);
//   device.AddEdge(keyframe_T_device, &keyframe->pose_node);
//   geometry_toolbox::TypedTransformation<double> vio_T_device;
//   if (device.GetPoseRelativeTo(vio_node, &vio_T_device)) ...
//
// The owners (the trackers and the pose manager) create and destroy nodes; everyone else holds
// plain pointers. A node never owns its neighbours: every target outlives the edges naming it.

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/geometry_toolbox/typed_transformation.h"

namespace pose_manager {

class PoseNode {
 public:
  enum Kind : int32_t {
    kEmpty = -1,
    kPersistentFrame = 1,
    kVioFrame = 3,  // the world node of one odometry run
    kDevicePose = 5,
  };

  struct Edge {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    geometry_toolbox::TypedTransformation<double> target_T_node;
    PoseNode* target;
  };
  using EdgeVector = std::vector<Edge, Eigen::aligned_allocator<Edge>>;

  explicit PoseNode(int32_t kind) : kind_(kind) {}
  virtual ~PoseNode() = default;
  // A fresh mutex; kind and edges copied (the source's edges under its shared lock).
  PoseNode(const PoseNode& other);
  PoseNode& operator=(const PoseNode& other);

  // base_T_node by a breadth-first search of at most five expansions after this node's own edges,
  // composing the transformations along the first path found. False, output untouched, when the
  // base is not reached. Holds at most one node's lock at a time.
  virtual bool GetPoseRelativeTo(const PoseNode& base,
                                 geometry_toolbox::TypedTransformation<double>* base_T_node) const;

  virtual int32_t kind() const { return kind_; }

  int NumEdges() const;
  // Appends, without a duplicate test.
  void AddEdge(const geometry_toolbox::TypedTransformation<double>& target_T_node,
               PoseNode* target);
  // The first edge to `target` gets the transformation; appends when there is none.
  void AddOrUpdateEdge(const geometry_toolbox::TypedTransformation<double>& target_T_node,
                       PoseNode* target);
  // Re-points the last edge; appends when there is none.
  void SetLastEdge(const geometry_toolbox::TypedTransformation<double>& target_T_node,
                   PoseNode* target);
  // A copy of the edge list.
  EdgeVector edges() const;

 private:
  int32_t kind_;
  // Shared for searches and copies from the node, exclusive for edge changes. A plain pthread
  // lock, which ThreadSanitizer follows.
  mutable std::shared_mutex mutex_;
  EdgeVector edges_;
};

// The device at one keyframe instant of the odometry. `pose_node` is the first member so that the
// record stands wherever a node is expected.
struct KeyframeNode {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  KeyframeNode(double timestamp_s, PoseNode* vio_node)
      : pose_node(PoseNode::kDevicePose), timestamp_s(timestamp_s), vio_node(vio_node) {}

  // Gives a keyframe the mapping has marginalised a map edge through a matched keyframe of the
  // same run (map pose map_T_closest): it keeps its odometry offset to that keyframe and takes
  // over its correction. An existing edge to `map_node` is replaced.
  static void RelinkMarginalizedKeyframe(
      const KeyframeNode& closest_non_marginalized_keyframe,
      const geometry_toolbox::TypedTransformation<double>& map_T_closest, PoseNode* map_node,
      KeyframeNode* marginalized_keyframe);

  PoseNode pose_node;
  const double timestamp_s;  // odometry timestamp plus its camera-IMU time offset
  PoseNode* const vio_node;  // not owned
  int32_t num_anchors = 0;   // changed only under the pose manager's lock
};

class AnchorNode {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  AnchorNode(KeyframeNode* keyframe_pose_node,
             const geometry_toolbox::TypedTransformation<double>& keyframe_T_anchor);
  virtual ~AnchorNode();
  AnchorNode(const AnchorNode&) = delete;
  AnchorNode& operator=(const AnchorNode&) = delete;

  // base_T_anchor through the keyframe; false, output untouched, when the base is not reached.
  virtual bool GetPoseRelativeTo(const PoseNode& base,
                                 geometry_toolbox::TypedTransformation<double>* base_T_anchor) const;

  KeyframeNode* keyframe() const { return keyframe_; }
  const geometry_toolbox::TypedTransformation<double>& keyframe_T_anchor() const {
    return keyframe_T_anchor_;
  }

 private:
  KeyframeNode* const keyframe_;
  const geometry_toolbox::TypedTransformation<double> keyframe_T_anchor_;
};

}  // namespace pose_manager

#endif  // PERCEPTION_POSE_MANAGER_POSE_NODE_H_
