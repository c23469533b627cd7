// The absolute-pose minimal solvers, EPnP and the five-point essential-matrix solver, with
// OpenGV's counterparts on the same data (OpenGV only here, never in the libraries):
//   BM_P3PKneip / BM_OpenGVP3PKneip:  absolute_pose::p3p_kneip;
//   BM_GP3PLee / BM_OpenGVGP3P:       three-camera rig, absolute_pose::gp3p;
//   BM_EfficientPnP / BM_OpenGVEPnP:  100 points, our default refinement, absolute_pose::epnp;
//   BM_FivePointHartley / BM_OpenGVNister: relative_pose::fivept_nister.
// The counter "median_error" is the median (over the scenes, 1 px noise at f = 500) of the
// rotation error in degrees of the best returned solution (for essential matrices: the angle
// between the normalised matrices, in degrees of arc on the unit sphere).

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/absolute_pose/NoncentralAbsoluteAdapter.hpp>
#include <opengv/absolute_pose/methods.hpp>
#include <opengv/relative_pose/CentralRelativeAdapter.hpp>
#include <opengv/relative_pose/methods.hpp>

#include "benchmark/benchmark.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/five_point_hartley.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/gp3p_lee.h"
#include "perception/image_processing/ransac_algorithms/minimal_pose_solvers/p3p_kneip.h"
#include "perception/image_processing/ransac_algorithms/robust_efficient_pnp/robust_efficient_pnp.h"
#include "perception/image_processing/ransac_algorithms/testing/absolute_pose_scene.h"
#include "perception/image_processing/ransac_algorithms/testing/two_view_scene.h"

