// Session creation on the embedded Java VM, with the scriptable engine in place of the perception
// graph: the device profile's road, its failures, analytics and the threads a session leaves.

#include "kx/core/session_creation.h"

#include <dirent.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "android_stand_in/camera_device.h"
#include "android_stand_in/egl.h"
#include "android_stand_in/log_capture.h"
#include "android_stand_in/sensor_device.h"
#include "base/device_profile_proto/proto/device_profile.pb.h"
#include "camera/NdkCameraMetadata.h"
#include "gtest/gtest.h"
#include "kx/core/kx_c_api.h"
#include "kx/core/testing/session_harness.h"
#include "kx/perception/testing/fake_motion_tracking.h"
#include "perception/calibration/calibration_proto_io/device_profile_conversion.h"
#include "surface_jni/vok/port/jni_port.h"
#include "surface_jni/vok/testing/external_surface_testing.h"
#include "testing/embedded_jvm.h"
#include "testing/feed_clock.h"
#include "testing/feeder/feeder.h"
#include "testing/sequence/sequence_profile.h"

namespace kx {
namespace core {
namespace {

using logs::proto::vr::veltro::VeltroLog;
using Transformation = geometry_toolbox::TypedTransformation<double>;

constexpr char kResolver[] = "com/zentor/kx/core/services/CalibrationContentResolver";
constexpr char kClient[] = "com/zentor/kx/core/services/AnalyticsClient";
constexpr char kFailed[] = "Failed to create calibration provider";

// Reads one comm file per thread id. A thread can end between readdir and fopen, so a file that
// does not open is skipped. fgets keeps the trailing newline, which is why the tests look for
// names such as "keypoint.lift\n". The list is sorted because ThreadsSince needs sorted input.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    FILE* f = fopen((std::string("/proc/self/task/") + entry->d_name + "/comm").c_str(), "r");
    char buffer[64] = {};
    if (f != nullptr && fgets(buffer, sizeof(buffer), f) != nullptr) names.push_back(buffer);
    if (f != nullptr) fclose(f);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The threads named now that were not in `before` (names repeat).
std::vector<std::string> ThreadsSince(const std::vector<std::string>& before) {
  // set_difference works on sorted ranges and respects repeats: three threads of one name now
  // against one before gives that name twice.
  std::vector<std::string> now = ThreadNames(), added;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  return added;
}

// Counts directory entries that do not start with a dot, which leaves out "." and ".." and keeps
// one entry per thread.
int ThreadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// Takes the captured log and keeps the entries of priority 6, Android's error level. A trailing
// newline and whatever stands before the first space are cut, so "prefix Could not parse camera id
// 1\n" becomes "Could not parse camera id 1". The tests count on a call consuming the entries: a
// second call gives only what was logged since.
std::vector<std::string> ErrorLines() {
  std::vector<std::string> lines;
  for (const auto& e : android_stand_in::TakeLogEntries()) {
    if (e.priority != 6) continue;
    std::string text = e.text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t space = text.find(' ');
    lines.push_back(space == std::string::npos ? text : text.substr(space + 1));
  }
  return lines;
}

// The harness's cameras and device frame with an IMU, as a device would describe them.
brenvik::QuarloCalibrationConfig<double> DeviceCalibration() {
  // The added IMU has id 100, the same number the extrinsics use for its frame. The failure cases
  // below remove one or the other.
  brenvik::QuarloCalibrationConfig<double> config = testing::HarnessCalibration({});
  config.id_to_imu.emplace(100, imu_toolbox::LinearImuModel());
  return config;
}

// The edit runs on the finished proto, after the conversion, so a test can produce profiles that
// the conversion from a valid config would not give. An empty edit is skipped.
std::string ProfileBytes(const brenvik::QuarloCalibrationConfig<double>& config,
                         const std::function<void(brenvik::DeviceProfileProto*)>& edit = {}) {
  brenvik::DeviceProfileProto profile;
  EXPECT_TRUE(calibration::BuildDeviceProfileProtoFromCalibrationConfig<double>(config, &profile));
  if (edit) edit(&profile);
  return profile.SerializeAsString();
}

// Holds the VM environment, the scripted Java classes and the fake engine's factory for one test.
// The Java objects are JNI local references, so they may be used only on the thread that built the
// fixture.
class SessionCreationTest : public ::testing::Test {
 protected:
  // gtest runs this before the first fixture object is built, and so before the constructor asks
  // for the VM. Options added after the VM has started would have no effect.
  static void SetUpTestSuite() {
    // A fixed set of VM threads, so that the process's thread count shows what a session leaves.
    testing_jvm::AddVmOption("-XX:-UseDynamicNumberOfCompilerThreads");
    testing_jvm::AddVmOption("-XX:-UseDynamicNumberOfGCThreads");
  }

