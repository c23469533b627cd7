#ifndef BASE_ENGINE_DATA_GEO_LOCATION_H_
#define BASE_ENGINE_DATA_GEO_LOCATION_H_

// A position on the WGS-84 ellipsoid with conversion to and from earth-centred, earth-fixed
// (ECEF) coordinates in metres.
//
//   std::unique_ptr<engine_data::GeoLocation> g = engine_data::GeoLocation::FromEcef(p);
//   if (g) use(g->latitude_degrees());

#include <memory>

#include <Eigen/Core>

namespace engine_data {

class GeoLocation {
 public:
  GeoLocation() = default;
  virtual ~GeoLocation() = default;

  virtual void SetLatitudeInRadians(double latitude_radians);
  virtual void SetLongitudeInRadians(double longitude_radians);
  virtual void SetLatitudeInDegrees(double latitude_degrees);
  virtual void SetLongitudeInDegrees(double longitude_degrees);
  virtual void SetAltitudeInMeters(double altitude_meters);
  virtual void SetAccuracyInMeters(float accuracy_meters);
  virtual Eigen::Vector3d ToEcef() const;

  double latitude_degrees() const { return latitude_degrees_; }
  double longitude_degrees() const { return longitude_degrees_; }
  double altitude_meters() const { return altitude_meters_; }
  float accuracy_meters() const { return accuracy_meters_; }

  // A new location for a sane ECEF position (one step of Bowring's method), or null.
  static std::unique_ptr<GeoLocation> FromEcef(const Eigen::Vector3d& ecef_p);

  // True when the position's distance from the earth's centre lies strictly between 1 km below
  // the semi-minor axis and 10 km above the semi-major axis.
  static bool IsSaneEcefPosition(const Eigen::Vector3d& ecef_p);

 private:
  // Fills `location` from a sane ECEF position; fatal for an insane one.
  static void EcefToLatLonAlt(const Eigen::Vector3d& ecef_p, GeoLocation* location);

  double latitude_degrees_ = 0.0;
  double longitude_degrees_ = 0.0;
  double altitude_meters_ = 0.0;
  float accuracy_meters_ = 0.0f;
};

}  // namespace engine_data

#endif  // BASE_ENGINE_DATA_GEO_LOCATION_H_
