/*
 * Checks the solver container against real Ceres problems: who frees cost functions, landmark
 * removal, loss scales, manifold conflicts and the renewal of IMU integration records. The
 * ownership tests fill a container through Fill with Probe terms, whose destructor raises the
 * shared counter g_deleted, so a test has to zero the counter before the step it measures. The
 * death tests run the failing call in a child process, and the last test formulates a problem from
 * a small synthetic map instead of using probes.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_problem.h"

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "base/commandlineflags/commandlineflags.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/temporal_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

DECLARE_double(VIWLS_keypoint_pixel_sigma);

namespace visual_inertial_optimization {
namespace {

int g_deleted = 0;

// A cost function that counts its destructions.
class Probe : public ceres::SizedCostFunction<1, 1> {
 public:
  ~Probe() override { ++g_deleted; }
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    residuals[0] = parameters[0][0];
    // Ceres passes null for jacobians, or for a single block, when it needs no derivative.
    if (jacobians != nullptr && jacobians[0] != nullptr) jacobians[0][0] = 1.0;
    return true;
  }
};

generic::UniqueId Id(uint64_t n) { return generic::UniqueId(n, 7); }

// Blocks for one term of every kind, recorded as the formulation records them; returns the
// number of cost functions added.
int Fill(double (*blocks)[1], ViwlsProblem* p) {
  int n = 0;
  auto add = [&](int block) {
    auto* cost = new Probe;
    p->problem->AddResidualBlock(cost, nullptr, blocks[block]);
    ++n;
    return cost;
  };
  p->keyframe_id_to_imu_cost_term[Id(1)] = add(0);
  p->keyframe_id_to_gvi_cost_term[Id(2)] = add(1);
  p->keyframe_id_to_motion_cost_term[Id(3)] = add(2);
  // Both terms sit on block 3, so one landmark removal has to free two cost functions. With one
  // term on blocks 0, 1, 2 and 4, Fill adds six.
  p->landmark_id_to_visual_cost_functions[Id(4)] = {add(3), add(3)};
  p->landmark_id_to_state[Id(4)] = blocks[3];
  p->photometric_cost_functions.push_back(add(4));
  // A null handle is enough: the entry exists so that ExpectEmpty can see the index being cleared.
  p->keyframe_id_to_imu_residual_block[Id(1)] = nullptr;
  return n;
}

void ExpectEmpty(const ViwlsProblem& p) {
  EXPECT_EQ(p.problem->NumParameterBlocks(), 0);
  EXPECT_EQ(p.problem->NumResidualBlocks(), 0);
  EXPECT_TRUE(p.landmark_id_to_state.empty());
  EXPECT_TRUE(p.keyframe_id_to_imu_residual_block.empty());
  EXPECT_TRUE(p.keyframe_id_to_imu_cost_term.empty());
  EXPECT_TRUE(p.keyframe_id_to_gvi_cost_term.empty());
  EXPECT_TRUE(p.keyframe_id_to_motion_cost_term.empty());
  EXPECT_TRUE(p.landmark_id_to_visual_cost_functions.empty());
  EXPECT_TRUE(p.photometric_cost_functions.empty());
}

TEST(ViwlsProblemTest, ResetAndDestructionFreeEveryCostFunctionOnce) {
  for (bool owns : {true, false}) {
    SCOPED_TRACE(owns ? "owning" : "non-owning");
    double blocks[5][1] = {{1}, {2}, {3}, {4}, {5}};
    g_deleted = 0;
    {
      ViwlsProblem p(owns);
      ExpectEmpty(p);
      const int added = Fill(blocks, &p);
      p.Reset();
      ExpectEmpty(p);
      // Six in both modes: the solver problem deletes them when it owns them, the container's
      // loops otherwise.
      EXPECT_EQ(g_deleted, added);
      g_deleted = 0;
      const int again = Fill(blocks, &p);
      // The same blocks can be used again because Reset dropped them with the old problem; nothing
      // is freed until the scope ends.
      EXPECT_EQ(g_deleted, 0);
      (void)again;
    }
    // The counter was zeroed after Reset, so these six come from the destructor; a leaked term
    // would lower the count.
    EXPECT_EQ(g_deleted, 6);
  }
}

TEST(ViwlsProblemTest, RemoveLandmarksTakesOutBlockTermsAndCostFunctions) {
  double blocks[5][1] = {{1}, {2}, {3}, {4}, {5}};
  ViwlsProblem p(false);
  Fill(blocks, &p);
  g_deleted = 0;
  p.RemoveLandmarks({});                // only the size check
  p.RemoveLandmarks({Id(99), Id(98)});  // never added: nothing
  EXPECT_EQ(g_deleted, 0);
  EXPECT_EQ(p.problem->NumResidualBlocks(), 6);
  p.RemoveLandmarks({Id(4)});
  EXPECT_EQ(g_deleted, 2);
  EXPECT_FALSE(p.problem->HasParameterBlock(blocks[3]));
  // Six residuals minus the two on the landmark's block.
  EXPECT_EQ(p.problem->NumResidualBlocks(), 4);
  EXPECT_TRUE(p.landmark_id_to_state.empty());
  EXPECT_TRUE(p.landmark_id_to_visual_cost_functions.empty());
}

TEST(ViwlsProblemDeathTest, LandmarkWithoutCostFunctionsDies) {
  double block[1] = {1};
  ViwlsProblem p(false);
  p.problem->AddParameterBlock(block, 1);
  // The block and the state entry exist but no visual cost entry does, so the lookup in
  // DeleteVisualCostFunctions is what dies.
  p.landmark_id_to_state[Id(5)] = block;
  EXPECT_DEATH(p.RemoveLandmarks({Id(5)}),
               "Check failed: it != map.end\\(\\) Key .* not found in map\\.");
}

TEST(ViwlsProblemTest, LossesAreHuberWithTheirScales) {
  ViwlsProblem p;
  // Huber(a) at s > a^2: 2 a sqrt(s) - a^2.
  const struct {
    const ceres::LossFunction* loss;
    // For visual_loss this is 3 times the flag, so the expected 3.0 needs the flag to be 1 when p
    // is built.
    double a;
  } cases[] = {{p.visual_loss.get(), 3.0}, {p.photometric_loss.get(), 60.0}, {p.motion_loss.get(), 0.3}};
  for (const auto& c : cases) {
    double rho[3];
    // Beyond the threshold a^2: for a = 3, s = 36 gives 2 * 3 * 6 - 9 = 27. The later call at a^2
    // / 4 lies inside it, where Huber returns s unchanged.
    const double s = 4.0 * c.a * c.a;
    c.loss->Evaluate(s, rho);
    EXPECT_DOUBLE_EQ(rho[0], 2.0 * c.a * std::sqrt(s) - c.a * c.a);
    c.loss->Evaluate(0.25 * c.a * c.a, rho);
    EXPECT_DOUBLE_EQ(rho[0], 0.25 * c.a * c.a);
  }
  // The visual scale is read once, at construction.
  const double saved = FLAGS_VIWLS_keypoint_pixel_sigma;
  FLAGS_VIWLS_keypoint_pixel_sigma = 2.0;
  ViwlsProblem later;
  // Restored at once so that other tests in the process see the former value.
  FLAGS_VIWLS_keypoint_pixel_sigma = saved;
  double rho_existing[3], rho_later[3];
  p.visual_loss->Evaluate(100.0, rho_existing);
  later.visual_loss->Evaluate(100.0, rho_later);
  // At s = 100 the scales 3 and 6 give 51 and 84, so the older container kept its scale when the
  // flag changed.
  EXPECT_DOUBLE_EQ(rho_existing[0], 2 * 3 * 10 - 9);
  EXPECT_DOUBLE_EQ(rho_later[0], 2 * 6 * 10 - 36);
}

TEST(ViwlsProblemDeathTest, SecondDifferentManifoldDies) {
  ViwlsProblem p;
  double q[4] = {0, 0, 0, 1};
  p.problem->AddParameterBlock(q, 4);
  p.SetManifold(q, p.quaternion_parameterization.get());
  p.SetManifold(q, p.quaternion_parameterization.get());  // the same again: harmless
  EXPECT_EQ(p.problem->GetManifold(q), p.quaternion_parameterization.get());
  double pose[7] = {0, 0, 0, 1, 0, 0, 0};
  p.problem->AddParameterBlock(pose, 7);
  p.SetManifold(pose, p.first_pose_parameterization.get());
  EXPECT_DEATH(p.SetManifold(pose, p.pose_parameterization.get()),
               "Check failed: current == nullptr \\|\\| current == manifold");
}

TEST(ViwlsProblemTest, ResetImuIntegrationInfosMakesTheNextEvaluationIntegrateAfresh) {
  viwls_testing::ViwlsTestMapOptions options;
  options.num_trajectories = 1;
  options.keyframes_per_trajectory = 3;
  options.num_points = 50;
  viwls_testing::ViwlsTestMap world = viwls_testing::BuildViwlsTestMap(options);
  StateBuffers buffers;
  ViwlsProblem p(false);
  FormulateViwlsProblem(CreateWlsOptionsFromFlags(), CreateMapLandmarkConfigFromFlags(), {}, {},
                        world.built.map.get(), &buffers, &p);
  // Three keyframes in one trajectory make two IMU links.
  ASSERT_EQ(p.keyframe_id_to_imu_cost_term.size(), 2u);
  std::vector<const bundle_error_terms::TemporalImuErrorTerm*> terms;
  for (const auto& entry : p.keyframe_id_to_imu_cost_term) {
    terms.push_back(static_cast<const bundle_error_terms::TemporalImuErrorTerm*>(entry.second));
  }
  double cost = 0;
  // Evaluating the problem is what fills the integration records, which the nonzero begin_state
  // below confirms.
  ASSERT_TRUE(p.problem->Evaluate(ceres::Problem::EvaluateOptions(), &cost, nullptr, nullptr, nullptr));
  std::vector<const bundle_error_terms::ImuIntegrationInfo*> before;
  for (const auto* term : terms) {
    before.push_back(term->integration_info().get());
    EXPECT_NE(term->integration_info()->begin_state, bundle_error_terms::Vector16d::Zero().eval());
  }
  p.ResetImuIntegrationInfos();
  for (size_t i = 0; i < terms.size(); ++i) {
    EXPECT_NE(terms[i]->integration_info().get(), before[i]);
    EXPECT_EQ(terms[i]->integration_info()->begin_state, bundle_error_terms::Vector16d::Zero().eval());
    EXPECT_FALSE(terms[i]->integration_info()->L_cholesky_initialized);
  }
  double cost_again = 0;
  ASSERT_TRUE(p.problem->Evaluate(ceres::Problem::EvaluateOptions(), &cost_again, nullptr, nullptr, nullptr));
  // The tolerance grows with the cost: at 1000 it is about 1e-9.
  EXPECT_NEAR(cost_again, cost, 1e-12 * (1 + cost));
  for (const auto* term : terms) EXPECT_NE(term->integration_info()->begin_state, bundle_error_terms::Vector16d::Zero().eval());
}

}  // namespace
}  // namespace visual_inertial_optimization
