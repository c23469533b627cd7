/*
 * Checks the pose functions against Eigen's own quaternions and isometries, and against the
 * engine's transformation type. Random poses cover the general algebra, while fixed values cover
 * array order, the sign of w, the projection and the fatal checks. Most comparisons go through
 * matrices, because a quaternion and its negation are the same rotation. The small helpers convert
 * a pose to the Eigen form that each comparison needs.
 */
#include "kx/core/pose_conversions.h"

#include <random>

#include <Eigen/Geometry>

#include "base/geometry_toolbox/typed_transformation.h"
#include "gtest/gtest.h"

namespace kx {
namespace core {
namespace {

using Eigen::Vector3f;

// Normalising four normal samples gives rotations with no preferred direction. The generator is
// passed in with a fixed seed, so the poses repeat from run to run.
KxPose_ RandomPose(std::mt19937* rng) {
  std::normal_distribution<float> normal;
  const Eigen::Quaternionf q =
      Eigen::Quaternionf(normal(*rng), normal(*rng), normal(*rng), normal(*rng)).normalized();
  KxPose_ pose;
  pose.quaternion[0] = q.x();
  pose.quaternion[1] = q.y();
  pose.quaternion[2] = q.z();
  pose.quaternion[3] = q.w();
  for (float& t : pose.translation) t = 3.0f * normal(*rng);
  return pose;
}

// Eigen's constructor takes w first, while the pose stores it last.
Eigen::Quaternionf Q(const KxPose_& pose) {
  return Eigen::Quaternionf(pose.quaternion[3], pose.quaternion[0], pose.quaternion[1],
                            pose.quaternion[2]);
}
Vector3f T(const KxPose_& pose) { return Vector3f(pose.translation); }
// Built by Eigen alone, so it can serve as the reference for the pose functions.
Eigen::Isometry3f Iso(const KxPose_& pose) {
  Eigen::Isometry3f iso = Eigen::Isometry3f::Identity();
  iso.linear() = Q(pose).toRotationMatrix();
  iso.translation() = T(pose);
  return iso;
}
Eigen::Matrix4f Matrix(const KxPose_& pose) {
  Eigen::Matrix4f m;
  // Eigen matrices are column-major by default, so the function can write straight into the
  // storage.
  PoseToMatrixColMajor4x4(pose, m.data());
  return m;
}

TEST(PoseConversions, AlgebraAgreesWithHamiltonQuaternions) {
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    const KxPose_ a = RandomPose(&rng), b = RandomPose(&rng);
    const Vector3f v = 2.0f * Vector3f::Random();
    KxPose_ ab, a_inv;
    ComposePoses(a, b, &ab);
    EXPECT_TRUE(Matrix(ab).isApprox((Iso(a) * Iso(b)).matrix(), 1e-5f));
    // Stricter than the matrix check above: it also fixes the sign of the product, which a matrix
    // cannot show.
    EXPECT_LT((Q(ab).coeffs() - (Q(a) * Q(b)).coeffs()).norm(), 1e-5f);
    InvertPose(a, &a_inv);
    EXPECT_TRUE(Matrix(a_inv).isApprox(Iso(a).inverse().matrix(), 1e-5f));
    KxPose_ identity;
    ComposePoses(a, a_inv, &identity);
    EXPECT_TRUE(Matrix(identity).isIdentity(1e-5f));
    Vector3f rotated, transformed;
    RotateVector(a.quaternion, v.data(), rotated.data());
    EXPECT_LT((rotated - Q(a) * v).norm(), 1e-5f);
    TransformPoint(a, v.data(), transformed.data());
    EXPECT_LT((transformed - Iso(a) * v).norm(), 1e-5f);
    EXPECT_TRUE(Matrix(a).isApprox(Iso(a).matrix(), 1e-5f));
    Vector3f cross;
    CrossProduct(v.data(), T(a).data(), cross.data());
    EXPECT_LT((cross - v.cross(T(a))).norm(), 1e-5f);

    // The engine transformation of the same pose: same matrix, and back again.
    const geometry_toolbox::TypedTransformation<double> transformation = TransformationFromPose(a);
    // Ties the JPL quaternion to the pose through the matrix, so a missing conjugation would
    // appear as a transposed rotation block.
    EXPECT_TRUE(transformation.T().cast<float>().isApprox(Matrix(a), 1e-5f));
    // Compared as matrices because the way through the engine type may have negated the quaternion
    // to keep w from being negative.
    EXPECT_TRUE(Matrix(PoseFromTransformation(transformation)).isApprox(Matrix(a), 1e-5f));
  }
}

TEST(PoseConversions, PoseFromTransformationHasTheToolboxMatrix) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 50; ++i) {
    // These samples are not of unit length. The pose matrix divides by the squared norm, so the
    // pose side does not depend on the quaternion's length.
    const geometry_toolbox::TypedTransformation<double> T_a_b(
        Eigen::Vector4d(normal(rng), normal(rng), normal(rng), normal(rng)),
        Eigen::Vector3d(normal(rng), normal(rng), normal(rng)));
    EXPECT_TRUE(Matrix(PoseFromTransformation(T_a_b)).isApprox(T_a_b.T().cast<float>(), 1e-5f));
  }
}

