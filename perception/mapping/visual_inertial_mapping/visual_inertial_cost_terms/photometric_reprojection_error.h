#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_PHOTOMETRIC_REPROJECTION_ERROR_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_PHOTOMETRIC_REPROJECTION_ERROR_H_

// The photometric form of a same-camera observation of a local (inverse-depth) landmark: 13
// pixels about the landmark's position in the base image are carried through its inverse depth
// into the observing image, whose intensities there are compared with the base image's recorded
// when the term was built:
//
//   r_i = (I_obs(s_i) - reference_patch_i) / photo_sigma,   i = 0..12 (kPhotometricPattern).
//
// Blocks: pose 7, intrinsics (5 or 7), I_q_C 4, I_p_C 3, landmark rho (1), base pose 7. The
// base pixel uses the field-of-view ratio k = atan(2 r tan(w / 2)) / (w r) of the base bearing
// (w = intrinsics[4]; its limit 2 tan(w / 2) / w on the optical axis) for every sample. A patch
// that cannot be projected or that touches the image border gives 13 zero residuals and zero
// Jacobian rows. Jacobian rows are G_i J, with G_i the observing image's gradient at s_i and J
// the projection Jacobian of the patch centre (intrinsics included). No rolling-shutter
// correction is applied.

#include <cstdint>
#include <memory>

#include <ceres/cost_function.h>
#include <Eigen/Core>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/cost_term_helper.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_local_reprojection_error.h"

namespace bundle_error_terms {

constexpr int kPhotometricPatchSize = 13;
constexpr int kPhotometricPatternX[kPhotometricPatchSize] = {0, -1, 1, -1, 1, -2, 0,
                                                             2, 0,  -2, 2, -2, 2};
constexpr int kPhotometricPatternY[kPhotometricPatchSize] = {0, -1, 1, 1, -1, 0, -2,
                                                             0, 2,  -2, 2, 2,  -2};

// Intensities, element (y, x), column-major.
using PhotometricImage = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>;
using PhotometricPatch = Eigen::Matrix<float, kPhotometricPatchSize, 1>;

// The base camera's linear part: distorted normalised point <-> pixel.
class PhotometricBaseProjector {
 public:
  virtual ~PhotometricBaseProjector() = default;
  virtual bool DistortedNormalizedToPixel(const Eigen::Vector2d& distorted,
                                          Eigen::Vector2d* pixel) const = 0;
  virtual bool PixelToDistortedNormalized(const Eigen::Vector2d& pixel,
                                          Eigen::Vector2d* distorted) const = 0;
};

struct PhotometricData {
  std::shared_ptr<const PhotometricImage> image;  // the observing image
  std::shared_ptr<const PhotometricImage> gradient_x;
  std::shared_ptr<const PhotometricImage> gradient_y;
  std::shared_ptr<const PhotometricBaseProjector> base_projector;
};

// Bilinear samples at (xs[i], ys[i]) (taken in single precision); all 13 zero as soon as one
// position is not strictly inside 1 < x < cols - 1, 1 < y < rows - 1.
void SamplePhotometricPatch(const PhotometricImage& image, const double* xs, const double* ys,
                            float* photo_patch);

class PhotometricLocalJacobianComputation : public VisualLocalJacobianComputation {
 public:
  PhotometricLocalJacobianComputation(int64_t intrinsics_size, const Eigen::Vector2d& keypoint,
                                      const geometry_toolbox::DistortionLUTBase* distortion_lut,
                                      const Eigen::Vector2d& base_normalized_keypoint,
                                      int64_t landmark_size, const PhotometricPatch& reference_patch,
                                      const PhotometricData* photometric_data);

  // Raw (unscaled) residuals; the Jacobian blocks already scaled by inverse_photo_sigma.
  void ComputePhotometricResidualsAndJacobians(const double* const* parameters,
                                               double inverse_photo_sigma,
                                               double* photo_patch_residual,
                                               double** jacobians) const;

  PhotometricPatch reference_patch;
  const PhotometricData* photometric_data;
};

class PhotometricLocalReprojectionErrorBase : public ceres::CostFunction {
 public:
  // Fatal unless sigma > 0.
  PhotometricLocalReprojectionErrorBase(const Eigen::Vector2d& keypoint,
                                        const PhotometricPatch& reference_patch,
                                        std::shared_ptr<const PhotometricData> photometric_data,
                                        const Eigen::Vector2d& base_normalized_keypoint,
                                        int64_t intrinsics_size, int64_t landmark_size,
                                        double sigma,
                                        const RollingShutterInfo& rolling_shutter_info,
                                        const geometry_toolbox::DistortionLUTBase* distortion_lut);

 protected:
  Eigen::Vector2d keypoint_;
  PhotometricPatch reference_patch_;
  std::shared_ptr<const PhotometricData> photometric_data_;
  Eigen::Vector2d base_normalized_keypoint_;
  int64_t intrinsics_size_;
  int64_t landmark_size_;
  double inverse_sigma_;
  RollingShutterInfo rolling_shutter_info_;
  const geometry_toolbox::DistortionLUTBase* distortion_lut_;
};

class PhotometricLocalReprojectionErrorSameCamera : public PhotometricLocalReprojectionErrorBase {
 public:
  // Fatal unless sigma > 0 and photo_sigma > 0.
  PhotometricLocalReprojectionErrorSameCamera(
      const Eigen::Vector2d& keypoint, const PhotometricPatch& reference_patch,
      std::shared_ptr<const PhotometricData> photometric_data,
      const Eigen::Vector2d& base_normalized_keypoint, int64_t intrinsics_size,
      int64_t landmark_size, double sigma, const RollingShutterInfo& rolling_shutter_info,
      const geometry_toolbox::DistortionLUTBase* distortion_lut, double photo_sigma);

  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override;

 private:
  bool photometric_ = true;
  double inverse_photo_sigma_;
};

}  // namespace bundle_error_terms

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_COST_TERMS_PHOTOMETRIC_REPROJECTION_ERROR_H_