  // Leaves a state in which Create succeeds: a clean client, a valid profile in the resolver, a
  // context, a class loader and the registered application state. A test then spoils just the part
  // it is about.
  SessionCreationTest() : env(testing_jvm::Env()) {
    resolver_class = env->FindClass(kResolver);
    client_class = env->FindClass(kClient);
    CallStatic(client_class, "reset", "()V");
    ScriptBytes(ProfileBytes(DeviceCalibration()));
    context = New("android/content/Context", "()V");
    jclass loader_class = env->FindClass("java/lang/ClassLoader");
    jobject system_loader = env->CallStaticObjectMethod(
        loader_class,
        env->GetStaticMethodID(loader_class, "getSystemClassLoader", "()Ljava/lang/ClassLoader;"));
    loader = New("dalvik/system/PathClassLoader", "(Ljava/lang/String;Ljava/lang/ClassLoader;)V",
                 env->NewStringUTF("."), system_loader);
    // What the application's library loader does before any session.
    vok::jni::SetApplicationState(env, nullptr, context);
  }
  // The scripts live in static Java state, which outlasts the fixture because the VM does; without
  // the resets one test's script would reach the next.
  ~SessionCreationTest() override {
    CallStatic(resolver_class, "reset", "()V");
    CallStatic(client_class, "reset", "()V");
  }

  // The variable arguments carry no types, so they must match the JNI signature exactly in number
  // and kind. The result is a local reference, and an exception thrown by the constructor fails
  // the test.
  jobject New(const char* class_name, const char* signature, ...) {
    jclass c = env->FindClass(class_name);
    va_list args;
    va_start(args, signature);
    jobject object = env->NewObjectV(c, env->GetMethodID(c, "<init>", signature), args);
    va_end(args);
    EXPECT_FALSE(env->ExceptionCheck());
    return object;
  }
  // For static methods that return void. The assertion ends only this helper, so the calling test
  // goes on after a Java exception.
  void CallStatic(jclass c, const char* name, const char* signature, ...) {
    va_list args;
    va_start(args, signature);
    env->CallStaticVoidMethodV(c, env->GetStaticMethodID(c, name, signature), args);
    va_end(args);
    ASSERT_FALSE(env->ExceptionCheck());
  }
  // The profile is passed as a byte array and not as a Java string, since serialized protos hold
  // zero bytes and sequences that are not text.
  void ScriptBytes(const std::string& bytes) {
    jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<const jbyte*>(bytes.data()));
    CallStatic(resolver_class, "scriptBytes", "([B)V", array);
  }
  // Sets a static flag on the Java class, so it has to be called before the session creates its
  // client.
  void SetClientThrows(bool throws) {
    env->SetStaticBooleanField(client_class,
                               env->GetStaticFieldID(client_class, "throwInConstructor", "Z"),
                               throws);
  }
  // The messages the Java client received, parsed.
  std::vector<VeltroLog> Received() {
    // received() returns an array of byte arrays, one serialized message in each.
    auto array = static_cast<jobjectArray>(env->CallStaticObjectMethod(
        client_class, env->GetStaticMethodID(client_class, "received", "()[[B")));
    std::vector<VeltroLog> messages;
    for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
      auto bytes = static_cast<jbyteArray>(env->GetObjectArrayElement(array, i));
      // The string is given its full length first, because GetByteArrayRegion writes straight into
      // its storage.
      std::string data(env->GetArrayLength(bytes), '\0');
      env->GetByteArrayRegion(bytes, 0, static_cast<jsize>(data.size()),
                              reinterpret_cast<jbyte*>(&data[0]));
      messages.emplace_back();
      EXPECT_TRUE(messages.back().ParseFromString(data));
      // A test may call this in a loop without returning to Java, so local references would pile
      // up if they were not released here.
      env->DeleteLocalRef(bytes);
    }
    env->DeleteLocalRef(array);
    return messages;
  }

  // The built-in sequence's profile for the resolver; the stand-in camera and sensors, and the
  // Java surface manager, ready for it.
  void PrepareBuiltInSequence(replay::Sequence* sequence) {
    // The assertions leave only this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // the test as well.
    util::StatusOr<replay::Sequence> read = replay::ReadSequence(VELTRO_DEFAULT_SEQUENCE);
    ASSERT_TRUE(read.ok()) << read.status();
    *sequence = std::move(read).ValueOrDie();
    brenvik::DeviceProfileProto profile;
    ASSERT_TRUE(replay::DeviceProfileOf(*sequence, &profile).ok());
    // Replaces the default profile the constructor scripted, so that calibration and replayed
    // frames describe the same device.
    ScriptBytes(profile.SerializeAsString());
    ASSERT_NE(vok::testing::PrepareExternalSurfaces(env), nullptr);
    android_stand_in::ResetCameraDevice();
    android_stand_in::ResetSensorDevice();
    replay::ConfigureStandInDevice(*sequence);
  }

  // Creates a session with the fixture's factory, hence with the fake engine. The loader and the
  // version can be null, which some tests use on purpose.
  KxStatus Create(jobject class_loader, KxSession** out, const char* sdk_version = "1.2") {
    return CreateSession(env, context, class_loader, sdk_version, factory, out);
  }

