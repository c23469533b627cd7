/*
 * Aligns synthetic maps whose true transformations are known and compares the outcome with that
 * truth. A MergeScene gathers what a run reads (graph, starting transformations, constraint store)
 * and what it changes (graph edges, solver configuration, summary), so a test edits the scene's
 * fields first, then calls Run, then looks at Edge or the summary. A CrossMapProblem stops
 * earlier: it builds the solver problem without solving it, so that terms and free parameter
 * blocks can be counted. The last test breaks preconditions one at a time and expects the process
 * to die with a matching message.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/multi_map_optimization.h"

#include <cmath>
#include <functional>
#include <string>

#include <ceres/problem.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "base/generic/random_generator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/pairwise_map_alignment.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/multi_map_test_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/visual_residual_blocks.h"

namespace visual_inertial_optimization {
namespace {

using multi_map_merging::KeypointConstraint;
using multi_map_testing::MultiMapTestWorld;
using multi_map_testing::Transformation;
using multi_map_testing::YawPose;

using multi_map_testing::kDegree;
using multi_map_testing::kPi;
using multi_map_testing::ExpectNear;

using MultiMapOptimizationTest = multi_map_testing::FixedSeedTest;

MultiMapOptions GeometricOptions() { return CreateMultiMapOptionsFromFlags(); }

// Setting this one option is enough to leave the geometric stage, even when Run gets full = false;
// the other options keep their flag values.
MultiMapOptions VisualOptions() {
  MultiMapOptions options = CreateMultiMapOptionsFromFlags();
  options.use_visual_constraints = true;
  return options;
}

CeresConfig MergeSolverConfig() {
  return CreateCeresConfigFromFlags({100.0, 0.002, 0.0, 0.0, 4}, /*use_dogleg=*/false);
}

// The world's two maps in a graph, map 0 the active one, with the correct constraints stored.
struct MergeScene {
  explicit MergeScene(MultiMapTestWorld built) : world(std::move(built)) {
    // Map 0 stays out of `related`, and no edges are added here, so an edge found after a run was
    // written by that run.
    for (size_t k = 0; k < world.maps.size(); ++k) {
      graph[world.MapId(k)].tarnel = world.maps[k].map;
      initial[world.MapId(k)] = world.ll_T_map[k];
      if (k > 0) related.push_back(world.MapId(k));
    }
    for (size_t k = 1; k < world.maps.size(); ++k) {
      // The constraints point from map k, which supplies the keyframe, to map 0, which supplies
      // the landmark. With two maps the store has a single entry, which is why tests can reach it
      // through store.begin().
      auto& stored = store[multi_map_merging::MakeTarnelIdPair(world.MapId(0), world.MapId(k))];
      stored.keypoint_constraints = multi_map_testing::CorrectConstraints(world, k, 0);
    }
  }

  // Leaves traces in the scene: graph gains edges and, in the visual stage, ceres_config keeps the
  // solver's last trust region radius. A second run on the same scene would therefore start from a
  // different state, so tests build a new scene for a new run.
  bool Run(bool full, const MultiMapOptions& options, int num_iterations = 1) {
    return RunMultiMapOptimization(world.MapId(0), full, CreateWlsOptionsFromFlags(),
                                   CreateMapLandmarkConfigFromFlags(), options, num_iterations, {},
                                   related,
                                   initial, store, &graph, &ceres_config, &summary);
  }

  // Both lookups use at(), which throws on a missing key. After a failed run map 0 has no
  // neighbours, so this is for use after Run has returned true.
  const Transformation& Edge(size_t k) const {
    return graph.at(world.MapId(0)).neighbors.at(world.MapId(k));
  }

  MultiMapTestWorld world;
  map_structure::TarnelGraph graph;
  map_structure::TransformationMap initial;
  std::vector<generic::UniqueId> related;
  multi_map_merging::ConstraintStore store;
  CeresConfig ceres_config = MergeSolverConfig();
  ceres::Solver::Summary summary;
};

