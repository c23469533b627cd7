/*
 * Tests the keyframe manager through its public step call, checking the returned keyframes, the
 * map and the manager's flags. Most tests go through Harness, which owns map and manager and
 * produces a matching status and feature record per step; its IMU stream continues from one step
 * to the next, so steps must go forward in time. Tests that need real matches take frames from a
 * simulated world visited in laps and place landmarks themselves where triangulation would.
 * MapManagerTestPeer reaches the private query time and constraint insertion. The death tests at
 * the end feed inputs that break preconditions.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/map_manager.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <thread>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "perception/image_processing/camera_models/pinhole_models.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "testing/latch.h"
#include "testing/revisit_records.h"
#include "testing/revisit_world.h"

namespace visual_inertial_wls {

class MapManagerTestPeer {
 public:
  // Query times are compared with keyframe times to tell whether a given step made a query or was
  // held back by the rate limit.
  static double LastLoopClosureQueryTime(const MapManager& manager) {
    return manager.last_loop_closure_query_time_;
  }
  // Inserts loop closures as if the loop-closure query had returned them.
  static void InsertLoopClosures(MapManager* manager, map_structure::Map* map,
                                 const LoopClosureConstraints& constraints) {
    // InsertLoopClosureConstraints expects the map's mutex to be held already, so it is taken here
    // and kept until the call returns.
    std::lock_guard<std::mutex> lock(map->mutex());
    manager->InsertLoopClosureConstraints(*map, constraints);
  }
};

namespace {

using geometry_toolbox::TypedTransformation;
using Pose = TypedTransformation<double>;

constexpr double kDeg = M_PI / 180.0;

generic::UniqueId NewId() { return generic::UniqueIdGenerator::Instance()->Generate(); }

// Turns about one fixed skew axis, so angles simply add up: from Rotated(10) to Rotated(20) is a
// relative rotation of 10 degrees. The vector holds the angle first and the axis in the last three
// entries.
Pose Rotated(double degrees, const Eigen::Vector3d& p = Eigen::Vector3d::Zero()) {
  Eigen::Vector4d aa(degrees * kDeg, 0.3, -0.5, 0.8);
  // The raw axis has length sqrt(0.98), about 0.99; without normalising, the quaternion would not
  // be a clean rotation by the requested angle, which matters for cases as close as 4.999 and
  // 5.001 degrees.
  aa.tail<3>().normalize();
  return Pose(geometry_toolbox::AngleAxisToQuaternion(aa), p);
}

// Built on first use and shared by the tests, as building it per test would repeat the work. The
// object is not freed, so no destructor runs at exit while something else may still use it.
const testing::RevisitWorld& World() {
  static const testing::RevisitWorld* world = new testing::RevisitWorld({});
  return *world;
}

// The mapping loop-closure files: the revisit world's encoders.
std::unique_ptr<loop_closure::LoopClosureFileProvider> LoopClosureFiles(
    const std::string& engine = "") {
  const loop_closure::encoder_trainer::Encoders& encoders = World().encoders();
  loop_closure::LoopDetectorInitOptions options = loop_closure::MakeLoopDetectorInitOptions(
      "lens_invariant_ocvfreak", loop_closure::OptionsPreset::kFromFlags);
  // Without an argument the engine chosen by the preset stays in place; "none" gives a manager
  // without a loop-closure database.
  if (!engine.empty()) options.loop_detector_engine = engine;
  return localization::testing_util::MakeProvider(
      options, {encoders.projection_matrix, encoders.quantizer, encoders.product_quantizer});
}

// One camera with id 0 and one IMU with id 100, joined by an identity transform, so camera and
// body poses coincide and tests can pass a world frame's G_T_C as the body pose. The default
// readout time of zero means a global shutter.
std::shared_ptr<calibration_provider::CalibrationProvider> Provider(
    int width = 640, int height = 480, double shutter_readout_time = 0.0) {
  brenvik::QuarloCalibrationConfig<double> config;
  config.id_to_camera[0] = std::make_unique<camera_models::PinholeModel<double>>(
      width, height, Eigen::Vector4d(500, 500, width / 2, height / 2));
  config.id_to_camera[0]->set_shutter_readout_time(shutter_readout_time);
  config.id_to_imu[100] = imu_toolbox::LinearImuModel();
  config.a_T_b_map[100][0] = Pose();
  return std::make_shared<calibration_provider::CalibrationProvider>("", config);
}

// Laid out by Features() as a grid of 10 columns and 4 rows.
constexpr int kNumKeypoints = 40;

// Defaults describe a plain online setup. The map is a shared pointer that tests may swap for a
// new one, provided they call Reset on the manager with it before the next step.
struct Harness {
  MapFormulationConfig formulation;
  OnlineMappingConfig online;
  MapSparsifierConfig sparsifier;
  std::shared_ptr<calibration_provider::CalibrationProvider> calibration = Provider();
  CameraEntries cameras;
  std::shared_ptr<map_structure::Map> map = std::make_shared<map_structure::Map>();
  std::unique_ptr<MapManager> manager;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> loop_closure_files = LoopClosureFiles();
  generic::UniqueId dataset_id = NewId();
  // Negative means no samples have been produced yet, and Features() then starts the stream
  // shortly before the first frame.
  double last_imu_time = -1.0;
  double imu_lead = 0.0;  // IMU samples reach this far past each frame
  std::vector<std::pair<KeyframeEntry, Pose>> inserted;  // with the odometry pose

  // The callback runs after the member defaults but before the cameras and the manager are built,
  // so changes to options, calibration, loop-closure files or dataset id take effect. Changing
  // them after construction would come too late for what the constructor was given.
  explicit Harness(const std::function<void(Harness*)>& configure = nullptr) {
    if (configure) configure(this);
    cameras.emplace_back(NewId(), std::make_shared<map_structure::Camera>(
                                      calibration->GetCameraModel(0), 0, Pose()));
    manager = std::make_unique<MapManager>(false, formulation, online, sparsifier, cameras, map,
                                           calibration, loop_closure_files.get(), dataset_id);
  }

  std::shared_ptr<engine_data::VioStatus> Status(const generic::UniqueId& id, double t,
                                                 const Pose& G_T_I) const {
    auto status = std::make_shared<engine_data::VioStatus>();
    status->state.frame_id = id;
    // The frame time is split into a base and an offset that add up to t. A keyframe time of 10.0
    // thus shows that the manager adds t_s instead of using timestamp alone.
    status->state.timestamp = t - 0.002;
    status->state.t_s = 0.002;
    status->state.position = G_T_I.translation();
    status->state.orientation = G_T_I.quaternion();
    status->state.imu_biases_and_velocity.setZero();
    // Entries 3 to 5 hold the velocity. It is non-zero so that NewKeyframesFollowTheOptimizedPose
    // can see it being rotated into the map frame.
    status->state.imu_biases_and_velocity.segment<3>(3) = Eigen::Vector3d(0.1, 0.2, 0.3);
    status->state.I_T_C_vector.assign(1, Pose());
    status->running_state = engine_data::kRunning;
    // Each step gets a new run id and yet the steps build one map, so the manager leaves reacting
    // to a restart to its caller.
    status->run_id = NewId();
    return status;
  }

  // Advances last_imu_time, so each call consumes a piece of the IMU stream; calling it out of
  // time order would leave gaps or samples later than the frame.
  std::shared_ptr<engine_data::FeatureTracksAndIMUMeasurements> Features(
      const generic::UniqueId& id, double t) {
    auto features = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
    engine_data::FeatureMeasurements& m = features->feature_measurements[0];
    m.id = id;
    m.measurements.resize(2, kNumKeypoints);
    m.descriptors.Reset(64, kNumKeypoints);
    m.descriptors.Resize(kNumKeypoints);
    for (int k = 0; k < kNumKeypoints; ++k) {
      // Runs from (20, 30) for k = 0 to (560, 330) for k = 39, inside the default 640 x 480 image.
      m.measurements.col(k) = Eigen::Vector2d(20 + 60 * (k % 10), 30 + 100 * (k / 10));
      // The ids are the same in each step, so the features look like tracks that continue through
      // the sequence.
      m.feature_ids.push_back(k);
      m.orientations.push_back(0.0f);
      m.scales.push_back(1.0f);
      m.laplacian_scores.push_back(3.0f);
      m.edge_scores.push_back(0.1f);
      m.laplacian_minima.push_back(0);
      // Filling all 64 bytes with k makes the descriptors of one frame differ from each other
      // while staying equal from step to step.
      std::fill(m.descriptors.GetDescriptor(k), m.descriptors.GetDescriptor(k) + 64,
                static_cast<uint8_t>(k));
    }
    engine_data::UndistortedFeatureMeasurements& u = features->undistorted_feature_measurements[0];
    // Uses the principal point and focal length of the default Provider(), so (20, 30) becomes
    // (-0.6, -0.42). Tests with another image size replace these values through FillFromFrame.
    u.undistorted_measurements = (m.measurements.colwise() - Eigen::Vector2d(320, 240)) / 500.0;
    u.valid_undistorted_measurements.assign(kNumKeypoints, 1);
    auto imu = std::make_shared<engine_data::ImuMeasurementVector>();
    // The first call starts 0.05 s before the frame, giving 9.95 to 10.00 for t = 10.0; later
    // calls resume 0.01 s after the last sample, so no timestamp is repeated.
    double s = last_imu_time < 0 ? t - 0.05 : last_imu_time + 0.01;
    // The 1e-9 margin keeps the sample meant for the end time when the repeated addition of 0.01
    // rounds slightly above it.
    for (; s <= t + imu_lead + 1e-9; s += 0.01) {
      engine_data::ImuMeasurement sample;
      sample.timestamp = s;
      imu->push_back(sample);
    }
    // Makes the stream reach the frame time even off the 0.01 s grid: for t = 11.001 the loop
    // stops at 11.00 and this adds a sample at 11.001. It also covers a gap too short for a grid
    // sample.
    if (imu->empty() || imu->back().timestamp < t) {
      engine_data::ImuMeasurement sample;
      sample.timestamp = t;
      imu->push_back(sample);
    }
    last_imu_time = imu->back().timestamp;
    features->imu_measurements = imu;
    return features;
  }

  // One step with the odometry at G_T_I; returns the keyframes inserted.
  MapManager::KeyframeEntries Step(double t, const Pose& G_T_I,
                                   const std::function<void(engine_data::VioStatus*,
                                                            engine_data::FeatureTracksAndIMUMeasurements*)>&
                                       edit = nullptr) {
    // One id goes into both records, because the manager checks that the keyframe id equals the id
    // of the feature measurements.
    const generic::UniqueId id = NewId();
    auto status = Status(id, t, G_T_I);
    auto features = Features(id, t);
    // The last chance to alter the records: ProcessNewData takes them as pointers to const.
    if (edit) edit(status.get(), features.get());
    MapManager::KeyframeEntries added = manager->ProcessNewData(status, features, true, map);
    for (const auto& k : added) inserted.emplace_back(k, G_T_I);
    return added;
  }
};

// One row of the threshold table: a second step dt seconds after the first with the given relative
// motion, and whether it must produce a keyframe.
struct KeyframingCase {
  const char* what;
  std::function<void(Harness*)> configure;
  double dt;
  Pose motion;
  bool keyframe;
};

// The motion rows use 0.5 s, below the time threshold, and the time rows use no motion, so each
// row tests one rule by itself. The pairs sit on either side of a threshold, and the boundary rows
// show that the comparisons are strict.
TEST(MapManagerKeyframingTest, FirstCallThenThresholds) {
  const auto lite = [](Harness* h) { h->online.enable_lite_com = true; };
  const Pose identity;
  const std::vector<KeyframingCase> cases = {
      {"0.06 m is not enough", nullptr, 0.5, Pose(identity.quaternion(), {0.06, 0, 0}), false},
      {"above 0.06 m", nullptr, 0.5, Pose(identity.quaternion(), {0.0601, 0, 0}), true},
      {"lite: 0.12 m is not enough", lite, 0.5, Pose(identity.quaternion(), {0, 0.12, 0}), false},
      {"lite: above 0.12 m", lite, 0.5, Pose(identity.quaternion(), {0, 0.1201, 0}), true},
      {"lite: 0.1 m", lite, 0.5, Pose(identity.quaternion(), {0.1, 0, 0}), false},
      {"below 5 degrees", nullptr, 0.5, Rotated(4.999), false},
      {"above 5 degrees", nullptr, 0.5, Rotated(5.001), true},
      {"1.0 s is not enough", nullptr, 1.0, Pose(), false},
      {"above 1.0 s", nullptr, 1.001, Pose(), true},
  };
  for (const KeyframingCase& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(c.configure);
    const Pose start;  // the identity keeps the boundary motions exact
    // The first call inserts one keyframe whatever the motion, with no IMU or motion constraint.
    const auto first = h.Step(10.0, start, [](engine_data::VioStatus*,
                                              engine_data::FeatureTracksAndIMUMeasurements* f) {
      // Set on purpose although a first keyframe gets no motion record; the empty constraint map
      // below checks that the flag is ignored there.
      f->statistics.low_parallax = 1;
    });
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->timestamp, 10.0);
    EXPECT_FALSE(first[0]->incoming_imu_constraint.IsResident());
    EXPECT_TRUE(h.manager->GetMotionConstraints().empty());
    EXPECT_EQ(h.map->GetNumKeyframes(), 1u);
    // Multiplying on the right makes the motion relative to the first frame's body, which is how
    // the manager measures it.
    const auto next = h.Step(10.0 + c.dt, start * c.motion);
    EXPECT_EQ(next.size(), c.keyframe ? 1u : 0u);
  }
}

// The step at 10.6 has the same pose as the one at 10.5 and comes only 0.1 s later, so neither
// motion nor time could make it a keyframe. Its insertion shows that Reset cleared the manager's
// memory of earlier keyframes.
TEST(MapManagerKeyframingTest, ResetStartsAFreshMap) {
  Harness h;
  ASSERT_EQ(h.Step(10.0, Pose()).size(), 1u);
  ASSERT_EQ(h.Step(10.5, Pose(Eigen::Vector4d(0, 0, 0, 1), {0.1, 0, 0})).size(), 1u);
  h.map = std::make_shared<map_structure::Map>();
  h.manager->Reset(h.map);
  const auto first = h.Step(10.6, Pose(Eigen::Vector4d(0, 0, 0, 1), {0.1, 0, 0}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0]->incoming_imu_constraint.IsResident());
  EXPECT_EQ(h.map->GetNumKeyframes(), 1u);
}

TEST(MapManagerKeyframingTest, ImuConstraintRunsFromPredecessorAndMotionFlagsAreKept) {
  Harness h;
  h.Step(10.0, Pose());
  const auto second = h.Step(10.5, Pose(Eigen::Vector4d(0, 0, 0, 1), {0.1, 0, 0}),
                             [](engine_data::VioStatus*,
                                engine_data::FeatureTracksAndIMUMeasurements* f) {
                               // Only this flag is set, so the check that low_parallax stays false
                               // also shows that the two flags aren't mixed up.
                               f->statistics.zero_parallax = 1;
                             });
  ASSERT_EQ(second.size(), 1u);
  // The samples between two keyframes belong to the earlier one. They include both end times, 10.0
  // and 10.5, so integration covers the whole interval without a gap at either end.
  const auto& samples = h.inserted[0].first->imu_constraint.imu_measurements;
  ASSERT_FALSE(samples.empty());
  EXPECT_NEAR(samples.front().timestamp, 10.0, 1e-9);
  EXPECT_NEAR(samples.back().timestamp, 10.5, 1e-9);
  EXPECT_EQ(h.inserted[0].first->imu_constraint.end_keyframe.GetId(), second[0].GetId());
  ASSERT_EQ(h.manager->GetMotionConstraints().count(second[0].GetId()), 1u);
  const MotionConstraint& flags = h.manager->GetMotionConstraints().at(second[0].GetId());
  EXPECT_FALSE(flags.low_parallax);
  EXPECT_TRUE(flags.zero_parallax);
  // A keyframe without flags gets no record; removal erases the record.
  const auto third = h.Step(11.0, Pose(Eigen::Vector4d(0, 0, 0, 1), {0.2, 0, 0}));
  EXPECT_EQ(h.manager->GetMotionConstraints().size(), 1u);
  // Just the flagged keyframe is removed, so the map of constraints must end up empty.
  h.manager->RemoveKeyframes(second);
  EXPECT_TRUE(h.manager->GetMotionConstraints().empty());
  // Cameras, dataset and IMU go into the map once.
  EXPECT_EQ(h.map->GetNumCameras(), 1u);
  EXPECT_EQ(h.map->GetNumImus(), 1u);
  EXPECT_EQ(h.map->datasets().size(), 1u);
  EXPECT_EQ(third[0]->dataset_id, engine_data::DatasetId(h.dataset_id));
}

// A relocalisation result with the given inlier flags, one list per camera.
std::shared_ptr<const map_transport::StructureBasedRelocalizationData> Relocalization(
    const std::vector<std::vector<uint8_t>>& inlier_flags) {
  // Builds one camera_data entry per list, in order, with the flag bytes copied unchanged; the
  // counting is left to the manager.
  auto data = std::make_shared<map_transport::StructureBasedRelocalizationData>();
  for (const std::vector<uint8_t>& flags : inlier_flags) {
    data->camera_data.emplace_back();
    data->camera_data.back().inlier = flags;
  }
  return data;
}

// Spatial keyframing drops keyframes while relocalised with enough inliers; a dropped candidate
// older than 5 s goes in before the next keyframe, with an empty IMU constraint.
TEST(MapManagerKeyframingTest, SpatialKeyframingAndTwoKeyframeStep) {
  Harness h([](Harness* h) { h->formulation.enable_spatial_keyframing = true; });
  // 80 inliers: every non-zero flag byte counts.
  h.manager->UpdateRelocalizationStatistics(
      Relocalization({std::vector<uint8_t>(79, 1), {0, 0, 2}}));
  h.manager->UpdateRelocalizationStatistics(nullptr);  // keeps them
  const auto relocalized = [](engine_data::VioStatus* s,
                              engine_data::FeatureTracksAndIMUMeasurements*) {
    // The inlier count alone doesn't drop a candidate: the step at 15.5 leaves this field
    // untouched and is kept although 80 inliers are still recorded.
    s->localization_result.status = 3;
  };
  ASSERT_EQ(h.Step(10.0, Pose(), relocalized).size(), 1u);  // the first keyframe always goes in
  const Pose moved(Eigen::Vector4d(0, 0, 0, 1), {0.1, 0, 0});
  EXPECT_TRUE(h.Step(10.5, moved, relocalized).empty());
  // Replaces the candidate from 10.5, and is itself replaced at 15.1. Neither 10.5 nor 12.0
  // reaches the map, since just the newest skipped candidate stays pending.
  EXPECT_TRUE(h.Step(12.0, moved, relocalized).empty());
  EXPECT_TRUE(h.Step(15.1, moved, relocalized).empty());  // pending at 15.1: > 5 s
  // Not relocalised and 0.1 m further on, so this frame becomes a keyframe and brings the pending
  // one in with it, in time order.
  const auto two = h.Step(15.5, Pose(Eigen::Vector4d(0, 0, 0, 1), {0.2, 0, 0}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_DOUBLE_EQ(two[0]->timestamp, 15.1);
  EXPECT_DOUBLE_EQ(two[1]->timestamp, 15.5);
  EXPECT_TRUE(h.inserted[0].first->imu_constraint.imu_measurements.empty());
  // The link from 10.0 to 15.1 exists even though it carries no samples, so the chain of keyframes
  // stays connected.
  EXPECT_EQ(h.inserted[0].first->imu_constraint.end_keyframe.GetId(), two[0].GetId());
  // The samples after the pending candidate were still buffered, so the second link is complete
  // from 15.1 to 15.5.
  const auto& samples = two[0]->imu_constraint.imu_measurements;
  ASSERT_FALSE(samples.empty());
  EXPECT_NEAR(samples.front().timestamp, 15.1, 1e-9);
  EXPECT_NEAR(samples.back().timestamp, 15.5, 1e-9);

  // With 79 inliers the keyframe is kept.
  h.manager->UpdateRelocalizationStatistics(Relocalization({std::vector<uint8_t>(79, 1)}));
  EXPECT_EQ(h.Step(16.0, Pose(Eigen::Vector4d(0, 0, 0, 1), {0.3, 0, 0}), relocalized).size(), 1u);
}

// The same relocalised frames that would be dropped under plain spatial keyframing are inserted
// here, but flagged. The expected flags {0, 1, 1, 0} show that the first keyframe and the one
// without relocalisation are treated as ordinary ones.
TEST(MapManagerKeyframingTest, MarginalizedSpatialKeyframeIsNotInsertedForLoopClosure) {
  Harness h([](Harness* h) {
    h->formulation.enable_spatial_keyframing = true;
    h->formulation.marginalize_spatially_close_keyframes = true;
  });
  h.manager->UpdateRelocalizationStatistics(Relocalization({std::vector<uint8_t>(80, 1)}));
  const auto relocalized = [](engine_data::VioStatus* s,
                              engine_data::FeatureTracksAndIMUMeasurements*) {
    s->localization_result.status = 3;
  };
  for (int k = 0; k < 3; ++k) {
    // Steps of 0.1 m exceed the 0.06 m motion threshold, so each frame is a candidate and the
    // spatial rule has something to act on.
    ASSERT_EQ(h.Step(10.0 + k, Pose(Eigen::Vector4d(0, 0, 0, 1), {0.1 * k, 0, 0}), relocalized)
                  .size(),
              1u);
  }
  // Not relocalised: kept and inserted.
  ASSERT_EQ(h.Step(13.0, Pose(Eigen::Vector4d(0, 0, 0, 1), {0.3, 0, 0})).size(), 1u);
  EXPECT_EQ(MapManagerTestPeer::LastLoopClosureQueryTime(*h.manager), 13.0);
  std::vector<KeyframeEntry> window;
  h.manager->GetWindowKeyframes(&window);
  EXPECT_EQ(window.size(), 4u);
  EXPECT_EQ(h.manager->GetMarginalizationStrategy()->is_marginalized(),
            (std::vector<uint8_t>{0, 1, 1, 0}));
}

// Checks that the odometry supplies relative motion while the map supplies the absolute pose.
// Rotations and translations are mixed on purpose, so that a wrong order of multiplication would
// show.
TEST(MapManagerTest, NewKeyframesFollowTheOptimizedPose) {
  Harness h;
  const Pose vio0 = Rotated(10, {1, 0, 0});
  const Pose vio1 = vio0 * Pose(geometry_toolbox::AngleAxisToQuaternion(Eigen::Vector4d(0.2, 0, 0, 1)),
                                {0.3, 0.1, 0});
  const Pose vio2 = vio1 * Pose(Eigen::Vector4d(0, 0, 0, 1), {0.0, 0.2, 0.1});
  const auto k0 = h.Step(10.0, vio0);
  const auto k1 = h.Step(10.5, vio1);
  ASSERT_EQ(k1.size(), 1u);
  // Before any optimisation the map frame equals the odometry frame, so the pose is taken over as
  // it is.
  EXPECT_TRUE((k1[0]->G_T_I.T() - vio1.T()).isZero(1e-12));
  // The optimiser moves the newest keyframe; later keyframes are placed relative to it.
  h.manager->OnMapOptimized();
  EXPECT_TRUE(h.manager->IsMapUpdated());
  // A left multiplication moves the keyframe in the map frame, like the correction a solver might
  // make. The manager isn't told about the new value; it has to read it from the keyframe.
  const Pose moved = Rotated(3, {0.05, -0.02, 0.01}) * k1[0]->G_T_I;
  k1[0]->G_T_I = moved;
  const auto k2 = h.Step(11.0, vio2);
  ASSERT_EQ(k2.size(), 1u);
  // Inserting a keyframe lowers the flag again, as the map now holds something not yet optimised.
  EXPECT_FALSE(h.manager->IsMapUpdated());
  // The odometry motion from the second to the third frame is applied to the corrected pose of the
  // second.
  const Pose expected = moved * vio1.Inverse() * vio2;
  EXPECT_TRUE((k2[0]->G_T_I.T() - expected.T()).isZero(1e-12));
  const Eigen::Vector3d v(0.1, 0.2, 0.3);
  // The odometry gives velocity in its own world frame. Turning it into the body frame with
  // vio2.R().transpose() and out again with the map rotation yields the same motion in map
  // coordinates.
  EXPECT_TRUE(k2[0]->bw_v_ba.segment<3>(3).isApprox(expected.R() * vio2.R().transpose() * v, 1e-12));
  h.manager->OnMapTriangulated();
  EXPECT_TRUE(h.manager->IsMapUpdated());
}

// Each check compares a "was overwritten" result with the option's value, so the same lines prove
// both that the estimate is used when asked for and that it is ignored otherwise.
TEST(MapManagerTest, OdometryCalibrationEstimateOverwritesCamerasAndImu) {
  for (const bool use_estimate : {false, true}) {
    SCOPED_TRACE(use_estimate);
    Harness h([use_estimate](Harness* h) {
      h->formulation.use_vio_calibration_estimate = use_estimate;
    });
    const Pose I_T_C(Eigen::Vector4d(0, 0, 0, 1), {0.01, 0.02, 0.03});
    h.Step(10.0, Pose(), [&](engine_data::VioStatus* s,
                             engine_data::FeatureTracksAndIMUMeasurements*) {
      s->state.I_T_C_vector.assign(1, I_T_C);
      // The gyro scales come first and the accelerometer scales last, which is why accel_scale()
      // is compared with 0.99, 0.98, 0.97 below. The misalignments use the same order.
      s->state.imu_scales << 1.01, 1.02, 1.03, 0.99, 0.98, 0.97;
      s->state.imu_misalignments << 0.001, 0.002, 0.003, 0.004, 0.005, 0.006;
      s->state.gyro_q_accel = Eigen::Vector4d(0, 0, 0.01, 1).normalized();
    });
    const map_structure::Camera& camera = *h.map->cameras().begin()->second;
    EXPECT_EQ(camera.I_T_C.translation() == I_T_C.translation(), use_estimate);
    const imu_toolbox::LinearImuModel& imu = *h.manager->imu();
    EXPECT_EQ(imu.accel_scale() == Eigen::Vector3d(0.99, 0.98, 0.97), use_estimate);
    EXPECT_EQ(imu.gyro_misalignment() == Eigen::Vector3d(0.001, 0.002, 0.003), use_estimate);
  }
}

// A loop closure from the newest keyframe to the first one whose relative pose differs from the
// map's by the given rotation (2 x vector part) and translation.
LoopClosureConstraints Disagreeing(const Harness& h, double rotation, double translation) {
  // Works only if the newest keyframe has the same map pose as the first one. The map's relative
  // pose is then the identity, and the constraint's own rotation and translation are the whole
  // disagreement.
  loop_closure::ImageToImageMatch c;
  c.query_keyframe_id = h.inserted.back().first.GetId();
  c.match_keyframe_id = h.inserted[0].first.GetId();
  // A unit quaternion in x, y, z, w order about the z axis. For 0.051 the vector part is 0.0255
  // and w is about 0.99967, so twice the vector part gives back 0.051.
  c.map_q_query = Eigen::Vector4d(0, 0, rotation / 2.0, std::sqrt(1 - rotation * rotation / 4.0));
  c.map_p_query = Eigen::Vector3d(translation, 0, 0);
  return {c};
}

// The publishing thread reads the count while the mapping thread adds constraints and resets:
// started together, for ThreadSanitizer to judge.
TEST(MapManagerTest, TheLoopClosureCountIsReadWhileItIsWritten) {
  Harness h;
  h.Step(10.0, Pose());
  // Turning away and back makes the third step a motion keyframe at the pose of the first, as
  // Disagreeing() needs.
  h.Step(10.3, Rotated(90));
  h.Step(10.9, Pose());
  ::testing::Latch start(2);
  uint64_t seen = 0;
  std::thread reader([&] {
    // Waiting here and on the main thread lets both sides start together, which makes it likely
    // that reads and writes overlap.
    start.ArriveAndWait();
    for (int i = 0; i < 100; ++i) seen = std::max(seen, h.manager->num_loop_closure_constraints());
  });
  start.ArriveAndWait();
  MapManagerTestPeer::InsertLoopClosures(h.manager.get(), h.map.get(), Disagreeing(h, 0.0, 0.0));
  h.manager->Reset(h.map);
  // seen is a plain variable written by the reader, so it may be read here only after the join.
  reader.join();
  // Depending on timing the reader meets 0, the 1 after the insertion, or the 0 after Reset; a
  // larger value would not be a count that was ever stored.
  EXPECT_LE(seen, 1u);
  EXPECT_EQ(h.manager->num_loop_closure_constraints(), 0u);
}

// Runs the drift rule on both sides of its two tolerances, 0.05 rad and 0.2 m, and then with
// online mapping or lite mode switched off. The constraint is inserted through the peer so that
// the disagreement is exact and doesn't depend on what a query finds.
TEST(MapManagerTest, LoopClosureRateAndDrift) {
  struct Case {
    const char* what;
    bool online;
    bool lite;
    double rotation;
    double translation;
    bool needs_optimization;
  };
  // The query keyframe sits exactly at the match keyframe's pose, so the map says identity.
  const std::vector<Case> cases = {
      {"rotation 0.049", true, true, 0.049, 0.0, false},
      {"rotation 0.051", true, true, 0.051, 0.0, true},
      {"translation 0.19", true, true, 0.0, 0.19, false},
      {"translation 0.21", true, true, 0.0, 0.21, true},
      {"translation 0.21, online mapping off", false, true, 0.0, 0.21, false},
      {"no lite: solved anyway", true, false, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h([&c](Harness* h) {
      h->online.enable_online_viwls = c.online;
      h->online.enable_lite_com = c.lite;
    });
    h.Step(10.0, Pose());
    // Without lite mode a solve is due from the first keyframe on; with it nothing is due until
    // drift has been measured.
    EXPECT_EQ(h.manager->NeedsOptimization(), !c.lite);
    h.Step(10.3, Rotated(90));
    h.Step(10.9, Pose());
    // The steps above run real queries, which might have added constraints, so the check counts
    // from this value and not from zero.
    const uint64_t found = h.manager->num_loop_closure_constraints();
    MapManagerTestPeer::InsertLoopClosures(h.manager.get(), h.map.get(),
                                           Disagreeing(h, c.rotation, c.translation));
    EXPECT_EQ(h.manager->num_loop_closure_constraints(), found + 1);
    EXPECT_EQ(h.manager->NeedsOptimization(), c.needs_optimization);
    // Clears the effect of the inserted closure: the answer returns to what it was after the first
    // step.
    h.manager->OnMapTriangulated();
    EXPECT_EQ(h.manager->NeedsOptimization(), !c.lite);
  }
}

TEST(MapManagerTest, LoopClosureQueriesAreRateLimited) {
  for (const bool online : {true, false}) {
    SCOPED_TRACE(online);
    Harness h([online](Harness* h) { h->online.enable_online_viwls = online; });
    // The online run queries at 10.0 and then at 11.0, because 10.5 is exactly 0.5 s later and not
    // more. Offline, 10.08 is too early, 10.2 and 10.45 are due, 10.5 comes 0.05 s after the last
    // query, and 11.0 is due again.
    const double times[] = {10.0, 10.08, 10.2, 10.45, 10.5, 11.0};
    std::vector<bool> queried;
    for (int k = 0; k < 6; ++k) {
      // Ten degrees per step exceeds the 5 degree threshold, so each step is a keyframe however
      // short the interval, and the rate limit is what the test sees.
      ASSERT_EQ(h.Step(times[k], Rotated(10.0 * k)).size(), 1u);
      queried.push_back(MapManagerTestPeer::LastLoopClosureQueryTime(*h.manager) == times[k]);
    }
    // Strictly more than 0.5 s (0.1 s offline) since the last query.
    const std::vector<bool> expected_online = {true, false, false, false, false, true};
    const std::vector<bool> expected_offline = {true, false, true, true, false, true};
    EXPECT_EQ(queried, online ? expected_online : expected_offline);
  }
}

// With the loop-detector engine "none" there is no loop-closure database: keyframes between
// queries are not inserted anywhere, and nothing fails.
TEST(MapManagerTest, NoLoopDetectorEngineStillMakesKeyframes) {
  Harness h([](Harness* h) { h->loop_closure_files = LoopClosureFiles("none"); });
  for (int k = 0; k < 3; ++k) {
    // At 0.1 s apart in online mode the later keyframes fall inside the query interval, so they
    // take the path that would otherwise insert without querying.
    ASSERT_EQ(h.Step(10.0 + 0.1 * k, Rotated(10.0 * k)).size(), 1u);
  }
  EXPECT_FALSE(h.manager->HasLoopClosure());
  EXPECT_EQ(h.manager->num_loop_closure_constraints(), 0u);
}

// Adds the keyframes and landmarks of `source` to `map` (the landmarks the mapping would have
// triangulated), keeping ids.
void AddMapContents(const map_structure::Map& source, map_structure::Map* map) {
  // Cameras, IMUs, datasets and landmarks go in before the keyframes that refer to them. The
  // checks for existing ids matter because the target map already holds the manager's own camera,
  // IMU or dataset entries.
  for (const auto& [id, camera] : source.cameras()) {
    if (!map->HasCamera(id)) map->AddCamera(camera);
  }
  for (const auto& [id, imu] : source.imus()) {
    if (map->imus().count(id) == 0) map->AddImu(imu);
  }
  for (const auto& dataset : source.datasets()) {
    if (map->datasets().count(dataset) == 0) map->AddDataset(dataset);
  }
  for (const auto& landmark : source.point_landmarks()) {
    auto copy = std::make_shared<map_structure::PointLandmark>(*landmark);
    // The observations are added again one by one below. Keeping the old list would leave
    // references from the source map and count observations twice.
    copy->incoming_visual_constraints.clear();
    map->AddPointLandmark(map_structure::DPtr<map_structure::PointLandmark>(landmark.GetId(), copy));
  }
  for (const auto& [id, keyframe] : source.keyframes()) {
    auto copy = std::make_shared<map_structure::Keyframe>(*keyframe);
    const map_structure::VisualConstraints& visual = keyframe->GetVisualConstraints(0);
    // Keeps keypoints, descriptors and track ids but starts with empty landmark handles, one per
    // keypoint, so that the links are made by AddVisualConstraint.
    copy->GetVisualConstraints(0) = map_structure::VisualConstraints(
        visual.keypoints(), visual.descriptors(), visual.feature_ids(),
        std::vector<map_structure::DPtr<map_structure::PointLandmark>>(visual.Size()));
    map->AddKeyframe(map_structure::DPtr<map_structure::Keyframe>(id, copy));
    for (size_t k = 0; k < visual.Size(); ++k) {
      // Made through the map, with the keyframe already added, so that keyframe and landmark refer
      // to each other within the target map.
      map->AddVisualConstraint(id, 0, k, visual.GetPointLandmark(k).GetId());
    }
  }
}

// Feature records made from a revisit-world frame: the sightings' pixels, descriptors and world
// point indices as track ids (the first `count` of them).
void FillFromFrame(const testing::RevisitFrame& frame, int count,
                   engine_data::FeatureTracksAndIMUMeasurements* f) {
  const loop_closure::ProjectedImage& image = frame.image;
  // Caps the request at the sightings the frame has; callers pass 1000 when they want the whole
  // frame and a small number such as 29 to cut it short.
  const int m = std::min<int>(count, static_cast<int>(image.feature_ids.size()));
  engine_data::FeatureMeasurements& fm = f->feature_measurements[0];
  fm.measurements = image.measurements.leftCols(m);
  fm.feature_ids.assign(image.feature_ids.begin(), image.feature_ids.begin() + m);
  fm.orientations.assign(m, 0.0f);
  fm.scales.assign(m, 1.0f);
  fm.laplacian_scores.assign(m, 3.0f);
  fm.edge_scores.assign(m, 0.1f);
  fm.laplacian_minima.assign(m, 0);
  fm.descriptors.Reset(64, m);
  fm.descriptors.Resize(m);
  // Copies m descriptors of 64 bytes in one go, which relies on both sides storing them back to
  // back.
  std::copy(frame.descriptor_bytes.begin(), frame.descriptor_bytes.begin() + 64 * m,
            fm.descriptors.GetDescriptor(0));
  f->undistorted_feature_measurements[0].undistorted_measurements =
      image.measurements_normalized.leftCols(m);
  f->undistorted_feature_measurements[0].valid_undistorted_measurements.assign(m, 1);
}

// A still device that keeps seeing the local map skips its time keyframes; a frame that shares
// fewer than 30 tracks with the last map matches stops the first skip test, and one that the
// map tracking no longer matches well becomes a time keyframe.
TEST(MapManagerKeyframingTest, SkipTestsOverTheRevisitWorld) {
  // The map holds frames from one lap and the still device looks at a frame from the next, so the
  // landmarks have to be recognised from a different pass and not from the same image.
  static const testing::RevisitWorld* world = &World();
  const std::vector<testing::RevisitFrame> lap0 = world->Session(0, 0, 1);
  const std::vector<testing::RevisitFrame> lap1 = world->Session(0, 1, 1);
  const size_t f = 10;
  const testing::RevisitFrame& frame = lap1[f];

  struct Case {
    const char* what;
    // The one input that differs between the cases: 29 stays just below the 30 shared tracks that
    // the first skip test needs.
    int num_keypoints;  // of the still frames after the tracked one
    bool skipped;
  };
  for (const Case& c : {Case{"all tracks seen again: skipped", 1000, true},
                        Case{"29 tracks: the walk stops, tracking decides", 29, false}}) {
    SCOPED_TRACE(c.what);
    Harness h([](Harness* h) {
      h->calibration = Provider(800, 600);
      h->formulation.enable_keypoint_pruning = false;
    });
    const auto from_frame = [&frame](int n) {
      // n is captured by value since it is a parameter that is gone once from_frame returns; the
      // frame outlives the lambda and is held by reference.
      return [&frame, n](engine_data::VioStatus*, engine_data::FeatureTracksAndIMUMeasurements* fr) {
        FillFromFrame(frame, n, fr);
      };
    };
    ASSERT_EQ(h.Step(10.0, frame.G_T_C, from_frame(1000)).size(), 1u);
    // The range covers frames 8, 9 and 10 of the first lap (f - 2 up to, but not including, f +
    // 1), the neighbours of the place the device looks at.
    AddMapContents(*world->BuildMap(std::vector<testing::RevisitFrame>(lap0.begin() + f - 2,
                                                                       lap0.begin() + f + 1)),
                   h.map.get());
    // The landmarks were put into the map behind the manager's back; without this refresh the next
    // steps would have no local map to track against.
    h.manager->UpdateLocalMapTracking(h.map);
    // A time keyframe candidate: nothing tracked yet, so the map tracking decides: skipped.
    EXPECT_TRUE(h.Step(11.1, frame.G_T_C, from_frame(1000)).empty());
    // The skipped frame at 11.1 didn't become the last keyframe, so this one is 2.2 s after 10.0
    // and again a candidate by time alone.
    const auto next = h.Step(12.2, frame.G_T_C, from_frame(c.num_keypoints));
    EXPECT_EQ(next.empty(), c.skipped);
  }
}

// Local-map matches of a keyframe whose tracks are new (re-detected points) join the existing
// landmarks; the kept landmarks are listed only for the incremental problem. A rolling-shutter
// camera's keyframes keep the compensated keypoints the records carry and the local map tracking
// verifies with them; records without them fall back to the plain keypoints.
TEST(MapManagerTest, LocalMapMatchesJoinLandmarks) {
  static const testing::RevisitWorld* world = &World();
  const std::vector<testing::RevisitFrame> lap0 = world->Session(0, 0, 1);
  const std::vector<testing::RevisitFrame> lap1 = world->Session(0, 1, 1);
  struct Case {
    const char* what;
    // In seconds; zero gives a global-shutter camera and therefore keyframes without an
    // interpolator.
    double readout;
    bool compensated;  // the records carry compensated keypoints
    bool incremental;
  };
  for (const Case& c : {Case{"global shutter, batch", 0.0, false, false},
                        Case{"global shutter, incremental", 0.0, false, true},
                        Case{"rolling shutter, compensated", 0.0185, true, false},
                        Case{"rolling shutter, compensated, incremental", 0.0185, true, true},
                        Case{"rolling shutter, no compensated keypoints", 0.0185, false, false}}) {
    SCOPED_TRACE(c.what);
    Harness h([&c](Harness* h) {
      h->calibration = Provider(800, 600, c.readout);
      // Rows are exposed up to half the readout time, 0.00925 s, after the frame time, so the IMU
      // stream has to run on past the frame to cover them.
      if (c.readout > 0.0) h->imu_lead = 0.02;  // samples past the last row
      h->formulation.enable_keypoint_pruning = false;
      h->online.incrementally_build_problem = c.incremental;
    });
    // The world is rendered at one instant per frame, so the compensated keypoints are the plain
    // ones, moved by a hundredth of a pixel where the test can tell them apart.
    const Eigen::Vector2d kShift(0.01, -0.01);
    auto fill = [&](const testing::RevisitFrame& frame,
                    engine_data::FeatureTracksAndIMUMeasurements* fr) {
      FillFromFrame(frame, 1000, fr);
      if (!c.compensated) return;
      engine_data::FeatureMeasurements& m = fr->feature_measurements[0];
      engine_data::UndistortedFeatureMeasurements& u = fr->undistorted_feature_measurements[0];
      m.previous_measurements = m.measurements.colwise() + kShift;
      // The pixel shift brought to normalised coordinates, about 1.25e-5, so the compensated
      // values can be told from the plain ones without disturbing the matching.
      u.previous_undistorted_measurements = u.undistorted_measurements.colwise() + kShift / 800.0;
    };
    for (size_t f = 8; f <= 10; ++f) {
      const auto added = h.Step(10.0 + 0.5 * (f - 8), lap0[f].G_T_C,
                                [&](engine_data::VioStatus*,
                                    engine_data::FeatureTracksAndIMUMeasurements* fr) {
                                  fill(lap0[f], fr);
                                });
      ASSERT_EQ(added.size(), 1u);
    }
    // What triangulation would do: landmarks at the true points of tracks seen twice or more.
    std::vector<visual_inertial_optimization::LandmarkCandidate*> candidates;
    // Yields raw pointers into the associator's own candidates, so they are used at once and not
    // kept.
    h.manager->landmark_associator().GetLandmarkCandidates(&candidates);
    int created = 0;
    for (visual_inertial_optimization::LandmarkCandidate* candidate : candidates) {
      if (candidate->observations.size() < 2) continue;
      const map_structure::ConstraintRef& obs = candidate->observations.front();
      // Works as an index into the world's points because FillFromFrame uses those indices as
      // track ids.
      const int32_t point = obs.GetKeyframe()
                                ->GetVisualConstraints(obs.GetCameraIndex())
                                .GetFeatureId(obs.GetConstraintIndex());
      auto landmark = h.manager->landmark_associator().CreateLandmarkFromCandidate(candidate);
      landmark->G_point = world->points().col(point);
      ++created;
    }
    // Guards the checks further down: with few landmarks, the 30 associations expected there could
    // fail for lack of anything to match.
    ASSERT_GT(created, 50);
    h.manager->UpdateLocalMapTracking(h.map);
    const size_t landmarks_before = h.map->GetNumPointLandmarks();
    engine_data::FeatureTracksAndIMUMeasurements record(1);
    const auto added = h.Step(11.5, lap1[11].G_T_C,
                              [&](engine_data::VioStatus*,
                                  engine_data::FeatureTracksAndIMUMeasurements* fr) {
                                fill(lap1[11], fr);
                                for (int32_t& id : fr->feature_measurements[0].feature_ids) {
                                  // Moves the ids out of the range used so far, so no track
                                  // continues from an earlier keyframe. Any link to an existing
                                  // landmark must then come from matching against the local map.
                                  id += 100000;
                                }
                                // Copied after the edits, so the stored keypoints can be compared
                                // with exactly what the manager was given.
                                record = *fr;
                              });
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->rs_interpolator != nullptr, c.readout > 0.0);
    // The keyframe keeps the records' compensated keypoints beside the plain ones.
    const map_structure::VisualConstraints& constraints = added[0]->GetVisualConstraints(0);
    ASSERT_EQ(constraints.HasRsCompensatedKeypoints(), c.compensated);
    if (c.compensated) {
      ASSERT_EQ(constraints.rs_compensated_keypoints().size(), constraints.Size());
      ASSERT_EQ(constraints.rs_compensated_undistorted_keypoints().size(), constraints.Size());
      for (size_t k = 0; k < constraints.Size(); ++k) {
        // Exact equality is right here: the manager is expected to carry the values over unchanged
        // and in the same order, not to recompute them.
        EXPECT_EQ(constraints.rs_compensated_keypoints()[k],
                  record.feature_measurements[0].previous_measurements.col(k));
        EXPECT_EQ(constraints.rs_compensated_undistorted_keypoints()[k],
                  record.undistorted_feature_measurements[0].previous_undistorted_measurements.col(k));
      }
    }
    // The new keyframe observes existing landmarks through its new tracks.
    size_t observed = 0;
    for (const auto& landmark : constraints.point_landmarks()) {
      observed += landmark.IsResident() ? 1 : 0;
    }
    // Together with the unchanged landmark count below, this shows that the matches were joined to
    // existing landmarks and not turned into new ones.
    EXPECT_GE(observed, 30u);
    EXPECT_EQ(h.map->GetNumPointLandmarks(), landmarks_before);
    // The incremental problem needs one entry per landmark that gained an observation; the batch
    // problem gets none.
    EXPECT_EQ(h.manager->updated_landmark_ids().size(), c.incremental ? observed : 0u);
    EXPECT_TRUE(h.manager->removed_landmark_ids().empty());
  }
}

// Keyframing over emulated odometry records, checked from the records alone.
TEST(MapManagerKeyframingTest, RevisitWorldRecordsFollowTheRules) {
  // Recomputes the keyframing rules from the odometry poses and times, independently of the
  // manager, and compares the outcome at each step. The records include stretches without motion
  // and one odometry restart, so time keyframes and Reset are covered as well.
  testing::RevisitWorldOptions world_options;
  world_options.frame_interval_seconds = 0.1;
  const testing::RevisitWorld world(world_options);
  testing::RevisitRecordOptions options;
  options.still_stretches = {{4.0, 3.5}, {12.0, 1.5}};
  options.reset_time = 20.0;
  const std::vector<testing::RevisitRecord> records = testing::MakeRevisitRecords(world, options);

  Harness h([](Harness* h) { h->calibration = Provider(800, 600); });
  std::unordered_map<generic::UniqueId, size_t, generic::UniqueIdHash> record_of;
  generic::UniqueId run_id = records.front().status->run_id;
  bool have_keyframe = false;
  Pose last_keyframe_vio;
  double last_keyframe_time = 0.0;
  int num_motion = 0, num_time = 0, num_resets = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    const engine_data::VioStatus& status = *records[r].status;
    record_of[status.state.frame_id] = r;
    // The manager dies on a check if the odometry isn't running, so these records are held back
    // here.
    if (status.running_state != engine_data::kRunning) continue;
    if (status.run_id != run_id) {
      // The data manager starts a new map when the odometry restarts.
      run_id = status.run_id;
      h.map = std::make_shared<map_structure::Map>();
      h.manager->Reset(h.map);
      have_keyframe = false;
      ++num_resets;
    }
    const Pose vio(status.state.orientation, status.state.position);
    const auto added = h.manager->ProcessNewData(records[r].status, records[r].features, true,
                                                 h.map);
    SCOPED_TRACE(r);
    if (!have_keyframe) {
      ASSERT_EQ(added.size(), 1u);
    } else {
      const Pose I_last_T_I = last_keyframe_vio.Inverse() * vio;
      // The same strict thresholds as in the manager, measured from the odometry pose of the last
      // keyframe and not from its map pose.
      const bool motion =
          I_last_T_I.translation().norm() > 0.06 ||
          std::abs(geometry_toolbox::QuaternionToAngleAxis(I_last_T_I.quaternion())(0)) >
              5.0 * kDeg;
      if (motion) {
        ASSERT_FALSE(added.empty());
        ++num_motion;
      } else if (!added.empty()) {
        // Checked in one direction only: a keyframe without motion needs more than 1.0 s, but
        // after that time it may still be skipped while the local map is seen well.
        EXPECT_GT(status.state.timestamp - last_keyframe_time, 1.0);
        ++num_time;
      }
    }
    if (added.empty()) continue;
    // If a pending candidate was inserted too, it comes first; the last entry belongs to the frame
    // just processed.
    EXPECT_EQ(added.back().GetId(), status.state.frame_id);
    for (const KeyframeEntry& keyframe : added) {
      const KeyframeEntry& previous = keyframe->incoming_imu_constraint;
      // The first keyframe after the start or a reset has no predecessor and therefore no samples
      // to check.
      if (!previous.IsResident()) continue;
      const auto& samples = previous->imu_constraint.imu_measurements;
      // The front one of two is a pending candidate, whose link from its predecessor is left
      // without samples.
      if (added.size() == 2 && keyframe == added.front()) {
        EXPECT_TRUE(samples.empty());
        continue;
      }
      ASSERT_FALSE(samples.empty());
      EXPECT_NEAR(samples.front().timestamp, previous->timestamp, 1e-9);
      EXPECT_NEAR(samples.back().timestamp, keyframe->timestamp, 1e-9);
    }
    have_keyframe = true;
    // Updated just on steps that inserted something, so the next comparison starts from the last
    // keyframe and not from the last frame.
    last_keyframe_vio = vio;
    last_keyframe_time = status.state.timestamp;
    // Follows the order used when mapping runs for real: refresh the tracking after new keyframes,
    // then report the triangulation.
    h.manager->UpdateLocalMapTracking(h.map);
    h.manager->OnMapTriangulated();
  }
  EXPECT_EQ(num_resets, 1);
  EXPECT_GT(num_motion, 20);
  EXPECT_GT(num_time, 3);  // the still stretches
}

// The second lap of the revisit world sees the places of the first: the loop-closure database
// returns verified loop closures from new keyframes to first-lap keyframes, and they enter the map.
TEST(MapManagerTest, SecondLapClosesLoops) {
  testing::RevisitRecordOptions options;
  options.laps = 2;
  const std::vector<testing::RevisitRecord> records = testing::MakeRevisitRecords(World(), options);
  Harness h([](Harness* h) {
    h->calibration = Provider(800, 600);
    // Shortens the interval between queries from 0.5 s to 0.1 s, so more second-lap keyframes get
    // the chance to find a match.
    h->online.enable_online_viwls = false;
  });
  // Takes both laps to have the same number of records, so the second one starts halfway.
  const size_t first_lap_end = records.size() / 2;
  int num_queries_with_loop_closure = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    h.manager->ProcessNewData(records[r].status, records[r].features, true, h.map);
    if (!h.manager->HasLoopClosure()) continue;
    ++num_queries_with_loop_closure;
    // During the first lap there is no earlier visit to match, so a closure found there would be a
    // false one.
    EXPECT_GE(r, first_lap_end);
  }
  EXPECT_GT(num_queries_with_loop_closure, 0);
  // A step that reports a loop closure must have added at least one constraint, so the total can't
  // be smaller than the number of such steps.
  EXPECT_GE(h.manager->num_loop_closure_constraints(),
            static_cast<uint64_t>(num_queries_with_loop_closure));
}

TEST(MapManagerTest, RollingShutterSamplesAreKeptOnTheKeyframe) {
  Harness h([](Harness* h) {
    h->calibration = Provider(640, 480, 0.03);
    // Must exceed half the readout time, 0.015 s. For the frame at 10.0 the samples then run from
    // 9.95 to 10.02 and cover the needed 9.985 to 10.015.
    h->imu_lead = 0.02;
  });
  ASSERT_EQ(h.Step(10.0, Pose()).size(), 1u);
  ASSERT_EQ(h.Step(10.5, Rotated(10)).size(), 1u);
  for (const auto& [keyframe, pose] : h.inserted) {
    SCOPED_TRACE(keyframe->timestamp);
    ASSERT_NE(keyframe->rs_interpolator, nullptr);
    EXPECT_EQ(keyframe->rs_interpolator->shutter_readout_time(), 0.03);
    const engine_data::ImuMeasurementVector& samples =
        keyframe->rs_interpolator->imu_measurements();
    ASSERT_FALSE(samples.empty());
    // The keyframe time lies in the middle of the readout, so the samples have to reach 0.015 s to
    // either side, half of 0.03.
    EXPECT_LE(samples.front().timestamp, keyframe->timestamp - 0.015);
    EXPECT_GE(samples.back().timestamp, keyframe->timestamp + 0.015);
  }
}

TEST(MapManagerDeathTest, Failures) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  struct Row {
    const char* what;
    std::function<void()> run;
    const char* text;
  };
  // EXPECT_DEATH takes a regular expression, while the expected texts are code with parentheses
  // and dots. For example, front().id has to become front\(\)\.id to match literally.
  const auto escaped = [](std::string text) {
    std::string out;
    for (char ch : text) {
      if (std::string("()[]{}.*+?^$|\\").find(ch) != std::string::npos) out += '\\';
      out += ch;
    }
    return out;
  };
  const std::vector<Row> rows = {
      {"frame id mismatch",
       [] {
         Harness h;
         h.Step(10.0, Pose(), [](engine_data::VioStatus*,
                                 engine_data::FeatureTracksAndIMUMeasurements* f) {
           // Breaks the pairing of the two records, which Step() otherwise ensures by using one id
           // for both.
           f->feature_measurements[0].id = NewId();
         });
       },
       "keyframe->GetId() == feature_tracks->feature_measurements.front().id"},
      {"odometry not running",
       [] {
         Harness h;
         h.Step(10.0, Pose(), [](engine_data::VioStatus* s,
                                 engine_data::FeatureTracksAndIMUMeasurements*) {
           s->running_state = engine_data::kTrackingLost;
         });
       },
       "Check failed: is_vio_running Currently, VIWLS needs valid initial state estimates from "
       "VIO."},
      {"keypoint arrays of different lengths",
       [] {
         Harness h;
         h.Step(10.0, Pose(), [](engine_data::VioStatus*,
                                 engine_data::FeatureTracksAndIMUMeasurements* f) {
           // Leaves 39 orientations for 40 keypoints; the arrays run in parallel, so their lengths
           // have to agree.
           f->feature_measurements[0].orientations.pop_back();
         });
       },
       "input_num_keypoints == feature_measurements.orientations.size()"},
      {"invalid dataset id",
       [] { Harness h([](Harness* h) { h->dataset_id = generic::UniqueId(); }); },
       "Check failed: dataset_id_.IsValid() "},
      {"loop closure of a keyframe with itself",
       [] {
         Harness h;
         // The keyframe has to be in the map, so that the failure comes from the equal ids and not
         // from a missing keyframe.
         h.Step(10.0, Pose());
         loop_closure::ImageToImageMatch c;
         c.query_keyframe_id = c.match_keyframe_id = h.inserted[0].first.GetId();
         MapManagerTestPeer::InsertLoopClosures(h.manager.get(), h.map.get(), {c});
       },
       "constraint.match_keyframe_id != constraint.query_keyframe_id"},
      {"loop closure naming an absent keyframe",
       [] {
         Harness h;
         h.Step(10.0, Pose());
         loop_closure::ImageToImageMatch c;
         c.query_keyframe_id = h.inserted[0].first.GetId();
         // A freshly generated id that was not given to any keyframe, while the query id is valid,
         // so just the lookup of the match can fail.
         c.match_keyframe_id = NewId();
         MapManagerTestPeer::InsertLoopClosures(h.manager.get(), h.map.get(), {c});
       },
       "Check failed: map.HasKeyframe(lc_constraint.match_keyframe_id) "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row runs in a child process and builds its own Harness there, so a death leaves the
    // parent and the following rows untouched.
    EXPECT_DEATH(row.run(), escaped(row.text));
  }
}

}  // namespace
}  // namespace visual_inertial_wls
