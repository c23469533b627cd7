/*
 * Checks the rules that decide whether a frame should trigger a relocalisation query. Small
 * builders make odometry statuses, feature lists per camera and localisation results, which the
 * tests hand to single evaluators or to the whole list of them. Evaluators keep state: Update
 * stores the last result and ShouldQuery judges the current frame against it, so the order of
 * calls is part of what is tested. The last test checks the id counting alone against the standard
 * library.
 */
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/tracking_quality_evaluator.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace localization {
namespace {

using Data = map_transport::StructureBasedRelocalizationData;

generic::UniqueId Id(uint64_t value) { return generic::UniqueId(value, 1); }

// A status of a running odometry on a frame that is not its reference frame.
engine_data::VioStatus Status(int32_t localization_status = 3) {
  engine_data::VioStatus status;
  // Frame 10 must differ from last good frame 9, because VIOGood asks when the two are equal and
  // would then ask in the tests of the other rules too.
  status.state.frame_id = Id(10);
  status.last_good_frame_id = Id(9);
  status.running_state = engine_data::kRunning;
  status.initialization_state = 3;
  status.localization_result.status = localization_status;
  return status;
}

std::vector<int32_t> Range(int32_t first, int32_t count) {
  std::vector<int32_t> ids(count);
  for (int32_t i = 0; i < count; ++i) ids[i] = first + i;
  return ids;
}

// The outer list sets the number of cameras, so Tracks({{}}) is one camera without features while
// Tracks({}) has no camera at all.
engine_data::FeatureTracksAndIMUMeasurements Tracks(const std::vector<std::vector<int32_t>>& ids) {
  engine_data::FeatureTracksAndIMUMeasurements tracks(static_cast<int>(ids.size()));
  for (size_t c = 0; c < ids.size(); ++c) tracks.feature_measurements[c].feature_ids = ids[c];
  return tracks;
}

// One camera per entry: (status code, feature ids, inlier flags).
struct CameraResult {
  int32_t status;
  std::vector<int32_t> feature_ids;
  std::vector<uint8_t> inlier;
};
Data Result(const std::vector<CameraResult>& cameras) {
  Data data;
  for (const CameraResult& c : cameras) {
    Data::CameraData camera;
    camera.status = c.status;
    camera.feature_ids = c.feature_ids;
    camera.inlier = c.inlier;
    data.camera_data.push_back(camera);
  }
  return data;
}

// Which of `n` successive evaluations ask, as a string of 0 and 1.
std::string Pattern(TrackingQualityEvaluator* evaluator, int n, RelocalizationCounters counters) {
  // The inputs stay the same for the n calls, so a change from 0 to 1 comes from the evaluator's
  // own state, which carries over to the next Pattern call on it.
  const engine_data::VioStatus status = Status();
  const engine_data::FeatureTracksAndIMUMeasurements tracks = Tracks({{}});
  std::string asked;
  for (int i = 0; i < n; ++i) asked += evaluator->ShouldQuery(status, tracks, counters) ? '1' : '0';
  return asked;
}

TEST(EveryNthFrameTest, AsksFirstThenAtItsPeriod) {
  struct Case {
    bool low_power;
    int32_t successes;
    std::string after_update;
  };
  // After an update the calls count 0, 1, 2 and so on: normally 0 to 2 refuse and 3 asks. From 6
  // successes the wait grows to 10 refusals, or 20 in low power; 5 successes still give the short
  // wait.
  const std::vector<Case> cases = {
      {false, 0, "00011"},
      {false, 5, "00011"},
      {false, 6, std::string(10, '0') + "11"},
      {true, 5, "00011"},
      {true, 6, std::string(20, '0') + "11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.low_power) + " " + std::to_string(c.successes));
    TrackingQualityEvaluator_EveryNthFrame evaluator(c.low_power);
    EXPECT_EQ(Pattern(&evaluator, 2, {c.successes, 0}), "11");
    evaluator.Update(Data());
    // The two 1s at the end of each pattern show that asking does not restart the count.
    EXPECT_EQ(Pattern(&evaluator, static_cast<int>(c.after_update.size()), {c.successes, 0}),
              c.after_update);
  }
}

TEST(VioGoodTest, AsksUntilTheOdometryRunsAndOnItsLastGoodFrame) {
  TrackingQualityEvaluator_VIOGood evaluator;
  const engine_data::FeatureTracksAndIMUMeasurements tracks = Tracks({{}});
  for (const int32_t code : {0, 1, 2, 3, 4}) {
    engine_data::VioStatus status = Status();
    status.initialization_state = code;
    EXPECT_EQ(evaluator.ShouldQuery(status, tracks, {0, 0}), code != 3) << code;
    // Equal ids make the evaluator ask even with code 3, the one case that refused just before.
    status.last_good_frame_id = status.state.frame_id;
    EXPECT_TRUE(evaluator.ShouldQuery(status, tracks, {0, 0})) << code;
  }
}

TEST(EvaluatorListTest, FirstAskingEvaluatorStopsTheRound) {
  const TrackingQualityEvaluators evaluators = MakeTrackingQualityEvaluators(false);
  ASSERT_EQ(evaluators.size(), 4u);
  // All 100 ids are inliers and the frame repeats them, so both feature evaluators stay quiet and
  // only VIOGood or EveryNthFrame can ask.
  const Data localized = Result({{3, Range(0, 100), std::vector<uint8_t>(100, 1)}});
  const engine_data::FeatureTracksAndIMUMeasurements tracks = Tracks({Range(0, 100)});
  UpdateEvaluators(evaluators, localized);

  // Not running: VIOGood asks on every frame and EveryNthFrame is never reached.
  engine_data::VioStatus lost = Status();
  lost.initialization_state = 1;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(AnyEvaluatorRequestsQuery(evaluators, lost, tracks, {0, 0}));
  // Its counter therefore still says 0 after the update: 0, 1, 2 refuse, 3 asks.
  std::string asked;
  // Had the five lost frames been counted, the counter would already be past 3 and the pattern
  // would be 1111.
  for (int i = 0; i < 4; ++i) {
    asked += AnyEvaluatorRequestsQuery(evaluators, Status(), tracks, {0, 0}) ? '1' : '0';
  }
  EXPECT_EQ(asked, "0001");
}

TEST(FeatureEvaluatorsTest, AskBelowTheirThresholdsWhileTrackingAMap) {
  struct Case {
    std::string name;
    int32_t localization_status;
    int32_t failed_queries;
    int32_t common;          // feature ids of the frame shared with the last localisation
    int32_t common_inliers;  // of those, inliers of the last localisation
    bool joint_asks;
    bool inliers_ask;
  };
  // The limits are strict: 50 shared ids pass and 49 ask, 20 shared inliers pass and 19 ask.
  // Localisation status 1 or 0, or six failed queries, silences both evaluators even with nothing
  // shared; five failures do not.
  const std::vector<Case> cases = {
      {"50 and 20 kept", 3, 0, 50, 20, false, false},
      {"49 kept", 3, 0, 49, 20, true, false},
      {"19 inliers kept", 2, 5, 50, 19, false, true},
      {"no map tracked", 1, 0, 0, 0, false, false},
      {"not localised", 0, 0, 0, 0, false, false},
      {"six failed queries", 3, 6, 0, 0, false, false},
  };
  // The last localisation: features 0..99 of which the even ones 0..78 (40) were inliers.
  std::vector<uint8_t> inlier(100, 0);
  for (int i = 0; i < 80; i += 2) inlier[i] = 1;
  const Data localized = Result({{4, Range(0, 100), inlier}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared: `common_inliers` even ids below 80, then odd ids, then ids the map never had.
    std::vector<int32_t> frame_ids;
    // Even ids below 80 are inliers, odd ones are not. With 50 shared and 19 inliers the frame
    // gets the even ids 0 to 36 and the odd ids 1 to 61.
    for (int i = 0; i < c.common_inliers; ++i) frame_ids.push_back(2 * i);
    for (int i = 0; static_cast<int>(frame_ids.size()) < c.common; ++i) frame_ids.push_back(2 * i + 1);
    for (int i = 0; i < 30; ++i) frame_ids.push_back(1000 + i);
    // The frame's ids arrive unsorted, so the count must not rely on their order; the fixed seed
    // keeps the input the same.
    std::shuffle(frame_ids.begin(), frame_ids.end(), std::mt19937(3));
    const engine_data::FeatureTracksAndIMUMeasurements tracks = Tracks({frame_ids});
    const engine_data::VioStatus status = Status(c.localization_status);
    TrackingQualityEvaluator_JointFeatures joint;
    TrackingQualityEvaluator_FeatureInliers inliers;
    joint.Update(localized);
    inliers.Update(localized);
    EXPECT_EQ(joint.ShouldQuery(status, tracks, {0, c.failed_queries}), c.joint_asks);
    EXPECT_EQ(inliers.ShouldQuery(status, tracks, {0, c.failed_queries}), c.inliers_ask);
  }
}

TEST(FeatureEvaluatorsTest, ACameraNotLocalisedAsksNextTime) {
  // Camera 1 failed: its list is empty, so it shares nothing with any frame.
  const Data result = Result({{3, Range(0, 60), std::vector<uint8_t>(60, 1)},
                              {1, Range(100, 60), std::vector<uint8_t>(60, 1)}});
  TrackingQualityEvaluator_JointFeatures joint;
  joint.Update(result);
  // Camera 0 shares all 60 ids, yet one camera below the limit of 50 is enough to ask.
  EXPECT_TRUE(joint.ShouldQuery(Status(), Tracks({Range(0, 60), Range(100, 60)}), {0, 0}));
  joint.Update(Result({{3, Range(0, 60), std::vector<uint8_t>(60, 1)},
                       {4, Range(100, 60), std::vector<uint8_t>(60, 1)}}));
  EXPECT_FALSE(joint.ShouldQuery(Status(), Tracks({Range(0, 60), Range(100, 60)}), {0, 0}));
}

TEST(FeatureEvaluatorsDeathTest, BrokenInputsDie) {
  const Data one_camera = Result({{3, Range(0, 60), std::vector<uint8_t>(60, 1)}});
  TrackingQualityEvaluator_JointFeatures joint;
  joint.Update(one_camera);
  // The frame must have as many cameras as the last result. The dying statement runs in a child
  // process, so the evaluators here keep their state.
  EXPECT_DEATH(joint.ShouldQuery(Status(), Tracks({Range(0, 60), Range(0, 60)}), {0, 0}),
               "num_cameras == last_n_sorted_feature_ids_\\.size\\(\\)");
  TrackingQualityEvaluator_FeatureInliers inliers;
  inliers.Update(one_camera);
  EXPECT_DEATH(inliers.ShouldQuery(Status(), Tracks({}), {0, 0}),
               "num_cameras == last_n_sorted_inlier_feature_ids_\\.size\\(\\)");
  EXPECT_DEATH(inliers.Update(Result({{4, Range(0, 3), {1, 1}}})),
               "feature_ids\\.size\\(\\) == inlier\\.size\\(\\)");
  // A camera that did not localise is not read.
  inliers.Update(Result({{2, Range(0, 3), {1, 1}}}));
}

TEST(CountCommonFeatureIdsTest, EqualsTheStandardSetIntersection) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int32_t> value(-5, 25);
  std::uniform_int_distribution<int> size(0, 30);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<int32_t> stored(size(rng)), frame(size(rng));
    for (int32_t& v : stored) v = value(rng);
    for (int32_t& v : frame) v = value(rng);
    // The stored list is handed over sorted but the frame as drawn; only the reference computation
    // needs a sorted copy of the frame.
    std::sort(stored.begin(), stored.end());
    std::vector<int32_t> sorted_frame = frame;
    std::sort(sorted_frame.begin(), sorted_frame.end());
    std::vector<int32_t> common;
    std::set_intersection(stored.begin(), stored.end(), sorted_frame.begin(), sorted_frame.end(),
                          std::back_inserter(common));
    EXPECT_EQ(CountCommonFeatureIds(stored, frame), static_cast<int>(common.size()));
  }
  // Duplicates count as often as both lists hold them: min(2, 3) for id 1 plus min(1, 1) for id 2
  // gives 3.
  EXPECT_EQ(CountCommonFeatureIds({1, 1, 2}, {1, 1, 1, 2}), 3);
}

}  // namespace
}  // namespace localization