TEST_F(MultiMapOptimizationTest, DefaultFlagsRunTheGeometricStageWithoutASolverProblem) {
  MergeScene setup(multi_map_testing::BuildMultiMapTestWorld({}));
  for (auto& map : setup.world.maps) multi_map_testing::SetLandmarkCovariances(0.01, map.map.get());
  // Overwrites the true transformation set by the constructor, so the match with the truth below
  // cannot be the starting value handed back.
  setup.initial[setup.world.MapId(1)] = Transformation();  // the geometric stage ignores them
  ASSERT_FALSE(GeometricOptions().use_visual_constraints);
  ASSERT_TRUE(setup.Run(false, GeometricOptions()));
  // Ceres initialises this count to -1 and fills it in when it solves, so -1 together with an
  // empty iteration list shows that no solver ran on this summary.
  EXPECT_EQ(setup.summary.num_residual_blocks, -1);
  EXPECT_TRUE(setup.summary.iterations.empty());
  ExpectNear(setup.Edge(1), setup.world.ll_T_map[1], "geometric");
}

TEST_F(MultiMapOptimizationTest, VisualStageReturnsToTheKnownTransformations) {
  MergeScene setup(multi_map_testing::BuildMultiMapTestWorld({}));
  const Transformation perturbation = YawPose(5.0 * kDegree, Eigen::Vector3d(0.3, -0.4, 0.0));
  // Multiplying on the right applies the error in map 1's own frame: 5 degrees of yaw and an
  // offset of 0.5 m, the length of (0.3, -0.4, 0).
  setup.initial[setup.world.MapId(1)] = setup.world.ll_T_map[1] * perturbation;
  // Full copies taken before the run. The scene's maps are shared with the graph through their
  // pointers, so they could not serve as their own reference afterwards.
  const map_structure::Map map0_before(*setup.world.maps[0].map);
  const map_structure::Map map1_before(*setup.world.maps[1].map);
  android_stand_in::ScopedLogCapture capture;
  ASSERT_TRUE(setup.Run(false, VisualOptions()));
  ExpectNear(setup.Edge(1), setup.world.ll_T_map[1], "visual");
  // 4 is Android's info priority; the failure tests further down look for 6, its error priority.
  EXPECT_TRUE(capture.Contains(4, "Final gradient norm: "));
  EXPECT_TRUE(capture.Contains(
      4, "Adding " +
             std::to_string(setup.store.begin()->second.keypoint_constraints.size()) +
             " cross Tarnel visual constraints between Tarnel " + setup.world.MapId(1).ToString() +
             " and Tarnel " + setup.world.MapId(0).ToString()));
  // The maps' own states were held.
  for (const auto& [map, before] : {std::make_pair(setup.world.maps[0].map.get(), &map0_before),
                                    std::make_pair(setup.world.maps[1].map.get(), &map1_before)}) {
    // Compared exactly, without a tolerance: a block held constant is not touched by the solver,
    // so even a rounding-sized change would mean that it had been left free. Landmarks are matched
    // by id, not by their position in the list.
    for (const auto& landmark : map->point_landmarks()) {
      EXPECT_EQ(landmark->G_point, before->GetPointLandmark(landmark.GetId())->G_point);
    }
  }
  // The solver's last radius is kept for the next solve with the same options.
  EXPECT_EQ(setup.ceres_config.options.initial_trust_region_radius,
            setup.summary.iterations.back().trust_region_radius);
}

// With one solver step per round, one round stops short of the known transformations; further
// rounds continue from where the last one ended and the graph keeps one edge per map pair.
TEST_F(MultiMapOptimizationTest, LaterRoundsContinueFromThePreviousOne) {
  multi_map_testing::MultiMapTestWorldOptions world_options;
  world_options.num_maps = 3;
  for (int num_iterations : {1, 2, 3}) {
    MergeScene setup(multi_map_testing::BuildMultiMapTestWorld(world_options));
    for (size_t k = 1; k < 3; ++k) {
      setup.initial[setup.world.MapId(k)] =
          setup.world.ll_T_map[k] * YawPose(5.0 * kDegree, Eigen::Vector3d(0.3, -0.4, 0.0));
    }
    // Limits the solver to one step per round, so that progress beyond the first step can come
    // only from a further round. The scene is rebuilt for each round count, so this has to be set
    // again every time.
    setup.ceres_config.options.max_num_iterations = 1;
    ASSERT_TRUE(setup.Run(false, VisualOptions(), num_iterations)) << num_iterations;
    ASSERT_EQ(setup.graph.at(setup.world.MapId(0)).neighbors.size(), 2u);
    for (size_t k = 1; k < 3; ++k) {
      // One round must leave more than 2 cm of position error. Without this check a single step
      // might already reach the truth, and the cases with two and three rounds would no longer
      // show that rounds build on each other.
      if (num_iterations == 1) {
        double p_error = 0.0, theta_error = 0.0;
        geometry_toolbox::ErrorBetweenTwoTransformation(setup.Edge(k), setup.world.ll_T_map[k],
                                                        &p_error, &theta_error);
        EXPECT_GT(p_error, 0.02) << k;
        continue;
      }
      const std::string what =
          std::to_string(num_iterations) + " rounds, map " + std::to_string(k);
      ExpectNear(setup.Edge(k), setup.world.ll_T_map[k], what);
      // The edge is stored in both directions: map 0 holds the transformation of map k, and map k
      // holds its inverse under map 0's id. A size of one shows that later rounds replaced the
      // edge and did not add another.
      const auto& back = setup.graph.at(setup.world.MapId(k)).neighbors;
      ASSERT_EQ(back.size(), 1u) << what;
      ExpectNear(back.at(setup.world.MapId(0)), setup.world.ll_T_map[k].Inverse(), what);
    }
  }
}

