#ifndef REPLAY_SESSION_REPLAY_DEVICE_FRAME_H_
#define REPLAY_SESSION_REPLAY_DEVICE_FRAME_H_

// A device frame for recordings that have none (EuRoC/ASL): camera 0's frame turned 180° about
// its x axis, as a phone's back camera sits in the phone (x right, y up, z out of the screen).
// The reader's identity between the IMU and the device frame would give the colour camera a
// mounting that is not a turn about its viewing axis, which the session's view refuses.
//
//   util::Status s = replay::UseBackCameraDeviceFrame(&sequence);
//
// Rewrites the IMU-to-device transformation (origin at camera 0), turns the stored IMU samples
// into that frame (the feeder sends them as the phone's sensors would) and writes the profile
// text again. The samples in the IMU frame (`Sequence::imu`) do not change.

#include <string>

#include "testing/sequence/sequence.h"
#include "util/task/status.h"

namespace replay {

util::Status UseBackCameraDeviceFrame(Sequence* sequence);

// The runtime's lens models are radial (a polynomial of the radius, or field of view): a
// recording's radial-tangential camera (OpenCV's five coefficients) becomes the polynomial one
// with the same k1, k2, k3, which is exact when there is no tangential part. A tangential part
// (p1, p2) is dropped, and `dropped` then says so (else it is emptied); at the recordings' usual
// sizes it moves a pixel by a fraction of a pixel. Cameras of other models are left alone.
void UseRadialLens(Sequence* sequence, std::string* dropped);

// What the replay tools do to a folder before the runtime sees it: a recording in the EuRoC/ASL
// layout gets the back camera's device frame and the radial lens, with the lens's note in `note`
// (emptied otherwise). Folders of the project's own layout are left as they are.
util::Status AdaptRecordingForRuntime(Sequence* sequence, std::string* note);

}  // namespace replay

#endif  // REPLAY_SESSION_REPLAY_DEVICE_FRAME_H_
