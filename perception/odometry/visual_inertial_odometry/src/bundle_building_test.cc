/*
 * Checks how tracked image features become observation bundles, the per-feature lists of clones,
 * poses and measurements. Each test builds a Window, a synthetic state holding five clones, turns
 * lists of sightings into ActiveImageMeasurements with Frames, and passes both to the association
 * or to one of the bundle builders. Sightings are listed oldest frame first, so index 4 belongs to
 * the newest clone, while a bundle lists its newest clone first. The builders take a limit and a
 * set of candidates, and the tests pin down which candidates survive, in what order and with what
 * contents.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_bookkeeping.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/odometry/visual_inertial_odometry/testing/visual_update_test_window.h"
#include "testing/log_lines.h"
#include "testing/synthetic/generator.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::VioState;
using geometry_toolbox::QuaternionToRotationMatrix;
using test_window::Frames;
using test_window::Options;
using test_window::Sighting;
using test_window::Window;

constexpr int kLogWarning = 5;
// The message the association has to log when it clamps the time offset. The comparison is on the
// text, so a rewording there has to be repeated here.
constexpr char kClampWarning[] =
    "Delta t_s is larger than expected, please increase time_sync_integration_buffer.";

// The same sightings in each of the five frames, which gives every id in the list an unbroken
// track through the whole window.
std::vector<std::vector<Sighting>> Everywhere(const std::vector<Sighting>& sightings) {
  return std::vector<std::vector<Sighting>>(5, sightings);
}

// A SLAM landmark with id 9 anchored in the newest clone, and its linearisation point.
void AddSlamLandmarkNine(Window* window, LinearizationPointMap* points) {
  engine_data::LandmarkState landmark;
  landmark.feature_id = 9;
  landmark.waiting[0] = true;
  // Agrees with the third component of the linearisation point set below, (0.1, 0.2, 0.5), so
  // state and point describe one inverse depth.
  landmark.rho = 0.5;
  landmark.anchor_keyframe_id = window->state->keyframes[window->newest].frame_id;
  // A failed ASSERT returns from this helper alone, not from the test calling it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(window->state->landmarks.AddNewBlock(landmark, Eigen::Matrix3d::Identity()));
  (*points)[9].landmark.alpha_beta_rho = Eigen::Vector3d(0.1, 0.2, 0.5);
  (*points)[9].is_slam_landmark = true;
}

TEST(VioBookkeepingTest, AssociationFollowsTheTrackBackThroughTheRing) {
  Options options;
  // Seven clones in a ring of five: the sixth overwrites slot 0 and the seventh slot 1. Going back
  // in time from the newest, the slots read 1, 0, 4, 3, 2, which wraps past the end of the array.
  options.clones_added = 7;  // newest clone in slot 1
  Window window(options);
  ASSERT_EQ(window.newest, 1);
  std::vector<std::vector<Sighting>> sightings(5);
  for (int e = 0; e < 5; ++e) {
    // A sighting holds the feature id, the index of the window's point it looks at, the cameras
    // that see it and optionally whether it is valid.
    sightings[e].push_back({1, 0, {0}});
    sightings[e].push_back({2, 1, {0}, /*valid=*/e != 3});  // invalid one frame before the newest
    if (e != 2) sightings[e].push_back({3, 2, {0}});        // not seen two frames before
  }
  const ActiveImageMeasurements frames = Frames(window, sightings);
  struct Case {
    int id;
    std::vector<int> clones;
  };
  // Frame e = 3 sits in slot 0 and e = 2 in slot 4. The invalid sighting of id 2 costs it slot 0
  // but the walk goes on to 4, 3, 2. The missing one of id 3 ends the walk after 1, 0, although
  // the two oldest frames saw it as well. Id 4 was never seen and yields an empty bundle.
  for (const Case& c :
       {Case{1, {1, 0, 4, 3, 2}}, Case{2, {1, 4, 3, 2}}, Case{3, {1, 0}}, Case{4, {}}}) {
    ObservationBundle bundle(ObservationBundle::kSlidingWindowFeature);
    // The empty first argument means no rolling-shutter integrators, so poses come from the clones
    // themselves.
    AssociateFeaturesToClones({}, c.id, frames, *window.state, &bundle, 0.0);
    EXPECT_EQ(bundle.clone_index, c.clones) << c.id;
    EXPECT_EQ(bundle.pose.size(), c.clones.size());
    EXPECT_EQ(bundle.track_flag, !c.clones.empty());
  }
}

