/*
 * Keeps one KxPlane_ for each detected plane id and refreshes them from the motion tracker, spaced
 * by the caller's timestamps. A refresh converts new or changed detections, stops planes that
 * vanished, then makes merged planes copy the plane that absorbed them. Attaching an anchor stores
 * its height above the plane's center, which UpdateAnchorOnPlane later uses to let it follow the
 * plane up and down. The public methods share the records under one mutex; Convert and FindRecord
 * take no lock and rely on their caller holding it.
 */
#include "kx/core/plane_manager.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/logging/logging.h"
#include "kx/core/pose_conversions.h"

namespace kx {
namespace perception {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;

constexpr int64_t kRefreshIntervalNs = 100000000;
constexpr int32_t kUpdateNewPlane = 1;
constexpr float kNearlyEqualEpsilon = 3.814697265625e-06f;

// Graph world into session world, and the opposite turn.
const Transformation& EntryRotation() {
  // A quarter turn about the x axis: both values are the sine and cosine of 45 degrees, half the
  // angle.
  static const Transformation t(Transformation::Vector4(0.7071067811865476, 0, 0, 0.7071067811865476),
                                Transformation::Vector3::Zero());
  return t;
}
const Transformation& ExitRotation() {
  static const Transformation t(
      Transformation::Vector4(-0.7071067811865476, 0, 0, 0.7071067811865476),
      Transformation::Vector3::Zero());
  return t;
}

// A merged plane names and mirrors the plane that absorbed it.
void MirrorInto(const core::RefPtr<KxPlane_>& survivor, KxPlane_* merged) {
  // This reference keeps the survivor alive. The plane type and the anchors are not copied and
  // stay the merged plane's own.
  merged->subsumed_by = survivor;
  merged->center_pose = survivor->center_pose;
  merged->extent_x = survivor->extent_x;
  merged->extent_z = survivor->extent_z;
  merged->polygon = survivor->polygon;
  merged->tracking_state = survivor->tracking_state;
}

}  // namespace

// The tolerance is absolute up to magnitude 1 and relative above it: near 1000 it is about 0.0038.
// Equal infinities match through the first test, and NaN matches nothing.
bool NearlyEqual(float a, float b) {
  if (a == b) return true;
  // An infinite operand would make the tolerance infinite as well, and so equal to any finite
  // value.
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  const float abs_a = std::fabs(a), abs_b = std::fabs(b);
  if (abs_a <= kNearlyEqualEpsilon && abs_b <= kNearlyEqualEpsilon) return true;
  return std::fabs(a - b) <=
         std::max(kNearlyEqualEpsilon, kNearlyEqualEpsilon * std::max(abs_a, abs_b));
}

// Both pointers are required and are not deleted here, so the objects must outlive their use by
// the manager.
PlaneManager::PlaneManager(MotionTrackingInterface* motion_tracking_interface,
                           analytics::AnalyticsCollectorInterface* analytics_collector)
    : motion_tracking_interface_(motion_tracking_interface),
      analytics_collector_(analytics_collector) {
  CHECK(motion_tracking_interface_ != nullptr);
  CHECK(analytics_collector_ != nullptr);
  known_ids_.max_load_factor(1.0f);
  tracked_planes_.max_load_factor(1.0f);
}

PlaneManager::~PlaneManager() {
  absl::MutexLock lock(&mutex_);
  // A plane lists its anchors and each anchor points back at its plane. These counted references
  // form a cycle that would keep both alive if it were not cut here.
  for (auto& entry : tracked_planes_) {
    KxPlane_* plane = entry.second.plane.get();
    for (auto& anchor : plane->anchors) {
      // An anchor that points at some other trackable keeps that link.
      if (anchor->trackable.get() == plane) anchor->trackable.reset();
    }
    plane->anchors.clear();
    entry.second.anchor_height_offsets.clear();
    // Merged planes may name each other.
    plane->subsumed_by.reset();
  }
}

void PlaneManager::Convert(const engine_data::EstimatedPlane& detected, TrackedPlane* tracked) {
  tracked->id = detected.plane_id;
  // Seconds to nanoseconds, so 1.5 becomes 1500000000. GetUpdatedPlanes rounds the same way before
  // comparing, so an unchanged detection compares as equal.
  tracked->timestamp_ns = std::llround(detected.timestamp * 1e9);
  tracked->subsumed_by = detected.subsumed_by;
  KxPlane_* plane = tracked->plane.get();
  plane->tracking_state =
      detected.has_current_pose ? KX_TRACKING_STATE_TRACKING : KX_TRACKING_STATE_PAUSED;
  // A merged plane gets its geometry later in the refresh, from its survivor through MirrorInto.
  if (tracked->subsumed_by >= 0) return;

  const double* rect = detected.P_boundary_rectangle;  // cx, cz, ex, ez, yaw
  plane->extent_x = static_cast<float>(rect[2]);
  plane->extent_z = static_cast<float>(rect[3]);
  const double yaw = rect[4];
  // The detection's second plane coordinate becomes minus z, which is why both the center's cz and
  // the yaw change sign.
  const Transformation T(Transformation::Vector4(0, -std::sin(yaw / 2), 0, std::cos(yaw / 2)),
                         Transformation::Vector3(rect[0], 0, -rect[1]));
  // Read from right to left: T goes from center-relative to plane coordinates, ExitRotation to the
  // detection's axes, then its pose and EntryRotation lead into the session world.
  const Transformation C = EntryRotation() * detected.plane_pose * ExitRotation() * T;
  plane->center_pose = core::PoseFromTransformation(C);

  const Transformation T_inverse = T.Inverse();
  plane->polygon.clear();
  for (const auto& vertex : detected.P_boundary_polygon) {
    // Vertices are stored as x, z pairs relative to the center. With yaw 0 and center (1, 2), the
    // vertex (1.5, 2) becomes (0.5, 0).
    const Transformation::Vector3 p = T_inverse * Transformation::Vector3(vertex.x(), 0, -vertex.y());
    plane->polygon.push_back(static_cast<float>(p.x()));
    plane->polygon.push_back(static_cast<float>(p.z()));
  }
  const float* q = plane->center_pose.quaternion;
  // This is the y component of the plane's rotated y axis. No rotation gives 1, upward; a half
  // turn about x gives -1, downward. Exactly 0 counts as downward.
  plane->plane_type = q[1] * q[1] + q[3] * q[3] - q[0] * q[0] - q[2] * q[2] <= 0
                          ? KX_PLANE_HORIZONTAL_DOWNWARD_FACING
                          : KX_PLANE_HORIZONTAL_UPWARD_FACING;
}

// Searches by address because the map is keyed by id. Returns null for a plane without a record.
PlaneManager::TrackedPlane* PlaneManager::FindRecord(const KxPlane_* plane) {
  for (auto& entry : tracked_planes_) {
    if (entry.second.plane.get() == plane) return &entry.second;
  }
  return nullptr;
}

// Appends to the list without clearing it, and adds a plane at most once per call.
void PlaneManager::GetUpdatedPlanes(int64_t timestamp_ns, std::vector<PlaneRef>* out) {
  CHECK(out != nullptr);
  absl::MutexLock lock(&mutex_);
  // A gap of exactly 100 ms is still too short, and a timestamp older than the last refresh also
  // returns here.
  if (timestamp_ns - last_refresh_ns_ <= kRefreshIntervalNs) return;
  // Set before the planes are fetched, so a failed fetch waits out the interval too.
  last_refresh_ns_ = timestamp_ns;

  std::unordered_set<const KxPlane_*> in_out;
  auto append = [&](const PlaneRef& plane) {
    out->push_back(plane);
    in_out.insert(plane.get());
  };

  auto planes = motion_tracking_interface_->GetPlanes();
  if (!planes.ok()) {
    // Without plane data, tracked planes are paused rather than stopped. Planes already paused are
    // skipped, so repeated failures don't report them again.
    for (auto& entry : tracked_planes_) {
      const PlaneRef& plane = entry.second.plane;
      if (plane->tracking_state != KX_TRACKING_STATE_TRACKING) continue;
      plane->tracking_state = KX_TRACKING_STATE_PAUSED;
      append(plane);
    }
    return;
  }

  // A copy from which ids are struck as they are seen; what is left has vanished from the
  // tracker's list.
  std::unordered_set<int32_t> undetected = known_ids_;
  for (const engine_data::EstimatedPlane& detected : planes.ValueOrDie().planes) {
    const int32_t id = detected.plane_id;
    if (undetected.erase(id) > 0) {
      TrackedPlane& tracked = tracked_planes_[id];
      if (!tracked.plane) tracked.plane = core::MakeRefCounted<KxPlane_>();
      // A detection without a current pose is converted even if its timestamp is old, since that
      // is how the plane becomes paused.
      if (std::llround(detected.timestamp * 1e9) > tracked.timestamp_ns ||
          !detected.has_current_pose) {
        Convert(detected, &tracked);
        append(tracked.plane);
      }
      continue;
    }
    if (known_ids_.count(id) > 0) continue;  // listed twice in one record
    TrackedPlane tracked;
    tracked.id = id;
    tracked.plane = core::MakeRefCounted<KxPlane_>();
    Convert(detected, &tracked);
    // Must come before the record is moved into the map, which takes the plane reference with it.
    append(tracked.plane);
    tracked_planes_.emplace(id, std::move(tracked));
    known_ids_.insert(id);
    analytics_collector_->AddUpdateAvailable(kUpdateNewPlane);
  }

  for (int32_t id : undetected) {
    auto it = tracked_planes_.find(id);
    if (it == tracked_planes_.end()) {
      LOG(ERROR) << "Plane id " << id << " should had been tracked before.";
      continue;
    }
    TrackedPlane& tracked = it->second;
    // A vanished merged plane is left to copy its survivor's state below. Skipping planes already
    // stopped reports the stop once.
    if (tracked.subsumed_by == -1 && tracked.plane->tracking_state != KX_TRACKING_STATE_STOPPED) {
      tracked.plane->tracking_state = KX_TRACKING_STATE_STOPPED;
      append(tracked.plane);
    }
  }

  for (auto& entry : tracked_planes_) {
    TrackedPlane& merged = entry.second;
    KxPlane_* plane = merged.plane.get();
    auto survivor = tracked_planes_.find(merged.subsumed_by);
    // Not merged, or merged into an id that has no record: the plane names no survivor.
    if (merged.subsumed_by < 0 || survivor == tracked_planes_.end()) {
      plane->subsumed_by.reset();
      continue;
    }
    const PlaneRef& other = survivor->second.plane;
    MirrorInto(other, plane);
    // A merged plane changes along with its survivor, so it is reported with it unless it is
    // already in the list.
    if (in_out.count(other.get()) > 0 && in_out.count(plane) == 0) append(merged.plane);
  }

  // Point every merged plane at the end of its chain. A chain longer than the number of planes
  // is a cycle: leave it and say so.
  const size_t max_steps = tracked_planes_.size();
  for (auto& entry : tracked_planes_) {
    KxPlane_* plane = entry.second.plane.get();
    // One-step merges are already right. If A merged into B and B into C, A may have copied B
    // before B copied C, so it is now pointed at C and copies it.
    if (!plane->subsumed_by || !plane->subsumed_by->subsumed_by) continue;
    PlaneRef last = plane->subsumed_by;
    size_t steps = 0;
    while (last->subsumed_by && steps < max_steps) {
      last = last->subsumed_by;
      ++steps;
    }
    if (last->subsumed_by) {
      LOG(ERROR) << "Plane id " << entry.first << " is merged in a cycle of planes.";
      continue;
    }
    // It mirrored the plane it was merged into, which may itself have been merged later.
    MirrorInto(last, plane);
  }
}

// Includes paused, stopped and merged planes.
void PlaneManager::GetAllPlanes(std::vector<PlaneRef>* out) {
  CHECK(out != nullptr);
  absl::MutexLock lock(&mutex_);
  for (const auto& entry : tracked_planes_) out->push_back(entry.second.plane);
}

// Changes only the anchor's height, and returns true only when it did.
bool PlaneManager::UpdateAnchorOnPlane(const AnchorRef& anchor) {
  absl::MutexLock lock(&mutex_);
  CHECK(anchor);
  CHECK(anchor->trackable && anchor->trackable->type == KX_TRACKABLE_PLANE);
  const KxPlane_* plane = static_cast<const KxPlane_*>(anchor->trackable.get());
  float offset = 0.0f;
  if (TrackedPlane* tracked = FindRecord(plane)) {
    auto it = tracked->anchor_height_offsets.find(anchor.get());
    // A recorded plane with no offset for this anchor leaves it alone; a plane without a record is
    // followed with offset 0.
    if (it == tracked->anchor_height_offsets.end()) return false;
    offset = it->second.second;
  }
  // An anchor attached at height 1.25 to a plane at 1.0 has offset 0.25; when the plane rises to
  // 1.5, the anchor goes to 1.75.
  const float height = offset + plane->center_pose.translation[1];
  if (NearlyEqual(anchor->pose.translation[1], height)) return false;
  anchor->pose.translation[1] = height;
  return true;
}

util::Status PlaneManager::AttachAnchor(const PlaneRef& plane, const AnchorRef& anchor) {
  absl::MutexLock lock(&mutex_);
  TrackedPlane* tracked = FindRecord(plane.get());
  if (tracked == nullptr) return util::InternalError("Plane not found.");
  const int32_t id = tracked->subsumed_by != -1 ? tracked->subsumed_by : tracked->id;
  // Asked before anything is stored, so a failure leaves the plane and the anchor as they were.
  util::Status status = motion_tracking_interface_->SetPlaneAnchorAttached(id, true);
  if (!status.ok()) {
    LOG(ERROR) << "Error when trying to set plane id " << tracked->id << " attached anchor.";
    return status;
  }
  plane->anchors.push_back(anchor);
  anchor->trackable = plane;
  // The key is a bare address; the reference stored beside the offset keeps the anchor alive, so
  // the address can't be reused while the entry exists.
  tracked->anchor_height_offsets[anchor.get()] = {
      anchor, anchor->pose.translation[1] - plane->center_pose.translation[1]};
  return util::OkStatus();
}

void PlaneManager::DetachAnchor(const PlaneRef& plane, const AnchorRef& anchor) {
  absl::MutexLock lock(&mutex_);
  auto& anchors = plane->anchors;
  auto it = std::find_if(anchors.begin(), anchors.end(),
                         [&](const AnchorRef& a) { return a.get() == anchor.get(); });
  if (it != anchors.end()) anchors.erase(it);
  // The anchor is unlinked even if the plane turns out to have no record.
  anchor->trackable.reset();

  TrackedPlane* tracked = FindRecord(plane.get());
  if (tracked == nullptr) {
    LOG(ERROR) << "DetachAnchor: No tracked_plane for KxPlane";
    return;
  }
  tracked->anchor_height_offsets.erase(anchor.get());
  int32_t id;
  size_t count = 0;
  if (tracked->subsumed_by == -1) {
    id = tracked->id;
    count = plane->anchors.size();
  } else {
    id = tracked->subsumed_by;
    // With plane 5 merged into plane 3, an anchor left on either keeps the count above 0, and the
    // flag on 3 stays set.
    for (const auto& entry : tracked_planes_) {
      if (entry.second.id == id || entry.second.subsumed_by == id) {
        count += entry.second.plane->anchors.size();
      }
    }
  }
  if (count == 0 && !motion_tracking_interface_->SetPlaneAnchorAttached(id, false).ok()) {
    LOG(ERROR) << "Error when trying to set plane id " << id << " has no attached anchor.";
  }
}

}  // namespace perception
}  // namespace kx
