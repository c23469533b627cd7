#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/loop_detector_manager.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "perception/loop_closure/localization/testing/relocalization_scene.h"
#include "perception/loop_closure/localization_backend/src/backend_test_util.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/flags.h"
#include "perception/mapping/map_structure/map.h"
#include "testing/log_lines.h"

namespace localization {
namespace {

using testing_scene::Pose;
constexpr int kDims = 16;
constexpr double kFocal = 500.0;

// A map's relocaliser with scripted answers over the landmarks of a scene.
class FakeLocalizer : public LocalizerBase {
 public:
  struct Call {
    std::string kind;  // "track", "prior" or "full"
    double max_distance = 0.0;
    Pose G_T_C;
  };

  bool Init(const loop_closure::LoopClosureFileProvider*) override { return true; }
  bool Init(const loop_closure::LoopDetectorInitOptions&,
            const loop_closure::LoopClosureFileProvider*) override {
    return true;
  }
  QueryResult Query(const loop_closure::ProjectedImage&, const QueryOptions& options) override {
    calls.push_back({options.G_T_C.IsIdentity() ? "full" : "prior", options.max_distance,
                     options.G_T_C});
    QueryResult result;
    result.matches = query_groups;
    result.num_matched_keyframes = num_matched_keyframes;
    return result;
  }
  bool TrackMap(const loop_closure::ProjectedImage&, const Pose& G_T_C, int32_t* visible,
                std::vector<int32_t>*, map_transport::StructureMatches* matches) override {
    calls.push_back({"track", 0.0, G_T_C});
    *visible = num_visible;
    *matches = track_matches;
    return !matches->empty();
  }
  void AddProjectedImageWithLandmarks(const loop_closure::ProjectedImage&, const Pose&,
                                      const LandmarkPositions&) override {}
  void RemoveLandmarks(const std::vector<generic::UniqueId>&) override {}
  void UpdateLandmarks(const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>&,
                       const map_structure::Map&) override {}
  void LoadSummaryMap(const std::shared_ptr<const map_structure::LocalizationSummaryMap>&) override {}
  void ProjectDescriptors(
      const std::vector<engine_data::FeatureDescriptorRefBase<unsigned char const, 0>>& d,
      Eigen::MatrixXf* projected) const override {
    *projected = Eigen::MatrixXf::Zero(kDims, static_cast<Eigen::Index>(d.size()));
  }
  void Clear() override {}
  int GetNumKeyframes() override { return 1; }
  Eigen::Vector3d GetLandmarkPosition(int i) override { return G_points.col(i); }
  Eigen::Matrix3d GetLandmarkCovariance(int) override { return Eigen::Matrix3d::Identity() * 1e-4; }
  std::pair<loop_closure::KeyframeCameraId, int32_t> GetObservation(int) override { return {}; }
  const Pose* GetKeyframePose(int) override { return &keyframe_pose; }
  bool HasLandmarkIndex(int) override { return true; }
  generic::UniqueId GetLandmarkId(int) override { return {}; }
  bool HasKeyframe(const loop_closure::KeyframeCameraId&) override { return true; }

  Eigen::Matrix3Xd G_points;
  std::vector<StructureMatchGroup> query_groups;
  int32_t num_matched_keyframes = 1;
  map_transport::StructureMatches track_matches;
  int32_t num_visible = 100;
  Pose keyframe_pose;
  std::vector<Call> calls;
};

Pose Yawed(double degrees, const Eigen::Vector3d& shift) {
  return testing_scene::FromRotation(testing_scene::Rot(Eigen::Vector3d::UnitZ(), degrees), shift);
}

map_transport::StructureMatches MatchesOf(int first, int count) {
  map_transport::StructureMatches matches;
  for (int i = first; i < first + count; ++i) {
    map_transport::StructureMatch m;
    m.keypoint_index = i;
    m.landmark_index = i;
    m.keyframe_indices = {0};
    matches.push_back(m);
  }
  return matches;
}

StructureMatchGroup GroupOf(map_transport::StructureMatches matches) {
  StructureMatchGroup group;
  group.structure_matches = std::move(matches);
  return group;
}

class LoopDetectorManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLAGS_loop_detector_engine = "kd_tree";
    FLAGS_pose_estimation_mode = 0;
    scene_ = testing_scene::MakeScene(80, 20, 11);
    // The odometry's frame: the map's turned by 30 degrees about gravity and shifted.
    tarnel_T_vio_ = Yawed(30.0, Eigen::Vector3d(0.5, -1.0, 0.2));
    fake_ = std::make_shared<FakeLocalizer>();
    fake_->G_points = scene_.G_points;
    options_.feature_descriptor = "lens_invariant_ocvfreak";
    records_ = testing_util::RandomRecords(kDims, 4, 3);
    Make(/*fill_map_gl_data=*/false);
  }

  void TearDown() override {
    FLAGS_loop_detector_engine = "inverted_multi_index";
    FLAGS_pose_estimation_mode = 0;
  }