TEST(VioBookkeepingTest, BundleCountOrderAndSkips) {
  Window window(Options{/*cameras=*/2});
  ASSERT_GE(window.points.size(), 30u);
  // 60 ids seen everywhere: 51 bundles.
  {
    std::vector<Sighting> all;
    std::vector<int> ids;
    // The ids outnumber the 30 points used, so ids 100 and 130 look at the same point. Bundles are
    // counted per id, not per point.
    for (int i = 0; i < 60; ++i) {
      all.push_back({100 + i, i % 30, {0}});
      ids.push_back(100 + i);
    }
    const ActiveImageMeasurements frames = Frames(window, Everywhere(all));
    ObservationVector bundles;
    // With a limit of 50 the builder still delivers one more, and the remaining nine ids are left
    // out.
    BuildObservationBundles({}, 50, ids, frames, *window.state, {}, &bundles, 0.0);
    EXPECT_EQ(bundles.size(), 51u);
  }
  // A stereo pair in the newest clone only: no bundle; a SLAM landmark seen only there: one.
  // Sliding-window bundles follow the SLAM bundle, most recently seen first.
  {
    LinearizationPointMap points;
    ASSERT_NO_FATAL_FAILURE(AddSlamLandmarkNine(&window, &points));
    std::vector<std::vector<Sighting>> sightings(5);
    for (int e = 0; e < 5; ++e) {
      if (e < 4) sightings[e].push_back({20, 3, {0}});  // last seen one frame before the newest
      sightings[e].push_back({21, 4, {0}});
    }
    // Seen by both cameras but in one clone, which gives id 8 no motion between frames. Id 9 has
    // the same kind of sighting and differs by being in the state as a landmark with a
    // linearisation point.
    sightings[4].push_back({8, 5, {0, 1}});
    sightings[4].push_back({9, 6, {0, 1}});
    const ActiveImageMeasurements frames = Frames(window, sightings);
    ObservationVector bundles;
    // The ids are passed in an order unlike the expected 9, 21, 20, so a builder that merely kept
    // the input order would fail.
    BuildObservationBundles({}, 50, {20, 8, 21, 9}, frames, *window.state, points, &bundles, 0.0);
    ASSERT_EQ(bundles.size(), 3u);
    EXPECT_EQ(bundles[0]->id, 9);
    EXPECT_EQ(bundles[0]->type, ObservationBundle::kSlamLandmark);
    // One entry per observation, not per clone: the two cameras of the newest clone give two
    // entries naming the same slot.
    EXPECT_EQ(bundles[0]->clone_index.size(), 2u);
    EXPECT_EQ(bundles[0]->landmark.alpha_beta_rho, Eigen::Vector3d(0.1, 0.2, 0.5));
    EXPECT_EQ(bundles[1]->id, 21);
    EXPECT_EQ(bundles[2]->id, 20);
    for (const auto& b : bundles) EXPECT_TRUE(b->use);
  }
}

