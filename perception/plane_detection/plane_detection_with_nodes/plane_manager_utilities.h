#ifndef PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_MANAGER_UTILITIES_H_
#define PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_MANAGER_UTILITIES_H_

// Boundaries of planes and the entries that report them.

#include <vector>

#include <Eigen/StdVector>

#include "base/engine_data/landmarks_and_planes.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_bookkeeping.h"

namespace plane_detection_with_nodes {

// The boundary becomes the convex hull of the indexed landmarks' x-y and its own vertices.
void UpdateBoundaryXY(const PlaneLandmarks& landmarks, const std::vector<int>& indices,
                      plane_utility::Polygon* W_boundary_xy);

// The world boundary in the plane frame and its minimum-area rectangle. A downward plane's
// polygon keeps the order of its world boundary.
void FormatPlaneBoundary(const plane_utility::Polygon& W_boundary_xy,
                         const geometry_toolbox::TypedTransformation<double>& W_T_P,
                         const Eigen::Vector3d& normal, plane_utility::Polygon* P_boundary_polygon,
                         plane_utility::Rectangle* P_boundary_rectangle);

// One entry for the plane, then one per plane merged into it since the last report.
void AppendFormattedPlane(
    const PlaneRecord& plane,
    std::vector<engine_data::EstimatedPlane, Eigen::aligned_allocator<engine_data::EstimatedPlane>>*
        formatted_plane_vector);

}  // namespace plane_detection_with_nodes

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_MANAGER_UTILITIES_H_
