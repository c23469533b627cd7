/*
 * Registers lambdas on the graph's channels and returns; after that, publishers drive the pose
 * manager. Messages come in through three subscriptions, and world node changes go back out
 * through the callback installed last. The lambdas hold the raw pose manager pointer, so nothing
 * here keeps it alive.
 */
#include "perception/pose_manager/pose_manager_graph.h"

#include <functional>
#include <memory>
#include <string>

#include "base/logging/logging.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"

namespace pose_manager {

namespace channels = named_channel_graph::channels;

void SetupPoseManagerGraph(named_channel_graph::NamedChannelGraph* named_channel_graph,
                           PoseManagerInterface* pose_manager) {
  // The death test matches these texts, so a new wording has to be changed there too.
  CHECK(named_channel_graph) << "Passed NamedChannelGraph is not valid!";
  CHECK(pose_manager) << "Passed PoseManager is not valid!";
  const std::string kName = "PoseManagerGraph";
  std::shared_ptr<quarlo_channel_graph::SchedulerBase> scheduler =
      named_channel_graph->GetScheduler();

  // The newest pose must follow every IMU sample at once: no queue.
  scheduler->Subscribe<channels::IMU_MEASUREMENTS>(
      [pose_manager](const engine_data::ImuMeasurement& measurement) {
        pose_manager->OnImuMeasurement(measurement);
      },
      quarlo_channel_graph::ScheduleQueueOptions(kName, nullptr, /*use_queue=*/false), kName);

  named_channel_graph->Subscribe(
      kName, channels::VIO_STATUS(),
      std::function<void(const std::shared_ptr<const engine_data::VioStatus>&)>(
          [pose_manager](const std::shared_ptr<const engine_data::VioStatus>& status) {
            pose_manager->OnVioStatus(status);
          }),
      named_channel_graph::SubscribeOptions{0, 0});

  // Low priority, so that a long map correction never holds up odometry statuses.
  named_channel_graph->Subscribe(
      kName, channels::SPARSE_MAPPING_STATUS(),
      std::function<void(const engine_data::SparseMappingState&)>(
          [pose_manager](const engine_data::SparseMappingState& state) {
            pose_manager->OnSparseMappingState(state);
          }),
      named_channel_graph::SubscribeOptions{0, 1});

  // Captured by value, the shared publisher lives at least as long as the callback. PoseManager
  // does not repeat a change that finds no callback set, so setup has to be done before the first
  // running status is published.
  std::shared_ptr<quarlo_channel_graph::Publisher<const PoseNode*>> publisher =
      scheduler->channel_registry()->GetPublisher<channels::WORLD_POSE_NODE_CHANGED>(kName);
  pose_manager->SetWorldPoseNodeChangedCallback(
      [publisher](const PoseNode* node) { publisher->Publish(node); });
}

}  // namespace pose_manager