TEST(PoseConversions, RawArraysAndMatrices) {
  // A quarter turn about z, followed by the translation. It sends the x axis to the y axis, which
  // is the first column expected below.
  const float raw[7] = {0.0f, 0.0f, 0.7071068f, 0.7071068f, 1.0f, 2.0f, 3.0f};
  const KxPose_ pose = PoseFromFloatArray7(raw);
  EXPECT_EQ(T(pose), Vector3f(1, 2, 3));
  const Eigen::Matrix4f m = Matrix(pose);
  EXPECT_EQ(m.col(3), Eigen::Vector4f(1, 2, 3, 1));
  EXPECT_TRUE(m.col(0).isApprox(Eigen::Vector4f(0, 1, 0, 0), 1e-6f)) << m;
  float back[7];
  PoseToFloatArray7(pose, back);
  // Exact, because the values are copied in both directions without arithmetic.
  EXPECT_EQ(std::vector<float>(back, back + 7), std::vector<float>(raw, raw + 7));
  PoseToFloatArray7(PoseFromFloatArray7(nullptr), back);
  EXPECT_EQ(std::vector<float>(back, back + 7), std::vector<float>({0, 0, 0, 1, 0, 0, 0}));

  for (const float w : {2.0f, 0.0f}) {  // divided by the squared norm; zero gives the identity
    KxPose_ scaled;
    scaled.quaternion[3] = w;
    // Exact equality holds because x, y and z are zero, so each product in the rotation block is
    // zero whatever the scale.
    EXPECT_EQ(Matrix(scaled), Eigen::Matrix4f::Identity()) << w;
  }
  float v[3] = {1.0f, -2.0f, 0.5f};
  ScaleVector3(v, -1);
  EXPECT_EQ(Vector3f(v), Vector3f(-1.0f, 2.0f, -0.5f));
}

TEST(PoseConversions, TransformationFromPoseKeepsWNonNegative) {
  struct Case {
    float w;
    Eigen::Vector4d jpl;
  };
  // Both cases share x, y and z and differ in the sign of w. The negative one keeps x, y, z and
  // flips w; the positive one is conjugated. Halves are exact in binary, which allows the exact
  // comparison.
  const Case cases[] = {{-0.5f, Eigen::Vector4d(0.5, -0.5, 0.5, 0.5)},
                        {0.5f, Eigen::Vector4d(-0.5, 0.5, -0.5, 0.5)}};
  for (const Case& c : cases) {
    KxPose_ pose;
    pose.quaternion[0] = 0.5f;
    pose.quaternion[1] = -0.5f;
    pose.quaternion[2] = 0.5f;
    pose.quaternion[3] = c.w;
    pose.translation[2] = 4.0f;
    const auto transformation = TransformationFromPose(pose);
    EXPECT_EQ(transformation.quaternion(), c.jpl) << c.w;
    EXPECT_EQ(transformation.translation(), Eigen::Vector3d(0, 0, 4));
  }
}

// Maps (x, -y, -z) through the projection to a pixel with v growing downwards.
Eigen::Vector2f ProjectToPixel(const float* projection, const Eigen::Vector3f& p, float w,
                               float h) {
  // Camera axes with y down and z forward become OpenGL axes with y up and the view along -z,
  // hence the two negations.
  const Eigen::Vector4f clip =
      Eigen::Map<const Eigen::Matrix4f>(projection) * Eigen::Vector4f(p.x(), -p.y(), -p.z(), 1.0f);
  // The division by w is the perspective divide; w is the point's depth, p.z.
  const Eigen::Vector2f ndc = clip.head<2>() / clip.w();
  // Maps -1..1 to the image size. Row 0 is at the top, where y is +1, so y is subtracted from 1.
  return Eigen::Vector2f((ndc.x() + 1.0f) * w / 2.0f, (1.0f - ndc.y()) * h / 2.0f);
}

