/*
 * Drives visual-inertial mapping one record at a time. Create picks the incremental or the batch
 * driver, and RunStep takes a record through the map manager, then a solve or a triangulation,
 * then sparsification and the clean-up of the window. The manager, optimizer and sparsifier work
 * on one shared map, which Reset swaps for a new one. Status readers first copy the map pointer
 * under map_pointer_mutex_ and then lock the map's own mutex, so they can run beside a swap.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_driver.h"

#include <chrono>
#include <utility>

#include "base/commandlineflags/commandlineflags.h"
#include "base/generic/timer.h"
#include "base/geometry_toolbox/distortion_lut.h"
#include "base/logging/logging.h"
#include "base/statistics/statistics.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_optimizer.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_optimization/map_sparsifier.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/viwls_drivers.h"

DECLARE_double(VIWLS_vio_drift_tolerance_rotation);
DECLARE_double(VIWLS_vio_drift_tolerance_translation);
DECLARE_bool(enable_keypoint_pruning);
DECLARE_bool(enable_local_map_tracking);
DECLARE_double(local_map_tracking_search_radius);
DECLARE_double(local_reprojection_error_threshold);
DECLARE_uint64(VIWLS_add_every_nth_keyframe);
DECLARE_bool(VIWLS_enable_spatial_keyframing);
DECLARE_int32(VIWLS_min_reloc_inliers_to_skip_keyframe);
DECLARE_int32(VIWLS_min_num_spatially_close_keyframes);
DECLARE_double(VIWLS_spatial_keyframing_translation_delta);
DECLARE_double(VIWLS_spatial_keyframing_rotation_delta);
DECLARE_bool(VIWLS_use_vio_calibration_estimate);
DECLARE_bool(VIWLS_marginalize_spatially_close_keyframes);
DECLARE_bool(load_online_map_in_VIO);
DECLARE_bool(VIWLS_enable_lite_com);
DECLARE_bool(VIWLS_incrementally_build_problem);

namespace visual_inertial_wls {

namespace {

// The sensor id under which the calibration must hold the IMU; camera extrinsics are looked up
// against it.
constexpr int kImuCalibrationId = 100;
constexpr size_t kInertialStateCapacity = 1500;

// The initial clock_, read before and after each online solve. It is monotonic, so an adjustment
// of the wall clock cannot distort a measured duration.
double MonotonicSeconds() { return generic::MonotonicClockNanos() * 1e-9; }

}  // namespace

ViwlsConfig CreateOnlineMappingConfigFromFlags() {
  using namespace visual_inertial_optimization;
  ViwlsConfig config;
  config.online_mapping_config.enable_online_viwls = false;
  config.online_mapping_config.load_online_map_in_vio = FLAGS_load_online_map_in_VIO;
  config.online_mapping_config.enable_lite_com = FLAGS_VIWLS_enable_lite_com;
  config.online_mapping_config.incrementally_build_problem = FLAGS_VIWLS_incrementally_build_problem;

  MapFormulationConfig& f = config.map_formulation_config;
  f.vio_drift_tolerance_rotation = FLAGS_VIWLS_vio_drift_tolerance_rotation;
  f.vio_drift_tolerance_translation = FLAGS_VIWLS_vio_drift_tolerance_translation;
  f.enable_keypoint_pruning = FLAGS_enable_keypoint_pruning;
  f.enable_local_map_tracking = FLAGS_enable_local_map_tracking;
  f.local_map_tracking_search_radius = FLAGS_local_map_tracking_search_radius;
  f.local_reprojection_error_threshold = FLAGS_local_reprojection_error_threshold;
  f.add_every_nth_keyframe = FLAGS_VIWLS_add_every_nth_keyframe;
  f.enable_spatial_keyframing = FLAGS_VIWLS_enable_spatial_keyframing;
  f.min_reloc_inliers_to_skip_keyframe = FLAGS_VIWLS_min_reloc_inliers_to_skip_keyframe;
  f.min_num_spatially_close_keyframes = FLAGS_VIWLS_min_num_spatially_close_keyframes;
  f.spatial_keyframing_translation_delta = FLAGS_VIWLS_spatial_keyframing_translation_delta;
  f.spatial_keyframing_rotation_delta = FLAGS_VIWLS_spatial_keyframing_rotation_delta;
  f.use_vio_calibration_estimate = FLAGS_VIWLS_use_vio_calibration_estimate;
  f.marginalize_spatially_close_keyframes = FLAGS_VIWLS_marginalize_spatially_close_keyframes;

  config.wls_options = CreateWlsOptionsFromFlags();
  config.map_sparsifier_config = CreateMapSparsifierConfigFromFlags();
  config.map_landmark_config = CreateMapLandmarkConfigFromFlags();
  config.debug_options = CreateDebugOptionsFromFlags();
  config.online_solver_options =
      CreateCeresConfigFromFlags({80.0, 0.02, 1000.0, 2.0, 2}, /*use_dogleg=*/true);
  // Applies to the online solver only and overrides the flags' limit. OptimizeFullMap uses
  // full_solver_options, which keeps that limit.
  config.online_solver_options.options.max_num_iterations = 15;
  config.full_solver_options =
      CreateCeresConfigFromFlags({100.0, 0.002, 0.0, 0.0, 4}, /*use_dogleg=*/false);
  return config;
}

