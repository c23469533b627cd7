/*
 * Builds a one-trajectory synthetic map in a fixed order: save the exact landmark points, add
 * optional IMU and pixel noise, triangulate the landmarks afresh from the resulting keypoints, and
 * perturb the estimate last. The truth runs beside the map in keyframe order, and the error
 * measurement compares entry k of the one with keyframe k of the other. Both noise generators and
 * the perturbation take their seeds from the one seed in the options.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/triangulate_point_landmarks.h"
#include "testing/synthetic/generator.h"

namespace visual_inertial_optimization {
namespace viwls_testing {

namespace {

// An empty list counts as zero, because max_element would return end() there.
double Max(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

// White noise and bias walk of the phone preset on every sample; a sample shared by two
// constraints (their common end time) gets the same values in both. The keyframes' biases and
// the truth follow the walk.
void AddImuNoise(uint32_t seed, ViwlsTestMap* world) {
  const replay::NoiseParameters noise = replay::NoiseOf(replay::NoisePreset::kPhone);
  map_structure::map_testing::SyntheticMap& built = world->built;
  *built.imu->mutable_noise_terms() =
      Eigen::Vector4d(noise.gyro_noise, noise.gyro_walk, noise.accel_noise, noise.accel_walk);
  const double dt = 1.0 / 200.0;
  const double t0 = built.keyframes.front()->timestamp;
  const double t1 = built.keyframes.back()->timestamp;
  // Grid points from the first to the last keyframe, both ends included: a span of 1.9 s at 200 Hz
  // gives 380 steps and n = 381.
  const int n = static_cast<int>(std::lround((t1 - t0) / dt)) + 1;
  std::mt19937 random(seed);
  std::normal_distribution<double> normal;
  auto vector = [&](double sigma) -> Eigen::Vector3d {
    return Eigen::Vector3d(normal(random), normal(random), normal(random)) * sigma;
  };
  std::vector<Eigen::Vector3d> gyro(n), accel(n), gyro_bias(n), accel_bias(n);
  Eigen::Vector3d bg = Eigen::Vector3d::Zero(), ba = Eigen::Vector3d::Zero();
  for (int i = 0; i < n; ++i) {
    // No step at i = 0, so the first keyframe keeps the bias it was built with.
    if (i > 0) {
      bg += vector(noise.gyro_walk * std::sqrt(dt));
      ba += vector(noise.accel_walk * std::sqrt(dt));
    }
    gyro_bias[i] = bg;
    accel_bias[i] = ba;
    // The white-noise density is divided by sqrt(dt) to get a sample's sigma, while the walk above
    // multiplies by it: with dt = 0.005 the factors are about 14.1 and 0.071.
    gyro[i] = bg + vector(noise.gyro_noise / std::sqrt(dt));
    accel[i] = ba + vector(noise.accel_noise / std::sqrt(dt));
  }
  // Rounding matters: (t - t0) / dt can come out just below a whole number, and truncation would
  // then pick the previous sample.
  auto index = [&](double t) { return static_cast<int>(std::lround((t - t0) / dt)); };
  for (size_t k = 0; k < built.keyframes.size(); ++k) {
    map_structure::Keyframe& keyframe = *built.keyframes[k];
    for (auto& sample : keyframe.imu_constraint.imu_measurements) {
      const int i = index(sample.timestamp);
      sample.gyro.measurement += gyro[i];
      sample.accel.measurement += accel[i];
    }
    const int i = index(keyframe.timestamp);
    keyframe.bw_v_ba.head<3>() += gyro_bias[i];
    keyframe.bw_v_ba.tail<3>() += accel_bias[i];
    world->truth[k].bw_v_ba = keyframe.bw_v_ba;
  }
}

void AddPixelNoise(double sigma, uint32_t seed, ViwlsTestMap* world) {
  // The offset gives this generator a different stream from the IMU noise drawn with the same
  // seed.
  std::mt19937 random(seed + 1000);
  std::normal_distribution<double> normal(0.0, sigma);
  for (const auto& keyframe : world->built.keyframes) {
    for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
      std::vector<Eigen::Vector2d> shifts(keyframe->GetVisualConstraints(c).Size());
      for (Eigen::Vector2d& shift : shifts) shift = Eigen::Vector2d(normal(random), normal(random));
      ShiftKeypoints(keyframe.Get(), c, shifts);
    }
  }
}

}  // namespace

void ShiftKeypoints(map_structure::Keyframe* keyframe, size_t camera_index,
                    const std::vector<Eigen::Vector2d>& shifts) {
  const map_structure::VisualConstraints& table = keyframe->GetVisualConstraints(camera_index);
  map_structure::KeypointVector keypoints = table.keypoints();
  for (size_t i = 0; i < shifts.size(); ++i) keypoints[i].head<2>() += shifts[i].cast<float>();
  // The new table is complete before the assignment replaces the one that `table` refers to; the
  // landmark links and feature ids carry over.
  keyframe->GetVisualConstraints(camera_index) = map_structure::VisualConstraints(
      std::move(keypoints), table.descriptors(), table.feature_ids(), table.point_landmarks(),
      table.sigma_weights());
}

PipelineWorld BuildPipelineWorld(const PipelineWorldOptions& options) {
  ViwlsTestMapOptions map_options;
  map_options.num_trajectories = 1;
  map_options.keyframes_per_trajectory = options.keyframes;
  map_options.keyframe_interval = options.keyframe_interval;
  map_options.num_points = options.points;
  PipelineWorld out{BuildViwlsTestMap(map_options)};
  map_structure::Map* map = out.map();
  for (const auto& landmark : map->point_landmarks()) {
    out.true_points[landmark.GetId()] = landmark->G_point;
  }
  if (options.imu_noise) AddImuNoise(options.seed, &out.world);
  if (options.pixel_sigma > 0.0) AddPixelNoise(options.pixel_sigma, options.seed, &out.world);
  // Landmarks from the back end's own triangulation, at the true poses.
  for (const auto& landmark : map->point_landmarks()) landmark->is_valid = false;
  MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
  config.min_landmark_observations = options.min_observations;
  // Every landmark is invalid by now, so passing false still triangulates each one with enough
  // observations. The empty tables leave undistortion to the cameras, and 10.0 is the reprojection
  // limit in pixels.
  TriangulateLandmarks(config, CreateDebugOptionsFromFlags(), /*retriangulate_valid=*/false, {},
                       {}, nullptr, map, 10.0);
  if (options.perturb) Perturb(kEuclidean, map, options.seed);
  return out;
}

