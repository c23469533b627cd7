// DoG keypoint detection on 640x480 textured images and their warps by known homographies, with
// OpenCV's SIFT detector measured beside it on the same images.
//
//   BM_ReferenceDoG:  ShortDoGScaleInvariantDetector (full-size pyramid and DoG stack).
//   BM_StreamingDoG:  OptimizedShortDoGScaleInvariantDetector (row rings, one pass).
//   BM_OpenCVSift:    cv::SIFT detection alone (no descriptors), nfeatures = the keypoint count
//                     of the streaming detector on the same image, one thread.
// Each iteration detects one frame, cycling through the images; time is per frame. Counters:
//   keypoints:      mean keypoints per frame;
//   repeatability:  over image pairs (a texture and its warp), the share of keypoints that map
//                   inside the other image and find one there within 2 px of the mapped position
//                   at a scale within a factor sqrt(2) of the mapped scale (both directions);
//   bytes:          what our detector holds (images, rings, scratch and keypoint storage).

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include "benchmark/benchmark.h"
#include "platform/quarlo_oem/cpu_feature_detector/dog_detector.h"
#include "platform/quarlo_oem/cpu_feature_detector/optimized_dog_detector.h"
#include "platform/quarlo_oem/cpu_feature_detector/testing/synthetic_images.h"

namespace {

using LaplacianDetector::ScaleSpaceKeypoint;
using LaplacianDetector::synthetic::GrayImage;
using LaplacianDetector::synthetic::Homography;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct Pair {
  GrayImage first;
  GrayImage second;  // first warped by H
  Homography H;
  Homography H_inverse;
};

// Rotations up to 30 degrees, scales 0.8 .. 1.25 and mild perspective.
const std::vector<Pair>& Pairs() {
  static const std::vector<Pair> pairs = [] {
    struct Motion {
      double degrees, scale, perspective;
    };
    const Motion motions[] = {{0, 1.0, 0},      {10, 1.0, 0},      {30, 1.0, 0},
                              {0, 0.8, 0},      {0, 1.25, 0},      {15, 0.9, 2e-4},
                              {-20, 1.1, -2e-4}, {5, 1.0, 3e-4}};
    std::vector<Pair> p;
    uint32_t seed = 1;
    for (const Motion& m : motions) {
      Pair pair{LaplacianDetector::synthetic::Texture(kWidth, kHeight, seed++, 8, 0.5),
                GrayImage(1, 1), {}, {}};
      pair.H = LaplacianDetector::synthetic::SimilarityWithPerspective(kWidth, kHeight, m.degrees,
                                                                       m.scale, m.perspective);
      pair.H_inverse = LaplacianDetector::synthetic::Invert(pair.H);
      pair.second = LaplacianDetector::synthetic::Warp(pair.first, pair.H, 128);
      p.push_back(std::move(pair));
    }
    return p;
  }();
  return pairs;
}

std::vector<const GrayImage*> Frames() {
  std::vector<const GrayImage*> frames;
  for (const Pair& p : Pairs()) {
    frames.push_back(&p.first);
    frames.push_back(&p.second);
  }
  return frames;
}

// A detected point in one detector's own scale unit.
struct Point {
  double x, y, scale;
};

// Counts the points of `a` that map inside image b through H, and of those, the ones with a
// point of `b` within 2 px and a scale within sqrt(2) of the mapped one.
void CountRepeated(const std::vector<Point>& a, const std::vector<Point>& b, const Homography& H,
                   int64_t* inside, int64_t* repeated) {
  for (const Point& p : a) {
    const auto q = LaplacianDetector::synthetic::Apply(H, p.x, p.y);
    if (q[0] < 0 || q[1] < 0 || q[0] > kWidth - 1 || q[1] > kHeight - 1) continue;
    // Local scale change: square root of the Jacobian determinant at p.
    const double e = 0.5;
    const auto px = LaplacianDetector::synthetic::Apply(H, p.x + e, p.y);
    const auto mx = LaplacianDetector::synthetic::Apply(H, p.x - e, p.y);
    const auto py = LaplacianDetector::synthetic::Apply(H, p.x, p.y + e);
    const auto my = LaplacianDetector::synthetic::Apply(H, p.x, p.y - e);
    const double det = (px[0] - mx[0]) * (py[1] - my[1]) - (px[1] - mx[1]) * (py[0] - my[0]);
    const double scale = p.scale * std::sqrt(std::fabs(det));
    ++*inside;
    for (const Point& r : b) {
      const double dx = r.x - q[0], dy = r.y - q[1];
      if (dx * dx + dy * dy > 4.0) continue;
      const double ratio = r.scale / scale;
      if (ratio <= std::sqrt(2.0) && ratio >= 1.0 / std::sqrt(2.0)) {
        ++*repeated;
        break;
      }
    }
  }
}

template <typename DetectFn>
double Repeatability(DetectFn detect) {
  int64_t inside = 0, repeated = 0;
  for (const Pair& p : Pairs()) {
    const std::vector<Point> a = detect(p.first);
    const std::vector<Point> b = detect(p.second);
    CountRepeated(a, b, p.H, &inside, &repeated);
    CountRepeated(b, a, p.H_inverse, &inside, &repeated);
  }
  return inside > 0 ? static_cast<double>(repeated) / inside : 0.0;
}

std::vector<Point> ToPoints(const std::vector<ScaleSpaceKeypoint>& keypoints) {
  std::vector<Point> points;
  for (const ScaleSpaceKeypoint& k : keypoints) points.push_back({k.refined_x, k.refined_y, k.sigma});
  return points;
}

template <typename Detector>
void RunOurs(benchmark::State& state, Detector* detector) {
  const std::vector<const GrayImage*> frames = Frames();
  size_t n = 0;
  int64_t keypoints = 0;
  for (auto _ : state) {
    const auto view = frames[n++ % frames.size()]->view();
    detector->detect(&view);
    keypoints += static_cast<int64_t>(detector->keypoints.size());
    benchmark::DoNotOptimize(detector->keypoints.data());
  }
  state.counters["keypoints"] =
      benchmark::Counter(static_cast<double>(keypoints) / state.iterations());
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(detector->allocated_bytes()));
  state.counters["repeatability"] = Repeatability([&](const GrayImage& image) {
    const auto view = image.view();
    detector->detect(&view);
    return ToPoints(detector->keypoints);
  });
}