std::shared_ptr<VisualInertialWLS> VisualInertialWLS::Create(
    const std::vector<int32_t>& camera_ids, bool visualization_enabled,
    const ViwlsConfig& viwls_config,
    std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
    const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
    const engine_data::DatasetId& dataset_id) {
  // The switch is stored twice: the online copy chooses the driver class below, while the
  // wls_options copy goes to the MapOptimizer. If they differed, a driver could run with an
  // optimizer configured for the other mode.
  CHECK_EQ(viwls_config.online_mapping_config.incrementally_build_problem,
           viwls_config.wls_options.incrementally_build_problem);
  if (viwls_config.online_mapping_config.incrementally_build_problem) {
    // The incremental driver is accepted only with online mapping enabled; the batch driver has no
    // such condition here.
    CHECK(viwls_config.online_mapping_config.enable_online_viwls);
    // Fixed-size Eigen members can need stricter alignment than a plain allocation promises, so
    // the object and its reference count are placed through Eigen's aligned allocator.
    return std::allocate_shared<IncrementalVIWLS>(
        Eigen::aligned_allocator<IncrementalVIWLS>(), camera_ids, visualization_enabled,
        viwls_config, std::move(calibration_provider), loop_closure_file_provider, dataset_id);
  }
  return std::allocate_shared<BatchVIWLS>(Eigen::aligned_allocator<BatchVIWLS>(), camera_ids,
                                          visualization_enabled, viwls_config,
                                          std::move(calibration_provider),
                                          loop_closure_file_provider, dataset_id);
}

VisualInertialWLS::VisualInertialWLS(
    const std::vector<int32_t>& camera_ids, bool visualization_enabled,
    const ViwlsConfig& viwls_config,
    std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
    const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
    const engine_data::DatasetId& dataset_id)
    : viwls_config_(viwls_config),
      calibration_provider_(std::move(calibration_provider)),
      camera_ids_(camera_ids),
      state_buffers_(kInertialStateCapacity),
      clock_(MonotonicSeconds) {
  // Must come before StartNewMap and SetupCameras, which both dereference the provider.
  CHECK(calibration_provider_ != nullptr);
  distortion_luts_.max_load_factor(1.0f);
  undistortion_luts_.max_load_factor(1.0f);
  // Another doubled switch: the optimizer is given wls_options and the map manager
  // online_mapping_config, so a mismatch would leave the two parts in different modes.
  CHECK_EQ(viwls_config_.wls_options.enable_lite_com,
           viwls_config_.online_mapping_config.enable_lite_com);
  // The order from here on is fixed. The map manager takes both the map and the cameras, so those
  // come first, and the sparsifier comes last because it asks the manager for its IMU entry.
  StartNewMap();
  map_optimizer_ = std::make_unique<visual_inertial_optimization::MapOptimizer>(
      viwls_config_.wls_options, viwls_config_.map_landmark_config, viwls_config_.debug_options);
  SetupCameras(&cameras_);
  map_manager_ = std::make_unique<MapManager>(
      visualization_enabled, viwls_config_.map_formulation_config,
      viwls_config_.online_mapping_config, viwls_config_.map_sparsifier_config, cameras_, map_,
      calibration_provider_, loop_closure_file_provider, dataset_id);
  CreateMapSparsifier();
}

