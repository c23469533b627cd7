#ifndef BASE_GENERIC_READER_WRITER_MUTEX_H_
#define BASE_GENERIC_READER_WRITER_MUTEX_H_

// generic::ReaderWriterMutex: a writer-preferring reader/writer lock, with scoped guards.
//
//   generic::ReaderWriterMutex rw;
//   { generic::ReaderLock lock(&rw);  ... }  // shared: any number of readers at once
//   { generic::WriterLock lock(&rw);  ... }  // exclusive
//
// Once a writer waits, newly arriving readers block until no writer waits or holds the lock, so a
// steady stream of writers can hold readers off indefinitely. Not re-entrant, no upgrade: a thread
// must not ask for the lock again, in either mode, while it holds it (a second reader lock can
// deadlock behind a waiting writer).

#include <condition_variable>

#include "base/generic/mutex.h"

namespace generic {

class ReaderWriterMutex {
 public:
  ReaderWriterMutex() = default;
  virtual ~ReaderWriterMutex();
  ReaderWriterMutex(const ReaderWriterMutex&) = delete;
  ReaderWriterMutex& operator=(const ReaderWriterMutex&) = delete;

  virtual void ReaderLock();
  virtual void WriterLock();
  virtual void WriterUnlock();
  void ReaderUnlock();

 private:
  friend class ReaderWriterMutexTestPeer;

  Mutex mutex_;  // guards everything below
  int num_readers_ = 0;
  std::condition_variable_any readers_done_;  // writers wait here for the readers to drain
  int num_waiting_writers_ = 0;
  bool writer_active_ = false;
  std::condition_variable_any writer_done_;  // readers and writers wait here behind a writer
  int num_blocked_readers_ = 0;              // readers waiting on writer_done_ (for tests)
};

// Holds the shared side of `rw_lock` for the guard's scope.
class ReaderLock {
 public:
  explicit ReaderLock(ReaderWriterMutex* rw_lock);
  ~ReaderLock() { rw_lock_->ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  ReaderWriterMutex* rw_lock_;
};

// Holds the exclusive side of `rw_lock` for the guard's scope.
class WriterLock {
 public:
  explicit WriterLock(ReaderWriterMutex* rw_lock);
  ~WriterLock() { rw_lock_->WriterUnlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  ReaderWriterMutex* rw_lock_;
};

}  // namespace generic

#endif  // BASE_GENERIC_READER_WRITER_MUTEX_H_
