/*
 * Keeps counts of readers and writers under a plain mutex that is held only while they change, not
 * for as long as a caller owns the lock. Readers wait on writer_done_. A writer first waits for
 * the readers to drain, then for any active writer to finish. The guards check their pointer and
 * forward to these methods.
 */
#include "base/generic/reader_writer_mutex.h"

#include "base/logging/logging.h"

namespace generic {

ReaderWriterMutex::~ReaderWriterMutex() = default;

void ReaderWriterMutex::ReaderLock() {
  MutexLock lock(&mutex_);
  if (num_waiting_writers_ > 0 || writer_active_) {
    ++num_blocked_readers_;
    while (num_waiting_writers_ > 0 || writer_active_) writer_done_.wait(mutex_);
    --num_blocked_readers_;
  }
  ++num_readers_;
}

void ReaderWriterMutex::ReaderUnlock() {
  MutexLock lock(&mutex_);
  if (--num_readers_ == 0) readers_done_.notify_all();
}

void ReaderWriterMutex::WriterLock() {
  MutexLock lock(&mutex_);
  // Counting this writer before it waits holds new readers back, so num_readers_ is still zero
  // after the second wait.
  ++num_waiting_writers_;
  while (num_readers_ > 0) readers_done_.wait(mutex_);
  while (writer_active_) writer_done_.wait(mutex_);
  writer_active_ = true;
  --num_waiting_writers_;
}

void ReaderWriterMutex::WriterUnlock() {
  {
    MutexLock lock(&mutex_);
    writer_active_ = false;
  }
  // Readers and writers share this condition; waking just one could pick a reader that goes back
  // to waiting while a writer sleeps on.
  writer_done_.notify_all();
}

ReaderLock::ReaderLock(ReaderWriterMutex* rw_lock) : rw_lock_(rw_lock) {
  CHECK_NOTNULL(rw_lock_);
  rw_lock_->ReaderLock();
}

WriterLock::WriterLock(ReaderWriterMutex* rw_lock) : rw_lock_(rw_lock) {
  CHECK_NOTNULL(rw_lock_);
  rw_lock_->WriterLock();
}

}  // namespace generic
