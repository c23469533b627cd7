/*
 * Stands in for the perception engine in tests: it records interface calls by name and answers
 * them from scripted data, or passes them to a real pose manager or plane detection manager once
 * one is attached. Poses and planes switch to forwarding independently, and an attached manager
 * takes precedence over the script. A world node has to be announced before device poses can be
 * queried. mutex_ guards the script and the call log, each callback list has its own mutex, and
 * the input counters sit in a shared block with a third. Where locks nest, world_callbacks_mutex_
 * comes before mutex_, and mutex_ before the inputs' mutex.
 */
#include "kx/perception/testing/fake_motion_tracking.h"

#include <utility>

#include "base/logging/logging.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_detection_manager.h"

namespace kx {
namespace perception {
namespace testing {

// State the registered input functions reach through weak pointers, kept apart from the fake so
// that they can outlive it. It has its own mutex, so a sample does not need mutex_.
struct FakeMotionTracking::Inputs {
  std::mutex mutex;
  pose_manager::PoseManagerInterface* pose_manager = nullptr;
  int imu_samples = 0;
  int feature_sets = 0;
  int images = 0;
};

// An anchor node of the fake: its pose in the world frame, kept by the fake.
struct FakeMotionTracking::ScriptedAnchor {
  // keyframe must stay declared before node: members are built in declaration order, and node's
  // constructor is given keyframe's address.
  ScriptedAnchor(const Transformation& world_T_node)
      : keyframe(0.0, nullptr), node(&keyframe, Transformation()), world_T_node(world_T_node) {}
  pose_manager::KeyframeNode keyframe;
  pose_manager::AnchorNode node;
  Transformation world_T_node;
};

FakeMotionTracking::FakeMotionTracking() : inputs_(std::make_shared<Inputs>()) {}

// Defined here, where ScriptedAnchor is complete, because destroying the anchors' unique_ptrs
// needs the full type. Dropping inputs_ also turns the remaining input functions into no-ops.
FakeMotionTracking::~FakeMotionTracking() = default;

// Takes mutex_ itself, and std::mutex is not recursive, so callers log first and lock afterwards.
// Calls that go on to fail are therefore in the log too.
void FakeMotionTracking::Log(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

void FakeMotionTracking::ForwardPosesTo(pose_manager::PoseManagerInterface* pose_manager) {
  {
    // Both copies of the pointer change under their own locks. Samples are forwarded while the
    // inputs' mutex is held, so this waits for one in progress, and later samples see the new
    // pointer.
    std::lock_guard<std::mutex> lock(mutex_);
    pose_manager_ = pose_manager;
    std::lock_guard<std::mutex> inputs_lock(inputs_->mutex);
    inputs_->pose_manager = pose_manager;
  }
  // The pose manager's world nodes are announced as the engine would.
  if (pose_manager) {
    // Registered after mutex_ is released, since AnnounceWorldNode takes that mutex. The lambda
    // holds a bare this, so the pose manager must not invoke it once the fake is gone.
    pose_manager->SetWorldPoseNodeChangedCallback(
        [this](const pose_manager::PoseNode* node) { AnnounceWorldNode(node); });
  }
}

void FakeMotionTracking::ForwardPlanesTo(
    plane_detection_with_nodes::PlaneDetectionManager* plane_detection) {
  // Only later calls reach the manager; an enabled state set earlier is not replayed to it.
  std::lock_guard<std::mutex> lock(mutex_);
  plane_detection_ = plane_detection;
}

void FakeMotionTracking::SetDevicePose(int64_t timestamp_ns, const Transformation& world_T_device) {
  std::lock_guard<std::mutex> lock(mutex_);
  device_poses_[timestamp_ns] = world_T_device;
}

const pose_manager::PoseNode* FakeMotionTracking::AnnounceWorldNode(int32_t kind) {
  const pose_manager::PoseNode* node;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The fake keeps each node it makes, so pointers from earlier announcements stay valid after a
    // newer node replaces them.
    owned_nodes_.push_back(std::make_unique<pose_manager::PoseNode>(kind));
    node = owned_nodes_.back().get();
  }
  // Called outside the block above because the overload locks mutex_ again.
  AnnounceWorldNode(node);
  return node;
}

void FakeMotionTracking::AnnounceWorldNode(const pose_manager::PoseNode* node) {
  // As in the engine: the callback lock, and inside it the world-node update.
  std::lock_guard<std::mutex> callbacks_lock(world_callbacks_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    world_node_ = node;
  }
  // mutex_ is free again here, so a callback may query poses or create anchors, and it already
  // sees the new node as current.
  for (const auto& callback : world_callbacks_) callback(node);
}

// Affects scripted anchors only; with a pose manager attached, its own result decides. The same
// holds for FailAnchorPoses.
void FakeMotionTracking::FailAnchorNodeCreation(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_anchor_creation_ = fail;
}

void FakeMotionTracking::FailAnchorPoses(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_anchor_poses_ = fail;
}

void FakeMotionTracking::MoveAnchorNodes(const Transformation& T) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Multiplying on the left applies T in the world frame: under a pure translation of 1 along x,
  // an anchor at x = 2 moves to x = 3.
  for (auto& entry : anchors_) entry.second->world_T_node = T * entry.second->world_T_node;
}

void FakeMotionTracking::SetPlanes(std::optional<engine_data::EstimatedPlanes> planes) {
  std::lock_guard<std::mutex> lock(mutex_);
  planes_ = std::move(planes);
}

void FakeMotionTracking::EmitPointCloud(const std::shared_ptr<const engine_data::PointCloud>& cloud) {
  std::lock_guard<std::mutex> lock(cloud_callbacks_mutex_);
  for (const auto& callback : cloud_callbacks_) callback(cloud);
}

std::vector<std::string> FakeMotionTracking::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

int FakeMotionTracking::num_anchor_nodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(anchors_.size());
}

int FakeMotionTracking::num_imu_samples() const {
  std::lock_guard<std::mutex> lock(inputs_->mutex);
  return inputs_->imu_samples;
}

std::map<int64_t, bool> FakeMotionTracking::plane_anchor_marks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plane_marks_;
}

