#ifndef PERCEPTION_MAP_DATA_MAP_STRUCTURE_DPTR_H_
#define PERCEPTION_MAP_DATA_MAP_STRUCTURE_DPTR_H_

// map_structure::DPtr<T>: the handle by which map objects refer to each other, an id plus shared
// ownership of the object. A handle may carry the id alone (not resident); the map resolves such
// handles against its own containers.
//
//   DPtr<Keyframe> keyframe(id, std::make_shared<Keyframe>());
//   DPtr<Keyframe> other = keyframe;        // shares the object; use count 2
//   other.Reset();                          // invalid id, use count back to 1

#include <memory>
#include <utility>

#include "base/generic/unique_id.h"

namespace map_structure {

template <typename T>
class DPtr {
 public:
  DPtr() = default;
  explicit DPtr(const generic::UniqueId& id) : id_(id) {}
  DPtr(const generic::UniqueId& id, std::shared_ptr<T> object)
      : id_(id), object_(std::move(object)) {}

  const generic::UniqueId& GetId() const { return id_; }
  void SetId(const generic::UniqueId& id) { id_ = id; }
  T* Get() const { return object_.get(); }
  const std::shared_ptr<T>& GetShared() const { return object_; }
  bool IsResident() const { return object_ != nullptr; }
  long GetUseCount() const { return object_.use_count(); }
  void Reset() {
    id_.SetInvalid();
    object_.reset();
  }

  T* operator->() const { return object_.get(); }
  T& operator*() const { return *object_; }

  // Handles compare by id.
  bool operator==(const DPtr& other) const { return id_ == other.id_; }
  bool operator!=(const DPtr& other) const { return id_ != other.id_; }

 private:
  generic::UniqueId id_;
  std::shared_ptr<T> object_;
};

// A handle to a new clone of `source`'s object (the id alone when `source` is not resident).
template <typename T>
DPtr<T> DeepCopy(const DPtr<T>& source) {
  if (!source.IsResident()) return DPtr<T>(source.GetId());
  return DPtr<T>(source.GetId(), std::make_shared<T>(*source));
}

// Ids of new maps and of new point landmarks, each from its own generator.
generic::UniqueId NewMapId();
generic::UniqueId NewPointLandmarkId();

}  // namespace map_structure

#endif  // PERCEPTION_MAP_DATA_MAP_STRUCTURE_DPTR_H_
