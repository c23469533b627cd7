#ifndef BASE_POSE_MANAGER_POSE_NODE_H_
#define BASE_POSE_MANAGER_POSE_NODE_H_

// Nodes of the pose graph, as far as their users outside the pose manager see them: a pose node
// stands for one coordinate frame and knows what kind of frame it is; an anchor node is fixed to
// the device pose of one instant. The pose manager owns every node; users hold plain pointers and
// ask the manager for poses.

#include <cstdint>

namespace pose_manager {

class PoseNode {
 public:
  enum Kind : int32_t {
    kEmpty = -1,
    kPersistentFrame = 1,
    kVioFrame = 3,  // the world node of one odometry run
    kDevicePose = 5,
  };

  explicit PoseNode(int32_t kind) : kind_(kind) {}
  virtual ~PoseNode() = default;

  int32_t kind() const { return kind_; }

 private:
  int32_t kind_;
};

class AnchorNode {
 public:
  virtual ~AnchorNode() = default;
};

}  // namespace pose_manager

#endif  // BASE_POSE_MANAGER_POSE_NODE_H_
