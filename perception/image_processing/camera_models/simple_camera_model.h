#ifndef PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_SIMPLE_CAMERA_MODEL_H_
#define PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_SIMPLE_CAMERA_MODEL_H_

// The one implementation of CameraModel behind every concrete model. A model class template
// Model<T> derives from SimpleCameraModel<T, Model, N, M> and supplies the mathematics:
//
//   static std::string camera_type_static();
//   static PrecomputedArray PrecomputeValues(const ParamsArray& params);
//   static bool StaticPointToPixel(const ParamsArray&, const PrecomputedArray&,
//                                  const PointRef<T>& point, Vector2<T>* pixel,
//                                  ParamsJacobianRef<T> d_pixel_d_params,
//                                  PointJacobianRef<T> d_pixel_d_point);
//   bool PixelToRay(const Vector2<T>& pixel, Vector3<T>* ray) const override;
//
// N is the number of parameters, M the number of values derived from them once (reciprocals,
// radius limits) so that projection does no such work per point and allocates nothing.

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "base/logging/logging.h"
#include "perception/image_processing/camera_models/camera_model.h"

namespace camera_models {

template <typename T>
constexpr T kPi = static_cast<T>(3.14159265358979323846);

namespace internal {

// A Model<T> with the given size and parameters and default readout, direction and cutoff; null
// after an ERROR line when the parameter count is wrong.
template <typename ModelT, typename T>
std::unique_ptr<CameraModel<T>> BuildCameraModelFromType(const ParamsRef<T>& params, int width,
                                                         int height) {
  std::unique_ptr<ModelT> model(new ModelT());
  model->set_image_width(width);
  model->set_image_height(height);
  if (!model->ModelT::SetParams(params)) {
    LOG(ERROR) << "Building camera of type " << ModelT::camera_type_static()
               << ": SetParams failed!";
    return nullptr;
  }
  return model;
}

// The pixel's distorted normalised coordinates ((u - u0) / fu, (v - v0) / fv) and their radius.
template <typename T>
struct DistortedPoint {
  T x, y, r;
};
template <typename T>
DistortedPoint<T> DistortedNormalizedPoint(const Vector2<T>& pixel, T u0, T v0, T inv_fu,
                                           T inv_fv) {
  const T x = (pixel(0) - u0) * inv_fu;
  const T y = (pixel(1) - v0) * inv_fv;
  return {x, y, std::sqrt(x * x + y * y)};
}

// d pixel / d point from the 2 x 2 block D = d pixel / d (x, y) at the normalised point (x, y) of
// a point at depth 1 / inv_z: D times [[1/z, 0, -x/z], [0, 1/z, -y/z]].
template <typename T>
void ChainThroughNormalization(T d00, T d01, T d10, T d11, T x, T y, T inv_z,
                               PointJacobianRef<T>* d_pixel_d_point) {
  PointJacobianRef<T>& J = *d_pixel_d_point;
  J(0, 0) = d00 * inv_z;
  J(0, 1) = d01 * inv_z;
  J(0, 2) = -(d00 * x + d01 * y) * inv_z;
  J(1, 0) = d10 * inv_z;
  J(1, 1) = d11 * inv_z;
  J(1, 2) = -(d10 * x + d11 * y) * inv_z;
}

}  // namespace internal

template <typename T, template <typename> class Model, int N, int M>
class SimpleCameraModel : public CameraModel<T> {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  static constexpr std::size_t kNumParams = N;
  static constexpr std::size_t kNumPrecomputedValues = M;
  using ParamsArray = Eigen::Matrix<T, N, 1>;
  using PrecomputedArray = Eigen::Matrix<T, M, 1>;

  // 0 x 0, all parameters zero: give it parameters with SetParams before use.
  SimpleCameraModel()
      : params_(ParamsArray::Zero()), precomputed_values_(PrecomputedArray::Zero()) {}

