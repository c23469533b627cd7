/*
 * Solves for t with the rotation already known, which makes the problem linear: every observation
 * used adds two equations, summed into 3x3 normal equations. The RANSAC loop draws two valid
 * features at a time, solves for t from that pair and counts the valid features whose
 * reprojections agree. The is_valid flags carry the candidates in and the inliers out. The
 * returned t comes straight from the best pair; it is not refitted to all its inliers.
 */
#include "perception/image_processing/ransac_algorithms/ransac/stereo_translation_ransac.h"

#include <cmath>

#include <Eigen/Cholesky>

#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/image_processing/ransac_algorithms/ransac/ransac.h"

namespace ransac {
namespace {

constexpr double kMinDepth = 1e-9;

}  // namespace

bool SolveStereoTranslation(const geometry_toolbox::TypedTransformation<double>& extrinsic,
                            const std::vector<StereoFeature>& features, const Eigen::Matrix3d& R,
                            Eigen::Vector3d* C1_t1_p_t2) {
  CHECK_NOTNULL(C1_t1_p_t2);
  const Eigen::Matrix3d R_e = extrinsic.R();
  const Eigen::Vector3d p_e = extrinsic.translation();
  // b x (R X + t - c) = 0 for the ray b of an observation from a camera centred at c: two of
  // its three rows, -[b]x t = [b]x (R X - c), per observation.
  Eigen::Matrix3d AtA = Eigen::Matrix3d::Zero();
  Eigen::Vector3d At_rhs = Eigen::Vector3d::Zero();
  int rows = 0;
  for (const StereoFeature& feature : features) {
    if (!feature.is_valid) continue;
    const Eigen::Vector3d predicted = R * feature.point;
    for (int camera = 0; camera < 2; ++camera) {
      if (!feature.observed[camera]) continue;
      Eigen::Vector3d b(feature.observation[camera].x(), feature.observation[camera].y(), 1.0);
      Eigen::Vector3d offset = predicted;
      if (camera == 1) {
        // The ray is turned into camera 0's axes and the centre p_e subtracted, so both cameras
        // constrain the same t. For camera 0 the centre is the origin and nothing changes.
        b = R_e * b;
        offset -= p_e;
      }
      const Eigen::Matrix3d skew = geometry_toolbox::SkewSymmetricMatrix(b);
      // The third row adds nothing for camera 0, where b.z is 1, because b^T [b]x = 0 makes it a
      // combination of the other two. For b = (0.1, 0.2, 1) the rows of a are (0, 1, -0.2) and
      // (-1, 0, 0.1).
      const Eigen::Matrix<double, 2, 3> a = -skew.topRows<2>();
      const Eigen::Vector2d rhs = (skew * offset).head<2>();
      AtA += a.transpose() * a;
      At_rhs += a.transpose() * rhs;
      rows += 2;
    }
  }
  // Rows come in pairs, so 4 is the first count that can fix three unknowns; one observation
  // leaves the depth along its ray open.
  if (rows < 4) return false;
  const Eigen::LLT<Eigen::Matrix3d> llt(AtA);
  // Cholesky fails on a non-positive pivot, as when the rays are parallel. The output is left
  // untouched on either failure.
  if (llt.info() != Eigen::Success) return false;
  *C1_t1_p_t2 = llt.solve(At_rhs);
  return true;
}

// Ignores is_valid, so callers must filter. A feature that neither camera observed passes the loop
// and counts as support.
bool IsStereoInlier(const geometry_toolbox::TypedTransformation<double>& extrinsic,
                    const StereoFeature& feature, const Eigen::Matrix3d& R,
                    const Eigen::Vector3d& t, double threshold) {
  const Eigen::Vector3d x0 = R * feature.point + t;
  for (int camera = 0; camera < 2; ++camera) {
    if (!feature.observed[camera]) continue;
    const Eigen::Vector3d x =
        camera == 0 ? x0 : Eigen::Vector3d(extrinsic.R().transpose() * (x0 - extrinsic.translation()));
    // Without this test 0/0 would give NaN, and since NaN > threshold is false, the feature would
    // count as an inlier.
    if (std::fabs(x.z()) < kMinDepth) return false;
    if ((x.head<2>() / x.z() - feature.observation[camera]).norm() > threshold) return false;
  }
  return true;
}

bool StereoTranslationRansac(const geometry_toolbox::TypedTransformation<double>& extrinsic,
                             const Eigen::Matrix3d& R, generic::RandomGenerator* generator,
                             int num_valid, int min_num_inliers,
                             const RansacIterationCriterion& criterion,
                             std::vector<StereoFeature>* stereo_features_ptr, int* num_inliers,
                             double threshold, Eigen::Vector3d* C1_t1_p_t2) {
  CHECK_NOTNULL(stereo_features_ptr);
  CHECK_NOTNULL(C1_t1_p_t2);
  std::vector<StereoFeature>& features = *stereo_features_ptr;
  // Positions are remembered here because the flags themselves are overwritten at the end.
  std::vector<int> valid_positions;
  for (size_t i = 0; i < features.size(); ++i) {
    if (features[i].is_valid) valid_positions.push_back(static_cast<int>(i));
  }
  std::vector<int> best_inliers;
  // Sampled positions index the valid features.
  CHECK_LE(num_valid, static_cast<int>(valid_positions.size()));
  if (static_cast<int>(valid_positions.size()) >= min_num_inliers) {
    int iteration = 0;
    int best = 0;
    std::vector<int> sample;
    std::vector<StereoFeature> pair(2);
    do {
      SampleWithoutReplacement(generator, num_valid, 2, &sample);
      pair[0] = features[valid_positions[sample[0]]];
      pair[1] = features[valid_positions[sample[1]]];
      Eigen::Vector3d t;
      if (SolveStereoTranslation(extrinsic, pair, R, &t)) {
        std::vector<int> supporting;
        for (int i : valid_positions) {
          if (IsStereoInlier(extrinsic, features[i], R, t, threshold)) supporting.push_back(i);
        }
        // The strict comparison keeps the earlier translation on a tie and needs at least one
        // supporter.
        if (static_cast<int>(supporting.size()) > best) {
          best = static_cast<int>(supporting.size());
          best_inliers.swap(supporting);
          *C1_t1_p_t2 = t;
        }
      }
      // Failed solves count too, so degenerate pairs use up iterations.
      ++iteration;
    } while (!criterion.IsFinished(iteration, best));
  }
  for (StereoFeature& feature : features) feature.is_valid = false;
  for (int i : best_inliers) features[i].is_valid = true;
  *num_inliers = static_cast<int>(best_inliers.size());
  // Even when this is false, t may have been overwritten by a best pair with too little support.
  return *num_inliers >= min_num_inliers;
}

}  // namespace ransac
