#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_TESTING_ABSOLUTE_POSE_SCENE_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_TESTING_ABSOLUTE_POSE_SCENE_H_

// Random camera-against-map scenes with exact ground truth, for the tests and benchmarks of the
// absolute-pose estimators.
//
//   std::mt19937 rng(1);
//   ransac_testing::AbsolutePoseScene scene = ransac_testing::RandomAbsolutePoseScene(&rng, 20);
//   // scene.x.col(k) is the projection of R * scene.G_points.col(k) + t.

#include <cmath>
#include <random>

#include <Eigen/Core>

#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace ransac_testing {

struct AbsolutePoseScene {
  Eigen::Matrix3d R;  // map to camera: x_C = R X_G + t
  Eigen::Vector3d t;
  Eigen::Matrix3Xd G_points;
  Eigen::Matrix2Xd x;  // normalised image points

  Eigen::Matrix<double, 3, 4> C_T_G() const {
    Eigen::Matrix<double, 3, 4> T;
    T << R, t;
    return T;
  }
};

// Camera anywhere within 10 m of the origin with any orientation; points min_depth to max_depth
// in front of it, inside a field of view of about 90 degrees.
inline AbsolutePoseScene RandomAbsolutePoseScene(std::mt19937* rng, int num_points,
                                                 double min_depth = 1.0,
                                                 double max_depth = 300.0) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> depth(min_depth, max_depth);
  AbsolutePoseScene scene;
  scene.R = RandomRotation(rng, M_PI);
  scene.t = Eigen::Vector3d(unit(*rng), unit(*rng), unit(*rng)) * 10.0;
  scene.G_points.resize(3, num_points);
  scene.x.resize(2, num_points);
  for (int k = 0; k < num_points; ++k) {
    const Eigen::Vector2d u(unit(*rng), unit(*rng));
    const Eigen::Vector3d C_point = Eigen::Vector3d(u.x(), u.y(), 1.0) * depth(*rng);
    scene.G_points.col(k) = scene.R.transpose() * (C_point - scene.t);
    scene.x.col(k) = u;
  }
  return scene;
}

// Largest absolute difference between two 3x4 poses.
inline double PoseDifference(const Eigen::Matrix<double, 3, 4>& a,
                             const Eigen::Matrix<double, 3, 4>& b) {
  return (a - b).cwiseAbs().maxCoeff();
}

}  // namespace ransac_testing

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_TESTING_ABSOLUTE_POSE_SCENE_H_
