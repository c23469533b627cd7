// The filter's construction, reset and read-only queries.

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"
#include "perception/odometry/visual_inertial_odometry/testing/filter_run.h"
#include "perception/odometry/visual_inertial_odometry/testing/odometry_test_support.h"
#include "testing/motion_track_emulator.h"
#include "testing/synthetic/generator.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::VioState;
using geometry_toolbox::QuaternionToRotationMatrix;
using geometry_toolbox::TypedTransformation;

// Both camera lists go through the same two stages: the defaults of a new filter, then a reset
// through CreateVisualUpdates with a pose hint. The second stage relies on addresses taken and
// contents changed before the reset, so those steps must stay ahead of that call.
TEST(FilterLifecycleTest, ConstructionAndReset) {
  struct Case {
    std::vector<int> camera_ids;
    int temporal_dimension;
  };
  // Two entries of the same camera: only the count decides the dimension.
  for (const Case& c : {Case{{0}, 35}, Case{{0, 0}, 36}}) {
    SCOPED_TRACE(c.camera_ids.size());
    auto filter = MakeSyntheticFilter(CreateFilterConfigFromFlags(), c.camera_ids);
    EXPECT_EQ(filter->status(), VisualInertialFilter::kStatusCreated);
    EXPECT_FALSE(filter->has_initial_pose_hint());
    EXPECT_EQ(filter->temporal_update().MaxDimOfMeasurementInformation(), c.temporal_dimension);
    EXPECT_EQ(filter->temporal_update().Name(), "Temporary visual feature update");
    // The two updates split the work: the temporal one processes window features without the map
    // alignment, the map-based one does the reverse.
    EXPECT_TRUE(filter->temporal_update().process_temporal_features());
    EXPECT_FALSE(filter->temporal_update().include_map_alignment());
    EXPECT_EQ(filter->map_based_update().Name(), "Mapped visual feature update");
    EXPECT_FALSE(filter->map_based_update().process_temporal_features());
    EXPECT_TRUE(filter->map_based_update().include_map_alignment());
    EXPECT_DOUBLE_EQ(filter->map_based_update().sigma(), 1.2);
    EXPECT_DOUBLE_EQ(filter->temporal_update().sigma(), 0.8);
    EXPECT_EQ(filter->integrator().parameters().gravity,
              Eigen::Vector3d(0.0, 0.0, -replay::DefaultGravity()));
    std::vector<int> indices, status;
    Eigen::Matrix3Xf positions;
    // The status list gets one entry per requested id even when the memory is empty, so ids 3 and
    // 4 give two kStatusNotProcessed entries.
    filter->GetLocalLoopClosureFeatures({3, 4}, 0, &indices, &positions, &status);
    EXPECT_EQ(status, std::vector<int>(2, ObservationBundle::kStatusNotProcessed));

    // A reset replaces the state and the updates, keeps the integrator.
    const imu_integrator::ImuIntegrator* integrator = &filter->integrator();
    const LocalLoopClosure* memory = &filter->local_loop_closure();
    int deleted = 0;
    const uint8_t descriptor[64] = {};
    // One stored entry lets the size check after the reset show that the memory's contents
    // survived, not just the object.
    filter->mutable_local_loop_closure()->Insert(5, TypedTransformation<double>(),
                                                 Eigen::Vector3d(0, 0, 1), 0, descriptor,
                                                 &deleted);
    // Only the address matters here. The reset replaces this state, so the pointer must not be
    // dereferenced afterwards.
    const VioState* state = &filter->vio_state();
    filter->mutable_vio_state()->keyframes.newest().frame_id =
        generic::UniqueIdGenerator::Instance()->Generate();
    // The raw coefficients have squared norm 0.01 + 0.04 + 0.09 + 0.81 = 0.95, so they need
    // normalizing to be a rotation.
    const TypedTransformation<double> pose(Eigen::Vector4d(0.1, 0.2, -0.3, 0.9).normalized(),
                                           Eigen::Vector3d(1, 2, 3));
    filter->CreateVisualUpdates(pose);
    EXPECT_EQ(filter->status(), VisualInertialFilter::kStatusCreated);
    EXPECT_EQ(filter->clone_number(), 0u);
    EXPECT_EQ(filter->travelled_distance(), 0.0);
    EXPECT_TRUE(filter->has_initial_pose_hint());
    EXPECT_EQ(filter->initial_pose_hint().translation(), pose.translation());
    EXPECT_EQ(&filter->integrator(), integrator);
    EXPECT_EQ(&filter->local_loop_closure(), memory);
    EXPECT_EQ(filter->local_loop_closure().size(), 1);
    EXPECT_NE(&filter->vio_state(), state);
    EXPECT_EQ(filter->vio_state().keyframes.size(), 0u);
    EXPECT_EQ(filter->temporal_update().MaxDimOfMeasurementInformation(), c.temporal_dimension);
    EXPECT_EQ(filter->num_successful_map_updates(), 0);

    // Nothing held: the queries leave the caller's outputs as documented.
    Eigen::Matrix3Xd map_points = Eigen::Matrix3Xd::Constant(3, 2, 7.0);
    filter->GetMapPoints(&map_points);
    EXPECT_EQ(map_points, Eigen::Matrix3Xd::Constant(3, 2, 7.0));
    // Unlike GetMapPoints, which leaves the matrix alone when there are no points, this query
    // shrinks it to zero columns. A caller can therefore read "none" from the size only here.
    Eigen::Matrix3Xd used = Eigen::Matrix3Xd::Constant(3, 2, 7.0);
    filter->GetUsedMapPoints(&used);
    EXPECT_EQ(used.cols(), 0);
    // Marker values, not a valid pose: a failed lookup must leave both untouched, while the index
    // is overwritten with -1. The id asked for is newly generated, so no clone can carry it.
    Eigen::Vector4d q(1, 2, 3, 4);
    Eigen::Vector3d p(5, 6, 7);
    int index = 9;
    EXPECT_FALSE(filter->GetClonePose(generic::UniqueIdGenerator::Instance()->Generate(), &q, &p,
                                      &index));
    EXPECT_EQ(index, -1);
    EXPECT_EQ(q, Eigen::Vector4d(1, 2, 3, 4));
    EXPECT_EQ(p, Eigen::Vector3d(5, 6, 7));
    EXPECT_EQ(filter->GetNumActiveSlamLandmarks(), 0);
  }
}