double StateErrors::MaxPosition() const { return Max(position); }
double StateErrors::MaxAngle() const { return Max(angle); }
double StateErrors::MaxVelocity() const { return Max(velocity); }

StateErrors MeasureStateErrors(const ViwlsTestMap& world) {
  StateErrors errors;
  for (size_t k = 0; k < world.built.keyframes.size(); ++k) {
    const map_structure::Keyframe& keyframe = *world.built.keyframes[k];
    const ViwlsTestMap::Truth& truth = world.truth[k];
    errors.position.push_back((keyframe.G_T_I.translation() - truth.G_p_I).norm());
    // q and -q are the same rotation, hence abs; min keeps rounding from pushing acos out of its
    // domain. A dot of 0.99985 gives an angle of about 2 degrees.
    const double dot = std::min(1.0, std::abs(keyframe.G_T_I.quaternion().dot(truth.G_q_I)));
    errors.angle.push_back(2.0 * std::acos(dot) * 180.0 / M_PI);
    errors.velocity.push_back(
        (keyframe.bw_v_ba.segment<3>(3) - truth.bw_v_ba.segment<3>(3)).norm());
  }
  return errors;
}

// The deleter does nothing, so the map must outlive every copy of the handle.
std::shared_ptr<map_structure::Map> Unowned(map_structure::Map* map) {
  return std::shared_ptr<map_structure::Map>(map, [](map_structure::Map*) {});
}

CeresConfig PlainCeresConfig() {
  CeresConfig config;
  SetCeresOptionsFromFlags(&config.options);
  // Set after the flags are read, so it overrides their thread count.
  config.options.num_threads = 1;
  return config;
}

}  // namespace viwls_testing
}  // namespace visual_inertial_optimization
