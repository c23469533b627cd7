/*
 * Checks the pose refinement and the VIO-from-tarnel Jacobians against numeric derivatives,
 * simulated scenes with a known pose, and sampled noise. Two scene structs project random points
 * through a true camera pose, one with a single pose per image and one with a pose per row. Tests
 * start the refinement from a disturbed copy of that truth and measure the remaining error with
 * the same left-multiplied convention as the code under test. Fixed seeds make the runs
 * repeatable, and the last tests probe the limits and the fatal checks.
 */
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/absolute_pose_toolbox.h"

#include <cmath>
#include <random>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/geometry_toolbox/projection_toolbox.h"
#include "base/geometry_toolbox/quaternion.h"
#include "perception/imu_processing/rolling_shutter_pose_integrator/rolling_shutter_pose_integrator.h"
#include "testing/finite_difference.h"
#include "testing/log_lines.h"

namespace visual_inertial_odometry {
namespace {

using geometry_toolbox::QuaternionInverse;
using geometry_toolbox::QuaternionMultiplication;
using geometry_toolbox::TypedTransformation;
using testing_numerics::CentralDifferenceJacobian;
using testing_numerics::PerturbQuaternion;

constexpr int kLogInfo = 4;

// Four normal draws scaled to unit length are spread evenly over all rotations. C++ leaves the
// order of the draws within the call open, so another build may assign them to different
// components.
Eigen::Vector4d RandomQuaternion(std::mt19937* rng) {
  std::normal_distribution<double> n(0.0, 1.0);
  return Eigen::Vector4d(n(*rng), n(*rng), n(*rng), n(*rng)).normalized();
}

Eigen::Vector3d RandomVector(std::mt19937* rng, double scale) {
  std::normal_distribution<double> n(0.0, scale);
  return Eigen::Vector3d(n(*rng), n(*rng), n(*rng));
}

// dtheta with q = dq (x) q_hat.
Eigen::Vector3d OrientationError(const Eigen::Vector4d& q, const Eigen::Vector4d& q_hat) {
  Eigen::Vector4d dq = QuaternionMultiplication(q, QuaternionInverse(q_hat));
  // q and -q are the same rotation; a positive scalar picks the short way round. For example (0,
  // 0, 0.001, -1) becomes (0, 0, -0.001, 1), an error of -0.002 about z. Doubling the vector part
  // equals the angle for small errors only.
  if (dq(3) < 0.0) dq = -dq;
  return 2.0 * dq.head<3>();
}

// The IMU orientation is held as I_q_vio because the Jacobians refer to errors of that quaternion;
// callers invert it to build vio_T_I. Separate members let the test disturb one input at a time
// through a member pointer.
struct Inputs {
  Eigen::Vector4d tarnel_q_C, I_q_C, I_q_vio;
  Eigen::Vector3d tarnel_p_C, I_p_C, vio_p_I;
};

// Evaluates the transform alone for the numeric derivatives; the analytic Jacobians computed along
// the way are dropped.
TypedTransformation<double> Result(const Inputs& in) {
  TypedTransformation<double> out;
  VioToTarnelJacobians J;
  ComputeVioToTarnelTransform(TypedTransformation<double>(in.tarnel_q_C, in.tarnel_p_C),
                              TypedTransformation<double>(in.I_q_C, in.I_p_C),
                              TypedTransformation<double>(QuaternionInverse(in.I_q_vio), in.vio_p_I),
                              &out, &J);
  return out;
}

// Compares the nine analytic blocks with central differences at random poses, where a wrong sign
// or a swapped frame shows up that identity poses could hide.
TEST(AbsolutePoseToolboxTest, VioToTarnelJacobiansMatchCentralDifferences) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 5; ++trial) {
    SCOPED_TRACE(trial);
    // The spreads are 2 m, 0.1 m and 3 m. Braces evaluate their entries from left to right, so the
    // draws reach the members in a fixed order.
    const Inputs in{RandomQuaternion(&rng), RandomQuaternion(&rng), RandomQuaternion(&rng),
                    RandomVector(&rng, 2.0),  RandomVector(&rng, 0.1), RandomVector(&rng, 3.0)};
    TypedTransformation<double> out;
    VioToTarnelJacobians J;
    ComputeVioToTarnelTransform(TypedTransformation<double>(in.tarnel_q_C, in.tarnel_p_C),
                                TypedTransformation<double>(in.I_q_C, in.I_p_C),
                                TypedTransformation<double>(QuaternionInverse(in.I_q_vio),
                                                            in.vio_p_I),
                                &out, &J);
    const TypedTransformation<double> expected =
        TypedTransformation<double>(QuaternionInverse(in.I_q_vio), in.vio_p_I) *
        TypedTransformation<double>(in.I_q_C, in.I_p_C) *
        TypedTransformation<double>(in.tarnel_q_C, in.tarnel_p_C).Inverse();
    EXPECT_LT((out.translation() - expected.translation()).norm(), 1e-12);

    // Each input perturbed: rotations as dq (x) q, positions additively.
    auto q_of = [&](Eigen::Vector4d Inputs::*member) {
      // Yields a 6x3 matrix: the top three rows are the result's orientation error and the bottom
      // three its translation. One call thus serves both an H_q and an H_p block.
      return CentralDifferenceJacobian(
          [&](const Eigen::VectorXd& d) -> Eigen::VectorXd {
            // Starts from the unperturbed inputs each time, so that a single member differs from
            // them.
            Inputs copy = in;
            copy.*member = PerturbQuaternion(in.*member, d.head<3>());
            const TypedTransformation<double> r = Result(copy);
            Eigen::VectorXd v(6);
            v << OrientationError(r.quaternion(), out.quaternion()), r.translation();
            return v;
          },
          Eigen::VectorXd::Zero(3));
    };
    // Positions do not affect the resulting orientation, so the translation is the whole output
    // here.
    auto p_of = [&](Eigen::Vector3d Inputs::*member) {
      return testing_numerics::MemberJacobian(
          [&](const Inputs& copy) -> Eigen::VectorXd {
            return Eigen::VectorXd(Result(copy).translation());
          },
          in, member);
    };
    const double tol = 1e-6;
    const Eigen::MatrixXd d_tarnel_q = q_of(&Inputs::tarnel_q_C);
    const Eigen::MatrixXd d_I_q_C = q_of(&Inputs::I_q_C);
    const Eigen::MatrixXd d_I_q_vio = q_of(&Inputs::I_q_vio);
    EXPECT_TRUE(testing_numerics::JacobianNear(J.H_q_wrt_tarnel_q_C, d_tarnel_q.topRows(3), tol));
    EXPECT_TRUE(testing_numerics::JacobianNear(J.H_q_wrt_I_q_C, d_I_q_C.topRows(3), tol));
    EXPECT_TRUE(testing_numerics::JacobianNear(J.H_q_wrt_I_q_vio, d_I_q_vio.topRows(3), tol));
    EXPECT_TRUE(
        testing_numerics::JacobianNear(J.H_p_wrt_tarnel_q_C, d_tarnel_q.bottomRows(3), tol));
    EXPECT_TRUE(testing_numerics::JacobianNear(J.H_p_wrt_I_q_C, d_I_q_C.bottomRows(3), tol));
    EXPECT_TRUE(testing_numerics::JacobianNear(J.H_p_wrt_I_q_vio, d_I_q_vio.bottomRows(3), tol));
    EXPECT_TRUE(
        testing_numerics::JacobianNear(J.H_p_wrt_tarnel_p_C, p_of(&Inputs::tarnel_p_C), tol));
    EXPECT_TRUE(testing_numerics::JacobianNear(J.H_p_wrt_I_p_C, p_of(&Inputs::I_p_C), tol));
    EXPECT_TRUE(testing_numerics::JacobianNear(J.H_p_wrt_vio_p_I, p_of(&Inputs::vio_p_I), tol));
  }
}

