/*
 * Walks one window of keyframes, condenses its marked run into a constraint and takes the run out
 * of the map. Sparsify refreshes the calibration and hands over to SparsifyWindow, which splits
 * the window into kept and marked ranges and calls MarginalizeRun for the marked one. The
 * numerical work is done by optimization_ and the helper functions, while this class locks the
 * map. It shares the map with optimization_, so both pointers have to change together.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier.h"

#include <iterator>
#include <mutex>

#include <glog/logging.h>

namespace visual_inertial_optimization {

using map_structure::DPtr;
using map_structure::Keyframe;

// map_ is declared ahead of optimization_ in the class, so it copies the pointer before std::move
// gives the argument away.
MapSparsifier::MapSparsifier(
    const MapSparsifierConfig& config, LandmarkParam landmark_param,
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& cal_provider,
    const std::vector<DPtr<map_structure::Camera>>& cameras,
    const DPtr<imu_toolbox::LinearImuModel>& imu, const CameraModelLookup& camera_models,
    std::shared_ptr<map_structure::Map> map)
    : config_(config),
      landmark_param_(landmark_param),
      map_(map),
      optimization_(cal_provider, cameras, imu, camera_models, std::move(map),
                    config.enable_debug_output, landmark_param) {}

void MapSparsifier::SetMap(std::shared_ptr<map_structure::Map> map) {
  map_ = map;
  optimization_.SetMap(std::move(map));
}

void MapSparsifier::Sparsify(bool skip, bool reset,
                             const MarginalizationStrategy& marginalization_strategy,
                             LandmarkAssociator* landmark_associator,
                             KeyframeVector* marginalized_keyframes,
                             std::vector<generic::UniqueId>* marginalized_landmark_ids,
                             std::vector<generic::UniqueId>* split_landmark_ids) {
  CHECK_NOTNULL(marginalized_keyframes);
  CHECK_NOTNULL(marginalized_landmark_ids);
  CHECK_NOTNULL(split_landmark_ids);
  if (reset) LOG(INFO) << "Reset map-sparsifier counter.";
  optimization_.UpdateCalibration();
  if (!skip) {
    SparsifyWindow(reset, marginalization_strategy, landmark_associator, marginalized_keyframes,
                   marginalized_landmark_ids, split_landmark_ids);
  }
}

void MapSparsifier::SparsifyWindow(bool reset,
                                   const MarginalizationStrategy& marginalization_strategy,
                                   LandmarkAssociator* landmark_associator,
                                   KeyframeVector* marginalized_keyframes,
                                   std::vector<generic::UniqueId>* marginalized_landmark_ids,
                                   std::vector<generic::UniqueId>* split_landmark_ids) {
  CHECK_NOTNULL(landmark_associator);
  CHECK_NOTNULL(marginalized_keyframes);
  CHECK_NOTNULL(marginalized_landmark_ids);
  CHECK_NOTNULL(split_landmark_ids);
  if (!config_.enable_marginalization) return;
  // This path leaves all three output vectors as the caller passed them; marginalized_keyframes is
  // cleared only further down.
  if (reset) {
    std::lock_guard<std::mutex> lock(map_->mutex());
    optimization_.MarginalizeImuMeasurements(marginalization_strategy.keyframes());
    return;
  }
  marginalization_strategy.CheckInvariants();

  marginalized_keyframes->clear();
  // Held to the end of the method, so other threads that lock the map see marking, constraint and
  // removal as one change. std::mutex is not recursive, so nothing called below may lock it again.
  std::lock_guard<std::mutex> lock(map_->mutex());
  using ConstIterator = MarginalizationStrategy::ConstIterator;
  const ConstIterator window_end = marginalization_strategy.KeyframesEnd();
  int num_marginalization_ranges = 0;
  ConstIterator position = marginalization_strategy.KeyframesBegin();
  // For a window K0 K1 M2 M3 K4 the first pass keeps [0, 2), marginalises [2, 4) and moves
  // position to 4. The second pass finds the kept range [4, 5), which reaches the window's end,
  // and leaves the loop.
  while (position != window_end) {
    const ConstIterator keep_range_start = position;
    const ConstIterator keep_range_end = marginalization_strategy.FindRangeEnd(position, false);
    CHECK(keep_range_start < keep_range_end);
    if (keep_range_end == window_end) {
      CHECK_EQ(1, std::distance(keep_range_start, keep_range_end));
      break;
    }
    // Only pairs inside the kept range are converted. The samples from its last keyframe to the
    // first marked one are still needed by MarginalizeRun for the first pair of its chain.
    optimization_.MarginalizeImuMeasurements(KeyframeVector(keep_range_start, keep_range_end));

    const ConstIterator marg_range_start = keep_range_end;
    CHECK(marg_range_start < marginalization_strategy.KeyframesEnd());
    const ConstIterator marg_range_end =
        marginalization_strategy.FindRangeEnd(marg_range_start, true);
    const KeyframeVector marginalization_keyframes(marg_range_start, marg_range_end);
    for (const DPtr<Keyframe>& keyframe : marginalization_keyframes) {
      map_->MarkKeyframeAsMarginalized(keyframe.GetId());
    }
    CHECK(!marginalization_keyframes.empty());
    CHECK(marg_range_end < marginalization_strategy.KeyframesEnd());

    // A run without a constraint (logged inside) still leaves the map: keeping it would leave
    // keyframes marked as marginalised and landmarks already gone.
    MarginalizeRun(*std::prev(keep_range_end), *marg_range_end, landmark_associator,
                   marginalized_landmark_ids, split_landmark_ids);
    // Removal has to follow MarginalizeRun, whose walk along the IMU links requires each keyframe
    // of the run to be resident.
    for (const DPtr<Keyframe>& keyframe : marginalization_keyframes) {
      map_->RemoveKeyframe(keyframe.GetId(), true);
      marginalized_keyframes->push_back(keyframe);
    }
    ++num_marginalization_ranges;
    position = marg_range_end;
  }
  // A window with no marked run, or with more than one, aborts here.
  CHECK_EQ(1, num_marginalization_ranges);
}

void MapSparsifier::MarginalizeRun(const DPtr<Keyframe>& begin_kf, const DPtr<Keyframe>& end_kf,
                                   LandmarkAssociator* landmark_associator,
                                   std::vector<generic::UniqueId>* marginalized_landmark_ids,
                                   std::vector<generic::UniqueId>* split_landmark_ids) {
  CHECK_NOTNULL(landmark_associator);
  CHECK_NOTNULL(marginalized_landmark_ids);
  CHECK_NOTNULL(split_landmark_ids);
  // GetMiddleKeyframes appends, so begin_kf stays in front. With begin K1, run M2 M3 and end K4
  // the chain has four keyframes and three IMU pairs.
  KeyframeVector chain = {begin_kf};
  GetMiddleKeyframes(begin_kf, end_kf, &chain);
  chain.push_back(end_kf);
  Eigen::VectorXd residual;
  const Eigen::SparseMatrix<double> J =
      ComputeImuJacobians(chain, optimization_.imu_integrator(), &residual);
  optimization_.ComputeGeneralizedVIConstraint(begin_kf, end_kf, generic::UniqueId(), J, residual,
                                               landmark_associator, marginalized_landmark_ids,
                                               split_landmark_ids);
}

}  // namespace visual_inertial_optimization
