/*
 * Checks the manager against a fake localizer that can be told to succeed or fail and that records
 * the kind and radius of its calls. The fixture builds a manager with one map; its run helpers
 * buffer the tracks of a frame, send a status and keep the result for the assertions. Many tests
 * drive whole queries and depend on counters that carry over from frame to frame. Others call
 * single steps, such as verification and augmentation, directly with hand-made match groups. Flags
 * are process-wide, so the fixture resets them after each test.
 */
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/loop_detector_manager.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "base/engine_data/feature_detection_and_tracking.h"
#include "gtest/gtest.h"
#include "perception/feature_combo/testing/feature_combo_testing.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/flags.h"
#include "perception/loop_closure/loop_detector_manager/testing/relocalization_test_world.h"
#include "testing/log_lines.h"

namespace localization {
namespace {

using testing_scene::Pose;
using testing_world::GroupOf;
using testing_world::MatchesOf;

class LoopDetectorManagerTest : public ::testing::Test, public testing_world::RelocalizationWorld {
 protected:
  void SetUp() override {
    // The query returns at once while this flag is "none", so an engine has to be named before a
    // status is sent.
    FLAGS_loop_detector_engine = "kd_tree";
    FLAGS_pose_estimation_mode = 0;
    Make(/*fill_map_gl_data=*/false);
  }

  void TearDown() override {
    FLAGS_loop_detector_engine = "inverted_multi_index";
    FLAGS_pose_estimation_mode = 0;
    FLAGS_quarlo_feature_detector = "lens_invariant_ocvfreak";
  }

  // Tests call this again after changing options_ or a flag, because the manager copies its
  // options when it is built. The map is sent last, to the new manager; without a localizer,
  // statuses would be dropped at the first gate.
  void Make(bool fill_map_gl_data) {
    MakeProviderAndCalibration();
    manager_ = std::allocate_shared<LoopDetectorManager>(
        Eigen::aligned_allocator<LoopDetectorManager>(), calibration_, fill_map_gl_data,
        provider_.get(), Factory());
    manager_->UpdateMap(MapInformation());
  }

  struct Outcome {
    bool success = false;
    bool queried = false;  // the result record was touched
    // -1 means that no query ran; 0 is the code of a query that found nothing.
    int32_t code = -1;
  };

  Outcome Run(int frame, int running, int localization) {
    return Run(frame, running, localization, scene_.G_T_I);
  }
  // Buffers the tracks right before the status, so that the query finds them. Tests of missing or
  // older tracks call RunStatus themselves.
  Outcome Run(int frame, int running, int localization, const Pose& G_T_I_truth) {
    manager_->AddFeatureTracks(Tracks(frame));
    return RunStatus(Status(frame, running, localization, G_T_I_truth));
  }
  // Each status gets fresh records. The manager sizes camera_data only after the gate has opened,
  // so an empty vector shows that no query ran. last_data_ and last_gl_ then hold the outcome of
  // this status alone, even if it was gated out.
  Outcome RunStatus(const std::shared_ptr<engine_data::VioStatus>& status) {
    map_transport::StructureBasedRelocalizationData data;
    map_transport::MapGlData gl;
    Outcome outcome;
    outcome.success = manager_->LocalizationBasedOnVioQuery(status, &data, &gl);
    outcome.queried = !data.camera_data.empty();
    if (outcome.queried) outcome.code = data.camera_data[0].status;
    last_data_ = std::move(data);
    last_gl_ = gl;
    return outcome;
  }

  MapInfo& Info() { return manager_->localizers_manager()->GetMapInfo(map_->GetId()); }

