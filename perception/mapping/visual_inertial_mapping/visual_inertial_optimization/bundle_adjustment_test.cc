// A small bundle adjustment on the synthetic world: ten keyframes of the field-of-view camera
// mounted with a non-identity I_T_C, a few hundred landmarks seen without noise. From perturbed
// poses and landmarks the solve must return to the truth, with Euclidean landmarks and with
// inverse-depth landmarks through the local terms.

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <ceres/loss_function.h>
#include <ceres/problem.h>
#include <ceres/solver.h>
#include <Eigen/Core>

#include "base/geometry_toolbox/landmark_toolbox.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "gtest/gtest.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_local_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "testing/synthetic/generator.h"

namespace visual_inertial_optimization {
namespace {

using bundle_error_terms::RollingShutterInfo;
using geometry_toolbox::QuaternionInverse;
using geometry_toolbox::QuaternionMultiplication;
using geometry_toolbox::QuaternionToRotationMatrix;

// Solve holds the first two fixed and moves the other eight. The frame spacing divides by this
// value minus one.
constexpr int kNumKeyframes = 10;

// The pixel comes from Pixel() below, not from the scene's own projection.
struct Observation {
  int keyframe;
  Eigen::Vector2d pixel;
};

// G_p is the true position. Observations are added in keyframe order, so the base is the earliest
// keyframe that sees the point.
struct Landmark {
  Eigen::Vector3d G_p;
  std::vector<Observation> observations;  // the first one is the base
};

// The truth that results are measured against. Solve perturbs and optimizes copies and leaves this
// untouched.
struct World {
  std::vector<Eigen::Matrix<double, 7, 1>> poses;  // [I_q_G, G_p_I]
  Eigen::Vector4d I_q_C;
  Eigen::Vector3d I_p_C;
  Eigen::VectorXd intrinsics;
  std::vector<Landmark> landmarks;
  double max_lens_difference = 0.0;  // our projection against the world's
};

// Takes the point through the keyframe pose and the camera mounting to a normalized image point,
// then applies the lens. Visibility is not checked; the caller asks the scene first.
Eigen::Vector2d Pixel(const World& w, int keyframe, const Eigen::Vector3d& G_p) {
  const Eigen::Matrix<double, 7, 1>& pose = w.poses[keyframe];
  return projection_toolbox::DistortNormalizedPoint(
      landmark_toolbox::ProjectGlobalLandmark({pose.head<4>(), pose.tail<3>()}, {w.I_q_C, w.I_p_C},
                                              G_p),
      w.intrinsics);
}

// Built on the first call, then shared by all tests for the life of the process. Poses, mounting
// and intrinsics must be filled before the landmark loop, because Pixel() reads them.
const World& SyntheticWorld() {
  static const World* world = [] {
    auto* w = new World;
    replay::SyntheticOptions options;
    options.seed = 3;
    options.field_of_view_lens = true;
    options.noise = replay::NoisePreset::kClean;
    const replay::SyntheticScene scene(options);
    const std::vector<int64_t> frames = scene.FrameTimes();
    std::vector<int64_t> times;
    for (int k = 0; k < kNumKeyframes; ++k) {
      // Spreads the keyframes from the first frame to the last. Multiplying before dividing keeps
      // the end exact: with 101 frames, k = 9 gives 9 * 100 / 9 = 100, whereas 9 * (100 / 9) would
      // stop at 99.
      times.push_back(frames[k * (frames.size() - 1) / (kNumKeyframes - 1)]);
      const replay::TrajectoryState s = scene.StateAt(times.back());
      Eigen::Matrix<double, 7, 1> pose;
      pose << s.I_q_G, s.G_p_I;
      w->poses.push_back(pose);
    }
    w->I_q_C = scene.I_T_C().quaternion();
    w->I_p_C = scene.I_T_C().translation();
    const std::vector<double>& params = scene.calibration().cameras[0].params;
    w->intrinsics = Eigen::Map<const Eigen::VectorXd>(params.data(), params.size());
    const int width = options.width, height = options.height;
    // Landmarks are found by casting pixels from every other keyframe: 5 keyframes * 7 rows * 9
    // columns, so at most 315.
    for (int k = 0; k < kNumKeyframes; k += 2) {
      for (int row = 0; row < 7; ++row) {
        for (int col = 0; col < 9; ++col) {
          // The grid shifts with the keyframe so that rays do not repeat the same pixels. The
          // first cell is at (0.5 * width / 9, 0.5 * height / 8) for k = 0, and at (1.1 * width /
          // 9, 0.9 * height / 8) for k = 2.
          const Eigen::Vector2d query((col + 0.5 + 0.3 * (k % 3)) * width / 9.0,
                                      (row + 0.5 + 0.2 * (k % 4)) * height / 8.0);
          const replay::PixelHit hit = scene.PixelQuery(times[k], query);
          if (!hit.hit) continue;
          Landmark landmark;
          landmark.G_p = hit.G_point;
          for (int j = 0; j < kNumKeyframes; ++j) {
            Eigen::Vector2d seen;
            if (!scene.Project(times[j], hit.G_point, &seen)) continue;
            const Eigen::Vector2d pixel = Pixel(*w, j, hit.G_point);
            // Tracks the worst disagreement between the two projections, but the pixel stored is
            // ours, so the scene's rounding does not enter the solve.
            w->max_lens_difference = std::max(w->max_lens_difference, (pixel - seen).norm());
            landmark.observations.push_back({j, pixel});
          }
          // Three views give six residuals for three unknowns, and leave an inverse-depth landmark
          // at least two views besides its base.
          if (landmark.observations.size() >= 3) w->landmarks.push_back(landmark);
        }
      }
    }
    return w;
  }();
  return *world;
}

// Half-angle form, vector part first and scalar last. For 2 degrees the vector part has length
// sin(1 degree) = 0.01745 and the scalar is 0.99985.
Eigen::Vector4d SmallRotation(const Eigen::Vector3d& axis, double angle) {
  Eigen::Vector4d q;
  q << axis.normalized() * std::sin(0.5 * angle), std::cos(0.5 * angle);
  return q;
}

// Normalizing three independent normal draws gives a direction uniform over the sphere.
Eigen::Vector3d RandomUnit(std::mt19937* rng) {
  std::normal_distribution<double> n;
  return Eigen::Vector3d(n(*rng), n(*rng), n(*rng)).normalized();
}

// Errors are the worst over all keyframes or landmarks, so one bad block cannot hide in an
// average.
struct Result {
  double max_rotation_error = 0.0;  // radians
  double max_position_error = 0.0;  // metres
  double max_landmark_error = 0.0;  // metres
  double cost = 0.0;
  int num_residuals = 0;
  int num_tangent_parameters = 0;
  bool converged = false;
};

// The camera pose of keyframe k, for converting inverse-depth landmarks.
void CameraPose(const World& w, const double* pose, Eigen::Matrix3d* G_R_C,
                Eigen::Vector3d* G_p_C) {
  // The pose stores the rotation from global to IMU; its transpose turns the camera mounting and
  // its offset into the global frame.
  const Eigen::Matrix3d G_R_I = QuaternionToRotationMatrix(Eigen::Vector4d(pose)).transpose();
  *G_R_C = G_R_I * QuaternionToRotationMatrix(w.I_q_C);
  *G_p_C = Eigen::Vector3d(pose + 4) + G_R_I * w.I_p_C;
}

// Perturbs the truth, builds the problem in the chosen landmark form, solves it and measures what
// is left. The seed is fixed, so both forms start from the same pose and landmark errors.
Result Solve(bool inverse_depth, double pixel_noise, bool huber) {
  const World& w = SyntheticWorld();
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<Eigen::Matrix<double, 7, 1>> poses = w.poses;
  for (int k = 2; k < kNumKeyframes; ++k) {
    // Each free pose starts 2 degrees and 5 cm away from the truth, in random directions.
    poses[k].head<4>() = QuaternionMultiplication(
        SmallRotation(RandomUnit(&rng), 2.0 * M_PI / 180.0), Eigen::Vector4d(poses[k].head<4>()));
    poses[k].tail<3>() += 0.05 * RandomUnit(&rng);
  }
  Eigen::Vector4d I_q_C = w.I_q_C;
  Eigen::Vector3d I_p_C = w.I_p_C;
  Eigen::VectorXd intrinsics = w.intrinsics;
  std::vector<Eigen::Vector3d> landmarks;
  for (const Landmark& l : w.landmarks) {
    const Eigen::Vector3d G_p = l.G_p + 0.1 * RandomUnit(&rng);
    if (!inverse_depth) {
      landmarks.push_back(G_p);
      continue;
    }
    Eigen::Matrix3d G_R_C;
    Eigen::Vector3d G_p_C;
    // Uses the perturbed base pose, not the true one, because the solver will read the landmark
    // relative to that estimate. A camera point (1, 2, 4) becomes (0.25, 0.5, 0.25): two ray
    // slopes and the inverse depth.
    CameraPose(w, poses[l.observations[0].keyframe].data(), &G_R_C, &G_p_C);
    const Eigen::Vector3d C_p = G_R_C.transpose() * (G_p - G_p_C);
    landmarks.emplace_back(C_p(0) / C_p(2), C_p(1) / C_p(2), 1.0 / C_p(2));
  }

  ceres::Problem problem;
  for (int k = 0; k < kNumKeyframes; ++k) {
    // Seven stored numbers but six degrees of freedom, as the quaternion must keep unit length.
    // The problem takes ownership, hence release().
    problem.AddParameterBlock(poses[k].data(), 7,
                              bundle_error_terms::CreatePoseManifold().release());
  }
  // Images alone leave the global position, orientation and scale free. One fixed pose settles the
  // first two, and the distance to a second one settles the scale.
  problem.SetParameterBlockConstant(poses[0].data());
  problem.SetParameterBlockConstant(poses[1].data());
  const RollingShutterInfo global_shutter;
  for (size_t i = 0; i < w.landmarks.size(); ++i) {
    const Landmark& l = w.landmarks[i];
    const int base = l.observations[0].keyframe;
    for (const Observation& o : l.observations) {
      Eigen::Vector2d keypoint = o.pixel;
      if (pixel_noise > 0.0) keypoint += pixel_noise * Eigen::Vector2d(noise(rng), noise(rng));
      // Null means plain squared error. The Huber loss is quadratic up to a residual norm of 3 and
      // grows linearly beyond it. The problem owns the object.
      ceres::LossFunction* loss = huber ? new ceres::HuberLoss(3.0) : nullptr;
      if (!inverse_depth) {
        problem.AddResidualBlock(
            new bundle_error_terms::VisualReprojectionError(keypoint, 5, global_shutter, nullptr,
                                                            1.0),
            loss, poses[o.keyframe].data(), intrinsics.data(), I_q_C.data(), I_p_C.data(),
            landmarks[i].data());
      } else if (o.keyframe == base) {
        // In its base image the landmark is already expressed in the camera frame, so no pose or
        // mounting is needed. This term constrains only the ray; the depth has to come from other
        // views.
        problem.AddResidualBlock(new bundle_error_terms::VisualLocalReprojectionErrorBaseImage(
                                     keypoint, Eigen::Vector2d::Zero(), 5, 3, global_shutter,
                                     nullptr, 1.0),
                                 loss, intrinsics.data(), landmarks[i].data());
      } else {
        // The observing pose comes first and the base pose last. Ceres rejects the same block
        // twice in one residual, so the base's own observation cannot use this term.
        problem.AddResidualBlock(new bundle_error_terms::VisualLocalReprojectionErrorSameCamera(
                                     keypoint, Eigen::Vector2d::Zero(), 5, 3, global_shutter,
                                     nullptr, 1.0),
                                 loss, poses[o.keyframe].data(), intrinsics.data(),
                                 I_q_C.data(), I_p_C.data(), landmarks[i].data(),
                                 poses[base].data());
      }
    }
  }
  // Set after the residuals, because the problem must already know the block. The mounting and the
  // intrinsics are then held at their true values.
  problem.SetManifold(I_q_C.data(), new bundle_error_terms::JPLQuaternionParameterization);
  problem.SetParameterBlockConstant(I_q_C.data());
  problem.SetParameterBlockConstant(I_p_C.data());
  problem.SetParameterBlockConstant(intrinsics.data());

  ceres::Solver::Options options;
  SetCeresOptionsFromFlags(&options);
  ceres::Solver::Summary summary;
  ceres::Solve(options, &problem, &summary);

  Result result;
  // Running out of iterations does not count as converged.
  result.converged = summary.termination_type == ceres::CONVERGENCE;
  result.cost = summary.final_cost;
  result.num_residuals = summary.num_residuals_reduced;
  // Constant blocks are left out: 8 free poses * 6, plus 3 for each landmark.
  result.num_tangent_parameters = summary.num_effective_parameters_reduced;
  for (int k = 0; k < kNumKeyframes; ++k) {
    // The rotation left between estimate and truth. Its vector part has length sin(angle / 2),
    // which is the same for q and -q; the clamp keeps rounding above 1 from making asin return
    // NaN.
    const Eigen::Vector4d dq = QuaternionMultiplication(
        Eigen::Vector4d(poses[k].head<4>()), QuaternionInverse(Eigen::Vector4d(w.poses[k].head<4>())));
    result.max_rotation_error =
        std::max(result.max_rotation_error, 2.0 * std::asin(std::min(1.0, dq.head<3>().norm())));
    result.max_position_error =
        std::max(result.max_position_error, (poses[k].tail<3>() - w.poses[k].tail<3>()).norm());
  }
  for (size_t i = 0; i < w.landmarks.size(); ++i) {
    Eigen::Vector3d G_p = landmarks[i];
    if (inverse_depth) {
      Eigen::Matrix3d G_R_C;
      Eigen::Vector3d G_p_C;
      CameraPose(w, poses[w.landmarks[i].observations[0].keyframe].data(), &G_R_C, &G_p_C);
      // Inverse of the conversion before the solve, now with the solved base pose: (0.25, 0.5, 1)
      // / 0.25 gives (1, 2, 4) again.
      G_p = G_R_C * Eigen::Vector3d(landmarks[i](0), landmarks[i](1), 1.0) / landmarks[i](2) +
            G_p_C;
    }
    result.max_landmark_error =
        std::max(result.max_landmark_error, (G_p - w.landmarks[i].G_p).norm());
  }
  return result;
}

TEST(BundleAdjustment, SyntheticWorldIsConsistent) {
  const World& w = SyntheticWorld();
  EXPECT_GT(w.landmarks.size(), 200u);
  EXPECT_LT(w.landmarks.size(), 600u);
  // An identity mounting would let mistakes in the camera-to-IMU transform go unnoticed.
  EXPECT_FALSE(geometry_toolbox::TypedTransformation<double>(w.I_q_C, w.I_p_C).IsIdentity());
  EXPECT_LT(w.max_lens_difference, 1e-6);
}

TEST(BundleAdjustment, ReturnsToTheTruth) {
  for (bool inverse_depth : {false, true}) {
    SCOPED_TRACE(inverse_depth ? "inverse depth" : "euclidean");
    // Without noise the residuals vanish at the truth, so the Huber loss does not move the
    // minimum.
    const Result r = Solve(inverse_depth, 0.0, true);
    EXPECT_TRUE(r.converged);
    EXPECT_LT(r.max_rotation_error, 1e-8);
    EXPECT_LT(r.max_position_error, 1e-8);
    EXPECT_LT(r.max_landmark_error, 1e-8);
  }
}

TEST(BundleAdjustment, CostMatchesThePixelNoise) {
  const Result r = Solve(false, 1.0, false);
  // Ceres's cost is half the sum of squares, and with unit noise that sum is expected to equal
  // residuals minus free parameters. With 4800 residuals and 948 parameters, a cost near 1926
  // gives 1. A robust loss would lower the cost, so it is off here.
  const double normalized = 2.0 * r.cost / (r.num_residuals - r.num_tangent_parameters);
  EXPECT_GE(normalized, 0.85);
  EXPECT_LE(normalized, 1.15);
  // Each free pose started 5 cm away, so the solve must end closer than it began.
  EXPECT_LT(r.max_position_error, 0.05);
}

}  // namespace
}  // namespace visual_inertial_optimization
