/*
 * Builds a scene of axis-aligned rectangles and answers two queries on it: where a ray first hits,
 * and how bright the surface is there. The constructor fills the surface list, then the noise keys
 * and marker lists, which are looked up by surface id, so an id must equal the surface's place in
 * the list. Intensity takes the hit that CastRay returns and computes the texture from hashes of
 * seed, surface and position; no image is stored, and equal seeds give equal pictures.
 */
#include "testing/synthetic/world.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "testing/synthetic/random.h"

namespace replay {
namespace {

// The two coordinates of a surface's plane, in increasing axis order.
inline void PlaneCoordinates(int axis, const Eigen::Vector3d& p, double* a, double* b) {
  *a = p((axis + 1) % 3 < (axis + 2) % 3 ? (axis + 1) % 3 : (axis + 2) % 3);
  *b = p((axis + 1) % 3 < (axis + 2) % 3 ? (axis + 2) % 3 : (axis + 1) % 3);
}

// Smoothstep with zero slope at 0 and 1, so the noise shows no creases along cell borders.
inline double Fade(double f) { return f * f * (3.0 - 2.0 * f); }

// Lattice value of a cell corner: one mix of the octave's key with both indices.
inline double Lattice(uint64_t key, int64_t ix, int64_t iy) {
  // Unsigned arithmetic lets negative indices and overflowing products wrap in a defined way.
  return UnitFromBits(Mix64(key ^ (static_cast<uint64_t>(ix) * 0x9e3779b97f4a7c15ULL) ^
                            (static_cast<uint64_t>(iy) * 0xc2b2ae3d27d4eb4fULL)));
}

// Blends the four corner values of the cell around (x, y), so the result stays within [0, 1].
// Floor, unlike truncation, keeps cells equal across zero: x = -0.3 lies in cell -1 at fraction
// 0.7.
double ValueNoise(uint64_t key, double x, double y) {
  const double fx = std::floor(x), fy = std::floor(y);
  const int64_t ix = static_cast<int64_t>(fx), iy = static_cast<int64_t>(fy);
  const double tx = Fade(x - fx), ty = Fade(y - fy);
  const double v00 = Lattice(key, ix, iy);
  const double v10 = Lattice(key, ix + 1, iy);
  const double v01 = Lattice(key, ix, iy + 1);
  const double v11 = Lattice(key, ix + 1, iy + 1);
  return (v00 * (1 - tx) + v10 * tx) * (1 - ty) + (v01 * (1 - tx) + v11 * tx) * ty;
}

constexpr double kBlobCell = 0.25;
// Keeps blob hashes apart from the noise keys, whose third input is 0 to 4.
constexpr int kBlobSalt = 1000;

}  // namespace

const char* WorldPresetName(WorldPreset world) {
  return world == WorldPreset::kHall ? "hall" : "room";
}

// On an unknown name `world` is left untouched.
bool ParseWorldPreset(const std::string& name, WorldPreset* world) {
  for (WorldPreset w : {WorldPreset::kRoom, WorldPreset::kHall}) {
    if (name == WorldPresetName(w)) {
      *world = w;
      return true;
    }
  }
  return false;
}

SyntheticWorld::SyntheticWorld(uint64_t seed, WorldPreset world) : seed_(seed) {
  if (world == WorldPreset::kHall) {
    BuildHall();
  } else {
    BuildRoom();
  }
}

void SyntheticWorld::AddInwardFaces(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi,
                                    bool open_above, double wall_scale, double floor_scale) {
  // The faces of a box seen from inside.
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = 0; side < 2; ++side) {
      if (open_above && axis == 2 && side == 1) continue;
      Surface s;
      s.id = static_cast<int>(surfaces_.size());
      s.axis = axis;
      s.offset = side == 0 ? lo(axis) : hi(axis);
      s.normal_sign = side == 0 ? 1 : -1;
      s.texture_scale = axis == 2 ? floor_scale : wall_scale;
      // Bounds are stored in increasing axis order, the order in which PlaneCoordinates returns a
      // and b.
      int k = 0;
      for (int other = 0; other < 3; ++other) {
        if (other == axis) continue;
        s.min[k] = lo(other);
        s.max[k] = hi(other);
        ++k;
      }
      surfaces_.push_back(s);
    }
  }
}

