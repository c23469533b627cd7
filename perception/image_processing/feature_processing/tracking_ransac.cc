/*
 * Estimates camera motion from matched normalised points with RANSAC and drops the matches that
 * disagree with it. Column k of a t2 matrix and of its t1 matrix is the same feature, and a
 * validity flag goes with each t2 column. With a known rotation the temporal path solves for
 * translation and, when that is degenerate, falls back to a rotation-only test that sets the
 * parallax flags; the stereo path fits a translation to points triangulated at t2. Without a
 * rotation, several five-point runs are refined and compared by a truncated cost. The inlier
 * indices end in KeepMatches, which needs them in ascending order.
 */
#include "perception/image_processing/feature_processing/tracking_ransac.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include "base/geometry_toolbox/epipolar.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/triangulation_toolbox.h"
#include "base/logging/logging.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/ransac_iteration_criterion.h"
#include "perception/image_processing/ransac_algorithms/ransac/ransac.h"
#include "perception/image_processing/ransac_algorithms/ransac/stereo_translation_ransac.h"
#include "perception/image_processing/ransac_algorithms/zero_point_ransac/zero_point_ransac.h"

namespace feature_processing {
namespace {

// Fewer agreeing matches than this are no evidence of one motion: a five-point model fits many
// small random sets.
constexpr int kMinEssentialInliers = 20;

// Any nonzero flag counts as valid. The iteration criteria take this count, not the column count,
// because invalid columns are no candidates for a sample.
int CountValid(const std::vector<uint8_t>& valid) {
  return static_cast<int>(std::count_if(valid.begin(), valid.end(), [](uint8_t v) { return v; }));
}

// Keeps the matches whose `second` (or `first`) index is in the ascending list, in their order.
void KeepMatches(const std::vector<int>& sorted_indices, bool by_first, IndexMatches* matches) {
  // A flag per index instead of a binary search per match.
  const bool flags = !sorted_indices.empty() && sorted_indices.front() >= 0;
  // The list is ascending, so its last entry is the largest and sets the table size. For {2, 5}
  // the table has six flags with 2 and 5 set; a match index of 7 then fails the size test and is
  // dropped.
  std::vector<uint8_t> kept_index;
  if (flags) {
    kept_index.assign(static_cast<size_t>(sorted_indices.back()) + 1, 0);
    for (const int index : sorted_indices) kept_index[static_cast<size_t>(index)] = 1;
  }
  auto keep = [&](int index) {
    // Reached when the list is empty or starts with a negative index, which could not address the
    // table. An empty list finds nothing, so every match is removed.
    if (!flags) return std::binary_search(sorted_indices.begin(), sorted_indices.end(), index);
    return index >= 0 && static_cast<size_t>(index) < kept_index.size() &&
           kept_index[static_cast<size_t>(index)] != 0;
  };
  matches->erase(std::remove_if(matches->begin(), matches->end(),
                                [&](const std::pair<int32_t, int32_t>& match) {
                                  return !keep(by_first ? match.first : match.second);
                                }),
                 matches->end());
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
  // The flags are indexed by column, so a length that differs from the column count would pair
  // them with the wrong points.
  CHECK(measurements_t2_undistorted.cols() ==
        static_cast<int>(measurements_t2_valid_undistorted.size()));
  const ransac::RansacAdaptiveIterationCriterion criterion(
      FLAGS_ransac_max_iterations, 2, CountValid(measurements_t2_valid_undistorted),
      FLAGS_ransac_confidence);
  bool degenerate_solution = false;
  // The hypothesis is [R | t]. The rotation is known and filled in beforehand, so what is read
  // back afterwards is the last column alone.
  Eigen::Matrix<double, 3, 4> hypothesis = Eigen::Matrix<double, 3, 4>::Zero();
  hypothesis.leftCols<3>() = R;
  int iterations = 0;
  *success = ransac::TwoPointRansacWithKnownRotation(
      random_generator, measurements_t2_undistorted, measurements_t1_undistorted,
      measurements_t2_valid_undistorted, R, 2, criterion, &hypothesis, threshold,
      inlier_indices_t2, &degenerate_solution, &iterations);
  *statistics_ransac_iterations = iterations;
  // On failure the caller's translation stays as it was. The degenerate flag is returned either
  // way, and callers test it separately from success.
  if (*success) *C_t1_p_C_t2 = hypothesis.col(3);
  return degenerate_solution;
}

// Leaves the two-point inliers alone unless the translation solution was degenerate. In that case
// the inliers are replaced by those that the rotation alone explains, low parallax is set, and
// zero parallax is decided from how many points follow the rotation closely.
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
  // Both flags have been cleared by now, so a normal solution reports neither kind of low parallax
  // and keeps its inliers.
  if (!degenerate) return;

