#include <cmath>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "perception/mapping/map_structure/testing/map_testing.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_optimizer.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/sparsifier_provider.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;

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
  const auto& built = world.built;
  map_structure::Map& map = *built.map;
  LandmarkAssociator associator(built.map, 5.0);
  const MapSparsifierConfig config;
  FixedMarginalizationStrategy strategy(config.retain_n_keyframes, config.marginalize_n_keyframes,
                                        config.enable_debug_output);
  MapSparsifier sparsifier(config, kEuclidean, viwls_testing::ProviderAtTheEquator(*built.imu),
                           built.cameras, built.imu, CameraModelLookup(), built.map);
  MapOptimizer optimizer(CreateWlsOptionsFromFlags(), CreateMapLandmarkConfigFromFlags(),
                         CreateDebugOptionsFromFlags());

  int windows = 0;
  for (int k = 0; k < kKeyframes; ++k) {
    associator.AddKeyframe(built.keyframes[k]);
    bool marginalize = false;
    strategy.AddKeyframe(built.keyframes[k], false, &marginalize);
    if (!strategy.IsWindowFull()) continue;
    SCOPED_TRACE(windows);
    ASSERT_TRUE(optimizer.OptimizeStandalone(viwls_testing::PlainCeresConfig(), {}, {}, {}, true,
                                             &associator, &map));
    for (int i = 0; i < kKeyframes; ++i) {
      const DPtr<Keyframe>& kf = built.keyframes[i];
      if (map.keyframes().count(kf.GetId()) == 0) continue;
      const auto& truth = world.truth[i];
      const Eigen::Quaterniond q(kf->G_T_I.quaternion().data());
      const Eigen::Quaterniond q_true(truth.G_q_I.data());
      EXPECT_LE((kf->G_T_I.translation() - truth.G_p_I).norm(), 1e-3) << i;
      EXPECT_LE(q.angularDistance(q_true) * 180.0 / M_PI, 0.01) << i;
      EXPECT_LE((kf->bw_v_ba.segment<3>(3) - truth.bw_v_ba.segment<3>(3)).norm(), 1e-3) << i;
    }
    KeyframeVector removed_keyframes;
    std::vector<generic::UniqueId> removed_landmarks, split;
    sparsifier.Sparsify(false, false, strategy, &associator, &removed_keyframes,
                        &removed_landmarks, &split);
    strategy.ResetToLastKeyframe();
    ++windows;
    ASSERT_EQ(removed_keyframes.size(), 20u);
    EXPECT_EQ(map.keyframes().size(), static_cast<size_t>(kKeyframes - 20 * windows));
    for (const auto& entry : map.keyframes()) {
      const auto& gvi = entry.second->generalized_vi_constraint;
      if (gvi != nullptr) EXPECT_TRUE(gvi->A.allFinite() && gvi->b.allFinite());
    }
    std::string error;
    ASSERT_TRUE(map_structure::map_testing::CheckMapConsistency(map, &error)) << error;
  }
  EXPECT_EQ(windows, 8);
}

}  // namespace
}  // namespace visual_inertial_optimization
