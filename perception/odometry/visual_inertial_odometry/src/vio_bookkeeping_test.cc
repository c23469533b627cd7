/*
 * Tests the window bookkeeping on small hand-made frames whose measurements are all zero, so that
 * ids and scales decide the results. Frame and Window fill the deque through AddImageMeasurement,
 * so the lookup data is set up by the code under test and not by hand. The selection tests pass a
 * window and a filter state to SelectFeaturesToProcess and compare the order of the ids as well as
 * their set. The removal test then runs lookups and a selection on one window to show that
 * consumed features are gone for both.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_bookkeeping.h"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace visual_inertial_odometry {
namespace {

using engine_data::FeatureTracksAndIMUMeasurements;
using engine_data::VioState;

// One camera frame whose features have the given ids (listed unsorted on purpose) and scale 1.
std::shared_ptr<const FeatureTracksAndIMUMeasurements> Frame(const std::vector<int>& ids) {
  // The argument is the number of cameras, so entry 0 is the one to fill. Ids, scales and
  // measurement columns must agree in number, since position i in each describes the same feature.
  auto frame = std::make_shared<FeatureTracksAndIMUMeasurements>(1);
  frame->feature_measurements[0].feature_ids.assign(ids.begin(), ids.end());
  frame->feature_measurements[0].scales.assign(ids.size(), 1.0f);
  frame->feature_measurements[0].measurements.setZero(2, ids.size());
  return frame;
}

// A window of frames, oldest first.
ActiveImageMeasurements Window(const std::vector<std::vector<int>>& frames) {
  ActiveImageMeasurements window;
  for (const std::vector<int>& ids : frames) AddImageMeasurement(Frame(ids), &window);
  return window;
}

// Active SLAM landmarks for features 1000, 1001, ...
void AddSlamLandmarks(int count, VioState* state) {
  for (int i = 0; i < count; ++i) {
    engine_data::LandmarkState landmark;
    landmark.feature_id = 1000 + i;
    landmark.waiting.set(0);
    // ASSERT_TRUE returns from the function on failure, which is why this helper has to be void.
    ASSERT_TRUE(state->landmarks.AddNewBlock(landmark, Eigen::Matrix3d::Identity()));
  }
}

std::vector<int> SlamIds(int count) {
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) ids.push_back(1000 + i);
  return ids;
}

TEST(VioBookkeepingTest, FindsFeaturesThroughTheSortedTable) {
  const ActiveImageMeasurements window = Window({{7, 3, 11, 5}});
  int index = -1;
  EXPECT_TRUE(FindFeatureInImage(window[0], 0, 11, &index));
  // The index refers to the frame's own unsorted list: 11 stands at position 2 of {7, 3, 11, 5},
  // though sorting would put it at 3.
  EXPECT_EQ(index, 2);
  EXPECT_TRUE(FindFeatureInImage(window[0], 0, 3, &index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(FindFeatureInImage(window[0], 0, 4, &index));
  // Camera 1 is a legal index, but this frame was built for one camera, so the lookup gives false.
  // Index 2 is fatal, as the death test shows.
  EXPECT_FALSE(FindFeatureInImage(window[0], 1, 3, &index));
}

// With final_tracks true, a feature is taken if it was seen at least twice and has either left the
// newest frame or fills the whole window; with false, tracks still in the newest frame are taken
// instead. For example, feature 2 in frames 2 to 4 is selected, but in frames 3 to 5 it has to
// wait. SLAM ids come first, then longer tracks before shorter ones.
TEST(VioBookkeepingTest, SelectionTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> frames;  // oldest first; 1000+ are SLAM features
    bool final_tracks;
    int slam_landmarks;
    double speed;
    std::vector<int> expected;
  };
  const std::vector<int> slam10 = SlamIds(10);
  // Takes ids by value, so slam9 and slam10 stay unchanged and can serve in the expected lists
  // too.
  auto with = [](std::vector<int> ids, const std::vector<int>& more) {
    ids.insert(ids.end(), more.begin(), more.end());
    return ids;
  };
  const std::vector<int> slam9 = SlamIds(9);
  const Case cases[] = {
      {"newest only never", {{1}, {1}, {1}, {1}, {1, 2}}, true, 0, 1.0, {1}},
      {"3 of 5 including the newest: continues",
       {{1}, {1}, {1, 2}, {1, 2}, {1, 2}},
       true,
       0,
       1.0,
       {1}},
      {"the same track once ended", {{1}, {1, 2}, {1, 2}, {1, 2}, {1}}, true, 0, 1.0, {1, 2}},
      {"continuing tracks for the light filter",
       {{1}, {1, 2}, {1, 2}, {2, 3}, {2, 3}},
       false,
       0,
       1.0,
       {2, 3}},
      {"single observation dropped", {{1}, {1}, {1}, {1, 4}, {1}}, true, 0, 1.0, {1}},
      {"longest first", {{5}, {5, 6}, {5, 6}, {5}, {}}, true, 0, 1.0, {5, 6}},
      {"still with 10 landmarks: SLAM only",
       {{1, 2}, {1, 2}, {1, 2}, {1, 2}, with({1}, slam10)},
       true,
       10,
       0.039,
       slam10},
      {"still with 9 landmarks: others follow",
       {{1, 2}, {1, 2}, {1, 2}, {1, 2}, with({1}, slam9)},
       true,
       9,
       0.039,
       with(slam9, {1, 2})},
      {"0.04 m/s with 10 landmarks: others follow",
       {{1, 2}, {1, 2}, {1, 2}, {1, 2}, with({1}, slam10)},
       true,
       10,
       0.04,
       with(slam10, {1, 2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VioState state(false, 0.0);
    AddSlamLandmarks(c.slam_landmarks, &state);
    // The vector (0.6, 0.8, 0) has length 1, so the speed is c.speed. The table brackets the
    // standstill rule: 0.039 with ten landmarks keeps features 1 and 2 out, while nine landmarks
    // or a speed of 0.04 lets them in.
    state.inertial_state.velocity = Eigen::Vector3d(0.6, 0.8, 0.0) * c.speed;
    // The old entry 42 must not survive: the output is replaced, not appended to.
    std::vector<int> ids = {42};
    SelectFeaturesToProcess(1, Window(c.frames), state, c.final_tracks, &ids);
    EXPECT_EQ(ids, c.expected);
  }
}

// Two cameras with their own scales: a track counts every camera's sighting, sums their scales
// in window order, and ranks by count, then by the smaller sum; a SLAM feature stays out.
TEST(VioBookkeepingTest, SelectionCountsBothCamerasAndRanksByScale) {
  using Sightings = std::vector<std::pair<int, float>>;  // (id, scale), unsorted on purpose
  auto frame = [](const Sightings& camera0, const Sightings& camera1) {
    auto f = std::make_shared<FeatureTracksAndIMUMeasurements>(2);
    const Sightings* cameras[2] = {&camera0, &camera1};
    for (int c = 0; c < 2; ++c) {
      engine_data::FeatureMeasurements& m = f->feature_measurements[c];
      for (const auto& [id, scale] : *cameras[c]) {
        m.feature_ids.push_back(id);
        m.scales.push_back(scale);
      }
      m.measurements.setZero(2, static_cast<Eigen::Index>(cameras[c]->size()));
    }
    return std::shared_ptr<const FeatureTracksAndIMUMeasurements>(f);
  };
  ActiveImageMeasurements window;
  AddImageMeasurement(frame({{11, 1}, {10, 2}, {9, 3}}, {{12, 0.5f}, {11, 1}}), &window);
  AddImageMeasurement(frame({{12, 0.5f}, {9, 3}, {10, 2}, {1000, 1}}, {{14, 1}, {12, 0.5f}, {11, 1}}),
                      &window);
  AddImageMeasurement(frame({{13, 1}, {14, 1}, {11, 1}, {1000, 1}}, {{10, 2}, {13, 1}}), &window);
  VioState state(false, 0.0);
  AddSlamLandmarks(1, &state);
  state.inertial_state.velocity = Eigen::Vector3d(1.0, 0.0, 0.0);
  std::vector<int> ids;
  // Feature 12 is seen once in the first frame and by both cameras in the second: 3 sightings, 0.5
  // + 0.5 + 0.5 = 1.5. Feature 10 also has 3, but 2 + 2 + 2 = 6, so it ranks behind. Feature 13
  // has two sightings, yet both lie in the newest frame, so it is left waiting.
  SelectFeaturesToProcess(2, window, state, /*final_tracks=*/true, &ids);
  // 11: four sightings. 12 (ended, sum 1.5) before 10 (all frames, sum 6). 9: two, ended.
  // 13: newest only; 14: two of three frames and continuing.
  EXPECT_EQ(ids, (std::vector<int>{1000, 11, 12, 10, 9}));
}

