#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_VIWLS_DRIVER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_VIWLS_DRIVER_H_

// visual_inertial_wls::VisualInertialWLS: the driver of online visual-inertial mapping. It owns
// the map being built, the map manager that turns odometry records into keyframes, and the back
// end's optimiser and sparsifier; per record pair it decides whether to solve the map's
// least-squares problem (or only triangulate), sparsifies full windows and keeps statistics.
//
//   ViwlsConfig config = CreateOnlineMappingConfigFromFlags();
//   config.online_mapping_config.enable_online_viwls = true;
//   std::shared_ptr<VisualInertialWLS> driver = VisualInertialWLS::Create(
//       {0}, false, config, calibration, &loop_closure_files, dataset_id);
//   if (driver->ProcessNewVisualInertialData(status, features) && driver->HasNewOptimizedMap()) {
//     std::shared_ptr<map_structure::Map> map = driver->GetCurrentMap();  // null below 2 keyframes
//   }
//
// Two drivers derive from it: BatchVIWLS formulates the problem afresh for every solve,
// IncrementalVIWLS keeps one problem alive and edits it (viwls_drivers.h).
//
// Threads: the processing calls (ProcessNewVisualInertialData, Reset, Stop, OptimizeFullMap,
// HasNewOptimizedMap, GetMapId) come from one thread; GetCurrentMap, GetDistortionLuts,
// CopyStatsForDisplay, FillViwlsStatus and SetViwlsStage may come from another at the same time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/image2.h"
#include "base/engine_data/mapping_records.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/unique_id.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/camera_tables.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/ceres_config.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/state_buffers.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/wls_options.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/map_manager.h"

namespace visual_inertial_optimization {
class MapOptimizer;
class MapSparsifier;
}  // namespace visual_inertial_optimization

namespace visual_inertial_wls {

struct ViwlsConfig {
  OnlineMappingConfig online_mapping_config;
  MapFormulationConfig map_formulation_config;
  visual_inertial_optimization::WlsOptions wls_options;
  visual_inertial_optimization::MapSparsifierConfig map_sparsifier_config;
  visual_inertial_optimization::MapLandmarkConfig map_landmark_config;
  visual_inertial_optimization::DebugOptions debug_options;
  // Every online solve.
  visual_inertial_optimization::CeresConfig online_solver_options;
  // OptimizeFullMap.
  visual_inertial_optimization::CeresConfig full_solver_options;
};

// The driver's configuration from the flags: online mapping off; online solves dogleg with at
// most 15 iterations, full-map solves Levenberg-Marquardt with the flags' iteration limit.
ViwlsConfig CreateOnlineMappingConfigFromFlags();

class VisualInertialWLS {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  using DistortionLuts = visual_inertial_optimization::DistortionTables;
  using UndistortionLuts = visual_inertial_optimization::UndistortionTables;
  using KeyframeEntries = MapManager::KeyframeEntries;

  // A solve slower than this counts towards the too-slow rule; this many in a row set it.
  static constexpr double kSlowSolveSeconds = 5.0;
  static constexpr int64_t kNumSlowSolvesToBeSlow = 3;
  // The stage published while a new map starts.
  static constexpr int32_t kNewMapStage = 4;
  // The map type of maps built online.
  static constexpr int32_t kOnlineMapType = 2;

  // An IncrementalVIWLS when online_mapping_config.incrementally_build_problem, else a
  // BatchVIWLS. Fatal when the two incrementally_build_problem switches differ, or when the
  // incremental driver is asked for with online mapping off.
  static std::shared_ptr<VisualInertialWLS> Create(
      const std::vector<int32_t>& camera_ids, bool visualization_enabled,
      const ViwlsConfig& viwls_config,
      std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
      const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
      const engine_data::DatasetId& dataset_id);

  virtual ~VisualInertialWLS();
  VisualInertialWLS(const VisualInertialWLS&) = delete;
  VisualInertialWLS& operator=(const VisualInertialWLS&) = delete;

  // Starts a new, empty map and moves the map manager, the optimiser and the sparsifier to it.
  virtual void Reset();

  // Ingests one record pair; true when at least one keyframe was added.
  virtual bool ProcessNewVisualInertialData(
      const std::shared_ptr<const engine_data::VioStatus>& status_record,
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_record) = 0;

  // Solving stops until the next Reset.
  void Stop() { stopped_.store(true, std::memory_order_release); }
  bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }
  bool IsOnlineMappingSlow() const { return online_mapping_slow_.load(std::memory_order_acquire); }
  bool HasNewOptimizedMap() const { return solve_ran_ && last_solve_succeeded_; }

  // The map when it holds at least two keyframes, else null (with an INFO line).
  std::shared_ptr<map_structure::Map> GetCurrentMap() const;
  generic::UniqueId GetMapId() const;
  const DistortionLuts& GetDistortionLuts() const { return distortion_luts_; }

