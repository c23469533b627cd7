/*
 * Tests the manager mostly through a recording localizer that notes what it is handed, so call
 * order, ids, poses and copied columns can be compared exactly. One test runs a real localizer
 * over a synthetic world and queries it from a second session. The summary map tests drive the
 * option adjustment with a table of engines and compression values, then check the initialization
 * that uses it. Broken preconditions are checked with death tests that match the text of the
 * failing check.
 */
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/localizers_manager.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "android/log.h"
#include "android_stand_in/log_capture.h"
#include "base/generic/random_generator.h"
#include "gtest/gtest.h"
#include "perception/loop_closure/localization/include/localization/localizer.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/loop_closure/localization_backend/testing/summary_map_test_util.h"
#include "perception/map_data/map_structure/keyframe.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/map_data/map_structure/testing/map_testing.h"
#include "testing/log_lines.h"
#include "testing/revisit_world.h"

namespace localization {
namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;
using CameraData = map_transport::StructureBasedRelocalizationData::CameraData;
using IdSet = std::set<generic::UniqueId>;

// Records what the manager hands to a localizer; answers landmark lookups from the index.
class RecordingLocalizer : public LocalizerBase {
 public:
  // Keeps only the number of landmarks, not their positions, because the tests ask just whether an
  // image brought any.
  struct AddedImage {
    generic::UniqueId keyframe_id;
    int64_t camera_index;
    Pose G_T_C;
    size_t num_landmarks;
  };

  bool Init(const loop_closure::LoopClosureFileProvider*) override { return true; }
  // Returns init_result so that a test can make the check in InitializeLocalizerForSummaryMap
  // fail. The engine name is stored first, which shows what options arrived.
  bool Init(const loop_closure::LoopDetectorInitOptions& options,
            const loop_closure::LoopClosureFileProvider*) override {
    init_engine = options.loop_detector_engine;
    return init_result;
  }
  QueryResult Query(const loop_closure::ProjectedImage&, const QueryOptions&) override { return {}; }
  bool TrackMap(const loop_closure::ProjectedImage&, const Pose&, int32_t*, std::vector<int32_t>*,
                map_transport::StructureMatches*) override {
    return false;
  }
  // Images pile up over the localizer's lifetime, whereas the removed and updated lists below hold
  // only the latest call.
  void AddProjectedImageWithLandmarks(const loop_closure::ProjectedImage& entry, const Pose& G_T_C,
                                      const LandmarkPositions& landmarks) override {
    added.push_back({entry.keyframe_id, entry.camera_index, G_T_C, landmarks.size()});
    calls.push_back("add");
  }
  void RemoveLandmarks(const std::vector<generic::UniqueId>& landmark_ids) override {
    removed = landmark_ids;
    calls.push_back("remove");
  }
  void UpdateLandmarks(const std::unordered_set<generic::UniqueId, generic::UniqueIdHash>& ids,
                       const map_structure::Map&) override {
    updated = IdSet(ids.begin(), ids.end());
    calls.push_back("update");
  }
  void LoadSummaryMap(
      const std::shared_ptr<const map_structure::LocalizationSummaryMap>& summary_map) override {
    loaded = summary_map;
    calls.push_back("load");
  }
  // Gives one zero column of four rows per descriptor. The values do not matter to these tests,
  // but the column count must match, since InsertKeyframe skips an image with no columns.
  void ProjectDescriptors(const loop_closure::DescriptorRefs& descriptors,
                          Eigen::MatrixXf* projected) const override {
    projected->setZero(4, static_cast<Eigen::Index>(descriptors.size()));
  }
  void Clear() override {}
  int GetNumKeyframes() override { return 0; }
  // Index 2 gives (2, 4, 6), so a position copied from the wrong landmark shows up in a
  // comparison.
  Eigen::Vector3d GetLandmarkPosition(int index) override {
    return Eigen::Vector3d(index, 2.0 * index, 3.0 * index);
  }
  Eigen::Matrix3d GetLandmarkCovariance(int index) override {
    // Adding one keeps index 0 from giving a zero matrix, which could pass for a block that was
    // not filled.
    return (index + 1.0) * Eigen::Matrix3d::Identity();
  }
  std::pair<loop_closure::KeyframeCameraId, int32_t> GetObservation(int) override { return {}; }
  const Pose* GetKeyframePose(int) override { return nullptr; }
  // Answers true for one index only, so a test can tell that the index was passed on unchanged.
  bool HasLandmarkIndex(int index) override { return index == 5; }
  generic::UniqueId GetLandmarkId(int) override { return {}; }
  bool HasKeyframe(const loop_closure::KeyframeCameraId&) override { return false; }

