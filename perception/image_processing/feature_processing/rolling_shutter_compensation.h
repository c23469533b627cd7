#ifndef PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_ROLLING_SHUTTER_COMPENSATION_H_
#define PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_ROLLING_SHUTTER_COMPENSATION_H_

// Preparing a camera's keypoints for matching and estimation.
//
//   feature_processing::UndistortMeasurements(features, *undistortion_lut, &undistorted);
//   feature_processing::CompensateRollingShutter(
//       height, C_mid_q_C_first, C_last_q_C_mid, features.measurements,
//       undistorted.undistorted_measurements, *distortion_lut,
//       &undistorted.valid_undistorted_measurements, &features.previous_measurements,
//       &undistorted.previous_undistorted_measurements);
//
// The compensation moves each keypoint to where it would have been seen at the time of the
// image's middle row; the first row is read first. Columns of keypoints that are (or become)
// invalid carry no meaning, except that a keypoint whose compensated point the distortion table
// rejects keeps its uncompensated pixel.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_measurements.h"
#include "base/geometry_toolbox/distortion_lut.h"

namespace feature_processing {

void UndistortMeasurements(const engine_data::FeatureMeasurements& features,
                           const geometry_toolbox::UndistortionLUTBase& undistortion_lut,
                           engine_data::UndistortedFeatureMeasurements* output);

// Quaternions are JPL [x, y, z, w]: R(C_mid_q_C_first) maps a ray of the first row's pose into
// the middle pose, R(C_last_q_C_mid)^T a ray of the last row's pose into the middle pose.
void CompensateRollingShutter(int image_height, const Eigen::Vector4d& C_mid_q_C_first,
                              const Eigen::Vector4d& C_last_q_C_mid,
                              const Eigen::Matrix2Xd& pixel_measurements,
                              const Eigen::Matrix2Xd& undistorted_measurements,
                              const geometry_toolbox::DistortionLUTBase& distortion_lut,
                              std::vector<uint8_t>* valid_undistorted_measurements_ptr,
                              Eigen::Matrix2Xd* rolling_shutter_pixel_measurements_ptr,
                              Eigen::Matrix2Xd* rolling_shutter_undistorted_measurements_ptr);

}  // namespace feature_processing

#endif  // PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_ROLLING_SHUTTER_COMPENSATION_H_