  // The parameter count must be N (fatal otherwise).
  SimpleCameraModel(int width, int height, const ParamsRef<T>& params)
      : image_width_(width), image_height_(height) {
    CHECK(static_cast<std::size_t>(params.rows()) == kNumParams)
        << "Wrong sized parameter vector: " << params.rows() << ". Expected " << N;
    params_ = params;
    precomputed_values_ = Model<T>::PrecomputeValues(params_);
  }

  SimpleCameraModel(const SimpleCameraModel&) = default;
  SimpleCameraModel& operator=(const SimpleCameraModel&) = default;

  bool PointToPixel(const PointRef<T>& point, Vector2<T>* pixel,
                    PointJacobianRef<T> d_pixel_d_point) const override {
    return Model<T>::StaticPointToPixel(params_, precomputed_values_, point, pixel,
                                        NoParamsJacobian<T>(), d_pixel_d_point);
  }
  bool PointToPixel(const PointRef<T>& point, Vector2<T>* pixel) const override {
    return this->PointToPixel(point, pixel, NoPointJacobian<T>());
  }

  PointToPixelFunction<T> GetPointToPixelFunc() const override {
    return [](const ParamsRef<T>& params, const PointRef<T>& point, PixelRef<T> pixel,
              ParamsJacobianRef<T> d_pixel_d_params, PointJacobianRef<T> d_pixel_d_point) {
      const ParamsArray p = Eigen::Map<const ParamsArray>(params.data());
      const PrecomputedArray precomputed = Model<T>::PrecomputeValues(p);
      Vector2<T> local(T(-1), T(-1));
      const bool ok = Model<T>::StaticPointToPixel(p, precomputed, point, &local,
                                                   d_pixel_d_params, d_pixel_d_point);
      pixel = local;
      return ok;
    };
  }

  int image_height() const override { return image_height_; }
  int image_width() const override { return image_width_; }
  void set_image_height(int image_height) override { image_height_ = image_height; }
  void set_image_width(int image_width) override { image_width_ = image_width; }

  int NumParams() const override { return N; }
  Eigen::Map<const VectorX<T>> params() const override {
    return Eigen::Map<const VectorX<T>>(params_.data(), N);
  }
  Eigen::Matrix<T, 4, 1> pinhole_params() const override { return params_.template head<4>(); }
  Eigen::Map<const VectorX<T>> distortion_coefficients() const override {
    return Eigen::Map<const VectorX<T>>(params_.data() + 4, N - 4);
  }
  bool SetParams(const ParamsRef<T>& params) override {
    if (static_cast<std::size_t>(params.rows()) != kNumParams) {
      LOG(ERROR) << "Wrong sized parameter vector: " << params.rows() << ". Expected " << N;
      return false;
    }
    params_ = params;
    precomputed_values_ = Model<T>::PrecomputeValues(params_);
    return true;
  }

  double shutter_readout_time() const override { return shutter_readout_time_; }
  void set_shutter_readout_time(double shutter_readout_time) override {
    shutter_readout_time_ = shutter_readout_time;
  }
  bool has_rolling_shutter() const override { return shutter_readout_time_ > 0.0; }
  RollingShutterDirection rolling_shutter_direction() const override {
    return rolling_shutter_direction_;
  }
  void set_rolling_shutter_direction(RollingShutterDirection direction) override {
    rolling_shutter_direction_ = direction;
  }

  std::unique_ptr<CameraModel<T>> Clone() const override {
    return std::unique_ptr<CameraModel<T>>(new Model<T>(static_cast<const Model<T>&>(*this)));
  }

  std::unique_ptr<CameraModel<T>> Rescale(int new_width, int new_height) const override {
    // Pixel centres sit at integer coordinates, so the image spans -0.5 .. width - 0.5 and the
    // half-pixel shift keeps the old centre at the new centre.
    const T sx = T(new_width) / T(image_width_);
    const T sy = T(new_height) / T(image_height_);
    ParamsArray p = params_;
    p(0) = T(new_width) * params_(0) / T(image_width_);
    p(1) = T(new_height) * params_(1) / T(image_height_);
    p(2) = sx * (params_(2) + T(0.5)) - T(0.5);
    p(3) = sy * (params_(3) + T(0.5)) - T(0.5);
    std::unique_ptr<CameraModel<T>> clone = Clone();
    clone->set_image_width(new_width);
    clone->set_image_height(new_height);
    clone->SetParams(p);
    return clone;
  }