  bool init_result = true;
  std::string init_engine;
  std::vector<AddedImage> added;
  std::vector<generic::UniqueId> removed;
  IdSet updated;
  std::shared_ptr<const map_structure::LocalizationSummaryMap> loaded;
  // Names of the recorded calls in the order they came, used to check that images are added before
  // landmarks are removed and updated.
  std::vector<std::string> calls;
};

class LocalizersManagerTest : public ::testing::Test {
 protected:
  // The fixed seed is set before the random records are drawn, which keeps the fixture's data the
  // same from run to run.
  LocalizersManagerTest() {
    FLAGS_random_generator_use_random_seed = false;
    options_ = std::make_shared<loop_closure::LoopDetectorInitOptions>(
        testing_util::BackendOptions("kd_tree", 16, 100.0, 1, 0.0));
    provider_ = testing_util::MakeProvider(*options_, testing_util::RandomRecords(16, 4, 3));
  }

  // A manager whose localizers are recording ones, kept in `localizers_` in creation order.
  std::unique_ptr<LocalizersManager> RecordingManager(bool fill_map_gl_data = false) {
    // The lambda captures the fixture, so the manager must not create localizers after the fixture
    // is gone. Sharing the pointer lets a test inspect the same object that the manager uses.
    return std::make_unique<LocalizersManager>(
        options_, provider_.get(), fill_map_gl_data,
        [this](const loop_closure::LoopDetectorInitOptions&,
               const loop_closure::LoopClosureFileProvider&) {
          auto localizer = std::make_shared<RecordingLocalizer>();
          localizers_.push_back(localizer);
          return localizer;
        });
  }

  // Maps from separate calls get different ids, so tests can load several of them into one
  // manager.
  static map_structure::map_testing::SyntheticMap SmallMap() {
    map_structure::map_testing::SyntheticMapOptions options;
    options.num_keyframes = 3;
    options.num_points = 150;
    return map_structure::map_testing::BuildSyntheticMap(options);
  }

  // Marks the keyframes with kind 0, which the manager handles as added, and lists no landmarks.
  // Valid landmarks seen by those keyframes therefore land in the removal list, which does no harm
  // with a recording localizer.
  static MapLoadingInformation AllKeyframes(const map_structure::map_testing::SyntheticMap& m) {
    MapLoadingInformation info;
    info.map = m.map;
    for (const auto& keyframe : m.keyframes) info.keyframe_changes.push_back({keyframe.GetId(), 0});
    return info;
  }

