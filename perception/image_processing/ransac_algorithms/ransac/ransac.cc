/*
 * Estimates the motion between two frames from matched points by drawing minimal samples, scoring
 * each resulting pose against the usable points and keeping the one that most of them agree with.
 * The five-point path is a single run of that loop. The two-point path takes the rotation as
 * given, builds flow records, runs the loop on flow direction, refits the translation by least
 * squares, and then lets the points vote on whether there was a translation at all. Column k of
 * both point matrices, flag k and flow record k describe the same point throughout, so their order
 * and length must agree. The only state carried from one call to the next is the caller's random
 * generator.
 */
#include "perception/image_processing/ransac_algorithms/ransac/ransac.h"

#include <algorithm>
#include <random>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "base/geometry_toolbox/epipolar.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/five_point_relative_pose.h"

// Used here for the final inlier pass of the two-point pipeline; the scoring loop and the still or
// moving vote use kScoringDirection instead. The value is a square: 1e-05 is a flow length of
// about 0.0032 on the normalised plane.
DEFINE_double(min_optical_flow_squared_norm, 1e-05,
              "Minimal optical flow squared norm for applying a direction constraint in Ransac.");

namespace ransac {
namespace {

using two_point_ransac::DirectionCheckInfo;
using two_point_ransac::DirectionCheckParameters;
using two_point_ransac::RotationCorrectedFlowInfo;
using Pose = Eigen::Matrix<double, 3, 4>;

constexpr double kTwoPointTolerance = 1e-18;
// Shared by the RANSAC scoring and the later vote, so a point is judged by the same direction rule
// in both places.
constexpr DirectionCheckParameters kScoringDirection = {1e-18, false, 0.9698};
// Caps the rows of the least-squares system. The first inliers in the given order are taken, and
// RANSAC inliers are ascending, so a longer list loses its highest indices.
constexpr int kMaxRefinementRows = 600;
// Below it a point counts as not moving in the degeneracy decision.
constexpr double kMovingFlowSquaredNorm = 7e-6;
// Below it (about 0.2 px at 600 px focal length) a flow is under any tracker's precision and its
// direction says nothing: such a point counts as still even where a direction fits it. A device
// at rest shows only what is left of the gyroscope's rotation, a field coherent enough that some
// translation direction fits most of it, and was then called moving on every other frame.
constexpr double kDirectionlessFlowSquaredNorm = 1e-7;

bool PassesEpipolarCheck(const Eigen::Matrix3d& E, const Eigen::Matrix2Xd& points_1,
                         const Eigen::Matrix2Xd& points_2, int k, double threshold) {
  const Eigen::Vector3d x1(points_1(0, k), points_1(1, k), 1.0);
  const Eigen::Vector3d x2(points_2(0, k), points_2(1, k), 1.0);
  double numerator, denominator;
  geometry_toolbox::SampsonTerms(E, x1, x2, &numerator, &denominator);
  // Multiplying out the denominator avoids a division by zero. Because the comparison is strict, a
  // point whose two terms are both 0 fails.
  return numerator < threshold * denominator;
}

// With unit rays the cross product of two of them has the sine of their angle as its length, so a
// point with little parallax weighs little in the refinement.
Eigen::Vector3d UnitRay(const Eigen::Vector2d& p) {
  return Eigen::Vector3d(p.x(), p.y(), 1.0).normalized();
}

}  // namespace

// Draws and rejects repeats, so the number of generator steps varies from call to call. The linear
// search suits samples of 2 or 5; drawing all 7 of 7 takes about 18 draws on average.
void SampleWithoutReplacement(generic::RandomGenerator* generator, int total_sample_size,
                              int number_of_points, std::vector<int>* sampled_indices) {
  CHECK_NOTNULL(sampled_indices);
  // With fewer distinct values than requested the loop below could never fill the list and would
  // not end.
  CHECK(total_sample_size >= number_of_points)
      << "Invalid operation: trying to sample " << number_of_points
      << " items in a sample pool with size " << total_sample_size;
  sampled_indices->clear();
  std::uniform_int_distribution<int> uniform(0, total_sample_size - 1);
  while (static_cast<int>(sampled_indices->size()) < number_of_points) {
    const int value = uniform(*generator->engine());
    if (std::find(sampled_indices->begin(), sampled_indices->end(), value) ==
        sampled_indices->end()) {
      sampled_indices->push_back(value);
    }
  }
}

void SampleValidPoints(generic::RandomGenerator* generator, const Eigen::Matrix2Xd& points_1,
                       const Eigen::Matrix2Xd& points_2, const std::vector<int>& valid_indices,
                       int sample_size, std::vector<double>* pts1, std::vector<double>* pts2,
                       std::vector<int>* output_indices) {
  CHECK_NOTNULL(pts1);
  CHECK_NOTNULL(pts2);
  CHECK_NOTNULL(output_indices);
  std::vector<int> positions;
  SampleWithoutReplacement(generator, static_cast<int>(valid_indices.size()), sample_size,
                           &positions);
  for (int position : positions) {
    // Two levels of index: a drawn position selects an entry of valid_indices, and that entry is
    // the column. With valid indices {3, 9}, position 1 means column 9.
    const int k = valid_indices[position];
    pts1->push_back(points_1(0, k));
    pts1->push_back(points_1(1, k));
    pts2->push_back(points_2(0, k));
    pts2->push_back(points_2(1, k));
    output_indices->push_back(k);
  }
}

// All early returns come before the loop, so they draw nothing and leave the pose, the inliers and
// the iteration count as they were. After that, each pass samples, solves for one or more
// hypotheses and counts the points that agree with each.
bool EstimateRelativePoseRansac(
    generic::RandomGenerator* generator, const Eigen::Matrix2Xd& points_1,
    const Eigen::Matrix2Xd& points_2,
    const std::vector<RotationCorrectedFlowInfo>& rotation_corrected_flow_info,
    const std::vector<unsigned char>& is_valid_measurement, int model, const Eigen::Matrix3d& R,
    int min_num_points, const RansacIterationCriterion& criterion,
    const RelativePoseRansacOptions& options, Pose* hypothesized_P, std::vector<int>* inliers,
    int* num_iterations) {
  CHECK_NOTNULL(hypothesized_P);
  CHECK_NOTNULL(inliers);
  const size_t points_number = is_valid_measurement.size();
  CHECK(static_cast<size_t>(points_1.cols()) == points_number);
  CHECK(static_cast<size_t>(points_2.cols()) == points_number);
  std::vector<DirectionCheckInfo> direction_check_info;
  // Only this model reads the flow records, so the size check belongs in this branch;
  // FivePointRansac passes an empty vector.
  if (model == kTwoPointModel) {
    CHECK(rotation_corrected_flow_info.size() == points_number);
    direction_check_info.resize(points_number);
  }
  if (points_1.cols() < min_num_points) return false;
  std::vector<int> valid_indices;
  for (size_t k = 0; k < points_number; ++k) {
    if (is_valid_measurement[k]) valid_indices.push_back(static_cast<int>(k));
  }
  // min_num_points has to be at least the sample size, 2 or 5. A smaller value lets too few valid
  // points through to the CHECK in SampleWithoutReplacement, which aborts. It limits the valid
  // points, not the inliers found.
  if (static_cast<int>(valid_indices.size()) < min_num_points) return false;
  if (model != kTwoPointModel && model != kFivePointModel) return false;

  const int sample_size = model == kTwoPointModel ? 2 : 5;
  int iteration = 0;
  int best = 0;
  Pose best_P;
  std::vector<int> best_inliers;
  std::vector<Eigen::Matrix3d> essentials;
  minimal_pose_solvers::PoseList poses;
  std::vector<double> pts1, pts2;
  std::vector<int> sample;
  do {
    // SampleValidPoints appends, so the buffers must be emptied each time. Otherwise the solvers,
    // which read from the front, would get the first sample again on every pass.
    pts1.clear();
    pts2.clear();
    sample.clear();
    essentials.clear();
    poses.clear();
    SampleValidPoints(generator, points_1, points_2, valid_indices, sample_size, &pts1, &pts2,
                      &sample);
    bool solved;
    if (model == kTwoPointModel) {
      // The two-point solver writes one hypothesis through pointers, so its slots must exist
      // beforehand. It reads the flow records and second-frame points by index and does not need
      // pts1 or pts2.
      essentials.resize(1);
      poses.resize(1);
      solved = two_point_ransac::SolveTwoPoint(
          kTwoPointTolerance, rotation_corrected_flow_info[sample[0]], points_2.col(sample[0]),
          rotation_corrected_flow_info[sample[1]], points_2.col(sample[1]), R, &essentials[0],
          &poses[0]);
    } else {
      // A view without a copy: the buffers hold x then y for each point, which is the column-major
      // layout of a 2 x N matrix. It must not outlive the next change to the buffers.
      const Eigen::Map<const Eigen::Matrix2Xd> x1(pts1.data(), 2, sample_size);
      const Eigen::Map<const Eigen::Matrix2Xd> x2(pts2.data(), 2, sample_size);
      solved = minimal_pose_solvers::SolveFivePointRelativePose(x1, x2, sample_size, &essentials,
                                                                &poses);
    }
    if (solved) {
      // essentials[j] and poses[j] describe the same hypothesis. One five-point sample can give
      // several, and each is scored separately.
      for (size_t j = 0; j < essentials.size(); ++j) {
        if (model == kTwoPointModel) {
          // The records depend on the translation being tested, so they are recomputed for every
          // hypothesis before the scoring below reads them.
          two_point_ransac::ComputeDirectionCheckInfos(rotation_corrected_flow_info, points_2,
                                                       is_valid_measurement, poses[j].col(3),
                                                       true, &direction_check_info);
        }
        std::vector<int> passing;
        // valid_indices is ascending, so the passing list is too, and that is what makes the
        // returned inliers sorted.
        for (int k : valid_indices) {
          if (options.use_epipolar_check &&
              !PassesEpipolarCheck(essentials[j], points_1, points_2, k, options.threshold)) {
            continue;
          }
          if (model == kTwoPointModel && options.use_direction_check &&
              !two_point_ransac::PassesDirectionCheck(rotation_corrected_flow_info[k],
                                                      direction_check_info[k],
                                                      options.direction_parameters)) {
            continue;
          }
          passing.push_back(k);
        }
        // The strict comparison keeps the earlier hypothesis on a tie. As best starts at 0, a
        // hypothesis that no point supports is not stored.
        if (static_cast<int>(passing.size()) > best) {
          best = static_cast<int>(passing.size());
          best_P = poses[j];
          best_inliers.swap(passing);
        }
      }
    }
    // Counted even when the solver fails, so unusable samples also use up the iteration budget.
    // The criterion gets the best count as well, which lets an adaptive one stop sooner.
    ++iteration;
  } while (!criterion.IsFinished(iteration, best));

  // Written before the test below, so a run that finds too few inliers still reports its count. A
  // run of 50 passes reports 49.
  if (num_iterations != nullptr) *num_iterations = iteration - 1;
  // Passing this test also proves that best_P was assigned, since it has no value until some
  // hypothesis gains an inlier.
  if (best < sample_size) return false;
  *hypothesized_P = best_P;
  *inliers = best_inliers;
  return true;
}

// Finds the unit t that minimises the length of A t, where each row of A is normal to a plane that
// should contain t. The solution has no sign of its own, so t_ransac supplies it. The pose is
// written only at the end, so the false return leaves it alone.
bool RefineTranslationDirection(
    const std::vector<RotationCorrectedFlowInfo>& rotation_corrected_flow_info,
    const Eigen::Matrix2Xd& points_2, const std::vector<int>& ransac_inlier_indices,
    const Eigen::Vector3d& t_ransac, const Eigen::Matrix3d& R, Pose* hypothesized_P) {
  CHECK_NOTNULL(hypothesized_P);
  CHECK(rotation_corrected_flow_info.size() == static_cast<size_t>(points_2.cols()));
  CHECK(ransac_inlier_indices.size() <= rotation_corrected_flow_info.size());
  // One plane still allows a whole circle of directions; two different planes meet in a single
  // line.
  if (ransac_inlier_indices.size() < 2) {
    LOG(WARNING) << "Exiting without computing LS fit after RANSAC, as minimum of 2 pts are "
                    "required.";
    return false;
  }
  const int rows = std::min(static_cast<int>(ransac_inlier_indices.size()), kMaxRefinementRows);
  Eigen::Matrix<double, Eigen::Dynamic, 3> A(rows, 3);
  for (int i = 0; i < rows; ++i) {
    const int k = ransac_inlier_indices[i];
    // The normal of the plane through both rays of the point; t lies in every such plane.
    A.row(i) = UnitRay(points_2.col(k))
                   .cross(UnitRay(rotation_corrected_flow_info[k].rotated_point))
                   .transpose();
  }
  // The 3 x 3 product has the same right singular vectors as A, so the cost of the decomposition
  // does not grow with the number of inliers.
  const Eigen::Matrix3d AtA = A.transpose() * A;
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd_A(AtA, Eigen::ComputeFullV);
  CHECK(svd_A.matrixV().col(2).norm() > 0);
  // Singular values come in decreasing order, so the last column belongs to the smallest one and
  // is the direction closest to all the planes.
  Eigen::Vector3d t = svd_A.matrixV().col(2);
  if (t.dot(t_ransac) < 0.0) t = -t;
  hypothesized_P->leftCols<3>() = R;
  hypothesized_P->col(3) = t;
  return true;
}

bool TwoPointRansacWithKnownRotation(generic::RandomGenerator* generator,
                                     const Eigen::Matrix2Xd& points_1,
                                     const Eigen::Matrix2Xd& points_2,
                                     const std::vector<unsigned char>& is_valid_measurement,
                                     const Eigen::Matrix3d& R, int min_num_points,
                                     const RansacIterationCriterion& criterion, Pose* hypothesized_P,
                                     double threshold, std::vector<int>* inlier_indices,
                                     bool* degenerate_solution, int* num_iterations) {
  CHECK_NOTNULL(hypothesized_P);
  CHECK_NOTNULL(inlier_indices);
  CHECK_NOTNULL(degenerate_solution);
  // Emptied before any return, so a failure and a degenerate result both hand back an empty list.
  inlier_indices->clear();
  *degenerate_solution = false;
  const size_t n = is_valid_measurement.size();
  if (n == 0) return false;

  std::vector<RotationCorrectedFlowInfo> flow;
  two_point_ransac::ComputeRotationCorrectedFlowInfos(points_1, points_2, is_valid_measurement, R,
                                                      &flow);
  // A point that barely moves in the image while the rotation alone would move it clearly is
  // kept out of the sampling and scoring.
  std::vector<unsigned char> sampling = is_valid_measurement;
  for (size_t k = 0; k < n; ++k) {
    if (!sampling[k]) continue;
    const double raw = (points_2.col(k) - points_1.col(k)).squaredNorm();
    // For example, a raw squared motion of 1e-5 with a corrected flow of 0.01 is excluded. Only
    // the copy of the flags changes, so the point still votes and can still become an inlier
    // below.
    if (raw <= 1e-4 && flow[k].flow_squared_norm - raw > 0.001) sampling[k] = 0;
  }

  // The epipolar check is off here, so the 1e-05 in the first field has no effect in the loop. The
  // caller's threshold is applied afterwards, to the fit points and the final inliers.
  const RelativePoseRansacOptions options = {1e-05, false, kScoringDirection, true};
  // A separate pose keeps the unrefined hypothesis out of the caller's output, which only a
  // successful refinement writes.
  Pose ransac_P = *hypothesized_P;
  std::vector<int> ransac_inliers;
  const bool ransac_ok =
      EstimateRelativePoseRansac(generator, points_1, points_2, flow, sampling, kTwoPointModel, R,
                                 2, criterion, options, &ransac_P, &ransac_inliers,
                                 num_iterations);
  // Hypotheses are scored by flow direction alone, which gross outliers pass often enough to
  // tilt a least-squares fit; the fit takes only those the hypothesis' epipolar test also keeps.
  std::vector<int> fit_points;
  if (ransac_ok) {
    const Eigen::Matrix3d E_ransac =
        geometry_toolbox::SkewSymmetricMatrix(ransac_P.col(3)) * R;
    for (const int k : ransac_inliers) {
      if (PassesEpipolarCheck(E_ransac, points_1, points_2, k, threshold)) fit_points.push_back(k);
    }
    // The refinement needs two points. A successful RANSAC has at least two inliers, so this
    // fallback always meets that need.
    if (fit_points.size() < 2) fit_points = ransac_inliers;
  }
  const bool refined = ransac_ok && RefineTranslationDirection(flow, points_2, fit_points,
                                                                ransac_P.col(3), R,
                                                                hypothesized_P);
  // Without a refinement this is whatever the caller passed in. It then goes unused: no point
  // counts as consistent, n_moving stays 0, and the function returns before the final loop.
  const Eigen::Vector3d t = hypothesized_P->col(3);
  const Eigen::Matrix3d E = geometry_toolbox::SkewSymmetricMatrix(t) * R;

  int n_still = 0, n_moving = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!is_valid_measurement[k]) continue;
    const bool consistent =
        refined &&
        two_point_ransac::IsDirectionConsistent(flow[k], points_2.col(k), t, kScoringDirection);
    const bool moving = flow[k].flow_squared_norm > kMovingFlowSquaredNorm;
    const bool directionless = flow[k].flow_squared_norm <= kDirectionlessFlowSquaredNorm;
    // A flow of 5e-8 votes still even if a direction fits it, and one of 1e-5 votes moving if it
    // is consistent. A consistent flow of 5e-6 and a moving but inconsistent one, such as an
    // outlier, vote for neither side.
    if (!moving && (!consistent || directionless)) ++n_still;
    if (moving && consistent) ++n_moving;
  }
  // A tie counts as degenerate, so 5 against 5 reports no translation. Either outcome also needs
  // min_num_points votes on its own side.
  if (n_still < n_moving) {
    if (n_moving < min_num_points || !refined) return false;
  } else {
    if (n_still < min_num_points) return false;
    *degenerate_solution = true;
    return true;
  }

  const DirectionCheckParameters final_direction = {FLAGS_min_optical_flow_squared_norm, true,
                                                    0.0};
  // Runs over the caller's flags, not the sampling copy, so points kept out of the RANSAC can come
  // back as inliers.
  for (size_t k = 0; k < n; ++k) {
    if (!is_valid_measurement[k]) continue;
    if (PassesEpipolarCheck(E, points_1, points_2, static_cast<int>(k), threshold) &&
        two_point_ransac::IsDirectionConsistent(flow[k], points_2.col(k), t, final_direction)) {
      inlier_indices->push_back(static_cast<int>(k));
    }
  }
  return true;
}

// R is handed on only because the loop's signature needs it; the five-point branch does not read
// it, and the rotation in the result is estimated. With the direction check off, the direction
// parameters in the options have no effect. Success needs five inliers, whatever min_num_points
// is.
bool FivePointRansac(generic::RandomGenerator* generator, const Eigen::Matrix2Xd& points_1,
                     const Eigen::Matrix2Xd& points_2,
                     const std::vector<unsigned char>& is_valid_measurement,
                     const Eigen::Matrix3d& R, int min_num_points,
                     const RansacIterationCriterion& criterion, double threshold,
                     Pose* hypothesized_P, std::vector<int>* inliers, int* num_iterations) {
  const RelativePoseRansacOptions options = {threshold, true, {1e-18, false, 0.0}, false};
  return EstimateRelativePoseRansac(generator, points_1, points_2, {}, is_valid_measurement,
                                    kFivePointModel, R, min_num_points, criterion, options,
                                    hypothesized_P, inliers, num_iterations);
}

}  // namespace ransac
