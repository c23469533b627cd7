// Keypoint descriptors on a 640x480 textured image, with OpenCV's binary descriptors beside them
// on the same keypoints, and the Hamming distance that matches them.
//
//   BM_Lift/<mode>/<four>: cpu_lift::LIFT::compute on the same 800 pruned DoG keypoints; mode 0
//                        plain FREAK, 1 lens-invariant with a field-of-view lens (w = 0.9),
//                        2 lens-invariant with a radial polynomial lens, 3 lens-invariant without
//                        distortion (a pinhole camera's profile); four 1 describes four
//                        keypoints at a time (the default), 0 one by one (same bytes); exact 1
//                        projects every pattern point's box corners through the lens instead of
//                        the per-keypoint fitted map (and, without distortion, keeps the
//                        distortion call and the one-by-one sampling).
//   BM_OpenCV/<which>:   cv::ORB (0) and cv::BRISK (1) compute() on the same keypoints, time per
//                        keypoint it describes.
//   BM_ExtractFeatures:  FeatureExtractorWrapper::ExtractFeatures (detection, pruning, 800
//                        lens-invariant descriptors) per frame.
//   BM_Hamming*:         per descriptor pair: all pairs of 800 x 800 descriptors (in cache), and
//                        pairs streamed from a set beyond the cache beside reading the same bytes.
// Time per keypoint is the counter "per_keypoint" (seconds); "recall" is the share of keypoints
// with a true partner (2 px) in a 30-degree rotated, 0.9-scaled warp whose mutual nearest
// neighbour is that partner. One thread.

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "base/engine_data/hamming_distance.h"
#include "benchmark/benchmark.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"
#include "platform/quarlo_oem/cpu_feature_detector/cpu_feature_detector_wrapper.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/descriptor_evaluation.h"
#include "platform/quarlo_oem/cpu_feature_detector/feature_extractor_wrapper.h"
#include "platform/quarlo_oem/cpu_feature_detector/lift_descriptor.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/synthetic_images.h"

namespace {

using LaplacianDetector::ScaleSpaceKeypoint;
using LaplacianDetector::synthetic::GrayImage;
namespace synthetic = LaplacianDetector::synthetic;

constexpr int kW = 640, kH = 480, kFeatures = 800;

struct Scene {
  GrayImage a = synthetic::Texture(kW, kH, 5);
  synthetic::Homography H = synthetic::SimilarityWithPerspective(kW, kH, 30, 0.9, 0);
  GrayImage b = synthetic::Warp(a, H, 0);
  std::vector<ScaleSpaceKeypoint> ka, kb;
  Scene() {
    cpu_feature_detector_wrapper::DetectorWrapper detector(kW, kH, kW, 4, true);
    detector.DetectAndPrune(a.pixels.data(), kFeatures, &ka);
    detector.DetectAndPrune(b.pixels.data(), kFeatures, &kb);
  }
};

const Scene& GetScene() {
  static const Scene scene;
  return scene;
}

double RecallOf(const std::vector<descriptor_evaluation::Point>& pa, const uint8_t* da,
                const std::vector<descriptor_evaluation::Point>& pb, const uint8_t* db, int bytes) {
  return descriptor_evaluation::MatchRecall(pa, da, pb, db, bytes,
                                            descriptor_evaluation::HomographyMap(GetScene().H), 2.0);
}

std::shared_ptr<cpu_lift::CameraCalibration> Calibration(int mode) {
  if (mode == 1) {
    return std::make_shared<cpu_lift::CameraCalibration>(
        std::vector<float>{300, 300, 319.5f, 239.5f, kW, kH, 0.9f}, true, true);
  }
  if (mode == 2) {
    return std::make_shared<cpu_lift::CameraCalibration>(
        std::vector<float>{500, 500, 319.5f, 239.5f, kW, kH, -0.2f, 0.05f, 0.0f}, false, true);
  }
  if (mode == 3) {
    return std::make_shared<cpu_lift::CameraCalibration>(
        std::vector<float>{500, 500, 319.5f, 239.5f, kW, kH, 0.0f, 0.0f, 0.0f}, false, true);
  }
  return std::make_shared<cpu_lift::CameraCalibration>(std::vector<float>{}, true, true);
}

std::vector<cpu_lift::LiftKeypoint> ToLift(const std::vector<ScaleSpaceKeypoint>& kps) {
  std::vector<cpu_lift::LiftKeypoint> out;
  for (const auto& kp : kps) out.push_back({kp.refined_level, kp.refined_x, kp.refined_y, 0.0f});
  return out;
}

std::vector<descriptor_evaluation::Point> Points(const std::vector<ScaleSpaceKeypoint>& kps) {
  std::vector<descriptor_evaluation::Point> out;
  for (const auto& kp : kps) out.push_back({kp.refined_x, kp.refined_y});
  return out;
}

void BM_Lift(benchmark::State& state) {
  const Scene& scene = GetScene();
  const int mode = static_cast<int>(state.range(0));
  cpu_lift::LIFT lift(mode != 0, Calibration(mode), kW, kH, kW, true, 4, 16.0f);
  lift.set_four_at_a_time(state.range(1) != 0);
  lift.set_exact_lens_sampling(state.range(2) != 0);
  std::vector<uint8_t> da(64 * scene.ka.size()), db(64 * scene.kb.size());
  auto kb = ToLift(scene.kb);
  lift.compute(scene.b.pixels.data(), &kb, db.data());
  for (auto _ : state) {
    auto ka = ToLift(scene.ka);
    lift.compute(scene.a.pixels.data(), &ka, da.data());
    benchmark::DoNotOptimize(da.data());
  }
  const double n = static_cast<double>(scene.ka.size());
  state.counters["keypoints"] = n;
  state.counters["per_keypoint"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
  state.counters["recall"] =
      RecallOf(Points(scene.ka), da.data(), Points(scene.kb), db.data(), 64);
}
BENCHMARK(BM_Lift)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}, {0}})
    ->Args({1, 1, 1})
    ->Args({2, 1, 1})
    ->Args({3, 1, 1})
    ->ArgNames({"mode", "four", "exact"})
    ->Unit(benchmark::kMicrosecond);