MotionTrackingInterface::ImuInput FakeMotionTracking::RegisterImuInput() {
  Log("RegisterImuInput");
  std::weak_ptr<Inputs> weak = inputs_;
  return [weak](const engine_data::ImuMeasurement& sample) {
    // The locked pointer keeps the counters alive until this call ends, even if the fake is
    // destroyed meanwhile.
    auto inputs = weak.lock();
    if (!inputs) return;
    std::lock_guard<std::mutex> lock(inputs->mutex);
    ++inputs->imu_samples;
    if (inputs->pose_manager) inputs->pose_manager->OnImuMeasurement(sample);
  };
}

MotionTrackingInterface::FeaturesInput FakeMotionTracking::RegisterFeaturesInput() {
  Log("RegisterFeaturesInput");
  std::weak_ptr<Inputs> weak = inputs_;
  return [weak](const std::shared_ptr<const engine_data::FeatureMeasurements>&) {
    if (auto inputs = weak.lock()) {
      std::lock_guard<std::mutex> lock(inputs->mutex);
      ++inputs->feature_sets;
    }
  };
}

MotionTrackingInterface::ImagesInput FakeMotionTracking::RegisterImagesInput() {
  Log("RegisterImagesInput");
  std::weak_ptr<Inputs> weak = inputs_;
  return [weak](const std::shared_ptr<const engine_data::Image2>&) {
    if (auto inputs = weak.lock()) {
      std::lock_guard<std::mutex> lock(inputs->mutex);
      ++inputs->images;
    }
  };
}

// The callback is dropped, so a test can observe only that it was set.
void FakeMotionTracking::SetSchedulerActiveCallback(std::function<void()>) {
  Log("SetSchedulerActiveCallback");
}
void FakeMotionTracking::SetSchedulerIdleCallback(std::function<void()>) {
  Log("SetSchedulerIdleCallback");
}
void FakeMotionTracking::ClearSchedulerActiveCallback() { Log("ClearSchedulerActiveCallback"); }
void FakeMotionTracking::ClearSchedulerIdleCallback() { Log("ClearSchedulerIdleCallback"); }

util::Status FakeMotionTracking::GetDevicePose(int64_t timestamp_ns, Transformation* G_T_I) {
  CHECK(G_T_I != nullptr);
  Log("GetDevicePose");
  std::lock_guard<std::mutex> lock(mutex_);
  if (world_node_ == nullptr || world_node_->kind() == pose_manager::PoseNode::kEmpty) {
    return util::UnavailableError("World node not available. Could not query pose.");
  }
  if (pose_manager_) {
    // The pose manager takes seconds: 1500000000 ns becomes 1.5. mutex_ stays held during the
    // call, so the manager must not announce a world node from inside it.
    if (!pose_manager_->GetDevicePose(world_node_, G_T_I, timestamp_ns * 1e-9)) {
      return util::UnavailableError("Could not get pose.");
    }
    return util::OkStatus();
  }
  // Scripted poses match on the exact timestamp, without interpolation: a pose set for 100 is not
  // found at 101.
  auto it = device_poses_.find(timestamp_ns);
  if (it == device_poses_.end()) return util::UnavailableError("Could not get pose.");
  *G_T_I = it->second;
  return util::OkStatus();
}

