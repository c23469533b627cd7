/*
 * Joins a quaternion manifold for values 0 to 3 and a position manifold for values 4 to 6 into one
 * Ceres manifold per pose block.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"

#include <ceres/product_manifold.h>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/first_state_jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"

namespace bundle_error_terms {

std::unique_ptr<ceres::Manifold> CreatePoseManifold() {
  return std::make_unique<
      ceres::ProductManifold<JPLQuaternionParameterization, ceres::EuclideanManifold<3>>>();
}

std::unique_ptr<ceres::Manifold> CreateFirstPoseManifold() {
  // SubsetManifold needs constructor arguments; its indices count within the position part, and
  // fixing all three leaves it no tangent.
  return std::make_unique<
      ceres::ProductManifold<FirstStateJPLQuaternionParameterization, ceres::SubsetManifold>>(
      FirstStateJPLQuaternionParameterization(), ceres::SubsetManifold(3, {0, 1, 2}));
}

}  // namespace bundle_error_terms
