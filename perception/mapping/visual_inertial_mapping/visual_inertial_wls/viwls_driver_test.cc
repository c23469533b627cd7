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
#include "perception/mapping/map_structure/testing/map_testing.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/viwls_driver_rig.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_drivers.h"
#include "testing/log_lines.h"

namespace visual_inertial_wls {

class VisualInertialWLSTestPeer {
 public:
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
  static const std::shared_ptr<map_structure::Map>& Map(const VisualInertialWLS& driver) {
    return driver.map_;
  }
};

namespace {

using Peer = VisualInertialWLSTestPeer;
using viwls_testing::Rig;
using viwls_testing::SessionConfig;

constexpr int kInfo = 4;

std::string Escaped(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (std::string("()[]{}.*+?^$|\\").find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  return out;
}

int CountLines(android_stand_in::ScopedLogCapture* capture, const std::string& message) {
  int count = 0;
  for (const auto& e : capture->Entries()) {
    if (e.text.find(message) != std::string::npos) ++count;
  }
  return count;
}

void ExpectConsistent(const map_structure::Map& map) {
  std::lock_guard<std::mutex> lock(map.mutex());
  std::string error;
  EXPECT_TRUE(map_structure::map_testing::CheckMapConsistency(map, &error)) << error;
}

// Small windows, so that a lap holds many solves.
ViwlsConfig SmallWindowConfig(bool incremental) {
  ViwlsConfig config = SessionConfig(incremental);
  config.map_sparsifier_config.retain_n_keyframes = 3;
  config.map_sparsifier_config.marginalize_n_keyframes = 4;
  return config;
}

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
    ViwlsConfig config = SessionConfig(/*incremental=*/true);
    row.change(&config);
    EXPECT_DEATH(Rig rig(config), Escaped(row.text));
  }
}

TEST(ViwlsDriverTest, FactoryMakesTheConfiguredDriverAndANewMap) {
  // Batch with online mapping off is accepted.
  ViwlsConfig batch_config = CreateOnlineMappingConfigFromFlags();
  ASSERT_FALSE(batch_config.online_mapping_config.enable_online_viwls);
  const Rig batch(batch_config);
  EXPECT_NE(dynamic_cast<BatchVIWLS*>(batch.driver.get()), nullptr);
  const Rig incremental(SessionConfig(true));
  EXPECT_NE(dynamic_cast<IncrementalVIWLS*>(incremental.driver.get()), nullptr);

  // The map's earth-centred position from the geo-location, by the WGS-84 formulas.
  Rig rig(SessionConfig(false));
  const std::shared_ptr<engine_data::GeoLocation> geo = rig.calibration->GetGeoLocation();
  geo->SetLatitudeInDegrees(47.4);
  geo->SetLongitudeInDegrees(8.5);
  geo->SetAltitudeInMeters(420.0);
  rig.driver->Reset();
  const double phi = 47.4 * M_PI / 180.0, lambda = 8.5 * M_PI / 180.0, h = 420.0;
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
  const std::vector<double> durations = {6.0, 6.0, 5.0, 6.0, 6.0, 1.0, 6.0, 6.0, 6.0, 6.0};
  // After each solve: the counter, the flag, and the slow lines so far.
  const std::vector<int64_t> counters = {1, 2, 0, 1, 2, 0, 1, 2, 3, 4};
  const std::vector<bool> flags = {false, false, false, false, false, false, false, false, true,
                                   true};
  const std::vector<int> lines = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  int reads = 0;
  double now = 100.0;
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
    if (solves == checked) continue;
    ASSERT_EQ(solves, checked + 1);
    SCOPED_TRACE(solves);
    EXPECT_EQ(Peer::SolveTimeCounter(*rig.driver), counters[checked]);
    EXPECT_EQ(rig.driver->IsOnlineMappingSlow(), flags[checked]);
    EXPECT_EQ(CountLines(&capture, slow), lines[checked]);
    if (++checked == durations.size()) break;
  }
  ASSERT_EQ(checked, durations.size());
  EXPECT_TRUE(testing::LoggedExactly(&capture, kInfo, slow));
  rig.driver->Reset();
  EXPECT_FALSE(rig.driver->IsOnlineMappingSlow());
  EXPECT_EQ(Peer::SolveTimeCounter(*rig.driver), 0);
}

}  // namespace
}  // namespace visual_inertial_wls
