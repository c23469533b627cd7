#ifndef REPLAY_SESSION_REPLAY_SESSION_REPLAY_H_
#define REPLAY_SESSION_REPLAY_SESSION_REPLAY_H_

// A sequence folder replayed through a session driven only through the C API, as an
// application's render thread drives it, with what the session saw written to a folder.
//
//   replay::SessionReplayOptions options;
//   options.folder = "build/replay/default_sequence";
//   replay::ReplaySummary summary;
//   util::Status s = replay::RunSessionReplay(options, &summary);
//
// The folder is read and checked first (the reader's "file:line: ..." on a fault); EuRoC/ASL
// recordings get a phone's device frame (device_frame.h). The device profile becomes the
// calibration resolver's bytes, the stand-in camera and sensors are set up for the folder, and a
// render thread attached to the embedded VM, with an EGL context current, creates the session,
// configures the defaults, sets a texture name and the display geometry (camera 1's size,
// rotation 0), resumes and calls KxSession_update until the sequence has played out, while the
// calling thread feeds the folder in real time or, with `fast`, without waiting for the clock (one
// input at a time when `wait_until_consumed` is given).
// Each second of sequence the display centre is hit-tested; the first plane hit gets an anchor.
// Then the session is paused and destroyed, and the outputs (outputs.h, trajectory_plot.h) are
// written. The whole folder (every frame decoded) is read and checked before the output folder
// is touched; the outputs are written under temporary names and renamed into place together, so
// a failed run leaves an earlier run's set as it was (its runtime log, if any, beside it as
// runtime.failed.log). A failure ends the run at once, leaves no thread and no open file, and is
// returned as one line (a failed C call as "<function>: <KxStatus name>"). A run whose camera
// never tracked succeeds, with `ReplaySummary::ever_tracking` false. Once `interrupt` reads true
// the feed stops, the session plays out what it was given, is paused and destroyed, and the
// outputs are written with `ReplaySummary::interrupted` set; interrupted before the session
// started, nothing is written and CANCELLED is returned.

#include <jni.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "replay/session_replay/c_api.h"
#include "replay/session_replay/outputs.h"
#include "testing/feeder/feeder.h"
#include "util/task/status.h"

namespace replay {

struct SessionReplayOptions {
  std::string folder;
  std::string output = "replay_out";
  bool fast = false;
  std::string library;      // libveltro_c.so
  std::string schema_root;  // the folder the message schemas are found under
  FILE* progress = stdout;  // null: no progress
  bool progress_terminal = false;
  // While the session runs, what the runtime writes to the standard output and error (its log,
  // its libraries' reports) goes to this file; empty: it stays where it is. `progress` must then
  // be a stream of its own (a duplicate of the terminal's descriptor, say).
  std::string runtime_log;
  // The times of the odometry's resets so far (when a running filter stopped), from the engine
  // (linked_runtime.h); null: unknown, and the summary counts the camera's losses of tracking
  // alone.
  std::function<std::vector<int64_t>()> odometry_resets;
  // The real-time feed's clock; null: the steady clock.
  ReplayClock* clock = nullptr;
  // Polled while the session runs (a signal handler sets it); null: never.
  const std::atomic<bool>* interrupt = nullptr;
  // With `fast`: returns once the session has processed everything it was given
  // (linked_runtime.h has one). Given, the replay is deterministic: each IMU sample and each
  // frame goes to the session only once the previous one was processed to the end, the render
  // thread updates once per frame, after the frame's processing, and nothing after the last
  // frame is fed. Not given, `fast` feeds as fast as the session's camera and sensor readers
  // take the inputs.
  std::function<void()> wait_until_consumed;
  // Where the runtime's fatal message goes at once, as it ends the process (with `runtime_log`
  // the runtime's own output reaches that file only); null: nowhere else.
  FILE* fatal = nullptr;
  // A test that links the runtime into its own executable (to look inside the session) hands in
  // the C functions to call and starts the application itself (the runtime's Java natives and
  // class loader); `library` is then not loaded.
  const CApi* api = nullptr;
  // Called on the render thread right before the session is created (a benchmark tells the
  // threads the runtime starts from the replay's own).
  std::function<void()> on_creating;
  // Called on the render thread once the session has paused, before it is destroyed (a
  // benchmark measures the paused session).
  std::function<void()> on_paused;
  std::function<util::Status(JNIEnv* env, jobject context, jobject* class_loader)>
      start_application;
  // The IMU's samples reach the session this long after their time (FeedOptions::imu_delay_ns).
  int64_t imu_delay_ns = 0;
};

util::Status RunSessionReplay(const SessionReplayOptions& options, ReplaySummary* summary);

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_SESSION_REPLAY_H_