// Each case feeds the detector readings of a device at rest while the state claims 1 m/s, then
// looks at whether the velocity was pulled down. The filter and its detector are shared by the
// cases; the state is rebuilt each time, so an earlier correction cannot leak into the next case.
TEST(FilterLifecycleTest, TrackingHealthyAfterThreeQuartersOfASecond) {
  FilterConfig config = CreateFilterConfigFromFlags();
  config.enable_iekf_for_fixed_type_update = false;
  auto filter = MakeSyntheticFilter(config);
  // The limit itself still permits the update: 0.75 s lets it through, 0.76 s blocks it.
  for (const double healthy : {0.0, 0.75, 0.76}) {
    SCOPED_TRACE(healthy);
    filter->SetTrackingHealthy(healthy);
    // Healthy tracking at 1 m/s vetoes the zero-velocity update.
    auto state = std::make_unique<VioState>(false, 0.0);
    ASSERT_TRUE(InitializeFirstKeyframe(false, Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d::Zero(),
                                        state.get()));
    InitializeInertialCovariance(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
                                 DefaultInitializationConfig(), state.get());
    state->inertial_state.velocity = Eigen::Vector3d(1.0, 0.0, 0.0);
    // 200 samples of 0.005 s make one second of rest: a constant 9.8 along z and no rotation.
    for (int i = 0; i < 200; ++i) {
      filter->stationarity_detector()->AddSample(Eigen::Vector3d(0, 0, 9.8),
                                                 Eigen::Vector3d::Zero(), 0.005);
    }
    engine_data::FeatureTrackingStatistics flags;
    flags.low_parallax = 1;
    // The call gets the address of the owning pointer, so it could swap the state object. Read the
    // result through state afterwards, not through a raw pointer kept from before.
    for (int frame = 0; frame < 3; ++frame) filter->VelocityUpdate(flags, &state);
    // The velocity starts at norm 1.0, so a value under 0.9 means a zero-velocity correction was
    // applied.
    const bool updated = state->inertial_state.velocity.norm() < 0.9;
    EXPECT_EQ(updated, healthy <= 0.75);
  }
}