namespace {

// The timed loops cycle through these scenes, so a reported time is an average over varied inputs
// and not the cost of a single one.
constexpr int kScenes = 256;
// One pixel in normalised image coordinates: 0.002, or about 0.11 degrees near the image centre.
constexpr double kPixel = 1.0 / 500.0;

// The product is the rotation that remains between a and b, the identity when they agree. Its
// angle lies between 0 and 180 degrees.
double RotationErrorDeg(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / M_PI;
}

// Takes a copy because it sorts. With an even count this is the upper of the two middle values:
// element 128, counted from 0, of 256.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// One index runs through all three vectors: the scene for our solvers, and the same noisy points
// as unit rays and map points in OpenGV's types.
struct AbsoluteProblems {
  std::vector<ransac_testing::AbsolutePoseScene> scenes;
  std::vector<opengv::bearingVectors_t> bearings;
  std::vector<opengv::points_t> points;
};

// Builds the scenes on the first call and keeps them, so our solver and OpenGV's get identical
// data. There is one slot for 3 points and one shared by all other counts, so only one count
// besides 3 may be used in a run, here 100. The cache never grows, which keeps the returned
// references valid.
const AbsoluteProblems& Problems(int num_points) {
  static std::vector<AbsoluteProblems> cache(2);
  AbsoluteProblems& p = cache[num_points == 3 ? 0 : 1];
  if (!p.scenes.empty()) return p;
  // A fixed seed, 45 for 3 points and 142 for 100, makes the runs repeatable.
  std::mt19937 rng(42 + num_points);
  std::normal_distribution<double> noise(0.0, kPixel);
  for (int i = 0; i < kScenes; ++i) {
    ransac_testing::AbsolutePoseScene scene =
        ransac_testing::RandomAbsolutePoseScene(&rng, num_points, 1.0, num_points == 3 ? 300.0 : 30.0);
    // The noise goes into the scene before the bearings are derived from it, so both libraries see
    // the same disturbed points, while the scene's rotation stays the exact reference.
    for (int k = 0; k < num_points; ++k) scene.x.col(k) += Eigen::Vector2d(noise(rng), noise(rng));
    opengv::bearingVectors_t b;
    opengv::points_t X;
    for (int k = 0; k < num_points; ++k) {
      b.push_back(Eigen::Vector3d(scene.x(0, k), scene.x(1, k), 1.0).normalized());
      X.push_back(scene.G_points.col(k));
    }
    p.scenes.push_back(scene);
    p.bearings.push_back(b);
    p.points.push_back(X);
  }
  return p;
}

// Works in two passes, as the other benchmarks here do: the first solves each scene once, untimed,
// to collect the errors, and the second is the timed loop. The median therefore doesn't depend on
// how many iterations the library picks. The library may call the function several times, and each
// call repeats the first pass.
void BM_P3PKneip(benchmark::State& state) {
  const AbsoluteProblems& p = Problems(3);
  minimal_pose_solvers::P3PKneip solver;
  std::vector<std::vector<double>> poses;
  std::vector<double> errors;
  for (int i = 0; i < kScenes; ++i) {
    const auto& s = p.scenes[i];
    // The solver takes pointers to fixed-size vectors, which column expressions are not, so the
    // columns are copied to locals. The timed loop makes the same copies, and they count towards
    // its time.
    const Eigen::Vector2d x1 = s.x.col(0), x2 = s.x.col(1), x3 = s.x.col(2);
    const Eigen::Vector3d X1 = s.G_points.col(0), X2 = s.G_points.col(1), X3 = s.G_points.col(2);
    solver.ComputePoses(&x1, &x2, &x3, &X1, &X2, &X3, &poses);
    // A scene without a solution keeps 180 degrees, the largest possible error, so failures push
    // the median up instead of dropping out of it.
    double best = 180.0;
    for (const auto& h : poses) {
      // A pose is read as a flat 3x4 matrix stored by rows: entry (r, c) is at 4 * r + c, so row 1
      // is h[4] to h[6] and h[7] is passed over.
      Eigen::Matrix3d R;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R(r, c) = h[4 * r + c];
      best = std::min(best, RotationErrorDeg(R, s.R));
    }
    errors.push_back(best);
  }
  int i = 0;
  for (auto _ : state) {
    const auto& s = p.scenes[i++ % kScenes];
    const Eigen::Vector2d x1 = s.x.col(0), x2 = s.x.col(1), x3 = s.x.col(2);
    const Eigen::Vector3d X1 = s.G_points.col(0), X2 = s.G_points.col(1), X3 = s.G_points.col(2);
    // Keeps the compiler from discarding a solve whose result nobody reads.
    benchmark::DoNotOptimize(solver.ComputePoses(&x1, &x2, &x3, &X1, &X2, &X3, &poses));
  }
  state.counters["median_error"] = Median(errors);
}
BENCHMARK(BM_P3PKneip);

// OpenGV returns [R | c] with R camera-to-world and c the camera centre.
void BM_OpenGVP3PKneip(benchmark::State& state) {
  const AbsoluteProblems& p = Problems(3);
  std::vector<double> errors;
  for (int i = 0; i < kScenes; ++i) {
    opengv::absolute_pose::CentralAbsoluteAdapter adapter(p.bearings[i], p.points[i]);
    double best = 180.0;
    for (const auto& T : opengv::absolute_pose::p3p_kneip(adapter)) {
      // The transpose is the inverse rotation, world to camera, which is the direction the scene's
      // R has. Without it even a perfect solution would show a large error.
      best = std::min(best, RotationErrorDeg(T.leftCols<3>().transpose(), p.scenes[i].R));
    }
    errors.push_back(best);
  }
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % kScenes;
    // The adapter is built inside the timed loop, so its construction is part of OpenGV's time.
    opengv::absolute_pose::CentralAbsoluteAdapter adapter(p.bearings[k], p.points[k]);
    benchmark::DoNotOptimize(opengv::absolute_pose::p3p_kneip(adapter));
  }
  state.counters["median_error"] = Median(errors);
}
BENCHMARK(BM_OpenGVP3PKneip);

