/*
 * Turns landmark records into a lasting set of horizontal planes. Each record is filtered and
 * moved into W, the stored planes are brought there from their anchor frames, refined and matched
 * against new height candidates, and then moved back, so between updates they rest in anchor
 * frames. Candidates that fit no mature plane feed hypotheses, which are promoted or aged out late
 * in the update. Mature planes and hypotheses each live in several vectors sharing one index, so
 * insertions, merges and erasures must touch all of them. One mutex covers updates, resets and
 * queries.
 */
#include "perception/plane_detection/plane_detection_with_nodes/plane_detection_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/logging/logging.h"
#include "perception/plane_detection/plane_detection_with_nodes/flags.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_manager_utilities.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_pose_helpers.h"
#include "perception/plane_detection/plane_utility/polygon_intersection.h"

namespace plane_detection_with_nodes {
namespace {

constexpr uint64_t kMaxNumCandidates = 5;
// Two candidates of one update are the same plane above this overlap and below this height gap.
constexpr double kDuplicateOverlap = 0.9;
constexpr double kDuplicateHeight = 0.2;
// A candidate joins a plane with a large overlap within kFarHeight, else within kNearHeight.
constexpr double kMatchOverlap = 0.75;
constexpr double kFarHeight = 0.25;
constexpr double kNearHeight = 0.1;
constexpr double kMinNormalAgreement = 0.999;
constexpr int32_t kNewPlaneCounter = 5;
constexpr int32_t kDropCounter = 6;

// Later elements move down by one and keep their order, so the same call on each parallel vector
// keeps their indices aligned.
template <typename T, typename A>
void EraseAt(std::vector<T, A>* v, size_t i) {
  v->erase(v->begin() + i);
}

// Only entries added by the resize get the plane's current z; existing ones keep theirs. Work in W
// can change the number of xy vertices, so this runs before a plane returns to its anchor frame,
// where the vertices need not share one z.
void ResizeBoundaryZ(PlaneRecord* plane) {
  plane->boundary_z.resize(plane->W_boundary_xy.size(), plane->W_T_P.translation().z());
}

}  // namespace

// The timestamp stays NaN until an update has obtained its world pose.
PlaneDetectionManager::PlaneDetectionManager(
    const geometry_toolbox::TypedTransformation<double>& device_T_camera,
    pose_manager::PoseManagerInterface* pose_manager)
    : floor_detector_(kMaxNumCandidates),
      timestamp_(std::numeric_limits<double>::quiet_NaN()),
      device_T_camera_(device_T_camera),
      pose_manager_(pose_manager) {
  CHECK(pose_manager_ != nullptr);
}

// The mutex is taken in separate scopes because FillPlanes locks it itself and absl::Mutex is not
// reentrant. A record without landmarks skips the update but can still cause known planes to be
// published.
void PlaneDetectionManager::ProcessEstimatedLandmarks(
    const std::shared_ptr<const engine_data::EstimatedLandmarks>& estimated_landmarks) {
  if (estimated_landmarks == nullptr) LOG(FATAL) << "'estimated_landmarks' Must be non NULL";
  if (!enabled_.load()) return;
  if (!estimated_landmarks->landmarks.empty()) {
    absl::MutexLock lock(&mutex_);
    Update(*estimated_landmarks);
  }
  bool has_planes;
  {
    absl::MutexLock lock(&mutex_);
    has_planes = has_planes_;
  }
  if (has_planes && FLAGS_visualize_detected_planes) {
    auto planes = std::make_shared<engine_data::EstimatedPlanes>();
    FillPlanes(planes.get(), /*clear_merge_records=*/false);
    // The publisher runs with the mutex held, so it must not call back into a method that takes
    // the same mutex.
    absl::MutexLock lock(&mutex_);
    if (publisher_) publisher_(planes);
  }
}

void PlaneDetectionManager::OnVioStatus(
    const std::shared_ptr<const engine_data::VioStatus>& vio_status) {
  CHECK(vio_status != nullptr);
  if (vio_status->running_state == engine_data::kRunning) return;
  absl::MutexLock lock(&mutex_);
  Reset();
  // While this is null, Update returns before touching a plane and FillPlanes marks the planes it
  // reports as not tracking.
  odometry_world_node_ = nullptr;
}

void PlaneDetectionManager::OnWorldPoseNodeChanged(const pose_manager::PoseNode* const& node) {
  absl::MutexLock lock(&mutex_);
  latest_world_node_ = node;
  // Other node kinds change only the target world frame. The last odometry node is kept so that
  // the pose between the two can still be queried.
  if (node != nullptr && node->kind() == pose_manager::PoseNode::kVioFrame) {
    odometry_world_node_ = node;
  }
}

void PlaneDetectionManager::SetEstimatedPlanesPublisher(const Publisher& publisher) {
  absl::MutexLock lock(&mutex_);
  publisher_ = publisher;
}

bool PlaneDetectionManager::GetPlanes(engine_data::EstimatedPlanes* planes) {
  CHECK(planes != nullptr);
  return FillPlanes(planes, /*clear_merge_records=*/true);
}

bool PlaneDetectionManager::EnablePlaneDetection() {
  enabled_.store(true);
  return true;
}

bool PlaneDetectionManager::DisablePlaneDetection() {
  enabled_.store(false);
  absl::MutexLock lock(&mutex_);
  Reset();
  return true;
}

bool PlaneDetectionManager::SetPlaneHasAnchor(int64_t plane_id, bool has_anchor) {
  absl::MutexLock lock(&mutex_);
  for (PlaneRecord& plane : planes_) {
    if (static_cast<int64_t>(plane.id) == plane_id) {
      plane.has_anchor = has_anchor;
      return true;
    }
    // An absorbed id can set the flag but not clear it, since the surviving plane may carry
    // anchors of its own. If plane 3 absorbed plane 7, a call with (7, false) returns true and
    // leaves plane 3 as it was.
    for (int32_t subsumed : plane.subsumed_ids) {
      if (static_cast<int64_t>(subsumed) == plane_id) {
        if (has_anchor) plane.has_anchor = true;
        return true;
      }
    }
  }
  return false;
}

void PlaneDetectionManager::Update(const engine_data::EstimatedLandmarks& record) {
  // Without both nodes and a pose between them there is no W to work in. The early returns leave
  // the planes, the timestamp and the previous odometry pose untouched.
  if (odometry_world_node_ == nullptr || latest_world_node_ == nullptr) return;
  geometry_toolbox::TypedTransformation<double> W_T_odometry_world;
  if (!pose_manager_->GetPoseNodePose(odometry_world_node_, latest_world_node_,
                                      &W_T_odometry_world)) {
    return;
  }
  W_T_odometry_world_ = W_T_odometry_world;
  timestamp_ = record.timestamp;
  // The odometry writes every landmark in camera 0's frame.
  if (!record.I_T_C_vector.empty()) device_T_camera_ = record.I_T_C_vector[0];

  const geometry_toolbox::TypedTransformation<double> W_T_device = W_T_odometry_world_ * record.G_T_I;
  const geometry_toolbox::TypedTransformation<double> W_T_C = W_T_device * device_T_camera_;
  PlaneLandmarks landmarks;
  landmarks.reserve(record.landmarks.size());
  // W_T_C * x with the rotation matrix formed once rather than per point.
  const Eigen::Matrix3d W_R_C = W_T_C.R();
  for (const engine_data::EstimatedLandmark& landmark : record.landmarks) {
    // Written as a negated comparison so that a NaN quality is rejected too; a plain greater-than
    // test would let it through.
    if (!(landmark.quality <= kMaxLandmarkVariance)) continue;
    PlaneLandmark entry;
    entry.position = Eigen::Vector3d(W_R_C * Eigen::Vector3d(landmark.position[0],
                                                             landmark.position[1],
                                                             landmark.position[2])) +
                     W_T_C.translation();
    entry.variance = landmark.quality;
    entry.id = landmark.landmark_id;
    landmarks.push_back(entry);
  }

  // From here until the planes move back, tracked planes and their landmarks are in W, which
  // refinement and matching need in order to compare them with the new landmarks. Refinement comes
  // before detection so that candidates are matched against updated planes.
  MovePlanesToWorld(&planes_, &plane_landmarks_, /*mature=*/true);
  MovePlanesToWorld(&secondary_planes_, &secondary_landmarks_, /*mature=*/false);
  RefineExistingPlanes(landmarks);
  DetectPlanes(W_T_device, landmarks);
  PromoteSecondaryPlanes();
  if (planes_.size() > max_num_planes_) {
    DeleteExcessPlanes(max_num_planes_, &planes_, &plane_landmarks_, &plane_landmark_iterators_,
                       pose_manager_);
  }
  MovePlanesToAnchors(&planes_, &plane_landmarks_);
  MovePlanesToAnchors(&secondary_planes_, &secondary_landmarks_);
}

// A plane whose anchor pose is unavailable stays in its anchor frame and is marked as not
// tracking. The later steps of the update test that flag, so that coordinates from different
// frames are not mixed. Only mature planes get the new timestamp here.
void PlaneDetectionManager::MovePlanesToWorld(PlaneRecords* planes,
                                              std::vector<PlaneLandmarks>* landmarks,
                                              bool mature) {
  for (size_t i = 0; i < planes->size(); ++i) {
    PlaneRecord& plane = (*planes)[i];
    geometry_toolbox::TypedTransformation<double> W_T_anchor;
    if (plane.anchor_node == nullptr ||
        !pose_manager_->GetAnchorPose(plane.anchor_node, latest_world_node_, &W_T_anchor)) {
      plane.is_tracking = false;
      continue;
    }
    plane.W_T_anchor = W_T_anchor;
    plane.is_tracking = true;
    if (mature) plane.timestamp = timestamp_;
    TransformPlaneAndLandmarks(W_T_anchor * device_T_camera_, &plane, &(*landmarks)[i]);
    SetPlaneRotationFromNormal(plane.normal, &plane.W_T_P);
  }
}

// Undoes MovePlanesToWorld with the inverse of the same product, so W_T_anchor and the camera
// transform must not change between the two calls. Planes that were not tracked never left their
// anchor frame and are skipped.
void PlaneDetectionManager::MovePlanesToAnchors(PlaneRecords* planes,
                                                std::vector<PlaneLandmarks>* landmarks) {
  for (size_t i = 0; i < planes->size(); ++i) {
    PlaneRecord& plane = (*planes)[i];
    if (!plane.is_tracking) continue;
    ResizeBoundaryZ(&plane);
    TransformPlaneAndLandmarks((plane.W_T_anchor * device_T_camera_).Inverse(), &plane,
                               &(*landmarks)[i]);
  }
}

// The helper's result becomes the new flag, so a plane that comes back false is skipped in later
// updates until the flag is set again.
void PlaneDetectionManager::RefineExistingPlanes(const PlaneLandmarks& landmarks) {
  for (size_t i = 0; i < planes_.size(); ++i) {
    PlaneRecord& plane = planes_[i];
    if (plane.needs_refinement && plane.is_tracking) {
      plane.needs_refinement =
          RefineWithUpdatedLandmarks(floor_detector_, landmarks, &plane_landmarks_[i], &plane);
    }
  }
  for (size_t i = 0; i < secondary_planes_.size(); ++i) {
    PlaneRecord& plane = secondary_planes_[i];
    if (plane.needs_refinement && plane.is_tracking) {
      plane.needs_refinement =
          RefineWithUpdatedLandmarks(floor_detector_, landmarks, &secondary_landmarks_[i], &plane);
    }
  }
}

// Each height candidate is first checked against those already accepted, then offered to the
// mature planes, then to the hypotheses, and starts a new hypothesis if nothing matches.
void PlaneDetectionManager::DetectPlanes(
    const geometry_toolbox::TypedTransformation<double>& W_T_device,
    const PlaneLandmarks& landmarks) {
  const geometry_toolbox::TypedTransformation<double> W_T_C = W_T_device * device_T_camera_;
  std::vector<double> heights;
  std::vector<std::vector<int>> inliers;
  if (!floor_detector_.DetectFloorHeights(W_T_C.Inverse(), landmarks, &heights, &inliers)) return;

  struct Accepted {
    double height;
    double area;
    plane_utility::Polygon polygon;
  };
  std::vector<Accepted> accepted;
  for (size_t i = 0; i < heights.size(); ++i) {
    const double h = heights[i];
    plane_utility::Polygon polygon;
    UpdateBoundaryXY(landmarks, inliers[i], &polygon);
    const double area = plane_utility::SignedArea(polygon);
    bool duplicate = false;
    // Dividing by the larger area keeps a small surface inside a big one separate: areas 0.5 and
    // 10 give at most 0.05. Areas 2.0 and 1.9 sharing 1.9 give 0.95, so with heights 1.20 and 1.05
    // the later candidate is dropped.
    for (const Accepted& other : accepted) {
      const double overlap = plane_utility::PolygonIntersectionArea(other.polygon, polygon) /
                             std::max(area, other.area);
      if (overlap > kDuplicateOverlap && std::abs(h - other.height) < kDuplicateHeight) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    accepted.push_back({h, area, polygon});

    // The camera above the plane sees its upper side.
    const Eigen::Vector3d normal(0.0, 0.0, W_T_C.translation().z() + h > 0.0 ? 1.0 : -1.0);
    std::vector<int> matched;
    MatchPlanes(planes_, normal, polygon, h, &matched);
    double refined = 0.0;
    if (!matched.empty()) {
      // Merging keeps the lowest index and erases only higher ones, so matched[0] is still valid
      // afterwards.
      if (matched.size() >= 2) MergePlanes(matched, /*mature=*/true);
      const int r = matched[0];
      AddLandmarks(landmarks, inliers[i], &plane_landmarks_[r], &plane_landmark_iterators_[r]);
      // The search starts from the plane's present height rather than the candidate's. If it
      // fails, pose and boundary stay as they were, and the candidate is still used up without
      // reaching the hypotheses.
      if (RefinePlaneHeight(plane_landmarks_[r], GetPlaneHeight(planes_[r].W_T_P), &refined)) {
        SetPlaneHeight(&planes_[r].W_T_P, &planes_[r].secondary_W_T_P, refined);
        UpdatePlaneObservation(inliers[i], landmarks, &planes_[r], timestamp_);
      }
      continue;
    }

    MatchPlanes(secondary_planes_, normal, polygon, h, &matched);
    bool created = false;
    size_t s = 0;
    if (matched.empty()) {
      // The size before the insertion is the index of the new hypothesis. The helper receives all
      // the parallel vectors and the id counter along with the plane list.
      s = secondary_planes_.size();
      AddSecondaryPlane(W_T_device, normal, pose_manager_, &secondary_landmarks_,
                        &secondary_landmark_iterators_, &hypothesis_counts_,
                        &secondary_count_since_last_observed_, &secondary_planes_, timestamp_, h,
                        &next_available_plane_id_);
      created = true;
    } else {
      if (matched.size() >= 2) MergePlanes(matched, /*mature=*/false);
      s = matched[0];
    }
    AddLandmarks(landmarks, inliers[i], &secondary_landmarks_[s], &secondary_landmark_iterators_[s]);
    // On failure the hypothesis gains no confirmation and its age is not reset, so it goes on
    // ageing towards removal.
    if (!RefinePlaneHeight(secondary_landmarks_[s], h, &refined)) continue;
    PlaneRecord& plane = secondary_planes_[s];
    hypothesis_counts_[s] += 1;
    // PromoteSecondaryPlanes adds one to every age later in this update, so -1 becomes 0 for a
    // hypothesis seen now.
    secondary_count_since_last_observed_[s] = -1;
    SetPlaneHeight(&plane.W_T_P, &plane.secondary_W_T_P, refined);
    UpdatePlaneObservation(inliers[i], landmarks, &plane, timestamp_);
    // A new hypothesis takes the mean of its boundary vertices as its origin, with z as the
    // negated height: a refined height of 1.2 gives z = -1.2. An empty boundary leaves the mean at
    // zero and avoids a division by zero.
    if (created) {
      Eigen::Vector2d mean = Eigen::Vector2d::Zero();
      for (const auto& vertex : plane.W_boundary_xy) mean += vertex;
      if (!plane.W_boundary_xy.empty()) mean /= static_cast<double>(plane.W_boundary_xy.size());
      *plane.W_T_P.mutable_translation() = Eigen::Vector3d(mean.x(), mean.y(), -refined);
      SetPlaneRotationFromNormal(normal, &plane.W_T_P);
    }
  }
}

// The budget is the number of slots not held by planes with anchors, which cannot be evicted. With
// 20 planes of which 17 have anchors, at most 3 hypotheses are promoted in this update, and the
// others wait.
void PlaneDetectionManager::PromoteSecondaryPlanes() {
  int64_t budget = static_cast<int64_t>(max_num_planes_) -
                   std::count_if(planes_.begin(), planes_.end(),
                                 [](const PlaneRecord& p) { return p.has_anchor; });
  size_t i = 0;
  while (i < secondary_planes_.size()) {
    secondary_count_since_last_observed_[i] += 1;
    // Two confirmations promote as soon as the budget allows, also when they were collected in
    // an earlier update.
    if (budget > 0 && hypothesis_counts_[i] >= 2) {
      has_planes_ = true;
      if (planes_.size() >= max_num_planes_) {
        // Shrinking to one below the limit leaves room for the plane appended next. The positive
        // budget means that not all slots are held by planes with anchors.
        DeleteExcessPlanes(max_num_planes_ - 1, &planes_, &plane_landmarks_,
                           &plane_landmark_iterators_, pose_manager_);
      }
      plane_landmarks_.push_back(secondary_landmarks_[i]);
      plane_landmark_iterators_.push_back(secondary_landmark_iterators_[i]);
      planes_.push_back(secondary_planes_[i]);
      --budget;
      // The anchor node goes with the promoted plane.
      secondary_planes_[i].anchor_node = nullptr;
      // Erasing moves the next hypothesis into slot i, so the loop continues without advancing.
      EraseSecondaryPlane(i);
      continue;
    }
    // Last seen in one update, a hypothesis has age 0 there and reaches 6 in the sixth update
    // without a confirmation. This also removes one with enough confirmations that was still
    // waiting for budget.
    if (secondary_count_since_last_observed_[i] >= kDropCounter) {
      ReleaseAnchor(pose_manager_, &secondary_planes_[i]);
      EraseSecondaryPlane(i);
      continue;
    }
    ++i;
  }
}

// Removes the entry from all five parallel vectors but does not release the anchor; the caller
// must have released it or handed it over first.
void PlaneDetectionManager::EraseSecondaryPlane(size_t index) {
  EraseAt(&secondary_landmarks_, index);
  EraseAt(&secondary_landmark_iterators_, index);
  EraseAt(&hypothesis_counts_, index);
  EraseAt(&secondary_count_since_last_observed_, index);
  EraseAt(&secondary_planes_, index);
}

// Returns indices in ascending order, which MergePlanes relies on. Both polygons must be in W, so
// planes that are not tracking are left out.
void PlaneDetectionManager::MatchPlanes(const PlaneRecords& planes, const Eigen::Vector3d& normal,
                                        const plane_utility::Polygon& polygon_c, double h_c,
                                        std::vector<int>* matched_plane_indices) const {
  CHECK_NOTNULL(matched_plane_indices);
  matched_plane_indices->clear();
  const double area_c = plane_utility::SignedArea(polygon_c);
  for (size_t i = 0; i < planes.size(); ++i) {
    const PlaneRecord& plane = planes[i];
    if (!plane.is_tracking) continue;
    // Normals here are close to vertical, so a surface seen from above and one seen from below
    // give about -1 and cannot join, even at the same height.
    if (normal.dot(plane.normal) < kMinNormalAgreement) continue;
    const double intersection = plane_utility::PolygonIntersectionArea(plane.W_boundary_xy, polygon_c);
    // Leaving before the division also avoids 0/0 when a polygon has no area.
    if (intersection == 0.0) continue;
    const double r =
        intersection / std::min(plane_utility::SignedArea(plane.W_boundary_xy), area_c);
    const double dh = std::abs(GetPlaneHeight(plane.W_T_P) - h_c);
    // The ratio uses the smaller area, so a patch lying wholly inside a large plane scores 1.0 and
    // may differ in height by up to 0.25. With half of the smaller polygon covered, the ratio is
    // 0.5 and the heights must agree within 0.1.
    if ((r > kMatchOverlap && dh < kFarHeight) || (r <= kMatchOverlap && dh < kNearHeight)) {
      matched_plane_indices->push_back(static_cast<int>(i));
    }
  }
}

// Folds all listed planes into the first. Indices must be distinct and ascending, because the
// survivor's index has to stay below every erased one.
void PlaneDetectionManager::MergePlanes(const std::vector<int>& indices, bool mature) {
  PlaneRecords& planes = mature ? planes_ : secondary_planes_;
  std::vector<PlaneLandmarks>& landmarks = mature ? plane_landmarks_ : secondary_landmarks_;
  std::vector<uint64_t>& iterators =
      mature ? plane_landmark_iterators_ : secondary_landmark_iterators_;
  const size_t d = indices[0];
  plane_utility::Polygon collection = planes[d].W_boundary_xy;
  for (size_t k = 1; k < indices.size(); ++k) {
    // Each earlier pass erased one lower entry, so the index shifts down by that many. For indices
    // 1, 4, 6 the first pass erases 4 and the second erases 5, where the former 6 now sits.
    const size_t c = indices[k] - (k - 1);
    MergeLandmarks(landmarks[c], &landmarks[d], &iterators[d]);
    EraseAt(&landmarks, c);
    EraseAt(&iterators, c);
    PlaneRecord& merged = planes[c];
    PlaneRecord& target = planes[d];
    collection.insert(collection.end(), merged.W_boundary_xy.begin(), merged.W_boundary_xy.end());
    // Ids and poses are appended in the same order, the merged plane's own first and then those it
    // had absorbed, so the two lists stay in step.
    target.subsumed_ids.push_back(merged.id);
    target.secondary_W_T_P.push_back(merged.W_T_P);
    if (mature) {
      if (merged.has_anchor) target.has_anchor = true;
      target.subsumed_ids.insert(target.subsumed_ids.end(), merged.subsumed_ids.begin(),
                                 merged.subsumed_ids.end());
      target.secondary_W_T_P.insert(target.secondary_W_T_P.end(), merged.secondary_W_T_P.begin(),
                                    merged.secondary_W_T_P.end());
    }
    // The anchor must be released before the erase destroys the record that refers to it.
    ReleaseAnchor(pose_manager_, &merged);
    EraseAt(&planes, c);
    if (!mature) {
      // Confirmations add up and the more recent sighting wins, so two hypotheses with one
      // confirmation each have two once merged.
      hypothesis_counts_[d] += hypothesis_counts_[c];
      secondary_count_since_last_observed_[d] = std::min(secondary_count_since_last_observed_[d],
                                                         secondary_count_since_last_observed_[c]);
      EraseAt(&hypothesis_counts_, c);
      EraseAt(&secondary_count_since_last_observed_, c);
    }
  }
  // The hull is built once from the vertices of all merged planes, so the result also covers any
  // gaps between them.
  plane_utility::ConvexHull(collection, &planes[d].W_boundary_xy);
}

bool PlaneDetectionManager::RefinePlaneHeight(const PlaneLandmarks& landmarks,
                                              double initial_height,
                                              double* W_plane_height_estimate_refined) const {
  CHECK(W_plane_height_estimate_refined);
  if (!floor_detector_.RefineHeight(landmarks, W_plane_height_estimate_refined, initial_height)) {
    LOG(ERROR) << "The refinement should not fail. Check why landmarks does not contain any "
                  "inliers.";
    return false;
  }
  return true;
}

// Mature planes keep their ids, anchors and anchor-frame geometry, and can be tracked again once
// their anchor poses resolve. Hypotheses are discarded, and their anchors have to be released
// before the records are cleared. The id counter runs on, so ids are not reused.
void PlaneDetectionManager::Reset() {
  for (PlaneRecord& plane : planes_) plane.is_tracking = false;
  for (PlaneRecord& plane : secondary_planes_) ReleaseAnchor(pose_manager_, &plane);
  secondary_planes_.clear();
  secondary_landmarks_.clear();
  secondary_landmark_iterators_.clear();
  hypothesis_counts_.clear();
  secondary_count_since_last_observed_.clear();
  W_T_odometry_world_ = geometry_toolbox::TypedTransformation<double>();
}

// Takes the mutex itself, so callers must not hold it. A false return leaves the output untouched.
bool PlaneDetectionManager::FillPlanes(engine_data::EstimatedPlanes* planes,
                                       bool clear_merge_records) {
  if (!enabled_.load()) return false;
  absl::MutexLock lock(&mutex_);
  if (!has_planes_ || planes_.empty()) return false;
  planes->status = 2;
  planes->timestamp = timestamp_;
  for (PlaneRecord& plane : planes_) {
    geometry_toolbox::TypedTransformation<double> W_T_anchor;
    // If the anchor pose cannot be obtained, the plane is still reported, using its last known
    // W_T_anchor and marked as not tracking.
    if (odometry_world_node_ != nullptr && latest_world_node_ != nullptr &&
        plane.anchor_node != nullptr &&
        pose_manager_->GetAnchorPose(plane.anchor_node, latest_world_node_, &W_T_anchor)) {
      plane.W_T_anchor = W_T_anchor;
      plane.is_tracking = true;
      plane.timestamp = timestamp_;
    } else {
      plane.is_tracking = false;
    }
    // One transform serves both directions, so each plane ends up back in its anchor frame. Only
    // the plane is moved; its landmarks stay in the anchor frame throughout.
    const geometry_toolbox::TypedTransformation<double> T = plane.W_T_anchor * device_T_camera_;
    TransformPlane(T, &plane);
    SetPlaneRotationFromNormal(plane.normal, &plane.W_T_P);
    plane_utility::EnsureConvex(&plane.W_boundary_xy);
    AppendFormattedPlane(plane, &planes->planes);
    if (clear_merge_records) {
      plane.subsumed_ids.clear();
      plane.secondary_W_T_P.clear();
    }
    // Making the boundary convex may have changed its vertex count, so the z list is matched to it
    // before the inverse transform.
    ResizeBoundaryZ(&plane);
    TransformPlane(T.Inverse(), &plane);
  }
  return true;
}

}  // namespace plane_detection_with_nodes
