/*
 * Maintains plane boundaries as convex polygons in world x-y and turns plane records into the
 * entries that report them. UpdateBoundaryXY grows a boundary from new landmarks;
 * AppendFormattedPlane later expresses it in the plane's own frame through FormatPlaneBoundary.
 * Null output pointers abort.
 */
#include "perception/plane_detection/plane_detection_with_nodes/plane_manager_utilities.h"

#include <algorithm>

#include "base/logging/logging.h"

namespace plane_detection_with_nodes {

void UpdateBoundaryXY(const PlaneLandmarks& landmarks, const std::vector<int>& indices,
                      plane_utility::Polygon* W_boundary_xy) {
  CHECK(W_boundary_xy != nullptr);
  plane_utility::Polygon points;
  points.reserve(indices.size() + W_boundary_xy->size());
  for (int index : indices) points.push_back(landmarks[index].position.head<2>());
  points.insert(points.end(), W_boundary_xy->begin(), W_boundary_xy->end());
  // The old vertices are already copied into points. Clearing any earlier would lose them and
  // shrink the boundary to the new landmarks.
  W_boundary_xy->clear();
  plane_utility::ConvexHull(points, W_boundary_xy);
}

void FormatPlaneBoundary(const plane_utility::Polygon& W_boundary_xy,
                         const geometry_toolbox::TypedTransformation<double>& W_T_P,
                         const Eigen::Vector3d& normal, plane_utility::Polygon* P_boundary_polygon,
                         plane_utility::Rectangle* P_boundary_rectangle) {
  CHECK(P_boundary_polygon != nullptr);
  CHECK(P_boundary_rectangle != nullptr);
  // Expects a rotation that is the identity or a half turn about x. The block is then diag(1, 1)
  // or diag(1, -1), and its transpose is its inverse. With origin (1, 2), vertex (3, 1) becomes
  // (2, -1) upward and (2, 1) downward.
  const Eigen::Matrix2d R2 = W_T_P.R().topLeftCorner<2, 2>();
  const Eigen::Vector2d t = W_T_P.translation().head<2>();
  P_boundary_polygon->clear();
  P_boundary_polygon->reserve(W_boundary_xy.size());
  for (const auto& vertex : W_boundary_xy) {
    P_boundary_polygon->push_back(R2.transpose() * (vertex - t));
  }
  // The half turn of a downward plane mirrors the counter-clockwise boundary.
  const bool downward = normal.z() < 0.0;
  // The rectangle is computed on the counter-clockwise order; the second reversal then restores
  // the order of the world boundary.
  if (downward) std::reverse(P_boundary_polygon->begin(), P_boundary_polygon->end());
  plane_utility::MinimumAreaRectangle(*P_boundary_polygon, /*is_convex=*/true,
                                      P_boundary_rectangle);
  if (downward) std::reverse(P_boundary_polygon->begin(), P_boundary_polygon->end());
}

void AppendFormattedPlane(
    const PlaneRecord& plane,
    std::vector<engine_data::EstimatedPlane, Eigen::aligned_allocator<engine_data::EstimatedPlane>>*
        formatted_plane_vector) {
  CHECK(formatted_plane_vector != nullptr);
  engine_data::EstimatedPlane entry;
  entry.plane_id = plane.id;
  entry.timestamp = plane.timestamp;
  entry.plane_pose = plane.W_T_P;
  // A plane that is not tracking is reported with its last pose and an empty polygon.
  if (plane.is_tracking) {
    plane_utility::Rectangle rectangle;
    FormatPlaneBoundary(plane.W_boundary_xy, plane.W_T_P, plane.normal, &entry.P_boundary_polygon,
                        &rectangle);
    std::copy(rectangle.begin(), rectangle.end(), entry.P_boundary_rectangle);
  }
  entry.subsumed_by = -1;
  entry.has_current_pose = plane.is_tracking;
  formatted_plane_vector->push_back(entry);

  // subsumed_ids and secondary_W_T_P are parallel: index i of both describes the same merged
  // plane. These entries carry no boundary, only the pose and the id of the plane that took them
  // in.
  for (size_t i = 0; i < plane.subsumed_ids.size(); ++i) {
    engine_data::EstimatedPlane subsumed;
    subsumed.plane_id = plane.subsumed_ids[i];
    subsumed.timestamp = plane.timestamp;
    subsumed.plane_pose = plane.secondary_W_T_P[i];
    subsumed.subsumed_by = plane.id;
    subsumed.has_current_pose = plane.is_tracking;
    formatted_plane_vector->push_back(subsumed);
  }
}

}  // namespace plane_detection_with_nodes
