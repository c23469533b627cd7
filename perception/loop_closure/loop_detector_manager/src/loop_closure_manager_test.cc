/*
 * Exercises the loop closure manager, and once the bare detector, on generated worlds whose true
 * poses and landmarks are known. The small tests put a recording or scripted verifier behind the
 * detector, to see which candidates it proposes and when it stops. The large ones run whole laps
 * with real geometry verifiers and score the accepted matches against the truth. The worlds are
 * built once and shared, and a FlagSaver in each test puts the engine flag back afterwards.
 */
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/loop_closure_manager.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "Eigen/Geometry"
#include "base/geometry_toolbox/quaternion.h"
#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/flags.h"
#include "perception/map_data/map_structure/map.h"
#include "testing/latch.h"
#include "testing/revisit_world.h"

namespace loop_closure {
namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;
// Converts degrees to radians: 3.0 * kDeg is about 0.052.
constexpr double kDeg = M_PI / 180.0;

// The encoders come from the given world, so a manager built on this provider keeps that world's
// projection and quantizers even when it is queried with keyframes of another.
std::unique_ptr<LoopClosureFileProvider> Provider(const testing::RevisitWorld& world,
                                                  const LoopDetectorInitOptions& options) {
  return localization::testing_util::MakeProvider(
      options, {world.encoders().projection_matrix, world.encoders().quantizer,
                world.encoders().product_quantizer});
}

// An empty engine keeps whatever engine the preset chose.
LoopDetectorInitOptions Options(OptionsPreset preset, const std::string& engine = "") {
  LoopDetectorInitOptions options = MakeLoopDetectorInitOptions("lens_invariant_ocvfreak", preset);
  if (!engine.empty()) options.loop_detector_engine = engine;
  return options;
}

// Records what the detector asks and passes on to another verifier.
class RecordingVerifier : public loop_detector::GeometryVerifier {
 public:
  // The inner verifier is not owned and must outlive this object. Without one, accept_at counts
  // calls from 1, and the default -1 equals no count, so everything is rejected. With an inner
  // verifier accept_at is ignored.
  explicit RecordingVerifier(loop_detector::GeometryVerifier* inner, int accept_at = -1)
      : inner_(inner), accept_at_(accept_at) {}
  bool Verify(const LoopDetectorOptionsVerification& options,
              const std::vector<DirectMatch>& direct_matches, const ProjectedImage& query,
              const ProjectedImage& map, Eigen::Vector3d* map_p_query, Eigen::Vector4d* map_q_query,
              Eigen::Matrix<double, 5, 5>* covariance, std::vector<int>* inliers) override {
    // Recorded before the verdict, so the list holds rejected candidates as well as accepted ones.
    candidates.push_back(map.keyframe_id);
    direct_match_counts.push_back(direct_matches.size());
    if (inner_ == nullptr) {
      // Scripted: accept the accept_at-th call only, with a rotation that passes the gravity
      // check.
      const Eigen::Matrix3d R = Eigen::Quaterniond::FromTwoVectors(query.C_gravity, map.C_gravity)
                                    .toRotationMatrix();
      *map_q_query = geometry_toolbox::RotationMatrixToQuaternion(R);
      *map_p_query = Eigen::Vector3d::Zero();
      // A scripted acceptance reports no inliers and leaves the covariance untouched.
      inliers->clear();
      // The current candidate is already in the list. With accept_at 2, the first call compares 1
      // with 2 and rejects, the second compares 2 with 2 and accepts.
      return static_cast<int>(candidates.size()) == accept_at_;
    }
    return inner_->Verify(options, direct_matches, query, map, map_p_query, map_q_query,
                          covariance, inliers);
  }

  // Entries pile up over the life of the verifier, so a test that counts the candidates of one
  // query needs a new verifier for it.
  std::vector<generic::UniqueId> candidates;
  std::vector<size_t> direct_match_counts;

 private:
  loop_detector::GeometryVerifier* inner_;
  int accept_at_;
};

class FlagSaver {
 public:
  // A fixed seed keeps the random sampling repeatable. The destructor restores the engine flag
  // only.
  FlagSaver() : engine_(FLAGS_loop_detector_engine) {
    FLAGS_random_generator_use_random_seed = false;
  }
  ~FlagSaver() { FLAGS_loop_detector_engine = engine_; }

