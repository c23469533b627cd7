#include "perception/pose_manager/pose_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace pose_manager {

using geometry_toolbox::TypedTransformation;

namespace {

constexpr double kQueryWindowSeconds = 1.0;
// A frame goes out a few milliseconds after its instant and is queried at once, while the IMU
// sample at or after that instant may still be on its way: a 100 Hz sensor's next sample comes up
// to 10 ms later, and a sensor stack may deliver its samples late. Up to this far past the newest
// sample the pose is the forward integration carried on with that sample's rates: the
// camera-to-IMU lag the odometry's own synchronisation allows (twice its 10 ms time-sync buffer),
// well short of a hole in the stream.
constexpr double kMaxQueryAheadSeconds = 0.02;
// The mapping's marker of keyframes to use, and of states whose keyframes carry new map poses.
constexpr int32_t kSelected = 1;
constexpr int32_t kMapKeyframesUpdated = 2;

bool CarriesMapTransformation(int32_t localization_status) {
  return localization_status == 2 || localization_status == 3;
}

// The newest keyframe's pose in the world, to measure how far an event moves what is reported.
bool NewestKeyframeInWorld(const AnchorNodeTracker& tracker, const PoseNode* world,
                           double* timestamp_s, TypedTransformation<double>* world_T_keyframe) {
  if (world == nullptr || tracker.keyframe_nodes().empty()) return false;
  const KeyframeNode& keyframe = *tracker.keyframe_nodes().back();
  *timestamp_s = keyframe.timestamp_s;
  return keyframe.pose_node.GetPoseRelativeTo(*world, world_T_keyframe);
}

void LogWorldMove(const char* source, double timestamp_s, const TypedTransformation<double>& before,
                  const TypedTransformation<double>& after) {
  const double position_m = (after.translation() - before.translation()).norm();
  const Eigen::Vector4d q = geometry_toolbox::QuaternionMultiplication(
      after.quaternion(), geometry_toolbox::QuaternionInverse(before.quaternion()));
  const double rotation_deg = 2.0 * std::atan2(q.head<3>().norm(), std::abs(q[3])) * 180.0 / M_PI;
  if (position_m < 5e-3 && rotation_deg < 0.1) return;
  LOG(INFO) << "World frame moved at " << timestamp_s << " s by " << position_m << " m, "
            << rotation_deg << " deg: " << source;
}

}  // namespace

PoseManager::PoseManager(std::unique_ptr<AnchorNodeTracker> anchor_node_tracker,
                         std::unique_ptr<LatestPoseTracker> latest_pose_tracker,
                         std::unique_ptr<PersistentFrameTracker> persistent_frame_tracker)
    : anchor_node_tracker_(CHECK_NOTNULL(std::move(anchor_node_tracker))),
      latest_pose_tracker_(CHECK_NOTNULL(std::move(latest_pose_tracker))),
      persistent_frame_tracker_(CHECK_NOTNULL(std::move(persistent_frame_tracker))),
      latest_imu_timestamp_s_(std::numeric_limits<double>::quiet_NaN()) {}

PoseManager::~PoseManager() = default;

void PoseManager::SetWorldPoseNodeChangedCallback(std::function<void(const PoseNode*)> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callback_ = std::move(callback);
}

bool PoseManager::IsValidTimestamp(double query_timestamp_s) const {
  return !std::isnan(latest_imu_timestamp_s_) &&
         query_timestamp_s <= latest_imu_timestamp_s_ + kMaxQueryAheadSeconds &&
         query_timestamp_s > latest_imu_timestamp_s_ - kQueryWindowSeconds;
}

void PoseManager::UpdateMostRecentDeviceNode(double query_timestamp_s) {
  const TimedImuStateVector* states = &latest_pose_tracker_->integrated_states();
  TimedImuState ahead;
  if (query_timestamp_s > latest_imu_timestamp_s_ &&
      latest_pose_tracker_->Extrapolate(query_timestamp_s, &ahead)) {
    ahead_states_.assign(1, ahead);
    states = &ahead_states_;
  }
  const RecentDevicePoseNode placed =
      GetRecentDevicePoseNode(*states, anchor_node_tracker_->keyframe_nodes(), current_vio_node_,
                              query_timestamp_s);
  most_recent_device_node_.device_pose_node = placed.device_pose_node;
  most_recent_device_node_.keyframe = placed.keyframe;
  most_recent_device_timestamp_s_ = query_timestamp_s;
}

