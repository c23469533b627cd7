#include "base/engine_data/geo_location.h"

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