void VisualInertialWLS::CreateMapSparsifier() {
  const MapManager::ImuEntry imu = map_manager_->imu();
  std::vector<map_structure::DPtr<map_structure::Camera>> camera_handles;
  for (const CameraEntry& camera : cameras_) camera_handles.emplace_back(camera.first, camera.second);
  // No camera models: the sparsifier works from the cameras' own parameters.
  map_sparsifier_ = std::make_unique<visual_inertial_optimization::MapSparsifier>(
      viwls_config_.map_sparsifier_config, viwls_config_.map_landmark_config.landmark_param,
      calibration_provider_, camera_handles, imu, visual_inertial_optimization::CameraModelLookup(),
      map_);
}

// Defined here, where MapOptimizer and MapSparsifier are complete types, as deleting them through
// a unique_ptr requires.
VisualInertialWLS::~VisualInertialWLS() = default;

// Gives each camera a newly generated id and files its distortion and undistortion tables under
// that id, which is how the solver calls receive them. Reset does not repeat this, so cameras, ids
// and tables carry over from one map to the next.
void VisualInertialWLS::SetupCameras(CameraEntries* cameras) {
  CHECK_NOTNULL(cameras);
  cameras->clear();
  for (const int32_t camera_id : camera_ids_) {
    const generic::UniqueId id = generic::UniqueIdGenerator::Instance()->Generate();
    const camera_models::CameraModel<double>& model = calibration_provider_->GetCameraModel(camera_id);
    const geometry_toolbox::TypedTransformation<double> I_T_C =
        calibration_provider_->GetExtrinsics(static_cast<brenvik::SensorFrameId>(kImuCalibrationId),
                                            static_cast<brenvik::SensorFrameId>(camera_id));
    cameras->emplace_back(id, std::make_shared<map_structure::Camera>(model, camera_id, I_T_C));
    // Fatal for a model other than the field-of-view and radial ones, as for the back end.
    distortion_luts_[id] = geometry_toolbox::MakeDistortionLUT(model.params());
    undistortion_luts_[id] = geometry_toolbox::MakeUndistortionLUT(model.params());
  }
}

// Prepares the new map fully before storing it in map_, so a thread in LoadMap gets either the old
// map or a finished new one. The solve history is then cleared, because counts, latency and the
// slow flag describe a single map.
void VisualInertialWLS::StartNewMap() {
  auto map = std::make_shared<map_structure::Map>();
  map->SetMapType(kOnlineMapType);
  const std::shared_ptr<engine_data::GeoLocation>& geo_location =
      calibration_provider_->GetGeoLocation();
  CHECK(geo_location != nullptr);
  // The quaternion is the identity with w last, so only the translation, the location's ECEF
  // point, is set.
  map->SetEcefToTarnel(geometry_toolbox::TypedTransformation<double>(
      Eigen::Vector4d(0.0, 0.0, 0.0, 1.0), geo_location->ToEcef()));
  {
    // The publishing thread loads the pointer under this mutex; the old map is released when its
    // last holder lets go.
    std::lock_guard<std::mutex> lock(map_pointer_mutex_);
    map_ = std::move(map);
  }
  // The release store pairs with the acquire load in CopyStatsForDisplay.
  viwls_stage_.store(kNewMapStage, std::memory_order_release);
  solve_time_counter_ = 0;
  stopped_.store(false, std::memory_order_release);
  online_mapping_slow_.store(false, std::memory_order_release);
  last_solve_succeeded_ = false;
  solve_ran_ = false;
  latency_seconds_ = 0.0;
  num_skipped_solves_ = 0;
  num_solves_ = 0;
  // Makes the first window on the new map get a solve even if the manager sees no need for one.
  force_solve_ = true;
  state_buffers_.Clear();
}

// The returned pointer shares ownership, so the caller's map survives a Reset. The pointer mutex
// is released on return, before callers lock the map. Holding it while locking the map could
// deadlock with Reset, which holds the old map's mutex when StartNewMap takes the pointer mutex.
std::shared_ptr<map_structure::Map> VisualInertialWLS::LoadMap() const {
  std::lock_guard<std::mutex> lock(map_pointer_mutex_);
  return map_;
}

