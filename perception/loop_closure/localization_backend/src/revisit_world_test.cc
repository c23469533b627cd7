// The back ends on the revisit world: the first lap is the map; images of the second lap and of
// a second session are the queries. Shares of correct answers are held by floors set a little
// below their first measurement. Also: one map added image by image and the same map loaded as
// a localization summary map give the same matches, and the product-quantised index's scan of
// its full lists gives what the scan of the same items as a subset gives.

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <unordered_set>

#include "gtest/gtest.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/inverted_multi_index_interface.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/localization_backend.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/loop_closure_backend.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/posting_list_processor.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/loop_closure/localization_backend/testing/summary_map_test_util.h"
#include "perception/map_data/map_structure/map.h"
#include "testing/revisit_world.h"

namespace localization {
namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;

// The world is built on the first call and never deleted, so its address stays the same for the
// whole run. MapFrames and QueryFrames rely on that, because they use the address as the key of
// their caches.
const testing::RevisitWorld& PlainWorld() {
  static const testing::RevisitWorld* world = new testing::RevisitWorld({});
  return *world;
}

// Points in groups of four sharing descriptor and orientation.
const testing::RevisitWorld& RepeatedTextureWorld() {
  // The lambda runs once, inside the initialisation of the static, so the options can be filled in
  // before the world is built from them.
  static const testing::RevisitWorld* world = [] {
    testing::RevisitWorldOptions options;
    options.repeated_texture = true;
    return new testing::RevisitWorld(options);
  }();
  return *world;
}

// Selects the world that the helpers below read through World(); null means the plain one. A test
// that sets it must put it back to null, or later tests in the same process would run on the wrong
// world.
const testing::RevisitWorld* current_world = nullptr;

const testing::RevisitWorld& World() {
  return current_world != nullptr ? *current_world : PlainWorld();
}

// Taken from the encoders of the world selected at the time of the call, so call it after
// current_world is set; descriptors of one world belong with that world's records.
testing_util::Records WorldRecords() {
  return {World().encoders().projection_matrix, World().encoders().quantizer,
          World().encoders().product_quantizer};
}

const std::vector<testing::RevisitFrame>& MapFrames() {
  // One entry per world, filled on first use. A std::map does not move its elements on insertion,
  // so a reference returned for one world stays valid when frames of the other are added. After a
  // switch of current_world, call this again: the old reference still shows the old world.
  static std::map<const testing::RevisitWorld*, std::vector<testing::RevisitFrame>> frames;
  auto it = frames.find(&World());
  if (it == frames.end()) it = frames.emplace(&World(), World().Session(0, 0, 1)).first;
  return it->second;
}

// Every third frame of the second lap and of the second session.
const std::vector<testing::RevisitFrame>& QueryFrames() {
  static std::map<const testing::RevisitWorld*, std::vector<testing::RevisitFrame>> frames;
  auto it = frames.find(&World());
  if (it == frames.end()) {
    std::vector<testing::RevisitFrame> out;
    // The first entry is the second lap of the mapping session, the second is the first lap of
    // another session. Neither is among the MapFrames, so no query image is itself in the map.
    for (const auto& session : {World().Session(0, 1, 1), World().Session(1, 0, 1)}) {
      // The count starts again at 0 for each session: ten frames give 0, 3, 6 and 9 from each,
      // whatever the length of the session before.
      for (size_t i = 0; i < session.size(); i += 3) out.push_back(session[i]);
    }
    it = frames.emplace(&World(), std::move(out)).first;
  }
  return it->second;
}

// Pairs each landmark id of the image with its position in the selected world, keeping the order
// of the image. The image must come from that same world.
LandmarkPositions Landmarks(const loop_closure::ProjectedImage& image) {
  LandmarkPositions out;
  for (const generic::UniqueId& id : image.landmarks) {
    out.emplace_back(id, World().LandmarkPosition(id));
  }
  return out;
}

loop_closure::LoopDetectorInitOptions EngineOptions(const std::string& engine) {
  loop_closure::LoopDetectorInitOptions options = loop_closure::MakeLoopDetectorInitOptions(
      "lens_invariant_ocvfreak", loop_closure::OptionsPreset::kOnDevice);
  options.loop_detector_engine = engine;
  return options;
}

// The map keyframes (by index) that share at least a fifth of the query's landmarks.
std::vector<int> OverlappingMapFrames(const loop_closure::ProjectedImage& query) {
  // Overlaps are stored negated so that the ascending sort puts the largest first, with equal ones
  // ordered by lower frame index. Overlaps of 0.3 at frame 2, 0.1 at frame 4 and 0.5 at frame 7
  // give (-0.3, 2) and (-0.5, 7), and the result is 7, 2.
  std::vector<std::pair<double, int>> scored;
  for (size_t k = 0; k < MapFrames().size(); ++k) {
    const double overlap = testing::RevisitWorld::Overlap(query, MapFrames()[k].image);
    if (overlap >= 0.2) scored.emplace_back(-overlap, static_cast<int>(k));
  }
  std::sort(scored.begin(), scored.end());
  std::vector<int> out;
  for (const auto& s : scored) out.push_back(s.second);
  return out;
}

// Fractions from 0 to 1. The first two are taken over single matches, so a query with many matches
// weighs more; votes is taken over queries, each counting once.
struct Shares {
  double whole_map = 0.0;
  double local = 0.0;
  double votes = 0.0;
};

// Feeds the same map frames to both back ends, then asks three things of each query: matches
// against the whole map, matches limited to nearby keyframes, and the keyframe with the most
// matches. It works on the world selected by current_world.
Shares Measure(const std::string& engine) {
  const loop_closure::LoopDetectorInitOptions options = EngineOptions(engine);
  auto provider = testing_util::MakeProvider(options, WorldRecords());
  LocalizationBackend backend;
  // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions that return
  // void and this one returns the shares.
  EXPECT_TRUE(backend.Init(options, *provider));
  LoopClosureBackend loop_closure;
  EXPECT_TRUE(loop_closure.Init(options, *provider));
  for (const testing::RevisitFrame& frame : MapFrames()) {
    backend.AddProjectedImageWithLandmarks(frame.image, frame.G_T_C, Landmarks(frame.image));
    loop_closure.AddEntry(frame.image, frame.G_T_C);
  }
  backend.Data().CheckConsistency();
  loop_closure.Data().CheckConsistency();

  // Adds one query's matches to the running counts. A match names a keypoint, while the true
  // landmarks are stored by column of the projected image, so the index is converted first. Each
  // match counts by itself, including several for one keypoint.
  const auto correct = [&](const loop_closure::ProjectedImage& query,
                           const map_transport::StructureMatches& matches, int* good,
                           int* total) {
    for (const map_transport::StructureMatch& m : matches) {
      const int column = query.GetProjectedImageIndex(m.keypoint_index);
      *good += backend.Data().GetLandmarkId(m.landmark_index) == query.landmarks[column];
      ++*total;
    }
  };
  int good = 0, total = 0, local_good = 0, local_total = 0, votes_good = 0, votes = 0;
  for (const testing::RevisitFrame& frame : QueryFrames()) {
    map_transport::StructureMatches matches;
    backend.GetStructureMatches(frame.image, &matches);
    correct(frame.image, matches, &good, &total);
    std::vector<loop_closure::KeyframeCameraId> nearby;
    // The list comes sorted by falling overlap, so stopping at ten keeps the keyframes that see
    // most of the query's landmarks.
    for (const int k : OverlappingMapFrames(frame.image)) {
      nearby.push_back({MapFrames()[k].image.keyframe_id, 0});
      if (nearby.size() == 10) break;
    }
    // A query with no overlapping map frame is left out of the local share altogether, whereas it
    // still counts in the votes share below.
    if (!nearby.empty()) {
      backend.GetStructureMatchesLocal(frame.image, nearby, &matches, 1.0);
      correct(frame.image, matches, &local_good, &local_total);
    }
    KeyframeMatches keyframe_matches;
    loop_closure.GetNearestKeyframeMatches(frame.image, &keyframe_matches);
    generic::UniqueId best;
    // The strict comparison keeps the first of several keyframes with equally many matches, in the
    // iteration order of the container. With no matches at all, best keeps its default value.
    size_t most = 0;
    for (const auto& entry : keyframe_matches) {
      if (entry.second.size() > most) {
        most = entry.second.size();
        best = entry.first;
      }
    }
    // Counted for every query, also when nothing was found, so a query without an answer lowers
    // the share instead of dropping out of it.
    ++votes;
    for (const testing::RevisitFrame& map_frame : MapFrames()) {
      if (map_frame.image.keyframe_id == best) {
        // A vote is right when the winning keyframe shares at least a fifth of the query's
        // landmarks, the same bound as in OverlappingMapFrames; it need not be the best
        // overlapping one.
        votes_good += testing::RevisitWorld::Overlap(frame.image, map_frame.image) >= 0.2;
      }
    }
  }
  Shares shares;
  // The divisor is at least 1, so an engine that returns nothing gets a share of 0 and not a
  // division by zero.
  shares.whole_map = static_cast<double>(good) / std::max(total, 1);
  shares.local = static_cast<double>(local_good) / std::max(local_total, 1);
  shares.votes = static_cast<double>(votes_good) / std::max(votes, 1);
  std::printf("%s: whole-map %.3f of %d, local %.3f of %d, votes %.3f of %d\n", engine.c_str(),
              shares.whole_map, total, shares.local, local_total, shares.votes, votes);
  // A high share of a handful of matches would say little, so the number of matches has a floor
  // too.
  EXPECT_GT(total, 1000);
  EXPECT_GT(local_total, 1000);
  return shares;
}

TEST(RevisitWorldTest, TrueLandmarksAndOverlappingKeyframes) {
  struct Floors {
    std::string engine;
    Shares floor;
  };
  const std::vector<Floors> engines = {
      // First measured: 0.855 / 0.955 / 1.0, 0.570 / 0.890 / 1.0, 0.480 / 0.844 / 1.0.
      {"kd_tree", {0.82, 0.93, 0.95}},
      {"inverted_multi_index", {0.54, 0.86, 0.95}},
      {"inverted_multi_index_pq", {0.45, 0.81, 0.95}},
  };
  for (const Floors& e : engines) {
    // Adds the engine's name to each failure below, including those raised inside Measure.
    SCOPED_TRACE(e.engine);
    const Shares s = Measure(e.engine);
    // The floors leave some room below the first measurement: kd_tree may fall from 0.855 to 0.82
    // on the whole map, and one query in twenty may vote wrongly.
    EXPECT_GE(s.whole_map, e.floor.whole_map);
    EXPECT_GE(s.local, e.floor.local);
    EXPECT_GE(s.votes, e.floor.votes);
  }
}

// Repeated texture makes whole-map answers ambiguous (a group's four landmarks look alike) while
// the nearby keyframes still single out the right one most of the time.
TEST(RevisitWorldTest, RepeatedTexture) {
  // Must be set before Measure, since the records, map frames, queries and landmark positions are
  // all taken from the selected world.
  current_world = &RepeatedTextureWorld();
  const Shares repeated = Measure("kd_tree");
  current_world = nullptr;
  // The plain world is measured again here, so the bound moves with the engine: at 0.855 the
  // repeated world must stay below 0.555, and it gave 0.305.
  const Shares plain = Measure("kd_tree");
  // First measured: whole-map 0.305 (plain 0.855), local 0.707, votes 1.0.
  EXPECT_LT(repeated.whole_map, plain.whole_map - 0.3);
  EXPECT_GE(repeated.local, 0.67);
  EXPECT_GE(repeated.votes, 0.95);
}

// The localizer's path for a map without summary: keyframes of a map projected with their
// landmarks, then landmark updates from the map.
TEST(RevisitWorldTest, MapKeyframesFeedTheBackend) {
  const std::shared_ptr<map_structure::Map> map = World().BuildMap(MapFrames());
  const loop_closure::LoopDetectorInitOptions options = EngineOptions("kd_tree");
  auto provider = testing_util::MakeProvider(options, WorldRecords());
  LocalizationBackend backend;
  ASSERT_TRUE(backend.Init(options, *provider));
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> landmark_ids;
  for (const testing::RevisitFrame& frame : MapFrames()) {
    const map_structure::DPtr<map_structure::Keyframe> keyframe =
        map->GetKeyframe(frame.image.keyframe_id);
    loop_closure::ProjectedImage image;
    LandmarkPositions landmarks;
    loop_closure::FeatureProjection::ProjectKeyframeWithLandmarks(
        World().ProjectionFunction(), *keyframe, frame.image.keyframe_id, 0,
        /*skip_bad_landmarks=*/true, &landmarks, &image);
    // Checked first and fatally, because the comparisons after it go column by column and the
    // count at the end looks up true landmarks by the columns of the frame's own image.
    ASSERT_EQ(image.landmarks, frame.image.landmarks);
    EXPECT_TRUE(image.measurements_normalized.isApprox(frame.image.measurements_normalized, 1e-5));
    EXPECT_TRUE(image.projected_descriptors.isApprox(frame.image.projected_descriptors, 1e-4));
    // Landmarks seen from several keyframes are collected once, to be refreshed together after all
    // images are in.
    for (const auto& l : landmarks) landmark_ids.insert(l.first);
    backend.AddProjectedImageWithLandmarks(image, keyframe->G_T_I, landmarks);
  }
  // Landmarks added with an image have a position but no covariance yet, which shows as NaN in all
  // entries. UpdateLandmarks then fills it from the map, so this check has to come before that
  // call.
  EXPECT_TRUE(backend.Data().GetLandmarkCovariance(0).array().isNaN().all());
  backend.UpdateLandmarks(landmark_ids, *map);
  backend.Data().CheckConsistency();
  EXPECT_EQ(backend.Data().GetLandmarkCovariance(0), 1e-4 * Eigen::Matrix3d::Identity());
  int good = 0, total = 0;
  for (const testing::RevisitFrame& frame : QueryFrames()) {
    map_transport::StructureMatches matches;
    backend.GetStructureMatches(frame.image, &matches);
    for (const map_transport::StructureMatch& m : matches) {
      const int column = frame.image.GetProjectedImageIndex(m.keypoint_index);
      good += backend.Data().GetLandmarkId(m.landmark_index) == frame.image.landmarks[column];
      ++total;
    }
  }
  // As the images themselves give (0.855 first measured).
  EXPECT_GT(total, 1000);
  // With no matches this would be 0.0 / 0, which is NaN, and the comparison fails as it should.
  EXPECT_GE(static_cast<double>(good) / total, 0.82);
}

using testing_util::Form;

// Passes the map frames of the selected world, so the backend must have been filled from those
// same frames.
std::shared_ptr<map_structure::LocalizationSummaryMap> SummaryOf(
    const LocalizationBackend& backend, const loop_closure::LoopDetectorInitOptions& options,
    Form form) {
  return testing_util::SummaryOf(backend, options, form, MapFrames(), World().encoders());
}

using MatchKey = std::tuple<int, double, double, double, float, int, std::vector<int32_t>>;

// Brings matches of two back ends into a comparable form. Landmarks are identified by position and
// not by index, so the back ends may number them differently, and sorting removes the order of the
// matches. Keyframe indices are compared as they are, so the keyframes must be numbered alike.
// Positions and distances must be equal to the last bit.
std::vector<MatchKey> ByPosition(const LocalizationBackendBase& backend,
                                 const map_transport::StructureMatches& matches) {
  std::vector<MatchKey> out;
  for (const map_transport::StructureMatch& m : matches) {
    const Eigen::Vector3d p = backend.Data().GetLandmarkPosition(m.landmark_index);
    out.emplace_back(m.keypoint_index, p.x(), p.y(), p.z(), m.distance, m.neighbor_rank,
                     m.keyframe_indices);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Orientations do not take part here (their summary-map form is measured from the observers'
// gravity), so the orientation test is off.
// The scan of the full lists visits a long list bucket by bucket of orientation; the subset
// scan visits the same items in list order. Two laps, each image added twice (items at equal
// distances), on both worlds: the same neighbours and distances, ties included.
TEST(RevisitWorldTest, FullScanEqualsTheScanOfEveryItemAsASubset) {
  for (const testing::RevisitWorld* world : {&PlainWorld(), &RepeatedTextureWorld()}) {
    current_world = world;
    // Read after the switch above, so the index is built with the encoders of the world under
    // test.
    const testing_util::Records records = WorldRecords();
    InvertedMultiProductQuantizationIndexInterface<16> index(
        EngineOptions("inverted_multi_index_pq"), records.projection_matrix, records.quantizer,
        records.product_quantizer);
    std::vector<int> every;
    for (const testing::RevisitFrame& frame : World().Session(0, 0, 2)) {
      for (int copy = 0; copy < 2; ++copy) {
        // Copies are passed, so the frame's own matrices are the same for the second round
        // whatever the index does with its arguments.
        Eigen::MatrixXf descriptors = frame.image.projected_descriptors;
        Eigen::VectorXf orientations = frame.image.gravity_rectified_orientations;
        const int first = index.AddDescriptors(descriptors, orientations);
        for (int i = 0; i < frame.image.projected_descriptors.cols(); ++i) {
          // The items of one call are numbered in a row from the returned index: 200 with three
          // columns adds 200, 201 and 202. In the end the subset names every item of the index.
          every.push_back(first + i);
        }
      }
    }
    int compared = 0;
    for (const testing::RevisitFrame& frame : QueryFrames()) {
      // Each item has a twin at the same distance, so both values cut through a pair: one
      // neighbour has to be picked from two equals, and five cannot be made of whole pairs. The
      // two scans must therefore break ties in the same way.
      for (const int k : {1, 5}) {
        const Eigen::Index n = frame.image.projected_descriptors.cols();
        Eigen::MatrixXi full(k, n), subset(k, n);
        Eigen::MatrixXf full_distances(k, n), subset_distances(k, n);
        index.GetNNearestNeighbors(frame.image.projected_descriptors,
                                   frame.image.gravity_rectified_orientations, k, &full,
                                   &full_distances);
        index.GetNNearestNeighborsInSubset(frame.image.projected_descriptors,
                                           frame.image.gravity_rectified_orientations, k, every,
                                           &subset, &subset_distances);
        // Counts the entries that differ, with no tolerance, so a failure prints how many there
        // are rather than two whole matrices.
        EXPECT_EQ((full.array() != subset.array()).count(), 0) << k;
        EXPECT_EQ((full_distances.array() != subset_distances.array()).count(), 0) << k;
        // Negative entries stand for neighbours that were not found; only the real ones count
        // towards the floor below, so two empty results cannot pass as agreement.
        compared += static_cast<int>((full.array() >= 0).count());
      }
    }
    EXPECT_GT(compared, 10000);
  }
  current_world = nullptr;
}

TEST(RevisitWorldTest, SummaryMapGivesTheSameMatches) {
  struct Case {
    std::string engine;
    Form form;
  };
  // The product-quantised engine appears twice, so that the map built from images is compared with
  // both of its summary forms.
  const std::vector<Case> cases = {{"kd_tree", Form::kUncompressed},
                                   {"inverted_multi_index", Form::kUncompressed},
                                   {"inverted_multi_index_pq", Form::kPQ},
                                   {"inverted_multi_index_pq", Form::kLK}};
  for (const Case& c : cases) {
    // The form is part of the trace because the engine's name alone would not tell the last two
    // cases apart.
    SCOPED_TRACE(c.engine + " form " + std::to_string(static_cast<int>(c.form)));
    loop_closure::LoopDetectorInitOptions options = EngineOptions(c.engine);
    // A reference to the very member assigned next. That works because the new object is built
    // completely from the old values before the assignment; afterwards m shows the new ones.
    // Settings read from m carry over, the literals replace the rest.
    const loop_closure::LoopDetectorOptionsMatchingEngine& m = options.matching_engine_options;
    options.matching_engine_options = loop_closure::LoopDetectorOptionsMatchingEngine(
        16, m.num_closest_words_for_nn_search(), m.knn_search_epsilon(), m.knn_max_radius(), 3,
        m.vote_filter_type(), -1.0, false, m.inverted_file_block_storage_size());
    auto provider = testing_util::MakeProvider(options, WorldRecords());
    LocalizationBackend by_image;
    ASSERT_TRUE(by_image.Init(options, *provider));
    for (const testing::RevisitFrame& frame : MapFrames()) {
      by_image.AddProjectedImageWithLandmarks(frame.image, frame.G_T_C, Landmarks(frame.image));
    }
    LocalizationBackend by_summary;
    ASSERT_TRUE(by_summary.Init(options, *provider));
    // The summary is made from by_image, so all images must have been added to it before this
    // point.
    by_summary.LoadSummaryMap(SummaryOf(by_image, options, c.form));
    by_summary.Data().CheckConsistency();
    EXPECT_EQ(by_summary.Data().NumEntries(), MapFrames().size());
    int compared = 0;
    for (const testing::RevisitFrame& frame : QueryFrames()) {
      // Only queries of the second session are compared; those from the second lap of the mapping
      // session are skipped.
      if (frame.image.dataset_id != World().DatasetId(1)) continue;
      map_transport::StructureMatches a, b;
      by_image.GetStructureMatches(frame.image, &a);
      by_summary.GetStructureMatches(frame.image, &b);
      EXPECT_EQ(ByPosition(by_image, a), ByPosition(by_summary, b));
      compared += static_cast<int>(a.size());
    }
    // Counting one side is enough, since the lists were just required to be equal. The floor keeps
    // the case from passing on empty lists.
    EXPECT_GT(compared, 1000);
  }
}

}  // namespace
}  // namespace localization
