/*
 * Tests the photometric reprojection term against images built from closed-form functions, so that
 * intensities and gradients are known exactly up to float rounding. Data() renders an image with
 * its gradients, Scene holds the parameter blocks, and Term() samples the reference patch from the
 * same image that the term later observes. With equal poses the residual should therefore nearly
 * vanish, and motion between the poses is what makes it grow. The cases cover bilinear sampling,
 * border handling, the optical axis, Jacobians against numeric ones, and the constructor's sigma
 * checks.
 */
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "gtest/gtest.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/photometric_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/pose_manifolds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/testing/term_jacobian_check.h"
#include "testing/finite_difference.h"

namespace bundle_error_terms {
namespace {

using Blocks = std::vector<std::vector<double>>;
using test_data::EvaluateTerm;
using test_data::RowMajorMatrix;

// Serves both as the projector's constants and as the intrinsics block in Scene::Parameters(), so
// the reference patch and the evaluated term describe the same camera. The first four values are
// the linear part; the last is the distortion parameter w used in ReferencePatch().
const std::vector<double> kFov = {300.0, 305.0, 160.0, 120.0, 0.9};

// The base camera's linear part.
class LinearProjector : public PhotometricBaseProjector {
 public:
  bool DistortedNormalizedToPixel(const Eigen::Vector2d& d, Eigen::Vector2d* pixel) const override {
    *pixel = Eigen::Vector2d(kFov[0] * d(0) + kFov[2], kFov[1] * d(1) + kFov[3]);
    return true;
  }
  bool PixelToDistortedNormalized(const Eigen::Vector2d& pixel,
                                  Eigen::Vector2d* d) const override {
    *d = Eigen::Vector2d((pixel(0) - kFov[2]) / kFov[0], (pixel(1) - kFov[3]) / kFov[1]);
    return true;
  }
};

// Image, gradients and projector for a 320 x 240 image given by f(x, y) and its derivatives.
template <typename F, typename Fx, typename Fy>
std::shared_ptr<PhotometricData> Data(F f, Fx f_x, Fy f_y) {
  // Images are sized and indexed (row, column), hence (240, 320) and (y, x), while f and its
  // derivatives take (x, y).
  auto image = std::make_shared<PhotometricImage>(240, 320);
  auto g_x = std::make_shared<PhotometricImage>(240, 320);
  auto g_y = std::make_shared<PhotometricImage>(240, 320);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      (*image)(y, x) = static_cast<float>(f(x, y));
      (*g_x)(y, x) = static_cast<float>(f_x(x, y));
      (*g_y)(y, x) = static_cast<float>(f_y(x, y));
    }
  }
  // The gradients come from f_x and f_y, not from differencing the image, so a caller must pass
  // the true derivatives of f or the analytic Jacobians will disagree with the numeric ones.
  auto data = std::make_shared<PhotometricData>();
  data->image = image;
  data->gradient_x = g_x;
  data->gradient_y = g_y;
  data->base_projector = std::make_shared<LinearProjector>();
  return data;
}

std::shared_ptr<PhotometricData> Textured() {
  return Data([](double x, double y) { return 120 + 60 * std::sin(0.11 * x) * std::cos(0.07 * y); },
              [](double x, double y) { return 60 * 0.11 * std::cos(0.11 * x) * std::cos(0.07 * y); },
              [](double x, double y) { return -60 * 0.07 * std::sin(0.11 * x) * std::sin(0.07 * y); });
}

// A plane has the same gradient everywhere and bilinear interpolation reproduces it, so sampling
// adds no curvature error to a Jacobian comparison. Values reach 10 + 0.7 * 319 + 0.4 * 239 =
// 328.9, which the float image holds without clipping.
std::shared_ptr<PhotometricData> Linear() {
  return Data([](double x, double y) { return 10 + 0.7 * x + 0.4 * y; },
              [](double, double) { return 0.7; }, [](double, double) { return 0.4; });
}

// The base bearing is not among the parameter blocks; it reaches the term through its constructor.
// A term built from one scene can thus be evaluated with the parameters of another, as the tests
// below do.
struct Scene {
  std::vector<double> pose, base_pose, I_q_C, I_p_C;
  Eigen::Vector2d base_bearing{0.05, -0.03};
  double rho = 1.0 / 3.0;

