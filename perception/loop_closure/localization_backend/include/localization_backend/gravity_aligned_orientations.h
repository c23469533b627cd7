#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_GRAVITY_ALIGNED_ORIENTATIONS_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_GRAVITY_ALIGNED_ORIENTATIONS_H_

// Keypoint orientations of a summary map measured from the gravity direction of the observer
// that saw each descriptor, so that they compare with the gravity-rectified orientations of
// live images.

#include "Eigen/Core"

namespace map_structure {
struct LocalizationSummaryMap;
}  // namespace map_structure

namespace localization {

// aligned_orientations[d] = orientation of descriptor d minus the gravity angle of its observer,
// wrapped into [-pi, pi). Fatal for LK-compressed maps, which carry their own.
void ComputeGravityAlignedKeypointOrientations(
    const map_structure::LocalizationSummaryMap& summary_map,
    Eigen::VectorXf* aligned_orientations);

}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_BACKEND_INCLUDE_LOCALIZATION_BACKEND_GRAVITY_ALIGNED_ORIENTATIONS_H_
