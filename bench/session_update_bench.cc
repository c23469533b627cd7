// One session Update per rendered frame on the scriptable engine: update mode 1 with a notified
// colour frame and +33 ms per call, 20 planes of 50 vertices, 50 anchors, lighting on. Reports
// the p50 and p99 of the call in microseconds (goal: p99 <= 1000); beside it, the Update that
// finds no new frame and returns a copy of the last one.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "android_stand_in/egl.h"
#include "benchmark/benchmark.h"
#include "kx/core/testing/session_harness.h"

namespace {

using Transformation = geometry_toolbox::TypedTransformation<double>;
constexpr int64_t kFrameNs = 33 * 1000000LL;

engine_data::EstimatedPlanes Planes(double t_s, double wobble) {
  std::vector<engine_data::EstimatedPlane> planes;
  for (int id = 0; id < 20; ++id) {
    planes.push_back(kx::core::testing::DetectedPlane(
        id, t_s, Eigen::Vector3d(0.3 * id, 0, -1.0 - 0.1 * id + wobble), 1.0, 50));
  }
  return kx::core::testing::DetectedPlanes(planes);
}

struct Scene {
  Scene() {
    android_stand_in::SetCurrentEglContext(reinterpret_cast<EGLContext>(1));
    KxConfig_ config;
    config.update_mode = KX_UPDATE_MODE_LATEST_CAMERA_IMAGE;
    CHECK(h.session->Configure(config).ok());
    h.session->SetCameraTextureName(1);
    CHECK(h.session->Resume().ok());
    h.fake->AnnounceWorldNode(pose_manager::PoseNode::kVioFrame);
    h.fake->SetPlanes(Planes(0.0, 0.0));
    Frame();
    for (int i = 0; i < 50; ++i) {
      KxPose_ pose;
      pose.translation[0] = 0.02f * i;
      CHECK(h.session->AcquireNewAnchor(pose).ok());
    }
  }
  ~Scene() { android_stand_in::SetCurrentEglContext(EGL_NO_CONTEXT); }

  // Notifies the next colour frame, with a pose, planes that moved, and updates.
  void Frame() {
    t_ns += kFrameNs;
    h.fake->SetDevicePose(t_ns, Transformation());
    h.fake->SetPlanes(Planes(t_ns * 1e-9, 1e-3 * (t_ns / kFrameNs % 7)));
    h.source->PublishGlFrame(t_ns);
    CHECK(h.session->Update(&frame).ok());
  }

  kx::core::testing::SessionHarness h;
  KxFrame_ frame;
  int64_t t_ns = 0;
};

void Report(benchmark::State& state, std::vector<double>* us) {
  std::sort(us->begin(), us->end());
  state.counters["p50_us"] = (*us)[us->size() / 2];
  state.counters["p99_us"] = (*us)[us->size() * 99 / 100];
}

void BM_UpdateNewFrame(benchmark::State& state) {
  Scene scene;
  std::vector<double> us;
  double trackables = 0;
  for (auto _ : state) {
    scene.t_ns += kFrameNs;
    scene.h.fake->SetDevicePose(scene.t_ns, Transformation());
    scene.h.fake->SetPlanes(Planes(scene.t_ns * 1e-9, 1e-3 * (scene.t_ns / kFrameNs % 7)));
    scene.h.source->PublishGlFrame(scene.t_ns);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scene.h.session->Update(&scene.frame));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    us.push_back(elapsed.count() * 1e6);
    trackables += static_cast<double>(scene.frame.updated_trackables.size());
  }
  state.counters["trackables/update"] = trackables / static_cast<double>(us.size());
  Report(state, &us);
}
BENCHMARK(BM_UpdateNewFrame)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_UpdateNoNewFrame(benchmark::State& state) {
  Scene scene;
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(scene.h.session->Update(&scene.frame));
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    us.push_back(elapsed.count() * 1e6);
  }
  Report(state, &us);
}
BENCHMARK(BM_UpdateNoNewFrame)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
