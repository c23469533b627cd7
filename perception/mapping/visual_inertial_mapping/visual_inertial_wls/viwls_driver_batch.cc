/*
 * Hands a record pair to the base class's shared step and returns its result.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_drivers.h"

namespace visual_inertial_wls {

BatchVIWLS::BatchVIWLS(
    const std::vector<int32_t>& camera_ids, bool visualization_enabled,
    const ViwlsConfig& viwls_config,
    std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
    const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
    const engine_data::DatasetId& dataset_id)
    : VisualInertialWLS(camera_ids, visualization_enabled, viwls_config,
                        std::move(calibration_provider), loop_closure_file_provider, dataset_id) {}

BatchVIWLS::~BatchVIWLS() = default;

// After Stop, or with online mapping off, the pair still goes to the shared step with the pipeline
// switched off, so the map manager gets the records while the window is neither solved nor
// sparsified.
bool BatchVIWLS::ProcessNewVisualInertialData(
    const std::shared_ptr<const engine_data::VioStatus>& status_record,
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_record) {
  return RunStep(status_record, feature_record,
                 !IsStopped() && viwls_config_.online_mapping_config.enable_online_viwls);
}

}  // namespace visual_inertial_wls
