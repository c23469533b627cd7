/*
 * Drives a DataManager with odometry records from a test world that revisits its own places, then
 * checks what it logs, which maps it stores and links, and what it publishes. A Rig builds the
 * manager, points it at a made-up process status file and appends each published message to one
 * ordered list. The tests feed records by index range, change a flag, the memory size or the
 * driver at a chosen record, and compare logs, map ids and outputs around that step. PublishMaps
 * runs only when a test calls it, so the tests decide when publishing happens.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/data_manager.h"

#include <cstdio>
#include <tuple>
#include <unordered_map>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/commandlineflags/commandlineflags.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/data_manager_rig.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/viwls_driver_rig.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_drivers.h"
#include "testing/revisit_records.h"
#include "testing/trajectory_measures.h"
#include "testing/revisit_world.h"

DECLARE_bool(VIWLS_deterministic_map_split);
DECLARE_uint64(VIWLS_min_keyframes_for_map_split);
DECLARE_uint64(VIWLS_min_landmarks_for_map_split);

namespace visual_inertial_wls {

// Reaches the manager's private members. Both setters must run before the first record is fed, so
// that no step works with the real process status or the original driver.
class DataManagerTestPeer {
 public:
  static void SetProcessStatusPath(DataManager* manager, const std::string& path) {
    manager->process_status_path_ = path;
  }
  static void ReplaceDriver(DataManager* manager, std::shared_ptr<VisualInertialWLS> driver) {
    manager->viwls_ = std::move(driver);
  }
};

namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;

constexpr int kInfo = 4;
constexpr int kWarning = 5;

// A process status file holding one resident size.
std::string StatusFile(int32_t vm_rss_kb) {
  // The size and the process id are both part of the name, so rows with different sizes and test
  // processes running side by side do not overwrite each other's file.
  const std::string path =
      testing::TempDir() + "/status_" + std::to_string(vm_rss_kb) + "_" + std::to_string(getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is handed out. The VmPeak line comes first with a different number, so a
  // reader that takes the first kB value gets 9 instead of the resident size.
  std::ofstream(path) << "Name:\tmapping\nVmPeak:\t 9 kB\nVmRSS:\t " << vm_rss_kb << " kB\n";
  return path;
}

// Every output of the data manager, in the order it was produced.
struct Output {
  // Tells which one of the fields below was filled; the others keep their default values.
  // PUBLISH_MAPS_SIGNAL fills none of them.
  std::string channel;
  std::shared_ptr<const engine_data::ViwlsData> viwls_data;
  engine_data::SparseMappingState sparse_mapping_state;
  std::shared_ptr<const localization::MapLoadingInformation> map_update;
  engine_data::ViwlsStatus viwls_status;
};

// Owns a manager together with everything it is built from. The config, world and calibration are
// declared ahead of the manager because the constructor body passes them to it. The publishers
// capture this, so a Rig has to stay at its address once built.
struct Rig {
  MappingConfig config = loop_detector_tbb::CreateViwlsConfigForMappingMode(false, true, false);
  // The world's calibration and loop-closure files.
  viwls_testing::Rig world{viwls_testing::SessionConfig(false)};
  std::shared_ptr<calibration_provider::CalibrationProvider> calibration =
      viwls_testing::MergeableCalibration();
  std::unique_ptr<DataManager> manager;
  std::vector<Output> outputs;
  int num_signals = 0;

  explicit Rig(const std::function<void(MappingConfig*)>& configure = nullptr,
               int32_t vm_rss_kb = 1000) {
    // The caller's changes must come before the manager is created, because the config is passed
    // to its constructor.
    if (configure) configure(&config);
    manager = std::make_unique<DataManager>(
        config, calibration, world.loop_closure_files.get(), std::vector<int32_t>{0},
        engine_data::DatasetId(viwls_testing::World().DatasetId(0)));
    DataManagerTestPeer::SetProcessStatusPath(manager.get(), StatusFile(vm_rss_kb));
    manager->set_viwls_data_publisher([this](const std::shared_ptr<const engine_data::ViwlsData>& d) {
      outputs.push_back({"VIWLS_DATA", d, {}, nullptr, {}});
    });
    manager->set_sparse_mapping_status_publisher([this](const engine_data::SparseMappingState& s) {
      outputs.push_back({"SPARSE_MAPPING_STATUS", nullptr, s, nullptr, {}});
    });
    // The signal is both counted and recorded: the count lets a test notice a new signal after a
    // step, the record keeps its place among the other outputs.
    manager->set_publish_maps_callback([this]() {
      ++num_signals;
      outputs.push_back({"PUBLISH_MAPS_SIGNAL", nullptr, {}, nullptr, {}});
    });
    manager->set_map_update_publisher(
        [this](const std::shared_ptr<const localization::MapLoadingInformation>& m) {
          outputs.push_back({"VIWLS_MAP_UPDATE", nullptr, {}, m, {}});
        });
    manager->set_viwls_status_publisher([this](const engine_data::ViwlsStatus& s) {
      outputs.push_back({"VIWLS_STATUS", nullptr, {}, nullptr, s});
    });
  }

  // Feeds the half-open range [begin, end) and stops at the last record if end lies beyond it.
  // Feed(records, r, r + 1) is therefore exactly one step, and consecutive calls that share a
  // bound neither skip nor repeat a record.
  void Feed(const std::vector<testing::RevisitRecord>& records, size_t begin, size_t end) {
    for (size_t r = begin; r < end && r < records.size(); ++r) {
      manager->ProcessData(records[r].status, records[r].features);
    }
  }

  // Asks the current driver, so after a split or reset the number belongs to the new map and not
  // to the stored one.
  size_t NumKeyframes() const {
    engine_data::ViwlsStatus status;
    manager->viwls()->FillViwlsStatus(&status);
    return status.number_of_keyframes;
  }
};

// Counts the entries with exactly this priority whose text contains the needle. The total runs
// over the life of the capture, so a test that wants the lines of one step has to subtract the
// earlier count.
int Count(android_stand_in::ScopedLogCapture* capture, int priority, const std::string& needle) {
  int n = 0;
  for (const auto& e : capture->Entries()) {
    if (e.priority == priority && e.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// A driver whose every solve takes 6 s by its clock: slow from the third solve of each map.
class SlowDriver : public BatchVIWLS {
 public:
  SlowDriver(const MappingConfig& config, const viwls_testing::Rig& world)
      : BatchVIWLS({0}, false, config.viwls_config, viwls_testing::MergeableCalibration(),
                   world.loop_closure_files.get(),
                   engine_data::DatasetId(viwls_testing::World().DatasetId(0))) {
    // Each reading moves the time on by 6, giving 6, 12, 18 and so on, so two readings around a
    // solve lie 6 s apart however fast the machine is. The lambda is mutable because it changes
    // its own captured t.
    clock_ = [t = 0.0]() mutable { return t += 6.0; };
  }
};

constexpr double kResetTime = 20.0;
constexpr int kFirstRunningFrame = 1;  // frame 0 is at time 0, which reads as "no first frame"

// Records of a world whose odometry restarts at kResetTime in a frame turned by 30 degrees and
// moved by 1 along x, so poses from before and after the reset do not agree without a link between
// the maps.
std::vector<testing::RevisitRecord> RecordsWithReset(const Rig& rig, int laps = 1) {
  testing::RevisitRecordOptions options = viwls_testing::RecordOptions(laps);
  options.reset_time = kResetTime;
  options.reset_yaw_degrees = 30.0;
  options.reset_translation = Eigen::Vector3d(1.0, 0.0, 0.0);
  return rig.world.Records(options);
}

// Returns records.size() when the odometry never stops. Callers that index with the result have to
// rule that out first or rely on records that contain a reset.
size_t FirstNonRunning(const std::vector<testing::RevisitRecord>& records) {
  for (size_t r = 0; r < records.size(); ++r) {
    if (records[r].status->running_state != engine_data::kRunning) return r;
  }
  return records.size();
}

TEST(DataManagerTest, OdometryResetsAndMemory) {
  struct Row {
    const char* what;
    int32_t vm_rss_kb;
    bool lite;
    int faults;     // "Mapping backend detected fault." lines
    int memory;     // memory WARNING lines
    bool stopped;
  };
  // The limit is strict: 1048576 kB, which is 1024 * 1024, still allows the reset, and one kB more
  // stops mapping. The last row repeats the too-large size with the lite flag set, which shows
  // that the flag and not the size decides there.
  const Row rows[] = {
      {"a fault stores the map once", 1000, false, 1, 0, false},
      {"at 1048576 kB the reset is handled", 1048576, false, 1, 0, false},
      {"above 1048576 kB mapping stops for good", 1048577, false, 0, 1, true},
      {"lite mode resets whatever the memory", 1048577, true, 1, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    android_stand_in::ScopedLogCapture capture;
    Rig rig(
        [&](MappingConfig* config) {
          config->viwls_config.online_mapping_config.enable_lite_com = row.lite;
          config->viwls_config.wls_options.enable_lite_com = row.lite;
        },
        row.vm_rss_kb);
    const std::vector<testing::RevisitRecord> records = RecordsWithReset(rig);
    const size_t reset = FirstNonRunning(records);
    // Record reset + 3 is the first one after the three non-running statuses. Without it the run
    // would end inside the reset and the checks on the new map would mean nothing.
    ASSERT_LT(reset + 3, records.size());
    // Stops just short of the reset, so the map id and keyframe count read next describe the first
    // map in its final state.
    rig.Feed(records, kFirstRunningFrame, reset);
    const generic::UniqueId first_map = rig.manager->viwls()->GetMapId();
    const size_t keyframes_before = rig.NumKeyframes();
    ASSERT_GT(keyframes_before, 25u);
    // Three non-running statuses, then the odometry runs again.
    rig.Feed(records, reset, records.size());

    // Three non-running statuses arrive, yet a handled reset must log one fault: the later ones of
    // the same outage must not store another map.
    EXPECT_EQ(Count(&capture, kInfo, "Mapping backend detected fault."), row.faults);
    EXPECT_EQ(Count(&capture, kInfo, "Saving current map to map buffer."), row.faults);
    EXPECT_EQ(Count(&capture, kInfo, "Generated map # 1, ID " + first_map.ToString()), row.faults);
    // Also expected once, although further records keep arriving after the stop.
    EXPECT_EQ(Count(&capture, kWarning,
                    "The used RAM memory size by current process is 1048577 kb which is greater "
                    "than the threshold, so stop online mapping."),
              row.memory);
    EXPECT_EQ(rig.manager->IsStopped(), row.stopped);
    const double first_time = records[kFirstRunningFrame].status->state.timestamp;
    // The time of the first record fed must survive a reset, because the first map's duration is
    // measured from it.
    EXPECT_EQ(rig.manager->first_frame_time(), first_time);
    if (row.stopped) {
      // Every later frame is ignored.
      EXPECT_EQ(rig.manager->viwls()->GetMapId(), first_map);
      // An unchanged count shows that the running records after the reset were dropped too, not
      // just the non-running ones.
      EXPECT_EQ(rig.NumKeyframes(), keyframes_before);
      EXPECT_EQ(rig.manager->first_map_duration(), 0.0);
    } else {
      // The stored map is the base map, and mapping went on in a new one without a link.
      EXPECT_NE(rig.manager->viwls()->GetMapId(), first_map);
      // More than two keyframes means that the new map kept growing after its first keyframe.
      EXPECT_GT(rig.NumKeyframes(), 2u);
      EXPECT_EQ(rig.manager->multi_map_manager()->GetNumberOfTarnels(), 1u);
      EXPECT_TRUE(rig.manager->multi_map_manager()->IsTarnelConnectedWithBaseTarnel(first_map));
      EXPECT_FALSE(rig.manager->multi_map_manager()->IsTarnelConnectedWithBaseTarnel(
          rig.manager->viwls()->GetMapId()));
      // The duration ends at the first non-running record, not at the last running one before it.
      EXPECT_DOUBLE_EQ(rig.manager->first_map_duration(),
                       records[reset].status->state.timestamp - first_time);
    }
  }
}

// Lowers the split thresholds to the map's own size to force a split at a known record, then
// checks that the link between the old and new map equals the one computed by hand from the newest
// stored keyframe.
TEST(DataManagerTest, DeterministicSplitLinksTheMaps) {
  android_stand_in::ScopedLogCapture capture;
  Rig rig;
  const std::vector<testing::RevisitRecord> records =
      rig.world.Records(viwls_testing::RecordOptions(2));
  // Keyed by frame id because a keyframe takes the frame id of its status record as its own id.
  // This lets the test find the odometry pose that belongs to a stored keyframe.
  std::unordered_map<generic::UniqueId, Pose, generic::UniqueIdHash> odometry_pose;
  for (const auto& record : records) {
    odometry_pose[record.status->state.frame_id] =
        Pose(record.status->state.orientation, record.status->state.position);
  }
  constexpr size_t kSplitFrame = 50;
  // With kSplitFrame at 50 this feeds records 1 to 48. Record 49 is then the step that must not
  // split, and record 50 the one that must.
  rig.Feed(records, kFirstRunningFrame, kSplitFrame - 1);
  const double first_time = records[kFirstRunningFrame].status->state.timestamp;

  FLAGS_VIWLS_deterministic_map_split = true;
  const auto counts = [&]() {
    const std::shared_ptr<map_structure::Map> map = rig.manager->viwls()->GetCurrentMap();
    // Held only inside the lambda. Feeding a record locks the mutex of the map it inserts into,
    // and a std::mutex cannot be locked twice by one thread, so it has to be free again before the
    // next Feed.
    std::lock_guard<std::mutex> lock(map->mutex());
    size_t kept = 0;
    // Marginalized keyframes are left out, so the threshold is set from the kept ones; each kept
    // keyframe adds one through the negated bool.
    for (const auto& entry : map->keyframes()) kept += !map->IsKeyframeMarginalized(entry.first);
    return std::make_pair(kept, map->GetNumPointLandmarks());
  };
  // One landmark short: no split.
  auto [keyframes, landmarks] = counts();
  // The keyframe threshold is already met and the landmark threshold lies one above the present
  // count. If either condition alone were enough, this step would split.
  FLAGS_VIWLS_min_keyframes_for_map_split = keyframes;
  FLAGS_VIWLS_min_landmarks_for_map_split = landmarks + 1;
  rig.Feed(records, kSplitFrame - 1, kSplitFrame);
  EXPECT_EQ(Count(&capture, kInfo, "The problem grew too large"), 0);
  // Both counts reached: one split.
  std::tie(keyframes, landmarks) = counts();
  FLAGS_VIWLS_min_keyframes_for_map_split = keyframes;
  FLAGS_VIWLS_min_landmarks_for_map_split = landmarks;
  // Holds on to the old map before the split replaces it in the driver; its id and keyframes are
  // read afterwards.
  const std::shared_ptr<map_structure::Map> stored = rig.manager->viwls()->GetCurrentMap();
  rig.Feed(records, kSplitFrame, kSplitFrame + 1);
  // The flags are global and would otherwise make the rest of this run and later tests split at
  // these small sizes. No ASSERT stands between setting and restoring them, so a failed check
  // cannot return early and leave them changed.
  FLAGS_VIWLS_deterministic_map_split = false;
  FLAGS_VIWLS_min_keyframes_for_map_split = 300;
  FLAGS_VIWLS_min_landmarks_for_map_split = 8000;
  EXPECT_EQ(Count(&capture, kInfo,
                  "The problem grew too large, saving and reseting the map."), 1);
  EXPECT_NE(rig.manager->viwls()->GetMapId(), stored->GetId());
  EXPECT_DOUBLE_EQ(rig.manager->first_map_duration(),
                   records[kSplitFrame].status->state.timestamp - first_time);

  // The link: the newest keyframe's map pose composed with its inverse odometry pose.
  Pose expected;
  {
    std::lock_guard<std::mutex> lock(stored->mutex());
    const map_structure::Keyframe* newest = nullptr;
    generic::UniqueId newest_id;
    for (const auto& [id, keyframe] : stored->keyframes()) {
      // The newest keyframe is picked by timestamp, so the result does not depend on the order in
      // which the container yields its entries.
      if (newest == nullptr || keyframe->timestamp > newest->timestamp) {
        newest = keyframe.Get();
        newest_id = id;
      }
    }
    ASSERT_NE(newest, nullptr);
    // A new map takes its first pose straight from the odometry, so its frame is the odometry
    // frame, and this product carries that frame into the stored map. Without rotation, a keyframe
    // at x = 5.2 in the map and 5.0 in the odometry gives a shift of 0.2.
    expected = newest->G_T_I * odometry_pose.at(newest_id).Inverse();
  }
  // Feeds the rest so that the second map grows before the number of maps and the link are read.
  rig.Feed(records, kSplitFrame + 1, records.size());
  const generic::UniqueId second = rig.manager->viwls()->GetMapId();
  MultiMapManager* maps = rig.manager->multi_map_manager();
  ASSERT_EQ(maps->GetNumberOfTarnels(), 2u);
  Pose base_T_second;
  ASSERT_TRUE(maps->GetTransformationToBaseMap(second, &base_T_second));
  // The tolerance leaves room for rounding only: the link has to be this very composition, not an
  // alignment that happens to come close.
  EXPECT_LT((base_T_second.translation() - expected.translation()).norm(), 1e-9);
  EXPECT_LT((base_T_second.R() - expected.R()).norm(), 1e-9);
  // Later splits and resets leave the first map's duration alone (none here), and the duration
  // was written once.
  EXPECT_DOUBLE_EQ(rig.manager->first_map_duration(),
                   records[kSplitFrame].status->state.timestamp - first_time);
}

TEST(DataManagerTest, SlowDriverSplitsOncePerSlowPeriod) {
  android_stand_in::ScopedLogCapture capture;
  Rig rig;
  auto driver = std::make_shared<SlowDriver>(rig.config, rig.world);
  // Replaced before any record is fed. The test keeps its own pointer to the same driver, so it
  // can read the slow state and the map id between steps.
  DataManagerTestPeer::ReplaceDriver(rig.manager.get(), driver);
  const std::vector<testing::RevisitRecord> records =
      rig.world.Records(viwls_testing::RecordOptions(2));
  int splits = 0;
  for (size_t r = kFirstRunningFrame; r < records.size(); ++r) {
    // Both values are read before the step, because the step reacts to slowness that earlier
    // solves have built up and may replace the map.
    const bool slow = driver->IsOnlineMappingSlow();
    const generic::UniqueId map_id = driver->GetMapId();
    rig.Feed(records, r, r + 1);
    const int logged = Count(&capture, kInfo, "VIWLS too slow, saving and reseting the map.");
    SCOPED_TRACE(r);
    // The log count is cumulative, so the difference belongs to this record alone. A slow start
    // must give exactly one split, and a step that did not start slow none.
    ASSERT_EQ(logged - splits, slow ? 1 : 0);
    EXPECT_EQ(driver->GetMapId() != map_id, slow);
    splits = logged;
  }
  // Without this the test would also pass if the driver never became slow.
  EXPECT_GE(splits, 1);
}

TEST(DataManagerTest, NewOptimizedMapsRaiseTheSignalThenStatusRecords) {
  Rig rig;
  const std::vector<testing::RevisitRecord> records =
      rig.world.Records(viwls_testing::RecordOptions(1));
  rig.Feed(records, kFirstRunningFrame, records.size());
  ASSERT_GE(rig.num_signals, 2);
  // Per step: the signal, the sparse-mapping status once the map is stored, the status.
  std::string sequence;
  // Used only in failure messages, to show the whole order of outputs when one is out of place.
  for (const Output& output : rig.outputs) sequence += output.channel + " ";
  bool stored = false;
  size_t i = 0;
  int signals = 0;
  // Walks the outputs like a small grammar: a signal, an optional sparse-mapping status, then a
  // status. Anything in another position fails an ASSERT, which also keeps the index from running
  // past the end.
  while (i < rig.outputs.size()) {
    ASSERT_EQ(rig.outputs[i].channel, "PUBLISH_MAPS_SIGNAL") << sequence;
    ++signals;
    ++i;
    if (i < rig.outputs.size() && rig.outputs[i].channel == "SPARSE_MAPPING_STATUS") {
      stored = true;
      ++i;
    } else {
      // The middle record may be missing only until it has appeared once. For example signal,
      // status, signal, sparse status, status is accepted, while a later signal followed directly
      // by a status is not.
      EXPECT_FALSE(stored) << "a stored map's status is always published: " << sequence;
    }
    ASSERT_LT(i, rig.outputs.size()) << sequence;
    ASSERT_EQ(rig.outputs[i].channel, "VIWLS_STATUS") << sequence;
    EXPECT_EQ(rig.outputs[i].viwls_status.map_id, rig.manager->viwls()->GetMapId());
    ++i;
  }
  EXPECT_EQ(signals, rig.num_signals);
  EXPECT_TRUE(stored) << sequence;
}

// Turns the changes into a map for comparison regardless of order. A repeated id would vanish in
// the map, so the failed emplace is reported as an error here.
std::map<generic::UniqueId, int32_t> AsMap(
    const std::vector<localization::MapLoadingInformation::Change>& changes) {
  std::map<generic::UniqueId, int32_t> result;
  for (const auto& change : changes) {
    EXPECT_TRUE(result.emplace(change.id, change.kind).second) << change.id;
  }
  return result;
}

// Empties the rig's list by swapping it out, so the next call returns only what was produced in
// between.
std::vector<Output> Take(Rig* rig) {
  std::vector<Output> outputs;
  outputs.swap(rig->outputs);
  return outputs;
}

std::vector<Output> OfChannel(const std::vector<Output>& outputs, const std::string& channel) {
  std::vector<Output> result;
  for (const Output& output : outputs) {
    if (output.channel == channel) result.push_back(output);
  }
  return result;
}

TEST(DataManagerPublishTest, KeyframesOnceValidLandmarksAlwaysInvalidOnesMarked) {
  Rig rig;
  const std::vector<testing::RevisitRecord> records =
      rig.world.Records(viwls_testing::RecordOptions(1));
  rig.Feed(records, kFirstRunningFrame, records.size());
  const std::shared_ptr<map_structure::Map> map = rig.manager->viwls()->GetCurrentMap();
  // The expectations below need a map that is linked to the base map, so the test stops here if it
  // is not.
  ASSERT_TRUE(rig.manager->multi_map_manager()->IsTarnelConnectedWithBaseTarnel(map->GetId()));
  Take(&rig);

  rig.manager->PublishMaps();
  std::vector<Output> first = Take(&rig);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].channel, "SPARSE_MAPPING_STATUS");
  ASSERT_EQ(first[1].channel, "VIWLS_MAP_UPDATE");
  const localization::MapLoadingInformation& update = *first[1].map_update;
  EXPECT_EQ(update.map, map);
  std::map<generic::UniqueId, int32_t> expected_keyframes, expected_landmarks;
  generic::UniqueId invalidated;
  {
    std::lock_guard<std::mutex> lock(map->mutex());
    for (const auto& [id, keyframe] : map->keyframes()) expected_keyframes[id] = 0;
    for (const auto& landmark : map->point_landmarks()) {
      if (landmark->is_valid) expected_landmarks[landmark.GetId()] = 0;
    }
  }
  // At least two valid landmarks are needed, so that one valid landmark is still left after
  // another loses its flag.
  ASSERT_GT(expected_landmarks.size(), 1u);
  EXPECT_EQ(AsMap(update.keyframe_changes), expected_keyframes);
  EXPECT_EQ(AsMap(update.landmark_changes), expected_landmarks);

  // One landmark loses its flag; the map is published again unchanged otherwise.
  {
    std::lock_guard<std::mutex> lock(map->mutex());
    invalidated = expected_landmarks.begin()->first;
    map->GetPointLandmark(invalidated)->is_valid = false;
    expected_landmarks.clear();
    for (const auto& landmark : map->point_landmarks()) {
      // The second publication covers invalid landmarks as well. With A and B valid and C invalid,
      // the first one carries A:0 and B:0; after A is invalidated the second carries A:1, B:0 and
      // C:1.
      expected_landmarks[landmark.GetId()] = landmark->is_valid ? 0 : 1;
    }
  }
  rig.manager->PublishMaps();
  std::vector<Output> second = OfChannel(Take(&rig), "VIWLS_MAP_UPDATE");
  ASSERT_EQ(second.size(), 1u);
  // The keyframes went out with the first publication and none was added since, so none may be
  // sent again.
  EXPECT_TRUE(second[0].map_update->keyframe_changes.empty());
  EXPECT_EQ(AsMap(second[0].map_update->landmark_changes), expected_landmarks);
  EXPECT_EQ(expected_landmarks.at(invalidated), 1);
}

TEST(DataManagerPublishTest, MapLoadingOffAndStoppedMapping) {
  struct Row {
    const char* what;
    bool load_online_map_in_vio;
    int32_t vm_rss_kb;
    size_t extra_records;  // past the lap's first part: the reset status stops mapping
    size_t map_updates;
  };
  // The extra record of the second row extends the range to include the first non-running status,
  // which together with 1048577 kB stops the mapping. The first row ends just before the reset and
  // keeps running.
  const Row rows[] = {
      {"map loading off: only the map updates stop", false, 1000, 0, 0},
      {"stopped mapping still sends the connected active map", true, 1048577, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Rig rig(
        [&](MappingConfig* config) {
          *config = loop_detector_tbb::CreateViwlsConfigForMappingMode(
              false, row.load_online_map_in_vio, false);
        },
        row.vm_rss_kb);
    const std::vector<testing::RevisitRecord> records = RecordsWithReset(rig);
    const size_t reset = FirstNonRunning(records);
    rig.Feed(records, kFirstRunningFrame, reset + row.extra_records);
    EXPECT_EQ(rig.manager->IsStopped(), row.vm_rss_kb > 1048576);
    const std::shared_ptr<map_structure::Map> map = rig.manager->viwls()->GetCurrentMap();
    // Drops what the feeding produced, so the counts below belong to the single PublishMaps call.
    Take(&rig);
    rig.manager->PublishMaps();
    const std::vector<Output> outputs = Take(&rig);
    EXPECT_EQ(OfChannel(outputs, "SPARSE_MAPPING_STATUS").size(), 1u);
    const std::vector<Output> updates = OfChannel(outputs, "VIWLS_MAP_UPDATE");
    ASSERT_EQ(updates.size(), row.map_updates);
    if (!updates.empty()) EXPECT_EQ(updates[0].map_update->map, map);
  }
}

// Two runs of the odometry (a reset turns its frame 30 degrees and moves it 1 m) over the same
// place: the maps are merged, and the pose manager gets both in the base map's frame.
TEST(DataManagerLifeCycleTest, ResetMapsAreMergedAndPublishedInTheBaseFrame) {
  Rig rig;
  testing::RevisitRecordOptions options = viwls_testing::RecordOptions(2);
  options.reset_time = 30.0;
  options.reset_yaw_degrees = 30.0;
  options.reset_translation = Eigen::Vector3d(1.0, 0.0, 0.0);
  const std::vector<testing::RevisitRecord> records = rig.world.Records(options);
  std::unordered_map<generic::UniqueId, size_t, generic::UniqueIdHash> record_of;
  // Leads from a published keyframe id back to its record, which holds the true pose and the
  // odometry pose needed for the error figures.
  for (size_t r = 0; r < records.size(); ++r) record_of[records[r].status->state.frame_id] = r;

  // The publishing thread: every signal leads to one PublishMaps after the step.
  MultiMapManager* maps = rig.manager->multi_map_manager();
  std::vector<std::string> merging_publication;
  int num_merge_attempts = 0;
  int num_unlinked_publications = 0;  // the reset gave the new map no link of its own
  for (size_t r = kFirstRunningFrame; r < records.size(); ++r) {
    const int signals = rig.num_signals;
    rig.Feed(records, r, r + 1);
    // The list is emptied only when a signal arrives, so this also looks again at outputs of
    // earlier steps that raised none.
    for (const Output& output : rig.outputs) {
      EXPECT_NE(output.channel, "VIWLS_DATA") << "display data outside a merge, record " << r;
    }
    if (rig.num_signals == signals) continue;
    Take(&rig);
    std::vector<std::shared_ptr<map_structure::Map>> stored;
    maps->GetMaps(&stored);
    // Must be read before PublishMaps, because that call may merge the maps and create the link.
    // Comparing it with the state afterwards singles out the publication that did the merge.
    const bool linked_before =
        stored.size() == 2 && maps->IsTarnelConnectedWithBaseTarnel(stored[1]->GetId());
    if (stored.size() == 2 && !linked_before) ++num_unlinked_publications;
    rig.manager->PublishMaps();
    const std::vector<Output> outputs = Take(&rig);
    const std::vector<Output> display = OfChannel(outputs, "VIWLS_DATA");
    if (display.empty()) continue;
    // A merge attempt: stage 1 while merging, 0 after it, each record with the map count and
    // the first map's duration.
    ++num_merge_attempts;
    ASSERT_EQ(display.size(), 2u);
    EXPECT_EQ(outputs[0].channel, "VIWLS_DATA");
    EXPECT_EQ(outputs[0].viwls_data->mapping_state, 1u);
    EXPECT_EQ(outputs[1].channel, "VIWLS_DATA");
    EXPECT_EQ(outputs[1].viwls_data->mapping_state, 0u);
    for (const Output& d : display) {
      EXPECT_EQ(d.viwls_data->number_of_maps, 2u);
      // The expected value is the reset time of 30 minus the timestamp of the first record fed,
      // which is record 1 and not record 0.
      EXPECT_DOUBLE_EQ(d.viwls_data->time_to_first_reset,
                       options.reset_time - records[kFirstRunningFrame].status->state.timestamp);
    }
    if (!linked_before && maps->IsTarnelConnectedWithBaseTarnel(stored[1]->GetId())) {
      for (const Output& o : outputs) merging_publication.push_back(o.channel);
    }
  }
  // These two counts make sure that the loop really met a merge attempt and a time when the second
  // map was still unlinked.
  EXPECT_GE(num_merge_attempts, 1);
  EXPECT_GE(num_unlinked_publications, 1);
  ASSERT_EQ(maps->GetNumberOfTarnels(), 2u);
  std::vector<std::shared_ptr<map_structure::Map>> stored;
  maps->GetMaps(&stored);
  ASSERT_TRUE(maps->IsTarnelConnectedWithBaseTarnel(stored[1]->GetId()))
      << "the maps were not merged";
  // The merging publication: display data, the sparse-mapping status, then one map update per
  // map the merge changed (both).
  EXPECT_EQ(merging_publication,
            (std::vector<std::string>{"VIWLS_DATA", "VIWLS_DATA", "SPARSE_MAPPING_STATUS",
                                      "VIWLS_MAP_UPDATE", "VIWLS_MAP_UPDATE"}));

  // The next publication: the maps linked to the base map, in the base map's frame.
  rig.manager->PublishMaps();
  const std::vector<Output> outputs = Take(&rig);
  const std::vector<Output> statuses = OfChannel(outputs, "SPARSE_MAPPING_STATUS");
  ASSERT_EQ(statuses.size(), 1u);
  const engine_data::SparseMappingState& state = statuses[0].sparse_mapping_state;
  EXPECT_EQ(state.status, 2);
  EXPECT_EQ(state.map_id, stored[1]->GetId());
  ASSERT_EQ(state.map_transformations.size(), 2u);
  size_t num_keyframes = 0;
  for (size_t m = 0; m < 2; ++m) {
    EXPECT_EQ(state.map_transformations[m].map_id, stored[m]->GetId());
    EXPECT_EQ(state.map_transformations[m].map_revision, 2u);
    std::lock_guard<std::mutex> lock(stored[m]->mutex());
    // Summed over both maps, so the published state must hold the keyframes of the base map and
    // the merged one together.
    num_keyframes += stored[m]->GetNumKeyframes();
  }
  ASSERT_EQ(state.map_keyframes.size(), num_keyframes);

  // One alignment for the published keyframes against one per odometry run.
  testing_odometry::PositionVector mapped, truth, odometry[2], odometry_truth[2];
  const generic::UniqueId first_run = records[kFirstRunningFrame].status->run_id;
  for (const auto& keyframe : state.map_keyframes) {
    EXPECT_EQ(keyframe.base_frame_id, 1);
    EXPECT_EQ(keyframe.target_frame_id, 5);
    const testing::RevisitRecord& record = records[record_of.at(keyframe.id)];
    mapped.push_back(keyframe.pose.translation());
    truth.push_back(record.G_T_I_true.translation());
    // The run id changes at the reset, so it tells which of the two odometry frames a position is
    // given in.
    const int run = record.status->run_id == first_run ? 0 : 1;
    odometry[run].push_back(record.status->state.position);
    odometry_truth[run].push_back(record.G_T_I_true.translation());
  }
  const double map_ate = testing_odometry::AbsoluteTrajectoryErrorSe3(mapped, truth);
  double odometry_squares = 0.0;
  for (int run = 0; run < 2; ++run) {
    ASSERT_GT(odometry[run].size(), 3u);
    const double ate = testing_odometry::AbsoluteTrajectoryErrorSe3(odometry[run], odometry_truth[run]);
    // Turns each run's error back into a sum of squares so that the runs are weighted by length.
    // With 0.1 over 100 keyframes and 0.2 over 300, the sum is 1 + 12 = 13, and the square root of
    // 13 / 400 is about 0.18.
    odometry_squares += ate * ate * odometry[run].size();
  }
  const double odometry_ate = std::sqrt(odometry_squares / mapped.size());
  std::printf("merged maps ATE %.4f m, odometry ATE per run %.4f m\n", map_ate, odometry_ate);
  // The odometry is aligned once per run, so its jump at the reset does not count against it. The
  // merged maps get a single alignment and must still come out better.
  EXPECT_LT(map_ate, odometry_ate);
}

}  // namespace
}  // namespace visual_inertial_wls
