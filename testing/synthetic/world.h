#ifndef TESTING_SYNTHETIC_WORLD_H_
#define TESTING_SYNTHETIC_WORLD_H_

// The synthetic room: floor, ceiling, four walls and a few boxes, every surface an axis-aligned
// rectangle with a texture evaluated at the hit point from integer hashes of (seed, surface,
// cell), so any ray from inside the room sees texture and the picture needs no stored image.
//
//   replay::SyntheticWorld world(seed);
//   replay::RayHit hit = world.CastRay(G_origin, G_direction);
//   double intensity = world.Intensity(hit);   // 0..255
//
// Marker discs (dark, inside a white ring) sit on the walls at known centres, for checks of
// projection against the rendered images.

#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace replay {

// One textured face: the points whose coordinate `axis` equals `offset`, within the bounds of
// the two other coordinates, seen from the side of `normal_sign`.
struct Surface {
  int id = 0;
  int axis = 0;
  double offset = 0.0;
  int normal_sign = 1;
  double min[2] = {0, 0};  // bounds of the other two coordinates, in increasing axis order
  double max[2] = {0, 0};

  Eigen::Vector3d Normal() const {
    Eigen::Vector3d n = Eigen::Vector3d::Zero();
    n(axis) = normal_sign;
    return n;
  }
};

struct Marker {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Eigen::Vector3d G_center;
  int surface_id = 0;
  double radius = 0.0;
};

struct RayHit {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  bool hit = false;
  Eigen::Vector3d G_point = Eigen::Vector3d::Zero();
  int surface_id = -1;
  double distance = 0.0;  // along the (unit) direction
};

class SyntheticWorld {
 public:
  static constexpr double kMarkerRadius = 0.03;
  static constexpr double kMarkerRingRadius = 2.5 * kMarkerRadius;

  explicit SyntheticWorld(uint64_t seed);

  // Nearest surface hit along origin + s * direction, s > 0; `direction` need not be unit.
  RayHit CastRay(const Eigen::Vector3d& G_origin, const Eigen::Vector3d& G_direction) const;
  // Grey level in [0, 255] at a hit.
  double Intensity(const RayHit& hit) const;

  const std::vector<Surface>& surfaces() const { return surfaces_; }
  const std::vector<Marker, Eigen::aligned_allocator<Marker>>& markers() const { return markers_; }

 private:
  void AddBox(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi);

  uint64_t seed_;
  std::vector<Surface> surfaces_;
  std::vector<Marker, Eigen::aligned_allocator<Marker>> markers_;
  std::vector<std::vector<int>> markers_by_surface_;
  std::vector<uint64_t> noise_keys_;  // per surface and octave
};

}  // namespace replay

#endif  // TESTING_SYNTHETIC_WORLD_H_