 private:
  std::string engine_;
};

// The first call builds both worlds, whichever is asked for. They are never deleted, so the
// references stay valid until the process ends.
const testing::RevisitWorld& World(bool repeated = false) {
  static const testing::RevisitWorld* plain = new testing::RevisitWorld({});
  static const testing::RevisitWorld* repeated_world = [] {
    testing::RevisitWorldOptions options;
    options.repeated_texture = true;
    return new testing::RevisitWorld(options);
  }();
  return repeated ? *repeated_world : *plain;
}

// The on-device detector holding the keyframes of the first of two laps of the world.
class LoopClosureManagerFirstLapTest : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so the manager and map exist here. Frames from
  // index lap onward stay out of the database and serve as queries.
  LoopClosureManagerFirstLapTest() {
    for (size_t i = 0; i < lap; ++i) {
      const auto keyframe = map->GetKeyframe(frames[i].image.keyframe_id);
      manager.Insert(*keyframe, keyframe);
    }
  }

  // Declaration order is initialization order: the manager needs the provider, and both map and
  // lap need frames.
  FlagSaver saver;
  const std::unique_ptr<LoopClosureFileProvider> provider =
      Provider(World(), Options(OptionsPreset::kOnDevice));
  LoopClosureManager manager{*provider};
  const std::vector<testing::RevisitFrame> frames = World().Session(0, 0, 2);
  const std::shared_ptr<map_structure::Map> map = World().BuildMap(frames);
  // Two laps were requested, so half the frames make one. With 80 frames lap is 40, and frames[lap
  // + 5] is the sixth frame of the second lap.
  const size_t lap = frames.size() / 2;
};

TEST(LoopClosureManagerTest, EngineNoneHasNoDetector) {
  FlagSaver saver;
  const auto provider = Provider(World(), Options(OptionsPreset::kFromFlags, "none"));
  LoopClosureManager manager(*provider);
  // Must do nothing here, because there is no detector to clear.
  manager.Clear();
  FLAGS_loop_detector_engine = "none";
  const std::vector<testing::RevisitFrame> frames = World().Session(0, 0, 1);
  const std::shared_ptr<map_structure::Map> map = World().BuildMap(frames);
  const auto keyframe = map->GetKeyframe(frames[0].image.keyframe_id);
  loop_detector::StructureLessGeometryVerifier verifier;
  // Starts with three entries, so the empty result below proves that Query clears its output even
  // when it returns early.
  std::vector<ImageToImageMatch> matches(3);
  manager.Query(&verifier, *keyframe, keyframe, 1, &matches);
  EXPECT_TRUE(matches.empty());
  // The pattern is the text of the condition checked in Insert, so rewording that condition breaks
  // this test.
  EXPECT_DEATH(manager.Insert(*keyframe, keyframe), "Check failed: loop_detector_ != nullptr ");
}

// A scripted verifier accepting nothing, then the second candidate: with max_matches 1 at most
// four candidates are verified and the first accepted one ends the search.
TEST_F(LoopClosureManagerFirstLapTest, CandidatesAndStopping) {
  const auto query = map->GetKeyframe(frames[lap + 5].image.keyframe_id);
  RecordingVerifier none(nullptr, -1);
  std::vector<ImageToImageMatch> matches;
  manager.Query(&none, *query, query, 1, &matches);
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(none.candidates.size(), 4u);
  // The query keyframe was never inserted, so it must not turn up among its own candidates.
  for (const generic::UniqueId& id : none.candidates) EXPECT_NE(id, frames[lap + 5].image.keyframe_id);

  RecordingVerifier second(nullptr, 2);
  manager.Query(&second, *query, query, 1, &matches);
  EXPECT_EQ(second.candidates.size(), 2u);
  ASSERT_EQ(matches.size(), 1u);
  // The accepted match must be the candidate of the second call, not the first one proposed.
  EXPECT_EQ(matches[0].match_keyframe_id, second.candidates[1]);
  EXPECT_EQ(matches[0].query_keyframe_id, frames[lap + 5].image.keyframe_id);
  // The direct matches are reported even though the scripted verifier returned no inliers.
  EXPECT_FALSE(matches[0].direct_matches.empty());

  // max_matches 3: up to six candidates.
  RecordingVerifier none_of_six(nullptr, -1);
  manager.Query(&none_of_six, *query, query, 3, &matches);
  EXPECT_EQ(none_of_six.candidates.size(), 6u);
}

