#ifndef KX_CORE_REF_COUNTED_H_
#define KX_CORE_REF_COUNTED_H_

// Reference counting of the objects the runtime shares with the application (cameras, point
// clouds, trackables, anchors, image metadata).
//
//   RefPtr<KxAnchor_> anchor = MakeRefCounted<KxAnchor_>();   // count 1, held by `anchor`
//   KxAnchor* handle = AcquireReference(anchor.get());        // count 2: the application's
//   ReleaseReference(handle);                                 // count 1
//
// An object starts with count 1, its creator's reference, and is deleted by the release that
// drops the last one. Acquiring or releasing at count 0 is fatal. There is no registry of objects;
// the count is the object's only synchronised field.

#include <atomic>
#include <cstdint>
#include <utility>

#include "base/logging/logging.h"

namespace kx {
namespace core {

class RefCounted {
 public:
  RefCounted() = default;
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;
  virtual ~RefCounted() = default;

  // For tests and diagnostics; racy while other threads acquire or release.
  int32_t reference_count() const { return reference_count_.load(std::memory_order_relaxed); }

 private:
  template <typename T>
  friend T* AcquireReference(T* object);
  template <typename T>
  friend void ReleaseReference(T* object);

  mutable std::atomic<int32_t> reference_count_{1};
};

// Adds one reference; returns `object` (null stays null).
template <typename T>
T* AcquireReference(T* object) {
  if (object == nullptr) return nullptr;
  const RefCounted* counted = object;
  const int32_t previous = counted->reference_count_.fetch_add(1, std::memory_order_relaxed);
  CHECK_GT(previous, 0);
  return object;
}

// Drops one reference and deletes the object with the last one; null is ignored.
template <typename T>
void ReleaseReference(T* object) {
  if (object == nullptr) return;
  const RefCounted* counted = object;
  const int32_t previous = counted->reference_count_.fetch_sub(1, std::memory_order_acq_rel);
  CHECK_GT(previous, 0);
  if (previous == 1) delete counted;
}

// Holds one reference to a counted object, or none.
template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}  // NOLINT: an empty reference converts implicitly.
  // Acquires a reference of its own to `object`.
  explicit RefPtr(T* object) : object_(AcquireReference(object)) {}
  // Takes over the reference the caller holds, without acquiring.
  static RefPtr Adopt(T* object) {
    RefPtr ref;
    ref.object_ = object;
    return ref;
  }

  RefPtr(const RefPtr& other) : object_(AcquireReference(other.object_)) {}
  template <typename U>
  RefPtr(const RefPtr<U>& other) : object_(AcquireReference<T>(other.get())) {}  // NOLINT
  RefPtr(RefPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  RefPtr& operator=(const RefPtr& other) {
    if (object_ != other.object_) {
      // The new reference first, so that dropping the old one cannot free the new object.
      T* old = std::exchange(object_, AcquireReference(other.object_));
      ReleaseReference(old);
    }
    return *this;
  }
  RefPtr& operator=(RefPtr&& other) noexcept {
    if (this != &other) {
      T* old = std::exchange(object_, std::exchange(other.object_, nullptr));
      ReleaseReference(old);
    }
    return *this;
  }
  ~RefPtr() { ReleaseReference(object_); }

  void reset() { ReleaseReference(std::exchange(object_, nullptr)); }

  T* get() const { return object_; }
  T& operator*() const {
    CHECK(object_);
    return *object_;
  }
  T* operator->() const {
    CHECK(object_);
    return object_;
  }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

template <typename T, typename U>
bool operator==(const RefPtr<T>& a, const RefPtr<U>& b) {
  return a.get() == b.get();
}
template <typename T, typename U>
bool operator!=(const RefPtr<T>& a, const RefPtr<U>& b) {
  return a.get() != b.get();
}

// A new object whose creation reference the result holds.
template <typename T, typename... Args>
RefPtr<T> MakeRefCounted(Args&&... args) {
  return RefPtr<T>::Adopt(new T(std::forward<Args>(args)...));
}

}  // namespace core
}  // namespace kx

#endif  // KX_CORE_REF_COUNTED_H_
