/*
 * Drives ProcessMatches, RotationFromFeatures and IntegrateGyro with synthetic input whose right
 * answer is known beforehand: grid keypoints for gating, two-view and stereo scenes for geometry,
 * constant-rate gyro samples for integration. A FeatureProcessing object remembers the timestamp
 * and index of earlier frames between calls, so the tests of ProcessMatches start with a call that
 * only establishes a previous frame. The order of calls within such a test is therefore part of
 * what it checks. Refusals are recognised by a false return and, in several tests, by the exact
 * text captured from the log.
 */
#include "perception/image_processing/feature_processing/feature_processing.h"

#include <cmath>
#include <iomanip>
#include <sstream>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/commandlineflags/flag_registry.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "perception/image_processing/feature_processing/testing/stereo_rig_scene.h"
#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace feature_processing {
namespace {

// Android log priorities, WARN and ERROR. The capture compares them together with the message, so
// a text logged at the other level does not count.
constexpr int kWarning = 5;
constexpr int kError = 6;

// Pinhole camera with the same focal length on both axes and the principal point at the centre of
// a 640 x 480 image.
std::unique_ptr<camera_models::CameraModel<double>> Camera(double f) {
  Eigen::VectorXd params(4);
  params << f, f, 320.0, 240.0;
  return camera_models::CameraModelFactory<double>().BuildCameraModel("pinhole_fu_fv_u0_v0",
                                                                       params, 640, 480);
}

// One camera's frame of n keypoints on a grid, all valid.
struct Frame {
  // The braces hold a size, not a value: one element per vector, for one camera. The stereo test
  // resizes both vectors to 2, and they must keep the same length.
  std::vector<engine_data::FeatureMeasurements> features{1};
  std::vector<engine_data::UndistortedFeatureMeasurements> undistorted{1};
};

// Pixel and undistorted coordinates are set independently, not derived from each other through the
// camera. Pixels run along a diagonal, the undistorted points fill rows of five: k = 7 gives pixel
// (140, 77) and undistorted point (0.0, -0.04).
Frame MakeFrame(int frame_index, double timestamp, int n = 20) {
  Frame frame;
  frame.features[0].frame_index = frame_index;
  frame.features[0].timestamp = timestamp;
  frame.features[0].measurements.setZero(2, n);
  frame.undistorted[0].undistorted_measurements.setZero(2, n);
  for (int k = 0; k < n; ++k) {
    frame.features[0].measurements.col(k) << 20.0 * k, 11.0 * k;
    frame.undistorted[0].undistorted_measurements.col(k) << 0.03 * (k % 5) - 0.06,
        0.04 * (k / 5) - 0.08;
  }
  frame.undistorted[0].valid_undistorted_measurements.assign(n, 1);
  return frame;
}

struct Outcome {
  bool result;
  engine_data::FeatureTrackingStatistics statistics;
  std::vector<IndexMatches> matches;
};

// Runs one camera through ProcessMatches. The matches come in by value and are copied into the
// outcome, because the call rewrites its argument and the tests want to see what is left. The
// default is one camera's list with two matches, 0 to 0 and 1 to 1.
Outcome Process(FeatureProcessing* processing, const Frame& previous, const Frame& current,
            const Eigen::Vector4d& gyro, std::vector<IndexMatches> matches = {{{0, 0}, {1, 1}}}) {
  Outcome run;
  IndexMatches stereo;
  std::vector<Eigen::Vector3d> directions(1);
  engine_data::TransformationVector I_T_C(1);
  run.matches = matches;
  run.result = processing->ProcessMatches(previous.features, previous.undistorted,
                                          current.features, current.undistorted, {false}, gyro, true,
                                          I_T_C, &run.matches, &stereo, &directions,
                                          &run.statistics);
  return run;
}

// The minimum interval is 0.085 s and the frames lie at 1.0, 1.05, 1.10 and 1.30 s. The second is
// refused for coming 0.05 s after the first, the third is accepted 0.10 s after the first, and the
// last is refused for its index alone.
TEST(FeatureProcessingTest, GatesFramesByTimeAndIndex) {
  const auto camera = Camera(452.48);
  // Angle first, then the axis: 0.01 rad about y.
  const Eigen::Vector4d gyro = geometry_toolbox::AngleAxisToQuaternion(
      Eigen::Vector4d(0.01, 0.0, 1.0, 0.0));
  FeatureProcessing processing(*camera, nullptr, 0.085);
  const Frame f0 = MakeFrame(0, 1.0), f1 = MakeFrame(1, 1.05), f2 = MakeFrame(2, 1.10),
              f2_again = MakeFrame(2, 1.30);

  android_stand_in::ScopedLogCapture capture;
  Outcome first = Process(&processing, f0, f0, gyro);
  EXPECT_TRUE(first.result);
  EXPECT_TRUE(capture.Contains(kWarning, "Skipping first feature measurement because we don't "
                                         "have a previous to diff against."));
  // Entry 0 is the rotation angle and entry 1 the angle divided by the time interval, which is 1.0
  // for the first frame here.
  EXPECT_NEAR(first.statistics.gyro_rotation[0], 0.01, 1e-9);
  EXPECT_NEAR(first.statistics.gyro_rotation[1], 0.01 / 1.0, 1e-9);
  EXPECT_EQ(first.statistics.ransac_iterations, 0);
  EXPECT_EQ(first.statistics.num_inlier_matches, 0);
  EXPECT_EQ(first.matches[0].size(), 2u);  // no RANSAC ran

  Outcome second = Process(&processing, f0, f1, gyro);
  EXPECT_FALSE(second.result);
  // A frame refused for time advances the stored index but not the stored timestamp. The next
  // interval is thus measured from the last accepted frame; otherwise a steady stream of frames
  // 0.05 s apart would never pass the gate.
  EXPECT_EQ(processing.previous_timestamp(), 1.0);
  EXPECT_EQ(processing.previous_frame_index(), 1);

  Outcome third = Process(&processing, f0, f2, gyro);
  EXPECT_TRUE(third.result);
  // 0.1 rad/s over the 0.10 s since the first frame. Measured from the refused frame at 1.05 s it
  // would be 0.2.
  EXPECT_NEAR(third.statistics.gyro_rotation[1], 0.01 / 0.10, 1e-6);  // against the first
  EXPECT_EQ(processing.temporal_ransac_ratio(), 0.89);

  // The 0.20 s since the last accepted frame satisfies the time gate, so only the repeated index 2
  // can cause this refusal.
  Outcome repeated = Process(&processing, f2, f2_again, gyro);
  EXPECT_FALSE(repeated.result);
  EXPECT_TRUE(capture.Contains(kWarning, "Skipping frame_index (2) since it's <= than previous(2)"));
}

TEST(FeatureProcessingTest, ThresholdsFollowFocalLengthAndInterval) {
  const auto camera = Camera(452.48);
  FeatureProcessing processing(*camera, nullptr, 0.0);
  // Both numbers belong to the focal length 452.48 given above; another focal length needs other
  // expected values.
  EXPECT_NEAR(processing.temporal_ransac_threshold(), 2.5e-5, 1e-9);
  EXPECT_NEAR(processing.stereo_ransac_threshold(), 0.009375, 1e-6);
  // The ratio changes somewhere above 0.08 and no later than 0.085, so 0.085 itself already
  // belongs with the longer intervals. The last case also goes back from 0.1 to 0.085, which shows
  // that each call sets the ratio afresh.
  struct Case {
    double interval, ratio;
  } cases[] = {{0.08, 0.94}, {0.1, 0.89}, {0.085, 0.89}};
  for (const Case& c : cases) {
    processing.SetThresholds(c.interval);
    EXPECT_EQ(processing.temporal_ransac_ratio(), c.ratio) << c.interval;
  }
}

// A stereo frame pair through the whole processing: the stereo RANSAC gets the same camera
// rotation as the temporal one.
TEST(FeatureProcessingTest, StereoFrameRecoversBothCamerasDirections) {
  // The flag and the constant seed of rng make the run repeatable, which the exact match count
  // below depends on. The flag is global and keeps this value for tests that run later in the same
  // process.
  FLAGS_random_generator_use_random_seed = false;
  std::mt19937 rng(8);
  const int n = 100;
  const stereo_testing::StereoRigScene scene = stereo_testing::MakeStereoRigScene(&rng, n);
  const auto camera = Camera(452.48);
  FeatureProcessing processing(*camera, camera.get(), 0.085);
  // Builds a two-camera frame from normalized coordinates; the pixels are the same points scaled
  // by the focal length. The index is ten times the time, so 1.0 and 1.1 s become frames 10 and
  // 11, and both the index gate and the 0.085 s gate let the second one through.
  auto make = [n](double time, const Eigen::Matrix2Xd& m0, const Eigen::Matrix2Xd& m1) {
    Frame frame;
    frame.features.resize(2);
    frame.undistorted.resize(2);
    const Eigen::Matrix2Xd* m[2] = {&m0, &m1};
    for (int c = 0; c < 2; ++c) {
      frame.features[c].frame_index = static_cast<int>(time * 10);
      frame.features[c].timestamp = time;
      frame.features[c].measurements = 452.48 * *m[c];
      frame.undistorted[c].undistorted_measurements = *m[c];
      frame.undistorted[c].valid_undistorted_measurements.assign(n, 1);
    }
    return frame;
  };
  const Frame previous = make(1.0, scene.m1_t1, scene.m2_t1);
  const Frame current = make(1.1, scene.m1_t2, scene.m2_t2);
  // scene.R takes camera 0 from t2 to t1. Conjugating with R_IC expresses that rotation in the IMU
  // frame, and the transpose reverses it to t1 to t2, the direction ProcessMatches takes its gyro
  // quaternion in.
  const Eigen::Matrix3d R_IC = scene.I_T_C[0].R();
  const Eigen::Vector4d I_t2_q_I_t1 =
      geometry_toolbox::RotationMatrixToQuaternion((R_IC * scene.R * R_IC.transpose()).transpose());
  IndexMatches identity;
  // Column k is the same point at both times, so the temporal matches pair equal indices in both
  // cameras.
  for (int k = 0; k < n; ++k) identity.emplace_back(k, k);
  std::vector<IndexMatches> temporal = {identity, identity};
  IndexMatches stereo = scene.stereo_matches;
  std::vector<Eigen::Vector3d> directions(2);
  engine_data::FeatureTrackingStatistics statistics;
  // The previous frame is passed as both arguments only to register it: the first frame has
  // nothing to be matched against.
  ASSERT_TRUE(processing.ProcessMatches(previous.features, previous.undistorted, previous.features,
                                        previous.undistorted, {false, false}, I_t2_q_I_t1, true,
                                        scene.I_T_C, &temporal, &stereo, &directions,
                                        &statistics));
  // Refilled because the call takes the matches by pointer and may remove some. The stereo list is
  // not refilled, so the count below is what remains after both calls.
  temporal = {identity, identity};
  ASSERT_TRUE(processing.ProcessMatches(previous.features, previous.undistorted, current.features,
                                        current.undistorted, {false, false}, I_t2_q_I_t1, true,
                                        scene.I_T_C, &temporal, &stereo, &directions,
                                        &statistics));
  EXPECT_EQ(stereo.size(), 70u);
  // The difference is taken without normalizing either vector, so the length of the direction has
  // to agree as well as its bearing.
  EXPECT_LT((directions[0] - scene.t).norm(), 1e-6 * scene.t.norm());
  // Camera 1 sits elsewhere on the rig and moves differently when the rig turns, so its expected
  // direction is computed from both extrinsics together with R and t.
  EXPECT_LT((directions[1] - CameraOneDirection(scene.I_T_C[0], scene.I_T_C[1], scene.R,
                                                scene.t)).norm(), 1e-6);
  // Inliers are the surviving temporal matches summed over both cameras; the stereo matches are
  // not counted.
  EXPECT_EQ(statistics.num_inlier_matches,
            static_cast<int32_t>(temporal[0].size() + temporal[1].size()));
}

// The current frame has 5 keypoints, indices 0 to 4, and the match names index 5. The first call
// is needed so that the second is not handled as a first frame. Frame 1 follows frame 0 and the
// minimum interval is 0, so neither gate refuses it before the match is looked at.
TEST(FeatureProcessingDeathTest, MatchBeyondTheCurrentKeypoints) {
  const auto camera = Camera(452.48);
  FeatureProcessing processing(*camera, nullptr, 0.0);
  // Quaternions are stored x, y, z, w, so the identity has its 1 at the end.
  const Eigen::Vector4d identity(0, 0, 0, 1);
  Process(&processing, MakeFrame(0, 1.0), MakeFrame(0, 1.0), identity);
  EXPECT_DEATH(Process(&processing, MakeFrame(0, 1.0), MakeFrame(1, 1.1, 5), identity,
                       {{{0, 5}}}),
               "previous_current_index.second < number_of_t2_measurements");
}

// Pins type, default and help text of the flags. The help is compared character by character, so a
// change of wording in a flag's definition has to be repeated here.
TEST(FeatureProcessingTest, FlagsAreRegisteredWithTheirHelp) {
  struct Row {
    const char* name;
    const char* type;
    const char* default_text;
    const char* help;
  } rows[] = {
      {"do_five_point_ransac", "bool", "false",
       "Do 5-point ransac on the image features in order to provide an independent rotation "
       "estimate. This is useful for debugging timing offsets."},
      {"enable_vio_callback_for_feature_processing", "bool", "true",
       "If available, obtain IMU and camera parameters from VIO for feature process. This flag "
       "should be disabled if you want to obtain deterministic results for frontend tracking and "
       "backend mapping in software development."},
      {"min_time_between_processed_features", "double", "0.085",
       "Process (and publish) features from images seperated atleast by these many sec. If set "
       "to <=0, we will process and publish features at frame frequency. Currently VIO is tuned "
       "for 0.085 =< min_time <= 0.1 sec."},
      {"ransac_confidence", "double", "0.99",
       "Adaptive termination confidence for RANSAC outlier rejection."},
      {"ransac_max_iterations", "int32", "50", "Maximum iterations for RANSAC outlier rejection."},
      {"rotation_error_threshold_deg", "double", "0.2",
       "Threshold for accepting the zero-point RANSAC hypothesis [deg]."},
      {"zero_parallax_landmark_number_threshold", "uint64", "100",
       "The minimum number of features which must be inliers to accept zero parallax "
       "hypothesis."},
  };
  for (const Row& row : rows) {
    const base::internal::CommandLineFlag* flag =
        base::FlagRegistry::GlobalRegistry()->FindFlagForTest(row.name);
    // Must be an ASSERT: the lines below dereference the pointer, and an EXPECT would carry on
    // with null.
    ASSERT_NE(flag, nullptr) << row.name;
    EXPECT_EQ(flag->type, row.type) << row.name;
    EXPECT_EQ(flag->help, row.help) << row.name;
    std::string default_text;
    // Turns the stored default into text, rather than the current value, which a command line or
    // another test may have changed.
    flag->ops(base::internal::kFlagOpUnparse, flag->default_storage, &default_text, nullptr);
    // A double may be printed with more digits than the table uses, so it is compared as a number,
    // while the other types are compared as text.
    if (flag->type == "double") {
      EXPECT_EQ(std::stod(default_text), std::stod(row.default_text)) << row.name;
    } else {
      EXPECT_EQ(default_text, row.default_text) << row.name;
    }
  }
}

imu_integrator::ImuIntegrator Integrator() { return MakeGyroIntegrator(); }

engine_data::ImuMeasurementVector Samples(double first, double last, double step,
                                          const Eigen::Vector3d& gyro) {
  engine_data::ImuMeasurementVector samples;
  for (double t = first; t <= last + 1e-12; t += step) {
    engine_data::ImuMeasurement m;
    m.timestamp = t;
    m.gyro.timestamp = t;
    m.gyro.measurement = gyro;
    samples.push_back(m);
  }
  return samples;
}

TEST(IntegrateGyroTest, RefusesUnusableTimes) {
  const auto integrator = Integrator();
  const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
  // Two runs with a hole between them: samples 0 to 17 cover 1.003 to 1.020 s and sample 18 is at
  // 1.080 s, a gap of 60 ms.
  auto samples = Samples(1.003, 1.020, 0.001, Eigen::Vector3d(0.1, 0.2, 0.3));
  const auto after_hole = Samples(1.080, 1.300, 0.001, Eigen::Vector3d(0.1, 0.2, 0.3));
  samples.insert(samples.end(), after_hole.begin(), after_hole.end());
  std::ostringstream coverage, hole;
  // The texts are built from the samples' own timestamps at 18 digits, because the accumulated
  // sums are not exactly the decimal values and the difference shows at that precision.
  hole << std::setprecision(18) << "Gyro samples missing from " << samples[17].timestamp << " to "
       << samples[18].timestamp << " sec: no gyro rotation over [ " << 1.005 << " ; " << 1.2
       << " ] sec.";
  coverage << std::setprecision(18) << "Gyro samples do not cover << [ " << 1.0 << " ; " << 1.01
           << " ] sec. Use identity R. Gyro samples cover [ " << samples.front().timestamp
           << " ; " << samples.back().timestamp << " ] sec.";
  // Times outside the samples or across the hole are warnings; reversed or equal times and an
  // empty sample list are errors. The last case starts and ends within the covered range, so only
  // the gap inside it can be the reason for refusal.
  struct Case {
    const char* name;
    double t_start, t_end;
    bool with_samples;
    int priority;
    std::string text;
  } cases[] = {
      {"not covered", 1.000, 1.010, true, kWarning, coverage.str()},
      {"reversed", 1.010, 1.005, true, kError, "Timestamps are out of order. Can't integrate."},
      {"equal", 1.010, 1.010, true, kError, "Input timestamps are the same. No integration needed."},
      {"no samples", 1.005, 1.010, false, kError, "No gyro samples available for integration."},
      {"across a hole", 1.005, 1.200, true, kWarning, hole.str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    android_stand_in::ScopedLogCapture capture;
    // Starts from a value that is no valid rotation, so the identity expected below proves that
    // the function writes its output even when it returns false.
    Eigen::Vector4d q = Eigen::Vector4d::Constant(3.0);
    EXPECT_FALSE(IntegrateGyro(I, zero, c.with_samples ? samples : engine_data::ImuMeasurementVector(),
                               integrator, &q, c.t_start, c.t_end));
    EXPECT_EQ(q, Eigen::Vector4d(0, 0, 0, 1));
    EXPECT_TRUE(capture.Contains(c.priority, c.text));
  }
}

// Samples up to the limit apart are still one step; the interval around a hole but not across
// it is still integrated.
TEST(IntegrateGyroTest, StepsUpToTheLimitIntegrate) {
  // The first gap, 1.1 to 1.148 s, is 48 ms and must be bridged, while the 60 ms in the test above
  // is refused, so the limit lies between them. The second gap, from about 1.298 to 1.5 s, is too
  // long, but none of the intervals crosses it: the first case spans the short gap, the second
  // lies after the hole and the third before it.
  const auto integrator = Integrator();
  const Eigen::Vector3d omega(0.4, -0.7, 1.1);
  auto samples = Samples(1.0, 1.1, 0.005, omega);
  const auto later = Samples(1.148, 1.3, 0.005, omega);
  samples.insert(samples.end(), later.begin(), later.end());
  const auto after_hole = Samples(1.5, 1.6, 0.005, omega);
  samples.insert(samples.end(), after_hole.begin(), after_hole.end());
  struct Case {
    double t_start, t_end;
  } cases[] = {{1.05, 1.2}, {1.51, 1.59}, {1.2, 1.29}};
  for (const Case& c : cases) {
    Eigen::Vector4d q;
    ASSERT_TRUE(IntegrateGyro(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), samples,
                              integrator, &q, c.t_start, c.t_end))
        << c.t_start;
    const double dt = c.t_end - c.t_start;
    // At a constant rate the rotation is exactly the angle |omega| dt about omega, for the first
    // case about 1.364 x 0.15 = 0.205 rad. The comparison does not allow for q and -q being the
    // same rotation, so the sign has to agree too.
    const Eigen::Vector4d expected = geometry_toolbox::AngleAxisToQuaternion(
        (Eigen::Vector4d() << omega.norm() * dt, omega.normalized()).finished());
    EXPECT_LT((q - expected).norm(), 1e-9) << c.t_start;
  }
}

// The rotation from the features is the gyro's quaternion, in the IMU frame: fed back to the
// known-rotation RANSAC it gives the camera rotation the features saw.
TEST(FeatureProcessingTest, RotationFromFeaturesIsInTheImuFrame) {
  FLAGS_random_generator_use_random_seed = false;
  std::mt19937 rng(3);
  ransac_testing::TwoViewScene scene;  // view 1 = t2, view 2 = t1
  scene.R = Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1.0, -0.1).normalized())
                .toRotationMatrix();
  scene.t = Eigen::Vector3d(0.3, 0.1, 1.0).normalized() * 0.05;
  const int n = 200;
  ransac_testing::RandomPointsInFrontOfBoth(&rng, n, &scene);
  const auto camera = Camera(452.48);
  FeatureProcessing processing(*camera, nullptr, 0.085);
  engine_data::UndistortedFeatureMeasurements t1, t2;
  // Crossed on purpose: view 2 of the scene is the earlier frame.
  t1.undistorted_measurements = scene.x2;
  t2.undistorted_measurements = scene.x1;
  t1.valid_undistorted_measurements.assign(n, 1);
  t2.valid_undistorted_measurements.assign(n, 1);
  IndexMatches matches;
  for (int k = 0; k < n; ++k) matches.emplace_back(k, k);
  // A quarter turn about x between camera and IMU. It moves the rotation axis from (0.2, 1.0,
  // -0.1) to (0.2, 0.1, 1.0), so a result left in the camera frame would miss the expected
  // rotation by far.
  const geometry_toolbox::TypedTransformation<double> I_T_C(
      geometry_toolbox::RotationMatrixToQuaternion(
          Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX()).toRotationMatrix()),
      Eigen::Vector3d(0.01, 0.02, 0.0));
  Eigen::Vector4d q;
  ASSERT_TRUE(processing.RotationFromFeatures(t1, t2, I_T_C, matches, &q));
  // Undoes the conversion step by step: the inverse turns t1-to-t2 into t2-to-t1, and R_IC on both
  // sides brings it back to the camera frame, where it must equal scene.R.
  const Eigen::Matrix3d R_IC = I_T_C.R();
  const Eigen::Matrix3d C_t1_R_C_t2 =
      R_IC.transpose() *
      geometry_toolbox::QuaternionToRotationMatrix(geometry_toolbox::QuaternionInverse(q)) * R_IC;
  EXPECT_LT(Eigen::AngleAxisd(C_t1_R_C_t2 * scene.R.transpose()).angle(), 1e-6);

  // Ten matches are too few for an estimate. Unlike IntegrateGyro, which writes the identity on
  // failure, this method leaves the caller's quaternion as it was.
  IndexMatches few(matches.begin(), matches.begin() + 10);
  const Eigen::Vector4d before = q;
  EXPECT_FALSE(processing.RotationFromFeatures(t1, t2, I_T_C, few, &q));
  EXPECT_EQ(q, before);
}

