/*
 * Checks how the visual residual builders wire a term into a ceres problem: which cost class they
 * choose, the order of its parameter blocks, the manifold on each block, and the inputs that add
 * no term or abort. The Fixture copies poses, extrinsics and intrinsics out of a synthetic map
 * into plain arrays. Ceres identifies a parameter block by its address, so the tests compare
 * pointers into those arrays, not values. Manifolds and constancy stay with a block inside a
 * problem, so cases that must not influence each other get their own ViwlsProblem.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/visual_residual_blocks.h"

#include <cmath>
#include <functional>
#include <typeindex>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/distortion_lut.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/multimap_visual_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/photometric_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_local_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/sensor_calibration.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;
namespace be = bundle_error_terms;

// Blocks of two keyframes (the base one first in its trajectory), two cameras and the inter-map
// frames, at the synthetic map's values.
struct Fixture {
  Fixture() {
    viwls_testing::ViwlsTestMapOptions options;
    options.num_trajectories = 1;
    options.keyframes_per_trajectory = 4;
    options.num_points = 30;
    world = viwls_testing::BuildViwlsTestMap(options);
    base = world.built.keyframes[0];
    current = world.built.keyframes[1];
    // The index serves twice: pose[i] comes from keyframe i and the extrinsics from camera i, so
    // the map must hold at least two of both.
    for (int i = 0; i < 2; ++i) {
      const auto& k = world.built.keyframes[i];
      // Negates all four coefficients, and the next statement puts the scalar part back, which
      // leaves the conjugate: (x, y, z, w) becomes (-x, -y, -z, w). The pose block therefore holds
      // the inverse of the rotation in G_T_I, while the translation is stored unchanged.
      Eigen::Map<Eigen::Vector4d>{pose[i]} = -k->G_T_I.quaternion();
      pose[i][3] = k->G_T_I.quaternion()(3);
      Eigen::Map<Eigen::Vector3d>{pose[i] + 4} = k->G_T_I.translation();
      const auto& I_T_C = world.built.cameras[i]->I_T_C;
      Eigen::Map<Eigen::Vector4d>{I_q_C[i]} = I_T_C.quaternion();
      Eigen::Map<Eigen::Vector3d>{I_p_C[i]} = I_T_C.translation();
    }
    // Both cameras' terms share the intrinsics of camera 0; only the extrinsics differ between
    // them.
    for (int i = 0; i < 5; ++i) intrinsics[i] = world.built.cameras[0]->params()(i);
  }
  // Describes a sighting from pose[1] through camera 0 of a landmark anchored at pose[0]. The base
  // camera is camera 0 as well when same_camera is true, otherwise camera 1.
  LocalObservation Local(bool same_camera) {
    LocalObservation o;
    o.keypoint = Eigen::Vector2d(300, 200);
    o.base_normalized_keypoint = Eigen::Vector2d(0.1, -0.05);
    o.same_camera = same_camera;
    o.pose = pose[1];
    o.cam_intrinsics = intrinsics;
    o.intrinsics_size = 5;
    o.I_q_C = I_q_C[0];
    o.I_p_C = I_p_C[0];
    o.landmark = landmark;
    o.base_pose = pose[0];
    // Same-camera terms have a single pair of extrinsics blocks, so the base pair is filled in
    // only when the cameras differ.
    if (!same_camera) {
      o.I_base_q_C_base = I_q_C[1];
      o.I_base_p_C_base = I_p_C[1];
    }
    return o;
  }
  // The order, landmark side before the q_c and p_c pair, is the order in which the multi-map
  // terms are expected to list these blocks.
  InterMapBlocks InterMap() { return {q_l, p_l, q_c, p_c}; }

  viwls_testing::ViwlsTestMap world;
  DPtr<Keyframe> base, current;
  // Four quaternion coefficients with the scalar last, then three of translation.
  double pose[2][7];
  double I_q_C[2][4], I_p_C[2][3];
  double intrinsics[5];
  // The first two values equal base_normalized_keypoint in Local(). The photometric case registers
  // the third value alone as its landmark block.
  double landmark[3] = {0.1, -0.05, 0.25};
  // Identity rotations (scalar last) and zero translations, so the inter-map blocks are present
  // without moving anything.
  double q_l[4] = {0, 0, 0, 1}, p_l[3] = {0, 0, 0}, q_c[4] = {0, 0, 0, 1}, p_c[3] = {0, 0, 0};
};

// Stands for a manifold by its role, because the manifold objects belong to a ViwlsProblem that
// does not exist yet when the case table is built.
enum ManifoldKind { kNone, kFirst, kPose, kQuaternion };

// Maps the role to the object held by this problem. The null for kNone matches what ceres returns
// for a block without a manifold, so one comparison covers both situations.
const ceres::Manifold* ManifoldOf(const ViwlsProblem& p, ManifoldKind kind) {
  switch (kind) {
    case kNone: return nullptr;
    case kFirst: return p.first_pose_parameterization.get();
    case kPose: return p.pose_parameterization.get();
    case kQuaternion: return p.quaternion_parameterization.get();
  }
  return nullptr;
}

// Runs each row of the table against an owning and a non-owning problem and compares the term's
// class, blocks and manifolds with the expected ones.
TEST(VisualResidualBlocksTest, TermClassBlocksAndManifolds) {
  Fixture f;
  VisualCostInfo info;
  InitVisualCostInfo(&info, f.current, 0);
  VisualCostInfo base_info;
  InitVisualCostInfo(&base_info, f.base, 0);
  const generic::UniqueId first = f.base.GetId();
  // Captured by reference in the lambdas: each add overwrites it, and the loop below then uses it
  // to look up the block just added.
  ceres::ResidualBlockId id;
  using Add = std::function<ceres::CostFunction*(ViwlsProblem*)>;
  // The blocks and manifolds lists are read with the same index, so they must have the same
  // length.
  struct Case {
    const char* name;
    Add add;
    std::type_index term;
    std::vector<double*> blocks;
    std::vector<ManifoldKind> manifolds;
  };
  double* landmark = f.landmark;
  const Case cases[] = {
      {"euclidean, first keyframe",
       [&](ViwlsProblem* p) {
         // The keyframe's id equals first, so its pose must get the first-pose manifold.
         return AddVisualReprojectionResidual(base_info, f.base, {300, 200}, first, nullptr, f.pose[0],
                                              f.intrinsics, 5, f.I_q_C[0], f.I_p_C[0], landmark, 1.0,
                                              nullptr, &id, p);
       },
       typeid(be::VisualReprojectionError),
       {f.pose[0], f.intrinsics, f.I_q_C[0], f.I_p_C[0], landmark},
       {kFirst, kNone, kQuaternion, kNone, kNone}},
      {"euclidean, other keyframe",
       [&](ViwlsProblem* p) {
         // Same call for a keyframe whose id differs from first, which turns the expected pose
         // manifold into the ordinary one.
         return AddVisualReprojectionResidual(info, f.current, {300, 200}, first, nullptr, f.pose[1],
                                              f.intrinsics, 5, f.I_q_C[0], f.I_p_C[0], landmark, 1.0,
                                              nullptr, &id, p);
       },
       typeid(be::VisualReprojectionError),
       {f.pose[1], f.intrinsics, f.I_q_C[0], f.I_p_C[0], landmark},
       {kPose, kNone, kQuaternion, kNone, kNone}},
      {"euclidean, other map",
       [&](ViwlsProblem* p) {
         // The first false says that the landmark lives in another map, which selects the
         // different-map term and appends the four inter-map blocks after the landmark.
         return AddVisualReprojectionResidualGeneral(info, f.current, {300, 200}, first, nullptr,
                                                     f.pose[1], f.intrinsics, 5, f.I_q_C[0], f.I_p_C[0],
                                                     landmark, 1.0, nullptr, &id, p, false, false,
                                                     f.InterMap());
       },
       typeid(be::LandmarkInDifferentMapVisualReprojectionError),
       {f.pose[1], f.intrinsics, f.I_q_C[0], f.I_p_C[0], landmark, f.q_l, f.p_l, f.q_c, f.p_c},
       {kPose, kNone, kQuaternion, kNone, kNone, kQuaternion, kNone, kQuaternion, kNone}},
      {"local, base image",
       [&](ViwlsProblem* p) {
         // Observing and base keyframe are the same, and so is the camera. The poses and
         // extrinsics cancel out, which leaves only the intrinsics and the landmark as blocks.
         return AddVisualLocalReprojectionResidual(base_info, f.base, f.base, first, f.Local(true),
                                                   nullptr, &id, p);
       },
       typeid(be::VisualLocalReprojectionErrorBaseImage),
       {f.intrinsics, landmark},
       {kNone, kNone}},
      {"local, same IMU",
       [&](ViwlsProblem* p) {
         // Local() points at pose[1], but here the observing keyframe is the base itself, so the
         // pose has to be redirected to pose[0] before the call.
         LocalObservation o = f.Local(false);
         o.pose = f.pose[0];
         return AddVisualLocalReprojectionResidual(base_info, f.base, f.base, first, o, nullptr, &id, p);
       },
       typeid(be::VisualLocalReprojectionErrorSameImu),
       {f.pose[0], f.intrinsics, f.I_q_C[0], f.I_p_C[0], landmark, f.I_q_C[1], f.I_p_C[1]},
       {kFirst, kNone, kQuaternion, kNone, kNone, kQuaternion, kNone}},
      {"local, same camera",
       [&](ViwlsProblem* p) {
         // One camera seen from two keyframes: the extrinsics appear once, and the base pose comes
         // last with the first-pose manifold.
         return AddVisualLocalReprojectionResidual(info, f.current, f.base, first, f.Local(true),
                                                   nullptr, &id, p);
       },
       typeid(be::VisualLocalReprojectionErrorSameCamera),
       {f.pose[1], f.intrinsics, f.I_q_C[0], f.I_p_C[0], landmark, f.pose[0]},
       {kPose, kNone, kQuaternion, kNone, kNone, kFirst}},
      {"local, other camera",
       [&](ViwlsProblem* p) {
         // With another base camera, its extrinsics follow the base pose as two further blocks.
         return AddVisualLocalReprojectionResidual(info, f.current, f.base, first, f.Local(false),
                                                   nullptr, &id, p);
       },
       typeid(be::VisualLocalReprojectionError),
       {f.pose[1], f.intrinsics, f.I_q_C[0], f.I_p_C[0], landmark, f.pose[0], f.I_q_C[1], f.I_p_C[1]},
       {kPose, kNone, kQuaternion, kNone, kNone, kFirst, kQuaternion, kNone}},
      {"local, other map, same camera",
       [&](ViwlsProblem* p) {
         // The second id is the one the base pose is judged by. It does not match the base
         // keyframe here, so pose[0] is expected to get the ordinary pose manifold; the next case
         // passes first and expects the first-pose one.
         return AddVisualLocalReprojectionResidualGeneral(info, f.current, f.base, first,
                                                          generic::UniqueId(9, 9), f.Local(true),
                                                          false, f.InterMap(), nullptr, &id, p);
       },
       typeid(be::VisualLocalReprojectionErrorMultiMapSameCamera),
       {f.pose[1], f.intrinsics, f.I_q_C[0], f.I_p_C[0], landmark, f.pose[0], f.q_l, f.p_l, f.q_c, f.p_c},
       {kPose, kNone, kQuaternion, kNone, kNone, kPose, kQuaternion, kNone, kQuaternion, kNone}},
      {"local, other map, other camera",
       [&](ViwlsProblem* p) {
         return AddVisualLocalReprojectionResidualGeneral(info, f.current, f.base, first, first,
                                                          f.Local(false), false, f.InterMap(),
                                                          nullptr, &id, p);
       },
       typeid(be::VisualLocalReprojectionErrorMultiMapDifferentCamera),
       {f.pose[1], f.intrinsics, f.I_q_C[0], f.I_p_C[0], landmark, f.pose[0], f.I_q_C[1], f.I_p_C[1],
        f.q_l, f.p_l, f.q_c, f.p_c},
       {kPose, kNone, kQuaternion, kNone, kNone, kFirst, kQuaternion, kNone, kQuaternion, kNone,
        kQuaternion, kNone}},
      {"photometric",
       [&](ViwlsProblem* p) {
         // The call hands over the start of the landmark with size 1, and the block registered is
         // its third element alone. No first-keyframe id is passed, yet the base pose must still
         // get the first-pose manifold.
         auto data = std::make_shared<be::PhotometricData>();
         return AddPhotometricLocalReprojectionResidual(
             f.current, f.base, {300, 200}, be::PhotometricPatch::Zero(), data, 5, 1, f.pose[1],
             f.intrinsics, 1.0, 20.0, f.I_q_C[0], f.I_p_C[0], landmark, f.pose[0], nullptr, &id, p);
       },
       typeid(be::PhotometricLocalReprojectionErrorSameCamera),
       {f.pose[1], f.intrinsics, f.I_q_C[0], f.I_p_C[0], landmark + 2, f.pose[0]},
       {kPose, kNone, kQuaternion, kNone, kNone, kFirst}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool owns : {true, false}) {
      // A new problem per run, because a manifold set on a shared array by an earlier case would
      // otherwise still be attached.
      ViwlsProblem p(owns);
      ceres::CostFunction* term = c.add(&p);
      ASSERT_NE(term, nullptr);
      // The typeid of the dereferenced pointer gives the dynamic class, so a related class with
      // the same blocks would not pass.
      EXPECT_EQ(std::type_index(typeid(*term)), c.term);
      std::vector<double*> blocks;
      p.problem->GetParameterBlocksForResidualBlock(id, &blocks);
      EXPECT_EQ(blocks, c.blocks);
      for (size_t b = 0; b < blocks.size(); ++b) {
        EXPECT_EQ(p.problem->GetManifold(blocks[b]), ManifoldOf(p, c.manifolds[b])) << "block " << b;
      }
      // A non-owning problem leaves the term to the caller, so it is deleted here. Photometric
      // terms are left out of this delete; the problem lists them in photometric_cost_functions,
      // as checked next.
      if (!owns && c.term != std::type_index(typeid(be::PhotometricLocalReprojectionErrorSameCamera))) {
        delete term;
      }
      if (c.term == std::type_index(typeid(be::PhotometricLocalReprojectionErrorSameCamera))) {
        EXPECT_EQ(p.photometric_cost_functions, std::vector<ceres::CostFunction*>{term});
      }
    }
  }
}

// Same base-image situation as in the table, but with a readout time set, so the image rows are no
// longer taken at one instant and the pose and extrinsics stop cancelling out.
TEST(VisualResidualBlocksTest, RollingShutterBaseImageHasFiveBlocksAndNoManifold) {
  Fixture f;
  // Must come before InitVisualCostInfo, whose has_rolling_shutter is asserted below.
  for (const auto& camera : f.world.built.cameras) camera->camera_model().set_shutter_readout_time(0.03);
  engine_data::ImuMeasurementVector samples = f.world.built.keyframes[0]->imu_constraint.imu_measurements;
  const auto& after = f.world.built.keyframes[1]->imu_constraint.imu_measurements;
  // Joins the samples of the first two keyframes' constraints and leaves out the first sample of
  // the second list, which must therefore not be empty.
  samples.insert(samples.end(), after.begin() + 1, after.end());
  CreateRollingShutterPoseIntegrator(samples, *f.world.built.map, f.current.Get());
  VisualCostInfo info;
  InitVisualCostInfo(&info, f.current, 0);
  ASSERT_TRUE(info.has_rolling_shutter);
  const be::RollingShutterInfo rs = MakeRollingShutterInfo(f.current, info);
  EXPECT_TRUE(rs.enabled);
  EXPECT_EQ(rs.readout_time, 0.03);
  EXPECT_EQ(rs.timestamp, f.current->timestamp);
  EXPECT_EQ(rs.scan_line_count, 480);
  ViwlsProblem p;
  ceres::ResidualBlockId id;
  LocalObservation o = f.Local(true);
  // Passing f.current twice makes this the base image. Compared with the two blocks of the
  // global-shutter case, the pose and extrinsics are added behind the landmark.
  AddVisualLocalReprojectionResidual(info, f.current, f.current, f.base.GetId(), o, nullptr, &id, &p);
  std::vector<double*> blocks;
  p.problem->GetParameterBlocksForResidualBlock(id, &blocks);
  EXPECT_EQ(blocks, (std::vector<double*>{f.intrinsics, f.landmark, f.pose[1], f.I_q_C[0], f.I_p_C[0]}));
  // Even the pose and quaternion blocks must stay without a manifold, unlike in the other terms.
  for (double* block : blocks) EXPECT_EQ(p.problem->GetManifold(block), nullptr);
}

// The limit is inclusive: an offset of exactly 10 sigma still adds a term, while 10.01 is refused
// with a null result.
TEST(VisualResidualBlocksTest, OtherMapPredictionWithinTenSigma) {
  Fixture f;
  VisualCostInfo info;
  InitVisualCostInfo(&info, f.current, 0);
  // The prediction of the landmark in the current camera (sigma 1: the residual is the offset).
  const double sigma = 1.0;
  double G_p_L[3] = {0, 0, 0};
  // Places the landmark 3 units in front of camera 0 at the current keyframe and carries it into
  // the global frame, so its projection is well defined.
  Eigen::Map<Eigen::Vector3d>{G_p_L} =
      (f.current->G_T_I * f.world.built.cameras[0]->I_T_C) * Eigen::Vector3d(0.2, -0.1, 3.0);
  // With a zero measurement and sigma 1 the residual is the predicted pixel itself, which gives
  // the test the prediction without a projection of its own.
  be::LandmarkInDifferentMapVisualReprojectionError probe(Eigen::Vector2d::Zero(), 5, be::RollingShutterInfo(),
                                                          nullptr, sigma);
  // Evaluate finds its inputs by position, so this order must match the order in which the builder
  // registers the blocks.
  std::vector<double*> blocks = {f.pose[1], f.intrinsics, f.I_q_C[0], f.I_p_C[0], G_p_L, f.q_l, f.p_l, f.q_c, f.p_c};
  Eigen::Vector2d predicted;
  ASSERT_TRUE(probe.Evaluate(blocks.data(), predicted.data(), nullptr));
  // A keypoint whose offset from the prediction is exactly 10 (Sterbenz: the difference is exact).
  Eigen::Vector2d keypoint = predicted;
  // The subtraction may round, so the loops move the keypoint by one representable value at a time
  // until the difference is exactly 10. The values 1e9 and -1e9 only give the direction.
  keypoint(0) = predicted(0) - 10.0;
  while (predicted(0) - keypoint(0) > 10.0) keypoint(0) = std::nextafter(keypoint(0), 1e9);
  while (predicted(0) - keypoint(0) < 10.0) keypoint(0) = std::nextafter(keypoint(0), -1e9);
  ASSERT_EQ(predicted(0) - keypoint(0), 10.0);
  ceres::ResidualBlockId id;
  ViwlsProblem p;
  EXPECT_NE(AddVisualReprojectionResidualGeneral(info, f.current, keypoint, f.base.GetId(), nullptr,
                                                 f.pose[1], f.intrinsics, 5, f.I_q_C[0], f.I_p_C[0],
                                                 G_p_L, sigma, nullptr, &id, &p, false, true,
                                                 f.InterMap()),
            nullptr);
  keypoint(0) = predicted(0) - 10.01;
  EXPECT_EQ(AddVisualReprojectionResidualGeneral(info, f.current, keypoint, f.base.GetId(), nullptr,
                                                 f.pose[1], f.intrinsics, 5, f.I_q_C[0], f.I_p_C[0],
                                                 G_p_L, sigma, nullptr, &id, &p, false, true,
                                                 f.InterMap()),
            nullptr);
  // Still one block: the refused observation left nothing behind in the problem.
  EXPECT_EQ(p.problem->NumResidualBlocks(), 1);
  // The first keyframe of the trajectory gets no term in the other-map form.
  VisualCostInfo base_info;
  InitVisualCostInfo(&base_info, f.base, 0);
  // The last flag is false here, where the two calls above had it true, so the null result comes
  // from the keyframe being the first and not from the 10.01 offset still in keypoint.
  EXPECT_EQ(AddVisualReprojectionResidualGeneral(base_info, f.base, keypoint, f.base.GetId(), nullptr,
                                                 f.pose[0], f.intrinsics, 5, f.I_q_C[0], f.I_p_C[0],
                                                 G_p_L, sigma, nullptr, &id, &p, false, false,
                                                 f.InterMap()),
            nullptr);
  // Only the address matters, as a block the problem has never seen, so the values are left unset.
  // The helper must answer false, where ceres itself would abort on an unknown block.
  double absent[3];
  EXPECT_FALSE(SetParameterBlockConstantIfPresent(p.problem.get(), absent));
  EXPECT_TRUE(SetParameterBlockConstantIfPresent(p.problem.get(), G_p_L));
  EXPECT_TRUE(p.problem->IsParameterBlockConstant(G_p_L));
}

// A table is computed from one set of intrinsics. If the solver moved them, the table would no
// longer fit, so terms that use one must hold that block constant.
TEST(VisualResidualBlocksTest, DistortionTableHoldsTheIntrinsicsConstant) {
  Fixture f;
  VisualCostInfo info;
  InitVisualCostInfo(&info, f.current, 0);
  const geometry_toolbox::FisheyeDistortionLUT table(
      Eigen::Map<const Eigen::Matrix<double, 5, 1>>(f.intrinsics));
  // The casts give both list elements one pointer type, which the braced list needs.
  for (const geometry_toolbox::DistortionLUTBase* lut :
       {static_cast<const geometry_toolbox::DistortionLUTBase*>(nullptr),
        static_cast<const geometry_toolbox::DistortionLUTBase*>(&table)}) {
    for (bool same_map : {true, false}) {
      // Constancy also stays with a block, so a problem shared between the runs would carry it
      // from a table case into the next one.
      ViwlsProblem p;
      ceres::ResidualBlockId id;
      ASSERT_NE(AddVisualReprojectionResidualGeneral(info, f.current, {300, 200}, f.base.GetId(), lut,
                                                     f.pose[1], f.intrinsics, 5, f.I_q_C[0],
                                                     f.I_p_C[0], f.landmark, 1.0, nullptr, &id, &p,
                                                     same_map, false, f.InterMap()),
                nullptr);
      EXPECT_EQ(p.problem->IsParameterBlockConstant(f.intrinsics), lut != nullptr);
    }
  }
}

TEST(VisualResidualBlocksDeathTest, Preconditions) {
  Fixture f;
  DPtr<map_structure::PointLandmark> landmark(generic::UniqueId(3, 3),
                                              std::make_shared<map_structure::PointLandmark>());
  EXPECT_EQ(GetLandmarkParameterBlock(kEuclidean, landmark), landmark->G_point.data());
  EXPECT_DEATH(GetLandmarkParameterBlock(k3DInverseDepth, landmark),
               "Check failed: point_landmark->is_inverse_depth");
  // A value outside the enumerators, to reach the branch for unknown parameterizations.
  EXPECT_DEATH(GetLandmarkParameterBlock(static_cast<LandmarkParam>(7), landmark),
               "Invalid landmark parameterization");
  // The flag decides which storage may be handed out: from here on the Euclidean request is the
  // one that aborts.
  landmark->is_inverse_depth = true;
  EXPECT_EQ(GetLandmarkParameterBlock(k3DInverseDepth, landmark), landmark->inverse_depth_point.data());
  // The single inverse depth is the third element of the same vector, so the 1D block overlaps the
  // 3D one.
  EXPECT_EQ(GetLandmarkParameterBlock(k1DInverseDepth, landmark), landmark->inverse_depth_point.data() + 2);
  EXPECT_DEATH(GetLandmarkParameterBlock(kEuclidean, landmark),
               "Check failed: !point_landmark->is_inverse_depth");

  ViwlsProblem p;
  ceres::ResidualBlockId id;
  // Size 3 instead of the required 1. Death statements run in a child process, so p is still empty
  // afterwards.
  EXPECT_DEATH(AddPhotometricLocalReprojectionResidual(
                   f.current, f.base, {300, 200}, be::PhotometricPatch::Zero(),
                   std::make_shared<be::PhotometricData>(), 5, 3, f.pose[1], f.intrinsics, 1.0, 20.0,
                   f.I_q_C[0], f.I_p_C[0], f.landmark, f.pose[0], nullptr, &id, &p),
               "Landmark size for photometric cost function can only be one\\.");

  // The base pose first gets the first-pose manifold; a term naming another first keyframe
  // would give it the pose manifold.
  VisualCostInfo info;
  InitVisualCostInfo(&info, f.current, 0);
  // Naming the current keyframe as the first one gives pose[1] the first-pose manifold.
  AddVisualReprojectionResidual(info, f.current, {300, 200}, f.current.GetId(), nullptr, f.pose[1],
                                f.intrinsics, 5, f.I_q_C[0], f.I_p_C[0], f.landmark, 1.0, nullptr, &id, &p);
  // Now the base is named as the first keyframe, which asks for another manifold on pose[1]; a
  // block keeps the manifold it first got. The pipes are escaped because the expected text is a
  // regular expression, where a bare one means "or".
  EXPECT_DEATH(AddVisualLocalReprojectionResidualGeneral(info, f.current, f.base, f.base.GetId(),
                                                         generic::UniqueId(), f.Local(true), true,
                                                         InterMapBlocks(), nullptr, &id, &p),
               "Check failed: current == nullptr \\|\\| current == manifold");
}

}  // namespace
}  // namespace visual_inertial_optimization
