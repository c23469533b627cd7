/*
 * Runs the batch and incremental mapping drivers on emulated odometry records and checks the state
 * left behind. A rig builds a driver from a configuration and supplies the records; the tests feed
 * them in time order, one step at a time, and compare solve counts, the slow flag, keyframe counts
 * and logged lines around the steps. A peer class reads or replaces the driver's private members,
 * which lets a test script the clock or swap the map manager. The map is shared state guarded by
 * its own mutex, so the helpers that walk it lock it first. Death tests cover configurations and
 * window states that must abort.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_driver.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <ceres/problem.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/statistics/statistics.h"
#include "perception/map_data/map_structure/testing/map_testing.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/viwls_driver_rig.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_drivers.h"
#include "testing/log_lines.h"

namespace visual_inertial_wls {

// Stands outside the anonymous namespace that follows, because a friend declaration in the
// driver's header could not name a class in there.
class VisualInertialWLSTestPeer {
 public:
  // The function stays installed until it is replaced, so whatever it captures by reference must
  // be alive whenever the driver reads the time.
  static void SetClock(VisualInertialWLS* driver, std::function<double()> clock) {
    driver->clock_ = std::move(clock);
  }
  static int64_t SolveTimeCounter(const VisualInertialWLS& driver) {
    return driver.solve_time_counter_;
  }
  static uint64_t NumSolves(const VisualInertialWLS& driver) { return driver.num_solves_; }
  static uint64_t NumSkippedSolves(const VisualInertialWLS& driver) {
    return driver.num_skipped_solves_;
  }
  static const visual_inertial_optimization::StateBuffers& StateBuffers(
      const VisualInertialWLS& driver) {
    return driver.state_buffers_;
  }
  // Gives the driver's own pointer without a lock or a keyframe minimum, so it also works for a
  // map of zero or one keyframe, where GetCurrentMap returns null. It is a reference to the
  // member: after Reset it leads to the new map.
  static const std::shared_ptr<map_structure::Map>& Map(const VisualInertialWLS& driver) {
    return driver.map_;
  }
  // A map manager of type Manager in place of the driver's (before any data).
  template <typename Manager>
  static Manager* ReplaceMapManager(VisualInertialWLS* driver,
                                    const loop_closure::LoopClosureFileProvider* files,
                                    const engine_data::DatasetId& dataset_id) {
    const ViwlsConfig& config = driver->viwls_config_;
    // Built from the driver's own cameras, map and calibration provider, so the replacement works
    // on the same map the driver holds. That is why the swap has to come before any data:
    // keyframes already seen by the old manager would be unknown to this one.
    auto manager = std::make_unique<Manager>(
        false, config.map_formulation_config, config.online_mapping_config,
        config.map_sparsifier_config, driver->cameras_, driver->map_,
        driver->calibration_provider_, files, dataset_id);
    // Taken before the move empties the unique_ptr. The driver owns the manager; the returned
    // pointer is valid only as long as the driver keeps it.
    Manager* raw = manager.get();
    driver->map_manager_ = std::move(manager);
    // Has to follow the move, so that the sparsifier is made while the new manager is in place.
    driver->CreateMapSparsifier();
    return raw;
  }
};

namespace {

using Peer = VisualInertialWLSTestPeer;
using viwls_testing::Rig;
using viwls_testing::SessionConfig;

// The priority number of ANDROID_LOG_INFO.
constexpr int kInfo = 4;

// EXPECT_DEATH matches its text as a regular expression, while check messages are full of brackets
// and dots. A backslash goes before each metacharacter, so "empty() " becomes "empty\(\) " and
// matches literally.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::string("()[]{}.*+?^$|\\").find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  return out;
}

// Matches by substring, so a prefix of a line is enough; an entry holding the message twice still
// counts once.
int CountLines(android_stand_in::ScopedLogCapture* capture, const std::string& message) {
  int count = 0;
  for (const auto& e : capture->Entries()) {
    if (e.text.find(message) != std::string::npos) ++count;
  }
  return count;
}

// Locks the map itself, and std::mutex is not recursive, so the caller must not hold the lock.
void ExpectConsistent(const map_structure::Map& map) {
  std::lock_guard<std::mutex> lock(map.mutex());
  std::string error;
  EXPECT_TRUE(map_structure::map_testing::CheckMapConsistency(map, &error)) << error;
}

// Small windows, so that a lap holds many solves.
ViwlsConfig SmallWindowConfig(bool incremental) {
  ViwlsConfig config = SessionConfig(incremental);
  // With 3 retained and 4 marginalised keyframes the window is full at 4 + 3 + 1 = 8; the extra
  // one is the last keyframe of the window before.
  config.map_sparsifier_config.retain_n_keyframes = 3;
  config.map_sparsifier_config.marginalize_n_keyframes = 4;
  return config;
}

// Each row breaks one switch of an otherwise accepted configuration and names the check that must
// catch it. The expected texts are fragments of the message, since the match may start anywhere in
// the output.
TEST(ViwlsDriverDeathTest, FactoryRejectsInconsistentConfigurations) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  struct Row {
    const char* what;
    std::function<void(ViwlsConfig*)> change;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"incremental without online mapping",
       [](ViwlsConfig* c) { c->online_mapping_config.enable_online_viwls = false; },
       "Check failed: viwls_config.online_mapping_config.enable_online_viwls "},
      {"incremental switches differ",
       [](ViwlsConfig* c) { c->wls_options.incrementally_build_problem = false; },
       "viwls_config.online_mapping_config.incrementally_build_problem == "
       "viwls_config.wls_options.incrementally_build_problem"},
      {"lite switches differ", [](ViwlsConfig* c) { c->wls_options.enable_lite_com = true; },
       "viwls_config_.wls_options.enable_lite_com == "
       "viwls_config_.online_mapping_config.enable_lite_com"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Made anew for each row, so that the changes do not add up and an earlier row's check cannot
    // fire in place of the expected one.
    ViwlsConfig config = SessionConfig(/*incremental=*/true);
    row.change(&config);
    // The rig is constructed inside the statement because the abort comes from building the
    // driver; it happens in the child process and the loop goes on.
    EXPECT_DEATH(Rig rig(config), Escaped(row.text));
  }
}

