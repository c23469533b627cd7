#ifndef PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_MAPPING_TBB_CONNECT_DATA_MANAGER_H_
#define PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_MAPPING_TBB_CONNECT_DATA_MANAGER_H_

// Connects the online mapping to the perception graph, once, before data flows:
//
//   VIO_STATUS, FEATURE_TRACKS_AND_IMU_MEASUREMENTS -> data filter -> VIO_STATUS_AND_FEATURES_IMU
//   VIO_STATUS_AND_FEATURES_IMU -> DataManager::ProcessData     ("quarlo_com_proc")
//   PUBLISH_MAPS_SIGNAL         -> DataManager::PublishMaps     ("quarlo_com_pub")
//   MAP_STRUCTURE_CONSTRAINTS   -> DataManager::OnStructureBasedRelocalization
//   outputs: VIWLS_DATA, SPARSE_MAPPING_STATUS, PUBLISH_MAPS_SIGNAL, VIWLS_MAP_UPDATE, VIWLS_STATUS
//
// Node names begin with "COMGraph/". With the data manager's execute_in_thread the two mapping
// steps run on threads of their own (handed to the performance manager, when there is one, as
// mapping threads); otherwise on the scheduler's low-priority workers. Either way each step runs
// one call at a time, and nothing queued is dropped.
//
//   visual_inertial_mapping_tbb::ConnectDataManager(data_manager, &graph, &performance_manager);
//
// The data manager must outlive the graph's subscriptions: stop the scheduler's self-threaded
// queues and wait for it to be idle before destroying it.

#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"
#include "infrastructure/performance_manager/performance_manager.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/data_manager.h"

namespace visual_inertial_mapping_tbb {

// `performance_manager` may be null; the other two may not.
void ConnectDataManager(visual_inertial_wls::DataManager* data_manager,
                        named_channel_graph::NamedChannelGraph* graph,
                        performance_manager::PerformanceManager* performance_manager);

}  // namespace visual_inertial_mapping_tbb

#endif  // PERCEPTION_MAPPING_VISUAL_INERTIAL_MAPPING_VISUAL_INERTIAL_MAPPING_TBB_CONNECT_DATA_MANAGER_H_
