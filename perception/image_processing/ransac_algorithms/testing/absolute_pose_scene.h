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
#include <vector>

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

// A rig of three cameras (centres up to 0.5 m from the rig origin, each turned up to 90 degrees)
// placed anywhere within 10 m of the map origin; point k is seen by camera k % 3, min_depth to
// max_depth away from it along its ray, inside a field of view of about 90 degrees.
struct RigScene {
  Eigen::Matrix3d R;  // rig to map: x_G = R x_B + t
  Eigen::Vector3d t;
  Eigen::Vector3d centres[3];  // in the rig frame
  Eigen::Matrix3Xd bearings;   // unit, in the rig frame
  Eigen::Matrix3Xd camera_centres;
  Eigen::Matrix3Xd G_points;

  Eigen::Matrix<double, 3, 4> G_T_B() const {
    Eigen::Matrix<double, 3, 4> T;
    T << R, t;
    return T;
  }
  // The 9-number datums (bearing, centre, map point) of the generalised RANSAC.
  std::vector<double> Matches() const {
    std::vector<double> m;
    for (int k = 0; k < G_points.cols(); ++k) {
      for (const Eigen::Matrix3Xd* block : {&bearings, &camera_centres, &G_points}) {
        m.insert(m.end(), block->col(k).data(), block->col(k).data() + 3);
      }
    }
    return m;
  }
};

inline RigScene RandomRigScene(std::mt19937* rng, int num_points, double min_depth = 1.0,
                               double max_depth = 300.0) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> depth(min_depth, max_depth);
  RigScene scene;
  scene.R = RandomRotation(rng, M_PI);
  scene.t = Eigen::Vector3d(unit(*rng), unit(*rng), unit(*rng)) * 10.0;
  Eigen::Matrix3d B_R_C[3];
  for (int i = 0; i < 3; ++i) {
    scene.centres[i] = Eigen::Vector3d(unit(*rng), unit(*rng), unit(*rng)) * 0.5;
    B_R_C[i] = RandomRotation(rng, M_PI / 2.0);
  }
  scene.bearings.resize(3, num_points);
  scene.camera_centres.resize(3, num_points);
  scene.G_points.resize(3, num_points);
  for (int k = 0; k < num_points; ++k) {
    const int i = k % 3;
    const Eigen::Vector3d ray(unit(*rng), unit(*rng), 1.0);
    const Eigen::Vector3d B_point = scene.centres[i] + B_R_C[i] * ray.normalized() * depth(*rng);
    scene.bearings.col(k) = B_R_C[i] * ray.normalized();
    scene.camera_centres.col(k) = scene.centres[i];
    scene.G_points.col(k) = scene.R * B_point + scene.t;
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
