#ifndef PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_INCLUDE_LOOP_DETECTOR_GEOMETRIC_VERIFICATION_H_
#define PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_INCLUDE_LOOP_DETECTOR_GEOMETRIC_VERIFICATION_H_

// Geometric checks of a loop-closure candidate: the relative pose of two keyframe cameras from
// matched normalised measurements (five-point RANSAC, accepted by inlier ratio, optionally with a
// 5x5 covariance), and the agreement of that rotation with the gravity both cameras measured.
//
//   double ratio;
//   Eigen::Vector4d map_q_query;   // JPL; R(map_q_query) takes query-camera vectors to the map
//   Eigen::Vector3d map_p_query;   // unit length: the scale is not observable
//   Eigen::Matrix<double, 5, 5> covariance;
//   std::vector<int> inliers;      // ascending, or the covariance subset
//   if (loop_detector::VerifyRelativePose(&random, map_points, query_points,
//                                         options.verification_options, &ratio, &map_q_query,
//                                         &map_p_query, &covariance, &inliers) &&
//       loop_detector::CheckGravityConsistency(map_gravity, query_gravity, map_q_query, 5.0)) {
//     ...
//   }
//
// Each VerifyRelativePose call advances the caller's generator once and seeds its RANSAC with the
// new state, so equal generator states give equal results.

#include <vector>

#include "Eigen/Core"
#include "base/generic/random_generator.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/loop_detector_options.h"

namespace loop_detector {

// Column i of both 2 x N matrices is one match.
bool VerifyRelativePose(generic::RandomGenerator* random_generator,
                        const Eigen::Matrix2Xd& map_normalized_measurements,
                        const Eigen::Matrix2Xd& query_normalized_measurements,
                        const loop_closure::LoopDetectorOptionsVerification& options,
                        double* inlier_ratio, Eigen::Vector4d* map_q_query,
                        Eigen::Vector3d* map_p_query,
                        Eigen::Matrix<double, 5, 5>* map_q_p_query_covariance,
                        std::vector<int>* inlier_indices);

// Gravity vectors in the two camera frames; passes without map gravity (logged), fails without
// query gravity.
bool CheckGravityConsistency(const Eigen::Vector3d& map_gravity,
                             const Eigen::Vector3d& query_gravity,
                             const Eigen::Vector4d& map_q_query, double threshold_degrees);

}  // namespace loop_detector

#endif  // PERCEPTION_LOOP_CLOSURE_LOOP_DETECTOR_INCLUDE_LOOP_DETECTOR_GEOMETRIC_VERIFICATION_H_
