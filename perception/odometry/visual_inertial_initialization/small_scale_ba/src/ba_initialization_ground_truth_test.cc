// A noise-free window through each way of seeding ends at the truth.

#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"

#include <algorithm>
#include <cstdio>

#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/include/small_scale_ba/ba_initialization_flags.h"
#include "perception/odometry/visual_inertial_initialization/small_scale_ba/testing/ba_test_window.h"
#include "testing/trajectory_evaluation.h"

namespace small_scale_ba {
namespace {

// The values index the passes in the trace and the printed line: 0 closed-form solver, 1 IMU
// propagation, 2 map landmarks.
enum class Seeding { kDeterministic, kPropagation, kMap };

// Runs one noise-free window through each seeding with a fresh initializer, brings the truth into
// the estimate's frame by the first keyframe, and bounds the worst error over the keyframes. With
// clean IMU data and exact pixels, what error remains comes from the initialisation itself.
TEST(BaInitializationGroundTruth, NoiseFreeWindowEndsAtTheTruth) {
  testing_vio::MotionTrackEmulatorOptions options;
  options.imu_noise = replay::NoisePreset::kClean;
  options.pixel_sigma = 0.0;
  const testing_vio::MotionTrackEmulator emulator(options);
  // 10 keyframes 0.1 s apart: 0.9 s of hand-held motion.
  const TestWindow w = MakeTestWindow(emulator, 15, 3, 10);
  InitializerUncertainty uncertainty;
  // Variances, so the sigmas are 0.01 for the gyro bias and 0.1 for the accelerometer bias.
  uncertainty.gyro_bias_variance = 1e-4;
  uncertainty.accel_bias_variance = 1e-2;

  for (Seeding seeding : {Seeding::kDeterministic, Seeding::kPropagation, Seeding::kMap}) {
    SCOPED_TRACE(static_cast<int>(seeding));
    // The flag is off in the map pass too, so a failed map seeding could fall back only to
    // propagation, from a first state made wrong below, and not to the closed-form solver.
    ScopedFlag<bool> deterministic(&FLAGS_use_deterministic_initialization,
                                   seeding == Seeding::kDeterministic);
    BundleAdjustmentInitializer initializer(MakeInitializationIntegrator(*emulator.calibration_provider()),
                                            emulator.calibration_provider(), {0});
    if (seeding == Seeding::kMap) {
      MapLandmarks map;
      // Takes at most 120 landmarks seen in the first keyframe, at their true positions; the
      // initializer itself keeps no more than 100 of them.
      for (size_t k = 0; k < 120 && k < w.tracks[0]->feature_measurements[0].feature_ids.size(); ++k) {
        const int id = w.tracks[0]->feature_measurements[0].feature_ids[k];
        map[id].position = emulator.landmark(id);
        map[id].covariance = Eigen::Matrix3d::Identity() * 1e-4;
      }
      initializer.SetMapLandmarks(map);
    }
    // Only plain propagation needs the true first velocity and tilt; the other paths find them.
    imu_integrator::StateVector first_state = w.first_state;
    // Zero velocity and a tilt of 0.05 rad, about 2.9 degrees, make sure the seeding under test
    // finds both instead of inheriting them.
    if (seeding != Seeding::kPropagation) {
      first_state.segment<3>(imu_integrator::kStateV).setZero();
      first_state.segment<4>(imu_integrator::kStateQ) = geometry_toolbox::QuaternionMultiplication(
          geometry_toolbox::AngleAxisToQuaternion(Eigen::Vector4d(0.05, 1.0, 0.0, 0.0)),
          w.first_state.segment<4>(imu_integrator::kStateQ));
    }
    ASSERT_TRUE(initializer.Initialize(uncertainty, w.tracks, w.imu, w.mask, first_state,
                                       w.intrinsics, w.I_T_C));
    const StateVector& states = initializer.estimate().states;
    ASSERT_EQ(states.size(), 10u);
    // Camera and IMU without a map leave heading and position of the window free, so the estimate
    // is comparable with the truth only after this alignment.
    const testing_vio::YawGauge gauge =
        testing_vio::GaugeOf(states[0].I_q_G(), states[0].G_p_I(), w.truth[0].I_q_G, w.truth[0].G_p_I);
    double worst_p = 0.0, worst_q = 0.0, worst_v = 0.0;
    for (size_t k = 0; k < states.size(); ++k) {
      worst_p = std::max(worst_p, (states[k].G_p_I() - gauge.Position(w.truth[k].G_p_I)).norm());
      worst_q = std::max(worst_q, testing_vio::RotationErrorDeg(
                                      states[k].I_q_G(), gauge.Orientation(w.truth[k].I_q_G)));
      worst_v = std::max(worst_v, (states[k].velocity() - gauge.Vector(w.truth[k].G_v_I)).norm());
      EXPECT_EQ(states[k].frame_id, w.tracks[k]->feature_measurements[0].id);
      EXPECT_EQ(states[k].timestamp, w.tracks[k]->feature_measurements[0].timestamp);
    }
    std::printf("seeding %d: position %.3g m, rotation %.3g deg, velocity %.3g m/s, %d iterations\n",
                static_cast<int>(seeding), worst_p, worst_q, worst_v,
                initializer.last_solver_iterations());
    // The bounds are 2 mm, 0.02 degrees and 2 mm/s for the worst keyframe, not the average.
    EXPECT_LT(worst_p, 2e-3);
    EXPECT_LT(worst_q, 0.02);
    EXPECT_LT(worst_v, 2e-3);
  }
}

}  // namespace
}  // namespace small_scale_ba
