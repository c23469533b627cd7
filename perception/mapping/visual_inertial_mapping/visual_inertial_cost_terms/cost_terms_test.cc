/*
 * Checks the visual, prior and multi-map cost terms against references computed another way:
 * numeric differentiation, an equivalent term evaluated at an adjusted state, values worked out by
 * hand, and the messages of fatal checks. A seeded Scene supplies consistent geometry, and builder
 * functions turn it into a Problem, which pairs a cost function with parameter blocks in the order
 * that term expects. Problem::Evaluate then returns the residuals and dense Jacobians that the
 * tests compare. The block order ties the builders to the tests: many comparisons pick Jacobians
 * by index, so reordering a builder's blocks means updating those indices too.
 */
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ceres/gradient_checker.h>
#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "testing/synthetic_imu_parameters.h"
#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "base/logging/logging.h"
#include "gtest/gtest.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/multimap_visual_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/prior_error_terms.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_local_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_reprojection_error.h"

namespace bundle_error_terms {
namespace {

using Vec = std::vector<double>;
using geometry_toolbox::QuaternionInverse;
using geometry_toolbox::QuaternionMultiplication;
using geometry_toolbox::QuaternionToRotationMatrix;

// Entries 2 and 3 are the pixel where the optical axis lands, which the Values test uses directly.
// The vector's length also matters, because it is what selects the camera model.
const Vec kFov = {300.0, 305.0, 160.0, 120.0, 0.9};
const Vec kPoly = {300.0, 305.0, 160.0, 120.0, 0.05, -0.01, 0.002};

// The result has unit norm, with the vector part first and the scalar last. The half angle is at
// most max_angle / 2, so the scalar is non-negative for the default: with max_angle 0.1 the half
// angle stays within 0.05 and the rotation within 0.1 rad.
Eigen::Vector4d RandomQuaternion(std::mt19937* rng, double max_angle = M_PI) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const Eigen::Vector3d axis = Eigen::Vector3d(u(*rng), u(*rng), u(*rng)).normalized();
  const double half = 0.5 * max_angle * std::abs(u(*rng));
  Eigen::Vector4d q;
  q << axis * std::sin(half), std::cos(half);
  return q;
}

// The bound holds per component, not for the length: with scale 0.3 the vector can be up to about
// 0.52 long.
Eigen::Vector3d RandomVector(std::mt19937* rng, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  return Eigen::Vector3d(u(*rng), u(*rng), u(*rng));
}

// Orientation sits at offsets 0 to 3 and position at 4 to 6. Code that reads the position through
// data() + 4 depends on this layout.
Vec Pose(const Eigen::Vector4d& q, const Eigen::Vector3d& p) {
  return {q(0), q(1), q(2), q(3), p(0), p(1), p(2)};
}
// Copies the values, so the block owns its storage and can outlive the vector it came from.
Vec Of(const Eigen::VectorXd& v) { return Vec(v.data(), v.data() + v.size()); }

// A camera (pose and extrinsics) and a landmark in front of it, plus a base camera near it.
struct Scene {
  // Poses hold 7 values, orientations 4 and extrinsic positions 3, ready to be used as parameter
  // blocks. The base_ members describe the keyframe and camera in which the landmark is anchored.
  Vec pose, I_q_C, I_p_C, base_pose, base_I_q_C, base_I_p_C;
  Eigen::Vector3d G_p_L;
  Eigen::Vector3d inverse_depth;  // [alpha, beta, rho] in the base camera
  // Equal to the first two entries of inverse_depth. The local terms receive it at construction,
  // which lets a landmark block of size 1 carry nothing but rho.
  Eigen::Vector2d base_normalized;

  // One generator feeds the whole scene in sequence, so a seed reproduces its geometry within a
  // build. Inserting a draw changes the values drawn after it.
  explicit Scene(unsigned seed) {
    std::mt19937 rng(seed);
    const Eigen::Vector4d q = RandomQuaternion(&rng);
    const Eigen::Vector3d p = RandomVector(&rng, 2.0);
    const Eigen::Vector4d q_e = RandomQuaternion(&rng);
    const Eigen::Vector3d p_e = RandomVector(&rng, 0.1);
    pose = Pose(q, p);
    I_q_C = Of(q_e);
    I_p_C = Of(p_e);
    // The pose quaternion rotates global into IMU coordinates, so it is transposed here, while the
    // extrinsic one already rotates camera into IMU coordinates. The product takes camera to
    // global.
    const Eigen::Matrix3d G_R_C = QuaternionToRotationMatrix(q).transpose() *
                                  QuaternionToRotationMatrix(q_e);
    const Eigen::Vector3d G_p_C = p + QuaternionToRotationMatrix(q).transpose() * p_e;
    std::uniform_real_distribution<double> u(-0.4, 0.4), depth(2.0, 5.0);
    // The sideways offsets are scaled by the depth, so the normalised coordinates stay within 0.4
    // whatever the depth. With z = 4 and a draw of 0.25 the offset is 1.0 and the normalised
    // coordinate is 0.25 again. The landmark is therefore in front of the camera, at least 2 units
    // away.
    const double z = depth(rng);
    G_p_L = G_p_C + G_R_C * Eigen::Vector3d(u(rng) * z, u(rng) * z, z);
    // The base camera differs from the observing one by small steps: up to 0.1 rad and 0.3 per
    // axis for the pose, 0.05 rad and 0.02 per axis for the extrinsics. With a depth of at least 2
    // this keeps the landmark in front of the base camera too, which the divisions by Cb_p(2)
    // need.
    const Eigen::Vector4d q_b = QuaternionMultiplication(RandomQuaternion(&rng, 0.1), q);
    const Eigen::Vector3d p_b = p + RandomVector(&rng, 0.3);
    const Eigen::Vector4d q_eb = QuaternionMultiplication(RandomQuaternion(&rng, 0.05), q_e);
    const Eigen::Vector3d p_eb = p_e + RandomVector(&rng, 0.02);
    base_pose = Pose(q_b, p_b);
    base_I_q_C = Of(q_eb);
    base_I_p_C = Of(p_eb);
    const Eigen::Vector3d G_p_Cb = p_b + QuaternionToRotationMatrix(q_b).transpose() * p_eb;
    const Eigen::Matrix3d G_R_Cb = QuaternionToRotationMatrix(q_b).transpose() *
                                   QuaternionToRotationMatrix(q_eb);
    const Eigen::Vector3d Cb_p = G_R_Cb.transpose() * (G_p_L - G_p_Cb);
    // A landmark at (1, -0.5, 4) in the base camera becomes (0.25, -0.125, 0.25): two normalised
    // coordinates and the inverse of the depth. It describes the same point as G_p_L, so local and
    // global terms built from one scene observe the same landmark.
    inverse_depth << Cb_p(0) / Cb_p(2), Cb_p(1) / Cb_p(2), 1.0 / Cb_p(2);
    base_normalized = inverse_depth.head<2>();
  }
};

// A rolling-shutter integrator over constant gyro and accelerometer readings about t = 10 s.
RollingShutterInfo RollingShutter(double timestamp = 10.0) {
  const imu_integrator::ImuIntegratorParameters parameters =
      testing_util::IntegratorParametersFor(replay::NoiseParameters(), 9.81);
  const imu_integrator::ImuIntegrator integrator(parameters);
  imu_integrator::ImuMeasurementVector samples;
  // The 21 samples are 5 ms apart and reach 50 ms to both sides of the timestamp. The 30 ms
  // readout needs 15 ms to each side, so the row times lie well inside the sampled range.
  for (int i = -10; i <= 10; ++i) {
    engine_data::ImuMeasurement m;
    m.timestamp = timestamp + 0.005 * i;
    m.gyro.measurement = Eigen::Vector3d(0.5, -1.0, 2.0);
    m.accel.measurement = Eigen::Vector3d(0.4, -0.2, 10.5);
    samples.push_back(m);
  }
  // The quaternion is normalised because a state must hold a valid rotation. Corrected uses
  // differences between two integrated poses, not this state itself.
  imu_integrator::StateVector central;
  central << Eigen::Vector4d(0.1, 0.2, 0.3, 0.9).normalized(), Eigen::Vector3d::Zero(),
      Eigen::Vector3d(0.3, 1.0, -0.2), Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 2, 3);
  RollingShutterInfo info;
  info.enabled = true;
  info.readout_time = 0.03;
  info.timestamp = timestamp;
  info.scan_line_count = 240;
  // The integrator gets the same timestamp, readout time and row count as the info record. They
  // must agree, because row times are computed from the record and then looked up in the
  // integrator.
  info.pose_integrator =
      std::make_shared<rolling_shutter_pose_integrator::MappingRollingShutterPoseIntegrator>(
          integrator, central, samples, timestamp, info.readout_time, info.scan_line_count, 0.0);
  return info;
}

