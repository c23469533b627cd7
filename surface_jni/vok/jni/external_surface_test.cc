/*
 * Runs the native manager against a Java ExternalSurfaceManager in an embedded JVM that records
 * its calls and can be told to throw. The tests post events on the Java side and watch what
 * reaches the native listeners and the update callback, or call the two native entry points
 * directly with chosen values. Log capture shows that a rejected value or a Java exception was
 * reported and not just dropped. Fatal checks run as death tests outside the fixture.
 */
#include "surface_jni/vok/jni/external_surface.h"

#include <atomic>
#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "surface_jni/vok/jni/native_library_loader.h"
#include "surface_jni/vok/testing/external_surface_testing.h"
#include "testing/embedded_jvm.h"

namespace vok {
namespace {

constexpr int kError = 6;

// One call of the update callback, with the transform copied because the callback receives it by
// reference.
struct Update {
  int32_t id;
  int32_t value;
  int64_t timestamp_ns;
  Transform transform;
};

class ExternalSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    env_ = testing_jvm::Env();
    manager_class_ = testing::PrepareExternalSurfaces(env_);
    ASSERT_NE(manager_class_, nullptr);
  }

  // The callback captures the fixture, so the manager must not outlive the test. Updates are
  // appended in the order of arrival.
  std::unique_ptr<PlatformSurfaceManager> NewManager() {
    return CreatePlatformSurfaceManager(
        [this](int32_t id, int32_t value, int64_t timestamp_ns, const Transform& transform) {
          updates_.push_back({id, value, timestamp_ns, transform});
        });
  }

  // Picks the JNI call from the character after ')': in "([I)V" that is index 4, 'V', so the void
  // form is used. Any other return type goes through the object form, so primitive results are not
  // supported. A Java exception fails the test.
  jobject CallStatic(const char* name, const char* signature, ...) {
    va_list args;
    va_start(args, signature);
    jmethodID method = env_->GetStaticMethodID(manager_class_, name, signature);
    jobject result = nullptr;
    if (signature[std::string(signature).find(')') + 1] == 'V') {
      env_->CallStaticVoidMethodV(manager_class_, method, args);
    } else {
      result = env_->CallStaticObjectMethodV(manager_class_, method, args);
    }
    va_end(args);
    EXPECT_FALSE(env_->ExceptionCheck());
    return result;
  }

  // Asks Java for the instance, since the native manager does not expose its peer. It still
  // answers after the native manager is gone, which the tests rely on.
  jobject JavaManager() {
    return CallStatic("lastInstance", "()Lcom/zentor/vr/fibrel/ExternalSurfaceManager;");
  }

  // Makes the Java manager raise an event for a surface. Only postFrame takes a timestamp; for
  // other events the argument is ignored.
  void Post(const char* what, int32_t id, int64_t timestamp_ns = 0) {
    if (std::string(what) == "postFrame") {
      env_->CallVoidMethod(JavaManager(), env_->GetMethodID(manager_class_, what, "(IJ)V"), id,
                           static_cast<jlong>(timestamp_ns));
    } else {
      env_->CallVoidMethod(JavaManager(), env_->GetMethodID(manager_class_, what, "(I)V"), id);
    }
    ASSERT_FALSE(env_->ExceptionCheck());
  }

  std::vector<std::string> JavaCalls() {
    auto calls = static_cast<jobjectArray>(env_->CallObjectMethod(
        JavaManager(), env_->GetMethodID(manager_class_, "calls", "()[Ljava/lang/String;")));
    return testing_jvm::ToStrings(env_, calls);
  }

  JNIEnv* env_ = nullptr;
  jclass manager_class_ = nullptr;
  std::vector<Update> updates_;
};

