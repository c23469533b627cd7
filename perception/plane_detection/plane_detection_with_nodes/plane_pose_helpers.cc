/*
 * Sets, reads and moves the pose of a plane record. Between transforms a pose is gravity aligned,
 * with one of two fixed rotations, and merged planes share the height of their plane. A transform
 * moves poses, boundary and landmarks together so that they stay in one frame.
 */
#include "perception/plane_detection/plane_detection_with_nodes/plane_pose_helpers.h"

#include "base/logging/logging.h"

namespace plane_detection_with_nodes {

// Height is the distance below the world origin: z = -1.4 gives 1.4, and a plane above the origin
// has a negative height.
double GetPlaneHeight(const geometry_toolbox::TypedTransformation<double>& W_T_P) {
  return -W_T_P.translation().z();
}

void SetPlaneHeight(geometry_toolbox::TypedTransformation<double>* W_T_P,
                    TransformationVector* secondary_W_T_P, double h) {
  CHECK(W_T_P != nullptr);
  CHECK(secondary_W_T_P != nullptr);
  W_T_P->mutable_translation()->z() = -h;
  for (auto& S : *secondary_W_T_P) S.mutable_translation()->z() = -h;
}

void SetPlaneRotationFromNormal(const Eigen::Vector3d& normal,
                                geometry_toolbox::TypedTransformation<double>* W_T_P) {
  CHECK(W_T_P != nullptr);
  // Only the sign of z counts; a z of exactly 0 is treated as upward.
  if (normal.z() < 0.0) {
    *W_T_P->mutable_quaternion() << 1.0, 0.0, 0.0, 0.0;  // half turn about x
  } else {
    *W_T_P->mutable_quaternion() << 0.0, 0.0, 0.0, 1.0;
  }
}

void TransformPlane(const geometry_toolbox::TypedTransformation<double>& T, PlaneRecord* plane) {
  CHECK(plane != nullptr);
  for (auto& S : plane->secondary_W_T_P) S = T * S;
  CHECK_EQ(plane->boundary_z.size(), plane->W_boundary_xy.size());
  for (size_t i = 0; i < plane->W_boundary_xy.size(); ++i) {
    // A tilting transform mixes z into x and y, so the vertex is moved as a full 3D point.
    const Eigen::Vector3d moved =
        T * Eigen::Vector3d(plane->W_boundary_xy[i].x(), plane->W_boundary_xy[i].y(),
                            plane->boundary_z[i]);
    plane->W_boundary_xy[i] = moved.head<2>();
    plane->boundary_z[i] = moved.z();
  }
  plane->W_T_P = T * plane->W_T_P;
}

void TransformPlaneAndLandmarks(const geometry_toolbox::TypedTransformation<double>& T,
                                PlaneRecord* plane, PlaneLandmarks* landmarks) {
  CHECK(plane != nullptr);
  CHECK(landmarks != nullptr);
  TransformPlane(T, plane);
  // T * x with the rotation matrix formed once rather than per point.
  const Eigen::Matrix3d R = T.R();
  for (PlaneLandmark& landmark : *landmarks) {
    landmark.position = Eigen::Vector3d(R * landmark.position) + T.translation();
  }
}

}  // namespace plane_detection_with_nodes
