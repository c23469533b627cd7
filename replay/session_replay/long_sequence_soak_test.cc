// A long generated sequence (10 minutes; VELTRO_SOAK_SEQUENCE_S sets another length) replayed
// through the tool's session in fast mode. Long (labels long and soak): run it in the sanitizer
// build, where leaks are checked at exit and the live heap is measured.

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include "replay/sequence/csv.h"
#include "replay/session_replay/outputs.h"
#include "replay/session_replay/session_replay.h"
#include "replay/session_replay/test_support.h"
#include "replay/synthetic/generator.h"
#include "testing/embedded_jvm.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace replay {
namespace {

const bool kVmOptions = (testing_jvm::AddVmOption("-XX:-UseDynamicNumberOfGCThreads"), true);

TEST(LongSequenceSoakTest, TenMinutesFastLeaveNothingBehind) {
  const char* length = std::getenv("VELTRO_SOAK_SEQUENCE_S");
  SyntheticOptions generate;
  generate.seed = 7;
  generate.duration_s = length != nullptr ? std::atof(length) : 600.0;
  generate.render_threads = 3;
  const std::string folder = TempFolder("long_sequence_soak");
  ASSERT_TRUE(SyntheticScene(generate).Write(folder + "/sequence").ok());

  SessionReplayOptions options;
  options.fast = true;
  options.library = VELTRO_C_LIBRARY;
  options.schema_root = VELTRO_SOURCE_DIR;
  options.runtime_log = folder + "/runtime.log";
  ReplaySummary summary;
  // The process's first session starts what the VM keeps: the built-in sequence goes first.
  options.folder = VELTRO_DEFAULT_SEQUENCE;
  options.output = folder + "/first";
  options.progress = nullptr;
  ASSERT_TRUE(RunSessionReplay(options, &summary).ok());
  const int tasks = ThreadCount();

  options.folder = folder + "/sequence";
  options.output = folder + "/out";
  options.progress = stdout;
  const util::Status s = RunSessionReplay(options, &summary);
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_EQ(ThreadCount(), tasks);

  std::map<std::string, std::string> values;
  ASSERT_TRUE(ReadSummary(options.output + "/summary.txt", &values).ok());
  for (const auto& kv : values) {
    if (kv.second == "never" || kv.second == "no anchor") continue;
    EXPECT_TRUE(std::isfinite(std::stod(kv.second))) << kv.first;
  }
  StampedPoses poses;
  ASSERT_TRUE(ReadTum(options.output + "/trajectory.tum", &poses).ok());
  for (const StampedPose& p : poses) EXPECT_TRUE(p.p.allFinite() && p.q.allFinite());
  if (__sanitizer_get_current_allocated_bytes != nullptr) {
    const size_t heap = __sanitizer_get_current_allocated_bytes();
    std::printf("live heap after the replay: %zu bytes\n", heap);
    EXPECT_LT(heap, size_t{1} << 30);
  }
  std::printf("%s", SummaryText(summary).c_str());
  // The plot's font machinery keeps its caches for the process: released here, so that the
  // leak check at exit sees the runtime's allocations and the tool's only.
  cairo_debug_reset_static_data();
  FcFini();
}

}  // namespace
}  // namespace replay
