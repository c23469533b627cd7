#ifndef PERCEPTION_PLANE_DETECTION_PLANE_UTILITY_POLYGON_INTERSECTION_H_
#define PERCEPTION_PLANE_DETECTION_PLANE_UTILITY_POLYGON_INTERSECTION_H_

// Area of the intersection of two polygons, clipped by Clipper on a millimetre grid.
//
//   double overlap = plane_utility::PolygonIntersectionArea(hull_a, hull_b);
//
// Coordinates are metres; each is truncated toward zero to whole millimetres before clipping, so
// results carry that rounding. Either orientation of either polygon gives the same area.

#include <vector>

#include "perception/plane_detection/plane_utility/boundary_2d.h"

namespace plane_utility {

// Shoelace area: positive for counter-clockwise polygons, 0 for an empty one.
double SignedArea(const Polygon& polygon);

// The intersection as Clipper returns it, one polygon per solution path, in metres. A polygon
// with a coordinate that is not finite has no area here.
void IntersectPolygons(const Polygon& a, const Polygon& b, std::vector<Polygon>* poly_out);

double PolygonIntersectionArea(const Polygon& a, const Polygon& b);

}  // namespace plane_utility

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_UTILITY_POLYGON_INTERSECTION_H_