// Direct pairs: a squared distance of exactly 6.0 is dropped, just below it kept.
TEST(LoopClosureManagerTest, DirectPairsBelowSix) {
  FlagSaver saver;
  LoopDetectorInitOptions options =
      localization::testing_util::BackendOptions("kd_tree", 16, 100.0, 1, 1.0);
  const localization::testing_util::Records records = localization::testing_util::RandomRecords(16, 4, 3);
  const auto provider = localization::testing_util::MakeProvider(options, records);
  VotingBasedLoopDetector detector;
  ASSERT_TRUE(detector.Init(options, *provider));
  // Database keyframe: columns 0 and 1; query: the same two descriptors moved by squared 6.0 and
  // 5.99.
  Eigen::MatrixXf stored = Eigen::MatrixXf::Zero(16, 2);
  // Column 0 is all zero and column 1 has 50 in its first row, so the two are a squared 2500
  // apart. Cross pairs therefore lie far beyond the limit, and only the pairs of equal column can
  // count.
  stored(0, 1) = 50.0f;
  Eigen::MatrixXf moved = stored;
  // Column 0 moves by 4 + 1 + 1 = 6.0. These values are exact in floating point, so the comparison
  // happens right on the limit.
  moved(1, 0) = 2.0f;  // + 1 + 1 below: 6.0
  moved(2, 0) = 1.0f;
  moved(3, 0) = 1.0f;
  // Squares back to about 5.99. The rounding error is far smaller than the 0.01 left below the
  // limit.
  moved(1, 1) = std::sqrt(5.99f);
  const auto stored_image = localization::testing_util::MakeImage(
      localization::testing_util::Id(1), stored,
      {localization::testing_util::Id(100), localization::testing_util::Id(101)}, 0.0, {},
      {20, 21});
  detector.Insert(stored_image, Pose());
  const auto query = localization::testing_util::MakeImage(localization::testing_util::Id(2),
                                                           moved, {}, 100.0, {}, {30, 31});
  RecordingVerifier recorder(nullptr, -1);
  std::vector<ImageToImageMatch> matches;
  detector.Find(&recorder, query, 1, &matches);
  // The database holds a single image, so there is exactly one candidate to verify.
  ASSERT_EQ(recorder.direct_match_counts.size(), 1u);
  // Only the pair of column 1 survives. A limit that included 6.0 would give 2.
  EXPECT_EQ(recorder.direct_match_counts[0], 1u);
}

// Every direct match a verifier was shown, as (map keypoint, query keypoint, columns) tuples.
using Shown = std::vector<std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>>>;

// Records the direct matches of each candidate; its first call waits at `meet`, so that two
// queries are both past their first direct matching before either goes on.
class MeetingVerifier : public RecordingVerifier {
 public:
  // A null latch makes the verifier record without waiting, as needed for a query that runs alone.
  explicit MeetingVerifier(::testing::Latch* meet) : RecordingVerifier(nullptr, -1), meet_(meet) {}
  bool Verify(const LoopDetectorOptionsVerification& options,
              const std::vector<DirectMatch>& direct_matches, const ProjectedImage& query,
              const ProjectedImage& map, Eigen::Vector3d* map_p_query, Eigen::Vector4d* map_q_query,
              Eigen::Matrix<double, 5, 5>* covariance, std::vector<int>* inliers) override {
    // One inner list per candidate, in the order of the calls, so comparing two recordings also
    // compares the order of the candidates.
    shown.emplace_back();
    for (const DirectMatch& m : direct_matches) {
      shown.back().emplace_back(m.map_keypoint_index, m.query_keypoint_index, m.map_column,
                                m.query_column);
    }
    // Verification happens inside the search, so a waiting thread still holds the manager's shared
    // lock. If queries excluded each other, the second could never arrive and the test would hang.
    if (meet_ != nullptr && shown.size() == 1) meet_->ArriveAndWait();
    return RecordingVerifier::Verify(options, direct_matches, query, map, map_p_query, map_q_query,
                                     covariance, inliers);
  }

