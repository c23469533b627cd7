/*
 * Estimates a camera pose from matches between image measurements and 3D points by RANSAC, with
 * three minimal problems: three points, two points plus a known gravity direction, and three
 * matches of a generalised camera. The public overloads forward to one helper per problem, passing
 * either a success probability or null. A helper packs the matches into one flat array of doubles
 * with a fixed row length, picks an iteration criterion, lets Run() search, and converts the
 * winning hypothesis to a 3 x 4 pose. Inliers are row numbers, and the pose is written only on
 * success.
 */
#include "perception/image_processing/ransac_algorithms/absolute_camera_pose/absolute_pose_ransac.h"

#include <memory>
#include <utility>

#include "base/logging/logging.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/generic_ransac.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/ransac_iteration_criterion.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/pose_hypothesis.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/gp3p_lee.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/p3p_kneip.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/two_point_plus_gravity.h"

namespace absolute_camera_pose {

// Stores one row per match: the image part first, then the three coordinates of the point. The
// image part is x, y for kImagePoint (5 values per row) and a unit bearing otherwise (6 values),
// so row 2 starts at element 10 or 12. Differing column counts abort.
PnPRansacData::PnPRansacData(const Eigen::Matrix2Xd& points2D_normalized,
                             const Eigen::Matrix3Xd& G_points3D, Layout layout) {
  CHECK(points2D_normalized.cols() == G_points3D.cols());
  num_data_ = static_cast<int>(G_points3D.cols());
  data_dimensionality_ = layout == Layout::kImagePoint ? 5 : 6;
  // The cast comes before the multiplication, so the product is computed in size_t and cannot
  // overflow int.
  data_.reserve(static_cast<size_t>(num_data_) * data_dimensionality_);
  for (int i = 0; i < num_data_; ++i) {
    if (layout == Layout::kImagePoint) {
      data_.push_back(points2D_normalized(0, i));
      data_.push_back(points2D_normalized(1, i));
    } else {
      // Lifts the point to the plane z = 1 and scales it to unit length: (0, 0.75) becomes (0,
      // 0.6, 0.8).
      const Eigen::Vector3d b =
          Eigen::Vector3d(points2D_normalized(0, i), points2D_normalized(1, i), 1.0).normalized();
      data_.insert(data_.end(), b.data(), b.data() + 3);
    }
    // Eigen stores these matrices by column, so the three coordinates of point i are contiguous
    // and can be copied as a range.
    data_.insert(data_.end(), G_points3D.col(i).data(), G_points3D.col(i).data() + 3);
  }
}

// Rotates the stored bearings in place into the gravity-aligned frame C2 and keeps the rotation,
// which the caller needs to bring the pose back. The 3D points are not touched. Call it once: a
// second call would turn the bearings again while C2_R_C_ kept only the last rotation.
void PnPRansacData::AlignWithGravity(const Eigen::Vector3d& gravity) {
  CHECK(data_dimensionality_ == 6)
      << "This method is only intended for the case of using bearing vectors as image "
         "measurements (e.g. for 2-pt Sweeney).";
  C2_R_C_ = minimal_pose_solvers::GravityAligningRotation(gravity);
  for (int i = 0; i < num_data_; ++i) {
    Eigen::Map<Eigen::Vector3d> b(data_.data() + i * data_dimensionality_);
    // The inner Vector3d copies the bearing before the map overwrites the same memory.
    b = C2_R_C_ * Eigen::Vector3d(b);
  }
}

// Takes over the caller's buffer by swapping, so a large match list is not copied and the caller's
// vector is left empty until GiveBack(). The length must be a multiple of 9: 27 values are 3
// matches, 28 abort.
GPnPRansacData::GPnPRansacData(std::vector<double>* matches) {
  CHECK_NOTNULL(matches);
  data_.swap(*matches);
  CHECK(data_.size() % 9u == 0u);
  data_dimensionality_ = 9;
  num_data_ = static_cast<int>(data_.size() / 9u);
}

// Swaps the buffer back. The count drops to zero with it, so that this object no longer claims
// rows it does not hold.
void GPnPRansacData::GiveBack(std::vector<double>* matches) {
  CHECK_NOTNULL(matches);
  data_.swap(*matches);
  num_data_ = 0;
}

// Solves one sample of three rows. The solver can return several poses, and each becomes a
// hypothesis of its own for the RANSAC to score. Both lists are cleared first, so a failed solve
// yields no hypotheses instead of those of the previous sample.
void GP3PGenerator::Generate(const std::vector<const double*>& sample,
                             std::vector<std::vector<double>>* hypotheses) {
  hypotheses->clear();
  poses_.clear();
  const double* d[3] = {sample[0], sample[1], sample[2]};
  // Each 9-value row is three vectors at offsets 0, 3 and 6. The solver takes them grouped by
  // kind, first the three at offset 0, then those at 3, then those at 6.
  if (!minimal_pose_solvers::GP3PLee(
          Eigen::Vector3d(d[0]), Eigen::Vector3d(d[1]), Eigen::Vector3d(d[2]),
          Eigen::Vector3d(d[0] + 3), Eigen::Vector3d(d[1] + 3), Eigen::Vector3d(d[2] + 3),
          Eigen::Vector3d(d[0] + 6), Eigen::Vector3d(d[1] + 6), Eigen::Vector3d(d[2] + 6),
          &poses_)) {
    return;
  }
  for (const minimal_pose_solvers::PoseMatrix& T : poses_) {
    hypotheses->push_back(minimal_pose_solvers::PoseToHypothesis(T.leftCols<3>(), T.col(3)));
  }
}

namespace {

using Pose = Eigen::Matrix<double, 3, 4>;

// Common search for the three problems; the template arguments choose the solver, the error
// measure and the score. On failure it returns before touching the outputs.
template <typename Generator, typename Evaluator, typename Score>
bool Run(const PnPRansacData& data, const ransac::RansacIterationCriterion& criterion,
         double threshold, std::vector<double>* best_hypothesis, std::vector<int>* inliers) {
  ransac::GenericRansac<Generator, Evaluator, Score> ransac;
  ransac::RansacResult result;
  if (!ransac.Estimate(0, data, criterion, &result, threshold)) return false;
  *best_hypothesis = std::move(result.best_hypothesis_);
  // The previous contents of the caller's vector move into the local result and are dropped with
  // it.
  inliers->swap(result.inliers);
  return true;
}

// A null probability selects a fixed number of iterations. Otherwise the count adapts, for which
// the criterion also needs the sample size and the number of matches, with max_iterations passed
// along.
std::unique_ptr<ransac::RansacIterationCriterion> MakeCriterion(unsigned max_iterations,
                                                                int sample_size, int num_data,
                                                                const double* probability) {
  if (probability == nullptr) {
    return std::make_unique<ransac::RansacFixedIterationCriterion>(
        static_cast<int>(max_iterations));
  }
  return std::make_unique<ransac::RansacAdaptiveIterationCriterion>(
      static_cast<int>(max_iterations), sample_size, num_data, *probability);
}

// Works on plain image points, three per sample, and scores hypotheses by reprojection error. The
// threshold must therefore suit that evaluator, not the angular ones used by the other two
// helpers.
bool EstimateP3P(const Eigen::Matrix2Xd& x, const Eigen::Matrix3Xd& X, unsigned max_iterations,
                 Pose* pose, std::vector<int>* inliers, double threshold,
                 const double* probability) {
  CHECK_NOTNULL(pose);
  CHECK_NOTNULL(inliers);
  CHECK(x.cols() == X.cols());
  const PnPRansacData data(x, X, PnPRansacData::Layout::kImagePoint);
  const auto criterion = MakeCriterion(max_iterations, 3, data.NumData(), probability);
  std::vector<double> best;
  if (!Run<P3PGenerator, ReprojectionErrorEvaluator, ransac::TruncatedCostScore>(
          data, *criterion, threshold, &best, inliers)) {
    return false;
  }
  *pose = minimal_pose_solvers::HypothesisToPose(best);
  return true;
}

// Gravity fixes two of the three rotation angles, leaving four unknowns; a bearing gives two
// constraints, so two matches are enough. The search runs with aligned bearings and its pose maps
// into C2. Multiplying the whole 3 x 4 matrix by the transpose of C2_R_C brings both rotation and
// translation back to the real camera frame.
bool EstimateTwoPointGravity(const Eigen::Matrix2Xd& x, const Eigen::Matrix3Xd& X,
                             const Eigen::Vector3d& gravity, unsigned max_iterations, Pose* pose,
                             std::vector<int>* inliers, double threshold,
                             const double* probability) {
  CHECK_NOTNULL(pose);
  CHECK_NOTNULL(inliers);
  CHECK(x.cols() == X.cols());
  // AlignWithGravity() accepts only the 6-value bearing layout, and it must run before the search,
  // because the two-point hypotheses are expressed in the aligned frame.
  PnPRansacData data(x, X, PnPRansacData::Layout::kBearing);
  data.AlignWithGravity(gravity);
  const auto criterion = MakeCriterion(max_iterations, 2, data.NumData(), probability);
  std::vector<double> best;
  if (!Run<TwoPointGravityGenerator, BearingAngleEvaluator, ransac::TruncatedCostScore>(
          data, *criterion, threshold, &best, inliers)) {
    return false;
  }
  *pose = data.C2_R_C().transpose() * minimal_pose_solvers::HypothesisToPose(best);
  return true;
}

// Borrows the match vector for the search instead of copying it, so it is empty while the RANSAC
// runs and must not be used elsewhere in that time. Row i starts at element 9 * i.
bool EstimateGeneralized(unsigned max_iterations, std::vector<double>* matches, Pose* pose,
                         std::vector<int>* inliers, double threshold, const double* probability) {
  CHECK_NOTNULL(matches);
  CHECK_NOTNULL(pose);
  CHECK_NOTNULL(inliers);
  // Remembered before the swap, so the checks can prove that the whole buffer went in and came
  // back.
  const size_t data_size = matches->size();
  GPnPRansacData ransac_data(matches);
  CHECK(matches->size() == 0u);
  CHECK(ransac_data.data().size() == data_size);
  const auto criterion = MakeCriterion(max_iterations, 3, ransac_data.NumData(), probability);
  std::vector<double> best;
  // The outcome is only stored here, since returning on failure at this point would leave the
  // caller without its matches.
  const bool ok = Run<GP3PGenerator, GeneralizedBearingAngleEvaluator, ransac::InlierCountScore>(
      ransac_data, *criterion, threshold, &best, inliers);
  // Runs on success and failure alike, before either return.
  ransac_data.GiveBack(matches);
  CHECK(ransac_data.data().size() == 0u);
  CHECK(matches->size() == data_size);
  if (!ok) return false;
  *pose = minimal_pose_solvers::HypothesisToPose(best);
  return true;
}

}  // namespace

// The null probability means that the iteration count is fixed at max_iterations.
bool EstimateGeneralizedPoseRansac(unsigned max_iterations, std::vector<double>* matches,
                                   Pose* pose, std::vector<int>* inliers, double threshold) {
  return EstimateGeneralized(max_iterations, matches, pose, inliers, threshold, nullptr);
}

// The address of the by-value parameter stays valid for the whole call, which is as long as the
// helper needs it.
bool EstimateGeneralizedPoseRansac(unsigned max_iterations, std::vector<double>* matches,
                                   Pose* pose, std::vector<int>* inliers, double threshold,
                                   double success_probability) {
  return EstimateGeneralized(max_iterations, matches, pose, inliers, threshold,
                             &success_probability);
}

// Without a gravity argument the overload uses three-point samples, here with a fixed iteration
// count.
bool EstimateAbsolutePoseRansac(const Eigen::Matrix2Xd& image_points_normalized_undistorted,
                                const Eigen::Matrix3Xd& G_map_points, unsigned max_iterations,
                                Pose* pose, std::vector<int>* inliers, double threshold) {
  return EstimateP3P(image_points_normalized_undistorted, G_map_points, max_iterations, pose,
                     inliers, threshold, nullptr);
}

// Three-point samples with an adaptive iteration count.
bool EstimateAbsolutePoseRansac(const Eigen::Matrix2Xd& image_points_normalized_undistorted,
                                const Eigen::Matrix3Xd& G_map_points, unsigned max_iterations,
                                Pose* pose, std::vector<int>* inliers, double threshold,
                                double success_probability) {
  return EstimateP3P(image_points_normalized_undistorted, G_map_points, max_iterations, pose,
                     inliers, threshold, &success_probability);
}

// The gravity argument switches to two-point samples. It is given in the camera frame, since it is
// used to rotate the camera's bearings.
bool EstimateAbsolutePoseRansac(const Eigen::Matrix2Xd& image_points_normalized_undistorted,
                                const Eigen::Matrix3Xd& G_map_points,
                                const Eigen::Vector3d& gravity, unsigned max_iterations,
                                Pose* pose, std::vector<int>* inliers, double threshold) {
  return EstimateTwoPointGravity(image_points_normalized_undistorted, G_map_points, gravity,
                                 max_iterations, pose, inliers, threshold, nullptr);
}

// Two-point samples with an adaptive iteration count.
bool EstimateAbsolutePoseRansac(const Eigen::Matrix2Xd& image_points_normalized_undistorted,
                                const Eigen::Matrix3Xd& G_map_points,
                                const Eigen::Vector3d& gravity, unsigned max_iterations,
                                Pose* pose, std::vector<int>* inliers, double threshold,
                                double success_probability) {
  return EstimateTwoPointGravity(image_points_normalized_undistorted, G_map_points, gravity,
                                 max_iterations, pose, inliers, threshold, &success_probability);
}

}  // namespace absolute_camera_pose