// The two maps' state buffers and a problem with the given constraints' cross-map terms.
struct CrossMapProblem {
  CrossMapProblem(const MultiMapTestWorld& world, const KeypointConstraints& constraints,
                  const MapLandmarkConfig& config)
      : buffers(1500) {
    // The states of both maps have to be in the buffers before the cross-map terms are added,
    // since a term links a keyframe of one map, a landmark of the other and the transformations of
    // both. The transformations start at their true values.
    for (size_t k = 0; k < world.maps.size(); ++k) {
      PrepareStateBuffers(kFullViwls, *world.maps[k].map, &buffers);
      buffers.ll_T_tarnel.emplace(world.MapId(k), world.ll_T_map[k]);
    }
    AddCrossMapKeypointTerms(constraints, world.tarnels, config, CreateWlsOptionsFromFlags(), {},
                             &buffers, &problem, &num_terms);
  }
  // Ceres keeps raw pointers to its parameter blocks, which lie in these buffers. Declared before
  // the problem, the buffers are destroyed after it and outlive those pointers.
  StateBuffers buffers;
  ViwlsProblem problem;
  uint64_t num_terms = 0;
};

TEST_F(MultiMapOptimizationTest, CrossMapTermCases) {
  const MultiMapTestWorld world = multi_map_testing::BuildMultiMapTestWorld({});
  const MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
  const KeypointConstraints correct = multi_map_testing::CorrectConstraints(world, 1, 0);
  KeypointConstraint later, first, few_observations;
  bool found_later = false, found_first = false, found_few = false;
  // Takes the first constraint of each kind. A keyframe without a resident incoming IMU constraint
  // is the first of its trajectory. The limit of 5 observations is written out here and not read
  // from config, so a change of that default has to be matched here.
  for (const KeypointConstraint& c : correct) {
    const auto keyframe = world.maps[1].map->GetKeyframe(c.keyframe_id);
    const auto landmark = world.maps[0].map->GetPointLandmark(c.target_landmark_id);
    const bool is_first = !keyframe->incoming_imu_constraint.IsResident();
    const bool enough = landmark->incoming_visual_constraints.size() >= 5;
    // The comma joins both assignments into one statement, so the flag is set under the same
    // condition as the copy.
    if (!is_first && enough && !found_later) later = c, found_later = true;
    if (is_first && enough && !found_first) first = c, found_first = true;
    if (!is_first && !enough && !found_few) few_observations = c, found_few = true;
  }
  // Without all three kinds, some cases below would run on default-constructed constraints and
  // could give zero terms for the wrong reason.
  ASSERT_TRUE(found_later && found_first && found_few);
  KeypointConstraint other_map = later;
  // Differs from `later`, which does yield a term, in nothing but the target id, so the missing
  // term can be put down to the unknown map alone.
  other_map.target_tarnel_id = generic::UniqueId(0x77, 7);
  struct Case {
    std::string name;
    KeypointConstraint constraint;
    uint64_t num_terms;
  };
  const Case cases[] = {
      {"a keyframe after the first of its trajectory", later, 1},
      {"the first keyframe of its trajectory", first, 0},
      {"a landmark with fewer than min_landmark_observations observations", few_observations, 0},
      {"a target map that is not optimised", other_map, 0},
  };
  for (const Case& c : cases) {
    // A new problem per case keeps counts from adding up. The term counter, the recorded block ids
    // and the solver's own block count must agree, so a term that is counted but not added, or
    // added but not recorded, would show.
    CrossMapProblem built(world, {c.constraint}, config);
    EXPECT_EQ(built.num_terms, c.num_terms) << c.name;
    EXPECT_EQ(built.buffers.visual_residual_block_ids.size(), c.num_terms) << c.name;
    EXPECT_EQ(built.problem.problem->NumResidualBlocks(), static_cast<int>(c.num_terms))
        << c.name;
  }
}

