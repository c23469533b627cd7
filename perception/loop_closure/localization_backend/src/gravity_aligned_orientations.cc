/*
 * Turns a summary map's keypoint orientations into angles measured from gravity as the observer
 * sees it. A first pass reduces the observers' quaternions to one gravity angle apiece in the
 * image plane; a second pass walks the landmark constraints, which pair a descriptor with its
 * observer, and writes the wrapped difference. Malformed maps abort through CHECK instead of
 * returning an error.
 */
#include "perception/loop_closure/localization_backend/include/localization_backend/gravity_aligned_orientations.h"

#include <cmath>
#include <vector>

#include "base/logging/logging.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/common.h"
#include "perception/map_data/map_structure/localization_summary_map.h"

namespace localization {

using CompressionType = map_structure::LocalizationSummaryMap::CompressionType;

void ComputeGravityAlignedKeypointOrientations(
    const map_structure::LocalizationSummaryMap& summary_map,
    Eigen::VectorXf* aligned_orientations) {
  CHECK_NOTNULL(aligned_orientations);
  CHECK(static_cast<int>(summary_map.compression_type()) !=
        static_cast<int>(CompressionType::LKCompressed));
  const Eigen::Index num_observers = summary_map.observer_positions.cols();
  CHECK_EQ(summary_map.observer_orientations.cols(), num_observers);
  std::vector<float> gravity_orientations(num_observers);
  for (Eigen::Index i = 0; i < num_observers; ++i) {
    const double q0 = summary_map.observer_orientations(0, i);
    const double q1 = summary_map.observer_orientations(1, i);
    const double q2 = summary_map.observer_orientations(2, i);
    const double q3 = summary_map.observer_orientations(3, i);
    // With the scalar part last (q3), v_x and v_y are the first two components of (0, 0, -1)
    // rotated by the quaternion.
    const double v_x = -2.0 * (q0 * q2 + q1 * q3);
    const double v_y = -2.0 * (q1 * q2 - q0 * q3);
    // The sign of v_y is flipped before the angle is taken: (-0.7071, 0, 0, 0.7071) gives v_y = -1
    // and an angle of pi/2.
    gravity_orientations[i] = static_cast<float>(std::atan2(-v_y, v_x));
  }
  const Eigen::VectorXf& keypoint_orientations = summary_map.keypoint_orientations();
  aligned_orientations->resize(keypoint_orientations.size());
  // Returns an empty result before the constraints are read, since their descriptor indices would
  // fail the range checks below.
  if (keypoint_orientations.size() == 0) return;
  for (const auto& lm_constraint : summary_map.landmark_constraints) {
    CHECK(lm_constraint.descriptor_indices.size() == lm_constraint.observer_indices.size())
        << "To post-compute gravity aligned keypoint orientations for a summary map, there must "
           "be a descriptor per observation.";
    for (size_t k = 0; k < lm_constraint.descriptor_indices.size(); ++k) {
      // Signs are checked before the cast to size_t, where -1 would become a huge index.
      CHECK_GE(lm_constraint.descriptor_indices[k], 0);
      CHECK_GE(lm_constraint.observer_indices[k], 0);
      const Eigen::Index descr_idx = lm_constraint.descriptor_indices[k];
      const size_t observer_idx = static_cast<size_t>(lm_constraint.observer_indices[k]);
      CHECK_LT(observer_idx, gravity_orientations.size());
      CHECK_LT(descr_idx, keypoint_orientations.size());
      CHECK_LT(descr_idx, aligned_orientations->size());
      (*aligned_orientations)(descr_idx) = loop_closure::NormalizeAngle(
          keypoint_orientations(descr_idx) - gravity_orientations[observer_idx]);
    }
  }
}

}  // namespace localization
