#include "base/engine_data/geo_location.h"
#include "base/engine_data/normal_gravity.h"

#include <cmath>

#include "gtest/gtest.h"

namespace engine_data {
namespace {

TEST(GeoLocation, FromEcefOnTheAxes) {
  struct Case {
    Eigen::Vector3d ecef;
    double latitude;
    double longitude;
  };
  const Case cases[] = {
      {{6378137.0, 0, 0}, 0, 0},
      {{0, 6378137.0, 0}, 0, 90},
      {{-6378137.0, 0, 0}, 0, 180},
      {{0, -6378137.0, 0}, 0, -90},
  };
  for (const Case& c : cases) {
    auto location = GeoLocation::FromEcef(c.ecef);
    ASSERT_NE(location, nullptr);
    EXPECT_NEAR(location->latitude_degrees(), c.latitude, 1e-12);
    EXPECT_NEAR(location->longitude_degrees(), c.longitude, 1e-12);
    EXPECT_NEAR(location->altitude_meters(), 0.0, 1e-6);
    EXPECT_EQ(location->accuracy_meters(), 0.0f);
  }
}

TEST(GeoLocation, ToEcefAndBack) {
  GeoLocation pole;
  pole.SetLatitudeInDegrees(90);
  const Eigen::Vector3d p = pole.ToEcef();
  EXPECT_NEAR(p.x(), 0.0, 1e-6);
  EXPECT_NEAR(p.y(), 0.0, 1e-6);
  EXPECT_NEAR(p.z(), 6356752.314245, 1e-3);

  // A point in Europe with some altitude survives the round trip (one Bowring step is far more
  // accurate than a millimetre at ground level).
  GeoLocation location;
  location.SetLatitudeInRadians(47.3 * M_PI / 180.0);
  location.SetLongitudeInDegrees(8.5);
  location.SetAltitudeInMeters(450.0);
  auto back = GeoLocation::FromEcef(location.ToEcef());
  ASSERT_NE(back, nullptr);
  EXPECT_NEAR(back->latitude_degrees(), 47.3, 1e-9);
  EXPECT_NEAR(back->longitude_degrees(), 8.5, 1e-12);
  EXPECT_NEAR(back->altitude_meters(), 450.0, 1e-3);
}

// On and near the earth's axis p / cos(latitude) is 0 / 0 or loses its digits; the altitude and
// the pole's sign must still come out right.
TEST(GeoLocation, FromEcefOnAndNearThePoles) {
  struct Case {
    Eigen::Vector3d ecef;
    double latitude;
    double altitude;
  };
  auto near_pole = [](double latitude, double altitude) {
    GeoLocation location;
    location.SetLatitudeInDegrees(latitude);
    location.SetLongitudeInDegrees(30);
    location.SetAltitudeInMeters(altitude);
    return Case{location.ToEcef(), latitude, altitude};
  };
  const Case cases[] = {
      {{0, 0, 6356752.314245}, 90, 0},
      {{0, 0, -6356852.314245}, -90, 100},
      near_pole(90, 250),          // x and y are rounding residues of cos(pi / 2)
      near_pole(-89.99999, -30),   // about 1 m from the axis
      near_pole(89.999, 1000),     // about 110 m from the axis
      near_pole(89.99, 10),        // about 1 km from the axis
  };
  for (const Case& c : cases) {
    auto location = GeoLocation::FromEcef(c.ecef);
    ASSERT_NE(location, nullptr);
    EXPECT_NEAR(location->latitude_degrees(), c.latitude, 1e-9) << c.ecef.transpose();
    EXPECT_NEAR(location->altitude_meters(), c.altitude, 1e-3) << c.ecef.transpose();
  }
}

TEST(GeoLocation, SanityBoundsAreStrict) {
  struct Case {
    double radius;
    bool sane;
  };
  const Case cases[] = {
      {0.0, false},          {6355752.314245, false}, {6355752.4, true},
      {6388136.9, true},     {6388137.0, false},
  };
  for (const Case& c : cases) {
    const Eigen::Vector3d p(0, 0, c.radius);
    EXPECT_EQ(GeoLocation::IsSaneEcefPosition(p), c.sane) << c.radius;
    EXPECT_EQ(GeoLocation::FromEcef(p) != nullptr, c.sane) << c.radius;
  }
}

}  // namespace
}  // namespace engine_data

namespace engine_data {
namespace {

TEST(NormalGravity, FollowsLatitudeAndAltitude) {
  const struct {
    double latitude_degrees, altitude_meters, expected;
  } cases[] = {
      {0.0, 0.0, 9.780327},
      {90.0, 0.0, 9.780327 * (1.0 + 0.0053024)},
      {-90.0, 0.0, 9.780327 * (1.0 + 0.0053024)},
      {45.0, 1000.0, 9.780327 * (1.0 + 0.0053024 * 0.5 - 5.8e-06 - 3.155e-04)},
  };
  for (const auto& c : cases) {
    GeoLocation location;
    location.SetLatitudeInDegrees(c.latitude_degrees);
    location.SetAltitudeInMeters(c.altitude_meters);
    EXPECT_NEAR(NormalGravityMagnitude(location), c.expected, 1e-12) << c.latitude_degrees;
  }
}

}  // namespace
}  // namespace engine_data
