/*
 * Turns a camera's detected pixels into normalised image points, then moves both to where the
 * middle row's pose would have seen them. The two steps share the validity flags: undistortion
 * sets one per keypoint, and compensation skips the cleared ones and clears more where its result
 * cannot be distorted back to a pixel. Undistortion therefore has to run first, on the same
 * columns.
 */
#include "perception/image_processing/feature_processing/rolling_shutter_compensation.h"

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace feature_processing {

void UndistortMeasurements(const engine_data::FeatureMeasurements& features,
                           const geometry_toolbox::UndistortionLUTBase& undistortion_lut,
                           engine_data::UndistortedFeatureMeasurements* output) {
  CHECK_NOTNULL(output);
  const int n = static_cast<int>(features.measurements.cols());
  output->undistorted_measurements.setZero(2, n);
  // A keypoint the table rejects keeps point (0, 0) and flag 0. Its column is not dropped, so
  // indices stay aligned with the input features.
  output->valid_undistorted_measurements.assign(n, 0);
  for (int k = 0; k < n; ++k) {
    Eigen::Vector2d undistorted;
    if (undistortion_lut.Undistort(features.measurements.col(k), &undistorted)) {
      output->undistorted_measurements.col(k) = undistorted;
      output->valid_undistorted_measurements[k] = 1;
    }
  }
}

void CompensateRollingShutter(int image_height, const Eigen::Vector4d& C_mid_q_C_first,
                              const Eigen::Vector4d& C_last_q_C_mid,
                              const Eigen::Matrix2Xd& pixel_measurements,
                              const Eigen::Matrix2Xd& undistorted_measurements,
                              const geometry_toolbox::DistortionLUTBase& distortion_lut,
                              std::vector<uint8_t>* valid_undistorted_measurements_ptr,
                              Eigen::Matrix2Xd* rolling_shutter_pixel_measurements_ptr,
                              Eigen::Matrix2Xd* rolling_shutter_undistorted_measurements_ptr) {
  CHECK_NOTNULL(rolling_shutter_pixel_measurements_ptr);
  CHECK_NOTNULL(rolling_shutter_undistorted_measurements_ptr);
  CHECK_NOTNULL(valid_undistorted_measurements_ptr);
  std::vector<uint8_t>& valid = *valid_undistorted_measurements_ptr;
  CHECK(pixel_measurements.cols() == undistorted_measurements.cols());
  CHECK(valid.size() == static_cast<unsigned int>(undistorted_measurements.cols()));

  const int n = static_cast<int>(undistorted_measurements.cols());
  Eigen::Matrix2Xd& pixels_out = *rolling_shutter_pixel_measurements_ptr;
  Eigen::Matrix2Xd& undistorted_out = *rolling_shutter_undistorted_measurements_ptr;
  // Zeroing happens before the inputs are read, so neither output may be the same matrix as an
  // input.
  pixels_out.setZero(2, n);
  undistorted_out.setZero(2, n);
  const Eigen::Matrix3d R_first = geometry_toolbox::QuaternionToRotationMatrix(C_mid_q_C_first);
  const Eigen::Matrix3d R_last = geometry_toolbox::QuaternionToRotationMatrix(
      geometry_toolbox::QuaternionInverse(C_last_q_C_mid));
  const float height = static_cast<float>(image_height);

  for (int k = 0; k < n; ++k) {
    if (!valid[k]) continue;
    const Eigen::Vector3d ray(undistorted_measurements(0, k), undistorted_measurements(1, k), 1.0);
    const float row = static_cast<float>(pixel_measurements(1, k));
    // First-order interpolation of the rotation over each half of the readout.
    Eigen::Vector3d compensated;
    // The weight a is 1 at the outer row and 0 at the middle. With height 480, row 120 gives 1 -
    // 240/480 = 0.5 of R_first and row 360 gives 720/480 - 1 = 0.5 of R_last; at row 240 both
    // formulas give 0, so there is no jump between the halves.
    if (2.0f * row <= height) {
      const double a = 1.0f - 2.0f * row / height;
      compensated = a * (R_first * ray) + (1.0 - a) * ray;
    } else {
      const double a = 2.0f * row / height - 1.0f;
      compensated = a * (R_last * ray) + (1.0 - a) * ray;
    }
    const Eigen::Vector2d point = compensated.head<2>() / compensated(2);
    undistorted_out.col(k) = point;
    Eigen::Vector2d pixel;
    if (distortion_lut.Distort(point, &pixel)) {
      pixels_out.col(k) = pixel;
    } else {
      // Only the pixel falls back; undistorted_out keeps the compensated point, so readers have to
      // check the flag.
      pixels_out.col(k) = pixel_measurements.col(k);
      valid[k] = 0;
    }
  }
}

}  // namespace feature_processing
