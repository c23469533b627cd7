#ifndef REPLAY_SESSION_REPLAY_TESTING_TEST_SUPPORT_H_
#define REPLAY_SESSION_REPLAY_TESTING_TEST_SUPPORT_H_

// Test support of the replay tools' tests: fresh folders, the built-in sequence read once, a
// folder that never tracks, and the process's thread and open-file counts.

#include <string>
#include <vector>

#include "testing/sequence/sequence.h"
#include "util/task/status.h"

namespace replay {

// A new folder under /tmp whose name starts with `prefix`.
std::string TempFolder(const std::string& prefix);

// The built-in sequence (VELTRO_DEFAULT_SEQUENCE of the test), read on first use.
const Sequence& DefaultSequence(const std::string& folder);

// `sequence` (of the project's own layout) in `folder` with every frame one flat grey: nothing
// for the camera to track.
util::Status WriteFlatGreyCopy(const Sequence& sequence, const std::string& folder);

int ThreadCount();    // entries of /proc/self/task
std::vector<std::string> ThreadNames();  // their names, sorted
int OpenFileCount();  // entries of /proc/self/fd

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_TESTING_TEST_SUPPORT_H_
