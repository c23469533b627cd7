#include "kx/core/testing/c_program_support.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "android_stand_in/camera_device.h"
#include "android_stand_in/egl.h"
#include "android_stand_in/sensor_device.h"
#include "google/protobuf/compiler/importer.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/text_format.h"
#include "testing/feed_clock.h"
#include "testing/feeder/feeder.h"
#include "testing/sequence/sequence.h"

namespace {

namespace pb = google::protobuf;

// Owned here and replaced by each preparation that reads its folder. The replay thread and
// KxTestSensorTimestampOf dereference it without a null check, so a sequence must be prepared
// first.
replay::Sequence* prepared = nullptr;
// Null except between KxTestStartReplay and KxTestFinishReplay.
std::thread* replaying = nullptr;
// Not atomic: the replay thread writes it, and KxTestFinishReplay reads it only after the join,
// which orders the two.
bool replay_ok = false;
std::atomic<bool> replay_ended{false};

class PrintingErrors : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int column, const std::string& message) override {
    std::fprintf(stderr, "%s:%d:%d: %s\n", file.c_str(), line, column, message.c_str());
  }
};

// The profile's text as the bytes of the message, without the message's generated code.
bool ProfileBytes(const std::string& text, std::string* bytes) {
  pb::compiler::DiskSourceTree tree;
  // The empty virtual path makes import names resolve relative to the source root, both the one
  // below and those the schema itself imports.
  tree.MapPath("", VELTRO_SOURCE_DIR);
  PrintingErrors errors;
  pb::compiler::Importer importer(&tree, &errors);
  if (importer.Import("base/device_profile_proto/proto/device_profile.proto") == nullptr) return false;
  const pb::Descriptor* type = importer.pool()->FindMessageTypeByName("brenvik.DeviceProfileProto");
  if (type == nullptr) return false;
  // A dynamic message must not outlive its factory, nor the factory its pool. The declaration
  // order here gives the reverse order of destruction.
  pb::DynamicMessageFactory factory(importer.pool());
  std::unique_ptr<pb::Message> profile(factory.GetPrototype(type)->New());
  return pb::TextFormat::ParseFromString(text, profile.get()) &&
         profile->SerializeToString(bytes);
}

// Trades a local reference for a global one, so the object stays valid across native calls and
// threads; the caller owns the result.
jobject Global(JNIEnv* env, jobject local) {
  jobject global = env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  return global;
}

// Returns true if a Java exception was pending, after printing and clearing it. Clearing matters
// because most JNI calls are not allowed while an exception is pending.
bool Failed(JNIEnv* env, const char* what) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  std::fprintf(stderr, "%s failed\n", what);
  return true;
}

}  // namespace