  std::shared_ptr<loop_closure::LoopDetectorInitOptions> options_;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> provider_;
  std::vector<std::shared_ptr<RecordingLocalizer>> localizers_;
};

// Follows one map through two updates with another map added after them, checking that the first
// map's localizer and record are kept rather than rebuilt.
TEST_F(LocalizersManagerTest, OneLocalizerAndMapInfoPerMapReusedByLaterUpdates) {
  auto manager = RecordingManager();
  EXPECT_FALSE(manager->HasAnyLocalizer());
  const auto a = SmallMap();
  const auto b = SmallMap();
  const generic::UniqueId id_a = a.map->GetId(), id_b = b.map->GetId();
  ASSERT_NE(id_a, id_b);

  manager->UpdateMap(AllKeyframes(a));
  ASSERT_EQ(localizers_.size(), 1u);
  EXPECT_TRUE(manager->HasLocalizer(id_a));
  EXPECT_FALSE(manager->HasLocalizer(id_b));
  EXPECT_EQ(&manager->GetLocalizer(id_a), localizers_[0].get());
  // This reference is held across later updates and the insertion of a second map. The address
  // check further down requires that records do not move when the container grows.
  const LocalizersManager::MapInfo& info = manager->GetMapInfo(id_a);
  EXPECT_EQ(info.last_localization_time, -1.0);
  EXPECT_TRUE(info.tarnel_T_vio.IsIdentity());
  EXPECT_TRUE(info.ecef_T_tarnel.IsIdentity());
  EXPECT_FALSE(info.is_ecef_T_tarnel_valid);
  // Both cameras of each of the three keyframes, at the keyframe's pose with the camera's
  // extrinsics.
  ASSERT_EQ(localizers_[0]->added.size(), 6u);
  // Images arrive keyframe by keyframe and camera by camera within each, so i = 5 means keyframe
  // 2, camera 1.
  for (size_t i = 0; i < 6; ++i) {
    const auto& keyframe = a.keyframes[i / 2];
    const RecordingLocalizer::AddedImage& added = localizers_[0]->added[i];
    EXPECT_EQ(added.keyframe_id, keyframe.GetId());
    EXPECT_EQ(added.camera_index, static_cast<int64_t>(i % 2));
    const Pose expected = keyframe->G_T_I * keyframe->GetCamera(i % 2)->I_T_C;
    EXPECT_LT((added.G_T_C.translation() - expected.translation()).norm(), 1e-12);
    EXPECT_LT((added.G_T_C.R() - expected.R()).norm(), 1e-12);
    EXPECT_GT(added.num_landmarks, 0u);
  }

  // The map was optimised twice and aligned to the earth meanwhile.
  a.map->IncrementUpdateCount();
  a.map->IncrementUpdateCount();
  // The quaternion has its scalar part last and stores half the angle, so this is a turn of 0.4
  // radians about the z axis.
  const Pose ecef_T_tarnel(Eigen::Vector4d(0, 0, std::sin(0.2), std::cos(0.2)),
                           Eigen::Vector3d(4e6, 1e5, 4e6));
  a.map->SetEcefToTarnel(ecef_T_tarnel);
  // Set between the updates to prove that the next update leaves this field alone.
  manager->GetMapInfo(id_a).last_localization_time = 3.0;
  // No changes are listed, so the update adds no images, yet it must pick up the new optimization
  // count and the earth alignment.
  MapLoadingInformation again;
  again.map = a.map;
  manager->UpdateMap(again);
  manager->UpdateMap(AllKeyframes(b));
  ASSERT_EQ(localizers_.size(), 2u);
  EXPECT_EQ(&manager->GetLocalizer(id_a), localizers_[0].get());
  EXPECT_EQ(&manager->GetLocalizer(id_b), localizers_[1].get());
  EXPECT_EQ(&manager->GetMapInfo(id_a), &info);
  EXPECT_EQ(info.num_map_optimizations, 2);
  EXPECT_TRUE(info.is_ecef_T_tarnel_valid);
  EXPECT_EQ(info.ecef_T_tarnel.translation(), ecef_T_tarnel.translation());
  EXPECT_EQ(info.last_localization_time, 3.0);
  // Still the six images from the first update; the second map's images went to its own localizer.
  EXPECT_EQ(localizers_[0]->added.size(), 6u);
  EXPECT_TRUE(manager->HasAnyLocalizer());
}

// Sends one update that mixes added, removed, missing and unknown changes and checks the resulting
// calls and id lists.
TEST_F(LocalizersManagerTest, AppliesKeyframeAndLandmarkChanges) {
  auto manager = RecordingManager();
  const auto m = SmallMap();
  const auto& keyframe = m.keyframes[1];
  // Of the landmarks the added keyframe sees: one listed as changed, one invalid.
  std::vector<generic::UniqueId> seen;
  for (size_t c = 0; c < keyframe->GetNumCameras(); ++c) {
    for (const auto& landmark : keyframe->GetVisualConstraints(c).point_landmarks()) {
      if (landmark.IsResident()) seen.push_back(landmark.GetId());
    }
  }
  // The first three entries play different roles below: listed, made invalid, and listed with an
  // unknown kind.
  ASSERT_GE(seen.size(), 3u);
  const generic::UniqueId listed = seen[0];
  const generic::UniqueId invalid = seen[1];
  // Done before the update, so the manager must leave this landmark out of the removal list even
  // though the keyframe sees it.
  m.map->GetPointLandmark(invalid)->is_valid = false;
  // Comes from a different keyframe than the added one, so its removal is requested explicitly
  // through the change list.
  const generic::UniqueId removed_elsewhere = m.keyframes[0]->GetVisualConstraints(0)
                                                  .point_landmarks()
                                                  .back()
                                                  .GetId();
  const generic::UniqueId missing(0xdead, 0xbeef);

  MapLoadingInformation info;
  info.map = m.map;
  // The missing keyframe comes first to show that the valid one after it is still inserted. The
  // third has kind 1, so it must not lead to an image.
  info.keyframe_changes = {{missing, 0}, {keyframe.GetId(), 0}, {m.keyframes[2].GetId(), 1}};
  info.landmark_changes = {{removed_elsewhere, 1}, {listed, 0}, {seen[2], 7}};
  // Capturing has to start before the update, which is what writes the error.
  android_stand_in::ScopedLogCapture capture;
  manager->UpdateMap(info);
  EXPECT_TRUE(testing::LoggedExactly(&capture, ANDROID_LOG_ERROR,
                                     "Map doesn't contain keyframe " + missing.ToString()));

  const RecordingLocalizer& localizer = *localizers_[0];
  // Two adds for the two cameras of the single inserted keyframe, then one removal call and one
  // update call.
  EXPECT_EQ(localizer.calls,
            (std::vector<std::string>{"add", "add", "remove", "update"}));
  for (const auto& added : localizer.added) EXPECT_EQ(added.keyframe_id, keyframe.GetId());
  EXPECT_EQ(localizer.updated, IdSet{listed});
  // The removal list: the listed removal first, then every valid unlisted landmark the added
  // keyframe sees (the one seen[2], listed with an unknown kind, among them).
  ASSERT_FALSE(localizer.removed.empty());
  EXPECT_EQ(localizer.removed.front(), removed_elsewhere);
  // Compared as sets, because the removal list may repeat a landmark that both cameras see.
  IdSet expected_removed = {removed_elsewhere};
  for (const generic::UniqueId& id : seen) {
    if (id != listed && id != invalid) expected_removed.insert(id);
  }
  EXPECT_EQ(IdSet(localizer.removed.begin(), localizer.removed.end()), expected_removed);
  EXPECT_EQ(std::count(localizer.removed.begin(), localizer.removed.end(), listed), 0);
  EXPECT_EQ(std::count(localizer.removed.begin(), localizer.removed.end(), invalid), 0);
}

// Covers the sort order, the tracked filter and the landmark index query with three maps loaded.
TEST_F(LocalizersManagerTest, MapsComeMostRecentlyLocalisedFirst) {
  auto manager = RecordingManager();
  const auto a = SmallMap(), b = SmallMap(), c = SmallMap();
  for (const auto* m : {&a, &b, &c}) manager->UpdateMap(AllKeyframes(*m));
  // The maps are loaded, but their tarnel_T_vio is still identity, so none counts as tracked.
  EXPECT_TRUE(manager->GetTrackedMapIds().empty());
  EXPECT_EQ(manager->GetMapIds().size(), 3u);

  // No rotation and one unit along x is enough to differ from identity.
  const Pose moved(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(1, 0, 0));
  manager->GetMapInfo(a.map->GetId()).last_localization_time = 5.0;
  manager->GetMapInfo(a.map->GetId()).tarnel_T_vio = moved;
  manager->GetMapInfo(b.map->GetId()).last_localization_time = 7.0;
  manager->GetMapInfo(b.map->GetId()).tarnel_T_vio = moved;
  // Times are 7.0 for b, 5.0 for a and the initial -1.0 for c, which puts the map without a
  // localization last.
  EXPECT_EQ(manager->GetMapIds(),
            (std::vector<generic::UniqueId>{b.map->GetId(), a.map->GetId(), c.map->GetId()}));
  EXPECT_EQ(manager->GetTrackedMapIds(),
            (std::vector<generic::UniqueId>{b.map->GetId(), a.map->GetId()}));
  EXPECT_TRUE(manager->HasLandmarkIndex(5, a.map->GetId()));
  EXPECT_FALSE(manager->HasLandmarkIndex(4, a.map->GetId()));
  // A map the manager does not know must give false, even for the index that the recording
  // localizer accepts.
  EXPECT_FALSE(manager->HasLandmarkIndex(5, generic::UniqueId(1, 2)));
}

TEST_F(LocalizersManagerTest, RenderingDataOnlyWhenAsked) {
  const auto m = SmallMap();
  map_transport::MapGlData out;
  // A marker value: while it is still 9, the getters have not written to the output.
  out.kind = 9;
  auto without = RecordingManager(false);
  EXPECT_FALSE(without->GetAnyMapGLData(&out));
  without->UpdateMap(AllKeyframes(m));
  EXPECT_FALSE(without->GetMapGLDataForMapId(m.map->GetId(), &out));
  EXPECT_FALSE(without->GetAnyMapGLData(&out));
  EXPECT_EQ(out.kind, 9);

  auto with = RecordingManager(true);
  with->UpdateMap(AllKeyframes(m));
  ASSERT_TRUE(with->GetMapGLDataForMapId(m.map->GetId(), &out));
  EXPECT_EQ(out.kind, 3);
  ASSERT_NE(out.statistics, nullptr);
  EXPECT_EQ(out.statistics->number_of_keyframes, 3);
  // Resetting the marker makes the next getter prove its own write instead of passing on the value
  // left by the previous one.
  out.kind = 9;
  EXPECT_TRUE(with->GetAnyMapGLData(&out));
  EXPECT_EQ(out.kind, 3);
}

// Checks the copied arrays column by column, with and without rolling shutter compensation, after
// showing that an empty match group changes nothing.
TEST_F(LocalizersManagerTest, FillsTheCameraDataFromTheMatches) {
  auto manager = RecordingManager();
  const auto m = SmallMap();
  manager->UpdateMap(AllKeyframes(m));
  const generic::UniqueId id = m.map->GetId();

  // Seven source keypoints of which 1, 3, 4 and 6 were kept, in that order.
  loop_closure::ProjectedImage image;
  const std::vector<int> kept = {1, 3, 4, 6};
  // The inverse of kept, with -1 for keypoints that were dropped: keypoint 4 sits in column 2 and
  // keypoint 6 in column 3.
  image.projected_image_indices = {-1, 0, -1, 1, 2, -1, 3};
  image.measurements.resize(2, 4);
  image.measurements_normalized.resize(2, 4);
  for (int i = 0; i < 4; ++i) {
    image.measurements.col(i) << 100.0 + i, 200.0 + i;
    image.measurements_normalized.col(i) << 0.1 * i, -0.1 * i;
    // The id encodes the source keypoint, so column 2 holds 74. This allows a check that does not
    // depend on the index translation.
    image.feature_ids.push_back(70 + kept[i]);
  }
  // Sized for every source keypoint; the kept ones' values in their first columns.
  image.measurements_uncompensated.setConstant(2, 7, -1.0);
  // Columns beyond the kept ones stay at -1. Reading by keypoint number would take column 6 for
  // keypoint 6 and get -1, while the translated column 3 holds the right value.
  image.measurements_normalized_uncompensated.setConstant(2, 7, -1.0);
  for (int i = 0; i < 4; ++i) {
    image.measurements_uncompensated.col(i) << 1000.0 + kept[i], 0.0;
    image.measurements_normalized_uncompensated.col(i) << 0.0, 0.01 * kept[i];
  }

  // Holds values that differ from what a fill would write, so the empty group case can show that
  // the record was left untouched.
  CameraData untouched;
  untouched.num_matches = 17;
  untouched.has_valid_G_T_I_ransac = true;
  CameraData record = untouched;
  EXPECT_FALSE(manager->FillStructureBasedRelocalizationData(id, StructureMatchGroup(), image,
                                                             &record));
  EXPECT_EQ(record.num_matches, 17);
  EXPECT_TRUE(record.has_valid_G_T_I_ransac);
  EXPECT_EQ(record.distorted_measurements.cols(), 0);
  EXPECT_TRUE(record.feature_ids.empty());

  StructureMatchGroup group;
  // The keypoints are out of order on purpose: 6, 1 and 4 translate to columns 3, 0 and 2, so
  // copying columns straight across would fail.
  for (const auto& [keypoint, landmark] : std::vector<std::pair<int, int>>{{6, 2}, {1, 0}, {4, 9}}) {
    map_transport::StructureMatch match;
    match.keypoint_index = keypoint;
    match.landmark_index = landmark;
    group.structure_matches.push_back(match);
  }
  for (const int rolling_shutter : {0, 1}) {
    SCOPED_TRACE(rolling_shutter);
    image.rolling_shutter_compensated = rolling_shutter;
    // Starting from the same record in both rounds keeps results of the first from leaking into
    // the second, and the true flag shows that the fill clears it.
    record = untouched;
    ASSERT_TRUE(manager->FillStructureBasedRelocalizationData(id, group, image, &record));
    EXPECT_FALSE(record.has_valid_G_T_I_ransac);
    map_transport::CheckCameraDataSizes(record);
    ASSERT_EQ(record.feature_ids.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const map_transport::StructureMatch& match = group.structure_matches[i];
      const int column = image.GetProjectedImageIndex(match.keypoint_index);
      EXPECT_EQ(record.distorted_measurements.col(i), image.measurements.col(column));
      EXPECT_EQ(record.undistorted_measurements.col(i), image.measurements_normalized.col(column));
      EXPECT_EQ(record.feature_ids[i], image.feature_ids[column]);
      // Compares with the keypoint number directly, so an error in the index translation cannot
      // cancel itself out as it could in the check above.
      EXPECT_EQ(record.feature_ids[i], 70 + match.keypoint_index);
      EXPECT_EQ(record.landmark_ids[i], match.landmark_index);
      EXPECT_EQ(record.inlier[i], 0);
      EXPECT_EQ(record.G_p_landmarks.col(i),
                localizers_[0]->GetLandmarkPosition(match.landmark_index));
      const Eigen::Matrix3d covariance = record.G_p_landmark_covariances.block<3, 3>(0, 3 * i);
      EXPECT_EQ(covariance, localizers_[0]->GetLandmarkCovariance(match.landmark_index));
    }
    EXPECT_EQ(record.has_rolling_shutter_compensation, rolling_shutter == 1);
    if (rolling_shutter == 1) {
      ASSERT_EQ(record.uncompensated_distorted_measurements.cols(), 3);
      for (int i = 0; i < 3; ++i) {
        const int keypoint = group.structure_matches[i].keypoint_index;
        // For i = 0 the keypoint is 6, so the expected value is 1006.
        EXPECT_EQ(record.uncompensated_distorted_measurements(0, i), 1000.0 + keypoint);
        EXPECT_EQ(record.uncompensated_undistorted_measurements(1, i), 0.01 * keypoint);
      }
    }
  }
}

// EXPECT_DEATH runs its statement in a child process, so the manager here stays usable from one
// check to the next. The patterns quote variable names and expressions from the manager's checks
// and must change along with them.
TEST_F(LocalizersManagerTest, DiesOnBrokenPreconditions) {
  EXPECT_DEATH(LocalizersManager(options_, nullptr, false), "'file_provider' Must be non NULL");
  auto manager = RecordingManager();
  const generic::UniqueId absent(5, 6);
  // Patterns are regular expressions, and this message contains parentheses and a dot, hence the
  // use of Literal.
  const std::string not_found = testing_util::Literal("Check failed: it != map.end() Key " +
                                                      absent.ToString() + " not found in map.");
  EXPECT_DEATH(manager->GetLocalizer(absent), not_found);
  EXPECT_DEATH(manager->GetMapInfo(absent), not_found);
  EXPECT_DEATH(manager->GetDescriptorProjectionFunction(),
               testing_util::Literal("Check failed: !localizers_.empty() "));
  EXPECT_DEATH(manager->UpdateMap(MapLoadingInformation()),
               testing_util::Literal("Check failed: map_information.map != nullptr "));
  EXPECT_DEATH(manager->SortMapIdsByLastLocalization(nullptr), "'maps' Must be non NULL");
  EXPECT_DEATH(manager->GetAnyMapGLData(nullptr), "'gl_data' Must be non NULL");
  // Construction with null options succeeds; the failure comes only when the first update needs a
  // localizer.
  LocalizersManager no_options(nullptr, provider_.get(), false);
  EXPECT_DEATH(no_options.UpdateMap(AllKeyframes(SmallMap())),
               testing_util::Literal("Check failed: options_ != nullptr "));
  // A factory may return null without failing itself. The update then dies in GetLocalizer, before
  // any keyframe is processed.
  LocalizersManager failing(options_, provider_.get(), false,
                            [](const loop_closure::LoopDetectorInitOptions&,
                               const loop_closure::LoopClosureFileProvider&) {
                              return std::shared_ptr<LocalizerBase>();
                            });
  EXPECT_DEATH(failing.UpdateMap(AllKeyframes(SmallMap())),
               testing_util::Literal("Check failed: localizer_ptr "));
}

// A real localizer over the revisit world's first session, queried with a second-session frame.
TEST(LocalizersManagerRevisitTest, QueriesTheMapItWasHanded) {
  // Set before the world is built, so that the generated data and the majority check at the end
  // are repeatable.
  FLAGS_random_generator_use_random_seed = false;
  const testing::RevisitWorld world(testing::RevisitWorldOptions{});
  auto options = std::make_shared<loop_closure::LoopDetectorInitOptions>(
      loop_closure::MakeLoopDetectorInitOptions("lens_invariant_ocvfreak",
                                                loop_closure::OptionsPreset::kOnDevice));
  options->loop_detector_engine = "inverted_multi_index";
  // The manager's provider gets the same projection matrix and quantizers that encode the world's
  // frames. Otherwise the projected descriptors compared below would not agree.
  auto provider = testing_util::MakeProvider(
      *options, {world.encoders().projection_matrix, world.encoders().quantizer,
                 world.encoders().product_quantizer});
  LocalizersManager manager(options, provider.get(), false);

  const std::vector<testing::RevisitFrame> lap = world.Session(0, 0, 1);
  const std::shared_ptr<map_structure::Map> map = world.BuildMap(lap);
  MapLoadingInformation info;
  info.map = map;
  for (const testing::RevisitFrame& frame : lap) info.keyframe_changes.push_back({frame.image.keyframe_id, 0});
  // Listing the map's landmarks as added matters here, because the localizer is real and landmarks
  // that are seen but not listed would be removed from it.
  for (const auto& landmark : map->point_landmarks()) info.landmark_changes.push_back({landmark.GetId(), 0});
  manager.UpdateMap(info);
  LocalizerBase& localizer = manager.GetLocalizer(map->GetId());
  EXPECT_EQ(localizer.GetNumKeyframes(), static_cast<int>(lap.size()));

  // The manager's projection is the world's.
  const testing::RevisitFrame query = world.Session(1, 0, 1)[7];
  loop_closure::DescriptorRefs refs;
  // Descriptors are 64 bytes each and stored back to back, so 640 bytes would give 10 of them. The
  // references are built from pointers into the query frame, which must stay alive while they are
  // used.
  for (size_t c = 0; c < query.descriptor_bytes.size() / 64; ++c) {
    refs.emplace_back(query.descriptor_bytes.data() + 64 * c, 64);
  }
  Eigen::MatrixXf projected;
  // Projecting the raw bytes through the manager should reproduce the descriptors stored in the
  // frame, apart from float rounding.
  manager.GetDescriptorProjectionFunction()(refs, &projected);
  EXPECT_LT((projected - query.image.projected_descriptors).cwiseAbs().maxCoeff(), 1e-4f);

  const QueryResult result = localizer.Query(query.image, QueryOptions());
  ASSERT_FALSE(result.matches.empty());
  CameraData record;
  ASSERT_TRUE(manager.FillStructureBasedRelocalizationData(map->GetId(), result.matches[0],
                                                           query.image, &record));
  const int n = static_cast<int>(record.feature_ids.size());
  // Asks for a reasonable number of matches, so the majority check below does not rest on a
  // handful of points.
  ASSERT_GT(n, 10);
  int correct = 0;
  for (int i = 0; i < n; ++i) {
    const int landmark_index = record.landmark_ids[i];
    // The record stores the localizer's own index, which has to be turned back into a landmark id
    // before it can be compared with the world.
    const generic::UniqueId landmark = localizer.GetLandmarkId(landmark_index);
    EXPECT_LT((record.G_p_landmarks.col(i) - world.LandmarkPosition(landmark)).norm(), 1e-9);
    EXPECT_LT((record.G_p_landmark_covariances.block<3, 3>(0, 3 * i) -
               1e-4 * Eigen::Matrix3d::Identity()).norm(), 1e-12);
    // Record entry i comes from match i, so the match's keypoint leads to the image column whose
    // true landmark is known.
    const int column = query.image.GetProjectedImageIndex(result.matches[0].structure_matches[i].keypoint_index);
    correct += query.image.landmarks[column] == landmark;
  }
  // Some wrong matches are tolerated, but more than half must be right: with n = 21 at least 11.
  EXPECT_GT(correct, n / 2);
}

class SummaryMapOptionsTest : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, and provider_ is made from the other
  // two, so records_ and options_ must stay above it.
  SummaryMapOptionsTest()
      : records_(testing_util::RandomRecords(16, 4, 3)),
        options_(testing_util::BackendOptions("kd_tree", 16, 100.0, 1, 0.0)),
        provider_(testing_util::MakeProvider(options_, records_)) {
    // The setter in AdjustOptionsForSummaryMap accepts 8, while the death test below shows that 7
    // is refused.
    summary_.projected_descriptor_dimensionality = 8;
    summary_.projection_matrix_id = records_.projection_matrix.id;
    summary_.product_quantizer_id = records_.product_quantizer.id;
  }

