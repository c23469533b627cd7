#ifndef TESTING_FEED_CLOCK_H_
#define TESTING_FEED_CLOCK_H_

// The clock by which end-to-end tests feed a sequence in real time, as a phone's camera and
// sensors deliver it: the steady clock, slowed down VELTRO_FEED_TIME_SCALE times where a test's
// registration sets it (the sanitizer builds, where the pipeline runs several times slower than
// the phone's and fed at the sequence's own rate would drop most frames).
//
//   replay::FeedOptions feed = testing::RealTimeFeed();

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "testing/feeder/feeder.h"

namespace testing {

class ScaledFeedClock : public replay::ReplayClock {
 public:
  ScaledFeedClock() {
    const char* scale = std::getenv("VELTRO_FEED_TIME_SCALE");
    if (scale != nullptr && std::atoi(scale) > 1) scale_ = std::atoi(scale);
  }
  int64_t NowNs() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now() - start_)
               .count() /
           scale_;
  }
  void WaitUntil(int64_t t_ns) override {
    std::this_thread::sleep_until(start_ + std::chrono::nanoseconds(t_ns * scale_));
  }

 private:
  int64_t scale_ = 1;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Real-time feed options on one process-wide scaled clock.
inline replay::FeedOptions RealTimeFeed() {
  static ScaledFeedClock* clock = new ScaledFeedClock;
  replay::FeedOptions feed;
  feed.real_time = true;
  feed.clock = clock;
  return feed;
}

}  // namespace testing

#endif  // TESTING_FEED_CLOCK_H_
