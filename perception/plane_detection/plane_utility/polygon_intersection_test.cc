/*
 * Checks the clipped area against two other calculations and a table of edge cases. Random convex
 * hulls go through PolygonIntersectionArea, through Clipper's own area function and through
 * Boost.Geometry, then again with their vertex order reversed. Separate tests pin the truncation
 * to millimetres and the fatal null check.
 */
#include "perception/plane_detection/plane_utility/polygon_intersection.h"

#include <cmath>
#include <random>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <gtest/gtest.h>
#include <polyclipping/clipper.hpp>

namespace plane_utility {
namespace {

namespace bg = boost::geometry;
using BoostPoint = bg::model::d2::point_xy<double>;
using BoostPolygon = bg::model::polygon<BoostPoint, /*clockwise=*/false>;

BoostPolygon ToBoost(const Polygon& polygon) {
  BoostPolygon out;
  for (const Point& p : polygon) bg::append(out.outer(), BoostPoint(p.x(), p.y()));
  // Closes the ring and fixes its orientation, which Boost needs for a correct area.
  bg::correct(out);
  return out;
}

double Perimeter(const Polygon& polygon) {
  double sum = 0.0;
  for (size_t i = 0; i < polygon.size(); ++i) {
    sum += (polygon[(i + 1) % polygon.size()] - polygon[i]).norm();
  }
  return sum;
}

// Clipper's own area of its own solution, on paths truncated to millimetres.
double ClipperArea(const Polygon& a, const Polygon& b) {
  auto to_path = [](const Polygon& polygon) {
    ClipperLib::Path path;
    for (const Point& p : polygon) {
      // No saturation here, so the inputs must stay small; the random test reaches at most about
      // 3.5 m, or 3500 units.
      path.emplace_back(static_cast<int32_t>(p.x() * 1000), static_cast<int32_t>(p.y() * 1000));
    }
    return path;
  };
  ClipperLib::Clipper clipper;
  clipper.AddPath(to_path(a), ClipperLib::ptSubject, true);
  clipper.AddPath(to_path(b), ClipperLib::ptClip, true);
  ClipperLib::Paths solution;
  clipper.Execute(ClipperLib::ctIntersection, solution, ClipperLib::pftNonZero,
                  ClipperLib::pftNonZero);
  double area = 0.0;
  for (const auto& path : solution) area += ClipperLib::Area(path);
  return area * 1e-6;
}

TEST(PolygonIntersectionAreaTest, RandomConvexPairsInBothOrientations) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> coordinate(-2.0, 2.0);
  std::uniform_real_distribution<double> offset(-1.5, 1.5);
  int overlapping = 0;
  for (int trial = 0; trial < 200; ++trial) {
    Polygon points_a, points_b;
    const Point shift(offset(rng), offset(rng));
    for (int i = 0; i < 12; ++i) {
      points_a.emplace_back(coordinate(rng), coordinate(rng));
      points_b.push_back(Point(coordinate(rng), coordinate(rng)) + shift);
    }
    Polygon a, b;
    ConvexHull(points_a, &a);
    ConvexHull(points_b, &b);
    const Polygon a_cw(a.rbegin(), a.rend());
    const Polygon b_cw(b.rbegin(), b.rend());

    const double area = PolygonIntersectionArea(a, b);
    std::vector<BoostPolygon> boost_out;
    bg::intersection(ToBoost(a), ToBoost(b), boost_out);
    double boost_area = 0.0;
    for (const auto& p : boost_out) boost_area += bg::area(p);

    // Same grid and same clipper, so only floating-point rounding may differ.
    EXPECT_NEAR(area, ClipperArea(a, b), 1e-12) << trial;
    // Boost works on the untruncated points. Truncation moves a vertex by less than 1 mm per axis,
    // about 1.41 mm in all, so the area error grows with edge length, and the tolerance is 2e-3 m
    // per metre of perimeter. Perimeters of 10 m each allow 0.04 square metres.
    EXPECT_NEAR(area, boost_area, 2e-3 * (Perimeter(a) + Perimeter(b))) << trial;
    EXPECT_DOUBLE_EQ(area, PolygonIntersectionArea(a_cw, b)) << trial;
    EXPECT_DOUBLE_EQ(area, PolygonIntersectionArea(a, b_cw)) << trial;
    EXPECT_DOUBLE_EQ(area, PolygonIntersectionArea(a_cw, b_cw)) << trial;
    overlapping += area > 0.0;
  }
  // Disjoint pairs agree trivially at 0, so enough pairs must really overlap.
  EXPECT_GT(overlapping, 100);
}

TEST(PolygonIntersectionAreaTest, Table) {
  const Polygon unit = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const double nan = std::nan("");
  const struct {
    const char* name;
    Polygon a, b;
    double area;
  } kCases[] = {
      {"identical unit squares", unit, unit, 1.0},
      {"disjoint", unit, {{2, 0}, {3, 0}, {3, 1}, {2, 1}}, 0.0},
      {"touching along an edge", unit, {{1, 0}, {2, 0}, {2, 1}, {1, 1}}, 0.0},
      {"two vertices", unit, {{0, 0}, {1, 1}}, 0.0},
      {"empty", unit, {}, 0.0},
      {"a vertex that is not a number", unit, {{0, 0}, {nan, 0}, {1, 1}}, 0.0},
      {"beyond the integer range", unit, {{-1e12, -1e12}, {1e12, -1e12}, {1e12, 1e12}}, 0.5},
  };
  // The huge triangle saturates at the 32-bit limits, but its long edge still runs along y = x and
  // cuts the unit square in half, hence 0.5. The NaN case ends before clipping and leaves no
  // pieces to add.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.area, PolygonIntersectionArea(c.a, c.b), 1e-12);
  }
}

TEST(IntersectPolygonsTest, CoordinatesAreTruncatedToMillimetres) {
  // Encloses the square fully, so the output corners are the truncated input corners.
  const Polygon big = {{-5, -5}, {5, -5}, {5, 5}, {-5, 5}};
  for (double corner : {0.0019, -0.0019}) {
    SCOPED_TRACE(corner);
    const Polygon square = {
        {corner, corner}, {corner + 1, corner}, {corner + 1, corner + 1}, {corner, corner + 1}};
    std::vector<Polygon> out;
    IntersectPolygons(square, big, &out);
    ASSERT_EQ(out.size(), 1u);
    const double expected = corner > 0 ? 0.001 : -0.001;
    // The test does not rely on which vertex Clipper puts first, so all are searched. For -0.0019,
    // rounding down would give -0.002 instead of -0.001.
    bool found = false;
    for (const Point& p : out[0]) found |= p.x() == expected && p.y() == expected;
    EXPECT_TRUE(found);
  }
}

TEST(PolygonIntersectionDeathTest, NullOutput) {
  EXPECT_DEATH(IntersectPolygons({}, {}, nullptr), "'poly_out' Must be non NULL");
}

}  // namespace
}  // namespace plane_utility