// Bundles taken from the spares, whatever they held, come out as newly made ones would, and the
// ones given up on go back.
TEST(VioBookkeepingTest, SpareBundlesComeOutAsNewOnes) {
  Window window(Options{/*cameras=*/2});
  LinearizationPointMap points;
  ASSERT_NO_FATAL_FAILURE(AddSlamLandmarkNine(&window, &points));
  std::vector<std::vector<Sighting>> sightings(5);
  // Id 20 + e appears in frame e alone, so 21 is seen by both cameras in one old frame. Id 30 has
  // all five frames and id 40 the newest three.
  for (int e = 0; e < 5; ++e) {
    sightings[e].push_back({20 + e, e, {0, 1}});
    sightings[e].push_back({30, 6, {0}});
    if (e >= 2) sightings[e].push_back({40, 8, {0}});
  }
  sightings[4].push_back({9, 7, {0, 1}});
  const ActiveImageMeasurements frames = Frames(window, sightings);
  const std::vector<int> ids = {30, 21, 9, 40, 77};  // 21: one clone only; 77: not seen
  ObservationVector made;
  // The reference result, built without spares. It holds 9, 30 and 40.
  BuildObservationBundles({}, 50, ids, frames, *window.state, points, &made, 0.0);
  ASSERT_EQ(made.size(), 3u);

  ObservationVector spares;
  // The spares cover all three bundle types, and each is filled with a real track and then with
  // values a new bundle would not have. A field that the builder forgets to clear shows up as a
  // difference from the reference.
  for (int type : {ObservationBundle::kMapLandmark, ObservationBundle::kSlamLandmark,
                   ObservationBundle::kSlidingWindowFeature, ObservationBundle::kSlamLandmark}) {
    std::shared_ptr<ObservationBundle> used = MakeObservationBundle(type);
    AssociateFeaturesToClones({}, 30, frames, *window.state, used.get(), 0.0);
    used->use = used->reused_point = used->slam_candidate = true;
    used->status = 3;
    used->eliminated_rows = Eigen::MatrixXd::Ones(3, 103);
    used->eliminated_residuals.setOnes();
    used->landmark_covariance.setOnes();
    used->map_landmark_position.setOnes();
    spares.push_back(used);
  }
  // Noted before the call, because the builder takes bundles out of the spares. The raw pointers
  // stay comparable since each bundle ends up either in the result or back among the spares.
  std::vector<const ObservationBundle*> spare_addresses;
  for (const auto& b : spares) spare_addresses.push_back(b.get());
  ObservationVector reused;
  BuildObservationBundles({}, 50, ids, frames, *window.state, points, &reused, 0.0, &spares);
  ASSERT_EQ(reused.size(), made.size());
  for (size_t i = 0; i < made.size(); ++i) {
    const ObservationBundle& a = *made[i];
    const ObservationBundle& b = *reused[i];
    SCOPED_TRACE(a.id);
    // Equal contents alone would not prove reuse, as a freshly allocated bundle would pass the
    // comparisons below too.
    EXPECT_NE(std::find(spare_addresses.begin(), spare_addresses.end(), &b),
              spare_addresses.end());
    EXPECT_EQ(a.track_measurements, b.track_measurements);
    EXPECT_EQ(a.image_measurement, b.image_measurement);
    EXPECT_EQ(a.clone_index, b.clone_index);
    EXPECT_EQ(a.image_record_values, b.image_record_values);
    EXPECT_EQ(a.camera_index, b.camera_index);
    EXPECT_EQ(a.pose, b.pose);
    EXPECT_EQ(a.camera_poses, b.camera_poses);
    EXPECT_EQ(std::make_tuple(a.id, a.base_clone_index, a.base_camera_index, a.reused_point, a.use,
                              a.track_flag, a.slam_candidate, a.status, a.type),
              std::make_tuple(b.id, b.base_clone_index, b.base_camera_index, b.reused_point, b.use,
                              b.track_flag, b.slam_candidate, b.status, b.type));
    EXPECT_EQ(a.landmark.alpha_beta_rho, b.landmark.alpha_beta_rho);
    EXPECT_EQ(a.landmark.base_orientation, b.landmark.base_orientation);
    EXPECT_EQ(a.landmark.base_position, b.landmark.base_position);
    EXPECT_EQ(a.landmark.anchor_index, b.landmark.anchor_index);
    EXPECT_EQ(a.map_landmark_position, b.map_landmark_position);
    // The size tells whether the 3 by 103 block put into the spare has been dropped.
    EXPECT_EQ(b.eliminated_rows.size(), 0);
    EXPECT_EQ(a.eliminated_feature_block, b.eliminated_feature_block);
    EXPECT_EQ(a.eliminated_residuals, b.eliminated_residuals);
    EXPECT_EQ(a.landmark_covariance, b.landmark_covariance);
  }
  // All four spares taken; 40 takes the one 21 gave up, and the one 77 gives up goes back.
  EXPECT_EQ(spares.size(), 1u);
}