  JNIEnv* env;
  jclass resolver_class, client_class;
  jobject context, loader;
  // The id the session passed to the factory, copied so that a test can check it after creation.
  engine_data::DatasetId dataset_id;
  // Not owned: the factory gives the engine away as a unique_ptr, so this pointer must not be used
  // once the session is destroyed. It stays null until the factory runs, which is how the failure
  // tests see that creation stopped earlier.
  perception::testing::FakeMotionTracking* engine = nullptr;
  // Captures the fixture, so a session must not call it after the fixture is gone. The log
  // callback is only checked for presence; the fake does not receive it.
  MotionTrackingFactory factory = [this](const CalibrationProviderPtr& provider,
                                         const engine_data::DatasetId& id,
                                         std::function<void(VeltroLog)> log) {
    EXPECT_TRUE(provider != nullptr);
    EXPECT_TRUE(log != nullptr);
    dataset_id = id;
    auto fake = std::make_unique<perception::testing::FakeMotionTracking>();
    // The raw pointer is taken before the return, which moves ownership out of the local variable.
    engine = fake.get();
    return fake;
  };
};

// Runs a table of broken inputs through one fixture. A failed creation has to return
// KX_ERROR_FATAL, log the expected last lines, leave the output pointer and the Java exception
// state untouched, and start neither an engine nor a lasting thread.
TEST_F(SessionCreationTest, FailuresLogTheirLinesReturnAndLeaveNothing) {
  auto turned_camera = DeviceCalibration();
  // A quarter turn about x: the camera looks along the device's y.
  turned_camera.a_T_b_map[100][1] =
      Transformation(Eigen::Vector4d(std::sqrt(0.5), 0, 0, std::sqrt(0.5)), Eigen::Vector3d::Zero());
  // The first is filled in by its case's script; the second stays null, so that case also takes
  // the lookup without a loader.
  jobject refusing = nullptr, no_loader = nullptr;
  auto no_device_frame = DeviceCalibration();
  // Removes frame 40 as seen from 100, while the cameras' entries stay. The failure is then about
  // the missing device frame and nothing earlier.
  no_device_frame.a_T_b_map[100].erase(40);
  struct Case {
    const char* what;
    std::function<void()> script;
    // A pointer to the variable and not the reference itself: the table is built before the script
    // that creates the refusing loader has run, so a copy taken here would be null.
    jobject* class_loader;
    std::vector<std::string> last_lines;  // the log ends with these
  };
  const std::vector<Case> cases = {
      {"resolver refused",
       [&] {
         // The array holds the one class name this loader is to refuse.
         jstring name = env->NewStringUTF(kResolver);
         jobjectArray names = env->NewObjectArray(1, env->FindClass("java/lang/String"), name);
         refusing = New("dalvik/system/RefusingClassLoader", "([Ljava/lang/String;)V", names);
       },
       &refusing,
       {"Could not find CalibrationContentResolver.", kFailed}},
      {"read throws",
       [&] { CallStatic(resolver_class, "scriptThrow", "()V"); },
       &loader,
       {"Calling readDeviceProfile failed.", kFailed}},
      {"read gives null",
       [&] { CallStatic(resolver_class, "reset", "()V"); },
       &no_loader,
       {"Calling readDeviceProfile failed.", kFailed}},
      {"bad bytes", [&] { ScriptBytes("\xff\xff\xff"); }, &loader,
       {"DeviceProfile proto parse failed.", kFailed}},
      {"unconvertible",
       [&] {
         // These bytes parse, but converting them to a calibration fails. The converter logs its
         // own line, so only the closing line is listed here and the first one is checked
         // separately in the loop below.
         ScriptBytes(ProfileBytes(DeviceCalibration(), [](brenvik::DeviceProfileProto* p) {
           auto& camera = (*p->mutable_cameras())[1];
           camera.set_rolling_shutter_readout_time_nanoseconds(1000);
           camera.set_rolling_shutter_direction(brenvik::CameraModelProto::POS_X_READOUT);
         }));
       },
       &loader,
       {kFailed}},
      {"no camera 0",
       [&] {
         // The extrinsics that mention camera 0 go with it. Left in, they would name a camera
         // without a model, and creation could stop for that reason instead.
         ScriptBytes(ProfileBytes(DeviceCalibration(), [](brenvik::DeviceProfileProto* p) {
           p->mutable_cameras()->erase(0);
           auto* extrinsics = p->mutable_extrinsic_calibrations();
           // Goes from the end because a deletion shifts the later entries down. Going upwards,
           // with matches at 2 and 3, deleting 2 would move the other match to 2 while the loop
           // went on to 3, and it would be missed.
           for (int i = extrinsics->size() - 1; i >= 0; --i) {
             if (extrinsics->Get(i).frame_a_id() == 0 || extrinsics->Get(i).frame_b_id() == 0) {
               extrinsics->DeleteSubrange(i, 1);
             }
           }
         }));
       },
       &loader,
       {"Device profile has no camera model 0.", kFailed}},
      {"camera 1 without focal lengths",
       [&] {
         // Only the x focal length is zeroed; one unusable component is enough to have the camera
         // refused.
         ScriptBytes(ProfileBytes(DeviceCalibration(), [](brenvik::DeviceProfileProto* p) {
           (*p->mutable_cameras())[1].mutable_focal_length()->set_x(0.0);
         }));
       },
       &loader,
       {"Could not parse camera id 1", kFailed}},
      {"IMU only named by extrinsics",
       [&] {
         // The extrinsics still mention 100, so the mismatch between the two lists is reported,
         // unlike the next case where both are empty.
         ScriptBytes(ProfileBytes(DeviceCalibration(), [](brenvik::DeviceProfileProto* p) {
           p->mutable_imus()->clear();
         }));
       },
       &loader,
       {"No IMU of type 100 though appears in extrinsics", kFailed}},
      {"no IMU, no extrinsics",
       [&] {
         // With the extrinsics gone too there is no mismatch to report, and the plain absence of
         // the IMU comes up. It is reported ahead of the missing extrinsics, which fixes the order
         // of those two checks.
         ScriptBytes(ProfileBytes(DeviceCalibration(), [](brenvik::DeviceProfileProto* p) {
           p->mutable_imus()->clear();
           p->clear_extrinsic_calibrations();
         }));
       },
       &loader,
       {"Device profile has no IMU 100.", kFailed}},
      {"IMU without extrinsics",
       [&] {
         // The IMU is present this time, so the check moves on to the extrinsics. Both 0 and 40
         // are missing, and the pair with 0 is the one reported.
         ScriptBytes(ProfileBytes(DeviceCalibration(), [](brenvik::DeviceProfileProto* p) {
           p->clear_extrinsic_calibrations();
         }));
       },
       &loader,
       {"Device profile has no extrinsics between 100 and 0.", kFailed}},
      {"no device frame", [&] { ScriptBytes(ProfileBytes(no_device_frame)); }, &loader,
       {"Device profile has no extrinsics between 100 and 40.", kFailed}},
      {"camera 1 turned", [&] { ScriptBytes(ProfileBytes(turned_camera)); }, &loader,
       {"Device profile turns camera 1 about more than its viewing axis.", kFailed}},
  };
  // Taken once, after the fixture has started the VM, and compared after every case, so a leak
  // shows up in the case that caused it.
  const int threads = ThreadCount();
  android_stand_in::ScopedLogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.script();
    // Drops what earlier cases or the script itself logged, so the lines read below belong to this
    // creation.
    ErrorLines();
    // A marker that is neither null nor a real session: if a failing creation wrote to the output,
    // even a null, the comparison below would notice. It is not dereferenced.
    KxSession* session = reinterpret_cast<KxSession*>(0x10);
    EXPECT_EQ(Create(*c.class_loader, &session), KX_ERROR_FATAL);
    EXPECT_EQ(session, reinterpret_cast<KxSession*>(0x10));
    EXPECT_FALSE(env->ExceptionCheck());
    const std::vector<std::string> lines = ErrorLines();
    // Fatal, because the next check steps back from end() by this many lines and would otherwise
    // leave the vector. With three lines logged and two expected, the last two are compared.
    ASSERT_GE(lines.size(), c.last_lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - c.last_lines.size(), lines.end()),
              c.last_lines);
    if (std::string(c.what) == "unconvertible") {
      EXPECT_EQ(lines.front(), "Rolling shutter direction currently unsupported");
    }
    // The factory was not reached: the profile is judged before an engine is made.
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(ThreadCount(), threads);
  }
}

