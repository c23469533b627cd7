// A long generated sequence (10 minutes; VELTRO_SOAK_SEQUENCE_S sets another length) replayed
// through the tool's session in fast mode, then two minutes of the same seed with a rolling
// shutter. Long (labels long and soak): run it in the sanitizer
// build, where leaks are checked at exit and the live heap is measured.
//
// The runtime is linked into this executable rather than loaded, so that the test can look at
// the session's scheduler: after every update the render thread reads how many messages wait in
// each of its schedule queues. The C functions the tool calls are the same ones.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/core/session_creation.h"
#include "kx/perception/motion_tracking_context.h"
#include "testing/sequence/csv.h"
#include "replay/session_replay/linked_runtime.h"
#include "replay/session_replay/outputs.h"
#include "replay/session_replay/session_replay.h"
#include "replay/session_replay/testing/test_support.h"
#include "replay/session_replay/trajectory_plot.h"
#include "testing/synthetic/generator.h"
#include "testing/embedded_jvm.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace replay {
namespace {

const bool kVmOptions = (testing_jvm::AddVmOption("-XX:-UseDynamicNumberOfGCThreads"), true);

// The mapping's per-frame queue, drained by its own thread. Each of the mapping's solves covers
// the whole current map, so its cost grows with the map until three slow solves in a row split
// it; fast mode feeds frames faster still. Its wait is recorded, not held to the halves' rule.
constexpr char kMappingQueue[] = "VIOStatusFeaturesImu";
// The relocalisation queries' queue, recorded on its own as well.
constexpr char kRelocalizationQueue[] = "LoopClosureManager/ProcessFeatureTracks";

// How many messages wait in each schedule queue of the session's scheduler, sampled after every
// update (on the render thread, where the session lives).
constexpr int kParts = 10;  // the sequence's parts, five to a half

struct QueueWatch {
  kx::perception::MotionTrackingContext* engine = nullptr;  // the live session's
  std::vector<std::shared_ptr<quarlo_channel_graph::ScheduleQueueBase>> queues;
  std::vector<std::string> names;
  int64_t start_ns = 0;
  int64_t half_ns = 0;  // frames at or after it are the second half
  int64_t part_ns = 0;  // a tenth of the sequence (0: no parts)
  // The longest wait in each half of the sequence, of the queues but the mapping's.
  size_t longest[2] = {0, 0};
  std::string longest_name[2];
  // By queue (as in `queues`) and part of the sequence: the shortest wait seen.
  std::vector<std::vector<size_t>> shortest;
  std::map<int64_t, size_t> longest_by_minute;  // for the record: how it went over the run
  std::map<int64_t, size_t> mapping_by_minute;  // the mapping queue's, for the record
  std::map<int64_t, size_t> relocalization_by_minute;  // the queries' queue, for the record
  int64_t updates = 0;
  size_t peak_heap = 0;  // live heap, under the sanitizer's allocator
};
QueueWatch* watch = nullptr;

KxStatus CreateWatchedSession(JNIEnv* env, jobject context, jobject class_loader,
                              const char* sdk_version, KxSession** out_session) {
  return kx::core::CreateSession(
      env, context, class_loader, sdk_version,
      [](const kx::core::CalibrationProviderPtr& provider, const engine_data::DatasetId& id,
         kx::perception::LogSink log) {
        std::unique_ptr<kx::perception::MotionTrackingInterface> engine =
            kx::perception::CreateMotionTrackingContext(provider, id, std::move(log));
        watch->engine = dynamic_cast<kx::perception::MotionTrackingContext*>(engine.get());
        return engine;
      },
      out_session);
}

KxStatus UpdateWatched(KxSession* session, KxFrame* frame) {
  const KxStatus status = KxSession_update(session, frame);
  int64_t t_ns = 0;
  KxFrame_getTimestamp(session, frame, &t_ns);
  if (watch->engine == nullptr || t_ns == 0) return status;
  if (watch->queues.empty()) {
    // Every queue is bound while the engine is built and the session first resumes.
    watch->names.clear();
    for (const auto& named : watch->engine->graph()->GetScheduler()->schedule_queues()) {
      watch->names.push_back(named.first);
      watch->queues.push_back(named.second);
    }
    watch->shortest.assign(watch->queues.size(), std::vector<size_t>(kParts, SIZE_MAX));
  }
  const int half = t_ns >= watch->half_ns ? 1 : 0;
  const int part =
      watch->part_ns == 0
          ? 0
          : static_cast<int>(std::min<int64_t>(
                kParts - 1, std::max<int64_t>(0, (t_ns - watch->start_ns) / watch->part_ns)));
  const int64_t minute_index = (t_ns - watch->start_ns) / 60000000000LL;
  size_t& minute = watch->longest_by_minute[minute_index];
  size_t& mapping_minute = watch->mapping_by_minute[minute_index];
  size_t& relocalization_minute = watch->relocalization_by_minute[minute_index];
  for (size_t i = 0; i < watch->queues.size(); ++i) {
    const size_t waiting = watch->queues[i]->NumPendingMessages();
    if (watch->names[i] == kMappingQueue) {
      mapping_minute = std::max(mapping_minute, waiting);
      continue;
    }
    watch->shortest[i][part] = std::min(watch->shortest[i][part], waiting);
    if (watch->names[i] == kRelocalizationQueue) {
      relocalization_minute = std::max(relocalization_minute, waiting);
    }
    minute = std::max(minute, waiting);
    if (waiting > watch->longest[half]) {
      watch->longest[half] = waiting;
      watch->longest_name[half] = watch->names[i];
    }
  }
  ++watch->updates;
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    watch->peak_heap = std::max(watch->peak_heap, __sanitizer_get_current_allocated_bytes());
  }
  return status;
}

