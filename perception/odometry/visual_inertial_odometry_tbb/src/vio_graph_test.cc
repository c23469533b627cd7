/*
 * Tests the odometry's wiring by publishing emulated frames on the input channels and watching the
 * output channels. Most of the work runs on a synchronous graph, where a publish call returns
 * after the subscribers have run, so results can be checked on the next line. The tests cover node
 * registration, output order, the delayed reset, the optional point cloud and light filter nodes,
 * and the lifetime of the data manager. The last test uses worker threads instead and passes by
 * finishing without a crash.
 */
#include "perception/odometry/visual_inertial_odometry_tbb/include/visual_inertial_odometry_tbb/vio_graph.h"

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "base/generic/timer.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "testing/motion_track_emulator.h"
#include "testing/relocalization_emulator.h"

namespace visual_inertial_odometry_tbb {

namespace channels = named_channel_graph::channels;
namespace {

using engine_data::FeatureTracksAndIMUMeasurements;

class VioGraphTest : public ::testing::Test {
 protected:
  // Only the config is prepared here; SetupVioGraph is left to the tests, so each can still change
  // an option before the nodes are built from it.
  VioGraphTest() : emulator_(Options()), graph_(/*synchronous=*/true) {
    vio_graph_ = std::make_unique<VioGraph>();
    vio_graph_->config = visual_inertial_odometry::CreateVioConfigFromFlags();
    vio_graph_->config.skip_frames_when_behind = true;
    vio_graph_->config.use_landmark_triangulator = true;
    vio_graph_->camera_ids = {0};
  }
  static testing_vio::MotionTrackEmulatorOptions Options() {
    testing_vio::MotionTrackEmulatorOptions options;
    options.duration_s = 4.0;
    return options;
  }

  // Copies the emulator's frame before changing it, so the emulator's own data stays as generated.
  // The new creation time is the current monotonic clock, which makes the frame look just captured
  // however long the test has been running.
  std::shared_ptr<const FeatureTracksAndIMUMeasurements> MakeFrame(size_t i) const {
    auto frame = std::make_shared<FeatureTracksAndIMUMeasurements>(*emulator_.Frame(i));
    frame->feature_measurements[0].creation_time_ns = generic::MonotonicClockNanos();
    return frame;
  }