  std::vector<unsigned char> inliers;
  std::vector<double> cos_angle_errors;
  zero_point_ransac::ZeroPointRansac(measurements_t2_undistorted, measurements_t1_undistorted,
                                     measurements_t2_valid_undistorted, R, &inliers,
                                     &cos_angle_errors, 0.9);
  inlier_indices_t2->clear();
  // Turns the per-column mask into a list of column indices, the form the two-point RANSAC also
  // delivers.
  for (int k = 0; k < static_cast<int>(inliers.size()); ++k) {
    if (inliers[k]) inlier_indices_t2->push_back(k);
  }
  *low_parallax = true;

  // The cosine falls as the angle grows, so an angle within the threshold shows up as a cosine at
  // or above this value.
  const double min_cosine = std::cos(FLAGS_rotation_error_threshold_deg * M_PI / 180.0);
  const uint64_t n = static_cast<uint64_t>(std::count_if(
      cos_angle_errors.begin(), cos_angle_errors.end(),
      [min_cosine](double c) { return c >= min_cosine; }));
  const int v = CountValid(measurements_t2_valid_undistorted);
  // With no valid point the ratio is set to 0 instead of dividing by zero. Zero parallax needs
  // both a high ratio and enough points, since 4 of 4 is a perfect ratio but little evidence.
  const double ratio = v == 0 ? 0.0 : static_cast<double>(n) / v;
  *zero_parallax =
      ratio > zero_parallax_ratio && n > FLAGS_zero_parallax_landmark_number_threshold;
}

using Pose = Eigen::Matrix<double, 3, 4>;

// Builds E = [t]x R, where the skew matrix times a vector equals the cross product of t with it.
// Scaling t scales E alike, which leaves the Sampson distance unchanged.
Eigen::Matrix3d Essential(const Pose& P) {
  const Eigen::Vector3d t = P.col(3);
  Eigen::Matrix3d t_cross;
  t_cross << 0.0, -t.z(), t.y(), t.z(), 0.0, -t.x(), -t.y(), t.x(), 0.0;
  return t_cross * P.leftCols<3>();
}

// Signed Sampson distances of the points under P (x_t1^T E x_t2 = 0).
Eigen::VectorXd SampsonResiduals(const Pose& P, const Eigen::Matrix2Xd& points_t2,
                                 const Eigen::Matrix2Xd& points_t1, const std::vector<int>& indices) {
  const Eigen::Matrix3d E = Essential(P);
  Eigen::VectorXd r(static_cast<Eigen::Index>(indices.size()));
  for (size_t i = 0; i < indices.size(); ++i) {
    // Here x1 is the t2 point and x2 the t1 point, matching E's right and left side; swapping them
    // would test the transposed constraint.
    const Eigen::Vector3d x1 = points_t2.col(indices[i]).homogeneous();
    const Eigen::Vector3d x2 = points_t1.col(indices[i]).homogeneous();
    double numerator, denominator;
    geometry_toolbox::SampsonTerms(E, x1, x2, &numerator, &denominator);
    const Eigen::Index k = static_cast<Eigen::Index>(i);
    // The sign is kept because the solver differentiates this value: an absolute distance would
    // have a kink at zero, just where the fit is heading. A zero denominator, as when both points
    // sit on their epipoles, gives a residual of 0 instead of a division by zero.
    r(k) = denominator > 0.0 ? x2.dot(E * x1) / std::sqrt(denominator) : 0.0;
  }
  return r;
}

// P moved by w (rotation, 3) and d (translation direction in its tangent plane, 2).
Pose Perturbed(const Pose& P, const Eigen::Matrix<double, 5, 1>& delta) {
  const Eigen::Vector3d w = delta.head<3>();
  const Eigen::Vector3d t = P.col(3);
  // The helper axis must not be parallel to t, or the cross product below vanishes and cannot be
  // normalised. For a unit t with |x| of at least 0.9, |y| is at most about 0.44, so the y axis is
  // far enough away.
  const Eigen::Vector3d helper =
      std::abs(t.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
  const Eigen::Vector3d b1 = t.cross(helper).normalized();
  // Orthogonal to t and b1, and of unit length as long as t is. For t = (1, 0, 0), b1 is (0, 0, 1)
  // and b2 is (0, -1, 0).
  const Eigen::Vector3d b2 = t.cross(b1);
  Pose moved;
  // The angle is zero whenever only the translation is perturbed, as in two of the five Jacobian
  // columns; the branch below then avoids dividing by it.
  const double angle = w.norm();
  moved.leftCols<3>() =
      (angle > 0.0 ? Eigen::AngleAxisd(angle, w / angle).toRotationMatrix()
                   : Eigen::Matrix3d::Identity()) *
      P.leftCols<3>();
  // Two views do not fix the length of the translation, so it is held at one. That is why five
  // parameters suffice: three for rotation and two for direction.
  moved.col(3) = (t + delta(3) * b1 + delta(4) * b2).normalized();
  return moved;
}

// Levenberg-Marquardt on the Sampson distances of the inliers under a Cauchy loss of scale
// `sigma`. A minimal sample's essential matrix holds the rotation to a degree or worse when the
// translation is short; the fit over all inliers holds it far better. With a short translation
// the epipole lies in the image and wrong matches near it pass any threshold: the loss keeps
// them from pulling the fit.
void RefineRelativePose(const Eigen::Matrix2Xd& points_t2, const Eigen::Matrix2Xd& points_t1,
                        const std::vector<int>& inliers, double sigma, Pose* P) {
  constexpr int kIterations = 15;
  constexpr double kStep = 1e-7;
  // Fewer than five residuals cannot determine five parameters. The negated comparison also turns
  // away a NaN sigma. In both cases the pose is left unchanged.
  if (inliers.size() < 5 || !(sigma > 0.0)) return;
  const double sigma2 = sigma * sigma;
  // The loss grows with the logarithm: a residual of one sigma costs about 0.69 and one of ten
  // sigma about 4.6, where a squared loss would charge 1 and 100.
  auto cost = [sigma2](const Eigen::VectorXd& r) {
    return (r.array().square() / sigma2).log1p().sum();
  };
  double lambda = 1e-3;
  // These residuals belong to the current pose and are replaced together with it, so the Jacobian,
  // the weights and the cost below refer to the same estimate.
  Eigen::VectorXd r = SampsonResiduals(*P, points_t2, points_t1, inliers);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    Eigen::MatrixXd J(r.size(), 5);
    // The Jacobian is taken by central differences: each parameter is moved a small step both ways
    // with the other four at zero. This goes through Perturbed, the same function that later
    // applies the step, so both share one tangent basis.
    for (int j = 0; j < 5; ++j) {
      Eigen::Matrix<double, 5, 1> delta = Eigen::Matrix<double, 5, 1>::Zero();
      delta(j) = kStep;
      const Eigen::VectorXd plus = SampsonResiduals(Perturbed(*P, delta), points_t2, points_t1,
                                                    inliers);
      delta(j) = -kStep;
      const Eigen::VectorXd minus = SampsonResiduals(Perturbed(*P, delta), points_t2, points_t1,
                                                     inliers);
      J.col(j) = (plus - minus) / (2.0 * kStep);
    }
    // Iteratively reweighted: the Cauchy weight of each residual at the current estimate.
    const Eigen::VectorXd w = (1.0 + r.array().square() / sigma2).inverse().matrix();
    // The weights enter both the normal matrix and the gradient. A residual of one sigma has
    // weight 0.5 and one of three sigma 0.1, so far points hardly steer the step.
    const Eigen::Matrix<double, 5, 5> H = J.transpose() * w.asDiagonal() * J;
    const Eigen::Matrix<double, 5, 1> g = J.transpose() * w.cwiseProduct(r);
    const double current = cost(r);
    bool improved = false;
    // Damping is raised tenfold until a step lowers the cost or lambda reaches its limit. Larger
    // damping shortens the step and turns it towards the gradient direction.
    while (!improved && lambda < 1e6) {
      Eigen::Matrix<double, 5, 5> damped = H;
      // Damping in proportion to the diagonal allows for the different scales of the parameters.
      // The small floor keeps some damping on a parameter that hardly moves the residuals.
      damped.diagonal() += lambda * H.diagonal().cwiseMax(1e-12);
      const Eigen::Matrix<double, 5, 1> step = damped.ldlt().solve(-g);
      const Pose candidate = Perturbed(*P, step);
      const Eigen::VectorXd candidate_r =
          SampsonResiduals(candidate, points_t2, points_t1, inliers);
      // A pose is taken only if it strictly lowers the cost, so the result is never worse than the
      // input on these points. A singular solve with non-finite entries is refused and counts as a
      // failed try.
      if (step.allFinite() && cost(candidate_r) < current) {
        *P = candidate;
        r = candidate_r;
        // Success eases the damping, moving towards plain Gauss-Newton; the lower bound keeps
        // lambda positive so that multiplying by ten can still raise it.
        lambda = std::max(lambda * 0.1, 1e-9);
        improved = true;
      } else {
        lambda *= 10.0;
      }
    }
    // Not even a tiny step helped, so the pose is at a minimum as far as these residuals can tell.
    if (!improved) break;
  }
}

}  // namespace

