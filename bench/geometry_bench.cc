// Per-point camera projection and unprojection on the runtime's intrinsics vectors, with OpenCV
// measured beside it on the same points.
//
//   BM_Project*:      camera-frame point -> pixel (pinhole normalisation, then the lens model),
//                     with and without the point Jacobian.
//   BM_Unproject*:    pixel -> normalised undistorted point through the lookup tables.
//   BM_Build*:        building an undistortion table (one object per iteration).
//   BM_OpenCV*:       cv::projectPoints / cv::undistortPoints with the same polynomial model
//                     (OpenCV's k1, k2, k3 radial terms, no tangential terms). OpenCV has no
//                     field-of-view model, so the field-of-view rows have no OpenCV twin.
// Every benchmark handles batches of kPoints points; items_per_second counts points.

#include <cmath>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "base/geometry_toolbox/distortion_lut.h"
#include "bench/camera_points.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "benchmark/benchmark.h"

namespace {

using projection_toolbox::NoOutput;

constexpr int kPoints = 1000;

Eigen::Matrix<double, 5, 1> FovIntrinsics() {
  Eigen::Matrix<double, 5, 1> k;
  k << 255.0, 256.0, 319.5, 239.5, 0.92;
  return k;
}

Eigen::Matrix<double, 7, 1> PolyIntrinsics() {
  Eigen::Matrix<double, 7, 1> k;
  k << 500.0, 498.0, 320.0, 240.0, -0.28, 0.07, -0.005;
  return k;
}

// Points in front of the camera within a 90-degree cone.
const std::vector<Eigen::Vector3d>& CameraPoints() {
  static const std::vector<Eigen::Vector3d> points = RandomCameraPoints(kPoints, 0.8);
  return points;
}

template <typename Model>
void Project(benchmark::State& state, const Model& model, bool with_jacobian) {
  const auto& points = CameraPoints();
  Eigen::Matrix<double, 2, 3, Eigen::RowMajor> J_projection;
  Eigen::Matrix<double, 2, 2, Eigen::RowMajor> J_distortion;
  for (auto _ : state) {
    for (const auto& p : points) {
      Eigen::Vector2d m;
      Eigen::Vector2d pixel;
      if (with_jacobian) {
        projection_toolbox::ProjectPointNormalized<double>(p, m, J_projection);
        pixel = model(m, J_distortion);
        const Eigen::Matrix<double, 2, 3> J = J_distortion * J_projection;
        benchmark::DoNotOptimize(J);
      } else {
        projection_toolbox::ProjectPointNormalized<double>(p, m, NoOutput<double, 2, 3>());
        pixel = model(m, NoOutput<double, 2, 2>());
      }
      benchmark::DoNotOptimize(pixel);
    }
  }
  state.SetItemsProcessed(state.iterations() * points.size());
}

void BM_ProjectFov(benchmark::State& state) {
  const auto k = FovIntrinsics();
  Project(state,
          [&](const Eigen::Vector2d& m, projection_toolbox::MatrixView<double, 2, 2> J) {
            return projection_toolbox::DistortFisheye<double>(m, k, J, NoOutput<double, 2, 5>());
          },
          state.range(0) != 0);
}
BENCHMARK(BM_ProjectFov)->Arg(0)->Arg(1)->ArgName("jacobian");

void BM_ProjectPoly3(benchmark::State& state) {
  const auto k = PolyIntrinsics();
  Project(state,
          [&](const Eigen::Vector2d& m, projection_toolbox::MatrixView<double, 2, 2> J) {
            return projection_toolbox::DistortPoly3<double>(m, k, J, NoOutput<double, 2, 7>());
          },
          state.range(0) != 0);
}
BENCHMARK(BM_ProjectPoly3)->Arg(0)->Arg(1)->ArgName("jacobian");

void BM_ProjectFovLookupTable(benchmark::State& state) {
  const auto lut = geometry_toolbox::MakeDistortionLUT(Eigen::VectorXd(FovIntrinsics()));
  const bool with_jacobian = state.range(0) != 0;
  const auto& points = CameraPoints();
  Eigen::Matrix2d J;
  for (auto _ : state) {
    for (const auto& p : points) {
      Eigen::Vector2d pixel;
      lut->Distort(p.head<2>() / p(2), &pixel, with_jacobian ? &J : nullptr);
      benchmark::DoNotOptimize(pixel);
    }
  }
  state.SetItemsProcessed(state.iterations() * points.size());
}
BENCHMARK(BM_ProjectFovLookupTable)->Arg(0)->Arg(1)->ArgName("jacobian");

template <typename Intrinsics>
std::vector<Eigen::Vector2d> Pixels(const Intrinsics& k) {
  std::vector<Eigen::Vector2d> pixels;
  for (const auto& p : CameraPoints()) {
    pixels.push_back(projection_toolbox::DistortNormalizedPoint(p.head<2>() / p(2),
                                                                Eigen::VectorXd(k)));
  }
  return pixels;
}

void Unproject(benchmark::State& state, const Eigen::VectorXd& k) {
  const auto lut = geometry_toolbox::MakeUndistortionLUT(k);
  const auto pixels = Pixels(k);
  for (auto _ : state) {
    for (const auto& pixel : pixels) {
      Eigen::Vector2d m;
      benchmark::DoNotOptimize(lut->Undistort(pixel, &m));
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetItemsProcessed(state.iterations() * pixels.size());
}

void BM_UnprojectFovLookupTable(benchmark::State& state) {
  Unproject(state, Eigen::VectorXd(FovIntrinsics()));
}
BENCHMARK(BM_UnprojectFovLookupTable);

void BM_UnprojectPoly3LookupTable(benchmark::State& state) {
  Unproject(state, Eigen::VectorXd(PolyIntrinsics()));
}
BENCHMARK(BM_UnprojectPoly3LookupTable);

// Building the polynomial undistortion table: the benchmark lens, and a wide barrel lens whose
// table needs the safeguarded solve over part of its range.
void BM_BuildPoly3UndistortionTable(benchmark::State& state) {
  Eigen::VectorXd k(PolyIntrinsics());
  if (state.range(0) != 0) k.tail<3>() << -0.28, 0.07, 0.0;
  for (auto _ : state) benchmark::DoNotOptimize(geometry_toolbox::MakeUndistortionLUT(k));
}
BENCHMARK(BM_BuildPoly3UndistortionTable)->Arg(0)->Arg(1)->ArgName("wide");

cv::Matx33d CameraMatrix() {
  const auto k = PolyIntrinsics();
  return cv::Matx33d(k(0), 0, k(2), 0, k(1), k(3), 0, 0, 1);
}

cv::Mat DistortionCoefficients() {
  const auto k = PolyIntrinsics();
  return (cv::Mat_<double>(1, 5) << k(4), k(5), 0.0, 0.0, k(6));
}

void BM_OpenCVProjectPoints(benchmark::State& state) {
  std::vector<cv::Point3d> points;
  for (const auto& p : CameraPoints()) points.emplace_back(p(0), p(1), p(2));
  const cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F), tvec = cv::Mat::zeros(3, 1, CV_64F);
  const cv::Matx33d K = CameraMatrix();
  const cv::Mat dist = DistortionCoefficients();
  std::vector<cv::Point2d> pixels;
  cv::Mat jacobian;
  // Same model, same points: the two must agree before timing means anything.
  cv::projectPoints(points, rvec, tvec, K, dist, pixels);
  const Eigen::Vector2d ours = Pixels(PolyIntrinsics())[0];
  if (std::abs(ours(0) - pixels[0].x) > 1e-6 || std::abs(ours(1) - pixels[0].y) > 1e-6) {
    state.SkipWithError("OpenCV and the polynomial model disagree");
    return;
  }
  const bool with_jacobian = state.range(0) != 0;
  for (auto _ : state) {
    if (with_jacobian) {
      cv::projectPoints(points, rvec, tvec, K, dist, pixels, jacobian);
    } else {
      cv::projectPoints(points, rvec, tvec, K, dist, pixels);
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * points.size());
}
BENCHMARK(BM_OpenCVProjectPoints)->Arg(0)->Arg(1)->ArgName("jacobian");

void BM_OpenCVUndistortPoints(benchmark::State& state) {
  std::vector<cv::Point2d> pixels;
  for (const auto& p : Pixels(PolyIntrinsics())) pixels.emplace_back(p(0), p(1));
  const cv::Matx33d K = CameraMatrix();
  const cv::Mat dist = DistortionCoefficients();
  std::vector<cv::Point2d> normalized;
  for (auto _ : state) {
    cv::undistortPoints(pixels, normalized, K, dist);
    benchmark::DoNotOptimize(normalized.data());
  }
  state.SetItemsProcessed(state.iterations() * pixels.size());
}
BENCHMARK(BM_OpenCVUndistortPoints);

}  // namespace

BENCHMARK_MAIN();
