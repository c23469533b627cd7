/*
 * Builds small synthetic maps, turns each into a Ceres problem and checks the result without
 * solving it: which residual blocks exist, which parameter blocks are held constant, and which
 * manifold a pose carries. Each test changes the map and the options first and formulates
 * afterwards, because the terms are chosen from the map as it stands at that call. The parameter
 * blocks are addresses inside the state buffers and the map's landmarks, so comparing pointers is
 * how a test recognises a block. For the same reason the map and the buffers are declared before
 * the problem and outlive it.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/problem_formulation.h"

#include <map>
#include <typeindex>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/linearized_constraint_terms.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/photometric_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/prior_error_terms.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/temporal_imu_error_term.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_cost_terms/visual_reprojection_error.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;
using viwls_testing::BuildViwlsTestMap;
using viwls_testing::ViwlsTestMap;
namespace be = bundle_error_terms;

ViwlsTestMap SmallMap(int trajectories, int keyframes) {
  viwls_testing::ViwlsTestMapOptions options;
  options.num_trajectories = trajectories;
  options.keyframes_per_trajectory = keyframes;
  options.num_points = 60;
  options.min_valid_observations = 0;
  return BuildViwlsTestMap(options);
}

// Counts residual blocks by the dynamic type of their cost function, which typeid reads through
// the dereferenced base pointer. Callers index the result with operator[], so a kind that never
// occurs reads as 0.
std::map<std::type_index, int> TermsByKind(const ceres::Problem& problem) {
  std::vector<ceres::ResidualBlockId> ids;
  problem.GetResidualBlocks(&ids);
  std::map<std::type_index, int> kinds;
  for (ceres::ResidualBlockId id : ids) ++kinds[typeid(*problem.GetCostFunctionForResidualBlock(id))];
  return kinds;
}

// Observations of valid landmarks with enough observations.
int ExpectedVisualTerms(const map_structure::Map& map, size_t min_observations) {
  // Applies the same two conditions the formulation is expected to apply. A landmark that passes
  // contributes one term per observation: with a minimum of 3, landmarks seen 2, 3 and 5 times
  // give 0 + 3 + 5 = 8. Call it after landmarks have been invalidated, since it reads is_valid
  // directly.
  int n = 0;
  for (const auto& landmark : map.point_landmarks()) {
    if (landmark->is_valid && landmark->incoming_visual_constraints.size() >= min_observations) {
      n += static_cast<int>(landmark->incoming_visual_constraints.size());
    }
  }
  return n;
}

// A generalized VI constraint from keyframe 0 to 1 and a marginal pair constraint of 1 and 2.
void AddLinearisedConstraints(ViwlsTestMap* w) {
  map_structure::Map& map = *w->built.map;
  map.AddGeneralizedVIConstraint(w->built.keyframes[0].GetId(), w->built.keyframes[1].GetId(),
                                 Eigen::Matrix<double, 32, 1>::Zero(),
                                 Eigen::Matrix<double, 30, 1>::Zero(),
                                 Eigen::Matrix<double, 30, 30>::Identity());
  // Takes the second landmark rather than the first on purpose: the test that uses this helper
  // invalidates landmarks 0, 7, 14 and so on in iteration order, so the first would be invalid by
  // the time the problem is built.
  map.GetMarginalConstraints().Add(w->built.keyframes[1], w->built.keyframes[2],
                                   *++map.point_landmarks().begin(),
                                   Eigen::Matrix<double, 33, 33>::Identity(),
                                   Eigen::Matrix<double, 33, 1>::Zero(),
                                   Eigen::Matrix<double, 35, 1>::Zero());
}

// Runs one table of scenarios through the same checks. The last four numbers of a case are the
// expected counts of IMU, generalized VI, zero velocity and marginal pair terms.
TEST(ProblemFormulationTest, BlocksTermsAndFirstPoses) {
  struct Case {
    const char* name;
    int trajectories, keyframes;
    std::function<void(ViwlsTestMap*, WlsOptions*, IdSet*)> setup;
    int imu, gvi, zero_velocity, pairs;
  };
  // IMU terms link consecutive keyframes, so a trajectory of k keyframes gives k - 1 of them: 4
  // keyframes give 3, and two trajectories of 3 give 2 + 2 = 4.
  const Case cases[] = {
      {"one trajectory", 1, 4, [](ViwlsTestMap*, WlsOptions*, IdSet*) {}, 3, 0, 0, 0},
      {"two trajectories", 2, 3, [](ViwlsTestMap*, WlsOptions*, IdSet*) {}, 4, 0, 0, 0},
      {"keyframe without samples", 1, 4,
       [](ViwlsTestMap* w, WlsOptions*, IdSet*) {
         // Removes the samples behind the link from keyframe 1 to 2, leaving 2 of the 3 IMU terms.
         // The link itself remains, so keyframe 2 must not be taken for the start of a new
         // trajectory; the first-pose count below still expects 1.
         w->built.keyframes[1]->imu_constraint.imu_measurements.clear();
       },
       2, 0, 0, 0},
      {"stationary keyframes", 1, 4,
       [](ViwlsTestMap* w, WlsOptions*, IdSet* stationary) {
         stationary->insert(w->built.keyframes[0].GetId());
         // Keyframe 3 is the last of its trajectory and has no next keyframe, yet it must still
         // get its zero velocity term. The IMU count stays at 3 because these terms come in
         // addition.
         stationary->insert(w->built.keyframes[3].GetId());
       },
       3, 0, 2, 0},
      {"full problem ignores linearised constraints", 1, 4,
       [](ViwlsTestMap* w, WlsOptions* options, IdSet*) {
         options->viwls_problem_type = kFullViwls;
         AddLinearisedConstraints(w);
       },
       3, 0, 0, 0},
      {"marginalised problem uses them", 1, 4,
       [](ViwlsTestMap* w, WlsOptions* options, IdSet*) {
         // With this type the generalized VI constraint replaces the IMU term from keyframe 0 to
         // 1, so the IMU count drops from 3 to 2 and one generalized term appears, plus the one
         // marginal pair.
         options->viwls_problem_type = kMarginalizedViwls;
         AddLinearisedConstraints(w);
       },
       2, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViwlsTestMap world = SmallMap(c.trajectories, c.keyframes);
    map_structure::Map& map = *world.built.map;
    WlsOptions options = CreateWlsOptionsFromFlags();
    // Set explicitly so that the flag's value does not decide the outcome. The setup call comes
    // later and can therefore override it.
    options.viwls_problem_type = kFullViwls;
    const MapLandmarkConfig landmark_config = CreateMapLandmarkConfigFromFlags();
    IdSet stationary;
    c.setup(&world, &options, &stationary);
    // Some landmarks below the threshold or invalid: they add nothing.
    int invalidated = 0;
    // The counter advances for every landmark visited, not just the invalidated ones, so one in
    // seven is switched off. This has to happen before the formulation, which would otherwise add
    // their observations.
    for (const auto& landmark : map.point_landmarks()) {
      if (invalidated++ % 7 == 0) landmark->is_valid = false;
    }
    StateBuffers buffers;
    ViwlsProblem problem;
    FormulateViwlsProblem(options, landmark_config, stationary, {}, &map, &buffers, &problem);
    const size_t n = world.built.keyframes.size();
    ASSERT_EQ(buffers.inertial_states.size(), n);
    // Not const, because the lookups below use operator[] and insert a zero for kinds that are
    // absent.
    std::map<std::type_index, int> terms = TermsByKind(*problem.problem);
    EXPECT_EQ(terms[typeid(be::TemporalImuErrorTerm)], c.imu);
    EXPECT_EQ(terms[typeid(be::GeneralizedVIErrorTerm)], c.gvi);
    EXPECT_EQ(terms[typeid(be::ZeroVelocityError)], c.zero_velocity);
    EXPECT_EQ(terms[typeid(be::MarginalLandmarkKeyframePairError)], c.pairs);
    EXPECT_EQ(terms[typeid(be::VisualReprojectionError)],
              ExpectedVisualTerms(map, landmark_config.min_landmark_observations));
    // Each visual term must also leave its residual block id in the buffers, so the two counts
    // have to agree.
    EXPECT_EQ(static_cast<int>(buffers.visual_residual_block_ids.size()),
              terms[typeid(be::VisualReprojectionError)]);
    // These maps are keyed by keyframe id, so matching sizes also show that no keyframe received
    // two terms of one kind.
    EXPECT_EQ(problem.keyframe_id_to_imu_cost_term.size(), static_cast<size_t>(c.imu));
    EXPECT_EQ(problem.keyframe_id_to_gvi_cost_term.size(), static_cast<size_t>(c.gvi));
    EXPECT_EQ(problem.keyframe_id_to_motion_cost_term.size(), static_cast<size_t>(c.zero_velocity));
    EXPECT_TRUE(problem.keyframe_id_to_imu_residual_block.empty());
    int first_poses = 0;
    for (InertialState& state : buffers.inertial_states) {
      ASSERT_TRUE(problem.problem->HasParameterBlock(state.pose));
      ASSERT_TRUE(problem.problem->HasParameterBlock(state.speed_and_bias));
      // A keyframe without an incoming IMU constraint starts a trajectory. Its pose must sit on
      // the first-pose manifold and all other poses on the ordinary one; the comparison is by
      // pointer, so an equivalent but separate manifold object would fail.
      const bool starts = !map.GetKeyframe(state.id)->incoming_imu_constraint.IsResident();
      EXPECT_EQ(problem.problem->GetManifold(state.pose),
                starts ? problem.first_pose_parameterization.get() : problem.pose_parameterization.get());
      first_poses += starts;
    }
    EXPECT_EQ(first_poses, c.trajectories);
    // Calibration held constant unless estimated.
    for (auto& [id, camera] : buffers.sensor_calibration_states.at(map.GetId()).camera_states) {
      // A camera that no term uses has no blocks in the problem, and Ceres aborts when asked about
      // a block it does not know.
      if (!problem.problem->HasParameterBlock(camera.I_q_C)) continue;
      EXPECT_TRUE(problem.problem->IsParameterBlockConstant(camera.I_q_C));
      EXPECT_TRUE(problem.problem->IsParameterBlockConstant(camera.I_p_C));
      EXPECT_TRUE(problem.problem->IsParameterBlockConstant(camera.intrinsics.data()));
    }
  }
}

// Counterpart of the constant-calibration check above: with all three estimate options on, the
// camera blocks must be free and the IMU intrinsics must be a block of the problem with their own
// manifold.
TEST(ProblemFormulationTest, EstimatedCalibrationBlocksAreFree) {
  ViwlsTestMap world = SmallMap(1, 3);
  WlsOptions options = CreateWlsOptionsFromFlags();
  options.estimate_camera_intrinsics = true;
  options.estimate_imu_camera_extrinsics = true;
  options.estimate_imu_intrinsics = true;
  StateBuffers buffers;
  ViwlsProblem problem;
  FormulateViwlsProblem(options, CreateMapLandmarkConfigFromFlags(), {}, {}, world.built.map.get(),
                        &buffers, &problem);
  SensorCalibrationStates& calibration = buffers.sensor_calibration_states.at(world.built.map->GetId());
  EXPECT_EQ(problem.problem->GetManifold(calibration.inertial_intrinsics_state),
            problem.imu_intrinsics_parameterization.get());
  for (auto& [id, camera] : calibration.camera_states) {
    if (!problem.problem->HasParameterBlock(camera.I_q_C)) continue;
    EXPECT_FALSE(problem.problem->IsParameterBlockConstant(camera.I_q_C));
    EXPECT_FALSE(problem.problem->IsParameterBlockConstant(camera.intrinsics.data()));
  }
}

// The whitened residual of one observation's term, with the landmark moved off its truth.
double VisualResidualNorm(bool marginalized_keyframe, ViwlsProblemType type) {
  ViwlsTestMap world = SmallMap(1, 3);
  map_structure::Map& map = *world.built.map;
  // Marks keyframe 2, while the term measured below belongs to keyframe 1. The weight is thus
  // expected to depend on the map having a marginalized keyframe, not on the observing keyframe
  // being one.
  if (marginalized_keyframe) map.MarkKeyframeAsMarginalized(world.built.keyframes[2].GetId());
  const DPtr<Keyframe>& keyframe = world.built.keyframes[1];
  // Picks camera 0's first keypoint that has a landmark, since keypoints without one give no term
  // to measure.
  size_t index = 0;
  while (!keyframe->GetVisualConstraints(0).GetPointLandmark(index).IsResident()) ++index;
  keyframe->GetVisualConstraints(0).SetSigmaWeight(index, 2.0f);
  const auto landmark = keyframe->GetVisualConstraints(0).GetPointLandmark(index);
  // Moving the point gives the term a clearly non-zero residual; near zero, a halved value could
  // not be told from an unchanged one.
  landmark->G_point += Eigen::Vector3d(0.05, -0.03, 0.02);
  WlsOptions options = CreateWlsOptionsFromFlags();
  options.viwls_problem_type = type;
  MapLandmarkConfig landmark_config = CreateMapLandmarkConfigFromFlags();
  // Keeps the chosen landmark in the problem however few of the three keyframes observe it.
  landmark_config.min_landmark_observations = 1;
  StateBuffers buffers;
  ViwlsProblem problem;
  FormulateViwlsProblem(options, landmark_config, {}, {}, &map, &buffers, &problem);
  std::vector<ceres::ResidualBlockId> ids;
  problem.problem->GetResidualBlocks(&ids);
  for (ceres::ResidualBlockId id : ids) {
    std::vector<double*> blocks;
    problem.problem->GetParameterBlocksForResidualBlock(id, &blocks);
    // Identifies the term by the addresses of its blocks: the keyframe's pose first and the
    // landmark's point last. The size test must come first, as it keeps blocks[4] in range.
    if (blocks.size() != 5 || blocks[4] != landmark->G_point.data() ||
        blocks[0] != buffers.GetInertialState(keyframe.GetId()).pose ||
        problem.problem->GetCostFunctionForResidualBlock(id) == nullptr) {
      continue;
    }
    // Camera 0's term (blocks[2] is camera 0's I_q_C).
    const auto& camera_state = buffers.sensor_calibration_states.at(map.GetId())
                                   .camera_states.at(world.built.cameras[0].GetId());
    // Another camera of the same keyframe may observe the same landmark, sharing both pose and
    // point; only the extrinsics block tells the two terms apart.
    if (blocks[2] != camera_state.I_q_C) continue;
    Eigen::Vector2d r;
    // Evaluates the cost function itself, so no loss function alters the value. The null argument
    // skips the Jacobians.
    problem.problem->GetCostFunctionForResidualBlock(id)->Evaluate(blocks.data(), r.data(), nullptr);
    return r.norm();
  }
  // ASSERT macros need a void function, so the failure is recorded here and 0 is returned.
  ADD_FAILURE() << "no term";
  return 0;
}

TEST(ProblemFormulationTest, SigmaWeightOnlyWithMarginalisedKeyframesInTheMarginalisedProblem) {
  const double plain = VisualResidualNorm(false, kFullViwls);
  // Guards the comparisons below, which would hold trivially if every residual were 0.
  ASSERT_GT(plain, 1e-3);
  EXPECT_DOUBLE_EQ(VisualResidualNorm(true, kFullViwls), plain);
  EXPECT_DOUBLE_EQ(VisualResidualNorm(false, kMarginalizedViwls), plain);
  // The sigma weight of 2 divides the residual, but only when both conditions hold: a norm of 3
  // would become 1.5. The other two combinations must leave it unchanged.
  EXPECT_NEAR(VisualResidualNorm(true, kMarginalizedViwls), plain / 2, 1e-12 * plain);
}

// The type is erased to match the map's image slots. The shared pointer still destroys the object
// as a PhotometricImage, but a reader has to cast back to exactly that type.
std::shared_ptr<const void> ConstantImage(float value) {
  return std::make_shared<const be::PhotometricImage>(be::PhotometricImage::Constant(480, 640, value));
}

// Photometric terms over a map whose base images read 0 and all others `offset`.
int PhotometricTerms(float offset, int* expected) {
  ViwlsTestMap world = SmallMap(1, 6);
  map_structure::Map& map = *world.built.map;
  // Photometric terms are made for inverse-depth landmarks only, so without this conversion the
  // count would be 0 at any offset.
  viwls_testing::ConvertLandmarksToInverseDepth(&map);
  for (size_t k = 0; k < world.built.keyframes.size(); ++k) {
    auto data = std::make_unique<map_structure::PhotometricData>();
    const float value = k == 0 ? 0.0f : offset;
    data->images = {ConstantImage(value), ConstantImage(0.0f), ConstantImage(0.0f), nullptr};
    world.built.keyframes[k]->photometric_data = std::move(data);
  }
  // Only landmarks anchored in the first keyframe: their reference patch reads 0.
  const MapLandmarkConfig landmark_config = CreateMapLandmarkConfigFromFlags();
  *expected = 0;
  for (const auto& landmark : map.point_landmarks()) {
    // Landmarks anchored in a later keyframe would compare offset with offset, a difference of 0,
    // and pass the threshold however large the offset. Invalidating them leaves only pairs that
    // differ by exactly the offset.
    if (landmark->base_frame_id != world.built.keyframes[0].GetId()) {
      landmark->is_valid = false;
      continue;
    }
    if (landmark->incoming_visual_constraints.size() < landmark_config.min_landmark_observations) continue;
    bool reference_inside = false;
    for (const auto& ref : landmark->incoming_visual_constraints) {
      const Eigen::Vector2f k = ref.GetKeyframe()->GetVisualConstraints(ref.GetCameraIndex())
                                    .GetKeypoint(ref.GetConstraintIndex()).head<2>();
      // Requires more than 5 pixels of room to each border of the 640 by 480 image: a keypoint at
      // (4, 200) is out, one at (6, 200) is in. If the reference keypoint in the first keyframe is
      // out, none of the landmark's observations count.
      const bool inside = k(0) > 5 && k(0) < 635 && k(1) > 5 && k(1) < 475;
      if (ref.GetKeyframe().GetId() == world.built.keyframes[0].GetId()) {
        reference_inside = inside;
        break;
      }
    }
    for (const auto& ref : landmark->incoming_visual_constraints) {
      const Eigen::Vector2f k = ref.GetKeyframe()->GetVisualConstraints(ref.GetCameraIndex())
                                    .GetKeypoint(ref.GetConstraintIndex()).head<2>();
      *expected += reference_inside && ref.GetKeyframe().GetId() != world.built.keyframes[0].GetId() &&
                   k(0) > 5 && k(0) < 635 && k(1) > 5 && k(1) < 475;
    }
  }
  WlsOptions options = CreateWlsOptionsFromFlags();
  options.minimize_photometric_error = true;
  StateBuffers buffers;
  ViwlsProblem problem(false);
  FormulateViwlsProblem(options, landmark_config, {}, {}, &map, &buffers, &problem);
  // With the photometric option on, every visual residual block is expected to have come from a
  // photometric cost function.
  EXPECT_EQ(problem.photometric_cost_functions.size(), buffers.visual_residual_block_ids.size());
  return TermsByKind(*problem.problem)[typeid(be::PhotometricLocalReprojectionErrorSameCamera)];
}

TEST(ProblemFormulationTest, PhotometricPatchDifferenceThreshold) {
  // 13 differences of 20: the norm is sqrt(5200) = 72.11102550927978 exactly, accepted.
  ASSERT_EQ(std::sqrt(13.0 * 20.0f * 20.0f), kMaxPhotometricPatchDifference);
  int expected = 0;
  EXPECT_EQ(PhotometricTerms(20.0f, &expected), expected);
  // Makes sure the equality above did not compare 0 with 0.
  EXPECT_GT(expected, 0);
  // The next float above 20 raises the norm just past the limit, so every observation is dropped.
  // Together with the accepted case at 20, this pins the limit as inclusive.
  EXPECT_EQ(PhotometricTerms(std::nextafter(20.0f, 21.0f), &expected), 0);
}

TEST(ProblemFormulationTest, SummaryMapGetsCalibrationButNoKeyframeTerms) {
  ViwlsTestMap world = SmallMap(1, 3);
  world.built.map->SetLocalizationSummaryMap(std::make_shared<map_structure::LocalizationSummaryMap>());
  // Must exist before PrepareStateBuffers runs, as that call is what writes the expected message.
  android_stand_in::ScopedLogCapture capture;
  StateBuffers buffers;
  ViwlsProblem problem;
  PrepareStateBuffers(kFullViwls, *world.built.map, &buffers);
  EXPECT_TRUE(buffers.inertial_states.empty());
  EXPECT_EQ(buffers.sensor_calibration_states.size(), 1u);
  EXPECT_TRUE(capture.Contains(5, "Not adding any keyframe error terms for the localization summary map."));
}

TEST(ProblemFormulationDeathTest, ImuSamplesMustStartAtTheKeyframeTime) {
  ViwlsTestMap world = SmallMap(1, 3);
  // One microsecond is enough, because the timestamps are compared for exact equality. The
  // expected text is a regular expression, hence the escaped parentheses.
  world.built.keyframes[0]->imu_constraint.imu_measurements.front().timestamp += 1e-6;
  StateBuffers buffers;
  ViwlsProblem problem;
  EXPECT_DEATH(FormulateViwlsProblem(CreateWlsOptionsFromFlags(), CreateMapLandmarkConfigFromFlags(),
                                     {}, {}, world.built.map.get(), &buffers, &problem),
               "curr_keyframe->timestamp == "
               "curr_keyframe->imu_constraint.imu_measurements.front\\(\\).timestamp");
}

}  // namespace
}  // namespace visual_inertial_optimization
