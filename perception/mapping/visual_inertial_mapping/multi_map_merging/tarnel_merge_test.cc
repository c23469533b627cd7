/*
 * Tests the merge step by step on synthetic maps of one world: loading a localizer, projecting the
 * active map's keyframes, verifying images and merging with the real optimisation. Averaging and
 * graph expansion run on small hand-made graphs instead. The true pose between the two maps is
 * known, so estimates are compared with it under tolerances, while values that are merely passed
 * on must match exactly. Each test builds its own data, and the fatal checks run as death tests in
 * a child process, so a failed CHECK does not disturb the parent's state.
 */
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/tarnel_merge.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/mapping/visual_inertial_mapping/multi_map_merging/testing/merge_test_world.h"

namespace multi_map_merging {
namespace {

using namespace merge_testing;  // NOLINT

constexpr double kPi = 3.14159265358979323846;

TEST(UpdateLocalizerTest, InsertsNewImagesAndRefreshesTheHeldOnes) {
  auto db = DatabaseMap();
  const auto& held = db.keyframes[0];
  // An invalid landmark is not handed to the localizer with a new image.
  const auto invalid =
      db.keyframes[3]->GetVisualConstraints(1).GetPointLandmark(0);
  // The landmark has to be present before its flag can be cleared through the pointer.
  ASSERT_TRUE(invalid.IsResident());
  invalid->is_valid = false;

  WorldLocalizer localizer;
  // The identity serves as a marker: if the held image were projected again, its pose would be
  // overwritten by the keyframe's camera pose.
  localizer.images.emplace(loop_closure::KeyframeCameraId{held.GetId(), 0}, Transformation());
  // The expected refresh set is the landmarks observed in the held image. Observations without a
  // landmark carry an invalid id and are left out.
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> held_landmarks;
  for (const auto& landmark : held->GetVisualConstraints(0).point_landmarks()) {
    if (landmark.GetId().IsValid()) held_landmarks.insert(landmark.GetId());
  }
  // Without this guard the comparison below could pass on two empty sets.
  ASSERT_FALSE(held_landmarks.empty());

  android_stand_in::ScopedLogCapture capture;
  UpdateLocalizer(*db.map, &localizer);
  EXPECT_EQ(localizer.updated_landmark_ids, held_landmarks);
  // 8 keyframes with 2 cameras give 16 images, of which one was held and 15 are new.
  EXPECT_EQ(localizer.images.size(), 16u);
  // The held image was not projected again: its pose stays what it was.
  EXPECT_TRUE(localizer.images.at({held.GetId(), 0}).IsIdentity());
  // The camera pose is the keyframe's pose chained with the camera's extrinsics, here for the
  // second camera.
  const Transformation expected_G_T_C =
      db.keyframes[2]->G_T_I * map_structure::map_testing::SyntheticI_T_C(1);
  EXPECT_TRUE(localizer.images.at({db.keyframes[2].GetId(), 1}).T().isApprox(expected_G_T_C.T()));
  EXPECT_EQ(localizer.inserted_landmark_ids.count(invalid.GetId()), 0u);
  const std::string n = std::to_string(held_landmarks.size());
  EXPECT_TRUE(capture.Contains(4, " Localizer refreshing " + n + " landmarks.\n"));
  // In this message the first number counts the inserted images and the second the map's
  // keyframes, so 15/8 is correct and not a fraction of a whole.
  EXPECT_TRUE(capture.Contains(
      4, " Localizer " + Text(db.map->GetId()) + " loaded:\n\t15/8 keyframes.\n\t" + n + "/" +
             std::to_string(db.map->GetNumPointLandmarks()) + " landmarks.\n"));
}

TEST(PrepareQueryTest, ProjectsEveryKeyframeCameraInOrder) {
  auto query = QueryMap();
  QueryInformation information;
  PrepareQuery(Options(), Provider(), query.map->GetId(), KeyframesOf(query), 2, &information);
  EXPECT_EQ(information.map_id, query.map->GetId());
  // 10 keyframes times 2 cameras. The images are ordered by keyframe first and camera second, so
  // image 7 belongs to keyframe 7 / 2 = 3 and camera 7 % 2 = 1.
  ASSERT_EQ(information.projected_images.size(), 20u);
  ASSERT_EQ(information.I_T_C.size(), 2u);
  EXPECT_TRUE(information.I_T_C[1].T().isApprox(map_structure::map_testing::SyntheticI_T_C(1).T()));
  EXPECT_EQ(information.image_keyframe_indices[7], 3);
  EXPECT_EQ(information.projected_images[7].camera_index, 1);
  EXPECT_EQ(information.projected_images[7].keyframe_id, query.keyframes[3].GetId());
  // Compared exactly, because the keyframe pose is handed on without any arithmetic.
  EXPECT_EQ(information.G_T_I[7].T(), query.keyframes[3]->G_T_I.T());
  // All observations, each with its landmark when it has one.
  const auto& table = query.keyframes[3]->GetVisualConstraints(1);
  EXPECT_EQ(information.projected_images[7].feature_ids.size(), table.Size());
  // Projected by the options' own localizer into its descriptor space.
  EXPECT_EQ(information.projected_images[7].projected_descriptors.rows(), kProjectedDimensions);
  EXPECT_EQ(information.projected_images[7].projected_descriptors.cols(),
            static_cast<Eigen::Index>(table.Size()));
  // Counts the observations that have a landmark; the image's landmark list holds only those,
  // while its feature ids cover all observations.
  size_t with_landmark = 0;
  for (const auto& landmark : table.point_landmarks()) with_landmark += landmark.IsResident();
  EXPECT_EQ(information.landmarks[7].size(), with_landmark);
}

TEST(PrepareQueryTest, AnEmptyKeyframeListLeavesTheQueryAsItWas) {
  QueryInformation information;
  // A marker value: finding it again shows that the early exit does not even clear the output.
  information.image_keyframe_indices = {4};
  const generic::UniqueId id(0x8123, 9);
  android_stand_in::ScopedLogCapture capture;
  PrepareQuery(Options(), Provider(), id, {}, 1, &information);
  EXPECT_TRUE(capture.Contains(6, " No keyframes in map " + Text(id) + "\n"));
  // The id passed in was valid, so an invalid map_id shows that it was not stored either.
  EXPECT_FALSE(information.map_id.IsValid());
  EXPECT_EQ(information.image_keyframe_indices, std::vector<int32_t>{4});
}

TEST(PrepareQueryDeathTest, MissingExtrinsicsAndCamerasAreFatal) {
  auto query = QueryMap();
  QueryInformation information;
  // Asking for zero cameras fails before any keyframe is projected. The expected texts are regular
  // expressions, hence the escaped brackets further down.
  EXPECT_DEATH(PrepareQuery(Options(), Provider(), query.map->GetId(), KeyframesOf(query), 0,
                            &information),
               "Check failed: num_cameras_to_use > 0");
  // The identity is what the check takes for missing extrinsics, so a camera that truly coincides
  // with the IMU frame could not be used.
  query.cameras[0]->I_T_C = Transformation();
  EXPECT_DEATH(PrepareQuery(Options(), Provider(), query.map->GetId(), KeyframesOf(query), 1,
                            &information),
               "Check failed: !query_information->I_T_C\\[i\\].IsIdentity\\(\\) Extrinsic IMU "
               "to camera calibration is missing in the Tarnel.");
}

TEST(BatchQueryTest, VerifiedImagesGiveTheirPoseInTheDatabaseAndTrueInliers) {
  auto db = DatabaseMap();
  auto query = QueryMap();
  WorldLocalizer localizer;
  // The localizer starts empty and has to be loaded from the database map before it can answer
  // queries.
  UpdateLocalizer(*db.map, &localizer);
  QueryInformation information;
  PrepareQuery(Options(), Provider(), query.map->GetId(), KeyframesOf(query), 1, &information);
  // Three default results are placed in the output so that the test notices if BatchQuery appends
  // to it instead of replacing it.
  QueryResults results(3);
  BatchQuery(localizer, Options().verification_options, information, &results);
  EXPECT_EQ(localizer.num_queries, 10);
  // One query runs per keyframe, 10 in all; the test allows one of them to fail verification.
  ASSERT_GE(results.size(), 9u);
  // The database map lies in the world frame, so the truth is query_T_db and its inverse takes
  // query coordinates into the database map.
  const Transformation db_T_query = QueryFrameTruth().Inverse();
  for (const QueryResult& result : results) {
    const auto keyframe = query.map->GetKeyframe(result.keyframe_id);
    EXPECT_EQ(result.camera_index, 0);
    EXPECT_EQ(result.G_T_I.T(), keyframe->G_T_I.T());
    // db_T_I = db_T_query * query_T_I, where the keyframe's own G_T_I is the second factor.
    const Transformation truth = db_T_query * keyframe->G_T_I;
    EXPECT_LT((result.tarnel_db_T_I.translation() - truth.translation()).norm(), 1e-4);
    // A result without inliers would make the loop below pass without checking anything.
    ASSERT_FALSE(result.inliers.empty());
    for (const InlierMatch& match : result.inliers) {
      const auto db_keyframe = db.map->GetKeyframe(match.db_keyframe_id);
      // Feature ids are comparable between the two maps, so a match is true when both of its
      // keypoints carry the same id.
      EXPECT_EQ(db_keyframe->GetVisualConstraints(match.db_camera_index)
                    .GetFeatureId(match.db_keypoint_index),
                keyframe->GetVisualConstraints(0).GetFeatureId(match.keypoint_index));
    }
  }
  localizer.answer_nothing = true;
  BatchQuery(localizer, Options().verification_options, information, &results);
  // The results of the first call are gone, which again shows that the output is replaced.
  EXPECT_TRUE(results.empty());
}

TEST(QueryDeathTest, BrokenInputsAreFatal) {
  auto query = QueryMap();
  QueryInformation information;
  PrepareQuery(Options(), Provider(), query.map->GetId(), KeyframesOf(query), 1, &information);
  const loop_closure::ProjectedImage& image = information.projected_images[0];
  WorldLocalizer localizer;
  Transformation G_T_I;
  std::vector<int> inliers;
  // A single match of keypoint 0 with landmark 0 is enough to get as far as the checks under test.
  map_transport::StructureMatches matches(1);
  matches[0].landmark_index = 0;
  matches[0].keypoint_index = 0;
  EXPECT_DEATH(RunRansacForImage(localizer, Options().verification_options, information.I_T_C[0],
                                 image, information.G_T_I[0], matches, nullptr, &inliers),
               "'G_T_I_ransac' Must be non NULL");
  EXPECT_DEATH(RunRansacForImage(localizer, Options().verification_options, information.I_T_C[0],
                                 image, information.G_T_I[0], matches, &G_T_I, nullptr),
               "'inlier_matches' Must be non NULL");
  // A keypoint that the projection left out.
  loop_closure::ProjectedImage partial = image;
  // -1 marks a keypoint without a projected counterpart. The match refers to keypoint 0, so it
  // runs into this entry.
  partial.projected_image_indices[0] = -1;
  EXPECT_DEATH(RunRansacForImage(localizer, Options().verification_options, information.I_T_C[0],
                                 partial, information.G_T_I[0], matches, &G_T_I, &inliers),
               "Check failed: projected_image_index_query != -1");
  // One id fewer than there are measurement columns. The -1 from above is still in place, so the
  // expected message also shows that the sizes are compared before the matches are looked up.
  partial.feature_ids.pop_back();
  EXPECT_DEATH(RunRansacForImage(localizer, Options().verification_options, information.I_T_C[0],
                                 partial, information.G_T_I[0], matches, &G_T_I, &inliers),
               "Check failed: static_cast<int>\\(projected_image.feature_ids.size\\(\\)\\) == "
               "projected_image.measurements_normalized.cols\\(\\)");
  QueryResults* no_results = nullptr;
  EXPECT_DEATH(BatchQuery(localizer, Options().verification_options, information, no_results),
               "'query_results' Must be non NULL");
  EXPECT_DEATH(UpdateLocalizer(*query.map, nullptr), "'localizer' Must be non NULL");
}

// --- The merge, with the real co-optimisation ------------------------------------------------

TEST(MapMergeTest, TwoMapsOfOneWorldMergeIntoOneGraphWithBothMapsIntact) {
  MergeWorld world;
  // Copies taken before the merge, to show at the end that it changed the graph but neither of the
  // maps.
  const map_structure::Map db_before(*world.db.map);
  const map_structure::Map query_before(*world.query.map);
  android_stand_in::ScopedLogCapture capture;
  ASSERT_TRUE(world.Merge());
  EXPECT_TRUE(capture.Contains(4, "Tarnel " + Text(world.query.map->GetId()) +
                                      " successfully localized against Tarnel " +
                                      Text(world.db.map->GetId()) + " with relative offset: "));
  EXPECT_FALSE(capture.Contains(6, "Multi mapping failed."));
  ASSERT_EQ(world.constraints.size(), 1u);
  const auto& pair_constraints = world.constraints.begin()->second;
  // The key puts the smaller id first, so the helper gives the same pair whichever way round the
  // ids are passed.
  EXPECT_EQ(world.constraints.begin()->first,
            MakeTarnelIdPair(world.db.map->GetId(), world.query.map->GetId()));
  EXPECT_FALSE(pair_constraints.keypoint_constraints.empty());
  for (const KeypointConstraint& constraint : pair_constraints.keypoint_constraints) {
    // Constraints run from the active map to a landmark of the older map, whatever the order of
    // the ids in the pair key.
    EXPECT_EQ(constraint.source_tarnel_id, world.query.map->GetId());
    EXPECT_EQ(constraint.target_tarnel_id, world.db.map->GetId());
    EXPECT_TRUE(world.db.map->HasPointLandmark(constraint.target_landmark_id));
  }

  // active_T_db is the query map's frame against the world (the database map is in the world
  // frame).
  ASSERT_EQ(world.ActiveEdges().size(), 1u);
  const Transformation& edge = world.ActiveEdges().at(world.db.map->GetId());
  double p_error = 0.0, theta_error = 0.0;
  geometry_toolbox::ErrorBetweenTwoTransformation(edge, QueryFrameTruth(), &p_error,
                                                  &theta_error);
  // The tolerances are 0.2 degrees and 2 cm, far looser than the checks on copied or composed
  // poses, since this edge is estimated from matches.
  EXPECT_LT(theta_error, 0.2 * kPi / 180.0);
  EXPECT_LT(p_error, 0.02);
  // The older map must hold the inverse edge, so that the graph can be walked from either end.
  EXPECT_TRUE(world.graph.at(world.db.map->GetId())
                  .neighbors.at(world.query.map->GetId())
                  .T()
                  .isApprox(edge.Inverse().T(), 1e-12));
  ExpectSameMap(*world.db.map, db_before);
  ExpectSameMap(*world.query.map, query_before);
}

TEST(MapMergeTest, NothingLocalizedLeavesTheGraphUntouched) {
  MergeWorld world;
  // With no results, in this attempt or an earlier one, the filter has nothing to work on and the
  // older map is skipped.
  world.localizer->answer_nothing = true;
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(world.Merge());
  EXPECT_TRUE(capture.Contains(5, "Tarnel " + Text(world.query.map->GetId()) +
                                      " could not be localized against: " +
                                      Text(world.db.map->GetId()) +
                                      " due to inconsistent or not enough matches.\n"));
  EXPECT_TRUE(capture.Contains(
      5, " Active Tarnel does not have loop-closure constraints with previous Tarnels.\n"));
  EXPECT_TRUE(world.ActiveEdges().empty());
  EXPECT_TRUE(world.graph.at(world.db.map->GetId()).neighbors.empty());
  // MapMerge returns before it copies anything into the caller's constraint store.
  EXPECT_TRUE(world.constraints.empty());
}


TEST(MapMergeTest, ConstraintsToPoorlyObservedLandmarksRefuseTheMerge) {
  MergeWorld world;
  // Every database landmark keeps at most 5 observations: none is usable for the alignment.
  std::vector<map_structure::DPtr<map_structure::PointLandmark>> landmarks;
  // The handles are collected first, so that the removals below do not run while the map's own
  // landmark container is being iterated.
  for (const auto& landmark : world.db.map->point_landmarks()) landmarks.push_back(landmark);
  for (const auto& landmark : landmarks) {
    // Removes from the back until 5 are left: a landmark with 8 observations loses 3, one with 4
    // keeps them all.
    while (landmark->incoming_visual_constraints.size() > 5) {
      world.db.map->RemoveVisualConstraint(landmark->incoming_visual_constraints.back(), landmark);
    }
  }
  // The world's localizer was loaded before the observations were removed, so a new one is filled
  // from the reduced map and put in its place for the merge.
  world.localizer = std::make_shared<WorldLocalizer>();
  UpdateLocalizer(*world.db.map, world.localizer.get());
  world.localizers[world.db.map->GetId()] = world.localizer;
  android_stand_in::ScopedLogCapture capture;
  EXPECT_FALSE(world.Merge());
  // Stored constraints show that the map was localised and that the refusal came later, from the
  // optimisation.
  EXPECT_FALSE(world.constraints.empty());
  EXPECT_TRUE(capture.Contains(6, " Multi mapping failed.\n"));
  EXPECT_TRUE(capture.Contains(6, " The merging optimization problem is not solved.\n"));
  EXPECT_TRUE(world.ActiveEdges().empty());
  EXPECT_TRUE(world.graph.at(world.db.map->GetId()).neighbors.empty());
}

TEST(MapMergeTest, EarlierResultsAreEvaluatedAgain) {
  MergeWorld world;
  ASSERT_TRUE(world.Merge());
  // The number of pooled results after the first merge, for comparison after the second.
  const size_t num_results = world.query_results.at(world.db.map->GetId()).size();
  // Unlink the active map again, as the multi-map manager does before each attempt.
  world.graph.at(world.db.map->GetId()).neighbors.clear();
  // Both ends have to be cleared. An edge left at the active map would fail FindSubgraph's check,
  // and one left at the older map would lead the walk back to the active map.
  world.graph.at(world.query.map->GetId()).neighbors.clear();
  world.localizer->answer_nothing = true;
  EXPECT_TRUE(world.Merge());
  // Nothing was added in the second attempt, so its success rests on the pooled results of the
  // first.
  EXPECT_EQ(world.query_results.at(world.db.map->GetId()).size(), num_results);
  EXPECT_EQ(world.ActiveEdges().size(), 1u);
}

TEST(MapMergeDeathTest, BrokenPreconditionsAreFatal) {
  MergeWorld world;
  // The null pointer is caught before any input is read, so the empty tables and the null file
  // provider do not matter here.
  EXPECT_DEATH(MapMerge(world.config, world.wls_options, world.landmark_config,
                        world.query.map->GetId(), 1, KeyframesOf(world.query), {}, nullptr,
                        world.localizers, &world.query_results, nullptr, &world.graph),
               "'constraints_ptr' Must be non NULL");
  EXPECT_DEATH(MapMerge(world.config, world.wls_options, world.landmark_config,
                        generic::UniqueId(), 1, KeyframesOf(world.query), {}, nullptr,
                        world.localizers, &world.query_results, &world.constraints, &world.graph),
               "Check failed: active_tarnel_id.IsValid\\(\\) ");
  // Indexing adds a third node without a localizer, so 1 + 1 no longer equals the graph's size.
  world.graph[generic::UniqueId(0x8999, 3)];
  EXPECT_DEATH(world.Merge(), "Check failed: loop_detectors.size\\(\\) \\+ 1u == tarnel_graph.size\\(\\)");
  QueryInformation information;
  // The database map has a localizer, so naming it as the query map would match it against itself.
  information.map_id = world.db.map->GetId();
  TransformationInformationList transformations;
  ConstraintStore constraints;
  EXPECT_DEATH(QueryTarnel(world.graph, information, world.config, world.localizers,
                           &world.query_results, &transformations, &constraints),
               "Check failed: loop_detectors.count\\(query_tarnel_id\\) == 0u");
}


// --- Averaging and the sub-graph -----------------------------------------------------------

TEST(ComputeAverageTransformationsTest, LinkedMapsAreAveragedTogetherUnlinkedOnesAlone) {
  // b and c are linked in the graph and form one group, while d has a node but no edges and must
  // be averaged alone.
  const generic::UniqueId b(0x8001, 1), c(0x8002, 2), d(0x8003, 3);
  const Transformation active_T_b = Pose(0.3, Eigen::Vector3d(1, 2, 0));
  const Transformation b_T_c = Pose(-0.5, Eigen::Vector3d(4, 0, 1));
  const Transformation active_T_d = Pose(1.2, Eigen::Vector3d(-3, 1, 0));
  map_structure::TarnelGraph graph;
  graph[b].neighbors[c] = b_T_c;
  graph[c].neighbors[b] = b_T_c.Inverse();
  graph[d];
  for (const bool consistent : {true, false}) {
    // The inconsistent case moves c's estimate by 5 m, beyond the 2 m threshold of the averaging.
    // Only one of the two samples can then be an inlier, and 1 < 0.9 * 2 triggers the error log.
    const Transformation active_T_c =
        consistent ? active_T_b * b_T_c : active_T_b * b_T_c * Pose(0, Eigen::Vector3d(5, 0, 0));
    TransformationInformationList records(3);
    records[0] = {b, active_T_b};
    // d stands between b and c on purpose. The first pass starts at b, skips d and takes c, so the
    // output order becomes b, c, d rather than the input order.
    records[1] = {d, active_T_d};
    records[2] = {c, active_T_c};
    TransformationInformationList averaged;
    android_stand_in::ScopedLogCapture capture;
    ComputeAverageTransformations(graph, records, &averaged);
    if (consistent) {
      ASSERT_EQ(averaged.size(), 3u);
      EXPECT_EQ(averaged[0].tarnel_id, b);
      EXPECT_EQ(averaged[1].tarnel_id, c);
      EXPECT_EQ(averaged[2].tarnel_id, d);
      EXPECT_TRUE(averaged[0].transformation.T().isApprox(active_T_b.T(), 1e-12));
      EXPECT_TRUE(averaged[1].transformation.T().isApprox(active_T_c.T(), 1e-12));
      // Exact equality, because a lone sample is passed through without any computation.
      EXPECT_EQ(averaged[2].transformation.T(), active_T_d.T());
      EXPECT_FALSE(capture.Contains(6, "not consistent"));
    } else {
      // One of b and c is dropped and d is untouched by their disagreement. Which of the two
      // survives is left open, since neither sample has more support than the other.
      ASSERT_EQ(averaged.size(), 2u);
      EXPECT_EQ(averaged[1].tarnel_id, d);
      EXPECT_TRUE(capture.Contains(6, " ll_T_tarnel samples to compute the transformation for "
                                      "the query map are not consistent.\n"));
      EXPECT_TRUE(capture.Contains(6, "\t inlier "));
      EXPECT_TRUE(capture.Contains(6, "\t outlier "));
    }
  }
}

TEST(FindSubgraphTest, ReachesEveryLinkedMapThroughTheGraph) {
  const generic::UniqueId active(0x8100, 1), b(0x8101, 2), c(0x8102, 3), e(0x8103, 4),
      f(0x8104, 5);
  const Transformation b_T_c = Pose(0.4, Eigen::Vector3d(1, 0, 0));
  const Transformation c_T_e = Pose(-0.2, Eigen::Vector3d(0, 3, 0));
  // The links form a chain b - c - e with the edges stored at both ends; the active map and f
  // stand alone.
  map_structure::TarnelGraph graph;
  graph[active];
  graph[f];
  graph[b].neighbors[c] = b_T_c;
  graph[c].neighbors[b] = b_T_c.Inverse();
  graph[c].neighbors[e] = c_T_e;
  graph[e].neighbors[c] = c_T_e.Inverse();
  const Transformation active_T_b = Pose(0.9, Eigen::Vector3d(2, 2, 0));
  TransformationInformationList averaged(1);
  averaged[0] = {b, active_T_b};
  map_structure::TransformationMap subgraph;
  // A stale entry for a map that cannot be reached. The size of 3 below shows that the output is
  // cleared first.
  subgraph[f] = Transformation();
  FindSubgraph(active, graph, averaged, &subgraph);
  ASSERT_EQ(subgraph.size(), 3u);
  EXPECT_EQ(subgraph.at(b).T(), active_T_b.T());
  EXPECT_TRUE(subgraph.at(c).T().isApprox((active_T_b * b_T_c).T(), 1e-12));
  // e is two links away from the averaged map b, so its pose is the product of b's pose and both
  // edges.
  EXPECT_TRUE(subgraph.at(e).T().isApprox((active_T_b * b_T_c * c_T_e).T(), 1e-12));

  // An edge at the active map breaks the precondition. It stays in place for the next check too,
  // whose message shows that the null output is tested first.
  graph[active].neighbors[b] = active_T_b;
  EXPECT_DEATH(FindSubgraph(active, graph, averaged, &subgraph),
               "Check failed: tarnel_node.neighbors.empty\\(\\) ");
  EXPECT_DEATH(FindSubgraph(active, graph, averaged, nullptr),
               "'transformations_to_active_tarnel' Must be non NULL");
}

TEST(MultiMapManagerConfigTest, CarriesTheMergeDefaults) {
  const visual_inertial_wls::MultiMapManagerConfig config(Options());
  EXPECT_EQ(config.threshold_position_meters, 2.0);
  // About 9.97 degrees, the same value that ComputeAverageTransformations uses as its angle
  // threshold.
  EXPECT_EQ(config.threshold_orientation_radians, 0.174);
  EXPECT_EQ(config.min_num_cross_tarnel_constraints, 9);
  EXPECT_FALSE(config.perform_full_multimap_optimization);
  EXPECT_FALSE(config.query_all_cameras);
  EXPECT_EQ(config.solver_options.options.max_num_iterations, 15);
  EXPECT_EQ(config.solver_options.options.trust_region_strategy_type,
            ceres::LEVENBERG_MARQUARDT);
  EXPECT_EQ(config.loop_detector_options.loop_detector_engine, Options().loop_detector_engine);
  // Choosing the dogleg strategy must leave the iteration limit of 15 as it is.
  const visual_inertial_wls::MultiMapManagerConfig dogleg(Options(), /*use_dogleg=*/true);
  EXPECT_EQ(dogleg.solver_options.options.trust_region_strategy_type, ceres::DOGLEG);
  EXPECT_EQ(dogleg.solver_options.options.max_num_iterations, 15);
}

}  // namespace
}  // namespace multi_map_merging
