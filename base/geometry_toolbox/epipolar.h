#ifndef BASE_GEOMETRY_TOOLBOX_EPIPOLAR_H_
#define BASE_GEOMETRY_TOOLBOX_EPIPOLAR_H_

// The first-order (Sampson) distance of a correspondence to an essential matrix.
//
//   double d = geometry_toolbox::SampsonDistance(E, x1, x2);   // x1, x2 = (x, y, 1)
//
// With x1 in the first view and x2 in the second (x2^T E x1 = 0 for an exact correspondence):
// (x2^T E x1)^2 / ((E x1)_0^2 + (E x1)_1^2 + (E^T x2)_0^2 + (E^T x2)_1^2), a squared distance
// in normalised image units; 1 when the denominator is 0.

#include <Eigen/Core>

#include "base/logging/logging.h"

namespace geometry_toolbox {

// The numerator and the denominator of the Sampson distance, for callers that compare them
// without dividing.
inline void SampsonTerms(const Eigen::Matrix3d& E, const Eigen::Vector3d& x1,
                         const Eigen::Vector3d& x2, double* numerator, double* denominator) {
  const Eigen::Vector3d e_x1 = E * x1;
  const Eigen::Vector3d et_x2 = E.transpose() * x2;
  const double residual = x2.dot(e_x1);
  *numerator = residual * residual;
  *denominator = e_x1(0) * e_x1(0) + e_x1(1) * e_x1(1) + et_x2(0) * et_x2(0) + et_x2(1) * et_x2(1);
}

inline double SampsonDistance(const Eigen::Matrix3d& E, const Eigen::Vector3d& x1,
                              const Eigen::Vector3d& x2) {
  CHECK(x1(2) == 1.);
  CHECK(x2(2) == 1.);
  double numerator, denominator;
  SampsonTerms(E, x1, x2, &numerator, &denominator);
  if (denominator == 0.0) return 1.0;
  return numerator / denominator;
}

}  // namespace geometry_toolbox

#endif  // BASE_GEOMETRY_TOOLBOX_EPIPOLAR_H_
