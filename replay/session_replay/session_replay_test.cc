// The session replay's pieces that need no session, and its refusals of bad folders. This
// executable links no generated message code, as the tool must not.

#include "replay/session_replay/session_replay.h"

#include <dirent.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/system_properties.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "android_stand_in/properties.h"
#include "base/logging/logging.h"
#include "testing/sequence/csv.h"
#include "testing/sequence/sequence.h"
#include "testing/sequence/text_profile.h"
#include "replay/session_replay/c_api.h"
#include "replay/session_replay/camera_pose.h"
#include "replay/session_replay/device_frame.h"
#include "replay/session_replay/testing/euroc_folder.h"
#include "replay/session_replay/testing/test_support.h"
#include "replay/session_replay/java_host.h"
#include "replay/session_replay/outputs.h"
#include "replay/session_replay/profile_bytes.h"
#include "replay/session_replay/progress.h"
#include "replay/session_replay/trajectory_plot.h"
#include "testing/embedded_jvm.h"
#include "testing/trajectory_measures.h"

namespace replay {
namespace {

using Rigid = geometry_toolbox::TypedTransformation<double>;

// Thread counts compare before and after a session: the VM's collector must start all of its
// threads at once, not as the heap grows.
const bool kVmOptions = (testing_jvm::AddVmOption("-XX:-UseDynamicNumberOfGCThreads"), true);

// The qualified call reaches the shared helper in namespace replay; unqualified, the name would
// find this wrapper first.
std::string TempFolder() { return replay::TempFolder("session_replay_test"); }

// Tests share this one sequence by const reference, so a test that wants to damage or alter it
// works on a copy or on a folder written from it.
const Sequence& DefaultSequence() { return replay::DefaultSequence(VELTRO_DEFAULT_SEQUENCE); }

// The generated pool lists the messages whose generated code is linked into the process. Looking
// up both the message and its file there shows that the conversion parsed the schema elsewhere and
// that no generated code slipped into the link.
TEST(ProfileBytesTest, RegistersNothingInTheGeneratedPool) {
  std::string bytes;
  ASSERT_TRUE(DeviceProfileBytes(DefaultSequence().profile_text, "device_profile.proto",
                                 VELTRO_SOURCE_DIR, &bytes)
                  .ok());
  // Guards against an empty result: the two lookups below would also succeed if the conversion had
  // written nothing.
  EXPECT_GT(bytes.size(), 100u);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  EXPECT_EQ(pool->FindMessageTypeByName("brenvik.DeviceProfileProto"), nullptr);
  EXPECT_EQ(pool->FindFileByName("base/device_profile_proto/proto/device_profile.proto"), nullptr);
}

TEST(ProfileBytesTest, ErrorsNameTheLineOrTheSchema) {
  // The starting value is a marker: a failed conversion must leave the caller's string as it was.
  std::string bytes = "kept";
  util::Status s = DeviceProfileBytes("cameras {\n  key: 0\n  value { no_such_field: 1 }\n}\n",
                                      "device_profile.proto", VELTRO_SOURCE_DIR, &bytes);
  ASSERT_FALSE(s.ok());
  // The unknown field stands on the third line of the text, after "cameras {" and "key: 0", hence
  // ":3:". Searching backwards from position 0 tests for a prefix only.
  EXPECT_EQ(s.error_message().rfind("device_profile.proto:3:", 0), 0u) << s.error_message();
  EXPECT_EQ(bytes, "kept");
  // With a root that does not exist the schema cannot be read, and the error has to name the
  // schema's file.
  s = DeviceProfileBytes("", "device_profile.proto", "/nonexistent", &bytes);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error_message().find("device_profile.proto"), std::string::npos);
}

TEST(JavaHostTest, ResolverBuildAndPropertyCarryTheSequence) {
  JNIEnv* env = testing_jvm::Env();
  // The explicit length is needed because the data holds two zero bytes: 5 escaped bytes and the 9
  // of "with zero" make 14. Built from the bare literal, the string would end after 3 bytes, and a
  // host that cut the data at a zero would pass unnoticed.
  const std::string bytes("\x0a\x03\x08\x00\x00with zero", 14);
  jobject context = nullptr;
  ASSERT_TRUE(PrepareJavaHost(env, bytes, kReplayFingerprint, &context).ok());
  jclass resolver = env->FindClass("com/zentor/kx/core/services/CalibrationContentResolver");
  jmethodID read = env->GetStaticMethodID(resolver, "readDeviceProfile",
                                          "(Landroid/content/Context;)[B");
  for (int i = 0; i < 2; ++i) {  // every read gets the bytes
    auto array = static_cast<jbyteArray>(env->CallStaticObjectMethod(resolver, read, context));
    ASSERT_NE(array, nullptr);
    // The string is sized from the Java array first, since the region copy below writes straight
    // into its storage and does not grow it.
    std::string got(static_cast<size_t>(env->GetArrayLength(array)), '\0');
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(got.size()),
                            reinterpret_cast<jbyte*>(&got[0]));
    EXPECT_EQ(got, bytes);
  }
  jclass build = env->FindClass("android/os/Build");
  auto text = static_cast<jstring>(env->GetStaticObjectField(
      build, env->GetStaticFieldID(build, "FINGERPRINT", "Ljava/lang/String;")));
  // The characters are borrowed from the VM, so the comparison comes before the release.
  const char* chars = env->GetStringUTFChars(text, nullptr);
  EXPECT_STREQ(chars, kReplayFingerprint);
  env->ReleaseStringUTFChars(text, chars);
  // PROP_VALUE_MAX counts the terminating zero. The call returns the value's length, so a result
  // above 0 means the property is set and not empty.
  char value[PROP_VALUE_MAX] = {};
  EXPECT_GT(__system_property_get("ro.build.fingerprint", value), 0);
  EXPECT_STREQ(value, kReplayFingerprint);
}