  // One solve of the whole map with full_solver_options.
  void OptimizeFullMap();

  // Fill everything but number_of_maps and time_to_first_reset, which belong to the data manager.
  void CopyStatsForDisplay(engine_data::ViwlsData* viwls_data) const;
  void FillViwlsStatus(engine_data::ViwlsStatus* viwls_status) const;

  int32_t GetViwlsStage() const { return viwls_stage_.load(std::memory_order_acquire); }
  void SetViwlsStage(int32_t stage) { viwls_stage_.store(stage, std::memory_order_release); }

  void UpdateRelocalizationStatistics(
      const std::shared_ptr<const map_transport::StructureBasedRelocalizationData>&
          relocalization_data) {
    map_manager_->UpdateRelocalizationStatistics(relocalization_data);
  }
  bool IsMapUpdated() const { return map_manager_->IsMapUpdated(); }
  bool HasLoopClosure() const { return map_manager_->HasLoopClosure(); }
  std::shared_ptr<LoopClosureVisualizationData> GetLoopClosureData() const {
    return map_manager_->GetLoopClosureData();
  }
  MapManager* map_manager() { return map_manager_.get(); }

 protected:
  // Reads a monotonic clock in seconds; tests replace it to script solve times.
  using Clock = std::function<double()>;

  VisualInertialWLS(
      const std::vector<int32_t>& camera_ids, bool visualization_enabled,
      const ViwlsConfig& viwls_config,
      std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
      const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
      const engine_data::DatasetId& dataset_id);

  // The step both drivers share: the records go to the map manager and, when the pipeline runs
  // and the step added two keyframes or filled the window, the window is solved (or only
  // triangulated) and sparsified. The hooks below are where the drivers differ.
  bool RunStep(
      const std::shared_ptr<const engine_data::VioStatus>& status_record,
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_record,
      bool run_pipeline);
  virtual void PrepareSolve(const KeyframeEntries& latest_keyframes, bool two_keyframes_added) {}
  virtual void Solve(const KeyframeEntries& latest_keyframes) { RunOptimization(latest_keyframes); }
  virtual void TriangulateWithoutSolve(const KeyframeEntries& latest_keyframes) {
    RunTriangulation(latest_keyframes);
  }
  virtual void OnSparsified(bool two_keyframes_added, const KeyframeEntries& latest_keyframes,
                            const std::vector<generic::UniqueId>& marginalized_landmark_ids,
                            const std::vector<generic::UniqueId>& split_landmark_ids) {}
  // After the step let go of its window.
  virtual void OnWindowReleased(const KeyframeEntries& marginalized_keyframes) {}

  void RunOptimization(const KeyframeEntries& latest_keyframes);
  void RunTriangulation(const KeyframeEntries& latest_keyframes);
  void UpdateSolveTimeStatistics(double seconds);
  // The status record's age in seconds, microsecond resolution.
  static double LatencySeconds(const engine_data::VioStatus& status_record);
  // The map pointer as the other thread sees it.
  std::shared_ptr<map_structure::Map> LoadMap() const;

  ViwlsConfig viwls_config_;
  std::atomic<int32_t> viwls_stage_{kNewMapStage};
  // Written only by the processing thread, which may read it without map_pointer_mutex_; other
  // threads read it through LoadMap().
  std::shared_ptr<map_structure::Map> map_;
  mutable std::mutex map_pointer_mutex_;
  std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider_;
  DistortionLuts distortion_luts_;
  UndistortionLuts undistortion_luts_;
  std::unique_ptr<MapManager> map_manager_;
  std::unique_ptr<visual_inertial_optimization::MapSparsifier> map_sparsifier_;
  std::unique_ptr<visual_inertial_optimization::MapOptimizer> map_optimizer_;
  int64_t solve_time_counter_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> online_mapping_slow_{false};
  std::vector<int32_t> camera_ids_;
  // The cameras the map manager and the sparsifier work with.
  CameraEntries cameras_;
  visual_inertial_optimization::StateBuffers state_buffers_;
  // Atomic because CopyStatsForDisplay reads them on the publishing thread.
  std::atomic<uint64_t> num_solves_{0};
  std::atomic<uint64_t> num_skipped_solves_{0};
  std::atomic<double> latency_seconds_{0.0};
  bool last_solve_succeeded_ = false;
  bool solve_ran_ = false;
  bool force_solve_ = true;
  Clock clock_;

 private:
  friend class VisualInertialWLSTestPeer;

  void StartNewMap();
  void SetupCameras(CameraEntries* cameras);
  // With the map manager's IMU and the cameras.
  void CreateMapSparsifier();
};

}  // namespace visual_inertial_wls

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_VIWLS_DRIVER_H_