TEST(ViwlsDriverTest, FactoryMakesTheConfiguredDriverAndANewMap) {
  // Batch with online mapping off is accepted.
  ViwlsConfig batch_config = CreateOnlineMappingConfigFromFlags();
  // Guards the premise: if the default flags turned online mapping on, the batch case would pass
  // without testing anything.
  ASSERT_FALSE(batch_config.online_mapping_config.enable_online_viwls);
  const Rig batch(batch_config);
  EXPECT_NE(dynamic_cast<BatchVIWLS*>(batch.driver.get()), nullptr);
  const Rig incremental(SessionConfig(true));
  EXPECT_NE(dynamic_cast<IncrementalVIWLS*>(incremental.driver.get()), nullptr);

  // The map's earth-centred position from the geo-location, by the WGS-84 formulas.
  Rig rig(SessionConfig(false));
  // The geo-location is shared with the calibration provider, so setting its fields here changes
  // what the driver finds when Reset makes the next map.
  const std::shared_ptr<engine_data::GeoLocation> geo = rig.calibration->GetGeoLocation();
  geo->SetLatitudeInDegrees(47.4);
  geo->SetLongitudeInDegrees(8.5);
  geo->SetAltitudeInMeters(420.0);
  rig.driver->Reset();
  const double phi = 47.4 * M_PI / 180.0, lambda = 8.5 * M_PI / 180.0, h = 420.0;
  // The ellipsoid's radius of curvature in the prime vertical, a / sqrt(1 - e^2 sin^2 phi). At
  // 47.4 degrees sin^2 phi is about 0.5418, which gives about 6389.7 km, some 11.6 km more than
  // the equatorial radius. The factor 0.9933... in the z component is 1 - e^2.
  const double n = 6378137.0 / std::sqrt(1.0 - 0.006694379990197585 * std::sin(phi) * std::sin(phi));
  const Eigen::Vector3d ecef((n + h) * std::cos(phi) * std::cos(lambda),
                             (n + h) * std::cos(phi) * std::sin(lambda),
                             (0.9933056200098024 * n + h) * std::sin(phi));
  const map_structure::Map& map = *Peer::Map(*rig.driver);
  EXPECT_EQ(map.GetMapType(), 2);
  EXPECT_EQ(rig.driver->GetViwlsStage(), 4);
  geometry_toolbox::TypedTransformation<double> ecef_T_tarnel;
  ASSERT_TRUE(map.GetEcefToTarnel(&ecef_T_tarnel));
  EXPECT_LT((ecef_T_tarnel.translation() - ecef).norm(), 1e-6);
  EXPECT_EQ(ecef_T_tarnel.quaternion(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(map.GetNumKeyframes(), 0u);

  const ViwlsConfig config = CreateOnlineMappingConfigFromFlags();
  EXPECT_EQ(config.online_solver_options.options.trust_region_strategy_type, ceres::DOGLEG);
  EXPECT_EQ(config.online_solver_options.options.max_num_iterations, 15);
  EXPECT_EQ(config.full_solver_options.options.trust_region_strategy_type,
            ceres::LEVENBERG_MARQUARDT);
  EXPECT_EQ(config.full_solver_options.options.max_num_iterations, 100);
}

// Solve times come from the driver's clock: each solve here takes the next scripted duration.
TEST(ViwlsDriverTest, SlowSolvesSetTheFlagOnce) {
  Rig rig(SmallWindowConfig(false));
  // Three slow solves in a row are needed. The two runs of two 6.0s are cut short, one by 5.0 and
  // one by 1.0, and the counter falls back to 0 both times; so a solve of exactly 5.0 is not slow.
  // The last four 6.0s take the counter to 3, where the flag is set, and on to 4.
  const std::vector<double> durations = {6.0, 6.0, 5.0, 6.0, 6.0, 1.0, 6.0, 6.0, 6.0, 6.0};
  // After each solve: the counter, the flag, and the slow lines so far.
  const std::vector<int64_t> counters = {1, 2, 0, 1, 2, 0, 1, 2, 3, 4};
  const std::vector<bool> flags = {false, false, false, false, false, false, false, false, true,
                                   true};
  // The line is logged when the flag changes, not for each slow solve: the tenth solve is slow too
  // and the count stays at 1.
  const std::vector<int> lines = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  int reads = 0;
  double now = 100.0;
  // Relies on two clock reads per solve, start and end. Read 1 returns 100; read 2 leaves reads at
  // 2, so index 2 / 2 - 1 = 0 adds 6.0 and returns 106, a solve of 6.0. Another read anywhere in
  // the driver would shift the pairs and put the durations on the wrong side. The min keeps the
  // index in range once the script is used up.
  Peer::SetClock(rig.driver.get(), [&] {
    // Odd reads end a solve.
    if (reads++ % 2 == 1) now += durations[std::min<size_t>(reads / 2 - 1, durations.size() - 1)];
    return now;
  });
  android_stand_in::ScopedLogCapture capture;
  const std::string slow = "Setted online mapping to be slow since solves are taking a long time.";
  size_t checked = 0;
  for (const testing::RevisitRecord& record : rig.Records(viwls_testing::RecordOptions(2))) {
    rig.driver->ProcessNewVisualInertialData(record.status, record.features);
    const uint64_t solves = Peer::NumSolves(*rig.driver);
    // Steps without a solve change nothing the tables describe. The assertion after this holds a
    // step to one solve at most, so that checked stays the index of the solve just made.
    if (solves == checked) continue;
    ASSERT_EQ(solves, checked + 1);
    SCOPED_TRACE(solves);
    EXPECT_EQ(Peer::SolveTimeCounter(*rig.driver), counters[checked]);
    EXPECT_EQ(rig.driver->IsOnlineMappingSlow(), flags[checked]);
    EXPECT_EQ(CountLines(&capture, slow), lines[checked]);
    if (++checked == durations.size()) break;
  }
  // Without this the test would pass on a record set that yields too few solves to reach the slow
  // run.
  ASSERT_EQ(checked, durations.size());
  EXPECT_TRUE(testing::LoggedExactly(&capture, kInfo, slow));
  rig.driver->Reset();
  EXPECT_FALSE(rig.driver->IsOnlineMappingSlow());
  EXPECT_EQ(Peer::SolveTimeCounter(*rig.driver), 0);
}


const char* DriverName(bool incremental) { return incremental ? "incremental" : "batch"; }

// Goes through the peer because GetCurrentMap gives null below two keyframes, and the tests count
// from zero. Takes the map's lock, so it must not be called with the lock held.
size_t NumKeyframes(const VisualInertialWLS& driver) {
  const map_structure::Map& map = *Peer::Map(driver);
  std::lock_guard<std::mutex> lock(map.mutex());
  return map.GetNumKeyframes();
}

// Records of the revisit world taken every 0.1 s: not every frame is a keyframe.
std::vector<testing::RevisitRecord> DenseRecords() {
  testing::RevisitWorldOptions world_options;
  world_options.frame_interval_seconds = 0.1;
  // Built on the first call and never deleted, so it outlives the records made from it; later
  // calls reuse it.
  static const testing::RevisitWorld* world = new testing::RevisitWorld(world_options);
  return testing::MakeRevisitRecords(*world, testing::RevisitRecordOptions());
}

// While paused, frames are no motion keyframes and their time keyframes are skipped as if the
// frame saw the local map well; the first keyframe after a long pause brings the pending one.
class PausingMapManager : public MapManager {
 public:
  using MapManager::MapManager;
  // While paused the base class is not asked at all; otherwise its decision stands unchanged.
  bool IsMotionKeyframe(
      const geometry_toolbox::TypedTransformation<double>& I_last_T_I) const override {
    return !paused && MapManager::IsMotionKeyframe(I_last_T_I);
  }
  // Replaces the base decision entirely: outside a pause no keyframe is skipped, however well the
  // frame sees the local map. The output arguments are left untouched.
  bool ShouldSkipKeyframe(bool first, const engine_data::VioStatus& status_record,
                          const engine_data::FeatureTracksAndIMUMeasurements& feature_record,
                          const std::shared_ptr<map_structure::Map>& map, KeyframeEntry* keyframe,
                          MapTrackingConstraints* map_tracking_constraints) override {
    return paused;
  }
  // Flipped by the test before a record is fed, on the same thread as the driver's step.
  bool paused = false;
};

// The step's cases, for both drivers.
TEST(ViwlsDriverTest, StepCases) {
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(DriverName(incremental));
    {
      SCOPED_TRACE("one keyframe while the window is not full: no solve, no sparsification");
      Rig rig(SessionConfig(incremental));
      const auto records = rig.Records(viwls_testing::RecordOptions(1));
      // The opening records each become a keyframe, and three are too few to fill the window, so
      // the step must neither solve nor count a skipped solve.
      for (size_t r = 0; r < 3; ++r) {
        EXPECT_TRUE(rig.driver->ProcessNewVisualInertialData(records[r].status,
                                                             records[r].features));
        EXPECT_EQ(NumKeyframes(*rig.driver), r + 1);
      }
      EXPECT_EQ(Peer::NumSolves(*rig.driver), 0u);
      EXPECT_EQ(Peer::NumSkippedSolves(*rig.driver), 0u);
      EXPECT_FALSE(rig.driver->HasNewOptimizedMap());
      EXPECT_TRUE(Peer::StateBuffers(*rig.driver).inertial_states.empty());
    }
    {
      SCOPED_TRACE("two keyframes in one step: the solve decision runs before the window fills");
      const ViwlsConfig config = SessionConfig(incremental);
      // The window is full with this many keyframes (its first is the previous window's last).
      const size_t window_size = config.map_sparsifier_config.marginalize_n_keyframes +
                                 config.map_sparsifier_config.retain_n_keyframes + 1;
      Rig rig(config);
      // The manager is swapped before the first record, as the peer requires. The pointer stays
      // usable through the test because the driver is not reset.
      PausingMapManager* manager = Peer::ReplaceMapManager<PausingMapManager>(
          rig.driver.get(), rig.loop_closure_files.get(),
          engine_data::DatasetId(viwls_testing::World().DatasetId(0)));
      int num_two = 0;
      for (const testing::RevisitRecord& record : rig.Records(viwls_testing::RecordOptions(1))) {
        const double t = record.status->state.timestamp;
        // The pause covers the timestamps strictly between 20 and 27 s; the first record after it
        // is the one expected to add both the pending keyframe and its own.
        manager->paused = t > 20.0 && t < 27.0;
        const size_t keyframes_before = NumKeyframes(*rig.driver);
        const uint64_t solves_before = Peer::NumSolves(*rig.driver);
        // Read before the step, because a step that solves leaves the window restarted with a
        // single keyframe.
        const size_t window_before = manager->GetMarginalizationStrategy()->keyframes().size();
        rig.driver->ProcessNewVisualInertialData(record.status, record.features);
        if (NumKeyframes(*rig.driver) != keyframes_before + 2) continue;
        ++num_two;
        // Even with both new keyframes the window stays short of full, so a full window cannot be
        // the reason for the solve checked next.
        EXPECT_LT(window_before + 2, window_size);
        EXPECT_EQ(Peer::NumSolves(*rig.driver), solves_before + 1);
        // The window restarts from the newest keyframe.
        EXPECT_EQ(manager->GetMarginalizationStrategy()->keyframes().size(), 1u);
      }
      // The checks in the loop run only for a step that adds two keyframes; this proves there was
      // exactly one such step.
      EXPECT_EQ(num_two, 1);
      ExpectConsistent(*Peer::Map(*rig.driver));
    }
    {
      SCOPED_TRACE("lite mode: the first solve is forced, later windows only triangulate");
      ViwlsConfig config = SmallWindowConfig(incremental);
      // Both lite switches are set together, since the driver aborts when they differ.
      config.online_mapping_config.enable_lite_com = true;
      config.wls_options.enable_lite_com = true;
      Rig rig(config);
      // The statistics are shared by the whole process and other tests add to them, so only the
      // difference over this run can be compared with the driver's counter.
      const int64_t skipped_before =
          statistics::Statistics::Instance().GetNumSamples("OVIWLS_Num_Skipped_Solves");
      for (const testing::RevisitRecord& record : rig.Records(viwls_testing::RecordOptions(1))) {
        rig.driver->ProcessNewVisualInertialData(record.status, record.features);
      }
      // One solve for the lap; the windows after it are counted as skipped instead, each with one
      // sample in the statistics.
      EXPECT_EQ(Peer::NumSolves(*rig.driver), 1u);
      EXPECT_GT(Peer::NumSkippedSolves(*rig.driver), 2u);
      EXPECT_EQ(statistics::Statistics::Instance().GetNumSamples("OVIWLS_Num_Skipped_Solves") -
                    skipped_before,
                static_cast<int64_t>(Peer::NumSkippedSolves(*rig.driver)));
      ExpectConsistent(*Peer::Map(*rig.driver));
    }
    {
      SCOPED_TRACE("stopped");
      Rig rig(SessionConfig(incremental));
      rig.driver->Stop();
      const auto records = rig.Records(viwls_testing::RecordOptions(1));
      for (const testing::RevisitRecord& record : records) {
        // Stop acts differently on the two drivers: the batch one still accepts records and goes
        // on building its map without solving, while the incremental one refuses them and its map
        // stays empty.
        EXPECT_EQ(rig.driver->ProcessNewVisualInertialData(record.status, record.features),
                  !incremental);
      }
      EXPECT_EQ(NumKeyframes(*rig.driver) > 20u, !incremental);
      // For the incremental driver the line before only rules out more than 20 keyframes; this
      // pins the number to zero.
      if (incremental) EXPECT_EQ(NumKeyframes(*rig.driver), 0u);
      EXPECT_EQ(Peer::NumSolves(*rig.driver) + Peer::NumSkippedSolves(*rig.driver), 0u);
    }
  }
}

// A full window is only ever reached in a step that added a keyframe.
TEST(ViwlsDriverDeathTest, FullWindowWithoutANewKeyframeDies) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(DriverName(incremental));
    // The statement adds copies of the first keyframe straight to the strategy until the window is
    // full, a state that normal steps do not leave behind. The second record, 0.1 s later, adds no
    // keyframe, so the step meets a full window with an empty list and must die.
    EXPECT_DEATH(
        {
          Rig rig(SessionConfig(incremental));
          const auto records = DenseRecords();
          rig.driver->ProcessNewVisualInertialData(records[0].status, records[0].features);
          visual_inertial_optimization::MarginalizationStrategy* strategy =
              rig.driver->map_manager()->GetMarginalizationStrategy();
          const KeyframeEntry keyframe = Peer::Map(*rig.driver)->keyframes().begin()->second;
          bool marginalize = false;
          while (!strategy->IsWindowFull()) strategy->AddKeyframe(keyframe, false, &marginalize);
          // The next frame moved too little to be a keyframe.
          rig.driver->ProcessNewVisualInertialData(records[1].status, records[1].features);
        },
        Escaped("Check failed: !keyframes_added.empty() "));
  }
}

