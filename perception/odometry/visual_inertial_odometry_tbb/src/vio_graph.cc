/*
 * Wires the odometry's filters into the channel graph: feature tracks with IMU samples go in, and
 * status, landmarks and debug data come out. SetupVioGraph builds one DataManagerTbb from the
 * VioGraph's config and shares its ownership with the subscriptions, whose handlers pass each
 * message on to the full or the light filter. The config also decides whether the point cloud node
 * joins, and a flag decides whether IMU temperatures are logged.
 */
#include "perception/odometry/visual_inertial_odometry_tbb/include/visual_inertial_odometry_tbb/vio_graph.h"

#include <utility>

#include "base/logging/logging.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "perception/odometry/visual_inertial_odometry_tbb/include/visual_inertial_odometry_tbb/vio_helpers.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vins_engine_flags.h"
#include "perception/odometry/visual_inertial_odometry/include/visual_inertial_odometry/vio_logging.h"

namespace visual_inertial_odometry_tbb {

namespace channels = named_channel_graph::channels;
namespace {

// Both kinds of frames use the first; relocalisations, resets and temperature logging use the
// second and so give way to frames.
constexpr named_channel_graph::SubscribeOptions kHighPriority{0, 0};
constexpr named_channel_graph::SubscribeOptions kLowPriority{0, 1};

}  // namespace

DataManagerTbb::DataManagerTbb(
    const visual_inertial_odometry::VioConfig& config,
    std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
    const std::vector<int>& camera_ids)
    : data_manager_(config, std::move(provider), camera_ids) {
  // The full filter receives the address of a sibling member, so this object must stay where it
  // was built; SetupVioGraph keeps it behind a shared_ptr.
  if (config.enable_light_filter.value()) data_manager_.SetLightFilter(&light_filter_data_manager_);
}

void DataManagerTbb::OnFeatureTracksAndImu(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks,
    VioOutputPorts* output_ports) {
  CHECK(output_ports != nullptr) << "'output_ports' Must be non NULL";
  // The aligned allocator provides the alignment that fixed-size vectorisable Eigen members need.
  // New messages for each frame also let a subscriber keep an earlier one without seeing it
  // overwritten.
  auto status = std::allocate_shared<engine_data::VioStatus>(
      Eigen::aligned_allocator<engine_data::VioStatus>());
  auto landmarks = std::make_shared<engine_data::EstimatedLandmarks>();
  auto debug_data = std::allocate_shared<engine_data::VioDebugData>(
      Eigen::aligned_allocator<engine_data::VioDebugData>());
  // False means the frame gave no result; then none of the three messages goes out, so subscribers
  // see complete sets.
  if (!data_manager_.ProcessFeatureTracksAndImu(tracks, status.get(), landmarks.get(),
                                                debug_data.get())) {
    return;
  }
  // Outside the data manager's lock.
  output_ports->Publish<0>(status);
  // The port number is the position in the channel tuple of SetupVioGraph. With the status sent
  // first, a synchronous graph hands it to the landmark transcriber before the landmarks, which
  // then pair with the status of their own frame.
  output_ports->Publish<1>(landmarks);
  output_ports->Publish<2>(debug_data);
}

void DataManagerTbb::OnKltFeatureTracks(
    const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>& tracks) {
  auto odometry_state = std::allocate_shared<engine_data::OdometryState>(
      Eigen::aligned_allocator<engine_data::OdometryState>());
  if (light_filter_data_manager_.ProcessTracks(tracks, odometry_state.get())) {
    light_vio_status_publisher_(odometry_state);
  }
}

void DataManagerTbb::OnStructureBasedRelocalization(
    const std::shared_ptr<const map_transport::StructureBasedRelocalizationData>& data) {
  data_manager_.ProcessStructureBasedRelocalization(data);
}

void DataManagerTbb::OnReset(const named_channel_graph::Empty& /*message*/) {
  // The filter is not reset inside this call; the request waits for later frames to take it up.
  data_manager_.RequestReset();
}

// Closing an ifstream that was never opened only sets its failbit, so this also works when
// temperature logging was off.
VioGraph::~VioGraph() {
  thermal_zone1->close();
  thermal_zone0->close();
}

void SetupVioGraph(VioGraph* vio_graph,
                   std::shared_ptr<const calibration_provider::CalibrationProvider> provider,
                   named_channel_graph::NamedChannelGraph* named_channel_graph) {
  CHECK(named_channel_graph);
  CHECK(vio_graph != nullptr);
  // The config and camera_ids must be complete before this point, because the data manager is
  // built from them here.
  vio_graph->data_manager =
      std::make_shared<DataManagerTbb>(vio_graph->config, std::move(provider), vio_graph->camera_ids);
  const std::shared_ptr<DataManagerTbb> data_manager = vio_graph->data_manager;

  named_channel_graph->SubscribeAndPublishMulti(
      "VIOGraph/DataManagerMono", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS(),
      std::tuple<channels::VIO_STATUS, channels::ESTIMATED_LANDMARKS, channels::VIO_DEBUG_DATA>(),
      std::function<void(const channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS::type&,
                         VioOutputPorts*)>(
          [data_manager](const channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS::type& tracks,
                         VioOutputPorts* ports) {
            data_manager->OnFeatureTracksAndImu(tracks, ports);
          }),
      kHighPriority);
  CHECK(named_channel_graph);
  named_channel_graph->Subscribe("VIOGraph/DataManagerKLT",
                                 channels::KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS(),
                                 &DataManagerTbb::OnKltFeatureTracks, data_manager, kHighPriority);
  CHECK(named_channel_graph);
  // GetPublisher registers a node of its own that only publishes, and it does so even when the
  // light filter is off.
  data_manager->set_light_vio_status_publisher(
      named_channel_graph->GetPublisher("VIOGraph/LightVIOStatus", channels::LIGHT_VIO_STATUS()));

  // The subscription holds the DataManagerTbb: a relocalisation still queued when the VioGraph
  // goes must not reach a destroyed data manager.
  CHECK(named_channel_graph);
  named_channel_graph->Subscribe("VIOGraph/MapStructureConstraints",
                                 channels::MAP_STRUCTURE_CONSTRAINTS(),
                                 &DataManagerTbb::OnStructureBasedRelocalization, data_manager,
                                 kLowPriority);
  named_channel_graph->Subscribe("VIOGraph/DataManager/Reset", channels::VIO_RESET(),
                                 &DataManagerTbb::OnReset, data_manager, kLowPriority);

  if (vio_graph->config.publish_point_cloud.value()) {
    CHECK(named_channel_graph);
    SetupLandmarkTranscriber(named_channel_graph->GetScheduler().get());
  }

  if (FLAGS_log_IMU_data_cpu_temperature_to_file) {
    CHECK(named_channel_graph);
    vio_graph->thermal_zone1->open(visual_inertial_odometry::kThermalZone1File, std::ios::in);
    vio_graph->thermal_zone0->open(visual_inertial_odometry::kThermalZone0File, std::ios::in);
    // The lambda's copies of these pointers keep the stream objects in existence as long as the
    // subscription.
    std::shared_ptr<std::ifstream> zone1 = vio_graph->thermal_zone1;
    std::shared_ptr<std::ifstream> zone0 = vio_graph->thermal_zone0;
    const visual_inertial_odometry::ImuDataTemperatureLogger logger;
    named_channel_graph->Subscribe(
        "VIOGraph/ImuDataTemperatureLogger", channels::IMU_MEASUREMENTS(),
        std::function<void(const engine_data::ImuMeasurement&)>(
            [logger, zone1, zone0](const engine_data::ImuMeasurement& sample) {
              // The logger takes a vector of samples, so the single sample is wrapped in a vector
              // of length one.
              logger(std::make_shared<const engine_data::ImuMeasurementVector>(1, sample), *zone1,
                     *zone0);
            }),
        kLowPriority);
  }
}

}  // namespace visual_inertial_odometry_tbb