// The default sequence is written as a recording and read back, so the device frame under test is
// the one the reader gives a recording. Two mountings are tried: a typical one patched in by hand,
// then the one that was written.
TEST(DeviceFrameTest, EurocRecordingGetsABackCameraDeviceFrame) {
  const std::string folder = TempFolder();
  ASSERT_TRUE(WriteEurocFolder(DefaultSequence(), folder, true).ok());
  util::StatusOr<Sequence> read = ReadSequence(folder);
  ASSERT_TRUE(read.ok()) << read.status();
  Sequence sequence = std::move(read).ValueOrDie();
  CameraToDevice to_device;
  {
    // With a recording's usual mounting (camera along the IMU's z, a quarter turn about it) and
    // the device frame the IMU's, as read, camera 1 is no turn about its axis against the device.
    Sequence recorded = sequence;
    // Starting from zero leaves the translation column zero; the next line fills in the rotation,
    // which takes x to y and y to -x and leaves z alone.
    Eigen::Matrix<double, 3, 4> T = Eigen::Matrix<double, 3, 4>::Zero();
    T.leftCols<3>() << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    for (Extrinsic& e : recorded.calibration.extrinsics) {
      // Both cameras get the same pose, because the conversion below depends on how camera 1 sits
      // against the device frame.
      if (e.frame_b == kFrameCamera0 || e.frame_b == kFrameCamera1) e.a_T_b = Rigid(T);
    }
    // The refusal comes first to show that the new device frame, and not some other property of
    // this calibration, is what makes the second Create succeed.
    EXPECT_FALSE(CameraToDevice::Create(recorded.calibration, &to_device).ok());
    ASSERT_TRUE(UseBackCameraDeviceFrame(&recorded).ok());
    EXPECT_TRUE(CameraToDevice::Create(recorded.calibration, &to_device).ok());
  }

  // Works on the sequence as read; the block above changed only its own copy.
  ASSERT_TRUE(UseBackCameraDeviceFrame(&sequence).ok());
  ASSERT_TRUE(CameraToDevice::Create(sequence.calibration, &to_device).ok());
  // The profile text carries the new frame.
  SequenceCalibration reparsed;
  // Parsing the text again, instead of looking at sequence.calibration, catches a frame that was
  // changed in memory but not written to the profile.
  ASSERT_TRUE(ParseDeviceProfileText(sequence.profile_text, "p", &reparsed).ok());
  Rigid device_T_camera, imu_T_device;
  ASSERT_TRUE(reparsed.Transformation(kFrameAndroid, kFrameCamera0, &device_T_camera));
  ASSERT_TRUE(reparsed.Transformation(kFrameImu, kFrameAndroid, &imu_T_device));
  // A back camera: looking along -z of the device, image x along device x, at the origin.
  EXPECT_LT((device_T_camera.R() * Eigen::Vector3d::UnitZ() - Eigen::Vector3d(0, 0, -1)).norm(), 1e-9);
  // Together with the check on z this fixes the whole rotation: x stays, z is reversed, so y is
  // reversed too, a half turn about x.
  EXPECT_LT((device_T_camera.R() * Eigen::Vector3d::UnitX() - Eigen::Vector3d::UnitX()).norm(), 1e-9);
  EXPECT_LT(device_T_camera.translation().norm(), 1e-9);
  // The stored samples are the IMU's turned into the device frame; the engine's copy is kept.
  ASSERT_EQ(sequence.imu_samples.size(), DefaultSequence().imu.size());
  // A stride of 97 spreads the checks over the whole recording without comparing each sample.
  for (size_t i = 0; i < sequence.imu_samples.size(); i += 97) {
    // Only the rotation is applied: turning a device-frame sample back by imu_T_device must give
    // the original reading. The tolerance covers the rounding of the two turns.
    EXPECT_LT((imu_T_device.R() * sequence.imu_samples[i].accel -
               DefaultSequence().imu[i].accel.measurement).norm(), 1e-9);
    EXPECT_LT((imu_T_device.R() * sequence.imu_samples[i].gyro -
               DefaultSequence().imu[i].gyro.measurement).norm(), 1e-9);
    // This comparison is exact, as nothing may have turned these samples. It also needs the
    // numbers to survive being written to the recording and read back without loss.
    EXPECT_EQ(sequence.imu[i].accel.measurement, DefaultSequence().imu[i].accel.measurement);
  }
}

// The input has nine parameters in the order its model name lists them. Conversion removes p1 and
// p2, at indices 6 and 7, so k3 moves from index 8 to index 6 and seven remain.
TEST(DeviceFrameTest, RadialTangentialLensBecomesTheRadialPolynomial) {
  Sequence sequence;
  CameraCalibration camera;
  camera.model_type = "ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3";
  camera.params = {450, 451, 320, 240, -0.28, 0.07, 0.0, 0.0, 0.01};
  sequence.calibration.cameras = {camera};
  // A leftover text shows that the call clears the report when nothing is lost, so a caller can
  // reuse the string.
  std::string dropped = "stale";
  UseRadialLens(&sequence, &dropped);
  EXPECT_EQ(dropped, "");
  EXPECT_EQ(sequence.calibration.cameras[0].model_type, "calibu_fu_fv_u0_v0_k1_k2_k3");
  EXPECT_EQ(sequence.calibration.cameras[0].params,
            (std::vector<double>{450, 451, 320, 240, -0.28, 0.07, 0.01}));
  // The profile counts its coefficients from zero: the model's k1, here -0.28, is written as k0.
  EXPECT_NE(sequence.profile_text.find("distortion_poly3 { k0: -0.28"), std::string::npos);
  // Index 6 is p1. A nonzero value there cannot be carried over, so the lens is still converted
  // but the loss is reported.
  camera.params[6] = 2e-4;
  // The first call replaced the stored camera with its converted form, so the nine-parameter one
  // is put back before the second call.
  sequence.calibration.cameras = {camera};
  UseRadialLens(&sequence, &dropped);
  EXPECT_NE(dropped.find("tangential distortion"), std::string::npos);
  EXPECT_EQ(sequence.calibration.cameras[0].params.size(), 7u);
}