TEST(ViwlsDriverTest, ResetStartsAnEmptyMap) {
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(DriverName(incremental));
    Rig rig(SmallWindowConfig(incremental));
    const auto records = rig.Records(viwls_testing::RecordOptions(1));
    // Counts on across the Reset, so the new map is fed with later records and time never runs
    // backwards.
    size_t r = 0;
    // Drives to the first solve, so that Reset has a solved map, filled buffers and a counter to
    // clear. The assertion ends the loop if the records run out first.
    while (!rig.driver->HasNewOptimizedMap()) {
      ASSERT_LT(r, records.size());
      rig.driver->ProcessNewVisualInertialData(records[r].status, records[r].features);
      ++r;
    }
    const generic::UniqueId old_id = rig.driver->GetMapId();
    ASSERT_NE(rig.driver->GetCurrentMap(), nullptr);
    // Moved away from its initial value, so that finding 4 afterwards shows that Reset restored
    // it.
    rig.driver->SetViwlsStage(0);
    rig.driver->Reset();
    EXPECT_FALSE(rig.driver->HasNewOptimizedMap());
    EXPECT_EQ(rig.driver->GetViwlsStage(), 4);
    EXPECT_NE(rig.driver->GetMapId(), old_id);
    EXPECT_EQ(Peer::NumSolves(*rig.driver), 0u);
    EXPECT_TRUE(Peer::StateBuffers(*rig.driver).inertial_states.empty());
    // The incremental driver keeps its problem from one solve to the next. Blocks left in it would
    // tie the new map's solves to states of the old one, so both the Ceres problem and the lookup
    // tables must be empty.
    if (incremental) {
      const auto& problem = dynamic_cast<const IncrementalVIWLS&>(*rig.driver).problem();
      EXPECT_EQ(problem.problem->NumParameterBlocks(), 0);
      EXPECT_EQ(problem.problem->NumResidualBlocks(), 0);
      EXPECT_TRUE(problem.landmark_id_to_state.empty());
      EXPECT_TRUE(problem.keyframe_id_to_imu_cost_term.empty());
    }
    // Opened only now, so that lines logged while driving or resetting do not count.
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(rig.driver->GetCurrentMap(), nullptr);
    EXPECT_TRUE(testing::LoggedExactly(&capture, kInfo,
                                       "The number of keyframes in the current map is less than 2 "
                                       "keyframes. This is not a valid map right now."));
    // The new map fills from the next records on; the first step of the map solves again.
    rig.driver->ProcessNewVisualInertialData(records[r].status, records[r].features);
    // One keyframe is still below the minimum of two; the next record makes the map available.
    EXPECT_EQ(rig.driver->GetCurrentMap(), nullptr);
    ++r;
    rig.driver->ProcessNewVisualInertialData(records[r].status, records[r].features);
    const std::shared_ptr<map_structure::Map> map = rig.driver->GetCurrentMap();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->GetId(), rig.driver->GetMapId());
    // The increment in the initialiser steps past the record already fed above.
    for (++r; r < records.size() && !rig.driver->HasNewOptimizedMap(); ++r) {
      rig.driver->ProcessNewVisualInertialData(records[r].status, records[r].features);
    }
    // Reset put the counter back to 0, so 1 here is the new map's own first solve.
    EXPECT_EQ(Peer::NumSolves(*rig.driver), 1u);
    ExpectConsistent(*map);
  }
}

