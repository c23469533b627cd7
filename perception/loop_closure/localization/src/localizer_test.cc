/*
 * Exercises the localizer on small synthetic maps where the right match is known in advance. The
 * fixture builds a fresh localizer, Add puts a keyframe with its landmarks into the map, and
 * MakeQuery builds the image to look up. Positions decide which landmarks project near a keypoint,
 * while descriptors decide which of those match. The tests cover tracking limits, the query paths,
 * back end selection, accessors, and locking under concurrent use.
 */
#include "perception/loop_closure/localization/include/localization/localizer.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "testing/latch.h"

namespace localization {
namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;
using testing_util::Id;
using testing_util::Literal;
using ::testing::Latch;

constexpr int kDims = 16;

// Descriptors differ only in their first two entries; distinct landmarks use far-apart values.
Eigen::VectorXf Descriptor(float a, float b) {
  // The distances the tests rely on are squared: from the zero descriptor, (2, 2) is at 4 + 4 = 8
  // and (4, 4) at 32, which are exactly the two tracking thresholds.
  Eigen::VectorXf d = Eigen::VectorXf::Zero(kDims);
  d(0) = a;
  d(1) = b;
  return d;
}

// The position is in the global frame, not relative to the keyframe that lists it.
struct Lm {
  uint64_t id;
  Eigen::Vector3d position;
  Eigen::VectorXf descriptor;
};

// Keyframes get their index in the order they are added, so the first one added after a Reset has
// index 0.
struct Kf {
  uint64_t id;
  Pose G_T_C;
  std::vector<Lm> landmarks;
};

struct Kp {
  Eigen::Vector2d measurement;
  Eigen::VectorXf descriptor;
};

// Source keypoint index of column i is 10 + i.
loop_closure::ProjectedImage MakeQuery(const std::vector<Kp>& keypoints, double fov = 1.0) {
  loop_closure::ProjectedImage image;
  // Differs from the ids of the map keyframes in these tests, so the query is not mistaken for one
  // of them.
  image.keyframe_id = Id(500);
  // Also sets the tracking radius: 0.03 for the default field of view and 0.3 for a value of 10.
  image.horizontal_fov_normalized = Eigen::Vector2d(-fov, fov);
  image.vertical_fov_normalized = Eigen::Vector2d(-fov, fov);
  const int n = static_cast<int>(keypoints.size());
  image.projected_descriptors.resize(kDims, n);
  image.measurements_normalized.resize(2, n);
  image.gravity_rectified_orientations = Eigen::VectorXf::Zero(n);
  // Inverse of keyframe_feature_indices: entries 0 to 9 stay -1, meaning no column, and entry 10 +
  // i holds i. The offset of 10 exposes code that confuses a column with a source keypoint index.
  image.projected_image_indices.assign(10 + n, -1);
  for (int i = 0; i < n; ++i) {
    image.projected_descriptors.col(i) = keypoints[i].descriptor;
    image.measurements_normalized.col(i) = keypoints[i].measurement;
    image.keyframe_feature_indices.push_back(10 + i);
    image.projected_image_indices[10 + i] = i;
  }
  return image;
}

class LocalizerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(loop_closure::kNoFilter); }

  // Replaces options, provider and localizer, so the map is empty afterwards. Tests call it again
  // to change the filter or to start a new case.
  void Reset(loop_closure::VoteFilterType filter) {
    options_ = std::make_unique<loop_closure::LoopDetectorInitOptions>(
        testing_util::BackendOptions("kd_tree", kDims, 100.0, 1, 0.0));
    const auto& m = options_->matching_engine_options;
    options_->matching_engine_options = loop_closure::LoopDetectorOptionsMatchingEngine(
        kDims, m.num_closest_words_for_nn_search(), 0.0, m.knn_max_radius(), 1, filter, -1.0,
        false, m.inverted_file_block_storage_size());
    records_ = testing_util::RandomRecords(kDims, 4, 3);
    provider_ = testing_util::MakeProvider(*options_, records_);
    localizer_ = Localizer::Create(*options_);
    ASSERT_TRUE(localizer_->Init(provider_.get()));
  }

  // Leaves the camera index at its default, which AccessorsAndClear expects to be 0. Feature index
  // i equals the landmark's position in the list, so observations can be checked against it.
  void Add(const Kf& kf) {
    loop_closure::ProjectedImage image;
    image.keyframe_id = Id(kf.id);
    const int n = static_cast<int>(kf.landmarks.size());
    image.projected_descriptors.resize(kDims, n);
    image.gravity_rectified_orientations = Eigen::VectorXf::Zero(n);
    // Zero measurements will do here, because tracking projects the 3D positions and does not read
    // where the map image saw them.
    image.measurements_normalized = Eigen::Matrix2Xd::Zero(2, n);
    LandmarkPositions positions;
    for (int i = 0; i < n; ++i) {
      image.projected_descriptors.col(i) = kf.landmarks[i].descriptor;
      image.landmarks.push_back(Id(kf.landmarks[i].id));
      image.keyframe_feature_indices.push_back(i);
      positions.emplace_back(Id(kf.landmarks[i].id), kf.landmarks[i].position);
    }
    localizer_->AddProjectedImageWithLandmarks(image, kf.G_T_C, positions);
  }

  // Members are destroyed in reverse order, so the localizer goes before the provider, records and
  // options it was set up with.
  std::unique_ptr<loop_closure::LoopDetectorInitOptions> options_;
  testing_util::Records records_;
  std::unique_ptr<loop_closure::LoopClosureFileProvider> provider_;
  std::shared_ptr<Localizer> localizer_;
};

