/*
 * Publishes one registry for the process without a lock: racing threads each build one, and a
 * compare-and-swap lets a single one win. The winner takes the count from 0 to 1 on behalf of the
 * exit holder, whose destructor drops it again; that brings the count to zero and deletes the
 * registry, which then empties its list from the back.
 */
#include "surface_jni/vok/base/static_deleter.h"

#include <atomic>

#include "surface_jni/vok/port/logging.h"

namespace vok {
namespace base {
namespace {

std::atomic<StaticDeleterDeleter*> g_registry{nullptr};

// Keeps one reference on the registry until exit.
struct ExitHolder {
  std::atomic<StaticDeleterDeleter*> registry{nullptr};
  ~ExitHolder() {
    if (StaticDeleterDeleter* r = registry.exchange(nullptr)) r->ReleaseReference();
  }
};
ExitHolder g_exit_holder;

}  // namespace

StaticDeleterDeleter* StaticDeleterDeleter::GetInstance() {
  StaticDeleterDeleter* current = g_registry.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  auto* fresh = new StaticDeleterDeleter;
  if (!g_registry.compare_exchange_strong(current, fresh, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
    // The failed exchange has written the winner's pointer into `current`; this registry was not
    // published, so no other thread can hold it.
    delete fresh;
    return current;
  }
  fresh->AddReference();
  g_exit_holder.registry.store(fresh, std::memory_order_release);
  // The port's singletons exist together with the registry and are deleted by it.
  port::GetDefaultLogEntryWriter();
  port::GetBreakHandler() = port::BreakOrAbort;
  return fresh;
}

std::vector<std::string> StaticDeleterDeleter::Names() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& d : deleters_) names.push_back(d->name());
  return names;
}

StaticDeleterDeleter::~StaticDeleterDeleter() {
  for (;;) {
    // Destroyed at the end of its pass, after the inner lock is released, so an object's
    // destructor can itself lock mutex_.
    std::unique_ptr<StaticDeleterBase> newest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (deleters_.empty()) break;
      newest = std::move(deleters_.back());
      deleters_.pop_back();
    }
  }
}

}  // namespace base
}  // namespace vok