  // The observing pose is the base pose moved by (dtheta, dp).
  explicit Scene(const Eigen::Vector3d& dtheta = Eigen::Vector3d::Zero(),
                 const Eigen::Vector3d& dp = Eigen::Vector3d::Zero()) {
    const Eigen::Vector4d q_k = Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized();
    const Eigen::Vector3d p_k(0.5, -1.0, 1.2);
    base_pose = {q_k(0), q_k(1), q_k(2), q_k(3), p_k(0), p_k(1), p_k(2)};
    const Eigen::Vector4d q = testing_numerics::PerturbQuaternion(q_k, dtheta);
    pose = {q(0), q(1), q(2), q(3), p_k(0) + dp(0), p_k(1) + dp(1), p_k(2) + dp(2)};
    // Already of unit length (4 * 0.25 = 1), so it needs no normalisation, unlike q_k.
    const Eigen::Vector4d q_e = Eigen::Vector4d(0.5, -0.5, 0.5, 0.5);
    I_q_C = {q_e(0), q_e(1), q_e(2), q_e(3)};
    I_p_C = {0.02, -0.01, 0.005};
  }

  // The block order is the one the term expects, and the manifold and name lists in
  // JacobiansOnALinearImage follow it index by index.
  Blocks Parameters() const { return {pose, kFov, I_q_C, I_p_C, {rho}, base_pose}; }
};

// The base image's patch about the landmark's base pixel (the pattern's intensities).
PhotometricPatch ReferencePatch(const PhotometricData& data, const Eigen::Vector2d& bearing) {
  const double r = bearing.norm(), w = kFov[4];
  // Ratio of distorted to undistorted radius in the field-of-view model. At r = 0 the quotient is
  // 0/0, so its limit 2 tan(w/2) / w is used. For the bearing (0.05, -0.03), r = 0.0583 and k =
  // 1.0723, which puts the base pixel at about (176.08, 110.19).
  const double k = r > 0 ? std::atan(2 * r * std::tan(w / 2)) / (w * r) : 2 * std::tan(w / 2) / w;
  Eigen::Vector2d base;
  // The projector applies just the linear part, so the distortion k has to be multiplied in
  // beforehand.
  data.base_projector->DistortedNormalizedToPixel(k * bearing, &base);
  double xs[13], ys[13];
  for (int i = 0; i < 13; ++i) {
    xs[i] = base(0) + kPhotometricPatternX[i];
    ys[i] = base(1) + kPhotometricPatternY[i];
  }
  PhotometricPatch patch;
  SamplePhotometricPatch(*data.image, xs, ys, patch.data());
  return patch;
}

std::unique_ptr<PhotometricLocalReprojectionErrorSameCamera> Term(
    const Scene& s, std::shared_ptr<PhotometricData> data) {
  // Sampling the reference from the same data that is passed on as the observed image is what
  // makes the residual nearly zero for equal poses.
  const PhotometricPatch reference = ReferencePatch(*data, s.base_bearing);
  return std::make_unique<PhotometricLocalReprojectionErrorSameCamera>(
      Eigen::Vector2d(100, 100), reference, data, s.base_bearing, 5, 1, 1.0, RollingShutterInfo(),
      nullptr, 2.0);
}

TEST(PhotometricTerm, SamplerIsBilinearAndRejectsTheBorder) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  PhotometricImage image(40, 50);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 50; ++x) image(y, x) = static_cast<float>(255 * u(rng));
  }
  double xs[13], ys[13];
  for (int i = 0; i < 13; ++i) {
    // Keeps x within 1.05 to 48.95 and y within 1.05 to 38.95, strictly inside the border of the
    // 50 x 40 image, so the patch is accepted and the neighbours x0 + 1 and y0 + 1 exist.
    xs[i] = 1.0 + 47.9 * u(rng) + 0.05;
    ys[i] = 1.0 + 37.9 * u(rng) + 0.05;
  }
  PhotometricPatch patch;
  SamplePhotometricPatch(image, xs, ys, patch.data());
  for (int i = 0; i < 13; ++i) {
    const int x0 = static_cast<int>(std::floor(xs[i])), y0 = static_cast<int>(std::floor(ys[i]));
    const double a = xs[i] - x0, b = ys[i] - y0;
    const double expected = (1 - a) * (1 - b) * image(y0, x0) + a * (1 - b) * image(y0, x0 + 1) +
                            (1 - a) * b * image(y0 + 1, x0) + a * b * image(y0 + 1, x0 + 1);
    EXPECT_NEAR(patch(i), expected, 1e-3) << i;
  }
  for (double edge : {1.0, 49.0}) {  // x <= 1 or x >= cols - 1 anywhere: all zeros
    double moved[13];
    std::copy(xs, xs + 13, moved);
    // Moving a single point of the 13 onto the limit must clear the whole patch, not just that
    // entry.
    moved[7] = edge;
    SamplePhotometricPatch(image, moved, ys, patch.data());
    EXPECT_TRUE(patch.isZero()) << edge;
  }
}

