// A problem grown incrementally on a non-owning container equals the batch formulation of the
// same map (two trajectories, two keyframes a step) step by step.

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <typeinfo>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "base/geometry_toolbox/quaternion.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/first_state_jpl_quaternion_parameterization.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/incremental_formulation.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/inertial_states.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;
using viwls_testing::BuildViwlsTestMap;
using viwls_testing::ViwlsTestMap;

// ----- Incremental growth against batch formulation. -----

std::map<std::string, int> ResidualBlocksByKind(const ceres::Problem& problem) {
  // The counts are keyed by the type name of the cost function. Such names differ between
  // compilers, but the two tallies compared here come from one binary, so equal kinds get equal
  // keys.
  std::vector<ceres::ResidualBlockId> ids;
  problem.GetResidualBlocks(&ids);
  std::map<std::string, int> kinds;
  // The typeid operand is the dereferenced pointer, so it yields the dynamic type. Applied to the
  // pointer itself it would give one static type and lump all terms together.
  for (ceres::ResidualBlockId id : ids) ++kinds[typeid(*problem.GetCostFunctionForResidualBlock(id)).name()];
  return kinds;
}

// What two problems over the same states can be compared by, even when their residual blocks were
// added in different orders. Rows of the Jacobian follow that order, so the Jacobian itself is not
// kept; JtJ sums over rows and does not depend on it.
struct Evaluation {
  double cost = 0;
  std::vector<double> gradient;
  Eigen::MatrixXd JtJ;
};

// Blocks in a fixed order: each keyframe's pose and speed/bias (time order), then the landmarks
// by id.
Evaluation Evaluate(ceres::Problem* problem, StateBuffers* buffers,
                    const std::vector<generic::UniqueId>& keyframe_ids,
                    const std::vector<double*>& landmark_blocks) {
  // The listed blocks fix the column order of gradient and Jacobian; left empty, Ceres would use
  // its own order, which differs between the two problems. Blocks not listed, such as the
  // calibration, count as constant here, so their status needs a check of its own.
  ceres::Problem::EvaluateOptions options;
  for (const generic::UniqueId& id : keyframe_ids) {
    // The block addresses must be the ones the problem was built on, so each problem has to be
    // evaluated with its own buffers.
    InertialState& state = buffers->GetInertialState(id);
    options.parameter_blocks.push_back(state.pose);
    options.parameter_blocks.push_back(state.speed_and_bias);
  }
  for (double* block : landmark_blocks) options.parameter_blocks.push_back(block);
  Evaluation e;
  ceres::CRSMatrix J;
  EXPECT_TRUE(problem->Evaluate(options, &e.cost, nullptr, &e.gradient, &J));
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(J.num_rows, J.num_cols);
  // Expands compressed rows: the entries of row r sit at positions rows[r] up to, but not
  // including, rows[r + 1]. With rows = {0, 2, 3}, row 0 owns entries 0 and 1 and row 1 owns entry
  // 2.
  for (int r = 0; r < J.num_rows; ++r) {
    for (int k = J.rows[r]; k < J.rows[r + 1]; ++k) dense(r, J.cols[k]) = J.values[k];
  }
  e.JtJ = dense.transpose() * dense;
  return e;
}

