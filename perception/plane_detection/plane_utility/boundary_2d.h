#ifndef PERCEPTION_PLANE_DETECTION_PLANE_UTILITY_BOUNDARY_2D_H_
#define PERCEPTION_PLANE_DETECTION_PLANE_UTILITY_BOUNDARY_2D_H_

// Convex polygons in a plane: the boundaries of horizontal planes.
//
//   plane_utility::Polygon hull;
//   plane_utility::ConvexHull(points, &hull);          // counter-clockwise, from the lowest point
//   plane_utility::Rectangle r;
//   plane_utility::MinimumAreaRectangle(hull, /*is_convex=*/true, &r);
//
// A polygon is implicitly closed. Turns within 1e-8 (in the cross product) count as straight.

#include <array>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace plane_utility {

using Point = Eigen::Vector2d;
using Polygon = std::vector<Point, Eigen::aligned_allocator<Point>>;

// Center x, center y, width (along the first axis), height (along the second axis), angle of the
// first axis against x in radians. All zero stands for "no rectangle".
using Rectangle = std::array<double, 5>;

// True when a -> b -> c turns counter-clockwise by more than the tolerance.
bool LeftTurn(const Point& a, const Point& b, const Point& c);

// Graham scan, counter-clockwise from the pivot (the first point of smallest y) unless rounding
// put the pivot on a straight edge. Fewer than three input points give an empty hull; collinear
// points are dropped, so three points on a line give a single point. Points that coincide with
// the pivot or that are not finite take no part.
void ConvexHull(const Polygon& points, Polygon* convex_hull);

// Replaces a polygon that is not a counter-clockwise convex one by its convex hull. Polygons of
// fewer than three vertices stay as they are.
void EnsureConvex(Polygon* points);

// Rotating calipers. With is_convex the polygon must be counter-clockwise and convex (else the
// result is all zero); otherwise its hull is used. Fewer than three vertices give all zero.
void MinimumAreaRectangle(const Polygon& polygon, bool is_convex, Rectangle* rectangle);

}  // namespace plane_utility

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_UTILITY_BOUNDARY_2D_H_
