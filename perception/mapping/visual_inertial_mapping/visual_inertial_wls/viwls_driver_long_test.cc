// The drivers over minutes of emulated odometry: the map they keep beats the odometry that fed it.

#include <cstdio>
#include <unordered_map>

#include <gtest/gtest.h>

#include "perception/map_data/map_structure/testing/map_testing.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/viwls_driver_rig.h"
#include "testing/trajectory_measures.h"

namespace visual_inertial_wls {
namespace {

struct Errors {
  double map_ate = 0.0;
  double odometry_ate = 0.0;
  size_t num_keyframes = 0;
};

Errors DriveAndMeasure(bool incremental, int laps, double readout_s = 0.0) {
  viwls_testing::RigOptions rig_options;
  rig_options.pixel_noise = 1.0;
  rig_options.readout_s = readout_s;
  viwls_testing::Rig rig(viwls_testing::SessionConfig(incremental), rig_options);
  const std::vector<testing::RevisitRecord> records =
      rig.Records(viwls_testing::RecordOptions(laps, /*drift_percent_of_distance=*/2.0,
                                               /*drift_degrees_per_minute=*/1.0));
  std::unordered_map<generic::UniqueId, size_t, generic::UniqueIdHash> record_of;
  for (const testing::RevisitRecord& record : records) {
    record_of[record.status->state.frame_id] = record_of.size();
    rig.driver->ProcessNewVisualInertialData(record.status, record.features);
    const std::shared_ptr<map_structure::Map> map = rig.driver->GetCurrentMap();
    if (map == nullptr) continue;
    std::lock_guard<std::mutex> lock(map->mutex());
    std::string error;
    EXPECT_TRUE(map_structure::map_testing::CheckMapConsistency(*map, &error)) << error;
  }
  const std::shared_ptr<map_structure::Map> map = rig.driver->GetCurrentMap();
  EXPECT_NE(map, nullptr);
  Errors errors;
  if (map == nullptr) return errors;
  testing_odometry::PositionVector mapped, odometry, truth;
  std::lock_guard<std::mutex> lock(map->mutex());
  for (const auto& [id, keyframe] : map->keyframes()) {
    const auto it = record_of.find(id);
    EXPECT_NE(it, record_of.end());
    if (it == record_of.end()) continue;
    const testing::RevisitRecord& record = records[it->second];
    mapped.push_back(keyframe->G_T_I.translation());
    odometry.push_back(record.status->state.position);
    truth.push_back(record.G_T_I_true.translation());
  }
  errors.num_keyframes = mapped.size();
  errors.map_ate = testing_odometry::AbsoluteTrajectoryErrorSe3(mapped, truth);
  errors.odometry_ate = testing_odometry::AbsoluteTrajectoryErrorSe3(odometry, truth);
  return errors;
}

// Three minutes of records (2 % drift of the distance, 1 degree per minute, 1 px noise, phone
// IMU) through each driver in turn.
TEST(ViwlsDriverLongTest, TheMapBeatsTheOdometry) {
  for (const bool incremental : {true, false}) {
    SCOPED_TRACE(incremental ? "incremental" : "batch");
    const Errors errors = DriveAndMeasure(incremental, /*laps=*/6);
    std::printf("%s driver: %zu keyframes, map ATE %.4f m, odometry ATE %.4f m, ratio %.3f\n",
                incremental ? "incremental" : "batch", errors.num_keyframes, errors.map_ate,
                errors.odometry_ate, errors.map_ate / errors.odometry_ate);
    std::fflush(stdout);
    EXPECT_GT(errors.num_keyframes, 20u);
    EXPECT_LT(errors.map_ate, errors.odometry_ate);
  }
}

// The same with a phone's rolling shutter (18.5 ms readout): the keyframes carry compensated
// keypoints and rolling-shutter IMU samples, and the local map tracks them (batch driver, the
// session's).
TEST(ViwlsDriverLongTest, TheMapBeatsTheOdometryWithARollingShutter) {
  const Errors errors = DriveAndMeasure(/*incremental=*/false, /*laps=*/6, /*readout_s=*/0.0185);
  std::printf("batch driver, rolling shutter: %zu keyframes, map ATE %.4f m, odometry ATE %.4f m, "
              "ratio %.3f\n",
              errors.num_keyframes, errors.map_ate, errors.odometry_ate,
              errors.map_ate / errors.odometry_ate);
  EXPECT_GT(errors.num_keyframes, 20u);
  EXPECT_LT(errors.map_ate, errors.odometry_ate);
}

}  // namespace
}  // namespace visual_inertial_wls
