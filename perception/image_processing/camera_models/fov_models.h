#ifndef PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_FOV_MODELS_H_
#define PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_FOV_MODELS_H_

// Field-of-view (fisheye) models, in which the distorted radius grows with the angle of the ray:
//   rd = atan(r A) / w            "calibu_fu_fv_u0_v0_w"     (CalibuFovModel)
//   rd = atan(r A) / w + k1 r^3   "calibu_fu_fv_u0_v0_w_k1"  (CalibuFovPoly1Model)
// with r the undistorted normalised radius and A = 2 tan(w / 2).
//
// Near w = 0 and r = 0 the factor rd / r is taken from its series, so a tiny w is a pinhole and
// the image centre divides by nothing. The plain model inverts in closed form and refuses pixels
// at or beyond 90 degrees from the axis; the model with k1 inverts by Halley's method and, for a
// negative k1, refuses points beyond its turning radius r_max and pixels beyond rd_max.
//
// Precomputed: 1/fu, 1/fv, A, A^2, 1/A, A/w (and r_max, rd_max for the model with k1). The plain
// model replaces 1/A and A/w by the largest finite value when A or w is 0.

#include <string>

#include "perception/image_processing/camera_models/simple_camera_model.h"

namespace camera_models {

template <typename T>
class CalibuFovModel : public SimpleCameraModel<T, CalibuFovModel, 5, 6> {
 public:
  using Base = SimpleCameraModel<T, CalibuFovModel, 5, 6>;
  using typename Base::ParamsArray;
  using typename Base::PrecomputedArray;
  using Base::Base;
  ~CalibuFovModel() override = default;

  static std::string camera_type_static() { return "calibu_fu_fv_u0_v0_w"; }
  static PrecomputedArray PrecomputeValues(const ParamsArray& params);
  static bool StaticPointToPixel(const ParamsArray& params, const PrecomputedArray& precomputed,
                                 const PointRef<T>& point, Vector2<T>* pixel,
                                 ParamsJacobianRef<T> d_pixel_d_params,
                                 PointJacobianRef<T> d_pixel_d_point);
  bool PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const override;
};

template <typename T>
class CalibuFovPoly1Model : public SimpleCameraModel<T, CalibuFovPoly1Model, 6, 8> {
 public:
  using Base = SimpleCameraModel<T, CalibuFovPoly1Model, 6, 8>;
  using typename Base::ParamsArray;
  using typename Base::PrecomputedArray;
  using Base::Base;
  ~CalibuFovPoly1Model() override = default;

  static std::string camera_type_static() { return "calibu_fu_fv_u0_v0_w_k1"; }
  static PrecomputedArray PrecomputeValues(const ParamsArray& params);
  static bool StaticPointToPixel(const ParamsArray& params, const PrecomputedArray& precomputed,
                                 const PointRef<T>& point, Vector2<T>* pixel,
                                 ParamsJacobianRef<T> d_pixel_d_params,
                                 PointJacobianRef<T> d_pixel_d_point);
  bool PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const override;
};

extern template class CalibuFovModel<float>;
extern template class CalibuFovModel<double>;
extern template class CalibuFovPoly1Model<float>;
extern template class CalibuFovPoly1Model<double>;

}  // namespace camera_models

#endif  // PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_FOV_MODELS_H_