// The pose block moved by the integrated motion from the keyframe's time to that of row v.
Vec Corrected(const RollingShutterInfo& info, double v, const Vec& pose) {
  // Row 120 of 240 gives t_row = timestamp, hence no motion. The default keypoint's row 130 gives
  // 0.03 * (130 / 240 - 0.5) = 1.25 ms after it.
  const double t_row = info.timestamp + info.readout_time * (v / info.scan_line_count - 0.5);
  const Eigen::Matrix<double, 7, 1> at_0 = info.pose_integrator->GetPoseAtTime(info.timestamp);
  const Eigen::Matrix<double, 7, 1> at_row = info.pose_integrator->GetPoseAtTime(t_row);
  // Multiplying the row's orientation by the inverse of the keyframe's leaves just the rotation
  // between the two times. It goes on the left because it acts in the IMU frame, after the block's
  // own rotation from global.
  const Eigen::Vector4d q = QuaternionMultiplication(
      QuaternionMultiplication(Eigen::Vector4d(at_row.head<4>()),
                               QuaternionInverse(Eigen::Vector4d(at_0.head<4>()))),
      Eigen::Vector4d(pose.data()));
  // The displacement is a difference of two global positions, so it is added without rotating it.
  // The integrator's absolute position cancels.
  return Pose(q, Eigen::Vector3d(pose.data() + 4) + (at_row.tail<3>() - at_0.tail<3>()));
}

// Says how a block may move, which decides the manifold given to the gradient checker. kPlain
// stands for ordinary Euclidean values and maps to a null manifold.
enum Block { kPose, kFirstPose, kQuaternion, kPlain };

// Owns the cost function and the values it is evaluated at, so it can be moved but not copied.
// Entry i of kinds describes entry i of blocks. Tests that only evaluate leave kinds empty, while
// the gradient checks need it filled.
struct Problem {
  std::unique_ptr<ceres::CostFunction> cost;
  std::vector<Vec> blocks;
  std::vector<Block> kinds;

  // The pointers refer to this object's blocks, so they are valid only while the Problem lives and
  // its blocks are not resized or replaced.
  std::vector<const double*> Parameters() const {
    std::vector<const double*> p;
    for (const Vec& b : blocks) p.push_back(b.data());
    return p;
  }
  // Residuals and row-major Jacobians of every block.
  bool Evaluate(Eigen::VectorXd* r, std::vector<Eigen::MatrixXd>* J) const {
    const int m = cost->num_residuals();
    r->resize(m);
    std::vector<std::vector<double>> storage;
    std::vector<double*> jac;
    // Each buffer holds residual count times block size values and starts at zero, so a block the
    // term does not write reads as zeros. Pointers are collected in a second loop, after the
    // buffers exist.
    for (const Vec& b : blocks) storage.emplace_back(m * b.size());
    for (auto& s : storage) jac.push_back(s.data());
    const bool ok = cost->Evaluate(Parameters().data(), r->data(), jac.data());
    J->clear();
    for (size_t i = 0; i < blocks.size(); ++i) {
      // The map reads ceres' row-major order and the conversion to MatrixXd copies it, so the
      // results do not refer to the local buffers after the return.
      J->push_back(Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic,
                                            Eigen::RowMajor>>(storage[i].data(), m,
                                                              blocks[i].size()));
    }
    return ok;
  }
};

// The default row, 130, is deliberately not the middle row of the 240-row rolling shutter, where
// the correction would vanish.
Eigen::Vector2d Keypoint(double u = 150.0, double v = 130.0) { return Eigen::Vector2d(u, v); }

// The number of intrinsics passed to the term comes from the vector itself, so one builder covers
// both camera models. The shutter record defaults to disabled, and the null pointer means no
// distortion table.
Problem Reprojection(const Scene& s, const Vec& intrinsics, const RollingShutterInfo& rs = {},
                     const Eigen::Vector2d& keypoint = Keypoint()) {
  Problem p;
  p.cost = std::make_unique<VisualReprojectionError>(keypoint, intrinsics.size(), rs, nullptr,
                                                     0.7);
  p.blocks = {s.pose, intrinsics, s.I_q_C, s.I_p_C, Of(s.G_p_L)};
  p.kinds = {kPose, kPlain, kQuaternion, kPlain, kPlain};
  return p;
}

// The order must match kLocalNames, because the Jacobian test loops over these values as integers
// and uses them as indices for the names.
enum LocalKind { kGeneral, kBaseImage, kSameImu, kSameCamera };

// Size 3 gives [alpha, beta, rho]. Size 1 gives rho alone, and the bearing then comes from the
// base_normalized passed to the term. Both describe the same point.
Vec LandmarkBlock(const Scene& s, int landmark_size) {
  return landmark_size == 3 ? Of(s.inverse_depth) : Vec{s.inverse_depth(2)};
}

// Builds one of the four anchored terms. They differ in which base blocks coincide with the
// observing ones and are therefore left out. The intrinsics are fixed to the five-value model, and
// sigma is 0.7 as in Reprojection, so expected values can be shared.
Problem Local(LocalKind kind, const Scene& s, int landmark_size,
              const RollingShutterInfo& rs = {}) {
  Problem p;
  const Vec landmark = LandmarkBlock(s, landmark_size);
  const Eigen::Vector2d kp = Keypoint();
  switch (kind) {
    // Nothing is shared between observer and base, so this is the full list of eight blocks. The
    // tests use its Jacobians as the reference for the three reduced terms.
    case kGeneral:
      p.cost = std::make_unique<VisualLocalReprojectionError>(kp, s.base_normalized, 5,
                                                              landmark_size, rs, nullptr, 0.7);
      p.blocks = {s.pose,      kFov,       s.I_q_C,      s.I_p_C,
                  landmark,    s.base_pose, s.base_I_q_C, s.base_I_p_C};
      p.kinds = {kPose, kPlain, kQuaternion, kPlain, kPlain, kPose, kQuaternion, kPlain};
      break;
    case kBaseImage:
      p.cost = std::make_unique<VisualLocalReprojectionErrorBaseImage>(
          kp, s.base_normalized, 5, landmark_size, rs, nullptr, 0.7);
      p.blocks = {kFov, landmark};
      p.kinds = {kPlain, kPlain};
      // The observing image is the base image, so pose and extrinsics cancel and are not
      // parameters. With the rolling shutter on, the row's pose differs from the keyframe's, so
      // the term needs them to compute the pixel and its list grows from two blocks to five.
      if (rs.enabled) {
        p.blocks.insert(p.blocks.end(), {s.pose, s.I_q_C, s.I_p_C});
        p.kinds.insert(p.kinds.end(), {kPose, kQuaternion, kPlain});
      }
      break;
    // Both cameras sit on one IMU at one time, so a single pose block serves as observing and base
    // pose, while the base camera keeps its own extrinsics.
    case kSameImu:
      p.cost = std::make_unique<VisualLocalReprojectionErrorSameImu>(
          kp, s.base_normalized, 5, landmark_size, rs, nullptr, 0.7);
      p.blocks = {s.pose, kFov, s.I_q_C, s.I_p_C, landmark, s.base_I_q_C, s.base_I_p_C};
      p.kinds = {kPose, kPlain, kQuaternion, kPlain, kPlain, kQuaternion, kPlain};
      break;
    // One camera at two times: the extrinsics blocks serve both sides, and the base pose stays
    // separate.
    case kSameCamera:
      p.cost = std::make_unique<VisualLocalReprojectionErrorSameCamera>(
          kp, s.base_normalized, 5, landmark_size, rs, nullptr, 0.7);
      p.blocks = {s.pose, kFov, s.I_q_C, s.I_p_C, landmark, s.base_pose};
      p.kinds = {kPose, kPlain, kQuaternion, kPlain, kPlain, kPose};
      break;
  }
  return p;
}

