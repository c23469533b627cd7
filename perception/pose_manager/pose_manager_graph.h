#ifndef PERCEPTION_POSE_MANAGER_POSE_MANAGER_GRAPH_H_
#define PERCEPTION_POSE_MANAGER_POSE_MANAGER_GRAPH_H_

// Wires a pose manager into the perception graph, as "PoseManagerGraph":
//   IMU_MEASUREMENTS        -> OnImuMeasurement, always synchronously on the publishing thread;
//   VIO_STATUS              -> OnVioStatus, unbounded queue, high-priority workers;
//   SPARSE_MAPPING_STATUS   -> OnSparseMappingState, unbounded queue, low-priority workers;
//   world node changes      -> published on WORLD_POSE_NODE_CHANGED.
//
//   named_channel_graph::NamedChannelGraph graph(/*synchronous=*/false);
//   pose_manager::SetupPoseManagerGraph(&graph, pose_manager.get());
//
// The pose manager must outlive every delivery the graph can still make to it.

#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"
#include "perception/pose_manager/pose_manager_interface.h"

namespace pose_manager {

void SetupPoseManagerGraph(named_channel_graph::NamedChannelGraph* named_channel_graph,
                           PoseManagerInterface* pose_manager);

}  // namespace pose_manager

#endif  // PERCEPTION_POSE_MANAGER_POSE_MANAGER_GRAPH_H_
