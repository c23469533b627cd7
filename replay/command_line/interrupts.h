#ifndef REPLAY_COMMAND_LINE_INTERRUPTS_H_
#define REPLAY_COMMAND_LINE_INTERRUPTS_H_

// Ctrl-C and SIGTERM as a request to end in order, shared by the replay tools.
//
//   const std::atomic<bool>* stop = replay::CatchInterrupts();
//   options.interrupt = stop;  // the run polls it, writes what it computed, and the tool exits 130

#include <atomic>

namespace replay {

// Installs the handlers (once) and returns the flag they set. The first SIGINT or SIGTERM sets
// it; repeats within a second (a tool that signals the child and its group alike) are the same
// request; one more after that ends the process at once, as the signal's default would.
std::atomic<bool>* CatchInterrupts();

}  // namespace replay

#endif  // REPLAY_COMMAND_LINE_INTERRUPTS_H_