// A round trip alone would pass if both directions shared the same mistake, so the camera pose is
// also checked against one composed by hand from the calibration.
TEST(CameraPoseTest, DevicePoseUndoesTheSessionsCameraPose) {
  const SequenceCalibration& calibration = DefaultSequence().calibration;
  CameraToDevice to_device;
  ASSERT_TRUE(CameraToDevice::Create(calibration, &to_device).ok());
  Rigid imu_T_camera;
  ASSERT_TRUE(calibration.Transformation(kFrameImu, kFrameCamera1, &imu_T_camera));
  RigidPose device;
  // A turn about a skew axis has no zero components, so a swapped order or a wrong sign shows up
  // in the result.
  device.q = Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(0.2, -1, 0.4).normalized()));
  device.t = Eigen::Vector3d(0.3, -1.2, 1.5);
  const RigidPose camera = to_device.CameraPose(device);
  const RigidPose back = to_device.DevicePose(camera);
  EXPECT_LT((back.t - device.t).norm(), 1e-12);
  // The angular distance treats q and -q as the same turn, which a comparison of the components
  // would not.
  EXPECT_LT(back.q.angularDistance(device.q), 1e-12);
  // The OpenGL camera looks along its -z: camera 1's optical axis, in the C API's y-up world.
  const RigidPose api_T_engine = CameraToDevice::EngineTApiWorld().Inverse();
  // The expected axis is built step by step: camera 1's z goes into the IMU frame by the
  // calibration, then into the engine's world by the pose's rotation.
  const Eigen::Vector3d axis_engine = device.q * (imu_T_camera.R() * Eigen::Vector3d::UnitZ());
  EXPECT_LT((camera.q * Eigen::Vector3d(0, 0, -1) - api_T_engine.q * axis_engine).norm(), 1e-9);
  // Engine z (up) is the C API's y.
  EXPECT_LT((api_T_engine.q * Eigen::Vector3d::UnitZ() - Eigen::Vector3d::UnitY()).norm(), 1e-12);
  // The lever arm from the IMU to the camera has to be turned by the pose before it is added. The
  // two worlds share an origin, so the check below applies a rotation only.
  const Eigen::Vector3d camera_position = device.t + device.q * imu_T_camera.translation();
  EXPECT_LT((camera.t - api_T_engine.q * camera_position).norm(), 1e-12);
}

// Writing subtracts the start time and reading leaves the times relative, so the test adds the
// start back before comparing.
TEST(OutputsTest, TumFilesRoundTrip) {
  StampedPoses poses;
  for (int i = 0; i < 50; ++i) {
    StampedPose p;
    // The extra 0 to 2 ns take the times off an even grid, so the last of the nine decimals
    // matters: pose 1 lies 33333334 ns after the start, which is 0.033333334 s.
    p.t_ns = 86400000000000LL + 33333333LL * i + (i % 3);
    // The third coordinate reaches only -4.9e-6 and so exercises values close to the precision of
    // the file.
    p.p = Eigen::Vector3d(std::sin(i * 0.3), 1.0 / (i + 3), -i * 1e-7);
    p.q = Eigen::Vector4d(0.1 * i, -0.2, 0.3, 1.0).normalized();
    poses.push_back(p);
  }
  // Times from the sequence's start, exactly; positions and quaternions to 1e-6.
  const int64_t start_ns = 86400000000000LL;
  const std::string path = TempFolder() + "/t.tum";
  ASSERT_TRUE(WriteTum(path, poses, start_ns, "two lines\nof comment").ok());
  std::string text;
  ASSERT_TRUE(ReadWholeFile(path, &text).ok());
  // A line break inside the comment must start a new "# " line, or the reader would take its
  // second half for a pose. The first pose is at the start time, so its stamp is zero.
  EXPECT_EQ(text.rfind("# two lines\n# of comment\n# t_s tx_m ty_m tz_m qx qy qz qw\n0.000000000 ", 0),
            0u)
      << text;
  StampedPoses back;
  ASSERT_TRUE(ReadTum(path, &back).ok());
  ASSERT_EQ(back.size(), poses.size());
  for (size_t i = 0; i < poses.size(); ++i) {
    EXPECT_EQ(back[i].t_ns + start_ns, poses[i].t_ns);
    // Rounding to six decimals is off by at most 5e-7; the bound leaves a little room for
    // floating-point error.
    EXPECT_LE((back[i].p - poses[i].p).cwiseAbs().maxCoeff(), 6e-7);
    EXPECT_LE((back[i].q - poses[i].q).cwiseAbs().maxCoeff(), 6e-7);
  }
  std::ofstream(path, std::ios::app) << "1.5 0 0 0 0 0 0\n";
  util::Status s = ReadTum(path, &back);
  EXPECT_EQ(s.error_message(), "t.tum:54: expected 8 fields, got 7");
}