TEST(VioBookkeepingTest, FullWindowTrackIsSelectedWhileItContinues) {
  std::vector<int> ids;
  SelectFeaturesToProcess(1, Window({{1, 9}, {1}, {1}, {1}, {1}}), VioState(false, 0.0), true,
                          &ids);
  EXPECT_EQ(ids, std::vector<int>{1});
  // Four of five frames: still continuing, not selected.
  SelectFeaturesToProcess(1, Window({{9}, {1}, {1}, {1}, {1}}), VioState(false, 0.0), true, &ids);
  // ids still held 1 from the first call, so this also shows that an empty selection clears the
  // output.
  EXPECT_TRUE(ids.empty());
}

TEST(VioBookkeepingTest, ConsumedFeaturesLeaveEveryFrame) {
  ActiveImageMeasurements window = Window({{1, 2, 3}, {3, 2, 1, 4}, {4, 1, 5}});
  ObservationBundles bundles;
  for (int id : {4, 5, 1}) {  // not in id order
    bundles.push_back(MakeObservationBundle(ObservationBundle::kSlidingWindowFeature));
    bundles.back()->id = id;
    bundles.back()->use = id != 5;  // a rejected bundle keeps its feature
  }
  RemoveConsumedFeatures(0, bundles, &window);
  for (const ActiveImageMeasurement& element : window) {
    int index;
    EXPECT_FALSE(FindFeatureInImage(element, 0, 1, &index));
    EXPECT_FALSE(FindFeatureInImage(element, 0, 4, &index));
  }
  int index;
  EXPECT_TRUE(FindFeatureInImage(window[2], 0, 5, &index));
  // Feature 5 keeps index 2, its place in the original list {4, 1, 5}: removing 4 and 1 does not
  // renumber what remains.
  EXPECT_EQ(index, 2);
  EXPECT_TRUE(FindFeatureInImage(window[1], 0, 2, &index));
  EXPECT_EQ(index, 1);
  std::vector<int> ids;
  SelectFeaturesToProcess(1, window, VioState(false, 0.0), true, &ids);
  // Features 2 and 3 tie, with two sightings and a scale sum of 2 each, so the ids are sorted here
  // instead of relying on the order of equal tracks. Feature 5 is in the newest frame only and is
  // not selected.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{2, 3}));
}

