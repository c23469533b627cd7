#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_POSE_MANIFOLDS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_POSE_MANIFOLDS_H_

// Manifolds of the 7-value keyframe pose [I_q_G (4), G_p_I (3)]:
//   CreatePoseManifold():      JPL quaternion x Euclidean 3, tangent 6;
//   CreateFirstPoseManifold(): first-state quaternion x position held constant, tangent 2.
// Built here so that the product-manifold templates stay out of the including files.

#include <memory>

#include <ceres/manifold.h>

namespace bundle_error_terms {

std::unique_ptr<ceres::Manifold> CreatePoseManifold();
std::unique_ptr<ceres::Manifold> CreateFirstPoseManifold();

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_POSE_MANIFOLDS_H_