// With zero offsets the skew-symmetric blocks vanish, and with identity rotations the others
// reduce to plus or minus identity. This pins each sign exactly, without a tolerance.
TEST(AbsolutePoseToolboxTest, IdentityInputs) {
  const TypedTransformation<double> I;
  TypedTransformation<double> out;
  VioToTarnelJacobians J;
  ComputeVioToTarnelTransform(I, I, I, &out, &J);
  EXPECT_TRUE(out.IsIdentity());
  const Eigen::Matrix3d E = Eigen::Matrix3d::Identity();
  EXPECT_EQ(J.H_q_wrt_tarnel_q_C, -E);
  EXPECT_EQ(J.H_q_wrt_I_q_C, E);
  EXPECT_EQ(J.H_q_wrt_I_q_vio, -E);
  EXPECT_TRUE(J.H_p_wrt_tarnel_q_C.isZero());
  EXPECT_TRUE(J.H_p_wrt_I_q_C.isZero());
  EXPECT_TRUE(J.H_p_wrt_I_q_vio.isZero());
  EXPECT_EQ(J.H_p_wrt_tarnel_p_C, -E);
  EXPECT_EQ(J.H_p_wrt_I_p_C, E);
  EXPECT_EQ(J.H_p_wrt_vio_p_I, E);
}

