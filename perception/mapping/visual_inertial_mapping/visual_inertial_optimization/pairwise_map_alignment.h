#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_PAIRWISE_MAP_ALIGNMENT_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_PAIRWISE_MAP_ALIGNMENT_H_

// Alignment of maps that share the direction of gravity: two maps differ by a yaw about the
// vertical axis and a translation, (yaw, t) mapping a point q of map 2 to R(yaw) q + t in map 1.
// A minimal solver on two point pairs ("2pt+1"), a RANSAC search on it, a Gauss-Newton refinement,
// the removal of outlier pairs from every pair of maps, and initial transformations of all maps
// into the base map along a spanning tree of the maps that share the most points.
//
//   RemoveOutliersFromFij(&common_landmarks, options.ransac_distance_threshold);
//   std::vector<double> yaws;       // entry k - 1: map index k into map index 0
//   Vector3dList positions;
//   if (ComputeInitialTransformations(common_landmarks, options, &yaws, &positions)) { ... }

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/common_landmarks.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"

namespace visual_inertial_optimization {

// graph(i, j) = -(number of common landmarks of maps i and j).
using MapGraph = Eigen::Matrix<int32_t, Eigen::Dynamic, Eigen::Dynamic>;
constexpr size_t kNoParent = std::numeric_limits<size_t>::max();

// pair1: the two sampled entries of map 1, pair2 the same entries of map 2. False when the two
// map-2 points lie on one vertical line.
bool ComputeTwoPointPlusGravity(const CommonLandmarkVector& pair1,
                                const CommonLandmarkVector& pair2, Eigen::Vector3d* position,
                                double* yaw);

// True when at least one sample was not degenerate; the best sample's inliers (distance strictly
// below `threshold`), position and yaw are written when it has any inlier. Stops once 90 % of the
// pairs are inliers.
bool TwoPointPlusGravityRansac(const CommonLandmarkVector& landmarks_in_map1,
                               const CommonLandmarkVector& landmarks_in_map2, int max_iterations,
                               std::vector<size_t>* inlier_indices, Eigen::Vector3d* position,
                               double* yaw, double threshold);

// Twenty Gauss-Newton steps over yaw and position from the given start, with no convergence test;
// false when the normal equations are singular. `num_steps`, when given, receives the number of
// steps applied.
bool TwoPointPlusGravityLS(const CommonLandmarkVector& landmarks_in_map1,
                           const CommonLandmarkVector& landmarks_in_map2,
                           const Eigen::Vector3d& initial_position, Eigen::Vector3d* position,
                           double* yaw, double initial_yaw, int* num_steps = nullptr);

// Keeps the RANSAC inliers of every pair of maps; a pair where RANSAC fails is logged and kept.
void RemoveOutliersFromFij(CommonLandmarks* common_landmarks, double threshold);

// Prim's tree from map 0 over the (negative) weights; parents[0] and unreached maps: kNoParent.
std::vector<size_t> FindMinimumSpanningTree(const MapGraph& graph);

// The transformation of every map index k >= 1 into map index 0, at entry k - 1.
bool ComputeInitialTransformations(const CommonLandmarks& common_landmarks,
                                   const MultiMapOptions& options,
                                   std::vector<double>* initial_yaws,
                                   Vector3dList* initial_positions);

}  // namespace visual_inertial_optimization

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_OPTIMIZATION_PAIRWISE_MAP_ALIGNMENT_H_