extern "C" {

jobject KxTestNewContext(JNIEnv* env) {
  jclass c = env->FindClass("android/content/Context");
  return Global(env, env->NewObject(c, env->GetMethodID(c, "<init>", "()V")));
}

jobject KxTestNewClassLoader(JNIEnv* env) {
  jclass loader_class = env->FindClass("java/lang/ClassLoader");
  jobject system_loader = env->CallStaticObjectMethod(
      loader_class,
      env->GetStaticMethodID(loader_class, "getSystemClassLoader", "()Ljava/lang/ClassLoader;"));
  jclass c = env->FindClass("dalvik/system/PathClassLoader");
  return Global(env, env->NewObject(c,
                                    env->GetMethodID(c, "<init>",
                                                     "(Ljava/lang/String;Ljava/lang/ClassLoader;)V"),
                                    env->NewStringUTF("."), system_loader));
}

int KxTestRegisterLibrary(JNIEnv* env, jobject class_loader, jobject context) {
  jclass manager = env->FindClass("com/zentor/vr/fibrel/ExternalSurfaceManager");
  JNINativeMethod natives[] = {
      {const_cast<char*>("nativeUpdateSurface"), const_cast<char*>("(JIIJ[F)V"),
       dlsym(RTLD_DEFAULT, "Java_com_zentor_vr_fibrel_ExternalSurfaceManager_nativeUpdateSurface")},
      {const_cast<char*>("nativeCallback"), const_cast<char*>("(J)V"),
       dlsym(RTLD_DEFAULT, "Java_com_zentor_vr_fibrel_ExternalSurfaceManager_nativeCallback")},
  };
  using SetState = void (*)(JNIEnv*, jclass, jobject, jobject);
  // The lookup searches what is already loaded into the process, so the library has to be linked
  // in or loaded globally beforehand.
  auto set_state = reinterpret_cast<SetState>(
      dlsym(RTLD_DEFAULT, "Java_com_zentor_vr_plexim_NativeLibraryLoader_nativeSetApplicationState"));
  // The short circuit keeps RegisterNatives from running with a null class or a null function
  // pointer.
  if (manager == nullptr || natives[0].fnPtr == nullptr || natives[1].fnPtr == nullptr ||
      set_state == nullptr || env->RegisterNatives(manager, natives, 2) != JNI_OK) {
    Failed(env, "registering the surface manager");
    std::fprintf(stderr, "the library's JNI entries are missing\n");
    return 1;
  }
  // The native is called directly as a C function, so the class that Java would have supplied is
  // looked up and passed by hand.
  set_state(env, env->FindClass("com/zentor/vr/plexim/NativeLibraryLoader"), class_loader,
            context);
  return Failed(env, "setting the application state") ? 1 : 0;
}

int KxTestPrepareReplay(JNIEnv* env, const char* folder) {
  util::StatusOr<replay::Sequence> read =
      replay::ReadSequence(folder != nullptr ? folder : VELTRO_DEFAULT_SEQUENCE);
  if (!read.ok()) {
    std::fprintf(stderr, "%s\n", read.status().ToString().c_str());
    return 1;
  }
  // A running replay reads through this pointer, so it has to be finished before the next
  // preparation.
  delete prepared;
  prepared = new replay::Sequence(std::move(read).ValueOrDie());
  std::string bytes;
  if (!ProfileBytes(prepared->profile_text, &bytes)) {
    std::fprintf(stderr, "the sequence's device profile does not parse\n");
    return 1;
  }
  jclass resolver = env->FindClass("com/zentor/kx/core/services/CalibrationContentResolver");
  jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
  env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<const jbyte*>(bytes.data()));
  env->CallStaticVoidMethod(resolver, env->GetStaticMethodID(resolver, "scriptBytes", "([B)V"),
                            array);
  env->DeleteLocalRef(array);
  if (Failed(env, "scripting the calibration resolver")) return 1;
  android_stand_in::ResetCameraDevice();
  android_stand_in::ResetSensorDevice();
  replay::ConfigureStandInDevice(*prepared);
  return 0;
}

void KxTestStartReplay(void) {
  // Cleared before the thread exists, so a poll right after the start cannot see the end of an
  // earlier replay.
  replay_ended = false;
  replaying = new std::thread([] {
    const util::Status fed = replay::FeedSequence(*prepared, ::testing::RealTimeFeed());
    if (!fed.ok()) std::fprintf(stderr, "%s\n", fed.ToString().c_str());
    replay_ok = fed.ok();
    replay_ended = true;
  });
}

// Returns 1 when no replay was started, and also on a second call, since the first one clears the
// pointer.
int KxTestFinishReplay(void) {
  if (replaying == nullptr) return 1;
  replaying->join();
  delete replaying;
  replaying = nullptr;
  return replay_ok ? 0 : 1;
}

int KxTestReplayEnded(void) { return replay_ended ? 1 : 0; }

int64_t KxTestSensorTimestampOf(int64_t t_ns) {
  return replay::SensorTimestampOf(*prepared, replay::FeedOptions(), t_ns);
}

void KxTestSetEglContextCurrent(int current) {
  // Any nonzero argument selects the made-up handle 1, which only has to differ from
  // EGL_NO_CONTEXT.
  android_stand_in::SetCurrentEglContext(current ? reinterpret_cast<EGLContext>(1)
                                                 : EGL_NO_CONTEXT);
}

}  // extern "C"
