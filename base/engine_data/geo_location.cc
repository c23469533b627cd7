/*
 * Converts between geodetic coordinates and ECEF positions in metres. Angles are stored in
 * degrees, so the radian setters and ToEcef convert at the boundary. FromEcef screens the radius,
 * then lets EcefToLatLonAlt compute latitude first, because the altitude formula depends on it,
 * and store the results through the setters. Accuracy plays no part in either direction.
 */
#include "base/engine_data/geo_location.h"

#include <cmath>

#include "base/logging/logging.h"

namespace engine_data {
namespace {

// WGS-84.
constexpr double kSemiMajorAxis = 6378137.0;
constexpr double kSemiMinorAxis = 6356752.314245;
// Equals 1 - b² / a² for the axes a and b above. The next three constants derive from the same
// axes, so all four must change together with them.
constexpr double kFirstEccentricitySquared = 0.006694379990197585;
constexpr double kOneMinusEccentricitySquared = 0.9933056200098024;
constexpr double kEccentricitySquaredTimesA = 42697.672707538855;
constexpr double kSecondEccentricitySquaredTimesB = 42841.31151367488;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kRadiansPerDegree = 0.017453292519943295;

// Below this cos(latitude), p / cos(latitude) loses its precision (and is 0 / 0 on the axis).
constexpr double kMinCosLatitudeForEquatorialAltitude = 1e-4;

// Bounds of IsSaneEcefPosition, in metres from the earth's centre.
constexpr double kMinSaneRadius = 6355752.314245;  // semi-minor axis - 1 km
constexpr double kMaxSaneRadius = 6388137.0;       // semi-major axis + 10 km

}  // namespace

void GeoLocation::SetLatitudeInRadians(double latitude_radians) {
  latitude_degrees_ = latitude_radians * kDegreesPerRadian;
}

void GeoLocation::SetLongitudeInRadians(double longitude_radians) {
  longitude_degrees_ = longitude_radians * kDegreesPerRadian;
}

void GeoLocation::SetLatitudeInDegrees(double latitude_degrees) {
  latitude_degrees_ = latitude_degrees;
}

void GeoLocation::SetLongitudeInDegrees(double longitude_degrees) {
  longitude_degrees_ = longitude_degrees;
}

void GeoLocation::SetAltitudeInMeters(double altitude_meters) {
  altitude_meters_ = altitude_meters;
}

void GeoLocation::SetAccuracyInMeters(float accuracy_meters) {
  accuracy_meters_ = accuracy_meters;
}

Eigen::Vector3d GeoLocation::ToEcef() const {
  const double phi = latitude_degrees_ * kRadiansPerDegree;
  const double lambda = longitude_degrees_ * kRadiansPerDegree;
  const double sin_phi = std::sin(phi);
  // Radius of curvature in the prime vertical. At the equator it equals the semi-major axis; at a
  // pole, n * (1 - e²) comes out as the semi-minor axis, 6356752.314 m, which is the z that ToEcef
  // gives there at zero altitude.
  const double n =
      kSemiMajorAxis / std::sqrt(1.0 - kFirstEccentricitySquared * sin_phi * sin_phi);
  const double h = altitude_meters_;
  return Eigen::Vector3d((n + h) * std::cos(phi) * std::cos(lambda),
                         (n + h) * std::cos(phi) * std::sin(lambda),
                         (n * kOneMinusEccentricitySquared + h) * sin_phi);
}

bool GeoLocation::IsSaneEcefPosition(const Eigen::Vector3d& ecef_p) {
  const double radius = ecef_p.norm();
  // A NaN coordinate makes both comparisons false, so such a position is rejected too.
  return radius > kMinSaneRadius && radius < kMaxSaneRadius;
}

void GeoLocation::EcefToLatLonAlt(const Eigen::Vector3d& ecef_p, GeoLocation* location) {
  CHECK(IsSaneEcefPosition(ecef_p))
      << "Error converting ecef: " << ecef_p.transpose() << " to lat-lon-alt.";
  const double x = ecef_p.x();
  const double y = ecef_p.y();
  const double z = ecef_p.z();
  const double p = std::sqrt(x * x + y * y);
  // Parametric latitude, the starting value for the single Bowring step. Since p is never
  // negative, the angle stays within ±90 degrees and takes its sign from z.
  const double theta = std::atan2(z * kSemiMajorAxis, p * kSemiMinorAxis);
  const double sin_theta = std::sin(theta);
  const double cos_theta = std::cos(theta);
  const double numerator =
      z + kSecondEccentricitySquaredTimesB * sin_theta * sin_theta * sin_theta;
  const double denominator =
      p - kEccentricitySquaredTimesA * cos_theta * cos_theta * cos_theta;
  // Only on the axis is the denominator not positive: there it is the rounding residue of
  // cos(pi / 2), whose sign would turn a pole into the opposite one.
  const double phi =
      denominator > 0.0 ? std::atan(numerator / denominator) : std::copysign(M_PI / 2.0, z);
  const double lambda = std::atan2(y, x);
  const double sin_phi = std::sin(phi);
  const double cos_phi = std::cos(phi);
  const double n =
      kSemiMajorAxis / std::sqrt(1.0 - kFirstEccentricitySquared * sin_phi * sin_phi);
  // The limit of 1e-4 lies roughly 640 m from the axis at ground level; closer in, altitude is
  // taken from z instead of p. For (0, 0, -6356852.314245), |z| / 1 minus the semi-minor axis
  // 6356752.314245 gives 100 m.
  const double h = std::abs(cos_phi) >= kMinCosLatitudeForEquatorialAltitude
                       ? p / cos_phi - n
                       : std::abs(z) / std::abs(sin_phi) - n * kOneMinusEccentricitySquared;
  location->SetLatitudeInRadians(phi);
  location->SetLongitudeInRadians(lambda);
  location->SetAltitudeInMeters(h);
}

std::unique_ptr<GeoLocation> GeoLocation::FromEcef(const Eigen::Vector3d& ecef_p) {
  // Testing here turns a bad position into a null result before the fatal check in EcefToLatLonAlt
  // can see it.
  if (!IsSaneEcefPosition(ecef_p)) return nullptr;
  auto location = std::make_unique<GeoLocation>();
  EcefToLatLonAlt(ecef_p, location.get());
  return location;
}

}  // namespace engine_data