// Estimates the translation for a given rotation and filters the temporal matches. The translation
// is written only for a successful, non-degenerate solution; otherwise the caller's value remains
// and the parallax flags tell whether the motion looked like rotation alone.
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
  // Must follow the two-point run and precede the filtering, because a degenerate solution swaps
  // the inlier list for the rotation-only one.
  ClassifyParallax(R, measurements_t2_undistorted, measurements_t1_undistorted,
                   measurements_t2_valid_undistorted, degenerate, zero_parallax_ratio,
                   low_parallax, zero_parallax, &inlier_indices);
  // KeepMatches takes the first and last entries as the smallest and largest index, so an unsorted
  // list would give a table of the wrong size.
  std::sort(inlier_indices.begin(), inlier_indices.end());
  // The inliers are t2 columns, so the second index of each temporal match must be a t2 column
  // too.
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
  // With nothing to fit, the caller's translation is left untouched.
  if (stereo_matches->empty()) return false;

  const int n1 = static_cast<int>(measurement1_t2_undistorted.cols());
  const int n2 = static_cast<int>(measurement2_t2_undistorted.cols());
  // Maps a second-camera column to its first-camera column, with -1 for none. If two matches share
  // a second index, the later one overwrites the earlier.
  std::vector<int> partner(n2, -1);
  for (const auto& match : *stereo_matches) {
    // The indices address columns and the partner table directly, so they are checked before the
    // first write.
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
    // Despite its name this holds the first-camera column, not a position in the match list; the
    // final filter by first index depends on that.
    feature.stereo_match_index = p;
    feature.track_index = i;
    Eigen::Vector3d C1_p_f;
    // The point is triangulated from the two t2 views, so it is expressed in the first camera's t2
    // frame. A failed triangulation still enters the list, but marked invalid and not counted.
    feature.is_valid = triangulation_toolbox::TriangulateFromTwoViews(
        C1_R_C2, C1_T_C2.translation(), measurement1_t2_undistorted.col(p),
        measurement2_t2_undistorted.col(i), &C1_p_f);
    if (feature.is_valid) {
      feature.point = C1_p_f;
      ++num_triangulated;
    }
    feature.observed[0] = measurement1_t2_valid_undistorted[p] != 0;
    feature.observed[1] = measurement2_t2_valid_undistorted[i] != 0;
    // The t1 matrices share the column order of the t2 matrices, so the same indices pick this
    // feature's earlier observations.
    feature.observation[0] = measurement1_t1_undistorted.col(p);
    feature.observation[1] = measurement2_t1_undistorted.col(i);
    features.push_back(feature);
  }

  const ransac::RansacAdaptiveIterationCriterion criterion(FLAGS_ransac_max_iterations, 2,
                                                           num_triangulated,
                                                           FLAGS_ransac_confidence);
  int num_inliers = 0;
  Eigen::Vector3d translation;
  // The count is tested first, so with fewer than four triangulated points the RANSAC is not run
  // at all.
  const bool ok = num_triangulated >= 4 &&
                  ransac::StereoTranslationRansac(C1_T_C2, R, random_generator, num_triangulated,
                                                  4, criterion, &features, &num_inliers,
                                                  threshold, &translation);
  if (!ok) {
    // After a failure no match has support, so the list is emptied while the translation keeps its
    // old value.
    stereo_matches->clear();
    return false;
  }
  std::vector<int> inliers;
  // The RANSAC receives the features by pointer, and a feature still valid afterwards is taken as
  // an inlier.
  for (const auto& feature : features) {
    if (feature.is_valid) inliers.push_back(feature.stereo_match_index);
  }
  // Features were gathered by second-camera column, so their first-camera columns can be in any
  // order: the matches (0, 2), (1, 1), (2, 0) yield 2, 1, 0 here.
  std::sort(inliers.begin(), inliers.end());
  KeepMatches(inliers, /*by_first=*/true, stereo_matches);
  *C1_t1_p_C1_t2 = translation;
  return true;
}

