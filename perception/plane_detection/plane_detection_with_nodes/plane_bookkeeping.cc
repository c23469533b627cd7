/*
 * Keeps the records, landmark rings and anchor nodes of a plane population consistent while planes
 * are created, observed, refined and deleted. A new plane starts with an empty ring, which later
 * observations fill by landmark id; refinement then re-reads those ids from an update and moves
 * the plane's height. The parallel vectors are tied together by index alone, so whatever adds or
 * removes a plane has to touch them at the same position.
 */
#include "perception/plane_detection/plane_detection_with_nodes/plane_bookkeeping.h"

#include <algorithm>

#include "base/logging/logging.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_manager_utilities.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_pose_helpers.h"

namespace plane_detection_with_nodes {

// Five vectors grow by one entry each, so the new plane has the same index in all of them provided
// they had equal lengths before. The id is taken from the counter before it is incremented:
// starting at 7, two calls give ids 7 and 8 and leave 9.
void AddSecondaryPlane(const geometry_toolbox::TypedTransformation<double>& W_T_device,
                       const Eigen::Vector3d& normal, pose_manager::PoseManagerInterface* pose_manager,
                       std::vector<PlaneLandmarks>* landmarks, std::vector<uint64_t>* landmark_iterators,
                       std::vector<uint64_t>* hypothesis_counts,
                       std::vector<int32_t>* count_since_last_observed, PlaneRecords* planes,
                       double timestamp_s, double h, uint64_t* next_available_plane_id) {
  CHECK(pose_manager != nullptr);
  CHECK(landmarks != nullptr);
  CHECK(landmark_iterators != nullptr);
  CHECK(hypothesis_counts != nullptr);
  CHECK(count_since_last_observed != nullptr);
  CHECK(planes != nullptr);
  CHECK(next_available_plane_id != nullptr);
  landmarks->emplace_back();
  // Reserves the full ring at once, so later appends up to the limit do not reallocate.
  landmarks->back().reserve(kMaxLandmarksPerPlane);
  landmark_iterators->push_back(0);
  hypothesis_counts->push_back(0);
  count_since_last_observed->push_back(5);

  PlaneRecord plane;
  plane.id = static_cast<int32_t>(*next_available_plane_id);
  plane.normal = normal;
  // The rotation stays unset until the first refinement gives the plane its height.
  plane.W_T_P.mutable_translation()->z() = -h;
  plane.W_T_P.mutable_quaternion()->setZero();
  plane.anchor_node = pose_manager->CreateAnchorNode(timestamp_s);
  // Stored even when no anchor node could be created.
  plane.W_T_anchor = W_T_device;
  planes->push_back(std::move(plane));
  *next_available_plane_id += 1;
}

// Scans the whole list for the id first, so a known landmark is refreshed without moving the ring
// position. The list and its position must be passed as a pair: the position may not exceed the
// list's size.
void AddLandmark(const PlaneLandmark& landmark, PlaneLandmarks* landmarks,
                 uint64_t* landmark_iterator) {
  CHECK(landmarks != nullptr);
  CHECK(landmark_iterator != nullptr);
  for (PlaneLandmark& existing : *landmarks) {
    if (existing.id == landmark.id) {
      existing.position = landmark.position;
      existing.variance = landmark.variance;
      return;
    }
  }
  const uint64_t i = *landmark_iterator;
  // Position and size are equal while the ring fills, so the landmark is appended. After the
  // 1000th the position wraps to 0 while the size stays 1000; from then on the branch below
  // overwrites the oldest slot.
  if (i == landmarks->size()) {
    landmarks->push_back(landmark);
  } else {
    (*landmarks)[i] = landmark;
  }
  *landmark_iterator = (i + 1) % kMaxLandmarksPerPlane;
}

// Each index must be valid for update_landmarks, as no bounds are checked here.
void AddLandmarks(const PlaneLandmarks& update_landmarks, const std::vector<int>& indices,
                  PlaneLandmarks* existing_landmarks, uint64_t* existing_landmark_iterator) {
  CHECK(existing_landmarks != nullptr);
  CHECK(existing_landmark_iterator != nullptr);
  for (int index : indices) {
    AddLandmark(update_landmarks[index], existing_landmarks, existing_landmark_iterator);
  }
}

// For an id in both lists the source's position and variance win. When the ring is full, new ids
// from the source push out the oldest entries.
void MergeLandmarks(const PlaneLandmarks& source, PlaneLandmarks* existing_landmarks,
                    uint64_t* existing_landmark_iterator) {
  CHECK(existing_landmarks != nullptr);
  CHECK(existing_landmark_iterator != nullptr);
  for (const PlaneLandmark& landmark : source) {
    AddLandmark(landmark, existing_landmarks, existing_landmark_iterator);
  }
}

void DeleteExcessPlanes(uint64_t m, PlaneRecords* planes, std::vector<PlaneLandmarks>* landmarks,
                        std::vector<uint64_t>* landmark_iterators,
                        pose_manager::PoseManagerInterface* pose_manager) {
  CHECK(planes != nullptr);
  CHECK(landmarks != nullptr);
  CHECK(landmark_iterators != nullptr);
  // Also keeps the unsigned subtraction below from wrapping around.
  if (planes->size() <= m) return;
  const uint64_t unanchored = std::count_if(planes->begin(), planes->end(),
                                            [](const PlaneRecord& p) { return !p.has_anchor; });
  // Capped by the planes that may go: with 24 planes, a limit of 20 and 22 of them anchored, n is
  // min(4, 2) = 2 and 22 planes remain. The cap also guarantees that each pass finds a plane.
  const uint64_t n = std::min<uint64_t>(planes->size() - m, unanchored);
  for (uint64_t k = 0; k < n; ++k) {
    // The first among equally old planes goes first.
    int index_to_delete = -1;
    for (size_t i = 0; i < planes->size(); ++i) {
      const PlaneRecord& plane = (*planes)[i];
      if (plane.has_anchor) continue;
      // The first free plane is taken without comparing times, so even infinite timestamps yield a
      // choice. The strict comparison then keeps the lower index on a tie.
      if (index_to_delete < 0 ||
          plane.last_observed_timestamp < (*planes)[index_to_delete].last_observed_timestamp) {
        index_to_delete = static_cast<int>(i);
      }
    }
    CHECK(index_to_delete >= 0) << "Should always be able to find a plane to delete.";
    // Has to precede the erase, which destroys the record holding the node pointer.
    if (pose_manager != nullptr) ReleaseAnchor(pose_manager, &(*planes)[index_to_delete]);
    planes->erase(planes->begin() + index_to_delete);
    landmarks->erase(landmarks->begin() + index_to_delete);
    landmark_iterators->erase(landmark_iterators->begin() + index_to_delete);
  }
}

// Looks up each of the plane's landmarks in the update by binary search, so the update must be
// sorted by id; the plane's own list may be in any order. The result tells whether a landmark was
// re-observed, not whether the height moved: it is true even when the refinement fails.
bool RefineWithUpdatedLandmarks(const floor_detection::FloorDetection& floor_detector,
                                const PlaneLandmarks& update_landmarks,
                                PlaneLandmarks* plane_landmarks, PlaneRecord* plane) {
  CHECK(plane_landmarks != nullptr);
  CHECK(plane != nullptr);
  bool changed = false;
  for (PlaneLandmark& entry : *plane_landmarks) {
    const auto it = std::lower_bound(
        update_landmarks.begin(), update_landmarks.end(), entry.id,
        [](const PlaneLandmark& landmark, int32_t id) { return landmark.id < id; });
    // lower_bound gives the first id not below the wanted one, which may be a different landmark,
    // so equality is checked as well.
    if (it != update_landmarks.end() && it->id == entry.id) {
      entry.position = it->position;
      entry.variance = it->variance;
      changed = true;
    }
  }
  if (!changed) return false;
  double refined = 0.0;
  // The current height is the centre for the weights, so landmarks far from it count less.
  // Landmarks that were not re-observed take part with their old positions.
  if (floor_detector.RefineHeight(*plane_landmarks, &refined, GetPlaneHeight(plane->W_T_P))) {
    SetPlaneHeight(&plane->W_T_P, &plane->secondary_W_T_P, refined);
  } else {
    LOG(ERROR) << "Updating existing planes with their refined landmarks failed. This should not "
                  "happen.";
  }
  return true;
}

// Sets last_observed_timestamp, by which DeleteExcessPlanes picks its victims, so an observed
// plane moves back in the deletion order.
void UpdatePlaneObservation(const std::vector<int>& inlier_indices,
                            const PlaneLandmarks& update_landmarks, PlaneRecord* plane,
                            double timestamp) {
  CHECK(plane != nullptr);
  plane->timestamp = timestamp;
  plane->last_observed_timestamp = timestamp;
  plane->needs_refinement = true;
  UpdateBoundaryXY(update_landmarks, inlier_indices, &plane->W_boundary_xy);
}

// Clearing the pointer makes a second call harmless. The pose manager must not be null if the
// plane holds a node.
void ReleaseAnchor(pose_manager::PoseManagerInterface* pose_manager, PlaneRecord* plane) {
  if (plane->anchor_node == nullptr) return;
  pose_manager->RemoveAnchorNode(plane->anchor_node);
  plane->anchor_node = nullptr;
}

}  // namespace plane_detection_with_nodes