void SyntheticWorld::BuildHall() {
  // Features of the room's size would be a pixel or less at 20-100 m: the walls' texture is 12
  // times larger, the pillars' 6 times, the floor's (seen from a few metres on) 3 times.
  const Eigen::Vector3d lo(-70.0, -45.0, 0.0), hi(70.0, 45.0, 12.0);
  AddInwardFaces(lo, hi, /*open_above=*/true, /*wall_scale=*/12.0, /*floor_scale=*/3.0);
  // Surfaces added from here on belong to pillars, and CastRay reaches them only through pillars_.
  open_surfaces_ = static_cast<int>(surfaces_.size());
  // 1.2 m square, every 18 m, none nearer the centre than 35 m.
  for (double x = -63.0; x <= 63.0; x += 18.0) {
    for (double y = -36.0; y <= 36.0; y += 18.0) {
      // For example (27, 18) is 32.4 m out and is skipped, while (9, 36) at 37.1 m gets a pillar.
      if (std::hypot(x, y) < 35.0) continue;
      Pillar pillar;
      pillar.lo = Eigen::Vector3d(x - 0.6, y - 0.6, 0.0);
      pillar.hi = Eigen::Vector3d(x + 0.6, y + 0.6, hi.z());
      // Taken before AddBox appends the faces. CastRay reads exactly four from here, hence no top.
      pillar.first_surface = static_cast<int>(surfaces_.size());
      AddBox(pillar.lo, pillar.hi, /*with_top=*/false, 6.0);
      pillars_.push_back(pillar);
    }
  }
  // Five keys per surface in id order: octave o of surface id sits at id * 5 + o, where Intensity
  // looks it up.
  for (const Surface& s : surfaces_) {
    for (int o = 0; o < 5; ++o) noise_keys_.push_back(Hash(seed_, s.id, o));
  }
  markers_by_surface_.resize(surfaces_.size());
}

void SyntheticWorld::BuildRoom() {
  const Eigen::Vector3d lo(-4.0, -3.0, 0.0), hi(4.0, 3.0, 3.0);
  AddInwardFaces(lo, hi, /*open_above=*/false, 1.0, 1.0);
  AddBox(Eigen::Vector3d(2.6, -2.4, 0.0), Eigen::Vector3d(3.4, -1.4, 0.8));
  AddBox(Eigen::Vector3d(-3.5, 1.2, 0.0), Eigen::Vector3d(-2.7, 2.2, 0.6));
  AddBox(Eigen::Vector3d(0.8, 2.2, 0.0), Eigen::Vector3d(1.6, 2.9, 1.0));
  // The room has no pillars, so every surface is tested for each ray.
  open_surfaces_ = static_cast<int>(surfaces_.size());

  for (const Surface& s : surfaces_) {
    for (int o = 0; o < 5; ++o) noise_keys_.push_back(Hash(seed_, s.id, o));
  }

  // Markers on the four walls, above the boxes, every metre.
  markers_by_surface_.resize(surfaces_.size());
  // Relies on AddInwardFaces having run first and on its axis order, which puts the walls at 0 to
  // 3.
  for (int wall = 0; wall < 4; ++wall) {
    const Surface& s = surfaces_[wall];  // x walls are 0 and 1, y walls 2 and 3
    const int along = s.axis == 0 ? 1 : 0;
    for (double h : {1.1, 1.7, 2.3}) {
      // Gives six markers a row on the x walls (-2.5 to 2.5) and eight on the y walls (-3.5 to
      // 3.5).
      for (double u = lo(along) + 0.5; u < hi(along); u += 1.0) {
        Marker m;
        m.G_center(s.axis) = s.offset;
        m.G_center(along) = u;
        m.G_center(2) = h;
        m.surface_id = s.id;
        m.radius = kMarkerRadius;
        markers_by_surface_[s.id].push_back(static_cast<int>(markers_.size()));
        markers_.push_back(m);
      }
    }
  }
}

void SyntheticWorld::AddBox(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, bool with_top,
                            double texture_scale) {
  for (int axis = 0; axis < 3; ++axis) {
    for (int side = 0; side < 2; ++side) {
      if (axis == 2 && side == 0) continue;  // the bottom rests on the floor
      if (axis == 2 && !with_top) continue;
      Surface s;
      s.texture_scale = texture_scale;
      s.id = static_cast<int>(surfaces_.size());
      s.axis = axis;
      s.offset = side == 0 ? lo(axis) : hi(axis);
      s.normal_sign = side == 0 ? -1 : 1;  // box faces look outwards
      int k = 0;
      for (int other = 0; other < 3; ++other) {
        if (other == axis) continue;
        s.min[k] = lo(other);
        s.max[k] = hi(other);
        ++k;
      }
      surfaces_.push_back(s);
    }
  }
}

RayHit SyntheticWorld::CastRay(const Eigen::Vector3d& G_origin,
                               const Eigen::Vector3d& G_direction) const {
  RayHit best;
  const double norm = G_direction.norm();
  // Written as a negation so that a NaN length is turned away along with a zero one.
  if (!(norm > 0.0)) return best;
  const Eigen::Vector3d d = G_direction / norm;
  double best_s = std::numeric_limits<double>::infinity();
  auto consider = [&](const Surface& surface) {
    double s;
    Eigen::Vector3d p;
    if (!Meets(surface, G_origin, d, best_s, &s, &p)) return;
    best_s = s;
    best.hit = true;
    best.G_point = p;
    // Puts the point exactly on the plane, removing the rounding error of origin + s * d.
    best.G_point(surface.axis) = surface.offset;
    best.surface_id = surface.id;
    best.distance = s;
  };
  for (int i = 0; i < open_surfaces_; ++i) consider(surfaces_[i]);
  for (const Pillar& pillar : pillars_) {
    // The ray's stretch inside the pillar's box, in x and y (the height the faces check).
    double enter = 0.0, leave = best_s;
    // Each axis narrows [enter, leave]. From the origin along +x, the pillar at (45, 0) gives 44.4
    // to 45.6. As leave starts at the nearest hit so far, pillars beyond it drop out too.
    for (int axis = 0; axis < 2; ++axis) {
      // Dividing by zero is avoided: the ray keeps this coordinate throughout, so it is either
      // between the sides or misses. A leave of -1 is below any enter.
      if (d(axis) == 0.0) {
        if (G_origin(axis) < pillar.lo(axis) || G_origin(axis) > pillar.hi(axis)) leave = -1.0;
        continue;
      }
      double s0 = (pillar.lo(axis) - G_origin(axis)) / d(axis);
      double s1 = (pillar.hi(axis) - G_origin(axis)) / d(axis);
      if (s0 > s1) std::swap(s0, s1);
      enter = std::max(enter, s0);
      leave = std::min(leave, s1);
    }
    if (enter > leave) continue;
    for (int i = pillar.first_surface; i < pillar.first_surface + 4; ++i) consider(surfaces_[i]);
  }
  return best;
}