TEST_F(MultiMapOptimizationTest, HeldMapsLeaveOnlyTheTransformationsFree) {
  const MultiMapTestWorld world = multi_map_testing::BuildMultiMapTestWorld({});
  CrossMapProblem built(world, multi_map_testing::CorrectConstraints(world, 1, 0),
                        CreateMapLandmarkConfigFromFlags());
  // Guards against an empty pass: with no terms there would be few or no parameter blocks to look
  // at in the loop below.
  ASSERT_GT(built.num_terms, 50u);
  ceres::Problem& problem = *built.problem.problem;
  for (const auto& map : world.maps) {
    // This call covers landmarks, poses and speed/bias blocks. The sensor calibration is held by a
    // separate call, and leaving that out would leave calibration blocks free and fail the check
    // below.
    SetMapStatesConstant(&built.buffers, &problem, map.map.get());
    SetCalibrationConstant(CreateWlsOptionsFromFlags(),
                           &built.buffers.sensor_calibration_states.at(map.map->GetId()),
                           &problem);
  }
  std::vector<double*> blocks;
  problem.GetParameterBlocks(&blocks);
  size_t num_free = 0;
  for (double* block : blocks) {
    if (problem.IsParameterBlockConstant(block)) continue;
    ++num_free;
    bool is_transformation = false;
    // Ceres identifies a parameter block by its address, so the transformations are bound by
    // reference; copies would have other addresses and never match.
    for (auto& [id, T] : built.buffers.ll_T_tarnel) {
      is_transformation |= block == T.mutable_quaternion()->data() ||
                           block == T.mutable_translation()->data();
    }
    EXPECT_TRUE(is_transformation);
  }
  // Two maps with one quaternion and one translation block each make 4. Map 0's transformation is
  // free here as well, because holding the reference map is a separate step that this test does
  // not take.
  EXPECT_EQ(num_free, 4u);
}

TEST_F(MultiMapOptimizationTest, FullOptimizationKeepsTheMapsAtTheirTruth) {
  MergeScene setup(multi_map_testing::BuildMultiMapTestWorld({}));
  const WlsOptions wls = CreateWlsOptionsFromFlags();
  const MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
  // Each map adds as many visual terms as its own problem, its last keyframe's included.
  for (size_t k = 0; k < 2; ++k) {
    // The single-map formulation takes a mutable map, so it gets a copy and the scene's own map
    // stays as built for the run below.
    map_structure::Map copy(*setup.world.maps[k].map);
    StateBuffers single(1500);
    ViwlsProblem single_problem;
    FormulateViwlsProblem(wls, config, {}, {}, &copy, &single, &single_problem);
    StateBuffers multi(1500);
    ViwlsProblem multi_problem;
    // Both maps are given buffers although only map k is added, so equal counts also show that the
    // other map's states bring in no terms.
    for (size_t m = 0; m < 2; ++m) PrepareStateBuffers(kFullViwls, *setup.world.maps[m].map, &multi);
    uint64_t num_terms = 0;
    AddMapToMultiMapProblem(wls, config, {}, &multi, &multi_problem,
                            setup.world.maps[k].map.get(), &num_terms);
    EXPECT_EQ(num_terms, single.visual_residual_block_ids.size()) << k;
    EXPECT_EQ(multi_problem.problem->NumResidualBlocks(),
              single_problem.problem->NumResidualBlocks())
        << k;
  }

  std::vector<std::vector<Eigen::Vector3d>> before(2);
  for (size_t k = 0; k < 2; ++k) {
    for (const auto& landmark : setup.world.maps[k].map->point_landmarks()) {
      before[k].push_back(landmark->G_point);
    }
  }
  // The first argument alone selects the visual stage here; the flag defaults leave
  // use_visual_constraints off, as the first test asserts.
  ASSERT_TRUE(setup.Run(true, CreateMultiMapOptionsFromFlags()));
  ExpectNear(setup.Edge(1), setup.world.ll_T_map[1], "full");
  for (size_t k = 0; k < 2; ++k) {
    size_t i = 0;
    for (const auto& landmark : setup.world.maps[k].map->point_landmarks()) {
      // Landmarks are free in a full optimisation, so they may move slightly; the limit is 1 mm,
      // where the test with held maps asks for exact equality. Pairing by the running index relies
      // on the run neither adding, removing nor reordering landmarks.
      EXPECT_LT((landmark->G_point - before[k][i++]).norm(), 1e-3);
    }
  }
}

