#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/stationarity_detector.h"

#include <gtest/gtest.h>

namespace visual_inertial_odometry {
namespace {

TEST(AccelerometerStationarityDetectorTest, WarmsUpThenNeedsThreeQuietSamples) {
  AccelerometerStationarityDetector detector(1.0, 0.5);
  const Eigen::Vector3d still(0.1, -0.2, 9.81);
  for (int sample = 1; sample <= 20; ++sample) {
    detector.AddSample(still, 0.005);
    EXPECT_EQ(detector.IsStationary(), sample >= 14) << sample;
  }
  // A step of exactly the threshold counts as motion.
  detector.AddSample(still + Eigen::Vector3d(0.5, 0.0, 0.0), 0.005);
  EXPECT_FALSE(detector.IsStationary());
  detector.AddSample(still, 0.005);
  detector.AddSample(still, 0.005);
  EXPECT_FALSE(detector.IsStationary());
  detector.AddSample(still, 0.005);
  EXPECT_TRUE(detector.IsStationary());
}

}  // namespace
}  // namespace visual_inertial_odometry