  // Members are destroyed in reverse order: the VioGraph goes first, then the graph with its
  // subscriptions, and the emulator last.
  testing_vio::MotionTrackEmulator emulator_;
  named_channel_graph::NamedChannelGraph graph_;
  std::unique_ptr<VioGraph> vio_graph_;
};

// Compares the registry with a table of expected nodes. The channel sets are compared whole, so an
// additional channel on a listed node fails the test just as a missing one does.
TEST_F(VioGraphTest, NodesAndChannelsAreRegistered) {
  SetupVioGraph(vio_graph_.get(), emulator_.calibration_provider(), &graph_);
  const auto& nodes = graph_.GetScheduler()->channel_registry()->node_channels();
  using Set = std::set<std::string>;
  const struct {
    const char* node;
    Set subscribed, published;
  } rows[] = {
      {"VIOGraph/DataManagerMono",
       {"FEATURE_TRACKS_AND_IMU_MEASUREMENTS"},
       {"VIO_STATUS", "ESTIMATED_LANDMARKS", "VIO_DEBUG_DATA"}},
      {"VIOGraph/DataManagerKLT", {"KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS"}, {}},
      {"VIOGraph/LightVIOStatus", {}, {"LIGHT_VIO_STATUS"}},
      {"VIOGraph/MapStructureConstraints", {"MAP_STRUCTURE_CONSTRAINTS"}, {}},
      {"VIOGraph/DataManager/Reset", {"VIO_RESET"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.node);
    // ASSERT rather than EXPECT, because the at() calls below would throw for a node that is not
    // registered.
    ASSERT_TRUE(nodes.count(row.node));
    EXPECT_EQ(nodes.at(row.node).subscribed_channels, row.subscribed);
    EXPECT_EQ(nodes.at(row.node).published_channels, row.published);
  }
  EXPECT_FALSE(nodes.count("vio_landmarks_transcriber"));  // publish_point_cloud off
  EXPECT_FALSE(nodes.count("VIOGraph/ImuDataTemperatureLogger"));
}

// Records the order in which the three outputs arrive, then shows that a reset takes effect two
// frames after it is published: the first frame still belongs to the old run and the second starts
// a new one.
TEST_F(VioGraphTest, OutputsInOrderAndResetAtTheNextFrame) {
  SetupVioGraph(vio_graph_.get(), emulator_.calibration_provider(), &graph_);
  std::vector<std::string> order;
  std::shared_ptr<const engine_data::VioStatus> last_status;
  // The handlers capture local variables by reference. That works because the graph is synchronous
  // and nothing is published after the test body ends.
  graph_.Subscribe("test", channels::VIO_STATUS(),
                   std::function<void(const std::shared_ptr<const engine_data::VioStatus>&)>(
                       [&](const std::shared_ptr<const engine_data::VioStatus>& s) {
                         order.push_back("status");
                         last_status = s;
                       }),
                   {0, 0});
  graph_.Subscribe(
      "test", channels::ESTIMATED_LANDMARKS(),
      std::function<void(const std::shared_ptr<const engine_data::EstimatedLandmarks>&)>(
          [&](const std::shared_ptr<const engine_data::EstimatedLandmarks>&) {
            order.push_back("landmarks");
          }),
      {0, 0});
  graph_.Subscribe("test", channels::VIO_DEBUG_DATA(),
                   std::function<void(const std::shared_ptr<const engine_data::VioDebugData>&)>(
                       [&](const std::shared_ptr<const engine_data::VioDebugData>&) {
                         order.push_back("debug");
                       }),
                   {0, 0});
  auto publish_tracks =
      graph_.GetPublisher("feature node", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS());
  auto publish_reset = graph_.GetPublisher("MotionTrackingContext", channels::VIO_RESET());

  publish_tracks(MakeFrame(0));  // index 0: declined, nothing published
  EXPECT_TRUE(order.empty());
  size_t i = 1;
  for (; i < emulator_.frame_times().size(); ++i) {
    publish_tracks(MakeFrame(i));
    // Breaking out leaves i on the frame just published. If frame 12 is the first with a running
    // filter, i stays 12 and the two frames after the reset are 13 and 14.
    if (last_status && last_status->running_state == 1) break;
  }
  ASSERT_TRUE(last_status && last_status->running_state == 1);
  // An accepted frame adds three entries and a declined one adds none, so the total is a multiple
  // of three and each group of three can be checked as one frame.
  ASSERT_EQ(order.size() % 3, 0u);
  for (size_t k = 0; k < order.size(); k += 3) {
    EXPECT_EQ(std::vector<std::string>(order.begin() + k, order.begin() + k + 3),
              (std::vector<std::string>{"status", "landmarks", "debug"}));
  }
  // The run id is copied because last_status is replaced by the next frame's status.
  const generic::UniqueId run = last_status->run_id;
  publish_reset(named_channel_graph::Empty());
  // The reset message has been handled by now, since the graph is synchronous, yet the filter has
  // not been reset.
  EXPECT_EQ(vio_graph_->data_manager->data_manager()->num_filter_resets(), 0);
  publish_tracks(MakeFrame(++i));  // takes the request
  EXPECT_EQ(last_status->run_id, run);
  publish_tracks(MakeFrame(++i));  // resets before running
  // The run id and the reset counter are checked together: the id shows that subscribers can see
  // the new run, the counter that there was exactly one reset.
  EXPECT_NE(last_status->run_id, run);
  EXPECT_EQ(vio_graph_->data_manager->data_manager()->num_filter_resets(), 1);
}

// Runs the full filter until it is running; true when it did.
bool RunUntilRunning(const std::function<void(size_t)>& publish_frame,
                     const std::shared_ptr<const engine_data::VioStatus>& last_status,
                     size_t num_frames, size_t* next) {
  // last_status is a reference to the caller's pointer, which the caller's VIO_STATUS handler
  // replaces during publish_frame. The check on the next line therefore sees this frame's status
  // only on a synchronous graph.
  for (; *next < num_frames; ++*next) {
    publish_frame(*next);
    if (last_status && last_status->running_state == 1) {
      // Steps past the frame just published, so that the caller can go on from *next without
      // sending a frame twice. If frame 12 brings the filter up, *next returns as 13.
      ++*next;
      return true;
    }
  }
  // The frames ran out before the filter was running; *next then equals num_frames, unless it
  // started beyond it.
  return false;
}

TEST_F(VioGraphTest, PointCloudNodeWithPublishPointCloud) {
  // Has to be set before SetupVioGraph, which reads the option once to decide whether to add the
  // node.
  vio_graph_->config.publish_point_cloud = true;
  SetupVioGraph(vio_graph_.get(), emulator_.calibration_provider(), &graph_);
  const auto& nodes = graph_.GetScheduler()->channel_registry()->node_channels();
  ASSERT_TRUE(nodes.count("vio_landmarks_transcriber"));
  EXPECT_EQ(nodes.at("vio_landmarks_transcriber").subscribed_channels,
            (std::set<std::string>{"ESTIMATED_LANDMARKS", "VIO_STATUS"}));
  EXPECT_EQ(nodes.at("vio_landmarks_transcriber").published_channels,
            std::set<std::string>{"VIO_POINT_CLOUD"});

  std::shared_ptr<const engine_data::VioStatus> last_status;
  graph_.Subscribe("test", channels::VIO_STATUS(),
                   std::function<void(const std::shared_ptr<const engine_data::VioStatus>&)>(
                       [&](const std::shared_ptr<const engine_data::VioStatus>& s) {
                         last_status = s;
                       }),
                   {0, 0});
  size_t clouds = 0;
  graph_.Subscribe("test", channels::VIO_POINT_CLOUD(),
                   std::function<void(const std::shared_ptr<const engine_data::PointCloud>&)>(
                       [&](const std::shared_ptr<const engine_data::PointCloud>&) { ++clouds; }),
                   {0, 0});
  auto publish_tracks =
      graph_.GetPublisher("feature node", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS());
  // Starts at 1 because frame 0 is declined and publishes nothing.
  size_t next = 1;
  ASSERT_TRUE(RunUntilRunning([&](size_t i) { publish_tracks(MakeFrame(i)); }, last_status,
                              emulator_.frame_times().size(), &next));
  // The rest of the frames go through a running filter, which gives the transcriber landmark lists
  // to convert.
  for (; next < emulator_.frame_times().size(); ++next) publish_tracks(MakeFrame(next));
  // Only some cloud is required, not one per frame, because an empty landmark list produces none.
  // The contents of a cloud are checked in the transcriber's own tests.
  EXPECT_GT(clouds, 0u);
}

// KLT frames just after full updates: the light filter's estimates go out on LIGHT_VIO_STATUS
// only when the light filter is enabled.
TEST_F(VioGraphTest, KltNodePublishesOnlyWithTheLightFilter) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    // Each pass has its own graph, so the nodes and subscriptions of the first pass cannot receive
    // frames of the second.
    named_channel_graph::NamedChannelGraph graph(/*synchronous=*/true);
    vio_graph_ = std::make_unique<VioGraph>();
    // Replaces the fixture's config, so the two options set in the constructor are back at their
    // flag values here.
    vio_graph_->config = visual_inertial_odometry::CreateVioConfigFromFlags();
    vio_graph_->config.enable_light_filter = enabled;
    vio_graph_->camera_ids = {0};
    SetupVioGraph(vio_graph_.get(), emulator_.calibration_provider(), &graph);
    std::shared_ptr<const engine_data::VioStatus> last_status;
    graph.Subscribe("test", channels::VIO_STATUS(),
                    std::function<void(const std::shared_ptr<const engine_data::VioStatus>&)>(
                        [&](const std::shared_ptr<const engine_data::VioStatus>& s) {
                          last_status = s;
                        }),
                    {0, 0});
    size_t light_statuses = 0;
    graph.Subscribe(
        "test", channels::LIGHT_VIO_STATUS(),
        std::function<void(const std::shared_ptr<const engine_data::OdometryState>&)>(
            [&](const std::shared_ptr<const engine_data::OdometryState>& state) {
              EXPECT_TRUE(state->position.allFinite());
              ++light_statuses;
            }),
        {0, 0});
    auto publish_tracks =
        graph.GetPublisher("feature node", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS());
    auto publish_klt =
        graph.GetPublisher("feature node", channels::KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS());
    size_t next = 1;
    // KLT frames are sent only once the full filter is running, so a light filter that is enabled
    // has full updates to start from.
    ASSERT_TRUE(RunUntilRunning([&](size_t i) { publish_tracks(MakeFrame(i)); }, last_status,
                                emulator_.frame_times().size(), &next));
    // Full frames on even indices, KLT frames on odd ones.
    for (size_t end = next + 20; next < end; ++next) {
      if (next % 2 == 0) {
        publish_tracks(MakeFrame(next));
      } else {
        publish_klt(MakeFrame(next));
      }
    }
    if (enabled) {
      EXPECT_GT(light_statuses, 0u);
    } else {
      // The KLT node is subscribed in this pass too and receives the same frames; what is missing
      // is an estimate to publish.
      EXPECT_EQ(light_statuses, 0u);
    }
  }
}

TEST_F(VioGraphTest, SubscriptionsKeepTheDataManagerAlive) {
  SetupVioGraph(vio_graph_.get(), emulator_.calibration_provider(), &graph_);
  // A weak pointer, so that the test itself does not keep the data manager alive and spoil the
  // check below.
  std::weak_ptr<DataManagerTbb> data_manager = vio_graph_->data_manager;
  vio_graph_.reset();
  ASSERT_FALSE(data_manager.expired());
  // A relocalisation arriving after the VioGraph went still finds its data manager.
  auto publish = graph_.GetPublisher("loop detector", channels::MAP_STRUCTURE_CONSTRAINTS());
  // The handler runs inside this call. There is no expectation to check: reaching the end of the
  // test without a crash is the result.
  publish(std::make_shared<const map_transport::StructureBasedRelocalizationData>());
}

}  // namespace
}  // namespace visual_inertial_odometry_tbb