// Uses all 100 points for a single pose, so there is no best of several solutions to pick, and its
// error goes straight into the median.
void BM_EfficientPnP(benchmark::State& state) {
  const AbsoluteProblems& p = Problems(100);
  Eigen::Matrix3d R;
  Eigen::Vector3d t;
  double error;
  std::vector<double> errors;
  for (int i = 0; i < kScenes; ++i) {
    robust_efficient_pnp::EstimatePoseEfficientPnP(p.scenes[i].G_points, p.scenes[i].x, &R, &t,
                                                   &error);
    errors.push_back(RotationErrorDeg(R, p.scenes[i].R));
  }
  int i = 0;
  for (auto _ : state) {
    const auto& s = p.scenes[i++ % kScenes];
    robust_efficient_pnp::EstimatePoseEfficientPnP(s.G_points, s.x, &R, &t, &error);
    benchmark::DoNotOptimize(error);
  }
  state.counters["median_error"] = Median(errors);
}
BENCHMARK(BM_EfficientPnP);

void BM_OpenGVEPnP(benchmark::State& state) {
  const AbsoluteProblems& p = Problems(100);
  std::vector<double> errors;
  for (int i = 0; i < kScenes; ++i) {
    opengv::absolute_pose::CentralAbsoluteAdapter adapter(p.bearings[i], p.points[i]);
    // A single camera-to-world pose comes back, so its rotation is transposed before the
    // comparison, as for P3P.
    const opengv::transformation_t T = opengv::absolute_pose::epnp(adapter);
    errors.push_back(RotationErrorDeg(T.leftCols<3>().transpose(), p.scenes[i].R));
  }
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % kScenes;
    opengv::absolute_pose::CentralAbsoluteAdapter adapter(p.bearings[k], p.points[k]);
    benchmark::DoNotOptimize(opengv::absolute_pose::epnp(adapter));
  }
  state.counters["median_error"] = Median(errors);
}
BENCHMARK(BM_OpenGVEPnP);

// Rig samples with 1 px of noise on each bearing; OpenGV sees the same rig-frame bearings from
// cameras with identity rotations at the same centres.
struct RigProblems {
  std::vector<ransac_testing::RigScene> scenes;
  std::vector<opengv::bearingVectors_t> bearings;
  std::vector<opengv::points_t> points;
  std::vector<opengv::translations_t> offsets;
};

// The lambda fills the static once, on first use, so both GP3P benchmarks work on the same noisy
// rigs.
const RigProblems& GP3PProblems() {
  static const RigProblems problems = [] {
    RigProblems p;
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, kPixel);
    for (int i = 0; i < kScenes; ++i) {
      ransac_testing::RigScene scene = ransac_testing::RandomRigScene(&rng, 3);
      opengv::bearingVectors_t b;
      opengv::points_t X;
      opengv::translations_t c;
      for (int k = 0; k < 3; ++k) {
        const Eigen::Vector3d f = scene.bearings.col(k);
        // For a unit ray f, u and v are unit vectors that span the plane across it. Noise along
        // them tilts the ray by about 0.11 degrees per standard deviation in each direction,
        // whereas noise along f would not turn it at all. f is a copy, so overwriting the column
        // below doesn't disturb it.
        const Eigen::Vector3d u = f.unitOrthogonal(), v = f.cross(u);
        scene.bearings.col(k) = (f + noise(rng) * u + noise(rng) * v).normalized();
        b.push_back(scene.bearings.col(k));
        X.push_back(scene.G_points.col(k));
        // The rays of a rig don't meet in one point, so each bearing needs the centre it starts
        // from.
        c.push_back(scene.camera_centres.col(k));
      }
      p.scenes.push_back(scene);
      p.bearings.push_back(b);
      p.points.push_back(X);
      p.offsets.push_back(c);
    }
    return p;
  }();
  return problems;
}

