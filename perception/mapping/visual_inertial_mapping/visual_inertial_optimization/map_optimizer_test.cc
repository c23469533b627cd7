// The map optimiser: landmark bookkeeping, the tables it hands on, the update count, the
// landmark covariance table across optimisations, and the incremental protocol.

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <memory>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/distortion_lut.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/landmark_associator.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_optimizer.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/landmark_test_worlds.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;
using viwls_testing::BuildPipelineWorld;
using viwls_testing::PipelineWorld;
using viwls_testing::PipelineWorldOptions;


// Matches the optimiser's observation threshold to the default one of the generated worlds. A test
// that needs another threshold has to override the returned config.
MapLandmarkConfig LandmarkConfig() {
  MapLandmarkConfig config = CreateMapLandmarkConfigFromFlags();
  config.min_landmark_observations = PipelineWorldOptions().min_observations;
  return config;
}

TEST(MapOptimizerTest, InvalidateUnderobservedLandmarks) {
  PipelineWorldOptions options;
  options.keyframes = 6;
  options.perturb = false;
  // The world's minimum of 2 lies below the optimiser's 6 set further down, which leaves room for
  // landmarks that are valid yet underobserved.
  options.min_observations = 2;
  PipelineWorld world = BuildPipelineWorld(options);
  MapLandmarkConfig config = LandmarkConfig();
  config.min_landmark_observations = 6;
  MapOptimizer optimizer(CreateWlsOptionsFromFlags(), config, CreateDebugOptionsFromFlags());
  // Expected: valid with 5 or fewer observations; exactly 6 stays valid; invalid ones untouched.
  for (const auto& landmark : world.map()->point_landmarks()) {
    // Stops after the first match, so the other underobserved landmarks keep their flags and can
    // end up in `expected`.
    if (landmark->incoming_visual_constraints.size() < 6) {
      landmark->is_valid = false;  // already invalid: neither counted nor listed
      break;
    }
  }
  // Has to be collected before the call under test, because that call clears the flags this loop
  // reads.
  std::vector<generic::UniqueId> expected;
  size_t exactly_six = 0, invalid_before = 0;
  for (const auto& landmark : world.map()->point_landmarks()) {
    const size_t n = landmark->incoming_visual_constraints.size();
    if (!landmark->is_valid) {
      ++invalid_before;
    } else if (n < 6) {
      expected.push_back(landmark.GetId());
    } else {
      // The comparison adds 1 or 0, counting the landmarks that sit right on the threshold.
      exactly_six += n == 6;
    }
  }
  // These three guards make sure the world really contains each case; without them the checks
  // below could pass with nothing to test.
  ASSERT_GT(expected.size(), 0u);
  ASSERT_GT(exactly_six, 0u);
  ASSERT_GT(invalid_before, 0u);
  std::vector<generic::UniqueId> listed;
  EXPECT_EQ(optimizer.InvalidateUnderobservedLandmarks(world.map(), &listed), expected.size());
  // Compared without sorting: the test and the optimiser walk the same container, and clearing a
  // flag does not reorder it.
  EXPECT_EQ(listed, expected);
  for (const auto& landmark : world.map()->point_landmarks()) {
    // A landmark that is still valid must have at least 6 observations and must not be among the
    // expected ids.
    EXPECT_EQ(landmark->is_valid, landmark->incoming_visual_constraints.size() >= 6 &&
                                      std::find(expected.begin(), expected.end(),
                                                landmark.GetId()) == expected.end() &&
                                      landmark->is_valid);
  }
  // Counted once: a second call finds nothing; a null list is allowed.
  EXPECT_EQ(optimizer.InvalidateUnderobservedLandmarks(world.map(), nullptr), 0u);
}

// A distortion table that only counts its uses (the identity on normalised points, scaled).
class CountingDistortion : public geometry_toolbox::DistortionLUTBase {
 public:
  // Forwards without counting, so a call through either overload adds one use.
  bool Distort(const Eigen::Vector2d& point, Eigen::Vector2d* pixel) const override {
    return Distort(point, pixel, nullptr);
  }
  // For example, the point (0.1, 0) maps to pixel (370, 240). The derivative is 500 times the
  // identity, in line with that scaling, and is written only when `J` is given.
  bool Distort(const Eigen::Vector2d& point, Eigen::Vector2d* pixel,
               Eigen::Matrix2d* J) const override {
    ++uses;
    *pixel = point * 500.0 + Eigen::Vector2d(320, 240);
    if (J != nullptr) *J = Eigen::Matrix2d::Identity() * 500.0;
    return true;
  }
  // Mutable because Distort is const, and atomic so that the count stays exact if residuals are
  // evaluated on several threads.
  mutable std::atomic<int> uses{0};
};

