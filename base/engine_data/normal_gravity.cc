/*
 * Evaluates the header's gravity formula for one location; at 45 degrees and 0 m it gives about
 * 9.8062.
 */
#include "base/engine_data/normal_gravity.h"

#include <cmath>

namespace engine_data {

double NormalGravityMagnitude(const GeoLocation& location) {
  // Converts degrees to radians, which std::sin expects.
  const double latitude = location.latitude_degrees() * 0.017453292519943295;
  const double h = location.altitude_meters();
  const double sin_latitude = std::sin(latitude);
  const double sin_twice_latitude = std::sin(2.0 * latitude);
  return 9.780327 * (1.0 + 0.0053024 * sin_latitude * sin_latitude -
                     5.8e-06 * sin_twice_latitude * sin_twice_latitude - 3.155e-07 * h);
}

}  // namespace engine_data