TEST(ViwlsIncrementalTest, GrownProblemEqualsBatchFormulationStepByStep) {
  ViwlsTestMap world = BuildViwlsTestMap({});
  const map_structure::Map& full = *world.built.map;
  // Starts with calibration only; keyframes, IMU links and landmarks are carried over from the
  // full map step by step.
  map_structure::Map grown;
  for (const auto& entry : full.cameras()) grown.AddCamera(entry.second);
  grown.AddImu(world.built.imu);
  grown.SetEcefToTarnel(geometry_toolbox::TypedTransformation<double>(
      Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(6378137.0, 0.0, 0.0)));

  const WlsOptions wls_options = CreateWlsOptionsFromFlags();
  const MapLandmarkConfig landmark_config = CreateMapLandmarkConfigFromFlags();
  const size_t min_observations = landmark_config.min_landmark_observations;
  // Buffers and problem live outside the loop, as each step extends what the earlier steps left in
  // them.
  StateBuffers buffers;
  ViwlsProblem problem(/*owns_cost_functions=*/false);
  PrepareStateBuffers(kFullViwls, grown, &buffers);

  const std::vector<DPtr<Keyframe>>& keyframes = world.built.keyframes;
  std::vector<generic::UniqueId> added_ids;
  for (size_t step = 0; step * 2 < keyframes.size(); ++step) {
    std::vector<DPtr<Keyframe>> new_keyframes;
    // Takes keyframes in pairs, so the test map must hold an even number of them; step 3 takes
    // indices 6 and 7.
    for (size_t k = step * 2; k < step * 2 + 2; ++k) {
      new_keyframes.push_back(viwls_testing::BareCopy(keyframes[k]));
      grown.AddKeyframe(new_keyframes.back());
      added_ids.push_back(keyframes[k].GetId());
      // The link is copied together with its end keyframe, so index 2 is joined to index 1 from
      // the previous step. The last keyframe of a trajectory has no valid end id, which keeps the
      // two trajectories unconnected.
      if (k > 0 && keyframes[k - 1]->imu_constraint.end_keyframe.GetId().IsValid()) {
        grown.AddImuConstraint(keyframes[k - 1].GetId(), keyframes[k].GetId(),
                               keyframes[k - 1]->imu_constraint.imu_measurements);
      }
    }
    // Observations of landmarks already in the map, then landmarks reaching the threshold.
    std::vector<generic::UniqueId> new_landmarks, changed_landmarks;
    for (const auto& landmark : full.point_landmarks()) {
      std::vector<map_structure::ConstraintRef> seen;
      // Collects the observations made by keyframes that have been added so far; the refs
      // themselves still belong to the full map.
      for (const auto& ref : landmark->incoming_visual_constraints) {
        if (grown.HasKeyframe(ref.GetKeyframe().GetId())) seen.push_back(ref);
      }
      const bool present = grown.HasPointLandmark(landmark.GetId());
      // A landmark waits until enough of its observations are in. With a threshold of 3, one seen
      // once after step 0 and three times after step 1 enters at step 1 with all three. Once
      // present, it takes even a single further observation.
      if (!present && seen.size() < min_observations) continue;
      if (!present) {
        // A fresh landmark is needed because the one in the full map already lists observations
        // from keyframes that have not been added yet.
        auto copy = std::make_shared<PointLandmark>();
        copy->G_point = landmark->G_point;
        copy->is_valid = true;
        grown.AddPointLandmark(DPtr<PointLandmark>(landmark.GetId(), copy));
        new_landmarks.push_back(landmark.GetId());
      }
      bool changed = false;
      for (const auto& ref : seen) {
        // Looks up the grown map's own keyframe. A valid landmark id in that slot means an earlier
        // step linked this observation, and linking it again would count it twice.
        const DPtr<Keyframe> keyframe = grown.GetKeyframe(ref.GetKeyframe().GetId());
        if (keyframe->GetVisualConstraints(ref.GetCameraIndex())
                .GetPointLandmark(ref.GetConstraintIndex())
                .GetId()
                .IsValid()) {
          continue;
        }
        grown.AddVisualConstraint(keyframe.GetId(), ref.GetCameraIndex(), ref.GetConstraintIndex(),
                                  landmark.GetId());
        changed = true;
      }
      // New landmarks stay out of this list: AddNewLandmarks creates all their terms, so replacing
      // them in the same step would be redundant.
      if (present && changed) changed_landmarks.push_back(landmark.GetId());
    }

    // Must be read before the new states are appended, when the size equals the index of the first
    // new state. At step 3 it is 6, and states 6 and 7 follow.
    const size_t start_index = buffers.inertial_states.size();
    AddInertialStates(new_keyframes, &buffers);
    // Passed as the landmarks to skip, so that their visual terms come from the two landmark calls
    // below and not a second time from the new states.
    IdSet managed;
    for (const auto& landmark : grown.point_landmarks()) managed.insert(landmark.GetId());
    // Walks back from the first new keyframe to the start of its trajectory, the first one without
    // an incoming IMU link. If the second trajectory began at index 6, step 4 would go from 8 to
    // 6.
    size_t first = step * 2;
    while (first > 0 && keyframes[first]->incoming_imu_constraint.IsResident()) --first;
    const TrajectoryPair trajectory(keyframes[first].GetId(), new_keyframes.back().GetId());
    AddNewStatesToProblem(wls_options, landmark_config, {}, {}, &grown, managed, trajectory,
                          start_index, &buffers, &problem);
    AddNewLandmarks(wls_options, landmark_config, trajectory, {}, false, &grown, new_landmarks,
                    &buffers, &problem);
    UpdateVisualErrorTermsOfLandmarks(wls_options, landmark_config, trajectory, {}, true, false,
                                      &grown, changed_landmarks, &buffers, &problem);
    // The term that ties old states to new ones is stored under its start keyframe, the last old
    // one. Step 0 and the start of the second trajectory have no such link.
    if (start_index > 0 && new_keyframes[0]->incoming_imu_constraint.IsResident()) {
      EXPECT_EQ(problem.keyframe_id_to_imu_residual_block.count(keyframes[start_index - 1].GetId()),
                1u);
    }

    // The reference is formulated from nothing on the same grown map, with buffers of its own. No
    // solve runs in between, so both problems are evaluated at the same values.
    StateBuffers batch_buffers;
    ViwlsProblem batch;
    FormulateViwlsProblem(wls_options, landmark_config, {}, {}, &grown, &batch_buffers, &batch);
    SCOPED_TRACE("step " + std::to_string(step));
    // Comparing by kind first shows which sort of term is missing or doubled, before the numeric
    // checks merely differ.
    EXPECT_EQ(ResidualBlocksByKind(*problem.problem), ResidualBlocksByKind(*batch.problem));

    std::vector<generic::UniqueId> landmark_ids;
    for (const auto& entry : problem.landmark_id_to_state) landmark_ids.push_back(entry.first);
    // Sorting makes the column order independent of how the container iterates.
    std::sort(landmark_ids.begin(), landmark_ids.end());
    std::vector<double*> landmark_blocks;
    for (const auto& id : landmark_ids) {
      // One landmark pointer serves both problems, since both were formulated on the grown map.
      // The assertion confirms this before Evaluate, where Ceres aborts on a block it does not
      // know.
      landmark_blocks.push_back(problem.landmark_id_to_state.at(id));
      ASSERT_TRUE(batch.problem->HasParameterBlock(landmark_blocks.back()));
    }
    ASSERT_EQ(problem.problem->NumParameterBlocks(), batch.problem->NumParameterBlocks());
    // Cameras whose rotation block did not enter the batch problem are passed over; for the
    // others, both problems must agree on whether it is held constant.
    for (auto& [camera_id, camera] : batch_buffers.sensor_calibration_states.at(grown.GetId()).camera_states) {
      if (!batch.problem->HasParameterBlock(camera.I_q_C)) continue;
      const auto& mine = buffers.sensor_calibration_states.at(grown.GetId()).camera_states.at(camera_id);
      EXPECT_EQ(problem.problem->IsParameterBlockConstant(const_cast<double*>(mine.I_q_C)),
                batch.problem->IsParameterBlockConstant(camera.I_q_C));
    }
    ASSERT_EQ(problem.problem->NumResidualBlocks(), batch.problem->NumResidualBlocks());
    const Evaluation incremental = Evaluate(problem.problem.get(), &buffers, added_ids, landmark_blocks);
    const Evaluation reference = Evaluate(batch.problem.get(), &batch_buffers, added_ids, landmark_blocks);
    // The tolerances are relative because the terms are summed in different orders and rounding
    // differs; a cost of 1000 may be off by 1e-6.
    EXPECT_NEAR(incremental.cost, reference.cost, 1e-9 * reference.cost);
    ASSERT_EQ(incremental.gradient.size(), reference.gradient.size());
    const Eigen::Map<const Eigen::VectorXd> g_inc(incremental.gradient.data(), incremental.gradient.size());
    const Eigen::Map<const Eigen::VectorXd> g_ref(reference.gradient.data(), reference.gradient.size());
    EXPECT_LE((g_inc - g_ref).norm(), 1e-9 * g_ref.norm());
    EXPECT_LE((incremental.JtJ - reference.JtJ).norm(), 1e-9 * reference.JtJ.norm());
  }
  EXPECT_EQ(buffers.inertial_states.size(), keyframes.size());
}

