#ifndef TESTING_SYNTHETIC_WORLD_H_
#define TESTING_SYNTHETIC_WORLD_H_

// The synthetic world: a room (floor, ceiling, four walls and a few boxes) or a hall (a floor,
// four walls and pillars, 20-100 m from where the walk goes, open to a black sky). Every surface
// is an axis-aligned rectangle with a texture evaluated at the hit point from integer hashes of
// (seed, surface, cell), so any ray sees texture and the picture needs no stored image.
//
//   replay::SyntheticWorld world(seed);                        // the room
//   replay::SyntheticWorld hall(seed, replay::WorldPreset::kHall);
//   replay::RayHit hit = world.CastRay(G_origin, G_direction);
//   double intensity = world.Intensity(hit);   // 0..255
//
// Marker discs (dark, inside a white ring) sit on the walls at known centres, for checks of
// projection against the rendered images.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace replay {

enum class WorldPreset {
  kRoom,  // 8 x 6 x 3 m, centred on the origin in x and y
  kHall,  // 140 x 90 m, walls 12 m high, pillars at least 35 m from the centre
};

// "room", "hall".
const char* WorldPresetName(WorldPreset world);
bool ParseWorldPreset(const std::string& name, WorldPreset* world);

// One textured face: the points whose coordinate `axis` equals `offset`, within the bounds of
// the two other coordinates, seen from the side of `normal_sign`.
struct Surface {
  int id = 0;
  int axis = 0;
  double offset = 0.0;
  int normal_sign = 1;
  double min[2] = {0, 0};  // bounds of the other two coordinates, in increasing axis order
  double max[2] = {0, 0};
  double texture_scale = 1.0;  // the texture's cells and features are this many times larger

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

  explicit SyntheticWorld(uint64_t seed, WorldPreset world = WorldPreset::kRoom);

  // Nearest surface hit along origin + s * direction, s > 0; `direction` need not be unit.
  RayHit CastRay(const Eigen::Vector3d& G_origin, const Eigen::Vector3d& G_direction) const;
  // Grey level in [0, 255] at a hit.
  double Intensity(const RayHit& hit) const;

  const std::vector<Surface>& surfaces() const { return surfaces_; }
  const std::vector<Marker, Eigen::aligned_allocator<Marker>>& markers() const { return markers_; }

 private:
  void AddBox(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, bool with_top = true,
              double texture_scale = 1.0);
  // The six faces of the box lo-hi looking inwards (the top left out when open above).
  void AddInwardFaces(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, bool open_above,
                      double wall_scale, double floor_scale);
  void BuildRoom();
  void BuildHall();

  // A pillar's faces, after the other surfaces: a ray that misses its box skips them.
  struct Pillar {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Eigen::Vector3d lo, hi;
    int first_surface = 0;
  };
  // Whether the ray can meet the surface nearer than `best_s`, and where.
  bool Meets(const Surface& surface, const Eigen::Vector3d& G_origin, const Eigen::Vector3d& d,
             double best_s, double* s, Eigen::Vector3d* p) const;

  uint64_t seed_;
  std::vector<Surface> surfaces_;
  std::vector<Marker, Eigen::aligned_allocator<Marker>> markers_;
  std::vector<std::vector<int>> markers_by_surface_;
  std::vector<uint64_t> noise_keys_;  // per surface and octave
  std::vector<Pillar, Eigen::aligned_allocator<Pillar>> pillars_;
  int open_surfaces_ = 0;  // the surfaces before the pillars' (all, without pillars)
};

}  // namespace replay

#endif  // TESTING_SYNTHETIC_WORLD_H_
