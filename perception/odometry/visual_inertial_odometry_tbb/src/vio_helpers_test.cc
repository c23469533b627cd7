/*
 * Tests the landmark transcriber through a synchronous graph: statuses and landmark lists are
 * published on its input channels and a sink collects the clouds. Because each publish call runs
 * the handlers before it returns, clouds_ can be checked straight away. The cases cover pairing by
 * time, exact point values, channel registration and the fatal checks.
 */
#include "perception/odometry/visual_inertial_odometry_tbb/include/visual_inertial_odometry_tbb/vio_helpers.h"

#include <cmath>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "infrastructure/channel_graph/named_channel_graph/named_channel_graph.h"

namespace visual_inertial_odometry_tbb {
namespace {

namespace channels = named_channel_graph::channels;
using CloudPtr = std::shared_ptr<const engine_data::PointCloud>;

// Sets only the two status fields that the transcriber reads, the time and the frame index.
std::shared_ptr<const engine_data::VioStatus> Status(double timestamp, int32_t frame_index) {
  auto status = std::make_shared<engine_data::VioStatus>();
  status->state.timestamp = timestamp;
  status->frame_index = frame_index;
  return status;
}

// Positions and quality are sums of small powers of two, which a float holds exactly, so the tests
// can compare points with == after the narrowing from double. Landmark i has x = 1.5 + i, which
// tells the points apart and reveals a wrong order.
std::shared_ptr<const engine_data::EstimatedLandmarks> Landmarks(double timestamp, int count) {
  auto landmarks = std::make_shared<engine_data::EstimatedLandmarks>();
  landmarks->timestamp = timestamp;
  landmarks->frame_index = 99;  // Never the cloud's frame number: that comes from the status.
  for (int i = 0; i < count; ++i) {
    engine_data::EstimatedLandmark landmark;
    landmark.position[0] = 1.5 + i;
    landmark.position[1] = -2.25;
    landmark.position[2] = 3.0;
    landmark.quality = 0.125;
    landmark.landmark_id = i;
    landmarks->landmarks.push_back(landmark);
  }
  return landmarks;
}

// Wired through the registry as the odometry's graph wires it; a scheduler without workers runs
// both queues inside the publisher's call.
class TranscriberTest : public ::testing::Test {
 protected:
  TranscriberTest() : graph_(/*synchronous=*/true) {
    SetupLandmarkTranscriber(graph_.GetScheduler().get());
    // The sink keeps every cloud it receives; tests that need a fresh count clear the vector
    // themselves.
    graph_.Subscribe("sink", channels::VIO_POINT_CLOUD(),
                     std::function<void(const CloudPtr&)>(
                         [this](const CloudPtr& cloud) { clouds_.push_back(cloud); }),
                     {0, 0});
    publish_status_ = graph_.GetPublisher("odometry", channels::VIO_STATUS());
    publish_landmarks_ = graph_.GetPublisher("odometry", channels::ESTIMATED_LANDMARKS());
  }

  named_channel_graph::NamedChannelGraph graph_;
  std::function<void(const channels::VIO_STATUS::type&)> publish_status_;
  std::function<void(const channels::ESTIMATED_LANDMARKS::type&)> publish_landmarks_;
  std::vector<CloudPtr> clouds_;
};

TEST_F(TranscriberTest, PairsLandmarksWithTheNewestStatusWithinHalfASecond) {
  struct Case {
    bool send_status;
    double status_time;
    double landmarks_time;
    int num_landmarks;
    bool published;
  };
  // The order of the rows matters: the node lives through all of them and keeps its status, so the
  // case without a status has to come first. The time differences of 0.4 s and 0.6 s are tried on
  // both sides and stay clear of the limit, where rounding could decide the result.
  const Case cases[] = {
      {false, 0.0, 10.0, 3, false},                                       // No status yet.
      {true, 10.0, 10.0, 0, false},                                       // Empty list.
      {true, 10.0, 10.6, 3, false},                                       // 0.6 s apart.
      {true, 10.0, 9.4, 3, false},          {true, 10.0, 10.4, 3, true},  // 0.4 s apart.
      {true, 10.0, 9.6, 1, true},           {true, 10.0, 10.0, 2, true},
      {true, 10.0, std::nan(""), 2, false},  // A list without a time.
  };
  int32_t frame_index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.landmarks_time);
    clouds_.clear();
    // A new number for each case proves that a cloud was paired with this case's status and not
    // with one left from an earlier row. The row with landmarks at 10.4 is the fifth, so its cloud
    // must carry 5.
    ++frame_index;
    if (c.send_status) publish_status_(Status(c.status_time, frame_index));
    publish_landmarks_(Landmarks(c.landmarks_time, c.num_landmarks));
    ASSERT_EQ(clouds_.size(), c.published ? 1u : 0u);
    if (!c.published) continue;
    EXPECT_EQ(clouds_[0]->frame_index, frame_index);
    EXPECT_EQ(clouds_[0]->num_points, static_cast<uint32_t>(c.num_landmarks));
  }
}

// Checks each field of a single cloud, including the truncation of its time to whole nanoseconds.
TEST_F(TranscriberTest, PointsAreTheLandmarksNarrowedToFloat) {
  publish_status_(Status(1.0, 5));
  // 1.0000000019 s: 1000000001.9 ns, truncated.
  publish_landmarks_(Landmarks(1.0000000019, 2));
  ASSERT_EQ(clouds_.size(), 1u);
  const engine_data::PointCloud& cloud = *clouds_[0];
  EXPECT_EQ(cloud.version, 1);
  EXPECT_EQ(cloud.timestamp_ns, 1000000001);
  EXPECT_EQ(cloud.second_timestamp_ns, 1000000001);
  ASSERT_EQ(cloud.num_points, 2u);
  const float expected[2][4] = {{1.5f, -2.25f, 3.0f, 0.125f}, {2.5f, -2.25f, 3.0f, 0.125f}};
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 4; ++k) EXPECT_EQ(cloud.points[i][k], expected[i][k]) << i << "," << k;
  }
}

// Compares whole sets, so an unexpected additional channel fails as well.
TEST_F(TranscriberTest, RegistersItsChannels) {
  const auto& nodes = graph_.GetScheduler()->channel_registry()->node_channels();
  const auto& node = nodes.at("vio_landmarks_transcriber");
  EXPECT_EQ(node.subscribed_channels, std::set<std::string>({"ESTIMATED_LANDMARKS", "VIO_STATUS"}));
  EXPECT_EQ(node.published_channels, std::set<std::string>({"VIO_POINT_CLOUD"}));
}

// Calls the node directly, without a graph. Each EXPECT_DEATH statement runs in a child process,
// so the same node can be used again afterwards, and the text must match the failed check's
// message.
TEST(TranscriberDeathTest, EmptyMessagesAndNullSchedulerAreFatal) {
  EstimatedLandmarksToPointCloud node([](const CloudPtr&) {});
  EXPECT_DEATH(node.OnVioStatus(nullptr), "Check failed: vio_status ");
  EXPECT_DEATH(node.OnEstimatedLandmarks(nullptr), "Check failed: landmarks ");
  EXPECT_DEATH(SetupLandmarkTranscriber(nullptr), "'scheduler' Must be non NULL");
}

}  // namespace
}  // namespace visual_inertial_odometry_tbb
