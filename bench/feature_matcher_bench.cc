// Temporal matching of 800 x 800 keypoints of a synthetic two-view pair, one thread:
//
//   BM_GyroMatch:        the gyro-predicted matcher with a valid prediction history (the
//                        steady state of tracking);
//   BM_BruteForceMatch:  the brute-force matcher of a 640 x 480 camera;
//   BM_OpenCVBFMatcher:  cv::BFMatcher(NORM_HAMMING, crossCheck = true) on the same descriptors.
//
// The goals: brute force at most as slow as OpenCV, the gyro matcher at most a tenth of brute
// force. Counters report the matches found.

#include <random>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "benchmark/benchmark.h"
#include "perception/image_processing/feature_processing/feature_matcher.h"
#include "perception/image_processing/feature_processing/testing/matching_scene.h"

namespace {

constexpr int kKeypoints = 800;

const matching_testing::MatchingScene& Scene() {
  static const matching_testing::MatchingScene scene = [] {
    std::mt19937 rng(1);
    return matching_testing::MakeMatchingScene(&rng, kKeypoints, 0.05, 0.05);
  }();
  return scene;
}

void BM_GyroMatch(benchmark::State& state) {
  const auto& scene = Scene();
  const auto camera = matching_testing::MakeCamera();
  feature_tracker::GyroFeatureMatcher matcher(*camera, kKeypoints, false);
  // A history whose current frame is the pair's previous frame.
  engine_data::FeatureMeasurements before = scene.previous;
  before.timestamp = scene.previous.timestamp - (scene.current.timestamp - scene.previous.timestamp);
  feature_tracker::Matches same;
  for (int k = 0; k < kKeypoints; ++k) same.emplace_back(k, k);
  matcher.UpdateParallax(scene.previous_undistorted, scene.previous_undistorted, before,
                         scene.previous, Eigen::Matrix3d::Identity(), same);
  feature_tracker::Matches matches;
  for (auto _ : state) {
    matcher.Match(scene.previous, scene.current, scene.previous_undistorted, scene.R, &matches);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = static_cast<double>(matches.size());
}
BENCHMARK(BM_GyroMatch);

void BM_BruteForceMatch(benchmark::State& state) {
  const auto& scene = Scene();
  feature_tracker::BruteForceFeatureMatcher matcher(matching_testing::kWidth,
                                                    matching_testing::kHeight, kKeypoints,
                                                    matching_testing::kWidth);
  feature_tracker::Matches matches;
  for (auto _ : state) {
    matcher.Match(scene.previous, scene.current, scene.previous_undistorted, scene.R, &matches);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = static_cast<double>(matches.size());
}
BENCHMARK(BM_BruteForceMatch);

cv::Mat Descriptors(const engine_data::FeatureMeasurements& set) {
  cv::Mat m(set.descriptors.Size(), engine_data::kLIFTDescriptorBytes, CV_8U);
  for (int k = 0; k < set.descriptors.Size(); ++k) {
    std::copy(set.descriptors.GetDescriptor(k),
              set.descriptors.GetDescriptor(k) + engine_data::kLIFTDescriptorBytes, m.ptr(k));
  }
  return m;
}

void BM_OpenCVBFMatcher(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto& scene = Scene();
  const cv::Mat query = Descriptors(scene.current), train = Descriptors(scene.previous);
  cv::BFMatcher matcher(cv::NORM_HAMMING, /*crossCheck=*/true);
  std::vector<cv::DMatch> matches;
  for (auto _ : state) {
    matcher.match(query, train, matches);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = static_cast<double>(matches.size());
}
BENCHMARK(BM_OpenCVBFMatcher);

}  // namespace

BENCHMARK_MAIN();