// The quaternion has its scalar last, so this is a pure shift along x without rotation.
Pose At(double x) { return Pose(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(x, 0, 0)); }

// A landmark seen at normalised (u, v) and depth z from the identity pose.
Eigen::Vector3d Seen(double u, double v, double z = 2.0) { return {u * z, v * z, z}; }

// Tracks from the identity pose and compares visible landmarks and matches in order. The keyframes
// sit at x = 0, 0.1 and 0.2, well within reach, and their order of visit decides who wins.
TEST_F(LocalizerTest, MapTrackingTable) {
  struct Match {
    int32_t keypoint_index;
    uint64_t landmark;
    int32_t keyframe_index;
  };
  struct Case {
    std::string name;
    std::vector<Kf> keyframes;
    std::vector<Kp> keypoints;
    std::vector<uint64_t> visible;  // empty: check the count only
    size_t num_visible;
    std::vector<Match> matches;
  };
  const Eigen::VectorXf zero = Descriptor(0, 0);
  // The landmarks are 0.01 apart and all inside the image, so the budget is the sole reason for
  // leaving any out. Their descriptors are at squared distance 10000 from the query's, so none can
  // match.
  std::vector<Lm> many_a, many_b, many_c;
  for (int i = 0; i < 150; ++i) many_a.push_back({1000 + i, Seen(-0.9 + 0.01 * i, -0.5), Descriptor(100, 0)});
  for (int i = 0; i < 100; ++i) many_b.push_back({2000 + i, Seen(-0.9 + 0.01 * i, 0.0), Descriptor(100, 0)});
  for (int i = 0; i < 10; ++i) many_c.push_back({3000 + i, Seen(-0.9 + 0.01 * i, 0.5), Descriptor(100, 0)});
  // All 150 of the first keyframe and 51 of the second: 150 + 51 = 201.
  std::vector<uint64_t> first_201;
  for (int i = 0; i < 150; ++i) first_201.push_back(1000 + i);
  for (int i = 0; i < 51; ++i) first_201.push_back(2000 + i);
  // In the border case the keypoint at 0.995 is near landmark 1 and similar to it, but that
  // landmark projects to exactly 1.0 and is never compared. In the two settling cases the second
  // landmark is closer in descriptor. It wins with 4 + 3 = 7 against an unsettled 8, but loses
  // with 1 against 4 + 3.24 = 7.24, which had already settled.
  const std::vector<Case> cases = {
      {"landmark of two keyframes projected once, first keyframe's index",
       {{1, At(0.0), {{7, Seen(0.1, 0.1), Descriptor(2, 0)}}},
        {2, At(0.1), {{7, Seen(0.1, 0.1), Descriptor(2, 0)}, {8, Seen(0.5, 0.5), Descriptor(50, 0)}}}},
       {{{0.1, 0.1}, zero}},
       {7, 8}, 2, {{10, 7, 0}}},
      {"u = x_hi and v = y_hi out, x_lo and y_lo in",
       {{1, At(0.0),
         {{1, Seen(1.0, 0.0), Descriptor(10, 0)}, {2, Seen(-1.0, 0.0), Descriptor(20, 0)},
          {3, Seen(0.0, 1.0), Descriptor(30, 0)}, {4, Seen(0.0, -1.0), Descriptor(40, 0)}}}},
       {{{-1.0, 0.0}, Descriptor(20, 1)}, {{0.0, -1.0}, Descriptor(40, 1)},
        {{0.995, 0.0}, Descriptor(10, 1)}},
       {2, 4}, 2, {{10, 2, 0}, {11, 4, 0}}},
      {"8.0 is stored but does not settle",
       {{1, At(0.0), {{1, Seen(0.0, 0.0), Descriptor(2, 2)}}},
        {2, At(0.1), {{2, Seen(0.002, 0.0), Descriptor(2, std::sqrt(3.0f))}}}},
       {{{0.0, 0.0}, zero}},
       {1, 2}, 2, {{10, 2, 1}}},
      {"below 8.0 settles",
       {{1, At(0.0), {{1, Seen(0.0, 0.0), Descriptor(2, 1.8f)}}},
        {2, At(0.1), {{2, Seen(0.002, 0.0), Descriptor(1, 0)}}}},
       {{{0.0, 0.0}, zero}},
       {1, 2}, 2, {{10, 1, 0}}},
      {"32.0 is never a match",
       {{1, At(0.0), {{1, Seen(0.0, 0.0), Descriptor(4, 4)}}}},
       {{{0.0, 0.0}, zero}},
       {1}, 1, {}},
      {"201 landmarks from the first keyframes; later ones add none",
       {{1, At(0.0), many_a}, {2, At(0.1), many_b}, {3, At(0.2), many_c}},
       {{{0.0, 0.0}, zero}},
       first_201, 201, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh map, landmarks and keyframe indices of the previous case would carry over.
    Reset(loop_closure::kNoFilter);
    for (const Kf& kf : c.keyframes) Add(kf);
    int32_t num_visible = -1;
    std::vector<int32_t> visible;
    map_transport::StructureMatches matches;
    const bool tracked =
        localizer_->TrackMap(MakeQuery(c.keypoints), Pose(), &num_visible, &visible, &matches);
    // The output starts empty, so the return value has to agree with it.
    EXPECT_EQ(tracked, !matches.empty());
    EXPECT_EQ(num_visible, static_cast<int32_t>(c.num_visible));
    std::vector<uint64_t> visible_ids;
    // Landmark indices are internal to the back end, so they are turned back into the numbers used
    // in the table.
    for (int32_t l : visible) visible_ids.push_back(localizer_->GetLandmarkId(l).word(1));
    EXPECT_EQ(visible_ids, c.visible);
    // Stops here on a mismatch, because the loop below indexes both lists.
    ASSERT_EQ(matches.size(), c.matches.size());
    for (size_t i = 0; i < matches.size(); ++i) {
      EXPECT_EQ(matches[i].keypoint_index, c.matches[i].keypoint_index);
      EXPECT_EQ(localizer_->GetLandmarkId(matches[i].landmark_index), Id(c.matches[i].landmark));
      EXPECT_EQ(matches[i].keyframe_indices, std::vector<int32_t>{c.matches[i].keyframe_index});
      EXPECT_EQ(matches[i].neighbor_rank, 1);
    }
  }
}

TEST_F(LocalizerTest, QueryPaths) {
  // Three landmarks seen from a keyframe at x = 1; the query's keypoints carry their descriptors.
  const Pose prior = At(1.0);
  Kf kf{1, prior, {}};
  std::vector<Kp> keypoints;
  for (int i = 0; i < 3; ++i) {
    // The prior moves the landmark from camera to global coordinates, so that it projects back to
    // u = 0.1 * i from that pose. Its own keypoint is at squared distance 0.25, while a
    // neighbouring one is at 100.25, so the pairing is unambiguous.
    kf.landmarks.push_back({10u + i, prior * Seen(0.1 * i, 0.0), Descriptor(10.0f * i, 0)});
    keypoints.push_back({{0.1 * i, 0.0}, Descriptor(10.0f * i, 0.5f)});
  }
  Add(kf);
  const loop_closure::ProjectedImage query = MakeQuery(keypoints);

  const QueryResult full = localizer_->Query(query, QueryOptions());
  ASSERT_EQ(full.matches.size(), 1u);
  EXPECT_EQ(full.matches[0].structure_matches.size(), 3u);
  EXPECT_EQ(full.matches[0].query_keyframe_camera_id.keyframe_id, query.keyframe_id);
  // Neither this count nor the number of matched keyframes is set on the full path, so both keep
  // their defaults.
  EXPECT_EQ(full.matches[0].num_non_augmented_matches, -1);
  EXPECT_EQ(full.num_matched_keyframes, 0);

  // Identity prior: the full query whatever max_distance says.
  QueryOptions identity;
  identity.max_distance = 1e-9;
  const QueryResult same = localizer_->Query(query, identity);
  ASSERT_EQ(same.matches.size(), 1u);
  EXPECT_EQ(same.matches[0].structure_matches.size(), 3u);

  // A prior far from every keyframe: nothing nearby, no matches.
  QueryOptions far;
  // The keyframe is at x = 1, so it is 49 away against a limit of 3.
  far.G_T_C = At(50.0);
  far.max_distance = 3.0;
  const QueryResult none = localizer_->Query(query, far);
  // No group at all, unlike a search that had keyframes but found no match.
  EXPECT_TRUE(none.matches.empty());
  EXPECT_EQ(none.num_matched_keyframes, 0);

  QueryOptions near;
  // Only 0.2 from the keyframe, so it is selected, and the local search finds the same three
  // matches.
  near.G_T_C = At(1.2);
  near.max_distance = 3.0;
  const QueryResult local = localizer_->Query(query, near);
  EXPECT_EQ(local.num_matched_keyframes, 1);
  ASSERT_EQ(local.matches.size(), 1u);
  EXPECT_EQ(local.matches[0].structure_matches.size(), 3u);

  // Map tracking inside the query: the whole-database matches, unfiltered, as one component.
  QueryOptions track;
  // The prior equals the keyframe's pose, so all three landmarks project exactly onto their
  // keypoints.
  track.G_T_C = prior;
  track.track_map = true;
  const QueryResult tracked = localizer_->Query(query, track);
  const QueryDebugInformation& debug = tracked.debug_information;
  EXPECT_EQ(debug.query_keyframe_id, query.keyframe_id);
  EXPECT_EQ(debug.num_query_descriptors, 3);
  EXPECT_EQ(debug.num_potentially_visible_points, 3);
  ASSERT_EQ(debug.components.size(), 1u);
  EXPECT_EQ(debug.components[0].size(), debug.nn_structure_matches.size());
  ASSERT_EQ(tracked.matches.size(), 1u);
  EXPECT_EQ(tracked.matches[0].structure_matches.size(), debug.nn_structure_matches.size());
  // Three matches cannot pass RANSAC's minimum.
  EXPECT_FALSE(debug.map_tracking_succeeded);

  // No descriptors: the empty result at once.
  EXPECT_TRUE(localizer_->Query(MakeQuery({}), track).matches.empty());

  QueryOptions identity_tracking;
  identity_tracking.track_map = true;
  // The query must have descriptors here, as an empty one returns before this check.
  EXPECT_DEATH(localizer_->Query(query, identity_tracking),
               Literal("Check failed: !query_options.G_T_C.IsIdentity() "));
}

// 16 tracked matches of which k agree with one pose: k = 4 (ratio 0.25) is not a success, 5 is.
TEST_F(LocalizerTest, MapTrackingInlierRatioMustExceedAQuarter) {
  // Not the identity, which Query would refuse for tracking.
  const Pose prior(Eigen::Vector4d(0.05, -0.02, 0.01, 1.0), Eigen::Vector3d(0.3, -0.1, 0.2));
  for (int num_inliers : {4, 5}) {
    SCOPED_TRACE(num_inliers);
    Reset(loop_closure::kNoFilter);
    Kf kf{1, prior, {}};
    std::vector<Kp> keypoints;
    for (int i = 0; i < 16; ++i) {
      // A 4 by 4 grid from -2.25 to 2.25 in steps of 1.5. That spacing is far above the search
      // radius of 0.3, so a keypoint sees no landmark but its own.
      const Eigen::Vector2d uv(-2.25 + 1.5 * (i % 4), -2.25 + 1.5 * (i / 4));
      // Depths vary between 2 and 4.5 so that the points do not lie in one plane.
      const double depth = 2.0 + (i % 3) + 0.5 * (i / 8);
      kf.landmarks.push_back({100u + i, prior * Seen(uv.x(), uv.y(), depth),
                              Descriptor(20.0f * (i + 1), 0)});
      Eigen::Vector2d measured = uv;
      if (i >= num_inliers) {
        const double angle = 0.5 + 0.4 * i;
        // Moves the outlier by 0.2, which stays within the search radius of 0.3, so it is still
        // tracked. The direction changes with i, so the shifts do not add up to another common
        // pose.
        measured += 0.2 * Eigen::Vector2d(std::cos(angle), std::sin(angle));
      }
      keypoints.push_back({measured, Descriptor(20.0f * (i + 1), 0)});
    }
    Add(kf);
    QueryOptions track;
    track.G_T_C = prior;
    track.track_map = true;
    const QueryResult result = localizer_->Query(MakeQuery(keypoints, 10.0), track);
    EXPECT_EQ(result.debug_information.num_potentially_visible_points, 16);
    // RANSAC removes the outliers but leaves the inliers in the result even for 4 of 16, where
    // tracking is not a success.
    EXPECT_EQ(result.debug_information.structure_matches.size(),
              static_cast<size_t>(num_inliers));
    EXPECT_EQ(result.debug_information.map_tracking_succeeded, num_inliers == 5);
  }
}

// The smallest useful summary map: one landmark with one descriptor, seen by one observer, which
// then counts as one keyframe.
TEST_F(LocalizerTest, SummaryMapCovarianceIsNaN) {
  auto summary = std::make_shared<map_structure::LocalizationSummaryMap>();
  summary->map_id = Id(77);
  summary->projected_descriptor_dimensionality = kDims;
  summary->landmark_positions = Eigen::Matrix3Xd::Ones(3, 1);
  summary->observer_positions = Eigen::Matrix3Xd::Zero(3, 1);
  summary->observer_orientations = Eigen::Matrix4Xd::Zero(4, 1);
  // The scalar part comes last, so this completes an identity rotation; left at zero, the
  // quaternion would describe no rotation.
  summary->observer_orientations(3, 0) = 1.0;
  summary->landmark_constraints.resize(1);
  summary->landmark_constraints[0].descriptor_indices = {0};
  summary->landmark_constraints[0].observer_indices = {0};
  summary->keypoint_orientations_ = Eigen::VectorXf::Zero(1);
  summary->projected_descriptors_ = Eigen::MatrixXf::Zero(kDims, 1);
  localizer_->LoadSummaryMap(summary);
  EXPECT_EQ(localizer_->GetNumKeyframes(), 1);
  EXPECT_TRUE(localizer_->GetLandmarkCovariance(0).array().isNaN().all());
  EXPECT_EQ(localizer_->GetLandmarkPosition(0), Eigen::Vector3d::Ones());
  EXPECT_DEATH(localizer_->LoadSummaryMap(nullptr), Literal("Check failed: summary_map "));
}

TEST_F(LocalizerTest, PrecomputedMatchesFileSelectsTheExternalBackend) {
  // Goes into the first back end, so that the count of 0 after the second Init shows it was
  // replaced.
  Add({1, At(0.0), {{42, Seen(0.1, 0.1), Descriptor(50, 0)}}});
  const std::string path = ::testing::TempDir() + "/localizer_precomputed.txt";
  {
    std::ofstream out(path);
    out << "1\n" << Id(500) << " 0 1\n0 0.1 0.1 1 " << Id(42) << " 1.0\n";
  }
  loop_closure::LoopDetectorInitOptions options = *options_;
  options.precomputed_matches_file = path;
  ASSERT_TRUE(localizer_->Init(options, provider_.get()));
  EXPECT_EQ(localizer_->GetNumKeyframes(), 0);  // a fresh back end
  // The new back end starts empty, so the landmark named in the file has to be added again.
  Add({1, At(0.0), {{42, Seen(0.1, 0.1), Descriptor(50, 0)}}});
  // The query's descriptor is nowhere near the landmark's: only the file can match it.
  const QueryResult result = localizer_->Query(MakeQuery({{{0.1, 0.1}, Descriptor(0, 0)}}),
                                               QueryOptions());
  ASSERT_EQ(result.matches.size(), 1u);
  ASSERT_EQ(result.matches[0].structure_matches.size(), 1u);
  // The file gives the landmark's id and the match carries an index, so it is translated back for
  // the comparison.
  EXPECT_EQ(localizer_->GetLandmarkId(result.matches[0].structure_matches[0].landmark_index),
            Id(42));
  std::remove(path.c_str());

  // A missing file ends the process; Init does not fall back to the usual back end.
  options.precomputed_matches_file = ::testing::TempDir() + "/no_such_matches_file.txt";
  EXPECT_DEATH(localizer_->Init(options, provider_.get()),
               Literal("Check failed: generic::FileExists(options_.precomputed_matches_file) "));
}

TEST_F(LocalizerTest, AccessorsAndClear) {
  Add({1, At(2.0), {{5, Seen(0.1, 0.1), Descriptor(1, 0)}, {6, Seen(0.2, 0.1), Descriptor(2, 0)}}});
  EXPECT_EQ(localizer_->GetNumKeyframes(), 1);
  EXPECT_TRUE(localizer_->HasKeyframe({Id(1), 0}));
  // Same keyframe but another camera, which is a different key.
  EXPECT_FALSE(localizer_->HasKeyframe({Id(1), 1}));
  EXPECT_EQ(localizer_->GetKeyframePose(0)->translation(), Eigen::Vector3d(2, 0, 0));
  EXPECT_TRUE(localizer_->HasLandmarkIndex(1));
  const auto observation = localizer_->GetObservation(1);
  EXPECT_EQ(observation.first.keyframe_id, Id(1));
  // Descriptor 1 came from the second landmark, whose feature index Add set to 1.
  EXPECT_EQ(observation.second, 1);
  // Removing one landmark first checks that Clear also copes with a map that has had removals.
  localizer_->RemoveLandmarks({Id(5)});
  localizer_->Clear();
  EXPECT_EQ(localizer_->GetNumKeyframes(), 0);
  EXPECT_FALSE(localizer_->HasKeyframe({Id(1), 0}));
  EXPECT_DEATH(localizer_->GetKeyframePose(0), "Check failed");
}

// A query holding the shared side must never ask for it again: with a writer waiting, that
// second request would block for good.
TEST_F(LocalizerTest, ConcurrentQueriesAndWriterFinish) {
  // With a covisibility filter the queries also read the back end while filtering, which covers
  // one more place where a second lock request could slip in.
  Reset(loop_closure::kCovisibilityGraphBasedFilter);
  const Pose prior = At(0.01);
  std::vector<Kp> keypoints;
  // 20 keyframes 0.05 apart with 10 landmarks each. The landmark ids run from 100 to 299, and the
  // id is also the descriptor value.
  for (int k = 0; k < 20; ++k) {
    Kf kf{static_cast<uint64_t>(k + 1), At(0.05 * k), {}};
    for (int i = 0; i < 10; ++i) {
      const uint64_t id = 100 + 10 * k + i;
      kf.landmarks.push_back({id, Seen(-0.5 + 0.1 * i, -0.5 + 0.05 * k), Descriptor(id, 0)});
    }
    Add(kf);
  }
  for (int i = 0; i < 50; ++i) {
    keypoints.push_back({{-0.5 + 0.1 * (i % 10), -0.5 + 0.05 * (i / 10)},
                         Descriptor(100 + i, 0.1f)});
  }
  const loop_closure::ProjectedImage query = MakeQuery(keypoints);
  // Four readers and one writer wait for each other here, so that their work overlaps.
  Latch latch(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable moves on. The other
    // variables are captured by reference and outlive the threads, which are joined before the
    // test ends.
    threads.emplace_back([&, t] {
      latch.ArriveAndWait();
      for (int r = 0; r < 30; ++r) {
        QueryOptions options;
        // Thread 0 runs the full query, thread 1 the prior query, and threads 2 and 3 map
        // tracking.
        if (t >= 1) options.G_T_C = prior;
        options.max_distance = 3.0;
        options.track_map = t >= 2;
        localizer_->Query(query, options);
        int32_t n;
        std::vector<int32_t> visible;
        map_transport::StructureMatches matches;
        // Covers the public entry point as well, which takes the lock itself and is called here
        // after Query has released it.
        if (t == 3) localizer_->TrackMap(query, prior, &n, &visible, &matches);
      }
    });
  }
  threads.emplace_back([&] {
    latch.ArriveAndWait();
    for (int k = 0; k < 30; ++k) {
      // Ids from 1000 and 5000 do not clash with those already in the map, so each call adds a new
      // keyframe.
      Add({static_cast<uint64_t>(1000 + k), At(0.01 * k),
           {{static_cast<uint64_t>(5000 + k), Seen(0.0, 0.0), Descriptor(7, k)}}});
    }
  });
  // A deadlock shows up as a test that hangs here, not as a failed expectation.
  for (std::thread& thread : threads) thread.join();
  // 20 keyframes from the setup and 30 from the writer.
  EXPECT_EQ(localizer_->GetNumKeyframes(), 50);
}

}  // namespace
}  // namespace localization