// One summary object goes through the whole test and is changed step by step, so each block
// depends on the flags and lists left by the blocks before it.
TEST(OutputsTest, SummaryCarriesTheFiguresAndNoAccuracyWithoutTracking) {
  // A noisy estimate in a turned and shifted world.
  PoseVector truth, estimated;
  const Eigen::Matrix3d R = Eigen::AngleAxisd(1.1, Eigen::Vector3d(0.1, 0.3, 1).normalized()).toRotationMatrix();
  for (int i = 0; i < 200; ++i) {
    Pose p;
    p.p = Eigen::Vector3d(std::cos(i * 0.05), std::sin(i * 0.07), 0.2 * std::sin(i * 0.02));
    truth.push_back(p);
    // The estimate is the truth enlarged by 1.02, turned, shifted and given about a centimetre of
    // deterministic noise, which keeps the expected figures the same on each run.
    p.p = R * (1.02 * p.p) + Eigen::Vector3d(3, -1, 2) +
          0.01 * Eigen::Vector3d(std::sin(i * 1.3), std::cos(i * 2.1), std::sin(i * 0.7));
    p.q = Eigen::Quaterniond(R);
    estimated.push_back(p);
  }
  ReplaySummary summary;
  summary.ever_tracking = true;
  summary.has_ground_truth = true;
  // The count has no link to the poses built above; it only has to arrive in the text unchanged.
  summary.poses_outside_truth = 4;
  summary.trajectory = EvaluateTrajectory(estimated, truth);
  const std::string path = TempFolder() + "/summary.txt";
  ASSERT_TRUE(WriteTextFile(path, SummaryText(summary)).ok());
  std::map<std::string, std::string> values;
  // The same map is read into again below, where keys from earlier summaries are expected to be
  // gone, so reading has to replace the contents and not add to them.
  ASSERT_TRUE(ReadSummary(path, &values).ok());
  // The error is computed a second time from bare positions, as a reference for the figure in the
  // text.
  testing_odometry::PositionVector e, g;
  for (size_t i = 0; i < truth.size(); ++i) {
    e.push_back(estimated[i].p);
    g.push_back(truth[i].p);
  }
  EXPECT_NEAR(std::stod(values.at("ate_rmse_m")), testing_odometry::AbsoluteTrajectoryErrorSe3(e, g),
              5e-5);
  // The reported scale takes the estimate to the truth, so it is the inverse of the enlargement: 1
  // / 1.02 is about 0.980. The noise accounts for the wide tolerance.
  EXPECT_NEAR(std::stod(values.at("sim3_scale")), 1.0 / 1.02, 2e-3);
  EXPECT_EQ(values.at("poses_compared"), "200");
  EXPECT_EQ(values.at("poses_outside_truth"), "4");
  // The relative error's lengths are stated beside their figures.
  const double distance = std::stod(values.at("distance_m"));
  for (const char* fraction : {"10", "20", "50"}) {
    const std::string key = std::string("drift_") + fraction + "pct";
    // The length belonging to "10" is 10 / 100 of the distance travelled, and likewise for 20 and
    // 50.
    EXPECT_NEAR(std::stod(values.at(key + "_length_m")), std::stod(fraction) / 100 * distance,
                1e-3);
    EXPECT_GT(std::stod(values.at(key + "_percent")), 0.0);
  }
  const std::set<std::string> texts = {"status", "time_to_first_tracking_s", "reset_times_s",
                                       "tracking_loss_times_s", "anchor_drift_m", "world"};
  for (const auto& kv : values) {
    // These keys can hold words or lists, which std::stod would reject with an exception or read
    // only in part.
    if (texts.count(kv.first) != 0) continue;
    EXPECT_TRUE(std::isfinite(std::stod(kv.second))) << kv.first;
  }
  // Rounded to what the figures resolve: no 17-digit tails.
  for (const auto& kv : values) {
    if (texts.count(kv.first) != 0) continue;
    EXPECT_LE(kv.second.size(), 16u) << kv.first << ": " << kv.second;
  }

  // Over a path under half a metre the relative figures give their reason instead.
  PoseVector short_truth = truth, short_estimated = estimated;
  // Shrinking by 100 brings a path of roughly 12 m down to roughly 0.12 m, well under the limit
  // asserted below.
  for (size_t i = 0; i < truth.size(); ++i) {
    short_truth[i].p *= 0.01;
    // At exactly half size a scale of 2 could be computed without trouble; it is left out because
    // of the path's length and not because the fit fails.
    short_estimated[i].p = 0.5 * short_truth[i].p;
  }
  summary.trajectory = EvaluateTrajectory(short_estimated, short_truth);
  ASSERT_LT(summary.trajectory.distance, kMinRelativePathM);
  ASSERT_TRUE(WriteTextFile(path, SummaryText(summary)).ok());
  ASSERT_TRUE(ReadSummary(path, &values).ok());
  for (const char* key : {"sim3_scale", "ate_rmse_sim3_m", "drift_percent"}) {
    EXPECT_EQ(values.at(key).rfind("left out (true path 0.", 0), 0u) << key << ": " << values.at(key);
  }
  // The per-length figures vanish altogether, while the three keys above stay and carry the
  // reason.
  EXPECT_EQ(values.count("drift_10pct_percent"), 0u);
  // The error without scale remains meaningful on a short path, so it is still a number.
  EXPECT_TRUE(std::isfinite(std::stod(values.at("ate_rmse_m"))));

  // Resets and tracking runs, each with its own figures.
  summary.trajectory = EvaluateTrajectory(estimated, truth);
  summary.resets_known = true;
  summary.reset_times_s = {1.25, 3.5};
  summary.loss_times_s = {1.2, 3.45, 5.0};
  // Runs are numbered from 1 in the text, so r == 1 becomes run_2, starting at 1.000 s. It alone
  // gets the short path, which shows that each run decides for itself whether its relative figures
  // are given.
  for (int r = 0; r < 3; ++r) {
    TrackingRun run;
    run.start_s = r;
    run.end_s = r + 0.75;
    run.frames = 20;
    run.trajectory = r == 1 ? EvaluateTrajectory(short_estimated, short_truth)
                            : EvaluateTrajectory(estimated, truth);
    summary.runs.push_back(run);
  }
  // Set after the trajectory and runs are filled in: an interrupted replay still reports its
  // figures, under a different status.
  summary.interrupted = true;
  ASSERT_TRUE(WriteTextFile(path, SummaryText(summary)).ok());
  ASSERT_TRUE(ReadSummary(path, &values).ok());
  EXPECT_EQ(values.at("status"), "interrupted");
  EXPECT_EQ(values.at("resets"), "2");
  EXPECT_EQ(values.at("reset_times_s"), "1.250 3.500");
  EXPECT_EQ(values.at("tracking_losses"), "3");
  EXPECT_EQ(values.at("tracking_loss_times_s"), "1.200 3.450 5.000");
  EXPECT_EQ(values.at("odometry_runs"), "3");
  EXPECT_EQ(values.at("run_2_start_s"), "1.000");
  EXPECT_EQ(values.at("run_2_frames"), "20");
  EXPECT_EQ(values.at("run_2_sim3_scale").rfind("left out", 0), 0u);
  EXPECT_NEAR(std::stod(values.at("run_3_sim3_scale")), 1.0 / 1.02, 2e-3);
  // The lists and flags of the previous block are cleared so that the next summary differs by its
  // missing ground truth.
  summary.interrupted = false;
  summary.resets_known = false;
  summary.reset_times_s.clear();
  summary.loss_times_s.clear();
  summary.runs.clear();
  // The trajectory and the outside count are still filled in, so the flag alone must keep the
  // accuracy lines out.
  summary.has_ground_truth = false;
  ASSERT_TRUE(WriteTextFile(path, SummaryText(summary)).ok());
  ASSERT_TRUE(ReadSummary(path, &values).ok());
  for (const char* key : {"ate_rmse_m", "sim3_scale", "drift_percent", "poses_outside_truth"}) {
    EXPECT_EQ(values.count(key), 0u) << key;
  }
  // Never tracked: no accuracy line, truth or not.
  summary.has_ground_truth = true;
  // The flag has to win over a filled trajectory and present ground truth; the summary then says
  // why there are no figures.
  summary.ever_tracking = false;
  ASSERT_TRUE(WriteTextFile(path, SummaryText(summary)).ok());
  ASSERT_TRUE(ReadSummary(path, &values).ok());
  EXPECT_EQ(values.at("accuracy"), "never tracked");
  for (const char* key : {"ate_rmse_m", "sim3_scale", "ate_rmse_sim3_m", "drift_percent",
                          "distance_m", "poses_compared", "drift_10pct_percent"}) {
    EXPECT_EQ(values.count(key), 0u) << key;
  }
}

