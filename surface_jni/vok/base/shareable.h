#ifndef SURFACE_JNI_VOK_BASE_SHAREABLE_H_
#define SURFACE_JNI_VOK_BASE_SHAREABLE_H_

// A reference-counted object: the release that brings the count to zero deletes it.

#include <atomic>

namespace vok {
namespace base {

class Shareable {
 public:
  void AddReference() { count_.fetch_add(1, std::memory_order_relaxed); }
  void ReleaseReference() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) OnZeroCount();
  }
  int ReferenceCount() const { return count_.load(std::memory_order_acquire); }

 protected:
  Shareable() = default;
  virtual ~Shareable() = default;
  virtual void OnZeroCount() { delete this; }

 private:
  std::atomic<int> count_{0};
};

}  // namespace base
}  // namespace vok

#endif  // SURFACE_JNI_VOK_BASE_SHAREABLE_H_