TEST(AbsolutePoseToolboxTest, ExpBranches) {
  // The direction (1, 2, 2) / 3 has unit length, so the half angles are 0.2435 and 0.244. The
  // first lies below the limit of 0.244 and takes the first-order form; the second meets it and
  // takes the exact one.
  for (const double norm : {0.487, 0.488}) {
    const Eigen::Vector3d theta = norm * Eigen::Vector3d(1, 2, 2) / 3.0;
    const Eigen::Vector4d q = QuaternionExp(theta);
    Eigen::Vector4d first_order;
    first_order << 0.5 * theta, 1.0;
    first_order.normalize();
    const double h = 0.5 * norm;
    Eigen::Vector4d exact;
    exact << theta * std::sin(h) / h * 0.5, std::cos(h);
    EXPECT_EQ(q, norm < 0.488 ? first_order : exact) << norm;
    // Without a difference between the two forms, the comparison above could not tell which branch
    // ran.
    EXPECT_NE(first_order, exact);
  }
}

// A camera 2 m from points spread over a wall, the FOV intrinsics of a VGA phone camera.
struct Scene {
  AbsolutePoseProblem problem;
  TypedTransformation<double> G_T_C;
  Eigen::VectorXd intrinsics = (Eigen::VectorXd(5) << 250, 251, 320, 240, 0.9).finished();

  // Draws each point in camera coordinates and moves it to G with the true pose, so its pixel
  // follows directly from C_p. Depths run from 1.5 to 2.5 m, well beyond the minimum depth. The
  // per-camera lists get one entry each, as the cost function requires.
  Scene(int points, double pixel_noise, std::mt19937* rng) {
    G_T_C = TypedTransformation<double>(
        geometry_toolbox::RotationMatrixToQuaternion(
            Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix()),
        Eigen::Vector3d(0.5, -0.2, 0.3));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::normal_distribution<double> noise(0.0, pixel_noise);
    problem.G_p_l.resize(3, points);
    problem.measurements = {Eigen::Matrix2Xd(2, points)};
    problem.landmark_indices = {{}};
    problem.C_T_Ci = {TypedTransformation<double>()};
    problem.camera_parameters = {intrinsics};
    for (int i = 0; i < points; ++i) {
      const Eigen::Vector3d C_p(u(*rng), 0.75 * u(*rng), 2.0 + 0.5 * u(*rng));
      problem.G_p_l.col(i) = G_T_C * C_p;
      problem.measurements[0].col(i) =
          projection_toolbox::DistortNormalizedPoint(C_p.head<2>() / C_p.z(), intrinsics) +
          Eigen::Vector2d(noise(*rng), noise(*rng));
      problem.landmark_indices[0].push_back(i);
    }
  }
};

// The 2 degrees are 0.035 rad, which puts QuaternionExp on its first-order branch. Both offsets
// are far larger than the 0.001 stopping step, so the refinement has to iterate.
TypedTransformation<double> Perturbed(const TypedTransformation<double>& T) {
  const Eigen::Vector3d dtheta =
      2.0 * M_PI / 180.0 * Eigen::Vector3d(1, -1, 1).normalized();  // 2 degrees
  return TypedTransformation<double>(
      QuaternionMultiplication(QuaternionExp(dtheta), T.quaternion()),
      T.translation() + Eigen::Vector3d(0.03, -0.03, 0.028));  // 5 cm
}

