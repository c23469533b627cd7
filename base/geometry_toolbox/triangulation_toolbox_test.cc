/*
 * Exercises triangulation on synthetic scenes: a known 3-D point is projected without noise into
 * cameras with known poses, and the solver must return that point in the frame of camera C1. A
 * small helper builds the parallel lists of measurements, poses and camera indices, so entry i of
 * each list belongs to the same view. The success cases are followed by inputs that must be
 * refused with a plain false, and finally by misuse that must abort the process. Outputs are often
 * preset to 9, so a refusal that still wrote a result would show.
 */
#include "base/geometry_toolbox/triangulation_toolbox.h"

#include <limits>
#include <string>

#include "base/geometry_toolbox/typed_transformation.h"
#include "gtest/gtest.h"

namespace triangulation_toolbox {
namespace {

using geometry_toolbox::AngleAxisToQuaternion;
using geometry_toolbox::QuaternionInverse;
using Transformation = geometry_toolbox::TypedTransformation<double>;

Vector7d Pose(const Eigen::Vector4d& q, const Eigen::Vector3d& p) {
  Vector7d v;
  v << q, p;
  return v;
}

// Two or more views of a global point, measured without noise.
struct Scene {
  AlignedVector<Eigen::Vector2d> measurements;
  AlignedVector<Vector7d> poses;  // [I_q_G, G_p_I]
  AlignedVector<Vector7d> I_T_C;
  std::vector<int> camera_indices;

