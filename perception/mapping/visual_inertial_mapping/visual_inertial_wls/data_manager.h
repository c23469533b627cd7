#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_DATA_MANAGER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_DATA_MANAGER_H_

// visual_inertial_wls::DataManager: the online mapping of a session. It owns the data filter that
// pairs odometry statuses with feature tracks, the mapping driver that builds the current map and
// the multi-map manager that keeps the finished maps and merges them.
//
// Per frame pair (ProcessData, on the processing thread) it notices odometry resets (the map is
// stored and a new one begins), stops mapping for good when the process uses too much memory,
// splits a map that grew too large or too slow to solve, hands the pair to the driver and, when
// the driver has a newly optimised map, raises the publish-maps signal. PublishMaps (on the
// publishing thread) merges maps when needed and publishes the maps connected to the base map:
// to loop detection with what changed since their last publication, and to the pose manager as
// keyframe poses in the base map.
//
//   DataManager manager(config, calibration, &file_provider, {0}, dataset_id);
//   visual_inertial_mapping_tbb::ConnectDataManager(&manager, &graph, performance_manager);
//
// Outputs are function objects installed by the wiring before data flows; an empty one is not
// connected (the publish-maps signal and the display-data output are required).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/image2.h"
#include "base/engine_data/image_claim_check.h"
#include "base/engine_data/mapping_records.h"
#include "base/engine_data/vio_status.h"
#include "base/generic/unique_id.h"
#include "base/geometry_toolbox/typed_transformation.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/loop_closure/loop_detector_manager/include/loop_detector_manager/map_loading_information.h"
#include "perception/map_data/map_structure/map.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/data_filter.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/mapping_config.h"

namespace loop_closure {
class LoopClosureFileProvider;
}  // namespace loop_closure

namespace visual_inertial_wls {

class MultiMapManager;
class VisualInertialWLS;

class DataManager {
 public:
  using ImageClaimCheck = engine_data::ImageClaimCheck;
  using ImageClaimCheckPair = engine_data::ImageClaimCheckPair;
  using ViwlsDataPublisher = std::function<void(const std::shared_ptr<const engine_data::ViwlsData>&)>;
  using SparseMappingStatusPublisher = std::function<void(const engine_data::SparseMappingState&)>;
  using PublishMapsCallback = std::function<void()>;
  using MapUpdatePublisher =
      std::function<void(const std::shared_ptr<const localization::MapLoadingInformation>&)>;
  using ViwlsStatusPublisher = std::function<void(const engine_data::ViwlsStatus&)>;
  using LoopClosureVisualizationCallback =
      std::function<void(const std::shared_ptr<LoopClosureVisualizationData>&)>;
  using CalibrationMapCallback = std::function<void(const std::shared_ptr<map_structure::Map>&)>;

  // Values of the driver's stage around the data manager's own steps.
  static constexpr int32_t kStageMerged = 0;
  static constexpr int32_t kStageMerging = 1;
  static constexpr int32_t kStageFullyOptimized = 2;

  // `loop_closure_file_provider` is not owned and must outlive the data manager.
  DataManager(const MappingConfig& config,
              std::shared_ptr<const calibration_provider::CalibrationProvider> calibration_provider,
              const loop_closure::LoopClosureFileProvider* loop_closure_file_provider,
              const std::vector<int32_t>& camera_ids, const engine_data::DatasetId& dataset_id);
  virtual ~DataManager();
  DataManager(const DataManager&) = delete;
  DataManager& operator=(const DataManager&) = delete;

  // The three entries the graph drives; virtual so that the wiring can be checked against a
  // recording data manager.
  // The per-frame step; processing thread only.
  virtual void ProcessData(
      const std::shared_ptr<const engine_data::VioStatus>& vio_status,
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_tracks_ptr);
  // A relocalisation result from loop detection; any thread.
  virtual void OnStructureBasedRelocalization(
      std::shared_ptr<const map_transport::StructureBasedRelocalizationData> relocalization_data);
  // The publish-maps signal's consumer; publishing thread only.
  virtual void PublishMaps();

  const std::shared_ptr<DataFilter>& data_filter() const { return data_filter_; }

