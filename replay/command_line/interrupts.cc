/*
 * Turns the first SIGINT or SIGTERM into a flag for the caller to poll, and lets a later one end
 * the process by the default action. Both signals share one handler and one start time, so a
 * SIGTERM soon after a SIGINT counts as a repeat.
 */
#include "replay/command_line/interrupts.h"

#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstring>

namespace replay {
namespace {

std::atomic<bool> interrupted{false};
std::atomic<int64_t> first_signal_ns{0};

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void OnSignal(int signal_number) {
  const int64_t now = MonotonicNs();
  int64_t first = 0;
  // When a time is already stored, the exchange fails and loads it into `first`, which the
  // one-second test below needs.
  if (first_signal_ns.compare_exchange_strong(first, now)) {
    interrupted.store(true);
    return;
  }
  if (now - first < 1000000000LL) return;
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

std::atomic<bool>* CatchInterrupts() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return &interrupted;
}

}  // namespace replay