// Trajectory length and time span by an independent walk: keyframes in time order.
void ExpectStatistics(const VisualInertialWLS& driver) {
  engine_data::ViwlsData data;
  // Arbitrary marks in two fields that the driver does not own; the checks below expect to find
  // them unchanged after the call.
  data.number_of_maps = 7;
  data.time_to_first_reset = 3.5;
  // The driver is queried before this function takes the map's mutex; calling it with the lock
  // held could deadlock.
  driver.CopyStatsForDisplay(&data);
  engine_data::ViwlsStatus status;
  driver.FillViwlsStatus(&status);
  const map_structure::Map& map = *Peer::Map(driver);
  std::lock_guard<std::mutex> lock(map.mutex());
  std::vector<const map_structure::Keyframe*> keyframes;
  // Plain pointers into the map, valid while the lock taken above is held.
  for (const auto& [id, keyframe] : map.keyframes()) keyframes.push_back(keyframe.Get());
  ASSERT_FALSE(keyframes.empty());
  // The container is keyed by id, and its order need not be the order in time that the length,
  // span and newest position depend on.
  std::sort(keyframes.begin(), keyframes.end(),
            [](const auto* a, const auto* b) { return a->timestamp < b->timestamp; });
  double length = 0.0;
  // With a single keyframe the loop does not run and the length stays 0, which the one-keyframe
  // case relies on.
  for (size_t i = 1; i < keyframes.size(); ++i) {
    length += (keyframes[i]->G_T_I.translation() - keyframes[i - 1]->G_T_I.translation()).norm();
  }
  uint64_t valid = 0;
  int32_t observations = 0;
  for (const auto& landmark : map.point_landmarks()) {
    // Invalid landmarks drop out of both the good-landmark count and the observations, yet
    // number_of_landmarks below is compared with the map's full landmark count.
    if (!landmark->is_valid) continue;
    ++valid;
    observations += static_cast<int32_t>(landmark->incoming_visual_constraints.size());
  }
  const Eigen::Vector3d newest = keyframes.back()->G_T_I.translation();
  EXPECT_EQ(data.number_of_keyframes, keyframes.size());
  EXPECT_EQ(data.number_of_good_landmarks, valid);
  EXPECT_EQ(data.number_of_maps, 7u);  // the data manager's
  EXPECT_EQ(data.time_to_first_reset, 3.5);
  EXPECT_EQ(data.optimization_statistics[0], Peer::NumSolves(driver));
  EXPECT_EQ(data.optimization_statistics[1], Peer::NumSkippedSolves(driver));
  // Compared with a tolerance, since adding the same segments in another order rounds differently.
  EXPECT_NEAR(data.trajectory_length, length, 1e-9);
  EXPECT_NEAR(data.time_span, keyframes.back()->timestamp - keyframes.front()->timestamp, 1e-12);
  EXPECT_NEAR(data.distance_from_origin, newest.norm(), 1e-12);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(data.newest_keyframe_position[i], newest(i));
  EXPECT_GT(data.optimization_counter, 0u);  // the records' age, in microseconds
  EXPECT_EQ(data.mapping_state, static_cast<uint32_t>(driver.GetViwlsStage()));
  EXPECT_EQ(status.map_id, map.GetId());
  EXPECT_EQ(status.number_of_keyframes, static_cast<int32_t>(keyframes.size()));
  EXPECT_EQ(status.number_of_landmarks, static_cast<int32_t>(map.GetNumPointLandmarks()));
  EXPECT_EQ(status.number_of_measurements, observations);
}