  // Writes the raw compression number into summary_, so values without a named case can be tried
  // as well. The options are copied, but the change to summary_ stays until the next call.
  loop_closure::LoopDetectorInitOptions Adjust(const std::string& engine, int32_t compression) {
    loop_closure::LoopDetectorInitOptions options = options_;
    options.loop_detector_engine = engine;
    summary_.compression_type_ = compression;
    return AdjustOptionsForSummaryMap(options, *provider_, summary_);
  }

  testing_util::Records records_;
  loop_closure::LoopDetectorInitOptions options_;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> provider_;
  map_structure::LocalizationSummaryMap summary_;
};

// Runs through combinations of engine, compression and product quantizer id, and checks which ids
// are taken over, looked up or left empty.
TEST_F(SummaryMapOptionsTest, FitsTheOptionsToTheSummaryMap) {
  struct Case {
    std::string engine;
    int32_t compression;
    bool summary_has_pq;
    std::string engine_after;
    generic::UniqueId quantizer_after;
    generic::UniqueId product_quantizer_after;
  };
  const generic::UniqueId none;
  const generic::UniqueId q = records_.quantizer.id, pq = records_.product_quantizer.id;
  // Compression 1 and 2 switch to the product quantizer engine, and 0 keeps the engine. The last
  // two rows differ only in whether the summary map brings a product quantizer id: without one,
  // both ids are looked up; with one, the quantizer id stays empty.
  const std::vector<Case> cases = {
      {"kd_tree", 1, true, "inverted_multi_index_pq", none, pq},
      {"inverted_multi_index", 2, true, "inverted_multi_index_pq", none, pq},
      {"kd_tree", 0, false, "kd_tree", none, none},
      {"inverted_multi_index", 0, false, "inverted_multi_index", q, none},
      {"inverted_multi_index_pq", 0, false, "inverted_multi_index_pq", q, pq},
      {"inverted_multi_index_pq", 0, true, "inverted_multi_index_pq", none, pq},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine + " " + std::to_string(c.compression));
    // Set for each row, since summary_ is shared and would otherwise carry over the previous row's
    // choice.
    if (!c.summary_has_pq) summary_.product_quantizer_id = generic::UniqueId();
    else summary_.product_quantizer_id = pq;
    const loop_closure::LoopDetectorInitOptions adjusted = Adjust(c.engine, c.compression);
    EXPECT_EQ(adjusted.loop_detector_engine, c.engine_after);
    EXPECT_EQ(adjusted.matching_engine_options.projected_descriptor_dimensions(), 8);
    EXPECT_EQ(adjusted.requested_projection_matrix_id_, records_.projection_matrix.id);
    EXPECT_EQ(adjusted.requested_quantizer_id_, c.quantizer_after);
    EXPECT_EQ(adjusted.requested_product_quantizer_id_, c.product_quantizer_after);
  }
}