bool PoseManager::GetDevicePose(const PoseNode* base_pose_node, TypedTransformation<double>* result,
                                double query_timestamp_s) {
  CHECK(result);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsValidTimestamp(query_timestamp_s)) return false;
  if (current_vio_node_ == nullptr) {
    LOG(WARNING) << "VIO is not tracking.";
    return false;
  }
  // Once the odometry has stopped running, an instant past its last running state would be the
  // IMU integrated on from that state, uncorrected, for up to a second: reported as tracked, it
  // runs away with whatever velocity and biases made the odometry fail.
  const auto& keyframes = anchor_node_tracker_->keyframe_nodes();
  if (odometry_stopped_ && !keyframes.empty() &&
      query_timestamp_s > keyframes.back()->timestamp_s) {
    return false;
  }
  UpdateMostRecentDeviceNode(query_timestamp_s);
  if (most_recent_device_node_.keyframe == nullptr) return false;
  CHECK(base_pose_node);
  return most_recent_device_node_.device_pose_node.GetPoseRelativeTo(*base_pose_node, result);
}

bool PoseManager::GetAnchorPose(const AnchorNode* target_anchor_node, const PoseNode* base_pose_node,
                                TypedTransformation<double>* result) {
  CHECK(target_anchor_node);
  CHECK(base_pose_node);
  return target_anchor_node->GetPoseRelativeTo(*base_pose_node, result);
}

bool PoseManager::GetPoseNodePose(const PoseNode* target_pose_node, const PoseNode* base_pose_node,
                                  TypedTransformation<double>* result) {
  CHECK(target_pose_node);
  CHECK(base_pose_node);
  return target_pose_node->GetPoseRelativeTo(*base_pose_node, result);
}

AnchorNode* PoseManager::CreateAnchorNode(double query_timestamp_s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!IsValidTimestamp(query_timestamp_s)) {
    LOG(ERROR) << "query_timestamp_s is not in the valid range.";
    return nullptr;
  }
  // The device node of the last query is reused only when it was placed for this very instant.
  if (most_recent_device_node_.keyframe == nullptr ||
      most_recent_device_timestamp_s_ != query_timestamp_s) {
    UpdateMostRecentDeviceNode(query_timestamp_s);
  }
  if (most_recent_device_node_.keyframe == nullptr) return nullptr;
  TypedTransformation<double> keyframe_T_device;
  CHECK(most_recent_device_node_.device_pose_node.GetPoseRelativeTo(
      most_recent_device_node_.keyframe->pose_node, &keyframe_T_device));
  return anchor_node_tracker_->AddAnchorNode(most_recent_device_node_.keyframe, keyframe_T_device);
}

void PoseManager::RemoveAnchorNode(AnchorNode* anchor) {
  std::lock_guard<std::mutex> lock(mutex_);
  anchor_node_tracker_->RemoveAnchorNode(anchor);
}

void PoseManager::OnImuMeasurement(const engine_data::ImuMeasurement& measurement) {
  std::lock_guard<std::mutex> lock(mutex_);
  latest_pose_tracker_->OnImuMeasurement(measurement);
  latest_imu_timestamp_s_ = measurement.timestamp;
}

