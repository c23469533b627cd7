/*
 * Clips two polygons with Clipper on an integer millimetre grid and sums the area they share.
 * IntersectPolygons converts both inputs with ToPath, runs the clip and scales each solution path
 * back to metres; PolygonIntersectionArea adds the SignedArea of those pieces.
 */
#include "perception/plane_detection/plane_utility/polygon_intersection.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <polyclipping/clipper.hpp>

#include "base/logging/logging.h"

namespace plane_utility {
namespace {

// Millimetres, truncated toward zero. Values beyond the 32-bit range saturate instead of
// overflowing the conversion.
ClipperLib::cInt ToMillimetres(double metres) {
  const double mm = std::trunc(metres * 1000.0);
  if (mm >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (mm <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(mm);
}

bool ToPath(const Polygon& polygon, ClipperLib::Path* path) {
  path->reserve(polygon.size());
  for (const Point& p : polygon) {
    // Must come before the conversion: NaN slips past both range comparisons there, and casting it
    // to an integer is undefined.
    if (!std::isfinite(p.x()) || !std::isfinite(p.y())) return false;
    path->emplace_back(ToMillimetres(p.x()), ToMillimetres(p.y()));
  }
  return true;
}

}  // namespace

double SignedArea(const Polygon& polygon) {
  const size_t n = polygon.size();
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const Point& a = polygon[i];
    // Wraps to the first vertex to close the ring; with no vertices the loop, and so the modulo by
    // zero, never runs. The unit square sums to 2 and gives 1.
    const Point& b = polygon[(i + 1) % n];
    sum += a.x() * b.y() - a.y() * b.x();
  }
  return 0.5 * sum;
}

void IntersectPolygons(const Polygon& a, const Polygon& b, std::vector<Polygon>* poly_out) {
  CHECK_NOTNULL(poly_out);
  ClipperLib::Path subject, clip;
  // Results are appended, so on this return whatever poly_out held stays as it was.
  if (!ToPath(a, &subject) || !ToPath(b, &clip)) return;
  ClipperLib::Clipper clipper;
  clipper.AddPath(subject, ClipperLib::ptSubject, true);
  clipper.AddPath(clip, ClipperLib::ptClip, true);
  ClipperLib::Paths solution;
  // Non-zero filling treats a clockwise winding like a counter-clockwise one, so input orientation
  // does not matter.
  clipper.Execute(ClipperLib::ctIntersection, solution, ClipperLib::pftNonZero,
                  ClipperLib::pftNonZero);
  for (const ClipperLib::Path& path : solution) {
    Polygon polygon;
    polygon.reserve(path.size());
    for (const ClipperLib::IntPoint& p : path) {
      polygon.emplace_back(static_cast<double>(p.X) * 0.001, static_cast<double>(p.Y) * 0.001);
    }
    poly_out->push_back(std::move(polygon));
  }
}

double PolygonIntersectionArea(const Polygon& a, const Polygon& b) {
  constexpr double kZero = 0.0;
  std::vector<Polygon> intersection;
  IntersectPolygons(a, b, &intersection);
  double area = 0.0;
  for (const Polygon& polygon : intersection) {
    if (polygon.empty()) continue;
    const double partial_area = SignedArea(polygon);
    // A negative piece would silently reduce the total, so it is fatal.
    CHECK(partial_area >= kZero);
    area += partial_area;
  }
  return area;
}

}  // namespace plane_utility
