#ifndef TESTING_FEEDER_FEEDER_H_
#define TESTING_FEEDER_FEEDER_H_

// Replays a sequence folder into the stand-in camera and sensors, as the phone's hardware would
// produce it.
//
//   util::StatusOr<replay::Sequence> sequence = replay::ReadSequence(folder);
//   replay::ConfigureStandInDevice(sequence.ValueOrDie());   // before the session starts
//   ... start a session on the stand-in ...
//   replay::FeedOptions options;                             // as fast as possible
//   util::Status s = replay::FeedSequence(sequence.ValueOrDie(), options);
//
// Every IMU line becomes a gyroscope and an accelerometer event carrying the line's
// nanoseconds and values. Every frame becomes one capture of camera "0" (its Y plane is the PNG,
// chroma 128), seen by every stream of that camera, CPU and surface alike; its sensor
// timestamp is set back from the PNG's time by half the exposure and half the readout time, so
// that the exposure-centred time the runtime computes is the PNG's name. A frame is available
// when its last row is read out (its name + half the exposure + half the readout time). Events
// go out in the order of those times, IMU lines before a frame available at the same time. As
// fast as possible, each frame is pushed only once the previous one was taken by every reader
// and each IMU event once the previous was read; in real time, each is released when the clock,
// counted from the start, reaches its time minus the sequence's first time. Uses only the folder
// reader's protobuf-free core.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "testing/sequence/sequence.h"
#include "util/task/status.h"

namespace replay {

class ReplayClock {
 public:
  virtual ~ReplayClock() = default;
  virtual int64_t NowNs() = 0;
  // Returns once NowNs() >= t_ns.
  virtual void WaitUntil(int64_t t_ns) = 0;
};

// The steady clock.
ReplayClock* SteadyReplayClock();

struct FeedOptions {
  bool real_time = false;
  ReplayClock* clock = nullptr;  // real time: null means the steady clock
  int64_t exposure_ns = 10000000;
  std::string camera_id = "0";
  // Checked before each event: once it reads true the feed ends early with OK.
  const std::atomic<bool>* stop = nullptr;
  // Called with a frame's index just before it goes out.
  std::function<void(size_t)> on_frame;
  // As fast as possible only: called once each IMU line (with -1) or frame (with its index) has
  // been taken by the readers; the feed goes on when it returns.
  std::function<void(int64_t frame)> taken;
  // Each IMU line goes out this long after its time, as from a sensor stack that delivers late
  // (its events keep their times).
  int64_t imu_delay_ns = 0;
  // Where a frame's image comes from; null means the sequence's PNG. It may hand over a frame
  // decoded earlier.
  std::function<util::Status(size_t frame, GrayImage* image)> load_frame;
};

// The stand-in's sensors: a gyroscope (type 4) and an accelerometer (type 1) whose minimum
// delay is the sequence's IMU period, and camera "0" listed, facing back.
void ConfigureStandInDevice(const Sequence& sequence);

// The sensor timestamp that the capture of the frame named `t_ns` carries.
int64_t SensorTimestampOf(const Sequence& sequence, const FeedOptions& options, int64_t t_ns);

// When the capture of the frame named `t_ns` is read out and goes out.
int64_t FrameAvailableAt(const Sequence& sequence, const FeedOptions& options, int64_t t_ns);

// Feeds the whole sequence and returns when every event went out; an unreadable frame stops it
// with the reader's error.
util::Status FeedSequence(const Sequence& sequence, const FeedOptions& options);

}  // namespace replay

#endif  // TESTING_FEEDER_FEEDER_H_
