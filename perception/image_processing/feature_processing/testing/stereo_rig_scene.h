#ifndef PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_TESTING_STEREO_RIG_SCENE_H_
#define PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_TESTING_STEREO_RIG_SCENE_H_

// A noise-free stereo rig moving between two frames, for the stereo RANSAC tests: n points seen
// by both cameras at both times; camera 1 lists its keypoints in reverse order, and the previous
// observations of every tenth..third point of camera 0 are gross outliers (30 %).

#include <random>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace stereo_testing {

struct StereoRigScene {
  engine_data::TransformationVector I_T_C{2};
  Eigen::Matrix3d R;  // C0_t1_R_C0_t2
  Eigen::Vector3d t;  // C0_t1_p_C0_t2
  Eigen::Matrix2Xd m1_t2, m1_t1, m2_t2, m2_t1;  // normalised, camera 0 then camera 1
  std::vector<std::pair<int32_t, int32_t>> stereo_matches;
  std::vector<bool> outlier;  // by camera-0 index
};

inline StereoRigScene MakeStereoRigScene(std::mt19937* rng, int n) {
  StereoRigScene s;
  s.I_T_C[0] = geometry_toolbox::TypedTransformation<double>(
      geometry_toolbox::RotationMatrixToQuaternion(ransac_testing::RandomRotation(rng, 0.5)),
      Eigen::Vector3d(0.01, 0.02, 0.0));
  s.I_T_C[1] = geometry_toolbox::TypedTransformation<double>(s.I_T_C[0].quaternion(),
                                                             Eigen::Vector3d(0.11, 0.02, 0.0));
  const geometry_toolbox::TypedTransformation<double> C1_T_C0 = s.I_T_C[1].Inverse() * s.I_T_C[0];
  s.R = ransac_testing::RandomRotation(rng, 0.1);
  s.t = Eigen::Vector3d(0.05, -0.03, 0.1);
  s.m1_t2.resize(2, n);
  s.m1_t1.resize(2, n);
  s.m2_t2.resize(2, n);
  s.m2_t1.resize(2, n);
  s.outlier.resize(n);
  std::uniform_real_distribution<double> u(-0.5, 0.5), depth(2.0, 8.0);
  auto project = [](const Eigen::Vector3d& p) -> Eigen::Vector2d { return p.head<2>() / p.z(); };
  for (int k = 0; k < n; ++k) {
    const Eigen::Vector3d X = Eigen::Vector3d(u(*rng), u(*rng), 1.0) * depth(*rng);
    const Eigen::Vector3d X_t1 = s.R * X + s.t;
    s.m1_t2.col(k) = project(X);
    s.m1_t1.col(k) = project(X_t1);
    s.m2_t2.col(n - 1 - k) = project(C1_T_C0 * X);
    s.m2_t1.col(n - 1 - k) = project(C1_T_C0 * X_t1);
    s.outlier[k] = k % 10 < 3;
    if (s.outlier[k]) s.m1_t1.col(k) += Eigen::Vector2d(0.05, 0.04);
    s.stereo_matches.emplace_back(k, n - 1 - k);
  }
  return s;
}

}  // namespace stereo_testing

#endif  // PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_TESTING_STEREO_RIG_SCENE_H_
