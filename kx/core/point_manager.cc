/*
 * Keeps a list of points and moves each one with the anchor at the front of its anchor list.
 * Attaching or detaching fixes the offset between that anchor and the point, and each update
 * recomputes the point's pose from the anchor's current pose and the offset. The set of new points
 * makes a fresh point count as changed at its first update.
 */
#include "kx/core/point_manager.h"

#include <algorithm>

#include "kx/core/pose_conversions.h"

namespace kx {
namespace core {
namespace {

using Point = PointManager::Point;

// Points are only ever made here, so every KxPoint_ handed back is one of ours.
Point* AsPoint(const PointManagerInterface::PointRef& point) {
  return static_cast<Point*>(point.get());
}

// Computes the offset as inverse(anchor) ∘ point, so the point itself does not move. An unturned
// anchor at (1, 0, 0) and a point at (1, 0, -2) give (0, 0, -2). The point must have an anchor.
void Rebase(Point* point) {
  KxPose_ anchor_T_world;
  InvertPose(point->anchors.front()->pose, &anchor_T_world);
  ComposePoses(anchor_T_world, point->pose, &point->anchor_T_point);
}

// Exact on purpose: the same anchor pose and offset give the same floats again, so an idle point
// compares equal.
bool SamePose(const KxPose_& a, const KxPose_& b) {
  for (int i = 0; i < 3; ++i) {
    if (a.translation[i] != b.translation[i]) return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (a.quaternion[i] != b.quaternion[i]) return false;
  }
  return true;
}

}  // namespace

PointManager::~PointManager() {
  absl::MutexLock lock(&mutex_);
  new_points_.clear();
  for (RefPtr<Point>& point : points_) {
    // points_ still holds the point here, so dropping the anchors' references cannot free it
    // during the loop.
    for (auto& anchor : point->anchors) {
      if (anchor->trackable.get() == point.get()) anchor->trackable.reset();
    }
    EmptyFromBack(&point->anchors);
  }
  EmptyFromBack(&points_);
}

PointManagerInterface::PointRef PointManager::CreatePoint(const KxPose_& pose) {
  RefPtr<Point> point = MakeRefCounted<Point>();
  point->tracking_state = KX_TRACKING_STATE_TRACKING;
  point->pose = pose;
  absl::MutexLock lock(&mutex_);
  points_.push_back(point);
  new_points_.insert(point);
  return PointRef(point.get());
}

void PointManager::AttachAnchor(const PointRef& point, const AnchorRef& anchor) {
  point->anchors.push_back(anchor);
  anchor->trackable = RefPtr<KxTrackable_>(point.get());
  if (point->anchors.size() == 1) Rebase(AsPoint(point));
}

// Takes no lock, because GetUpdatedPoints calls it with mutex_ held and absl::Mutex is not
// reentrant.
void PointManager::DetachAnchor(const PointRef& point, const AnchorRef& anchor) {
  auto& anchors = point->anchors;
  auto it = std::find_if(anchors.begin(), anchors.end(),
                         [&](const AnchorRef& a) { return a.get() == anchor.get(); });
  if (it == anchors.end()) return;
  // Must be worked out before the erase, which invalidates the iterator and changes the size.
  const bool first_of_several = it == anchors.begin() && anchors.size() > 1;
  anchors.erase(it);
  if (anchor->trackable.get() == point.get()) anchor->trackable.reset();
  if (first_of_several) Rebase(AsPoint(point));
}

void PointManager::GetAllPoints(std::vector<TrackableRef>* out) {
  absl::ReaderMutexLock lock(&mutex_);
  for (const RefPtr<Point>& point : points_) out->emplace_back(point.get());
}

void PointManager::GetUpdatedPoints(std::vector<TrackableRef>* out) {
  absl::MutexLock lock(&mutex_);
  for (size_t i = 0; i < points_.size();) {
    // A copy, so the point outlives its removal from points_ below.
    const RefPtr<Point> point = points_[i];
    const PointRef as_point(point.get());
    // Collected first because DetachAnchor erases from the list being walked.
    std::vector<AnchorRef> stopped;
    for (const AnchorRef& anchor : point->anchors) {
      if (anchor->tracking_state == KX_TRACKING_STATE_STOPPED) stopped.push_back(anchor);
    }
    for (const AnchorRef& anchor : stopped) DetachAnchor(as_point, anchor);

    if (point->anchors.empty()) {
      point->tracking_state = KX_TRACKING_STATE_STOPPED;
      out->emplace_back(point.get());
      points_.erase(points_.begin() + i);
      continue;
    }
    const KxTrackingState previous_state = point->tracking_state;
    const KxPose_ previous_pose = point->pose;
    const KxAnchor_& first = *point->anchors.front();
    point->tracking_state = first.tracking_state;
    ComposePoses(first.pose, point->anchor_T_point, &point->pose);
    if (new_points_.count(point) > 0 || point->tracking_state != previous_state ||
        !SamePose(point->pose, previous_pose)) {
      out->emplace_back(point.get());
    }
    ++i;
  }
  new_points_.clear();
}

void FilterTrackablesByType(KxTrackableType type, const std::vector<RefPtr<KxTrackable_>>& source,
                            std::vector<RefPtr<KxTrackable_>>* out) {
  // `source` and `out` must be different vectors, or this would empty the input.
  EmptyFromBack(out);
  for (const auto& trackable : source) {
    if (type == KX_TRACKABLE_BASE_TRACKABLE || trackable->type == type) out->push_back(trackable);
  }
}

}  // namespace core
}  // namespace kx