// Pixels are packed as three bytes each, row after row. The size stays 0 by 0 when decoding fails,
// which the tests' size checks then report.
struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  // The match is exact, so at least one pixel must carry the pure colour; the blended edges of a
  // smoothed line do not count.
  bool Has(PlotColour c) const {
    // Adding 2 to the index, instead of subtracting it from the unsigned size, keeps an empty
    // image from wrapping round to a huge bound.
    for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
      if (pixels[i] == c.r && pixels[i + 1] == c.g && pixels[i + 2] == c.b) return true;
    }
    return false;
  }
};

// Uses libpng's simplified interface in two steps: the first reads the header and gives the size,
// the second fills the caller's buffer.
Rgb DecodePng(const std::string& path) {
  Rgb rgb;
  png_image image{};
  // libpng checks this field and refuses the image unless it is set beforehand.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return rgb;
  // The format is chosen between the two steps: libpng converts to it whatever the file holds. The
  // buffer size on the next line depends on it, so it must be set first.
  image.format = PNG_FORMAT_RGB;
  rgb.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for tightly packed rows, which is what the colour search expects. The
  // dimensions are filled in only after this succeeds.
  if (!png_image_finish_read(&image, nullptr, rgb.pixels.data(), 0, nullptr)) return rgb;
  rgb.width = static_cast<int>(image.width);
  rgb.height = static_cast<int>(image.height);
  return rgb;
}

// Drawing fills font caches for the life of the process: freed before the leak check at exit.
class PlotFontCaches : public ::testing::Environment {
  // googletest owns the registered environment and runs this once the tests are over, so no later
  // drawing can fill the caches again.
  void TearDown() override { ReleasePlotFontCaches(); }
};
::testing::Environment* const kPlotFontCaches =
    ::testing::AddGlobalTestEnvironment(new PlotFontCaches);