// A restarted window was adjusted around the last good biases, held to the configured sigmas;
// the window's filter keeps that prior instead of the calibration's (uncalibrated: 3 deg/s and
// 0.2 m/s^2) that lets its first visual update bend the biases to fit a few outlier tracks.
TEST(FilterLifecycleTest, WindowBiasVariancesFollowTheSeedBiases) {
  const testing_vio::MotionTrackEmulator emulator{testing_vio::MotionTrackEmulatorOptions()};
  // An all-zero seed counts as uncalibrated and expects 3 deg/s = 0.05236 rad/s and 0.2 m/s^2. A
  // non-zero seed expects the tighter 0.2 deg/s = 0.00349 rad/s and 0.05 m/s^2.
  const struct {
    Eigen::Matrix<double, 6, 1> seed;
    double gyro_sigma, accel_sigma;
  } cases[] = {
      {Eigen::Matrix<double, 6, 1>::Zero(), 0.05235987755982988, 0.2},
      {(Eigen::Matrix<double, 6, 1>() << 0.01, -0.004, 0.002, 0.05, 0.0, -0.1).finished(),
       0.003490658503988659, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gyro_sigma);
    auto filter = std::make_unique<VisualInertialFilter>(
        emulator.calibration_provider(), CreateFilterConfigFromFlags(),
        DefaultInitializationConfig(), std::vector<int>{0});
    // Built anew for each case because the filter receives the IMU buffer by pointer and may
    // change it.
    WindowStart start = TruthStart(emulator, 5);
    filter->InitializeSlidingWindow(false, start.states, {emulator.I_T_C()}, start.images,
                                    start.imu_between, &start.imu_buffer, false, &c.seed);
    const engine_data::ErrorCovariance& P = *filter->vio_state().covariance;
    // Propagation over the window adds the random walk, a few percent of the smaller variance.
    for (int axis = 0; axis < 3; ++axis) {
      // The diagonal holds variances, hence the square roots. The gyro bias occupies rows 0 to 2
      // and the accelerometer bias rows 6 to 8.
      EXPECT_NEAR(std::sqrt(P(axis, axis)), c.gyro_sigma, 0.05 * c.gyro_sigma) << axis;
      EXPECT_NEAR(std::sqrt(P(6 + axis, 6 + axis)), c.accel_sigma, 0.05 * c.accel_sigma) << axis;
    }
  }
}