TEST_F(SummaryMapOptionsTest, DiesWithTheViolatedRule) {
  // The dimension is set before the ids and the engine are looked at, so this check fires first.
  summary_.projected_descriptor_dimensionality = 7;
  EXPECT_DEATH(Adjust("kd_tree", 0),
               testing_util::Literal("Check failed: is_projected_descriptor_dimensions_valid( "
                                     "projected_descriptor_dimensions) "));
  summary_.projected_descriptor_dimensionality = 8;
  const std::string pq_rule =
      testing_util::Literal("Check failed: options.requested_product_quantizer_id_.IsValid() ");
  const std::string pm_rule =
      testing_util::Literal("Check failed: options.requested_projection_matrix_id_.IsValid() ");
  // With this id gone, both compressed kinds must die, although the projection matrix id is still
  // valid.
  summary_.product_quantizer_id = generic::UniqueId();
  EXPECT_DEATH(Adjust("kd_tree", 1), pq_rule);
  EXPECT_DEATH(Adjust("kd_tree", 2), pq_rule);
  summary_.projection_matrix_id = generic::UniqueId();
  // Compression 0 requires the projection matrix id even for kd_tree, which itself looks up
  // nothing.
  EXPECT_DEATH(Adjust("kd_tree", 0), pm_rule);
  // Compression 5 matches no named case, so the switch checks nothing and the death comes from the
  // quantizer lookup. The next line gets there too because the product quantizer id is also empty.
  EXPECT_DEATH(Adjust("inverted_multi_index", 5), pm_rule);
  EXPECT_DEATH(Adjust("inverted_multi_index_pq", 5), pm_rule);
  EXPECT_DEATH(Adjust("vtrack_index", 5), "Invalid selection for loop-detector vtrack_index");
}