TEST_F(ExternalSurfaceTest, FrameReachesTheListenerAndTheUpdateCarriesTheTransposedTransform) {
  jfloatArray transform = env_->NewFloatArray(16);
  float values[16];
  // Distinct values 1..16 give every position its own number, so a wrong index in the
  // transposition shows up.
  for (int i = 0; i < 16; ++i) values[i] = static_cast<float>(i + 1);
  env_->SetFloatArrayRegion(transform, 0, 16, values);
  env_->SetStaticObjectField(manager_class_,
                             env_->GetStaticFieldID(manager_class_, "transform", "[F"), transform);
  jintArray ids = env_->NewIntArray(1);
  const jint seven = 7;
  env_->SetIntArrayRegion(ids, 0, 1, &seven);
  // Sets the id Java will hand out to 7, a value that the native side could not produce by itself,
  // so the check below proves that Java's result is returned.
  CallStatic("scriptIds", "([I)V", ids);

  auto manager = NewManager();
  std::atomic<int> frames{0};
  const int32_t id = manager->CreateSurface(
      CreateExternalSurface([] {}, [&frames] { ++frames; }, 640, 480));
  EXPECT_EQ(id, 7);
  // A posted frame reaches the frame listener alone; the update callback stays silent until
  // UpdateManagedSurfaces is called.
  Post("postFrame", id, 123456789);
  EXPECT_EQ(frames.load(), 1);
  EXPECT_TRUE(updates_.empty());

  manager->UpdateManagedSurfaces();
  ASSERT_EQ(updates_.size(), 1u);
  EXPECT_EQ(updates_[0].id, 7);
  EXPECT_EQ(updates_[0].value, 0);
  EXPECT_EQ(updates_[0].timestamp_ns, 123456789);
  // Java's 1, 2, 3, 4 ends up at indexes 0, 4, 8 and 12: the first column of the result when read
  // in rows of four.
  EXPECT_EQ(updates_[0].transform,
            (Transform{1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16}));

  jobject surface = manager->GetSurface(id);
  ASSERT_NE(surface, nullptr);
  jclass surface_class = env_->FindClass("android/view/Surface");
  EXPECT_TRUE(env_->IsInstanceOf(surface, surface_class));
  EXPECT_EQ(env_->GetIntField(surface, env_->GetFieldID(surface_class, "id", "I")), 7);
  // The owner ties the surface to this manager's Java peer, and not merely to some surface with
  // the same id.
  EXPECT_TRUE(env_->IsSameObject(
      env_->GetObjectField(surface,
                           env_->GetFieldID(surface_class, "owner", "Ljava/lang/Object;")),
      JavaManager()));

  manager->AttachToCurrentGlContext();
  manager->DetachFromCurrentGlContext();
  // Destroyed before the calls are read, so that "shutdown" has to appear as the last one.
  manager.reset();
  EXPECT_EQ(JavaCalls(),
            (std::vector<std::string>{"<init>", "createExternalSurfaceWithNativeCallback 640x480",
                                      "consumerUpdateManagedSurfaces", "getSurface 7",
                                      "consumerAttachToCurrentGLContext",
                                      "consumerDetachFromCurrentGLContext", "shutdown"}));
}

TEST_F(ExternalSurfaceTest, JavaReceivesTheTextureMapOfIntegers) {
  auto manager = NewManager();
  manager->AttachToCurrentGlContextWithTextures({{3, 30}, {4, 40}});
  auto maps = static_cast<jobjectArray>(env_->CallObjectMethod(
      JavaManager(), env_->GetMethodID(manager_class_, "maps", "()[Ljava/util/Map;")));
  ASSERT_EQ(env_->GetArrayLength(maps), 1);
  jobject map = env_->GetObjectArrayElement(maps, 0);
  jclass map_class = env_->FindClass("java/util/Map");
  jclass integer_class = env_->FindClass("java/lang/Integer");
  jmethodID value_of = env_->GetStaticMethodID(integer_class, "valueOf", "(I)Ljava/lang/Integer;");
  jmethodID get = env_->GetMethodID(map_class, "get", "(Ljava/lang/Object;)Ljava/lang/Object;");
  jmethodID int_value = env_->GetMethodID(integer_class, "intValue", "()I");
  EXPECT_EQ(env_->CallIntMethod(map, env_->GetMethodID(map_class, "size", "()I")), 2);
  // Looks up each pair through Java's own Map.get.
  for (auto [key, texture] : {std::pair<int, int>{3, 30}, {4, 40}}) {
    // An Integer key finds the entry only when the stored key is an Integer too.
    jobject value =
        env_->CallObjectMethod(map, get, env_->CallStaticObjectMethod(integer_class, value_of, key));
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(env_->IsInstanceOf(value, integer_class));
    EXPECT_EQ(env_->CallIntMethod(value, int_value), texture);
  }
}

