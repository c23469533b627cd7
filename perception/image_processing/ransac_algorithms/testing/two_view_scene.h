#ifndef PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_TESTING_TWO_VIEW_SCENE_H_
#define PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_TESTING_TWO_VIEW_SCENE_H_

// Random two-view scenes with exact ground truth, for the tests and benchmarks of the relative-
// pose estimators.
//
//   std::mt19937 rng(1);
//   ransac_testing::TwoViewScene scene = ransac_testing::RandomTwoViewScene(&rng, 200);
//   // scene.x1.col(k) and scene.x2.col(k) see scene.points.col(k); x2 = project(R X + t).

#include <cmath>
#include <random>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace ransac_testing {

struct TwoViewScene {
  Eigen::Matrix3d R;   // view 1 to view 2
  Eigen::Vector3d t;   // |t| in [0.1, 1] unless set by the caller
  Eigen::Matrix3Xd points;  // in view 1
  Eigen::Matrix2Xd x1, x2;  // normalised image points

  Eigen::Matrix3d Essential() const {
    Eigen::Matrix3d skew;
    skew << 0, -t(2), t(1), t(2), 0, -t(0), -t(1), t(0), 0;
    return skew * R;
  }
};

// Rotation up to max_angle_rad about a random axis.
inline Eigen::Matrix3d RandomRotation(std::mt19937* rng, double max_angle_rad) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> angle(0.0, max_angle_rad);
  const Eigen::Vector3d axis = Eigen::Vector3d(normal(*rng), normal(*rng), normal(*rng)).normalized();
  return Eigen::AngleAxisd(angle(*rng), axis).toRotationMatrix();
}

// Projects `points` (view-1 coordinates) into both views.
inline void Project(TwoViewScene* scene) {
  const int n = static_cast<int>(scene->points.cols());
  scene->x1.resize(2, n);
  scene->x2.resize(2, n);
  for (int k = 0; k < n; ++k) {
    const Eigen::Vector3d p1 = scene->points.col(k);
    const Eigen::Vector3d p2 = scene->R * p1 + scene->t;
    scene->x1.col(k) = p1.head<2>() / p1(2);
    scene->x2.col(k) = p2.head<2>() / p2(2);
  }
}

// Fills scene->points with num_points points 2 to 10 m in front of both cameras, inside a field
// of view of about 90 degrees in view 1, and projects them.
inline void RandomPointsInFrontOfBoth(std::mt19937* rng, int num_points, TwoViewScene* scene) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> depth(2.0, 10.0);
  scene->points.resize(3, num_points);
  for (int k = 0; k < num_points; ++k) {
    Eigen::Vector3d p;
    do {
      p = Eigen::Vector3d(unit(*rng), unit(*rng), 1.0) * depth(*rng);
      const double d2 = (scene->R * p + scene->t)(2);
      if (d2 >= 2.0 && d2 <= 10.0) break;
    } while (true);
    scene->points.col(k) = p;
  }
  Project(scene);
}

// Baseline 0.1 to 1 m in a random direction, rotation up to max_angle_rad, points as above.
inline TwoViewScene RandomTwoViewScene(std::mt19937* rng, int num_points,
                                       double max_angle_rad = 30.0 * M_PI / 180.0) {
  std::uniform_real_distribution<double> baseline(0.1, 1.0);
  std::normal_distribution<double> normal;
  TwoViewScene scene;
  scene.R = RandomRotation(rng, max_angle_rad);
  scene.t = Eigen::Vector3d(normal(*rng), normal(*rng), normal(*rng)).normalized() * baseline(*rng);
  RandomPointsInFrontOfBoth(rng, num_points, &scene);
  return scene;
}

}  // namespace ransac_testing

#endif  // PERCEPTION_IMAGE_PROCESSING_RANSAC_ALGORITHMS_TESTING_TWO_VIEW_SCENE_H_