// Returns just the rotation from t2 to t1 as a quaternion. The translation, the inliers and the
// iteration count are discarded.
Eigen::Vector4d RunFivePointRansac(generic::RandomGenerator* random_generator,
                                   const Eigen::Matrix2Xd& measurements_t2_undistorted,
                                   const Eigen::Matrix2Xd& measurements_t1_undistorted,
                                   const std::vector<uint8_t>& measurements_t2_valid_undistorted) {
  const ransac::RansacAdaptiveIterationCriterion criterion(
      FLAGS_ransac_max_iterations, 5, CountValid(measurements_t2_valid_undistorted),
      FLAGS_ransac_confidence);
  Eigen::Matrix<double, 3, 4> P = Eigen::Matrix<double, 3, 4>::Zero();
  // Starting from the identity means that if the RANSAC leaves the pose as it is, the caller gets
  // the identity rotation.
  P.leftCols<3>().setIdentity();
  std::vector<int> inliers;
  int iterations = 0;
  ransac::FivePointRansac(random_generator, measurements_t2_undistorted,
                          measurements_t1_undistorted, measurements_t2_valid_undistorted,
                          Eigen::Matrix3d::Identity(), 20, criterion, 1e-5, &P, &inliers,
                          &iterations);
  return geometry_toolbox::RotationMatrixToQuaternion(P.leftCols<3>());
}

