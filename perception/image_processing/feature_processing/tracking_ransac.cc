#include "perception/image_processing/feature_processing/tracking_ransac.h"

#include <algorithm>
#include <cmath>

#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/triangulation_toolbox.h"
#include "base/logging/logging.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/ransac_iteration_criterion.h"
#include "perception/image_processing/ransac_algorithms/ransac/ransac.h"
#include "perception/image_processing/ransac_algorithms/ransac/stereo_translation_ransac.h"
#include "perception/image_processing/ransac_algorithms/zero_point_ransac/zero_point_ransac.h"

namespace feature_processing {
namespace {

int CountValid(const std::vector<uint8_t>& valid) {
  return static_cast<int>(std::count_if(valid.begin(), valid.end(), [](uint8_t v) { return v; }));
}

// Keeps the matches whose `second` (or `first`) index is in the ascending list, in their order.
void KeepMatches(const std::vector<int>& sorted_indices, bool by_first, IndexMatches* matches) {
  IndexMatches kept;
  kept.reserve(matches->size());
  for (const auto& match : *matches) {
    const int index = by_first ? match.first : match.second;
    if (std::binary_search(sorted_indices.begin(), sorted_indices.end(), index)) {
      kept.push_back(match);
    }
  }
  matches->swap(kept);
}

// Returns the degenerate flag.
bool RunTwoPointRansac(generic::RandomGenerator* random_generator, const Eigen::Matrix3d& R,
                       const Eigen::Matrix2Xd& measurements_t2_undistorted,
                       const Eigen::Matrix2Xd& measurements_t1_undistorted,
                       const std::vector<uint8_t>& measurements_t2_valid_undistorted,
                       double threshold, std::vector<int>* inlier_indices_t2,
                       Eigen::Vector3d* C_t1_p_C_t2, bool* success,
                       int32_t* statistics_ransac_iterations) {
  CHECK_NOTNULL(inlier_indices_t2);
  inlier_indices_t2->clear();
  CHECK_NOTNULL(C_t1_p_C_t2);
  CHECK_NOTNULL(statistics_ransac_iterations);
  CHECK(measurements_t2_undistorted.cols() == measurements_t1_undistorted.cols());
  CHECK(measurements_t2_undistorted.cols() ==
        static_cast<int>(measurements_t2_valid_undistorted.size()));
  const ransac::RansacAdaptiveIterationCriterion criterion(
      FLAGS_ransac_max_iterations, 2, CountValid(measurements_t2_valid_undistorted),
      FLAGS_ransac_confidence);
  bool degenerate_solution = false;
  Eigen::Matrix<double, 3, 4> hypothesis = Eigen::Matrix<double, 3, 4>::Zero();
  hypothesis.leftCols<3>() = R;
  int iterations = 0;
  *success = ransac::TwoPointRansacWithKnownRotation(
      random_generator, measurements_t2_undistorted, measurements_t1_undistorted,
      measurements_t2_valid_undistorted, R, 2, criterion, &hypothesis, threshold,
      inlier_indices_t2, &degenerate_solution, &iterations);
  *statistics_ransac_iterations = iterations;
  if (*success) *C_t1_p_C_t2 = hypothesis.col(3);
  return degenerate_solution;
}

void ClassifyParallax(const Eigen::Matrix3d& R, const Eigen::Matrix2Xd& measurements_t2_undistorted,
                      const Eigen::Matrix2Xd& measurements_t1_undistorted,
                      const std::vector<uint8_t>& measurements_t2_valid_undistorted,
                      bool degenerate, double zero_parallax_ratio, bool* low_parallax,
                      bool* zero_parallax, std::vector<int>* inlier_indices_t2) {
  CHECK_NOTNULL(low_parallax);
  CHECK_NOTNULL(zero_parallax);
  CHECK_NOTNULL(inlier_indices_t2);
  CHECK(measurements_t2_undistorted.cols() == measurements_t1_undistorted.cols());
  CHECK(measurements_t2_undistorted.cols() ==
        static_cast<int>(measurements_t2_valid_undistorted.size()));
  *low_parallax = false;
  *zero_parallax = false;
  if (!degenerate) return;

  std::vector<unsigned char> inliers;
  std::vector<double> cos_angle_errors;
  zero_point_ransac::ZeroPointRansac(measurements_t2_undistorted, measurements_t1_undistorted,
                                     measurements_t2_valid_undistorted, R, &inliers,
                                     &cos_angle_errors, 0.9);
  inlier_indices_t2->clear();
  for (int k = 0; k < static_cast<int>(inliers.size()); ++k) {
    if (inliers[k]) inlier_indices_t2->push_back(k);
  }
  *low_parallax = true;

  const double min_cosine = std::cos(FLAGS_rotation_error_threshold_deg * M_PI / 180.0);
  const uint64_t n = static_cast<uint64_t>(std::count_if(
      cos_angle_errors.begin(), cos_angle_errors.end(),
      [min_cosine](double c) { return c >= min_cosine; }));
  const int v = CountValid(measurements_t2_valid_undistorted);
  const double ratio = v == 0 ? 0.0 : static_cast<double>(n) / v;
  *zero_parallax =
      ratio > zero_parallax_ratio && n > FLAGS_zero_parallax_landmark_number_threshold;
}

}  // namespace

void RunTemporalRansac(generic::RandomGenerator* random_generator,
                       const geometry_toolbox::TypedTransformation<double>& I_T_C,
                       const Eigen::Vector4d& I_t2_q_I_t1,
                       const Eigen::Matrix2Xd& measurements_t2_undistorted,
                       const Eigen::Matrix2Xd& measurements_t1_undistorted,
                       const std::vector<uint8_t>& measurements_t2_valid_undistorted,
                       Eigen::Vector3d* C_t1_p_C_t2, int32_t* statistics_ransac_iterations,
                       double threshold, double zero_parallax_ratio, bool* low_parallax,
                       bool* zero_parallax, IndexMatches* temporal_matches) {
  CHECK_NOTNULL(C_t1_p_C_t2);
  CHECK_NOTNULL(statistics_ransac_iterations);
  CHECK_NOTNULL(low_parallax);
  CHECK_NOTNULL(zero_parallax);
  CHECK_NOTNULL(temporal_matches);
  const Eigen::Matrix3d R_IC = I_T_C.R();
  const Eigen::Matrix3d R =
      R_IC.transpose() *
      geometry_toolbox::QuaternionToRotationMatrix(geometry_toolbox::QuaternionInverse(I_t2_q_I_t1)) *
      R_IC;

  std::vector<int> inlier_indices;
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  bool success = false;
  const bool degenerate = RunTwoPointRansac(
      random_generator, R, measurements_t2_undistorted, measurements_t1_undistorted,
      measurements_t2_valid_undistorted, threshold, &inlier_indices, &translation, &success,
      statistics_ransac_iterations);
  if (success && !degenerate) *C_t1_p_C_t2 = translation;
  ClassifyParallax(R, measurements_t2_undistorted, measurements_t1_undistorted,
                   measurements_t2_valid_undistorted, degenerate, zero_parallax_ratio,
                   low_parallax, zero_parallax, &inlier_indices);
  std::sort(inlier_indices.begin(), inlier_indices.end());
  KeepMatches(inlier_indices, /*by_first=*/false, temporal_matches);
}

bool RunStereoRansac(generic::RandomGenerator* random_generator,
                     const engine_data::TransformationVector& I_T_C, const Eigen::Matrix3d& R,
                     const Eigen::Matrix2Xd& measurement1_t2_undistorted,
                     const Eigen::Matrix2Xd& measurement1_t1_undistorted,
                     const std::vector<uint8_t>& measurement1_t2_valid_undistorted,
                     const Eigen::Matrix2Xd& measurement2_t2_undistorted,
                     const Eigen::Matrix2Xd& measurement2_t1_undistorted,
                     const std::vector<uint8_t>& measurement2_t2_valid_undistorted,
                     double threshold, Eigen::Vector3d* C1_t1_p_C1_t2,
                     IndexMatches* stereo_matches) {
  CHECK_NOTNULL(C1_t1_p_C1_t2);
  CHECK_NOTNULL(stereo_matches);
  CHECK(I_T_C.size() >= 2u) << "Need camera extrinsic calibration for both cameras.";
  CHECK(measurement1_t2_undistorted.cols() == measurement1_t1_undistorted.cols());
  CHECK(measurement1_t2_undistorted.cols() ==
        static_cast<int>(measurement1_t2_valid_undistorted.size()));
  CHECK(measurement2_t2_undistorted.cols() == measurement2_t1_undistorted.cols());
  CHECK(measurement2_t2_undistorted.cols() ==
        static_cast<int>(measurement2_t2_valid_undistorted.size()));
  if (stereo_matches->empty()) return false;

  const int n1 = static_cast<int>(measurement1_t2_undistorted.cols());
  const int n2 = static_cast<int>(measurement2_t2_undistorted.cols());
  std::vector<int> partner(n2, -1);
  for (const auto& match : *stereo_matches) {
    CHECK(match.first >= 0 && match.first < n1);
    CHECK(match.second >= 0 && match.second < n2);
    partner[match.second] = match.first;
  }

  const geometry_toolbox::TypedTransformation<double> C1_T_C2 = I_T_C[0].Inverse() * I_T_C[1];
  const Eigen::Matrix3d C1_R_C2 = C1_T_C2.R();
  std::vector<ransac::StereoFeature> features;
  int num_triangulated = 0;
  for (int i = 0; i < n2; ++i) {
    const int p = partner[i];
    if (p < 0) continue;
    ransac::StereoFeature feature;
    feature.stereo_match_index = p;
    feature.track_index = i;
    Eigen::Vector3d C1_p_f;
    feature.is_valid = triangulation_toolbox::TriangulateFromTwoViews(
        C1_R_C2, C1_T_C2.translation(), measurement1_t2_undistorted.col(p),
        measurement2_t2_undistorted.col(i), &C1_p_f);
    if (feature.is_valid) {
      feature.point = C1_p_f;
      ++num_triangulated;
    }
    feature.observed[0] = measurement1_t2_valid_undistorted[p] != 0;
    feature.observed[1] = measurement2_t2_valid_undistorted[i] != 0;
    feature.observation[0] = measurement1_t1_undistorted.col(p);
    feature.observation[1] = measurement2_t1_undistorted.col(i);
    features.push_back(feature);
  }

  const ransac::RansacAdaptiveIterationCriterion criterion(FLAGS_ransac_max_iterations, 2,
                                                           num_triangulated,
                                                           FLAGS_ransac_confidence);
  int num_inliers = 0;
  Eigen::Vector3d translation;
  const bool ok = num_triangulated >= 4 &&
                  ransac::StereoTranslationRansac(C1_T_C2, R, random_generator, num_triangulated,
                                                  4, criterion, &features, &num_inliers,
                                                  threshold, &translation);
  if (!ok) {
    stereo_matches->clear();
    return false;
  }
  std::vector<int> inliers;
  for (const auto& feature : features) {
    if (feature.is_valid) inliers.push_back(feature.stereo_match_index);
  }
  std::sort(inliers.begin(), inliers.end());
  KeepMatches(inliers, /*by_first=*/true, stereo_matches);
  *C1_t1_p_C1_t2 = translation;
  return true;
}

Eigen::Vector4d RunFivePointRansac(generic::RandomGenerator* random_generator,
                                   const Eigen::Matrix2Xd& measurements_t2_undistorted,
                                   const Eigen::Matrix2Xd& measurements_t1_undistorted,
                                   const std::vector<uint8_t>& measurements_t2_valid_undistorted) {
  const ransac::RansacAdaptiveIterationCriterion criterion(
      FLAGS_ransac_max_iterations, 5, CountValid(measurements_t2_valid_undistorted),
      FLAGS_ransac_confidence);
  Eigen::Matrix<double, 3, 4> P = Eigen::Matrix<double, 3, 4>::Zero();
  P.leftCols<3>().setIdentity();
  std::vector<int> inliers;
  int iterations = 0;
  ransac::FivePointRansac(random_generator, measurements_t2_undistorted,
                          measurements_t1_undistorted, measurements_t2_valid_undistorted,
                          Eigen::Matrix3d::Identity(), 20, criterion, 1e-5, &P, &inliers,
                          &iterations);
  return geometry_toolbox::RotationMatrixToQuaternion(P.leftCols<3>());
}

}  // namespace feature_processing