void VisualInertialWLS::Reset() {
  // Nobody reads the old map while the driver and its parts move to the new one.
  const std::shared_ptr<map_structure::Map> old_map = map_;
  // StartNewMap drops the driver's reference to the old map, so old_map keeps it, and the mutex
  // locked here, alive. The lock is declared second and thus released before that last reference
  // can go. A reader already waiting on this mutex still reports on the old map afterwards.
  std::lock_guard<std::mutex> old_map_lock(old_map->mutex());
  StartNewMap();
  // The optimizer is rebuilt from the same options. The manager and the sparsifier are kept, but
  // both were given the old map earlier and must be pointed at the new one.
  map_optimizer_ = std::make_unique<visual_inertial_optimization::MapOptimizer>(
      viwls_config_.wls_options, viwls_config_.map_landmark_config, viwls_config_.debug_options);
  map_manager_->Reset(map_);
  map_sparsifier_->SetMap(map_);
}

generic::UniqueId VisualInertialWLS::GetMapId() const { return map_->GetId(); }

// Returns null while the map has fewer than two keyframes. The map's mutex is released on return,
// so a caller that reads the contents has to lock it again.
std::shared_ptr<map_structure::Map> VisualInertialWLS::GetCurrentMap() const {
  std::shared_ptr<map_structure::Map> map = LoadMap();
  std::lock_guard<std::mutex> lock(map->mutex());
  if (map->GetNumKeyframes() > 1u) return map;
  LOG(INFO) << "The number of keyframes in the current map is less than 2 keyframes. This is not "
               "a valid map right now.";
  return nullptr;
}

double VisualInertialWLS::LatencySeconds(const engine_data::VioStatus& status_record) {
  // creation_time must come from steady_clock in the same run for the difference to mean anything.
  // The cast drops fractions of a microsecond: 2.5 ms becomes 2500 and then 0.0025 s.
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now() - status_record.creation_time)
                             .count();
  return micros * 1e-6;
}

// Hands one record to the map manager and, when a window is due, optimizes and thins the map. With
// run_pipeline false only the manager's part runs. The result tells whether keyframes were added,
// not whether a solve took place or succeeded.
bool VisualInertialWLS::RunStep(
    const std::shared_ptr<const engine_data::VioStatus>& status_record,
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_record,
    bool run_pipeline) {
  CHECK(status_record != nullptr);
  const KeyframeEntries keyframes_added =
      map_manager_->ProcessNewData(status_record, feature_record, run_pipeline, map_);
  if (run_pipeline) {
    visual_inertial_optimization::MarginalizationStrategy* strategy =
        map_manager_->GetMarginalizationStrategy();
    const bool two_keyframes_added = keyframes_added.size() == 2u;
    // A record that adds two keyframes is handled at once, even if the window is not full.
    // Otherwise the work waits until the strategy reports a full window.
    if (two_keyframes_added || strategy->IsWindowFull()) {
      // A full window is expected only in a step that added a keyframe; anything else is fatal.
      CHECK(!keyframes_added.empty());
      // Declared outside the inner block because OnWindowReleased needs it after latest_keyframes
      // has gone out of scope.
      KeyframeEntries marginalized_keyframes;
      {
        KeyframeEntries latest_keyframes;
        map_manager_->GetWindowKeyframes(&latest_keyframes);
        // Decided before PrepareSolve, so the member already tells whether a solve follows.
        solve_ran_ = map_manager_->NeedsOptimization() || force_solve_;
        PrepareSolve(latest_keyframes, two_keyframes_added);
        if (solve_ran_) {
          Solve(latest_keyframes);
        } else {
          // The collector gets each skip as it happens, while num_skipped_solves_ counts for the
          // current map only, as StartNewMap zeroes it.
          statistics::StatsCollector("OVIWLS_Num_Skipped_Solves").IncrementOne();
          TriangulateWithoutSolve(latest_keyframes);
          ++num_skipped_solves_;
        }
        std::vector<generic::UniqueId> marginalized_landmark_ids;
        std::vector<generic::UniqueId> split_landmark_ids;
        // Sparsify reads the strategy while it still describes the window just processed, and
        // fills the three lists that the following calls use. Resetting the strategy first would
        // hide that window from it.
        map_sparsifier_->Sparsify(force_solve_, two_keyframes_added, *strategy,
                                  &map_manager_->landmark_associator(), &marginalized_keyframes,
                                  &marginalized_landmark_ids, &split_landmark_ids);
        strategy->ResetToLastKeyframe();
        map_manager_->RemoveKeyframes(marginalized_keyframes);
        OnSparsified(two_keyframes_added, latest_keyframes, marginalized_landmark_ids,
                     split_landmark_ids);
        // Cleared only now because Sparsify also takes the flag. A step that handles no window
        // does not get here, so a forced solve stays pending until one does.
        force_solve_ = false;
        // Comes last so that local map tracking works from the map after the solve and the
        // removals.
        map_manager_->UpdateLocalMapTracking(map_);
      }
      OnWindowReleased(marginalized_keyframes);
    }
  }
  // Counts from the creation of the status record, so time spent waiting before this call is
  // included. It is updated even when no window was handled.
  latency_seconds_ = LatencySeconds(*status_record);
  return !keyframes_added.empty();
}