TEST(AbsolutePoseToolboxTest, RefinementConvergesOnNoiseFreePoints) {
  std::mt19937 rng(5);
  const Scene scene(50, 0.0, &rng);
  // The constant 7 marks P as unwritten; the last check sees that it was replaced.
  Eigen::Matrix<double, 6, 6> P = Eigen::Matrix<double, 6, 6>::Constant(7.0);
  TypedTransformation<double> refined;
  ASSERT_TRUE(RefineAbsolutePose(scene.problem, Perturbed(scene.G_T_C), 1.0, &P, &refined));
  // Much tighter than the stopping step of 0.001: with zero residuals at the solution Gauss-Newton
  // converges quadratically, so the last step leaves an error far smaller than itself.
  EXPECT_LT(OrientationError(refined.quaternion(), scene.G_T_C.quaternion()).norm(), 1e-6);
  EXPECT_LT((refined.translation() - scene.G_T_C.translation()).norm(), 1e-6);
  EXPECT_NE(P(0, 0), 7.0);
}

// Compares the covariance predicted from noise-free points with the spread of 400 refinements
// under pixel noise of sigma 1, the same sigma that is passed to the refinement.
TEST(AbsolutePoseToolboxTest, CovarianceMatchesMonteCarlo) {
  std::mt19937 rng(11);
  const Scene reference(50, 0.0, &rng);
  Eigen::Matrix<double, 6, 6> predicted;
  TypedTransformation<double> refined;
  ASSERT_TRUE(RefineAbsolutePose(reference.problem, reference.G_T_C, 1.0, &predicted, &refined));
  const int runs = 400;
  Eigen::Matrix<double, 6, 6> sample = Eigen::Matrix<double, 6, 6>::Zero();
  std::normal_distribution<double> noise(0.0, 1.0);
  for (int run = 0; run < runs; ++run) {
    // A fresh copy for each run keeps the noise from adding up across runs.
    AbsolutePoseProblem noisy = reference.problem;
    for (Eigen::Index i = 0; i < noisy.measurements[0].cols(); ++i) {
      noisy.measurements[0].col(i) += Eigen::Vector2d(noise(rng), noise(rng));
    }
    Eigen::Matrix<double, 6, 6> P;
    ASSERT_TRUE(RefineAbsolutePose(noisy, Perturbed(reference.G_T_C), 1.0, &P, &refined));
    Eigen::Matrix<double, 6, 1> e;
    e << OrientationError(refined.quaternion(), reference.G_T_C.quaternion()),
        refined.translation() - reference.G_T_C.translation();
    // Errors are taken about the true pose and no mean is subtracted, so a bias in the estimate
    // would also raise the ratio below.
    sample += e * e.transpose() / runs;
  }
  for (int i = 0; i < 6; ++i) {
    // A variance estimated from 400 samples has a relative spread of about sqrt(2 / 400) = 0.07,
    // so 0.2 allows nearly three of those. Only the diagonal is compared.
    EXPECT_NEAR(sample(i, i) / predicted(i, i), 1.0, 0.2) << i;
  }
}

// A phone panning at 2 rad/s about gravity while its rolling-shutter camera (VGA, 30 ms readout)
// reads rows top to bottom: every keypoint is seen from the pose of its row.
struct RollingShutterScene {
  // Over the 0.03 s readout this turns the device by 0.06 rad, about 3.4 degrees between the first
  // and last row.
  static constexpr double kRate = 2.0;  // rad/s
  static constexpr double kReadout = 0.03;
  static constexpr int kRows = 480;
  static constexpr double kCentralTime = 1.0;
  const Eigen::Vector3d G_p_I{0.3, -0.2, 1.0};
  const Eigen::VectorXd intrinsics = (Eigen::VectorXd(5) << 250, 251, 320, 240, 0.9).finished();
  TypedTransformation<double> I_T_C;
  std::shared_ptr<rolling_shutter_pose_integrator::RollingShutterPoseIntegrator> integrator;
  Eigen::Matrix3Xd G_p_l;
  Eigen::Matrix2Xd keypoints;
  std::vector<int> indices;

