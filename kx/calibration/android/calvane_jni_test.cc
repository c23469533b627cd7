#include "kx/calibration/android/calvane_jni.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "android_stand_in/properties.h"
#include "base/device_profile_proto/proto/device_profile.pb.h"
#include "testing/embedded_jvm.h"

namespace {

// These are the numbers of Android's log priorities INFO and ERROR.
constexpr int kInfo = 4;
constexpr int kError = 6;

// This process runs as an emulator; profiles asked for by fingerprint may be of other devices.
const bool kRunningDevice = [] {
  // Runs during static initialization, so the property is in place before the first test; the
  // returned bool exists only to give the lambda a variable to initialize.
  android_stand_in::SetSystemProperty("ro.build.fingerprint",
                                      "generic/sdk/generic_x86:8.1.0/X/1:userdebug/test-keys");
  return true;
}();

// mkdtemp writes the final name over the X characters, so the pattern must be a writable array and
// not a string literal. EXPECT is used because ASSERT needs a function that returns void.
std::string TempDir() {
  char pattern[] = "/tmp/calvane_XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  return pattern;
}

// The array must not be null, which the tests assert before they call this. The region call copies
// the bytes out, so nothing has to be released.
std::string BytesOf(JNIEnv* env, jbyteArray array) {
  const jsize n = env->GetArrayLength(array);
  std::string bytes(n, '\0');
  env->GetByteArrayRegion(array, 0, n, reinterpret_cast<jbyte*>(&bytes[0]));
  return bytes;
}

// The receiver can be null because the entry does not use it.
jbyteArray Call(JNIEnv* env, jstring directory, jstring fingerprint) {
  return Java_com_zentor_kx_core_services_JNINative_getDeviceProfile(env, nullptr, directory,
                                                                     fingerprint);
}

// An XML calibration with one camera of the given type and parameters, IMU 100 and imu_T_0.
std::string Rig(const std::string& type, const std::string& params) {
  // The parameters are pasted between the square brackets, so callers pass them separated by
  // semicolons, as in "500; 500; 320; 240". The last number in each row of A_T_B is the
  // translation, here (0.1, 0.2, 0.3).
  return "<rig><device_id>test</device_id><camera><camera_model index=\"0\" type=\"" + type +
         "\"><width>640</width><height>480</height><params>[" + params +
         "]</params></camera_model></camera>"
         "<intrinsic_imu_calibration imu_id=\"100\" type=\"linear\">"
         "<gyro_noise_sigma>0.001</gyro_noise_sigma><gyro_bias_sigma>0.0001</gyro_bias_sigma>"
         "<accel_noise_sigma>0.01</accel_noise_sigma><accel_bias_sigma>0.001</accel_bias_sigma>"
         "<b_w_b_a>[0; 0; 0; 0; 0; 0]</b_w_b_a>"
         "<intrinsics>[1; 1; 1; 0; 0; 0; 1; 1; 1; 0; 0; 0; 0; 0; 0; 1]</intrinsics>"
         "</intrinsic_imu_calibration>"
         "<extrinsic_calibration frame_A_id=\"100\" frame_B_id=\"0\">"
         "<A_T_B>[1, 0, 0, 0.1; 0, 1, 0, 0.2; 0, 0, 1, 0.3;]</A_T_B></extrinsic_calibration></rig>";
}

class CalvaneJniTest : public ::testing::Test {
 public:
  void SetUp() override {
    env_ = testing_jvm::Env();
    dir_ = TempDir();
  }
  void TearDown() override {
    // Without this, the CAD path set by one test would still be in force in the next, where the
    // directory it points into is already gone.
    android_stand_in::ClearSystemProperty("persist.config.calibration_cad");
    std::system(("rm -rf " + dir_).c_str());
  }