// Both entry points are tried. A null output pointer is refused without a log line, while a null
// env or version logs exactly one line that names the argument.
TEST_F(SessionCreationTest, NullArgumentsAreRefused) {
  android_stand_in::ScopedLogCapture capture;
  EXPECT_EQ(Create(loader, nullptr), KX_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(ErrorLines().empty());
  KxSession* session = nullptr;
  EXPECT_EQ(CreateSession(nullptr, context, loader, "1", factory, &session),
            KX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ErrorLines(),
            std::vector<std::string>{"KxSession_createImplementation: env was passed NULL."});
  // The log was emptied by the previous ErrorLines call, so the exact comparison that follows sees
  // just this refusal.
  EXPECT_EQ(Create(loader, &session, nullptr), KX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{
                              "KxSession_createImplementation: sdk_version was passed NULL."});
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(KxSession_createImplementation(env, context, loader, "1", nullptr),
            KX_ERROR_INVALID_ARGUMENT);
}

// A null context, or none registered from Java yet, ended the process in the analytics logger
// or the external surfaces; refused like the other null arguments, with nothing left behind.
TEST_F(SessionCreationTest, AMissingApplicationContextIsRefused) {
  // Two separate conditions are covered: the context passed as an argument, and the one registered
  // from Java beforehand.
  const int threads = ThreadCount();
  android_stand_in::ScopedLogCapture capture;
  KxSession* session = reinterpret_cast<KxSession*>(0x10);
  EXPECT_EQ(KxSession_createImplementation(env, nullptr, loader, "1", &session),
            KX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{
                              "KxSession_createImplementation: application_context was passed "
                              "NULL."});
  vok::jni::SetApplicationState(env, nullptr, nullptr);  // as before the loader ran
  // The argument is valid here; only the registered state is missing, so the message has to name
  // the loader's call instead of the argument.
  EXPECT_EQ(CreateSession(env, context, loader, "1", factory, &session),
            KX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(ErrorLines(), std::vector<std::string>{
                              "KxSession_createImplementation: the application state was not set "
                              "from Java (NativeLibraryLoader.nativeSetApplicationState)."});
  EXPECT_EQ(session, reinterpret_cast<KxSession*>(0x10));
  EXPECT_EQ(engine, nullptr);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_TRUE(Received().empty());

  // With the state registered again the same call succeeds, which shows that the refusals left
  // nothing behind that blocks a later session.
  vok::jni::SetApplicationState(env, nullptr, context);
  ASSERT_EQ(CreateSession(env, context, loader, "1", factory, &session), KX_SUCCESS);
  KxSession_destroy(session);
}

TEST_F(SessionCreationTest, TheResolverIsFoundThroughTheLoaderOrThePlainLookup) {
  const int threads = ThreadCount();
  // The first pass gives the loader, the second gives null and has to succeed by the plain lookup.
  for (bool with_loader : {true, false}) {
    KxSession* session = nullptr;
    ASSERT_EQ(Create(with_loader ? loader : nullptr, &session), KX_SUCCESS);
    ASSERT_NE(session, nullptr);
    ASSERT_NE(engine, nullptr);
    EXPECT_TRUE(dataset_id.IsValid());
    KxSession_destroy(session);
    // The engine belonged to the destroyed session. Clearing the pointer makes the check in the
    // second pass prove that the factory ran again.
    engine = nullptr;
  }
  // The test loader records the class names it was asked for.
  auto requests = static_cast<jobjectArray>(env->CallObjectMethod(
      loader, env->GetMethodID(env->GetObjectClass(loader), "requests", "()[Ljava/lang/String;")));
  const std::vector<std::string> names = testing_jvm::ToStrings(env, requests);
  // Once through the loader; the second creation looked it up without it.
  EXPECT_EQ(std::count(names.begin(), names.end(), kResolver), 1) << ::testing::PrintToString(names);
  EXPECT_EQ(ThreadCount(), threads);
}

// The Java client's constructor throws, and creation must still succeed. The calls that follow
// have to work with no client to report to.
TEST_F(SessionCreationTest, WithoutAnAnalyticsClientTheSessionRunsAndSendsNothing) {
  SetClientThrows(true);
  KxSession* session = nullptr;
  ASSERT_EQ(Create(loader, &session), KX_SUCCESS);
  KxConfig* config = nullptr;
  KxConfig_create(session, &config);
  EXPECT_EQ(KxSession_configure(session, config), KX_SUCCESS);
  KxSession_reportEngineType(session, "Unity", "2019");
  (void)KxSession_pause(session);
  KxConfig_destroy(config);
  KxSession_destroy(session);
  // Read after the destroy, so the whole life of the session is covered.
  EXPECT_TRUE(Received().empty());
}

// A scripted run of exports, then a pause: the event the Java client receives counts each
// session operation under its number.
TEST_F(SessionCreationTest, ThePauseEventCountsTheApiNumbers) {
  // The number after a call is the one it should be counted under; two numbers mean that the call
  // is counted under both. The session is not resumed, so some calls are refused, and they count
  // all the same.
  KxSession* s = nullptr;
  ASSERT_EQ(Create(loader, &s), KX_SUCCESS);
  KxConfig* config = nullptr;
  KxConfig_create(s, &config);                               // 1
  KxPose* pose = nullptr;
  KxPose_create(s, nullptr, &pose);                          // 2
  KxFrame* frame = nullptr;
  KxFrame_create(s, &frame);                                 // 3
  EXPECT_EQ(KxSession_checkSupported(s, config), KX_SUCCESS);  // 4
  // Configuring counts as a support check as well, so 4 reaches two together with the explicit
  // check above.
  EXPECT_EQ(KxSession_configure(s, config), KX_SUCCESS);     // 5, 4
  KxSession_setDisplayGeometry(s, 0, 640, 480);              // 8
  KxSession_setCameraTextureName(s, 3);                      // 10
  EXPECT_EQ(KxSession_update(s, frame), KX_ERROR_SESSION_PAUSED);  // 9
  KxAnchorList* anchors = nullptr;
  KxAnchorList_create(s, &anchors);
  KxSession_getAllAnchors(s, anchors);                       // 11
  KxTrackableList* trackables = nullptr;
  KxTrackableList_create(s, &trackables);
  KxSession_getAllTrackables(s, KX_TRACKABLE_BASE_TRACKABLE, trackables);  // 12
  KxAnchor* anchor = nullptr;
  // Not tracking: refused, yet counted.
  EXPECT_EQ(KxSession_acquireNewAnchor(s, pose, &anchor), KX_ERROR_NOT_TRACKING);  // 13
  KxCamera* camera = nullptr;
  KxFrame_acquireCamera(s, frame, &camera);                  // 19
  float matrix[16];
  KxCamera_getViewMatrix(s, camera, matrix);                 // 14, 15
  KxCamera_getDisplayOrientedPose(s, camera, pose);          // 15
  KxCamera_getProjectionMatrix(s, camera, 0.1f, 100.0f, matrix);  // 16
  const float uv_in[2] = {0.5f, 0.5f};
  float uv_out[2];
  KxFrame_transformDisplayUvCoords(s, frame, 2, uv_in, uv_out);  // 17
  KxHitResultList* hits = nullptr;
  KxHitResultList_create(s, &hits);
  KxFrame_hitTest(s, frame, 1.0f, 1.0f, hits);               // 18
  KxPointCloud* cloud = nullptr;
  (void)KxFrame_acquirePointCloud(s, frame, &cloud);         // 20
  KxImageMetadata* metadata = nullptr;
  (void)KxFrame_acquireImageMetadata(s, frame, &metadata);   // 21
  KxFrame_getUpdatedTrackables(s, frame, KX_TRACKABLE_BASE_TRACKABLE, trackables);  // 22
  // Made by hand, since a paused session has found no planes. Whether an anchor results does not
  // matter here, only that the call is counted.
  auto plane = MakeRefCounted<KxPlane_>();
  // An anchor the manager no longer knows.
  auto stale = MakeRefCounted<perception::AnchorManagerInterface::Anchor>();
  KxAnchor* on_plane = nullptr;
  (void)KxTrackable_acquireNewAnchor(s, plane.get(), pose, &on_plane);  // 24
  KxHitResult* hit = nullptr;
  KxHitResult_create(s, &hit);
  // The hit result is filled in directly, so that its anchor call goes on to the trackable's and
  // adds to both 25 and 24.
  hit->trackable = RefPtr<KxTrackable_>(plane);
  (void)KxHitResult_acquireNewAnchor(s, hit, &on_plane);     // 25, 24
  int32_t state = 0;
  KxAnchor_getTrackingState(s, stale.get(), &state);        // none
  KxAnchor_detach(s, stale.get());                           // 23
  KxSession_reportEngineType(s, "Unity", "2019");            // 26
  (void)KxSession_pause(s);                                  // 7

  // The sender hands the messages over in order; wait for the pause event.
  std::vector<VeltroLog> received;
  // none_of is true for an empty list, so the body runs at least once. Each pass replaces the list
  // with a fresh reading.
  while (std::none_of(received.begin(), received.end(),
                      [](const VeltroLog& m) { return m.has_session_pause_event(); })) {
    CallStatic(client_class, "awaitSends", "(I)V", 1);
    received = Received();
  }
  const std::map<int, int> counts = testing::ApiCounts(received);
  // The whole map is compared, so an unexpected number fails the test as much as a wrong count.
  // For example, 15 is two from the view matrix and the display-oriented pose, and 24 is two from
  // the trackable and the hit result.
  EXPECT_EQ(counts, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 1}, {7, 1}, {8, 1},
                                        {9, 1}, {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1},
                                        {15, 2}, {16, 1}, {17, 1}, {18, 1}, {19, 2}, {20, 1},
                                        {21, 1}, {22, 1}, {23, 1}, {24, 2}, {25, 1}, {26, 1}}));
  // Here the handles go before the session; the next test takes the opposite order.
  KxHitResult_destroy(hit);
  KxImageMetadata_release(metadata);
  KxPointCloud_release(cloud);
  KxHitResultList_destroy(hits);
  KxCamera_release(camera);
  KxAnchor_release(anchor);
  KxTrackableList_destroy(trackables);
  KxAnchorList_destroy(anchors);
  KxFrame_destroy(frame);
  KxPose_destroy(pose);
  KxConfig_destroy(config);
  KxSession_destroy(s);
}