  Shown shown;

 private:
  ::testing::Latch* meet_;
};

// Queries hold the shared lock, so two may run at once: each must match its own descriptors,
// exactly as when it runs alone.
TEST_F(LoopClosureManagerFirstLapTest, ConcurrentQueriesSeeWhatTheySeeAlone) {
  const auto first = map->GetKeyframe(frames[lap + 5].image.keyframe_id);
  // Taken halfway round the lap, away from the first query, so that the two have different
  // descriptors to match.
  const auto second = map->GetKeyframe(frames[lap + lap / 2].image.keyframe_id);
  // What each query sees on its own, as the reference for the concurrent run.
  Shown alone[2];
  for (int k = 0; k < 2; ++k) {
    MeetingVerifier verifier(nullptr);
    std::vector<ImageToImageMatch> matches;
    const auto& keyframe = k == 0 ? first : second;
    manager.Query(&verifier, *keyframe, keyframe, 1, &matches);
    // A query with a single candidate would do no matching after the latch, and interference there
    // would go unnoticed.
    ASSERT_GE(verifier.shown.size(), 2u);  // matching goes on past the meeting point
    alone[k] = verifier.shown;
  }
  // If both references were equal, a query that matched the other one's descriptors would still
  // pass.
  ASSERT_NE(alone[0], alone[1]);

  ::testing::Latch meet(2);
  MeetingVerifier verifiers[2] = {MeetingVerifier(&meet), MeetingVerifier(&meet)};
  std::vector<ImageToImageMatch> matches[2];
  std::thread threads[2];
  for (int k = 0; k < 2; ++k) {
    // The index k is copied because the loop changes it while the threads run. The rest is
    // captured by reference, which works because the threads are joined before those objects go
    // out of scope.
    threads[k] = std::thread([&, k] {
      const auto& keyframe = k == 0 ? first : second;
      manager.Query(&verifiers[k], *keyframe, keyframe, 1, &matches[k]);
    });
  }
  for (std::thread& t : threads) t.join();
  // Equality covers candidates, keypoints, columns and their order, so a single pair taken from
  // the other query fails the test.
  EXPECT_EQ(verifiers[0].shown, alone[0]);
  EXPECT_EQ(verifiers[1].shown, alone[1]);
}

// A keyframe with two cameras: both are queried, camera 0 alone enters the database.
TEST(LoopClosureManagerTest, TwoCameraKeyframe) {
  FlagSaver saver;
  const auto provider = Provider(World(), Options(OptionsPreset::kOnDevice));
  LoopClosureManager manager(*provider);
  const std::vector<testing::RevisitFrame> frames = World().Session(0, 0, 1);
  const std::shared_ptr<map_structure::Map> map = World().BuildMap(frames);
  // Leaves out the last 30 frames: of 100 frames, indices 0 to 69 are inserted. The last keyframe
  // must stay out because QueryAndInsert stores it below. Adding 30 on the left avoids the
  // unsigned wrap that size() - 30 would give on a short session.
  for (size_t i = 0; i + 30 < frames.size(); ++i) {
    const auto keyframe = map->GetKeyframe(frames[i].image.keyframe_id);
    manager.Insert(*keyframe, keyframe);
  }
  // The last keyframe gets a second camera that sees what camera 0 sees.
  const auto keyframe = map->GetKeyframe(frames.back().image.keyframe_id);
  // The second camera has its own id but shares the camera object and gravity of camera 0.
  keyframe->AddCamera(map_structure::DPtr<map_structure::Camera>(
                          generic::UniqueId(0x5ec0, 1), keyframe->GetCamera(0).GetShared()),
                      keyframe->GetGravity(0));
  // Index 1 belongs to the camera just added, so this has to follow AddCamera.
  keyframe->GetVisualConstraints(1) = keyframe->GetVisualConstraints(0);
  RecordingVerifier recorder(nullptr, -1);
  std::vector<ImageToImageMatch> matches;
  // One recorder sees the searches of both cameras, so its list is the two sets of candidates one
  // after the other.
  manager.QueryAndInsert(&recorder, *keyframe, keyframe, 1, &matches);
  // Camera 0 proposes four keyframes; camera 1 more (its own copy in the database draws most of
  // the votes but is too close in time to be proposed).
  EXPECT_EQ(std::count(recorder.candidates.begin(), recorder.candidates.end(),
                       frames.back().image.keyframe_id), 0);
  // One camera with max_matches 1 yields at most four candidates, so a fifth proves that camera 1
  // was searched too.
  EXPECT_GT(recorder.candidates.size(), 4u);
  // Inserted once: inserting camera 0 again is fatal (a known keyframe).
  EXPECT_DEATH(manager.Insert(*keyframe, keyframe), "");
}

