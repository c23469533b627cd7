#ifndef PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_DETECTION_GRAPH_H_
#define PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_DETECTION_GRAPH_H_

#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"
#include "perception/plane_detection/plane_detection_with_nodes/plane_detection_manager.h"

namespace plane_detection_with_nodes {

// Wires the manager into the graph: landmarks, odometry status and world-node changes in (on the
// low-priority workers), planes out. The manager must outlive the graph's scheduler.
void SetupPlaneDetectionGraph(named_channel_graph::NamedChannelGraph* named_channel_graph,
                              PlaneDetectionManager* plane_detection);

}  // namespace plane_detection_with_nodes

#endif  // PERCEPTION_PLANE_DETECTION_PLANE_DETECTION_WITH_NODES_PLANE_DETECTION_GRAPH_H_
