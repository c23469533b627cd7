/*
 * Supplies the two problem-specific parts of the generic RANSAC loop: one turns six matches into
 * at most one essential matrix, the other scores a match against a stored matrix. Both measure
 * error through the same helper, so their thresholds share one unit.
 */
#include "perception/image_processing/ransac_algorithms/relative_camera_pose/five_point_ransac.h"

#include "base/geometry_toolbox/epipolar.h"
#include "base/logging/logging.h"

namespace relative_camera_pose {
namespace {

double Sampson(const double* datum, const Eigen::Matrix3d& E) {
  // The datum stores the second view first, hence indices 2 and 3 for x1.
  return geometry_toolbox::SampsonDistance(E, Eigen::Vector3d(datum[2], datum[3], 1.0),
                                           Eigen::Vector3d(datum[0], datum[1], 1.0));
}

}  // namespace

void FivePointHypothesisGenerator::Generate(const std::vector<const double*>& sample,
                                            std::vector<std::vector<double>>* hypotheses) {
  hypotheses->clear();
  const int number_of_solutions = solver_.ComputeEssentialMatrices(sample, &essential_matrices_eigen_);
  CHECK(static_cast<int>(essential_matrices_eigen_.size()) == number_of_solutions);
  for (const Eigen::Matrix3d& E : essential_matrices_eigen_) {
    if (Sampson(sample[5], E) < threshold_) {
      hypotheses->emplace_back(E.data(), E.data() + 9);
      return;
    }
  }
}

double SampsonDistanceEvaluator::Cost(const double* datum,
                                      const std::vector<double>& hypothesis) const {
  // Map reads column-major by default, matching how Generate copied E.data().
  return Sampson(datum, Eigen::Map<const Eigen::Matrix3d>(hypothesis.data()));
}

}  // namespace relative_camera_pose