TEST(MapOptimizerTest, OptimizeHandsOnTablesAndCountsUpdates) {
  PipelineWorldOptions options;
  options.keyframes = 12;
  options.points = 3000;
  PipelineWorld world = BuildPipelineWorld(options);
  map_structure::Map* map = world.map();
  LandmarkAssociator associator(viwls_testing::Unowned(map), 10.0);
  // Shared with the table map below, so the test can still read `uses` after the optimiser has
  // worked through that map.
  auto table = std::make_shared<CountingDistortion>();
  DistortionTables tables;
  tables[world.world.built.cameras[0].GetId()] = table;

  // One combination of flags, and whether the optimiser should then pass the distortion table on.
  struct Case {
    bool estimate_imu_intrinsics;
    bool keep_camera_tables;
    bool handed_on;
  };
  // Without estimated intrinsics the table is passed on even with the keep flag false. With them
  // it is held back, unless the keep flag is true.
  const Case cases[] = {{false, false, true}, {true, false, false}, {true, true, true}};
  CeresConfig config = viwls_testing::PlainCeresConfig();
  config.options.max_num_iterations = 1;  // an unsolved solve counts as an update too
  for (const Case& c : cases) {
    WlsOptions wls_options = CreateWlsOptionsFromFlags();
    wls_options.estimate_imu_intrinsics = c.estimate_imu_intrinsics;
    MapOptimizer optimizer(wls_options, LandmarkConfig(), CreateDebugOptionsFromFlags());
    // The same table serves all the cases, so uses from the previous case must be cleared.
    table->uses = 0;
    // Read anew for each case, because the map is shared and its count keeps growing.
    const int32_t updates = map->GetUpdateCount();
    StateBuffers buffers;
    optimizer.Optimize(config, tables, {}, {}, c.keep_camera_tables, {}, &associator, map,
                       &buffers);
    // Any use at all shows that the table reached the solve; how many uses there were does not
    // matter.
    EXPECT_EQ(table->uses > 0, c.handed_on) << c.estimate_imu_intrinsics << c.keep_camera_tables;
    EXPECT_EQ(map->GetUpdateCount(), updates + 1);
  }
  // A map of one keyframe stops on the precondition.
  PipelineWorldOptions single;
  single.keyframes = 1;
  single.points = 50;
  PipelineWorld one = BuildPipelineWorld(single);
  MapOptimizer optimizer(CreateWlsOptionsFromFlags(), LandmarkConfig(),
                         CreateDebugOptionsFromFlags());
  StateBuffers buffers;
  // The death test runs the statement in a child process, so the abort and the map lock held at
  // that moment do not affect this one. The pattern is the text of the failed condition, with its
  // parentheses escaped for the regular expression.
  EXPECT_DEATH(optimizer.Optimize(config, {}, {}, {}, true, {}, &associator, one.map(), &buffers),
               "map->GetNumKeyframes\\(\\) > 1u");
}

TEST(MapOptimizerTest, SolvePassesFollowTheOutlierLoops) {
  PipelineWorldOptions options;
  options.keyframes = 12;
  options.points = 3000;
  PipelineWorld world = BuildPipelineWorld(options);
  LandmarkAssociator associator(viwls_testing::Unowned(world.map()), 10.0);
  CeresConfig config = viwls_testing::PlainCeresConfig();
  // Limits the iterations within one solve, not the number of solves, which is what this test
  // counts.
  config.options.max_num_iterations = 2;
  // Zero loops still expects one solve, the same as one loop; two loops expects two.
  for (const auto& [loops, passes] : {std::pair<uint64_t, int>{0, 1}, {1, 1}, {2, 2}}) {
    WlsOptions wls_options = CreateWlsOptionsFromFlags();
    wls_options.num_outlier_rejection_loops = loops;
    MapOptimizer optimizer(wls_options, LandmarkConfig(), CreateDebugOptionsFromFlags());
    StateBuffers buffers;
    // Created inside the loop, so each case counts only the messages logged during its own run.
    android_stand_in::ScopedLogCapture capture;
    optimizer.Optimize(config, {}, {}, {}, true, {}, &associator, world.map(), &buffers);
    int solves = 0;
    for (const std::string& text : testing_worlds::InfoMessages(&capture)) {
      // A search with rfind from position 0 can match only at the start of the text, so this adds
      // 1 for messages that begin with the marker and 0 for the others.
      solves += text.rfind("MAP SOLVE: ", 0) == 0;
    }
    EXPECT_EQ(solves, passes) << loops;
  }
}