TEST(VioBookkeepingTest, MapLandmarkBundlesForTheTrackedMapPoints) {
  Window window(Options{/*cameras=*/1});
  const ActiveImageMeasurements frames = Frames(window, Everywhere({{1, 0, {0}}, {3, 1, {0}}}));
  MapPoints map_points;
  for (int id : {1, 2, 3}) {
    // Position and covariance both depend on the id, so a bundle given another landmark's data
    // fails the comparison below.
    map_points[id].position = Eigen::Vector3d(id, 0.0, 0.0);
    map_points[id].covariance = id * Eigen::Matrix3d::Identity();
  }
  ObservationVector bundles;
  BuildMapLandmarkBundles({}, 50, map_points, frames, *window.state, &bundles, 0.0);
  ASSERT_EQ(bundles.size(), 2u);  // 2 is not tracked
  for (const auto& b : bundles) {
    EXPECT_EQ(b->type, ObservationBundle::kMapLandmark);
    EXPECT_TRUE(b->use);
    EXPECT_EQ(b->clone_index.size(), 5u);
    EXPECT_EQ(b->map_landmark_position, map_points[b->id].position);
    EXPECT_EQ(b->landmark_covariance, map_points[b->id].covariance);
  }
  bundles.clear();
  BuildMapLandmarkBundles({}, 0, map_points, frames, *window.state, &bundles, 0.0);
  EXPECT_EQ(bundles.size(), 1u);  // max_bundles + 1
}

TEST(VioBookkeepingTest, ReusedLinearizationPoints) {
  Window window(Options{/*cameras=*/1});
  const ActiveImageMeasurements frames =
      Frames(window, Everywhere({{1, 0, {0}}, {2, 1, {0}}, {3, 2, {0}}, {4, 3, {0}}}));
  const VioState& state = *window.state;
  const int newest = window.newest;
  // A linearisation point anchored in camera 0 of the newest clone, with the anchor pose copied
  // from the state as it stands.
  auto stored = [&](const Eigen::Vector3d& abr) {
    LinearizationPoint p;
    p.landmark.alpha_beta_rho = abr;
    p.landmark.base_orientation = state.keyframes[newest].orientation;
    p.landmark.base_position = state.keyframes[newest].position;
    p.landmark.anchor_index = 0;
    return p;
  };
  LinearizationPointMap points;
  // The true inverse-depth form of the point that id 1 looks at, so this one is fit for reuse.
  points[1] = stored(window.InverseDepth(state, newest, 0, window.points[0]));
  points[2] = stored(Eigen::Vector3d(0.1, 0.1, -0.5));  // behind the camera: W/Z <= 0
  // On the optical axis of an anchor camera turned a quarter turn about its y axis, at infinity:
  // depth zero in the newest camera, which ends building.
  points[3] = stored(Eigen::Vector3d::Zero());
  // The stored orientation turns world into IMU axes. The product below goes on into camera axes,
  // applies the inverse turn there and comes back to IMU axes, which leaves the anchor camera
  // rotated by `turn` against the newest one. A quarter turn about y carries z to x, so the
  // anchor's optical axis (0, 0, 1) becomes about (1, 0, 0) in the newest camera: no depth.
  const Eigen::Matrix3d I_R_C = QuaternionToRotationMatrix(state.GetCameraImuOrientation(0));
  const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitY()).toRotationMatrix();
  points[3].landmark.base_orientation = geometry_toolbox::RotationMatrixToQuaternion(
      I_R_C * turn.transpose() * I_R_C.transpose() *
      QuaternionToRotationMatrix(state.keyframes[newest].orientation));
  ObservationVector bundles;
  // Id 4 has a full track and no stored point to spoil it. Its absence shows that id 3 stops the
  // loop, whereas id 2 is merely passed over.
  BuildObservationBundles({}, 50, {1, 2, 3, 4}, frames, state, points, &bundles, 0.0);
  ASSERT_EQ(bundles.size(), 1u);  // 2 skipped, 3 ends building before 4
  EXPECT_EQ(bundles[0]->id, 1);
  EXPECT_TRUE(bundles[0]->reused_point);
  // Anchor and newest clone coincide here, so carrying the point over must give back the same
  // inverse depth.
  EXPECT_NEAR(bundles[0]->landmark.alpha_beta_rho(2), points[1].landmark.alpha_beta_rho(2), 1e-9);
}

