// Two sessions in one room, each mapped by the batch driver from its odometry records in an
// odometry frame that the mapping knows nothing about, merged through real relocalisers and the
// co-optimisation.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/multi_map_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/viwls_driver_rig.h"

namespace visual_inertial_wls {
namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;
using MapPtr = std::shared_ptr<map_structure::Map>;

constexpr double kDeg = M_PI / 180.0;

loop_closure::LoopDetectorInitOptions LoopClosureOptions() {
  return loop_closure::MakeLoopDetectorInitOptions("lens_invariant_ocvfreak",
                                                   loop_closure::OptionsPreset::kOnDevice);
}

// A session's map as the batch driver keeps it from the session's odometry records, the camera
// off the device's centre.
struct DrivenSession {
  DrivenSession(int session, const testing::RevisitRecordOptions& options)
      : rig(viwls_testing::SessionConfig(/*incremental=*/false),
            viwls_testing::RigOptions{/*pixel_noise=*/0.5, session,
                                      viwls_testing::PhoneCameraExtrinsics()}),
        records(rig.Records(options)) {}

  void Drive(size_t num_records) {
    const size_t end = std::min(records.size(), next + num_records);
    for (; next < end; ++next) {
      rig.driver->ProcessNewVisualInertialData(records[next].status, records[next].features);
    }
  }
  MapPtr map() const { return rig.driver->GetCurrentMap(); }
  Transformation OdometryTWorld() const {
    const engine_data::OdometryState& state = records.front().status->state;
    return Transformation(state.orientation, state.position) * records.front().G_T_I_true.Inverse();
  }

  viwls_testing::Rig rig;
  std::vector<testing::RevisitRecord> records;
  size_t next = 0;
};

size_t NumKeyframes(const MapPtr& map) {
  std::lock_guard<std::mutex> lock(map->mutex());
  return map->GetNumKeyframes();
}

TEST(MultiMapManagerSessionsTest, DrivenSessionsMergeWithTheTrueTransformation) {
  // The second session's odometry starts in a frame turned 30 degrees about gravity and moved
  // 1 m; nothing tells the mapping so.
  testing::RevisitRecordOptions second_options = viwls_testing::RecordOptions(1);
  second_options.reset_time = 0.0;
  second_options.reset_frames = 0;
  second_options.reset_yaw_degrees = 30.0;
  second_options.reset_translation = Eigen::Vector3d(0.6, -0.8, 0.0);
  DrivenSession first(0, viwls_testing::RecordOptions(1));
  DrivenSession second(1, second_options);
  // The odometry frames from the first records, where the drift has not begun.
  const Transformation first_T_second =
      first.OdometryTWorld() * second.OdometryTWorld().Inverse();
  first.Drive(first.records.size());
  second.Drive(second.records.size() / 2);
  const MapPtr first_map = first.map();
  const MapPtr second_map = second.map();
  ASSERT_NE(first_map, nullptr);
  ASSERT_NE(second_map, nullptr);
  std::printf("driven maps: %zu and %zu keyframes\n", NumKeyframes(first_map),
              NumKeyframes(second_map));

  const loop_closure::LoopDetectorInitOptions options = LoopClosureOptions();
  const loop_closure::encoder_trainer::Encoders& encoders = viwls_testing::World().encoders();
  const std::unique_ptr<loop_closure::LoopClosureFileProvider> provider =
      localization::testing_util::MakeProvider(
          options, {encoders.projection_matrix, encoders.quantizer, encoders.product_quantizer});
  MultiMapManagerConfig config = CreateMultiMapManagerConfig(25, false);
  config.loop_detector_options = options;
  // The session's solver and landmark settings, as the mapping gives them.
  const ViwlsConfig session = viwls_testing::SessionConfig(/*incremental=*/false);
  MultiMapManager manager(config, session.wls_options, session.map_landmark_config,
                          provider.get());
  manager.AddTarnel(first_map);
  manager.AddTarnel(second_map);
  ASSERT_EQ(manager.GetNumberOfTarnels(), 2u);
  ASSERT_FALSE(manager.IsTarnelConnectedWithBaseTarnel(second_map->GetId()));
  ASSERT_TRUE(manager.NeedToMergeMaps());

  // Each driver has its own camera.
  visual_inertial_optimization::DistortionTables distortion = first.rig.driver->GetDistortionLuts();
  for (const auto& entry : second.rig.driver->GetDistortionLuts()) distortion.insert(entry);
  std::vector<MapPtr> changed;
  manager.MergeMaps(distortion, &changed);
  EXPECT_EQ(changed.size(), 2u);
  ASSERT_TRUE(manager.IsTarnelConnectedWithBaseTarnel(second_map->GetId()));
  Transformation base_T_map;
  ASSERT_TRUE(manager.GetTransformationToBaseMap(first_map->GetId(), &base_T_map));
  EXPECT_TRUE(base_T_map.IsIdentity());
  ASSERT_TRUE(manager.GetTransformationToBaseMap(second_map->GetId(), &base_T_map));
  double p_error = 0.0, theta_error = 0.0;
  geometry_toolbox::ErrorBetweenTwoTransformation(base_T_map, first_T_second, &p_error,
                                                  &theta_error);
  std::printf("first merge: %.4f m, %.4f deg\n", p_error, theta_error / kDeg);
  EXPECT_LT(p_error, 0.05);
  EXPECT_LT(theta_error, 1.0 * kDeg);
  EXPECT_TRUE(manager.NeedToMergeMaps());

  // The second session goes on; the next attempt, with its new keyframes, settles.
  second.Drive(second.records.size());
  ASSERT_EQ(second.map(), second_map);
  changed.clear();
  android_stand_in::ScopedLogCapture capture;
  manager.MergeMaps(distortion, &changed);
  EXPECT_TRUE(capture.Contains(4, "The transformation convergency status is 1"));
  EXPECT_FALSE(manager.NeedToMergeMaps());
  ASSERT_TRUE(manager.GetTransformationToBaseMap(second_map->GetId(), &base_T_map));
  geometry_toolbox::ErrorBetweenTwoTransformation(base_T_map, first_T_second, &p_error,
                                                  &theta_error);
  std::printf("second merge: %.4f m, %.4f deg\n", p_error, theta_error / kDeg);
  EXPECT_LT(p_error, 0.05);
  EXPECT_LT(theta_error, 1.0 * kDeg);

  // Both maps came from one place on earth; the second takes the first's placement.
  Transformation ecef_T_first, ecef_T_second;
  ASSERT_TRUE(first_map->GetEcefToTarnel(&ecef_T_first));
  ASSERT_TRUE(manager.SetEcefToTarnelFromBaseMap(second_map->GetId()));
  ASSERT_TRUE(second_map->GetEcefToTarnel(&ecef_T_second));
  EXPECT_EQ(ecef_T_second.T(), (ecef_T_first * base_T_map).T());
}

}  // namespace
}  // namespace visual_inertial_wls
