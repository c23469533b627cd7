#ifndef BENCH_CAMERA_POINTS_H_
#define BENCH_CAMERA_POINTS_H_

// Reproducible camera-frame points for the projection benchmarks: depths in [1, 6] m, x/z and
// y/z uniform in [-half_extent, half_extent].

#include <random>
#include <vector>

#include <Eigen/Core>

inline std::vector<Eigen::Vector3d> RandomCameraPoints(int count, double half_extent) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-half_extent, half_extent), z(1.0, 6.0);
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < count; ++i) {
    const double depth = z(rng);
    points.emplace_back(u(rng) * depth, u(rng) * depth, depth);
  }
  return points;
}

#endif  // BENCH_CAMERA_POINTS_H_