// What is known for certain about one keyframe. Holding the landmarks as a set removes duplicate
// ids, so they are not counted twice.
struct Truth {
  Pose G_T_C;
  double time;
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> landmarks;
};

// Each id of a adds 0 or 1, so the sum is the size of the intersection: {1, 2, 3} and {2, 3, 4}
// share 2.
int Shared(const Truth& a, const Truth& b) {
  int n = 0;
  for (const auto& id : a.landmarks) n += b.landmarks.count(id);
  return n;
}

// Counts over all queries of a run. A match is tested for wrong and false_loops separately, so one
// match can raise both.
struct LoopStats {
  int revisitable = 0;
  // Only accepted matches of revisitable queries count here, so found / revisitable cannot exceed
  // 1.
  int found = 0;
  int wrong = 0;          // a true overlap, but the pose is outside tolerance
  int false_loops = 0;    // fewer than 30 shared points
  int self_or_close = 0;
  // Proposals are counted before verification, so a wrong one is no failure as long as the
  // verifier rejects it.
  int wrong_proposals = 0;
  int proposals = 0;
};

// Every keyframe of two laps through QueryAndInsert with max_matches 1.
LoopStats RunLoops(const testing::RevisitWorld& world, OptionsPreset preset, bool structure_based) {
  FlagSaver saver;
  const auto provider = Provider(world, Options(preset));
  LoopClosureManager manager(*provider);
  const std::vector<testing::RevisitFrame> frames = world.Session(0, 0, 2);
  const std::shared_ptr<map_structure::Map> map = world.BuildMap(frames);
  // Filled for all frames before the first query. The at() calls below would throw on an id that
  // is not part of the session.
  std::unordered_map<generic::UniqueId, Truth, generic::UniqueIdHash> truth;
  for (const testing::RevisitFrame& frame : frames) {
    Truth& t = truth[frame.image.keyframe_id];
    t.G_T_C = frame.G_T_C;
    t.time = frame.time;
    t.landmarks.insert(frame.image.landmarks.begin(), frame.image.landmarks.end());
  }
  LoopStats stats;
  // The order matters: at step i the database holds frames 0 to i - 1, which are the ones the
  // inner loop looks at.
  for (size_t i = 0; i < frames.size(); ++i) {
    const Truth& query_truth = truth.at(frames[i].image.keyframe_id);
    bool revisitable = false;
    for (size_t j = 0; j < i; ++j) {
      const Truth& other = truth.at(frames[j].image.keyframe_id);
      // A revisit needs one earlier frame that is both at least 10 s older and shares at least 30
      // points. Times 5.0 and 14.9 are only 9.9 s apart and do not count, however large the
      // overlap.
      revisitable |= query_truth.time - other.time >= 10.0 && Shared(query_truth, other) >= 30;
    }
    std::unique_ptr<loop_detector::GeometryVerifier> inner;
    if (structure_based) {
      inner = std::make_unique<loop_detector::PTwoPPlusGravityGeometryVerifier>(map.get());
    } else {
      inner = std::make_unique<loop_detector::StructureLessGeometryVerifier>();
    }
    // Passes the inner verdict through unchanged, so recording does not affect which matches are
    // accepted.
    RecordingVerifier verifier(inner.get());
    const auto keyframe = map->GetKeyframe(frames[i].image.keyframe_id);
    std::vector<ImageToImageMatch> matches;
    manager.QueryAndInsert(&verifier, *keyframe, keyframe, 1, &matches);
    for (const generic::UniqueId& candidate : verifier.candidates) {
      ++stats.proposals;
      // The comparison adds 1 or 0.
      stats.wrong_proposals += Shared(query_truth, truth.at(candidate)) < 30;
    }
    // Counted before the early continue, so a revisit without any match lowers the recall.
    stats.revisitable += revisitable;
    EXPECT_LE(matches.size(), 1u);
    if (matches.empty()) continue;
    const ImageToImageMatch& m = matches[0];
    const Truth& match_truth = truth.at(m.match_keyframe_id);
    stats.self_or_close += m.match_keyframe_id == m.query_keyframe_id ||
                           std::abs(query_truth.time - match_truth.time) < 10.0;
    // The true pose of the query camera in the frame of the matched camera, the same direction as
    // map_p_query and map_q_query.
    const Pose relative = match_truth.G_T_C.Inverse() * query_truth.G_T_C;
    double p_error, theta_error;
    // Both poses get the true translation, so only the rotations differ and theta_error is a pure
    // rotation error. Translation is judged separately below.
    geometry_toolbox::ErrorBetweenTwoTransformation(relative, Pose(m.map_q_query,
                                                                   relative.translation()),
                                                    &p_error, &theta_error);
    stats.false_loops += Shared(query_truth, match_truth) < 30;
    bool correct = theta_error < 3.0 * kDeg;
    const double translation_error = (m.map_p_query - relative.translation()).norm();
    // Rounding can push the dot product of two unit vectors just above 1, where acos would return
    // NaN.
    const double direction_error = std::acos(std::min(
        1.0, m.map_p_query.normalized().dot(relative.translation().normalized())));
    if (structure_based) {
      // Map landmarks give the pose a metric scale, so the position itself can be held to 0.1 m.
      correct &= translation_error < 0.1;
    } else if (relative.translation().norm() > 0.05) {
      // Two images alone fix the translation only up to scale, so just its direction is compared.
      // With a baseline of 0.05 m or less the direction means little, and rotation alone decides.
      correct &= direction_error < 10.0 * kDeg;
    }
    if (!correct) {
      std::printf("  outside tolerance: query %.1f s, match %.1f s, baseline %.3f m, %zu inliers of "
                  "%zu direct matches, rotation %.2f deg, direction %.1f deg, translation %.3f m\n",
                  query_truth.time, match_truth.time, relative.translation().norm(),
                  m.inlier_matches.size(), m.direct_matches.size(), theta_error / kDeg,
                  direction_error / kDeg, translation_error);
    }
    stats.wrong += !correct;
    // Adds 0 for a query that was not counted as revisitable, even though its match was accepted.
    stats.found += revisitable;
  }
  return stats;
}

