#ifndef REPLAY_SESSION_REPLAY_TESTING_EUROC_FOLDER_H_
#define REPLAY_SESSION_REPLAY_TESTING_EUROC_FOLDER_H_

// Test support: a sequence of the project's own layout written again in the EuRoC/ASL layout, as
// a recording would come: body frame = IMU, camera 0 as a radial-tangential pinhole with zero
// distortion, IMU in the IMU frame, ground truth (when asked and known) in
// mav0/state_groundtruth_estimate0. Frames are linked, not copied, when the file system allows.
//
//   util::Status s = replay::WriteEurocFolder(sequence, "/tmp/euroc", /*ground_truth=*/true);

#include <string>

#include "testing/sequence/sequence.h"
#include "util/task/status.h"

namespace replay {

// `sequence` must have a pinhole camera 0 (a lens model whose distortion parameters are all 0).
util::Status WriteEurocFolder(const Sequence& sequence, const std::string& folder,
                              bool ground_truth);

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_TESTING_EUROC_FOLDER_H_
