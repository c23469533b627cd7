/*
 * Drives the gatherer with hand-built messages and checks the log events that its sink receives.
 * The fixture publishes on a synchronous graph, so the handlers have finished and logs_ can be
 * read as soon as a publish call returns. The concurrency test instead calls the handlers directly
 * from four threads, with a mutex in the sink. The last test swaps in a scheduler that only stores
 * queues, which exposes the subscription options and the pending counts. Tests that expect events
 * publish a status first, because it sets the zero of session time.
 */
#include "perception/statistics_gatherer/statistics_gatherer.h"

#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "infrastructure/channel_graph/named_channel_graph/channels.h"
#include "infrastructure/channel_graph/quarlo_channel_graph/scheduler_base.h"

namespace statistics_gatherer {
namespace {

using logs::proto::vr::veltro::VeltroLog;
namespace ch = named_channel_graph::channels;

// Member order matters: graph_ and logs_ are declared before gatherer_, so they are built before
// it and destroyed after it. The gatherer's destructor still sends a summary through the sink,
// which appends to logs_; declaring logs_ below gatherer_ would make that append touch a dead
// vector.
class StatisticsGathererTest : public ::testing::Test {
 protected:
  StatisticsGathererTest()
      : graph_(/*synchronous=*/true),
        gatherer_(std::make_unique<StatisticsGatherer>(
            &graph_, [this](VeltroLog log) { logs_.push_back(std::move(log)); })),
        publish_status_(graph_.GetPublisher("Test", ch::VIO_STATUS())),
        publish_planes_(graph_.GetPublisher("Test", ch::ESTIMATED_PLANES())),
        publish_tracks_(graph_.GetPublisher("Test", ch::FEATURE_TRACKS_AND_IMU_MEASUREMENTS())) {}

  // Splits t over two fields whose sum is the status time, e.g. 10 becomes 9.75 + 0.25. Planes
  // carry their time in a single field, so ignoring t_s would show up as a 0.25 s error in plane
  // durations. Running state 1 means tracking; the tests pass 2 to end a tracking run.
  static std::shared_ptr<engine_data::VioStatus> Status(double t, int running_state = 1) {
    auto status = std::make_shared<engine_data::VioStatus>();
    status->state.timestamp = t - 0.25;
    status->state.t_s = 0.25;
    status->running_state = running_state;
    return status;
  }
  void Publish(const std::shared_ptr<engine_data::VioStatus>& status) { publish_status_(status); }
  void PublishPlanes(double t, std::vector<int32_t> ids) {
    auto planes = std::make_shared<engine_data::EstimatedPlanes>();
    planes->timestamp = t;
    for (int32_t id : ids) {
      planes->planes.emplace_back();
      planes->planes.back().plane_id = id;
    }
    publish_planes_(planes);
  }
  std::vector<VeltroLog::VeltroEventCase> Kinds() {
    std::vector<VeltroLog::VeltroEventCase> kinds;
    for (const auto& log : logs_) kinds.push_back(log.veltro_event_case());
    return kinds;
  }

