#include "replay/session_replay/linked_runtime.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "android_stand_in/camera_device.h"
#include "base/generic/random_generator.h"
#include "base/generic/unique_id.h"
#include "base/logging/logging.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "kx/core/session_creation.h"
#include "kx/perception/motion_tracking_context.h"
#include "perception/pose_manager/pose_manager.h"
#include "surface_jni/vok/testing/external_surface_testing.h"

namespace replay {
namespace {

using kx::perception::MotionTrackingContext;

struct Engines {
  std::mutex mutex;
  bool deterministic = false;
  bool observed = false;  // sessions made through an engine this process watches
  // The engine of the deterministic session alive, if any.
  MotionTrackingContext* live = nullptr;
  // The odometry of the newest watched engine: whether its newest status was running, and the
  // time of each status with which a running filter stopped (it resets then). Under a mutex of
  // their own: the statuses come on the engine's worker, which `mutex` may wait for.
  std::mutex resets_mutex;
  bool running = false;
  std::vector<int64_t> resets_ns;
};

Engines& GetEngines() {
  static Engines* engines = new Engines;
  return *engines;
}

// Records the odometry's statuses of a new engine (the watch adds one subscriber to its graph).
void Watch(MotionTrackingContext* engine) {
  Engines& engines = GetEngines();
  {
    std::lock_guard<std::mutex> lock(engines.resets_mutex);
    engines.running = false;
    engines.resets_ns.clear();
  }
  engine->graph()->Subscribe(
      "Replay/OdometryResets", named_channel_graph::channels::VIO_STATUS(),
      std::function<void(const std::shared_ptr<const engine_data::VioStatus>&)>(
          [](const std::shared_ptr<const engine_data::VioStatus>& status) {
            Engines& engines = GetEngines();
            std::lock_guard<std::mutex> lock(engines.resets_mutex);
            const bool running = status->initialization_state == 3;
            if (engines.running && !running) {
              engines.resets_ns.push_back(std::llround(status->state.timestamp * 1e9));
            }
            engines.running = running;
          }),
      {0, 0});
}

// The phone's engine, watched.
std::unique_ptr<kx::perception::MotionTrackingInterface> WatchedEngine(
    const kx::core::CalibrationProviderPtr& provider, const engine_data::DatasetId& dataset_id,
    kx::perception::LogSink log_sink) {
  std::unique_ptr<kx::perception::MotionTrackingInterface> engine =
      kx::perception::CreateMotionTrackingContext(provider, dataset_id, std::move(log_sink));
  if (auto* context = dynamic_cast<MotionTrackingContext*>(engine.get())) Watch(context);
  return engine;
}

std::unique_ptr<kx::perception::MotionTrackingInterface> DeterministicEngine(
    const kx::core::CalibrationProviderPtr& provider, const engine_data::DatasetId& dataset_id,
    kx::perception::LogSink log_sink) {
  std::unique_ptr<pose_manager::PoseManagerInterface> pose_manager =
      pose_manager::CreatePoseManager(*provider);
  CHECK(pose_manager != nullptr) << "The calibration has no IMU to integrate.";
  MotionTrackingContext::Config config;
  config.run_synchronously = true;
  MotionTrackingContext::Environment environment = MotionTrackingContext::DeviceEnvironment();
  environment.num_processors = 1;
  auto engine = std::make_unique<MotionTrackingContext>(config, provider, dataset_id,
                                                        std::move(log_sink),
                                                        std::move(pose_manager), environment);
  Watch(engine.get());
  Engines& engines = GetEngines();
  std::lock_guard<std::mutex> lock(engines.mutex);
  engines.live = engine.get();
  return engine;
}

KxStatus CreateLinkedSession(JNIEnv* env, jobject context, jobject class_loader,
                             const char* sdk_version, KxSession** out_session) {
  Engines& engines = GetEngines();
  {
    std::lock_guard<std::mutex> lock(engines.mutex);
    if (!engines.deterministic && !engines.observed) {
      return KxSession_createImplementation(env, context, class_loader, sdk_version, out_session);
    }
    if (!engines.deterministic) {
      // As KxSession_createImplementation, with the engine watched.
      return kx::core::CreateSession(env, context, class_loader, sdk_version, WatchedEngine,
                                     out_session);
    }
  }
  const KxStatus status = kx::core::CreateSession(env, context, class_loader, sdk_version,
                                                  DeterministicEngine, out_session);
  // A failed creation has destroyed the engine already.
  if (status != KX_SUCCESS) {
    std::lock_guard<std::mutex> lock(engines.mutex);
    engines.live = nullptr;
  }
  return status;
}

void DestroyLinkedSession(KxSession* session) {
  {
    // Waits for a wait on the engine under way.
    Engines& engines = GetEngines();
    std::lock_guard<std::mutex> lock(engines.mutex);
    engines.live = nullptr;
  }
  KxSession_destroy(session);
}

void WaitUntilConsumed() {
  Engines& engines = GetEngines();
  // The feature thread releases a camera image once its features are published (or once it has
  // passed the image over): then nothing of the frame is outside the engine's scheduler.
  while (android_stand_in::OutstandingImages() > 0) {
    {
      std::lock_guard<std::mutex> lock(engines.mutex);
      if (engines.live == nullptr) return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  std::lock_guard<std::mutex> lock(engines.mutex);
  if (engines.live != nullptr) engines.live->WaitUntilIdle();
}

}  // namespace

CApi LinkedCApi() {
  CApi api;
#define REPLAY_KX_LINKED(name) api.name = &::name;
  REPLAY_KX_FUNCTIONS(REPLAY_KX_LINKED)
#undef REPLAY_KX_LINKED
  api.KxSession_createImplementation = CreateLinkedSession;
  api.KxSession_destroy = DestroyLinkedSession;
  return api;
}

util::Status StartLinkedApplication(JNIEnv* env, jobject, jobject* class_loader) {
  static jobject loader = nullptr;
  if (loader == nullptr) {
    if (vok::testing::PrepareExternalSurfaces(env) == nullptr) {
      return util::FailedPreconditionError("java: cannot prepare the external surfaces");
    }
    jclass loader_class = env->FindClass("java/lang/ClassLoader");
    jobject system_loader = env->CallStaticObjectMethod(
        loader_class, env->GetStaticMethodID(loader_class, "getSystemClassLoader",
                                             "()Ljava/lang/ClassLoader;"));
    jclass path_class = env->FindClass("dalvik/system/PathClassLoader");
    jobject local = env->NewObject(
        path_class,
        env->GetMethodID(path_class, "<init>", "(Ljava/lang/String;Ljava/lang/ClassLoader;)V"),
        env->NewStringUTF("."), system_loader);
    if (env->ExceptionCheck() || local == nullptr) {
      env->ExceptionClear();
      return util::FailedPreconditionError("java: cannot make the application's class loader");
    }
    loader = env->NewGlobalRef(local);
  }
  *class_loader = loader;
  return util::OkStatus();
}

void WatchOdometryResets(SessionReplayOptions* options) {
  Engines& engines = GetEngines();
  {
    std::lock_guard<std::mutex> lock(engines.mutex);
    engines.observed = true;
  }
  options->odometry_resets = [] {
    Engines& e = GetEngines();
    std::lock_guard<std::mutex> lock(e.resets_mutex);
    return e.resets_ns;
  };
}

void UseDeterministicSessions(SessionReplayOptions* options) {
  // The runtime reads these flags when it makes a generator; nothing else sets them.
  FLAGS_random_generator_use_random_seed = false;
  FLAGS_unique_id_use_random_seed = false;
  Engines& engines = GetEngines();
  {
    std::lock_guard<std::mutex> lock(engines.mutex);
    engines.deterministic = true;
  }
  options->wait_until_consumed = WaitUntilConsumed;
}

}  // namespace replay
