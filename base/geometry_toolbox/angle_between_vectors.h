#ifndef BASE_GEOMETRY_TOOLBOX_ANGLE_BETWEEN_VECTORS_H_
#define BASE_GEOMETRY_TOOLBOX_ANGLE_BETWEEN_VECTORS_H_

// The angle between two vectors, in radians, in [0, pi]:
//
//   double parallax = AngleBetweenVectors(a - x, b - x);
//
// The cosine is clamped to [-1, 1] before acos, so (anti)parallel vectors give exactly 0 or pi
// instead of NaN from rounding. A zero-length vector is fatal.

#include <algorithm>
#include <cmath>

#include <Eigen/Core>

#include "base/logging/logging.h"

namespace geometry_toolbox {

template <typename Derived1, typename Derived2>
typename Derived1::Scalar AngleBetweenVectors(const Eigen::MatrixBase<Derived1>& v1,
                                              const Eigen::MatrixBase<Derived2>& v2) {
  using T = typename Derived1::Scalar;
  const T v1_v2_norm_product = v1.norm() * v2.norm();
  CHECK(v1_v2_norm_product > 0) << "Can not compute the angle between vectors with zero length.";
  const T cosine = v1.dot(v2) / v1_v2_norm_product;
  return std::acos(std::min(T(1), std::max(T(-1), cosine)));
}

}  // namespace geometry_toolbox

#endif  // BASE_GEOMETRY_TOOLBOX_ANGLE_BETWEEN_VECTORS_H_