TEST(VioBookkeepingTest, MapPointsFollowCameraZerosNewestTracks) {
  const ActiveImageMeasurements window = Window({{1, 2}, {2, 3, 7}});
  std::map<int, Eigen::Vector3d> map_points = {
      {1, Eigen::Vector3d::Zero()}, {3, Eigen::Vector3d::Ones()}, {7, Eigen::Vector3d::Ones()}};
  PruneMapPoints(&window.back(), &map_points);
  // Point 1 goes because its feature is missing from the newest frame, though the older one has
  // it. Feature 2 has no point and gains none.
  ASSERT_EQ(map_points.size(), 2u);
  EXPECT_EQ(map_points.count(3), 1u);
  EXPECT_EQ(map_points.count(7), 1u);
}

// EXPECT_DEATH runs its statement in a child process, so window keeps its one element for the
// later checks. The expected text is a regular expression, hence the escaped parentheses.
TEST(VioBookkeepingDeathTest, Checks) {
  ActiveImageMeasurements window;
  window.emplace_back();  // an element without its frame
  EXPECT_DEATH(RemoveConsumedFeatures(0, {}, &window),
               "Check failed: mask.measurement page has invalid pointer to image measurement.");
  EXPECT_DEATH(AddImageMeasurement(Frame({1}), nullptr), "'deque' Must be non NULL");
  int index;
  // The element has no frame here either, yet the index message is expected, so the index check
  // has to come first.
  EXPECT_DEATH(FindFeatureInImage(window[0], 2, 1, &index),
               "camera_index < engine_data::kNumberOfCameras");
  std::vector<int> ids;
  EXPECT_DEATH(SelectFeaturesToProcess(1, {}, VioState(false, 0.0), true, &ids),
               "!active_image_measurements.empty\\(\\)");
}

}  // namespace
}  // namespace visual_inertial_odometry
