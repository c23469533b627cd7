#include "perception/plane_detection/plane_utility/boundary_2d.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/logging/logging.h"

namespace plane_utility {
namespace {

Point Rotate90(const Point& d, int quarter_turns) {
  Point r = d;
  for (int i = 0; i < (quarter_turns & 3); ++i) r = Point(-r.y(), r.x());
  return r;
}

bool IsConvexCounterClockwise(const Polygon& polygon) {
  const size_t n = polygon.size();
  for (size_t i = 0; i < n; ++i) {
    if (!LeftTurn(polygon[i], polygon[(i + 1) % n], polygon[(i + 2) % n])) return false;
  }
  return true;
}

}  // namespace

bool LeftTurn(const Point& a, const Point& b, const Point& c) {
  return b.x() * c.y() + a.x() * b.y() + a.y() * c.x() - b.x() * a.y() - b.y() * c.x() -
             c.y() * a.x() >
         1e-8;
}

void ConvexHull(const Polygon& points, Polygon* convex_hull) {
  CHECK_NOTNULL(convex_hull);
  convex_hull->clear();
  convex_hull->reserve(points.size());
  if (points.size() < 3) return;

  size_t pivot = 0;
  for (size_t i = 1; i < points.size(); ++i) {
    if (points[i].y() < points[pivot].y()) pivot = i;
  }
  const Point& p0 = points[pivot];

  // Cosine of each point's direction from the pivot. A point on the pivot has no direction: it
  // is left out, as is anything not finite, so that the sort sees a total order.
  struct Entry {
    double key;
    double distance;
    size_t index;
  };
  std::vector<Entry> order;
  order.reserve(points.size());
  order.push_back({2.0, 0.0, pivot});
  for (size_t i = 0; i < points.size(); ++i) {
    if (i == pivot) continue;
    const double distance = (points[i] - p0).norm();
    const double key = (points[i].x() - p0.x()) / distance;
    if (!std::isfinite(key) || !std::isfinite(distance)) continue;
    order.push_back({key, distance, i});
  }
  // Largest key first; along one direction the nearer point first, so that the farther one
  // replaces it on the hull.
  std::sort(order.begin() + 1, order.end(), [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key > b.key;
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.index < b.index;
  });
  if (order.size() < 2) {
    convex_hull->push_back(p0);
    return;
  }

  Polygon& hull = *convex_hull;
  hull.push_back(points[order[0].index]);
  hull.push_back(points[order[1].index]);
  for (size_t k = 2; k < order.size(); ++k) {
    const Point& p = points[order[k].index];
    while (true) {
      const size_t n = hull.size();
      if (LeftTurn(hull[n - 2], hull[n - 1], p)) {
        hull.push_back(p);
        break;
      }
      if (n < 3) {
        // p and the last point lie on (nearly) one ray from the pivot. Rounding can sort the
        // farther one first; it is the one on the hull.
        if ((p - hull[0]).squaredNorm() > (hull[1] - hull[0]).squaredNorm()) hull[1] = p;
        break;
      }
      hull.pop_back();
    }
  }
  const size_t n = hull.size();
  if (!LeftTurn(hull[n - 2], hull[n - 1], hull[0])) hull.pop_back();
  // Rounding can make the pivot the lowest of points along a straight edge; it is not a corner
  // then.
  if (hull.size() >= 3 && !LeftTurn(hull.back(), hull[0], hull[1])) hull.erase(hull.begin());
}

void EnsureConvex(Polygon* points) {
  CHECK(points);
  if (points->size() < 3) return;
  if (IsConvexCounterClockwise(*points)) return;
  const Polygon copy = *points;
  ConvexHull(copy, points);
}

void MinimumAreaRectangle(const Polygon& polygon, bool is_convex, Rectangle* rectangle) {
  CHECK_NOTNULL(rectangle);
  rectangle->fill(0.0);
  if (polygon.size() < 3) return;
  Polygon hull;
  if (is_convex) {
    if (!IsConvexCounterClockwise(polygon)) return;
    hull = polygon;
  } else {
    ConvexHull(polygon, &hull);
  }
  const size_t n = hull.size();
  if (n < 3) return;

  std::vector<Point, Eigen::aligned_allocator<Point>> edges(n);
  for (size_t i = 0; i < n; ++i) edges[i] = (hull[(i + 1) % n] - hull[i]).normalized();

  size_t caliper[4] = {0, 0, 0, 0};  // smallest y, largest x, largest y, smallest x
  for (size_t i = 1; i < n; ++i) {
    if (hull[i].y() < hull[caliper[0]].y()) caliper[0] = i;
    if (hull[i].x() > hull[caliper[1]].x()) caliper[1] = i;
    if (hull[i].y() > hull[caliper[2]].y()) caliper[2] = i;
    if (hull[i].x() < hull[caliper[3]].x()) caliper[3] = i;
  }

  Point d(1.0, 0.0);
  double best_area = std::numeric_limits<double>::max();
  double best_width = 0.0, best_height = 0.0;
  Point best_d = d, best_v3 = hull[caliper[3]], best_v0 = hull[caliper[0]];
  for (size_t step = 0; step < n; ++step) {
    int winner = 0;
    double best_score = -std::numeric_limits<double>::infinity();
    for (int k = 0; k < 4; ++k) {
      const double score = edges[caliper[k]].dot(Rotate90(d, k));
      if (score > best_score) {
        best_score = score;
        winner = k;
      }
    }
    d = Rotate90(edges[caliper[winner]], 4 - winner);
    caliper[winner] = (caliper[winner] + 1) % n;

    const double width = (hull[caliper[1]] - hull[caliper[3]]).dot(d);
    const Point up = hull[caliper[2]] - hull[caliper[0]];
    const double height = d.x() * up.y() - d.y() * up.x();
    if (width * height < best_area) {
      best_area = width * height;
      best_width = width;
      best_height = height;
      best_d = d;
      best_v3 = hull[caliper[3]];
      best_v0 = hull[caliper[0]];
    }
  }

  const double angle = std::atan2(best_d.y(), best_d.x());
  const Point d_perp(-best_d.y(), best_d.x());
  const double c1 = best_width / 2.0 + best_d.dot(best_v3);
  const double c2 = best_height / 2.0 + d_perp.dot(best_v0);
  (*rectangle)[0] = std::cos(angle) * c1 - std::sin(angle) * c2;
  (*rectangle)[1] = std::sin(angle) * c1 + std::cos(angle) * c2;
  (*rectangle)[2] = best_width;
  (*rectangle)[3] = best_height;
  (*rectangle)[4] = angle;
}

}  // namespace plane_utility