// Colours stand in for the curves: a plot with truth must contain both, and one drawn without
// truth must lack the truth's colour everywhere, legend included.
TEST(OutputsTest, PlotDecodesWithBothCurves) {
  std::vector<double> t;
  PositionVector truth, estimated;
  for (int i = 0; i < 120; ++i) {
    t.push_back(i / 30.0);
    truth.push_back(Eigen::Vector3d(std::cos(i * 0.05), std::sin(i * 0.05), 1.4 + 0.1 * std::sin(i * 0.1)));
    // The constant offset of a few centimetres keeps one curve from being drawn exactly over the
    // other.
    estimated.push_back(truth.back() + Eigen::Vector3d(0.03, -0.02, 0.01));
  }
  const std::string folder = TempFolder();
  ASSERT_TRUE(DrawTrajectoryPng(folder + "/a.png", t, estimated, truth).ok());
  const Rgb both = DecodePng(folder + "/a.png");
  EXPECT_EQ(both.width, kPlotWidth);
  EXPECT_EQ(both.height, kPlotHeight);
  EXPECT_TRUE(both.Has(kEstimateColour));
  EXPECT_TRUE(both.Has(kTruthColour));
  ASSERT_TRUE(DrawTrajectoryPng(folder + "/b.png", t, estimated, {}).ok());
  const Rgb alone = DecodePng(folder + "/b.png");
  EXPECT_TRUE(alone.Has(kEstimateColour));
  EXPECT_FALSE(alone.Has(kTruthColour));
  EXPECT_FALSE(DrawTrajectoryPng("/nonexistent/c.png", t, estimated, truth).ok());
}

// Feeds a fixed clock and returns what was printed. The loop makes updates + 1 calls, the last
// exactly at total_s; updates must be above zero, as it is a divisor.
std::string RunProgress(bool terminal, int updates, double total_s) {
  char* text = nullptr;
  size_t size = 0;
  // The stream writes into a buffer it allocates itself. The pointer and size are valid after a
  // flush or close, and the caller then frees the buffer.
  FILE* out = open_memstream(&text, &size);
  {
    Progress progress(out, terminal, total_s);
    ProgressState state;
    for (int i = 0; i <= updates; ++i) {
      state.sequence_s = total_s * i / updates;
      state.frames = i;
      progress.Update(state, static_cast<int64_t>(i) * 50000000);  // 20 updates a second
    }
    progress.Finish();
  }
  // Closing comes after the inner block has destroyed the Progress, which holds the stream, and
  // before the text is read.
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(ProgressTest, PipedOneLinePerTenthOnTerminalOneLineRewritten) {
  const std::string piped = RunProgress(false, 1000, 4.0);
  std::istringstream lines(piped);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
  // One line at 0% and one at each further tenth up to 100% make 11, although there were 1001
  // updates.
  EXPECT_EQ(count, 11);
  EXPECT_NE(piped.find(" 50%"), std::string::npos);
  EXPECT_NE(piped.find("100%     4.0 / 4.0 s  frames 1000"), std::string::npos) << piped;

  const std::string terminal = RunProgress(true, 1000, 4.0);
  // Redraws go back to the start of the line with a carriage return, so the single newline is the
  // one written on finishing.
  EXPECT_EQ(std::count(terminal.begin(), terminal.end(), '\n'), 1);  // only the closing one
  EXPECT_EQ(terminal.back(), '\n');
  // Rationed to 5 redraws a second of wall time: 50 s of updates.
  const long redraws = std::count(terminal.begin(), terminal.end(), '\r');
  // The 1001 updates are 50 ms apart and span 50 s. One redraw per 200 ms gives 250 steps and the
  // first drawing, 251 in all; the bounds allow one either way.
  EXPECT_GE(redraws, 250);
  EXPECT_LE(redraws, 252);
  // This sequence erases from the cursor to the end of the line, so a shorter text leaves no tail
  // of a longer one.
  EXPECT_NE(terminal.find("\x1b[K"), std::string::npos);
}

// A reset as the application sees it: the camera stops tracking, then tracks again. Piped, each
// change once it has tracked is a line of its own; on a terminal it is drawn at once.
TEST(ProgressTest, TrackingChangesAreShownAtOnce) {
  for (const bool terminal : {false, true}) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    {
      Progress progress(out, terminal, 10.0);
      ProgressState state;
      for (int i = 0; i <= 100; ++i) {
        state.sequence_s = i * 0.1;
        state.frames = i;
        // State 1 is shown as paused and 0 as tracking. The camera is paused for updates 0 to 9,
        // tracks, pauses again for 42 to 44, and tracks from 45 on.
        state.tracking_state = i < 10 ? 1 : (i >= 42 && i < 45) ? 1 : 0;
        // The state object outlives the loop's steps, so the count stays at 1 for the later
        // updates.
        if (i == 42) state.resets = 1;
        // The clock moves by 1 ns per update, so the redraw limit alone would hide the changes;
        // only the change of state can bring them out.
        progress.Update(state, 1000000000LL + i);  // all within one redraw period
      }
      progress.Finish();
    }
    std::fclose(out);
    const std::string shown(text, size);
    std::free(text);
    SCOPED_TRACE(shown);
    // Update 42 is at 4.2 s and update 45 at 4.5 s: the lines must carry the moment of the change,
    // not that of some later redraw.
    EXPECT_NE(shown.find("4.2 / 10.0 s  frames 42  camera paused  resets 1"), std::string::npos);
    EXPECT_NE(shown.find("4.5 / 10.0 s  frames 45  camera tracking  resets 1"), std::string::npos);
    if (!terminal) {
      // 42% is not a whole tenth, so when piped this line can only come from the change of state.
      EXPECT_NE(shown.find(" 42%     4.2 / 10.0 s"), std::string::npos);
    }
  }
}

