#ifndef BASE_ENGINE_DATA_NORMAL_GRAVITY_H_
#define BASE_ENGINE_DATA_NORMAL_GRAVITY_H_

// The magnitude of normal gravity at a place, in m/s^2, from its latitude and altitude:
//   g = 9.780327 (1 + 0.0053024 sin^2(lat) - 5.8e-6 sin^2(2 lat) - 3.155e-7 h)
//
//   double g = engine_data::NormalGravityMagnitude(location);   // 9.780327 at 0 deg, 0 m

#include "base/engine_data/geo_location.h"

namespace engine_data {

double NormalGravityMagnitude(const GeoLocation& location);

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_NORMAL_GRAVITY_H_
