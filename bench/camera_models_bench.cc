// Per-point cost of the camera models beside their OpenCV twins, on the same points.
//
//   BM_PointToPixel/<family>:          camera-frame point -> pixel, without and with the point
//                                      Jacobian (through the virtual interface, double).
//   BM_PixelToRay/<family>:            pixel -> ray.
//   BM_OpenCVProjectPoints/<family>:   cv::projectPoints (rvec = tvec = 0), without and with its
//                                      Jacobian, for the families OpenCV shares.
//   BM_OpenCVUndistortPoints/<iters>:  cv::undistortPoints of the OpenCV-style model, 5 and 7
//                                      iterations.
//   BM_OpenCVFisheye*:                 cv::fisheye with D = 0, the field-of-view model's twin.
// items_per_second counts points; "allocs/point" counts operator-new allocations per point (the
// models make none; OpenCV's own buffers come from its allocator and are not counted).

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "bench/camera_points.h"
#include "benchmark/benchmark.h"
#include "perception/image_processing/camera_models/camera_model_factory.h"

namespace {
// Times camera projection and its inverse over one fixed set of 1000 points, once through the
// project's models and once through OpenCV calls set up to describe the same camera. The family
// table feeds both sides: its coefficients go to the model factory, and its OpenCV vector goes
// straight into the cv calls. Each benchmark prepares its inputs first, then snapshots this global
// counter, runs its loop and hands the snapshot to CountAllocations. That order matters, because
// an allocation made after the snapshot is charged to the measured code.
std::atomic<long> allocations{0};
}  // namespace

// The counting allocator pairs malloc with free; GCC cannot see that through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  // Relaxed order is enough because only the total is used and no other data is published through
  // the counter. The default array form of new forwards here, so vector storage and arrays both
  // count; over-aligned forms and direct malloc calls do not.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so a zero-byte request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using camera_models::CameraModel;
using camera_models::CameraModelFactory;

constexpr int kPoints = 1000;
constexpr double fu = 410.0, fv = 405.0, u0 = 318.5, v0 = 241.25;

struct Family {
  const char* name;
  const char* type;
  // Appended after fu, fv, u0, v0 in the order the type string lists them.
  std::vector<double> distortion;
  bool has_opencv_twin;
  // The third radial coefficient sits last, behind the tangential pair, so poly3's -0.005 goes to
  // slot five and its tangential slots stay zero.
  cv::Vec<double, 5> opencv;  // k1, k2, p1, p2, k3
};

// The order is part of the contract: the undistortion benchmark takes entry 1 and the fisheye ones
// entry 4 by position. Being a function-local static, the table is built on first use, which lets
// the registration below read it during static initialisation.
const std::vector<Family>& Families() {
  static const std::vector<Family> families = {
      {"pinhole", "pinhole_fu_fv_u0_v0", {}, true, {0, 0, 0, 0, 0}},
      {"ocvpinhole",
       "ocvpinhole_fu_fv_u0_v0_k1_k2_p1_p2_k3",
       {-0.28, 0.07, 0.0012, -0.0009, -0.005},
       true,
       {-0.28, 0.07, 0.0012, -0.0009, -0.005}},
      {"poly2", "calibu_fu_fv_u0_v0_k1_k2", {-0.28, 0.07}, true, {-0.28, 0.07, 0, 0, 0}},
      {"poly3", "calibu_fu_fv_u0_v0_k1_k2_k3", {-0.28, 0.07, -0.005}, true,
       {-0.28, 0.07, 0, 0, -0.005}},
      {"fov", "calibu_fu_fv_u0_v0_w", {0.92}, false, {}},
      {"fov_k1", "calibu_fu_fv_u0_v0_w_k1", {0.92, -0.02}, false, {}},
  };
  return families;
}

std::unique_ptr<CameraModel<double>> Build(const Family& f) {
  // Four intrinsics plus the family's coefficients: 4 entries for pinhole, 6 for fov_k1, 9 for
  // ocvpinhole.
  Eigen::VectorXd params(4 + f.distortion.size());
  params.head<4>() << fu, fv, u0, v0;
  for (size_t i = 0; i < f.distortion.size(); ++i) params(4 + i) = f.distortion[i];
  return CameraModelFactory<double>().BuildCameraModel(f.type, params, 640, 480);
}

