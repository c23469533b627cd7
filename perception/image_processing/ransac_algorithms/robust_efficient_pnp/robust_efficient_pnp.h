#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_ROBUST_EFFICIENT_PNP_ROBUST_EFFICIENT_PNP_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_ROBUST_EFFICIENT_PNP_ROBUST_EFFICIENT_PNP_H_

// Camera pose from many 2-D/3-D correspondences (EPnP): map points are weighted sums of four
// control points (the centroid and the centroid plus the unit axes), the camera-frame control
// points lie in the null space of a 2N x 12 system built from the normalised image points, and
// the pose aligns the two control-point sets. With --refine_efficient_pnp_pose the camera control
// points then move within the four-dimensional null space while the alignment improves.
//
//   Eigen::Matrix3d C_R_G;
//   Eigen::Vector3d C_t_G;   // x_C = C_R_G x_G + C_t_G
//   double error;            // largest singular value of the control-point residual, map units
//   robust_efficient_pnp::EstimatePoseEfficientPnP(G_points, image_points, &C_R_G, &C_t_G,
//                                                  &error);
//
// The solver reports no failure; callers judge the pose by `error`.

#include <vector>

#include <Eigen/Core>

#include "base/commandlineflags/commandlineflags.h"
#include "base/geometry_toolbox/typed_transformation.h"

DECLARE_bool(refine_efficient_pnp_pose);
DECLARE_int32(epnp_max_number_of_refinement_iterations);
DECLARE_int32(repnp_max_number_of_iterations);

namespace robust_efficient_pnp {

void EstimatePoseEfficientPnP(const Eigen::Matrix3Xd& G_points, const Eigen::Matrix2Xd& image_points,
                              Eigen::Matrix3d* estimated_C_R_G, Eigen::Vector3d* estimated_C_t_G,
                              double* error);

// Needs at least 20 correspondences (else false, G_T_C untouched); writes the camera pose in the
// map frame and returns whether `error` is below 0.01. A non-finite pose (from non-finite input)
// gives false and leaves G_T_C untouched.
bool EstimateMapPoseEfficientPnP(const Eigen::Matrix3Xd& G_p_inliers,
                                 const Eigen::Matrix2Xd& C_p_inliers,
                                 geometry_toolbox::TypedTransformation<double>* G_T_C);

namespace internal {

// The solver with its switches explicit; `accepted_errors` (optional) receives the error after
// the initial alignment and after every accepted re-alignment.
void EstimatePoseEfficientPnP(const Eigen::Matrix3Xd& G_points,
                              const Eigen::Matrix2Xd& image_points, bool refine,
                              int max_refinement_iterations, Eigen::Matrix3d* C_R_G,
                              Eigen::Vector3d* C_t_G, double* error,
                              std::vector<double>* accepted_errors);

// Column 3 of the null space, negated when a control point (three numbers each) has a negative
// depth.
Eigen::Matrix<double, 12, 1> InitialControlPoints(const Eigen::Matrix<double, 12, 4>& N);

}  // namespace internal
}  // namespace robust_efficient_pnp

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_ROBUST_EFFICIENT_PNP_ROBUST_EFFICIENT_PNP_H_
