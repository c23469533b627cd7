/*
 * Estimates the relative pose of two cameras from matched image points and tests a rotation
 * against measured gravity. Matches are packed for a seeded RANSAC that returns an essential
 * matrix, which is split into two rotations and a translation direction; the depths of one inlier
 * match then pick the rotation and the sign. Up to that point the pose maps map-camera points into
 * the query camera, and it is inverted just before output. The pose outputs are written only on
 * success, and the resulting quaternion is what the gravity check expects.
 */
#include "perception/loop_closure/loop_detector/include/loop_detector/geometric_verification.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "Eigen/Dense"
#include "base/geometry_toolbox/quaternion.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "base/logging/logging.h"
#include "perception/image_processing/ransac_algorithms/generic_ransac/ransac_iteration_criterion.h"
#include "perception/image_processing/ransac_algorithms/n_point_mle/n_point_mle.h"
#include "perception/image_processing/ransac_algorithms/relative_camera_pose/five_point_ransac.h"

namespace loop_detector {
namespace {

// Used only for the iteration criterion. If half the matches are inliers, six random draws are all
// inliers about once in 64 tries.
constexpr int kSampleSize = 6;
constexpr double kRadToDeg = 57.29577951308232;

// E (x_query^T E x_map = 0) as query_R_map candidates and the unit translation direction.
void DecomposeEssentialMatrix(const Eigen::Matrix3d& E, Eigen::Matrix3d* R1, Eigen::Matrix3d* R2,
                              Eigen::Vector3d* t) {
  // t^T E = 0 for E = [t]x R: the largest cross product of two columns is the best-conditioned
  // estimate of t's direction (the rows would give R^T t).
  const Eigen::Vector3d c01 = E.col(0).cross(E.col(1));
  const Eigen::Vector3d c02 = E.col(0).cross(E.col(2));
  const Eigen::Vector3d c12 = E.col(1).cross(E.col(2));
  Eigen::Vector3d best = c01;
  if (c02.norm() > best.norm()) best = c02;
  if (c12.norm() > best.norm()) best = c12;
  *t = best.normalized();
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(E, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d U = svd.matrixU();
  Eigen::Matrix3d V = svd.matrixV();
  // Negating a 3x3 matrix flips its determinant, so both factors become proper rotations. W has
  // determinant 1 too, hence R1 and R2 are rotations, not reflections. The sign of E this may
  // change is arbitrary anyway.
  if (U.determinant() < 0) U = -U;
  if (V.determinant() < 0) V = -V;
  Eigen::Matrix3d W;
  W << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  *R1 = U * W * V.transpose();
  *R2 = U * W.transpose() * V.transpose();
}

// Depths (map, query) of the match under x_query ~ R x_map + t.
Eigen::Vector2d TriangulateDepths(const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                                  const Eigen::Vector3d& x_map, const Eigen::Vector3d& x_query) {
  // Solves d_map * R * x_map + t = d_query * x_query, three equations in two unknowns, by least
  // squares. With R = I, t = (-1, 0, 0), x_map = (0.5, 0, 1) and x_query = (0, 0, 1), both depths
  // are 2; negating t makes both -2.
  Eigen::Matrix<double, 3, 2> A;
  A.col(0) = R * x_map;
  A.col(1) = -x_query;
  return A.colPivHouseholderQr().solve(-t);
}

}  // namespace

bool VerifyRelativePose(generic::RandomGenerator* random_generator,
                        const Eigen::Matrix2Xd& map_normalized_measurements,
                        const Eigen::Matrix2Xd& query_normalized_measurements,
                        const loop_closure::LoopDetectorOptionsVerification& options,
                        double* inlier_ratio, Eigen::Vector4d* map_q_query,
                        Eigen::Vector3d* map_p_query,
                        Eigen::Matrix<double, 5, 5>* map_q_p_query_covariance,
                        std::vector<int>* inlier_indices) {
  CHECK_NOTNULL(random_generator);
  CHECK_NOTNULL(inlier_ratio);
  CHECK_NOTNULL(map_q_query);
  CHECK_NOTNULL(map_p_query);
  CHECK_NOTNULL(map_q_p_query_covariance);
  CHECK_NOTNULL(inlier_indices);
  CHECK(map_normalized_measurements.cols() == query_normalized_measurements.cols());
  const loop_closure::LoopDetectorOptionsRansac& ransac_options =
      options.ransac_image_to_image_matching;
  const int n = static_cast<int>(map_normalized_measurements.cols());
  // Returns before the generator is drawn from, so its state stays unchanged, and inlier_indices
  // keeps its old content.
  if (n < ransac_options.min_num_points) {
    *inlier_ratio = 0.0;
    return false;
  }
  inlier_indices->clear();
  std::vector<double> data(4 * static_cast<size_t>(n));
  std::vector<const double*> datum_pointers(n);
  for (int i = 0; i < n; ++i) {
    // Query coordinates go first, matching the x_query^T E x_map = 0 convention that the
    // decomposition relies on. The pointers refer into data, which must not be resized while
    // RANSAC uses them.
    data[4 * i + 0] = query_normalized_measurements(0, i);
    data[4 * i + 1] = query_normalized_measurements(1, i);
    data[4 * i + 2] = map_normalized_measurements(0, i);
    data[4 * i + 3] = map_normalized_measurements(1, i);
    datum_pointers[i] = &data[4 * i];
  }
  const int seed = static_cast<int>((*random_generator->engine())());

  const double threshold = ransac_options.sampson_error_threshold;
  relative_camera_pose::FivePointRansac ransac = relative_camera_pose::MakeFivePointRansac(threshold);
  ransac::GenericRansacData ransac_data(datum_pointers, std::vector<int>(n, 4));
  ransac::RansacAdaptiveIterationCriterion criterion(ransac_options.max_iterations, kSampleSize, n,
                                                     ransac_options.confidence);
  ransac::RansacResult result;
  const bool ransac_ok = ransac.Estimate(seed, ransac_data, criterion, &result, threshold);
  *inlier_ratio = 0.0;
  if (!ransac_ok) return false;

  *inlier_indices = result.inliers;
  std::sort(inlier_indices->begin(), inlier_indices->end());
  CHECK(result.best_hypothesis_.size() == 9u);
  const Eigen::Matrix3d E = Eigen::Map<const Eigen::Matrix3d>(result.best_hypothesis_.data());

  Eigen::Matrix3d R1, R2;
  Eigen::Vector3d t;
  DecomposeEssentialMatrix(E, &R1, &R2, &t);
  // After sorting, this is the inlier with the lowest index; it alone decides between the four
  // combinations of rotation and translation sign.
  const int test = inlier_indices->front();
  const Eigen::Vector3d x_map = map_normalized_measurements.col(test).homogeneous();
  const Eigen::Vector3d x_query = query_normalized_measurements.col(test).homogeneous();
  // Fallback if neither rotation gives two depths of equal sign.
  Eigen::Matrix3d R = R2;
  Eigen::Vector3d t_chosen = t;
  for (const Eigen::Matrix3d* candidate : {&R1, &R2}) {
    const Eigen::Vector2d depths = TriangulateDepths(*candidate, t, x_map, x_query);
    if (depths(0) > 0 && depths(1) > 0) {
      R = *candidate;
      t_chosen = t;
      break;
    }
    // The depths are linear in t, so two negative ones turn positive once t is negated. Mixed
    // signs cannot be repaired that way and rule the rotation out.
    if (depths(0) < 0 && depths(1) < 0) {
      R = *candidate;
      t_chosen = -t;
      break;
    }
  }

  *inlier_ratio = static_cast<double>(inlier_indices->size()) / n;
  // A ratio equal to the minimum passes: 10 inliers of 40 meet 0.25. On rejection the ratio and
  // the inliers stay reported, but no pose is written.
  if (*inlier_ratio < options.min_geom_inlier_ratio) return false;

  Eigen::Matrix<double, 5, 5> covariance = Eigen::Matrix<double, 5, 5>::Identity();
  if (options.compute_relative_pose_covariance) {
    const int max_points = options.max_num_points_covariance_calc;
    // Caps the cost of the covariance. The fixed seed makes the subset repeatable, and the indices
    // are no longer ascending afterwards. The ratio still reflects the full inlier count.
    if (static_cast<int>(inlier_indices->size()) > max_points) {
      std::mt19937 engine(42);
      std::shuffle(inlier_indices->begin(), inlier_indices->end(), engine);
      inlier_indices->resize(max_points);
    }
    Eigen::Matrix<double, 3, 4> P;
    P << R, t_chosen;
    if (!ransac::ComputeRelativePoseCovariance(map_normalized_measurements,
                                               query_normalized_measurements, *inlier_indices, P,
                                               &covariance)) {
      LOG(ERROR) << "Covariance calculation failed after RANSAC";
      *inlier_ratio = 0.0;
      return false;
    }
  }
  // (R, t) takes map-camera points into the query camera; the query camera in the map is its
  // inverse.
  const geometry_toolbox::TypedTransformation<double> query_T_map(
      (Eigen::Matrix<double, 3, 4>() << R, t_chosen).finished());
  // The inverse has translation -R^T t, so its length stays one.
  const geometry_toolbox::TypedTransformation<double> map_T_query = query_T_map.Inverse();
  *map_q_query = map_T_query.quaternion();
  *map_p_query = map_T_query.translation();
  *map_q_p_query_covariance = covariance;
  return true;
}

bool CheckGravityConsistency(const Eigen::Vector3d& map_gravity,
                             const Eigen::Vector3d& query_gravity,
                             const Eigen::Vector4d& map_q_query, double threshold_degrees) {
  if (map_gravity.norm() == 0.0) {
    LOG(WARNING) << "Missing gravity information for gravity check. map:" << map_gravity.norm()
                 << " query: " << query_gravity.norm();
    return true;
  }
  const Eigen::Vector3d gm = map_gravity / map_gravity.norm();
  // A zero query gravity gives NaN, read as 180 degrees.
  const Eigen::Vector3d gq = query_gravity / query_gravity.norm();
  const Eigen::Matrix3d R = geometry_toolbox::QuaternionToRotationMatrix(map_q_query);
  // Both vectors are now in the map camera's frame, so c is the cosine of their angle. A rotation
  // error about the gravity axis leaves c unchanged and goes unnoticed here.
  const double c = gm.dot(R * gq);
  double angle;
  // Rounding can push c slightly past 1, where acos would return NaN. Inside the range, c = 0.9998
  // gives about 1.15 degrees, which passes a threshold of 5.
  if (c >= 1.0) {
    angle = 0.0;
  } else if (c <= -1.0 || std::isnan(c)) {
    angle = 180.0;
  } else {
    angle = std::acos(c) * kRadToDeg;
  }
  return angle < threshold_degrees;
}

}  // namespace loop_detector