// Points in front of the camera within a 60-degree cone, where every model is monotonic.
const std::vector<Eigen::Vector3d>& Points() {
  static const std::vector<Eigen::Vector3d> points = RandomCameraPoints(kPoints, 0.55);
  return points;
}

// Only x and y are scaled, so the factor multiplies x/z and y/z while the depth stays. With
// 0.9909, for example, a slope of 0.5 becomes about 0.4955.
std::vector<cv::Point3d> CvPoints(double scale = 1.0) {
  std::vector<cv::Point3d> out;
  for (const auto& p : Points()) out.emplace_back(scale * p(0), scale * p(1), p(2));
  return out;
}

void CountAllocations(benchmark::State& state, long before) {
  // Averaged over points, so a single allocation in a call that handles all 1000 points shows as
  // 0.001, not 1. Call it after the loop, when the iteration count is final.
  state.counters["allocs/point"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) /
      static_cast<double>(state.iterations() * kPoints));
  state.SetItemsProcessed(state.iterations() * kPoints);
}

void BM_PointToPixel(benchmark::State& state, const Family& f) {
  const auto model = Build(f);
  const bool with_jacobian = state.range(0) != 0;
  const auto& points = Points();
  // Fixed-size and declared outside the loop, so asking for the Jacobian adds no heap storage of
  // the benchmark's own.
  Eigen::Matrix<double, 2, 3, Eigen::RowMajor> J;
  const long before = allocations.load();
  for (auto _ : state) {
    for (const auto& p : points) {
      Eigen::Vector2d pixel;
      if (with_jacobian) {
        benchmark::DoNotOptimize(model->PointToPixel(p, &pixel, J));
        benchmark::DoNotOptimize(J.data());
      } else {
        benchmark::DoNotOptimize(model->PointToPixel(p, &pixel));
      }
      // Handing over the address makes the pixel observable, so the compiler cannot drop the
      // stores that computed it.
      benchmark::DoNotOptimize(pixel.data());
    }
  }
  CountAllocations(state, before);
}

void BM_PixelToRay(benchmark::State& state, const Family& f) {
  const auto model = Build(f);
  // The inputs are the model's own projections of the shared points, so the inversion is timed at
  // pixels the forward model produces. Filling this vector allocates, hence the snapshot comes
  // afterwards.
  std::vector<Eigen::Vector2d> pixels;
  for (const auto& p : Points()) {
    Eigen::Vector2d pixel;
    model->PointToPixel(p, &pixel);
    pixels.push_back(pixel);
  }
  const long before = allocations.load();
  for (auto _ : state) {
    for (const auto& pixel : pixels) {
      Eigen::Vector3d ray;
      benchmark::DoNotOptimize(model->PixelToRay(pixel, &ray));
      benchmark::DoNotOptimize(ray.data());
    }
  }
  CountAllocations(state, before);
}

// The field-of-view model gives a radius of f * atan(A * r) / w, while the equidistant fisheye
// gives f * atan(r). Dividing the focal lengths by w absorbs the first difference: 410 / 0.92 is
// about 445.7. The default of 1 leaves an ordinary pinhole matrix.
cv::Matx33d CameraMatrix(double w = 1.0) { return {fu / w, 0, u0, 0, fv / w, v0, 0, 0, 1}; }

