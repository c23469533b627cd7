/*
 * Checks the wiring, threads and operations of MotionTrackingContext without a real device. Each
 * test builds a context from a replaceable environment that sets the processor count, the pinning
 * calls and the mapping builder, then looks at it through its graph, scheduler and channel
 * registry. Registry contents are turned into text rows so that they can be compared with literal
 * lists and with the table in the data path document. Messages go through queues to worker
 * threads, so a test publishes, calls WaitUntilIdle and only then reads the result. The teardown
 * tests instead destroy the context while other threads still publish into it, and the pause test
 * holds the only worker so that a message stays scheduled.
 */
#include "kx/perception/motion_tracking_context.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "android_stand_in/log_capture.h"
#include "gtest/gtest.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_exclusive.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_priority.h"
#include "infrastructure/performance_manager/testing/fake_cpu_tree.h"
#include "perception/feature_combo/feature_combo_node.h"
#include "perception/feature_combo/testing/feature_combo_testing.h"
#include "perception/odometry/visual_inertial_odometry_tbb/include/visual_inertial_odometry_tbb/vio_graph.h"
#include "perception/pose_manager/pose_manager.h"

namespace kx {
namespace perception {
namespace {

namespace channels = named_channel_graph::channels;
using quarlo_channel_graph::ChannelRegistry;

// One call of the replaced pin function, kept so that both the order and the arguments can be
// compared.
struct PinCall {
  int32_t thread_id;
  int32_t thread_class;
};

// A device with `processors` processors whose topology cannot be read (nothing is pinned).
MotionTrackingContext::Environment TestEnvironment(unsigned processors) {
  // Tests start from this environment and replace single members. The processor count decides the
  // scheduler: 8 gives a priority scheduler with four low and four high workers, 1 or 0 a single
  // exclusive worker.
  MotionTrackingContext::Environment environment;
  environment.num_processors = processors;
  environment.performance.probe = [](performance_manager::ProcessorInfo*) { return false; };
  // Reports success without touching a thread, so the test process keeps its own placement.
  environment.performance.pin = [](int32_t, int32_t, const performance_manager::ProcessorInfo&) {
    return true;
  };
  environment.performance.is_device_type_11 = [] { return false; };
  environment.mapping_back_end = BuildMappingBackEnd;
  return environment;
}

// A fresh identifier, as the session makes one per session.
engine_data::DatasetId NewDatasetId() {
  engine_data::DatasetId id;
  generic::GenerateUniqueId(&id);
  return id;
}

// The provider is shared between the context and the pose manager built from it, so both work from
// the same calibration. The default sink discards every log; a test that counts logs passes its
// own.
std::unique_ptr<MotionTrackingContext> MakeContext(
    const MotionTrackingContext::Config& config, const MotionTrackingContext::Environment& env,
    LogSink log_sink = [](logs::proto::vr::veltro::VeltroLog) {}) {
  auto provider = feature_combo_testing::MakeProvider({});
  return std::make_unique<MotionTrackingContext>(config, provider, NewDatasetId(),
                                                 std::move(log_sink),
                                                 pose_manager::CreatePoseManager(*provider), env);
}

// Names where a subscription's callback runs. A subscription without a queue runs on the
// publisher's thread. The priority is looked at only for queues that the scheduler manages, so a
// queue with its own thread gives "own thread" whatever its priority option says. The row lists
// and the document parser use these same four strings, so a change here must be made there too.
std::string Delivery(const ChannelRegistry::Subscription& subscription) {
  if (!subscription.queue) return "synchronous";
  if (!subscription.queue->managed_by_scheduler()) return "own thread";
  return subscription.queue->options().low_priority ? "queue, low" : "queue";
}

// "CHANNEL | subscriber | delivery" per subscription and "CHANNEL <- publisher" per publisher.
std::multiset<std::string> RegistryRows(named_channel_graph::NamedChannelGraph* graph) {
  // A multiset, so a subscription registered twice shows up as a difference instead of merging
  // into one row.
  std::multiset<std::string> rows;
  ChannelRegistry* registry = graph->GetScheduler()->channel_registry();
  for (const auto& s : registry->subscriptions()) {
    rows.insert(s.channel + " | " + s.subscriber_name + " | " + Delivery(s));
  }
  // The registry groups publishers by node, while the rows are per channel:
  // VIOGraph/DataManagerMono publishes VIO_STATUS, VIO_DEBUG_DATA and ESTIMATED_LANDMARKS and so
  // yields three rows.
  for (const auto& node : registry->node_channels()) {
    for (const std::string& channel : node.second.published_channels) {
      rows.insert(channel + " <- " + node.first);
    }
  }
  return rows;
}

// Reads the name from the proc file system. Linux keeps at most 15 characters of a thread name,
// which "quarlo_com_proc" just fills; a longer expected name would never match. A thread that has
// already ended gives an empty string, because the file cannot be opened.
std::string ThreadName(int32_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Expected whenever statistics are enabled, in either mode. In mode 0 the VIWLS_STATUS row is
// still there although no publisher row for that channel is expected.
const std::vector<std::string> kStatisticsRows = {
    "FEATURE_TRACKS_AND_IMU_MEASUREMENTS | StatisticsGatherer | queue, low",
    "VIO_STATUS | StatisticsGatherer | queue, low",
    "VIWLS_STATUS | StatisticsGatherer | queue, low",
    "ESTIMATED_PLANES | StatisticsGatherer | queue, low",
};

// Mode 1's mapping and loop detection; "own thread" becomes "queue, low" when mapping runs on the
// workers.
std::vector<std::string> MappingRows(bool own_threads) {
  // Applies to two subscriptions, VIO_STATUS_AND_FEATURES_IMU and PUBLISH_MAPS_SIGNAL; the other
  // mapping subscriptions stay on the low queue either way.
  const std::string mapping_delivery = own_threads ? "own thread" : "queue, low";
  const std::string join = "loopdetectortbb/joinfeaturetracksandimumeasurementsandviostatus";
  return {
      "FEATURE_TRACKS_AND_IMU_MEASUREMENTS | " + join + " | queue, low",
      "FEATURE_TRACKS_AND_IMU_MEASUREMENTS | COMGraph/FeatureTracksAndIMUMeasurements | queue, low",
      "VIO_STATUS | " + join + " | queue, low",
      "VIO_STATUS | COMGraph/VIOStatus | queue, low",
      "FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS <- " + join,
      "FEATURE_TRACKS_AND_IMU_MEASUREMENTS_AND_VIO_STATUS | LoopClosureManager/ProcessFeatureTracks"
      " | queue, low",
      "VIO_STATUS_AND_FEATURES_IMU <- COMGraph/VIOStatusFeaturesImu",
      "VIO_STATUS_AND_FEATURES_IMU | COMGraph/VIOStatusFeaturesImu | " + mapping_delivery,
      "MAP_STRUCTURE_CONSTRAINTS <- LoopClosureManager/ProcessFeatureTracks",
      "MAP_STRUCTURE_CONSTRAINTS | COMGraph/SBR | queue, low",
      "MAP_GL_DATA <- LoopClosureManager/ProcessFeatureTracks",
      "VIWLS_DATA <- COMGraph/VIWLSData",
      "SPARSE_MAPPING_STATUS <- COMGraph/SparseMappingStatus",
      "VIWLS_STATUS <- COMGraph/VIWLSStatus",
      "VIWLS_MAP_UPDATE <- COMGraph/VIWLSMapUpdate",
      "VIWLS_MAP_UPDATE | LoopClosureManager/UpdateMap | queue, low",
      "PUBLISH_MAPS_SIGNAL <- COMGraph/PublishMapsSignal",
      "PUBLISH_MAPS_SIGNAL | COMGraph/PublishMapsSignal | " + mapping_delivery,
  };
}

// The names of every thread of this process.
std::multiset<std::string> ProcessThreadNames() {
  std::multiset<std::string> names;
  // Each directory entry is named after a thread id, hence the conversion to a number. A thread
  // that ends between the listing and the read adds an empty name, which does not disturb counts
  // of a specific name.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    names.insert(ThreadName(std::stoi(entry.path().filename().string())));
  }
  return names;
}

// The rows every configuration has, with the session's inputs registered.
const std::vector<std::string> kCommonRows = {
    "IMU_MEASUREMENTS | PoseManagerGraph | synchronous",
    "IMU_MEASUREMENTS | FeatureComboNode | queue",
    "IMU_MEASUREMENTS <- MotionTrackingContext",
    "RAW_FEATURES | FeatureComboNode | queue",
    "RAW_FEATURES <- MotionTrackingContext",
    "FISHEYE_IMAGE <- MotionTrackingContext",
    "FEATURE_TRACKS_AND_IMU_MEASUREMENTS | VIOGraph/DataManagerMono | queue",
    "FEATURE_TRACKS_AND_IMU_MEASUREMENTS <- FeatureComboNode",
    "KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS | VIOGraph/DataManagerKLT | queue",
    "KLTFEATURE_TRACKS_AND_IMU_MEASUREMENTS <- FeatureComboNode",
    "VIO_STATUS | PoseManagerGraph | queue",
    "VIO_STATUS | FeatureComboNode | queue, low",
    "VIO_STATUS | vio_landmarks_transcriber | queue, low",
    "VIO_STATUS | PlaneDetection/OnVioStatus | queue, low",
    "VIO_STATUS <- VIOGraph/DataManagerMono",
    "LIGHT_VIO_STATUS <- VIOGraph/LightVIOStatus",
    "VIO_DEBUG_DATA <- VIOGraph/DataManagerMono",
    "ESTIMATED_LANDMARKS | vio_landmarks_transcriber | queue, low",
    "ESTIMATED_LANDMARKS | PlaneDetection/ProcessEstimatedLandmarks | queue, low",
    "ESTIMATED_LANDMARKS <- VIOGraph/DataManagerMono",
    "VIO_POINT_CLOUD | VIO Point Cloud | queue, low",
    "VIO_POINT_CLOUD <- vio_landmarks_transcriber",
    "VIO_RESET | VIOGraph/DataManager/Reset | queue, low",
    "VIO_RESET <- MotionTrackingContext",
    "WORLD_POSE_NODE_CHANGED | PoseManager World Update | queue, low",
    "WORLD_POSE_NODE_CHANGED | PlaneDetection/OnWorldPoseNodeChanged | queue, low",
    "WORLD_POSE_NODE_CHANGED <- PoseManagerGraph",
    "MAP_STRUCTURE_CONSTRAINTS | VIOGraph/MapStructureConstraints | queue, low",
    "SPARSE_MAPPING_STATUS | PoseManagerGraph | queue, low",
    "ESTIMATED_PLANES <- PlaneDetection/EstimatedPlanesPublishNode",
};

// Compares the complete registry with the expected rows for four configurations, so a subscription
// or publisher that is added, dropped, renamed or moved to another kind of delivery makes the test
// fail. A deliberate change of the wiring has to be entered in the row lists above.
TEST(MotionTrackingContextTest, RegistryMatchesTheChannelCatalogue) {
  struct Case {
    const char* name;
    int32_t mode;
    bool statistics;
    bool run_synchronously;
  };
  // Mode, statistics, run_synchronously. Each later case changes one setting of the first, so a
  // failure points at that setting.
  const Case cases[] = {{"mode 1", 1, true, false},
                        {"mode 0", 0, true, false},
                        {"statistics off", 1, false, false},
                        {"mapping on the workers", 1, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MotionTrackingContext::Config config;
    config.mode = c.mode;
    config.enable_statistics = c.statistics;
    config.run_synchronously = c.run_synchronously;
    // Declared outside the inner block so that it outlives the context whose sink writes to it. It
    // is read only after the block has destroyed the context and joined its workers, which is why
    // a plain int is enough.
    int sink_calls = 0;
    {
      auto context = MakeContext(config, TestEnvironment(8),
                                 [&](logs::proto::vr::veltro::VeltroLog) { ++sink_calls; });
      // The returned functions are dropped at once, yet the publisher rows of both inputs are
      // expected to remain in the registry. The image input is not registered here; the
      // FISHEYE_IMAGE publisher row is expected without it.
      context->RegisterImuInput();
      context->RegisterFeaturesInput();
      std::multiset<std::string> expected(kCommonRows.begin(), kCommonRows.end());
      if (c.statistics) expected.insert(kStatisticsRows.begin(), kStatisticsRows.end());
      const bool mapping = c.mode == 1;
      if (mapping) {
        const std::vector<std::string> rows = MappingRows(!c.run_synchronously);
        expected.insert(rows.begin(), rows.end());
      }
      EXPECT_EQ(RegistryRows(context->graph()), expected);
      EXPECT_EQ(context->has_mapping_back_end(), mapping);
      const std::multiset<std::string> threads = ProcessThreadNames();
      // The mapping has its own two threads only in mode 1 with run_synchronously off. The count
      // covers the whole process, so it also requires that the context of the previous case has
      // joined its threads: the mode 0 case, which follows mode 1, must find none.
      const size_t own_threads = mapping && !c.run_synchronously ? 1 : 0;
      EXPECT_EQ(threads.count("quarlo_com_proc"), own_threads);
      EXPECT_EQ(threads.count("quarlo_com_pub"), own_threads);

      const auto scheduler = context->graph()->GetScheduler();
      // More than one processor must select the priority scheduler, whose two worker groups are
      // read below.
      ASSERT_NE(dynamic_cast<quarlo_channel_graph::SchedulerPriority*>(scheduler.get()), nullptr);
      std::vector<std::string> low, high;
      for (int32_t tid : scheduler->thread_ids()) low.push_back(ThreadName(tid));
      for (int32_t tid : scheduler->second_group_thread_ids()) high.push_back(ThreadName(tid));
      // Eight processors are split evenly, four workers in each group, and each group numbers its
      // threads from 0. The order of the ids is compared as well.
      EXPECT_EQ(low, std::vector<std::string>(
                         {"quarlo_lp_0", "quarlo_lp_1", "quarlo_lp_2", "quarlo_lp_3"}));
      EXPECT_EQ(high, std::vector<std::string>(
                          {"quarlo_hp_0", "quarlo_hp_1", "quarlo_hp_2", "quarlo_hp_3"}));
    }
    // Checked after teardown, so a log sent by the destructor would count too.
    if (!c.statistics) EXPECT_EQ(sink_calls, 0);
  }
}

// The documented map of the data path (docs/data.md): per channel, its publishers and its
// subscribers with where each runs.
struct MapRow {
  // Sets, so neither the order of the names in a table cell nor a repeated name matters.
  std::set<std::string> publishers;
  std::set<std::string> subscribers;  // "name | delivery", as Delivery() names it
};

// Collects the text between pairs of backticks. In "`ab` x `c`" the first pair is at 0 and 3,
// which gives the 2 characters "ab", and the search goes on at 4 and finds "c". A backtick without
// a partner ends the scan.
std::vector<std::string> Backticked(const std::string& text) {
  std::vector<std::string> names;
  for (size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open)) {
    const size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    names.push_back(text.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return names;
}

// Keeps empty parts, which the cell count of the table parser relies on: "a||b" split at '|' gives
// "a", an empty part and "b". Text without the separator, even empty text, gives one part.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos;
       start = at + 1, at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Parses the table into the same form as the live registry. A malformed row sets the error and
// returns an empty map, so the caller must look at the error first. A document that cannot be
// opened sets no error and gives an empty map as well, which the caller checks separately.
std::map<std::string, MapRow> ReadmeDataPath(std::string* error) {
  // Translates the document's wording into the strings of Delivery(); a place that is not listed
  // here counts as an unreadable subscriber.
  const std::map<std::string, std::string> delivery = {{"publisher's thread", "synchronous"},
                                                       {"high-priority pool", "queue"},
                                                       {"low-priority pool", "queue, low"},
                                                       {"own thread", "own thread"}};
  std::ifstream readme(VELTRO_DATA_PATH_DOC);
  std::map<std::string, MapRow> rows;
  bool in_section = false;
  for (std::string line; std::getline(readme, line);) {
    // Every line that starts with '#' decides anew, so the next heading ends the section, a deeper
    // one included. The title must match exactly.
    if (line.rfind("#", 0) == 0) in_section = line == "# The engine's data path";
    // Table rows are recognised by a backticked channel in the first cell, which skips prose, the
    // column titles and the separator line.
    if (!in_section || line.rfind("| `", 0) != 0) continue;
    const std::vector<std::string> cells = Split(line, '|');
    // A row "| `A` | `P` | `S` (own thread) |" splits into five parts: an empty one before the
    // first bar, the three cells, and what follows the last bar. A bar inside a cell would raise
    // the count and be reported.
    if (cells.size() != 5) {
      *error = "not three cells: " + line;
      return {};
    }
    // Two table rows for the same channel merge into one entry.
    MapRow& row = rows[Backticked(cells[1]).at(0)];
    for (const std::string& name : Backticked(cells[2])) row.publishers.insert(name);
    // Subscribers are separated by semicolons, each a backticked name followed by its place in
    // parentheses. "`PoseManagerGraph` (publisher's thread)" becomes "PoseManagerGraph |
    // synchronous".
    for (const std::string& entry : Split(cells[3], ';')) {
      const std::vector<std::string> name = Backticked(entry);
      const size_t open = entry.rfind('('), close = entry.rfind(')');
      const auto where = open == std::string::npos || close == std::string::npos
                             ? delivery.end()
                             : delivery.find(entry.substr(open + 1, close - open - 1));
      // Exactly one name and a known place are required. A blank cell also ends up here, since
      // Split still returns one part for it, so a channel without subscribers cannot have a row in
      // the table.
      if (name.size() != 1 || where == delivery.end()) {
        *error = "unreadable subscriber: " + entry;
        return {};
      }
      row.subscribers.insert(name[0] + " | " + where->second);
    }
  }
  return rows;
}

// The documented table of the data path is the wiring of the default context, row by row, and leads
// from the two inputs to the pose manager.
TEST(MotionTrackingContextTest, TheDocumentedDataPathIsTheWiring) {
  std::string error;
  const std::map<std::string, MapRow> map = ReadmeDataPath(&error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_FALSE(map.empty()) << "no table under \"# The engine's data path\" in "
                             << VELTRO_DATA_PATH_DOC;

  auto context = MakeContext({}, TestEnvironment(8));
  context->RegisterImuInput();
  context->RegisterFeaturesInput();
  ChannelRegistry* registry = context->graph()->GetScheduler()->channel_registry();
  // Built with the same string format as the parsed rows, so the sets can be compared directly.
  std::map<std::string, MapRow> wired;
  for (const auto& s : registry->subscriptions()) {
    wired[s.channel].subscribers.insert(s.subscriber_name + " | " + Delivery(s));
  }
  for (const auto& node : registry->node_channels()) {
    for (const std::string& channel : node.second.published_channels) {
      wired[channel].publishers.insert(node.first);
    }
  }
  // Runs from the table to the wiring, so the channels compared are those the table lists.
  for (const auto& [channel, row] : map) {
    SCOPED_TRACE(channel);
    // Has to come before the lookups below, because operator[] would add an empty row for an
    // unknown channel.
    ASSERT_EQ(wired.count(channel), 1u);
    EXPECT_EQ(row.publishers, wired[channel].publishers);
    EXPECT_EQ(row.subscribers, wired[channel].subscribers);
  }

  // Nodes by the name before any '/': follow the table from the inputs.
  auto node_of = [](const std::string& name) { return name.substr(0, name.find('/')); };
  // The search starts from the channels of the two registered inputs.
  std::set<std::string> reached_channels = {"IMU_MEASUREMENTS", "RAW_FEATURES"};
  std::set<std::string> reached_nodes;
  // Repeats until a full pass adds neither a node nor a channel. One pass is not enough, because
  // the map is sorted by name and not by data flow. The sets only grow and the table is finite, so
  // the loop ends.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [channel, row] : map) {
      if (reached_channels.count(channel) == 0) continue;
      for (const std::string& subscriber : row.subscribers) {
        // Cuts the delivery off first and then the part after '/': "VIOGraph/DataManagerMono |
        // queue" becomes "VIOGraph". The short name is needed because a node can subscribe and
        // publish under different suffixes.
        grew |= reached_nodes.insert(node_of(subscriber.substr(0, subscriber.find(" | ")))).second;
      }
    }
    for (const auto& [channel, row] : map) {
      for (const std::string& publisher : row.publishers) {
        // A channel is reached once one of its publishers is. In the wiring, for example,
        // IMU_MEASUREMENTS leads to FeatureComboNode, its FEATURE_TRACKS_AND_IMU_MEASUREMENTS to
        // VIOGraph, and the VIO_STATUS of that to PoseManagerGraph.
        if (reached_nodes.count(node_of(publisher)) != 0) {
          grew |= reached_channels.insert(channel).second;
        }
      }
    }
  }
  EXPECT_EQ(reached_nodes.count("PoseManagerGraph"), 1u);
  // A documented channel that cannot be reached from the inputs would mean that a link in the
  // table is absent.
  for (const auto& [channel, row] : map) EXPECT_EQ(reached_channels.count(channel), 1u) << channel;
}

// An unknown count, 0, must behave exactly like one processor: a single worker of the exclusive
// scheduler instead of two priority groups.
TEST(MotionTrackingContextTest, OneOrUnknownProcessorsRunOneExclusiveWorker) {
  for (unsigned processors : {1u, 0u}) {
    SCOPED_TRACE(processors);
    auto context = MakeContext({}, TestEnvironment(processors));
    const auto scheduler = context->graph()->GetScheduler();
    EXPECT_NE(dynamic_cast<quarlo_channel_graph::SchedulerExclusive*>(scheduler.get()), nullptr);
    EXPECT_EQ(scheduler->num_threads(), 1);
  }
}

// A mapping back end that records what it was given and pins two mapping threads.
struct RecordingBackEnd : MappingBackEnd {};

// Checks which odometry settings the context takes over from the flags and which it decides
// itself, and what it hands to the mapping builder.
TEST(MotionTrackingContextTest, OdometrySettingsAndTheMappingSeam) {
  const visual_inertial_odometry::VioConfig defaults =
      visual_inertial_odometry::CreateVioConfigFromFlags();
  struct Case {
    int32_t mode;
    bool run_synchronously;
  };
  for (const Case& c : {Case{1, false}, Case{1, true}, Case{0, false}}) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.run_synchronously);
    MotionTrackingContext::Environment environment = TestEnvironment(2);
    std::vector<MappingBackEndInputs> built;
    // The recording happens in this function, which copies the inputs; the object it returns adds
    // nothing to its base. The vector is new for each case, so a size of 1 means one build per
    // context.
    environment.mapping_back_end = [&](const MappingBackEndInputs& inputs) {
      built.push_back(inputs);
      return std::make_unique<RecordingBackEnd>();
    };
    MotionTrackingContext::Config config;
    config.mode = c.mode;
    config.run_synchronously = c.run_synchronously;
    auto context = MakeContext(config, environment);

    const visual_inertial_odometry::VioConfig& vio = context->odometry().config;
    EXPECT_EQ(vio.compute_visualization_data.value(), defaults.compute_visualization_data.value());
    // The context derives this from its own configuration: frames may be skipped only when it does
    // not run synchronously.
    EXPECT_EQ(vio.skip_frames_when_behind.value(), !c.run_synchronously);
    EXPECT_EQ(vio.reset_on_fault.value(), defaults.reset_on_fault.value());
    // The triangulator and the point cloud must be on whatever the flags say, while the settings
    // compared with the defaults must follow the flags.
    EXPECT_TRUE(vio.use_landmark_triangulator.value());
    EXPECT_EQ(vio.enable_light_filter.value(), defaults.enable_light_filter.value());
    EXPECT_TRUE(vio.publish_point_cloud.value());
    EXPECT_EQ(context->odometry().camera_ids, std::vector<int>({0}));

    // Outside mode 1 the builder must not be called at all, so there is no entry to inspect below.
    if (c.mode != 1) {
      EXPECT_TRUE(built.empty());
      EXPECT_FALSE(context->has_mapping_back_end());
      continue;
    }
    ASSERT_EQ(built.size(), 1u);
    // The inverse of run_synchronously. This is the value behind the "own thread" or "queue, low"
    // rows of the mapping.
    EXPECT_EQ(built[0].execute_in_thread, !c.run_synchronously);
    EXPECT_EQ(built[0].graph, context->graph());
    EXPECT_NE(built[0].performance_manager, nullptr);
    EXPECT_EQ(built[0].camera_ids, std::vector<int>({0}));
    EXPECT_TRUE(context->has_mapping_back_end());
  }
}

// Scheduler workers are pinned group by group before the mapping back end pins its threads.
TEST(MotionTrackingContextTest, ThreadsArePinnedByClassInWorkerOrder) {
  performance_manager::FakeCpuTree tree({1800000, 1800000, 1800000});
  std::vector<PinCall> calls;
  MotionTrackingContext::Environment environment = TestEnvironment(3);
  // Replaces the failing probe of TestEnvironment with a reading of the fake tree's three
  // processors. Without a successful probe nothing would be pinned and the list would stay empty.
  environment.performance.probe = [&](performance_manager::ProcessorInfo* info) {
    return performance_manager::GetProcessorInfo(info, tree.root(), 3);
  };
  environment.performance.pin = [&](int32_t tid, int32_t thread_class,
                                    const performance_manager::ProcessorInfo&) {
    calls.push_back({tid, thread_class});
    return true;
  };
  // The made-up ids 1001 and 1002 make the mapping's calls easy to tell from those for real worker
  // threads.
  environment.mapping_back_end = [](const MappingBackEndInputs& inputs) {
    inputs.performance_manager->PinThread(1001, performance_manager::kMappingThreads);
    inputs.performance_manager->PinThread(1002, performance_manager::kMappingThreads);
    return std::make_unique<RecordingBackEnd>();
  };
  auto context = MakeContext({}, environment);
  const auto scheduler = context->graph()->GetScheduler();
  // One low worker, two high workers and two mapping threads make five calls. The sizes are
  // asserted first because the expected list below indexes both groups.
  ASSERT_EQ(calls.size(), 5u);
  const std::vector<int32_t>& low = scheduler->thread_ids();
  const std::vector<int32_t>& high = scheduler->second_group_thread_ids();
  ASSERT_EQ(low.size(), 1u);
  ASSERT_EQ(high.size(), 2u);
  // Pairs of thread id and class: 0 for the low group, 1 for the high group, 2 for mapping. The
  // index loop also fixes the order of the calls.
  const std::vector<std::pair<int32_t, int32_t>> expected = {
      {low[0], 0}, {high[0], 1}, {high[1], 1}, {1001, 2}, {1002, 2}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(calls[i].thread_id, expected[i].first) << i;
    EXPECT_EQ(calls[i].thread_class, expected[i].second) << i;
  }
}

// Waits until a queued subscriber has seen `count` messages.
class Counter {
 public:
  // Runs on a worker while the test thread may read the count, hence the lock in both methods.
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// One context goes through all the operations in turn. The order matters at the start: the errors
// for a missing world node can only be seen before a usable node is announced.
TEST(MotionTrackingContextTest, Operations) {
  auto context = MakeContext({}, TestEnvironment(2));
  // Lets the test announce world nodes itself, on the channel that PoseManagerGraph otherwise
  // publishes.
  auto announce = context->graph()->GetPublisher("test", channels::WORLD_POSE_NODE_CHANGED());
  geometry_toolbox::TypedTransformation<double> pose;

  // No world node, then the root kind.
  util::Status s = context->GetDevicePose(1000, &pose);
  EXPECT_EQ(s.error_code(), util::error::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "World node not available. Could not query pose.");
  // A node of kind kEmpty must count as no world node, so the same error is expected after it as
  // before.
  const pose_manager::PoseNode root(pose_manager::PoseNode::kEmpty);
  announce(&root);
  context->WaitUntilIdle();
  s = context->GetDevicePose(1000, &pose);
  EXPECT_EQ(s.error_code(), util::error::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "World node not available. Could not query pose.");

  // A node announced before any callback only becomes the world node.
  const pose_manager::PoseNode first(pose_manager::PoseNode::kVioFrame);
  announce(&first);
  context->WaitUntilIdle();
  // The changed message shows that the request now passes the world node check and reaches the
  // pose manager.
  s = context->GetDevicePose(1000, &pose);
  EXPECT_EQ(s.error_code(), util::error::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Could not get pose.");  // the pose manager has no IMU yet
  std::vector<const pose_manager::PoseNode*> heard;
  context->AddWorldPoseNodeChangedCallback(
      [&](const pose_manager::PoseNode* node) { heard.push_back(node); });
  // Adding a callback must not replay the current node; only later announcements are heard.
  EXPECT_TRUE(heard.empty());
  const pose_manager::PoseNode second(pose_manager::PoseNode::kVioFrame);
  announce(&second);
  context->WaitUntilIdle();
  // Pointers are compared, so the callback must receive the announced node itself.
  EXPECT_EQ(heard, std::vector<const pose_manager::PoseNode*>({&second}));

  // Planes.
  context->SetPlaneDetectionEnabled(false);
  // After detection has been switched off, the caller gets an error and not an empty set of
  // planes.
  util::StatusOr<engine_data::EstimatedPlanes> planes = context->GetPlanes();
  EXPECT_EQ(planes.status().error_code(), util::error::INTERNAL);
  EXPECT_EQ(planes.status().error_message(), "Could not get planes.");
  // No measurements were fed, so there is no plane with the identifier 42 to attach an anchor to.
  s = context->SetPlaneAnchorAttached(42, true);
  EXPECT_EQ(s.error_code(), util::error::INTERNAL);
  EXPECT_EQ(s.error_message(), "Can't attach anchor.");

  // Anchors the pose manager cannot make.
  util::StatusOr<pose_manager::AnchorNode*> anchor = context->CreateAnchorNode(1000);
  EXPECT_EQ(anchor.status().error_code(), util::error::UNAVAILABLE);
  EXPECT_EQ(anchor.status().error_message(), "Could not create AnchorNode.");

  // Scheduler callbacks: a second set keeps the first registered; clearing twice removes the
  // newer one once.
  std::atomic<int> first_active{0}, second_active{0};
  context->SetSchedulerActiveCallback([&] { ++first_active; });
  context->SetSchedulerActiveCallback([&] { ++second_active; });
  context->ClearSchedulerActiveCallback();
  context->ClearSchedulerActiveCallback();
  context->WaitUntilIdle();
  // Earlier messages may already have raised the counters, so the check below works with
  // differences. The wait before it lets the scheduler go idle, so that the reset wakes it anew.
  const int first_before = first_active, second_before = second_active;
  context->ResetVio();
  context->WaitUntilIdle();
  // One reset makes the scheduler go from idle to active once. The first callback hears it, and
  // the removed second one does not.
  EXPECT_EQ(first_active, first_before + 1);
  EXPECT_EQ(second_active, second_before);
  context->SetSchedulerIdleCallback([] {});
  context->ClearSchedulerIdleCallback();
  context->ClearSchedulerIdleCallback();

  // An image the cache refuses (a duplicate identifier) is not published.
  Counter published;
  context->graph()->Subscribe(
      "test", channels::FISHEYE_IMAGE(),
      std::function<void(const engine_data::ImageClaimCheck&)>(
          [&](const engine_data::ImageClaimCheck&) { published.Add(); }),
      {0, 1});
  auto images = context->RegisterImagesInput();
  // One byte per pixel with the stride equal to the width, so 320 * 240 = 76800 bytes cover the
  // image without padding.
  auto pixels = std::make_shared<std::vector<uint8_t>>(320 * 240, 0);
  QuarloHalImage header = {};
  header.hal_camera_id = 1;
  header.format = FORMAT_MONO8;
  header.width = 320;
  header.height = 240;
  header.stride = 320;
  header.frame_index = 1;
  header.timestamp_ns = 5;
  header.data = pixels->data();
  // The header holds only a raw pointer to the pixels. The release function captures the shared
  // buffer so that it lives as long as that function does; it has nothing to free itself.
  auto shared = std::make_shared<const engine_data::Image2>(header, [pixels](QuarloHalImage*) {});
  generic::GenerateUniqueId(&const_cast<engine_data::Image2*>(shared.get())->id);
  // The same object goes in twice and so carries the same identifier. The second pass must leave
  // both the cache size and the number of published images at 1.
  images(shared);
  images(shared);
  context->WaitUntilIdle();
  EXPECT_EQ(published.count(), 1);
  EXPECT_EQ(context->image_cache()->size(), 1u);
}

// The input functions outlive the graph they publish into. There is no expectation to check: the
// test passes when both calls return normally.
TEST(MotionTrackingContextTest, InputsKeptAfterTeardownDoNothing) {
  auto context = MakeContext({}, TestEnvironment(2));
  MotionTrackingInterface::ImuInput imu = context->RegisterImuInput();
  MotionTrackingInterface::FeaturesInput features = context->RegisterFeaturesInput();
  context.reset();
  imu(feature_combo_testing::MakeImu(1.0));
  features(feature_combo_testing::MakeFeatures(1.0, 1));
}

// The context goes while the IMU and feature threads keep publishing: deliveries under way finish,
// later ones reach nobody, and nothing of the context's runs once it is gone.
TEST(MotionTrackingContextTest, TeardownWhileInputsFlow) {
  auto context = MakeContext({}, TestEnvironment(4));
  // Turned off only after the destructor has returned. Callbacks that finish during teardown still
  // see true, which is allowed; one that starts afterwards sees false and is counted.
  std::atomic<bool> alive{true};
  std::atomic<int> late_calls{0};
  std::mutex mutex;
  std::condition_variable flowing;
  int raw_features = 0;
  context->graph()->Subscribe(
      "test", channels::RAW_FEATURES(),
      std::function<void(const std::shared_ptr<const engine_data::FeatureMeasurements>&)>(
          [&](const std::shared_ptr<const engine_data::FeatureMeasurements>&) {
            if (!alive) ++late_calls;
            std::lock_guard<std::mutex> lock(mutex);
            ++raw_features;
            flowing.notify_all();
          }),
      {0, 1});
  context->AddPointCloudCallback([&](const std::shared_ptr<const engine_data::PointCloud>&) {
    if (!alive) ++late_calls;
  });

  MotionTrackingInterface::ImuInput imu = context->RegisterImuInput();
  MotionTrackingInterface::FeaturesInput features = context->RegisterFeaturesInput();
  std::atomic<bool> stop{false};
  std::thread imu_thread([&] {
    // Publishes without pause, with stamps 0.005 apart against 0.1 for the features, so 20 IMU
    // steps span one feature step. The two threads are not kept in step with each other.
    for (int k = 0; !stop; ++k) imu(feature_combo_testing::MakeImu(k * 0.005));
  });
  std::thread feature_thread([&] {
    for (int k = 0; !stop; ++k) features(feature_combo_testing::MakeFeatures(k * 0.1, 1));
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Twenty delivered sets prove that data is flowing before the context is destroyed; otherwise
    // the teardown might meet idle queues and test nothing.
    flowing.wait(lock, [&] { return raw_features >= 20; });
  }
  // Both threads are still publishing here and go on until stop is set, so the inputs are called
  // during and after the teardown.
  context.reset();
  alive = false;
  stop = true;
  imu_thread.join();
  feature_thread.join();
  EXPECT_EQ(late_calls, 0);
}

// A channel of the test's own, described by its message type and name. No node of the context
// subscribes to it, so the counter sees only what the test publishes.
struct TestSignal {
  using type = int;
  static constexpr const char kName[] = "TEST_SIGNAL";
};

// Follows a pause and a resume: ResetScheduledQueues must discard a message that waits for a
// worker, and a later ResetVio must still get through to the odometry.
TEST(MotionTrackingContextTest, PauseDropsScheduledWorkAndResumeResetsTheOdometry) {
  auto context = MakeContext({}, TestEnvironment(1));
  named_channel_graph::NamedChannelGraph* graph = context->graph();
  // One worker: hold it in a callback so that the next message stays scheduled.
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool entered = false, release = false;
  std::atomic<int> resets_seen{0};
  graph->Subscribe("blocker", channels::VIO_RESET(),
                   std::function<void(const named_channel_graph::Empty&)>(
                       [&](const named_channel_graph::Empty&) {
                         std::unique_lock<std::mutex> lock(gate_mutex);
                         ++resets_seen;
                         entered = true;
                         gate.notify_all();
                         // Waiting gives up the mutex, so the test thread can take it to set the
                         // flag. The flag is never cleared, so the reset in the second half passes
                         // through without being held.
                         gate.wait(lock, [&] { return release; });
                       }),
                   {0, 0});
  Counter signals;
  graph->Subscribe("counter", TestSignal(),
                   std::function<void(const int&)>([&](const int&) { signals.Add(); }), {0, 0});
  auto signal = graph->GetPublisher("test", TestSignal());

  // Its purpose here is to bring the only worker into the blocker.
  context->ResetVio();
  {
    std::unique_lock<std::mutex> lock(gate_mutex);
    // The signal may be sent only once the worker is held; before that the worker could deliver it
    // and the count would not stay 0.
    gate.wait(lock, [&] { return entered; });
  }
  signal(1);  // scheduled behind the held worker
  // Has to happen while the worker is still held. Released first, it could take the signal before
  // the queues are cleared.
  context->ResetScheduledQueues();
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    release = true;
  }
  gate.notify_all();
  context->WaitUntilIdle();
  EXPECT_EQ(signals.count(), 0);

  // Resume: once idle, one reset reaches VIO_RESET, and the odometry's reset node drains it.
  context->WaitUntilIdle();
  // Taken when idle, so the difference below comes from the second reset alone.
  const int resets_before = resets_seen;
  context->ResetVio();
  context->WaitUntilIdle();
  EXPECT_EQ(resets_seen, resets_before + 1);
  for (const auto& s : graph->GetScheduler()->channel_registry()->subscriptions()) {
    // Picks out the odometry's own reset subscription. An empty queue there shows that the message
    // was consumed and not left waiting behind the blocker.
    if (s.subscriber_name != "VIOGraph/DataManager/Reset") continue;
    ASSERT_NE(s.queue, nullptr);
    EXPECT_FALSE(s.queue->HasPendingWork());
  }
}

}  // namespace
}  // namespace perception
}  // namespace kx