void BM_ReferenceDoG(benchmark::State& state) {
  LaplacianDetector::ShortDoGScaleInvariantDetector detector(4, kWidth, kHeight, 1, true, 1.7f,
                                                             10.0f);
  RunOurs(state, &detector);
}
BENCHMARK(BM_ReferenceDoG)->Unit(benchmark::kMillisecond);

void BM_StreamingDoG(benchmark::State& state) {
  LaplacianDetector::OptimizedShortDoGScaleInvariantDetector detector(4, kWidth, kHeight, 1, 1.7f,
                                                                      10.0f);
  RunOurs(state, &detector);
}
BENCHMARK(BM_StreamingDoG)->Unit(benchmark::kMillisecond);

// The streaming detector's keypoint count on each frame, its thresholds adapted as in a stream.
const std::vector<int>& OurCounts() {
  static const std::vector<int> counts = [] {
    LaplacianDetector::OptimizedShortDoGScaleInvariantDetector detector(4, kWidth, kHeight, 1,
                                                                        1.7f, 10.0f);
    std::vector<int> c;
    const std::vector<const GrayImage*> frames = Frames();
    for (int pass = 0; pass < 2; ++pass) {
      c.clear();
      for (const GrayImage* f : frames) {
        const auto view = f->view();
        detector.detect(&view);
        c.push_back(static_cast<int>(detector.keypoints.size()));
      }
    }
    return c;
  }();
  return counts;
}

cv::Mat AsMat(const GrayImage& image) {
  return cv::Mat(image.height, image.width, CV_8UC1, const_cast<uint8_t*>(image.pixels.data()),
                 image.stride);
}

void BM_OpenCVSift(benchmark::State& state) {
  cv::setNumThreads(1);
  const std::vector<const GrayImage*> frames = Frames();
  std::vector<cv::Ptr<cv::SIFT>> sifts;
  for (int count : OurCounts()) sifts.push_back(cv::SIFT::create(count));
  std::vector<cv::KeyPoint> keypoints;
  size_t n = 0;
  int64_t total = 0;
  for (auto _ : state) {
    const size_t i = n++ % frames.size();
    sifts[i]->detect(AsMat(*frames[i]), keypoints);
    total += static_cast<int64_t>(keypoints.size());
    benchmark::DoNotOptimize(keypoints.data());
  }
  state.counters["keypoints"] =
      benchmark::Counter(static_cast<double>(total) / state.iterations());
  size_t index = 0;
  state.counters["repeatability"] = Repeatability([&](const GrayImage& image) {
    // Pairs() lists first, second in frame order.
    std::vector<cv::KeyPoint> k;
    sifts[index++ % sifts.size()]->detect(AsMat(image), k);
    std::vector<Point> points;
    for (const cv::KeyPoint& p : k) points.push_back({p.pt.x, p.pt.y, 0.5 * p.size});
    return points;
  });
}
BENCHMARK(BM_OpenCVSift)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
