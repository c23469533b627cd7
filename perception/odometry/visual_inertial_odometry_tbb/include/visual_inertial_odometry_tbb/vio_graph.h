#ifndef PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TBB_INCLUDE_VISUAL_INERTIAL_ODOMETRY_TBB_VIO_GRAPH_H_
#define PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TBB_INCLUDE_VISUAL_INERTIAL_ODOMETRY_TBB_VIO_GRAPH_H_

// The odometry on the perception graph: its nodes, subscriptions and publishers.
//
//   visual_inertial_odometry_tbb::VioGraph vio_graph;
//   vio_graph.config = config;             // as the motion-tracking context leaves it
//   vio_graph.camera_ids = {0};
//   SetupVioGraph(&vio_graph, provider, &graph);
//
// Every callback runs on a worker of the graph's scheduler (or directly on the publisher's thread
// without workers). The subscriptions hold the DataManagerTbb: it lives as long as the graph.

#include <fstream>
#include <functional>
#include <memory>
#include <tuple>
#include <vector>

#include "base/engine_data/feature_tracks_and_imu_measurements.h"
#include "base/engine_data/landmarks_and_planes.h"
#include "base/engine_data/vio_status.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"
#include "perception/calibration/calibration_provider/calibration_provider.h"
#include "perception/map_data/map_transport/structure_based_relocalization_data.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/data_manager.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/light_filter_data_manager.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_config.h"

namespace visual_inertial_odometry_tbb {

// The three outputs of a processed frame, published in this port order.
using VioOutputPorts = named_channel_graph::MultiNodeHandle<
    std::tuple<named_channel_graph::channels::VIO_STATUS,
               named_channel_graph::channels::ESTIMATED_LANDMARKS,
               named_channel_graph::channels::VIO_DEBUG_DATA>>;

// The graph-side holder of the odometry's data manager and of the light filter's.
class DataManagerTbb {
 public:
  using LightVioStatusPublisher =
      std::function<void(const std::shared_ptr<const engine_data::OdometryState>&)>;

  // With enable_light_filter, every full-filter step is handed to the light filter's manager.
  DataManagerTbb(const visual_inertial_odometry::VioConfig& config,
                 std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
                 const std::vector<int>& camera_ids);

  // Runs the frame and, when the data manager accepts it, publishes status, landmarks and debug
  // data in that order.
  void OnFeatureTracksAndImu(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks,
      VioOutputPorts* output_ports);
  // Runs a KLT frame through the light filter; publishes its estimate when it ran.
  void OnKltFeatureTracks(
      const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks);
  void OnStructureBasedRelocalization(
      const std::shared_ptr<const map_transport::StructureBasedRelocalizationData>& data);
  // Only raises the request: the odometry resets at the next accepted frame.
  void OnReset(const named_channel_graph::Empty& /*message*/);

  visual_inertial_odometry::DataManager* data_manager() { return &data_manager_; }
  void set_light_vio_status_publisher(LightVioStatusPublisher publisher) {
    light_vio_status_publisher_ = std::move(publisher);
  }

 private:
  visual_inertial_odometry::DataManager data_manager_;
  visual_inertial_odometry::LightFilterDataManager light_filter_data_manager_;
  LightVioStatusPublisher light_vio_status_publisher_;
};

struct VioGraph {
  ~VioGraph();

  visual_inertial_odometry::VioConfig config;
  std::vector<int> camera_ids;
  std::shared_ptr<DataManagerTbb> data_manager;
  // Shared with the temperature logger node, which skips them once closed.
  std::shared_ptr<std::ifstream> thermal_zone1 = std::make_shared<std::ifstream>();
  std::shared_ptr<std::ifstream> thermal_zone0 = std::make_shared<std::ifstream>();
};

// Creates the DataManagerTbb and registers the nodes "VIOGraph/DataManagerMono" and
// "VIOGraph/DataManagerKLT" (high priority), "VIOGraph/LightVIOStatus" (a publisher only),
// "VIOGraph/MapStructureConstraints" and "VIOGraph/DataManager/Reset" (low priority); with
// publish_point_cloud, "vio_landmarks_transcriber"; with the flag
// log_IMU_data_cpu_temperature_to_file, "VIOGraph/ImuDataTemperatureLogger".
void SetupVioGraph(VioGraph* vio_graph,
                   std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
                   named_channel_graph::NamedChannelGraph* named_channel_graph);

}  // namespace visual_inertial_odometry_tbb

#endif  // PERCEPTION_ODOMETRY_VISUAL_INERTIAL_ODOMETRY_TBB_INCLUDE_VISUAL_INERTIAL_ODOMETRY_TBB_VIO_GRAPH_H_
