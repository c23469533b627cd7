#ifndef PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_PINHOLE_MODELS_H_
#define PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_PINHOLE_MODELS_H_

// Ideal pinhole ("pinhole_fu_fv_u0_v0") and the pinhole with OpenCV's five-coefficient
// radial-tangential distortion in OpenCV's order ("ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3").
//
//   PinholeModel<double> camera(640, 480, params);   // params: fu, fv, u0, v0
//
// Both return false, writing nothing, for a point with z <= 0, and never fail to unproject.
// Neither guards its reciprocals: a zero focal length gives infinite values.

#include <string>

#include "perception/image_processing/camera_models/simple_camera_model.h"

namespace camera_models {

// Precomputed: fu * fv.
template <typename T>
class PinholeModel : public SimpleCameraModel<T, PinholeModel, 4, 1> {
 public:
  using Base = SimpleCameraModel<T, PinholeModel, 4, 1>;
  using typename Base::ParamsArray;
  using typename Base::PrecomputedArray;
  using Base::Base;
  ~PinholeModel() override = default;

  static std::string camera_type_static() { return "pinhole_fu_fv_u0_v0"; }
  static PrecomputedArray PrecomputeValues(const ParamsArray& params);
  static bool StaticPointToPixel(const ParamsArray& params, const PrecomputedArray& precomputed,
                                 const PointRef<T>& point, Vector2<T>* pixel,
                                 ParamsJacobianRef<T> d_pixel_d_params,
                                 PointJacobianRef<T> d_pixel_d_point);

  // ((u - u0) fv, (v - v0) fu, fu fv): (x, y, 1) scaled by fu fv, without a division.
  bool PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const override;
};

// Precomputed: 1/fu, 1/fv.
template <typename T>
class OpenCvxPinholeModel : public SimpleCameraModel<T, OpenCvxPinholeModel, 9, 2> {
 public:
  using Base = SimpleCameraModel<T, OpenCvxPinholeModel, 9, 2>;
  using typename Base::ParamsArray;
  using typename Base::PrecomputedArray;
  using Base::Base;
  ~OpenCvxPinholeModel() override = default;

  static std::string camera_type_static() { return "ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3"; }
  static PrecomputedArray PrecomputeValues(const ParamsArray& params);
  static bool StaticPointToPixel(const ParamsArray& params, const PrecomputedArray& precomputed,
                                 const PointRef<T>& point, Vector2<T>* pixel,
                                 ParamsJacobianRef<T> d_pixel_d_params,
                                 PointJacobianRef<T> d_pixel_d_point);

  // Exactly 7 fixed-point steps (OpenCV's undistortion scheme), no convergence test: strong
  // distortion far from the centre may leave a residual. Always true; the ray is (x, y, 1).
  bool PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const override;
};

extern template class PinholeModel<float>;
extern template class PinholeModel<double>;
extern template class OpenCvxPinholeModel<float>;
extern template class OpenCvxPinholeModel<double>;

}  // namespace camera_models

#endif  // PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_PINHOLE_MODELS_H_
