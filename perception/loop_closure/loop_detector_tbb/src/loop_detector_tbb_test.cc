/*
 * Tests how the detector is wired into the graph, when it publishes, and how its locks behave. The
 * fixture's Wire builds a synchronous graph with recording subscribers, PublishMap supplies a map,
 * and Frame sends the tracks and status of one frame. Since callbacks run on the publishing
 * thread, results_ and num_gl_data_ can be checked as soon as Frame returns. The localizer is a
 * fake, whose recorded calls show whether a query ran at all.
 */
#include "perception/loop_closure/loop_detector_tbb/include/loop_detector_tbb/loop_detector_tbb.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "base/engine_data/feature_detection_and_tracking.h"
#include "gtest/gtest.h"
#include "perception/loop_closure/loop_closure_common/include/loop_closure_common/flags.h"
#include "perception/loop_closure/loop_detector_manager/testing/relocalization_test_world.h"
#include "perception/loop_closure/loop_detector_tbb/include/loop_detector_tbb/descriptor_types.h"
#include "testing/log_lines.h"
#include "testing/registered_flag.h"

namespace loop_detector_tbb {
namespace {

namespace channels = named_channel_graph::channels;
using localization::testing_world::GroupOf;
using localization::testing_world::MatchesOf;

// These repeat the constants in the anonymous namespace of loop_detector_tbb.cc and have to change
// with them; with a stale name SubscribedChannels finds no node and returns an empty set.
constexpr char kNodeName[] = "LoopClosureManager/ProcessFeatureTracks";
constexpr char kJoinName[] = "loopdetectortbb/joinfeaturetracksandimumeasurementsandviostatus";

// The mixed FREAK pair is tried in both orders to show that the comparison is symmetric, while
// "vtrack" matches only itself.
TEST(AreDescriptorTypesCompatibleTest, EqualNamesAndTheTwoFreakVariants) {
  struct Case {
    const char* a;
    const char* b;
    bool compatible;
  };
  for (const Case& c : std::vector<Case>{
           {"lens_invariant_ocvfreak", "lens_invariant_ocvfreak", true},
           {"lens_invariant_ocvfreak", "ocvfreak", true},
           {"ocvfreak", "lens_invariant_ocvfreak", true},
           {"vtrack", "vtrack", true},
           {"vtrack", "lens_invariant_ocvfreak", false},
           {"ocvfreak", "vtrack", false},
       }) {
    EXPECT_EQ(AreDescriptorTypesCompatible(c.a, c.b), c.compatible) << c.a << " " << c.b;
  }
}

// The expected path is that of the source file defining the flag, so moving the definition means
// changing it here as well.
TEST(QueryStereoImagesFlagTest, IsRegistered) {
  EXPECT_TRUE(testing::FlagRegisteredAs("query_stereo_images", "bool", "false",
                                        "Query stereo images for loop closure.",
                                        "perception/loop_closure/loop_detector_tbb/src/"
                                        "loop_detector_tbb.cc"));
}

// The scene, map, calibration, file provider and fake localizer come from RelocalizationWorld;
// this class adds the graph and the recorded output.
class LoopDetectorGraphTest : public ::testing::Test,
                              public localization::testing_world::RelocalizationWorld {
 protected:
  void SetUp() override {
    // Set before the provider is made, so that anything reading the flag during that step sees
    // this engine.
    FLAGS_loop_detector_engine = "kd_tree";
    MakeProviderAndCalibration();
  }
  // Flags are global to the process, so a value set by one test would otherwise carry over into
  // the next.
  void TearDown() override {
    FLAGS_loop_detector_engine = "inverted_multi_index";
    FLAGS_quarlo_feature_detector = "lens_invariant_ocvfreak";
    FLAGS_query_stereo_images = false;
  }

  // A synchronous graph: every callback runs on the publisher's thread.
  void Wire() {
    // Wire may be called again within a test: it replaces the graph, and Init replaces the
    // detector. The recorded results are not cleared.
    graph_ = std::make_unique<named_channel_graph::NamedChannelGraph>(/*synchronous=*/true);
    node_.Init(calibration_, provider_.get(), /*fill_map_gl_data=*/false, graph_.get(),
               Factory());
    node_.SubscribeToMapUpdates(graph_.get());
    graph_->Subscribe(
        "test", channels::MAP_STRUCTURE_CONSTRAINTS(),
        std::function<void(const channels::MAP_STRUCTURE_CONSTRAINTS::type&)>(
            [this](const channels::MAP_STRUCTURE_CONSTRAINTS::type& data) {
              results_.push_back(data);
            }),
        {0, 1});
    graph_->Subscribe("test", channels::MAP_GL_DATA(),
                      std::function<void(const map_transport::MapGlData&)>(
                          [this](const map_transport::MapGlData&) { ++num_gl_data_; }),
                      {0, 1});
  }

  // An unknown node gives an empty set, which is how a test can tell that the join was not
  // created.
  std::set<std::string> SubscribedChannels(const std::string& node) {
    const auto& nodes = graph_->GetScheduler()->channel_registry()->node_channels();
    const auto it = nodes.find(node);
    return it == nodes.end() ? std::set<std::string>() : it->second.subscribed_channels;
  }

  // Tracks, then the status, of one frame.
  void Frame(int frame, int running = 2) {
    // On the joined path the status completes the pair, so the query has already run when the
    // second publication returns. A running value of 2 lets the query through, and 1 stands for
    // odometry that is not initialised.
    graph_->GetPublisher("test", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS())(Tracks(frame));
    graph_->GetPublisher("test", channels::VIO_STATUS())(
        Status(frame, running, 0, scene_.G_T_I));
  }

  void PublishMap() {
    graph_->GetPublisher("test", channels::VIWLS_MAP_UPDATE())(MapInformation());
  }

  std::unique_ptr<named_channel_graph::NamedChannelGraph> graph_;
  LoopDetectorGraph node_;
  std::vector<channels::MAP_STRUCTURE_CONSTRAINTS::type> results_;
  int num_gl_data_ = 0;
};

TEST_F(LoopDetectorGraphTest, CompatibleDescriptorsJoinTracksWithStatuses) {
  for (const char* detector : {"lens_invariant_ocvfreak", "ocvfreak"}) {
    FLAGS_quarlo_feature_detector = detector;
    Wire();
    EXPECT_EQ(SubscribedChannels(kJoinName),
              (std::set<std::string>{"FEATURE_TRACKS_AND_IMU_MEASUREMENTS", "VIO_STATUS"}))
        << detector;
    // The node must listen to the joined channel alone; VIO_STATUS appearing here as well would
    // mean a second route into the query.
    EXPECT_EQ(SubscribedChannels(kNodeName),
              std::set<std::string>{"FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS"});
  }
}

TEST_F(LoopDetectorGraphTest, IncompatibleDescriptorsTakeTheImagePath) {
  FLAGS_quarlo_feature_detector = "vtrack";
  Wire();
  EXPECT_TRUE(SubscribedChannels(kJoinName).empty());
  EXPECT_EQ(SubscribedChannels(kNodeName),
            (std::set<std::string>{"FISHEYE_IMAGE", "VIO_STATUS"}));

  // Only the image channel should change; statuses are still subscribed directly.
  FLAGS_query_stereo_images = true;
  Wire();
  EXPECT_EQ(SubscribedChannels(kNodeName),
            (std::set<std::string>{"STEREO_FISHEYE_IMAGE", "VIO_STATUS"}));
}

TEST_F(LoopDetectorGraphTest, InitLogsTheOptions) {
  // Capturing has to begin before Wire, because Init writes the line while wiring.
  android_stand_in::ScopedLogCapture capture;
  Wire();
  std::ostringstream expected;
  expected << "Initializing localizer with: " << provider_->GetOptions();
  EXPECT_TRUE(testing::LoggedExactly(&capture, 4, expected.str()));
}

TEST_F(LoopDetectorGraphTest, NothingHappensBeforeTheFirstMap) {
  // The fake is told to succeed, so the silence checked below can only come from the missing map.
  QueriesSucceed();
  Wire();
  for (int frame = 1; frame <= 3; ++frame) Frame(frame);
  EXPECT_TRUE(results_.empty());
  EXPECT_EQ(num_gl_data_, 0);
  // Tracks that arrive before the map are discarded, not buffered for later.
  EXPECT_EQ(node_.loop_detector()->manager()->feature_buffer_size(), 0u);
  EXPECT_TRUE(fake_->calls.empty());
}

TEST_F(LoopDetectorGraphTest, PublishesSuccessesAndFailuresButNotGatedStatuses) {
  Wire();
  PublishMap();
  QueriesSucceed();
  Frame(1);
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0]->camera_data[0].status, 3);
  EXPECT_EQ(num_gl_data_, 1);