// Builds a prior term by name. A name that matches none of the tests above the last branch yields
// the mapped-landmark term, so a new prior needs a branch of its own before it.
Problem Prior(const std::string& name, const Scene& s) {
  Problem p;
  // Nine values: one bias at 0 to 2, the velocity at 3 to 5 and the other bias at 6 to 8. The bias
  // prior reads the two outer triples and the zero-velocity term the middle one.
  const Vec speed_and_bias = {0.01, -0.02, 0.03, 0.5, -0.4, 0.3, 0.1, 0.2, -0.1};
  if (name == "FirstStateFixedPositionError") {
    p.cost = std::make_unique<FirstStateFixedPositionError>(Eigen::Vector3d(0.1, 0.2, 0.3), 0.1);
    p.blocks = {s.pose};
    p.kinds = {kFirstPose};
  } else if (name == "FixedPositionError") {
    p.cost = std::make_unique<FixedPositionError>(0.2);
    p.blocks = {s.pose, s.base_pose};
    p.kinds = {kPose, kPose};
  } else if (name == "GaussianBiasPriorErrorTerm") {
    // A times its transpose is positive semidefinite for any A, and adding 0.1 on the diagonal
    // lifts its eigenvalues to at least 0.1. The covariance is thus positive definite, as the term
    // requires, whatever Random returns.
    Eigen::Matrix<double, 6, 6> A = Eigen::Matrix<double, 6, 6>::Random();
    p.cost = std::make_unique<GaussianBiasPriorErrorTerm>(
        Eigen::Vector3d(0.02, 0.0, 0.01), Eigen::Vector3d(0.1, 0.0, -0.2),
        A * A.transpose() + 0.1 * Eigen::Matrix<double, 6, 6>::Identity());
    p.blocks = {speed_and_bias};
    p.kinds = {kPlain};
  } else if (name == "ZeroVelocityError") {
    p.cost = std::make_unique<ZeroVelocityError>(0.01);
    p.blocks = {speed_and_bias};
    p.kinds = {kPlain};
  } else {  // MappedPointLandmarksErrorTerm at zero covariance
    // With zero covariance the weight is 1 / sigma and does not depend on the pose. Otherwise the
    // weight would move with the pose while the term's Jacobian holds it fixed, and numeric
    // differentiation would disagree.
    p.cost = std::make_unique<MappedPointLandmarksErrorTerm>(
        Keypoint(), s.G_p_L, Eigen::Matrix3d::Zero(), Eigen::Vector4d(s.I_q_C.data()),
        Eigen::Vector3d(s.I_p_C.data()), Eigen::Matrix<double, 5, 1>(kFov.data()), 0.8);
    p.blocks = {s.pose};
    p.kinds = {kPose};
  }
  return p;
}

// Runs each term on three scenes and compares its analytic Jacobians with numeric ones in the
// manifolds' tangent spaces.
TEST(CostTerms, JacobiansAgreeWithNumericDifferentiation) {
  struct Case {
    std::string name;
    std::function<Problem(const Scene&)> make;
  };
  // The rolling shutter stays off in these cases. The terms hold its correction constant when
  // differentiating, whereas a numeric derivative would also include how the correction acts on a
  // changed pose. A separate test covers that setting.
  std::vector<Case> cases = {
      {"VisualReprojectionError 5", [](const Scene& s) { return Reprojection(s, kFov); }},
      {"VisualReprojectionError 7", [](const Scene& s) { return Reprojection(s, kPoly); }},
  };
  const char* kLocalNames[] = {"Local", "BaseImage", "SameImu", "SameCamera"};
  for (int kind = kGeneral; kind <= kSameCamera; ++kind) {
    for (int size : {1, 3}) {
      cases.push_back({std::string(kLocalNames[kind]) + " L" + std::to_string(size),
                       [kind, size](const Scene& s) {
                         // The kind and size are captured by value because the lambda runs after
                         // the loops that set them have finished.
                         return Local(static_cast<LocalKind>(kind), s, size);
                       }});
    }
  }
  for (const char* name : {"FirstStateFixedPositionError", "FixedPositionError",
                           "GaussianBiasPriorErrorTerm", "ZeroVelocityError",
                           "MappedPointLandmarksErrorTerm"}) {
    cases.push_back({name, [name](const Scene& s) { return Prior(name, s); }});
  }

  const JPLQuaternionParameterization quaternion;
  const std::unique_ptr<ceres::Manifold> pose = CreatePoseManifold();
  const std::unique_ptr<ceres::Manifold> first_pose = CreateFirstPoseManifold();
  for (const Case& c : cases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
      const Scene scene(seed);
      const Problem p = c.make(scene);
      // One entry per parameter block, in block order. The checker borrows these pointers, so the
      // manifolds are created outside the loop and outlive it.
      std::vector<const ceres::Manifold*> manifolds;
      for (Block kind : p.kinds) {
        manifolds.push_back(kind == kPose         ? pose.get()
                            : kind == kFirstPose  ? first_pose.get()
                            : kind == kQuaternion ? &quaternion
                                                  : nullptr);
      }
      ceres::NumericDiffOptions options;
      ceres::GradientChecker checker(p.cost.get(), &manifolds, options);
      ceres::GradientChecker::ProbeResults results;
      // Probe fails when analytic and numeric Jacobians differ by more than a relative 1e-6. Its
      // log names the offending block, which is why it is attached to the failure.
      EXPECT_TRUE(checker.Probe(p.Parameters().data(), 1e-6, &results)) << results.error_log;
    }
  }
}