// A session on the built-in sequence, through the stand-in camera and sensors: the handles it gave
// out stay readable after destruction, and destruction leaves no thread behind.
TEST_F(SessionCreationTest, DestroyJoinsEveryThreadAndHandlesOutliveIt) {
  replay::Sequence sequence;
  ASSERT_NO_FATAL_FAILURE(PrepareBuiltInSequence(&sequence));
  // Taken after the preparation, so threads started there are part of the baseline. The count
  // decides the final check, and the names explain a failure.
  const int threads = ThreadCount();
  const std::vector<std::string> names_before = ThreadNames();

  KxSession* s = nullptr;
  ASSERT_EQ(Create(loader, &s), KX_SUCCESS);
  // The engine tracks at every frame time, with one plane in view.
  engine->AnnounceWorldNode(pose_manager::PoseNode::kVioFrame);
  // The poses are in place before the feed starts, so whichever frame an update picks has one.
  for (const replay::Frame& f : sequence.frames) engine->SetDevicePose(f.t_ns, Transformation());
  engine->SetPlanes(
      testing::DetectedPlanes({testing::DetectedPlane(1, 0.0, Eigen::Vector3d(0, 0, -1), 2.0)}));
  // A made-up non-null handle makes this thread look as if it had a current GL context; the end of
  // the test takes it back.
  android_stand_in::SetCurrentEglContext(reinterpret_cast<EGLContext>(1));
  KxSession_setCameraTextureName(s, 7);
  ASSERT_EQ(KxSession_resume(s), KX_SUCCESS);
  // Frames are fed from a second thread because this one has to keep calling update to take them.
  // The lambda refers to the local sequence, so the thread must be joined before this function
  // ends.
  std::thread feeder([&] { EXPECT_TRUE(replay::FeedSequence(sequence, {}).ok()); });

  KxFrame* frame = nullptr;
  KxFrame_create(s, &frame);
  KxCamera* camera = nullptr;
  KxImageMetadata* metadata = nullptr;
  KxTrackableList* trackables = nullptr;
  KxTrackableList_create(s, &trackables);
  int32_t camera_state = KX_TRACKING_STATE_STOPPED;
  // Runs until metadata has been obtained, the camera is tracking and a plane is listed. These can
  // arrive in different updates, so the metadata held at the end may come from an earlier frame.
  while (metadata == nullptr || camera_state != KX_TRACKING_STATE_TRACKING ||
         trackables->trackables.empty()) {
    ASSERT_EQ(KxSession_update(s, frame), KX_SUCCESS);
    // The previous pass's camera is released before the pointer is overwritten, or its reference
    // would be lost.
    KxCamera_release(camera);
    KxFrame_acquireCamera(s, frame, &camera);
    KxCamera_getTrackingState(s, camera, &camera_state);
    if (metadata == nullptr) (void)KxFrame_acquireImageMetadata(s, frame, &metadata);
    KxSession_getAllTrackables(s, KX_TRACKABLE_PLANE, trackables);
  }
  int64_t frame_time = 0;
  KxFrame_getTimestamp(s, frame, &frame_time);
  // The capture metadata of this very frame carries its raw sensor timestamp (the frame's own is
  // the exposure-centred one).
  KxImageMetadata_release(metadata);
  metadata = nullptr;
  ASSERT_EQ(KxFrame_acquireImageMetadata(s, frame, &metadata), KX_SUCCESS);
  const ACameraMetadata* frame_metadata = nullptr;
  KxImageMetadata_getNdkCameraMetadata(s, metadata, &frame_metadata);
  ACameraMetadata_const_entry sensor_timestamp;
  ASSERT_EQ(ACameraMetadata_getConstEntry(frame_metadata, ACAMERA_SENSOR_TIMESTAMP,
                                          &sensor_timestamp),
            ACAMERA_OK);
  EXPECT_EQ(sensor_timestamp.data.i64[0],
            replay::SensorTimestampOf(sequence, replay::FeedOptions(), frame_time));
  // Stamped with the current frame's time and emitted with no further update, so the acquire below
  // works on that same frame.
  auto cloud_in = std::make_shared<engine_data::PointCloud>(10, 1, frame_time, frame_time, 0);
  for (int i = 0; i < 10; ++i) {
    // Gives the points different positions: point 2 lies at (0.2, 0.3, 0.4).
    for (int k = 0; k < 3; ++k) cloud_in->points[i][k] = 0.1f * (i + k);
    cloud_in->points[i][3] = 1.0f;
  }
  engine->EmitPointCloud(cloud_in);
  KxPointCloud* cloud = nullptr;
  ASSERT_EQ(KxFrame_acquirePointCloud(s, frame, &cloud), KX_SUCCESS);
  KxTrackable* plane = nullptr;
  // Index 0 exists because the loop above ends only with a non-empty list.
  KxTrackableList_acquireItem(s, trackables, 0, &plane);
  KxPose* pose = nullptr;
  KxPose_create(s, nullptr, &pose);
  KxAnchor* anchor = nullptr;
  // Needs a tracking session, which the loop has made sure of; a paused one answers
  // KX_ERROR_NOT_TRACKING, as the counting test shows.
  ASSERT_EQ(KxSession_acquireNewAnchor(s, pose, &anchor), KX_SUCCESS);
  KxTrackableList* points = nullptr;
  KxTrackableList_create(s, &points);
  KxSession_getAllTrackables(s, KX_TRACKABLE_POINT, points);
  KxTrackable* point = nullptr;
  KxTrackableList_acquireItem(s, points, 0, &point);
  ASSERT_NE(point, nullptr);
  // Joined before the threads are listed, so the feeder is not taken for one of the session's.
  feeder.join();

  // The extractor's thread, the analytics sender, the IMU reader and the camera's threads run.
  const std::vector<std::string> started = ThreadsSince(names_before);
  EXPECT_NE(std::find(started.begin(), started.end(), "keypoint.lift\n"), started.end());
  // At least four, one for each kind named above.
  EXPECT_GE(started.size(), 4u) << ::testing::PrintToString(started);
  KxSession_destroy(s);
  // The simulated camera keeps its own worker, as a phone's camera service would, until reset.
  android_stand_in::ResetCameraDevice();
  EXPECT_EQ(ThreadCount(), threads) << ::testing::PrintToString(ThreadsSince(names_before));

  // Read with a session handle that only has to be non-null: nothing reaches the session.
  const KxSession* gone = reinterpret_cast<const KxSession*>(frame);
  // The poses read below are not compared; the point is that the reads still work with the session
  // gone.
  KxPose_ read_pose;
  KxCamera_getPose(gone, camera, &read_pose);
  int32_t n = 0;
  KxPointCloud_getNumberOfPoints(gone, cloud, &n);
  // Ten points of four floats: the function counts floats, not points.
  EXPECT_EQ(n, 40);
  const ACameraMetadata* ndk = nullptr;
  KxImageMetadata_getNdkCameraMetadata(gone, metadata, &ndk);
  EXPECT_NE(ndk, nullptr);
  int32_t type = 0;
  // The type is confirmed before the handle is cast to a plane.
  KxTrackable_getType(gone, plane, &type);
  EXPECT_EQ(type, KX_TRACKABLE_PLANE);
  KxPlane_getCenterPose(gone, reinterpret_cast<KxPlane*>(plane), &read_pose);
  KxPoint_getPose(gone, reinterpret_cast<KxPoint*>(point), &read_pose);
  KxAnchor_getPose(gone, anchor, &read_pose);
  // The handles hold their own references, so they can be released after the session.
  KxCamera_release(camera);
  KxPointCloud_release(cloud);
  KxImageMetadata_release(metadata);
  KxTrackable_release(plane);
  KxTrackable_release(point);
  KxAnchor_release(anchor);
  KxTrackableList_destroy(points);
  KxTrackableList_destroy(trackables);
  KxPose_destroy(pose);
  KxFrame_destroy(frame);
  android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT);
}