bool SyntheticWorld::Meets(const Surface& surface, const Eigen::Vector3d& G_origin,
                           const Eigen::Vector3d& d, double best_s, double* s,
                           Eigen::Vector3d* p) const {
  const double dn = d(surface.axis) * surface.normal_sign;
  if (dn >= 0.0) return false;  // parallel, or seen from behind
  *s = (surface.offset - G_origin(surface.axis)) / d(surface.axis);
  // The small threshold keeps a ray that starts on a surface from hitting it again. At equal
  // distances the surface tested first wins.
  if (!(*s > 1e-9) || *s >= best_s) return false;
  *p = G_origin + *s * d;
  double a, b;
  PlaneCoordinates(surface.axis, *p, &a, &b);
  return !(a < surface.min[0] || a > surface.max[0] || b < surface.min[1] || b > surface.max[1]);
}

// Markers cover blobs, and blobs cover the noise; a miss is black.
double SyntheticWorld::Intensity(const RayHit& hit) const {
  if (!hit.hit) return 0.0;
  const Surface& surface = surfaces_[hit.surface_id];
  if (hit.surface_id < static_cast<int>(markers_by_surface_.size())) {
    for (int index : markers_by_surface_[hit.surface_id]) {
      const Marker& m = markers_[index];
      const double r2 = (hit.G_point - m.G_center).squaredNorm();
      // Both points lie in the surface's plane, so this is the distance within it. The disc is
      // dark, the ring around it light.
      if (r2 > kMarkerRingRadius * kMarkerRingRadius) continue;
      return r2 <= m.radius * m.radius ? 15.0 : 240.0;
    }
  }
  double a, b;
  PlaneCoordinates(surface.axis, hit.G_point, &a, &b);
  // Dividing the coordinates enlarges the pattern: at scale 12 a blob cell spans 3 m instead of
  // 0.25 m.
  if (surface.texture_scale != 1.0) {
    a /= surface.texture_scale;
    b /= surface.texture_scale;
  }

  // High-contrast blobs, discs and squares, one at most per cell, inside the cell.
  const double ca = std::floor(a / kBlobCell), cb = std::floor(b / kBlobCell);
  const int64_t ia = static_cast<int64_t>(ca), ib = static_cast<int64_t>(cb);
  const uint64_t h = Hash(seed_, surface.id, kBlobSalt, ia, ib);
  if (UnitFromBits(h) < 0.55) {
    const double u1 = HashUnit(h, 1), u2 = HashUnit(h, 2), u3 = HashUnit(h, 3);
    // The centre stays 0.2 of a cell from the borders and the radius is at most 0.18, so a blob
    // never crosses into a neighbour and one cell's lookup is enough.
    const double centre_a = (ca + 0.2 + 0.6 * u1) * kBlobCell;
    const double centre_b = (cb + 0.2 + 0.6 * u2) * kBlobCell;
    const double radius = (0.08 + 0.1 * u3) * kBlobCell;
    const double da = a - centre_a, db = b - centre_b;
    // Bits 3 and 4 are among the low 11 that UnitFromBits drops, so shape and shade do not depend
    // on the 0.55 test.
    const bool square = (h >> 3) & 1;
    const bool inside = square ? std::max(std::abs(da), std::abs(db)) <= radius
                               : da * da + db * db <= radius * radius;
    if (inside) return (h >> 4) & 1 ? 230.0 : 25.0;
  }

  // Cell sizes halve from octave to octave. The weights sum to 1, which keeps the noise in [0, 1]
  // and the result between 50 and 210, inside the blobs' 25 and 230.
  static constexpr double kScale[5] = {0.6, 0.3, 0.15, 0.075, 0.0375};
  static constexpr double kWeight[5] = {0.35, 0.25, 0.2, 0.12, 0.08};
  double noise = 0.0;
  for (int o = 0; o < 5; ++o) {
    noise += kWeight[o] * ValueNoise(noise_keys_[surface.id * 5 + o], a / kScale[o], b / kScale[o]);
  }
  return 50.0 + 160.0 * noise;
}

}  // namespace replay
