#ifndef KX_CORE_FRAME_SYNC_H_
#define KX_CORE_FRAME_SYNC_H_

// Hands the colour camera's "frame available" signal to the render thread.
//
//   FrameSync sync(66);
//   // camera callback thread:          // render thread:
//   sync.NotifyFrameAvailable();         if (sync.WaitForFrame()) { /* a new frame */ }
//
// The signal is a flag, not a counter: several notifications between two waits are one frame.
// With timeout 0 a wait never blocks and tells whether a notification came since the last wait.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kx {
namespace core {

class FrameSyncInterface {
 public:
  virtual ~FrameSyncInterface() = default;
  virtual void SetTimeout(int64_t timeout_duration_ms) = 0;
  virtual void NotifyFrameAvailable() = 0;
  // Waits up to the timeout for a notification; true when one came. Consumes it either way.
  virtual bool WaitForFrame() = 0;
};

class FrameSync : public FrameSyncInterface {
 public:
  // A negative timeout is fatal.
  explicit FrameSync(int64_t timeout_duration_ms);

  void SetTimeout(int64_t timeout_duration_ms) override;
  void NotifyFrameAvailable() override;
  bool WaitForFrame() override;

 private:
  int64_t timeout_duration_ms_;
  std::mutex mutex_;
  std::condition_variable frame_available_condition_;
  bool frame_available_ = false;
};

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_FRAME_SYNC_H_