// Empties the vector first, because callers reuse it from scene to scene and poses of the previous
// scene must not be scored against this one.
bool SolveGP3P(const ransac_testing::RigScene& s,
               std::vector<minimal_pose_solvers::PoseMatrix>* poses) {
  poses->clear();
  return minimal_pose_solvers::GP3PLee(s.bearings.col(0), s.bearings.col(1), s.bearings.col(2),
                                       s.camera_centres.col(0), s.camera_centres.col(1),
                                       s.camera_centres.col(2), s.G_points.col(0),
                                       s.G_points.col(1), s.G_points.col(2), poses);
}

void BM_GP3PLee(benchmark::State& state) {
  const RigProblems& p = GP3PProblems();
  std::vector<minimal_pose_solvers::PoseMatrix> poses;
  std::vector<double> errors;
  for (int i = 0; i < kScenes; ++i) {
    SolveGP3P(p.scenes[i], &poses);
    double best = 180.0;
    // The solution and the scene hold the rotation in the same direction, so no transpose is
    // needed here.
    for (const auto& T : poses) best = std::min(best, RotationErrorDeg(T.leftCols<3>(), p.scenes[i].R));
    errors.push_back(best);
  }
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SolveGP3P(p.scenes[i++ % kScenes], &poses));
  state.counters["median_error"] = Median(errors);
}
BENCHMARK(BM_GP3PLee);

// OpenGV returns [R | t] of the rig in the map, as ours.
void BM_OpenGVGP3P(benchmark::State& state) {
  const RigProblems& p = GP3PProblems();
  // Bearing k belongs to camera k, so each of the three cameras sees exactly one point.
  const opengv::absolute_pose::NoncentralAbsoluteAdapter::camCorrespondences_t cameras = {0, 1, 2};
  const opengv::rotations_t rotations(3, Eigen::Matrix3d::Identity());
  std::vector<double> errors;
  for (int i = 0; i < kScenes; ++i) {
    opengv::absolute_pose::NoncentralAbsoluteAdapter adapter(p.bearings[i], cameras, p.points[i],
                                                             p.offsets[i], rotations);
    double best = 180.0;
    for (const auto& T : opengv::absolute_pose::gp3p(adapter)) {
      best = std::min(best, RotationErrorDeg(T.leftCols<3>(), p.scenes[i].R));
    }
    errors.push_back(best);
  }
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % kScenes;
    opengv::absolute_pose::NoncentralAbsoluteAdapter adapter(p.bearings[k], cameras, p.points[k],
                                                             p.offsets[k], rotations);
    benchmark::DoNotOptimize(opengv::absolute_pose::gp3p(adapter));
  }
  state.counters["median_error"] = Median(errors);
}
BENCHMARK(BM_OpenGVGP3P);

// The same five noisy point pairs per scene in two forms: flat doubles, four to a pair, for our
// solver, and unit rays per view for OpenGV.
struct RelativeProblems {
  std::vector<ransac_testing::TwoViewScene> scenes;
  std::vector<std::vector<double>> correspondences;  // second view first
  std::vector<opengv::bearingVectors_t> bearings1, bearings2;
};

const RelativeProblems& FivePointProblems() {
  static const RelativeProblems problems = [] {
    RelativeProblems p;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, kPixel);
    for (int i = 0; i < kScenes; ++i) {
      ransac_testing::TwoViewScene scene = ransac_testing::RandomTwoViewScene(&rng, 5);
      std::vector<double> c;
      opengv::bearingVectors_t b1, b2;
      for (int k = 0; k < 5; ++k) {
        scene.x1.col(k) += Eigen::Vector2d(noise(rng), noise(rng));
        scene.x2.col(k) += Eigen::Vector2d(noise(rng), noise(rng));
        // The order is x2, y2, x1, y1. Swapping the views would describe the transposed essential
        // matrix, which would no longer match the scene's.
        c.insert(c.end(), {scene.x2(0, k), scene.x2(1, k), scene.x1(0, k), scene.x1(1, k)});
        b1.push_back(Eigen::Vector3d(scene.x1(0, k), scene.x1(1, k), 1.0).normalized());
        b2.push_back(Eigen::Vector3d(scene.x2(0, k), scene.x2(1, k), 1.0).normalized());
      }
      p.scenes.push_back(scene);
      p.correspondences.push_back(c);
      p.bearings1.push_back(b1);
      p.bearings2.push_back(b2);
    }
    return p;
  }();
  return problems;
}

