#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier.h"

#include <limits>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/mapping/map_structure/testing/map_testing.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_optimizer.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/sparsifier_provider.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_pipeline_world.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::DPtr;
using map_structure::Keyframe;

constexpr int kInfo = 4;
constexpr int kError = 6;

// One Fixed(5, 20) window fed keyframe by keyframe, from `first` of a single trajectory.
struct Window {
  viwls_testing::ViwlsTestMap world;
  std::unique_ptr<LandmarkAssociator> associator;
  std::unique_ptr<FixedMarginalizationStrategy> strategy;
  std::unique_ptr<MapSparsifier> sparsifier;
  KeyframeVector window;
};

std::unique_ptr<Window> MakeWindow(int first) {
  auto w = std::make_unique<Window>();
  viwls_testing::ViwlsTestMapOptions options;
  options.num_trajectories = 1;
  options.keyframes_per_trajectory = first + 26;
  options.num_points = 300;
  options.min_valid_observations = 2;
  w->world = viwls_testing::BuildViwlsTestMap(options);
  const auto& built = w->world.built;
  w->associator = std::make_unique<LandmarkAssociator>(built.map, 5.0);
  const MapSparsifierConfig config;
  w->strategy = std::make_unique<FixedMarginalizationStrategy>(
      config.retain_n_keyframes, config.marginalize_n_keyframes, config.enable_debug_output);
  w->sparsifier = std::make_unique<MapSparsifier>(
      config, kEuclidean, viwls_testing::ProviderAtTheEquator(*built.imu), built.cameras,
      built.imu, CameraModelLookup(), built.map);
  for (int k = first; k < first + 26; ++k) {
    const DPtr<Keyframe>& keyframe = built.keyframes[k];
    w->associator->AddKeyframe(keyframe);
    bool marginalize = false;
    w->strategy->AddKeyframe(keyframe, false, &marginalize);
    EXPECT_EQ(marginalize, k - first >= 5 && k - first < 25);
    w->window.push_back(keyframe);
  }
  EXPECT_TRUE(w->strategy->IsWindowFull());
  return w;
}

struct Removed {
  KeyframeVector keyframes;
  std::vector<generic::UniqueId> landmarks, split;
};

// The front end's step: solve, sparsify, reset the window.
Removed RunStep(Window* w) {
  MapOptimizer optimizer(CreateWlsOptionsFromFlags(), CreateMapLandmarkConfigFromFlags(),
                         CreateDebugOptionsFromFlags());
  EXPECT_TRUE(optimizer.OptimizeStandalone(viwls_testing::PlainCeresConfig(), {}, {}, {}, true,
                                           w->associator.get(), w->world.built.map.get()));
  Removed removed;
  w->sparsifier->Sparsify(false, false, *w->strategy, w->associator.get(), &removed.keyframes,
                          &removed.landmarks, &removed.split);
  w->strategy->ResetToLastKeyframe();
  return removed;
}

void ExpectRunRemoved(const Window& w, const Removed& removed, const std::string& context) {
  SCOPED_TRACE(context);
  const map_structure::Map& map = *w.world.built.map;
  ASSERT_EQ(removed.keyframes.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    const generic::UniqueId id = w.window[5 + i].GetId();
    EXPECT_EQ(removed.keyframes[i].GetId(), id);
    EXPECT_EQ(map.keyframes().count(id), 0u);
    EXPECT_EQ(w.associator->keyframe_to_candidates().count(id), 0u);
    for (const LandmarkCandidate& candidate : w.associator->landmark_candidates()) {
      for (const map_structure::ConstraintRef& ref : candidate.observations) {
        EXPECT_NE(ref.GetKeyframe().GetId(), id);
      }
    }
  }
  EXPECT_FALSE(removed.landmarks.empty());
  for (const generic::UniqueId& id : removed.landmarks) {
    EXPECT_FALSE(map.point_landmarks().Has(id));
  }
  // The IMU of the run is merged: keyframe 4 links straight to 25.
  EXPECT_EQ(w.window[4]->imu_constraint.end_keyframe.GetId(), w.window[25].GetId());
  EXPECT_EQ(w.window[25]->incoming_imu_constraint.GetId(), w.window[4].GetId());
  std::string error;
  EXPECT_TRUE(map_structure::map_testing::CheckMapConsistency(map, &error)) << error;
  EXPECT_TRUE(w.associator->CheckInvariants(&error)) << error;
  EXPECT_EQ(w.strategy->keyframes().size(), 1u);
  EXPECT_EQ(w.strategy->keyframes()[0].GetId(), w.window[25].GetId());
}