// With the rolling shutter on, the reported blocks are those of the rolling-shutter-free term
// at the corrected observing pose and the uncorrected base pose.
TEST(CostTerms, RollingShutterJacobiansTreatTheCorrectionAsConstant) {
  const RollingShutterInfo rs = RollingShutter();
  // Must be the row of the keypoint the builders use, or the reference would be corrected to
  // another time than the term.
  const double v = Keypoint()(1);
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    const Scene scene(seed);
    // Only the observing pose is replaced. The base pose stays as it was, because the correction
    // belongs to the image that observed the keypoint.
    Scene corrected = scene;
    corrected.pose = Corrected(rs, v, scene.pose);
    // Guards against a vacuous test: if the correction were negligible, ignoring it would pass
    // too. The gyro reading of about 2.29 rad/s over 1.25 ms turns the pose by about 2.9 mrad,
    // which changes the quaternion by about 1.4e-3.
    ASSERT_GT((Eigen::Map<const Eigen::VectorXd>(corrected.pose.data(), 7) -
               Eigen::Map<const Eigen::VectorXd>(scene.pose.data(), 7))
                  .norm(),
              1e-3);
    Eigen::VectorXd r, r_ref;
    std::vector<Eigen::MatrixXd> J, J_ref;

    ASSERT_TRUE(Reprojection(scene, kFov, rs).Evaluate(&r, &J));
    ASSERT_TRUE(Reprojection(corrected, kFov).Evaluate(&r_ref, &J_ref));
    EXPECT_LT((r - r_ref).norm(), 1e-9);
    for (int i = 0; i < 5; ++i) EXPECT_LT((J[i] - J_ref[i]).norm(), 1e-9) << "block " << i;

    for (int size : {1, 3}) {
      SCOPED_TRACE(size);
      // The reference: the general local term, base blocks as the term uses them.
      Scene reference = corrected;
      // Overwrites the shared r_ref and J_ref, so the comparisons that follow a call belong to
      // that call's reference. Its blocks are numbered 0 pose, 1 intrinsics, 2 and 3 extrinsics, 4
      // landmark, 5 base pose, 6 and 7 base extrinsics.
      auto general = [&](const Scene& s) {
        EXPECT_TRUE(Local(kGeneral, s, size).Evaluate(&r_ref, &J_ref));
      };
      const Eigen::MatrixXd zero_pose = Eigen::MatrixXd::Zero(2, 7);

      general(corrected);
      ASSERT_TRUE(Local(kGeneral, scene, size, rs).Evaluate(&r, &J));
      EXPECT_LT((r - r_ref).norm(), 1e-9);
      for (int i = 0; i < 8; ++i) EXPECT_LT((J[i] - J_ref[i]).norm(), 1e-9) << "block " << i;

      // Same camera: the base extrinsics are the observing ones.
      reference.base_I_q_C = scene.I_q_C;
      reference.base_I_p_C = scene.I_p_C;
      general(reference);
      ASSERT_TRUE(Local(kSameCamera, scene, size, rs).Evaluate(&r, &J));
      EXPECT_LT((r - r_ref).norm(), 1e-9);
      for (int i : {0, 1, 4, 5}) EXPECT_LT((J[i] - J_ref[i]).norm(), 1e-9) << "block " << i;
      // One extrinsics block plays two roles here, so by the chain rule its Jacobian is the sum of
      // the reference's observing part (block 2) and base part (block 6). The position follows in
      // the same way from blocks 3 and 7.
      EXPECT_LT((J[2] - J_ref[2] - J_ref[6]).norm(), 1e-9);
      EXPECT_LT((J[3] - J_ref[3] - J_ref[7]).norm(), 1e-9);

      // Same IMU: the base pose is the uncorrected pose block, whose part is added to it.
      reference = corrected;
      reference.base_pose = scene.pose;
      general(reference);
      ASSERT_TRUE(Local(kSameImu, scene, size, rs).Evaluate(&r, &J));
      EXPECT_LT((r - r_ref).norm(), 1e-9);
      EXPECT_LT((J[0] - J_ref[0] - J_ref[5]).norm(), 1e-9);
      for (int i : {1, 2, 3, 4}) EXPECT_LT((J[i] - J_ref[i]).norm(), 1e-9) << "block " << i;
      // With no base pose block, the base extrinsics move up one place: 5 and 6 here correspond to
      // 6 and 7 in the reference.
      EXPECT_LT((J[5] - J_ref[6]).norm(), 1e-9);
      EXPECT_LT((J[6] - J_ref[7]).norm(), 1e-9);
      // Its pose Jacobian is small: the pose nearly cancels between observer and base.
      EXPECT_LT(J[0].norm(), 0.2 * J_ref[0].norm());

      // Base image: same IMU and camera; pose and extrinsics blocks are zeros.
      reference.base_I_q_C = scene.I_q_C;
      reference.base_I_p_C = scene.I_p_C;
      general(reference);
      ASSERT_TRUE(Local(kBaseImage, scene, size, rs).Evaluate(&r, &J));
      EXPECT_LT((r - r_ref).norm(), 1e-9);
      // This term lists the intrinsics first and the landmark second, which are blocks 1 and 4 of
      // the reference.
      EXPECT_LT((J[0] - J_ref[1]).norm(), 1e-9);
      EXPECT_LT((J[1] - J_ref[4]).norm(), 1e-9);
      // Exact comparison is right here, since the expected entries are plain zeros and not the
      // result of a cancellation. The correction is held constant, so moving the pose or
      // extrinsics does not count as moving the pixel.
      EXPECT_EQ(J[2], zero_pose);
      EXPECT_EQ(J[3], Eigen::MatrixXd::Zero(2, 4));
      EXPECT_EQ(J[4], Eigen::MatrixXd::Zero(2, 3));
    }
  }
}

TEST(CostTerms, MappedLandmarkWhitensWithTheProjectedCovariance) {
  const Scene scene(4);
  const Eigen::Vector4d I_q_C(scene.I_q_C.data());
  const Eigen::Vector3d I_p_C(scene.I_p_C.data());
  const Eigen::Matrix<double, 5, 1> intrinsics(kFov.data());
  const double sigma = 0.8;
  // The off-diagonal entries make the pixel covariance non-diagonal, so the test can tell a full
  // whitening matrix from a per-axis scaling.
  const Eigen::Matrix3d covariance =
      (Eigen::Matrix3d() << 0.04, 0.01, 0.0, 0.01, 0.09, -0.02, 0.0, -0.02, 0.01).finished();
  // Zero covariance and sigma 1 make the weight the identity, so the residual is the plain pixel
  // error and can be whitened by hand below.
  auto plain = [&](const Eigen::Vector3d& G_p_L) {
    Problem p;
    p.cost = std::make_unique<MappedPointLandmarksErrorTerm>(
        Keypoint(), G_p_L, Eigen::Matrix3d::Zero(), I_q_C, I_p_C, intrinsics, 1.0);
    p.blocks = {scene.pose};
    return p;
  };
  // The pixel's Jacobian with respect to the landmark, by central differences.
  Eigen::Matrix<double, 2, 3> J_L;
  std::vector<Eigen::MatrixXd> unused;
  for (int i = 0; i < 3; ++i) {
    Eigen::VectorXd rp, rm;
    Eigen::Vector3d d = Eigen::Vector3d::Zero();
    d(i) = 1e-6;
    plain(scene.G_p_L + d).Evaluate(&rp, &unused);
    plain(scene.G_p_L - d).Evaluate(&rm, &unused);
    // The steps are 1e-6 to either side, hence the division by 2e-6. The keypoint is the same in
    // both residuals and cancels, which leaves the derivative of the pixel.
    J_L.col(i) = (rp - rm) / 2e-6;
  }
  // The landmark's uncertainty carried into the image, plus the pixel noise. The sigma squared
  // term keeps the sum positive definite even when the landmark is perfectly known.
  const Eigen::Matrix2d S =
      J_L * covariance * J_L.transpose() + sigma * sigma * Eigen::Matrix2d::Identity();
  // The inverse of the lower Cholesky factor L turns S into the identity: L_inv * S * L_inv^T = I.
  // Other square roots of the inverse would give the same cost but different residuals, so the
  // comparison fixes this particular choice.
  const Eigen::Matrix2d L_inv =
      Eigen::LLT<Eigen::Matrix2d>(S).matrixL().solve(Eigen::Matrix2d::Identity());

  Eigen::VectorXd r_plain, r;
  std::vector<Eigen::MatrixXd> J_plain, J;
  plain(scene.G_p_L).Evaluate(&r_plain, &J_plain);
  Problem whitened;
  whitened.cost = std::make_unique<MappedPointLandmarksErrorTerm>(
      Keypoint(), scene.G_p_L, covariance, I_q_C, I_p_C, intrinsics, sigma);
  whitened.blocks = {scene.pose};
  ASSERT_TRUE(whitened.Evaluate(&r, &J));
  // The tolerance is relative and fairly loose because J_L, and so L_inv, carries the error of the
  // central differences.
  EXPECT_LT((r - L_inv * r_plain).norm(), 1e-6 * r.norm());
  // The same matrix multiplies the Jacobian with no extra term, so the weight counts as constant
  // although it is computed at the current pose.
  EXPECT_LT((J[0] - L_inv * J_plain[0]).norm(), 1e-6 * J[0].norm());
}