// A clone's pose integrator for a device moving at 1 m/s along x without turning.
std::shared_ptr<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator> Integrator(
    const engine_data::KeyframeState& clone) {
  // Closed-form integration without noise makes the expected shift exact enough for the tolerance
  // of 1e-9.
  imu_integrator::ImuIntegratorParameters p;
  p.closed_form_quaternion_integration = true;
  p.closed_form_state_integration = true;
  p.gyro_noise_sigma = 0.0;
  p.gyro_bias_sigma = 0.0;
  p.accel_noise_sigma = 0.0;
  p.accel_bias_sigma = 0.0;
  p.gravity = Eigen::Vector3d(0, 0, -replay::DefaultGravity());
  const imu_integrator::ImuIntegrator integrator(p);
  imu_integrator::StateVector central;
  // Order of the state: orientation, gyroscope bias, velocity, accelerometer bias, position.
  central << clone.orientation, Eigen::Vector3d::Zero(), Eigen::Vector3d(1.0, 0.0, 0.0),
      Eigen::Vector3d::Zero(), clone.position;
  imu_integrator::ImuMeasurementVector samples;
  // 41 samples, 5 ms apart, from 0.1 s before the clone to 0.1 s after it. That spans the time
  // offsets tried, at most about 0.01 s.
  for (int i = -20; i <= 20; ++i) {
    engine_data::ImuMeasurement m;
    m.timestamp = clone.timestamp + 0.005 * i;
    m.gyro.measurement.setZero();
    // An accelerometer moving at constant velocity reads the reaction to gravity. Turned into the
    // IMU's axes it cancels gravity in the integration, so the speed stays at 1 m/s.
    m.accel.measurement = QuaternionToRotationMatrix(clone.orientation) *
                          Eigen::Vector3d(0.0, 0.0, replay::DefaultGravity());
    samples.push_back(m);
  }
  return std::make_shared<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>(
      integrator, central, samples, clone.timestamp, 0.0, 240, 0.04);
}

TEST(VioBookkeepingTest, TimeOffsetShiftsTheObservationPose) {
  Options options;
  options.estimate_time_offset = true;
  Window window(options);
  VioState& state = *window.state;
  const double buffer = 0.02;
  // One map per camera, keyed by the clone's frame id and not by its slot.
  std::vector<RollingShutterPoseIntegratorMap> tables(1);
  for (int slot = 0; slot < 5; ++slot) {
    tables[0][state.keyframes[slot].frame_id] = Integrator(state.keyframes[slot]);
  }
  const ActiveImageMeasurements frames = Frames(window, Everywhere({{1, 0, {0}}}));
  struct Case {
    double t_s;
    double shift;  // metres along x of the newest observation's pose
    bool warned;
  };
  // At 1 m/s the shift in metres equals the offset in seconds. The clamp lies at half the buffer,
  // 0.01 s: that value itself passes without a warning, while 0.0101 and -0.0101 are cut back to
  // it and warn. An offset of 1e-6 s would move the pose by 1e-6 m, well above the tolerance, so
  // expecting 0.0 shows that tiny offsets are not applied.
  for (const Case& c :
       {Case{1e-6, 0.0, false}, Case{0.004, 0.004, false}, Case{0.5 * buffer, 0.5 * buffer, false},
        Case{0.0101, 0.5 * buffer, true}, Case{-0.0101, -0.5 * buffer, true}}) {
    state.time_offset.t_s = c.t_s;
    // A new capture for each case, so that a warning from an earlier case cannot satisfy a later
    // one.
    android_stand_in::ScopedLogCapture capture;
    ObservationBundle bundle(ObservationBundle::kSlidingWindowFeature);
    AssociateFeaturesToClones(tables, 1, frames, state, &bundle, buffer);
    ASSERT_EQ(bundle.pose.size(), 5u);
    // The last three entries of a pose are its position, and entry 0 belongs to the newest clone.
    const Eigen::Vector3d shift =
        bundle.pose[0].tail<3>() - state.keyframes[window.newest].position;
    EXPECT_NEAR(shift.x(), c.shift, 1e-9) << c.t_s;
    EXPECT_NEAR(shift.tail<2>().norm(), 0.0, 1e-9) << c.t_s;
    EXPECT_EQ(testing::LoggedExactly(&capture, kLogWarning, kClampWarning), c.warned) << c.t_s;
  }
  // Without an integrator for the clone (a global shutter builds none): the clone's own pose.
  state.time_offset.t_s = 0.004;
  ObservationBundle bundle(ObservationBundle::kSlidingWindowFeature);
  // The offset is nonzero and inside the clamp, so equality with the clone's position shows that
  // it was left out rather than rounded away.
  AssociateFeaturesToClones({}, 1, frames, state, &bundle, buffer);
  ASSERT_EQ(bundle.pose.size(), 5u);
  EXPECT_EQ(bundle.pose[0].tail<3>(), state.keyframes[window.newest].position);
}

}  // namespace
}  // namespace visual_inertial_odometry
