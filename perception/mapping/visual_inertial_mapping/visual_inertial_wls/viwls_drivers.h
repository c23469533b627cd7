#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_VIWLS_DRIVERS_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_VIWLS_DRIVERS_H_

// The two mapping drivers behind VisualInertialWLS::Create.
//
// Per record pair both hand the records to the map manager; when the step added two keyframes or
// filled the keyframe window they solve (or, when the map manager sees no need, triangulate),
// sparsify the window and restart it. The first such step of every map always solves.
//
// BatchVIWLS: the back end formulates the whole problem for every solve. While stopped, or with
// online mapping off, keyframes are still added but nothing is solved or sparsified.
// IncrementalVIWLS: one problem lives across steps: new keyframes' states are appended,
// marginalised states and landmarks removed, the inertial terms of the kept states re-linked.
// After every update its state buffers are checked against the map (fatal on a mismatch). It
// needs online mapping on and does nothing at all while stopped.

#include <memory>
#include <vector>

#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/viwls_problem.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_driver.h"

namespace visual_inertial_wls {

class BatchVIWLS : public VisualInertialWLS {
 public:
  BatchVIWLS(const std::vector<int32_t>& camera_ids, bool visualization_enabled,
             const ViwlsConfig& viwls_config,
             std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
             const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
             const engine_data::DatasetId& dataset_id);
  ~BatchVIWLS() override;

  bool ProcessNewVisualInertialData(
      const std::shared_ptr<const engine_data::VioStatus>& status_record,
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_record)
      override;
};

class IncrementalVIWLS : public VisualInertialWLS {
 public:
  IncrementalVIWLS(
      const std::vector<int32_t>& camera_ids, bool visualization_enabled,
      const ViwlsConfig& viwls_config,
      std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
      const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
      const engine_data::DatasetId& dataset_id);
  ~IncrementalVIWLS() override;

  void Reset() override;
  bool ProcessNewVisualInertialData(
      const std::shared_ptr<const engine_data::VioStatus>& status_record,
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_record)
      override;

  const visual_inertial_optimization::ViwlsProblem& problem() const { return *problem_; }

 private:
  void PrepareSolve(const KeyframeEntries& latest_keyframes, bool two_keyframes_added) override;
  void Solve(const KeyframeEntries& latest_keyframes) override;
  void TriangulateWithoutSolve(const KeyframeEntries& latest_keyframes) override;
  void OnSparsified(bool two_keyframes_added, const KeyframeEntries& latest_keyframes,
                    const std::vector<generic::UniqueId>& marginalized_landmark_ids,
                    const std::vector<generic::UniqueId>& split_landmark_ids) override;
  void OnWindowReleased(const KeyframeEntries& marginalized_keyframes) override;

  void UpdateProblem(const KeyframeEntries& latest_keyframes, bool two_keyframes_added,
                     size_t* start_index, std::vector<generic::UniqueId>* landmark_ids_to_update);
  void UpdateStateBuffers(const KeyframeEntries& latest_keyframes, bool two_keyframes_added,
                          size_t* start_index);
  void CheckStateBuffers() const;
  void RemoveMarginalizedStates(bool two_keyframes_added, const KeyframeEntries& latest_keyframes,
                                const std::vector<generic::UniqueId>& marginalized_landmark_ids,
                                const std::vector<generic::UniqueId>& split_landmark_ids,
                                size_t start_index);
  void RelinkInertialTerms(bool two_keyframes_added, size_t start_index);
  // Deletes the inertial cost objects recorded for a keyframe whose terms left the problem.
  void DeleteInertialCostTerms(const generic::UniqueId& keyframe_id);

  std::unique_ptr<visual_inertial_optimization::ViwlsProblem> problem_;
  // Of the current step: the first new state and the landmarks whose terms are rebuilt.
  size_t start_index_ = 0;
  std::vector<generic::UniqueId> landmark_ids_to_update_;
};

}  // namespace visual_inertial_wls

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_VIWLS_DRIVERS_H_
