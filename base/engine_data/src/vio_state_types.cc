/*
 * Converts stored filter quantities into forms that callers can use directly: a keyframe's pose as
 * a transformation, an inverse-depth landmark as a 3D point, and camera settings with the
 * rolling-shutter fields derived once, at construction.
 */
#include "base/engine_data/vio_state_types.h"

#include <algorithm>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"

namespace engine_data {

geometry_toolbox::TypedTransformation<double> KeyframeState::GetTransformation() const {
  // Only the quaternion is inverted; the position goes in unchanged, so this is not the inverse of
  // the whole pose.
  return geometry_toolbox::TypedTransformation<double>(
      geometry_toolbox::QuaternionInverse(orientation), position);
}

Eigen::Vector3d LandmarkState::GetAnchoredPosition() const {
  CHECK(rho != 0.0);
  return Eigen::Vector3d(alpha / rho, beta / rho, 1.0 / rho);
}

VioCameraIntrinsics::VioCameraIntrinsics(const std::vector<Eigen::VectorXd>& camera_intrinsics,
                                         int32_t mode, const std::vector<double>& readout_times,
                                         double image_width, double image_height)
    : camera_intrinsics(camera_intrinsics),
      image_width(image_width),
      image_height(image_height),
      mode(mode),
      readout_times(readout_times) {
  CHECK(camera_intrinsics.size() == 1u || camera_intrinsics.size() == 2u)
      << "VIO only support mono and stereo mode, the input intrinsics vector implies "
      << camera_intrinsics.size() << " cameras.";
  // max_element returns the end iterator for an empty range, which must not be dereferenced, so no
  // readout times gives 0.0 and no rolling shutter.
  max_readout_time = readout_times.empty()
                         ? 0.0
                         : *std::max_element(readout_times.begin(), readout_times.end());
  rolling_shutter = max_readout_time > 0.0;
}

}  // namespace engine_data
