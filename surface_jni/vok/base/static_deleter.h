#ifndef SURFACE_JNI_VOK_BASE_STATIC_DELETER_H_
#define SURFACE_JNI_VOK_BASE_STATIC_DELETER_H_

// Deletion of process-wide singletons at exit, in reverse order of registration.
//
//   auto* writer = new MyWriter;
//   vok::base::StaticDeleterDeleter::GetInstance()->AddStaticDeleter("MyWriter*", writer);

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "surface_jni/vok/base/shareable.h"

namespace vok {
namespace base {

class StaticDeleterBase {
 public:
  explicit StaticDeleterBase(const std::string& name) : name_(name) {}
  virtual ~StaticDeleterBase() = default;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Owns one object and deletes it with itself.
template <typename T>
class StaticDeleter : public StaticDeleterBase {
 public:
  StaticDeleter(const std::string& name, T* object) : StaticDeleterBase(name), object_(object) {}
  ~StaticDeleter() override { delete object_; }

 private:
  T* object_;
};

// The registry. Created on first use (together with the logging port's writer and break handler)
// and deleted at exit, when it deletes the registered objects, newest first.
class StaticDeleterDeleter : public Shareable {
 public:
  static StaticDeleterDeleter* GetInstance();

  template <typename T>
  void AddStaticDeleter(const std::string& name, T* object) {
    std::lock_guard<std::mutex> lock(mutex_);
    deleters_.emplace_back(new StaticDeleter<T>(name, object));
  }

  // Names of the registered objects, oldest first.
  std::vector<std::string> Names();

  StaticDeleterDeleter() = default;
  ~StaticDeleterDeleter() override;

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<StaticDeleterBase>> deleters_;
};

}  // namespace base
}  // namespace vok

#endif  // SURFACE_JNI_VOK_BASE_STATIC_DELETER_H_