TEST(ViwlsDriverTest, StatisticsForDisplay) {
  Rig rig(SmallWindowConfig(false));
  const auto records = rig.Records(viwls_testing::RecordOptions(1));
  // A single record gives one keyframe: no segment to add up and no span between first and last,
  // so both figures must be exactly zero.
  rig.driver->ProcessNewVisualInertialData(records[0].status, records[0].features);
  engine_data::ViwlsData one;
  rig.driver->CopyStatsForDisplay(&one);
  EXPECT_EQ(one.number_of_keyframes, 1u);
  EXPECT_EQ(one.trajectory_length, 0.0);
  EXPECT_EQ(one.time_span, 0.0);
  ExpectStatistics(*rig.driver);
  for (size_t r = 1; r < records.size(); ++r) {
    rig.driver->ProcessNewVisualInertialData(records[r].status, records[r].features);
  }
  // Sparsified: the walk crosses the linear constraints that replaced marginalised runs.
  ASSERT_GT(Peer::Map(*rig.driver)->GetNumMarginalizedKeyframes(), 0u);
  // A stage other than the initial 4, so the second check shows that mapping_state follows the
  // stage set here.
  rig.driver->SetViwlsStage(1);
  ExpectStatistics(*rig.driver);
}

// The whole-map solve neither counts nor times itself.
TEST(ViwlsDriverTest, OptimizeFullMapSolvesWithoutCounting) {
  Rig rig(SmallWindowConfig(false));
  for (const testing::RevisitRecord& record : rig.Records(viwls_testing::RecordOptions(1))) {
    rig.driver->ProcessNewVisualInertialData(record.status, record.features);
  }
  const uint64_t solves = Peer::NumSolves(*rig.driver);
  // Compared before and after the full solve, as the sample count is process-wide and already
  // holds the solves of the loop above.
  const int64_t timed = statistics::Statistics::Instance().GetNumSamples("VIWLS_solve_time");
  ASSERT_GT(solves, 0u);
  // Starts after the records are through, so that a "MAP SOLVE: " line can only come from the full
  // solve.
  android_stand_in::ScopedLogCapture capture;
  rig.driver->OptimizeFullMap();
  EXPECT_GE(CountLines(&capture, "MAP SOLVE: "), 1);
  EXPECT_TRUE(rig.driver->HasNewOptimizedMap());
  EXPECT_TRUE(rig.driver->IsMapUpdated());
  EXPECT_EQ(Peer::NumSolves(*rig.driver), solves);
  EXPECT_EQ(statistics::Statistics::Instance().GetNumSamples("VIWLS_solve_time"), timed);
  ExpectConsistent(*Peer::Map(*rig.driver));
}

