#ifndef BASE_STATISTICS_TIMER_H_
#define BASE_STATISTICS_TIMER_H_

// Stopwatches on the monotonic clock.
//
//   statistics::ScopedTimer timer;       // running from here
//   Solve();
//   double seconds = timer.Stop();       // 0.0 when stopped already

#include <cstdint>
#include <memory>

namespace statistics {

class TimerDevice {
 public:
  virtual ~TimerDevice() = default;
  virtual void Start() = 0;
  // Seconds since the last start; with `restart` the device starts again at the same reading.
  virtual double Stop(bool restart) = 0;
};

class WallTimerDevice : public TimerDevice {
 public:
  void Start() override;
  double Stop(bool restart) override;

 private:
  int64_t start_ns_ = 0;
};

class ScopedTimer {
 public:
  ScopedTimer();
  ~ScopedTimer();
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

  // Restarts the measurement.
  void Start();
  // Seconds since the last start when running (and stops); 0.0 otherwise.
  double Stop();

 private:
  std::unique_ptr<WallTimerDevice> device_;
  bool running_;
};

}  // namespace statistics

#endif  // BASE_STATISTICS_TIMER_H_