// An essential matrix is defined only up to scale and sign, so both are scaled to Frobenius norm 1
// and the nearer of b and -b counts. A chord of length d on the unit sphere spans the angle 2
// asin(d / 2). Perpendicular matrices have d = 1.414 and give 90 degrees, the largest result
// possible. The arguments are copies because they are normalised in place.
double EssentialErrorDeg(Eigen::Matrix3d a, Eigen::Matrix3d b) {
  a.normalize();
  b.normalize();
  const double d = std::min((a - b).norm(), (a + b).norm());
  return 2.0 * std::asin(std::min(1.0, d / 2.0)) * 180.0 / M_PI;
}

// One pointer per point pair: 20 values give the offsets 0, 4, 8, 12 and 16. The pointers lead
// into c, which must outlive them and must not be resized. The caller here passes vectors of the
// static problem set.
std::vector<const double*> Pointers(const std::vector<double>& c) {
  std::vector<const double*> p;
  for (size_t i = 0; i < c.size(); i += 4) p.push_back(c.data() + i);
  return p;
}

void BM_FivePointHartley(benchmark::State& state) {
  const RelativeProblems& p = FivePointProblems();
  minimal_pose_solvers::FivePointHartley solver;
  std::vector<Eigen::Matrix3d> essentials;
  std::vector<std::vector<const double*>> pointers;
  std::vector<double> errors;
  for (int i = 0; i < kScenes; ++i) {
    // Built before the timed loop, so that only the solver itself is measured there.
    pointers.push_back(Pointers(p.correspondences[i]));
    solver.ComputeEssentialMatrices(pointers.back(), &essentials);
    // Above the 90 degrees that EssentialErrorDeg can reach, so 180 marks a scene for which no
    // matrix was returned.
    double best = 180.0;
    for (const auto& E : essentials) best = std::min(best, EssentialErrorDeg(E, p.scenes[i].Essential()));
    errors.push_back(best);
  }
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(solver.ComputeEssentialMatrices(pointers[i++ % kScenes], &essentials));
  }
  state.counters["median_error"] = Median(errors);
}
BENCHMARK(BM_FivePointHartley);

// OpenGV's essentials map bearings of view 1 to view 2 transposed: f2^T E^T f1 = 0 in its
// convention, compared up to transposition.
void BM_OpenGVNisterEssential(benchmark::State& state) {
  const RelativeProblems& p = FivePointProblems();
  std::vector<double> errors;
  for (int i = 0; i < kScenes; ++i) {
    opengv::relative_pose::CentralRelativeAdapter adapter(p.bearings1[i], p.bearings2[i]);
    double best = 180.0;
    for (const auto& E : opengv::relative_pose::fivept_nister(adapter)) {
      best = std::min({best, EssentialErrorDeg(E, p.scenes[i].Essential()),
                       EssentialErrorDeg(E.transpose(), p.scenes[i].Essential())});
    }
    errors.push_back(best);
  }
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % kScenes;
    // Building this adapter is timed, unlike the pointer lists of our own solver, which are ready
    // before its loop starts.
    opengv::relative_pose::CentralRelativeAdapter adapter(p.bearings1[k], p.bearings2[k]);
    benchmark::DoNotOptimize(opengv::relative_pose::fivept_nister(adapter));
  }
  state.counters["median_error"] = Median(errors);
}
BENCHMARK(BM_OpenGVNisterEssential);

}  // namespace

// Supplies main, which runs the registered benchmarks and reads the library's options;
// --benchmark_filter=PnP, for example, runs just the two with PnP in their names.
BENCHMARK_MAIN();