TEST(ViwlsIncrementalTest, StartAtZeroLandmarkUpdatesAndRepeatedLandmarks) {
  viwls_testing::ViwlsTestMapOptions map_options;
  map_options.num_trajectories = 1;
  map_options.keyframes_per_trajectory = 6;
  map_options.num_points = 80;
  map_options.min_valid_observations = 0;
  ViwlsTestMap world = BuildViwlsTestMap(map_options);
  map_structure::Map* map = world.built.map.get();
  const WlsOptions wls_options = CreateWlsOptionsFromFlags();
  const MapLandmarkConfig landmark_config = CreateMapLandmarkConfigFromFlags();
  StateBuffers buffers;
  ViwlsProblem problem(/*owns_cost_functions=*/false);
  PrepareStateBuffers(kFullViwls, *map, &buffers);
  // This set holds every landmark, including invalid and rarely seen ones, so the call for the
  // states adds no visual terms. The list beside it holds just those fit to be added afterwards.
  IdSet all_landmarks;
  std::vector<generic::UniqueId> landmark_ids;
  for (const auto& landmark : map->point_landmarks()) {
    all_landmarks.insert(landmark.GetId());
    if (landmark->is_valid &&
        landmark->incoming_visual_constraints.size() >= landmark_config.min_landmark_observations) {
      landmark_ids.push_back(landmark.GetId());
    }
  }
  ASSERT_GE(landmark_ids.size(), 2u);
  const TrajectoryPair trajectory(world.built.keyframes.front().GetId(),
                                  world.built.keyframes.back().GetId());
  // Start index 0: every block and term of the states, and the calibration blocks.
  AddNewStatesToProblem(wls_options, landmark_config, {}, {}, map, all_landmarks, trajectory, 0,
                        &buffers, &problem);
  // Six keyframes in one chain give five IMU links.
  EXPECT_EQ(problem.keyframe_id_to_imu_cost_term.size(), 5u);
  EXPECT_EQ(problem.keyframe_id_to_imu_residual_block.size(), 5u);
  // Six states with a pose and a speed/bias block each make 12, so no landmark or camera block has
  // entered yet.
  EXPECT_EQ(problem.problem->NumParameterBlocks(), 12);
  AddNewLandmarks(wls_options, landmark_config, trajectory, {}, false, map, landmark_ids, &buffers,
                  &problem);
  const auto& camera = buffers.sensor_calibration_states.at(map->GetId())
                           .camera_states.at(world.built.cameras[0].GetId());
  // Brought in by the landmarks' terms, after the states: still held constant.
  ASSERT_TRUE(problem.problem->HasParameterBlock(camera.I_q_C));
  EXPECT_TRUE(problem.problem->IsParameterBlockConstant(camera.I_q_C));
  EXPECT_TRUE(problem.problem->IsParameterBlockConstant(camera.intrinsics.data()));
  generic::UniqueId id = landmark_ids[0];
  for (const auto& candidate : landmark_ids) {
    if (map->GetPointLandmark(candidate)->incoming_visual_constraints.size() >
        map->GetPointLandmark(id)->incoming_visual_constraints.size()) {
      id = candidate;
    }
  }
  const size_t observations = map->GetPointLandmark(id)->incoming_visual_constraints.size();
  // Strictly more than the minimum, because one observation is removed below and the landmark must
  // still pass the minimum check after that.
  ASSERT_GT(observations, landmark_config.min_landmark_observations);
  ASSERT_EQ(problem.landmark_id_to_visual_cost_functions.at(id).size(), observations);

  // Ids that are not managed are skipped; a managed one gets one term per current observation.
  const int residuals = problem.problem->NumResidualBlocks();
  UpdateVisualErrorTermsOfLandmarks(wls_options, landmark_config, trajectory, {}, true, false, map,
                                    {generic::UniqueId(5, 5)}, &buffers, &problem);
  EXPECT_EQ(problem.problem->NumResidualBlocks(), residuals);
  // Held by value, since removing the constraint changes the very list that back() refers to.
  const map_structure::ConstraintRef dropped = map->GetPointLandmark(id)->incoming_visual_constraints.back();
  map->RemoveVisualConstraint(dropped, map->GetPointLandmark(id));
  UpdateVisualErrorTermsOfLandmarks(wls_options, landmark_config, trajectory, {}, true, false, map,
                                    {id}, &buffers, &problem);
  EXPECT_EQ(problem.landmark_id_to_visual_cost_functions.at(id).size(), observations - 1);
  // Shows that old terms are replaced and not added to: with 5 observations, 5 terms leave and 4
  // come in, a net change of minus one.
  EXPECT_EQ(problem.problem->NumResidualBlocks(), residuals - 1);
  EXPECT_EQ(problem.landmark_id_to_state.count(id), 1u);

  // The landmark is already managed, so adding it again must be fatal. The statement runs in a
  // child process and leaves this problem untouched; the pattern escapes the parentheses because
  // it is a regular expression.
  EXPECT_DEATH(AddNewLandmarks(wls_options, landmark_config, trajectory, {}, false, map, {id},
                               &buffers, &problem),
               "landmark_id_to_state.count\\(id\\) == 0u");
}

}  // namespace
}  // namespace visual_inertial_optimization