// Bad folders: the message, exit status 1 from the tool, and nothing left behind in-process.
class BadInputTest : public ::testing::Test {
 protected:
  // The built-in sequence with its frames linked, in a fresh folder.
  static std::string CopyOfDefault() {
    const std::string folder = TempFolder();
    const Sequence& s = DefaultSequence();
    mkdir((folder + "/cam0").c_str(), 0755);
    for (const Frame& f : s.frames) {
      const std::string name = f.path.substr(f.path.rfind('/') + 1);
      // Hard links avoid copying the images but need both folders on one filesystem. A linked
      // frame shares its contents with the default sequence, so a test must unlink it before
      // writing under that name.
      EXPECT_EQ(link(f.path.c_str(), (folder + "/cam0/" + name).c_str()), 0);
    }
    for (const char* name : {"imu.csv", "device_profile.proto", "groundtruth.csv"}) {
      std::string text;
      EXPECT_TRUE(ReadWholeFile(s.folder + "/" + name, &text).ok());
      // The text files are real copies, so the damage functions can rewrite them in place.
      EXPECT_TRUE(WriteTextFile(folder + "/" + name, text).ok());
    }
    return folder;
  }

  // The 1-based number of the first line of `folder/name` containing `needle`.
  static int LineOf(const std::string& folder, const std::string& name, const std::string& needle) {
    std::vector<TextLine> lines;
    EXPECT_TRUE(ReadTextLines(folder, name, false, &lines).ok());
    for (const TextLine& line : lines) {
      if (line.text.find(needle) != std::string::npos) return line.number;
    }
    // Returning 0 after the failure is harmless to ReplaceLine, which counts from 1 and then edits
    // nothing.
    ADD_FAILURE() << needle;
    return 0;
  }

  // Line `number` of `folder/name` rewritten by `edit`; returns "name:number".
  static std::string ReplaceLine(const std::string& folder, const std::string& name, int number,
                                 const std::function<std::string(const std::string&)>& edit) {
    std::string text, out;
    EXPECT_TRUE(ReadWholeFile(folder + "/" + name, &text).ok());
    std::istringstream in(text);
    std::string line;
    // Reading removes each newline and writing adds it back, so the other lines keep their
    // numbers; a last line without a newline gains one.
    for (int n = 1; std::getline(in, line); ++n) out += (n == number ? edit(line) : line) + "\n";
    EXPECT_TRUE(WriteTextFile(folder + "/" + name, out).ok());
    return name + ":" + std::to_string(number);
  }
};