  named_channel_graph::NamedChannelGraph graph_;
  std::vector<VeltroLog> logs_;
  std::unique_ptr<StatisticsGatherer> gatherer_;
  std::function<void(const ch::VIO_STATUS::type&)> publish_status_;
  std::function<void(const ch::ESTIMATED_PLANES::type&)> publish_planes_;
  std::function<void(const ch::FEATURE_TRACKS_AND_IMU_MEASUREMENTS::type&)> publish_tracks_;
};

// The first status starts both the session and the tracking run and sends nothing, as it has no
// reset. The seven reasons in the second yield six types, and the comparison checks their order as
// well as their values.
TEST_F(StatisticsGathererTest, ResetReasonsMapToResetTypes) {
  Publish(Status(10.0));
  auto status = Status(12.5);
  status->reset_type = {0, 1, 2, 3, 4, 5, 6};
  status->travelled_distance = 3.5;
  Publish(status);
  ASSERT_EQ(logs_.size(), 1u);
  const auto& event = logs_[0].vio_reset_event();
  EXPECT_EQ(std::vector<int>(event.reset_type().begin(), event.reset_type().end()),
            (std::vector<int>{2, 3, 4, 5, 1, 0}));
  // Both durations are 12.5 - 10.0, since the session and the tracking run began with the same
  // status.
  EXPECT_DOUBLE_EQ(event.duration_from_sos_seconds(), 2.5);
  EXPECT_DOUBLE_EQ(event.vio_session_duration_seconds(), 2.5);
  EXPECT_DOUBLE_EQ(event.distance_walked_meters(), 3.5);
}

// Plane 1 is sent before and after the first status and must be reported the second time, so a
// plane dropped early may not be remembered as reported. The duration is 3.0 - 2.0 = 1.0, counted
// from the first status.
TEST_F(StatisticsGathererTest, NothingBeforeTheFirstStatus) {
  PublishPlanes(1.0, {1, 2});
  publish_tracks_(std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1));
  EXPECT_TRUE(logs_.empty());
  Publish(Status(2.0));
  PublishPlanes(3.0, {1});
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_DOUBLE_EQ(logs_[0].new_plane_detection_event().duration_from_sos_seconds(), 1.0);
}

// A batch is due 30 s after the session start or the previous batch: 129.9 - 100 falls short,
// 130.0 fires, and the next one waits for 160.0. Kinds() also pins the order of the three events,
// on which the indices below rely.
TEST_F(StatisticsGathererTest, PeriodicReportsFollowSessionTime) {
  Publish(Status(100.0));
  Publish(Status(129.9));
  EXPECT_TRUE(logs_.empty());
  Publish(Status(130.0));
  EXPECT_EQ(Kinds(), (std::vector<VeltroLog::VeltroEventCase>{
                         VeltroLog::kRelocalizationQualityStatistics,
                         VeltroLog::kUserMotionStatistics,
                         VeltroLog::kFeatureProcessingStatistics}));
  Publish(Status(159.9));
  EXPECT_EQ(logs_.size(), 3u);
  Publish(Status(160.0));
  EXPECT_EQ(logs_.size(), 6u);

  // No frames and no motion since the last report.
  const double largest = std::numeric_limits<double>::max();
  // Index 4 is the motion event of the second batch, which occupies 3 to 5. A report resets the
  // accumulators, so an interval without samples shows their starting extremes; -largest equals
  // the lowest double.
  const auto& motion = logs_[4].user_motion_statistics();
  EXPECT_EQ(motion.min_velocity_meters_per_second(), largest);
  EXPECT_EQ(motion.max_velocity_meters_per_second(), -largest);
  // Without samples the mean has to be a plain 0; computing 0.0 / 0 would give NaN, which fails
  // any equality check.
  EXPECT_EQ(motion.mean_velocity_meters_per_second(), 0.0);
  EXPECT_EQ(motion.covered_3d_volume_meters().x_min(), largest);
  EXPECT_EQ(motion.covered_3d_volume_meters().z_max(), -largest);
  const auto& features = logs_[5].feature_processing_statistics();
  EXPECT_EQ(features.average_number_of_raw_features(), 0u);
  EXPECT_EQ(features.number_of_frames_with_low_raw_features(), 0u);
  // Durations keep counting from the session start, 160 - 100, although the counts cover just the
  // last interval.
  EXPECT_DOUBLE_EQ(features.duration_from_sos_seconds(), 60.0);
}

TEST_F(StatisticsGathererTest, AccumulatorsReachTheReports) {
  Publish(Status(0.0));
  auto tracks = std::make_shared<engine_data::FeatureTracksAndIMUMeasurements>(1);
  // 250 columns make 250 raw features, enough not to count as a low-feature frame, while the match
  // numbers and the 0.03 s processing time put the same frame into the low-inlier and high-latency
  // counts.
  tracks->feature_measurements[0].measurements.resize(2, 250);
  tracks->num_temporal_matches = 90;
  tracks->statistics.num_inlier_matches = 80;
  tracks->processing_time = 0.03;
  publish_tracks_(tracks);
  auto slow = Status(1.0);
  slow->initialization_state = 3;
  slow->state.position = Eigen::Vector3d(1, 2, 3);
  slow->state.orientation = Eigen::Vector4d(0, 0, 0, 1);
  slow->state.imu_biases_and_velocity.setZero();
  // Entries 3 to 5 hold the velocity; its norm, sqrt(0 + 9 + 16) = 5, is the speed expected below.
  // Zeroing the vector first gives the other entries defined values.
  slow->state.imu_biases_and_velocity.segment<3>(3) = Eigen::Vector3d(0, 3, 4);
  slow->num_accepted_map_bundles = 7;
  Publish(slow);
  Publish(Status(30.0));
  ASSERT_EQ(logs_.size(), 3u);
  const auto& relocalization = logs_[0].relocalization_quality_statistics();
  // The status that triggers the report is counted in it: 7 / 3 truncates to 2, while leaving it
  // out would give 7 / 2 = 3.
  EXPECT_EQ(relocalization.mean_number_of_inlier_landmarks(), 2u);  // 7 over 3 statuses
  EXPECT_EQ(relocalization.number_of_success_sbr_updates(), 1u);
  const auto& motion = logs_[1].user_motion_statistics();
  EXPECT_DOUBLE_EQ(motion.min_velocity_meters_per_second(), 5.0);
  EXPECT_DOUBLE_EQ(motion.covered_3d_volume_meters().y_max(), 2.0);
  const auto& features = logs_[2].feature_processing_statistics();
  EXPECT_EQ(features.average_number_of_raw_features(), 250u);
  EXPECT_EQ(features.average_number_of_inlier_features(), 80u);
  EXPECT_EQ(features.number_of_frames_with_low_raw_features(), 0u);
  EXPECT_EQ(features.number_of_frames_with_low_inliers_features(), 1u);
  EXPECT_EQ(features.number_of_frames_with_high_latency(), 1u);
}

TEST_F(StatisticsGathererTest, InconsistencyOncePerIdAndPlanesOncePerTrackingRun) {
  Publish(Status(0.0));
  // The second status repeats id 1 and stays silent, so three statuses give two events.
  for (uint64_t id : {1, 1, 2}) {
    auto status = Status(1.0);
    status->run_id = generic::UniqueId(id, id);
    status->localization_result.inconsistency_event.occurred = true;
    status->localization_result.inconsistency_event.position_error = 0.5;
    Publish(status);
  }
  EXPECT_EQ(Kinds(), (std::vector<VeltroLog::VeltroEventCase>{
                         VeltroLog::kLocalizationInconsistencyEvent,
                         VeltroLog::kLocalizationInconsistencyEvent}));
  logs_.clear();
  PublishPlanes(2.0, {4, 5});
  // Only plane 6 is new here: two events from the first message plus one make three.
  PublishPlanes(3.0, {4, 5, 6});
  EXPECT_EQ(logs_.size(), 3u);
  // Leaving state 1 and returning starts a new tracking run, in which plane 4 counts as new again.
  Publish(Status(4.0, /*running_state=*/2));  // tracking lost
  Publish(Status(5.0));
  PublishPlanes(6.0, {4});
  EXPECT_EQ(logs_.size(), 4u);
}

TEST_F(StatisticsGathererTest, SummaryOnDestruction) {
  auto first = Status(0.0);
  first->travelled_distance = 2.0;
  first->num_skipped_frames = 3;
  Publish(first);
  // Ends the first run, so that its 2.0 m and 3 skipped frames are kept and the second run adds to
  // them: 2.0 + 0.5 = 2.5 and 3 + 1 = 4. Within one run a later status replaces the earlier totals
  // instead.
  Publish(Status(1.0, /*running_state=*/2));
  auto second = Status(2.0);
  second->travelled_distance = 0.5;
  second->num_skipped_frames = 1;
  Publish(second);
  engine_data::ViwlsStatus map;
  map.map_id = generic::UniqueId(9, 9);
  map.number_of_keyframes = 4;
  gatherer_->OnViwlsStatus(map);
  logs_.clear();
  // The destructor sends the summary before reset() returns, so logs_ can be checked right away.
  gatherer_.reset();
  ASSERT_EQ(logs_.size(), 1u);
  const auto& summary = logs_[0].sixdof_session_stats();
  EXPECT_DOUBLE_EQ(summary.distance_walked_meters(), 2.5);
  EXPECT_EQ(summary.number_of_dropped_frames(), 4u);
  ASSERT_EQ(summary.map_stats_size(), 1);
  EXPECT_EQ(summary.map_stats(0).number_of_keyframes(), 4u);
}

// The four handlers at once, as the graph's low-priority workers may run them.
TEST(StatisticsGathererConcurrency, HandlersRunTogether) {
  named_channel_graph::NamedChannelGraph graph(/*synchronous=*/true);
  std::mutex mutex;
  std::vector<VeltroLog> logs;
  auto gatherer = std::make_unique<StatisticsGatherer>(&graph, [&](VeltroLog log) {
    std::lock_guard<std::mutex> lock(mutex);
    logs.push_back(std::move(log));
  });
  auto status_at = [](double t) {
    engine_data::VioStatus status;
    status.state.timestamp = t;
    status.running_state = 1;
    status.travelled_distance = t;
    return status;
  };
  // Has to precede the threads: frames and planes handled before the first status are dropped,
  // which would make the exact counts below depend on timing.
  gatherer->OnVioStatus(status_at(0.0));
  absl::Notification go;
  constexpr int kCount = 500;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    go.WaitForNotification();
    // Times end at 5.0 s, short of the 30 s interval, so no report splits the frame count while
    // the threads run.
    for (int i = 1; i <= kCount; ++i) gatherer->OnVioStatus(status_at(i * 0.01));
  });
  threads.emplace_back([&] {
    go.WaitForNotification();
    engine_data::FeatureTracksAndIMUMeasurements tracks(1);
    for (int i = 0; i < kCount; ++i) gatherer->OnFeatureTracks(tracks);
  });
  threads.emplace_back([&] {
    go.WaitForNotification();
    engine_data::ViwlsStatus map;
    for (int i = 0; i < kCount; ++i) {
      map.map_id = generic::UniqueId(i % 3, 1);
      map.number_of_keyframes = i;
      gatherer->OnViwlsStatus(map);
    }
  });
  threads.emplace_back([&] {
    go.WaitForNotification();
    engine_data::EstimatedPlanes planes;
    planes.planes.resize(1);
    // Every id from 0 to 499 comes twice within one tracking run, so the second pass must add no
    // events.
    for (int i = 0; i < 2 * kCount; ++i) {
      planes.planes[0].plane_id = i % kCount;
      gatherer->OnEstimatedPlanes(planes);
    }
  });
  go.Notify();
  for (auto& thread : threads) thread.join();
  // Sent after the joins, this status passes the 30 s mark and puts all 500 empty frames into one
  // report.
  gatherer->OnVioStatus(status_at(40.0));
  gatherer.reset();

  int plane_events = 0;
  const VeltroLog* features = nullptr;
  for (const auto& log : logs) {
    plane_events += log.has_new_plane_detection_event();
    if (log.has_feature_processing_statistics()) features = &log;
  }
  EXPECT_EQ(plane_events, kCount);
  ASSERT_NE(features, nullptr);
  EXPECT_EQ(features->feature_processing_statistics().number_of_frames_with_low_raw_features(),
            static_cast<uint64_t>(kCount));
  ASSERT_TRUE(logs.back().has_sixdof_session_stats());
  EXPECT_EQ(logs.back().sixdof_session_stats().map_stats_size(), 3);
  // The distance is the last status's 40.0 and not a sum over statuses, because tracking never
  // stopped.
  EXPECT_DOUBLE_EQ(logs.back().sixdof_session_stats().distance_walked_meters(), 40.0);
}