// Reset replaces the map on the processing thread while the publishing thread reads it.
TEST(ViwlsDriverTest, ResetWhileTheMapIsRead) {
  Rig rig(SessionConfig(false));
  const auto records = rig.Records(viwls_testing::RecordOptions(4));
  // Each round uses two records. The division rounds down, so with an odd number the last record
  // is left out and the index stays in range.
  const int kResets = static_cast<int>(records.size()) / 2;
  std::atomic<bool> done{false};
  std::atomic<int> ready{0};
  // A start barrier for the two readers and the main thread: each adds one and yields until the
  // count is 3. Without it the resets could be over before a reader had begun.
  const auto wait_for_all = [&ready] {
    ready.fetch_add(1);
    while (ready.load() < 3) std::this_thread::yield();
  };
  std::thread maps([&] {
    wait_for_all();
    while (!done.load()) {
      // The shared pointer keeps this map alive if Reset replaces it meanwhile. A map is handed
      // out only with two keyframes or more, and Reset swaps it instead of emptying it, so the
      // count cannot drop under the reader.
      const std::shared_ptr<map_structure::Map> map = rig.driver->GetCurrentMap();
      if (map != nullptr) {
        std::lock_guard<std::mutex> lock(map->mutex());
        EXPECT_GT(map->GetNumKeyframes(), 1u);
      }
    }
  });
  std::thread stats([&] {
    wait_for_all();
    while (!done.load()) {
      engine_data::ViwlsData data;
      rig.driver->CopyStatsForDisplay(&data);
      engine_data::ViwlsStatus status;
      rig.driver->FillViwlsStatus(&status);
      // Two records go in between resets, so 0, 1 or 2 keyframes may be seen; more would mean that
      // some had survived a Reset.
      EXPECT_LE(data.number_of_keyframes, 2u);
    }
  });
  wait_for_all();
  for (int i = 0; i < kResets; ++i) {
    // Round 0 feeds records 0 and 1, round 1 feeds 2 and 3, so each new map gets two fresh records
    // and reaches the minimum for publishing.
    for (size_t r = 2 * i; r < 2 * i + 2; ++r) {
      rig.driver->ProcessNewVisualInertialData(records[r].status, records[r].features);
    }
    rig.driver->Reset();
  }
  // Must come before the joins, as both readers loop until they see it.
  done.store(true);
  maps.join();
  stats.join();
  // The last round ended with a Reset and nothing was fed since, so the map must be empty.
  EXPECT_EQ(NumKeyframes(*rig.driver), 0u);
}

}  // namespace
}  // namespace visual_inertial_wls