  // The exact motion: the device turns about z and its position stays at G_p_I. At kCentralTime
  // the rotation is identity.
  TypedTransformation<double> G_T_I(double t) const {
    Eigen::Matrix<double, 3, 4> T;
    T << Eigen::AngleAxisd(kRate * (t - kCentralTime), Eigen::Vector3d::UnitZ()).toRotationMatrix(),
        G_p_I;
    return TypedTransformation<double>(T);
  }
  // The middle row, 239.5, is read at kCentralTime; row 0 comes 0.015 s earlier and row 479 0.015
  // s later.
  static double RowTime(double row) {
    return kCentralTime + (row - 0.5 * (kRows - 1)) * kReadout / (kRows - 1);
  }
  TypedTransformation<double> G_T_C() const { return G_T_I(kCentralTime) * I_T_C; }

  explicit RollingShutterScene(std::mt19937* rng) {
    // The camera looks along the device's x axis.
    Eigen::Matrix<double, 3, 4> extrinsic;
    // Filled row by row, rotation and then translation: camera z maps to device x, camera x to -y
    // and camera y to -z. The camera sits 0.05 m forward and 0.01 m sideways of the IMU.
    extrinsic << 0, 0, 1, 0.05, -1, 0, 0, 0.01, 0, -1, 0, 0.0;
    I_T_C = TypedTransformation<double>(extrinsic);

    imu_integrator::ImuIntegratorParameters parameters;
    parameters.closed_form_quaternion_integration = true;
    parameters.closed_form_state_integration = true;
    parameters.gyro_noise_sigma = parameters.gyro_bias_sigma = 0.0;
    parameters.accel_noise_sigma = parameters.accel_bias_sigma = 0.0;
    parameters.gravity = Eigen::Vector3d(0, 0, -9.81);
    imu_integrator::ImuMeasurementVector samples;
    // 41 samples 5 ms apart cover 0.9 to 1.1 s, well beyond the readout from 0.985 to 1.015 s.
    for (int k = -20; k <= 20; ++k) {
      engine_data::ImuMeasurement m;
      m.timestamp = kCentralTime + 0.005 * k;
      m.gyro.measurement = Eigen::Vector3d(0, 0, kRate);
      // A device at rest measures the reaction to gravity, so this cancels parameters.gravity and
      // the integrated position stays put.
      m.accel.measurement = Eigen::Vector3d(0, 0, 9.81);
      samples.push_back(m);
    }
    imu_integrator::StateVector central;
    // The state holds the rotation from G to I, hence the inverse; the zero blocks come next and
    // the position is last.
    central << QuaternionInverse(G_T_I(kCentralTime).quaternion()), Eigen::Vector3d::Zero(),
        Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), G_p_I;
    integrator = std::make_shared<rolling_shutter_pose_integrator::RollingShutterPoseIntegrator>(
        imu_integrator::ImuIntegrator(parameters), central, samples, kCentralTime, kReadout, kRows,
        0.0);

    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const int points = 50;
    G_p_l.resize(3, points);
    keypoints.resize(2, points);
    for (int i = 0; i < points; ++i) {
      const double depth = 4.5 + 1.5 * u(*rng);
      G_p_l.col(i) = G_T_C() * Eigen::Vector3d(depth * u(*rng), 0.7 * depth * u(*rng), depth);
      // The row a point is read at depends on the pose of that row.
      Eigen::Vector2d z(0.0, 0.5 * (kRows - 1));
      // Fixed-point iteration: the row gives a pose, the pose gives a pixel, and the pixel gives a
      // better row. One row changes the angle by only 2 * 0.03 / 479 = 0.000125 rad, which moves
      // the pixel by a small fraction of a row, so the error shrinks quickly.
      for (int iteration = 0; iteration < 20; ++iteration) {
        const Eigen::Vector3d C_p =
            (G_T_I(RowTime(z.y())) * I_T_C).Inverse() * Eigen::Vector3d(G_p_l.col(i));
        z = projection_toolbox::DistortNormalizedPoint(C_p.head<2>() / C_p.z(), intrinsics);
      }
      keypoints.col(i) = z;
      indices.push_back(i);
    }
  }
};