bool RunEssentialRansac(generic::RandomGenerator* random_generator,
                        const Eigen::Matrix2Xd& measurements_t2_undistorted,
                        const Eigen::Matrix2Xd& measurements_t1_undistorted,
                        const std::vector<uint8_t>& measurements_t2_valid_undistorted,
                        double threshold, int min_inliers, Eigen::Matrix<double, 3, 4>* P,
                        std::vector<int>* inliers) {
  CHECK_NOTNULL(P);
  CHECK_NOTNULL(inliers);
  const int num_valid = CountValid(measurements_t2_valid_undistorted);
  const Eigen::Index n = measurements_t2_undistorted.cols();
  // Truncated squared Sampson distances over every valid point (MSAC) and the points under the
  // threshold. With a short translation wrong matches near the epipole pass the threshold: a
  // count prefers a model bent towards them, this cost the one that fits the true matches best.
  auto score = [&](const Pose& pose, std::vector<int>* passing) {
    const Eigen::Matrix3d E = Essential(pose);
    passing->clear();
    double cost = 0.0;
    for (Eigen::Index k = 0; k < n; ++k) {
      // Invalid points add neither cost nor inliers. The set skipped is the same for each pose, so
      // costs stay comparable.
      if (!measurements_t2_valid_undistorted[static_cast<size_t>(k)]) continue;
      const Eigen::Vector3d x1 = measurements_t2_undistorted.col(k).homogeneous();
      const Eigen::Vector3d x2 = measurements_t1_undistorted.col(k).homogeneous();
      double numerator, denominator;
      geometry_toolbox::SampsonTerms(E, x1, x2, &numerator, &denominator);
      // Comparing against threshold times denominator avoids a division before the denominator is
      // known to be usable: if it is zero, a nonnegative numerator fails the test and the point
      // pays the full threshold. With a threshold of 1e-5, a squared distance of 4e-6 costs 4e-6,
      // while 1e-3 costs only 1e-5.
      if (numerator < threshold * denominator) {
        passing->push_back(static_cast<int>(k));
        cost += numerator / denominator;
      } else {
        cost += threshold;
      }
    }
    return cost;
  };
  // With a short translation a minimal sample's essential matrix is far off and its consensus
  // partial; each run's best is refitted on its consensus while that lowers the cost, and a few
  // runs guard against a refit caught in the wrong basin. Rare (only where the gyro is missing):
  // the cost of the runs does not matter.
  constexpr int kRuns = 5;
  constexpr int kIterationsPerRun = 100;
  constexpr int kRefits = 3;
  constexpr double kConfidence = 0.999;
  const ransac::RansacAdaptiveIterationCriterion criterion(kIterationsPerRun, 5, num_valid,
                                                           kConfidence);
  Pose best = Pose::Zero();
  std::vector<int> best_inliers;
  double best_cost = std::numeric_limits<double>::infinity();
  for (int run = 0; run < kRuns; ++run) {
    // Each run starts from a fresh pose but continues with the same random generator, so the runs
    // draw different samples.
    Pose estimate = Pose::Zero();
    estimate.leftCols<3>().setIdentity();
    std::vector<int> passing;
    int iterations = 0;
    if (!ransac::FivePointRansac(random_generator, measurements_t2_undistorted,
                                 measurements_t1_undistorted, measurements_t2_valid_undistorted,
                                 Eigen::Matrix3d::Identity(), 5, criterion, threshold, &estimate,
                                 &passing, &iterations)) {
      continue;
    }
    // Scoring refills the list, so the RANSAC's own inliers give way to the points that pass under
    // this cost's rule, and refits are judged by the same measure.
    double cost = score(estimate, &passing);
    for (int refit = 0; refit < kRefits; ++refit) {
      Pose refined = estimate;
      // The threshold is a squared distance and sigma a plain one, hence the root. A threshold of
      // 1e-4 gives a sigma of 0.0025; a point right at the limit, 0.01 away, is then four sigma
      // out and has weight 1/17.
      RefineRelativePose(measurements_t2_undistorted, measurements_t1_undistorted, passing,
                         0.25 * std::sqrt(threshold), &refined);
      std::vector<int> refined_passing;
      const double refined_cost = score(refined, &refined_passing);
      // Stops at the first refit that brings no gain and keeps the previous estimate. The negated
      // form also stops on a NaN cost.
      if (!(refined_cost < cost)) break;
      estimate = refined;
      cost = refined_cost;
      // The next refit works on the new consensus, which can take in points the minimal sample's
      // pose had missed.
      passing.swap(refined_passing);
    }
    // Runs compete by cost rather than inlier count. The initial infinity lets the first run with
    // a finite cost win.
    if (cost < best_cost) {
      best = estimate;
      best_cost = cost;
      best_inliers.swap(passing);
    }
  }
  // Also covers the case where no run succeeded, since the list is then empty. On this path
  // neither output is touched.
  if (static_cast<int>(best_inliers.size()) < std::max(min_inliers, 5)) return false;
  *P = best;
  // The indices are ascending because scoring visits the columns in order, so callers can pass
  // them to KeepMatches unsorted.
  inliers->swap(best_inliers);
  return true;
}