  // Every group pairs keypoints with the wrong landmarks: the query fails with code 1.
  map_transport::StructureMatches wrong = MatchesOf(0, 100);
  // Shifts each index within 0 to 99, so 0 becomes 37 and 80 becomes 17. As 37 is not a multiple
  // of 100, no match keeps its own landmark.
  for (auto& m : wrong) m.landmark_index = (m.landmark_index + 37) % 100;
  fake_->query_groups = {GroupOf(wrong)};
  Frame(2);
  ASSERT_EQ(results_.size(), 2u);
  EXPECT_EQ(results_[1]->camera_data[0].status, 1);
  // Unchanged from the first frame: a failed query publishes its constraints but no GL data.
  EXPECT_EQ(num_gl_data_, 1);

  // The odometry is not initialised: gated, nothing published.
  QueriesSucceed();
  // Queries are set to succeed again first, so only the running value can hold this one back.
  Frame(3, /*running=*/1);
  EXPECT_EQ(results_.size(), 2u);
  EXPECT_EQ(num_gl_data_, 1);
}

// A status whose feature tracks never reach the join is dropped there: no query runs for it.
TEST_F(LoopDetectorGraphTest, StatusWithoutTracksRunsNoQuery) {
  Wire();
  PublishMap();
  QueriesSucceed();
  // Published directly because Frame would send the tracks too.
  graph_->GetPublisher("test", channels::VIO_STATUS())(Status(1, 2, 0, scene_.G_T_I));
  EXPECT_TRUE(fake_->calls.empty());
  EXPECT_TRUE(results_.empty());
  Frame(2);
  EXPECT_FALSE(fake_->calls.empty());
  // Exactly one result shows that the join still works after the drop and that the status of frame
  // 1 was not kept and queried late.
  EXPECT_EQ(results_.size(), 1u);
}

