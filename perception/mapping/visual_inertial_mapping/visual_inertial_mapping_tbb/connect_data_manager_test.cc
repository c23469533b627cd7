/*
 * Runs the real graph wiring against a data manager that only logs its calls, and checks the
 * nodes, the queue names, the thread of each call and the queueing behind a busy step. Wiring
 * builds the manager, an optional performance manager on a stubbed platform and a graph, then
 * connects them. A publish travels through the graph to RecordingDataManager, which logs the call,
 * waits if a gate is armed, and counts down last. Gates and counters are plain members read on the
 * graph's threads, so they must be set before the publish that leads to the call.
 */
#include "perception/mapping/visual_inertial_mapping/visual_inertial_mapping_tbb/connect_data_manager.h"

#include <dirent.h>
#include <sys/prctl.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <absl/synchronization/blocking_counter.h>
#include <absl/synchronization/notification.h>
#include <gtest/gtest.h>

#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "perception/mapping/visual_inertial_mapping/visual_inertial_wls/testing/viwls_driver_rig.h"

namespace visual_inertial_mapping_tbb {
namespace {

namespace channels = named_channel_graph::channels;
using visual_inertial_wls::DataManager;

// Linux thread names hold at most 15 characters and a terminator. "quarlo_com_proc" is exactly 15
// long, so it comes back whole; a longer name would be cut and the comparisons in the tests would
// fail.
std::string CurrentThreadName() {
  char name[17] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return name;
}

// Kernel thread id by name, of this process's threads.
std::map<std::string, std::vector<int32_t>> ThreadsByName() {
  // Several threads may carry one name, hence a list of ids for each name.
  std::map<std::string, std::vector<int32_t>> threads;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..", on which std::stoi would throw.
    if (entry->d_name[0] == '.') continue;
    // A thread can end between the listing and this read. The name then stays empty and the id is
    // filed under the empty string, which no test looks up.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    threads[name].push_back(std::stoi(entry->d_name));
  }
  closedir(dir);
  return threads;
}

// Records the graph's calls and the thread each ran on. With a gate armed, the next call of that
// entry waits inside until released.
class RecordingDataManager : public DataManager {
 public:
  // Handshake for one call: `entered` tells the test that the call is inside, `release` lets it go
  // on. A Notification can be notified only once, so each gate serves a single call.
  struct Gate {
    absl::Notification entered;
    absl::Notification release;
  };

  // The rig keeps ownership of the loop closure files and hands over a raw pointer, so `world` has
  // to outlive this object.
  RecordingDataManager(const visual_inertial_wls::MappingConfig& config,
                       const viwls_testing::Rig& world)
      : DataManager(config, world.calibration, world.loop_closure_files.get(), {0},
                    engine_data::DatasetId(viwls_testing::World().DatasetId(0))) {}

  void ProcessData(const std::shared_ptr<const engine_data::VioStatus>& vio_status,
                   const std::shared_ptr<const engine_data::FeatureTracksAndIMUMeasurements>&
                       feature_tracks_ptr) override {
    // Logged before the gate, so the log shows the order in which calls were entered. Word 0 of
    // the id is the frame number given to PublishFrame.
    Record("ProcessData " + std::to_string(vio_status->state.frame_id.word(0)));
    Wait(&process_gate);
    // Last step, so a test that returns from Wait() finds the call in the log. The counter must
    // not be decremented below zero: set it to the exact number of calls expected.
    if (processed) processed->DecrementCount();
  }
  void PublishMaps() override {
    Record("PublishMaps");
    Wait(&publish_gate);
    if (published) published->DecrementCount();
  }
  // The message is never looked at, which lets a test publish a null pointer.
  void OnStructureBasedRelocalization(
      std::shared_ptr<const map_transport::StructureBasedRelocalizationData>) override {
    Record("SBR");
    if (relocalized) relocalized->DecrementCount();
  }

  // Returns a copy made under the lock, so a caller can iterate while graph threads still append.
  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  std::unique_ptr<Gate> process_gate;
  std::unique_ptr<Gate> publish_gate;
  // Counted down by each call, when set before the calls.
  std::unique_ptr<absl::BlockingCounter> processed;
  std::unique_ptr<absl::BlockingCounter> published;
  std::unique_ptr<absl::BlockingCounter> relocalized;

