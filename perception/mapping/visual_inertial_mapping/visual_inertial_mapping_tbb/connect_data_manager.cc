/*
 * Wires a DataManager into a channel graph, so that its work is driven by messages. VIO status and
 * feature tracks enter the data filter, whose pairs go back out on a channel and from there into
 * ProcessData; map publishing is likewise triggered by a signal sent through the graph. Heavy
 * handlers run on their own threads or on the graph's workers, depending on the manager's config.
 * The handlers hold the manager as a raw pointer, so it must outlive their subscriptions.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_mapping_tbb/connect_data_manager.h"

#include <memory>
#include <string>

#include "base/logging/logging.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/schedule_queue_spins_thread.h"

namespace visual_inertial_mapping_tbb {
namespace {

namespace channels = named_channel_graph::channels;
using named_channel_graph::Empty;
using named_channel_graph::NamedChannelGraph;
using performance_manager::PerformanceManager;
using visual_inertial_wls::DataManager;

// Unbounded queues on the low-priority workers.
const named_channel_graph::SubscribeOptions kOptions{0, 1};
constexpr int32_t kUseQueue = 1;
constexpr int32_t kLowPriority = 1;

// NodeName("COMGraph", "SBR") gives "COMGraph/SBR". The prefix must not be null, which the callers
// check first.
std::string NodeName(const char* node_prefix, const char* suffix) {
  return std::string(node_prefix) + "/" + suffix;
}

// A queue drained by its own thread `thread_name`, bound to CH under `node_name`.
template <typename CH>
void SubscribeOnOwnThread(const std::string& thread_name, const std::string& queue_name,
                          const std::string& node_name,
                          const std::function<void(const typename CH::type&)>& callback,
                          NamedChannelGraph* graph, PerformanceManager* performance_manager) {
  // An empty function would otherwise fail only when the first message is handled, on the queue's
  // thread and far from the cause.
  CHECK(callback) << "Callback must point to a valid function object.";
  const quarlo_channel_graph::ScheduleQueueOptions options(queue_name, nullptr, kUseQueue,
                                                           kLowPriority);
  auto queue = std::make_shared<quarlo_channel_graph::ScheduleQueueSpinsThread<typename CH::type>>(
      thread_name, options, callback);
  graph->GetScheduler()->AddSubscriber<CH>(queue, node_name);
  // Pinning is optional: with a null manager the thread still runs and is left where the system
  // schedules it.
  if (performance_manager != nullptr) {
    performance_manager->PinThread(queue->thread_id(), performance_manager::kMappingThreads);
  }
}

void ConnectDataManagerCommon(const char* node_prefix, DataManager* data_manager,
                              NamedChannelGraph* graph, PerformanceManager* performance_manager) {
  CHECK(node_prefix);
  CHECK(data_manager);
  CHECK(graph);
  // The shared pointer goes into both subscriptions below, along with a member function to call on
  // the filter.
  const std::shared_ptr<visual_inertial_wls::DataFilter> data_filter = data_manager->data_filter();

  graph->Subscribe(NodeName(node_prefix, "VIOStatus"), channels::VIO_STATUS(),
                   &visual_inertial_wls::DataFilter::AddVioStatus, data_filter, kOptions);
  graph->Subscribe(NodeName(node_prefix, "FeatureTracksAndIMUMeasurements"),
                   channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS(),
                   &visual_inertial_wls::DataFilter::AddFeatureTracks, data_filter, kOptions);
  // The filter passes its pairs to a publisher instead of calling the manager, so ProcessData runs
  // wherever the subscription below places it and not inside AddVioStatus or AddFeatureTracks.
  data_filter->set_paired_data_callback(graph->GetPublisher(
      NodeName(node_prefix, "VIOStatusFeaturesImu"), channels::VIO_STATUS_AND_FEATURES_IMU()));

  // One handler serves both branches below, so the threading choice cannot change what is done
  // with a pair.
  const std::function<void(const channels::VIO_STATUS_AND_FEATURES_IMU::type&)> process =
      [data_manager](const channels::VIO_STATUS_AND_FEATURES_IMU::type& pair) {
        data_manager->ProcessData(pair.first, pair.second);
      };
  // With execute_in_thread set, pairs are drained by a dedicated thread, which keeps long
  // processing off the shared workers.
  if (data_manager->mapping_config().data_manager_config.execute_in_thread) {
    SubscribeOnOwnThread<channels::VIO_STATUS_AND_FEATURES_IMU>(
        "quarlo_com_proc", "VIOStatusFeaturesImu", NodeName(node_prefix, "VIOStatusFeaturesImu"),
        process, graph, performance_manager);
  } else {
    graph->Subscribe(NodeName(node_prefix, "VIOStatusFeaturesImu"),
                     channels::VIO_STATUS_AND_FEATURES_IMU(), process, kOptions);
  }

  // Relocalizations use the graph's workers even when execute_in_thread is set, so this handler
  // may overlap with ProcessData on its own thread.
  graph->Subscribe(
      NodeName(node_prefix, "SBR"), channels::MAP_STRUCTURE_CONSTRAINTS(),
      std::function<void(const channels::MAP_STRUCTURE_CONSTRAINTS::type&)>(
          [data_manager](const channels::MAP_STRUCTURE_CONSTRAINTS::type& relocalization) {
            data_manager->OnStructureBasedRelocalization(relocalization);
          }),
      kOptions);
  data_manager->set_viwls_data_publisher(
      graph->GetPublisher(NodeName(node_prefix, "VIWLSData"), channels::VIWLS_DATA()));
  data_manager->set_sparse_mapping_status_publisher(graph->GetPublisher(
      NodeName(node_prefix, "SparseMappingStatus"), channels::SPARSE_MAPPING_STATUS()));
}

void ConnectDataManagerPublishMaps(const char* node_prefix, DataManager* data_manager,
                                   NamedChannelGraph* graph,
                                   PerformanceManager* performance_manager) {
  CHECK(node_prefix);
  CHECK(data_manager);
  CHECK(graph);
  const std::string node_name = NodeName(node_prefix, "PublishMapsSignal");
  const auto signal = graph->GetPublisher(node_name, channels::PUBLISH_MAPS_SIGNAL());
  // The callback only sends an empty message, and the subscription below does the publishing. The
  // publisher is captured by value because the local variable is gone once this function returns.
  data_manager->set_publish_maps_callback([signal]() { signal(Empty()); });

  const std::function<void(const Empty&)> publish_maps = [data_manager](const Empty&) {
    data_manager->PublishMaps();
  };
  // The same setting as for processing, but with a second thread, so PublishMaps can run while
  // ProcessData is busy. Both then touch the same manager.
  if (data_manager->mapping_config().data_manager_config.execute_in_thread) {
    // node_name is passed twice, as the queue's name and as the node's name.
    SubscribeOnOwnThread<channels::PUBLISH_MAPS_SIGNAL>("quarlo_com_pub", node_name, node_name,
                                                        publish_maps, graph, performance_manager);
  } else {
    graph->Subscribe(node_name, channels::PUBLISH_MAPS_SIGNAL(), publish_maps, kOptions);
  }
}

}  // namespace

// performance_manager may be null and is therefore not checked; the other two arguments are
// required.
void ConnectDataManager(DataManager* data_manager, NamedChannelGraph* graph,
                        PerformanceManager* performance_manager) {
  CHECK(data_manager);
  CHECK(graph);
  constexpr char kNodePrefix[] = "COMGraph";
  ConnectDataManagerCommon(kNodePrefix, data_manager, graph, performance_manager);
  ConnectDataManagerPublishMaps(kNodePrefix, data_manager, graph, performance_manager);
  // These names spell out the prefix instead of using NodeName, so a change to kNodePrefix has to
  // be repeated here and in the status publisher.
  data_manager->set_map_update_publisher(
      graph->GetPublisher("COMGraph/VIWLSMapUpdate", channels::VIWLS_MAP_UPDATE()));
  data_manager->set_viwls_status_publisher(
      graph->GetPublisher("COMGraph/VIWLSStatus", channels::VIWLS_STATUS()));
}

}  // namespace visual_inertial_mapping_tbb