// The invalidation runs before the clock is read, so it is not part of the measured solve time.
// state_buffers_ is a member handed to each online solve, and StartNewMap clears it so that
// nothing carries over to another map.
void VisualInertialWLS::RunOptimization(const KeyframeEntries& latest_keyframes) {
  map_optimizer_->InvalidateUnderobservedLandmarks(map_.get(), nullptr);
  const double start = clock_();
  last_solve_succeeded_ = map_optimizer_->Optimize(
      viwls_config_.online_solver_options, distortion_luts_, undistortion_luts_,
      visual_inertial_optimization::KeyframeIdSet(), /*keep_camera_tables=*/true,
      latest_keyframes, &map_manager_->landmark_associator(), map_.get(), &state_buffers_);
  // The outcome is not examined here: a failed solve is timed, counted and reported to the manager
  // like a good one, and last_solve_succeeded_ alone records the difference.
  UpdateSolveTimeStatistics(clock_() - start);
  ++num_solves_;
  map_manager_->OnMapOptimized();
}

// Leaves the solve counters, the timing and last_solve_succeeded_ untouched, and tells the manager
// about a triangulation rather than an optimization.
void VisualInertialWLS::RunTriangulation(const KeyframeEntries& latest_keyframes) {
  map_optimizer_->Triangulate(distortion_luts_, undistortion_luts_, latest_keyframes,
                              &map_manager_->landmark_associator(), map_.get(), nullptr, nullptr);
  map_manager_->OnMapTriangulated();
}

void VisualInertialWLS::UpdateSolveTimeStatistics(double seconds) {
  LOG(INFO) << "online_viwls_solve_time in seconds = " << seconds
            << " solve_time_counter_ = " << solve_time_counter_;
  statistics::StatsCollector("VIWLS_solve_time").AddSample(seconds);
  if (seconds > kSlowSolveSeconds) {
    // Counts slow solves in a row; a solve of exactly kSlowSolveSeconds or less starts the count
    // again. With a threshold of 3, the run slow, slow, fast, slow, slow, slow raises the flag at
    // the sixth solve. Testing for equality stores and logs it once per streak. A later fast solve
    // does not lower the flag; StartNewMap does.
    if (++solve_time_counter_ == kNumSlowSolvesToBeSlow) {
      online_mapping_slow_.store(true, std::memory_order_release);
      LOG(INFO) << "Setted online mapping to be slow since solves are taking a long time.";
    }
  } else {
    solve_time_counter_ = 0;
  }
}

// Takes no window keyframes and stays out of the statistics: it is neither timed nor added to
// num_solves_, so a long full solve cannot mark online mapping as slow.
void VisualInertialWLS::OptimizeFullMap() {
  last_solve_succeeded_ = map_optimizer_->OptimizeStandalone(
      viwls_config_.full_solver_options, distortion_luts_, undistortion_luts_,
      visual_inertial_optimization::KeyframeIdSet(), /*keep_camera_tables=*/false,
      &map_manager_->landmark_associator(), map_.get());
  map_manager_->OnMapOptimized();
}