TEST_F(ExternalSurfaceTest, ReleasedSurfaceListensUntilItsManagerIsDestroyedAndNeverAfter) {
  auto manager = NewManager();
  std::atomic<int> surface_events{0}, frames{0};
  const int32_t id = manager->CreateSurface(CreateExternalSurface(
      [&surface_events] { ++surface_events; }, [&frames] { ++frames; }, 8, 8));
  manager->ReleaseSurface(id);
  // Both listeners still fire once after the release, because the native side keeps them until the
  // manager is destroyed.
  Post("postFrame", id, 5);
  Post("postSurfaceEvent", id);
  EXPECT_EQ(frames.load(), 1);
  EXPECT_EQ(surface_events.load(), 1);
  // Read while the manager lives; the test passes it back after destruction as an outdated value.
  const jlong manager_value = env_->GetLongField(
      JavaManager(), env_->GetFieldID(manager_class_, "nativeManager", "J"));

  manager.reset();
  android_stand_in::ScopedLogCapture capture;
  Post("postFrame", id, 6);  // Java still holds the values
  Post("postSurfaceEvent", id);
  // Has the full 16 elements, so the transform cannot be the reason for rejection and the manager
  // lookup has to be.
  jfloatArray transform = env_->NewFloatArray(16);
  Java_com_zentor_vr_fibrel_ExternalSurfaceManager_nativeUpdateSurface(
      env_, nullptr, manager_value, id, 0, 7, transform);
  // The counts stay at 1 from before the destruction: the late posts were turned away.
  EXPECT_EQ(frames.load(), 1);
  EXPECT_EQ(surface_events.load(), 1);
  EXPECT_TRUE(updates_.empty());
  EXPECT_TRUE(capture.Contains(kError, "is not a live listener; ignored."));
  EXPECT_TRUE(capture.Contains(kError, "is not a live surface manager; ignored."));
}

TEST_F(ExternalSurfaceTest, BogusValuesAndShortTransformsAreLoggedAndIgnored) {
  auto manager = NewManager();
  std::atomic<int> calls{0};
  // Both listeners share one counter, so a call of either one would show.
  manager->CreateSurface(CreateExternalSurface([&calls] { ++calls; }, [&calls] { ++calls; }, 1, 1));
  const jlong live = env_->GetLongField(JavaManager(),
                                        env_->GetFieldID(manager_class_, "nativeManager", "J"));
  jfloatArray full = env_->NewFloatArray(16);
  // One element below the required 16.
  jfloatArray short_array = env_->NewFloatArray(15);
  struct Case {
    const char* name;
    jlong manager;
    jfloatArray transform;
    const char* log;
  } cases[] = {
      {"zero manager", 0, full, "is not a live surface manager"},
      {"made-up manager", 0x1234, full, "is not a live surface manager"},
      {"null transform", live, nullptr, "does not hold 16 floats"},
      {"short transform", live, short_array, "does not hold 16 floats"},
  };
  // Bad managers come with a good transform and bad transforms with the live manager, so each case
  // can fail for one reason only.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    android_stand_in::ScopedLogCapture capture;
    Java_com_zentor_vr_fibrel_ExternalSurfaceManager_nativeUpdateSurface(env_, nullptr, c.manager,
                                                                         1, 0, 1, c.transform);
    EXPECT_TRUE(capture.Contains(kError, c.log));
  }
  // `live` is a real value of the wrong kind: managers and listeners are looked up in separate
  // maps, so a manager's address is not accepted as a listener.
  for (jlong bogus : {jlong{0}, jlong{0x1234}, live}) {
    Java_com_zentor_vr_fibrel_ExternalSurfaceManager_nativeCallback(env_, nullptr, bogus);
  }
  EXPECT_TRUE(updates_.empty());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(env_->ExceptionCheck());
}