// Checks the null guards and a failing Init first, then a successful run with the recording
// localizer.
TEST_F(SummaryMapOptionsTest, InitializesALocalizerForTheSummaryMap) {
  auto summary = std::make_shared<map_structure::LocalizationSummaryMap>(summary_);
  summary->map_id = generic::UniqueId(77, 78);
  generic::UniqueId tarnel_id;
  RecordingLocalizer recording;
  EXPECT_DEATH(InitializeLocalizerForSummaryMap(summary, options_, *provider_, nullptr, &tarnel_id),
               "'localizer' Must be non NULL");
  EXPECT_DEATH(InitializeLocalizerForSummaryMap(summary, options_, *provider_, &recording, nullptr),
               "'tarnel_id' Must be non NULL");
  // The base engine is kd_tree, so a compressed map makes it visible that the adjusted options,
  // not the base ones, reach Init.
  summary->compression_type_ = map_structure::LocalizationSummaryMap::kPQCompressed;
  recording.init_result = false;
  EXPECT_DEATH(InitializeLocalizerForSummaryMap(summary, options_, *provider_, &recording,
                                                &tarnel_id),
               testing_util::Literal("Check failed: localizer->Init(options, lc_file_provider) "));
  // The failing run happened in a child process, so only the flag has to be restored here; nothing
  // has been recorded yet.
  recording.init_result = true;
  InitializeLocalizerForSummaryMap(summary, options_, *provider_, &recording, &tarnel_id);
  EXPECT_EQ(tarnel_id, summary->map_id);
  EXPECT_EQ(recording.init_engine, "inverted_multi_index_pq");
  // Comparing shared pointers compares addresses, so the localizer must receive the same summary
  // map object and not a copy.
  EXPECT_EQ(recording.loaded, summary);
  // A single load and nothing else: a summary map is loaded whole, without the add, remove and
  // update calls of a normal map update.
  EXPECT_EQ(recording.calls, std::vector<std::string>{"load"});
}

}  // namespace
}  // namespace localization
