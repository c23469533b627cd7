/*
 * Drives a simulated map through repeated solve-and-sparsify windows and checks accuracy, size and
 * memory release. RunSlidingWindow is the engine of both tests: it feeds keyframes one at a time,
 * solves each full window, sparsifies the map and restarts the window, calling back into the test
 * after each solve and each sparsification. The first test uses the callbacks to compare the
 * surviving keyframes with the truth and to count what was removed. The second passes empty
 * callbacks and compares the final position error with that of one batch solve. Both rely on the
 * built keyframe list keeping its ids, in truth order, after its handles are taken.
 */
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>
#include <string>
#include <unordered_set>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "perception/map_data/map_structure/testing/map_testing.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_optimizer.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/sparsifier_provider.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;

// The map's own handles only: `built` keeps the ids, so that whatever leaves the map is freed.
KeyframeVector TakeKeyframes(map_structure::map_testing::SyntheticMap* built) {
  KeyframeVector keyframes;
  for (DPtr<Keyframe>& keyframe : built->keyframes) {
    keyframes.push_back(keyframe);
    // The handle has to be copied into the result first, because this assignment leaves nothing
    // here but the id that later lookups in the map use.
    keyframe = DPtr<Keyframe>(keyframe.GetId());
  }
  return keyframes;
}

// The front end's protocol over every keyframe of a built map: feed the associator and a
// Fixed(5, 20) window one keyframe at a time; at every full window solve, hand the solved map to
// `after_solve`, sparsify and reset. Every keyframe and landmark that leaves the map must be
// freed once the test drops the returned keyframes. Returns the number of windows processed.
int RunSlidingWindow(map_structure::map_testing::SyntheticMap* built,
                     const MapLandmarkConfig& landmark_config,
                     const std::function<void(int window)>& after_solve,
                     const std::function<void(int windows, size_t removed)>& after_sparsify) {
  map_structure::Map& map = *built->map;
  LandmarkAssociator associator(built->map, 5.0);
  const MapSparsifierConfig config;
  FixedMarginalizationStrategy strategy(config.retain_n_keyframes, config.marginalize_n_keyframes,
                                        config.enable_debug_output);
  MapSparsifier sparsifier(config, kEuclidean, viwls_testing::ProviderAtTheEquator(*built->imu),
                           built->cameras, built->imu, CameraModelLookup(), built->map);
  MapOptimizer optimizer(CreateWlsOptionsFromFlags(), landmark_config,
                         CreateDebugOptionsFromFlags());
  KeyframeVector to_feed = TakeKeyframes(built);
  int windows = 0;
  // Iterating by reference lets the move below empty the entry in `to_feed`. With a copy, the
  // vector would hold every keyframe until the end and the use count check after sparsification
  // would fail.
  for (DPtr<Keyframe>& fed : to_feed) {
    {
      // The inner scope ends this handle before Sparsify runs, so the loop itself holds no
      // reference to a keyframe that is about to be removed.
      const DPtr<Keyframe> keyframe = std::move(fed);
      associator.AddKeyframe(keyframe);
      bool marginalize = false;
      strategy.AddKeyframe(keyframe, false, &marginalize);
    }
    // Keyframes left over after the last full window are fed but start no further solve or
    // sparsification.
    if (!strategy.IsWindowFull()) continue;
    // A failed solve is recorded and the run continues, since gtest's fatal assertions need a
    // function that returns void.
    EXPECT_TRUE(optimizer.OptimizeStandalone(viwls_testing::PlainCeresConfig(), {}, {}, {}, true,
                                             &associator, &map));
    // This callback gets the zero-based index of the current window, while `after_sparsify` gets
    // the number of finished ones: 0 and then 1 in the first window.
    after_solve(windows);
    // Weak pointers record which landmarks existed before sparsification without keeping them
    // alive, so expiry afterwards shows that they were really freed.
    std::vector<std::pair<generic::UniqueId, std::weak_ptr<map_structure::PointLandmark>>>
        landmarks;
    for (const DPtr<map_structure::PointLandmark>& landmark : map.point_landmarks()) {
      landmarks.emplace_back(landmark.GetId(), landmark.GetShared());
    }
    KeyframeVector removed_keyframes;
    std::vector<generic::UniqueId> removed_landmarks, split;
    // The sparsifier reads the full window from `strategy`, so the reset has to come after this
    // call.
    sparsifier.Sparsify(false, false, strategy, &associator, &removed_keyframes,
                        &removed_landmarks, &split);
    strategy.ResetToLastKeyframe();
    ++windows;
    after_sparsify(windows, removed_keyframes.size());

    std::vector<std::weak_ptr<Keyframe>> removed;
    for (const DPtr<Keyframe>& keyframe : removed_keyframes) {
      // A count of one means `removed_keyframes` is the last owner. Clearing that vector below
      // must then expire every weak pointer taken here.
      EXPECT_EQ(keyframe.GetUseCount(), 1) << keyframe.GetId();
      removed.push_back(keyframe.GetShared());
    }
    removed_keyframes.clear();
    for (const std::weak_ptr<Keyframe>& keyframe : removed) EXPECT_TRUE(keyframe.expired());
    // The map's container keeps an erased landmark in its released slot until the slot is
    // reused; nothing else may hold it.
    const map_structure::PointLandmarkContainer& container = map.point_landmarks();
    std::unordered_set<size_t> used_slots;
    // The index maps ids to slots, so a slot number that never appears as a value here belongs to
    // no current landmark.
    for (const auto& entry : container.index()) used_slots.insert(entry.second);
    std::unordered_set<const map_structure::PointLandmark*> released;
    for (size_t slot = 0; slot < container.NumSlots(); ++slot) {
      if (used_slots.count(slot) == 0) released.insert(container.Slot(slot).Get());
    }
    size_t gone = 0;
    for (const auto& [id, landmark] : landmarks) {
      // Landmarks still in the map are skipped. One that has left must either be expired or have a
      // single owner, which has to be one of the released slots.
      if (container.Has(id)) continue;
      ++gone;
      if (landmark.expired()) continue;
      EXPECT_EQ(landmark.use_count(), 1) << id;
      EXPECT_EQ(released.count(landmark.lock().get()), 1u) << id;
    }
    // `gone` counts every landmark missing since before the call, so it may exceed the reported
    // list but must not fall below it.
    EXPECT_GE(gone, removed_landmarks.size());
  }
  return windows;
}

