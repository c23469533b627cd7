#ifndef REPLAY_VIO_REPLAY_VIO_REPLAY_TEST_SUPPORT_H_
#define REPLAY_VIO_REPLAY_VIO_REPLAY_TEST_SUPPORT_H_

// The long replay tests' generated sequences: written to a temporary folder, replayed by the
// odometry alone, the folder removed whatever the outcome.

#include <filesystem>
#include <string>

#include "replay/session_replay/testing/test_support.h"
#include "replay/vio_replay/vio_replay.h"
#include "testing/synthetic/generator.h"

namespace replay {

// A motion at its default length through a phone's tracking camera (752 x 480, 20 Hz).
inline SyntheticOptions TrackingCameraSequence(MotionPreset motion, uint64_t seed) {
  SyntheticOptions synthetic;
  synthetic.motion = motion;
  synthetic.seed = seed;
  synthetic.duration_s = DefaultDurationOf(motion);
  synthetic.width = 752;
  synthetic.height = 480;
  synthetic.camera_rate_hz = 20;
  synthetic.render_threads = 3;
  return synthetic;
}

inline util::StatusOr<VioReplayResult> ReplayGenerated(const SyntheticOptions& synthetic,
                                                       const VioReplayOptions& options) {
  struct Removed {
    std::string path;
    ~Removed() { std::filesystem::remove_all(path); }
  } removed{TempFolder("vio_replay_generated")};
  const std::string folder = removed.path + "/sequence";
  const util::Status written = SyntheticScene(synthetic).Write(folder);
  if (!written.ok()) return written;
  return ReplayVio(folder, options);
}

}  // namespace replay

#endif  // REPLAY_VIO_REPLAY_VIO_REPLAY_TEST_SUPPORT_H_
