/*
 * Checks the convex hull, the convexity repair, the minimum-area rectangle and the signed area on
 * small tables with known answers and on random point sets. The random hulls are compared with
 * Boost.Geometry, the rectangles with properties that must hold for their input. Hulls feed the
 * rectangle test, so a hull error can show up there too. The generators have fixed seeds, and the
 * trial number in a failure message tells which round broke.
 */
#include "perception/plane_detection/plane_utility/boundary_2d.h"

#include <cmath>
#include <random>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#include <gtest/gtest.h>

#include "perception/plane_detection/plane_utility/polygon_intersection.h"

namespace plane_utility {
namespace {

namespace bg = boost::geometry;
using BoostPoint = bg::model::d2::point_xy<double>;
using BoostPolygon = bg::model::polygon<BoostPoint>;

// Rotates counter-clockwise about the origin. Vertex order and orientation are kept, so a
// counter-clockwise polygon stays one.
Polygon Turned(const Polygon& polygon, double angle) {
  Eigen::Matrix2d R;
  R << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
  Polygon out;
  for (const Point& p : polygon) out.push_back(R * p);
  return out;
}

// Compares vertex by vertex, so the same polygon started at another corner fails. The size
// assertion leaves only this helper, before an index can run past the shorter polygon.
void ExpectPolygonEq(const Polygon& expected, const Polygon& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(expected[i].x(), actual[i].x(), 1e-12) << i;
    EXPECT_NEAR(expected[i].y(), actual[i].y(), 1e-12) << i;
  }
}

TEST(ConvexHullTest, Table) {
  // In the collinear case (2, 2) replaces (1, 1) as the farther point on the ray; the closing
  // check then finds no turn back to (0, 0) and drops it too, leaving the pivot alone.
  const struct {
    const char* name;
    Polygon points;
    Polygon hull;
  } kCases[] = {
      {"square with an inner point", {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {1, 1}},
       {{0, 0}, {2, 0}, {2, 2}, {0, 2}}},
      {"clockwise square", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
      {"collinear gives one point", {{0, 0}, {1, 1}, {2, 2}}, {{0, 0}}},
      {"two points give nothing", {{0, 0}, {1, 1}}, {}},
      {"points on the pivot take no part",
       {{0, 0}, {0, 0}, {1, 0}, {0, 0}, {1, 1}, {0, 1}, {0, 0}},
       {{0, 0}, {1, 0}, {1, 1}, {0, 1}}},
      {"points on one ray from the pivot keep the farthest",
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 3}, {0, 3}, {0, 1}},
       {{0, 0}, {3, 0}, {3, 3}, {0, 3}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Polygon hull = {{9, 9}};  // cleared first
    ConvexHull(c.points, &hull);
    ExpectPolygonEq(c.hull, hull);
  }
}

TEST(ConvexHullTest, GridEdgesKeepTheirCornersDespiteRounding) {
  // Rounding after a turn and back makes the keys of points along the pivot's edge differ in
  // their last bits, in any order; the far corner must stay on the hull.
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> angle(-M_PI, M_PI);
  for (int trial = 0; trial < 200; ++trial) {
    const double a = angle(rng);
    Polygon grid;
    for (int i = 0; i <= 12; ++i) {
      for (int j = 0; j <= 8; ++j) grid.emplace_back(0.4 + 0.1 * i, 0.1 + 0.1 * j);
    }
    const Polygon round_trip = Turned(Turned(grid, a), -a);
    Polygon hull;
    // Even trials leave the bottom edge level, so rounding picks which of its points becomes the
    // pivot; odd trials tilt the grid by 30 degrees, which makes one corner clearly the lowest.
    ConvexHull(Turned(round_trip, trial % 2 ? M_PI / 6 : 0.0), &hull);
    ASSERT_EQ(hull.size(), 4u) << trial;
    EXPECT_NEAR(SignedArea(hull), 1.2 * 0.8, 1e-9) << trial;
  }
}

TEST(ConvexHullTest, PointsThatAreNotNumbersTakeNoPart) {
  const double nan = std::nan("");
  Polygon hull;
  // The pivot stays (0, 0), since a comparison with a nan y is false; the distance to either nan
  // point is nan, which leaves it out of the sort.
  ConvexHull({{0, 0}, {nan, 1}, {1, 0}, {1, 1}, {0, 1}, {2, nan}}, &hull);
  ExpectPolygonEq({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, hull);
}

TEST(ConvexHullTest, RandomSetsMatchBoostGeometry) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coordinate(-5.0, 5.0);
  for (int trial = 0; trial < 200; ++trial) {
    const int n = 3 + trial % 60;
    Polygon points;
    bg::model::multi_point<BoostPoint> boost_points;
    for (int i = 0; i < n; ++i) {
      points.emplace_back(coordinate(rng), coordinate(rng));
      bg::append(boost_points, BoostPoint(points.back().x(), points.back().y()));
    }
    Polygon hull;
    ConvexHull(points, &hull);
    BoostPolygon boost_hull;
    bg::convex_hull(boost_points, boost_hull);
    // Boost closes its ring: the first vertex comes again at the end.
    ASSERT_EQ(hull.size() + 1, boost_hull.outer().size()) << trial;
    // Boost's default ring is clockwise with positive area, while SignedArea is positive for
    // counter-clockwise, so the two agree in sign.
    EXPECT_NEAR(SignedArea(hull), bg::area(boost_hull), 1e-9) << trial;
    for (const Point& v : hull) {
      bool found = false;
      // Exact equality works because hull vertices are copies of input points, not computed ones.
      // The search ignores position, as the two rings run in opposite directions.
      for (const BoostPoint& b : boost_hull.outer()) found |= v.x() == b.x() && v.y() == b.y();
      EXPECT_TRUE(found) << trial;
    }
    // Counter-clockwise from the lowest point.
    for (const Point& p : points) EXPECT_LE(hull[0].y(), p.y());
    for (size_t i = 0; i < hull.size(); ++i) {
      EXPECT_TRUE(LeftTurn(hull[i], hull[(i + 1) % hull.size()], hull[(i + 2) % hull.size()]));
    }
  }
}

TEST(EnsureConvexTest, KeepsCounterClockwiseAndReplacesClockwise) {
  Polygon ccw = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EnsureConvex(&ccw);
  ExpectPolygonEq({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, ccw);
  // The hull starts at the first vertex of smallest y.
  Polygon cw = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
  // (1, 0) and (0, 0) tie for the smallest y, and only a strictly smaller one replaces the earlier
  // pivot.
  EnsureConvex(&cw);
  ExpectPolygonEq({{1, 0}, {1, 1}, {0, 1}, {0, 0}}, cw);
  // Returned before ConvexHull is reached, which would have emptied it.
  Polygon two = {{1, 0}, {0, 0}};
  EnsureConvex(&two);
  ExpectPolygonEq({{1, 0}, {0, 0}}, two);
}

TEST(MinimumAreaRectangleTest, Table) {
  const Polygon box = {{0, 0}, {2, 0}, {2, 1}, {0, 1}};
  const Polygon turned = Turned(box, M_PI / 4);
  const Point turned_center = Turned({{1, 0.5}}, M_PI / 4)[0];
  const Polygon clockwise(box.rbegin(), box.rend());
  // For the plain box, a quarter turn gives 1 x 2 with the same area of 2; only a strictly smaller
  // area replaces the best, so 2 x 1 at angle 0 stays.
  const struct {
    const char* name;
    Polygon polygon;
    bool is_convex;
    Rectangle rectangle;
  } kCases[] = {
      {"box", box, true, {1, 0.5, 2, 1, 0}},
      {"box turned by 45 degrees", turned, true,
       {turned_center.x(), turned_center.y(), 2, 1, M_PI / 4}},
      {"clockwise declared convex", clockwise, true, {0, 0, 0, 0, 0}},
      {"clockwise through its hull", clockwise, false, {1, 0.5, 2, 1, 0}},
      {"two vertices", {{0, 0}, {1, 0}}, false, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rectangle r;
    // Nonzero filler proves that the all-zero results are really written.
    r.fill(7.0);
    MinimumAreaRectangle(c.polygon, c.is_convex, &r);
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(c.rectangle[i], r[i], 1e-9) << i;
  }
}

TEST(MinimumAreaRectangleTest, RandomHullsFitTheirRectangle) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> coordinate(-3.0, 3.0);
  for (int trial = 0; trial < 100; ++trial) {
    Polygon points;
    // Squeezing y to within 0.9 makes the sets elongated; the growing turn below then takes them
    // through more than a full circle.
    for (int i = 0; i < 20; ++i) points.emplace_back(coordinate(rng), 0.3 * coordinate(rng));
    Polygon hull;
    ConvexHull(Turned(points, 0.1 * trial), &hull);
    Rectangle r;
    MinimumAreaRectangle(hull, true, &r);
    ASSERT_GT(r[2] * r[3], 0.0);
    // A rectangle around the hull cannot have less area than the hull; the slack covers rounding.
    EXPECT_GE(r[2] * r[3], SignedArea(hull) - 1e-9);
    // Every vertex lies in the rectangle.
    const Point axis(std::cos(r[4]), std::sin(r[4]));
    const Point normal(-axis.y(), axis.x());
    for (const Point& v : hull) {
      const Point d = v - Point(r[0], r[1]);
      EXPECT_LE(std::abs(d.dot(axis)), r[2] / 2 + 1e-9);
      EXPECT_LE(std::abs(d.dot(normal)), r[3] / 2 + 1e-9);
    }
  }
}

TEST(SignedAreaTest, OrientationGivesTheSign) {
  EXPECT_DOUBLE_EQ(SignedArea({{0, 0}, {0, 1}, {1, 1}, {1, 0}}), -1.0);
  EXPECT_DOUBLE_EQ(SignedArea({{0, 0}, {1, 0}, {1, 1}, {0, 1}}), 1.0);
  EXPECT_DOUBLE_EQ(SignedArea({}), 0.0);
}

TEST(Boundary2dDeathTest, NullOutputs) {
  // The inputs are empty on purpose: the null check must come before the early return for fewer
  // than three points.
  EXPECT_DEATH(ConvexHull({}, nullptr), "'convex_hull' Must be non NULL");
  EXPECT_DEATH(EnsureConvex(nullptr), "Check failed: points ");
  EXPECT_DEATH(MinimumAreaRectangle({}, true, nullptr), "'rectangle' Must be non NULL");
}

}  // namespace
}  // namespace plane_utility