TEST(PoseConversions, ProjectionMatrixFromIntrinsics) {
  float m[16];
  ProjectionMatrixFromIntrinsics(m, 320.0f, 240.0f, 640.0f, 480.0f, 500.0f, 510.0f, 0.1f, 100.0f,
                                 1.0f, 1.0f);
  // With the principal point at the image centre the frustum is symmetric: 2 · 500 / 640 = 1.5625,
  // and the offset terms m[8] and m[9] vanish.
  EXPECT_FLOAT_EQ(m[0], 2.0f * 500.0f / 640.0f);
  EXPECT_FLOAT_EQ(m[5], 2.0f * 510.0f / 480.0f);
  EXPECT_NEAR(m[8], 0.0f, 1e-6f);
  EXPECT_NEAR(m[9], 0.0f, 1e-6f);
  EXPECT_EQ(m[11], -1.0f);
  EXPECT_EQ(m[15], 0.0f);
  const float unscaled = m[0];
  ProjectionMatrixFromIntrinsics(m, 320.0f, 240.0f, 640.0f, 480.0f, 500.0f, 510.0f, 0.1f, 100.0f,
                                 0.5f, 1.0f);
  // Dividing the first row by a crop factor of 0.5 doubles it.
  EXPECT_FLOAT_EQ(m[0], 2.0f * unscaled);

  // Off-centre principal point: the pinhole pixel, and the near and far planes at depth -1 and 1.
  const float fu = 500.0f, fv = 505.0f, u0 = 300.0f, v0 = 260.0f;
  ProjectionMatrixFromIntrinsics(m, u0, v0, 640.0f, 480.0f, fu, fv, 0.1f, 100.0f, 1.0f, 1.0f);
  // The first point should land at u = 500 · 0.15 + 300 = 375 and v = 505 · -0.1 + 260 = 209.5.
  // The last lies on the optical axis and must hit the principal point itself.
  for (const Eigen::Vector3f& p : {Eigen::Vector3f(0.3f, -0.2f, 2.0f),
                                   Eigen::Vector3f(-1.0f, 0.7f, 5.0f),
                                   Eigen::Vector3f(0.0f, 0.0f, 1.0f)}) {
    const Eigen::Vector2f pixel = ProjectToPixel(m, p, 640.0f, 480.0f);
    EXPECT_LT((pixel - Eigen::Vector2f(fu * p.x() / p.z() + u0, fv * p.y() / p.z() + v0)).norm(),
              1e-3f)
        << p.transpose();
  }
  const Eigen::Map<const Eigen::Matrix4f> P(m);
  // The visible side is negative z, so the near plane lies at -0.1 and the far plane at -100.
  const Eigen::Vector4f near_point = P * Eigen::Vector4f(0, 0, -0.1f, 1);
  const Eigen::Vector4f far_point = P * Eigen::Vector4f(0, 0, -100.0f, 1);
  EXPECT_NEAR(near_point.z() / near_point.w(), -1.0f, 1e-5f);
  EXPECT_NEAR(far_point.z() / far_point.w(), 1.0f, 1e-4f);
}

TEST(PoseConversions, CameraIdNames) {
  EXPECT_STREQ(CameraIdName(infrastructure::CameraId::MotionTrackingMono), "MotionTrackingMono");
  EXPECT_STREQ(CameraIdName(infrastructure::CameraId::ColorRearFacing), "ColorRearFacing");
}

using PoseConversionsDeathTest = ::testing::Test;

TEST(PoseConversionsDeathTest, AliasedOrMissingOutputsAreFatal) {
  KxPose_ a, b;
  // Each statement runs in a child process, so the test goes on after the abort. The space that
  // ends each pattern makes sure the checked expression ends there too.
  EXPECT_DEATH(ComposePoses(a, b, &a), "Check failed: &lhs != out ");
  EXPECT_DEATH(ComposePoses(a, b, &b), "Check failed: &rhs != out ");
  EXPECT_DEATH(ComposePoses(a, b, nullptr), "Check failed: out != nullptr ");
  EXPECT_DEATH(PoseToMatrixColMajor4x4(a, nullptr),
               "Check failed: dest_col_major_4x4 != nullptr ");
  EXPECT_DEATH(TransformPoint(a, a.translation, nullptr), "Check failed: out_point_3 != nullptr ");
}

}  // namespace
}  // namespace core
}  // namespace kx
