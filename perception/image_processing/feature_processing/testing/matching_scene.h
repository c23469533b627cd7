#ifndef PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_TESTING_MATCHING_SCENE_H_
#define PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_TESTING_MATCHING_SCENE_H_

// Two views of random 3-D points with exact correspondences, for the matcher tests and
// benchmarks: each point carries a random descriptor that a few bit flips perturb in the second
// view; orientation and Laplacian sign are kept.
//
//   std::mt19937 rng(1);
//   matching_testing::MatchingScene scene = matching_testing::MakeMatchingScene(&rng, 800);
//   // scene.previous keypoint k and scene.current keypoint scene.truth[k] are one point.

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "base/engine_data/feature_measurements.h"
#include "base/engine_data/hamming_distance.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace matching_testing {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 450.0;

inline std::unique_ptr<camera_models::CameraModel<double>> MakeCamera() {
  Eigen::VectorXd params(7);
  params << kFocal, kFocal, 320.0, 240.0, 0.0, 0.0, 0.0;
  return camera_models::CameraModelFactory<double>().BuildCameraModel(
      "calibu_fu_fv_u0_v0_k1_k2_k3", params, kWidth, kHeight);
}

struct MatchingScene {
  Eigen::Matrix3d R;  // previous rays into the current frame
  Eigen::Vector3d t;
  engine_data::FeatureMeasurements previous, current;
  engine_data::UndistortedFeatureMeasurements previous_undistorted, current_undistorted;
  std::vector<int> truth;  // previous index -> current index
};

inline void Resize(int n, engine_data::FeatureMeasurements* set,
                   engine_data::UndistortedFeatureMeasurements* undistorted) {
  set->measurements.resize(2, n);
  set->orientations.resize(n);
  set->laplacian_minima.resize(n);
  set->descriptors.Reset(engine_data::kLIFTDescriptorBytes, n);
  set->descriptors.Resize(n);
  undistorted->undistorted_measurements.resize(2, n);
  undistorted->valid_undistorted_measurements.assign(n, 1);
}

// n points 2 to 10 m away seen by both views (rotation up to max_angle, translation of
// `baseline`); the current view lists its keypoints in a shuffled order.
inline MatchingScene MakeMatchingScene(std::mt19937* rng, int n, double max_angle = 0.05,
                                       double baseline = 0.05, int bit_flips = 20) {
  MatchingScene scene;
  std::normal_distribution<double> normal;
  const Eigen::Vector3d axis(normal(*rng), normal(*rng), normal(*rng));
  scene.R = Eigen::AngleAxisd(max_angle, axis.normalized()).toRotationMatrix();
  scene.t = Eigen::Vector3d(normal(*rng), normal(*rng), normal(*rng)).normalized() * baseline;
  Resize(n, &scene.previous, &scene.previous_undistorted);
  Resize(n, &scene.current, &scene.current_undistorted);
  scene.previous.timestamp = 1.0;
  scene.current.timestamp = 1.1;
  scene.truth.resize(n);
  std::iota(scene.truth.begin(), scene.truth.end(), 0);
  std::shuffle(scene.truth.begin(), scene.truth.end(), *rng);
  std::uniform_real_distribution<double> u(10.0, kWidth - 10.0), v(10.0, kHeight - 10.0),
      depth(2.0, 10.0), angle(0.0, 2 * M_PI);
  std::uniform_int_distribution<int> byte(0, 255), bit(0, 511), sign(0, 1);
  for (int k = 0; k < n; ++k) {
    Eigen::Vector3d X, X2;
    do {
      const Eigen::Vector2d x((u(*rng) - 320.0) / kFocal, (v(*rng) - 240.0) / kFocal);
      X = Eigen::Vector3d(x.x(), x.y(), 1.0) * depth(*rng);
      X2 = scene.R * X + scene.t;
    } while (X2.z() <= 0.5 || std::abs(kFocal * X2.x() / X2.z()) > 310.0 ||
             std::abs(kFocal * X2.y() / X2.z()) > 230.0);
    const int c = scene.truth[k];
    const Eigen::Vector2d x1 = X.head<2>() / X.z(), x2 = X2.head<2>() / X2.z();
    scene.previous_undistorted.undistorted_measurements.col(k) = x1;
    scene.current_undistorted.undistorted_measurements.col(c) = x2;
    scene.previous.measurements.col(k) = kFocal * x1 + Eigen::Vector2d(320.0, 240.0);
    scene.current.measurements.col(c) = kFocal * x2 + Eigen::Vector2d(320.0, 240.0);
    scene.previous.orientations[k] = scene.current.orientations[c] = angle(*rng);
    scene.previous.laplacian_minima[k] = scene.current.laplacian_minima[c] = sign(*rng);
    uint8_t* a = scene.previous.descriptors.GetDescriptor(k);
    uint8_t* b = scene.current.descriptors.GetDescriptor(c);
    for (int i = 0; i < engine_data::kLIFTDescriptorBytes; ++i) a[i] = byte(*rng);
    std::copy(a, a + engine_data::kLIFTDescriptorBytes, b);
    for (int f = 0; f < bit_flips; ++f) {
      const int which = bit(*rng);
      b[which / 8] ^= static_cast<uint8_t>(1u << (which % 8));
    }
  }
  return scene;
}

}  // namespace matching_testing

#endif  // PERCEPTION_IMAGE_PROCESSING_FEATURE_PROCESSING_TESTING_MATCHING_SCENE_H_