// BRISK gets the diameter of the FREAK pattern and estimates its own orientation. ORB describes at
// one pyramid level here and cannot estimate an orientation for given keypoints: it gets the
// LIFT orientation of the same keypoint (degrees, image axes).
std::vector<cv::KeyPoint> ToCv(const std::vector<ScaleSpaceKeypoint>& kps,
                               const std::vector<cpu_lift::LiftKeypoint>& oriented, bool orb) {
  std::vector<cv::KeyPoint> out;
  for (size_t k = 0; k < kps.size(); ++k) {
    const auto& kp = kps[k];
    const float size =
        2.0f * cpu_lift::PatternSize(cpu_lift::ScaleIndex(kp.refined_level, 4), 4, 16.0f);
    float angle = -oriented[k].angle * 180.0f / static_cast<float>(M_PI);
    if (angle < 0) angle += 360.0f;
    out.emplace_back(kp.refined_x, kp.refined_y, orb ? 31.0f : size, orb ? angle : -1.0f,
                     kp.response, 0);
  }
  return out;
}

std::vector<cpu_lift::LiftKeypoint> Oriented(const GrayImage& image,
                                             const std::vector<ScaleSpaceKeypoint>& kps) {
  cpu_lift::LIFT lift(false, Calibration(0), kW, kH, kW, true, 4, 16.0f);
  auto lk = ToLift(kps);
  std::vector<uint8_t> d(64 * lk.size());
  lift.compute(image.pixels.data(), &lk, d.data());
  return lk;
}