  void Make(bool fill_map_gl_data) {
    provider_ = testing_util::MakeProvider(options_, records_);
    brenvik::QuarloCalibrationConfig<double> calibration;
    Eigen::VectorXd intrinsics(6);
    intrinsics << kFocal, kFocal, 320.0, 240.0, 0.0, 0.0;
    calibration.id_to_camera[0] = camera_models::CameraModelFactory<double>().BuildCameraModel(
        "calibu_fu_fv_u0_v0_k1_k2", intrinsics, 640, 480);
    calibration.a_T_b_map[brenvik::kIMUID0][brenvik::kCameraIDMotionTrackingPrimary] =
        scene_.C_T_I.Inverse();
    calibration.a_T_b_map[brenvik::kIMUID0][brenvik::kDeviceFrame] = Pose();
    calibration_ = std::make_shared<calibration_provider::CalibrationProvider>("", calibration);
    auto fake = fake_;
    manager_ = std::allocate_shared<LoopDetectorManager>(
        Eigen::aligned_allocator<LoopDetectorManager>(), calibration_, fill_map_gl_data,
        provider_.get(),
        [fake](const loop_closure::LoopDetectorInitOptions&,
               const loop_closure::LoopClosureFileProvider&) -> std::shared_ptr<LocalizerBase> {
          return fake;
        });
    map_ = std::make_shared<map_structure::Map>();
    auto information = std::make_shared<MapLoadingInformation>();
    information->map = map_;
    manager_->UpdateMap(information);
  }

  // The frame of the scene, numbered `frame`.
  std::shared_ptr<engine_data::FeatureTracksAndIMUMeasurements> Tracks(int frame) {
    auto tracks = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
    engine_data::FeatureMeasurements& m = tracks->feature_measurements[0];
    const int n = static_cast<int>(scene_.image_points.cols());
    m.id = FrameId(frame);
    m.frame_index = 1000 + frame;
    m.timestamp = frame;
    m.measurements = scene_.image_points * kFocal;
    m.measurements.row(0).array() += 320.0;
    m.measurements.row(1).array() += 240.0;
    m.feature_ids = scene_.feature_ids;
    m.orientations.assign(n, 0.0f);
    m.scales.assign(n, 1.0f);
    m.descriptors.Reset(64, n);
    m.descriptors.Resize(n);
    tracks->undistorted_feature_measurements[0] = engine_data::UndistortedFeatureMeasurements(n);
    tracks->undistorted_feature_measurements[0].undistorted_measurements = scene_.image_points;
    tracks->undistorted_feature_measurements[0].valid_undistorted_measurements.assign(n, 1);
    return tracks;
  }

  static generic::UniqueId FrameId(int frame) { return generic::UniqueId(0x77, frame + 1); }

  // A status of frame `frame` in the odometry's frame; `running` 3 is the good running state,
  // `localization` 3 means the odometry tracks the map.
  std::shared_ptr<engine_data::VioStatus> Status(int frame, int running, int localization,
                                                 const Pose& G_T_I_truth) {
    auto status = std::make_shared<engine_data::VioStatus>();
    status->state.frame_id = FrameId(frame);
    status->state.timestamp = frame;
    const Pose vio_T_I = tarnel_T_vio_.Inverse() * G_T_I_truth;
    status->state.position = vio_T_I.translation();
    status->state.orientation = vio_T_I.quaternion();
    status->initialization_state = running == 1 ? 1 : 3;
    status->running_state = running == 3 ? engine_data::kRunning : engine_data::kTrackingLost;
    status->localization_result.status = localization;
    if (localization == 2 || localization == 3) {
      status->localization_result.map_id = map_->GetId();
      status->localization_result.tarnel_T_vio = tarnel_T_vio_;
    }
    return status;
  }

  struct Outcome {
    bool success = false;
    bool queried = false;  // the result record was touched
    int32_t code = -1;
  };

  Outcome Run(int frame, int running, int localization) {
    return Run(frame, running, localization, scene_.G_T_I);
  }
  Outcome Run(int frame, int running, int localization, const Pose& G_T_I_truth) {
    manager_->AddFeatureTracks(Tracks(frame));
    return RunStatus(Status(frame, running, localization, G_T_I_truth));
  }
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

  void QueriesSucceed() {
    fake_->query_groups = {GroupOf(MatchesOf(0, 100))};
    fake_->track_matches = MatchesOf(0, 100);
  }
  void QueriesFail() {
    fake_->query_groups.clear();
    fake_->track_matches.clear();
  }

  MapInfo& Info() { return manager_->localizers_manager()->GetMapInfo(map_->GetId()); }

  testing_scene::Scene scene_;
  Pose tarnel_T_vio_;
  std::shared_ptr<FakeLocalizer> fake_;
  loop_closure::LoopDetectorInitOptions options_ =
      testing_util::BackendOptions("kd_tree", kDims, 100.0, 1, 0.0);
  testing_util::Records records_;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> provider_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_;
  std::shared_ptr<LoopDetectorManager> manager_;
  std::shared_ptr<map_structure::Map> map_;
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
    int32_t a, b;
    int32_t mode;
    std::vector<std::string> calls;  // kind:radius (radius only for "prior")
  };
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

