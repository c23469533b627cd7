#ifndef PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_BOOKKEEPING_H_
#define PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_BOOKKEEPING_H_

// The state of one plane and the functions that create planes, collect their landmarks, delete
// the excess and re-estimate heights. The plane detection manager keeps each population of planes
// in index-aligned vectors (records, landmark lists, ring positions) and calls these with its
// mutex held.
//
// A plane's landmark list is a ring of at most kMaxLandmarksPerPlane entries with one entry per
// landmark id: a re-observed id is updated in place, a new id takes the slot after the previous
// new one.

#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/plane_detection/floor_detection/floor_detection.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_landmark.h"
#include "perception/plane_detection/plane_utility/boundary_2d.h"
#include "perception/pose_manager/pose_manager_interface.h"

namespace plane_detection_with_nodes {

constexpr uint64_t kMaxLandmarksPerPlane = 1000;

using TransformationVector = std::vector<geometry_toolbox::TypedTransformation<double>,
                                         Eigen::aligned_allocator<geometry_toolbox::TypedTransformation<double>>>;

struct PlaneRecord {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // The pose-graph node the plane is attached to; null when the pose manager held no device pose
  // for the creation time. Owned by the pose manager; the plane gives it back when it goes.
  pose_manager::AnchorNode* anchor_node = nullptr;
  bool is_tracking = true;       // the anchor's pose was resolved in the latest pass
  bool needs_refinement = true;  // some landmarks may have been re-estimated
  bool has_anchor = false;       // the session attached anchors: never deleted
  int32_t id = 0;
  double timestamp = std::numeric_limits<double>::quiet_NaN();
  double last_observed_timestamp = std::numeric_limits<double>::quiet_NaN();
  Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();  // (0, 0, +-1) in W, never transformed
  // z of the translation is the negated height; z of the plane frame is the normal.
  geometry_toolbox::TypedTransformation<double> W_T_P;
  geometry_toolbox::TypedTransformation<double> W_T_anchor;
  TransformationVector secondary_W_T_P;  // planes merged into this one since the last report
  plane_utility::Polygon W_boundary_xy;  // convex, counter-clockwise
  std::vector<double> boundary_z;        // z of each boundary vertex while moved between frames
  std::vector<int32_t> subsumed_ids;     // index-aligned with secondary_W_T_P
};

using PlaneRecords = std::vector<PlaneRecord, Eigen::aligned_allocator<PlaneRecord>>;

// Appends a new plane at height h with its landmark list, ring position 0, hypothesis count 0 and
// counter 5, anchored at the device pose of `timestamp_s`.
void AddSecondaryPlane(const geometry_toolbox::TypedTransformation<double>& W_T_device,
                       const Eigen::Vector3d& normal, pose_manager::PoseManagerInterface* pose_manager,
                       std::vector<PlaneLandmarks>* landmarks, std::vector<uint64_t>* landmark_iterators,
                       std::vector<uint64_t>* hypothesis_counts,
                       std::vector<int32_t>* count_since_last_observed, PlaneRecords* planes,
                       double timestamp_s, double h, uint64_t* next_available_plane_id);

void AddLandmark(const PlaneLandmark& landmark, PlaneLandmarks* landmarks,
                 uint64_t* landmark_iterator);

// The indexed landmarks of the update, in index-list order.
void AddLandmarks(const PlaneLandmarks& update_landmarks, const std::vector<int>& indices,
                  PlaneLandmarks* existing_landmarks, uint64_t* existing_landmark_iterator);

void MergeLandmarks(const PlaneLandmarks& source, PlaneLandmarks* existing_landmarks,
                    uint64_t* existing_landmark_iterator);

// Deletes planes without anchors, the longest unobserved first, until at most m remain or none
// without anchors is left. Deleted planes give their anchor nodes back to the pose manager.
void DeleteExcessPlanes(uint64_t m, PlaneRecords* planes, std::vector<PlaneLandmarks>* landmarks,
                        std::vector<uint64_t>* landmark_iterators,
                        pose_manager::PoseManagerInterface* pose_manager);

// Takes the update's positions of the plane's re-observed landmarks (the update is in increasing
// id order) and refines the height over them. False when none was re-observed.
bool RefineWithUpdatedLandmarks(const floor_detection::FloorDetection& floor_detector,
                                const PlaneLandmarks& update_landmarks,
                                PlaneLandmarks* plane_landmarks, PlaneRecord* plane);

// Records an observation at `timestamp` and grows the boundary with the inliers' x-y.
void UpdatePlaneObservation(const std::vector<int>& inlier_indices,
                            const PlaneLandmarks& update_landmarks, PlaneRecord* plane,
                            double timestamp);

// Gives a plane's anchor node back to the pose manager (nothing for a plane without one).
void ReleaseAnchor(pose_manager::PoseManagerInterface* pose_manager, PlaneRecord* plane);

}  // namespace plane_detection_with_nodes

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_BOOKKEEPING_H_
