// Keyframe states and calibration between the map and the state buffers; the calibration record
// of a map; rolling-shutter integrators; the IMU intrinsic matrices.

#include <cmath>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/engine_data/normal_gravity.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/imu_processing/imu_integrator/imu_integrator.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "perception/map_data/map_structure/map_utils.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/sensor_calibration.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;
using viwls_testing::BuildViwlsTestMap;
using viwls_testing::ViwlsTestMap;

constexpr int kError = 6;
constexpr int kWarning = 5;

// Builds a synthetic map of trajectories times keyframes; the tests index its keyframes as one
// flat list, trajectory after trajectory, so with (2, 3) the second trajectory starts at index 3.
ViwlsTestMap SmallMap(int trajectories = 1, int keyframes = 3) {
  viwls_testing::ViwlsTestMapOptions options;
  options.num_trajectories = trajectories;
  options.keyframes_per_trajectory = keyframes;
  options.num_points = 30;
  return BuildViwlsTestMap(options);
}

// ----- States to and from the map. -----

TEST(InertialStatesTest, ConversionsAndOrder) {
  ViwlsTestMap world = SmallMap(2, 3);
  map_structure::Map& map = *world.built.map;
  // Two trajectories of three and two keyframes.
  map.RemoveKeyframe(world.built.keyframes[5].GetId(), false);

  // Stored (x, y, z, w) -> solver (-x, -y, -z, w); position and speed/bias copied.
  const DPtr<Keyframe>& kf = world.built.keyframes[1];
  const InertialState state = MakeInertialState(kf);
  const Eigen::Vector4d& q = kf->G_T_I.quaternion();
  // The sign change on x, y, z is the conjugate, so the solver works with the inverse of the
  // stored rotation. The pose array holds the quaternion in 0 to 3 and the position in 4 to 6.
  EXPECT_EQ(Eigen::Map<const Eigen::Vector4d>(state.pose), Eigen::Vector4d(-q(0), -q(1), -q(2), q(3)));
  EXPECT_EQ(Eigen::Map<const Eigen::Vector3d>(state.pose + 4), kf->G_T_I.translation());
  EXPECT_EQ((Eigen::Map<const Eigen::Matrix<double, 9, 1>>(state.speed_and_bias)), kf->bw_v_ba);
  Eigen::Matrix<double, 16, 1> expected;
  // The 16-vector puts the nine speed and bias values between quaternion and position, unlike the
  // pose array, where the position follows the quaternion directly.
  expected << Eigen::Vector4d(-q(0), -q(1), -q(2), q(3)), kf->bw_v_ba, kf->G_T_I.translation();
  EXPECT_EQ(InertialStateVector(state), expected);

  // Five states: each trajectory in chain order, trajectories in initial-keyframe order.
  std::vector<InertialState> states;
  GetInertialStatesFromMap(map, false, &states);
  ASSERT_EQ(states.size(), 5u);
  std::vector<DPtr<Keyframe>> initial;
  map_structure::GetInitialKeyframes(map, &initial);
  // Which trajectory leads is asked of the map, not assumed: 0 if its first initial keyframe is
  // keyframe 0, otherwise 3.
  const size_t first_of_first = initial[0].GetId() == world.built.keyframes[0].GetId() ? 0 : 3;
  const size_t chain_a[] = {first_of_first, first_of_first + 1, first_of_first + 2};
  for (size_t i = 0; i < 3 && first_of_first == 0; ++i) {
    EXPECT_EQ(states[i].id, world.built.keyframes[chain_a[i]].GetId());
  }
  // Start of the two-keyframe trajectory in the result: behind the three states of the other one,
  // or at 0 when it leads.
  const size_t offset = first_of_first == 0 ? 3 : 0;
  EXPECT_EQ(states[offset].id, world.built.keyframes[3].GetId());
  EXPECT_EQ(states[offset + 1].id, world.built.keyframes[4].GetId());

  // Copy-back: (0.1, 0, 0, -0.995) becomes (0.1, 0, 0, 0.995), normalised.
  InertialState solved = state;
  // Conjugation gives (-0.1, 0, 0, -0.995), and negating the whole quaternion makes w positive
  // without changing the rotation.
  Eigen::Map<Eigen::Vector4d>(solved.pose) << 0.1, 0, 0, -0.995;
  CopyInertialStatesToMap({solved}, {}, &map);
  EXPECT_TRUE(kf->G_T_I.quaternion().isApprox(Eigen::Vector4d(0.1, 0, 0, 0.995).normalized(), 1e-15));

  // A state whose keyframe left the map is skipped.
  InertialState gone = state;
  gone.id = generic::UniqueId(123, 456);
  CopyInertialStatesToMap({gone}, {}, &map);
}