// Each case damages a fresh copy, then runs it twice, in this process and through the tool. Both
// must give the same message and leave an earlier run's outputs untouched.
TEST_F(BadInputTest, OneLineExitOneNothingLeft) {
  struct Case {
    const char* name;
    // The returned text is compared with the start of the message only, so a case may stop where
    // the wording no longer matters to it.
    std::function<std::string(const std::string& folder)> damage;  // returns the message
  };
  std::vector<Case> cases = {
      {"empty folder",
       [](const std::string& folder) {
         system(("rm -rf " + folder + "/*").c_str());
         return folder + ": not a sequence folder (no device_profile.proto, imu.csv, cam0/); "
                         "expected a generated sequence (device_profile.proto, imu.csv, "
                         "cam0/<t_ns>.png, optionally groundtruth.csv) or a EuRoC/ASL recording "
                         "(the folder that holds mav0/";
       }},
      {"images only",
       [](const std::string& folder) {
         // The cam0 folder stays, so the message must list just the two files that are missing and
         // not the images.
         system(("rm -f " + folder + "/*.csv " + folder + "/*.proto").c_str());
         return folder + ": not a sequence folder (no device_profile.proto, imu.csv); expected";
       }},
      {"missing imu.csv",
       [](const std::string& folder) {
         unlink((folder + "/imu.csv").c_str());
         return folder + ": not a sequence folder (no imu.csv); expected";
       }},
      {"the mav0 folder of a recording",
       [](const std::string& folder) {
         // The recording goes into a subfolder; the loop below then passes its mav0 folder as the
         // input, since the damage function cannot change the path itself.
         EXPECT_TRUE(WriteEurocFolder(DefaultSequence(), folder + "/rec", true).ok());
         return folder + "/rec/mav0: this is the mav0 folder of a EuRoC/ASL recording; give the "
                         "folder that holds it: " + folder + "/rec";
       }},
      {"profile without camera 1",
       [](const std::string& folder) {
         // Works on a copy of the shared calibration. The camera's extrinsics are removed with it,
         // so that no transformation refers to a camera that is gone.
         SequenceCalibration c = DefaultSequence().calibration;
         c.cameras.erase(c.cameras.begin() + 1);
         auto& e = c.extrinsics;
         for (size_t i = 0; i < e.size();) {
           // Erasing moves the next element into position i, so the index advances only when
           // nothing was erased.
           if (e[i].frame_b == kFrameCamera1) e.erase(e.begin() + static_cast<long>(i)); else ++i;
         }
         EXPECT_TRUE(WriteTextFile(folder + "/device_profile.proto", DeviceProfileText(c)).ok());
         return std::string("device_profile.proto: no camera 1");
       }},
      {"nan in imu.csv",
       [](const std::string& folder) {
         // Everything up to the last comma is kept, so the row has the right number of fields and
         // only its last value is bad.
         return ReplaceLine(folder, "imu.csv", 7, [](const std::string& row) {
           return row.substr(0, row.rfind(',') + 1) + "nan";
         }) + ": not a finite number: 'nan'";
       }},
      {"zero noise in the profile",
       [](const std::string& folder) {
         // The line is looked up by its field name instead of a fixed number, so the case still
         // works if the profile's layout shifts.
         return ReplaceLine(folder, "device_profile.proto", LineOf(folder, "device_profile.proto",
                                                                   "gyro_noise_sigma"),
                            [](const std::string&) { return "gyro_noise_sigma: 0"; }) +
                ": field gyro_noise_sigma must be positive, got '0'";
       }},
      // Found by the reader's check of every frame, before the session starts.
      {"truncated frame",
       [](const std::string& folder) {
         const Frame& f = DefaultSequence().frames[40];
         const std::string name = f.path.substr(f.path.rfind('/') + 1);
         std::string bytes;
         EXPECT_TRUE(ReadWholeFile(f.path, &bytes).ok());
         const std::string path = folder + "/cam0/" + name;
         // The name is a hard link to the default sequence's frame. Removing it first makes the
         // write create a new file; writing through the link would cut the shared image for later
         // tests.
         unlink(path.c_str());
         EXPECT_TRUE(WriteTextFile(path, bytes.substr(0, bytes.size() / 2)).ok());
         return "cam0/" + name + ": truncated";
       }},
  };
  SessionReplayOptions options;
  options.fast = true;
  options.library = VELTRO_C_LIBRARY;
  options.schema_root = VELTRO_SOURCE_DIR;
  options.progress = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = CopyOfDefault();
    const std::string message = c.damage(folder);
    // Only the input moves to the subfolder; the expected message was already built from the
    // original path.
    if (std::string(c.name) == "the mav0 folder of a recording") folder += "/rec/mav0";
    const std::string output = TempFolder() + "/out";
    // An earlier run's outputs: a run that fails on its input leaves them as they were.
    mkdir(output.c_str(), 0755);
    const std::vector<std::string> earlier = {"summary.txt", "trajectory.tum", "runtime.log"};
    for (const std::string& name : earlier) {
      ASSERT_TRUE(WriteTextFile(output + "/" + name, "earlier run " + name + "\n").ok());
    }
    // Compares the full set of names as well as the contents, so a removed, an overwritten and an
    // added file are each noticed.
    const auto expect_earlier_set = [&] {
      std::set<std::string> names;
      DIR* d = opendir(output.c_str());
      while (dirent* e = readdir(d)) {
        // Skips "." and "..", and with them any other name that starts with a dot.
        if (e->d_name[0] != '.') names.insert(e->d_name);
      }
      closedir(d);
      EXPECT_EQ(names, std::set<std::string>(earlier.begin(), earlier.end()));
      for (const std::string& name : earlier) {
        std::string text;
        EXPECT_TRUE(ReadWholeFile(output + "/" + name, &text).ok());
        EXPECT_EQ(text, "earlier run " + name + "\n");
      }
    };
    // Both counts are taken after the case's files are set up and just before the run, so a
    // difference can be put down to the refused replay.
    const int tasks = ThreadCount();
    const int files = OpenFileCount();
    options.folder = folder;
    options.output = output;
    ReplaySummary summary;
    const util::Status s = RunSessionReplay(options, &summary);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error_message().substr(0, message.size()), message);
    EXPECT_EQ(ThreadCount(), tasks);
    EXPECT_EQ(OpenFileCount(), files);
    expect_earlier_set();

    // The error text is stored beside the output folder, since a file inside it would upset the
    // check of the folder's contents.
    const std::string err = output + ".err";
    // The return value is a wait status and not the exit code, so it has to be shown to be a
    // normal exit before the code is taken out of it.
    const int status = std::system((std::string(VELTRO_SESSION_REPLAY) + " " + folder +
                                    " --fast --output " + output + " >/dev/null 2>" + err).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string text;
    ASSERT_TRUE(ReadWholeFile(err, &text).ok());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // The prefix "session_replay: " is 16 characters long, hence the added length.
    EXPECT_EQ(text.substr(0, message.size() + 16), "session_replay: " + message);
    // A status printed whole would include its error space; the user is to see the message alone.
    EXPECT_EQ(text.find("generic::"), std::string::npos) << text;
    expect_earlier_set();
  }
}

// The runtime's fatal CHECK ends the process: with its output in runtime.log, its message is still
// the last line where the tool was started.
TEST(FatalMessageTest, LastLineOnTheToolsStream) {
  // In this style the child starts the test program afresh and runs up to the death statement,
  // instead of continuing from a fork of a process whose other threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string output = TempFolder();  // the child's own
  EXPECT_EXIT(
      {
        static CApi api;  // only the creation is reached, and it fails as a runtime CHECK does
        api.KxSession_createImplementation = [](JNIEnv*, jobject, jobject, const char*,
                                                KxSession**) -> KxStatus {
          // The line must reach runtime.log and stay off the error stream; the anchored pattern at
          // the end fails if it leaks.
          LOG(INFO) << "an ordinary line, for the log only";
          // A failed CHECK logs its message and aborts, which gives the SIGABRT expected below.
          // The return after it only satisfies the function's type.
          CHECK_EQ(1, 2) << "the runtime gives up";
          return KX_SUCCESS;
        };
        SessionReplayOptions options;
        options.folder = VELTRO_DEFAULT_SEQUENCE;
        options.output = output;
        options.schema_root = VELTRO_SOURCE_DIR;
        options.api = &api;
        options.start_application = [](JNIEnv*, jobject, jobject* loader) {
          *loader = nullptr;
          // Reporting success with a null loader lets the replay go on to creating the session
          // without a real application.
          return util::OkStatus();
        };
        options.progress = nullptr;
        options.runtime_log = output + "/runtime.log";
        options.fatal = fdopen(dup(2), "w");
        ReplaySummary summary;
        RunSessionReplay(options, &summary);
      },
      ::testing::KilledBySignal(SIGABRT),
      // Nothing else: the ordinary line went to the log only.
      "^fatal: session_replay_test\\.cc:[0-9]+ Check failed: 1 == 2 .*the runtime gives up\n$");
}

}  // namespace
}  // namespace replay