void ExpectFinitePriors(const map_structure::Map& map) {
  for (const auto& entry : map.keyframes()) {
    const auto& gvi = entry.second->generalized_vi_constraint;
    // A keyframe without a stored prior is passed over, so a map with no priors at all also
    // passes.
    if (gvi != nullptr) {
      EXPECT_TRUE(gvi->A.allFinite() && gvi->b.allFinite());
    }
  }
}

// Noise-free: a solve and a sparsification at every full window keep every remaining keyframe on
// the truth, every stored prior finite, and the map bounded by what the windows keep.
TEST(MapSparsifierLongTest, SlidingWindowStaysOnTheTruth) {
  constexpr int kKeyframes = 201;
  viwls_testing::ViwlsTestMapOptions options;
  options.num_trajectories = 1;
  options.keyframes_per_trajectory = kKeyframes;
  options.num_points = 3000;
  options.min_valid_observations = 2;
  viwls_testing::ViwlsTestMap world = viwls_testing::BuildViwlsTestMap(options);
  map_structure::Map& map = *world.built.map;

  // Runs after the solve and before the sparsification of the same window, so it sees the map as
  // earlier windows left it. Keyframes not yet fed are already in the map and are compared too.
  const auto on_the_truth = [&](int window) {
    SCOPED_TRACE(window);
    for (int i = 0; i < kKeyframes; ++i) {
      const generic::UniqueId id = world.built.keyframes[i].GetId();
      // Keyframes removed by earlier windows have no estimate left to compare.
      if (map.keyframes().count(id) == 0) continue;
      const DPtr<Keyframe> kf = map.GetKeyframe(id);
      const auto& truth = world.truth[i];
      // Eigen's pointer constructor reads the coefficients in the order x, y, z, w, so both arrays
      // must be stored that way.
      const Eigen::Quaterniond q(kf->G_T_I.quaternion().data());
      const Eigen::Quaterniond q_true(truth.G_q_I.data());
      EXPECT_LE((kf->G_T_I.translation() - truth.G_p_I).norm(), 1e-3) << i;
      EXPECT_LE(q.angularDistance(q_true) * 180.0 / M_PI, 0.01) << i;
      EXPECT_LE((kf->bw_v_ba.segment<3>(3) - truth.bw_v_ba.segment<3>(3)).norm(), 1e-3) << i;
    }
  };
  const auto bounded_and_consistent = [&](int windows, size_t removed) {
    SCOPED_TRACE(windows);
    EXPECT_EQ(removed, 20u);
    // Each window takes out exactly 20 keyframes: 201 - 20 = 181 remain after the first and 201 -
    // 160 = 41 after the eighth.
    EXPECT_EQ(map.keyframes().size(), static_cast<size_t>(kKeyframes - 20 * windows));
    ExpectFinitePriors(map);
    std::string error;
    EXPECT_TRUE(map_structure::map_testing::CheckMapConsistency(map, &error)) << error;
  };
  EXPECT_EQ(RunSlidingWindow(&world.built, CreateMapLandmarkConfigFromFlags(), on_the_truth,
                             bounded_and_consistent),
            8);
}

