#ifndef PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_CAMERA_MODEL_H_
#define PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_CAMERA_MODEL_H_

// The camera model every tracking, mapping and calibration module projects through.
//
//   std::unique_ptr<CameraModel<double>> camera = CameraModelFactory<double>().BuildCameraModel(
//       "pinhole_fu_fv_u0_v0", params, 640, 480);
//   Eigen::Vector2d pixel;
//   Eigen::Matrix<double, 2, 3, Eigen::RowMajor> J;
//   if (camera->PointToPixel(C_p, &pixel, J)) ...      // J = d pixel / d C_p
//   Eigen::Vector3d ray;
//   camera->PixelToRay(pixel, &ray);                    // ray.x/ray.z = undistorted x, ...
//
// Parameters always start with fu, fv, u0, v0 (pixels); distortion coefficients follow in the
// order of the type key. Pixels are (column, row) with pixel centres at integer coordinates.
//
// Jacobian outputs are strided row-major views. A view without storage (NoParamsJacobian,
// NoPointJacobian) means "not wanted": it is neither computed nor written. A 2 x N parameter
// Jacobian is written row by row, row 1 one outer stride after row 0.
//
// Const operations read fields only: one model may project from several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <Eigen/Core>

namespace camera_models {

// Direction in which a rolling shutter sweeps the image.
enum RollingShutterDirection : int32_t {
  kHorizontal = 0,
  kVertical = 1,
};

template <typename T>
using VectorX = Eigen::Matrix<T, Eigen::Dynamic, 1>;
template <typename T>
using Vector2 = Eigen::Matrix<T, 2, 1>;
template <typename T>
using Vector3 = Eigen::Matrix<T, 3, 1>;

// Read-only views of the inputs.
template <typename T>
using ParamsRef = Eigen::Ref<const VectorX<T>>;
template <typename T>
using PointRef = Eigen::Ref<const Vector3<T>>;
// Writable pixel view (projection functions).
template <typename T>
using PixelRef = Eigen::Ref<Vector2<T>>;

// Writable strided row-major Jacobian views.
template <typename T>
using ParamsJacobianRef =
    Eigen::Ref<Eigen::Matrix<T, 2, Eigen::Dynamic, Eigen::RowMajor>, 0, Eigen::OuterStride<>>;
template <typename T>
using PointJacobianRef = Eigen::Ref<Eigen::Matrix<T, 2, 3, Eigen::RowMajor>, 0, Eigen::OuterStride<>>;

// Views without storage: the Jacobian is not wanted.
template <typename T>
Eigen::Map<Eigen::Matrix<T, 2, Eigen::Dynamic, Eigen::RowMajor>, 0, Eigen::OuterStride<>>
NoParamsJacobian() {
  return {nullptr, 2, 0, Eigen::OuterStride<>(0)};
}
template <typename T>
Eigen::Map<Eigen::Matrix<T, 2, 3, Eigen::RowMajor>, 0, Eigen::OuterStride<>> NoPointJacobian() {
  return {nullptr, 2, 3, Eigen::OuterStride<>(3)};
}

template <typename View>
bool IsWanted(const View& view) {
  return view.data() != nullptr;
}

// A model's projection as a function of its parameter vector (exactly NumParams() entries; the
// length is not checked). The pixel is always written: (-1, -1) when the model wrote none.
template <typename T>
using PointToPixelFunction =
    std::function<bool(const ParamsRef<T>& params, const PointRef<T>& point, PixelRef<T> pixel,
                       ParamsJacobianRef<T> d_pixel_d_params, PointJacobianRef<T> d_pixel_d_point)>;

template <typename T>
class CameraModel;

// Rebuilds a model of the same concrete class from (width, height, readout time, direction,
// cutoff angle (pi: none), parameters); null after an ERROR line when the parameters have the
// wrong length.
template <typename T>
using BuildCameraModelFunction = std::function<std::unique_ptr<CameraModel<T>>(
    int width, int height, double shutter_readout_time, RollingShutterDirection direction,
    T cutoff_angle, const VectorX<T>& params)>;

// A self-contained description of a model's projection; it does not refer to the model.
template <typename T>
struct ProjectionFunction {
  ProjectionFunction(int32_t image_width, int32_t image_height, int32_t num_params,
                     double shutter_readout_time, RollingShutterDirection rolling_shutter_direction,
                     T cutoff_angle, std::string camera_type,
                     const PointToPixelFunction<T>& point_to_pixel,
                     const BuildCameraModelFunction<T>& build_camera_model)
      : image_width(image_width),
        image_height(image_height),
        num_params(num_params),
        shutter_readout_time(shutter_readout_time),
        rolling_shutter_direction(rolling_shutter_direction),
        cutoff_angle(cutoff_angle),
        camera_type(std::move(camera_type)),
        point_to_pixel(point_to_pixel),
        build_camera_model(build_camera_model) {}