void BM_OpenCV(benchmark::State& state) {
  cv::setNumThreads(1);
  const Scene& scene = GetScene();
  cv::Ptr<cv::Feature2D> extractor;
  if (state.range(0) == 0) {
    extractor = cv::ORB::create(kFeatures);
  } else {
    extractor = cv::BRISK::create();
  }
  const cv::Mat a(kH, kW, CV_8UC1, const_cast<uint8_t*>(scene.a.pixels.data()));
  const cv::Mat b(kH, kW, CV_8UC1, const_cast<uint8_t*>(scene.b.pixels.data()));
  const bool orb = state.range(0) == 0;
  const auto oa = Oriented(scene.a, scene.ka), ob = Oriented(scene.b, scene.kb);
  std::vector<cv::KeyPoint> ka, kb = ToCv(scene.kb, ob, orb);
  cv::Mat da, db;
  extractor->compute(b, kb, db);
  size_t described = 0;
  for (auto _ : state) {
    ka = ToCv(scene.ka, oa, orb);
    extractor->compute(a, ka, da);
    described = ka.size();
    benchmark::DoNotOptimize(da.data);
  }
  std::vector<descriptor_evaluation::Point> pa, pb;
  for (const auto& k : ka) pa.push_back({k.pt.x, k.pt.y});
  for (const auto& k : kb) pb.push_back({k.pt.x, k.pt.y});
  // Per keypoint described (compute drops those whose pattern leaves the image).
  const double n = static_cast<double>(described);
  state.counters["keypoints"] = static_cast<double>(described);
  state.counters["per_keypoint"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
  // ORB: 32 bytes, BRISK: 64 bytes; the recall helper compares whole 16-byte blocks.
  state.counters["recall"] = RecallOf(pa, da.data, pb, db.data, da.cols);
}
BENCHMARK(BM_OpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_ExtractFeatures(benchmark::State& state) {
  const Scene& scene = GetScene();
  Eigen::VectorXd params(5);
  params << 300, 300, 319.5, 239.5, 0.9;
  auto camera = camera_models::CameraModelFactory<double>().BuildCameraModel(
      "calibu_fu_fv_u0_v0_w", params, kW, kH);
  CPUFeatureExtractor::FeatureExtractorWrapper extractor(kW, kH, kW, 4, kFeatures, camera.get(),
                                                         true, true);
  std::vector<ScaleSpaceKeypoint> kps;
  engine_data::BinaryFeatureStore descriptors;
  for (auto _ : state) {
    extractor.ExtractFeatures(scene.a.pixels.data(), &kps, &descriptors);
    benchmark::DoNotOptimize(descriptors.GetDescriptor(0));
  }
  state.counters["keypoints"] = static_cast<double>(kps.size());
}
BENCHMARK(BM_ExtractFeatures)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t r = rng();
    std::memcpy(&v[i], &r, std::min<size_t>(8, n - i));
  }
  return v;
}

using HammingFn = int (*)(const uint8_t*, const uint8_t*, int);

int HammingAvx512(const uint8_t* a, const uint8_t* b, int) {
  return engine_data::internal::HammingDistance64Avx512(a, b);
}

// The dispatching entry point (AVX-512 where the processor has it), and the portable, POPCNT and
// AVX-512 builds, each called directly.
template <HammingFn fn>
void BM_HammingAllPairs(benchmark::State& state) {
  if (fn == HammingAvx512 && !engine_data::internal::CpuHasAvx512Popcnt()) {
    state.SkipWithError("no AVX-512 VPOPCNTQ");
    return;
  }
  const std::vector<uint8_t> a = RandomBytes(800 * 64, 1), b = RandomBytes(800 * 64, 2);
  for (auto _ : state) {
    int64_t sum = 0;
    for (int i = 0; i < 800; ++i) {
      for (int j = 0; j < 800; ++j) sum += fn(&a[i * 64], &b[j * 64], 4);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_pair"] = benchmark::Counter(
      800.0 * 800.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_TEMPLATE(BM_HammingAllPairs, engine_data::HammingDistance);
BENCHMARK_TEMPLATE(BM_HammingAllPairs, engine_data::internal::HammingDistancePortable);
BENCHMARK_TEMPLATE(BM_HammingAllPairs, engine_data::internal::HammingDistancePopcnt);
BENCHMARK_TEMPLATE(BM_HammingAllPairs, HammingAvx512);

constexpr size_t kBigPairs = 1 << 20;  // 2 x 64 MiB of descriptors

const std::vector<uint8_t>& Big() {
  static const std::vector<uint8_t> big = RandomBytes(kBigPairs * 128, 3);
  return big;
}

void BM_HammingBeyondCache(benchmark::State& state) {
  const std::vector<uint8_t>& big = Big();
  for (auto _ : state) {
    int64_t sum = 0;
    for (size_t i = 0; i < kBigPairs; ++i) {
      sum += engine_data::HammingDistance(&big[i * 128], &big[i * 128 + 64], 4);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["per_pair"] = benchmark::Counter(
      kBigPairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HammingBeyondCache);

// Reading the same bytes: XOR of every 8-byte word.
void BM_ReadBeyondCache(benchmark::State& state) {
  const std::vector<uint8_t>& big = Big();
  for (auto _ : state) {
    uint64_t acc = 0;
    for (size_t i = 0; i < big.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, &big[i], 8);
      acc ^= w;
    }
    benchmark::DoNotOptimize(acc);
  }
  state.counters["per_pair"] = benchmark::Counter(
      kBigPairs, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadBeyondCache);

}  // namespace

BENCHMARK_MAIN();