// A throwing Java method never reaches the runtime: the exception is described, logged and
// cleared, and the call gives 0 or null.
TEST_F(ExternalSurfaceTest, JavaExceptionsAreLoggedAndCleared) {
  // `method` names the Java method that is made to throw, and `call` is the native call that leads
  // to it.
  struct Case {
    const char* method;
    std::function<void(PlatformSurfaceManager*)> call;
  } cases[] = {
      {"consumerUpdateManagedSurfaces", [](PlatformSurfaceManager* m) { m->UpdateManagedSurfaces(); }},
      {"createExternalSurfaceWithNativeCallback",
       [](PlatformSurfaceManager* m) {
         EXPECT_EQ(m->CreateSurface(CreateExternalSurface([] {}, [] {}, 1, 1)), 0);
       }},
      {"getSurface", [](PlatformSurfaceManager* m) { EXPECT_EQ(m->GetSurface(1), nullptr); }},
      {"releaseExternalSurface", [](PlatformSurfaceManager* m) { m->ReleaseSurface(1); }},
      {"consumerAttachToCurrentGLContext(Map)",
       [](PlatformSurfaceManager* m) { m->AttachToCurrentGlContextWithTextures({{1, 2}}); }},
      {"consumerDetachFromCurrentGLContext",
       [](PlatformSurfaceManager* m) { m->DetachFromCurrentGlContext(); }},
      {"shutdown", [](PlatformSurfaceManager* m) { delete m; }},
      // Without its Java peer, the manager answers every call with 0 or null.
      {"<init>",
       [](PlatformSurfaceManager* m) {
         // Returns 0 before any call to Java, because the failed constructor left no peer.
         EXPECT_EQ(m->CreateSurface(CreateExternalSurface([] {}, [] {}, 1, 1)), 0);
         EXPECT_EQ(m->GetSurface(1), nullptr);
         m->UpdateManagedSurfaces();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    CallStatic("reset", "()V");
    jstring method = env_->NewStringUTF(c.method);
    // Set before the manager is built, as in the "<init>" case the exception comes from the
    // construction itself.
    CallStatic("throwFrom", "(Ljava/lang/String;)V", method);
    // Declared ahead of the manager, so it catches what the constructor logs and is still in place
    // when the manager is destroyed.
    android_stand_in::ScopedLogCapture capture;
    auto manager = NewManager();
    if (std::string(c.method) == "shutdown") {
      // The callback deletes the manager itself, so ownership is given up first to avoid a second
      // deletion at the end of the pass.
      c.call(manager.release());
    } else {
      c.call(manager.get());
    }
    EXPECT_FALSE(env_->ExceptionCheck());
    EXPECT_TRUE(capture.Contains(kError, "] JNI Exception"));
  }
}

TEST(ExternalSurfaceDeathTest, EmptyListenersAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The two spaces come from joining "Frame " and " callback". The surface listener is present
  // here, which selects "Frame "; the second case leaves it empty and gets "Surface ".
  EXPECT_DEATH(CreateExternalSurface([] {}, nullptr, 1, 1),
               "CHECK failed: expression='platform_surface_listener && "
               "platform_frame_listener' Frame  callback function cannot be empty");
  EXPECT_DEATH(CreateExternalSurface(nullptr, [] {}, 1, 1),
               "Surface  callback function cannot be empty");
}

TEST(ExternalSurfaceDeathTest, ManagerWithoutApplicationContextIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registers the VM but no context, so the constructor gets past its environment check and stops
  // at the next one. The null callback is never called, since construction does not finish.
  EXPECT_DEATH(
      {
        testing_jvm::Env();
        jni::SetJavaVm(testing_jvm::Vm(), JNI_VERSION_1_6);
        CreatePlatformSurfaceManager(nullptr);
      },
      "CHECK failed: expression='context' Failed to get application context.");
}

}  // namespace
}  // namespace vok