  JNIEnv* env_ = nullptr;
  std::string dir_;
};

TEST_F(CalvaneJniTest, NullStringsReadAsEmpty) {
  android_stand_in::ScopedLogCapture capture;
  jbyteArray result = Call(env_, nullptr, nullptr);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(env_->ExceptionCheck());
  EXPECT_FALSE(capture.Contains(kError, ""));
  EXPECT_TRUE(capture.Contains(kInfo, "\tCAD: \n"));
  EXPECT_TRUE(capture.Contains(kInfo, "\tDevice type: kEmulator"));
  // No profile and no files: the emulator's built-in calibration.
  brenvik::DeviceProfileProto profile;
  // A successful parse says little about the content, so the cameras and the IMU are checked as
  // well.
  ASSERT_TRUE(profile.ParseFromString(BytesOf(env_, result)));
  EXPECT_EQ(profile.cameras_size(), 4);
  EXPECT_EQ(profile.imus().count(100), 1u);
}

TEST_F(CalvaneJniTest, UnconvertibleCalibrationGivesAnEmptyArray) {
  const std::string cad = dir_ + "/cad.xml";
  std::ofstream(cad) << Rig("pinhole_fu_fv_u0_v0", "500; 500; 320; 240");
  // Must come before the call, which reads its configuration from the properties first.
  android_stand_in::SetSystemProperty("persist.config.calibration_cad", cad);
  android_stand_in::ScopedLogCapture capture;
  jbyteArray result = Call(env_, env_->NewStringUTF(dir_.c_str()),
                           env_->NewStringUTF("vendor/prodx/devy:8.1.0/BUILD/42:user/keys"));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(env_->GetArrayLength(result), 0);
  // This message comes from the conversion step, so the provider had accepted the pinhole rig and
  // the failure lies after it. The directory holds no profile for the fingerprint, which is why
  // the CAD path from the property stays.
  EXPECT_TRUE(capture.Contains(kError, "Could not convert calibration from properties into device profile."));
  EXPECT_TRUE(capture.Contains(kInfo, "\tCAD: " + cad + "\n"));
}

TEST_F(CalvaneJniTest, FoundProfileIsTheCadSourceOfTheFingerprintsDevice) {
  // The file name is made from the fingerprint: the part "model1001/devy" of
  // "vendora/model1001/devy:8.1.0/..." appears with its slash spelled out as "_slash_".
  const std::string path = dir_ + "/device_profile_model1001_slash_devy.proto";
  // A profile that says more than a built-in calibration could: camera index 7.
  std::ofstream(path) << "cameras { key: 0 value { width: 640 height: 480 "
                         "focal_length { x: 500 y: 500 } principal_point { x: 320 y: 240 } "
                         "distortion_fov { w: 0.9 } } }\n"
                         "camera_indexes { key: 0 value: 7 }\n"
                         "imus { key: 100 value { gyro_noise_sigma: 0.001 } }\n"
                         "extrinsic_calibrations { frame_a_id: IMU_0 "
                         "frame_b_id: CAMERA_ID_MOTION_TRACKING_PRIMARY "
                         "a_t_b { p { x: 0.1 y: 0 z: 0 } q { w: 1 x: 0 y: 0 z: 0 } } }\n";
  android_stand_in::ScopedLogCapture capture;
  jbyteArray result = Call(env_, env_->NewStringUTF(dir_.c_str()),
                           env_->NewStringUTF("vendora/model1001/devy:8.1.0/BUILD/42:user/keys"));
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(capture.Contains(kInfo, "\tCAD: " + path + "\n"));
  // The process's own fingerprint gives kEmulator, so this type can only have come from the
  // fingerprint argument.
  EXPECT_TRUE(capture.Contains(kInfo, "\tDevice type: kPhoneA1001"));
  brenvik::DeviceProfileProto profile;
  ASSERT_TRUE(profile.ParseFromString(BytesOf(env_, result)));
  // Asserted first because at() on a protobuf map aborts the process when the key is missing.
  ASSERT_EQ(profile.camera_indexes().count(0), 1u);
  EXPECT_EQ(profile.camera_indexes().at(0), 7);
}

TEST_F(CalvaneJniTest, UnparsableProfileKeepsThePropertySources) {
  // The brace is left open so that the text does not parse. The name holds just the device part,
  // "devy", and the expected error shows that the lookup tries this shorter form too.
  std::ofstream(dir_ + "/device_profile_devy.proto") << "cameras {";
  android_stand_in::ScopedLogCapture capture;
  jbyteArray result = Call(env_, env_->NewStringUTF(dir_.c_str()),
                           env_->NewStringUTF("vendora/model1001/devy:8.1.0/BUILD/42:user/keys"));
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(capture.Contains(kError, "Could not parse device profile at " + dir_ + "/device_profile_devy.proto"));
  EXPECT_TRUE(capture.Contains(kInfo, "\tCAD: \n"));
  EXPECT_TRUE(capture.Contains(kInfo, "\tDevice type: kEmulator"));
  EXPECT_GT(env_->GetArrayLength(result), 0);
}

// The VM cannot allocate the array: null comes back, nothing is written, nothing aborts.
jbyteArray NoArray(JNIEnv*, jsize) { return nullptr; }

TEST_F(CalvaneJniTest, NullByteArrayIsReturnedAtOnce) {
  // Copies the real function table and swaps one entry, so the fake environment differs from the
  // VM's only in NewByteArray. Both locals must outlive the call, since the environment points at
  // the table.
  JNINativeInterface_ table = *env_->functions;
  table.NewByteArray = &NoArray;
  JNIEnv fake;
  fake.functions = &table;
  EXPECT_EQ(Call(&fake, nullptr, nullptr), nullptr);
}

TEST(CalibrationContentResolverTest, ScriptedReads) {
  JNIEnv* env = testing_jvm::Env();
  jclass resolver = env->FindClass("com/zentor/kx/core/services/CalibrationContentResolver");
  jclass context_class = env->FindClass("android/content/Context");
  ASSERT_NE(resolver, nullptr);
  ASSERT_NE(context_class, nullptr);
  jobject context = env->NewObject(context_class, env->GetMethodID(context_class, "<init>", "()V"));
  jmethodID read = env->GetStaticMethodID(resolver, "readDeviceProfile",
                                          "(Landroid/content/Context;)[B");
  jmethodID script_bytes = env->GetStaticMethodID(resolver, "scriptBytes", "([B)V");
  jmethodID script_throw = env->GetStaticMethodID(resolver, "scriptThrow", "()V");
  jmethodID reset = env->GetStaticMethodID(resolver, "reset", "()V");
  ASSERT_TRUE(read && script_bytes && script_throw && reset);

  jbyteArray scripted = env->NewByteArray(3);
  const jbyte bytes[] = {1, 2, 3};
  env->SetByteArrayRegion(scripted, 0, 3, bytes);
  env->CallStaticVoidMethod(resolver, script_bytes, scripted);
  auto result = static_cast<jbyteArray>(env->CallStaticObjectMethod(resolver, read, context));
  ASSERT_NE(result, nullptr);
  // None of the bytes is zero, so the string built from the literal keeps all three.
  EXPECT_EQ(BytesOf(env, result), std::string("\x01\x02\x03"));

  env->CallStaticVoidMethod(resolver, reset);
  EXPECT_EQ(env->CallStaticObjectMethod(resolver, read, context), nullptr);
  // Both a reset class and a throwing one give null; the pending exception is what tells them
  // apart.
  EXPECT_FALSE(env->ExceptionCheck());

  env->CallStaticVoidMethod(resolver, script_throw);
  EXPECT_EQ(env->CallStaticObjectMethod(resolver, read, context), nullptr);
  EXPECT_TRUE(env->ExceptionCheck());
  // Most JNI functions may not be called while an exception is pending, so it is cleared before
  // the reset.
  env->ExceptionClear();
  env->CallStaticVoidMethod(resolver, reset);
}

}  // namespace
