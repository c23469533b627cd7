/*
 * Runs the emulator without pixel noise over one second of a synthetic scene and compares each
 * measurement with the projection of the track's world point. Sets of ids carried from frame to
 * frame show that ended tracks stay ended and that tracks last longer than one frame.
 */
#include "testing/track_emulator.h"

#include <set>

#include <gtest/gtest.h>

namespace testing_odometry {
namespace {

TEST(TrackEmulatorTest, TracksFollowTheSceneGeometry) {
  replay::SyntheticOptions options;
  options.duration_s = 1.0;
  const replay::SyntheticScene scene(options);
  TrackEmulatorOptions exact;
  exact.pixel_sigma = 0.0;
  TrackEmulator tracks(scene, exact);

  std::set<int> ended, previous;
  int continued = 0;
  for (int64_t t_ns : scene.FrameTimes()) {
    const auto frame = tracks.NextFrame(t_ns);
    const engine_data::FeatureMeasurements& f = frame->feature_measurements[0];
    ASSERT_EQ(f.measurements.cols(), static_cast<int>(f.feature_ids.size()));
    EXPECT_GT(f.feature_ids.size(), 20u);
    std::set<int> current;
    for (size_t i = 0; i < f.feature_ids.size(); ++i) {
      const int id = f.feature_ids[i];
      EXPECT_EQ(ended.count(id), 0u) << "an ended track came back";
      current.insert(id);
      continued += previous.count(id);
      Eigen::Vector2d pixel;
      ASSERT_TRUE(scene.Project(t_ns, tracks.Landmark(id), &pixel));
      EXPECT_LT((pixel - f.measurements.col(i)).norm(), 1e-9);
      // The undistorted coordinates are those of the same ray.
      ASSERT_EQ(frame->undistorted_feature_measurements[0].valid_undistorted_measurements[i], 1);
      Eigen::Vector2d reprojected;
      const Eigen::Vector2d m =
          frame->undistorted_feature_measurements[0].undistorted_measurements.col(i);
      // Depth 1 turns the normalised pair back into a ray; the tolerance is wider than above
      // because the pixel has gone through the lens model and back.
      ASSERT_TRUE(scene.lens().PointToPixel(Eigen::Vector3d(m.x(), m.y(), 1.0), &reprojected));
      EXPECT_LT((reprojected - pixel).norm(), 1e-6);
    }
    for (int id : previous) {
      if (current.count(id) == 0) ended.insert(id);
    }
    previous = current;
  }
  // Without this count the test would pass even if every track were dropped after one frame.
  EXPECT_GT(continued, 200);
}

}  // namespace
}  // namespace testing_odometry
