// Starting the window and running the per-frame sequence on the synthetic front end.

#include <algorithm>
#include <cmath>
#include <deque>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/engine_data/timestamp_constants.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/inertial_processing.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_helpers.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/visual_inertial_filter.h"
#include "perception/odometry/visual_inertial_odometry/testing/filter_run.h"
#include "perception/odometry/visual_inertial_odometry/testing/odometry_test_support.h"
#include "testing/finite_difference.h"
#include "testing/log_lines.h"
#include "testing/motion_track_emulator.h"
#include "testing/synthetic/generator.h"
#include "testing/trajectory_evaluation.h"

namespace visual_inertial_odometry {
namespace {

using engine_data::ImuMeasurement;
using testing_vio::MotionTrackEmulator;
using testing_vio::MotionTrackEmulatorOptions;

constexpr int kLogInfo = 4;

TEST(FilterSequenceTest, WindowStartReplaysTheLastFrames) {
  const MotionTrackEmulator emulator{MotionTrackEmulatorOptions()};
  struct Case {
    size_t frames;
    uint64_t clones;
  };
  for (const Case& c : {Case{8, 4}, Case{3, 2}}) {
    SCOPED_TRACE(c.frames);
    WindowStart start, map_start;
    android_stand_in::ScopedLogCapture capture;
    auto filter = StartedFilter(emulator, c.frames, false, &start);
    EXPECT_EQ(filter->local_loop_closure().size(), 0);
    EXPECT_TRUE(testing::LoggedExactly(
        &capture, kLogInfo,
        "VIO sliding window is initialized, with sliding window size " +
            std::to_string(c.clones)));
    EXPECT_EQ(filter->clone_number(), c.clones);
    EXPECT_EQ(filter->status(), VisualInertialFilter::kStatusInitialized);
    EXPECT_EQ(filter->active_image_measurements().size(), c.clones);
    // The stamped clones are the replayed frames, in order.
    const std::vector<double>& t = emulator.frame_times();
    for (uint64_t k = 0; k < c.clones; ++k) {
      Eigen::Vector4d q;
      Eigen::Vector3d p;
      int index = -1;
      const size_t frame = c.frames - c.clones + k;
      ASSERT_TRUE(filter->GetClonePose(start.images[frame]->feature_measurements[0].id, &q, &p,
                                       &index));
      EXPECT_EQ(index, static_cast<int>(k));
      EXPECT_NEAR(filter->vio_state().keyframes[index].timestamp, t[frame], 1e-9);
    }

    // Not map-based: the newest pose's first two orientation variances are widened.
    auto map_based = StartedFilter(emulator, c.frames, true, &map_start);
    const engine_data::VioState& a = filter->vio_state();
    const engine_data::VioState& b = map_based->vio_state();
    const int i = a.keyframes.CovarianceIndex(a.keyframes.newest_index());
    EXPECT_DOUBLE_EQ((*a.covariance)(i, i) - (*b.covariance)(i, i), 4.873878716587338e-05);
    EXPECT_DOUBLE_EQ((*a.covariance)(i + 1, i + 1) - (*b.covariance)(i + 1, i + 1),
                     4.873878716587338e-05);
    EXPECT_DOUBLE_EQ((*a.covariance)(i + 2, i + 2), (*b.covariance)(i + 2, i + 2));
  }
}

// The window start propagates the interval from its first frame to the next once: the first
// replayed clone's covariance is that of a filter state set to the first frame's truth and
// propagated with the same samples. (The state's world differs from the truth's by a heading, so
// the 6 x 6 pose blocks are compared by their eigenvalues.)
TEST(FilterSequenceTest, WindowStartPropagatesFromItsFirstFrame) {
  const MotionTrackEmulator emulator{MotionTrackEmulatorOptions()};
  const std::vector<double>& t = emulator.frame_times();
  WindowStart start;
  auto filter = StartedFilter(emulator, 8, false, &start);
  const size_t first = 3;  // the last five of eight frames enter the window
  const engine_data::VioState& state = filter->vio_state();
  const int index = state.keyframes.CovarianceIndex(0);
  const Eigen::Matrix<double, 6, 6> started = state.covariance->block<6, 6>(index, index);

  engine_data::VioState truth_state(CreateFilterConfigFromFlags().use_oc_constraints.value(),
                                    FLAGS_time_sync_integration_buffer);
  const imu_integrator::StateVector& x = start.states[first];
  ASSERT_TRUE(InitializeFirstKeyframe(false, x.segment<4>(imu_integrator::kStateQ),
                                      x.segment<3>(imu_integrator::kStateP), &truth_state));
  truth_state.inertial_state.gyro_bias = x.segment<3>(imu_integrator::kStateBg);
  truth_state.inertial_state.accel_bias = x.segment<3>(imu_integrator::kStateBa);
  truth_state.inertial_state.velocity = x.segment<3>(imu_integrator::kStateV);
  truth_state.inertial_state.propagated_velocity = truth_state.inertial_state.velocity;
  Eigen::Matrix<double, 6, 1> default_biases;
  imu_toolbox::ImuIntrinsics intrinsics;
  Eigen::Vector4d noise;
  LoadImuParameters(*emulator.calibration_provider(), &default_biases, &intrinsics, &noise);
  InitializeInertialCovariance(default_biases.head<3>(), default_biases.tail<3>(),
                               DefaultInitializationConfig(), &truth_state);
  InitializeCameraParameters(*emulator.calibration_provider(), emulator.I_T_C(), {0},
                             &truth_state);
  std::deque<ImuMeasurement> samples;
  for (const ImuMeasurement& m : start.imu_between[first]) samples.push_back(m);
  ImuMeasurement cursor = samples.front();
  bool first_imu = false;
  std::deque<ImuMeasurement> processed;
  PropagateImu(filter->integrator(), &cursor, &first_imu, &processed, &samples, &truth_state,
               nullptr, t[first + 1]);
  truth_state.PropagateCovariance();
  const int newest = truth_state.keyframes.CovarianceIndex(truth_state.keyframes.newest_index());
  const Eigen::Matrix<double, 6, 6> expected =
      truth_state.covariance->block<6, 6>(newest, newest);

  const Eigen::VectorXd a = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(started).eigenvalues();
  const Eigen::VectorXd b = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(expected).eigenvalues();
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(a(i), b(i), 1e-4 * b(i)) << i;
  // And the position variance itself.
  const double position_variance = started.bottomRightCorner<3, 3>().trace();
  const double expected_variance = expected.bottomRightCorner<3, 3>().trace();
  EXPECT_NEAR(position_variance, expected_variance, 1e-4 * expected_variance);
}

TEST(FilterSequenceTest, GravityStartWithoutHint) {
  const MotionTrackEmulator emulator{MotionTrackEmulatorOptions()};
  auto filter = MakeSyntheticFilter(CreateFilterConfigFromFlags());
  const Eigen::Vector3d accel(0.3, -0.2, 9.7);
  filter->InitializeFromGravity(accel);
  EXPECT_EQ(filter->status(), VisualInertialFilter::kStatusInitialized);
  EXPECT_EQ(filter->clone_number(), 0u);
  const engine_data::KeyframeState& newest = filter->vio_state().keyframes.newest();
  EXPECT_EQ(newest.position, Eigen::Vector3d::Zero());
  EXPECT_EQ(newest.orientation, GravityAlignedRotation(*SyntheticCalibrationProvider(), accel));
}

// dtheta with q = dq (x) q_hat.
Eigen::Vector3d OrientationError(const Eigen::Vector4d& q, const Eigen::Vector4d& q_hat) {
  Eigen::Vector4d dq = geometry_toolbox::QuaternionMultiplication(
      q, geometry_toolbox::QuaternionInverse(q_hat));
  if (dq(3) < 0.0) dq = -dq;
  return 2.0 * dq.head<3>();
}

TEST(FilterSequenceTest, MapAlignmentFromARelocalisedPose) {
  using geometry_toolbox::TypedTransformation;
  const MotionTrackEmulator emulator{MotionTrackEmulatorOptions()};
  WindowStart start;
  auto filter = StartedFilter(emulator, 8, false, &start);
  for (size_t k = 8; k < 12; ++k) start.Process(filter.get(), emulator.Frame(k));
  engine_data::VioState* state = filter->mutable_vio_state();
  const int clone_index = 3;
  const int slot = state->keyframes.CovarianceIndex(clone_index);
  const TypedTransformation<double> tarnel_T_C(Eigen::Vector4d(0.2, -0.3, 0.1, 0.9).normalized(),
                                               Eigen::Vector3d(4.0, -1.0, 0.5));
  Eigen::Matrix<double, 6, 1> r_diagonal;
  r_diagonal << 1e-4, 2e-4, 3e-4, 1e-3, 2e-3, 3e-3;
  const Eigen::Matrix<double, 6, 6> R = r_diagonal.asDiagonal();
  const engine_data::ErrorCovariance P_before = *state->covariance;

  Eigen::MatrixXd J;
  Eigen::Matrix<double, 6, 6> Jm;
  filter->InitializeMapAlignment(tarnel_T_C, R, clone_index, 0, &J, &Jm);
  const engine_data::TarnelTVioState alignment = state->tarnel_T_vio;

  // Blocks of the stored covariance.
  Eigen::Matrix<double, 6, 6> expected = J * P_before * J.transpose() + Jm * R * Jm.transpose();
  expected.diagonal().head<3>().array() += 1.949551486634935e-04;
  expected.diagonal().tail<3>().array() += 0.0064;
  EXPECT_LT((state->GetTarnelTVioCovariance() - expected).cwiseAbs().maxCoeff(), 1e-12);
  const Eigen::MatrixXd JP = J * P_before;
  EXPECT_LT((state->covariance->middleRows<6>(10).leftCols(10) - JP.leftCols(10)).cwiseAbs().maxCoeff(),
            1e-12);
  EXPECT_LT((state->covariance->middleRows<6>(10).rightCols(87) - JP.rightCols(87)).cwiseAbs().maxCoeff(),
            1e-12);

  // J and Jm by central differences: clone pose, extrinsics, measured pose.
  auto alignment_after = [&](const Eigen::VectorXd& d) -> Eigen::VectorXd {
    engine_data::KeyframeState& clone = state->keyframes[clone_index];
    const engine_data::KeyframeState clone_saved = clone;
    const Eigen::Vector4d q_e = state->GetCameraImuOrientation(0);
    const Eigen::Vector3d p_e = state->GetCameraImuPosition(0);
    clone.orientation = testing_numerics::PerturbQuaternion(clone.orientation, d.segment<3>(0));
    clone.position += d.segment<3>(3);
    state->GetCameraImuOrientation(0) = testing_numerics::PerturbQuaternion(q_e, d.segment<3>(6));
    state->GetCameraImuPosition(0) = p_e + d.segment<3>(9);
    const TypedTransformation<double> measured(
        testing_numerics::PerturbQuaternion(tarnel_T_C.quaternion(), d.segment<3>(12)),
        tarnel_T_C.translation() + d.segment<3>(15));
    filter->InitializeMapAlignment(measured, R, clone_index, 0);
    Eigen::VectorXd out(6);
    out << OrientationError(state->tarnel_T_vio.orientation, alignment.orientation),
        state->tarnel_T_vio.position;
    clone = clone_saved;
    state->GetCameraImuOrientation(0) = q_e;
    state->GetCameraImuPosition(0) = p_e;
    return out;
  };
  const Eigen::MatrixXd numeric =
      testing_numerics::CentralDifferenceJacobian(alignment_after, Eigen::VectorXd::Zero(18));
  EXPECT_TRUE(testing_numerics::JacobianNear(J.middleCols(slot, 6), numeric.leftCols(6), 1e-6))
      << J.middleCols(slot, 6) << "\n\n" << numeric.leftCols(6);
  EXPECT_TRUE(testing_numerics::JacobianNear(J.middleCols(16, 6), numeric.middleCols(6, 6), 1e-6))
      << J.middleCols(16, 6) << "\n\n" << numeric.middleCols(6, 6);
  EXPECT_TRUE(testing_numerics::JacobianNear(Jm, numeric.rightCols(6), 1e-6))
      << Jm << "\n\n" << numeric.rightCols(6);
  // Nothing else of the state enters.
  EXPECT_EQ(J.leftCols(16).cwiseAbs().maxCoeff(), 0.0);
}

// A relocalisation of the newest frame against a map whose frame is the filter's own: the true
// landmarks of its tracks, expressed in the filter's gauge.
TEST(FilterSequenceTest, MapBasedUpdateFromARelocalisation) {
  const MotionTrackEmulator emulator{MotionTrackEmulatorOptions()};
  WindowStart start;
  auto filter = StartedFilter(emulator, 8, false, &start);
  const std::vector<double>& t = emulator.frame_times();
  const engine_data::KeyframeState first = filter->vio_state().keyframes[0];
  const testing_vio::TruthSample first_truth = emulator.TruthAt(t[4]);
  const testing_vio::YawGauge gauge = testing_vio::GaugeOf(
      first.orientation, first.position, first_truth.I_q_G, first_truth.G_p_I);
  std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements> frame;
  for (size_t k = 8; k < 12; ++k) {
    frame = emulator.Frame(k);
    start.Process(filter.get(), frame);
  }
  // A fresh start is its own map frame, known exactly: identity, no variance, no correlation.
  const engine_data::VioState& state = filter->vio_state();
  EXPECT_EQ(state.tarnel_T_vio.position, Eigen::Vector3d::Zero());
  EXPECT_EQ(state.tarnel_T_vio.orientation, Eigen::Vector4d(0.0, 0.0, 0.0, 1.0));
  EXPECT_TRUE(state.covariance->middleRows<6>(engine_data::kTarnelTVioIndex).isZero(0.0));

  map_transport::StructureBasedRelocalizationData data;
  data.measurements_id = frame->feature_measurements[0].id;
  data.camera_data.resize(1);
  map_transport::StructureBasedRelocalizationData::CameraData& cam = data.camera_data[0];
  cam.has_valid_G_T_I_ransac = true;
  const std::vector<int32_t>& ids = frame->feature_measurements[0].feature_ids;
  const int n = std::min<int>(30, static_cast<int>(ids.size()));
  cam.G_p_landmarks.resize(3, n);
  cam.G_p_landmark_covariances = Eigen::Matrix3Xd::Zero(3, 3 * n);
  cam.distorted_measurements = frame->feature_measurements[0].measurements.leftCols(n);
  for (int j = 0; j < n; ++j) {
    cam.feature_ids.push_back(ids[j]);
    cam.landmark_ids.push_back(j);
    cam.inlier.push_back(j % 5 != 0);  // every fifth match an outlier
    cam.G_p_landmarks.col(j) = gauge.Position(emulator.landmark(ids[j]));
    cam.G_p_landmark_covariances.block<3, 3>(0, 3 * j) = 1e-4 * Eigen::Matrix3d::Identity();
  }
  const size_t inliers = static_cast<size_t>(n - (n + 4) / 5);

  filter->MapBasedUpdate(data);
  EXPECT_EQ(filter->num_map_points(), inliers);
  EXPECT_EQ(filter->num_successful_map_updates(), 1);
  // The update corrects the odometry, not the frame it shares with the map.
  EXPECT_EQ(state.tarnel_T_vio.position, Eigen::Vector3d::Zero());
  EXPECT_EQ(state.tarnel_T_vio.orientation, Eigen::Vector4d(0.0, 0.0, 0.0, 1.0));
  EXPECT_GT(filter->num_last_map_based_used(), 0);
  std::set<int> clones;
  for (const auto& bundle : filter->map_based_update().Observations()) {
    clones.insert(bundle->clone_index.begin(), bundle->clone_index.end());
  }
  EXPECT_EQ(filter->map_based_update().MaxDimOfMeasurementInformation(),
            6 * static_cast<int>(clones.size()) + 18);

  // The same landmarks again: nothing new is held (this frame's measurements were consumed by
  // the first update, so no bundle is left to use).
  filter->MapBasedUpdate(data);
  EXPECT_EQ(filter->num_map_points(), inliers);

  // The next frame runs a map update inside the frame on the held points.
  start.Process(filter.get(), emulator.Frame(12));
  EXPECT_EQ(filter->num_successful_map_updates(), 2);
}

TEST(FilterSequenceTest, CalibrationIsSwitchedOffOncePerReset) {
  const MotionTrackEmulator emulator{MotionTrackEmulatorOptions()};
  FilterConfig config = CreateFilterConfigFromFlags();
  config.enable_extrinsic_calibration = true;
  WindowStart start;
  auto filter = StartedFilter(emulator, 8, false, &start, config);
  ASSERT_TRUE(filter->temporal_update().extrinsic_calibration());
  // Camera 0's extrinsics converged.
  engine_data::VioState* state = filter->mutable_vio_state();
  state->covariance->block<6, 6>(16, 16) = 1e-12 * Eigen::Matrix<double, 6, 6>::Identity();
  android_stand_in::ScopedLogCapture capture;
  for (size_t k = 8; k < 14; ++k) start.Process(filter.get(), emulator.Frame(k));
  int lines = 0;
  for (const auto& e : capture.Entries()) {
    lines += e.priority == kLogInfo &&
             e.text.find(" Disable calibration.") != std::string::npos;
  }
  EXPECT_EQ(lines, 1);
  EXPECT_FALSE(filter->temporal_update().extrinsic_calibration());
  EXPECT_FALSE(filter->map_based_update().extrinsic_calibration());
  // A reset builds new updates: calibration is on again.
  filter->CreateVisualUpdates(geometry_toolbox::TypedTransformation<double>());
  EXPECT_TRUE(filter->temporal_update().extrinsic_calibration());
}

TEST(FilterSequenceTest, GravityStartWaitsForAFullWindow) {
  const MotionTrackEmulator emulator{MotionTrackEmulatorOptions()};
  auto filter = std::make_unique<VisualInertialFilter>(emulator.calibration_provider(),
                                                       CreateFilterConfigFromFlags(),
                                                       DefaultInitializationConfig(),
                                                       std::vector<int>{0});
  std::deque<ImuMeasurement> buffer;
  const double t0 = emulator.frame_times()[0];
  for (const ImuMeasurement& m : emulator.imu()) {
    if (m.timestamp >= t0 - 0.01) buffer.push_back(m);
  }
  filter->InitializeFromGravity(buffer.front().accel.measurement);
  for (size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    filter->ProcessImuAndFeatures(emulator.Frame(k), &buffer);
    EXPECT_EQ(filter->clone_number(), k + 1);
    EXPECT_EQ(filter->num_temporal_bundles() > 0, k + 1 > 4);
  }
}

TEST(FilterSequenceTest, LinearizationPointsLiveWhileSeenInTheOldestFrame) {
  const MotionTrackEmulator emulator{MotionTrackEmulatorOptions()};
  ActiveImageMeasurements window;
  const auto oldest = emulator.Frame(0);
  AddImageMeasurement(oldest, &window);
  AddImageMeasurement(emulator.Frame(1), &window);
  const std::vector<int32_t>& oldest_ids = oldest->feature_measurements[0].feature_ids;
  ASSERT_FALSE(oldest_ids.empty());
  LinearizationPointMap points;
  points[oldest_ids[0]].age = 5;                     // seen in the oldest frame: kept
  points[-7].age = 0;                                // not seen: goes
  points[-8].is_slam_landmark = true;                // kept by its flag
  VisualInertialFilter::UpdateLinearizationPoints(window, /*max_gap=*/1, &points);
  EXPECT_EQ(points.size(), 2u);
  EXPECT_EQ(points.count(oldest_ids[0]), 1u);
  EXPECT_EQ(points.at(oldest_ids[0]).age, 0);
  EXPECT_EQ(points.count(-8), 1u);
  EXPECT_EQ(points.at(-8).age, 1);
}

// The walk over the sorted ids an added frame keeps ages and drops the points as the search per
// id of a frame without them does: ids out of order, a second camera, an id in both.
TEST(FilterSequenceTest, LinearizationPointsAgeAlikeWithOrWithoutTheSortedIds) {
  const MotionTrackEmulator emulator{MotionTrackEmulatorOptions()};
  auto oldest = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(*emulator.Frame(0));
  oldest->feature_measurements.push_back(oldest->feature_measurements[0]);
  std::vector<int32_t>& ids = oldest->feature_measurements[0].feature_ids;
  ASSERT_GE(ids.size(), 4u);
  std::reverse(ids.begin(), ids.end());
  oldest->feature_measurements[1].feature_ids = {ids[1] + 100000, ids[0], ids[1] + 100001};
  ActiveImageMeasurements walked;
  AddImageMeasurement(oldest, &walked);
  const std::vector<FeatureIndexEntry>& lookup = walked.front().lookup[0];
  ASSERT_EQ(lookup.size(), ids.size());
  for (size_t i = 0; i < lookup.size(); ++i) {
    EXPECT_EQ(ids[static_cast<size_t>(lookup[i].index)], lookup[i].feature_id);
    if (i > 0) EXPECT_LT(lookup[i - 1].feature_id, lookup[i].feature_id);
  }
  ActiveImageMeasurements searched = walked;
  for (SortedFeatureIds& sorted : searched.front().sorted_ids) sorted.clear();

  LinearizationPointMap points;
  int age = 0;
  for (int id : {ids[0], ids[1], ids[2], ids[1] + 100000, ids[1] + 100001, -3, -2}) {
    points[id].age = age % 3;
    points[id].is_slam_landmark = age % 4 == 3;
    ++age;
  }
  for (int32_t id : ids) points[id + 200000].age = 1;  // not seen: all go
  LinearizationPointMap expected = points;
  for (int round = 0; round < 3; ++round) {
    VisualInertialFilter::UpdateLinearizationPoints(walked, /*max_gap=*/2, &points);
    VisualInertialFilter::UpdateLinearizationPoints(searched, /*max_gap=*/2, &expected);
    ASSERT_EQ(points.size(), expected.size());
    for (auto a = points.begin(), b = expected.begin(); a != points.end(); ++a, ++b) {
      EXPECT_EQ(a->first, b->first);
      EXPECT_EQ(a->second.age, b->second.age) << a->first;
    }
  }
  EXPECT_EQ(points.count(-3), 0u);
  EXPECT_EQ(points.at(ids[1] + 100000).age, 0);
}

TEST(FilterSequenceTest, FollowsTheNoiseFreeTrajectory) {
  MotionTrackEmulatorOptions options;
  options.duration_s = 10.0;
  options.imu_noise = replay::NoisePreset::kClean;
  options.pixel_sigma = 0.0;
  const RunResult run = RunFilter(options);
  std::cout << "noise-free: ATE " << run.ate << " m, final error " << run.final_error
            << " m over " << run.travel << " m; " << run.temporal_updates << " of " << run.frames
            << " frames with a temporal update\n";
  EXPECT_LT(run.ate, 0.01);
  EXPECT_GT(run.temporal_updates, run.frames * 9 / 10);
}

TEST(FilterSequenceTest, FollowsTheNoisyTrajectory) {
  MotionTrackEmulatorOptions options;
  options.duration_s = 10.0;
  const RunResult run = RunFilter(options);
  std::cout << "0.8 px, phone IMU: ATE " << run.ate << " m, final error " << run.final_error
            << " m over " << run.travel << " m; " << run.temporal_updates << " of " << run.frames
            << " frames with a temporal update\n";
  EXPECT_LT(run.ate, 0.01 * run.travel);
  EXPECT_GT(run.temporal_updates, run.frames * 9 / 10);
}

// A profile that declares the IMU's scale and misalignment, with samples read through them, gives
// the same run as the identity: the filter corrects every raw sample once, from the window start
// on. (Each case is the same motion, noise and tracks; only the raw readings differ.)
TEST(FilterSequenceTest, DeclaredImuIntrinsicsAreAppliedOnce) {
  struct Case {
    const char* name;
    double scale_percent;
    double misalignment;  // rad, every term
  };
  const Case cases[] = {{"identity", 0, 0},  {"+2 %", 2, 0},
                        {"5 mrad", 0, 0.005}, {"-2 % and 5 mrad", -2, 0.005}};
  double identity_ate = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MotionTrackEmulatorOptions options;
    options.duration_s = 10.0;
    options.gyro_scale = options.accel_scale =
        Eigen::Vector3d::Constant(1.0 + c.scale_percent / 100.0);
    options.gyro_misalignment = options.accel_misalignment =
        Eigen::Vector3d::Constant(c.misalignment);
    {
      const MotionTrackEmulator emulator(options);
      WindowStart start;
      auto filter = StartedFilter(emulator, 8, false, &start);
      const imu_toolbox::LinearImuModel model =
          emulator.calibration_provider()->GetImuModel(brenvik::kImuId);
      const imu_toolbox::ImuIntrinsics& used = filter->vio_state().inertial_state.imu_intrinsics;
      EXPECT_LT((used.gyro_matrix - model.GyroIntrinsicMatrix()).norm(), 1e-12);
      EXPECT_LT((used.accel_matrix - model.AccelIntrinsicMatrix()).norm(), 1e-12);
    }
    const RunResult run = RunFilter(options);
    std::cout << c.name << ": ATE " << run.ate << " m over " << run.travel << " m\n";
    if (c.scale_percent == 0 && c.misalignment == 0) identity_ate = run.ate;
    EXPECT_LT(run.ate, 1.2 * identity_ate + 0.001);
  }
}

// A landmark the front end misses for one frame comes back under a new track id; the short-term
// memory recognises it and the same state block carries on under the new id.
TEST(FilterSequenceTest, LandmarkHiddenForOneFrameReturnsThroughTheMemory) {
  MotionTrackEmulatorOptions options;
  options.duration_s = 3.0;
  // The frame at which a landmark is hidden, and which one: the first run finds a landmark the
  // state holds then.
  const size_t hidden_frame = 40;
  int hidden_track = -1;
  int hidden_block = -1;
  {
    const MotionTrackEmulator emulator(options);
    WindowStart start;
    auto filter = StartedFilter(emulator, 8, false, &start);
    for (size_t k = 8; k < hidden_frame; ++k) {
      start.Process(filter.get(), emulator.Frame(k));
    }
    const auto& landmarks = filter->vio_state().landmarks;
    for (int b = 0; b < static_cast<int>(landmarks.size()) && hidden_track < 0; ++b) {
      if (landmarks[b].waiting.test(0)) {
        hidden_track = landmarks[b].feature_id;
        hidden_block = b;
      }
    }
    ASSERT_GE(hidden_track, 0) << "no EKF-SLAM landmark after " << hidden_frame << " frames";
  }
  MotionTrackEmulatorOptions hidden = options;
  const MotionTrackEmulator probe(options);
  hidden.hidden_sightings.emplace_back(probe.LandmarkOfTrack(hidden_track), hidden_frame);
  const MotionTrackEmulator emulator(hidden);
  WindowStart start;
  FilterConfig config = CreateFilterConfigFromFlags();
  config.visualize_vio_SLAM_memory_features = true;
  auto filter = StartedFilter(emulator, 8, false, &start, config);
  const engine_data::KeyframeState first = filter->vio_state().keyframes[0];
  const testing_vio::TruthSample first_truth = emulator.TruthAt(emulator.frame_times()[4]);
  const testing_vio::YawGauge gauge = testing_vio::GaugeOf(
      first.orientation, first.position, first_truth.I_q_G, first_truth.G_p_I);
  std::vector<int> indices;
  Eigen::Matrix3Xf positions;
  std::vector<int> status;
  for (size_t k = 8; k <= hidden_frame + 1; ++k) {
    start.Process(filter.get(), emulator.Frame(k));
    const auto& landmark = filter->vio_state().landmarks[hidden_block];
    if (k + 1 == hidden_frame) {
      ASSERT_EQ(landmark.feature_id, hidden_track) << "the runs differ before the hidden frame";
    } else if (k == hidden_frame) {
      EXPECT_EQ(landmark.feature_id, hidden_track);
      EXPECT_GE(landmark.local_loop_closure_index, 0) << "not memorised";
    }
  }
  const auto& landmark = filter->vio_state().landmarks[hidden_block];
  EXPECT_TRUE(landmark.waiting.test(0));
  EXPECT_NE(landmark.feature_id, hidden_track);
  EXPECT_EQ(emulator.LandmarkOfTrack(landmark.feature_id), emulator.LandmarkOfTrack(hidden_track));
  EXPECT_EQ(landmark.local_loop_closure_index, -1);

  // The memory's find, as the visualisation reads it, and the landmark's bundle status.
  const auto frame = emulator.Frame(hidden_frame + 1);
  const std::vector<int32_t>& ids = frame->feature_measurements[0].feature_ids;
  filter->GetLocalLoopClosureFeatures({landmark.feature_id, -5}, 0, &indices, &positions, &status);
  ASSERT_EQ(indices.size(), 1u);
  EXPECT_EQ(ids[static_cast<size_t>(indices[0])], landmark.feature_id);
  ASSERT_EQ(positions.cols(), 1);
  // Its depth is loose after a few centimetres of baseline; its direction from the camera is not.
  const Eigen::Vector3d true_point = gauge.Position(emulator.landmark(landmark.feature_id));
  const engine_data::KeyframeState& newest = filter->vio_state().keyframes.newest();
  const Eigen::Vector3d camera =
      newest.GetTransformation() * filter->vio_state().GetCameraImuPosition(0);
  const Eigen::Vector3d seen = (positions.col(0).cast<double>() - camera).normalized();
  EXPECT_LT(std::acos(std::min(1.0, seen.dot((true_point - camera).normalized()))), 0.01);
  EXPECT_EQ(status, (std::vector<int>{VisualUpdate::kStatusSlamUsed, 0}));

  // The newest frame's own list takes the order sorted when the frame was added; a copy of it is
  // sorted again: the same statuses.
  const std::vector<int32_t>& own =
      filter->active_image_measurements().back().measurement->feature_measurements[0].feature_ids;
  const std::vector<int32_t> copy = own;
  ASSERT_NE(filter->NewestSortedFeatureIds(own, 0), nullptr);
  EXPECT_EQ(filter->NewestSortedFeatureIds(copy, 0), nullptr);
  std::vector<int> own_status, copy_status;
  filter->GetLocalLoopClosureFeatures(own, 0, &indices, &positions, &own_status);
  filter->GetLocalLoopClosureFeatures(copy, 0, &indices, &positions, &copy_status);
  EXPECT_EQ(own_status, copy_status);
  EXPECT_NE(std::count(own_status.begin(), own_status.end(), VisualUpdate::kStatusSlamUsed), 0);
}

// Noise-free, the promoted landmarks sit on the true points: in camera 0 of the newest clone
// (a frame free of the gauge) within 1 mm.
TEST(FilterSequenceTest, NoiseFreeLandmarksAreTheTruePoints) {
  MotionTrackEmulatorOptions options;
  options.duration_s = 3.0;
  options.imu_noise = replay::NoisePreset::kClean;
  options.pixel_sigma = 0.0;
  const MotionTrackEmulator emulator(options);
  WindowStart start;
  auto filter = StartedFilter(emulator, 8, false, &start);
  const size_t last = 60;
  for (size_t k = 8; k <= last; ++k) {
    start.Process(filter.get(), emulator.Frame(k));
  }
  FilterLandmarks landmarks;
  filter->GetEstimatedLandmarks(&landmarks);
  EXPECT_GE(landmarks.size(), 5u);
  const testing_vio::TruthSample truth = emulator.TruthAt(emulator.frame_times()[last]);
  const geometry_toolbox::TypedTransformation<double> C_T_G =
      (geometry_toolbox::TypedTransformation<double>(
           geometry_toolbox::QuaternionInverse(truth.I_q_G), truth.G_p_I) *
       emulator.I_T_C())
          .Inverse();
  for (const FilterLandmark& landmark : landmarks) {
    EXPECT_LT((landmark.position - C_T_G * emulator.landmark(landmark.feature_id)).norm(), 1e-3)
        << "feature " << landmark.feature_id;
  }
}

// A phone's rolling-shutter camera, the window started from the initialiser's hand-over and the
// frames fed as the pipeline hands them over: every clone gets its scan-line pose integrator from
// the samples around its readout (the first replayed frame's from before its first row), the
// filter follows the motion, and the short-term memory stays unused. The tracks are a global
// shutter's, so the model differs from them by a fraction of a pixel.
TEST(FilterSequenceTest, RollingShutterClonesGetPoseIntegrators) {
  for (const double readout : {0.0185, 0.033}) {
    SCOPED_TRACE(readout);
    MotionTrackEmulatorOptions options;
    options.duration_s = 3.0;
    options.readout_time_s = readout;
    const MotionTrackEmulator emulator(options);
    WindowStart start;
    auto filter = StartedFilter(emulator, 8, false, &start);
    ASSERT_TRUE(filter->vio_state().camera_intrinsics.rolling_shutter);
    const std::vector<double>& t = emulator.frame_times();
    const engine_data::KeyframeState first = filter->vio_state().keyframes[0];
    const testing_vio::TruthSample first_truth = emulator.TruthAt(t[4]);
    const testing_vio::YawGauge gauge = testing_vio::GaugeOf(
        first.orientation, first.position, first_truth.I_q_G, first_truth.G_p_I);
    start.Process(filter.get(), emulator.Frame(8));
    {
      // The first replayed frame's first row lies between the window's first two images.
      const auto& integrators = filter->PoseIntegrators()[0];
      const auto replayed = integrators.find(start.images[4]->feature_measurements[0].id);
      ASSERT_NE(replayed, integrators.end());
      const Eigen::Matrix<double, 7, 1> row0 = replayed->second->GetPoseAtScanLine(0.0);
      const Eigen::Matrix<double, 7, 1> centre = replayed->second->GetPoseAtTimeOffset(0.0);
      // Half a readout at the hand-held motion's speed: well above the rounding.
      EXPECT_GT((row0.tail<3>() - centre.tail<3>()).norm(), 1e-5);
    }
    const size_t last = 80;
    for (size_t k = 9; k <= last; ++k) {
      start.Process(filter.get(), emulator.Frame(k));
    }
    ASSERT_EQ(filter->PoseIntegrators().size(), 1u);
    const auto& integrators = filter->PoseIntegrators()[0];
    EXPECT_EQ(integrators.size(), 5u);
    for (int slot = 0; slot < 5; ++slot) {
      EXPECT_EQ(integrators.count(filter->vio_state().keyframes[slot].frame_id), 1u) << slot;
    }
    EXPECT_EQ(filter->local_loop_closure().size(), 0);
    const engine_data::KeyframeState& newest = filter->vio_state().keyframes.newest();
    const double error =
        (newest.position - gauge.Position(emulator.TruthAt(t[last]).G_p_I)).norm();
    EXPECT_LT(error, 0.02) << "travelled " << filter->travelled_distance();
  }
}

}  // namespace
}  // namespace visual_inertial_odometry