  std::unique_ptr<CameraModel<double>> AsDouble() const override { return Cast<double>(); }
  std::unique_ptr<CameraModel<float>> AsFloat() const override { return Cast<float>(); }

  std::string camera_type() const override { return Model<T>::camera_type_static(); }
  T cutoff_angle() const override { return this->has_cutoff_angle() ? cutoff_angle_ : kPi<T>; }
  void set_cutoff_angle(bool has_cutoff_angle, T cutoff_angle) override {
    has_cutoff_angle_ = has_cutoff_angle;
    cutoff_angle_ = has_cutoff_angle ? cutoff_angle : kPi<T>;
  }
  bool has_cutoff_angle() const override { return has_cutoff_angle_; }

  bool IsEqual(const CameraModel<T>& other, T tolerance) const override {
    if (this->has_cutoff_angle() && other.has_cutoff_angle() &&
        !(std::abs(this->cutoff_angle() - other.cutoff_angle()) <= tolerance)) {
      return false;
    }
    if (this->camera_type() != other.camera_type()) return false;
    if (this->image_height() != other.image_height() ||
        this->image_width() != other.image_width()) {
      return false;
    }
    if (this->NumParams() != other.NumParams()) return false;
    if (!((this->params() - other.params()).cwiseAbs().maxCoeff() <= tolerance)) return false;
    if (!(std::abs(this->shutter_readout_time() - other.shutter_readout_time()) <=
          static_cast<double>(tolerance))) {
      return false;
    }
    return this->has_cutoff_angle() == other.has_cutoff_angle();
  }

  std::unique_ptr<ProjectionFunction<T>> projection_function() const override {
    const BuildCameraModelFunction<T> build =
        [](int width, int height, double shutter_readout_time, RollingShutterDirection direction,
           T cutoff_angle, const VectorX<T>& params) -> std::unique_ptr<CameraModel<T>> {
      std::unique_ptr<CameraModel<T>> model =
          internal::BuildCameraModelFromType<Model<T>, T>(params, width, height);
      if (model == nullptr) return nullptr;
      model->set_shutter_readout_time(shutter_readout_time);
      model->set_rolling_shutter_direction(direction);
      // A cutoff of exactly pi means the model had none.
      if (cutoff_angle != kPi<T>) model->set_cutoff_angle(true, cutoff_angle);
      return model;
    };
    return std::make_unique<ProjectionFunction<T>>(
        image_width_, image_height_, N, shutter_readout_time_, rolling_shutter_direction_,
        cutoff_angle_, this->camera_type(), GetPointToPixelFunc(), build);
  }

 protected:
  const ParamsArray& raw_params() const { return params_; }
  const PrecomputedArray& precomputed_values() const { return precomputed_values_; }

 private:
  // Precomputed values are derived afresh in U from the converted parameters.
  template <typename U>
  std::unique_ptr<CameraModel<U>> Cast() const {
    const VectorX<U> params = params_.template cast<U>();
    std::unique_ptr<CameraModel<U>> model(new Model<U>(image_width_, image_height_, params));
    model->set_shutter_readout_time(shutter_readout_time_);
    model->set_cutoff_angle(has_cutoff_angle_, static_cast<U>(cutoff_angle_));
    model->set_rolling_shutter_direction(rolling_shutter_direction_);
    return model;
  }

  int32_t image_width_ = 0;
  int32_t image_height_ = 0;
  ParamsArray params_;
  PrecomputedArray precomputed_values_;
  double shutter_readout_time_ = 0.0;
  RollingShutterDirection rolling_shutter_direction_ = kVertical;
  T cutoff_angle_ = kPi<T>;
  bool has_cutoff_angle_ = false;
};

}  // namespace camera_models

#endif  // PERCEPTION_IMAGE_PROCESSING_CAMERA_MODELS_SIMPLE_CAMERA_MODEL_H_