TEST_F(MultiMapOptimizationTest, ASingleKeyframeTrajectoryIsLeftOut) {
  map_structure::map_testing::SyntheticMapOptions options;
  options.num_keyframes = 9;
  options.keyframes_per_trajectory = 4;  // the ninth keyframe alone
  options.field_of_view_cameras = true;
  map_structure::map_testing::SyntheticMap built = map_structure::map_testing::BuildSyntheticMap(options);
  // Nine keyframes in groups of four give trajectories of 4, 4 and 1. Index 8 therefore has no IMU
  // constraint on either side, while index 7 ends the second trajectory and must still be in the
  // problem.
  const auto& alone = built.keyframes.back();
  ASSERT_FALSE(alone->incoming_imu_constraint.IsResident());
  ASSERT_FALSE(alone->imu_constraint.end_keyframe.IsResident());
  StateBuffers buffers(1500);
  ViwlsProblem problem;
  PrepareStateBuffers(kFullViwls, *built.map, &buffers);
  uint64_t num_terms = 0;
  AddMapToMultiMapProblem(CreateWlsOptionsFromFlags(), CreateMapLandmarkConfigFromFlags(), {},
                          &buffers, &problem, built.map.get(), &num_terms);
  EXPECT_GT(num_terms, 0u);
  EXPECT_FALSE(problem.problem->HasParameterBlock(buffers.GetInertialState(alone.GetId()).pose));
  EXPECT_TRUE(problem.problem->HasParameterBlock(
      buffers.GetInertialState(built.keyframes[7].GetId()).pose));
}

TEST_F(MultiMapOptimizationTest, NothingToSolveFails) {
  MergeScene setup(multi_map_testing::BuildMultiMapTestWorld({}));
  // Maps held constant contribute no terms of their own, so without constraints no residuals
  // remain and the run must fail before it writes the graph.
  setup.store.clear();
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(setup.Run(false, VisualOptions()));
  EXPECT_TRUE(capture.Contains(6, "No data in the problem."));
  EXPECT_TRUE(setup.graph.at(setup.world.MapId(0)).neighbors.empty());
}

TEST_F(MultiMapOptimizationTest, GeometricFailureIsReported) {
  MergeScene setup(multi_map_testing::BuildMultiMapTestWorld({}));
  // Only landmarks with at most 5 observations: nothing in common.
  MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
  // A reference into the store, so the assignment further down changes what Run will read.
  auto& constraints = setup.store.begin()->second.keypoint_constraints;
  KeypointConstraints weak;
  for (const KeypointConstraint& c : constraints) {
    if (setup.world.maps[0].map->GetPointLandmark(c.target_landmark_id)
            ->incoming_visual_constraints.size() <= config.min_landmark_observations) {
      weak.push_back(c);
    }
  }
  // An empty list would make the run fail for lack of constraints and say nothing about the
  // observation limit.
  ASSERT_FALSE(weak.empty());
  constraints = weak;
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(setup.Run(false, GeometricOptions()));
  EXPECT_TRUE(capture.Contains(6, "Multi mapping failed."));
  EXPECT_TRUE(setup.graph.at(setup.world.MapId(0)).neighbors.empty());
}