  std::shared_ptr<LoopDetectorManager> manager_;
  map_transport::StructureBasedRelocalizationData last_data_;
  map_transport::MapGlData last_gl_;
};

// One scripted run through the gate, the passes and the counters. Running code 2 makes the
// VIOGood evaluator ask, so every status that passes the manager's own gates is queried.
TEST_F(LoopDetectorManagerTest, ScriptedStatusesFollowGateModesAndCounters) {
  struct Step {
    int frame;
    int running;
    int localization;
    bool succeed;
    bool queried;
    int32_t code;
    // Expected after the step: a is compared with num_successes(), b with num_failed_queries().
    int32_t a, b;
    int32_t mode;
    std::vector<std::string> calls;  // kind:radius (radius only for "prior")
  };
  // The steps build on each other. At frame 4 two successes drop to one and the failures rise to
  // one, so the radius at frame 5 is 3.0 + 0.1 * 1 = 3.1. Frame 5 brings the successes to 0, which
  // leaves frames 6 and 7 with the full query alone; the success at frame 7 makes tracking
  // possible again at frame 8.
  const std::vector<Step> steps = {
      // A first full query localises (code 3).
      {1, 2, 0, true, true, 3, 1, 0, 2, {"full"}},
      // The same status again, and the odometry's uninitialised state: no query.
      {1, 2, 0, true, false, -1, 1, 0, 2, {}},
      {2, 1, 0, true, false, -1, 1, 0, 2, {}},
      // The odometry adopted the map: map tracking (code 4).
      {3, 2, 3, true, true, 4, 2, 0, 0, {"track"}},
      // Failures: tracking, the prior query at 3.0 m, then the full query; next time 3.1 m.
      {4, 2, 3, false, true, 0, 1, 1, 2, {"track", "prior:3.0", "full"}},
      {5, 2, 3, false, true, 0, 0, 2, 2, {"track", "prior:3.1", "full"}},
      // With A = 0 only full queries run.
      {6, 2, 3, false, true, 0, 0, 3, 2, {"full"}},
      // A success restores tracking on the next frame.
      {7, 2, 3, true, true, 3, 1, 0, 2, {"full"}},
      {8, 2, 3, true, true, 4, 2, 0, 0, {"track"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("frame " + std::to_string(step.frame));
    if (step.succeed) QueriesSucceed(); else QueriesFail();
    fake_->calls.clear();
    const Outcome outcome = Run(step.frame, step.running, step.localization);
    EXPECT_EQ(outcome.success, step.succeed && step.queried);
    EXPECT_EQ(outcome.queried, step.queried);
    EXPECT_EQ(outcome.code, step.code);
    EXPECT_EQ(manager_->num_successes(), step.a);
    EXPECT_EQ(manager_->num_failed_queries(), step.b);
    // A gated status leaves the mode of the last query in place, hence 2 in the steps without
    // calls.
    EXPECT_EQ(manager_->last_mode(), step.mode);
    std::vector<std::string> calls;
    for (const auto& call : fake_->calls) {
      std::string text = call.kind;
      if (call.kind == "prior") {
        char radius[16];
        std::snprintf(radius, sizeof(radius), ":%.1f", call.max_distance);
        text += radius;
      }
      calls.push_back(text);
    }
    EXPECT_EQ(calls, step.calls);
  }
}

TEST_F(LoopDetectorManagerTest, SuccessReportsPoseMapAndFrame) {
  QueriesSucceed();
  const Outcome outcome = Run(1, 2, 0);
  ASSERT_TRUE(outcome.success);
  EXPECT_EQ(last_data_.map_id, map_->GetId());
  EXPECT_EQ(last_data_.measurements_id, FrameId(1));
  EXPECT_EQ(last_data_.frame_index, 1001);
  ASSERT_TRUE(last_data_.ecef_T_tarnel != nullptr);
  const CameraData& camera = last_data_.camera_data[0];
  ASSERT_TRUE(camera.has_valid_G_T_I_ransac);
  EXPECT_LT((camera.G_T_I_ransac.translation() - scene_.G_T_I.translation()).norm(), 0.05);
  EXPECT_DOUBLE_EQ(Info().last_localization_time, 1.0);
  // Not yet adopted by the odometry: the next gated frame skips the evaluators.
  EXPECT_TRUE(manager_->force_query());
}

// The 20 successes are capped at 15 before the first failure is taken off, which leaves 14 after
// frame 21. Frame 35 still starts at 1 and tracks; it ends at 0, so frames 36 to 40 run full
// queries only. That makes 15 frames with tracking.
TEST_F(LoopDetectorManagerTest, FifteenFailuresAfterALongStreakEndTracking) {
  QueriesSucceed();
  for (int frame = 1; frame <= 20; ++frame) ASSERT_TRUE(Run(frame, 2, 3).success);
  ASSERT_EQ(manager_->num_successes(), 20);
  QueriesFail();
  int failures_with_tracking = 0;
  std::vector<double> radii;
  for (int frame = 21; frame <= 40; ++frame) {
    fake_->calls.clear();
    Run(frame, 2, 3);
    if (!fake_->calls.empty() && fake_->calls.front().kind == "track") ++failures_with_tracking;
    for (const auto& call : fake_->calls) {
      if (call.kind == "prior") radii.push_back(call.max_distance);
    }
  }
  EXPECT_EQ(failures_with_tracking, 15);
  ASSERT_GE(radii.size(), 3u);
  EXPECT_DOUBLE_EQ(radii[0], 3.0);
  EXPECT_DOUBLE_EQ(radii[1], 3.1);
  EXPECT_DOUBLE_EQ(radii[2], 3.2);
}

TEST_F(LoopDetectorManagerTest, StatusWithoutBufferedTracksClearsTheBuffer) {
  QueriesSucceed();
  manager_->AddFeatureTracks(Tracks(1));
  manager_->AddFeatureTracks(Tracks(2));
  // Frame 9 is not in the buffer, and such a miss empties it instead of keeping frames 1 and 2.
  EXPECT_FALSE(RunStatus(Status(9, 2, 0, scene_.G_T_I)).queried);
  EXPECT_EQ(manager_->feature_buffer_size(), 0u);
  // The tracks of the status's own frame and the older ones go; newer ones stay.
  manager_->AddFeatureTracks(Tracks(10));
  manager_->AddFeatureTracks(Tracks(11));
  manager_->AddFeatureTracks(Tracks(12));
  EXPECT_TRUE(RunStatus(Status(11, 2, 0, scene_.G_T_I)).success);
  EXPECT_EQ(manager_->feature_buffer_size(), 1u);
}

TEST_F(LoopDetectorManagerTest, StatusOlderThanATenthOfASecondIsSkippedButRemembered) {
  QueriesSucceed();
  manager_->AddFeatureTracks(Tracks(1));
  auto old = Status(1, 2, 0, scene_.G_T_I);
  old->creation_time = std::chrono::steady_clock::now() - std::chrono::milliseconds(150);
  EXPECT_FALSE(RunStatus(old).queried);
  // Images are asked for before the age is checked, so even this rejected status switches them on.
  EXPECT_TRUE(manager_->images_wanted());
  EXPECT_EQ(manager_->feature_buffer_size(), 0u);
  // Its identifier is stored: a fresh copy of the same status is not queried either.
  manager_->AddFeatureTracks(Tracks(1));
  EXPECT_FALSE(RunStatus(Status(1, 2, 0, scene_.G_T_I)).queried);
}

// The tracker's descriptors do not suit the relocaliser: images are kept once a status has
// passed the first gates, and a status too old to query still consumes them.
TEST_F(LoopDetectorManagerTest, ImagePathBuffersImagesOnlyOnceWantedAndOldStatusesConsumeThem) {
  // The constructor builds the image detector only if the descriptor types do not fit, so the flag
  // has to change before Make.
  FLAGS_quarlo_feature_detector = "vtrack";
  Make(/*fill_map_gl_data=*/false);
  auto cache = engine_data::ImageCache::Create(8, image_cache::DropPolicy::kDropOldest, false);
  manager_->AddImage(feature_combo_testing::AddImage(cache.get(), 1000, 1, 1));
  EXPECT_EQ(manager_->image_buffer_size(), 0u);
  // No tracks are buffered, so this status leads to no query, but it passes the first gates and
  // thereby turns image buffering on.
  RunStatus(Status(1, 2, 0, scene_.G_T_I));
  manager_->AddImage(feature_combo_testing::AddImage(cache.get(), 2000, 2, 1));
  manager_->AddStereoImages({feature_combo_testing::AddImage(cache.get(), 3000, 3, 1),
                             feature_combo_testing::AddImage(cache.get(), 3000, 3, 2)});
  EXPECT_EQ(manager_->image_buffer_size(), 2u);
  auto old = Status(4, 2, 0, scene_.G_T_I);
  old->creation_time = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // The image buffer is emptied before the age check rejects the status.
  EXPECT_FALSE(RunStatus(old).queried);
  EXPECT_EQ(manager_->image_buffer_size(), 0u);

  // A status the uninitialised odometry sends drops the image sets up to its frame.
  std::vector<generic::UniqueId> ids;
  for (int k = 5; k <= 7; ++k) {
    const engine_data::ImageClaimCheck image =
        feature_combo_testing::AddImage(cache.get(), 1000 * k, k, 1);
    const engine_data::ScopedConstImagePtr locked(
        image, image_cache::RegistrationInfo(__FILE__, __func__, __LINE__));
    ids.push_back(locked->id);
    manager_->AddImage(image);
  }
  auto gated = Status(6, /*running=*/1, 0, scene_.G_T_I);
  // The id of the middle image replaces the one Status set, so the sets of 5 and 6 are dropped and
  // that of 7 is left.
  gated->state.frame_id = ids[1];
  RunStatus(gated);
  EXPECT_EQ(manager_->image_buffer_size(), 1u);
}

// Statuses stopped before the tracks are taken must not leave them behind.
TEST_F(LoopDetectorManagerTest, BuffersStayBoundedOverGatedOutStatuses) {
  QueriesSucceed();
  // Each status stops at the initialisation gate and drops its own tracks, so nothing piles up.
  // The status after the loop gets as far as the age check, which has to trim the buffer as well.
  for (int frame = 1; frame <= 1000; ++frame) {
    manager_->AddFeatureTracks(Tracks(frame));
    RunStatus(Status(frame, /*running=*/1, 0, scene_.G_T_I));
  }
  EXPECT_EQ(manager_->feature_buffer_size(), 0u);
  auto old = Status(1001, 2, 0, scene_.G_T_I);
  old->creation_time = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  manager_->AddFeatureTracks(Tracks(1001));
  RunStatus(old);
  EXPECT_EQ(manager_->feature_buffer_size(), 0u);
}

// The manager was built with a real engine, so at first the flag alone stops the queries. The
// second part changes the options, which decide what the constructor builds.
TEST_F(LoopDetectorManagerTest, EngineNoneIgnoresMapsAndDropsTracks) {
  FLAGS_loop_detector_engine = "none";
  for (int frame = 1; frame <= 5; ++frame) {
    manager_->AddFeatureTracks(Tracks(frame));
    EXPECT_FALSE(RunStatus(Status(frame, 2, 0, scene_.G_T_I)).queried);
  }
  EXPECT_EQ(manager_->feature_buffer_size(), 0u);

  // A manager built with the engine "none" has no localizers manager; a map update is ignored.
  options_.loop_detector_engine = "none";
  auto provider = testing_util::MakeProvider(options_, records_);
  LoopDetectorManager none(calibration_, false, provider.get());
  EXPECT_EQ(none.localizers_manager(), nullptr);
  auto information = std::make_shared<MapLoadingInformation>();
  information->map = map_;
  none.UpdateMap(information);
}

// The tracker's FREAK descriptors feed relocalisation directly: no image detector is needed, so
// a descriptor the detector does not support must not stop the manager.
TEST_F(LoopDetectorManagerTest, FreakPathBuildsWithoutTheImageDetector) {
  options_.feature_descriptor = "ocvfreak";
  Make(/*fill_map_gl_data=*/false);
  QueriesSucceed();
  EXPECT_TRUE(Run(1, 2, 0).success);
}

TEST_F(LoopDetectorManagerTest, MapGlDataHoldsRaysColouredByVerdict) {
  // SetUp built a manager that does not fill the drawing record, so it is replaced by one that
  // does.
  Make(/*fill_map_gl_data=*/true);
  QueriesSucceed();
  ASSERT_TRUE(Run(1, 2, 0).success);
  ASSERT_TRUE(last_gl_.structure_graph != nullptr);
  const engine_data::GraphData& lines = *last_gl_.structure_graph;
  const CameraData& camera = last_data_.camera_data[0];
  ASSERT_EQ(lines.count, camera.G_p_landmarks.cols());
  for (int j = 0; j < camera.G_p_landmarks.cols(); ++j) {
    // Inliers and outliers use the same three values in reverse order, so every ray shows which
    // verdict it was drawn with.
    const Eigen::Matrix<uint8_t, 3, 1> expected =
        camera.inlier[j] ? Eigen::Matrix<uint8_t, 3, 1>(51, 130, 236)
                         : Eigen::Matrix<uint8_t, 3, 1>(236, 130, 51);
    EXPECT_EQ(lines.colors.col(j), expected) << j;
  }
}

TEST_F(LoopDetectorManagerTest, MapGlDataUntouchedWhenNotAskedFor) {
  QueriesSucceed();
  ASSERT_TRUE(Run(1, 2, 0).success);
  EXPECT_EQ(last_gl_.kind, 1);
  EXPECT_EQ(last_gl_.structure_graph, nullptr);
  EXPECT_EQ(last_gl_.keyframe_graph, nullptr);
}

// The index is checked before the calibration is read, so an empty calibration will do and the
// null camera output is not reached. The process that ends is the child EXPECT_DEATH starts, not
// the test itself.
TEST(GetQueryCameraCalibrationDeathTest, OnlyTwoQueryCameras) {
  brenvik::QuarloCalibrationConfig<double> calibration;
  calibration_provider::CalibrationProvider provider("", calibration);
  Pose I_T_C;
  EXPECT_DEATH(GetQueryCameraCalibration(2, provider, nullptr, &I_T_C),
               "Unsupported camera index: 2");
}

// --- One map: per-camera query, verification, corruption.

TEST_F(LoopDetectorManagerTest, MapTrackingWithNothingInViewIsCorrupted) {
  // The fake offers ten matches but reports no visible landmark. The missing landmarks decide: the
  // groups stay empty and the code is 2, the one CheckTrackingCorrupt reacts to.
  fake_->num_visible = 0;
  fake_->track_matches = MatchesOf(0, 10);
  loop_closure::ProjectedImage image;
  std::vector<StructureMatchGroup> groups;
  CameraData status;
  int32_t visible = -1;
  EXPECT_FALSE(manager_->RunQueryOrTracking(image, scene_.G_T_I, Pose(), map_->GetId(),
                                            loop_detector::kMapTracking, &groups, &status,
                                            &visible, 3.0));
  EXPECT_EQ(status.status, 2);
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(visible, 0);
}

TEST_F(LoopDetectorManagerTest, FullQueryWithoutGroupsLeavesCodeZero) {
  QueriesFail();
  const Outcome outcome = Run(1, 2, 0);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.code, 0);
}

TEST_F(LoopDetectorManagerTest, SecondGroupTriedOnlyAfterTheFirstFails) {
  // The first group pairs every keypoint with the wrong landmark.
  map_transport::StructureMatches wrong = MatchesOf(0, 100);
  // Shifts each landmark by 37 within 100, so 70 becomes 7. No keypoint keeps its own landmark,
  // and verification has to reject the group and go on to the next.
  for (auto& m : wrong) m.landmark_index = (m.landmark_index + 37) % 100;
  std::vector<StructureMatchGroup> groups = {GroupOf(wrong), GroupOf(MatchesOf(0, 100))};
  std::vector<std::shared_ptr<loop_closure::ProjectedImage>> images;
  ProjectDescriptorsOfFeatureMeasurements(
      *calibration_, scene_.G_T_I, manager_->localizers_manager()->GetDescriptorProjectionFunction(),
      *Tracks(1), &images);
  CameraData camera;
  std::vector<int> inliers;
  int match_index = -1;
  EXPECT_TRUE(manager_->RunSingleCameraGeometricVerification(
      *images[0], scene_.G_T_I, scene_.G_T_I, scene_.C_T_I.Inverse(),
      loop_detector::kLocalizationFullMap, 0, map_->GetId(), &groups, 0, &camera, &inliers,
      &match_index));
  EXPECT_EQ(match_index, 1);
  EXPECT_EQ(camera.status, 3);
}

TEST_F(LoopDetectorManagerTest, AugmentationRecordsTheCountBeforeReusedMatches) {
  options_.use_augmentation_with_previous_matches = true;
  Make(/*fill_map_gl_data=*/false);
  QueriesSucceed();
  ASSERT_TRUE(Run(1, 2, 0).success);  // stores the inliers for later frames
  std::vector<std::shared_ptr<loop_closure::ProjectedImage>> images;
  ProjectDescriptorsOfFeatureMeasurements(
      *calibration_, scene_.G_T_I, manager_->localizers_manager()->GetDescriptorProjectionFunction(),
      *Tracks(2), &images);
  // Keep only 17 inlier keypoints in view; the group matches 12 of them.
  std::vector<int> kept;
  for (int i = 0; i < 100 && kept.size() < 17; ++i) {
    if (last_data_.camera_data[0].inlier[i]) kept.push_back(last_data_.camera_data[0].feature_ids[i]);
  }
  loop_closure::ProjectedImage& image = *images[0];
  // -1 takes a keypoint out of view for the reuse of earlier matches. In this scene a keypoint's
  // id is also its index, so each kept id goes back to its own place.
  std::vector<int32_t> ids(image.feature_ids.size(), -1);
  for (int id : kept) ids[static_cast<size_t>(id)] = id;
  image.feature_ids = ids;
  map_transport::StructureMatches twelve;
  // Only 12 of the 17 visible keypoints are matched here. The other 5 have to come from the
  // earlier frame, which gives 17 in the group while the recorded count stays at 12.
  for (size_t k = 0; k < 12; ++k) twelve.push_back(MatchesOf(kept[k], 1)[0]);
  std::vector<StructureMatchGroup> groups = {GroupOf(twelve)};
  EXPECT_TRUE(manager_->AugmentWithPreviousMatches(image, map_->GetId(), &groups));
  EXPECT_EQ(groups[0].num_non_augmented_matches, 12);
  EXPECT_EQ(groups[0].structure_matches.size(), 17u);
}

TEST(LocalizationQualityTest, FollowsTheModesFormula) {
  CameraData tracking;
  tracking.num_matches = 40;
  tracking.inlier_ratio = 0.5;
  ComputeLocalizationQuality(loop_detector::kMapTracking, 100, &tracking);
  EXPECT_DOUBLE_EQ(tracking.quality, 0.675);
  CameraData query;
  // A full query reaches quality 1.0 at an inlier ratio of 0.8 although its second argument is 0
  // and num_matches is left unset, unlike the tracking case above, which is given both.
  query.inlier_ratio = 0.8;
  ComputeLocalizationQuality(loop_detector::kLocalizationFullMap, 0, &query);
  EXPECT_DOUBLE_EQ(query.quality, 1.0);
}

TEST_F(LoopDetectorManagerTest, PoseEstimationModesOutsideTheSingleCameraPathDie) {
  std::vector<std::shared_ptr<loop_closure::ProjectedImage>> images;
  ProjectDescriptorsOfFeatureMeasurements(
      *calibration_, scene_.G_T_I, manager_->localizers_manager()->GetDescriptorProjectionFunction(),
      *Tracks(1), &images);
  // Each mode gets fresh inputs. The fatal call runs in a child process, so the loop goes on and
  // the fixture's manager is not changed by it.
  for (int mode : {1, 3}) {
    std::vector<StructureMatchGroup> groups = {GroupOf(MatchesOf(0, 100))};
    CameraData camera;
    std::vector<int> inliers;
    int match_index = 0;
    EXPECT_DEATH(manager_->RunSingleCameraGeometricVerification(
                     *images[0], scene_.G_T_I, scene_.G_T_I, scene_.C_T_I.Inverse(),
                     loop_detector::kLocalizationFullMap, mode, map_->GetId(), &groups, 0,
                     &camera, &inliers, &match_index),
                 "Pose estimation mode " + std::to_string(mode) +
                     " is not allowed for a single query camera.");
  }
  QueriesSucceed();
  map_transport::StructureBasedRelocalizationData data;
  EXPECT_DEATH(manager_->QueryPlusTrackMapOverall(images, scene_.G_T_I, map_->GetId(),
                                                  loop_detector::kLocalizationFullMap, 3, &data,
                                                  -1.0),
               "Querying from temporal consecutive keyframes is not");
  // An unknown mode is logged and returns false, whereas mode 3 ends the process. The capture
  // starts after the death test, right before the call whose message it has to hold.
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(manager_->QueryPlusTrackMapOverall(images, scene_.G_T_I, map_->GetId(),
                                                  loop_detector::kLocalizationFullMap, 5, &data,
                                                  -1.0));
  EXPECT_TRUE(testing::LoggedExactly(&capture, 6, "Pose estimation mode 5 not known."));
}

// The generalized verification needs matches in two cameras at least; with one the map fails.
TEST_F(LoopDetectorManagerTest, GeneralizedVerificationWithOneCameraFailsTheMap) {
  std::vector<std::shared_ptr<loop_closure::ProjectedImage>> images;
  ProjectDescriptorsOfFeatureMeasurements(
      *calibration_, scene_.G_T_I, manager_->localizers_manager()->GetDescriptorProjectionFunction(),
      *Tracks(1), &images);
  QueriesSucceed();
  map_transport::StructureBasedRelocalizationData data;
  android_stand_in::ScopedLogCapture capture;
  // Mode 1 ends the process in the single-camera step, but at this level it selects the N-camera
  // verification, which logs a message and gives up.
  EXPECT_FALSE(manager_->QueryPlusTrackMapOverall(images, scene_.G_T_I, map_->GetId(),
                                                  loop_detector::kLocalizationFullMap, 1, &data,
                                                  -1.0));
  EXPECT_TRUE(testing::LoggedExactly(
      &capture, 5, "Not enough matches to perform N-camera geometric verification."));
  // The camera did get its matches, so the code is 1 and not the 0 of a query without groups.
  EXPECT_EQ(data.camera_data[0].status, 1);
  EXPECT_EQ(data.camera_data[0].quality, 0.0);
}

// One camera (a phone): a corrupted map-tracking result resets the map's alignment and the
// counters although the verification failed, and the next query goes through the evaluators.
TEST_F(LoopDetectorManagerTest, CorruptedSingleCameraResetsAlignmentAndCounters) {
  QueriesSucceed();
  // Frame 1 is a full query and frame 2 tracks, so the map is being tracked when the corruption
  // comes.
  ASSERT_TRUE(Run(1, 2, 3).success);
  ASSERT_TRUE(Run(2, 2, 3).success);
  ASSERT_EQ(manager_->last_mode(), 0);
  // Without this, the identity expected after the reset would prove nothing.
  ASSERT_FALSE(Info().tarnel_T_vio.IsIdentity());
  // Map tracking sees nothing; no other attempt localises either.
  fake_->num_visible = 0;
  fake_->query_groups.clear();
  // Corruption sets the successes to 0 and the failures to -1. The frame then counts as a failure:
  // the successes go to -1 and are raised to 0, the failures go from -1 to 0. The forced query set
  // by the reset is overwritten at the end, as nothing localised.
  const Outcome outcome = Run(3, 2, 3);
  EXPECT_FALSE(outcome.success);
  EXPECT_TRUE(Info().tarnel_T_vio.IsIdentity());
  EXPECT_EQ(manager_->num_successes(), 0);
  EXPECT_EQ(manager_->num_failed_queries(), 0);
  EXPECT_FALSE(manager_->force_query());
  // Good odometry without a map adopted: the evaluators decline (no forced query) ...
  fake_->calls.clear();
  EXPECT_FALSE(Run(4, 3, 0).queried);
  EXPECT_TRUE(fake_->calls.empty());
  // ... and when they ask, the query is a full one.
  QueriesSucceed();
  // With no success counted, the tracked map is passed over although the status reports one, so
  // just one call is recorded.
  EXPECT_TRUE(Run(5, 2, 3).success);
  ASSERT_EQ(fake_->calls.size(), 1u);
  EXPECT_EQ(fake_->calls[0].kind, "full");
}

}  // namespace
}  // namespace localization