// Evaluates the problem and leaves the residual in r, which is what the callers in Values use as
// an expected value. A failed evaluation is reported as a test failure.
double ResidualNorm(const Problem& p, Eigen::VectorXd* r) {
  std::vector<Eigen::MatrixXd> J;
  EXPECT_TRUE(p.Evaluate(r, &J));
  return r->norm();
}

TEST(CostTerms, Values) {
  const Vec identity_pose = {0, 0, 0, 1, 0, 0, 0};
  const Vec identity_q = {0, 0, 0, 1}, zero = {0, 0, 0};
  const Eigen::Vector2d kp(150.0, 100.0);
  const double sigma = 0.5;
  // A landmark straight ahead projects to the principal point, so the residual needs no projection
  // code: (160 - 150) / 0.5 = 20 and (120 - 100) / 0.5 = 40.
  const Eigen::Vector2d on_axis((kFov[2] - kp(0)) / sigma, (kFov[3] - kp(1)) / sigma);
  auto on_axis_term = [&](const RollingShutterInfo& rs, const Eigen::Vector2d& keypoint) {
    Problem p;
    p.cost = std::make_unique<VisualReprojectionError>(keypoint, 5, rs, nullptr, sigma);
    // With identity pose and extrinsics, the landmark (0, 0, 1) lies on the optical axis, where
    // distortion has no effect.
    p.blocks = {identity_pose, kFov, identity_q, zero, {0, 0, 1}};
    return p;
  };
  // Observer and base are the same image, so there is no baseline and the depth cannot change the
  // pixel. The cases with rho 0.3 and 5 therefore expect the same value.
  auto base_image = [&](double rho) {
    Problem p;
    p.cost = std::make_unique<VisualLocalReprojectionErrorBaseImage>(
        kp, Eigen::Vector2d(0.1, -0.2), 5, 1, RollingShutterInfo(), nullptr, sigma);
    p.blocks = {kFov, {rho}};
    return p;
  };
  const Eigen::Vector2d base_image_expected =
      (projection_toolbox::DistortNormalizedPoint(Eigen::Vector2d(0.1, -0.2),
                                                  Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(
                                                      kFov.data(), 5))) -
       kp) /
      sigma;
  // rho = 0: only the rotation between the two cameras acts on the direction.
  const Scene scene(5);
  // The camera translation is multiplied by rho in the projection, so at zero it drops out and the
  // landmark becomes a direction. The evaluation must still succeed, without dividing by rho.
  Scene at_infinity = scene;
  at_infinity.inverse_depth(2) = 0.0;
  // Read from right to left: base camera to base IMU, to global, to observing IMU, to observing
  // camera. The translations are absent on purpose.
  Eigen::Vector3d direction = QuaternionToRotationMatrix(Eigen::Vector4d(scene.I_q_C.data()))
                                  .transpose() *
                              QuaternionToRotationMatrix(Eigen::Vector4d(scene.pose.data())) *
                              QuaternionToRotationMatrix(Eigen::Vector4d(scene.base_pose.data()))
                                  .transpose() *
                              QuaternionToRotationMatrix(
                                  Eigen::Vector4d(scene.base_I_q_C.data())) *
                              Eigen::Vector3d(scene.inverse_depth(0), scene.inverse_depth(1), 1);
  const Eigen::Vector2d at_infinity_expected =
      (projection_toolbox::DistortNormalizedPoint(
           direction.head<2>() / direction(2),
           Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(kFov.data(), 5))) -
       Keypoint()) /
      0.7;
  const Eigen::Vector2d kp_for_prior = Keypoint();
  // Values chosen so that bias and velocity residuals come out as short decimals. The velocity is
  // (0.1, 0, 0), and the remaining six entries are the biases.
  const Vec speed_and_bias = {0.02, -0.01, 0.03, 0.1, 0.0, 0.0, 0.5, -0.3, 0.2};
  Eigen::Matrix<double, 6, 1> variances;
  // Standard deviations are 0.1 for the first bias and 0.2 for the second.
  variances << 0.01, 0.01, 0.01, 0.04, 0.04, 0.04;

  struct Case {
    std::string name;
    std::function<Problem()> make;
    Eigen::VectorXd expected;
  };
  auto first_state = [&](const Vec& pose) {
    Problem p;
    p.cost = std::make_unique<FirstStateFixedPositionError>(Eigen::Vector3d(1, 2, 3), 0.1);
    p.blocks = {pose};
    return p;
  };
  auto fixed = [&](const Vec& a, const Vec& b) {
    Problem p;
    p.cost = std::make_unique<FixedPositionError>(0.2);
    p.blocks = {a, b};
    return p;
  };
  Eigen::VectorXd r_fixed;
  // Swapping the two poses must flip the sign of the residual, so the unswapped value, negated, is
  // the expected one further down.
  ResidualNorm(fixed(scene.pose, scene.base_pose), &r_fixed);
  Eigen::VectorXd r_plain_reprojection;
  {
    // A mapped landmark with zero covariance must reduce to the ordinary reprojection term. Scene,
    // keypoint, intrinsics and sigma 0.7 match those of that case.
    Problem p = Reprojection(scene, kFov);
    ResidualNorm(p, &r_plain_reprojection);
  }
  // The builders run later, inside the loop, and capture locals by reference, while the expected
  // values are computed here. For the middle row, 120 / 240 - 0.5 = 0 gives no correction, so the
  // enabled shutter must still yield (20, 0).
  const std::vector<Case> cases = {
      {"optical axis", [&] { return on_axis_term(RollingShutterInfo(), kp); }, on_axis},
      {"middle row: correction is the identity",
       [&] { return on_axis_term(RollingShutter(), Eigen::Vector2d(kp(0), 120.0)); },
       (Eigen::Vector2d(kFov[2], kFov[3]) - Eigen::Vector2d(kp(0), 120.0)) / sigma},
      {"base image rho 0.3", [&] { return base_image(0.3); }, base_image_expected},
      {"base image rho 5", [&] { return base_image(5.0); }, base_image_expected},
      {"rho 0", [&] { return Local(kGeneral, at_infinity, 3); }, at_infinity_expected},
      {"first state at its position",
       [&] { return first_state({0.3, -0.2, 0.5, 0.8, 1, 2, 3}); }, Eigen::Vector3d::Zero()},
      {"fixed position swapped", [&] { return fixed(scene.base_pose, scene.pose); }, -r_fixed},
      {"bias prior, diagonal covariance",
       [&] {
         // With a diagonal covariance, whitening divides by the standard deviations: (0.02 - 0.01)
         // / 0.1 = 0.1 for the first entry and (0.5 - 0.1) / 0.2 = 2 for the fourth.
         Problem p;
         p.cost = std::make_unique<GaussianBiasPriorErrorTerm>(
             Eigen::Vector3d(0.01, 0.01, 0.01), Eigen::Vector3d(0.1, 0.1, 0.1),
             variances.asDiagonal().toDenseMatrix());
         p.blocks = {speed_and_bias};
         return p;
       },
       (Eigen::Matrix<double, 6, 1>() << 0.1, -0.2, 0.2, 2.0, -2.0, 0.5).finished()},
      {"zero velocity",
       [&] {
         // The velocity's first component gives 0.1 / 0.01 = 10. The non-zero biases in the same
         // block must not show up.
         Problem p;
         p.cost = std::make_unique<ZeroVelocityError>(0.01);
         p.blocks = {speed_and_bias};
         return p;
       },
       Eigen::Vector3d(10.0, 0.0, 0.0)},
      {"mapped landmark, zero covariance",
       [&] {
         Problem p;
         p.cost = std::make_unique<MappedPointLandmarksErrorTerm>(
             kp_for_prior, scene.G_p_L, Eigen::Matrix3d::Zero(),
             Eigen::Vector4d(scene.I_q_C.data()), Eigen::Vector3d(scene.I_p_C.data()),
             Eigen::Matrix<double, 5, 1>(kFov.data()), 0.7);
         p.blocks = {scene.pose};
         return p;
       },
       r_plain_reprojection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::VectorXd r;
    std::vector<Eigen::MatrixXd> J;
    ASSERT_TRUE(c.make().Evaluate(&r, &J));
    // Checked before the subtraction, which needs vectors of equal size.
    ASSERT_EQ(r.size(), c.expected.size());
    // The added 1 makes the bound absolute when the expected residual is zero, and it grows with
    // the residual otherwise.
    EXPECT_LT((r - c.expected).norm(), 1e-9 * (1.0 + c.expected.norm()))
        << r.transpose() << " vs " << c.expected.transpose();
  }
  // The first state's orientation has no effect on it.
  Eigen::VectorXd r;
  std::vector<Eigen::MatrixXd> J;
  // The position is 0.5 away from the prior, so the residual is non-zero, yet the four orientation
  // columns must be exactly zero.
  first_state({0.3, -0.2, 0.5, 0.8, 1.5, 2, 3}).Evaluate(&r, &J);
  EXPECT_EQ(J[0].leftCols<4>(), Eigen::MatrixXd::Zero(3, 4));
}