TEST(InertialStatesDeathTest, BrokenPreconditions) {
  ViwlsTestMap world = SmallMap();
  map_structure::Map& map = *world.built.map;
  StateBuffers buffers;
  AddMarginalizeInertialStates({world.built.keyframes[0]}, &buffers);
  EXPECT_DEATH(AddMarginalizeInertialStates({world.built.keyframes[1]}, &buffers),
               "Check failed: marginalize_inertial_states.empty\\(\\) && "
               "marginalize_keyframe_to_inertial_state.empty\\(\\) Add marginalize inertial states "
               "only when we already cleared the marginalize inertial states of the previous epoch\\.");
  ClearMarginalizeInertialStates(&buffers);
  AddMarginalizeInertialStates({world.built.keyframes[1]}, &buffers);
  // After the clear, the lookup finds keyframe 1 among the marginalize states. Keyframe 2 was not
  // added, so its lookup below dies.
  EXPECT_EQ(buffers.GetInertialState(world.built.keyframes[1].GetId()).id,
            world.built.keyframes[1].GetId());
  EXPECT_DEATH(buffers.GetInertialState(world.built.keyframes[2].GetId()), "not found in map\\.");

  InertialState shifted = MakeInertialState(world.built.keyframes[0]);
  // One representable step later is enough to fail, because the timestamps are compared exactly.
  shifted.timestamp = std::nextafter(shifted.timestamp, 1e9);
  EXPECT_DEATH(CopyInertialStatesToMap({shifted}, {}, &map),
               "start_keyframe.timestamp == inertial_state.timestamp");

  // Following a generalized VI link past a keyframe that is still in the map.
  map.AddGeneralizedVIConstraint(world.built.keyframes[0].GetId(), world.built.keyframes[2].GetId(),
                                 Eigen::Matrix<double, 32, 1>::Zero(),
                                 Eigen::Matrix<double, 30, 1>::Zero(),
                                 Eigen::Matrix<double, 30, 30>::Identity());
  std::vector<InertialState> states;
  // With false the link from keyframe 0 to 2 is not followed and all three keyframes give a state.
  GetInertialStatesFromMap(map, false, &states);
  EXPECT_EQ(states.size(), 3u);
  states.clear();
  // With true the walk can jump from keyframe 0 to 2 and leave out keyframe 1, so the number of
  // states no longer matches the expected one. The vector was cleared first so that the three old
  // states do not count.
  EXPECT_DEATH(GetInertialStatesFromMap(map, true, &states),
               "inertial_states->size\\(\\) == expected_num_inertial_states");
}