TEST_F(LoopDetectorManagerTest, FifteenFailuresAfterALongStreakEndTracking) {
  QueriesSucceed();
  for (int frame = 1; frame <= 20; ++frame) ASSERT_TRUE(Run(frame, 2, 3).success);
  ASSERT_EQ(manager_->num_successes(), 20);
  QueriesFail();
  int failures_with_tracking = 0;
  for (int frame = 21; frame <= 40; ++frame) {
    fake_->calls.clear();
    Run(frame, 2, 3);
    if (!fake_->calls.empty() && fake_->calls.front().kind == "track") ++failures_with_tracking;
  }
  EXPECT_EQ(failures_with_tracking, 15);
}

TEST_F(LoopDetectorManagerTest, StatusWithoutBufferedTracksClearsTheBuffer) {
  QueriesSucceed();
  manager_->AddFeatureTracks(Tracks(1));
  manager_->AddFeatureTracks(Tracks(2));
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
  EXPECT_TRUE(manager_->images_wanted());
  EXPECT_EQ(manager_->feature_buffer_size(), 0u);
  // Its identifier is stored: a fresh copy of the same status is not queried either.
  manager_->AddFeatureTracks(Tracks(1));
  EXPECT_FALSE(RunStatus(Status(1, 2, 0, scene_.G_T_I)).queried);
}

// Statuses stopped before the tracks are taken must not leave them behind.
TEST_F(LoopDetectorManagerTest, BuffersStayBoundedOverGatedOutStatuses) {
  QueriesSucceed();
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

TEST_F(LoopDetectorManagerTest, MapGlDataHoldsRaysColouredByVerdict) {
  Make(/*fill_map_gl_data=*/true);
  QueriesSucceed();
  ASSERT_TRUE(Run(1, 2, 0).success);
  ASSERT_TRUE(last_gl_.structure_graph != nullptr);
  const engine_data::GraphData& lines = *last_gl_.structure_graph;
  const CameraData& camera = last_data_.camera_data[0];
  ASSERT_EQ(lines.count, camera.G_p_landmarks.cols());
  for (int j = 0; j < camera.G_p_landmarks.cols(); ++j) {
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

TEST(GetQueryCameraCalibrationDeathTest, OnlyTwoQueryCameras) {
  brenvik::QuarloCalibrationConfig<double> calibration;
  calibration_provider::CalibrationProvider provider("", calibration);
  Pose I_T_C;
  EXPECT_DEATH(GetQueryCameraCalibration(2, provider, nullptr, &I_T_C),
               "Unsupported camera index: 2");
}

// --- One map: per-camera query, verification, corruption.

TEST_F(LoopDetectorManagerTest, MapTrackingWithNothingInViewIsCorrupted) {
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
  std::vector<int32_t> ids(image.feature_ids.size(), -1);
  for (int id : kept) ids[static_cast<size_t>(id)] = id;
  image.feature_ids = ids;
  map_transport::StructureMatches twelve;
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
  query.inlier_ratio = 0.8;
  ComputeLocalizationQuality(loop_detector::kLocalizationFullMap, 0, &query);
  EXPECT_DOUBLE_EQ(query.quality, 1.0);
}

TEST_F(LoopDetectorManagerTest, PoseEstimationModesOutsideTheSingleCameraPathDie) {
  std::vector<std::shared_ptr<loop_closure::ProjectedImage>> images;
  ProjectDescriptorsOfFeatureMeasurements(
      *calibration_, scene_.G_T_I, manager_->localizers_manager()->GetDescriptorProjectionFunction(),
      *Tracks(1), &images);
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
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(manager_->QueryPlusTrackMapOverall(images, scene_.G_T_I, map_->GetId(),
                                                  loop_detector::kLocalizationFullMap, 5, &data,
                                                  -1.0));
  EXPECT_TRUE(testing::LoggedExactly(&capture, 6, "Pose estimation mode 5 not known."));
}

// One camera (a phone): a corrupted map-tracking result resets the map's alignment and the
// counters although the verification failed, and the next query goes through the evaluators.
TEST_F(LoopDetectorManagerTest, CorruptedSingleCameraResetsAlignmentAndCounters) {
  QueriesSucceed();
  ASSERT_TRUE(Run(1, 2, 3).success);
  ASSERT_TRUE(Run(2, 2, 3).success);
  ASSERT_EQ(manager_->last_mode(), 0);
  ASSERT_FALSE(Info().tarnel_T_vio.IsIdentity());
  // Map tracking sees nothing; no other attempt localises either.
  fake_->num_visible = 0;
  fake_->query_groups.clear();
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
  EXPECT_TRUE(Run(5, 2, 3).success);
  ASSERT_EQ(fake_->calls.size(), 1u);
  EXPECT_EQ(fake_->calls[0].kind, "full");
}

}  // namespace
}  // namespace localization