TEST(LoopClosureRevisitTest, RecallAndPrecision) {
  // The floor is the lowest recall accepted; the limit for precision is the same for all cases.
  struct Case {
    const char* name;
    OptionsPreset preset;
    bool structure_based;
    double floor;
  };
  for (const Case& c : {Case{"flags, image to image", OptionsPreset::kFromFlags, false, 0.95},
                        Case{"flags, structure based", OptionsPreset::kFromFlags, true, 0.95},
                        Case{"on device, image to image", OptionsPreset::kOnDevice, false, 0.95},
                        Case{"on device, structure based", OptionsPreset::kOnDevice, true, 0.95}}) {
    SCOPED_TRACE(c.name);
    const LoopStats stats = RunLoops(World(), c.preset, c.structure_based);
    // The max avoids dividing by zero when there are no revisits.
    const double recall = static_cast<double>(stats.found) / std::max(1, stats.revisitable);
    // With 3 wrong poses among 60 found matches this gives 0.95.
    const double precision = 1.0 - static_cast<double>(stats.wrong) / std::max(1, stats.found);
    std::printf("%s: recall %.3f (%d of %d), pose precision %.3f, false loops %d, proposals %d "
                "(wrong %d)\n",
                c.name, recall, stats.found, stats.revisitable, precision, stats.false_loops,
                stats.proposals, stats.wrong_proposals);
    // Keeps the recall from resting on a handful of frames. With 40 revisits, a floor of 0.95
    // allows two misses.
    EXPECT_GT(stats.revisitable, 30);
    EXPECT_GE(recall, c.floor);
    EXPECT_EQ(stats.false_loops, 0);
    EXPECT_EQ(stats.self_or_close, 0);
    // The pose is one minimal sample's, unrefined, chosen by inlier count at a 5 px threshold
    // (1.6 degrees structure based) and, image to image, by the first solver candidate that fits
    // the sixth match. On these 1 to 3.5 m deep views that leaves poses 3 to 4 degrees (or
    // 10 to 16 cm) off, even on noise-free images, where the full inlier set would bound them
    // to a few tenths of a degree; one pair sees a single wall, whose two exact essential
    // matrices image to image cannot tell apart. Measured 0.908 to 0.985.
    EXPECT_GE(precision, 0.9);
  }
}

