/*
 * Finds a starting yaw and position for every map relative to map 0, using landmarks that pairs of
 * maps share. Roll and pitch are taken as already aligned, so a map pair has four unknowns and two
 * landmarks suffice to solve for them. The pair counts form a graph whose spanning tree prefers
 * pairs with many shared landmarks; along each tree edge a random search supplies a start that
 * least squares refines, and the edges are then chained up to map 0. Outlier removal is a separate
 * pass over all pairs that shrinks their landmark lists.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/pairwise_map_alignment.h"

#include <cmath>
#include <random>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "base/generic/random_generator.h"
#include "base/logging/logging.h"

namespace visual_inertial_optimization {
namespace {

constexpr double kMinHorizontalBaselineSquared = 1e-8;  // m^2
constexpr double kStopInlierRatio = 0.9;
constexpr int kRemoveOutliersIterations = 1000;
constexpr int kInitialTransformationIterations = 50;
constexpr int kLeastSquaresIterations = 20;

// Brings an angle into the range from -pi to pi, so sums of yaws do not grow beyond a turn.
double WrapAngle(double angle) { return std::atan2(std::sin(angle), std::cos(angle)); }

}  // namespace

// The difference of the two points cancels the translation, leaving d1 = R(yaw) * d2, which is
// linear in cos and sin of the yaw. For d2 = (1, 0) and d1 = (0, 1), M is the identity, cos_sin is
// (0, 1) and the yaw is 90 degrees. Noise can make cos_sin longer or shorter than one; atan2
// ignores that scale.
bool ComputeTwoPointPlusGravity(const CommonLandmarkVector& pair1,
                                const CommonLandmarkVector& pair2, Eigen::Vector3d* position,
                                double* yaw) {
  CHECK_NOTNULL(position);
  CHECK_NOTNULL(yaw);
  CHECK_EQ(pair1.size(), 2u);
  CHECK_EQ(pair2.size(), 2u);
  const Eigen::Vector3d d1 = pair1[0].position - pair1[1].position;
  const Eigen::Vector3d d2 = pair2[0].position - pair2[1].position;
  const double determinant = d2.x() * d2.x() + d2.y() * d2.y();
  // Two points nearly above each other carry no yaw information and make M singular. The limit
  // corresponds to a horizontal distance of 0.1 mm.
  if (determinant < kMinHorizontalBaselineSquared) return false;
  Eigen::Matrix2d M;
  M << d2.x(), -d2.y(), d2.y(), d2.x();
  const Eigen::Vector2d cos_sin = M.inverse() * d1.head<2>();
  *yaw = std::atan2(cos_sin(1), cos_sin(0));
  const Eigen::Matrix3d R = YawRotation(*yaw);
  *position = ((pair1[0].position - R * pair2[0].position) +
               (pair1[1].position - R * pair2[1].position)) /
              2.0;
  return true;
}

bool TwoPointPlusGravityRansac(const CommonLandmarkVector& landmarks_in_map1,
                               const CommonLandmarkVector& landmarks_in_map2, int max_iterations,
                               std::vector<size_t>* inlier_indices, Eigen::Vector3d* position,
                               double* yaw, double threshold) {
  CHECK_NOTNULL(inlier_indices);
  CHECK_NOTNULL(position);
  CHECK_NOTNULL(yaw);
  CHECK(landmarks_in_map1.size() == landmarks_in_map2.size());
  const size_t n = landmarks_in_map1.size();
  if (n < 2) {
    LOG(ERROR) << "The number of common landmarks should be at least 2.";
    return false;
  }
  generic::RandomGenerator random;
  std::uniform_int_distribution<size_t> pick(0, n - 1);
  inlier_indices->clear();
  bool result = false;
  CommonLandmarkVector pair1(2), pair2(2);
  std::vector<size_t> inliers;
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    const size_t a = pick(*random.engine());
    size_t b = pick(*random.engine());
    while (b == a) b = pick(*random.engine());
    pair1[0] = landmarks_in_map1[a];
    pair1[1] = landmarks_in_map1[b];
    pair2[0] = landmarks_in_map2[a];
    pair2[1] = landmarks_in_map2[b];
    Eigen::Vector3d sample_position;
    double sample_yaw = 0.0;
    if (!ComputeTwoPointPlusGravity(pair1, pair2, &sample_position, &sample_yaw)) continue;
    const Eigen::Matrix3d R = YawRotation(sample_yaw);
    inliers.clear();
    for (size_t k = 0; k < n; ++k) {
      const Eigen::Vector3d error = landmarks_in_map1[k].position -
                                    (R * landmarks_in_map2[k].position + sample_position);
      if (error.norm() < threshold) inliers.push_back(k);
    }
    // Strictly more inliers are needed to replace the best model, so the earlier sample wins a
    // tie. Indices are collected in ascending order, the sorted form KeepOnly expects. With 20
    // landmarks the search ends early at 18 inliers.
    if (inliers.size() > inlier_indices->size()) {
      *inlier_indices = inliers;
      *position = sample_position;
      *yaw = sample_yaw;
      if (static_cast<double>(inliers.size()) / static_cast<double>(n) >= kStopInlierRatio) {
        return true;
      }
    }
    result = true;
  }
  return result;
}

bool TwoPointPlusGravityLS(const CommonLandmarkVector& landmarks_in_map1,
                           const CommonLandmarkVector& landmarks_in_map2,
                           const Eigen::Vector3d& initial_position, Eigen::Vector3d* position,
                           double* yaw, double initial_yaw, int* num_steps) {
  CHECK_NOTNULL(position);
  CHECK_NOTNULL(yaw);
  CHECK(landmarks_in_map1.size() == landmarks_in_map2.size());
  const size_t number_of_maps = landmarks_in_map1.size();
  CHECK_GT(number_of_maps, 1u);
  const Eigen::Index n = static_cast<Eigen::Index>(number_of_maps);
  *yaw = initial_yaw;
  *position = initial_position;
  if (num_steps != nullptr) *num_steps = 0;
  Eigen::VectorXd r(3 * n);
  Eigen::MatrixXd J(3 * n, 4);
  for (int iteration = 0; iteration < kLeastSquaresIterations; ++iteration) {
    const Eigen::Matrix3d R = YawRotation(*yaw);
    for (Eigen::Index k = 0; k < n; ++k) {
      const Eigen::Vector3d rotated = R * landmarks_in_map2[k].position;
      r.segment<3>(3 * k) = landmarks_in_map1[k].position - (rotated + *position);
      // Derivative of the rotated point with respect to yaw: the vertical axis crossed with that
      // point. The residual is target minus prediction, so the solved step is added to the
      // estimate.
      J.block<3, 1>(3 * k, 0) = Eigen::Vector3d::UnitZ().cross(rotated);
      J.block<3, 3>(3 * k, 1).setIdentity();
    }
    const Eigen::LLT<Eigen::Matrix4d> llt(J.transpose() * J);
    // The normal matrix loses rank when all points share one horizontal position, because a yaw
    // change then looks like a translation. On failure the outputs keep the estimate reached so
    // far.
    if (llt.info() != Eigen::Success) return false;
    const Eigen::Vector4d delta = llt.solve(J.transpose() * r);
    *yaw = WrapAngle(*yaw + delta(0));
    *position += delta.tail<3>();
    if (num_steps != nullptr) ++*num_steps;
  }
  return true;
}

// Visits each unordered pair once. If the search fails, for instance on a single shared landmark,
// the pair keeps its landmarks and a warning is logged.
void RemoveOutliersFromFij(CommonLandmarks* common_landmarks, double threshold) {
  CHECK_NOTNULL(common_landmarks);
  const size_t num_maps = common_landmarks->GetNumMaps();
  for (size_t i = 0; i < num_maps; ++i) {
    for (size_t j = i + 1; j < num_maps; ++j) {
      if (common_landmarks->Landmarks(i, j).empty()) continue;
      std::vector<size_t> inliers;
      Eigen::Vector3d position;
      double yaw = 0.0;
      if (TwoPointPlusGravityRansac(common_landmarks->Landmarks(i, j),
                                    common_landmarks->Landmarks(j, i), kRemoveOutliersIterations,
                                    &inliers, &position, &yaw, threshold)) {
        common_landmarks->KeepOnly(i, j, inliers);
      } else {
        LOG(WARNING) << "2pt+1 RANSAC failed between maps " << common_landmarks->map_ids()[i]
                     << " and " << common_landmarks->map_ids()[j];
      }
    }
  }
}

// Prim's algorithm from map 0 on negated landmark counts, where 0 means no edge. With 10 landmarks
// between maps 0 and 1, 3 between 0 and 2, and 8 between 1 and 2, map 2 first gets parent 0 at -3,
// then parent 1 at -8.
std::vector<size_t> FindMinimumSpanningTree(const MapGraph& graph) {
  CHECK(graph.cols() == graph.rows());
  CHECK(graph.cols() > 1);
  const Eigen::Index n = graph.cols();
  std::vector<int32_t> key(n, std::numeric_limits<int32_t>::max());
  std::vector<size_t> parents(n, kNoParent);
  std::vector<bool> visited(n, false);
  key[0] = 0;
  // One step fewer than there are maps is enough: the last map left has no unvisited neighbour to
  // update, and its own parent is already settled.
  for (Eigen::Index step = 0; step + 1 < n; ++step) {
    Eigen::Index picked = -1;
    for (Eigen::Index k = 0; k < n; ++k) {
      if (!visited[k] && (picked < 0 || key[k] < key[picked])) picked = k;
    }
    visited[picked] = true;
    for (Eigen::Index k = 0; k < n; ++k) {
      const int32_t weight = graph(picked, k);
      if (!visited[k] && weight != 0 && weight < key[k]) {
        parents[k] = static_cast<size_t>(picked);
        key[k] = weight;
      }
    }
  }
  return parents;
}

bool ComputeInitialTransformations(const CommonLandmarks& common_landmarks,
                                   const MultiMapOptions& options,
                                   std::vector<double>* initial_yaws,
                                   Vector3dList* initial_positions) {
  CHECK_NOTNULL(initial_yaws);
  CHECK_NOTNULL(initial_positions);
  const size_t number_of_maps = common_landmarks.GetNumMaps();
  CHECK_GT(number_of_maps, 1u);
  initial_yaws->assign(number_of_maps - 1, 0.0);
  initial_positions->assign(number_of_maps - 1, Eigen::Vector3d::Zero());

  const Eigen::Index n = static_cast<Eigen::Index>(number_of_maps);
  MapGraph graph = MapGraph::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      graph(i, j) = -static_cast<int32_t>(common_landmarks.Landmarks(i, j).size());
    }
  }
  for (Eigen::Index j = 0; j < n; ++j) {
    // Catches a map that shares nothing with any other. Separate groups such as 0-1 and 2-3 pass
    // here, but map 2 then ends up without a parent and is rejected below.
    if ((graph.col(j).array() != 0).count() == 0) {
      LOG(ERROR) << "Multi mapping graph is not connected.";
      return false;
    }
  }
  const std::vector<size_t> parents = FindMinimumSpanningTree(graph);

  // Map index j into its parent's frame.
  std::vector<double> relative_yaws(number_of_maps, 0.0);
  Vector3dList relative_positions(number_of_maps, Eigen::Vector3d::Zero());
  for (size_t j = 1; j < number_of_maps; ++j) {
    const size_t h = parents[j];
    if (h == kNoParent) {
      LOG(ERROR) << "Multi-mapping graph does not contain enough common landmarks to guarantee a "
                    "successful optimization (e.g., not all maps are connected to others).";
      return false;
    }
    const CommonLandmarkVector& in_parent = common_landmarks.Landmarks(h, j);
    const CommonLandmarkVector& in_child = common_landmarks.Landmarks(j, h);
    // An edge exists from one shared landmark on, but one point cannot fix the yaw, and the
    // least-squares step treats fewer than two as fatal.
    if (in_parent.size() < 2) {
      LOG(ERROR) << "Not enough inlier landmarks between the current map and its parent map.";
      return false;
    }
    // The search may find no model; the refinement then starts from no rotation and no offset.
    Eigen::Vector3d start_position = Eigen::Vector3d::Zero();
    double start_yaw = 0.0;
    std::vector<size_t> inliers;
    TwoPointPlusGravityRansac(in_parent, in_child, kInitialTransformationIterations, &inliers,
                              &start_position, &start_yaw, options.ransac_distance_threshold);
    if (!TwoPointPlusGravityLS(in_parent, in_child, start_position, &relative_positions[j],
                               &relative_yaws[j], start_yaw)) {
      return false;
    }
  }

  // Walks from the map up to map 0, applying each edge to the position gathered so far. If map 2
  // lies in map 1 at 90 degrees and (1, 0, 0), and map 1 in map 0 at 90 degrees and (0, 2, 0), the
  // position goes from (1, 0, 0) to (0, 3, 0) and the yaw to 180 degrees. Results are stored at
  // map_id - 1 because map 0 has no entry.
  for (size_t map_id = 1; map_id < number_of_maps; ++map_id) {
    CHECK(parents[map_id] != std::numeric_limits<size_t>::max());
    double angle = 0.0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    size_t current = map_id;
    while (parents[current] != kNoParent) {
      position = YawRotation(relative_yaws[current]) * position + relative_positions[current];
      angle = WrapAngle(angle + relative_yaws[current]);
      current = parents[current];
    }
    CHECK_EQ(current, 0u);
    (*initial_yaws)[map_id - 1] = angle;
    (*initial_positions)[map_id - 1] = position;
  }
  return true;
}

}  // namespace visual_inertial_optimization
