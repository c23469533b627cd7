// YUV (NV21) to RGBA at camera sizes: the fixed-point loop and the generated pipeline (one worker
// thread, then the runtime's default pool; then one thread at the AVX2 and SSE4.1 levels), against
// libyuv's NV21ToABGR (the same byte order: R, G, B, A) and against a memcpy of the RGBA frame
// (the bandwidth bound).
//
// Counters: vs_libyuv and vs_memcpy are this conversion's time per frame divided by theirs,
// measured in the same process on the same buffers (below 1 is faster); Mpix/s is the rate.

#include <HalideRuntime.h>
#include <benchmark/benchmark.h>
#include <libyuv/convert_argb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "image_conversion/yuv_to_rgb.h"

namespace {

using image_conversion::DirectBuffer;
using image_conversion::YuvToRgbBuffers;
using image_conversion::YuvToRgbLayout;

// One NV21 frame (Y plane, then interleaved V, U) and its RGBA output.
struct Frame {
  Frame(int width, int height)
      : width(width), height(height), yuv(width * height * 3 / 2), rgba(width * height * 4),
        copy(rgba.size()) {
    std::mt19937 rng(7);
    for (auto& b : yuv) b = static_cast<uint8_t>(rng());
    layout.width = width;
    layout.height = height;
    layout.y_row_stride = width;
    layout.v_offset = width * height;
    layout.u_offset = width * height + 1;
    layout.uv_pixel_stride = 2;
    layout.uv_row_stride = width;
    layout.chroma_width_subsampling = 2;
    layout.chroma_height_subsampling = 2;
    layout.out_row_stride = width * 4;
    const DirectBuffer in{yuv.data(), static_cast<int64_t>(yuv.size())};
    buffers = {in, in, in, {rgba.data(), static_cast<int64_t>(rgba.size())}};
  }

  void Libyuv() {
    libyuv::NV21ToABGR(yuv.data(), width, yuv.data() + width * height, width, rgba.data(),
                       width * 4, width, height);
  }
  void Memcpy() {
    std::memcpy(copy.data(), rgba.data(), rgba.size());
    benchmark::ClobberMemory();
  }

  int width, height;
  std::vector<uint8_t> yuv, rgba, copy;
  YuvToRgbLayout layout;
  YuvToRgbBuffers buffers;
};

// Averaged over about as long as the benchmark's own loop runs (at least 20 calls), so that a
// shared machine's load weighs on both sides of a ratio alike.
double SecondsPerCall(const std::function<void()>& call) {
  call();
  const auto start = std::chrono::steady_clock::now();
  int64_t reps = 0;
  double seconds = 0;
  while (reps < 20 || seconds < 0.25) {
    call();
    ++reps;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return seconds / static_cast<double>(reps);
}

void Report(benchmark::State& state, Frame& frame, double seconds_per_frame) {
  const double pixels = static_cast<double>(frame.width) * frame.height;
  state.counters["vs_libyuv"] = seconds_per_frame / SecondsPerCall([&] { frame.Libyuv(); });
  state.counters["vs_memcpy"] = seconds_per_frame / SecondsPerCall([&] { frame.Memcpy(); });
  state.counters["Mpix/s"] = pixels / seconds_per_frame / 1e6;
}

template <typename Convert>
void Run(benchmark::State& state, Convert convert) {
  Frame frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  int64_t frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    convert(frame);
    benchmark::DoNotOptimize(frame.rgba.data());
    ++frames;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Report(state, frame, seconds / static_cast<double>(frames));
}

void BM_FixedPointLoop(benchmark::State& state) {
  Run(state, [](Frame& f) { image_conversion::YuvToRgba8888(f.layout, f.buffers); });
}

void BM_HalideOneThread(benchmark::State& state) {
  halide_set_num_threads(1);
  Run(state, [](Frame& f) {
    if (image_conversion::HalideYuvToRgba8888(f.layout, f.buffers) != 0) std::abort();
  });
  halide_set_num_threads(0);
}

void BM_HalideDefaultThreads(benchmark::State& state) {
  halide_set_num_threads(0);
  Run(state, [](Frame& f) {
    if (image_conversion::HalideYuvToRgba8888(f.layout, f.buffers) != 0) std::abort();
  });
}

// The generated pipelines at an older instruction-set level, past the dispatcher (which takes the
// best level this CPU has).
void RunLevel(benchmark::State& state, image_conversion::X86Level level) {
  halide_set_num_threads(1);
  const image_conversion::YuvToRgbPipelines pipelines = image_conversion::PipelinesFor(level);
  Run(state, [&pipelines](Frame& f) {
    if (image_conversion::HalideYuvToRgba8888(f.layout, f.buffers, pipelines) != 0) std::abort();
  });
  halide_set_num_threads(0);
}

void BM_HalideAvx2OneThread(benchmark::State& state) {
  RunLevel(state, image_conversion::X86Level::kAvx2);
}

void BM_HalideSse41OneThread(benchmark::State& state) {
  RunLevel(state, image_conversion::X86Level::kSse41);
}

void BM_LibyuvNV21ToABGR(benchmark::State& state) { Run(state, [](Frame& f) { f.Libyuv(); }); }

void BM_MemcpyRgbaFrame(benchmark::State& state) { Run(state, [](Frame& f) { f.Memcpy(); }); }

#define CAMERA_SIZES Args({640, 480})->Args({1920, 1080})->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_FixedPointLoop)->CAMERA_SIZES;
BENCHMARK(BM_HalideOneThread)->CAMERA_SIZES;
BENCHMARK(BM_HalideDefaultThreads)->CAMERA_SIZES->UseRealTime();
BENCHMARK(BM_HalideAvx2OneThread)->CAMERA_SIZES;
BENCHMARK(BM_HalideSse41OneThread)->CAMERA_SIZES;
BENCHMARK(BM_LibyuvNV21ToABGR)->CAMERA_SIZES;
BENCHMARK(BM_MemcpyRgbaFrame)->CAMERA_SIZES;

}  // namespace

BENCHMARK_MAIN();