// The mapping holds the map's lock through a whole solve. A map update that waits for it must not
// hold the queries up meanwhile.
TEST_F(LoopDetectorGraphTest, QueriesGoOnWhileAMapUpdateWaitsForTheMap) {
  Wire();
  PublishMap();
  QueriesSucceed();
  // The test thread plays the part of the mapping by holding the map's mutex.
  std::unique_lock<std::mutex> solve(map_->mutex());
  std::thread update([this] { node_.loop_detector()->UpdateMap(MapInformation()); });
  // Long enough for the update to reach the map's lock; shorter would only let a fault pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Needs a thread of its own: in a synchronous graph a blocked query would block the caller, and
  // the unlock below would never be reached.
  std::future<void> query = std::async(std::launch::async, [this] { Frame(1); });
  // The time limit turns a blocked query into a failed expectation instead of a hanging test.
  const bool answered = query.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Must come before the join, since the update thread cannot finish while the map is locked.
  solve.unlock();
  update.join();
  // The query's thread writes results_, so it has to be done before they are read.
  query.wait();
  EXPECT_TRUE(answered) << "the query waited for the mapping's solve";
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(results_[0]->camera_data[0].status, 3);
}

TEST_F(LoopDetectorGraphTest, EmptyFeatureRecordDiesInTheJoin) {
  Wire();
  auto empty = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(0);
  // The graph is synchronous, so the key function's check fails inside this very call. The pattern
  // is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      graph_->GetPublisher("test", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS())(empty),
      "Check failed: !feature_imu->feature_measurements.empty\\(\\) ");
}

TEST_F(LoopDetectorGraphTest, NullMapDies) {
  Wire();
  // Calls the detector directly, so the check is tested without a message passing through the
  // graph.
  EXPECT_DEATH(node_.loop_detector()->UpdateMap(nullptr),
               "Check failed: map_information != nullptr ");
}

}  // namespace
}  // namespace loop_detector_tbb