namespace visual_inertial_odometry_tbb {
namespace {

// Frames on a high-priority worker while relocalisations of those frames and resets arrive on
// low-priority ones; the VioGraph goes with a relocalisation still queued. Meant for the sanitizer
// build.
TEST_F(VioGraphTest, PriorityWorkersAndTeardownWithQueuedRelocalisation) {
  // An asynchronous graph with four processors, used instead of the fixture's graph_. Handlers run
  // on other threads, so this test makes no claim about what has been processed at a given line.
  named_channel_graph::NamedChannelGraph graph(
      named_channel_graph::CreateScheduler(/*synchronous=*/false, /*num_processors=*/4));
  SetupVioGraph(vio_graph_.get(), emulator_.calibration_provider(), &graph);
  auto publish_tracks =
      graph.GetPublisher("feature node", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS());
  auto publish_relocalisation =
      graph.GetPublisher("loop detector", channels::MAP_STRUCTURE_CONSTRAINTS());
  auto publish_reset = graph.GetPublisher("MotionTrackingContext", channels::VIO_RESET());
  testing_vio::RelocalizationEmulatorOptions options;
  Eigen::Matrix<double, 3, 4> T;
  // The comma initialiser fills the 3x4 matrix with the rotation block first and the translation
  // column after it: a turn of 0.5 rad about z and a shift of (1, -2, 0.5).
  T << Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
      Eigen::Vector3d(1.0, -2.0, 0.5);
  options.tarnel_T_G = geometry_toolbox::TypedTransformation<double>(T);
  generic::GenerateUniqueId(&options.map_id);
  // Builds the relocalisation from the same emulated frame i that was published as tracks, so the
  // two messages belong together.
  auto relocalisation = [&](size_t i) {
    return std::make_shared<const map_transport::StructureBasedRelocalizationData>(
        testing_vio::EmulateRelocalization(emulator_, *emulator_.Frame(i), options));
  };
  const size_t last = emulator_.frame_times().size() - 1;
  for (size_t i = 1; i < last; ++i) {
    publish_tracks(MakeFrame(i));
    publish_relocalisation(relocalisation(i));
    // Resets come at frames 40, 80 and so on, which mixes them with frames and relocalisations
    // that may still be queued.
    if (i % 40 == 0) publish_reset(named_channel_graph::Empty());
  }
  // Sends the last frame's relocalisation once more and drops the VioGraph at once, without
  // waiting for the queues. The subscription's share of the data manager is what the handler then
  // relies on.
  publish_relocalisation(relocalisation(last - 1));
  vio_graph_.reset();
}

}  // namespace
}  // namespace visual_inertial_odometry_tbb