  // Adds one view of G_x. The stored rotation takes global to IMU coordinates, so it is inverted
  // to pair with G_p_I as G_T_I; multiplying by the extrinsic gives G_T_C, whose inverse brings
  // the point into the camera. I_T_C must already hold entry `camera` when this is called. The
  // depth is not checked: a point in the camera plane would divide by zero, and one behind the
  // camera still yields a measurement.
  void Observe(const Eigen::Vector3d& G_x, const Eigen::Vector4d& I_q_G,
               const Eigen::Vector3d& G_p_I, int camera) {
    const Transformation G_T_C =
        Transformation(QuaternionInverse(I_q_G), G_p_I) *
        Transformation(I_T_C[camera].head<4>(), I_T_C[camera].tail<3>());
    const Eigen::Vector3d C_x = G_T_C.Inverse() * G_x;
    measurements.push_back(C_x.head<2>() / C_x(2));
    poses.push_back(Pose(I_q_G, G_p_I));
    camera_indices.push_back(camera);
  }
};

// Camera and IMU frames coincide here, so the answer can be worked by hand: (0.1, -0.2, 2) divided
// by its depth gives alpha 0.05, beta -0.1 and rho 1 / 2 = 0.5. The second camera, moved 0.5 along
// x, sees (-0.4, -0.2, 2), which is the measurement (-0.2, -0.1).
TEST(TriangulateFeatureFromPoses, PointTwoMetresAwayWithHalfMetreBaseline) {
  Scene s;
  s.I_T_C.push_back(Pose(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d::Zero()));
  const Eigen::Vector4d id(0, 0, 0, 1);
  s.Observe(Eigen::Vector3d(0.1, -0.2, 2.0), id, Eigen::Vector3d::Zero(), 0);
  s.Observe(Eigen::Vector3d(0.1, -0.2, 2.0), id, Eigen::Vector3d(0.5, 0, 0), 0);
  Eigen::Vector4d h;
  double rho = 0;
  ASSERT_TRUE(TriangulateFeatureFromPoses(s.measurements, s.poses, s.I_T_C, s.camera_indices, &h,
                                          &rho));
  EXPECT_NEAR(rho, 0.5, 1e-4);
  // The expected vector contains the returned rho, so its last entry only checks that h(3) and rho
  // agree; the value of rho is tested on its own above.
  EXPECT_TRUE(h.isApprox(Eigen::Vector4d(0.05, -0.1, 1.0, rho), 1e-6));
}

TEST(TriangulateFeatureFromPoses, ManyViewsTwoCamerasAndAnAnchor) {
  Scene s;
  s.I_T_C.push_back(Pose(AngleAxisToQuaternion(Eigen::Vector4d(0.1, 0, 1, 0)), Eigen::Vector3d(0.02, 0.01, 0)));
  s.I_T_C.push_back(Pose(AngleAxisToQuaternion(Eigen::Vector4d(0.05, 1, 0, 0)), Eigen::Vector3d(-0.08, 0.0, 0.01)));
  const Eigen::Vector3d G_x(0.4, 0.3, 3.0);
  for (int i = 0; i < 5; ++i) {
    // The views alternate between cameras 0 and 1, starting with camera 0, so camera_indices[0] is
    // 0. Pose and extrinsic both vary, which makes a swapped index or a wrongly inverted rotation
    // visible in the result.
    s.Observe(G_x, AngleAxisToQuaternion(Eigen::Vector4d(0.05 * i, 0.2, 1, 0.1)),
              Eigen::Vector3d(0.15 * i, 0.02 * i, -0.05 * i), i % 2);
  }
  // The anchor is another pose, with camera camera_indices[0] mounted on it.
  const Eigen::Vector4d anchor_q = AngleAxisToQuaternion(Eigen::Vector4d(0.2, 0, 0, 1));
  // None of the five observing poses equals this one, so the point has to come back in a frame
  // from which no measurement was taken.
  const Eigen::Vector3d anchor_p(-0.3, 0.1, 0.2);
  Eigen::Vector4d h;
  double rho = 0;
  ASSERT_TRUE(TriangulateFeatureFromPoses(s.measurements, s.poses, Pose(anchor_q, anchor_p),
                                          s.I_T_C, s.camera_indices, &h, &rho));
  const Transformation G_T_C1 = Transformation(QuaternionInverse(anchor_q), anchor_p) *
                                Transformation(s.I_T_C[0].head<4>(), s.I_T_C[0].tail<3>());
  const Eigen::Vector3d C1_x = G_T_C1.Inverse() * G_x;
  // Dividing (alpha, beta, 1) by rho turns the inverse-depth form back into metres before the
  // comparison with the true point.
  EXPECT_TRUE((h.head<3>() / rho).isApprox(C1_x, 1e-6)) << (h.head<3>() / rho).transpose();
}

TEST(TriangulateFeatureInFirstCamera, Failures) {
  // With R the identity and no offset, equal measurements describe the same ray twice, so every
  // depth along it fits equally well.
  const AlignedVector<Eigen::Vector2d> m = {Eigen::Vector2d(0.1, 0.1), Eigen::Vector2d(0.1, 0.1)};
  const AlignedVector<Eigen::Matrix3d> R(2, Eigen::Matrix3d::Identity());
  Eigen::Vector4d h(9, 9, 9, 9);
  double rho = 9;
  // No baseline: the two-view guess fails and the normal equations are singular in rho.
  EXPECT_FALSE(TriangulateFeatureInFirstCamera(m, AlignedVector<Eigen::Vector3d>(2, Eigen::Vector3d::Zero()), R, &h, &rho));
  // A point behind the first camera: residuals vanish but rho < 0.
  const Eigen::Vector3d C2_p_C1(-0.5, 0, 0);  // camera 2 half a metre to the +x side
  const Eigen::Vector3d behind(0.2, 0.1, -2.0);
  // The relative rotation is the identity, so adding the offset is the whole change of frame:
  // (0.2, 0.1, -2) becomes (-0.3, 0.1, -2). The measurements are then (-0.1, -0.05) and (0.15,
  // -0.05), which fit exactly with rho = -0.5.
  const Eigen::Vector3d in2 = behind + C2_p_C1;
  const AlignedVector<Eigen::Vector2d> mb = {behind.head<2>() / behind(2), in2.head<2>() / in2(2)};
  EXPECT_FALSE(TriangulateFeatureInFirstCamera(mb, {Eigen::Vector3d::Zero(), C2_p_C1}, R, &h, &rho));
  // Neither refused call above may have touched the preset value.
  EXPECT_EQ(rho, 9);
  // A single pose in the short form: false before any index check.
  Scene s;
  s.I_T_C.push_back(Pose(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d::Zero()));
  s.Observe(Eigen::Vector3d(0, 0, 2), Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d::Zero(), 0);
  // FatalChecks shows that a negative index aborts when there are two poses, so a normal return
  // here proves that the pose count is tested first.
  s.camera_indices[0] = -1;
  EXPECT_FALSE(TriangulateFeatureFromPoses(s.measurements, s.poses, s.I_T_C, s.camera_indices, &h, &rho));
}

// One non-finite input poisons the normal equations without the Cholesky noticing: refused, with
// the outputs left alone.
TEST(TriangulateFeatureInFirstCamera, NonFiniteInputsAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Eigen::Vector3d C1_x(0.1, -0.2, 2.0);
  const Eigen::Vector3d C2_p_C1(-0.5, 0, 0);
  const Eigen::Vector3d C2_x = C1_x + C2_p_C1;
  struct Case {
    const char* name;
    Eigen::Vector2d m0, m1;
    Eigen::Vector3d offset;
  };
  // Both cameras see the point at depth 2, giving m0 = (0.05, -0.1) and m1 = (-0.2, -0.1). Each
  // later case replaces a single value of this geometry.
  const Eigen::Vector2d m0 = C1_x.head<2>() / C1_x(2), m1 = C2_x.head<2>() / C2_x(2);
  const Case cases[] = {
      {"clean", m0, m1, C2_p_C1},
      {"NaN in the camera offset", m0, m1, Eigen::Vector3d(nan, 0, 0)},
      {"NaN in the first measurement", Eigen::Vector2d(nan, m0(1)), m1, C2_p_C1},
      {"NaN in the second measurement", m0, Eigen::Vector2d(m1(0), nan), C2_p_C1},
      {"infinite offset", m0, m1, Eigen::Vector3d(0, inf, 0)},
  };
  const AlignedVector<Eigen::Matrix3d> R(2, Eigen::Matrix3d::Identity());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Vector4d h(9, 9, 9, 9);
    double rho = 9;
    const bool ok = TriangulateFeatureInFirstCamera({c.m0, c.m1}, {Eigen::Vector3d::Zero(), c.offset},
                                                    R, &h, &rho);
    // The control case: the unchanged geometry must solve, so a refusal in the other cases can
    // only come from the replaced value. The name is wrapped in std::string because comparing two
    // char pointers would compare addresses, not text.
    if (std::string(c.name) == "clean") {
      ASSERT_TRUE(ok);
      EXPECT_NEAR(rho, 0.5, 1e-9);
      continue;
    }
    EXPECT_FALSE(ok) << h.transpose() << " " << rho;
    EXPECT_EQ(h, Eigen::Vector4d(9, 9, 9, 9));
    EXPECT_EQ(rho, 9);
  }
}

TEST(TriangulateFromTwoViews, CorrectsNoisyRays) {
  const Eigen::Matrix3d C1_R_C2 =
      geometry_toolbox::QuaternionToRotationMatrix(AngleAxisToQuaternion(Eigen::Vector4d(0.1, 0, 1, 0)));
  const Eigen::Vector3d C1_p_C2(0.4, 0.05, 0.0);
  const Eigen::Vector3d C1_x(0.3, -0.2, 2.5);
  // Inverts C1_x = C1_R_C2 * C2_x + C1_p_C2, using the transpose as the inverse rotation.
  const Eigen::Vector3d C2_x = C1_R_C2.transpose() * (C1_x - C1_p_C2);
  Eigen::Vector3d out;
  ASSERT_TRUE(TriangulateFromTwoViews(C1_R_C2, C1_p_C2, C1_x.head<2>() / C1_x(2),
                                      C2_x.head<2>() / C2_x(2), &out));
  // Exact rays already meet, so the correction has nothing to move and the tolerance can be tight.
  EXPECT_TRUE(out.isApprox(C1_x, 1e-9));
  // With a small measurement error the corrected rays still meet near the point.
  ASSERT_TRUE(TriangulateFromTwoViews(C1_R_C2, C1_p_C2,
                                      C1_x.head<2>() / C1_x(2) + Eigen::Vector2d(1e-3, -5e-4),
                                      C2_x.head<2>() / C2_x(2), &out));
  // The bound leaves room for depth error: at depth 2.5 with a baseline of about 0.4, an x error
  // of 1e-3 shifts the depth by roughly 2.5 * 2.5 / 0.4 * 1e-3, or 1.6 cm.
  EXPECT_LT((out - C1_x).norm(), 0.05);
  EXPECT_TRUE(ComputeEssentialMatrix(C1_R_C2, C1_p_C2).isApprox(
      geometry_toolbox::SkewSymmetricMatrix(C1_p_C2) * C1_R_C2));
}

using TriangulationDeathTest = ::testing::Test;

// EXPECT_DEATH runs its statement in a child process, so the scene stays usable for the next
// check. The expected text is a regular expression, hence the escaped brackets and full stops. The
// two views form a solvable scene, leaving the one bad argument as the cause of each abort.
TEST(TriangulationDeathTest, FatalChecks) {
  Scene s;
  s.I_T_C.push_back(Pose(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d::Zero()));
  s.Observe(Eigen::Vector3d(0, 0, 2), Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d::Zero(), 0);
  s.Observe(Eigen::Vector3d(0, 0, 2), Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(1, 0, 0), 0);
  Eigen::Vector4d h;
  double rho;
  // The first index is valid, so the check has to look beyond entry 0.
  std::vector<int> negative = {0, -1};
  EXPECT_DEATH(TriangulateFeatureFromPoses(s.measurements, s.poses, s.I_T_C, negative, &h, &rho),
               "Found an invalid camera index that is less than zero\\.");
  // I_T_C has one entry, which makes 1 the smallest index that is out of range.
  std::vector<int> outside = {0, 1};
  EXPECT_DEATH(TriangulateFeatureFromPoses(s.measurements, s.poses, s.I_T_C, outside, &h, &rho),
               "Found an invalid camera index which indexes outside of the given I_T_C vector\\.");
  std::vector<int> short_indices = {0};
  EXPECT_DEATH(TriangulateFeatureFromPoses(s.measurements, s.poses, s.I_T_C, short_indices, &h, &rho),
               "camera_indices.size\\(\\) == poses.size\\(\\)");
  EXPECT_DEATH(TriangulateFeatureFromPoses(s.measurements, s.poses, s.I_T_C, s.camera_indices,
                                           nullptr, &rho),
               "'homogeneous_point_in_camera_frame' Must be non NULL");
  Eigen::Vector3d unused;
  (void)unused;
  EXPECT_DEATH(TriangulateFromTwoViews(Eigen::Matrix3d::Identity(), Eigen::Vector3d(1, 0, 0),
                                       Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero(), nullptr),
               "'C1_p_f' Must be non NULL");
}

}  // namespace
}  // namespace triangulation_toolbox
