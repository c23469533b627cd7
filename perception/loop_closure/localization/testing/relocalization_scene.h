#ifndef PERCEPTION_LOOP_CLOSURE_LOCALIZATION_TESTING_RELOCALIZATION_SCENE_H_
#define PERCEPTION_LOOP_CLOSURE_LOCALIZATION_TESTING_RELOCALIZATION_SCENE_H_

// 2-D/3-D correspondences of a device in a gravity-aligned room with exact ground truth, for the
// tests and the benchmark of structure-based relocalisation.
//
//   localization::testing_scene::Scene s = localization::testing_scene::MakeScene(100, 100, 7);
//   // s.image_points.col(i) sees s.G_points.col(i) from s.G_T_I when s.is_inlier[i].

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "Eigen/Core"
#include "Eigen/Geometry"
#include "base/geometry_toolbox/typed_transformation.h"

namespace localization {
namespace testing_scene {

using Pose = geometry_toolbox::TypedTransformation<double>;
constexpr double kDeg = M_PI / 180.0;

// JPL quaternion of the rotation matrix R (points of B into A).
inline Pose FromRotation(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
  Eigen::Matrix<double, 3, 4> T;
  T << R, t;
  return Pose(T);
}

inline Eigen::Matrix3d Rot(const Eigen::Vector3d& axis, double degrees) {
  return Eigen::AngleAxisd(degrees * kDeg, axis.normalized()).toRotationMatrix();
}

// The device in a gravity-aligned room; the camera looks along the device's x axis.
struct Scene {
  Pose G_T_I;
  Pose C_T_I;
  Eigen::Matrix3Xd G_points;
  Eigen::Matrix2Xd image_points;
  std::vector<int32_t> feature_ids;
  std::vector<bool> is_inlier;
};

inline Pose DefaultCameraFromDevice() {
  Eigen::Matrix3d C_R_I;
  C_R_I << 0, -1, 0,  //
      0, 0, -1,       //
      1, 0, 0;
  return FromRotation(C_R_I, Eigen::Vector3d(0.01, 0.02, 0.0));
}

// `inliers` correspondences with 0.5 px noise at f = 500, then `outliers` whose image points are
// moved 0.1 to 0.3 away from the true projection. Points lie 2 to 6 m in front of the camera.
inline Scene MakeScene(int inliers, int outliers, uint32_t seed, double noise = 0.5 / 500.0,
                const Pose& C_T_I = DefaultCameraFromDevice()) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> depth(2.0, 6.0);
  std::normal_distribution<double> gauss(0.0, noise);
  Scene s;
  s.G_T_I = FromRotation(Rot(Eigen::Vector3d::UnitZ(), 40.0 + 100.0 * unit(rng)) *
                             Rot(Eigen::Vector3d(1, 1, 0), 4.0 * unit(rng)),
                         Eigen::Vector3d(1.0 + unit(rng), 2.0 + unit(rng), 1.5));
  s.C_T_I = C_T_I;
  const Pose G_T_C = s.G_T_I * s.C_T_I.Inverse();
  const int n = inliers + outliers;
  s.G_points.resize(3, n);
  s.image_points.resize(2, n);
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector2d u(0.6 * unit(rng), 0.45 * unit(rng));
    const Eigen::Vector3d C_p = Eigen::Vector3d(u.x(), u.y(), 1.0) * depth(rng);
    s.G_points.col(i) = G_T_C * C_p;
    Eigen::Vector2d x = u + Eigen::Vector2d(gauss(rng), gauss(rng));
    if (i >= inliers) {
      const double angle = M_PI * unit(rng);
      x += (0.2 + 0.1 * unit(rng)) * Eigen::Vector2d(std::cos(angle), std::sin(angle));
    }
    s.image_points.col(i) = x;
    s.feature_ids.push_back(i);
    s.is_inlier.push_back(i < inliers);
  }
  // Shuffle so that inliers are not a prefix.
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  Scene out = s;
  for (int i = 0; i < n; ++i) {
    out.G_points.col(i) = s.G_points.col(order[i]);
    out.image_points.col(i) = s.image_points.col(order[i]);
    out.is_inlier[i] = s.is_inlier[order[i]];
  }
  return out;
}

}  // namespace testing_scene
}  // namespace localization

#endif  // PERCEPTION_LOOP_CLOSURE_LOCALIZATION_TESTING_RELOCALIZATION_SCENE_H_