TEST(MapOptimizerTest, LandmarkCovariancesOnlyWhenAskedAndKeptAcrossOptimizations) {
  PipelineWorldOptions options;
  options.keyframes = 10;
  PipelineWorld world = BuildPipelineWorld(options);
  map_structure::Map* map = world.map();
  LandmarkAssociator associator(viwls_testing::Unowned(map), 10.0);
  const CeresConfig config = viwls_testing::PlainCeresConfig();

  // Shows that the table stays empty when the option is off, since the optimiser then passes a
  // null output.
  MapOptimizer without(CreateWlsOptionsFromFlags(), LandmarkConfig(),
                       CreateDebugOptionsFromFlags());
  ASSERT_TRUE(without.OptimizeStandalone(config, {}, {}, {}, true, &associator, map));
  EXPECT_TRUE(without.landmark_covariances().empty());

  WlsOptions wls_options = CreateWlsOptionsFromFlags();
  wls_options.calculate_landmark_covariance = true;
  MapOptimizer optimizer(wls_options, LandmarkConfig(), CreateDebugOptionsFromFlags());
  ASSERT_TRUE(optimizer.OptimizeStandalone(config, {}, {}, {}, true, &associator, map));
  ASSERT_FALSE(optimizer.landmark_covariances().empty());
  // A copy is needed: the accessor returns a reference, which would follow the table through the
  // second run and make the comparison below meaningless.
  const LandmarkCovarianceTable first = optimizer.landmark_covariances();
  for (const auto& [id, covariance] : first) {
    const DPtr<PointLandmark> landmark = map->GetPointLandmark(id);
    // Landmarks that the run left invalid are skipped, although the table may still hold a value
    // for them.
    if (landmark->is_valid) EXPECT_EQ(landmark->covariance, covariance);
  }
  // Move the states a little: new covariances differ, the table keeps the first values.
  viwls_testing::Perturb(kEuclidean, map, 99);
  // The result is not checked, because the first values must survive whether or not this run
  // succeeds.
  optimizer.OptimizeStandalone(config, {}, {}, {}, true, &associator, map);
  for (const auto& [id, covariance] : first) {
    // `at` throws for a missing id, so this also catches an entry that was dropped. Entries for
    // further landmarks are allowed.
    EXPECT_EQ(optimizer.landmark_covariances().at(id), covariance);
  }
}