// A covariance that cannot be factored makes Evaluate return false, so the solver can reject the
// step, and does not end the process as the fatal checks do.
TEST(CostTerms, UnusableCovariancesFailTheEvaluation) {
  const Scene scene(6);
  Eigen::Matrix<double, 6, 6> indefinite = Eigen::Matrix<double, 6, 6>::Identity();
  // One negative diagonal entry is enough to make the matrix indefinite.
  indefinite(4, 4) = -1.0;
  // Must exist before the term is constructed, since the message is expected right after
  // construction and before any evaluation.
  android_stand_in::ScopedLogCapture capture;
  const GaussianBiasPriorErrorTerm prior(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(),
                                         indefinite);
  EXPECT_TRUE(capture.Contains(6, "Bias prior covariance is not positive definite"));
  const Vec speed_and_bias(9, 0.1);
  const double* parameters[] = {speed_and_bias.data()};
  double residuals[6];
  EXPECT_FALSE(prior.Evaluate(parameters, residuals, nullptr));

  const Eigen::Matrix3d nan = Eigen::Matrix3d::Constant(std::nan(""));
  // Projected into the image and added to sigma squared = 1, this outweighs the pixel noise and
  // leaves a negative definite sum. The NaN case covers input on which comparisons fail silently.
  const Eigen::Matrix3d negative = -100.0 * Eigen::Matrix3d::Identity();
  for (const Eigen::Matrix3d& covariance : {nan, negative}) {
    const MappedPointLandmarksErrorTerm term(
        Keypoint(), scene.G_p_L, covariance, Eigen::Vector4d(scene.I_q_C.data()),
        Eigen::Vector3d(scene.I_p_C.data()), Eigen::Matrix<double, 5, 1>(kFov.data()), 1.0);
    const double* pose[] = {scene.pose.data()};
    // The weight depends on the pose through the projection, so the failure has to be reported by
    // the evaluation. The residual buffer of six is larger than the two values this term has.
    EXPECT_FALSE(term.Evaluate(pose, residuals, nullptr));
  }
}

TEST(CostTermsDeathTest, FatalChecks) {
  const Scene scene(7);
  const RollingShutterInfo none;
  const Eigen::Vector2d kp = Keypoint();
  const Vec six = {300, 300, 160, 120, 0.1, 0.2};
  const geometry_toolbox::FisheyeDistortionLUT lut(Eigen::Matrix<double, 5, 1>(kFov.data()));
  // The Jacobian buffers have two rows, so this helper fits two-residual terms. Passing a null
  // Jacobian array leaves the differentiation flags unset, which separates the checks on values
  // from those on Jacobians.
  auto evaluate = [](const Problem& p, bool with_jacobians) {
    std::vector<Eigen::MatrixXd> J;
    Eigen::VectorXd r(p.cost->num_residuals());
    std::vector<std::vector<double>> storage;
    std::vector<double*> jac;
    for (const Vec& b : p.blocks) storage.emplace_back(2 * b.size());
    for (auto& s : storage) jac.push_back(s.data());
    p.cost->Evaluate(p.Parameters().data(), r.data(), with_jacobians ? jac.data() : nullptr);
  };
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string message;
  };
  // The messages are regular expressions matched against the error output of the dying process, so
  // literal dots and parentheses are escaped. The deaths happen in child processes and leave the
  // scene and table here untouched.
  const std::vector<Case> cases = {
      {"reprojection sigma",
       [&] { VisualReprojectionError(kp, 5, none, nullptr, 0.0); }, "sigma > 0"},
      {"local sigma",
       [&] { VisualLocalReprojectionError(kp, kp, 5, 3, none, nullptr, -1.0); }, "sigma > 0"},
      {"base image sigma",
       [&] { VisualLocalReprojectionErrorBaseImage(kp, kp, 5, 3, none, nullptr, 0.0); },
       "sigma > 0"},
      {"same imu sigma",
       [&] { VisualLocalReprojectionErrorSameImu(kp, kp, 5, 3, none, nullptr, 0.0); },
       "sigma > 0"},
      {"same camera sigma",
       [&] { VisualLocalReprojectionErrorSameCamera(kp, kp, 5, 3, none, nullptr, 0.0); },
       "sigma > 0"},
      {"multi-map sigma",
       [&] { LandmarkInDifferentMapVisualReprojectionError(kp, 5, none, nullptr, 0.0); },
       "sigma > 0"},
      {"multi-map same camera sigma",
       [&] { VisualLocalReprojectionErrorMultiMapSameCamera(kp, kp, 5, 3, none, nullptr, 0.0); },
       "sigma > 0"},
      {"multi-map different camera sigma",
       [&] {
         VisualLocalReprojectionErrorMultiMapDifferentCamera(kp, kp, 5, 1, none, nullptr, -2.0);
       },
       "sigma > 0"},
      {"first state sigma",
       [&] { FirstStateFixedPositionError(Eigen::Vector3d::Zero(), 0.0); },
       "sigma > 0 .*Sigma must be a positive value\\."},
      {"six intrinsics in the distortion",
       [&] { evaluate(Reprojection(scene, six), false); },
       "Camera model not supported with 6 parameters\\."},
      {"six intrinsics in the getter",
       [&] {
         // Calls the getter directly, because evaluating a whole term with six intrinsics stops at
         // the distortion's own check, as the previous case shows.
         VisualJacobianSettings settings(6, none, kp, nullptr, 1.0);
         const double* parameters[] = {six.data()};
         double out[6];
         settings.GetCameraIntrinsics(parameters, out);
       },
       "Intrinsic size \\(6\\) not supported\\."},
      {"variable intrinsics with a distortion table",
       [&] {
         // Full Jacobians are requested, including the intrinsics block, and a table has no
         // derivative with respect to them.
         Problem p = Reprojection(scene, kFov);
         p.cost = std::make_unique<VisualReprojectionError>(kp, 5, none, &lut, 1.0);
         evaluate(p, true);
       },
       "Check failed: !this->compute_jacobian_intrinsics_ "},
      {"landmark size 2",
       [&] {
         Problem p = Local(kGeneral, scene, 3);
         p.cost = std::make_unique<VisualLocalReprojectionError>(kp, kp, 5, 2, none, nullptr,
                                                                 1.0);
         // Block 4 is the landmark. It is shortened to two values to match the size the term was
         // constructed with.
         p.blocks[4] = {0.1, 0.2};
         evaluate(p, false);
       },
       "landmarks size is wrong: 2"},
      {"negative residual size", [] { CheckCostFunctionSizes(-1, {3}); },
       "residual_size >= 0 .*Residual size of cost functions must be positive\\."},
      {"no block", [] { CheckCostFunctionSizes(2, {}); },
       "Check failed: !residual_blocks.empty\\(\\) Cost function should have at least one "
       "residual block\\."},
      {"negative block size", [] { CheckCostFunctionSizes(2, {3, -1}); },
       "block_size >= 0 .*Each residual block must have positive size\\."},
      {"null residuals",
       [&] {
         Problem p = Reprojection(scene, kFov);
         p.cost->Evaluate(p.Parameters().data(), nullptr, nullptr);
       },
       "'residuals' Must be non NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(), c.message);
  }
  // A constant intrinsics block works with a table.
  Problem p = Reprojection(scene, kFov);
  // The same table is accepted once the intrinsics pointer, at index 1, is null. The requested
  // pose block needs 2 x 7 = 14 values.
  p.cost = std::make_unique<VisualReprojectionError>(kp, 5, none, &lut, 1.0);
  Eigen::VectorXd r(2);
  std::vector<double> J0(14);
  double* jacobians[] = {J0.data(), nullptr, nullptr, nullptr, nullptr};
  EXPECT_TRUE(p.cost->Evaluate(p.Parameters().data(), r.data(), jacobians));
}

