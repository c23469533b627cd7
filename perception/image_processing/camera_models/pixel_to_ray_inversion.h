#ifndef PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_PIXEL_TO_RAY_INVERSION_H_
#define PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_PIXEL_TO_RAY_INVERSION_H_

// Undistorted radius r from distorted radius rd for the radial models without a closed-form
// inverse, by Halley's method (Newton's step corrected with the second derivative):
//
//   T r = InvertPoly3<double>(10, 1e-6, rd, k1, k2, k3);
//
// The iteration starts at r = rd and stops when a step is at most the tolerance; the wrappers
// return |r| whether or not it converged. No bracketing: callers keep rd inside the monotonic
// part of the distortion.

#include <cmath>

#include "base/logging/logging.h"

namespace camera_models {
namespace internal {

// r (1 + k1 r^2 + k2 r^4) - rd.
template <typename T>
struct Poly2Inverter {
  // The parameter's spelling is the one its CHECK message has always carried.
  void operator()(T x, T* function, T* first_derivative, T* second_derivaive) const {
    CHECK_NOTNULL(function);
    CHECK_NOTNULL(first_derivative);
    CHECK_NOTNULL(second_derivaive);
    T* const second_derivative = second_derivaive;
    const T x2 = x * x;
    *function = x * (T(1) + k1 * x2 + k2 * x2 * x2) - rd;
    *first_derivative = T(1) + T(3) * k1 * x2 + T(5) * k2 * x2 * x2;
    *second_derivative = (T(6) * k1 + T(20) * k2 * x2) * x;
  }
  const T rd, k1, k2;
};

// r (1 + k1 r^2 + k2 r^4 + k3 r^6) - rd.
template <typename T>
struct Poly3Inverter {
  // The parameter's spelling is the one its CHECK message has always carried.
  void operator()(T x, T* function, T* first_derivative, T* second_derivaive) const {
    CHECK_NOTNULL(function);
    CHECK_NOTNULL(first_derivative);
    CHECK_NOTNULL(second_derivaive);
    T* const second_derivative = second_derivaive;
    const T x2 = x * x;
    const T x4 = x2 * x2;
    *function = x * (T(1) + k1 * x2 + k2 * x4 + k3 * x4 * x2) - rd;
    *first_derivative = T(1) + T(3) * k1 * x2 + T(5) * k2 * x4 + T(7) * k3 * x4 * x2;
    *second_derivative = (T(6) * k1 + T(20) * k2 * x2 + T(42) * k3 * x4) * x;
  }
  const T rd, k1, k2, k3;
};

// atan(A r) / w + r^3 (k1 + r^2 (k2 + r^2 k3)) - rd, A = 2 tan(w / 2).
template <typename T>
struct CalibuFov3Inverter {
  void operator()(T x, T* function, T* first_derivative, T* second_derivative) const {
    CHECK_NOTNULL(function);
    CHECK_NOTNULL(first_derivative);
    CHECK_NOTNULL(second_derivative);
    const T x2 = x * x;
    const T d = T(1) + A * A * x2;
    *function = std::atan(A * x) / w + x2 * x * (k1 + x2 * (k2 + x2 * k3)) - rd;
    *first_derivative = (A / w) / d + x2 * (T(3) * k1 + x2 * (T(5) * k2 + T(7) * k3 * x2));
    *second_derivative = -T(2) * A * A * A * x / (w * d * d) +
                         (T(6) * k1 + x2 * (T(20) * k2 + T(42) * k3 * x2)) * x;
  }
  const T rd, w, A, k1, k2, k3;
};

// True when a step of at most `tolerance` was taken within `max_iterations`; *root always holds
// the last iterate (NaN after a zero denominator).
template <typename T, typename Function>
bool FindRootHalley(const Function& function, T initial_guess, int max_iterations, T tolerance,
                    T* root) {
  T x = initial_guess;
  *root = x;
  for (int i = 0; i < max_iterations; ++i) {
    T f, df, d2f;
    function(x, &f, &df, &d2f);
    const T step = T(2) * f * df / (T(2) * df * df - f * d2f);
    x -= step;
    *root = x;
    if (std::abs(step) <= tolerance) return true;
  }
  return false;
}

template <typename T>
T InvertPoly2(int max_iterations, T tolerance, T rd, T k1, T k2) {
  T root;
  FindRootHalley(Poly2Inverter<T>{rd, k1, k2}, rd, max_iterations, tolerance, &root);
  return std::abs(root);
}

template <typename T>
T InvertPoly3(int max_iterations, T tolerance, T rd, T k1, T k2, T k3) {
  T root;
  FindRootHalley(Poly3Inverter<T>{rd, k1, k2, k3}, rd, max_iterations, tolerance, &root);
  return std::abs(root);
}

template <typename T>
T InvertFov3(int max_iterations, T tolerance, T rd, T w, T k1, T k2, T k3) {
  const T A = T(2) * std::tan(w / T(2));
  T root;
  FindRootHalley(CalibuFov3Inverter<T>{rd, w, A, k1, k2, k3}, rd, max_iterations, tolerance,
                 &root);
  return std::abs(root);
}

}  // namespace internal
}  // namespace camera_models

#endif  // PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_PIXEL_TO_RAY_INVERSION_H_