TEST(PhotometricTerm, Residuals) {
  // Identity motion on identical images.
  {
    // Both poses coincide, so the landmark falls back on its own base pixel whatever rho is. The
    // keypoint (100, 100) lies far from that pixel, yet the residual is expected to stay near
    // zero.
    const Scene s;
    auto term = Term(s, Textured());
    Eigen::VectorXd r;
    ASSERT_TRUE(EvaluateTerm(*term, s.Parameters(), &r));
    ASSERT_EQ(r.size(), 13);
    // Zero up to the spread of the distortion ratio over the patch (the centre's serves all).
    EXPECT_LT(r.cwiseAbs().maxCoeff(), 0.02) << r.transpose();
    // A moved observer sees something else.
    const Scene moved(Eigen::Vector3d(0.01, 0.0, 0.0));
    ASSERT_TRUE(EvaluateTerm(*term, moved.Parameters(), &r));
    EXPECT_GT(r.cwiseAbs().maxCoeff(), 0.2);
  }
  // Patches touching the border: zero residuals and zero Jacobian rows.
  for (double angle : {0.45, 0.5, -0.45}) {
    SCOPED_TRACE(angle);
    const Scene s(Eigen::Vector3d(0.0, angle, 0.0));
    auto term = Term(s, Textured());
    Eigen::VectorXd r;
    std::vector<RowMajorMatrix> J;
    // Evaluation must still succeed: a false return would make Ceres treat the evaluation as
    // failed, whereas zero residuals and Jacobians merely remove the term's influence.
    ASSERT_TRUE(EvaluateTerm(*term, s.Parameters(), &r, &J));
    EXPECT_TRUE(r.isZero());
    for (const RowMajorMatrix& block : J) EXPECT_TRUE(block.isZero());
  }
  // On the optical axis.
  {
    Scene s;
    // A zero bearing takes the r = 0 branch of ReferencePatch() and puts the base pixel at (160,
    // 120). The small rotation in the evaluated scene keeps the residual from being trivially zero
    // while the landmark stays close to the axis, where a division by the radius could yield NaN.
    s.base_bearing.setZero();
    auto term = Term(s, Textured());
    Eigen::VectorXd r;
    std::vector<RowMajorMatrix> J;
    ASSERT_TRUE(EvaluateTerm(*term, Scene(Eigen::Vector3d(0.002, 0.001, 0)).Parameters(), &r, &J));
    EXPECT_TRUE(r.allFinite());
    EXPECT_GT(r.cwiseAbs().maxCoeff(), 0.0);
    for (const RowMajorMatrix& block : J) EXPECT_TRUE(block.allFinite());
  }
}

TEST(PhotometricTerm, JacobiansOnALinearImage) {
  // Both rotation and translation are needed: with equal poses, rho and I_p_C would cancel out of
  // the reprojection and their Jacobians would be zero.
  const Scene s(Eigen::Vector3d(0.01, -0.02, 0.015), Eigen::Vector3d(0.05, -0.03, 0.02));
  auto term = Term(s, Linear());
  const std::unique_ptr<ceres::Manifold> pose = CreatePoseManifold();
  const JPLQuaternionParameterization quaternion;
  std::vector<Eigen::MatrixXd> analytic, numeric;
  // The manifolds match the parameter blocks in order: both poses use the 7-value pose manifold,
  // I_q_C the quaternion alone, and a null entry marks a block without a manifold.
  test_data::TangentJacobians(*term, s.Parameters(),
                              {pose.get(), nullptr, &quaternion, nullptr, nullptr, pose.get()},
                              1e-2, &analytic, &numeric);
  const char* names[] = {"pose", "intrinsics", "I_q_C", "I_p_C", "rho", "base pose"};
  for (size_t k = 0; k < analytic.size(); ++k) {
    // Shows that the block really moves the residual; the next check is relative to this norm and
    // says nothing useful when it is zero.
    EXPECT_GT(numeric[k].norm(), 0.0) << names[k];
    EXPECT_LT((analytic[k] - numeric[k]).norm(), 0.05 * numeric[k].norm())
        << names[k] << "\n" << analytic[k] << "\n\n" << numeric[k];
  }
}

TEST(PhotometricTermDeathTest, Sigmas) {
  const Scene s;
  const auto data = Textured();
  const PhotometricPatch reference = PhotometricPatch::Zero();
  EXPECT_DEATH(PhotometricLocalReprojectionErrorSameCamera(Eigen::Vector2d(1, 1), reference, data,
                                                           s.base_bearing, 5, 1, 1.0,
                                                           RollingShutterInfo(), nullptr, 0.0),
               "photo_sigma > 0");
  // The pattern "sigma > 0" also occurs inside "photo_sigma > 0", so the last argument stays at a
  // valid 1.0 here and the zero seventh argument is the one under test.
  EXPECT_DEATH(PhotometricLocalReprojectionErrorSameCamera(Eigen::Vector2d(1, 1), reference, data,
                                                           s.base_bearing, 5, 1, 0.0,
                                                           RollingShutterInfo(), nullptr, 1.0),
               "sigma > 0");
}

}  // namespace
}  // namespace bundle_error_terms