void VisualInertialWLS::CopyStatsForDisplay(engine_data::ViwlsData* viwls_data) const {
  CHECK_NOTNULL(viwls_data);
  const std::shared_ptr<map_structure::Map> map = LoadMap();
  std::lock_guard<std::mutex> lock(map->mutex());
  viwls_data->viwls_counter = map_manager_->num_loop_closure_constraints();
  viwls_data->number_of_keyframes = map->GetNumKeyframes();
  uint64_t num_triangulated = 0;
  for (const map_structure::DPtr<map_structure::PointLandmark>& landmark_dptr :
       map->point_landmarks()) {
    // is_valid is read through the handle, so a landmark that is not resident is fatal.
    CHECK(landmark_dptr.IsResident());
    if (landmark_dptr->is_valid) ++num_triangulated;
  }
  viwls_data->number_of_good_landmarks = num_triangulated;
  // Slot 0 holds the solves run and slot 1 those skipped, both counted since the current map
  // began.
  viwls_data->optimization_statistics[0] = num_solves_;
  viwls_data->optimization_statistics[1] = num_skipped_solves_;

  // The newest keyframe: greatest timestamp, the first met among equals.
  const map_structure::Keyframe* newest = nullptr;
  for (const auto& [id, keyframe] : map->keyframes()) {
    if (newest == nullptr || keyframe->timestamp > newest->timestamp) newest = keyframe.Get();
  }
  // For a map without keyframes, the position, length and time fields keep the values the caller
  // passed in.
  if (newest != nullptr) {
    const Eigen::Vector3d position = newest->G_T_I.translation();
    viwls_data->distance_from_origin = position.norm();
    double length = 0.0;
    const map_structure::Keyframe* oldest = newest;
    // Walks back from the newest keyframe and adds the straight distance of each link. Keyframes
    // at 0, 3 and 7 m on a line give 4 + 3 = 7. The links must not form a cycle, or the walk would
    // not end.
    for (;;) {
      // The IMU link is preferred, and the generalized one is followed only where the first is not
      // resident. With neither, the chain ends, so length and time span cover the chain reached
      // from the newest keyframe, which may be shorter than the whole map. A lone keyframe gives
      // zero for both.
      const map_structure::DPtr<map_structure::Keyframe>& previous =
          oldest->incoming_imu_constraint.IsResident()
              ? oldest->incoming_imu_constraint
              : oldest->incoming_generalized_vi_constraint;
      if (!previous.IsResident()) break;
      length += (oldest->G_T_I.translation() - previous->G_T_I.translation()).norm();
      oldest = previous.Get();
    }
    viwls_data->trajectory_length = length;
    for (int i = 0; i < 3; ++i) viwls_data->newest_keyframe_position[i] = position(i);
    viwls_data->time_span = newest->timestamp - oldest->timestamp;
  }
  // The record has no slot for a latency in seconds: whole microseconds go into
  // optimization_counter.
  viwls_data->optimization_counter = static_cast<uint64_t>(latency_seconds_ * 1e6 + 0.5);
  viwls_data->mapping_state = static_cast<uint32_t>(viwls_stage_.load(std::memory_order_acquire));
}

void VisualInertialWLS::FillViwlsStatus(engine_data::ViwlsStatus* viwls_status) const {
  CHECK_NOTNULL(viwls_status);
  const std::shared_ptr<map_structure::Map> map = LoadMap();
  std::lock_guard<std::mutex> lock(map->mutex());
  viwls_status->map_id = map->GetId();
  viwls_status->number_of_keyframes = static_cast<int32_t>(map->GetNumKeyframes());
  viwls_status->number_of_landmarks = static_cast<int32_t>(map->GetNumPointLandmarks());
  int32_t num_observations = 0;
  for (const map_structure::DPtr<map_structure::PointLandmark>& landmark : map->point_landmarks()) {
    CHECK(landmark.IsResident());
    if (landmark->is_valid) {
      // Only valid landmarks contribute, while number_of_landmarks is not filtered. Three
      // landmarks with 4, 5 and 6 observations, the last one invalid, give 3 landmarks and 9
      // measurements.
      num_observations += static_cast<int32_t>(landmark->incoming_visual_constraints.size());
    }
  }
  viwls_status->number_of_measurements = num_observations;
}

}  // namespace visual_inertial_wls