// The same with the perception graph: its scheduler and mapping threads go with the session too.
TEST_F(SessionCreationTest, DestroyWithThePerceptionGraphJoinsEveryThread) {
  replay::Sequence sequence;
  ASSERT_NO_FATAL_FAILURE(PrepareBuiltInSequence(&sequence));
  const std::vector<std::string> names_before = ThreadNames();

  KxSession* s = nullptr;
  // Goes through the C entry point and not Create, so the fixture's factory is not used and the
  // session builds its own engine.
  ASSERT_EQ(KxSession_createImplementation(env, context, loader, "1.2", &s), KX_SUCCESS);
  android_stand_in::SetCurrentEglContext(reinterpret_cast<EGLContext>(1));
  KxSession_setDisplayGeometry(s, 0, 640, 480);
  KxSession_setCameraTextureName(s, 7);
  ASSERT_EQ(KxSession_resume(s), KX_SUCCESS);
  // Fed at real-time pace, unlike the previous test, which uses the default options.
  std::thread feeder(
      [&] { EXPECT_TRUE(replay::FeedSequence(sequence, ::testing::RealTimeFeed()).ok()); });
  KxFrame* frame = nullptr;
  KxFrame_create(s, &frame);
  KxCamera* camera = nullptr;
  KxPointCloud* cloud = nullptr;
  int32_t state = KX_TRACKING_STATE_STOPPED, floats = 0;
  for (int updates = 0; state != KX_TRACKING_STATE_TRACKING || floats == 0; ++updates) {
    // Limits the wait: a graph that does not reach tracking fails the test here instead of looping
    // forever.
    ASSERT_LT(updates, 1000);
    ASSERT_EQ(KxSession_update(s, frame), KX_SUCCESS);
    KxCamera_release(camera);
    KxFrame_acquireCamera(s, frame, &camera);
    KxCamera_getTrackingState(s, camera, &state);
    KxPointCloud_release(cloud);
    // Cleared so that a pass without a new cloud does not leave a released pointer to be released
    // again by the next one.
    cloud = nullptr;
    // The count is read only while tracking, so the loop ends on the first pass that has both
    // tracking and a non-empty cloud, and that cloud is still held afterwards.
    if (state == KX_TRACKING_STATE_TRACKING &&
        KxFrame_acquirePointCloud(s, frame, &cloud) == KX_SUCCESS) {
      KxPointCloud_getNumberOfPoints(s, cloud, &floats);
    }
  }
  KxImageMetadata* metadata = nullptr;
  ASSERT_EQ(KxFrame_acquireImageMetadata(s, frame, &metadata), KX_SUCCESS);
  KxPose* pose = nullptr;
  KxPose_create(s, nullptr, &pose);
  KxAnchor* anchor = nullptr;
  ASSERT_EQ(KxSession_acquireNewAnchor(s, pose, &anchor), KX_SUCCESS);
  KxTrackableList* points = nullptr;
  KxTrackableList_create(s, &points);
  KxSession_getAllTrackables(s, KX_TRACKABLE_POINT, points);
  KxTrackable* point = nullptr;
  KxTrackableList_acquireItem(s, points, 0, &point);
  ASSERT_NE(point, nullptr);
  feeder.join();

  const std::vector<std::string> started = ThreadsSince(names_before);
  // The newlines come from the comm files. Linux keeps at most 15 characters of a thread name, and
  // "quarlo_com_proc" just fits.
  for (const char* name : {"keypoint.lift\n", "quarlo_hp_0\n", "quarlo_lp_0\n", "quarlo_com_proc\n",
                           "quarlo_com_pub\n"}) {
    EXPECT_NE(std::find(started.begin(), started.end(), name), started.end())
        << name << ::testing::PrintToString(started);
  }
  KxSession_destroy(s);
  android_stand_in::ResetCameraDevice();
  // Compares the sorted names and not just the count, so one thread replaced by another would also
  // be noticed.
  EXPECT_EQ(ThreadNames(), names_before) << ::testing::PrintToString(ThreadsSince(names_before));

  const KxSession* gone = reinterpret_cast<const KxSession*>(frame);
  KxPose_ read_pose;
  KxCamera_getPose(gone, camera, &read_pose);
  int32_t n = 0;
  KxPointCloud_getNumberOfPoints(gone, cloud, &n);
  // The cloud must still report the size it had while the session was alive.
  EXPECT_EQ(n, floats);
  KxPoint_getPose(gone, reinterpret_cast<KxPoint*>(point), &read_pose);
  KxAnchor_getPose(gone, anchor, &read_pose);
  const ACameraMetadata* ndk = nullptr;
  KxImageMetadata_getNdkCameraMetadata(gone, metadata, &ndk);
  EXPECT_NE(ndk, nullptr);
  KxCamera_release(camera);
  KxPointCloud_release(cloud);
  KxImageMetadata_release(metadata);
  KxTrackable_release(point);
  KxAnchor_release(anchor);
  KxTrackableList_destroy(points);
  KxPose_destroy(pose);
  KxFrame_destroy(frame);
  android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT);
}

}  // namespace
}  // namespace core
}  // namespace kx