void DestroyWatched(KxSession* session) {
  watch->queues.clear();
  watch->engine = nullptr;
  KxSession_destroy(session);
}

CApi WatchedCApi() {
  CApi api = LinkedCApi();
  api.KxSession_createImplementation = CreateWatchedSession;
  api.KxSession_update = UpdateWatched;
  api.KxSession_destroy = DestroyWatched;
  return api;
}

TEST(LongSequenceSoakTest, TenMinutesFastLeaveNothingBehind) {
  const char* length = std::getenv("VELTRO_SOAK_SEQUENCE_S");
  SyntheticOptions generate;
  generate.seed = 7;
  generate.duration_s = length != nullptr ? std::atof(length) : 600.0;
  // The files are the same with any thread count; rendering is most of the run under ASan.
  generate.render_threads = std::max(3, static_cast<int>(std::thread::hardware_concurrency()));
  const std::string folder = TempFolder("long_sequence_soak");
  ASSERT_TRUE(SyntheticScene(generate).Write(folder + "/sequence").ok());

  const CApi api = WatchedCApi();
  QueueWatch first_watch, long_watch;
  SessionReplayOptions options;
  options.fast = true;
  options.api = &api;
  options.start_application = StartLinkedApplication;
  options.schema_root = VELTRO_SOURCE_DIR;
  options.runtime_log = folder + "/runtime.log";
  ReplaySummary summary;
  // The process's first session starts what the VM keeps: the built-in sequence goes first.
  watch = &first_watch;
  options.folder = VELTRO_DEFAULT_SEQUENCE;
  options.output = folder + "/first";
  options.progress = nullptr;
  ASSERT_TRUE(RunSessionReplay(options, &summary).ok());
  const int tasks = ThreadCount();

  watch = &long_watch;
  long_watch.start_ns = generate.start_ns;
  long_watch.half_ns = generate.start_ns + static_cast<int64_t>(generate.duration_s * 0.5e9);
  long_watch.part_ns =
      std::max<int64_t>(1, static_cast<int64_t>(generate.duration_s * 1e9 / kParts));
  options.folder = folder + "/sequence";
  options.output = folder + "/out";
  options.progress = stdout;
  const util::Status s = RunSessionReplay(options, &summary);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(ThreadCount(), tasks);

  // A queue that the session cannot keep up with grows without bound: it no longer empties, so
  // the shortest wait seen in a tenth of the sequence rises from the first half to the second.
  // The longest wait is no measure of it. Fast mode feeds about a dozen times faster than real
  // time, and the front end's IMU queue reaches 30 to 70 in any minute, the first among them: a
  // frame's matching holds the front end's lock for up to 8 ms, or its worker is kept off the
  // processor as long, while samples keep coming. Traced over ten minutes, its median stayed 0
  // and its 99th percentile 18 to 26 in every minute, and neither the front end's time per
  // message nor its lock waits grew with the map.
  std::string growing;
  std::vector<size_t> floor_by_part(kParts, 0);  // for the record: the largest over the queues
  for (size_t i = 0; i < long_watch.shortest.size(); ++i) {
    size_t half_floor[2] = {0, 0};
    std::string parts;
    for (int p = 0; p < kParts; ++p) {
      const size_t shortest = long_watch.shortest[i][p];
      if (shortest == SIZE_MAX) continue;  // the mapping's, or a part without an update
      size_t& floor = half_floor[p < kParts / 2 ? 0 : 1];
      floor = std::max(floor, shortest);
      floor_by_part[p] = std::max(floor_by_part[p], shortest);
      parts += " " + std::to_string(shortest);
    }
    if (half_floor[1] > half_floor[0]) growing += "\n  " + long_watch.names[i] + ":" + parts;
  }
  std::printf("longest schedule queue: %zu (%s) in the first half, %zu (%s) in the second; "
              "%lld updates\n",
              long_watch.longest[0], long_watch.longest_name[0].c_str(), long_watch.longest[1],
              long_watch.longest_name[1].c_str(), static_cast<long long>(long_watch.updates));
  std::printf("longest schedule queue per minute of sequence:");
  for (const auto& m : long_watch.longest_by_minute) std::printf(" %zu", m.second);
  std::printf("\nthe mapping's %s queue per minute of sequence:", kMappingQueue);
  for (const auto& m : long_watch.mapping_by_minute) std::printf(" %zu", m.second);
  std::printf("\nthe %s queue per minute of sequence:", kRelocalizationQueue);
  for (const auto& m : long_watch.relocalization_by_minute) std::printf(" %zu", m.second);
  std::printf("\nshortest wait per tenth of sequence (the largest over the queues):");
  for (const size_t floor : floor_by_part) std::printf(" %zu", floor);
  std::printf("\n");
  EXPECT_GT(long_watch.updates, 0);
  EXPECT_TRUE(growing.empty())
      << "queues whose shortest wait per tenth of the sequence rose in the second half:"
      << growing;

  // Every figure of a summary is a finite number; its texts are left aside.
  const auto expect_finite_figures = [](const std::string& summary_path) {
    std::map<std::string, std::string> values;
    ASSERT_TRUE(ReadSummary(summary_path, &values).ok());
    const std::set<std::string> texts = {"status", "reset_times_s", "tracking_loss_times_s",
                                         "world"};
    for (const auto& kv : values) {
      if (kv.second == "never" || kv.second == "no anchor" || kv.second == "none" ||
          texts.count(kv.first) != 0 || kv.second.rfind("left out", 0) == 0) {
        continue;
      }
      EXPECT_TRUE(std::isfinite(std::stod(kv.second))) << kv.first;
    }
  };
  expect_finite_figures(options.output + "/summary.txt");
  StampedPoses poses;
  ASSERT_TRUE(ReadTum(options.output + "/trajectory.tum", &poses).ok());
  for (const StampedPose& p : poses) EXPECT_TRUE(p.p.allFinite() && p.q.allFinite());
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    const size_t heap = __sanitizer_get_current_allocated_bytes();
    std::printf("live heap: at most %zu bytes while the session ran, %zu after\n",
                long_watch.peak_heap, heap);
    EXPECT_LT(long_watch.peak_heap, size_t{1} << 30);
    EXPECT_LT(heap, size_t{1} << 30);
  }
  std::printf("%s", SummaryText(summary).c_str());

  // A phone's camera reads its rows one after the other: a shorter run of the same seed with an
  // 18.5 ms readout, long enough for the mapping to track many keyframes against its local map.
  SyntheticOptions rolling = generate;
  rolling.duration_s = std::min(generate.duration_s, 120.0);
  rolling.readout_ns = 18500000;
  ASSERT_TRUE(SyntheticScene(rolling).Write(folder + "/rolling_shutter").ok());
  watch = &first_watch;  // no queue rule for this one
  options.folder = folder + "/rolling_shutter";
  options.output = folder + "/rolling_shutter_out";
  options.progress = nullptr;
  ReplaySummary rolling_summary;
  const util::Status rs = RunSessionReplay(options, &rolling_summary);
  ASSERT_TRUE(rs.ok()) << rs;
  EXPECT_EQ(ThreadCount(), tasks);
  expect_finite_figures(options.output + "/summary.txt");
  poses.clear();
  ASSERT_TRUE(ReadTum(options.output + "/trajectory.tum", &poses).ok());
  EXPECT_FALSE(poses.empty());
  for (const StampedPose& p : poses) EXPECT_TRUE(p.p.allFinite() && p.q.allFinite());
  std::printf("rolling shutter (18.5 ms):\n%s", SummaryText(rolling_summary).c_str());
  ReleasePlotFontCaches();
}

}  // namespace
}  // namespace replay
