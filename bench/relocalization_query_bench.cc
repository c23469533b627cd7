// One relocalisation query of a second-session revisit-world frame (at most 800 keypoints):
// Query without prior, then verification of its match groups until one is accepted, against maps
// of 1k and 10k keyframe cameras (the revisit map plus distant distractor keyframes with their own
// descriptors), on-device preset, one thread. Counters: recall_at_1 (the first group's pose within
// 5 cm and 1 degree), query_ms and verify_ms (mean split of one iteration). Anchor: DBoW2 reports
// 5 ms per query of a database of over 19,000 images.
// Beside it, the mapping's loop closure: QueryAndInsert of one revisit-map keyframe; and the scan's
// group scorer alone (four groups of 16 items against their tables, 16 components) at each level
// the processor runs: 0 portable, 1 AVX2, 2 AVX-512 (counter per_item: seconds per item scored);
// and the quantizer's codeword search alone (each half's 8 nearest of its 256 words, epsilon 2,
// for every keypoint of the query frames) at each leaf width the processor runs (4, 8).

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "Eigen/Geometry"
#include "benchmark/benchmark.h"
#include "perception/loop_closure/localization/include/localization/localizer.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/kd_tree_search.h"
#include "perception/loop_closure/localization_backend/include/localization_backend/pq_descriptor_residual_plp.h"
#include "perception/loop_closure/localization_backend/testing/backend_test_util.h"
#include "perception/loop_closure/loop_detector/include/loop_detector/geometry_verifier.h"
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/loop_closure_manager.h"
#include "perception/map_data/map_structure/map.h"
#include "testing/revisit_world.h"