void BM_OpenCVProjectPoints(benchmark::State& state, const Family& f) {
  const auto points = CvPoints();
  const cv::Vec3d zero(0, 0, 0);
  std::vector<cv::Point2d> pixels;
  // Kept across iterations so OpenCV can reuse the buffer. Its Jacobian also covers rotation,
  // translation, intrinsics and distortion, so it holds more columns than the 2x3 one timed in
  // BM_PointToPixel.
  cv::Mat jacobian;
  const bool with_jacobian = state.range(0) != 0;
  const long before = allocations.load();
  for (auto _ : state) {
    if (with_jacobian) {
      cv::projectPoints(points, zero, zero, CameraMatrix(), f.opencv, pixels, jacobian);
    } else {
      cv::projectPoints(points, zero, zero, CameraMatrix(), f.opencv, pixels);
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  CountAllocations(state, before);
}

// Same pixels as BM_PixelToRay builds, in OpenCV's type, so both inversions start from equal
// inputs.
std::vector<cv::Point2d> CvPixels(const Family& f) {
  const auto model = Build(f);
  std::vector<cv::Point2d> pixels;
  for (const auto& p : Points()) {
    Eigen::Vector2d pixel;
    model->PointToPixel(p, &pixel);
    pixels.emplace_back(pixel(0), pixel(1));
  }
  return pixels;
}

void BM_OpenCVUndistortPoints(benchmark::State& state) {
  const Family& f = Families()[1];
  const auto pixels = CvPixels(f);
  std::vector<cv::Point2d> normalized;
  // With COUNT alone the epsilon is not consulted, so every point costs exactly the requested
  // number of iterations.
  const cv::TermCriteria criteria(cv::TermCriteria::COUNT, static_cast<int>(state.range(0)), 0);
  const long before = allocations.load();
  for (auto _ : state) {
    // Without a new projection matrix the output stays in normalised x/z, y/z coordinates, which
    // is the counterpart of a ray rather than of a pixel.
    cv::undistortPoints(pixels, normalized, CameraMatrix(), f.opencv, cv::noArray(),
                        cv::noArray(), criteria);
    benchmark::DoNotOptimize(normalized.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_OpenCVUndistortPoints)->Arg(5)->Arg(7)->ArgName("iterations");

void BM_OpenCVFisheyeProjectPoints(benchmark::State& state) {
  const double w = Families()[4].distortion[0];
  // The factor A = 2 tan(w / 2) sits inside the arctangent, so it cannot be folded into the camera
  // matrix and has to go on the points. For w = 0.92 it is about 0.9909. Scaling happens before
  // the snapshot and is not timed.
  const auto points = CvPoints(2 * std::tan(w / 2));
  const cv::Vec3d zero(0, 0, 0);
  const cv::Vec4d D(0, 0, 0, 0);
  std::vector<cv::Point2d> pixels;
  cv::Mat jacobian;
  const bool with_jacobian = state.range(0) != 0;
  const long before = allocations.load();
  for (auto _ : state) {
    if (with_jacobian) {
      // The 0 is the skew, spelled out only to reach the Jacobian argument behind it.
      cv::fisheye::projectPoints(points, pixels, zero, zero, CameraMatrix(w), D, 0, jacobian);
    } else {
      cv::fisheye::projectPoints(points, pixels, zero, zero, CameraMatrix(w), D);
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_OpenCVFisheyeProjectPoints)->Arg(0)->Arg(1)->ArgName("jacobian");

void BM_OpenCVFisheyeUndistortPoints(benchmark::State& state) {
  const double w = Families()[4].distortion[0];
  const auto pixels = CvPixels(Families()[4]);
  const cv::Vec4d D(0, 0, 0, 0);
  std::vector<cv::Point2d> undistorted;
  const long before = allocations.load();
  for (auto _ : state) {
    // The results still carry the factor A; the loop leaves it in, since dividing it out is not
    // part of OpenCV's work.
    cv::fisheye::undistortPoints(pixels, undistorted, CameraMatrix(w), D);
    benchmark::DoNotOptimize(undistorted.data());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_OpenCVFisheyeUndistortPoints);

// The per-family benchmarks, registered by name.
const bool registered = [] {
  // Runs during static initialisation, so the benchmarks are registered before main starts and
  // name filters see them, for example BM_PointToPixel/poly3/jacobian:1.
  for (const Family& f : Families()) {
    const std::string name = f.name;
    benchmark::RegisterBenchmark(("BM_PointToPixel/" + name).c_str(), BM_PointToPixel, f)
        ->Arg(0)
        ->Arg(1)
        ->ArgName("jacobian");
    benchmark::RegisterBenchmark(("BM_PixelToRay/" + name).c_str(), BM_PixelToRay, f);
    // Families without a twin hold an all-zero OpenCV vector, which would quietly time a plain
    // pinhole under their name.
    if (f.has_opencv_twin) {
      benchmark::RegisterBenchmark(("BM_OpenCVProjectPoints/" + name).c_str(),
                                   BM_OpenCVProjectPoints, f)
          ->Arg(0)
          ->Arg(1)
          ->ArgName("jacobian");
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
