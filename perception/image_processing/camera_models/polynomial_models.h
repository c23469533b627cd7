#ifndef PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_POLYNOMIAL_MODELS_H_
#define PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_POLYNOMIAL_MODELS_H_

// Pinhole projection distorted radially by an even polynomial of the undistorted radius r:
//   rd = r f(r^2),  f(s) = 1 + k1 s + k2 s^2 (+ k3 s^3)
// "calibu_fu_fv_u0_v0_k1_k2" (Poly2Model) and "calibu_fu_fv_u0_v0_k1_k2_k3" (Poly3Model).
//
// The distortion is monotonic only up to the turning radius r_max, where drd/dr = 0. Points
// beyond it project with result false (pixel and Jacobians still written); pixels beyond
// rd_max = rd(r_max) do not unproject. Without a turning point both limits are the largest
// finite value. Unprojection inverts the polynomial by Halley's method.
//
// Precomputed: 1/fu, 1/fv, r_max^2, rd_max.

#include <string>
#include <vector>

#include "perception/image_processing/camera_models/simple_camera_model.h"

namespace camera_models {
namespace internal {

// The smallest positive r with 1 + a r^2 + b r^4 + c r^6 = 0 (roots solved in s = r^2, in
// double), or NaN when there is none. `roots`, when given, receives the square root of every
// non-negative s in the solver's order.
template <typename T>
T FindPoly3Root(T a, T b, T c, std::vector<T>* roots = nullptr);

}  // namespace internal

template <typename T>
class Poly2Model : public SimpleCameraModel<T, Poly2Model, 6, 4> {
 public:
  using Base = SimpleCameraModel<T, Poly2Model, 6, 4>;
  using typename Base::ParamsArray;
  using typename Base::PrecomputedArray;
  using Base::Base;
  ~Poly2Model() override = default;

  static std::string camera_type_static() { return "calibu_fu_fv_u0_v0_k1_k2"; }
  static PrecomputedArray PrecomputeValues(const ParamsArray& params);
  static bool StaticPointToPixel(const ParamsArray& params, const PrecomputedArray& precomputed,
                                 const PointRef<T>& point, Vector2<T>* pixel,
                                 ParamsJacobianRef<T> d_pixel_d_params,
                                 PointJacobianRef<T> d_pixel_d_point);
  bool PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const override;
};

template <typename T>
class Poly3Model : public SimpleCameraModel<T, Poly3Model, 7, 4> {
 public:
  using Base = SimpleCameraModel<T, Poly3Model, 7, 4>;
  using typename Base::ParamsArray;
  using typename Base::PrecomputedArray;
  using Base::Base;
  ~Poly3Model() override = default;

  static std::string camera_type_static() { return "calibu_fu_fv_u0_v0_k1_k2_k3"; }
  static PrecomputedArray PrecomputeValues(const ParamsArray& params);
  static bool StaticPointToPixel(const ParamsArray& params, const PrecomputedArray& precomputed,
                                 const PointRef<T>& point, Vector2<T>* pixel,
                                 ParamsJacobianRef<T> d_pixel_d_params,
                                 PointJacobianRef<T> d_pixel_d_point);
  bool PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const override;
};

extern template class Poly2Model<float>;
extern template class Poly2Model<double>;
extern template class Poly3Model<float>;
extern template class Poly3Model<double>;

}  // namespace camera_models

#endif  // PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_POLYNOMIAL_MODELS_H_