TEST(IntegrateGyroTest, ConstantRateGivesTheExponential) {
  const auto integrator = Integrator();
  // Readings enter as M (w - b).
  Eigen::Matrix3d M;
  M << 1.02, 0.01, 0.0, -0.02, 0.98, 0.03, 0.0, 0.01, 1.01;
  const Eigen::Vector3d b(0.01, -0.02, 0.005);
  const Eigen::Vector3d omega(0.4, -0.7, 1.1);
  // Solves M (reading - b) = omega for the reading, so that the corrected rate is exactly omega.
  const Eigen::Vector3d reading = M.inverse() * omega + b;
  const auto samples = Samples(0.9, 1.2, 0.005, reading);
  Eigen::Vector4d q;
  // Both ends fall between samples, which lie 5 ms apart: 1.0012 between 1.000 and 1.005, 1.0987
  // between 1.095 and 1.100. Rounding the ends to whole samples would change the 0.133 rad angle
  // far beyond the tolerance.
  ASSERT_TRUE(IntegrateGyro(M, b, samples, integrator, &q, 1.0012, 1.0987));
  const double dt = 1.0987 - 1.0012;
  // omega is passed without normalizing, unlike in the test of the step limit, so this expectation
  // relies on AngleAxisToQuaternion using only the direction of the axis.
  const Eigen::Vector4d expected = geometry_toolbox::AngleAxisToQuaternion(
      (Eigen::Vector4d() << omega.norm() * dt, omega).finished());
  EXPECT_LT((q - expected).norm(), 1e-9) << q.transpose() << " vs " << expected.transpose();
}

}  // namespace
}  // namespace feature_processing