TEST(InertialStatesTest, CalibrationCopyBack) {
  ViwlsTestMap world = SmallMap();
  map_structure::Map& map = *world.built.map;
  StateBuffers buffers;
  AddSensorCalibrationStates(map, &buffers);
  // A reference into the buffers: the edits below change the very state that is copied back.
  SensorCalibrationStates& states = buffers.sensor_calibration_states.at(map.GetId());
  const generic::UniqueId camera_id = world.built.cameras[1].GetId();
  CameraCalibrationState& camera = states.camera_states.at(camera_id);
  // I_q_C taken as stored (no conjugation), normalised, w made >= 0.
  Eigen::Map<Eigen::Vector4d>(camera.I_q_C) << 0.2, -0.4, 0.1, -1.8;
  Eigen::Map<Eigen::Vector3d>(camera.I_p_C) << 0.3, 0.2, 0.1;
  camera.intrinsics[0] = 512.0;
  // Sixteen different values, so that two swapped slots would show in the checks below: 0 to 2
  // gyro scale, 3 to 5 gyro misalignment, 6 to 8 accel scale, 9 to 11 accel misalignment, 12 to 15
  // gyro_q_accel.
  for (int i = 0; i < 16; ++i) states.inertial_intrinsics_state[i] = 1.0 + i;
  CopySensorCalibrationStatesToMap(states, &map);
  const Eigen::Vector4d expected = -Eigen::Vector4d(0.2, -0.4, 0.1, -1.8).normalized();
  EXPECT_TRUE(world.built.cameras[1]->I_T_C.quaternion().isApprox(expected, 1e-15));
  EXPECT_EQ(world.built.cameras[1]->I_T_C.translation(), Eigen::Vector3d(0.3, 0.2, 0.1));
  EXPECT_EQ(world.built.cameras[1]->params()(0), 512.0);
  const imu_toolbox::LinearImuModel& imu = *world.built.imu;
  EXPECT_EQ(imu.gyro_scale(), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(imu.gyro_misalignment(), Eigen::Vector3d(4, 5, 6));
  EXPECT_EQ(imu.accel_scale(), Eigen::Vector3d(7, 8, 9));
  EXPECT_EQ(imu.accel_misalignment(), Eigen::Vector3d(10, 11, 12));
  // This quaternion is not of unit length and comes back as written, so unlike I_q_C it is not
  // normalised on the way.
  EXPECT_EQ(imu.gyro_q_accel(), Eigen::Vector4d(13, 14, 15, 16));
}

// ----- The calibration record. -----

TEST(SensorCalibrationTest, GeoLocationNoiseAndSummaryMaps) {
  const double g_equator = engine_data::NormalGravityMagnitude(engine_data::GeoLocation());
  // Equal x and z put the site at 45 degrees between equator and pole, where gravity clearly
  // differs from the equator's.
  const Eigen::Vector3d toward_pole = Eigen::Vector3d(1, 0, 1).normalized();
  // The site is accepted when its distance from the earth's centre lies strictly between
  // 6355752.314245 and 6388137.0: the rows on either bound still fall back to the equator, while
  // 6367000 does not. Noise is judged separately: a zero, negative or NaN sigma selects the
  // default noise, except for a summary map, whose four zeros draw no message.
  const struct {
    const char* name;
    bool set_ecef;
    Eigen::Vector3d ecef;
    Eigen::Vector4d sigmas;
    bool summary;
    bool defaulted_site;
    bool default_noise;
  } cases[] = {
      {"no transformation", false, {}, {1e-3, 1e-4, 1e-2, 1e-3}, false, true, false},
      {"identity", true, Eigen::Vector3d::Zero(), {1e-3, 1e-4, 1e-2, 1e-3}, false, true, false},
      {"lower bound", true, Eigen::Vector3d(6355752.314245, 0, 0), {1e-3, 1e-4, 1e-2, 1e-3}, false, true, false},
      {"upper bound", true, Eigen::Vector3d(0, 0, 6388137.0), {1e-3, 1e-4, 1e-2, 1e-3}, false, true, false},
      {"45 deg", true, toward_pole * 6367000.0, {1e-3, 1e-4, 1e-2, 1e-3}, false, false, false},
      {"gyro noise 0", true, toward_pole * 6367000.0, {0, 1e-4, 1e-2, 1e-3}, false, false, true},
      {"negative sigma", true, toward_pole * 6367000.0, {1e-3, -1e-4, 1e-2, 1e-3}, false, false, true},
      {"NaN sigma", true, toward_pole * 6367000.0, {1e-3, 1e-4, NAN, 1e-3}, false, false, true},
      {"summary map", true, toward_pole * 6367000.0, {0, 0, 0, 0}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViwlsTestMap world = SmallMap();
    map_structure::Map& map = *world.built.map;
    if (c.set_ecef) {
      map.SetEcefToTarnel(geometry_toolbox::TypedTransformation<double>(Eigen::Vector4d(0, 0, 0, 1), c.ecef));
    } else {
      map.SetEcefToTarnel(geometry_toolbox::TypedTransformation<double>());
    }
    *world.built.imu->mutable_noise_terms() = c.sigmas;
    if (c.summary) map.SetLocalizationSummaryMap(std::make_shared<map_structure::LocalizationSummaryMap>());
    android_stand_in::ScopedLogCapture capture;
    StateBuffers buffers;
    AddSensorCalibrationStates(map, &buffers);
    ASSERT_EQ(buffers.sensor_calibration_states.size(), 1u);
    const SensorCalibrationStates& states = buffers.sensor_calibration_states.at(map.GetId());
    // Compared for equality, so the message must also be absent in the rows with a usable site.
    EXPECT_EQ(capture.Contains(kError, "No geo-location in map, defaulting to equator."),
              c.defaulted_site);
    EXPECT_EQ(capture.Contains(kError, "Using CAD IMU noise parameters."), c.default_noise);
    const double g = engine_data::NormalGravityMagnitude(*states.geo_location);
    if (c.defaulted_site) {
      EXPECT_EQ(g, g_equator);
      EXPECT_NEAR(g, 9.780327, 1e-9);
    } else {
      // Normal gravity grows by about 0.026 m/s^2 from the equator to 45 degrees, so a margin of
      // 0.01 tells the sites apart.
      EXPECT_GT(g, g_equator + 0.01);
    }
    EXPECT_EQ(states.camera_states.size(), 2u);
    const CameraCalibrationState& camera = states.camera_states.at(world.built.cameras[1].GetId());
    EXPECT_EQ(Eigen::Map<const Eigen::Vector4d>(camera.I_q_C), world.built.cameras[1]->I_T_C.quaternion());
    EXPECT_EQ(camera.intrinsics.size(), 5u);
    if (c.summary) {
      EXPECT_TRUE(capture.Contains(kWarning, "Adding states for a localization summary map and thus "
                                             "skipping IMU intrinsic calibration states."));
      EXPECT_EQ(states.imu_integrator, nullptr);
      EXPECT_EQ((Eigen::Map<const Eigen::Matrix<double, 16, 1>>(states.inertial_intrinsics_state)),
                (Eigen::Matrix<double, 16, 1>::Zero()));
      // The checks below dereference the integrator, which a summary map does not have.
      continue;
    }
    ASSERT_NE(states.imu_integrator, nullptr);
    const imu_integrator::ImuIntegratorParameters& p = states.imu_integrator->parameters();
    const Eigen::Vector4d used(p.gyro_noise_sigma.value(), p.gyro_bias_sigma.value(),
                               p.accel_noise_sigma.value(), p.accel_bias_sigma.value());
    // One bad sigma replaces all four: in the row with gyro noise 0, the valid gyro bias 1e-4
    // becomes 0.000141254 too.
    EXPECT_EQ(used, c.default_noise ? Eigen::Vector4d(5.30884e-05, 0.000141254, 0.00188365, 0.0125893)
                                    : c.sigmas);
    EXPECT_EQ(p.gravity, Eigen::Vector3d(0, 0, -g));
    EXPECT_EQ((Eigen::Map<const Eigen::Matrix<double, 16, 1>>(states.inertial_intrinsics_state)),
              *world.built.imu->mutable_intrinsics());
  }
}

TEST(SensorCalibrationTest, SecondCallUpdatesTheEntryAndKeepsOldCameras) {
  ViwlsTestMap world = SmallMap();
  StateBuffers buffers;
  AddSensorCalibrationStates(*world.built.map, &buffers);
  // Taken before the second call and read after it, so the test also needs the entry to be updated
  // in place.
  SensorCalibrationStates& states = buffers.sensor_calibration_states.at(world.built.map->GetId());
  states.camera_states[generic::UniqueId(5, 5)].intrinsics = {1.0};
  states.camera_states.at(world.built.cameras[0].GetId()).I_p_C[0] = 42.0;
  AddSensorCalibrationStates(*world.built.map, &buffers);
  EXPECT_EQ(buffers.sensor_calibration_states.size(), 1u);
  // The map's two cameras plus the one with id (5, 5), which the map does not know: entries are
  // added or overwritten, not removed. The 42 is overwritten with the map's value.
  EXPECT_EQ(states.camera_states.size(), 3u);
  EXPECT_EQ(states.camera_states.at(world.built.cameras[0].GetId()).I_p_C[0],
            world.built.cameras[0]->I_T_C.translation()(0));
}

// ----- Rolling-shutter integrators. -----

// Samples around keyframe k: the map's samples of the link before and after it.
engine_data::ImuMeasurementVector SamplesAround(const ViwlsTestMap& world, size_t k) {
  // k must be at least 1, and keyframe k must have a link after it with at least one sample.
  engine_data::ImuMeasurementVector samples =
      world.built.keyframes[k - 1]->imu_constraint.imu_measurements;
  const auto& after = world.built.keyframes[k]->imu_constraint.imu_measurements;
  // The first sample of the later link is left out, so that the sample at the keyframe, shared by
  // both links, appears once.
  samples.insert(samples.end(), after.begin() + 1, after.end());
  return samples;
}

TEST(RollingShutterTest, GlobalShutterTouchesNothing) {
  ViwlsTestMap world = SmallMap();
  EXPECT_EQ(GetMaxRollingShutterReadoutTime(*world.built.map), 0.0);
  CreateRollingShutterPoseIntegrator(SamplesAround(world, 1), *world.built.map,
                                     world.built.keyframes[1].Get());
  UpdateRollingShutterPoseIntegrators(world.built.map.get(), nullptr);
  EXPECT_EQ(world.built.keyframes[1]->rs_interpolator, nullptr);
}

TEST(RollingShutterTest, UpdateMovesTheIntegratorWithItsKeyframe) {
  ViwlsTestMap world = SmallMap(1, 4);
  for (const auto& camera : world.built.cameras) camera->camera_model().set_shutter_readout_time(0.03);
  map_structure::Map& map = *world.built.map;
  EXPECT_EQ(GetMaxRollingShutterReadoutTime(map), 0.03);
  const DPtr<Keyframe>& keyframe = world.built.keyframes[1];
  CreateRollingShutterPoseIntegrator(SamplesAround(world, 1), map, keyframe.Get());
  // A keyframe without an integrator is skipped by the update.
  ASSERT_NE(keyframe->rs_interpolator, nullptr);
  ASSERT_EQ(world.built.keyframes[2]->rs_interpolator, nullptr);
  // Held across the update, so the update has to move this object rather than put a new one in its
  // place.
  const auto& rs = *keyframe->rs_interpolator;
  const double t = keyframe->timestamp;
  // The outer times are the ends of the readout, which is centred on the keyframe: half of 0.03 s
  // to either side.
  const double times[] = {t - 0.015, t - 0.007, t, t + 0.011, t + 0.015};
  std::vector<rolling_shutter_pose_integrator::Pose> before;
  for (double time : times) before.push_back(rs.GetPoseAtTime(time));

  // Moved by a translation and a yaw about gravity, the velocity turned with it.
  const double yaw = 0.3;
  // Gravity lies along z, so a turn about z leaves it unchanged and the whole integrated path must
  // move rigidly; a tilt would bend it differently.
  const Eigen::Matrix3d R = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  const Eigen::Vector3d shift(0.4, -0.2, 0.1);
  const Eigen::Vector4d R_q = geometry_toolbox::RotationMatrixToQuaternion(R);
  const geometry_toolbox::TypedTransformation<double> change(R_q, shift);
  keyframe->G_T_I = change * keyframe->G_T_I;
  // Elements 3 to 5 are the velocity in the map frame. The biases around it belong to the sensor
  // and stay as they are.
  keyframe->bw_v_ba.segment<3>(3) = R * keyframe->bw_v_ba.segment<3>(3);
  UpdateRollingShutterPoseIntegrators(&map, nullptr);

  const rolling_shutter_pose_integrator::Pose at_keyframe = rs.GetPoseAtTime(t);
  const geometry_toolbox::TypedTransformation<double> G_T_I_new = keyframe->G_T_I;
  EXPECT_TRUE(at_keyframe.head<4>().isApprox(geometry_toolbox::QuaternionInverse(G_T_I_new.quaternion()), 1e-9));
  EXPECT_TRUE(at_keyframe.tail<3>().isApprox(G_T_I_new.translation(), 1e-9));
  for (size_t i = 0; i < before.size(); ++i) {
    const rolling_shutter_pose_integrator::Pose after = rs.GetPoseAtTime(times[i]);
    // Row pose before, as G_T_I, moved by the same change.
    const geometry_toolbox::TypedTransformation<double> old_G_T_I(
        geometry_toolbox::QuaternionInverse(Eigen::Vector4d(before[i].head<4>())), before[i].tail<3>());
    const geometry_toolbox::TypedTransformation<double> expected = change * old_G_T_I;
    EXPECT_LT((after.tail<3>() - expected.translation()).norm(), 1e-9) << i;
    const Eigen::Vector4d q = geometry_toolbox::QuaternionInverse(Eigen::Vector4d(after.head<4>()));
    // q and -q are the same rotation, so the nearer sign counts.
    EXPECT_LT(std::min((q - expected.quaternion()).norm(), (q + expected.quaternion()).norm()), 1e-9) << i;
  }
}

TEST(RollingShutterDeathTest, SamplesMustCoverTheReadout) {
  ViwlsTestMap world = SmallMap(1, 4);
  for (const auto& camera : world.built.cameras) camera->camera_model().set_shutter_readout_time(0.03);
  engine_data::ImuMeasurementVector samples = SamplesAround(world, 1);
  // Leaves the samples from just before the keyframe on. With 11 samples per link there are 21, 21
  // / 2 - 1 = 9 are erased, and the first one kept is index 9, one before the keyframe at index
  // 10. That is later than the required 0.015 s before the keyframe.
  samples.erase(samples.begin(), samples.begin() + samples.size() / 2 - 1);
  EXPECT_DEATH(CreateRollingShutterPoseIntegrator(samples, *world.built.map, world.built.keyframes[1].Get()),
               "imu_measurements.front\\(\\).timestamp <= central_state_timestamp - "
               "rolling_shutter_readout_time / 2.");
}

// ----- IMU intrinsic matrices. -----

TEST(ImuIntrinsicMatricesTest, InverseAndImplausibleScales) {
  const Eigen::Vector3d s(1.1, 0.9, 1.2);
  EXPECT_TRUE(InverseScaleMisalignmentMatrix(s, Eigen::Vector3d::Zero())
                  .isApprox(Eigen::Vector3d(1 / 1.1, 1 / 0.9, 1 / 1.2).asDiagonal().toDenseMatrix(), 1e-15));
  std::srand(3);
  for (int i = 0; i < 20; ++i) {
    // Random gives values in [-1, 1], so the scales lie in 0.7 to 1.3 and are used as given; the
    // 1.8 further down is not.
    const Eigen::Vector3d scale = Eigen::Vector3d::Ones() + 0.3 * Eigen::Vector3d::Random();
    const Eigen::Vector3d m = 0.1 * Eigen::Vector3d::Random();
    Eigen::Matrix3d T;
    // Upper triangular with the scales on the diagonal, so it is invertible while no scale is
    // zero; m fills (0,1), (0,2) and (1,2) in that order.
    T << scale(0), m(0), m(1), 0, scale(1), m(2), 0, 0, scale(2);
    EXPECT_LT((InverseScaleMisalignmentMatrix(scale, m) * T - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    const Eigen::Vector4d q = Eigen::Vector4d::Random().normalized();
    EXPECT_LT((AccelIntrinsicsMatrix(scale, m, q) -
               geometry_toolbox::QuaternionToRotationMatrix(q) * T.inverse()).norm(), 1e-12);
  }
  android_stand_in::ScopedLogCapture capture;
  const Eigen::Vector3d m(0.01, -0.02, 0.03);
  Eigen::Matrix3d unit_T;
  unit_T << 1, m(0), m(1), 0, 1, m(2), 0, 0, 1;
  for (int i = 0; i < 2; ++i) {
    // The scale of 1.8 is treated as 1 while the misalignment still applies, hence the inverse of
    // unit_T.
    EXPECT_LT((InverseScaleMisalignmentMatrix(Eigen::Vector3d(1, 1, 1.8), m) - unit_T.inverse()).norm(), 1e-15);
  }
  int lines = 0;
  for (const auto& e : capture.Entries()) {
    lines += e.priority == kError && e.text.find("Scale factor is wrong, current value ") != std::string::npos;
  }
  // Two calls with the bad scale but one line: the message is not repeated.
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace visual_inertial_optimization