void RunTemporalRansacWithoutRotation(generic::RandomGenerator* random_generator,
                                      const Eigen::Matrix2Xd& measurements_t2_undistorted,
                                      const Eigen::Matrix2Xd& measurements_t1_undistorted,
                                      const std::vector<uint8_t>& measurements_t2_valid_undistorted,
                                      double threshold, Eigen::Vector3d* C_t1_p_C_t2,
                                      IndexMatches* temporal_matches) {
  CHECK_NOTNULL(C_t1_p_C_t2);
  CHECK_NOTNULL(temporal_matches);
  Eigen::Matrix<double, 3, 4> P;
  std::vector<int> inliers;
  // On success the translation's last column gives a direction; its length carries no distance, as
  // two views alone do not fix the scale. On failure the caller's translation is kept.
  if (RunEssentialRansac(random_generator, measurements_t2_undistorted,
                         measurements_t1_undistorted, measurements_t2_valid_undistorted,
                         threshold, kMinEssentialInliers, &P, &inliers)) {
    *C_t1_p_C_t2 = P.col(3);
  }
  // Runs after a failure as well: the inlier list is then still empty, so all temporal matches are
  // removed.
  KeepMatches(inliers, /*by_first=*/false, temporal_matches);
}

}  // namespace feature_processing