 private:
  // Reads the thread name inside the callback, so the entry names the thread that really ran the
  // step.
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace_back(call, CurrentThreadName());
  }
  // Moves the gate out of the member first, so the following call finds null and passes straight
  // through. The local pointer keeps the gate alive until the release and destroys it on return; a
  // test must not touch its raw pointer after notifying `release`.
  static void Wait(std::unique_ptr<Gate>* gate) {
    if (*gate == nullptr) return;
    std::unique_ptr<Gate> g = std::move(*gate);
    g->entered.Notify();
    g->release.WaitForNotification();
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

// Arguments of one call to the stubbed pin function.
struct Pin {
  int32_t thread_id;
  int32_t thread_class;
};

// Member order matters. The initializers build the graph and its publishers before the constructor
// body connects anything, and destruction runs in reverse, so the graph goes before the manager
// its subscriptions call into.
struct Wiring {
  explicit Wiring(bool execute_in_thread, bool with_performance_manager = true) {
    // Must be set before the manager is built from the config on the next line.
    config.data_manager_config.execute_in_thread = execute_in_thread;
    manager = std::make_unique<RecordingDataManager>(config, world);
    if (with_performance_manager) {
      performance_manager::PerformanceManager::Platform platform;
      // The stub reports success without filling in the processor info, so the test does not
      // depend on the machine's real cores.
      platform.probe = [](performance_manager::ProcessorInfo*) { return true; };
      // Records the request instead of pinning. It captures `this`, so the Wiring has to stay at
      // one address.
      platform.pin = [this](int32_t tid, int32_t thread_class,
                            const performance_manager::ProcessorInfo&) {
        pins.push_back({tid, thread_class});
        return true;
      };
      platform.is_device_type_11 = [] { return false; };
      performance = std::make_unique<performance_manager::PerformanceManager>(platform);
    }
    // `performance` is null when no performance manager was asked for.
    ConnectDataManager(manager.get(), &graph, performance.get());
  }
  // Runs before the members are destroyed, so the scheduler is told to quit while the manager and
  // the graph still exist.
  ~Wiring() { graph.GetScheduler()->Quit(); }

  // One frame's status and feature tracks, paired by the data filter.
  void PublishFrame(int frame) {
    // Both messages carry the same id and timestamp, since they describe one frame.
    const generic::UniqueId id(frame, 9);
    auto status = std::make_shared<engine_data::VioStatus>();
    status->state.frame_id = id;
    status->state.timestamp = frame;
    status->last_good_timestamp = frame;
    status->running_state = engine_data::kRunning;
    auto features = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
    features->feature_measurements[0].id = id;
    features->feature_measurements[0].timestamp = frame;
    publish_status(status);
    publish_features(features);
  }

  visual_inertial_wls::MappingConfig config =
      loop_detector_tbb::CreateViwlsConfigForMappingMode(false, true, false);
  viwls_testing::Rig world{viwls_testing::SessionConfig(false)};
  std::unique_ptr<RecordingDataManager> manager;
  // Declared before `performance`, whose pin callback writes here, so it is destroyed after it.
  std::vector<Pin> pins;
  std::unique_ptr<performance_manager::PerformanceManager> performance;
  // Four processors: two low-priority workers.
  named_channel_graph::NamedChannelGraph graph{named_channel_graph::CreateScheduler(false, 4)};
  std::function<void(const channels::VIO_STATUS::type&)> publish_status =
      graph.GetPublisher("test", channels::VIO_STATUS());
  std::function<void(const channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS::type&)>
      publish_features = graph.GetPublisher("test", channels::FEATURE_TRACKS_AND_IMU_MEASUREMENTS());
};

TEST(ConnectDataManagerTest, NodesOfTheMappingFrontEnd) {
  Wiring wiring(true);
  using Channels = std::pair<std::set<std::string>, std::set<std::string>>;  // subscribed, published
  std::map<std::string, Channels> nodes;
  for (const auto& [name, node] : wiring.graph.GetScheduler()->channel_registry()->node_channels()) {
    // A prefix test: rfind at position 0 matches only the start. It leaves out the fixture's own
    // "test" publishers.
    if (name.rfind("COMGraph/", 0) == 0) {
      nodes[name] = {node.subscribed_channels, node.published_channels};
    }
  }
  // VIOStatusFeaturesImu and PublishMapsSignal each publish and subscribe to one channel. Whole
  // maps are compared, so an unexpected extra COMGraph node fails the test too.
  const std::map<std::string, Channels> expected = {
      {"COMGraph/VIOStatus", {{"VIO_STATUS"}, {}}},
      {"COMGraph/FeatureTracksAndIMUMeasurements", {{"FEATURE_TRACKS_AND_IMU_MEASUREMENTS"}, {}}},
      {"COMGraph/VIOStatusFeaturesImu",
       {{"VIO_STATUS_AND_FEATURES_IMU"}, {"VIO_STATUS_AND_FEATURES_IMU"}}},
      {"COMGraph/SBR", {{"MAP_STRUCTURE_CONSTRAINTS"}, {}}},
      {"COMGraph/VIWLSData", {{}, {"VIWLS_DATA"}}},
      {"COMGraph/SparseMappingStatus", {{}, {"SPARSE_MAPPING_STATUS"}}},
      {"COMGraph/PublishMapsSignal", {{"PUBLISH_MAPS_SIGNAL"}, {"PUBLISH_MAPS_SIGNAL"}}},
      {"COMGraph/VIWLSMapUpdate", {{}, {"VIWLS_MAP_UPDATE"}}},
      {"COMGraph/VIWLSStatus", {{}, {"VIWLS_STATUS"}}},
  };
  EXPECT_EQ(nodes, expected);

  // The two own-thread queues: the processing queue under its bare name, the publishing queue
  // under its node name.
  std::map<std::string, std::string> queues;  // channel -> queue name
  for (const auto& subscription :
       wiring.graph.GetScheduler()->channel_registry()->subscriptions()) {
    const bool own_thread = subscription.channel == "VIO_STATUS_AND_FEATURES_IMU" ||
                            subscription.channel == "PUBLISH_MAPS_SIGNAL";
    if (own_thread && subscription.subscriber_name.rfind("COMGraph/", 0) == 0) {
      // Stops the test here if there is no queue, because the next line dereferences it.
      ASSERT_NE(subscription.queue, nullptr) << subscription.channel;
      queues[subscription.channel] = subscription.queue->options().subscriber_name;
    }
  }
  EXPECT_EQ(queues, (std::map<std::string, std::string>{
                        {"VIO_STATUS_AND_FEATURES_IMU", "VIOStatusFeaturesImu"},
                        {"PUBLISH_MAPS_SIGNAL", "COMGraph/PublishMapsSignal"}}));
}

TEST(ConnectDataManagerTest, ThreadsAndPinning) {
  struct Row {
    const char* what;
    bool execute_in_thread;
    bool with_performance_manager;
    size_t pins;
  };
  const Row rows[] = {
      {"own threads, each pinned once as a mapping thread", true, true, 2},
      {"own threads, no performance manager", true, false, 0},
      {"scheduler workers: no thread of their own, nothing pinned", false, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Processing threads that already exist are subtracted below, so only the one added by this
    // wiring counts.
    const size_t proc_before = ThreadsByName()["quarlo_com_proc"].size();
    Wiring wiring(row.execute_in_thread, row.with_performance_manager);
    std::map<std::string, std::vector<int32_t>> threads = ThreadsByName();
    const std::vector<int32_t> proc = threads["quarlo_com_proc"];
    const std::vector<int32_t> pub = threads["quarlo_com_pub"];
    ASSERT_EQ(proc.size() - proc_before, row.execute_in_thread ? 1u : 0u);
    ASSERT_EQ(pub.size(), row.execute_in_thread ? 1u : 0u);
    // An assertion rather than an expectation, because the pins are indexed below.
    ASSERT_EQ(wiring.pins.size(), row.pins);
    if (row.pins == 2) {
      // Pins are expected in a fixed order, processing thread first. Its id is taken to be the
      // last one listed under the name, as older threads may share it.
      EXPECT_EQ(wiring.pins[0].thread_id, proc.back());
      EXPECT_EQ(wiring.pins[1].thread_id, pub[0]);
      EXPECT_EQ(wiring.pins[0].thread_class, 2);
      EXPECT_EQ(wiring.pins[1].thread_class, 2);
    }

    // A frame, a publish-maps trigger from the processing step's side, a relocalisation.
    RecordingDataManager& manager = *wiring.manager;
    // One counter for each kind of call, all set before the first publish; after the three waits
    // the log holds every call to be checked.
    manager.processed = std::make_unique<absl::BlockingCounter>(1);
    manager.published = std::make_unique<absl::BlockingCounter>(1);
    manager.relocalized = std::make_unique<absl::BlockingCounter>(1);
    wiring.PublishFrame(1);
    wiring.graph.GetPublisher("test", channels::PUBLISH_MAPS_SIGNAL())(named_channel_graph::Empty());
    wiring.graph.GetPublisher("test", channels::MAP_STRUCTURE_CONSTRAINTS())(nullptr);
    manager.processed->Wait();
    manager.published->Wait();
    manager.relocalized->Wait();
    for (const auto& [call, thread] : manager.calls()) {
      SCOPED_TRACE(call);
      // Relocalisation runs on a low-priority worker in both modes. The other two steps join it
      // there only when they have no threads of their own.
      if (call == "SBR" || !row.execute_in_thread) {
        EXPECT_EQ(thread.rfind("quarlo_lp_", 0), 0u) << thread;
      } else {
        EXPECT_EQ(thread, call == "PublishMaps" ? "quarlo_com_pub" : "quarlo_com_proc");
      }
    }
  }
}

TEST(ConnectDataManagerTest, BusyStepsQueueTheirInputs) {
  Wiring wiring(true);
  RecordingDataManager& manager = *wiring.manager;
  // Frames arriving during a busy ProcessData wait their turn.
  manager.process_gate = std::make_unique<RecordingDataManager::Gate>();
  // Taken before publishing, because the call moves the unique_ptr out of the member.
  RecordingDataManager::Gate* process_gate = manager.process_gate.get();
  // One gated call plus the two that queue behind it.
  manager.processed = std::make_unique<absl::BlockingCounter>(3);
  wiring.PublishFrame(1);
  // Without this wait, frames 2 and 3 could be published before the step is busy, and the test
  // would not exercise the queue.
  process_gate->entered.WaitForNotification();
  wiring.PublishFrame(2);
  wiring.PublishFrame(3);
  process_gate->release.Notify();
  manager.processed->Wait();

  // Three triggers during one PublishMaps give three more calls.
  manager.publish_gate = std::make_unique<RecordingDataManager::Gate>();
  RecordingDataManager::Gate* publish_gate = manager.publish_gate.get();
  // The gated call plus three queued triggers; if triggers were merged while the step is busy, the
  // wait below would never end.
  manager.published = std::make_unique<absl::BlockingCounter>(4);
  auto trigger = wiring.graph.GetPublisher("test", channels::PUBLISH_MAPS_SIGNAL());
  trigger(named_channel_graph::Empty());
  publish_gate->entered.WaitForNotification();
  for (int i = 0; i < 3; ++i) trigger(named_channel_graph::Empty());
  publish_gate->release.Notify();
  manager.published->Wait();

  std::vector<std::string> calls;
  for (const auto& [call, thread] : manager.calls()) calls.push_back(call);
  // The two steps have separate threads, yet the order is fixed: the first trigger is sent only
  // after all three frames have been counted down.
  EXPECT_EQ(calls, (std::vector<std::string>{"ProcessData 1", "ProcessData 2", "ProcessData 3",
                                             "PublishMaps", "PublishMaps", "PublishMaps",
                                             "PublishMaps"}));
}

TEST(ConnectDataManagerDeathTest, MissingDataManagerOrGraph) {
  // With every argument null, the message shows that the data manager is checked first.
  EXPECT_DEATH(ConnectDataManager(nullptr, nullptr, nullptr), "Check failed: data_manager ");
  // The fixture is built inside the statement, so its threads belong to the process that is
  // expected to die.
  EXPECT_DEATH(
      {
        Wiring wiring(true);
        ConnectDataManager(wiring.manager.get(), nullptr, nullptr);
      },
      "Check failed: graph ");
}

}  // namespace
}  // namespace visual_inertial_mapping_tbb
