#ifndef KX_PERCEPTION_MOTION_TRACKING_CONTEXT_H_
#define KX_PERCEPTION_MOTION_TRACKING_CONTEXT_H_

// The perception engine of one session: builds the channel graph with its scheduler threads,
// wires every processing node into it and owns them all.
//
//   std::unique_ptr<MotionTrackingInterface> engine =
//       CreateMotionTrackingContext(provider, dataset_id, log_sink);
//   data_source->SetImuOutput(engine->RegisterImuInput());
//   extractor->SetFeatureOutput(engine->RegisterFeaturesInput());
//
// Wiring order: pose manager, world-node and point-cloud handlers, thread placement, feature
// node, odometry, mapping and loop detection (mode 1), plane detection, reset and image
// publishers, image cache, statistics gatherer.
//
// Teardown first disconnects every channel (a delivery under way finishes, later publishing
// reaches nobody), stops the self-threaded queues and drains and joins the scheduler's workers, so
// no callback runs once the nodes go; input functions kept by others then do nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/engine_data/image2.h"
#include "base/engine_data/image_claim_check.h"
#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"
#include "infrastructure/performance_manager/performance_manager.h"
#include "kx/perception/mapping_back_end.h"
#include "kx/perception/motion_tracking_interface.h"
#include "logs/proto/vr/veltro/veltro_log.pb.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/pose_manager/pose_manager_interface.h"

namespace feature_combo {
class FeatureComboNode;
}  // namespace feature_combo
namespace plane_detection_with_nodes {
class PlaneDetectionManager;
}  // namespace plane_detection_with_nodes
namespace statistics_gatherer {
class StatisticsGatherer;
}  // namespace statistics_gatherer
namespace visual_inertial_odometry_tbb {
struct VioGraph;
}  // namespace visual_inertial_odometry_tbb

namespace kx {
namespace perception {

using LogSink = std::function<void(logs::proto::vr::veltro::VeltroLog)>;

class MotionTrackingContext : public MotionTrackingInterface {
 public:
  struct Config {
    // 1: mapping and loop detection as well; anything else: odometry, planes and statistics.
    int32_t mode = 1;
    // No initialisation attempt is skipped for lateness, and mapping runs on the workers.
    bool run_synchronously = false;
    int32_t image_cache_capacity = 6;
    bool enable_statistics = true;
  };

  // What the context takes from the device; tests replace it.
  struct Environment {
    // Online processors; 0 (unknown) counts as 1.
    unsigned num_processors = 0;
    performance_manager::PerformanceManager::Platform performance;
    MappingBackEndBuilder mapping_back_end;
  };
  static Environment DeviceEnvironment();

  MotionTrackingContext(
      const Config& config,
      const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
      const engine_data::DatasetId& dataset_id, LogSink log_sink,
      std::unique_ptr<pose_manager::PoseManagerInterface> pose_manager);
  MotionTrackingContext(
      const Config& config,
      const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
      const engine_data::DatasetId& dataset_id, LogSink log_sink,
      std::unique_ptr<pose_manager::PoseManagerInterface> pose_manager,
      const Environment& environment);
  ~MotionTrackingContext() override;
  MotionTrackingContext(const MotionTrackingContext&) = delete;
  MotionTrackingContext& operator=(const MotionTrackingContext&) = delete;

  ImuInput RegisterImuInput() override;
  FeaturesInput RegisterFeaturesInput() override;
  ImagesInput RegisterImagesInput() override;

  void SetSchedulerActiveCallback(std::function<void()> callback) override;
  void SetSchedulerIdleCallback(std::function<void()> callback) override;
  void ClearSchedulerActiveCallback() override;
  void ClearSchedulerIdleCallback() override;

  util::Status GetDevicePose(int64_t timestamp_ns, Transformation* G_T_I) override;
  util::StatusOr<pose_manager::AnchorNode*> CreateAnchorNode(int64_t timestamp_ns) override;
  util::StatusOr<Transformation> GetAnchorPose(const pose_manager::AnchorNode* target,
                                               const pose_manager::PoseNode* base) override;
  void RemoveAnchorNode(const pose_manager::AnchorNode* anchor) override;

  void AddWorldPoseNodeChangedCallback(WorldPoseNodeChangedCallback callback) override;
  void AddPointCloudCallback(PointCloudCallback callback) override;

  util::StatusOr<engine_data::EstimatedPlanes> GetPlanes() override;
  void SetPlaneDetectionEnabled(bool enabled) override;
  util::Status SetPlaneAnchorAttached(int64_t plane_id, bool attached) override;

  void ResetScheduledQueues() override;
  void WaitUntilIdle() override;
  void ResetVio() override;

  // For inspection.
  named_channel_graph::NamedChannelGraph* graph() { return &graph_; }
  const visual_inertial_odometry_tbb::VioGraph& odometry() const { return *odometry_; }
  const std::shared_ptr<engine_data::ImageCache>& image_cache() const { return image_cache_; }
  bool has_mapping_back_end() const { return mapping_back_end_ != nullptr; }
  const MappingBackEnd* mapping_back_end() const { return mapping_back_end_.get(); }

 private:
  void OnWorldPoseNodeChanged(const pose_manager::PoseNode* const& node);
  void OnPointCloud(const std::shared_ptr<const engine_data::PointCloud>& point_cloud);

  const int32_t mode_;
  named_channel_graph::NamedChannelGraph graph_;
  std::unique_ptr<pose_manager::PoseManagerInterface> pose_manager_;
  std::unique_ptr<plane_detection_with_nodes::PlaneDetectionManager> plane_detection_manager_;
  std::unique_ptr<feature_combo::FeatureComboNode> feature_node_;
  std::unique_ptr<visual_inertial_odometry_tbb::VioGraph> odometry_;
  // The mapping front end, loop detection and their file provider (mode 1).
  std::unique_ptr<MappingBackEnd> mapping_back_end_;
  std::unique_ptr<statistics_gatherer::StatisticsGatherer> statistics_gatherer_;
  std::shared_ptr<named_channel_graph::PublishNodeHandle<named_channel_graph::Empty>>
      reset_publisher_;
  std::shared_ptr<engine_data::ImageCache> image_cache_;
  performance_manager::PerformanceManager performance_manager_;
  std::mutex point_cloud_callbacks_mutex_;
  std::vector<PointCloudCallback> point_cloud_callbacks_;
  std::function<void(const engine_data::ImageClaimCheck&)> publish_image_;
  std::mutex world_node_callbacks_mutex_;
  std::vector<WorldPoseNodeChangedCallback> world_node_callbacks_;
  std::mutex world_node_mutex_;
  const pose_manager::PoseNode* world_node_ = nullptr;
  std::mutex scheduler_callbacks_mutex_;
  int32_t active_callback_id_ = -1;
  int32_t idle_callback_id_ = -1;
};

// The session's engine: the pose manager built from the provider, mode 1, on the running device.
std::unique_ptr<MotionTrackingInterface> CreateMotionTrackingContext(
    const std::shared_ptr<const calibration_provider::CalibrationProvider>& calibration_provider,
    const engine_data::DatasetId& dataset_id, LogSink log_sink);

}  // namespace perception
}  // namespace kx

#endif  // KX_PERCEPTION_MOTION_TRACKING_CONTEXT_H_