// Refines from row-timed keypoints with the integrator and then without it, so the second result
// shows that the row poses are what recovers the truth.
TEST(AbsolutePoseToolboxTest, RollingShutterRowPosesRefineToTheTruth) {
  std::mt19937 rng(13);
  const RollingShutterScene scene(&rng);
  // Keypoints outside the image would ask for poses outside the readout, so the scene is checked
  // before it is used.
  ASSERT_GT(scene.keypoints.row(1).minCoeff(), 0.0);
  ASSERT_LT(scene.keypoints.row(1).maxCoeff(), RollingShutterScene::kRows - 1.0);
  // The integrated row poses are the truth.
  for (const double row : {0.0, 479.0}) {
    const TypedTransformation<double> T = TypedTransformation<double>(
        QuaternionInverse(Eigen::Vector4d(scene.integrator->GetPoseAtScanLine(row).head<4>())),
        scene.integrator->GetPoseAtScanLine(row).tail<3>());
    ASSERT_LT(OrientationError(T.quaternion(),
                               scene.G_T_I(RollingShutterScene::RowTime(row)).quaternion())
                  .norm(),
              1e-9);
  }

  const TypedTransformation<double> truth = scene.G_T_C();
  Eigen::Matrix<double, 6, 6> P;
  TypedTransformation<double> refined;
  // The identity C_T_C makes the camera itself the rig, so the refined pose is directly that of
  // the camera at the central time.
  ASSERT_TRUE(RefineAbsolutePoseSingleCamera(scene.keypoints, scene.G_p_l,
                                             TypedTransformation<double>(), scene.indices,
                                             Perturbed(truth), scene.intrinsics, 1.0, &P, &refined,
                                             scene.integrator, scene.I_T_C));
  EXPECT_LT(OrientationError(refined.quaternion(), truth.quaternion()).norm(), 1e-6);
  EXPECT_LT((refined.translation() - truth.translation()).norm(), 1e-6);

  // Read as a global shutter, the same keypoints pull the pose away from the truth.
  TypedTransformation<double> global;
  ASSERT_TRUE(RefineAbsolutePoseSingleCamera(scene.keypoints, scene.G_p_l,
                                             TypedTransformation<double>(), scene.indices,
                                             Perturbed(truth), scene.intrinsics, 1.0, &P, &global));
  EXPECT_GT(OrientationError(global.quaternion(), truth.quaternion()).norm() * 180.0 / M_PI,
            0.1);
}

// An integrator list holding a null entry must give exactly the same cost, H and gradient as an
// empty list, since both skip the row correction.
TEST(AbsolutePoseToolboxTest, CameraWithoutIntegratorIsGlobalShutter) {
  std::mt19937 rng(17);
  const RollingShutterScene scene(&rng);
  AbsolutePoseProblem problem;
  problem.G_p_l = scene.G_p_l;
  problem.measurements = {scene.keypoints};
  problem.landmark_indices = {scene.indices};
  problem.C_T_Ci = {TypedTransformation<double>()};
  problem.camera_parameters = {scene.intrinsics};
  Eigen::Matrix<double, 6, 6> H, H_null;
  Eigen::Matrix<double, 6, 1> Jt_r, Jt_r_null;
  const double cost = ComputeAbsolutePoseCost(problem, scene.G_T_C(), 1.0, &H, &Jt_r);
  problem.rolling_shutter_integrators = {nullptr};
  problem.rolling_shutter_reference = {scene.I_T_C};
  EXPECT_EQ(ComputeAbsolutePoseCost(problem, scene.G_T_C(), 1.0, &H_null, &Jt_r_null), cost);
  EXPECT_EQ(H_null, H);
  EXPECT_EQ(Jt_r_null, Jt_r);
  // At the true pose the uncorrected rows leave a clear cost, so the near-zero cost with the
  // integrator below is a real effect.
  EXPECT_GT(cost, 0.1);
  problem.rolling_shutter_integrators = {scene.integrator};
  EXPECT_LT(ComputeAbsolutePoseCost(problem, scene.G_T_C(), 1.0, &H, &Jt_r), 1e-9);
}