// Root mean square of the position error over those built keyframes that the given map still
// holds, so two maps may be averaged over different sets. If it holds none, 0.0 / 0 gives NaN,
// which fails the final comparison.
double PositionRms(const viwls_testing::ViwlsTestMap& world, const map_structure::Map& map) {
  double sum = 0.0;
  int n = 0;
  for (size_t i = 0; i < world.built.keyframes.size(); ++i) {
    const generic::UniqueId id = world.built.keyframes[i].GetId();
    if (map.keyframes().count(id) == 0) continue;
    sum += (map.GetKeyframe(id)->G_T_I.translation() - world.truth[i].G_p_I).squaredNorm();
    ++n;
  }
  return std::sqrt(sum / n);
}

// With a phone's IMU and pixel noise, what the windows keep is about as good as one batch solve
// of the whole unsparsified map.
TEST(MapSparsifierLongTest, NoisySlidingWindowIsCloseToTheBatchSolve) {
  viwls_testing::PipelineWorldOptions options;
  options.keyframes = 201;
  options.points = 3000;
  options.imu_noise = true;
  options.pixel_sigma = 1.0;
  options.perturb = false;
  viwls_testing::PipelineWorld noisy = viwls_testing::BuildPipelineWorld(options);
  map_structure::Map& map = *noisy.map();
  // Constructed before either solve, so both methods start from the same noisy estimates.
  map_structure::Map batch_map(map);
  WlsOptions full = CreateWlsOptionsFromFlags();
  // Applies to the batch solve alone; RunSlidingWindow creates its own options from the flags.
  full.viwls_problem_type = kFullViwls;
  MapLandmarkConfig landmark_config = CreateMapLandmarkConfigFromFlags();
  landmark_config.min_landmark_observations = options.min_observations;
  {
    MapOptimizer batch(full, landmark_config, CreateDebugOptionsFromFlags());
    LandmarkAssociator batch_associator(viwls_testing::Unowned(&batch_map), 5.0);
    // Fatal on failure, because without a batch result there is no reference for the sliding
    // error.
    ASSERT_TRUE(batch.OptimizeStandalone(viwls_testing::PlainCeresConfig(), {}, {}, {}, true,
                                         &batch_associator, &batch_map));
  }

  ASSERT_EQ(RunSlidingWindow(&noisy.world.built, landmark_config, [](int) {}, [](int, size_t) {}),
            8);
  ExpectFinitePriors(map);
  const double sliding_rms = PositionRms(noisy.world, map);
  const double batch_rms = PositionRms(noisy.world, batch_map);
  std::cout << "position RMS: sliding " << sliding_rms << " m, batch " << batch_rms << " m\n";
  // The bound is relative: a batch error of 0.02 m would allow a sliding error of up to 0.03 m.
  EXPECT_LE(sliding_rms, 1.5 * batch_rms);
}

}  // namespace
}  // namespace visual_inertial_optimization