  void set_viwls_data_publisher(ViwlsDataPublisher p) { viwls_data_publisher_ = std::move(p); }
  void set_sparse_mapping_status_publisher(SparseMappingStatusPublisher p) {
    sparse_mapping_status_publisher_ = std::move(p);
  }
  void set_publish_maps_callback(PublishMapsCallback c) { publish_maps_callback_ = std::move(c); }
  void set_map_update_publisher(MapUpdatePublisher p) { map_update_publisher_ = std::move(p); }
  void set_viwls_status_publisher(ViwlsStatusPublisher p) {
    viwls_status_publisher_ = std::move(p);
  }

  const MappingConfig& mapping_config() const { return mapping_config_; }
  bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }
  double first_frame_time() const { return first_frame_time_; }
  double first_map_duration() const { return first_map_duration_.load(std::memory_order_acquire); }
  VisualInertialWLS* viwls() const { return viwls_.get(); }
  MultiMapManager* multi_map_manager() const { return multi_map_manager_.get(); }

 private:
  friend class DataManagerTestPeer;

  struct PublishedMapContent {
    std::unordered_set<generic::UniqueId, generic::UniqueIdHash> keyframe_ids;
    std::unordered_set<generic::UniqueId, generic::UniqueIdHash> landmark_ids;
  };

  int32_t ReadProcessMemoryKb() const;
  void HandleVioReset(double timestamp);
  void StopOnlineMapping();
  bool RunViwlsOperations(
      const std::shared_ptr<const engine_data::VioStatus>& vio_status,
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_tracks_ptr);
  void RunVisualizationOperations(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& feature_tracks_ptr);

  // Map life cycle (processing thread).
  void StoreActiveMap();
  void FinishMap();
  void SaveAndResetMap(const engine_data::VioStatus& vio_status);

  // Publishing.
  void PrepareMapsForLocalizer(std::vector<std::shared_ptr<map_structure::Map>>* tarnels_to_send_to_localizer);
  void SendMapsToLocalizer(const std::vector<std::shared_ptr<map_structure::Map>>& maps);
  void PublishSparseMappingStatus();
  void PublishViwlsStatus();
  void PublishViwlsData();

  // Image buffers; callers hold image_buffer_mutex_.
  std::deque<ImageClaimCheck>::iterator GetImagePtrFromClaimCheckBuffer(
      const generic::UniqueId& keyframe_id, double timestamp);
  void EraseOldImages(double timestamp);

  MappingConfig mapping_config_;
  OnlineMappingConfig online_mapping_config_;
  DataManagerConfig data_manager_config_;
  MapLifeCycleConfig map_life_cycle_config_;

  ViwlsDataPublisher viwls_data_publisher_;
  LoopClosureVisualizationCallback loop_closure_visualization_callback_;
  SparseMappingStatusPublisher sparse_mapping_status_publisher_;
  PublishMapsCallback publish_maps_callback_;
  CalibrationMapCallback calibration_map_callback_;
  MapUpdatePublisher map_update_publisher_;
  ViwlsStatusPublisher viwls_status_publisher_;

  std::deque<ImageClaimCheck> mono_image_buffer_;
  std::deque<ImageClaimCheckPair> stereo_image_buffer_;
  std::atomic<bool> last_optimization_performed_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int32_t> has_data_since_reset_{0};
  std::mutex image_buffer_mutex_;
  // Publishing thread only.
  std::unordered_map<generic::UniqueId, PublishedMapContent, generic::UniqueIdHash>
      published_map_content_;
  std::shared_ptr<DataFilter> data_filter_;
  std::shared_ptr<VisualInertialWLS> viwls_;
  std::unique_ptr<MultiMapManager> multi_map_manager_;
  double first_frame_time_ = 0.0;
  // Written on the processing thread, published from both.
  std::atomic<double> first_map_duration_{0.0};
  geometry_toolbox::TypedTransformation<double> last_vio_pose_;
  geometry_toolbox::TypedTransformation<double> last_keyframe_map_pose_;
  generic::UniqueId map_id_prev_;
  std::vector<int32_t> camera_ids_;
  // Where the resident size is read; tests point it at a fixture.
  std::string process_status_path_ = "/proc/self/status";
};

}  // namespace visual_inertial_wls

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_WLS_DATA_MANAGER_H_