TEST(LoopClosureRevisitTest, RepeatedTextureProposesWrongKeyframesButAcceptsNone) {
  for (bool structure_based : {false, true}) {
    SCOPED_TRACE(structure_based);
    // The repeated texture makes different places look alike, so voting alone is misled and the
    // geometry check has to tell them apart.
    const LoopStats stats = RunLoops(World(true), OptionsPreset::kOnDevice, structure_based);
    std::printf("repeated texture, %s: found %d of %d, pose outside tolerance %d, false loops %d, "
                "proposals %d (wrong %d)\n",
                structure_based ? "structure based" : "image to image", stats.found,
                stats.revisitable, stats.wrong, stats.false_loops, stats.proposals,
                stats.wrong_proposals);
    // Without any wrong proposal the checks below would pass without having tested the rejection.
    EXPECT_GT(stats.wrong_proposals, 0);
    EXPECT_EQ(stats.false_loops, 0);
    EXPECT_EQ(stats.self_or_close, 0);
    // Same unrefined minimal-sample poses as above: measured 0.875 image to image, 1.0 structure
    // based.
    EXPECT_GE(1.0 - static_cast<double>(stats.wrong) / std::max(1, stats.found), 0.85);
  }
}

// A database of one world, queries from another: nothing is accepted.
TEST(LoopClosureRevisitTest, UnrelatedWorldGivesNone) {
  FlagSaver saver;
  testing::RevisitWorldOptions other_options;
  // Another seed gives a world with different content.
  other_options.seed = 46;
  const testing::RevisitWorld other(other_options);
  // The database and the foreign queries both go through the encoders of the first world.
  const auto provider = Provider(World(), Options(OptionsPreset::kOnDevice));
  LoopClosureManager manager(*provider);
  const std::vector<testing::RevisitFrame> frames = World().Session(0, 0, 1);
  const std::shared_ptr<map_structure::Map> map = World().BuildMap(frames);
  for (const testing::RevisitFrame& frame : frames) {
    const auto keyframe = map->GetKeyframe(frame.image.keyframe_id);
    manager.Insert(*keyframe, keyframe);
  }
  const std::vector<testing::RevisitFrame> other_frames = other.Session(0, 0, 1);
  const std::shared_ptr<map_structure::Map> other_map = other.BuildMap(other_frames);
  int accepted[2] = {0, 0};
  for (const testing::RevisitFrame& frame : other_frames) {
    for (bool structure_based : {false, true}) {
      std::unique_ptr<loop_detector::GeometryVerifier> verifier;
      if (structure_based) {
        // Takes the map of the database world, not other_map, because the candidates to be
        // verified come from there.
        verifier = std::make_unique<loop_detector::PTwoPPlusGravityGeometryVerifier>(map.get());
      } else {
        verifier = std::make_unique<loop_detector::StructureLessGeometryVerifier>();
      }
      const auto keyframe = other_map->GetKeyframe(frame.image.keyframe_id);
      std::vector<ImageToImageMatch> matches;
      // Query stores nothing, so the database keeps only the first world and each frame can be
      // tried with both verifiers.
      manager.Query(verifier.get(), *keyframe, keyframe, 1, &matches);
      // The bool serves as index: 0 for image to image, 1 for structure based.
      accepted[structure_based] += static_cast<int>(matches.size());
    }
  }
  std::printf("unrelated world: accepted %d image to image, %d structure based of %zu queries\n",
              accepted[0], accepted[1], other_frames.size());
  EXPECT_EQ(accepted[0], 0);
  EXPECT_EQ(accepted[1], 0);
}

}  // namespace
}  // namespace loop_closure
