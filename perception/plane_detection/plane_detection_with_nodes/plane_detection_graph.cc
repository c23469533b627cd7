/*
 * Binds one plane manager to its channels in a single call, after which incoming messages drive
 * it. Each subscription is a thin forwarder that captures the raw manager pointer and calls one
 * method, so all state and locking stay in the manager. Planes travel the other way through a
 * publisher that the manager stores and calls itself.
 */
#include "perception/plane_detection/plane_detection_with_nodes/plane_detection_graph.h"

#include "base/logging/logging.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"

namespace plane_detection_with_nodes {

void SetupPlaneDetectionGraph(named_channel_graph::NamedChannelGraph* named_channel_graph,
                              PlaneDetectionManager* plane_detection) {
  CHECK(named_channel_graph);
  CHECK(plane_detection);
  namespace ch = named_channel_graph::channels;
  const named_channel_graph::SubscribeOptions options{/*queue_mode=*/0, /*low_priority=*/1};

  named_channel_graph->Subscribe(
      "PlaneDetection/ProcessEstimatedLandmarks", ch::ESTIMATED_LANDMARKS(),
      std::function<void(const ch::ESTIMATED_LANDMARKS::type&)>(
          [plane_detection](const ch::ESTIMATED_LANDMARKS::type& landmarks) {
            plane_detection->ProcessEstimatedLandmarks(landmarks);
          }),
      options);
  // The landmark subscription already exists at this point. Should a record arrive before the
  // publisher is set, the manager finds it empty and skips publishing.
  plane_detection->SetEstimatedPlanesPublisher(named_channel_graph->GetPublisher(
      "PlaneDetection/EstimatedPlanesPublishNode", ch::ESTIMATED_PLANES()));
  named_channel_graph->Subscribe(
      "PlaneDetection/OnVioStatus", ch::VIO_STATUS(),
      std::function<void(const ch::VIO_STATUS::type&)>(
          [plane_detection](const ch::VIO_STATUS::type& status) {
            plane_detection->OnVioStatus(status);
          }),
      options);
  named_channel_graph->Subscribe(
      "PlaneDetection/OnWorldPoseNodeChanged", ch::WORLD_POSE_NODE_CHANGED(),
      std::function<void(const ch::WORLD_POSE_NODE_CHANGED::type&)>(
          [plane_detection](const ch::WORLD_POSE_NODE_CHANGED::type& node) {
            plane_detection->OnWorldPoseNodeChanged(node);
          }),
      options);
}

}  // namespace plane_detection_with_nodes