// Holds every queue handed to it instead of running it, so a test can see how a node subscribed.
class RecordingScheduler : public quarlo_channel_graph::SchedulerBase {
 public:
  // This class starts no thread of its own, so it marks the single declared one idle by hand,
  // holding the base's mutex_.
  RecordingScheduler() : SchedulerBase(/*num_threads=*/1) {
    generic::MutexLock lock(&mutex_);
    MarkThreadIdle();
  }
  // Called here and not left to the base destructor, because virtual calls still reach this
  // class's overrides at this point.
  ~RecordingScheduler() override { Quit(); }
  void ResetScheduledQueues() override {}
  void WakeAllThreads() override {}
  void Schedule(const std::shared_ptr<quarlo_channel_graph::ScheduleQueueBase>& queue) override {
    scheduled.push_back(queue);
  }
  void FillSchedulerMetadata(scheduler_statistics::SchedulerMetadata*) override {}

  std::vector<std::shared_ptr<quarlo_channel_graph::ScheduleQueueBase>> scheduled;
};

TEST(StatisticsGathererSubscriptions, UnboundedLowPriorityQueuesOnEveryInput) {
  auto scheduler = std::make_shared<RecordingScheduler>();
  named_channel_graph::NamedChannelGraph graph(scheduler);
  StatisticsGatherer gatherer(&graph, [](VeltroLog) {});
  const auto status = std::make_shared<engine_data::VioStatus>();
  // Twice each: an unbounded queue keeps both messages, a size-limited one only the last.
  for (int i = 0; i < 2; ++i) {
    graph.GetPublisher("Test", ch::FEATURE_TRACKS_AND_IMU_MEASUREMENTS())(nullptr);
    graph.GetPublisher("Test", ch::VIO_STATUS())(status);
    graph.GetPublisher("Test", ch::VIWLS_STATUS())(engine_data::ViwlsStatus());
    graph.GetPublisher("Test", ch::ESTIMATED_PLANES())(nullptr);
  }
  // Four inputs times two publishes: a queue is handed over at each publish, so entry i + 4 must
  // be the same queue as entry i.
  ASSERT_EQ(scheduler->scheduled.size(), 8u);
  for (size_t i = 0; i < 4; ++i) {
    const auto& queue = scheduler->scheduled[i];
    EXPECT_EQ(queue, scheduler->scheduled[i + 4]) << i;
    EXPECT_EQ(queue->options().subscriber_name, "StatisticsGatherer");
    EXPECT_EQ(queue->options().low_priority, 1) << i;
    EXPECT_TRUE(queue->managed_by_scheduler()) << i;
    EXPECT_EQ(queue->NumPendingMessages(), 2u) << i;
  }
  // Runs only after the checks, since processing lowers the pending counts, and while the gatherer
  // still exists. Each queue is listed twice; the second visit finds it empty.
  for (const auto& queue : scheduler->scheduled) {
    while (queue->NumPendingMessages() > 0) queue->ProcessNext();
  }
}

}  // namespace
}  // namespace statistics_gatherer
