/*
 * Exercises the verifiers on three kinds of input: random image pairs from Pair, 2D-3D scenes
 * wrapped by FromScene, and a small map built by RevisitWorld. Each has a known pose to compare
 * with. Besides accepted poses, the tests pin down which outputs a refused call leaves alone, when
 * tracking counts as corrupt, how matches are carried to a later image, and that repeated query
 * keypoints do not inflate the inlier count. Outputs are often preset to odd values so that a
 * write, or its absence, can be seen.
 */
#include "perception/loop_closure/loop_detector/include/loop_detector/geometry_verifier.h"

#include <cmath>
#include <limits>
#include <random>
#include <unordered_map>

#include "gtest/gtest.h"
#include "perception/loop_closure/localization/testing/relocalization_scene.h"
#include "perception/map_data/map_structure/map.h"
#include "testing/revisit_world.h"

namespace loop_detector {
namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;
using CameraData = map_transport::StructureBasedRelocalizationData::CameraData;
// Also serves as a bound: an angle error in radians below kDeg is below one degree.
constexpr double kDeg = M_PI / 180.0;

// The base values come from flags, so a test sets the fields its outcome depends on itself.
loop_closure::LoopDetectorOptionsVerification Options() {
  return loop_closure::MakeLoopDetectorInitOptions("lens_invariant_ocvfreak",
                                                   loop_closure::OptionsPreset::kFromFlags)
      .verification_options;
}

class GeometryVerifierTest : public ::testing::Test {
 protected:
  // Runs before the test body, so the seed is in place by the time a verifier is constructed
  // there.
  void SetUp() override {
    FLAGS_random_generator_use_random_seed = false;
    FLAGS_random_generator_seed = 77;
  }
};

// Two projected images whose first n columns match (map_T_query known), the rest random.
struct ImagePair {
  loop_closure::ProjectedImage map, query;
  std::vector<DirectMatch> matches;
};

ImagePair Pair(int num_inliers, int num_outliers, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> depth(3.0, 8.0), lateral(-0.6, 0.6);
  // The baseline (1, 0, 0.2) is about 1.02 long, deliberately usable as a contrast to the unit
  // length that image-to-image verification returns.
  const Pose map_T_query((Eigen::Matrix<double, 3, 4>() << Eigen::AngleAxisd(
                              5 * kDeg, Eigen::Vector3d::UnitY()).toRotationMatrix(),
                          Eigen::Vector3d(1, 0, 0.2)).finished());
  const Pose query_T_map = map_T_query.Inverse();
  const int n = num_inliers + num_outliers;
  ImagePair pair;
  pair.map.measurements_normalized.resize(2, n);
  pair.query.measurements_normalized.resize(2, n);
  for (int i = 0; i < n; ++i) {
    const double z = depth(rng);
    const Eigen::Vector3d X(lateral(rng) * z, lateral(rng) * z, z);
    pair.map.measurements_normalized.col(i) = X.hnormalized();
    // The explicit Vector2d on both sides gives the conditional operator one common type; the
    // projection would otherwise be an Eigen expression.
    pair.query.measurements_normalized.col(i) =
        i < num_inliers ? Eigen::Vector2d((query_T_map * X).hnormalized())
                        : Eigen::Vector2d(lateral(rng), lateral(rng));
    // Keypoint index and column are the same number in both images here, so these pairs cannot
    // reveal a mix-up between them.
    pair.matches.push_back({i, i, i, i});
  }
  return pair;
}

TEST_F(GeometryVerifierTest, ImageToImageNeedsEnoughMatchesAndInliers) {
  auto options = Options();
  options.min_verify_direct_matches_num = 20;
  options.min_geom_inlier_ratio = 0.1;
  options.compute_relative_pose_covariance = false;
  StructureLessGeometryVerifier verifier;
  Eigen::Vector3d p = Eigen::Vector3d::Constant(9);
  Eigen::Vector4d q = Eigen::Vector4d::Constant(9);
  Eigen::Matrix<double, 5, 5> covariance = Eigen::Matrix<double, 5, 5>::Constant(9);
  // The 42 and the nines are markers that a refused call must leave in place.
  std::vector<int> inliers = {42};

  // All 19 matches are true, so only their number, one below the minimum, can be the reason for
  // the refusal.
  ImagePair few = Pair(19, 0, 1);
  EXPECT_FALSE(verifier.Verify(options, few.matches, few.query, few.map, &p, &q, &covariance,
                               &inliers));
  EXPECT_EQ(p, Eigen::Vector3d::Constant(9));
  EXPECT_EQ(q, Eigen::Vector4d::Constant(9));
  EXPECT_EQ(covariance, (Eigen::Matrix<double, 5, 5>::Constant(9)));
  EXPECT_EQ(inliers, std::vector<int>{42});

  // Enough matches, but only 15 agree with one pose.
  ImagePair weak = Pair(15, 25, 2);
  EXPECT_FALSE(verifier.Verify(options, weak.matches, weak.query, weak.map, &p, &q, &covariance,
                               &inliers));
  // Random matches may fit the pose by chance, so the count is only bounded, not expected to be
  // exactly 15.
  EXPECT_LT(inliers.size(), 20u);

  ImagePair good = Pair(40, 5, 3);
  ASSERT_TRUE(verifier.Verify(options, good.matches, good.query, good.map, &p, &q, &covariance,
                              &inliers));
  EXPECT_GE(inliers.size(), 20u);
  // The true baseline is longer than 1, so this shows that the result is a direction without
  // scale.
  EXPECT_NEAR(p.norm(), 1.0, 1e-9);
}

// Covers the marker -1, which keeps everything; a limit that is itself in the list, 5, which is
// removed too; one that is not, 6, which cuts before the 9; and 0, which empties the list.
TEST(RemoveReusedInliersTest, Table) {
  struct Case {
    int first;
    std::vector<int> in, out;
  };
  for (const Case& c : std::vector<Case>{{-1, {1, 4, 5, 9}, {1, 4, 5, 9}},
                                          {5, {1, 4, 5, 9}, {1, 4}},
                                          {6, {1, 4, 5, 9}, {1, 4, 5}},
                                          {0, {1, 4}, {}}}) {
    std::vector<int> inliers = c.in;
    RemoveReusedInliers(c.first, &inliers);
    EXPECT_EQ(inliers, c.out) << c.first;
  }
}

CameraData FromScene(const localization::testing_scene::Scene& scene) {
  CameraData data;
  data.feature_ids = scene.feature_ids;
  data.undistorted_measurements = scene.image_points;
  data.G_p_landmarks = scene.G_points;
  // Real flags are 0 or 1, so a remaining 7 proves that the flags were not written.
  data.inlier.assign(scene.feature_ids.size(), 7);
  return data;
}

// A prior whose gravity is 20 degrees off the truth: the pose (by P3P) has many inliers but fails
// the gravity check. Only map tracking calls that corrupted.
TEST_F(GeometryVerifierTest, RejectedPoseIsCorruptOnlyInMapTracking) {
  auto options = Options();
  // With upright estimation off, the tilted gravity of the prior does not shape the pose. The
  // solver can still find the true one, which is then refused by the check.
  options.ransac_structure_matching.use_upright_pose_estimation = false;
  // 60 true matches and 10 outliers make the 70 entries expected in the flag vectors below.
  const localization::testing_scene::Scene scene = localization::testing_scene::MakeScene(60, 10, 4);
  const Pose I_T_C = scene.C_T_I.Inverse();
  // Multiplying on the right tilts the body about its own X axis. The position is shifted by 0.1
  // as well.
  const Pose tilted = Pose((Eigen::Matrix<double, 3, 4>() << scene.G_T_I.R() *
                                localization::testing_scene::Rot(Eigen::Vector3d::UnitX(), 20.0),
                            scene.G_T_I.translation() + Eigen::Vector3d(0.1, 0, 0)).finished());
  // kIntrospection is left out because it requires debug information, and null is passed here.
  for (LocalizationMode mode : {kMapTracking, kLocalizationWithPrior, kLocalizationFullMap}) {
    SCOPED_TRACE(mode);
    GeometryVerifier verifier;
    CameraData data = FromScene(scene);
    std::vector<int> inliers;
    // Starts as true so that a false afterwards shows the call has reset it.
    bool corrupt = true;
    EXPECT_FALSE(verifier.VerifyStructureMatches(options, mode, false, -1, I_T_C, tilted, &data,
                                                 &inliers, &corrupt, nullptr));
    // At least 60 of 70 is a ratio of 0.857 or more, so the refusal does not come from weak
    // support.
    EXPECT_GE(data.num_inliers, 60);
    EXPECT_EQ(corrupt, mode == kMapTracking);
    // The verifier writes a status only for corrupt tracking; 0 is what a new CameraData holds.
    EXPECT_EQ(data.status, mode == kMapTracking ? 2 : 0);
    if (mode == kMapTracking) {
      EXPECT_EQ(data.inlier, std::vector<uint8_t>(70, 7));  // flags untouched
    } else {
      EXPECT_NE(data.inlier, std::vector<uint8_t>(70, 7));
    }
  }
  // With the true prior the pose is accepted; reused matches (from index 65) leave the inliers.
  GeometryVerifier verifier;
  CameraData data = FromScene(scene);
  std::vector<int> inliers;
  bool corrupt = true;
  // Matches from 65 onwards are declared as reused, so an accepted pose must come back without
  // those positions in the inlier list.
  ASSERT_TRUE(verifier.VerifyStructureMatches(options, kMapTracking, true, 65, I_T_C,
                                              scene.G_T_I, &data, &inliers, &corrupt, nullptr));
  EXPECT_FALSE(corrupt);
  for (int i : inliers) EXPECT_LT(i, 65);
  double p_error, theta_error;
  geometry_toolbox::ErrorBetweenTwoTransformation(scene.G_T_I, data.G_T_I_ransac, &p_error,
                                                  &theta_error);
  EXPECT_LT(p_error, 0.05);
  EXPECT_LT(theta_error, kDeg);
  // No matches at all: false, nothing else.
  CameraData empty;
  // Passing null for the debug information is allowed in this mode.
  EXPECT_FALSE(verifier.VerifyStructureMatches(options, kLocalizationFullMap, false, -1, I_T_C,
                                               Pose(), &empty, &inliers, &corrupt, nullptr));
}

// Stores three matches under one map id, then asks for them from a later image in which the
// features have moved.
TEST_F(GeometryVerifierTest, PreviousMatches) {
  GeometryVerifier verifier;
  EXPECT_FALSE(verifier.HasPreviousMatches());
  const generic::UniqueId map_id(1, 2);
  map_transport::StructureMatches matches(3);
  for (int i = 0; i < 3; ++i) {
    matches[i].keypoint_index = 100 + i;
    matches[i].landmark_index = 10 + i;
    // A different value for each match, so that the check below can tell which stored match was
    // returned.
    matches[i].keyframe_indices = {i};
  }
  verifier.AddToPreviousMatches(map_id, {5, 6, 7}, matches, {0, 1, 2});
  EXPECT_TRUE(verifier.HasPreviousMatches());

  // The next image: feature 6 moved to column 0 (source keypoint 30), feature 5 to column 2
  // (source keypoint 50), an untracked keypoint (-1) at column 1, feature 7 absent.
  const std::vector<int32_t> feature_ids = {6, -1, 5};
  const std::vector<int32_t> keyframe_feature_indices = {30, 40, 50};
  map_transport::StructureMatches current(1);
  current[0].keypoint_index = 30;
  current[0].landmark_index = 11;  // feature 6's pair is already there
  map_transport::StructureMatches previous;
  // Feature 6 is found but dropped as a duplicate, -1 is skipped and feature 5 remains, which
  // gives 1.
  EXPECT_EQ(verifier.GetPreviousMatches(feature_ids, keyframe_feature_indices, map_id, current,
                                        &previous),
            1);
  ASSERT_EQ(previous.size(), 1u);
  // The keypoint is that of the new image, 50, not the stored 100, while landmark 10 is taken over
  // from the stored match.
  EXPECT_EQ(previous[0].keypoint_index, 50);
  EXPECT_EQ(previous[0].landmark_index, 10);
  EXPECT_EQ(previous[0].keyframe_indices, std::vector<int32_t>{0});
  EXPECT_EQ(previous[0].neighbor_rank, -1);
  EXPECT_EQ(previous[0].distance, std::numeric_limits<float>::infinity());

  // Another map knows nothing.
  previous.clear();
  // The call returns the size of the list it appends to, so without the clear the entry from
  // before would make this 1.
  EXPECT_EQ(verifier.GetPreviousMatches(feature_ids, keyframe_feature_indices,
                                        generic::UniqueId(3, 4), current, &previous),
            0);
  // Both lists have two entries, so the length check passes and the repeated id 5 is what ends the
  // process. Death tests run in a child process, so the verifier here is unaffected.
  EXPECT_DEATH(verifier.GetPreviousMatches({5, 5}, {1, 2}, map_id, current, &previous),
               "Feature id has already been inserted\\?");
  EXPECT_DEATH(verifier.VerifyTemporalSequence(), "Not implemented yet!");
}

// Structure-based loop-closure verification on the revisit world's map: the candidate's landmarks
// give a metric map_T_query.
TEST_F(GeometryVerifierTest, StructureBasedVerifierGivesMetricPose) {
  testing::RevisitWorld world({});
  const std::vector<testing::RevisitFrame> frames = world.Session(0, 0, 1);
  const std::shared_ptr<map_structure::Map> map = world.BuildMap(frames);
  // The map's own keyframe images (keypoint indices are the map's).
  const auto project = [&](const testing::RevisitFrame& frame) {
    // The columns of the projected image and its landmark ids run in parallel, which lets the test
    // pair two images by landmark.
    loop_closure::ProjectedImage image;
    loop_closure::FeatureProjection::ProjectKeyframe(
        world.ProjectionFunction(), *map->GetKeyframe(frame.image.keyframe_id),
        frame.image.keyframe_id, 0, /*skip_bad_landmarks=*/false, &image);
    return image;
  };
  const testing::RevisitFrame& candidate_frame = frames[10];
  const testing::RevisitFrame& query_frame = frames[11];
  const loop_closure::ProjectedImage candidate = project(candidate_frame);
  const loop_closure::ProjectedImage query = project(query_frame);
  // Maps each landmark id to its query column, so matches come from the map's own knowledge
  // instead of descriptors and are correct by construction.
  std::unordered_map<generic::UniqueId, int, generic::UniqueIdHash> query_column;
  for (size_t c = 0; c < query.landmarks.size(); ++c) {
    query_column[query.landmarks[c]] = static_cast<int>(c);
  }
  std::vector<DirectMatch> matches;
  for (size_t c = 0; c < candidate.landmarks.size(); ++c) {
    auto it = query_column.find(candidate.landmarks[c]);
    // A keypoint without a landmark has an invalid id. The query may have put that id into the
    // table too, so without the validity test two unrelated keypoints could be paired.
    if (!candidate.landmarks[c].IsValid() || it == query_column.end()) continue;
    // The order is candidate keypoint, query keypoint, candidate column, query column. Landmarks
    // are fetched with the first value and image points with the last.
    matches.push_back({candidate.keyframe_feature_indices[c],
                       query.keyframe_feature_indices[it->second], static_cast<int>(c),
                       it->second});
  }
  ASSERT_GT(matches.size(), 30u);
  auto options = Options();
  PTwoPPlusGravityGeometryVerifier verifier(map.get());
  Eigen::Vector3d p;
  Eigen::Vector4d q;
  Eigen::Matrix<double, 5, 5> covariance;
  std::vector<int> inliers;
  ASSERT_TRUE(verifier.Verify(options, matches, query, candidate, &p, &q, &covariance,
                              &inliers));
  // Going from the query camera to the world and back into the candidate camera gives map_T_query,
  // the quantity Verify returns.
  const Pose truth = candidate_frame.G_T_C.Inverse() * query_frame.G_T_C;
  double p_error, theta_error;
  geometry_toolbox::ErrorBetweenTwoTransformation(truth, Pose(q, p), &p_error, &theta_error);
  // The translation is compared in full, length included, because the landmarks supply the scale;
  // the image-to-image test can only check for length 1.
  EXPECT_LT(p_error, 0.05);
  EXPECT_LT(theta_error, kDeg);
  EXPECT_EQ(covariance, (Eigen::Matrix<double, 5, 5>::Identity()));

  // Repeated texture: many candidate keypoints whose nearest query keypoint is one and the same.
  // A camera far away sees all their landmarks along that ray, but that is one inlier, not many.
  for (const size_t num_matches : {8u, 40u}) {
    SCOPED_TRACE(num_matches);
    std::vector<DirectMatch> one_ray(matches.begin(), matches.begin() + num_matches);
    // Only the query side is overwritten. The map side still names different landmarks, so the
    // matches look numerous until they are counted per query keypoint.
    for (DirectMatch& match : one_ray) {
      match.query_column = matches[0].query_column;
      match.query_keypoint_index = matches[0].query_keypoint_index;
    }
    EXPECT_FALSE(verifier.Verify(options, one_ray, query, candidate, &p, &q, &covariance,
                                 &inliers));
    // Zero or one are both fine: RANSAC may find no pose, or find one whose inliers collapse to
    // the single query keypoint.
    EXPECT_LE(inliers.size(), 1u);
  }
  // The true matches with such repeats mixed in: each query keypoint counts once.
  std::vector<DirectMatch> repeated = matches;
  // Adds 29 matches that tie the landmarks of matches 1 to 29 to the query keypoint of match 0.
  // The correct matches stay in the list.
  for (size_t i = 1; i < 30; ++i) {
    DirectMatch repeat = matches[i];
    repeat.query_column = matches[0].query_column;
    repeat.query_keypoint_index = matches[0].query_keypoint_index;
    repeated.push_back(repeat);
  }
  ASSERT_TRUE(verifier.Verify(options, repeated, query, candidate, &p, &q, &covariance,
                              &inliers));
  std::unordered_map<int, int> uses;
  // Inliers index the list passed to Verify, here `repeated`, so the query column is looked up
  // there.
  for (const int i : inliers) ++uses[repeated[i].query_column];
  for (const auto& entry : uses) EXPECT_EQ(entry.second, 1) << entry.first;
  // Integer arithmetic: with 50 true matches at least 40 must survive, so removing repeats may not
  // cost many good inliers.
  EXPECT_GE(inliers.size(), matches.size() * 8 / 10);
  geometry_toolbox::ErrorBetweenTwoTransformation(truth, Pose(q, p), &p_error, &theta_error);
  EXPECT_LT(p_error, 0.05);

  // Without valid landmarks nothing is kept.
  for (const auto& entry : map->keyframes()) {
    const map_structure::VisualConstraints& constraints = entry.second->GetVisualConstraints(0);
    for (const auto& landmark : constraints.point_landmarks()) {
      if (landmark.IsResident()) landmark->is_valid = false;
    }
  }
  // All matches are filtered out, so the call stops at the minimum before RANSAC runs.
  EXPECT_FALSE(verifier.Verify(options, matches, query, candidate, &p, &q,
                               &covariance, &inliers));
  EXPECT_DEATH(PTwoPPlusGravityGeometryVerifier(nullptr), "'map' Must be non NULL");
}

}  // namespace
}  // namespace loop_detector