// The scene's camera map tied to a landmark map by the inter-map blocks [q_l, p_l, q_c, p_c]:
// the landmark and the base keyframe are carried into the landmark map.
enum MultiMapKind { kGlobalMultiMap, kSameCameraMultiMap, kDifferentCameraMultiMap };

// Moves the anchor data into a second map and supplies the inter-map blocks that undo the move.
// The geometry seen by the camera is therefore the scene's own, whatever transformations are
// passed.
Problem MultiMap(MultiMapKind kind, const Scene& s, const Vec& intrinsics, int landmark_size,
                 const Eigen::Vector4d& q_l, const Eigen::Vector3d& p_l, const Eigen::Vector4d& q_c,
                 const Eigen::Vector3d& p_c) {
  const Eigen::Matrix3d C_l = QuaternionToRotationMatrix(q_l), C_c = QuaternionToRotationMatrix(q_c);
  // G_landmark coordinates of a camera-map point.
  auto to_landmark_map = [&](const Eigen::Vector3d& x) {
    // Goes from the camera map to the reference and then back into the landmark map. With identity
    // rotations, p_c = (1, 0, 0) and p_l = (0, 2, 0), the point (0, 0, 5) becomes (1, -2, 5). The
    // explicit Vector3d forces evaluation before the temporaries in the expression are gone.
    return Eigen::Vector3d(C_l.transpose() * (C_c * x + p_c - p_l));
  };
  const Eigen::Vector4d q_b(s.base_pose.data());
  // Read from right to left: landmark map to reference, to camera map, to base IMU. The base
  // keyframe keeps its physical orientation and is merely expressed in the other map.
  const Eigen::Vector4d q_b_l = geometry_toolbox::RotationMatrixToQuaternion(
      Eigen::Matrix3d(QuaternionToRotationMatrix(q_b) * C_c.transpose() * C_l));
  const Vec base_pose = Pose(q_b_l, to_landmark_map(Eigen::Vector3d(s.base_pose.data() + 4)));
  Problem p;
  const Eigen::Vector2d kp = Keypoint();
  const int n = static_cast<int>(intrinsics.size());
  const RollingShutterInfo none;
  switch (kind) {
    // This term has no anchor keyframe, so the landmark itself is carried over. In the two local
    // cases the landmark block is relative to the base camera and stays unchanged, and the base
    // pose is carried over instead.
    case kGlobalMultiMap:
      p.cost = std::make_unique<LandmarkInDifferentMapVisualReprojectionError>(kp, n, none,
                                                                               nullptr, 0.7);
      p.blocks = {s.pose, intrinsics, s.I_q_C, s.I_p_C, Of(to_landmark_map(s.G_p_L))};
      p.kinds = {kPose, kPlain, kQuaternion, kPlain, kPlain};
      break;
    case kSameCameraMultiMap:
      p.cost = std::make_unique<VisualLocalReprojectionErrorMultiMapSameCamera>(
          kp, s.base_normalized, n, landmark_size, none, nullptr, 0.7);
      p.blocks = {s.pose, intrinsics, s.I_q_C, s.I_p_C, LandmarkBlock(s, landmark_size), base_pose};
      p.kinds = {kPose, kPlain, kQuaternion, kPlain, kPlain, kPose};
      break;
    case kDifferentCameraMultiMap:
      p.cost = std::make_unique<VisualLocalReprojectionErrorMultiMapDifferentCamera>(
          kp, s.base_normalized, n, landmark_size, none, nullptr, 0.7);
      p.blocks = {s.pose,   intrinsics, s.I_q_C,      s.I_p_C,
                  LandmarkBlock(s, landmark_size), base_pose, s.base_I_q_C, s.base_I_p_C};
      p.kinds = {kPose, kPlain, kQuaternion, kPlain, kPlain, kPose, kQuaternion, kPlain};
      break;
  }
  // The inter-map blocks come last for all three kinds. The tests rely on this when they count
  // from the end or from the number of single-map blocks.
  p.blocks.insert(p.blocks.end(), {Of(q_l), Of(p_l), Of(q_c), Of(p_c)});
  p.kinds.insert(p.kinds.end(), {kQuaternion, kPlain, kQuaternion, kPlain});
  return p;
}

// The single-map twin of a multi-map problem.
Problem SingleMapTwin(MultiMapKind kind, const Scene& s, const Vec& intrinsics, int landmark_size) {
  if (kind == kGlobalMultiMap) return Reprojection(s, intrinsics);
  return Local(kind == kSameCameraMultiMap ? kSameCamera : kGeneral, s, landmark_size);
}

struct MultiMapCase {
  std::string name;
  MultiMapKind kind;
  Vec intrinsics;
  int landmark_size;
};