// The incremental driver's protocol, two keyframes a step, on a map that grows like the
// driver's: keyframes arrive at their true states, their observations with them, and landmarks
// come from the optimiser's own triangulation.
TEST(MapOptimizerTest, IncrementalProtocolReachesTruth) {
  PipelineWorldOptions options;
  options.keyframes = 30;
  options.points = 3000;
  // With no perturbation, the states of this world serve as the truth for the final comparison.
  options.perturb = false;
  PipelineWorld world = BuildPipelineWorld(options);
  const map_structure::Map& full = *world.map();
  const std::vector<DPtr<Keyframe>>& keyframes = world.world.built.keyframes;

  // Starts empty and receives keyframes and observations step by step, while `full` is only read
  // as their source.
  map_structure::Map grown;
  for (const auto& entry : full.cameras()) grown.AddCamera(entry.second);
  grown.AddImu(world.world.built.imu);
  grown.SetEcefToTarnel(geometry_toolbox::TypedTransformation<double>(
      Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(6378137.0, 0.0, 0.0)));
  LandmarkAssociator associator(viwls_testing::Unowned(&grown), 10.0);
  MapOptimizer optimizer(CreateWlsOptionsFromFlags(), LandmarkConfig(),
                         CreateDebugOptionsFromFlags());
  StateBuffers buffers;
  // Lives outside the loop, like the buffers, because each step extends the problem left by the
  // one before.
  ViwlsProblem problem(/*owns_cost_functions=*/false);
  PrepareStateBuffers(kFullViwls, grown, &buffers);
  const CeresConfig config = viwls_testing::PlainCeresConfig();
  std::mt19937 random(21);

  // 30 keyframes at two a step make 15 steps; step 3, for instance, adds keyframes 6 and 7.
  for (size_t step = 0; step * 2 < keyframes.size(); ++step) {
    std::vector<DPtr<Keyframe>> new_keyframes;
    for (size_t k = step * 2; k < step * 2 + 2; ++k) {
      new_keyframes.push_back(viwls_testing::BareCopy(keyframes[k]));
      // The front end's guess: off the truth by a few millimetres and a tenth of a degree.
      if (k > 0) {
        // Keyframe 0 does not get this shift and keeps its true position.
        Keyframe& keyframe = *new_keyframes.back();
        keyframe.G_T_I = geometry_toolbox::TypedTransformation<double>(
            keyframe.G_T_I.quaternion(),
            keyframe.G_T_I.translation() + viwls_testing::RandomVector(&random, 0.005));
      }
      grown.AddKeyframe(new_keyframes.back());
      if (k > 0) {
        // The measurements from k - 1 to k are stored with the earlier keyframe. Keyframe 0 has no
        // predecessor, hence the condition; for the first keyframe of a later step, the
        // predecessor was added in the step before.
        grown.AddImuConstraint(keyframes[k - 1].GetId(), keyframes[k].GetId(),
                               keyframes[k - 1]->imu_constraint.imu_measurements);
      }
    }
    // Observations of the new keyframes: existing landmarks gain them, others arrive invalid.
    for (const auto& landmark : full.point_landmarks()) {
      for (const auto& ref : landmark->incoming_visual_constraints) {
        // A keyframe that is not found gives the index 30, which the range test below rejects even
        // in the last step, where 28 and 29 are accepted.
        const size_t k = std::find(keyframes.begin(), keyframes.end(), ref.GetKeyframe()) -
                         keyframes.begin();
        if (k < step * 2 || k >= step * 2 + 2) continue;
        if (!grown.HasPointLandmark(landmark.GetId())) {
          auto copy = std::make_shared<PointLandmark>();
          // Starting invalid, the landmark can become valid only through the optimiser, and
          // InvalidateUnderobservedLandmarks neither counts nor lists it until then.
          copy->is_valid = false;
          grown.AddPointLandmark(DPtr<PointLandmark>(landmark.GetId(), copy));
        }
        grown.AddVisualConstraint(ref.GetKeyframe().GetId(), ref.GetCameraIndex(),
                                  ref.GetConstraintIndex(), landmark.GetId());
      }
    }
    // Has to be read before the new states are appended, so that it is the index of the first of
    // them.
    const size_t first_new = buffers.inertial_states.size();
    // Comes before the optimiser call, which requires a non-empty state list and takes its last
    // entry as the end of the trajectory.
    AddInertialStates(new_keyframes, &buffers);
    std::vector<generic::UniqueId> invalid;
    const size_t count = optimizer.InvalidateUnderobservedLandmarks(&grown, &invalid);
    ASSERT_EQ(count, invalid.size());
    // The call above changed only the map, so the persistent problem has to be told which
    // landmarks to drop before it is solved again.
    problem.RemoveLandmarks(invalid);
    const int32_t updates = grown.GetUpdateCount();
    // The returned flag is not asserted, and the update count checked next must rise by one in
    // either case.
    optimizer.OptimizeIncrementally(config, {}, {}, {}, new_keyframes, {}, first_new, &associator,
                                    &grown, &buffers, &problem);
    EXPECT_EQ(grown.GetUpdateCount(), updates + 1);

    // Every recorded cost function is in the problem once: none leaked, none held twice.
    std::set<const ceres::CostFunction*> recorded;
    size_t recorded_count = 0;
    for (const auto& [id, costs] : problem.landmark_id_to_visual_cost_functions) {
      for (const ceres::CostFunction* cost : costs) {
        recorded.insert(cost);
        ++recorded_count;
      }
    }
    // A cost function recorded twice makes the set smaller than the count: five entries with one
    // repeated give 4 against 5.
    EXPECT_EQ(recorded.size(), recorded_count);
    std::vector<ceres::ResidualBlockId> blocks;
    problem.problem->GetResidualBlocks(&blocks);
    size_t visual = 0;
    for (ceres::ResidualBlockId block : blocks) {
      // Adds 1 for a block whose cost function is recorded and 0 for other blocks, such as those
      // without a visual term.
      visual += recorded.count(problem.problem->GetCostFunctionForResidualBlock(block));
    }
    // A recorded cost function missing from the problem makes `visual` too small, and one used by
    // two blocks makes it too large.
    EXPECT_EQ(visual, recorded.size()) << "step " << step;
  }
  // Being a copy, it can take the optimised keyframes without changing `keyframes`, from which the
  // loop below still reads the ids.
  viwls_testing::ViwlsTestMap grown_world = world.world;
  for (size_t k = 0; k < keyframes.size(); ++k) {
    grown_world.built.keyframes[k] = grown.GetKeyframe(keyframes[k].GetId());
  }
  const viwls_testing::StateErrors final_errors = viwls_testing::MeasureStateErrors(grown_world);
  // The bound is a fifth of the 0.005 scale used to shift the incoming keyframes, so the optimiser
  // has to pull them back towards the truth.
  EXPECT_LT(final_errors.MaxPosition(), 1e-3);
  EXPECT_LT(final_errors.MaxAngle(), 0.01);
  EXPECT_LT(final_errors.MaxVelocity(), 1e-3);
}

}  // namespace
}  // namespace visual_inertial_optimization