// The state is assembled by hand from true poses, with no IMU propagation or visual update, so the
// expected landmark position follows from geometry alone.
TEST(FilterLifecycleTest, EstimatedLandmarksInTheNewestCameraFrame) {
  const testing_vio::MotionTrackEmulator emulator{testing_vio::MotionTrackEmulatorOptions()};
  auto filter = std::make_unique<VisualInertialFilter>(emulator.calibration_provider(),
                                                       CreateFilterConfigFromFlags(),
                                                       DefaultInitializationConfig(),
                                                       std::vector<int>{0});
  VioState* state = filter->mutable_vio_state();
  // The true extrinsics go into the state because the expected values below are computed with the
  // same I_T_C.
  InitializeCameraParameters(*emulator.calibration_provider(), emulator.I_T_C(), {0}, state);
  std::vector<generic::UniqueId> ids;
  for (int k = 0; k < 3; ++k) {
    // Frames 0, 10 and 20 are used, so the camera moves between clones and the anchor frame
    // differs from the newest one.
    const double t = emulator.frame_times()[10 * k];
    const testing_vio::TruthSample truth = emulator.TruthAt(t);
    engine_data::KeyframeState keyframe;
    keyframe.orientation = keyframe.propagated_orientation = truth.I_q_G;
    keyframe.position = keyframe.propagated_position = truth.G_p_I;
    keyframe.timestamp = t;
    keyframe.frame_id = generic::UniqueIdGenerator::Instance()->Generate();
    ids.push_back(keyframe.frame_id);
    ASSERT_TRUE(state->keyframes.AddNewBlock(keyframe, Eigen::Matrix<double, 6, 6>::Identity()));
  }
  Eigen::Vector4d q;
  Eigen::Vector3d p;
  int index = -1;
  // The middle clone is asked for, so a lookup that returned the oldest or the newest would fail.
  ASSERT_TRUE(filter->GetClonePose(ids[1], &q, &p, &index));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(p, emulator.TruthAt(emulator.frame_times()[10]).G_p_I);

  // A landmark anchored in camera 0 of the oldest clone, at a point 3 m in front of it.
  const int landmark_id = 42;
  const engine_data::KeyframeState& anchor = state->keyframes[0];
  const TypedTransformation<double> G_T_C_anchor = anchor.GetTransformation() * emulator.I_T_C();
  const Eigen::Vector3d C_point(0.2, -0.1, 3.0);
  const Eigen::Vector3d G_point = G_T_C_anchor * C_point;
  engine_data::LandmarkState landmark;
  // Inverse depth relative to the anchor camera: (0.2, -0.1, 3.0) becomes alpha 0.0667, beta
  // -0.0333 and rho 0.3333.
  landmark.alpha = C_point.x() / C_point.z();
  landmark.beta = C_point.y() / C_point.z();
  landmark.rho = 1.0 / C_point.z();
  landmark.anchor_keyframe_id = anchor.frame_id;
  landmark.camera_index = 0;
  landmark.feature_id = landmark_id;
  landmark.waiting.set(0);
  landmark.is_inverse_depth = true;
  // The block starts with 0.01 on its whole diagonal, then the third entry, that of rho, is set to
  // 0.004. The differing value shows which entry the query reports.
  ASSERT_TRUE(state->landmarks.AddNewBlock(landmark, 0.01 * Eigen::Matrix3d::Identity()));
  (*state->covariance)(engine_data::kLandmarksStartIndex + 2,
                       engine_data::kLandmarksStartIndex + 2) = 0.004;
  EXPECT_EQ(filter->GetNumActiveSlamLandmarks(), 1);

  ObservationVector bundles;
  bundles.push_back(MakeObservationBundle(ObservationBundle::kSlamLandmark));
  bundles.back()->id = landmark_id;
  // No landmark in the state has id 43, so this bundle must not add an entry to the result.
  bundles.push_back(MakeObservationBundle(ObservationBundle::kSlidingWindowFeature));
  bundles.back()->id = 43;
  filter->mutable_temporal_update()->SetObservations(&bundles);

  // Starts with three entries so that a size of one proves the query replaces the list instead of
  // appending to it.
  FilterLandmarks landmarks(3);
  filter->GetEstimatedLandmarks(&landmarks);
  ASSERT_EQ(landmarks.size(), 1u);
  const engine_data::KeyframeState& newest = state->keyframes.newest();
  // Maps global points into camera 0 of the newest clone, the frame in which the query reports
  // positions, although the landmark is stored relative to the oldest clone.
  const TypedTransformation<double> C_T_G_newest =
      (newest.GetTransformation() * emulator.I_T_C()).Inverse();
  EXPECT_LT((landmarks[0].position - C_T_G_newest * G_point).norm(), 1e-3);
  // The variance is that of the inverse depth, passed on unchanged and not converted to metres.
  EXPECT_EQ(landmarks[0].variance, 0.004);
  EXPECT_EQ(landmarks[0].feature_id, landmark_id);
  EXPECT_EQ(landmarks[0].flag, 0);
}

// Each EXPECT_DEATH runs its statement in a child process, so the one filter serves all of them.
// The patterns contain the parameter names, so renaming a parameter means changing its pattern
// too.
TEST(FilterLifecycleDeathTest, NullOutputs) {
  auto filter = MakeSyntheticFilter(CreateFilterConfigFromFlags());
  Eigen::Vector4d q;
  Eigen::Vector3d p;
  int index;
  // No clone is held, so an ordinary lookup would merely return false. The pointer checks
  // therefore have to come before the search for these calls to die.
  const generic::UniqueId id;
  EXPECT_DEATH(filter->GetClonePose(id, nullptr, &p, &index), "'I_q_G' Must be non NULL");
  EXPECT_DEATH(filter->GetClonePose(id, &q, nullptr, &index), "'G_p_I' Must be non NULL");
  EXPECT_DEATH(filter->GetClonePose(id, &q, &p, nullptr), "'clone_index' Must be non NULL");
  EXPECT_DEATH(filter->GetMapPoints(nullptr), "'G_map_points' Must be non NULL");
  EXPECT_DEATH(filter->GetUsedMapPoints(nullptr), "'G_used_map_points' Must be non NULL");
  EXPECT_DEATH(filter->GetEstimatedLandmarks(nullptr), "'landmarks' Must be non NULL");
}

}  // namespace
}  // namespace visual_inertial_odometry