// The global cases state landmark size 3, but their builder ignores it because that term takes a
// full position.
std::vector<MultiMapCase> MultiMapCases() {
  return {{"global 5", kGlobalMultiMap, kFov, 3},
          {"global 7", kGlobalMultiMap, kPoly, 3},
          {"same camera L1", kSameCameraMultiMap, kFov, 1},
          {"same camera L3", kSameCameraMultiMap, kFov, 3},
          {"different camera L1", kDifferentCameraMultiMap, kFov, 1},
          {"different camera L3", kDifferentCameraMultiMap, kFov, 3}};
}

TEST(MultiMapTerms, JacobiansAgreeWithNumericDifferentiation) {
  const JPLQuaternionParameterization quaternion;
  const std::unique_ptr<ceres::Manifold> pose = CreatePoseManifold();
  for (const MultiMapCase& c : MultiMapCases()) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(c.name + " seed " + std::to_string(seed));
      const Scene scene(seed);
      // A generator separate from the scene's, so the inter-map transformations do not reuse the
      // numbers that shaped the scene.
      std::mt19937 rng(seed + 100);
      const Problem p = MultiMap(c.kind, scene, c.intrinsics, c.landmark_size,
                                 RandomQuaternion(&rng), RandomVector(&rng, 3.0),
                                 RandomQuaternion(&rng), RandomVector(&rng, 3.0));
      std::vector<const ceres::Manifold*> manifolds;
      for (Block kind : p.kinds) {
        manifolds.push_back(kind == kPose ? pose.get() : kind == kQuaternion ? &quaternion : nullptr);
      }
      ceres::NumericDiffOptions options;
      ceres::GradientChecker checker(p.cost.get(), &manifolds, options);
      ceres::GradientChecker::ProbeResults results;
      EXPECT_TRUE(checker.Probe(p.Parameters().data(), 1e-6, &results)) << results.error_log;
    }
  }
}

// When both maps have the same transformation to the reference, it cancels: C^T (C x + p - p) = x.
// Residuals and shared Jacobians must then match the single-map term.
TEST(MultiMapTerms, EqualTransformationsGiveTheSingleMapTerm) {
  std::mt19937 rng(5);
  const Eigen::Vector4d q = RandomQuaternion(&rng);
  const Eigen::Vector3d p = RandomVector(&rng, 3.0);
  for (const MultiMapCase& c : MultiMapCases()) {
    for (bool identity : {true, false}) {
      SCOPED_TRACE(c.name + (identity ? " identity" : " equal"));
      const Scene scene(4);
      const Eigen::Vector4d q_m = identity ? Eigen::Vector4d(0, 0, 0, 1) : q;
      const Eigen::Vector3d p_m = identity ? Eigen::Vector3d::Zero() : p;
      const Problem multi = MultiMap(c.kind, scene, c.intrinsics, c.landmark_size, q_m, p_m, q_m, p_m);
      const Problem single = SingleMapTwin(c.kind, scene, c.intrinsics, c.landmark_size);
      Eigen::VectorXd r_multi, r_single;
      std::vector<Eigen::MatrixXd> J_multi, J_single;
      ASSERT_TRUE(multi.Evaluate(&r_multi, &J_multi));
      ASSERT_TRUE(single.Evaluate(&r_single, &J_single));
      // With identities there is almost nothing to round, so the bound is near machine precision.
      // A real transformation is applied and undone, which costs some digits.
      const double tolerance = identity ? 1e-13 : 1e-9;
      EXPECT_TRUE(r_multi.isApprox(r_single, tolerance)) << r_multi.transpose() << " / "
                                                         << r_single.transpose();
      const size_t shared = J_single.size();
      for (size_t k = 0; k < shared; ++k) {
        EXPECT_TRUE(J_multi[k].isApprox(J_single[k], 1e-8)) << "block " << k;
      }
      // The residual depends on the two map positions through p_c - p_l, so their Jacobians are
      // opposite. For the same-camera term shared is 6, which makes these blocks 7 and 9.
      EXPECT_TRUE(J_multi[shared + 1].isApprox(-J_multi[shared + 3], 1e-12));
    }
  }
}

TEST(MultiMapTerms, BlockBookkeeping) {
  std::mt19937 rng(9);
  const Eigen::Vector4d q_l = RandomQuaternion(&rng), q_c = RandomQuaternion(&rng);
  const Eigen::Vector3d p_l = RandomVector(&rng, 3.0), p_c = RandomVector(&rng, 3.0);
  const Scene scene(2);
  for (const MultiMapCase& c : MultiMapCases()) {
    SCOPED_TRACE(c.name);
    const Problem p = MultiMap(c.kind, scene, c.intrinsics, c.landmark_size, q_l, p_l, q_c, p_c);
    std::vector<int32_t> sizes;
    for (const Vec& b : p.blocks) sizes.push_back(static_cast<int32_t>(b.size()));
    // The sizes the term declares must match the data the builder supplies, since ceres passes
    // bare pointers without lengths.
    EXPECT_EQ(p.cost->parameter_block_sizes(), sizes);
    EXPECT_EQ(p.cost->parameter_block_sizes()[1], static_cast<int32_t>(c.intrinsics.size()));
    Eigen::VectorXd r;
    std::vector<Eigen::MatrixXd> J;
    ASSERT_TRUE(p.Evaluate(&r, &J));
    // A constant block (one inter-map block at a time): the others are unchanged.
    for (size_t constant = p.blocks.size() - 4; constant < p.blocks.size(); ++constant) {
      std::vector<std::vector<double>> storage;
      std::vector<double*> jacobians;
      for (const Vec& b : p.blocks) storage.emplace_back(2 * b.size(), 0.0);
      for (auto& s : storage) jacobians.push_back(s.data());
      // A null pointer is how ceres marks a block it does not need differentiated. The term must
      // skip that block without disturbing the ones after it.
      jacobians[constant] = nullptr;
      Eigen::Vector2d r2;
      ASSERT_TRUE(p.cost->Evaluate(p.Parameters().data(), r2.data(), jacobians.data()));
      for (size_t k = 0; k < p.blocks.size(); ++k) {
        if (k == constant) continue;
        using RowMajorX = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        const Eigen::MatrixXd written =
            Eigen::Map<const RowMajorX>(storage[k].data(), 2, p.blocks[k].size());
        // Exact equality is intended: omitting one block must not alter the arithmetic of the
        // others, and a shifted index would show up here as well.
        EXPECT_EQ(written, J[k])
            << "block " << k << " with " << constant << " constant";
      }
    }
  }
  // Size 1: only the rho column of the size-3 landmark block.
  for (MultiMapKind kind : {kSameCameraMultiMap, kDifferentCameraMultiMap}) {
    Eigen::VectorXd r1, r3;
    std::vector<Eigen::MatrixXd> J1, J3;
    ASSERT_TRUE(MultiMap(kind, scene, kFov, 1, q_l, p_l, q_c, p_c).Evaluate(&r1, &J1));
    ASSERT_TRUE(MultiMap(kind, scene, kFov, 3, q_l, p_l, q_c, p_c).Evaluate(&r3, &J3));
    // The size-3 block's alpha and beta equal the base_normalized given to the size-1 term, so
    // both see the same landmark and must give the same residual.
    EXPECT_TRUE(r1.isApprox(r3, 1e-12));
    ASSERT_EQ(J1[4].cols(), 1);
    // Rho is the last of [alpha, beta, rho], so the single column corresponds to column 2.
    EXPECT_TRUE(J1[4].col(0).isApprox(J3[4].col(2), 1e-12));
  }
}

}  // namespace
}  // namespace bundle_error_terms