// Probes both sides of each limit: 4 against 5 map points, 0.009 against 0.01 m depth, and finally
// points that are all behind the camera.
TEST(AbsolutePoseToolboxTest, MapPointCountAndDepthLimits) {
  std::mt19937 rng(7);
  for (const int points : {4, 5}) {
    const Scene scene(points, 0.0, &rng);
    Eigen::Matrix<double, 6, 6> P = Eigen::Matrix<double, 6, 6>::Constant(7.0);
    TypedTransformation<double> refined;
    EXPECT_EQ(RefineAbsolutePose(scene.problem, Perturbed(scene.G_T_C), 1.0, &P, &refined),
              points == 5);
    // The early return for 4 points must leave P unwritten.
    EXPECT_EQ(P(0, 0) == 7.0, points == 4);
  }

  // One point 1 m ahead and one close to the camera: the close one counts from 1 cm on.
  Scene scene(2, 0.0, &rng);
  for (const double depth : {0.009, 0.01}) {
    const Eigen::Vector3d C_p(0.001, 0.0, depth);
    // The measurement of this point is not updated; H depends on the geometry and not on the
    // residuals, so the comparison below still holds.
    scene.problem.G_p_l.col(1) = scene.G_T_C * C_p;
    Eigen::Matrix<double, 6, 6> H;
    Eigen::Matrix<double, 6, 1> Jt_r;
    ComputeAbsolutePoseCost(scene.problem, scene.G_T_C, 1.0, &H, &Jt_r);
    AbsolutePoseProblem alone = scene.problem;
    // Keeps the first column, where a plain resize would not preserve it. Measurements and indices
    // must shrink together because their counts are checked; the unused map point may stay.
    alone.measurements[0].conservativeResize(2, 1);
    alone.landmark_indices[0].resize(1);
    Eigen::Matrix<double, 6, 6> H_alone;
    ComputeAbsolutePoseCost(alone, scene.G_T_C, 1.0, &H_alone, &Jt_r);
    // At 0.009 m the near point is skipped and H equals that of the first point alone; at 0.01 m
    // it contributes and H differs.
    EXPECT_EQ(H == H_alone, depth < 0.01) << depth;
  }

  // Nothing in front of the camera: no refinement.
  Scene behind(6, 0.0, &rng);
  // Mirrors each point through the camera plane. Six points pass the count limit, so the refusal
  // comes from H staying zero and having no finite inverse.
  for (Eigen::Index i = 0; i < behind.problem.G_p_l.cols(); ++i) {
    Eigen::Vector3d C_p = behind.G_T_C.Inverse() * Eigen::Vector3d(behind.problem.G_p_l.col(i));
    C_p.z() = -C_p.z();
    behind.problem.G_p_l.col(i) = behind.G_T_C * C_p;
  }
  Eigen::Matrix<double, 6, 6> P;
  TypedTransformation<double> refined;
  EXPECT_FALSE(RefineAbsolutePose(behind.problem, behind.G_T_C, 1.0, &P, &refined));
}

// Each bad input must abort with its own message, so the expected texts here have to follow any
// change to those in the checks.
TEST(AbsolutePoseToolboxDeathTest, Contracts) {
  std::mt19937 rng(9);
  Scene scene(6, 0.0, &rng);
  Eigen::Matrix<double, 6, 6> H;
  Eigen::Matrix<double, 6, 1> Jt_r;
  EXPECT_DEATH(ComputeAbsolutePoseCost(scene.problem, scene.G_T_C, 1.0, nullptr, &Jt_r),
               "'H_pose' Must be non NULL");
  AbsolutePoseProblem bad = scene.problem;
  // Six lies between the two accepted sizes. The values do not matter, as the size is checked
  // before they are read.
  bad.camera_parameters[0].resize(6);
  EXPECT_DEATH(ComputeAbsolutePoseCost(bad, scene.G_T_C, 1.0, &H, &Jt_r),
               "number_of_intrinsic_parameters has to be 5 or 7.");
  // Restores the valid problem so that the missing transform is its single defect.
  bad = scene.problem;
  bad.C_T_Ci.clear();
  EXPECT_DEATH(ComputeAbsolutePoseCost(bad, scene.G_T_C, 1.0, &H, &Jt_r),
               "num_cameras == C_T_Ci.size\\(\\)");
}

}  // namespace
}  // namespace visual_inertial_odometry
