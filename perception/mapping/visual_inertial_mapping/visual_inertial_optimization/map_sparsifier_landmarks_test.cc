/*
 * Checks how landmarks seen from a marginalised run of keyframes enter the margin problem and how
 * inverse-depth landmarks change their anchor. Each test builds a small synthetic map, and most
 * then cut a landmark down to a chosen set of observing keyframes and compare the landmark, its
 * block or the problem with values worked out independently. Since the helpers and the calls under
 * test edit the map in place, values needed for comparison are copied before the call. Run terms
 * must be added before boundary terms, because the boundary step looks up the temporary landmarks
 * that the run step stores.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier_landmarks.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <set>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "android_stand_in/log_capture.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/testing/viwls_test_map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_problem.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/visual_residual_blocks.h"

namespace visual_inertial_optimization {
namespace {

using map_structure::ConstraintRef;
using map_structure::DPtr;
using map_structure::Keyframe;
using map_structure::PointLandmark;

// Owns the test map and gives short access to it. The functions return references into `world`, so
// they hold only as long as this object lives and `world` is not reassigned.
struct LandmarkWorld {
  viwls_testing::ViwlsTestMap world;
  map_structure::Map& map() { return *world.built.map; }
  const std::vector<DPtr<Keyframe>>& keyframes() { return world.built.keyframes; }
  // Keyframes 2 to 5 of 8 form the marginalised run.
  std::vector<DPtr<Keyframe>> middle() {
    // The end iterator is exclusive: offsets 2 and 6 give indices 2, 3, 4 and 5. Keyframes 0, 1, 6
    // and 7 are therefore kept, with 1 and 6 as the direct neighbours of the run. At least six
    // keyframes must exist.
    return {keyframes().begin() + 2, keyframes().begin() + 6};
  }
};

// Builds one trajectory of eight keyframes, the count that middle() and the index sets in the
// tests rely on. With `inverse_depth` the landmarks are converted after the map is complete;
// otherwise they stay Euclidean.
std::unique_ptr<LandmarkWorld> MakeWorld(bool inverse_depth) {
  auto w = std::make_unique<LandmarkWorld>();
  viwls_testing::ViwlsTestMapOptions options;
  options.num_trajectories = 1;
  options.keyframes_per_trajectory = 8;
  options.num_points = 60;
  options.min_valid_observations = 2;
  w->world = viwls_testing::BuildViwlsTestMap(options);
  if (inverse_depth) viwls_testing::ConvertLandmarksToInverseDepth(w->world.built.map.get());
  return w;
}

// Linear search that turns an id into the small index used by the test cases. The -1 for an
// unknown id is in none of the requested sets, so such an observation is filtered out by the
// callers' checks.
int KeyframeIndex(LandmarkWorld& w, const generic::UniqueId& id) {
  for (size_t i = 0; i < w.keyframes().size(); ++i) {
    if (w.keyframes()[i].GetId() == id) return static_cast<int>(i);
  }
  return -1;
}

// A landmark observed from the given keyframes only (once each): its other observations are
// removed from the map; a single kept observation is only cut from the landmark's list.
DPtr<PointLandmark> LandmarkSeenFrom(LandmarkWorld& w, const std::set<int>& keyframes,
                                     std::set<generic::UniqueId>* used) {
  // Takes the first unused landmark that every requested keyframe observes, and reduces it to
  // those observations. The map is changed for good, so later calls search what earlier ones left.
  for (const DPtr<PointLandmark>& landmark : w.map().point_landmarks()) {
    // Gives each case its own landmark; a reused one would already have lost observations or been
    // given a block.
    if (used->count(landmark.GetId()) != 0) continue;
    std::vector<ConstraintRef> kept;
    std::set<int> seen;
    for (const ConstraintRef& ref : landmark->incoming_visual_constraints) {
      const int index = KeyframeIndex(w, ref.GetKeyframe().GetId());
      // The order of the two tests matters: only requested indices reach `seen`, so it stays a
      // subset of `keyframes`. insert() reports false for a second observation from the same
      // keyframe, for example by another camera, and that one is not kept.
      if (keyframes.count(index) != 0 && seen.insert(index).second) kept.push_back(ref);
    }
    // As `seen` can hold only requested indices, inequality means at least one requested keyframe
    // does not observe this landmark. Nothing has been modified yet, so skipping it is harmless.
    if (seen != keyframes) continue;
    if (kept.size() < 2) {
      landmark->incoming_visual_constraints = kept;  // the map would drop a lone observation
    } else {
      // Loops over a copy, so the iteration does not depend on how a removal changes the
      // landmark's own list.
      const std::vector<ConstraintRef> all = landmark->incoming_visual_constraints;
      for (const ConstraintRef& ref : all) {
        if (std::find(kept.begin(), kept.end(), ref) == kept.end()) {
          w.map().RemoveVisualConstraint(ref, landmark);
        }
      }
    }
    // The removals above may have taken away the observation from the old base keyframe, so the
    // anchor is recomputed from the remaining list. It must run after the trimming for front() to
    // be a kept observation.
    if (landmark->is_inverse_depth) {
      // Anchored, as the map keeps it, in a keyframe that still observes it.
      const ConstraintRef& first = landmark->incoming_visual_constraints.front();
      const auto G_T_C = first.GetKeyframe()->G_T_I *
                         first.GetKeyframe()->GetCamera(first.GetCameraIndex())->I_T_C;
      // The point is expressed in the base camera, then stored as x/z, y/z and 1/z. For example
      // (0.2, -0.08, 4) becomes (0.05, -0.02, 0.25).
      const Eigen::Vector3d C_p = G_T_C.Inverse() * landmark->G_point;
      landmark->base_frame_id = engine_data::KeyframeId(first.GetKeyframe().GetId());
      landmark->base_camera_index = static_cast<int64_t>(first.GetCameraIndex());
      landmark->inverse_depth_point << C_p.x() / C_p.z(), C_p.y() / C_p.z(), 1.0 / C_p.z();
    }
    used->insert(landmark.GetId());
    return landmark;
  }
  // ADD_FAILURE records the failure but does not leave the function, so an empty pointer is
  // returned; callers assert IsResident() before they use the result.
  ADD_FAILURE() << "no landmark seen from every asked keyframe";
  return DPtr<PointLandmark>();
}

// Inverse of the conversion in LandmarkSeenFrom: (0.05, -0.02, 0.25) gives the camera point (0.2,
// -0.08, 4), which the camera and keyframe poses carry into the global frame. It uses the
// landmark's current anchor, so results from before and after a re-anchoring can be compared
// directly. The third component must not be zero.
Eigen::Vector3d InverseDepthToGlobal(LandmarkWorld& w, const PointLandmark& landmark) {
  const DPtr<Keyframe> base = w.map().GetKeyframe(landmark.base_frame_id);
  const Eigen::Vector3d& idp = landmark.inverse_depth_point;
  const Eigen::Vector3d C_p(idp(0) / idp(2), idp(1) / idp(2), 1.0 / idp(2));
  return base->G_T_I * (base->GetCamera(landmark.base_camera_index)->I_T_C * C_p);
}

// What the test expects of a landmark: its own parameter block is used, a copy's block is used, or
// no block is created.
enum class Outcome { kMarginalized, kSplit, kLeftOut };

TEST(MarginLandmarksTest, MarginalisedSplitOrLeftOut) {
  struct Case {
    const char* name;
    std::set<int> keyframes;  // run: 2-5
    bool under_marginal_constraint;
    Outcome outcome;
  };
  // The cases sit on both sides of the thresholds. With a kept keyframe among the observers, three
  // run observations split the landmark and two leave it out; with run observers only, two are
  // enough to marginalise and one is not. The last case repeats a set that is marginalised above,
  // so the constraint alone accounts for its different outcome.
  const Case cases[] = {
      {"three from the run, one kept", {2, 3, 4, 6}, false, Outcome::kSplit},
      {"three from the run, kept begin keyframe", {1, 3, 4, 5}, false, Outcome::kSplit},
      {"two from the run, one kept", {2, 3, 7}, false, Outcome::kLeftOut},
      {"only from the run, twice", {2, 5}, false, Outcome::kMarginalized},
      {"only from the run, four times", {2, 3, 4, 5}, false, Outcome::kMarginalized},
      {"only from the run, once", {4}, false, Outcome::kLeftOut},
      {"under a marginal constraint", {2, 3, 4, 5}, true, Outcome::kLeftOut},
  };
  for (const LandmarkParam param : {kEuclidean, k3DInverseDepth, k1DInverseDepth}) {
    const std::unique_ptr<LandmarkWorld> w = MakeWorld(param != kEuclidean);
    // This set and the containers below are shared by all cases of one parameterisation, so the
    // checks inside the loop compare against sizes taken before each call.
    std::set<generic::UniqueId> used;
    std::vector<double*> parameter_blocks;
    int num_margin_landmarks = 0;
    TemporaryLandmarks temporary;
    std::vector<generic::UniqueId> marginalized;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << param << ": " << c.name);
      const DPtr<PointLandmark> landmark = LandmarkSeenFrom(*w, c.keyframes, &used);
      ASSERT_TRUE(landmark.IsResident());
      if (c.under_marginal_constraint) {
        // Attaches the landmark to a marginal constraint between keyframes 0 and 1, both outside
        // the run. Its observations are not touched.
        w->map().GetMarginalConstraints().Add(
            w->keyframes()[0], w->keyframes()[1], landmark,
            map_structure::MarginalLandmarkKeyframePairConstraint::MatrixA::Identity(),
            map_structure::MarginalLandmarkKeyframePairConstraint::VectorB::Zero(),
            map_structure::MarginalLandmarkKeyframePairConstraint::StateEstimate::Zero());
      }
      // A copy by value, needed because the call receives the landmark and the map in modifiable
      // form.
      const PointLandmark before = *landmark;
      // For inverse depth the position is derived from the anchor and the inverse-depth vector,
      // the same way the copy's position is computed later, so both sides of the comparison share
      // one definition.
      const Eigen::Vector3d G_point_before =
          param == kEuclidean ? before.G_point : InverseDepthToGlobal(*w, before);
      const size_t blocks_before = parameter_blocks.size();
      ObservationList margin_obs, reg_obs;
      double* block = GetOrCreateMarginLandmark(param, landmark, w->middle(), false, &w->map(),
                                                &margin_obs, &reg_obs, &parameter_blocks,
                                                &num_margin_landmarks, &temporary, &marginalized);
      const bool listed =
          std::count(marginalized.begin(), marginalized.end(), landmark.GetId()) != 0;
      switch (c.outcome) {
        case Outcome::kLeftOut:
          EXPECT_EQ(block, nullptr);
          EXPECT_EQ(parameter_blocks.size(), blocks_before);
          EXPECT_EQ(temporary.count(landmark.GetId()), 0u);
          EXPECT_FALSE(listed);
          break;
        case Outcome::kMarginalized:
          EXPECT_EQ(block, GetLandmarkParameterBlock(param, landmark));
          EXPECT_TRUE(listed);
          // A marginalised landmark is also entered in `temporary`, but as itself and not as a
          // copy. Comparing the stored pointer with the landmark is what tells the two outcomes
          // apart.
          EXPECT_EQ(temporary.at(landmark.GetId()).Get(), landmark.Get());
          break;
        case Outcome::kSplit: {
          ASSERT_NE(block, nullptr);
          const DPtr<PointLandmark>& copy = temporary.at(landmark.GetId());
          EXPECT_NE(copy.Get(), landmark.Get());
          EXPECT_EQ(block, GetLandmarkParameterBlock(param, copy));
          EXPECT_FALSE(listed);
          // Both split cases have exactly three run observers, so 3 holds for either; the
          // observation from keyframe 6 or 1 must be missing from the copy.
          EXPECT_EQ(copy->incoming_visual_constraints.size(), 3u);
          for (const ConstraintRef& ref : copy->incoming_visual_constraints) {
            const int index = KeyframeIndex(*w, ref.GetKeyframe().GetId());
            EXPECT_TRUE(index >= 2 && index <= 5) << index;
          }
          // The landmark itself is untouched; the copy is the same point.
          EXPECT_EQ(landmark->incoming_visual_constraints.size(), c.keyframes.size());
          EXPECT_EQ(landmark->inverse_depth_point, before.inverse_depth_point);
          EXPECT_EQ(landmark->base_frame_id, before.base_frame_id);
          // Only the 3D form keeps the exact point when its anchor moves. The 1D form takes alpha
          // and beta from the new base observation, which can shift the point slightly, so its
          // position is not compared.
          if (param == k3DInverseDepth) {
            const int base = KeyframeIndex(*w, copy->base_frame_id);
            // The copy's base has to be one of its own observers. In the case with keyframe 1, an
            // anchor outside the run must therefore have been moved into it.
            EXPECT_TRUE(base >= 2 && base <= 5) << base;
            EXPECT_LT((InverseDepthToGlobal(*w, *copy) - G_point_before).norm(), 1e-9);
          }
          break;
        }
      }
      if (block != nullptr) {
        EXPECT_EQ(parameter_blocks.size(), blocks_before + 1);
        EXPECT_EQ(parameter_blocks.back(), block);
        // A second observation of the same landmark reuses the block.
        EXPECT_EQ(GetOrCreateMarginLandmark(param, landmark, w->middle(), false, &w->map(),
                                            &margin_obs, &reg_obs, &parameter_blocks,
                                            &num_margin_landmarks, &temporary, &marginalized),
                  block);
        EXPECT_EQ(parameter_blocks.size(), blocks_before + 1);
      }
    }
    // Holds over all cases together: two split and two marginalised landmarks make 4, and neither
    // the repeated calls nor the left-out cases add to it.
    EXPECT_EQ(static_cast<size_t>(num_margin_landmarks), temporary.size());
  }
}

// The steps form a chain on a single landmark, whose anchor goes from keyframe 0 to 3, 1 and then
// 2. Each call must name the current anchor as the old pose, so the steps cannot be reordered on
// their own.
TEST(MarginLandmarksTest, Reanchoring) {
  const std::unique_ptr<LandmarkWorld> w = MakeWorld(true);
  const auto& kfs = w->keyframes();
  const map_structure::Camera& camera = *kfs[0]->GetCamera(0);

  // A point 4 m ahead of keyframe 0's camera, moved onto keyframe 3's camera: same point.
  DPtr<PointLandmark> landmark = map_structure::Map::NewPointLandmark();
  landmark->is_inverse_depth = true;
  landmark->is_valid = true;
  landmark->base_frame_id = engine_data::KeyframeId(kfs[0].GetId());
  landmark->base_camera_index = 0;
  // Inverse depth 0.25 is a depth of 4 m, with the point at x = 0.05 * 4 = 0.2 m and y = -0.02 * 4
  // = -0.08 m in the camera.
  landmark->inverse_depth_point << 0.05, -0.02, 0.25;
  w->map().AddPointLandmark(landmark);
  const Eigen::Vector3d G_point = InverseDepthToGlobal(*w, *landmark);
  ASSERT_TRUE(ReanchorInverseDepthPoint(kfs[0]->G_T_I, kfs[3]->G_T_I, camera, *kfs[3]->GetCamera(0),
                                        kfs[3].GetId(), 0, &landmark));
  EXPECT_EQ(landmark->base_frame_id, kfs[3].GetId());
  EXPECT_LT((InverseDepthToGlobal(*w, *landmark) - G_point).norm(), 1e-9);

  // Single inverse depth: alpha and beta are the new base observation.
  const Eigen::Vector2d measurement(0.1, 0.2);
  ASSERT_TRUE(ReanchorSingleInverseDepth(kfs[3]->G_T_I, kfs[1]->G_T_I, *kfs[3]->GetCamera(0),
                                         *kfs[1]->GetCamera(0), kfs[1].GetId(), 0, measurement,
                                         &landmark));
  // Only the first two components are checked: overwriting alpha and beta with the measurement
  // means the global point need not be preserved.
  EXPECT_EQ(landmark->inverse_depth_point.head<2>(), measurement);

  // Inverse depth 0 is first clamped to 1e-6 (a point a thousand km ahead stays ahead).
  landmark->inverse_depth_point << 0.0, 0.0, 0.0;
  ASSERT_TRUE(ReanchorInverseDepthPoint(kfs[1]->G_T_I, kfs[2]->G_T_I, *kfs[1]->GetCamera(0),
                                        *kfs[2]->GetCamera(0), kfs[2].GetId(), 0, &landmark));
  EXPECT_GT(landmark->inverse_depth_point(2), 0.0);
  // At a depth of 1e6 m the move between two nearby keyframes hardly changes the depth, so the new
  // value stays close to 1e-6; the tolerance allows a tenth of that.
  EXPECT_NEAR(landmark->inverse_depth_point(2), 1e-6, 1e-7);

  // A point behind the new camera is set invalid, never stored with rho <= 0.
  landmark->inverse_depth_point << 0.0, 0.0, 0.5;  // 2 m ahead of keyframe 2's camera
  const geometry_toolbox::TypedTransformation<double> G_T_C =
      kfs[2]->G_T_I * kfs[2]->GetCamera(0)->I_T_C;
  // Subtracting the camera centre leaves just the rotated viewing direction, 3 m long in global
  // axes.
  const Eigen::Vector3d forward = G_T_C * Eigen::Vector3d(0, 0, 3) - G_T_C.translation();
  // The rotation is kept, so adding `forward` to the body translation moves the camera centre by
  // the same vector. The point's depth becomes 2 - 3 = -1 m.
  geometry_toolbox::TypedTransformation<double> moved = kfs[2]->G_T_I;
  *moved.mutable_translation() += forward;  // 3 m forward: the point is 1 m behind
  const Eigen::Vector3d before = landmark->inverse_depth_point;
  EXPECT_FALSE(ReanchorInverseDepthPoint(kfs[2]->G_T_I, moved, *kfs[2]->GetCamera(0),
                                         *kfs[2]->GetCamera(0), kfs[4].GetId(), 0, &landmark));
  EXPECT_FALSE(landmark->is_valid);
  // On failure the old vector stays as it was, so `is_valid` is the only sign here that the
  // landmark can no longer be used.
  EXPECT_EQ(landmark->inverse_depth_point, before);
}

// Two landmarks share an anchor in the run, but only one has an observer outside it. This covers
// both the move and the case where there is nowhere to move to.
TEST(MarginLandmarksTest, LandmarksAnchoredInTheRunMoveToAKeptKeyframe) {
  const std::unique_ptr<LandmarkWorld> w = MakeWorld(true);
  std::set<generic::UniqueId> used;
  const DPtr<PointLandmark> moving = LandmarkSeenFrom(*w, {2, 3, 6, 7}, &used);
  const DPtr<PointLandmark> staying = LandmarkSeenFrom(*w, {2, 3}, &used);
  ASSERT_TRUE(moving.IsResident() && staying.IsResident());
  // Both are anchored in their first observation: keyframe 2.
  ASSERT_EQ(KeyframeIndex(*w, moving->base_frame_id), 2);
  ASSERT_EQ(KeyframeIndex(*w, staying->base_frame_id), 2);
  const Eigen::Vector3d staying_point = staying->inverse_depth_point;
  const Eigen::Vector3d G_point = InverseDepthToGlobal(*w, *moving);
  ReanchorInverseDepthLandmarks(k3DInverseDepth, w->middle(), &w->map());
  // Keyframes 2 and 3 belong to the run, so 6 is the first observer that is kept; its observation
  // is entry 2 of the list, which also supplies the expected camera index.
  EXPECT_EQ(KeyframeIndex(*w, moving->base_frame_id), 6);
  EXPECT_EQ(moving->base_camera_index,
            static_cast<int64_t>(moving->incoming_visual_constraints[2].GetCameraIndex()));
  EXPECT_LT((InverseDepthToGlobal(*w, *moving) - G_point).norm(), 1e-9);
  // Observed from keyframes 2 and 3 only, this landmark has no kept base to go to, so anchor and
  // vector must both be exactly as before.
  EXPECT_EQ(KeyframeIndex(*w, staying->base_frame_id), 2);
  EXPECT_EQ(staying->inverse_depth_point, staying_point);
}

// The margin problem's landmark terms: the run's observations of every landmark that gets a
// block, then the boundary keyframes' observations of split landmarks, each with its weight
// raised by sqrt(2).
TEST(MarginLandmarksTest, RunAndBoundaryTerms) {
  for (const LandmarkParam param : {kEuclidean, k3DInverseDepth}) {
    SCOPED_TRACE(param);
    const std::unique_ptr<LandmarkWorld> w = MakeWorld(param != kEuclidean);
    std::set<generic::UniqueId> used;
    // Guarantees one landmark whose observers all lie in the run, which is why exactly one
    // marginalised id is expected below.
    const DPtr<PointLandmark> marginalised = LandmarkSeenFrom(*w, {2, 4, 5}, &used);
    ASSERT_TRUE(marginalised.IsResident());
    const std::vector<DPtr<Keyframe>> middle = w->middle();
    const DPtr<Keyframe>& begin = w->keyframes()[1];
    const DPtr<Keyframe>& end = w->keyframes()[6];

    CalibrationParams calibration;
    BuildCalibrationParams(w->world.built.cameras, {}, &calibration);
    // Sized once, before any term is added: Ceres refers to parameter blocks by address, so the
    // elements must not move afterwards.
    std::vector<InertialState> states(middle.size());
    IdMap<size_t> index;
    for (size_t i = 0; i < middle.size(); ++i) {
      InertialStateFromKeyframe(middle[i], &states[i]);
      // Maps a keyframe id to its position in `states`. Both follow the order of `middle`, and a
      // mismatch would attach terms to the wrong pose.
      index[middle[i].GetId()] = i;
    }
    InertialState begin_state, end_state;
    InertialStateFromKeyframe(begin, &begin_state);
    InertialStateFromKeyframe(end, &end_state);

    // Boundary weights before.
    std::vector<std::vector<float>> begin_weights, end_weights;
    // Copies the weights per camera and keypoint now, since AddBoundaryLandmarkTerms changes them
    // in the map.
    for (size_t c = 0; c < begin->GetNumCameras(); ++c)
      begin_weights.push_back(begin->GetVisualConstraints(c).sigma_weights());
    for (size_t c = 0; c < end->GetNumCameras(); ++c)
      end_weights.push_back(end->GetVisualConstraints(c).sigma_weights());

    ViwlsProblem problem;
    std::vector<double*> blocks;
    TemporaryLandmarks temporary;
    std::vector<generic::UniqueId> marginalized;
    int num_landmarks = 0, num_residuals = 0;
    AddMarginLandmarkTerms(param, index, generic::UniqueId(), middle, false, &states, &w->map(),
                           &blocks, &temporary, &calibration, &problem, &num_landmarks,
                           &num_residuals, &marginalized);
    EXPECT_EQ(static_cast<size_t>(num_landmarks), temporary.size());
    EXPECT_EQ(blocks.size(), temporary.size());
    // The problem was empty before the call, so its total block count must equal the reported
    // number of terms.
    EXPECT_EQ(problem.problem->NumResidualBlocks(), num_residuals);
    ASSERT_EQ(marginalized.size(), 1u);
    EXPECT_EQ(marginalized[0], marginalised.GetId());

    // Expected: one term per run observation of a landmark with a block.
    int expected_residuals = 0;
    // Recounts the terms from the keyframes' side. Two cameras of one keyframe that see the same
    // landmark count as two observations.
    for (const DPtr<Keyframe>& kf : middle) {
      for (size_t c = 0; c < kf->GetNumCameras(); ++c) {
        for (const auto& observation : kf->GetVisualConstraints(c)) {
          const DPtr<PointLandmark> landmark = observation.GetLandmark();
          if (landmark.Get() != nullptr && landmark->is_valid && temporary.count(landmark.GetId()))
            ++expected_residuals;
        }
      }
    }
    EXPECT_EQ(num_residuals, expected_residuals);
    EXPECT_GT(num_residuals, 0);

    std::vector<generic::UniqueId> split_ids;
    // Begin and end run one after the other on the same problem and the same `split_ids`, so each
    // pass measures only its own growth.
    for (const auto& [kf, kf_state, weights] :
         {std::make_tuple(begin, &begin_state, &begin_weights),
          std::make_tuple(end, &end_state, &end_weights)}) {
      const size_t listed_before = split_ids.size();
      const int residuals_before = problem.problem->NumResidualBlocks();
      AddBoundaryLandmarkTerms(param, kf, kf_state, index, generic::UniqueId(), &states, &w->map(),
                               temporary, &calibration, &problem, &split_ids);
      size_t boundary_observations = 0;
      IdMap<long> expected_listings;  // once per boundary observation
      for (size_t c = 0; c < kf->GetNumCameras(); ++c) {
        const map_structure::VisualConstraints& table = kf->GetVisualConstraints(c);
        for (size_t k = 0; k < table.keypoints().size(); ++k) {
          const DPtr<PointLandmark>& landmark = table.GetPointLandmark(k);
          const bool split = landmark.Get() != nullptr && temporary.count(landmark.GetId()) != 0;
          const float before = (*weights)[c][k];
          // The product is formed in double and then narrowed to float, which allows an exact
          // comparison; a weight of 1 becomes 1.41421356 rounded to float. A sigma larger by
          // sqrt(2) doubles the variance and so halves the weight of the squared residual.
          // Observations of landmarks that are not split must keep their weight bit for bit.
          EXPECT_EQ(table.GetSigmaWeight(k),
                    split ? static_cast<float>(before * 1.4142135623730951) : before);
          if (!split) continue;
          ++boundary_observations;
          // A marginalised landmark has no observation outside the run, so an entry reached from a
          // boundary keyframe must be a separate copy.
          EXPECT_NE(temporary.at(landmark.GetId()).Get(), landmark.Get());
          ++expected_listings[landmark.GetId()];
        }
      }
      for (const auto& [id, count] : expected_listings) {
        // Counting starts at this pass's first entry, because a landmark seen from both boundary
        // keyframes is already listed by the first pass. One seen by two cameras of this keyframe
        // is expected twice.
        EXPECT_EQ(std::count(split_ids.begin() + listed_before, split_ids.end(), id), count);
      }
      // Without at least one split observation the comparisons below would hold trivially at zero.
      EXPECT_GT(boundary_observations, 0u);
      EXPECT_EQ(split_ids.size() - listed_before, boundary_observations);
      EXPECT_EQ(problem.problem->NumResidualBlocks() - residuals_before,
                static_cast<int>(boundary_observations));
    }

    // The linearised problem is finite.
    std::vector<double> residuals;
    ceres::Problem::EvaluateOptions options;
    // Default options evaluate every residual block. The null arguments skip cost, gradient and
    // Jacobian, so this asserts that evaluation succeeds and hands back just the residuals.
    ASSERT_TRUE(problem.problem->Evaluate(options, nullptr, &residuals, nullptr, nullptr));
    for (double r : residuals) ASSERT_TRUE(std::isfinite(r));
  }
}

// EXPECT_DEATH runs the statement in a child process, so the failed check does not end the test
// program. The expected text is matched as a regular expression against the child's error output.
TEST(MarginLandmarksDeathTest, ParamSize) {
  EXPECT_EQ(LandmarkParamSize(k3DInverseDepth), 3);
  EXPECT_EQ(LandmarkParamSize(k1DInverseDepth), 1);
  EXPECT_DEATH(LandmarkParamSize(kEuclidean),
               "Check failed: false Parameterization not supported.");
}

}  // namespace
}  // namespace visual_inertial_optimization