void PoseManager::OnVioStatus(const std::shared_ptr<const engine_data::VioStatus>& vio_status) {
  CHECK(vio_status.get()) << "Passed VioStatus is not valid";
  const engine_data::VioStatus& status = *vio_status;
  std::vector<const PoseNode*> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    odometry_stopped_ = status.running_state != engine_data::kRunning;
    double moved_t = 0.0;
    TypedTransformation<double> moved_before;
    const bool measured = NewestKeyframeInWorld(*anchor_node_tracker_, world_pose_node_, &moved_t,
                                                &moved_before);
    const PoseNode* world_before = world_pose_node_;
    if (status.running_state == engine_data::kRunning) {
      if (world_pose_node_ == nullptr) {
        vio_run_id_ = status.run_id;
        current_vio_node_ = anchor_node_tracker_->AddVioNode();
        world_pose_node_ = current_vio_node_;
        changed.push_back(current_vio_node_);
      }
      anchor_node_tracker_->AddKeyframe(status);

      const TypedTransformation<double> G_T_I(status.state.orientation, status.state.position);
      TimedImuState state;
      state.timestamp = status.state.timestamp + status.state.t_s;
      state.state.segment<4>(imu_integrator::kStateQ) =
          geometry_toolbox::QuaternionInverse(G_T_I.quaternion());
      // Gyroscope bias, velocity and accelerometer bias, in the state's order.
      state.state.segment<9>(imu_integrator::kStateBg) = status.state.imu_biases_and_velocity;
      state.state.segment<3>(imu_integrator::kStateP) = G_T_I.translation();
      latest_pose_tracker_->SetVioState(state);

      const engine_data::LocalizationResult& localization = status.localization_result;
      if (CarriesMapTransformation(localization.status)) {
        PoseNode* map_node =
            persistent_frame_tracker_->GetOrCreateFrameNode(localization.map_id, localization.tag);
        anchor_node_tracker_->ConnectVioNodeToMap(localization.tarnel_T_vio, map_node);
        PoseNode* current = persistent_frame_tracker_->current_frame_node();
        TypedTransformation<double> current_T_map;
        PoseNode* candidate =
            current != nullptr &&
                    (map_node == current || map_node->GetPoseRelativeTo(*current, &current_T_map))
                ? current
                : map_node;
        if (candidate != world_pose_node_) {
          world_pose_node_ = candidate;
          changed.push_back(candidate);
        }
      }
      TypedTransformation<double> moved_after;
      const auto& keyframes = anchor_node_tracker_->keyframe_nodes();
      if (measured && keyframes.size() >= 2 &&
          keyframes[keyframes.size() - 2]->timestamp_s == moved_t &&
          keyframes[keyframes.size() - 2]->pose_node.GetPoseRelativeTo(*world_pose_node_,
                                                                       &moved_after)) {
        LogWorldMove(world_before != world_pose_node_ ? "the world node changed"
                                                      : "the odometry's map alignment",
                     moved_t, moved_before, moved_after);
      }
    } else if (status.run_id != vio_run_id_) {
      // The next running status starts a new odometry frame.
      world_pose_node_ = nullptr;
    }
  }
  if (changed.empty()) return;
  std::lock_guard<std::mutex> lock(callback_mutex_);
  if (!callback_) return;
  for (const PoseNode* node : changed) callback_(node);
}

void PoseManager::OnSparseMappingState(const engine_data::SparseMappingState& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  persistent_frame_tracker_->Update(state);
  MapKeyframeVector map_keyframes;
  for (const engine_data::SparseMappingState::MapKeyframe& keyframe : state.map_keyframes) {
    if (keyframe.base_frame_id != kSelected) continue;
    MapKeyframe entry;
    entry.timestamp_s = keyframe.timestamp;
    entry.selected = keyframe.base_frame_id;
    entry.order_key = keyframe.target_frame_id;
    entry.map_T_keyframe = keyframe.pose;
    map_keyframes.push_back(entry);
  }
  if (map_keyframes.empty() || state.status != kMapKeyframesUpdated) return;
  if (anchor_node_tracker_->num_vio_nodes() == 0) {
    // Statuses and corrections arrive on different workers: the first correction can overtake the
    // first status. Nothing here can match its keyframes yet.
    LOG(WARNING) << "No keyframe nodes yet; the map keyframes are skipped.";
    return;
  }
  const auto order = [](const MapKeyframe& a, const MapKeyframe& b) {
    if (a.order_key != b.order_key) return a.order_key > b.order_key;
    if (a.selected != b.selected) return a.selected > b.selected;
    return a.timestamp_s < b.timestamp_s;
  };
  if (!std::is_sorted(map_keyframes.begin(), map_keyframes.end(), order)) {
    std::sort(map_keyframes.begin(), map_keyframes.end(), order);
  }
  // The keyframe walk needs increasing time, which the order above gives only within one order
  // key.
  std::stable_sort(map_keyframes.begin(), map_keyframes.end(),
                   [](const MapKeyframe& a, const MapKeyframe& b) {
                     return a.timestamp_s < b.timestamp_s;
                   });
  double moved_t = 0.0, moved_t_after = 0.0;
  TypedTransformation<double> moved_before, moved_after;
  const bool measured = NewestKeyframeInWorld(*anchor_node_tracker_, world_pose_node_, &moved_t,
                                              &moved_before);
  const size_t num_discarded = anchor_node_tracker_->UpdateMapKeyframes(
      map_keyframes, persistent_frame_tracker_->current_frame_node());
  if (measured && NewestKeyframeInWorld(*anchor_node_tracker_, world_pose_node_, &moved_t_after,
                                        &moved_after) &&
      moved_t_after == moved_t) {
    LogWorldMove("the map keyframes", moved_t, moved_before, moved_after);
  }
  // The cached device node may hang off a keyframe that is gone.
  if (num_discarded > 0) most_recent_device_node_ = RecentDevicePoseNode();
}

size_t PoseManager::NumAnchors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return anchor_node_tracker_->num_anchors();
}

size_t PoseManager::NumKeyframeNodes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return anchor_node_tracker_->num_keyframe_nodes();
}

size_t PoseManager::NumVioNodes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return anchor_node_tracker_->num_vio_nodes();
}

}  // namespace pose_manager
