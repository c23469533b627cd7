// MapMerge's own decisions, with the co-optimisation replaced by a scripted double: what it hands
// to the optimisation, and when it keeps or refuses the optimised transformations. This
// executable builds the merge sources itself, without the real optimisation.

#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_merge.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/testing/merge_test_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/multi_map_optimization.h"

using Transformation = geometry_toolbox::TypedTransformation<double>;

namespace visual_inertial_optimization {

// The co-optimisation as a double: a scripted verdict; on success every map's initial
// transformation, moved by `offset`, goes into the graph.
struct OptimizationDouble {
  // The test sets this verdict and `offset`; the remaining fields are written by the double for
  // the test to read.
  bool succeed = true;
  // Applied on the right of active_T_tarnel, in the older map's frame. MapMerge computes the
  // inverse of the pre-alignment times the optimised pose, so its delta is this offset itself.
  Transformation offset;
  int num_calls = 0;
  std::vector<generic::UniqueId> directly_related_ids;
  map_structure::TransformationMap initial_transformations;
  size_t num_keypoint_constraints = 0;
};

// One instance for the whole executable, because the replaced function's signature has no room for
// test state. It has to be reset between tests.
OptimizationDouble& Optimization() {
  static OptimizationDouble optimization;
  return optimization;
}

bool RunMultiMapOptimization(
    const generic::UniqueId& active_tarnel_id, bool /*perform_full_multimap_optimization*/,
    const WlsOptions& /*wls_options*/, const MapLandmarkConfig& /*map_landmark_config*/,
    const MultiMapOptions& /*multi_map_options*/, int num_iterations,
    const DistortionTables& /*distortion_tables*/,
    const std::vector<generic::UniqueId>& directly_related_tarnel_ids,
    const map_structure::TransformationMap& initial_transformations_to_local_level,
    const multi_map_merging::ConstraintStore& constraints,
    map_structure::TarnelGraph* tarnel_sub_graph_ptr, CeresConfig* ceres_options,
    ceres::Solver::Summary* summary) {
  CHECK_NOTNULL(tarnel_sub_graph_ptr);
  CHECK_NOTNULL(ceres_options);
  CHECK_NOTNULL(summary);
  CHECK_EQ(num_iterations, 1);
  OptimizationDouble& optimization = Optimization();
  // The inputs are recorded before the verdict is consulted, so a scripted failure can be
  // inspected as well.
  ++optimization.num_calls;
  optimization.directly_related_ids = directly_related_tarnel_ids;
  optimization.initial_transformations = initial_transformations_to_local_level;
  // The record outlives a call, so the sum over all map pairs has to start from zero again.
  optimization.num_keypoint_constraints = 0;
  for (const auto& entry : constraints) {
    optimization.num_keypoint_constraints += entry.second.keypoint_constraints.size();
  }
  // Returns before the graph is written, so a scripted failure leaves no edges behind.
  if (!optimization.succeed) return false;
  map_structure::TransformationMap ll_T_tarnel = initial_transformations_to_local_level;
  for (auto& [id, T] : ll_T_tarnel) {
    // The active map defines the frame and must stay at the identity; only the older maps move.
    if (id != active_tarnel_id) T = T * optimization.offset;
  }
  map_structure::UpdateSubGraphTransformations(active_tarnel_id, directly_related_tarnel_ids,
                                               ll_T_tarnel, tarnel_sub_graph_ptr);
  return true;
}

}  // namespace visual_inertial_optimization

namespace multi_map_merging {
namespace {

using namespace merge_testing;  // NOLINT

struct ScriptedMergeWorld : MergeWorld {
  // Clears whatever the previous test scripted. A test must therefore build its world first and
  // set the verdict or offset afterwards, or its settings are lost.
  ScriptedMergeWorld() { visual_inertial_optimization::Optimization() = {}; }
};

TEST(MapMergeAcceptanceTest, TheOptimizationGetsTheAveragedMapsAndTheActiveMapFixed) {
  ScriptedMergeWorld world;
  ASSERT_TRUE(world.Merge());
  const auto& optimization = visual_inertial_optimization::Optimization();
  EXPECT_EQ(optimization.num_calls, 1);
  // The world has a single older map, so the averaged list must hold just that id.
  EXPECT_EQ(optimization.directly_related_ids, std::vector<generic::UniqueId>{world.db.map->GetId()});
  EXPECT_TRUE(optimization.initial_transformations.at(world.query.map->GetId()).IsIdentity());
  EXPECT_GT(optimization.num_keypoint_constraints, 0u);
  // The pre-aligned transformation itself: keypoints stored as floats limit it to about 1e-8.
  const Transformation& edge = world.ActiveEdges().at(world.db.map->GetId());
  EXPECT_LT((edge.T() - QueryFrameTruth().T()).cwiseAbs().maxCoeff(), 1e-7);
}

TEST(MapMergeAcceptanceTest, AFailedOptimizationRefusesTheMerge) {
  ScriptedMergeWorld world;
  // Set after the world is built, since its constructor resets the double.
  visual_inertial_optimization::Optimization().succeed = false;
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(world.Merge());
  // The captured levels are the Android log priorities: 4 is info, 5 warning and 6 error.
  EXPECT_TRUE(capture.Contains(6, " The merging optimization problem is not solved.\n"));
  EXPECT_TRUE(world.ActiveEdges().empty());
  // The older map's end is checked too, because an edge is stored at both ends.
  EXPECT_TRUE(world.graph.at(world.db.map->GetId()).neighbors.empty());
}


TEST(MapMergeAcceptanceTest, OptimizedTransformationsMustStayNearThePreAlignment) {
  struct Case {
    Transformation offset;
    bool merged;
    std::string warning;
  };
  // Each limit is approached from both sides with the other quantity at zero: 2.1 m squares to
  // 4.41 and is refused while 1.9 m gives 3.61 and passes, and 9 and 10.5 degrees lie around the
  // 10 degree limit. The refused cases also pin the text of the warning.
  const Case cases[] = {
      {Pose(0.0, Eigen::Vector3d(2.1, 0, 0)), false,
       " Delta translation norm squared is: 4.41 Delta angle in degree is: 0\n\n\n"},
      {Pose(0.0, Eigen::Vector3d(1.9, 0, 0)), true, ""},
      {Pose(9.0 / 57.29577951308232, Eigen::Vector3d::Zero()), true, ""},
      {Pose(10.5 / 57.29577951308232, Eigen::Vector3d::Zero()), false,
       " Delta angle in degree is: 10.5\n\n\n"},
  };
  for (const Case& c : cases) {
    // A fresh world per case: it resets the double and starts from a graph without edges, which
    // FindSubgraph insists on.
    ScriptedMergeWorld world;
    visual_inertial_optimization::Optimization().offset = c.offset;
    android_stand_in::ScopedLogCapture capture;
    EXPECT_EQ(world.Merge(), c.merged);
    if (c.merged) {
      EXPECT_EQ(world.ActiveEdges().size(), 1u);
      continue;
    }
    EXPECT_TRUE(capture.Contains(4, " Tarnel ID: " + Text(world.db.map->GetId()) + "\n"));
    EXPECT_TRUE(capture.Contains(
        4, " The difference between pre-aligned and optimized transformation is too large: "));
    EXPECT_TRUE(capture.Contains(5, c.warning)) << c.warning;
    // The double did write edges here, so finding none shows that MapMerge removed them again at
    // both ends.
    EXPECT_TRUE(world.ActiveEdges().empty());
    EXPECT_TRUE(world.graph.at(world.db.map->GetId()).neighbors.empty());
  }
}


}  // namespace
}  // namespace multi_map_merging
