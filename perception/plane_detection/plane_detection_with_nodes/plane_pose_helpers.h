#ifndef PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_POSE_HELPERS_H_
#define PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_POSE_HELPERS_H_

// Heights, rotations and rigid moves of a plane. A plane's height is the negated z of its pose's
// translation; an upward plane has the identity rotation, a downward one a half turn about x.

#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_bookkeeping.h"

namespace plane_detection_with_nodes {

double GetPlaneHeight(const geometry_toolbox::TypedTransformation<double>& W_T_P);

// Moves the plane and every pose merged into it to height h.
void SetPlaneHeight(geometry_toolbox::TypedTransformation<double>* W_T_P,
                    TransformationVector* secondary_W_T_P, double h);

void SetPlaneRotationFromNormal(const Eigen::Vector3d& normal,
                                geometry_toolbox::TypedTransformation<double>* W_T_P);

// T applied to the plane's poses and boundary (whose vertices are (x, y, boundary_z)). The
// normal is not changed. boundary_z must hold one entry per boundary vertex.
void TransformPlane(const geometry_toolbox::TypedTransformation<double>& T, PlaneRecord* plane);

void TransformPlaneAndLandmarks(const geometry_toolbox::TypedTransformation<double>& T,
                                PlaneRecord* plane, PlaneLandmarks* landmarks);

}  // namespace plane_detection_with_nodes

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_POSE_HELPERS_H_