TEST(MapSparsifierTest, OneFixedWindowBecomesConstraints) {
  const struct {
    int first;  // index of the window's first keyframe in its trajectory
    int imu_constraints;
  } cases[] = {{0, 3}, {1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::unique_ptr<Window> w = MakeWindow(c.first);
    const Removed removed = RunStep(w.get());
    // Keyframe 4 stays as solved: its rotation is the constraint's linearisation point.
    const Eigen::Vector4d q4 = w->window[4]->G_T_I.quaternion();
    ExpectRunRemoved(*w, removed, "removal");

    int imu_constraints = 0;
    for (int i = 0; i < 4; ++i) {
      const auto& gvi = w->window[i]->generalized_vi_constraint;
      if (gvi == nullptr) continue;
      ++imu_constraints;
      EXPECT_EQ(gvi->end_keyframe.GetId(), w->window[i + 1].GetId());
      EXPECT_TRUE(gvi->A.allFinite() && gvi->b.allFinite());
    }
    EXPECT_EQ(imu_constraints, c.imu_constraints);
    EXPECT_EQ(w->window[0]->generalized_vi_constraint == nullptr, c.first == 0);

    const auto& run = w->window[4]->generalized_vi_constraint;
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->end_keyframe.GetId(), w->window[25].GetId());
    EXPECT_EQ(run->state_estimate.head<4>(), Eigen::Vector4d(-q4(0), -q4(1), -q4(2), q4(3)));
    EXPECT_TRUE(run->A.allFinite() && run->b.allFinite());
    EXPECT_EQ(w->window[25]->incoming_generalized_vi_constraint.GetId(), w->window[4].GetId());
  }
}

// A run whose prior cannot be made stores nothing for good, but still leaves the map with its
// IMU merged, so that the map stays consistent and later windows go on.
TEST(MapSparsifierTest, FailedRunConstraintStillRemovesTheRun) {
  const std::unique_ptr<Window> w = MakeWindow(1);
  // A landmark seen only from the run, gone bad, poisons the margin problem's residual.
  std::unordered_set<generic::UniqueId, generic::UniqueIdHash> run_ids;
  for (int i = 5; i < 25; ++i) run_ids.insert(w->window[i].GetId());
  bool poisoned = false;
  for (auto it = w->world.built.map->point_landmarks().begin();
       !poisoned && it != w->world.built.map->point_landmarks().end(); ++it) {
    map_structure::PointLandmark& landmark = **it;
    if (!landmark.is_valid || landmark.incoming_visual_constraints.size() < 2) continue;
    bool only_run = true;
    for (const map_structure::ConstraintRef& ref : landmark.incoming_visual_constraints) {
      only_run = only_run && run_ids.count(ref.GetKeyframe().GetId()) != 0;
    }
    if (!only_run) continue;
    landmark.G_point.x() = std::numeric_limits<double>::infinity();
    poisoned = true;
  }
  ASSERT_TRUE(poisoned);
  Removed removed;
  android_stand_in::ScopedLogCapture capture;
  w->sparsifier->Sparsify(false, false, *w->strategy, w->associator.get(), &removed.keyframes,
                          &removed.landmarks, &removed.split);
  w->strategy->ResetToLastKeyframe();
  EXPECT_TRUE(capture.Contains(kError, "No generalized VI constraint from keyframe"));
  EXPECT_EQ(w->window[4]->generalized_vi_constraint, nullptr);
  ExpectRunRemoved(*w, removed, "failed run");
}

TEST(MapSparsifierTest, SkipAndResetRemoveNothing) {
  const std::unique_ptr<Window> w = MakeWindow(1);
  const map_structure::Map& map = *w->world.built.map;
  const size_t keyframes = map.keyframes().size();
  const size_t landmarks = map.point_landmarks().Size();
  Removed removed;
  w->sparsifier->Sparsify(true, false, *w->strategy, w->associator.get(), &removed.keyframes,
                          &removed.landmarks, &removed.split);
  EXPECT_EQ(map.keyframes().size(), keyframes);
  EXPECT_EQ(map.point_landmarks().Size(), landmarks);
  for (const DPtr<Keyframe>& kf : w->window) EXPECT_EQ(kf->generalized_vi_constraint, nullptr);

  android_stand_in::ScopedLogCapture capture;
  w->sparsifier->Sparsify(false, true, *w->strategy, w->associator.get(), &removed.keyframes,
                          &removed.landmarks, &removed.split);
  EXPECT_TRUE(capture.Contains(kInfo, "Reset map-sparsifier counter."));
  EXPECT_EQ(map.keyframes().size(), keyframes);
  EXPECT_EQ(map.point_landmarks().Size(), landmarks);
  EXPECT_TRUE(removed.keyframes.empty() && removed.landmarks.empty() && removed.split.empty());
  // Every pair of the window but the last one's (no outgoing samples) becomes a constraint.
  for (size_t i = 0; i + 1 < w->window.size(); ++i) {
    ASSERT_NE(w->window[i]->generalized_vi_constraint, nullptr) << i;
    EXPECT_EQ(w->window[i]->generalized_vi_constraint->end_keyframe.GetId(),
              w->window[i + 1].GetId());
  }
  std::string error;
  EXPECT_TRUE(map_structure::map_testing::CheckMapConsistency(map, &error)) << error;
}

}  // namespace
}  // namespace visual_inertial_optimization
