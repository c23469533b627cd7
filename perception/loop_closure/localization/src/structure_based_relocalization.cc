/*
 * Estimates the pose of a device in the map frame G from matches between image points and map
 * points, for one camera or for a rig, and decides whether the result is good enough. Both
 * evaluators follow the same path: refuse too few matches, run RANSAC, keep one inlier per feature
 * id, test the inlier count and share, then compare the vertical with the prior's. A prior affects
 * the acceptance limits and, for one camera, which solver may run. Only the single-camera path
 * refines its pose. Outputs may be written even when the return value is false.
 */
#include "perception/loop_closure/localization/include/localization/structure_based_relocalization.h"

#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "Eigen/Geometry"
#include "base/logging/logging.h"
#include "perception/image_processing/ransac_algorithms/absolute_camera_pose/absolute_pose_ransac.h"
#include "perception/image_processing/ransac_algorithms/robust_efficient_pnp/robust_efficient_pnp.h"

namespace localization {
namespace {

using Pose = Eigen::Matrix<double, 3, 4>;
using geometry_toolbox::TypedTransformation;

constexpr double kRadToDeg = 57.29577951308232;

// Turns a squared error on the z = 1 plane into 1 - cos(angle), the limit handed to the gravity
// and generalized solvers. The square root is read as the tangent of an angle. A threshold of 1e-6
// gives a tangent of 0.001 and a result of about 5e-7.
double AngularThreshold(double sampson_error_threshold) {
  return 1.0 - std::cos(std::atan(std::sqrt(sampson_error_threshold)));
}

// A translation of exactly zero means "no prior", whatever the rotation says. A default pose
// therefore switches off the gravity check and selects the stricter limits.
bool HasPrior(const TypedTransformation<double>& G_T_I_prior) {
  return G_T_I_prior.translation().squaredNorm() > 0.0;
}

}  // namespace

// Solves for the map-to-camera pose without using a prior. The squared threshold is passed on as
// it is, unlike in the two functions below, which convert it to an angular one. With fewer than
// three matches the inlier list comes back empty and C_T_G is not touched.
bool RunP3PRansac(const Eigen::Matrix2Xd& image_points, const Eigen::Matrix3Xd& G_map_points,
                  const loop_closure::LoopDetectorOptionsRansac& options,
                  bool use_fixed_number_of_iterations, Pose* C_T_G, std::vector<int>* inliers) {
  CHECK_NOTNULL(C_T_G);
  CHECK_NOTNULL(inliers);
  inliers->clear();
  if (image_points.cols() < 3) return false;
  // The fixed-count call leaves out the confidence, so max_iterations is the only iteration
  // setting it passes.
  if (use_fixed_number_of_iterations) {
    return absolute_camera_pose::EstimateAbsolutePoseRansac(
        image_points, G_map_points, options.max_iterations, C_T_G, inliers,
        options.sampson_error_threshold);
  }
  return absolute_camera_pose::EstimateAbsolutePoseRansac(
      image_points, G_map_points, options.max_iterations, C_T_G, inliers,
      options.sampson_error_threshold, options.confidence);
}

// Needs one match less than P3P because the vertical is given. The gravity argument must be in the
// camera frame, and the pose can be no better than that direction: a tilted prior costs inliers.
bool RunTwoPointPlusGravityRansac(const Eigen::Matrix2Xd& image_points,
                                  const Eigen::Matrix3Xd& G_map_points,
                                  const Eigen::Vector3d& gravity,
                                  const loop_closure::LoopDetectorOptionsRansac& options,
                                  bool use_fixed_number_of_iterations, Pose* C_T_G,
                                  std::vector<int>* inliers) {
  CHECK_NOTNULL(C_T_G);
  CHECK_NOTNULL(inliers);
  inliers->clear();
  if (image_points.cols() < 2) return false;
  const double threshold = AngularThreshold(options.sampson_error_threshold);
  if (use_fixed_number_of_iterations) {
    return absolute_camera_pose::EstimateAbsolutePoseRansac(
        image_points, G_map_points, gravity, options.max_iterations, C_T_G, inliers, threshold);
  }
  return absolute_camera_pose::EstimateAbsolutePoseRansac(image_points, G_map_points, gravity,
                                                          options.max_iterations, C_T_G, inliers,
                                                          threshold, options.confidence);
}

bool RunGeneralizedP3PRansac(std::vector<double>* match_data,
                             const loop_closure::LoopDetectorOptionsRansac& options,
                             bool use_fixed_number_of_iterations, Pose* G_T_I,
                             std::vector<int>* inliers) {
  CHECK_NOTNULL(match_data);
  CHECK_NOTNULL(G_T_I);
  CHECK_NOTNULL(inliers);
  inliers->clear();
  if (match_data->size() < 3u * 9u) return false;
  const double threshold = AngularThreshold(options.sampson_error_threshold);
  if (use_fixed_number_of_iterations) {
    return absolute_camera_pose::EstimateGeneralizedPoseRansac(
        options.max_iterations, match_data, G_T_I, inliers, threshold);
  }
  return absolute_camera_pose::EstimateGeneralizedPoseRansac(
      options.max_iterations, match_data, G_T_I, inliers, threshold, options.confidence);
}

// Reduces inliers that share a feature id to one, so that a feature matched to several map points
// counts once. An id of -1 means "no id" and is never merged. Keep-first preserves the input order
// and never calls error, which may then be null; the other mode needs it and returns indices in
// ascending order.
void SelectInliersByFeatureId(InlierSelection mode, const std::vector<int>& ransac_inliers,
                              const std::vector<int32_t>& feature_ids,
                              const std::function<double(int)>& error,
                              std::vector<int>* selected) {
  CHECK_NOTNULL(selected);
  selected->clear();
  if (mode == InlierSelection::kKeepFirst) {
    std::unordered_map<int32_t, int> kept;
    for (const int inlier_index : ransac_inliers) {
      CHECK(inlier_index >= 0);
      CHECK(inlier_index < static_cast<int>(feature_ids.size()));
      const int32_t id = feature_ids[inlier_index];
      // emplace fails when the id is already present, so a later inlier with the same id is
      // dropped.
      if (id != -1 && !kept.emplace(id, inlier_index).second) continue;
      selected->push_back(inlier_index);
    }
    return;
  }
  // Per feature id: the kept inlier and its error (+inf until it is needed).
  std::unordered_map<int32_t, std::pair<int, double>> best;
  // Hash map iteration has no fixed order, so the ids are also listed in the order they were first
  // seen.
  std::vector<int32_t> order;
  for (const int inlier_index : ransac_inliers) {
    CHECK(inlier_index >= 0);
    CHECK(inlier_index < static_cast<int>(feature_ids.size()));
    const int32_t id = feature_ids[inlier_index];
    if (id == -1) {
      selected->push_back(inlier_index);
      continue;
    }
    auto it = best.find(id);
    if (it == best.end()) {
      best.emplace(id, std::make_pair(inlier_index, std::numeric_limits<double>::infinity()));
      order.push_back(id);
      continue;
    }
    // The first inlier's error is computed only once a second one with the same id turns up, so
    // features without duplicates cost no evaluation.
    if (!std::isfinite(it->second.second)) it->second.second = error(it->second.first);
    const double e = error(inlier_index);
    // The comparison is strict, so on equal errors the inlier met first stays.
    if (it->second.second > e) it->second = {inlier_index, e};
  }
  for (const int32_t id : order) selected->push_back(best[id].first);
  std::sort(selected->begin(), selected->end());
}

// Rotates the z axis of G into the device frame under both poses and measures the angle between
// the results. A difference in heading alone leaves both vectors equal, so only roll and pitch
// errors count. An angle equal to the threshold fails.
bool CheckGravityDirection(const TypedTransformation<double>& G_T_I_prior,
                           const TypedTransformation<double>& G_T_I_ransac,
                           double threshold_degrees) {
  const Eigen::Vector3d a = G_T_I_prior.R().transpose() * Eigen::Vector3d::UnitZ();
  const Eigen::Vector3d b = G_T_I_ransac.R().transpose() * Eigen::Vector3d::UnitZ();
  const double c = a.dot(b);
  double angle;
  // Rounding can push the dot product of two unit vectors slightly past 1 or -1, where acos
  // returns NaN and the comparison below would reject even identical poses.
  if (c >= 1.0) {
    angle = 0.0;
  } else if (c <= -1.0) {
    angle = 180.0;
  } else {
    angle = std::acos(c) * kRadToDeg;
  }
  return angle < threshold_degrees;
}

// Finds G_T_I for one camera whose mounting C_T_I is known. A_T_B takes coordinates from B to A
// throughout. Column i of both point matrices and feature_ids[i] describe the same match, so the
// three sizes must agree.
bool RunRansacAndEvaluateResults(const Eigen::Matrix3Xd& G_map_points,
                                 const Eigen::Matrix2Xd& image_points,
                                 const std::vector<int32_t>& feature_ids,
                                 const TypedTransformation<double>& C_T_I,
                                 const TypedTransformation<double>& G_T_I_prior,
                                 const loop_closure::LoopDetectorOptionsVerification& options,
                                 bool use_fixed_number_of_iterations,
                                 std::vector<int>* absolute_pose_inliers_ptr,
                                 TypedTransformation<double>* G_T_I_ransac,
                                 bool* is_ransac_pose_refined) {
  CHECK_NOTNULL(absolute_pose_inliers_ptr);
  CHECK_NOTNULL(G_T_I_ransac);
  CHECK_NOTNULL(is_ransac_pose_refined);
  const int N = static_cast<int>(image_points.cols());
  CHECK(static_cast<int>(feature_ids.size()) == N);
  CHECK(static_cast<int>(G_map_points.cols()) == N);
  *is_ransac_pose_refined = false;
  const loop_closure::LoopDetectorOptionsRansac& ransac_options =
      options.ransac_structure_matching;
  // Leaves the inlier list and the pose as the caller passed them; only the refinement flag has
  // been reset.
  if (N < ransac_options.min_num_points) return false;
  const bool prior = HasPrior(G_T_I_prior);

  Pose C_T_G_3x4;
  std::vector<int> ransac_inliers;
  bool ransac_ok;
  if (prior && ransac_options.use_upright_pose_estimation) {
    // Takes the z axis of G into the device with the prior rotation, then into the camera with the
    // mounting rotation. It is scaled back to unit length to remove rounding drift.
    Eigen::Vector3d gravity = C_T_I.R() * G_T_I_prior.R().transpose() * Eigen::Vector3d::UnitZ();
    if (gravity.norm() > 0.0) gravity /= gravity.norm();
    ransac_ok = RunTwoPointPlusGravityRansac(image_points, G_map_points, gravity, ransac_options,
                                             use_fixed_number_of_iterations, &C_T_G_3x4,
                                             &ransac_inliers);
  } else {
    ransac_ok = RunP3PRansac(image_points, G_map_points, ransac_options,
                             use_fixed_number_of_iterations, &C_T_G_3x4, &ransac_inliers);
  }

  absolute_pose_inliers_ptr->clear();
  if (ransac_ok) {
    const Eigen::Matrix3d R = C_T_G_3x4.leftCols<3>();
    const Eigen::Vector3d t = C_T_G_3x4.col(3);
    // Ranks duplicates by squared reprojection error on the normalized plane under the RANSAC
    // pose. The error only chooses between inliers with the same id and removes no others.
    SelectInliersByFeatureId(
        InlierSelection::kKeepBest, ransac_inliers, feature_ids,
        [&](int i) {
          const Eigen::Vector3d p = R * G_map_points.col(i) + t;
          return (image_points.col(i) - p.head<2>() / p.z()).squaredNorm();
        },
        absolute_pose_inliers_ptr);
  }

  const int k = static_cast<int>(absolute_pose_inliers_ptr->size());
  // Without a prior there is no gravity check to catch a wrong pose, so the fixed limits of 20
  // inliers and a 0.6 share apply.
  const int E = prior ? ransac_options.min_num_points : 20;
  const double H = prior ? options.min_geom_inlier_ratio : 0.6;
  // Needs E inliers, plus either twice that number or a large enough share of all N matches.
  // Without a prior, 39 of 70 fails (39 < 40 and 0.557 < 0.6) while 40 of 70 passes on count
  // alone. k is counted after duplicates are merged, N before.
  const bool accepted = ransac_ok && k >= E &&
                        (k >= 2 * E || static_cast<double>(k) / static_cast<double>(N) >= H);
  if (!accepted) return false;

  TypedTransformation<double> C_T_G(C_T_G_3x4);
  Eigen::Matrix3Xd inlier_points(3, k);
  Eigen::Matrix2Xd inlier_image_points(2, k);
  for (int i = 0; i < k; ++i) {
    inlier_points.col(i) = G_map_points.col((*absolute_pose_inliers_ptr)[i]);
    inlier_image_points.col(i) = image_points.col((*absolute_pose_inliers_ptr)[i]);
  }
  Eigen::Matrix3d estimated_C_R_G;
  Eigen::Vector3d estimated_C_t_G;
  // Starting at infinity keeps the RANSAC pose unless the solver reports a small error.
  double error = std::numeric_limits<double>::infinity();
  robust_efficient_pnp::EstimatePoseEfficientPnP(inlier_points, inlier_image_points,
                                                 &estimated_C_R_G, &estimated_C_t_G, &error);
  if (error < 0.2) {
    Pose refined;
    refined.leftCols<3>() = estimated_C_R_G;
    refined.col(3) = estimated_C_t_G;
    C_T_G = TypedTransformation<double>(refined);
    *is_ransac_pose_refined = true;
  }
  *G_T_I_ransac = C_T_G.Inverse() * C_T_I;
  // Checks the final pose, since the refinement is not given gravity and can tilt even an upright
  // estimate. The pose has already been written, so a rejection here leaves it in the output with
  // the refinement flag cleared.
  if (prior && !CheckGravityDirection(G_T_I_prior, *G_T_I_ransac,
                                      options.gravity_direction_threshold_degrees)) {
    *is_ransac_pose_refined = false;
    return false;
  }
  return true;
}

// Treats the cameras as one set of rays in the device frame, so a camera with few matches still
// contributes. Entry k of the camera data and of I_T_C_vector must belong to the same camera.
bool RunGeneralizedRansacAndEvaluateResults(
    const std::vector<CameraCorrespondences>& n_camera_sbr_data,
    const std::vector<TypedTransformation<double>>& I_T_C_vector,
    const TypedTransformation<double>& G_T_I_prior,
    const loop_closure::LoopDetectorOptionsVerification& options,
    bool use_fixed_number_of_iterations, std::vector<std::vector<int>>* per_camera_inliers_ptr,
    TypedTransformation<double>* G_T_I_ransac, bool* is_ransac_pose_refined,
    bool* gravity_check_passed) {
  CHECK(I_T_C_vector.size() == n_camera_sbr_data.size());
  CHECK_NOTNULL(per_camera_inliers_ptr);
  CHECK_NOTNULL(G_T_I_ransac);
  CHECK_NOTNULL(is_ransac_pose_refined);
  CHECK_NOTNULL(gravity_check_passed);
  CHECK(n_camera_sbr_data.size() >= 2) << "GP3P called with less than 2 cameras.";
  *is_ransac_pose_refined = false;
  *gravity_check_passed = false;
  const loop_closure::LoopDetectorOptionsRansac& ransac_options =
      options.ransac_structure_matching;
  const size_t num_cameras = n_camera_sbr_data.size();
  int M = 0;
  for (const CameraCorrespondences& camera : n_camera_sbr_data) {
    M += static_cast<int>(camera.normalized_measurements.cols());
  }
  if (M < ransac_options.min_num_points) return false;

  std::vector<double> match_data(9 * static_cast<size_t>(M));
  // Running totals that map a flat match index back to its camera. Cameras with 3 and 2 matches
  // give {0, 3, 5}, so flat index 4 is match 1 of camera 1.
  std::vector<int> matches_camera_index(num_cameras + 1, 0);
  int column = 0;
  for (size_t k = 0; k < num_cameras; ++k) {
    const CameraCorrespondences& camera = n_camera_sbr_data[k];
    const int n = static_cast<int>(camera.normalized_measurements.cols());
    CHECK(static_cast<int>(camera.feature_ids.size()) == n);
    CHECK(static_cast<int>(camera.G_p_landmarks.cols()) == n);
    const Eigen::Matrix3d R_IC = I_T_C_vector[k].R();
    for (int i = 0; i < n; ++i, ++column) {
      const Eigen::Vector3d ray(camera.normalized_measurements(0, i),
                                camera.normalized_measurements(1, i), 1.0);
      Eigen::Map<Eigen::Matrix<double, 9, 1>> datum(match_data.data() + 9 * column);
      // The direction is only rotated; the camera's offset goes in separately as the ray's origin.
      datum.segment<3>(0) = R_IC * ray.normalized();
      datum.segment<3>(3) = I_T_C_vector[k].translation();
      datum.segment<3>(6) = camera.G_p_landmarks.col(i);
    }
    matches_camera_index[k + 1] = matches_camera_index[k] + n;
  }

  Pose G_T_I;
  std::vector<int> inliers;
  const bool ransac_ok = RunGeneralizedP3PRansac(&match_data, ransac_options,
                                                 use_fixed_number_of_iterations, &G_T_I, &inliers);
  // Written before the acceptance tests, so a rejected call can still change the caller's pose.
  if (ransac_ok) *G_T_I_ransac = TypedTransformation<double>(G_T_I);

  per_camera_inliers_ptr->assign(num_cameras, {});
  int S = 0;
  for (size_t k = 0; k < num_cameras; ++k) {
    std::vector<int> local;
    for (const int i : inliers) {
      if (i >= matches_camera_index[k] && i < matches_camera_index[k + 1]) {
        local.push_back(i - matches_camera_index[k]);
      }
    }
    // Ids are compared within one camera only, so a feature seen by two cameras counts twice.
    // Keep-first needs no error function, hence the null.
    SelectInliersByFeatureId(InlierSelection::kKeepFirst, local,
                             n_camera_sbr_data[k].feature_ids, nullptr,
                             &(*per_camera_inliers_ptr)[k]);
    S += static_cast<int>((*per_camera_inliers_ptr)[k].size());
  }
  // With a configured minimum of zero, an empty rig gets past the early return; this stops it
  // before the division.
  CHECK(M > 0);
  const double ratio = static_cast<double>(S) / static_cast<double>(M);
  const bool prior = HasPrior(G_T_I_prior);
  int D = ransac_options.min_num_points;
  double H = options.min_geom_inlier_ratio;
  // With nothing to compare against, the gravity flag is set to true and stays true even if the
  // counts below reject the pose.
  if (!prior) {
    D = 20;
    H = 0.6;
    *gravity_check_passed = true;
  }
  // The minimum grows with the rig: two cameras without a prior need 40 inliers in total, and 80
  // to pass without the 0.6 share. The total may be split unevenly between them.
  const int G = D * static_cast<int>(num_cameras);
  if (!(ransac_ok && S >= G && (S >= 2 * G || ratio >= H))) return false;
  if (prior) {
    *gravity_check_passed = CheckGravityDirection(G_T_I_prior, *G_T_I_ransac,
                                                  options.gravity_direction_threshold_degrees);
    if (!*gravity_check_passed) return false;
  }
  return true;
}

}  // namespace localization