  int32_t image_width;
  int32_t image_height;
  int32_t num_params;
  double shutter_readout_time;
  RollingShutterDirection rolling_shutter_direction;
  T cutoff_angle;  // pi when the model has none
  std::string camera_type;
  PointToPixelFunction<T> point_to_pixel;
  BuildCameraModelFunction<T> build_camera_model;
};

template <typename T>
class CameraModel {
 public:
  virtual ~CameraModel() = default;

  // Pixel of a camera-frame point. What false means, and what is still written then, depends on
  // the model; every model returns false without writing for a point with z <= 0.
  virtual bool PointToPixel(const PointRef<T>& point, Vector2<T>* pixel,
                            PointJacobianRef<T> d_pixel_d_point) const = 0;
  virtual bool PointToPixel(const PointRef<T>& point, Vector2<T>* pixel) const = 0;
  // A ray (not normalised) whose x/z and y/z are the undistorted normalised coordinates. False,
  // with the ray unwritten, for a pixel outside the model's domain.
  virtual bool PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const = 0;
  virtual PointToPixelFunction<T> GetPointToPixelFunc() const = 0;

  virtual int image_height() const = 0;
  virtual int image_width() const = 0;
  virtual void set_image_height(int image_height) = 0;
  virtual void set_image_width(int image_width) = 0;

  virtual int NumParams() const = 0;
  virtual Eigen::Map<const VectorX<T>> params() const = 0;
  // (fu, fv, u0, v0).
  virtual Eigen::Matrix<T, 4, 1> pinhole_params() const = 0;
  // The parameters after the first four (empty for the pinhole model).
  virtual Eigen::Map<const VectorX<T>> distortion_coefficients() const = 0;
  // False, with an ERROR line and the model unchanged, when the length is not NumParams().
  virtual bool SetParams(const ParamsRef<T>& params) = 0;

  // Seconds; 0 for a global shutter.
  virtual double shutter_readout_time() const = 0;
  virtual void set_shutter_readout_time(double shutter_readout_time) = 0;
  virtual bool has_rolling_shutter() const = 0;
  virtual RollingShutterDirection rolling_shutter_direction() const = 0;
  virtual void set_rolling_shutter_direction(RollingShutterDirection direction) = 0;

  virtual std::unique_ptr<CameraModel<T>> Clone() const = 0;
  // The same camera at another resolution: focal lengths scaled, pixel centres kept at integer
  // coordinates, distortion unchanged.
  virtual std::unique_ptr<CameraModel<T>> Rescale(int new_width, int new_height) const = 0;
  virtual std::unique_ptr<CameraModel<double>> AsDouble() const = 0;
  virtual std::unique_ptr<CameraModel<float>> AsFloat() const = 0;

  virtual std::string camera_type() const = 0;
  // Radians; pi when no cutoff is set. Carried and compared, never applied by the projections.
  virtual T cutoff_angle() const = 0;
  virtual void set_cutoff_angle(bool has_cutoff_angle, T cutoff_angle) = 0;
  virtual bool has_cutoff_angle() const = 0;

  // Same type key, size, parameters, readout and cutoff within `tolerance` (inclusive); the
  // rolling-shutter direction is not compared.
  virtual bool IsEqual(const CameraModel<T>& other, T tolerance) const = 0;
  virtual std::unique_ptr<ProjectionFunction<T>> projection_function() const = 0;
};

}  // namespace camera_models

#endif  // PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_CAMERA_MODEL_H_