TEST(MultiMapOptimizationDeathTest, BrokenPreconditionsAreFatal) {
  MultiMapTestWorld world = multi_map_testing::BuildMultiMapTestWorld({});
  const MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
  const generic::UniqueId map0 = world.MapId(0), map1 = world.MapId(1);
  KeypointConstraint within = world.constraints.front();
  within.target_tarnel_id = within.source_tarnel_id;
  viwls_testing::ViwlsTestMap inverse_depth = viwls_testing::BuildViwlsTestMap({});
  viwls_testing::ConvertLandmarksToInverseDepth(inverse_depth.built.map.get());
  const auto behind = *inverse_depth.built.map->point_landmarks().begin();
  behind->is_valid = true;
  behind->inverse_depth_point(2) = 0.0;
  // Shared by several cases and empty until the end. EXPECT_DEATH runs its statement in a child
  // process, so what a case does to this object is not seen by the next one.
  CommonLandmarks common({map0, map1});
  map_structure::TransformationMap one;
  one[map1] = Transformation();
  map_structure::TransformationMap both = one;
  both[map0] = Transformation();
  TarnelMap only_map1;
  only_map1[map1] = world.maps[1].map;
  // Also holds a second map under an unrelated id, so its size of 2 equals that of `both`. The
  // counts agree and the missing fixed map is the one condition broken.
  only_map1[generic::UniqueId(0x55, 5)] = world.maps[0].map;
  // The result is ignored because the call is expected to die. Constraints and held maps are left
  // empty, since the checks under test concern the other arguments.
  auto optimize = [&](const TarnelMap& tarnels, const map_structure::TransformationMap& initial,
                      const std::vector<multi_map_merging::LandmarkMerge>& merges) {
    StateBuffers buffers(1500);
    CeresConfig ceres_config = MergeSolverConfig();
    ceres::Solver::Summary summary;
    OptimizeMultipleMaps(map0, CreateWlsOptionsFromFlags(), config, {}, tarnels, {}, merges,
                         initial, {}, &buffers, &ceres_config, &summary);
  };
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"constraint within one map",
       [&] {
         std::vector<generic::UniqueId> index_to_map;
         IdToIndex map_to_index;
         BuildMapIndex(map0, {within}, &index_to_map, &map_to_index);
       },
       "Check failed: constraint.source_tarnel_id != constraint.target_tarnel_id"},
      {"base map without constraints",
       [&] {
         std::vector<generic::UniqueId> index_to_map;
         IdToIndex map_to_index;
         BuildMapIndex(generic::UniqueId(0x55, 5), world.constraints, &index_to_map,
                       &map_to_index);
       },
       "Check failed: first_map_found No constraint of the first map exists."},
      {"unknown map", [&] { common.GetMapIndex(generic::UniqueId(0x55, 5)); },
       "Check failed: map_found Map " + generic::UniqueId(0x55, 5).ToString() +
           " was not found."},
      {"inverse depth at infinity",
       [&] { GetLandmarkPositionInMap(*inverse_depth.built.map, behind); },
       "Could not convert inverse-depth to global."},
      {"keep an index past the end", [&] { common.KeepOnly(0, 1, {0}); },
       "Check failed: elements_ptr->size\\(\\) >= sorted_indices.size\\(\\)"},
      {"landmark merges",
       [&] { optimize(world.tarnels, both, {multi_map_merging::LandmarkMerge()}); },
       "Check failed: landmark_merges.empty\\(\\) Currently we don't use landmark merges, so it "
       "should be empty."},
      {"fixed map not among the maps", [&] { optimize(only_map1, both, {}); },
       "Check failed: tarnels.find\\(id_of_map_to_hold_fixed\\) != tarnels.end\\(\\) Fixed "
       "Tarnel ID is not in the Tarnel set."},
      {"a map without initial transformation", [&] { optimize(world.tarnels, one, {}); },
       "Number of Tarnels does not equal nubmer of initial transformations."},
  };
  // The messages are regular expressions, which is why literal parentheses in them are escaped.
  for (const Case& c : cases) EXPECT_DEATH(c.call(), c.message) << c.name;

  // An index past the end once the sizes allow it.
  common.AddCommonLandmark(map0, generic::UniqueId(1, 1), Eigen::Vector3d::Zero(),
                           Eigen::Matrix3d::Identity(), map1, generic::UniqueId(1, 2),
                           Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity());
  EXPECT_DEATH(common.KeepOnly(0, 1, {1}), "Check failed: keep_index < elements_ptr->size\\(\\)");
}

}  // namespace
}  // namespace visual_inertial_optimization