util::StatusOr<pose_manager::AnchorNode*> FakeMotionTracking::CreateAnchorNode(
    int64_t timestamp_ns) {
  Log("CreateAnchorNode");
  std::lock_guard<std::mutex> lock(mutex_);
  pose_manager::AnchorNode* node = nullptr;
  if (pose_manager_) {
    node = pose_manager_->CreateAnchorNode(timestamp_ns * 1e-9);
  } else if (!fail_anchor_creation_) {
    auto it = device_poses_.find(timestamp_ns);
    // A timestamp with no scripted pose still yields an anchor, at a default-constructed
    // Transformation; only the failure switch makes creation fail.
    auto anchor = std::make_unique<ScriptedAnchor>(
        it == device_poses_.end() ? Transformation() : it->second);
    // The node's address serves as both handle and map key. Moving the unique_ptr leaves the
    // object where it is, so the address stays valid until RemoveAnchorNode.
    node = &anchor->node;
    anchors_[node] = std::move(anchor);
  }
  if (node == nullptr) return util::UnavailableError("Could not create AnchorNode.");
  return node;
}

util::StatusOr<MotionTrackingInterface::Transformation> FakeMotionTracking::GetAnchorPose(
    const pose_manager::AnchorNode* target, const pose_manager::PoseNode* base) {
  Log("GetAnchorPose");
  std::lock_guard<std::mutex> lock(mutex_);
  Transformation base_T_target;
  if (pose_manager_) {
    if (!pose_manager_->GetAnchorPose(target, base, &base_T_target)) {
      return util::UnavailableError("Could not get pose.");
    }
    return base_T_target;
  }
  CHECK(target);
  CHECK(base);
  // target is used only as a key and not dereferenced, so a node already removed from the map
  // gives UNAVAILABLE.
  auto it = anchors_.find(target);
  // Scripted nodes are expressed in whatever world node is current.
  if (fail_anchor_poses_ || it == anchors_.end()) {
    return util::UnavailableError("Could not get pose.");
  }
  return it->second->world_T_node;
}

void FakeMotionTracking::RemoveAnchorNode(const pose_manager::AnchorNode* anchor) {
  Log("RemoveAnchorNode");
  std::lock_guard<std::mutex> lock(mutex_);
  if (pose_manager_) {
    pose_manager_->RemoveAnchorNode(const_cast<pose_manager::AnchorNode*>(anchor));
    return;
  }
  // Destroys the node, so the caller's pointer dangles afterwards. An unknown pointer erases
  // nothing.
  anchors_.erase(anchor);
}

void FakeMotionTracking::AddWorldPoseNodeChangedCallback(WorldPoseNodeChangedCallback callback) {
  Log("AddWorldPoseNodeChangedCallback");
  std::lock_guard<std::mutex> lock(world_callbacks_mutex_);
  world_callbacks_.push_back(std::move(callback));
}

void FakeMotionTracking::AddPointCloudCallback(PointCloudCallback callback) {
  Log("AddPointCloudCallback");
  std::lock_guard<std::mutex> lock(cloud_callbacks_mutex_);
  cloud_callbacks_.push_back(std::move(callback));
}

util::StatusOr<engine_data::EstimatedPlanes> FakeMotionTracking::GetPlanes() {
  Log("GetPlanes");
  std::lock_guard<std::mutex> lock(mutex_);
  engine_data::EstimatedPlanes planes;
  if (plane_detection_) {
    if (!plane_detection_->GetPlanes(&planes)) return util::InternalError("Could not get planes.");
    return planes;
  }
  // Scripted planes do not depend on the enabled flag; a test gets this error by setting no
  // planes.
  if (!planes_) return util::InternalError("Could not get planes.");
  return *planes_;
}

void FakeMotionTracking::SetPlaneDetectionEnabled(bool enabled) {
  Log("SetPlaneDetectionEnabled");
  std::lock_guard<std::mutex> lock(mutex_);
  plane_detection_enabled_ = enabled;
  if (plane_detection_) {
    if (enabled) {
      plane_detection_->EnablePlaneDetection();
    } else {
      plane_detection_->DisablePlaneDetection();
    }
  }
}

util::Status FakeMotionTracking::SetPlaneAnchorAttached(int64_t plane_id, bool attached) {
  Log("SetPlaneAnchorAttached");
  std::lock_guard<std::mutex> lock(mutex_);
  bool known = false;
  if (plane_detection_) {
    known = plane_detection_->SetPlaneHasAnchor(plane_id, attached);
  } else if (planes_) {
    for (const auto& plane : planes_->planes) known = known || plane.plane_id == plane_id;
    // Keeps the last value per plane: attaching and then detaching plane 7 leaves 7 mapped to
    // false, while an unknown identifier adds no entry.
    if (known) plane_marks_[plane_id] = attached;
  }
  if (!known) return util::InternalError("Can't attach anchor.");
  return util::OkStatus();
}

void FakeMotionTracking::ResetScheduledQueues() { Log("ResetScheduledQueues"); }
// Returns at once, as the fake has no scheduler to wait for.
void FakeMotionTracking::WaitUntilIdle() { Log("WaitUntilIdle"); }
void FakeMotionTracking::ResetVio() { Log("ResetVio"); }

}  // namespace testing
}  // namespace perception
}  // namespace kx