namespace {

using Pose = geometry_toolbox::TypedTransformation<double>;
using CameraData = map_transport::StructureBasedRelocalizationData::CameraData;
// Count of descriptors, keypoints and landmarks in each distractor keyframe. The landmark ids
// below are k * 1000 + c, so a value above 1000 would make neighbouring keyframes share ids.
constexpr int kDistractorDescriptors = 100;

// Built on the first call and never destroyed, so references into it stay valid until the process
// ends, including those used by the function-local statics below.
const testing::RevisitWorld& World() {
  static const testing::RevisitWorld* world = new testing::RevisitWorld({});
  return *world;
}

localization::testing_util::Records Records() {
  return {World().encoders().projection_matrix, World().encoders().quantizer,
          World().encoders().product_quantizer};
}

loop_closure::LoopDetectorInitOptions Options() {
  loop_closure::LoopDetectorInitOptions options = loop_closure::MakeLoopDetectorInitOptions(
      "lens_invariant_ocvfreak", loop_closure::OptionsPreset::kOnDevice);
  // m refers to the very object assigned below. That works because the constructor call has read
  // all its arguments before the assignment begins; past that point m shows the new values.
  const auto& m = options.matching_engine_options;
  options.matching_engine_options = loop_closure::LoopDetectorOptionsMatchingEngine(
      16, m.num_closest_words_for_nn_search(), m.knn_search_epsilon(), m.knn_max_radius(),
      m.num_neighbors(), m.vote_filter_type(), m.min_orientation_cosine_similarity(), false,
      m.inverted_file_block_storage_size());
  return options;
}

// Init receives the provider as a raw pointer, so the fixture keeps both alive together. Members
// are destroyed in reverse order of declaration, so the localizer's reference goes before the
// provider does; keep this order.
struct MapFixture {
  std::unique_ptr<loop_closure::LoopClosureFileProvider> provider;
  std::shared_ptr<localization::Localizer> localizer;
};

// The revisit map plus distractors 1 km away whose descriptors are map descriptors with noise.
MapFixture& Map(int num_keyframes) {
  // The benchmark library may call a benchmark function several times to settle its iteration
  // count, so each map size is built once and kept. References into a std::map survive later
  // insertions, so a fixture handed out earlier stays valid when another size is added.
  static std::map<int, MapFixture> maps;
  auto it = maps.find(num_keyframes);
  if (it != maps.end()) return it->second;
  MapFixture& f = maps[num_keyframes];
  const loop_closure::LoopDetectorInitOptions options = Options();
  f.provider = localization::testing_util::MakeProvider(options, Records());
  f.localizer = localization::Localizer::Create(options);
  CHECK(f.localizer->Init(f.provider.get()));
  // The map comes from session 0, while Queries() takes session 1, so no query frame is itself a
  // map keyframe.
  const std::vector<testing::RevisitFrame> frames = World().Session(0, 0, 1);
  for (const testing::RevisitFrame& frame : frames) {
    localization::LandmarkPositions landmarks;
    for (const auto& id : frame.image.landmarks) {
      landmarks.emplace_back(id, World().LandmarkPosition(id));
    }
    f.localizer->AddProjectedImageWithLandmarks(frame.image, frame.G_T_C, landmarks);
  }
  // The fixed seed gives the same distractors for a given size in each run. All draws share this
  // one generator, so adding or reordering a draw changes every later distractor.
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::uniform_int_distribution<int> pick_frame(0, static_cast<int>(frames.size()) - 1);
  // Counting starts after the real keyframes, so num_keyframes is the total: with 200 revisit
  // frames, a size of 1000 would add 800 distractors. If the revisit map already has that many,
  // none are added.
  for (int k = static_cast<int>(frames.size()); k < num_keyframes; ++k) {
    loop_closure::ProjectedImage image;
    image.keyframe_id = generic::UniqueId(0xd157, static_cast<uint64_t>(k));
    image.timestamp = 1000.0 + k;
    image.projected_descriptors.resize(16, kDistractorDescriptors);
    image.gravity_rectified_orientations.resize(kDistractorDescriptors);
    image.measurements_normalized = Eigen::Matrix2Xd::Zero(2, kDistractorDescriptors);
    localization::LandmarkPositions landmarks;
    const Pose G_T_C(Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector3d(1000.0 + 10.0 * k, 0, 0));
    const testing::RevisitFrame& source = frames[pick_frame(rng)];
    // The bounds are inclusive, hence the minus one, and they depend on the source frame's
    // keypoint count, so the distribution is made anew per keyframe. The source needs at least one
    // descriptor, or the range would be invalid.
    std::uniform_int_distribution<int> pick_column(
        0, static_cast<int>(source.image.projected_descriptors.cols()) - 1);
    for (int c = 0; c < kDistractorDescriptors; ++c) {
      // Columns are drawn with replacement, so one source descriptor can occur several times in a
      // distractor, told apart only by its noise.
      const int column = pick_column(rng);
      for (int r = 0; r < 16; ++r) {
        // With a deviation of 0.3 in each of 16 components, a copy lies about 0.3 * sqrt(16) = 1.2
        // from its source.
        image.projected_descriptors(r, c) = source.image.projected_descriptors(r, column) + noise(rng);
      }
      image.gravity_rectified_orientations(c) = source.image.gravity_rectified_orientations(column);
      // Unique across distractors while c stays below 1000: keyframe 1200 with c = 7 gives
      // 1200007.
      const generic::UniqueId id(0x1a4d, static_cast<uint64_t>(k) * 1000 + c);
      image.landmarks.push_back(id);
      image.keyframe_feature_indices.push_back(c);
      landmarks.emplace_back(id, G_T_C.translation() + Eigen::Vector3d(c * 0.01, 1.0, 3.0));
    }
    f.localizer->AddProjectedImageWithLandmarks(image, G_T_C, landmarks);
  }
  return f;
}

// Kept in a static, so the frame references taken inside the benchmark loops stay valid and the
// session is generated once.
const std::vector<testing::RevisitFrame>& Queries() {
  static const std::vector<testing::RevisitFrame> queries = World().Session(1, 0, 1);
  return queries;
}

void BM_RelocalizationQuery(benchmark::State& state) {
  MapFixture& f = Map(static_cast<int>(state.range(0)));
  const loop_closure::LoopDetectorOptionsVerification verification = Options().verification_options;
  loop_detector::GeometryVerifier verifier;
  size_t i = 0;
  int recalled = 0, runs = 0;
  double query_seconds = 0.0, verify_seconds = 0.0;
  for (auto _ : state) {
    const testing::RevisitFrame& frame = Queries()[i++ % Queries().size()];
    const auto t0 = std::chrono::steady_clock::now();
    // Only the query lies between t0 and t1. Gathering each group's matches, verifying them and
    // checking the pose all count towards verify_seconds.
    const localization::QueryResult result =
        f.localizer->Query(frame.image, localization::QueryOptions());
    const auto t1 = std::chrono::steady_clock::now();
    bool first = true;
    for (const localization::StructureMatchGroup& group : result.matches) {
      // Made afresh per group, since the verifier is given a pointer to it and the pose is read
      // back from it afterwards.
      CameraData data;
      const int n = static_cast<int>(group.structure_matches.size());
      data.undistorted_measurements.resize(2, n);
      data.G_p_landmarks.resize(3, n);
      for (int m = 0; m < n; ++m) {
        // A match names its keypoint by index, which need not be the column in the projected
        // image; the measurements are read by column.
        const int column = frame.image.GetProjectedImageIndex(group.structure_matches[m].keypoint_index);
        data.feature_ids.push_back(column);
        data.undistorted_measurements.col(m) = frame.image.measurements_normalized.col(column);
        data.G_p_landmarks.col(m) =
            f.localizer->GetLandmarkPosition(group.structure_matches[m].landmark_index);
      }
      std::vector<int> inliers;
      bool corrupt = false;
      const bool accepted = verifier.VerifyStructureMatches(
          verification, loop_detector::kLocalizationFullMap, false, -1, Pose(), Pose(), &data,
          &inliers, &corrupt, nullptr);
      // Only the first group decides recall. A later group may still be accepted and end the loop,
      // but the query then stays a miss, as it does when there are no groups at all.
      if (first) {
        // Errors this large fail both limits, so a rejected first group counts as a miss.
        double p_error = 1e9, theta_error = 1e9;
        if (accepted) {
          geometry_toolbox::ErrorBetweenTwoTransformation(frame.G_T_C, data.G_T_C_ransac, &p_error,
                                                          &theta_error);
        }
        // Adds 1 or 0. The angle is compared in radians: 1 degree is about 0.01745.
        recalled += p_error < 0.05 && theta_error < M_PI / 180.0;
        first = false;
      }
      if (accepted) break;
    }
    const auto t2 = std::chrono::steady_clock::now();
    query_seconds += std::chrono::duration<double>(t1 - t0).count();
    verify_seconds += std::chrono::duration<double>(t2 - t1).count();
    ++runs;
  }
  state.counters["recall_at_1"] = static_cast<double>(recalled) / runs;
  state.counters["query_ms"] = 1e3 * query_seconds / runs;
  state.counters["verify_ms"] = 1e3 * verify_seconds / runs;
}
BENCHMARK(BM_RelocalizationQuery)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Loop closure in the mapping: QueryAndInsert of each keyframe of two revisit laps in turn (the
// database restarts after the last).
void BM_LoopClosureQueryAndInsert(benchmark::State& state) {
  const std::vector<testing::RevisitFrame> frames = World().Session(0, 0, 2);
  const std::shared_ptr<map_structure::Map> map = World().BuildMap(frames);
  const loop_closure::LoopDetectorInitOptions options = Options();
  auto provider = localization::testing_util::MakeProvider(options, Records());
  auto manager = std::make_unique<loop_closure::LoopClosureManager>(*provider);
  size_t i = 0;
  for (auto _ : state) {
    // Clearing happens with the clock stopped. Without it, the second pass would query a database
    // that already holds the same keyframes; with it, the reported time averages over a database
    // growing from empty to the full two laps.
    if (i == frames.size()) {
      state.PauseTiming();
      manager->Clear();
      i = 0;
      state.ResumeTiming();
    }
    const auto keyframe = map->GetKeyframe(frames[i++].image.keyframe_id);
    // The verifier and the match list are new for each keyframe, so their construction is part of
    // the measured time.
    loop_detector::StructureLessGeometryVerifier verifier;
    std::vector<loop_closure::ImageToImageMatch> matches;
    manager->QueryAndInsert(&verifier, *keyframe, keyframe, 1, &matches);
    benchmark::DoNotOptimize(matches.data());
  }
}
BENCHMARK(BM_LoopClosureQueryAndInsert)->Unit(benchmark::kMillisecond);

void BM_GroupScorer(benchmark::State& state) {
  namespace internal = localization::inverted_index::internal;
  constexpr int kN = 16, kQuads = 256;  // 64 KiB of codes: in cache, as a list's run mostly is
  const auto scorer = static_cast<internal::GroupScorer>(state.range(0));
  // The scorer levels are ordered, so a level above the best one here is skipped before any of its
  // instructions run.
  if (scorer > internal::BestGroupScorer()) {
    state.SkipWithError("not run by this processor");
    return;
  }
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> term(0.0f, 2.0f);
  // Four groups, each with 16 tables of 16 floats: 1024 values in all.
  std::vector<float> rows(4 * 16 * kN);
  for (float& x : rows) x = term(rng);
  std::vector<uint8_t> codes(static_cast<size_t>(kQuads) * 4 * internal::GroupCodeBytes<kN>());
  for (uint8_t& byte : codes) byte = static_cast<uint8_t>(rng());
  localization::inverted_index::MeanCut cut({});
  // Terms between 0 and 2 average 1, so 16 of them total about 16. The cut's sum over count is 48
  // / 3 = 16 too, and the limit passed below is 1.1 * 16 = 17.6, so the thresholds sit near
  // typical totals.
  cut.count = 3.0f;
  cut.sum = 3.0f * kN;
  const float* rows_1[4];
  const float* rows_2[4];
  for (int g = 0; g < 4; ++g) {
    // Each group's tables take 256 floats, with the second half of the components 128 floats
    // further on: group 2 starts at 512 and its second half at 640.
    rows_1[g] = &rows[16 * kN * g];
    rows_2[g] = rows_1[g] + 16 * (kN / 2);
  }
  float dists[4][16];
  float* dist_rows[4] = {dists[0], dists[1], dists[2], dists[3]};
  unsigned masks[4];
  for (auto _ : state) {
    unsigned passed = 0;
    for (int q = 0; q < kQuads; ++q) {
      const uint8_t* groups[4];
      for (int g = 0; g < 4; ++g) {
        // Groups lie one after another: quad 3, group 2 is group 14.
        groups[g] = &codes[(static_cast<size_t>(q) * 4 + g) * internal::GroupCodeBytes<kN>()];
      }
      internal::ScoreGroupQuadWith<kN>(scorer, rows_1, rows_2, groups, cut, 1.1f * kN, dist_rows,
                                       masks);
      // Feeds the masks into a value that is kept, so the scoring cannot be optimised away.
      passed += masks[0] + masks[3];
    }
    benchmark::DoNotOptimize(passed);
  }
  // Each quad scores 4 * 16 = 64 items, so an iteration scores 16384. The inverted rate is seconds
  // per item: an iteration of 16.384 microseconds gives 1 nanosecond.
  state.counters["per_item"] = benchmark::Counter(
      kQuads * 64.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GroupScorer)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_CodewordSearch(benchmark::State& state) {
  const auto width = static_cast<localization::LeafWidth>(state.range(0));
  if (static_cast<int>(width) > static_cast<int>(localization::KdTreeSearch<float>::WidestLeafWidth())) {
    state.SkipWithError("not run by this processor");
    return;
  }
  const auto& quantizer = World().encoders().quantizer;
  // Both trees are built, and the descriptor halves copied out, before the timed loop, so only
  // searching is measured.
  const localization::KdTreeSearch<float> tree_1(quantizer.words_first_half, width);
  const localization::KdTreeSearch<float> tree_2(quantizer.words_second_half, width);
  std::vector<Eigen::MatrixXf> halves_1, halves_2;
  int64_t descriptors = 0;
  for (const testing::RevisitFrame& frame : Queries()) {
    halves_1.push_back(frame.image.projected_descriptors.topRows(8));
    halves_2.push_back(frame.image.projected_descriptors.bottomRows(8));
    descriptors += frame.image.projected_descriptors.cols();
  }
  // An infinite radius excludes no word by distance, leaving the neighbour count and epsilon to
  // bound the search.
  const float kNoRadius = std::numeric_limits<float>::infinity();
  Eigen::MatrixXi indices;
  Eigen::MatrixXf distances;
  for (auto _ : state) {
    for (size_t i = 0; i < halves_1.size(); ++i) {
      tree_1.Knn(halves_1[i], 8, 2.0f, kNoRadius, &indices, &distances);
      // The second search writes to the same outputs, so each result is marked as used before it
      // is overwritten.
      benchmark::DoNotOptimize(indices.data());
      tree_2.Knn(halves_2[i], 8, 2.0f, kNoRadius, &indices, &distances);
      benchmark::DoNotOptimize(indices.data());
    }
  }
  // A descriptor is counted once although both its halves are searched, so the figure is the time
  // of the two searches together.
  state.counters["per_descriptor"] = benchmark::Counter(
      static_cast<double>(descriptors),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CodewordSearch)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
